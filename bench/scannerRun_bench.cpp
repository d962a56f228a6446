// The scanner SDK's image run and its costliest filters, each pair on the same input in the
// same run (pairs are named <Name>_Ours / <Name>_Ref):
// - Run35, Run64: the whole Run (geometry, automatic contrast, stripe removal, final crop) of a
//   3328 x 1414 raw scan at 35 um (plate size 4) and of a 3328 x 790 raw at 64 um, against a
//   yardstick of OpenCV passes of the same reach (remap onto plate columns, a 29 x 29 box, a
//   61-tap column filter, the 5 x 5 Gaussian and median). OpenCV has no such chain: only the
//   orders compare.
// - AdaptiveHdirRemover (1628 x 1414, windows 61 and 123), whose column blur runs as plain
//   loops, against the same steps with the blur on the vector primitives (eight calls per
//   neighbour offset).
// - Median7x7: the circle's 18th of 37 against the 37 values through nth_element per pixel;
//   Median7x7u8: the same on 8-bit values against cv::medianBlur 7 x 7 (a square, on bytes), held
//   to the default limit.
// - StripeRemoverH35: the stripe removal of Run35 alone (on the image as Run hands it over), timed
//   alone.
// - GaussianProcess5 against cv::sepFilter2D with (1 4 6 4 1) / 16.
// - CalibrationSmoothing: LoadCalibration's BoxLineBlur 5 x 255 over four 1628 x 1414 planes
//   against cv::boxFilter.
// main() checks that the pairs agree before timing (the yardsticks and Median7x7u8 excepted).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "benchCommon.h"
#include "platform/ipp/ipp.h"
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/kitFilters.h"
#include "scanner-sdk/image/lineMath.h"
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/scanImage.h"

namespace {

constexpr int kW = 1628, kH = 1414;

void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

// A plate scan: a bright plate with anatomy-like texture on a dark ground, each mirror facet
// with its own gain.
std::vector<uint16_t> rawScan(int rows)
{
    std::vector<uint16_t> raw(size_t(RAW_WIDTH) * size_t(rows), 0);
    const float facetGain[4] = {1.0f, 1.02f, 0.99f, 1.01f};
    for (int y = 0; y < rows; ++y) {
        uint16_t* row = raw.data() + size_t(y) * RAW_WIDTH;
        row[0] = uint16_t(y);
        const int32_t ticks = 163500 + (y % 4) * 8;
        std::memcpy(row + 2, &ticks, 4);
        for (int k = 0; k < RAW_WIDTH - 10; ++k) {
            const bool plate = k > 260 && k < 3060 && y > 18 && y < rows - 18;
            const double v = plate ? 18000 + 6000 * std::sin(k / 170.0) * std::cos(y / 230.0) + 50 * std::sin(k / 2.3 + y)
                                   : 700 + 20 * std::sin(k / 3.1 + y);
            row[10 + k] = uint16_t(std::min(65535.0, v * facetGain[y % 4]));
        }
    }
    return raw;
}

void runScan(benchmark::State& state, int rows)
{
    const std::vector<uint16_t> raw = rawScan(rows);
    const int resolution = rows > 1000 ? 35 : 64;
    for (auto _ : state) {
        Art.LoadRawImage(raw.data(), RAW_WIDTH, rows, 40, resolution, -1);
        Art.Run();
        benchmark::DoNotOptimize(gFinImage->Pixels());
    }
}

void runYardstick(benchmark::State& state, int rows)
{
    const std::vector<uint16_t> raw = rawScan(rows);
    cv::Mat rawF, geo, mapX(rows, kW, CV_32F), mapY(rows, kW, CV_32F), box, column, gauss, median;
    cv::Mat(rows, RAW_WIDTH, CV_16U, const_cast<uint16_t*>(raw.data())).convertTo(rawF, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < kW; ++x) {
            mapX.at<float>(y, x) = 10 + x * 1.9f;
            mapY.at<float>(y, x) = float(y);
        }
    const cv::Mat taps = cv::Mat::ones(61, 1, CV_32F) / 61, one = cv::Mat::ones(1, 1, CV_32F);
    for (auto _ : state) {
        cv::remap(rawF, geo, mapX, mapY, cv::INTER_LINEAR);
        cv::blur(geo, box, cv::Size(29, 29));
        cv::sepFilter2D(geo, column, CV_32F, one, taps);
        cv::GaussianBlur(column, gauss, cv::Size(5, 5), 0);
        cv::medianBlur(gauss, median, 5);
        benchmark::DoNotOptimize(median.data);
    }
}

void Run35_Ours(benchmark::State& state)
{
    runScan(state, 1414);
}

void Run35_Ref(benchmark::State& state)
{
    runYardstick(state, 1414);
}

void Run64_Ours(benchmark::State& state)
{
    runScan(state, 790);
}

void Run64_Ref(benchmark::State& state)
{
    runYardstick(state, 790);
}

// The stripe removal alone, on the redrawn and contrast-scaled 35 um scan of Run35.
void StripeRemoverH35_Ours(benchmark::State& state)
{
    const std::vector<uint16_t> raw = rawScan(1414);
    for (auto _ : state) {
        state.PauseTiming();
        Art.LoadRawImage(raw.data(), RAW_WIDTH, 1414, 40, 35, -1);
        Geo.DrawAll();
        Kit.AutoContrast();
        state.ResumeTiming();
        Kit.AdvStripeRemoverH();
        benchmark::DoNotOptimize(gGeoImage->Pixels());
    }
}

// A redrawn plate as ints: texture, noise, a brighter facet and saturated spots.
const std::vector<int32_t>& plateInts()
{
    static const std::vector<int32_t> v = [] {
        std::vector<int32_t> p(size_t(kW) * kH);
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0, 60);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                double s = 15000 + 7000 * std::sin(x / 140.0) * std::cos(y / 190.0) + noise(rng) + (y % 4 == 1 ? 120 : 0);
                if ((x / 300 + y / 300) % 5 == 0 && x % 300 < 10)
                    s = 65535;
                p[size_t(y) * kW + size_t(x)] = int32_t(std::clamp(s, 0.0, 65535.0));
            }
        return p;
    }();
    return v;
}

// The adaptive remover's steps with its column blur on the vector primitives, one neighbour
// offset at a time: eight calls per offset over a row.
void blurOnPrimitives(float* out, const float* in, int L, int rows, int window)
{
    const int h = window / 2, first = h, len = L - 2 * h - 1;
    const size_t n = static_cast<size_t>(L);
    std::vector<float> tol(n), d(n), ws(n), vs(n);
    for (int y = 0; y < rows; ++y) {
        const float* src = in + size_t(y) * n;
        float* dst = out + size_t(y) * n;
        ippsSqr_32f(src, tol.data(), L);
        ippsMulC_32f_I(0.000001f, tol.data(), L);
        ippsAddProductC_32f(src, 0.0012f, tol.data(), L);
        ippsAddC_32f_I(122.605f, tol.data(), L);
        ippsMulC_32f_I(2.0f, tol.data(), L);
        std::fill(ws.begin(), ws.end(), 0.0f);
        std::fill(vs.begin(), vs.end(), 0.0f);
        const float* centre = src + first;
        for (int k = -h; k <= h; ++k) {
            ippsSub_32f(centre, centre + k, d.data(), len);
            ippsAbs_32f_I(d.data(), len);
            ippsThreshold_LTInv_32f_I(d.data(), len, 1.0f);
            ippsMul_32f(d.data(), tol.data() + first, d.data(), len);
            ippsThreshold_32f_I(d.data(), len, 1.0f, ippCmpGreater);
            ippsAdd_32f_I(d.data(), ws.data(), len);
            ippsMul_32f(d.data(), centre + k, d.data(), len);
            ippsAdd_32f_I(d.data(), vs.data(), len);
        }
        for (int i = 0; i < len; ++i)
            dst[first + i] = vs[size_t(i)] / ws[size_t(i)];
        std::fill(dst, dst + first, dst[first]);
        std::fill(dst + first + len, dst + L, dst[first + len - 1]);
    }
}

struct AdaptiveWork {
    size_t n = size_t(kW) * kH;
    std::vector<float> I = std::vector<float>(n), T = std::vector<float>(n), B = std::vector<float>(n),
                       D = std::vector<float>(n), S = std::vector<float>(n);
};

void adaptiveOnPrimitives(int32_t* values, AdaptiveWork& w)
{
    for (size_t i = 0; i < w.n; ++i)
        w.I[i] = float(values[i]);
    TransposeXY(w.T.data(), w.I.data(), kW, kH);
    blurOnPrimitives(w.B.data(), w.T.data(), kH, kW, 61);
    TransposeXY(w.D.data(), w.B.data(), kH, kW);
    for (size_t i = 0; i < w.n; ++i)
        w.D[i] = w.I[i] >= 65535 ? 0.0f : w.I[i] - w.D[i];
    Kit.SuppressHighChange(w.S.data(), w.D.data(), w.I.data(), kW, kH);
    Kit.FloatHfriendAvg(w.S.data(), w.I.data(), 123, kW, kH);
    Kit.DoubleHdirBlur(w.S.data(), kW, kH, 20);
    for (size_t i = 0; i < w.n; ++i) {
        const float c = w.D[i] == 0 || w.I[i] == 65535 ? 0.0f : w.S[i];
        values[i] = int32_t(std::clamp(w.I[i] - c, 0.0f, 65535.0f));
    }
}

void AdaptiveHdirRemover_Ours(benchmark::State& state)
{
    std::vector<int32_t> a;
    for (auto _ : state) {
        a = plateInts();
        Kit.AdaptiveHdirRemover(a.data(), kW, kH, 61, 123);
        benchmark::DoNotOptimize(a.data());
    }
}

void AdaptiveHdirRemover_Ref(benchmark::State& state)
{
    std::vector<int32_t> a;
    AdaptiveWork work;
    for (auto _ : state) {
        a = plateInts();
        adaptiveOnPrimitives(a.data(), work);
        benchmark::DoNotOptimize(a.data());
    }
}

// The plate with impulse noise, what the median is for.
const std::vector<int32_t>& medianInput()
{
    static const std::vector<int32_t> v = [] {
        std::vector<int32_t> p = plateInts();
        std::mt19937 rng(9);
        std::uniform_int_distribution<int> spike(0, 99);
        for (auto& s : p)
            if (spike(rng) == 0)
                s = 60000;
        return p;
    }();
    return v;
}

constexpr int kCircleHalf[7] = {1, 2, 3, 3, 3, 2, 1};

void medianNaive(int32_t* out, const int32_t* in, int W, int H)
{
    int32_t window[37];
    for (size_t i = 0; i < size_t(W) * H; ++i)
        out[i] = std::clamp(in[i], 0, 65535);
    for (int y = 3; y < H - 5; ++y)
        for (int x = 3; x < W - 3; ++x) {
            int k = 0;
            for (int dy = -3; dy <= 3; ++dy) {
                const int32_t* r = in + size_t(y + dy) * W + x;
                for (int dx = -kCircleHalf[dy + 3]; dx <= kCircleHalf[dy + 3]; ++dx)
                    window[k++] = std::clamp(r[dx], 0, 65535);
            }
            std::nth_element(window, window + 17, window + 37);
            out[size_t(y) * W + x] = window[17];
        }
}

void Median7x7_Ours(benchmark::State& state)
{
    std::vector<int32_t> out(medianInput().size());
    for (auto _ : state) {
        Kit.median7x7(out.data(), medianInput().data(), kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
}

void Median7x7_Ref(benchmark::State& state)
{
    std::vector<int32_t> out(medianInput().size());
    for (auto _ : state) {
        medianNaive(out.data(), medianInput().data(), kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
}

cv::Mat medianBytes()
{
    cv::Mat m(kH, kW, CV_8U);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            m.at<uint8_t>(y, x) = uint8_t(medianInput()[size_t(y) * kW + x] >> 8);
    return m;
}

void Median7x7u8_Ours(benchmark::State& state)
{
    const cv::Mat bytes = medianBytes();
    std::vector<int32_t> in(size_t(kW) * kH), out(in.size());
    std::copy(bytes.data, bytes.data + in.size(), in.begin());
    for (auto _ : state) {
        Kit.median7x7(out.data(), in.data(), kW, kH);
        benchmark::DoNotOptimize(out.data());
    }
}

void Median7x7u8_Ref(benchmark::State& state)
{
    const cv::Mat bytes = medianBytes();
    cv::Mat out;
    for (auto _ : state) {
        cv::medianBlur(bytes, out, 7);
        benchmark::DoNotOptimize(out.data);
    }
}

const cv::Mat& plateFloats()
{
    static const cv::Mat m = [] {
        cv::Mat f(kH, kW, CV_32F);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                f.at<float>(y, x) = float(plateInts()[size_t(y) * kW + x]);
        return f;
    }();
    return m;
}

cv::Mat binomialRef(const cv::Mat& in)
{
    const cv::Mat k = (cv::Mat_<float>(5, 1) << 1, 4, 6, 4, 1) / 16;
    cv::Mat out;
    cv::sepFilter2D(in, out, CV_32F, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    return out;
}

void GaussianProcess5_Ours(benchmark::State& state)
{
    cv::Mat out(kH, kW, CV_32F, cv::Scalar(0));
    for (auto _ : state) {
        Kit.GaussianProcess5(out.ptr<float>(), plateFloats().ptr<float>(), kW, kH);
        benchmark::DoNotOptimize(out.data);
    }
}

void GaussianProcess5_Ref(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(binomialRef(plateFloats()).data);
}

// Four planes of calibration averages.
std::vector<cv::Mat> planes()
{
    std::vector<cv::Mat> p;
    for (int k = 0; k < 4; ++k)
        p.push_back(plateFloats() * (0.5 + 0.2 * k));
    return p;
}

cv::Mat boxRef(const cv::Mat& in)
{
    cv::Mat out;
    cv::boxFilter(in, out, CV_32F, cv::Size(5, 255), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    return out;
}

void CalibrationSmoothing_Ours(benchmark::State& state)
{
    const std::vector<cv::Mat> in = planes();
    std::vector<cv::Mat> work(4);
    cv::Mat scratch(kH, kW, CV_32F);
    for (auto _ : state) {
        for (size_t k = 0; k < 4; ++k) {
            in[k].copyTo(work[k]);
            BoxLineBlur(work[k].ptr<float>(), scratch.ptr<float>(), kW, kH, 5, 255);
        }
        benchmark::DoNotOptimize(work[3].data);
    }
}

void CalibrationSmoothing_Ref(benchmark::State& state)
{
    const std::vector<cv::Mat> in = planes();
    std::vector<cv::Mat> work(4);
    for (auto _ : state) {
        for (size_t k = 0; k < 4; ++k)
            work[k] = boxRef(in[k]);
        benchmark::DoNotOptimize(work[3].data);
    }
}

void checkAll()
{
    // The scans are found as plate size 4 in both modes.
    for (const int rows : {1414, 790}) {
        const std::vector<uint16_t> raw = rawScan(rows);
        Art.LoadRawImage(raw.data(), RAW_WIDTH, rows, 40, rows > 1000 ? 35 : 64, -1);
        if (gSizeIP != 4)
            fail("the scan's plate size is not found");
    }

    std::vector<int32_t> a = plateInts(), b = plateInts();
    AdaptiveWork work;
    Kit.AdaptiveHdirRemover(a.data(), kW, kH, 61, 123);
    adaptiveOnPrimitives(b.data(), work);
    double diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff += std::abs(a[i] - b[i]);
    if (diff / double(a.size()) > 0.01)
        fail("the adaptive remover's plain and primitive blurs differ");

    // The snake covers rows 3 up to H - 5.
    std::vector<int32_t> ours(medianInput().size()), ref(ours.size());
    Kit.median7x7(ours.data(), medianInput().data(), kW, kH);
    medianNaive(ref.data(), medianInput().data(), kW, kH);
    if (ours != ref)
        fail("median7x7 and the sorted window differ");

    cv::Mat g(kH, kW, CV_32F, cv::Scalar(0));
    Kit.GaussianProcess5(g.ptr<float>(), plateFloats().ptr<float>(), kW, kH);
    const cv::Rect inner(2, 2, kW - 4, kH - 4);
    if (cv::norm(g(inner), binomialRef(plateFloats())(inner), cv::NORM_INF) > 0.02)
        fail("GaussianProcess5 and cv::sepFilter2D differ");

    cv::Mat s = plateFloats().clone(), scratch(kH, kW, CV_32F);
    BoxLineBlur(s.ptr<float>(), scratch.ptr<float>(), kW, kH, 5, 255);
    const cv::Rect middle(2, 127, kW - 4, kH - 254);
    if (cv::norm(s(middle), boxRef(plateFloats())(middle), cv::NORM_INF) > 0.05)
        fail("BoxLineBlur and cv::boxFilter differ");
}

} // namespace

BENCHMARK(Run35_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Run35_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(Run64_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Run64_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(StripeRemoverH35_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(AdaptiveHdirRemover_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(AdaptiveHdirRemover_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(Median7x7_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Median7x7_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(Median7x7u8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Median7x7u8_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussianProcess5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussianProcess5_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(CalibrationSmoothing_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(CalibrationSmoothing_Ref)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    ::setenv("PLAT_LOG_STDERR", "0", 1);
    return bench::runChecked(argc, argv, checkAll);
}
