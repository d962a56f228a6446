/*
 * Cross-fades two source images into a rectangle of the target image. The setters store the
 * sources and the position that process reads, so they have to run before it. process cuts the
 * sources' common area to the roi, maps the result back into source coordinates and checks it
 * against all three images before the first pixel is written.
 */
#include "preprc2/blenderFilter.h"

#include <ostream>

#include "core/logBase.h"
#include "imgt/rect.h"

#define FLOG(sev, ...) log()->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::preprc2 {

namespace {

using Image = imgt::ImageT2<unsigned short>;

// Lets an unset source pass as an empty image, so callers need no null test; the static instance
// keeps the returned reference valid.
const Image& orEmpty(const Sptr<Image>& img)
{
    static const Image empty;
    return img ? *img : empty;
}

} // namespace

std::vector<double> getLinearRange(double from, double to, std::size_t n)
{
    std::vector<double> out(n);
    // Dividing by n + 1 leaves both ends out: from 0 to 1 with n = 3 the step is 0.25 and the
    // values are 0.25, 0.5 and 0.75.
    const double step = (to - from) / static_cast<double>(n + 1);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = from + static_cast<double>(i + 1) * step;
    return out;
}

BlenderFilter::BlenderFilter(LogBase* log) : Filter(log), m_tgtPos(0, 0) {}

BlenderFilter::~BlenderFilter() = default;

void BlenderFilter::setSourceImages(Sptr<Image> left, Sptr<Image> right)
{
    m_srcL = left;
    m_srcR = right;
}

void BlenderFilter::setTargetPos(const imgt::PointT<int>& pos)
{
    m_tgtPos = pos;
}

ErrC BlenderFilter::process(MaskedImage<unsigned short>& masked) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    Image& img = masked.image;
    if (img.isEmpty())
        return ERRC_NO_PIXELS;
    const Image& left = orEmpty(m_srcL);
    const Image& right = orEmpty(m_srcR);
    const imgt::Rect common = imgt::intersectionOf(left.box(), right.box());
    const imgt::Rect tgtRect(m_tgtPos.x, m_tgtPos.y, common.w(), common.h());
    const imgt::Rect tgtRoi = imgt::intersectionOf(tgtRect, masked.roi);
    // Shifting back by the target position gives the same rectangle in source coordinates: with
    // the target at x = 100 and a roi starting at x = 120, reading starts at source column 20.
    const imgt::Rect srcRoi(tgtRoi.x() - m_tgtPos.x, tgtRoi.y() - m_tgtPos.y, tgtRoi.w(), tgtRoi.h());
    auto fits = [&](const Image& view, const imgt::Rect& r, const char* fmt) {
        if (view.box().contains(r))
            return true;
        FLOG(LS_ERR, fmt, view.toStr().c_str(), r.toStr().c_str());
        return false;
    };
    if (!fits(left, srcRoi, "srcL: %s does not contain roi: %s.") ||
        !fits(right, srcRoi, "srcR: %s does not contain roi: %s.") ||
        !fits(img, tgtRoi, "Inputimage: %s does not contain roi: %s."))
        return ERRC_ROI_OUTSIDE;
    FLOG(LS_TRACE, "srcRoi: %s, tgtRoi: %s.", srcRoi.toStr().c_str(), tgtRoi.toStr().c_str());

    const std::size_t n = static_cast<std::size_t>(tgtRoi.w());
    // The two weights of a column add up to 1, so equal source values come out unchanged. The
    // ramps span the cut region, so a narrower roi makes the fade steeper.
    const std::vector<double> wL = getLinearRange(1, 0, n);
    const std::vector<double> wR = getLinearRange(0, 1, n);
    const std::size_t lrl = left.dataRowLength();
    const std::size_t rrl = right.dataRowLength();
    const std::size_t irl = img.dataRowLength();
    const std::size_t sx = static_cast<std::size_t>(srcRoi.x());
    const std::size_t tx = static_cast<std::size_t>(tgtRoi.x());
    for (int r = 0; r < srcRoi.h(); ++r) {
        const unsigned short* l = left.origin() + static_cast<std::size_t>(srcRoi.y() + r) * lrl + sx;
        const unsigned short* rr = right.origin() + static_cast<std::size_t>(srcRoi.y() + r) * rrl + sx;
        unsigned short* out = img.origin() + static_cast<std::size_t>(tgtRoi.y() + r) * irl + tx;
        for (std::size_t i = 0; i < n; ++i) {
            double v = l[i] * wL[i] + rr[i] * wR[i];
            v = v < 0 ? 0 : (v > 65535 ? 65535 : v);
            // Adding 0.5 makes the cast round to nearest; the clamp before it keeps the sum at
            // 65535.5 or less, which still fits after truncation.
            out[i] = static_cast<unsigned short>(v + 0.5);
        }
    }
    if (getDebugLevel() > 0)
        saveTmpImg(img, "_blend_done");
    img.attrib().pixelMax = getTgtMax();
    return ERRC_DONE;
}

void BlenderFilter::tempFileNames(std::vector<std::string>& names) const
{
    // Has to match the suffix process hands to saveTmpImg.
    names.push_back("_blend_done.tif");
}

std::string BlenderFilter::name() const
{
    return "Blender";
}

void BlenderFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", " << "sizeL: " << orEmpty(m_srcL).view().dims() << ", " << "sizeR: " << orEmpty(m_srcR).view().dims()
       << ", " << "tgtPos: " << m_tgtPos;
}

} // namespace vexil::preprc2
