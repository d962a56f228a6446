#pragma once
// A pixel value with its position.
#include <vector>

#include "imgt/pointt.h"

namespace imgt {

template <typename T, typename C = int>
struct PixelT {
    T value{};
    PointT<C> position;

    PixelT() = default;
    PixelT(T v, const PointT<C>& pos) : value(v), position(pos) {}
};

// The positions of pixels, in the same order.
template <typename T>
std::vector<PointT<int>> convertToPointVector(const std::vector<PixelT<T, int>>& pixels)
{
    std::vector<PointT<int>> out;
    out.reserve(pixels.size());
    for (const PixelT<T, int>& p : pixels)
        out.push_back(p.position);
    return out;
}

} // namespace imgt
