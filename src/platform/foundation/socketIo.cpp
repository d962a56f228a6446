/*
 * Wraps send() and poll() in loops that start again when a signal interrupts them, and reduces the
 * outcome to a bool.
 */
#include "platform/foundation/socketIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace plat {

bool sendAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length) {
        const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A send may take only part: if 600 of 1000 bytes went, the next round sends the other
        // 400.
        p += n;
        length -= size_t(n);
    }
    return true;
}

bool waitReadable(int fd, int wakeFd, int timeoutMs)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        // The wake descriptor wins when both are readable.
        if (n <= 0 || (wakeFd >= 0 && (p[1].revents & POLLIN)))
            return false;
        return true;
    }
}

} // namespace plat
