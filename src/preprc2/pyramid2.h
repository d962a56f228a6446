#pragma once
// The DICE1b engine: the DICE pyramid with residual gains, separate gains, thresholds and slopes for
// positive and for zero-or-negative details per level, read from a gain file or a built-in table and
// weakened by an effect strength. Decomposes down to a 1 x 1 top.
#include <string>
#include <vector>

#include "imgt/ranget.h"
#include "legacy/imageprocess/diceEngine.h"
#include "preprc2/dice1bFilter.h"

namespace vexil::preprc2 {

class Pyramid2;

struct ResidualGain {
    ResidualGain(double gainPos, int thresholdPos, double slopePos, double gainNeg, int thresholdNeg, double slopeNeg);

    // threshold / (1 - gain) truncated (at most INT_MAX) for gain < 1, else 65536.
    static int knee(double gain, int threshold);
    // The two-segment rule: within the knee the detail is scaled by the gain, beyond it the curve
    // continues from gain * knee with the slope.
    int apply(int d) const;

    double gainPos;
    double slopePos;
    int thresholdPos;
    int kneePos;
    double gainNeg;
    double slopeNeg;
    int thresholdNeg;
    int kneeNeg;
};

// The scratch set of one run with the residual gains.
// Identity gains at init: gains and slopes 1, thresholds 65535.
class PyramidTemp : public dice::ScratchT<ResidualGain> {
public:
    PyramidTemp(LogBase& log, const Dice1bFilter& settings, const Pyramid2& engine);

    // 50 x 50 whatever the region's size.
    imgt::Size histMinSize(const imgt::Rect& region) const override;
    // The gain file's levels, or the built-in table, weakened by the effect strength.
    void setGains(double pixelMm) override;
    // Every non-empty level; the decomposition ends at a 1 x 1 level.
    bool splits(const imgt::Size& level, int i) const override;
    void adjustTop(dice::Image16& top, int n) const override;
    // Levels whose gainPos or gainNeg differs from 1: filterMode 0 the older threshold rule with
    // gainPos, 1 every detail times gainPos, 2 the two-segment rule; levels without a gain keep theirs.
    void weight(dice::ImageS16& diff, int level) const override;
    void logRanges(const dice::Ranges& r) const override;
    void logError(const char* what) const override;

private:
    const Dice1bFilter& m_filter;
    const Pyramid2& m_engine;
};

class Pyramid2 : public dice::Engine {
public:
    Pyramid2() = default;
    explicit Pyramid2(LogBase& log) : dice::Engine(log) {}

    // As vexil::Pyramid::doPyramid with the residual gains of the filter's gain file and strength.
    int doPyramid(Dice1bFilter settings, MaskedImage<unsigned short>& image) const;
    // The raw-buffer entry of vexil::Pyramid with a Dice1bFilter.
    int doPyramid(const char* section, int, int, unsigned short* data, int width, int height, int pixelSizeUm, int,
                  const imgt::RangeT<int>& columns, int, int, bool) const;

    // The levels "level0" .. of the file's unnamed group, each six comma-separated numbers; stops at
    // the first level that is missing or malformed (WARN) or does not hold six values (ERR). Empty
    // for an empty path; a file that cannot be loaded is logged with its path.
    std::vector<ResidualGain> getGainConfigFromFile(const std::string& path, int levels) const;
    // The file's levels, or the built-in table of `levels` entries when there are none.
    std::vector<ResidualGain> getGainConfig(const std::string& path, int levels) const;
    // "[i] = gainPos, thresholdPos, slopePos, gainNeg, thresholdNeg, slopeNeg" per entry.
    void logGainConfig(const std::vector<ResidualGain>& gains) const;
};

} // namespace vexil::preprc2
