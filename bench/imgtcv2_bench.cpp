// The bridge's resize, pyramid step, erosion, guided filter, template matching and
// edge warp against the direct OpenCV calls on matrices over the same pixels, in the
// same run; each pair is checked for equal results before it is timed. The guided
// filter is measured against its six Gaussian blurs of the same kernel and the element-wise
// arithmetic as OpenCV matrix operations; the line search is timed alone.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "benchUtil.h"
#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv/guidedFilter.h"
#include "imgt/cv/opencv/lineDetection.h"
#include "imgt/cv/opencv/morphology.h"
#include "imgt/cv/opencv/resizing.h"
#include "imgt/cv/opencv/templateMatching.h"
#include "imgt/cv/opencv/warps.h"
#include "imgt/imageT2.h"

#include "benchUtil.h"

namespace {

using imgt::ImageT2;
using imgt::PointT;
using imgt::Rect;

// Both dimensions are even, so the half-size results of resize and pyrDown are exactly 1500x750.
constexpr int kW = 3000;
constexpr int kH = 1500;

// The generator starts from a fixed value, so the same size and mask give the same image. The mask
// picks the value range: 0x0fff gives 0 to 4095, and 0xff fills the 8-bit range.
template <typename T>
ImageT2<T> makeImage(int w = kW, int h = kH, unsigned mask = 0x0fff)
{
    ImageT2<T> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    unsigned v = 12345;
    for (T& p : img) {
        v = v * 1103515245u + 12345u;
        p = static_cast<T>((v >> 16) & mask);
    }
    return img;
}

using bench::wrap;

// Same size and pixels.
template <typename T>
void requireSame(const ImageT2<T>& ours, const cv::Mat& ref, const char* what)
{
    bench::require(bench::same(ours, ref), what);
}

// Both sides run once and are compared, then only the selected one is timed. The comparison is
// therefore repeated for either benchmark, outside its timed loop.
void resizePair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<unsigned short> src = makeImage<unsigned short>();
    ImageT2<unsigned short> tgt(kW / 2, kH / 2);
    cv::Mat ref(kH / 2, kW / 2, CV_16UC1);
    // OpenCV gets the target size and scale factors of 0, which makes it derive the scale itself;
    // 1500 of 3000 gives the 0.5 that is passed explicitly to the bridge.
    const cv::Size half(kW / 2, kH / 2);
    imgt::cv::resize(src, tgt, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(0, 0), 0.5, 0.5);
    cv::resize(wrap(src), ref, half, 0, 0, cv::INTER_LINEAR);
    requireSame(tgt, ref, "resize");
    for (auto _ : state) {
        if (ours)
            imgt::cv::resize(src, tgt, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(0, 0), 0.5, 0.5);
        else
            cv::resize(wrap(src), ref, half, 0, 0, cv::INTER_LINEAR);
        // Makes the compiler treat the written pixels as observed, so it cannot drop or postpone
        // the stores.
        benchmark::ClobberMemory();
    }
}

// Both allocate their result on every call, as pyrDown does.
void pyrDownPair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<unsigned short> src = makeImage<unsigned short>();
    {
        // The block frees the results of the check before timing starts.
        ImageT2<unsigned short> tgt;
        // The size 0 x 0 leaves the choice to the bridge, while OpenCV is told 1500x750; the
        // comparison confirms that both arrive at the same result.
        imgt::cv::pyrDown(src, tgt, imgt::Size{0, 0});
        cv::Mat ref;
        cv::pyrDown(wrap(src), ref, cv::Size(kW / 2, kH / 2));
        requireSame(tgt, ref, "pyrDown");
    }
    ImageT2<unsigned short> tgt;
    for (auto _ : state) {
        if (ours) {
            imgt::cv::pyrDown(src, tgt, imgt::Size{0, 0});
        } else {
            cv::Mat ref;
            cv::pyrDown(wrap(src), ref, cv::Size(kW / 2, kH / 2));
            benchmark::DoNotOptimize(ref.data);
        }
        benchmark::ClobberMemory();
    }
}

void erodePair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<unsigned char> src = makeImage<unsigned char>(kW, kH, 0xff);
    ImageT2<unsigned char> tgt(kW, kH);
    cv::Mat ref(kH, kW, CV_8UC1);
    // A full 3x3 rectangle: the eroded pixel is the minimum of itself and its eight neighbours.
    // The element is built once, outside the timed loop.
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    imgt::cv::filterErode(src, tgt, 3, 1);
    cv::erode(wrap(src), ref, element);
    requireSame(tgt, ref, "filterErode");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterErode(src, tgt, 3, 1);
        else
            cv::erode(wrap(src), ref, element);
        benchmark::ClobberMemory();
    }
}

using bench::guidedFloor;

void guidedPair(benchmark::State& state, bool ours)
{
    const ImageT2<float> src = makeImage<float>();
    // The guide is a copy of the source image, so the filter is guided by its own input.
    ImageT2<float> guide(src);
    ImageT2<float> tgt(kW, kH);
    cv::Mat ref(kH, kW, CV_32FC1);
    imgt::cv::filterGuided(src, tgt, guide, 8, 100.0);
    // The reference takes the last parameter as float. 100 is exact in both types, so no rounding
    // difference enters through it.
    guidedFloor(wrap(src), wrap(guide), ref, 8, 100.0f);
    requireSame(tgt, ref, "filterGuided");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterGuided(src, tgt, guide, 8, 100.0);
        else
            guidedFloor(wrap(src), wrap(guide), ref, 8, 100.0f);
        benchmark::ClobberMemory();
    }
}

void matchPair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<float> img = makeImage<float>(400, 300);
    // The mask clears the four low bits, so the template holds multiples of 16 up to 4080, in
    // contrast to the image's full 0 to 4095.
    const ImageT2<float> templ = makeImage<float>(100, 100, 0x0ff0);
    const Rect region(10, 20, 64, 64);
    imgt::PointDelta pd;
    pd.x = 150;
    pd.y = 100;
    pd.set(20, -20, 20, -20);
    ImageT2<float> result;
    // The headers for the search area and the 64x64 patch are built once, so the reference loop
    // times only the matching. They refer to the pixels of img and templ, which must outlive them.
    const cv::Mat in = imgt::cv::regionHeader(wrap(img), pd.movingBox(region));
    const cv::Mat t = imgt::cv::regionHeader(wrap(templ), region);
    cv::Mat ref;
    imgt::cv::matchTemplate(img, templ, result, region, pd, imgt::cv::MM_CCOEFF_NORMED);
    cv::matchTemplate(in, t, ref, cv::TM_CCOEFF_NORMED);
    requireSame(result, ref, "matchTemplate");
    for (auto _ : state) {
        if (ours) {
            imgt::cv::matchTemplate(img, templ, result, region, pd, imgt::cv::MM_CCOEFF_NORMED);
        } else {
            cv::Mat r;
            cv::matchTemplate(in, t, r, cv::TM_CCOEFF_NORMED);
            benchmark::DoNotOptimize(r.data);
        }
        benchmark::ClobberMemory();
    }
}

// A 2500 x 1000 top band bent onto a slanted edge.
void warpPair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<unsigned short> src = makeImage<unsigned short>(2600, 1100);
    // Starts at zero like ref below, because pixels that the warp leaves alone keep their old
    // value and take part in the comparison.
    ImageT2<unsigned short> tgt(2600, 1100, imgt::InitValue<unsigned short>(0, true));
    const PointT<int> sL(50, 999), sR(2549, 999), tL(50, 990), tR(2549, 1010);
    // The same corners relative to the band, which starts at column 50: sR at x = 2549 becomes
    // 2499. The top corners stay fixed, while the bottom left moves from row 999 up to 990 and the
    // bottom right down to 1010.
    const cv::Point2f from[4] = {{0, 0}, {2499, 0}, {0, 999}, {2499, 999}};
    const cv::Point2f to[4] = {{0, 0}, {2499, 0}, {0, 990}, {2499, 1010}};
    const cv::Mat m = cv::getPerspectiveTransform(from, to);
    const cv::Mat s = imgt::cv::regionHeader(wrap(src), Rect(50, 0, 2500, 1000));
    // The lowest target row is 1010, so the result needs rows 0 to 1010, which is 1011 of them.
    cv::Mat ref(1011, 2500, CV_16UC1, cv::Scalar(0));
    imgt::cv::warpEdge(src, tgt, imgt::cv::IE_TOP, sL, sR, tL, tR);
    // BORDER_TRANSPARENT leaves target pixels without a source untouched, so ref must have its
    // size and its zeros before the call.
    cv::warpPerspective(s, ref, m, ref.size(), cv::INTER_LANCZOS4, cv::BORDER_TRANSPARENT);
    // Only columns 50 to 2549 and rows 0 to 1010 are compared, the part of the target that ref
    // represents.
    requireSame(ImageT2<unsigned short>(tgt, Rect(50, 0, 2500, 1011)), ref, "warpEdge");
    for (auto _ : state) {
        if (ours)
            imgt::cv::warpEdge(src, tgt, imgt::cv::IE_TOP, sL, sR, tL, tR);
        else
            cv::warpPerspective(s, ref, m, ref.size(), cv::INTER_LANCZOS4, cv::BORDER_TRANSPARENT);
        benchmark::ClobberMemory();
    }
}

// The registration macro takes a function of the state alone, so these wrappers fix the flag that
// selects the side.
void ResizeU16Half_Ours(benchmark::State& s) { resizePair(s, true); }
void ResizeU16Half_Ref(benchmark::State& s) { resizePair(s, false); }
void PyrDownU16_Ours(benchmark::State& s) { pyrDownPair(s, true); }
void PyrDownU16_Ref(benchmark::State& s) { pyrDownPair(s, false); }
void ErodeU8k3_Ours(benchmark::State& s) { erodePair(s, true); }
void ErodeU8k3_Ref(benchmark::State& s) { erodePair(s, false); }
void GuidedF32r8_Ours(benchmark::State& s) { guidedPair(s, true); }
void GuidedF32r8_Ref(benchmark::State& s) { guidedPair(s, false); }
void MatchTemplateF32_Ours(benchmark::State& s) { matchPair(s, true); }
void MatchTemplateF32_Ref(benchmark::State& s) { matchPair(s, false); }
void WarpEdgeU16_Ours(benchmark::State& s) { warpPair(s, true); }
void WarpEdgeU16_Ref(benchmark::State& s) { warpPair(s, false); }

void GetSingleStraightLineF32(benchmark::State& state)
{
    ImageT2<float> img(512, 512, imgt::InitValue<float>(0, true));
    // Draws one pixel per column from x = 50 to 449. The integer division gives a line in steps of
    // ten columns, from row 205 at x = 50 to row 244 at x = 449.
    for (int x = 50; x < 450; ++x)
        img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(200 + x / 10)) = 1;
    PointT<double> e1, e2;
    std::vector<imgt::PixelT<float, int>> pixels;
    // The outputs are declared outside the loop, so the same objects are passed to every
    // iteration.
    ImageT2<unsigned char> m1, m2, m3;
    for (auto _ : state) {
        const int rc = imgt::cv::getSingleStraightLine(img, 1, 0.031415926535897934, 4, 8, 0.245, 3, 1.5, 1.5, e1,
                                                       e2, pixels, m1, m2, m3);
        benchmark::DoNotOptimize(rc);
    }
}

} // namespace

// Benchmarks run in the order of registration by default, so keeping the two sides of a pair next
// to each other measures them under similar conditions.
BENCHMARK(ResizeU16Half_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ResizeU16Half_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(PyrDownU16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(PyrDownU16_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(ErodeU8k3_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ErodeU8k3_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GuidedF32r8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GuidedF32r8_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(MatchTemplateF32_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(MatchTemplateF32_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(WarpEdgeU16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(WarpEdgeU16_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GetSingleStraightLineF32)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
