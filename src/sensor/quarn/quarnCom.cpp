/*
 * Speaks the panel's link protocol over TCP: one-line text commands with one-line replies, frames
 * as a binary header followed by raw pixels, and a firmware upload. Calls that use the link hold
 * its mutex for their whole exchange, because replies are matched to commands only by their order
 * on the stream; disconnect() is the exception. Enquiries go through sendMsg_ and exchange_, which
 * send, receive a line and parse it into a QuarnMsg. Where an answer may be left half read, the
 * link is closed, so the caller must connect again before the next command. An accepted firmware
 * upload blocks the other commands until it is verified or the link is connected or disconnected
 * anew.
 */
#include "sensor/quarn/quarnCom.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "sensor/quarn/stopRequest.h"
#include "utils/utils.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

namespace vexil::sensor::quarn {

using vexil::tcp::Err;

namespace {

// Message time is a limit for a whole reply line, while frame time is the longest gap without
// data. Retry counts are extra attempts: the default 3 gives up to four sends of a command.
const ini::IniItemSec<int> MSG_RECV_TIMEOUT_MS{"QUARN", "msgRecvTimeoutMs", 1000};
const ini::IniItemSec<int> FRAME_RECV_TIMEOUT_MS{"QUARN", "frameRecvTimeoutMs", 1000};
const ini::IniItemSec<int> MSG_RETRY_COUNT{"QUARN", "msgRetryCount", 3};
const ini::IniItemSec<int> FRAME_RETRY_COUNT{"QUARN", "frameRetryCount", 10};
const ini::IniItemSec<int> MSG_RETRY_DELAY_MS{"QUARN", "msgRetryDelayMs", 1000};

// A reply that reaches this many bytes without its "\n" ends as BUFFER_FULL in receiveLine_.
constexpr int REPLY_MAX = 999;
constexpr int FIRMWARE_REPLY_MS = 15000;
// Three little-endian 32-bit values: frame number, zero, and the count of pixel bytes that follow.
constexpr int HEADER_BYTES = 12;
// Largest side of a panel frame the link accepts (the panel has 2176 x 1792).
constexpr int kMaxPanelSide = 4096;

using Clock = std::chrono::steady_clock;

// The steady clock keeps timeouts right when the system time is changed.
int msSince(Clock::time_point t)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

short sensorCode(Err e, short fallback) { return vexil::utils::tcpErrToVexilSensor(e, fallback); }

std::string shown(const std::string& s) { return vexil::tcp::msgToTxt(s); }

// The text of a reply line before its "\n", printable, for messages that quote it themselves.
std::string lineText(const std::string& rx)
{
    // Without a "\n" find gives npos and substr takes the whole text, so a partial line can be
    // shown as well.
    const std::string q = vexil::tcp::msgToTxt(rx.substr(0, rx.find('\n')));
    // The first and last characters, the quotes msgToTxt puts around the text, are dropped because
    // the callers' messages have their own.
    return q.size() >= 2 ? q.substr(1, q.size() - 2) : q;
}

// Pauses on a thread that may be stopped; plain sleeps where nothing may cut them.
bool pause(int ms, bool stoppable)
{
    // False means that a stop cut the pause and the caller should give up its retries.
    if (stoppable)
        return pauseUnlessStopped(ms);
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

int32_t readLe32(const unsigned char* p)
{
    // The bytes are widened to unsigned before shifting, as a high byte of 0x80 or more shifted by
    // 24 would overflow a signed int. Example: 00 00 77 00 gives 0x00770000 = 7798784, the byte
    // length of a 2176 x 1792 frame.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// Zero retry counts still allow one attempt, since the loops here count retries on top of the
// first try.
QuarnTimeoutConfig& QuarnTimeoutConfig::initialize()
{
    msgRecvTimeoutMs = frameRecvTimeoutMs = msgRetryCount = frameRetryCount = msgRetryDelayMs = 0;
    return *this;
}

QuarnTimeoutConfig& QuarnTimeoutConfigIni::initialize()
{
    msgRecvTimeoutMs = VexilIni::getItem(MSG_RECV_TIMEOUT_MS);
    frameRecvTimeoutMs = VexilIni::getItem(FRAME_RECV_TIMEOUT_MS);
    msgRetryCount = VexilIni::getItem(MSG_RETRY_COUNT);
    frameRetryCount = VexilIni::getItem(FRAME_RETRY_COUNT);
    msgRetryDelayMs = VexilIni::getItem(MSG_RETRY_DELAY_MS);
    return *this;
}

// Lines end in "\n", fields are separated by spaces, and a name is separated from its value by ':'
// or '=', as in "FrameNo:3" and "sq=1".
QuarnMsg::QuarnMsg() : TextMsg("\n", ":=", " ") {}

QuarnCom::QuarnCom(const QuarnTimeoutConfig& timeouts) : m_timeouts(timeouts) {}

QuarnCom::~QuarnCom() = default;

// Waits for a running exchange to finish, so the limits never change in the middle of a command or
// a frame.
void QuarnCom::setTimeouts(const QuarnTimeoutConfig& timeouts)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    m_timeouts.msgRecvTimeoutMs = timeouts.msgRecvTimeoutMs;
    m_timeouts.frameRecvTimeoutMs = timeouts.frameRecvTimeoutMs;
    m_timeouts.msgRetryCount = timeouts.msgRetryCount;
    m_timeouts.frameRetryCount = timeouts.frameRetryCount;
    m_timeouts.msgRetryDelayMs = timeouts.msgRetryDelayMs;
}

// ---- connection

short QuarnCom::connect(const char* host, int port, int retries)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    return connect_(host, port, retries);
}

short QuarnCom::connect(const vexil::tcp::Url& url, int retries) { return connect(url.host().c_str(), url.port(), retries); }

// The caller holds the link mutex, which is not recursive; this is why connect() and reconnect()
// share this unlocked part.
short QuarnCom::connect_(const char* host, int port, int retries)
{
    // Host, port and the retry count as given are kept for reconnect(). A negative count stays
    // negative there and is resolved again from the timeouts valid at that time.
    m_host = host ? host : "";
    m_port = port;
    m_connectRetries = retries;
    // A new connection knows nothing of an earlier upload; a flag left set would make it refuse
    // every enquiry.
    m_upgrading = false;
    const int extra = retries < 0 ? m_timeouts.msgRetryCount : retries;
    short rc = VEXIL_SENSOR_CONNECT_ERROR;
    // With retries 3 there are up to four attempts, i = 0 to 3.
    for (int i = 0; i <= extra && rc != VEXIL_OK; ++i) {
        const Err e = TcpClient::connect(m_host.c_str(), port, 0);
        if (e == vexil::tcp::OK) {
            rc = VEXIL_OK;
        } else {
            VLOG(LS_ERR, "Could not connect to quarn, url: %s:%d, err: %s.", m_host.c_str(), port, vexil::tcp::toStr(e));
            rc = sensorCode(e, VEXIL_SENSOR_CONNECT_ERROR);
            // The link was closed from elsewhere during the attempt; another try would reopen what
            // that caller has just closed.
            if (e == vexil::tcp::ABORTED_BY_CLOSE)
                return rc;
        }
        // The pause also follows a successful attempt. A stop during it only leaves the loop, so a
        // connection already made still returns success.
        if (!pauseUnlessStopped(m_timeouts.msgRetryDelayMs))
            break;
    }
    return rc;
}

// Closes and opens the link under one lock, so no other command can slip in between. If closing
// fails, no new connection is tried.
short QuarnCom::reconnect()
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    const Err e = TcpClient::disconnect();
    if (e != vexil::tcp::OK) {
        VLOG(LS_ERR, "Failed to disconnect quarn, err: %s.", vexil::tcp::toStr(e));
        return sensorCode(e, VEXIL_SENSOR_DISCONNECT_ERROR);
    }
    // A copy, because connect_ assigns m_host from the pointer it is given, which must not point
    // into m_host itself.
    const std::string host = m_host;
    return connect_(host.c_str(), m_port, m_connectRetries);
}

// Takes no link mutex, so it does not wait behind an exchange that may hold it for several
// timeouts. It also ends the upload state, so that enquiries are accepted after the next connect.
short QuarnCom::disconnect()
{
    m_upgrading = false;
    const Err e = TcpClient::disconnect();
    if (e != vexil::tcp::OK) {
        VLOG(LS_ERR, "Failed to disconnect quarn, err: %s.", vexil::tcp::toStr(e));
        return sensorCode(e, VEXIL_SENSOR_DISCONNECT_ERROR);
    }
    return VEXIL_OK;
}

// ---- receiving

Err QuarnCom::receiveLine_(std::string& rx, int maxBytes, int totalMs, bool stoppable, bool& cut)
{
    cut = false;
    const Clock::time_point start = Clock::now();
    for (;;) {
        const int left = totalMs - msSince(start);
        if (left <= 0)
            return vexil::tcp::TIMEOUT;
        // Bytes from earlier slices stay in rx and count against the limit.
        const int room = maxBytes - static_cast<int>(rx.size());
        if (room <= 0)
            return vexil::tcp::BUFFER_FULL;
        const int slice = stoppable ? std::min(left, STOP_POLL_MS) : left;
        const Err e = receiveReplyUntilTime(rx, room, slice, "\n", vexil::tcp::STOP_WHEN_FULL);
        // Only a slice without a full line goes on to the stop check, so a line that has arrived
        // is delivered even when a stop is pending.
        if (e != vexil::tcp::TIMEOUT)
            return e;
        if (stoppable && isStopRequested()) {
            cut = true;
            return vexil::tcp::TIMEOUT;
        }
    }
}

// Receives n bytes with a limit on silence, not on total time: a slow transfer may run on as long
// as data keeps coming. got is valid on failure too, so the caller can continue behind the bytes
// already stored.
Err QuarnCom::receiveBytes_(char* buf, int n, int& got, int idleMs, bool& cut)
{
    got = 0;
    cut = false;
    // With a limit of 0 the idle check below would give up before the first receive.
    const int limit = std::max(idleMs, 1);
    Clock::time_point lastData = Clock::now();
    for (;;) {
        const int idle = msSince(lastData);
        if (idle >= limit)
            return vexil::tcp::TIMEOUT;
        const int slice = std::min(limit - idle, STOP_POLL_MS);
        int count = 0;
        const Err e = receiveCountUntilIdle(buf + got, count, n - got, slice);
        got += count;
        if (e != vexil::tcp::TIMEOUT)
            return e;
        // A slice that timed out after data was idle for the whole slice since its last byte.
        if (count > 0)
            lastData = Clock::now() - std::chrono::milliseconds(slice);
        if (isStopRequested()) {
            cut = true;
            return vexil::tcp::TIMEOUT;
        }
    }
}

// Used when a stop has cut a wait. The result of closing is ignored, because the caller has to see
// the cancel code in any case.
short QuarnCom::dropCutExchange_(const char* what)
{
    VLOG(LS_NOTE, "Stop requested while waiting for %s; closing the link, the rest of the answer would be read "
                  "as the next reply.",
         what);
    TcpClient::disconnect();
    return VEXIL_GRAB_CANCELLED;
}

// Hands rc back unchanged, so the caller reports the cause of the failed transfer and not the
// closing.
short QuarnCom::dropFailedTransfer_(int frameNo, short rc)
{
    VLOG(LS_NOTE, "Frame %d not downloaded; closing the link, the rest of the answer would be read as the next "
                  "reply.",
         frameNo);
    TcpClient::disconnect();
    return rc;
}

// During an upload the panel takes what arrives as firmware data, so a command line would end up
// inside the image. Each caller picks its own error code for the refusal.
bool QuarnCom::refuseWhileUpgrading_(const char* what) const
{
    if (!m_upgrading)
        return false;
    VLOG(LS_ERR, "Firmware upload in progress, %s not sent.", what);
    return true;
}

// ---- command exchange

short QuarnCom::sendMsg_(const std::string& cmd, QuarnMsg& reply, int maxReplyBytes, int timeoutMs, int retries,
                         int delayMs)
{
    // The caller holds the link mutex. Only initFirmwareUpgrade goes to exchange_ directly, after
    // making this check itself, because its exchange must not be cut by a stop.
    if (refuseWhileUpgrading_(shown(cmd).c_str()))
        return VEXIL_OPERATION_FAILED;
    return exchange_(cmd, reply, maxReplyBytes, timeoutMs, retries, delayMs, true);
}

// Sends cmd and parses one reply line, under the caller's link mutex. Failed sends and unparsable
// replies are repeated up to retries times; a missing reply ends the exchange and the link at
// once.
short QuarnCom::exchange_(const std::string& cmd, QuarnMsg& reply, int maxReplyBytes, int timeoutMs, int retries,
                          int delayMs, bool stoppable)
{
    if (!isConnected())
        return VEXIL_SENSOR_DISCONNECTED;
    // A negative argument selects the configured value; 0 is taken literally, for instance no
    // retries or no delay.
    if (timeoutMs < 0)
        timeoutMs = m_timeouts.msgRecvTimeoutMs;
    if (retries < 0)
        retries = m_timeouts.msgRetryCount;
    if (delayMs < 0)
        delayMs = m_timeouts.msgRetryDelayMs;

    short rc = VEXIL_OPERATION_FAILED;
    for (int attempt = 0; attempt <= retries && rc != VEXIL_OK; ++attempt) {
        Err e = send(cmd);
        if (e != vexil::tcp::OK) {
            VLOG(LS_ERR, "Could not send cmd: %s.", shown(cmd).c_str());
            rc = sensorCode(e, VEXIL_OPERATION_FAILED);
        } else {
            std::string rx;
            bool cut = false;
            e = receiveLine_(rx, maxReplyBytes, timeoutMs, stoppable, cut);
            if (cut)
                return dropCutExchange_("a reply");
            if (e != vexil::tcp::OK) {
                // Never waited on again: a late or partial answer would be read as the next reply, and a
                // panel that stopped answering must not hold the caller for every retry.
                VLOG(LS_ERR, "Could not get reply for cmd: %s. Closing the link.", shown(cmd).c_str());
                TcpClient::disconnect();
                return sensorCode(e, VEXIL_OPERATION_FAILED);
            } else {
                // The panel answers the collimation enquiry without an identifier.
                if (rx.find("W:") != std::string::npos)
                    rx.insert(0, "getcollimation ");
                const int p = reply.parse(rx);
                if (p != 0) {
                    VLOG(LS_ERR, "Could not parse reply: %s, err: %d.", shown(rx).c_str(), p);
                    rc = VEXIL_OPERATION_FAILED;
                } else {
                    rc = VEXIL_OK;
                }
            }
        }
        // Runs after a success as well, which spaces commands by delayMs. A stop here leaves the
        // loop with the result of the last attempt, so a parsed reply still counts.
        if (!pause(delayMs, stoppable))
            break;
    }
    return rc;
}

// ---- enquiries

short QuarnCom::initSensor(int sq)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    if (refuseWhileUpgrading_("init"))
        return VEXIL_OPERATION_FAILED;
    const Err e = send("init sq=" + std::to_string(sq) + "\n");
    if (e != vexil::tcp::OK) {
        VLOG(LS_ERR, "Could not send 'init' to quarn, err: %d.", static_cast<int>(e));
        return sensorCode(e, VEXIL_OPERATION_FAILED);
    }
    return VEXIL_OK;
}

short QuarnCom::enquireSensorStatus(DevState& state, int& framesCaptured)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    QuarnMsg reply;
    const short rc = sendMsg_("status\n", reply, REPLY_MAX, -1, -1, -1);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Could not enquire sensor status.");
        return rc;
    }
    int s = 0;
    const int ps = reply.getValueInt("sensorstatus", s, 0);
    if (ps != 0) {
        VLOG(LS_ERR, "Could not parse sensor status, err: %d.", ps);
        return VEXIL_OPERATION_FAILED;
    }
    // Stored before the frame count is examined, so state may be new even when the call fails on
    // the count.
    state = s;
    int n = -1;
    const int pf = reply.getValueInt("fcaptured", n, -1);
    if (pf == 0) {
        framesCaptured = n;
        return VEXIL_OK;
    }
    // Idle panels may leave the count out.
    if (s == 0 || s == 1 || s == 6) {
        // In these states a count that cannot be read is no failure: parse code 2 yields 0 frames,
        // any other code -1.
        framesCaptured = pf == 2 ? 0 : -1;
        return VEXIL_OK;
    }
    VLOG(LS_ERR, "Could not parse frame count, err: %d.", pf);
    return VEXIL_OPERATION_FAILED;
}

short QuarnCom::sendInfoXrayIsDone()
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    QuarnMsg reply;
    // The reply has to arrive and parse, but its content is not evaluated.
    const short rc = sendMsg_("status recpcstatus=7\n", reply, REPLY_MAX, -1, -1, -1);
    if (rc != VEXIL_OK)
        VLOG(LS_ERR, "Could not issue refresh done.");
    return rc;
}

// Null temperature pointers skip those fields, so a panel reply without them is then no error. The
// outputs are filled in order, and values read before a failure stay written.
short QuarnCom::enquireDevInfo(std::string& serial, std::string& swVersion, double* bootTempC, double* currentTempC)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    QuarnMsg reply;
    const short rc = sendMsg_("getparams\n", reply, REPLY_MAX, -1, -1, -1);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Could not enquire params.");
        return rc;
    }
    int p = reply.getValue("ser", serial);
    if (p != 0) {
        VLOG(LS_ERR, "Failed to parse quarn sn, parseErr: %d, rx: %s.", p, reply.toStr().c_str());
        return VEXIL_SENSOR_COMM_ERROR;
    }
    p = reply.getValue("version", swVersion);
    if (p != 0) {
        VLOG(LS_ERR, "Failed to parse quarn sw ver, parseErr: %d, rx: %s.", p, reply.toStr().c_str());
        return VEXIL_SENSOR_COMM_ERROR;
    }
    // Temperatures come in sixteenths of a degree.
    int t = 0;
    // Example: bt=584 gives 584 * 0.0625 = 36.5 degrees.
    if (bootTempC) {
        p = reply.getValueInt("bt", t, 0);
        if (p != 0) {
            VLOG(LS_ERR, "Failed to parse quarn boot temperature, parseErr: %d, rx: %s.", p, reply.toStr().c_str());
            return VEXIL_SENSOR_COMM_ERROR;
        }
        *bootTempC = t * 0.0625;
    }
    if (currentTempC) {
        p = reply.getValueInt("ct", t, 0);
        if (p != 0) {
            VLOG(LS_ERR, "Failed to parse quarn current temperature, parseErr: %d, rx: %s.", p,
                 reply.toStr().c_str());
            return VEXIL_SENSOR_COMM_ERROR;
        }
        *currentTempC = t * 0.0625;
    }
    return VEXIL_OK;
}

// Reads a reply such as "W:2176 H:1792", to which exchange_ has added the identifier. Returns -1
// for a bad width, -2 for a bad height and -3 for a side above the limit.
int QuarnCom::parseImgSize(const QuarnMsg& msg, imgt::Size& size)
{
    int w = 0;
    int h = 0;
    int p = msg.getValueInt("W", w, 0);
    if (p != 0 || w <= 0) {
        VLOG(LS_ERR, "Failed to parse image w, err: %d.", p);
        return -1;
    }
    p = msg.getValueInt("H", h, 0);
    if (p != 0 || h <= 0) {
        VLOG(LS_ERR, "Failed to parse image h, err: %d.", p);
        return -2;
    }
    // Every frame buffer of a capture is sized by this answer: a size no panel has is refused before
    // anything is allocated.
    if (w > kMaxPanelSide || h > kMaxPanelSide) {
        VLOG(LS_ERR, "Panel size %dx%d beyond %dx%d.", w, h, kMaxPanelSide, kMaxPanelSide);
        return -3;
    }
    // Written only after both sides have passed, so a refused answer leaves the caller's size as
    // it was.
    size.w = w;
    size.h = h;
    return 0;
}

short QuarnCom::enquirePanelSize(imgt::Size& size)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    QuarnMsg reply;
    const short rc = sendMsg_("getcollimation\n", reply, REPLY_MAX, -1, -1, -1);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Could not enquire sensor panel size.");
        return rc;
    }
    if (parseImgSize(reply, size) != 0) {
        VLOG(LS_ERR, "Failed to parse Quarn sensor size, rx: %s.", reply.toStr().c_str());
        return VEXIL_OPERATION_FAILED;
    }
    VLOG(LS_INFO, "Quarn sensor size enquired: %dx%d.", size.w, size.h);
    return VEXIL_OK;
}

// ---- frames

short QuarnCom::downloadFrame(int frameNo, imgt::ImageT2<unsigned short>& image, std::atomic<int>& idleMs)
{
    // The area is computed in 64 bits and capped for the int parameter. A capped count no longer
    // equals the area, so the overload below throws instead of loading part of a frame.
    const long long area = image.view().area();
    return downloadFrame(frameNo, 0, static_cast<int>(std::min<long long>(area, INT_MAX)), image, idleMs);
}

// Requests one frame, checks its header and receives the pixels straight into image. Unusable
// arguments throw before anything is sent, so the link stays usable; after the request, a failed
// or stopped transfer closes it. idleMs is updated while data is awaited, so another thread can
// watch a stalled download. On failure the image may be partly overwritten.
short QuarnCom::downloadFrame(int frameNo, int offset, int pixelCnt, imgt::ImageT2<unsigned short>& image,
                              std::atomic<int>& idleMs)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    const long long area = image.view().area();
    if (offset < 0 || pixelCnt < 1)
        throw VH_EXCEPTION("Invalid args, offset: %d, pixelCnt: %d.", offset, pixelCnt);
    // Added as 64-bit, because two large ints could overflow and pass the check.
    if (offset + static_cast<long long>(pixelCnt) > area)
        throw VH_EXCEPTION("Not enough space in target, offset:%d, pixelCnt:%d, area:%d.", offset, pixelCnt,
                           static_cast<int>(std::min<long long>(area, INT_MAX)));
    // The panel announces and sends whole frames; a part could not be placed.
    if (offset != 0 || pixelCnt != area)
        throw VH_EXCEPTION("Partial frame download not supported, offset: %d, pixelCnt: %d, area: %d.", offset,
                           pixelCnt, static_cast<int>(area));
    // Pixels are received as one block from the first pixel on.
    if (!image.isViewFull())
        throw VH_EXCEPTION("Frame target must be a whole image, view: %s.", image.view().toStr().c_str());
    // Two bytes per pixel must still fit the int byte counts used from here on.
    if (area > INT_MAX / 2)
        throw VH_EXCEPTION("Frame too large: %d x %d.", image.w(), image.h());
    if (refuseWhileUpgrading_("getframepart"))
        return VEXIL_OPERATION_FAILED;

    // A 2176 x 1792 frame has 3899392 pixels, hence 7798784 bytes.
    const int dataLen = static_cast<int>(area * 2);
    const Clock::time_point start = Clock::now();
    const Err se = send("getframepart FrameNo:" + std::to_string(frameNo) + " Offset:" + std::to_string(offset) +
                        " DataLen:" + std::to_string(dataLen) + "\n");
    if (se != vexil::tcp::OK) {
        VLOG(LS_ERR, "Could not get ask for frame %d, tcperr: %s.", frameNo, vexil::tcp::toStr(se));
        return sensorCode(se, VEXIL_OPERATION_FAILED);
    }
    // Megabytes of pixels stay out of the traffic log.
    vexil::tcp::TrafficLogPause quiet(*this, vexil::tcp::LOG_RECV_DATA);

    unsigned char header[HEADER_BYTES];
    int held = 0;
    // The header may arrive in pieces: if 5 of the 12 bytes came before a timeout, held is 5 and
    // the next try asks for the other 7.
    for (int retries = 0;; ++retries) {
        const Clock::time_point t = Clock::now();
        int got = 0;
        bool cut = false;
        const Err e = receiveBytes_(reinterpret_cast<char*>(header) + held, HEADER_BYTES - held, got,
                                    m_timeouts.frameRecvTimeoutMs, cut);
        held += got;
        if (cut)
            return dropCutExchange_("a frame header");
        if (e == vexil::tcp::OK)
            break;
        const int spent = msSince(t);
        // Waiting adds up across tries. With the defaults, a silent panel is given up after 11
        // tries of 1000 ms, about 11 s.
        idleMs += spent;
        VLOG(LS_NOTE,
             "!! Receive header failed, frame: %d (retries:%d): err: %s, last bytesGot: %d, current bytesToGet: %d, "
             "timeDiff: %d ms.",
             frameNo, retries, vexil::tcp::toStr(e), got, HEADER_BYTES - held, spent);
        if (held >= HEADER_BYTES || retries >= m_timeouts.frameRetryCount) {
            VLOG(LS_ERR, "Failed to get image header, tcpErr: %s.", vexil::tcp::toStr(e));
            return dropFailedTransfer_(frameNo, sensorCode(e, VEXIL_OPERATION_FAILED));
        }
    }
    idleMs = 0;
    const int hFrame = readLe32(header);
    const int hZero = readLe32(header + 4);
    const int hLen = readLe32(header + 8);
    // All three fields must match the request, for example 3, 0, 7798784 for frame 3. Otherwise
    // the bytes that follow belong to something else and cannot be placed in this image.
    if (hFrame != frameNo || hZero != 0 || hLen != dataLen) {
        VLOG(LS_ERR, "Incorred header: %d, %d, %d. Expected: %d, %d, %d.", hFrame, hZero, hLen, frameNo, 0, dataLen);
        return dropFailedTransfer_(frameNo, VEXIL_SENSOR_COMM_ERROR);
    }

    char* dst = reinterpret_cast<char*>(image.origin());
    int remaining = dataLen;
    Err last = vexil::tcp::OK;
    int lastGot = 0;
    int attempt = 0;
    // Each retry resumes where the last one stopped, without a new request. The limit covers the
    // whole frame and is not reset by progress.
    for (;; ++attempt) {
        if (attempt > 0)
            VLOG(LS_NOTE,
                 "!! Receive retry[%d]: last err: %d, last bytesGot: %d, current bytesToGet: %d, idleMs: %d.",
                 attempt, static_cast<int>(last), lastGot, remaining, idleMs.load());
        const Clock::time_point t = Clock::now();
        bool cut = false;
        // With 5000000 of 7798784 bytes received, this writes at byte 5000000 and asks for the
        // remaining 2798784.
        last = receiveBytes_(dst + (dataLen - remaining), remaining, lastGot, m_timeouts.frameRecvTimeoutMs, cut);
        remaining -= lastGot;
        if (cut)
            return dropCutExchange_("frame pixels");
        // Any received byte ends the idle period; only tries without data add to it.
        if (last == vexil::tcp::OK || lastGot > 0)
            idleMs = 0;
        else
            idleMs += msSince(t);
        if (last == vexil::tcp::OK || remaining <= 0 || attempt >= m_timeouts.frameRetryCount)
            break;
    }
    // The missing bytes decide, not the last error: a frame whose final bytes came together with
    // an error is complete.
    if (remaining > 0) {
        VLOG(LS_ERR, "Could not get frameNo: %d downloaded, got bytes: %d, err: %s.", frameNo, dataLen - remaining,
             vexil::tcp::toStr(last));
        return dropFailedTransfer_(frameNo, VEXIL_OPERATION_FAILED);
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Pixels arrive low byte first, so only a big-endian host has to swap them: 0x3412 becomes
    // 0x1234.
    for (unsigned short& v : image)
        v = static_cast<unsigned short>(v << 8 | v >> 8);
#endif
    // Measured from the request, so waiting for the header lowers the rate. Example: 7798784 bytes
    // are 7616 kB, which in 2000 ms makes 3808 kB/s; a time of 0 ms counts as 1 to avoid dividing
    // by zero.
    const int ms = msSince(start);
    VLOG(LS_INFO, "Frame[%d] download ok. (retries/limit: %d/%d). time: %d ms, download rate: %d kB/s.", frameNo,
         attempt, m_timeouts.frameRetryCount, ms, static_cast<int>((dataLen / 1024.0) / (std::max(ms, 1) / 1000.0)));
    // The panel's own frame data is overwritten here: the last pixel of the first received row carries
    // the frame number (it ends up in the last row once the grabber mirrors the frame).
    image.at(static_cast<unsigned long>(image.w() - 1), 0) = static_cast<unsigned short>(frameNo & 0xFFFF);
    return VEXIL_OK;
}

// ---- firmware

short QuarnCom::initFirmwareUpgrade(int size)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    if (refuseWhileUpgrading_("updatesoftware"))
        return VEXIL_SENSOR_INIT_FAILED;
    QuarnMsg reply;
    const short rc =
        exchange_("updatesoftware size=" + std::to_string(size) + "\n", reply, REPLY_MAX, -1, -1, -1, false);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to init quarn firmware upgrade, send err: %s", errStr(rc));
        return VEXIL_SENSOR_INIT_FAILED;
    }
    if (reply.size() < 1 || reply.getId(0) != "flash") {
        VLOG(LS_ERR, "Failed to get confirmation from sensor that its ok to flash.");
        return VEXIL_SENSOR_INIT_FAILED;
    }
    std::string status;
    const int p = reply.getValue("status", status);
    if (p != 0 || status.empty()) {
        VLOG(LS_ERR, "Failed to get confirmation from sensor that its ok to flash. Parsecode: %d, reply from quarn: %s.",
             p, reply.toStr().c_str());
        return VEXIL_SENSOR_INIT_FAILED;
    }
    if (status != "oktoreceive") {
        VLOG(LS_ERR, "Sensor not ready to receive upgrade. sensor reply: %s.", reply.toStr().c_str());
        return VEXIL_SENSOR_INIT_FAILED;
    }
    // Set only once the panel has agreed, so a refused upload leaves the normal commands
    // available. From here sendMsg_, initSensor and downloadFrame refuse until
    // verifyFirmwareUpgrade, a connect or a disconnect clears the flag.
    m_upgrading = true;
    return VEXIL_OK;
}

// Sends a block of the image as it is, with no reply awaited, so blocks must be passed in file
// order between initFirmwareUpgrade and verifyFirmwareUpgrade. A failed send does not end the
// upload state.
short QuarnCom::sendBulkData(const char* data, int size)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    vexil::tcp::TrafficLogPause quiet(*this, vexil::tcp::LOG_SEND_DATA);
    const Err e = send(data, size);
    if (e != vexil::tcp::OK) {
        VLOG(LS_ERR, "Could not send data of size: %d.", size);
        return sensorCode(e, VEXIL_OPERATION_FAILED);
    }
    return VEXIL_OK;
}

// Waits for the panel's final word on the upload. errorCode is written only when a well-formed
// reply reports something other than "completed", and msTime only on success; otherwise they keep
// the caller's values.
short QuarnCom::verifyFirmwareUpgrade(int& errorCode, int& msTime)
{
    std::lock_guard<std::mutex> lk(m_linkMutex);
    // Clears the upload flag on every return path, so commands are accepted again whatever the
    // outcome. Declared after the lock, it is destroyed first and so clears the flag while the
    // mutex is still held.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{m_upgrading};

    std::string rx;
    bool cut = false;
    // Not stoppable: a stop meant for a grab must not cut off the wait for this result.
    const Err e = receiveLine_(rx, REPLY_MAX, FIRMWARE_REPLY_MS, false, cut);
    if (e != vexil::tcp::OK) {
        VLOG(LS_ERR, "No valid confirmation reply, tcpErr: %s. rx: \"%s\".", vexil::tcp::toStr(e), lineText(rx).c_str());
        return sensorCode(e, VEXIL_OPERATION_FAILED);
    }
    QuarnMsg reply;
    const int p = reply.parse(rx);
    if (p != 0) {
        VLOG(LS_ERR, "Did not get proper reply about firmware upgrade completion: \"%s\". parseErr: %d.",
             lineText(rx).c_str(), p);
        return VEXIL_OPERATION_FAILED;
    }
    if (reply.getId(0) != "flash" || reply.size() < 3) {
        VLOG(LS_ERR, "Got incorrect reply: \"%s\".", lineText(rx).c_str());
        return VEXIL_OPERATION_FAILED;
    }
    std::string status;
    if (reply.getValue("status", status) != 0 || status != "completed") {
        int ec = 0;
        // An absent or unreadable code is reported as 0; the return code still marks the failure.
        if (reply.getValueInt("errorcode", ec, 0) != 0)
            ec = 0;
        errorCode = ec;
        VLOG(LS_ERR, "Quarn firmware upgrade failed, sensorstatus: \"%s\", errcode: %d.", status.c_str(), errorCode);
        return VEXIL_OPERATION_FAILED;
    }
    int ms = -1;
    // The time is informational: without it msTime becomes -1 and the upgrade still counts as
    // successful.
    if (reply.getValueInt("mstime", ms, -1) != 0)
        ms = -1;
    msTime = ms;
    return VEXIL_OK;
}

} // namespace vexil::sensor::quarn
