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
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"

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

// Stops the run when the two sides of a pair disagree: their timings would compare unequal work.
inline void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s: results differ\n", what);
        std::abort();
    }
}

// The plain table loop over 16-bit sources: dst = table[src], row by row.
template <typename T>
void tableLoop(const std::vector<T>& table, const cv::Mat& src, cv::Mat& dst)
{
    const T* tab = table.data();
    for (int y = 0; y < src.rows; ++y) {
        const unsigned short* s = src.ptr<unsigned short>(y);
        T* d = dst.ptr<T>(y);
        for (int x = 0; x < src.cols; ++x)
            d[x] = tab[s[x]];
    }
}

// Same size and no element further than tolerance apart.
template <typename T>
bool within(const imgt::ImageT2<T>& a, const cv::Mat& b, double tolerance)
{
    if (a.w() != b.cols || a.h() != b.rows || b.type() != imgt::cv::cvTypeOf<T>())
        return false;
    return cv::norm(wrap(a), b, cv::NORM_INF) <= tolerance;
}

// A plain hot-pixel detector: the threshold map from the 5 x 5 mean as the peak filter makes it (mean /
// 20, within 3 .. 50), then |img - median3| above it marked 255.
inline void naivePeakDetect(const cv::Mat& img, cv::Mat& mean, cv::Mat& median, cv::Mat& diff, cv::Mat& marks)
{
    cv::blur(img, mean, cv::Size(5, 5));
    mean.convertTo(mean, CV_16U, 1.0 / 20);
    cv::max(mean, 3, mean);
    cv::min(mean, 50, mean);
    cv::medianBlur(img, median, 3);
    cv::absdiff(img, median, diff);
    cv::compare(diff, mean, marks, cv::CMP_GT);
}

// The floor of the guided filter with Gaussian means (kernel 2 r + 1, sigma 1) on float: its six
// blurs and its arithmetic as matrix operations, q = mean(a) i + mean(b).
inline void guidedFloor(const cv::Mat& p, const cv::Mat& i, cv::Mat& q, int r, float eps)
{
    const cv::Size k(2 * r + 1, 2 * r + 1);
    cv::Mat meanI, corrI, meanP, corrIp, prod, a, b, meanA, meanB;
    cv::GaussianBlur(i, meanI, k, 1.0, 1.0);
    cv::GaussianBlur(p, meanP, k, 1.0, 1.0);
    cv::multiply(i, i, prod);
    cv::GaussianBlur(prod, corrI, k, 1.0, 1.0);
    cv::multiply(i, p, prod);
    cv::GaussianBlur(prod, corrIp, k, 1.0, 1.0);
    cv::multiply(meanI, meanI, prod);
    cv::subtract(corrI, prod, a); // var(I)
    cv::add(a, cv::Scalar(eps), a);
    cv::multiply(meanI, meanP, prod);
    cv::subtract(corrIp, prod, b); // cov(I, p)
    cv::divide(b, a, a);
    cv::multiply(a, meanI, prod);
    cv::subtract(meanP, prod, b);
    cv::GaussianBlur(a, meanA, k, 1.0, 1.0);
    cv::GaussianBlur(b, meanB, k, 1.0, 1.0);
    cv::multiply(meanA, i, q);
    cv::add(q, meanB, q);
}

// The light rectangle from profiles as OpenCV averages them, smoothed and cut as ours are.
inline imgt::Rect lightRectReference(const cv::Mat& src, double threshold)
{
    cv::Mat cols, rows;
    cv::reduce(src, cols, 0, cv::REDUCE_AVG, CV_64F);
    cv::reduce(src, rows, 1, cv::REDUCE_AVG, CV_64F);
    auto span = [threshold](const double* p, int n, int& pos, int& len) {
        std::vector<double> a(p, p + n);
        double sum = 0;
        for (int i = 1; i + 1 < n; ++i) {
            a[static_cast<std::size_t>(i)] = (a[static_cast<std::size_t>(i - 1)] + a[static_cast<std::size_t>(i)] +
                                              a[static_cast<std::size_t>(i + 1)]) / 3;
            sum += a[static_cast<std::size_t>(i)];
        }
        a.front() = a[1];
        a.back() = a[static_cast<std::size_t>(n - 2)];
        const double limit = sum / (n - 2) * threshold;
        pos = 0;
        len = 0;
        int first = 0;
        while (first < n && !(a[static_cast<std::size_t>(first)] > limit))
            ++first;
        if (first == n)
            return;
        int last = n - 1;
        while (last > first && !(a[static_cast<std::size_t>(last)] > limit))
            --last;
        pos = first;
        len = last - first + 1;
    };
    int x, w, y, h;
    span(cols.ptr<double>(0), cols.cols, x, w);
    span(rows.ptr<double>(0), rows.rows, y, h);
    return imgt::Rect(x, y, w, h);
}

// One row of a program's pair table: name, function and the arguments it runs with (none: once).
struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
    std::vector<int64_t> args;
};

// main of a program: registers every entry of table in milliseconds of real time, runs check (when
// given and the benchmarks are not only listed; it exits the program where a pair does not agree) and
// then the selected benchmarks. OpenCV's threads and the memory settings are those set above when the
// program starts.
inline int runTable(int argc, char** argv, const std::vector<Entry>& table, void (*check)() = nullptr)
{
    for (const Entry& e : table) {
        auto* b = benchmark::RegisterBenchmark(e.name, e.fn);
        for (int64_t a : e.args)
            b->Arg(a);
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    // Listing the benchmarks (scripts/bench.sh does, to plan its runs) needs no check.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || (std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0 &&
                              std::strcmp(argv[i], "--benchmark_list_tests=false") != 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (check && !listing)
        check();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
