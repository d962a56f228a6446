/*
 * Changes the detail of an image region scale by scale and then fits the result back into the
 * region's former brightness range. run() checks the input and guards against exceptions;
 * runSteps() copies the region, splits it into ever smaller levels plus difference images, lets
 * Scratch adjust the top and weight the differences, and rebuilds from coarse to fine. A lookup
 * table made from two histograms finally writes the region into the image. Scratch holds the
 * intermediate images: init() must come before they are indexed, and run() empties them once the
 * steps end or fail. The median step has scalar, SSE2 and AVX2 forms that must give equal pixels.
 */
#include "legacy/imageprocess/diceEngine.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/VhException.h"
#include "imgt/cv/opencv/cvMat.h"
#include "imgt/histogram.h"
#include "imgt/lut.h"
#include "imgt/masked.h"
#include "imgt/simd.h"
#include "imgt/sweep.h"
#include "preprc2/dice1Filter.h"
#include "preprc2/filterLog.h"

namespace vexil::dice {

namespace {

using Clock = std::chrono::steady_clock;
using Hist = imgt::HistogramT<unsigned short>;

// Moves t to now, so successive calls time successive stages; pass a copy where the start has to
// be kept.
int msSince(Clock::time_point& t)
{
    const Clock::time_point now = Clock::now();
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
    t = now;
    return ms;
}

// Bilinear resize of the whole view of src into dst's view (OpenCV's linear interpolation).
void resizeLinear(const Image16& src, Image16& dst)
{
    // dst must already have its final size: cv::resize keeps an output buffer whose size and type
    // match, so the pixels land in dst's own view.
    const ::cv::Mat s = imgt::cv::viewHeader(src, CV_16UC1);
    ::cv::Mat d = imgt::cv::viewHeader(dst, CV_16UC1);
    ::cv::resize(s, d, d.size(), 0, 0, ::cv::INTER_LINEAR);
}

// Only allocates; the pixels come from a later resize. Rounding up turns 5 into 3 and keeps 1 at
// 1, so a non-empty image never halves to nothing.
Image16 halfOf(const Image16& img)
{
    return Image16(static_cast<unsigned long>((img.w() + 1) / 2), static_cast<unsigned long>((img.h() + 1) / 2));
}

// The histogram rectangle of a region: shrunk by m on every edge, not below minSize.
imgt::Rect shrunk(const imgt::Rect& r, int m, const imgt::Size& minSize)
{
    imgt::Rect out = r;
    if (m > 0)
        out.shrinkAllEdges(m, minSize);
    return out;
}

void makeHist(Hist& h, const Image16& img, const imgt::Rect& r, const imgt::ImageT2<unsigned char>& mask,
              const imgt::Rect& maskRect)
{
    // With a mask, only pixels whose mask value is 1 count. The two rectangles are separate
    // because the image and the mask may have different origins.
    if (mask.isEmpty())
        h.make(img, r);
    else
        h.makeMasked(img, r, mask, maskRect, static_cast<unsigned char>(1));
}

bool isOutOfMemory(const ::cv::Exception& e)
{
    // OpenCV reports a failed allocation with its own exception type, not std::bad_alloc; this
    // lets run() log both the same way.
    return e.code == ::cv::Error::StsNoMem;
}

} // namespace

// Both are kept as pointers and not owned, so the log and the settings must outlive this object.
Scratch::Scratch(LogBase& log, const preprc2::Dice1FilterBase& settings) : m_log(&log), m_settings(&settings) {}

Scratch::~Scratch() = default;

int Scratch::init()
{
    try {
        // Fills every slot with an empty image, which also drops leftovers of an earlier run.
        // Pixel buffers are allocated later, so memory can still run out after a successful
        // return.
        levels.assign(static_cast<std::size_t>(count), Image16());
        diffs.assign(static_cast<std::size_t>(count), ImageS16());
        rebuilt.assign(static_cast<std::size_t>(count), Image16());
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

void Scratch::freeall()
{
    work = Image16();
    result = Image16();
    // Clearing removes the slots themselves, so init() has to run again before a level is indexed.
    levels.clear();
    diffs.clear();
    rebuilt.clear();
    avg = Image16();
    half = Image16();
    diff = ImageS16();
}

Engine::Engine() : m_log(LogGlobal::get()) {}

Engine::Engine(LogBase& log) : m_log(&log) {}

Engine::~Engine() = default;

void Engine::construct(LogBase& log)
{
    // The log is not owned and must stay alive while the engine uses it.
    m_log = &log;
}

void Engine::logTimeTook(const char* stage, int ms, int line) const
{
    // The line is the caller's, so the log entry points to the stage that was timed.
    if (timingEnabled)
        m_log->print(LS_TRACE, "timing", __FILE__, line, LC_PREPRC, "-- Dice: %s: %d ms.", stage, ms);
}

// The true difference spans -65535 to 65535 but a short holds about half of that: 65535 - 0 is
// stored as 32767. Both b and out must be at least as large as a.
void Engine::subtractSat(const Image16& a, const Image16& b, ImageS16& out)
{
    for (int y = 0; y < a.h(); ++y) {
        const unsigned short* pa = &a.at(0, static_cast<unsigned long>(y));
        const unsigned short* pb = &b.at(0, static_cast<unsigned long>(y));
        short* po = &out.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < a.w(); ++x)
            po[x] = static_cast<short>(std::clamp(static_cast<int>(pa[x]) - static_cast<int>(pb[x]), -32768, 32767));
    }
}

// Undoes subtractSat exactly where that did not clamp. Once differences have been changed the sum
// can leave the pixel range, so 100 + -300 gives 0.
void Engine::addSat(Image16& a, const ImageS16& d)
{
    for (int y = 0; y < a.h(); ++y) {
        unsigned short* pa = &a.at(0, static_cast<unsigned long>(y));
        const short* pd = &d.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < a.w(); ++x)
            pa[x] =
                static_cast<unsigned short>(std::clamp(static_cast<int>(pa[x]) + static_cast<int>(pd[x]), 0, 65535));
    }
}

void Engine::averageFilter16U(const Image16& src, Image16& dst)
{
    const int w = src.w();
    const int h = src.h();
    // A buffer of the right size is reused. dst must not be src, because each row still reads the
    // source row above, which would already be overwritten.
    if (dst.w() != w || dst.h() != h)
        dst = Image16(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // The edge pixels below are written without a size test, so an empty image has to leave here.
    if (w == 0 || h == 0)
        return;
    // Column sums reach 3 x 65535 and their triples 589815, too much for 16 bits.
    std::vector<std::uint32_t> col(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        // Column sums over the rows that exist, then row sums over the columns that exist.
        const unsigned short* mid = &src.at(0, static_cast<unsigned long>(y));
        const unsigned short* up = y > 0 ? &src.at(0, static_cast<unsigned long>(y - 1)) : nullptr;
        const unsigned short* down = y + 1 < h ? &src.at(0, static_cast<unsigned long>(y + 1)) : nullptr;
        // Only existing rows count in the divisor, so borders are true means and not darkened by
        // absent neighbours.
        const int rows = 1 + (up ? 1 : 0) + (down ? 1 : 0);
        for (int x = 0; x < w; ++x)
            col[static_cast<std::size_t>(x)] = mid[x];
        if (up)
            for (int x = 0; x < w; ++x)
                col[static_cast<std::size_t>(x)] += up[x];
        if (down)
            for (int x = 0; x < w; ++x)
                col[static_cast<std::size_t>(x)] += down[x];
        unsigned short* out = &dst.at(0, static_cast<unsigned long>(y));
        const std::uint32_t* c = col.data();
        // Sums of at most 9 x 65535 are exact in float, and the rounded quotient never reaches the next
        // integer, so the float floor is the integer quotient; float keeps the loop vectorisable.
        const float inner = static_cast<float>(3 * rows);
        for (int x = 1; x + 1 < w; ++x)
            out[x] = static_cast<unsigned short>(static_cast<float>(c[x - 1] + c[x] + c[x + 1]) / inner);
        // An edge column has one horizontal neighbour, or none in a one-column image. A corner of
        // a larger image thus averages 2 x 2 = 4 pixels.
        const int edgeCount = rows * (w > 1 ? 2 : 1);
        out[0] = static_cast<unsigned short>((c[0] + (w > 1 ? c[1] : 0)) / static_cast<std::uint32_t>(edgeCount));
        if (w > 1)
            out[w - 1] = static_cast<unsigned short>((c[w - 1] + c[w - 2]) / static_cast<std::uint32_t>(edgeCount));
    }
}

namespace {

// The median step of the pixels x0 .. n-1 of a row over the row below, into out (which may be the row:
// pixel x is written after x + 1 was read).
inline void medianRowScalar(const short* row, const short* below, int x0, int n, double half, short* out)
{
    // n is one less than the row length, since x + 1 is read. Example with half 0.25: a = 100, b =
    // 10, c = 12, d = 14 gives m2 = 12 + 14 = 26 and off = 87. As 87 exceeds 26 x 0.25 = 6.5, the
    // pixel becomes 13.
    for (int x = x0; x < n; ++x) {
        const int a = row[x];
        const int b = row[x + 1];
        const int c = below[x];
        const int d = below[x + 1];
        // The middle two of four values: the larger of the two minima and the smaller of the maxima.
        const int m2 = std::max(std::min(a, b), std::min(c, d)) + std::min(std::max(a, b), std::max(c, d));
        const int off = (2 * a - m2) >> 1; // floor(a - M), M = m2 / 2
        out[x] = std::abs(off) > std::abs(m2) * half ? static_cast<short>(m2 >> 1) : static_cast<short>(a);
    }
}

#ifdef __SSE2__
// SSE2 has no sign-extending load of 16 to 32 bits. Pairing each value with itself and shifting
// right arithmetically by 16 leaves it with its sign.
inline __m128i widen(__m128i v, bool high)
{
    return _mm_srai_epi32(high ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v), 16);
}

inline __m128i abs32(__m128i v)
{
    // s is 0 for positive lanes and -1 for negative ones, where xor and subtraction negate: -5
    // becomes 4, then 5.
    const __m128i s = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, s), s);
}

// |off| > |m2| * half for four lanes, compared in double as the scalar rule does.
inline __m128i farFromMean(__m128i off, __m128i m2, __m128d half)
{
    const __m128i ao = abs32(off);
    const __m128i am = abs32(m2);
    const __m128d lo = _mm_cmpgt_pd(_mm_cvtepi32_pd(ao), _mm_mul_pd(_mm_cvtepi32_pd(am), half));
    // The conversion to double takes only the lower two lanes, so the upper pair is shifted down
    // first.
    const __m128d hi = _mm_cmpgt_pd(_mm_cvtepi32_pd(_mm_srli_si128(ao, 8)),
                                    _mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(am, 8)), half));
    // Each 64-bit comparison result is all ones or all zeros, so its lower 32 bits suffice; the
    // shuffle gathers those four in lane order.
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
}

// Eight pixels per step; returns the pixels done. out may be the row, as above.
int medianRowSse2(const short* row, const short* below, int n, double half, short* out)
{
    const __m128d h = _mm_set1_pd(half);
    int x = 0;
    // The load at x + 1 ends at index x + 8, at most n, which is the row's last pixel. All loads
    // of a step precede its store, and the next step starts beyond the stored pixels, so working
    // in place is sound.
    for (; x + 8 <= n; x += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x + 1));
        const __m128i midLo = _mm_max_epi16(_mm_min_epi16(a, b), _mm_min_epi16(c, d));
        const __m128i midHi = _mm_min_epi16(_mm_max_epi16(a, b), _mm_max_epi16(c, d));
        __m128i res[2];
        for (int k = 0; k < 2; ++k) {
            const bool high = k == 1;
            const __m128i a32 = widen(a, high);
            const __m128i m2 = _mm_add_epi32(widen(midLo, high), widen(midHi, high));
            // 2a - m2 can reach 131070 in magnitude, hence the 32-bit lanes.
            const __m128i off = _mm_srai_epi32(_mm_sub_epi32(_mm_add_epi32(a32, a32), m2), 1);
            const __m128i far = farFromMean(off, m2, h);
            const __m128i mean = _mm_srai_epi32(m2, 1);
            // Selects without a branch: the mean where the mask is set, the original pixel
            // elsewhere.
            res[k] = _mm_or_si128(_mm_and_si128(far, mean), _mm_andnot_si128(far, a32));
        }
        // Both candidates fit in a short, so the saturating pack loses nothing.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(res[0], res[1]));
    }
    return x;
}
#endif

#if defined(__x86_64__)
// |off| > |m2| * half for eight lanes in double, as a mask of eight 32-bit lanes.
IMGT_SIMD_TARGET_AVX2 inline __m256i farFromMean8(__m256i off, __m256i m2, __m256d half)
{
    const __m256i ao = _mm256_abs_epi32(off);
    const __m256i am = _mm256_abs_epi32(m2);
    // The ordered comparison is false for a NaN factor, as the scalar > is, so such a factor
    // leaves the pixels unchanged.
    const __m256d lo = _mm256_cmp_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(ao)),
                                     _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(am)), half), _CMP_GT_OQ);
    const __m256d hi = _mm256_cmp_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(ao, 1)),
                                     _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(am, 1)), half),
                                     _CMP_GT_OQ);
    // The low halves of the 64-bit masks, in lane order.
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i l = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(lo), pick);
    const __m256i h = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(hi), pick);
    // Each permuted vector carries its four results in the lower half; 0x20 joins the lower half
    // of l and that of h into lanes 0 to 7.
    return _mm256_permute2x128_si256(l, h, 0x20);
}

// A factor half = H / 2^k (H whole, up to 2^14, k up to 14): |m2| * half is then exact in double,
// and |off| > |m2| * half is |off| 2^k > |m2| H in 32-bit integers (|off| < 2^16, |m2| <= 2^16).
struct DyadicHalf {
    int k = -1; // -1: half is not of that form
    int H = 0;
};

DyadicHalf dyadic(double half)
{
    DyadicHalf d;
    // Scaling a half beyond the range by 2^k could overflow, an exception that the pixel rule need not
    // raise: such halves (and NaN) are no dyadic ones, told apart with quiet comparisons.
    if (!std::isgreaterequal(half, 0.0) || !std::islessequal(half, 16384.0))
        return d;
    for (int k = 0; k <= 14; ++k) {
        const double v = std::ldexp(half, k);
        // The smallest fitting k wins. A half of 0.25 gives 0.25, 0.5, then 1, so k = 2 and H = 1,
        // while 0.15 is never whole and keeps k at -1.
        if (v >= 0 && v <= 16384 && v == std::floor(v)) {
            d.k = k;
            d.H = static_cast<int>(v);
            break;
        }
    }
    return d;
}

// |off| 2^k > |m2| H for eight lanes.
IMGT_SIMD_TARGET_AVX2 inline __m256i farFromMeanExact8(__m256i off, __m256i m2, __m128i k, __m256i H)
{
    // The limits on k and H keep both sides within 2^30, so neither the shift nor the 32-bit
    // product overflows.
    return _mm256_cmpgt_epi32(_mm256_sll_epi32(_mm256_abs_epi32(off), k),
                              _mm256_mullo_epi32(_mm256_abs_epi32(m2), H));
}

// medianRowSse2's steps, sixteen pixels a step; the comparison in integers for a dyadic half.
IMGT_SIMD_TARGET_AVX2 int medianRowAvx2(const short* row, const short* below, int n, double half, DyadicHalf dy,
                                        short* out)
{
    const __m256d hv = _mm256_set1_pd(half);
    // For a half that is not dyadic the count is unused, and 0 merely stands in for -1.
    const __m128i kv = _mm_cvtsi32_si128(dy.k < 0 ? 0 : dy.k);
    const __m256i Hv = _mm256_set1_epi32(dy.H);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + x));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + x + 1));
        const __m256i midLo = _mm256_max_epi16(_mm256_min_epi16(a, b), _mm256_min_epi16(c, d));
        const __m256i midHi = _mm256_min_epi16(_mm256_max_epi16(a, b), _mm256_max_epi16(c, d));
        // Eight pixels at a time in 32 bits: the low, then the high half.
        const __m128i halves[2][3] = {
            {_mm256_castsi256_si128(a), _mm256_castsi256_si128(midLo), _mm256_castsi256_si128(midHi)},
            {_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(midLo, 1), _mm256_extracti128_si256(midHi, 1)}};
        __m256i res[2];
        for (int k = 0; k < 2; ++k) {
            const __m256i a32 = _mm256_cvtepi16_epi32(halves[k][0]);
            const __m256i m2 = _mm256_add_epi32(_mm256_cvtepi16_epi32(halves[k][1]), _mm256_cvtepi16_epi32(halves[k][2]));
            const __m256i off = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_add_epi32(a32, a32), m2), 1);
            // The integer test avoids the conversions to double and gives the same answer for a
            // dyadic half; other factors need the double comparison to agree with the scalar rule.
            const __m256i far = dy.k >= 0 ? farFromMeanExact8(off, m2, kv, Hv) : farFromMean8(off, m2, hv);
            res[k] = _mm256_blendv_epi8(a32, _mm256_srai_epi32(m2, 1), far);
        }
        // packs works within 128-bit lanes: put the four quarters back in order.
        const __m256i packed = _mm256_packs_epi32(res[0], res[1]);
        // The pack leaves the quarters as first low, second low, first high, second high; 0xd8
        // selects 0, 2, 1, 3 and so restores pixel order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(packed, 0xd8));
    }
    return x;
}
#endif

} // namespace

void Engine::medianFilter(ImageS16& img, double factor)
{
    const int w = img.w();
    const int h = img.h();
    // Each judgement needs a 2 x 2 block. For the same reason the last row and the last column
    // keep their values.
    if (w < 2 || h < 2)
        return;
    // The rows compare against m2, twice the mean, so the factor is halved to match.
    const double half = 0.5 * factor;
#if defined(__x86_64__)
    const DyadicHalf dy = dyadic(half);
    // Checked at run time, since the AVX2 code is built into every x86-64 binary whether or not
    // the processor supports it.
    const bool avx2 = imgt::simd::width() >= imgt::simd::Width::Avx2;
#endif
    for (int y = 0; y + 1 < h; ++y) {
        short* row = &img.at(0, static_cast<unsigned long>(y));
        const short* below = &img.at(0, static_cast<unsigned long>(y + 1));
        // A block's pixels are still unchanged when its corner is judged (only the corner changes and
        // later corners lie right or below), so the row is judged in place from left to right: pixel
        // x is written only after the pixels up to x + 1 were read.
        int x = 0;
#if defined(__x86_64__)
        // The widest form goes first and each narrower one takes what is left. For a width of 30,
        // 29 pixels are judged: 16 by AVX2, 8 by SSE2 and 5 by the scalar loop.
        if (avx2)
            x = medianRowAvx2(row, below, w - 1, half, dy, row);
#endif
#ifdef __SSE2__
        x += medianRowSse2(row + x, below + x, w - 1 - x, half, row + x);
#endif
        medianRowScalar(row, below, x, w - 1, half, row);
    }
}

Image16 Engine::convertTo16bit(const unsigned short* data, int stride, int, int x0, int y0, int w, int h) const
{
    Image16 out;
    // An empty image is the answer both to unusable arguments and to a failed allocation; only the
    // latter is logged.
    if (!data || w <= 0 || h <= 0)
        return out;
    try {
        out = Image16(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    } catch (const std::bad_alloc&) {
        FLOG(LS_FATAL, "DICE: Out Of Memory Error");
        return Image16();
    }
    // The stride counts pixels, not bytes. Widening before the multiplication keeps the offset of
    // a large image from overflowing int. The caller must keep the rectangle inside the buffer.
    for (int i = 0; i < h; ++i)
        std::copy_n(data + static_cast<std::ptrdiff_t>(y0 + i) * stride + x0, w,
                    &out.at(0, static_cast<unsigned long>(i)));
    return out;
}

int Engine::run(preprc2::Dice1FilterBase& settings, preprc2::MaskedImage<unsigned short>& image,
                Scratch& scratch) const
{
    // 0 means the region was not processed, 1 that the steps ran to their end.
    if (!settings.getEnabled())
        return 0;
    const Image16& img = image.image;
    if (img.isEmpty()) {
        FLOG(LS_ERR, "img to process is empty.");
        return 0;
    }
    const imgt::Rect roi = settings.roi;
    if (roi.empty()) {
        FLOG(LS_ERR, "Roi to process is empty.");
        return 0;
    }
    // Thrown ahead of the try block, so a region outside the image reaches the caller, whereas
    // exceptions from the steps are logged and become 0.
    if (!img.box().contains(roi))
        throw VH_EXCEPTION("Roi: %s not contained by image: %s.", roi.toStr().c_str(),
                           img.view().dims().toStr().c_str());

    // Micrometres to millimetres: 150 becomes 0.15.
    const double pixelMm = img.attrib().pixelUm / 1000.0;
    // Written as a negation so that NaN is reported too. This only warns; processing goes on.
    if (!(pixelMm > 0.0))
        FLOG(LS_WARN, "Invalid pixel size: %d mm", static_cast<int>(pixelMm));
    if (!image.mask.isEmpty() && roi != img.box())
        FLOG(LS_WARN, "Masking not fully supported unless full image is processed.");
    try {
        const int result = runSteps(settings, image, scratch, roi, pixelMm);
        scratch.freeall();
        return result;
    } catch (const std::bad_alloc&) {
        // bad_alloc and OpenCV's exception both derive from std::exception, so they must be caught
        // before it to get their own treatment.
        FLOG(LS_FATAL, "DICE: Out Of Memory Error");
    } catch (const ::cv::Exception& e) {
        if (isOutOfMemory(e))
            FLOG(LS_FATAL, "DICE: Out Of Memory Error");
        else
            scratch.logError(e.what());
    } catch (const std::exception& e) {
        scratch.logError(e.what());
    } catch (...) {
        // Something that is not a std::exception carries no text to log.
        scratch.logError(nullptr);
    }
    // Failures release the intermediate images as well. The image is written only by the final
    // table step, so a failure before that leaves its pixels as they were.
    scratch.freeall();
    return 0;
}

int Engine::runSteps(preprc2::Dice1FilterBase& settings, preprc2::MaskedImage<unsigned short>& image,
                     Scratch& s, const imgt::Rect& roi, double pixelMm) const
{
    Image16& img = image.image;
    const imgt::ImageT2<unsigned char>& mask = image.mask;
    Clock::time_point t0 = Clock::now();
    const Clock::time_point start = t0;

    // Runs before the clip fractions and the margin are read, so that the values used below are
    // the validated ones.
    settings.validateConfig();
    const preprc2::LowHigh<double> clip = settings.restoreHistClip;
    // The margin is given in millimetres: 5 mm at 0.1 mm per pixel is 50 pixels.
    const int m = settings.restoreRoiMargin > 0.0 ? imgt::detail::saturateCast<int>(settings.restoreRoiMargin / pixelMm)
                                                  : 0;
    FLOG(LS_TRACE,
         "DICE input parameters: imgsize: %d x %d, pixelsizeMm %.3f, roi: %s, restoreHist log/high: %f %%/%f %%.",
         img.w(), img.h(), pixelMm, roi.toStr().c_str(), clip.low * 100.0, clip.high * 100.0);

    if (s.init() != 0) {
        FLOG(LS_FATAL, "DICE: Out Of Memory Error, imgs.init() failed.");
        return 0;
    }
    FLOG(LS_TRACE, "DICE: cols: [%d-%d], rows: [%d-%d].", roi.x(), roi.x() + roi.w(), roi.y(), roi.y() + roi.h());

    // Source statistics over the histogram rectangle; the maximum over the whole region.
    const imgt::Rect histRect = shrunk(roi, m, s.histMinSize(roi));
    Hist srcHist;
    makeHist(srcHist, img, histRect, mask, histRect);
    // The ceiling for the restored pixels. It covers the whole region, since the histogram may
    // leave out a margin that holds the brightest pixel.
    unsigned short srcTop = 0;
    if (!mask.isEmpty()) {
        imgt::ImageMaskedMax<unsigned short> f;
        f.findMasked(img, mask, 1, roi);
        srcTop = f.found ? f.max : 0;
    } else if (histRect == roi) {
        // With no margin the histogram already covers the region, and its last bin is taken as the
        // maximum, which saves a scan. This depends on the bins ending at the largest value
        // present.
        srcTop = static_cast<unsigned short>(srcHist.bins().size() - 1);
    } else {
        srcTop = imgt::findMax(img, roi);
    }
    // The unclipped range is used for logging only; the clipped one below drives the restoration.
    const imgt::MinMax<unsigned short> srcAll = srcHist.findMinMax(0.0, 0.0);
    const imgt::MinMax<unsigned short> src = srcHist.findMinMax(clip.low, clip.high);

    try {
        // Works on a copy, so the source pixels survive until the table is applied and can be kept
        // when the rebuilt range turns out flat.
        s.work = Image16(img, roi).cloneView();
    } catch (const std::bad_alloc&) {
        FLOG(LS_FATAL, "DICE: Out Of Memory Error: w: %d, h: %d.", roi.w(), roi.h());
        return 0;
    }
    logTimeTook("Preparations", msSince(t0), __LINE__);

    // At 2 the median runs here on the fine detail and again during the rebuild; at 1 it runs only
    // in the rebuild. Filtering the difference and adding it back leaves the smooth part
    // untouched.
    if (settings.usePepperMedian == 2) {
        FLOG(LS_TRACE, "DICE: double filter");
        averageFilter16U(s.work, s.avg);
        s.half = halfOf(s.work);
        resizeLinear(s.avg, s.half);
        resizeLinear(s.half, s.avg);
        s.diff = ImageS16(static_cast<unsigned long>(s.work.w()), static_cast<unsigned long>(s.work.h()));
        subtractSat(s.work, s.avg, s.diff);
        medianFilter(s.diff, settings.medianThFactor);
        addSat(s.avg, s.diff);
        s.work = s.avg;
        s.avg = Image16();
        s.half = Image16();
        s.diff = ImageS16();
    }

    s.setGains(pixelMm);
    s.levels[0] = s.work;
    s.work = Image16();
    logTimeTook("time1", msSince(t0), __LINE__);

    int n = 0;
    // The bound reserves the last slot for the top level. Afterwards n is both the index of the
    // top and the number of difference images; it stays 0 when the region is not split, and the
    // rebuild loop is then skipped.
    while (n + 1 < s.count && s.splits(s.levels[static_cast<std::size_t>(n)].view().dims(), n)) {
        Image16& level = s.levels[static_cast<std::size_t>(n)];
        // Smoothing before halving keeps fine detail from turning into false coarse patterns.
        averageFilter16U(level, s.avg);
        Image16 next = halfOf(level);
        resizeLinear(s.avg, next);
        // Enlarged again with the same resize the rebuild uses, so the difference holds just what
        // that resize loses: a level pixel of 1000 against an enlarged 900 stores 100, and adding
        // it back gives 1000.
        resizeLinear(next, s.avg);
        ImageS16 d(static_cast<unsigned long>(level.w()), static_cast<unsigned long>(level.h()));
        subtractSat(level, s.avg, d);
        s.diffs[static_cast<std::size_t>(n)] = d;
        s.levels[static_cast<std::size_t>(n + 1)] = next;
        // The difference and the smaller level now stand in for this one, so its slot is emptied
        // to limit memory.
        level = Image16();
        ++n;
    }
    s.avg = Image16();
    logTimeTook("time2", msSince(t0), __LINE__);

    Image16 top = s.levels[static_cast<std::size_t>(n)].cloneView();
    s.levels[static_cast<std::size_t>(n)] = Image16();
    s.adjustTop(top, n);
    s.rebuilt[static_cast<std::size_t>(n)] = top;
    // Goes from coarse to fine, because each level is enlarged from the finished one above it.
    for (int l = n - 1; l >= 0; --l) {
        ImageS16& d = s.diffs[static_cast<std::size_t>(l)];
        Image16 up(static_cast<unsigned long>(d.w()), static_cast<unsigned long>(d.h()));
        // The target takes its size from the difference image, which undoes the rounding in
        // halfOf: 5 went to 3 and returns to 5.
        resizeLinear(s.rebuilt[static_cast<std::size_t>(l + 1)], up);
        s.rebuilt[static_cast<std::size_t>(l + 1)] = Image16();
        s.weight(d, l);
        // Only the finest differences are filtered, and only after weighting, so the threshold
        // applies to the weighted values.
        if (l == 0 && settings.usePepperMedian > 0)
            medianFilter(d, settings.medianThFactor);
        addSat(up, d);
        d = ImageS16();
        s.rebuilt[static_cast<std::size_t>(l)] = up;
    }
    logTimeTook("time3", msSince(t0), __LINE__);
    s.result = s.rebuilt[0];
    s.rebuilt[0] = Image16();
    logTimeTook("time4", msSince(t0), __LINE__);

    // Range restoration: the clipped range of the rebuilt region onto that of the source region.
    const imgt::Rect r = shrunk(imgt::Rect(0, 0, roi.w(), roi.h()), m, s.histMinSize(roi));
    Hist dHist;
    // The mask is addressed in image coordinates: the source histogram's rectangle.
    makeHist(dHist, s.result, r, mask, histRect);
    const imgt::MinMax<unsigned short> dAll = dHist.findMinMax(0.0, 0.0);
    const imgt::MinMax<unsigned short> dClip = dHist.findMinMax(clip.low, clip.high);
    s.logRanges(Ranges{clip.low, clip.high, srcAll.min, srcTop, src.min, src.max, dAll.min, dAll.max, dClip.min,
                       dClip.max});
    logTimeTook("time5", msSince(t0), __LINE__);
    // Equal ends would make span 0 and the table below would divide by it.
    if (dClip.max == dClip.min) {
        // A flat rebuilt range has no scale to restore; the region keeps its source pixels.
        FLOG(LS_WARN, "- Range restoration: diced range is flat (%d), region left unchanged.", dClip.min);
        return 1;
    }

    const float cLo = dClip.min;
    const float span = static_cast<float>(dClip.max) - cLo;
    const float srcSpan = static_cast<float>(src.max) - static_cast<float>(src.min);
    const float srcLo = src.min;
    // One entry per 16-bit value, so each pixel has an entry. If the rebuilt range 1000..3000 maps
    // onto 500..1500, then 2000 gives 1000 / 2000 x 1000 + 500 = 1000.
    std::vector<unsigned short> table(65536);
    for (std::size_t v = 0; v < table.size(); ++v) {
        const float x = std::floor((static_cast<float>(v) - cLo) / span * srcSpan + srcLo);
        // Values outside the clipped range extend along the same line and are cut here, so no
        // pixel ends up brighter than the source maximum found above.
        table[v] = static_cast<unsigned short>(std::clamp(x, 0.0f, static_cast<float>(srcTop)));
    }
    imgt::LutT<unsigned short>(std::move(table)).applyTo(s.result, imgt::Rect::null(), img, roi.pos());
    logTimeTook("time6", msSince(t0), __LINE__);
    // msSince() overwrites its argument and start is const, so the total is measured through a
    // copy.
    Clock::time_point begin = start;
    logTimeTook("Totaltime", msSince(begin), __LINE__);
    return 1;
}

int Engine::rawEntryFailed(const char* what) const
{
    FLOG(LS_FATAL, "Exception caught: %s.", what);
    // Sets an exception apart from the 0 and 1 that run() returns.
    return -1;
}

void Engine::prepareRaw(preprc2::Dice1FilterBase& filter, unsigned short* data, int width, int height,
                        int pixelSizeUm, const imgt::RangeT<int>& columns, Image16& image)
{
    if (!data || width <= 0 || height <= 0)
        return; // the image entry reports the empty image
    // Wraps the caller's buffer by reference, so the processed pixels appear in it directly and it
    // must outlive the image.
    image = Image16(data, static_cast<unsigned long>(width), static_cast<unsigned long>(height), imgt::ByReference,
                    Image16::Attrib(pixelSizeUm, 65535, static_cast<std::size_t>(width)));
    // The column range excludes its end: 100 to 900 selects 800 columns over the full height.
    filter.setRoi(imgt::Rect(columns.begin, 0, columns.end - columns.begin, height));
}

} // namespace vexil::dice
