// The legacy 16-bit image and the image library's percentile search against OpenCV on the same
// images in the same run, on a pan-sized (9000 x 1500) and a ceph-sized (2000 x 3000) image:
// - Invert: Image::invert(4095) in place against cv::subtract(4095, image) (the same saturating
//   result, checked first).
// - ScaleDataToMax: Image::scaleDataToMax(4095, 0, 0, 1) in place (extremes, table, mapping) against
//   cv::minMaxIdx, a table of the same double map and a plain table loop (TableLoop: the same
//   pixels, checked first), and against cv::minMaxIdx + cv::Mat::convertTo with the linear map in
//   float vectors (ConvertTo, a yardstick: within 1, as OpenCV rounds halves to even). All run on
//   their own result after the first pass: the work stays the same, a stretch of 0..4095 onto 0..4095.
// - MinMaxByPct: IpGetMinMaxByPct at 0.5 % from either end against cv::calcHist over 65536 bins plus
//   a cumulative scan from both ends (the same levels, checked first); goal: within 1.5x.
// Pairs are named <Name>_Ours and <Name>_Ref and registered from one table.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/imageprocess/Image.h"
#include "platform/glimtra/glimtra.h"

#include "benchCommon.h"
#include "benchUtil.h"

namespace {

using U16 = unsigned short;

struct Shape {
    const char* name;
    int w;
    int h;
};
const Shape kShapes[] = {{"pan", 9000, 1500}, {"ceph", 2000, 3000}};
constexpr double kClip = 0.005;

// The 16-bit input of a shape, made once.
const imgt::ImageT2<U16>& input(int shape)
{
    static const imgt::ImageT2<U16> images[] = {bench::makeAnatomy(kShapes[0].w, kShapes[0].h, 65535),
                                                bench::makeAnatomy(kShapes[1].w, kShapes[1].h, 65535)};
    return images[shape];
}

// A legacy image owning a copy of the input.
Image legacyCopy(int shape)
{
    const imgt::ImageT2<U16>& src = input(shape);
    Image img(src.w(), src.h(), -1);
    for (int y = 0; y < src.h(); ++y)
        std::memcpy(img.data + static_cast<std::size_t>(y) * src.w(), &src.at(0, static_cast<unsigned long>(y)),
                    sizeof(U16) * static_cast<std::size_t>(src.w()));
    return img;
}

cv::Mat header(Image& img)
{
    return cv::Mat(img.height, img.width, CV_16UC1, img.data);
}

void setRate(benchmark::State& st, int shape)
{
    const double pixels = static_cast<double>(kShapes[shape].w) * kShapes[shape].h;
    st.counters["MPixel/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    st.SetLabel(kShapes[shape].name);
}

// ---- The three pairs

void invertOurs(benchmark::State& st)
{
    const int s = static_cast<int>(st.range(0));
    Image img = legacyCopy(s);
    for (auto _ : st)
        benchmark::DoNotOptimize(img.invert(4095));
    setRate(st, s);
}

void invertRef(benchmark::State& st)
{
    const int s = static_cast<int>(st.range(0));
    Image img = legacyCopy(s);
    cv::Mat m = header(img);
    for (auto _ : st) {
        cv::subtract(cv::Scalar(4095), m, m);
        benchmark::DoNotOptimize(m.data);
    }
    setRate(st, s);
}

void cvScaleToMax(cv::Mat& m, double outMax)
{
    double lo = 0;
    double hi = 0;
    cv::minMaxIdx(m, &lo, &hi);
    const double alpha = outMax / (hi - lo);
    m.convertTo(m, CV_16U, alpha, -lo * alpha);
}

void scaleOurs(benchmark::State& st)
{
    const int s = static_cast<int>(st.range(0));
    Image img = legacyCopy(s);
    for (auto _ : st)
        benchmark::DoNotOptimize(img.scaleDataToMax(4095, 0, 0, 1));
    setRate(st, s);
}

void scaleConvertTo(benchmark::State& st)
{
    const int s = static_cast<int>(st.range(0));
    Image img = legacyCopy(s);
    cv::Mat m = header(img);
    for (auto _ : st) {
        cvScaleToMax(m, 4095);
        benchmark::DoNotOptimize(m.data);
    }
    setRate(st, s);
}

// The extremes, a table of the linear map over every 16-bit value (halves round up) and one pass
// through it.
void tableScaleToMax(cv::Mat& m, unsigned short outMax, std::vector<U16>& table)
{
    double lo = 0;
    double hi = 0;
    cv::minMaxIdx(m, &lo, &hi);
    table.resize(65536);
    const double span = hi - lo;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const double v = std::clamp(outMax * (static_cast<double>(i) - lo) / span, 0.0, double(outMax));
        table[i] = static_cast<U16>(v + 0.5);
    }
    const U16* t = table.data();
    for (int y = 0; y < m.rows; ++y) {
        U16* row = m.ptr<U16>(y);
        for (int x = 0; x < m.cols; ++x)
            row[x] = t[row[x]];
    }
}

void scaleTableLoop(benchmark::State& st)
{
    const int s = static_cast<int>(st.range(0));
    Image img = legacyCopy(s);
    cv::Mat m = header(img);
    std::vector<U16> table;
    for (auto _ : st) {
        tableScaleToMax(m, 4095, table);
        benchmark::DoNotOptimize(m.data);
    }
    setRate(st, s);
}

void cvLevels(const cv::Mat& m, double lowFraction, double highFraction, int& lo, int& hi)
{
    cv::Mat hist;
    const int channels[] = {0};
    const int bins[] = {65536};
    const float range[] = {0, 65536};
    const float* ranges[] = {range};
    cv::calcHist(&m, 1, channels, cv::Mat(), hist, 1, bins, ranges);
    const double total = static_cast<double>(m.total());
    const float* h = hist.ptr<float>();
    double sum = 0;
    for (lo = 0; lo < 65535 && (sum += h[lo]) < lowFraction * total; ++lo) {
    }
    sum = 0;
    for (hi = 65535; hi > 0 && (sum += h[hi]) < highFraction * total; --hi) {
    }
}

void levelsOurs(benchmark::State& st)
{
    const int s = static_cast<int>(st.range(0));
    const imgt::ImageT2<U16>& img = input(s);
    for (auto _ : st) {
        U16 lo = 0;
        U16 hi = 0;
        IpGetMinMaxByPct(img.origin(), SIZE{img.w(), img.h()}, kClip, kClip, &lo, &hi);
        benchmark::DoNotOptimize(lo + hi);
    }
    setRate(st, s);
}

void levelsRef(benchmark::State& st)
{
    const int s = static_cast<int>(st.range(0));
    const cv::Mat m = bench::wrap(input(s));
    for (auto _ : st) {
        int lo = 0;
        int hi = 0;
        cvLevels(m, kClip, kClip, lo, hi);
        benchmark::DoNotOptimize(lo + hi);
    }
    setRate(st, s);
}

const struct Pair {
    const char* name;
    void (*fn)(benchmark::State&);
} kPairs[] = {
    {"LegacyInvert_Ours", invertOurs},           {"LegacyInvert_Ref", invertRef},
    {"LegacyScaleDataToMax_Ours", scaleOurs},    {"LegacyScaleDataToMax_TableLoop", scaleTableLoop},
    {"LegacyScaleDataToMax_ConvertTo", scaleConvertTo},
    {"IpGetMinMaxByPct_Ours", levelsOurs},       {"IpGetMinMaxByPct_Ref", levelsRef},
};

// ---- Checks before timing

void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

void checkAll()
{
    for (int s = 0; s < 2; ++s) {
        Image a = legacyCopy(s);
        Image b = legacyCopy(s);
        a.invert(4095);
        cv::Mat mb = header(b);
        cv::subtract(cv::Scalar(4095), mb, mb);
        if (std::memcmp(a.data, b.data, sizeof(U16) * static_cast<std::size_t>(a.width) * a.height) != 0)
            fail("invert differs from cv::subtract");

        Image c = legacyCopy(s);
        Image d = legacyCopy(s);
        c.scaleDataToMax(4095, 0, 0, 1);
        cv::Mat md = header(d);
        cvScaleToMax(md, 4095);
        cv::Mat diff;
        cv::absdiff(header(c), md, diff);
        double maxDiff = 0;
        cv::minMaxIdx(diff, nullptr, &maxDiff);
        if (maxDiff > 1)
            fail("scaleDataToMax differs from convertTo by more than 1");
        Image e = legacyCopy(s);
        cv::Mat me = header(e);
        std::vector<U16> table;
        tableScaleToMax(me, 4095, table);
        if (std::memcmp(c.data, e.data, sizeof(U16) * static_cast<std::size_t>(c.width) * c.height) != 0)
            fail("scaleDataToMax differs from the table loop");

        U16 lo = 0;
        U16 hi = 0;
        int rlo = 0;
        int rhi = 0;
        const imgt::ImageT2<U16>& img = input(s);
        IpGetMinMaxByPct(img.origin(), SIZE{img.w(), img.h()}, kClip, kClip, &lo, &hi);
        cvLevels(bench::wrap(img), kClip, kClip, rlo, rhi);
        if (lo != rlo || hi != rhi)
            fail("IpGetMinMaxByPct differs from the calcHist levels");
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (const Pair& p : kPairs)
        benchmark::RegisterBenchmark(p.name, p.fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    return bench::runChecked(argc, argv, checkAll);
}
