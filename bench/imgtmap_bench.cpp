// Value mapping (scaleTo, invertUnsigned, thresholdHigh, logTo), the returning
// OpenCV adapters (pyramid steps, median, resize) and the image utilities against
// the equivalent OpenCV calls, or plain loops where OpenCV computes something else,
// on the same images in the same run. Every pair is checked for equal results before
// it is timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv2/adapters.h"
#include "imgt/filter/filter.h"
#include "imgt/filter/threshold.h"
#include "imgt/scaling.h"
#include "imgt/utils/position.h"
#include "imgt/utils/scale.h"
#include "imgt/utils/utils.h"

#include "benchUtil.h"

namespace {

using bench::same;
using bench::tableLoop;
using bench::wrap;

using imgt::ImageT2;
using imgt::Rect;
using P = imgt::PointT<int>;
using U16 = unsigned short;
namespace flt = imgt::filter;
namespace ut = imgt::utils;

// Shared by the images, the reference matrices and the rates; the checks below also derive their
// reduced and enlarged sizes from these two.
constexpr int kW = 3000; // panoramic-like
constexpr int kH = 1500;

// Smooth gradients, a few sharp edges, Gaussian noise, hot and dead pixels.
ImageT2<U16> makePan()
{
    // The fixed seed gives the same image on each run of the same build, so timings and checks can
    // be repeated.
    std::mt19937 rng(20261216);
    std::normal_distribution<double> noise(0.0, 25.0);
    ImageT2<U16> img(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Without noise the top left pixel is 1500, as the sine is 0 there. The waves add up
            // to 900 either way, and the linear terms raise the right side by up to 900 and lower
            // the bottom by up to 300.
            double v = 1500 + 900 * std::sin(x * 0.003) * std::cos(y * 0.004) + 0.3 * x - 0.2 * y;
            if (x > 1200 && x < 1300)
                v += 1200; // an implant-like edge
            if (y > 700 && y < 720)
                v -= 600;
            v += noise(rng);
            // The clamp has to precede the cast, because converting a double outside the range of
            // the 16-bit type is undefined behaviour. The cast then drops the fraction.
            img.at(x, y) = static_cast<U16>(std::min(std::max(v, 0.0), 4095.0));
        }
    std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1);
    // Sets up to 200 pixels to each extreme; positions are drawn independently and may coincide.
    // The shared maximum of 4095 also makes the search for the largest pixel meet ties.
    for (int i = 0; i < 200; ++i) {
        img.at(px(rng), py(rng)) = 4095;
        img.at(px(rng), py(rng)) = 0;
    }
    return img;
}

// The image is built on the first call and then shared by all checks and benchmarks. It is const,
// so operations that work in place have to copy it first.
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

// Same size, type and pixels.
void require(const cv::Mat& a, const cv::Mat& b, const char* what)
{
    // cv::norm needs equal sizes and types, so these are tested first and a mismatch is reported
    // as 1e30. NORM_INF is the largest absolute difference, and it is 0 only when all pixels
    // agree.
    const double d = a.size() == b.size() && a.type() == b.type() ? cv::norm(a, b, cv::NORM_INF) : 1e30;
    if (d != 0) {
        std::fprintf(stderr, "%s: results differ (%g)\n", what, d);
        // Ends the whole program, so no timings appear after a failed check.
        std::abort();
    }
    std::fprintf(stderr, "check %-28s max diff %g\n", what, d);
}

template <typename T>
void require(const ImageT2<T>& ours, const cv::Mat& ref, const char* what)
{
    // wrap gives a matrix, so this call goes to the overload above and does not recurse.
    require(wrap(ours), ref, what);
}


// scaleTo's maps written out once per 16-bit value: clamp to [kMin, kMax], scale, round half up;
// the gamma curve through the toolkit's per-value formula.
constexpr U16 kMin = 100, kMax = 4000;

// The scale is 65535 / 3900, about 16.804. A value of 1000 gives 900 * 16.804 = 15123.46 and is
// stored as 15123; values up to 100 give 0 and values from 4000 give 65535. The caller owns the
// table so that its storage is reused, but the entries are recomputed on each call and count
// towards the time.
void refLinear(const cv::Mat& src, std::vector<U16>& table, cv::Mat& dst)
{
    const double scale = 65535.0 / (kMax - kMin);
    for (std::size_t v = 0; v < table.size(); ++v) {
        const double c = static_cast<double>(std::min<std::size_t>(std::max<std::size_t>(v, kMin), kMax));
        table[v] = static_cast<U16>(std::floor((c - kMin) * scale + 0.5));
    }
    tableLoop(table, src, dst);
}

void refGamma(const cv::Mat& src, std::vector<U16>& table, cv::Mat& dst)
{
    // The exponent is the reciprocal of the gamma 2.0 that the matching scaleTo calls pass; change
    // the two together.
    const double p = 1.0 / 2.0;
    // The scale depends only on the ranges and the exponent, so it is computed once ahead of the
    // 65536 table entries.
    const double gs = imgt::math::scaling::calcGammaScale<U16, U16>(kMin, kMax, 0, 65535, p);
    for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = imgt::math::scaling::calcGammaValue<U16, U16>(static_cast<U16>(v), gs, kMin, kMax, 0, 65535, p);
    tableLoop(table, src, dst);
}

// logTo's map: the natural logarithm in double precision, FLT_MIN for values up to 0.
float refLogOf(double v)
{
    // The test keeps log from returning minus infinity for 0 or NaN for negative values. An input
    // of 1 gives 0, and the result is narrowed to float only after the double-precision logarithm.
    return v > 0 ? static_cast<float>(std::log(v)) : FLT_MIN;
}

// Computes one logarithm per pixel, as float input cannot index a table. The caller must supply
// dst as CV_32F with the size of src, because the row pointers are written without any check.
void refLogFloat(const cv::Mat& src, cv::Mat& dst)
{
    for (int y = 0; y < src.rows; ++y) {
        const float* s = src.ptr<float>(y);
        float* d = dst.ptr<float>(y);
        for (int x = 0; x < src.cols; ++x)
            d[x] = refLogOf(s[x]);
    }
}

// Needs 65536 logarithms per call in place of 4.5 million, since a 16-bit image can hold no more
// distinct values.
void refLogU16(const cv::Mat& src, std::vector<float>& table, cv::Mat& dst)
{
    for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = refLogOf(static_cast<double>(v));
    tableLoop(table, src, dst);
}

// 2x2 binning into a new image: floor of the block mean.
void refBin2(const cv::Mat& src, cv::Mat& dst)
{
    // The size of dst drives the loops, so src must have at least twice its rows and columns.
    for (int y = 0; y < dst.rows; ++y) {
        const U16* a = src.ptr<U16>(2 * y);
        const U16* b = src.ptr<U16>(2 * y + 1);
        U16* d = dst.ptr<U16>(y);
        // The four pixels are promoted to int, so their sum of at most 262140 cannot overflow. The
        // shift drops the remainder: 1, 2, 3 and 4 add up to 10 and give 2.
        for (int x = 0; x < dst.cols; ++x)
            d[x] = static_cast<U16>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
    }
}

// Moving mean of 11 columns: exact integer sums, then the division rounded to nearest.
void refMeanHoriz(const cv::Mat& src, cv::Mat& sums, cv::Mat& dst)
{
    // The final false turns off normalization, so sums holds plain totals, at most 11 * 65535 =
    // 720885. The anchor (-1, -1) centres the window, with 5 columns to each side.
    cv::boxFilter(src, sums, CV_32S, cv::Size(11, 1), cv::Point(-1, -1), false);
    // The only rounding happens here: a total of 28 gives 2.55 and is stored as 3.
    sums.convertTo(dst, CV_16U, 1.0 / 11);
}

// Each pair's equality check (a mismatch aborts the program).
void checkScaleTo()
{
    ImageT2<U16> ours;
    std::vector<U16> table(65536);
    // Allocated here because the reference functions fill an existing matrix.
    cv::Mat ref(kH, kW, CV_16U);
    flt::scaleTo<U16, U16>(pan(), ours, kMin, kMax, 0, 65535, 1.0, P(0, 0), Rect::null());
    refLinear(wrap(pan()), table, ref);
    require(ours, ref, "scaleTo linear");
    // Gamma 2.0 instead of 1.0 selects the curve; ours and ref are reused, so each comparison has
    // to follow its own two calls.
    flt::scaleTo<U16, U16>(pan(), ours, kMin, kMax, 0, 65535, 2.0, P(0, 0), Rect::null());
    refGamma(wrap(pan()), table, ref);
    require(ours, ref, "scaleTo gamma");
}

void checkInvertUnsigned()
{
    ImageT2<U16> ours;
    cv::Mat ref;
    flt::invertUnsigned<U16, U16>(pan(), ours, 4095, P(0, 0), Rect::null());
    // The scalar is the first operand, so this is 4095 - v. Pixels of pan() do not exceed 4095, so
    // the saturation of the 16-bit result is not reached.
    cv::subtract(cv::Scalar(4095), wrap(pan()), ref);
    require(ours, ref, "invertUnsigned");
}

void checkThresholdHigh()
{
    // The threshold is applied in place and pan() is shared and const, so the check works on a
    // copy.
    ImageT2<U16> ours(pan(), imgt::CopyKind::Copy);
    cv::Mat ref;
    flt::thresholdHigh<U16>(ours, 3000, 3000, Rect::null());
    // Limiting and replacing with the same value, 3000, equals a minimum: 3500 becomes 3000 and
    // 2000 stays.
    cv::min(wrap(pan()), 3000, ref);
    require(ours, ref, "thresholdHigh");
}

void checkLogTo()
{
    ImageT2<float> ours;
    cv::Mat ref(kH, kW, CV_32F);
    flt::logTo<float, float>(panFloat(), ours, P(0, 0), Rect::null());
    refLogFloat(wrap(panFloat()), ref);
    require(ours, ref, "logTo f32");
    // The second half uses the 16-bit image, whose zero pixels exercise the FLT_MIN branch, and
    // overwrites the same ref.
    std::vector<float> table(65536);
    flt::logTo<U16, float>(pan(), ours, P(0, 0), Rect::null());
    refLogU16(wrap(pan()), table, ref);
    require(ours, ref, "logTo u16");
}

void checkPyramid()
{
    cv::Mat ref;
    cv::pyrDown(wrap(panFloat()), ref);
    // A size of 0 x 0 has to select the default, because the reference call leaves the size out:
    // 1500 x 750 here and 6000 x 3000 for the step up.
    require(imgt::cv::pyrDown(panFloat(), imgt::Size{0, 0}), ref, "pyrDown");
    cv::pyrUp(wrap(panFloat()), ref);
    require(imgt::cv::pyrUp(panFloat(), imgt::Size{0, 0}), ref, "pyrUp");
}

void checkFilterMedian()
{
    cv::Mat ref;
    // The same two apertures that are registered for timing.
    for (int a : {3, 5}) {
        cv::medianBlur(wrap(pan()), ref, a);
        require(imgt::cv::filterMedian(pan(), a), ref, "filterMedian");
    }
}

void checkResize()
{
    cv::Mat ref;
    // The product is formed before the integer division: 3000 * 120 / 99 is 3636 and 1500 * 120 /
    // 99 is 1818. Written as 120 / 99 first, the factor would be 1.
    cv::resize(wrap(panFloat()), ref, cv::Size(kW * 120 / 99, kH * 120 / 99), 0, 0, cv::INTER_LANCZOS4);
    require(imgt::cv::resize(panFloat(), imgt::Size{kW * 120 / 99, kH * 120 / 99}, imgt::cv::INTERP_LANCZOS4), ref,
            "resize Lanczos");
}

void checkBin2image()
{
    ImageT2<U16> ours(pan(), imgt::CopyKind::Copy);
    ut::bin2image<int>(ours);
    cv::Mat ref(kH / 2, kW / 2, CV_16U);
    refBin2(wrap(pan()), ref);
    require(ours, ref, "bin2image");
}

void checkCopyWithSkip()
{
    // Adding 3 before dividing by 4 rounds up, so a partial last step would still get its pixel;
    // here the size is 750 x 375.
    ImageT2<U16> skipped((kW + 3) / 4, (kH + 3) / 4);
    ut::copyWithSkip(pan(), pan().box(), skipped, P(0, 0), 4, 4);
    cv::Mat ref;
    // The ratio is exactly 4 in both directions, so nearest-neighbour sampling takes source pixels
    // 0, 4, 8 and so on.
    cv::resize(wrap(pan()), ref, cv::Size((kW + 3) / 4, (kH + 3) / 4), 0, 0, cv::INTER_NEAREST);
    require(skipped, ref, "copyWithSkip");
}

void checkMaxPos()
{
    cv::Point loc;
    // The null pointers skip the results that are not needed. Several pixels may share the maximum
    // of 4096, so both sides must also settle on the same one of them.
    cv::minMaxLoc(wrap(panFloat()), nullptr, nullptr, nullptr, &loc);
    const P p = ut::maxPos(panFloat(), Rect::null());
    if (p.x != loc.x || p.y != loc.y) {
        std::fprintf(stderr, "maxPos differs\n");
        std::abort();
    }
}

void checkFilterMeanHoriz()
{
    ImageT2<U16> mean;
    cv::Mat sums, ref;
    ut::filterMeanHoriz(pan(), mean, 11, Rect::null());
    refMeanHoriz(wrap(pan()), sums, ref);
    // The 11-column window leaves the image within 5 columns of either side, where the border
    // handling decides the result. The comparison is therefore limited to the 2990 columns from 5
    // to 2994.
    require(ImageT2<U16>(mean, Rect(5, 0, kW - 10, kH)), ref(cv::Rect(5, 0, kW - 10, kH)),
            "filterMeanHoriz inner");
}

void checkRemoveColumns()
{
    ImageT2<U16> cols(pan(), imgt::CopyKind::Copy);
    ut::removeColumns(cols, imgt::RangeT<int>(1000, 1100));
    cv::Mat ref;
    // Joins columns 0 to 999 with 1100 to 2999, so the range to remove includes 1000 but not 1100,
    // and the result is 2900 wide.
    cv::hconcat(wrap(pan()).colRange(0, 1000), wrap(pan()).colRange(1100, kW), ref);
    require(cols, ref, "removeColumns");
}

// A pair's check, once per program, before either side is first timed.
template <void (*check)()>
void checked()
{
    // Each check function instantiates its own copy of this template with its own static, so a
    // check runs on the first call only, no matter how often the library calls the benchmarks. The
    // comma operator runs the check and then yields true.
    static const bool done = (check(), true);
    (void)done;
}

void setRate(benchmark::State& st)
{
    // Counts the 4.5 million pixels of the input image per iteration, also where the output is
    // larger or smaller, so both sides of a pair use the same measure.
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(kW) * kH);
}

void ScaleToLinear_Ours(benchmark::State& st)
{
    checked<checkScaleTo>();
    // Already has the final size, as does the reference's dst, so both loops measure the mapping
    // into existing memory.
    ImageT2<U16> tgt(kW, kH);
    for (auto _ : st)
        flt::scaleTo<U16, U16>(pan(), tgt, kMin, kMax, 0, 65535, 1.0, P(0, 0), Rect::null());
    setRate(st);
}
void ScaleToLinear_Ref(benchmark::State& st)
{
    checked<checkScaleTo>();
    // The storage is allocated once, whereas refLinear fills the entries anew in each iteration.
    std::vector<U16> table(65536);
    cv::Mat dst(kH, kW, CV_16U);
    for (auto _ : st)
        refLinear(wrap(pan()), table, dst);
    setRate(st);
}
void ScaleToGamma_Ours(benchmark::State& st)
{
    checked<checkScaleTo>();
    ImageT2<U16> tgt(kW, kH);
    for (auto _ : st)
        flt::scaleTo<U16, U16>(pan(), tgt, kMin, kMax, 0, 65535, 2.0, P(0, 0), Rect::null());
    setRate(st);
}
void ScaleToGamma_Ref(benchmark::State& st)
{
    checked<checkScaleTo>();
    std::vector<U16> table(65536);
    cv::Mat dst(kH, kW, CV_16U);
    for (auto _ : st)
        refGamma(wrap(pan()), table, dst);
    setRate(st);
}

void InvertUnsigned_Ours(benchmark::State& st)
{
    checked<checkInvertUnsigned>();
    ImageT2<U16> tgt(kW, kH);
    for (auto _ : st)
        flt::invertUnsigned<U16, U16>(pan(), tgt, 4095, P(0, 0), Rect::null());
    setRate(st);
}
void InvertUnsigned_Ref(benchmark::State& st)
{
    checked<checkInvertUnsigned>();
    cv::Mat dst(kH, kW, CV_16U);
    for (auto _ : st)
        cv::subtract(cv::Scalar(4095), wrap(pan()), dst);
    setRate(st);
}

void ThresholdHigh_Ours(benchmark::State& st)
{
    checked<checkThresholdHigh>();
    // Copied once and then thresholded repeatedly: after the first pass the values are at most
    // 3000, and later passes leave them as they are, on both sides of the pair.
    ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
    for (auto _ : st)
        flt::thresholdHigh<U16>(img, 3000, 3000, Rect::null());
    setRate(st);
}
void ThresholdHigh_Ref(benchmark::State& st)
{
    checked<checkThresholdHigh>();
    ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
    // m refers to the pixels of img, which must therefore outlive it; cv::min then writes back
    // into the same memory.
    cv::Mat m = wrap(img);
    for (auto _ : st)
        cv::min(m, 3000, m);
    setRate(st);
}

void LogToFloat_Ours(benchmark::State& st)
{
    checked<checkLogTo>();
    ImageT2<float> tgt(kW, kH);
    for (auto _ : st)
        flt::logTo<float, float>(panFloat(), tgt, P(0, 0), Rect::null());
    setRate(st);
}
void LogToFloat_Ref(benchmark::State& st)
{
    checked<checkLogTo>();
    cv::Mat dst(kH, kW, CV_32F);
    for (auto _ : st)
        refLogFloat(wrap(panFloat()), dst);
    setRate(st);
}
void LogToU16_Ours(benchmark::State& st)
{
    checked<checkLogTo>();
    ImageT2<float> tgt(kW, kH);
    for (auto _ : st)
        flt::logTo<U16, float>(pan(), tgt, P(0, 0), Rect::null());
    setRate(st);
}
void LogToU16_Ref(benchmark::State& st)
{
    checked<checkLogTo>();
    std::vector<float> table(65536);
    cv::Mat dst(kH, kW, CV_32F);
    for (auto _ : st)
        refLogU16(wrap(pan()), table, dst);
    setRate(st);
}

void PyrDown_Ours(benchmark::State& st)
{
    checked<checkPyramid>();
    // The adapter returns a new image, so each iteration includes creating and releasing the
    // result.
    for (auto _ : st)
        benchmark::DoNotOptimize(imgt::cv::pyrDown(panFloat(), imgt::Size{0, 0}));
    setRate(st);
}
void PyrDown_Ref(benchmark::State& st)
{
    checked<checkPyramid>();
    bench::limit(st, bench::kWrapLimit);
    for (auto _ : st) {
        // A new matrix per iteration matches the returned image on the other side. It already has
        // the default output size, 750 rows by 1500 columns, so pyrDown does not have to replace
        // it.
        cv::Mat dst((kH + 1) / 2, (kW + 1) / 2, CV_32F);
        cv::pyrDown(wrap(panFloat()), dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}
void PyrUp_Ours(benchmark::State& st)
{
    checked<checkPyramid>();
    for (auto _ : st)
        benchmark::DoNotOptimize(imgt::cv::pyrUp(panFloat(), imgt::Size{0, 0}));
    setRate(st);
}
void PyrUp_Ref(benchmark::State& st)
{
    checked<checkPyramid>();
    bench::limit(st, bench::kWrapLimit);
    for (auto _ : st) {
        cv::Mat dst(kH * 2, kW * 2, CV_32F);
        cv::pyrUp(wrap(panFloat()), dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}
void FilterMedian_Ours(benchmark::State& st)
{
    checked<checkFilterMedian>();
    ImageT2<U16> tgt(kW, kH);
    // Comes from the Arg values at registration, 3 and 5.
    const int a = static_cast<int>(st.range(0));
    for (auto _ : st)
        imgt::cv::filterMedian(pan(), tgt, a);
    setRate(st);
}
void FilterMedian_Ref(benchmark::State& st)
{
    checked<checkFilterMedian>();
    bench::limit(st, bench::kWrapLimit);
    cv::Mat dst(kH, kW, CV_16U);
    const int a = static_cast<int>(st.range(0));
    for (auto _ : st)
        cv::medianBlur(wrap(pan()), dst, a);
    setRate(st);
}
void Resize_Ours(benchmark::State& st)
{
    checked<checkResize>();
    const imgt::Size up{kW * 120 / 99, kH * 120 / 99};
    for (auto _ : st) {
        // One iteration enlarges to 3636 x 1818 and scales back to 3000 x 1500, so the time covers
        // two resizes while the rate counts the input pixels once.
        const ImageT2<float> big = imgt::cv::resize(panFloat(), up, imgt::cv::INTERP_LANCZOS4);
        benchmark::DoNotOptimize(imgt::cv::resize(big, imgt::Size{kW, kH}, imgt::cv::INTERP_LANCZOS4));
    }
    setRate(st);
}
void Resize_Ref(benchmark::State& st)
{
    checked<checkResize>();
    bench::limit(st, bench::kWrapLimit);
    for (auto _ : st) {
        // Both matrices are created in each iteration, as the adapter creates two images.
        cv::Mat big(kH * 120 / 99, kW * 120 / 99, CV_32F), back(kH, kW, CV_32F);
        cv::resize(wrap(panFloat()), big, big.size(), 0, 0, cv::INTER_LANCZOS4);
        cv::resize(big, back, back.size(), 0, 0, cv::INTER_LANCZOS4);
        benchmark::DoNotOptimize(back.data);
    }
    setRate(st);
}

// In-place operations copy their input inside the timed loop on both sides.
void Bin2image_Ours(benchmark::State& st)
{
    checked<checkBin2image>();
    for (auto _ : st) {
        // Binning changes the image's size, so without a new copy the next iteration would work on
        // a quarter of the pixels.
        ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
        ut::bin2image<int>(img);
        benchmark::DoNotOptimize(img.origin());
    }
    setRate(st);
}
void Bin2image_Ref(benchmark::State& st)
{
    checked<checkBin2image>();
    for (auto _ : st) {
        // The plain loop does not modify its input; the clone is there so that both sides pay for
        // a copy.
        cv::Mat img = wrap(pan()).clone();
        cv::Mat dst(kH / 2, kW / 2, CV_16U);
        refBin2(img, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}
void CopyWithSkip_Ours(benchmark::State& st)
{
    checked<checkCopyWithSkip>();
    ImageT2<U16> tgt((kW + 3) / 4, (kH + 3) / 4);
    for (auto _ : st)
        ut::copyWithSkip(pan(), pan().box(), tgt, P(0, 0), 4, 4);
    setRate(st);
}
void CopyWithSkip_Ref(benchmark::State& st)
{
    checked<checkCopyWithSkip>();
    cv::Mat dst((kH + 3) / 4, (kW + 3) / 4, CV_16U);
    for (auto _ : st)
        cv::resize(wrap(pan()), dst, dst.size(), 0, 0, cv::INTER_NEAREST);
    setRate(st);
}
void MaxPos_Ours(benchmark::State& st)
{
    checked<checkMaxPos>();
    for (auto _ : st)
        benchmark::DoNotOptimize(ut::maxPos(panFloat(), Rect::null()));
    setRate(st);
}
void MaxPos_Ref(benchmark::State& st)
{
    checked<checkMaxPos>();
    cv::Point loc;
    for (auto _ : st) {
        cv::minMaxLoc(wrap(panFloat()), nullptr, nullptr, nullptr, &loc);
        benchmark::DoNotOptimize(loc);
    }
    setRate(st);
}
void FilterMeanHoriz_Ours(benchmark::State& st)
{
    checked<checkFilterMeanHoriz>();
    // Starts empty, as do the reference's matrices, so the first iteration includes the allocation
    // on both sides.
    ImageT2<U16> tgt;
    for (auto _ : st)
        ut::filterMeanHoriz(pan(), tgt, 11, Rect::null());
    setRate(st);
}
void FilterMeanHoriz_Ref(benchmark::State& st)
{
    checked<checkFilterMeanHoriz>();
    cv::Mat sums, dst;
    for (auto _ : st)
        refMeanHoriz(wrap(pan()), sums, dst);
    setRate(st);
}
void RemoveColumns_Ours(benchmark::State& st)
{
    checked<checkRemoveColumns>();
    for (auto _ : st) {
        // Without a new copy each iteration would take another 100 columns away, going from 3000
        // to 2900 and then to 2800.
        ImageT2<U16> img(pan(), imgt::CopyKind::Copy);
        ut::removeColumns(img, imgt::RangeT<int>(1000, 1100));
        benchmark::DoNotOptimize(img.origin());
    }
    setRate(st);
}
void RemoveColumns_Ref(benchmark::State& st)
{
    checked<checkRemoveColumns>();
    for (auto _ : st) {
        // dst is new in each iteration, so hconcat allocates the 2900-column result each time.
        cv::Mat img = wrap(pan()).clone(), dst;
        cv::hconcat(img.colRange(0, 1000), img.colRange(1100, kW), dst);
        benchmark::DoNotOptimize(dst.data);
    }
    setRate(st);
}

} // namespace

BENCHMARK(ScaleToLinear_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ScaleToLinear_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(ScaleToGamma_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ScaleToGamma_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(InvertUnsigned_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(InvertUnsigned_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(ThresholdHigh_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ThresholdHigh_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(LogToFloat_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(LogToFloat_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(LogToU16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(LogToU16_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(PyrDown_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(PyrDown_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(PyrUp_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(PyrUp_Ref)->Unit(benchmark::kMillisecond);
// The same Arg values must appear on both lines, so that each aperture has its partner.
BENCHMARK(FilterMedian_Ours)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterMedian_Ref)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Resize_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Resize_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(Bin2image_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Bin2image_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyWithSkip_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyWithSkip_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(MaxPos_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(MaxPos_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterMeanHoriz_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterMeanHoriz_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveColumns_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(RemoveColumns_Ref)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
