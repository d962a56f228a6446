/*
 * Filters 16-bit grey images in place, partly through a shared in-place FFT and partly by direct
 * arithmetic on neighbouring pixels. FFTprep selects a table for the calling thread, and the
 * transforms, div and wiener all take their length from it, so it has to run first on the same
 * thread. BandStopFilter does this itself and then transforms, edits and restores one window per
 * row. The level, vertical and stripe filters first measure the image around a row and then blend
 * or scale pixels by fading weights. Each filter checks its geometry before writing and leaves the
 * image alone when it does not fit.
 */
#include "legacy/imageprocess/LineFilters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace {

using U16 = unsigned short;

// The longest transform has 2^20 = 1048576 points; the array of tables is sized from this
// exponent.
constexpr int kMaxFftExponent = 20;

// The tables of one length: twiddle factors W_j = e^(-2 pi i j / L) for j < L/2 (in float, as the
// transform computes) and the bit-reversal permutation.
struct FftTable {
    int length = 0;
    float scale = 0;
    std::vector<COMPLEX> w;
    std::vector<std::uint32_t> reversed;
};

// Guards the slots of g_tables. A table is const once stored and its slot is not replaced, so a
// pointer handed out can be used without the lock.
std::mutex g_tablesMutex;
std::array<std::unique_ptr<const FftTable>, kMaxFftExponent + 1> g_tables;

// One selection per thread, so threads can run transforms of different lengths side by side. Null
// makes the functions that use it return without touching their data.
thread_local const FftTable* t_fft = nullptr;

// Builds the table for 2^n points on first use and shares it afterwards. The caller keeps n
// between 1 and kMaxFftExponent, since n is used as an index unchecked.
const FftTable* tableFor(int n)
{
    const std::lock_guard<std::mutex> lock(g_tablesMutex);
    std::unique_ptr<const FftTable>& slot = g_tables[static_cast<std::size_t>(n)];
    if (!slot) {
        auto t = std::make_unique<FftTable>();
        t->length = 1 << n;
        t->scale = 1.0f / static_cast<float>(t->length);
        const int half = t->length / 2;
        t->w.resize(static_cast<std::size_t>(half));
        for (int j = 0; j < half; ++j) {
            const float a = -2.0f * static_cast<float>(M_PI) * static_cast<float>(j) / static_cast<float>(t->length);
            t->w[static_cast<std::size_t>(j)] = {std::cos(a), std::sin(a)};
        }
        t->reversed.resize(static_cast<std::size_t>(t->length));
        // Mirrors the n index bits: for n = 3, index 1 (001) maps to 4 (100) and 3 (011) maps to 6
        // (110).
        for (std::uint32_t b = 0; b < static_cast<std::uint32_t>(t->length); ++b) {
            std::uint32_t d = 0;
            for (int k = 0; k < n; ++k)
                d |= ((b >> k) & 1u) << (n - 1 - k);
            t->reversed[b] = d;
        }
        // Stored only when complete, so a failed allocation leaves the slot empty and the next
        // call tries again.
        slot = std::move(t);
    }
    return slot.get();
}

inline COMPLEX mul(const COMPLEX& a, const COMPLEX& b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

void conjugate(COMPLEX* a, int length)
{
    for (int i = 0; i < length; ++i)
        a[i].im = -a[i].im;
}

// Drops the fraction and limits to 0..65535. The negated test also sends NaN to 0, whose
// conversion to an integer would be undefined.
U16 clampToU16(double v)
{
    if (!(v > 0))
        return 0;
    return v >= 65535.0 ? 65535 : static_cast<U16>(v);
}

std::size_t pixelCount(SIZE size)
{
    return static_cast<std::size_t>(size.cx) * static_cast<std::size_t>(size.cy);
}

bool usable(const unsigned short* img, SIZE size)
{
    return img && size.cx > 0 && size.cy > 0;
}

// ---- filterTranstomoStripes

constexpr int kStripes = 6;

// Quotient of two three-row means; a zero denominator leaves the stripe as it is.
double ratio(int a, int b)
{
    return b == 0 ? 1.0 : static_cast<double>(a) / b;
}

// Factor applied k pixels away from a stripe's centre: f up to the ramp, then fading towards 1 at
// the stripe's edge.
double stripeFactor(double f, int k, int ramp, int half)
{
    // With f = 1.2, ramp 16 and half 50, offsets 0 to 16 get 1.2, offset 33 gets 1.2 - 17 * 0.2 /
    // 50 = 1.132, and the last offset, 49, gets 1.068.
    return k < ramp ? f : f + (k - ramp) * (f - 1) / -half;
}

// The measurements as text: stripe centres, the three-row means around each stripe border with the
// ratios (x 1000), and the sampled row.
void writeTranstomoDump(const unsigned short* sampleRow, int x0, int columns, const int* pos,
                        const std::vector<std::array<int, 3>>& means, const double* p, const double* q)
{
    std::string text;
    char line[128];
    for (int j = 0; j < kStripes; ++j) {
        std::snprintf(line, sizeof line, "%d\t%d\n", j, x0 + pos[j]);
        text += line;
    }
    text += "bl\ts\tbr\tGpos\tGneg\n";
    // The first stripe has no left border mean, so its entry holds centre and right mean in the
    // first two places, and dashes fill the missing columns.
    std::snprintf(line, sizeof line, "-\t%d\t%d\t%d\t-\n", means[0][0], means[0][1], static_cast<int>(q[0] * 1000));
    text += line;
    for (int k = 1; k < kStripes; ++k) {
        std::snprintf(line, sizeof line, "%d\t%d\t%d\t%d\t%d\n", means[k][0], means[k][1], means[k][2],
                      static_cast<int>(p[k] * 1000), static_cast<int>(q[k] * 1000));
        text += line;
    }
    for (int c = 0; c < columns; ++c) {
        std::snprintf(line, sizeof line, "%d\t%d\n", x0 + c, sampleRow[c]);
        text += line;
    }
    // A fixed name in a shared folder: replaced, never written through a link.
    const std::string path = VexilIni::getDirTemp() + "transtomo.txt";
    utils::ReplacingFile out(path, utils::ReplacingFile::Links::Replace);
    if (!out.path().empty()) {
        std::ofstream os(out.path(), std::ios::binary | std::ios::trunc);
        os << text;
        // Closed before the test so that buffered text is flushed and a late write error shows in
        // fail(); only then is the file committed. A failure is logged and does not stop the
        // filter.
        os.close();
        if (!os.fail() && out.commit() == 0)
            return;
    }
    VLOG(LS_WARN, "Failed to write %s.", path.c_str());
}

} // namespace

// ---- FFT

void FFTprep(int n)
{
    // An exponent outside 1..20 clears the selection, so a later FFT returns its input unchanged
    // instead of using the previous length.
    t_fft = n >= 1 && n <= kMaxFftExponent ? tableFor(n) : nullptr;
}

// Radix-2 transform in place: samples are put in bit-reversed order, then combined in spans of 1,
// 2, 4 and so on. The array must hold as many elements as the selected length.
COMPLEX* FFT(COMPLEX* a)
{
    const FftTable* t = t_fft;
    if (!a || !t)
        return a;
    const int length = t->length;
    // The first and last index are their own mirror image and are skipped. Swapping only when b <
    // d handles each pair once; a second swap would undo the first.
    for (int b = 1; b < length - 1; ++b) {
        const int d = static_cast<int>(t->reversed[static_cast<std::size_t>(b)]);
        if (b < d)
            std::swap(a[b], a[d]);
    }
    const COMPLEX* w = t->w.data();
    // The step halves as the span doubles, so one table serves all stages: at length 8 the spans
    // 1, 2, 4 use steps 4, 2, 1.
    for (int span = 1, step = length / 2; span < length; span *= 2, step /= 2) {
        for (int g = 0; g < length; g += 2 * span) {
            COMPLEX* top = a + g;
            COMPLEX* bottom = top + span;
            for (int j = 0; j < span; ++j) {
                const COMPLEX tw = j == 0 ? COMPLEX{1.0f, 0.0f} : w[j * step];
                const COMPLEX x = mul(bottom[j], tw);
                // The lower half is written first because it needs the old value of top[j].
                bottom[j] = {top[j].re - x.re, top[j].im - x.im};
                top[j] = {top[j].re + x.re, top[j].im + x.im};
            }
        }
    }
    return a;
}

// Uses the forward transform for the inverse by conjugating before and after it. The scaling by 1
// / length makes FFT followed by iFFT return the input, up to rounding.
COMPLEX* iFFT(COMPLEX* a)
{
    const FftTable* t = t_fft;
    if (!a || !t)
        return a;
    for (int i = 0; i < t->length; ++i) {
        a[i].re *= t->scale;
        a[i].im *= t->scale;
    }
    conjugate(a, t->length);
    FFT(a);
    conjugate(a, t->length);
    return a;
}

// Divides element by element, multiplying by the conjugate of b and dividing by its squared
// magnitude: (4 + 2i) / (1 + i) gives 3 - i. A zero divisor yields 0, so no infinity or NaN arises
// from it.
void div(COMPLEX* a, const COMPLEX* b)
{
    const FftTable* t = t_fft;
    if (!a || !b || !t)
        return;
    for (int i = 0; i < t->length; ++i) {
        const float m = b[i].re * b[i].re + b[i].im * b[i].im;
        if (m == 0) {
            a[i] = {0.0f, 0.0f};
            continue;
        }
        a[i] = {(a[i].re * b[i].re + a[i].im * b[i].im) / m, (a[i].im * b[i].re - a[i].re * b[i].im) / m};
    }
}

// Multiplies the spectrum of x by S * conj(H) / (S * |H|^2 + N). x goes in and comes out as
// samples, while h, s and noise must already be spectra. h and s serve as work space and are
// overwritten, so reload them before another call.
COMPLEX* wiener(COMPLEX* x, COMPLEX* h, COMPLEX* s, const COMPLEX* noise)
{
    const FftTable* t = t_fft;
    if (!x || !h || !s || !noise || !t)
        return x;
    const int length = t->length;
    // The numerator needs its own copy, because s becomes the denominator further down. It also
    // has to be multiplied by the conjugate of h before h is replaced by its squared magnitude.
    std::vector<COMPLEX> g(s, s + length);
    conjugate(h, length);
    for (int i = 0; i < length; ++i)
        g[static_cast<std::size_t>(i)] = mul(g[static_cast<std::size_t>(i)], h[i]);
    for (int i = 0; i < length; ++i) {
        h[i] = {h[i].re * h[i].re + h[i].im * h[i].im, 0.0f};
        const COMPLEX sh = mul(s[i], h[i]);
        s[i] = {sh.re + noise[i].re, sh.im + noise[i].im};
    }
    div(g.data(), s);
    FFT(x);
    for (int i = 0; i < length; ++i)
        x[i] = mul(x[i], g[static_cast<std::size_t>(i)]);
    return iFFT(x);
}

// ---- Line filters

int BandStopFilter(unsigned short* img, SIZE size, int rowLength, int x0, int x1, int pixelParam)
{
    const long long span = static_cast<long long>(x1) - x0;
    int n = 0;
    // Takes the largest power of two from 64 to 2048 that fits the span: 1500 columns give n = 10,
    // a window of 1024. A span below 64 returns 1 with the image unchanged.
    for (int k = 11; k >= 6 && n == 0; --k)
        if (span >= (1LL << k))
            n = k;
    if (!usable(img, size) || rowLength < 1)
        return 0;
    if (n == 0)
        return 1;
    if (pixelParam < 1 || pixelParam > 1000000)
        return 0;
    const int length = 1 << n;
    const long long first = static_cast<long long>(rowLength) - x0;
    // One past the last sample of the final row's window, so comparing it with the pixel count
    // covers the rows before it too.
    const long long end = first + static_cast<long long>(size.cy - 1) * rowLength + length;
    if (first < 0 || end > static_cast<long long>(pixelCount(size)))
        return 0;
    // The integer division is why pixelParam may not exceed 1000000: the divisor would become 0.
    // With pixelParam 100 and length 1024 the cut is 1170 / 10000 * 1024 = 119.8, so bins 1 to 118
    // are cleared.
    const float cut = 1170.0f / static_cast<float>(1000000 / pixelParam) * static_cast<float>(length);
    const int cutoff = cut >= static_cast<float>(length) ? length : static_cast<int>(cut);

    // Once is enough, as the length is the same for each row. The calling thread keeps this length
    // selected after the return.
    FFTprep(n);
    std::vector<COMPLEX> buf(static_cast<std::size_t>(length));
    for (int r = 0; r < size.cy; ++r) {
        U16* p = img + first + static_cast<long long>(r) * rowLength;
        for (int k = 0; k < length; ++k)
            buf[static_cast<std::size_t>(k)] = {static_cast<float>(p[k]), 0.0f};
        FFT(buf.data());
        // Bin 0 is kept because it carries the mean level of the window.
        for (int k = 1; k < cutoff; ++k)
            buf[static_cast<std::size_t>(k)] = {0.0f, 0.0f};
        iFFT(buf.data());
        for (int k = 0; k < length; ++k) {
            const COMPLEX& c = buf[static_cast<std::size_t>(k)];
            // The mirrored upper bins are not cleared along with the low ones, so the samples can
            // come back complex; their magnitude becomes the pixel.
            p[k] = clampToU16(std::sqrt(c.re * c.re + c.im * c.im));
        }
    }
    return 1;
}

// Evens out a brightness step between row and row + 1. It measures the step in each column, finds
// which side is darker in most of them, and raises that side by an amount that fades with
// distance.
void IpVerticalLevelAdj(unsigned short* img, SIZE size, unsigned short maxValue, long row, long rows, long maxStep)
{
    const long w = size.cx;
    const long h = size.cy;
    if (!usable(img, size) || w < 3 || row < 0 || row + 1 >= h)
        return;
    rows = std::min(rows, 60L);
    // Keeps the upward correction inside the image: row 20 with 60 rows asked for leaves 18, so it
    // reaches up to row 3. A row of 2 or less leaves nothing to do.
    if (row - 1 < rows)
        rows = row - 2;
    if (rows < 1)
        return;
    std::vector<double> weight(static_cast<std::size_t>(rows));
    weight[0] = 1;
    // Falls linearly from 1 to 1 / rows: four rows get 1, 0.75, 0.5 and 0.25.
    for (long k = 1; k < rows; ++k)
        weight[static_cast<std::size_t>(k)] = weight[static_cast<std::size_t>(k - 1)] - 1.0 / rows;

    const U16* up = img + row * w;
    const U16* lo = up + w;
    // The lower window sits one column to the right; at the last column it repeats the row's last pixel
    // instead of reading on into the next row.
    auto lower = [lo, w](long i) { return lo[std::min(i, w - 1)]; };
    std::vector<int> diff(static_cast<std::size_t>(w), 0);
    long positive = 0;
    long other = 0;
    for (long i = 1; i <= w - 2; ++i) {
        const int upper = (up[i - 1] + 2 * up[i] + up[i + 1]) / 4;
        const int below = (lower(i) + 2 * lower(i + 1) + lower(i + 2)) / 4;
        const int d = upper - below;
        diff[static_cast<std::size_t>(i)] = d;
        (d > 0 ? positive : other)++;
    }
    const long total = positive + other;
    // The percentage is truncated, so one direction needs at least 70 percent of the columns: 699
    // of 1000 stops here, 700 goes on. Columns without a step count as not positive.
    if (std::max(positive, other) * 100 / total <= 69)
        return;
    const bool raiseBelow = positive > other;
    auto majority = [raiseBelow](int d) { return raiseBelow ? d > 0 : d <= 0; };

    double sum = 0;
    long count = 0;
    // The mean leaves out a sixth of the width on either side: at width 600 it covers columns 100
    // to 499.
    for (long i = std::max(1L, w / 6); i <= std::min(w - 2, w - w / 6 - 1); ++i) {
        const int d = diff[static_cast<std::size_t>(i)];
        if (majority(d)) {
            sum += std::abs(d);
            ++count;
        }
    }
    const double mean = count ? sum / count : std::nan("");
    if (mean < 32) // a mean that is not a number lets the correction run
        return;

    for (long i = 1; i <= w - 2; ++i) {
        const int d = diff[static_cast<std::size_t>(i)];
        const int magnitude = std::abs(d);
        // Columns that step the other way, or by maxStep or more, keep their pixels.
        if (!majority(d) || magnitude >= maxStep)
            continue;
        for (long k = 0; k < rows; ++k) {
            const long y = raiseBelow ? row + 1 + k : row - k;
            if (y >= h)
                break;
            // Below the step the column is i + 1, matching the offset of the lower window that was
            // measured.
            U16& p = img[y * w + (raiseBelow ? i + 1 : i)];
            const long v = p + static_cast<long>(magnitude * weight[static_cast<std::size_t>(k)]);
            // A step of 100 over four rows adds 100, 75, 50 and 25. A pixel already above maxValue
            // is lowered to it.
            p = static_cast<U16>(std::min<long>(v, maxValue));
        }
    }
}

// Smooths a band of n rows, at most 50, around row by blending pixels with a local average. The
// average reaches two rows beyond the band on both sides, hence the limits on r0.
void IpVerticalFilter(unsigned short* img, SIZE size, long row, long n, long maxChange)
{
    const long w = size.cx;
    n = std::min(n, 50L);
    const long r0 = row - n / 2;
    if (!usable(img, size) || w < 2 || n < 1 || r0 < 2 || r0 + n + 1 >= size.cy)
        return;
    std::vector<double> weight(static_cast<std::size_t>(n) + 1);
    // The weight rises from 0 at the band's first row to its peak in the middle and falls again,
    // so the band blends into the rows around it.
    for (long i = 0; i <= n; ++i)
        weight[static_cast<std::size_t>(i)] = std::sin(static_cast<double>(i) * M_PI / static_cast<double>(n));
    std::vector<int> avg(static_cast<std::size_t>(n));
    for (long c = 0; c <= w - 2; ++c) {
        // The averages of a column are complete before any of its pixels change, and they use only
        // this column and the next, so filtered values never feed back into them.
        for (long i = 0; i < n; ++i) {
            int s = 0;
            for (long y = r0 + i - 2; y <= r0 + i + 2; ++y)
                s += img[y * w + c] + img[y * w + c + 1];
            avg[static_cast<std::size_t>(i)] = s / 10;
        }
        for (long i = 0; i < n; ++i) {
            U16& p = img[(r0 + i) * w + c];
            const double wi = weight[static_cast<std::size_t>(i)];
            const long g = p;
            // With pixel 1000, average 1100 and weight 0.5 the new value is 1050. It is stored
            // only if the change of 50 is below maxChange.
            const long v = static_cast<long>(avg[static_cast<std::size_t>(i)] * wi + (1 - wi) * static_cast<double>(g));
            if (std::labs(v - g) < maxChange)
                p = static_cast<U16>(v);
        }
        if (c % 200 == 0) {
            // Every 200th column, starting at 0, gets one contrasting pixel on the given row,
            // replacing the filtered value there.
            U16& mark = img[(r0 + n / 2) * w + c];
            mark = mark < 2000 ? 4000 : 500;
        }
    }
}

// Evens out six adjacent stripes by scaling each one from its centre outwards, so that the centre
// approaches the level at its borders. The factors come from one sample position, three rows deep,
// and apply to all rows of the region.
int filterTranstomoStripes(unsigned short* img, SIZE size, POINT start, SIZE roi, int stripeWidth)
{
    const int s = stripeWidth;
    const int half = s / 2;
    const long long sampleRow = start.y + 2LL * s;
    if (!usable(img, size) || s < 2 || roi.cy < 1 || start.x < 0 || start.y < 0 ||
        start.x + kStripes * static_cast<long long>(s) >= size.cx || sampleRow + 2 >= size.cy ||
        start.y + static_cast<long long>(roi.cy) > size.cy)
        return 0;
    const long long w = size.cx;
    const long long x0 = start.x;
    // Averages three rows at one column. The farthest column asked for is 6 * s, which the check
    // above keeps inside the row.
    auto mean3 = [&](int c) {
        const U16* p = img + sampleRow * w + x0 + c;
        return (p[0] + p[w] + p[2 * w]) / 3;
    };
    int pos[kStripes];
    for (int j = 0; j < kStripes; ++j)
        pos[j] = half + j * s;
    // p holds the factors left of a centre, q those to the right. p[0] stays 1 because the first
    // stripe has no left measurement.
    double p[kStripes] = {1, 1, 1, 1, 1, 1};
    double q[kStripes];
    std::vector<std::array<int, 3>> means(kStripes);
    means[0] = {mean3(half), mean3(s), 0};
    q[0] = ratio(means[0][1], means[0][0]);
    for (int k = 0; k < kStripes - 1; ++k) {
        const int left = mean3((k + 1) * s);
        const int centre = mean3((k + 1) * s + half);
        const int right = mean3((k + 2) * s);
        means[static_cast<std::size_t>(k) + 1] = {left, centre, right};
        // A border mean of 1080 over a centre mean of 900 gives 1.2, which brightens the centre.
        p[k + 1] = ratio(left, centre);
        q[k + 1] = ratio(right, centre);
    }
    // Written before the scaling loop, so the dump shows the sampled row as it was measured.
    writeTranstomoDump(img + sampleRow * w + x0, static_cast<int>(x0), kStripes * s + 1, pos, means, p, q);

    const int ramp = s * 16 / 100;
    auto scale = [](U16& px, double f) { px = clampToU16(std::trunc(px * f)); };
    for (int j = 0; j < kStripes; ++j) {
        for (long long y = start.y; y < start.y + roi.cy; ++y) {
            U16* base = img + y * w + x0 + pos[j];
            for (int k = 0; k < half; ++k) {
                scale(base[k], stripeFactor(q[j], k, ramp, half));
                if (j >= 1)
                    scale(base[-k], stripeFactor(p[j], k, ramp, half));
            }
        }
    }
    return 1;
}

// Returns 1 only when the wedge was applied; a disabled filter, unusable input or no wedge found
// gives 0 before this function changes a pixel.
int CephSoftTissueFilter(const char* section, unsigned short* img, SIZE size)
{
    if (!section || !usable(img, size))
        return 0;
    const int threshold = VexilIni::getItem(section, ini::STF_EDGE_THRESHOLD);
    if (!isCephSoftTissueFilterEnabled(section))
        return 0;
    int64_t x1 = 0;
    int64_t x2 = 0;
    int64_t y1 = 0;
    int64_t y2 = 0;
    if (!IpFindCephWedge16(img, size, threshold, &x1, &x2, &y1, &y2))
        return 0;
    VLOG(LS_TRACE, "FindCephWedge: sizeImage: {%d, %d}, nEdgeLim1: %d, nX1: %d, nX2: %d, nY1: %d, nY2: %d.", size.cx,
         size.cy, threshold, static_cast<int>(x1), static_cast<int>(x2), static_cast<int>(y1), static_cast<int>(y2));
    // Moves the left limit out by the width found, doubling the range: 100 and 140 become 60 and
    // 140.
    x1 = 2 * x1 - x2;
    double scale = std::atof(VexilIni::getStr(section, ini::STF_SCALE.key, "2.5", 64).c_str());
    // Text that is not a number reads as 0 and so becomes 1.5, as does NaN, while 20 is cut to 10.
    scale = std::isnan(scale) || scale < 1.5 ? 1.5 : std::min(scale, 10.0);
    VLOG(LS_TRACE, "CephSoftTissueFilter: STF scale parameter %f used, nX1: %d.", scale, static_cast<int>(x1));
    IpCephWedgeApplyWithLevels16(img, size, x1, x2, scale);
    return 1;
}

} // namespace vexil
