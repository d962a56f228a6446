// The compact unit's text protocol: the address from the configuration file, the command socket with
// its handshake, replies ending in "ok." or "error.", the throttled traffic log, and the short-lived
// sockets that carry a calibration file or the autofocus layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "legacy/vhdev/VhKestraZyrex3PanTestSeam.h"
#include "tcp/tcpClient.h"
#include "utils/strings.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace vhdev {
namespace {
// A function-local static is built on first use, so the limits hold their defaults whatever the
// order of static initialisation. The seam writes through this reference, while kestraTiming hands
// out a copy that later changes do not touch.
KestraTiming& timingStore()
{
    static KestraTiming t;
    return t;
}
} // namespace

KestraTiming kestraTiming() { return timingStore(); }

namespace {
std::mutex& idleHookMutex()
{
    static std::mutex m;
    return m;
}
std::function<void()>& idleHook()
{
    static std::function<void()> hook;
    return hook;
}
} // namespace

// The hook is copied under the lock and run after its release. A slow hook therefore blocks nobody
// who sets a new one, and a hook may replace itself without a deadlock. With no hook set this does
// nothing.
void streamIdle()
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(idleHookMutex());
        hook = idleHook();
    }
    if (hook)
        hook();
}

namespace seam {
void setKestraTiming(const KestraTiming& timing) { timingStore() = timing; }
void resetKestraTiming() { timingStore() = KestraTiming(); }
void setStreamIdleHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(idleHookMutex());
    idleHook() = std::move(hook);
}
} // namespace seam
} // namespace vhdev

namespace {

constexpr int CONNECT_LIMIT_MS = 5000;
constexpr int WAIT_STEP_MS = 10;

// Steady clock, so a change of the system time neither stretches nor cuts a wait. The values only
// make sense against other results of this function, and waitCancelled treats a deadline of 0 as
// "none set".
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Decides only the level and wording of log lines here: connection trouble is an error when this
// device is the chosen one, and a mere note or trace otherwise.
bool panDeviceSelected() { return LogFile::doUsePan() && LogFile::panDev() == 6; }

// Connects within the limit; a stop cuts the wait. 0 connected, -1 refused or timed out.
int boundedConnect(int fd, const sockaddr_in& addr, const std::function<bool()>& cancelled)
{
    // Non-blocking mode makes connect return at once with EINPROGRESS, so that the wait can be
    // sliced and cancelled. The old flags come back at the end whatever the outcome, because
    // sendWhole later relies on the descriptor's normal mode.
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        const long long end = nowMs() + CONNECT_LIMIT_MS;
        // Failure is assumed first: running out of time, a cancel and a failed poll all leave the
        // loop with -1. Only a clean SO_ERROR below turns it into success.
        rc = -1;
        while (nowMs() < end && !(cancelled && cancelled())) {
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, WAIT_STEP_MS);
            if (n < 0 && errno != EINTR)
                break;
            // A refused connection also makes the socket writable, so readiness alone proves
            // nothing. SO_ERROR holds the real outcome of the connect.
            if (n > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
                break;
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    return rc == 0 ? 0 : -1;
}

} // namespace

// The key is only measured, not compared, so the caller must have matched it already. For "height
// 1556" and "height", k is 6, the text needs at least 8 characters, and atoi starts at offset 7
// and gives 1556. Text without digits there gives 0, not -1.
int parseInt(const char* text, const char* key)
{
    if (!text || !key)
        return -1;
    const std::size_t k = std::strlen(key);
    if (std::strlen(text) < k + 2)
        return -1;
    return std::atoi(text + k + 1);
}

void printSocketError(int code) { VLOG(LS_ERR, "Socket Error: %d", code); }

thread_local bool CVhKestraZyrex3Pan::t_onGrabThread = false;
thread_local long long CVhKestraZyrex3Pan::t_goodbyeUntilMs = 0;

// The order matters. A goodbye budget on this thread decides alone, so the stop that led to the
// goodbye does not cut its waits at once. Next comes the close deadline, which holds for every
// thread. A plain stop request cuts waits on the grab thread only; the API thread keeps waiting
// for its reply.
bool CVhKestraZyrex3Pan::waitCancelled() const
{
    if (t_goodbyeUntilMs > 0)
        return nowMs() >= t_goodbyeUntilMs;
    const long long deadline = m_closeDeadlineMs.load();
    if (deadline > 0)
        return nowMs() >= deadline;
    return t_onGrabThread && stopRequested();
}

// ---------------------------------------------------------------------------------------------------------
// Configuration

int CVhKestraZyrex3Pan::set_clientname()
{
    CVhWenda2ethLoader::readWorkstationNames(m_clientName, m_computerName);
    return 0;
}

bool CVhKestraZyrex3Pan::load_config()
{
    m_configFile = VexilIni::getDirConfigFiles();
    // An empty path and a lone character such as "/" both count as not configured. Clearing the
    // member keeps a half-built path from being used later.
    if (m_configFile.size() <= 1) {
        VLOG(LS_ERR, "Failed to get config file path from vexil.ini.");
        m_configFile.clear();
        return false;
    }
    if (m_configFile.back() != '/')
        m_configFile += '/';
    m_configFile += CONFIG_FILE;
    std::string url;
    // The lookup uses the client and computer names as they stand, so set_clientname belongs
    // before this call. When nothing is found, m_url keeps its earlier value.
    if (CVhWenda2ethLoader::findConfiguredUrl(m_configFile, m_clientName, m_computerName, "Kestra", url, 1)) {
        m_url = url;
        return true;
    }
    VLOG(panDeviceSelected() ? LS_NOTE : LS_TRACE,
         "Kestra not configured with VexilConfig (or configuration is not valid).");
    return false;
}

// Splits at the first colon: "unit:5005" gives host "unit" and port 5005. Without a colon the host
// and port stay as they were. An empty host passes here and is turned down later by connectSocket.
bool CVhKestraZyrex3Pan::ParseUrl(const char* url)
{
    if (!url)
        return false;
    const char* colon = std::strchr(url, ':');
    if (!colon)
        return false;
    m_host.assign(url, static_cast<std::size_t>(colon - url));
    m_port = std::atoi(colon + 1);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Connecting

// A connected descriptor, or -(result code).
int CVhKestraZyrex3Pan::connectSocket(int kind, int port, bool forLayer)
{
    // The address is parsed anew for each connection, so a changed URL takes effect on the next
    // connect. Failures are returned as negated result codes, which lets one int carry either a
    // descriptor or the reason.
    if (!ParseUrl(m_url.c_str())) {
        VLOG(LS_ERR, forLayer ? "Url not valid" : "Url: %s not valid", utils::maskUrlPassword(m_url, 1).c_str());
        return -VEXIL_DEV_NOT_PRESENT;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The second socket is opened while the first still holds its low number. Closing first would
    // let the system hand out the same number again.
    if (fd >= 0 && fd <= 2) {
        // Never hand a standard stream's number to the network.
        const int again = ::socket(AF_INET, SOCK_STREAM, 0);
        ::close(fd);
        fd = again;
    }
    if (fd < 0) {
        if (forLayer)
            VLOG(LS_ERR, "sockets error %d, errno %d", fd, errno);
        else
            VLOG(LS_ERR, "sockets error (%d), errno %d. Check that network is properly set.", fd, errno);
        return -VEXIL_DEV_NOT_PRESENT;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port argument counts only for kinds 1 and 2. Any other kind goes to the port of the URL,
    // whatever the caller passed.
    addr.sin_port = htons(static_cast<uint16_t>((kind == 1 || kind == 2) ? port : m_port));
    // A numeric address needs no resolver. Only a name goes on to getaddrinfo, and the hints limit
    // the answer to IPv4, which is what makes the cast to sockaddr_in below valid. The first
    // result is the one used.
    if (inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (m_host.empty() || getaddrinfo(m_host.c_str(), nullptr, &hints, &res) != 0 || !res) {
            if (panDeviceSelected()) {
                VLOG(LS_ERR, "Cannot find ip address for hostname '%s'", m_host.c_str());
                VLOG(LS_ERR, "Check hostname spelling from VexilConfig. Check cables, network and DNS operation");
            } else {
                VLOG(LS_INFO, "Cannot find ip address for hostname '%s'", m_host.c_str());
            }
            if (res)
                freeaddrinfo(res);
            ::close(fd);
            return -VEXIL_UNABLE_TO_RESOLVE_HOST_NAME;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    if (boundedConnect(fd, addr, [this] { return waitCancelled(); }) != 0) {
        if (forLayer) {
            VLOG(LS_ERR, panDeviceSelected() ? "ERROR: Cannot connect to Kestra. Check cables, network and "
                                               "configuration from VexilConfig and from Kestra."
                                             : "Cannot connect to Kestra.");
        } else if (panDeviceSelected()) {
            VLOG(LS_ERR, "Cannot connect to Kestra.");
            VLOG(LS_ERR, "Check cables, network and configuration from VexilConfig and from Kestra.");
        } else {
            VLOG(LS_INFO, "Cannot connect to Kestra.");
        }
        ::close(fd);
        return -VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION;
    }
    return fd;
}

short CVhKestraZyrex3Pan::ConnectToKestra(int kind, int port)
{
    const int fd = connectSocket(kind, port, false);
    if (fd < 0) {
        // Only a failed connect drops the command link as well. A bad URL or an unresolved name
        // leaves the existing command socket in place.
        if (fd == -VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION) {
            // A failed data connection also stops further commands: its command socket is closed
            // before it is dropped, so that no descriptor leaks.
            const int cmd = m_cmdSocket.exchange(-1);
            if (cmd >= 0)
                ::close(cmd);
        }
        return static_cast<short>(-fd);
    }
    VLOG(LS_TRACE, "socket: %d", fd);
    if (kind == 1 || kind == 2) {
        // The new descriptor is swapped in before the old one is closed, so another thread reading
        // the member does not pick up a number that is already closed.
        const int old = m_dataSocket.exchange(fd);
        if (old >= 0)
            ::close(old);
        return VEXIL_OK;
    }
    const int old = m_cmdSocket.exchange(fd);
    if (old >= 0)
        ::close(old);
    // A command socket counts as connected only after the handshake. If the unit is reserved
    // elsewhere or still booting, the socket stays open and stored, and closing it is left to the
    // caller.
    return DeviceOK();
}

short CVhKestraZyrex3Pan::DeviceOK()
{
    if (m_cmdSocket.load() < 0)
        return VEXIL_DEV_NOT_PRESENT;
    m_szZyrexSerialNumber.clear();
    // The blank line has no effect but the reply it asks for, which shows that the unit speaks the
    // protocol before anything is read from it or reserved.
    if (!sendPlainCommand("\r\n")) {
        VLOG(LS_NOTE, "Unable to Communicate with Kestra");
        return VEXIL_DEV_NOT_PRESENT;
    }
    char buf[256];
    // A failed version query does not end the handshake. The buffer is cleared before sending, so
    // the version is then empty or the text that came before "error."; if the link was lost too,
    // the reserve below fails.
    if (!sendSingleStringRespCmd("version\r\n", buf, 255))
        VLOG(LS_NOTE, "Unable to Communicate with Kestra, version command failed");
    m_devSwVersion = buf;
    VLOG(LS_INFO, "Device version: %s.", tcp::msgToTxt(m_devSwVersion).c_str());
    const bool reserved = sendSingleStringRespCmd("reserve\r\n", buf, 255);
    // Checked before the success flag, because the text before "ok." or "error." stays in the
    // buffer with either ending. A unit in use is thus reported as busy rather than as absent.
    if (std::strncmp(buf, "failed", 6) == 0) {
        VLOG(LS_NOTE, "Kestra not free to use. Failed to get exclusive access");
        return VEXIL_XRAY_BUSY;
    }
    if (!reserved) {
        VLOG(LS_NOTE, "Unable to Communicate with Kestra, reserve command failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    // Set ahead of the query, so that a failed or refused answer leaves this default and not the
    // height of an earlier connection.
    m_unitRawHeight = 1056;
    int height = 0;
    if (!sendIntRespCmd("image_height\r\n", &height)) {
        VLOG(LS_NOTE, "Unable to Communicate with Kestra, image_height command failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    // A reply without digits also parses as 0, so it too counts as a unit still booting, and the
    // caller gets the busy code.
    if (height <= 0) {
        m_columnLength = height;
        VLOG(LS_NOTE, "Kestra responded invalid image height: 0, assuming it is still booting. Please retry later, "
                      "booting should take max 1 minute.");
        return VEXIL_XRAY_BUSY;
    }
    // The height sizes every image buffer and the column stream: a unit cannot have more rows than a
    // column takes.
    if (height > MAX_COLUMN) {
        VLOG(LS_ERR, "Kestra responded invalid image height: %d, at most %d rows.", height, MAX_COLUMN);
        return VEXIL_DEV_NOT_PRESENT;
    }
    m_columnLength = height;
    // The height alone tells the generations apart. The version and column length are both set
    // before the virtual InitializeTables runs; m_unitRawHeight follows only after it.
    if (height == 1556) {
        m_FPGAVersion = ZYREX4;
        VLOG(LS_INFO, "Kestra: Zyrex4 found. rawImgH: %d, expected bin: %d.", height, 2);
        InitializeTables();
    } else {
        m_FPGAVersion = ZYREX3;
    }
    m_unitRawHeight = height;
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Commands

void CVhKestraZyrex3Pan::setLastCmd(const char* cmd)
{
    // The count runs over an unbroken series of the same command. With a print limit of 5 and 8
    // issues, the first 5 are logged one by one, and the next different command reports the other
    // 3 here.
    if (!m_lastCmd.empty() && m_lastCmd == cmd)
        return;
    if (m_lastCmdRepeat > m_logPrintMaxCount)
        VLOGC(LS_TRACE, LC_COM, "(did not print the last %d issue of: %s.)", m_lastCmdRepeat - m_logPrintMaxCount,
              tcp::msgToTxt(m_lastCmd).c_str());
    m_lastCmd = cmd;
    m_lastCmdRepeat = 0;
}

namespace {
bool sendWhole(int fd, const char* cmd)
{
    const std::size_t n = std::strlen(cmd);
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error. Without it SIGPIPE
    // would by default end the whole host process.
    const ssize_t sent = ::send(fd, cmd, n, MSG_NOSIGNAL);
    return sent > 0;
}

// All n bytes, each part taken within limitMs (a unit that takes nothing more ends the send); false
// when the peer is gone, stalls or cancelled() holds.
bool sendBounded(int fd, const char* p, std::size_t n, int limitMs, const std::function<bool()>& cancelled)
{
    long long end = nowMs() + limitMs;
    while (n > 0) {
        if (cancelled())
            return false;
        pollfd q{fd, POLLOUT, 0};
        const int r = ::poll(&q, 1, WAIT_STEP_MS);
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0) {
            // Writable only means that there is some room. A blocking send of the whole rest could
            // wait past the limit without looking at cancelled(), so this takes what fits and the
            // loop goes round again.
            const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (sent <= 0)
                return false;
            p += sent;
            n -= static_cast<std::size_t>(sent);
            // The limit starts afresh after each part that was taken, so a slow but moving
            // transfer of any size goes through and only a stall ends it.
            end = nowMs() + limitMs;
        } else if (nowMs() >= end) {
            return false;
        }
    }
    return true;
}
} // namespace

CVhKestraZyrex3Pan::Exchange CVhKestraZyrex3Pan::exchangeCommand(const char* cmd, const char* kind,
                                                                 const char* end, char* buf, int size)
{
    return exchangeStep(cmd, kind, end, buf, size, 0);
}

// A resumable exchange kept in m_pending. The first call sends; a later call with the same command
// text only reads on, with the byte count, deadline and attempt kept. The caller must pass the
// same buffer until the result is no longer Waiting, since the bytes received so far exist only
// there.
CVhKestraZyrex3Pan::Exchange CVhKestraZyrex3Pan::exchangeStep(const char* cmd, const char* kind, const char* end,
                                                              char* buf, int size, long long untilMs)
{
    const bool resume = m_pending.active && m_pending.cmd == cmd;
    // Another command's reply is still due and would be taken for this one's. settlePending calls
    // back into this function with the pending command, which then counts as a resume, so the
    // recursion goes one level deep.
    if (m_pending.active && !resume)
        settlePending();
    // Tested after settling, because settling may itself have closed the link.
    if (m_cmdSocket.load() < 0) {
        m_pending.active = false;
        return Exchange::NoLink;
    }
    // Sends the command (once more after an "error." reply); false when it did not go out.
    auto send = [&] {
        if (m_pending.logThis)
            VLOGC(LS_TRACE, LC_COM, "Send %s: %s%s", m_pending.kind, tcp::msgToTxt(cmd).c_str(), m_pending.end);
        // The end markers are searched with strstr, so the buffer must be zero behind the received
        // bytes, and text of a first attempt must not be found again in the second.
        if (buf && size > 0)
            std::memset(buf, 0, static_cast<std::size_t>(size));
        m_pending.got = 0;
        // Each sending gets the full reply limit, so a command that is answered with "error." and
        // sent again may take up to twice that long.
        m_pending.deadlineMs = nowMs() + vhdev::kestraTiming().replyLimitMs;
        if (sendWhole(m_cmdSocket.load(), cmd))
            return true;
        closeCommandLink("the command could not be sent");
        return false;
    };
    if (!resume) {
        setLastCmd(cmd);
        m_pending.cmd = cmd;
        m_pending.kind = kind;
        m_pending.end = end;
        m_pending.attempt = 0;
        // Decided once, before the count goes up, so that a reply collected over many polls is
        // logged the same way throughout.
        m_pending.logThis = m_lastCmdRepeat < m_logPrintMaxCount;
        m_pending.active = true;
        ++m_lastCmdRepeat;
        if (!send())
            return Exchange::NotSent;
    }
    std::unique_ptr<char[]> own;
    if (!buf || size < 2) {
        // The reply is still read whole, so that it is never taken for the next one.
        own.reset(new char[200]());
        buf = own.get();
        size = 200;
    }
    for (;;) {
        // The nearer end wins. With a slice ending in 20 ms and 3000 ms left of the reply limit,
        // this call waits 20 ms; once only 5 ms of the limit are left, it waits 5.
        const long long until = untilMs > 0 ? std::min(untilMs, m_pending.deadlineMs) : m_pending.deadlineMs;
        const ReplyEnd r = collectReply(buf, size, m_pending.got, until, m_pending.logThis);
        if (r == ReplyEnd::Ok) {
            m_pending.active = false;
            return Exchange::Answered;
        }
        if (r == ReplyEnd::Error && m_pending.attempt == 0) {
            ++m_pending.attempt;
            if (!send())
                return Exchange::NotSent;
            continue;
        }
        // Waiting from collectReply has three causes: the slice ended, the reply limit ran out, or
        // the wait was cancelled. Only the first keeps the exchange open for a later call.
        if (r == ReplyEnd::Waiting && nowMs() < m_pending.deadlineMs && !waitCancelled())
            return Exchange::Waiting;
        // The missing reply could still arrive and be read as the answer to the next command, so
        // the link cannot be kept. After a second "error." it stays open, because that reply was
        // complete.
        if (r == ReplyEnd::Waiting)
            closeCommandLink(waitCancelled() ? "the wait for a reply was cut" : "no reply within the reply limit");
        else if (r == ReplyEnd::Failed)
            closeCommandLink("the reply broke off");
        m_pending.active = false;
        return Exchange::Unanswered;
    }
}

void CVhKestraZyrex3Pan::settlePending()
{
    if (!m_pending.active)
        return;
    const std::string cmd = m_pending.cmd;
    // Resizing keeps the bytes already in the vector, which matters because m_pending.got counts
    // what was received earlier and reading goes on behind it.
    m_pollReply.resize(METADATA_BYTES);
    if (exchangeStep(cmd.c_str(), m_pending.kind, m_pending.end, m_pollReply.data(),
                     static_cast<int>(m_pollReply.size()), 0) != Exchange::Answered)
        VLOGC(LS_TRACE, LC_COM, "No reply to: %s.", tcp::msgToTxt(cmd).c_str());
    m_pending.active = false;
}

// The exchange hands the descriptor to one caller only. A second call finds -1 and returns, so
// nothing is closed twice or logged again.
void CVhKestraZyrex3Pan::closeCommandLink(const char* why)
{
    m_pending.active = false;
    const int fd = m_cmdSocket.exchange(-1);
    if (fd < 0)
        return;
    ::close(fd);
    VLOG(LS_ERR, "Kestra command link closed: %s.", why);
}

// Touches nothing but the log. NoLink and Waiting pass without a line, and NotSent gets one only
// for "intRespCmd".
void CVhKestraZyrex3Pan::noteUnanswered(Exchange e, const char* kind)
{
    const std::string k = kind;
    if (e == Exchange::NotSent && k == "intRespCmd")
        VLOGC(LS_ERR, LC_COM, "Send Failed.");
    if (e != Exchange::Unanswered)
        return;
    if (k == "intRespCmd")
        VLOGC(LS_NOTE, LC_COM, "Too many retries");
    else if (k == "stringRespCmd")
        VLOGC(LS_NOTE, LC_COM, "Retries full: %d.", 3);
    else
        VLOGC(LS_TRACE, LC_COM, "Retries full: %d.", 3);
}

bool CVhKestraZyrex3Pan::sendPlainCommand(const char* cmd)
{
    char buf[200];
    const Exchange e = exchangeCommand(cmd, "plainC", "", buf, sizeof buf);
    noteUnanswered(e, "plainC");
    return e == Exchange::Answered;
}

bool CVhKestraZyrex3Pan::sendIntRespCmd(const char* cmd, int* value)
{
    char buf[256];
    const Exchange e = exchangeCommand(cmd, "intRespCmd", ".", buf, sizeof buf);
    noteUnanswered(e, "intRespCmd");
    if (e != Exchange::Answered)
        return false;
    // The buffer holds only the text before "ok.", so "1556" followed by "ok." gives 1556 and a
    // reply without digits gives 0. On failure the caller's value stays untouched.
    if (value)
        *value = std::atoi(buf);
    return true;
}

bool CVhKestraZyrex3Pan::sendSingleStringRespCmd(const char* cmd, char* buf, int size)
{
    // exchangeStep returns before its own clearing when there is no link. DeviceOK reads the
    // buffer even after a failure, so it must be a valid empty text in that case too.
    if (buf && size > 0)
        std::memset(buf, 0, static_cast<std::size_t>(size));
    const Exchange e = exchangeCommand(cmd, "stringRespCmd", ".", buf, size);
    noteUnanswered(e, "stringRespCmd");
    return e == Exchange::Answered;
}

bool CVhKestraZyrex3Pan::sendDoubleRespCmd(const char*, int*) { return false; }

// Reads a reply without sending a command. It leaves m_pending alone and does not close the link
// when the reply fails to come. With a null buffer the text goes into a scratch block and is
// dropped.
bool CVhKestraZyrex3Pan::readResponse(char* buf, int size, bool logAll)
{
    std::unique_ptr<char[]> own;
    if (!buf) {
        own.reset(new char[200]);
        buf = own.get();
        size = 200;
    }
    if (size < 2)
        return false;
    std::memset(buf, 0, static_cast<std::size_t>(size));
    int got = 0;
    return collectReply(buf, size, got, nowMs() + vhdev::kestraTiming().replyLimitMs, logAll) == ReplyEnd::Ok;
}

// Appends behind the bytes already collected and searches the whole text after each read, so an
// "ok." split over two reads, "o" and then "k.", is still found. The buffer must be zero from got
// onwards.
CVhKestraZyrex3Pan::ReplyEnd CVhKestraZyrex3Pan::collectReply(char* buf, int size, int& got, long long untilMs,
                                                              bool logAll)
{
    const int fd = m_cmdSocket.load();
    if (!buf || size < 2 || fd < 0)
        return ReplyEnd::Failed;
    // The last byte stays zero: the reply is always a text.
    const int cap = size - 1;
    got = std::clamp(got, 0, cap);
    while (got < cap) {
        // A cancel is reported as Waiting, not as a failure. exchangeStep asks waitCancelled again
        // to tell it from an ended slice, and then closes the link.
        if (waitCancelled())
            return ReplyEnd::Waiting;
        // Waits in steps of at most 10 ms so that a cancel is noticed soon. With 25 ms left it
        // waits 10, with 4 left it waits 4, and past the end it waits 0, which still picks up
        // bytes that have already arrived.
        const int ready = DataWaiting(fd, static_cast<int>(std::clamp<long long>(untilMs - nowMs(), 0, WAIT_STEP_MS)));
        if (ready > 0) {
            const ssize_t n = ::recv(fd, buf + got, static_cast<std::size_t>(cap - got), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            // Zero means that the unit closed the connection, and a negative count is a real
            // socket error. Neither leaves a reply to wait for.
            if (n <= 0) {
                VLOGC(LS_TRACE, LC_COM, "Did not get ok, recv code: %d, rx: %s.", static_cast<int>(n),
                      tcp::msgToTxt(buf, got).c_str());
                return ReplyEnd::Failed;
            }
            got += static_cast<int>(n);
            // "ok." is looked for first, so a text that contains both markers counts as success.
            if (char* ok = std::strstr(buf, "ok.")) {
                const std::string reply(buf, static_cast<std::size_t>(got));
                if (logAll)
                    VLOGC(LS_TRACE, LC_COM, "Got ok: rx: %s.", tcp::msgToTxt(reply).c_str());
                else if (reply != m_lastResponse)
                    VLOGC(LS_TRACE, LC_COM, "Cmd: %s, rx: %s.", tcp::msgToTxt(m_lastCmd).c_str(),
                          tcp::msgToTxt(reply).c_str());
                m_lastResponse = reply;
                // Wipes from the marker to the end of the buffer, leaving the caller just the
                // payload. Anything received behind the marker is dropped with it.
                std::memset(ok, 0, static_cast<std::size_t>(buf + size - ok));
                return ReplyEnd::Ok;
            }
            m_lastResponse.assign(buf, static_cast<std::size_t>(got));
            if (char* err = std::strstr(buf, "error.")) {
                VLOGC(LS_TRACE, LC_COM, "Got error from kestra, rx: %s.", tcp::msgToTxt(m_lastResponse).c_str());
                std::memset(err, 0, static_cast<std::size_t>(buf + size - err));
                return ReplyEnd::Error;
            }
        } else if (ready < 0) {
            return ReplyEnd::Failed;
        }
        // Checked after the read attempt, so even a call whose time has already passed polls the
        // socket once.
        if (nowMs() >= untilMs)
            return ReplyEnd::Waiting;
    }
    // The buffer is full and no marker was seen. A 256-byte buffer takes 255 bytes of reply,
    // marker included. exchangeStep closes the link on this, since the unread rest would look like
    // the next reply.
    VLOGC(LS_TRACE, LC_COM, "Receive buf full, rxCnt: %d, bufSize: %d, rx: %s.", got, size,
          tcp::msgToTxt(buf, got).c_str());
    return ReplyEnd::Failed;
}

int CVhKestraZyrex3Pan::DataWaiting(int socket, int waitMs)
{
    if (socket < 0)
        return -1;
    pollfd p{socket, POLLIN | POLLPRI, 0};
    const int n = ::poll(&p, 1, waitMs);
    if (n > 0) {
        // A socket in error counts as readable, so that the recv that follows fetches the error
        // itself. A plain hang-up goes the same way through the return of 1, and recv then reports
        // the end.
        if (p.revents & (POLLERR | POLLNVAL)) {
            VLOGC(LS_TRACE, LC_COM, "Socket in Error Set");
            return n;
        }
        return 1;
    }
    // An interrupted poll counts as "nothing yet", and the caller's loop simply asks again.
    if (n == 0 || errno == EINTR)
        return 0;
    VLOGC(LS_ERR, LC_COM, "Select Failed, socket %d, code %d, errno %d.", socket, n, errno);
    return n;
}

// ---------------------------------------------------------------------------------------------------------
// Files and the autofocus layer

short CVhKestraZyrex3Pan::sendCalFile(int, const char* path, int, bool reselect)
{
    if (reselect) {
        const short rc = selectDev();
        if (rc != VEXIL_OK)
            return rc;
    }
    int ignored = 0;
    // The unit is told to expect a calibration before the connection is made. The number in its
    // reply is not used; the port is the URL's port plus 2, for example 5007 for 5005.
    if (!sendIntRespCmd("port calib\r\n", &ignored)) {
        VLOG(LS_ERR, "Unable to Communicate with Kestra, calib port command failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    // A failed connect here also costs the command link, because ConnectToKestra closes it.
    const short conn = ConnectToKestra(2, m_port + 2);
    if (conn != VEXIL_OK)
        return conn;
    std::unique_ptr<char[]> block(new (std::nothrow) char[CAL_BLOCK]);
    if (!block) {
        closeDataSocket();
        return VEXIL_OUT_OF_MEMORY;
    }
    FILE* f = path ? vexil::utils::openRegularFile(path, "rb") : nullptr;
    if (!f) {
        VLOG(LS_ERR, "Cannot open calibration file: %s", path ? path : "");
        closeDataSocket();
        return VEXIL_CALIB_FAILURE;
    }
    bool sendFailed = false;
    std::size_t n = 0;
    // A short block marks the end of the file. 250000 bytes go out as 100000, 100000 and 50000;
    // 200000 bytes take a third read that returns 0. An empty file sends nothing and still returns
    // VEXIL_OK.
    do {
        n = std::fread(block.get(), 1, CAL_BLOCK, f);
        if (n == 0)
            break;
        if (!sendBounded(m_dataSocket.load(), block.get(), n, vhdev::kestraTiming().replyLimitMs,
                         [this] { return waitCancelled(); })) {
            VLOG(LS_ERR, "Send Failed");
            sendFailed = true;
        }
    } while (!sendFailed && n == CAL_BLOCK);
    std::fclose(f);
    // No length is sent, so closing the connection is the only mark of the end that this function
    // gives.
    closeDataSocket();
    return sendFailed ? static_cast<short>(VEXIL_DEV_NOT_PRESENT) : static_cast<short>(VEXIL_OK);
}

void CVhKestraZyrex3Pan::closeDataSocket()
{
    const int fd = m_dataSocket.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// Uses a descriptor of its own and leaves m_dataSocket alone, so an image stream in progress is
// not disturbed. True says only that the connection was made; a send that falls short is logged.
bool CVhKestraZyrex3Pan::send_autofokus_layer(int kind, int port, const char* data, int len)
{
    const int fd = connectSocket(kind, port, true);
    if (fd < 0)
        return false;
    if (::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL) != len)
        VLOG(LS_ERR, "Unable to Communicate with Kestra, autofokus layer command failed");
    ::close(fd);
    return true;
}

// Drops both connections without a goodbye. Each descriptor is taken out by exchange, so calling
// this again, or with nothing open, does no harm.
void CVhKestraZyrex3Pan::closeSockets()
{
    const int c = m_cmdSocket.exchange(-1);
    if (c >= 0)
        ::close(c);
    closeDataSocket();
}

} // namespace vexil
