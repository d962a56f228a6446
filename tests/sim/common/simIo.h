#pragma once
// Socket and timing steps shared by the simulated devices: a loopback listener with a kernel-chosen
// port, bounded reads and writes, and pauses that end when the simulator stops.
#include <cstddef>
#include <functional>
#include <string>

namespace vexil::sim::io {

// Listens on 127.0.0.1 with a port the kernel picks; throws std::runtime_error.
int listenLoopback(int& port, int backlog = 4);
long long nowMs();
// Waits up to pollMs for data and appends what arrives: 1 data, 0 nothing yet, -1 closed or failed.
int receiveSome(int fd, std::string& buf, int pollMs);
// All n bytes; false when the peer is gone or stop() holds.
bool sendAll(int fd, const char* p, std::size_t n, const std::function<bool()>& stop, int pollMs);
// Sleeps ms in short steps; false as soon as stop() holds.
bool pause(int ms, const std::function<bool()>& stop);

} // namespace vexil::sim::io
