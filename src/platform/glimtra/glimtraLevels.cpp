// Extremes, histogram levels and lookup tables of the image library's stand-in.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "platform/glimtra/glimtra.h"
#include "platform/glimtra/glimtraRegion.h"

namespace {

using glimtra::Region;

constexpr int kMax12 = 4095;

// The 65536-bin histogram of a region.
imgt::HistogramT<unsigned short> histogramOf(const unsigned short* pixels, const Region& r)
{
    // The view starts at the image's first pixel and runs in whole rows down to the region's last
    // one, so the rectangle below is given in image coordinates.
    const imgt::ImageT2attrib<unsigned short> attrib(0.0, 65535, r.stride);
    // The toolkit image only reads the caller's pixels.
    const imgt::ImageT2<unsigned short> img(const_cast<unsigned short*>(pixels), static_cast<unsigned long>(r.stride),
                                            static_cast<unsigned long>(r.y + r.h), imgt::ByReference, attrib);
    imgt::HistogramT<unsigned short> hist;
    hist.makeSkipping(img, 1, 65536,
                      imgt::Rect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w),
                                 static_cast<int>(r.h)));
    return hist;
}

// Negative fractions pass here on purpose of fractionOf, which turns them into 0; NaN and values
// above 1 are refused.
bool usableFraction(double f)
{
    return !std::isnan(f) && f <= 1.0;
}

// Fractions below 0 count as 0: the extreme values.
double fractionOf(double f)
{
    return f > 0 ? f : 0.0;
}

// Hermite tangents of the monotone cubic (Fritsch-Carlson).
std::vector<double> monotoneTangents(const std::vector<double>& x, const std::vector<double>& y)
{
    // Needs at least two points with strictly rising x, or the sizes and divisions below break
    // down; splineTable checks both before calling.
    const std::size_t n = x.size();
    std::vector<double> d(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k)
        d[k] = (y[k + 1] - y[k]) / (x[k + 1] - x[k]);
    std::vector<double> m(n);
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    // An inner point takes the average of the slopes beside it. Where these differ in sign or one
    // is flat, the tangent is 0, so the curve turns at the point itself and not beyond it.
    for (std::size_t k = 1; k + 1 < n; ++k)
        m[k] = d[k - 1] * d[k] > 0 ? (d[k - 1] + d[k]) / 2 : 0.0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // A segment between equal y values must stay level, so both its tangents become 0. This
        // also keeps the ratios below from dividing by zero.
        if (d[k] == 0) {
            m[k] = 0;
            m[k + 1] = 0;
            continue;
        }
        // a and b are the tangents relative to the segment's slope. Keeping them within a circle
        // of radius 3 keeps the cubic monotone: a = 4 and b = 3 give s = 25 and t = 0.6, hence 2.4
        // and 1.8. A later segment can only shrink a shared tangent further, so earlier segments
        // keep their limit.
        const double a = m[k] / d[k];
        const double b = m[k + 1] / d[k];
        const double s = a * a + b * b;
        if (s > 9) {
            const double t = 3 / std::sqrt(s);
            m[k] = t * a * d[k];
            m[k + 1] = t * b * d[k];
        }
    }
    return m;
}

// Takes a curve value on the 16-bit scale: 40000 gives 2500 and 65535 gives 4095. The limits are
// applied before the cast, which is undefined for a double outside the target's range.
unsigned short to12(double y16)
{
    const double v = std::floor(y16 / 16);
    return static_cast<unsigned short>(v < 0 ? 0 : (v > kMax12 ? kMax12 : v));
}

} // namespace

extern "C" short IpGetMinMax(const unsigned short* pixels, int64_t count, unsigned short* minVal,
                             unsigned short* maxVal)
{
    if (!pixels || count <= 0 || !minVal || !maxVal)
        return EINVAL;
    // The start values are the wrong way round so that the first pixel replaces both.
    unsigned short lo = 65535;
    unsigned short hi = 0;
    int64_t i = 0;
#ifdef __SSE2__
    // SSE2 compares signed 16-bit lanes: flipping the top bit orders unsigned values the same way.
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    // These are 65535 and 0 with the top bit flipped, the neutral start values for minimum and
    // maximum. With fewer than 16 pixels the vector loop does not run, and they pass through the
    // merge below without effect.
    __m128i vlo = _mm_set1_epi16(0x7fff);
    __m128i vhi = _mm_set1_epi16(static_cast<short>(0x8000));
    // Takes 16 pixels a pass and leaves the rest to the scalar loop: of 35 pixels, 32 go here and
    // 3 there. The unaligned loads accept any pixel address.
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i)), flip);
        const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i + 8)), flip);
        vlo = _mm_min_epi16(vlo, _mm_min_epi16(a, b));
        vhi = _mm_max_epi16(vhi, _mm_max_epi16(a, b));
    }
    // _mm_store_si128 needs 16-byte alignment, hence the alignas. The flip is undone on the way
    // out, so the merge compares plain unsigned values.
    alignas(16) unsigned short l[8];
    alignas(16) unsigned short h[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), _mm_xor_si128(vlo, flip));
    _mm_store_si128(reinterpret_cast<__m128i*>(h), _mm_xor_si128(vhi, flip));
    for (int k = 0; k < 8; ++k) {
        lo = std::min(lo, l[k]);
        hi = std::max(hi, h[k]);
    }
#endif
    // Handles the remaining pixels, or all of them when SSE2 is not available.
    for (; i < count; ++i) {
        lo = std::min(lo, pixels[i]);
        hi = std::max(hi, pixels[i]);
    }
    *minVal = lo;
    *maxVal = hi;
    return 0;
}

extern "C" short IpGetMinMaxByPctROI16(const unsigned short* pixels, SIZE size, POINT start, SIZE roiSize,
                                       double lowFraction, double highFraction, unsigned short* lo,
                                       unsigned short* hi, int)
{
    Region r;
    if (!pixels || !lo || !hi || !glimtra::makeRegion(size, start, roiSize, r) || !usableFraction(lowFraction) ||
        !usableFraction(highFraction))
        return EINVAL;
    try {
        // The levels go into locals first, so the caller's lo and hi stay untouched when the
        // search fails.
        unsigned short mn = 0;
        unsigned short mx = 0;
        if (histogramOf(pixels, r).findMinMax(fractionOf(lowFraction), fractionOf(highFraction), mn, mx) != 0)
            return EINVAL;
        *lo = mn;
        *hi = mx;
        return 0;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it must be caught first to be reported as
        // ENOMEM.
        return ENOMEM;
    } catch (const std::exception&) {
        return EINVAL;
    }
}

extern "C" short IpGetMinMaxByPctROI(const unsigned short* pixels, SIZE size, POINT start, SIZE roiSize,
                                     double lowFraction, double highFraction, unsigned short* lo, unsigned short* hi)
{
    return IpGetMinMaxByPctROI16(pixels, size, start, roiSize, lowFraction, highFraction, lo, hi, 0);
}

extern "C" short IpGetMinMaxByPct(const unsigned short* pixels, SIZE size, double lowFraction, double highFraction,
                                  unsigned short* lo, unsigned short* hi)
{
    // The whole image is passed as a region starting at its first pixel, so both forms share the
    // same checks and histogram.
    return IpGetMinMaxByPctROI16(pixels, size, POINT{0, 0}, size, lowFraction, highFraction, lo, hi, 0);
}

extern "C" short IpSegmentHistROI(const unsigned short* pixels, SIZE size, POINT start, SIZE roiSize,
                                  int segmentCount, double clipFraction, double minShare, int* counts)
{
    Region r;
    if (!pixels || !counts || segmentCount < 1 || segmentCount > 16 || !glimtra::makeRegion(size, start, roiSize, r) ||
        !usableFraction(clipFraction) || std::isnan(minShare))
        return 0;
    try {
        const imgt::HistogramT<unsigned short> hist = histogramOf(pixels, r);
        unsigned short vLo = 0;
        unsigned short vHi = 0;
        // A region of one grey value, or clip fractions that make the levels meet or cross, leaves
        // no range to split; counts is then not written.
        if (hist.findMinMax(fractionOf(clipFraction), fractionOf(clipFraction), vLo, vHi) != 0 || vHi <= vLo)
            return 0;
        // Segment of value v within [vLo, vHi]; the tails beyond count in the end segments.
        const std::vector<std::uint64_t>& bins = hist.bins();
        std::uint64_t seg[16] = {};
        // Both end levels belong to the range, hence the + 1. With levels 100 to 199 and four
        // segments, the span is 100: value 125 falls into segment 1, and 199 gives 3.96 and so
        // segment 3.
        const double span = static_cast<double>(vHi - vLo) + 1;
        for (std::size_t v = 0; v < bins.size(); ++v) {
            if (bins[v] == 0)
                continue;
            // Values below vLo keep segment 0.
            int s = 0;
            if (v > vHi)
                s = segmentCount - 1;
            else if (v >= vLo)
                s = std::min(segmentCount - 1, static_cast<int>((static_cast<double>(v) - vLo) * segmentCount / span));
            seg[s] += bins[v];
        }
        bool found = true;
        // The loop runs on after a segment falls short, because the caller gets all the counts
        // even when the result is 0.
        for (int s = 0; s < segmentCount; ++s) {
            // The caller's count is capped at INT_MAX, while the share test uses the full 64-bit
            // count.
            counts[s] = static_cast<int>(std::min<std::uint64_t>(seg[s], INT_MAX));
            if (static_cast<double>(seg[s]) < minShare * static_cast<double>(hist.total()))
                found = false;
        }
        return found ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

extern "C" short IpCalcLut12to8(unsigned char* table, int lo, int hi, double gamma)
{
    if (!table || !(gamma > 0) || std::isinf(gamma))
        return EINVAL;
    // This is the last index written, so the table needs last + 1 entries: 4096 for a hi up to
    // 4095, 5001 for 5000. A hi above 65535 does not extend the table further but still sets the
    // slope.
    const int last = std::max(kMax12, std::min(hi, 65535));
    // Converting before subtracting avoids int overflow for extreme levels.
    const double span = static_cast<double>(hi) - lo;
    for (int i = 0; i <= last; ++i) {
        // Testing lo first decides the case hi <= lo: entries above lo then go straight to 255,
        // and the division by span is reached only when span is positive.
        if (i <= lo) {
            table[i] = 0;
        } else if (i >= hi) {
            table[i] = 255;
        } else {
            // With lo = 1000, hi = 3000 and gamma 2, entry 1500 lies a quarter of the way up; its
            // root is 0.5, which gives 128. A gamma above 1 thus brightens the middle levels.
            const double t = std::pow((static_cast<double>(i) - lo) / span, 1.0 / gamma);
            table[i] = static_cast<unsigned char>(std::min(255.0, 255.0 * t + 0.5));
        }
    }
    return 0;
}

namespace {

// The monotone cubic through the points, sampled at 0 .. entries - 1; out maps a curve value to an entry.
template <typename Out>
short splineTable(unsigned short* table, int entries, int count, const float* xs, const float* ys, Out out)
{
    // The tangents need at least one segment, so two points are the minimum.
    if (!table || !xs || !ys || count < 2)
        return EINVAL;
    try {
        std::vector<double> x(static_cast<std::size_t>(count));
        std::vector<double> y(static_cast<std::size_t>(count));
        for (std::size_t k = 0; k < x.size(); ++k) {
            x[k] = xs[k];
            y[k] = ys[k];
            // NaN and infinity are refused together with x values that repeat or fall; a repeated
            // x would make a segment of zero width. The table is still untouched at this point.
            if (!std::isfinite(x[k]) || !std::isfinite(y[k]) || (k > 0 && !(x[k] > x[k - 1])))
                return EINVAL;
        }
        const std::vector<double> m = monotoneTangents(x, y);
        // k lives outside the loop because v only rises: the segment index moves forward and no
        // search starts over.
        std::size_t k = 0;
        for (int i = 0; i < entries; ++i) {
            const double v = i;
            // The ends are handled first, so the search below runs only for values strictly
            // between the first and last x, and x[k + 1] always exists.
            if (v <= x.front()) {
                table[i] = out(y.front());
                continue;
            }
            if (v >= x.back()) {
                table[i] = out(y.back());
                continue;
            }
            while (v > x[k + 1])
                ++k;
            const double h = x[k + 1] - x[k];
            const double t = (v - x[k]) / h;
            const double t2 = t * t;
            const double t3 = t2 * t;
            // Cubic Hermite form: t = 0 gives y[k] and t = 1 gives y[k + 1]. Halfway, each point
            // weighs 0.5, and the tangents add h / 8 times (m[k] - m[k + 1]). The factor h
            // converts slopes per grey level to slopes per segment.
            const double yv = (2 * t3 - 3 * t2 + 1) * y[k] + (t3 - 2 * t2 + t) * h * m[k] +
                              (-2 * t3 + 3 * t2) * y[k + 1] + (t3 - t2) * h * m[k + 1];
            table[i] = out(yv);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// The counterpart of to12 for curves already on the 12-bit scale: it drops the fraction and limits
// the range, without dividing by 16.
unsigned short clamp12(double y)
{
    const double v = std::floor(y);
    return static_cast<unsigned short>(v < 0 ? 0 : (v > kMax12 ? kMax12 : v));
}

} // namespace

extern "C" short IpCalcSplineLut16to12(unsigned short* table, int count, const float* xs, const float* ys)
{
    // The table index covers the full 16-bit input range, while to12 reduces the curve's 16-bit
    // output.
    return splineTable(table, 65536, count, xs, ys, to12);
}

extern "C" short IpCalcSplineLut12(unsigned short* table, int count, const float* xs, const float* ys)
{
    return splineTable(table, kMax12 + 1, count, xs, ys, clamp12);
}

extern "C" short IpSetLevels12(unsigned short* pixels, SIZE size, POINT start, SIZE roiSize, int lo, int hi,
                               float gamma)
{
    Region r;
    if (!pixels || !glimtra::makeRegion(size, start, roiSize, r) || !(gamma > 0) || std::isinf(gamma))
        return EINVAL;
    // One entry a value up to the larger of hi and 4095; anything above is at or beyond hi.
    const int last = std::max(kMax12, std::min(hi, 65535));
    // The table is complete before the first pixel changes, so a failed allocation leaves the
    // image as it was. It also limits the costly pow to one call a grey level instead of one a
    // pixel.
    std::vector<unsigned short> table;
    try {
        table.resize(static_cast<std::size_t>(last) + 1);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    const double span = static_cast<double>(hi) - lo;
    for (int i = 0; i <= last; ++i) {
        if (i <= lo) {
            table[static_cast<std::size_t>(i)] = 0;
        } else if (i >= hi) {
            table[static_cast<std::size_t>(i)] = kMax12;
        } else {
            // With lo = 1000, hi = 2000 and gamma 1, value 1500 gives t = 0.5 and the entry 2048.
            const double t = std::pow((static_cast<double>(i) - lo) / span, 1.0 / gamma);
            table[static_cast<std::size_t>(i)] = static_cast<unsigned short>(std::min(4095.0, 4095.0 * t + 0.5));
        }
    }
    // Works row by row through r.row, so pixels beside the region keep their values.
    for (std::size_t j = 0; j < r.h; ++j) {
        unsigned short* p = r.row(pixels, j);
        for (std::size_t i = 0; i < r.w; ++i)
            p[i] = p[i] <= last ? table[p[i]] : static_cast<unsigned short>(kMax12);
    }
    return 0;
}

extern "C" short IpScaleImage16to12(unsigned short* pixels, SIZE size, double lowFraction, double highFraction,
                                    float gamma)
{
    if (!pixels || !usableFraction(lowFraction) || !usableFraction(highFraction))
        return EINVAL;
    unsigned short lo = 0;
    unsigned short hi = 0;
    // The levels are measured on the unchanged image; on failure the error is passed on and no
    // pixel has been written.
    const short rc = IpGetMinMaxByPct(pixels, size, lowFraction, highFraction, &lo, &hi);
    if (rc != 0)
        return rc;
    // gamma is checked in this call, before any pixel is written, so an unusable one also leaves
    // the image unchanged.
    return IpSetLevels12(pixels, size, POINT{0, 0}, size, lo, hi, gamma);
}

extern "C" short IpInvert12(unsigned short* pixels, SIZE size, POINT start, SIZE roiSize)
{
    Region r;
    if (!pixels || !glimtra::makeRegion(size, start, roiSize, r))
        return EINVAL;
    // Values up to 4095 map onto the same range, so a second call takes the same branch and undoes
    // the first: 1000 becomes 3095 and then 1000 again.
    for (std::size_t j = 0; j < r.h; ++j) {
        unsigned short* p = r.row(pixels, j);
        for (std::size_t i = 0; i < r.w; ++i)
            p[i] = p[i] <= kMax12 ? static_cast<unsigned short>(kMax12 - p[i]) : p[i];
    }
    return 0;
}

// This overload has C++ linkage because only one function of a given name can have C linkage, and
// the unsigned version holds it.
short IpGetMinMax(const short* pixels, int64_t count, short* minVal, short* maxVal)
{
    if (!pixels || count <= 0 || !minVal || !maxVal)
        return EINVAL;
    short lo = SHRT_MAX;
    short hi = SHRT_MIN;
    for (int64_t i = 0; i < count; ++i) {
        lo = std::min(lo, pixels[i]);
        hi = std::max(hi, pixels[i]);
    }
    *minVal = lo;
    *maxVal = hi;
    return 0;
}

extern "C" short IpCalcContrastLut(unsigned char* table, int last, int lo, int hi)
{
    if (!table || last < 0 || last > 65535)
        return EINVAL;
    // As in IpCalcLut12to8, the order of the tests keeps a span of zero or less away from the
    // division.
    const double span = static_cast<double>(hi) - lo;
    // With lo = 100 and hi = 300, entry 150 gives 63.75 and rounds to 64. The length depends on
    // last alone, so a table that ends below hi does not reach 255 unless hi <= lo.
    for (int i = 0; i <= last; ++i) {
        if (i <= lo)
            table[i] = 0;
        else if (i >= hi)
            table[i] = 255;
        else
            table[i] = static_cast<unsigned char>(255.0 * (static_cast<double>(i) - lo) / span + 0.5);
    }
    return 0;
}

extern "C" short IpInvert(unsigned char* pixels, int64_t count)
{
    // An empty buffer is refused as an error, not passed over as nothing to do.
    if (!pixels || count <= 0)
        return EINVAL;
    for (int64_t i = 0; i < count; ++i)
        pixels[i] = static_cast<unsigned char>(255 - pixels[i]);
    return 0;
}

extern "C" short IpInvert16(unsigned short* pixels, int64_t count)
{
    if (!pixels || count <= 0)
        return EINVAL;
    // The subtraction is done in int and its result stays within 0..65535, so the cast back loses
    // nothing.
    for (int64_t i = 0; i < count; ++i)
        pixels[i] = static_cast<unsigned short>(65535 - pixels[i]);
    return 0;
}
