// The current unit's line-sensor device: the grab thread (connecting, idling with keep-alives, the
// capture set-up, receiving, closing), its hand-over with the API thread and the capture's buffers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "legacy/vhdev/VhOrvexZyrex2eth.h"
#include "legacy/vhdev/VhOrvexZyrex2ethTestSeam.h"

namespace vexil {

namespace {

// Upper bound of one wait in idle(): the stop flag, a new request and the keep-alive time are
// looked at again at least this often, even without a notification.
constexpr int IDLE_STEP_MS = 10;
constexpr int KEEP_ALIVE_WAIT_MS = 4000;
// Attempts inside one set-up round. GrabThread repeats failed rounds, so the two bounds multiply,
// while replyLimitMs caps the time of both.
constexpr int SET_UP_ATTEMPTS = 3;

// The steady clock keeps deadlines unmoved when the system time is changed. Stored deadlines use 0
// for "none", so their readers test for a value above 0 first.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Outermost function of the grab thread. However the thread ends, by return or by exception,
// m_threadStopped is the last thing it publishes, because stopCapture() loops until that flag is
// set and then joins.
void GrabThreadProc(CVhOrvexZyrex2eth* device)
{
    bool failed = false;
    try {
        device->GrabThread();
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "GrabThread throw exception: %s.", e.what());
        failed = true;
    } catch (...) {
        VLOG(LS_FATAL, "GrabThread throw exception");
        failed = true;
    }
    if (failed) {
        device->publish(device->m_deviceStatus, VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
        // selectDev() reads this result only when the thread ended before it was ready, so a
        // reason already recorded by Threadselect() is kept and a later failure leaves it alone.
        if (device->m_selectResult == 0 && !device->m_threadReady)
            device->m_selectResult = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        // Closing may throw as well; swallowing that lets the two flags below still be published,
        // without which the API thread would go on waiting.
        try {
            device->m_link.Close(false);
            device->m_link.NotStreaming();
        } catch (...) {
        }
    }
    // Cleared before m_threadStopped, so that whoever sees the thread as stopped no longer sees a
    // capture running.
    device->publish(device->m_receiving, false);
    device->publish(device->m_threadStopped, true);
}

// ---------------------------------------------------------------------------------------------------------
// Hand-over

bool CVhOrvexZyrex2eth::linkCancelled() const
{
    // The order of the tests matters. During a goodbye or a close the stop flag is often set
    // already, and testing it first would cut the farewell at once. With closeBudgetMs at 500, a
    // close begun at 10000 ms is cut at 10500 ms although the stop came earlier.
    const long long goodbye = m_goodbyeEndMs.load();
    if (goodbye > 0)
        return nowMs() >= goodbye;
    const long long deadline = m_closeDeadlineMs.load();
    if (deadline > 0)
        return nowMs() >= deadline;
    return m_threadStopRequest.load() || stopGraceOver();
}

bool CVhOrvexZyrex2eth::stopGraceOver() const
{
    const long long end = m_stopGraceEndMs.load();
    return end > 0 && nowMs() >= end;
}

// Sends the stop once per stream; receive() clears the flag for the next one. A second call
// returns without touching the link or the grace.
void CVhOrvexZyrex2eth::sendStreamStop()
{
    if (m_streamStopSent)
        return;
    m_link.SendStop();
    m_streamStopSent = true;
    m_stopSentMs = nowMs();
    long long none = 0;
    // The exchange succeeds only from 0, so a grace already begun by StopThreadGrab() keeps its
    // earlier end. With the request at 1000 ms and the stop sent at 1200 ms, the grace still
    // counts from 1000.
    m_stopGraceEndMs.compare_exchange_strong(none, m_stopSentMs + STOP_GRACE_MS);
}

short CVhOrvexZyrex2eth::abandonStream()
{
    // Neither "stop" nor anything else can be said on a link the unit still streams on.
    VLOG(LS_NOTE, "The unit did not end its stream within %d ms of the stop, the link is closed.", STOP_GRACE_MS);
    m_link.Close(false);
    m_link.NotStreaming();
    // Depends on m_deviceStatus and the byte and column counts, which the close above is not meant
    // to reset.
    const short rc = streamEndResult();
    m_lastStatus = rc;
    return rc;
}

// A cut stream is fine if the image was already complete or if nothing had arrived. With the
// status still busy and one column counted, the image is partial and the result is a transfer
// error.
short CVhOrvexZyrex2eth::streamEndResult() const
{
    if (m_deviceStatus == VEXIL_OK || (m_bytesReceived == 0 && m_col_counter == 0))
        return VEXIL_OK;
    return VEXIL_TRANSFER_ERROR;
}

// Waiting states and a missing calibration do not count as failures; getDeviceStatus() likewise
// reports the latter to the host as VEXIL_OK.
bool CVhOrvexZyrex2eth::failedStatus(short s)
{
    return s != VEXIL_OK && s != VEXIL_GRAB_NOT_READY && s != VEXIL_GRAB_BUSY && s != VEXIL_DEV_NOT_CALIBRATED;
}

// False has two meanings: the unit failed and the link is closed here, or a stop cut the wait and
// the link stays open for ThreadCloseDevice(). Callers must not take the link as closed.
bool CVhOrvexZyrex2eth::unitCommand(const char* command, int waitMs)
{
    if (m_link.SendCommand(command, waitMs))
        return true;
    // A stop cut the reply: the close reads its rest. Otherwise the unit did not answer as it should.
    if (!linkCancelled() && m_link.isOpen()) {
        VLOG(LS_NOTE, "The unit did not answer, the link is closed.");
        m_link.Close(false);
        m_link.NotStreaming();
    }
    return false;
}

bool CVhOrvexZyrex2eth::goodbyeCommand(const char* command)
{
    // While this is set, linkCancelled() looks at nothing else, so the command gets its time even
    // after a stop request. It goes back to 0 straight after the command, or later link work would
    // be measured against an expired end.
    m_goodbyeEndMs = nowMs() + GOODBYE_MS;
    const bool ok = m_link.SendCommand(command, KEEP_ALIVE_WAIT_MS);
    m_goodbyeEndMs = 0;
    if (!ok && m_link.isOpen()) {
        VLOG(LS_NOTE, "No answer to the goodbye within %d ms, the link is closed.", GOODBYE_MS);
        m_link.Close(false);
        m_link.NotStreaming();
    }
    return ok;
}

// Returns true when the whole time passed and false when a stop request ended it early. A negative
// time counts as 0.
bool CVhOrvexZyrex2eth::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_flagMutex);
    return !m_flagCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)),
                              [this] { return m_threadStopRequest.load(); });
}

// Ends the grab thread and joins it; without a thread it does nothing, so repeated calls are
// harmless. It must not run on the grab thread itself, which would wait here for a flag that only
// its own end sets.
void CVhOrvexZyrex2eth::stopCapture()
{
    if (!m_grabThread)
        return;
    {
        // The flags change under the mutex that the waits use. Otherwise a waiter that had just
        // tested them could miss the notification and sleep on.
        std::lock_guard<std::mutex> lock(m_flagMutex);
        m_stopReceiveRequest = true;
        m_threadStopRequest = true;
    }
    m_flagCv.notify_all();
    {
        // The layer-stack channel's connect and receives end when it is closed; a connect that began
        // after the first close is cut by the next.
        std::unique_lock<std::mutex> lock(m_flagMutex);
        while (!m_threadStopped) {
            // Closing runs without the lock, so that the grab thread can take it meanwhile and
            // move towards its end.
            lock.unlock();
            closeHovlandChannel();
            lock.lock();
            m_flagCv.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_threadStopped.load(); });
        }
    }
    m_grabThread->join();
    m_grabThread.reset();
    // Catches a channel the thread opened after the last pass of the loop; with the thread joined,
    // it cannot open another.
    closeHovlandChannel();
    // The API thread's own link work after this must not be cut.
    std::lock_guard<std::mutex> lock(m_flagMutex);
    m_threadStopRequest = false;
    m_stopReceiveRequest = false;
    // linkCancelled() tests this deadline before the stop flag, so one left behind by a close that
    // ended in an exception would cut the API thread's link work.
    m_closeDeadlineMs = 0;
}

// Ends the capture but normally keeps the thread, which goes back to idle() and holds the
// connection. If the thread has to be stopped instead, m_threadStopped stays set and the next
// initGrabbing() selects the device anew.
short CVhOrvexZyrex2eth::StopThreadGrab()
{
    if (m_receiving) {
        // The grace starts with the request, so that a read waiting inside a packet ends with it too.
        long long none = 0;
        m_stopGraceEndMs.compare_exchange_strong(none, nowMs() + STOP_GRACE_MS);
        publish(m_stopReceiveRequest, true);
        // The thread leaves the stream within the grace; one busy elsewhere is stopped.
        if (!waitForThreadFor([this] { return !m_receiving.load(); }, STOP_GRACE_MS + GOODBYE_MS)) {
            VLOG(LS_WARN, "The capture did not stop in time, the grab thread is stopped.");
            stopCapture();
        }
        // Out of the stream, the link's waits keep their limits again.
        m_stopGraceEndMs = 0;
    }
    return 0;
}

short CVhOrvexZyrex2eth::WaitThreadStop()
{
    stopCapture();
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// API thread

short CVhOrvexZyrex2eth::selectDev()
{
    // One grab thread at a time: one left from an earlier selection is stopped and joined first.
    stopCapture();
    {
        // The flags are reset before the thread starts: it must not see an old stop or grab
        // request, and the wait below must not see the end of the previous thread.
        std::lock_guard<std::mutex> lock(m_flagMutex);
        m_threadReady = false;
        m_grabRequest = false;
        m_threadStopRequest = false;
        m_stopReceiveRequest = false;
        m_threadStopped = false;
        m_lastStatus = VEXIL_GRAB_NOT_READY;
        m_deviceStatus = VEXIL_GRAB_NOT_READY;
        m_selectResult = 0;
    }
    VLOG(LS_TRACE, "SelDev: Creating thread");
    try {
        m_grabThread = std::make_unique<utils::OwnedThread>();
        m_grabThread->start([this] { GrabThreadProc(this); });
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "selectDev() FAILED to create thread! %s", e.what());
        m_grabThread.reset();
        // No thread exists to set this flag, and initGrabbing() relies on it to know that a new
        // selection is needed.
        publish(m_threadStopped, true);
        return VEXIL_DEV_NOT_PRESENT;
    }
    // The wait also ends when the thread stops without getting ready, so m_threadReady has to be
    // tested again afterwards.
    waitForThread([this] { return m_threadReady.load(); });
    if (!m_threadReady) {
        VLOG(LS_TRACE, "Thread stopped!");
        const short rc = m_selectResult;
        return rc != 0 ? rc : static_cast<short>(VEXIL_DEV_NOT_PRESENT);
    }
    VLOG(LS_TRACE, "Thread selected");
    return VEXIL_OK;
}

short CVhOrvexZyrex2eth::unselectDev()
{
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    // No wait for a set-up under way: the stop ends it at once, and the thread's close reads a reply
    // the stop cut to its end before the sensor is switched off.
    if (m_link.isStreaming()) {
        VLOGC(LS_TRACE, LC_COM, "Unselected & streaming -> stopping preview send.");
        m_link.SendData("\x02\x03", 2);
    }
    VLOG(LS_TRACE, "StopThreadGrab");
    // Goes out before stopCapture(), which closes the layer-stack channel.
    if (m_hovlandMode)
        sendHovlandCancelExit(true);
    VLOG(LS_TRACE, "Wait Thread stop");
    stopCapture();
    VLOG(LS_INFO, "OrvexZyrex2eth unselected");
    return VEXIL_OK;
}

// The API side of the hand-over: it clears the last capture's values, raises m_grabRequest and
// waits until the grab thread lowers it. A calibration warning from the set-up is passed on as the
// result.
short CVhOrvexZyrex2eth::initGrabbing(session::GrabType type, bool)
{
    m_initBusy = 1;
    m_initDone = 0;
    // Each way out goes through this, also the one that rethrows, so that m_initDone never stays 0
    // after the call.
    auto done = [this](short rc) {
        publish(m_initDone, 1);
        return rc;
    };
    if (UseDbImage()) {
        InitDbGrabbing();
        return done(VEXIL_OK);
    }
    m_imageRefused = false;
    int kind = 0;
    try {
        kind = grabTypeToLegacy(type);
    } catch (...) {
        done(0);
        throw;
    }
    // A capture the host never finished ends here: one grab thread at a time.
    if (m_receiving) {
        VLOG(LS_NOTE, "A capture still running is stopped for the new one.");
        stopCapture();
    }
    // Also reached after the stop just above, since stopCapture() leaves m_threadStopped set; the
    // new capture then gets a new thread and connection.
    if (m_threadStopped) {
        const short rc = selectDev();
        if (rc != VEXIL_OK)
            return done(rc);
    }
    m_partialCalibrations = 0;
    m_slicesReordered = 0;
    m_sliceDataPending = 0;
    slices_x.clear();
    m_exposure.dap = -1.0;
    m_DAP = -1.0;
    m_partialCount = 0;
    m_autofocus = 0;
    m_lutShift = -10000.0;
    m_lastStatus = VEXIL_GRAB_NOT_READY;
    m_deviceStatus = VEXIL_GRAB_NOT_READY;
    m_progress = 0;
    m_grabKind = kind;
    // The old stop request goes before the new grab request comes. The other way round, the thread
    // could start the capture and stop it at once.
    publish(m_stopReceiveRequest, false);
    publish(m_grabRequest, true);
    waitForThread([this] { return !m_grabRequest.load(); });
    short rc = m_initResult;
    if (m_grabRequest) {
        // The thread ended with the request still pending.
        publish(m_grabRequest, false);
        rc = m_deviceStatus;
        // A waiting or good status cannot stand for a set-up that never finished. The
        // VEXIL_GRAB_NOT_READY set above, for example, becomes a connection error, while a real
        // error is passed on.
        if (rc == VEXIL_GRAB_NOT_READY || rc == VEXIL_GRAB_BUSY || rc == VEXIL_OK)
            rc = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        m_deviceStatus = rc;
        VLOG(LS_ERR, "The grab thread ended before the capture was set up, err: %d.", rc);
    }
    // Taken from the snapshot and not from m_link, which the grab thread may already be using to
    // receive.
    m_exposure.chassisType = m_linkSnapshot.chassisType;
    m_exposure.chassisRevision = m_linkSnapshot.chassisRevision;
    m_exposure.hovlandUnit = m_linkSnapshot.hovlandUnit;
    m_exposure.sensor3dType = m_linkSnapshot.sensor3dType;
    m_exposure.newGui = m_linkSnapshot.newGui;
    return done(rc);
}

short CVhOrvexZyrex2eth::getDeviceStatus(short* progress)
{
    if (UseDbImage()) {
        const short rc = GetDbDeviceStatus(progress);
        if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
            VLOG(LS_ERR, "getDeviceStatus fail, %d (1)", rc);
        return rc;
    }
    std::this_thread::yield();
    if (progress)
        *progress = m_progress;
    const short s = m_deviceStatus;
    return s == VEXIL_DEV_NOT_CALIBRATED ? static_cast<short>(VEXIL_OK) : s;
}

// Judges completion by the number of partial calibrations. Counts are compared for equality:
// program 7100 with 8 slices keeps the status s at 3 and turns to VEXIL_OK at 4. Programs below
// 5000 or from 6000 to 6999 are complete with the first one.
short CVhOrvexZyrex2eth::completionStatus(short s) const
{
    const long n = static_cast<long>(m_partialCalibrations);
    const long slices = static_cast<long>(slices_x.size());
    const int p = m_program;
    if (n <= 0)
        return s;
    if (n == slices || p < 5000 || (p >= 6000 && p <= 6999))
        return VEXIL_OK;
    switch (p) {
    case 7100:
    case 7200:
    case 7400:
    case 8100:
    case 9200:
    case 9300: return n == 4 ? static_cast<short>(VEXIL_OK) : s;
    case 9100: return n == 2 ? static_cast<short>(VEXIL_OK) : s;
    default: break;
    }
    // Has to stand before the next test, which lists the same two programs: with m_transtomography
    // set 7500 needs one partial calibration, otherwise three.
    if ((p == 7500 || p == 8400) && m_transtomography)
        return n == 1 ? static_cast<short>(VEXIL_OK) : s;
    if ((p >= 5400 && p <= 5999) || p == 7300 || p == 8200 || p == 8300 || p == 7500 || p == 8400)
        return n == 3 ? static_cast<short>(VEXIL_OK) : s;
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// Grab thread

void CVhOrvexZyrex2eth::takeLinkSnapshot()
{
    m_serialNumber = m_link.serialNo();
    // Keeps at most the first 11 characters; a shorter text stays whole.
    m_szZyrexSerialNumber = std::string(m_link.serialText()).substr(0, 11);
    m_FPGAVersion = m_link.fpgaVersion();
    m_linkSnapshot.chassisType = m_link.chassisType();
    m_linkSnapshot.chassisRevision = m_link.chassisRevision();
    m_linkSnapshot.hovlandUnit = m_link.hovlandUnit();
    m_linkSnapshot.sensor3dType = m_link.sensor3dType();
    m_linkSnapshot.newGui = m_link.isOrvexNewGui();
    m_exposure.chassisType = m_linkSnapshot.chassisType;
    m_exposure.chassisRevision = m_linkSnapshot.chassisRevision;
    m_exposure.hovlandUnit = m_linkSnapshot.hovlandUnit;
    m_exposure.sensor3dType = m_linkSnapshot.sensor3dType;
    m_exposure.newGui = m_linkSnapshot.newGui;
    VLOG(LS_INFO, "OrvexGui: %s.", m_linkSnapshot.newGui ? "Tactra" : "Original");
}

short CVhOrvexZyrex2eth::Threadselect()
{
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    set_clientname();
    m_url.clear();
    load_config();
    VLOG(LS_TRACE, "Threadselect(): Config loaded");
    m_lastStatus = VEXIL_GRAB_NOT_READY;
    // The password is always the one of the configuration as it is now.
    m_link.clearPassword();
    VLOGC(LS_INFO, LC_COM, "Connect Orvex...");
    const short rc = m_link.Connect(m_url.c_str(), CVhWenda2ethLoader::KIND_UNIT);
    if (rc != VEXIL_OK) {
        VLOG(LS_NOTE, "Threadselect(): Connect to Orvex FAILED");
        // A link that timed out is closed already; a unit that refused gets a bounded goodbye.
        m_closeDeadlineMs = nowMs() + GOODBYE_MS;
        m_link.cleanClose();
        m_closeDeadlineMs = 0;
        // The thread ends without getting ready, and selectDev() then returns this value to the
        // host.
        m_selectResult = rc;
        return rc;
    }
    takeLinkSnapshot();
    if (m_link.hovlandUnit() != 1)
        return VEXIL_OK;
    m_hovlandMode = 1;
    if (m_FPGAVersion != 0)
        VLOG(LS_NOTE, "Hovland && FPGA ver not null: %d.", m_FPGAVersion);
    m_FPGAVersion = 0;
    InitializeTables();
    return VEXIL_OK;
}

void CVhOrvexZyrex2eth::GrabThread()
{
    VLOG(LS_TRACE, "Calling ThrSel...");
    if (Threadselect() != VEXIL_OK) {
        VLOG(LS_ERR, "Threadselect FAILED!");
        ThreadCloseDevice();
        return;
    }
    InitializeTables();
    m_linkSnapshot.hovlandUnit = m_link.hovlandUnit();
    m_linkSnapshot.sensor3dType = m_link.sensor3dType();
    if (m_link.hovlandUnit() == 1) {
        hovlandGrabThread();
        return;
    }
    VLOG(LS_INFO, "Zyrex sensor");
    int failedRounds = 0;
    long long requestMs = 0;
    for (;;) {
        // idle() has already closed the device when it returns false, so the thread leaves without
        // the close at the end.
        if (!idle())
            return;
        // Taken for the first round only, so that all rounds for one request share the same time
        // limit.
        if (failedRounds == 0)
            requestMs = nowMs();
        const short r = ThreadInitGrabbing(static_cast<short>(m_grabKind.load()));
        m_initResult = r;
        // Lack of memory is not retried: the status and the request are settled at once and the
        // thread ends.
        if (r == VEXIL_OUT_OF_MEMORY) {
            publish(m_deviceStatus, VEXIL_OUT_OF_MEMORY);
            publish(m_grabRequest, false);
            VLOG(LS_ERR, "Init out of memory, aborting.");
            break;
        }
        if (r == VEXIL_OK || r == VEXIL_DEV_NOT_CALIBRATED || r == VEXIL_WARNING_OLD_CAL_FILE) {
            failedRounds = 0;
            if (!receive())
                break;
            continue;
        }
        if (stopRequested())
            break;
        // The request stays pending: the set-up runs again, a bounded number of times, but not for a
        // unit that let a whole reply limit pass.
        if (++failedRounds < INIT_ROUNDS && nowMs() - requestMs < vhdev::orvexTiming().replyLimitMs) {
            VLOG(LS_NOTE, "Capture set-up failed, err: %d, trying again.", r);
            continue;
        }
        VLOG(LS_ERR, "Capture set-up failed %d times, err: %d.", failedRounds, r);
        // The status is set before the request is lowered, because lowering it wakes
        // initGrabbing(), which may return to the host immediately.
        publish(m_deviceStatus, r);
        publish(m_grabRequest, false);
        break;
    }
    if (m_link.isStreaming() && !m_streamStopSent)
        m_link.SendStop();
    ThreadCloseDevice();
}

// Holds the connection between captures. True means a request is pending and the link is still up;
// false means the device is closed and the thread must end.
bool CVhOrvexZyrex2eth::idle()
{
    long long noted = nowMs();
    publish(m_threadReady, true);
    std::unique_lock<std::mutex> lock(m_flagMutex);
    while (!m_grabRequest) {
        if (m_threadStopRequest) {
            lock.unlock();
            ThreadCloseDevice();
            return false;
        }
        if (nowMs() - noted > vhdev::orvexTiming().keepAliveIdleMs) {
            noted = nowMs();
            // The exchange can take up to KEEP_ALIVE_WAIT_MS, and the API thread must be able to
            // set its flags meanwhile. The loop then tests them again before it sleeps.
            lock.unlock();
            if (!unitCommand("\r\n", KEEP_ALIVE_WAIT_MS)) {
                if (!stopRequested())
                    VLOG(LS_NOTE, "Keep-alive to the unit failed, closing.");
                ThreadCloseDevice();
                return false;
            }
            lock.lock();
            continue;
        }
        m_flagCv.wait_for(lock, std::chrono::milliseconds(IDLE_STEP_MS));
    }
    return true;
}

bool CVhOrvexZyrex2eth::receive()
{
    // Reset before m_receiving is published: StopThreadGrab() starts its grace once it sees that
    // flag, and a later reset would wipe it out.
    m_streamStopSent = false;
    m_stopSentMs = 0;
    m_stopGraceEndMs = 0;
    m_lastDataMs = nowMs();
    m_liveWindowSent = false;
    // Raised before the request is lowered. In the other order initGrabbing() could return and a
    // StopThreadGrab() right after it would find no capture to stop.
    publish(m_receiving, true);
    publish(m_grabRequest, false);
    for (;;) {
        const short s = ThreadGetDeviceStatus(&m_progress);
        // A pass that ends the stream with an error keeps it: a partial image never reads as finished.
        const bool final = s != VEXIL_GRAB_NOT_READY && s != VEXIL_GRAB_BUSY;
        // The loop ends on s, not on the published status, so the host may see VEXIL_OK while the
        // thread still reads the rest of the stream. With program 7100 and 4 partial calibrations
        // busy reads as VEXIL_OK, but a transfer error stays one.
        publish(m_deviceStatus, final && s != VEXIL_OK ? s : completionStatus(s));
        // Sending the stop does not leave the loop: the passes go on until one reports the end of
        // the stream, so that the link is free for commands again.
        if (m_stopReceiveRequest && m_link.isStreaming() && !m_streamStopSent) {
            VLOG(LS_TRACE, "Stopping receive.");
            sendStreamStop();
        }
        if (m_threadStopRequest) {
            m_stopGraceEndMs = 0;
            publish(m_receiving, false);
            return false;
        }
        if (final)
            break;
    }
    m_stopGraceEndMs = 0;
    publish(m_receiving, false);
    return true;
}

void CVhOrvexZyrex2eth::ThreadCloseDevice()
{
    VLOG(LS_TRACE, "%s", "");
    if (m_hovlandMode) {
        // A completed capture keeps the channel for the host's cancel and exit messages.
        if (m_threadStopRequest || m_afLinkLost)
            closeHovlandChannel();
        return;
    }
    // Read once, so that a stop arriving during the close changes neither its budget nor the
    // handling of the unit log.
    const bool quick = m_threadStopRequest;
    // The whole close is a goodbye and shares one short budget (after a stop request a shorter one,
    // without the unit log); what is not answered in time is dropped with the connection.
    m_closeDeadlineMs = nowMs() + (quick ? vhdev::orvexTiming().closeBudgetMs : GOODBYE_MS);
    m_link.skipLogDownload(quick);
    // The rest of a cut reply is read first, or it would be taken for the answer to the next
    // command. When any step fails the link is closed, and the isOpen() tests skip what follows.
    if (!m_link.drainPendingReply()) {
        m_link.Close(false);
        m_link.NotStreaming();
    }
    // Commands need the text mode: the unit stops its stream first.
    if (m_link.isOpen() && m_link.isStreaming() && !m_link.StopStreaming()) {
        m_link.Close(false);
        m_link.NotStreaming();
    }
    if (m_link.isOpen()) {
        char cmd[32];
        // The longest text fits: 5 characters, up to 11 for the number, 2 for " 0", 2 for the line
        // end and the terminator make 21 of 32.
        std::snprintf(cmd, sizeof cmd, "dpwr %d 0\r\n", m_sensorNumber);
        m_link.SendCommand(cmd, KEEP_ALIVE_WAIT_MS);
        m_link.cleanClose();
    }
    m_link.NotStreaming();
    m_link.skipLogDownload(false);
    // Must not outlive the close: once past, it would make linkCancelled() true for the next
    // connection.
    m_closeDeadlineMs = 0;
}

// ---------------------------------------------------------------------------------------------------------
// Capture set-up

void CVhOrvexZyrex2eth::resetCaptureValues()
{
    // Runs once per set-up round and not per attempt, so a repeated round starts without values
    // left by the failed one.
    m_exposure.currentSlice = 0;
    m_exposure.jawSize = m_exposure.jawGeometry = CVhDevice::NO_VALUE;
    m_exposure.tmjAngleLeft = m_exposure.tmjAngleRight = CVhDevice::NO_VALUE;
    m_exposure.tmjPosLeft = m_exposure.tmjPosRight = CVhDevice::NO_VALUE;
    m_exposure.layerPos = CVhDevice::NO_VALUE;
    for (int i = 0; i < 4; ++i) {
        m_exposure.kVs[i] = 0;
        m_exposure.mAs[i] = 0;
        m_exposure.expTimesMs[i] = 0;
    }
    m_patientSize = CVhDevice::NO_VALUE;
    m_cephCollimationMm[0] = 0;
    m_cephCollimationMm[1] = 270;
    m_cephCollimationMm[2] = 0;
    m_cephCollimationMm[3] = 300;
    m_previewColumnsIn = m_previewColumnsSent = m_previewFirst = 0;
    m_previewWidth = 320;
    m_badLines.clear();
    m_sliceOrder.clear();
    m_secondReadPending = 0;
}

// A closed link goes through the whole selection, an open one only has to end its stream, and one
// that does not end it is replaced by a new connection.
short CVhOrvexZyrex2eth::bringLinkToCommandMode()
{
    if (!m_link.isOpen()) {
        VLOG(LS_TRACE, "Calling ThreadSelect()...");
        return Threadselect();
    }
    if (m_link.StopStreaming()) {
        // Stream data still on its way would otherwise be read as the reply to the first set-up
        // command.
        m_link.FlushData(vhdev::orvexTiming().flushUs);
        return VEXIL_OK;
    }
    m_link.Close(true);
    m_link.NotStreaming();
    return m_link.Connect(nullptr, CVhWenda2ethLoader::KIND_UNIT);
}

short CVhOrvexZyrex2eth::ThreadInitGrabbing(short grabKind)
{
    if (UseDbImage()) {
        InitDbGrabbing();
        return VEXIL_OK;
    }
    resetCaptureValues();
    const short r = ConfigureCalibration(static_cast<short>(m_nSelectedModeIndex), grabKind);
    if (r != VEXIL_OK && r != VEXIL_WARNING_OLD_CAL_FILE) {
        VLOG(LS_ERR, "Sensor not calibrated.");
        return r;
    }
    // Holds the allocation's result first and later that of each reconnect; the top of the loop
    // tests both, so a failed reconnect ends the set-up with its own error.
    short c = allocateBuffers();
    short last = VEXIL_DEV_NOT_PRESENT;
    const long long startMs = nowMs();
    for (int attempt = 0; attempt < SET_UP_ATTEMPTS; ++attempt) {
        if (c != VEXIL_OK)
            return c;
        if (stopRequested())
            return VEXIL_DEV_NOT_PRESENT;
        bringLinkToCommandMode();
        m_lastStatus = VEXIL_GRAB_NOT_READY;
        calc_sizes();
        // Follows calc_sizes(), so that it starts from the width of this capture. The counts are
        // cleared for each attempt because streamEndResult() takes them as proof that data
        // arrived.
        m_lastPartialColumn = m_raw_width;
        m_bytesReceived = 0;
        m_magnification = CVhDevice::NO_VALUE;
        m_col_counter = 0;
        last = initcamera();
        // Returns the calibration's result instead of VEXIL_OK, so that the warning about an old
        // calibration file reaches the host.
        if (last == VEXIL_OK)
            return r;
        // A stop cut the set-up: the link stays as it is for the thread's clean close.
        if (stopRequested())
            return last;
        // A unit that let a reply limit pass is not asked again.
        if (nowMs() - startMs >= vhdev::orvexTiming().replyLimitMs)
            break;
        // A new connection, logged in and locked like the first.
        m_link.Close(false);
        m_link.NotStreaming();
        c = m_link.Connect(nullptr, CVhWenda2ethLoader::KIND_UNIT);
    }
    // Three failed set-ups are a failure, not a capture.
    VLOG(LS_ERR, "Capture set-up failed, err: %d.", last);
    return last;
}

// Gets all buffers or none: each new one is held by a local owner until the last has succeeded.
// After a failure beyond freeAll() the members are null and the old images are gone.
short CVhOrvexZyrex2eth::allocateBuffers()
{
    const ModeEntry* mode = selectedMode();
    const int w = mode ? mode->nRawWidth : 0;
    const int h = mode ? mode->nRawHeight : 0;
    if (w < 1 || h < 1) {
        VLOG(LS_ERR, "No image size for mode %d, VEXIL_OUT_OF_MEMORY", m_nSelectedModeIndex);
        return VEXIL_OUT_OF_MEMORY;
    }
    // Widened before multiplying: 50000 by 50000 gives 2500000000, more than a 32-bit int holds.
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const bool saveStream = VexilIni::getBool("ZYREX3", "SaveStreamImage", false);
    auto freeAll = [this] {
        lockWriteImage();
        delete[] m_pImage;
        delete[] m_pRawImage;
        delete[] m_psSaveImage;
        delete[] m_pWorkBuf;
        delete[] m_raw_image2;
        // Nulling the pointers under the lock makes a second call harmless, as happens when an
        // exception handler below runs after the first.
        m_pImage = m_pRawImage = m_psSaveImage = m_pWorkBuf = m_raw_image2 = nullptr;
        unlockWriteImage();
    };
    try {
        if (isZyrex4()) {
            // Without saving, the stream buffer keeps a single column. The mode is not null here,
            // since a missing one gave size 0 and returned above.
            const int columns = saveStream ? mode->nCalWidth : 1;
            VLOG(LS_TRACE, "strm init: %d, %d, %d.", h, columns, m_no_ccds);
            if (m_imgStream.init(h, columns, m_no_ccds) != 0) {
                VLOG(LS_ERR, "Could not allocate image stream buffer: VEXIL_OUT_OF_MEMORY.");
                return VEXIL_OUT_OF_MEMORY;
            }
            if (m_binning > 1)
                m_tmpimg.assign(w, h, imgt::InitValue<float>(0.0f, true));
            else
                m_tmpimg = imgt::ImageT2<float>();
        } else if (saveStream) {
            m_streamImage.assign(h, w, imgt::InitValue<unsigned short>(0, true));
        }
        // The earlier capture's buffers go first, so that the two never need memory at once.
        freeAll();
        auto out = vhdev::allocate<unsigned short>(n);
        if (!out) {
            VLOG(LS_ERR, "Can't allocate the image buffer (1), VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        auto raw = vhdev::allocate<unsigned short>(n);
        if (!raw) {
            VLOG(LS_ERR, "Can't allocate the image buffer (2), VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        auto save = vhdev::allocate<unsigned short>(n);
        std::unique_ptr<unsigned short[]> second;
        std::unique_ptr<unsigned short[]> resized;
        bool ok = save != nullptr;
        // The number of buffers depends on the unit: three for isZyrex4(), four in layer-stack
        // mode and five otherwise. At 3000 by 1500 each takes 9000000 bytes, so five need 45 MB.
        if (ok && !isZyrex4() && !m_hovlandMode) {
            second = vhdev::allocate<unsigned short>(n);
            ok = second != nullptr;
        }
        if (ok && !isZyrex4()) {
            resized = vhdev::allocate<unsigned short>(n);
            ok = resized != nullptr;
        }
        if (!ok) {
            VLOG(LS_ERR, "CVhOrvexZyrex2::initGrabbing fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        std::fill_n(out.get(), n, static_cast<unsigned short>(0));
        std::fill_n(raw.get(), n, static_cast<unsigned short>(0));
        // All five pointers change under one lock, so that a reader holding it never sees a mixed
        // set. Ownership passes to the members, and the next freeAll() deletes them.
        lockWriteImage();
        m_pImage = out.release();
        m_pRawImage = raw.release();
        m_psSaveImage = save.release();
        m_raw_image2 = second.release();
        m_pWorkBuf = resized.release();
        unlockWriteImage();
    } catch (const std::bad_alloc&) {
        freeAll();
        VLOG(LS_FATAL, "Exception: bad_alloc. w: %d, h: %d.", w, h);
        return VEXIL_OUT_OF_MEMORY;
    } catch (...) {
        freeAll();
        VLOG(LS_FATAL, "Unspecified exception. w: %d, h: %d.", w, h);
        return VEXIL_OUT_OF_MEMORY;
    }
    return VEXIL_OK;
}

} // namespace vexil
