// Row repair, window filters, difference helpers and the preview on a 3000 x 1500 16-bit
// panoramic-like image (smooth shading, sharp-edged blocks, noise, dead and hot pixels), each
// against OpenCV on the same image in the same run, checked for equal results first.
//
// - Convolve_*, GaussianBlur_*: the 3 x 3 double-kernel convolution with repeated borders on a
//   3000 x 1 band (argument 0, as the row repair calls it) and on the whole image (1), against
//   cv::filter2D(BORDER_REPLICATE) and cv::GaussianBlur(3 x 3, 0.4). OpenCV rounds float sums half
//   to even, so results may differ by 1.
// - Variance_*, Erode_*, Dilate_*: the 5 x 5 variance against cv::boxFilter + cv::sqrBoxFilter, one
//   erosion or dilation of a 0/1 mask against cv::erode / cv::dilate with a 3 x 3 cross.
// - Rotate180_*, DiffMedian_*, To8Bit_*, LightRect_*: 180-degree turn (ours in place) against
//   cv::rotate; the 3 x 3 median's horizontal differences against cv::medianBlur + cv::absdiff of
//   shifted regions; the 8-bit stretch against cv::minMaxLoc + convertTo; the light rectangle's
//   column and row profiles (through an identity table) against two cv::reduce(REDUCE_AVG).
// - Preview_*: the 750 x 375 preview (every pixel counted, skip 4) against cv::calcHist (65536
//   bins) + cv::resize(INTER_NEAREST) + the same table built from OpenCV's histogram.
//
// OpenCV runs single-threaded on both sides.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "benchUtil.h"
#include "imgt/filter/filter.h"
#include "imgt/filter/previewImage.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "imgt/ranget.h"
#include "imgt/scaling.h"
#include "imgt/statistics.h"
#include "imgt/utils/utils.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using U16 = unsigned short;
using U8 = unsigned char;

// Both sizes divide evenly by the preview's skip of 4, which gives exactly 750 x 375. A size with
// a remainder would leave source pixels past the last sampled one and change what the
// nearest-neighbour reference picks.
constexpr int kW = 3000;
constexpr int kH = 1500;

// Seeded, so every run sees the same image.
const ImageT2<U16>& scene()
{
    // Built on first use and kept for the whole program. The benchmarks call scene() ahead of
    // their loops, so the cost of generating the noise stays out of the timings.
    static const ImageT2<U16> img = [] {
        std::mt19937 rng(5150u);
        std::normal_distribution<double> noise(0.0, 35.0);
        ImageT2<U16> s(static_cast<unsigned long>(kW), static_cast<unsigned long>(kH));
        for (int y = 0; y < kH; ++y) {
            U16* p = &s.at(0, static_cast<unsigned long>(y));
            for (int x = 0; x < kW; ++x) {
                // The bell is centred on x = 1500, where the level is 12000 + 7000 = 19000 before
                // the waves of up to 2000 either way. At x = 600 the exponent is -1, which leaves
                // about 14575, so the mask threshold of 15000 cuts through the shading.
                double v = 12000 + 7000 * std::exp(-std::pow((x - kW * 0.5) / (kW * 0.3), 2)) +
                           2000 * std::sin(y * 0.011) * std::cos(x * 0.004);
                // Blocks are 250 wide and 200 high: x from 250 to 499, then again each 750
                // columns, in y from 200 to 399, then again each 400 rows. Their steps of 5000
                // give the filters hard edges.
                if ((x / 250) % 3 == 1 && (y / 200) % 2 == 1)
                    v += 5000;
                // Assigned last, so the shading is replaced and not added to. It covers x below
                // 150, left of the first block.
                if (x < kW / 20)
                    v = 30; // unexposed strip
                // The clamp has to precede the cast, because converting a double outside the
                // 16-bit range is undefined. It does real work in the dark strip, where noise of
                // deviation 35 around 30 often goes below zero.
                p[x] = static_cast<U16>(std::clamp(v + noise(rng), 0.0, 65535.0));
            }
        }
        // Odd turns write 65535 and even turns 0, about one pixel in 1500. A position may be drawn
        // twice, and then the later write stays; the last turn is odd, so the image surely
        // contains 65535.
        std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1);
        for (int i = 0; i < 3000; ++i)
            s.at(static_cast<unsigned long>(px(rng)), static_cast<unsigned long>(py(rng))) = i % 2 ? 65535 : 0;
        s.attrib().pixelMax = 65535;
        return s;
    }();
    return img;
}

// The band the row repair blurs, or the whole image.
Rect regionOf(benchmark::State& st)
{
    // The band is row 750 at full width. An argument other than 0 selects the whole image, and a
    // benchmark registered without arguments must not call this.
    return st.range(0) == 0 ? Rect(0, kH / 2, kW, 1) : Rect(0, 0, kW, kH);
}

void setPixels(benchmark::State& st, const Rect& r)
{
    // Counting pixels makes the band (3000 per iteration) and the whole image (4,500,000)
    // comparable as rates. The cast comes first so that the product is formed in 64 bits; 32 bits
    // would overflow after 477 whole-image iterations.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * r.w() * r.h());
}


ImageT2<double> gaussKernel()
{
    ImageT2<double> k;
    // Radius 1 and sigma 0.4 must stay in step with the Size(3, 3) and 0.4 given to
    // cv::GaussianBlur below.
    imgt::math::calcGauss2DKernel(1, 0.4, &k);
    return k;
}

// ---- convolution and Gaussian blur --------------------------------------------------------------

void BM_Convolve_Ours(benchmark::State& st)
{
    const Rect r = regionOf(st);
    const ImageT2<double> k = gaussKernel();
    ImageT2<U16> out;
    imgt::filter::convolve(scene(), k, out, r, U16(0));
    cv::Mat ref;
    // The region is a view into the full matrix, and without BORDER_ISOLATED OpenCV reads real
    // neighbours outside a view. For the band it therefore uses rows 749 and 751, and repeats
    // pixels just at the image's own edges.
    cv::filter2D(bench::wrap(scene())(cv::Rect(r.x(), r.y(), r.w(), r.h())), ref, CV_16U, bench::wrap(k),
                 cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    bench::require(bench::within(out, ref, 1), "convolve");
    for (auto _ : st) {
        imgt::filter::convolve(scene(), k, out, r, U16(0));
        // Makes the result count as used, so the compiler can't drop the work being timed.
        benchmark::DoNotOptimize(out.origin());
    }
    setPixels(st, r);
}

void BM_Convolve_OpenCVFilter2D(benchmark::State& st)
{
    const Rect r = regionOf(st);
    // gaussKernel() returns a temporary that is gone after this statement, so clone() gives the
    // matrix its own copy of the weights for the loop.
    const cv::Mat k = bench::wrap(gaussKernel()).clone();
    const cv::Mat in = bench::wrap(scene())(cv::Rect(r.x(), r.y(), r.w(), r.h()));
    cv::Mat out;
    for (auto _ : st) {
        cv::filter2D(in, out, CV_16U, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, r);
}

void BM_GaussianBlur_Ours(benchmark::State& st)
{
    const Rect r = regionOf(st);
    // The blur works in place and scene() is shared by all benchmarks, so it gets copies: one
    // blurred once for the comparison, the other blurred again and again by the loop.
    ImageT2<U16> img = scene().clone();
    ImageT2<U16> check = scene().clone();
    imgt::filter::gaussianBlur(check, 0.4, 1, r);
    cv::Mat ref = bench::wrap(scene()).clone();
    // A view that shares ref's pixels, so the blur below writes into ref itself. The comparison
    // then spans the whole image and also covers the pixels outside the region.
    cv::Mat part = ref(cv::Rect(r.x(), r.y(), r.w(), r.h()));
    cv::GaussianBlur(part, part, cv::Size(3, 3), 0.4, 0.4, cv::BORDER_REPLICATE);
    bench::require(bench::within(check, ref, 1), "gaussianBlur");
    for (auto _ : st) {
        // Repeated blurs of the same region cost the same; the image need not be restored.
        imgt::filter::gaussianBlur(img, 0.4, 1, r);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st, r);
}

void BM_GaussianBlur_OpenCVGaussianBlur(benchmark::State& st)
{
    const Rect r = regionOf(st);
    cv::Mat img = bench::wrap(scene()).clone();
    // The view already has the size and type of the result, so OpenCV writes through it into img,
    // in place like the other side.
    cv::Mat part = img(cv::Rect(r.x(), r.y(), r.w(), r.h()));
    for (auto _ : st) {
        cv::GaussianBlur(part, part, cv::Size(3, 3), 0.4, 0.4, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(img.data);
    }
    setPixels(st, r);
}

// ---- variance, erosion, dilation ----------------------------------------------------------------

void varianceReference(const cv::Mat& src, cv::Mat& mean, cv::Mat& sq, cv::Mat& var)
{
    // Variance as the mean of squares minus the square of the mean. A window with 24 pixels of 100
    // and one of 600 has mean 120 and mean square 24000, giving 24000 - 14400 = 9600. Doubles
    // matter here: squares reach about 4.3e9, and the difference of two such numbers in float
    // would lose the small variances.
    cv::boxFilter(src, mean, CV_64F, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    cv::sqrBoxFilter(src, sq, CV_64F, cv::Size(5, 5), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    // Overwrites the mean with its square to save a matrix; callers can't read the mean from it
    // afterwards.
    cv::multiply(mean, mean, mean);
    cv::subtract(sq, mean, var);
}

void BM_Variance_Ours(benchmark::State& st)
{
    ImageT2<float> var;
    imgt::filter::variance(scene(), var, 2, 2, Rect::null());
    cv::Mat mean, sq, ref;
    varianceReference(bench::wrap(scene()), mean, sq, ref);
    // The inner part, where every window lies inside the image.
    const cv::Rect inner(2, 2, kW - 4, kH - 4);
    cv::Mat ours;
    // Converted to double because OpenCV subtracts matrices of the same type and the reference is
    // CV_64F.
    bench::wrap(var)(inner).convertTo(ours, CV_64F);
    // Float results: within a few float steps of the double reference.
    const cv::Mat over = cv::abs(ours - ref(inner)) - (cv::abs(ref(inner)) * 1e-6 + 1e-2);
    // Holds the largest excess over the allowed error, so zero or less means that each inner pixel
    // passes. A reference variance of 1,000,000 allows a difference of 1 + 0.01 = 1.01.
    double worst = 0;
    cv::minMaxLoc(over, nullptr, &worst);
    bench::require(worst <= 0, "variance");
    for (auto _ : st) {
        imgt::filter::variance(scene(), var, 2, 2, Rect::null());
        benchmark::DoNotOptimize(var.origin());
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

void BM_Variance_OpenCVBoxFilters(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(scene());
    cv::Mat mean, sq, var;
    for (auto _ : st) {
        varianceReference(in, mean, sq, var);
        benchmark::DoNotOptimize(var.data);
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

// 1 where the scene is above its mean level.
const ImageT2<U8>& sceneMask()
{
    // Dead pixels punch single holes into the bright areas and hot pixels leave single ones in the
    // dark areas, so erosion and dilation are both tested on one-pixel detail as well as on block
    // edges. A pixel of exactly 15000 becomes 0.
    static const ImageT2<U8> m = [] {
        ImageT2<U8> out(static_cast<unsigned long>(kW), static_cast<unsigned long>(kH));
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                out.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    scene().at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) > 15000 ? 1 : 0;
        return out;
    }();
    return m;
}

// Runs both sides once and compares them whichever is to be timed; the flag then selects the side
// that the loop repeats. The test inside the loop costs one branch per whole-image pass.
template <typename Ours, typename Ref>
void morphPair(benchmark::State& st, bool ours, Ours step, Ref ref, const char* what)
{
    // The cross takes a pixel and its four direct neighbours. A full 3 x 3 square would add the
    // diagonals and give different masks at corners.
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    ImageT2<U8> out;
    cv::Mat expected;
    step(sceneMask(), out);
    ref(bench::wrap(sceneMask()), expected, cross);
    bench::require(bench::same(out, expected), what);
    for (auto _ : st) {
        if (ours) {
            step(sceneMask(), out);
            benchmark::DoNotOptimize(out.origin());
        } else {
            ref(bench::wrap(sceneMask()), expected, cross);
            benchmark::DoNotOptimize(expected.data);
        }
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

void erodeOurs(const ImageT2<U8>& s, ImageT2<U8>& d) { imgt::filter::erode(s, d); }
void dilateOurs(const ImageT2<U8>& s, ImageT2<U8>& d) { imgt::filter::dilate(s, d); }
// A plain wrapper, since a pointer to cv::erode would not carry its default arguments. Those
// defaults keep pixels outside the image from affecting the result: a corner's erosion is the
// minimum of itself and its two inside neighbours.
void erodeCv(const cv::Mat& s, cv::Mat& d, const cv::Mat& k) { cv::erode(s, d, k); }
void dilateCv(const cv::Mat& s, cv::Mat& d, const cv::Mat& k) { cv::dilate(s, d, k); }

void BM_Erode_Ours(benchmark::State& st) { morphPair(st, true, erodeOurs, erodeCv, "erode"); }
void BM_Erode_OpenCVErode(benchmark::State& st) { morphPair(st, false, erodeOurs, erodeCv, "erode"); }
void BM_Dilate_Ours(benchmark::State& st) { morphPair(st, true, dilateOurs, dilateCv, "dilate"); }
void BM_Dilate_OpenCVDilate(benchmark::State& st) { morphPair(st, false, dilateOurs, dilateCv, "dilate"); }

// ---- rotation, median differences, 8-bit conversion, light-rectangle profiles -------------------

void BM_Rotate180_Ours(benchmark::State& st)
{
    ImageT2<U16> img = scene().clone();
    imgt::utils::rotateImage180(img);
    cv::Mat ref;
    cv::rotate(bench::wrap(scene()), ref, cv::ROTATE_180);
    bench::require(bench::same(img, ref), "rotateImage180");
    // The image is already turned by the check, and each pass turns it again, so it alternates
    // between two orientations. The work doesn't depend on the pixel values.
    for (auto _ : st) {
        imgt::utils::rotateImage180(img);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

void BM_Rotate180_OpenCVRotate(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(scene());
    cv::Mat out;
    for (auto _ : st) {
        cv::rotate(in, out, cv::ROTATE_180);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

// Each output pixel is |med(x) - med(x + 1)|, so the result is one column narrower than the
// source. absdiff keeps this right for unsigned values: 12000 and 12040 give 40 in either order.
// The regions use kW and kH, so src must have the scene's size.
void diffMedianReference(const cv::Mat& src, cv::Mat& med, cv::Mat& out)
{
    cv::medianBlur(src, med, 3);
    cv::absdiff(med(cv::Rect(0, 0, kW - 1, kH)), med(cv::Rect(1, 0, kW - 1, kH)), out);
}

void BM_DiffMedian_Ours(benchmark::State& st)
{
    ImageT2<U16> out;
    imgt::utils::differentiateMedian(scene(), out, Rect::null());
    cv::Mat med, ref;
    diffMedianReference(bench::wrap(scene()), med, ref);
    // The last column has no right neighbour and no counterpart in the reference, so it is left
    // out of the comparison.
    bench::require(bench::same(ImageT2<U16>(out, Rect(0, 0, kW - 1, kH)), ref), "differentiateMedian");
    for (auto _ : st) {
        imgt::utils::differentiateMedian(scene(), out, Rect::null());
        benchmark::DoNotOptimize(out.origin());
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

void BM_DiffMedian_OpenCVMedianAbsdiff(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(scene());
    cv::Mat med, out;
    for (auto _ : st) {
        diffMedianReference(in, med, out);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

void to8BitReference(const cv::Mat& src, cv::Mat& out)
{
    double lo = 0;
    double hi = 0;
    cv::minMaxLoc(src, &lo, &hi);
    // Maps lo to 0 and hi to 255, and needs hi above lo. With the scene's range of 0 to 65535 the
    // scale is 1/257, so 32896 becomes 128.
    const double scale = 255.0 / (hi - lo);
    src.convertTo(out, CV_8U, scale, -lo * scale);
}

void BM_To8Bit_Ours(benchmark::State& st)
{
    ImageT2<U8> out;
    imgt::utils::convertTo8Bit(scene(), out);
    cv::Mat ref;
    to8BitReference(bench::wrap(scene()), ref);
    bench::require(bench::within(out, ref, 1), "convertTo8Bit");
    for (auto _ : st) {
        imgt::utils::convertTo8Bit(scene(), out);
        benchmark::DoNotOptimize(out.origin());
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

void BM_To8Bit_OpenCVMinMaxConvert(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(scene());
    cv::Mat out;
    for (auto _ : st) {
        to8BitReference(in, out);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

const imgt::LutT<U16>& identityLut()
{
    static const imgt::LutT<U16> lut = [] {
        std::vector<U16> t(65536);
        // The index is wider than the table's values on purpose: a 16-bit counter would wrap to 0
        // after 65535 and never end the loop.
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<U16>(i);
        return imgt::LutT<U16>(t);
    }();
    return lut;
}

void BM_LightRect_Ours(benchmark::State& st)
{
    // This first call also builds the identity table, so the loop finds it ready.
    const Rect r = imgt::utils::findLightRect(scene(), Rect::null(), 0.9, identityLut());
    bench::require(r == bench::lightRectReference(bench::wrap(scene()), 0.9), "findLightRect");
    for (auto _ : st) {
        const Rect found = imgt::utils::findLightRect(scene(), Rect::null(), 0.9, identityLut());
        benchmark::DoNotOptimize(found);
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

void BM_LightRect_OpenCVReduce(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(scene());
    for (auto _ : st) {
        const Rect found = bench::lightRectReference(in, 0.9);
        benchmark::DoNotOptimize(found);
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

// ---- preview ------------------------------------------------------------------------------------

constexpr int kSkip = 4;

// Used for both the preview and its reference. Settings changed on one side alone would give
// different tables and fail the comparison.
void configure(imgt::filter::PreviewImage& p)
{
    p.noiseLevel = 10;
    p.clipWhite = 0.001;
    p.clipBlack = 0.01;
    p.gamma = 0.5;
}

// The same preview with OpenCV's histogram and nearest-neighbour subsampling; the table is built as
// the preview builds it.
void previewReference(const cv::Mat& src, cv::Mat& hist, cv::Mat& small, cv::Mat& out)
{
    const int channels[] = {0};
    const int bins[] = {65536};
    // The upper bound is exclusive, so 65536 is needed to count the value 65535 and to make each
    // bin one pixel value wide.
    const float range[] = {0, 65536};
    const float* ranges[] = {range};
    cv::calcHist(&src, 1, channels, cv::noArray(), hist, 1, bins, ranges);
    // With an exact factor of 4 the nearest neighbour is the source pixel at four times the
    // position: (10, 5) comes from (40, 20).
    cv::resize(src, small, cv::Size(src.cols / kSkip, src.rows / kSkip), 0, 0, cv::INTER_NEAREST);

    imgt::filter::PreviewImage p;
    configure(p);
    imgt::HistogramT<U16> h;
    h.bins().resize(65536);
    std::uint64_t total = 0;
    for (int i = 0; i < 65536; ++i) {
        // OpenCV counts in float, which is exact for whole numbers up to 16,777,216. The scene has
        // 4,500,000 pixels, so no count is rounded; a much larger image could lose some.
        h.bins()[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(hist.at<float>(i));
        total += h.bins()[static_cast<std::size_t>(i)];
    }
    h.total(total);
    // Must come after the bins and total are filled and before findMinMax, so that the clip limits
    // are taken from the adjusted histogram.
    p.supressNonExposuredFromHistogram(h);
    imgt::LutT<U16> lut;
    lut.assignLog(65535, 65535, 65536);
    const imgt::MinMax<U16> mm = h.findMinMax(p.clipWhite, p.clipBlack);
    // The limits found are pixel values, so they are first looked up in the log table to match the
    // entries the gamma step works on. Afterwards one lookup leads from a pixel to its screen
    // value, and the range 0 to 255 is what lets the loop below narrow it to 8 bits.
    lut.applyGammaFunction(lut[mm.min], lut[mm.max], 0, 255, p.gamma, imgt::RangeT<int>(),
                           &imgt::math::scaling::calcGammaValue<imgt::lut_size_t, U16>);
    out.create(small.size(), CV_8U);
    for (int y = 0; y < small.rows; ++y) {
        const U16* s = small.ptr<U16>(y);
        U8* o = out.ptr<U8>(y);
        for (int x = 0; x < small.cols; ++x)
            o[x] = static_cast<U8>(lut[s[x]]);
    }
}

void BM_Preview_Ours(benchmark::State& st)
{
    ImageT2<U8> screen(kW / kSkip, kH / kSkip);
    imgt::filter::PreviewImage p;
    configure(p);
    // The preview draws into screen, so this has to come before assignFrom, and screen has to
    // outlive its use by p.
    p.setImageRef(screen, imgt::PointT<int>(0, 0));
    p.assignFrom(scene(), Rect::null(), 65535, kSkip);
    cv::Mat hist, small, ref;
    previewReference(bench::wrap(scene()), hist, small, ref);
    bench::require(bench::same(screen, ref), "preview");
    for (auto _ : st) {
        p.assignFrom(scene(), Rect::null(), 65535, kSkip);
        benchmark::DoNotOptimize(screen.origin());
    }
    // Counts source pixels, not the 281,250 of the preview, because the histogram reads the full
    // image.
    setPixels(st, Rect(0, 0, kW, kH));
}

void BM_Preview_OpenCVCalcHistResize(benchmark::State& st)
{
    const cv::Mat in = bench::wrap(scene());
    cv::Mat hist, small, out;
    for (auto _ : st) {
        // The table is rebuilt from a new histogram on each pass, so its cost is part of this
        // side's time; the matrices are kept between passes.
        previewReference(in, hist, small, out);
        benchmark::DoNotOptimize(out.data);
    }
    setPixels(st, Rect(0, 0, kW, kH));
}

// The last field lists the values for st.range(0), with one run for each. Benchmarks that call
// regionOf need it filled; the others always take the whole image and leave it empty.
const std::vector<bench::Entry> kBenchmarks = {
    {"BM_Convolve_Ours", BM_Convolve_Ours, {0, 1}},
    {"BM_Convolve_OpenCVFilter2D", BM_Convolve_OpenCVFilter2D, {0, 1}},
    {"BM_GaussianBlur_Ours", BM_GaussianBlur_Ours, {0, 1}},
    {"BM_GaussianBlur_OpenCVGaussianBlur", BM_GaussianBlur_OpenCVGaussianBlur, {0, 1}},
    {"BM_Variance_Ours", BM_Variance_Ours, {}},
    {"BM_Variance_OpenCVBoxFilters", BM_Variance_OpenCVBoxFilters, {}},
    {"BM_Erode_Ours", BM_Erode_Ours, {}},
    {"BM_Erode_OpenCVErode", BM_Erode_OpenCVErode, {}},
    {"BM_Dilate_Ours", BM_Dilate_Ours, {}},
    {"BM_Dilate_OpenCVDilate", BM_Dilate_OpenCVDilate, {}},
    {"BM_Rotate180_Ours", BM_Rotate180_Ours, {}},
    {"BM_Rotate180_OpenCVRotate", BM_Rotate180_OpenCVRotate, {}},
    {"BM_DiffMedian_Ours", BM_DiffMedian_Ours, {}},
    {"BM_DiffMedian_OpenCVMedianAbsdiff", BM_DiffMedian_OpenCVMedianAbsdiff, {}},
    {"BM_To8Bit_Ours", BM_To8Bit_Ours, {}},
    {"BM_To8Bit_OpenCVMinMaxConvert", BM_To8Bit_OpenCVMinMaxConvert, {}},
    {"BM_LightRect_Ours", BM_LightRect_Ours, {}},
    {"BM_LightRect_OpenCVReduce", BM_LightRect_OpenCVReduce, {}},
    {"BM_Preview_Ours", BM_Preview_Ours, {}},
    {"BM_Preview_OpenCVCalcHistResize", BM_Preview_OpenCVCalcHistResize, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
