#pragma once
// A sensor that sends its image column by column (w runs of h 16-bit pixels) is turned into rows
// here, whichever link carried it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>

#include "utils/transpose8x8.h"
#endif

namespace vexil::vhc {

namespace columnImageDetail {

// dst[y * w + x] = src[x * h + y] for x in [x0, x1), y in [y0, y1).
inline void transposeScalar(const uint16_t* src, uint16_t* dst, int w, int h, int x0, int x1, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        uint16_t* d = dst + static_cast<size_t>(y) * w;
        for (int x = x0; x < x1; ++x)
            d[x] = src[static_cast<size_t>(x) * h + y];
    }
}

#ifdef __SSE2__
// One 8 × 8 block: eight runs of the input become eight rows of the output.
inline void transpose8x8(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride)
{
    __m128i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * srcStride));
    __m128i out[8];
    utils::transpose8x8(r, out);
    for (int i = 0; i < 8; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * dstStride), out[i]);
}
#endif

} // namespace columnImageDetail

// The w x h image from its columns: dst[y * w + x] = src[x * h + y].
inline void columnsToRows(const uint16_t* src, uint16_t* dst, int w, int h)
{
    using namespace columnImageDetail;
#ifdef __SSE2__
    // Tiles of 8 × 8 blocks keep the input runs and the output rows within the cache.
    constexpr int TILE = 64;
    const int w8 = w - w % 8;
    const int h8 = h - h % 8;
    for (int x0 = 0; x0 < w8; x0 += TILE) {
        const int x1 = std::min(x0 + TILE, w8);
        for (int y0 = 0; y0 < h8; y0 += TILE) {
            const int y1 = std::min(y0 + TILE, h8);
            for (int x = x0; x < x1; x += 8)
                for (int y = y0; y < y1; y += 8)
                    transpose8x8(src + static_cast<size_t>(x) * h + y, static_cast<size_t>(h),
                                 dst + static_cast<size_t>(y) * w + x, static_cast<size_t>(w));
        }
    }
    transposeScalar(src, dst, w, h, w8, w, 0, h);
    transposeScalar(src, dst, w, h, 0, w8, h8, h);
#else
    constexpr int TILE = 32;
    for (int x0 = 0; x0 < w; x0 += TILE)
        for (int y0 = 0; y0 < h; y0 += TILE)
            columnImageDetail::transposeScalar(src, dst, w, h, x0, std::min(x0 + TILE, w), y0,
                                               std::min(y0 + TILE, h));
#endif
}

} // namespace vexil::vhc
