// The logarithm and median filters of the configurable queue on a 12-bit pan image (3000 x 1500),
// each against its reference on the same image in the same run:
// - LogFilter: the filter (a 65536-entry table built per call, then mapped) against the same: the
//   logarithm of every 16-bit value with std::log and the same rounding into a table, then the plain
//   table loop (checked also against the logarithm computed for every pixel);
// - MedianFilter: the filter with radius 2 against cv::medianBlur 5 x 5 on a matrix over the same
//   pixels (the filter wraps that call).
// main() checks both pairs for equal results before timing. Pairs are named <Name>_Ours / <Name>_Ref.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "preprc2/logFilter.h"
#include "preprc2/medianFilter.h"

#include "benchCommon.h"
#include "benchUtil.h"

namespace {

using bench::same;
using bench::wrap;
using imgt::ImageT2;
using U16 = unsigned short;
using vexil::preprc2::LogFilter;
using vexil::preprc2::MaskedImage;
using vexil::preprc2::MedianFilter;

constexpr int kW = 3000;
constexpr int kH = 1500;
constexpr U16 kShift = 20;
constexpr U16 kTgtMax = 65535;

const ImageT2<U16>& pan()
{
    static const ImageT2<U16> img = bench::makeAnatomy(kW, kH, 4095);
    return img;
}

LogFilter logFilter()
{
    LogFilter f(nullptr);
    f.setEnabled(true);
    f.setTgtMax(kTgtMax);
    f.shift = kShift;
    return f;
}

// The filter's rule evaluated per pixel: ln(v + s) from ln(s) up, scaled so that 4095 reaches the
// target; 4095 and above give the target.
void logPerPixel(const ImageT2<U16>& src, ImageT2<U16>& dst)
{
    const double o = std::log(static_cast<double>(kShift));
    const double f = kTgtMax / (std::log(4095.0 + kShift) - o);
    for (int y = 0; y < src.h(); ++y) {
        const U16* s = &src.at(0, static_cast<unsigned long>(y));
        U16* d = &dst.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < src.w(); ++x) {
            const double v = (std::log(static_cast<double>(s[x]) + kShift) - o) * f;
            d[x] = s[x] >= 4095 ? kTgtMax : static_cast<U16>(std::clamp(v, 0.0, 65535.0) + 0.5);
        }
    }
}

MedianFilter medianFilter()
{
    MedianFilter f(nullptr);
    f.setEnabled(true);
    f.radius = 2;
    return f;
}

void setRate(benchmark::State& st)
{
    st.counters["MPixel/s"] =
        benchmark::Counter(kW * static_cast<double>(kH) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void LogFilterTable_Ours(benchmark::State& st)
{
    const LogFilter f = logFilter();
    ImageT2<U16> img = pan().cloneView();
    for (auto _ : st) {
        st.PauseTiming();
        img.insert(pan(), 0);
        img.attrib().pixelMax = 4095;
        MaskedImage<U16> m(img);
        st.ResumeTiming();
        f.process(m);
    }
    setRate(st);
}
// The rule for every 16-bit value into a table (as the filter builds one per call), then the plain
// table loop.
void logTable(const ImageT2<U16>& src, ImageT2<U16>& dst, std::vector<U16>& table)
{
    const double o = std::log(static_cast<double>(kShift));
    const double f = kTgtMax / (std::log(4095.0 + kShift) - o);
    for (std::size_t v = 0; v < 4095; ++v) {
        const double l = (std::log(static_cast<double>(v) + kShift) - o) * f;
        table[v] = static_cast<U16>(std::clamp(l, 0.0, 65535.0) + 0.5);
    }
    std::fill(table.begin() + 4095, table.end(), kTgtMax);
    cv::Mat d = wrap(dst);
    bench::tableLoop(table, wrap(src), d);
}

void LogFilterTable_Ref(benchmark::State& st)
{
    ImageT2<U16> dst(kW, kH);
    std::vector<U16> table(65536);
    for (auto _ : st)
        logTable(pan(), dst, table);
    setRate(st);
}

void MedianFilter5x5_Ours(benchmark::State& st)
{
    const MedianFilter f = medianFilter();
    ImageT2<U16> img = pan().cloneView();
    for (auto _ : st) {
        MaskedImage<U16> m(img);
        f.process(m);
    }
    setRate(st);
}
void MedianFilter5x5_Ref(benchmark::State& st)
{
    st.counters["limit"] = 1.05; // the filter wraps this one call
    ImageT2<U16> img = pan().cloneView();
    for (auto _ : st) {
        cv::Mat m = wrap(img);
        cv::medianBlur(m, m, 5);
    }
    setRate(st);
}

void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

void checkAll()
{
    ImageT2<U16> ours = pan().cloneView();
    ours.attrib().pixelMax = 4095;
    MaskedImage<U16> m(ours);
    logFilter().process(m);
    ImageT2<U16> ref(kW, kH);
    logPerPixel(pan(), ref);
    if (!same(ours, wrap(ref)))
        fail("log filter differs from the per-pixel logarithm");
    std::vector<U16> table(65536);
    logTable(pan(), ref, table);
    if (!same(ours, wrap(ref)))
        fail("log filter differs from the logarithm's table");

    ImageT2<U16> med = pan().cloneView();
    MaskedImage<U16> mm(med);
    medianFilter().process(mm);
    cv::Mat cvMed;
    cv::medianBlur(wrap(pan()), cvMed, 5);
    if (!same(med, cvMed))
        fail("median filter differs from cv::medianBlur 5x5");
}

} // namespace

BENCHMARK(LogFilterTable_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(LogFilterTable_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(MedianFilter5x5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(MedianFilter5x5_Ref)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return bench::runChecked(argc, argv, checkAll);
}
