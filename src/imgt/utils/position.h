#pragma once
// Finders of the maximum and of near-maximum positions; positions are local to
// the roi.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgt/exception.h"
#include "imgt/finders.h"
#include "imgt/imageT2.h"
#include "imgt/pixelT.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt::utils {
namespace detail {

// Calls f(value, linear index in the roi) for every roi pixel in row order.
template <typename T, typename F>
void walkRoi(const ImageT2<T>& img, const Rect& r, F f)
{
    if (!img.box().contains(r))
        IMGT_RAISE("Image: %s does not contain: %s.", img.toStr().c_str(), r.toStr().c_str());
    const std::size_t rl = img.dataRowLength();
    const std::size_t w = static_cast<std::size_t>(r.w());
    const T* row = img.origin() + static_cast<std::size_t>(r.y()) * rl + static_cast<std::size_t>(r.x());
    std::size_t i = 0;
    if (w == rl) {
        const std::size_t n = w * static_cast<std::size_t>(r.h());
        for (; i < n; ++i)
            f(row[i], i);
        return;
    }
    for (int y = 0; y < r.h(); ++y, row += rl)
        for (std::size_t x = 0; x < w; ++x, ++i)
            f(row[x], i);
}

// Linear index of the first maximum of the roi.
template <typename T>
std::size_t firstMaxIndex(const ImageT2<T>& img, const Rect& r)
{
    if (!img.box().contains(r))
        IMGT_RAISE("Image: %s does not contain: %s.", img.toStr().c_str(), r.toStr().c_str());
    const std::size_t rl = img.dataRowLength();
    const std::size_t w = static_cast<std::size_t>(r.w());
    const T* row = img.origin() + static_cast<std::size_t>(r.y()) * rl + static_cast<std::size_t>(r.x());
    T best = row[0];
    std::size_t bestIdx = 0;
    for (std::size_t y = 0; y < static_cast<std::size_t>(r.h()); ++y, row += rl) {
        // A row is scanned for its maximum first (in vector lanes where the finders have
        // them); only a row that beats the best so far is searched for the position.
        SweepMax<T> m(row[0]);
        m.run(row + 1, static_cast<std::int64_t>(w) - 1);
        const T rowMax = m.max;
        if (rowMax > best) {
            std::size_t x = 0;
            while (!(row[x] == rowMax))
                ++x;
            best = rowMax;
            bestIdx = y * w + x;
        }
    }
    return bestIdx;
}

} // namespace detail

// Roi-local position of the first largest pixel in row order.
template <typename T>
PointT<int> maxPos(const ImageT2<T>& img, const Rect& roi)
{
    const Rect r = img.getroi(roi, __FILE__, __LINE__);
    const std::size_t i = detail::firstMaxIndex(img, r);
    return r.convertLinearPosToLocalPoint(static_cast<int>(i));
}

// The largest pixel's value and roi-local position (first in row order).
template <typename T>
PixelT<T, int> maxPixel(const ImageT2<T>& img, const Rect& roi)
{
    const Rect r = img.getroi(roi, __FILE__, __LINE__);
    const PointT<int> p = r.convertLinearPosToLocalPoint(static_cast<int>(detail::firstMaxIndex(img, r)));
    const std::size_t rl = img.dataRowLength();
    const T v = img.origin()[static_cast<std::size_t>(r.y() + p.y) * rl + static_cast<std::size_t>(r.x() + p.x)];
    return PixelT<T, int>(v, p);
}

// Roi-local positions, in row order, of every pixel at or above max - delta.
template <typename T>
void maxThresholdPos(const ImageT2<T>& img, std::vector<PointT<int>>& points, T delta, const Rect& roi)
{
    const Rect r = img.getroi(roi, __FILE__, __LINE__);
    points.clear();
    const T threshold = static_cast<T>(ImageMax<T>().findFrom(img, r).get() - delta);
    detail::walkRoi(img, r, [&](T v, std::size_t i) {
        if (v >= threshold)
            points.push_back(r.convertLinearPosToLocalPoint(static_cast<int>(i)));
    });
}

} // namespace imgt::utils
