/*
 * Opens and drives a TCP text link to a measuring device that takes short commands and answers
 * with text ending in "Ready." and a line end. connect_ parses the URL, opens the socket under a
 * time limit and, on a first connect, hands over to DeviceOK for login, version, device selection
 * and status. After that SendCommand exchanges commands and replies, while Request switches to
 * stream mode, where GetData fetches the packets until StopStreaming ends it. Every wait is cut
 * into short steps that look at the cancel predicate and a shared budget. When a reply is cut
 * short, overdue or too long the socket is closed, because leftover bytes would be read as the
 * next reply.
 */
#include "legacy/vhdev/VhWenda2ethLoader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "tcp/tcpClient.h"
#include "utils/strings.h"
#include "utils/utils.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace vhdev {

namespace {
// Guards g_timing. It is not recursive, so code holding it must not call wendaTiming or
// setWendaTiming.
std::mutex g_timingMutex;
WendaTiming g_timing;
} // namespace

// Returns a copy taken under the lock, so a caller works with one consistent set of limits even if
// another thread replaces them meanwhile. The waits below fetch it when they start, so a change
// affects the next wait and not one already running.
WendaTiming wendaTiming()
{
    std::lock_guard<std::mutex> lock(g_timingMutex);
    return g_timing;
}

namespace seam {
void setWendaTiming(const WendaTiming& timing)
{
    std::lock_guard<std::mutex> lock(g_timingMutex);
    g_timing = timing;
}
// Takes no lock of its own, since setWendaTiming locks the same mutex.
void resetWendaTiming() { setWendaTiming(WendaTiming()); }
} // namespace seam

} // namespace vhdev

namespace {

// End mark of the replies to ordinary commands. It is 8 bytes long with its line end, which the
// length arithmetic in DeviceOK relies on.
constexpr const char* READY = "Ready.\r\n";
// Stands in the log for commands that carry the device name together with the password.
constexpr const char* HIDDEN = "(not shown)";
// Longest single wait between two looks at the cancel predicate.
constexpr int CANCEL_POLL_MS = 10;
// Size of the text buffers used for logging, not of the commands or replies themselves.
constexpr int LOG_TEXT = 200;
constexpr int SEND_TRIES = 10;
constexpr std::size_t CONFIG_LINE_MAX = 1024;

// Uses the steady clock, so a change of the system time neither shortens nor lengthens a running
// deadline. The values only make sense when compared with each other.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Printable reply for the log (cut to LOG_TEXT characters).
std::string replyForLog(const char* rx, int len)
{
    char out[LOG_TEXT];
    const tcp::Err e = tcp::msgToTxt(rx, len, out, sizeof out);
    if (e != tcp::OK && e != tcp::BUFFER_FULL) {
        VLOGC(LS_WARN, LC_COM, "Print rx err: %s, rxlen: %d.", tcp::toStr(e), len);
        return std::string();
    }
    // A full buffer is no failure here: the cut text is still returned, and the warning tells that
    // it is incomplete.
    if (e == tcp::BUFFER_FULL)
        VLOGC(LS_WARN, LC_COM, "Print rx err: %s, rxlen: %d.", tcp::toStr(e), len);
    return out;
}

} // namespace

// A socket of -1 means no link, and the methods that need one test for a negative value. m_waitUs
// is in microseconds, so the start value is 1 ms.
CVhWenda2ethLoader::CVhWenda2ethLoader()
    : m_port(0), m_streaming(false), m_socket(-1), m_secondPort(0), m_waitUs(1000)
{
    std::memset(m_version, 0, sizeof m_version);
}

CVhWenda2ethLoader::~CVhWenda2ethLoader() = default;

void CVhWenda2ethLoader::setCancel(std::function<bool()> cancel) { m_cancel = std::move(cancel); }

// An unset predicate counts as not cancelled. The wait loops call this about every 10 ms, so the
// predicate has to be quick.
bool CVhWenda2ethLoader::cancelled() const { return m_cancel && m_cancel(); }

// Puts one common end time over all waits made while this object lives. A nested budget can only
// tighten the outer one: with an outer end at 5000, an inner end of 8000 stays 5000 and one of
// 3000 becomes 3000. An end of 0 means that no budget is set.
CVhWenda2ethLoader::WaitBudget::WaitBudget(CVhWenda2ethLoader& link, int ms)
    : m_link(link), m_previous(link.m_budgetEndMs.load())
{
    const long long end = nowMs() + std::max(0, ms);
    m_link.m_budgetEndMs = m_previous > 0 ? std::min(m_previous, end) : end;
}

// Restores the end found at construction, so budgets must be destroyed in the reverse order of
// their creation, as scoped objects are.
CVhWenda2ethLoader::WaitBudget::~WaitBudget() { m_link.m_budgetEndMs = m_previous; }

// Turns a duration into an end time and applies the budget, if one is set. A negative duration
// counts as 0, which gives an end that is already reached.
long long CVhWenda2ethLoader::endAfter(long long ms) const
{
    const long long end = nowMs() + std::max(0LL, ms);
    const long long budget = m_budgetEndMs.load();
    return budget > 0 ? std::min(end, budget) : end;
}

const char* CVhWenda2ethLoader::peerName() const
{
    switch (m_kind) {
    case KIND_INTRA_BOX: return "Wenda2 box";
    case KIND_UNIT: return "Orvex";
    case KIND_OLDER_UNIT: return "Lanvik";
    default: return "Box";
    }
}

// Marks the peer as silent and closes the link after a deadline has passed. The awaited text only
// serves the log.
void CVhWenda2ethLoader::closeSilent(const char* awaited)
{
    // A link that is already closed is not reported as silent.
    if (m_socket.load() < 0)
        return;
    VLOGC(LS_ERR, LC_SOCK, "%s did not answer in time (%s), closing the link.", peerName(), awaited);
    // Set before the socket goes, so that whoever sees the closed link can already tell the
    // reason. The next successful connect_ clears it.
    m_peerSilent = true;
    closeSocket();
}

// ---------------------------------------------------------------------------------------------------------
// Texts for the log

std::string CVhWenda2ethLoader::maskUrl(const std::string& url)
{
    // host[:port]/device/password
    return utils::maskUrlPassword(url, 2);
}

std::string CVhWenda2ethLoader::urlForLog(const std::string& url) const { return maskUrl(url); }

// Gives a printable form of a command for the log. The commands hidden here include "swnd" and
// "grab", which are followed by m_deviceName, and that text contains the password.
std::string CVhWenda2ethLoader::commandForLog(const char* command)
{
    if (!command)
        return std::string();
    if (startsWith(command, "pati") || startsWith(command, "swnd") || startsWith(command, "grab"))
        return HIDDEN;
    const int len = static_cast<int>(std::strlen(command));
    char out[LOG_TEXT];
    const tcp::Err e = tcp::msgToTxt(command, len, out, sizeof out);
    if (e != tcp::OK) {
        VLOG(LS_WARN, "COM: Print cmd err: %s, cmdlen: %d.", tcp::toStr(e), len);
        // A command that was merely cut is still shown; any other conversion error gives an empty
        // text.
        if (e != tcp::BUFFER_FULL)
            return std::string();
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Configuration

int CVhWenda2ethLoader::findConfigLine(const std::string& path, const std::string& clientName,
                                       const std::string& computerName, std::string& terminal, std::string& url)
{
    std::FILE* f = vexil::utils::openRegularFile(path.c_str(), "rb");
    if (!f)
        return -1;
    const std::string terminalName = utils::getTerminalName();
    std::string line;
    bool atEnd = false;
    int found = 0;
    while (!atEnd && !found) {
        line.clear();
        for (;;) {
            // Reads byte by byte and ends a line at either CR or LF. A CR LF pair therefore yields
            // an extra empty line, which is skipped below. A last line without a line end is still
            // examined, because atEnd is tested only after the line has been handled.
            const int c = std::fgetc(f);
            if (c == EOF) {
                atEnd = true;
                break;
            }
            if (c == '\r' || c == '\n')
                break;
            // Characters beyond the limit are read but dropped, so the rest of an overlong line is
            // not taken for a new line.
            if (line.size() < CONFIG_LINE_MAX)
                line += static_cast<char>(c);
        }
        // Only the first '=' separates name and value, so the URL itself may contain more of them.
        const std::size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        if (utils::isMyConfigLine(name.c_str(), clientName, computerName, terminalName)) {
            terminal = name;
            url = line.substr(eq + 1);
            found = 1;
        }
    }
    std::fclose(f);
    return found;
}

void CVhWenda2ethLoader::readWorkstationNames(std::string& clientName, std::string& computerName)
{
    // A missing variable leaves the caller's clientName as it was, and a failing gethostname does
    // the same for computerName.
    if (const char* client = std::getenv("CLIENTNAME"))
        clientName = client;
    char host[1024] = {0};
    // One byte less than the buffer is offered, so the zero from the initialisation stays at the
    // end even if the name fills the rest.
    if (::gethostname(host, sizeof host - 1) == 0)
        computerName = host;
    VLOG(LS_INFO, "computername:%s, clientname:%s", utils::makePrintableStr(computerName).c_str(),
         utils::makePrintableStr(clientName).c_str());
}

// Returns true only if a line for this workstation was found; otherwise url keeps its old value. A
// file that cannot be opened is logged, while a file without a fitting line is passed over
// silently.
bool CVhWenda2ethLoader::findConfiguredUrl(const std::string& path, const std::string& clientName,
                                           const std::string& computerName, const char* linkName, std::string& url,
                                           int shownFields)
{
    std::string terminal;
    std::string found;
    const int result = findConfigLine(path, clientName, computerName, terminal, found);
    if (result < 0) {
        VLOG(LS_INFO, "unable to open map file:%s", path.c_str());
        return false;
    }
    if (result == 0)
        return false;
    url = found;
    // The line's password stays out of the log.
    VLOG(LS_INFO, "%s Ethernet configuration: %s = %s", linkName, terminal.c_str(),
         utils::maskUrlPassword(found, shownFields).c_str());
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Connection

bool CVhWenda2ethLoader::ParseUrl(const char* url)
{
    if (!url)
        return false;
    const char* colon = std::strchr(url, ':');
    if (!colon)
        return false;
    m_host.assign(url, static_cast<std::size_t>(colon - url));
    // atoi stops at the first character that is not a digit, so the slash and what follows do not
    // disturb the port.
    m_port = std::atoi(colon + 1);
    const char* slash = std::strchr(colon, '/');
    if (!slash)
        return false;
    // Takes everything after the slash, password included, because "swnd" and "grab" send both
    // together. Texts built from it must therefore stay out of the log.
    m_deviceName = slash + 1;
    const char* pw = std::strchr(slash + 1, '/');
    m_password = pw ? pw + 1 : "";
    return true;
}

// Tells whether the configuration has this kind of device in use. connect_ uses the answer only to
// choose how failures are logged: errors with advice for a device in use, trace lines otherwise.
bool CVhWenda2ethLoader::isInUse(int kind)
{
    switch (kind) {
    case KIND_INTRA_BOX: return LogFile::doUseIntra() && LogFile::intraDev() == 4;
    case KIND_UNIT: return LogFile::doUsePan() && LogFile::panDev() == 4;
    case KIND_OLDER_UNIT: return LogFile::doUsePan() && LogFile::panDev() == 5;
    default: return false;
    }
}

void CVhWenda2ethLoader::closeSocket()
{
    // The exchange hands the descriptor to exactly one caller. Two closes at the same time cannot
    // close the same number twice, which could otherwise hit a descriptor that was opened in
    // between.
    const int fd = m_socket.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

short CVhWenda2ethLoader::Connect(const char* url, int kind) { return connect_(url, kind, false); }

short CVhWenda2ethLoader::ReConnect(const char* url, int kind) { return connect_(url, kind, true); }

// Common path of Connect and ReConnect. A null url reuses the last one given. The new descriptor
// stays local until the connection stands, so each failure closes it here and m_socket remains -1.
// With again set the link is returned without the DeviceOK dialogue, so no login or device
// selection takes place on it.
short CVhWenda2ethLoader::connect_(const char* url, int kind, bool again)
{
    m_kind = kind;
    if (url)
        m_url = url;
    if (!ParseUrl(m_url.c_str())) {
        if (again)
            VLOGC(LS_ERR, LC_COM, "Url not valid");
        else
            VLOGC(LS_ERR, LC_COM, "Url: %s not valid.", urlForLog(m_url).c_str());
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!again)
        VLOGC(LS_INFO, LC_SOCK, "Connecting to: %s.", urlForLog(m_url).c_str());
    // A descriptor left from an earlier connection is not reused by accident.
    closeSocket();

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd >= 0 && fd <= 2) {
        // A socket on a standard stream would take the process' output: that descriptor stays taken.
        VLOGC(LS_TRACE, LC_SOCK, "Retry socket: %d.", fd);
        // The first descriptor is still open at this point, so the system has to hand out a
        // different number.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        VLOGC(LS_TRACE, LC_SOCK, again ? "Retry socket: %d." : "Accepted socket: %d.", fd);
    }
    if (fd < 0) {
        if (again) {
            VLOGC(LS_ERR, LC_SOCK, "sockets error %d", fd);
            VLOGC(LS_ERR, LC_SOCK, "Check that network is properly set");
        } else {
            VLOGC(LS_ERR, LC_SOCK, "sockets error %d.", fd);
            VLOGC(LS_ERR, LC_SOCK, "Check that network is properly set.");
        }
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!again)
        VLOGC(LS_INFO, LC_SOCK, "OK, connected to: %s.", urlForLog(m_url).c_str());

    const bool inUse = isInUse(kind);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    // A dotted address is used directly; anything else goes through the name lookup, which is
    // limited to IPv4 and whose first result is taken. The lookup itself is outside the time limit
    // and the cancel steps below.
    if (::inet_pton(AF_INET, m_host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const bool resolved = !m_host.empty() && ::getaddrinfo(m_host.c_str(), nullptr, &hints, &res) == 0 && res;
        if (resolved)
            addr.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
        if (res)
            ::freeaddrinfo(res);
        if (!resolved) {
            if (inUse) {
                VLOGC(LS_ERR, LC_SOCK, "Cannot find ip address for hostname '%s'", m_host.c_str());
                VLOGC(LS_ERR, LC_SOCK,
                      again ? "Check hostname spelling from VexilConfig. Check cables, network and DNS operation"
                            : "Check hostname spelling from VexilConfig. Check cables, network and DNS operation.");
            } else {
                VLOGC(LS_TRACE, LC_SOCK, "Invalid host name");
            }
            ::close(fd);
            return VEXIL_UNABLE_TO_RESOLVE_HOST_NAME;
        }
    }

    // Non-blocking while connecting, so that the attempt has a limit and a cancel ends it.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    bool ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (ok && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect and means that the result is
        // still to come. Any other error ends the attempt, and a connect that succeeds at once
        // skips the whole wait.
        ok = errno == EINPROGRESS;
        const long long end = endAfter(vhdev::wendaTiming().connectLimitMs);
        while (ok) {
            if (cancelled()) {
                ok = false;
                break;
            }
            const long long left = end - nowMs();
            if (left <= 0) {
                ok = false;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, CANCEL_POLL_MS)));
            if (r < 0 && errno != EINTR) {
                ok = false;
            } else if (r > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                // poll reports a socket as writable after a failed attempt too, so only SO_ERROR
                // tells whether the connection stands.
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
    }
    // Puts the original flags back. Later reads and writes ask for non-blocking behaviour call by
    // call with MSG_DONTWAIT.
    if (ok)
        ok = ::fcntl(fd, F_SETFL, flags) == 0;
    if (ok) {
        // Commands and stream messages are a few bytes each and often follow one another unanswered
        // (stop message, then "stop"): held back for an acknowledgement they would wait tens of ms.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (!ok) {
        VLOGC(LS_ERR, LC_SOCK, "Connect failed.");
        switch (kind) {
        case KIND_INTRA_BOX:
            if (inUse) {
                VLOGC(LS_ERR, LC_SOCK, "Cannot connect to Wenda2 Ethernet box.");
                VLOGC(LS_ERR, LC_SOCK,
                      "Check cables, network and configuration from VexilConfig and from Wenda2 ethernet box.");
            } else {
                VLOGC(LS_TRACE, LC_SOCK, "Cannot connect to Wenda2 Ethernet box");
            }
            break;
        case KIND_UNIT:
            if (inUse) {
                VLOGC(LS_ERR, LC_SOCK, "Cannot connect to Orvex via ethernet.");
                VLOGC(LS_ERR, LC_SOCK, "Check cables, network and configuration from VexilConfig and from Orvex.");
                VLOGC(LS_ERR, LC_SOCK, "If everything seems to be ok, try to reboot Orvex");
            } else {
                VLOGC(LS_TRACE, LC_SOCK, "Cannot connect to Orvex via ethernet.");
            }
            break;
        case KIND_OLDER_UNIT:
            if (inUse) {
                VLOGC(LS_ERR, LC_SOCK,
                      again ? "Cannot connect to Lanvik Ethernet box."
                            : "ERROR: Cannot connect to Lanvik Ethernet box.");
                VLOGC(LS_ERR, LC_SOCK,
                      "Check cables, network and configuration from VexilConfig and from Ethernet box.");
            } else {
                VLOGC(LS_TRACE, LC_SOCK, "Cannot connect to Lanvik via ethernet.");
            }
            break;
        default: break;
        }
        ::close(fd);
        return VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION;
    }
    // Bytes read ahead on an earlier connection are not this one's.
    m_readPos = m_readEnd = 0;
    m_socket = fd;
    m_peerSilent = false;
    return again ? static_cast<short>(VEXIL_OK) : DeviceOK();
}

// Runs the opening dialogue in a fixed order: an empty line to get the first reply, login if the
// box asks for it, version, device selection, status. Each reply is read up to its "Ready." before
// the next command goes out, since otherwise replies and commands would no longer match.
short CVhWenda2ethLoader::DeviceOK()
{
    if (m_socket < 0) {
        VLOG(LS_ERR, "Socket not valid");
        return VEXIL_DEV_NOT_PRESENT;
    }
    char rx[REPLY_BYTES];
    if (!sendText("\r\n")) {
        VLOG(LS_ERR, "Send failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    if (!ReadUntilString(READY, rx, sizeof rx)) {
        VLOG(LS_ERR, "Socket read failed");
        return VEXIL_DEV_NOT_PRESENT;
    }
    // A box without a password answers differently, and the login is skipped.
    if (startsWith(rx, "auth:")) {
        // Neither the challenge, the digest nor the password is logged: they would allow an offline
        // password search.
        if (m_password.empty()) {
            VLOG(LS_ERR, "Authentication required, and no password specified");
            return VEXIL_INCORRECT_PASSWORD;
        }
        // The challenge is the 32 characters after the five of "auth:". sendLoginDigest turns
        // m_password into upper case in place.
        const bool sent = sendLoginDigest(std::string(rx + 5, 32), m_password);
        if (!sent || !ReadUntilString(READY, rx, sizeof rx))
            return VEXIL_DEV_NOT_PRESENT;
        if (!startsWith(rx, "authentication ok")) {
            VLOG(LS_ERR, "Authentication failed");
            return VEXIL_INCORRECT_PASSWORD;
        }
        VLOG(LS_INFO, "Authenticated ok");
    }

    if (!sendText("vers\r\n"))
        return VEXIL_DEV_NOT_PRESENT;
    if (ReadUntilString(READY, rx, REPLY_BYTES - 15)) {
        std::size_t len = std::strlen(rx);
        // Drops the 8 bytes of the end mark and the 2 before them. "1.23\r\nReady.\r\n" has 14
        // bytes, so 4 remain: "1.23". A reply of 10 bytes or fewer gives an empty version.
        len = len > 10 ? len - 10 : 0;
        rx[len] = '\0';
        VLOG(LS_INFO, "Device version:%s", rx);
        std::memset(m_version, 0, sizeof m_version);
        // At most the size less one is copied, so the zero set by memset stays as the end of the
        // text.
        std::memcpy(m_version, rx, std::min(len, sizeof m_version - 1));
    } else {
        // Returns no error itself, but a failed read has closed the link, so the next sendText
        // fails and the method ends there.
        VLOG(LS_ERR, "Error getting device version");
    }

    VLOGC(LS_TRACE, LC_COM, "send cmd: %s.", HIDDEN);
    std::string swnd = "swnd " + m_deviceName + "\r\n\r\n";
    const bool sent = sendText(swnd);
    // The text holds the password, so it is overwritten as soon as it has been sent.
    std::fill(swnd.begin(), swnd.end(), '\0');
    if (!sent || !ReadUntilString(READY, rx, sizeof rx))
        return VEXIL_DEV_NOT_PRESENT;
    if (startsWith(rx, "unknown wenda")) {
        VLOG(LS_ERR, "The box does not know the device name.");
        return VEXIL_DEV_NOT_PRESENT;
    }

    if (!sendText("wenda\r\n\r\n") || !ReadUntilString(READY, rx, sizeof rx))
        return VEXIL_DEV_NOT_PRESENT;
    return try_parsestatus(rx, sizeof rx);
}

// Judges the reply to "wenda": a busy device gives VEXIL_XRAY_BUSY, a digit from 0 to 7 after
// "status:" gives VEXIL_OK, and everything else counts as not present. "status:3 sensor:x busy:n"
// is accepted. The caller's buffer is changed, because the text is cut at the end mark.
short CVhWenda2ethLoader::try_parsestatus(char* text, int size)
{
    if (!text || size <= 0)
        return VEXIL_DEV_NOT_PRESENT;
    const std::size_t len = strnlen(text, static_cast<std::size_t>(size));
    const char* end = static_cast<const char*>(memmem(text, len, READY, std::strlen(READY)));
    if (!end)
        return VEXIL_DEV_NOT_PRESENT;
    text[end - text] = '\0';
    const char* status = std::strstr(text, "status:");
    // "sensor" is searched only behind "status:", so a reply with the two in the wrong order is
    // rejected.
    const char* sensor = status ? std::strstr(status, "sensor") : nullptr;
    const char* busy = std::strstr(text, "busy:");
    if (!status || !sensor || !busy) {
        VLOG(LS_ERR, "Invalid status response");
        return VEXIL_DEV_NOT_PRESENT;
    }
    // Busy is tested before the status digit, so a device in use is reported as busy whatever its
    // status. Index 5 is the character right after "busy:", as index 7 is for "status:".
    if (busy[5] == 'y') {
        VLOG(LS_ERR, "Device busy, Somobody else is using device or device not freed properly\nReboot ethernet box "
                     "if nobody else is using it");
        return VEXIL_XRAY_BUSY;
    }
    if (status[7] >= '0' && status[7] <= '7')
        return VEXIL_OK;
    VLOG(LS_ERR, "No box");
    return VEXIL_DEV_NOT_PRESENT;
}

// ---------------------------------------------------------------------------------------------------------
// Commands and replies

ssize_t CVhWenda2ethLoader::send(int socket, const void* bytes, size_t length, int flags)
{
    return ::send(socket, bytes, length, flags | MSG_NOSIGNAL);
}

// Sends the whole text, in several parts if the system takes only some of it at a time. Running
// into the deadline closes the link; an error or a cancel just returns false and leaves the
// closing to the caller.
bool CVhWenda2ethLoader::sendText(const std::string& text)
{
    const int fd = m_socket;
    if (fd < 0)
        return false;
    // A peer that takes nothing more (its input full) holds a send no longer than a reply.
    const long long end = endAfter(vhdev::wendaTiming().replyLimitMs);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || cancelled())
            return false;
        if (nowMs() >= end) {
            closeSilent("taking a command");
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, CANCEL_POLL_MS);
    }
    return true;
}

// Sends a command and waits for its "Ready.", repeating it up to SEND_TRIES times as long as the
// box answers with "Syntax Error". A failed send or read is not repeated. It refuses to work in
// stream mode, where the reply would be mixed with stream data.
bool CVhWenda2ethLoader::SendCommand(const char* command, int waitMs)
{
    if (m_socket < 0 || !command)
        return false;
    const std::string shown = commandForLog(command);
    if (m_streaming) {
        VLOG(LS_ERR, "COM: Unable to send command when socket streaming: \"%s\".", shown.c_str());
        return false;
    }
    VLOGC(LS_TRACE, LC_COM, "send cmd: %s.", shown.c_str());
    // Converts to microseconds. The upper bound keeps the product within an int: 1999999 ms gives
    // 1999999000, below the limit of 2147483647. Values outside the range fall back to 1 ms.
    m_waitUs = waitMs > 0 && waitMs < 2000000 ? waitMs * 1000 : 1000;
    char rx[REPLY_BYTES];
    for (int i = 0; i < SEND_TRIES; ++i) {
        if (i > 0)
            VLOGC(LS_NOTE, LC_COM, "cmd send retry #%d.", i);
        if (!sendText(command)) {
            VLOGC(LS_ERR, LC_COM, "failed to send: %s.", shown.c_str());
            return false;
        }
        const bool ok = ReadUntilString(READY, rx, sizeof rx);
        const std::string reply = replyForLog(rx, static_cast<int>(strnlen(rx, sizeof rx)));
        if (!ok) {
            VLOGC(LS_ERR, LC_COM, "command: %s, expected reply: \"Ready.\" got: %s.", shown.c_str(), reply.c_str());
            return false;
        }
        if (std::strstr(rx, "Syntax Error")) {
            VLOGC(LS_WARN, LC_COM, "command: %s -> Syntax Error, rx: %s, retrying.", shown.c_str(), reply.c_str());
            continue;
        }
        VLOGC(LS_TRACE, LC_COM, "reply: %s. ", reply.c_str());
        return true;
    }
    VLOGC(LS_ERR, LC_COM, "Failed to send: %s, retries: %d/10.", shown.c_str(), SEND_TRIES);
    return false;
}

// Returns a positive value when there is something to read, 0 on timeout or cancel and -1 on a
// poll error. It looks only at the socket, so callers check the bytes read ahead first.
int CVhWenda2ethLoader::waitReadable(int socket, long long us)
{
    // Rounds up to whole milliseconds, so 1 us becomes 1 ms rather than no wait at all.
    const long long end = endAfter((us + 999) / 1000);
    for (;;) {
        if (cancelled())
            return 0;
        const long long left = end - nowMs();
        pollfd p{socket, POLLIN | POLLPRI, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max(0LL, std::min<long long>(left, CANCEL_POLL_MS))));
        if (r > 0)
            return r;
        if (r < 0 && errno != EINTR)
            return -1;
        // Tested after the poll, so even a wait of 0 looks at the socket once.
        if (left <= 0)
            return 0;
    }
}

int CVhWenda2ethLoader::DataWaiting()
{
    const int fd = m_socket;
    if (fd < 0)
        return 0;
    // These bytes have already left the socket, so poll would not report them.
    if (readAheadBytes() > 0)
        return cancelled() ? 0 : 1;
    return waitReadable(fd, m_waitUs);
}

// Hands out up to n bytes in the order of their arrival and returns how many there were, possibly
// 0.
std::size_t CVhWenda2ethLoader::takeReadAhead(char* buffer, std::size_t n)
{
    const std::size_t take = std::min(n, readAheadBytes());
    if (take > 0) {
        std::memcpy(buffer, m_readAhead.data() + m_readPos, take);
        m_readPos += take;
    }
    return take;
}

// Reads n bytes of a packet. Fewer are returned if the peer closes, falls silent or a cancel
// comes; -1 means bad arguments, no link or a socket error, even if some bytes were already
// copied.
int CVhWenda2ethLoader::GetData(char* buffer, int n)
{
    const int fd = m_socket;
    if (fd < 0 || !buffer || n < 0)
        return -1;
    int got = static_cast<int>(takeReadAhead(buffer, static_cast<std::size_t>(n)));
    if (got == n)
        return got;
    const int limitMs = vhdev::wendaTiming().replyLimitMs;
    // The rest of a packet follows at the peer's pace, but never after a pause longer than a reply's
    // limit: a peer that stops inside a packet is gone.
    long long end = endAfter(limitMs);
    if (m_readAhead.empty())
        m_readAhead.resize(READ_AHEAD);
    // The loop is reached only when the read-ahead store has been used up, so recv may overwrite
    // it from the start. If 10 bytes are wanted and 50 arrive, 10 are copied and 40 wait for the
    // next read.
    while (got < n) {
        // All that has arrived: what lies beyond these n bytes is taken by the next read.
        const ssize_t r = ::recv(fd, m_readAhead.data(), m_readAhead.size(), MSG_DONTWAIT);
        if (r > 0) {
            m_readPos = 0;
            m_readEnd = static_cast<std::size_t>(r);
            got += static_cast<int>(takeReadAhead(buffer + got, static_cast<std::size_t>(n - got)));
            // Each arrival starts the limit anew, so it bounds the pauses and not the length of
            // the whole packet. A budget still caps the total.
            end = endAfter(limitMs);
            continue;
        }
        if (r == 0) {
            VLOGC(LS_TRACE, LC_SOCK, "Connection closed by the peer.");
            closeSocket();
            return got;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            closeSocket();
            return -1;
        }
        // Nothing yet: wait in short steps, so that a cancel ends the wait.
        for (;;) {
            if (cancelled())
                return got;
            const long long left = end - nowMs();
            if (left <= 0) {
                closeSilent("the rest of a packet");
                return got;
            }
            pollfd p{fd, POLLIN, 0};
            const int w = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, CANCEL_POLL_MS)));
            if (w > 0)
                break;
            if (w < 0 && errno != EINTR) {
                closeSocket();
                return -1;
            }
        }
    }
    return got;
}

void CVhWenda2ethLoader::replyCut()
{
    // The box still sends the rest of this reply: it would be taken for the next one.
    VLOGC(LS_NOTE, LC_SOCK, "Reply cut by a stop request, closing the link.");
    closeSocket();
}

bool CVhWenda2ethLoader::ReadUntilString(const char* terminator, char* buffer, int size)
{
    return readUntil(terminator, buffer, size, vhdev::wendaTiming().replyLimitMs);
}

// Collects a reply in buffer until it ends with terminator, which stays in the text. With valid
// arguments each false return leaves the link closed, so callers need not clean up. The limit
// covers the whole reply and is not renewed by arriving bytes.
bool CVhWenda2ethLoader::readUntil(const char* terminator, char* buffer, int size, int limitMs)
{
    if (!buffer || size <= 0)
        return false;
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    if (!terminator || !*terminator)
        return false;
    const int tlen = static_cast<int>(std::strlen(terminator));
    const char last = terminator[tlen - 1];
    const long long end = endAfter(limitMs);
    int count = 0;
    // The last byte stays zero: callers search the reply as a text.
    while (count < size - 1) {
        const int fd = m_socket;
        if (fd < 0)
            return false;
        // One wait never outlasts the reply's own deadline; bytes read ahead come first, in order.
        const long long left = std::max(0LL, end - nowMs());
        const bool ahead = readAheadBytes() > 0;
        // m_waitUs sets only the length of one wait; when it passes without data the loop goes
        // round again until end. left is in milliseconds, hence the factor.
        const int w = ahead ? 1 : waitReadable(fd, std::min<long long>(m_waitUs, left * 1000));
        if (w < 0) {
            closeSocket();
            return false;
        }
        if (cancelled()) {
            replyCut();
            return false;
        }
        if (w > 0) {
            // Takes a single byte at a time, so nothing behind the terminator is consumed and
            // stream data that follows stays in place for GetData.
            const ssize_t r = ahead ? static_cast<ssize_t>(takeReadAhead(buffer + count, 1))
                                    : ::recv(fd, buffer + count, 1, MSG_DONTWAIT);
            if (r == 0) {
                VLOGC(LS_TRACE, LC_SOCK, "Connection closed by the peer.");
                closeSocket();
                return false;
            }
            if (r < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    closeSocket();
                    return false;
                }
            } else {
                ++count;
                // The cheap test of the last byte avoids a full comparison on most bytes. For
                // "Ready.\r\n" the 8 bytes are compared only when a line feed arrives and at least
                // 8 have been read.
                if (buffer[count - 1] == last && count >= tlen &&
                    std::memcmp(buffer + count - tlen, terminator, static_cast<std::size_t>(tlen)) == 0)
                    return true;
            }
        }
        if (nowMs() >= end) {
            closeSilent(replyForLog(terminator, tlen).c_str());
            return false;
        }
    }
    // The reply goes on beyond the buffer: its rest would be taken for the next one.
    VLOGC(LS_ERR, LC_SOCK, "Reply longer than %d bytes, closing the link.", size - 1);
    closeSocket();
    return false;
}

// Discards what the peer still sends until nothing arrives within waitUs, which also stays set as
// m_waitUs afterwards.
void CVhWenda2ethLoader::FlushData(int waitUs)
{
    const int fd = m_socket;
    if (fd < 0)
        return;
    m_waitUs = waitUs;
    // What was read ahead goes with the rest.
    m_readPos = m_readEnd = 0;
    // A peer that said it stopped sends its leftovers at once; one that goes on is out of step.
    const long long end = nowMs() + std::max(0, waitUs) / 1000 + 1000;
    char sink[4096];
    while (DataWaiting() > 0) {
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            break;
        if (nowMs() >= end) {
            VLOGC(LS_ERR, LC_SOCK, "%s still sends after its stop, closing the link.", peerName());
            closeSocket();
            return;
        }
    }
}

// Ends stream mode and returns true at once if there is none. The confirmation has to arrive
// within STOP_LIMIT_MS and within the 1023 bytes that the buffer takes, counting stream data still
// in front of it. m_streaming is cleared only once it has been seen.
bool CVhWenda2ethLoader::StopStreaming()
{
    if (m_socket < 0)
        return false;
    m_waitUs = 1000;
    if (!m_streaming)
        return true;
    if (!sendText("stop"))
        return false;
    char rx[1024];
    if (readUntil("TOPPED BY REQUEST", rx, sizeof rx, STOP_LIMIT_MS)) {
        m_streaming = false;
        VLOGC(LS_TRACE, LC_COM, "Stopped stream mode.");
        return true;
    }
    VLOG(LS_WARN, "box didn't reply to close request, trying again");
    return false;
}

bool CVhWenda2ethLoader::Request()
{
    if (m_socket < 0)
        return false;
    VLOGC(LS_TRACE, LC_COM, "send cmd: %s.", HIDDEN);
    return sendGrabRequest("grab " + m_deviceName + "\r\n");
}

// Takes the request by value, so it can overwrite its own copy after sending, as the text holds
// the password.
bool CVhWenda2ethLoader::sendGrabRequest(std::string request)
{
    const bool sent = sendText(request);
    std::fill(request.begin(), request.end(), '\0');
    if (!sent)
        return false;
    // Set only after the request went out completely. From here on SendCommand refuses until
    // StopStreaming, NotStreaming or a Close with goodbye clears the flag.
    m_streaming = true;
    return true;
}

// Answers the login challenge with the MD5 of challenge and upper-case password, as 32 hex digits
// and a line end. The caller's password is changed, but a second pass would leave it the same.
bool CVhWenda2ethLoader::sendLoginDigest(const std::string& challenge, std::string& password)
{
    std::transform(password.begin(), password.end(), password.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string text = challenge + password;
    unsigned char digest[16];
    utils::MD5Calc(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), digest);
    char hex[33] = {0};
    utils::MD5Print(digest, hex, sizeof hex);
    std::string answer = std::string(hex, 32) + "\r\n";
    const bool sent = sendText(answer);
    // The texts and digests are overwritten whether or not the send worked.
    std::fill(text.begin(), text.end(), '\0');
    std::fill(answer.begin(), answer.end(), '\0');
    std::memset(hex, 0, sizeof hex);
    std::memset(digest, 0, sizeof digest);
    return sent;
}

// Only sends the word: unlike StopStreaming it neither waits for the confirmation nor changes
// m_streaming.
bool CVhWenda2ethLoader::SendStop() { return m_socket >= 0 && sendText("stop"); }

bool CVhWenda2ethLoader::Reboot() { return m_socket >= 0 && sendText("boot\r\n"); }

// Clears the flag without any exchange with the box, so the caller must know that the stream has
// ended.
void CVhWenda2ethLoader::NotStreaming() { m_streaming = false; }

// Closes the link, with goodbye set after "exit" and a wait of at most BYE_LIMIT_MS for "bye". A
// missing answer is only logged and the socket is closed in either case. Without goodbye
// m_streaming keeps its value.
void CVhWenda2ethLoader::Close(bool goodbye)
{
    if (m_socket < 0)
        return;
    if (goodbye) {
        m_waitUs = 1000;
        if (!sendText("exit\r\n")) {
            VLOG(LS_NOTE, "Send Failed");
        } else {
            char rx[1024];
            if (!readUntil("bye", rx, sizeof rx, BYE_LIMIT_MS)) {
                VLOG(LS_WARN, "Connection not closed cleanly.");
                const std::string shown = tcp::msgToTxt(rx, static_cast<int>(strnlen(rx, sizeof rx)));
                VLOG(LS_WARN, "%s reply: \"%s\"", peerName(), shown.c_str());
            }
        }
        m_streaming = false;
    }
    closeSocket();
}

// Searches count raw bytes for needle. It compares memory and not text, so zero bytes in the data
// do not end the search.
bool CVhWenda2ethLoader::try_isstring(const char* needle, const char* bytes, int count)
{
    if (!needle || !bytes)
        return false;
    const int n = static_cast<int>(std::strlen(needle));
    if (count < n)
        return false;
    // The last offset still leaves room for the whole needle: with 5 bytes and a needle of 3 the
    // offsets are 0, 1 and 2. An empty needle is found at once.
    for (int off = 0; off + n <= count; ++off)
        if (std::memcmp(bytes + off, needle, static_cast<std::size_t>(n)) == 0)
            return true;
    return false;
}

} // namespace vexil
