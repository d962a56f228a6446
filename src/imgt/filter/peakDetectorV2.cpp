#include "imgt/filter/peakDetectorV2.h"

#include <algorithm>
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

// Whether any of the n bytes at p is nonzero; eight at a time.
template <typename B>
bool anyNonzero(const B* p, std::size_t n)
{
    static_assert(sizeof(B) == 1, "byte maps only");
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v != 0)
            return true;
    }
    for (; i < n; ++i)
        if (p[i] != 0)
            return true;
    return false;
}

enum class Variant { Both, LowPeaks, HighPeaks };

// Whether every rule calls the centre normal without a closer look: no bad neighbour,
// every neighbour within the threshold t, and the centre neither below nor above all
// of them by more than the clear threshold c (so no clear peak, whatever the variant).
// Minimum, maximum and OR of the bad marks of the eight neighbours of pixels 1 .. w - 2
// of the row mid, between the rows up and down; and how many of them lie below v - t and above
// v + t (v the pixel, t its threshold in thr).
template <typename T, typename B>
void screenRow(const T* up, const T* mid, const T* down, const B* bup, const B* bmid, const B* bdown, const T* thr,
               int w, T* mn, T* mx, B* bad, unsigned char* lows, unsigned char* highs)
{
    int x = 1;
#ifdef __SSE2__
    if constexpr (std::is_same_v<T, unsigned short> && sizeof(B) == 1) {
        // Eight pixels a step; unsigned 16-bit order through the signed one, biased.
        const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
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
            _mm_storeu_si128(reinterpret_cast<__m128i*>(mn + x), _mm_xor_si128(lo, bias));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(mx + x), _mm_xor_si128(hi, bias));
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
            _mm_storel_epi64(reinterpret_cast<__m128i*>(lows + x), _mm_packus_epi16(nLow, nLow));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(highs + x), _mm_packus_epi16(nHigh, nHigh));
        }
    }
#endif
    for (; x < w - 1; ++x) {
        const T a = std::min(std::min(up[x - 1], up[x]), std::min(up[x + 1], mid[x - 1]));
        const T c = std::min(std::min(mid[x + 1], down[x - 1]), std::min(down[x], down[x + 1]));
        mn[x] = std::min(a, c);
        const T d = std::max(std::max(up[x - 1], up[x]), std::max(up[x + 1], mid[x - 1]));
        const T e = std::max(std::max(mid[x + 1], down[x - 1]), std::max(down[x], down[x + 1]));
        mx[x] = std::max(d, e);
        bad[x] = static_cast<B>(bup[x - 1] | bup[x] | bup[x + 1] | bmid[x - 1] | bmid[x + 1] | bdown[x - 1] |
                                bdown[x] | bdown[x + 1]);
        const int v = mid[x];
        const int t = thr[x];
        const int n[8] = {up[x - 1], up[x], up[x + 1], mid[x - 1], mid[x + 1], down[x - 1], down[x], down[x + 1]};
        int nLow = 0;
        int nHigh = 0;
        for (int i = 0; i < 8; ++i) {
            nLow += n[i] < v - t;
            nHigh += n[i] > v + t;
        }
        lows[x] = static_cast<unsigned char>(nLow);
        highs[x] = static_cast<unsigned char>(nHigh);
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
    // Per row, first the neighbours' minimum, maximum and bad marks of every pixel in
    // loops the compiler vectorises; only pixels these do not show plainly normal get
    // the full judgement. A repair changes the working copy at once, so the pixel after
    // a repaired one is always judged in full.
    std::vector<T> rowMin(static_cast<std::size_t>(w));
    std::vector<T> rowMax(static_cast<std::size_t>(w));
    std::vector<B> rowBad(static_cast<std::size_t>(w));
    std::vector<unsigned char> rowLow(static_cast<std::size_t>(w));
    std::vector<unsigned char> rowHigh(static_cast<std::size_t>(w));
    const int top = static_cast<int>(factory.pixelMax);
    Kernel9<T> k;
    BadKernel9<B> b;
    for (int y = 1; y < h - 1; ++y) {
        // A long band stays responsive to a stop request of its thread.
        boost::this_thread::interruption_point();
        const T* e1 = estimatedImg.origin() + static_cast<std::size_t>(y) * erl;
        const B* b1 = badmap.origin() + static_cast<std::size_t>(y) * brl;
        const T* t = thresholdMap.origin() + static_cast<std::size_t>(y) * trl;
        screenRow(e1 - erl, e1, e1 + erl, b1 - brl, b1, b1 + brl, t, w, rowMin.data(), rowMax.data(), rowBad.data(),
                  rowLow.data(), rowHigh.data());
        bool stale = false;
        for (int x = 1; x < w - 1; ++x) {
            if (b1[x] != 0) {
                stale = false;
                continue;
            }
            const int v = e1[x];
            const int thr = t[x];
            // The map holds no threshold beyond the table (made with it).
            const int c = clear[thr];
            const int mn = rowMin[static_cast<std::size_t>(x)];
            const int mx = rowMax[static_cast<std::size_t>(x)];
            if (!stale && rowBad[static_cast<std::size_t>(x)] == 0) {
                if (mn >= v - thr && mx <= v + thr && mx >= v - c && mn <= v + c)
                    continue;
                // Judged on both sides (v from thr to the top less thr), not a clear peak (some
                // neighbour within c), at most four neighbours below and six above by thr: normal.
                if (v >= thr && v <= top - thr && mx >= v - c && mn <= v + c &&
                    rowLow[static_cast<std::size_t>(x)] <= 4 && rowHigh[static_cast<std::size_t>(x)] <= 6)
                    continue;
            }
            k.copyFromRows(e1 - erl, e1, e1 + erl, x);
            b.copyFromRows(b1 - brl, b1, b1 + brl, x);
            stale = judgePixel(k, b, t[x], factory, y * w + x, estimatedImg, callerMap);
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
        if (!anyNonzero(m + work.x(), static_cast<std::size_t>(work.w())))
            continue;
        const T* p = img.origin() + static_cast<std::size_t>(y) * irl;
        for (int x = work.x(); x < work.x() + work.w(); ++x) {
            if (m[x] == 0)
                continue;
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
    std::vector<T> table(65536);
    for (std::size_t t = 0; t < table.size(); ++t) {
        std::size_t v = t / thresholdDiv;
        if (v <= 2)
            v = 3;
        if (v > thresholdMax)
            v = thresholdMax;
        table[t] = static_cast<T>(v);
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
    ++peakCnt;
    const int w = est.w();
    const unsigned long x = static_cast<unsigned long>(pos % w + roi.x());
    const unsigned long y = static_cast<unsigned long>(pos / w + roi.y());
    // Another mark (a frozen pixel) is never turned into a repair mark.
    B& mark = badmapOut.at(x, y);
    if (mark == 0)
        mark = 1;
    est.at(static_cast<unsigned long>(pos)) = list.estimateFromGoodNeighbors(k, b);
    return true;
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
