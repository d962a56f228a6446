/*
 * Removes horizontal stripes from gGeoImage in place, using the crop in Geo to choose where to
 * measure, so the crop must be set first. AdvStripeRemoverH runs the chain: the pattern that
 * repeats every four rows goes first, then, in the 35 um mode, stripes of single rows, then two
 * further filters. Each remover here measures on an integer copy of the image, turns relative
 * deviations into fixed-point factors and writes corrected floats back. Those copies live in
 * per-thread scratch slots that later stages overwrite.
 */
#include "scanner-sdk/image/stripeRemoval.h"

#include "scanner-sdk/image/kitFilters.h"
#include "scanner-sdk/image/kitInternal.h"
#include "scanner-sdk/image/lineMath.h"
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/scanImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

// Slots 0..6 belong to the calling thread and only grow. A returned pointer lasts until the same
// thread asks for more bytes in that slot; contents are left over from earlier use, so callers
// must fill the buffer before reading it.
void* kit::ScratchBytes(int slot, size_t bytes)
{
    struct Slot {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
    };
    thread_local Slot slots[7];
    Slot& s = slots[slot];
    if (bytes > s.size) {
        s.data.reset();
        s.data.reset(new unsigned char[bytes]);
        s.size = bytes;
    }
    return s.data.get();
}

// The caller provides room for the full pixel count. Fractions are dropped here, so a trip through
// integers and back is not lossless.
void kit::GeoToInts(int32_t* out)
{
    const float* in = gGeoImage->Pixels();
    const int32_t n = gGeoImage->fGetCount();
    for (int32_t i = 0; i < n; ++i)
        out[i] = FloatToInt(in[i]);
}

void kit::IntsToGeo(const int32_t* in)
{
    float* out = gGeoImage->Pixels();
    const int32_t n = gGeoImage->fGetCount();
    for (int32_t i = 0; i < n; ++i)
        out[i] = float(in[i]);
}

namespace {

// a / b truncated, as the integer division gives it. Where the quotient is small the double
// quotient is exact to well within its distance from the next integer, and far cheaper.
inline int64_t quotient(int64_t a, int64_t b)
{
    // The divisor must not be zero; the caller skips means that would be.
    const double q = double(a) / double(b);
    return std::fabs(q) < 1048576.0 ? int64_t(q) : a / b;
}

// v - v f / 65536 with the quotient truncated. Wider than the 32 bits the factors were
// designed for: large accumulators times large values stay exact up to 2^53 and never wrap.
inline float applyFactor(int32_t v, int64_t f)
{
    return float(double(v) - std::trunc(double(v) * double(f) / 65536.0));
}

} // namespace

// Rows with equal y % 4 come from the same mirror facet. For each facet this averages, column by
// column, how far its rows deviate from a local mean over all four facets, smooths that profile
// and takes it out of every row of the facet.
void MirrorHorzRemover()
{
    TWorkImage& geo = *gGeoImage;
    const int W = geo.fGetWidth(), H = geo.fGetHeight();
    // The margin keeps the neighbours x - 1, x + 1, y - 1 and y + 2 inside the image. Rows within
    // 60 of the crop's top and bottom are not measured, though they are corrected later.
    const int x0 = std::max(3, Geo.roiLeft), x1 = std::min(W - 3, Geo.roiRight);
    const int y0 = std::max(3, Geo.roiTop + 60), y1 = std::min(H - 3, Geo.roiBottom - 60);
    if (y0 >= y1 || x0 >= x1)
        return;
    int32_t* P = kit::Scratch<int32_t>(1, kit::Count(W, H));
    kit::GeoToInts(P);
    const auto row = [&](int y) { return P + size_t(y) * size_t(W); };

    // Sums of 64 bits: twelve values, and (t - m) shifted by 16 bits, overflow 32.
    std::vector<int64_t> A(size_t(4) * size_t(W), 0);
    std::vector<int64_t> columnSum(size_t(W), 0);
    int64_t rowsOf[4] = {};
    for (int y = y0; y < y1; ++y) {
        // Four consecutive rows hold one row of each facet, so their mean favours none of them.
        const int32_t *a = row(y - 1), *b = row(y), *c = row(y + 1), *d = row(y + 2);
        for (int x = x0 - 1; x <= x1; ++x)
            columnSum[size_t(x)] = int64_t(a[x]) + b[x] + c[x] + d[x];
        int64_t* acc = &A[size_t(y % 4) * size_t(W)];
        for (int x = x0; x < x1; ++x) {
            const int64_t s = columnSum[size_t(x - 1)] + columnSum[size_t(x)] + columnSum[size_t(x + 1)];
            // Twelve values are summed, so a smaller total would give a mean of 0 and a division
            // by zero.
            if (std::llabs(s) < 12)
                continue;
            const int64_t m = s / 12;
            const int64_t t = (int64_t(b[x - 1]) + b[x] + b[x + 1]) / 3;
            // Relative deviation in 1/65536: with m = 1000 and t = 1010 it adds 655. A pixel of
            // 1010 then loses 1010 x 655 / 65536, truncated to 10, and becomes 1000.
            acc[x] += quotient((t - m) * 65536, m);
        }
        ++rowsOf[y % 4];
    }
    // Each count is a divisor below, so the image stays untouched unless every facet was measured.
    if (!rowsOf[0] || !rowsOf[1] || !rowsOf[2] || !rowsOf[3])
        return;
    for (int f = 0; f < 4; ++f) {
        int64_t* acc = &A[size_t(f) * size_t(W)];
        for (int x = 0; x < W; ++x)
            acc[x] /= rowsOf[f];
        // Only the measured span is smoothed, since the columns outside it still hold zeros.
        MovingAverage(acc + x0, x1 - x0, 35);
        // Outside the measured columns the profile holds its values 51 columns in.
        const int left = std::clamp(x0 + 51, 0, W - 1);
        std::fill(acc, acc + std::min(x0 + 51, W), acc[left]);
        const int right = std::clamp(x1 - 52, 0, W - 1);
        std::fill(acc + std::max(x1 - 51, 0), acc + W, acc[right]);
    }
    // Reads the integer copy and covers the whole image, including rows and columns outside the
    // crop.
    for (int y = 0; y < H; ++y) {
        const int32_t* in = row(y);
        const int64_t* acc = &A[size_t(y % 4) * size_t(W)];
        float* out = geo.Row(y);
        for (int x = 0; x < W; ++x)
            out[x] = applyFactor(in[x], acc[x]);
    }
}

namespace {

// The two row-profile removers: band rows around each row (offsets), the border they need and
// the reference mean as the original fixed-point code forms it.
struct RowBand {
    // Must be at least the largest offset, and at least 1 for the column neighbours.
    int border;
    int offsets[6];
    int offsetCount;
    bool thin;
};

constexpr RowBand kThin{3, {-1, 1}, 2, true};
// Rows up to two away are left out, so a stripe five rows thick does not enter its own reference
// when centred on the row.
constexpr RowBand kThick{5, {-5, -4, -3, 3, 4, 5}, 6, false};

// In units of 1/32768, about 6.4 percent; larger deviations are not counted toward a row's level.
constexpr int kDeviationLimit = 2099;

// The upper median of a list, or 0 for none.
int32_t upperMedian(std::vector<int32_t>& list)
{
    if (list.empty())
        return 0;
    // For four entries this picks the third smallest. nth_element reorders the caller's list.
    const int k = int(list.size() / 2);
    std::nth_element(list.begin(), list.begin() + k, list.end());
    return list[size_t(k)];
}

// Estimates each row's offset from its band rows at the left and right ends of the crop, then
// removes a straight line through the two levels. Input comes from the integer copy, so corrected
// rows never influence the next ones.
void rowProfileRemover(const RowBand& band)
{
    TWorkImage& geo = *gGeoImage;
    const int W = geo.fGetWidth(), H = geo.fGetHeight();
    const int b = band.border;
    const int x0 = std::max(b, Geo.roiLeft), x1 = std::min(W - b, Geo.roiRight);
    const int y0 = std::max(b, Geo.roiTop), y1 = std::min(H - b, Geo.roiBottom);
    const int L = x1 - x0;
    if (L < 5 || y0 >= y1)
        return;
    int32_t* P = kit::Scratch<int32_t>(1, kit::Count(W, H));
    kit::GeoToInts(P);
    const auto row = [&](int y) { return P + size_t(y) * size_t(W); };

    struct Segment {
        int start, end;
    };
    // The outer fifths of the crop: x0 = 100 and L = 1000 give 100..299 and 900..1099. The minimum
    // L of 5 keeps both non-empty.
    const Segment segments[2] = {{x0, x0 + L / 5}, {x0 + 4 * L / 5, x1}};
    std::vector<int64_t> bandSum(size_t(W), 0);
    std::vector<int32_t> positive, negative;
    std::vector<int64_t> profile(static_cast<size_t>(W));
    for (int y = y0; y < y1; ++y) {
        const int32_t* centre = row(y);
        const int32_t* bandRow[6];
        for (int k = 0; k < band.offsetCount; ++k)
            bandRow[k] = row(y + band.offsets[k]);
        int64_t level[2], middle[2];
        for (int s = 0; s < 2; ++s) {
            const Segment seg = segments[s];
            for (int x = seg.start - 1; x <= seg.end; ++x)
                bandSum[size_t(x)] = 0;
            for (int k = 0; k < band.offsetCount; ++k) {
                const int32_t* r = bandRow[k];
                for (int x = seg.start - 1; x <= seg.end; ++x)
                    bandSum[size_t(x)] += r[x];
            }
            positive.clear();
            negative.clear();
            for (int x = seg.start; x < seg.end; ++x) {
                const int64_t sum = bandSum[size_t(x - 1)] + bandSum[size_t(x)] + bandSum[size_t(x + 1)];
                // Both forms divide by the number of values summed: 2 rows x 3 columns, or 6 x 3.
                const int64_t m = band.thin ? 2 * sum / 12 : sum / 18;
                if (m == 0)
                    continue;
                const int64_t t = (int64_t(centre[x - 1]) + centre[x] + centre[x + 1]) / 3;
                // Scaled by 32768 while applyFactor divides by 65536, so one pass removes about
                // half the deviation. With m = 1000 and t = 1020 this is 655, and a pixel of 1020
                // drops by 10 to 1010.
                const int64_t deviation = (t - m) * 32768 / m;
                if (deviation >= 1 && deviation <= kDeviationLimit)
                    positive.push_back(int32_t(deviation));
                else if (deviation <= -1 && deviation >= -kDeviationLimit)
                    negative.push_back(int32_t(deviation));
            }
            const size_t np = positive.size(), nn = negative.size();
            level[s] = 0;
            // A level needs usable deviations in over half the columns and one sign leading by
            // more than 3 to 2. Of 200 columns, 70 positive and 40 negative qualify; 60 and 45 do
            // not, and the level stays 0.
            if (2 * (np + nn) > size_t(seg.end - seg.start)) {
                if (2 * np > 3 * nn)
                    level[s] = upperMedian(positive);
                else if (2 * nn > 3 * np)
                    level[s] = upperMedian(negative);
            }
            middle[s] = (seg.start + seg.end) / 2;
        }
        // The line through the two levels, over the whole row. The levels are within +-2099
        // and the distances within the row, so the quotient in double truncates exactly as
        // the integer one.
        const int64_t g0 = level[0], g4 = level[1], c0 = middle[0], c4 = middle[1];
        float* out = geo.Row(y);
        if (g0 == 0 && g4 == 0) {
            for (int x = 0; x < W; ++x)
                out[x] = float(centre[x]);
            continue;
        }
        const double span = double(c4 - c0), rise = double(g4 - g0);
        // Passes through g0 at c0 and g4 at c4 and extends beyond both. Levels 100 and 200 at
        // columns 200 and 1000 give 150 at column 600 and 75 at column 0.
        for (int x = 0; x < W; ++x)
            profile[size_t(x)] = c4 != c0 ? g4 - int64_t(rise * double(c4 - x) / span) : g0;
        for (int x = 0; x < W; ++x)
            out[x] = applyFactor(centre[x], profile[size_t(x)]);
    }
}

} // namespace

void ThickHorzRemover()
{
    rowProfileRemover(kThick);
}

void ThinHorzRemover()
{
    rowProfileRemover(kThin);
}

void TKitFilters::AdvStripeRemoverH()
{
    // Comes first because neighbouring rows belong to other facets, and their differences would
    // otherwise read as row stripes below.
    MirrorHorzRemover();
    if (gResolution == 0) {
        // Each call measures the previous one's result, so the second pair works on what the first
        // left behind.
        ThickHorzRemover();
        ThinHorzRemover();
        ThickHorzRemover();
        ThinHorzRemover();
    }
    TWorkImage& geo = *gGeoImage;
    const int W = geo.fGetWidth(), H = geo.fGetHeight();
    if (W <= 0 || H <= 0)
        return;
    int32_t* values = kit::Scratch<int32_t>(0, kit::Count(W, H));
    kit::GeoToInts(values);
    AdaptiveHdirRemover(values, W, H, 61, 123);
    // The integer result must be back in the image before the last filter, which works on the
    // float pixels directly.
    kit::IntsToGeo(values);
    RobustHremover(geo.Pixels(), W, H);
}
