#pragma once
// Simulated X-ray unit: a TCP server on 127.0.0.1 (kernel-chosen port) that speaks the unit's
// command protocol. Each command's answer can be scripted: its text, a delay before it, silence, a
// close of the connection, or the text cut into parts sent apart. Connections are served one after
// the other; the destructor stops and joins the server thread.
//
//   OrvexSim sim;
//   sim.setPassword("PassWord");
//   sim.push("zrxl", OrvexSim::Reply::text("booting\r\n"));   // next "zrxl" only
//   sim.set("conn", OrvexSim::Reply::text("3DV2 CEPH\r\n"));   // every "conn"
//   sim.start();
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexil::sim {

class OrvexSim {
public:
    struct Reply {
        std::string bytes;
        bool ready = true;  // append "Ready.\r\n"
        int delayMs = 0;    // wait before answering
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

    OrvexSim();
    ~OrvexSim();
    OrvexSim(const OrvexSim&) = delete;
    OrvexSim& operator=(const OrvexSim&) = delete;

    // Binds and starts serving; port() is valid afterwards.
    void start();
    void stop();
    int port() const { return m_port; }
    bool running() const { return m_thread.joinable(); }

    // Empty password: the unit asks for no login.
    void setPassword(const std::string& pw);
    void setChallenge(const std::string& challenge32);
    void setUnitState(int state, int errc = 0);
    // Answer of every later cmd (the first word of the line; "" the empty line; "auth" the digest).
    void set(const std::string& cmd, const Reply& r);
    // One-shot answers, used in order before the persistent one.
    void push(const std::string& cmd, const Reply& r);

    // Lines received, without CR LF (the digest line included).
    std::vector<std::string> received() const;
    int count(const std::string& cmd) const;
    int connections() const { return m_connections.load(); }
    // Decoded texts of the last patient command, and the library version after "dvrs".
    std::string patientName() const;
    std::string patientId() const;
    std::string vexilVersion() const;

    // Metadata record helpers.
    static std::string record(int id, const std::string& payload);
    static std::string be16(unsigned v);
    static std::string tail() { return std::string("\x03\x00\x03", 3); }

private:
    void run();
    void serve(int fd);
    bool nextLine(int fd, std::string& buf, std::string& line);
    Reply answerFor(const std::string& key, const std::string& line, int fd, std::string& buf);
    bool sendReply(int fd, const Reply& r);
    bool sendAll(int fd, const char* p, std::size_t n);
    bool pause(int ms) const;

    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};

    mutable std::mutex m_mutex;
    std::string m_password;
    std::string m_challenge;
    bool m_awaitDigest = false;
    int m_state = 2;
    int m_errc = 0;
    std::map<std::string, Reply> m_set;
    std::map<std::string, std::deque<Reply>> m_once;
    std::vector<std::string> m_received;
    std::string m_patientName;
    std::string m_patientId;
    std::string m_vexilVersion;
};

} // namespace vexil::sim
