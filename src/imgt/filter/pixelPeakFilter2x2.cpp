#include "imgt/filter/pixelPeakFilter2x2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "imgt/simd.h"

namespace imgt::filter {
namespace {

// The judgement of p against the block a b / c d.
inline float judge(float p, float a, float b, float c, float d, double threshold)
{
    const float s = a + b + c + d;
    const float lo = std::min(std::min(a, b), std::min(c, d));
    const float hi = std::max(std::max(a, b), std::max(c, d));
    const double m = (static_cast<double>(s) - lo - hi) * 0.5;
    return std::fabs(p - m) > std::fabs(m) * threshold ? static_cast<float>(m) : p;
}

#if defined(__x86_64__)

// judge on four pixels in double lanes: the block's sum, lowest and highest as floats, p the pixels.
IMGT_SIMD_TARGET_AVX2 inline __m128 judge4(__m128 p, __m128 s, __m128 lo, __m128 hi, __m256d threshold)
{
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d m =
        _mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_cvtps_pd(s), _mm256_cvtps_pd(lo)), _mm256_cvtps_pd(hi)),
                      _mm256_set1_pd(0.5));
    const __m256d dev = _mm256_and_pd(_mm256_sub_pd(_mm256_cvtps_pd(p), m), absMask);
    const __m256d far = _mm256_cmp_pd(dev, _mm256_mul_pd(_mm256_and_pd(m, absMask), threshold), _CMP_GT_OQ);
    // The four 64-bit masks as 32-bit ones; p itself where no pixel changes, its bits kept.
    const __m256i lows = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(far), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    return _mm_blendv_ps(p, _mm256_cvtpd_ps(m), _mm_castsi128_ps(_mm256_castsi256_si128(lows)));
}

// The vector part of judgeRow: eight pixels a step, the same operations in the same order (the
// minimum and maximum pick as std::min and std::max do). Returns the pixels done.
IMGT_SIMD_TARGET_AVX2 std::ptrdiff_t judgeRowAvx2(const float* target, const float* top, const float* bottom,
                                                  std::ptrdiff_t n, double threshold, float* out)
{
    const __m256d t = _mm256_set1_pd(threshold);
    std::ptrdiff_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 a = _mm256_loadu_ps(top + x), b = _mm256_loadu_ps(top + x + 1);
        const __m256 c = _mm256_loadu_ps(bottom + x), d = _mm256_loadu_ps(bottom + x + 1);
        const __m256 p = _mm256_loadu_ps(target + x);
        const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a, b), c), d);
        // std::min(u, v) is v < u ? v : u, which min_ps(v, u) gives, NaN and signed zeros included.
        const __m256 lo = _mm256_min_ps(_mm256_min_ps(d, c), _mm256_min_ps(b, a));
        const __m256 hi = _mm256_max_ps(_mm256_max_ps(d, c), _mm256_max_ps(b, a));
        const __m128 r0 = judge4(_mm256_castps256_ps128(p), _mm256_castps256_ps128(s), _mm256_castps256_ps128(lo),
                                 _mm256_castps256_ps128(hi), t);
        const __m128 r1 = judge4(_mm256_extractf128_ps(p, 1), _mm256_extractf128_ps(s, 1),
                                 _mm256_extractf128_ps(lo, 1), _mm256_extractf128_ps(hi, 1), t);
        _mm256_storeu_ps(out + x, _mm256_set_m128(r1, r0));
    }
    return x;
}
#endif

// Judges the pixels 0 .. n-1 of row `target` against the blocks whose top rows are `top` (pixels x,
// x + 1) over `bottom`, into out. out may be target itself: pixel x is written only after the
// pixels up to x + 1 were read.
void judgeRow(const float* target, const float* top, const float* bottom, std::ptrdiff_t n, double threshold,
              float* out)
{
    std::ptrdiff_t x = 0;
#if defined(__x86_64__)
    if (simd::width() >= simd::Width::Avx2)
        x = judgeRowAvx2(target, top, bottom, n, threshold, out);
#endif
    for (; x < n; ++x)
        out[x] = judge(target[x], top[x], top[x + 1], bottom[x], bottom[x + 1], threshold);
}

} // namespace

void PixelPeakFilter2x2::filterPixel(const ImageT2<float>& img, int x, int y, float& p) const
{
    const std::ptrdiff_t rl = static_cast<std::ptrdiff_t>(img.dataRowLength());
    const float* r0 = img.origin() + static_cast<std::ptrdiff_t>(y) * rl + x;
    const float* r1 = r0 + rl;
    p = judge(p, r0[0], r0[1], r1[0], r1[1], threshold);
}

void PixelPeakFilter2x2::apply(ImageT2<float>& img) const
{
    const int w = img.w();
    const int h = img.h();
    if (w < 2 || h < 2)
        return;
    const std::ptrdiff_t rl = static_cast<std::ptrdiff_t>(img.dataRowLength());
    for (int y = 0; y + 1 < h; ++y) {
        float* row = img.origin() + static_cast<std::ptrdiff_t>(y) * rl;
        const float* below = row + rl;
        // Each block's own pixels are unchanged until its corner is judged: the row below is still
        // original and pixel x + 1 is read before x is written.
        judgeRow(row, row, below, w - 1, threshold, row);
        row[w - 1] = judge(row[w - 1], row[w - 2], row[w - 1], below[w - 2], below[w - 1], threshold);
    }
    float* last = img.origin() + static_cast<std::ptrdiff_t>(h - 1) * rl;
    const float* above = last - rl;
    // The block of (x, h - 1) holds (x + 1, h - 1), which is judged after it.
    judgeRow(last, above, last, w - 1, threshold, last);
    last[w - 1] = judge(last[w - 1], above[w - 2], above[w - 1], last[w - 2], last[w - 1], threshold);
}

} // namespace imgt::filter
