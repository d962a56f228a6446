// Tables, histograms, statistics, masked finders, element-wise operations and row
// mirroring of the toolkit against the OpenCV primitive on the same 16-bit pan
// (3000 x 1500) and ceph (2500 x 2000) inputs in the same run. Each pair first
// checks that both give the same result; a mismatch fails the benchmark.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/imageUtils.h"
#include "imgt/lut.h"
#include "imgt/masked.h"
#include "imgt/statistics.h"
#include "imgt/sweep.h"
#include "imgt/sweepOps.h"

#include "benchUtil.h"

namespace {

using bench::same;
using bench::tableLoop;
using bench::wrap;

using imgt::ImageT2;
using imgt::Rect;

// Image size in pixels, chosen by index through the benchmark argument.
struct Shape {
    int w;
    int h;
};
// The position in this table is the argument that shapes() and histShapes() register, so a new
// entry is not run until both pass its index.
const Shape kShapes[] = {{3000, 1500}, {2500, 2000}};

// Turns the first benchmark argument into a size. The returned reference points into the static
// table and stays valid for the whole run.
const Shape& shapeOf(benchmark::State& st)
{
    const Shape& s = kShapes[st.range(0)];
    // The benchmark name shows only the index, so the label adds the size, such as "3000x1500" for
    // index 0.
    st.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
    return s;
}

// 12-bit values from a fixed generator; mod narrows them for 8-bit images.
template <typename T>
ImageT2<T> makeImage(const Shape& s, unsigned mod = 4096, unsigned seed = 12345)
{
    ImageT2<T> img(static_cast<unsigned long>(s.w), static_cast<unsigned long>(s.h));
    unsigned v = seed;
    for (T& p : img) {
        v = v * 1103515245u + 12345u;
        // The remainder is taken after masking to 12 bits: with the default seed the first value
        // is 988, which stays 988 for mod 4096 and becomes 12 for mod 16.
        p = static_cast<T>(((v >> 16) & 0x0fff) % mod);
    }
    return img;
}

template <typename T>
int cvType()
{
    if (sizeof(T) == 1)
        return CV_8UC1;
    if (sizeof(T) == 2)
        return CV_16UC1;
    return CV_32FC1;
}

void setBytes(benchmark::State& st, std::size_t bytes)
{
    // Call it after the timed loop, with the bytes of a single iteration. The product is formed in
    // 64 bits: at 9,000,000 bytes for a 3000 x 1500 16-bit image, a signed 32-bit total would
    // overflow at the 239th iteration.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes));
}

// Tables that compute what convertTo computes, so both sides give the same pixels.
// The 16-bit table turns 12-bit values into 12-bit values, so the pixels of the in-place runs keep
// their spread from one run to the next.
constexpr double kAlpha8 = 255.0 / 4095.0;
// Together with kBeta16 this maps v to 4095 - v, which undoes itself when applied twice: 988
// becomes 3107 and then 988 again.
constexpr double kAlpha16 = -1.0;
constexpr double kBeta16 = 4095.0;

// Builds a table with one entry per 16-bit value, so a pixel can index it without a range test.
// saturate_cast rounds to nearest and then clamps: with kAlpha8, 2048 gives 127.53 and is stored
// as 128, while 65535 gives about 4081 and is stored as 255. With the 16-bit pair, 5000 gives -905
// and is stored as 0.
template <typename T>
imgt::LutT<T> convertLut(double alpha, double beta = 0.0)
{
    std::vector<T> t(65536);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = cv::saturate_cast<T>(static_cast<double>(i) * alpha + beta);
    return imgt::LutT<T>(t);
}


// ---- LUT u16 -> u8 ----
void Lut8_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> src = makeImage<unsigned short>(s);
    const imgt::LutT<unsigned char> lut = convertLut<unsigned char>(kAlpha8);
    // Left empty, so the checking call gives it its size and the timed calls find it ready.
    ImageT2<unsigned char> tgt;
    lut.applyTo(src, tgt);
    cv::Mat ref;
    // The expected pixels come from OpenCV's own arithmetic and not from the table, so this
    // compares the table's contents as well as the loop that applies it.
    wrap(src).convertTo(ref, CV_8U, kAlpha8);
    // After SkipWithError the range-based loop below runs no iterations, so a failed check yields
    // an error entry and no timing.
    if (!same(tgt, ref))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        lut.applyTo(src, tgt);
        benchmark::DoNotOptimize(tgt.origin());
    }
    // Counts the 2 source bytes per pixel and leaves out the 8-bit target; the reference runs
    // count the same way, so the rates compare directly.
    setBytes(st, src.dataCapasity() * 2);
}
void Lut8_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    // clone() is required: the image is a temporary that dies at the end of this statement, and a
    // matrix that merely wraps its pixels would be left pointing at freed memory.
    const cv::Mat src = wrap(makeImage<unsigned short>(s)).clone();
    // Both sides read the same table, so the pair compares only the loops that apply it.
    const imgt::LutT<unsigned char> lut = convertLut<unsigned char>(kAlpha8);
    cv::Mat dst(src.size(), CV_8U);
    ImageT2<unsigned char> ours;
    lut.applyTo(makeImage<unsigned short>(s), ours);
    tableLoop(lut.table(), src, dst);
    if (!same(ours, dst))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        tableLoop(lut.table(), src, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setBytes(st, src.total() * 2);
    bench::limit(st, 1.2);
}
// Times convertTo itself, without a table. It needs no check of its own, since Lut8_Ours compares
// the table's result with the same convertTo call.
void Lut8Floor_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const cv::Mat src = wrap(makeImage<unsigned short>(s)).clone();
    cv::Mat dst(src.size(), CV_8U);
    for (auto _ : st) {
        src.convertTo(dst, CV_8U, kAlpha8);
        benchmark::DoNotOptimize(dst.data);
    }
    setBytes(st, src.total() * 2);
}

// ---- LUT u16 in place ----
void Lut16InPlace_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    ImageT2<unsigned short> img = makeImage<unsigned short>(s);
    const imgt::LutT<unsigned short> lut = convertLut<unsigned short>(kAlpha16, kBeta16);
    cv::Mat ref;
    // Taken while img still holds the generated pixels; the timed loop overwrites them.
    wrap(img).convertTo(ref, CV_16U, kAlpha16, kBeta16);
    // Checking on a clone leaves img in its initial state for the loop.
    ImageT2<unsigned short> check = img.clone();
    lut.applyTo(check, Rect::null());
    if (!same(check, ref))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        lut.applyTo(img, Rect::null());
        benchmark::DoNotOptimize(img.origin());
    }
    setBytes(st, img.dataCapasity() * 2);
}
void Lut16InPlace_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    const imgt::LutT<unsigned short> lut = convertLut<unsigned short>(kAlpha16, kBeta16);
    ImageT2<unsigned short> ours = makeImage<unsigned short>(s);
    lut.applyTo(ours, Rect::null());
    cv::Mat check = img.clone();
    // Source and target may be the same matrix because each output pixel depends only on the input
    // pixel at the same place.
    tableLoop(lut.table(), check, check);
    if (!same(ours, check))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        tableLoop(lut.table(), img, img);
        benchmark::DoNotOptimize(img.data);
    }
    setBytes(st, img.total() * 2);
    bench::limit(st, 1.2);
}
void Lut16InPlaceFloor_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    for (auto _ : st) {
        // The matrix is its own destination. Its size and type do not change, so OpenCV writes
        // into the existing buffer and nothing is allocated.
        img.convertTo(img, CV_16U, kAlpha16, kBeta16);
        benchmark::DoNotOptimize(img.data);
    }
    setBytes(st, img.total() * 2);
}

// ---- histogram with 65536 bins ----
cv::Mat cvHist(const cv::Mat& m)
{
    cv::Mat hist;
    const int channels[] = {0};
    const int size[] = {65536};
    // The upper bound is exclusive, so 65536 is needed to count the value 65535, and each of the
    // 65536 bins is exactly one value wide.
    const float range[] = {0.f, 65536.f};
    const float* ranges[] = {range};
    // The empty matrix means no mask, true asks for uniform bins, and false clears the counts
    // instead of adding to earlier ones. The counts are stored as float, exact up to 2^24 =
    // 16777216, above the 5,000,000 pixels of the larger shape.
    cv::calcHist(&m, 1, channels, cv::Mat(), hist, 1, size, ranges, true, false);
    return hist;
}

void Histogram_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> img = makeImage<unsigned short>(s);
    imgt::HistogramT<unsigned short> h;
    // A step of 1 must visit every pixel, or the counts could not match the full OpenCV histogram.
    h.makeSkipping(img, 1, 65536, Rect::null());
    const cv::Mat ref = cvHist(wrap(img));
    bool ok = true;
    for (int i = 0; i < 65536; ++i)
        ok = ok && static_cast<float>(h.bins()[static_cast<std::size_t>(i)]) == ref.at<float>(i);
    if (!ok)
        st.SkipWithError("results differ");
    // The second argument selects the call to time; it is read once here to keep that lookup out
    // of the loop.
    const bool make = st.range(1) != 0;
    for (auto _ : st) {
        if (make)
            h.make(img, Rect::null());
        else
            h.makeSkipping(img, 1, 65536, Rect::null());
        benchmark::DoNotOptimize(h.bins().data());
    }
    setBytes(st, img.dataCapasity() * 2);
}
// Ignores the second argument but is registered with the same four argument pairs, so each row of
// the toolkit's run has a reference row with the same suffix.
void Histogram_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    for (auto _ : st) {
        cv::Mat h = cvHist(img);
        benchmark::DoNotOptimize(h.data);
    }
    setBytes(st, img.total() * 2);
}

// ---- mean and standard deviation ----
void MeanStddev_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> img = makeImage<unsigned short>(s);
    double mean = 0;
    // Returns the deviation and delivers the mean through the second parameter, so one call yields
    // both values that meanStdDev gives.
    double sd = imgt::math::calcStddev(img, mean, Rect::null());
    cv::Scalar m;
    cv::Scalar d;
    cv::meanStdDev(wrap(img), m, d);
    // The tolerance is relative because the two sides may add up in a different order and differ
    // in the last bits. For a mean near 2047 it allows a difference of about 0.000002. Element 0
    // of a Scalar is the image's single channel.
    if (std::fabs(mean - m[0]) > 1e-9 * m[0] || std::fabs(sd - d[0]) > 1e-9 * d[0])
        st.SkipWithError("results differ");
    for (auto _ : st) {
        sd = imgt::math::calcStddev(img, mean, Rect::null());
        benchmark::DoNotOptimize(sd);
    }
    setBytes(st, img.dataCapasity() * 2);
}
void Average_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> img = makeImage<unsigned short>(s);
    // cv::mean returns one value per channel; only the first is filled for these images.
    const double mean = cv::mean(wrap(img))[0];
    if (std::fabs(imgt::math::calcAverage(img, Rect::null()) - mean) > 1e-9 * mean)
        st.SkipWithError("results differ");
    for (auto _ : st) {
        double a = imgt::math::calcAverage(img, Rect::null());
        benchmark::DoNotOptimize(a);
    }
    setBytes(st, img.dataCapasity() * 2);
}
void Average_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    for (auto _ : st) {
        const cv::Scalar m = cv::mean(img);
        benchmark::DoNotOptimize(m[0]);
    }
    setBytes(st, img.total() * 2);
}
void MeanStddev_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    for (auto _ : st) {
        // Declared inside the loop, and passing one result out is enough to keep the call from
        // being dropped.
        cv::Scalar m;
        cv::Scalar d;
        cv::meanStdDev(img, m, d);
        benchmark::DoNotOptimize(d[0]);
    }
    setBytes(st, img.total() * 2);
}

// ---- masked min/max ----
ImageT2<unsigned char> makeMask(const Shape& s)
{
    ImageT2<unsigned char> mask(static_cast<unsigned long>(s.w), static_cast<unsigned long>(s.h));
    // Both x bounds and the y bound are strict and use integer division. For 3000 x 1500 the mask
    // is 1 for x from 376 to 2624 and y from 188 to 1499, so it excludes the left, right and top
    // margins but reaches the bottom row.
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            mask.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                (x > s.w / 8 && x < s.w * 7 / 8 && y > s.h / 8) ? 1 : 0;
    return mask;
}

void MinMaxMasked_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> img = makeImage<unsigned short>(s);
    const ImageT2<unsigned char> mask = makeMask(s);
    imgt::MinMax<unsigned short> mm = imgt::findMinMaxMasked(img, mask, 1, Rect::null());
    double lo = 0;
    double hi = 0;
    // OpenCV counts the pixels whose mask is nonzero, and the null pointers say that the positions
    // are not wanted.
    cv::minMaxLoc(wrap(img), &lo, &hi, nullptr, nullptr, wrap(mask));
    // 16-bit integers convert to double without loss, so exact comparison is right here, unlike
    // for the mean.
    if (mm.min != lo || mm.max != hi)
        st.SkipWithError("results differ");
    for (auto _ : st) {
        mm = imgt::findMinMaxMasked(img, mask, 1, Rect::null());
        benchmark::DoNotOptimize(mm);
    }
    // 3 bytes per pixel: 2 for the image and 1 for the mask.
    setBytes(st, img.dataCapasity() * 3);
}
void MinMaxMasked_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    const cv::Mat mask = wrap(makeMask(s)).clone();
    for (auto _ : st) {
        double lo = 0;
        double hi = 0;
        cv::minMaxLoc(img, &lo, &hi, nullptr, nullptr, mask);
        benchmark::DoNotOptimize(hi);
    }
    setBytes(st, img.total() * 3);
}

// ---- scaling by a value (u16, in place); a factor of 1 keeps the pixels as they are from one run to the next ----
constexpr double kFactor = 1.0;

// Only times the call; the equality check of this pair is in MultiplyValue_Ref, with a factor that
// makes rounding matter.
void MultiplyValue_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    ImageT2<unsigned short> img = makeImage<unsigned short>(s);
    for (auto _ : st) {
        imgt::sweep2(img, imgt::SweepMultiplyWithValue<double>(kFactor), 1, 1);
        benchmark::DoNotOptimize(img.origin());
    }
    setBytes(st, img.dataCapasity() * 2);
}
// A table of the double-precision product over every 16-bit value, built per call, then the table loop.
void multiplyByTable(cv::Mat& img, double f, std::vector<unsigned short>& table)
{
    // floor(x + 0.5) rounds half up. With the factor 1.2345678, 1000 gives 1234.57 and is stored
    // as 1235, while 65535 gives about 80907 and is clamped to 65535.
    for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = cv::saturate_cast<unsigned short>(std::floor(static_cast<double>(v) * f + 0.5));
    tableLoop(table, img, img);
}
void MultiplyValue_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    std::vector<unsigned short> table(65536);
    ImageT2<unsigned short> ours = makeImage<unsigned short>(s);
    // The check uses an uneven factor on separate copies: with the timed factor of 1 each product
    // would be whole, and rounding differences would go unnoticed.
    imgt::sweep2(ours, imgt::SweepMultiplyWithValue<double>(1.2345678), 1, 1);
    cv::Mat check = img.clone();
    multiplyByTable(check, 1.2345678, table);
    if (!same(ours, check))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        // The table is refilled on each iteration and so is part of the timing; only its storage
        // is reused.
        multiplyByTable(img, kFactor, table);
        benchmark::DoNotOptimize(img.data);
    }
    setBytes(st, img.total() * 2);
}

// ---- float add ----
void IncFloat_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    ImageT2<float> a = makeImage<float>(s);
    // Another seed gives the second operand its own pixel sequence, so the sum is not simply twice
    // the first image.
    const ImageT2<float> b = makeImage<float>(s, 4096, 777);
    ImageT2<float> check = a.clone();
    imgt::sweep2(check, b, imgt::SweepInc());
    cv::Mat ref;
    cv::add(wrap(a), wrap(b), ref);
    if (!same(check, ref))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        // Adds b to a again on each iteration, so the values keep growing. The reference loop does
        // the same from the same starting images.
        imgt::sweep2(a, b, imgt::SweepInc());
        benchmark::DoNotOptimize(a.origin());
    }
    // 8 bytes per pixel: one 4-byte float read from each operand.
    setBytes(st, a.dataCapasity() * 8);
}
void IncFloat_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    cv::Mat a = wrap(makeImage<float>(s)).clone();
    const cv::Mat b = wrap(makeImage<float>(s, 4096, 777)).clone();
    for (auto _ : st) {
        cv::add(a, b, a);
        benchmark::DoNotOptimize(a.data);
    }
    setBytes(st, a.total() * 8);
}

// ---- u8 product ----
void Multiply8_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    // mod 16 limits the operands to 0 through 15, so the largest product is 15 * 15 = 225.
    ImageT2<unsigned char> a = makeImage<unsigned char>(s, 16);
    ImageT2<unsigned char> b = makeImage<unsigned char>(s, 16, 777);
    ImageT2<unsigned char> r(static_cast<unsigned long>(s.w), static_cast<unsigned long>(s.h));
    imgt::sweep2(r, a, b, imgt::SweepMultiply());
    cv::Mat ref;
    cv::multiply(wrap(a), wrap(b), ref); // products below 256: no saturation to differ
    if (!same(r, ref))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        imgt::sweep2(r, a, b, imgt::SweepMultiply());
        benchmark::DoNotOptimize(r.origin());
    }
    setBytes(st, r.dataCapasity() * 3);
}
void Multiply8_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const cv::Mat a = wrap(makeImage<unsigned char>(s, 16)).clone();
    const cv::Mat b = wrap(makeImage<unsigned char>(s, 16, 777)).clone();
    cv::Mat r(a.size(), CV_8U);
    for (auto _ : st) {
        cv::multiply(a, b, r);
        benchmark::DoNotOptimize(r.data);
    }
    setBytes(st, a.total() * 3);
}

// ---- row mirroring (ours in place, OpenCV into a second image) ----
void MirrorVertical_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    ImageT2<unsigned short> img = makeImage<unsigned short>(s);
    cv::Mat ref;
    // Flip code 0 reverses the order of the rows. The reference has to be taken first, because
    // mirrorVertical overwrites img.
    cv::flip(wrap(img), ref, 0);
    imgt::mirrorVertical(img);
    if (!same(img, ref))
        st.SkipWithError("results differ");
    for (auto _ : st) {
        // Mirroring twice restores the image, so the timed runs alternate between two states with
        // the same amount of work.
        imgt::mirrorVertical(img);
        benchmark::DoNotOptimize(img.origin());
    }
    setBytes(st, img.dataCapasity() * 2);
}
void MirrorVertical_Ref(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const cv::Mat img = wrap(makeImage<unsigned short>(s)).clone();
    cv::Mat dst(img.size(), img.type());
    for (auto _ : st) {
        cv::flip(img, dst, 0);
        benchmark::DoNotOptimize(dst.data);
    }
    setBytes(st, img.total() * 2);
}

// Registers one run per entry of kShapes, reported in milliseconds.
void shapes(benchmark::internal::Benchmark* b)
{
    b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}
// Each pair holds the shape index first and the histogram call second, which gives four runs.
void histShapes(benchmark::internal::Benchmark* b)
{
    b->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);
}

BENCHMARK(Lut8_Ours)->Apply(shapes);
BENCHMARK(Lut8_Ref)->Apply(shapes);
// The same function is registered under a second name, so that the convertTo reference also has a
// partner whose name matches up to the suffix.
BENCHMARK(Lut8_Ours)->Name("Lut8Floor_Ours")->Apply(shapes);
BENCHMARK(Lut8Floor_Ref)->Apply(shapes);
BENCHMARK(Lut16InPlace_Ours)->Apply(shapes);
BENCHMARK(Lut16InPlace_Ref)->Apply(shapes);
BENCHMARK(Lut16InPlace_Ours)->Name("Lut16InPlaceFloor_Ours")->Apply(shapes);
BENCHMARK(Lut16InPlaceFloor_Ref)->Apply(shapes);
BENCHMARK(Histogram_Ours)->Apply(histShapes); // second argument: 0 makeSkipping(1), 1 make
BENCHMARK(Histogram_Ref)->Apply(histShapes);
BENCHMARK(Average_Ours)->Apply(shapes);
BENCHMARK(Average_Ref)->Apply(shapes);
BENCHMARK(MeanStddev_Ours)->Apply(shapes);
BENCHMARK(MeanStddev_Ref)->Apply(shapes);
BENCHMARK(MinMaxMasked_Ours)->Apply(shapes);
BENCHMARK(MinMaxMasked_Ref)->Apply(shapes);
BENCHMARK(MultiplyValue_Ours)->Apply(shapes);
BENCHMARK(MultiplyValue_Ref)->Apply(shapes);
BENCHMARK(IncFloat_Ours)->Apply(shapes);
BENCHMARK(IncFloat_Ref)->Apply(shapes);
BENCHMARK(Multiply8_Ours)->Apply(shapes);
BENCHMARK(Multiply8_Ref)->Apply(shapes);
BENCHMARK(MirrorVertical_Ours)->Apply(shapes);
BENCHMARK(MirrorVertical_Ref)->Apply(shapes);

} // namespace
// Placed after the namespace closes, because main must be the global function; inside the unnamed
// namespace it would not be the program's entry point.
BENCHMARK_MAIN();
