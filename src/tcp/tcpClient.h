#pragma once
// Blocking TCP client of the device links: one outgoing IPv4 stream connection, connect retries,
// timed receive modes. One thread may send while another receives; a third may close.
#include <atomic>
#include <memory>
#include <string>

namespace boost {
class mutex;
}

namespace vexil {
class LogBase;
}

namespace vexil::tcp {

enum Err {
    OK = 0,
    CANNOT_RESOLVE_HOST_NAME = 1,
    INVALID_URL = 2,
    INVALID_URL_NULL = 3,
    CANNOT_CREATE_SOCKET = 4,
    CANNOT_CONNECT_TCP = 5,
    INVALID_SOCK = 6,
    UNAVAILABLE = 7,
    TIMEOUT = 8,
    DISCONNECTED = 9,
    RECEIVE_ERROR = 10,
    SEND_ERROR = 11,
    NO_SUCH_REPLY = 12,
    BUFFER_FULL = 13,
    ABORTED_BY_CLOSE = 14,
    ABORTED_BY_ERROR = 15,
    ABORTED_BY_UNEXPECTED = 16,
    CLOSE_ERROR = 17,
    INVALID_PARAM = 18,
    IS_OFFLINE = 19,
    IS_DISCONNECTING = 20,
    IS_BUSY = 21,
};

// Kinds of traffic-log lines; the values are also the option bits.
enum LogType {
    LOG_STATE = 1,
    LOG_SEND_STATE = 2,
    LOG_RECV_STATE = 4,
    LOG_SEND_DATA = 8,
    LOG_RECV_DATA = 16,
    LOG_HEX = 32, // data lines as hex escapes
};

// What a reply receive does when the buffer has less room left than the reply is long.
enum ReceiveOpt {
    KEEP_TAIL = 0,      // keep the newest reply-length bytes and go on
    STOP_WHEN_FULL = 1, // end with BUFFER_FULL
};

const char* toStr(Err err);

// Quoted printable text of bytes, as a C string literal would show them.
std::string& msgToTxt(const char* data, int len, std::string& out);
Err msgToTxt(const char* data, int len, char* out, int outLen);
std::string msgToTxt(const char* data, int len);
std::string msgToTxt(const char* text);
std::string msgToTxt(const std::string& data); // empty data gives an empty text

std::string getErrStr(int sysErr);
int getErrno();
bool isNotConnected(int sysErr);

class Url {
public:
    Url() : m_port(0) {}
    Url(const std::string& host, int port) : m_host(host), m_port(port) {}
    Url(const char* host, int port) : m_host(host ? host : ""), m_port(port) {}

    // "host:port"; -1 (nothing changed) without a ':' or with an empty host.
    static int parse(const char* text, std::string& host, int& port);
    static int parse(const std::string& text, std::string& host, int& port);
    int parse(const char* text) { return parse(text, m_host, m_port); }
    int parse(const std::string& text) { return parse(text, m_host, m_port); }
    static bool isValidHostPort(const char* text);
    static bool isValidHostPort(const std::string& text);

    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    std::string toStr() const;
    void clear();

private:
    std::string m_host;
    int m_port;
};

class TcpClient {
public:
    enum SockState { OFFLINE = 0, CONN = 1, CONNECTED = 2 };
    enum FuncType { FROM_CONNECT = 0, FROM_RECEIVE = 1, FROM_SEND = 2, FROM_DISCONNECT = 3, FROM_DESTRUCTOR = 4 };

    // Connection state and the busy flags; every real change is traced.
    class State {
    public:
        void owner(TcpClient* client) { m_owner = client; }
        SockState state() const { return m_state; }
        void state(SockState s);
        bool isKilled() const { return m_killed; }
        void isKilled(bool v);
        bool isSend() const { return m_send; }
        void isSend(bool v, bool kill = false);
        bool isRecv() const { return m_recv; }
        void isRecv(bool v, bool kill = false);
        std::string toStr() const;

    private:
        TcpClient* m_owner = nullptr;
        SockState m_state = OFFLINE;
        bool m_send = false;
        bool m_recv = false;
        bool m_killed = false;
    };

    explicit TcpClient(LogBase& logger);
    TcpClient();
    virtual ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void setLogger(LogBase* logger) { m_log = logger; }
    void setLoggingName(const std::string& name) { m_name = name; }
    // Atomic, so that a link may pause the data lines while its other direction is busy.
    void setLogOptions(int bits) { m_logOptions |= bits; }
    void resetLogOption(int bits) { m_logOptions &= ~bits; }
    int getLogOptions() const { return m_logOptions; }
    bool isLogOptionsSet(int bits) const { return (m_logOptions & bits) == bits; }

    std::string host() const;
    int port() const;
    Err host(const std::string& h);
    Err port(int p);

    // One time limit for a whole connect call, its retries included (a silent host otherwise holds
    // it until the kernel gives up, minutes later): CANNOT_CONNECT_TCP with last error ETIMEDOUT.
    // ms <= 0 restores the default. A host-name lookup is not cut short, but its time counts.
    static constexpr int DEFAULT_CONNECT_TIMEOUT_MS = 5000;
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms > 0 ? ms : DEFAULT_CONNECT_TIMEOUT_MS; }
    int getConnectTimeoutMs() const { return m_connectTimeoutMs; }

    Err connect(const char* host, int port, int retries);
    Err connect(const Url& url, int retries) { return connect(url.host().c_str(), url.port(), retries); }
    Err send(const char* data, int len);
    Err send(const std::string& data);
    Err disconnect();

    void setConnectedSocket(int socket, const Url& address);
    int removeSocket();
    bool isDataWaiting(int ms, Err* err = nullptr, int* sysErr = nullptr);

    bool isOffline() const;
    bool isConnecting() const;
    bool isConnected() const;
    bool isClosing() const;
    bool isReceiving() const;
    bool isFullyAvailable() const;
    std::string stateStr() const;
    int getLastErr() const;

    // count: bytes already in buf on entry (normally 0) and on return. A null buf receives
    // into a scratch buffer. reply and replyLen are both given or both absent.
    // idleMs > 0 limits each wait for more data; totalMs > 0 is one deadline for the whole call,
    // however the data trickles in. Negative values mean no limit; totalMs 0 only takes what has
    // already arrived (idleMs 0: peek at it).
    Err receive(char* buf, int bufSize, int& count, int idleMs, int totalMs, const char* reply, int replyLen,
                ReceiveOpt opt, bool countMode);
    // Appends what arrives (at most max bytes) to out.
    Err receive(std::string& out, int max, int idleMs, int totalMs, const std::string& reply, ReceiveOpt opt,
                bool countMode);

    Err receiveCountUntilIdle(char* buf, int& count, int n, int idleMs);
    Err receiveCountUntilIdle(std::string& out, int n, int idleMs);
    Err receiveCountUntilTime(std::string& out, int n, int totalMs);
    Err receiveCountUntilTimeouts(std::string& out, int n, int idleMs, int totalMs);
    Err receiveCountForever(std::string& out, int n);
    Err receiveSomeUntilIdle(std::string& out, int max, int idleMs);
    Err receiveSomeUntilTime(std::string& out, int max, int totalMs);
    Err receiveSomeUntilTimeouts(std::string& out, int max, int idleMs, int totalMs);
    Err receiveSomeForever(std::string& out, int max);
    Err receiveReplyUntilIdle(std::string& out, int max, int idleMs, const std::string& reply, ReceiveOpt opt);
    Err receiveReplyUntilTime(std::string& out, int max, int totalMs, const std::string& reply, ReceiveOpt opt);
    Err receiveReplyUntilTimeouts(std::string& out, int max, int idleMs, int totalMs, const std::string& reply,
                                  ReceiveOpt opt);
    Err receiveReplyForever(std::string& out, int max, const std::string& reply, ReceiveOpt opt);
    Err receivePeek(std::string& out, int max);

protected:
    // Forms for callers that hold the mutex.
    bool isClosing_() const;
    bool isReceiving_() const;
    bool isFullyAvailable_() const;
    bool isSocketValid_(int& socket) const;

    // Closes the socket (or, while the other direction still uses it, only shuts it down) and
    // moves the state on; called with the mutex held.
    Err disconnect_(FuncType from);
    bool isDataWaiting_(int socket, int ms, Err* err, int* sysErr);

    void logTxt(int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void logBuf(int kind, const char* data, int len);

private:
    enum Mode { PEEK, DRAIN, SOME, COUNT, REPLY };
    Err receive_(char* buf, int bufSize, int& count, int idleMs, int totalMs, const char* reply, int replyLen,
                 ReceiveOpt opt, bool countMode);
    Err connectAttempts_(int socket, const void* addr, unsigned addrLen, int retries, long long deadline);
    int connectOnce_(int socket, const void* addr, unsigned addrLen, long long deadline);

    LogBase* m_log;
    std::unique_ptr<boost::mutex> m_mutex;
    int m_socket;
    State m_state;
    std::string m_name;
    std::string m_host;
    int m_port;
    int m_lastErr;
    std::atomic<int> m_logOptions;
    bool m_connecting; // a connect call is between its lookup and its last attempt
    std::atomic<int> m_connectTimeoutMs{DEFAULT_CONNECT_TIMEOUT_MS};
};

// Keeps the bytes sent and received (or one direction: bits LOG_SEND_DATA or LOG_RECV_DATA) out of
// the traffic log for its lifetime: wrap logins and patient data in one. The data-line options in
// force before are restored at the end.
class TrafficLogPause {
public:
    explicit TrafficLogPause(TcpClient& client, int bits = LOG_SEND_DATA | LOG_RECV_DATA)
        : m_client(client), m_saved(client.getLogOptions() & bits)
    {
        m_client.resetLogOption(bits);
    }
    ~TrafficLogPause() { m_client.setLogOptions(m_saved); }
    TrafficLogPause(const TrafficLogPause&) = delete;
    TrafficLogPause& operator=(const TrafficLogPause&) = delete;

private:
    TcpClient& m_client;
    int m_saved;
};

} // namespace vexil::tcp
