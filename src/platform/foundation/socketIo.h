#pragma once
// Blocking socket helpers shared by the scanner stack's transports and its simulators.
#include <cstddef>

namespace plat {

// Sends every byte (no SIGPIPE); false when the peer is gone or the send times out.
bool sendAll(int fd, const void* data, size_t length);
// Waits until fd is readable (true), or until wakeFd is readable or an error (false).
// timeoutMs < 0 waits without limit; a time-out also answers false.
bool waitReadable(int fd, int wakeFd, int timeoutMs = -1);

} // namespace plat
