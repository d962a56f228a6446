/*
 * Implements a blocking IPv4 TCP client that one sending and one receiving thread can use at the
 * same time, plus helpers that quote bytes for logs and split "host:port" text. The mutex guards
 * the state, the socket number and the last error, and is released around blocking calls; flags in
 * State reserve each direction meanwhile. A close request during such a call shuts the socket down
 * and marks it killed, and the last busy operation closes the descriptor in disconnect_. The named
 * receive methods all lead through receive to receive_, which picks a mode from the timeouts and
 * arguments.
 */
#include "tcp/tcpClient.h"

#include "core/VhException.h"
#include "core/logBase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vexil::tcp {

namespace {

using Lock = boost::unique_lock<boost::mutex>;

// Records of the client go to its own logger; a client without one stays silent.
#define TLOG(sev, ...)                                                       \
    do {                                                                     \
        if (m_log)                                                           \
            m_log->print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
// The same as TLOG with a log category added. Both macros need m_log in scope, so they work in
// members of the client only.
#define TLOGC(sev, cat, ...)                                                 \
    do {                                                                     \
        if (m_log)                                                           \
            m_log->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::cat, __VA_ARGS__); \
    } while (0)

// Limits the bytes shown in one traffic record. Quoting can turn a byte into 6 characters, so the
// text may still reach 299 x 6 + 2 = 1796.
const int TRAFFIC_MAX_BYTES = 299;

const char* kindPrefix(int kind)
{
    switch (kind) {
    case LOG_STATE:
    case LOG_SEND_STATE:
    case LOG_RECV_STATE: return "## State";
    case LOG_SEND_DATA: return "<< Send";
    case LOG_RECV_DATA: return ">> Recv";
    default: return "";
    }
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// One byte of the quoted text: its escape, and whether two quotes must end the escape.
int quotedItem(const char* data, int len, int i, char* item)
{
    // Made unsigned so that bytes from 0x80 up are not negative, which would spoil the range test
    // and the index into hex.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c <= 0x7E) {
        int n = 0;
        if (c == '\\' || c == '"')
            item[n++] = '\\';
        item[n++] = static_cast<char>(c);
        return n;
    }
    static const char hex[] = "0123456789ABCDEF";
    item[0] = '\\';
    item[1] = 'x';
    item[2] = hex[c >> 4];
    item[3] = hex[c & 0xF];
    // A C hex escape takes in all hex digits that follow. Byte 0x01 before the letter A is
    // therefore written as \x01""A, where the two quotes end one literal and begin the next.
    if (i + 1 < len && isHexDigit(data[i + 1])) {
        item[4] = '"';
        item[5] = '"';
        return 6;
    }
    return 4;
}

// Either flavour of strerror_r.
[[maybe_unused]] const char* errText(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
// Overload resolution on the result of strerror_r picks the right form: int for the POSIX
// function, a pointer for the GNU one, which may leave the buffer unused.
[[maybe_unused]] const char* errText(const char* s, const char*) { return s; }

long long nowMs()
{
    using namespace std::chrono;
    // The steady clock keeps deadlines right when the system time is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Without a default branch the compiler can warn about an enumerator that is not listed; a value
// outside the enumeration gives "?".
const char* toStr(Err err)
{
    switch (err) {
    case OK: return "OK";
    case CANNOT_RESOLVE_HOST_NAME: return "CANNOT_RESOLVE_HOST_NAME";
    case INVALID_URL: return "INVALID_URL";
    case INVALID_URL_NULL: return "INVALID_URL_NULL";
    case CANNOT_CREATE_SOCKET: return "CANNOT_CREATE_SOCKET";
    case CANNOT_CONNECT_TCP: return "CANNOT_CONNECT_TCP";
    case INVALID_SOCK: return "INVALID_SOCK";
    case UNAVAILABLE: return "UNAVAILABLE";
    case TIMEOUT: return "TIMEOUT";
    case DISCONNECTED: return "DISCONNECTED";
    case RECEIVE_ERROR: return "RECEIVE_ERROR";
    case SEND_ERROR: return "SEND_ERROR";
    case NO_SUCH_REPLY: return "NO_SUCH_REPLY";
    case BUFFER_FULL: return "BUFFER_FULL";
    case ABORTED_BY_CLOSE: return "ABORTED_BY_CLOSE";
    case ABORTED_BY_ERROR: return "ABORTED_BY_ERROR";
    case ABORTED_BY_UNEXPECTED: return "ABORTED_BY_UNEXPECTED";
    case CLOSE_ERROR: return "CLOSE_ERROR";
    case INVALID_PARAM: return "INVALID_PARAM";
    case IS_OFFLINE: return "IS_OFFLINE";
    case IS_DISCONNECTING: return "IS_DISCONNECTING";
    case IS_BUSY: return "IS_BUSY";
    }
    return "?";
}

std::string& msgToTxt(const char* data, int len, std::string& out)
{
    // The text is appended to out, so earlier content stays. Null data yields an empty pair of
    // quotes.
    out += '"';
    if (data) {
        char item[6];
        for (int i = 0; i < len; ++i)
            out.append(item, static_cast<size_t>(quotedItem(data, len, i, item)));
    }
    out += '"';
    return out;
}

Err msgToTxt(const char* data, int len, char* out, int outLen)
{
    // The smallest accepted buffer is 3 bytes, as two quotes and the terminator must fit.
    if (!data || !out || outLen <= 2)
        return INVALID_PARAM;
    int pos = 0;
    out[pos++] = '"';
    Err rc = OK;
    char item[6];
    for (int i = 0; i < len; ++i) {
        const int n = quotedItem(data, len, i, item);
        // Two bytes stay reserved for the closing quote and the terminator. With outLen 5 and the
        // data abc, a and b fit (2 + 1 + 2 = 5) and c does not (3 + 1 + 2 = 6). The result is cut
        // but still quoted and terminated, and an escape is never split.
        if (pos + n + 2 > outLen) {
            rc = BUFFER_FULL;
            break;
        }
        std::memcpy(out + pos, item, static_cast<size_t>(n));
        pos += n;
    }
    out[pos++] = '"';
    out[pos] = '\0';
    return rc;
}

std::string msgToTxt(const char* data, int len)
{
    std::string out;
    return msgToTxt(data, len, out);
}

std::string msgToTxt(const char* text)
{
    return msgToTxt(text, text ? static_cast<int>(std::strlen(text)) : 0);
}

std::string msgToTxt(const std::string& data)
{
    // An empty string gives empty text here, not the pair of quotes that the pointer versions
    // produce.
    if (data.empty())
        return std::string();
    return msgToTxt(data.data(), static_cast<int>(std::min<size_t>(data.size(), 0x7fffffff)));
}

std::string getErrStr(int sysErr)
{
    char buf[256] = {0};
    // The returned pointer is used rather than buf, because the GNU function may return a constant
    // text of its own. Error 13 gives "13: Permission denied" on Linux.
    const char* text = errText(strerror_r(sysErr, buf, sizeof buf), buf);
    return std::to_string(sysErr) + ": " + text;
}

int getErrno() { return errno; }

bool isNotConnected(int sysErr)
{
    // These errors mean that the connection itself is gone. send, receive_ and isDataWaiting_
    // report DISCONNECTED for them and a more general error for the rest.
    switch (sysErr) {
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT: return true;
    default: return false;
    }
}

// ---- Url

int Url::parse(const char* text, std::string& host, int& port)
{
    if (!text)
        return -1;
    const char* colon = std::strchr(text, ':');
    // At least one character must precede the first colon. On failure host and port are left
    // untouched.
    if (!colon || colon == text)
        return -1;
    // "box:104" gives the host "box" and port 104. Text without a number gives port 0, and so does
    // a number beyond the int range; connect rejects 0 and checks the upper limit.
    const long v = std::strtol(colon + 1, nullptr, 10);
    host.assign(text, static_cast<size_t>(colon - text));
    port = (v > 0x7fffffffL || v < -0x7fffffffL) ? 0 : static_cast<int>(v);
    return 0;
}

int Url::parse(const std::string& text, std::string& host, int& port) { return parse(text.c_str(), host, port); }

bool Url::isValidHostPort(const char* text)
{
    // Tests the form alone, by parsing into throwaway variables; the port's range is not part of
    // it.
    std::string h;
    int p = 0;
    return parse(text, h, p) == 0;
}

bool Url::isValidHostPort(const std::string& text) { return isValidHostPort(text.c_str()); }

std::string Url::toStr() const { return m_host + ":" + std::to_string(m_port); }

void Url::clear()
{
    m_host.clear();
    m_port = 0;
}

// ---- State

std::string TcpClient::State::toStr() const
{
    switch (m_state) {
    case OFFLINE: return "OFFLINE";
    case CONN: return m_killed ? "CONN_CLOSING" : "CONN";
    case CONNECTED: {
        std::string s;
        // Both flags can be set together, since sending and receiving run independently. A killed
        // connection in use gets a suffix, such as "SEND_CLOSING", and an unused one reads
        // "CLOSING".
        if (m_recv && m_send)
            s = "2WAY";
        else if (m_recv)
            s = "RECV";
        else if (m_send)
            s = "SEND";
        else
            return m_killed ? "CLOSING" : "IDLE";
        if (m_killed)
            s += "_CLOSING";
        return s;
    }
    }
    return std::string();
}

void TcpClient::State::state(SockState s)
{
    // Setting the current state again is a no-op that also keeps the flags; setConnectedSocket has
    // to allow for that.
    if (s == m_state)
        return;
    // The old text must be taken before the members change, or the record would show the new state
    // twice.
    const std::string old = toStr();
    m_state = s;
    // A new state starts with clear flags, so going OFFLINE also ends a pending close request.
    m_send = m_recv = m_killed = false;
    if (m_owner && m_owner->isLogOptionsSet(LOG_STATE))
        m_owner->logTxt(LOG_STATE, "State %s -> %s.", old.c_str(), toStr().c_str());
}

void TcpClient::State::isKilled(bool v)
{
    if (v == m_killed)
        return;
    const std::string old = toStr();
    m_killed = v;
    if (m_owner && m_owner->isLogOptionsSet(LOG_STATE))
        m_owner->logTxt(LOG_STATE, "State %s -> %s.", old.c_str(), toStr().c_str());
}

void TcpClient::State::isSend(bool v, bool kill)
{
    // Nothing to do when the direction flag is unchanged and no new kill is asked for. The kill
    // argument can set the closing mark but not clear it.
    if (v == m_send && (!kill || m_killed))
        return;
    const std::string old = toStr();
    m_send = v;
    if (kill)
        m_killed = true;
    if (m_owner && m_owner->isLogOptionsSet(LOG_SEND_STATE))
        m_owner->logTxt(LOG_SEND_STATE, "State %s -> %s.", old.c_str(), toStr().c_str());
}

void TcpClient::State::isRecv(bool v, bool kill)
{
    // The same rule as in isSend: a change of either the flag or the closing mark is enough to go
    // on.
    if (v == m_recv && (!kill || m_killed))
        return;
    const std::string old = toStr();
    m_recv = v;
    if (kill)
        m_killed = true;
    if (m_owner && m_owner->isLogOptionsSet(LOG_RECV_STATE))
        m_owner->logTxt(LOG_RECV_STATE, "State %s -> %s.", old.c_str(), toStr().c_str());
}

// ---- TcpClient

TcpClient::TcpClient(LogBase& logger)
    : m_log(&logger), m_mutex(new boost::mutex), m_socket(-1), m_port(0), m_lastErr(0), m_logOptions(0),
      m_connecting(false)
{
    // The state needs its client to write transition records; without an owner it changes
    // silently.
    m_state.owner(this);
}

TcpClient::TcpClient()
    : m_log(LogGlobal::get()), m_mutex(new boost::mutex), m_socket(-1), m_port(0), m_lastErr(0),
      m_logOptions(0), m_connecting(false)
{
    m_state.owner(this);
}

TcpClient::~TcpClient()
{
    // The lock is a local variable and is released before the members, the mutex among them, are
    // destroyed. No other thread may still be using the client at this point.
    Lock lk(*m_mutex);
    disconnect_(FROM_DESTRUCTOR);
}

std::string TcpClient::host() const
{
    // Returns a copy made under the mutex, since connect may assign m_host from another thread.
    Lock lk(*m_mutex);
    return m_host;
}

int TcpClient::port() const
{
    Lock lk(*m_mutex);
    return m_port;
}

Err TcpClient::host(const std::string& h)
{
    Lock lk(*m_mutex);
    // The address can be changed while offline only, so that it keeps naming the peer of the
    // current connection.
    if (m_state.state() != OFFLINE)
        return UNAVAILABLE;
    m_host = h;
    return OK;
}

Err TcpClient::port(int p)
{
    Lock lk(*m_mutex);
    if (m_state.state() != OFFLINE)
        return UNAVAILABLE;
    m_port = p;
    return OK;
}

bool TcpClient::isOffline() const
{
    Lock lk(*m_mutex);
    return m_state.state() == OFFLINE;
}

bool TcpClient::isConnecting() const
{
    Lock lk(*m_mutex);
    return m_state.state() == CONN;
}

bool TcpClient::isConnected() const
{
    Lock lk(*m_mutex);
    // A connection that is being closed no longer counts as connected, even while its descriptor
    // is still open.
    return m_state.state() == CONNECTED && !m_state.isKilled();
}

bool TcpClient::isClosing() const
{
    Lock lk(*m_mutex);
    return isClosing_();
}

bool TcpClient::isReceiving() const
{
    Lock lk(*m_mutex);
    return isReceiving_();
}

bool TcpClient::isFullyAvailable() const
{
    Lock lk(*m_mutex);
    return isFullyAvailable_();
}

std::string TcpClient::stateStr() const
{
    Lock lk(*m_mutex);
    return m_state.toStr();
}

int TcpClient::getLastErr() const
{
    Lock lk(*m_mutex);
    return m_lastErr;
}

// This and the next helpers expect the caller to hold the mutex. It is not recursive, so calling
// the public versions from locked code would deadlock.
bool TcpClient::isClosing_() const { return m_state.state() != OFFLINE && m_state.isKilled(); }

bool TcpClient::isReceiving_() const { return m_state.isRecv(); }

bool TcpClient::isFullyAvailable_() const
{
    // Both directions must be free, so a running receive makes this false even though a send would
    // still be accepted.
    return m_state.state() == CONNECTED && !m_state.isSend() && !m_state.isRecv() && !m_state.isKilled();
}

bool TcpClient::isSocketValid_(int& socket) const
{
    socket = m_socket;
    return m_socket != -1;
}

Err TcpClient::connect(const char* host, int port, int retries)
{
    Lock lk(*m_mutex);
    // Connecting again to the same host and port succeeds without doing anything, also while the
    // first attempt is still running; another address is refused until the client is offline.
    if (m_state.state() != OFFLINE)
        return (host && m_host == host && m_port == port) ? OK : UNAVAILABLE;
    if (!host || !*host || port == 0)
        return INVALID_URL;
    if (port < 1 || port > 65535) {
        TLOGC(LS_ERR, LC_COM, "Invalid port: %d.", port);
        return INVALID_URL;
    }
    // Set before the mutex is released further down, so that a second connect finds the client
    // taken.
    m_state.state(CONN);
    m_host = host;
    m_port = port;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s >= 0 && s <= 2) {
        // A standard stream's number is free; keep it taken so that no later stdio write lands
        // in the connection (a small, deliberate leak).
        TLOGC(LS_NOTE, LC_COM, "Retry socket: %d.", s);
        s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    }
    TLOGC(LS_TRACE, LC_COM, "Connecting %s:%d, socket: %d.", host, port, s);
    if (s < 0) {
        m_lastErr = errno;
        TLOG(LS_ERR, "Socket create err: %s. Check network settings.", getErrStr(m_lastErr).c_str());
        m_socket = -1;
        m_state.state(OFFLINE);
        return CANNOT_CREATE_SOCKET;
    }
    m_socket = s;
    // Makes disconnect from another thread shut the socket down and mark it, rather than close the
    // number that this call still uses.
    m_connecting = true;
    // One deadline covers the name lookup and all attempts; the time spent in the lookup is taken
    // from what is left for connecting.
    const long long deadline = nowMs() + m_connectTimeoutMs;
    // Clears the flag on every way out. It is declared after lk and so destroyed before it, which
    // means that the flag changes while the mutex is still held.
    struct ConnectingGuard {
        bool& flag;
        ~ConnectingGuard() { flag = false; }
    } guard{m_connecting};
    // A private copy, because the lookup below runs without the mutex.
    const std::string h = m_host;
    lk.unlock();

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int lookupErr = 0;
    if (inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        lookupErr = getaddrinfo(h.c_str(), nullptr, &hints, &res);
        // EAI_SYSTEM only says that errno has the real cause, so errno is read before another call
        // can change it. Other lookup failures keep their EAI code, which then ends up in
        // m_lastErr.
        if (lookupErr == EAI_SYSTEM)
            lookupErr = errno ? errno : EAI_SYSTEM;
        if (lookupErr == 0 && res && res->ai_addr && res->ai_addrlen >= sizeof(sockaddr_in))
            addr.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
        else if (lookupErr == 0)
            lookupErr = EAI_NONAME;
        if (res)
            freeaddrinfo(res);
    }

    lk.lock();
    if (lookupErr != 0) {
        m_lastErr = lookupErr;
        TLOG(LS_ERR, "Cannot find ip address for hostname '%s', err: %d", h.c_str(), m_lastErr);
        TLOG(LS_ERR, "Check hostname spelling from VexilConfig. Check cables, network and DNS operation");
        disconnect_(FROM_CONNECT);
        return CANNOT_RESOLVE_HOST_NAME;
    }
    // A close request may have arrived during the lookup, when this thread could not notice it.
    if (m_state.isKilled()) {
        disconnect_(FROM_CONNECT);
        return ABORTED_BY_CLOSE;
    }
    return connectAttempts_(s, &addr, sizeof addr, retries, deadline);
}

// Called without the mutex; returns 0 or an errno value (ETIMEDOUT at the deadline). The socket
// connects without blocking and the wait looks at a close request every 50 ms: a blocking connect to
// a silent host lasts until the kernel gives up on its SYNs (minutes), and shutdown() from another
// thread does not cut it.
int TcpClient::connectOnce_(int socket, const void* addr, unsigned addrLen, long long deadline)
{
    // The original flags are kept and put back after the wait, because send and receive_ rely on a
    // blocking socket.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    int e = 0;
    if (::connect(socket, static_cast<const sockaddr*>(addr), addrLen) != 0) {
        e = errno;
        // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the handshake
        // also continues in the background, so it is waited for and not started again.
        while (e == EINPROGRESS || e == EINTR) {
            const long long left = deadline - nowMs();
            if (left <= 0) {
                e = ETIMEDOUT;
                break;
            }
            pollfd p{socket, POLLOUT, 0};
            // Waits in slices: with 120 ms left the polls last up to 50, 50 and 20 ms, with a look
            // at the closing mark after each slice that brings no result.
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
            if (n > 0) {
                socklen_t len = sizeof e;
                // Writability alone does not mean success. SO_ERROR delivers the outcome into e,
                // with 0 for an established connection.
                if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
                    e = errno;
                // A refused handshake is ECONNREFUSED; a reset after it was accepted is, as for a
                // blocking connect, a connection whose first transfer reports the loss.
                if (e == ECONNRESET || e == EPIPE)
                    e = 0;
                break;
            }
            if (n < 0 && errno != EINTR) {
                e = errno;
                break;
            }
            // The mutex is held just for this look, so a disconnect can get in between two slices.
            Lock lk(*m_mutex);
            if (m_state.isKilled())
                e = ECANCELED;
        }
    }
    ::fcntl(socket, F_SETFL, flags);
    return e;
}

// Called with the mutex held (through the caller's lock, which it releases around each attempt).
Err TcpClient::connectAttempts_(int socket, const void* addr, unsigned addrLen, int retries, long long deadline)
{
    // Counts attempts after the first one: retries of 2 allows three in all, and a negative value
    // allows one.
    const int extra = std::max(retries, 0);
    for (int attempt = 0;; ++attempt) {
        // Unlocks the mutex itself while the caller's lock object still believes it owns it, so
        // the mutex has to be locked again before any return.
        m_mutex->unlock();
        const int e = connectOnce_(socket, addr, addrLen, deadline);
        const int rc = e == 0 ? 0 : -1;
        m_mutex->lock();
        // Checked before the result of the attempt, because a close request wins even over a
        // connection that was established.
        if (m_state.isKilled() || m_state.state() != CONN) {
            if (m_state.isKilled()) {
                if (rc == 0) {
                    TLOG(LS_NOTE, "Connect would have succeeded, but it was aborted while connecting. Now closing.");
                } else {
                    m_lastErr = e;
                    TLOG(LS_ERR, "Connect aborted, last try err: %s.", getErrStr(e).c_str());
                }
                disconnect_(FROM_CONNECT);
                return ABORTED_BY_CLOSE;
            }
            TLOG(LS_WARN, "Unexpected state after connect: %s. aborting.", m_state.toStr().c_str());
            disconnect_(FROM_CONNECT);
            return ABORTED_BY_UNEXPECTED;
        }
        if (rc == 0) {
            m_state.state(CONNECTED);
            return OK;
        }
        // Past the deadline the handshake may still be pending on the socket: no retry there.
        if (attempt < extra && e != ETIMEDOUT && nowMs() < deadline) {
            TLOG(LS_NOTE, "Failed to connect %s:%d, retrying.", m_host.c_str(), m_port);
            continue;
        }
        m_lastErr = e;
        TLOG(LS_ERR, "Connect failed, err: %s.", getErrStr(e).c_str());
        // m_lastErr and the log record are written first, as disconnect_ can replace m_lastErr
        // when closing fails.
        const Err ce = disconnect_(FROM_CONNECT);
        if (ce != OK)
            TLOG(LS_NOTE, "Unsuccessfully opened socket close failed: %d", ce);
        return CANNOT_CONNECT_TCP;
    }
}

Err TcpClient::send(const std::string& data)
{
    // Lengths are int from here on, so a larger size would change its value in the cast.
    if (data.size() > 0x7fffffffu) {
        TLOG(LS_ERR, "Too long data to send: %zu.", data.size());
        return INVALID_PARAM;
    }
    return send(data.data(), static_cast<int>(data.size()));
}

Err TcpClient::send(const char* data, int len)
{
    Lock lk(*m_mutex);
    if (m_state.state() == OFFLINE)
        return IS_OFFLINE;
    // One send at a time: a second caller is turned away rather than queued, which keeps the bytes
    // of two messages from mixing.
    if (m_state.isSend())
        return IS_BUSY;
    if (m_state.isKilled())
        return IS_DISCONNECTING;
    if (len < 0 || (!data && len > 0)) {
        TLOG(LS_ERR, "Invalid data to send, len: %d.", len);
        return INVALID_PARAM;
    }
    // Reserves the sending direction before the mutex is released. While it is set, disconnect
    // only shuts the socket down, so the copied descriptor keeps its meaning.
    m_state.isSend(true);
    const int fd = m_socket;
    lk.unlock();

    logBuf(LOG_SEND_DATA, data, len);
    // A stream socket may take fewer bytes than offered; the peer must see all of them.
    int sent = 0;
    int err = 0;
    while (sent < len) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise SIGPIPE
        // could end the process. If 600 of 1000 bytes are taken, the next round offers the 400
        // from offset 600.
        const ssize_t n = ::send(fd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        sent += static_cast<int>(n);
    }

    lk.lock();
    if (err != 0) {
        m_lastErr = err;
        TLOG(LS_ERR, "Send failed, err: %s. socket: %d.", getErrStr(err).c_str(), fd);
        // After a failure the peer may hold part of the message, so the connection is ended rather
        // than reused.
        disconnect_(FROM_SEND);
        return isNotConnected(err) ? DISCONNECTED : SEND_ERROR;
    }
    m_state.isSend(false);
    // A close request that came in meanwhile is finished here unless a receive will do it.
    if (m_state.isKilled() && !m_state.isRecv() && m_state.state() != OFFLINE)
        disconnect_(FROM_SEND);
    return OK;
}

Err TcpClient::disconnect()
{
    Lock lk(*m_mutex);
    // A repeated request does not shut the socket down again; the busy operation is already on its
    // way to closing it.
    if (m_state.isKilled() && m_state.state() != OFFLINE)
        return IS_DISCONNECTING;
    if (m_state.state() == OFFLINE)
        return OK;
    // With no operation running, nobody else would close the descriptor later, so it is done here
    // and the client is offline on return.
    if (!m_state.isSend() && !m_state.isRecv() && !m_connecting) {
        const Err e = disconnect_(FROM_DISCONNECT);
        if (e != OK)
            TLOG(LS_ERR, "Failed to disconnect socket, err: %d", e);
        return e;
    }
    // Another thread is blocked on the socket: closing the number under it would neither wake it
    // (Linux) nor be safe (the number may be reused). Shut it down instead; the busy operation
    // wakes, sees the closing flag and closes the descriptor.
    Err rc = OK;
    if (m_socket < 0) {
        rc = INVALID_SOCK;
    } else if (::shutdown(m_socket, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        m_lastErr = errno;
        rc = CLOSE_ERROR;
    }
    if (rc != OK)
        TLOG(LS_ERR, "Failed to disconnect socket, err: %d, errno: %d.", rc, m_lastErr);
    // Set even if the shutdown failed, so that the busy operation still finds the request at its
    // next check. The result can be OK while the descriptor is open; isClosing() is true until
    // then.
    m_state.isKilled(true);
    return rc;
}

Err TcpClient::disconnect_(FuncType from)
{
    Err rc = OK;
    bool otherBusy = false;
    // Finds out whether an operation other than the caller's still uses the socket. The caller
    // must hold the mutex. The destructor leaves otherBusy false and so closes in any case.
    switch (from) {
    case FROM_RECEIVE: otherBusy = m_state.isSend(); break;
    case FROM_SEND: otherBusy = m_state.isRecv(); break;
    case FROM_CONNECT:
    case FROM_DISCONNECT: otherBusy = m_state.isSend() || m_state.isRecv(); break;
    case FROM_DESTRUCTOR: break;
    }
    if (m_socket != -1) {
        if (otherBusy) {
            ::shutdown(m_socket, SHUT_RDWR); // wake the other direction; it closes last
        } else {
            if (::close(m_socket) != 0) {
                const int e = errno;
                TLOG(LS_ERR, "Failed to disconnect socket, err: %s.", getErrStr(e).c_str());
                m_lastErr = e;
                TLOG(LS_ERR, "Close err: %s. Setting offline anyway", getErrStr(e).c_str());
                rc = CLOSE_ERROR;
            }
            // The number is forgotten even after a failed close: Linux has released it by then,
            // and another thread may have received it for a new file.
            m_socket = -1;
        }
    } else if (m_state.state() != OFFLINE && !m_state.isKilled()) {
        TLOG(LS_WARN, "Force close while socket already invalid => setting isKilled=true.");
        m_state.isKilled(true);
    }
    // Example: a receive sees the peer close while a send is running. It shuts the socket down,
    // clears its own flag and sets the closing mark; the send then wakes, comes here with no one
    // else busy, closes the descriptor and sets OFFLINE.
    switch (from) {
    case FROM_RECEIVE:
        if (otherBusy)
            m_state.isRecv(false, true);
        else
            m_state.state(OFFLINE);
        break;
    case FROM_SEND:
        if (otherBusy)
            m_state.isSend(false, true);
        else
            m_state.state(OFFLINE);
        break;
    case FROM_CONNECT:
    case FROM_DISCONNECT:
        if (otherBusy)
            m_state.isKilled(true);
        else
            m_state.state(OFFLINE);
        break;
    case FROM_DESTRUCTOR:
        if (m_state.state() != OFFLINE)
            logTxt(LOG_STATE, "Socket destroyed.");
        break;
    }
    return rc;
}

void TcpClient::setConnectedSocket(int socket, const Url& address)
{
    Lock lk(*m_mutex);
    // The client owns its descriptor, so the previous one is closed unless it is the same number
    // or an operation is still using it.
    if (m_socket != -1 && m_socket != socket && !m_state.isSend() && !m_state.isRecv())
        ::close(m_socket);
    m_socket = socket;
    m_state.state(CONN);
    // Needed separately because setting CONN on a client that is already in CONN returns early and
    // would keep an old closing mark.
    m_state.isKilled(false);
    m_host = address.host();
    m_port = address.port();
}

int TcpClient::removeSocket()
{
    Lock lk(*m_mutex);
    // Ownership passes to the caller, who must close the descriptor; -1 means there was none.
    const int s = m_socket;
    m_socket = -1;
    m_state.state(OFFLINE);
    return s;
}

bool TcpClient::isDataWaiting(int ms, Err* err, int* sysErr)
{
    Lock lk(*m_mutex);
    // Here sysErr is left as it was, since no system call has failed.
    if (m_state.state() != CONNECTED) {
        if (err)
            *err = UNAVAILABLE;
        return false;
    }
    const int fd = m_socket;
    lk.unlock();
    return isDataWaiting_(fd, ms, err, sysErr);
}

bool TcpClient::isDataWaiting_(int socket, int ms, Err* err, int* sysErr)
{
    if (socket < 0) {
        if (err)
            *err = ABORTED_BY_ERROR;
        if (sysErr)
            *sysErr = EBADF;
        return false;
    }
    // A negative ms waits without limit, 0 just looks, and a positive value sets a deadline,
    // needed only when a signal interrupts the wait.
    const long long deadline = ms > 0 ? nowMs() + ms : 0;
    int waitMs = ms < 0 ? -1 : ms;
    for (;;) {
        pollfd p;
        p.fd = socket;
        p.events = POLLIN;
        p.revents = 0;
        const int rc = ::poll(&p, 1, waitMs);
        // A result above 0 also covers a closed or broken connection: it means that recv will not
        // block, and recv then reports what happened.
        if (rc > 0) {
            if (p.revents & POLLNVAL) {
                if (err)
                    *err = ABORTED_BY_ERROR;
                if (sysErr)
                    *sysErr = EBADF;
                return false;
            }
            if (err)
                *err = OK;
            return true;
        }
        if (rc == 0) {
            if (err)
                *err = TIMEOUT;
            return false;
        }
        const int e = errno;
        if (e == EINTR) {
            // Only the remainder is waited for after a signal: 400 ms into a wait of 1000 ms, 600
            // ms are left. Starting over each time could prolong the wait without end.
            if (ms > 0)
                waitMs = static_cast<int>(std::max<long long>(0, deadline - nowMs()));
            continue;
        }
        if (err)
            *err = isNotConnected(e) ? DISCONNECTED : ABORTED_BY_ERROR;
        if (sysErr)
            *sysErr = e;
        return false;
    }
}

Err TcpClient::receive(char* buf, int bufSize, int& count, int idleMs, int totalMs, const char* reply, int replyLen,
                       ReceiveOpt opt, bool countMode)
{
    {
        // The inner block releases the lock before receive_, which locks the same mutex itself.
        Lock lk(*m_mutex);
        if (m_state.state() == OFFLINE)
            return IS_OFFLINE;
        if (m_state.isRecv())
            return IS_BUSY;
        if (m_state.isKilled())
            return IS_DISCONNECTING;
        if (bufSize <= 0) {
            TLOG(LS_ERR, "Too small receive buffer defined: %d.", bufSize);
            return INVALID_PARAM;
        }
        // A total time of 0 selects the modes that take whatever is there, and these do not look
        // for a reply. The exceptions are thrown before the receiving flag is set, so they leave
        // the state unchanged.
        if (totalMs == 0 && (reply || replyLen > 0))
            throw VH_EXCEPTION("Invalid param: reply not supported when timeoutTotalMs=immediate");
        if ((reply && replyLen <= 0) || (!reply && replyLen > 0))
            throw VH_EXCEPTION("Invalid param, only one of reply/replylen defined.");
        // count is both input and output: bytes already in buf stay, and new ones go behind them.
        // It must leave room for at least one byte.
        if (count < 0 || count >= bufSize || (!buf && count != 0)) {
            TLOG(LS_ERR, "Invalid count: %d, buffer size: %d.", count, bufSize);
            return INVALID_PARAM;
        }
        m_state.isRecv(true);
    }
    std::unique_ptr<char[]> scratch;
    // Without a buffer the data is read into a temporary one and dropped; the caller learns the
    // count alone.
    if (!buf) {
        scratch.reset(new char[static_cast<size_t>(bufSize)]);
        buf = scratch.get();
    }
    return receive_(buf, bufSize, count, idleMs, totalMs, reply, replyLen, opt, countMode);
}

// Entered with the receiving flag set and the mutex free; every ending clears the flag.
Err TcpClient::receive_(char* buf, int bufSize, int& count, int idleMs, int totalMs, const char* reply,
                        int replyLen, ReceiveOpt opt, bool countMode)
{
    // A total time of 0 gives PEEK, or DRAIN when an idle time is set. Otherwise a reply text
    // selects REPLY, countMode selects COUNT, and the rest is SOME, which ends after the first
    // bytes.
    const Mode mode = totalMs == 0 ? (idleMs == 0 ? PEEK : DRAIN) : (reply ? REPLY : (countMode ? COUNT : SOME));
    // The idle limit restarts with every wait; the total one is a deadline for the whole call, so a
    // peer that trickles bytes cannot hold the reader past it.
    const int idleWait = mode == PEEK || mode == DRAIN ? std::max(idleMs, 0) : idleMs;
    // 0 stands for no deadline.
    const long long deadline = totalMs > 0 ? nowMs() + totalMs : 0;
    const std::string_view replyView(reply ? reply : "", reply ? static_cast<size_t>(replyLen) : 0);

    Lock lk(*m_mutex, boost::defer_lock);
    for (;;) {
        // The socket number is read again in each round, under the mutex, as it may have changed
        // during the wait.
        lk.lock();
        int fd = m_socket;
        lk.unlock();

        int wait = idleWait;
        bool expired = false;
        if (deadline) {
            const long long left = deadline - nowMs();
            expired = left <= 0;
            // The shorter limit wins: with an idle time of 500 ms and 200 ms left in total, the
            // wait is 200 ms. An unlimited idle time is cut to the remainder too.
            if (wait < 0 || wait > left)
                wait = static_cast<int>(std::max<long long>(left, 0));
        }
        Err werr = OK;
        int sysErr = 0;
        bool readable = false;
        if (expired)
            werr = TIMEOUT;
        else
            readable = isDataWaiting_(fd, wait, &werr, &sysErr);

        lk.lock();
        if (sysErr)
            m_lastErr = sysErr;
        // Looked at before the result of the wait: a shutdown from disconnect makes the socket
        // readable and would otherwise be taken for a close by the peer.
        if (m_state.isKilled()) {
            disconnect_(FROM_RECEIVE);
            return ABORTED_BY_CLOSE;
        }
        if (!readable) {
            if (!m_state.isRecv()) {
                TLOG(LS_ERR, "Unexpected state: %s, aborting receive.", m_state.toStr().c_str());
                disconnect_(FROM_RECEIVE);
                return ABORTED_BY_UNEXPECTED;
            }
            // Silence is the normal end for PEEK and DRAIN. In the other modes it is a TIMEOUT,
            // with the connection still open and the bytes read so far counted in count.
            if (werr == TIMEOUT) {
                m_state.isRecv(false);
                return (mode == PEEK || mode == DRAIN) ? OK : TIMEOUT;
            }
            TLOG(LS_ERR, "receive failed because isDataWaiting() err: %d.", sysErr);
            m_state.isRecv(false);
            return ABORTED_BY_ERROR;
        }
        fd = m_socket;
        lk.unlock();

        ssize_t n;
        do {
            // The requested length is at least 1, because each mode goes on only while the buffer
            // has room. A result of 0 therefore means that the peer closed.
            n = ::recv(fd, buf + count, static_cast<size_t>(bufSize - count), 0);
        } while (n < 0 && errno == EINTR);
        // Saved at once, since locking and logging may change errno.
        const int e = errno;

        lk.lock();
        // The mutex was free during recv, so the state is checked again before the bytes are
        // accepted; they are not added to count in this case.
        if (m_state.isKilled()) {
            TLOG(LS_NOTE, "Socket closed while expected to read some bytes, recv()=%d.", static_cast<int>(n));
            disconnect_(FROM_RECEIVE);
            return ABORTED_BY_CLOSE;
        }
        if (!m_state.isRecv()) {
            TLOG(LS_ERR, "Unexpected state: %s. recv()=%d", m_state.toStr().c_str(), static_cast<int>(n));
            disconnect_(FROM_RECEIVE);
            return ABORTED_BY_UNEXPECTED;
        }
        if (n == 0) {
            TLOG(LS_NOTE, "Recv closed, socket: %d.", fd);
            disconnect_(FROM_RECEIVE);
            return DISCONNECTED;
        }
        if (n < 0) {
            m_lastErr = e;
            TLOG(LS_NOTE, "Recv error: %s. socket: %d.", getErrStr(e).c_str(), fd);
            disconnect_(FROM_RECEIVE);
            return isNotConnected(e) ? DISCONNECTED : RECEIVE_ERROR;
        }
        lk.unlock();

        // Runs without the mutex: the receiving flag keeps other receivers out, so nobody else
        // writes to buf.
        logBuf(LOG_RECV_DATA, buf + count, static_cast<int>(n));
        count += static_cast<int>(n);

        Err done = OK;
        bool finished = true;
        switch (mode) {
        case SOME: break;
        case COUNT: finished = count >= bufSize; break;
        // BUFFER_FULL is returned only when the buffer is full; until then the loop reads on until
        // the line is quiet for the idle time.
        case DRAIN:
            finished = count >= bufSize;
            done = BUFFER_FULL;
            break;
        case PEEK:
            // Tells the caller whether more data is waiting. The bytes returned have been taken
            // off the socket despite the mode's name.
            done = isDataWaiting_(fd, 0, nullptr, nullptr) ? BUFFER_FULL : OK;
            break;
        case REPLY: {
            // The whole buffer is searched each time, because a reply can be split over two reads:
            // "O" in one and "K" in the next are found together.
            if (std::string_view(buf, static_cast<size_t>(count)).find(replyView) != std::string_view::npos)
                break;
            if (bufSize - count >= replyLen) {
                finished = false;
            } else if (opt == KEEP_TAIL && bufSize > replyLen) {
                std::memmove(buf, buf + count - replyLen, static_cast<size_t>(replyLen));
                count = replyLen;
                finished = false;
            } else {
                done = BUFFER_FULL;
            }
            break;
        }
        }
        if (finished) {
            lk.lock();
            // Clears the flag under the mutex, together with the check for a close request, so
            // that no request can slip in between the two.
            m_state.isRecv(false);
            // A close request that came in since the last look (the socket shut down under the bytes
            // just read) is finished here unless a send will do it: nothing else would close it.
            if (m_state.isKilled() && !m_state.isSend() && m_state.state() != OFFLINE)
                disconnect_(FROM_RECEIVE);
            return done;
        }
    }
}

Err TcpClient::receive(std::string& out, int max, int idleMs, int totalMs, const std::string& reply, ReceiveOpt opt,
                       bool countMode)
{
    // An empty reply becomes a null pointer with length 0, the pair that receive accepts as no
    // reply wanted.
    const char* r = reply.empty() ? nullptr : reply.data();
    const int rLen = static_cast<int>(std::min<size_t>(reply.size(), 0x7fffffff));
    int count = 0;
    // A size without room is passed on so that receive makes its usual checks and picks the error;
    // out stays as it was.
    if (max <= 0)
        return receive(nullptr, max, count, idleMs, totalMs, r, rLen, opt, countMode);
    const size_t old = out.size();
    // Grown by the full maximum so that receive can write straight into the string behind the old
    // text.
    out.resize(old + static_cast<size_t>(max));
    try {
        const Err e = receive(&out[old], max, count, idleMs, totalMs, r, rLen, opt, countMode);
        // Cut back to the bytes that arrived, on errors too, so a TIMEOUT still hands over a
        // partial result.
        out.resize(old + static_cast<size_t>(count));
        return e;
    } catch (...) {
        // Invalid arguments throw, and the caller then gets the string back at its old length.
        out.resize(old);
        throw;
    }
}

namespace {
void checkArg(int v)
{
    // Zero and negative times have a special meaning in receive, immediate or unlimited, so the
    // methods with a named limit refuse them instead of silently changing their behavior.
    if (v <= 0)
        throw VH_EXCEPTION("Invalid arg: %d.", v);
}
void checkArgs(int totalMs, int idleMs)
{
    if (totalMs <= 0 || idleMs <= 0)
        throw VH_EXCEPTION("Invalid arg: %d,%d.", totalMs, idleMs);
}
} // namespace

Err TcpClient::receiveCountUntilIdle(char* buf, int& count, int n, int idleMs)
{
    // Starts at the beginning of buf. After a TIMEOUT, count tells how many of the n bytes did
    // arrive.
    count = 0;
    return receive(buf, n, count, idleMs, -1, nullptr, 0, STOP_WHEN_FULL, true);
}

Err TcpClient::receiveCountUntilIdle(std::string& out, int n, int idleMs)
{
    checkArg(idleMs);
    // Every arrival restarts the idle time: with 500 ms, a peer sending one byte every 400 ms can
    // take 40 seconds for 100 bytes.
    return receive(out, n, idleMs, -1, std::string(), STOP_WHEN_FULL, true);
}

Err TcpClient::receiveCountUntilTime(std::string& out, int n, int totalMs)
{
    checkArg(totalMs);
    // An idle time of -1 leaves the total as the sole limit, however irregularly the bytes arrive.
    return receive(out, n, -1, totalMs, std::string(), STOP_WHEN_FULL, true);
}

Err TcpClient::receiveCountUntilTimeouts(std::string& out, int n, int idleMs, int totalMs)
{
    checkArgs(totalMs, idleMs);
    // Ends at whichever limit is reached first.
    return receive(out, n, idleMs, totalMs, std::string(), STOP_WHEN_FULL, true);
}

Err TcpClient::receiveCountForever(std::string& out, int n)
{
    // With both limits off, the call ends when n bytes are there, the connection closes, an error
    // occurs or disconnect is called.
    return receive(out, n, -1, -1, std::string(), STOP_WHEN_FULL, true);
}

Err TcpClient::receiveSomeUntilIdle(std::string& out, int max, int idleMs)
{
    checkArg(idleMs);
    // Returns after the first successful read, with between 1 and max bytes.
    return receive(out, max, idleMs, -1, std::string(), STOP_WHEN_FULL, false);
}

Err TcpClient::receiveSomeUntilTime(std::string& out, int max, int totalMs)
{
    checkArg(totalMs);
    return receive(out, max, -1, totalMs, std::string(), STOP_WHEN_FULL, false);
}

Err TcpClient::receiveSomeUntilTimeouts(std::string& out, int max, int idleMs, int totalMs)
{
    checkArgs(totalMs, idleMs);
    return receive(out, max, idleMs, totalMs, std::string(), STOP_WHEN_FULL, false);
}

Err TcpClient::receiveSomeForever(std::string& out, int max)
{
    // Waits for the first bytes however long that takes; a disconnect from another thread ends the
    // wait.
    return receive(out, max, -1, -1, std::string(), STOP_WHEN_FULL, false);
}

Err TcpClient::receiveReplyUntilIdle(std::string& out, int max, int idleMs, const std::string& reply, ReceiveOpt opt)
{
    checkArg(idleMs);
    // Bytes that arrived behind the reply in the same read are in out as well. An empty reply
    // makes this act like receiveSomeUntilIdle.
    return receive(out, max, idleMs, -1, reply, opt, false);
}

Err TcpClient::receiveReplyUntilTime(std::string& out, int max, int totalMs, const std::string& reply, ReceiveOpt opt)
{
    checkArg(totalMs);
    // The total time limits the whole search, so unrelated traffic cannot extend it.
    return receive(out, max, -1, totalMs, reply, opt, false);
}

Err TcpClient::receiveReplyUntilTimeouts(std::string& out, int max, int idleMs, int totalMs,
                                         const std::string& reply, ReceiveOpt opt)
{
    checkArgs(totalMs, idleMs);
    // Gives up after idleMs of silence or totalMs in all, with the text received until then left
    // in out.
    return receive(out, max, idleMs, totalMs, reply, opt, false);
}

Err TcpClient::receiveReplyForever(std::string& out, int max, const std::string& reply, ReceiveOpt opt)
{
    // Only text received in this call is searched for the reply, not what out held before.
    return receive(out, max, -1, -1, reply, opt, false);
}

Err TcpClient::receivePeek(std::string& out, int max)
{
    // Both times 0 select PEEK: one look without waiting, which gives OK and no bytes when nothing
    // is there.
    return receive(out, max, 0, 0, std::string(), STOP_WHEN_FULL, false);
}

// ---- traffic log

void TcpClient::logTxt(int kind, const char* fmt, ...)
{
    // Takes no lock, because the State setters call it while the client's mutex is held.
    if (!m_log)
        return;
    char msg[1000];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 999 characters plus the terminator.
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (m_name.empty())
        m_log->print(LS_TRACE, __func__, __FILE__, __LINE__, LC_SOCK, "%s: %s", kindPrefix(kind), msg);
    else
        m_log->print(LS_TRACE, __func__, __FILE__, __LINE__, LC_SOCK, "%s/%s: %s", kindPrefix(kind), m_name.c_str(),
                     msg);
}

void TcpClient::logBuf(int kind, const char* data, int len)
{
    // Tested first so that no text is built for traffic that is not logged.
    if (!m_log || !isLogOptionsSet(kind))
        return;
    // A negative length counts as 0, and longer data is cut to the limit without a mark in the
    // record.
    const int n = std::min(std::max(len, 0), TRAFFIC_MAX_BYTES);
    std::string text;
    if (isLogOptionsSet(LOG_HEX)) {
        static const char hex[] = "0123456789ABCDEF";
        // Each byte becomes exactly 4 characters, such as \x0A, so one reservation is enough.
        text.reserve(static_cast<size_t>(n) * 4);
        for (int i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 0xF];
        }
    } else {
        msgToTxt(data, n, text);
    }
    if (m_name.empty())
        m_log->print(LS_TRACE, __func__, __FILE__, __LINE__, LC_SOCK, "%s: %s", kindPrefix(kind), text.c_str());
    else
        m_log->print(LS_TRACE, __func__, __FILE__, __LINE__, LC_SOCK, "%s/%s: %s", kindPrefix(kind), m_name.c_str(),
                     text.c_str());
}

} // namespace vexil::tcp
