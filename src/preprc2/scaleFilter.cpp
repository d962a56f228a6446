/*
 * Stretches an image linearly so that its source range lands on 0 up to the target maximum.
 * process first settles the source range, from the configured limits or by measuring the region,
 * then remaps the pixels through a lookup table. When the two limits are equal it falls back to
 * multiplying by a ratio of pixel maxima.
 */
#include "preprc2/scaleFilter.h"

#include <ostream>

#include "core/LogFile.h"
#include "core/logBase.h"
#include "imgt/finders.h"
#include "imgt/lut.h"
#include "imgt/masked.h"
#include "imgt/sweepOps.h"

// The scale filter's messages carry no category.
#define SLOG(sev, ...) log()->print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)

namespace vexil::preprc2 {

ScaleFilter::ScaleFilter(LogBase* log) : Filter(log) {}

void ScaleFilter::initWith(const ScaleConfig& config)
{
    Filter::initWith(config);
    srcMin = config.srcMin;
    srcMax = config.srcMax;
    detectMinMax = config.detectMinMax;
}

ErrC ScaleFilter::process(MaskedImage<unsigned short>& img) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    if (img.image.isEmpty())
        return ERRC_NO_PIXELS;
    unsigned short lo = srcMin;
    unsigned short hi = srcMax;
    // Measuring replaces both configured limits, so srcMin and srcMax have no effect in this mode.
    if (detectMinMax) {
        if (!img.mask.isEmpty()) {
            imgt::ImageMaskedMinMax<unsigned short> f;
            f.findMasked(img.image, img.mask, 1, img.roi);
            if (!f.found) {
                SLOG(LS_ERR, "Failed to define minmax for image.");
                return ERRC_NO_MAPPING;
            }
            lo = f.min;
            hi = f.max;
        } else {
            const imgt::MinMax<unsigned short> mm = imgt::findMinMax(img.image, img.roi);
            lo = mm.min;
            hi = mm.max;
        }
    }
    const unsigned short tgtMax = getTgtMax();
    // Example: the range 1000..5000 with target 4095 sends 1000 to 0, 3000 to about 2047 and 5000
    // to 4095.
    if (hi != lo) {
        imgt::LutT<unsigned short> lut;
        lut.assignLin(lo, hi, 0, tgtMax, 65536);
        lut.applyTo(img.image, img.roi);
    } else {
        // Equal limits, such as the defaults 0 and 0, give no slope, so the maxima decide: pixel
        // maximum 65520 and target 4095 give the factor 0.0625.
        const unsigned short m = img.image.attrib().pixelMax;
        if (m != 0) {
            const double factor = static_cast<double>(tgtMax) / m;
            if (detectMinMax)
                SLOG(LS_NOTE, "Image with value %d only, scaling with %f.", lo, factor);
            else
                SLOG(LS_TRACE, "Simple scale image max from-to: %d -> %d, factor: %f.", m, tgtMax, factor);
            if (factor != 1.0)
                imgt::sweep2(img.image, imgt::SweepMultiplyWithValue<double>(factor));
        } else {
            SLOG(LS_NOTE, "Image with value %d only, and pixelMax 0, aborting.", lo);
        }
    }
    if (getDebugLevel() >= 1)
        saveTmpImg(img.image, "_scale_done");
    // Must follow the scaling, because the ratio above divides by the old pixel maximum.
    img.image.attrib().pixelMax = tgtMax;
    return ERRC_DONE;
}

void ScaleFilter::tempFileNames(std::vector<std::string>& names) const
{
    // Has to match the suffix that process hands to saveTmpImg, plus the extension.
    names.push_back("_scale_done.tif");
}

std::string ScaleFilter::name() const
{
    return "Scale";
}

void ScaleFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", " << "detectMinMax: " << (detectMinMax ? 1 : 0) << ", " << "srcMin: " << srcMin << ", "
       << "srcMax: " << srcMax;
}

} // namespace vexil::preprc2
