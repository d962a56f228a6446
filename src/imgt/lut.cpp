/*
 * Builds lookup tables that map pixel values to 8- or 16-bit output values, and applies them to
 * images. A builder fills the table from a line, a logarithm, a gamma curve, line segments, a
 * spline or another table shifted along its inputs; the entry index is the input value. Applying a
 * table first makes sure that it has an entry for the largest pixel value to be looked up, then
 * maps the region row by row, or as one run when the rows have no gaps. A table must therefore be
 * built before it is applied; an empty one raises.
 */
#include "imgt/lut.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "imgt/finders.h"
#include "imgt/simd.h"
#include "imgt/statistics.h"
#include "imgt/valueTable.h"

namespace imgt {

namespace {

constexpr lut_size_t kLutMax = std::numeric_limits<lut_size_t>::max();

// Upper limit handed to the rounding helper. The 8- and 16-bit maxima this is instantiated for are
// exact as doubles.
template <typename T>
constexpr double tMax()
{
    return static_cast<double>(std::numeric_limits<T>::max());
}

// The limit is that of T, not a builder's tgtMax, so the cast cannot go out of range, while
// keeping to a smaller target range is left to the formula of the caller.
template <typename T>
T roundEntry(double v)
{
    return static_cast<T>(math::scaling::detail::clampRound(v, tMax<T>()));
}

// One piece of a natural cubic spline: its end points, their second derivatives and its width.
struct SplinePiece {
    // h must equal xHi - xLo and be above 0, since it is a divisor; the caller ensures it by
    // requiring strictly increasing x.
    double xLo, xHi, yLo, yHi, y2Lo, y2Hi, h;
};

// The spline at the count inputs j0, j0 + 1, ... (whole numbers, below 2^31 in size) into ys, as
// the entries' values before the cut to the integer: top above top (and for NaN), 0 below 0, else
// y + 0.5. Differences of whole doubles are exact, so these are the values of the expression with
// the integer differences. Four entries a step in vectors of the compiler's, built for every width.
template <simd::Width W>
[[gnu::always_inline]] inline void splineRunOf(const SplinePiece& p, double top, double j0, int count, double* ys)
{
    typedef double V __attribute__((vector_size(32)));
    const double xLo = p.xLo, xHi = p.xHi, yLo = p.yLo, yHi = p.yHi, y2Lo = p.y2Lo, y2Hi = p.y2Hi, h = p.h;
    const V steps = {0.0, 1.0, 2.0, 3.0};
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const V jj = (j0 + i) + steps;
        // a and b are the weights of the two end points and add up to 1. At an end point one
        // weight is 1 and the other 0, so both cubic terms vanish and the curve passes exactly
        // through the point. Outside the piece a weight goes below 0 or above 1, which continues
        // the same cubic.
        const V a = (xHi - jj) / h;
        const V b = (jj - xLo) / h;
        const V y = a * yLo + b * yHi + ((a * a * a - a) * y2Lo + (b * b * b - b) * y2Hi) * (h * h) / 6.0;
        const V zero = {0.0, 0.0, 0.0, 0.0};
        // The caller's cast truncates, so adding 0.5 here rounds to the nearest integer: 10.4
        // becomes 10.9 and is stored as 10.
        const V low = y < 0.0 ? zero : y + 0.5;
        // Selecting by y <= top rather than y > top matters for NaN: the comparison is false, so
        // NaN ends as top and never reaches the integer cast.
        const V out = y <= top ? low : V{top, top, top, top};
        std::memcpy(ys + i, &out, sizeof out);
    }
    // Up to three entries remain after the vector steps. The expression must stay the same as
    // above, or an entry's value would depend on where its run happened to start.
    for (; i < count; ++i) {
        const double jj = j0 + i;
        const double a = (xHi - jj) / h;
        const double b = (jj - xLo) / h;
        const double y = a * yLo + b * yHi + ((a * a * a - a) * y2Lo + (b * b * b - b) * y2Hi) * (h * h) / 6.0;
        ys[i] = !(y <= top) ? top : y < 0 ? 0.0 : y + 0.5;
    }
}
IMGT_SIMD_WIDTHS(splineRun, splineRunOf)

// Table size of the rule-based builders: size when it is above srcMax, else srcMax + 1.
std::size_t tableSize(lut_size_t srcMax, lut_size_t size)
{
    // With srcMax 200, a size of 0 or 200 gives 201 entries and a size of 256 gives 256. An entry
    // for srcMax thus exists in each case. Callers rule out the largest lut_size_t first, because
    // srcMax + 1 would not fit.
    return static_cast<std::size_t>(size > srcMax ? size : srcMax + 1);
}

} // namespace

// Entries up to srcMin hold tgtMin, those from srcMax on hold tgtMax, with a straight line
// between. For 100..200 onto 0..255 the slope is 2.55, so entry 140 becomes 40 * 2.55 = 102.
template <typename T>
void LutT<T>::assignLin(lut_size_t srcMin, lut_size_t srcMax, T tgtMin, T tgtMax, lut_size_t size)
{
    // A range of a single value is widened by one and becomes a step: srcMin gives tgtMin, the
    // next value tgtMax. Without it the slope would divide by zero.
    if (srcMin == srcMax && srcMax < kLutMax)
        ++srcMax;
    // Must follow the widening, which can itself bring srcMax to the limit. There the loop
    // condition i <= srcMax would always hold.
    IMGT_CHECK(srcMax < std::numeric_limits<lut_size_t>::max(), std::invalid_argument, "srcMax too big.");
    IMGT_CHECK(srcMin < srcMax && tgtMin < tgtMax, std::invalid_argument,
               "Invalid ranges, src: " << srcMin << "/" << srcMax << ", tgt: " << tgtMin << "/" << tgtMax);

    // The table is filled aside and swapped in when complete, so a refused argument or a failed
    // allocation leaves the old one in place.
    std::vector<T> lut(tableSize(srcMax, size), T(0));
    const double g = (static_cast<double>(tgtMax) - static_cast<double>(tgtMin)) /
                     static_cast<double>(srcMax - srcMin);
    std::fill(lut.begin(), lut.begin() + static_cast<std::ptrdiff_t>(srcMin), tgtMin);
    for (lut_size_t i = srcMin; i <= srcMax; ++i)
        lut[i] = roundEntry<T>(static_cast<double>(i - srcMin) * g + static_cast<double>(tgtMin));
    std::fill(lut.begin() + static_cast<std::ptrdiff_t>(srcMax) + 1, lut.end(), tgtMax);
    m_lut.swap(lut);
}

// Entry j is tgtMax * log(j) / log(srcMax), which gives 0 at 1 and tgtMax at srcMax. For srcMax
// 1000 and tgtMax 255, entry 10 is 255 / 3 = 85.
template <typename T>
void LutT<T>::assignLog(lut_size_t srcMax, T tgtMax, lut_size_t size)
{
    if (srcMax == kLutMax)
        IMGT_RAISE("invalid srcmax");
    std::vector<T> lut(tableSize(srcMax, size), T(0));
    const double f = static_cast<double>(tgtMax) / std::log(static_cast<double>(srcMax));
    // log(0) is minus infinity, so entry 0 depends on the clamp in roundEntry before the cast to
    // T.
    for (lut_size_t j = 0; j <= srcMax; ++j)
        lut[j] = roundEntry<T>(std::log(static_cast<double>(j)) * f);
    std::fill(lut.begin() + static_cast<std::ptrdiff_t>(srcMax) + 1, lut.end(), tgtMax);
    m_lut.swap(lut);
}

template <typename T>
void LutT<T>::assignLogWithShift(lut_size_t srcMax, T tgtMax, double shift, lut_size_t size)
{
    if (srcMax == kLutMax)
        IMGT_RAISE("invalid srcmax");
    std::vector<T> lut(tableSize(srcMax, size), T(0));
    double scale = 0;
    double offset = 0;
    math::scaling::calcLogFactorsWithShift(srcMax, tgtMax, scale, offset, shift);
    // Stops short of srcMax: that entry is set to tgtMax by the fill below and so does not depend
    // on rounding in the scale and offset.
    for (lut_size_t i = 0; i < srcMax; ++i)
        lut[i] = roundEntry<T>((std::log(static_cast<double>(i) + shift) - offset) * scale);
    std::fill(lut.begin() + static_cast<std::ptrdiff_t>(srcMax), lut.end(), tgtMax);
    m_lut.swap(lut);
}

template <typename T>
void LutT<T>::assignGamma(lut_size_t srcMin, lut_size_t srcMax, T tgtMin, T tgtMax, double gamma,
                          lut_size_t size)
{
    // A gamma of practically 1 is a straight line. This path follows the rules of assignLin: equal
    // srcMin and srcMax are accepted there, but raise below.
    if (isNearZero(gamma - 1.0, 10)) {
        assignLin(srcMin, srcMax, tgtMin, tgtMax, size);
        return;
    }
    if (srcMax == kLutMax)
        IMGT_RAISE("invalid srcmax");
    if (srcMin >= srcMax)
        IMGT_RAISE("Invalid param: srcmin >= srcmax");
    if (tgtMin >= tgtMax)
        IMGT_RAISE("Invalid param: tgtmin >= tgtmax");
    std::vector<T> lut(tableSize(srcMax, size), T(0));
    const double power = 1.0 / gamma;
    const double scale = math::scaling::calcGammaScale(srcMin, srcMax, tgtMin, tgtMax, power);
    // Starts at 0, not at srcMin, so calcGammaValue also decides the entries below the source
    // range. From srcMax on the fill sets tgtMax.
    for (lut_size_t i = 0; i < srcMax; ++i)
        lut[i] = math::scaling::calcGammaValue(i, scale, srcMin, srcMax, tgtMin, tgtMax, power);
    std::fill(lut.begin() + static_cast<std::ptrdiff_t>(srcMax), lut.end(), tgtMax);
    m_lut.swap(lut);
}

// Joins the points (xs[i], ys[i]) by straight lines; the last x sets the table size. With xs 0,
// 10, 20 and ys 0, 100, 50 the table has 21 entries, and entry 15 is 100 - 5 * 5 = 75.
template <typename T>
template <typename U>
void LutT<T>::assignLinPiecewise(const std::vector<U>& xs, const std::vector<T>& ys)
{
    if (xs.size() != ys.size())
        IMGT_RAISE("Input data size mismatch: %d vs %d.", static_cast<int>(xs.size()), static_cast<int>(ys.size()));
    if (xs.size() < 2)
        IMGT_RAISE("No enough input data");
    const lut_size_t last = static_cast<lut_size_t>(xs.back());
    if (last == kLutMax)
        IMGT_RAISE("invalid srcmax");
    m_lut.resize(static_cast<std::size_t>(last + 1), T(0));
    const lut_size_t n = m_lut.size();
    for (std::size_t s = 0; s + 1 < xs.size(); ++s) {
        const lut_size_t in0 = static_cast<lut_size_t>(xs[s]);
        const lut_size_t in1 = static_cast<lut_size_t>(xs[s + 1]);
        IMGT_CHECK(in0 < in1, std::invalid_argument, "Input not increasing, not " << in0 << " < " << in1);
        const double y0 = static_cast<double>(ys[s]);
        const double slope = (static_cast<double>(ys[s + 1]) - y0) / static_cast<double>(in1 - in0);
        // Segments ahead of a later, lower x would run past the table; they are cut at its end.
        const lut_size_t end = std::min(in1 + 1, n);
        // A segment includes its right end, so an inner point is written twice, the second time by
        // the next segment at offset 0, which gives its y without any slope error.
        for (lut_size_t x = in0; x < end; ++x)
            m_lut[x] = roundEntry<T>(static_cast<double>(x - in0) * slope + y0);
    }
}

// Returns 0, or -1 when the x are not strictly increasing, -3 for a negative size and -2 without
// points. With -1 and -3 the table is untouched; with -2 it already holds size zeros. The
// increasing x also keep every divisor below from being zero.
template <typename T>
int LutT<T>::assignSpline(const std::vector<PointT<int>>& points, int size, T maxValue)
{
    const std::size_t n = points.size();
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (!(points[i].x < points[i + 1].x))
            return -1;
    if (size < 0)
        return -3;
    m_lut.assign(static_cast<std::size_t>(size), T(0));
    if (n == 0)
        return -2;

    const double top = static_cast<double>(maxValue);
    // Same cut and rounding as in splineRunOf, for the constant case, which has no piece to
    // evaluate.
    auto store = [&](std::size_t j, double y) {
        if (!(y <= top)) // NaN too
            m_lut[j] = maxValue;
        else if (y < 0)
            m_lut[j] = T(0);
        else
            m_lut[j] = static_cast<T>(y + 0.5);
    };
    // Has to be handled before the solver, which reads points[n - 2] and points[1].
    if (n == 1) {
        // A single point with zero end slopes is a constant.
        for (std::size_t j = 0; j < m_lut.size(); ++j)
            store(j, static_cast<double>(points[0].y));
        return 0;
    }

    // Differences in 64 bits: int coordinates far apart must not overflow.
    auto dx = [&](std::size_t a, std::size_t b) {
        return static_cast<double>(static_cast<long long>(points[a].x) - points[b].x);
    };
    auto dy = [&](std::size_t a, std::size_t b) {
        return static_cast<double>(static_cast<long long>(points[a].y) - points[b].y);
    };
    std::vector<double> y2(n);
    std::vector<double> u(n);
    // Solves for the second derivatives with the slope set to zero at both end points. For (0, 0)
    // and (10, 100), u[0] is 3, then y2[1] becomes (-3 - 1.5) / 0.75 = -6 and y2[0] becomes -0.5 *
    // -6 + 3 = 6. Entry 2 is then 20 - 9.6 = 10.4, stored as 10.
    y2[0] = -0.5;
    u[0] = (3.0 / dx(1, 0)) * (dy(1, 0) / dx(1, 0));
    // Forward elimination of the tridiagonal system. Until the backward pass, y2[i] holds the
    // factor of the next unknown and u[i] the reduced right-hand side, so each step needs the one
    // before it.
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double sig = dx(i, i - 1) / dx(i + 1, i - 1);
        const double p = sig * y2[i - 1] + 2.0;
        y2[i] = (sig - 1.0) / p;
        u[i] = dy(i + 1, i) / dx(i + 1, i) - dy(i, i - 1) / dx(i, i - 1);
        u[i] = (6.0 * u[i] / dx(i + 1, i - 1) - sig * u[i - 1]) / p;
    }
    const double hl = dx(n - 1, n - 2);
    y2[n - 1] = ((3.0 / hl) * (0.0 - dy(n - 1, n - 2) / hl) - 0.5 * u[n - 2]) / (0.5 * y2[n - 2] + 1.0);
    // Back substitution from the last point down; k is n - 2 in the first round. It turns the
    // factors in y2 into the second derivatives themselves.
    for (std::size_t k = n - 1; k-- > 0;)
        y2[k] = y2[k] * y2[k + 1] + u[k];

    // Entry j lies on the piece between points lo and hi = lo + 1 where x[lo] <= j < x[hi]; the
    // first piece also takes the entries before it, the last those after it. The pieces are walked
    // in order, a run of entries at a time.
    const long long size64 = static_cast<long long>(m_lut.size());
    double ys[256];
    long long j = 0;
    for (std::size_t lo = 0; lo + 1 < n && j < size64; ++lo) {
        const std::size_t hi = lo + 1;
        // With points at 0, 100 and 700 and 1024 entries, the first piece fills 0..99 and the
        // second 100..1023, in runs of 256, 256, 256 and 156. A piece that ends at or below 0 gets
        // no entries, as j starts at 0.
        const long long end = hi + 1 < n ? std::min<long long>(size64, points[hi].x) : size64;
        const SplinePiece piece{static_cast<double>(points[lo].x), static_cast<double>(points[hi].x),
                                static_cast<double>(points[lo].y), static_cast<double>(points[hi].y), y2[lo],
                                y2[hi], dx(hi, lo)};
        while (j < end) {
            const int count = static_cast<int>(std::min<long long>(end - j, 256));
            splineRun(piece, top, static_cast<double>(j), count, ys);
            T* out = m_lut.data() + j;
            // The values are already cut to 0..top and carry the added 0.5, so the truncating cast
            // completes the rounding.
            for (int i = 0; i < count; ++i)
                out[i] = static_cast<T>(ys[i]);
            j += count;
        }
    }
    return 0;
}

// The spline, but flat after the last point instead of continuing its cubic. With points (0, 0)
// and (10, 100) and 16 entries, 11 to 15 become 100.
template <typename T>
int LutT<T>::assignSplineFixed(const std::vector<PointT<int>>& points, int size, T maxValue)
{
    const int rc = assignSpline(points, size, maxValue);
    if (rc != 0 || points.empty())
        return rc;
    // Widened before adding 1, so a last x at the int limit does not overflow. A negative last x
    // makes the whole table flat.
    const long long from = std::max(0LL, static_cast<long long>(points.back().x) + 1);
    // Clamped like the curve's own entries; a plain cast would wrap.
    const T v = detail::clampCast<T>(points.back().y);
    for (std::size_t j = static_cast<std::size_t>(from); j < m_lut.size(); ++j)
        m_lut[j] = v;
    return 0;
}

// Entry i takes the source entry i + shift; places beyond the source's end repeat its last entry,
// and places before its start repeat its first. Into an empty table, source 1, 2, 3, 4 gives 2, 3,
// 4, 4 for shift 1 and 1, 1, 2, 3 for shift -1. A nonzero maxSize caps the length.
template <typename T>
void LutT<T>::assignShiftedToLeft(const LutT& srcIn, int shift, lut_size_t maxSize)
{
    if (srcIn.m_lut.empty())
        IMGT_RAISE("Src lut is empty.");
    const std::vector<T> selfCopy = &srcIn == this ? m_lut : std::vector<T>();
    const std::vector<T>& src = &srcIn == this ? selfCopy : srcIn.m_lut;
    const std::size_t srcSize = src.size();
    // Negated in 64 bits, since the smallest int has no positive counterpart.
    const std::size_t k = shift < 0 ? static_cast<std::size_t>(-static_cast<long long>(shift)) : 0;
    std::size_t size = std::max(srcSize, m_lut.size() + k);
    if (maxSize != 0 && maxSize < size)
        size = static_cast<std::size_t>(maxSize);

    std::vector<T> lut(m_lut);
    lut.resize(size, T(0));
    const T lastSrc = src.back();
    if (shift > 0) {
        const std::size_t s = static_cast<std::size_t>(shift);
        // The test against srcSize keeps the unsigned difference from wrapping when the shift
        // passes the whole source.
        const std::size_t copyEnd = s >= srcSize ? 0 : std::min(size, srcSize - s);
        for (std::size_t i = 0; i < copyEnd; ++i)
            lut[i] = src[s + i];
        for (std::size_t i = s >= size ? 0 : size - s; i < size; ++i)
            lut[i] = lastSrc;
    } else {
        const std::size_t head = std::min(k, size);
        std::fill(lut.begin(), lut.begin() + static_cast<std::ptrdiff_t>(head), src.front());
        const std::size_t copyEnd = std::min(size, k + srcSize);
        for (std::size_t j = head; j < copyEnd; ++j)
            lut[j] = src[j - k];
        for (std::size_t j = std::max(head, copyEnd); j < size; ++j)
            lut[j] = lastSrc;
    }
    m_lut.swap(lut);
}

template <typename T>
void LutT<T>::ensureCovers(std::size_t regionMax) const
{
    if (regionMax >= m_lut.size())
        IMGT_RAISE("Lut of %zu entries has no entry for pixel value: %zu.", m_lut.size(), regionMax);
}

template <typename T>
template <typename U>
void LutT<T>::checkRegion(const ImageT2<U>& src, const Rect& roi) const
{
    // For 16-bit pixels a table of 65536 entries passes at once, while one of 4096 costs a scan of
    // the region for its maximum.
    if (m_lut.empty())
        IMGT_RAISE("Lut is empty.");
    // A table with an entry for every value of U needs no look at the pixels.
    if (m_lut.size() > static_cast<std::size_t>(std::numeric_limits<U>::max()))
        return;
    ensureCovers(static_cast<std::size_t>(findMax(src, roi)));
}

namespace {

template <typename T, typename U>
void mapRows(const std::vector<T>& lut, const U* s, std::size_t sStride, T* d, std::size_t dStride, int w, int h)
{
    // Both strides equal to the width mean that no padding lies between rows, so the block is one
    // run. The length is computed in 64 bits because w * h may exceed int.
    if (static_cast<std::size_t>(w) == sStride && static_cast<std::size_t>(w) == dStride) {
        detail::mapRun(lut.data(), s, d, static_cast<std::int64_t>(w) * h);
        return;
    }
    for (int y = 0; y < h; ++y, s += sStride, d += dStride)
        detail::mapRun(lut.data(), s, d, w);
}

} // namespace

template <typename T>
void LutT<T>::applyTo(ImageT2<T>& img, const Rect& roiIn) const
{
    const Rect roi = img.getroi(roiIn, __FILE__, __LINE__);
    checkRegion(img, roi);
    const std::size_t stride = img.dataRowLength();
    T* p = img.origin() + static_cast<std::size_t>(roi.y()) * stride + static_cast<std::size_t>(roi.x());
    mapRows(m_lut, p, stride, p, stride, roi.w(), roi.h());
}

template <typename T>
template <typename U>
void LutT<T>::applyTo(const ImageT2<U>& src, ImageT2<T>& tgt) const
{
    // A target too small in either direction is replaced by one of the source's size. A larger one
    // is kept: the result goes to its top left corner and the other pixels stay as they were.
    if (tgt.w() < src.w() || tgt.h() < src.h())
        tgt.assign(src.w(), src.h(), InitValue<T>(T(0), true));
    if (src.isEmpty())
        return;
    checkRegion(src, Rect::null());
    mapRows(m_lut, src.origin(), src.dataRowLength(), tgt.origin(), tgt.dataRowLength(), src.w(), src.h());
}

// Maps a source region to pos in the target. The target is never resized here, so the region must
// fit into it at pos.
template <typename T>
template <typename U>
void LutT<T>::applyTo(const ImageT2<U>& src, const Rect& roiIn, ImageT2<T>& tgt, const PointT<int>& pos) const
{
    // The whole image is meant only when the caller passes the Rect::null() object itself, as
    // addresses are compared; a copy of it counts as an ordinary region.
    const Rect roi = &roiIn == &Rect::null() ? src.box() : roiIn;
    if (!src.box().contains(roi))
        IMGT_RAISE("Roi: %s is not contained by src: %s.", roi.toStr().c_str(), src.view().dims().toStr().c_str());
    const Rect tgtRect(pos.x, pos.y, roi.w(), roi.h());
    if (!tgt.box().contains(tgtRect))
        IMGT_RAISE("Roi: %s is not contained by tgt: %s.", tgtRect.toStr().c_str(),
                   tgt.view().dims().toStr().c_str());
    if (roi.empty())
        return;
    checkRegion(src, roi);
    const std::size_t ss = src.dataRowLength();
    const std::size_t ts = tgt.dataRowLength();
    mapRows(m_lut, src.origin() + static_cast<std::size_t>(roi.y()) * ss + static_cast<std::size_t>(roi.x()), ss,
            tgt.origin() + static_cast<std::size_t>(pos.y) * ts + static_cast<std::size_t>(pos.x), ts, roi.w(),
            roi.h());
}

// One line per printed entry, index and value separated by a tab. The last entry is printed even
// when the step misses it: 10 entries with step 4 give 0, 4, 8 and 9.
template <typename T>
std::ostream& LutT<T>::printTo(std::ostream& os, int step) const
{
    const std::size_t n = m_lut.size();
    if (n == 0)
        return os;
    // A step below 1 would never advance: every entry is printed instead.
    const std::size_t s = step > 0 ? static_cast<std::size_t>(step) : 1;
    std::size_t last = 0;
    for (std::size_t i = 0; i < n; i += s) {
        // The cast makes unsigned char entries print as numbers, not as characters.
        os << i << '\t' << static_cast<unsigned long>(m_lut[i]) << '\n';
        last = i;
    }
    if (last != n - 1)
        os << (n - 1) << '\t' << static_cast<unsigned long>(m_lut[n - 1]) << '\n';
    return os;
}

template class LutT<unsigned char>;
template class LutT<unsigned short>;

// Instantiating the class does not instantiate its member templates, so each pixel or input type
// used with them needs a line here; otherwise callers in other sources fail to link.
#define IMGT_LUT_MEMBERS(T)                                                                        \
    template void LutT<T>::assignLinPiecewise(const std::vector<unsigned short>&, const std::vector<T>&); \
    template void LutT<T>::assignLinPiecewise(const std::vector<unsigned long>&, const std::vector<T>&);  \
    template void LutT<T>::applyTo(const ImageT2<unsigned short>&, ImageT2<T>&) const;             \
    template void LutT<T>::applyTo(const ImageT2<unsigned short>&, const Rect&, ImageT2<T>&,         \
                                   const PointT<int>&) const;
IMGT_LUT_MEMBERS(unsigned char)
IMGT_LUT_MEMBERS(unsigned short)
#undef IMGT_LUT_MEMBERS

} // namespace imgt
