#pragma once
// Image utilities: removal of rows and columns, crops, 2x2 binning, a LUT over a
// histogram and a horizontal moving mean.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "imgt/edgeMutator.h"
#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/imageUtils.h"
#include "imgt/lut.h"
#include "imgt/ranget.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace imgt::utils {
namespace detail {

// Sorted, distinct indexes below n; a negative one throws std::invalid_argument.
inline std::vector<int> validIndexes(const std::vector<int>& list, int n)
{
    std::vector<int> out;
    out.reserve(list.size());
    for (int i : list) {
        IMGT_CHECK(i >= 0, std::invalid_argument, "Negative index: " << i);
        if (i < n)
            out.push_back(i);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Every row without the listed columns (sorted, below the width), written compact
// from the buffer's start: an output never lies beyond the input still to be read.
template <typename T>
void dropColumns(ImageT2<T>& img, const std::vector<int>& removed)
{
    const int n = img.w();
    const int h = img.h();
    const int kept = n - static_cast<int>(removed.size());
    const std::size_t rl = img.dataRowLength();
    if (kept == 0) {
        img.cropView(Rect(0, 0, 0, h));
        return;
    }
    const T* row = img.origin();
    T* out = const_cast<T*>(img.buffer().data());
    for (int y = 0; y < h; ++y, row += rl) {
        out = std::copy(row, row + removed.front(), out);
        for (std::size_t k = 0; k < removed.size(); ++k) {
            const int to = k + 1 < removed.size() ? removed[k + 1] : n;
            out = std::copy(row + removed[k] + 1, row + to, out);
        }
    }
    img.dataRowLength(static_cast<unsigned long>(kept));
    img.resetView(Rect(0, 0, kept, h));
}

// The listed rows (sorted, below the height) removed; the bottom edge moves up.
template <typename T>
void dropRows(ImageT2<T>& img, const std::vector<int>& removed)
{
    const int n = img.h();
    const std::size_t rl = img.dataRowLength();
    const std::size_t w = static_cast<std::size_t>(img.w());
    T* base = img.origin();
    int out = removed.front();
    for (std::size_t k = 0; k < removed.size(); ++k) {
        const int to = k + 1 < removed.size() ? removed[k + 1] : n;
        for (int r = removed[k] + 1; r < to; ++r, ++out)
            std::copy(base + static_cast<std::size_t>(r) * rl, base + static_cast<std::size_t>(r) * rl + w,
                      base + static_cast<std::size_t>(out) * rl);
    }
    img.adjustView(EdgeMutator(-1, -1, 0, 0, 0, -static_cast<int>(removed.size())));
}

// The indexes of a range, cut at n; empty when nothing is to be removed.
inline std::vector<int> rangeIndexes(const RangeT<int>& range, int n)
{
    IMGT_CHECK(range.begin >= 0, std::invalid_argument, "Negative begin: " << range.begin);
    const int count = range.end <= n ? range.end - range.begin : std::max(n - range.begin, 0);
    std::vector<int> out;
    if (n <= 0 || range.begin >= n || count <= 0)
        return out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = range.begin; i < range.begin + count; ++i)
        out.push_back(i);
    return out;
}

} // namespace detail

// Removes the rows [begin, end) (cut at the height); the rows below move up and the
// view's bottom edge follows. The row length is unchanged.
template <typename T>
void removeRows(ImageT2<T>& img, const RangeT<int>& rows)
{
    const std::vector<int> idx = detail::rangeIndexes(rows, img.h());
    if (!img.isEmpty() && !idx.empty())
        detail::dropRows(img, idx);
}

// Removes the columns [begin, end) (cut at the width) and compacts the image.
template <typename T>
void removeColumns(ImageT2<T>& img, const RangeT<int>& columns)
{
    const std::vector<int> idx = detail::rangeIndexes(columns, img.w());
    if (!img.isEmpty() && !idx.empty())
        detail::dropColumns(img, idx);
}

// Removes every listed row, indexes as before the call, in any order; indexes at or
// beyond the height are ignored.
template <typename T>
void removeRows(ImageT2<T>& img, const std::vector<int>& rows)
{
    const std::vector<int> idx = detail::validIndexes(rows, img.h());
    if (!img.isEmpty() && !idx.empty())
        detail::dropRows(img, idx);
}

template <typename T>
void removeColumns(ImageT2<T>& img, const std::vector<int>& columns)
{
    const std::vector<int> idx = detail::validIndexes(columns, img.w());
    if (!img.isEmpty() && !idx.empty())
        detail::dropColumns(img, idx);
}

// Crops to the largest top-left part whose sides divide by n, and compacts.
template <typename T>
void cropToDivisible(ImageT2<T>& img, unsigned long n)
{
    IMGT_CHECK(n >= 1, std::invalid_argument, "Invalid divisor: " << n);
    const unsigned long w = static_cast<unsigned long>(img.w());
    const unsigned long h = static_cast<unsigned long>(img.h());
    img.cropView(Rect(0, 0, static_cast<int>(w - w % n), static_cast<int>(h - h % n)));
    copyViewToBufferBegin(img);
}

// Crops to the bounding union of rois and returns the rois relative to it. A bound
// outside src gives a full copy and an empty list; no rois give a full copy.
template <typename T>
std::vector<Rect> cropOuterBorders(const ImageT2<T>& src, ImageT2<T>& tgt, const std::vector<Rect>& rois)
{
    const bool same = src.origin() == tgt.origin() && !src.isDataNull();
    // Keeps src's pixels alive when tgt is the same object and is re-made below.
    const ImageT2<T> source(src);
    if (!same)
        tgt.clear();
    if (rois.empty()) {
        ImageT2<T> copy;
        if (!source.isEmpty())
            copy.assign(source);
        tgt = copy;
        return {};
    }
    if (source.isEmpty())
        return {};
    Rect bound(rois.front());
    for (std::size_t i = 1; i < rois.size(); ++i)
        bound.unionWith(rois[i]);
    if (!source.box().contains(bound)) {
        if (!same)
            tgt.assign(source);
        return {};
    }
    if (same) {
        tgt.cropView(bound);
        copyViewToBufferBegin(tgt);
    } else {
        tgt.assign(source, bound);
    }
    std::vector<Rect> out;
    out.reserve(rois.size());
    for (const Rect& r : rois)
        out.emplace_back(r.x() - bound.x(), r.y() - bound.y(), r.w(), r.h());
    return out;
}

// Bounding box of the pixels other than 0, sampled every step-th row and column
// (step below 1 counts as 1); (0, 0, 0, 0) when none is seen. value takes no part.
template <typename T>
Rect findNonNullArea(const ImageT2<T>& img, T value, int step)
{
    (void)value;
    if (img.isEmpty())
        return Rect();
    const int s = step > 0 ? step : 1;
    const int w = img.w();
    const int h = img.h();
    const std::size_t rl = img.dataRowLength();
    const T* base = img.origin();
    auto px = [&](int x, int y) { return base[static_cast<std::size_t>(y) * rl + static_cast<std::size_t>(x)]; };
    int minX = w - 1;
    int maxX = 0;
    for (int y = 0; y < h; y += s) {
        for (int x = 0; x < w && x < minX; x += s)
            if (px(x, y) != 0) {
                minX = x;
                break;
            }
        for (int x = w - 1; x >= 0 && x > maxX; x -= s)
            if (px(x, y) != 0) {
                maxX = x;
                break;
            }
        if (h - y <= s)
            break;
    }
    if (maxX < minX)
        return Rect();
    int minY = h - 1;
    int maxY = 0;
    for (int x = 0; x < w; x += s) {
        for (int y = 0; y < h && y < minY; y += s)
            if (px(x, y) != 0) {
                minY = y;
                break;
            }
        for (int y = h - 1; y >= 0 && y > maxY; y -= s)
            if (px(x, y) != 0) {
                maxY = y;
                break;
            }
        if (w - x <= s)
            break;
    }
    if (maxY < minY)
        return Rect();
    return Rect(minX, minY, maxX - minX + 1, maxY - minY + 1);
}

// 2x2 binning in place: the mean of each block, rounded down, summed in A; an odd
// last row or column is dropped. The image becomes compact, w / 2 x h / 2.
template <typename A = int, typename T>
void bin2image(ImageT2<T>& img)
{
    const int w = img.w();
    const int h = img.h();
    if (w <= 1 || h <= 1)
        return;
    const std::size_t w2 = static_cast<std::size_t>(w / 2);
    const std::size_t h2 = static_cast<std::size_t>(h / 2);
    const std::size_t rl = img.dataRowLength();
    // Output k never lies beyond the first pixel still to be read, so one pass in
    // place suffices.
    T* out = const_cast<T*>(img.buffer().data());
    const T* row = img.origin();
    for (std::size_t y = 0; y < h2; ++y, row += 2 * rl) {
        const T* a = row;
        const T* b = row + rl;
        for (std::size_t x = 0; x < w2; ++x, a += 2, b += 2)
            *out++ = static_cast<T>((static_cast<A>(a[0]) + static_cast<A>(a[1]) + static_cast<A>(b[0]) +
                                     static_cast<A>(b[1])) >> 2);
    }
    img.dataRowLength(static_cast<unsigned long>(w2));
    img.resetView(Rect(0, 0, static_cast<int>(w2), static_cast<int>(h2)));
}

// tgt bin lut[i] gathers src bin i; tgt gets max(lut) + 1 bins and src's total.
template <typename T>
void applyLutToHistogram(const LutT<T>& lut, const HistogramT<T>& src, HistogramT<T>& tgt)
{
    if (lut.size() < src.bins().size())
        IMGT_RAISE("Cannot apply a lut to histogram, lut too small: %d < %d.", static_cast<int>(lut.size()),
                   static_cast<int>(src.bins().size()));
    const HistogramT<T> in(src);
    tgt.clear();
    if (lut.empty())
        return;
    const T m = *std::max_element(lut.table().begin(), lut.table().end());
    std::vector<std::uint64_t>& bins = tgt.bins();
    bins.assign(static_cast<std::size_t>(m) + 1, 0);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < in.bins().size(); ++i) {
        bins[static_cast<std::size_t>(lut[i])] += in.bins()[i];
        total += in.bins()[i];
    }
    tgt.total(total);
}

// Horizontal moving mean over an odd aperture, rounded half up, of the roi into a
// new roi-sized tgt; the half-aperture columns at each side stay 0.
template <typename S, typename T>
void filterMeanHoriz(const ImageT2<S>& src, ImageT2<T>& tgt, int aperture, const Rect& roi)
{
    if (aperture % 2 != 1)
        IMGT_RAISE("Aperture must be odd.");
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    const ImageT2<S> in(src); // keeps the pixels when tgt is src
    const int half = aperture / 2;
    tgt.assign(r.w(), r.h(), InitValue<T>(T(0), true));
    if (r.w() <= 2 * half)
        return;
    const std::size_t srl = in.dataRowLength();
    const std::size_t trl = tgt.dataRowLength();
    const S* s = in.origin() + static_cast<std::size_t>(r.y()) * srl + static_cast<std::size_t>(r.x());
    T* t = tgt.origin();
    const int n = r.w();
    for (int y = 0; y < r.h(); ++y, s += srl, t += trl) {
        if constexpr (std::is_integral_v<S>) {
            // Integer sums are exact; with an odd aperture the mean is never within
            // rounding error of a .5 boundary, so the reciprocal gives the same result.
            const double inv = 1.0 / aperture;
            long long sum = 0;
            for (int x = 0; x < aperture; ++x)
                sum += static_cast<long long>(s[x]);
            for (int x = half;; ++x) {
                t[x] = static_cast<T>(static_cast<double>(sum) * inv + 0.5);
                if (x + half + 1 >= n)
                    break;
                sum += static_cast<long long>(s[x + half + 1]) - static_cast<long long>(s[x - half]);
            }
        } else {
            for (int x = half; x < n - half; ++x) {
                double sum = 0;
                for (int k = -half; k <= half; ++k)
                    sum += static_cast<double>(s[x + k]);
                t[x] = static_cast<T>(sum / aperture + 0.5);
            }
        }
    }
}

// Hiding defective detector rows (utils.cpp): a band of rows is replaced by a ramp between the
// median-filtered rows around it, then noise matched to its neighbourhood is added and blurred.
// Errors are raised as imgt::Exception.

// Direction of a row difference.
enum EDiffDir : int {
    DIFF_DOWN = 0, // the next row minus this row
    DIFF_UP = 1,   // this row minus the row above
};

// Seed of the noise generator: equal input gives equal noise.
constexpr unsigned kNoiseSeed = 1234567;

// out = the 3-tap median of row's columns x0 .. x1 (an n x 1 image), the end values repeated.
void getMedianFilteredRow(const ImageT2<unsigned short>& img, ImageT2<unsigned short>& out, int row, int x0,
                          int x1);
// The rows of roi, between its first and last column, become the linear ramp between the
// median-filtered rows above and below (a band at the top or bottom edge takes its one neighbour).
// maxRows (when within 1 .. view height) is the row limit instead of the view height.
void interpolateRows(ImageT2<unsigned short>& img, const Rect& roi, int maxRows);
// Row differences of roi into a roi-sized dst, computed in 16 bits (wrapping); the row that has no
// partner inside the view stays 0.
template <typename S, typename D>
void differentiate(const ImageT2<S>& src, ImageT2<D>& dst, EDiffDir dir, const Rect& roi);
// The negated 3 x 3 mean of roi's row differences, outliers (beyond 3 sigma above the mean)
// replaced by Gaussian numbers of the same mean and sigma drawn from engine (null: an engine of
// its own seeded with kNoiseSeed).
template <typename S, typename D>
void makeNoiseImage(const ImageT2<S>& src, ImageT2<D>& dst, EDiffDir dir, const Rect& roi,
                    std::mt19937* engine = nullptr);
// Noise strength per column of roi, from the noise images of up to window.h rows above and below
// it, measured over window.w columns (odd) around each column. A roi narrower than the window is
// measured as one window of its own width.
void resolveColumnsStddev(const ImageT2<unsigned short>& img, const Rect& roi, const Size& window,
                          std::vector<double>& stddevs, std::mt19937* engine = nullptr);
// Adds Gaussian noise of stddevs[i] to column i of roi (pixels of 0 and columns of strength 0
// untouched), then blurs roi with sigma 0.4, radius 1. Every form seeds its own engine with
// kNoiseSeed, so the same input gets the same noise; rand() is not touched.
void addNoise(ImageT2<unsigned short>& img, const Rect& roi, const std::vector<double>& stddevs);
void addNoise(ImageT2<unsigned short>& img, const Rect& roi, double stddev);
// Strengths measured around roi (window 5 x 4).
void addNoise(ImageT2<unsigned short>& img, const Rect& roi);

// Light rectangle, differences and 8-bit conversion (utils.cpp).
// Smooths a profile forward in place (each entry with its already smoothed predecessor) and
// returns the mean of its inner entries; the two ends take their neighbours' values. Needs at
// least three entries.
double smoothProfile(std::vector<double>& a);

// Per threshold, the rectangle of roi whose smoothed column and row means of the mapped values
// (lut, or a shifted-log table when it is empty) lie above threshold times their mean; an empty
// profile gives size 0 at the roi's corner. Rect::null() is the whole view.
void findLightRect(const ImageT2<unsigned short>& img, const Rect& roi, std::vector<double> thresholds,
                   std::vector<Rect>& rects, const LutT<unsigned short>& lut = LutT<unsigned short>());
Rect findLightRect(const ImageT2<unsigned short>& img, const Rect& roi, double threshold,
                   const LutT<unsigned short>& lut = LutT<unsigned short>());
// |row difference| of roi into the top-left corner of a view-sized dst; roi's last row is 0.
void differentiate_y(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& dst, const Rect& roi);
// |difference of horizontal neighbours| of roi's 3 x 3 median (border pixels of the view
// repeated) into a roi-sized dst; the last column is 0. A dst of roi's size that shares no pixels
// with src is written in place.
void differentiateMedian(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& dst, const Rect& roi);
// The view's value range stretched onto 0 .. 255; a flat image maps to 0, or to 255 above 4094.
// dst becomes the result, written into its own pixels when it already has the source's size.
void convertTo8Bit(const ImageT2<unsigned short>& src, ImageT2<unsigned char>& dst);
// Turns the view by 180 degrees in place.
void rotateImage180(ImageT2<unsigned short>& img);
// Local contrast: each pixel of rows [begin + 1, end - 2] (within the view's inner rows) and
// columns 1 .. w - 2 less the mean of its window's other pixels, those within threshold of it when
// they are more than half the window. window below 2 raises; out must be at least img's size.
void meanOfSimilarAbsoluteGradient(const ImageT2<unsigned short>& img, const RangeT<int>& rows, int window,
                                   int threshold, ImageT2<float>& out);
// The fixed demonstration run on a size x size ramp (20000 needs 2.4 GB).
void meanOfSimilarAbsoluteGradientTest(int size = 20000);

namespace dev {

// keep[k] = 1 when every value within width entries of k reaches threshold, else 0.
void makeZerosWider(const std::vector<double>& values, std::vector<unsigned char>& keep, int width,
                    double threshold);
// dst = src with fill where the image is unexposed: columns and rows of low variance-to-signal,
// widened by widthMm, and flat low-variance areas. The first double is not read.
void maskUnexposured(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& dst, double, double widthMm,
                     unsigned short fill);

} // namespace dev

} // namespace imgt::utils
