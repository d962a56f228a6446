/*
 * Smooths an image in place with a guided filter whose strength is set relative to the image's
 * mean. initWith copies the settings and validateConfig reports whether they are usable. process
 * tests them again together with the mean, because it does not depend on that earlier call.
 */
#include "preprc2/denoiseFilter.h"

#include <ostream>

#include "core/logBase.h"
#include "imgt/cv/opencv/guidedFilter.h"
#include "imgt/statistics.h"

#define FLOG(sev, ...) log()->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::preprc2 {

GuidedFilter::GuidedFilter(LogBase* log) : Filter(log) {}

GuidedFilter::~GuidedFilter() = default;

void GuidedFilter::initWith(const GuidedConfig& config)
{
    Filter::initWith(config);
    radius = config.getRadius();
    regularization = config.getEpsilon();
}

bool GuidedFilter::validateConfig()
{
    // The base result is dropped; radius and regularization alone decide the answer.
    Filter::validateConfig();
    if (radius > 0 && regularization > 0)
        return true;
    FLOG(LS_WARN, "Invalid denoise config, radius: %d, regularization: %f.", radius, regularization);
    return false;
}

ErrC GuidedFilter::process(MaskedImage<unsigned short>& masked) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    imgt::ImageT2<unsigned short>& img = masked.image;
    if (getDebugLevel() > 1)
        saveTmpImg(img, "_denoise_src");
    if (img.isEmpty())
        return ERRC_NO_PIXELS;
    const double mean = imgt::math::calcAverage(img);
    // A mean of 1000 with a regularization of 0.01 gives 10000, the square of 100, which is a
    // tenth of the mean.
    const double eps = mean * mean * regularization;
    // The form !(eps > 0) refuses a NaN too. An all-black image has mean 0 and also ends here.
    if (radius <= 0 || !(eps > 0)) {
        FLOG(LS_WARN, "Denoise skipped, radius: %d, epsilon: %f (mean: %f).", radius, eps, mean);
        return ERRC_DISABLED;
    }
    imgt::cv::filterGuided(img, img, img, radius, eps);
    if (getDebugLevel() > 0)
        saveTmpImg(img, "_denoise_done");
    return ERRC_DONE;
}

void GuidedFilter::tempFileNames(std::vector<std::string>& names) const
{
    // These must match the suffixes that process passes to saveTmpImg, plus ".tif".
    names.push_back("_denoise_src.tif");
    names.push_back("_denoise_done.tif");
}

std::string GuidedFilter::name() const
{
    return "Denoise";
}

void GuidedFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", Config: Radius: " << radius << ", regularization: " << regularization;
}

} // namespace vexil::preprc2
