// The OpenCV bridge against the direct OpenCV calls on matrices over the same pixels,
// in the same run: Gaussian (small and large kernel, source-to-target and in place),
// median, box blur, edge magnitude and unsharp mask on 3000 x 1500 images. Each pair
// is checked for equal results before it is timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv/edges.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/imageT2.h"

#include "benchUtil.h"

namespace {

using bench::same;
using bench::wrap;

using imgt::ImageT2;
using imgt::Rect;

constexpr int kW = 3000;
constexpr int kH = 1500;

template <typename T>
ImageT2<T> makeImage()
{
    ImageT2<T> img(kW, kH);
    unsigned v = 12345;
    for (T& p : img) {
        v = v * 1103515245u + 12345u;
        p = static_cast<T>((v >> 16) & 0x0fff);
    }
    return img;
}

// Largest relative difference; 0 is bit-equal for integer types.
template <typename T>
void requireSame(const ImageT2<T>& ours, const cv::Mat& ref, double tol, const char* what)
{
    const cv::Mat o = wrap(ours);
    const double d = o.size() == ref.size() ? cv::norm(o, ref, cv::NORM_INF | cv::NORM_RELATIVE) : 1e9;
    if (!(d <= tol)) {
        std::fprintf(stderr, "%s: results differ (%g)\n", what, d);
        std::abort();
    }
}

template <typename T>
void gaussPair(benchmark::State& state, bool ours, int k, double sigma)
{
    const ImageT2<T> src = makeImage<T>();
    ImageT2<T> tgt(kW, kH);
    cv::Mat ref(kH, kW, imgt::cv::cvTypeOf<T>());
    imgt::cv::filterGauss(src, tgt, sigma, sigma, k, k);
    cv::GaussianBlur(wrap(src), ref, cv::Size(k, k), sigma, sigma);
    requireSame(tgt, ref, 0, "filterGauss");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterGauss(src, tgt, sigma, sigma, k, k);
        else
            cv::GaussianBlur(wrap(src), ref, cv::Size(k, k), sigma, sigma);
        benchmark::ClobberMemory();
    }
}

void BM_filterGauss_u16_5(benchmark::State& s) { gaussPair<unsigned short>(s, true, 5, 1.0); }
void BM_cvGaussianBlur_u16_5(benchmark::State& s) { gaussPair<unsigned short>(s, false, 5, 1.0); }
void BM_filterGauss_u16_49(benchmark::State& s) { gaussPair<unsigned short>(s, true, 49, 8.0); }
void BM_cvGaussianBlur_u16_49(benchmark::State& s) { gaussPair<unsigned short>(s, false, 49, 8.0); }
void BM_filterGauss_f32_5(benchmark::State& s) { gaussPair<float>(s, true, 5, 1.0); }
void BM_cvGaussianBlur_f32_5(benchmark::State& s) { gaussPair<float>(s, false, 5, 1.0); }
void BM_filterGauss_f32_49(benchmark::State& s) { gaussPair<float>(s, true, 49, 8.0); }
void BM_cvGaussianBlur_f32_49(benchmark::State& s) { gaussPair<float>(s, false, 49, 8.0); }

// In place: one new block per call, against OpenCV into a new matrix per call.
template <typename T>
void gaussInPlacePair(benchmark::State& state, bool ours)
{
    const ImageT2<T> src = makeImage<T>();
    {
        ImageT2<T> img(src.clone());
        imgt::cv::filterGauss(img, 1.0, 1.0, 5, 5);
        cv::Mat ref;
        cv::GaussianBlur(wrap(src), ref, cv::Size(5, 5), 1.0, 1.0);
        requireSame(img, ref, 0, "filterGauss in place");
    }
    ImageT2<T> img(src.clone());
    const cv::Mat in = wrap(src);
    for (auto _ : state) {
        if (ours) {
            imgt::cv::filterGauss(img, 1.0, 1.0, 5, 5);
        } else {
            cv::Mat out;
            cv::GaussianBlur(in, out, cv::Size(5, 5), 1.0, 1.0);
            benchmark::DoNotOptimize(out.data);
        }
        benchmark::ClobberMemory();
    }
}

void BM_filterGaussInPlace_u16_5(benchmark::State& s) { gaussInPlacePair<unsigned short>(s, true); }
void BM_cvGaussianBlurNew_u16_5(benchmark::State& s) { gaussInPlacePair<unsigned short>(s, false); }
void BM_filterGaussInPlace_f32_5(benchmark::State& s) { gaussInPlacePair<float>(s, true); }
void BM_cvGaussianBlurNew_f32_5(benchmark::State& s) { gaussInPlacePair<float>(s, false); }

void medianPair(benchmark::State& state, bool ours)
{
    const ImageT2<unsigned short> src = makeImage<unsigned short>();
    ImageT2<unsigned short> tgt(kW, kH);
    cv::Mat ref(kH, kW, CV_16UC1);
    imgt::cv::filterMedianT1(src, tgt, 5);
    cv::medianBlur(wrap(src), ref, 5);
    requireSame(tgt, ref, 0, "filterMedianT1");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterMedianT1(src, tgt, 5);
        else
            cv::medianBlur(wrap(src), ref, 5);
        benchmark::ClobberMemory();
    }
}

void BM_filterMedianT1_u16_5(benchmark::State& s) { medianPair(s, true); }
void BM_cvMedianBlur_u16_5(benchmark::State& s) { medianPair(s, false); }

void blurPair(benchmark::State& state, bool ours)
{
    const ImageT2<unsigned short> src = makeImage<unsigned short>();
    ImageT2<unsigned short> tgt(kW, kH);
    cv::Mat ref(kH, kW, CV_16UC1);
    imgt::cv::filterBlur(src, Rect(), tgt, 15);
    cv::blur(wrap(src), ref, cv::Size(15, 15));
    requireSame(tgt, ref, 0, "filterBlur");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterBlur(src, Rect(), tgt, 15);
        else
            cv::blur(wrap(src), ref, cv::Size(15, 15));
        benchmark::ClobberMemory();
    }
}

void BM_filterBlur_u16_15(benchmark::State& s) { blurPair(s, true); }
void BM_cvBlur_u16_15(benchmark::State& s) { blurPair(s, false); }

// OpenCV's magnitude works in float, the bridge in double: equal to float rounding.
void edgesPair(benchmark::State& state, bool ours)
{
    const ImageT2<float> src = makeImage<float>();
    ImageT2<float> tgt(kW, kH);
    cv::Mat gx(kH, kW, CV_32FC1);
    cv::Mat gy(kH, kW, CV_32FC1);
    cv::Mat ref(kH, kW, CV_32FC1);
    auto reference = [&] {
        cv::Sobel(wrap(src), gx, CV_32F, 1, 0, 3);
        cv::Sobel(wrap(src), gy, CV_32F, 0, 1, 3);
        cv::magnitude(gx, gy, ref);
    };
    imgt::cv::findEdges(src, tgt, 1, 1, 3, 1.0, 0.0);
    reference();
    requireSame(tgt, ref, 1e-6, "findEdges");
    for (auto _ : state) {
        if (ours)
            imgt::cv::findEdges(src, tgt, 1, 1, 3, 1.0, 0.0);
        else
            reference();
        benchmark::ClobberMemory();
    }
}

void BM_findEdges_f32(benchmark::State& s) { edgesPair(s, true); }
void BM_cvSobelMagnitude_f32(benchmark::State& s) { edgesPair(s, false); }

template <typename T>
void unsharpPair(benchmark::State& state, bool ours)
{
    const ImageT2<T> src = makeImage<T>();
    ImageT2<T> tgt;
    const int type = imgt::cv::cvTypeOf<T>();
    cv::Mat blurred(kH, kW, type);
    cv::Mat ref(kH, kW, type);
    auto reference = [&] {
        cv::GaussianBlur(wrap(src), blurred, cv::Size(5, 5), 1.5, 1.5);
        cv::addWeighted(wrap(src), 1.6, blurred, -0.6, 0.0, ref);
    };
    imgt::cv::filterUnsharpMask(src, tgt, 1.5, 5, 5, 0.6);
    reference();
    requireSame(tgt, ref, 0, "filterUnsharpMask");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterUnsharpMask(src, tgt, 1.5, 5, 5, 0.6);
        else
            reference();
        benchmark::ClobberMemory();
    }
}

void BM_filterUnsharpMask_u16(benchmark::State& s) { unsharpPair<unsigned short>(s, true); }
void BM_cvGaussAddWeighted_u16(benchmark::State& s) { unsharpPair<unsigned short>(s, false); }
void BM_filterUnsharpMask_f32(benchmark::State& s) { unsharpPair<float>(s, true); }
void BM_cvGaussAddWeighted_f32(benchmark::State& s) { unsharpPair<float>(s, false); }

} // namespace

BENCHMARK(BM_filterGauss_u16_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussianBlur_u16_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterGauss_u16_49)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussianBlur_u16_49)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterGauss_f32_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussianBlur_f32_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterGauss_f32_49)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussianBlur_f32_49)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterGaussInPlace_u16_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussianBlurNew_u16_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterGaussInPlace_f32_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussianBlurNew_f32_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterMedianT1_u16_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvMedianBlur_u16_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterBlur_u16_15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvBlur_u16_15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_findEdges_f32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvSobelMagnitude_f32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterUnsharpMask_u16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussAddWeighted_u16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_filterUnsharpMask_f32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cvGaussAddWeighted_f32)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
