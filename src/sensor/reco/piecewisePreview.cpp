#include "sensor/reco/piecewisePreview.h"

#include <algorithm>
#include <cmath>

#include "core/LogFile.h"
#include "imgt/finders.h"
#include "imgt/simd.h"

namespace vexil::sensor::reco {

namespace {

constexpr int kU16Max = 65535;
// copyNewFrame's progress scale: the preview width the reconstruction PC reports against.
constexpr double kFrameProgressWidth = 2500.0;

int clampToInt(long long v)
{
    return static_cast<int>(std::clamp<long long>(v, 0, 0x7fffffff));
}

// t = s mapped linearly from 0..max onto 0..65535, rounded, values outside held at the ends. In
// single precision (at most 1 off the exact value near a half, which a preview can take), a plain
// loop that the compiler vectorises, built for every vector width.
template <imgt::simd::Width W>
[[gnu::always_inline]] inline void rescaleRowOf(const int* __restrict s, unsigned short* __restrict t, std::size_t n,
                                                int max, float scale)
{
    for (std::size_t x = 0; x < n; ++x) {
        const int c = std::min(std::max(s[x], 0), max);
        t[x] = static_cast<unsigned short>(static_cast<int>(static_cast<float>(c) * scale + 0.5f));
    }
}
IMGT_SIMD_WIDTHS(rescaleRow, rescaleRowOf)

// roi of src rescaled from 0..max (max > 0) into tgt at at, as far as both images reach.
void rescaleInto(const imgt::ImageT2<int>& src, const imgt::Rect& roi, imgt::ImageT2<unsigned short>& tgt,
                 const imgt::PointT<int>& at, int max)
{
    if (roi.x() < 0 || roi.y() < 0 || at.x < 0 || at.y < 0)
        return;
    const int w = std::min({roi.w(), src.w() - roi.x(), tgt.w() - at.x});
    const int h = std::min({roi.h(), src.h() - roi.y(), tgt.h() - at.y});
    if (w <= 0 || h <= 0)
        return;
    const float scale = static_cast<float>(static_cast<double>(kU16Max) / max);
    for (int y = 0; y < h; ++y) {
        const int* s = &src.at(static_cast<unsigned long>(roi.x()), static_cast<unsigned long>(roi.y() + y));
        unsigned short* t = &tgt.at(static_cast<unsigned long>(at.x), static_cast<unsigned long>(at.y + y));
        rescaleRow(s, t, static_cast<std::size_t>(w), max, scale);
    }
}

} // namespace

PiecewisePreview::PiecewisePreview() : colCnt(0), maxValue(0) {}

void PiecewisePreview::assignSize(const imgt::Size& size)
{
    image.assign(size.w, size.h, imgt::InitValue<unsigned short>(0, true));
    accu.assign(size.w, size.h, imgt::InitValue<int>(0, true));
}

void PiecewisePreview::resizeImage(const imgt::Size& size)
{
    image.resize(size.w, size.h, imgt::InitValue<unsigned short>(0, true));
    accu.resize(size.w, size.h, imgt::InitValue<int>(0, true));
}

imgt::Rect PiecewisePreview::getVerticallyLimited(imgt::Rect roi) const
{
    const int h = accu.h();
    if (roi.h() > h) {
        VLOG(LS_NOTE, "Preview srcRoi heigth: %d over target h: %d, cropping.", roi.h(), h);
        roi.h(h);
    }
    return roi;
}

imgt::Rect PiecewisePreview::getHorizontallyLimited(imgt::Rect roi, int offset) const
{
    const long long w = accu.w();
    if (roi.w() > offset)
        roi.w(std::max(offset, 0));
    if (offset > w) {
        const long long width = static_cast<long long>(roi.w()) + w - offset;
        roi = imgt::Rect(clampToInt(offset - w), roi.y(), clampToInt(width), roi.h());
    }
    return roi;
}

void PiecewisePreview::copyNewSegment(const imgt::ImageT2<int>& segment, int offset)
{
    imgt::Rect roi = getVerticallyLimited(segment.box());
    roi = getHorizontallyLimited(roi, offset);
    const imgt::PointT<int> at(clampToInt(static_cast<long long>(accu.w()) - offset), 0);
    colCnt = offset;
    if (roi.area() <= 0)
        return;
    segment.copyTo(accu, at, roi);
    updatePreviewWith(segment, roi, at);
}

int PiecewisePreview::updatePreviewWith(const imgt::ImageT2<int>& segment, const imgt::Rect& roi,
                                        const imgt::PointT<int>& at)
{
    const int m = imgt::findMax(segment);
    const int c = maxValue;
    if (c <= kU16Max) {
        segment.copyTo(image, at, roi);
    } else if (m > c) {
        // A new maximum: everything received so far is shown relative to it.
        const int w = std::clamp(colCnt, 0, std::max(accu.w() - at.x, 0));
        const int h = std::max(accu.h() - at.y, 0);
        rescaleInto(accu, imgt::Rect(at.x, at.y, w, h), image, at, m);
    } else {
        rescaleInto(segment, roi, image, at, c);
    }
    maxValue = std::max(c, m);
    return maxValue;
}

void PiecewisePreview::copyNewFrame(const imgt::ImageT2<unsigned short>& frame, int done, int total)
{
    if (total <= 0) {
        VLOG(LS_ERR, "Invalid frame total: %d.", total);
        return;
    }
    colCnt = clampToInt(std::llround(static_cast<double>(done) * kFrameProgressWidth / total));
    // Centred; a frame wider or higher than the preview is cut to it.
    const int left = (image.w() - frame.w()) / 2;
    const int srcX = left < 0 ? -left : 0;
    const imgt::Rect src(srcX, 0, std::min(frame.w() - srcX, image.w()), std::min(frame.h(), image.h()));
    if (src.area() > 0)
        frame.copyTo(image, imgt::PointT<int>(std::max(left, 0), 0), src);
}

} // namespace vexil::sensor::reco
