#pragma once
// Socket and timing steps shared by the simulated devices: a loopback listener with a kernel-chosen
// port, bounded reads and writes, and pauses that end when the simulator stops.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace vexil::sim::io {

// Listens on 127.0.0.1 with a port the kernel picks; throws std::runtime_error.
int listenLoopback(int& port, int backlog = 4);
// Listens on 127.0.0.1:port (a fixed port, taken over from a socket still closing; 0: the kernel picks
// one); the port in use comes back in port. Throws std::runtime_error naming the port when it is held.
int listenLoopbackAt(int& port, int backlog = 4);
long long nowMs();
// Waits up to pollMs for data and appends what arrives: 1 data, 0 nothing yet, -1 closed or failed.
int receiveSome(int fd, std::string& buf, int pollMs);
// All n bytes; false when the peer is gone or stop() holds.
bool sendAll(int fd, const char* p, std::size_t n, const std::function<bool()>& stop, int pollMs);
// Sleeps ms in short steps; false as soon as stop() holds.
bool pause(int ms, const std::function<bool()>& stop);
// The client closed (or reset) its side of the connection; bytes it sent before still wait unread.
bool peerClosed(int fd);

// A simulator's listener and its thread: connections served one after the other, each closed after
// serve returns, until stop(), the end of the lifetime or the last allowed connection (0: no limit).
//
//   m_loop.start({lifetimeMs, maxConnections}, [this](int fd) { serve(fd); });
class ServeLoop {
public:
    struct Limits {
        int lifetimeMs = 0;
        int maxConnections = 0;
        int port = 0; // 0: the kernel picks one
    };

    ServeLoop() = default;
    ServeLoop(const ServeLoop&) = delete;
    ServeLoop& operator=(const ServeLoop&) = delete;
    ~ServeLoop() { stop(); }

    // Listens (throws std::runtime_error) and starts the thread; port() is valid afterwards.
    void start(const Limits& limits, std::function<void(int fd)> serve, int backlog = 4);
    // Asks the thread to end, joins it and closes the listener.
    void stop();
    // No further connection, also after a new start(): the thread closes the listener before its next
    // wait and as soon as the connection it serves ends, so that a client's reconnection finds no one.
    void refuse() { m_refuse = true; }

    int port() const { return m_port; }
    // Stopped, or past the lifetime.
    bool expired() const;
    bool running() const { return m_thread.joinable() && !m_ended; }
    int connections() const { return m_connections.load(); }

private:
    void run();
    void closeListener();

    Limits m_limits;
    std::function<void(int)> m_serve;
    int m_listen = -1;
    int m_port = 0;
    long long m_deadline = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_refuse{false};
    std::atomic<int> m_connections{0};
};

} // namespace vexil::sim::io
