#pragma once
// Read-only settings handed to the configurable filters. A filter copies what it needs in its
// initWith; the implementations read the main configuration at every call, so a reloaded file
// takes effect at the next filter initialisation.
#include <iosfwd>

namespace vexil::preprc2 {

// 0 no dumps; 1 and 2 the dumps each filter lists for that level.
using DebugLevel = int;

template <typename T>
struct LowHigh {
    T low{};
    T high{};

    LowHigh() = default;
    LowHigh(T l, T h) : low(l), high(h) {}
    bool operator==(const LowHigh& o) const { return low == o.low && high == o.high; }
    bool operator!=(const LowHigh& o) const { return !(*this == o); }
};

// "low, high".
std::ostream& operator<<(std::ostream& os, const LowHigh<double>& v);

class Config {
public:
    virtual ~Config();
    virtual bool getEnabled() const = 0;
    virtual DebugLevel getDebugLevel() const = 0;
};

class AutolevConfig : public Config {
public:
    // Percentages: low = white end, high = black end.
    virtual LowHigh<double> getClip() const = 0;
    virtual double getGamma() const = 0;
};

class CephStfConfig : public Config {
public:
    virtual unsigned short getEdgeThreshold() const = 0;
    virtual unsigned short getMarginLimit() const = 0;
    virtual double getGamma() const = 0;
};

class GuidedConfig : public Config {
public:
    virtual int getRadius() const = 0;
    virtual double getEpsilon() const = 0;
};

} // namespace vexil::preprc2
