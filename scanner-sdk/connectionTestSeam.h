#pragma once
// Test-only shortening of the connection's long waits, the RFID reader's clock, and scanners at
// made-up addresses on the loopback. Not part of the exported interface.
#include <cstdint>
#include <string>

namespace caskor::seam {

// Multiplies the 1 s tick and watchdog timers (the lost-scanner limit is a count of watchdog
// ticks, at least 30; polls keep pace), the reconnection's 1 s steps, the 500 ms before the
// calibration check after a greeting and the 1 s before the extra tags are sent. 1.0 by default.
void setTimeScale(double scale);
double timeScale();
// ms times the scale, at least 1.
int scaledMs(int ms);

// Whole seconds of the RFID reader's repeat rule; null restores the system clock.
void setClock(int64_t (*now)());
int64_t clockSeconds();

// A scanner at a made-up address played by a peer at 127.0.0.1:port: the network transport sends
// to and connects with address (at any port) at 127.0.0.1:port instead, and gives datagrams from
// 127.0.0.1:port that sender address. Nothing is mapped by default.
void mapPeer(const std::string& address, int port);
void clearPeers();
// The transport's look-ups: the port mapped for address (0: none); the address mapped to the
// loopback port ("": none).
int mappedPort(const std::string& address);
std::string mappedAddress(int port);

} // namespace caskor::seam
