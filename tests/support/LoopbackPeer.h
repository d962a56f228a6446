#pragma once
// A scripted TCP peer for tests: listens on 127.0.0.1 with a kernel-chosen port, accepts one
// client and runs its steps on a thread of its own. Every step is bounded in time; the
// destructor stops and joins the thread.
//
//   LoopbackPeer peer;
//   peer.expect("GO\r\n").send("Ready.\r\n").silent(200);
//   peer.start();
//   ... client.connect("127.0.0.1", peer.port(), 0) ...
//   EXPECT_TRUE(peer.join(2000)); EXPECT_EQ(peer.errors(), "");
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexil::test {

class LoopbackPeer {
public:
    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return m_port; }

    // Script steps, run in order once a client is accepted.
    LoopbackPeer& send(const std::string& bytes);
    // bytes cut into chunks of the given sizes (the rest as one more), gapMs between chunks.
    LoopbackPeer& sendChunks(const std::string& bytes, const std::vector<size_t>& sizes, int gapMs);
    // Sends nothing for ms; what the client sends meanwhile is kept. Ends early when the client
    // closes its side.
    LoopbackPeer& silent(int ms);
    // Reads exactly expected.size() bytes within timeoutMs and records a mismatch as an error.
    LoopbackPeer& expect(const std::string& expected, int timeoutMs = 2000);
    // Orderly close of the write side (the client reads end of stream).
    LoopbackPeer& shutdownWrite();
    // Abortive close: SO_LINGER {1, 0}, then close (the client sees a reset).
    LoopbackPeer& reset();
    LoopbackPeer& close();
    // Free step for simulators: gets the connected descriptor.
    LoopbackPeer& call(std::function<void(int fd)> fn);

    // Starts the thread: accept one client within acceptTimeoutMs, run the steps, then close.
    void start(int acceptTimeoutMs = 3000);
    // Waits up to ms for the script to end; false when it is still running (the destructor
    // still stops it).
    bool join(int ms);

    bool accepted() const { return m_accepted; }
    // Everything the client sent, as read by expect and silent.
    std::string received() const;
    // Empty when every step went as scripted.
    std::string errors() const;

    // A port on 127.0.0.1 where nothing listens (bound and listened on, then closed).
    static int refusingPort();

private:
    struct Step {
        enum Kind { SEND, SILENT, EXPECT, SHUTDOWN_WRITE, RESET, CLOSE, CALL } kind;
        std::string data;
        std::vector<size_t> sizes;
        int ms = 0;
        std::function<void(int)> fn;
    };

    void run(int acceptTimeoutMs);
    bool runStep(const Step& s);
    bool sendAll(const char* p, size_t n);
    void addError(const std::string& e);
    bool stopping() const { return m_stop.load(); }

    int m_listen = -1;
    int m_fd = -1;
    int m_port = 0;
    std::vector<Step> m_steps;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_accepted{false};
    mutable std::mutex m_mutex;
    std::string m_received;
    std::string m_errors;
};

} // namespace vexil::test
