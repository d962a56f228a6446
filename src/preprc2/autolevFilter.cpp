/*
 * Stretches the values between a white and a black point, read from the histogram, to 0..tgtMax,
 * with a gamma curve anchored at the black end; low source values are the white end. initWith
 * turns the configured percentages into fractions, and validateConfig marks an unused clip with
 * -1, which the later steps test as negative. process takes autolevelWholeView when there is no
 * mask and the region has the image's size, else processMasked. Either way the pixels change
 * through one lookup table, and finish then records the new value range.
 */
#include "preprc2/autolevFilter.h"

#include <cmath>
#include <cstdint>
#include <vector>
#include <ostream>

#include "core/logBase.h"
#include "imgt/exception.h"
#include "imgt/filter/filter.h"
#include "imgt/finders.h"
#include "imgt/histogram.h"
#include "imgt/lut.h"
#include "imgt/masked.h"
#include "imgt/ranget.h"
#include "imgt/scaling.h"

// Usable only where log() resolves, so inside the filter's members. The macro adds the namespace,
// so callers pass the bare severity name.
#define FLOG(sev, ...) log()->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::preprc2 {

namespace {

using Hist = imgt::HistogramT<unsigned short>;
using Lut = imgt::LutT<unsigned short>;

// Largest clip fraction: 10.0001 %.
constexpr double kClipLimit = 0.100001;
constexpr imgt::lut_size_t kLutSize = 65536;

// e -> tgtMax - e, 0 where e >= tgtMax: mirrors the table's values about the target range.
void invertEntries(Lut& lut, unsigned short tgtMax)
{
    // With tgtMax 1000, 300 becomes 700 and a second call restores 300. An entry of 1200 becomes 0
    // and comes back as 1000, so two calls also cap the table at tgtMax.
    for (unsigned short& e : lut.table())
        e = e >= tgtMax ? 0 : static_cast<unsigned short>(tgtMax - e);
}

bool isLinear(double gamma)
{
    return std::fabs(gamma - 1.0) < 1e-10;
}

} // namespace

// white and black are fractions of the pixels, negative for no clipping. In the result, src holds
// source values but stretch holds inverted ones, so stretch.min is the black point. pixelMax is
// read here and left as it is; the caller updates it afterwards.
AutolevelRanges autolevelWholeView(imgt::ImageT2<unsigned short>& img, double white, double black,
                                   unsigned short tgtMax, double gamma)
{
    // Every step maps values alone: the steps run once on a row holding every value, which becomes
    // the table the image goes through, and the inverted histogram follows from the source's. Two
    // passes over the pixels instead of six, the same result.
    const imgt::PointT<int> origin(0, 0);
    Hist src;
    src.makeSkipping(img, 1, kLutSize);
    const std::vector<std::uint64_t>& bins = src.bins();
    std::size_t first = 0;
    while (first < bins.size() && bins[first] == 0)
        ++first;
    std::size_t last = bins.size();
    while (last > first && bins[last - 1] == 0)
        --last;
    // Has to come before last - 1 is used: without an occupied bin, first and last meet at the end
    // and there is no value to name.
    if (first == bins.size())
        IMGT_RAISE("Histogram empty");
    AutolevelRanges r;
    r.src = imgt::MinMax<unsigned short>(static_cast<unsigned short>(first), static_cast<unsigned short>(last - 1));

    Lut lut;
    std::vector<unsigned short>& values = lut.table();
    values.resize(kLutSize);
    for (std::size_t v = 0; v < values.size(); ++v)
        values[v] = static_cast<unsigned short>(v);
    // The row works on the table's own memory, so each filter step below writes straight into lut.
    // The table must not be resized from here on.
    imgt::ImageT2<unsigned short> row(values.data(), static_cast<unsigned long>(kLutSize), 1, imgt::ByReference);

    // Inverted, the black end is at 0, where the gamma curve is anchored.
    const unsigned short c = black >= 0 ? r.src.max : img.attrib().pixelMax;
    imgt::filter::invertUnsigned(row, row, c, origin, imgt::Rect::null());
    // Highest inverted value that occurs in the image; it sizes the inverted histogram.
    unsigned short invMax = 0;
    for (std::size_t v = first; v < last; ++v)
        if (bins[v] != 0 && values[v] > invMax)
            invMax = values[v];
    Hist inverted;
    inverted.bins().assign(static_cast<std::size_t>(invMax) + 1, 0);
    for (std::size_t v = first; v < last; ++v)
        inverted.bins()[values[v]] += bins[v];
    // The bins were filled by hand, so the total is carried over; inverting moves pixels to other
    // bins without changing their number.
    inverted.total(src.total());
    // The two fractions swap places because the black end is now the low one.
    r.stretch = inverted.findMinMax(black, white);
    // Without white clipping the stretch reaches the inverse of source value 0. With a lowest
    // source value of 100 and c = 4000, invMax is 3900 and the sum is 4000.
    if (white < 0)
        r.stretch.max = static_cast<unsigned short>(invMax + r.src.min);
    // Inverted 0 stands for c, which is pixelMax in this case, so black is the top of the nominal
    // range and not the darkest pixel found.
    if (black < 0)
        r.stretch.min = 0;
    imgt::filter::scaleTo(row, row, r.stretch.min, r.stretch.max, static_cast<unsigned short>(0), tgtMax, gamma,
                          origin, imgt::Rect::null());
    // Back to the source's direction, now within the target range.
    imgt::filter::invertUnsigned(row, row, tgtMax, origin, imgt::Rect::null());
    lut.applyTo(img, imgt::Rect::null());
    return r;
}

AutolevFilter::AutolevFilter(LogBase* log) : Filter(log) {}

AutolevFilter::~AutolevFilter() = default;

bool AutolevFilter::initWith(const AutolevConfig& config)
{
    Filter::initWith(config);
    const LowHigh<double> clip = config.getClip();
    // From percent to a fraction: 2.5 becomes 0.025.
    clipLow = clip.low / 100;
    clipHigh = clip.high / 100;
    gamma = config.getGamma();
    return validateConfig();
}

bool AutolevFilter::validateConfig()
{
    Filter::validateConfig();
    // A negative clip becomes 0, one above the limit the limit; true when the clip was changed.
    auto correct = [this](double& clip, const char* negativeFmt, const char* overFmt) {
        if (clip < 0) {
            clip = 0;
            FLOG(LS_ERR, negativeFmt, 0.0, 0.0);
            return true;
        }
        if (clip > kClipLimit) {
            clip = kClipLimit;
            FLOG(LS_ERR, overFmt, clip, kClipLimit * 100);
            return true;
        }
        return false;
    };
    // Both results are stored first, since calling correct inside the && below could skip the
    // second clip. The filter stays usable after a correction: a clip of 15 % is cut to the limit,
    // and false only reports the change.
    const bool lowCorrected = correct(clipLow, "Invalid auto level parameter (ClipLow %.3f%%), using %.3f%%",
                                      "Invalid auto level parameter (ClipLow %.3f%%), use %.3f%%");
    const bool highCorrected = correct(clipHigh, "Invalid auto level parameter (ClipHigh %.3f%%), use %.3f%%",
                                       "Invalid auto level parameter (ClipHigh %.3f%%), use %.3f%%");
    // From here on a negative clip means off. initWith reloads both clips before validating, so
    // this -1 is not mistaken for a negative setting on the next call.
    if (clipLow == 0) {
        FLOG(LS_TRACE, "White clipping disabled.");
        clipLow = -1;
    }
    if (clipHigh == 0) {
        FLOG(LS_TRACE, "Black clipping disabled.");
        clipHigh = -1;
    }
    return !lowCorrected && !highCorrected;
}

ErrC AutolevFilter::process(MaskedImage<unsigned short>& masked) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    imgt::ImageT2<unsigned short>& img = masked.image;
    if (img.isEmpty())
        return ERRC_NO_PIXELS;
    if (getDebugLevel() > 1)
        saveTmpImg(img, "_autolev_src");
    // Only the region's size is compared with the image, not its position.
    if (!masked.mask.isEmpty() || masked.roi.w() != img.w() || masked.roi.h() != img.h())
        return processMasked(masked);

    const AutolevelRanges r = autolevelWholeView(img, clipLow, clipHigh, getTgtMax(), gamma);
    FLOG(LS_TRACE, "Autolevels: srcMin: %d, srcMax: %d.", r.src.min, r.src.max);
    // These two points are inverted values, while processMasked passes source values, so the
    // logged numbers of the two paths are not comparable.
    return finish(img, r.stretch.min, r.stretch.max);
}

ErrC AutolevFilter::processMasked(MaskedImage<unsigned short>& masked) const
{
    imgt::ImageT2<unsigned short>& img = masked.image;
    const imgt::Rect& roi = masked.roi;
    const bool useMask = !masked.mask.isEmpty();
    const double white = clipLow;
    const double black = clipHigh;
    const unsigned short tgtMax = getTgtMax();

    imgt::MinMax<unsigned short> src;
    if (useMask) {
        imgt::ImageMaskedMinMax<unsigned short> f;
        f.findMasked(img, masked.mask, 1, roi);
        src = imgt::MinMax<unsigned short>(f.min, f.max);
    } else {
        src = imgt::findMinMax(img, roi);
    }
    FLOG(LS_TRACE, "Autolevels: srcMin: %d, srcMax: %d.", src.min, src.max);

    Hist hist;
    if (useMask)
        hist.makeMasked(img, roi, masked.mask, roi, static_cast<unsigned char>(1));
    else
        hist.make(img, roi);
    imgt::MinMax<unsigned short> points = hist.findMinMax(white, black);
    // Equal points leave no range to stretch. The image and its pixelMax stay untouched, yet the
    // result is ERRC_DONE. The test precedes the change of points.max below, so a flat image stops
    // here even without black clipping.
    if (points.min == points.max) {
        FLOG(LS_NOTE, "Autolevels: Aborting as image too flat, both clippings: %d.", points.min);
        return ERRC_DONE;
    }
    if (black < 0)
        points.max = img.attrib().pixelMax;
    FLOG(LS_TRACE, "Autolevels: src clipped white: %d, src clipped black: %d.", points.min, points.max);

    Lut lut;
    // points.min goes to 0 and points.max to tgtMax: with points 100 and 4100, source value 2100
    // lands at half of tgtMax.
    lut.assignLin(points.min, points.max, 0, tgtMax, kLutSize);
    if (!isLinear(gamma)) {
        // The curve is anchored at the black end: bend the mirrored table, then mirror it back.
        invertEntries(lut, tgtMax);
        lut.applyGammaFunction(0, tgtMax, 0, tgtMax, gamma, imgt::RangeT<int>(),
                               &imgt::math::scaling::calcGammaValue<imgt::lut_size_t, unsigned short>);
        invertEntries(lut, tgtMax);
    }
    lut.applyTo(img, roi);
    return finish(img, points.max, points.min);
}

ErrC AutolevFilter::finish(imgt::ImageT2<unsigned short>& img, int blackPoint, int whitePoint) const
{
    FLOG(LS_TRACE, "Autolevels: Black: %.3f %% = %d. White: %.3f %% = %d.", 100 * clipHigh, blackPoint,
         100 * clipLow, whitePoint);
    if (getDebugLevel() > 0)
        saveTmpImg(img, "_autolev_done");
    // Comes last because both paths use the source's pixelMax when black clipping is off.
    img.attrib().pixelMax = getTgtMax();
    return ERRC_DONE;
}

// The names have to match the suffixes given to saveTmpImg in process and finish, plus the
// extension.
void AutolevFilter::tempFileNames(std::vector<std::string>& names) const
{
    names.push_back("_autolev_done.tif");
    names.push_back("_autolev_src.tif");
}

std::string AutolevFilter::name() const
{
    return "Autolevel";
}

void AutolevFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    // Prints the clips as validated: fractions, with -1 for a disabled one.
    os << ", Config: gamma: " << gamma << ", clipLow (white): " << clipLow << ", clipHigh (black): " << clipHigh;
}

} // namespace vexil::preprc2
