#pragma once
// Test-only shortening of the flat-panel firmware upgrader's restart waits, and a record of its status
// words. Not part of the exported interface.
#include <functional>

namespace vexil::session::orvexquarn::seam {

struct QuarnUpgraderTiming {
    int powerOffMs = 1000;           // the sensor stays off this long
    int restartStepMs = 1000;        // each of the ten steps of the wait for the restarted sensor
    int reconnectRetryDelayMs = 100; // between the attempts to reconnect the sensor
};

// Applies to uploads started afterwards.
void setQuarnUpgraderTiming(const QuarnUpgraderTiming& timing);
void resetQuarnUpgraderTiming();

// Called with every new status word of every upgrader (null: none), however briefly the word holds;
// from the upgrader's thread, under its lock, so it must not call the upgrader.
void setQuarnUpgraderStatusObserver(std::function<void(short)> observer);

} // namespace vexil::session::orvexquarn::seam
