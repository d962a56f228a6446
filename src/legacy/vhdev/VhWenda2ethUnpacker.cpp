#include <algorithm>
#include <cstring>
#include <vector>

#include "core/LogFile.h"
#include "imgt/simd.h"
#include "legacy/vhdev/VhWenda2eth.h"
#include "utils/transpose8x8.h"

#if defined(IMGT_SIMD_TARGET_AVX2)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#define WENDA_X86 1
#endif

namespace vexil {

namespace {

#ifdef WENDA_X86
// The runs of eight columns shuffle bytes with SSSE3 in 128-bit vectors, the baseline's width: no
// width of imgt/simd.h stands for it, so these two name their target themselves (see haveSsse3).
//
// Eight pixels from the 12 bytes at p (16 are read when safe says so, else they are copied first):
// each 16-bit lane gets its two bytes, the even lanes keep their low 12 bits, the odd ones drop 4.
__attribute__((target("ssse3"))) inline __m128i decode8(const unsigned char* p, bool safe)
{
    __m128i v;
    if (safe) {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
        alignas(16) unsigned char t[16] = {0};
        std::memcpy(t, p, 12);
        v = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
    }
    const __m128i order = _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    const __m128i lanes = _mm_shuffle_epi8(v, order);
    const __m128i even = _mm_and_si128(lanes, _mm_set1_epi32(0x00000FFF));
    const __m128i odd = _mm_and_si128(_mm_srli_epi16(lanes, 4), _mm_set1_epi32(static_cast<int>(0xFFFF0000u)));
    return _mm_or_si128(even, odd);
}

using utils::transpose8x8;

// Eight columns of h pixels (even h), column k's bytes at run + k * h * 3 / 2, written into the frame
// of width w with column 0 at x = x0 + 7 and row r (from the bottom) at y = h - 1 - r. Blocks of
// eight rows from row `from`; returns the first row left over for the caller.
__attribute__((target("ssse3"))) int64_t runBlocks(const unsigned char* run, int64_t h, int64_t w, int64_t x0,
                                                   uint16_t* frame, int64_t from)
{
    const int64_t colBytes = h * 3 / 2;
    int64_t r0 = from;
    // 16 bytes are read for the 12 of a block: only the last block of the last column needs a copy.
    const int64_t lastFull = (8 * colBytes - 16) - 7 * colBytes;
    for (; r0 + 8 <= h; r0 += 8) {
        const unsigned char* block = run + r0 * 3 / 2;
        const bool safe = r0 * 3 / 2 <= lastFull;
        __m128i rows[8];
        // Reversed: the rightmost column (k = 0) lands in the last lane.
        rows[0] = decode8(block + 7 * colBytes, safe);
        for (int i = 1; i < 8; ++i)
            rows[i] = decode8(block + (7 - i) * colBytes, true);
        __m128i out[8];
        transpose8x8(rows, out);
        uint16_t* row = frame + (h - 1 - r0) * w + x0;
        for (int j = 0; j < 8; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row - j * w), out[j]);
    }
    return r0;
}

// The same with two blocks of eight rows at once, one in each half of a 256-bit register.
IMGT_SIMD_TARGET_AVX2 int64_t runBlocks2(const unsigned char* run, int64_t h, int64_t w, int64_t x0, uint16_t* frame)
{
    const int64_t colBytes = h * 3 / 2;
    const __m256i order = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1, 1, 2, 3, 4, 4, 5,
                                           6, 7, 7, 8, 9, 10, 10, 11);
    const __m256i lowBits = _mm256_set1_epi16(0x0FFF);
    int64_t r0 = 0;
    // Sixteen rows take 24 bytes; 28 are read (the high half's 16 from byte 12).
    const int64_t lastFull = colBytes - 28;
    for (; r0 + 16 <= h; r0 += 16) {
        const unsigned char* block = run + r0 * 3 / 2;
        __m256i rows[8];
        for (int i = 0; i < 8; ++i) {
            const unsigned char* src = block + (7 - i) * colBytes;
            // Eight streams of input at once are more than the hardware's prefetch follows.
            _mm_prefetch(reinterpret_cast<const char*>(src + 256), _MM_HINT_T0);
            __m128i lo;
            __m128i hi;
            if (i == 0 && r0 * 3 / 2 > lastFull) {
                alignas(16) unsigned char t[32] = {0};
                std::memcpy(t, src, 24);
                lo = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
                hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 12));
            } else {
                lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
                hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12));
            }
            const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
            const __m256i lanes = _mm256_shuffle_epi8(v, order);
            rows[i] = _mm256_blend_epi16(_mm256_and_si256(lanes, lowBits), _mm256_srli_epi16(lanes, 4), 0xAA);
        }
        const __m256i a0 = _mm256_unpacklo_epi16(rows[0], rows[1]);
        const __m256i a1 = _mm256_unpackhi_epi16(rows[0], rows[1]);
        const __m256i a2 = _mm256_unpacklo_epi16(rows[2], rows[3]);
        const __m256i a3 = _mm256_unpackhi_epi16(rows[2], rows[3]);
        const __m256i a4 = _mm256_unpacklo_epi16(rows[4], rows[5]);
        const __m256i a5 = _mm256_unpackhi_epi16(rows[4], rows[5]);
        const __m256i a6 = _mm256_unpacklo_epi16(rows[6], rows[7]);
        const __m256i a7 = _mm256_unpackhi_epi16(rows[6], rows[7]);
        const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
        const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
        const __m256i b2 = _mm256_unpacklo_epi32(a1, a3);
        const __m256i b3 = _mm256_unpackhi_epi32(a1, a3);
        const __m256i b4 = _mm256_unpacklo_epi32(a4, a6);
        const __m256i b5 = _mm256_unpackhi_epi32(a4, a6);
        const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
        const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
        const __m256i out[8] = {_mm256_unpacklo_epi64(b0, b4), _mm256_unpackhi_epi64(b0, b4),
                                _mm256_unpacklo_epi64(b1, b5), _mm256_unpackhi_epi64(b1, b5),
                                _mm256_unpacklo_epi64(b2, b6), _mm256_unpackhi_epi64(b2, b6),
                                _mm256_unpacklo_epi64(b3, b7), _mm256_unpackhi_epi64(b3, b7)};
        uint16_t* row = frame + (h - 1 - r0) * w + x0;
        for (int j = 0; j < 8; ++j) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row - j * w), _mm256_castsi256_si128(out[j]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row - (j + 8) * w), _mm256_extracti128_si256(out[j], 1));
        }
    }
    return r0;
}

// Sixteen columns (c[k] the bytes of column k, at x = 15 - k from dst) of the eight rows whose
// bytes start at off, into rows dst, dst - w, ... as whole 32-byte runs: each 128-bit half of a
// register takes eight columns, so the transpose leaves one row of sixteen in each register.
template <bool Stream, bool Safe>
IMGT_SIMD_TARGET_AVX2 __attribute__((always_inline)) inline void tileHalf(const unsigned char* const* c, int64_t off,
                                                                          uint16_t* dst, int64_t w)
{
    const __m256i order = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1, 1, 2, 3, 4, 4, 5,
                                           6, 7, 7, 8, 9, 10, 10, 11);
    const __m256i lowBits = _mm256_set1_epi16(0x0FFF);
    __m256i rows[8];
    for (int i = 0; i < 8; ++i) {
        __m128i lo;
        __m128i hi;
        if (Safe) {
            lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[15 - i] + off));
            hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[7 - i] + off));
        } else {
            // The column's last block: its 12 bytes end the column, maybe the buffer.
            alignas(16) unsigned char t[32] = {0};
            std::memcpy(t, c[15 - i] + off, 12);
            std::memcpy(t + 16, c[7 - i] + off, 12);
            lo = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
            hi = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16));
        }
        const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        const __m256i lanes = _mm256_shuffle_epi8(v, order);
        rows[i] = _mm256_blend_epi16(_mm256_and_si256(lanes, lowBits), _mm256_srli_epi16(lanes, 4), 0xAA);
    }
    const __m256i a0 = _mm256_unpacklo_epi16(rows[0], rows[1]);
    const __m256i a1 = _mm256_unpackhi_epi16(rows[0], rows[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(rows[2], rows[3]);
    const __m256i a3 = _mm256_unpackhi_epi16(rows[2], rows[3]);
    const __m256i a4 = _mm256_unpacklo_epi16(rows[4], rows[5]);
    const __m256i a5 = _mm256_unpackhi_epi16(rows[4], rows[5]);
    const __m256i a6 = _mm256_unpacklo_epi16(rows[6], rows[7]);
    const __m256i a7 = _mm256_unpackhi_epi16(rows[6], rows[7]);
    const __m256i b0 = _mm256_unpacklo_epi32(a0, a2);
    const __m256i b1 = _mm256_unpackhi_epi32(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi32(a1, a3);
    const __m256i b3 = _mm256_unpackhi_epi32(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi32(a4, a6);
    const __m256i b5 = _mm256_unpackhi_epi32(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi32(a5, a7);
    const __m256i b7 = _mm256_unpackhi_epi32(a5, a7);
    const __m256i out[8] = {_mm256_unpacklo_epi64(b0, b4), _mm256_unpackhi_epi64(b0, b4),
                            _mm256_unpacklo_epi64(b1, b5), _mm256_unpackhi_epi64(b1, b5),
                            _mm256_unpacklo_epi64(b2, b6), _mm256_unpackhi_epi64(b2, b6),
                            _mm256_unpacklo_epi64(b3, b7), _mm256_unpackhi_epi64(b3, b7)};
    for (int j = 0; j < 8; ++j) {
        if (Stream)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst - j * w), out[j]);
        else
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst - j * w), out[j]);
    }
}

// A tile of 32 columns (cols[q] the bytes of column q, at x = x0 + 31 - q) of h rows, in blocks of
// eight rows: each row's 64 bytes are written at once, so that a line is filled while it is held
// (or, streamed, without fetching it first). Returns the first row left over.
template <bool Stream>
IMGT_SIMD_TARGET_AVX2 int64_t tileBlocks(const unsigned char* const* cols, int64_t h, int64_t w, int64_t x0,
                                         uint16_t* frame)
{
    const int64_t colBytes = h * 3 / 2;
    int64_t r0 = 0;
    // 16 bytes are read for a block's 12: the last block of a column is read through a copy.
    for (; r0 + 8 <= h && r0 * 3 / 2 + 16 <= colBytes; r0 += 8) {
        // No software prefetch: the tile's columns measured faster without it.
        const int64_t off = r0 * 3 / 2;
        uint16_t* row = frame + (h - 1 - r0) * w + x0;
        tileHalf<Stream, true>(cols + 16, off, row, w);
        tileHalf<Stream, true>(cols, off, row + 16, w);
    }
    if (r0 + 8 <= h) {
        uint16_t* row = frame + (h - 1 - r0) * w + x0;
        tileHalf<Stream, false>(cols + 16, r0 * 3 / 2, row, w);
        tileHalf<Stream, false>(cols, r0 * 3 / 2, row + 16, w);
        r0 += 8;
    }
    if (Stream)
        _mm_sfence();
    return r0;
}

#if defined(__GNUC__) && !defined(__clang__)
// GCC's 512-bit intrinsics start their results from a deliberately undefined register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The same for all 32 columns at once, a 128-bit quarter of a register for each eight of them:
// the transpose leaves one whole row of the tile, 64 bytes, in each register.
template <bool Stream, bool Safe>
IMGT_SIMD_TARGET_AVX512 __attribute__((always_inline)) inline void tileRow512(const unsigned char* const* c,
                                                                              int64_t off, uint16_t* dst, int64_t w)
{
    const __m512i order =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11));
    const __m512i lowBits = _mm512_set1_epi16(0x0FFF);
    __m512i rows[8];
    for (int i = 0; i < 8; ++i) {
        // Quarter k holds the columns at x = 8 k .. 8 k + 7 from dst.
        __m512i v;
        if (Safe) {
            v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c[31 - i] + off)));
            v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[23 - i] + off)), 1);
            v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[15 - i] + off)), 2);
            v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[7 - i] + off)), 3);
        } else {
            // The column's last block: its 12 bytes end the column, maybe the buffer.
            alignas(64) unsigned char t[64] = {0};
            for (int k = 0; k < 4; ++k)
                std::memcpy(t + 16 * k, c[31 - 8 * k - i] + off, 12);
            v = _mm512_load_si512(t);
        }
        const __m512i lanes = _mm512_shuffle_epi8(v, order);
        rows[i] =
            _mm512_mask_blend_epi16(0xAAAAAAAAu, _mm512_and_si512(lanes, lowBits), _mm512_srli_epi16(lanes, 4));
    }
    const __m512i a0 = _mm512_unpacklo_epi16(rows[0], rows[1]);
    const __m512i a1 = _mm512_unpackhi_epi16(rows[0], rows[1]);
    const __m512i a2 = _mm512_unpacklo_epi16(rows[2], rows[3]);
    const __m512i a3 = _mm512_unpackhi_epi16(rows[2], rows[3]);
    const __m512i a4 = _mm512_unpacklo_epi16(rows[4], rows[5]);
    const __m512i a5 = _mm512_unpackhi_epi16(rows[4], rows[5]);
    const __m512i a6 = _mm512_unpacklo_epi16(rows[6], rows[7]);
    const __m512i a7 = _mm512_unpackhi_epi16(rows[6], rows[7]);
    const __m512i b0 = _mm512_unpacklo_epi32(a0, a2);
    const __m512i b1 = _mm512_unpackhi_epi32(a0, a2);
    const __m512i b2 = _mm512_unpacklo_epi32(a1, a3);
    const __m512i b3 = _mm512_unpackhi_epi32(a1, a3);
    const __m512i b4 = _mm512_unpacklo_epi32(a4, a6);
    const __m512i b5 = _mm512_unpackhi_epi32(a4, a6);
    const __m512i b6 = _mm512_unpacklo_epi32(a5, a7);
    const __m512i b7 = _mm512_unpackhi_epi32(a5, a7);
    const __m512i out[8] = {_mm512_unpacklo_epi64(b0, b4), _mm512_unpackhi_epi64(b0, b4),
                            _mm512_unpacklo_epi64(b1, b5), _mm512_unpackhi_epi64(b1, b5),
                            _mm512_unpacklo_epi64(b2, b6), _mm512_unpackhi_epi64(b2, b6),
                            _mm512_unpacklo_epi64(b3, b7), _mm512_unpackhi_epi64(b3, b7)};
    for (int j = 0; j < 8; ++j) {
        if (Stream)
            _mm512_stream_si512(reinterpret_cast<__m512i*>(dst - j * w), out[j]);
        else
            _mm512_storeu_si512(dst - j * w, out[j]);
    }
}

template <bool Stream>
IMGT_SIMD_TARGET_AVX512 int64_t tileBlocks512(const unsigned char* const* cols, int64_t h, int64_t w, int64_t x0,
                                              uint16_t* frame)
{
    const int64_t colBytes = h * 3 / 2;
    int64_t r0 = 0;
    for (; r0 + 8 <= h && r0 * 3 / 2 + 16 <= colBytes; r0 += 8)
        tileRow512<Stream, true>(cols, r0 * 3 / 2, frame + (h - 1 - r0) * w + x0, w);
    if (r0 + 8 <= h) {
        tileRow512<Stream, false>(cols, r0 * 3 / 2, frame + (h - 1 - r0) * w + x0, w);
        r0 += 8;
    }
    if (Stream)
        _mm_sfence();
    return r0;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool haveAvx512()
{
    return imgt::simd::width() >= imgt::simd::Width::Avx512;
}

bool haveAvx2()
{
    return imgt::simd::width() >= imgt::simd::Width::Avx2;
}

// 128-bit vectors are the baseline's width, which no cap goes below: the processor alone decides.
bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#else
bool haveSsse3() { return false; }
#endif

} // namespace

void Wenda2ethImageUnpacker::unpackTile(const unsigned char* const* cols)
{
#ifdef WENDA_X86
    uint16_t* frame = destinations[nextFrame - 1];
    const int64_t h = height;
    const int64_t w = width;
    const int64_t c0 = (frameSize - remaining) / h;
    const int64_t x0 = w - TILE_COLUMNS - c0;
    int64_t done = 0;
    if (haveAvx512())
        done = m_tileLines ? tileBlocks512<true>(cols, h, w, x0, frame) : tileBlocks512<false>(cols, h, w, x0, frame);
    else
        done = m_tileLines ? tileBlocks<true>(cols, h, w, x0, frame) : tileBlocks<false>(cols, h, w, x0, frame);
    for (int64_t r = done; r < h; ++r) {
        for (int64_t q = 0; q < TILE_COLUMNS; ++q) {
            const unsigned char* g = cols[q] + (r / 2) * 3;
            const uint32_t v = static_cast<uint32_t>(g[0]) | static_cast<uint32_t>(g[1]) << 8 |
                               static_cast<uint32_t>(g[2]) << 16;
            frame[(h - 1 - r) * w + x0 + 31 - q] = static_cast<uint16_t>(r % 2 == 0 ? v & 0x0FFF : v >> 12);
        }
    }
    cursor -= TILE_COLUMNS;
    remaining -= TILE_COLUMNS * h;
#else
    (void)cols;
#endif
}

int64_t Wenda2ethImageUnpacker::columnsToTile() const
{
    if (m_tilePhase < 0)
        return -1;
    const int64_t c0 = (frameSize - remaining) / height;
    return ((m_tilePhase - c0) % TILE_COLUMNS + TILE_COLUMNS) % TILE_COLUMNS;
}

void Wenda2ethImageUnpacker::init(int64_t w, int64_t h, uint16_t* frame0, uint16_t* frame1)
{
    carry = 0;
    phase = 0;
    cursor = nullptr;
    remaining = 0;
    destinations[0] = frame0;
    destinations[1] = frame1;
    nextFrame = 0;
    frameSize = w > 0 && h > 0 ? w * h : 0;
    step = 0;
    wrap = 0;
    countdown = 0;
    columnLength = 0;
    width = w;
    height = h;
    m_pending.clear();
    m_pendingNeed = 0;
    m_tilePhase = -1;
    m_tileLines = false;
}

bool Wenda2ethImageUnpacker::resetDestPtr()
{
    if (nextFrame > 1 || frameSize <= 0 || !destinations[nextFrame])
        return false;
    cursor = destinations[nextFrame] + frameSize - 1;
    ++nextFrame;
    remaining = frameSize;
    step = -width;
    wrap = frameSize - 1;
    countdown = columnLength = height;
    m_tilePhase = -1;
    m_tileLines = false;
#ifdef WENDA_X86
    if (haveAvx2() && height >= 8 && height % 2 == 0 && width >= TILE_COLUMNS) {
        // Tiles whose rows are whole cache lines where the frame's rows allow it (column c from the
        // right edge starts one where x = width - c lies on a line); from the right edge otherwise.
        const auto base = reinterpret_cast<uintptr_t>(destinations[nextFrame - 1]);
        const int64_t phase = static_cast<int64_t>((base / 2 + static_cast<uintptr_t>(width)) % TILE_COLUMNS);
        m_tileLines = width % TILE_COLUMNS == 0 && phase % RUN_COLUMNS == 0;
        m_tilePhase = m_tileLines ? phase : 0;
    }
#endif
    return true;
}

void Wenda2ethImageUnpacker::advanceDestPtr()
{
    cursor += step;
    if (--countdown == 0) {
        cursor += wrap;
        countdown = columnLength;
    }
}

int64_t Wenda2ethImageUnpacker::unpackGroups(const unsigned char* p, int64_t n)
{
    if (countdown < 2) {
        // The group's second pixel opens the next column.
        const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16;
        *cursor = static_cast<uint16_t>(v & 0x0FFF);
        advanceDestPtr();
        *cursor = static_cast<uint16_t>(v >> 12);
        advanceDestPtr();
        remaining -= 2;
        return 3;
    }
    // Pairs within the current column: each group writes two pixels one row apart.
    int64_t k = std::min(std::min(n / 3, remaining / 2), countdown / 2);
    const int64_t w = width;
    uint16_t* c = cursor;
    for (int64_t i = 0; i < k; ++i, p += 3) {
        const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16;
        c[0] = static_cast<uint16_t>(v & 0x0FFF);
        c[-w] = static_cast<uint16_t>(v >> 12);
        c -= 2 * w;
    }
    cursor = c;
    remaining -= 2 * k;
    countdown -= 2 * k;
    if (countdown == 0) {
        cursor += wrap;
        countdown = columnLength;
    }
    return 3 * k;
}

bool Wenda2ethImageUnpacker::runStarts() const
{
    return haveSsse3() && phase == 0 && height >= 8 && height % 2 == 0 && width >= RUN_COLUMNS &&
           countdown == columnLength && remaining >= RUN_COLUMNS * height;
}

void Wenda2ethImageUnpacker::unpackRuns(const unsigned char* bytes, int64_t runs)
{
#ifdef WENDA_X86
    uint16_t* frame = destinations[nextFrame - 1];
    const int64_t h = height;
    const int64_t w = width;
    const int64_t c0 = (frameSize - remaining) / h;
    const int64_t x0 = w - RUN_COLUMNS - c0;
    // Run by run: the eight columns' bytes stay in the first-level cache while their rows are written.
    int64_t done = 0;
    const bool wide = haveAvx2();
    for (int64_t k = 0; k < runs; ++k) {
        const unsigned char* run = bytes + k * 8 * (h * 3 / 2);
        done = wide ? runBlocks2(run, h, w, x0 - 8 * k, frame) : 0;
        // Eight rows left (or no wide registers): the narrow blocks take them.
        done = runBlocks(run, h, w, x0 - 8 * k, frame, done);
    }
    const int64_t colBytes = h * 3 / 2;
    for (int64_t r = done; r < h; ++r) {
        for (int64_t k = 0; k < runs * RUN_COLUMNS; ++k) {
            const unsigned char* g = bytes + k * colBytes + (r / 2) * 3;
            const uint32_t v = static_cast<uint32_t>(g[0]) | static_cast<uint32_t>(g[1]) << 8 |
                               static_cast<uint32_t>(g[2]) << 16;
            frame[(h - 1 - r) * w + (w - 1 - c0 - k)] = static_cast<uint16_t>(r % 2 == 0 ? v & 0x0FFF : v >> 12);
        }
    }
    cursor -= runs * RUN_COLUMNS;
    remaining -= runs * RUN_COLUMNS * h;
#else
    (void)bytes;
    (void)runs;
#endif
}

int64_t Wenda2ethImageUnpacker::unpackBytes(const unsigned char* p, int64_t n, bool deferral)
{
    int64_t i = 0;
    while (i < n) {
        if (remaining <= 0 && !resetDestPtr())
            return i;
        if (runStarts()) {
            const int64_t toTile = columnsToTile();
            if (toTile == 0 && remaining >= TILE_COLUMNS * height) {
                const int64_t colBytes = height * 3 / 2;
                if (n - i >= TILE_COLUMNS * colBytes) {
                    const unsigned char* cols[TILE_COLUMNS];
                    for (int q = 0; q < TILE_COLUMNS; ++q)
                        cols[q] = p + i + q * colBytes;
                    unpackTile(cols);
                    i += TILE_COLUMNS * colBytes;
                    continue;
                }
                if (deferral) {
                    m_pending.reserve(static_cast<std::size_t>(TILE_COLUMNS * colBytes));
                    m_pending.assign(p + i, p + n);
                    m_pendingNeed = TILE_COLUMNS * colBytes;
                    return n;
                }
            }
            const int64_t need = runBytes();
            if (n - i >= need) {
                // Every whole run here at once, up to the end of the frame or the next tile.
                int64_t runs = std::min((n - i) / need, remaining / (RUN_COLUMNS * height));
                if (toTile > 0 && toTile % RUN_COLUMNS == 0)
                    runs = std::min(runs, toTile / RUN_COLUMNS);
                unpackRuns(p + i, runs);
                i += runs * need;
                continue;
            }
            if (deferral) {
                m_pending.assign(p + i, p + n);
                m_pendingNeed = need;
                return n;
            }
        }
        if (phase == 0 && remaining >= 2 && n - i >= 3) {
            i += unpackGroups(p + i, n - i);
            continue;
        }
        const unsigned b = p[i++];
        if (phase == 0) {
            carry = b;
            phase = 1;
        } else if (phase == 1) {
            *cursor = static_cast<uint16_t>(((b & 0x0F) << 8) | static_cast<unsigned>(carry));
            advanceDestPtr();
            --remaining;
            carry = b >> 4;
            phase = 2;
        } else {
            *cursor = static_cast<uint16_t>((b << 4) | static_cast<unsigned>(carry));
            advanceDestPtr();
            --remaining;
            phase = 0;
        }
    }
    return n;
}

void Wenda2ethImageUnpacker::flush()
{
    if (m_pending.empty())
        return;
    std::vector<unsigned char> bytes;
    bytes.swap(m_pending);
    // Pending bytes lie inside the frame: they always go in.
    unpackBytes(bytes.data(), static_cast<int64_t>(bytes.size()), false);
}

int Wenda2ethImageUnpacker::unpackBurst(const unsigned char* burst)
{
    flush();
    if (unpackBytes(burst, BURST, false) == BURST)
        return 1;
    VLOG(LS_ERR, "unpackBurst fail, ???");
    return 0;
}

int64_t Wenda2ethImageUnpacker::unpackBursts(const unsigned char* bytes, int64_t count)
{
    if (count <= 0)
        return 0;
    const int64_t total = count * BURST;
    int64_t used = 0;
    if (!m_pending.empty()) {
        const int64_t need = m_pendingNeed - static_cast<int64_t>(m_pending.size());
        if (total < need) {
            m_pending.insert(m_pending.end(), bytes, bytes + total);
            return 0;
        }
        if (m_pendingNeed == runBytes()) {
            // Complete the waiting run first.
            m_pending.insert(m_pending.end(), bytes, bytes + need);
            unpackRuns(m_pending.data(), 1);
        } else {
            // A tile: only its column cut by the packet's end is completed here; the columns after
            // it are read where they came.
            const int64_t colBytes = height * 3 / 2;
            const int64_t part = static_cast<int64_t>(m_pending.size()) % colBytes;
            const int64_t top = part > 0 ? colBytes - part : 0;
            m_pending.insert(m_pending.end(), bytes, bytes + top);
            const int64_t held = static_cast<int64_t>(m_pending.size()) / colBytes;
            const unsigned char* cols[TILE_COLUMNS];
            for (int64_t q = 0; q < TILE_COLUMNS; ++q)
                cols[q] = q < held ? m_pending.data() + q * colBytes : bytes + top + (q - held) * colBytes;
            unpackTile(cols);
        }
        used = need;
        // Kept, not swapped out: the buffer's room serves the next packet's incomplete run or tile.
        m_pending.clear();
    }
    // Once both frames are full every later burst fails as well: one run over all of them.
    const int64_t taken = used + unpackBytes(bytes + used, total - used, true);
    const int64_t failed = count - taken / BURST;
    for (int64_t k = 0; k < failed; ++k)
        VLOG(LS_ERR, "unpackBurst fail, ???");
    return failed;
}

} // namespace vexil
