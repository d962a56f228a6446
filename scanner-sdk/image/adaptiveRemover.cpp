// The adaptive stripe remover and its plain variants. Rows are blurred along their length; a
// blur along the columns transposes, blurs the rows and transposes back.
#include "scanner-sdk/image/kitFilters.h"

#include "scanner-sdk/image/kitInternal.h"
#include "scanner-sdk/image/lineMath.h"
#include "scanner-sdk/image/stripeRemoval.h"

#include "platform/ipp/ipp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The row blurs' common frame: columns h .. L-h-2 are computed, the ends copy the nearest of
// them. A row too short for one computed column is copied unchanged.
template <class RowBlur> void weightedRows(float* out, const float* in, int L, int rows, int window, RowBlur blurRow)
{
    // A window of 9 gives h = 4, so a row of 20 has computed columns 4 to 14. They read columns 0
    // to 18 of src, and the last value of a row never enters a mean. A row of 9 gives last = 3 and
    // is copied.
    const int h = std::max(window, 0) / 2;
    const int first = h, last = L - h - 2;
    for (int y = 0; y < rows; ++y) {
        const float* src = in + size_t(y) * size_t(L);
        float* dst = out + size_t(y) * size_t(L);
        if (last < first) {
            std::memmove(dst, src, sizeof(float) * size_t(std::max(L, 0)));
            continue;
        }
        // blurRow receives the output already moved to the first computed column but src still at
        // the start of the row, so it must add first itself when it reads. The two fills need its
        // results at both ends and so come after it.
        blurRow(dst + first, src, first, last - first + 1, h);
        std::fill(dst, dst + first, dst[first]);
        std::fill(dst + last + 1, dst + L, dst[last]);
    }
}

// Columns of a W x H array blurred as rows of its transpose.
template <class Blur> void alongColumns(float* out, const float* in, int W, int H, Blur blur)
{
    // Takes scratch 4 and 5 because the callers hold their own arrays under 0 to 3. Nothing is
    // written to out before the last transpose, so out may be the same array as in.
    const size_t n = kit::Count(W, H);
    float* t = kit::Scratch<float>(4, n);
    float* b = kit::Scratch<float>(5, n);
    TransposeXY(t, in, W, H);
    blur(b, t, H, W);
    TransposeXY(out, b, H, W);
}

// Per row: each value becomes the class-weighted mean of the values within a of it. The window
// slides left to right (the same windows as growing it from the centre outwards); sums are
// kept in double, so adding and dropping does not drift.
void classAverage(float* values, const int32_t* classes, int a, int L, int rows)
{
    // Classes must lie in 0 .. 15, since they index sum, count and weight and select a bit of
    // present. Both callers mask with 15 for this reason.
    if (L <= 0 || rows <= 0)
        return;
    a = std::max(a, 0);
    // The weight is 1 for the same class, 0.6 for the next one and 0.36 for two apart. With a = 1
    // and a row starting 10 (class 2), 20 (class 3), column 0 gets (10 + 0.6 * 20) / 1.6 = 13.75.
    double weight[16][16];
    for (int q = 0; q < 16; ++q)
        for (int k = 0; k < 16; ++k)
            weight[q][k] = std::pow(0.6, std::abs(k - q));
    // Results wait here until the row is finished, because drop must subtract exactly the value
    // that add put in, and v still supplies it.
    std::vector<float> result(static_cast<size_t>(L));
    for (int y = 0; y < rows; ++y) {
        float* v = values + size_t(y) * size_t(L);
        const int32_t* c = classes + size_t(y) * size_t(L);
        double sum[16] = {};
        int count[16] = {};
        unsigned present = 0; // classes with values in the window: usually a few
        const auto add = [&](int i) {
            sum[c[i]] += v[i];
            if (count[c[i]]++ == 0)
                present |= 1u << c[i];
        };
        const auto drop = [&](int i) {
            sum[c[i]] -= v[i];
            if (--count[c[i]] == 0) {
                present &= ~(1u << c[i]);
                sum[c[i]] = 0; // no rounding residue outlives the class
            }
        };
        // Fills the window of column 0, which reaches only to the right. Each later column then
        // adds at most one value and drops at most one.
        for (int i = 0; i <= std::min(a, L - 1); ++i)
            add(i);
        for (int x = 0; x < L; ++x) {
            if (x > 0) {
                if (x + a < L)
                    add(x + a);
                if (x - a - 1 >= 0)
                    drop(x - a - 1);
            }
            const double* w = weight[c[x]];
            double num = 0, den = 0;
            // Visits just the classes in the window: ctz gives the lowest set bit and m &= m - 1
            // clears it.
            for (unsigned m = present; m; m &= m - 1) {
                const int k = __builtin_ctz(m);
                num += sum[k] * w[k];
                den += count[k] * w[k];
            }
            // The pixel's own class is in the window, so den >= 1.
            result[size_t(x)] = float(num / den);
        }
        std::memcpy(v, result.data(), sizeof(float) * size_t(L));
    }
}

// Per row, the mean of the values within h (fewer at the ends), from in to out (distinct).
void windowMeanRows(float* out, const float* in, int L, int rows, int h)
{
    // With h = 1 the row 3, 6, 9 becomes 4.5, 6, 7.5: the end windows hold two values and are
    // divided by two. The input must stay intact because values leaving the window are read from
    // it again, long after their output column was written.
    h = std::max(h, 0);
    for (int y = 0; y < rows; ++y) {
        const float* src = in + size_t(y) * size_t(L);
        float* dst = out + size_t(y) * size_t(L);
        double sum = 0;
        int lo = 0, hi = -1; // the window src[lo .. hi]
        for (int x = 0; x < L; ++x) {
            while (hi < std::min(L - 1, x + h))
                sum += src[++hi];
            while (lo < x - h)
                sum -= src[lo++];
            dst[x] = float(sum / (hi - lo + 1));
        }
    }
}

} // namespace

// Blurs in place by copying each row aside first, since windowMeanRows needs distinct arrays. The
// window is halved and rounded down, so 20 means 10 values on either side, 21 in all.
void TKitFilters::DoubleHdirBlur(float* values, int rowLength, int rows, int window)
{
    if (!values || rowLength <= 0 || rows <= 0)
        return;
    std::vector<float> row(static_cast<size_t>(rowLength));
    for (int y = 0; y < rows; ++y) {
        float* v = values + size_t(y) * size_t(rowLength);
        std::memcpy(row.data(), v, sizeof(float) * size_t(rowLength));
        windowMeanRows(v, row.data(), rowLength, 1, window / 2);
    }
}

void TKitFilters::HweightedAvg(float* out, const float* in, const float*, int width, int height, int window)
{
    if (out && in && width > 0 && height > 0)
        windowMeanRows(out, in, width, height, window / 2);
}

namespace {

// The edge-preserving row blur: each computed column's weighted mean over window|1 neighbours,
// weight min(1, tol / |difference|) with tol = tol_k of the centre. One neighbour offset at a
// time over all columns, so the inner loop runs along the row without branches.
void weightedBlur(float* out, const float* in, int rowLength, int rows, int window, float k)
{
    // The three work rows are shared by all rows of the call and reset for each one. dst is
    // written only after the last read of src, so out may be the same array as in.
    const size_t L = size_t(rowLength);
    std::vector<float> tol(L), weightSum(L), valueSum(L);
    weightedRows(out, in, rowLength, rows, window, [&](float* dst, const float* src, int first, int len, int h) {
        const float* centre = src + first;
        float* t = tol.data();
        float* ws = weightSum.data();
        float* vs = valueSum.data();
        for (int i = 0; i < len; ++i) {
            t[i] = kit::Tolerance(centre[i], k);
            ws[i] = 0;
            vs[i] = 0;
        }
        for (int o = -h; o <= h; ++o) {
            const float* nb = centre + o;
            // 1 within the tolerance, tol / |d| beyond it: one division for every element.
            for (int i = 0; i < len; ++i) {
                // With a tolerance of 100, a difference of 50 gives 100 / 100 = 1 and a difference
                // of 400 gives 100 / 400 = 0.25. For a positive tolerance the centre itself (o =
                // 0) weighs 1, which keeps the later division by ws away from zero.
                const float w = t[i] / std::max(std::fabs(nb[i] - centre[i]), t[i]);
                ws[i] += w;
                vs[i] += w * nb[i];
            }
        }
        for (int i = 0; i < len; ++i)
            dst[i] = vs[i] / ws[i];
    });
}

} // namespace

// The same blur as DoubleWeightHblur with k fixed at 2, plus a status. Empty dimensions return the
// null pointer error too, and out is then left untouched.
int TKitFilters::IPP_DoubleWeightHblur(float* out, const float* in, int rowLength, int rows, int window)
{
    // Plain loops: one pass per neighbour offset instead of eight vector calls.
    if (!out || !in || rowLength <= 0 || rows <= 0)
        return ippStsNullPtrErr;
    weightedBlur(out, in, rowLength, rows, window, 2.0f);
    return ippStsNoErr;
}

void TKitFilters::DoubleWeightHblur(float* out, const float* in, int rowLength, int rows, int window, float k)
{
    if (out && in && rowLength > 0 && rows > 0)
        weightedBlur(out, in, rowLength, rows, window, k);
}

// The leading :: selects the free function. Without it the name would resolve to this member,
// which would call itself without end.
void TKitFilters::SuppressHighChange(float* out, const float* difference, const float* image, int rowLength, int rows)
{
    ::SuppressHighChange(out, difference, image, rowLength, rows);
}

// Turns the difference between image and blur into a stripe estimate: small differences pass,
// large ones are damped or dropped. The out array must not be the difference array, because the
// row above is read again after its output has been written.
void SuppressHighChange(float* out, const float* difference, const float* image, int rowLength, int rows)
{
    if (!out || !difference || !image || rowLength <= 0 || rows <= 0)
        return;
    const size_t L = size_t(rowLength);
    for (int y = 0; y < rows; ++y) {
        const bool edgeRow = y == 0 || y == rows - 1;
        const float* D = difference + size_t(y) * L;
        const float* above = edgeRow ? D : D - L;
        const float* below = edgeRow ? D : D + L;
        const float* I = image + size_t(y) * L;
        float* o = out + size_t(y) * L;
        for (size_t x = 0; x < L; ++x) {
            const float b = I[x];
            float d = D[x];
            // Dark pixels get no correction. From 200 to 500 the factor c rises linearly, so a
            // pixel of 350 keeps half, which avoids a visible step at the limit.
            if (b < 200) {
                o[x] = 0;
                continue;
            }
            const float c = b >= 500 ? 1.0f : (b - 200) / 300;
            const float tol = kit::Tolerance(b, 1);
            if (tol > std::fabs(d)) {
                o[x] = c * d;
                continue;
            }
            // A large difference in the first or last row has no neighbour on one side to be
            // judged by, so it is dropped.
            if (edgeRow) {
                o[x] = 0;
                continue;
            }
            // The damping looks at the mean size over three rows, not at this pixel alone. With
            // tol = 100 and three differences of 200, r = 0.5 and d shrinks to 200 / 16 = 12.5. A
            // lone 150 between zeros has m = 50 and r = 2, and passes undamped.
            const float m = (std::fabs(above[x]) + std::fabs(d) + std::fabs(below[x])) / 3;
            const float r = tol / m;
            if (r < 1)
                d *= (r * r) * (r * r);
            o[x] = c * d;
        }
    }
}

int TKitFilters::FloatHfriendAvg(float* values, const float* classSource, int halfWidth, int rowLength, int rows)
{
    const size_t n = kit::Count(rowLength, rows);
    if (!values || !classSource || !n)
        return ippStsNullPtrErr;
    // Scratch 4 also serves alongColumns, so the two must not be nested. All classes are computed
    // before values changes, and values may therefore be the class source itself.
    int32_t* classes = kit::Scratch<int32_t>(4, n);
    int status = ippStsNoErr;
    for (int y = 0; y < rows; ++y) {
        const size_t at = size_t(y) * size_t(rowLength);
        status |= ippsConvert_32f32s_Sfs(classSource + at, classes + at, rowLength, ippRndNear, 0);
    }
    // Bits 12 to 15 make classes 4096 levels wide: 10000 falls in class 2, 65535 in class 15. The
    // mask keeps the index within 0 .. 15 for any input, though 65536 would wrap round to class 0.
    for (size_t i = 0; i < n; ++i)
        classes[i] = (classes[i] >> 12) & 15;
    classAverage(values, classes, halfWidth, rowLength, rows);
    return status;
}

// Differs from FloatHfriendAvg in converting with FloatToInt and in returning no status.
void TKitFilters::DoubleHfriendAvg(float* values, const float* classSource, int halfWidth, int rowLength, int rows)
{
    const size_t n = kit::Count(rowLength, rows);
    if (!values || !classSource || !n)
        return;
    int32_t* classes = kit::Scratch<int32_t>(4, n);
    for (size_t i = 0; i < n; ++i)
        classes[i] = (FloatToInt(classSource[i]) >> 12) & 15;
    classAverage(values, classes, halfWidth, rowLength, rows);
}

// Blurs down the columns, so that the difference D shows what changes from row to row. Averaging
// that difference along the rows among pixels of similar brightness keeps a stripe that runs along
// the row and evens out detail; the result S is then subtracted.
void TKitFilters::AdaptiveHdirRemover(int32_t* values, int width, int height, int blurWindow, int classHalfWidth)
{
    const size_t n = kit::Count(width, height);
    if (!values || !n)
        return;
    float* I = kit::Scratch<float>(1, n);
    float* D = kit::Scratch<float>(2, n);
    float* S = kit::Scratch<float>(3, n);
    for (size_t i = 0; i < n; ++i)
        I[i] = float(values[i]);
    alongColumns(D, I, width, height, [&](float* out, const float* in, int L, int rows) {
        IPP_DoubleWeightHblur(out, in, L, rows, blurWindow);
    });
    // D held the blurred image and becomes image minus blur. Saturated pixels are set to 0 so that
    // their clipped level adds nothing to the stripe estimate.
    for (size_t i = 0; i < n; ++i)
        D[i] = I[i] >= 65535.0f ? 0.0f : I[i] - D[i];
    SuppressHighChange(S, D, I, width, height);
    FloatHfriendAvg(S, I, classHalfWidth, width, height);
    DoubleHdirBlur(S, width, height, 20);
    for (size_t i = 0; i < n; ++i) {
        // S has been spread along the row and can be nonzero at a saturated pixel, so the
        // correction is blocked here a second time. The clamp keeps the result in 16-bit range
        // before the fraction is cut off.
        const float correction = D[i] == 0.0f || I[i] == 65535.0f ? 0.0f : S[i];
        values[i] = int32_t(std::clamp(I[i] - correction, 0.0f, 65535.0f));
    }
}

// The float counterpart of AdaptiveHdirRemover, with a tighter tolerance factor of 1.5, a limit on
// the correction and a final repair of pixels near saturation.
void TKitFilters::advRemoverH(float* values, int rowLength, int rows, int blurWindow, int classHalfWidth)
{
    const size_t n = kit::Count(rowLength, rows);
    if (!values || !n)
        return;
    const size_t L = size_t(rowLength);
    float* I = kit::Scratch<float>(1, n);
    float* D = kit::Scratch<float>(2, n);
    float* S = kit::Scratch<float>(3, n);
    std::memcpy(I, values, sizeof(float) * n);
    alongColumns(D, I, rowLength, rows, [&](float* out, const float* in, int len, int count) {
        DoubleWeightHblur(out, in, len, count, blurWindow, 1.5f);
    });
    for (size_t i = 0; i < n; ++i)
        D[i] = I[i] >= 65535.0f ? 0.0f : I[i] - D[i];
    SuppressHighChange(S, D, I, rowLength, rows);
    DoubleHfriendAvg(S, I, classHalfWidth, rowLength, rows);
    // S goes in as one run of n values without a row length, unlike the row-by-row blur in
    // AdaptiveHdirRemover.
    MovingAverage(S, int(std::min<size_t>(n, 0x7fffffff)), 5);
    for (size_t i = 0; i < n; ++i) {
        float correction = D[i] == 0.0f ? 0.0f : S[i];
        // An estimate too large for its pixel is discarded, not clipped. The limit is 1000 for a
        // pixel of 5000 and 2400 for one of 20000.
        if (std::fabs(S[i]) > std::max(1000.0f, std::trunc(0.12f * I[i])))
            correction = 0;
        values[i] = std::clamp(I[i] - correction, 0.0f, 65535.0f);
    }
    // Saturation repair against the values before it (kept in I) and the rows repaired so far.
    std::memcpy(I, values, sizeof(float) * n);
    const auto nearSaturated = [](float v) { return v >= 50000.0f && v < 65535.0f; };
    for (int y = 1; y + 1 < rows; ++y) {
        const float* before = I + size_t(y) * L;
        const float* beforeUp = before - L;
        const float* beforeDown = before + L;
        float* out = values + size_t(y) * L;
        const float* outUp = out - L;
        const float* outDown = out + L;
        // Neighbours are those above and below; the outer rows and columns stay as they are. 60000
        // between two 65535 becomes 65535, and 65535 between 60000 and 62000 becomes 61000. outUp
        // may already be repaired, while outDown still holds its value from before the repair.
        for (size_t x = 1; x + 1 < L; ++x) {
            const float b = before[x], up = beforeUp[x], down = beforeDown[x];
            if (nearSaturated(b)) {
                if ((outUp[x] == 65535.0f && outDown[x] == 65535.0f) || (up == 65535.0f && down == 65535.0f))
                    out[x] = 65535.0f;
            } else if (b == 65535.0f && nearSaturated(up) && nearSaturated(down)) {
                out[x] = (outUp[x] + outDown[x]) / 2;
            }
        }
    }
}

void TKitFilters::AdvStripeRemoverV()
{
    TWorkImage& geo = *gGeoImage;
    const int W = geo.fGetWidth(), H = geo.fGetHeight();
    const size_t n = kit::Count(W, H);
    if (!n)
        return;
    // Scratch 0 is the one number that advRemoverH and its helpers leave alone; they use 1 to 5.
    // Swapping the axes turns the column stripes into row stripes for it.
    float* work = kit::Scratch<float>(0, n);
    TransposeXY(work, geo.Pixels(), W, H);
    advRemoverH(work, H, W, 9, 17);
    TransposeXY(geo.Pixels(), work, H, W);
}

void TKitFilters::NoiseTest(TWorkImage& image)
{
    const int W = image.fGetWidth(), H = image.fGetHeight();
    const size_t n = kit::Count(W, H);
    if (!n)
        return;
    float* v = image.Pixels();
    float* C = kit::Scratch<float>(1, n);
    float* R = kit::Scratch<float>(2, n);
    // Both blurs are taken from v before the loop below changes it, so neither sees smoothed
    // pixels.
    alongColumns(C, v, W, H, [&](float* out, const float* in, int L, int rows) {
        DoubleWeightHblur(out, in, L, rows, 63, 0.6f);
    });
    DoubleWeightHblur(R, v, W, H, 63, 0.4f);
    for (size_t i = 0; i < n; ++i) {
        const float e = 0.7f * R[i] + 0.3f * C[i];
        // Written as a negation so that a NaN estimate is skipped along with zero and negative
        // ones, before the division by e * e.
        if (!(e > 0))
            continue;
        const float f = (v[i] - e) * (v[i] - e) / (e * e);
        // f is the squared relative deviation from the estimate, so pixels more than about 17
        // percent away count as detail and stay. Up to 10 percent (f = 0.01) the estimate gets the
        // full weight of 0.3; at f = 0.02 it gets 0.00003 / 0.0004 = 0.075.
        if (f > 0 && f < 0.03f) {
            const float w = std::min(0.3f, 0.3f * 0.0001f / (f * f));
            v[i] = e * w + v[i] * (1 - w);
        }
    }
}
