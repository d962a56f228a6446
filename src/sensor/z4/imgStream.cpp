/*
 * Rebuilds image columns from a stream of 16-bit words in which runs of zeros separate the
 * columns. pushPixels copies runs of non-zero words straight into a ring buffer and passes the
 * remaining words singly to a state machine, which looks for a delimiter of one zero per CCD. A
 * complete delimiter leads to a length check, then validateColumn compares CCD ids and column
 * index, and makeimgCol sorts the interleaved words into one block per CCD in m_sensorRow. The
 * column's index is handed back to the caller, who has to take the pixels before the next column
 * overwrites them. Bad columns are dropped and counted, and reading resumes at the next non-zero
 * word.
 */
#include "sensor/z4/imgStream.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/LogFile.h"
#include "imgt/imageT2.h"
#include "imgt/simd.h"

namespace vexil::sensor::z4 {

namespace {

// Messages of a print-limited counter: the first ten in detail, then one notice.
constexpr int kPrintLimit = 10;

#if defined(__SSE2__)
// Eight words each: the low resp. high halves of the 32-bit lanes of a and b. The halves are sign
// extended, so that the saturating pack gives back their bits unchanged.
inline __m128i lowHalves(__m128i a, __m128i b)
{
    // Shifting up and arithmetically down again extends bit 15: 0x8001 becomes 0xFFFF8001, which
    // packs to 0x8001. Left as 0x00008001 it would be 32769 and saturate to 0x7FFF.
    return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
inline __m128i highHalves(__m128i a, __m128i b)
{
    return _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}
inline __m128i load8(const unsigned short* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store8(unsigned short* d, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
}
// Stores the eight words at d, d - 1, ..., d - 7.
inline void store8Back(unsigned short* d, __m128i v)
{
    // 0x1b reverses the four words in each half, and 0x4e then swaps the halves, which together
    // reverse all eight.
    v = _mm_shufflelo_epi16(v, 0x1b);
    v = _mm_shufflehi_epi16(v, 0x1b);
    store8(d - 7, _mm_shuffle_epi32(v, 0x4e));
}
#endif

#if defined(__x86_64__)
// Must hold before any of the AVX2 functions below is called, as they are compiled for that
// instruction set on their own.
bool avx2() { return imgt::simd::width() >= imgt::simd::Width::Avx2; }

// Splits groups of four words (CCDs 0 .. 3), 16 groups a step, into the four CCD blocks: 0 and 2
// forwards from d0 and d2, 1 and 3 backwards from d1 and d3. Returns the groups done.
IMGT_SIMD_TARGET_AVX2 int scatter4Avx2(const unsigned short* p, int groups, unsigned short* d0, unsigned short* d1,
                                       unsigned short* d2, unsigned short* d3)
{
    // In each 128-bit lane: the two words of CCD c (one per group) into dword c.
    const __m256i byCcd = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8, 9, 2, 3, 10,
                                           11, 4, 5, 12, 13, 6, 7, 14, 15);
    // Each dword holds two neighbouring groups. Reversing the dwords alone would leave every pair
    // in forward order, so the words within each pair are swapped too.
    const __m256i swapWords = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                               4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    // After the transposition dword k of a CCD holds groups (0 1, 4 5, 8 9, 12 13, 2 3, 6 7, ...)[k].
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i reversed = _mm256_setr_epi32(7, 3, 6, 2, 5, 1, 4, 0);
    int i = 0;
    // A step reads 64 words, which is four vectors. Fewer than 16 remaining groups are left to the
    // caller.
    for (; i + 16 <= groups; i += 16) {
        const __m256i* q = reinterpret_cast<const __m256i*>(p + 4 * i);
        const __m256i v0 = _mm256_shuffle_epi8(_mm256_loadu_si256(q), byCcd);
        const __m256i v1 = _mm256_shuffle_epi8(_mm256_loadu_si256(q + 1), byCcd);
        const __m256i v2 = _mm256_shuffle_epi8(_mm256_loadu_si256(q + 2), byCcd);
        const __m256i v3 = _mm256_shuffle_epi8(_mm256_loadu_si256(q + 3), byCcd);
        // A 4 x 4 transposition of dwords within each lane: afterwards c0 to c3 hold the 16 words
        // of one CCD each, still in lane order.
        const __m256i t0 = _mm256_unpacklo_epi32(v0, v1), t1 = _mm256_unpackhi_epi32(v0, v1);
        const __m256i t2 = _mm256_unpacklo_epi32(v2, v3), t3 = _mm256_unpackhi_epi32(v2, v3);
        const __m256i c0 = _mm256_unpacklo_epi64(t0, t2), c1 = _mm256_unpackhi_epi64(t0, t2);
        const __m256i c2 = _mm256_unpacklo_epi64(t1, t3), c3 = _mm256_unpackhi_epi64(t1, t3);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + i), _mm256_permutevar8x32_epi32(c0, inOrder));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d2 + i), _mm256_permutevar8x32_epi32(c2, inOrder));
        // The store begins at the lowest of 16 addresses: group i + 15 lands at d1 - i - 15 and
        // group i at d1 - i.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d1 - i - 15),
                            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(c1, reversed), swapWords));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d3 - i - 15),
                            _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(c3, reversed), swapWords));
    }
    return i;
}

// The same for pairs of words (CCDs 0 and 1).
IMGT_SIMD_TARGET_AVX2 int scatter2Avx2(const unsigned short* p, int groups, unsigned short* d0, unsigned short* d1)
{
    // In each lane: the four words of CCD 0 into qword 0, those of CCD 1 into qword 1.
    const __m256i byCcd = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1, 4, 5, 8, 9, 12,
                                           13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i reverseWords = _mm256_setr_epi8(6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2,
                                                  3, 0, 1, 14, 15, 12, 13, 10, 11, 8, 9);
    int i = 0;
    for (; i + 16 <= groups; i += 16) {
        const __m256i* q = reinterpret_cast<const __m256i*>(p + 2 * i);
        const __m256i v0 = _mm256_shuffle_epi8(_mm256_loadu_si256(q), byCcd);
        const __m256i v1 = _mm256_shuffle_epi8(_mm256_loadu_si256(q + 1), byCcd);
        // Qwords of groups (0-3, 8-11, 4-7, 12-15).
        const __m256i c0 = _mm256_unpacklo_epi64(v0, v1), c1 = _mm256_unpackhi_epi64(v0, v1);
        // 0xd8 takes qwords 0, 2, 1, 3 and so restores the order of the groups. 0x27 takes 3, 1,
        // 2, 0, which puts the last four groups first; reverseWords then turns the words inside
        // each qword.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + i), _mm256_permute4x64_epi64(c0, 0xd8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d1 - i - 15),
                            _mm256_shuffle_epi8(_mm256_permute4x64_epi64(c1, 0x27), reverseWords));
    }
    return i;
}

// copyNonZero's loop, 64 words a step.
IMGT_SIMD_TARGET_AVX2 int copyNonZeroAvx2(const unsigned short* src, unsigned short* dst, int n)
{
    const __m256i zero = _mm256_setzero_si256();
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i* q = reinterpret_cast<const __m256i*>(src + i);
        const __m256i a = _mm256_loadu_si256(q), b = _mm256_loadu_si256(q + 1);
        const __m256i c = _mm256_loadu_si256(q + 2), d = _mm256_loadu_si256(q + 3);
        const __m256i z = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero)),
                                          _mm256_or_si256(_mm256_cmpeq_epi16(c, zero), _mm256_cmpeq_epi16(d, zero)));
        // Leaves before storing a block that contains a zero, so the result is a multiple of 64
        // and the caller's finer loops find the exact end.
        if (!_mm256_testz_si256(z, z))
            break;
        __m256i* o = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(o, a);
        _mm256_storeu_si256(o + 1, b);
        _mm256_storeu_si256(o + 2, c);
        _mm256_storeu_si256(o + 3, d);
    }
    return i;
}
#endif

// Writes the words of one column, in arrival order, into the CCD blocks of the column buffer:
// CCD c takes every n-th word, forwards into its block for even c, backwards for odd c.
class ColumnScatter {
public:
    // n may be at most 4, the size of m_dst. With 24 words and 4 CCDs a block has 6 words, and the
    // write positions start at 0, 11, 12 and 23.
    ColumnScatter(unsigned short* out, int n, int sensorLen) : m_n(n)
    {
        const int g = sensorLen / n;
        for (int c = 0; c < n; ++c)
            m_dst[c] = (c % 2 == 0) ? out + c * g : out + (c + 1) * g - 1;
    }

    // May be called repeatedly with consecutive pieces of one column: m_c and the write positions
    // carry over, so a piece may end in the middle of a group.
    void run(const unsigned short* p, int count)
    {
        switch (m_n) {
        case 2:
            runGroups<2>(p, count);
            break;
        case 4:
            runGroups<4>(p, count);
            break;
        default:
            // Other CCD counts have no fixed-stride loop and go word by word, with the same
            // result.
            while (count-- > 0)
                put(*p++);
        }
    }

private:
    void put(unsigned short w)
    {
        *m_dst[m_c] = w;
        m_dst[m_c] += (m_c % 2 == 0) ? 1 : -1;
        if (++m_c == m_n)
            m_c = 0;
    }

    // Whole groups of N words (one per CCD) with fixed strides; partial groups word by word.
    template <int N>
    void runGroups(const unsigned short* p, int count)
    {
        // Finishes a group that the previous piece left incomplete, because the loops below assume
        // that p starts at CCD 0.
        while (count > 0 && m_c != 0) {
            put(*p++);
            --count;
        }
        const int groups = count / N;
        int i0 = 0;
#if defined(__x86_64__)
        // The three stages share i0: AVX2 handles steps of 16 groups, SSE2 steps of 8 and the
        // scalar loop the rest. All of them index from the unchanged m_dst, which moves only once
        // at the end.
        if (avx2()) {
            if constexpr (N == 2)
                i0 = scatter2Avx2(p, groups, m_dst[0], m_dst[1]);
            else
                i0 = scatter4Avx2(p, groups, m_dst[0], m_dst[1], m_dst[2], m_dst[3]);
        }
#endif
#if defined(__SSE2__)
        // Eight groups at a time: split the words into their CCDs by halving lanes.
        for (; i0 + 8 <= groups; i0 += 8) {
            const unsigned short* q = p + i0 * N;
            if constexpr (N == 2) {
                const __m128i a = load8(q), b = load8(q + 8);
                store8(m_dst[0] + i0, lowHalves(a, b));
                store8Back(m_dst[1] - i0, highHalves(a, b));
            } else {
                const __m128i a = load8(q), b = load8(q + 8), c = load8(q + 16), d = load8(q + 24);
                // For four CCDs one split separates only even from odd CCDs. Splitting those
                // results a second time tells 0 from 2 and 1 from 3.
                const __m128i even0 = lowHalves(a, b), even1 = lowHalves(c, d); // CCDs 0, 2, 0, 2 ...
                const __m128i odd0 = highHalves(a, b), odd1 = highHalves(c, d); // CCDs 1, 3, 1, 3 ...
                store8(m_dst[0] + i0, lowHalves(even0, even1));
                store8Back(m_dst[1] - i0, lowHalves(odd0, odd1));
                store8(m_dst[2] + i0, highHalves(even0, even1));
                store8Back(m_dst[3] - i0, highHalves(odd0, odd1));
            }
        }
#endif
        for (int c = 0; c < N; ++c) {
            unsigned short* d = m_dst[c];
            const unsigned short* s = p + c;
            if (c % 2 == 0)
                for (int i = i0; i < groups; ++i)
                    d[i] = s[i * N];
            else
                for (int i = i0; i < groups; ++i)
                    d[-i] = s[i * N];
            // Advances past all groups at once, including those written by the vector loops.
            m_dst[c] = (c % 2 == 0) ? d + groups : d - groups;
        }
        p += groups * N;
        // A partial group at the end leaves m_c above 0, and the next run() continues from there.
        for (count -= groups * N; count > 0; --count)
            put(*p++);
    }

    unsigned short* m_dst[4] = {};
    int m_n;
    int m_c = 0;
};

// Number of leading non-zero words; blocks without a zero are passed whole.
int nonZeroRun(const unsigned short* p, int n)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 32 <= n; i += 32) {
        const __m128i z0 = _mm_or_si128(_mm_cmpeq_epi16(load8(p + i), zero), _mm_cmpeq_epi16(load8(p + i + 8), zero));
        const __m128i z1 =
            _mm_or_si128(_mm_cmpeq_epi16(load8(p + i + 16), zero), _mm_cmpeq_epi16(load8(p + i + 24), zero));
        if (_mm_movemask_epi8(_mm_or_si128(z0, z1)) != 0)
            break;
    }
#else
    constexpr std::uint64_t ones = 0x0001000100010001ULL;
    constexpr std::uint64_t highs = 0x8000800080008000ULL;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, p + i, sizeof a);
        std::memcpy(&b, p + i + 4, sizeof b);
        // Subtracting one from each 16-bit lane sets the top bit of a lane that was zero, while ~a
        // masks lanes whose top bit was already set. A borrow can mark a neighbouring lane too,
        // but only if some lane really is zero, so the test for any zero is exact.
        if (((a - ones) & ~a & highs) | ((b - ones) & ~b & highs))
            break;
    }
#endif
    // Finds the exact position inside the block that stopped the loop above, and handles the tail.
    while (i < n && p[i] != 0)
        ++i;
    return i;
}

// Copies the leading non-zero words of src (at most n) to dst and returns their number: the scan
// for the column's end and the copy into the ring in one pass.
int copyNonZero(const unsigned short* src, unsigned short* dst, int n)
{
    int i = 0;
#if defined(__x86_64__)
    // The narrower loops go on from the AVX2 result, so a zero in a 64-word block is narrowed down
    // to 32 words and then to the single word.
    if (avx2())
        i = copyNonZeroAvx2(src, dst, n);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 32 <= n; i += 32) {
        const __m128i a = load8(src + i), b = load8(src + i + 8), c = load8(src + i + 16), d = load8(src + i + 24);
        const __m128i z = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)),
                                       _mm_or_si128(_mm_cmpeq_epi16(c, zero), _mm_cmpeq_epi16(d, zero)));
        if (_mm_movemask_epi8(z) != 0)
            break;
        store8(dst + i, a);
        store8(dst + i + 8, b);
        store8(dst + i + 16, c);
        store8(dst + i + 24, d);
    }
#endif
    // Stops at the zero without copying it; the caller has to deal with the delimiter.
    for (; i < n && src[i] != 0; ++i)
        dst[i] = src[i];
    return i;
}

} // namespace

ImgStream::ImgStream()
{
    // Without a sensor length the ring and the column buffer stay empty. init() deletes
    // m_sensorRow first, so that member needs a null default before either constructor's body
    // runs.
    init(0, 0, 0);
}

ImgStream::ImgStream(int sensorLen, int capColN, int ccdCount)
{
    init(sensorLen, capColN, ccdCount);
}

ImgStream::~ImgStream()
{
    delete[] m_sensorRow;
}

// Resets everything, so an object can be reused for the next capture. Returns 0, -1 when the sizes
// are negative, too large or refused by the ring, and -2 when the column buffer cannot be
// allocated.
int ImgStream::init(int sensorLen, int capColN, int ccdCount)
{
    m_readState = READSTATE_INIT;
    m_sensorLen = sensorLen;
    m_capColN = capColN;
    m_ccdCount = ccdCount;
    delete[] m_sensorRow;
    m_sensorRow = nullptr;
    m_wordCount = 0;
    m_colStartPos = 0;
    m_zeroCount = 0;
    // Indices must exceed the last one, so the first acceptable column is 1. That keeps 0 free to
    // mean "no column finished" in the push functions.
    m_lastColIdx = 0;
    m_missingCols.clear();
    m_errs = Errors();

    // Multiplied in 64 bits so that the range check sees the true product instead of an overflowed
    // int.
    const long long words = static_cast<long long>(sensorLen) * capColN;
    int rc = -1;
    if (sensorLen >= 0 && capColN >= 0 && words < INT_MAX)
        rc = m_buf.init(static_cast<int>(words));
    if (rc != 0) {
        // Falls back to an empty ring, so later calls do not work on a buffer of the wrong size.
        m_buf.init(0);
        VLOG(LS_ERR, "ImgStream::init() failed: b_buf.init() err: %d. m_sensorLen: %d, m_capColN: %d.", rc,
             sensorLen, capColN);
        return -1;
    }
    if (words >= 1) {
        m_sensorRow = new (std::nothrow) unsigned short[static_cast<unsigned>(sensorLen)]();
        if (!m_sensorRow) {
            VLOG(LS_FATAL, "m_sensorRow alloc failed!");
            return -2;
        }
    }
    return 0;
}

void ImgStream::startColumn()
{
    // The index of the column's first word; this relies on m_wordCount already including the
    // current word.
    m_colStartPos = m_wordCount - 1;
    m_zeroCount = 0;
    m_readState = READSTATE_IMGDATA;
}

void ImgStream::waitForData()
{
    m_zeroCount = 0;
    m_readState = READSTATE_WAITING_IMGDATA;
}

// Returns true for the first ten calls, the eleventh logs the notice, and later ones are silent.
// The counter itself goes on, so printErrs still shows the full number.
bool ImgStream::countLimited(int& counter, const char* name)
{
    const int before = counter++;
    if (before == kPrintLimit)
        VLOG(LS_WARN, "Errtype: %s print-limit full.", name);
    return before < kPrintLimit;
}

// Handles the words that change or check the state. Returns the index of a column just finished, 0
// when there is none, and -1 for an invalid state.
int ImgStream::pushSlow(unsigned short word)
{
    const int wc = static_cast<int>(m_wordCount);
    switch (m_readState) {
    case READSTATE_INIT:
        if (word != 0) {
            startColumn();
        } else {
            VLOG(LS_WARN, "[%d] READSTATE_INIT: first received pixel was zero.", wc);
            // This leading zero is not counted, so a single one does not show up as extraZeros
            // later.
            waitForData();
        }
        return 0;
    case READSTATE_IMGDATA: // a non-zero word took the inline path
        m_zeroCount = 1;
        m_readState = READSTATE_ZEROS;
        return 0;
    case READSTATE_ZEROS:
        // The delimiter was shorter than one zero per CCD. What came before is given up and this
        // word opens a new column; the old words may stay in the ring, as makeimgCol keeps only
        // the newest m_sensorLen.
        if (word != 0) {
            if (countLimited(m_errs.brokenDelimiter, "brokenDelimiter"))
                VLOG(LS_WARN, "[%d] READSTATE_ZEROS: got: %d != 0 when expecting more zeros. Got: %d, exp: %d.", wc,
                     word, m_zeroCount, m_ccdCount);
            startColumn();
            return 0;
        }
        ++m_zeroCount;
        if (m_zeroCount < m_ccdCount)
            return 0;
        if (m_zeroCount > m_ccdCount) {
            VLOG(LS_ERR, "[%d] READSTATE_ZEROS: invalid condition, discarding data.", wc);
            startColumn();
            return 0;
        }
        return completeColumn();
    case READSTATE_WAITING_IMGDATA:
        if (word == 0) {
            ++m_zeroCount;
            return 0;
        }
        // Zeros beyond the delimiter do no harm to the columns; they are reported once, when data
        // returns.
        if (m_zeroCount > 0 && countLimited(m_errs.extraZeros, "extraZeros"))
            VLOG(LS_WARN, "[%d] READSTATE_WAITING_IMGDATA: got %d zeros before imgdata.", wc, m_zeroCount);
        startColumn();
        return 0;
    default:
        VLOG(LS_ERR, "Invalid readstate");
        return -1;
    }
}

int ImgStream::completeColumn()
{
    const int wc = static_cast<int>(m_wordCount);
    // The unsigned 32-bit difference stays right when the word counter wraps: a start of
    // 0xFFFFFFFE and a count of 5 give 7.
    const long long len = static_cast<std::uint32_t>(m_wordCount - m_colStartPos);
    // Only an exact length is accepted, since the index and status words are found by their
    // distance from the end. A column dropped here leaves m_lastColIdx alone and is recorded as
    // missing once a later one validates.
    if (len > m_sensorLen) {
        if (countLimited(m_errs.excessPixels, "excessPixels"))
            VLOG(LS_WARN, "[%d] READSTATE_ZEROS: %d pixels too many in partial col. Moving startpos to: %d.", wc,
                 static_cast<int>(len - m_sensorLen), static_cast<int>(m_colStartPos));
        waitForData();
        return 0;
    }
    if (len < m_sensorLen) {
        if (countLimited(m_errs.missingPixels, "missingPixels"))
            VLOG(LS_WARN,
                 "READSTATE_ZEROS: [%d] not enough data in partial col, m_streamLen:%d, m_buf.size(): %d. "
                 "Discarding all partial col pixels.",
                 wc, static_cast<int>(len), m_buf.size());
        waitForData();
        return 0;
    }
    int result = 0;
    if (!validateColumn()) {
        if (countLimited(m_errs.invCols, "invCols"))
            VLOG(LS_WARN, "[%d] READSTATE_ZEROS: discarded invalid col, stream begin pos: %d.", wc,
                 static_cast<int>(m_colStartPos));
    } else {
        int colIdx = 0;
        const int rc = makeimgCol(colIdx);
        if (rc != 0) {
            if (countLimited(m_errs.makeErr, "makeErr"))
                VLOG(LS_ERR, "[%d] READSTATE_ZEROS: makeimgCol() err: %d.", wc, rc);
        } else {
            // Moves on only after the column was really built, so a failed one does not raise the
            // limit for the next.
            m_lastColIdx = colIdx;
            result = colIdx;
        }
    }
    // Reached for good and rejected columns alike: the next non-zero word starts a new column.
    waitForData();
    return result;
}

// Checks the newest words in the ring, counted back from the write position. With 4 CCDs the
// column indices are the four words from 24 back and the status words the four from 16 back.
// Besides checking, it records the gap to the previous column.
bool ImgStream::validateColumn()
{
    const int wc = static_cast<int>(m_wordCount);
    const long long n = m_ccdCount;
    const long long a = m_buf.size();
    const long long cap = m_buf.capacity();
    if (a - m_sensorLen < 0) {
        VLOG(LS_ERR, "invalid streampos: %d, m_sensorLen: %d, bufcap: %d.", static_cast<int>(a - m_sensorLen),
             m_sensorLen, static_cast<int>(cap));
        return false;
    }
    // off counts from the oldest stored word; the whole group of n words starting there must fit.
    auto inRing = [&](long long off) { return off >= 0 && off < cap && off + n - 1 >= 0 && off + n - 1 < cap; };
    if (!inRing(a - 6 * n)) {
        VLOG(LS_ERR, "invalid colidxpos: %d, bufcap: %d.", static_cast<int>(a - 6 * n), static_cast<int>(cap));
        return false;
    }
    if (!inRing(a - 4 * n)) {
        VLOG(LS_ERR, "invalid statuspos: %d, bufcap: %d.", static_cast<int>(a - 4 * n), static_cast<int>(cap));
        return false;
    }
    // Both offsets lie inside the stored words, so every slot below is at most 6n < m_slots back.
    const int wp = m_buf.writePos();
    const int ni = static_cast<int>(n);
    for (int i = 0; i < ni; ++i) {
        // The expected ids are 1 and 2 for two CCDs and 1, 2, 4, 5 for four; 3 is left out.
        int exp = i + 1;
        if (i >= 2) {
            if (ni != 4) {
                VLOG(LS_WARN, "Unsupported ccdcount!");
                return false;
            }
            exp = i + 2;
        }
        const unsigned short status = m_buf.at(m_buf.wrap(wp, -4 * ni + i));
        const int id = (status & STATUS_CCDID) >> kStatusCcdIdShift;
        if (id != exp) {
            VLOG(LS_WARN, "validateColumn(): [%d] ccdid mismatch of ccd%d: got %d, exp: %d.", wc, i, id, exp);
            ++m_errs.ccdid;
            return false;
        }
    }
    // Every CCD sends its own copy of the column index. A difference means the words do not belong
    // to one column.
    const int c = m_buf.at(m_buf.wrap(wp, -6 * ni));
    for (int j = 1; j < ni; ++j) {
        const int cj = m_buf.at(m_buf.wrap(wp, -6 * ni + j));
        if (cj != c) {
            VLOG(LS_WARN, "validateColumn(): [%d] colidx mismatch, ccdid[%d], got vs exp: %d vs %d.", wc, j, cj, c);
            ++m_errs.colidxMismatch;
            return false;
        }
    }
    // Equal counts as too small, so a column sent twice is accepted only once.
    if (c <= m_lastColIdx) {
        VLOG(LS_WARN, "validateColumn(): got coldix: %d, last: %d.", c, m_lastColIdx);
        ++m_errs.colidxTooSmall;
        return false;
    }
    // After column 7, an index of 10 records 8 and 9 as missing and adds 2 to the counter.
    for (int missing = m_lastColIdx + 1; missing < c; ++missing) {
        m_missingCols.push_back(missing);
        ++m_errs.colidxMissing;
    }
    return true;
}

// Expects a column that validateColumn accepted. Returns 0 with the index in colIdx, or a negative
// value, in which case m_sensorRow is unchanged.
int ImgStream::makeimgCol(int& colIdx)
{
    const int a = m_buf.size();
    if (a < m_sensorLen) {
        VLOG(LS_ERR, "ImgStream: Not enough data: buf.size: %d, sensorLen: %d.", a, m_sensorLen);
        return -1;
    }
    // Validation let only two or four CCDs through; the column buffer exists whenever the ring does.
    if (m_ccdCount < 1 || m_ccdCount > 4 || !m_sensorRow)
        return -2;
    // Discards leftovers of rejected columns, so that the read position is the first word of this
    // column.
    m_buf.drop(a - m_sensorLen);
    const int n = m_ccdCount;
    // The same word validateColumn read 6 * n back from the end, now addressed from the front.
    colIdx = m_buf.at(m_buf.wrap(m_buf.readPos(), m_sensorLen - 6 * n));

    // The column lies in at most two runs of the ring: up to its end, then from its start.
    ColumnScatter scatter(m_sensorRow, n, m_sensorLen);
    const int rp = m_buf.readPos();
    // With 100 slots, read position 90 and 24 words, the runs are 10 and 14 words long. Ten is not
    // a multiple of four, which is why the scatter has to carry a split group over.
    const int first = m_sensorLen < m_buf.slots() - rp ? m_sensorLen : m_buf.slots() - rp;
    scatter.run(m_buf.data() + rp, first);
    scatter.run(m_buf.data(), m_sensorLen - first);
    // Empties the ring for the next column; the finished pixels stay in m_sensorRow.
    m_buf.clear();
    return 0;
}

// Returns as soon as a column is finished or an error occurs, even if words remain. The caller
// then continues at words + consumed; a result of 0 means all were used up.
int ImgStream::pushPixels(const unsigned short* words, int count, int& consumed)
{
    consumed = 0;
    while (consumed < count) {
        if (m_readState == READSTATE_IMGDATA) {
            int run = 0;
            // Without a ring the words are only counted, which keeps the state and the error
            // counters working.
            if (m_buf.slots() == 0) {
                run = nonZeroRun(words + consumed, count - consumed);
            } else {
                // Image words go straight into the ring, up to its end at a time.
                for (;;) {
                    const int left = count - consumed - run;
                    // A copy cannot go past the physical end of the ring, so a longer run takes
                    // another turn. writeRoom() must be above 0 whenever the ring has slots, or
                    // this loop would not end.
                    const int room = left < m_buf.writeRoom() ? left : m_buf.writeRoom();
                    const int k = copyNonZero(words + consumed + run, m_buf.writeSlot(), room);
                    m_buf.commit(k);
                    run += k;
                    // Fewer words than there was room for means a zero came up; otherwise the
                    // input may be used up. If neither holds, the ring's end was reached and
                    // copying goes on at its start.
                    if (k < room || run == count - consumed)
                        break;
                }
            }
            if (run > 0) {
                // completeColumn derives the column's length from this counter, so the bulk path
                // has to advance it as well.
                m_wordCount += static_cast<std::uint32_t>(run);
                consumed += run;
                continue;
            }
        }
        // Reached with a zero, or with any word outside READSTATE_IMGDATA.
        const int r = pushPixel(words[consumed++]);
        if (r != 0)
            return r;
    }
    return 0;
}

bool ImgStream::isErrs() const
{
    const Errors& e = m_errs;
    // Missing columns count as errors too, although the column that revealed them was accepted.
    return e.ccdid || e.colidxMismatch || e.colidxTooSmall || e.colidxMissing || e.brokenDelimiter ||
           e.excessPixels || e.missingPixels || e.invCols || e.makeErr || e.extraZeros;
}

int ImgStream::printErrs(char* buf, int size) const
{
    // A null or empty buffer is left alone. A text that is too long is cut to size and still
    // terminated; the result is 0 in every case.
    if (!buf || size <= 0)
        return 0;
    const Errors& e = m_errs;
    std::snprintf(buf, static_cast<std::size_t>(size),
                  "\nccdid:\t%d\ncolidxMismatch:\t%d\ncolidxTooSmall:\t%d\ncolidxMissing:\t%d\nbrokenDelimiter:\t%d\n"
                  "excessPixels:\t%d\nmissingPixels:\t%d\ninvCols:\t%d\nmakeErr:\t%d\nextraZeros:\t%d.\n",
                  e.ccdid, e.colidxMismatch, e.colidxTooSmall, e.colidxMissing, e.brokenDelimiter, e.excessPixels,
                  e.missingPixels, e.invCols, e.makeErr, e.extraZeros);
    return 0;
}

unsigned short getstatuspixel(const imgt::ImageT2<unsigned short>& img, int x, int ccd, int ccdH)
{
    if (ccdH <= 0)
        return 0;
    const int h = img.h();
    const int n = h / ccdH;
    // CCD 0 lies in the lowest block. Even CCDs have the word in the fourth row from the top of
    // their block, odd ones in the fourth from the bottom: with four blocks of 100 rows the rows
    // are 303, 296, 103 and 96.
    const long long row = (ccd % 2 == 0) ? static_cast<long long>(n - ccd - 1) * ccdH + 3
                                         : static_cast<long long>(n - ccd) * ccdH - 4;
    // Also catches CCD numbers the image has no block for. The 0 returned cannot be told from a
    // status word that is 0.
    if (x < 0 || x >= img.w() || row < 0 || row >= h)
        return 0;
    // Rows are stepped by the stored row length, which can differ from the visible width.
    return img.origin()[row * static_cast<long long>(img.dataRowLength()) + x];
}

bool isImageRow(int row, int ccdH, int tail)
{
    if (ccdH <= 0)
        return false;
    const int q = row / ccdH;
    const int r = row % ccdH;
    // Odd blocks have their tail rows at the top, even ones at the bottom, so the tails of blocks
    // 0 and 1 adjoin. With 100 rows per block and a tail of 6, rows 94 to 105 are not image rows,
    // while 93 and 106 are. row must not be negative.
    return (q % 2 != 0) ? r >= tail : r < ccdH - tail;
}

} // namespace vexil::sensor::z4
