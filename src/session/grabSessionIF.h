#pragma once
// The capture context of the cephalometric flat-panel capture states: everything a state asks of the
// X-ray unit, the sensor and the capture's record goes through it. Results are library result codes
// (1 success) unless an operation says otherwise.
//
// The states call it on the capture thread; getMainState, getExactState, getErr, cancel and the
// readiness queries are also called from the host's thread, so an implementation serialises the state
// swap, the recorded code and the END state.
#include "session/grabState.h"
#include "xray/xrayIF.h"

namespace vexil::session {

class GrabSessionIF {
public:
    virtual ~GrabSessionIF() = default;

    virtual GrabSessionState getMainState() const = 0;
    virtual GrabSessionState getExactState() const = 0;
    // Starts the capture thread; refused unless the capture is in STANDBY.
    virtual short start(bool doProcessing, bool flag) = 0;
    // 1 accepted or nothing running, 112 refused by the state, or the error of closing a sensor or
    // unit link that is still connecting.
    virtual short cancel() = 0;
    virtual void join() = 0;
    virtual short getErr() const = 0;
    virtual bool isImgPreCalReady() const = 0;
    virtual bool isImgCalReady() const = 0;
    virtual bool isImgPrcReady() const = 0;

    // New states, owned by the caller.
    virtual State* makeStateStandBy() = 0;
    virtual State* makeStateInit() = 0;
    virtual State* makeStateIdle() = 0;
    virtual State* makeStateWaitReady() = 0;
    virtual State* makeStateReady() = 0;
    virtual State* makeStateTest() = 0;
    // The exposure state that fits the capture's kind.
    virtual State* makeStateExposure() = 0;
    virtual State* makeStateFinalize() = 0;
    virtual State* makeStateDisconnect() = 0;
    // The END state already chosen by an abort or a cancel when there is one (still owned by the
    // context), else a new END state with the given exact state.
    virtual State* makeStateEnd(GrabSessionState exact) = 0;

    virtual void setErr(short code) = 0;
    // Records the result code that belongs to a unit error number.
    virtual void setErrXray(int errNo) = 0;
    // Keeps the END state the capture will end in; an earlier different one is deleted.
    virtual void setEndState(State* state) = 0;
    // Poll periods of an exact state in milliseconds.
    virtual int getXrayPollStateMs(GrabSessionState exact) = 0;
    virtual int getSensorPollStateMs(GrabSessionState exact) = 0;

    // 1, 111 when a cancel was requested during the preparation, or an error code.
    virtual short initDevices() = 0;
    // One status exchange telling the unit the PC's phase; on success the unit's state and error
    // number (0 for none), on failure the state as it was.
    virtual short getAndTellXrayStatus(xray::PcState pcState, xray::XrayState& xrayState, int& errNo) = 0;
    virtual short setXrayActive() = 0;
    // The sensor state (0 to 9); ec the sensor's error code.
    virtual int getSensorStatus(short& ec) = 0;
    virtual short startFrameDownload() = 0;
    virtual short verifyOkForExposure() = 0;
    virtual bool isFirstFrameTimeoutFull() const = 0;
    virtual bool isNextFrameTimeoutFull() const = 0;
    virtual bool isNoReceivedDataTimeoutFull() const = 0;
    virtual short stopGrab() = 0;
    virtual bool isDownloadTestOk() = 0;
    // The unit has ended the exposure.
    virtual void xrayExposureNowDone() = 0;
    virtual short informSensorXrayAborted() = 0;
    // Failures are only logged.
    virtual void saveTroubleShootingData() = 0;
    virtual bool isPreCalibrationEnabled() const = 0;
    virtual short doImagePreCalibration() = 0;
    // 114 on failure.
    virtual short doImageCalibration() = 0;
    // 115 on failure.
    virtual short doImagePrePrc() = 0;
    virtual short getMetadata() = 0;
    virtual short disconnectSensor() = 0;
    virtual short disconnectXray() = 0;
};

} // namespace vexil::session
