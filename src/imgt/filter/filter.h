#pragma once
// Value mapping from one image into another (or in place): range mapping with an
// optional gamma curve, natural logarithm and inversions.
//
// Every operation writes the rectangle (pos, roi size) of the target with f(source
// pixel), enlarging the target when it does not hold that rectangle. The result is
// as if the whole roi were read first, also when source and target share pixels.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "imgt/exception.h"
#include "imgt/finders.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/scaling.h"
#include "imgt/statistics.h"
#include "imgt/valueTable.h"

namespace imgt::filter {
namespace detail {

// Resolves the roi and sizes the target; returns the image to read from at srcRoi
// (a copy of the roi when a forward walk would overtake unread pixels).
template <typename S, typename T>
ImageT2<S> prepare(const ImageT2<S>& src, ImageT2<T>& tgt, const PointT<int>& pos, const Rect& roi, Rect& srcRoi)
{
    if (pos.x < 0 || pos.y < 0) {
        const Rect r = src.getroi(roi, __FILE__, __LINE__);
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", tgt.toStr().c_str(), pos.x, pos.y, r.w(),
                   r.h());
    }
    return src.prepareSinglePixelOp(roi, tgt, pos, srcRoi, __FILE__, __LINE__);
}

// Hands the rows of in(srcRoi) and of tgt at pos to run(s, t, n); rows that are whole
// buffer rows in both images go as one run.
template <typename S, typename T, typename R>
void walkRuns(const ImageT2<S>& in, const Rect& srcRoi, ImageT2<T>& tgt, const PointT<int>& pos, R run)
{
    if (!in.box().contains(srcRoi))
        IMGT_RAISE("Img1: %s does not contain roi1: %s.", in.toStr().c_str(), srcRoi.toStr().c_str());
    if (!tgt.box().contains(Rect(pos.x, pos.y, srcRoi.w(), srcRoi.h())))
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", tgt.toStr().c_str(), pos.x, pos.y,
                   srcRoi.w(), srcRoi.h());
    const std::size_t srl = in.dataRowLength();
    const std::size_t trl = tgt.dataRowLength();
    std::size_t w = static_cast<std::size_t>(srcRoi.w());
    std::size_t h = static_cast<std::size_t>(srcRoi.h());
    if (w == srl && w == trl) {
        w *= h;
        h = 1;
    }
    const S* s = in.origin() + static_cast<std::size_t>(srcRoi.y()) * srl + static_cast<std::size_t>(srcRoi.x());
    T* t = tgt.origin() + static_cast<std::size_t>(pos.y) * trl + static_cast<std::size_t>(pos.x);
    for (std::size_t r = 0; r < h; ++r, s += srl, t += trl)
        run(s, t, w);
}

// Writes f(in(srcRoi)) to tgt at pos.
template <typename S, typename T, typename F>
void walk(const ImageT2<S>& in, const Rect& srcRoi, ImageT2<T>& tgt, const PointT<int>& pos, F f)
{
    walkRuns(in, srcRoi, tgt, pos, [f](const S* s, T* t, std::size_t n) {
        for (std::size_t c = 0; c < n; ++c)
            t[c] = f(s[c]);
    });
}

// walk for maps of the value alone: large regions of small integers go through a table of f
// over every source value (the same pixels, without f's work per pixel).
template <typename S, typename T, typename F>
void walkValues(const ImageT2<S>& in, const Rect& srcRoi, ImageT2<T>& tgt, const PointT<int>& pos, F f)
{
    if constexpr (imgt::detail::kTabulable<S>) {
        if (imgt::detail::tableWorthIt<S>(static_cast<std::int64_t>(srcRoi.w()) * srcRoi.h())) {
            const std::vector<T> table = imgt::detail::valueTable<T, S>(f);
            walkRuns(in, srcRoi, tgt, pos, [&table](const S* s, T* t, std::size_t n) {
                imgt::detail::mapRun(table.data(), s, t, static_cast<std::int64_t>(n));
            });
            return;
        }
    }
    walk(in, srcRoi, tgt, pos, f);
}

template <typename S, typename T, typename F>
void singlePixelOp(const ImageT2<S>& src, ImageT2<T>& tgt, const PointT<int>& pos, const Rect& roi, F f)
{
    Rect srcRoi;
    const ImageT2<S> in = prepare(src, tgt, pos, roi, srcRoi);
    walk(in, srcRoi, tgt, pos, f);
}

// v - srcMin as the mapping takes it: single precision for float, int for integers.
template <typename S>
double offsetFrom(S v, S srcMin)
{
    if constexpr (std::is_floating_point_v<S>)
        return static_cast<double>(static_cast<float>(v - srcMin));
    else
        return static_cast<double>(static_cast<int>(v) - static_cast<int>(srcMin));
}

} // namespace detail

// Maps [srcMin, srcMax] onto [tgtMin, tgtMax]; values outside go to the nearer end.
// gamma 0 or 1 (within 1e-8) is linear, any other a power curve of 1 / gamma.
// Inverted ranges raise before the target is touched.
template <typename S, typename T>
void scaleTo(const ImageT2<S>& src, ImageT2<T>& tgt, S srcMin, S srcMax, T tgtMin, T tgtMax, double gamma,
             const PointT<int>& pos, const Rect& roi)
{
    if (srcMax < srcMin || tgtMax < tgtMin) {
        if constexpr (std::is_floating_point_v<S>)
            IMGT_RAISE("Invalid arg. srcMax:%f, srcMin:%f, tgtMax:%f, tgtMin:%f.", static_cast<double>(srcMax),
                       static_cast<double>(srcMin), static_cast<double>(tgtMax), static_cast<double>(tgtMin));
        else
            IMGT_RAISE("Invalid arg. srcMax:%d, srcMin:%d, tgtMax:%d, tgtMin:%d.", static_cast<int>(srcMax),
                       static_cast<int>(srcMin), static_cast<int>(tgtMax), static_cast<int>(tgtMin));
    }
    Rect srcRoi;
    const ImageT2<S> in = detail::prepare(src, tgt, pos, roi, srcRoi);
    const double top = static_cast<double>(std::numeric_limits<T>::max());
    if (isNearZero(gamma, 8) || isNearZero(gamma - 1.0, 8)) {
        const double scale = srcMin == srcMax ? 0.0
                                              : (static_cast<double>(tgtMax) - static_cast<double>(tgtMin)) /
                                                    detail::offsetFrom(srcMax, srcMin);
        const double base = static_cast<double>(tgtMin);
        const bool flat = srcMin == srcMax;
        // Clamping v first gives tgtMin and tgtMax at the ends (the line runs through
        // both within far less than 0.5); only a flat range needs the branches.
        auto map = [=](S v) -> T {
            if (flat || std::is_floating_point_v<S>) {
                if (v < srcMin)
                    return tgtMin;
                if (v > srcMax)
                    return tgtMax;
            }
            const S c = v < srcMin ? srcMin : (v > srcMax ? srcMax : v);
            double y = detail::offsetFrom(c, srcMin) * scale + base;
            y = y < 0.0 ? 0.0 : y;
            y = y > top ? top : y;
            return static_cast<T>(y + 0.5);
        };
        detail::walkValues(in, srcRoi, tgt, pos, map);
        return;
    }
    const double p = 1.0 / gamma;
    const double gs = math::scaling::calcGammaScale(srcMin, srcMax, tgtMin, tgtMax, p);
    detail::walkValues(in, srcRoi, tgt, pos, [=](S v) -> T {
        return math::scaling::calcGammaValue(v, gs, srcMin, srcMax, tgtMin, tgtMax, p);
    });
}

// ln(v) for v > 0; 0, negatives and NaN become the smallest normal float 2^-126.
template <typename S, typename T>
void logTo(const ImageT2<S>& src, ImageT2<T>& tgt, const PointT<int>& pos, const Rect& roi)
{
    Rect srcRoi;
    const ImageT2<S> in = detail::prepare(src, tgt, pos, roi, srcRoi);
    detail::walkValues(in, srcRoi, tgt, pos, [](S v) -> T {
        return v > 0 ? static_cast<T>(std::log(static_cast<double>(v))) : static_cast<T>(FLT_MIN);
    });
}

// max - v; values above max become 0.
template <typename S, typename T>
void invertUnsigned(const ImageT2<S>& src, ImageT2<T>& tgt, S max, const PointT<int>& pos, const Rect& roi)
{
    detail::singlePixelOp(src, tgt, pos, roi,
                          [max](S v) -> T { return v > max ? T(0) : static_cast<T>(max - v); });
}

// top + clipLow - v inside [clipLow, clipHigh]; top below, top + clipLow - clipHigh
// above. Results below 0 (top smaller than the clip range) are held at 0.
template <typename S, typename T>
void invertClipped(const ImageT2<S>& src, ImageT2<T>& tgt, S clipLow, S clipHigh, T top, const PointT<int>& pos,
                   const Rect& roi)
{
    Rect srcRoi;
    const ImageT2<S> in = detail::prepare(src, tgt, pos, roi, srcRoi);
    if (clipHigh < clipLow)
        IMGT_RAISE("Invalid clipLow/high: %lld/%lld.", static_cast<long long>(clipLow),
                   static_cast<long long>(clipHigh));
    constexpr long long tmax = static_cast<long long>(std::numeric_limits<T>::max());
    auto clamp = [](long long x) { return static_cast<T>(x < 0 ? 0 : (x > tmax ? tmax : x)); };
    const long long base = static_cast<long long>(top) + static_cast<long long>(clipLow);
    const T hiOut = clamp(std::min(std::max(base - static_cast<long long>(clipHigh), 0LL), 65535LL));
    detail::walk(in, srcRoi, tgt, pos, [=](S v) -> T {
        if (v > clipHigh)
            return hiOut;
        if (v < clipLow)
            return top;
        return clamp(base - static_cast<long long>(v));
    });
}

// Mirrors the roi's value range onto itself: v becomes max + min - v.
template <typename S, typename T>
void invert(const ImageT2<S>& src, ImageT2<T>& tgt, const PointT<int>& pos, const Rect& roi)
{
    const Rect r = src.getroi(roi, __FILE__, __LINE__);
    const MinMax<S> mm = findMinMax(src, r);
    invertClipped(src, tgt, mm.min, mm.max, static_cast<T>(mm.max), pos, roi);
}

// out[i] = value when any of in[i - radius .. i + radius] (cut at the ends) equals
// value, else in[i].
template <typename T>
void dilateValue(const std::vector<T>& in, std::vector<T>& out, int radius, T value)
{
    const std::vector<T> src(in);
    const long long n = static_cast<long long>(src.size());
    out.resize(src.size());
    for (long long i = 0; i < n; ++i) {
        const long long lo = std::max(i - radius, 0LL);
        const long long hi = std::min(i + radius, n - 1);
        bool hit = false;
        for (long long j = lo; j <= hi && !hit; ++j)
            hit = src[static_cast<std::size_t>(j)] == value;
        out[static_cast<std::size_t>(i)] = hit ? value : src[static_cast<std::size_t>(i)];
    }
}

// Window filters, explicitly instantiated in filter.cpp.

// dst = add + the unmirrored kernel sum around each pixel of roi (Rect::null(): the whole
// view), the view's border pixels repeated; rounded half away from zero into T after limiting
// to T's range. dst becomes the roi-sized result; when it shares pixels with src, the result is
// copied into dst at the roi's position instead (the rest of dst unchanged). Raises "Kernel not
// defined" (empty kernel) and "Invalid kernel size" (an even side).
// Instances: (unsigned short, unsigned short, double), (short, short, double).
template <typename S, typename T, typename K>
void convolve(const ImageT2<S>& src, const ImageT2<K>& kernel, ImageT2<T>& dst, const Rect& roi, T add);

// roi of img (Rect::null(): the whole view) replaced by its blur with the normalised
// (2 radius + 1)^2 Gaussian kernel. Instance: unsigned short.
template <typename T>
void gaussianBlur(ImageT2<T>& img, double sigma, int radius, const Rect& roi);

// Population variance over (2 rx + 1) x (2 ry + 1) windows into a roi-sized dst; the frame of
// rx columns and ry rows around the inner part stays 0. Raises "roi not contained" when the roi
// less the margins is not an area inside the view, "srcdata == tgtdata" when dst shares src's
// pixels. Instance: (unsigned short, float).
template <typename S, typename T>
void variance(const ImageT2<S>& src, ImageT2<T>& dst, int rx, int ry, const Rect& roi);

// One step on a 0/1 mask with the four direct neighbours inside the view: erode clears the 1s
// next to a 0, dilate sets the 0s next to a 1. Pixels changed in the step do not spread; a pixel
// of 2 ends as 0 (erode) or 1 (dilate); other values stay. dst may be src; otherwise it becomes a
// compact copy of src first. Instance: (unsigned char, unsigned char).
template <typename S, typename T>
void erode(const ImageT2<S>& src, ImageT2<T>& dst);
template <typename S, typename T>
void dilate(const ImageT2<S>& src, ImageT2<T>& dst);

} // namespace imgt::filter
