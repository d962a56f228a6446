/*
 * Smooths a list of rectangles in the image, one after another. Callers add them through
 * pushBackRoi(), validateConfig() tells whether there are any, and process() filters them in the
 * order added, writing each result back before the next is read.
 */
#include "preprc2/gaussFilter.h"

#include <ostream>

#include "imgt/cv/opencv/smoothing.h"

namespace vexil::preprc2 {

GaussFilter::GaussFilter(LogBase* log) : Filter(log) {}

bool GaussFilter::validateConfig()
{
    // The base result is not used; the strip list alone decides.
    Filter::validateConfig();
    return !rois.empty();
}

ErrC GaussFilter::process(MaskedImage<unsigned short>& img) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    for (const imgt::Rect& r : rois) {
        // A rectangle without pixels is skipped and does not fail the call.
        if (r.area() < 1)
            continue;
        // Filtering into a separate image keeps the source pixels unchanged until the whole strip
        // is computed.
        imgt::ImageT2<unsigned short> strip;
        imgt::cv::filterGauss(img.image, r, strip, 2.0, 2.0, 5, 5);
        strip.copyTo(img.image, r.pos());
    }
    if (getDebugLevel() >= 1)
        saveTmpImg(img.image, "_Gauss_done");
    return ERRC_DONE;
}

void GaussFilter::tempFileNames(std::vector<std::string>& names) const
{
    names.push_back("_Gauss_done.tif");
}

std::string GaussFilter::name() const
{
    return "Gaussian";
}

void GaussFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", \n  Rois: " << rois.size() << ", ";
    for (std::size_t i = 0; i < rois.size(); ++i)
        os << (i ? ", " : "") << "[" << i << "]: " << rois[i].toStr();
}

void GaussFilter::pushBackRoi(const imgt::Rect& r)
{
    rois.push_back(r);
}

} // namespace vexil::preprc2
