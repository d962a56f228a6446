#pragma once
// Sockets of the targets that feed a link: the peer's bytes are sent whole and its side ended, so that
// every read of the link ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace fuzz {

// Sends the bytes on fd (as far as the peer takes them), then ends the sending side.
inline void sendAllAndEnd(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    std::size_t off = 0;
    while (off < size) {
        const ssize_t n = ::send(fd, bytes + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

// A socket pair whose far end (farEnd) has sent the bytes and ended its side: the near end, -1 when
// none could be made.
inline int pairSending(const void* data, std::size_t size, int& farEnd)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    sendAllAndEnd(sv[1], data, size);
    farEnd = sv[1];
    return sv[0];
}

// A socket listening on 127.0.0.1 at a port the kernel picks.
inline int listenLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        __builtin_trap();
    port = ntohs(a.sin_port);
    return fd;
}

// A reply read into buf (filled with 0x5A before): a terminated text inside its size, nothing written
// after it.
inline void checkText(const std::vector<char>& buf, std::size_t size)
{
    if (std::memchr(buf.data(), '\0', size) == nullptr)
        __builtin_trap();
    for (std::size_t i = size; i < buf.size(); ++i)
        if (buf[i] != '\x5A')
            __builtin_trap();
}

} // namespace fuzz
