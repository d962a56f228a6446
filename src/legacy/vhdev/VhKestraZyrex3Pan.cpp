// The compact unit's device: construction and mode tables, selection and the grab thread, grab start,
// the column stream, the status poll, finishing with the autofocus layer, sizes and the border removal
// of both sensor generations.
#include "legacy/vhdev/VhKestraZyrex3Pan.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
#include "legacy/imageprocess/Autofocus.h"
#include "legacy/imageprocess/ExposedColumns.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/ColumnTranspose.h"
#include "legacy/vhdev/VhKestraZyrex3PanTestSeam.h"

namespace vexil {

namespace {

// The first look of each stream round waits this long for data, so the grab thread returns to its
// stop checks about every 10 ms while the line is quiet.
constexpr int STREAM_WAIT_MS = 10;
// The longest a status poll waits for the unit's replies; what has not come by then is taken by the
// next poll.
constexpr int POLL_SLICE_MS = 250;

// Milliseconds of the steady clock. Deadlines built on it keep their length when the wall clock is
// set; the values mean nothing outside this process.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One line of a mode table as the constants below spell it. The single pixel size goes into both
// the horizontal and the vertical field of the ModeEntry.
struct Row {
    short mode, rawW, rawH, calW, calH, pixel;
};

// Overwrites the first n entries and leaves those after them as they were, so the caller must see
// that the table has room for n. The fields that do not differ between the modes get their fixed
// values here.
void fillRows(ModeEntry* table, const Row* rows, int n)
{
    for (int i = 0; i < n; ++i) {
        ModeEntry& e = table[i];
        e.nMode = rows[i].mode;
        e.nRawWidth = rows[i].rawW;
        e.nRawHeight = rows[i].rawH;
        e.nCalWidth = rows[i].calW;
        e.nCalHeight = rows[i].calH;
        e.nOffsetX = 0;
        e.nOffsetY = 0;
        e.nPixelSizeH = rows[i].pixel;
        e.nPixelSizeV = rows[i].pixel;
        e.nPixelDepth = 16;
        e.nScanDir = 1;
        e.uSensorType = 0;
        e.uAutoExpThreshold = 0;
    }
}

void GrabThreadProc(CVhKestraZyrex3Pan* device) { device->GrabThread(); }

} // namespace

// Starts with no thread, no sockets and m_stopped set, so that the first initGrabbing goes through
// selectDev. The raw height of 1056 stands until it is replaced and selects mode index 0 for the
// ZYREX3.
CVhKestraZyrex3Pan::CVhKestraZyrex3Pan()
    : m_port(0),
      m_cmdSocket(-1),
      m_dataSocket(-1),
      m_imagePort(DEFAULT_IMAGE_PORT),
      m_lastCmdRepeat(0),
      m_pollUntilMs(0),
      m_logPrintMaxCount(3),
      m_closed(0),
      m_progress(0),
      m_status(VEXIL_GRAB_NOT_READY),
      m_initResult(VEXIL_OK),
      m_selectResult(0),
      m_stopThread(false),
      m_stopped(true),
      m_ready(false),
      m_grabKind(1),
      m_startGrab(false),
      m_stopGrab(false),
      m_grabbing(false),
      m_closeDeadlineMs(0),
      m_devStatus(VEXIL_GRAB_NOT_READY),
      m_columnBytes(0),
      data_received(0),
      m_saveStream(false),
      m_reconnectWait(0),
      m_reconnectResult(0),
      m_pollState(0),
      m_disconnectTime(0),
      m_disconnectedDetected(false),
      m_isReady(VEXIL_GRAB_NOT_READY),
      m_metadataGot(0),
      m_metaStep(0),
      m_captureFailure(0),
      m_noImage(false),
      m_unitStatus(0),
      m_logTraceGrabPolling(false),
      m_unitRawHeight(1056),
      m_adOffset(-1),
      m_set100(0),
      m_set101(0),
      m_noXrayOff(0),
      m_noXrayOffSet(false),
      m_set50014(0),
      m_set50016(0),
      m_set50017(0),
      m_unitProgram(0),
      m_collimatorType(0)
{
    m_FPGAVersion = ZYREX3;
    // Room for 10008 samples to begin with; ThreadGetDeviceStatus enlarges it when a block of
    // columns at the unit's raw height needs more.
    m_columnBuf.assign(10008, 0);
    m_pollReply.assign(METADATA_BYTES, 0);
    resetMetadata(true);
    InitializeTables();
    m_logPrintMaxCount = VexilIni::getItem(ini::KEY_KESTRA_LOG_PRINT_MAX_CNT);
    m_logTraceGrabPolling = VexilIni::getItem(ini::KEY_KESTRA_LOG_TRACE_GRABPOLLING);
}

// The thread must be joined before anything else goes: it writes to the image buffers and uses the
// sockets. m_raw_image2 is freed here because this class allocates it itself.
CVhKestraZyrex3Pan::~CVhKestraZyrex3Pan()
{
    stopCapture();
    closeSockets();
    delete[] m_raw_image2;
    m_raw_image2 = nullptr;
}

// Puts the metadata back to "not delivered", marked by -32767 where 0 could be a real value. Each
// grab start calls it with false, which keeps the serial numbers, program names, segment masks and
// slice details; the constructor clears these too by passing true. The DAP value, burn letters and
// icon positions are cleared by initGrabbing itself.
void CVhKestraZyrex3Pan::resetMetadata(bool all)
{
    m_jawSize = m_jawGeom = m_patientSize = -32767;
    m_tmjLeftAngle = m_tmjRightAngle = m_tmjLeftPos = m_tmjRightPos = -32767;
    m_layerMm = -32767;
    for (int i = 0; i < 4; ++i) {
        m_kVs[i] = 0;
        m_mAs[i] = 0;
        m_sliceExpTime[i] = 0;
        m_sliceTmjLeftAngle[i] = m_sliceTmjRightAngle[i] = m_sliceTmjLeftPos[i] = m_sliceTmjRightPos[i] = 0;
    }
    slices_x.clear();
    if (all) {
        m_segMaskX = m_segMaskY = 0xFFFF;
        m_DAP = -1;
        m_szZyrexSerialNumber.clear();
        m_progMainName.clear();
        m_progSubName.clear();
        std::memset(m_deviceSn, 0, sizeof m_deviceSn);
        std::memset(m_tubeSn, 0, sizeof m_tubeSn);
        std::memset(m_burnLetters, 0, sizeof m_burnLetters);
        std::fill(std::begin(m_iconX), std::end(m_iconX), 0);
        std::fill(std::begin(m_iconY), std::end(m_iconY), 0);
        std::fill(std::begin(m_sliceJawSide), std::end(m_sliceJawSide), 0);
        std::fill(std::begin(m_sliceCrossTarget), std::end(m_sliceCrossTarget), 0);
        std::fill(std::begin(m_sliceLayer), std::end(m_sliceLayer), 0.0f);
        m_sinusPos = 0;
    }
}

// Also puts the mode rows back after a capture: ThreadInitGrabbing writes the unit's raw height
// into the selected row and calibrate may write the cropped size. The ZYREX4 fills three rows and
// the ZYREX3 four, so a row index means a different binning on each generation.
void CVhKestraZyrex3Pan::InitializeTables()
{
    std::snprintf(m_szDevName, sizeof m_szDevName, "%s",
                  isZ4() ? "Varnholt Kestra ZYREX4 PAN" : "Varnholt Kestra ZYREX3 PAN");
    m_nDevType = 1;
    m_nDevSubType = 4;
    m_nHwRev = 1;
    m_nSwRev = 117;
    m_nMaxMode = 3;
    m_nMaxProg = 1;
    if (isZ4()) {
        static const Row rows[] = {{4, 3370, 1044, 3370, 956, 144},
                                   {3, 5055, 1556, 5055, 1434, 96},
                                   {2, 10110, 3092, 10110, 2868, 48}};
        fillRows(m_modeTable, rows, 3);
    } else {
        static const Row rows[] = {{4, 2424, 1056, 2424, 1032, 132},
                                   {3, 3232, 1408, 3232, 1376, 132},
                                   {2, 4848, 2112, 4848, 2064, 132},
                                   {1, 9696, 4224, 9696, 4128, 132}};
        fillRows(m_modeTable, rows, 4);
    }
}

// Derives the mode index and binning from the unit's raw height. For the ZYREX3 the smallest mode
// that holds the height is taken: 1056 gives index 0 and binning 4, 1057 to 1408 give index 1 and
// binning 3, and anything above 2112 gives index 3 and binning 1.
void CVhKestraZyrex3Pan::modeFromRawHeight()
{
    if (isZ4()) {
        bool exact = false;
        m_nSelectedModeIndex = sensor::z4::getModeidx_byRawH_kestra(m_unitRawHeight, &exact);
        m_binning = sensor::z4::getBinning_byModeidx(m_nSelectedModeIndex);
        VLOG(LS_TRACE, "Zyrex4: bin = %d, modeidx: %d, wasMatch: %d.", m_binning, m_nSelectedModeIndex,
             exact ? 1 : 0);
        return;
    }
    const int h = m_unitRawHeight;
    m_nSelectedModeIndex = h <= 1056 ? 0 : h <= 1408 ? 1 : h <= 2112 ? 2 : 3;
    static const int bins[] = {4, 3, 2, 1};
    m_binning = bins[m_nSelectedModeIndex];
}

// Recomputes the binning and sensor geometry from the selected mode row and, for the ZYREX4, from
// the unit's raw height. It must run again after either changes, since buffer sizes and the
// placing of columns depend on m_raw_width and m_raw_height.
void CVhKestraZyrex3Pan::calc_sizes()
{
    const int burstsPerRow = (m_no_ccds * m_ccd_total_pixels + 31) / 32;
    const int idx = std::clamp(m_nSelectedModeIndex, 0, 3);
    static const int binsZ4[] = {3, 2, 1, 4};
    static const int binsZ3[] = {4, 3, 2, 1};
    m_binning = isZ4() ? binsZ4[idx] : binsZ3[idx];
    const ModeEntry& row = m_modeTable[idx];
    if (isZ4()) {
        m_ccd_prescan_pixels = getPrescanPixels(1);
        // The ZYREX4 height is split over two sensors: 3092 rows give 1546 each. An odd height
        // loses one row, 957 giving 2 * 478 = 956, and a height below 2 falls back on 778 per
        // sensor, that is 1556 rows.
        m_ccd_total_pixels = m_unitRawHeight / 2 > 0 ? m_unitRawHeight / 2 : 778;
        m_ccd_width = getCcdWidth();
        m_no_ccds = 2;
        m_raw_width = row.nRawWidth;
        m_raw_height = 2 * m_ccd_total_pixels;
    } else {
        // Full-resolution dimensions divided by the binning, rounding down: binning 3 gives 352
        // pixels in total, 4 prescan pixels and a width of 93.
        m_ccd_total_pixels = 1056 / m_binning;
        m_ccd_prescan_pixels = 12 / m_binning;
        m_ccd_width = 281 / m_binning;
        m_raw_width = row.nRawWidth;
        m_raw_height = row.nRawHeight;
    }
    VLOG(LS_INFO,
         "CVhKestraZyrex3pan::calc_sizes() done: isZyrex4:%d, m_binning:%d, m_ccd_width:%d, "
         "m_ccd_prescan_pixels:%d, m_ccd_total_pixels:%d, m_no_ccds:%d, m_nSelectedModeIndex:%d, m_raw_width:%d, "
         "m_raw_height:%d, bursts_per_row:%d.",
         isZ4() ? 1 : 0, m_binning, m_ccd_width, m_ccd_prescan_pixels, m_ccd_total_pixels, m_no_ccds,
         m_nSelectedModeIndex, m_raw_width, m_raw_height, burstsPerRow);
}

// Sets the geometry for the mode and keeps the grab kind in m_bCalibrationOn, which later decides
// the display shift, whether a whole capture keeps its link, and which corrections run. The mode
// is stored as given; only the table lookups clamp it.
short CVhKestraZyrex3Pan::ConfigureCalibration(short mode, short calibration)
{
    m_nSelectedModeIndex = mode;
    calc_sizes();
    m_cephYLowTop = m_cephOffsetX = m_cephOffsetY = 0;
    m_xStart = 0;
    m_xEnd = m_modeTable[std::clamp<int>(mode, 0, MAX_MODES - 1)].nRawWidth;
    m_bCalibrationOn = calibration;
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Selection and the grab thread

bool CVhKestraZyrex3Pan::pause(int ms)
{
    // True when the whole time has passed, false as soon as a stop is requested. The predicate is
    // also tested before waiting, so a stop raised earlier returns at once; a negative time counts
    // as 0.
    std::unique_lock<std::mutex> lock(m_flagMutex);
    return !m_flagCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)), [this] { return stopRequested(); });
}

// Ends the grab thread, if there is one, and waits until it is gone. It joins, so it must be
// called neither on the grab thread nor with m_flagMutex, m_pollMutex or m_statusMutex held, which
// the thread takes on its way out.
void CVhKestraZyrex3Pan::stopCapture()
{
    // A poll's reply still on its way, "unlock" and "exit" of the thread's close share this budget;
    // what is not answered within it closes the link.
    m_closeDeadlineMs = nowMs() + vhdev::kestraTiming().closeBudgetMs;
    settlePending();
    if (m_thread) {
        {
            // The flags change under the mutex that the waiting thread holds while it tests them.
            // Otherwise the notification could fall between its test and its sleep and be lost,
            // and the join would hang.
            std::lock_guard<std::mutex> lock(m_flagMutex);
            m_stopGrab = true;
            m_stopThread = true;
        }
        m_flagCv.notify_all();
        m_thread->join();
        m_thread.reset();
    }
    // The thread is gone by now, so its stop flags can be lowered for the next one. A deadline of
    // 0 makes a later goodbye start a budget of its own.
    std::lock_guard<std::mutex> lock(m_flagMutex);
    m_stopThread = false;
    m_stopGrab = false;
    m_closeDeadlineMs = 0;
}

// Ends any earlier thread, starts a new one and waits until it has connected or given up.
// GrabThread reports success through m_ready and a failed connection through m_selectResult.
short CVhKestraZyrex3Pan::selectDev()
{
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    stopCapture();
    {
        std::lock_guard<std::mutex> lock(m_flagMutex);
        m_ready = false;
        m_startGrab = false;
        m_stopThread = false;
        m_stopGrab = false;
        // Must be lowered before the thread starts: the thread raises it when it ends, and
        // clearing it afterwards could wipe out the end of a thread that failed at once.
        m_stopped = false;
        m_selectResult = 0;
        m_devStatus = VEXIL_GRAB_NOT_READY;
        m_status = VEXIL_GRAB_NOT_READY;
    }
    VLOG(LS_TRACE, "selectDev(): grabthread.status: %d (7).", static_cast<int>(m_status.load()));
    try {
        m_thread = std::make_unique<utils::OwnedThread>();
        m_thread->start([this] { GrabThreadProc(this); });
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "selectDev() FAILED to create thread! %s", e.what());
        m_thread.reset();
        // No thread exists that could report its own end, so it is reported here.
        publish(m_stopped, true);
        return VEXIL_DEV_NOT_PRESENT;
    }
    waitForThread([this] { return m_ready.load(); });
    if (m_ready)
        return VEXIL_OK;
    // The reason the thread left behind. A thread that ended without giving one is still reported
    // as a missing device, so the caller does not take 0 for success.
    const short rc = m_selectResult;
    return rc != 0 ? rc : static_cast<short>(VEXIL_DEV_NOT_PRESENT);
}

// With a running thread the goodbye is sent by that thread while stopCapture waits for it, and the
// result is VEXIL_OK however the unit answered. Without a thread the goodbye is sent from here and
// its result is returned.
short CVhKestraZyrex3Pan::unselectDev()
{
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    short rc = VEXIL_OK;
    if (!m_thread) {
        m_closeDeadlineMs = nowMs() + vhdev::kestraTiming().closeBudgetMs;
        settlePending();
        std::lock_guard<std::mutex> lock(m_statusMutex);
        rc = sayGoodbye(false);
        m_closeDeadlineMs = 0;
    }
    stopCapture();
    return rc;
}

// Sends "unlock" and "exit" and closes both sockets. m_closed lets this happen once per
// connection; a further call, or one without a command link, merely closes the sockets. Both
// callers hold m_statusMutex.
short CVhKestraZyrex3Pan::sayGoodbye(bool fromThread)
{
    if (m_closed != 0 || m_cmdSocket.load() < 0) {
        closeSockets();
        return VEXIL_OK;
    }
    m_closed = 1;
    VLOG(LS_INFO, fromThread ? "Send unlock, exitand close socket from thread"
                             : "Send unlock exit and close socket from Main thread");
    // stopCapture and unselectDev set a deadline that the whole close shares. A thread that ends
    // by itself finds 0 here and gets a full budget counted from now.
    const long long budget = m_closeDeadlineMs.load();
    t_goodbyeUntilMs = budget > 0 ? budget : nowMs() + vhdev::kestraTiming().closeBudgetMs;
    short rc = VEXIL_OK;
    char buf[256];
    if (!sendSingleStringRespCmd("unlock\r\n", buf, 255)) {
        VLOG(LS_ERR, "Unable to Communicate with Kestra, unlock command failed");
        rc = VEXIL_DEV_NOT_PRESENT;
    }
    // An unanswered "unlock" has closed the link; one refused still gets "exit" from the thread.
    if (rc == VEXIL_OK || fromThread)
        sendPlainCommand("exit\r\n");
    t_goodbyeUntilMs = 0;
    closeSockets();
    return rc;
}

// Runs on the grab thread. The old sockets are closed before the new command link is opened, and
// m_closed is lowered so that this connection gets its own goodbye later. A failed load_config
// returns before the links are touched.
short CVhKestraZyrex3Pan::Threadselect()
{
    set_clientname();
    if (!load_config())
        return VEXIL_DEV_NOT_PRESENT;
    m_devStatus = VEXIL_GRAB_NOT_READY;
    closeSockets();
    m_closed = 0;
    return ConnectToKestra(0, 0);
}

void CVhKestraZyrex3Pan::ThreadCloseDevice()
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    sayGoodbye(true);
}

// Body of the grab thread: connect, then serve one grab after another until a stop. Each grab
// waits for m_startGrab, runs ThreadInitGrabbing and then pumps the stream until it ends.
// Whichever way the loop is left, by stop, failed connection or exception, the code below it says
// goodbye and reports the end.
void CVhKestraZyrex3Pan::GrabThread()
{
    t_onGrabThread = true;
    try {
        const short sel = Threadselect();
        if (sel != VEXIL_OK) {
            m_selectResult = sel;
        } else {
            bool run = true;
            while (run) {
                publish(m_ready, true);
                {
                    std::unique_lock<std::mutex> lock(m_flagMutex);
                    // Both flags are tested again after each wake-up, so a spurious one does no
                    // harm. The stop is looked at first below and wins when both are set.
                    m_flagCv.wait(lock, [this] { return m_startGrab.load() || m_stopThread.load(); });
                }
                if (m_stopThread) {
                    VLOG(LS_TRACE, "GrabThread exit: stop thread");
                    break;
                }
                // The order matters: initGrabbing wakes when m_startGrab falls and then reads
                // m_initResult, so the result has to be there first. m_grabbing is raised before
                // that too, so that a poll following at once counts the stream as running.
                m_initResult = ThreadInitGrabbing(static_cast<short>(m_grabKind.load()));
                m_grabbing = true;
                publish(m_startGrab, false);
                for (;;) {
                    const short s = ThreadGetDeviceStatus(&m_progress);
                    {
                        // Same order of locks as in a poll, which holds m_pollMutex and takes
                        // m_statusMutex inside it; the reverse order could deadlock. Holding
                        // m_pollMutex also keeps the status from changing while pollDevice is
                        // choosing its command by it.
                        std::lock_guard<std::mutex> p(m_pollMutex);
                        std::lock_guard<std::mutex> st(m_statusMutex);
                        m_status = s;
                    }
                    // A poll or a finish may wait for the stream to take a lost link.
                    if (s != VEXIL_GRAB_NOT_READY && s != VEXIL_GRAB_BUSY) {
                        { std::lock_guard<std::mutex> f(m_flagMutex); }
                        // awaitLossTaken tests the status under m_flagMutex, but the status was
                        // stored under other mutexes. Passing through m_flagMutex first means that
                        // a waiter either sees the new status in its test or is already asleep and
                        // gets this notification.
                        m_flagCv.notify_all();
                    }
                    // Stopping a grab ends the thread as well, not just the stream; the next
                    // initGrabbing then starts a new thread and opens a new connection.
                    if (m_stopGrab) {
                        m_grabbing = false;
                        VLOG(LS_TRACE, "GrabThread: stopping grab...");
                        run = false;
                        break;
                    }
                    if (m_stopThread) {
                        m_grabbing = false;
                        run = false;
                        break;
                    }
                    // The stream ended, whole or not: the thread waits for the next grab.
                    if (s != VEXIL_GRAB_NOT_READY && s != VEXIL_GRAB_BUSY) {
                        // m_run stays true here, so the outer loop announces m_ready again and
                        // keeps the command link open for the metadata and the finish.
                        m_grabbing = false;
                        break;
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "GrabThread throw exception: %s.", e.what());
        // The failure reaches the host by captureFailure, which returns this status. If the thread
        // had not become ready, selectDev is still waiting and gets the same code through
        // m_selectResult.
        m_status = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        if (m_selectResult == 0 && !m_ready)
            m_selectResult = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    } catch (...) {
        VLOG(LS_FATAL, "GrabThread throw exception");
        m_status = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        if (m_selectResult == 0 && !m_ready)
            m_selectResult = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    }
    // Nothing thrown by the goodbye may leave here, or the flags below would not be set and the
    // callers waiting for the thread would not learn of its end.
    try {
        ThreadCloseDevice();
    } catch (...) {
    }
    m_grabbing = false;
    {
        // Lowering m_startGrab releases an initGrabbing whose request was not taken up, and
        // m_stopped tells it and the next grab that a new thread is needed. All three change under
        // one lock, so a waiter sees them together.
        std::lock_guard<std::mutex> lock(m_flagMutex);
        m_startGrab = false;
        m_ready = false;
        m_stopped = true;
    }
    m_flagCv.notify_all();
    VLOG(LS_INFO, "Kestra GrabThread exit");
}

// ---------------------------------------------------------------------------------------------------------
// Grab start

short CVhKestraZyrex3Pan::initGrabbing(session::GrabType type, bool)
{
    if (UseDbImage()) {
        InitDbGrabbing();
        return VEXIL_OK;
    }
    // The API side of a grab start: clear what the last capture left, make sure a connected thread
    // waits, hand it the grab kind and wait until it has run ThreadInitGrabbing.
    const int kind = grabTypeToLegacy(type);
    m_DAP = -1;
    std::memset(m_burnLetters, 0, sizeof m_burnLetters);
    std::fill(std::begin(m_iconX), std::end(m_iconX), 0);
    std::fill(std::begin(m_iconY), std::end(m_iconY), 0);
    m_autofocus = 0;
    m_nGrabValue = 0;
    m_reconnectWait = 0;
    m_reconnectResult = 0;
    m_disconnectedDetected = false;
    m_closed = 0;
    m_captureFailure = 0;
    m_noImage = false;
    modeFromRawHeight();
    // A grab the host never finished, a thread that ended, a command link that was closed or one still
    // owing a poll its reply: one grab thread at a time, and such a link is opened afresh.
    if (m_thread && (m_grabbing || m_stopped || m_cmdSocket.load() < 0 || m_pending.active))
        stopCapture();
    if (!m_thread || m_stopped) {
        const short rc = selectDev();
        if (rc != VEXIL_OK)
            return rc;
    }
    // The old result has to be gone before the request is published. Otherwise a poll could take
    // the VEXIL_OK of the previous capture for the end of this one.
    m_status = VEXIL_GRAB_NOT_READY;
    m_devStatus = VEXIL_GRAB_NOT_READY;
    m_progress = 0;
    m_grabKind = kind;
    m_stopGrab = false;
    publish(m_startGrab, true);
    waitForThread([this] { return !m_startGrab.load(); });
    // The thread did not carry out the request: either the flag is still up, or the thread has
    // ended with a connection error while m_initResult still says VEXIL_OK. The connection error
    // is returned in preference, and a missing device if there is none.
    if (m_startGrab || (m_stopped && !m_grabbing && m_initResult == VEXIL_OK && m_selectResult != 0))
        return m_selectResult != 0 ? m_selectResult.load() : static_cast<short>(VEXIL_DEV_NOT_PRESENT);
    return m_initResult;
}

short CVhKestraZyrex3Pan::ThreadInitGrabbing(short calibMode)
{
    if (UseDbImage()) {
        InitDbGrabbing();
        return VEXIL_OK;
    }
    // Prepares one capture on the grab thread: geometry first, then zeroed buffers and counters,
    // then the talk with the unit. Counters and buffers must be ready before "ready 1" is sent,
    // and the image link is opened before it as well. The return value reaches the host through
    // m_initResult.
    resetMetadata(false);
    m_sliceOrder.clear();
    m_eepromBadRows.clear();
    m_columnBytes = 0;
    const short cc = ConfigureCalibration(static_cast<short>(m_nSelectedModeIndex), calibMode);
    if (cc != VEXIL_OK && cc != 25) {
        VLOG(LS_ERR, "Sensor not calibrated");
        return cc;
    }
    ModeEntry& row = m_modeTable[m_nSelectedModeIndex];
    // The unit's real height replaces the table's, so calc_sizes has to run again. A ZYREX3 height
    // of 1400 selects the row of 1408, and without this step 1408 rows would be counted although
    // only 1400 arrive.
    row.nRawHeight = static_cast<int16_t>(m_unitRawHeight);
    calc_sizes();
    initializeDevice();
    delete[] m_raw_image2;
    m_raw_image2 = nullptr;
    const std::size_t n = static_cast<std::size_t>(row.nRawWidth) * static_cast<std::size_t>(m_unitRawHeight);
    // The raw buffers must hold both the row's size and the sensor's.
    const std::size_t cap = std::max(n, static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height));
    // The trailing parentheses zero the buffer, so columns that do not arrive stay 0. For a ZYREX4
    // height of 957 the row's size is the larger, as calc_sizes keeps 956 rows; for a height of 1
    // the sensor's is, with 1556 rows.
    m_pImage = new (std::nothrow) unsigned short[cap]();
    m_pRawImage = new (std::nothrow) unsigned short[cap]();
    if (!m_pImage || !m_pRawImage) {
        initializeDevice();
        VLOG(LS_ERR, "Can't allocate the image buffer (1), VEXIL_OUT_OF_MEMORY");
        return VEXIL_OUT_OF_MEMORY;
    }
    m_psSaveImage = new (std::nothrow) unsigned short[cap]();
    m_raw_image2 = new (std::nothrow) unsigned short[cap]();
    // When either of this pair is missing, m_raw_image2 is released here separately, since it
    // belongs to this class, and set to null so that neither the destructor nor the next grab
    // frees it twice.
    if (!m_psSaveImage || !m_raw_image2) {
        initializeDevice();
        delete[] m_raw_image2;
        m_raw_image2 = nullptr;
        VLOG(LS_ERR, "Can't allocate the image buffer (2), VEXIL_OUT_OF_MEMORY");
        return VEXIL_OUT_OF_MEMORY;
    }
    if (m_partialCount == 0) {
        m_pWorkBuf = new (std::nothrow) unsigned short[cap]();
        if (!m_pWorkBuf) {
            initializeDevice();
            delete[] m_raw_image2;
            m_raw_image2 = nullptr;
            VLOG(LS_ERR, "CVhKestraZyrex3pan::initGrabbing fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
    }
    VLOG(LS_INFO, "Buffers allocated, imgW: %d, imgH: %d.", static_cast<int>(row.nRawWidth), m_unitRawHeight);
    m_devStatus = VEXIL_GRAB_NOT_READY;
    data_received = 0;
    m_magnification = -32767;
    // The fields are unsigned, so the mark for "not set" is stored as 65536 - 32767 = 32769; a
    // comparison with -32767 as a plain int would not match it.
    m_fixed_level_high = m_clip_level_high_used = m_fixed_level_low = m_clip_level_low_used =
        static_cast<uint16_t>(-32767);
    m_col_counter = 0;
    m_isReady = VEXIL_GRAB_NOT_READY;
    // With both at 0, the poll that follows a whole image starts the metadata dialogue again at
    // its first command.
    m_metadataGot = 0;
    m_metaStep = 0;
    m_unitStatus = 0;
    m_streamImage = imgt::ImageT2<unsigned short>();

    int ready = 0;
    // The answer is kept and used only at the end, once every command the capture depends on has
    // gone through.
    if (!sendIntRespCmd("isready\r\n", &ready)) {
        VLOG(LS_NOTE, "Unable to Communicate with Kestra, isready command failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    int port = 0;
    if (!sendIntRespCmd("port image\r\n", &port)) {
        VLOG(LS_NOTE, "Unable to Communicate with Kestra, image_port command failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    // An answer that is no valid port number, such as 0 or 70000, is replaced by the default port.
    m_imagePort = port >= 1 && port <= 65535 ? port : DEFAULT_IMAGE_PORT;
    // The result is not taken as a reason to give up: without an image socket the stream loop
    // pauses in each round and ends once the command link is known to be lost.
    ConnectToKestra(1, m_imagePort);
    if (!sendPlainCommand("ready 1\r\n")) {
        VLOG(LS_NOTE, "Unable to Communicate with Kestra, ready 1 command failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    int af = 0;
    // A unit that does not answer this is still used: m_autofocus keeps the 0 that initGrabbing
    // gave it, and finishGrabbing then skips the whole layer step.
    if (!sendIntRespCmd("autofokus\r\n", &af))
        VLOG(LS_NOTE, "Kestra does SW does not support autofocus");
    else
        m_autofocus = af;
    if (calibMode == 0) {
        VLOG(LS_INFO, "Calibration=OFF.");
        // Grab kind 0 takes an uncorrected image, so the autofocus is switched off whatever the
        // unit has just answered.
        m_autofocus = 0;
        // A negative offset, as set by the constructor, leaves the unit's own value alone. A
        // refusal is logged and the capture goes on.
        if (isZ4() && m_adOffset >= 0) {
            char cmd[64];
            std::snprintf(cmd, sizeof cmd, "debug_adoffset %d\r\n", m_adOffset);
            if (!sendPlainCommand(cmd))
                VLOG(LS_NOTE, "Unable to set adoffset to Kestra");
        }
        // The ZYREX3 is told to keep the radiation off unless the host has explicitly set
        // m_noXrayOff to a value other than 0. That setting holds for one finished capture, as
        // finishGrabbing clears it.
        if (!isZ4() && !(m_noXrayOffSet && m_noXrayOff != 0)) {
            if (!sendPlainCommand("xrayoff 1\r\n")) {
                VLOG(LS_NOTE, "Unable to Communicate with Kestra, xrayoff command failed");
                return VEXIL_DEV_NOT_PRESENT;
            }
        }
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "sensorcalibration %d\r\n", m_binning);
        if (!sendPlainCommand(cmd)) {
            VLOG(LS_NOTE, "Unable to Communicate with Kestra, sensorcalibration command failed");
            return VEXIL_DEV_NOT_PRESENT;
        }
    }
    // BUSY here means that the unit already said it was ready. pollDevice uses it to report state
    // 2 instead of 1 before the first column comes.
    m_isReady = ready != 0 ? VEXIL_GRAB_BUSY : VEXIL_GRAB_NOT_READY;
    m_devStatus = m_isReady;
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Column stream (grab thread)

bool CVhKestraZyrex3Pan::placeColumns(int count, std::atomic<short>* progress)
{
    // Writes count whole columns from m_columnBuf into the raw and the display image, from right
    // to left and turned upside down, and moves m_col_counter on. False means that the image takes
    // no more and the caller must end the stream.
    const int H = m_unitRawHeight;
    const int W = m_raw_width;
    const int rows = std::min(H, m_raw_height);
    const unsigned short* cols = m_columnBuf.data();
    int usable = count;
    bool go_on = true;
    if (isZ4()) {
        // Columns beyond the left edge are dropped.
        const long long room = W - m_col_counter;
        // Example: with a width of 3370, 3368 columns placed and 5 new ones, room is 2. Two are
        // placed and columns 3371 to 3373 are logged with positions -1 to -3. The result stays
        // true, so the rest of the stream is still read, and dropped.
        if (room < count) {
            for (long long c = m_col_counter + std::max<long long>(room, 0) + 1; c <= m_col_counter + count; ++c)
                VLOG(LS_ERR, "Invalid tgt xpos in img: %d, col: %d, data received: %d.", static_cast<int>(W - c),
                     static_cast<int>(c), static_cast<int>(data_received.load()));
            usable = static_cast<int>(std::max<long long>(room, 0));
        }
    } else {
        // The ZYREX3 takes 9696 columns divided by the binning, 3232 at binning 3, and no more
        // than the image is wide. Those that fit are still placed, then false ends the stream; the
        // caller counts such an image as complete, not as failed.
        const long long limit = std::min<long long>(9696 / std::max(1, m_binning), W);
        if (m_col_counter + count > limit) {
            VLOG(LS_ERR, "Too many columns: %d.", static_cast<int>(m_col_counter + count));
            usable = static_cast<int>(std::max<long long>(limit - m_col_counter, 0));
            go_on = false;
        }
    }
    if (usable > 0) {
        if (m_saveStream && !m_streamImage.isEmpty())
            for (int j = 0; j < usable; ++j) {
                // The debug copy keeps the data as it came: each column becomes a row of the
                // stream image, neither turned nor shifted.
                const long long r = m_col_counter + j;
                if (r < static_cast<long long>(m_streamImage.h()))
                    for (int i = 0; i < std::min<int>(H, static_cast<int>(m_streamImage.w())); ++i)
                        m_streamImage.at(static_cast<unsigned long>(i), static_cast<unsigned long>(r)) =
                            cols[static_cast<std::size_t>(j) * H + i];
            }
        // Column j goes to x = x0 - j, its sample H - 1 - i to row i: the block is written in blocks of
        // 8 rows by 8 columns, each turned over in registers, the rows of both images in one sweep.
        const std::ptrdiff_t w = W;
        // x position of the first new column. With a width of 2424 and 10 columns already placed
        // it is 2413, and the column with j = 3 goes to x = 2410.
        const std::ptrdiff_t x0 = W - 1 - static_cast<std::ptrdiff_t>(m_col_counter);
        // For a corrected ZYREX3 capture the display image gets the upper 12 of the 16 bits, so
        // 65535 becomes 4095. The raw image keeps the full value, and finishGrabbing later copies
        // it over the display image.
        const int shift = !isZ4() && m_bCalibrationOn > 0 ? 4 : 0;
        if (isZ4())
            lockWriteImage();
        int groups = 0;
        int blockRows = 0;
#if defined(__SSE2__)
        // 19 columns make 2 groups of eight, and 1044 rows make 1040 block rows. The 3 columns and
        // 4 rows left over are written by the plain loop below, which does everything when SSE2 is
        // missing and both counts stay 0.
        groups = usable / 8;
        blockRows = rows / 8 * 8;
        // The row parts of the block, in bytes; the left end of each row's part.
        const std::size_t span = static_cast<std::size_t>(usable) * sizeof(unsigned short);
        // The leftmost x that this call writes: x0 = 3369 and 19 columns give 3351.
        const std::ptrdiff_t left = x0 - (usable - 1);
        for (int i0 = 0; i0 < blockRows; i0 += 8) {
            // The next eight rows' lines are fetched while these are written.
            if (i0 + 8 < blockRows)
                for (std::ptrdiff_t r = i0 + 8; r < i0 + 16; ++r) {
                    const char* raw = reinterpret_cast<const char*>(m_pRawImage + r * w + left);
                    const char* img = reinterpret_cast<const char*>(m_pImage + r * w + left);
                    // Steps through the row part one 64-byte cache line at a time. The bound of
                    // span + 63 with the clamp to the last byte makes sure that the final line is
                    // fetched also when the part does not start on a line boundary: 38 bytes fetch
                    // at 0 and at 37.
                    for (std::size_t b = 0; b < span + 63; b += 64) {
                        const std::size_t at = std::min(b, span - 1);
                        __builtin_prefetch(raw + at, 1);
                        __builtin_prefetch(img + at, 1);
                    }
                }
            // The lowest of the eight rows is the block's first; its samples run upwards.
            const std::ptrdiff_t bottom = static_cast<std::ptrdiff_t>(i0 + 7) * w;
            // Samples H - 8 - i0 to H - 1 - i0 belong to rows i0 + 7 up to i0. Reading starts at
            // the lowest sample, which is why the output starts at the bottom row and steps by -w.
            const unsigned short* src = cols + (H - 8 - i0);
            for (int g = 0; g < groups; ++g) {
                const std::ptrdiff_t j = 8 * g + 7; // the leftmost column of the eight
                // The source steps back by one column (-H) from the last column of the group to
                // its first, so x rises from x0 - j as the output needs. For g = 1 these are
                // columns 15 down to 8, written to x0 - 15 up to x0 - 8.
                vhdev::transposeColumns8(src + j * H, -H, m_pRawImage + bottom + x0 - j, m_pImage + bottom + x0 - j,
                                         -w, shift);
            }
        }
#endif
        // Covers what the blocks left: in the block rows just the columns after the last full
        // group, in the rows below them every column.
        for (int i = 0; i < rows; ++i) {
            const std::size_t src = static_cast<std::size_t>(H - 1 - i);
            unsigned short* raw = m_pRawImage + static_cast<std::size_t>(i) * W + x0;
            unsigned short* img = m_pImage + static_cast<std::size_t>(i) * W + x0;
            for (int j = i < blockRows ? 8 * groups : 0; j < usable; ++j) {
                const unsigned short v = cols[static_cast<std::size_t>(j) * H + src];
                raw[-j] = v;
                img[-j] = static_cast<unsigned short>(v >> shift);
            }
        }
        if (isZ4())
            unlockWriteImage();
        // Advanced after the pixels are written, so that the progress given to the host does not
        // run ahead of the image. Dropped columns are not counted.
        m_col_counter += usable;
        *progress = static_cast<short>(m_col_counter);
    }
    return go_on;
}

short CVhKestraZyrex3Pan::ThreadGetDeviceStatus(std::atomic<short>* progress)
{
    if (UseDbImage()) {
        short p = 0;
        const short rc = GetDbDeviceStatus(&p);
        *progress = p;
        if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
            VLOG(LS_ERR, "getDeviceStatus fail, %d.", rc);
        return rc;
    }
    // One round of the stream: receive until nothing more is waiting, place the whole columns and
    // return the state. GrabThread calls it again as long as the state is NOT_READY or BUSY;
    // socket, partial column and counters carry over in members.
    const int H = m_unitRawHeight;
    const int colBytes = H * 2;
    // A height of 0 would make the column size 0 and place() divide by it; a height above
    // MAX_COLUMN is refused rather than used to size the receive block.
    if (H < 1 || H > MAX_COLUMN) {
        m_devStatus = VEXIL_TRANSFER_ERROR;
        return VEXIL_TRANSFER_ERROR;
    }
    const std::size_t blockBytes = static_cast<std::size_t>(BLOCK_COLUMNS) * colBytes;
    // The size is in samples of two bytes. assign() clears the buffer, which loses nothing: the
    // height is fixed during a capture, so growth comes in its first round, before any byte is
    // held.
    if (m_columnBuf.size() * 2 < blockBytes)
        m_columnBuf.assign(blockBytes / 2, 0);
    bool ended = false;
    bool failed = false;
    int wait = STREAM_WAIT_MS;
    char* base = reinterpret_cast<char*>(m_columnBuf.data());
    // Places the whole columns received so far; the start of the next one moves to the front. False
    // when the image takes no more columns.
    auto place = [&]() {
        // Example: at a height of 1056 a column has 2112 bytes, so 5000 bytes hold 2 whole
        // columns, and the remaining 776 bytes move to the front to be completed by the next
        // receive.
        const int complete = m_columnBytes / colBytes;
        if (complete == 0)
            return true;
        if (!placeColumns(complete, progress))
            return false;
        const int rest = m_columnBytes - complete * colBytes;
        if (rest > 0)
            std::memmove(base, base + static_cast<std::size_t>(complete) * colBytes, static_cast<std::size_t>(rest));
        m_columnBytes = rest;
        return true;
    };
    for (;;) {
        // A stop keeps the columns that are already in and returns the current state. The sockets
        // are left for the thread's goodbye to close.
        if (stopRequested()) {
            place();
            return static_cast<short>(m_devStatus.load());
        }
        const int fd = m_dataSocket.load();
        if (fd < 0) {
            // No image connection (its connect failed): the failed command link ends the capture.
            pause(STREAM_WAIT_MS);
            if (m_disconnectedDetected) {
                ended = true;
                failed = true;
            }
            break;
        }
        // A loss of the command link is taken only from a look that started after it was met: the
        // columns that came before it are all in by then, whichever link was seen first.
        const bool lost = m_disconnectedDetected.load();
        // The first look waits; after data, the receives themselves tell when nothing more is there.
        int ready = wait > 0 ? DataWaiting(fd, wait) : 1;
        ssize_t n = 0;
        if (ready > 0) {
            // The length asked for is at least 1, because a full block is emptied before the loop
            // comes round. With a length of 0 the receive would return 0 and look like the end of
            // the image. MSG_DONTWAIT keeps the thread from blocking here, where it could not see
            // a stop.
            n = ::recv(fd, base + m_columnBytes, blockBytes - static_cast<std::size_t>(m_columnBytes), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                ready = 0;
        }
        if (ready == 0)
            vhdev::streamIdle();
        // An ordinary gap in the data. The round ends with the state unchanged, so that GrabThread
        // can look at its stop flags before the next wait.
        if (ready == 0 && !lost) {
            // Nothing more for now: what has arrived is placed before the wait starts again.
            if (!place()) {
                closeDataSocket();
                ended = true;
            }
            break;
        }
        if (ready <= 0) {
            // The unit is gone (a failed status command) or the wait itself failed.
            place();
            closeDataSocket();
            ended = true;
            failed = true;
            break;
        }
        // Whatever has arrived, up to a block of columns, was taken in one receive.
        wait = 0;
        m_devStatus = VEXIL_GRAB_BUSY;
        if (n < 0) {
            VLOG(LS_ERR, "Socket Error: %d", errno);
            place();
            closeDataSocket();
            ended = true;
            failed = true;
            break;
        }
        // The unit marks the end of the image by closing the connection, so a receive of 0 bytes
        // is the normal end. If the image takes no more columns at this point, the capture still
        // ends as complete.
        if (n == 0) {
            VLOG(LS_INFO, "Image data socket gracefully closed");
            ended = true;
            if (!place()) {
                closeDataSocket();
                break;
            }
            closeDataSocket();
            // A close inside a column leaves a partial image.
            failed = m_columnBytes != 0;
            break;
        }
        // First bytes of this capture. data_received must still be 0 here, so it is raised only
        // further down; later receives skip this block.
        if (data_received == 0) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
            VLOG(LS_INFO, "Start Download secs %d, usecs%d", static_cast<int>(us / 1000000),
                 static_cast<int>(us % 1000000));
            if (m_saveStream)
                m_streamImage = imgt::ImageT2<unsigned short>(m_unitRawHeight, m_raw_width);
            // Data flows: the host sees the capture busy before it sees a column.
            std::lock_guard<std::mutex> p(m_pollMutex);
            std::lock_guard<std::mutex> st(m_statusMutex);
            // Changes the state only from NOT_READY, so a BUSY that the poll has already set from
            // the unit's status is left as it is.
            if (m_status.load() == VEXIL_GRAB_NOT_READY)
                m_status = VEXIL_GRAB_BUSY;
        }
        data_received += n;
        m_columnBytes += static_cast<int>(n);
        // A full block is placed at once; a part waits for what follows while more is ready.
        if (static_cast<std::size_t>(m_columnBytes) == blockBytes && !place()) {
            closeDataSocket();
            ended = true;
            break;
        }
    }
    if (!ended)
        return static_cast<short>(m_devStatus.load());
    if (m_saveStream && !m_streamImage.isEmpty() && saveTempImage("streamKestra", m_streamImage) != VEXIL_OK)
        VLOG(LS_ERR, "Saving the stream image failed.");
    // VEXIL_OK says that the stream ended properly, not that the metadata is there.
    // getDeviceStatus keeps answering BUSY until that has come.
    m_devStatus = failed ? VEXIL_CONNECTION_TO_SENSOR_IS_BAD : VEXIL_OK;
    return static_cast<short>(m_devStatus.load());
}

// ---------------------------------------------------------------------------------------------------------
// Status poll (API thread)

short CVhKestraZyrex3Pan::getDeviceStatus(short* progress)
{
    if (UseDbImage()) {
        const short rc = GetDbDeviceStatus(progress);
        if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
            VLOG(LS_ERR, "getDeviceStatus fail, %d (1)", rc);
        return rc;
    }
    // Each call by the host does a limited amount of work: one slice of talk with the unit, then a
    // limited wait for the stream if the link was lost. Everything unfinished is carried over to
    // the next call.
    std::this_thread::yield();
    if (progress)
        *progress = m_progress.load();
    if (m_disconnectedDetected && m_reconnectWait) {
        VLOG(LS_TRACE, "Check if time left before giving up");
        // The wait for a reconnection is given up 180 seconds after the loss was noticed. Clearing
        // the flags also makes sure that this branch is taken once.
        if (nowMs() - m_disconnectTime > 180000) {
            m_reconnectResult = 1;
            m_reconnectWait = 0;
            m_disconnectedDetected = false;
            return VEXIL_OK;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
        m_pollUntilMs = nowMs() + POLL_SLICE_MS;
        const short r = pollDevice();
        if (r != VEXIL_OK)
            VLOG(LS_ERR, "Kestra pollDevice() fail, %d", r);
        // The first poll may have spent its turn on a status reply that was still due, so the
        // metadata is asked for in the same call. Both polls share the one deadline set above.
        if (m_status.load() == VEXIL_OK && m_metadataGot == 0) {
            pollDevice();
            VLOG(LS_TRACE, "Polled again, m_metadataGot was not got.");
        }
    }
    // m_pollMutex must be free by now: the grab thread needs it to store the final status this
    // waits for, and holding it would just use up the time.
    awaitLossTaken(nowMs() + POLL_SLICE_MS);
    // The columns the answer below stands on.
    if (progress)
        *progress = m_progress.load();
    if (m_disconnectedDetected && data_received == 0)
        VLOG(LS_TRACE, "m_disconnectedDetected && data_received == 0");
    // A failure takes precedence over the stream's state and also marks the capture as having no
    // image, so that saveImage refuses it later.
    const short failure = captureFailure();
    if (failure != 0) {
        m_noImage = true;
        return failure;
    }
    const short s = m_status.load();
    // The image is whole, its metadata still on its way.
    if (s == VEXIL_OK && m_metadataGot == 0)
        return VEXIL_GRAB_BUSY;
    return s;
}

// The final status is stored before m_grabbing falls, so both are tested: the stream counts as
// ended from the moment its result is there.
bool CVhKestraZyrex3Pan::streamRunning() const
{
    const short s = m_status.load();
    return m_grabbing.load() && (s == VEXIL_GRAB_NOT_READY || s == VEXIL_GRAB_BUSY);
}

// After a lost command link, gives the stream time to place what had arrived before the loss. It
// returns at the deadline whether or not the stream has ended, so callers have to look at the
// state afresh.
void CVhKestraZyrex3Pan::awaitLossTaken(long long untilMs)
{
    if (!m_disconnectedDetected || !streamRunning())
        return;
    std::unique_lock<std::mutex> lock(m_flagMutex);
    m_flagCv.wait_for(lock, std::chrono::milliseconds(std::max(0LL, untilMs - nowMs())),
                      [this] { return !streamRunning(); });
}

// The code the capture failed with, or 0 if it has not failed so far. A failure recorded in
// m_captureFailure comes first, then a loss before any data, then a bad end of the stream.
short CVhKestraZyrex3Pan::captureFailure() const
{
    const short failure = m_captureFailure.load();
    if (failure != 0)
        return failure;
    // The link failed before any byte of the image came. While the stream runs, it has still to take
    // in what came before the loss.
    if (m_disconnectedDetected && data_received == 0 && !streamRunning())
        return VEXIL_DEV_NOT_PRESENT;
    const short s = m_status.load();
    if (s != VEXIL_OK && s != VEXIL_GRAB_NOT_READY && s != VEXIL_GRAB_BUSY)
        return s;
    // The whole image came, but the link failed before its metadata.
    if (s == VEXIL_OK && m_metadataGot == 0 && m_disconnectedDetected)
        return VEXIL_DEV_NOT_PRESENT;
    return 0;
}

namespace {
// The strings must match those of pollDevice exactly. If one were changed in a single place, its
// outstanding reply would be taken for that of a status command.
bool isMetadataStep(const std::string& cmd)
{
    return cmd == "metadata\r\n" || cmd == "image_stored\r\n" || cmd == "status 5\r\n";
}
} // namespace

// One step of the dialogue with the unit, ended by m_pollUntilMs at the latest by way of
// exchangeStep. While the image is coming it exchanges the status; once the image is whole it
// works through the metadata commands. It uses the shared reply buffer and m_pending, so
// getDeviceStatus calls it with m_pollMutex held.
short CVhKestraZyrex3Pan::pollDevice()
{
    char* const buf = m_pollReply.data();
    const long long until = m_pollUntilMs;
    // A status whose reply is still on its way is taken first, also once the image is whole.
    const bool statusPending = m_pending.active && !isMetadataStep(m_pending.cmd);
    if (m_status.load() == VEXIL_OK && m_metadataGot == 0 && !statusPending) {
        // "metadata", "image_stored", "status 5": each reply over as many polls as it takes.
        for (;;) {
            static const char* const cmds[] = {"metadata\r\n", "image_stored\r\n", "status 5\r\n"};
            static const char* const kinds[] = {"stringRespCmd", "plainC", "intRespCmd"};
            // The step is a member because a reply may need several polls; the next poll picks up
            // at the same command instead of starting over with "metadata".
            const int step = std::clamp(m_metaStep, 0, 2);
            const Exchange e = exchangeStep(cmds[step], kinds[step], step == 1 ? "" : ".", buf,
                                            step == 0 ? METADATA_BYTES : 256, until);
            // No error: m_metadataGot is still 0, so getDeviceStatus tells the host BUSY and asks
            // again at the next call.
            if (e == Exchange::Waiting)
                return VEXIL_OK;
            noteUnanswered(e, kinds[step]);
            const bool ok = e == Exchange::Answered;
            if (step == 0) {
                if (!ok) {
                    VLOG(LS_ERR, "Unable to Communicate with Kestra, metadata command failed");
                    // Set on failure too, which keeps later polls from asking again. The capture
                    // itself is given up through m_captureFailure, as an image without metadata is
                    // not handed out.
                    m_metadataGot = 1;
                    m_captureFailure = VEXIL_DEV_NOT_PRESENT;
                    return VEXIL_DEV_NOT_PRESENT;
                }
                parseMetadata(buf);
                m_metaStep = 1;
            } else if (step == 1) {
                // A refused "image_stored" is merely logged; the dialogue goes on with "status 5".
                if (!ok)
                    VLOG(LS_ERR, "Unable to Communicate with Kestra");
                m_metaStep = 2;
            } else {
                // The metadata itself was read in step 0, so a failed "status 5" is reported as
                // this poll's result but records no capture failure here.
                m_metadataGot = 1;
                if (!ok) {
                    VLOG(LS_ERR, "Unable to Communicate with Kestra, status command failed");
                    return VEXIL_DEV_NOT_PRESENT;
                }
                m_unitStatus = std::atoi(buf);
                return VEXIL_OK;
            }
        }
    }
    // A status still waiting for its reply has to be continued with the very same command, even if
    // the state it reported has changed since.
    std::string cmd = m_pending.cmd;
    if (!statusPending) {
        // The state told to the unit: 4 when the image is whole, 3 once columns have been placed,
        // 2 when the unit is ready or exposing, 1 before that. State 4 is reached here after the
        // metadata dialogue, which takes precedence until it is done.
        const short status = m_status.load();
        if (status == VEXIL_OK)
            m_pollState = 4;
        else if (m_col_counter > 0)
            m_pollState = 3;
        else if (m_unitStatus > 0 || m_isReady == VEXIL_GRAB_BUSY)
            m_pollState = 2;
        else
            m_pollState = 1;
        cmd = "status " + std::to_string(m_pollState) + "\r\n";
    }
    const bool reconnecting = m_reconnectWait != 0;
    const Exchange e = exchangeStep(cmd.c_str(), "intRespCmd", ".", buf, 256, until);
    if (e == Exchange::Waiting)
        return VEXIL_OK;
    noteUnanswered(e, "intRespCmd");
    if (e != Exchange::Answered) {
        VLOG(LS_ERR, "Unable to Communicate with Kestra, status command failed");
        // From here on the stream thread treats a quiet image socket as the end of the capture,
        // and the time stored next starts the reconnection limit.
        m_disconnectedDetected = true;
        m_disconnectTime = nowMs();
        return VEXIL_DEV_NOT_PRESENT;
    }
    const int unit = std::atoi(buf);
    m_unitStatus = unit;
    if (reconnecting) {
        // 2 if the unit reports state 4 or no column had been placed before the loss, otherwise 1.
        // Either way the wait is over and the loss counts as healed.
        m_reconnectResult = (unit == 4 || m_col_counter == 0) ? 2 : 1;
        m_reconnectWait = 0;
        m_disconnectedDetected = false;
    }
    std::lock_guard<std::mutex> lock(m_statusMutex);
    // The exposure has begun.
    if (m_unitStatus > 0 && m_status.load() == VEXIL_GRAB_NOT_READY)
        m_status = VEXIL_GRAB_BUSY;
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Finishing

short CVhKestraZyrex3Pan::finishGrabbing()
{
    // Ends the capture on the host's side: settles whether the image is whole, stops the thread
    // where needed, corrects the image and, with autofocus, sends the layer to the unit. A capture
    // that failed or stayed incomplete leaves early with m_noImage set.
    m_nDevState = 1;
    if (UseDbImage())
        return VEXIL_OK;
    if (m_reconnectWait) {
        m_reconnectResult = 3;
        m_reconnectWait = 0;
        m_disconnectedDetected = false;
    }
    // A lost link is taken by the stream first, so that the finish counts the columns the status does.
    awaitLossTaken(nowMs() + vhdev::kestraTiming().closeBudgetMs);
    // Whole as the host saw it: every column and the metadata. Anything else is ended here, the capture
    // and the link with it (within the close budget), and hands out no image.
    const bool whole = captureFailure() == 0 && m_status.load() == VEXIL_OK && m_metadataGot != 0;
    // Only a whole capture of kind 1 keeps its thread and link, which the layer step at the end
    // needs for "calibration_lines_wait". In the other cases the thread is joined, so nothing
    // writes to the image any more.
    if (m_bCalibrationOn != 1 || !whole)
        stopCapture();
    // Asked again because stopping lets the stream place its last columns and may bring a failure
    // to light that was not known before.
    const short failure = captureFailure();
    if (failure != 0) {
        VLOG(LS_ERR, "Capture ended with %d, no image.", static_cast<int>(failure));
        m_noImage = true;
        return failure;
    }
    if (!whole) {
        m_noImage = true;
        if (data_received > 0) {
            VLOG(LS_ERR, "The image did not come whole, VEXIL_TRANSFER_ERROR");
            // Recorded so that captureFailure goes on reporting it and a later saveImage refuses
            // the image.
            m_captureFailure = VEXIL_TRANSFER_ERROR;
            return VEXIL_TRANSFER_ERROR;
        }
        // Nothing of the image came: the capture is cancelled before its exposure.
        VLOG(LS_INFO, "Capture finished before any image data.");
        return VEXIL_OK;
    }
    // A capture without a single column has no image to hand out.
    if (m_partialCount == 0 && m_col_counter == 0) {
        m_noImage = true;
        return VEXIL_OK;
    }
    if (!m_pRawImage || !m_pImage)
        return VEXIL_OK;
    if (m_bCalibrationOn == 0)
        dumpEEPROMBadRows();
    if (m_partialCalibrations == 0)
        calibrate();
    else if (slices_x.size() > 1)
        removeSegmentationAndChildMode(static_cast<unsigned short>(m_patientSize), m_segMaskX, m_segMaskY,
                                       m_unitProgram, 0, 0, 0);
    m_partialCount = 0;
    const std::size_t pixels = static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height);
    lockWriteImage();
    // The display image now shows the corrected raw data. For the ZYREX3 this also replaces the
    // 12-bit preview that was written while the columns came in.
    std::memcpy(m_pImage, m_pRawImage, pixels * sizeof(unsigned short));
    unlockWriteImage();
    // These host settings are valid for one capture and go back to their defaults here.
    m_set100 = m_set101 = 0;
    m_noXrayOff = 0;
    m_noXrayOffSet = false;
    if (!m_autofocus)
        return VEXIL_OK;

    const ModeEntry* row = selectedMode();
    const int cx = static_cast<int>(std::min<long long>(m_col_counter, m_raw_width));
    const int cy = row ? std::min<int>(row->nCalHeight, m_raw_height) : 0;
    VLOG(LS_INFO, "img_size.cx: %d, img_size.cy: %d", cx, cy);
    short layer = 0;
    Autofocus af;
    try {
        if (cx > 0 && cy > 0) {
            // The exposed columns lie at the right edge: with a width of 2424 and 2000 columns the
            // block starts at x = 424. Samples are limited to 4095, the largest 12-bit value,
            // since the inversion that follows works on 12 bits.
            std::vector<unsigned short> block(static_cast<std::size_t>(cx) * cy);
            for (int y = 0; y < cy; ++y)
                for (int x = 0; x < cx; ++x)
                    block[static_cast<std::size_t>(y) * cx + x] = std::min<unsigned short>(
                        m_pRawImage[static_cast<std::size_t>(y) * m_raw_width + (m_raw_width - cx + x)], 4095);
            IpInvert12(block.data(), SIZE{cx, cy}, POINT{0, 0}, SIZE{cx, cy});
            layer = af.defineLayer(block.data(), cx, cy, isZ4());
        }
        af.drawLayer(m_pRawImage, m_raw_width, cy, static_cast<int>(m_col_counter));
        VLOG(LS_INFO, "AF: layer = %dmm", layer);
    } catch (...) {
        // A failed layer search must not cost the image: the layer becomes 0, the drawing is tried
        // once more, and the unit still gets its message.
        VLOG(LS_ERR, "Autofocus ERROR -> layer = 0mm");
        layer = 0;
        try {
            af.drawLayer(m_pRawImage, m_raw_width, cy, static_cast<int>(m_col_counter));
        } catch (...) {
        }
    }
    // High byte first: a layer of 300 is sent as 1 and 44, as 1 * 256 + 44 = 300.
    const char msg[2] = {static_cast<char>((layer >> 8) & 0xFF), static_cast<char>(layer & 0xFF)};
    send_autofokus_layer(1, vhdev::kestraTiming().autofocusPort, msg, 2);
    if (row) {
        // Clears the rows below the calibrated height, after the layer was drawn. With the ZYREX3
        // at binning 4 these are rows 1032 to 1055.
        for (int y = std::max(0, cy); y < m_raw_height; ++y)
            std::memset(m_pRawImage + static_cast<std::size_t>(y) * m_raw_width, 0,
                        static_cast<std::size_t>(m_raw_width) * sizeof(unsigned short));
    }
    lockWriteImage();
    std::memcpy(m_pImage, m_pRawImage, pixels * sizeof(unsigned short));
    unlockWriteImage();
    // Puts the default sizes back for the next capture. The selected row must not be used for this
    // image any more after this, as its height may have changed.
    InitializeTables();
    int reply = 0;
    if (!sendIntRespCmd("calibration_lines_wait\r\n", &reply)) {
        VLOG(LS_ERR, "Unable to Communicate with Kestra, calibration_lines_wait command failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (reply == 0)
        return VEXIL_IMAGE_UNFINISHED;
    VLOG(LS_ERR, "zyrex initialize failed");
    return VEXIL_OK;
}

// Reads the ini settings again so that changes apply to this image, then corrects the raw image.
// The logarithm and S-curve choices are set even for kinds 0 and 2, which return before any pixel
// is changed.
void CVhKestraZyrex3Pan::calibrate()
{
    VexilIni::refresh();
    const char* section = getSectionName(m_unitProgram);
    m_useLogarithm = isLogSelected(section) ? 1 : 0;
    m_nSCurve = SelectedSCurve(section);
    if (m_bCalibrationOn == 0 || m_bCalibrationOn == 2)
        return;
    ModeEntry* row = selectedModeRecord();
    if (isZ4()) {
        imgt::ImageT2<unsigned short> view = rawView();
        const int rc = m_expInfo.Z4_setEdges_kestra(
            view, m_binning, m_segMaskY, m_patientSize == 0,
            static_cast<xray::kestra::CollimatorType>(m_collimatorType), static_cast<unsigned short>(m_unitProgram),
            static_cast<int>(m_col_counter), m_unitProgram < 5000, m_exposureRanges);
        if (rc != 0)
            VLOG(LS_ERR, "Z4kestra_setEdges() failed: %d.", rc);
        m_expInfo.cropimgPan(view);
        if (row && m_expInfo.cropped) {
            // The table row itself is changed, so that the later steps work with the cropped size;
            // InitializeTables restores it. The column count follows the crop for the same reason.
            // Without a crop everything stays as it was.
            row->nCalWidth = static_cast<int16_t>(m_expInfo.rect.w());
            row->nCalHeight = static_cast<int16_t>(m_expInfo.rect.h());
            m_col_counter = m_expInfo.rect.w();
            m_cal_width = m_expInfo.rect.w();
        }
    } else {
        addLogToPreCalibratedImage(m_unitProgram);
    }
    calibratePan(2, m_unitProgram, 1, false, false);
}

void CVhKestraZyrex3Pan::dumpEEPROMBadRows() { writeEEPROMDump(m_eepromBadRows); }
void CVhKestraZyrex3Pan::addEEPROMBadRows() { markEEPROMBadRows(m_eepromBadRows, false); }

// ---------------------------------------------------------------------------------------------------------
// Borders

short CVhKestraZyrex3Pan::remove_borders_from_image(short* width, short* height)
{
    return isZ4() ? remove_borders_from_image_zyrex4(width, height) : remove_borders_from_image_zyrex3(width, height);
}

// Copies a strip of w columns into the work buffer with rows packed at a stride of w, not
// m_raw_width: at w = 2000 the second row starts at dst + 2000. The limits on x, dst and w keep
// both the reads and the writes inside buffers of raw width times raw height.
bool CVhKestraZyrex3Pan::copy_to_tmp_with_new_size(int x, int dst, int w)
{
    if (!m_pRawImage || !m_pWorkBuf || x < 0 || dst < 0 || w < 1 || x + w > m_raw_width || dst + w > m_raw_width)
        return false;
    std::size_t to = static_cast<std::size_t>(dst);
    for (int y = 0; y < m_raw_height; ++y) {
        std::memcpy(m_pWorkBuf + to, m_pRawImage + static_cast<std::size_t>(y) * m_raw_width + x,
                    static_cast<std::size_t>(w) * sizeof(unsigned short));
        to += static_cast<std::size_t>(w);
    }
    return true;
}

// Narrows the range from x1 up to, but not including, x2 to the exposed columns. Both values are
// left alone when the range is empty, memory runs out or no narrower valid range is found, so the
// caller must pass in usable ones.
void CVhKestraZyrex3Pan::findStartAndEndOfRatiationX(int* x1, int* x2)
{
    const ModeEntry* row = selectedMode();
    if (!row || !m_pRawImage || !x1 || !x2)
        return;
    const int rows = std::min<int>(row->nCalHeight, m_raw_height);
    const int a = std::max(0, *x1), b = std::min(*x2, m_raw_width);
    if (b - a < 1)
        return;
    const ExposedColumns r = findExposedColumns(m_pRawImage, m_raw_width, rows, a, b);
    if (r.failed) {
        VLOG(LS_FATAL, "Out Of Memory: findStartAndEndOfRatiationX().");
        return;
    }
    VLOG(LS_TRACE, "min = %d, max = %d", static_cast<int>(r.min), static_cast<int>(r.max));
    if (r.changed && r.start < r.end) {
        *x1 = r.start;
        *x2 = r.end;
    }
}

short CVhKestraZyrex3Pan::remove_borders_from_image_zyrex3(short* width, short* height)
{
    const ModeEntry* row = selectedMode();
    if (!row || !m_pRawImage || !m_psSaveImage || !m_pWorkBuf)
        return -1;
    const int b = std::max(1, m_binning);
    // Cuts the first 400 / b columns received, which lie at the right edge. At binning 4 with 2000
    // of 2424 columns, the count becomes 1900 and x1 = 2424 - 1900 - 100 = 424, so x = 424 to 2323
    // is kept.
    m_col_counter = std::min<long long>(std::max<long long>(0, m_col_counter - 400 / b), 9696 / b);
    int x1 = static_cast<int>(m_raw_width - m_col_counter - 400 / b);
    int w = static_cast<int>(m_col_counter);
    // A start left of the image moves to 0 and the width shrinks by the same amount, which keeps
    // the right end in place.
    if (x1 < 0) {
        w += x1;
        x1 = 0;
    }
    if (m_unitProgram <= 4000) {
        int x2 = x1 + w;
        findStartAndEndOfRatiationX(&x1, &x2);
        w = x2 - x1;
        m_col_counter = w;
        VLOG(LS_TRACE, "x1 = %d, w = %d", x1, w);
    }
    short limit = 0;
    if (GetImageWidthLimitValue("ZYREX2_P", 2424, &limit)) {
        // The limit is given for binning 4 and scaled to the current one: 2000 becomes 4000 at
        // binning 2. A width of 4400 then loses its 400 leftmost columns, as x1 moves right and
        // the right end stays.
        const int scaled = limit * 4 / b;
        if (scaled > 0 && scaled < w) {
            VLOG(LS_TRACE, "Image width limitation %d (%d)", scaled, static_cast<int>(limit));
            x1 += w - scaled;
            w = scaled;
        }
    }
    if (w < 1 || !copy_to_tmp_with_new_size(x1, 0, w))
        return -2;
    std::memcpy(m_psSaveImage, m_pWorkBuf,
                static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) * sizeof(unsigned short));
    *width = static_cast<short>(w);
    *height = row->nCalHeight;
    // Letters sent with the metadata are burned up to the first empty entry, each at its own icon
    // position. The default letter of the program is used only if there are none. A code of 0
    // burns nothing.
    if (m_burnLetters[0][0]) {
        for (int i = 0; i < 4 && m_burnLetters[i][0]; ++i) {
            const int code = ImageProcess::letterConvStr(m_burnLetters[i]);
            if (code != 0)
                BurnLetter(m_psSaveImage, *width, *height, static_cast<short>(-120 / b - m_iconX[i]),
                           static_cast<short>(b), code);
        }
    } else if (m_col_counter > 0) {
        const int code = ImageProcess::letterGetDefault(m_unitProgram, m_sliceJawSide[0]);
        if (code != 0)
            BurnLetter(m_psSaveImage, *width, *height, static_cast<short>(-200 / b), static_cast<short>(b), code);
    }
    return 0;
}

// Copies the area found by calibrate to the save image with its rows packed, then burns the
// segment letters. Without a crop there is no known area, and it returns -1.
short CVhKestraZyrex3Pan::remove_borders_from_image_zyrex4(short* width, short* height)
{
    if (!m_expInfo.cropped) {
        VLOG(LS_ERR, "Zyrex4 image not cropped!");
        return -1;
    }
    const imgt::Rect r = m_expInfo.rect;
    // The rectangle must lie wholly inside the raw image, since the copy below uses its numbers
    // unchecked. The area is compared in 64 bits to keep the product from overflowing.
    if (static_cast<long long>(r.w()) * r.h() > static_cast<long long>(m_raw_width) * m_raw_height || r.x() < 0 ||
        r.y() < 0 || r.x() + r.w() > m_raw_width || r.y() + r.h() > m_raw_height) {
        VLOG(LS_ERR, "Zyrex4 exposured image area too large!");
        return -2;
    }
    if (!m_psSaveImage || !m_pRawImage)
        return -1;
    const int W = r.w(), H = r.h();
    for (int y = 0; y < H; ++y)
        std::memcpy(m_psSaveImage + static_cast<std::size_t>(y) * W,
                    m_pRawImage + static_cast<std::size_t>(r.y() + y) * m_raw_width + r.x(),
                    static_cast<std::size_t>(W) * sizeof(unsigned short));
    VLOG(LS_TRACE, "Copied to m_psSaveImage: src area: %s.", r.toStr().c_str());
    *width = static_cast<short>(W);
    *height = static_cast<short>(H);
    const int b = std::max(1, m_binning);
    for (int i = 0; i < 4; ++i) {
        const sensor::z4::SliceSegment* seg = m_expInfo.getSegment(i);
        if (!seg || seg->letter == 0)
            continue;
        const int a = 83 / b;
        const int begin = seg->edge.x();
        const int e = seg->edge.w() > 0 ? begin + seg->edge.w() - 1 : begin;
        // Letter 2 is placed from the segment's left edge, the others from its right one, both
        // moved into cropped coordinates. Example with b = 3 (a = 27), W = 3000, r.x() = 50 and an
        // edge from 100 to 149: letter 2 gives 3000 - 100 - 42 + 50 - 27 = 2881, another gives
        // 3000 - (149 - 50 - 27) = 2928.
        const int c = seg->letter == 2 ? W - begin - 128 / b + r.x() - a : W - (e - r.x() - a);
        BurnLetter(m_psSaveImage, static_cast<short>(W), static_cast<short>(H), static_cast<short>(-c),
                   static_cast<short>(b), seg->letter);
        VLOG(LS_TRACE, "Burned letter[%d] '%d' to xpos: %d, shift: %d, edge xr: %d, imgW: %d.", i, seg->letter, c,
             a, e, W);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Small session operations and the factory

short CVhKestraZyrex3Pan::patientSelected(short) { return VEXIL_OK; }

short CVhKestraZyrex3Pan::getReadyRequest(short* request)
{
    if (request)
        *request = 0;
    return VEXIL_OK;
}

short CVhKestraZyrex3Pan::programSensor(long, long, long, long, unsigned char) { return VEXIL_OK; }

short CVhKestraZyrex3Pan::saveImage(const char* path, short* status, short format)
{
    // Without this check, the buffers of a failed or cancelled capture could be saved as if they
    // were an image. Demo images do not pass through the capture, so its flags are not asked for
    // them.
    if (!UseDbImage() && (m_noImage || captureFailure() != 0)) {
        if (status)
            *status = 0;
        VLOG(LS_ERR, "No image to save: the capture did not come whole.");
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhZyrex2::saveImage(path, status, format);
}

void CVhKestraZyrex3PanFactory::inquireDevices(bool demoAllowed)
{
    if (demoAllowed && assignDemoSession<CVhKestraZyrex3Pan>("/db_image_pan0.tif", "Kestra+Zyrex3/4pan"))
        return;
    // The device becomes the session only if its configuration loads; otherwise it is deleted
    // here, as nobody else holds it. No connection to the unit is opened at this point by the code
    // here.
    auto* device = new CVhKestraZyrex3Pan();
    device->set_clientname();
    if (device->load_config()) {
        setSession(device);
        VLOG(LS_INFO, "Device Kestra+Zyrex3/4pan: configured.");
    } else {
        delete device;
    }
}

} // namespace vexil
