#pragma once
// Searches over point lists, the intensity centre of an image and drawing points.
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/imageT2.h"
#include "imgt/pixelT.h"
#include "imgt/pointt.h"

namespace imgt {

// Among the candidates (positions in points) the leftmost, then the topmost; on a tie
// the earlier candidate. An index past the end throws std::out_of_range.
template <typename T>
std::size_t findLeftTopIndex(const std::vector<PointT<T>>& points, const std::vector<std::size_t>& indexes)
{
    IMGT_CHECK(!points.empty(), std::invalid_argument, "no points");
    IMGT_CHECK(!indexes.empty(), std::invalid_argument, "no indexes");
    std::size_t best = indexes.front();
    const PointT<T>* bp = &points.at(best);
    for (std::size_t i : indexes) {
        const PointT<T>& p = points.at(i);
        if (p.x < bp->x || (p.x == bp->x && p.y < bp->y)) {
            best = i;
            bp = &p;
        }
    }
    return best;
}

namespace math {

// (sum x * colSum[x] / sum colSum, sum y * rowSum[y] / sum rowSum) in view coordinates;
// NaN coordinates when the pixels sum to 0. Raises "self empty" for an empty view.
template <typename T>
PointT<double> calcCenterOfMass(const ImageT2<T>& img)
{
    if (img.isEmpty())
        IMGT_RAISE("self empty");
    const std::size_t w = static_cast<std::size_t>(img.w());
    const std::size_t h = static_cast<std::size_t>(img.h());
    std::vector<double> colSum(w, 0.0);
    double total = 0;
    double wy = 0;
    const T* row = img.origin();
    for (std::size_t y = 0; y < h; ++y, row += img.dataRowLength()) {
        double rs = 0;
        for (std::size_t x = 0; x < w; ++x) {
            colSum[x] += static_cast<double>(row[x]);
            rs += static_cast<double>(row[x]);
        }
        wy += static_cast<double>(y) * rs;
        total += rs;
    }
    double wx = 0;
    double colTotal = 0;
    for (std::size_t x = 0; x < w; ++x) {
        wx += static_cast<double>(x) * colSum[x];
        colTotal += colSum[x];
    }
    return PointT<double>(wx / colTotal, wy / total);
}

} // namespace math

// Writes each pixel's value at its position (view coordinates). A position outside the
// view throws std::out_of_range after the earlier points have been written.
template <typename T>
void drawPoints(ImageT2<T>& img, const std::vector<PixelT<T, int>>& pixels)
{
    for (const PixelT<T, int>& p : pixels)
        img.at(static_cast<unsigned long>(p.position.x), static_cast<unsigned long>(p.position.y)) = p.value;
}

template <typename T>
void drawPoints(ImageT2<T>& img, const std::vector<PointT<int>>& points, T value)
{
    for (const PointT<int>& p : points)
        img.at(static_cast<unsigned long>(p.x), static_cast<unsigned long>(p.y)) = value;
}

} // namespace imgt
