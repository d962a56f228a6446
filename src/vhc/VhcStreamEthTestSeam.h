#pragma once
// Test-only redirection of the control box's TCP stream: its fixed port, the host-name resolver and
// the address finally connected. Not part of the exported interface.
#include <functional>
#include <string>
#include <vector>

namespace vexil::vhc::seam {

// Streams made by StreamFactoryEth afterwards use port instead of the one asked for; 0 restores it.
void setEthPort(int port);
void resetEthPort();
int ethPort(int asked);

// Replaces the system's host-name resolution (no DNS query in tests); null restores it.
void setResolver(std::function<std::vector<std::string>(const std::string& host)> resolver);
void resetResolver();

// Sees (and may change) the address and port a stream is about to connect to, for example the
// fallback 255.255.255.255; null removes it.
void setConnectTarget(std::function<void(std::string& address, int& port)> hook);
void resetConnectTarget();

} // namespace vexil::vhc::seam
