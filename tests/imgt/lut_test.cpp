/*
 * Checks lookup tables over 8-bit and 16-bit values: how they are filled, how they are applied to
 * images and how they print. Each test builds its own tables, calls one family of fill or apply
 * methods, and compares entries with numbers worked out by hand or, for splines, with a second
 * computation kept here. Failures matter as much as results: message texts are compared exactly,
 * and many tests then check what the refused call left in the table or image. Several tests reuse
 * one table for successive calls, so the order of statements within them counts.
 */
#include "imgt/lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imgt/scaling.h"
#include "RaiseText.h"
#include "ThrowText.h"
#include "support/FloatEdges.h"
#include "support/VectorWidths.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::LutT;
using imgt::PointT;
using imgt::Rect;
using imgt::lut_size_t;
using imgt::test::raisedMessage;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Lut8 = LutT<unsigned char>;
using Lut16 = LutT<unsigned short>;
using Img16 = ImageT2<unsigned short>;
using Img8 = ImageT2<unsigned char>;

// Entry i holds i, so applying the table changes no pixel, and a refused call is easy to detect by
// comparing with a fresh identity table. Above 65536 entries the cast would wrap and the table
// would no longer be an identity.
Lut16 identity16(std::size_t n)
{
    std::vector<unsigned short> t(n);
    for (std::size_t i = 0; i < n; ++i)
        t[i] = static_cast<unsigned short>(i);
    return Lut16(t);
}

// w x h image whose pixel (x, y) is base + 10 * y + x.
Img16 ramp(int w, int h, unsigned base = 0)
{
    // The row step of 10 keeps pixel values distinct only while w is at most 10. With w = 4, h = 3
    // and base = 100 the values run from 100 to 123, and later tests rely on that largest value.
    Img16 img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(base + 10 * y + x);
    return img;
}

TEST(ImgtLut, LinearRampRoundsHalfUpAndHoldsTheEnds)
{
    Lut8 lut;
    lut.assignLin(0, 4095, 0, 255, 65536);
    ASSERT_EQ(65536u, lut.size());
    EXPECT_EQ(0, lut[0]);
    EXPECT_EQ(128, lut[2048]); // 127.53
    EXPECT_EQ(255, lut[4095]);
    EXPECT_EQ(255, lut[65535]);

    // Equal bounds make a one-step ramp; size 0 means srcMax + 1.
    lut.assignLin(10, 10, 0, 255, 0);
    ASSERT_EQ(12u, lut.size());
    EXPECT_EQ(0, lut[10]);
    EXPECT_EQ(255, lut[11]);

    // A requested size of 10 is too small for srcMax = 200, so the table still gets 201 entries.
    // Entry 150 is halfway along the source range: 1000 + 50 / 100 * 1000 = 1500. Entries below
    // srcMin hold tgtMin.
    Lut16 l16;
    l16.assignLin(100, 200, 1000, 2000, 10);
    ASSERT_EQ(201u, l16.size());
    EXPECT_EQ(1000, l16[0]);
    EXPECT_EQ(1500, l16[150]);
    EXPECT_EQ(2000, l16[200]);
}

TEST(ImgtLut, LinearRampRefusesBadRangesAndKeepsTheTable)
{
    // Equal target bounds are refused, although equal source bounds are accepted and widened by
    // one. The table starts out filled so that the comparison after both refusals shows it was not
    // resized or rewritten.
    Lut16 l16 = identity16(5);
    EXPECT_EQ("Fails: [srcMin < srcMax && tgtMin < tgtMax] Invalid ranges, src: 0/10, tgt: 100/100",
              withoutLocation(throwText<std::invalid_argument>([&] { l16.assignLin(0, 10, 100, 100, 0); })));
    EXPECT_EQ("Fails: [srcMin < srcMax && tgtMin < tgtMax] Invalid ranges, src: 20/10, tgt: 0/9",
              withoutLocation(throwText<std::invalid_argument>([&] { l16.assignLin(20, 10, 0, 9, 0); })));
    EXPECT_EQ(identity16(5), l16);

    // 8-bit targets stream as characters: 100 is 'd'.
    Lut8 l8;
    EXPECT_EQ("Fails: [srcMin < srcMax && tgtMin < tgtMax] Invalid ranges, src: 0/10, tgt: d/d",
              withoutLocation(throwText<std::invalid_argument>([&] { l8.assignLin(0, 10, 100, 100, 0); })));

    // At the largest lut_size_t, srcMax + 1 cannot be represented, so no table size could be
    // derived. The check comes before the range check: with srcMin equal to top the message is
    // still the one about srcMax.
    const lut_size_t top = std::numeric_limits<lut_size_t>::max();
    for (lut_size_t srcMin : {lut_size_t(0), top - 1, top}) {
        EXPECT_EQ("Fails: [srcMax < std::numeric_limits<lut_size_t>::max()] srcMax too big.",
                  withoutLocation(throwText<std::invalid_argument>([&] { l8.assignLin(srcMin, top, 0, 9, 0); })))
            << srcMin;
    }
    EXPECT_TRUE(l8.empty());
}

TEST(ImgtLut, GammaOfOneIsTheLinearRamp)
{
    // The second case has equal source bounds. They pass here because a gamma this close to 1
    // behaves as the linear ramp, which widens them; with gamma 2.0 the same bounds are refused.
    struct Case {
        lut_size_t srcMin, srcMax, size;
    } cases[] = {{0, 4095, 65536}, {10, 10, 0}, {100, 300, 0}};
    for (const Case& c : cases) {
        Lut16 lin;
        Lut16 gam;
        lin.assignLin(c.srcMin, c.srcMax, 50, 60000, c.size);
        gam.assignGamma(c.srcMin, c.srcMax, 50, 60000, 1.0 + 1e-11, c.size);
        EXPECT_EQ(lin, gam) << c.srcMin << "/" << c.srcMax;
    }
    // With gamma 1.0 the refusal carries the same text as assignLin's, unlike the messages for
    // other gammas.
    Lut16 gam;
    EXPECT_EQ("Fails: [srcMin < srcMax && tgtMin < tgtMax] Invalid ranges, src: 0/10, tgt: 9/9",
              withoutLocation(throwText<std::invalid_argument>([&] { gam.assignGamma(0, 10, 9, 9, 1.0, 0); })));
}

TEST(ImgtLut, GammaCurveAndItsChecks)
{
    Lut16 lut;
    // The curve raises the position within the source range to 1 / gamma, so gamma 2.0 gives a
    // square root. The requested 256 entries exceed srcMax + 1 = 201, and the entries past 200
    // repeat tgtMax.
    lut.assignGamma(100, 200, 0, 1000, 2.0, 256);
    ASSERT_EQ(256u, lut.size());
    EXPECT_EQ(0, lut[50]);     // below srcMin
    EXPECT_EQ(500, lut[125]);  // sqrt(25 / 100) * 1000
    EXPECT_EQ(1000, lut[200]);
    EXPECT_EQ(1000, lut[255]);

    // The copy is taken before the three refused calls; comparing whole tables afterwards catches
    // a changed size as well as a changed entry.
    const Lut16 before = lut;
    EXPECT_EQ("Invalid param: srcmin >= srcmax", raisedMessage([&] { lut.assignGamma(10, 10, 0, 9, 2.0, 0); }));
    EXPECT_EQ("Invalid param: tgtmin >= tgtmax", raisedMessage([&] { lut.assignGamma(0, 10, 9, 9, 2.0, 0); }));
    EXPECT_EQ("invalid srcmax", raisedMessage([&] {
                  lut.assignGamma(0, std::numeric_limits<lut_size_t>::max(), 0, 9, 2.0, 0);
              }));
    EXPECT_EQ(before, lut);
}

TEST(ImgtLut, LogarithmicCurves)
{
    Lut16 lut;
    // Size 0 again yields srcMax + 1 entries. The curve is ln i / ln srcMax * 65535, so entry 1 is
    // 0 because ln 1 is 0, and entry 4095 reaches the full value.
    lut.assignLog(4095, 65535, 0);
    ASSERT_EQ(4096u, lut.size());
    EXPECT_EQ(0, lut[0]); // ln 0 is minus infinity, clamped
    EXPECT_EQ(0, lut[1]);
    EXPECT_EQ(std::lround(std::log(64.0) / std::log(4095.0) * 65535), lut[64]);
    EXPECT_EQ(65535, lut[4095]);

    // The shift is added to the index before the logarithm and to srcMax in the divisor: entry i
    // is ln(i + 1) / ln(101) * 1000. Entry 0 is therefore ln 1 = 0 with no clamping needed, and
    // entries after 100 hold the maximum.
    lut.assignLogWithShift(100, 1000, 1.0, 200);
    ASSERT_EQ(200u, lut.size());
    EXPECT_EQ(0, lut[0]);
    EXPECT_EQ(499, lut[9]); // ln 10 / ln 101 * 1000 = 498.9
    EXPECT_EQ(1000, lut[100]);
    EXPECT_EQ(1000, lut[199]);

    EXPECT_EQ("invalid srcmax",
              raisedMessage([&] { lut.assignLog(std::numeric_limits<lut_size_t>::max(), 9, 0); }));
    // The refused assignLog left the 200 entries of the preceding call in place.
    EXPECT_EQ(200u, lut.size());
}

TEST(ImgtLut, PiecewiseLinearPolyline)
{
    Lut16 lut;
    // The last x sets the size, 200 + 1 entries. Equal neighbouring y values are allowed and give
    // a flat segment; only x has to increase.
    lut.assignLinPiecewise(std::vector<unsigned short>{0, 100, 200}, std::vector<unsigned short>{0, 1000, 1000});
    ASSERT_EQ(201u, lut.size());
    EXPECT_EQ(500, lut[50]);
    EXPECT_EQ(1000, lut[100]);
    EXPECT_EQ(1000, lut[200]);

    // Entries below the first point keep their values.
    Lut8 l8(std::vector<unsigned char>(20, 7));
    // The x values may have another type than the table's entries. The table grows from 20 entries
    // to 31, entries 0 to 9 keep their 7, and entry 20 is halfway between the points: 10 / 20 *
    // 200 = 100.
    l8.assignLinPiecewise(std::vector<unsigned long>{10, 30}, std::vector<unsigned char>{0, 200});
    ASSERT_EQ(31u, l8.size());
    EXPECT_EQ(7, l8[9]);
    EXPECT_EQ(0, l8[10]);
    EXPECT_EQ(100, l8[20]);
    EXPECT_EQ(200, l8[30]);
}

TEST(ImgtLut, PiecewiseLinearBadInput)
{
    // These two refusals come before any sizing, so the table stays empty, in contrast to the
    // non-increasing inputs below.
    Lut16 lut;
    EXPECT_EQ("Input data size mismatch: 2 vs 3.", raisedMessage([&] {
                  lut.assignLinPiecewise(std::vector<unsigned short>{0, 1}, std::vector<unsigned short>{0, 1, 2});
              }));
    EXPECT_EQ("No enough input data", raisedMessage([&] {
                  lut.assignLinPiecewise(std::vector<unsigned short>{5}, std::vector<unsigned short>{5});
              }));
    EXPECT_TRUE(lut.empty());

    // The segments before a non-increasing pair stay written.
    EXPECT_EQ("Fails: [in0 < in1] Input not increasing, not 100 < 100",
              withoutLocation(throwText<std::invalid_argument>([&] {
                  lut.assignLinPiecewise(std::vector<unsigned short>{0, 100, 100},
                                         std::vector<unsigned short>{0, 1000, 5});
              })));
    ASSERT_EQ(101u, lut.size());
    EXPECT_EQ(500, lut[50]);
    EXPECT_EQ(1000, lut[100]);

    // A last x below an earlier one sizes the table short: earlier segments stop at its end.
    EXPECT_EQ("Fails: [in0 < in1] Input not increasing, not 100 < 50",
              withoutLocation(throwText<std::invalid_argument>([&] {
                  lut.assignLinPiecewise(std::vector<unsigned short>{0, 100, 50},
                                         std::vector<unsigned short>{0, 1000, 0});
              })));
    ASSERT_EQ(51u, lut.size());
    EXPECT_EQ(500, lut[50]);
}

TEST(ImgtLut, SplineThroughTwoPointsIsFlatAtBothEnds)
{
    // With zero slope at both ends the curve is 1000 * (3t^2 - 2t^3), where t = j / 100. At j = 50
    // this gives 500; at j = 199, t = 1.99 gives about -3881, which is stored as 0.
    const std::vector<PointT<int>> pts{{0, 0}, {100, 1000}};
    Lut16 lut;
    ASSERT_EQ(0, lut.assignSpline(pts, 200, 65535));
    ASSERT_EQ(200u, lut.size());
    EXPECT_EQ(0, lut[0]);
    EXPECT_EQ(500, lut[50]);
    EXPECT_EQ(1000, lut[100]);
    EXPECT_LE(lut[1], 1);        // zero slope at the first point
    EXPECT_GE(lut[99], 999);     // and at the last
    // The cubic has no dip between its two points, so neighbouring entries there may be equal but
    // must not fall.
    for (int j = 1; j <= 100; ++j)
        EXPECT_GE(lut[j], lut[j - 1]) << j;
    EXPECT_EQ(0, lut[199]); // the continued cubic falls below 0 and is clamped

    // The fixed variant holds the last point's y beyond the last x, where assignSpline continues
    // the final cubic.
    ASSERT_EQ(0, lut.assignSplineFixed(pts, 200, 65535));
    for (int j = 101; j < 200; ++j)
        ASSERT_EQ(1000, lut[j]) << j;

    // maxValue caps the curve.
    ASSERT_EQ(0, lut.assignSpline(pts, 101, 600));
    EXPECT_EQ(600, lut[100]);
    EXPECT_EQ(500, lut[50]);
}

// The spline entry by entry as the piece search gives it, for the comparison below.
std::vector<unsigned short> splineEntries(const std::vector<PointT<int>>& p, int size, unsigned short maxValue)
{
    // Needs at least two points with strictly increasing x, since it reads p[1] and divides by the
    // x distances. The differences are widened to long long first because points at opposite ends
    // of int's range are further apart than an int can hold.
    const std::size_t n = p.size();
    auto dx = [&](std::size_t a, std::size_t b) { return static_cast<double>(static_cast<long long>(p[a].x) - p[b].x); };
    auto dy = [&](std::size_t a, std::size_t b) { return static_cast<double>(static_cast<long long>(p[a].y) - p[b].y); };
    std::vector<double> y2(n), u(n);
    // These two starting values encode a zero slope at the first point. During the forward sweep
    // y2 holds elimination factors and u the reduced right-hand side; y2 becomes the second
    // derivatives only after the back substitution.
    y2[0] = -0.5;
    u[0] = (3.0 / dx(1, 0)) * (dy(1, 0) / dx(1, 0));
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double sig = dx(i, i - 1) / dx(i + 1, i - 1);
        const double q = sig * y2[i - 1] + 2.0;
        y2[i] = (sig - 1.0) / q;
        u[i] = dy(i + 1, i) / dx(i + 1, i) - dy(i, i - 1) / dx(i, i - 1);
        u[i] = (6.0 * u[i] / dx(i + 1, i - 1) - sig * u[i - 1]) / q;
    }
    // The last second derivative follows from a zero slope at the last point. For (0,0) and
    // (100,1000), u[0] is 0.3 and y2[1] is (-0.3 - 0.15) / 0.75 = -0.6; the sweep below then turns
    // y2[0] into -0.5 * -0.6 + 0.3 = 0.6.
    const double hl = dx(n - 1, n - 2);
    y2[n - 1] = ((3.0 / hl) * (0.0 - dy(n - 1, n - 2) / hl) - 0.5 * u[n - 2]) / (0.5 * y2[n - 2] + 1.0);
    // The decrement sits in the condition, so the body runs from n - 2 down to 0 without the
    // unsigned k wrapping inside it. Going downwards matters: each step needs the finished y2[k +
    // 1].
    for (std::size_t k = n - 1; k-- > 0;)
        y2[k] = y2[k] * y2[k + 1] + u[k];
    std::vector<unsigned short> out(static_cast<std::size_t>(size));
    for (long long j = 0; j < size; ++j) {
        // Bisection for the piece with p[lo].x <= j < p[hi].x; an entry exactly on a point belongs
        // to the piece starting there. Entries before the first or after the last point end up in
        // the first or last piece, whose cubic is simply continued.
        std::size_t lo = 0, hi = n - 1;
        while (hi - lo > 1) {
            const std::size_t k = (hi + lo) / 2;
            (p[k].x > j ? hi : lo) = k;
        }
        // a and b are the weights of the two end points and sum to 1. Outside the piece one of
        // them is negative, which is what makes the cubic terms grow quickly there.
        const double h = dx(hi, lo);
        const double a = static_cast<double>(p[hi].x - j) / h;
        const double b = static_cast<double>(j - p[lo].x) / h;
        const double y = a * p[lo].y + b * p[hi].y + ((a * a * a - a) * y2[lo] + (b * b * b - b) * y2[hi]) * (h * h) / 6.0;
        // Clamping has to precede the cast, because converting a double outside the target's range
        // is undefined. The negated comparison also sends a NaN to maxValue. For the remaining
        // values, adding 0.5 and truncating rounds half up and cannot exceed maxValue.
        out[static_cast<std::size_t>(j)] =
            !(y <= maxValue) ? maxValue : y < 0 ? 0 : static_cast<unsigned short>(y + 0.5);
    }
    return out;
}

// Pieces walked in runs give every entry of the search above: points before, inside and beyond the
// table, steep and flat pieces, many points and two.
TEST(ImgtLut, SplineTablesMatchTheSearchEntryByEntry)
{
    // The points are placed against the sizes below: x = 4096 is the last entry of a 4097-entry
    // table, x = 1000 lies just past a 1000-entry one, and neighbours such as 2000 and 2001 make a
    // piece one entry long. Some y values exceed the cap of 65000.
    const std::vector<std::vector<PointT<int>>> curves = {
        {{0, 0}, {100, 1000}},
        {{-300, 5}, {2000, 40000}, {2001, 0}, {9000, 65535}, {70000, 100}},
        {{0, 0}, {4096, 1000}, {20000, 30000}, {45000, 52000}, {65535, 65535}},
        {{10, 60000}, {11, 0}, {12, 60000}, {700, 300}, {1000, 1000}, {1500, 900}, {2200, 64000}, {2300, 12}},
    };
    // A failed ASSERT_EQ returns from this lambda only, not from the test.
    vexil::test::forEachVectorWidth([&] {
        for (const auto& c : curves)
            for (int size : {1, 1000, 4097, 65536}) {
                Lut16 lut;
                ASSERT_EQ(0, lut.assignSpline(c, size, 65000));
                ASSERT_EQ(splineEntries(c, size, 65000), lut.table()) << c.size() << " points, " << size;
            }
    });
}

// The spline's run takes whole numbers only, but at the ends of int's range its cubic reaches far
// beyond the table's range: with the exceptions a host may trap on enabled, no width traps, and
// every entry is the search's.
TEST(ImgtLut, SplineOfExtremePointsTrapsOnNothing)
{
    constexpr int lo = std::numeric_limits<int>::min();
    constexpr int hi = std::numeric_limits<int>::max();
    // The third curve ends at x = 3, so nearly the whole 4099-entry table is a continuation of its
    // last cubic, where values grow with the cube of the distance. The first spans the full int
    // range in x as well as y.
    const std::vector<std::vector<PointT<int>>> curves = {
        {{lo, lo}, {0, hi}, {hi, lo}},
        {{-5, hi}, {3, lo}, {70000, 0}},
        {{0, 0}, {1, hi}, {2, lo}, {3, hi}},
    };
    vexil::test::forEachVectorWidth([&] {
        for (const auto& c : curves) {
            Lut16 lut;
            // Starts at a value that is none of the return codes tested here, so a call that never
            // assigned it could not pass as success.
            int rc = 1;
            const int trap = vexil::test::trapIn([&] { rc = lut.assignSpline(c, 4099, 65535); });
            // Checked before rc and the entries, so that a trapped exception is reported by name
            // first.
            ASSERT_EQ(trap, 0) << vexil::test::exceptNames(trap);
            ASSERT_EQ(0, rc);
            ASSERT_EQ(splineEntries(c, 4099, 65535), lut.table()) << c.size() << " points";
        }
    });
}

TEST(ImgtLut, SplineRefusals)
{
    // Equal or falling x values give -1 and a negative size gives -3; neither touches the table.
    Lut16 lut = identity16(10);
    EXPECT_EQ(-1, lut.assignSpline({{0, 0}, {50, 10}, {50, 20}}, 100, 65535));
    EXPECT_EQ(-1, lut.assignSplineFixed({{60, 0}, {50, 10}}, 100, 65535));
    EXPECT_EQ(-3, lut.assignSpline({{0, 0}, {50, 10}}, -1, 65535));
    EXPECT_EQ(identity16(10), lut);

    // An empty point list gives -2, but by then the table has already been resized to 30 entries,
    // so this failure does not preserve the old table.
    EXPECT_EQ(-2, lut.assignSpline({}, 30, 65535));
    EXPECT_EQ(30u, lut.size());

    // One point: a constant curve at its y.
    ASSERT_EQ(0, lut.assignSpline({{5, 700}}, 8, 65535));
    EXPECT_EQ(std::vector<unsigned short>(8, 700), lut.table());
}

TEST(ImgtLut, ShiftedCopies)
{
    std::vector<unsigned short> t(4096);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<unsigned short>(3 * i + 1);
    const Lut16 orig(t);

    Lut16 lut = orig;
    // Source and target are the same table, so the result must not depend on entries already
    // overwritten. Entry i takes entry i + 10; from 4086 on there is no such entry and the last
    // one is repeated. The size stays 4096, well under the cap.
    lut.assignShiftedToLeft(lut, 10, 65536);
    ASSERT_EQ(4096u, lut.size());
    EXPECT_EQ(t[10], lut[0]);
    EXPECT_EQ(t[4095], lut[4085]);
    EXPECT_EQ(t[4095], lut[4086]);
    EXPECT_EQ(t[4095], lut[4095]);

    lut = orig;
    // A negative shift moves entries right and lengthens this table by 10. The first ten entries
    // repeat t[0], and entry 10 is t[0] itself, now in its shifted place.
    lut.assignShiftedToLeft(lut, -10, 65536);
    ASSERT_EQ(4106u, lut.size());
    EXPECT_EQ(t[0], lut[0]);
    EXPECT_EQ(t[0], lut[9]);
    EXPECT_EQ(t[0], lut[10]);
    EXPECT_EQ(t[4095], lut[4105]);

    // The cap wins; a fresh table shifted right gets max(src size, shift) entries.
    lut = orig;
    lut.assignShiftedToLeft(orig, -10, 4100);
    EXPECT_EQ(4100u, lut.size());
    EXPECT_EQ(t[4089], lut[4099]);
    Lut16 fresh;
    // A shift of 3 exceeds the source's two entries, so all three results repeat its first value.
    // The final 0 does not limit the size.
    fresh.assignShiftedToLeft(Lut16(std::vector<unsigned short>{4, 5}), -3, 0);
    EXPECT_EQ((std::vector<unsigned short>{4, 4, 4}), fresh.table());
    // fresh still has three entries from the call before and keeps that size, though the source
    // has two. Each index plus 7 lies past the source's end, so its last value fills the table.
    fresh.assignShiftedToLeft(Lut16(std::vector<unsigned short>{4, 5}), 7, 0);
    EXPECT_EQ((std::vector<unsigned short>{5, 5, 5}), fresh.table());

    EXPECT_EQ("Src lut is empty.", raisedMessage([&] { fresh.assignShiftedToLeft(Lut16(), 1, 0); }));
}

TEST(ImgtLut, GammaFunctionRewritesStoredValuesInRange)
{
    Lut16 lut = identity16(300);
    // The function is applied to the stored value, not to the index; the two coincide here because
    // the table is an identity. The range (0, 0) stands for the whole table, and values above
    // srcMax = 200 give 1000.
    lut.applyGammaFunction(0, 200, 0, 1000, 2.0, imgt::RangeT<int>(0, 0),
                           &imgt::math::scaling::calcGammaValue<unsigned long, unsigned short>);
    EXPECT_EQ(0, lut[0]);
    EXPECT_EQ(500, lut[50]); // sqrt(50 / 200) * 1000
    EXPECT_EQ(1000, lut[200]);
    EXPECT_EQ(1000, lut[299]);

    lut = identity16(300);
    // The range includes its start and excludes its end: entry 60 keeps its value.
    lut.applyGammaFunction(0, 200, 0, 1000, 2.0, imgt::RangeT<int>(40, 60),
                           &imgt::math::scaling::calcGammaValue<unsigned long, unsigned short>);
    EXPECT_EQ(39, lut[39]);
    EXPECT_EQ(500, lut[50]);
    EXPECT_EQ(60, lut[60]);

    auto fn = &imgt::math::scaling::calcGammaValue<unsigned long, unsigned short>;
    // The table has 300 entries, so an end of 301 and a start of -1 are both outside it. The last
    // check below confirms that entry 60 is still unchanged after all three failures.
    EXPECT_THROW(lut.applyGammaFunction(0, 200, 0, 1000, 2.0, imgt::RangeT<int>(250, 301), fn), std::out_of_range);
    EXPECT_THROW(lut.applyGammaFunction(0, 200, 0, 1000, 2.0, imgt::RangeT<int>(-1, 5), fn), std::out_of_range);
    EXPECT_EQ("Invalid param: srcmin >= srcmax", raisedMessage([&] {
                  lut.applyGammaFunction(5, 5, 0, 1000, 2.0, imgt::RangeT<int>(0, 0), fn);
              }));
    EXPECT_EQ(60, lut[60]);
}

TEST(ImgtLut, InPlaceOverARoiOfANarrowView)
{
    Img16 full = ramp(10, 6);
    // The view shares its pixels with full, so changes made through it are read back from full.
    // Its rows are 6 pixels wide inside rows of 10, so stepping by the view's width instead of the
    // full row would hit the wrong pixels.
    Img16 view(full, Rect(2, 1, 6, 4));
    Lut16 lut = identity16(65536);
    for (auto& v : lut.table())
        v = static_cast<unsigned short>(v + 1000);
    // The region is relative to the view: (1,1) in a view placed at (2,1) is (3,2) in full, and 3
    // x 2 pixels cover x 3 to 5 and y 2 to 3.
    lut.applyTo(view, Rect(1, 1, 3, 2));
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 10; ++x) {
            const bool inside = x >= 3 && x < 6 && y >= 2 && y < 4;
            EXPECT_EQ(10 * y + x + (inside ? 1000 : 0), full.at(x, y)) << x << "," << y;
        }
    }
    // A null rectangle means the whole view. Pixel (3,2) is mapped a second time, 23 to 1023 to
    // 2023, while the view's corner (2,1) is mapped once and (0,0) lies outside.
    lut.applyTo(view, Rect::null());
    EXPECT_EQ(2000 + 23, full.at(3, 2));
    EXPECT_EQ(1000 + 12, full.at(2, 1));
    EXPECT_EQ(0, full.at(0, 0));
}

TEST(ImgtLut, InPlaceFailures)
{
    Img16 img = ramp(4, 4); // values up to 33
    const Img16 before = img.clone();
    auto same = [&] {
        for (int i = 0; i < 16; ++i)
            if (img.at(i) != before.at(i))
                return false;
        return true;
    };
    EXPECT_EQ("Lut is empty.", raisedMessage([&] { Lut16().applyTo(img, Rect::null()); }));
    // The table is empty too, yet the region is what gets reported, so that check comes first. A
    // rectangle of zero size is an error, unlike the null rectangle.
    EXPECT_EQ("Empty roi.", withoutLocation(throwText<std::runtime_error>([&] {
                  Lut16().applyTo(img, Rect(1, 1, 0, 0));
              })));
    // A value without an entry is refused before anything is written.
    EXPECT_EQ("Lut of 33 entries has no entry for pixel value: 33.",
              raisedMessage([&] { identity16(33).applyTo(img, Rect::null()); }));
    EXPECT_TRUE(same());
    // Only the region's values count.
    identity16(33).applyTo(img, Rect(0, 0, 3, 3));
    EXPECT_TRUE(same());
}

TEST(ImgtLut, IntoAnotherImage)
{
    const Img16 src = ramp(4, 3, 100);
    Lut8 lut;
    // Maps v to v / 2, rounded half up.
    lut.assignLin(0, 510, 0, 255, 65536);

    // A target smaller than the source is given the source's size of 4 x 3, so its earlier pixels
    // are not kept.
    Img8 small(2, 2, InitValue<unsigned char>(9, true));
    lut.applyTo(src, small);
    ASSERT_EQ(4, small.w());
    ASSERT_EQ(3, small.h());
    EXPECT_EQ(50, small.at(0, 0));  // 100 / 2
    EXPECT_EQ(62, small.at(3, 2));  // 123 / 2 = 61.5, rounded half up

    // A larger target keeps its pixels outside the source's size.
    Img8 large(6, 4, InitValue<unsigned char>(9, true));
    lut.applyTo(src, large);
    EXPECT_EQ(50, large.at(0, 0));
    EXPECT_EQ(62, large.at(3, 2));
    EXPECT_EQ(9, large.at(4, 0));
    EXPECT_EQ(9, large.at(0, 3));

    // Positioned: roi of the source at pos of the target.
    Img8 tgt(5, 5, InitValue<unsigned char>(0, true));
    // The 2 x 2 region holds 111, 112, 121 and 122, and at (3,3) it just fits the corner of the 5
    // x 5 target.
    lut.applyTo(src, Rect(1, 1, 2, 2), tgt, PointT<int>(3, 3));
    EXPECT_EQ(56, tgt.at(3, 3)); // 111 / 2 = 55.5
    EXPECT_EQ(61, tgt.at(4, 4)); // 122 / 2
    EXPECT_EQ(0, tgt.at(2, 3));

    // The rb pair is the last pixel inside the rectangle: 2 + 3 - 1 = 4, one past the source's
    // last column, 3.
    EXPECT_EQ("Roi: xy:(2,1), wh:(3,2), rb:(4,2) is not contained by src: 4, 3.",
              raisedMessage([&] { lut.applyTo(src, Rect(2, 1, 3, 2), tgt, PointT<int>(0, 0)); }));
    EXPECT_EQ("Roi: xy:(4,4), wh:(2,2), rb:(5,5) is not contained by tgt: 5, 5.",
              raisedMessage([&] { lut.applyTo(src, Rect(0, 0, 2, 2), tgt, PointT<int>(4, 4)); }));
    // No pixel of the source has an entry here, since they start at 100, and the message names
    // 123, the largest.
    EXPECT_EQ("Lut of 100 entries has no entry for pixel value: 123.", raisedMessage([&] {
                  Lut8(std::vector<unsigned char>(100)).applyTo(src, Rect::null(), tgt, PointT<int>(0, 0));
              }));
    EXPECT_EQ(0, tgt.at(0, 0));
}

TEST(ImgtLut, PrintsEveryStepAndTheLastEntry)
{
    const Lut16 lut(std::vector<unsigned short>{10, 11, 12, 13, 14});
    struct Case {
        int step;
        const char* text;
    } cases[] = {{2, "0\t10\n2\t12\n4\t14\n"}, {3, "0\t10\n3\t13\n4\t14\n"}, {9, "0\t10\n4\t14\n"}};
    // With step 2 the last index, 4, falls on a step and must be printed once, not twice. With 3
    // and 9 it does not, and is added at the end. The returned stream must be the one passed in,
    // so calls can be chained.
    for (const Case& c : cases) {
        std::ostringstream os;
        EXPECT_EQ(&os, &lut.printTo(os, c.step));
        EXPECT_EQ(c.text, os.str()) << c.step;
    }
    std::ostringstream os;
    Lut8(std::vector<unsigned char>{65}).printTo(os, 1); // 8-bit values print as numbers
    EXPECT_EQ("0\t65\n", os.str());
    // An empty table has no last entry, so nothing is appended and the stream keeps the earlier
    // text.
    Lut8().printTo(os, 1);
    EXPECT_EQ("0\t65\n", os.str());
}

} // namespace
