/*
 * Computes centred moving means along rows and down columns, builds a separable box blur from
 * them, and transposes float images tile by tile. The in-place overloads copy their line into a
 * per-thread buffer and then run the out-of-place mean on it. The blur sends rows through that
 * mean, four at a time where it can, and then runs the column version on the result. Every mean
 * uses a running sum that adds the entering value and drops the leaving one, so input must stay
 * unmodified until its value has been dropped.
 */
#include "scanner-sdk/image/lineMath.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

// Sums in a wider type than the elements, so long float runs do not drift.
template <class T> struct SumOf {
    using type = double;
};
// 40000 values of 65535 add up to 2621400000, which no longer fits a 32-bit int.
template <> struct SumOf<int> {
    using type = int64_t;
};
// The sum is no wider than the elements here, so the total of any one window must itself fit 64
// bits.
template <> struct SumOf<int64_t> {
    using type = int64_t;
};

// The mean of a running sum: float results take the double reciprocal (a multiply, not a
// divide, per element; the same float as the quotient), the others the quotient itself.
template <class T, class S> inline T meanOf(S sum, int n, double inv)
{
    // Integer quotients truncate towards zero: a sum of 7 over 3 values gives 2, and -7 gives -2.
    if constexpr (std::is_same_v<T, float>)
        return float(sum * inv);
    else
        return T(sum / n);
}

// For 1 2 3 4 5 6 and window 3, the first mean 2 fills outputs 0 and 1, the loop writes 3, 4, 5 to
// outputs 2 to 4, and output 5 repeats the last mean: 2 2 3 4 5 5.
template <class T> void movingMeanTo(T* out, const T* in, int count, int window)
{
    using S = typename SumOf<T>::type;
    // An even window is widened by one, so 4 and 5 both average five values with half = 2.
    const int n = window | 1;
    const int half = window / 2;
    if (window < 0 || count < n) {
        // A line too short for one full window passes through unchanged. The count test keeps a
        // negative count from becoming a huge size_t.
        if (out != in && count > 0)
            std::memmove(out, in, sizeof(T) * size_t(count));
        return;
    }
    const double inv = 1.0 / n;
    S sum = 0;
    for (int i = 0; i < n; ++i)
        sum += in[i];
    T mean = meanOf<T>(sum, n, inv);
    // Writes run half + 1 places ahead of the value dropped, so in and out must differ.
    for (int i = 0; i <= half; ++i)
        out[i] = mean;
    for (int t = 0; t < count - n; ++t) {
        // Both values are widened before subtracting, since the difference of two ints can
        // overflow an int.
        sum += S(in[t + n]) - S(in[t]);
        mean = meanOf<T>(sum, n, inv);
        out[half + 1 + t] = mean;
    }
    for (int i = count - n + half + 1; i < count; ++i)
        out[i] = mean;
}

template <class T> void movingMeanInPlace(T* data, int count, int window)
{
    // Leaving early also guarantees a count of at least 1 for the copy below, because window | 1
    // is never less than 1 here.
    if (window < 0 || count < (window | 1))
        return;
    // One buffer per thread and element type; it keeps its capacity, so repeated calls on similar
    // lengths do not allocate again.
    thread_local std::vector<T> copy;
    copy.assign(data, data + count);
    movingMeanTo(data, copy.data(), count, window);
}

} // namespace

void MovingAverage(float* data, int count, int window)
{
    movingMeanInPlace(data, count, window);
}

void MovingAverage(double* data, int count, int window)
{
    movingMeanInPlace(data, count, window);
}

void MovingAverage(int* data, int count, int window)
{
    movingMeanInPlace(data, count, window);
}

void MovingAverage(int64_t* data, int count, int window)
{
    movingMeanInPlace(data, count, window);
}

void MovingAverageTo(float* out, const float* in, int count, int window)
{
    movingMeanTo(out, in, count, window);
}

void MovingAverageColumns(float* out, const float* in, int width, int height, int window)
{
    if (width <= 0 || height <= 0)
        return;
    const size_t w = size_t(width);
    const int n = window | 1;
    const int half = window / 2;
    if (window < 0 || height < n) {
        if (out != in)
            std::memmove(out, in, sizeof(float) * w * size_t(height));
        return;
    }
    // All columns advance together, one row at a time, so every access walks a row.
    std::vector<double> sum(w, 0.0);
    for (int r = 0; r < n; ++r) {
        const float* row = in + size_t(r) * w;
        for (size_t x = 0; x < w; ++x)
            sum[x] += row[x];
    }
    const double inv = 1.0 / n;
    float* first = out + size_t(half) * w;
    for (size_t x = 0; x < w; ++x)
        first[x] = float(sum[x] * inv);
    // The first full mean belongs to row half; the rows above it have no full window and repeat
    // it.
    for (int r = 0; r < half; ++r)
        std::memcpy(out + size_t(r) * w, first, sizeof(float) * w);
    const float* last = first;
    for (int t = 0; t < height - n; ++t) {
        const float* add = in + size_t(t + n) * w;
        const float* drop = in + size_t(t) * w;
        float* dst = out + size_t(half + 1 + t) * w;
        for (size_t x = 0; x < w; ++x) {
            sum[x] += double(add[x]) - double(drop[x]);
            dst[x] = float(sum[x] * inv);
        }
        // Tracks the newest full-window row for the bottom edge; when height equals n the loop
        // never runs and it stays at first.
        last = dst;
    }
    for (int r = height - n + half + 1; r < height; ++r)
        std::memcpy(out + size_t(r) * w, last, sizeof(float) * w);
}

namespace {

// MovingAverageTo on four rows in lockstep: four independent running sums keep the adds from
// waiting on each other.
void movingMeanFourRows(float* const out[4], const float* const in[4], int count, int window)
{
    // There is no length check here: the caller must ensure a non-negative window and count >= n,
    // or the first sums read past the rows.
    const int n = window | 1;
    const int half = window / 2;
    const double inv = 1.0 / n;
    double sum[4] = {};
    float mean[4];
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < n; ++i)
            sum[r] += in[r][i];
        mean[r] = float(sum[r] * inv);
        for (int i = 0; i <= half; ++i)
            out[r][i] = mean[r];
    }
    for (int t = 0; t < count - n; ++t) {
        for (int r = 0; r < 4; ++r) {
            sum[r] += double(in[r][t + n]) - double(in[r][t]);
            mean[r] = float(sum[r] * inv);
            out[r][half + 1 + t] = mean[r];
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int i = count - n + half + 1; i < count; ++i)
            out[r][i] = mean[r];
}

} // namespace

void BoxLineBlur(float* data, float* scratch, int width, int height, int horizontal, int vertical)
{
    if (!data || !scratch || width <= 0 || height <= 0)
        return;
    const size_t w = size_t(width);
    int y = 0;
    // These are the conditions under which a full window fits, plus distinct arrays, because the
    // four-row version writes ahead of the values it still has to drop.
    if (data != scratch && horizontal >= 0 && width >= (horizontal | 1)) {
        for (; y + 4 <= height; y += 4) {
            float* const out[4] = {scratch + size_t(y) * w, scratch + size_t(y + 1) * w, scratch + size_t(y + 2) * w,
                                   scratch + size_t(y + 3) * w};
            const float* const in[4] = {data + size_t(y) * w, data + size_t(y + 1) * w, data + size_t(y + 2) * w,
                                        data + size_t(y + 3) * w};
            movingMeanFourRows(out, in, width, horizontal);
        }
    }
    // Takes the rows left over from the groups of four (rows 8 and 9 of 10), or all rows when the
    // block above was skipped.
    for (; y < height; ++y) {
        if (data == scratch)
            MovingAverage(data + size_t(y) * w, width, horizontal);
        else
            MovingAverageTo(scratch + size_t(y) * w, data + size_t(y) * w, width, horizontal);
    }
    // The row means are complete in scratch by now, so the column pass may overwrite data.
    if (data != scratch) {
        MovingAverageColumns(data, scratch, width, height, vertical);
        return;
    }
    // One array for both passes: the column pass needs the rows it has not written yet.
    std::vector<float> copy(data, data + w * size_t(height));
    MovingAverageColumns(data, copy.data(), width, height, vertical);
}

// The arrays must not overlap, since destination is written while source is still being read.
void TransposeXY(float* destination, const float* source, int width, int height)
{
    if (!destination || !source || width <= 0 || height <= 0)
        return;
    const size_t w = size_t(width), h = size_t(height);
    // Tiles small enough that the rows read and the rows written both stay in the L1 cache.
    constexpr size_t B = 32;
    for (size_t y0 = 0; y0 < h; y0 += B) {
        const size_t y1 = std::min(h, y0 + B);
        for (size_t x0 = 0; x0 < w; x0 += B) {
            const size_t x1 = std::min(w, x0 + B);
            // Shared by the vector loop and the plain loop after it, which continues at the first
            // row not yet done.
            size_t y = y0;
#if defined(__SSE2__)
            for (; y + 4 <= y1; y += 4) {
                size_t x = x0;
                for (; x + 4 <= x1; x += 4) {
                    __m128 r0 = _mm_loadu_ps(source + y * w + x);
                    __m128 r1 = _mm_loadu_ps(source + (y + 1) * w + x);
                    __m128 r2 = _mm_loadu_ps(source + (y + 2) * w + x);
                    __m128 r3 = _mm_loadu_ps(source + (y + 3) * w + x);
                    // Afterwards r0 holds column x of the four source rows, which is four
                    // consecutive values of destination row x.
                    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                    _mm_storeu_ps(destination + x * h + y, r0);
                    _mm_storeu_ps(destination + (x + 1) * h + y, r1);
                    _mm_storeu_ps(destination + (x + 2) * h + y, r2);
                    _mm_storeu_ps(destination + (x + 3) * h + y, r3);
                }
                // Columns beyond the last full block of four: at width 70 the last tile starts at
                // 64, the block covers 64 to 67, and 68 and 69 are moved here.
                for (; x < x1; ++x)
                    for (size_t k = 0; k < 4; ++k)
                        destination[x * h + y + k] = source[(y + k) * w + x];
            }
#endif
            // Finishes the last one to three rows of a tile, or the whole tile when SSE2 is not
            // available.
            for (; y < y1; ++y)
                for (size_t x = x0; x < x1; ++x)
                    destination[x * h + y] = source[y * w + x];
        }
    }
}
