#pragma once
// The sensor's auto-exposure settings that the device sends to the control box before each capture
// (SET_PAR): whether the sensor detects the exposure itself, its three detection thresholds and the
// exposure time and time-out, read from [DALLOW] of the main configuration.
#include <string>

namespace vexil::vhc {

struct SensorInitParams {
    bool enabled = false;
    int thresholdS0 = 0;
    int thresholdS1 = 0;
    int thresholdS2 = 0;
    int expTime = 0;
    int expTimeout = 0;

    // AutoExpEnabled, ExposureTime, ExpTimeOut and the HD thresholds; a negative HD threshold takes
    // the matching non-HD one.
    void loadFromIniHd();
    // AutoExpEnabled, ExposureTime, ExpTimeOut and AutoExpThresholdS0..S2.
    void loadFromIniNonHd();
    // Negative thresholds and exposure time become 0, a time-out of 0 or less becomes 1.
    void sanitizeValues();
    // Adds delta to the three thresholds (saturating), not to the times.
    void adjustThresholds(int delta);
    // "Autoexp enabled: 1, thresholds S0,S1,S2: 50, 50, 50, expTime: 500, expTimeout: 100000"
    std::string toStr() const;

    bool operator==(const SensorInitParams& o) const;
    bool operator!=(const SensorInitParams& o) const { return !(*this == o); }
};

} // namespace vexil::vhc
