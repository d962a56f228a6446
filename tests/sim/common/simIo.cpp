#include "common/simIo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vexil::sim::io {

int listenLoopback(int& port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("sim: socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("sim: bind/listen failed");
    }
    port = ntohs(a.sin_port);
    return fd;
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
    return !stop();
}

} // namespace vexil::sim::io
