#include "imgt/filter/peakDetectorV2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <boost/thread/thread.hpp>

#include "imgt/cv/opencv/smoothing.h"
#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/lut.h"
#include "imgt/staticVector.h"

namespace imgt::filter {
namespace {

// The first index from from on (below end) whose byte is nonzero, or end; zero bytes are passed over
// eight at a time.
template <typename B>
int nextNonzero(const B* p, int from, int end)
{
    static_assert(sizeof(B) == 1, "byte maps only");
    int i = from;
    for (; i + 8 <= end; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v != 0)
            break;
    }
    while (i < end && p[i] == 0)
        ++i;
    return i;
}

enum class Variant { Both, LowPeaks, HighPeaks };

// Of the eight neighbours of a pixel: minimum, maximum, those below v - t as a mask of their clockwise
// positions (bit i: p_i) and how many lie above v + t (v the pixel, t its threshold).
struct NeighbourCounts {
    int mn, mx;
    unsigned lowMask;
    int lows, highs;
};

// The counts of pixel x of the row mid, between the rows up and down.
template <typename T>
inline NeighbourCounts countNeighbours(const T* up, const T* mid, const T* down, int x, int t)
{
    const int v = mid[x];
    const int n[8] = {up[x - 1], up[x], up[x + 1], mid[x + 1], down[x + 1], down[x], down[x - 1], mid[x - 1]};
    NeighbourCounts k{n[0], n[0], 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        k.mn = std::min(k.mn, n[i]);
        k.mx = std::max(k.mx, n[i]);
        k.lowMask |= static_cast<unsigned>(n[i] < v - t) << i;
        k.lows += n[i] < v - t;
        k.highs += n[i] > v + t;
    }
    return k;
}

// Whether counts of a pixel without bad neighbours make it normal whatever its rule: on each side
// either its rule counts no neighbour there (below: v < t; above: v >= t and v > top - t), or some
// neighbour lies within the clear-peak threshold c (no clear peak) and at most four lie below v - t
// (six above v + t), so no count or run can make it a peak.
inline bool plainlyNormalByCounts(int v, int t, int c, int top, const NeighbourCounts& k)
{
    const bool lowOk = v < t || (k.mx >= v - c && k.lows <= 4);
    const bool highOk = (v >= t && v > top - t) || (k.mn <= v + c && k.highs <= 6);
    return lowOk && highOk;
}

// Whether a pixel without bad neighbours whose lower neighbours lie at the clockwise positions of mask
// is a peak by its count and run of lower ones: the verdict of the neighbour list, tabled for every mask
// with the other neighbours similar. It holds whatever the others when five or more are lower.
template <typename T, typename B>
bool peakByLowerRun(unsigned mask)
{
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (unsigned m = 0; m < 256; ++m) {
            NeighborCwList<T, B> list;
            for (int i = 0; i < 8; ++i) {
                const bool lower = (m >> i) & 1u;
                list.kinds[i] = lower ? NK_LOWER : NK_SIMILAR;
                list.lowerCnt += lower;
                list.similarCnt += !lower;
            }
            t[m] = list.classifyCenter() == 1;
        }
        return t;
    }();
    return table[mask & 255u];
}

// For pixels 1 .. w - 2 of the row mid, between the rows up and down: the OR of the bad marks of the
// eight neighbours, and need, 0 where the pixel needs no closer look as long as none of its neighbours
// changes: its own mark is set (it is passed over), or no neighbour is bad and its counts make it
// plainly normal (t its threshold in thr, top the image's maximum). The clear-peak threshold of t is
// clear[t]; the vector loop takes (t x clearMul) >> 16 instead, never above it, which can only leave
// more pixels for a closer look.
template <typename T, typename B>
void screenRow(const T* up, const T* mid, const T* down, const B* bup, const B* bmid, const B* bdown, const T* thr,
               const T* clear, unsigned short clearMul, int top, int w, B* bad, unsigned char* need)
{
    int x = 1;
#ifdef __SSE2__
    if constexpr (std::is_same_v<T, unsigned short> && sizeof(B) == 1) {
        // Eight pixels a step; unsigned 16-bit order through the signed one, biased.
        const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i zero = _mm_setzero_si128();
        const __m128i topV = _mm_set1_epi16(static_cast<short>(top));
        const __m128i mulV = _mm_set1_epi16(static_cast<short>(clearMul));
        auto ld = [&](const T* p) {
            return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bias);
        };
        auto ldb = [](const B* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
        for (; x + 8 <= w - 1; x += 8) {
            const __m128i v[8] = {ld(up + x - 1),  ld(up + x),       ld(up + x + 1),  ld(mid + x - 1),
                                  ld(mid + x + 1), ld(down + x - 1), ld(down + x),    ld(down + x + 1)};
            __m128i lo = v[0];
            __m128i hi = v[0];
            for (int i = 1; i < 8; ++i) {
                lo = _mm_min_epi16(lo, v[i]);
                hi = _mm_max_epi16(hi, v[i]);
            }
            const __m128i b = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(ldb(bup + x - 1), ldb(bup + x)), _mm_or_si128(ldb(bup + x + 1), ldb(bmid + x - 1))),
                _mm_or_si128(_mm_or_si128(ldb(bmid + x + 1), ldb(bdown + x - 1)),
                             _mm_or_si128(ldb(bdown + x), ldb(bdown + x + 1))));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bad + x), b);
            // Below v - t (never when t exceeds v) and above v + t (never when that passes the top).
            const __m128i centre = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + x));
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thr + x));
            const __m128i below = _mm_xor_si128(_mm_subs_epu16(centre, t), bias);
            const __m128i above = _mm_xor_si128(_mm_adds_epu16(centre, t), bias);
            __m128i nLow = _mm_setzero_si128();
            __m128i nHigh = _mm_setzero_si128();
            for (int i = 0; i < 8; ++i) {
                nLow = _mm_sub_epi16(nLow, _mm_cmplt_epi16(v[i], below));
                nHigh = _mm_sub_epi16(nHigh, _mm_cmpgt_epi16(v[i], above));
            }
            // plainlyNormalByCounts; v - c and top - t stop at 0, v + c at the top of the range, where
            // the comparisons they take part in come out the same.
            const __m128i c = _mm_mulhi_epu16(t, mulV);
            const __m128i vb = _mm_xor_si128(centre, bias);
            const __m128i noLowRule = _mm_cmplt_epi16(vb, _mm_xor_si128(t, bias));
            const __m128i noHighRule =
                _mm_andnot_si128(noLowRule, _mm_cmpgt_epi16(vb, _mm_xor_si128(_mm_subs_epu16(topV, t), bias)));
            const __m128i lowOk = _mm_or_si128(
                noLowRule, _mm_andnot_si128(_mm_cmplt_epi16(hi, _mm_xor_si128(_mm_subs_epu16(centre, c), bias)),
                                            _mm_cmplt_epi16(nLow, _mm_set1_epi16(5))));
            const __m128i highOk = _mm_or_si128(
                noHighRule, _mm_andnot_si128(_mm_cmpgt_epi16(lo, _mm_xor_si128(_mm_adds_epu16(centre, c), bias)),
                                             _mm_cmplt_epi16(nHigh, _mm_set1_epi16(7))));
            const __m128i nbGood = _mm_cmpeq_epi16(_mm_unpacklo_epi8(b, zero), zero);
            const __m128i ownGood = _mm_cmpeq_epi16(_mm_unpacklo_epi8(ldb(bmid + x), zero), zero);
            const __m128i n = _mm_andnot_si128(_mm_and_si128(nbGood, _mm_and_si128(lowOk, highOk)), ownGood);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(need + x), _mm_packs_epi16(n, n));
        }
    }
#endif
    for (; x < w - 1; ++x) {
        bad[x] = static_cast<B>(bup[x - 1] | bup[x] | bup[x + 1] | bmid[x - 1] | bmid[x + 1] | bdown[x - 1] |
                                bdown[x] | bdown[x + 1]);
        need[x] = bmid[x] == 0 && !(bad[x] == 0 && plainlyNormalByCounts(mid[x], thr[x], clear[thr[x]], top,
                                                                          countNeighbours(up, mid, down, x, thr[x])));
    }
}

template <typename T, typename B>
inline bool plainlyNormal(const Kernel9<T>& k, const BadKernel9<B>& b, int t, int c)
{
    const int v = k[4];
    int mn = k[0];
    int mx = k[0];
    unsigned anyBad = b[0];
    for (std::size_t i = 1; i < 9; ++i) {
        if (i == 4)
            continue;
        mn = std::min<int>(mn, k[i]);
        mx = std::max<int>(mx, k[i]);
        anyBad |= b[i];
    }
    return anyBad == 0 && mn >= v - t && mx <= v + t && mx >= v - c && mn <= v + c;
}

template <typename T, typename B>
using List = NeighborCwList<T, B>;

} // namespace

template <typename T, typename B>
Rect PeakDetectorV2<T, B>::shrinkRoiToFitSizeByMargin(const Size& size, const Rect& r)
{
    Rect inner(0, 0, size.w, size.h);
    if (size.w < 2 || size.h < 2)
        return Rect();
    inner.shrinkAllEdges(1);
    return intersectionOf(inner, r);
}

template <typename T, typename B>
Rect PeakDetectorV2<T, B>::expandRoiWithinSize(const Size& size, const Rect& r)
{
    Rect grown(r);
    grown.expandAllEdges(1);
    return intersectionOf(grown, Rect(0, 0, size.w, size.h));
}

template <typename T, typename B>
PointT<int> PeakDetectorV2<T, B>::calcImgPosFromEstimatePixel(const T* p) const
{
    const long long n = p - estimatedImg.origin();
    const long long w = estimatedImg.w();
    return PointT<int>(static_cast<int>(n % w) + roi.x(), static_cast<int>(n / w) + roi.y());
}

template <typename T, typename B>
void PeakDetectorV2<T, B>::detect(const ImageT2<T>& img, ImageT2<B>& callerMap, const Rect& r)
{
    peakCnt = 0;
    if (img.attrib().pixelMax == 0)
        IMGT_RAISE("img depth not set.");
    const Rect band = &r == &Rect::null() ? img.box() : r;
    if (band.area() <= 0)
        return;
    if (!img.box().contains(band))
        IMGT_RAISE("Image: %s does not contain roi: %s.", img.toStr().c_str(), band.toStr().c_str());
    if (callerMap.isEmpty())
        callerMap.assign(img.w(), img.h(), InitValue<B>(B(0), true));
    if (callerMap.w() != img.w() || callerMap.h() != img.h())
        IMGT_RAISE("Image dims != badmap dims: %s != %s.", Size{img.w(), img.h()}.toStr().c_str(),
                   Size{callerMap.w(), callerMap.h()}.toStr().c_str());
    makeEstimatedImgAndBadmap(img, callerMap, band);
    boost::this_thread::interruption_point();
    makeThresholdMap(img);
    ClassificatorFactory factory(img.attrib().pixelMax);

    const int w = estimatedImg.w();
    const int h = estimatedImg.h();
    const std::size_t erl = estimatedImg.dataRowLength();
    const std::size_t brl = badmap.dataRowLength();
    const std::size_t trl = thresholdMap.dataRowLength();
    const T* const clear = clearThresholds.data();
    // Per row, vector loops first find the pixels that need a closer look: not those marked, nor those
    // without a bad neighbour that their neighbours' extremes and counts show plainly normal. Of the
    // others, those without a bad neighbour are decided from the counts (and the run of five or six
    // lower ones); only pixels with a bad neighbour get the full judgement. A repair changes the working
    // copy at once, so the pixel after a repaired one is looked at with the new value.
    const std::size_t n = static_cast<std::size_t>(w);
    std::vector<B> rowBad(n);
    std::vector<unsigned char> rowNeed(n);
    const int top = static_cast<int>(factory.pixelMax);
    Kernel9<T> k;
    BadKernel9<B> b;
    for (int y = 1; y < h - 1; ++y) {
        // A long band stays responsive to a stop request of its thread.
        boost::this_thread::interruption_point();
        T* e1 = estimatedImg.origin() + static_cast<std::size_t>(y) * erl;
        const T* up = e1 - erl;
        const T* down = e1 + erl;
        const B* b1 = badmap.origin() + static_cast<std::size_t>(y) * brl;
        const T* t = thresholdMap.origin() + static_cast<std::size_t>(y) * trl;
        // The caller's map is written at the peaks of the row: on its way to the cache meanwhile.
        B* marks = &callerMap.at(static_cast<unsigned long>(roi.x()), static_cast<unsigned long>(roi.y() + y));
        for (int x = 0; x < w; x += 64)
            __builtin_prefetch(marks + x, 1);
        // The map holds no threshold beyond the table (made with it).
        screenRow(up, e1, down, b1 - brl, b1, b1 + brl, t, clear, clearMul, top, w, rowBad.data(), rowNeed.data());
        bool stale = false;
        for (int x = 1; x < w - 1; ++x) {
            if (!stale) {
                x = nextNonzero(rowNeed.data(), x, w - 1);
                if (x == w - 1)
                    break;
            }
            if (b1[x] != 0) {
                stale = false;
                continue;
            }
            if (rowBad[static_cast<std::size_t>(x)] != 0) {
                k.copyFromRows(up, e1, down, x);
                b.copyFromRows(b1 - brl, b1, b1 + brl, x);
                stale = judgePixel(k, b, t[x], factory, y * w + x, estimatedImg, callerMap);
                continue;
            }
            const int v = e1[x];
            const int thr = t[x];
            const int c = clear[thr];
            const NeighbourCounts counts = countNeighbours(up, e1, down, x, thr);
            // The rule of the pixel's level counts lower neighbours unless v < thr, higher ones unless
            // v > top - thr (and not v < thr).
            const bool countsLow = v >= thr;
            const bool countsHigh = !countsLow || v <= top - thr;
            const int lows = countsLow ? counts.lows : 0;
            const int highs = countsHigh ? counts.highs : 0;
            // All eight beyond the clear-peak threshold on one side, more than six beyond the threshold,
            // or five or six lower in a run through p0 or from p1.
            const bool peak = (countsLow & (counts.mx < v - c)) | (countsHigh & (counts.mn > v + c)) | (lows > 6) |
                              (highs > 6) || (lows > 4 && peakByLowerRun<T, B>(counts.lowMask));
            stale = peak;
            if (!peak)
                continue;
            // All eight neighbours are good: the estimate is their median.
            StaticVector<T, 8> good;
            good[0] = up[x - 1], good[1] = up[x], good[2] = up[x + 1], good[3] = e1[x - 1];
            good[4] = e1[x + 1], good[5] = down[x - 1], good[6] = down[x], good[7] = down[x + 1];
            good.resize(8);
            markPeak(e1[x], marks[x], good.calculateMedian());
        }
    }
}

template <typename T, typename B>
void PeakDetectorV2<T, B>::makeEstimatedImgAndBadmap(const ImageT2<T>& img, const ImageT2<B>& callerMap,
                                                     const Rect& band)
{
    if (img.w() < 3 || img.h() < 3)
        IMGT_RAISE("Img: %s too small.", img.toStr().c_str());
    const Size size{img.w(), img.h()};
    Rect r = shrinkRoiToFitSizeByMargin(size, band);
    r.expandAllEdges(1);
    Rect work = expandRoiWithinSize(size, r);
    work.shrinkAllEdges(1);
    roi = r;
    // Cut from the image: a band without a pixel off the border fails here.
    estimatedImg.assign(img, roi);
    badmap.assign(callerMap, roi);

    // Known bad pixels with more than four good neighbours are examined from their estimate.
    const std::size_t irl = img.dataRowLength();
    const std::size_t mrl = callerMap.dataRowLength();
    StaticVector<T, 8> good;
    for (int y = work.y(); y < work.y() + work.h(); ++y) {
        const B* m = callerMap.origin() + static_cast<std::size_t>(y) * mrl;
        const T* p = img.origin() + static_cast<std::size_t>(y) * irl;
        const int end = work.x() + work.w();
        for (int x = nextNonzero(m, work.x(), end); x < end; x = nextNonzero(m, x + 1, end)) {
            std::size_t n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const std::ptrdiff_t mo = dy * static_cast<std::ptrdiff_t>(mrl) + dx;
                    if ((dx != 0 || dy != 0) && m[x + mo] == 0)
                        good[n++] = p[x + dy * static_cast<std::ptrdiff_t>(irl) + dx];
                }
            if (n <= 4)
                continue;
            good.resize(n);
            const unsigned long ex = static_cast<unsigned long>(x - roi.x());
            const unsigned long ey = static_cast<unsigned long>(y - roi.y());
            estimatedImg.at(ex, ey) = good.calculateMedian();
            badmap.at(ex, ey) = 0;
        }
    }
}

template <typename T, typename B>
void PeakDetectorV2<T, B>::makeThresholdMap(const ImageT2<T>& img)
{
    if (thresholdDiv == 0)
        IMGT_THROW(std::invalid_argument, "Threshold divisor is 0.");
    thresholdMap.assign(roi.w(), roi.h(), InitValue<T>());
    imgt::cv::filterBlur(img, roi, thresholdMap, 5);
    // t / thresholdDiv raised to 3, then cut to thresholdMax: a run of thresholdDiv entries per
    // quotient, the last value from the quotient on where neither bound changes any more.
    std::vector<T> table(65536);
    const std::size_t last = std::max<std::size_t>(thresholdMax, 3);
    auto at = table.begin();
    for (std::size_t q = 0; at != table.end(); ++q) {
        const T v = static_cast<T>(std::min<std::size_t>(std::max<std::size_t>(q, 3), thresholdMax));
        const auto end = q >= last ? table.end() : at + std::min<std::ptrdiff_t>(table.end() - at, thresholdDiv);
        std::fill(at, end, v);
        at = end;
    }
    LutT<T>(std::move(table)).applyTo(thresholdMap, Rect::null());
    makeClearThresholds();
}

template <typename T, typename B>
T PeakDetectorV2<T, B>::clearThreshold(T thr) const
{
    if (thr < clearThresholds.size())
        return clearThresholds[thr];
    double c = static_cast<double>(thr) / thresholdDivForClearPeak;
    if (!(c <= 65535.0))
        c = 65535.0; // also NaN
    if (c < 0)
        c = 0;
    return static_cast<T>(c + 0.5 >= 65535.0 ? 65535.0 : c + 0.5);
}

template <typename T, typename B>
void PeakDetectorV2<T, B>::makeClearThresholds()
{
    clearThresholds.clear();
    const std::size_t n = static_cast<std::size_t>(std::max<unsigned short>(thresholdMax, 3)) + 1;
    std::vector<T> table(n);
    for (std::size_t t = 0; t < n; ++t)
        table[t] = clearThreshold(static_cast<T>(t));
    clearThresholds.swap(table);
    // (t x clearMul) >> 16 is t / thresholdDivForClearPeak rounded down, or less, for the row screen;
    // checked against the table, else 0.
    const double d = thresholdDivForClearPeak;
    clearMul = d > 0 ? static_cast<unsigned short>(std::min(65535.0, std::floor(65536.0 / d))) : 0;
    for (std::size_t t = 0; t < n; ++t)
        if ((t * clearMul) >> 16 > clearThresholds[t])
            clearMul = 0;
}

template <typename T, typename B>
void PeakDetectorV2<T, B>::detectPixel(int pos, ImageT2<T>& est, const ImageT2<B>& bad,
                                       ClassificatorFactory& factory, ImageT2<B>& badmapOut)
{
    IMGT_CHECK(pos >= 0 && pos < est.box().area(), std::out_of_range,
               "Index: " << pos << " not within view: " << est.view());
    IMGT_CHECK(bad.w() == est.w() && bad.h() == est.h(), std::invalid_argument,
               "Badmap: " << bad.view() << " does not match: " << est.view());
    const unsigned long idx = static_cast<unsigned long>(pos);
    if (bad.at(idx) != 0)
        return;
    Kernel9<T> k;
    BadKernel9<B> b;
    k.copyFromImage(est, idx);
    b.copyFromImage(bad, idx);
    judgePixel(k, b, thresholdMap.at(idx), factory, pos, est, badmapOut);
}

template <typename T, typename B>
bool PeakDetectorV2<T, B>::judgePixel(const Kernel9<T>& k, const BadKernel9<B>& b, T thr,
                                      ClassificatorFactory& factory, int pos, ImageT2<T>& est,
                                      ImageT2<B>& badmapOut)
{
    const int v = k[4];
    const int t = thr;
    const int c = clearThreshold(thr);
    if (plainlyNormal(k, b, t, c))
        return false;

    const Variant variant = v < t ? Variant::HighPeaks
                            : v > static_cast<int>(factory.pixelMax) - t ? Variant::LowPeaks
                                                                         : Variant::Both;
    List<T, B>& list = variant == Variant::HighPeaks  ? static_cast<List<T, B>&>(factory.highPeaks)
                       : variant == Variant::LowPeaks ? static_cast<List<T, B>&>(factory.lowPeaks)
                                                      : factory.both;
    auto analyze = [&](T threshold) {
        switch (variant) {
        case Variant::HighPeaks:
            list.template analyzeKernelWith<&List<T, B>::ruleHighOnly>(k, b, threshold);
            break;
        case Variant::LowPeaks:
            list.template analyzeKernelWith<&List<T, B>::ruleLowOnly>(k, b, threshold);
            break;
        case Variant::Both:
            list.template analyzeKernelWith<&List<T, B>::ruleBoth>(k, b, threshold);
            break;
        }
    };
    analyze(static_cast<T>(c));
    if (list.lowerCnt != 8 && list.higherCnt != 8) {
        analyze(thr);
        const int verdict = list.classifyCenter();
        if (verdict == 0) {
            undefined.push_back(pos);
            return false;
        }
        if (verdict == 2)
            return false;
    }
    const int w = est.w();
    const unsigned long x = static_cast<unsigned long>(pos % w + roi.x());
    const unsigned long y = static_cast<unsigned long>(pos / w + roi.y());
    markPeak(est.at(static_cast<unsigned long>(pos)), badmapOut.at(x, y), list.estimateFromGoodNeighbors(k, b));
    return true;
}

template <typename T, typename B>
void PeakDetectorV2<T, B>::markPeak(T& value, B& mark, T estimate)
{
    ++peakCnt;
    // Another mark (a frozen pixel) is never turned into a repair mark.
    if (mark == 0)
        mark = 1;
    value = estimate;
}

template <typename T, typename B>
void PeakDetectorV2<T, B>::detectUndefinedPixels(const ImageT2<T>& img, ImageT2<B>& callerMap)
{
    if (roi.w() != estimatedImg.w() || roi.h() != estimatedImg.h())
        IMGT_RAISE("EstimatedImg dims mismatch!");
    peakCnt = 0;
    ClassificatorFactory factory(img.attrib().pixelMax);
    if (roi.area() > 0) {
        img.copyTo(estimatedImg, PointT<int>(0, 0), roi);
        callerMap.copyTo(badmap, PointT<int>(0, 0), roi);
    }
    std::vector<int> positions;
    positions.swap(undefined);
    for (int pos : positions)
        detectPixel(pos, estimatedImg, badmap, factory, callerMap);
}

template class PeakDetectorV2<unsigned short, unsigned char>;

} // namespace imgt::filter
