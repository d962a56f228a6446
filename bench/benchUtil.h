#pragma once
// Shared by the benchmarks: the pair naming rule, limits, OpenCV headers over toolkit views and the
// equality check run before timing.
//
// Naming rule (scripts/bench.sh pairs the benchmarks by it):
//   <Name>_Ours[/args]     our code;
//   <Name>_Ref[/args]      the reference: the same work on the same input with the same threading,
//                          checked against ours for the same result before anything is timed;
//   <Name>_<Word>[/args]   likewise a reference, named after what it calls (OpenCVResize, Memcpy);
//                          a program may give one <Name>_Ours several, each a pair of its own.
// <Name> may hold underscores (BM_Resize); <Word> is letters and digits only. The two sides of a pair
// are registered with the same arguments and options. A benchmark that is timed but compared with
// nothing has no <Name>_Ours beside it, or no reference with its arguments (the script lists it as
// timed alone). Program bench_<area> shows its pairs as "<area>:<Name>/args", without a leading
// "BM_" and followed by " vs <Word>" for a reference not named _Ref.
//
// The ratio of the median times ours / reference must stay within the pair's limit: kLimit, unless
// the reference declares another with limit() (the script reads it as the "limit" counter). A pair
// whose sides deliberately do different work is a reference yardstick: its ratio is reported, not
// judged, and it is listed with its reason in the script's YARDSTICKS. Times are the thread's CPU
// time, or wall time for benchmarks registered with UseRealTime() or UseManualTime() (other
// threads, waits).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"

namespace bench {

constexpr double kLimit = 1.5;
// Ours only wraps one OpenCV call.
constexpr double kWrapLimit = 1.05;
// TIFF I/O against raw libtiff.
constexpr double kTiffLimit = 1.1;

inline void limit(benchmark::State& st, double ratio)
{
    st.counters["limit"] = ratio;
}

// OpenCV runs single-threaded in every benchmark program, as our own loops do, so that no reference
// gains from threads that its pair does not use.
inline const bool kSingleThreaded = [] {
    cv::setNumThreads(1);
    return true;
}();

// Freed memory stays with the process and is handed out again: glibc would map large blocks afresh
// and give freed ones back, and on a virtual machine the page faults that follow cost more than the
// work measured, in numbers set by the order of the runs rather than by the code under test.
inline const bool kWarmMemory = [] {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, -1);
    return true;
}();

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
