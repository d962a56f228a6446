/*
 * Runs the contrast filter and builds the gains it applies. process cuts out the rectangle,
 * enlarges coarse images, splits them into a pyramid and lets a calculator reshape the details
 * while the pyramid is rebuilt; the result goes back into the image, which is then stretched as a
 * whole. The calculator comes from makeCalculator, or from makeCalculatorLegacy in legacy mode.
 * process only reads the settings, so initWith, validateConfig, setRoi and setTgtMax belong before
 * it.
 */
#include "preprc2/dice2Filter.h"

#include <chrono>
#include <ostream>
#include <sstream>

#include "imgt/cv/opencv/bridge.h"
#include "imgt/cv/opencv2/adapters.h"
#include "imgt/filter/pixelPeakFilter2x2.h"
#include "imgt/filter/pyramidGainCalculatorAsymm.h"
#include "preprc2/diceScale.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc2 {

namespace {

using Clock = std::chrono::steady_clock;
using Image16 = imgt::ImageT2<unsigned short>;
using ImageF = imgt::ImageT2<float>;
using TwoLinear = imgt::filter::GainFuncTwoLinear<float>;
using Asymm = imgt::filter::PyramidGainCalculatorAsymm<float, float>;

// Uses the steady clock, so a change of system time cannot distort a duration; fractions are cut
// off, 1.9 ms gives 1.
int msSince(Clock::time_point t0)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// g1, range1, g2 of a table level; a range1 of 0 means no breakpoint.
TwoLinear twoLinear(const std::vector<double>& gains, std::size_t first)
{
    // first is 0 for the positive triple and 3 for the negative one; at() throws std::out_of_range
    // when the level holds too few values.
    TwoLinear g;
    g.g1 = gains.at(first);
    const float r = static_cast<float>(gains.at(first + 1));
    g.g2 = gains.at(first + 2);
    g.range1 = r == 0.0f ? TwoLinear::noRange() : r;
    // Output at the breakpoint, where the second segment takes over: g1 = 2 and range1 = 100 give
    // 200. Without a breakpoint r is 0, and so is this value.
    g.valueAtRange1 = static_cast<float>(static_cast<double>(r) * g.g1);
    return g;
}

} // namespace

template <typename T, typename TD>
std::string LegacyCalculatorT<T, TD>::toStr() const
{
    std::ostringstream os;
    os << "gain: " << gain << ", lowestLevelToApply: " << lowestLevelToApply;
    return os.str();
}

// The header declares these instantiations extern, and toStr has its body only here, so another
// pair of types needs its own lines here.
template class LegacyPyramidT<float, float>;
template class LegacyCalculatorT<float, float>;

Dice2Filter::Dice2Filter(LogBase* log) : Filter(log) {}

void Dice2Filter::initWith(const Dice2Config& config)
{
    // The base takes the enable flag and debug level. The rectangle and the target maximum are not
    // part of the configuration and keep their values.
    Filter::initWith(config);
    gainConfigs = config.getGainConfig();
    effectStrength = config.getEffectStrength();
    restoreHistClip = config.getRestoreHistClip();
    restoreRoiMargin = config.getRestoreRoiMarginMm();
    peakEnabled = config.getPeakEnabled();
    peakThreshold = config.getPeakThreshold();
    timingsEnabled = config.isTimingsEnabled();
    legacyEnabled = config.isLegacyEnabled();
    legacyThresholdMm = config.legacyThresholdMm();
    legacyFactor = config.legacyFactor();
}

bool Dice2Filter::validateConfig()
{
    Filter::validateConfig();
    if (restoreRoiMargin < 0.0)
        restoreRoiMargin = 0.0;
    return true;
}

ErrC Dice2Filter::process(MaskedImage<unsigned short>& img) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    const imgt::Rect r = getRoiToProcess(img.roi);
    // The table's pixel size and the target maximum define the mapping; without them (or without a
    // rectangle) the filter leaves the image alone rather than divide by zero.
    if (!(gainConfigs.level0PixelUm > 0.0) || getTgtMax() == 0 || r.empty()) {
        FLOG(LS_ERR, "Dice2: cannot process: level0PixelUm: %f, tgtMax: %d, roi: %s.", gainConfigs.level0PixelUm,
             getTgtMax(), r.toStr().c_str());
        return ERRC_NO_MAPPING;
    }
    if (getDebugLevel() >= 2)
        saveTmpImg(img.image, "_dice2_src");
    const Clock::time_point t0 = Clock::now();

    ImageF f = Image16(img.image, r).convert<float>();
    const double p = img.image.attrib().pixelUm;
    const double level0 = gainConfigs.level0PixelUm;
    // Only images more than 1 um coarser than the table are enlarged. With level0 = 100, p = 100.5
    // stays as it is, while p = 150 gives ratio 1.5 and turns 1000 columns into 1500. For finer
    // images makeCalculator extends the table instead.
    const bool upscaled = p > level0 + 1.0;
    int resizeMs = 0;
    if (upscaled) {
        const Clock::time_point t = Clock::now();
        const double ratio = p / level0;
        const imgt::Size s{imgt::detail::saturateCast<int>(ratio * f.w()),
                           imgt::detail::saturateCast<int>(ratio * f.h())};
        const ImageF& src = f;
        f = imgt::cv::resize(src, s, imgt::cv::INTERP_LANCZOS4);
        resizeMs += msSince(t);
        FLOG(LS_TRACE, "Scale: %s -> %s.", r.dims().toStr().c_str(), s.toStr().c_str());
        if (getDebugLevel() >= 2)
            saveTmpImg(f.convert<unsigned short>(), "_dice2_upscaled");
    }

    std::unique_ptr<imgt::filter::ImagePyramid<float, float>> pyramid;
    if (legacyEnabled)
        pyramid = std::make_unique<LegacyPyramidT<float, float>>();
    else
        pyramid = std::make_unique<imgt::filter::ImagePyramid<float, float>>();
    pyramid->downsampleFrom(f);
    // Works on the finest details only, and before upsampleFromTop, so that the gains act on the
    // filtered values.
    if (peakEnabled && peakThreshold > 0.0 && !pyramid->levels.empty()) {
        FLOG(LS_TRACE, "Peakfilter: threshold: %f.", peakThreshold);
        imgt::filter::PixelPeakFilter2x2(peakThreshold).apply(pyramid->levels[0].diff);
    }
    const std::size_t n = pyramid->levels.size();
    const double pixelMm = p / 1000.0;
    const std::shared_ptr<Calculator> calc =
        legacyEnabled ? makeCalculatorLegacy(n, pixelMm) : makeCalculator(n, pixelMm);
    // Rebuilds from the coarsest level down to level 0, with calc adding each level's weighted
    // details; the finished picture is then in levels[0].result.
    pyramid->upsampleFromTop(*calc);

    // A region too small for a single legacy level has nothing to enhance.
    Image16 out = (n == 0 ? f : pyramid->levels[0].result).convert<unsigned short>();
    // out already holds the converted pixels, so the float levels can be released before the
    // resize needs more memory.
    pyramid.reset();
    if (getDebugLevel() >= 1)
        saveTmpImg(out, "_dice2_filtered");
    if (upscaled) {
        const Clock::time_point t = Clock::now();
        const imgt::Size before = out.view().dims();
        const Image16& src = out;
        // Takes the size from r and not from the ratio, so rounding during the enlargement cannot
        // make the result miss its rectangle.
        out = imgt::cv::resize(src, r.dims(), imgt::cv::INTERP_LANCZOS4);
        resizeMs += msSince(t);
        if (timingsEnabled)
            FLOG(LS_TRACE, "Resize: %d ms", resizeMs);
        FLOG(LS_TRACE, "Scale: %s -> %s.", before.toStr().c_str(), r.toStr().c_str());
    }
    out.copyTo(img.image, r.pos());
    if (getDebugLevel() >= 1)
        saveTmpImg(img.image, "_dice2_done");
    // Must follow copyTo, since the stretch covers the pixels outside the rectangle too and both
    // parts need the same mapping.
    scaleToTgtMax(img.image);
    // Set only after scaleToTgtMax, which compares the old maximum with the target to decide
    // whether to stretch.
    img.image.attrib().pixelMax = getTgtMax();
    if (timingsEnabled)
        FLOG(LS_TRACE, "Time took: %d ms", msSince(t0));
    return ERRC_DONE;
}

void Dice2Filter::tempFileNames(std::vector<std::string>& names) const
{
    // Has to match the suffixes passed to saveTmpImg in process and scaleToTgtMax; the list is the
    // same at every debug level.
    for (const char* s : {"_dice2_src", "_dice2_filtered", "_dice2_done", "_dice2_done+scale", "_dice2_upscaled"})
        names.push_back(std::string(s) + ".tif");
}

std::string Dice2Filter::name() const
{
    return "Dice2";
}

void Dice2Filter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", " << "roi: " << roi << ", " << "effectStrength: " << effectStrength << ", "
       << "restoreRoiMargin: " << restoreRoiMargin << ", " << "restoreHistClip: " << restoreHistClip << ", "
       << "peakEnabled: " << (peakEnabled ? 1 : 0) << ", " << "peakThreshold: " << peakThreshold;
}

void Dice2Filter::setRoi(const imgt::Rect& r)
{
    roi = imgt::Rect(r.x(), r.y(), r.w(), r.h());
}

imgt::Rect Dice2Filter::getRoiToProcess(const imgt::Rect& r) const
{
    return imgt::intersectionOf(r, roi);
}

void Dice2Filter::setRestoreRoiMarginMm(double mm)
{
    restoreRoiMargin = mm;
}

bool Dice2Filter::isDefinedRestoreRoiMargin() const
{
    // A negative margin counts as undefined until validateConfig turns it into 0, which counts as
    // defined.
    return restoreRoiMargin >= 0.0;
}

imgt::Rect Dice2Filter::shrinkByMargin(const imgt::Rect& r, double pixelMm) const
{
    imgt::Rect out = r;
    if (restoreRoiMargin > 0.0) {
        // Converts millimetres to pixels: 5 mm at 0.1 mm per pixel takes 50 pixels off each edge.
        const int m = imgt::detail::saturateCast<int>(restoreRoiMargin / pixelMm);
        if (m > 0)
            out.shrinkAllEdges(m, imgt::Size{50, 50});
    }
    return out;
}

std::shared_ptr<Dice2Filter::Calculator> Dice2Filter::makeCalculator(std::size_t levelCount, double pixelMm) const
{
    // Works on a copy, because the levels put in front depend on this image's pixel size and must
    // not stay in the filter's settings.
    Dice2Config::GainConfigs table = gainConfigs;
    double s = table.level0PixelUm;
    // In micrometres. A table starting at 200 um and an image of 50 um give a limit of 75: copies
    // of level 0 are put in front at 100 and 50 um, then the loop stops. After any halving s lies
    // between 0.75 and 1.5 times the image's pixel size.
    const double limit = pixelMm * 1000.0 * 1.5;
    // s > 0 ends the halving for images without a (positive) pixel size.
    while (s > limit && s > 0.0 && !table.levels.empty()) {
        table.push_front(table.levels.front(), s * 0.5);
        s *= 0.5;
    }
    auto calc = std::make_shared<Asymm>();
    for (std::size_t i = 0; i < table.levels.size(); ++i) {
        const Dice2Config::GainConfigs::Level& level = table.levels[i];
        Asymm::Gain g{twoLinear(level.gains, 0), twoLinear(level.gains, 3)};
        calc->levels.push_back(g);
        if (getDebugLevel() >= 1)
            FLOG(LS_TRACE, "[%d] %f um: %s", static_cast<int>(i), level.pixelUm, g.toStr().c_str());
    }
    if (table.levels.empty()) {
        FLOG(LS_WARN, "No gains defined, setting all to 1.");
        // Slope 1 without a breakpoint leaves every detail as it is.
        TwoLinear one;
        one.g1 = 1.0;
        one.g2 = 0.0;
        one.range1 = TwoLinear::noRange();
        one.valueAtRange1 = 0.0f;
        calc->levels.assign(levelCount, Asymm::Gain{one, one});
    } else if (table.levels.size() < levelCount) {
        FLOG(LS_WARN, "Not enough levels: found: %d, required: %d. extrapolating last.",
             static_cast<int>(table.levels.size()), static_cast<int>(levelCount));
        // Both lists have the same length here, so the difference is what calc lacks: 20 levels
        // for a pyramid of 22 add 2.
        calc->extrapolateLevels(levelCount - table.levels.size());
    }
    // Comes after the filling up, so that added levels are weakened like those from the table.
    calc->modifyEffects(effectStrength);
    FLOG(LS_TRACE, "Filter config: %s", calc->toStrShort().c_str());
    return calc;
}

std::shared_ptr<Dice2Filter::Calculator> Dice2Filter::makeCalculatorLegacy(std::size_t levelCount,
                                                                           double pixelMm) const
{
    // Pixel size of level k, doubling with each level. From 0.1 mm and a threshold of 0.5 mm it
    // runs 0.1, 0.2, 0.4, 0.8, so the gain starts at level 3.
    double x = pixelMm;
    for (std::size_t k = 0; k < levelCount && k <= 29; ++k) {
        if (x >= legacyThresholdMm)
            return std::make_shared<LegacyCalculatorT<float, float>>(legacyFactor, k);
        x *= 2.0;
    }
    // No level is coarse enough: gain 1 and a start level beyond the pyramid's last one leave all
    // details unchanged.
    return std::make_shared<LegacyCalculatorT<float, float>>(1.0, 999);
}

void Dice2Filter::scaleToTgtMax(imgt::ImageT2<unsigned short>& img) const
{
    // Goes by the recorded maximum, not by the pixels: an image already marked with the target
    // maximum is left alone even if its brightest pixel is darker.
    if (img.attrib().pixelMax == getTgtMax())
        return;
    stretchWholeView(img, getTgtMax(), *log(), "DiceFilter3");
    if (getDebugLevel() >= 1)
        saveTmpImg(img, "_dice2_done+scale");
}

} // namespace vexil::preprc2
