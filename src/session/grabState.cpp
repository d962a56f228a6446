/*
 * Runs a flat-panel capture as a chain of states: a state's run() does one stage and returns the
 * next state. The usual path is INIT, IDLE, WAITREADY, READY, TEST, EXPOSURE, FINALIZE,
 * DISCONNECT, END. Aborts and cancels choose the END state in the context and then go to
 * DISCONNECT, so the links are closed on those paths too. Polls of the X-ray unit go through
 * xrayGats, which turns unit errors into aborts. Another thread may ask for a cancel, which some
 * states refuse, or for a stop, which also wakes a pause.
 */
#include "session/grabState.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "session/grabSessionIF.h"

namespace vexil::session {

namespace {

// Unit states as the "gats" reply gives them.
constexpr xray::XrayState XS_INVALID = -1;
constexpr xray::XrayState XS_EXPOSING = 4;
constexpr xray::XrayState XS_EXPOSURE_DONE = 5;
constexpr xray::XrayState XS_INTERRUPTED = 7;

// Sensor states as the context reads them.
constexpr int SS_NO_CONNECTION = 2;
constexpr int SS_READY = 5;
constexpr int SS_GRABBING = 6;
constexpr int SS_DONE = 7;
constexpr int SS_ERROR = 8;
constexpr int SS_INTERRUPTED = 9;

// Failed status exchanges in a row that a poll tolerates.
constexpr int kMaxXrayErrors = 5;
// Failed sensor reads in a row that IDLE tolerates.
constexpr int kMaxSensorErrors = 5;
// Failed or aborting readings during the exposure before the frames are fetched anyway.
constexpr int kMaxExposureErrors = 10;

bool isIn(int v, std::initializer_list<int> list)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

std::string joined(std::initializer_list<int> list)
{
    std::ostringstream os;
    const char* sep = "";
    for (int v : list) {
        os << sep << v;
        sep = ", ";
    }
    return os.str();
}

// Leaves out -1 on purpose. If a failed poll counted as not ready, READY and WAITREADY would hand
// over to each other without end while the unit is silent; as it is, READY aborts.
bool isNotReady(xray::XrayState x)
{
    return x >= 0 && x <= 2;
}

} // namespace

// An unlisted value throws, so a new GrabSessionState needs a case here before a state can log
// itself through str().
const char* toStr(int state)
{
    switch (state) {
    case GSS_STANDBY: return "STANDBY";
    case GSS_INIT: return "INIT";
    case GSS_IDLE: return "IDLE";
    case GSS_IDLE_XRAY: return "IDLE_XRAY";
    case GSS_IDLE_SENSOR: return "IDLE_SENSOR";
    case GSS_WAITREADY: return "WAITREADY";
    case GSS_READY: return "READY";
    case GSS_TEST: return "TEST";
    case GSS_TEST_PREPARE: return "TEST_PREPARE";
    case GSS_TEST_ACTIVE: return "TEST_ACTIVE";
    case GSS_EXPOSURE: return "EXPOSURE";
    case GSS_FINALIZE: return "FINALIZE";
    case GSS_FINALIZE_GETMETADATA: return "FINALIZE_GETMETADATA";
    case GSS_FINALIZE_IMAGE_CAL: return "FINALIZE_IMAGE_CAL";
    case GSS_FINALIZE_IMAGE_PREPRC: return "FINALIZE_IMAGE_PREPRC";
    case GSS_DISCONNECT: return "DISCONNECT";
    case GSS_END: return "END";
    case GSS_END_OK: return "END_OK";
    case GSS_END_CANCELLED: return "END_CANCELLED";
    case GSS_END_ABORTED: return "END_ABORTED";
    default: throw VH_EXCEPTION("Unexpected state: %d.", state);
    }
}

// ---- State

State::State(GrabSessionIF& context) : m_context(context) {}

State::~State() = default;

// An exact state of 0 means that the state has no finer step to report, and the main state is
// given instead.
GrabSessionState State::getExactState() const
{
    // Read once, so that the test and the result use the same value even if the capture thread
    // moves to another step in between.
    const int e = m_exact;
    return e != 0 ? static_cast<GrabSessionState>(e) : getMainState();
}

State* State::run()
{
    return nullptr;
}

// Accepts the cancel (0) and only raises a flag. A running pause is not woken, so run() notices at
// its next check. States that must not be cancelled override this and return -1.
int State::cancel()
{
    m_cancelRequested = true;
    return 0;
}

bool State::isCancelRequested() const
{
    return m_cancelRequested;
}

// Set when doCancel acts on a request; a request still waiting shows only in isCancelRequested.
bool State::isCancelled() const
{
    return m_cancelled;
}

void State::logEnteringState()
{
    VLOGC(LS_INFO, LC_STATE, "Entering state: %s.", str().c_str());
}

std::string State::str() const
{
    return toStr(getExactState());
}

GrabSessionIF& State::getContext()
{
    return m_context;
}

// Sends the capture to DISCONNECT with END_ABORTED as its outcome. A code already recorded is
// kept, so a fault met later does not hide the one that came first.
State* State::doAbort(short code)
{
    GrabSessionIF& c = getContext();
    if (c.getErr() == VEXIL_OK)
        c.setErr(code);
    // makeStateEnd gives back an END state chosen earlier. Repeated aborts during an exposure
    // therefore share one END state, and a capture already cancelled stays cancelled.
    c.setEndState(c.makeStateEnd(GSS_END_ABORTED));
    return c.makeStateDisconnect();
}

// Same path as doAbort, but the context works out the result code from the unit's error number.
State* State::doAbortByXray(int errNo)
{
    GrabSessionIF& c = getContext();
    if (c.getErr() == VEXIL_OK)
        c.setErrXray(errNo);
    c.setEndState(c.makeStateEnd(GSS_END_ABORTED));
    return c.makeStateDisconnect();
}

// Records no error code: the END_CANCELLED state tells the outcome, unless an earlier abort has
// already chosen the END state.
State* State::doCancel()
{
    m_cancelled = true;
    GrabSessionIF& c = getContext();
    c.setEndState(c.makeStateEnd(GSS_END_CANCELLED));
    return c.makeStateDisconnect();
}

void State::requestStop()
{
    {
        // The flag must change under the mutex. Otherwise it could be set just after pause()
        // tested it and just before it slept, the wake-up would be missed and the pause would run
        // its full time.
        std::lock_guard<std::mutex> lock(m_pauseMutex);
        m_stop = true;
    }
    m_pauseCv.notify_all();
}

bool State::isStopRequested() const
{
    return m_stop;
}

bool State::isEndRequested() const
{
    return isCancelRequested() || isStopRequested();
}

// True when the whole time has passed, false when a stop was requested, at once if that was before
// the call. A negative period counts as 0.
bool State::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_pauseMutex);
    return !m_pauseCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)), [this] { return m_stop.load(); });
}

// The period is looked up by exact state, so setExactState must come before the poll whose pace it
// sets.
bool State::doSensorStatePollSleep()
{
    return pause(getContext().getSensorPollStateMs(getExactState()));
}

bool State::doXrayStatePollSleep()
{
    return pause(getContext().getXrayPollStateMs(getExactState()));
}

// One status exchange with the unit. A non-null result is the state to go to. Null means either a
// usable reading or a failed one, so the caller must still check xrayState for -1.
State* State::xrayGats(xray::PcState pcState, xray::XrayState& xrayState)
{
    xrayState = XS_INVALID;
    int errNo = 0;
    const short rc = getContext().getAndTellXrayStatus(pcState, xrayState, errNo);
    if (rc != VEXIL_OK) {
        VLOGC(LS_ERR, LC_STATE, "State: %s: Failed to get xray-state, err: %s.", str().c_str(), errStr(rc));
        xrayState = XS_INVALID;
        // The unit link closed after a reply that did not come: no later poll reaches the unit. During
        // the exposure the frames are still fetched (the exposure's own rule).
        if (rc == VEXIL_XRAY_DISCONNECTED && getMainState() != GSS_EXPOSURE)
            return doAbort(rc);
        return nullptr;
    }
    if (xrayState == XS_INVALID) {
        VLOGC(LS_ERR, LC_STATE, "State: %d: Got invalid xray-state NULL.", xrayState);
        return nullptr;
    }
    // Tested before the interrupted state, so a unit that reports state 7 together with an error
    // number ends the capture with that error's code.
    if (errNo != 0) {
        VLOGC(LS_WARN, LC_STATE, "State: %s: Xray ERR: %d. xray-state: %d. Aborting.", str().c_str(), errNo,
              xrayState);
        return doAbortByXray(errNo);
    }
    // Handled here for every caller, which is why none of the polls' break or abort lists names 7.
    if (xrayState == XS_INTERRUPTED) {
        VLOGC(LS_NOTE, LC_STATE, "State: %s: Xray state INTERRUPTED. Aborting.", str().c_str());
        return doAbort(VEXIL_XRAY_INTERRUPTED);
    }
    return nullptr;
}

// Repeats the exchange until the unit reaches a break state (null), an abort state, or an end is
// requested. It also returns null with xrayState -1 after too many failures, so null alone does
// not prove that a break state was reached. States in neither list keep it polling.
State* State::xrayGatsPoll(xray::PcState pcState, std::initializer_list<int> breakOn,
                           std::initializer_list<int> abortOn, xray::XrayState& xrayState)
{
    const std::string toStop = "Break on: " + joined(breakOn) + ". Abort on: " + joined(abortOn);
    int errors = 0;
    xrayState = XS_INVALID;
    for (;;) {
        if (isEndRequested()) {
            VLOGC(LS_NOTE, LC_STATE, "State %s: Cancelled while xray-state: %d. toStop: %s.", str().c_str(), xrayState,
                  toStop.c_str());
            return doCancel();
        }
        if (State* next = xrayGats(pcState, xrayState))
            return next;
        // Counts failures in a row only: two failures, a good reading and another failure give 1.
        // The sixth in a row ends the poll.
        errors = xrayState == XS_INVALID ? errors + 1 : 0;
        if (errors > kMaxXrayErrors) {
            VLOGC(LS_ERR, LC_STATE, "State %s: Too many errors (%d) with xray comm, aborting. %s.", str().c_str(),
                  errors, toStop.c_str());
            break;
        }
        if (isIn(xrayState, breakOn)) {
            VLOGC(LS_INFO, LC_STATE, "State %s: Got break-state: %d. toStop: %s.", str().c_str(), xrayState,
                  toStop.c_str());
            break;
        }
        if (isIn(xrayState, abortOn)) {
            VLOGC(LS_INFO, LC_STATE, "State %s: Got abort-state: %d. toStop: %s.", str().c_str(), xrayState,
                  toStop.c_str());
            return doAbort(VEXIL_XRAY_GRABSTATE_ERROR);
        }
        // The result can be ignored, because the top of the loop sees a stop request straight
        // away.
        doXrayStatePollSleep();
    }
    // Catches a request that came during the last exchange, which would otherwise let the capture
    // move on a stage.
    if (isEndRequested()) {
        VLOGC(LS_NOTE, LC_STATE, "State %s: Cancelled after already breaked. last xray-state: %d. toStop: %s.",
              str().c_str(), xrayState, toStop.c_str());
        return doCancel();
    }
    return nullptr;
}

// For callers that go on the same way whichever break state was reached.
State* State::xrayGatsPoll(xray::PcState pcState, std::initializer_list<int> breakOn,
                           std::initializer_list<int> abortOn)
{
    xray::XrayState ignored = XS_INVALID;
    return xrayGatsPoll(pcState, breakOn, abortOn, ignored);
}

// ---- STANDBY, INIT

int StateStandby::cancel()
{
    // -1 refuses the cancel.
    return -1;
}

State* StateInit::run()
{
    GrabSessionIF& c = getContext();
    // Must come first: doAbort keeps a code that is already there, so one left over would hide
    // this capture's own error.
    c.setErr(VEXIL_OK);
    const short rc = c.initDevices();
    if (rc == VEXIL_OK || rc == VEXIL_GRAB_CANCELLED) {
        // The flags decide, not the code, because a cancel can also arrive just after the devices
        // were prepared successfully.
        if (isEndRequested()) {
            VLOGC(LS_INFO, LC_STATE, "State %s: Cancelled during initialization.", str().c_str());
            return doCancel();
        }
        return c.makeStateIdle();
    }
    return doAbort(errPublic(rc, VEXIL_GRAB_INIT_ERROR));
}

// ---- IDLE

StateIdle::StateIdle(GrabSessionIF& context) : State(context)
{
    // Set here as well as in run(), so the exact state is already right between construction and
    // the start of run().
    setExactState(GSS_IDLE_XRAY);
}

State* StateIdle::run()
{
    GrabSessionIF& c = getContext();
    setExactState(GSS_IDLE_XRAY);
    // States 0 and 1 keep the poll going. Null also covers a unit that failed six times in a row;
    // the sensor wait then starts all the same and WAITREADY asks the unit again.
    if (State* next = xrayGatsPoll(xray::PCSTATE_IDLE, {2, 3, 4}, {5, 6})) {
        VLOGC(LS_WARN, LC_STATE, "State will exit.");
        return next;
    }

    setExactState(GSS_IDLE_SENSOR);
    logEnteringState();
    int errors = 0;
    int sensorState = 0;
    // Waits for the sensor as long as it takes: the user may take long to prepare the patient.
    while (sensorState != SS_READY && errors <= kMaxSensorErrors) {
        if (isEndRequested()) {
            VLOGC(LS_INFO, LC_STATE, "State %s: Cancelled.", str().c_str());
            return doCancel();
        }
        short ec = VEXIL_OK;
        sensorState = c.getSensorStatus(ec);
        // A lost connection aborts on the first reading, without the tolerance given to failed
        // reads.
        if (sensorState == SS_NO_CONNECTION) {
            VLOGC(LS_ERR, LC_STATE, "State %s: No connection to sensor, aborting.", str().c_str());
            return doAbort(VEXIL_SENSOR_DISCONNECTED);
        }
        // Sensor state 0 counts as a failed read even when ec reports no error. Any good reading
        // starts the count again.
        if (ec == VEXIL_OK && sensorState != 0) {
            errors = 0;
        } else {
            VLOGC(LS_WARN, LC_STATE, "State %s: getSensorStatus() null/err: %s.", str().c_str(), errStr(ec));
            ++errors;
        }
        if (sensorState != SS_READY && errors <= kMaxSensorErrors)
            doSensorStatePollSleep();
    }
    // READY ends the loop without passing its cancel check again, so a request made during the
    // last read is caught here.
    if (isEndRequested()) {
        VLOGC(LS_INFO, LC_STATE, "State %s: Cancelled after waiting for sensor READY.", str().c_str());
        return doCancel();
    }
    if (errors > kMaxSensorErrors) {
        VLOGC(LS_ERR, LC_STATE, "State %s: Too many errors with quarn comm, aborting.", str().c_str());
        return doAbort(VEXIL_SENSOR_COMM_ERROR);
    }
    // Asked for before the exposure, so that a unit which cannot deliver its metadata stops the
    // capture while no image has been taken.
    const short rc = c.getMetadata();
    if (rc == VEXIL_OK)
        return c.makeStateWaitReady();
    VLOGC(LS_ERR, LC_STATE, "Failed to enquire metadata before exposure, err: %s.", errStr(rc));
    return doAbort(errPublic(rc, VEXIL_XRAY_METADATA_ERROR));
}

// ---- WAITREADY, READY

State* StateWaitReady::run()
{
    if (State* next = xrayGatsPoll(xray::PCSTATE_WAIT_READY, {3, 4}, {5, 6})) {
        VLOGC(LS_WARN, LC_STATE, "State %s: State will exit.", str().c_str());
        return next;
    }
    // Also when the poll gave up on the unit: READY asks again and decides.
    return getContext().makeStateReady();
}

State* StateReady::run()
{
    xray::XrayState x = XS_INVALID;
    // State 3 keeps READY polling. State 4 leads to TEST, and 0, 1 or 2 lead back to WAITREADY.
    if (State* next = xrayGatsPoll(xray::PCSTATE_WAIT_READY, {0, 1, 2, 4}, {5, 6}, x))
        return next;
    if (isNotReady(x)) {
        VLOGC(LS_NOTE, LC_STATE, "State %s: Back to wait-for-ready.", str().c_str());
        return getContext().makeStateWaitReady();
    }
    if (x == XS_EXPOSING) {
        VLOGC(LS_INFO, LC_STATE, "State %s: Xray informs that exposure switch is now pushed.", str().c_str());
        return getContext().makeStateTest();
    }
    // Only -1 gets this far, after the poll gave up on the unit.
    VLOGC(LS_ERR, LC_STATE, "State %s: Got unexpected state from xray: %d. Aborting.", str().c_str(), x);
    return doAbort(VEXIL_XRAY_GRABSTATE_ERROR);
}

// ---- TEST

StateTest::StateTest(GrabSessionIF& context) : State(context)
{
    setExactState(GSS_TEST_PREPARE);
}

State* StateTest::run()
{
    GrabSessionIF& c = getContext();
    setExactState(GSS_TEST_PREPARE);
    xray::XrayState x = XS_INVALID;
    // State 3, which READY waits through, is an abort state here. A fall back to 0, 1 or 2 is
    // still harmless to the capture and returns to WAITREADY.
    if (State* next = xrayGatsPoll(xray::PCSTATE_WAIT_READY, {0, 1, 2, 4}, {3, 5, 6}, x))
        return next;
    if (isNotReady(x)) {
        VLOGC(LS_NOTE, LC_STATE, "State %s: Back to wait-for-ready.", str().c_str());
        return c.makeStateWaitReady();
    }
    if (x != XS_EXPOSING) {
        VLOGC(LS_ERR, LC_STATE, "State: %s: unexpected xray-state: %d.", str().c_str(), x);
        return doAbort(VEXIL_XRAY_GRABSTATE_ERROR);
    }

    setExactState(GSS_TEST_ACTIVE);
    logEnteringState();
    const short rc = c.startFrameDownload();
    if (rc != VEXIL_OK) {
        VLOGC(LS_WARN, LC_STATE, "State %s: Failed to start download from the sensor, err: %s.", str().c_str(),
              errStr(rc));
        return doAbort(errPublic(rc, VEXIL_GRAB_INIT_ERROR));
    }
    // Each pass checks for a cancel, then the sensor, the first-frame limit and the unit, and
    // leaves TEST at the first one that fails. The unit is told TEST_ACTIVE throughout.
    while (!c.isDownloadTestOk()) {
        if (isEndRequested()) {
            VLOGC(LS_NOTE, LC_STATE, "State %s: Cancelled while in download test-stage.", str().c_str());
            return doCancel();
        }
        short ec = VEXIL_OK;
        const int sensorState = c.getSensorStatus(ec);
        // Anything but 6 aborts, even 7 (done), because the download has to be running while it is
        // tested.
        if (sensorState != SS_GRABBING) {
            VLOGC(LS_ERR, LC_STATE, "State %s: Grabbing was stopped because sensorstate: %d != busy. ec: %s.",
                  str().c_str(), sensorState, errStr(ec));
            return doAbort(VEXIL_SENSOR_GRABTEST_FAILED);
        }
        if (c.isFirstFrameTimeoutFull()) {
            VLOGC(LS_ERR, LC_STATE, "State %s: Failed to get first frame in time.", str().c_str());
            return doAbort(VEXIL_SENSOR_GRABTEST_FAILED);
        }
        if (State* next = xrayGats(xray::PCSTATE_TEST_ACTIVE, x))
            return next;
        // State 5 is only logged and the test goes on. A failed exchange leaves x at -1 and aborts
        // at once; the five tolerated failures apply only in xrayGatsPoll.
        if (x == XS_EXPOSURE_DONE) {
            VLOGC(LS_WARN, LC_STATE, "Xray responded EXPOSURE_DONE even download test still active.");
        } else if (x != XS_EXPOSING) {
            VLOGC(LS_ERR, LC_STATE, "State %s: Got unexpected xray-state: %d. Imagecapture aborted.", str().c_str(),
                  x);
            return doAbort(VEXIL_XRAY_GRABSTATE_ERROR);
        }
        doXrayStatePollSleep();
    }
    if (isEndRequested()) {
        VLOGC(LS_NOTE, LC_STATE, "State %s: Cancelled after in download test-stage.", str().c_str());
        return doCancel();
    }
    // The loop may have ended without a single exchange, or with an old reading, so the unit is
    // asked once more before the exposure is allowed.
    if (State* next = xrayGats(xray::PCSTATE_TEST_ACTIVE, x))
        return next;
    if (x == XS_EXPOSURE_DONE) {
        VLOGC(LS_WARN, LC_STATE,
              "Xray responded EXPOSURE_DONE, but vexil did not yet give permission to shoot. (continuing as normal "
              "anyway).");
    } else if (x != XS_EXPOSING) {
        VLOGC(LS_ERR, LC_STATE, "State %s: Got unexpected xray-state: %d. Imagecapture aborted.", str().c_str(), x);
        return doAbort(VEXIL_XRAY_GRABSTATE_ERROR);
    }
    // The last check before EXPOSURE, where an ordinary abort may no longer end the capture at
    // once.
    const short ok = c.verifyOkForExposure();
    if (ok == VEXIL_OK)
        return c.makeStateExposure();
    VLOGC(LS_ERR, LC_STATE,
          "Verification of system health failed after successfull download test, exposure aborted. ec: %s.",
          errStr(ok));
    return doAbort(ok);
}

// ---- EXPOSURE

int StateExposure::cancel()
{
    // Refuses a user's cancel once the exposure has been permitted. A stop request does not pass
    // through here and still reaches run().
    return -1;
}

// Follows the unit until the exposure is over, then fetches the frames. Only state 4 keeps the
// loop going: 5, a failed reading or any other state leads to the download, so that frames already
// exposed are not thrown away.
State* StateExposure::run()
{
    GrabSessionIF& c = getContext();
    int errors = 0;
    for (;;) {
        xray::XrayState x = XS_INVALID;
        if (State* next = xrayGats(xray::PCSTATE_EXPOSURE, x)) {
            c.informSensorXrayAborted();
            // With a fast abort the capture goes straight to DISCONNECT and no frames are fetched.
            if (isFastCaptureAbort()) {
                VLOGC(LS_NOTE, LC_STATE, "State %s: gats err occurred. Aborting capture immediately, next: %s.",
                      str().c_str(), next->str().c_str());
                return next;
            }
            ++errors;
            VLOGC(LS_NOTE, LC_STATE,
                  "State %s: gats err occurred. Cannot goto %s as permission to exposure is given. errCnt: %d.",
                  str().c_str(), next->str().c_str(), errors);
            // The abort's code and END state stay chosen: the capture still ends END_ABORTED.
            delete next;
        } else if (x == XS_INVALID) {
            ++errors;
            VLOGC(LS_ERR, LC_STATE, "State %s: Failed to get status from xray, #%d", str().c_str(), errors);
        } else {
            errors = 0;
        }
        // Readings of 4 that carry a unit error keep adding up while the loop continues. The
        // eleventh in a row ends the wait; one clean reading sets the count back to 0.
        if (errors > kMaxExposureErrors) {
            VLOGC(LS_ERR, LC_STATE, "State %s: Too many orvex com errs (%d). Trying to download imagedata.",
                  str().c_str(), errors);
            break;
        }
        if (x == XS_EXPOSING) {
            if (isEndRequested()) {
                VLOGC(LS_NOTE, LC_STATE, "State %s: Cancelling while exposure was active.", str().c_str());
                return doCancel();
            }
            doXrayStatePollSleep();
            continue;
        }
        if (x == XS_EXPOSURE_DONE) {
            VLOGC(LS_INFO, LC_STATE, "State %s: Got exposure-done from xray. Downloading frames.", str().c_str());
        } else {
            LogFile::printMsg(x == XS_INVALID ? LS_ERR : LS_WARN, __func__, __FILE__, __LINE__, LC_STATE,
                              "State %s: Got unexpected state from xray: %d. Trying to download image data.",
                              str().c_str(), x);
        }
        break;
    }
    return downloadFrames();
}

// Waits for the sensor to leave GRABBING, or for one of two time limits, and goes to FINALIZE
// either way. Failures show in the recorded code, not in the choice of the next state. Only a stop
// request leads elsewhere.
State* StateExposure::downloadFrames()
{
    GrabSessionIF& c = getContext();
    // Told to the context before the wait for frames begins.
    c.xrayExposureNowDone();
    int sensorState = SS_GRABBING;
    short ec = VEXIL_OK;
    bool report = true;
    for (;;) {
        if (isStopRequested())
            return doCancel();
        if (c.isNextFrameTimeoutFull()) {
            VLOGC(LS_ERR, LC_STATE, "No next frame until timeout trigged.");
            c.saveTroubleShootingData();
            c.setErr(VEXIL_SENSOR_NEXTFRAME_TIMEOUT);
            VLOGC(LS_ERR, LC_STATE, "Download from sensor stopped unexpected, state: %d.", sensorState);
            // The sensor's state was logged just above and the code is set, so the report after
            // the loop is skipped.
            report = false;
            break;
        }
        if (c.isNoReceivedDataTimeoutFull()) {
            VLOGC(LS_ERR, LC_STATE, "Download halted, no data timeout trigged.");
            c.saveTroubleShootingData();
            c.setErr(VEXIL_SENSOR_DOWNLOAD_TIMEOUT);
            break;
        }
        // Tried again on each pass until the image is ready. A failure is not logged and does not
        // disturb the download.
        if (c.isPreCalibrationEnabled() && !c.isImgPreCalReady() && c.doImagePreCalibration() == VEXIL_OK)
            VLOGC(LS_INFO, LC_STATE, "Precalibrated image made.");
        doSensorStatePollSleep();
        sensorState = c.getSensorStatus(ec);
        if (sensorState != SS_GRABBING)
            break;
    }
    if (report) {
        switch (sensorState) {
        case SS_DONE: VLOGC(LS_INFO, LC_STATE, "Download from sensor OK."); break;
        case SS_ERROR:
            VLOGC(LS_ERR, LC_STATE, "Download from sensor stopped on error: %s.", errStr(ec));
            // An error state without a code of its own still has to count as a failure, so a
            // general one stands in.
            c.setErr(ec != VEXIL_OK ? ec : static_cast<short>(VEXIL_SENSOR_COMM_ERROR));
            break;
        case SS_INTERRUPTED: VLOGC(LS_NOTE, LC_STATE, "Download from sensor was interrupted."); break;
        default: VLOGC(LS_ERR, LC_STATE, "Download from sensor stopped unexpected, state: %d.", sensorState); break;
        }
        // The frames stay for the troubleshooting files; an image from a download that did not finish
        // is never reported as the capture's.
        if (sensorState != SS_DONE && c.getErr() == VEXIL_OK)
            c.setErr(VEXIL_SENSOR_COMM_ERROR);
    }
    c.saveTroubleShootingData();
    return c.makeStateFinalize();
}

// ---- FINALIZE, DISCONNECT, END

StateFinalize::StateFinalize(GrabSessionIF& context) : State(context)
{
    setExactState(GSS_FINALIZE_IMAGE_CAL);
}

int StateFinalize::cancel()
{
    return -1;
}

// Calibrates, fetches the metadata, then preprocesses, looking for a stop request before each
// step. A failed calibration or preprocessing aborts; missing metadata only records a code and
// processing continues.
State* StateFinalize::run()
{
    GrabSessionIF& c = getContext();
    setExactState(GSS_FINALIZE_IMAGE_CAL);
    if (isStopRequested())
        return doCancel();
    short rc = c.doImageCalibration();
    if (rc != VEXIL_OK) {
        VLOGC(LS_ERR, LC_STATE, "Failed to calibrate image, err: %d.", rc);
        return doAbort(rc);
    }

    setExactState(GSS_FINALIZE_GETMETADATA);
    logEnteringState();
    if (isStopRequested())
        return doCancel();
    rc = c.getMetadata();
    if (rc != VEXIL_OK) {
        VLOGC(LS_ERR, LC_STATE, "Failed to get metadata, err: %d. Proceeding to process the image.", rc);
        // Processed for the troubleshooting and reprocess files, but without the exposure's metadata
        // the capture is not whole: never a success.
        if (c.getErr() == VEXIL_OK)
            c.setErr(errPublic(rc, VEXIL_XRAY_METADATA_ERROR));
    }
    xray::XrayState x = XS_INVALID;
    int errNo = 0;
    // Only informs the unit. A failure is logged, and the state and error number that come back
    // are not acted on.
    rc = c.getAndTellXrayStatus(xray::PCSTATE_FINALISING, x, errNo);
    if (rc != VEXIL_OK)
        VLOGC(LS_ERR, LC_STATE, "Failed to inform metadata got to xray, err: %d.", rc);

    setExactState(GSS_FINALIZE_IMAGE_PREPRC);
    logEnteringState();
    if (isStopRequested())
        return doCancel();
    rc = c.doImagePrePrc();
    if (rc != VEXIL_OK) {
        VLOGC(LS_ERR, LC_STATE, "Failed to preprocess image, err: %d.", rc);
        return doAbort(rc);
    }
    return c.makeStateDisconnect();
}

int StateDisconnect::cancel()
{
    return -1;
}

// Every ending passes through here, so a failed step is logged and the next one still runs. The
// grab is stopped first and waited for, so that the sensor is not disconnected in the middle of a
// download.
State* StateDisconnect::run()
{
    GrabSessionIF& c = getContext();
    c.stopGrab();
    short ec = VEXIL_OK;
    // After a stop request the grab is not waited for: its owner joins it.
    while (c.getSensorStatus(ec) == SS_GRABBING && doSensorStatePollSleep()) {
    }
    VLOGC(LS_INFO, LC_STATE, "Disconnecting: Grabbing is now stopped.");
    xray::XrayState x = XS_INVALID;
    int errNo = 0;
    // Has to precede disconnectXray, while the link to the unit can still carry the message.
    short rc = c.getAndTellXrayStatus(xray::PCSTATE_PC_IDLE, x, errNo);
    if (rc != VEXIL_OK)
        VLOGC(LS_ERR, LC_STATE, "Failed to send PC=IDLE to xray, err: %d.", rc);
    rc = c.disconnectSensor();
    if (rc != VEXIL_OK)
        VLOGC(LS_ERR, LC_STATE, "Failed to disconnect from the sensor, err: %d.", rc);
    rc = c.disconnectXray();
    if (rc != VEXIL_OK)
        VLOGC(LS_ERR, LC_STATE, "Failed to exit xray properly, err: %d.", rc);
    // END_OK applies only if no abort or cancel chose an END state before; otherwise the context
    // returns that one.
    return c.makeStateEnd(GSS_END_OK);
}

// The exact state carries the outcome: END_OK, END_CANCELLED or END_ABORTED.
StateEnd::StateEnd(GrabSessionIF& context, GrabSessionState exact) : State(context)
{
    setExactState(exact);
}

int StateEnd::cancel()
{
    return -1;
}

namespace orvexquarn {

int StateExposureFlatfieldCalib::cancel()
{
    // Takes the cancel that StateExposure refuses: the flag is raised, and a loop that checks
    // isEndRequested, as StateExposure::run does while the unit reports 4, can then end the
    // capture.
    return State::cancel();
}

} // namespace orvexquarn

} // namespace vexil::session
