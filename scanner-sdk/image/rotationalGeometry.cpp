/*
 * Resamples raw scan lines onto evenly spaced plate columns, finds the plate in the result,
 * applies the gain plane and keeps per-facet column tables in step with the crop. DrawAll runs the
 * full chain: the tick count of the raw lines picks a parameter row, GeoCompensation fills
 * gGeoImage from gRawImage, adjust_ip places the crop, and the gain comes last. BuildGeoTables
 * depends on that crop and on syncOffset, so it has to run again after either changes. ApplySync
 * measures how far the facets, which take turns row by row in groups of four, are shifted against
 * each other, then rebuilds the tables itself.
 */
#include "scanner-sdk/image/rotationalGeometry.h"

#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/interpolation.h"
#include "scanner-sdk/image/kitFilters.h"
#include "scanner-sdk/image/lineMath.h"
#include "scanner-sdk/sdkResources.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Each row holds a, b, c and d of GeoCompensation in that order, and paramSet, clamped to 0..2,
// selects the row.
const float GEO_Params[3][4] = {
    {76000, 78500, 39000, 10000},
    {79046, 78500, 32000, 1400},
    {79046, 78500, 32000, 1400},
};

TRotationalGeometry Geo;

void QuickSort(TREND* records, int64_t n)
{
    // Ties are ordered by index, so equal profile values always rank the same way.
    if (records && n > 1)
        std::sort(records, records + n, [](const TREND& a, const TREND& b) {
            return a.value < b.value || (a.value == b.value && a.index < b.index);
        });
}

void QuickSort(INDEX* records, int64_t n)
{
    // Only the index is compared, which puts a selection made by value back into image order.
    if (records && n > 1)
        std::sort(records, records + n, [](const INDEX& a, const INDEX& b) { return a.index < b.index; });
}

// Unlike the other two overloads this one takes an inclusive last index, hence the + 1 below; a
// range of one element or fewer is left alone.
void QuickSort(int32_t* values, int first, int last)
{
    if (values && last > first)
        std::sort(values + first, values + last + 1);
}

TRotationalGeometry::TRotationalGeometry()
{
    gResolution = 0;
    AllocateTables(GEO_WIDTH);
}

// Discards the old contents: every table ends up with width zeros, and a negative width gives
// empty tables.
void TRotationalGeometry::AllocateTables(int width)
{
    for (auto& table : geoTable)
        table.assign(size_t(std::max(width, 0)), 0.0f);
}

void TRotationalGeometry::InitGeoParams(bool build)
{
    if (paramSet == 2) {
        GEO_WIDTH = 1684;
        GEO_HEIGHT = 2216;
        RAW_HEIGHT = 2216;
        FIN_WIDTH = 1628;
        FIN_HEIGHT = 2172;
    } else {
        GEO_WIDTH = 1628;
        GEO_HEIGHT = 1414;
        RAW_HEIGHT = 1420;
        FIN_WIDTH = 1542;
        FIN_HEIGHT = 1370;
    }
    FOCAL_LENGTH = 2228;
    PSD_WIDTH = 2214;
    RAW_SAMPLEWIDTH = 3072;
    // The images must have their new size before the tables are built, because BuildGeoTables
    // takes its column count from gGeoImage and not from GEO_WIDTH.
    gRawImage->Resize(RAW_WIDTH, RAW_HEIGHT);
    gGeoImage->Resize(GEO_WIDTH, GEO_HEIGHT);
    AllocateTables(GEO_WIDTH);
    if (build)
        BuildGeoTables();
}

void TRotationalGeometry::InitGeo()
{
    // With all offsets at zero the sync correction vanishes, so the four tables come out
    // identical.
    std::fill(std::begin(syncOffset), std::end(syncOffset), 0.0f);
    BuildGeoTables();
}

void TRotationalGeometry::UpdateROI(int x, int y)
{
    const TIPSize* plate = CurrentIPSize(0);
    if (!plate) {
        dbgLog("UpdateROI: plate size %d unknown, crop kept", gSizeIP);
        return;
    }
    const int p = plate->width;
    const int f = gFinImage->fGetHeight();
    // With a GEO_WIDTH of 1628 this is 43, with 1684 it is 71.
    const int geoHeight = gGeoImage->fGetHeight();
    // 1542 is the width of plate size 4: the crop never starts left of where it would be centred.
    const int minX = (GEO_WIDTH - 1542) / 2;
    if (x < minX)
        x = minX;
    else if (x + p >= GEO_WIDTH)
        x = GEO_WIDTH - p;
    // The lower limit is held at 0 too, so a crop taller than the image starts at row 0 and not at
    // a negative one.
    if (y < 0)
        y = 0;
    else if (y + f >= geoHeight)
        y = std::max(0, geoHeight - f);
    roiLeft = x;
    roiRight = x + gFinImage->fGetWidth();
    // The top is rounded down to a multiple of four so that it falls on facet 0, while the bottom
    // still counts from the unrounded y. A y of 103 gives a top of 100 and a bottom of 103 + f, so
    // the region can be up to three rows taller than f.
    roiTop = y - y % 4;
    roiBottom = y + f;
}

TRect TRotationalGeometry::GetSafeROI(int margin) const
{
    // The margin is taken off the right and the top only; left and bottom stay as they are.
    return {roiLeft, roiRight - margin, roiTop + margin, roiBottom};
}

float TRotationalGeometry::GetRawX(float x) const
{
    // The arctangent is scaled by its value at half the width, so the result runs from 1 -
    // direction at x = 0 through 1 in the middle to 1 + direction at x = PSD_WIDTH. With direction
    // 1 that is 0, 1 and 2.
    const double half = PSD_WIDTH / 2;
    return float(std::atan((x - half) / FOCAL_LENGTH) / std::atan(half / FOCAL_LENGTH) * direction + 1);
}

double TRotationalGeometry::average(const float* values, int n)
{
    if (!values || n <= 0)
        return 0;
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += values[i];
    return sum / n;
}

void TRotationalGeometry::DrawAll()
{
    // This has to come first because it sets paramSet, which selects the parameter row below.
    CheckRawImageType();
    EraseBottom65535();
    const float* p = GEO_Params[std::clamp(paramSet, 0, 2)];
    float facets[4];
    const int phase = Art.FindZero(facets);
    GeoCompensation(p[0], p[1], p[2], p[3], 35, phase);
    // The plate search reads the resampled image before the gain is multiplied in, so swapping
    // these two calls would change the profiles it ranks.
    adjust_ip();
    ApplyCalibration();
}

// Does the resampling alone, with a phase given by the caller; the crop and the gain are left
// untouched.
void TRotationalGeometry::GeoProcess(int phase)
{
    CheckRawImageType();
    EraseBottom65535();
    const float* p = GEO_Params[std::clamp(paramSet, 0, 2)];
    GeoCompensation(p[0], p[1], p[2], p[3], 35, phase);
}

void TRotationalGeometry::CheckRawImageType()
{
    const TScanImage& raw = *gRawImage;
    int64_t sum = 0;
    for (int y = 0; y < raw.fGetHeight(); ++y)
        sum += RawLineTicks(raw.Row(y));
    // An image without rows has a mean of 0 and so gets parameter set 0. Any earlier paramSet is
    // overwritten either way.
    const double mean = raw.fGetHeight() > 0 ? double(sum) / raw.fGetHeight() : 0.0;
    if (mean > 163000) {
        paramSet = 1;
        dbgLog("yes f-theta image");
    } else {
        paramSet = 0;
        dbgLog("no f-theta image");
    }
}

void TRotationalGeometry::EraseBottom65535()
{
    TScanImage& raw = *gRawImage;
    for (int y = 0; y < raw.fGetHeight(); ++y) {
        // The first row with 0xFFFF in its counter word marks the end of the data. The row before
        // it is cleared as well: a marker in row 1200 zeroes row 1199 and everything below. The
        // single fill relies on the rows lying back to back in memory.
        if (raw.Row(y)[RAW_WORD_COUNTER] != 0xFFFF)
            continue;
        if (y > 0)
            std::fill(raw.Row(y - 1), raw.Row(raw.fGetHeight()), uint16_t(0));
        return;
    }
}

namespace {

constexpr double HALF_PI = 1.5707963267948966;

// Sum of r[from .. to - 1] in four running sums, so the adds do not wait on each other.
double rowSum(const float* r, int from, int to)
{
    double s[4] = {};
    int x = from;
    for (; x + 4 <= to; x += 4)
        for (int k = 0; k < 4; ++k)
            s[k] += r[x + k];
    for (; x < to; ++x)
        s[0] += r[x];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

struct TickStats {
    double mean = 0;
    bool unstable = false;
};

TickStats tickStats(const TScanImage& raw)
{
    TickStats s;
    const int rows = raw.fGetHeight();
    if (rows <= 0)
        return s;
    int64_t sum = 0, high = 0, low = 500000;
    for (int y = 0; y < rows; ++y) {
        const int64_t e = RawLineTicks(raw.Row(y));
        sum += e;
        high = std::max(high, e);
        low = std::min(low, e);
    }
    s.mean = double(sum) / rows;
    double squares = 0;
    for (int y = 0; y < rows; ++y) {
        const double d = RawLineTicks(raw.Row(y)) - s.mean;
        squares += d * d;
    }
    // Both limits must be exceeded. Lines alternating between 1000 and 1040 ticks have a spread of
    // 40 but a deviation of only 20, so they count as stable; 1000 and 1080 give 80 and 40, which
    // is unstable.
    s.unstable = std::sqrt(squares / rows) > 30 && high - low > 36;
    return s;
}

// One row of the redraw, as the geometry defines it: every sample's plate position, then a
// forward search for the first sample at or past each column's position.
void drawRowBySearch(float* out, int width, const uint16_t* samples, int count, double angle1, double delta, double b,
                     double c, double pitch, double d, std::vector<double>& pos)
{
    for (int k = 0; k < count; ++k)
        pos[size_t(k)] = c - b * std::tan(angle1 - k * delta);
    bool flagged = false;
    // Starting at 1 guarantees a sample l - 1 to interpolate from. The step in the loop header
    // moves on by at least one sample per column, so when samples are sparse t can lie before K
    // and the formula extrapolates.
    int l = 1;
    for (int j = 0; j < width; ++j, ++l) {
        const double t = pitch * j + d;
        while (l < count && pos[size_t(l)] < t)
            ++l;
        if (l >= count)
            break; // later columns lie further on: no sample reaches them either
        const double K = pos[size_t(l - 1)], L = pos[size_t(l)];
        const double M = samples[l - 1], N = double(samples[l]) - M;
        // Two samples at the same position would divide by zero, so a fixed divisor of 20 is used
        // and the message is logged once per row.
        if (L == K) {
            if (!flagged)
                dbgLog("Invalid tag2");
            flagged = true;
            out[width - 1 - j] = float(M + (t - K) * N / 20);
        } else {
            // Columns are written from right to left, which mirrors the line. With K = 100, L =
            // 120, t = 105 and samples of 1000 and 1400 the result is 1000 + 5 * 400 / 20 = 1100.
            out[width - 1 - j] = float(M + (t - K) * N / (L - K));
        }
    }
}

// The same row without a tangent per sample. Positions rise with the sample index k, so the
// first sample at or past t is the first k >= k*, where angle1 - k* delta = atan((c - t) / b)
// (phi, fixed per column for the whole image). The weight (t - K) / (L - K) between samples
// l - 1 and l is, exactly, sin(delta f) / sin(delta) * (cos e + tan(phi) sin e) with
// f = k* - (l - 1) and e = delta (1 - f); delta is a fraction of a milliradian, so the series to
// second order is exact to far below float precision.
struct AngleRow {
    // Scratch space sized once to the image width and overwritten for each row, which saves an
    // allocation per line.
    std::vector<int32_t> sample; // l per column
    std::vector<float> weight;
};

void drawRowByAngle(float* out, int width, const uint16_t* samples, int count, double delta,
                    const double* angleToColumn, const double* tanPhi, AngleRow& row)
{
    const double inv = 1 / delta;
    const double d2 = delta * delta;
    int32_t* sampleAt = row.sample.data();
    float* weightAt = row.weight.data();
    // Every column on its own, without the search: two columns at a time.
    int j = 0;
#if defined(__SSE2__)
    const __m128d vInv = _mm_set1_pd(inv), vDelta = _mm_set1_pd(delta), one = _mm_set1_pd(1);
    const __m128d low = _mm_set1_pd(-1), high = _mm_set1_pd(count), c6 = _mm_set1_pd(d2 / 6), half = _mm_set1_pd(0.5);
    for (; j + 2 <= width; j += 2) {
        __m128d k = _mm_mul_pd(_mm_loadu_pd(angleToColumn + j), vInv);
        // Clamping keeps the conversion to 32-bit integers in range, and both limits still read as
        // outside: -1 becomes sample 0, which the last loop raises to 1, and count becomes count +
        // 1, which ends that loop.
        k = _mm_min_pd(_mm_max_pd(k, low), high);
        // Truncation goes toward zero. A k of 5.25 gives i = 5, f = 0.25 and l = 6, a quarter of
        // the way from sample 5 to 6; a k of -0.4 gives i = 0 and f = -0.4, an extrapolation
        // before the first sample.
        const __m128i i = _mm_cvttpd_epi32(k);
        const __m128d f = _mm_sub_pd(k, _mm_cvtepi32_pd(i));
        const __m128d e = _mm_mul_pd(vDelta, _mm_sub_pd(one, f));
        const __m128d a = _mm_sub_pd(one, _mm_mul_pd(c6, _mm_sub_pd(_mm_mul_pd(f, f), one)));
        const __m128d b =
            _mm_add_pd(_mm_sub_pd(one, _mm_mul_pd(half, _mm_mul_pd(e, e))), _mm_mul_pd(_mm_loadu_pd(tanPhi + j), e));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(sampleAt + j), _mm_add_epi32(i, _mm_set1_epi32(1)));
        _mm_storel_pi(reinterpret_cast<__m64*>(weightAt + j), _mm_cvtpd_ps(_mm_mul_pd(f, _mm_mul_pd(a, b))));
    }
#endif
    // Handles the odd last column, or all columns without SSE2. The formula must stay the same as
    // in the paired loop, or pixels would depend on which loop drew them.
    for (; j < width; ++j) {
        double k = angleToColumn[j] * inv;
        k = k < -1 ? -1 : (k > count ? count : k);
        const int i = int(k);
        const double f = k - i;
        const double e = delta * (1 - f);
        sampleAt[j] = i + 1;
        weightAt[j] = float(f * (1 - d2 / 6 * (f * f - 1)) * (1 - 0.5 * (e * e) + tanPhi[j] * e));
    }
    // The search never goes back: a column whose sample lies at or before the last one used
    // takes the next (an extrapolation), with the exact weight.
    int start = 1;
    for (j = 0; j < width; ++j) {
        int l = sampleAt[j];
        float w = weightAt[j];
        // If two columns fall at k = 4.2 and 4.7, the first uses l = 5 and moves start to 6. The
        // second would also want 5, so it takes 6 with f = 4.7 - 5 = -0.3. Here f can leave the
        // range the series was meant for, and the angle is read unclamped, hence the sines.
        if (l < start) {
            l = start;
            const double f = angleToColumn[j] * inv - (l - 1);
            const double e = delta * (1 - f);
            w = float(std::sin(delta * f) / std::sin(delta) * (std::cos(e) + tanPhi[j] * std::sin(e)));
        }
        if (l >= count)
            break; // later columns lie further on: no sample reaches them either
        const float M = samples[l - 1];
        out[width - 1 - j] = M + w * (float(samples[l]) - M);
        start = l + 1;
    }
}

} // namespace

void TRotationalGeometry::GeoCompensation(float a, float b, float c, float d, float pitch, int phase)
{
    for (int f = 0; f < 4; ++f) {
        positionOffset[f] = c;
        positionScale[f] = b;
        columnOffset[f] = d;
    }
    // The angles are the arcsines of c / u and (a - c) / u, with u the square root of u2, so both
    // c and a - c must be smaller than u. The first parameter row gives about 0.46 and 0.44
    // radians, a sweep of about 0.90.
    const double u2 = double(a / 2) * double(a / 2) + double(b) * double(b);
    const float angle1 = float(std::atan(c / std::sqrt(u2 - double(c) * c)));
    const float angle2 = float(std::atan((a - c) / std::sqrt(u2 - double(a - c) * (a - c))));
    const float sweep = angle1 + angle2;

    const TScanImage& raw = *gRawImage;
    TWorkImage& geo = *gGeoImage;
    const int width = geo.fGetWidth();
    const int rows = std::min(geo.fGetHeight(), raw.fGetHeight());
    // Each raw row begins with RAW_WORD_SAMPLES header words; the samples follow, and at least two
    // are needed to interpolate.
    const int count = raw.fGetWidth() - RAW_WORD_SAMPLES;
    if (width <= 0 || count < 2)
        return;
    phase = std::max(phase, 0);
    const TickStats stats = tickStats(raw);

    // Per column: the mirror angle that lands on the column's plate position, measured from
    // angle1, and its tangent.
    std::vector<double> angleToColumn(static_cast<size_t>(width)), tanPhi(static_cast<size_t>(width)), pos;
    AngleRow angleRow{std::vector<int32_t>(static_cast<size_t>(width)), std::vector<float>(static_cast<size_t>(width))};
    for (int j = 0; j < width; ++j) {
        // Target positions advance by pitch per column from d. Neither array depends on the row,
        // so the arctangents are computed once for the whole image.
        tanPhi[size_t(j)] = (double(c) - (double(pitch) * j + d)) / b;
        angleToColumn[size_t(j)] = double(angle1) - std::atan(tanPhi[size_t(j)]);
    }
    for (int i = phase; i < rows; ++i) {
        const int32_t e = RawLineTicks(raw.Row(i));
        double g;
        // A line without a tick count cannot be divided by, so a nominal 180000 ticks is assumed.
        if (e == 0) {
            g = double(sweep) / 180000;
            dbgLog("Invalid tag1");
        } else if (stats.unstable) {
            // The divisor equals mean + (mean - e)² / e, which damps the jitter of single lines:
            // with a mean of 180000 and e = 179000 it is about 180006, close to the mean and not
            // to e.
            g = double(sweep) / (((stats.mean - e) / e) * stats.mean + e);
        } else {
            g = double(sweep) / e;
        }
        const double delta = double(raw.sampleTicks) * g;
        const uint16_t* samples = raw.Row(i) + RAW_WORD_SAMPLES;
        // The first phase raw rows are dropped and the rest move up: with a phase of 2, raw row 5
        // lands in row 3.
        float* out = geo.Row(i - phase);
        // The closed form holds while the positions rise steadily: small positive steps and no
        // pole of the tangent within the sweep.
        const bool steady = b > 0 && delta > 0 && delta < 0.01 &&
            angle1<HALF_PI&& double(angle1) - (count - 1) * delta> - HALF_PI + 0.01;
        if (steady) {
            drawRowByAngle(out, width, samples, count, delta, angleToColumn.data(), tanPhi.data(), angleRow);
        } else {
            pos.resize(size_t(count));
            drawRowBySearch(out, width, samples, count, angle1, delta, b, c, pitch, d, pos);
        }
    }
}

void TRotationalGeometry::ApplyCalibration()
{
    TWorkImage& geo = *gGeoImage;
    const double factor = gResolution == 1 ? 64.0 / 35.0 : 1.0;
    // Lines the image up with the bottom of the gain plane. With GEO_HEIGHT 1414, gResolution 1
    // and 701 rows, the image covers 1281.8 plane rows and start is 132.
    const int start = std::max(0, int(std::trunc(GEO_HEIGHT - geo.fGetHeight() * factor)));
    const float* plane = Art.GainPlane(2);
    if (!plane)
        return;
    // Outside the plane's area the gain is 1.
    const int columns = std::min(geo.fGetWidth(), Art.planeWidth);
    const int rows = std::min(geo.fGetHeight(), Art.planeHeight - start);
    for (int i = 0; i < rows; ++i) {
        float* row = geo.Row(i);
        const float* gain = plane + size_t(start + i) * size_t(Art.planeWidth);
        for (int j = 0; j < columns; ++j)
            row[j] *= gain[j];
    }
}

void TRotationalGeometry::adjust_ip()
{
    const TIPSize* plate = CurrentIPSize(0);
    const TWorkImage& geo = *gGeoImage;
    const TScanImage& raw = *gRawImage;
    const int W = geo.fGetWidth(), H = geo.fGetHeight();
    // The profiles need rows 10 .. H - 11 and columns 15 .. W - 16.
    if (!plate || W < 31 || H - 10 < 11)
        return;
    const int P = plate->width;
    const int F = gFinImage->fGetHeight();
    const size_t w = size_t(W);
    // Everything below works on a copy, so the search leaves gGeoImage unchanged.
    m_work.resize(w * size_t(H));
    m_scratch.resize(w * size_t(H));
    float* R = m_work.data();
    const auto row = [&](int y) { return R + size_t(y) * w; };

    std::memcpy(R, geo.Pixels(), sizeof(float) * w * size_t(H));
    std::memcpy(row(0), row(1), sizeof(float) * w);
    // A dropped line (nothing between the margins) repeats the line before it.
    if (W >= 65) {
        for (int i = 1; i < H; ++i) {
            if (rowSum(row(i), 32, W - 32) == 0)
                std::memcpy(row(i), row(i - 1), sizeof(float) * w);
        }
    }
    const int rawWidth = raw.fGetWidth();
    for (int i = 0; i < std::min(H, raw.fGetHeight()); ++i) {
        const uint16_t* in = raw.Row(i);
        float* r = row(i);
        // The first 32 columns are replaced by raw words read backwards from the end of the line,
        // matching the mirrored output of the resampling.
        for (int x = 0; x < 32 && x < W && rawWidth - 1 - x >= 0; ++x)
            r[x] = in[rawWidth - 1 - x];
        if (rawWidth > 43)
            r[W - 1] = in[43];
    }
    for (int i = H - 10; i < H; ++i)
        std::memcpy(row(i), row(H - 11), sizeof(float) * w);

    BoxLineBlur(R, m_scratch.data(), W, H, 29, 29);

    std::vector<float> edges(2 * static_cast<size_t>(H));
    for (int i = 0; i < H; ++i) {
        edges[size_t(i)] = row(i)[15];
        edges[size_t(H + i)] = row(i)[W - 16];
    }
    MovingAverage(edges.data(), 2 * H, 75);
    for (int i = 1; i < H; ++i) {
        row(i)[15] = edges[size_t(i)];
        row(i)[W - 16] = edges[size_t(H + i)];
    }

    // Baseline between the two edge columns off every row, then the row and column profiles.
    const int rowsIn = H - 20, columnsIn = W - 30;
    std::vector<TREND> rowProfile(static_cast<size_t>(rowsIn)), columnProfile(static_cast<size_t>(columnsIn));
    std::vector<double> columnSum(w, 0.0);
    for (int i = 0; i < H; ++i) {
        float* r = row(i);
        // Both edge values must be read before the loop, since it overwrites them in place.
        const float left = r[15], right = r[W - 16];
        const float slope = (right - left) / float(W - 30);
        for (int x = 0; x < W; ++x)
            r[x] -= right - float((W - 15) - x) * slope;
        if (i < 10 || i > H - 11)
            continue;
        double* sums = columnSum.data();
        for (int x = 15; x <= W - 16; ++x)
            sums[x] += r[x];
        rowProfile[size_t(i - 10)] = {rowSum(r, 15, W - 15) / columnsIn, uint64_t(i)};
    }
    for (int x = 15; x <= W - 16; ++x)
        columnProfile[size_t(x - 15)] = {columnSum[size_t(x)] / rowsIn, uint64_t(x)};
    // After sorting by value the brightest entries are at the end; the stored index still tells
    // which row or column each came from.
    QuickSort(rowProfile.data(), rowsIn);
    QuickSort(columnProfile.data(), columnsIn);

    // The median position of the brightest plate-width columns and plate-height rows.
    const auto centre = [](const std::vector<TREND>& profile, int n, int size) {
        const int m = std::min(n, size);
        std::vector<INDEX> brightest(static_cast<size_t>(m));
        for (int k = 0; k < m; ++k)
            brightest[size_t(k)] = {profile[size_t(n - m + k)].value, profile[size_t(n - m + k)].index};
        QuickSort(brightest.data(), m);
        // Five entries give position 3, four give 2. A single entry would give 1, past the end,
        // which is why m - 1 limits it.
        return int(brightest[size_t(std::min(m - m / 2, m - 1))].index);
    };
    // A zero plate size would leave the selection empty and its lookup out of bounds.
    if (P < 1 || F < 1)
        return;
    // UpdateROI wants the top left corner, so half the size is subtracted: a centre column of 814
    // and a plate 1542 wide give 43.
    UpdateROI(centre(columnProfile, columnsIn, P) - P / 2, centre(rowProfile, rowsIn, F) - F / 2);
}

void TRotationalGeometry::BuildGeoTables()
{
    const int W = gGeoImage->fGetWidth();
    const int finWidth = gFinImage->fGetWidth();
    // A quarter of the output width, which is half the width of each sync zone. For a width of
    // 1542 and roiLeft 43 it is 385.5, and the zone centres are 428.5 and 1199.5.
    syncX[2] = finWidth * 0.5 * 0.5;
    for (int h = 0; h < 2; ++h)
        syncX[h] = std::floor(finWidth * h * 0.5) + roiLeft + syncX[2];
    validStart = 0;
    validEnd = W - 1;
    if (W < 5)
        return;
    if (geoTable[0].size() < size_t(W))
        AllocateTables(W);

    // The sensor curve through six knots, evaluated at every column (the last knot lies at W).
    double knotX[6], knotY[6];
    for (int i = 0; i < 6; ++i) {
        // Integer division puts the knots for W = 1628 at 0, 325, 651, 976, 1302 and 1628. Below
        // five columns some would coincide, hence the early return above.
        knotX[i] = double(i * W / 5);
        knotY[i] = GetRawX(float(knotX[i]));
    }
    std::vector<double> columns(static_cast<size_t>(W) + 1), curve(static_cast<size_t>(W) + 1),
        line(static_cast<size_t>(W));
    for (int x = 0; x <= W; ++x)
        columns[size_t(x)] = x;
    interpol1(curve.data(), columns.data(), knotY, knotX, 6);

    for (int f = 0; f < 4; ++f) {
        float* table = geoTable[f].data();
        for (int x = 0; x < W; ++x)
            table[x] = float(curve[size_t(x)]);
        MovingAverage(table, W, 3);
        double nodeX[2], nodeY[2];
        for (int h = 0; h < 2; ++h) {
            const int at = std::clamp(int(syncX[h]), 1, W - 2);
            nodeX[h] = syncX[h];
            // Half the difference of the neighbours is the table's slope per column, and times an
            // offset in columns it becomes a shift in table units: 0.0012 * 0.5 = 0.0006. The sign
            // of the slope is dropped here and direction supplies it below.
            nodeY[h] = std::fabs((table[at - 1] - table[at + 1]) * 0.5) * syncOffset[2 * f + h];
        }
        // Both zones share one centre when the output is less than two columns wide; a line
        // through them is undefined, so the table keeps the uncorrected curve.
        if (nodeX[0] == nodeX[1])
            continue;
        interpol(line.data(), columns.data(), W, nodeY, nodeX, 2);
        for (int x = 0; x < W; ++x)
            table[x] += float(line[size_t(x)] * direction);
    }

    constexpr float high = 987.0f / 512, low = 37.0f / 512;
    // The first facet's table alone sets the valid range. An end moves inward only if its value is
    // beyond the limit, and stays at the image edge if no column qualifies.
    const float* t0 = geoTable[0].data();
    if (direction != 0) {
        if (t0[0] > high)
            for (int x = 1; x < W; ++x)
                if (t0[x] <= high) {
                    validStart = x;
                    break;
                }
        if (t0[W - 1] < low)
            for (int x = W - 2; x >= 0; --x)
                if (t0[x] >= low) {
                    validEnd = x;
                    break;
                }
    } else {
        if (t0[0] < low)
            for (int x = 1; x < W; ++x)
                if (t0[x] >= low) {
                    validStart = x;
                    break;
                }
        if (t0[W - 1] > high)
            for (int x = W - 2; x >= 0; --x)
                if (t0[x] <= high) {
                    validEnd = x;
                    break;
                }
    }
}

float TRotationalGeometry::FindSync(const TWorkImage& image, const TWorkImage& reference, int facet, int x0, int x1)
{
    const int W = image.fGetWidth();
    if (reference.fGetWidth() != W)
        return 0;
    const int H = std::min(image.fGetHeight(), reference.fGetHeight());
    x0 = std::max(x0, 0);
    x1 = std::min(x1, W);
    if (x1 - x0 < 16)
        return 0;
    std::vector<float> meanImage(static_cast<size_t>(W)), meanRef(static_cast<size_t>(W)),
        detailImage(static_cast<size_t>(W)), detailRef(static_cast<size_t>(W));
    // Squared deviation from the local mean with its sign kept, relative to that mean. The 0.125
    // keeps the divisor above zero where the mean is 0; a value of 3 over a mean of 1 gives 4 /
    // 1.125, about 3.56.
    const auto detail = [](float v, float m) { return std::fabs(v - m) * (v - m) / (m + 0.125f); };
    double score[7] = {};
    for (int y = ((roiTop + 100) / 4) * 4 + facet; y < roiBottom - 100 && y < H; y += 4) {
        if (y < 0)
            continue;
        const float* a = image.Row(y);
        const float* r = reference.Row(y);
        MovingAverageTo(meanImage.data(), a, W, 35);
        MovingAverageTo(meanRef.data(), r, W, 35);
        for (int x = x0; x < x1; ++x) {
            detailImage[size_t(x)] = detail(a[x], meanImage[size_t(x)]);
            detailRef[size_t(x)] = detail(r[x], meanRef[size_t(x)]);
        }
        for (int s = -3; s <= 3; ++s) {
            double sum = 0;
            // The detail arrays are filled only from x0 to x1 - 1; the inset keeps x + s inside
            // that span for every shift.
            for (int x = x0 + 7; x <= x1 - 8; ++x)
                sum += std::fabs(detailRef[size_t(x)] - detailImage[size_t(x + s)]);
            score[s + 3] += sum;
        }
    }
    int best = 0;
    for (int k = 1; k < 7; ++k)
        if (score[k] < score[best])
            best = k;
    // A minimum at either end has no neighbour on one side to fit a parabola through, so it counts
    // as no result. This also covers the case where no row was compared: all scores are 0 and best
    // stays 0.
    if (best < 1 || best > 5)
        return 0;
    // Positive means the image lies to the right of the reference. The scores are negated to turn
    // the minimum into a peak.
    return float(best - 3 + parabolicInterpolate(-score[best - 1], -score[best], -score[best + 1]));
}

void TRotationalGeometry::ApplySync()
{
    const int H = gGeoImage->fGetHeight();
    static const int skipped[] = {387, 388, 419, 420, 464, 465, 528, 794, 796};
    if (std::find(std::begin(skipped), std::end(skipped), H) != std::end(skipped))
        return;
    TWorkImage reference(gGeoImage->fGetWidth(), H);
    Kit.Interleaving(reference, *gGeoImage, 0, 4);
    for (int h = 0; h < 2; ++h) {
        // The windows are the left and right halves of the crop, taken from syncX, so
        // BuildGeoTables must have run for the current crop.
        const int x0 = int(syncX[h] - syncX[2]);
        const int x1 = int(syncX[h] + syncX[2]);
        float s[4] = {0, 0, 0, 0};
        for (int k = 1; k < 4; ++k)
            s[k] = FindSync(*gGeoImage, reference, k, x0, x1);
        // Facet 0 is the fixed zero. Taking out the mean makes the four offsets sum to zero, so
        // the picture as a whole does not move: 0, 0.4, 0.8, 0.4 become -0.4, 0, 0.4, 0.
        const float m = (s[0] + s[1] + s[2] + s[3]) / 4;
        for (int k = 0; k < 4; ++k)
            syncOffset[2 * k + h] = s[k] - m;
    }
    BuildGeoTables();
}
