/*
 * Runs a firmware upload as a state machine on one session thread at a time. The connection phase
 * opens the unit, asks it for the panel's address, opens the panel and ends in state 7; uploadFile
 * then swaps in a new thread that sends the file, waits for the flash report, power-cycles and
 * reconnects the panel and releases the unit. State, progress, error and stop flag are shared with
 * the host's thread under m_mutex, while m_stopCv wakes the worker's pauses and the waits of
 * unselectDev. The worker uses this object throughout, so it must be joined before destruction.
 */
#include "session/orvexquarn/orvexQuarnUpgrader.h"

#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/orvexQuarnUpgraderTestSeam.h"
#include "utils/ownedThread.h"
#include "utils/strings.h"
#include "xray/orvex/orvex.h"
#include "utils/fileUtils.h"

namespace vexil::session::orvexquarn {

namespace {

constexpr int kSensorHead = 2;
constexpr int kRestartSteps = 10;
constexpr int kLinkRecvTimeoutMs = 1000;
constexpr int kConnectRetries = 5;
constexpr int kReconnectRetries = 10;
// How long unselection lets an upload under way end by itself before it cuts it, and then the unit's
// release.
constexpr int kUploadEndWaitMs = 1000;
constexpr int kReleaseWaitMs = 1000;

// Guards timing() and statusObserver(), which every session of the process shares. It is also
// taken while a session's m_mutex is held, so code that holds it must not lock a session.
std::mutex& seamMutex()
{
    static std::mutex m;
    return m;
}

seam::QuarnUpgraderTiming& timing()
{
    static seam::QuarnUpgraderTiming t;
    return t;
}

seam::QuarnUpgraderTiming currentTiming()
{
    std::lock_guard<std::mutex> lock(seamMutex());
    return timing();
}

std::function<void(short)>& statusObserver()
{
    static std::function<void(short)> f;
    return f;
}

} // namespace

namespace seam {
void setQuarnUpgraderTiming(const QuarnUpgraderTiming& t)
{
    std::lock_guard<std::mutex> lock(seamMutex());
    timing() = t;
}
void resetQuarnUpgraderTiming() { setQuarnUpgraderTiming(QuarnUpgraderTiming()); }
void setQuarnUpgraderStatusObserver(std::function<void(short)> observer)
{
    std::lock_guard<std::mutex> lock(seamMutex());
    statusObserver() = std::move(observer);
}
} // namespace seam

OrvexQuarnUpgrader::OrvexQuarnUpgrader(const std::string& address, const std::string&)
    : m_thread(std::make_unique<utils::OwnedThread>())
{
    // Parsed before the thread starts: a bad address throws while nothing runs yet. From here on
    // m_unitUrl is only read, which is why the worker uses it without the lock.
    if (m_unitUrl.parse(address) != 0)
        throw VH_EXCEPTION("Failed to parse orvex address: %s.", utils::makePrintableStr(address).c_str());
    m_thread->start([this] { connectionPhase(); });
}

OrvexQuarnUpgrader::~OrvexQuarnUpgrader()
{
    // Ends and joins the worker before the members go, since its lambda holds this. A second run
    // after an explicit unselection finds no upload under way and skips the waits.
    unselectDev();
}

bool OrvexQuarnUpgrader::isReprcType() const
{
    return false;
}

void OrvexQuarnUpgrader::setChunkIntervalMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_chunkIntervalMs = ms;
}

UpgraderState OrvexQuarnUpgrader::getState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

short OrvexQuarnUpgrader::getError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void OrvexQuarnUpgrader::setState(UpgraderState state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
    statusChanged_();
}

void OrvexQuarnUpgrader::setProgress(double progress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = progress;
    statusChanged_();
}

void OrvexQuarnUpgrader::addProgress(double delta)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress += delta;
    statusChanged_();
}

// Error and state change under one lock, so the host cannot see a failed state with an earlier
// code. The state given may also be one that is not a failure: the code is then kept until
// uploadPhase sets state 16.
void OrvexQuarnUpgrader::fail(UpgraderState state, short error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
    m_state = state;
    statusChanged_();
}

bool OrvexQuarnUpgrader::isStopRequested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

// wait_for returns the value of the stop flag, so true here means that the whole time passed
// without a stop. The predicate also covers a stop requested before the call and spurious
// wake-ups. Zero or negative times only test the flag.
bool OrvexQuarnUpgrader::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return m_stop; });
}

short OrvexQuarnUpgrader::statusWord_() const
{
    // Rounded and kept within 0 .. 100, so it cannot spill into the state's part: state 9 at
    // progress 0.487 gives 9 x 256 + 49 = 2353. A small overshoot from summed fractions reads as
    // 100.
    int percent = 0;
    if (m_progress >= 1.0)
        percent = 100;
    else if (m_progress > 0.0)
        percent = static_cast<int>(std::lround(m_progress * 100.0));
    return static_cast<short>(m_state * 256 + percent);
}

void OrvexQuarnUpgrader::statusChanged_()
{
    const short word = statusWord_();
    if (word == m_lastWord)
        return;
    m_lastWord = word;
    std::function<void(short)> observer;
    {
        std::lock_guard<std::mutex> lock(seamMutex());
        observer = statusObserver();
    }
    // Called with m_mutex held, so an observer that asks this session for its state would
    // deadlock. It runs on a copy, after seamMutex is released, so it may be replaced meanwhile.
    if (observer)
        observer(word);
}

short OrvexQuarnUpgrader::getDeviceStatus(short* status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (status)
        *status = statusWord_();
    return m_state == UPG_CONNECT_FAILED || m_state == UPG_FAILED ? m_error : static_cast<short>(VEXIL_OK);
}

short OrvexQuarnUpgrader::unselectDev()
{
    bool cut = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stop = true;
        m_stopCv.notify_all();
        // An upload under way keeps its link for a while: a panel that takes its last bytes and reports
        // its flash ends it whole, and the unit is then released in order. One that does not (stopped,
        // silent) must not hold the host: then the upload is cut.
        if (m_uploading) {
            cut = !m_stopCv.wait_for(lock, std::chrono::milliseconds(kUploadEndWaitMs),
                                     [this] { return !m_uploading; });
            if (!cut)
                m_stopCv.wait_for(lock, std::chrono::milliseconds(kReleaseWaitMs),
                                  [this] { return m_state == UPG_DONE || m_state == UPG_FAILED; });
        }
    }
    if (cut) {
        VLOG(LS_ERR, "Firmware upload cut: the panel did not end it within %d ms; its firmware may be incomplete.",
             kUploadEndWaitMs);
        // The unit still answers: it is released in order, within its own short wait.
        quarn().disconnect();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopCv.wait_for(lock, std::chrono::milliseconds(kReleaseWaitMs),
                          [this] { return m_state == UPG_DONE || m_state == UPG_FAILED; });
    }
    // Reached with no lock held, since the worker needs m_mutex to record its end. The
    // interruption and the closed links come before the join, which would otherwise wait for
    // whatever call the worker is in.
    m_thread->interrupt();
    quarn().disconnect();
    static_cast<tcp::TcpClient&>(orvex().com()).disconnect();
    m_thread->join();
    return VEXIL_OK;
}

// Connects the panel at the address found by the connection phase, with patient timeouts for this
// one call. The address is copied under the lock because the threads of both phases use it.
short OrvexQuarnUpgrader::connectSensor(int retryCount, int retryDelayMs)
{
    tcp::Url url;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        url = m_sensorUrl;
    }
    sensor::quarn::Quarn& q = quarn();
    const sensor::quarn::QuarnTimeoutConfig saved = q.getTimeoutConfig();
    sensor::quarn::QuarnTimeoutConfig patient = saved;
    patient.msgRecvTimeoutMs = kLinkRecvTimeoutMs;
    patient.msgRetryCount = retryCount;
    patient.msgRetryDelayMs = retryDelayMs;
    q.setTimeoutConfig(patient);
    const short rc = q.connect(url);
    q.setTimeoutConfig(saved);
    return rc;
}

// ---- connection phase

void OrvexQuarnUpgrader::connectionPhase()
{
    try {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = UPG_CONNECTING_UNIT;
            m_error = VEXIL_OK;
            statusChanged_();
        }
        // Each step first: a stop that closed the links must not be undone by a new connection.
        auto stopped = [this] {
            if (!isStopRequested())
                return false;
            VLOG(LS_NOTE, "Upgrade session stopped while connecting.");
            fail(UPG_CONNECT_FAILED, VEXIL_GRAB_CANCELLED);
            return true;
        };
        if (stopped())
            return;
        xray::orvex::Orvex& o = orvex();
        short rc = o.connect(m_unitUrl);
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to connect orvex, err: %d", rc);
            return fail(UPG_CONNECT_FAILED, rc);
        }
        if (stopped())
            return;
        rc = o.unreserve();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to unlock orvex, err: %d", rc);
            return fail(UPG_CONNECT_FAILED, rc);
        }
        setState(UPG_ASKING_SENSOR_ADDRESS);
        if (stopped())
            return;
        tcp::Url url;
        rc = o.askSensorUrl(&url);
        if (rc != VEXIL_OK || url.host().empty()) {
            VLOG(LS_ERR, "No sensor ip from orvex.");
            return fail(UPG_CONNECT_FAILED, rc != VEXIL_OK ? rc : static_cast<short>(VEXIL_XRAY_SENSOR_GET_ADDR_FAILED));
        }
        {
            // Kept for the upload phase, which reconnects the panel at this address after the
            // power cycle.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sensorUrl = url;
        }
        VLOG(LS_INFO, "Got sensor url from orvex: %s.", url.toStr().c_str());
        setState(UPG_CONNECTING_SENSOR);
        if (stopped())
            return;
        rc = connectSensor(kConnectRetries, currentTiming().reconnectRetryDelayMs);
        if (rc != VEXIL_OK) {
            VLOG(LS_INFO, "Failed to connect quarn at: %s. err: %d.", url.toStr().c_str(), rc);
            return fail(UPG_CONNECT_FAILED, rc);
        }
        setState(UPG_READING_SENSOR);
        if (stopped())
            return;
        rc = quarn().updDevInfo();
        if (rc != VEXIL_OK) {
            VLOG(LS_INFO, "Failed to get sn & swVer from quarn at: %s. err: %d.", url.toStr().c_str(), rc);
            return fail(UPG_CONNECT_FAILED, rc);
        }
        setState(UPG_READING_UNIT);
        if (stopped())
            return;
        rc = o.updDevInfo();
        if (rc != VEXIL_OK) {
            VLOG(LS_INFO, "Failed to get swVer from orvex at: %s. err: %d.", m_unitUrl.toStr().c_str(), rc);
            return fail(UPG_CONNECT_FAILED, rc);
        }
        // Last act of the phase: as soon as state 7 is visible, uploadFile may come in and join
        // this thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = UPG_READY;
        m_error = VEXIL_OK;
        statusChanged_();
    } catch (const boost::thread_interrupted&) {
        // An interruption is no std::exception and needs its own handler; without it the state
        // would stay at the interrupted step.
        VLOG(LS_NOTE, "Upgrade session stopped while connecting.");
        fail(UPG_CONNECT_FAILED, VEXIL_GRAB_CANCELLED);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Upgrade session failed while connecting: %s.", e.what());
        fail(UPG_CONNECT_FAILED, VEXIL_INTERNAL_ERROR);
    }
}

// ---- upload phase

short OrvexQuarnUpgrader::uploadFile(const char* path, int)
{
    if (!path)
        return VEXIL_INVALID_PARAMETER_VALUE;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Test and change share one lock, so of two simultaneous calls only one gets past; the
        // other finds state 9 and is refused.
        if (m_state != UPG_READY) {
            VLOG(LS_ERR, "Cannot start uploading, incorrect state: %d.", static_cast<int>(m_state));
            return VEXIL_BAD_MODE;
        }
        m_filePath = path;
        m_state = UPG_UPLOADING;
        m_progress = 0.0;
        statusChanged_();
    }
    // The connection thread has nothing left to do after state 7, so this join is short. The new
    // phase gets a thread object of its own.
    m_thread->join();
    m_thread = std::make_unique<utils::OwnedThread>();
    m_thread->start([this] { uploadPhase(); });
    return VEXIL_OK;
}

void OrvexQuarnUpgrader::uploadPhase()
{
    bool ok = false;
    try {
        const int flashed = upload();
        // Negative: the phase ended before the flash report and state 16 is already set. The unit
        // is not released on this way; its link stays for unselectDev to close.
        if (flashed < 0)
            return;
        ok = flashed > 0 && !isStopRequested() && restartSensor();
        if (isStopRequested() && !ok)
            VLOG(LS_NOTE, "Upgrade session stopped: the sensor is not restarted.");
    } catch (const boost::thread_interrupted&) {
        VLOG(LS_NOTE, "Upgrade session stopped: the sensor is not restarted.");
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Upgrade failed: %s.", e.what());
        fail(UPG_FAILED, VEXIL_INTERNAL_ERROR);
    }
    // Released whatever became of the flash, as soon as it has been reported.
    try {
        // A separate try, so that a failing release cannot keep the final state from being set.
        // Its errors are only logged and do not turn a good upgrade into a failed one.
        xray::orvex::Orvex& o = orvex();
        short rc = o.unreserve();
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "Failed to unreserve orvex, err: %s.", errStr(rc));
        rc = o.disconnect();
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "Failed to disconnect orvex, err: %s.", errStr(rc));
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Failed to release orvex: %s.", e.what());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The code recorded first stays: a power failure noted by restartSensor is kept, while an
        // end without any code becomes cancelled after a stop and upload failed otherwise.
        if (!ok && m_error == VEXIL_OK)
            m_error = m_stop ? VEXIL_GRAB_CANCELLED : VEXIL_SENSOR_UPLOAD_FAILED;
        m_state = ok ? UPG_DONE : UPG_FAILED;
        statusChanged_();
    }
    m_stopCv.notify_all();
}

int OrvexQuarnUpgrader::upload()
{
    std::string path;
    int intervalMs = 1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = m_filePath;
        intervalMs = m_chunkIntervalMs;
    }
    const std::string shown = utils::makePrintableStr(path);
    vexil::utils::RegularFileStream in(path);
    if (!in) {
        VLOG(LS_ERR, "Failed to open file: \"%s\".", shown.c_str());
        fail(UPG_FAILED, VEXIL_FILE_OPEN_ERROR);
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    // Nothing to flash, or more than the panel's size field can announce.
    if (length <= 0 || length > INT_MAX || !in) {
        VLOG(LS_ERR, "Invalid firmware file size: %lld, file: \"%s\".", static_cast<long long>(length), shown.c_str());
        fail(UPG_FAILED, VEXIL_FILE_READ_ERROR);
        return -1;
    }
    const int size = static_cast<int>(length);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stop test and m_uploading share one lock: either the upload sees the stop before it
        // announces a size, or unselectDev sees the upload and gives it time.
        if (m_stop) {
            m_error = VEXIL_GRAB_CANCELLED;
            m_state = UPG_FAILED;
            statusChanged_();
            return -1;
        }
        m_uploading = true;
    }
    // Clears the flag on every way out, errors and exceptions included, so that unselectDev does
    // not wait in vain. It lives until upload returns, which puts the verification inside the
    // protected time as well.
    struct Uploading {
        OrvexQuarnUpgrader& u;
        ~Uploading()
        {
            {
                std::lock_guard<std::mutex> lock(u.m_mutex);
                u.m_uploading = false;
            }
            u.m_stopCv.notify_all();
        }
    } uploading{*this};

    sensor::quarn::Quarn& q = quarn();
    // Announces the full size first. From here on no stop is tested, and exactly that many bytes
    // follow unless reading or sending fails.
    short rc = q.initFirmwareUpgrade(size);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Upgrade init err: %s.", errStr(rc));
        fail(UPG_FAILED, errPublic(rc, VEXIL_SENSOR_INIT_FAILED));
        return -1;
    }
    VLOG(LS_INFO, "Quarn firmware upgrade start. interval: %d.", intervalMs);
    std::vector<char> chunk(CHUNK_BYTES);
    int toSend = size;
    while (toSend > 0) {
        if (!in.good()) {
            VLOG(LS_ERR, "Input file not good, but bytesToSend: %d.", toSend);
            fail(UPG_FAILED, VEXIL_FILE_READ_ERROR);
            return -1;
        }
        // A file of 3000 bytes goes out as 1460, 1460 and 80 bytes, and the progress reads 49, 97
        // and 100 percent.
        const int n = std::min(toSend, CHUNK_BYTES);
        in.read(chunk.data(), n);
        // A short read means that the file failed or shrank after its size was taken. The chunk is
        // not sent, as its tail would hold old bytes.
        if (in.gcount() != n) {
            VLOG(LS_ERR, "Failed to read data from file, bytesToSend: %d.", toSend);
            fail(UPG_FAILED, VEXIL_FILE_READ_ERROR);
            return -1;
        }
        rc = q.sendBulkData(chunk.data(), n);
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to send data, bytesToSend: %d.", toSend);
            fail(UPG_FAILED, errPublic(rc, VEXIL_SENSOR_UPLOAD_FAILED));
            return -1;
        }
        toSend -= n;
        addProgress(static_cast<double>(n) / size);
        // The panel takes the bytes at its own pace; not cut by a stop either.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(intervalMs, 0)));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress = 0.0;
        m_state = UPG_VERIFYING;
        statusChanged_();
    }
    int sensorErr = 0;
    int flashMs = 0;
    rc = q.verifyFirmwareUpgrade(sensorErr, flashMs);
    const bool verified = rc == VEXIL_OK;
    if (!verified) {
        VLOG(LS_INFO, "Quarn firmware upgrade verificaton failed, code: %s, errcode from sensor: %d.", errStr(rc),
             sensorErr);
        // Not an early end: the code is kept, state 11 follows and 0 is returned, so uploadPhase
        // skips the restart, releases the unit and then reports state 16.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = VEXIL_SENSOR_UPLOAD_FAILED;
    }
    VLOG(LS_INFO, "Quarn firmware upgraded, time(ms): %d.", flashMs);
    setState(UPG_VERIFIED);
    return verified ? 1 : 0;
}

bool OrvexQuarnUpgrader::restartSensor()
{
    const seam::QuarnUpgraderTiming t = currentTiming();
    xray::orvex::Orvex& o = orvex();
    sensor::quarn::Quarn& q = quarn();
    q.disconnect();
    short rc = o.setSensorPower(kSensorHead, false);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed power off the sensor, err: %s.", errStr(rc));
        // Keeps state 11 and stores the code, which the host gets only with state 16, after the
        // release of the unit.
        fail(UPG_VERIFIED, VEXIL_XRAY_SENSOR_PWR_FAILED);
        return false;
    }
    if (!pause(t.powerOffMs))
        return false;
    rc = o.setSensorPower(kSensorHead, true);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed power on the sensor, err: %s.", errStr(rc));
        fail(UPG_VERIFIED, VEXIL_XRAY_SENSOR_PWR_FAILED);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = UPG_RESTARTING;
        m_progress = 0.0;
        statusChanged_();
    }
    // Ten steps of one second by default, 10 seconds in all, each adding 10 percent. A stop ends
    // the wait within the current step.
    for (int i = 0; i < kRestartSteps; ++i) {
        if (!pause(t.restartStepMs))
            return false;
        addProgress(1.0 / kRestartSteps);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = UPG_RECONNECTING;
        m_progress = 0.0;
        statusChanged_();
    }
    if (isStopRequested())
        return false;
    rc = connectSensor(kReconnectRetries, t.reconnectRetryDelayMs);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to reconnect quarn after its reboot, err: %s.", errStr(rc));
        fail(UPG_RECONNECTING, errPublic(rc, VEXIL_SENSOR_CONNECT_ERROR));
        return false;
    }
    setState(UPG_READING_NEW_INFO);
    rc = q.updDevInfo();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to read sensor swVer & sn after upgrade, err: %s.", errStr(rc));
        fail(UPG_READING_NEW_INFO, VEXIL_SENSOR_COMM_ERROR);
        return false;
    }
    VLOG(LS_INFO, "After firmware upgrade sensor info: sw: %s, sn: %s.", q.getSwVer().c_str(),
         q.getSerialNo().c_str());
    return true;
}

} // namespace vexil::session::orvexquarn
