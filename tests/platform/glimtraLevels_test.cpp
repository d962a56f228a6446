/*
 * Checks the functions that measure grey levels, build lookup tables and remap pixels between 16,
 * 12 and 8 bits. Expected values come from an independent route: sorting for percentiles, the
 * formula itself for levels, and the given points for splines. Percentile levels feed the scaling,
 * so its test first asks for the levels and then predicts every output from them. Buffers are
 * filled with marker values beforehand to show what a call wrote, and refused arguments return
 * EINVAL, except in the histogram segmentation, which returns 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/glimtra/glimtra.h"

namespace {

using U16 = unsigned short;

// A fixed seed repeats the same image on each run, so a failure can be reproduced. maxValue itself
// can occur.
std::vector<U16> randomImage(int w, int h, unsigned seed, int maxValue = 65535)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(0, maxValue);
    std::vector<U16> px(static_cast<std::size_t>(w) * h);
    for (U16& v : px)
        v = static_cast<U16>(d(gen));
    return px;
}

// The rule by sorting: lo is the value at rank ceil(f * n) from the bottom (1-based), hi likewise
// from the top; a fraction of 0 gives the extremes.
void byRank(std::vector<U16> v, double lowF, double highF, U16& lo, U16& hi)
{
    // Sorts its own copy, so the caller's image keeps its order. The vector must not be empty and
    // fractions must not exceed 1, or the indexes below leave it.
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    // For 0.1 of 100 values the rank is 10, giving v[9] from the bottom and v[90] from the top. A
    // fraction of 0 would give rank 0 and index -1, hence the 1.
    const std::size_t kl = lowF > 0 ? static_cast<std::size_t>(std::ceil(lowF * n)) : 1;
    const std::size_t kh = highF > 0 ? static_cast<std::size_t>(std::ceil(highF * n)) : 1;
    lo = v[kl - 1];
    hi = v[v.size() - kh];
}

TEST(GlimtraLevels, MinMaxOverAnyCountAndTheWholeRange)
{
    // Values on both sides of 0x8000 and counts around the 16-value blocks.
    for (int count : {1, 15, 16, 17, 33, 1000}) {
        std::vector<U16> px = randomImage(count, 1, static_cast<unsigned>(count), 65535);
        // As a signed 16-bit number this would be the smallest value, so a mix-up of signed and
        // unsigned comparison shows here. With a count of 1 it is both the minimum and the
        // maximum.
        px[static_cast<std::size_t>(count) / 2] = 0x8000;
        U16 mn = 1, mx = 1;
        ASSERT_EQ(IpGetMinMax(px.data(), count, &mn, &mx), 0);
        EXPECT_EQ(mn, *std::min_element(px.begin(), px.end())) << count;
        EXPECT_EQ(mx, *std::max_element(px.begin(), px.end())) << count;
    }
    std::vector<U16> px(40, 0x7fff);
    // Forty values are two blocks of 16 and a rest of 8. The minimum sits in the first block and
    // the maximum in the rest, so skipping either part gives a wrong answer.
    px[3] = 0;
    px[38] = 65535;
    U16 mn = 1, mx = 1;
    ASSERT_EQ(IpGetMinMax(px.data(), 40, &mn, &mx), 0);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 65535);
    EXPECT_EQ(IpGetMinMax(px.data(), 0, &mn, &mx), EINVAL);
    EXPECT_EQ(IpGetMinMax(nullptr, 4, &mn, &mx), EINVAL);
}

TEST(GlimtraLevels, PercentilesFollowTheRankRule)
{
    // 0..99 once each: 10 % from either end are 9 and 90.
    std::vector<U16> ramp(100);
    for (int i = 0; i < 100; ++i)
        ramp[static_cast<std::size_t>(i)] = static_cast<U16>(i);
    // Ranks round up: 0.005 of 100 values is 0.5 and becomes rank 1, value 0, while 0.011 is 1.1
    // and becomes rank 2, value 1. Fractions of 1.0 reach the opposite ends, so lo comes out above
    // hi. Negative fractions count as 0.
    const struct {
        double low, high;
        U16 lo, hi;
    } cases[] = {{0, 0, 0, 99}, {0.1, 0.1, 9, 90}, {0.005, 0.005, 0, 99}, {0.011, 0, 1, 99},
                 {1.0, 1.0, 99, 0}, {-0.5, -2, 0, 99}, {0.5, 0.000001, 49, 99}};
    for (const auto& c : cases) {
        U16 lo = 7, hi = 7;
        ASSERT_EQ(IpGetMinMaxByPct(ramp.data(), SIZE{10, 10}, c.low, c.high, &lo, &hi), 0) << c.low;
        EXPECT_EQ(lo, c.lo) << c.low << " " << c.high;
        EXPECT_EQ(hi, c.hi) << c.low << " " << c.high;
    }

    const int w = 300, h = 200;
    const std::vector<U16> img = randomImage(w, h, 7, 5000);
    // Of 60000 pixels, 0.001 is rank 60 from the bottom, and half of it is rank 30 from the top.
    // Unequal fractions would reveal swapped ends.
    for (double f : {0.001, 0.01, 0.3}) {
        U16 lo = 0, hi = 0, elo = 0, ehi = 0;
        ASSERT_EQ(IpGetMinMaxByPct(img.data(), SIZE{w, h}, f, f / 2, &lo, &hi), 0);
        byRank(img, f, f / 2, elo, ehi);
        EXPECT_EQ(lo, elo) << f;
        EXPECT_EQ(hi, ehi) << f;

        // A region counts its own pixels only.
        std::vector<U16> roi;
        // Columns 20 to 60 and rows 50 to 119, the same 41 x 70 region that the call below is
        // given.
        for (int y = 50; y < 120; ++y)
            for (int x = 20; x < 61; ++x)
                roi.push_back(img[static_cast<std::size_t>(y) * w + x]);
        ASSERT_EQ(IpGetMinMaxByPctROI16(img.data(), SIZE{w, h}, POINT{20, 50}, SIZE{41, 70}, f, f, &lo, &hi, 0), 0);
        byRank(roi, f, f, elo, ehi);
        EXPECT_EQ(lo, elo) << f;
        EXPECT_EQ(hi, ehi) << f;
    }
}

TEST(GlimtraLevels, RefusedRegionsAndFractionsLeaveTheOutputs)
{
    const std::vector<U16> img(100, 5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case breaks one rule: a fraction above 1 or not a number, a region past the right or
    // bottom edge, a negative start, an empty region. In the last one, start plus height no longer
    // fits a signed 32-bit number, so a check that simply adds them could overflow and accept it.
    const struct {
        POINT start;
        SIZE roi;
        double low, high;
    } cases[] = {
        {{0, 0}, {10, 10}, 1.01, 0}, {{0, 0}, {10, 10}, 0, nan}, {{1, 0}, {10, 10}, 0, 0},
        {{0, 0}, {10, 11}, 0, 0},    {{-1, 0}, {2, 2}, 0, 0},    {{3, 3}, {0, 2}, 0, 0},
        {{9, 9}, {2, 1}, 0, 0},      {{0, 0x7fffffff}, {1, 1}, 0, 0},
    };
    for (const auto& c : cases) {
        U16 lo = 1, hi = 2;
        EXPECT_EQ(IpGetMinMaxByPctROI16(img.data(), SIZE{10, 10}, c.start, c.roi, c.low, c.high, &lo, &hi, 0), EINVAL)
            << c.start.x << "," << c.start.y << " " << c.roi.cx << "x" << c.roi.cy;
        EXPECT_EQ(lo, 1);
        EXPECT_EQ(hi, 2);
    }
    U16 lo = 0, hi = 0;
    EXPECT_EQ(IpGetMinMaxByPct(img.data(), SIZE{0, 10}, 0, 0, &lo, &hi), EINVAL);
    EXPECT_EQ(IpGetMinMaxByPct(nullptr, SIZE{10, 10}, 0, 0, &lo, &hi), EINVAL);
}

TEST(GlimtraLevels, SegmentsCountTheRegionByGreyThirds)
{
    // Three populations in the inner 60 x 30 region, framed by pixels of another level.
    const int w = 80, h = 40;
    // The frame is brighter than anything in the region, so pixels counted from outside would
    // upset the counts.
    std::vector<U16> img(static_cast<std::size_t>(w) * h, 60000);
    auto fill = [&](U16 dark, U16 mid, U16 bright) {
        // Each level fills 20 columns by 30 rows, which gives the 600 pixels per population
        // expected below.
        for (int y = 5; y < 35; ++y)
            for (int x = 10; x < 70; ++x)
                img[static_cast<std::size_t>(y) * w + x] = x < 30 ? dark : (x < 50 ? mid : bright);
    };
    fill(1000, 2000, 3000);
    int counts[3] = {-1, -1, -1};
    // Thirds of 1000 to 3000 divide near 1667 and 2333, so each population lands in its own third
    // and the result is 1.
    EXPECT_EQ(IpSegmentHistROI(img.data(), SIZE{w, h}, POINT{10, 5}, SIZE{60, 30}, 3, 0.001, 0.1, counts), 1);
    EXPECT_EQ(counts[0], 600);
    EXPECT_EQ(counts[1], 600);
    EXPECT_EQ(counts[2], 600);

    // A mid population squeezed next to the dark one: the middle third stays empty.
    fill(1000, 1100, 3000);
    // 1100 now falls below 1667 and joins the dark third, 600 + 600 = 1200. The counts are still
    // written although the result is 0.
    EXPECT_EQ(IpSegmentHistROI(img.data(), SIZE{w, h}, POINT{10, 5}, SIZE{60, 30}, 3, 0.001, 0.1, counts), 0);
    EXPECT_EQ(counts[0], 1200);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 600);

    // A flat region has no range to split; refused arguments find nothing and write nothing.
    fill(500, 500, 500);
    int untouched[3] = {-1, -1, -1};
    EXPECT_EQ(IpSegmentHistROI(img.data(), SIZE{w, h}, POINT{10, 5}, SIZE{60, 30}, 3, 0.001, 0.1, untouched), 0);
    // Column 30 plus a width of 60 ends at 90, beyond the 80 columns. The next call asks for no
    // segments at all.
    EXPECT_EQ(IpSegmentHistROI(img.data(), SIZE{w, h}, POINT{30, 5}, SIZE{60, 30}, 3, 0.001, 0.1, untouched), 0);
    EXPECT_EQ(IpSegmentHistROI(img.data(), SIZE{w, h}, POINT{10, 5}, SIZE{60, 30}, 0, 0.001, 0.1, untouched), 0);
    EXPECT_EQ(untouched[0], -1);
}

TEST(GlimtraLevels, WindowTableForTwelveToEightBits)
{
    // Longer than any table written here, so the marker 0xA5 shows where writing stopped.
    std::vector<unsigned char> table(6000, 0xA5);
    ASSERT_EQ(IpCalcLut12to8(table.data(), 100, 1100, 1.0), 0);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[100], 0);
    // Halfway through the window 100 to 1100: 255 * 0.5 + 0.5 = 128 after truncation.
    EXPECT_EQ(table[600], 128);
    EXPECT_EQ(table[1100], 255);
    EXPECT_EQ(table[4095], 255);
    EXPECT_EQ(table[4096], 0xA5) << "12-bit tables end at 4095";
    EXPECT_TRUE(std::is_sorted(table.begin(), table.begin() + 4096));

    ASSERT_EQ(IpCalcLut12to8(table.data(), 0, 5000, 2.0), 0);
    EXPECT_EQ(table[5000], 255);
    EXPECT_EQ(table[5001], 0xA5) << "a window above 12 bits ends at its top";
    // 1250 is a quarter of 5000, and its square root 0.5 gives 128. With gamma 1 it would be only
    // 64.
    EXPECT_EQ(table[1250], static_cast<unsigned char>(255 * std::sqrt(0.25) + 0.5)) << "gamma 2 is a square root";
    EXPECT_TRUE(std::is_sorted(table.begin(), table.begin() + 5001));

    // A flat window is a step at its level.
    ASSERT_EQ(IpCalcLut12to8(table.data(), 700, 700, 1.0), 0);
    // The level itself still maps to 0, and the step comes one entry later.
    EXPECT_EQ(table[700], 0);
    EXPECT_EQ(table[701], 255);

    EXPECT_EQ(IpCalcLut12to8(table.data(), 0, 100, 0.0), EINVAL);
    EXPECT_EQ(IpCalcLut12to8(table.data(), 0, 100, std::nan("")), EINVAL);
    EXPECT_EQ(IpCalcLut12to8(nullptr, 0, 100, 1.0), EINVAL);
}

TEST(GlimtraLevels, ContrastTableAndSignedExtremes)
{
    std::vector<unsigned char> table(300, 0xA5);
    // The second argument is the last index and not a count, so 250 writes 251 entries.
    ASSERT_EQ(IpCalcContrastLut(table.data(), 250, 50, 150), 0);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[50], 0);
    // Midway between 50 and 150: 127.5 rounds up to 128.
    EXPECT_EQ(table[100], 128);
    EXPECT_EQ(table[150], 255);
    EXPECT_EQ(table[250], 255);
    EXPECT_EQ(table[251], 0xA5) << "the table ends at its last entry";
    EXPECT_TRUE(std::is_sorted(table.begin(), table.begin() + 251));
    ASSERT_EQ(IpCalcContrastLut(table.data(), 10, 5, 5), 0);
    EXPECT_EQ(table[5], 0);
    EXPECT_EQ(table[6], 255);
    EXPECT_EQ(IpCalcContrastLut(table.data(), -1, 0, 5), EINVAL);
    EXPECT_EQ(IpCalcContrastLut(nullptr, 10, 0, 5), EINVAL);

    // The pointer type selects the signed overload. Read as unsigned, -32768 would be 32768 and -1
    // the largest value, so the extremes would differ.
    const std::vector<short> px = {5, -300, 32767, -32768, 0};
    short mn = 1, mx = 1;
    ASSERT_EQ(IpGetMinMax(px.data(), static_cast<int64_t>(px.size()), &mn, &mx), 0);
    EXPECT_EQ(mn, -32768);
    EXPECT_EQ(mx, 32767);
    EXPECT_EQ(IpGetMinMax(px.data(), 0, &mn, &mx), EINVAL);
}

TEST(GlimtraLevels, InversionsUndoThemselves)
{
    std::vector<U16> px16 = randomImage(33, 3, 9);
    const std::vector<U16> orig16 = px16;
    ASSERT_EQ(IpInvert16(px16.data(), static_cast<int64_t>(px16.size())), 0);
    // Since 65535 - (65535 - v) is v, the second call must restore each pixel exactly.
    EXPECT_EQ(px16[0], 65535 - orig16[0]);
    ASSERT_EQ(IpInvert16(px16.data(), static_cast<int64_t>(px16.size())), 0);
    EXPECT_EQ(px16, orig16);

    std::vector<unsigned char> px8 = {0, 1, 128, 255};
    ASSERT_EQ(IpInvert(px8.data(), 4), 0);
    EXPECT_EQ(px8, (std::vector<unsigned char>{255, 254, 127, 0}));
    ASSERT_EQ(IpInvert(px8.data(), 4), 0);
    EXPECT_EQ(px8, (std::vector<unsigned char>{0, 1, 128, 255}));
    EXPECT_EQ(IpInvert(nullptr, 4), EINVAL);
    EXPECT_EQ(IpInvert16(px16.data(), 0), EINVAL);
}

TEST(GlimtraLevels, SplineTablePassesThroughItsPointsWithoutOvershoot)
{
    // The built-in S-curve moved to the 16-bit scale, as the S-curve search passes it.
    const float pts[][2] = {{0, 0}, {2006, 1924}, {2088, 2170}, {4095, 4095}};
    std::vector<float> xs, ys;
    for (const auto& p : pts) {
        xs.push_back(p[0] == 0 ? 0 : p[0] * 16 + 15);
        ys.push_back(p[1] == 0 ? 0 : p[1] * 16 + 15);
    }
    std::vector<U16> lut(65536, 9999);
    ASSERT_EQ(IpCalcSplineLut16to12(lut.data(), 4, xs.data(), ys.data()), 0);
    for (const auto& p : pts)
        EXPECT_EQ(lut[static_cast<std::size_t>(p[0] == 0 ? 0 : p[0] * 16 + 15)], p[1]) << p[0];
    EXPECT_TRUE(std::is_sorted(lut.begin(), lut.end()));
    EXPECT_EQ(*std::max_element(lut.begin(), lut.end()), 4095);

    // Non-monotone points: each segment stays between its end points, and beyond the ends the
    // table is flat.
    const std::vector<float> x2{1000, 20000, 40000, 60000};
    const std::vector<float> y2{8000, 60000, 16000, 30000};
    ASSERT_EQ(IpCalcSplineLut16to12(lut.data(), 4, x2.data(), y2.data()), 0);
    // Below the first point the table holds that point's value, 8000 / 16 = 500. Above the last it
    // holds 30000 / 16 = 1875.
    for (int i = 0; i <= 1000; ++i)
        ASSERT_EQ(lut[static_cast<std::size_t>(i)], 500);
    for (int i = 60000; i < 65536; ++i)
        ASSERT_EQ(lut[static_cast<std::size_t>(i)], 1875);
    for (std::size_t k = 0; k + 1 < x2.size(); ++k) {
        // The table is in 12 bits and the points in 16, hence the division. The middle segment
        // falls from 60000 to 16000, so its entries must stay between 1000 and 3750. An ordinary
        // cubic spline could swing past such limits.
        const int lo = static_cast<int>(std::min(y2[k], y2[k + 1]) / 16);
        const int hi = static_cast<int>(std::max(y2[k], y2[k + 1]) / 16);
        // Both ends are included. A shared point is tested in two segments and fits both, being an
        // end of each.
        for (int i = static_cast<int>(x2[k]); i <= static_cast<int>(x2[k + 1]); ++i) {
            ASSERT_GE(lut[static_cast<std::size_t>(i)], lo) << i;
            ASSERT_LE(lut[static_cast<std::size_t>(i)], hi) << i;
        }
    }

    // Refused point sets leave the table as it was.
    std::fill(lut.begin(), lut.end(), 9999);
    // The x values must rise strictly, so both a step back and a repeat are refused. A table also
    // needs at least two points.
    const float unsorted[] = {0, 500, 400};
    const float same[] = {0, 500, 500};
    const float bad[] = {0, std::nanf(""), 700};
    const float y3[] = {0, 100, 200};
    EXPECT_EQ(IpCalcSplineLut16to12(lut.data(), 3, unsorted, y3), EINVAL);
    EXPECT_EQ(IpCalcSplineLut16to12(lut.data(), 3, same, y3), EINVAL);
    EXPECT_EQ(IpCalcSplineLut16to12(lut.data(), 3, bad, y3), EINVAL);
    EXPECT_EQ(IpCalcSplineLut16to12(lut.data(), 1, y3, y3), EINVAL);
    EXPECT_EQ(IpCalcSplineLut16to12(lut.data(), 0, y3, y3), EINVAL);
    EXPECT_EQ(lut[0], 9999);
}

TEST(GlimtraLevels, Invert12TouchesItsRegionOnlyAndUndoesItself)
{
    const int w = 9, h = 7;
    std::vector<U16> img = randomImage(w, h, 3, 4095);
    // Above 12 bits and inside the region: 4095 - 5000 would wrap around, so this pixel must be
    // left as it is. The 0 sits on the region's first corner and must become 4095.
    img[3 * w + 4] = 5000;
    img[2 * w + 2] = 0;
    const std::vector<U16> before = img;
    ASSERT_EQ(IpInvert12(img.data(), SIZE{w, h}, POINT{2, 2}, SIZE{5, 3}), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            // The region starts at (2, 2) and is 5 x 3, so it ends before column 7 and row 5.
            const bool inside = x >= 2 && x < 7 && y >= 2 && y < 5;
            const U16 expected = inside && before[i] <= 4095 ? static_cast<U16>(4095 - before[i]) : before[i];
            ASSERT_EQ(img[i], expected) << x << "," << y;
        }
    EXPECT_EQ(img[2 * w + 2], 4095);
    EXPECT_EQ(img[3 * w + 4], 5000);
    // Works for the 5000 as well, since neither call changes it.
    ASSERT_EQ(IpInvert12(img.data(), SIZE{w, h}, POINT{2, 2}, SIZE{5, 3}), 0);
    EXPECT_EQ(img, before);

    // Column 5 plus a width of 5 is 10, one more than the 9 columns.
    EXPECT_EQ(IpInvert12(img.data(), SIZE{w, h}, POINT{5, 0}, SIZE{5, 1}), EINVAL);
    EXPECT_EQ(img, before);
}

TEST(GlimtraLevels, RegionPercentilesWithoutTheFlagMatchTheFlaggedCall)
{
    const int w = 40, h = 30;
    const std::vector<U16> img = randomImage(w, h, 11, 4095);
    const POINT at{5, 4};
    const SIZE roi{20, 10};
    U16 lo = 0, hi = 0, lo16 = 1, hi16 = 1;
    // Of the region's 200 pixels, 0.1 is rank 20 from the bottom. The tiny upper fraction rounds
    // up to rank 1, which is the region's maximum.
    ASSERT_EQ(IpGetMinMaxByPctROI(img.data(), SIZE{w, h}, at, roi, 0.1, 0.000001, &lo, &hi), 0);
    ASSERT_EQ(IpGetMinMaxByPctROI16(img.data(), SIZE{w, h}, at, roi, 0.1, 0.000001, &lo16, &hi16, 0), 0);
    EXPECT_EQ(lo, lo16);
    EXPECT_EQ(hi, hi16);
    std::vector<U16> inside;
    // Rebuilds the region by hand, because two calls that agree with each other could still both
    // be wrong.
    for (int y = 4; y < 14; ++y)
        for (int x = 5; x < 25; ++x)
            inside.push_back(img[static_cast<std::size_t>(y) * w + x]);
    U16 rlo = 0, rhi = 0;
    byRank(inside, 0.1, 0.000001, rlo, rhi);
    EXPECT_EQ(lo, rlo);
    EXPECT_EQ(hi, rhi);
    EXPECT_EQ(IpGetMinMaxByPctROI(img.data(), SIZE{w, h}, POINT{30, 0}, roi, 0.1, 0.1, &lo, &hi), EINVAL);
}

TEST(GlimtraLevels, TwelveBitSplineTablePassesThroughItsPoints)
{
    // The intraoral default S-curve.
    const float xs[] = {0, 2006, 2088, 4095};
    const float ys[] = {0, 1924, 2129, 4095};
    // One entry more than the table needs, so that a write past its end shows up.
    std::vector<U16> lut(4097, 7777);
    ASSERT_EQ(IpCalcSplineLut12(lut.data(), 4, xs, ys), 0);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(lut[static_cast<std::size_t>(xs[k])], ys[k]) << xs[k];
    EXPECT_TRUE(std::is_sorted(lut.begin(), lut.begin() + 4096));
    EXPECT_EQ(lut[4096], 7777) << "4096 entries, no more";

    // Points beyond the range are clamped; outside the points the table is flat.
    const float x2[] = {100, 1000, 3000};
    // -50 is held at 0 and 5000 at 4095, so these points are accepted and not refused.
    const float y2[] = {-50, 5000, 200};
    ASSERT_EQ(IpCalcSplineLut12(lut.data(), 3, x2, y2), 0);
    for (int i = 0; i <= 100; ++i)
        ASSERT_EQ(lut[static_cast<std::size_t>(i)], 0);
    EXPECT_EQ(lut[1000], 4095);
    for (int i = 3000; i < 4096; ++i)
        ASSERT_EQ(lut[static_cast<std::size_t>(i)], 200);
    const float same[] = {0, 0};
    EXPECT_EQ(IpCalcSplineLut12(lut.data(), 2, same, ys), EINVAL);
    EXPECT_EQ(IpCalcSplineLut12(nullptr, 4, xs, ys), EINVAL);
}

TEST(GlimtraLevels, SetLevels12StretchesItsRegionOnly)
{
    const int w = 6, h = 4;
    std::vector<U16> img(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<U16>(i * 200);
    img[5] = 9000; // above 12 bits
    const std::vector<U16> before = img;
    ASSERT_EQ(IpSetLevels12(img.data(), SIZE{w, h}, POINT{0, 0}, SIZE{w, 3}, 1000, 3000, 1.0f), 0);
    for (std::size_t i = 0; i < img.size(); ++i) {
        const int v = before[i];
        int expected = v;
        // Only the first three rows, 18 pixels, are in the region. Pixel 10 holds 2000, halfway
        // between the levels, and becomes 2047.5 + 0.5 = 2048. The 9000 in pixel 5 is above the
        // upper level and becomes 4095.
        if (i < static_cast<std::size_t>(3 * w))
            expected = v <= 1000 ? 0 : (v >= 3000 ? 4095 : static_cast<int>(4095.0 * (v - 1000) / 2000 + 0.5));
        ASSERT_EQ(img[i], expected) << i;
    }

    // A gamma above 1 lifts the middle; hi <= lo is a step.
    std::vector<U16> mid{2000};
    ASSERT_EQ(IpSetLevels12(mid.data(), SIZE{1, 1}, POINT{0, 0}, SIZE{1, 1}, 1000, 3000, 2.0f), 0);
    // 2000 is halfway, and the square root of 0.5 lifts it to 2896, against 2048 with gamma 1.
    EXPECT_EQ(mid[0], static_cast<U16>(4095.0 * std::sqrt(0.5) + 0.5));
    std::vector<U16> step{500, 501, 4000};
    // With the upper level below the lower one, the step sits at the lower: 500 gives 0 and 501
    // already gives 4095.
    ASSERT_EQ(IpSetLevels12(step.data(), SIZE{3, 1}, POINT{0, 0}, SIZE{3, 1}, 500, 100, 1.0f), 0);
    EXPECT_EQ(step, (std::vector<U16>{0, 4095, 4095}));

    EXPECT_EQ(IpSetLevels12(img.data(), SIZE{w, h}, POINT{0, 0}, SIZE{w, h}, 0, 10, 0.0f), EINVAL);
    EXPECT_EQ(IpSetLevels12(img.data(), SIZE{w, h}, POINT{1, 0}, SIZE{w, h}, 0, 10, 1.0f), EINVAL);
}

} // namespace

TEST(GlimtraLevels, ScaleToTwelveBitsBetweenPercentileLevels)
{
    // A ramp 0..999: with fractions 0 the levels are its ends.
    std::vector<U16> ramp(1000);
    // Each value equals its index, so after scaling px[v] is directly the result for grey value v.
    for (int i = 0; i < 1000; ++i)
        ramp[static_cast<std::size_t>(i)] = static_cast<U16>(i);
    const SIZE size{100, 10};
    struct Case {
        double lowF, highF;
        // Fractions 0.1 and 0.2 of 1000 pixels are ranks 100 and 200, so the levels there are 99
        // and 800.
        float gamma;
    } cases[] = {{0, 0, 1.0f}, {0, 0, 2.0f}, {0.1, 0.2, 1.0f}, {0.1, 0.2, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gamma);
        std::vector<U16> px = ramp;
        U16 lo = 0, hi = 0;
        // Has to come first, because the scaling overwrites the pixels that the levels are taken
        // from.
        ASSERT_EQ(IpGetMinMaxByPct(px.data(), size, c.lowF, c.highF, &lo, &hi), 0);
        ASSERT_EQ(IpScaleImage16to12(px.data(), size, c.lowF, c.highF, c.gamma), 0);
        for (int v = 0; v < 1000; ++v) {
            // With levels 0 and 999 and gamma 1, v = 500 gives 4095 * 500 / 999 + 0.5, about
            // 2050.05, and truncates to 2050. The cap at 4095 stops the added half from going over
            // the top.
            double want = v <= lo ? 0 : v >= hi ? 4095 : 4095 * std::pow((v - lo) / double(hi - lo), 1 / c.gamma) + 0.5;
            EXPECT_EQ(px[static_cast<std::size_t>(v)], static_cast<U16>(std::min(want, 4095.0))) << v;
        }
    }
    // One grey value: a step at it.
    std::vector<U16> flat(12, 700);
    // The single 900 does not move the levels: rank 6 of 12 is 700 from either end. With both
    // levels equal there is no range to stretch, so 700 goes to 0 and 900 to 4095.
    flat[3] = 900;
    ASSERT_EQ(IpScaleImage16to12(flat.data(), SIZE{4, 3}, 0.5, 0.5, 1.0f), 0);
    EXPECT_EQ(flat[0], 0);
    EXPECT_EQ(flat[3], 4095);

    std::vector<U16> px = ramp;
    EXPECT_EQ(IpScaleImage16to12(px.data(), size, 0, 0, 0.0f), EINVAL);
    EXPECT_EQ(IpScaleImage16to12(px.data(), size, 1.5, 0, 1.0f), EINVAL);
    EXPECT_EQ(IpScaleImage16to12(px.data(), SIZE{0, 10}, 0, 0, 1.0f), EINVAL);
    EXPECT_EQ(IpScaleImage16to12(nullptr, size, 0, 0, 1.0f), EINVAL);
    EXPECT_EQ(px, ramp) << "refusals leave the pixels";
}
