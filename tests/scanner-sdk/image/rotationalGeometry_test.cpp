/*
 * Follows a scan from raw sweeps to a cropped plate: choosing the parameter set from the tick
 * counts, redrawing each sweep onto plate columns, applying the gain plane, placing the crop and
 * aligning the mirror facets. The steps share global state, namely the raw, redrawn and final
 * images, the dimension variables and the fields of Geo, so each test sets up what its call reads
 * and the order of calls matters. makeRawScan builds the raw image from a tick count per row and a
 * value per sample. The redraw is compared with a direct calculation in Reference, the other steps
 * mostly with worked numbers.
 */
#include "scanner-sdk/image/rotationalGeometry.h"

#include "imageFixture.h"

#include "scanner-sdk/image/artwork.h"
#include "support/SysLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using vexil::test::makeRawScan;
using vexil::test::PipelineTest;
using vexil::test::SysLogCapture;

using GeometryTest = PipelineTest;

// A textured sweep: a slow ramp, two periods, a step and a jagged part, so that neighbouring
// samples differ by up to a few thousand and a wrong weight shows.
uint16_t texture(int y, int k)
{
    // The waves take away at most 650 from 1500, so the sum stays positive and the conversion
    // cannot wrap below 0. The jagged term usually rises by 600 per sample and then drops: k = 6
    // gives 12 * 300 = 3600, k = 7 gives 300.
    return uint16_t(1500 + k / 3 + 400 * std::sin(k / 9.0 + y) + 250 * std::cos(k / 2.3) + (k % 500 < 40 ? 900 : 0) +
                    (k * 7919 % 13) * 300);
}

TEST_F(GeometryTest, RawTypeFollowsTheMeanTickCount)
{
    // The limit is exclusive: a mean of exactly 163000 still selects set 0, and one tick more
    // selects set 1. A scan without ticks falls back to set 0.
    struct Case {
        int32_t ticks;
        int set;
        const char* log;
    } cases[] = {{163000, 0, "no f-theta image"}, {163001, 1, "yes f-theta image"}, {0, 0, "no f-theta image"}};
    for (const auto& c : cases) {
        makeRawScan(
            8, [&](int) { return c.ticks; }, [](int, int) { return uint16_t(0); });
        SysLogCapture log;
        Geo.CheckRawImageType();
        EXPECT_EQ(Geo.paramSet, c.set) << c.ticks;
        EXPECT_TRUE(log.contains(c.log)) << c.ticks;
    }
}

TEST_F(GeometryTest, EraseBottomClearsFromTheRowBeforeTheEndMark)
{
    // A mark in row 5 clears rows 4 .. 11. A mark in row 0 has no row before it and clears
    // nothing, just like a scan without a mark, which -1 stands for here.
    for (int mark : {5, 0, -1}) {
        makeRawScan(
            12, [](int) { return 160000; }, [](int, int) { return uint16_t(7); });
        if (mark >= 0)
            gRawImage->Row(mark)[0] = 0xFFFF;
        Geo.EraseBottom65535();
        for (int y = 0; y < 12; ++y) {
            const bool cleared = mark > 0 && y >= mark - 1;
            const uint16_t* row = gRawImage->Row(y);
            EXPECT_EQ(row[RAW_WIDTH - 1], cleared ? 0 : 7) << "mark " << mark << " row " << y;
            // Word 2 holds the low 16 bits of the tick count, 160000 - 131072 = 28928, so this
            // shows that the words ahead of the samples are cleared as well.
            EXPECT_EQ(row[2], cleared ? 0 : uint16_t(160000 & 0xFFFF)) << "mark " << mark << " row " << y;
        }
    }
}

// The redraw as the geometry defines it: a tangent per sample and a forward search.
struct Reference {
    float a, b, c, d;
    int phase;
    std::vector<float> row(int i, double g) const
    {
        // angle1 equals asin(c / u) with u2 = u * u. c must stay below u, otherwise the root is
        // taken of a negative number and every position becomes NaN.
        const double u2 = double(a / 2) * (a / 2) + double(b) * b;
        const float angle1 = float(std::atan(c / std::sqrt(u2 - double(c) * c)));
        const uint16_t* s = gRawImage->Row(i) + 10;
        const int n = RAW_WIDTH - 10, W = gGeoImage->fGetWidth();
        std::vector<double> pos(static_cast<size_t>(n));
        // The angle shrinks by sampleTicks * g per sample, so for positive b and g the positions
        // rise with k. The forward search below relies on that order.
        for (int k = 0; k < n; ++k)
            pos[size_t(k)] = c - b * std::tan(angle1 - double(k) * gRawImage->sampleTicks * g);
        std::vector<float> out(size_t(W), -1.0f);
        // l advances at least once per column and never goes back. Where samples lie further apart
        // than columns, t can therefore fall before K, and the line through the two samples is
        // extended backwards.
        for (int j = 0, l = 1; j < W; ++j, ++l) {
            const double t = 35.0 * j + d;
            while (l < n && pos[size_t(l)] < t)
                ++l;
            // Once the samples run out, the remaining columns keep -1, the mark for columns the
            // redraw must not touch.
            if (l >= n)
                break;
            const double K = pos[size_t(l - 1)], L = pos[size_t(l)];
            // Columns are mirrored: j = 0 is written to the last one, so a sweep that ends early
            // leaves the lowest x unwritten. With K = 100, L = 130, t = 110 and samples 1000 and
            // 1300 the result is 1000 + 10 * 300 / 30 = 1100.
            out[size_t(W - 1 - j)] = float(s[l - 1] + (t - K) * (double(s[l]) - s[l - 1]) / (L == K ? 20 : L - K));
        }
        return out;
    }
    double sweep() const
    {
        // The whole sweep is the angle on the c side plus the one on the a - c side. Divided by a
        // tick count, it gives the angle per tick that row takes as g.
        const double u2 = double(a / 2) * (a / 2) + double(b) * b;
        const float a1 = float(std::atan(c / std::sqrt(u2 - double(c) * c)));
        const float a2 = float(std::atan((a - c) / std::sqrt(u2 - double(a - c) * (a - c))));
        return double(a1 + a2);
    }
};

TEST_F(GeometryTest, GeoCompensationRedrawsEachSweepOntoPlateColumns)
{
    // Counts that alternate by 100 are treated as unstable, while a difference of 40 is not: there
    // each row is still drawn with its own count.
    struct Case {
        const char* name;
        int set;
        int phase;
        int32_t (*ticks)(int);
        bool unstable;
        bool shortSweep; // the sweep ends before the last columns
    } cases[] = {
        {"f-theta", 1, 0, [](int y) { return 163500 + (y % 3) * 10; }, false, false},
        {"plain, phase 2", 0, 2, [](int) { return 160000; }, false, true},
        {"unstable counts", 1, 1, [](int y) { return y % 2 ? 160100 : 160000; }, true, false},
        {"steady wobble", 1, 0, [](int y) { return y % 2 ? 160040 : 160000; }, false, false},
    };
    constexpr int rows = 24;
    for (const auto& c : cases) {
        makeRawScan(rows, c.ticks, texture);
        ASSERT_TRUE(gGeoImage->Resize(1628, rows));
        // The fill makes columns and rows that the redraw skips recognisable afterwards.
        std::fill_n(gGeoImage->Pixels(), 1628 * rows, -1.0f);
        const float* p = GEO_Params[c.set];
        Geo.GeoCompensation(p[0], p[1], p[2], p[3], 35, c.phase);
        EXPECT_EQ(Geo.positionScale[3], p[1]);

        const Reference ref{p[0], p[1], p[2], p[3], c.phase};
        double mean = 0;
        for (int y = 0; y < rows; ++y)
            mean += c.ticks(y);
        mean /= rows;
        bool anyUnwritten = false;
        // Raw row i lands in row i - phase. With phase 2, raw rows 0 and 1 are dropped, raw row 23
        // goes to row 21, and rows 22 and 23 are not drawn.
        for (int i = c.phase; i < rows; ++i) {
            const double e = c.ticks(i);
            // For unstable counts the divisor is pulled almost to the mean. With e = 160000 and a
            // mean of 160050 it is 50 / 160000 * 160050 + 160000, about 160050.02, and e = 160100
            // gives nearly the same.
            const double g = c.unstable ? ref.sweep() / (((mean - e) / e) * mean + e) : ref.sweep() / e;
            const std::vector<float> expected = ref.row(i, g);
            const float* got = gGeoImage->Row(i - c.phase);
            for (int x = 0; x < 1628; ++x) {
                anyUnwritten |= expected[size_t(x)] == -1.0f;
                ASSERT_NEAR(got[x], expected[size_t(x)], 2e-3) << c.name << " row " << i << " column " << x;
            }
        }
        EXPECT_EQ(anyUnwritten, c.shortSweep) << c.name;
        for (int y = rows - c.phase; y < rows; ++y)
            EXPECT_EQ(gGeoImage->Row(y)[700], -1.0f) << c.name << ": the last phase rows keep their content";
    }
}

TEST_F(GeometryTest, GeoCompensationFlagsBadTicksAndPositions)
{
    constexpr int rows = 4;
    makeRawScan(
        rows, [](int) { return 0; }, texture);
    ASSERT_TRUE(gGeoImage->Resize(1628, rows));
    std::fill_n(gGeoImage->Pixels(), 1628 * rows, -1.0f);
    SysLogCapture log;
    const float* p = GEO_Params[1];
    Geo.GeoCompensation(p[0], p[1], p[2], p[3], 35, 0);
    EXPECT_EQ(log.count("Invalid tag1"), rows);
    const Reference ref{p[0], p[1], p[2], p[3], 0};
    // A row with a tick count of 0 is reported but still drawn, as if it had 180000 ticks.
    const std::vector<float> expected = ref.row(2, ref.sweep() / 180000);
    for (int x = 0; x < 1628; ++x)
        ASSERT_NEAR(gGeoImage->Row(2)[x], expected[size_t(x)], 2e-3) << x;

    // A sample span of no ticks puts every sample on one spot; columns up to it take a divisor
    // of 20, the others keep their content.
    makeRawScan(
        rows, [](int) { return 163500; }, texture);
    gRawImage->sampleTicks = 0;
    std::fill_n(gGeoImage->Pixels(), 1628 * rows, -1.0f);
    Geo.GeoCompensation(p[0], p[1], p[2], 0, 35, 0);
    EXPECT_EQ(log.count("Invalid tag2"), rows); // once per row
    const Reference spot{p[0], p[1], p[2], 0, 0};
    // The angle per tick of 1 is arbitrary: it is multiplied by sampleTicks, which is 0 here.
    const std::vector<float> onSpot = spot.row(1, 1);
    int drawn = 0;
    for (int x = 0; x < 1628; ++x) {
        ASSERT_NEAR(gGeoImage->Row(1)[x], onSpot[size_t(x)], 2e-3) << x;
        drawn += onSpot[size_t(x)] != -1.0f;
    }
    // 35 * 37 = 1295 is still at or before the spot and 35 * 38 = 1330 is past it, so j = 0 .. 37
    // are drawn. Mirrored, these are columns 1590 .. 1627.
    EXPECT_EQ(drawn, 38); // 35 j <= 1310: the spot lies at c - b tan(angle1)
}

TEST_F(GeometryTest, UpdateROIClampsTheCropIntoTheRedrawnImage)
{
    const int finW = gFinImage->fGetWidth(), finH = gFinImage->fGetHeight(); // 1542 x 1370
    struct Case {
        int x, y;
        int left, top, bottom;
    } cases[] = {
        {-5, -5, 43, 0, 1370},
        {10, 6, 43, 4, 6 + 1370},
        {90, 100, 86, 44, 1414}, // 90 + 1542 passes GEO_WIDTH, 100 + 1370 the height: pulled back
        {44, 41, 44, 40, 1411},
    };
    // The top is rounded down to a multiple of 4, so the crop begins on a fixed facet, but the
    // bottom is counted from the unrounded y. For y = 41 the rows are 40 .. 1410, one more than
    // the final image has; the surplus can reach 3.
    for (const auto& c : cases) {
        Geo.UpdateROI(c.x, c.y);
        EXPECT_EQ(Geo.roiLeft, c.left) << c.x << "," << c.y;
        EXPECT_EQ(Geo.roiRight, c.left + finW) << c.x << "," << c.y;
        EXPECT_EQ(Geo.roiTop, c.top) << c.x << "," << c.y;
        EXPECT_EQ(Geo.roiBottom, c.bottom) << c.x << "," << c.y;
    }
    // Starts from the crop of the last case, 44 .. 1586 by 40 .. 1411. The margin of 10 moves only
    // the right edge and the top.
    const TRect safe = Geo.GetSafeROI(10);
    EXPECT_EQ(safe.left, 44);
    EXPECT_EQ(safe.right, 44 + finW - 10);
    EXPECT_EQ(safe.top, 50);
    EXPECT_EQ(safe.bottom, 1411);

    // A final image taller than the redrawn one starts at its top; an unknown plate keeps the crop.
    ASSERT_TRUE(gGeoImage->Resize(1628, 1000));
    // With 1000 rows for a final height of 1370 the bottom ends up past the redrawn image, so code
    // that reads the crop must expect rows that do not exist.
    Geo.UpdateROI(100, 100);
    EXPECT_EQ(Geo.roiTop, 0);
    EXPECT_EQ(Geo.roiBottom, finH);
    EXPECT_EQ(Geo.roiLeft, 86);
    gSizeIP = -1;
    Geo.UpdateROI(300, 300);
    EXPECT_EQ(Geo.roiLeft, 86);
    EXPECT_EQ(Geo.roiTop, 0);
}

TEST_F(GeometryTest, InitGeoParamsSetsTheDimensionTable)
{
    // paramSet and the argument together select the dimensions, so paramSet must be set before the
    // call. The second call shows that the globals and the image sizes are replaced, not just set
    // once.
    Geo.paramSet = 2;
    Geo.InitGeoParams(false);
    EXPECT_EQ(GEO_WIDTH, 1684);
    EXPECT_EQ(GEO_HEIGHT, 2216);
    EXPECT_EQ(RAW_HEIGHT, 2216);
    EXPECT_EQ(FIN_WIDTH, 1628);
    EXPECT_EQ(FIN_HEIGHT, 2172);
    EXPECT_EQ(gRawImage->fGetHeight(), 2216);
    EXPECT_EQ(gGeoImage->fGetWidth(), 1684);
    EXPECT_EQ(Geo.geoTable[3].size(), 1684u);
    Geo.paramSet = 0;
    Geo.InitGeoParams(true);
    EXPECT_EQ(GEO_WIDTH, 1628);
    EXPECT_EQ(GEO_HEIGHT, 1414);
    EXPECT_EQ(RAW_HEIGHT, 1420);
    EXPECT_EQ(FIN_WIDTH, 1542);
    EXPECT_EQ(FIN_HEIGHT, 1370);
    EXPECT_EQ(FOCAL_LENGTH, 2228);
    EXPECT_EQ(PSD_WIDTH, 2214);
    EXPECT_EQ(gRawImage->fGetHeight(), 1420);
    EXPECT_EQ(gGeoImage->fGetHeight(), 1414);
}

TEST_F(GeometryTest, ApplyCalibrationMultipliesByGainPlaneTwo)
{
    float* plane = Art.GainPlane(2);
    // Each plane row holds its own row number as gain, so the product reveals which plane row was
    // applied.
    for (int r = 0; r < Art.planeHeight; ++r)
        std::fill_n(plane + size_t(r) * Art.planeWidth, Art.planeWidth, float(r));
    struct Case {
        int mode, width, height, start;
    } cases[] = {
        {0, 1628, 1412, 2},   // plane rows 2 .. 1413
        {1, 1628, 701, 132},  // whole part of 1414 - 701 * 64 / 35 = 132.17
        {0, 1684, 100, 1314}, // wider than the planes: columns past them keep gain 1
        {0, 1628, 1414, 0},
    };
    for (const auto& c : cases) {
        gResolution = c.mode;
        ASSERT_TRUE(gGeoImage->Resize(c.width, c.height));
        std::fill_n(gGeoImage->Pixels(), c.width * c.height, 2.0f);
        Geo.ApplyCalibration();
        for (int i : {0, c.height / 2, c.height - 1}) {
            // The image is aligned with the bottom of the plane: 1412 rows start at 1414 - 1412 =
            // 2, so row 0 becomes 2 * 2 = 4. In mode 1 only the start is scaled; from there the
            // plane still advances one row per image row.
            EXPECT_EQ(gGeoImage->Row(i)[7], 2.0f * float(c.start + i)) << c.height << " row " << i;
            EXPECT_EQ(gGeoImage->Row(i)[c.width - 1], c.width > 1628 ? 2.0f : 2.0f * float(c.start + i));
        }
    }
}

TEST_F(GeometryTest, AdjustIpCentresTheCropOnThePlate)
{
    gSizeIP = 1; // 1143 x 685 at 35 um
    ASSERT_TRUE(gFinImage->Resize(1143, 685));
    makeRawScan(
        1420, [](int) { return 163500; }, [](int, int) { return uint16_t(0); });
    ASSERT_TRUE(gGeoImage->Resize(1628, 1412));
    struct Case {
        int left, top;
    } cases[] = {{240, 300}, {400, 640}, {60, 20}};
    for (const auto& c : cases) {
        for (int y = 0; y < 1412; ++y) {
            float* row = gGeoImage->Row(y);
            const bool inRows = y >= c.top && y < c.top + 685;
            // The plate is a flat bright rectangle of exactly the final size on a dim, slightly
            // uneven ground, so its edges are known to the pixel.
            for (int x = 0; x < 1628; ++x)
                row[x] = inRows && x >= c.left && x < c.left + 1143 ? 20000.0f : 500.0f + float(x % 7);
        }
        Geo.adjust_ip();
        // The median of the brightest columns and rows, less half the plate: one past the left
        // and top edges.
        EXPECT_NEAR(Geo.roiLeft, std::max(43, c.left + 1), 1) << c.left;
        EXPECT_EQ(Geo.roiRight, Geo.roiLeft + 1143);
        EXPECT_NEAR(Geo.roiBottom, c.top + 1 + 685, 1) << c.top;
        EXPECT_EQ(Geo.roiTop % 4, 0);
        // The top is rounded down to a facet boundary while the bottom is not, which leaves up to
        // 3 extra rows.
        EXPECT_LE(Geo.roiBottom - Geo.roiTop - 685, 3);
    }
}

TEST_F(GeometryTest, GetRawXIsOneAtTheSensorCentre)
{
    for (int direction : {-1, 0, 1}) {
        Geo.direction = direction;
        // The centre is the fixed point of the curve, so mirroring it must not change the value.
        // The integer division hits the exact centre only for an even width such as 2214, where it
        // gives 1107.
        EXPECT_FLOAT_EQ(Geo.GetRawX(float(PSD_WIDTH / 2)), 1.0f) << direction;
    }
    Geo.direction = -1;
    EXPECT_FLOAT_EQ(Geo.GetRawX(0), 2.0f);
    EXPECT_FLOAT_EQ(Geo.GetRawX(float(PSD_WIDTH)), 0.0f);
}

TEST_F(GeometryTest, GeoTablesFollowTheSensorCurvePlusTheSyncLine)
{
    Geo.InitGeo();
    const int W = gGeoImage->fGetWidth();
    for (int x = 1; x < W - 1; x += 13)
        EXPECT_NEAR(Geo.geoTable[2][size_t(x)], Geo.GetRawX(float(x)), 2e-3) << x;
    // Table 0 starts at 2 (above 987/512): the valid range starts where it drops below.
    const int s = Geo.validStart;
    EXPECT_GT(s, 0);
    EXPECT_LE(Geo.geoTable[0][size_t(s)], 987.0f / 512);
    EXPECT_GT(Geo.geoTable[0][size_t(s - 1)], 987.0f / 512);
    EXPECT_EQ(Geo.validEnd, W - 1);

    Geo.syncOffset[0] = 100; // facet 0, left half
    // The offset takes effect only when the tables are built again. Table 1 belongs to another
    // facet and serves as the unshifted curve.
    Geo.BuildGeoTables();
    const double x0 = Geo.syncX[0], x1 = Geo.syncX[1];
    const std::vector<float>& plain = Geo.geoTable[1];
    const int at = int(x0);
    // Converts the offset of 100 columns into table units through the slope of the curve at the
    // left half centre, taken as half the difference of its two neighbours.
    const double v0 = std::fabs((plain[size_t(at - 1)] - plain[size_t(at + 1)]) * 0.5) * 100;
    for (int x : {0, 500, at, 1600}) {
        // The correction is v0 at x0, falls linearly to 0 at x1, and continues beyond both: larger
        // than v0 to the left of x0 and with the opposite sign to the right of x1.
        const double line = v0 * (x1 - x) / (x1 - x0);
        EXPECT_NEAR(Geo.geoTable[0][size_t(x)] - plain[size_t(x)], -line, 1e-5) << x;
    }
}

// Rows of a texture that varies along x only, shifted by shift columns.
void shiftedTexture(TWorkImage& img, int shift)
{
    img.SetSize(200, 400);
    // The fixed seed gives every call the same base row, so two images differ by their shift
    // alone.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> v(200, 3000);
    std::vector<float> base(260);
    for (auto& b : base)
        b = v(rng);
    // A positive shift moves the texture to the right. The offset of 30 keeps the index inside the
    // 260 values: shifts from -3 to 3 read 27 .. 232.
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 200; ++x)
            img.Row(y)[x] = base[size_t(x + 30 - shift)];
}

TEST_F(GeometryTest, FindSyncMeasuresTheShiftOfAFacet)
{
    Geo.roiTop = 0;
    // FindSync takes its rows from the crop, so the crop has to span the image before the first
    // call.
    Geo.roiBottom = 400;
    TWorkImage reference, image;
    shiftedTexture(reference, 0);
    for (int shift : {0, 1, 2, -2}) {
        shiftedTexture(image, shift);
        for (int facet = 0; facet < 4; ++facet) {
            const float s = Geo.FindSync(image, reference, facet, 20, 180);
            EXPECT_GT(s, shift - 0.5f) << shift;
            EXPECT_LT(s, shift + 0.5f) << shift;
        }
    }
    // A best match at an end has a neighbour on one side only, so no vertex can be fitted. The
    // result is then 0, which a caller cannot tell from a measured shift of 0.
    for (int shift : {3, -3}) { // at the ends of the search: no vertex
        shiftedTexture(image, shift);
        EXPECT_EQ(Geo.FindSync(image, reference, 0, 20, 180), 0.0f) << shift;
    }
}

TEST_F(GeometryTest, ApplySyncSkipsKnownHeightsAndAlignsEqualFacets)
{
    ASSERT_TRUE(gGeoImage->Resize(1628, 420));
    // The 5 is a marker: at 420 rows ApplySync must leave it alone, and at 800 rows, where all
    // rows are equal, the final loop requires it to be gone.
    Geo.syncOffset[3] = 5;
    Geo.ApplySync();
    EXPECT_EQ(Geo.syncOffset[3], 5.0f);

    ASSERT_TRUE(gGeoImage->Resize(1628, 800));
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1628; ++x)
            gGeoImage->Row(y)[x] = float(texture(0, x));
    Geo.UpdateROI(43, 0);
    Geo.InitGeo(); // the half centres
    Geo.ApplySync();
    // Eight offsets: four facets with a left and a right half each.
    for (int k = 0; k < 8; ++k)
        EXPECT_LT(std::fabs(Geo.syncOffset[k]), 0.5f) << k;
}

TEST_F(GeometryTest, DrawAllStartsAtTheFacetPhaseAndFindsThePlate)
{
    // Even and odd rows, left and right halves: four facet levels that match facetRatio
    // rotated by two places.
    const auto level = [](int y, int k) {
        // Sample k sits 10 words into the row, and the halves meet at word 1664 of the row, not at
        // sample 1664.
        const int word = k + 10;
        // The levels are about 1000 and 2000 on even rows, 3000 and 4000 on odd ones. Relative to
        // 4000 that is 0.25, 0.5, 0.75, 1, which matches the ratios below after a rotation by two.
        // The added texture stays below 200 and cannot swap levels.
        return uint16_t(1000 * (1 + (word >= 1664 ? 1 : 0) + 2 * (y % 2)) + texture(y, k) % 200);
    };
    makeRawScan(
        1420, [](int) { return 163500; }, level);
    const float ratio[4] = {0.75f, 1.0f, 0.25f, 0.5f};
    // The ratios must be in place before FindZero and DrawAll, since the phase is found by
    // matching against them.
    std::copy(ratio, ratio + 4, Art.facetRatio);
    float facets[4];
    ASSERT_EQ(Art.FindZero(facets), 2);

    Geo.UpdateROI(43, 22);
    Geo.DrawAll();
    EXPECT_EQ(Geo.paramSet, 1);
    // Copied because GeoProcess draws into the same image. Equal bytes show that DrawAll found
    // phase 2 by itself, the one passed explicitly here.
    std::vector<float> drawn(gGeoImage->Pixels(), gGeoImage->Pixels() + gGeoImage->fGetCount());

    Geo.GeoProcess(2);
    EXPECT_EQ(std::memcmp(drawn.data(), gGeoImage->Pixels(), drawn.size() * sizeof(float)), 0);
}

} // namespace
