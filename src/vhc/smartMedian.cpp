// The smart median in two steps a row: the deviations of row y (from the image as it came), then the
// blend of row y - 1, which no deviation needs any more. Inner pixels go sixteen at a time where the
// vector width (imgt/simd.h) reaches AVX2 (else one by one, as the edges always go): sums in 32-bit
// lanes, the divisions by 5 to 9 in single precision, which is exact here (sums below 2^24, and a
// quotient that is no whole number lies at least 1/9 from one). The blend of a deviation d below td
// is g + floor(-d^3 / td^2): in vectors for small td, else from a table of the small deviations.
#include "vhc/smartMedian.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "imgt/simd.h"

namespace vexil::vhc {

namespace {

using U16 = unsigned short;

// Deviation of an inner pixel from its 3 x 3 rows r0, r1, r2 at column x.
inline int innerDeviation(const U16* r0, const U16* r1, const U16* r2, int x, int similarity)
{
    const int g = r1[x];
    const int v[9] = {r0[x - 1], r0[x], r0[x + 1], r1[x - 1], g, r1[x + 1], r2[x - 1], r2[x], r2[x + 1]};
    int sum = 0;
    int similar = 0;
    int similarSum = 0;
    for (int k = 0; k < 9; ++k) {
        const int near = std::abs(g - v[k]) < similarity;
        sum += v[k];
        similar += near;
        similarSum += near * v[k];
    }
    return similar >= 5 ? g - similarSum / similar : g - sum / 9;
}

// Deviation of a pixel whose 3 x 3 may be cut by the image's edges.
int edgeDeviation(const U16* image, int width, int height, int x, int y, int similarity)
{
    const int y0 = y > 0 ? y - 1 : 0;
    const int y1 = y + 1 < height ? y + 1 : y;
    const int x0 = x > 0 ? x - 1 : 0;
    const int x1 = x + 1 < width ? x + 1 : x;
    const int g = image[static_cast<std::size_t>(y) * width + x];
    int count = 0;
    int sum = 0;
    int similar = 0;
    int similarSum = 0;
    for (int yy = y0; yy <= y1; ++yy) {
        const U16* row = image + static_cast<std::size_t>(yy) * width;
        for (int xx = x0; xx <= x1; ++xx) {
            const int v = row[xx];
            ++count;
            sum += v;
            if (std::abs(g - v) < similarity) {
                ++similar;
                similarSum += v;
            }
        }
    }
    return similar >= 5 ? g - similarSum / similar : g - sum / count;
}

#if defined(__x86_64__)
// The low (h 0) or high 128 bits.
IMGT_SIMD_TARGET_AVX2 inline __m128i half(__m256i v, int h)
{
    return h ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v);
}

// g - num / den in eight 32-bit lanes, num taken from sim where useMask is set, else from all.
IMGT_SIMD_TARGET_AVX2 inline __m256i deviation8(__m256i useMask, __m256i sim, __m256i all, __m256i den, __m256i g)
{
    const __m256i num = _mm256_blendv_epi8(all, sim, useMask);
    return _mm256_sub_epi32(g, _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(den))));
}

// Eight blended pixels in 32-bit lanes; td2 holds -td^2.
IMGT_SIMD_TARGET_AVX2 inline __m256i blend8(const U16* gp, const int* dp, __m256i above, __m256i below, __m256 td2)
{
    const __m256i g = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gp)));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dp));
    const __m256i small = _mm256_and_si256(_mm256_cmpgt_epi32(above, d), _mm256_cmpgt_epi32(d, below));
    const __m256 f = _mm256_cvtepi32_ps(_mm256_and_si256(d, small));
    const __m256 q = _mm256_div_ps(_mm256_mul_ps(_mm256_mul_ps(f, f), f), td2);
    const __m256i move = _mm256_cvttps_epi32(_mm256_floor_ps(q));
    return _mm256_blendv_epi8(_mm256_sub_epi32(g, d), _mm256_add_epi32(g, move), small);
}

// Deviations of the inner pixels of a row from column 1 on, sixteen at a time while all their
// neighbours lie left of the last column; the column where the rest begins.
IMGT_SIMD_TARGET_AVX2 int innerDeviationsAvx2(const U16* r0, const U16* r1, const U16* r2, int width, int similarity,
                                              int* out)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i near = _mm256_set1_epi16(static_cast<short>(std::min(similarity - 1, 65535)));
    const __m256i four = _mm256_set1_epi16(4);
    const __m256i nine = _mm256_set1_epi16(9);
    int x = 1;
    for (; x + 16 < width; x += 16) {
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + x));
        __m256i count = zero;
        __m256i sumLo = zero, sumHi = zero, simLo = zero, simHi = zero;
        const U16* taps[9] = {r0 + x - 1, r0 + x, r0 + x + 1, r1 + x - 1, r1 + x,
                              r1 + x + 1, r2 + x - 1, r2 + x, r2 + x + 1};
        for (const U16* p : taps) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i diff = _mm256_or_si256(_mm256_subs_epu16(g, v), _mm256_subs_epu16(v, g));
            const __m256i similar = _mm256_cmpeq_epi16(_mm256_subs_epu16(diff, near), zero);
            count = _mm256_sub_epi16(count, similar);
            const __m256i s = _mm256_and_si256(v, similar);
            // Within each 128-bit half: lo holds pixels 0-3, hi 4-7.
            sumLo = _mm256_add_epi32(sumLo, _mm256_unpacklo_epi16(v, zero));
            sumHi = _mm256_add_epi32(sumHi, _mm256_unpackhi_epi16(v, zero));
            simLo = _mm256_add_epi32(simLo, _mm256_unpacklo_epi16(s, zero));
            simHi = _mm256_add_epi32(simHi, _mm256_unpackhi_epi16(s, zero));
        }
        // Five or more similar: their mean, else the mean of all nine.
        const __m256i five = _mm256_cmpgt_epi16(count, four);
        const __m256i den = _mm256_blendv_epi8(nine, count, five);
        const __m256i lo = deviation8(_mm256_unpacklo_epi16(five, five), simLo, sumLo, _mm256_unpacklo_epi16(den, zero),
                                _mm256_unpacklo_epi16(g, zero));
        const __m256i hi = deviation8(_mm256_unpackhi_epi16(five, five), simHi, sumHi, _mm256_unpackhi_epi16(den, zero),
                                _mm256_unpackhi_epi16(g, zero));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return x;
}

// The same for a similarity up to 3641, where the offsets v - g of the similar neighbours add up in
// 16 bits: their mean is g + floor(offsets / count), and the sums of all nine come from the sums of
// the columns (cols, one a column of the row).
IMGT_SIMD_TARGET_AVX2 int innerDeviationsNearAvx2(const U16* r0, const U16* r1, const U16* r2, int width,
                                                  int similarity, int* cols, int* out)
{
    int c = 0;
    for (; c + 8 <= width; c += 8) {
        const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + c)));
        const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + c)));
        const __m256i d = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2 + c)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cols + c), _mm256_add_epi32(_mm256_add_epi32(a, b), d));
    }
    for (; c < width; ++c)
        cols[c] = r0[c] + r1[c] + r2[c];

    const __m256i zero = _mm256_setzero_si256();
    const __m256i near = _mm256_set1_epi16(static_cast<short>(similarity - 1));
    const __m256i four = _mm256_set1_epi16(4);
    const __m256 nine = _mm256_set1_ps(9.0f);
    int x = 1;
    for (; x + 16 < width; x += 16) {
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + x));
        __m256i count = _mm256_set1_epi16(1);
        __m256i offsets = zero;
        const U16* taps[8] = {r0 + x - 1, r0 + x, r0 + x + 1, r1 + x - 1, r1 + x + 1, r2 + x - 1, r2 + x, r2 + x + 1};
        for (const U16* p : taps) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i diff = _mm256_or_si256(_mm256_subs_epu16(g, v), _mm256_subs_epu16(v, g));
            const __m256i similar = _mm256_cmpeq_epi16(_mm256_subs_epu16(diff, near), zero);
            count = _mm256_sub_epi16(count, similar);
            offsets = _mm256_add_epi16(offsets, _mm256_and_si256(_mm256_sub_epi16(v, g), similar));
        }
        const __m256i five = _mm256_cmpgt_epi16(count, four);
        for (int h = 0; h < 2; ++h) {
            const int* cp = cols + x + 8 * h;
            const __m256i all = _mm256_add_epi32(
                _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cp - 1)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cp))),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cp + 1)));
            const __m256i use = _mm256_cvtepi16_epi32(half(five, h));
            const __m256 offsetSum = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(half(offsets, h)));
            const __m256 num = _mm256_blendv_ps(_mm256_cvtepi32_ps(all), offsetSum, _mm256_castsi256_ps(use));
            const __m256 counted = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(half(count, h)));
            const __m256 den = _mm256_blendv_ps(nine, counted, _mm256_castsi256_ps(use));
            const __m256i q = _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_div_ps(num, den)));
            const __m256i g32 = _mm256_cvtepu16_epi32(half(g, h));
            // Similar: g - (g + q); else g - q.
            const __m256i dev = _mm256_blendv_epi8(_mm256_sub_epi32(g32, q), _mm256_sub_epi32(zero, q), use);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8 * h), dev);
        }
    }
    return x;
}

// The blend of a row for td up to 104, where -d^3 / td^2 is exact in single precision (|d^3| below
// 2^24, a quotient that is no whole number at least 1 / td^2 from one); the column where the rest begins.
IMGT_SIMD_TARGET_AVX2 int blendSmallAvx2(U16* p, const int* dev, int width, int td)
{
    const __m256 td2 = _mm256_set1_ps(static_cast<float>(-td * td));
    const __m256i above = _mm256_set1_epi32(td);
    const __m256i below = _mm256_set1_epi32(-td);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i packed = _mm256_packus_epi32(blend8(p + x, dev + x, above, below, td2),
                                                    blend8(p + x + 8, dev + x + 8, above, below, td2));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return x;
}
#endif

// a / b rounded down, b > 0.
long long floorDiv(long long a, long long b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

bool smartMedian(unsigned short* image, int width, int height, int similarity, int td)
{
    if (!image || width <= 0 || height <= 0)
        return true;
    similarity = std::max(similarity, 1);
    td = std::max(td, 1);
    const std::size_t w = static_cast<std::size_t>(width);
    std::unique_ptr<int[]> rows(new (std::nothrow) int[3 * w]);
    // Deviations below lim in size move the pixel by change[d + lim - 1]; deviations never exceed 65535.
    const long long lim = std::min(td, 65536);
    std::vector<int> change;
    try {
        change.resize(static_cast<std::size_t>(2 * lim - 1));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!rows)
        return false;
    const long long td2 = static_cast<long long>(td) * td;
    for (long long d = 1 - lim; d < lim; ++d)
        change[static_cast<std::size_t>(d + lim - 1)] = static_cast<int>(floorDiv(-d * d * d, td2));
    const int* moves = change.data() + (lim - 1);
#if defined(__x86_64__)
    const bool avx2 = imgt::simd::width() >= imgt::simd::Width::Avx2;
#endif

    const auto blend = [&](int y) {
        U16* p = image + static_cast<std::size_t>(y) * w;
        const int* dev = rows.get() + static_cast<std::size_t>(y & 1) * w;
        int i = 0;
#if defined(__x86_64__)
        if (avx2 && td <= 104)
            i = blendSmallAvx2(p, dev, width, td);
#endif
        for (; i < width; ++i) {
            const int g = p[i];
            const int d = dev[i];
            p[i] = static_cast<U16>(d >= lim || d <= -lim ? g - d : g + moves[d]);
        }
    };
    for (int y = 0; y < height; ++y) {
        int* out = rows.get() + static_cast<std::size_t>(y & 1) * w;
        if (y == 0 || y == height - 1 || width < 3) {
            for (int x = 0; x < width; ++x)
                out[x] = edgeDeviation(image, width, height, x, y, similarity);
        } else {
            out[0] = edgeDeviation(image, width, height, 0, y, similarity);
            const U16* r0 = image + static_cast<std::size_t>(y - 1) * w;
            const U16* r1 = r0 + w;
            const U16* r2 = r1 + w;
            int x = 1;
#if defined(__x86_64__)
            if (avx2)
                x = similarity <= 3641
                        ? innerDeviationsNearAvx2(r0, r1, r2, width, similarity, rows.get() + 2 * w, out)
                        : innerDeviationsAvx2(r0, r1, r2, width, similarity, out);
#endif
            for (; x < width - 1; ++x)
                out[x] = innerDeviation(r0, r1, r2, x, similarity);
            out[width - 1] = edgeDeviation(image, width, height, width - 1, y, similarity);
        }
        if (y > 0)
            blend(y - 1);
    }
    blend(height - 1);
    return true;
}

} // namespace vexil::vhc
