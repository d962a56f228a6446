#pragma once
// Shared by the network benchmarks: a one-shot TCP sender on 127.0.0.1 and the plain recv loop
// that receives the same bytes as the reference.
#include "benchNet.h"

#include <poll.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {

// Sends the payload to the next client that connects to 127.0.0.1:port(), then closes. A gated
// sender waits for release() after the accept.
class Sender {
public:
    explicit Sender(const std::string& payload, bool gated = false) : m_payload(payload), m_gated(gated)
    {
        m_listen = listenLoopback(m_port);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            if (m_gated) {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_released; });
            }
            size_t pos = 0;
            while (pos < m_payload.size()) {
                const ssize_t n = ::send(fd, m_payload.data() + pos, m_payload.size() - pos, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                pos += static_cast<size_t>(n);
            }
            // Closing with unread bytes from the client would reset the connection and drop
            // data still on its way: end the stream, then read until the client closes.
            ::shutdown(fd, SHUT_WR);
            pollfd p{fd, POLLIN, 0};
            char sink[4096];
            while (::poll(&p, 1, 5000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~Sender()
    {
        release();
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    int port() const { return m_port; }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::string m_payload;
    bool m_gated;
    int m_listen = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    std::thread m_thread;
};

// Connects to 127.0.0.1:port and receives up to bytes into buf with plain recv calls.
inline int receiveRaw(int port, char* buf, int bytes)
{
    const int fd = connectLoopback(port);
    int count = 0;
    while (count < bytes) {
        const ssize_t n = ::recv(fd, buf + count, static_cast<size_t>(bytes - count), 0);
        if (n <= 0)
            break;
        count += static_cast<int>(n);
    }
    ::close(fd);
    return count;
}

// Times receive(sender) once per iteration, each against a fresh sender of the payload: the sender's
// copy of the payload, its thread and its join are left off the clock, so that a receive is timed from
// the connect to the last byte.
template <class Receive>
void timeFreshSenders(benchmark::State& st, const std::string& payload, Receive receive)
{
    std::optional<Sender> sender;
    for (auto _ : st) {
        st.PauseTiming();
        sender.emplace(payload);
        st.ResumeTiming();
        benchmark::DoNotOptimize(receive(*sender));
        st.PauseTiming();
        sender.reset();
        st.ResumeTiming();
    }
}

} // namespace bench
