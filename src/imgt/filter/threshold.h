#pragma once
// Thresholds: a copying form into another image (or a shifted place of the same
// one) and in-place forms over a roi.
#include <cstddef>

#include "imgt/exception.h"
#include "imgt/filter/filter.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt::filter {

// value where v > threshold, else v; roi of src into tgt at pos.
template <typename S, typename T>
void thresholdHigh(const ImageT2<S>& src, ImageT2<T>& tgt, S threshold, T value, const Rect& roi,
                   const PointT<int>& pos)
{
    detail::singlePixelOp(src, tgt, pos, roi,
                          [=](S v) -> T { return v > threshold ? value : static_cast<T>(v); });
}

namespace detail {

template <typename T, typename F>
void inPlace(ImageT2<T>& img, const Rect& roi, F f)
{
    const Rect r = img.getroi(roi, __FILE__, __LINE__);
    if (!img.box().contains(r))
        IMGT_RAISE("Image: %s does not contain: %s.", img.toStr().c_str(), r.toStr().c_str());
    const std::size_t rl = img.dataRowLength();
    std::size_t w = static_cast<std::size_t>(r.w());
    std::size_t h = static_cast<std::size_t>(r.h());
    if (w == rl) {
        w *= h;
        h = 1;
    }
    T* p = img.origin() + static_cast<std::size_t>(r.y()) * rl + static_cast<std::size_t>(r.x());
    for (std::size_t y = 0; y < h; ++y, p += rl)
        for (std::size_t x = 0; x < w; ++x)
            p[x] = f(p[x]);
}

} // namespace detail

// Pixels of the roi above threshold become value.
template <typename T>
void thresholdHigh(ImageT2<T>& img, T threshold, T value, const Rect& roi)
{
    detail::inPlace(img, roi, [=](T v) { return v > threshold ? value : v; });
}

// Pixels of the roi below threshold become value.
template <typename T>
void thresholdLow(ImageT2<T>& img, T threshold, T value, const Rect& roi)
{
    detail::inPlace(img, roi, [=](T v) { return v < threshold ? value : v; });
}

} // namespace imgt::filter
