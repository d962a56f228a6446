// The legacy S-curve search and logarithm on a pan-sized image (9000 x 1500, 16 bits):
// - ScurveSearch: ImageProcess::determineScurveLut over the whole image with limits no image meets,
//   so it runs its full 32 passes, against one LutT::applyTo pass of the table it returns (the work a
//   single mapping of the image costs).
// - Logarithm: ImageProcess::doLogarithm on a copy of the image against cv::log on a float copy,
//   scaled back to 16 bits (the same table formula: (ln(v + 20) - ln 20) x 65535 / (ln 65555 - ln 20)).
// Pairs are named <Name>_Ours and <Name>_Ref; each pair is checked before timing.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/VexilPreProcess.h"

#include "benchCommon.h"
#include "benchUtil.h"

namespace {

using U16 = unsigned short;

constexpr int kW = 9000;
constexpr int kH = 1500;

const imgt::ImageT2<U16>& input()
{
    static const imgt::ImageT2<U16> img = bench::makeAnatomy(kW, kH, 65535);
    return img;
}

void setRate(benchmark::State& st)
{
    st.counters["MPixel/s"] =
        benchmark::Counter(static_cast<double>(kW) * kH * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- S-curve search

vexil::Scurve curve()
{
    vexil::Scurve c;
    c.mode = 0;
    c.points = {{0, 0}, {2006, 1924}, {2088, 2170}, {4095, 4095}};
    c.inputPerCent = 0.001;
    c.outputPerCent = 0.3;
    return c;
}

// Limits no image meets: every pass is too dark and too bright.
vexil::ScurveConf conf()
{
    vexil::ScurveConf c;
    c.clipLowMin = 4000;
    c.clipHighMax = 100;
    return c;
}

imgt::LutT<U16> search()
{
    imgt::LutT<U16> lut;
    int shift = 0;
    vexil::ImageProcess::determineScurveLut(input(), input().box(), conf(), curve(), lut, shift);
    return lut;
}

void scurveOurs(benchmark::State& st)
{
    for (auto _ : st) {
        imgt::LutT<U16> lut = search();
        benchmark::DoNotOptimize(lut.table().data());
    }
    setRate(st);
}

void scurveRef(benchmark::State& st)
{
    const imgt::LutT<U16> lut = search();
    imgt::ImageT2<U16> out(kW, kH);
    for (auto _ : st) {
        lut.applyTo(input(), out);
        benchmark::DoNotOptimize(&out.at(0, 0));
    }
    setRate(st);
}

// ---- Logarithm

std::vector<U16> plainCopy()
{
    std::vector<U16> px(static_cast<std::size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
        std::memcpy(px.data() + static_cast<std::size_t>(y) * kW, &input().at(0, static_cast<unsigned long>(y)),
                    sizeof(U16) * kW);
    return px;
}

void logOurs(benchmark::State& st)
{
    const std::vector<U16> src = plainCopy();
    std::vector<U16> work(src.size());
    for (auto _ : st) {
        std::memcpy(work.data(), src.data(), src.size() * sizeof(U16));
        vexil::ImageProcess::doLogarithm(work.data(), kW, kH);
        benchmark::DoNotOptimize(work.data());
    }
    setRate(st);
}

void logRef(const cv::Mat& src, cv::Mat& f, cv::Mat& dst)
{
    const double l20 = std::log(20.0);
    const double scale = 65535.0 / (std::log(65555.0) - l20);
    src.convertTo(f, CV_32F, 1.0, 20.0);
    cv::log(f, f);
    f.convertTo(dst, CV_16U, scale, -l20 * scale);
}

void logRefBench(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(input());
    cv::Mat f, dst;
    for (auto _ : st) {
        logRef(src, f, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}

const struct Pair {
    const char* name;
    void (*fn)(benchmark::State&);
} kPairs[] = {
    {"ScurveSearch_Ours", scurveOurs},
    {"ScurveSearch_Ref", scurveRef},
    {"Logarithm_Ours", logOurs},
    {"Logarithm_Ref", logRefBench},
};

// ---- Checks before timing

void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

void checkAll()
{
    // The search leaves the image alone and returns a full table; the reference maps with that table.
    const imgt::ImageT2<U16> before = input().clone();
    const imgt::LutT<U16> lut = search();
    if (lut.table().size() != 65536 || !bench::same(input(), bench::wrap(before)))
        fail("determineScurveLut must keep the image and return 65536 entries");
    imgt::ImageT2<U16> mapped(kW, kH);
    lut.applyTo(input(), mapped);
    for (int y = 0; y < kH; y += 97)
        for (int x = 0; x < kW; x += 89)
            if (mapped.at(x, y) != lut.table()[input().at(x, y)])
                fail("applyTo does not map through the searched table");

    // The table truncates where the float reference rounds: at most 1 apart.
    std::vector<U16> px = plainCopy();
    vexil::ImageProcess::doLogarithm(px.data(), kW, kH);
    cv::Mat f, ref;
    logRef(bench::wrap(input()), f, ref);
    const cv::Mat ours(kH, kW, CV_16UC1, px.data());
    if (cv::norm(ours, ref, cv::NORM_INF) > 1)
        fail("doLogarithm differs from cv::log by more than 1");
}

} // namespace

int main(int argc, char** argv)
{
    for (const Pair& p : kPairs)
        benchmark::RegisterBenchmark(p.name, p.fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    return bench::runChecked(argc, argv, checkAll);
}
