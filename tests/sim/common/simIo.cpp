/*
 * Gives the simulators a loopback listener, bounded socket steps and a thread that serves one
 * connection at a time. Waits are cut into short polls or sleeps, between which the caller's stop
 * condition is tested. ServeLoop::start() opens the listener and launches run(), which hands each
 * accepted socket to the serve callback and closes it afterwards; stop() joins that thread.
 */
#include "common/simIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace vexil::sim::io {

int listenLoopback(int& port, int backlog)
{
    // Whatever the caller left in port is dropped, so the kernel picks.
    port = 0;
    return listenLoopbackAt(port, backlog);
}

int listenLoopbackAt(int& port, int backlog)
{
    if (port < 0 || port > 65535)
        throw std::runtime_error("sim: no such port: " + std::to_string(port));
    // SO_REUSEADDR on every listener, the kernel's port too: the connections a cut closed from this side
    // linger in TIME_WAIT, and a program started again on that port (--port) must bind it at once.
    // Two such sockets may both bind a port the kernel picks; the one whose listen() then fails tries
    // again.
    for (int attempt = 0;; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("sim: socket failed");
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
            return fd;
        }
        ::close(fd);
        // port is still 0 here when the kernel was to pick, and only that case is retried, nine
        // attempts in all. A fixed port fails at once.
        if (port > 0)
            throw std::runtime_error("sim: cannot listen on 127.0.0.1:" + std::to_string(port));
        if (attempt == 8)
            throw std::runtime_error("sim: bind/listen failed");
    }
}

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int receiveSome(int fd, std::string& buf, int pollMs)
{
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, pollMs);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // An orderly close (0) and an error both come back as -1. More than 65536 waiting bytes are
    // left for the next call.
    if (n <= 0)
        return -1;
    buf.append(tmp, static_cast<std::size_t>(n));
    return 1;
}

bool sendAll(int fd, const char* p, std::size_t n, const std::function<bool()>& stop, int pollMs)
{
    while (n > 0) {
        if (stop())
            return false;
        pollfd q{fd, POLLOUT, 0};
        // A timeout goes back to stop(), the way out when the client never reads.
        if (::poll(&q, 1, pollMs) <= 0)
            continue;
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool pause(int ms, const std::function<bool()>& stop)
{
    const long long end = nowMs() + ms;
    while (nowMs() < end) {
        if (stop())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    }
    // Asked once more because stop() may have come to hold during the last sleep; with ms of 0 or
    // less this is the only test.
    return !stop();
}

bool peerClosed(int fd)
{
    // POLLRDHUP has to be requested, while the other three flags tested below are reported
    // unasked. Nothing is read.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// ---- ServeLoop

namespace {
constexpr int ACCEPT_POLL_MS = 20;
}

void ServeLoop::start(const Limits& limits, std::function<void(int fd)> serve, int backlog)
{
    m_port = limits.port;
    // Throws before any thread exists. A loop started earlier needs stop() first, as assigning to
    // a joinable std::thread terminates the program.
    m_listen = listenLoopbackAt(m_port, backlog);
    m_limits = limits;
    m_serve = std::move(serve);
    m_stop = false;
    m_ended = false;
    m_deadline = limits.lifetimeMs > 0 ? nowMs() + limits.lifetimeMs : 0;
    // Launched last, since run() reads the fields set above without a lock.
    m_thread = std::thread([this] { run(); });
}

void ServeLoop::stop()
{
    m_stop = true;
    // Joined before the listener is closed, because run() uses m_listen, which is not atomic. The
    // serve callback must therefore return for stop() to finish; a second call does nothing more.
    if (m_thread.joinable())
        m_thread.join();
    closeListener();
}

bool ServeLoop::expired() const { return m_stop || (m_deadline > 0 && nowMs() >= m_deadline); }

void ServeLoop::closeListener()
{
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
    }
}

void ServeLoop::run()
{
    while (!expired() && (m_limits.maxConnections <= 0 || m_connections < m_limits.maxConnections)) {
        if (m_refuse) {
            closeListener();
            break;
        }
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, ACCEPT_POLL_MS) <= 0)
            continue;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Counted before serving, so connections() includes the one in progress.
        ++m_connections;
        m_serve(fd);
        // Refusing starts before the client sees the close.
        if (m_refuse)
            closeListener();
        ::close(fd);
    }
    // running() turns false here, but the thread stays joinable until stop().
    m_ended = true;
}

} // namespace vexil::sim::io
