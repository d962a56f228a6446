#pragma once
// The autolevel stage: stretches the used signal range onto 0 .. tgtMax, cutting a fraction of the
// darkest and of the brightest pixels, and bends the result with a gamma. It works on the inverted
// image, so that the gamma acts on attenuation rather than on signal.
#include <iosfwd>
#include <string>
#include <vector>

#include "preprc/basefilter.h"

namespace vexil::preprc {

class AutolevFilter : public BaseFilter {
public:
    explicit AutolevFilter(LogBase& log);

    // "AutoLevelsEnabled", "Gamma", "ClipLowPct", "ClipHighPct" (percent), read and checked whether or
    // not the stage is enabled: a clip below 0 becomes 0, one above 10.0001 becomes 10.0001 (ERR, 2).
    // The clips are kept as fractions; 0 becomes -1 (no cut at that end).
    int loadConfig(SensorDevType type, int prog) override;
    // 0 done, 1 disabled. src and dst may be the same image. A stretch whose ends cross (clips that
    // overlap on a narrow histogram) throws imgt::Exception.
    int process(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst) const;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string toStr() const override;

    double gamma = 0;
    double clipLow = 0;  // fraction cut at the low-signal (white) end; -1 = none
    double clipHigh = 0; // fraction cut at the high-signal (black) end; -1 = none
};

// The base text, then ", gamma: g, clipLow: l, clipHigh: h".
std::ostream& operator<<(std::ostream& os, const AutolevFilter& f);

} // namespace vexil::preprc
