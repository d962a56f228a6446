/*
 * Fills the auto-exposure settings from the configuration and corrects, shifts, prints and
 * compares them. Both load functions overwrite all six fields but check no range, so
 * sanitizeValues() has to follow before the values are used.
 */
#include "vhc/sensorInitParams.h"

#include <climits>

#include "core/vexiliniClass.h"

namespace vexil::vhc {

namespace {

constexpr const char* kSection = "DALLOW";

int saturatingAdd(int a, int b)
{
    // The sum is formed in a wider type because an int overflow is undefined: INT_MAX - 5 plus 20
    // gives INT_MAX.
    const long long v = static_cast<long long>(a) + b;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

void loadCommon(SensorInitParams& p)
{
    p.enabled = VexilIni::getBool(kSection, "AutoExpEnabled", true);
    p.expTime = VexilIni::getInt(kSection, "ExposureTime", 500);
    p.expTimeout = VexilIni::getInt(kSection, "ExpTimeOut", 100000);
}

int threshold(const char* key) { return VexilIni::getInt(kSection, key, 50); }

int hdThreshold(const char* hdKey, const char* key)
{
    // The default of -1 makes a missing key act like a negative one. An HD value of 0 counts as
    // set; with neither key present the result is 50.
    const int v = VexilIni::getInt(kSection, hdKey, -1);
    return v < 0 ? threshold(key) : v;
}

} // namespace

void SensorInitParams::loadFromIniHd()
{
    loadCommon(*this);
    thresholdS0 = hdThreshold("HdAutoExpThresholdS0", "AutoExpThresholdS0");
    thresholdS1 = hdThreshold("HdAutoExpThresholdS1", "AutoExpThresholdS1");
    thresholdS2 = hdThreshold("HdAutoExpThresholdS2", "AutoExpThresholdS2");
}

void SensorInitParams::loadFromIniNonHd()
{
    loadCommon(*this);
    thresholdS0 = threshold("AutoExpThresholdS0");
    thresholdS1 = threshold("AutoExpThresholdS1");
    thresholdS2 = threshold("AutoExpThresholdS2");
}

void SensorInitParams::sanitizeValues()
{
    // The pointers let one loop change the fields in place.
    for (int* v : {&thresholdS0, &thresholdS1, &thresholdS2, &expTime})
        if (*v < 0)
            *v = 0;
    if (expTimeout <= 0)
        expTimeout = 1;
}

// Does not clamp at 0, so the order with sanitizeValues() matters: -5 sanitised and then raised by
// 20 gives 20, the other way round 15.
void SensorInitParams::adjustThresholds(int delta)
{
    thresholdS0 = saturatingAdd(thresholdS0, delta);
    thresholdS1 = saturatingAdd(thresholdS1, delta);
    thresholdS2 = saturatingAdd(thresholdS2, delta);
}

std::string SensorInitParams::toStr() const
{
    return "Autoexp enabled: " + std::string(enabled ? "1" : "0") + ", thresholds S0,S1,S2: " +
           std::to_string(thresholdS0) + ", " + std::to_string(thresholdS1) + ", " + std::to_string(thresholdS2) +
           ", expTime: " + std::to_string(expTime) + ", expTimeout: " + std::to_string(expTimeout);
}

bool SensorInitParams::operator==(const SensorInitParams& o) const
{
    // A new field must be added here and in toStr() by hand, or a change in it goes unnoticed.
    return enabled == o.enabled && thresholdS0 == o.thresholdS0 && thresholdS1 == o.thresholdS1 &&
           thresholdS2 == o.thresholdS2 && expTime == o.expTime && expTimeout == o.expTimeout;
}

} // namespace vexil::vhc
