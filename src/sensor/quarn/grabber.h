#pragma once
// One capture of the cephalometric panel on a thread of its own: polls the panel's status, decides
// which frames to fetch, downloads them into the frame stack, mirrors each vertically and marks it ok,
// and ends in a final state its owner reads. Also averages the dark frames into the offset frame.
//
// Lock order: the control mutex, then the state mutex; the thread takes only the state mutex, and
// never while it calls into the link. A stop or abort interrupts the thread, whose waits then end at
// once (stopRequest.h); the destructor stops the grab and joins the thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imgt/size.h"
#include "sensor/quarn/frameStack.h"
#include "utils/time.h"

namespace boost {
class thread;
}

namespace vexil::sensor::quarn {

class QuarnCom;

enum GrabberState {
    GRABBER_NEW = 0,          // never initialised
    GRABBER_INITIALIZING = 1, //
    GRABBER_IDLE = 2,         // initialised, frames sized, ready to grab
    GRABBER_GRABBING = 3,     // the thread runs
    GRABBER_ABORTING = 4,     // abort asked while grabbing
    GRABBER_STOPPING = 5,     // stop asked while grabbing
    GRABBER_DONE = 6,         // the frames needed are downloaded
    GRABBER_FAILED = 7,       // the error code tells why
    GRABBER_STOPPED = 8,      // ended from outside
};

class Grabber {
public:
    struct GrabOrders {
        enum Operation {
            UNSET = 0,
            GET_SINGLE = 1,
            GET_LAST = 2,
            GET_LIST = 3,
            STOP_HAVE_ALL = 4,
            STOP_BY_ERR = 5,
            STOP_BY_ABORT = 6,
        };
        int operation = UNSET;
        std::vector<int> frames; // panel frame numbers in download order
        short err = 1;           // with STOP_BY_ERR

        // "Operation: GET_LIST, frames: 5, 4, 3"
        std::string toStr() const;
    };

    // Pixel pitch of the panel in mm.
    static constexpr double PIXEL_SIZE_MM = 0.139;

    explicit Grabber(QuarnCom& link);
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    // Ends a running grab (joined within 2 s, else VhException "Failed to (re-)init thread."), reads
    // the [QUARN] settings and empties the frame stack to its configured capacity; state 2.
    void initialize();
    // State 2 only (else VhException): every slot gets a zeroed frame of that size.
    void setImgSize(const imgt::Size& size);
    // From states 2, 6 and 7 (else 101): 1 with the thread running.
    short startGrab(framestack::BufferType type);
    // Ask a running grab to end; neither waits.
    void stopGrab();
    void abortGrab();

    GrabberState getState() const;
    GrabberState getState(short& err) const;
    bool isFrameExpReady() const;
    bool isDoneOnEnableLow() const;
    void setIsDoneOnEnableLow(bool v);
    imgt::Size getFrameSize() const;
    // Frames are shared: a held frame stays valid and is never overwritten by later frames. A frame
    // that is not ok yet is still being written by the grab thread.
    framestack::ConstItemPtr getFrame(int pos) const;
    framestack::ConstItemPtr getFrameExp() const;
    std::vector<framestack::ConstImagePtr> getFrames() const;
    int getMaxFrameIdx() const;
    // Position of the newest ok frame before the newest one; -1 without slots, -2 with fewer than two.
    int getLatestDarkIdx() const;
    int getTimeDownloadIdleMs() const;
    int getTimeWaitedForNewFrameMs() const;
    double getProgress() const { return 0.0; }
    // Averages the dark frames before the exposed one; 0, or -1 / -2 (logged).
    short calculateOffsetFrame(imgt::ImageT2<unsigned short>& offset) const;

private:
    using Lock = std::unique_lock<std::mutex>;

    void threadMain();
    void threadLoop();
    GrabOrders threadGetGrabOrders(int lastIdx, bool greedy, int darkCnt);
    short threadGetSensorStatus(int pollDelayMs, int& framesCaptured, bool& enableLow);
    // Downloads frame n into slot and finishes it; the download's code.
    short threadDownload(int n, const framestack::ItemPtr& slot, bool isExp, const std::string& dumpPrefix);
    void threadFinishDownload(framestack::Item& slot, bool isExp, const std::string& dumpPrefix);
    void threadEnd(GrabberState state, short err);
    bool isGrabbing() const;
    // A running grab moves to next (stop or abort asked) and its thread's waits end.
    void requestEnd(GrabberState next);
    // Joins the previous thread within ms; false when it still runs.
    bool joinThread(int ms);

    std::unique_ptr<FrameStack> m_frames;
    int m_offsetFrameCnt = 0;
    bool m_frameExpReady = false;
    bool m_doneOnEnableLow = true;
    QuarnCom& m_link;
    std::unique_ptr<boost::thread> m_thread;
    std::atomic<bool> m_threadDone{true};
    std::mutex m_controlMutex;
    mutable std::mutex m_stateMutex;
    GrabberState m_state = GRABBER_NEW;
    short m_err = 1;
    vexil::utils::Time m_waitStart;
    std::atomic<int> m_downloadIdleMs{-1};
};

} // namespace vexil::sensor::quarn
