/*
 * Drives an intraoral X-ray sensor behind an Ethernet box, from finding its configured address to
 * handing out a corrected image. initGrabbing ends an earlier grab, takes or reopens the link,
 * sets the box up with text commands and starts a grab thread. That thread reads typed packets
 * through readStream and handlePacket, which store exposure values, keep m_status current and
 * unpack image data into m_pImage and m_pWorkBuf. The host polls getDeviceStatus and then calls
 * finishGrabbing, which joins the thread before it corrects the frames in place. m_grabState and
 * m_stopRequested carry the wish to end a grab from the host to the thread.
 */
#include "legacy/vhdev/VhWenda2eth.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "core/version.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"

namespace vexil {

namespace {

// m_grabState is the switch between host and grab thread: setting it to idle makes the thread wind
// the grab up itself, while m_stopRequested makes it leave at once.
constexpr uint8_t kGrabIdle = 1;
constexpr uint8_t kGrabRunning = 2;
constexpr const char* kParamSection = "WENDA_PARAMETERS";
constexpr const char* kConfigFileName = "WendaEthernetConfig.txt";
constexpr int kCommandWaitMs = 4000;
constexpr int kInitWaitMs = 5000;
// The goodbye of unselection: "stop" and "exit" answered within this in all.
constexpr int kGoodbyeMs = 1000;
// A new grab over a running one connects again within this when the box stops answering its stop.
constexpr int kReconnectMs = 1000;

// Taken from the steady clock, so that setting the system time during a grab cannot fake or hide a
// silent box.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One row of the mode table. The row's index is the mode number used on the wire, both in the
// box's mode packet and in the sthr and sexp commands.
struct WendaMode {
    int16_t binning;
    int16_t width;
    int16_t height;
    int16_t pixelUm;
    int16_t sensorType;
    const char* thresholdKey;
    int16_t thresholdDefault;
};

// The order is fixed by the box's mode numbers. Rows 0 to 2 are the binned sizes and rows 3 to 5
// the same sensors unbinned, with both sides doubled and the pixel halved: row 0 is 572 x 416 at
// 38, row 3 is 1144 x 832 at 19. Both rows of a sensor share one threshold key.
const WendaMode kModes[] = {
    {2, 572, 416, 38, 0xB0, "AutoExpThresholdB0", 320},   {2, 924, 528, 38, 0xB1, "AutoExpThresholdB1", 410},
    {2, 976, 700, 38, 0xB2, "AutoExpThresholdB2", 550},   {1, 1144, 832, 19, 0xB0, "AutoExpThresholdB0", 320},
    {1, 1848, 1056, 19, 0xB1, "AutoExpThresholdB1", 410}, {1, 1952, 1400, 19, 0xB2, "AutoExpThresholdB2", 550},
};
constexpr int kModeCount = static_cast<int>(sizeof kModes / sizeof kModes[0]);

// The intraoral Ethernet-box sensor is the configured intraoral device of this workstation.
bool intraInUse()
{
    return LogFile::doUseIntra() && LogFile::intraDev() == 4;
}

// The format must hold exactly two %d, for the seconds and the microseconds in this order.
void logWallClock(const char* format)
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    VLOG(LS_INFO, format, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
}

} // namespace

// The -1 values mean "not told by the box yet". finishGrabbing relies on this for m_boxMode, and
// on m_finishResult being -1 until a grab has been corrected.
CVhWenda2eth::CVhWenda2eth()
    : m_lastGetDId(0),
      m_imagePackets(0),
      m_protocolVersion(-1),
      m_leds(-1),
      m_intraMode(-1),
      m_serial(0),
      m_unpackerReady(false),
      m_binning(2),
      m_boxMode(-1),
      m_kV(0),
      m_mA(0),
      m_expTimeMs(0),
      m_valuesValid(0),
      m_dap(-1),
      m_logScale(0),
      m_relExposure(0),
      m_exposureIndex(0),
      m_exposuresLeft(0),
      m_lutShift(0),
      m_logMin(0),
      m_verMajor(0),
      m_verMinor(0),
      m_verBugfix(0),
      m_verBuild(0),
      m_dapGeometry(0),
      m_status(VEXIL_GRAB_NOT_READY),
      m_threadDone(true),
      m_grabState(kGrabIdle),
      m_badMap(nullptr),
      m_gainMap(nullptr),
      m_gainNorm(0),
      m_calX0(0),
      m_calY0(0),
      m_calX1(0),
      m_calY1(0),
      m_stopRequested(false),
      m_inPass(false),
      m_modeSeen(false),
      m_finishResult(-1),
      m_packet(new unsigned char[PACKET_BUFFER])
{
    std::memset(m_deviceVersion, 0, sizeof m_deviceVersion);
    InitializeTables();
    m_nSelectedModeIndex = 0;
    // The link asks this during its waits, which is how a finish or a stop on the host's side gets
    // a blocked grab thread moving.
    m_loader.setCancel([this] { return linkCancelled(); });
}

CVhWenda2eth::~CVhWenda2eth()
{
    // The thread uses the link and the frames, so it has to be joined before either goes away.
    stopCapture();
    // The front end unselects (and says goodbye) first; a descriptor is never left behind.
    m_loader.Close(false);
    delete[] m_badMap;
    delete[] m_gainMap;
}

// Copies kModes into the base class's table, where the rest of the driver reads the sizes. Raw and
// calibrated sizes are equal here, and each threshold can be overridden in the ini file.
void CVhWenda2eth::InitializeTables()
{
    std::snprintf(m_szDevName, sizeof m_szDevName, "%s", "Varnholt WENDA2 ETHERNET");
    m_nDevType = 3;
    m_nDevSubType = 3;
    m_nMaxMode = static_cast<int16_t>(kModeCount);
    m_nMaxProg = 1;
    for (int i = 0; i < m_nMaxMode; ++i) {
        const WendaMode& w = kModes[i];
        ModeEntry& m = m_modeTable[i];
        m = ModeEntry{};
        m.nMode = w.binning;
        m.nRawWidth = m.nCalWidth = w.width;
        m.nRawHeight = m.nCalHeight = w.height;
        m.nPixelSizeH = m.nPixelSizeV = w.pixelUm;
        m.nPixelDepth = 12;
        m.nScanDir = 1;
        m.uSensorType = w.sensorType;
        m.uAutoExpThreshold =
            static_cast<int16_t>(VexilIni::getInt(kParamSection, w.thresholdKey, w.thresholdDefault));
    }
}

// Clears the calibration choice and the serial number before the base class runs its own
// initialization.
void CVhWenda2eth::initializeDevice()
{
    m_bCalibrationOn = 0;
    m_serial = 0;
    CVhDevice::initializeDevice();
}

// ---------------------------------------------------------------------------------------------------------
// Configuration

int CVhWenda2eth::set_clientname()
{
    // load_map looks the box up by these two names, so this has to run before load_config.
    CVhWenda2ethLoader::readWorkstationNames(m_clientName, m_computerName);
    return 1;
}

bool CVhWenda2eth::load_map(const std::string& path)
{
    return CVhWenda2ethLoader::findConfiguredUrl(path, m_clientName, m_computerName, "Wenda", m_url);
}

// Finds the box's URL and builds the pattern for calibration files. It returns false when there is
// no configuration directory or no entry for this workstation; the log is louder only when the
// intraoral device is really in use here.
bool CVhWenda2eth::load_config()
{
    const bool inUse = intraInUse();
    m_configFile = VexilIni::getDirConfigFiles();
    // A path of one character or less counts as not configured.
    if (m_configFile.size() <= 1) {
        if (inUse)
            VLOG(LS_NOTE, "Wenda2 ethernet was not configured properly with VexilConfig");
        else
            VLOG(LS_TRACE, "Wenda2 ethernet was not configured properly with VexilConfig");
        return false;
    }
    // The name is appended without a separator, so the configured directory has to end with one.
    // The same goes for the calibration pattern below.
    m_configFile += kConfigFileName;
    if (!load_map(m_configFile)) {
        if (inUse)
            VLOG(LS_NOTE, "Wenda2 ethernet was not configured properly with VexilConfig");
        else
            VLOG(LS_TRACE, "Wenda2 ethernet was not configured with VexilConfig");
        return false;
    }
    m_calibFilePattern = VexilIni::getDirCalibFiles();
    if (m_calibFilePattern.size() <= 1) {
        m_calibFilePattern = VexilIni::getDirRootReadOnly();
        if (inUse)
            VLOG(LS_WARN, "Calibration File Path was not configured, using temp-dir as default instead.");
    }
    // The %d stays in the string as a printf placeholder, so the member holds a pattern and not
    // the name of a file.
    m_calibFilePattern += "%d.cal";
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Selection

short CVhWenda2eth::selectDev()
{
    // The demo has no box: it reads its image from disk and leaves link and grab state alone.
    if (UseDbImage())
        return ReadDbImage();
    set_clientname();
    // The result is not checked here: without a usable URL it is Connect that fails, and its code
    // goes back to the caller.
    load_config();
    m_status = VEXIL_GRAB_NOT_READY;
    m_threadDone = true;
    m_grabState = kGrabIdle;
    const short rc = m_loader.Connect(m_url.c_str(), CVhWenda2ethLoader::KIND_INTRA_BOX);
    if (rc != VEXIL_OK) {
        // A box that refused the handshake is left at once (one that went silent is closed already).
        CVhWenda2ethLoader::WaitBudget budget(m_loader, kGoodbyeMs);
        m_loader.Close(true);
        return rc;
    }
    // Cleared first and filled with at most one byte less than its size, so the text always ends
    // in a zero whatever the box sent.
    std::memset(m_deviceVersion, 0, sizeof m_deviceVersion);
    std::memcpy(m_deviceVersion, m_loader.version(),
                std::min(sizeof m_deviceVersion - 1, static_cast<std::size_t>(CVhWenda2ethLoader::VERSION_BYTES)));
    VLOG(LS_INFO, "Device Wenda2 ethernet selected");
    return VEXIL_OK;
}

// Ends a running grab, then the box's stream, then the link. The thread has to be gone before
// StopStreaming, as otherwise two threads would read from the same link.
short CVhWenda2eth::unselectDev()
{
    m_grabState = kGrabIdle;
    stopCapture();
    // A box that answers gets its goodbye; one that does not costs no more than this.
    CVhWenda2ethLoader::WaitBudget budget(m_loader, kGoodbyeMs);
    m_loader.StopStreaming();
    ModuleVer version;
    const std::string text(m_deviceVersion, strnlen(m_deviceVersion, sizeof m_deviceVersion));
    // A version text that cannot be parsed counts as too old for the reboot command.
    const bool parsed = version.assign(text) > 0;
    if (parsed && version >= ModuleVer(1, 5, 0, 0, 0, ModuleVer::BP_NONE) &&
        VexilIni::getInt("WENDA2", "RebootAfterGrab", 0) != 0) {
        m_loader.Reboot();
        // A box told to reboot gets no goodbye; in the other branch Close(true) says it.
        m_loader.Close(false);
    } else {
        m_loader.Close(true);
    }
    VLOG(LS_INFO, "Device Wenda2 ethernet unselected");
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Grab thread and its stop

bool CVhWenda2eth::linkCancelled() const
{
    // A stop cuts every wait. A finished grab cuts waits only while packets are being read: the
    // thread's own stop exchange with the box comes after that, with the grab already idle, and
    // must be able to run to its end.
    return m_stopRequested.load() || (m_inPass.load() && m_grabState.load() != kGrabRunning);
}

// Clears m_thread after the join, so a second call finds nothing to do. It waits as long as the
// thread runs; callers therefore first set m_grabState to idle or request a stop.
void CVhWenda2eth::joinCapture()
{
    if (!m_thread)
        return;
    m_thread->join();
    m_thread.reset();
}

// Makes the grab thread leave without a word to the box. Ending the box's stream is left to the
// caller, as unselectDev and takeLink do with StopStreaming.
void CVhWenda2eth::stopCapture()
{
    if (!m_thread)
        return;
    {
        // The flag is set under the mutex that pause waits with; otherwise a pause that has just
        // checked the flag could miss the notification and sleep its full time.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopRequested = true;
    }
    m_stopCv.notify_all();
    joinCapture();
    // The API thread's own link work after this must not be cut.
    std::lock_guard<std::mutex> lock(m_stopMutex);
    // Left set, the flag would make linkCancelled true for good and cut the commands that follow
    // on the host's thread.
    m_stopRequested = false;
}

// Waits up to the given time and returns true when it passed in full, false when a stop was
// requested. A negative time counts as zero.
bool CVhWenda2eth::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)),
                              [this] { return m_stopRequested.load(); });
}

// Ends the stream of a box that has not begun an image. What it sent before the stop took effect
// is flushed, so that the link can be kept and the next command does not read old packets as its
// reply.
void CVhWenda2eth::stopBoxStream()
{
    if (m_loader.StopStreaming()) {
        m_loader.FlushData(vhdev::wendaTiming().flushUs);
        return;
    }
    // No goodbye on a box that did not stop: the next grab connects afresh.
    m_loader.NotStreaming();
    m_loader.Close(false);
}

// For a stream that can no longer be followed packet by packet: the link is given up in any case,
// unlike in stopBoxStream. It does nothing when the link is closed already.
void CVhWenda2eth::dropStream(const char* why)
{
    if (!m_loader.isOpen())
        return;
    VLOG(LS_NOTE, "%s: the box is told to stop and the link is closed.", why);
    m_loader.SendStop();
    m_loader.NotStreaming();
    m_loader.Close(false);
}

// Runs one grab, pass by pass, until the image is in, an error ends it, or the host finishes or
// stops it. It leaves its result in m_status and touches neither m_thread nor the calibration.
void CVhWenda2eth::GrabThread()
{
    try {
        for (;;) {
            // Checked before the grab state, as a stop must not start a stop exchange with the box
            // here.
            if (m_stopRequested)
                break;
            if (m_grabState != kGrabRunning) {
                // Finished by the host or by the image in the PC: a box still waiting for its
                // exposure is told to stop; one in the middle of the image cannot be stopped in step.
                if (!m_imageBegun)
                    stopBoxStream();
                else if (m_loader.isStreaming())
                    dropStream("Grab finished in the middle of the image");
                break;
            }
            // Packet errors come back as codes. m_status is set again from the return value, so
            // the host sees the same result that decides the next step below.
            const short rc = ThreadGetDeviceStatus();
            m_status = rc;
            if (rc == VEXIL_OK) {
                // No break here: the next turn finds the grab idle and takes the branch above.
                // After a whole image the link no longer streams and the thread just ends; after
                // an "image in PC" without image data the box is still told to stop.
                m_grabState = kGrabIdle;
            } else if (rc == VEXIL_TRANSFER_ERROR) {
                m_grabState = kGrabIdle;
                VLOG(LS_ERR, "Wenda2 ethernet transfer error");
                break;
            } else if (rc == VEXIL_DEV_NOT_PRESENT || rc == VEXIL_CONNECTION_TO_SENSOR_IS_BAD ||
                       rc == VEXIL_XRAY_BUSY) {
                // The box ended the stream with its error: that is the grab's result.
                m_grabState = kGrabIdle;
                break;
            } else {
                std::this_thread::yield();
            }
        }
    } catch (const std::exception& e) {
        // An exception leaving the thread function would end the whole process, so it is turned
        // into a failed grab.
        VLOG(LS_ERR, "Wenda2 grab thread failed: %s", e.what());
        m_status = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        m_grabState = kGrabIdle;
    } catch (...) {
        VLOG(LS_ERR, "Wenda2 grab thread failed.");
        m_status = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        m_grabState = kGrabIdle;
    }
    // Set before m_threadDone, so that whoever sees the thread done also sees that there is no
    // image. A grab the host ended early keeps a "not ready" or "busy" status here, and
    // finishGrabbing judges it.
    const short last = m_status;
    if (last == VEXIL_TRANSFER_ERROR || last == VEXIL_XRAY_BUSY || last == VEXIL_CONNECTION_TO_SENSOR_IS_BAD ||
        last == VEXIL_DEV_NOT_PRESENT)
        m_captureFailed = true;
    m_threadDone = true;
}

// Does one pass of the packet reader and maps its outcome to a device status. PACKET_REFUSED is
// internal to the reader and leaves here as VEXIL_TRANSFER_ERROR.
short CVhWenda2eth::ThreadGetDeviceStatus()
{
    if (!m_loader.isStreaming()) {
        VLOG(LS_ERR, "Not streaming");
        return VEXIL_TRANSFER_ERROR;
    }
    if (!m_loader.isOpen()) {
        VLOG(LS_ERR, "Wenda2 stream without a connection");
        return VEXIL_TRANSFER_ERROR;
    }
    // Lets the packet reader work on the link without knowing it, and notes the time of each
    // receive that brought bytes for the silence check below.
    struct Source : PacketSource {
        Source(CVhWenda2ethLoader& l, std::atomic<long long>& t) : link(l), lastData(t) {}
        int waiting() override { return link.DataWaiting(); }
        int get(char* buffer, int n) override
        {
            const int got = link.GetData(buffer, n);
            if (got > 0)
                lastData = nowMs();
            return got;
        }
        bool cut() const override { return link.cancelled(); }
        CVhWenda2ethLoader& link;
        std::atomic<long long>& lastData;
    } source(m_loader, m_lastDataMs);
    // Only between these two lines does a finish by the host cut the link's waits.
    m_inPass = true;
    const short rc = readPackets(source);
    m_inPass = false;
    if (rc == PACKET_REFUSED) {
        // The stream is out of step with what the device can take: nothing more of it is read.
        dropStream("Wenda2 stream refused");
        m_status = VEXIL_TRANSFER_ERROR;
        return VEXIL_TRANSFER_ERROR;
    }
    // Between the packets of an image the box never pauses for long: one silent for a reply's limit
    // is gone.
    if ((rc == VEXIL_GRAB_NOT_READY || rc == VEXIL_GRAB_BUSY) && m_imageBegun &&
        nowMs() - m_lastDataMs.load() > vhdev::wendaTiming().replyLimitMs && !linkCancelled()) {
        // The check applies only once the image has begun: before that the box may wait for the
        // exposure as long as it likes. A requested stop is not taken for silence.
        VLOG(LS_ERR, "Wenda2 box silent in the middle of the image");
        m_loader.NotStreaming();
        m_loader.Close(false);
        m_status = VEXIL_TRANSFER_ERROR;
        return VEXIL_TRANSFER_ERROR;
    }
    return rc;
}

// Wraps readStream so that each way out of it, errors included, flushes the unpacker. The write
// lock keeps readers of the image from seeing a frame half written.
short CVhWenda2eth::readPackets(PacketSource& source)
{
    const short rc = readStream(source);
    // Whatever came of the image is in the frames when a pass ends.
    if (m_unpackerReady) {
        lockWriteImage();
        m_unpacker.flush();
        unlockWriteImage();
    }
    return rc;
}

// Reads packets until nothing is waiting, a packet ends the pass, or the stream breaks. Each
// packet has a three-byte header, the type and then a big-endian length that counts the header
// too.
short CVhWenda2eth::readStream(PacketSource& source)
{
    for (;;) {
        const int w = source.waiting();
        if (w == 0)
            return m_status;
        if (w < 0) {
            // A failed wait is a broken link, not the end of the image.
            VLOG(LS_ERR, "Wenda2 stream wait failed");
            m_status = VEXIL_TRANSFER_ERROR;
            return VEXIL_TRANSFER_ERROR;
        }
        // The type byte is fetched alone and the length after it. A failed second read adds
        // nothing, so it ends as a short header below.
        unsigned char header[3];
        int got = source.get(reinterpret_cast<char*>(header), 1);
        if (got == 1)
            got += std::max(0, source.get(reinterpret_cast<char*>(header) + 1, 2));
        // Too few bytes mean one of two things: the host cut the wait, which is no error and keeps
        // the status, or the link failed, went silent or was closed.
        if (got < 3) {
            if (got >= 0 && source.cut())
                return m_status;
            VLOG(LS_ERR, got < 0                    ? "Wenda2 stream receive failed"
                         : m_loader.peerWentSilent() ? "Wenda2 box silent inside a packet"
                                                     : "Wenda2 stream closed by the box");
            m_status = VEXIL_TRANSFER_ERROR;
            return VEXIL_TRANSFER_ERROR;
        }
        const int type = header[0];
        // Bytes 5, 4, 3 give type 5 and length 4 * 256 + 3 = 1027, so 1024 bytes of payload
        // follow. A length of 3 or less means a packet without payload.
        const int length = header[1] << 8 | header[2];
        const int payload = length > 3 ? length - 3 : 0;
        // From the first image byte on a stop leaves the image unfinished.
        if ((type == 3 || type == 5) && payload > 0 && m_modeSeen)
            m_imageBegun = true;
        // Checked before a single payload byte is read: m_packet holds PACKET_BUFFER bytes and the
        // length comes straight from the wire. Skipping the packet is no way out, so the whole
        // stream is refused.
        if (payload > PACKET_BUFFER) {
            VLOG(LS_ERR, "Wenda2 packet of %d bytes refused, type %d.", payload, type);
            return PACKET_REFUSED;
        }
        if (payload > 0) {
            // The buffer is reused for each packet and not cleared, so only the first payload
            // bytes belong to this one.
            const int n = source.get(reinterpret_cast<char*>(m_packet.get()), payload);
            if (n < payload) {
                if (n >= 0 && source.cut())
                    return m_status;
                VLOG(LS_ERR, n < 0                ? "Wenda2 stream receive failed"
                             : m_loader.peerWentSilent() ? "Wenda2 box silent inside a packet"
                                                         : "Wenda2 stream closed by the box");
                m_status = VEXIL_TRANSFER_ERROR;
                return VEXIL_TRANSFER_ERROR;
            }
        }
        // Stands as the result unless the packet sets another one.
        short result = m_status;
        if (handlePacket(type, m_packet.get(), payload, result))
            return result;
    }
}

// Acts on one packet. True ends the pass and hands result to the grab thread; false lets
// readStream go on with the next packet, in which case result is not used. Image and exposure
// value packets return false, so a download runs on without leaving the reader.
bool CVhWenda2eth::handlePacket(int type, const unsigned char* p, int length, short& result)
{
    // A value packet without its value is ignored: the buffer holds an older packet's bytes.
    static const int kValueBytes[] = {1, 3, 2, 0, 0, 0, 0, 1, 1, 2, 1, 1, 1, 1, 1};
    if (type < 15 && length < kValueBytes[type]) {
        VLOG(LS_WARN, "Wenda2 packet %d without its value", type);
        result = m_status;
        return type <= 2;
    }
    switch (type) {
    case 0: {
        // Only the low four bits are the mode, so 0 to 15 can arrive while the table has rows 0 to
        // 5. The check below keeps m_boxMode a valid index into m_modeTable.
        const int mode = p[0] & 0x0F;
        if (m_unpackerReady) {
            // The frames are laid out for the mode the image started in.
            VLOG(LS_ERR, "Wenda2 box mode %d inside the image", mode);
            result = PACKET_REFUSED;
            return true;
        }
        if (mode >= kModeCount) {
            VLOG(LS_ERR, "Wenda2 box mode %d unknown", mode);
            result = PACKET_REFUSED;
            return true;
        }
        // m_boxMode outlives the grab, so it may still hold the last grab's mode. m_modeSeen is
        // what tells whether this grab's box has named one.
        m_boxMode = mode;
        m_modeSeen = true;
        result = m_status;
        return true;
    }
    case 1:
        // Three bytes, highest first: 1, 2, 3 give 65536 + 512 + 3 = 66051.
        m_serial = static_cast<int64_t>(p[0]) << 16 | static_cast<int64_t>(p[1]) << 8 | p[2];
        result = m_status;
        return true;
    case 2: {
        // States 0 to 2 mean that the box is not ready for an exposure, 3 to 7 that the grab is
        // under way. Other values are skipped and leave m_status as it was.
        const int s = p[0] << 8 | p[1];
        switch (s) {
        case 0: VLOG(LS_INFO, "wenda not found"); m_status = VEXIL_GRAB_NOT_READY; break;
        case 1: VLOG(LS_INFO, "Wenda2 status: no sensor connected"); m_status = VEXIL_GRAB_NOT_READY; break;
        case 2: VLOG(LS_INFO, "Wenda2 status: idle"); m_status = VEXIL_GRAB_NOT_READY; break;
        case 3: VLOG(LS_INFO, "Wenda2 status: ready"); m_status = VEXIL_GRAB_BUSY; break;
        case 4:
        case 5:
        case 6:
        case 7: m_status = VEXIL_GRAB_BUSY; break;
        default: return false;
        }
        result = m_status;
        return true;
    }
    case 3:
    case 5: {
        // Without the mode the frame size is unknown, and without frames there is nowhere to write
        // to.
        if (!m_modeSeen || m_boxMode < 0 || !m_pImage || !m_pWorkBuf) {
            VLOG(LS_ERR, "Wenda2 image data before the box mode");
            result = PACKET_REFUSED;
            return true;
        }
        // Set up by the first data packet and not by initGrabbing, since only then is the box's
        // mode known. From here on a new mode packet is refused.
        if (!m_unpackerReady) {
            const ModeEntry& m = m_modeTable[m_boxMode];
            m_unpacker.init(m.nRawWidth, m.nRawHeight, m_pImage, m_pWorkBuf);
            m_unpackerReady = true;
            logWallClock("Start Download secs %d, usecs %d");
        }
        ++m_imagePackets;
        lockWriteImage();
        // Only whole bursts are unpacked; bytes left over at the end of a packet are dropped and
        // not carried into the next one.
        m_unpacker.unpackBursts(p, length / Wenda2ethImageUnpacker::BURST);
        unlockWriteImage();
        return false;
    }
    case 4: {
        const char* chars = reinterpret_cast<const char*>(p);
        // The text need not end in a zero, so its length is bounded by the payload.
        const std::string text(chars, strnlen(chars, static_cast<std::size_t>(length)));
        VLOG(LS_ERR, "ERROR: %s", text.c_str());
        // The box has ended the stream by itself, so the link must no longer count as streaming,
        // or later commands would be held back.
        m_loader.NotStreaming();
        m_status = text.find("BUSY") != std::string::npos ? VEXIL_XRAY_BUSY : VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
        result = m_status;
        return true;
    }
    case 6:
        VLOG(LS_INFO, "Wenda2 status: image in PC");
        logWallClock("Stop Download secs %d, usecs%d");
        m_loader.NotStreaming();
        // The last pixels may still sit in the unpacker, so it is flushed before it is asked
        // whether both frames are whole. Without any image data this is skipped and the status
        // becomes VEXIL_OK; finishGrabbing then sees from m_imageBegun that there is no image.
        if (m_unpackerReady) {
            lockWriteImage();
            m_unpacker.flush();
            const bool whole = m_unpacker.complete();
            unlockWriteImage();
            if (!whole) {
                // Begun but not whole: never a finished image.
                VLOG(LS_ERR, "Wenda2 image in PC before both frames came whole");
                m_status = VEXIL_TRANSFER_ERROR;
                result = VEXIL_TRANSFER_ERROR;
                return true;
            }
        }
        m_status = VEXIL_OK;
        result = VEXIL_OK;
        return true;
    case 7:
        m_kV = p[0];
        VLOG(LS_INFO, "%d kV", static_cast<int>(p[0]));
        return false;
    case 8:
        m_mA = p[0];
        VLOG(LS_INFO, "%d mA", static_cast<int>(p[0]));
        return false;
    case 9:
        // Big-endian: 1 and 244 give 256 + 244 = 500 ms.
        m_expTimeMs = p[0] << 8 | p[1];
        VLOG(LS_INFO, "exptime %d ms", m_expTimeMs.load());
        return false;
    case 10: return false;
    case 11:
        m_leds = p[0];
        VLOG(LS_INFO, "Varnholt Intra Leds %d", static_cast<int>(p[0]));
        return false;
    case 12:
        m_intraMode = p[0];
        VLOG(LS_INFO, "Varnholt Intra Mode %d", static_cast<int>(p[0]));
        return false;
    case 13:
        m_protocolVersion = p[0];
        VLOG(LS_INFO, "Varnholt Intra protocol Version %d", static_cast<int>(p[0]));
        return false;
    case 14:
        // While a grab runs, exposureDone answers from this count instead of asking the box.
        m_exposuresLeft = p[0];
        VLOG(LS_INFO, "Exposures left: %d", static_cast<int>(p[0]));
        return false;
    default: VLOG(LS_WARN, "unknown packet"); return false;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Grab

bool CVhWenda2eth::allocateFrames()
{
    int w = 0;
    int h = 0;
    for (int i = 0; i < m_nMaxMode; ++i) {
        w = std::max<int>(w, m_modeTable[i].nRawWidth);
        h = std::max<int>(h, m_modeTable[i].nRawHeight);
    }
    // Largest width times largest height, here 1952 * 1400 = 2732800 pixels, which holds each mode
    // in the table. The mode the box will report is not known yet.
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    delete[] m_pRawImage;
    m_pRawImage = nullptr;
    // The frames are always of the table's largest size: a second grab zeroes them instead of
    // mapping fresh memory, whose first touch costs far more than the clearing.
    if (!m_pImage || !m_pWorkBuf) {
        delete[] m_pImage;
        delete[] m_pWorkBuf;
        m_pImage = m_pWorkBuf = nullptr;
        // Owned by the smart pointers until both allocations have worked, so a failure frees the
        // first one and leaves both members null for the next try.
        std::unique_ptr<unsigned short[]> image = vhdev::allocate<unsigned short>(n);
        std::unique_ptr<unsigned short[]> dark = image ? vhdev::allocate<unsigned short>(n) : nullptr;
        if (!image || !dark)
            return false;
        m_pImage = image.release();
        m_pWorkBuf = dark.release();
    }
    std::memset(m_pImage, 0, n * sizeof *m_pImage);
    std::memset(m_pWorkBuf, 0, n * sizeof *m_pWorkBuf);
    return true;
}

// Gives the grab an open link that does not stream: the kept one after a stop and flush, a fresh
// one if the box would not stop, or a full selectDev if there was none. reused is true only for a
// kept link that is still open, and tells the caller that it is untested.
short CVhWenda2eth::takeLink(bool& reused)
{
    reused = false;
    if (m_loader.isOpen()) {
        VLOGC(LS_TRACE, LC_SOCK, "Already connected");
        if (m_loader.StopStreaming()) {
            VLOGC(LS_TRACE, LC_SOCK, "Disconnect ok");
            m_loader.FlushData(vhdev::wendaTiming().flushUs);
            VLOGC(LS_TRACE, LC_SOCK, "Data Flushed");
            reused = m_loader.isOpen();
            return VEXIL_OK;
        }
        VLOGC(LS_ERR, LC_SOCK, "Disconnect failed");
        m_loader.Close(false);
        VLOGC(LS_TRACE, LC_SOCK, "Closed");
        m_loader.NotStreaming();
        if (m_loader.peerWentSilent()) {
            // Not a box that streamed on: a box that stopped answering. The next grab connects afresh.
            VLOG(LS_ERR, "CVhWenda2eth::initGrabbing fail, the box does not answer");
            return VEXIL_DEV_NOT_PRESENT;
        }
        CVhWenda2ethLoader::WaitBudget budget(m_loader, kReconnectMs);
        const short rc = m_loader.Connect(nullptr, CVhWenda2ethLoader::KIND_INTRA_BOX);
        if (rc != VEXIL_OK) {
            m_loader.Close(false);
            VLOG(LS_ERR, "CVhWenda2eth::initGrabbing fail, %d", rc);
            return rc;
        }
        VLOGC(LS_TRACE, LC_SOCK, "Connected");
        return VEXIL_OK;
    }
    VLOGC(LS_TRACE, LC_COM, "Connecting to box");
    const short rc = selectDev();
    // Only the link state is reset here; selectDev has already set status and grab state back.
    m_loader.NotStreaming();
    // A box that is away ends the grab here with the link's code (the demo has no link).
    if (rc != VEXIL_OK && !UseDbImage()) {
        VLOG(LS_ERR, "CVhWenda2eth::initGrabbing fail, %d", rc);
        return rc;
    }
    VLOGC(LS_TRACE, LC_COM, "Connecting ok");
    return VEXIL_OK;
}

// Sends the whole setup as text commands, each of which has to be answered before the next.
// answered turns true with the first reply, which lets the caller tell a link that was dead from
// the start from a box that failed halfway.
short CVhWenda2eth::prepareBox(bool& answered)
{
    answered = false;
    const auto send = [this, &answered](const char* command, int waitMs) {
        const bool ok = m_loader.SendCommand(command, waitMs);
        answered = answered || ok;
        return ok;
    };
    const int preheat = VexilIni::getInt(kParamSection, "PreheatTime", 500);
    // The exposure time from the ini file is capped at 2047 before it is sent; a lower value
    // passes unchanged.
    const int exposure = std::min(VexilIni::getInt(kParamSection, "ExposureTime", 500), 2047);
    const int autoExp = VexilIni::getInt(kParamSection, "AutoExpEnabled", 1);
    char cmd[64];
    // Each mode gets its threshold and exposure time, not just the selected one, because the box
    // reports which mode it uses only later. With the default settings the first command is "sthr
    // 0 320".
    for (int j = 0; j < m_nMaxMode; ++j) {
        std::snprintf(cmd, sizeof cmd, "sthr %d %d\r\n", j, static_cast<int>(m_modeTable[j].uAutoExpThreshold));
        if (!send(cmd, kCommandWaitMs))
            return VEXIL_DEV_NOT_PRESENT;
        std::snprintf(cmd, sizeof cmd, "sexp %d %d\r\n", j, exposure);
        if (!send(cmd, kCommandWaitMs))
            return VEXIL_DEV_NOT_PRESENT;
    }
    std::snprintf(cmd, sizeof cmd, "saem %d\r\n", autoExp);
    if (!send(cmd, kCommandWaitMs))
        return VEXIL_DEV_NOT_PRESENT;
    if (!send("calb 1\r\n", kCommandWaitMs))
        return VEXIL_DEV_NOT_PRESENT;
    std::snprintf(cmd, sizeof cmd, "binn %d\r\n", m_binning);
    if (!send(cmd, kCommandWaitMs))
        return VEXIL_DEV_NOT_PRESENT;
    std::snprintf(cmd, sizeof cmd, "sprh %d\r\n", preheat);
    // The preheat time is the one setting whose failure does not end the grab.
    send(cmd, kCommandWaitMs);

    // Marks the values as unknown before the box starts over, so that those of the last exposure
    // are not taken for this one.
    m_kV = -1;
    m_mA = -1;
    m_expTimeMs = -1;
    if (!send("init\r\n", kInitWaitMs))
        return VEXIL_DEV_NOT_PRESENT;
    return VEXIL_OK;
}

// Starts a grab. The order matters: old thread out, state reset, link, frames, box setup, request,
// and the new thread last, as it takes over reading from the link.
short CVhWenda2eth::initGrabbing(session::GrabType type, bool)
{
    // One grab thread at a time: a grab the host did not finish ends here.
    m_grabState = kGrabIdle;
    stopCapture();

    m_imagePackets = 0;
    m_imageBegun = false;
    m_dap = -1;
    m_exposuresLeft = 1;
    m_gamma_used = 0;
    m_DICE = 0;
    m_nGrabValue = 0;
    m_captureFailed = false;
    // A link kept from the last grab may have died with a box that restarted or went away meanwhile:
    // its first command finds that out.
    bool reused = false;
    const short link = takeLink(reused);
    if (link != VEXIL_OK)
        return link;
    // Makes the first data packet of this grab set the unpacker up anew, and allows the box to
    // name a new mode.
    m_unpackerReady = false;
    m_modeSeen = false;
    m_finishResult = -1;
    if (UseDbImage()) {
        InitDbGrabbing();
        return VEXIL_OK;
    }
    // Kept for finishGrabbing, which corrects the image only when this is not zero.
    m_bCalibrationOn = grabTypeToLegacy(type);
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    m_fixed_level_high = m_clip_level_high_used = m_fixed_level_low = m_clip_level_low_used =
        static_cast<uint16_t>(NO_VALUE);
    m_magnification = NO_VALUE;
    m_nDbCountdown = 0;
    const short cal =
        ConfigureCalibration(static_cast<short>(m_nSelectedModeIndex), static_cast<short>(m_bCalibrationOn));
    if (cal != VEXIL_OK) {
        VLOG(LS_ERR, "CVhWenda2eth::initGrabbing fail, %d", cal);
        return cal;
    }
    if (!allocateFrames()) {
        VLOG(LS_FATAL, "initGrabbing fail, %d, VEXIL_OUT_OF_MEMORY", VEXIL_OUT_OF_MEMORY);
        return VEXIL_OUT_OF_MEMORY;
    }

    bool answered = false;
    short rc = prepareBox(answered);
    // Four signs together point to a kept link that died: it was reused, no command was answered,
    // it is closed now, and the box did not just fall silent. A second failure goes back to the
    // caller, so there is no loop.
    if (rc != VEXIL_OK && reused && !answered && !m_loader.isOpen() && !m_loader.peerWentSilent()) {
        // The box closed the kept link (it restarted or went away since the last grab): opened once
        // more, so that a box that is back serves this grab. A silent box is not waited on again.
        VLOGC(LS_NOTE, LC_SOCK, "The box closed the link since the last grab, connecting again");
        m_loader.NotStreaming();
        rc = takeLink(reused);
        if (rc != VEXIL_OK)
            return rc;
        rc = prepareBox(answered);
    }
    if (rc != VEXIL_OK)
        return rc;
    if (!m_loader.Request())
        return VEXIL_DEV_NOT_PRESENT;

    // All of this has to be set before the thread starts. With the grab still idle the thread
    // would take it as finished and stop the box at once, and an old m_lastDataMs could look like
    // a silent box.
    m_status = VEXIL_GRAB_NOT_READY;
    m_grabState = kGrabRunning;
    m_threadDone = false;
    m_lastDataMs = nowMs();
    m_thread = std::make_unique<utils::OwnedThread>();
    m_thread->start([this] { GrabThread(); });
    pause(vhdev::wendaTiming().settleMs);
    parseDeviceVersionNumber();
    return VEXIL_OK;
}

void CVhWenda2eth::parseDeviceVersionNumber()
{
    const std::string text(m_deviceVersion, strnlen(m_deviceVersion, sizeof m_deviceVersion));
    int32_t* const targets[] = {&m_verMajor, &m_verMinor, &m_verBugfix, &m_verBuild};
    std::size_t pos = 0;
    for (int32_t* t : targets) {
        if (pos > text.size())
            break;
        const std::size_t dot = text.find('.', pos);
        const std::string piece = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (piece.empty() && dot == std::string::npos)
            break;
        *t = std::atoi(piece.c_str());
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
}

// Returns the thread's last status without waiting. Progress is reported only by the demo; with a
// real box it stays 0.
short CVhWenda2eth::getDeviceStatus(short* progress)
{
    if (!progress)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *progress = 0;
    if (!UseDbImage())
        return m_status;
    const short rc = GetDbDeviceStatus(progress);
    if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
        VLOG(LS_ERR, "getDeviceStatus fail, %d (1)", rc);
    return rc;
}

// Ends the grab and makes the image ready. Each way out without a usable image sets
// m_captureFailed, except the check for the library's initialization, so that getImage and
// saveImage do not hand out leftovers.
short CVhWenda2eth::finishGrabbing()
{
    m_nDevState = 1;
    // Set before the join: a thread still waiting for the exposure leaves only when it sees this.
    m_grabState = kGrabIdle;
    if (UseDbImage())
        return VEXIL_OK;
    // The thread ends within one pass of the packet reader (its waits end on the finish).
    joinCapture();
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    // Still -1 means that this object has never received a mode packet.
    if (m_boxMode < 0) {
        m_captureFailed = true;
        return VEXIL_DEV_NOT_PRESENT;
    }
    // A broken or refused stream is never reported as a finished image.
    const short last = m_status;
    if (last == VEXIL_TRANSFER_ERROR || last == VEXIL_XRAY_BUSY || last == VEXIL_CONNECTION_TO_SENSOR_IS_BAD) {
        VLOG(LS_ERR, "CVhWenda2eth::finishGrabbing fail, %d", last);
        m_captureFailed = true;
        return last;
    }
    // Finished before any image data: the box never began an image, so there is none to hand out.
    if (!m_imageBegun) {
        m_captureFailed = true;
        return VEXIL_OK;
    }
    // The image had begun, but the host finished before the box reported it complete.
    if (last != VEXIL_OK) {
        VLOG(LS_ERR, "The image did not come whole, VEXIL_TRANSFER_ERROR");
        m_captureFailed = true;
        return VEXIL_TRANSFER_ERROR;
    }
    // The correction works in place: a second finish of the same grab must not correct it again.
    if (m_finishResult >= 0)
        return m_finishResult;

    // From here on the mode is the one the box really used, and it selects the image size for what
    // follows.
    m_nSelectedModeIndex = m_boxMode;
    m_magnification = 106;
    short rc = VEXIL_OK;
    if (m_bCalibrationOn != 0) {
        // Without calibration data the frame stays uncorrected and the code says so, but
        // m_captureFailed is not set, so the raw image can still be fetched.
        if (!load_calibration(m_binning)) {
            VLOG(LS_ERR, "The calibration file not found, VEXIL_DEV_NOT_CALIBRATED");
            rc = VEXIL_DEV_NOT_CALIBRATED;
        } else {
            // Gives 10 at binning 2 and 20 at binning 1, the same stretch of the sensor, as binned
            // pixels are twice as wide.
            const uint16_t strip = static_cast<uint16_t>(20 / m_binning);
            // These steps change the frames in place and build on each other, so their order has
            // to stay: the dark frame is prepared before remove_borders takes it together with the
            // image.
            calculate_dark_average(m_pWorkBuf, strip, strip);
            remove_borders(m_pImage, m_pWorkBuf);
            remove_badpixels(m_pImage);
            const ModeEntry& m = m_modeTable[m_nSelectedModeIndex];
            saveTempImageDebug("Intra", m.nCalWidth, m.nCalHeight, m_pImage);
            cleanUpLogImages("Intra", 33, "");
            processGreyLevels();
        }
    }
    m_dap = calcDAP();
    m_finishResult = rc;
    return rc;
}

const char* CVhWenda2eth::reprcFileTag() const { return "INTRA"; }

short CVhWenda2eth::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    // The flag belongs to grabs from the box. The demo's image comes from disk, so the flag does
    // not count there.
    if (m_captureFailed && !UseDbImage()) {
        VLOG(LS_ERR, "No image: the last grab gave none.");
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhDevice::getImage(buffer, depth, skip, x, y, width, height);
}

short CVhWenda2eth::saveImage(const char* path, short* status, short format)
{
    if (m_captureFailed && !UseDbImage()) {
        VLOG(LS_ERR, "CVhWenda2eth::saveImage fail, the last grab gave no image.");
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhDevice::saveImage(path, status, format);
}

// Reports 0 whenever the library is initialized or the demo is in use. On an error the caller's
// value is left untouched.
short CVhWenda2eth::getReadyRequest(short* request)
{
    if (!request)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage() || Env::isVexilInitCalled()) {
        *request = 0;
        return VEXIL_OK;
    }
    return VEXIL_NOT_INITIALIZED;
}

// Takes the settings and ignores them; this device reports success without sending anything.
short CVhWenda2eth::programSensor(long, long, long, long, unsigned char) { return VEXIL_OK; }

// Stores only the calibration choice and ignores the mode, as the box names its mode during the
// grab.
short CVhWenda2eth::ConfigureCalibration(short, short calibration)
{
    m_bCalibrationOn = calibration;
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Exposure switch of the X-ray unit

bool CVhWenda2eth::grabbing() const { return m_grabState.load() == kGrabRunning; }

// During a grab the link belongs to the grab thread, so only the count is changed: with 0,
// exposureDone reports the exposure as done until the box sends a new count. Otherwise the box
// itself is told.
short CVhWenda2eth::exposureEnabled(short enabled)
{
    if (grabbing()) {
        m_exposuresLeft = enabled;
        return VEXIL_OK;
    }
    char rx[256];
    // A link that still streams would answer with image data: no reply.
    if (m_loader.isStreaming() || !m_loader.sendText(enabled ? "expf 1\r\n" : "expf 0\r\n") ||
        !m_loader.ReadUntilString("Ready.\r\n", rx, sizeof rx))
        return VEXIL_DEV_NOT_PRESENT;
    // A box whose software does not know the command answers with a syntax error, which is
    // reported as too old and not as a broken link.
    return std::strstr(rx, "Syntax Error") ? static_cast<short>(VEXIL_TOO_OLD_DEVICE_SW) : static_cast<short>(VEXIL_OK);
}

// Tells whether no exposure is left, from the count during a grab and by asking the box otherwise.
short CVhWenda2eth::exposureDone(short* done)
{
    if (!done)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (grabbing()) {
        *done = m_exposuresLeft <= 0 ? 1 : 0;
        return VEXIL_OK;
    }
    char rx[256];
    if (m_loader.isStreaming() || !m_loader.sendText("expc\r\n") ||
        !m_loader.ReadUntilString("Ready.\r\n", rx, sizeof rx))
        return VEXIL_OK;
    // Skips the five characters of "left:" and reads the number after them: "left: 0" gives 1
    // (done), "left: 2" gives 0.
    if (const char* left = std::strstr(rx, "left:")) {
        *done = std::atoi(left + 5) == 0 ? 1 : 0;
        return VEXIL_OK;
    }
    return std::strstr(rx, "Syntax Error") ? static_cast<short>(VEXIL_TOO_OLD_DEVICE_SW)
                                           : static_cast<short>(VEXIL_TRANSFER_ERROR);
}

// ---------------------------------------------------------------------------------------------------------

void CVhWenda2EthFactory::init() {}
void CVhWenda2EthFactory::prepareInquire() {}
int CVhWenda2EthFactory::devTypeId() const { return 5; }

// Offers the demo first if it is allowed, otherwise a device whose configuration names a box. No
// link is opened here, so a box that is switched off is still offered and shows up as missing only
// in selectDev.
void CVhWenda2EthFactory::inquireDevices(bool demoAllowed)
{
    if (demoAllowed && assignDemoSession<CVhWenda2eth>("/db_image_intra0.tif", "Intra"))
        return;
    auto* device = new CVhWenda2eth();
    device->set_clientname();
    if (device->load_config()) {
        // Only a configured device is passed on to the session; one without configuration is
        // deleted here.
        setSession(device);
        VLOG(LS_INFO, "Device Wenda2eth configured");
    } else {
        delete device;
    }
}

} // namespace vexil
