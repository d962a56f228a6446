#pragma once
// Eight received columns of 16-bit samples turned into eight image rows in SSE2 registers: the block
// writes of the line-sensor links whose images arrive column by column.
#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>

#include "utils/transpose8x8.h"

namespace vexil::vhdev {

// Sample q (q = 0 to 7) of column k (k = 0 to 7, starting at first + k * colStep) goes to position k
// of row q in raw and, shifted right by shift, in view (when not null); row q starts at
// raw + q * rowStep (likewise view). Steps may be negative: columns taken right to left, rows written
// bottom up.
inline void transposeColumns8(const unsigned short* first, std::ptrdiff_t colStep, unsigned short* raw,
                              unsigned short* view, std::ptrdiff_t rowStep, int shift)
{
    __m128i a[8];
    for (std::ptrdiff_t k = 0; k < 8; ++k)
        a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + k * colStep));
    __m128i row[8];
    utils::transpose8x8(a, row);
    const __m128i count = _mm_cvtsi32_si128(shift);
    for (std::ptrdiff_t q = 0; q < 8; ++q) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(raw + q * rowStep), row[q]);
        if (view)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(view + q * rowStep), _mm_srl_epi16(row[q], count));
    }
}

} // namespace vexil::vhdev
#endif
