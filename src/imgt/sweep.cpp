#include "imgt/sweep.h"

#include <immintrin.h>

#include <type_traits>

#include "imgt/simd.h"

namespace imgt::detail {

namespace {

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

// The baseline has no quiet ordered comparison: minps and the ordered comparisons of the clamp signal
// an invalid operation on NaN, where the rule's comparisons are quiet, though minps gives NaN the top
// all the same. Where a host traps on invalid operations, NaN takes the top before the clamp (Quiet);
// elsewhere the clamp takes it as it comes, at full speed, and the invalid flag it raised is cleared
// again when it was clear before.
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

// The same with the wider units, whose comparisons have quiet predicates: x < top fails for NaN
// without an invalid operation and gives it the top; then the clamp at the bottom, the rounding (half
// away from zero) in float, the truncation and the narrowing (the values fit). Sixteen pixels a step.
template <bool Unsigned>
IMGT_SIMD_TARGET_AVX2 inline __m256i roundAvx2(__m256 x)
{
    const __m256 hi = _mm256_set1_ps(Unsigned ? 65535.0f : 32767.0f);
    x = _mm256_max_ps(_mm256_blendv_ps(hi, x, _mm256_cmp_ps(x, hi, _CMP_LT_OQ)),
                      _mm256_set1_ps(Unsigned ? 0.0f : -32768.0f));
    const __m256 half = _mm256_set1_ps(0.5f);
    if constexpr (Unsigned)
        return _mm256_cvttps_epi32(_mm256_add_ps(x, half));
    const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_cvttps_epi32(_mm256_add_ps(x, _mm256_or_ps(half, _mm256_and_ps(neg, _mm256_set1_ps(-0.0f)))));
}

template <typename T>
IMGT_SIMD_TARGET_AVX2 std::int64_t narrowAvx2(T* a, const float* b, std::int64_t n)
{
    constexpr bool isUnsigned = std::is_unsigned_v<T>;
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i r0 = roundAvx2<isUnsigned>(_mm256_loadu_ps(b + i));
        const __m256i r1 = roundAvx2<isUnsigned>(_mm256_loadu_ps(b + i + 8));
        // The packs work within 128-bit lanes: the quarters back in order.
        const __m256i packed = isUnsigned ? _mm256_packus_epi32(r0, r1) : _mm256_packs_epi32(r0, r1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i), _mm256_permute4x64_epi64(packed, 0xd8));
    }
    return i;
}

#if defined(__GNUC__) && !defined(__clang__)
// GCC's 512-bit intrinsics start their results from a deliberately undefined register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <typename T>
IMGT_SIMD_TARGET_AVX512 std::int64_t narrowAvx512(T* a, const float* b, std::int64_t n)
{
    constexpr bool isUnsigned = std::is_unsigned_v<T>;
    const __m512 hi = _mm512_set1_ps(isUnsigned ? 65535.0f : 32767.0f);
    const __m512 lo = _mm512_set1_ps(isUnsigned ? 0.0f : -32768.0f);
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 halfDown = _mm512_set1_ps(-0.5f);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512 x = _mm512_loadu_ps(b + i);
        x = _mm512_max_ps(_mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, hi, _CMP_LT_OQ), hi, x), lo);
        if constexpr (isUnsigned) {
            x = _mm512_add_ps(x, half);
        } else {
            const __mmask16 neg = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
            x = _mm512_add_ps(x, _mm512_mask_blend_ps(neg, half, halfDown));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i), _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(x)));
    }
    return i;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A run: the steps of the width, then the pixels left one by one.
template <Width W, typename T>
[[gnu::always_inline]] inline void narrow(T* a, const float* b, std::int64_t n)
{
    std::int64_t i = 0;
    if constexpr (W == Width::Avx512)
        i = narrowAvx512(a, b, n);
    else if constexpr (W == Width::Avx2)
        i = narrowAvx2(a, b, n);
    else
        i = narrowSse2(a, b, n);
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
