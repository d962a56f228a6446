#pragma once
// Test-only shortening of the flat-panel firmware upgrader's restart waits. Not part of the exported
// interface.
namespace vexil::session::orvexquarn::seam {

struct QuarnUpgraderTiming {
    int powerOffMs = 1000;           // the sensor stays off this long
    int restartStepMs = 1000;        // each of the ten steps of the wait for the restarted sensor
    int reconnectRetryDelayMs = 100; // between the attempts to reconnect the sensor
};

// Applies to uploads started afterwards.
void setQuarnUpgraderTiming(const QuarnUpgraderTiming& timing);
void resetQuarnUpgraderTiming();

} // namespace vexil::session::orvexquarn::seam
