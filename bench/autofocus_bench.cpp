// The autofocus on a 2500 x 1274 layer-stack image at magnification 2 (the drawn jaw of the autofocus
// tests at twice its size in the centred 24 mm band, a broad soft-tissue band, noise), each step of
// HovlandAutofocusImage::preprocess against its OpenCV primitive on the same input in the same run,
// checked for equal results first.
//
// - Resize_*: the band's downscale (1 / 2, linear) against cv::resize(INTER_LINEAR) to the same size.
// - Gauss_*: the 3 x 3 Gaussian of sigma 2 of the working image against cv::GaussianBlur.
// - Median9_*: the 9 x 9 median of the 0/1 mask against cv::medianBlur.
// - Otsu_*: histogram and single-level Otsu of the 8-bit working image against cv::threshold with
//   THRESH_OTSU (which builds its own histogram). Ours takes the class means in whole bins, so on the
//   noisy working image its threshold lies some bins from OpenCV's: the check runs on two separated
//   classes, which both must split alike.
// - Preprocess_Ours: the whole preprocessing (crop, downscale, 8 bits, gamma, soft-tissue removal);
//   DefineLayer_Ours: a whole layer choice on a fresh image, as the reconstruction link's receive thread
//   runs it while the unit waits for the answer. Neither has a single OpenCV counterpart.
//
// OpenCV runs single-threaded on both sides.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <vector>

#include "../tests/sensor/autofocus/jawScene.h"
#include "benchUtil.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "sensor/autofocus/Autofocus2.h"
#include "sensor/autofocus/AutofocusImage.h"
#include "utils/guarded.h"

namespace {

using imgt::ImageT2;
using U8 = unsigned char;
using U16 = unsigned short;
namespace af = vexil::sensor::autofocus;

constexpr int kW = 2500;
constexpr int kH = 1274;
constexpr double kMagnification = 2.0;

// Seeded, so every run sees the same image.
const ImageT2<U16>& scene()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> s(static_cast<unsigned long>(kW), static_cast<unsigned long>(kH),
                       imgt::InitValue<U16>(1000, true));
        s.fill(8000, imgt::Rect(1100, 0, 150, kH));
        // Low enough that the mandible lies in the lower half of the rows below the lower incisor.
        autofocus_test::drawJaw<U16>(s, 30000, 2, 1156, 583);
        std::mt19937 rng(8191u);
        std::normal_distribution<double> noise(0.0, 150.0);
        for (U16& v : s)
            v = static_cast<U16>(std::clamp(v + noise(rng), 0.0, 65535.0));
        return s;
    }();
    return img;
}

struct Steps {
    ImageT2<U16> band;   // the cropped region
    ImageT2<U8> work;    // the 8-bit working image before the soft-tissue removal
    ImageT2<U8> blurred; // its Gaussian
    ImageT2<U8> mask;    // the 0/1 mask before the median
};

const Steps& steps()
{
    static const Steps s = [] {
        Steps st;
        ImageT2<U16> input = scene();
        af::HovlandAutofocusImage a(input, kMagnification);
        a.cropImage();
        st.band = a.getCroppedImage();
        a.resizeImage();
        st.work = a.convertTo8Bit();
        imgt::cv::filterGauss(st.work, st.blurred, 2.0, 2.0, 3, 3);
        cv::Mat m;
        cv::threshold(bench::wrap(st.blurred), m, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU);
        st.mask = ImageT2<U8>(static_cast<unsigned long>(m.cols), static_cast<unsigned long>(m.rows));
        for (int y = 0; y < m.rows; ++y)
            std::copy(m.ptr<U8>(y), m.ptr<U8>(y) + m.cols, &st.mask.at(0, static_cast<unsigned long>(y)));
        return st;
    }();
    return s;
}

void setPixels(benchmark::State& st, const imgt::Rect& r)
{
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * r.w() * r.h());
}

// ---- downscale ----------------------------------------------------------------------------------

// The band's sides halved and rounded, as the downscale sizes its result.
cv::Size halfSize()
{
    const imgt::Rect b = steps().band.box();
    return cv::Size(static_cast<int>(b.w() * 0.5 + 0.5), static_cast<int>(b.h() * 0.5 + 0.5));
}

void BM_Resize_Ours(benchmark::State& st)
{
    ImageT2<U16> input = scene();
    af::HovlandAutofocusImage a(input, kMagnification);
    a.cropImage();
    a.resizeImage();
    cv::Mat ref;
    cv::resize(bench::wrap(steps().band), ref, halfSize(), 0, 0, cv::INTER_LINEAR);
    bench::require(bench::same(a.getResizedImage(), ref), "resize");
    for (auto _ : st) {
        a.resizeImage();
        benchmark::DoNotOptimize(a.getResizedImage().origin());
    }
    setPixels(st, steps().band.box());
}

void BM_Resize_OpenCVResize(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(steps().band);
    cv::Mat out;
    for (auto _ : st) {
        cv::resize(in, out, halfSize(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, steps().band.box());
}

// ---- Gaussian -----------------------------------------------------------------------------------

void BM_Gauss_Ours(benchmark::State& st)
{
    ImageT2<U8> out;
    imgt::cv::filterGauss(steps().work, out, 2.0, 2.0, 3, 3);
    cv::Mat ref;
    cv::GaussianBlur(bench::wrap(steps().work), ref, cv::Size(3, 3), 2.0, 2.0);
    bench::require(bench::same(out, ref), "gauss");
    for (auto _ : st) {
        imgt::cv::filterGauss(steps().work, out, 2.0, 2.0, 3, 3);
        benchmark::DoNotOptimize(out.origin());
    }
    setPixels(st, steps().work.box());
}

void BM_Gauss_OpenCVGaussianBlur(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(steps().work);
    cv::Mat out;
    for (auto _ : st) {
        cv::GaussianBlur(in, out, cv::Size(3, 3), 2.0, 2.0);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, steps().work.box());
}

// ---- median -------------------------------------------------------------------------------------

void BM_Median9_Ours(benchmark::State& st)
{
    ImageT2<U8> out = steps().mask.clone();
    imgt::cv::filterMedianT1(out, imgt::Rect(), 9);
    cv::Mat ref;
    cv::medianBlur(bench::wrap(steps().mask), ref, 9);
    bench::require(bench::same(out, ref), "median 9");
    for (auto _ : st) {
        st.PauseTiming();
        out = steps().mask.clone();
        st.ResumeTiming();
        imgt::cv::filterMedianT1(out, imgt::Rect(), 9);
        benchmark::DoNotOptimize(out.origin());
    }
    setPixels(st, steps().mask.box());
}

void BM_Median9_OpenCVMedianBlur(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(steps().mask);
    cv::Mat out;
    for (auto _ : st) {
        cv::medianBlur(in, out, 9);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, steps().mask.box());
}

// ---- Otsu ---------------------------------------------------------------------------------------

unsigned char ourOtsu(af::AutofocusImage& a, const ImageT2<U8>& img)
{
    imgt::HistogramT<U8> hist;
    hist.make(img);
    return a.otsu(hist).front();
}

void BM_Otsu_Ours(benchmark::State& st)
{
    ImageT2<U16> input = scene();
    af::HovlandAutofocusImage a(input, kMagnification);
    // Checked on two classes with a gap between them, where both must split alike: on the noisy working
    // image the whole-bin class means put ours some bins from OpenCV's.
    ImageT2<U8> twoClasses(64, 64, imgt::InitValue<U8>(30, true));
    twoClasses.fill(190, imgt::Rect(0, 0, 64, 20));
    cv::Mat byCv, byOurs;
    cv::threshold(bench::wrap(twoClasses), byCv, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::threshold(bench::wrap(twoClasses), byOurs, ourOtsu(a, twoClasses), 255, cv::THRESH_BINARY);
    bench::require(cv::countNonZero(byOurs != byCv) == 0, "otsu");
    for (auto _ : st)
        benchmark::DoNotOptimize(ourOtsu(a, steps().work));
    setPixels(st, steps().work.box());
}

void BM_Otsu_OpenCVThresholdOtsu(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(steps().work);
    cv::Mat out;
    for (auto _ : st)
        benchmark::DoNotOptimize(cv::threshold(in, out, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
    setPixels(st, steps().work.box());
}

// ---- whole steps --------------------------------------------------------------------------------

void BM_Preprocess_Ours(benchmark::State& st)
{
    ImageT2<U16> input = scene();
    for (auto _ : st) {
        af::HovlandAutofocusImage a(input, kMagnification);
        a.preprocess();
        benchmark::DoNotOptimize(a.getImage().origin());
    }
    setPixels(st, scene().box());
}

void BM_DefineLayer_Ours(benchmark::State& st)
{
    ImageT2<U16> input = scene();
    {
        af::Autofocus2 check(vexil::Sptr<af::AutofocusImage>(new af::HovlandAutofocusImage(input, kMagnification)));
        bench::require(check.defineLayer() != 0, "defineLayer finds the drawn jaw");
    }
    for (auto _ : st) {
        af::Autofocus2 a(vexil::Sptr<af::AutofocusImage>(new af::HovlandAutofocusImage(input, kMagnification)));
        benchmark::DoNotOptimize(a.defineLayer());
    }
    setPixels(st, scene().box());
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_Resize_Ours", BM_Resize_Ours, {}},
    {"BM_Resize_OpenCVResize", BM_Resize_OpenCVResize, {}},
    {"BM_Gauss_Ours", BM_Gauss_Ours, {}},
    {"BM_Gauss_OpenCVGaussianBlur", BM_Gauss_OpenCVGaussianBlur, {}},
    {"BM_Median9_Ours", BM_Median9_Ours, {}},
    {"BM_Median9_OpenCVMedianBlur", BM_Median9_OpenCVMedianBlur, {}},
    {"BM_Otsu_Ours", BM_Otsu_Ours, {}},
    {"BM_Otsu_OpenCVThresholdOtsu", BM_Otsu_OpenCVThresholdOtsu, {}},
    {"BM_Preprocess_Ours", BM_Preprocess_Ours, {}},
    {"BM_DefineLayer_Ours", BM_DefineLayer_Ours, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
