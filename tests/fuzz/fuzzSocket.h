#pragma once
// Sockets of the targets that feed a link: the peer's bytes are sent whole and its side ended, so that
// every read of the link ends.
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
