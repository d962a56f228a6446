#pragma once
// The flat-panel demo: plays a stored capture (a reprocess pair in the samples directory). A thread
// fakes the capture in time (not ready for 2 s, busy for 2 s, then done); the panel's demo then
// preprocesses the stored image like a reprocessing before it reports done (finishGrabbing does it
// when the host finishes earlier), and the session serves it like a live one. A capture that cannot
// give an image fails at its start (the stored image or its metadata cannot be read) or in its status
// (the processing failed), never after a status of 1.
//
// The fake thread ends within a few milliseconds when asked (by a new capture, finishGrabbing,
// unselection or destruction), unless it is processing: that ends first.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "imgt/imageT2.h"
#include "session/orvexquarn/orvexQuarnReprc.h"
#include "utils/ownedThread.h"

namespace vexil::session::orvexquarn {

class OrvexQuarnDemo : public OrvexQuarnReprc {
public:
    // Progress of the faked capture.
    enum FakeState : int { FAKE_IDLE = 0, FAKE_EXPOSING = 1, FAKE_EXPOSED = 2, FAKE_PROCESSED = 3, FAKE_FAILED = 4 };

    OrvexQuarnDemo(int devType, int sessionId, const std::string& imagePath, const std::string& name);
    // Stops and joins a fake capture still running.
    ~OrvexQuarnDemo() override;

    int sessionId() const override;
    void initializeDevice() override;
    short selectDev() override;
    short unselectDev() override;
    // The stored image's geometry; it is loaded by the first call (212 when it cannot be).
    short inquireImage(int mode, int prog, int enableCalibration, int& width, int& height, int& xRes, int& yRes,
                       int& bpp, int& sixth) override;
    short initGrabbing(GrabType type, bool flag) override;
    short getDeviceStatus(short* progress) override;
    short getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height) override;
    short finishGrabbing() override;
    short saveImage(const char* fileName, short* value, short format) override;
    short getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                    long* count) override;
    short setParams(VexilParam* records, long count) override;
    short getSetParams(short operation, short* table30) override;
    bool isReprcType() const override;

    int devType() const { return m_devType; }
    const std::string& demoName() const { return m_name; }
    int fakeState() const { return m_fakeState; }

private:
    void fakeCapture(int startMs, int exposeMs);
    // The stored image into m_imgRaw unless there: 1, or 212.
    short loadImage();
    // Preprocesses the stored image into m_imgPrc: PROCESSED, or FAILED with its code in m_result.
    short process();
    // Asks a running fake capture to end and joins it.
    void stopCapture();
    // false when a stop ended the pause early.
    bool pause(int ms);
    // imgPreview := image mapped between its 0.5 % and 5 % histogram points onto 0 .. 255.
    void updatePreview(const imgt::ImageT2<unsigned short>& image);

    std::atomic<int> m_fakeState{FAKE_IDLE};
    std::atomic<short> m_result{1}; // the code of a failed processing
    bool m_started = false;          // a capture was started (host's thread only)
    int m_devType;
    int m_sessionId;
    std::string m_name;
    std::string m_imagePath;
    imgt::ImageT2<unsigned short> m_imgRaw;
    imgt::ImageT2<unsigned char> m_imgPreview;
    imgt::ImageT2<unsigned short> m_imgPrc;
    std::unique_ptr<utils::OwnedThread> m_thread;
    std::mutex m_mutex; // serialises getImage
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopRequested = false; // under m_stopMutex
};

} // namespace vexil::session::orvexquarn
