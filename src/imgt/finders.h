#pragma once
// Extreme values of an image region: the sweep functors, the finder objects over
// them and two convenience functions.
//
// Only values are kept, never positions. For floating-point pixels a NaN never
// replaces the current result; a NaN seed (the region's first pixel) stays.
#include <cstdint>
#include <limits>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "imgt/sweep.h"

namespace imgt {

template <typename T>
struct MinMax {
    T min{};
    T max{};

    MinMax() = default;
    MinMax(T mn, T mx) : min(mn), max(mx) {}
    bool operator==(const MinMax& o) const { return min == o.min && max == o.max; }
    bool operator!=(const MinMax& o) const { return !(*this == o); }
};

// An allowed value range {min, max}, both ends included.
template <typename T>
using Bounds = MinMax<T>;

namespace detail {
#ifdef __SSE2__
// Minimum and maximum of n 16-bit unsigned values into mn and mx, eight lanes per step. SSE2 compares
// 16-bit lanes as signed: with the top bit flipped, unsigned values compare in the same order.
inline void minMaxU16(const unsigned short* p, std::int64_t n, unsigned short& mn, unsigned short& mx)
{
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128i lo0 = _mm_set1_epi16(static_cast<short>(mn ^ 0x8000));
    __m128i hi0 = _mm_set1_epi16(static_cast<short>(mx ^ 0x8000));
    __m128i lo1 = lo0;
    __m128i hi1 = hi0;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), bias);
        const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8)), bias);
        lo0 = _mm_min_epi16(lo0, a);
        hi0 = _mm_max_epi16(hi0, a);
        lo1 = _mm_min_epi16(lo1, b);
        hi1 = _mm_max_epi16(hi1, b);
    }
    alignas(16) unsigned short lo[8];
    alignas(16) unsigned short hi[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lo), _mm_xor_si128(_mm_min_epi16(lo0, lo1), bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(hi), _mm_xor_si128(_mm_max_epi16(hi0, hi1), bias));
    for (int k = 0; k < 8; ++k) {
        mn = lo[k] < mn ? lo[k] : mn;
        mx = hi[k] > mx ? hi[k] : mx;
    }
    for (; i < n; ++i) {
        mn = p[i] < mn ? p[i] : mn;
        mx = p[i] > mx ? p[i] : mx;
    }
}
#endif
} // namespace detail

template <typename T>
struct SweepMax {
    T max;

    explicit SweepMax(T seed = T()) : max(seed) {}
    void operator()(const T& v) { max = v > max ? v : max; }
    void run(const T* p, std::int64_t n)
    {
#ifdef __SSE2__
        if constexpr (std::is_same_v<T, float>) {
            // maxps(v, acc) is v > acc ? v : acc per lane, NaN rules included.
            __m128 acc = _mm_set1_ps(max);
            std::int64_t i = 0;
            for (; i + 4 <= n; i += 4)
                acc = _mm_max_ps(_mm_loadu_ps(p + i), acc);
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, acc);
            for (float v : lanes)
                (*this)(v);
            for (; i < n; ++i)
                (*this)(p[i]);
            return;
        }
        if constexpr (std::is_same_v<T, unsigned short>) {
            unsigned short mn = max;
            detail::minMaxU16(p, n, mn, max);
            return;
        }
#endif
        for (std::int64_t i = 0; i < n; ++i)
            (*this)(p[i]);
    }
};

template <typename T>
struct SweepMinMax {
    T min;
    T max;

    explicit SweepMinMax(T seed = T()) : min(seed), max(seed) {}
    SweepMinMax(T mn, T mx) : min(mn), max(mx) {}
    void operator()(const T& v)
    {
        max = v > max ? v : max;
        min = v < min ? v : min;
    }
    void run(const T* p, std::int64_t n)
    {
#ifdef __SSE2__
        if constexpr (std::is_same_v<T, float>) {
            __m128 accMax = _mm_set1_ps(max);
            __m128 accMin = _mm_set1_ps(min);
            std::int64_t i = 0;
            for (; i + 4 <= n; i += 4) {
                const __m128 v = _mm_loadu_ps(p + i);
                accMax = _mm_max_ps(v, accMax);
                accMin = _mm_min_ps(v, accMin);
            }
            alignas(16) float hi[4];
            alignas(16) float lo[4];
            _mm_store_ps(hi, accMax);
            _mm_store_ps(lo, accMin);
            for (int k = 0; k < 4; ++k) {
                max = hi[k] > max ? hi[k] : max;
                min = lo[k] < min ? lo[k] : min;
            }
            for (; i < n; ++i)
                (*this)(p[i]);
            return;
        }
        if constexpr (std::is_same_v<T, unsigned short>) {
            detail::minMaxU16(p, n, min, max);
            return;
        }
#endif
        for (std::int64_t i = 0; i < n; ++i)
            (*this)(p[i]);
    }
};

template <typename T>
class ImageValueFinder {
public:
    virtual ~ImageValueFinder() = default;
    // roi in view coordinates, Rect::null() for the whole view; a roi outside the view
    // throws std::invalid_argument (Rect::getValidLocalRoi).
    virtual ImageValueFinder& findFrom(const ImageT2<T>& img, const Rect& roi) = 0;
};

// An empty region has nothing to seed from: the result is then the empty range, the
// lowest value as maximum (and the highest as minimum), never a pixel outside it.
template <typename T>
class ImageMax : public ImageValueFinder<T> {
public:
    ImageMax& findFrom(const ImageT2<T>& img, const Rect& roi = Rect::null()) override
    {
        const Rect r = img.view().getValidLocalRoi(roi);
        if (r.area() <= 0) {
            max = std::numeric_limits<T>::lowest();
            return *this;
        }
        const ImageT2<T> sub(img, r);
        max = sweep2(sub, SweepMax<T>(*sub.origin())).max;
        return *this;
    }
    virtual T get() const { return max; }

    T max = T();
};

template <typename T>
class ImageMinMax : public ImageValueFinder<T> {
public:
    ImageMinMax& findFrom(const ImageT2<T>& img, const Rect& roi = Rect::null()) override
    {
        const Rect r = img.view().getValidLocalRoi(roi);
        if (r.area() <= 0) {
            minMax = MinMax<T>(std::numeric_limits<T>::max(), std::numeric_limits<T>::lowest());
            return *this;
        }
        const ImageT2<T> sub(img, r);
        const SweepMinMax<T> f = sweep2(sub, SweepMinMax<T>(*sub.origin()));
        minMax = MinMax<T>(f.min, f.max);
        return *this;
    }
    virtual MinMax<T> get() const { return minMax; }

    MinMax<T> minMax;
};

template <typename T>
T findMax(const ImageT2<T>& img, const Rect& roi = Rect::null())
{
    return ImageMax<T>().findFrom(img, roi).get();
}

template <typename T>
MinMax<T> findMinMax(const ImageT2<T>& img, const Rect& roi = Rect::null())
{
    return ImageMinMax<T>().findFrom(img, roi).get();
}

} // namespace imgt
