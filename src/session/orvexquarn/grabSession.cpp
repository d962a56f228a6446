/*
 * Runs one X-ray capture on its own thread. After start, threadProc runs the current state object,
 * swaps in the state that run returns and repeats until a state reports END. States call back into
 * this object to prepare the devices, follow the exposure and turn the downloaded frames into
 * images. m_mutex guards the state pointers, the error code, the options and the stop flag, and
 * m_stopCv wakes the waits that depend on them. Options must be set before start, and after a stop
 * the owner still has to join.
 */
#include "session/orvexquarn/grabSession.h"

#include <boost/thread/exceptions.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <vector>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/io/io.h"
#include "imgt/rect.h"
#include "sensor/quarn/calMaps.h"
#include "sensor/quarn/imageCorrection.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/grabSessionTestSeam.h"
#include "session/orvexquarn/orvexQuarnReprc.h"
#include "session/orvexquarn/orvexQuarnSessionBase.h"
#include "tcp/tcpClient.h"
#include "utils/imageSave.h"
#include "utils/ownedThread.h"
#include "utils/utils.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/sessionInfo.h"

namespace vexil::session::orvexquarn {

namespace {

using U16 = unsigned short;
using Image = imgt::ImageT2<U16>;

// This limit and the next two are read once, in the constructor, so a later change of the setting
// does not reach an existing session.
const ini::IniItemSec<int> FIRST_FRAME_TIMEOUT_MS{"QUARN", "firstFrameTimeoutMs", 20000};
const ini::IniItemSec<int> NEXT_FRAME_TIMEOUT_MS{"QUARN", "nextFrameTimeoutMs", 5000};
const ini::IniItemSec<int> DOWNLOAD_IDLE_TIMEOUT_MS{"QUARN", "downloadIdleTimeoutMs", 10000};
// Unlike the timeouts, this switch is read at each use. doImageCalibration and doImagePrePrc both
// consult it and rely on the same answer, since the second skips its work on the assumption that
// the first has set both images.
const ini::IniItemSec<bool> DO_CAL_FILES{"QUARN", "doCalFiles", false};
const ini::IniItemSec<bool> DO_SAVE_TEMP_ALL_FRAMES{"QUARN", "doSaveTempAllFrames", true};
const ini::IniItemSec<bool> DO_SAVE_TEMP_DARK_AND_EXP{"QUARN", "doSaveTempDarkAndExp", false};
const ini::IniItemSec<char*> DUMP_FINAL_CORR_IMG{"QUARN", "dumpFinalCorrImg", ""};

constexpr int kOptGrabType = 50016;
constexpr int kOptAccepted = 50017;
constexpr int kOptCalibConf = 50030;
constexpr int kOptCycleCount = 50031;
// The unit is not ready to hand out the sensor's address yet.
constexpr int kWrongModeRetryMs = 2000;
// Longest name the troubleshooting files may have, terminator included.
constexpr int kFileNameMax = 255;

// Zero means no override. The value is atomic because the test seam may set it from one thread
// while the poll getters read it from another.
std::atomic<int>& pollOverrideMs()
{
    static std::atomic<int> ms{0};
    return ms;
}

const char* typeName(int type)
{
    return type == GrabSession::TYPE_BEAMCHK ? "BEAMCHK" : "FLATFIELD";
}

// Both bounds are included. A value outside them throws before a poll time is chosen, even while a
// test override is active.
void checkExactState(GrabSessionState exact)
{
    if (exact < GSS_STANDBY || exact > GSS_END_ABORTED)
        throw VH_EXCEPTION("Unexpected state: %d.", static_cast<int>(exact));
}

bool isCephFlipped(int cephOrientation)
{
    return cephOrientation == 0 || cephOrientation == 32 || cephOrientation == 48;
}

} // namespace

namespace seam {
// Zero and negative values switch the override off: setGrabPollMs(-5) stores 0, and the normal
// poll times apply again.
void setGrabPollMs(int ms) { pollOverrideMs() = ms > 0 ? ms : 0; }
void resetGrabPollMs() { pollOverrideMs() = 0; }
} // namespace seam

GrabSession::GrabSession(xray::orvex::Orvex& orvex, sensor::quarn::Quarn& quarn)
    : m_thread(std::make_unique<utils::OwnedThread>()), m_orvex(orvex), m_quarn(quarn),
      m_firstFrameTimeoutMs(VexilIni::getItem(FIRST_FRAME_TIMEOUT_MS)),
      m_nextFrameTimeoutMs(VexilIni::getItem(NEXT_FRAME_TIMEOUT_MS)),
      m_downloadIdleTimeoutMs(VexilIni::getItem(DOWNLOAD_IDLE_TIMEOUT_MS))
{
    // The session has a current state from construction on, so the getters can dereference m_state
    // without a null check.
    m_state = new StateStandby(*this);
}

GrabSession::~GrabSession()
{
    // The order matters: stop breaks the waits, join lets the capture thread finish, and then the
    // states may be deleted. Deleting earlier would pull the current state from under its running
    // run().
    stop();
    join();
    // At END both pointers may name the same object, which must be deleted once. An end state
    // registered but never reached is freed here.
    if (m_endState != m_state)
        delete m_endState;
    delete m_state;
}

// ---- states and codes

GrabSessionState GrabSession::getMainState() const
{
    // The lock is held through the call, not just while reading the pointer, because swapState may
    // delete this state as soon as the mutex is free.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->getMainState();
}

GrabSessionState GrabSession::getExactState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->getExactState();
}

short GrabSession::getErr() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err;
}

void GrabSession::setErr(short code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_err = code;
}

void GrabSession::setErrXray(int errNo)
{
    // Unit errors without an entry below keep this general code: 182 becomes VEXIL_XRAY_TIMEOUT,
    // while 183 stays VEXIL_XRAY_ERROR_MESSAGE.
    short code = VEXIL_XRAY_ERROR_MESSAGE;
    switch (errNo) {
    case 101: code = VEXIL_XRAY_INTERRUPTED_SWITCH; break;
    case 102: code = VEXIL_XRAY_SWITCH_DEPRESSED; break;
    case 182: code = VEXIL_XRAY_TIMEOUT; break;
    case 184: code = VEXIL_XRAY_REMOVE_3D_OR_PAN; break;
    case 189: code = VEXIL_XRAY_INTERRUPTED_GUI; break;
    case 290: code = VEXIL_XRAY_ROTATING_TUBEHEAD_IN_WRONG_POSITION; break;
    default: break;
    }
    setErr(code);
}

// Takes ownership of the state the capture will finish in. Registering it does not make it
// current; that happens when swapState receives it.
void GrabSession::setEndState(State* state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registering the same object again must do nothing, or the delete below would free the state
    // that is about to be stored. This happens when makeStateEnd hands back the registered one.
    if (state == m_endState)
        return;
    // An old end state that is also the current state is left alone here, because m_state still
    // refers to it.
    if (m_endState != m_state)
        delete m_endState;
    m_endState = state;
}

bool GrabSession::isImgPreCalReady() const { return m_quarn.isFramePreCalReady(); }
bool GrabSession::isImgCalReady() const { return m_quarn.isFrameCalReady(); }
bool GrabSession::isImgPrcReady() const { return m_quarn.isFramePrcReady(); }

State* GrabSession::makeStateStandBy() { return new StateStandby(*this); }
State* GrabSession::makeStateInit() { return new StateInit(*this); }
State* GrabSession::makeStateIdle() { return new StateIdle(*this); }
State* GrabSession::makeStateWaitReady() { return new StateWaitReady(*this); }
State* GrabSession::makeStateReady() { return new StateReady(*this); }
State* GrabSession::makeStateTest() { return new StateTest(*this); }

// Both calibration types share one exposure state; TYPE_ORDINARY gets the plain one.
State* GrabSession::makeStateExposure()
{
    const int type = getGrabType();
    if (type == TYPE_BEAMCHK || type == TYPE_FLATFIELD)
        return new StateExposureFlatfieldCalib(*this);
    return new StateExposure(*this);
}

State* GrabSession::makeStateFinalize() { return new StateFinalize(*this); }
State* GrabSession::makeStateDisconnect() { return new StateDisconnect(*this); }

State* GrabSession::makeStateEnd(GrabSessionState exact)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first registered end wins and exact is then ignored: after GSS_END_ABORTED is
        // registered, asking for GSS_END_CANCELLED still returns the aborted one. A new object
        // made below is not registered here; the caller does that through setEndState.
        if (m_endState)
            return m_endState;
    }
    return new StateEnd(*this, exact);
}

int GrabSession::getXrayPollStateMs(GrabSessionState exact)
{
    checkExactState(exact);
    // A non-zero override replaces the time for every state, so tests need not wait for the real
    // intervals.
    if (const int ms = pollOverrideMs())
        return ms;
    switch (exact) {
    case GSS_EXPOSURE: return 500;
    default: return 1000;
    }
}

int GrabSession::getSensorPollStateMs(GrabSessionState exact)
{
    checkExactState(exact);
    if (const int ms = pollOverrideMs())
        return ms;
    // The sensor is polled twice a second in more states than the unit is: three finalize steps
    // and the disconnect are on the short interval too.
    switch (exact) {
    case GSS_EXPOSURE:
    case GSS_FINALIZE_GETMETADATA:
    case GSS_FINALIZE_IMAGE_CAL:
    case GSS_FINALIZE_IMAGE_PREPRC:
    case GSS_DISCONNECT: return 500;
    default: return 1000;
    }
}

// ---- start, thread, cancel, stop

bool GrabSession::isUnderWay() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reaching END is enough to stop counting as under way, whether or not the thread has been
    // joined yet.
    return m_thread->joinable() && m_state->getMainState() != GSS_END;
}

short GrabSession::start(bool doProcessing, bool flag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The state alone is not enough: it remains STANDBY until the new thread swaps in INIT, and a
    // second start in that gap is caught by the thread check.
    if (m_state->getMainState() != GSS_STANDBY || m_thread->joinable()) {
        VLOG(LS_ERR, "Image capture not started, it is already non-null.");
        return VEXIL_OPERATION_FAILED;
    }
    // Both flags are stored before the thread starts, so the capture thread can read them later
    // without the mutex.
    m_doProcessing = doProcessing;
    // The meaning is inverted: flag = true makes setXrayActive pass false to the unit.
    m_exposureEnabled = !flag;
    // The mutex is still held here, so the new thread's first swapState waits until start returns.
    m_thread->start([this] { threadProc(); });
    return VEXIL_OK;
}

void GrabSession::swapState(State* next)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A state returning null or itself stays current, and the loop in threadProc runs it again.
    if (!next || next == m_state)
        return;
    // The registered end state is still referred to by m_endState, so it is not deleted when it is
    // replaced as the current state.
    if (m_state != m_endState)
        delete m_state;
    m_state = next;
    // A stop that arrived while the old state was running was told to that state only. Passing it
    // on here keeps the next state from starting its work unaware.
    if (m_stop)
        m_state->requestStop();
    // Wakes waitForEnd, which checks whether the new state is END, and pause, which looks at the
    // stop and cancel flags again.
    m_stopCv.notify_all();
}

void GrabSession::threadProc()
{
    try {
        swapState(makeStateInit());
        for (;;) {
            State* current = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                current = m_state;
            }
            if (current->getMainState() == GSS_END)
                break;
            // Only this thread replaces the current state: it stays valid without the mutex.
            current->logEnteringState();
            State* next = current->run();
            // Covers a state that returned without acting on a cancel that came during its run.
            // Whatever it wanted next is dropped, and the capture goes to the disconnect state
            // instead, so the links are still given up in order.
            if (current->isCancelRequested() && !current->isCancelled()) {
                if (next && next != m_endState)
                    delete next;
                // Registered before the disconnect state runs, so that makeStateEnd from then on
                // returns this end. If an end was registered earlier, makeStateEnd gives that one
                // back and its outcome is kept.
                setEndState(makeStateEnd(GSS_END_CANCELLED));
                next = makeStateDisconnect();
            }
            swapState(next);
        }
        VLOG(LS_INFO, "Capture process done, last state: %s.", toStr(getExactState()));
        return;
    } catch (const boost::thread_interrupted&) {
        // The owner's stop reached a wait of a library the states call.
        VLOG(LS_NOTE, "Capture stopped in state: %s.", toStr(getExactState()));
        // A stop leaves the error code as it was, unlike the two handlers below.
        endAfterException(GSS_END_CANCELLED);
        return;
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "Grabbing exception: %s.", e.what());
    } catch (...) {
        VLOG(LS_FATAL, "Grabbing exception.");
    }
    // The code is set before END becomes visible, so a host that sees END and then asks for the
    // error gets this one.
    setErr(VEXIL_INTERNAL_ERROR);
    endAfterException(GSS_END_ABORTED);
}

void GrabSession::endAfterException(GrabSessionState exact)
{
    // The host keeps polling until END: without it a failed capture would stay busy for good.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state->getMainState() == GSS_END)
        return;
    // The new state is built directly because makeStateEnd locks m_mutex, which is already held
    // here and is not recursive. A registered end keeps its own outcome and exact is not used.
    State* end = m_endState ? m_endState : new StateEnd(*this, exact);
    if (m_state != m_endState)
        delete m_state;
    m_state = end;
    m_endState = end;
}

short GrabSession::cancel()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const GrabSessionState main = m_state->getMainState();
        // Before the start and after the end there is nothing to cancel, and that counts as
        // success.
        if (main == GSS_END || main == GSS_STANDBY) {
            VLOG(LS_TRACE, "Image capture cancel requested, already in state: '%s'.", m_state->str().c_str());
            return VEXIL_OK;
        }
        // The current state decides whether it can be cancelled; a non-zero result is a refusal,
        // and then neither the waits nor the links are touched.
        if (m_state->cancel() != 0) {
            VLOG(LS_INFO, "Image capture cancel requested: DISABLED in current state: %s.", m_state->str().c_str());
            return VEXIL_GRAB_CANCEL_DISABLED;
        }
        VLOG(LS_INFO, "Image capture cancel requested: OK in current state: %s.", m_state->str().c_str());
    }
    // Ends a pause of the capture thread at once. The mutex has been released by now, because the
    // disconnects below may block and the capture thread needs it to go on.
    m_stopCv.notify_all();
    // A pending connection would hold the capture thread until it gives up: breaking it lets the
    // blocked state return and see the request.
    if (m_quarn.isConnecting()) {
        VLOG(LS_INFO, "Disconnecting quarn.");
        // A failure here is returned to the host and the unit's link is not tried, but the state
        // has already accepted the cancel and the capture still ends by it.
        const short rc = m_quarn.disconnect();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to disconnect quarn, ec: %s.", errStr(rc));
            return rc;
        }
    }
    if (m_orvex.getState() == xray::orvex::Orvex::ST_CONNECTING) {
        VLOG(LS_INFO, "Disconnecting orvex.");
        const short rc = m_orvex.disconnect();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to disconnect orvex, ec: %s.", errStr(rc));
            return rc;
        }
    }
    return VEXIL_OK;
}

void GrabSession::stop()
{
    GrabSessionState main = GSS_STANDBY;
    GrabSessionState exact = GSS_STANDBY;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second stop, or one without a thread, returns at once, so the destructor can call this
        // whatever the owner did before.
        if (!m_thread->joinable() || m_stop)
            return;
        // Set before the links are closed: initDevices looks at it to tell a failure caused by the
        // closing from a real device fault.
        m_stop = true;
        m_state->requestStop();
        // Copied under the lock because the capture thread may already have moved on when the
        // checks below run.
        main = m_state->getMainState();
        exact = m_state->getExactState();
    }
    m_stopCv.notify_all();
    // Makes an interruptible wait in the capture thread throw, and the handler in threadProc turns
    // that into a cancelled end.
    m_thread->interrupt();
    if (main == GSS_EXPOSURE || main == GSS_FINALIZE)
        VLOG(LS_ERR, "Capture stopped in state: %s, the exposure is lost.", toStr(exact));
    if (main == GSS_END)
        return;
    // Closed without a word to either device: a device that does not answer must not hold the stop.
    m_quarn.disconnect();
    static_cast<tcp::TcpClient&>(m_orvex.com()).disconnect();
}

void GrabSession::join()
{
    // Called without m_mutex, which the capture thread needs for its last swaps; holding it here
    // would deadlock both.
    m_thread->join();
}

bool GrabSession::waitForEnd(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait gives up the mutex while it sleeps, so the capture can proceed. Zero or a negative
    // time checks once: waitForEnd(-1) tells whether END has been reached already.
    return m_stopCv.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                             [this] { return m_state->getMainState() == GSS_END; });
}

bool GrabSession::isEndRequested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both parts are needed: m_stop holds for the rest of the session, while a cancel is recorded
    // in the state that was current when it came.
    return m_stop || m_state->isCancelRequested();
}

bool GrabSession::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the condition's value, so the negation gives true when the full time has
    // passed undisturbed. A wake-up for another reason, such as a state swap, checks the condition
    // and sleeps on.
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                              [this] { return m_stop || m_state->isCancelRequested(); });
}

// ---- options

short GrabSession::setConfigOption(int option, double value, const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding one half before the truncating cast rounds: 1.6 becomes 2.1 and then 2, which is
    // TYPE_FLATFIELD.
    const int number = static_cast<int>(value + 0.5);
    // Options are frozen once INIT is current, so the grab type that picks the download mode, the
    // exposure state and the timeouts is the same throughout a capture.
    if (m_state->getMainState() != GSS_STANDBY) {
        VLOG(LS_WARN, "Cannot set config option %d: %f, state: %s.", option, value, m_state->str().c_str());
        return VEXIL_CANNOT_SET_PARAMETER;
    }
    switch (option) {
    case kOptGrabType:
        // TYPE_ORDINARY is refused as well: it is the initial value and cannot be chosen again
        // once another type is set.
        if (number != TYPE_BEAMCHK && number != TYPE_FLATFIELD) {
            VLOG(LS_ERR, "Unexpected parameter value: %d.", number);
            return VEXIL_INVALID_PARAMETER_VALUE;
        }
        m_grabType = number;
        VLOG(LS_INFO, "Grabsessiontype: %s set.", typeName(number));
        return VEXIL_OK;
    // Accepted without effect, so that a host sending this option gets no error.
    case kOptAccepted: return VEXIL_OK;
    case kOptCalibConf:
        if (text.empty()) {
            VLOG(LS_ERR, "Empty calibration configuration given.");
            return VEXIL_INVALID_PARAMETER_VALUE;
        }
        m_calibConf = text;
        return VEXIL_OK;
    case kOptCycleCount:
        m_cycleCount = number;
        VLOG(LS_INFO, "Orvex cycle count set: %d.", number);
        return VEXIL_OK;
    default: return VEXIL_INVALID_PARAMETER_VALUE;
    }
}

int GrabSession::getGrabType() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_grabType;
}

std::string GrabSession::getCalibConf() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can go on using the text after the lock is released.
    return m_calibConf;
}

int GrabSession::getCycleCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cycleCount;
}

const std::string& GrabSession::getFileTimeStamp()
{
    // The attempt is marked as made before it is tried, so a failure is remembered too: later
    // calls return the empty string and do not try again. One stamp for the session lets its files
    // be matched by name.
    if (!m_fileTimeStampMade) {
        m_fileTimeStampMade = true;
        char buf[32] = {0};
        if (utils::makeShortTimeStr(buf, sizeof buf))
            m_fileTimeStamp = buf;
        else
            VLOG(LS_ERR, "Failed to generate timestamp!");
    }
    return m_fileTimeStamp;
}

// ---- device preparation

short GrabSession::initDevices()
{
    const short rc = prepareDevices();
    // A failure caused by the cancel's or the stop's closing of a link is the cancel.
    if (rc != VEXIL_OK && rc != VEXIL_GRAB_CANCELLED && isEndRequested()) {
        VLOG(LS_NOTE, "Device preparation ended by a cancel, err: %s.", errStr(rc));
        return VEXIL_GRAB_CANCELLED;
    }
    return rc;
}

short GrabSession::prepareDevices()
{
    // A stop or cancel asked before the thread got here: nothing is sent, nothing connected.
    if (isEndRequested())
        return VEXIL_GRAB_CANCELLED;
    short rc = releaseXray();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to unlock orvex, err: %s.", errStr(rc));
        return rc;
    }
    // The end check is repeated between the steps below, because a cancel may arrive during one
    // that blocks and the next command should then not be sent.
    if (isEndRequested())
        return VEXIL_GRAB_CANCELLED;

    const std::string calibConf = getCalibConf();
    // Without a configured text the unit's calibration setting is not touched.
    if (!calibConf.empty()) {
        rc = m_orvex.setCalibrationConf(calibConf);
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Setting of orvex prog mode failed, err: %s.", errStr(rc));
            return rc;
        }
        if (isEndRequested())
            return VEXIL_GRAB_CANCELLED;
    }

    // Used before the sensor is activated and again near the end, as the unit may report an error
    // during the preparation. Any non-zero error number refuses the capture; the unit state is
    // fetched but does not influence the result.
    auto checkXray = [this]() -> short {
        xray::XrayState state = -1;
        int errNo = 0;
        const short r = getAndTellXrayStatus(xray::PCSTATE_PC_IDLE, state, errNo);
        if (r != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to enquire status from orvex, err: %s.", errStr(r));
            return r;
        }
        if (errNo != 0) {
            VLOG(LS_ERR, "Cannot start capture, orvex error: %d.", errNo);
            return VEXIL_XRAY_ERROR_MESSAGE;
        }
        return VEXIL_OK;
    };
    rc = checkXray();
    if (rc != VEXIL_OK)
        return rc;

    tcp::Url address;
    // Asks until the unit names a host. A wrong-mode answer alone is retried, every 2000 ms and
    // without a limit on the tries, so a cancel or stop is what ends a wait on a unit that stays
    // in the wrong mode.
    while (address.host().empty()) {
        rc = m_orvex.activateQuarn(&address);
        if (rc == VEXIL_XRAY_WRONG_MODE) {
            // The second test catches a request that arrives between the end of the pause and the
            // next question to the unit.
            if (!pause(kWrongModeRetryMs) || isEndRequested())
                return VEXIL_GRAB_CANCELLED;
            continue;
        }
        if (rc != VEXIL_OK || address.host().empty()) {
            VLOG(LS_ERR, "No sensor ip from orvex, err: %s.", errStr(rc));
            // A unit that names no sensor leaves nothing to capture with.
            return rc != VEXIL_OK ? rc : static_cast<short>(VEXIL_GRAB_INIT_ERROR);
        }
        VLOG(LS_INFO, "Got sensor url from orvex: %s.", address.toStr().c_str());
        if (isEndRequested())
            return VEXIL_GRAB_CANCELLED;
    }

    rc = m_quarn.connect(address);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to connect sensor: %s, err: %s.", address.toStr().c_str(), errStr(rc));
        return rc;
    }
    rc = m_quarn.initSensor(getCycleCount());
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to init the sensor: %s.", errStr(rc));
        return rc;
    }
    if (isEndRequested())
        return VEXIL_GRAB_CANCELLED;
    const std::string calibDir = VexilIni::getDirCalibFiles();
    rc = m_quarn.prepareDownload(m_doProcessing, calibDir.c_str());
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to prepare quarn download. Image capture aborted.err: %s.", errStr(rc));
        return rc;
    }
    // For a flat field a low enable signal must not end the grab yet; xrayExposureNowDone switches
    // this on later. The other types have it on from the start.
    m_quarn.setIsDoneOnEnableLow(getGrabType() != TYPE_FLATFIELD);
    if (isEndRequested())
        return VEXIL_GRAB_CANCELLED;
    std::vector<std::string> patterns;
    OrvexQuarnSessionBase::addFileExtensions(patterns);
    // Old temporary images are removed before the exposure; a failure ends the preparation rather
    // than letting leftovers mix with the new files.
    rc = OrvexQuarnSessionBase::cleanupTempFiles(patterns);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to clean up temp image dir, err: %s. Image capture aborted.", errStr(rc));
        return rc;
    }
    rc = checkXray();
    if (rc != VEXIL_OK)
        return rc;
    // The temperature check comes last, so that it reflects the sensor as it is after its setup.
    // verifyOkForExposure offers the same check to the states.
    rc = m_quarn.verifyGrabberPcbTemp();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to ensure all ok for exposure, err: %s.", errStr(rc));
        return rc;
    }
    return VEXIL_OK;
}

short GrabSession::releaseXray()
{
    // Limits the reconnection to one per call: a link opened just now that fails again is
    // reported, not opened a second time.
    bool reopened = false;
    if (!m_orvex.getConnected()) {
        VLOG(LS_NOTE, "The link to orvex is closed at the capture's start, connecting again.");
        const short rc = reopenXray();
        if (rc != VEXIL_OK)
            return rc;
        reopened = true;
    }
    // After a reopening this frees the lock that reopenXray has just taken, so both paths leave
    // the unit unreserved.
    short rc = m_orvex.unreserve();
    // The unit closed the link (or reset it) since the selection: its restart or its end shows here,
    // at the first exchange. A reply that did not come in time has closed the link too, but a unit
    // that keeps silent is not asked again.
    if (rc != VEXIL_OK && rc != VEXIL_XRAY_COMM_ERROR && !reopened && !m_orvex.getConnected() &&
        !isEndRequested()) {
        VLOG(LS_NOTE, "Orvex closed the link since the selection, err: %s. Connecting again.", errStr(rc));
        rc = reopenXray();
        if (rc == VEXIL_OK)
            rc = m_orvex.unreserve();
    }
    return rc;
}

short GrabSession::reopenXray()
{
    if (isEndRequested())
        return VEXIL_GRAB_CANCELLED;
    // No goodbye: the unit at the other end of the old link is gone.
    tcp::TcpClient& link = m_orvex.com();
    link.disconnect();
    short rc = m_orvex.connect();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to connect to orvex again, err: %s.", errStr(rc));
        return rc;
    }
    // A stop that came before the link was open found nothing to close: nothing is sent on it.
    if (isEndRequested()) {
        link.disconnect();
        return VEXIL_GRAB_CANCELLED;
    }
    // Restores what the old link had: the caller's unreserve expects a reserved unit.
    rc = m_orvex.reserve();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to lock orvex again, err: %s.", errStr(rc));
        return rc;
    }
    VLOG(LS_INFO, "Link to orvex open again.");
    return VEXIL_OK;
}

// ---- unit and sensor

short GrabSession::getAndTellXrayStatus(xray::PcState pcState, xray::XrayState& xrayState, int& errNo)
{
    return m_orvex.getAndTellStatus(pcState, xrayState, errNo);
}

short GrabSession::setXrayActive()
{
    return m_orvex.setExposure(m_exposureEnabled);
}

int GrabSession::getSensorStatus(short& ec)
{
    ec = m_quarn.getGrabbingErr();
    return m_quarn.getState();
}

short GrabSession::startFrameDownload()
{
    // setConfigOption admits only the two calibration types, so the default case guards against a
    // type added later without a download mode.
    switch (getGrabType()) {
    case TYPE_ORDINARY:
    case TYPE_BEAMCHK: return m_quarn.downloadImg(sensor::quarn::framestack::RING);
    case TYPE_FLATFIELD: return m_quarn.downloadImg(sensor::quarn::framestack::LINEAR_UNLIMITED);
    default: throw VH_EXCEPTION("Unexpected grabsession type.");
    }
}

short GrabSession::verifyOkForExposure()
{
    return m_quarn.verifyGrabberPcbTemp();
}

bool GrabSession::isFirstFrameTimeoutFull() const
{
    return m_quarn.getTimeWaitedForNewAvailableFrameMs() >= m_firstFrameTimeoutMs;
}

bool GrabSession::isNextFrameTimeoutFull() const
{
    // Flat-field frames may come three times as far apart: with the default of 5000 ms the limit
    // is 15000 ms. Reaching the limit exactly counts as timed out.
    const int limit = getGrabType() == TYPE_FLATFIELD ? 3 * m_nextFrameTimeoutMs : m_nextFrameTimeoutMs;
    return m_quarn.getTimeWaitedForNewAvailableFrameMs() >= limit;
}

bool GrabSession::isNoReceivedDataTimeoutFull() const
{
    // Measures how long the download has been idle, separately from the two limits above, which
    // measure the wait for a new frame.
    return m_quarn.getTimeDownloadIdleMs() >= m_downloadIdleTimeoutMs;
}

short GrabSession::stopGrab()
{
    return m_quarn.stopGrab();
}

bool GrabSession::isDownloadTestOk()
{
    // A flat field passes without looking at the sensor; the other types need the expected sensor
    // state and at least one frame, whose index would be 0.
    if (getGrabType() == TYPE_FLATFIELD)
        return true;
    return m_quarn.getState() == 6 && m_quarn.getMaxFrameIdx() >= 0;
}

void GrabSession::xrayExposureNowDone()
{
    // The other types already had this set in prepareDevices, so nothing is left to switch.
    if (getGrabType() != TYPE_FLATFIELD)
        return;
    m_quarn.setIsDoneOnEnableLow(true);
    VLOG(LS_TRACE, "Now grab is considered done when enable=low.");
}

short GrabSession::informSensorXrayAborted()
{
    return m_quarn.sendInfoXrayIsDone();
}

bool GrabSession::isPreCalibrationEnabled() const
{
    const int type = getGrabType();
    return m_doProcessing && (type == TYPE_ORDINARY || type == TYPE_BEAMCHK);
}

short GrabSession::doImagePreCalibration()
{
    if (m_doProcessing)
        return m_quarn.preCalibrate() == 0 ? VEXIL_OK : VEXIL_IMAGE_CALIB_ERROR;
    // An index below zero means that no frame arrived, which must be known before the exposed
    // frame is dereferenced. Without processing, that raw frame is handed on as the calibrated
    // one.
    if (m_quarn.getMaxFrameIdx() < 0)
        return VEXIL_IMAGE_CALIB_ERROR;
    m_quarn.setFrameCal(m_quarn.getFrameExp()->image);
    return VEXIL_OK;
}

short GrabSession::getMetadata()
{
    return m_orvex.askMetadata(nullptr);
}

short GrabSession::disconnectSensor()
{
    return m_quarn.disconnect();
}

short GrabSession::disconnectXray()
{
    return m_orvex.disconnect();
}

// ---- calibration and preprocessing

short GrabSession::doImageCalibration()
{
    // Making calibration files takes precedence over m_doProcessing, so the normal calibration and
    // the raw hand-over below are both skipped.
    if (VexilIni::getItem(DO_CAL_FILES))
        return makeCalFilesImage();
    if (m_doProcessing) {
        const int rc = m_quarn.calibrate();
        if (rc != 0) {
            VLOG(LS_ERR, "Failed to calibrate, err: %d.", rc);
            return VEXIL_IMAGE_CALIB_ERROR;
        }
        // Comes after calibrate because it measures on the calibrated image.
        computeXqv();
        const short saved = OrvexQuarnReprc::saveReprcFiles(m_orvex, m_quarn, getFileTimeStamp());
        // A failure to save these files is logged and goes no further: the calibrated image
        // exists, and the capture should not be lost for it.
        if (saved != VEXIL_OK)
            VLOG(LS_ERR, "Failed to save reprc files, err: %d.", saved);
        return VEXIL_OK;
    }
    // A download that produced no frame at all leaves nothing to pass on.
    if (m_quarn.getMaxFrameIdx() < 0) {
        VLOG(LS_ERR, "No exposed frame to pass on.");
        return VEXIL_IMAGE_CALIB_ERROR;
    }
    m_quarn.setFrameCal(m_quarn.getFrameExp()->image);
    return VEXIL_OK;
}

void GrabSession::computeXqv()
{
    const xray::orvex::SessionInfo& md = m_orvex.getMetadata();
    // The region is derived from the unit's metadata and the calibrated image, so both must be
    // there before this runs.
    const imgt::Rect roi = xray::orvex::transfromCephAreaToRoi(md.cephAreaMm, m_quarn.getImgCal(), LogGlobal::get());
    m_quarn.calculateXqv(roi, isCephFlipped(md.cephOrientation));
    VLOG(LS_TRACE, "kVmA: %f-%f: XQV: %d.", md.kV, md.mA, m_quarn.getXqv());
}

short GrabSession::doImagePrePrc()
{
    // makeCalFilesImage has already stored its result as the processed image too, and
    // preprocessing would replace it.
    if (VexilIni::getItem(DO_CAL_FILES))
        return VEXIL_OK;
    if (m_doProcessing) {
        const xray::orvex::SessionInfo& md = m_orvex.getMetadata();
        // Milliseconds times milliamperes, divided by 1000, gives mAs: 800 ms at 10 mA is 8 mAs.
        const double mAs = md.expTimeMs * md.mA / 1000.0;
        const int rc = m_quarn.preprocess(mAs, md.cephAreaMm, md.cephOrientation == 50);
        if (rc != 0) {
            VLOG(LS_ERR, "Failed to preprocess, err: %d.", rc);
            return VEXIL_IMAGE_PREPRC_ERROR;
        }
        return VEXIL_OK;
    }
    if (m_quarn.getMaxFrameIdx() < 0) {
        VLOG(LS_ERR, "No exposed frame to pass on.");
        return VEXIL_IMAGE_PREPRC_ERROR;
    }
    m_quarn.setFramePrc(m_quarn.getFrameExp()->image);
    return VEXIL_OK;
}

// Makes the map files, loads them back from the directory and corrects the exposed frame with
// them. The result therefore also shows that the written files can be read and used.
short GrabSession::makeCalFilesImage()
{
    const std::string calibDir = VexilIni::getDirCalibFiles();
    if (m_quarn.makeCalFiles(calibDir.c_str()) != 0) {
        VLOG(LS_ERR, "Failed to make the cal-files.");
        return VEXIL_CALIB_FAILURE;
    }
    VLOG(LS_INFO, "Cal files made.");
    const std::string serial = m_quarn.getSerialNo();
    // The serial number is part of the map file names, so without it the files just made cannot be
    // found.
    if (serial.empty()) {
        VLOG(LS_ERR, "Failed to get sensor sn.");
        return VEXIL_CALIB_FAILURE;
    }
    Image offset;
    Image flat;
    imgt::ImageT2<unsigned char> bad;
    // Stays false when a load throws, so an exception and an error code lead to the same failure
    // below. The chain stops at the first map that cannot be loaded.
    bool loaded = false;
    try {
        loaded = imgt::io::loadImg(offset, sensor::quarn::Quarn::makeOffsetMapFilename(calibDir.c_str(), serial)) ==
                     imgt::io::Ok &&
                 imgt::io::loadImg(flat, sensor::quarn::Quarn::makeFlatMapFilename(calibDir.c_str(), serial)) ==
                     imgt::io::Ok &&
                 imgt::io::loadImg(bad, sensor::quarn::Quarn::makeBadMapFilename(calibDir.c_str(), serial)) ==
                     imgt::io::Ok;
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "%s", e.what());
    }
    if (!loaded) {
        VLOG(LS_ERR, "Failed to load cal files.");
        return VEXIL_CALIB_FAILURE;
    }
    imgt::ImageT2<float> gain;
    gain.assignConvert(flat);
    if (sensor::quarn::makeGainMap(flat, offset, bad, gain) != 0) {
        VLOG(LS_ERR, "Failed to make gain map.");
        return VEXIL_CALIB_FAILURE;
    }
    Image result;
    sensor::quarn::makeCalibratedImage(m_quarn.getFrameExp()->image, offset, gain, bad, result);
    // One image serves as both calibrated and processed result, since doImagePrePrc does nothing
    // in this mode.
    m_quarn.setFrameCal(result);
    m_quarn.setFramePrc(result);
    utils::saveImgByIni(result, DUMP_FINAL_CORR_IMG);
    VLOG(LS_INFO, "Calibration files made.");
    return VEXIL_OK;
}

// ---- troubleshooting files

std::string GrabSession::troubleShootingPath(const char* suffix)
{
    const xray::orvex::SessionInfo& md = m_orvex.getMetadata();
    const std::string name = std::string(m_quarn.reprcFileTag()) + suffix;
    char buf[kFileNameMax] = {0};
    // Tube voltage and current are rounded to whole numbers for the name: 84.6 kV becomes 85. The
    // exposure time is passed on in milliseconds.
    if (!utils::makeAbsFileNameForImagedir(name.c_str(), "tif", getFileTimeStamp().c_str(),
                                           static_cast<int>(std::lround(md.kV)), static_cast<int>(std::lround(md.mA)),
                                           md.expTimeMs, buf, kFileNameMax)) {
        VLOG(LS_WARN, "Failed to make a name for frame stack file.");
        return std::string();
    }
    return buf;
}

void GrabSession::saveTroubleShootingData()
{
    // The stamp is part of both file names, so without it nothing is saved. This first call also
    // fixes the stamp if no earlier step needed it.
    if (getFileTimeStamp().empty()) {
        VLOG(LS_ERR, "Could not make a time string.");
        return;
    }
    if (VexilIni::getItem(DO_SAVE_TEMP_ALL_FRAMES))
        saveFrameStack();
    // The two settings are independent, but a flat-field capture never writes the dark and exposed
    // pair.
    if (getGrabType() != TYPE_FLATFIELD && VexilIni::getItem(DO_SAVE_TEMP_DARK_AND_EXP))
        saveRawFrames();
}

void GrabSession::saveFrameStack()
{
    // Checked before a name is made, so an empty capture leaves a warning and no file.
    if (m_quarn.getMaxFrameIdx() < 0) {
        VLOG(LS_WARN, "Empty frame stack.");
        return;
    }
    const std::string path = troubleShootingPath("_framestack");
    if (path.empty())
        return;
    // The frames are shared with the grabber: written as they are, without copies.
    const std::vector<sensor::quarn::framestack::ConstImagePtr> frames = m_quarn.getFrames();
    const imgt::io::Err e = imgt::io::saveImgsP(frames.begin(), frames.end(), path);
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to save framestack, err: %d/%s.", static_cast<int>(e), imgt::io::toStr(e));
        return;
    }
    VLOG(LS_INFO, "Saved: %s.", path.c_str());
}

void GrabSession::saveRawFrames()
{
    if (!m_quarn.isFrameOffsetReady())
        m_quarn.calcOffsetFrame();
    std::vector<Image> frames;
    // Asked again because the calculation above may not have produced an offset frame; its outcome
    // is visible here only.
    if (m_quarn.isFrameOffsetReady())
        frames.push_back(m_quarn.getFrameOffset());
    // The offset frame comes before the exposed one in the file. If just one of them is ready the
    // file holds that single image, so the position alone does not tell which it is.
    if (m_quarn.isFrameExpReady())
        frames.push_back(m_quarn.getFrameExp()->image);
    if (frames.empty()) {
        VLOG(LS_NOTE, "Cannot save exp/offset frames, neither is ready.");
        return;
    }
    const std::string path = troubleShootingPath("_rawframes");
    if (path.empty())
        return;
    const imgt::io::Err e = imgt::io::saveImgs(frames.begin(), frames.end(), path);
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to save framestack, err: %d/%s.", static_cast<int>(e), imgt::io::toStr(e));
        return;
    }
    VLOG(LS_INFO, "Saved: %s.", path.c_str());
}

} // namespace vexil::session::orvexquarn
