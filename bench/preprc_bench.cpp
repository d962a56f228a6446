// The flat mask, the exposure-quality median and the autolevel filter on a 3000 x 1500 16-bit
// panoramic-like image (smooth shading, sharp-edged blocks, noise, a saturated band, dead and hot
// pixels), each against OpenCV on the same image in the same run, checked for equal results first.
//
// - FlatMask_*: FlatMask::calculateMask at 100 um (filtered at a third of the size) and at 300 um
//   (in place), against the same chain of OpenCV calls (resize, 2 Gaussian, subtract, 2 Sobel,
//   magnitude, divide, Gaussian, 2 compare, resize back) followed by our saturation step, which
//   has no OpenCV counterpart. FlatMaskSaturation_* times that step alone against a plain walk
//   over the pixels (the same mask, checked first).
// - MaskedMedian_*: the median of the pixels under a flat mask, histogram and cumulative scan,
//   against cv::calcHist with the mask (65536 bins) and the same scan.
// - Autolev_*: the autolevel filter's whole-image path (invert, scale and invert every value once, as
//   a table, with the histogram taken from the source's) and its masked table path, and for a linear
//   curve cv::normalize(NORM_MINMAX).
//
// OpenCV runs single-threaded on both sides.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "benchUtil.h"
#include "imgt/filter/flatMask.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "preprc/xqv.h"
#include "preprc/xqvCalculatorZyrex.h"
#include "preprc2/autolevFilter.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::filter::FlatMask;
using U16 = unsigned short;
using U8 = unsigned char;

constexpr int kW = 3000;
constexpr int kH = 1500;
constexpr unsigned short kTgtMax = 4095;

// Seeded, so every run sees the same image.
ImageT2<U16> makeScene(double pixelUm)
{
    std::mt19937 rng(20240611u);
    std::normal_distribution<double> noise(0.0, 40.0);
    ImageT2<U16> img(static_cast<unsigned long>(kW), static_cast<unsigned long>(kH));
    img.attrib().pixelUm = pixelUm;
    for (int y = 0; y < kH; ++y) {
        U16* p = &img.at(0, static_cast<unsigned long>(y));
        const double row = 9000 + 6000 * std::exp(-std::pow((y - kH * 0.55) / (kH * 0.25), 2));
        for (int x = 0; x < kW; ++x) {
            double v = row + 2500 * std::sin(x * 0.013) * std::cos(y * 0.017) + 1500 * std::sin(x * 0.002);
            if ((x / 300) % 2 == 1 && (y / 250) % 3 == 1)
                v += 4000; // sharp-edged blocks
            v += noise(rng);
            if (y < kH / 10)
                v = 60000; // saturated band of direct exposure
            p[x] = static_cast<U16>(std::clamp(v, 0.0, 65535.0));
        }
    }
    std::uniform_int_distribution<int> px(0, kW - 1), py(kH / 10, kH - 1);
    for (int i = 0; i < 2000; ++i)
        img.at(static_cast<unsigned long>(px(rng)), static_cast<unsigned long>(py(rng))) = i % 2 ? 65535 : 0;
    img.attrib().pixelMax = 65535;
    return img;
}

// The settings the exposure-quality value uses for a 48 um line-sensor image.
FlatMask::Config maskConfig()
{
    vexil::preprc::XqvCalculatorZyrex4Kestra calc;
    calc.bin = 1;
    calc.div = 1;
    calc.prog = 5200;
    calc.init();
    return calc.config.flatMask;
}

// The saturation step pixel by pixel in raster order: a run of values within 1 of its first value
// loses its pixels from the len-th on, the len - 1 before that one included.
void referenceSaturation(const cv::Mat& src, cv::Mat& mask, long long len)
{
    CV_Assert(mask.isContinuous() && mask.size() == src.size());
    U8* m = mask.data;
    int ref = -10;
    long long count = 0;
    for (int y = 0; y < src.rows; ++y) {
        const U16* in = src.ptr<U16>(y);
        for (int x = 0; x < src.cols; ++x, ++m) {
            const int v = in[x];
            if (v < ref - 1 || v > ref + 1) {
                ref = v;
                count = 1;
                continue;
            }
            if (++count > len)
                *m = 0;
            else if (count == len)
                std::memset(m - (len - 1), 0, static_cast<std::size_t>(len));
        }
    }
}

// The same chain as OpenCV calls, then our saturation step through sat: the region's mask, 0 or 1.
cv::Mat referenceMask(const ImageT2<U16>& img, double pixelUm, const FlatMask::Config& c, FlatMask& sat)
{
    const cv::Mat src = bench::wrap(img);
    cv::Mat work = src;
    if (pixelUm != 300.0) {
        const double f = pixelUm / 300.0;
        cv::resize(src, work, cv::Size(static_cast<int>(std::lround(src.cols * f)),
                                       static_cast<int>(std::lround(src.rows * f))),
                   0, 0, cv::INTER_LINEAR);
    }
    cv::Mat noDetails, noNoise, bandpass, gx, gy, edges, detailsF, byEdges, byNoise, mask, full;
    cv::GaussianBlur(work, noDetails, cv::Size(15, 15), c.lowFreqSigma, c.lowFreqSigma);
    cv::GaussianBlur(work, noNoise, cv::Size(3, 3), c.highFreqSigma, c.highFreqSigma);
    cv::subtract(noNoise, noDetails, bandpass, cv::noArray(), CV_32F);
    cv::Sobel(bandpass, gx, CV_32F, 1, 0, c.edgeKernelSize);
    cv::Sobel(bandpass, gy, CV_32F, 0, 1, c.edgeKernelSize);
    cv::magnitude(gx, gy, edges);
    noDetails.convertTo(detailsF, CV_32F);
    cv::divide(edges, detailsF, edges);
    cv::GaussianBlur(edges, edges, cv::Size(7, 7), 2.0, 2.0);
    cv::compare(edges, c.edgeThreshold, byEdges, cv::CMP_GE);
    cv::compare(noNoise, c.noiseLevel, byNoise, cv::CMP_GE);
    cv::bitwise_and(byEdges, byNoise, mask);
    cv::bitwise_and(mask, cv::Scalar(1), mask);
    if (pixelUm == 300.0)
        full = mask;
    else
        cv::resize(mask, full, src.size(), 0, 0, cv::INTER_LINEAR);
    if (!full.isContinuous())
        full = full.clone();
    sat.mask = imgt::ImageOnPosition<U8>();
    static_cast<ImageT2<U8>&>(sat.mask) = ImageT2<U8>(full.data, static_cast<unsigned long>(full.cols),
                                                       static_cast<unsigned long>(full.rows), imgt::ByReference);
    sat.excludeMaskSaturation(img);
    return full;
}

// Our mask equals the reference away from the borders (where ours repeats the inner edge values)
// but for a few pixels that float rounding puts on the other side of the threshold.
void checkFlatMask(const ImageT2<U16>& img)
{
    const FlatMask::Config c = maskConfig();
    FlatMask fm(c);
    fm.calculateMask(img, Rect::null());
    FlatMask sat(c);
    const cv::Mat ref = referenceMask(img, img.attrib().pixelUm, c, sat);
    const int border = 20;
    long differ = 0;
    long n = 0;
    for (int y = border; y < kH - border; ++y)
        for (int x = border; x < kW - border; ++x, ++n)
            differ += fm.mask.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) != ref.at<U8>(y, x);
    bench::require(differ * 10000 <= n, "flat mask");
}

void setPixels(benchmark::State& st)
{
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

void flatMaskPair(benchmark::State& st, bool ours)
{
    const double pixelUm = st.range(0);
    const ImageT2<U16> img = makeScene(pixelUm);
    checkFlatMask(img);
    const FlatMask::Config c = maskConfig();
    FlatMask fm(c);
    FlatMask sat(c);
    for (auto _ : st) {
        if (ours) {
            fm.calculateMask(img, Rect::null());
            benchmark::DoNotOptimize(fm.mask.origin());
        } else {
            cv::Mat m = referenceMask(img, pixelUm, c, sat);
            benchmark::DoNotOptimize(m.data);
        }
    }
    setPixels(st);
}

void BM_FlatMask_Ours(benchmark::State& st) { flatMaskPair(st, true); }
void BM_FlatMask_OpenCV(benchmark::State& st) { flatMaskPair(st, false); }

// Both sides start every pass from a full mask of 1s.
void saturationPair(benchmark::State& st, bool ours)
{
    const ImageT2<U16> img = makeScene(100);
    FlatMask fm(maskConfig());
    fm.mask.assign(kW, kH, imgt::InitValue<U8>(1, true));
    fm.excludeMaskSaturation(img);
    cv::Mat plain(kH, kW, CV_8U, cv::Scalar(1));
    referenceSaturation(bench::wrap(img), plain, maskConfig().saturationRunLength);
    bench::require(bench::same(fm.mask, plain), "saturation step");
    for (auto _ : st) {
        if (ours) {
            fm.mask.assign(kW, kH, imgt::InitValue<U8>(1, true));
            fm.excludeMaskSaturation(img);
            benchmark::DoNotOptimize(fm.mask.origin());
        } else {
            plain.setTo(1);
            referenceSaturation(bench::wrap(img), plain, maskConfig().saturationRunLength);
            benchmark::DoNotOptimize(plain.data);
        }
    }
    setPixels(st);
}

void BM_FlatMaskSaturation_Ours(benchmark::State& st) { saturationPair(st, true); }
void BM_FlatMaskSaturation_PlainWalk(benchmark::State& st) { saturationPair(st, false); }

// A flat mask of the scene, and the median of the pixels under it through a cumulative scan.
struct MedianSetup {
    ImageT2<U16> img = makeScene(100);
    FlatMask fm{maskConfig()};

    MedianSetup() { fm.calculateMask(img, Rect::null()); }
};

U16 cvMaskedMedian(const cv::Mat& img, const cv::Mat& mask)
{
    const int channels[] = {0};
    const int histSize[] = {65536};
    const float range[] = {0, 65536};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&img, 1, channels, mask, hist, 1, histSize, ranges);
    const float* h = hist.ptr<float>();
    double total = 0;
    for (int i = 0; i < 65536; ++i)
        total += h[i];
    const double target = 0.5 * total;
    double sum = 0;
    for (int i = 0; i < 65536; ++i) {
        sum += h[i];
        if (sum >= target)
            return static_cast<U16>(i);
    }
    return 0;
}

void maskedMedianPair(benchmark::State& st, bool ours)
{
    static const MedianSetup s;
    const cv::Mat img = bench::wrap(s.img);
    const cv::Mat mask = bench::wrap<U8>(s.fm.mask);
    vexil::preprc::Xqv x;
    bench::require(x.calculateMaskedMedian(s.img, s.fm.mask) == cvMaskedMedian(img, mask), "masked median");
    for (auto _ : st) {
        const U16 m = ours ? x.calculateMaskedMedian(s.img, s.fm.mask) : cvMaskedMedian(img, mask);
        benchmark::DoNotOptimize(m);
    }
    setPixels(st);
}

void BM_MaskedMedian_Ours(benchmark::State& st) { maskedMedianPair(st, true); }
void BM_MaskedMedian_OpenCVCalcHist(benchmark::State& st) { maskedMedianPair(st, false); }

// Autolevel without clips, so the black and white points are the image's range ends.
vexil::preprc2::AutolevFilter makeAutolev(double gamma)
{
    vexil::preprc2::AutolevFilter f(nullptr);
    f.setEnabled(true);
    f.setTgtMax(kTgtMax);
    f.clipLow = -1;
    f.clipHigh = -1;
    f.gamma = gamma;
    return f;
}

enum AutolevPath { kWhole, kTable, kNormalize };

// One filter run on a fresh copy of the scene: the whole view (whole-image path), or with a mask of
// ones (table path).
ImageT2<U16> runAutolev(const ImageT2<U16>& scene, AutolevPath path, double gamma)
{
    ImageT2<U16> img = scene.clone();
    vexil::preprc2::MaskedImage<U16> m(img);
    if (path == kTable)
        m.mask.assign(kW, kH, imgt::InitValue<U8>(1, true));
    makeAutolev(gamma).process(m);
    return img;
}

void autolevPair(benchmark::State& st, AutolevPath path)
{
    const double gamma = static_cast<double>(st.range(0));
    ImageT2<U16> scene = makeScene(100);
    scene.attrib().pixelMax = imgt::findMax(scene);
    // The two filter paths agree within the table's rounding; linear, with OpenCV's min-max stretch.
    const ImageT2<U16> whole = runAutolev(scene, kWhole, gamma);
    const ImageT2<U16> table = runAutolev(scene, kTable, gamma);
    double worst = cv::norm(bench::wrap(whole), bench::wrap(table), cv::NORM_INF);
    if (gamma == 1.0) {
        cv::Mat ref;
        cv::normalize(bench::wrap(scene), ref, 0, kTgtMax, cv::NORM_MINMAX);
        worst = std::max(worst, cv::norm(bench::wrap(whole), ref, cv::NORM_INF));
    }
    bench::require(worst <= (gamma == 1.0 ? 1.0 : 8.0), "autolevel");

    ImageT2<U16> img = scene.clone();
    const cv::Mat src = bench::wrap(scene);
    cv::Mat dst;
    const vexil::preprc2::AutolevFilter f = makeAutolev(gamma);
    vexil::preprc2::MaskedImage<U16> m(img);
    if (path == kTable)
        m.mask.assign(kW, kH, imgt::InitValue<U8>(1, true));
    for (auto _ : st) {
        if (path == kNormalize) {
            cv::normalize(src, dst, 0, kTgtMax, cv::NORM_MINMAX);
            benchmark::DoNotOptimize(dst.data);
            continue;
        }
        st.PauseTiming();
        std::copy(scene.origin(), scene.origin() + scene.dataCapasity(), img.origin());
        img.attrib().pixelMax = scene.attrib().pixelMax;
        st.ResumeTiming();
        f.process(m);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st);
}

void BM_AutolevWhole_Ours(benchmark::State& st) { autolevPair(st, kWhole); }
void BM_AutolevTable_Ours(benchmark::State& st) { autolevPair(st, kTable); }
void BM_AutolevWhole_OpenCVNormalize(benchmark::State& st) { autolevPair(st, kNormalize); }

// Arguments: pixel size in um (flat mask, 100 resampled / 300 in place) or gamma (autolevel).
const std::vector<bench::Entry> kBenchmarks = {
    {"BM_FlatMask_Ours", BM_FlatMask_Ours, {100, 300}},
    {"BM_FlatMask_OpenCV", BM_FlatMask_OpenCV, {100, 300}},
    {"BM_FlatMaskSaturation_Ours", BM_FlatMaskSaturation_Ours, {0}},
    {"BM_FlatMaskSaturation_PlainWalk", BM_FlatMaskSaturation_PlainWalk, {0}},
    {"BM_MaskedMedian_Ours", BM_MaskedMedian_Ours, {0}},
    {"BM_MaskedMedian_OpenCVCalcHist", BM_MaskedMedian_OpenCVCalcHist, {0}},
    {"BM_AutolevWhole_Ours", BM_AutolevWhole_Ours, {1, 2}},
    {"BM_AutolevTable_Ours", BM_AutolevTable_Ours, {1, 2}},
    {"BM_AutolevWhole_OpenCVNormalize", BM_AutolevWhole_OpenCVNormalize, {1}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
