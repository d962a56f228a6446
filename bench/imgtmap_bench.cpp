// Value mapping (scaleTo, invertUnsigned, thresholdHigh, logTo), the returning
// OpenCV adapters (pyramid steps, median, resize) and the image utilities against
// the equivalent OpenCV calls on the same images in the same run. main() checks
// every pair for equal results (or the stated tolerance) before timing.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv2/adapters.h"
#include "imgt/filter/filter.h"
#include "imgt/filter/threshold.h"
#include "imgt/lut.h"
#include "imgt/utils/position.h"
#include "imgt/utils/scale.h"
#include "imgt/utils/utils.h"

#include "benchUtil.h"

namespace {

using bench::same;
using bench::wrap;

using imgt::ImageT2;
using imgt::Rect;
using P = imgt::PointT<int>;
using U16 = unsigned short;
namespace flt = imgt::filter;
namespace ut = imgt::utils;

constexpr int kW = 3000; // panoramic-like
constexpr int kH = 1500;

// Smooth gradients, a few sharp edges, Gaussian noise, hot and dead pixels.
ImageT2<U16> makePan()
{
    std::mt19937 rng(20261216);
    std::normal_distribution<double> noise(0.0, 25.0);
    ImageT2<U16> img(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            double v = 1500 + 900 * std::sin(x * 0.003) * std::cos(y * 0.004) + 0.3 * x - 0.2 * y;
            if (x > 1200 && x < 1300)
                v += 1200; // an implant-like edge
            if (y > 700 && y < 720)
                v -= 600;
            v += noise(rng);
            img.at(x, y) = static_cast<U16>(std::min(std::max(v, 0.0), 4095.0));
        }
    std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1);
    for (int i = 0; i < 200; ++i) {
        img.at(px(rng), py(rng)) = 4095;
        img.at(px(rng), py(rng)) = 0;
    }
    return img;
}

const ImageT2<U16>& pan()
{
    static const ImageT2<U16> img = makePan();
    return img;
}

const ImageT2<float>& panFloat()
{
    static const ImageT2<float> img = [] {
        ImageT2<float> f(kW, kH);
        const ImageT2<U16>& s = pan();
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                f.at(x, y) = static_cast<float>(s.at(x, y)) + 1.0f;
        return f;
    }();
    return img;
}

// Largest absolute difference must not exceed tol.
void require(const cv::Mat& a, const cv::Mat& b, double tol, const char* what)
{
    const double d = a.size() == b.size() && a.type() == b.type() ? cv::norm(a, b, cv::NORM_INF) : 1e30;
    if (!(d <= tol)) {
        std::fprintf(stderr, "%s: results differ (%g)\n", what, d);
        std::abort();
    }
    std::fprintf(stderr, "check %-28s max diff %g\n", what, d);
}

template <typename T>
void require(const ImageT2<T>& ours, const cv::Mat& ref, double tol, const char* what)
{
    require(wrap(ours), ref, tol, what);
}

// scaleTo's linear map as OpenCV computes it: clamp, then a * v + b.
constexpr U16 kMin = 100, kMax = 4000;
const double kA = 65535.0 / (kMax - kMin);
const double kB = -kMin * kA;

void refLinear(const cv::Mat& src, cv::Mat& tmp, cv::Mat& dst)
{
    cv::max(src, kMin, tmp);
    cv::min(tmp, kMax, tmp);
    tmp.convertTo(dst, CV_16U, kA, kB);
}

void checkAll()
{
    const ImageT2<U16>& s = pan();
    cv::Mat tmp, ref;
    {
        ImageT2<U16> ours;
        flt::scaleTo<U16, U16>(s, ours, kMin, kMax, 0, 65535, 1.0, P(0, 0), Rect::null());
        refLinear(wrap(s), tmp, ref);
        require(ours, ref, 1, "B4 scaleTo linear"); // rounding half up vs half even
        flt::scaleTo<U16, U16>(s, ours, kMin, kMax, 0, 65535, 2.0, P(0, 0), Rect::null());
        imgt::LutT<U16> lut;
        lut.assignGamma(kMin, kMax, 0, 65535, 2.0, 65536);
        ImageT2<U16> viaLut(s, imgt::CopyKind::Copy);
        lut.applyTo(viaLut, Rect::null());
        require(ours, wrap(viaLut), 1, "B4 scaleTo gamma vs LUT");
    }
    {
        ImageT2<U16> ours;
        flt::invertUnsigned<U16, U16>(s, ours, 4095, P(0, 0), Rect::null());
        cv::subtract(cv::Scalar(4095), wrap(s), ref);
        require(ours, ref, 0, "B5 invertUnsigned");
    }
    {
        ImageT2<U16> ours(s, imgt::CopyKind::Copy);
        flt::thresholdHigh<U16>(ours, 3000, 3000, Rect::null());
        cv::min(wrap(s), 3000, ref);
        require(ours, ref, 0, "B6 thresholdHigh");
    }
    {
        ImageT2<float> ours;
        flt::logTo<float, float>(panFloat(), ours, P(0, 0), Rect::null());
        cv::log(wrap(panFloat()), ref);
        require(ours, ref, 1e-4, "B7 logTo");
    }
    {
        const ImageT2<float>& f = panFloat();
        cv::pyrDown(wrap(f), ref);
        require(imgt::cv::pyrDown(f, imgt::Size{0, 0}), ref, 0, "B8 pyrDown");
        cv::pyrUp(wrap(f), ref);
        require(imgt::cv::pyrUp(f, imgt::Size{0, 0}), ref, 0, "B8 pyrUp");
        cv::medianBlur(wrap(s), ref, 5);
        require(imgt::cv::filterMedian(s, 5), ref, 0, "B8 filterMedian 5");
        cv::resize(wrap(f), ref, cv::Size(kW * 120 / 99, kH * 120 / 99), 0, 0, cv::INTER_LANCZOS4);
        require(imgt::cv::resize(f, imgt::Size{kW * 120 / 99, kH * 120 / 99}, imgt::cv::INTERP_LANCZOS4), ref, 0,
                "B8 resize Lanczos");
    }
    {
        ImageT2<U16> ours(s, imgt::CopyKind::Copy);
        ut::bin2image<int>(ours);
        cv::resize(wrap(s), ref, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        require(ours, ref, 1, "B19 bin2image"); // floor vs rounded mean
        ImageT2<U16> skipped((kW + 3) / 4, (kH + 3) / 4);
        ut::copyWithSkip(s, s.box(), skipped, P(0, 0), 4, 4);
        cv::resize(wrap(s), ref, cv::Size((kW + 3) / 4, (kH + 3) / 4), 0, 0, cv::INTER_NEAREST);
        require(skipped, ref, 0, "B19 copyWithSkip");
        cv::Point loc;
        cv::minMaxLoc(wrap(panFloat()), nullptr, nullptr, nullptr, &loc);
        const P p = ut::maxPos(panFloat(), Rect::null());
        if (p.x != loc.x || p.y != loc.y) {
            std::fprintf(stderr, "B19 maxPos differs\n");
            std::abort();
        }
        ImageT2<U16> mean;
        ut::filterMeanHoriz(s, mean, 11, Rect::null());
        cv::blur(wrap(s), ref, cv::Size(11, 1));
        require(ImageT2<U16>(mean, Rect(5, 0, kW - 10, kH)), ref(cv::Rect(5, 0, kW - 10, kH)), 1,
                "B19 filterMeanHoriz inner");
        ImageT2<U16> cols(s, imgt::CopyKind::Copy);
        ut::removeColumns(cols, imgt::RangeT<int>(1000, 1100));
        cv::hconcat(wrap(s).colRange(0, 1000), wrap(s).colRange(1100, kW), ref);
        require(cols, ref, 0, "B19 removeColumns");
    }
}

void setRate(benchmark::State& st)
{
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(kW) * kH);
}

// B4
void B4_scaleTo_linear_ours(benchmark::State& st)
{
    ImageT2<U16> tgt(kW, kH);
    for (auto _ : st)
        flt::scaleTo<U16, U16>(pan(), tgt, kMin, kMax, 0, 65535, 1.0, P(0, 0), Rect::null());
    setRate(st);
}
void B4_scaleTo_linear_cv(benchmark::State& st)
{
    cv::Mat tmp, dst;
    for (auto _ : st)
        refLinear(wrap(pan()), tmp, dst);
    setRate(st);
}
void B4_scaleTo_gamma_ours(benchmark::State& st)
{
    ImageT2<U16> tgt(kW, kH);
    for (auto _ : st)
        flt::scaleTo<U16, U16>(pan(), tgt, kMin, kMax, 0, 65535, 2.0, P(0, 0), Rect::null());
    setRate(st);
}
void B4_scaleTo_gamma_lut(benchmark::State& st)
{
    ImageT2<U16> tgt(kW, kH);
    for (auto _ : st) {
        imgt::LutT<U16> lut;
        lut.assignGamma(kMin, kMax, 0, 65535, 2.0, 65536);
        lut.applyTo(pan(), tgt);
    }
    setRate(st);
}

// B5
void B5_invertUnsigned_ours(benchmark::State& st)
{
    ImageT2<U16> tgt(kW, kH);
    for (auto _ : st)
        flt::invertUnsigned<U16, U16>(pan(), tgt, 4095, P(0, 0), Rect::null());
    setRate(st);
}
void B5_invertUnsigned_cv(benchmark::State& st)
{
    cv::Mat dst(kH, kW, CV_16U);
    for (auto _ : st)
        cv::subtract(cv::Scalar(4095), wrap(pan()), dst);
    setRate(st);
}

// B6
void B6_thresholdHigh_ours(benchmark::State& st)
{
    ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
    for (auto _ : st)
        flt::thresholdHigh<U16>(img, 3000, 3000, Rect::null());
    setRate(st);
}
void B6_thresholdHigh_cv(benchmark::State& st)
{
    ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
    cv::Mat m = wrap(img);
    for (auto _ : st)
        cv::min(m, 3000, m);
    setRate(st);
}

// B7
void B7_logTo_ours(benchmark::State& st)
{
    ImageT2<float> tgt(kW, kH);
    for (auto _ : st)
        flt::logTo<float, float>(panFloat(), tgt, P(0, 0), Rect::null());
    setRate(st);
}
void B7_logTo_cv(benchmark::State& st)
{
    cv::Mat dst(kH, kW, CV_32F);
    for (auto _ : st)
        cv::log(wrap(panFloat()), dst);
    setRate(st);
}

// B8
void B8_pyrDown_ours(benchmark::State& st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(imgt::cv::pyrDown(panFloat(), imgt::Size{0, 0}));
    setRate(st);
}
void B8_pyrDown_cv(benchmark::State& st)
{
    for (auto _ : st) {
        cv::Mat dst((kH + 1) / 2, (kW + 1) / 2, CV_32F);
        cv::pyrDown(wrap(panFloat()), dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}
void B8_pyrUp_ours(benchmark::State& st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(imgt::cv::pyrUp(panFloat(), imgt::Size{0, 0}));
    setRate(st);
}
void B8_pyrUp_cv(benchmark::State& st)
{
    for (auto _ : st) {
        cv::Mat dst(kH * 2, kW * 2, CV_32F);
        cv::pyrUp(wrap(panFloat()), dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}
void B8_filterMedian_ours(benchmark::State& st)
{
    ImageT2<U16> tgt(kW, kH);
    const int a = static_cast<int>(st.range(0));
    for (auto _ : st)
        imgt::cv::filterMedian(pan(), tgt, a);
    setRate(st);
}
void B8_filterMedian_cv(benchmark::State& st)
{
    cv::Mat dst(kH, kW, CV_16U);
    const int a = static_cast<int>(st.range(0));
    for (auto _ : st)
        cv::medianBlur(wrap(pan()), dst, a);
    setRate(st);
}
void B8_resize_ours(benchmark::State& st)
{
    const imgt::Size up{kW * 120 / 99, kH * 120 / 99};
    for (auto _ : st) {
        const ImageT2<float> big = imgt::cv::resize(panFloat(), up, imgt::cv::INTERP_LANCZOS4);
        benchmark::DoNotOptimize(imgt::cv::resize(big, imgt::Size{kW, kH}, imgt::cv::INTERP_LANCZOS4));
    }
    setRate(st);
}
void B8_resize_cv(benchmark::State& st)
{
    for (auto _ : st) {
        cv::Mat big(kH * 120 / 99, kW * 120 / 99, CV_32F), back(kH, kW, CV_32F);
        cv::resize(wrap(panFloat()), big, big.size(), 0, 0, cv::INTER_LANCZOS4);
        cv::resize(big, back, back.size(), 0, 0, cv::INTER_LANCZOS4);
        benchmark::DoNotOptimize(back.data);
    }
    setRate(st);
}

// B19 (in-place operations copy their input inside the timed loop on both sides)
void B19_bin2image_ours(benchmark::State& st)
{
    for (auto _ : st) {
        ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
        ut::bin2image<int>(img);
        benchmark::DoNotOptimize(img.origin());
    }
    setRate(st);
}
void B19_bin2image_cv(benchmark::State& st)
{
    for (auto _ : st) {
        cv::Mat img = wrap(pan()).clone(), dst;
        cv::resize(img, dst, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}
void B19_copyWithSkip_ours(benchmark::State& st)
{
    ImageT2<U16> tgt((kW + 3) / 4, (kH + 3) / 4);
    for (auto _ : st)
        ut::copyWithSkip(pan(), pan().box(), tgt, P(0, 0), 4, 4);
    setRate(st);
}
void B19_copyWithSkip_cv(benchmark::State& st)
{
    cv::Mat dst((kH + 3) / 4, (kW + 3) / 4, CV_16U);
    for (auto _ : st)
        cv::resize(wrap(pan()), dst, dst.size(), 0, 0, cv::INTER_NEAREST);
    setRate(st);
}
void B19_maxPos_ours(benchmark::State& st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(ut::maxPos(panFloat(), Rect::null()));
    setRate(st);
}
void B19_maxPos_cv(benchmark::State& st)
{
    cv::Point loc;
    for (auto _ : st) {
        cv::minMaxLoc(wrap(panFloat()), nullptr, nullptr, nullptr, &loc);
        benchmark::DoNotOptimize(loc);
    }
    setRate(st);
}
void B19_filterMeanHoriz_ours(benchmark::State& st)
{
    ImageT2<U16> tgt;
    for (auto _ : st)
        ut::filterMeanHoriz(pan(), tgt, 11, Rect::null());
    setRate(st);
}
void B19_filterMeanHoriz_cv(benchmark::State& st)
{
    cv::Mat dst;
    for (auto _ : st)
        cv::blur(wrap(pan()), dst, cv::Size(11, 1));
    setRate(st);
}
void B19_removeColumns_ours(benchmark::State& st)
{
    for (auto _ : st) {
        ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
        ut::removeColumns(img, imgt::RangeT<int>(1000, 1100));
        benchmark::DoNotOptimize(img.origin());
    }
    setRate(st);
}
void B19_removeColumns_cv(benchmark::State& st)
{
    for (auto _ : st) {
        cv::Mat img = wrap(pan()).clone(), dst;
        cv::hconcat(img.colRange(0, 1000), img.colRange(1100, kW), dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}

} // namespace

BENCHMARK(B4_scaleTo_linear_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B4_scaleTo_linear_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B4_scaleTo_gamma_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B4_scaleTo_gamma_lut)->Unit(benchmark::kMillisecond);
BENCHMARK(B5_invertUnsigned_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B5_invertUnsigned_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B6_thresholdHigh_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B6_thresholdHigh_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B7_logTo_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B7_logTo_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_pyrDown_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_pyrDown_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_pyrUp_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_pyrUp_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_filterMedian_ours)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_filterMedian_cv)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_resize_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B8_resize_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_bin2image_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_bin2image_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_copyWithSkip_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_copyWithSkip_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_maxPos_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_maxPos_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_filterMeanHoriz_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_filterMeanHoriz_cv)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_removeColumns_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B19_removeColumns_cv)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    checkAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
