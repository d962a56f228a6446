// The older unit's device: selection, the grab thread and its hand-over with the API thread, the grab
// start, the packet loop with its column assembler, and the end of a grab.
#include "legacy/vhdev/VhLanvikZyrex2eth.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/version.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/ColumnTranspose.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "legacy/vhdev/VhLanvikZyrex2ethTestSeam.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "legacy/vhdev/VhZyrex2Internal.h"

namespace vexil {

namespace vhdev {

namespace {
// Guards g_lanvikTiming between the grab thread, which reads it while it idles and before it
// flushes, and whoever sets it through the seam.
std::mutex g_lanvikTimingMutex;
LanvikTiming g_lanvikTiming;
} // namespace

// Gives a copy taken under the lock, so a caller works with one consistent set even if the timing
// is replaced meanwhile. The idle loop asks again on each turn, so a changed keep-alive takes hold
// without a new selection.
LanvikTiming lanvikTiming()
{
    std::lock_guard<std::mutex> lock(g_lanvikTimingMutex);
    return g_lanvikTiming;
}

namespace seam {
void setLanvikTiming(const LanvikTiming& timing)
{
    std::lock_guard<std::mutex> lock(g_lanvikTimingMutex);
    g_lanvikTiming = timing;
}
void resetLanvikTiming() { setLanvikTiming(LanvikTiming()); }
} // namespace seam

} // namespace vhdev

namespace {

constexpr const char* kConfigFileName = "LanvikEthernetConfig.txt";
constexpr int kCommandWaitMs = 4000;
// "inip" gets a longer limit than the other commands of the grab start.
constexpr int kInitWaitMs = 5000;
// The wait set on the link before each round of packets. Between rounds the grab loop looks at its
// stop flags.
constexpr int kPacketWaitUs = 10000;
// Must hold MAX_PACKET bytes, since an overlong packet is dropped through this buffer in pieces of
// that size, and at least the kPacketFieldBytes that are cleared behind an empty payload.
constexpr int kPacketBuffer = 65000;
// The furthest fixed field of a packet ends here (the second sensitivity's value).
constexpr int kPacketFieldBytes = 16;
// The goodbye of a thread that ends: "stop" and "exit" answered within this in all.
constexpr int kGoodbyeMs = 1000;
// A new grab over a running one connects again within this (the running grab's link is closed).
constexpr int kReconnectMs = 1000;

// Taken from the steady clock, so that setting the system time neither triggers a keep-alive nor
// makes a live unit look silent.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Logs the wall-clock time, unlike nowMs(), so the lines can be matched with other logs. The byte
// count is printed only if withBytes is set.
void logTime(const char* what, long long bytes, bool withBytes)
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    if (withBytes)
        VLOG(LS_INFO, "%s secs %d, usecs%d, data_received %lld", what, static_cast<int>(tv.tv_sec),
             static_cast<int>(tv.tv_usec), bytes);
    else
        VLOG(LS_INFO, "%s secs %d, usecs%d", what, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
}

// Big-endian, as the packet header and the 16-bit packet fields are: the bytes 01 02 give 258. The
// image samples are little-endian and go through le16 or fromLittleEndian instead.
unsigned be16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// A little-endian sample copied as it is; its value.
inline unsigned short fromLittleEndian(unsigned short v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return v;
#else
    return static_cast<unsigned short>(v << 8 | v >> 8);
#endif
}

// A little-endian sample; one load on a little-endian host.
inline unsigned short le16(const unsigned char* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    unsigned short v;
    // Copied rather than read through a cast pointer: a sample may lie at an odd address in the
    // packet, and memcpy is valid for any alignment.
    std::memcpy(&v, p, sizeof v);
    return v;
#else
    return static_cast<unsigned short>(p[0] | p[1] << 8);
#endif
}

uint32_t be32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Puts the four bytes in host order first and then copies the bits, so that no value conversion
// takes place: 3F 80 00 00 gives 1.0.
float beFloat(const unsigned char* p)
{
    const uint32_t u = be32(p);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// For these two programs takeSamples takes a zero sample as plain data, not as the start of a
// column, so its resynchronisation is off.
bool sliceProgram(int program) { return program == 90 || program == 91; }

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Construction

CVhLanvikZyrex2eth::CVhLanvikZyrex2eth()
    : m_psTmpImage(nullptr),
      m_exposuresDone(0),
      m_progress(0),
      m_status(VEXIL_GRAB_NOT_READY),
      m_initResult(VEXIL_OK),
      m_selectResult(VEXIL_OK),
      m_stopThread(false),
      m_threadDone(true),
      m_threadReady(false),
      m_grabKind(0),
      m_initRequest(false),
      m_stopGrab(false),
      m_grabRunning(false),
      m_cancelLink(false),
      m_mAValue(0),
      m_kVValue(0),
      m_bytesReceived(0),
      m_columnBuffer{},
      m_headKind(0),
      m_unitStatus(0),
      m_serialNumber(0),
      m_parts(0),
      m_cephProgram(6),
      m_unitFlags(0),
      m_layer(0),
      m_formula(0),
      m_unitProgram(0),
      m_useSecondSensitivity(0),
      m_lastMarker(0),
      m_packet(new unsigned char[kPacketBuffer])
{
    m_patientSize = -32767;
    m_DAP = -1.0;
    m_columnLength = 0;
    m_nSelectedModeIndex = 0;
    // Both heads: three binnings, one program.
    m_nDevSubType = 4;
    m_nHwRev = 1;
    m_nSwRev = 117;
    m_nMaxMode = 3;
    m_nMaxProg = 1;
    // The link asks this callback whether to give up a wait. It captures this, which holds because
    // the loader is a member and the destructor ends the thread and closes the link first.
    m_loader.setCancel([this] { return linkCancelled(); });
}

CVhLanvikZyrex2eth::~CVhLanvikZyrex2eth()
{
    // The thread goes first: it uses the link and writes into the images that are released below.
    stopThread(true);
    m_loader.Close(false);
    delete[] m_psTmpImage;
    delete[] m_raw_image2;
    // Cleared because the base class destructor runs after this one and must not find a dangling
    // pointer.
    m_raw_image2 = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Configuration

int CVhLanvikZyrex2eth::set_clientname()
{
    CVhWenda2ethLoader::readWorkstationNames(m_clientName, m_computerName);
    return 1;
}

// Looks up the unit's URL under the names read by set_clientname(), which therefore has to run
// first. The result goes to m_url.
bool CVhLanvikZyrex2eth::load_map(const std::string& path)
{
    return CVhWenda2ethLoader::findConfiguredUrl(path, m_clientName, m_computerName, "Lanvik", m_url);
}

bool CVhLanvikZyrex2eth::load_config()
{
    m_configFile = VexilIni::getDirConfigFiles();
    // A path of one character or none counts as not configured. It is cleared so that no
    // half-built path stays behind.
    if (m_configFile.size() <= 1) {
        VLOG(LS_ERR, "Failed to get config file path from vexil.ini.");
        m_configFile.clear();
        return false;
    }
    // The name is appended without a separator, so the folder has to end with one.
    m_configFile += kConfigFileName;
    if (load_map(m_configFile))
        return true;
    if (LogFile::doUsePan() && LogFile::panDev() == 5)
        VLOG(LS_NOTE, "Lanvik not configured with VexilConfig (or configuration is not valid).");
    else
        VLOG(LS_TRACE, "Lanvik not configured with VexilConfig (or configuration is not valid).");
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Thread hand-over

void CVhLanvikZyrex2eth::signal()
{
    { std::lock_guard<std::mutex> lock(m_flagMutex); }
    // The flags are atomics set outside the mutex. Passing through the lock first means that a
    // waiter has either not tested its condition yet or is already asleep; without it the
    // notification could fall between test and sleep and be lost.
    m_flagCv.notify_all();
}

// Waits without a time limit until pred holds or the grab thread has ended, and returns pred's
// value at that moment. False therefore means that the thread ended without doing what was asked.
template <class Pred>
bool CVhLanvikZyrex2eth::waitFor(Pred pred)
{
    std::unique_lock<std::mutex> lock(m_flagMutex);
    m_flagCv.wait(lock, [&] { return pred() || m_threadDone.load(); });
    return pred();
}

// Sleeps up to ms milliseconds, a negative time counting as zero. Returns true when the time ran
// out and false when the thread was asked to stop.
bool CVhLanvikZyrex2eth::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_flagMutex);
    return !m_flagCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)), [this] { return m_stopThread.load(); });
}

bool CVhLanvikZyrex2eth::linkCancelled() const
{
    // Every wait of the grab thread ends on a request to stop the thread or the running grab, except
    // its goodbye, which has a budget of its own.
    if (m_closing.load())
        return false;
    // m_stopGrab counts only while a grab runs. A flag left over from the last grab would
    // otherwise cut the commands of the next start.
    return m_cancelLink.load() || m_stopThread.load() || (m_grabRunning.load() && m_stopGrab.load());
}

// Ends and joins the thread; does nothing if there is none. It must be called from another thread,
// since a thread can not join itself. m_stopThread stays set afterwards, and with it
// linkCancelled() stays true, until selectDev() clears it.
void CVhLanvikZyrex2eth::stopThread(bool hard)
{
    if (!m_thread)
        return;
    if (hard)
        m_cancelLink = true;
    // Set before signal(), so that the woken idle loop finds it.
    m_stopThread = true;
    signal();
    m_thread->join();
    m_thread.reset();
    m_cancelLink = false;
}

short CVhLanvikZyrex2eth::WaitThreadStop()
{
    stopThread(false);
    return VEXIL_OK;
}

// Ends the running grab but not the thread, which goes back to idling for the next start. The wait
// also returns when the thread ends instead, so a lost link does not hang the caller.
short CVhLanvikZyrex2eth::StopThreadGrab()
{
    if (m_grabRunning) {
        m_stopGrab = true;
        signal();
        waitFor([this] { return !m_grabRunning.load(); });
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Selection

short CVhLanvikZyrex2eth::selectDev()
{
    // A thread left from an earlier selection is ended first: one grab thread at a time.
    stopThread(true);
    // All flags are reset while no thread exists, so no lock is needed here.
    m_threadReady = false;
    m_initRequest = false;
    m_stopThread = false;
    m_stopGrab = false;
    m_grabRunning = false;
    // Has to be false before the wait below: waitFor() gives up as soon as it sees m_threadDone,
    // and that is still true from construction or from the last thread.
    m_threadDone = false;
    m_selectResult = VEXIL_OK;
    m_unitStatus = VEXIL_GRAB_NOT_READY;
    m_status = VEXIL_GRAB_NOT_READY;
    m_thread = std::make_unique<utils::OwnedThread>();
    m_thread->start([this] { GrabThread(); });
    // Bounded by the connection attempt (connect and reply limits of the link).
    if (waitFor([this] { return m_threadReady.load(); }))
        return VEXIL_OK;
    // The wait failed, so the thread has already set m_threadDone; this joins it and releases the
    // handle.
    stopThread(false);
    // m_selectResult carries the reason left by Threadselect(). The general connection error
    // covers a thread that ended without one, for example through an exception.
    return m_selectResult != VEXIL_OK ? static_cast<short>(m_selectResult) : static_cast<short>(VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
}

// Runs on the grab thread, at selection and again from ThreadInitGrabbing() when the link is
// closed. In demo mode it succeeds without a link. Otherwise it looks up the address, connects and
// copies the unit's serial, FPGA byte and software version; a failure is also left in
// m_selectResult for the waiting API thread.
short CVhLanvikZyrex2eth::Threadselect()
{
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    set_clientname();
    load_config();
    m_unitStatus = VEXIL_GRAB_NOT_READY;
    m_loader.m_authPassword = m_configPassword;
    const short rc = m_loader.Connect(m_url.c_str(), CVhWenda2ethLoader::KIND_OLDER_UNIT);
    if (rc != VEXIL_OK) {
        // A unit that refused the handshake gets a short goodbye; one that went silent is closed already.
        CVhWenda2ethLoader::WaitBudget budget(m_loader, kGoodbyeMs);
        m_loader.Close(true);
        m_selectResult = rc;
        return rc;
    }
    m_serialNumber = m_loader.m_unitSerial;
    // The text fields may fill their arrays without a closing NUL, so the length is bounded: at
    // most 12 characters here and 64 for the version.
    m_szZyrexSerialNumber = std::string(m_loader.m_unitSerialText, strnlen(m_loader.m_unitSerialText, 12));
    m_FPGAVersion = m_loader.m_unitFpgaByte;
    m_devSwVersion = std::string(m_loader.m_interfaceVersion, strnlen(m_loader.m_interfaceVersion, 64));
    return VEXIL_OK;
}

short CVhLanvikZyrex2eth::unselectDev()
{
    // Refreshes the demo setting that UseDbImage() is asked for below.
    ReadDbImage();
    // Demo mode runs a grab thread as well (without a link): it ends here too.
    stopThread(true);
    if (UseDbImage())
        return VEXIL_OK;
    VLOG(LS_INFO, "LanvikZyrex2eth unselected");
    return VEXIL_OK;
}

short CVhLanvikZyrex2eth::patientSelected(short) { return VEXIL_OK; }

short CVhLanvikZyrex2eth::getReadyRequest(short* out)
{
    if (!out)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *out = 0;
    return VEXIL_OK;
}

short CVhLanvikZyrex2eth::programSensor(long, long, long, long, unsigned char) { return VEXIL_OK; }

// ---------------------------------------------------------------------------------------------------------
// Grab thread

void CVhLanvikZyrex2eth::GrabThread()
{
    // One turn of the outer loop is one grab: idle with keep-alives, start, stream, report the
    // end. Leaving it by a stop request, a lost link or an exception leads to the goodbye below
    // and to m_threadDone. Without that flag an API thread in waitFor() would wait for ever.
    try {
        if (Threadselect() == VEXIL_OK) {
            for (;;) {
                long long lastKeepAlive = nowMs();
                // Tells selectDev() that the connection stands. On later turns the flag is already
                // set and this changes nothing.
                m_threadReady = true;
                signal();
                bool end = false;
                while (!m_initRequest && !end) {
                    if (m_stopThread) {
                        end = true;
                        break;
                    }
                    const int keepAlive = vhdev::lanvikTiming().keepAliveMs;
                    // An empty line keeps the idle link alive. If it fails the thread ends, and
                    // the next initGrabbing() finds m_threadDone set and connects again.
                    if (nowMs() - lastKeepAlive >= keepAlive) {
                        lastKeepAlive = nowMs();
                        if (!UseDbImage() && !m_loader.SendCommand("\r\n", kCommandWaitMs)) {
                            end = true;
                            break;
                        }
                    }
                    // Sleeps only for the rest of the interval: with a keep-alive of 5000 ms and
                    // 1200 ms gone, 3800 ms remain. The floor of 1 ms covers an interval that ran
                    // out since the test above.
                    const long long left = std::max(1LL, lastKeepAlive + keepAlive - nowMs());
                    std::unique_lock<std::mutex> lock(m_flagMutex);
                    m_flagCv.wait_for(lock, std::chrono::milliseconds(left),
                                      [this] { return m_initRequest.load() || m_stopThread.load(); });
                }
                if (end)
                    break;
                const short init = ThreadInitGrabbing(static_cast<short>(m_grabKind.load()));
                // Stored before m_initRequest is cleared, because initGrabbing() wakes on the
                // cleared request and returns this value at once.
                m_initResult = init;
                if (init != VEXIL_OK && init != VEXIL_WARNING_OLD_CAL_FILE) {
                    // A failed start is what the status reports until the next one.
                    m_status = init;
                    // The thread goes back to idling, so a failed start can be repeated without a
                    // new selection.
                    m_initRequest = false;
                    signal();
                    continue;
                }
                // Set before the request is cleared. In the other order the host could return from
                // initGrabbing() and finish at once, see no running grab and skip the stop.
                m_grabRunning = true;
                m_initRequest = false;
                signal();
                short st = VEXIL_GRAB_NOT_READY;
                // Silence is measured from here, not from the last packet of an earlier grab.
                m_lastDataMs = nowMs();
                for (;;) {
                    if (m_stopGrab || m_stopThread) {
                        // Asked to stop in the middle of the stream: the unit is told, and the link is
                        // closed, since the packets still in flight and the unit's answer can not be
                        // told apart. The next grab connects again.
                        if (m_loader.isStreaming()) {
                            VLOG(LS_NOTE, "Grab stopped in the middle of the stream.");
                            m_loader.SendStop();
                            m_loader.NotStreaming();
                            m_loader.Close(false);
                            // finishGrabbing() reads this to refuse an image that was cut off,
                            // even if many columns had arrived.
                            m_stoppedInStream = true;
                        }
                        break;
                    }
                    short progress = m_progress;
                    st = ThreadGetDeviceStatus(&progress);
                    m_progress = progress;
                    m_status = st;
                    // These three end the grab: the stream is over, the link is lost, or the data
                    // was refused. Not ready and busy lead to another round.
                    if (st == VEXIL_OK || st == VEXIL_CONNECTION_TO_SENSOR_IS_BAD || st == VEXIL_TRANSFER_ERROR)
                        break;
                }
                // The refusal came from this side, so the unit may still be sending. What is in
                // flight has to be flushed, or the next start would read old samples as answers to
                // its commands.
                if (st == VEXIL_TRANSFER_ERROR && m_loader.isStreaming()) {
                    // A refused stream is stopped; the link is closed when the unit will not stop
                    // (the next grab connects again).
                    if (m_loader.StopStreaming()) {
                        m_loader.FlushData(vhdev::lanvikTiming().flushUs);
                    } else {
                        m_loader.NotStreaming();
                        m_loader.Close(false);
                    }
                }
                // Cleared after the link has been tidied up, since StopThreadGrab() returns as
                // soon as it sees this.
                m_grabRunning = false;
                signal();
                if (m_stopThread)
                    break;
            }
        }
    } catch (...) {
        // Reported as a lost link, so that finishGrabbing() refuses the image.
        m_status = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        m_grabRunning = false;
    }
    // m_stopThread is usually set by now and would cancel every wait on the link; this exempts the
    // goodbye from it.
    m_closing = true;
    try {
        ThreadCloseDevice();
    } catch (...) {
        m_loader.Close(false);
    }
    m_closing = false;
    // Set last: it releases the API thread, which may then join this thread and start another on
    // the same link.
    m_threadDone = true;
    signal();
}

void CVhLanvikZyrex2eth::ThreadCloseDevice()
{
    if (UseDbImage())
        return;
    // A unit that answers gets its goodbye; one that does not costs no more than this.
    CVhWenda2ethLoader::WaitBudget budget(m_loader, kGoodbyeMs);
    if (m_loader.isStreaming())
        m_loader.StopStreaming();
    // A reboot takes the place of the goodbye if the version text could be parsed, is at least
    // 1.5.0.0.0, and the setting RebootAfterGrab in section WENDA2 is not zero. An unreadable
    // version gets the ordinary goodbye.
    ModuleVer version;
    const bool parsed = version.assign(m_devSwVersion) > 0;
    if (parsed && version >= ModuleVer(1, 5, 0, 0, 0, ModuleVer::BP_NONE) &&
        VexilIni::getInt("WENDA2", "RebootAfterGrab", 0) != 0) {
        m_loader.Reboot();
        m_loader.Close(false);
    } else {
        m_loader.Close(true);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Grab start

short CVhLanvikZyrex2eth::initGrabbing(session::GrabType type, bool)
{
    // Runs on the API thread: it connects if needed, resets the results of the last grab, hands
    // the request to the grab thread and waits for the answer of ThreadInitGrabbing(). The second
    // parameter is not used.
    m_captureFailed = false;
    bool overRunning = false;
    if (m_grabRunning) {
        // A grab the host did not finish: its thread ends at once, the link is connected anew.
        VLOG(LS_WARN, "A running grab is ended by a new grab start.");
        // Joins the thread and drops its handle, so the test for a missing thread below leads to a
        // new connection.
        stopThread(true);
        overRunning = true;
    }
    if (m_threadDone || !m_thread) {
        // The previous grab ended the thread: connect again. Over a running grab a unit that stopped
        // answering must not hold the host: the new connection gets a budget.
        std::unique_ptr<CVhWenda2ethLoader::WaitBudget> budget;
        // Declared outside the if so that the budget is still in force while selectDev() waits.
        if (overRunning)
            budget = std::make_unique<CVhWenda2ethLoader::WaitBudget>(m_loader, kReconnectMs);
        const short rc = selectDev();
        if (rc != VEXIL_OK)
            return m_selectResult != VEXIL_OK ? static_cast<short>(m_selectResult) : rc;
    }
    // Everything up to the request is written while the grab thread idles. Once m_initRequest is
    // set that thread uses these members, so the request has to come last.
    m_unitStatus = VEXIL_GRAB_NOT_READY;
    m_status = VEXIL_GRAB_NOT_READY;
    m_progress = 0;
    m_grabKind = grabTypeToLegacy(type);
    m_stopGrab = false;
    m_lutShift = -10000.0;
    m_DAP = -1.0;
    m_nGrabValue = 0;
    m_DICE = 0;
    // A pessimistic start value; the grab thread replaces it before it clears the request.
    m_initResult = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    m_initRequest = true;
    signal();
    if (!waitFor([this] { return !m_initRequest.load(); })) {
        VLOG(LS_ERR, "The grab thread ended before the grab started.");
        return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    }
    // May also be VEXIL_WARNING_OLD_CAL_FILE, in which case the grab is running all the same.
    return m_initResult;
}

// Replaces the image buffers by zeroed ones of the selected mode's raw size. Without a selected
// mode, or with a width or height of zero or less, the size is 0 and the call fails as out of
// memory.
short CVhLanvikZyrex2eth::allocateImages()
{
    const ModeEntry* mode = selectedMode();
    const std::size_t n = mode ? static_cast<std::size_t>(std::max<int>(mode->nRawWidth, 0)) *
                                     static_cast<std::size_t>(std::max<int>(mode->nRawHeight, 0))
                               : 0;
    // The old buffers are released before the new ones are requested, so both sets are not held at
    // once. The pointers are cleared right after, which leaves no dangling one if a request below
    // fails.
    delete[] m_pImage;
    delete[] m_pRawImage;
    delete[] m_psSaveImage;
    delete[] m_raw_image2;
    m_pImage = m_pRawImage = m_psSaveImage = m_raw_image2 = nullptr;
    // Held-back columns point into the buffers just released, so they are dropped and not flushed.
    m_batchCount = 0;
    // m_psTmpImage outlives a single exposure: between the exposures of one program it is kept,
    // and it is renewed only when a new program begins.
    if (m_exposuresDone == 0) {
        delete[] m_psTmpImage;
        m_psTmpImage = nullptr;
    }
    auto image = vhdev::allocate<unsigned short>(n);
    auto raw = image ? vhdev::allocate<unsigned short>(n) : nullptr;
    if (!image || !raw || n == 0) {
        VLOG(LS_ERR, "Can't allocate the image buffer (1), VEXIL_OUT_OF_MEMORY");
        VLOG(LS_ERR, "CVhLanvikZyrex2::initGrabbing fail, VEXIL_OUT_OF_MEMORY");
        return VEXIL_OUT_OF_MEMORY;
    }
    auto save = vhdev::allocate<unsigned short>(n);
    auto second = save ? vhdev::allocate<unsigned short>(n) : nullptr;
    std::unique_ptr<unsigned short[]> tmp;
    // Requested only if none was kept from an earlier exposure.
    if (second && !m_psTmpImage)
        tmp = vhdev::allocate<unsigned short>(n);
    if (!save || !second || (!m_psTmpImage && !tmp)) {
        VLOG(LS_ERR, "Can't allocate the image buffer (2), VEXIL_OUT_OF_MEMORY");
        VLOG(LS_ERR, "CVhLanvikZyrex2::initGrabbing fail, VEXIL_OUT_OF_MEMORY");
        return VEXIL_OUT_OF_MEMORY;
    }
    std::fill_n(image.get(), n, 0);
    std::fill_n(raw.get(), n, 0);
    std::fill_n(save.get(), n, 0);
    std::fill_n(second.get(), n, 0);
    // The members take over ownership only now that every request has succeeded. Until here the
    // smart pointers release everything on an early return.
    m_pImage = image.release();
    m_pRawImage = raw.release();
    m_psSaveImage = save.release();
    m_raw_image2 = second.release();
    if (tmp) {
        std::fill_n(tmp.get(), n, 0);
        m_psTmpImage = tmp.release();
    }
    return VEXIL_OK;
}

// Prepares a grab on the grab thread: resets what the last one left, loads the calibration,
// allocates the images and then brings the unit to streaming, with one retry over a new
// connection. Calibration and memory come first so that their failure leaves the unit untouched.
short CVhLanvikZyrex2eth::ThreadInitGrabbing(short kind)
{
    if (UseDbImage()) {
        InitDbGrabbing();
        return VEXIL_OK;
    }
    m_y_start = 0;
    // Scaled to the binning: 8256 at binning 1, 2064 at binning 4. The floor of 1 avoids a
    // division by zero.
    m_y_stop = 8256 / std::max(1, m_binning);
    m_cephCollimationMm[0] = 0;
    m_cephCollimationMm[1] = 270;
    m_cephCollimationMm[2] = 0;
    m_cephCollimationMm[3] = 300;
    m_cephProgram = 6;
    m_unitFlags = m_layer = m_formula = 0;
    m_patientSize = -32767;
    m_eepromBadRows.clear();
    m_sliceOrder.clear();
    m_columnLength = 0;
    m_unitProgram = 0;
    m_secondReadPending = 0;
    m_finishResult = -1;
    m_stoppedInStream = false;
    m_imageDataCame = false;
    // The cut is added back to the selected mode's height and then cleared, so it counts once: a
    // height of 2000 with a cut of 16 becomes 2016, and the next grab adds nothing.
    if (m_calHeightCut > 0) {
        if (ModeEntry* mode = selectedModeRecord())
            mode->nCalHeight = static_cast<int16_t>(mode->nCalHeight + m_calHeightCut);
        m_calHeightCut = 0;
    }

    // The warning about an older calibration file is kept in result and returned at the end, once
    // the unit has started.
    const short result = ConfigureCalibration(static_cast<short>(m_nSelectedModeIndex), kind);
    if (result != VEXIL_OK && result != VEXIL_WARNING_OLD_CAL_FILE) {
        VLOG(LS_ERR, "Sensor not calibrated");
        return result;
    }
    const short alloc = allocateImages();
    if (alloc != VEXIL_OK)
        return alloc;

    for (int attempt = 0; attempt < 2; ++attempt) {
        // The link may be closed here because the last grab was stopped in its stream. If it is
        // open, a stream still running has to end and its rest be flushed before commands are
        // sent.
        if (!m_loader.isOpen()) {
            Threadselect();
        } else if (m_loader.StopStreaming()) {
            m_loader.FlushData(vhdev::lanvikTiming().flushUs);
        } else {
            m_loader.Close(true);
            m_loader.NotStreaming();
            // A unit that stopped answering is not waited on again.
            if (m_loader.peerWentSilent())
                return VEXIL_DEV_NOT_PRESENT;
            m_loader.Connect(nullptr, CVhWenda2ethLoader::KIND_OLDER_UNIT);
        }
        m_unitStatus = VEXIL_GRAB_NOT_READY;
        // Sets the sizes from the selected mode again, because a binning packet of the last grab
        // may have changed m_binning.
        calc_sizes();
        if (!vhdev::reallocate(m_columnStore, COLUMN_STORE)) {
            VLOG(LS_ERR, "CVhLanvikZyrex2eth::initGrabbing fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        m_bytesReceived = 0;
        m_fixed_level_high = m_clip_level_high_used = m_fixed_level_low = m_clip_level_low_used =
            static_cast<uint16_t>(NO_VALUE);
        m_magnification = NO_VALUE;
        // The column count and m_bytesReceived have to restart together: the first gives the
        // preview position, the second the image column.
        m_col_counter = 0;
        m_postCalibrated = false;
        slices_x.clear();
        m_lastMarker = 0;
        // The total width adds up over the exposures of one program, so it is cleared only before
        // the first.
        if (m_exposuresDone == 0)
            m_totalWidth = 0;
        if (initcamera() == VEXIL_OK)
            return result;
        // A second attempt helps a unit that answered wrongly, not one that went silent, and a
        // stop request must not be held up by another connection.
        if (m_loader.peerWentSilent() || linkCancelled())
            return VEXIL_DEV_NOT_PRESENT;
        m_loader.Close(true);
        const short rc = m_loader.Connect(nullptr, CVhWenda2ethLoader::KIND_OLDER_UNIT);
        if (rc != VEXIL_OK)
            return rc;
    }
    return VEXIL_DEV_NOT_PRESENT;
}

// Sends the parameters, then "inip", then the request for the stream; the first step that fails
// ends the sequence. The automatic gain values depend on the kind of grab: kind 1 takes them from
// the calibration and the settings, kind 0 changes cmod and tsqs, and any other kind sends the
// defaults.
int CVhLanvikZyrex2eth::initcamera()
{
    const int agc = VexilIni::getInt("ZYREX3", "Agc", 0);
    // The default gain is 0 for head kind 2 and 18 otherwise; a configured value outside 0 to 63
    // is brought to the nearer limit.
    const int gain = std::clamp(VexilIni::getInt("ZYREX3", "Gain", m_headKind == 2 ? 0 : 18), 0, 63);
    int doff = 90, cmod = 0, amod = 0, amax = 0, tsqs = 0, dgan = 0, athu = 0, athd = 0;
    if (m_bCalibrationOn == 1) {
        m_AGCEnabled = agc;
        if (agc != 0) {
            doff = m_adInitValue;
            // The loaded calibration decides the mode, so load_calib_file() must have run before
            // this; ThreadInitGrabbing() keeps that order.
            amod = m_agcCalLoaded ? 3 : 2;
            amax = m_headKind == 2 ? 1 : 3;
            tsqs = 2;
            dgan = gain;
            athu = athd = 4;
            VLOG(LS_INFO, "AGC with value %d used", amod);
        }
    } else if (m_bCalibrationOn == 0) {
        m_AGCEnabled = agc;
        if (agc != 0) {
            cmod = 1;
            tsqs = 2;
        }
    }
    // Large enough for any values: 60 characters of text, nine numbers of at most 11 characters
    // and the closing NUL make exactly 160. A further parameter needs a larger array.
    char cmd[160];
    std::snprintf(cmd, sizeof cmd,
                  "setp binn %d doff %d cmod %d amod %d amax %d tsqs %d dgan %d athu %d athd %d\r\n", m_binning, doff,
                  cmod, amod, amax, tsqs, dgan, athu, athd);
    if (!m_loader.SendCommand(cmd, kCommandWaitMs))
        return VEXIL_DEV_NOT_PRESENT;
    if (!m_loader.SendCommand("inip\r\n", kInitWaitMs))
        return VEXIL_DEV_NOT_PRESENT;
    if (!m_loader.Request())
        return VEXIL_DEV_NOT_PRESENT;
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Calibration set-up and sizes

namespace {

// fmt with its first "%d" replaced by the number; the rest (a configured folder) is taken literally.
std::string withBinning(const char* fmt, int binning)
{
    // The text is searched and never used as a printf format, so other percent signs in it do no
    // harm: "a%d_b%c" with binning 2 gives "a2_b%c". Without "%d" it comes back unchanged.
    std::string s(fmt);
    const std::size_t at = s.find("%d");
    if (at != std::string::npos)
        s.replace(at, 2, std::to_string(binning));
    return s;
}

} // namespace

// Sets the sizes and limits for the mode and loads the calibration file for kinds other than 0. It
// runs at the grab start and again from serialPacket() when the unit reports its serial number
// during the stream.
short CVhLanvikZyrex2eth::ConfigureCalibration(short mode, short kind)
{
    m_nSelectedModeIndex = mode;
    calc_sizes();
    m_cephYLowTop = m_cephOffsetX = m_cephOffsetY = 0;
    m_xStart = 0;
    const ModeEntry* row = selectedMode();
    // The whole raw width is used until a packet or the calibration says otherwise.
    m_xEnd = row ? row->nRawWidth : 0;
    const std::string generic = withBinning(m_calPathFmt, m_binning);
    // The serial comes from the unit: one that would lead out of the calibration folder names no file.
    const bool ownFile =
        !m_szZyrexSerialNumber.empty() && m_szZyrexSerialNumber.find_first_of("/\\") == std::string::npos;
    if (!m_szZyrexSerialNumber.empty() && !ownFile)
        VLOG(LS_ERR, "The sensor's serial number names no calibration file.");
    const std::string name =
        ownFile ? std::string(m_calDir) + m_szZyrexSerialNumber + withBinning(m_calSuffixFmt, m_binning) : generic;
    m_saturationLimit = 16383;
    m_bCalibrationOn = kind;
    // A raw grab needs no calibration, so a missing file does not stop it.
    if (kind == 0)
        return VEXIL_OK;
    // The sensor's own file is tried first. If no usable serial is known, name is already the
    // general file, and loading it is a plain success.
    if (load_calib_file(name.c_str()))
        return VEXIL_OK;
    // Falling back from the sensor's own file to the general one works, but is reported as a
    // warning.
    if (ownFile && load_calib_file(generic.c_str()))
        return VEXIL_WARNING_OLD_CAL_FILE;
    VLOG(LS_ERR, "CVhLanvikZyrex2eth::ConfigureCalibration fail, VEXIL_DEV_NOT_CALIBRATED");
    return VEXIL_DEV_NOT_CALIBRATED;
}

// Fills the first three modes, clearing each entry beforehand so that nothing of an earlier head
// remains. The calibrated width equals the raw width, while the calibrated height is given
// separately.
void CVhLanvikZyrex2eth::setHeadModes(const HeadMode (&modes)[3], int16_t scanDir)
{
    for (int m = 0; m < 3; ++m) {
        const HeadMode& l = modes[m];
        ModeEntry& e = m_modeTable[m];
        e = ModeEntry{};
        e.nMode = l.binning;
        e.nRawWidth = e.nCalWidth = l.width;
        e.nRawHeight = l.height;
        e.nCalHeight = l.calHeight;
        e.nPixelSizeH = e.nPixelSizeV = l.pixelUm;
        e.nPixelDepth = 16;
        e.nScanDir = scanDir;
    }
}

void CVhLanvikZyrex2eth::setCalNames(const char* generic, const char* suffix)
{
    char dir[sizeof m_calDir] = {0};
    // Without a calibration folder the read-only root folder is used.
    if (!GetCalibPath(dir, static_cast<int>(sizeof dir)) || !dir[0])
        std::snprintf(dir, sizeof dir, "%s", VexilIni::getDirRootReadOnly().c_str());
    std::snprintf(m_calDir, sizeof m_calDir, "%s", dir);
    std::snprintf(m_calPathFmt, sizeof m_calPathFmt, "%s%s", dir, generic);
    std::snprintf(m_calSuffixFmt, sizeof m_calSuffixFmt, "%s", suffix);
}

// Derives the binning and the CCD sizes from the mode index, rounding down: mode 0 gives binning 4
// with 264 pixels, 3 prescan pixels and width 70; mode 3 gives binning 1 with 1056, 12 and 281. It
// overwrites m_binning, including one set by a binning packet.
void CVhLanvikZyrex2eth::calc_sizes()
{
    const int m = std::clamp(m_nSelectedModeIndex, 0, 3);
    m_binning = 4 - m;
    m_ccd_total_pixels = 1056 / m_binning;
    m_ccd_prescan_pixels = 12 / m_binning;
    m_ccd_width = 281 / m_binning;
    const ModeEntry* row = selectedMode();
    m_raw_width = row ? row->nRawWidth : 0;
    m_raw_height = row ? row->nRawHeight : 0;
}

// Reports the same value that the grab start writes to m_DAP.
double CVhLanvikZyrex2eth::calcDAP() { return -1.0; }

void CVhLanvikZyrex2eth::calibrate() { CVhZyrex2::calibrate(); }

void CVhLanvikZyrex2eth::dumpEEPROMBadRows() { writeEEPROMDump(m_eepromBadRows); }

// ---------------------------------------------------------------------------------------------------------
// Packet loop

short CVhLanvikZyrex2eth::ThreadGetDeviceStatus(short* progress)
{
    if (UseDbImage()) {
        const short rc = GetDbDeviceStatus(progress);
        if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
            VLOG(LS_ERR, "getDeviceStatus fail, %d (1)", rc);
        return rc;
    }
    // The end of the image clears the streaming mark, so this OK ends the grab loop.
    if (!m_loader.isStreaming())
        return VEXIL_OK;
    // Lets the packet reader work on any PacketSource. For the real link it also notes when bytes
    // last arrived, which the silence test below needs.
    struct Link : PacketSource {
        Link(CVhLanvikZyrex2ethLoader& l, std::atomic<long long>& t) : loader(l), lastData(t) {}
        int waiting() override { return loader.DataWaiting(); }
        int get(char* buffer, int n) override
        {
            const int got = loader.GetData(buffer, n);
            // An empty or failed read is no sign of life and leaves the time as it is.
            if (got > 0)
                lastData = nowMs();
            return got;
        }
        bool cut() const override { return loader.cancelled(); }
        CVhLanvikZyrex2ethLoader& loader;
        std::atomic<long long>& lastData;
    } link(m_loader, m_lastDataMs);
    m_loader.setWait(kPacketWaitUs);
    const short rc = readPackets(link);
    // Once the image has begun the unit never pauses for long: one silent for a reply's limit is gone.
    if ((rc == VEXIL_GRAB_NOT_READY || rc == VEXIL_GRAB_BUSY) && m_bytesReceived > 0 && !linkCancelled() &&
        nowMs() - m_lastDataMs.load() > vhdev::wendaTiming().replyLimitMs) {
        VLOG(LS_ERR, "Lanvik silent in the middle of the image");
        // With the mark cleared and the link closed, the next grab start connects again and does
        // not wait for an answer to a stop.
        m_loader.NotStreaming();
        m_loader.Close(false);
        m_unitStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    }
    return rc;
}

short CVhLanvikZyrex2eth::readPackets(PacketSource& source)
{
    const short rc = readPacketStream(source);
    // Done however the reading ended, so the raw image and the preview hold every placed column
    // before the grab thread publishes the status.
    flushColumns();
    return rc;
}

short CVhLanvikZyrex2eth::readPacketStream(PacketSource& source)
{
    // Zero means that nothing has arrived and the last status still stands. A negative value skips
    // the loop and is handled as a lost link after it.
    int w = source.waiting();
    if (w == 0)
        return static_cast<short>(m_unitStatus.load());
    unsigned char* d = m_packet.get();
    while (w > 0) {
        // The header is one type byte and a big-endian length that includes these three bytes: 00
        // 04 03 is type 0 with length 1027, so 1024 payload bytes follow.
        unsigned char head[3];
        const int got = source.get(reinterpret_cast<char*>(head), 3);
        if (got != 3) {
            // A stop request cut the read: the thread stops the grab, the link does not go on.
            if (got >= 0 && source.cut())
                return static_cast<short>(m_unitStatus.load());
            VLOGC(LS_ERR, LC_COM, m_loader.peerWentSilent() ? "Lanvik silent inside a packet."
                                                            : "Packet header not received.");
            m_unitStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
            return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        }
        const int type = head[0];
        const int length = static_cast<int>(be16(head + 1));
        // Set before the payload is read, so that a grab broken off inside its first data packet
        // still counts as a begun image in finishGrabbing().
        if (type == 0 && length > 3)
            m_imageDataCame = true;
        // A length of 3 or less means no payload. The handler then sees zeros, and its length
        // tests tell a missing field from a real zero.
        int payload = 0;
        if (length > MAX_PACKET) {
            // Read and dropped, so that the next packet header lines up.
            VLOGC(LS_WARN, LC_COM, "Packet too long, type: %d, size: %d: skipped.", type, length);
            int left = length - 3;
            while (left > 0) {
                const int n = std::min(left, MAX_PACKET);
                const int got = source.get(reinterpret_cast<char*>(d), n);
                if (got != n) {
                    if (got >= 0 && source.cut())
                        return static_cast<short>(m_unitStatus.load());
                    VLOGC(LS_ERR, LC_COM, m_loader.peerWentSilent() ? "Lanvik silent inside a packet."
                                                                    : "Packet payload not received.");
                    m_unitStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
                    return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
                }
                left -= n;
            }
            w = source.waiting();
            continue;
        }
        if (length > 3) {
            payload = length - 3;
            const int got = source.get(reinterpret_cast<char*>(d), payload);
            if (got != payload) {
                if (got >= 0 && source.cut())
                    return static_cast<short>(m_unitStatus.load());
                VLOGC(LS_ERR, LC_COM, m_loader.peerWentSilent() ? "Lanvik silent inside a packet."
                                                                : "Packet payload not received.");
                m_unitStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
                return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
            }
        }
        // The packets' fields are read at fixed places and their texts up to a NUL: what lies behind a
        // short payload reads as zero, as in a cleared buffer.
        std::memset(d + payload, 0, static_cast<std::size_t>(std::max(kPacketFieldBytes - payload, 1)));
        short result = 0;
        // True means that this packet ends the round; its result becomes the unit's status. False
        // goes on with the next waiting packet.
        if (handlePacket(type, d, payload, result)) {
            m_unitStatus = result;
            return result;
        }
        w = source.waiting();
    }
    if (w < 0) {
        m_unitStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        return VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
    }
    return static_cast<short>(m_unitStatus.load());
}

// Spreads one kV or mA value over the parts of the program that the current exposure covers.
// Program 10 fills parts 0 and 1 in its first exposure and 2 and 3 in its second; program 31 fills
// parts 0 to 2 at once. It needs m_unitProgram, so the program packet has to arrive before the
// values. The array must have at least four entries.
void CVhLanvikZyrex2eth::perPartValue(double* parts, double value)
{
    const int p = m_unitProgram;
    if (m_exposuresDone == 0) {
        parts[0] = value;
        if (p == 10 || p == 30 || p == 50)
            parts[1] = value;
        if (p == 31 || p == 32 || p == 60)
            parts[1] = parts[2] = value;
    } else if (m_exposuresDone == 1) {
        if (p == 10)
            parts[2] = parts[3] = value;
        if (p == 51 || p == 52 || p == 61)
            parts[1] = value;
    } else if (m_exposuresDone == 2) {
        parts[2] = value;
    }
}

// Takes the serial text and finds the number in it. With a number, the calibration is configured
// again, now for this sensor's own file; without one, the text is dropped so that it can not name
// a file.
void CVhLanvikZyrex2eth::serialPacket(const unsigned char* payload, int length)
{
    VLOG(LS_INFO, "Packet serial number");
    const std::string text(reinterpret_cast<const char*>(payload), strnlen(reinterpret_cast<const char*>(payload),
                                                                          static_cast<std::size_t>(std::min(length, 11))));
    m_szZyrexSerialNumber = text;
    VLOG(LS_INFO, "%s", text.c_str());
    m_serialNumber = 0;
    if (length > 3) {
        // The payload is NUL-padded in the packet buffer, so atoi stops inside it.
        const char* p = reinterpret_cast<const char*>(payload);
        // The number may start at offset 3, 4 or 5, and the first start that does not give 0 wins:
        // in "ABCD123" offset 3 reads "D123" as 0 and offset 4 gives 123.
        for (int off = 3; off <= 5 && off < length && m_serialNumber == 0; ++off)
            m_serialNumber = std::atoi(p + off);
    }
    // A line end must be gone before ConfigureCalibration() builds a file name from the text.
    const std::size_t cut = m_szZyrexSerialNumber.find_first_of("\r\n");
    if (cut != std::string::npos)
        m_szZyrexSerialNumber.erase(cut);
    if (m_serialNumber != 0)
        ConfigureCalibration(static_cast<short>(m_nSelectedModeIndex), static_cast<short>(m_bCalibrationOn));
    else
        m_szZyrexSerialNumber.clear();
}

// Handles one packet. It returns true with a status in result when the round should end, and false
// to go on. d must be padded with zeros, because several cases read their field without testing
// length.
bool CVhLanvikZyrex2eth::handlePacket(int type, const unsigned char* d, int length, short& result)
{
    // Every other packet may read or resize the image: the held-back columns go in first.
    if (type != 0)
        flushColumns();
    const int b = d[0];
    switch (type) {
    case 0: {
        m_unitStatus = VEXIL_GRAB_BUSY;
        if (m_bytesReceived == 0)
            logTime("Start Download", 0, false);
        const short rc = takeSamples(d, length);
        if (rc != VEXIL_OK) {
            result = rc;
            return true;
        }
        return false;
    }
    case 1: {
        const unsigned state = be16(d);
        static const char* const names[] = {"Status not found", "Status power off", "Status Idle",
                                            "Status Ready",     "Status Exposure",  "Status Image Ready",
                                            nullptr,            "Status Idle1",     "Status Idle2"};
        // The range test comes first, since the table has nine entries. State 6 has no name and,
        // like the states above 8, is passed over without ending the round.
        if (state <= 8 && names[state])
            VLOG(LS_INFO, "%s", names[state]);
        if (state <= 2 || state == 7 || state == 8) {
            result = VEXIL_GRAB_NOT_READY;
            return true;
        }
        // Ends this round as busy; the grab loop then starts the next one.
        if (state >= 3 && state <= 5) {
            result = VEXIL_GRAB_BUSY;
            return true;
        }
        return false;
    }
    case 2: {
        // Ends at the payload or at the zero byte that the reader puts behind it.
        const char* text = reinterpret_cast<const char*>(d);
        VLOGC(LS_TRACE, LC_COM, "ERROR:%s", text);
        if (std::strstr(text, "BURST ERROR"))
            VLOG(LS_ERR, "Communication link to ZYREX sensor bad, check cables, connectors and PCBs");
        m_loader.NotStreaming();
        // Also after some data: a partial image is never reported as finished.
        result = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        return true;
    }
    case 3:
    case 9:
        logTime("Stop Download", m_bytesReceived, true);
        // Goes back to the sizes of the selected mode, in case a packet had changed the binning.
        calc_sizes();
        m_loader.NotStreaming();
        result = VEXIL_OK;
        return true;
    case 4:
        m_unitProgram = b;
        VLOG(LS_INFO, "program %d", b);
        return false;
    case 5:
        // The binning is a divisor in later steps. A packet without payload also reads as 0 and is
        // refused here.
        if (b == 0) {
            VLOGC(LS_ERR, LC_COM, "Binning 0 refused.");
            result = VEXIL_TRANSFER_ERROR;
            return true;
        }
        m_binning = b;
        VLOG(LS_INFO, "binning %d", b);
        return false;
    case 6:
        // Shifts the unit's number into the program range used here: 1 becomes 5 and 2 becomes 6.
        m_cephProgram = static_cast<uint8_t>(b + 4);
        VLOG(LS_INFO, "Ceph Prog %d", m_cephProgram);
        if (m_cephProgram == 5) {
            m_use_soft_tissue = false;
            // Given for binning 1 and scaled down: at binning 2 it is 1020.
            m_x_start = 2040 / std::max(1, m_binning);
        } else if (m_cephProgram == 6 || m_cephProgram == 4) {
            m_use_soft_tissue = true;
            m_x_start = 0;
        }
        return false;
    case 7:
        if (length > 0)
            VLOG(LS_INFO, "Image number %d", b);
        return false;
    case 8:
        if (length > 0) {
            m_no_ccds = b;
            calc_sizes();
            VLOG(LS_INFO, "No ccds %d", b);
            // A column takes the pixels of one CCD times the number of CCDs, for example 264 * 4 =
            // 1056 samples at binning 4. More than COLUMN_BUFFER would run over m_columnBuffer.
            if (m_no_ccds < 1 || m_ccd_total_pixels * m_no_ccds > COLUMN_BUFFER) {
                VLOGC(LS_ERR, LC_COM, "CCD count %d does not fit the column buffer.", m_no_ccds);
                result = VEXIL_TRANSFER_ERROR;
                return true;
            }
        }
        return false;
    case 10:
        if (length > 1) {
            m_patientSize = static_cast<int32_t>(be16(d));
            VLOG(LS_INFO, "Patient size %d", m_patientSize);
        }
        return false;
    case 11:
        m_kVValue = b;
        m_kV = b;
        perPartValue(m_kVs, b);
        VLOG(LS_INFO, "kV %d", b);
        return false;
    case 12:
        m_mAValue = b;
        m_mA = b;
        perPartValue(m_mAs, b);
        VLOG(LS_INFO, "mA %d", b);
        return false;
    case 13:
        // The unit counts in steps of 100 ms, so 150 means 15000 ms.
        m_expTimeMs = static_cast<int32_t>(be16(d)) * 100;
        VLOG(LS_INFO, "exptime %d ms", m_expTimeMs);
        return false;
    case 14:
        serialPacket(d, length);
        return false;
    case 15: {
        VLOG(LS_INFO, "Packet Badlines");
        // The count byte is followed by two bytes for each row. The smaller of the announced and
        // the contained number is used: with a count of 5 and a payload of 6 bytes, (6 - 1) / 2 =
        // 2 rows are read.
        const int n = std::min(b, std::max(0, (length - 1) / 2));
        m_eepromBadRows.clear();
        for (int i = 0; i < n; ++i)
            m_eepromBadRows.push_back(static_cast<int32_t>(be16(d + 1 + 2 * i)));
        // A raw grab does not mark the rows, but the list is kept, and finishGrabbing() writes it
        // out.
        if (m_bCalibrationOn != 0)
            addEEPROMBadRows();
        return false;
    }
    case 16:
        VLOG(LS_INFO, "Beamcheck Image");
        m_xEnd = m_raw_width;
        m_xStart = 0;
        m_cephOffsetX = 0;
        return false;
    case 17:
        if (length > 1)
            m_magnification = static_cast<int16_t>(be16(d));
        return false;
    case 19: return false;
    case 20:
        m_formula = static_cast<uint8_t>(b);
        VLOG(LS_INFO, "Formu %d", b);
        return false;
    case 21:
        m_layer = static_cast<uint8_t>(b);
        VLOG(LS_INFO, "Layer %d", b);
        return false;
    case 22:
        m_unitFlags = static_cast<uint8_t>(b);
        VLOG(LS_INFO, "Flags %d", b);
        return false;
    case 23: {
        if (b <= 3)
            m_AGCEnabled = 0;
        // The stored value falls as the unit's byte rises: 5 gives 11 and 3 gives 13. A byte above
        // 16 wraps to a large number and is cut to 15, as is 0. push_column_to_image() accepts
        // second reads only below 13, so a byte of 3 or less turns off both these and the
        // automatic gain.
        const uint8_t v = static_cast<uint8_t>(16 - b);
        m_FPGAVersion = std::min<uint8_t>(v, 15);
        VLOG(LS_INFO, "FPGA version %d", 16 - m_FPGAVersion);
        return false;
    }
    case 24:
        m_Zyrex2CamType = b;
        VLOG(LS_INFO, "Camtype %d", b);
        return false;
    case 25:
        VLOG(LS_INFO, "Info %d", b);
        return false;
    case 26:
        // The first pair of count and dose needs 8 bytes. A missing second pair reads as zeros,
        // and its dose of 0 is then rejected below.
        if (length > 7) {
            const int off = m_useSecondSensitivity ? 8 : 0;
            const double count = be32(d + off);
            const double dose = beFloat(d + off + 4);
            // The comparison also rejects a dose that is not a number, and the upper limit one so
            // small that the quotient would be meaningless.
            if (dose > 0 && count / dose < 1e12) {
                const double s = count / dose;
                // Scaled by the binned pixel's area relative to binning 4: the factor is 1 at
                // binning 4, 0.25 at 2 and 0.0625 at 1.
                m_sensitivity = s * m_binning * m_binning * 0.0625;
                VLOG(LS_INFO, "Sensitivity %f counts/uGy", s);
            }
        }
        return false;
    default:
        VLOG(LS_INFO, "unknown packet:%d size:%d", type, length + 3);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Column assembler

short CVhLanvikZyrex2eth::takeSamples(const unsigned char* bytes, int n)
{
    // Samples arrive pixel by pixel, one from each CCD in turn, and are sorted so that pixel p of
    // CCD c lies at c * h + p. With h = 264 and 4 CCDs, sample 1001 is pixel 250 of CCD 1. A
    // column starts with a zero pixel; a zero elsewhere in the last CCD, or none at the start,
    // shows that data was lost.
    const int h = m_ccd_total_pixels;
    const int nc = m_no_ccds;
    const int C = h * nc;
    // Checked at every data packet because packets in between can change the sizes. It also keeps
    // the divisions below from dividing by zero.
    if (h < 1 || nc < 1 || C > COLUMN_BUFFER || m_binning < 1) {
        VLOGC(LS_ERR, LC_COM, "Image data with %d CCDs of %d rows refused.", nc, h);
        return VEXIL_TRANSFER_ERROR;
    }
    const bool slices = sliceProgram(m_unitProgram);
    // The pixels per CCD contained in 32 samples, or 64 bytes: 8 for four CCDs. The test for a
    // missing burst uses it.
    const int tail = 32 / nc;
    unsigned short* buf = m_columnBuffer;
    // The position in the column (r = s mod C, pixel p, CCD c) and the sample count s are carried from
    // sample to sample; m_bytesReceived (2 s) is written back where a resynchronisation or a column's
    // placement may move it, and at the end.
    int64_t s = m_bytesReceived / 2;
    int r = static_cast<int>(s % C);
    int p = r / nc;
    int c = r % nc;
    // Works out the position again from m_bytesReceived. It has to follow every place that changes
    // that count, or the next samples land in the wrong row.
    auto reposition = [&] {
        s = m_bytesReceived / 2;
        r = static_cast<int>(s % C);
        p = r / nc;
        c = r % nc;
    };
    for (int i = 0; i + 1 < n;) {
        // Whole pixels short of the column's last one, CCD by CCD, up to a zero in the last CCD.
        if (c == 0) {
            // The column's last pixel is left to the single-sample path below, which is where a
            // full column is recognised. The second limit keeps the block to whole pixels within
            // this packet.
            int pixels = std::min(h - 1 - p, (n - i) / (2 * nc));
            const unsigned char* in = bytes + i;
            bool lost = false;
            if (nc == 4) {
                // The panoramic head's four CCDs: samples in blocks through an aligned copy.
                constexpr int STEP = 128;
                alignas(64) unsigned short t[4 * STEP];
                for (int q0 = 0; q0 < pixels; q0 += STEP) {
                    int m = std::min(STEP, pixels - q0);
                    std::memcpy(t, in + 8 * q0, static_cast<std::size_t>(m) * 8);
                    // Pixel 0 is skipped because its zero is the regular start of a column.
                    if (!slices)
                        for (int q = (p + q0 == 0) ? 1 : 0; q < m; ++q)
                            if (fromLittleEndian(t[4 * q + 3]) == 0) {
                                // The pixel with the zero is still copied: it becomes the new
                                // column's first pixel.
                                m = q + 1;
                                lost = true;
                                break;
                            }
                    unsigned short* o0 = buf + p + q0;
                    unsigned short* o1 = o0 + h;
                    unsigned short* o2 = o1 + h;
                    unsigned short* o3 = o2 + h;
                    for (int q = 0; q < m; ++q) {
                        o0[q] = fromLittleEndian(t[4 * q]);
                        o1[q] = fromLittleEndian(t[4 * q + 1]);
                        o2[q] = fromLittleEndian(t[4 * q + 2]);
                        o3[q] = fromLittleEndian(t[4 * q + 3]);
                    }
                    if (lost) {
                        pixels = q0 + m;
                        break;
                    }
                }
            } else {
                if (!slices)
                    for (int q = p == 0 ? 1 : 0; q < pixels; ++q)
                        if (le16(in + 2 * (q * nc + nc - 1)) == 0) {
                            pixels = q + 1;
                            lost = true;
                            break;
                        }
                for (int k = 0; k < nc; ++k) {
                    unsigned short* out = buf + k * h + p;
                    const unsigned char* from = in + 2 * k;
                    for (int q = 0; q < pixels; ++q)
                        out[q] = le16(from + 2 * q * nc);
                }
            }
            if (lost) {
                // Inside the column: the samples from the zero on are resent.
                s += static_cast<int64_t>(pixels) * nc - 1;
                i += 2 * pixels * nc;
                p += pixels - 1;
                m_bytesReceived = 2 * (s + 1);
                VLOGC(LS_NOTE, LC_COM, "Lost data packed detected, synchronized");
                for (int k = 0; k < nc; ++k)
                    buf[k * h] = buf[k * h + p];
                // The pixels before the zero are taken off the count and the zero pixel moves to
                // position 0. With 4 CCDs and the zero at p = 10, 88 bytes of this column become
                // 8, and reading goes on at pixel 1.
                m_bytesReceived -= 2LL * nc * p;
                reposition();
                continue;
            }
            s += static_cast<int64_t>(pixels) * nc;
            r += pixels * nc;
            p += pixels;
            i += 2 * pixels * nc;
            if (i + 1 >= n)
                break;
        }
        // Single samples come here when a packet ends inside a pixel, and for the last pixel of a
        // column.
        const unsigned short v = static_cast<unsigned short>(bytes[i] | bytes[i + 1] << 8);
        i += 2;
        buf[c * h + p] = v;
        if (r + 1 != C) {
            // The same test as in the block path, for a pixel whose samples were split between two
            // packets. It waits for the last CCD, so that all samples of the pixel are in the
            // buffer.
            if (v == 0 && p != 0 && c == nc - 1 && !slices) {
                m_bytesReceived = 2 * (s + 1);
                VLOGC(LS_NOTE, LC_COM, "Lost data packed detected, synchronized");
                for (int k = 0; k < nc; ++k)
                    buf[k * h] = buf[k * h + p];
                m_bytesReceived -= 2LL * nc * p;
                reposition();
                continue;
            }
            ++s;
            ++r;
            if (++c == nc) {
                c = 0;
                ++p;
            }
            continue;
        }
        m_bytesReceived = 2 * (s + 1);
        // A full column has to begin with a zero in the first CCD. If not, the first zero found at
        // j is taken as the start: each CCD moves up by j pixels and the count drops by as many,
        // so the column is filled up from the next samples. With j = 5 and 4 CCDs that is 40
        // bytes.
        if (buf[0] != 0 && !slices) {
            VLOGC(LS_WARN, LC_COM, "Lost data packed detected, synchronizing...");
            int j = 1;
            while (j < h && buf[j] != 0)
                ++j;
            if (j < h) {
                VLOGC(LS_INFO, LC_COM, "Match found: i=%d", j);
                m_bytesReceived -= 2LL * nc * j;
                for (int k = 0; k < nc; ++k)
                    std::memmove(buf + k * h, buf + k * h + j, static_cast<std::size_t>(h - j) * sizeof *buf);
            } else {
                VLOGC(LS_WARN, LC_COM, "Match not found");
                // No start was found, so the whole column is dropped; the count does not go below
                // zero.
                m_bytesReceived = std::max<int64_t>(0, m_bytesReceived - 2LL * C);
            }
            reposition();
            continue;
        }
        if (tail == 0 || buf[C - tail] != 0 || slices) {
            // s is still the index of the column's last sample, so the division gives the column's
            // own number: 1055 / 1056 is column 0.
            push_column_to_image(buf, static_cast<int>(s / C));
            const int64_t prog = m_col_counter + m_xEnd - m_raw_width - m_cephOffsetX - m_xStart - 5;
            m_progress = static_cast<int16_t>(std::clamp<int64_t>(prog, 0, 32767));
        } else {
            VLOGC(LS_WARN, LC_COM, "One burst missing");
            // A zero this close to the end belongs to the next column, so this one is dropped.
            // With 4 CCDs its last 8 pixels per CCD are the next column's first: they move to the
            // front, and the count keeps their 64 bytes.
            m_bytesReceived -= 2LL * C - 64;
            for (int k = 0; k < nc; ++k)
                std::memmove(buf + k * h, buf + (k + 1) * h - tail, static_cast<std::size_t>(tail) * sizeof *buf);
        }
        // The placement may have moved the count back (a second read of the column follows).
        reposition();
    }
    // Carries the position over to the next data packet, which may begin in the middle of a column
    // or a pixel.
    m_bytesReceived = 2 * s;
    return VEXIL_OK;
}

void CVhLanvikZyrex2eth::push_column_to_image(const unsigned short* samples, int k)
{
    const int W = m_raw_width;
    const int H = std::min(m_raw_height, COLUMN_BUFFER);
    // The image fills from right to left: column 0 goes to the right edge, and with a width of 100
    // column 3 goes to x = 96. Columns beyond the width are dropped and not counted.
    const int x = W - 1 - k;
    if (x < 0 || !m_pRawImage || H < 1)
        return;
    const std::size_t w = static_cast<std::size_t>(W);
    const int h = m_ccd_total_pixels;
    const int nc = m_no_ccds;
    const int prescan = m_ccd_prescan_pixels;
    const bool second = m_secondReadPending != 0;
    unsigned short* dst = m_pRawImage;
    if (second) {
        // Cleared before the test below, so that the column after this one is a first read again
        // even if there is no second image.
        m_secondReadPending = 0;
        if (!m_raw_image2)
            return;
        dst = m_raw_image2;
    }
    // A raw grab's live preview is this column shifted by 2: written with it when the column is the
    // one the preview takes next (as copy_preview_col would).
    const bool preview = !second && m_bCalibrationOn == 0 && m_pImage && x == W - 1 - m_col_counter;
    // Such columns, and a raw grab's second reads, wait in the batch; any other one is placed at once,
    // after the columns before it.
    const bool batched = preview || (second && m_bCalibrationOn == 0);
    // Held-back columns share one height and must reach the image before a column that is placed
    // directly.
    if (!batched || H != m_batchRows)
        flushColumns();
    if (m_batch.size() < static_cast<std::size_t>(BATCH) * static_cast<std::size_t>(H))
        m_batch.resize(static_cast<std::size_t>(BATCH) * static_cast<std::size_t>(H));
    m_batchRows = H;
    // A column placed at once is built in the (empty) batch's first slot.
    unsigned short* col = m_batch.data() + static_cast<std::size_t>(m_batchCount) * static_cast<std::size_t>(H);
    // The column top to bottom: upside down, except the CCDs whose marker asks for the sensor's order.
    std::reverse_copy(samples, samples + H, col);
    for (int c = 0; c < nc; ++c) {
        // After the reversal this row holds pixel 1 of CCD nc - 1 - c. With h = 264, 4 CCDs and a
        // full-height image, c = 0 gives row 262, which is sample 793, or 3 * 264 + 1. Its top bit
        // asks for this CCD to be put back in sensor order.
        const int marker = (c + 1) * h - 2;
        if (marker < 0 || marker >= H || !(col[marker] & 0x8000))
            continue;
        // The prescan pixels at both ends stay reversed, which leaves the marker rows in place for
        // the test of the second read below.
        for (int j = prescan; j < h - prescan; ++j) {
            const int row = c * h + j;
            const int src = j + (nc - 1 - c) * h;
            if (row < H && src >= 0 && src < COLUMN_BUFFER)
                col[row] = samples[src];
        }
    }
    // On a full-height image this row holds samples[1], the marker of the first CCD.
    const int last = nc * h - 2;
    const bool announcesSecond = !second && m_FPGAVersion < 13 && last >= 0 && last < H && (col[last] & 0x100);
    if (batched) {
        m_batchColumns[m_batchCount++] = {dst, x, preview};
        if (m_batchCount == BATCH)
            flushColumns();
    } else {
        for (int r = 0; r < H; ++r)
            dst[static_cast<std::size_t>(r) * w + x] = col[r];
    }
    // A second read fills the other image at the same x; it is not a new column and leaves the
    // counter, the preview and the slice marks alone.
    if (second)
        return;
    if (announcesSecond) {
        m_secondReadPending = 1;
        // Goes back by one whole column, so that the next one gets the same number k and thus the
        // same x. takeSamples() recomputes its position after this call.
        m_bytesReceived -= 2LL * nc * h;
    }
    ++m_col_counter;
    // Reached once in a grab, for example at column 160 with binning 2. The held-back columns are
    // written first so that the image is complete up to here.
    if (m_binning > 0 && m_col_counter == 320 / m_binning) {
        flushColumns();
        calc_el_offsets();
    }
    if (!preview)
        copy_preview_col(static_cast<int>(W - m_col_counter), nullptr);
    // A slice boundary is noted where the 0x4000 bit goes out after a column that had both 0x4000
    // and 0x8000 set. The first column has no predecessor and is left out.
    const unsigned short marker = samples[1];
    if (x < W - 1 && !(marker & 0x4000) && (m_lastMarker & 0x4000) && (m_lastMarker & 0x8000))
        slices_x.push_back(static_cast<int32_t>(m_col_counter));
    m_lastMarker = marker;
}

// Writes the held-back columns into their images and empties the batch. Columns lie one after
// another in the batch while the image is stored by rows, so writing several at once touches each
// image row once per batch and not once per column.
void CVhLanvikZyrex2eth::flushColumns()
{
    const int n = m_batchCount;
    if (n == 0)
        return;
    m_batchCount = 0;
    const int H = m_batchRows;
    const std::size_t w = static_cast<std::size_t>(m_raw_width);
    const std::size_t rows = static_cast<std::size_t>(H);
    const unsigned short* batch = m_batch.data();
    bool anyPreview = false;
    // The common case: columns side by side leftwards, all into the raw image and the preview.
    bool run = true;
    for (int i = 0; i < n; ++i) {
        const BatchColumn& b = m_batchColumns[i];
        anyPreview = anyPreview || b.preview;
        run = run && b.dst == m_pRawImage && b.preview && b.x == m_batchColumns[0].x - i;
    }
    // Taken once for the whole batch, and only if the preview image is written.
    if (anyPreview)
        lockWriteImage();
    if (run) {
        // Position j of the rows from x0 on is batch column n - 1 - j.
        const std::size_t x0 = static_cast<std::size_t>(m_batchColumns[n - 1].x);
        const std::size_t cols = static_cast<std::size_t>(n);
        // Both stay 0 without SSE2, and the plain loop below then does all the work.
        std::size_t groups = 0;
        std::size_t blockRows = 0;
#if defined(__SSE2__)
        // Blocks of 8 rows by 8 columns turned over in registers.
        groups = cols / 8;
        // Rounded down to whole blocks: 20 columns and 1060 rows give 2 groups and 1056 block
        // rows; the other 4 columns and 4 rows are left to the plain loop.
        blockRows = rows / 8 * 8;
        const std::size_t bytes = cols * sizeof(unsigned short);
        for (std::size_t r0 = 0; r0 < blockRows; r0 += 8) {
            // The next block's destination lines are fetched while this one is written.
            if (r0 + 8 < blockRows)
                for (std::size_t q = r0 + 8; q < r0 + 16; ++q)
                    for (std::size_t b = 0; b < bytes + 63; b += 64) {
                        // The row need not start on a cache line, so the loop goes one step
                        // further and the minimum keeps the last address inside the row.
                        const std::size_t at = std::min(b, bytes - 1);
                        __builtin_prefetch(reinterpret_cast<const char*>(m_pRawImage + q * w + x0) + at, 1);
                        __builtin_prefetch(reinterpret_cast<const char*>(m_pImage + q * w + x0) + at, 1);
                    }
            for (std::size_t g = 0; g < groups; ++g) {
                // Later columns lie further left, so the block starts at the newest column of its
                // group and goes back through the batch with a negative step.
                const unsigned short* first = batch + (cols - 1 - 8 * g) * rows + r0;
                vhdev::transposeColumns8(first, -static_cast<std::ptrdiff_t>(rows), m_pRawImage + r0 * w + x0 + 8 * g,
                                         m_pImage + r0 * w + x0 + 8 * g, static_cast<std::ptrdiff_t>(w), 2);
            }
        }
#endif
        for (std::size_t r = 0; r < rows; ++r) {
            unsigned short* raw = m_pRawImage + r * w + x0;
            unsigned short* view = m_pImage + r * w + x0;
            // Starts behind the blocks in rows they covered, and at 0 in the rows left over at the
            // bottom.
            for (std::size_t j = r < blockRows ? 8 * groups : 0; j < cols; ++j) {
                const unsigned short v = batch[(cols - 1 - j) * rows + r];
                raw[j] = v;
                view[j] = static_cast<unsigned short>(v >> 2);
            }
        }
    } else {
        // Mixed batches go column by column, each into its own image; a second read goes to
        // m_raw_image2 and has no preview.
        for (int i = 0; i < n; ++i) {
            const BatchColumn& b = m_batchColumns[i];
            const unsigned short* col = batch + static_cast<std::size_t>(i) * rows;
            for (std::size_t r = 0; r < rows; ++r) {
                b.dst[r * w + static_cast<std::size_t>(b.x)] = col[r];
                if (b.preview)
                    m_pImage[r * w + static_cast<std::size_t>(b.x)] = static_cast<unsigned short>(col[r] >> 2);
            }
        }
    }
    if (anyPreview)
        unlockWriteImage();
}

// ---------------------------------------------------------------------------------------------------------
// Status and the end of a grab

short CVhLanvikZyrex2eth::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    // Tested before the base class is asked, since the buffers exist and are zeroed even when no
    // image came.
    if (capturedNothing()) {
        VLOG(LS_ERR, "No image: the last grab gave none.");
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhZyrex2::getImage(buffer, depth, skip, x, y, width, height);
}

short CVhLanvikZyrex2eth::saveImage(const char* path, short* status, short format)
{
    if (capturedNothing()) {
        VLOG(LS_ERR, "CVhLanvikZyrex2eth::saveImage fail, the last grab gave no image.");
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhZyrex2::saveImage(path, status, format);
}

// True after a grab that was refused or lost. The status is read once, so both comparisons see the
// same value even while the grab thread changes it.
bool CVhLanvikZyrex2eth::capturedNothing() const
{
    if (UseDbImage())
        return false;
    const short st = m_status;
    return m_captureFailed.load() || st == VEXIL_CONNECTION_TO_SENSOR_IS_BAD || st == VEXIL_TRANSFER_ERROR;
}

// Only reads what the grab thread has published and does no work on the link, so the host may poll
// it freely.
short CVhLanvikZyrex2eth::getDeviceStatus(short* progress)
{
    if (!progress)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *progress = m_progress;
    return m_status;
}

// Chooses the magnification by the unit's program; bit 0x01 of the flags takes precedence over it,
// and a program not listed gives NO_VALUE.
void CVhLanvikZyrex2eth::set_magnification_value()
{
    const int p = m_unitProgram;
    if (m_unitFlags & 0x01)
        m_magnification = 113;
    else if (p == 0 || p == 10 || p == 20 || p == 30 || p == 31 || p == 32 || p == 50 || p == 51 || p == 52)
        m_magnification = 121;
    else if (p == 60 || p == 61)
        m_magnification = 145;
    else
        m_magnification = NO_VALUE;
}

int CVhLanvikZyrex2eth::image_unfinished() const { return (m_unitFlags & 0x02) ? 1 : 0; }

short CVhLanvikZyrex2eth::set_param(short*) { return VEXIL_OK; }

// Stops the grab and its thread, refuses an image that is lost or incomplete, then calibrates in
// place, marks the parts and copies the result to the display image. It runs on the API thread.
short CVhLanvikZyrex2eth::finishGrabbing()
{
    if (UseDbImage())
        return VEXIL_OK;
    StopThreadGrab();
    // After the join nobody else writes to the images or counters, so the rest can work on them
    // directly.
    stopThread(false);
    // Finishing works in place: a second finish of the same grab returns the first one's result.
    if (m_finishResult >= 0)
        return m_finishResult;
    const short last = m_status;
    if (last == VEXIL_CONNECTION_TO_SENSOR_IS_BAD || last == VEXIL_TRANSFER_ERROR) {
        VLOG(LS_ERR, "CVhLanvikZyrex2eth::finishGrabbing fail, %d", last);
        m_captureFailed = true;
        return last;
    }
    // Image data came (a column need not be whole yet) but not the image's end, or not one column:
    // never a finished image.
    const bool dataCame = m_imageDataCame || m_col_counter > 0;
    // Refuses an image that was stopped in its stream, and one whose data never filled a single
    // column.
    if (dataCame && (m_stoppedInStream || m_col_counter == 0)) {
        VLOG(LS_ERR, "The image did not come whole, VEXIL_TRANSFER_ERROR");
        m_finishResult = VEXIL_TRANSFER_ERROR;
        m_captureFailed = true;
        return VEXIL_TRANSFER_ERROR;
    }
    // Nothing received (finished before the exposure): no image was begun, none is handed out.
    if (m_exposuresDone == 0 && m_col_counter == 0) {
        // The call itself succeeds, but this makes getImage() and saveImage() report that there is
        // no image.
        m_captureFailed = true;
        return VEXIL_OK;
    }
    if (m_bCalibrationOn == 0)
        dumpEEPROMBadRows();
    // Set before calibrate(), so that the magnification is in place when the image is processed.
    set_magnification_value();
    calibrate();
    if (m_col_counter != 0)
        ++m_exposuresDone;
    m_totalWidth += m_col_counter;
    // More exposures follow. Leaving here keeps m_exposuresDone, so the next start keeps
    // m_psTmpImage and the total width and stores its values for the next part.
    if (m_unitFlags & 0x02) {
        m_finishResult = VEXIL_IMAGE_UNFINISHED;
        return VEXIL_IMAGE_UNFINISHED;
    }

    const int e = m_exposuresDone;
    // Sets the number of parts and the letter burnt into the image, by program and exposure. A
    // letter of 0 means none. Raw grabs and images with flag bit 0x01 are left unmarked.
    if (!(m_unitFlags & 0x01) && m_bCalibrationOn != 0) {
        int letter = 0;
        bool spaces = true;
        switch (m_unitProgram) {
        case 0:
        case 20:
            m_parts = 1;
            letter = 1;
            spaces = false;
            break;
        case 10:
            // Two parts come with each exposure: 2 after the first and 4 after the second.
            m_parts = 2 * e;
            letter = 1;
            break;
        case 30:
        case 50:
            m_parts = 2;
            letter = 1;
            break;
        case 31:
            m_parts = 3;
            letter = 7;
            break;
        case 32:
            m_parts = 3;
            letter = 8;
            break;
        case 51:
        case 52:
            // After the second exposure the image counts as program 50 with two parts; after the
            // first it has one part and a letter of its own.
            if (e > 1) {
                letter = 1;
                m_parts = 2;
            } else {
                letter = m_unitProgram == 51 ? 10 : 9;
                m_parts = 1;
            }
            if (e > 1)
                m_unitProgram = 50;
            break;
        case 60:
        case 61:
            m_parts = e;
            letter = 1;
            break;
        default: spaces = false; break;
        }
        if (spaces)
            handleSliceSpacesIfConfigured(0, m_unitProgram, e, 0);
        const ModeEntry* mode = selectedMode();
        if (letter != 0 && mode && m_pRawImage)
            BurnLetter(m_pRawImage, static_cast<short>(m_raw_width), mode->nCalHeight,
                       static_cast<short>(m_totalWidth - m_raw_width), static_cast<short>(m_binning), letter);
    }
    m_DAP = calcDAP();
    // The display image held the shifted preview until now and gets the finished image. The lock
    // keeps a reader from seeing half of each.
    if (m_pImage && m_pRawImage) {
        lockWriteImage();
        std::memcpy(m_pImage, m_pRawImage,
                    static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) * sizeof(unsigned short));
        unlockWriteImage();
    }
    // The next grab starts a new program.
    m_exposuresDone = 0;
    // Kept until the next start sets it back to -1, so that a repeated call does not calibrate the
    // finished image again.
    m_finishResult = VEXIL_OK;
    return VEXIL_OK;
}

} // namespace vexil
