/*
 * Sets how strongly the details of each pyramid level are weighted and starts the enhancement run.
 * The raw-buffer entry passes through runRaw to the image entry, which hands the settings, the
 * image and a new scratch object to run. setGains fills the level gains that adjustTop and weight
 * read, so it has to come before both.
 */
#include "legacy/imageprocess/Pyramid.h"

#include <cmath>
#include <cstdlib>

#include "preprc2/filterLog.h"

namespace vexil {

PyramidTemp::PyramidTemp(LogBase& log, const preprc2::Dice1FilterBase& settings)
    : dice::ScratchT<float>(log, settings, 1.0f)
{
}

// A 49 x 200 region gives 44 x 180, so the size stays within a small region.
imgt::Size PyramidTemp::histMinSize(const imgt::Rect& region) const
{
    if (region.w() < 50 || region.h() < 50)
        return imgt::Size{static_cast<int>(std::lround(0.9 * region.w())),
                          static_cast<int>(std::lround(0.9 * region.h()))};
    return imgt::Size{50, 50};
}

void PyramidTemp::setGains(double pixelMm)
{
    // The pixel size doubles per level: with 0.1 mm pixels and a limit of 0.3 mm, levels 0 and 1
    // (0.1 and 0.2) keep gain 1 and level 2 (0.4) is the first to get the factor.
    const preprc2::Dice1FilterBase& s = settings();
    for (std::size_t l = 0; l < gains.size(); ++l)
        gains[l] =
            pixelMm * std::ldexp(1.0, static_cast<int>(l)) > s.factorAboveMm ? static_cast<float>(s.factor) : 1.0f;
}

bool PyramidTemp::splits(const imgt::Size& level, int) const
{
    return level.w >= 3 && level.h >= 3;
}

void PyramidTemp::adjustTop(dice::Image16& top, int n) const
{
    const float g = gains[static_cast<std::size_t>(n)];
    if (g == 1.0f || settings().adjustOnlyHighValues != 1)
        return;
    // With gain 0.5, 40000 becomes 7232 x 0.5 + 32768 = 36384.
    for (unsigned short& p : top)
        if (p > 32768)
            p = static_cast<unsigned short>(std::floor((p - 32768) * g + 32768));
}

void PyramidTemp::weight(dice::ImageS16& diff, int level) const
{
    const float g = gains[static_cast<std::size_t>(level)];
    if (g == 1.0f)
        return;
    if (settings().filterMode != 0) {
        for (short& d : diff)
            d = static_cast<short>(d * g);
        return;
    }
    for (short& d : diff) {
        // Zero and negative details have threshold 0, so they go straight to the ramp.
        const int t = d > 0 ? 30000 : 0;
        const int a = std::abs(static_cast<int>(d));
        if (a < t) {
            d = static_cast<short>(d * g);
        } else {
            // With gain 0.5, a detail of 30250 has x = 0.5 and factor 0.75, giving 22687; -250
            // likewise gives -187. From x = 1 on the detail stays unchanged, so the factor has no
            // jump.
            const double x = (a - t) / 500.0;
            if (x < 1.0)
                d = static_cast<short>(d * (x * (1.0 - g) + g));
        }
    }
}

void PyramidTemp::logRanges(const dice::Ranges& r) const
{
    FLOG(LS_TRACE, "- Diced full range of roi: %d - %d.", r.dicedMin, r.dicedMax);
    FLOG(LS_TRACE, "- Range restoration: src: %d - %d, diced: %d - %d, clipping: %.2f %%, %.2f %%.", r.srcLo, r.srcHi,
         r.dicedLo, r.dicedHi, r.clipLow * 100.0, r.clipHigh * 100.0);
}

void PyramidTemp::logError(const char* what) const
{
    // A null text must not reach the %s format.
    if (what)
        FLOG(LS_FATAL, "DICE ERROR: %s.", what);
    else
        FLOG(LS_FATAL, "DICE ERROR");
}

int Pyramid::doPyramid(preprc2::DiceFilter1 settings, preprc2::MaskedImage<unsigned short>& image) const
{
    // Built anew for each call, so no gains carry over between runs.
    PyramidTemp scratch(*log(), settings);
    return run(settings, image, scratch);
}

int Pyramid::doPyramid(const char* section, int, int, unsigned short* data, int width, int height, int pixelSizeUm,
                       int, const imgt::RangeT<int>& columns, int, int, bool) const
{
    return runRaw<preprc2::DiceFilter1>(section, data, width, height, pixelSizeUm, columns,
                                        [this](preprc2::DiceFilter1& f, preprc2::MaskedImage<unsigned short>& m) {
                                            return doPyramid(f, m);
                                        });
}

} // namespace vexil
