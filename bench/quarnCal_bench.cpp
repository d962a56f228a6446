// The flat panel's correction on full 2176 x 1792 frames: a dark offset of about 1000 with noise, an
// exposure of 1000 .. 9000 above it, a gain map around 1 and scattered bad pixels.
//
// - CalibratedImage_*: makeCalibratedImage ((raw - offset) x gain, rounded and held in 16 bits, then
//   the bad-pixel repair) without bad pixels (argument 0) and with 2000 (argument 1), against the
//   same arithmetic as cv::subtract (to float), cv::multiply and convertTo. OpenCV rounds half to
//   even, the panel half up: results may differ by 1.
// - LimitImageLevel_Ours, GainAndBadMap_Ours, PreprocessImage_Ours: the dynamic-range limit at 4000
//   over an image with 500 isolated bright pixels and 40 saturated blocks, the gain and bad maps of
//   a flat-field capture, and the crop, signal offset and the fixed chain (the panel's settings,
//   DICE2 on) end to end. No reference: times to follow.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/QuarnChainIni.h"
#include "benchIni.h"
#include "benchUtil.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "sensor/quarn/calMaps.h"
#include "sensor/quarn/imageCorrection.h"
#include "sensor/quarn/quarnPreprc.h"

namespace {

using imgt::ImageT2;
using U16 = unsigned short;
using Bad = ImageT2<unsigned char>;

constexpr int kW = 2176;
constexpr int kH = 1792;

void setPixels(benchmark::State& st)
{
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

struct Frames {
    ImageT2<U16> offset{kW, kH};
    ImageT2<U16> raw{kW, kH};
    ImageT2<U16> flat{kW, kH};
    ImageT2<float> gain{kW, kH};
    Bad none{kW, kH, imgt::InitValue<unsigned char>(0, true)};
    Bad some{kW, kH, imgt::InitValue<unsigned char>(0, true)};

    Frames()
    {
        std::mt19937 rng(20261216u);
        std::normal_distribution<double> noise(0.0, 20.0);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const auto ux = static_cast<unsigned long>(x);
                const auto uy = static_cast<unsigned long>(y);
                const double dark = 1000 + noise(rng);
                const double g = 1.0 + 0.1 * std::sin(x * 0.01) * std::cos(y * 0.013);
                offset.at(ux, uy) = static_cast<U16>(dark);
                raw.at(ux, uy) = static_cast<U16>(dark + (1000 + 8000.0 * x / kW) / g);
                flat.at(ux, uy) = static_cast<U16>(dark + 6000 / g + noise(rng));
                gain.at(ux, uy) = static_cast<float>(g);
            }
        std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1);
        for (int i = 0; i < 2000; ++i)
            some.at(static_cast<unsigned long>(px(rng)), static_cast<unsigned long>(py(rng))) = 1;
        for (int i = 0; i < 300; ++i) // dead pixels of the flat-field capture
            flat.at(static_cast<unsigned long>(px(rng)), static_cast<unsigned long>(py(rng))) = 1000;
        raw.attrib().pixelUm = 139;
        raw.attrib().pixelMax = 16383;
    }
};

const Frames& frames()
{
    static const Frames f;
    return f;
}

void referenceCorrection(const Frames& f, cv::Mat& diff, cv::Mat& prod, cv::Mat& out)
{
    cv::subtract(bench::wrap(f.raw), bench::wrap(f.offset), diff, cv::noArray(), CV_32F);
    cv::multiply(diff, bench::wrap(f.gain), prod);
    prod.convertTo(out, CV_16U);
}

void calibratedPair(benchmark::State& st, bool ours)
{
    const Frames& f = frames();
    const Bad& bad = st.range(0) ? f.some : f.none;
    ImageT2<U16> out;
    cv::Mat diff, prod, ref;
    vexil::sensor::quarn::makeCalibratedImage(f.raw, f.offset, f.gain, f.none, out);
    referenceCorrection(f, diff, prod, ref);
    bench::require(bench::within(out, ref, 1.0), "corrected image");
    for (auto _ : st) {
        if (ours) {
            vexil::sensor::quarn::makeCalibratedImage(f.raw, f.offset, f.gain, bad, out);
            benchmark::DoNotOptimize(out.origin());
        } else {
            referenceCorrection(f, diff, prod, ref);
            benchmark::DoNotOptimize(ref.data);
        }
    }
    setPixels(st);
}

void BM_CalibratedImage_Ours(benchmark::State& st) { calibratedPair(st, true); }
void BM_CalibratedImage_OpenCVSubtractMultiply(benchmark::State& st) { calibratedPair(st, false); }

void BM_LimitImageLevel_Ours(benchmark::State& st)
{
    ImageT2<U16> scene(kW, kH, imgt::InitValue<U16>(1000, true));
    std::mt19937 rng(7u);
    std::uniform_int_distribution<int> px(8, kW - 9), py(8, kH - 9);
    for (int i = 0; i < 500; ++i)
        scene.at(static_cast<unsigned long>(px(rng)), static_cast<unsigned long>(py(rng))) = 6000;
    for (int i = 0; i < 40; ++i)
        scene.fill(6000, imgt::Rect(px(rng) - 8, py(rng) - 8, 16, 16));
    ImageT2<U16> img = scene.clone();
    Bad bad = frames().none.clone();
    for (auto _ : st) {
        st.PauseTiming();
        std::copy(scene.begin(), scene.end(), img.begin());
        bad.fill(0);
        st.ResumeTiming();
        vexil::sensor::quarn::limitImageLevel(img, bad, 4000);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st);
}

void BM_GainAndBadMap_Ours(benchmark::State& st)
{
    const Frames& f = frames();
    ImageT2<float> gain;
    Bad bad;
    for (auto _ : st) {
        vexil::sensor::quarn::makeGainAndBadMap(f.flat, f.offset, gain, bad);
        benchmark::DoNotOptimize(gain.origin());
    }
    setPixels(st);
}

void BM_PreprocessImage_Ours(benchmark::State& st)
{
    static const bench::TempIni config(vexil::test::kQuarnChainIni);
    const Frames& f = frames();
    ImageT2<U16> calibrated;
    vexil::sensor::quarn::makeCalibratedImage(f.raw, f.offset, f.gain, f.none, calibrated);
    ImageT2<U16> out;
    bench::require(vexil::sensor::quarn::preprocessImage(calibrated, 2.56, imgt::Rect(0, 0, 302, 249), true, out) == 0,
                   "preprocessing");
    for (auto _ : st) {
        vexil::sensor::quarn::preprocessImage(calibrated, 2.56, imgt::Rect(0, 0, 302, 249), true, out);
        benchmark::DoNotOptimize(out.origin());
    }
    setPixels(st);
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_CalibratedImage_Ours", BM_CalibratedImage_Ours, {0, 1}},
    {"BM_CalibratedImage_OpenCVSubtractMultiply", BM_CalibratedImage_OpenCVSubtractMultiply, {0}},
    {"BM_LimitImageLevel_Ours", BM_LimitImageLevel_Ours, {}},
    {"BM_GainAndBadMap_Ours", BM_GainAndBadMap_Ours, {}},
    {"BM_PreprocessImage_Ours", BM_PreprocessImage_Ours, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
