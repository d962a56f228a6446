#pragma once
// The device session of the panoramic multi-layer capture: it answers the host's calls by delegating
// to the layer-stack system it owns (live, demo or reprocess) and runs the layer-choice protocol
// through which the host walks the layers of a capture.
//
// Layers are numbered for the host relative to the centre layer c: layer n is stack index n + c. The
// host finishes the capture (the first layer is then chosen), saves it, asks for the completed range,
// prepares and saves each wanted layer and ends with the highest one; after that the layer and range
// calls answer 9.
//
// Unselection and destruction end a running capture at once (BaseSys::shutdown); the host's finish is
// the capture's own cancel, which keeps fetching the layers once the first one is ready.
#include <memory>

#include "session/recohovland/baseSys.h"
#include "session/sessionIF.h"

namespace vexil::session::recohovland {

class Session : public SessionIF {
public:
    // Owns sys; null throws VhException "Given sys is NULL.".
    explicit Session(BaseSys* sys);
    // Ends a running capture as unselectDev does, then deletes the system.
    ~Session() override;

    int sessionId() const override;
    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short selectDev() override;
    short unselectDev() override;
    short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& xRes, int& yRes,
                       int& bpp, int& sixth) override;
    short initGrabbing(GrabType type, bool flag) override;
    bool isCaptureUnderWay() const override;
    short getFrame(int frameIdx, int width, int height, unsigned short* buffer, int& highestIdx) override;
    short getDeviceStatus(short* progress) override;
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short finishGrabbing() override;
    short saveImage(const char* fileName, short* value, short format) override;
    short preprocess(const char* rawFileName, const char* processedFileName, int format, int quality,
                     int& value) override;
    const char* reprcFileTag() const override;
    short hovlandDone() override;
    short hovlandLayer(int index) override;
    short hovlandMinMaxLayers(int& min, int& max) override;
    short hovlandGetAFStatus(int& status) override;
    short hovlandGetAFImage() override;
    short saveImageSlice(const char* fileName, int format, int sliceIdx, int& first, int& second) override;

    virtual bool isReprcType() const;

    BaseSys& system() { return *sys; }
    int jpegQuality() const { return m_jpegQuality; }
    int layerToSave() const { return m_layerToSave; }

private:
    std::unique_ptr<BaseSys> sys;
    int m_jpegQuality = 100;
    int m_layerToSave = -1;
    bool m_lastLayerPrepared = false;
};

} // namespace vexil::session::recohovland
