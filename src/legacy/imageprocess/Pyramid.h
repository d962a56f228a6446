#pragma once
// The DICE engine of the older image path: enhances the rectangle of a DiceFilter1 in a 16-bit
// image. Coarse levels (whose pixels exceed factorAboveMM) get their details weighted by factor.
#include <vector>

#include "imgt/ranget.h"
#include "legacy/imageprocess/diceEngine.h"
#include "preprc2/dice1Filter.h"

namespace vexil {

// The scratch set of one run: level gains as floats, the threshold rule of filterMode 0.
class PyramidTemp : public dice::ScratchT<float> {
public:
    PyramidTemp(LogBase& log, const preprc2::Dice1FilterBase& settings);

    // round(0.9 w) x round(0.9 h) for regions narrower or lower than 50, else 50 x 50.
    imgt::Size histMinSize(const imgt::Rect& region) const override;
    // factor where pixelMm * 2^l exceeds factorAboveMm, else 1.
    void setGains(double pixelMm) override;
    // Down to levels of 3 x 3.
    bool splits(const imgt::Size& level, int i) const override;
    // adjustOnlyHighValues: values above 32768 move towards it by the top's gain.
    void adjustTop(dice::Image16& top, int n) const override;
    // filterMode 0: positive details below 30000 get the gain, beyond it ramps back to 1 over 500;
    // negative details ramp from the gain at 0 to 1 at -500. Other modes: every detail gets the gain.
    void weight(dice::ImageS16& diff, int level) const override;
    void logRanges(const dice::Ranges& r) const override;
    void logError(const char* what) const override;
};

class Pyramid : public dice::Engine {
public:
    Pyramid() = default;
    explicit Pyramid(LogBase& log) : dice::Engine(log) {}

    // 1 enhanced in place; 0 nothing done (disabled, empty image or rectangle, out of memory, failed
    // step). A rectangle outside the image throws VhException "Roi: %s not contained by image: %s.".
    int doPyramid(preprc2::DiceFilter1 settings, preprc2::MaskedImage<unsigned short>& image) const;
    // The raw-buffer entry: settings of the ini section, columns [columns.begin, columns.end) of data
    // over the full height; the image entry's result, or -1 after FATAL "Exception caught: %s.". The
    // unnamed parameters have no effect.
    int doPyramid(const char* section, int, int, unsigned short* data, int width, int height, int pixelSizeUm, int,
                  const imgt::RangeT<int>& columns, int, int, bool) const;
};

} // namespace vexil
