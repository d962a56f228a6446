#pragma once
// The command and data link of the legacy devices: one TCP connection that carries ASCII commands,
// each answered by a text ending in "Ready.\r\n", and after "grab" the box's binary packet stream.
// Made for the intraoral sensor's Ethernet box; the other legacy links derive from it.
//
// The link is blocking and takes no lock. Every wait on the socket also ends at once when the cancel
// predicate holds (checked at least every 10 ms): a device binds its stop request there, so that a
// grab thread stops within its limit. A connect is bounded at 5 s, a whole reply and the rest of a
// packet at 30 s; the goodbye ("stop" and "exit") gets at most 0.5 s for each of its two answers.
//
// A link whose wait ran out of time, whose peer closed, or whose reply did not fit its buffer is
// closed at once: nothing after it waits on that connection again (the next use connects afresh).
// peerWentSilent() tells a silent peer from one that closed or talked out of turn. A WaitBudget bounds
// every wait of a stretch of work by one deadline (a wait it cuts counts as ran out of time).
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vexil {

class CVhWenda2ethLoader {
public:
    // Who connects: picks the messages of a failed connect.
    enum Kind { KIND_INTRA_BOX = 1, KIND_UNIT = 2, KIND_OLDER_UNIT = 3 };
    static constexpr int REPLY_BYTES = 4096;
    static constexpr int VERSION_BYTES = 64;

    CVhWenda2ethLoader();
    // Does not close the socket: owners call Close first.
    virtual ~CVhWenda2ethLoader();
    CVhWenda2ethLoader(const CVhWenda2ethLoader&) = delete;
    CVhWenda2ethLoader& operator=(const CVhWenda2ethLoader&) = delete;

    // "host:port/device name[/password]": true when host, port and device name were found.
    virtual bool ParseUrl(const char* url);
    // The handshake on a fresh connection: 1, 2, 26 (login) or 29 (busy).
    virtual short DeviceOK();
    // Sends "grab <device name>"; the box streams packets from then on.
    virtual bool Request();
    // The box's status reply (cut at its "Ready.\r\n"): 1, 2 or 29.
    virtual short try_parsestatus(char* text, int size);

    // url null: the last one. 1, 2, 26, 29, 31 (host name) or 32 (no connection).
    short Connect(const char* url, int kind);
    // As Connect without the handshake: 1, 2, 31 or 32.
    short ReConnect(const char* url, int kind);
    // The command bytes as given (with their own line end), resent up to 10 times while the box
    // answers "Syntax Error". waitMs: the length of one readiness wait.
    bool SendCommand(const char* command, int waitMs);
    // Reads byte by byte until the received bytes end with the terminator; the rest of the buffer
    // stays zero, at least its last byte, so the reply is a text. False when the buffer fills, the
    // peer closes, the reply limit passes or a cancel cuts the read; the link is then closed (the rest
    // of that reply would pass for the next one; a cancel goes through replyCut).
    bool ReadUntilString(const char* terminator, char* buffer, int size);
    // n bytes; fewer when the peer closed, a cancel cut the wait or no byte came within the reply
    // limit (then the link is closed); -1 on a receive error (the link is closed). One receive takes
    // all that has arrived (up to READ_AHEAD bytes): the bytes beyond n stay read ahead, and every
    // reader of the link takes them before the socket's, so that a packet of the stream costs no
    // system call of its own.
    int GetData(char* buffer, int n);
    // One readiness wait of m_waitUs: above 0 data or an exceptional state, 0 none, -1 error. Bytes
    // read ahead are ready at once (a cancel still gives 0).
    int DataWaiting();
    // Discards what arrives until nothing came for waitUs; a peer that still sends after waitUs and
    // one more second is out of step and the link is closed.
    void FlushData(int waitUs);
    // True when the link is not (or no longer) streaming. "stop" gets STOP_LIMIT_MS for its answer.
    bool StopStreaming();
    bool SendStop();
    bool Reboot();
    // With goodbye: "exit" and its "bye" (at most BYE_LIMIT_MS) first.
    void Close(bool goodbye);
    void NotStreaming();
    // The socket's send (never raising SIGPIPE).
    ssize_t send(int socket, const void* bytes, size_t length, int flags);
    static bool try_isstring(const char* needle, const char* bytes, int count);

    // ---- Additions of this implementation

    static constexpr int STOP_LIMIT_MS = 500;
    static constexpr int BYE_LIMIT_MS = 500;
    // Largest receive of GetData.
    static constexpr std::size_t READ_AHEAD = 65536;

    // Every wait of the link, until this object ends, also ends by ms from now (nested budgets keep
    // the nearer end). Used where a call must return within a bound whatever the peer does.
    class WaitBudget {
    public:
        WaitBudget(CVhWenda2ethLoader& link, int ms);
        ~WaitBudget();
        WaitBudget(const WaitBudget&) = delete;
        WaitBudget& operator=(const WaitBudget&) = delete;

    private:
        CVhWenda2ethLoader& m_link;
        long long m_previous;
    };

    // Every wait also ends when cancel() holds; empty: never.
    void setCancel(std::function<bool()> cancel);
    bool cancelled() const;
    // All bytes of text in plain sends (no reply read); false when the link is closed or failed.
    bool sendText(const std::string& text);
    bool isStreaming() const { return m_streaming.load(); }
    bool isOpen() const { return m_socket.load() >= 0; }
    // Bytes GetData received ahead that no reader has taken yet.
    std::size_t readAheadBytes() const { return m_readEnd - m_readPos; }
    // The link was closed because a wait on its peer ran out of time (since the last connect).
    bool peerWentSilent() const { return m_peerSilent.load(); }
    const char* version() const { return m_version; }
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    const std::string& deviceName() const { return m_deviceName; }
    const std::string& password() const { return m_password; }
    const std::string& secondHost() const { return m_secondHost; }
    int secondPort() const { return m_secondPort; }

    // The URL for the log: a password after the device name is replaced (with or without a port).
    static std::string maskUrl(const std::string& url);
    // The URL as the connect messages show it (maskUrl here; links with another URL form mask theirs).
    virtual std::string urlForLog(const std::string& url) const;
    // A command for the log: quoted printable, "(not shown)" for those that carry the password or
    // patient data.
    static std::string commandForLog(const char* command);

    // The per-workstation device configuration file: lines of "terminal name=URL", read byte by byte
    // (lines end at CR or LF, characters beyond 1024 dropped); the first line whose name matches this
    // workstation wins. 1 with the name and URL, 0 without a match, -1 when the file cannot be opened.
    static int findConfigLine(const std::string& path, const std::string& clientName, const std::string& computerName,
                              std::string& terminal, std::string& url);
    // This workstation's names for findConfigLine, logged: the remote client's (CLIENTNAME, when set)
    // and the host name.
    static void readWorkstationNames(std::string& clientName, std::string& computerName);
    // findConfigLine with its log lines, the URL's password masked (linkName names the link there; the
    // URL's first shownFields '/' fields are shown); true with this workstation's URL.
    static bool findConfiguredUrl(const std::string& path, const std::string& clientName,
                                  const std::string& computerName, const char* linkName, std::string& url,
                                  int shownFields = 2);

protected:
    // The configured device kind is the one in use on this workstation (the log items).
    static bool isInUse(int kind);
    short connect_(const char* url, int kind, bool again);
    // Plain close of the descriptor; the streaming flag stays.
    void closeSocket();
    // A wait on the peer ran out of time: the link closes (logged with what was awaited).
    void closeSilent(const char* awaited);
    // ReadUntilString with its own limit (ms; the reply limit for ReadUntilString).
    bool readUntil(const char* terminator, char* buffer, int size, int limitMs);
    // Now plus ms, or the budget's end when that comes first (steady clock, ms).
    long long endAfter(long long ms) const;
    // Readiness of the socket within us microseconds, cut by a cancel.
    int waitReadable(int socket, long long us);
    // The peer as the goodbye's log names it, by the kind of the last connect.
    const char* peerName() const;
    // A cancel cut a reply after its command went out; here the link closes, so that the rest of it is
    // never taken for the next reply.
    virtual void replyCut();
    // Answers a login challenge: the MD5 of the challenge and the password (upper-cased in place) in
    // hex, then CR LF. The copies of the secret are wiped after the send; false when it failed.
    bool sendLoginDigest(const std::string& challenge, std::string& password);
    // Sends a grab request and wipes it (its device name may carry the password); the link streams
    // from then on. False when the send failed.
    bool sendGrabRequest(std::string request);

    std::string m_url;
    std::string m_host;
    std::string m_password;
    int m_port;
    std::string m_deviceName;
    std::atomic<bool> m_streaming;
    std::atomic<int> m_socket;
    std::string m_secondHost;
    int m_secondPort;
    int m_waitUs;
    char m_version[VERSION_BYTES];
    std::function<bool()> m_cancel;
    int m_kind = 0;
    std::atomic<bool> m_peerSilent{false};
    // End of the current WaitBudget (steady clock, ms); 0: none.
    std::atomic<long long> m_budgetEndMs{0};

private:
    // Up to n bytes read ahead into buffer; the number taken.
    std::size_t takeReadAhead(char* buffer, std::size_t n);

    // What GetData received beyond its bytes (reader's thread only; a new connection starts empty).
    std::vector<char> m_readAhead;
    std::size_t m_readPos = 0;
    std::size_t m_readEnd = 0;
};

} // namespace vexil
