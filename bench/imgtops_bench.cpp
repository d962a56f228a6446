// Element-wise toolkit operations against OpenCV on the same input in the same run:
// conversions, fills, the two-image divide, min/max, the 1000-bin range histogram and
// the older masked multiply. Each pair is checked for equal results before it is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "imgt/finders.h"
#include "imgt/histogramBin.h"
#include "imgt/imageOnPosition.h"
#include "imgt/imageT2.h"
#include "imgt/sweep.h"

#if __has_include(<opencv2/core.hpp>) && __has_include(<opencv2/imgproc.hpp>)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
// Gates the OpenCV partners, both their definitions and their registrations at the end. Without
// the two headers the toolkit runs still build, and so does FillZero_Ref, which needs only memset.
#define IMGT_BENCH_OPENCV 1
#endif

#include "benchUtil.h"

namespace {

using bench::same;
using bench::shapes;
using bench::wrap;

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;

struct Shape {
    int w;
    int h;
};
// The image sizes of the copy benchmarks: 3000x1500, 2500x2000 and 6000x5000.
const Shape kShapes[] = {{3000, 1500}, {2500, 2000}, {6000, 5000}};
// Covers columns 100 to 2099 and rows 100 to 1099, so it fits every shape: the smallest width is
// 2500 and the smallest height 1500. A new shape needs at least 2100 x 1100 pixels.
const Rect kGap(100, 100, 2000, 1000); // gapped sub-view of every shape

// range(0) is an index into kShapes, not a size, so it must be 0, 1 or 2.
const Shape& shapeOf(const benchmark::State& st) { return kShapes[st.range(0)]; }

// Linear congruential step that relies on unsigned wrap-around. The caller keeps the state, and
// the result is the upper half of it, 0 to 65535, because the low bits of such a generator repeat
// after short periods. Each maker starts from its own fixed seed, so both runs of a pair work on
// identical pixels.
unsigned nextRand(unsigned& v)
{
    v = v * 1103515245u + 12345u;
    return v >> 16;
}

// 12-bit values, as the sensors deliver.
ImageT2<unsigned short> makeU16(int w, int h)
{
    ImageT2<unsigned short> img(w, h);
    unsigned v = 12345;
    for (unsigned short& p : img)
        p = static_cast<unsigned short>(nextRand(v) & 0x0fff);
    return img;
}

// Values from -2000 to about 70000 with quarter fractions, so that no rounding rule
// for exact halves decides a result.
ImageT2<float> makeFloat(int w, int h)
{
    ImageT2<float> img(w, h);
    unsigned v = 777;
    // The cast to int has to come before the subtraction: a remainder of 500 gives -1500 and is
    // stored as -1499.75, where unsigned arithmetic would wrap to a huge number. The negative
    // values make the conversion to unsigned 16-bit clamp at 0.
    for (float& p : img)
        p = static_cast<float>(static_cast<int>(nextRand(v) % 72000u) - 2000) + 0.25f;
    return img;
}

// Turns the bytes of one iteration into the total that the library reports as a rate. Both runs of
// a pair must count the same bytes per pixel, or their rates cannot be compared.
void setBytes(benchmark::State& st, std::size_t bytesPerIteration)
{
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytesPerIteration));
}

void label(benchmark::State& st, const char* what)
{
    const Shape& s = shapeOf(st);
    st.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + what);
}

#ifdef IMGT_BENCH_OPENCV
template <typename T>
int cvType()
{
    if constexpr (sizeof(T) == 1)
        return CV_8UC1;
    else if constexpr (sizeof(T) == 2)
        return CV_16UC1;
    else
        return CV_32FC1;
}

// SkipWithError only marks the run as failed and does not leave the function, so the result is
// handed back and the caller has to return before its timed loop.
bool checked(benchmark::State& st, bool ok)
{
    if (!ok)
        st.SkipWithError("results differ");
    return ok;
}
#endif

// ---- convert<float> of unsigned 16-bit ----
void ConvertU16ToFloat_Ours(benchmark::State& st)
{
    label(st, "u16->f32");
    const auto img = makeU16(shapeOf(st).w, shapeOf(st).h);
    for (auto _ : st) {
        // The result is created and destroyed within each iteration, so its cost is part of the
        // time. The reference declares its Mat inside the loop for the same reason.
        ImageT2<float> f = img.convert<float>();
        benchmark::DoNotOptimize(f.origin());
    }
    // Six bytes per pixel: two read as unsigned short and four written as float.
    setBytes(st, img.dataCapasity() * 6);
}

// ---- saturating float -> unsigned 16-bit ----
void ConvertFloatToU16_Ours(benchmark::State& st)
{
    label(st, "f32->u16");
    const auto img = makeFloat(shapeOf(st).w, shapeOf(st).h);
    for (auto _ : st) {
        ImageT2<unsigned short> u = img.convert<unsigned short>();
        benchmark::DoNotOptimize(u.origin());
    }
    setBytes(st, img.dataCapasity() * 6);
}

// ---- fill: range(1) 0 full view, 1 the gapped sub-view ----
void Fill_Ours(benchmark::State& st)
{
    label(st, st.range(1) ? "u16 gapped" : "u16 full");
    ImageT2<unsigned short> img = makeU16(shapeOf(st).w, shapeOf(st).h);
    ImageT2<unsigned short> view = st.range(1) ? ImageT2<unsigned short>(img, kGap) : img;
    for (auto _ : st) {
        view.fill(1234);
        benchmark::DoNotOptimize(view.origin());
    }
    // Counts only the pixels of the view. The gapped run fills 2000 x 1000 pixels, 4,000,000
    // bytes, whatever the shape; the capacity of img would also count the pixels that are skipped.
    setBytes(st, static_cast<std::size_t>(view.w()) * view.h() * 2);
}

void FillZero_Ours(benchmark::State& st)
{
    label(st, "u16 full, 0");
    ImageT2<unsigned short> img = makeU16(shapeOf(st).w, shapeOf(st).h);
    for (auto _ : st) {
        img.fill(0);
        benchmark::DoNotOptimize(img.origin());
    }
    setBytes(st, img.dataCapasity() * 2);
}

// The partner here is plain memset, which works because a 16-bit zero consists of two equal bytes.
// The 1234 of the other fill does not (0x04D2), so that one needs an element-wise reference.
void FillZero_Ref(benchmark::State& st)
{
    label(st, "u16 full, 0");
    ImageT2<unsigned short> img = makeU16(shapeOf(st).w, shapeOf(st).h);
    ImageT2<unsigned short> ours = img.clone();
    ours.fill(0);
    std::memset(img.origin(), 0, img.dataCapasity() * 2);
    if (std::memcmp(ours.origin(), img.origin(), img.dataCapasity() * 2) != 0) {
        st.SkipWithError("results differ");
        return;
    }
    for (auto _ : st) {
        std::memset(img.origin(), 0, img.dataCapasity() * 2);
        benchmark::DoNotOptimize(img.origin());
    }
    setBytes(st, img.dataCapasity() * 2);
}

// ---- two-image divide, float by float; divisors of +-1 keep the values steady ----
ImageT2<float> makeDivisor(int w, int h)
{
    ImageT2<float> d(w, h);
    unsigned v = 99;
    // Dividing by 1 or -1 is exact and at most flips the sign, so the in-place loops can run any
    // number of times on values of the same size. A divisor of 2 would push them into subnormal
    // numbers within about 150 passes and change the speed being measured.
    for (float& p : d)
        p = (nextRand(v) & 1) ? 1.0f : -1.0f;
    return d;
}

// a is both dividend and result, so every iteration starts from the output of the one before.
void Divide_Ours(benchmark::State& st)
{
    label(st, "f32/f32");
    ImageT2<float> a = makeFloat(shapeOf(st).w, shapeOf(st).h);
    const ImageT2<float> b = makeDivisor(a.w(), a.h());
    for (auto _ : st) {
        imgt::sweep2(a, b, imgt::SweepDivideWith());
        benchmark::DoNotOptimize(a.origin());
    }
    setBytes(st, a.dataCapasity() * 8);
}

// ---- min and max ----
void MinMax_Ours(benchmark::State& st)
{
    const bool isFloat = st.range(1) != 0;
    label(st, isFloat ? "f32" : "u16");
    const Shape& s = shapeOf(st);
    if (isFloat) {
        const auto img = makeFloat(s.w, s.h);
        for (auto _ : st)
            benchmark::DoNotOptimize(imgt::findMinMax(img));
        setBytes(st, img.dataCapasity() * 4);
    } else {
        const auto img = makeU16(s.w, s.h);
        for (auto _ : st)
            benchmark::DoNotOptimize(imgt::findMinMax(img));
        setBytes(st, img.dataCapasity() * 2);
    }
}

// ---- 1000-bin range histogram; values at bin centres ----
ImageT2<float> makeHistInput(int w, int h)
{
    ImageT2<float> img(w, h);
    unsigned v = 4242;
    // With 1000 bins over 0 to 1000 each bin is 1 wide: 417.5 lies in the middle of bin 417, half
    // a bin from either edge. Small differences in how two implementations compute the bin
    // therefore cannot move a count.
    for (float& p : img)
        p = static_cast<float>(nextRand(v) % 1000u) + 0.5f;
    return img;
}

void Histogram1000_Ours(benchmark::State& st)
{
    label(st, "f32");
    const auto img = makeHistInput(shapeOf(st).w, shapeOf(st).h);
    for (auto _ : st) {
        imgt::HistogramBin<float> h;
        // The bins must be set up before make() counts into them. Doing both on a new object in
        // each iteration matches the reference, which also starts from an empty histogram.
        h.resizeUsingRange(1000, {0.0f, 1000.0f});
        h.make(img);
        benchmark::DoNotOptimize(h.bins.data());
    }
    setBytes(st, img.dataCapasity() * 4);
}

// ---- older walk: 16-bit image times an 8-bit 0/1 mask ----
imgt::ImageOnPosition<unsigned char> makeMask(int w, int h)
{
    imgt::ImageOnPosition<unsigned char> m;
    m.assign(w, h, InitValue<unsigned char>());
    unsigned v = 5;
    // The mask is 0 where the low three bits are all zero, about one pixel in eight, and 1
    // elsewhere. A product with 0 or 1 cannot overflow 16 bits, and multiplying again changes
    // nothing, so the in-place loops are stable after the first pass.
    for (unsigned char& p : m)
        p = static_cast<unsigned char>((nextRand(v) & 7) != 0);
    return m;
}

void MaskMultiply_Ours(benchmark::State& st)
{
    label(st, "u16*u8");
    auto img = makeU16(shapeOf(st).w, shapeOf(st).h);
    auto mask = makeMask(img.w(), img.h());
    for (auto _ : st) {
        // The result replaces img. MaskMultiply_Ref makes the same call and compares the whole
        // image with cv::multiply, so these arguments have to cover every pixel.
        imgt::sweep(img, mask, imgt::OpMultiplyWith(), Rect::null(), imgt::PointT<int>(0, 0));
        benchmark::DoNotOptimize(img.origin());
    }
    setBytes(st, img.dataCapasity() * 5);
}

#ifdef IMGT_BENCH_OPENCV
void ConvertU16ToFloat_Ref(benchmark::State& st)
{
    label(st, "u16->f32");
    const auto img = makeU16(shapeOf(st).w, shapeOf(st).h);
    const cv::Mat src = wrap(img);
    cv::Mat check;
    src.convertTo(check, CV_32F);
    // Exact equality is a fair demand, since float holds every 12-bit integer without rounding.
    if (!checked(st, same(img.convert<float>(), check)))
        return;
    for (auto _ : st) {
        // A Mat declared outside the loop would keep its buffer after the first convertTo, and the
        // reference would be spared the allocation that convert() is timed with.
        cv::Mat f;
        src.convertTo(f, CV_32F);
        benchmark::DoNotOptimize(f.data);
    }
    setBytes(st, img.dataCapasity() * 6);
}

void ConvertFloatToU16_Ref(benchmark::State& st)
{
    label(st, "f32->u16");
    const auto img = makeFloat(shapeOf(st).w, shapeOf(st).h);
    const cv::Mat src = wrap(img);
    cv::Mat check;
    src.convertTo(check, CV_16U);
    if (!checked(st, same(img.convert<unsigned short>(), check)))
        return;
    for (auto _ : st) {
        cv::Mat u;
        src.convertTo(u, CV_16U);
        benchmark::DoNotOptimize(u.data);
    }
    setBytes(st, img.dataCapasity() * 6);
}

void Fill_Ref(benchmark::State& st)
{
    label(st, st.range(1) ? "u16 gapped" : "u16 full");
    ImageT2<unsigned short> img = makeU16(shapeOf(st).w, shapeOf(st).h);
    ImageT2<unsigned short> ours = img.clone();
    ImageT2<unsigned short> oursView = st.range(1) ? ImageT2<unsigned short>(ours, kGap) : ours;
    oursView.fill(1234);
    cv::Mat full = wrap(img);
    cv::Mat m = st.range(1) ? full(cv::Rect(kGap.x(), kGap.y(), kGap.w(), kGap.h())) : full;
    m.setTo(cv::Scalar(1234));
    // Compares the whole images, not the views. This also catches a gapped fill that writes
    // outside kGap, or one that does not reach the pixels of ours through oursView.
    if (!checked(st, same(ours, full)))
        return;
    for (auto _ : st) {
        m.setTo(cv::Scalar(1234));
        benchmark::DoNotOptimize(m.data);
    }
    setBytes(st, m.total() * 2);
}

void Divide_Ref(benchmark::State& st)
{
    label(st, "f32/f32");
    ImageT2<float> a = makeFloat(shapeOf(st).w, shapeOf(st).h);
    const ImageT2<float> b = makeDivisor(a.w(), a.h());
    // sweep2 overwrites its first operand, so it works on a clone and leaves a as the untouched
    // input for cv::divide.
    ImageT2<float> ours = a.clone();
    imgt::sweep2(ours, b, imgt::SweepDivideWith());
    cv::Mat ma = wrap(a);
    const cv::Mat mb = wrap(b);
    // The check goes into its own Mat so that ma still holds the original dividends when timing
    // starts; only the timed loop divides in place, as Divide_Ours does.
    cv::Mat check;
    cv::divide(ma, mb, check);
    if (!checked(st, same(ours, check)))
        return;
    for (auto _ : st) {
        cv::divide(ma, mb, ma);
        benchmark::DoNotOptimize(ma.data);
    }
    setBytes(st, a.dataCapasity() * 8);
}

void MinMax_Ref(benchmark::State& st)
{
    const bool isFloat = st.range(1) != 0;
    label(st, isFloat ? "f32" : "u16");
    const Shape& s = shapeOf(st);
    // Generic because the two pixel types give different image types. The temporaries passed in
    // below live until the call ends, so m stays valid through the loop.
    auto run = [&](const auto& img) {
        const cv::Mat m = wrap(img);
        double lo = 0;
        double hi = 0;
        cv::minMaxLoc(m, &lo, &hi);
        const auto ours = imgt::findMinMax(img);
        // Both pixel types convert to double exactly, so == is right here. The return leaves only
        // the lambda, which is enough because nothing follows the call.
        if (!checked(st, lo == ours.min && hi == ours.max))
            return;
        for (auto _ : st) {
            cv::minMaxLoc(m, &lo, &hi);
            benchmark::DoNotOptimize(lo);
            benchmark::DoNotOptimize(hi);
        }
        setBytes(st, m.total() * m.elemSize());
    };
    if (isFloat)
        run(makeFloat(s.w, s.h));
    else
        run(makeU16(s.w, s.h));
}

void Histogram1000_Ref(benchmark::State& st)
{
    label(st, "f32");
    const auto img = makeHistInput(shapeOf(st).w, shapeOf(st).h);
    const cv::Mat m = wrap(img);
    const int channels[] = {0};
    const int sizes[] = {1000};
    const float range[] = {0.0f, 1000.0f};
    const float* ranges[] = {range};
    // One lambda serves the check and the timed loop, so both use the same settings. The empty Mat
    // means no mask, and the upper limit of 1000 is exclusive.
    auto calc = [&](cv::Mat& hist) { cv::calcHist(&m, 1, channels, cv::Mat(), hist, 1, sizes, ranges); };
    cv::Mat check;
    calc(check);
    imgt::HistogramBin<float> h;
    h.resizeUsingRange(1000, {0.0f, 1000.0f});
    h.make(img);
    bool ok = true;
    // calcHist stores its counts as float, which is exact up to 16,777,216. The largest shape has
    // 30,000,000 pixels, about 30,000 per bin, so the comparison loses nothing.
    for (int i = 0; i < 1000; ++i)
        ok = ok && static_cast<double>(h[static_cast<std::size_t>(i)]) == check.at<float>(i);
    if (!checked(st, ok))
        return;
    for (auto _ : st) {
        cv::Mat hist;
        calc(hist);
        benchmark::DoNotOptimize(hist.data);
    }
    setBytes(st, img.dataCapasity() * 4);
}

void MaskMultiply_Ref(benchmark::State& st)
{
    label(st, "u16*u8");
    auto img = makeU16(shapeOf(st).w, shapeOf(st).h);
    const auto mask = makeMask(img.w(), img.h());
    ImageT2<unsigned short> ours = img.clone();
    imgt::sweep(ours, mask, imgt::OpMultiplyWith(), Rect::null(), imgt::PointT<int>(0, 0));
    cv::Mat m = wrap(img);
    const cv::Mat mm = wrap<unsigned char>(mask);
    cv::Mat check;
    // The inputs differ in depth, 16 and 8 bits, so OpenCV requires the output type to be given.
    // CV_16U also lets the timed loop write back into m without a new buffer.
    cv::multiply(m, mm, check, 1.0, CV_16U);
    if (!checked(st, same(ours, check)))
        return;
    for (auto _ : st) {
        cv::multiply(m, mm, m, 1.0, CV_16U);
        benchmark::DoNotOptimize(m.data);
    }
    setBytes(st, img.dataCapasity() * 5);
}
#endif

} // namespace

BENCHMARK(ConvertU16ToFloat_Ours)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(ConvertFloatToU16_Ours)->Apply([](auto* b) { shapes(b, {0}); });
// The list holds the values for range(1), here full and gapped. Benchmarks registered with {0}
// alone do not read it.
BENCHMARK(Fill_Ours)->Apply([](auto* b) { shapes(b, {0, 1}); });
BENCHMARK(FillZero_Ours)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(FillZero_Ref)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(Divide_Ours)->Apply([](auto* b) { shapes(b, {0}); });
// MinMax: variant 0 u16, 1 float.
BENCHMARK(MinMax_Ours)->Apply([](auto* b) { shapes(b, {0, 1}); });
BENCHMARK(Histogram1000_Ours)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(MaskMultiply_Ours)->Apply([](auto* b) { shapes(b, {0}); });
#ifdef IMGT_BENCH_OPENCV
// Each reference takes the same list as its partner above, so that every run has a counterpart
// with the same shape and variant. Change both together.
BENCHMARK(ConvertU16ToFloat_Ref)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(ConvertFloatToU16_Ref)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(Fill_Ref)->Apply([](auto* b) { shapes(b, {0, 1}); });
BENCHMARK(Divide_Ref)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(MinMax_Ref)->Apply([](auto* b) { shapes(b, {0, 1}); });
BENCHMARK(Histogram1000_Ref)->Apply([](auto* b) { shapes(b, {0}); });
BENCHMARK(MaskMultiply_Ref)->Apply([](auto* b) { shapes(b, {0}); });
#endif

BENCHMARK_MAIN();
