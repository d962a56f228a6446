/*
 * Repairs rows, simulates noise, finds the lit rectangle, takes differences, converts, rotates and
 * masks for 16-bit images. The noise path runs differentiate, makeNoiseImage and
 * resolveColumnsStddev to measure a deviation per roi column, then addNoiseWith draws from it and
 * blurs. One random generator travels through that chain by pointer; where none is passed, a local
 * one starts from kNoiseSeed, so equal input gives equal noise. The light rectangle comes from
 * column and row means that smoothProfile smooths and spanAbove cuts. maskUnexposured scores
 * columns and rows by relative variance, and makeZerosWider widens the rejected ones before pixels
 * are masked.
 */
#include "imgt/utils/utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imgt/cv/opencv2/adapters.h"
#include "imgt/filter/filter.h"
#include "imgt/finders.h"
#include "imgt/statistics.h"

namespace imgt::utils {

namespace {

using U16 = unsigned short;

template <typename T>
T* rowPtr(ImageT2<T>& img, int y)
{
    // The step is dataRowLength, not w(), because a view can be narrower than the rows it lies in.
    // y is not checked here.
    return img.origin() + static_cast<std::size_t>(y) * img.dataRowLength();
}

template <typename T>
const T* rowPtr(const ImageT2<T>& img, int y)
{
    return img.origin() + static_cast<std::size_t>(y) * img.dataRowLength();
}

// Rect::null() is the whole view.
Rect resolved(const ImageT2<U16>& img, const Rect& roi)
{
    // Compares addresses, not values: the Rect::null() object itself means the whole view, while a
    // copy of it is taken literally.
    return &roi == &Rect::null() ? img.box() : roi;
}

// The roi of a noise call, which must lie inside the view.
Rect noiseRoi(const ImageT2<U16>& img, const Rect& roi)
{
    const Rect r = resolved(img, roi);
    if (!img.box().contains(r))
        IMGT_RAISE("Roi not contained.");
    return r;
}

// Adds the noise with gen, then blurs the roi (already checked).
void addNoiseWith(ImageT2<U16>& img, const Rect& r, const std::vector<double>& stddevs, std::mt19937& gen)
{
    for (int y = r.y(); y < r.y() + r.h(); ++y) {
        U16* p = rowPtr(img, y) + r.x();
        for (int i = 0; i < r.w(); ++i) {
            // stddevs is indexed from the roi's left edge, not the image's, so it needs at least
            // r.w() entries.
            const double s = stddevs[static_cast<std::size_t>(i)];
            // Zero pixels stay zero, and a skipped pixel draws nothing from gen, so the noise of
            // later pixels depends on how many were skipped before them.
            if (p[i] == 0 || s == 0)
                continue;
            const double v = static_cast<double>(p[i]) + std::round(s * math::randGaussian(gen));
            // Clamped before the cast, since converting an out-of-range double to an integer type
            // is undefined: 65530 + 12 becomes 65535.
            p[i] = static_cast<U16>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
        }
    }
    filter::gaussianBlur(img, 0.4, 1, r);
}

// First index above limit and the length up to the last one; 0 and 0 when none is.
std::pair<int, int> spanAbove(const std::vector<double>& a, double limit)
{
    // Only the two ends are trimmed; low entries between them stay inside. For {1, 5, 2, 6, 1} and
    // limit 3 the result is index 1, length 3. The negated comparisons make a NaN count as not
    // above.
    const int n = static_cast<int>(a.size());
    int first = 0;
    while (first < n && !(a[static_cast<std::size_t>(first)] > limit))
        ++first;
    if (first == n)
        return {0, 0};
    int last = n - 1;
    while (last > first && !(a[static_cast<std::size_t>(last)] > limit))
        --last;
    return {first, last - first + 1};
}

} // namespace

// Smooths in place from left to right, so a[i - 1] already holds its smoothed value: {0, 0, 9, 0}
// becomes {3, 3, 4, 4}, and the mean of the inner entries, 3.5, is returned. It needs at least
// three entries, which findLightRect ensures by its size check.
double smoothProfile(std::vector<double>& a)
{
    const std::size_t n = a.size();
    double sum = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        a[i] = (a[i - 1] + a[i] + a[i + 1]) / 3;
        sum += a[i];
    }
    a[0] = a[1];
    a[n - 1] = a[n - 2];
    return sum / static_cast<double>(n - 2);
}

// ---- Bad rows and noise ------------------------------------------------------------------------

void getMedianFilteredRow(const ImageT2<U16>& img, ImageT2<U16>& out, int row, int x0, int x1)
{
    // Both x0 and x1 are inclusive, hence the + 1 in the count below.
    if (img.isEmpty() || row < 0 || row >= img.h() || x0 < 0 || x0 >= img.w() || x1 < 0 || x1 >= img.w() ||
        x1 < x0)
        IMGT_RAISE("Invalid roi to process");
    const int n = x1 - x0 + 1;
    std::vector<U16> work(static_cast<std::size_t>(n) + 2);
    const U16* p = rowPtr(img, row) + x0;
    std::copy(p, p + n, work.begin() + 1);
    // The end pixels are repeated into the padding so that the first and last column also have a
    // neighbour on each side.
    work.front() = work[1];
    work.back() = work[static_cast<std::size_t>(n)];
    out.assign(n, 1, InitValue<U16>(0, true));
    U16* o = out.origin();
    for (int i = 0; i < n; ++i)
        o[i] = math::median3<U16>(work.begin() + i + 1);
}

// Fills the roi's rows by a straight line, column by column, between the median-filtered rows just
// above and below it. Where one side is missing, the other side's value is repeated unchanged.
void interpolateRows(ImageT2<U16>& img, const Rect& roi, int maxRows)
{
    const int y0 = roi.y();
    // An empty height or width is treated as one row or column.
    const int y1 = roi.h() > 0 ? y0 + roi.h() - 1 : y0;
    const int x0 = roi.x();
    const int x1 = roi.w() > 0 ? x0 + roi.w() - 1 : x0;
    const int limit = maxRows > 0 && maxRows <= img.h() ? maxRows : img.h();
    // A roi covering all rows up to limit is refused, as no row would be left to interpolate from.
    if (y1 < y0 || y0 < 0 || y0 >= limit || y1 < 0 || y1 >= limit || (y0 == 0 && y1 == limit - 1))
        IMGT_RAISE("Invalid arguments defining area to process");
    ImageT2<U16> above;
    ImageT2<U16> below;
    getMedianFilteredRow(img, above, y0 > 0 ? y0 - 1 : 0, x0, x1);
    getMedianFilteredRow(img, below, y1 + 1 < img.h() ? y1 + 1 : y1, x0, x1);

    const std::size_t n = static_cast<std::size_t>(x1 - x0 + 1);
    std::vector<double> v(n);
    std::vector<double> step(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = above.origin()[i];
        const double b = below.origin()[i];
        if (y0 == 0) {
            v[i] = b;
        } else {
            v[i] = a;
            // There are y1 - y0 + 2 steps from the row above to the row below. For rows 4 to 6
            // with 100 above and 140 below the step is 40 / 4 = 10, giving 110, 120 and 130.
            if (y1 != limit - 1)
                step[i] = (b - a) / (y1 - y0 + 2);
        }
    }
    for (int y = y0; y <= y1; ++y) {
        U16* p = rowPtr(img, y) + x0;
        for (std::size_t i = 0; i < n; ++i) {
            v[i] += step[i];
            // The values lie between two 16-bit pixels and are not negative, so adding 0.5 and
            // truncating rounds to nearest.
            p[i] = static_cast<U16>(v[i] + 0.5);
        }
    }
}

// Writes vertical differences of neighbouring rows into a roi-sized dst. DIFF_DOWN stores row y +
// 1 minus row y, DIFF_UP row y minus row y - 1; both may read one row outside the roi but not
// outside the view.
template <typename S, typename D>
void differentiate(const ImageT2<S>& src, ImageT2<D>& dst, EDiffDir dir, const Rect& roi)
{
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    if (dir != DIFF_DOWN && dir != DIFF_UP)
        IMGT_RAISE("Unsupported");
    const ImageT2<S> in(src);
    // The zero fill is the result for a row that has no neighbour in the view, since the loops
    // below skip it.
    dst.assign(r.w(), r.h(), InitValue<D>(D(0), true));
    const int last = r.y() + r.h() - 1;
    const std::size_t w = static_cast<std::size_t>(r.w());
    // The difference as 16-bit arithmetic gives it, wrapping.
    auto diffRow = [&](int yDst, int yHi, int yLo) {
        // For example 10 - 65535 is -65525, which is cut to 11.
        const S* a = rowPtr(in, yHi) + r.x();
        const S* b = rowPtr(in, yLo) + r.x();
        D* d = rowPtr(dst, yDst);
        for (std::size_t x = 0; x < w; ++x)
            d[x] = static_cast<D>(static_cast<std::uint16_t>(a[x] - b[x]));
    };
    if (dir == DIFF_DOWN) {
        // When the roi ends on the view's last row, that row has nothing below it and is left out.
        const int end = last == in.h() - 1 ? last - 1 : last;
        for (int y = r.y(); y <= end; ++y)
            diffRow(y - r.y(), y + 1, y);
    } else {
        // Row 0 has no predecessor, so a roi starting there stops at row 1.
        const int stop = r.y() == 0 ? 1 : r.y();
        for (int y = last; y >= stop; --y)
            diffRow(y - r.y(), y, y - 1);
    }
}

// Differences neighbouring rows, replaces outliers by Gaussian draws with the same mean and
// deviation, and stores the negated 3 x 3 mean in dst. Passing an engine advances the caller's
// sequence; with null each call starts from kNoiseSeed.
template <typename S, typename D>
void makeNoiseImage(const ImageT2<S>& src, ImageT2<D>& dst, EDiffDir dir, const Rect& roi, std::mt19937* engine)
{
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    ImageT2<D> e;
    differentiate(src, e, dir, r);
    double mean = 0;
    const double sigma = math::calcStddev(e, mean);
    std::mt19937 own(kNoiseSeed);
    std::mt19937& gen = engine ? *engine : own;
    const double limit = 3 * sigma + mean;
    constexpr double lo = std::numeric_limits<D>::lowest();
    constexpr double hi = std::numeric_limits<D>::max();
    D* p = e.origin();
    // The loop walks e as a single run of w * h values, which relies on its freshly assigned rows
    // following one another without padding.
    const std::size_t n = static_cast<std::size_t>(e.w()) * static_cast<std::size_t>(e.h());
    for (std::size_t i = 0; i < n; ++i) {
        // The magnitude is tested, so large falls and large rises are both replaced: with mean 0
        // and sigma 10, both -31 and 31 are.
        if (std::fabs(static_cast<double>(p[i])) > limit) {
            const double g = math::randGaussian(gen) * sigma + mean;
            p[i] = static_cast<D>(g < lo ? lo : (g > hi ? hi : g));
        }
    }
    // The negated 3 x 3 mean in one step: convolve rounds symmetrically about 0, so a kernel of
    // -1/9 gives exactly the negation of the mean's rounding.
    const ImageT2<double> kernel(3, 3, InitValue<double>(-1.0 / 9.0, true));
    filter::convolve(e, kernel, dst, Rect::null(), D(0));
}

// Estimates a noise deviation for each roi column from bands of up to window.h rows above and
// below the roi. A window of window.w columns slides over the noise images of both bands, and its
// result goes to the window's centre column.
void resolveColumnsStddev(const ImageT2<U16>& img, const Rect& roi, const Size& window,
                          std::vector<double>& stddevs, std::mt19937* engine)
{
    if (window.w % 2 == 0)
        IMGT_RAISE("Invalid roi width: must be odd");
    if (window.w > img.w())
        IMGT_RAISE("Invalid roi width: too much.");
    if (window.w < 1)
        IMGT_RAISE("Invalid roi spec");
    // The bands lie above and below the roi's own columns.
    const int aboveTop = std::max(0, roi.y() - window.h);
    // The band is cut at the image's top: a roi at row 2 with window.h 4 leaves a band of 2 rows.
    const Rect above(roi.x(), aboveTop, roi.w(), roi.y() - aboveTop);
    const int belowTop = roi.y() + roi.h();
    const Rect below(roi.x(), belowTop, roi.w(), std::min(img.h(), belowTop + window.h) - belowTop);
    const int count = (above.h() > 0 ? 1 : 0) + (below.h() > 0 ? 1 : 0);
    // A roi that spans the full height has no band to measure, so it is refused.
    if (count == 0)
        IMGT_RAISE("Invalid roi spec");

    std::mt19937 own(kNoiseSeed);
    // Both bands draw from one generator, so the second continues the sequence instead of
    // repeating it.
    std::mt19937& gen = engine ? *engine : own;
    ImageT2<short> noiseAbove;
    ImageT2<short> noiseBelow;
    if (above.h() > 0)
        makeNoiseImage(img, noiseAbove, DIFF_DOWN, above, &gen);
    if (below.h() > 0)
        makeNoiseImage(img, noiseBelow, DIFF_UP, below, &gen);

    const int n = roi.w();
    // A roi narrower than the window shrinks the window to the whole roi, which can make its width
    // even.
    const int ww = std::min(window.w, n);
    const int half = ww / 2;
    // A missing band contributes 0, and dividing by count then averages just the bands that exist.
    auto sd = [](const ImageT2<short>& noise, int i, int w) {
        double m = 0;
        return noise.isEmpty() ? 0.0 : math::calcStddev(noise, m, Rect(i, 0, w, noise.h()));
    };
    stddevs.assign(static_cast<std::size_t>(n), 0.0);
    if (n == 0)
        return;
    // With n = 10 and ww = 5 this fills columns 2 to 7; the loops below copy column 2 to 0 and 1,
    // and column 7 to 8 and 9.
    for (int i = 0; i + ww <= n; ++i)
        stddevs[static_cast<std::size_t>(i + half)] = (sd(noiseAbove, i, ww) + sd(noiseBelow, i, ww)) / count;
    // The left side must be filled first. With n = 4 and ww = 4 the sole estimate is in column 2,
    // and the right loop reads column 1, which gets its value here.
    for (int i = 0; i < half; ++i)
        stddevs[static_cast<std::size_t>(i)] = stddevs[static_cast<std::size_t>(half)];
    for (int i = n - half; i < n; ++i)
        stddevs[static_cast<std::size_t>(i)] = stddevs[static_cast<std::size_t>(n - 1 - half)];
}

void addNoise(ImageT2<U16>& img, const Rect& roi, const std::vector<double>& stddevs)
{
    const Rect r = resolved(img, roi);
    if (stddevs.size() < static_cast<std::size_t>(std::max(r.w(), 0)))
        IMGT_RAISE("Not enough stddev data");
    // r is a local object and not Rect::null() itself, so this call just checks that it lies
    // inside the view.
    noiseRoi(img, r);
    std::mt19937 gen(kNoiseSeed);
    addNoiseWith(img, r, stddevs, gen);
}

void addNoise(ImageT2<U16>& img, const Rect& roi, double stddev)
{
    const Rect r = noiseRoi(img, roi);
    // One entry per image column is enough for whatever roi has passed the check.
    addNoise(img, r, std::vector<double>(static_cast<std::size_t>(img.w()), stddev));
}

void addNoise(ImageT2<U16>& img, const Rect& roi)
{
    const Rect r = noiseRoi(img, roi);
    std::mt19937 gen(kNoiseSeed);
    std::vector<double> stddevs;
    // The deviations are measured before the pixels change. Rows must remain above or below the
    // roi and the image must be at least 5 columns wide, or this raises.
    resolveColumnsStddev(img, r, Size{5, 4}, stddevs, &gen);
    addNoiseWith(img, r, stddevs, gen);
}

// ---- Light rectangle, differences, 8-bit conversion --------------------------------------------

void findLightRect(const ImageT2<U16>& img, const Rect& roi, std::vector<double> thresholds, std::vector<Rect>& rects,
                   const LutT<U16>& lut)
{
    const Rect r = resolved(img, roi);
    if (!img.box().contains(r))
        IMGT_RAISE("Roi: %s not in img.", r.toStr().c_str());
    if (r.w() < 3 || r.h() < 3)
        IMGT_RAISE("Roi width:%d / height: %d too small.", r.w(), r.h());
    LutT<U16> logLut;
    // Pixel values index the table directly, so a given table must cover all 65536 of them. An
    // empty one is replaced by a logarithmic table.
    if (lut.empty())
        logLut.assignLogWithShift(65535, 65535, 20.0, 0);
    else if (lut.size() < 65536)
        IMGT_RAISE("given LUT too small: %d.", static_cast<int>(lut.size()));
    // The pointer refers to storage owned by logLut or lut, so logLut has to live until the sums
    // are done.
    const U16* map = lut.empty() ? logLut.table().data() : lut.table().data();

    // Integer sums are exact, so they equal sums in double.
    const std::size_t w = static_cast<std::size_t>(r.w());
    std::vector<std::uint64_t> colSum(w, 0);
    std::vector<double> row(static_cast<std::size_t>(r.h()));
    for (int y = 0; y < r.h(); ++y) {
        const U16* p = rowPtr(img, r.y() + y) + r.x();
        std::uint64_t s = 0;
        for (std::size_t x = 0; x < w; ++x) {
            const U16 v = map[p[x]];
            colSum[x] += v;
            s += v;
        }
        row[static_cast<std::size_t>(y)] = static_cast<double>(s) / r.w();
    }
    std::vector<double> col(w);
    for (std::size_t x = 0; x < w; ++x)
        col[x] = static_cast<double>(colSum[x]) / r.h();
    // Smooths col in place as well as returning its mean, so the spans below are cut from the
    // smoothed profile.
    const double colRef = smoothProfile(col);
    const double rowRef = smoothProfile(row);

    rects.assign(thresholds.size(), Rect());
    for (std::size_t i = 0; i < thresholds.size(); ++i) {
        // Each threshold is a factor of the profile's mean: a mean of 200 and a threshold of 0.5
        // select from the first to the last column above 100.
        const std::pair<int, int> xs = spanAbove(col, colRef * thresholds[i]);
        const std::pair<int, int> ys = spanAbove(row, rowRef * thresholds[i]);
        // The result keeps the order of thresholds. If no column or row is above its limit, that
        // side of the rectangle gets length 0 at the roi's origin.
        rects[i] = Rect(xs.first + r.x(), ys.first + r.y(), xs.second, ys.second);
    }
}

Rect findLightRect(const ImageT2<U16>& img, const Rect& roi, double threshold, const LutT<U16>& lut)
{
    std::vector<Rect> rects;
    findLightRect(img, roi, std::vector<double>{threshold}, rects, lut);
    if (rects.empty())
        IMGT_RAISE("Did not got any results");
    return rects.back();
}

void differentiate_y(const ImageT2<U16>& src, ImageT2<U16>& dst, const Rect& roi)
{
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    // The result has the size of src, not of the roi: differences start at the top-left corner,
    // and the rest stays 0, including the roi's last row. Working in a separate image lets dst be
    // src itself.
    ImageT2<U16> out(static_cast<unsigned long>(src.w()), static_cast<unsigned long>(src.h()),
                     InitValue<U16>(0, true));
    const std::size_t w = static_cast<std::size_t>(r.w());
    for (int y = 0; y + 1 < r.h(); ++y) {
        const U16* a = rowPtr(src, r.y() + y) + r.x();
        const U16* b = rowPtr(src, r.y() + y + 1) + r.x();
        U16* o = rowPtr(out, y);
        for (std::size_t x = 0; x < w; ++x)
            o[x] = static_cast<U16>(a[x] > b[x] ? a[x] - b[x] : b[x] - a[x]);
    }
    dst = out;
}

void differentiateMedian(const ImageT2<U16>& src, ImageT2<U16>& dst, const Rect& roi)
{
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    // The median reads a one-pixel ring around roi; where the ring leaves the view, the OpenCV
    // median repeats the border pixels. Medians never exceed the view's maximum, so no cap is needed.
    const int x0 = std::max(r.x() - 1, 0);
    const int y0 = std::max(r.y() - 1, 0);
    const int x1 = std::min(r.x() + r.w() + 1, src.w());
    const int y1 = std::min(r.y() + r.h() + 1, src.h());
    const Rect around(x0, y0, x1 - x0, y1 - y0);
    // A target of roi's size that holds none of src's pixels is written in place; without a ring
    // inside the view the median itself goes there and the differences follow in place.
    const bool reuse = dst.w() == r.w() && dst.h() == r.h() && !dst.isDataNull() &&
                       !src.isDataRangeCommon(dst.buffer().data(), dst.buffer().data() + dst.dataCapasity());
    ImageT2<U16> out = reuse ? dst
                             : ImageT2<U16>(static_cast<unsigned long>(r.w()), static_cast<unsigned long>(r.h()));
    ImageT2<U16> med;
    if (around == r)
        med = out;
    cv::filterMedian(ImageT2<U16>(src, around), med, 3);
    const std::size_t last = static_cast<std::size_t>(r.w() - 1);
    for (int y = 0; y < r.h(); ++y) {
        // Skips the ring: the offset is 1 where a ring row or column exists and 0 where the roi
        // touches the view's top or left edge.
        const U16* m = rowPtr(med, r.y() - y0 + y) + (r.x() - x0);
        U16* o = rowPtr(out, y);
        std::size_t x = 0;
#ifdef __SSE2__
        // |a - b| as the sum of both saturated differences; each store only overwrites medians
        // already read, so m may be o.
        for (; x + 8 <= last; x += 8) {
            // b starts one pixel further and reads up to m[x + 8], so the loop condition keeps x +
            // 8 within the row's last index.
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x + 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x),
                             _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)));
        }
#endif
        for (; x < last; ++x)
            o[x] = static_cast<U16>(m[x] > m[x + 1] ? m[x] - m[x + 1] : m[x + 1] - m[x]);
        // The last column has no right neighbour to subtract.
        o[last] = 0;
    }
    dst = out;
}

void convertTo8Bit(const ImageT2<U16>& src, ImageT2<unsigned char>& dst)
{
    if (src.isEmpty())
        IMGT_RAISE("Empty input image.");
    const MinMax<U16> mm = findMinMax(src);
    lut_size_t lo = mm.min;
    lut_size_t hi = mm.max;
    // A constant image gives an empty range, so it is widened by one. A value of 5000 becomes the
    // upper end of 4999 to 5000, while 100 becomes the lower end of 100 to 101. The split also
    // keeps lo from going below 0.
    if (lo == hi) {
        if (lo > 4094)
            --lo;
        else
            ++hi;
    }
    LutT<unsigned char> lut;
    lut.assignLin(lo, hi, 0, 255, 65536);
    // A target of the source's size is written in place.
    if (dst.w() != src.w() || dst.h() != src.h())
        dst = ImageT2<unsigned char>(static_cast<unsigned long>(src.w()), static_cast<unsigned long>(src.h()));
    lut.applyTo(src, dst);
}

void rotateImage180(ImageT2<U16>& img)
{
    const int w = img.w();
    const int h = img.h();
    if (w == 0 || h == 0)
        return;
    const std::size_t n = static_cast<std::size_t>(w);
    // Swaps each pixel with its point-mirrored partner: in a 3 x 2 image (0, 0) trades places with
    // (2, 1). Stopping at h / 2 keeps pairs from being swapped back.
    for (int y = 0; y < h / 2; ++y) {
        U16* a = rowPtr(img, y);
        U16* b = rowPtr(img, h - 1 - y) + n - 1;
        for (std::size_t x = 0; x < n; ++x)
            std::swap(a[x], *(b - x));
    }
    // The middle row of an odd height is its own partner, so it is reversed within itself.
    if (h % 2 == 1) {
        U16* m = rowPtr(img, h / 2);
        std::reverse(m, m + n);
    }
}

void meanOfSimilarAbsoluteGradient(const ImageT2<U16>& img, const RangeT<int>& rows, int window, int threshold,
                                   ImageT2<float>& out)
{
    if (window < 2)
        IMGT_RAISE("Invalid window: %d.", window);
    if (out.w() < img.w() || out.h() < img.h())
        IMGT_RAISE("Target: %s smaller than source: %s.", out.toStr().c_str(), img.toStr().c_str());
    // The neighbourhood is 2 * e + 1 wide, so windows of 2 and 3 both read 3 x 3 pixels, but half
    // differs: 2 and 4.
    const int e = window / 2;
    const int half = window * window / 2;
    const int w = img.w();
    const int h = img.h();
    // The first and last row of the range are left out: rows 0 to 5, end exclusive, process rows 1
    // to 3. Skipped rows and the two outer columns keep what out held before.
    const int yFirst = std::max(rows.begin + 1, 0);
    const int yLast = std::min(rows.end - 2, h - 1);
    for (int y = yFirst; y <= yLast; ++y) {
        const int wy0 = std::max(y - e, 0);
        const int wy1 = std::min(y + e, h - 1);
        float* o = rowPtr(out, y);
        for (int x = 1; x < w - 1; ++x) {
            const int wx0 = std::max(x - e, 0);
            const int wx1 = std::min(x + e, w - 1);
            const long long c = rowPtr(img, y)[x];
            long long n = 0;
            long long s = 0;
            long long ns = 0;
            long long ss = 0;
            for (int j = wy0; j <= wy1; ++j) {
                const U16* p = rowPtr(img, j);
                for (int i = wx0; i <= wx1; ++i) {
                    const long long v = p[i];
                    ++n;
                    s += v;
                    // With a positive threshold the centre counts as similar to itself, which is
                    // why it is taken out again below.
                    if (std::llabs(c - v) < threshold) {
                        ++ns;
                        ss += v;
                    }
                }
            }
            // The centre minus the mean of its similar neighbours, or of all neighbours when too
            // few are similar. With window 3, threshold 3, centre 10 and neighbours 9, 9, 11, 12
            // and four times 40, five are similar and 10 - 41 / 4 gives 0, as the division
            // truncates; using all would give -15. ns > half, with half at least 2, keeps ns - 1
            // above zero.
            o[x] = static_cast<float>(ns > half ? c - (ss - c) / (ns - 1) : c - (s - c) / (n - 1));
        }
    }
}

void meanOfSimilarAbsoluteGradientTest(int size)
{
    const unsigned long n = static_cast<unsigned long>(std::max(size, 0));
    ImageT2<U16> img(n, n);
    // Neighbours in a row differ by 3, which is not below the threshold of 3 used here, so they do
    // not count as similar.
    for (unsigned long i = 0; i < n * n; ++i)
        img.origin()[i] = static_cast<U16>(3 * i);
    ImageT2<float> out(n, n, InitValue<float>(0.0f, true));
    meanOfSimilarAbsoluteGradient(img, RangeT<int>(0, size), 3, 3, out);
}

// ---- Unexposed-area mask -----------------------------------------------------------------------

namespace dev {

// Sets keep to 1 just where no low entry lies within width positions on either side. For {1, 1, 0,
// 1, 1}, threshold 0.5 and width 1 the result is {1, 0, 0, 0, 1}. Two passes suffice whatever the
// width.
void makeZerosWider(const std::vector<double>& values, std::vector<unsigned char>& keep, int width,
                    double threshold)
{
    const long long n = static_cast<long long>(values.size());
    const long long reach = std::max(width, 0);
    // Written as a negation so that a NaN counts as low.
    auto low = [&](long long k) { return !(values[static_cast<std::size_t>(k)] >= threshold); };
    // Distance to the nearest low entry on either side.
    std::vector<long long> lastLow(static_cast<std::size_t>(n));
    // Half the extreme value means "none seen" and keeps k - seen from overflowing.
    long long seen = std::numeric_limits<long long>::min() / 2;
    for (long long k = 0; k < n; ++k) {
        if (low(k))
            seen = k;
        lastLow[static_cast<std::size_t>(k)] = seen;
    }
    keep.assign(static_cast<std::size_t>(n), 0);
    long long next = std::numeric_limits<long long>::max() / 2;
    for (long long k = n - 1; k >= 0; --k) {
        if (low(k))
            next = k;
        keep[static_cast<std::size_t>(k)] =
            !low(k) && k - lastLow[static_cast<std::size_t>(k)] > reach && next - k > reach ? 1 : 0;
    }
}

void maskUnexposured(const ImageT2<U16>& src, ImageT2<U16>& dst, double, double widthMm, unsigned short fill)
{
    const double mm = src.attrib().pixelUm / 1000.0;
    if (!(mm > 0))
        IMGT_RAISE("Invalid pixel size");
    const double px = widthMm / mm + 0.5;
    // Capped before the cast so that the value fits an int. A width of 2 mm at 100 um per pixel
    // gives 20.5 and thus 20 pixels.
    const int widthPx = static_cast<int>(px > 0 ? std::min(px, 1e9) : 0.0);
    if (src.isEmpty())
        IMGT_RAISE("includemask inited -> empty");
    ImageT2<float> var;
    filter::variance(src, var, 2, 2, Rect::null());
    const int w = var.w();
    const int h = var.h();
    ImageT2<unsigned char> mask(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                InitValue<unsigned char>(1, true));

    std::vector<double> colScore(static_cast<std::size_t>(w), 0.0);
    std::vector<double> rowScore(static_cast<std::size_t>(h), 0.0);
    for (int y = 0; y < h; ++y) {
        const U16* s = rowPtr(src, y);
        const float* v = rowPtr(var, y);
        double sum = 0;
        for (int x = 0; x < w; ++x) {
            // Variance relative to the pixel value; pixels below 11 score 0, which also avoids
            // dividing by zero.
            const double g = s[x] >= 11 ? static_cast<double>(v[x]) / s[x] : 0.0;
            colScore[static_cast<std::size_t>(x)] += g;
            sum += g;
        }
        rowScore[static_cast<std::size_t>(y)] = sum / w;
    }
    for (double& c : colScore)
        c /= h;
    std::vector<unsigned char> colKeep;
    std::vector<unsigned char> rowKeep;
    // Columns whose mean score is below 0.2 are rejected together with their neighbours up to
    // widthPx away; rows are treated alike.
    makeZerosWider(colScore, colKeep, widthPx, 0.2);
    makeZerosWider(rowScore, rowKeep, widthPx, 0.2);

    double sum = 0;
    long long count = 0;
    for (int y = 0; y < h; ++y) {
        unsigned char* m = rowPtr(mask, y);
        const U16* s = rowPtr(src, y);
        for (int x = 0; x < w; ++x) {
            if (!colKeep[static_cast<std::size_t>(x)] || !rowKeep[static_cast<std::size_t>(y)]) {
                m[x] = 0;
            } else {
                sum += s[x];
                ++count;
            }
        }
    }
    // Without a kept pixel the level is NaN and clears nothing.
    const double level = sum / static_cast<double>(count) / 30;
    // Also clears pixels whose local variance is below a thirtieth of the mean kept pixel value.
    for (int y = 0; y < h; ++y) {
        unsigned char* m = rowPtr(mask, y);
        const float* v = rowPtr(var, y);
        for (int x = 0; x < w; ++x)
            if (v[x] < level)
                m[x] = 0;
    }
    // The dilation closes small holes in the kept area first; the three erosions then take back
    // that growth and pull the border further in.
    filter::dilate(mask, mask);
    for (int i = 0; i < 3; ++i)
        filter::erode(mask, mask);

    // Built separately, so src is fully read before dst is replaced.
    ImageT2<U16> out(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    src.copyAttributesTo(out);
    for (int y = 0; y < h; ++y) {
        const unsigned char* m = rowPtr(mask, y);
        const U16* s = rowPtr(src, y);
        U16* o = rowPtr(out, y);
        for (int x = 0; x < w; ++x)
            o[x] = m[x] ? s[x] : fill;
    }
    dst = out;
}

} // namespace dev

// The template bodies live in this source file, so other sources can link just the pairings
// instantiated here; a new pixel type needs its own line.
template void differentiate(const ImageT2<U16>&, ImageT2<short>&, EDiffDir, const Rect&);
template void makeNoiseImage(const ImageT2<U16>&, ImageT2<short>&, EDiffDir, const Rect&, std::mt19937*);

} // namespace imgt::utils
