#pragma once
// The DICE2 multi-scale contrast filter: the rectangle of interest is converted to float, brought to
// the resolution the gain table was made for, split into a float pyramid whose levels' details are
// reshaped by per-level two-segment gains, rebuilt, brought back and written into the image; the
// whole image is then stretched to the target maximum.
//
// Its legacy mode imitates the older DICE engine: a pyramid without the 1 x 1 top and the older
// engine's threshold rule from the first level whose pixels reach a size in millimetres.
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "imgt/filter/imagePyramid.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "imgt/size.h"
#include "imgt/sweepOps.h"
#include "preprc2/dice2Config.h"
#include "preprc2/filter.h"

namespace vexil::preprc2 {

// The toolkit pyramid without its last (1 x 1) level.
template <typename T, typename TD>
class LegacyPyramidT : public imgt::filter::ImagePyramid<T, TD> {
public:
    std::vector<imgt::Size> calcLevelDims(const imgt::Size& size) const override
    {
        std::vector<imgt::Size> dims = imgt::filter::ImagePyramid<T, TD>::calcLevelDims(size);
        if (!dims.empty())
            dims.pop_back();
        return dims;
    }
};

// Levels below lowestLevelToApply add their details unchanged; from it on each detail is weighted
// by LegacyPanGain.
template <typename T, typename TD>
class LegacyCalculatorT : public imgt::filter::PyramidGainCalculator<T, TD> {
public:
    // Positive details below 30000 get the gain, from 30000 on it ramps back to 1 over 500; zero and
    // negative details ramp from the gain at 0 to 1 at a magnitude of 500.
    struct LegacyPanGain {
        double gain;

        void operator()(T& acc, const TD& d) const
        {
            const double v = static_cast<double>(d);
            const double t = d > 0 ? 30000.0 : 0.0;
            const double a = std::fabs(v);
            if (t > a) {
                acc += static_cast<T>(v * gain);
                return;
            }
            const double x = (std::fabs(std::trunc(v)) - t) / 500.0;
            acc += x < 1.0 ? static_cast<T>(v * (gain + (1.0 - gain) * x)) : static_cast<T>(d);
        }
    };

    LegacyCalculatorT(double g, std::size_t lowestLevel) : gain(g), lowestLevelToApply(lowestLevel) {}

    void operator()(imgt::ImageT2<T>& acc, const imgt::ImageT2<TD>& detail, std::size_t level) const override
    {
        if (level < lowestLevelToApply)
            imgt::sweep2(acc, detail, imgt::SweepInc());
        else
            imgt::sweep2(acc, detail, LegacyPanGain{gain});
    }
    // "gain: <g>, lowestLevelToApply: <level>"
    std::string toStr() const override;

    double gain;
    std::size_t lowestLevelToApply;
};

extern template class LegacyPyramidT<float, float>;
extern template class LegacyCalculatorT<float, float>;

// A view of image's pixels by reference (rows taken as gap-less), its width, height and pixel
// size; maximum 65535.
template <typename T>
imgt::ImageT2<T> convToRefT1(imgt::ImageT2<T>& image)
{
    const typename imgt::ImageT2<T>::Attrib attrib(image.attrib().pixelUm, static_cast<T>(65535),
                                                   static_cast<std::size_t>(image.w()));
    return imgt::ImageT2<T>(image.origin(), static_cast<unsigned long>(image.w()),
                            static_cast<unsigned long>(image.h()), imgt::ByReference, attrib);
}

// As convToRefT1, keeping image's maximum.
template <typename T>
imgt::ImageT2<T> convToRefT2(imgt::ImageT2<T>& image)
{
    imgt::ImageT2<T> ref = convToRefT1(image);
    ref.attrib().pixelMax = image.attrib().pixelMax;
    return ref;
}

class Dice2Filter : public Filter {
public:
    using Calculator = imgt::filter::PyramidGainCalculator<float, float>;

    explicit Dice2Filter(LogBase* log);

    void initWith(const Dice2Config& config);
    // Filter's rules, then a negative restore margin becomes 0; always true.
    bool validateConfig() override;
    // 0 done, 3 disabled, 7 refused (a table without level-0 pixel size, a target maximum of 0 or no
    // rectangle to process: ERR, image untouched). Exceptions of the steps pass: std::out_of_range
    // for a gain level of fewer than six values, std::invalid_argument for a negative strength.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    void streamInsert(std::ostream& os) const override;

    void setRoi(const imgt::Rect& r);
    // r intersected with the filter's rectangle.
    imgt::Rect getRoiToProcess(const imgt::Rect& r) const;
    void setRestoreRoiMarginMm(double mm);
    bool isDefinedRestoreRoiMargin() const;
    // r shrunk on every edge by the restore margin (pixels of pixelMm), not below 50 x 50.
    imgt::Rect shrinkByMargin(const imgt::Rect& r, double pixelMm) const;

    // The table's levels (with finer copies of level 0 in front for images finer than two thirds of
    // the table's level 0), extended to levelCount and weakened by the effect strength.
    std::shared_ptr<Calculator> makeCalculator(std::size_t levelCount, double pixelMm) const;
    // The older engine's rule from the first level whose pixels reach legacyThresholdMm.
    std::shared_ptr<Calculator> makeCalculatorLegacy(std::size_t levelCount, double pixelMm) const;
    // Stretches the whole view from 0 .. its maximum to 0 .. target maximum when its pixel maximum
    // differs from the target maximum.
    void scaleToTgtMax(imgt::ImageT2<unsigned short>& img) const;

    Dice2Config::GainConfigs gainConfigs;
    double effectStrength = 0.0;
    LowHigh<double> restoreHistClip{0.0, 0.0};
    double restoreRoiMargin = 0.0; // mm
    bool peakEnabled = false;
    double peakThreshold = 0.0;
    bool timingsEnabled = false;
    bool legacyEnabled = false;
    double legacyThresholdMm = 0.0;
    double legacyFactor = 1.0;
    imgt::Rect roi;
};

} // namespace vexil::preprc2
