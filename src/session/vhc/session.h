#pragma once
// The control-box sensor's session: forwards the C interface's operations to the system it owns
// and writes the system's processed image as the host's output file.
#include <memory>

#include "imgt/imageT2.h"
#include "session/sessionIF.h"

namespace vexil::session::vhc {

class BaseSys;

class Session : public SessionIF {
public:
    // Takes ownership of sys (not null).
    explicit Session(BaseSys* sys);
    ~Session() override;

    int sessionId() const override;
    const char* reprcFileTag() const override;
    short getD(int tag, double* out) override;
    short getS(int tag, wchar_t* dst, int count) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;
    short selectDev() override;
    short initGrabbing(GrabType type, bool flag) override;
    short unselectDev() override;
    short finishGrabbing() override;
    short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& xRes, int& yRes,
                       int& bpp, int& sixth) override;
    short getDeviceStatus(short* out) override;
    // Depth 8 or 9..16 (39 otherwise): the host's buffer seen as a width x height image.
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short saveImage(const char* path, short* detail, short format) override;
    short preprocess(const char* input, const char* output, int format, int quality, int& detail) override;

    virtual bool isReprcType() const;

    // image (12 bits; inverted against 4095 when [DALLOW] ImageInversionEnabled) to path in format
    // 1, 4, 8 (12 bits) or 2, 3, 7 (8 bits): 1, 24 empty, 39 another format, or the writer's code
    // with its detail.
    static short saveFinalImage(const imgt::ImageT2<unsigned short>& image, const char* path, int format,
                                int quality, int& detail);

    BaseSys& system() { return *sys; }

private:
    std::unique_ptr<BaseSys> sys;
};

} // namespace vexil::session::vhc
