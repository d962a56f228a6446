#pragma once
// Stands in for a panoramic or cephalometric device when only a sample image is at hand: a thread
// plays a capture by revealing the stored image band by band from the right edge, with an 8-bit
// preview of what has been revealed so far. The thread ends within a few milliseconds when the
// session is unselected, deleted or started again: every pause of it looks at a stop request.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "imgt/imageT2.h"
#include "session/sessionIF.h"
#include "utils/guarded.h"

namespace boost {
class thread;
}

namespace vexil::session {

class DemoSession : public SessionIF {
public:
    // What the capture thread publishes to the caller's thread.
    struct Grabbed {
        int columns = 0; // revealed so far, counted from the right edge
        imgt::ImageT2<unsigned char> preview;
    };

    DemoSession(int devType, int sessionKind, const std::string& imagePath, const std::string& name);
    // Stops and joins a capture still running.
    ~DemoSession() override;

    int sessionId() const override;
    const char* name() const override;
    void initializeDevice() override;

    short getD(int tag, double* value) override;
    short getS(int tag, wchar_t* buffer, int length) override;
    short setD(int tag, double value) override;
    short setS(int tag, const wchar_t* text, int length) override;

    short selectDev() override;
    short unselectDev() override;

    short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& xRes, int& yRes,
                       int& bpp, int& sixth) override;
    short initGrabbing(GrabType type, bool flag) override;
    short getDeviceStatus(short* progress) override;
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short finishGrabbing() override;
    short saveImage(const char* fileName, short* value, short format) override;
    const char* reprcFileTag() const override;

    short getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;

    int devType() const { return m_devType; }
    int phase() const { return m_phase; }

private:
    void fakeCapture(imgt::ImageT2<unsigned short> image);
    void updatePreview(const imgt::ImageT2<unsigned short>& image, int columns);
    // Asks a running capture to stop and joins it.
    void stopCapture();
    // Sleeps ms unless a stop is asked for first; false when the capture is to end.
    bool pause(int ms);

    int m_devType;
    int m_sessionKind;
    std::string m_name;
    std::string m_imagePath;
    imgt::ImageT2<unsigned short> m_image;
    utils::Guarded<Grabbed> m_grabbed;
    imgt::ImageT2<unsigned short> m_final;
    std::unique_ptr<boost::thread> m_thread;
    std::atomic<int> m_phase;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopRequested = false;     // under m_stopMutex
    std::atomic<bool> m_cancelled{false}; // the last capture was stopped before its end
};

} // namespace vexil::session
