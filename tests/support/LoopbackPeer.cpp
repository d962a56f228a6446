/*
 * Plays the far end of a socket connection from a script. The builder calls append steps to
 * m_steps; start launches a thread that accepts one client and runs the steps in order until one
 * fails, closes the connection or a stop is requested. The script must be complete before start,
 * because the thread reads m_steps without a lock. Received bytes and errors are shared under
 * m_mutex and can be read while the script runs.
 */
#include "LoopbackPeer.h"

#include "common/simIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vexil::test {

namespace {
using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a stop request is seen soon.
const int SLICE_MS = 10;

// Time for one poll: 250 ms left give 10, 4 give 4, and a passed deadline gives 0, never the
// negative value that poll takes as endless.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, SLICE_MS));
}
} // namespace

// The socket listens from here on, so a client may connect before start is called.
LoopbackPeer::LoopbackPeer() { m_listen = vexil::sim::io::listenLoopback(m_port); }

LoopbackPeer::~LoopbackPeer()
{
    // The order matters: the thread uses both descriptors, so it is told to stop and joined before
    // they are closed.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_listen >= 0)
        ::close(m_listen);
}

// Takes a port by listening on it and closes it at once, so a connection there is refused as long
// as nobody else takes the port.
int LoopbackPeer::refusingPort()
{
    int port = 0;
    const int fd = vexil::sim::io::listenLoopback(port);
    ::close(fd);
    return port;
}

LoopbackPeer& LoopbackPeer::send(const std::string& bytes)
{
    Step s{Step::SEND, bytes, {}, 0, nullptr};
    m_steps.push_back(s);
    return *this;
}

// The gap comes before every chunk but the first; bytes beyond the given sizes go out as one last
// chunk.
LoopbackPeer& LoopbackPeer::sendChunks(const std::string& bytes, const std::vector<size_t>& sizes, int gapMs)
{
    Step s{Step::SEND, bytes, sizes, gapMs, nullptr};
    m_steps.push_back(s);
    return *this;
}

LoopbackPeer& LoopbackPeer::silent(int ms)
{
    m_steps.push_back(Step{Step::SILENT, std::string(), {}, ms, nullptr});
    return *this;
}

LoopbackPeer& LoopbackPeer::expect(const std::string& expected, int timeoutMs)
{
    m_steps.push_back(Step{Step::EXPECT, expected, {}, timeoutMs, nullptr});
    return *this;
}

LoopbackPeer& LoopbackPeer::shutdownWrite()
{
    m_steps.push_back(Step{Step::SHUTDOWN_WRITE, std::string(), {}, 0, nullptr});
    return *this;
}

// Ends the script, as close does: steps added after it are not run.
LoopbackPeer& LoopbackPeer::reset()
{
    m_steps.push_back(Step{Step::RESET, std::string(), {}, 0, nullptr});
    return *this;
}

LoopbackPeer& LoopbackPeer::close()
{
    m_steps.push_back(Step{Step::CLOSE, std::string(), {}, 0, nullptr});
    return *this;
}

// fn runs on the peer's thread. The descriptor stays the peer's, which closes it later, so fn must
// not close it.
LoopbackPeer& LoopbackPeer::call(std::function<void(int fd)> fn)
{
    m_steps.push_back(Step{Step::CALL, std::string(), {}, 0, std::move(fn)});
    return *this;
}

void LoopbackPeer::start(int acceptTimeoutMs)
{
    if (m_thread.joinable())
        throw std::logic_error("LoopbackPeer: started twice");
    m_thread = std::thread([this, acceptTimeoutMs] { run(acceptTimeoutMs); });
}

// Polls m_done because std::thread::join has no timeout. On false the script is still running and
// may be joined again; the destructor stops it otherwise. Without a start it waits the full time
// and returns false.
bool LoopbackPeer::join(int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!m_done && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!m_done)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

std::string LoopbackPeer::received() const
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_received;
}

std::string LoopbackPeer::errors() const
{
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_errors;
}

void LoopbackPeer::addError(const std::string& e)
{
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_errors.empty())
        m_errors += "; ";
    m_errors += e;
}

void LoopbackPeer::run(int acceptTimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(acceptTimeoutMs);
    while (!stopping()) {
        pollfd p{m_listen, POLLIN, 0};
        const int rc = ::poll(&p, 1, remainingMs(deadline));
        if (rc > 0) {
            m_fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            // Leaves the loop even if accept failed; m_fd is then still negative and is reported
            // below as a missing client.
            break;
        }
        // Checked after the poll, so a timeout of 0 still accepts a client that is already
        // waiting.
        if (Clock::now() >= deadline)
            break;
    }
    if (m_fd < 0) {
        // A stop during the wait comes from the destructor and is no error.
        if (!stopping())
            addError("no client connected");
        m_done = true;
        return;
    }
    m_accepted = true;
    for (const Step& s : m_steps) {
        // False means either a failed step or one that closed the connection; only the failures
        // have added an error.
        if (stopping() || !runStep(s))
            break;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        // Keeps the destructor from closing the same number again, which might belong to another
        // file by then.
        m_fd = -1;
    }
    // Set last, so that whoever sees it finds the connection closed and the results complete.
    m_done = true;
}

bool LoopbackPeer::sendAll(const char* p, size_t n)
{
    while (n > 0) {
        if (stopping())
            return false;
        pollfd pf{m_fd, POLLOUT, 0};
        // A timeout or a failed poll just goes round again, past the stop check.
        if (::poll(&pf, 1, SLICE_MS) <= 0)
            continue;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
        // default end the whole test process.
        const ssize_t r = ::send(m_fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            addError(std::string("send failed: ") + std::strerror(errno));
            return false;
        }
        // send may take only part of the data; the loop goes on with the rest.
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool LoopbackPeer::runStep(const Step& s)
{
    switch (s.kind) {
    case Step::SEND: {
        if (s.sizes.empty())
            return sendAll(s.data.data(), s.data.size());
        size_t pos = 0;
        // The extra round at i == sizes.size() sends what the sizes leave over: 10 bytes with
        // sizes {3, 4} go out as 3, 4 and 3. Sizes reaching past the data are cut, so {3, 20}
        // gives 3 and 7.
        for (size_t i = 0; i <= s.sizes.size() && pos < s.data.size(); ++i) {
            const size_t n = i < s.sizes.size() ? std::min(s.sizes[i], s.data.size() - pos) : s.data.size() - pos;
            if (i > 0 && s.ms > 0) {
                const auto until = Clock::now() + std::chrono::milliseconds(s.ms);
                while (!stopping() && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!sendAll(s.data.data() + pos, n))
                return false;
            pos += n;
        }
        return true;
    }
    // Sends nothing but keeps reading, so that bytes arriving meanwhile still appear in
    // received().
    case Step::SILENT: {
        const auto deadline = Clock::now() + std::chrono::milliseconds(s.ms);
        while (!stopping() && Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0)
                continue;
            char buf[4096];
            const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
            if (r <= 0)
                return true; // the client closed: nothing more to wait for
            std::lock_guard<std::mutex> lk(m_mutex);
            m_received.append(buf, static_cast<size_t>(r));
        }
        return true;
    }
    case Step::EXPECT: {
        const auto deadline = Clock::now() + std::chrono::milliseconds(s.ms);
        std::string got;
        while (got.size() < s.data.size() && !stopping() && Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, remainingMs(deadline)) <= 0)
                continue;
            char buf[4096];
            // Asks for no more than is missing, so later bytes stay in the socket for the next
            // step: expecting "AB" from "ABCD" leaves "CD".
            const ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, s.data.size() - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        {
            // Recorded before the comparison, so received() also shows bytes that did not match.
            std::lock_guard<std::mutex> lk(m_mutex);
            m_received += got;
        }
        // Timeout, a closed connection and a stop all arrive here with too few bytes and fail;
        // wrong bytes are noticed only once the full length is in or the wait ends.
        if (got != s.data) {
            addError("expected '" + s.data + "', got '" + got + "'");
            return false;
        }
        return true;
    }
    // Closes one direction only: the client reads end of stream, while later steps can still
    // receive.
    case Step::SHUTDOWN_WRITE:
        ::shutdown(m_fd, SHUT_WR);
        return true;
    case Step::RESET: {
        // Lingering with a time of 0 makes close abort the connection with a reset, so the client
        // sees an error instead of a normal end of stream.
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    case Step::CLOSE:
        ::close(m_fd);
        m_fd = -1;
        return false;
    case Step::CALL:
        if (s.fn)
            s.fn(m_fd);
        return true;
    }
    return false;
}

} // namespace vexil::test
