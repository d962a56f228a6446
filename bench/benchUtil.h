#pragma once
// Shared by the benchmarks: OpenCV headers over toolkit views and the equality check run before timing.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"

namespace bench {

// A cv::Mat over the view's own pixels (no copy).
template <typename T>
cv::Mat wrap(const imgt::ImageT2<T>& img)
{
    return imgt::cv::viewHeader(img, imgt::cv::cvTypeOf<T>());
}

// Same size, element size and bytes, row by row.
template <typename T>
bool same(const imgt::ImageT2<T>& a, const cv::Mat& m)
{
    if (a.w() != m.cols || a.h() != m.rows || m.elemSize() != sizeof(T))
        return false;
    for (int y = 0; y < a.h(); ++y)
        if (std::memcmp(&a.at(0, y), m.ptr(y), sizeof(T) * a.w()) != 0)
            return false;
    return true;
}

// Registers {shape index, variant} for the three image shapes of the copy benchmarks.
inline void shapes(benchmark::internal::Benchmark* b, const std::vector<int>& variants)
{
    for (int i = 0; i < 3; ++i)
        for (int v : variants)
            b->Args({i, v});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace bench
