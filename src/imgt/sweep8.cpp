// Whole runs of the wrapping 8-bit arithmetic of the functors (SweepInc, SweepDec, SweepSub,
// SweepMultiply), built for every vector width (imgt/simd.h).
#include <cstdint>
#include <cstring>

#include "imgt/simd.h"
#include "imgt/sweep.h"

namespace imgt::detail {

namespace {

using simd::Vec;
using simd::Width;

using U8 = unsigned char;

// Sums and differences are plain loops: the compiler vectorises them at every width, checking at
// run time whether the pixels overlap.
template <Width W>
[[gnu::always_inline]] inline void inc(U8* a, const U8* b, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        a[i] = static_cast<U8>(a[i] + b[i]);
}

template <Width W>
[[gnu::always_inline]] inline void dec(U8* a, const U8* b, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        a[i] = static_cast<U8>(a[i] - b[i]);
}

template <Width W>
[[gnu::always_inline]] inline void sub(U8* a, const U8* b, const U8* c, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        a[i] = static_cast<U8>(b[i] - c[i]);
}

// A target that starts a little after an operand reads pixels the same run wrote before: a vector
// would read them before they are written, so such a run goes pixel by pixel. The same pixels, or a
// target before the operand, give the element-wise result in vectors too.
inline bool readsBehindWrites(const U8* a, const U8* b, std::int64_t n)
{
    const auto pa = reinterpret_cast<std::uintptr_t>(a);
    const auto pb = reinterpret_cast<std::uintptr_t>(b);
    return pa > pb && pa - pb < static_cast<std::uintptr_t>(n);
}

// The low byte of each product. Bytes have no vector multiply, so both bytes of each 16-bit lane
// are multiplied in 16 bits: the low byte of x * y is the product of the low bytes modulo 256, and
// (x >> 8) * (y & 0xff00) holds that of the high bytes in its high byte. No lane crosses another,
// so the same code serves every width.
template <Width W>
[[gnu::always_inline]] inline void multiply(U8* a, const U8* b, const U8* c, std::int64_t n)
{
    std::int64_t i = 0;
    if (!readsBehindWrites(a, b, n) && !readsBehindWrites(a, c, n)) {
        constexpr int N = simd::kBytes<W> / 2;
        using V = Vec<unsigned short, N>;
        const V low = V{} + 0x00ff;
        const V high = V{} + 0xff00;
        for (; i + 2 * N <= n; i += 2 * N) {
            V x, y;
            std::memcpy(&x, b + i, sizeof x);
            std::memcpy(&y, c + i, sizeof y);
            const V even = (x * y) & low;
            const V odd = (x >> 8) * (y & high);
            const V r = even | odd;
            std::memcpy(a + i, &r, sizeof r);
        }
    }
    for (; i < n; ++i)
        a[i] = static_cast<U8>(static_cast<unsigned>(b[i]) * static_cast<unsigned>(c[i]));
}

IMGT_SIMD_WIDTHS(incWidths, inc)
IMGT_SIMD_WIDTHS(decWidths, dec)
IMGT_SIMD_WIDTHS(subWidths, sub)
IMGT_SIMD_WIDTHS(multiplyWidths, multiply)

} // namespace

void incRun(unsigned char* a, const unsigned char* b, std::int64_t n)
{
    incWidths(a, b, n);
}

void decRun(unsigned char* a, const unsigned char* b, std::int64_t n)
{
    decWidths(a, b, n);
}

void subRun(unsigned char* a, const unsigned char* b, const unsigned char* c, std::int64_t n)
{
    subWidths(a, b, c, n);
}

void multiplyRun(unsigned char* a, const unsigned char* b, const unsigned char* c, std::int64_t n)
{
    multiplyWidths(a, b, c, n);
}

} // namespace imgt::detail
