#pragma once
// One cephalometric capture with the flat panel on a unit of the current family: a capture thread runs
// the states of grabState.h from INIT to END, and this object is their context, the only way they
// reach the unit link and the panel. It captures once: start is taken in STANDBY only.
//
// The host's thread reads states, the code and image readiness, sets options and cancels while the
// capture runs; its mutex is held for those short decisions and the thread's swap of states only,
// never while a state blocks on a device. Two ways to end a running capture:
// - cancel(): the host's request; refused (112) during the exposure and later, because the exposed
//   image must still be downloaded and processed. The caller then joins.
// - stop(): the owner's hard stop (unselection, exit, destruction): the capture thread is interrupted,
//   every wait of the states and of the panel code ends, both links are closed and the capture ends as
//   a cancel within a few milliseconds; an exposure that was under way is lost (ERR).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "session/grabSessionIF.h"

namespace vexil::utils {
class OwnedThread;
}

namespace vexil::xray::orvex {
class Orvex;
}

namespace vexil::sensor::quarn {
class Quarn;
}

namespace vexil::session::orvexquarn {

class GrabSession : public GrabSessionIF {
public:
    // Grab session types (option 50016).
    enum Type : int { TYPE_ORDINARY = 0, TYPE_BEAMCHK = 1, TYPE_FLATFIELD = 2 };

    // Neither object is owned; both outlive this one. Reads [QUARN] firstFrameTimeoutMs,
    // nextFrameTimeoutMs and downloadIdleTimeoutMs.
    GrabSession(xray::orvex::Orvex& orvex, sensor::quarn::Quarn& quarn);
    // Stops a capture still running (as stop()) and joins it.
    ~GrabSession() override;
    GrabSession(const GrabSession&) = delete;
    GrabSession& operator=(const GrabSession&) = delete;

    GrabSessionState getMainState() const override;
    GrabSessionState getExactState() const override;
    // 101 unless in STANDBY; the thread starts with doProcessing and exposure enabled = !flag.
    short start(bool doProcessing, bool flag) override;
    // The capture thread runs and has not reached END.
    bool isUnderWay() const;
    short cancel() override;
    void join() override;
    short getErr() const override;
    bool isImgPreCalReady() const override;
    bool isImgCalReady() const override;
    bool isImgPrcReady() const override;

    State* makeStateStandBy() override;
    State* makeStateInit() override;
    State* makeStateIdle() override;
    State* makeStateWaitReady() override;
    State* makeStateReady() override;
    State* makeStateTest() override;
    State* makeStateExposure() override;
    State* makeStateFinalize() override;
    State* makeStateDisconnect() override;
    State* makeStateEnd(GrabSessionState exact) override;

    void setErr(short code) override;
    void setErrXray(int errNo) override;
    void setEndState(State* state) override;
    // VhException "Unexpected state: %d." outside 1 .. 20.
    int getXrayPollStateMs(GrabSessionState exact) override;
    int getSensorPollStateMs(GrabSessionState exact) override;

    short initDevices() override;
    short getAndTellXrayStatus(xray::PcState pcState, xray::XrayState& xrayState, int& errNo) override;
    short setXrayActive() override;
    int getSensorStatus(short& ec) override;
    short startFrameDownload() override;
    short verifyOkForExposure() override;
    bool isFirstFrameTimeoutFull() const override;
    bool isNextFrameTimeoutFull() const override;
    bool isNoReceivedDataTimeoutFull() const override;
    short stopGrab() override;
    bool isDownloadTestOk() override;
    void xrayExposureNowDone() override;
    short informSensorXrayAborted() override;
    void saveTroubleShootingData() override;
    bool isPreCalibrationEnabled() const override;
    short doImagePreCalibration() override;
    short doImageCalibration() override;
    short doImagePrePrc() override;
    short getMetadata() override;
    short disconnectSensor() override;
    short disconnectXray() override;

    // In STANDBY only (else 37 with a WARN). value is rounded to the nearest integer: 50016 grab type
    // (1 beam check, 2 flat field), 50017 accepted, 50030 the unit's calibration text (not empty),
    // 50031 the panel's sequence number. Other options and values: 39.
    short setConfigOption(int option, double value, const std::string& text);
    // The owner's hard stop (see above); the caller joins. Nothing happens unless the thread runs.
    void stop();
    // Waits up to ms for the capture to reach END: whether it did.
    bool waitForEnd(int ms);

    int getGrabType() const;
    std::string getCalibConf() const;
    int getCycleCount() const;
    // The time stamp of this capture's files, made on first use (empty when it cannot be made).
    const std::string& getFileTimeStamp();

private:
    void threadProc();
    // The swap to next under the mutex; a stop asked before reaches it too.
    void swapState(State* next);
    // The capture's END state after an exception left the states' loop.
    void endAfterException(GrabSessionState exact);
    short prepareDevices();
    // The capture's first exchange with the unit, which frees its lock. The link kept since the
    // selection may have died with a unit that restarted or went away while the host was idle: found
    // closed (by the unit, or before the exchange), it is opened again once; a unit that let its reply
    // time pass is not waited on again.
    short releaseXray();
    // Drops what is left of the unit's link without a word, connects and reserves it again: 1, the code
    // of the step that failed, or 111 when the capture is to end (nothing is used after a stop).
    short reopenXray();
    // A cancel of the current state or a stop was requested.
    bool isEndRequested() const;
    // false at once, or as soon as a stop or a cancel is requested.
    bool pause(int ms);
    short makeCalFilesImage();
    void computeXqv();
    // The full path of a troubleshooting file "QUARN<suffix>.tif" for this capture; empty when none.
    std::string troubleShootingPath(const char* suffix);
    void saveFrameStack();
    void saveRawFrames();

    std::unique_ptr<utils::OwnedThread> m_thread;
    xray::orvex::Orvex& m_orvex;
    sensor::quarn::Quarn& m_quarn;
    bool m_doProcessing = true;
    bool m_exposureEnabled = true;
    State* m_endState = nullptr; // owned; may be m_state at END
    int m_grabType = TYPE_ORDINARY;
    std::string m_calibConf;
    int m_cycleCount = 1;
    std::string m_fileTimeStamp;
    bool m_fileTimeStampMade = false;
    int m_firstFrameTimeoutMs;
    int m_nextFrameTimeoutMs;
    int m_downloadIdleTimeoutMs;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopCv; // with m_mutex
    State* m_state = nullptr;         // owned
    short m_err = 1;
    bool m_stop = false; // under m_mutex
};

} // namespace vexil::session::orvexquarn
