#pragma once
// Test-only shortening of the connection's long waits, and the RFID reader's clock. Not part of
// the exported interface.
#include <cstdint>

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

} // namespace caskor::seam
