// Built with finite math (see src/CMakeLists.txt): every operand is a finite number, so the compiler
// may turn the selects and the maximum into vector operations.
#include "legacy/vhdev/VhZyrex2Internal.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vexil::vhdev {

// Corrects n pixels of one row and returns the largest result, or 0 for an empty row. With t 2, k
// 10, off 30, el 5 and g 2, a pixel of 1001 becomes (1000 - 50 - 5) * 2 = 1890.
float correctOlderRow(const unsigned short* p, const float* t, const float* el, int n, float k, float off, float g,
                      float correctBelow, float clampAbove, float* out)
{
    float m = 0;
    const float over = clampAbove + 1.0f;
    for (int i = 0; i < n; ++i) {
        float v = static_cast<float>(p[i]) - 1.0f;
        const float c = (v - (t[i] * k + off) - el[i]) * g;
        // Pixels at or above correctBelow keep their uncorrected value. The correction is computed
        // for them as well, so the loop has no branch.
        v = v < correctBelow ? c : v;
        v = v > 0.0f ? v : 0.0f;
        v = v > clampAbove ? over : v;
        m = m > v ? m : v;
        out[i] = v;
    }
    return m;
}

// The same correction with 16-bit output. The returned maximum is taken before limit is applied,
// so it can be larger than any value in out. The vector loop and the scalar loop must give the
// same results.
float correctOlderRow16(const unsigned short* p, const float* t, const float* el, int n, float k, float off, float g,
                        float correctBelow, float clampAbove, unsigned short limit, unsigned short* out)
{
    float m = 0;
    const float over = clampAbove + 1.0f;
    const float top = limit;
    int i = 0;
#ifdef __SSE2__
    // Eight pixels a step; the 32-bit results go to 16 bits through the signed pack, shifted by 32768.
    const __m128 one = _mm_set1_ps(1.0f), vk = _mm_set1_ps(k), voff = _mm_set1_ps(off), vg = _mm_set1_ps(g);
    const __m128 below = _mm_set1_ps(correctBelow), above = _mm_set1_ps(clampAbove), vover = _mm_set1_ps(over);
    const __m128 vtop = _mm_set1_ps(top), zero = _mm_setzero_ps();
    // The signed pack holds -32768 to 32767, so values are moved down first, and flipping the top
    // bit moves them back. 40000 becomes 7232 and then 40000 again.
    const __m128i bias = _mm_set1_epi32(32768), flip = _mm_set1_epi16(static_cast<short>(0x8000));
    __m128 vm = zero;
    auto lane = [&](__m128 v, int at) {
        const __m128 c = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(v, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(t + at), vk), voff)),
                                               _mm_loadu_ps(el + at)),
                                    vg);
        // The comparison sets all bits of a lane or none, so the masks choose between corrected
        // and original value.
        const __m128 lt = _mm_cmplt_ps(v, below);
        v = _mm_or_ps(_mm_and_ps(lt, c), _mm_andnot_ps(lt, v));
        v = _mm_max_ps(v, zero);
        const __m128 gt = _mm_cmpgt_ps(v, above);
        v = _mm_or_ps(_mm_and_ps(gt, vover), _mm_andnot_ps(gt, v));
        vm = _mm_max_ps(vm, v);
        return _mm_sub_epi32(_mm_cvttps_epi32(_mm_min_ps(v, vtop)), bias);
    };
    const __m128i z = _mm_setzero_si128();
    // With n = 20, two steps handle 16 pixels and the scalar loop does the last 4.
    for (; i + 8 <= n; i += 8) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128 lo = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(px, z)), one);
        const __m128 hi = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(px, z)), one);
        const __m128i packed = _mm_xor_si128(_mm_packs_epi32(lane(lo, i), lane(hi, i + 4)), flip);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, vm);
    // The four lane maxima are merged into m, which the scalar loop then continues.
    for (float v : lanes)
        m = m > v ? m : v;
#endif
    for (; i < n; ++i) {
        float v = static_cast<float>(p[i]) - 1.0f;
        const float c = (v - (t[i] * k + off) - el[i]) * g;
        v = v < correctBelow ? c : v;
        v = v > 0.0f ? v : 0.0f;
        v = v > clampAbove ? over : v;
        m = m > v ? m : v;
        out[i] = static_cast<unsigned short>(static_cast<int>(v < top ? v : top));
    }
    return m;
}

} // namespace vexil::vhdev
