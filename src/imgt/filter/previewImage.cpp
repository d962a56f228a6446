/*
 * Turns a region of a 16-bit image into an 8-bit preview through one lookup table that is built,
 * reshaped and then applied. setImageRef and setConfigs store the target, position and settings
 * that assignFrom later reads. assignFrom derives the window from a histogram of raw values but
 * applies it to the table's logarithmic values, so drawing is a plain lookup per pixel.
 */
#include "imgt/filter/previewImage.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "imgt/lut.h"
#include "imgt/ranget.h"
#include "imgt/scaling.h"
#include "imgt/utils/scale.h"

namespace imgt::filter {

PreviewImage::Config::~Config() = default;

PreviewImage::PreviewImage()
    : position(0, 0), noiseLevel(0), clipWhite(0), clipBlack(0), gamma(1.0)
{
}

void PreviewImage::setImageRef(ImageT2<unsigned char>& image, const PointT<int>& pos)
{
    target = ImageT2<unsigned char>(image, ByReference);
    position = pos;
}

void PreviewImage::setConfigs(const Config& config)
{
    // The values are copied, so a later change in config shows only after another call.
    noiseLevel = config.getNoiseLevel();
    clipWhite = config.getClipWhite();
    clipBlack = config.getClipBlack();
    gamma = config.getGamma();
}

void PreviewImage::supressNonExposuredFromHistogram(HistogramT<unsigned short>& histogram) const
{
    std::vector<std::uint64_t>& bins = histogram.bins();
    if (bins.empty())
        return;
    // The min keeps the unsigned subtraction from wrapping should bin 0 exceed the stored total.
    std::uint64_t total = histogram.total() - std::min(histogram.total(), bins[0]);
    bins[0] = 0;
    const std::uint64_t quota = static_cast<std::uint64_t>(static_cast<double>(total) * 0.95);
    std::uint64_t removed = 0;
    // With bins 500, 600, 400 and noiseLevel 3, total is 1000 and quota 950: bin 1 gives 600, bin
    // 2 gives 350 and keeps 50.
    for (std::size_t i = 1; i < noiseLevel && i < bins.size() && removed != quota; ++i) {
        const std::uint64_t take = std::min(quota - removed, bins[i]);
        bins[i] -= take;
        total -= take;
        removed += take;
    }
    // The bins were edited directly, so the total is set by hand; assignFrom tests it for zero.
    histogram.total(total);
}

void PreviewImage::assignFrom(const ImageT2<unsigned short>& src, const Rect& roiIn, unsigned short maxValue,
                              unsigned int skip)
{
    // Compared by address: only the Rect::null() object itself selects the whole image, not a
    // rectangle with equal values.
    const Rect roi = &roiIn == &Rect::null() ? src.box() : roiIn;
    if (target.isEmpty())
        target = ImageT2<unsigned char>(static_cast<unsigned long>(src.w()), static_cast<unsigned long>(src.h()),
                                        InitValue<unsigned char>(0, true));
    LutT<unsigned short> lut;
    lut.assignLog(maxValue, maxValue, 65536);
    HistogramT<unsigned short> histogram;
    histogram.makeSkipping(src, 1, 65536, roi);
    supressNonExposuredFromHistogram(histogram);

    bool windowed = false;
    if (histogram.total() != 0) {
        const MinMax<unsigned short> range = histogram.findMinMax(clipWhite, clipBlack);
        const unsigned short a = lut[range.min];
        const unsigned short b = lut[range.max];
        // Different raw limits can share one table value, which would leave the gamma curve no
        // source range.
        if (a != b && b != 0) {
            lut.applyGammaFunction(a, b, 0, 255, gamma, RangeT<int>(),
                                   &math::scaling::calcGammaValue<lut_size_t, unsigned short>);
            windowed = true;
        }
    }
    if (!windowed) {
        // Without a window the logarithmic values are shown over their whole range, so a region of
        // zeros stays black and a flat one gets the grey of its level.
        const double f = maxValue > 0 ? 255.0 / maxValue : 0.0;
        // With maxValue 510 the factor is 0.5, so entry 101 becomes 50.5 and rounds to 51.
        for (unsigned short& e : lut.table())
            e = static_cast<unsigned short>(std::min(static_cast<double>(e) * f, 255.0) + 0.5);
    }
    // Capped first, since a larger unsigned skip would not fit the int step.
    const int step = static_cast<int>(std::min<unsigned int>(skip, std::numeric_limits<int>::max()));
    utils::applyLutFromSkippedImage(src, roi, step, lut, target, position);
}

} // namespace imgt::filter
