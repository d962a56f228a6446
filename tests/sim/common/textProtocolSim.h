#pragma once
// The text-protocol core of the simulated devices that speak the "Ready." command protocol: a TCP
// server on 127.0.0.1 (kernel-chosen port) that reads CR LF lines, answers each with a text followed
// by "Ready.\r\n", asks for the "auth:" login when a password is set (MD5 of the challenge and the
// upper-cased password; once logged in, an empty line is a keep-alive answered "Ready.") and lets a
// test script the answer of any command: its text, a delay, silence, a close of the connection, or the
// text cut into parts sent apart. Connections are served one after the other; the server ends by
// itself after a number of connections or a lifetime (0: no limit).
// A device derives from it, answers its own commands in deviceReply and may take over a line in
// onLine. Derived classes call stop() in their destructors.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/simFaults.h"
#include "common/simIo.h"
#include "common/simProgram.h"

namespace vexil::sim {

class TextProtocolSim {
public:
    struct Options {
        int maxConnections = 0;
        int lifetimeMs = 0;
        int port = 0; // 0: the kernel picks one
        Faults faults;

        Options(int connections = 0, int lifetime = 0) : maxConnections(connections), lifetimeMs(lifetime) {}
        static Options from(const ServeOptions& s)
        {
            Options o(s.maxConnections, s.lifetimeMs);
            o.port = s.port;
            o.faults = s.faults;
            return o;
        }
    };

    struct Reply {
        std::string bytes;
        bool ready = true;   // append "Ready.\r\n"
        int delayMs = 0;     // wait before answering (cut short when the PC closes the connection)
        bool silent = false; // answer nothing
        bool close = false;  // close the connection after the bytes (if any)
        std::vector<std::size_t> parts; // sizes of the first parts; the rest is one more part
        int gapMs = 0;                  // between parts

        static Reply text(const std::string& t, bool withReady = true)
        {
            Reply r;
            r.bytes = t;
            r.ready = withReady;
            return r;
        }
        static Reply silence()
        {
            Reply r;
            r.silent = true;
            return r;
        }
        static Reply closeNow()
        {
            Reply r;
            r.ready = false;
            r.close = true;
            return r;
        }
    };

    TextProtocolSim();
    explicit TextProtocolSim(const Options& options);
    virtual ~TextProtocolSim();
    TextProtocolSim(const TextProtocolSim&) = delete;
    TextProtocolSim& operator=(const TextProtocolSim&) = delete;

    // Binds and starts serving; port() is valid afterwards.
    void start();
    void stop();
    int port() const { return m_loop.port(); }
    bool running() const { return m_loop.running(); }

    // Empty password: no login is asked for.
    void setPassword(const std::string& pw);
    void setChallenge(const std::string& challenge32);
    // Answer of every later cmd (the first word of the line; "" the empty line; "auth" the digest).
    void set(const std::string& cmd, const Reply& r);
    // One-shot answers, used in order before the persistent one.
    void push(const std::string& cmd, const Reply& r);

    // Lines received, without CR LF (the digest line included).
    std::vector<std::string> received() const;
    int count(const std::string& cmd) const;
    int connections() const { return m_loop.connections(); }
    // Empty when all input was expected.
    std::string errors() const;

    // Packets [type][length u16 big-endian, the 3 header bytes counted][payload].
    static std::string record(int type, const std::string& payload);
    static std::string be16(unsigned v);
    static std::string md5Hex(const std::string& s);
    static std::string firstWord(const std::string& line);

protected:
    // A line of the connection (already recorded); the default answers it. False ends the connection.
    virtual bool onLine(int fd, std::string& buf, const std::string& key, const std::string& line);
    // Before the answer is chosen, without the lock: a command's extra bytes may be read here.
    virtual void beforeAnswer(const std::string& key, const std::string& line, int fd, std::string& buf);
    // The device's answer of a command that has none scripted; called with the lock held.
    virtual Reply deviceReply(const std::string& key, const std::string& line) = 0;
    // Bytes that are no line (a raw command at the start of buf) may be taken here; false ends the
    // connection.
    virtual bool beforeLine(int fd, std::string& buf);
    // A new connection; called with the lock held.
    virtual void onConnect() {}

    Reply answerFor(const std::string& key, const std::string& line, int fd, std::string& buf);
    bool sendReply(int fd, const Reply& r);
    bool sendAll(int fd, const char* p, std::size_t n);
    // Sleeps ms; false when the server stops meanwhile.
    bool pause(int ms) const;
    // Stopped, or past its lifetime.
    bool ending() const;
    void addError(const std::string& e);
    // The same with the lock held (in deviceReply).
    void addErrorLocked(const std::string& e) { m_errors += e + "\n"; }
    void addReceived(const std::string& line);
    std::mutex& mutex() const { return m_mutex; }
    const Faults& faults() const { return m_options.faults; }

    static constexpr int POLL_MS = 20;

private:
    void serve(int fd);
    bool nextLine(int fd, std::string& buf, std::string& line);

    Options m_options;
    io::ServeLoop m_loop;

    mutable std::mutex m_mutex;
    std::string m_password;
    std::string m_challenge;
    bool m_awaitDigest = false;
    // This connection's login succeeded: a later empty line is a keep-alive, not a new login.
    bool m_loggedIn = false;
    std::map<std::string, Reply> m_set;
    std::map<std::string, std::deque<Reply>> m_once;
    std::vector<std::string> m_received;
    std::string m_errors;
};

} // namespace vexil::sim
