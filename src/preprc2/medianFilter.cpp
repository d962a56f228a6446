/*
 * Runs a median over the whole image in place, with an aperture derived from the configured
 * radius. initWith() copies the radius, validateConfig() rejects values that are too large, and
 * process() limits the aperture again for callers that skipped the check.
 */
#include "preprc2/medianFilter.h"

#include <ostream>

#include "imgt/cv/opencv/smoothing.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc2 {

MedianFilter::MedianFilter(LogBase* log) : Filter(log) {}

void MedianFilter::initWith(const MedianConfig& config)
{
    Filter::initWith(config);
    radius = config.getRadius();
}

bool MedianFilter::validateConfig()
{
    Filter::validateConfig();
    // Radius 2 passes, 3 does not. The base result is not used.
    if (radius < 3)
        return true;
    FLOG(LS_WARN, "unsupported median filter radius: %d, disabling.", radius);
    // With radius 0 the aperture is 1, so the image stays as it is even if process() is still
    // called.
    radius = 0;
    return false;
}

ErrC MedianFilter::process(MaskedImage<unsigned short>& img) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    if (getDebugLevel() >= 2)
        saveTmpImg(img.image, "_median_src");
    if (img.image.isEmpty())
        return ERRC_NO_PIXELS;
    // Radii the builders never validated still get at most the 5 x 5 aperture OpenCV supports; a
    // negative one leaves the image as radius 0 does.
    const int k = radius < 0 ? 1 : (2 * radius + 1 < 6 ? 2 * radius + 1 : 5);
    // Radius 0, 1 and 2 give k = 1, 3 and 5; radius 3 would give 7 and is held at 5.
    imgt::cv::filterMedianT1(img.image, img.image, k);
    if (getDebugLevel() >= 1)
        saveTmpImg(img.image, "_median_done");
    return ERRC_DONE;
}

void MedianFilter::tempFileNames(std::vector<std::string>& names) const
{
    names.push_back("_median_src.tif");
    names.push_back("_median_done.tif");
}

std::string MedianFilter::name() const
{
    return "Median";
}

void MedianFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", Config: " << "radius: " << radius;
}

} // namespace vexil::preprc2
