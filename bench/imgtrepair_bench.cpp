// Bad-pixel repair, corner filling and peak-pixel detection against OpenCV references on
// the same synthetic detector image in the same run. The repairs and the references are
// different methods: before timing, their results are compared at the repaired pixels
// and must agree within the noise of the image (the references with cv::inpaint need
// OpenCV's photo module). The peak filter runs on 1 and 2 threads; its one-thread runs pair with a
// plain hot-pixel detector (box-mean threshold, 3 x 3 median, absolute difference); both must find
// the planted hot and dead pixels.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef VEXIL_HAVE_OPENCV_PHOTO
#include <opencv2/photo.hpp>
#endif

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "benchUtil.h"
#include "imgt/filter/extrapolator.h"
#include "imgt/filter/interpolator.h"
#include "imgt/filter/peakFilterMt.h"
#include "imgt/imageT2.h"
#include "imgt/masked.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using U16 = unsigned short;
using U8 = unsigned char;

constexpr double kNoise = 5.0;

struct Scene {
    ImageT2<U16> img;
    std::vector<int> planted; // view indexes of hot and dead pixels
};

// Smooth anatomy-like shading, a few sharp-edged blocks, Gaussian noise and, when asked,
// hot and dead pixels at known places; seeded, so every run sees the same image.
Scene makeScene(int w, int h, int peaks)
{
    std::mt19937 rng(20240611u);
    std::normal_distribution<double> noise(0.0, kNoise);
    Scene s{ImageT2<U16>(static_cast<unsigned long>(w), static_cast<unsigned long>(h)), {}};
    s.img.attrib().pixelMax = 16383;
    std::vector<double> col(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x)
        col[static_cast<std::size_t>(x)] = 900 * std::sin(x * 0.004) + 400 * std::cos(x * 0.011);
    for (int y = 0; y < h; ++y) {
        const double row = 3000 + 1500 * std::exp(-std::pow((y - h * 0.45) / (h * 0.3), 2)) + 300 * std::sin(y * 0.007);
        U16* p = &s.img.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < w; ++x) {
            double v = row + col[static_cast<std::size_t>(x)];
            if ((x / (w / 5)) % 2 == 1 && (y / (h / 4)) % 2 == 0)
                v += 1200; // sharp edges
            p[x] = static_cast<U16>(std::clamp(v + noise(rng), 0.0, 16383.0));
        }
    }
    std::uniform_int_distribution<int> px(2, w - 3), py(2, h - 3);
    for (int i = 0; i < peaks; ++i) {
        const int x = px(rng), y = py(rng);
        U16& v = s.img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
        v = static_cast<U16>(i % 2 ? v + 600 : v - 600);
        s.planted.push_back(y * w + x);
    }
    std::sort(s.planted.begin(), s.planted.end());
    s.planted.erase(std::unique(s.planted.begin(), s.planted.end()), s.planted.end());
    return s;
}

// 0.1 % scattered bad pixels, 1 % in 3 x 3 clusters and one bad column.
ImageT2<U8> makeBadMap(int w, int h)
{
    std::mt19937 rng(99u);
    ImageT2<U8> map(static_cast<unsigned long>(w), static_cast<unsigned long>(h), InitValue<U8>(0, true));
    std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1);
    const long long area = static_cast<long long>(w) * h;
    for (long long i = 0; i < area / 1000; ++i)
        map.at(static_cast<unsigned long>(px(rng)), static_cast<unsigned long>(py(rng))) = 1;
    std::uniform_int_distribution<int> cx(1, w - 2), cy(1, h - 2);
    for (long long i = 0; i < area / 100 / 9; ++i) {
        const int x = cx(rng), y = cy(rng);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                map.at(static_cast<unsigned long>(x + dx), static_cast<unsigned long>(y + dy)) = 1;
    }
    for (int y = 0; y < h; ++y)
        map.at(static_cast<unsigned long>(w / 2 + 1), static_cast<unsigned long>(y)) = 1;
    return map;
}

// Four 100 x 100 corner masks (1 = fill).
ImageT2<U8> makeCornerMask(int w, int h)
{
    ImageT2<U8> mask(static_cast<unsigned long>(w), static_cast<unsigned long>(h), InitValue<U8>(0, true));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
            for (int cyy : {y, h - 1 - y})
                for (int cxx : {x, w - 1 - x})
                    mask.at(static_cast<unsigned long>(cxx), static_cast<unsigned long>(cyy)) = 1;
    return mask;
}

[[noreturn]] void fail(const char* what, double value)
{
    std::fprintf(stderr, "%s: results disagree (%g)\n", what, value);
    std::abort();
}

// Mean absolute difference of two images where mask is set.
double meanDiff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask)
{
    cv::Mat d;
    cv::absdiff(a, b, d);
    return cv::mean(d, mask)[0];
}

// The clean scene, the same with its bad pixels stuck at full scale, and the bad map.
struct RepairCase {
    Scene clean = makeScene(3000, 2000, 0);
    ImageT2<U8> map = makeBadMap(3000, 2000);
    cv::Mat mask = bench::wrap(map) != 0;
    ImageT2<U16> damaged = damage(clean.img, mask);
    // Bad pixels with at most three bad neighbours, where a 3 x 3 median can repair.
    cv::Mat sparse = sparseBads(mask);

    static ImageT2<U16> damage(const ImageT2<U16>& img, const cv::Mat& mask)
    {
        ImageT2<U16> out = img.cloneView();
        bench::wrap(out).setTo(16383, mask);
        return out;
    }
    static cv::Mat sparseBads(const cv::Mat& mask)
    {
        cv::Mat count;
        cv::boxFilter(mask / 255, count, CV_16U, cv::Size(3, 3), cv::Point(-1, -1), false);
        return mask & (count <= 4);
    }
};

const RepairCase& repairCase()
{
    static const RepairCase c;
    return c;
}

// A repair must come close to the clean scene where it is meant to work.
void checkRepair(const cv::Mat& repaired, const cv::Mat& where, const char* what)
{
    const double d = meanDiff(repaired, bench::wrap(repairCase().clean.img), where);
    if (!(d < 3 * kNoise))
        fail(what, d);
}

void BM_Interpolate_Ours(benchmark::State& state)
{
    const RepairCase& c = repairCase();
    {
        ImageT2<U16> img = c.damaged.cloneView();
        imgt::filter::Interpolator(c.map).interpolate(img);
        checkRepair(bench::wrap(img), c.mask, "interpolator");
    }
    for (auto _ : state) {
        state.PauseTiming();
        ImageT2<U16> img = c.damaged.cloneView();
        ImageT2<U8> map = c.map.cloneView();
        state.ResumeTiming();
        imgt::filter::Interpolator(map, imgt::CopyByRefTag()).interpolate(img);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 3000 * 2000);
}

void medianFill(const RepairCase& c, cv::Mat& img, cv::Mat& tmp)
{
    cv::medianBlur(img, tmp, 3);
    tmp.copyTo(img, c.mask);
}

void BM_Interpolate_OpenCVMedianCopy(benchmark::State& state)
{
    const RepairCase& c = repairCase();
    cv::Mat img = bench::wrap(c.damaged).clone(), tmp;
    medianFill(c, img, tmp);
    checkRepair(img, c.sparse, "median fill");
    for (auto _ : state) {
        state.PauseTiming();
        bench::wrap(c.damaged).copyTo(img);
        state.ResumeTiming();
        medianFill(c, img, tmp);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 3000 * 2000);
}

#ifdef VEXIL_HAVE_OPENCV_PHOTO
void BM_Interpolate_OpenCVInpaintTelea(benchmark::State& state)
{
    const RepairCase& c = repairCase();
    cv::Mat out;
    cv::inpaint(bench::wrap(c.damaged), c.mask, out, 1, cv::INPAINT_TELEA);
    checkRepair(out, c.mask, "inpaint");
    for (auto _ : state) {
        cv::inpaint(bench::wrap(c.damaged), c.mask, out, 1, cv::INPAINT_TELEA);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 3000 * 2000);
}
#endif

struct CornerCase {
    Scene scene = makeScene(1500, 1000, 0);
    ImageT2<U8> mask = makeCornerMask(1500, 1000);
};

const CornerCase& cornerCase()
{
    static const CornerCase c;
    return c;
}

ImageT2<U16> ourFill(const CornerCase& c, ImageT2<U16> img)
{
    imgt::ImageWithMask<U16, U8> iwm(img, c.mask, 1, imgt::ByReference);
    imgt::filter::Extrapolator<U16, U8>()(iwm);
    return img;
}

void BM_Extrapolate_Ours(benchmark::State& state)
{
    const CornerCase& c = cornerCase();
    for (auto _ : state) {
        state.PauseTiming();
        ImageT2<U16> img = c.scene.img.cloneView();
        state.ResumeTiming();
        benchmark::DoNotOptimize(ourFill(c, img));
    }
    state.SetItemsProcessed(state.iterations() * 4 * 100 * 100);
}

#ifdef VEXIL_HAVE_OPENCV_PHOTO
void BM_Extrapolate_OpenCVInpaintNS(benchmark::State& state)
{
    const CornerCase& c = cornerCase();
    const cv::Mat mask = bench::wrap(c.mask) != 0;
    cv::Mat out;
    cv::inpaint(bench::wrap(c.scene.img), mask, out, 3, cv::INPAINT_NS);
    const ImageT2<U16> ours = ourFill(c, c.scene.img.cloneView());
    // The corners are 100 pixels deep: the methods may drift apart by the image's
    // local contrast there, not more.
    const double d = meanDiff(bench::wrap(ours), out, mask);
    if (!(d < 150))
        fail("extrapolate vs inpaint", d);
    for (auto _ : state) {
        cv::inpaint(bench::wrap(c.scene.img), mask, out, 3, cv::INPAINT_NS);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 4 * 100 * 100);
}
#endif

const Scene& peakScene(int shape)
{
    static const Scene io = makeScene(1500, 1000, 300);
    static const Scene big = makeScene(3000, 2000, 1200);
    return shape == 0 ? io : big;
}

// Share of the planted pixels that a detector's marks include.
double foundShare(const Scene& s, const U8* marks)
{
    std::size_t n = 0;
    for (int i : s.planted)
        n += marks[i] != 0;
    return static_cast<double>(n) / static_cast<double>(s.planted.size());
}

void BM_PeakDetect_Ours(benchmark::State& state)
{
    const Scene& s = peakScene(static_cast<int>(state.range(0)));
    const std::size_t threads = static_cast<std::size_t>(state.range(1));
    {
        imgt::filter::PeakFilterMt f;
        f.setThreadCount(threads);
        f.detect(s.img);
        const double share = foundShare(s, f.getBadmap().origin());
        if (share < 0.99)
            fail("peak filter misses planted pixels", share);
        state.counters["peaks"] = static_cast<double>(f.getPeakCnt());
    }
    for (auto _ : state) {
        imgt::filter::PeakFilterMt f;
        f.setThreadCount(threads);
        f.detect(s.img);
        benchmark::DoNotOptimize(f.getPeakCnt());
    }
    state.SetItemsProcessed(state.iterations() * s.img.w() * s.img.h());
}

void BM_PeakDetect_OpenCVNaive(benchmark::State& state)
{
    const Scene& s = peakScene(static_cast<int>(state.range(0)));
    const cv::Mat img = bench::wrap(s.img);
    {
        cv::Mat mean, median, diff, marks;
        bench::naivePeakDetect(img, mean, median, diff, marks);
        const double share = foundShare(s, marks.ptr<U8>(0));
        if (share < 0.99)
            fail("naive detector misses planted pixels", share);
        state.counters["peaks"] = cv::countNonZero(marks);
    }
    // New buffers every time, as the filter makes for every image.
    for (auto _ : state) {
        cv::Mat mean, median, diff, marks;
        bench::naivePeakDetect(img, mean, median, diff, marks);
        benchmark::DoNotOptimize(marks.data);
    }
    state.SetItemsProcessed(state.iterations() * s.img.w() * s.img.h());
}

// Shapes: 0 = 1500 x 1000, 1 = 3000 x 2000; second argument: threads.
void peakArgs(benchmark::internal::Benchmark* b)
{
    for (int shape : {0, 1})
        for (int threads : {1, 2})
            b->Args({shape, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The one-thread runs of ours pair with the naive detector (OpenCV runs on one thread here).
void naiveArgs(benchmark::internal::Benchmark* b)
{
    b->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_Interpolate_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpolate_OpenCVMedianCopy)->Unit(benchmark::kMillisecond);
#ifdef VEXIL_HAVE_OPENCV_PHOTO
BENCHMARK(BM_Interpolate_OpenCVInpaintTelea)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_Extrapolate_Ours)->Unit(benchmark::kMillisecond);
#ifdef VEXIL_HAVE_OPENCV_PHOTO
BENCHMARK(BM_Extrapolate_OpenCVInpaintNS)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_PeakDetect_Ours)->Apply(peakArgs);
BENCHMARK(BM_PeakDetect_OpenCVNaive)->Apply(naiveArgs);
// Every run allocates its working images afresh, as a call per image does. The main
// thread's heap would hand large blocks back to the system after each run and fault
// them in again, which the workers' heaps do not: hold them for every run alike.
int main(int argc, char** argv)
{
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
