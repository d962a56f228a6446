#include "imgt/sweep.h"

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

#include "imgt/simd.h"

namespace imgt::detail {

namespace {

using simd::Vec;
using simd::Width;

// Widening conversions and the arithmetic are plain loops: the compiler vectorises them at every
// width (checking at run time whether the pixels overlap).
template <Width W, typename T, typename U>
[[gnu::always_inline]] inline void widen(T* a, const U* b, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        a[i] = static_cast<T>(b[i]);
}

template <Width W>
[[gnu::always_inline]] inline void divide(float* a, const float* b, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        a[i] = a[i] / b[i];
}

// Addition and multiplication commute for the compiler, which may then put either operand first; where
// both are NaN the hardware passes on the first one's. A NaN first operand takes the place of the
// second as well, so that its NaN comes out wherever it stands (a quiet comparison: no trap).
template <Width W>
[[gnu::always_inline]] inline void inc(float* a, const float* b, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = a[i];
        const float y = b[i];
        a[i] = x + (x != x ? x : y);
    }
}

template <Width W>
[[gnu::always_inline]] inline void dec(float* a, const float* b, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        a[i] = a[i] - b[i];
}

template <Width W>
[[gnu::always_inline]] inline void sub(float* a, const float* b, const float* c, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        a[i] = b[i] - c[i];
}

template <Width W>
[[gnu::always_inline]] inline void multiply(float* a, const float* b, const float* c, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i) {
        const float x = b[i];
        const float y = c[i];
        a[i] = x * (x != x ? x : y);
    }
}

// saturateCast's narrowing from float, eight pixels per SSE2 step; Quiet below. The signed pack
// saturates, which for unsigned results the +-32768 bias shifts into 0 .. 65535.
template <typename T, bool Quiet>
std::int64_t narrowSse2Steps(T* a, const float* b, std::int64_t n)
{
    constexpr bool isUnsigned = std::is_unsigned_v<T>;
    const __m128 hi = _mm_set1_ps(isUnsigned ? 65535.0f : 32767.0f);
    const __m128 lo = _mm_set1_ps(isUnsigned ? 0.0f : -32768.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128i bias32 = _mm_set1_epi32(32768);
    const __m128i bias16 = _mm_set1_epi16(static_cast<short>(-32768));
    const auto number = [&](__m128 x) {
        const __m128 isNumber = _mm_cmpord_ps(x, x);
        return _mm_or_ps(_mm_and_ps(isNumber, x), _mm_andnot_ps(isNumber, hi));
    };
    const auto round = [&](__m128 x) {
        x = _mm_max_ps(_mm_min_ps(x, hi), lo);
        if constexpr (isUnsigned) {
            return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(x, half)), bias32);
        } else {
            // Half away from zero: 0.5 with the sign of x (x >= 0 counts -0 as positive).
            const __m128 neg = _mm_cmplt_ps(x, _mm_setzero_ps());
            return _mm_cvttps_epi32(_mm_add_ps(x, _mm_or_ps(half, _mm_and_ps(neg, sign))));
        }
    };
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128 x0 = _mm_loadu_ps(b + i);
        __m128 x1 = _mm_loadu_ps(b + i + 4);
        // NaN is rare: one quiet test looks at the eight pixels, and only a step with one selects.
        if constexpr (Quiet) {
            if (_mm_movemask_ps(_mm_cmpunord_ps(x0, x1)) != 0) {
                x0 = number(x0);
                x1 = number(x1);
            }
        }
        __m128i packed = _mm_packs_epi32(round(x0), round(x1));
        if constexpr (isUnsigned)
            packed = _mm_xor_si128(packed, bias16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i), packed);
    }
    return i;
}

// minps and the ordered comparisons of the clamp signal an invalid operation on NaN, where the
// rule's comparisons are quiet; minps gives NaN the top all the same. Where a host traps on invalid
// operations, NaN takes the top before the clamp (Quiet); elsewhere the clamp takes it as it comes,
// at full speed, and the invalid flag it raised is cleared again when it was clear before.
template <typename T>
std::int64_t narrowSse2(T* a, const float* b, std::int64_t n)
{
    constexpr unsigned kInvalidFlag = 0x0001;   // MXCSR.IE
    constexpr unsigned kInvalidMasked = 0x0080; // MXCSR.IM
    const unsigned before = _mm_getcsr();
    if ((before & kInvalidMasked) == 0)
        return narrowSse2Steps<T, true>(a, b, n);
    const std::int64_t done = narrowSse2Steps<T, false>(a, b, n);
    const unsigned after = _mm_getcsr();
    if ((after & ~before & kInvalidFlag) != 0)
        _mm_setcsr(after & ~kInvalidFlag);
    return done;
}

// The same in vectors of the width: NaN to the top (a quiet comparison), clamped, rounded half away
// from zero in float, truncated, narrowed (the values fit).
template <Width W, typename T>
[[gnu::always_inline]] inline void narrow(T* a, const float* b, std::int64_t n)
{
    std::int64_t i = 0;
    if constexpr (W == Width::Portable) {
        i = narrowSse2(a, b, n);
    } else {
        constexpr int N = simd::kBytes<W> / 4;
        using F = Vec<float, N>;
        using I = Vec<int, N>;
        using S = Vec<T, N>;
        constexpr bool isUnsigned = std::is_unsigned_v<T>;
        const F hi = F{} + (isUnsigned ? 65535.0f : 32767.0f);
        const F lo = F{} + (isUnsigned ? 0.0f : -32768.0f);
        const F half = F{} + 0.5f;
        for (; i + N <= n; i += N) {
            F x;
            std::memcpy(&x, b + i, sizeof x);
            x = x == x ? x : hi;
            x = x < hi ? x : hi;
            x = x > lo ? x : lo;
            if constexpr (isUnsigned)
                x = x + half;
            else
                x = x >= F{} ? x + half : x - half;
            const S s = __builtin_convertvector(__builtin_convertvector(x, I), S);
            std::memcpy(a + i, &s, sizeof s);
        }
    }
    for (; i < n; ++i)
        a[i] = saturateCast<T>(b[i]);
}

IMGT_SIMD_WIDTHS(widenRun, widen)
IMGT_SIMD_WIDTHS(narrowRun, narrow)
IMGT_SIMD_WIDTHS(divideWidths, divide)
IMGT_SIMD_WIDTHS(incWidths, inc)
IMGT_SIMD_WIDTHS(decWidths, dec)
IMGT_SIMD_WIDTHS(subWidths, sub)
IMGT_SIMD_WIDTHS(multiplyWidths, multiply)

} // namespace

void convertRun(float* a, const unsigned short* b, std::int64_t n)
{
    widenRun(a, b, n);
}

void convertRun(unsigned short* a, const float* b, std::int64_t n)
{
    narrowRun(a, b, n);
}

void convertRun(float* a, const short* b, std::int64_t n)
{
    widenRun(a, b, n);
}

void convertRun(short* a, const float* b, std::int64_t n)
{
    narrowRun(a, b, n);
}

void divideRun(float* a, const float* b, std::int64_t n)
{
    divideWidths(a, b, n);
}

void incRun(float* a, const float* b, std::int64_t n)
{
    incWidths(a, b, n);
}

void decRun(float* a, const float* b, std::int64_t n)
{
    decWidths(a, b, n);
}

void subRun(float* a, const float* b, const float* c, std::int64_t n)
{
    subWidths(a, b, c, n);
}

void multiplyRun(float* a, const float* b, const float* c, std::int64_t n)
{
    multiplyWidths(a, b, c, n);
}

} // namespace imgt::detail
