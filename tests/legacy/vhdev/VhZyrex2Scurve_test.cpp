/*
 * Checks the s-curve code from curve points to finished image. readScurve gives the points,
 * buildTable turns them into a 65536-entry table with 12-bit output, searchShift finds the offset
 * added to a pixel before the lookup, and the device methods apply both in place and keep the
 * offset in m_lutShift. Faster forms are compared with slow references: mapping pixel by pixel,
 * the image library's level search and plainCephFit. The device tests set logarithm before
 * applying the curve, since it decides whether pixels change. The last tests cover the inverse log
 * table, spline text files and a pre-calibrated image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "legacy/vhdev/VhZyrex2Scurve.h"
#include "legacy/vhdev/Zyrex2FinishDevice.h"
#include "platform/glimtra/glimtra.h"

using vexil::test::Zyrex2FinishDevice;
using U16 = unsigned short;

namespace {

class Zyrex2Scurve : public vexil::test::Zyrex2FinishTest {};

// A z4 device with a w x h working image of f(x, y).
template <typename F>
void z4Image(Zyrex2FinishDevice& d, int w, int h, F f)
{
    d.m_FPGAVersion = 10;
    d.m_binning = 1;
    imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // f has to stay within 0 to 65535, since the cast keeps just the low 16 bits.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(f(x, y));
    d.size(w, h);
    d.setRaw(img);
}

std::vector<U16> pixels(Zyrex2FinishDevice& d)
{
    // Returns a copy, so a snapshot taken before a call keeps the old values while the device maps
    // its pixels in place.
    return std::vector<U16>(d.rawPixels(), d.rawPixels() + d.m_raw_width * d.m_raw_height);
}

TEST_F(Zyrex2Scurve, DefaultCurveTargetAndShiftSearch)
{
    const vexil::zyrex2::ScurvePoints pan = vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2, 1000, -1);
    EXPECT_FALSE(pan.read);
    EXPECT_EQ(pan.target, 1228);
    EXPECT_DOUBLE_EQ(pan.lowClip, 0.1);
    EXPECT_EQ(pan.y, (std::vector<float>{0, 1924, 2170, 4095}));
    // Ceph differs from pan in one inner point, 2129 against 2170; both curves run from 0 to 4095.
    const vexil::zyrex2::ScurvePoints ceph = vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2_CEPH, 110, -1);
    EXPECT_EQ(ceph.y, (std::vector<float>{0, 1924, 2129, 4095}));

    std::vector<U16> lut;
    // ASSERT here and on the size, because the lookups below index the table up to 65535.
    ASSERT_TRUE(vexil::zyrex2::buildTable(pan, lut));
    ASSERT_EQ(lut.size(), 65536u);
    EXPECT_EQ(lut[0], 0);
    EXPECT_EQ(lut[65535], 4095);
    EXPECT_TRUE(std::is_sorted(lut.begin(), lut.end()));
    // The shift moves lut[min] onto the target from either side and stays inside the table.
    for (int min : {0, 20000, 40000, 65535}) {
        // For min = 0 the shift has to be positive, because lut[0] is 0 and lies under 1228.
        const int s = vexil::zyrex2::searchShift(lut, min, 1228);
        ASSERT_GE(min + s, 0);
        // A shift may carry min past the end, where there is no entry to look at.
        if (min + s <= 65535) {
            EXPECT_GE(lut[static_cast<std::size_t>(min + s)], 1228) << min;
        }
        // One step less would still be under the target, so an upward shift is the smallest that
        // reaches it.
        if (s > 0) {
            EXPECT_LT(lut[static_cast<std::size_t>(min + s - 1)], 1228) << min;
        }
        // Together with the lower bound above, this makes the entry exactly 1228 after a downward
        // shift.
        if (s < 0) {
            EXPECT_LE(lut[static_cast<std::size_t>(min + s)], 1228) << min;
        }
    }
}

// The shifted table and the mapped counts against mapping every pixel: every value, shifts past both ends.
TEST_F(Zyrex2Scurve, ShiftedTableAndMappedCountsAreThoseOfTheMappedPixels)
{
    std::vector<U16> lut;
    ASSERT_TRUE(vexil::zyrex2::buildTable(vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2_CEPH, 110, -1), lut));
    // Each value once, a few many times, in rows of 300 of which the middle 256 count.
    const std::size_t stride = 300, w = 256, h = 300;
    std::vector<U16> px(stride * h);
    // Of the 24464 pixels after the ramp, those whose index divides by 13 are 65535 and the others
    // run through 0 to 39, so bins at both ends get large counts.
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<U16>(i < 65536 ? i : (i * 7919) % 13 == 0 ? 65535 : i % 40);
    // Starts at column 20 of row 10 and spans 256 by 280 pixels. A count that ignored the stride
    // would take in the 44 pixels of each row that do not belong to the region.
    const U16* region = px.data() + 10 * stride + 20;
    // At 70000 every value leaves the table at the top, at -70000 at the bottom. At 65535 and
    // -65535 a single value still meets an entry: 0 and 65535 respectively.
    for (int shift : {-70000, -65535, -40000, -1, 0, 1, 2000, 65535, 70000}) {
        SCOPED_TRACE(shift);
        const std::vector<U16> t = vexil::zyrex2::shiftedTable(lut, shift);
        std::vector<U16> mapped(px.size());
        for (std::size_t v = 0; v < 65536; ++v) {
            // Signed and wider than a pixel, because 0 - 70000 has to stay negative to be
            // recognised as below the table.
            const long i = static_cast<long>(v) + shift;
            ASSERT_EQ(t[v], i > 65535 ? 4095 : i < 0 ? 0 : lut[static_cast<std::size_t>(i)]) << v;
        }
        for (std::size_t i = 0; i < px.size(); ++i)
            mapped[i] = t[px[i]];
        imgt::ImageT2<U16> img(mapped.data(), stride, h, imgt::ByReference);
        imgt::HistogramT<U16> plain;
        plain.makeSkipping(img, 1, 65536, imgt::Rect(20, 10, static_cast<int>(w), static_cast<int>(h - 20)));
        std::vector<std::uint64_t> counts(65536);
        // The counts are of unmapped values; mapCounts then has to merge those that the table
        // sends to one level. With shift 70000 all 256 * 280 = 71680 pixels end up in bin 4095.
        vexil::zyrex2::countValues(region, stride, w, h - 20, counts.data());
        std::vector<std::uint64_t> bins;
        std::uint64_t total = 0;
        vexil::zyrex2::mapCounts(t, counts.data(), bins, total);
        EXPECT_EQ(bins, plain.bins());
        EXPECT_EQ(total, plain.total());
    }
}

// The region's levels and counts in one pass are those of the image library's call and of counting them:
// regions inside, at the edges and outside the image, fractions at and beyond their ends.
TEST_F(Zyrex2Scurve, RegionLevelsAreTheLibrarysWithTheRegionsCounts)
{
    const int w = 90, h = 70;
    std::vector<U16> px(static_cast<std::size_t>(w * h));
    // Saturated and zero pixels are frequent enough to fill both ends of the histogram; the rest
    // lie between 3000 and 42999.
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<U16>(i % 17 == 0 ? 65535 : i % 23 == 0 ? 0 : 3000 + (i * 7919) % 40000);
    const SIZE size{w, h};
    // Against 90 by 70 pixels, {40, 0} with 50 columns ends exactly at the right edge, {41, 0} one
    // column past it, and {0, 66} with 5 rows one row below the bottom.
    const struct {
        POINT at;
        SIZE roi;
    } regions[] = {
        {{0, 0}, {w, h}}, {{10, 5}, {50, 40}}, {{89, 69}, {1, 1}}, {{40, 0}, {50, 70}},
        {{41, 0}, {50, 70}}, {{0, 0}, {0, 5}}, {{-1, 0}, {5, 5}}, {{0, 66}, {5, 5}},
    };
    // NaN compares false with everything, so a range check written as "below 0 or above 1" would
    // let it through; both calls have to treat it alike.
    const double fractions[] = {0.1, 0.000001, 0.01, 0, -0.5, 1, 1.5, std::nan("")};
    for (const auto& r : regions)
        for (double lo : fractions)
            for (double hi : {0.000001, 0.3, 0.0, 1.2}) {
                SCOPED_TRACE(::testing::Message() << r.at.x << "," << r.at.y << " " << r.roi.cx << "x" << r.roi.cy
                                                  << " " << lo << " " << hi);
                unsigned short min = 1, max = 2, refMin = 1, refMax = 2;
                // Filled with 9 so that equal counts at the end also prove that the call does not
                // add to what was there.
                std::vector<std::uint64_t> bins(65536, 9);
                const short rc =
                    vexil::zyrex2::regionLevels(px.data(), size, r.at, r.roi, lo, hi, bins.data(), min, max);
                const short refRc = IpGetMinMaxByPctROI16(px.data(), size, r.at, r.roi, lo, hi, &refMin, &refMax, 0);
                ASSERT_EQ(rc, refRc);
                // For refused input only the return codes are compared. The address of the region
                // is formed below this point, so a start at -1 is not turned into a pointer once
                // it is refused.
                if (rc != 0)
                    continue;
                EXPECT_EQ(min, refMin);
                EXPECT_EQ(max, refMax);
                std::vector<std::uint64_t> counts(65536);
                vexil::zyrex2::countValues(px.data() + r.at.y * w + r.at.x, w, static_cast<std::size_t>(r.roi.cx),
                                           static_cast<std::size_t>(r.roi.cy), counts.data());
                EXPECT_EQ(bins, counts);
            }
}

// The ceph fitting as the plain form runs it, mapping every pixel of the region for each try.
std::vector<U16> plainCephFit(std::vector<U16> px, int w, int h, const imgt::Rect& region, int& lastShift)
{
    vexil::zyrex2::ScurvePoints curve = vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2_CEPH, 110, -1);
    const SIZE size{w, h};
    const POINT at{region.x(), region.y()};
    const SIZE roi{region.w(), region.h()};
    unsigned short min = 0, max = 0;
    // This first search runs on unmapped pixels: the level found with lowClip is the one that
    // searchShift moves onto the target.
    IpGetMinMaxByPctROI16(px.data(), size, at, roi, curve.lowClip, 0.000001, &min, &max, 0);
    std::vector<U16> lut;
    vexil::zyrex2::buildTable(curve, lut);
    int shift = vexil::zyrex2::searchShift(lut, min, curve.target);
    std::vector<U16> work(px.size());
    bool low = true, high = true;
    int dir = 0, reversals = 0, tunings = 0;
    while (low || high) {
        // Keeps the shift of this try before the steps below change it. The tests compare
        // m_lutShift with this value, while the final mapping uses shift itself.
        lastShift = shift;
        for (std::size_t i = 0; i < px.size(); ++i) {
            const int j = px[i] + shift;
            // With shift 640 a pixel of 65535 gives 66175, past the table, and becomes 4095.
            work[i] = j > 65535 ? 4095 : j < 0 ? 0 : lut[static_cast<std::size_t>(j)];
        }
        IpGetMinMaxByPctROI16(work.data(), size, at, roi, 0.01, 0.01, &min, &max, 0);
        // A low level of 15 or less is too dark and a high level over 4080 too bright. When both
        // fail, +640 and -640 cancel and only the curve changes.
        low = min <= 15;
        if (low) {
            shift += 640;
            // A reversal is a step against the previous one; a second step in the same direction
            // sets the count back to 0. With both ends failing, the count is 1 after the first try
            // and 3 after the second.
            reversals = dir == -1 ? reversals + 1 : 0;
            dir = 1;
        }
        high = max > 4080;
        if (high) {
            shift -= 640;
            reversals = dir == 1 ? reversals + 1 : 0;
            dir = -1;
        }
        // A try that fits right after a reversal still gets here. The curve is then tuned once
        // more before the loop ends, so the pixels go through a newer table than the one tried.
        if (low || high || reversals > 0) {
            // The end points keep their values, and each inner y moves by 160 in the direction of
            // its x.
            for (std::size_t i = 1; i + 1 < curve.y.size(); ++i)
                curve.y[i] += curve.x[i] > curve.y[i] ? 160.0f : -160.0f;
            vexil::zyrex2::buildTable(curve, lut);
            // Tested before the increment: tunings reaches 21 in the 22nd pass, which is the last
            // one and has already rebuilt its table.
            if (tunings > 20)
                break;
            ++tunings;
        }
    }
    // Clamping the index gives the same result as the two limits in the loop as long as the table
    // starts at 0 and ends at 4095.
    for (U16& v : px)
        v = lut[static_cast<std::size_t>(std::clamp(v + shift, 0, 65535))];
    return px;
}

TEST_F(Zyrex2Scurve, CephFittingGivesThePixelsOfThePlainForm)
{
    const imgt::Rect whole(0, 0, 100, 80);
    struct Case {
        const char* what;
        int (*f)(int, int);
        imgt::Rect region;
    } cases[] = {
        {"fits at once", [](int x, int y) { return 20000 + x * 30 + y * 5; }, whole},
        // 6, 21 and 13 tunings at the bright end, one at both.
        {"bright end", [](int x, int y) { return x > 92 ? 65535 : 20000 + x * 100 + y; }, whole},
        {"bright end, far", [](int x, int y) { return x > 92 ? 65535 : 10000 + x * 100 + y; }, whole},
        {"bright end, nearer", [](int x, int y) { return x > 92 ? 60000 : 10000 + x * 100 + y; }, whole},
        {"both ends", [](int x, int y) { return x < 3 ? 2000 : x > 96 ? 65535 : 25000 + x * 100 + y; }, whole},
        {"never fits", [](int x, int y) { return x < 50 ? (x + y) % 8 : 65535 - (x + y) % 8; }, whole},
        // Statistics of a region: the saturated columns and the dark rows around it do not count.
        {"region", [](int x, int y) { return x > 92 || y < 4 ? 65535 * (x % 2) : 20000 + x * 100 + y; },
         imgt::Rect(6, 4, 80, 70)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Zyrex2FinishDevice d;
        z4Image(d, 100, 80, c.f);
        d.logarithm(true);
        // The same -1, and below the same 110, as plainCephFit passes to readScurve; both sides
        // have to start from one curve.
        d.scurve(-1);
        int shift = 0;
        // The reference has to run first, because applyScurveV1ceph overwrites the pixels it
        // starts from.
        const std::vector<U16> expected = plainCephFit(pixels(d), 100, 80, c.region, shift);
        d.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, c.region);
        EXPECT_EQ(pixels(d), expected);
        EXPECT_EQ(d.m_lutShift, shift);
    }
}

TEST_F(Zyrex2Scurve, PanWithoutLogarithmStoresNoShiftAndKeepsTheImage)
{
    Zyrex2FinishDevice d;
    z4Image(d, 120, 60, [](int x, int y) { return 20000 + x * 50 + y; });
    d.logarithm(false);
    d.scurve(-1);
    // Any value other than -10000 will do: it shows that the call itself stores that number.
    d.m_lutShift = 5;
    const std::vector<U16> before = pixels(d);
    d.applyScurveV1pan(imgt::Size{120, 60}, 60, 0, 119, 0, 119, 0, 1000, imgt::Rect(10, 10, 100, 40));
    EXPECT_EQ(d.m_lutShift, -10000);
    EXPECT_EQ(pixels(d), before);
    EXPECT_TRUE(cap->contains("Not using s-curve (log=off)"));

    d.logarithm(true);
    d.m_expInfo.rect = imgt::Rect(0, 0, 120, 60);
    d.applyScurveV1pan(imgt::Size{120, 60}, 60, 0, 119, 0, 119, 0, 1000, imgt::Rect(10, 10, 100, 40));
    EXPECT_NE(d.m_lutShift, -10000);
    const std::vector<U16> after = pixels(d);
    // The input runs from 20000 to 26009, so a pixel within 12 bits must have gone through the
    // table.
    EXPECT_LE(*std::max_element(after.begin(), after.end()), 4095) << "12-bit output";
}

TEST_F(Zyrex2Scurve, CephAppliesAtOnceWhenBothEndsFit)
{
    Zyrex2FinishDevice d;
    z4Image(d, 100, 80, [](int x, int y) { return 20000 + x * 30 + y * 5; });
    d.logarithm(true);
    d.scurve(-1);
    d.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    // The input spans only 20000 to 23365, narrow enough for the first shift to leave both ends
    // inside the limits.
    EXPECT_EQ(cap->count("Trying to fit both ends of histogram"), 0);
    EXPECT_EQ(cap->count("s-curve lutshift after adjust"), 1);
    const std::vector<U16> after = pixels(d);
    EXPECT_GT(*std::min_element(after.begin(), after.end()), 1000);
    EXPECT_LT(*std::max_element(after.begin(), after.end()), 4081);
}

TEST_F(Zyrex2Scurve, CephFittingGivesUpAtTheTwentySecondTuning)
{
    Zyrex2FinishDevice d;
    // Half black, half saturated: neither end can ever fit.
    z4Image(d, 100, 80, [](int x, int) { return x < 50 ? 0 : 65535; });
    d.logarithm(true);
    d.scurve(-1);
    d.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    // Each try moves the shift up and down by 640, which leaves it in place, so only the curve
    // changes until the limit ends the loop. As in plainCephFit, 21 tunings go on to another try
    // and the 22nd gives up.
    EXPECT_EQ(cap->count("Trying to fit both ends of histogram"), 22);
    EXPECT_EQ(cap->count("Cannot make perfect image."), 1);
    EXPECT_TRUE(cap->contains("s-curve applied to img: 100,80."));

    // Logarithm off: the shift is stored, the image stays.
    Zyrex2FinishDevice off;
    z4Image(off, 100, 80, [](int x, int y) { return 20000 + x * 30 + y * 5; });
    off.logarithm(false);
    off.m_logImage = pixels(off);
    const std::vector<U16> before = pixels(off);
    off.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    // Unlike the pan call, which stores -10000 with the logarithm off, the ceph call keeps a real
    // shift.
    EXPECT_NE(off.m_lutShift, -10000);
    EXPECT_EQ(pixels(off), before);
}

TEST_F(Zyrex2Scurve, CephWorkImageAllocationFailureLeavesTheImage)
{
    Zyrex2FinishDevice d;
    z4Image(d, 100, 80, [](int x, int y) { return 20000 + x * 30 + y * 5; });
    d.logarithm(true);
    const std::vector<U16> before = pixels(d);
    // Armed last, so that the failure falls into the call under test and not into the setup.
    vexil::vhdev::seam::failAllocations(1);
    d.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    EXPECT_TRUE(cap->contains("iterateImg alloc failed."));
    EXPECT_NE(d.m_lutShift, -10000);
    EXPECT_EQ(pixels(d), before);
}

TEST_F(Zyrex2Scurve, PartialPanMapsOnlyTheTargetRegion)
{
    Zyrex2FinishDevice d;
    z4Image(d, 200, 50, [](int x, int y) { return 15000 + x * 40 + y; });
    d.logarithm(true);
    // Set after z4Image, which puts the binning to 1.
    d.m_binning = 2;
    // The result is read back through pixels(d), so the view has to refer to the device's own
    // pixels.
    imgt::ImageT2<U16> view = d.view();
    const std::vector<U16> before = pixels(d);
    d.applyScurveV1panPartial(view, imgt::Rect(100, 0, 100, 50), imgt::Rect(120, 5, 60, 40), 1000);
    const std::vector<U16> after = pixels(d);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 200; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * 200 + x);
            // Columns 120 to 179 and rows 5 to 44. The input there starts at 15000 + 120 * 40 + 5
            // = 19805, so a value of at most 4095 proves that the pixel was mapped.
            if (x >= 120 && x < 180 && y >= 5 && y < 45) {
                EXPECT_LE(after[i], 4095);
            } else {
                EXPECT_EQ(after[i], before[i]) << x << "," << y;
            }
        }
    // The statistics start at column 100, which is darker than column 120, so this pixel cannot
    // fall below the level placed on the target. The 1200 leaves a little room under 1228.
    EXPECT_GE(after[20 * 200 + 120], 1200) << "the darkest statistics level lands on the target";
    EXPECT_NE(d.m_lutShift, -10000);
    EXPECT_DOUBLE_EQ(d.m_sensitivity, 177.0 * 4 / 16);
    EXPECT_GT(d.m_logLUTX, 0);
    EXPECT_GT(d.m_D, 0);

    // A statistics region outside the image changes nothing.
    d.applyScurveV1panPartial(view, imgt::Rect(150, 0, 100, 50), imgt::Rect(0, 0, 200, 50), 1000);
    // The statistics region would end at column 250 of 200. The target was the whole image, so a
    // mapping done all the same would show anywhere.
    EXPECT_EQ(pixels(d), after);
    EXPECT_TRUE(cap->contains("Invalid s-curve roi"));
}

TEST_F(Zyrex2Scurve, Dice2OnlyWhenTheSectionEnablesIt)
{
    // The section alone is not enough: the second case has it with another key and must not run.
    struct Case {
        const char* ini;
        bool runs;
    } cases[] = {{"", false}, {"[ZYREX2_P]\nLogFilter = 1\n", false}, {"[ZYREX2_P]\nDice2Enabled = 1\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        configure(c.ini);
        Zyrex2FinishDevice d;
        // Values from 3000 to 3899 are 12-bit before the filter, so the limit below tests that its
        // output does not grow past 4095.
        z4Image(d, 300, 120, [](int x, int y) { return 3000 + (x * 7 + y * 13) % 900; });
        d.logarithm(true);
        const std::vector<U16> before = pixels(d);
        EXPECT_EQ(d.applyDice2ifConfigured("ZYREX2_P", 1000, d.rawPixels(), 300, 120, 0, 300, 100, true), c.runs);
        if (!c.runs) {
            EXPECT_EQ(pixels(d), before);
        } else {
            const std::vector<U16> after = pixels(d);
            EXPECT_LE(*std::max_element(after.begin(), after.end()), 4095) << "levelled data stays 12-bit";
        }
        // No pixel size: refused, nothing done.
        EXPECT_FALSE(d.applyDice2ifConfigured("ZYREX2_P", 1000, d.rawPixels(), 300, 120, 0, 300, 0, false));
    }
}

TEST_F(Zyrex2Scurve, InverseLogTable)
{
    Zyrex2FinishDevice d;
    // One past the last index, because no table entry exceeds 4095.
    EXPECT_EQ(d.invLogLut(4095), 65536);
    const int a = d.invLogLut(1000);
    const int b = d.invLogLut(2000);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, a);
    std::vector<U16> lut(65536);
    vexil::CVhDevice::CalcLogLutto12(lut.data(), 65535);
    // The result is the first index whose entry lies above the asked level: entry a is over 1000,
    // entry a - 1 is not.
    EXPECT_GT(lut[static_cast<std::size_t>(a)], 1000);
    EXPECT_LE(lut[static_cast<std::size_t>(a - 1)], 1000);
    vexil::vhdev::seam::failAllocations(1);
    // 0 reports the failed allocation; the same level gave a positive index before.
    EXPECT_EQ(d.invLogLut(1000), 0);
    EXPECT_TRUE(cap->contains("Out Of Memory Error"));
}

TEST_F(Zyrex2Scurve, SplineFilesInTheCurrentDirectory)
{
    Zyrex2FinishDevice d;
    float x[8], y[8];
    int n = 8;
    EXPECT_EQ(d.getSplineControlPoint(x, y, n), 0) << "no file";
    // Refused are a file of only two points, an x that falls from 3000 to 2000, and a first x of
    // 10. The number of points read is reported for these too, so n is set to 8 again before each
    // call.
    const struct {
        const char* text;
        int result, count;
    } cases[] = {{"0, 0\n2000, 1900\n4095, 4095\n", 1, 3},
                 {"0, 0\n4095, 4095\n", 0, 2},
                 {"0, 0\n3000, 1900\n2000, 2000\n4095, 4095\n", 0, 4},
                 {"10, 0\n2000, 1900\n4095, 4095\n", 0, 3}};
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before it is read. Opening it also empties the file of the previous case.
        std::ofstream(file("spline.txt")) << c.text;
        n = 8;
        EXPECT_EQ(d.getSplineControlPoint(x, y, n), c.result) << c.text;
        EXPECT_EQ(n, c.count);
    }
    int i = -1;
    double v = -1;
    // The first line holds the double and the second the int, the reverse of the parameter order.
    // With the second line missing, even the value that could be read is not handed over.
    std::ofstream(file("splineParams.txt")) << "0.5\n";
    d.getSplineInputAndOutput(i, v);
    EXPECT_EQ(i, -1) << "half a file sets neither";
    std::ofstream(file("splineParams.txt")) << "0.5\n7\n";
    d.getSplineInputAndOutput(i, v);
    EXPECT_EQ(i, 7);
    EXPECT_DOUBLE_EQ(v, 0.5);
}

TEST_F(Zyrex2Scurve, PreCalibratedImageMovesUpToItsRows)
{
    Zyrex2FinishDevice d;
    // Each pixel holds its row number, so neighbouring rows differ by one wherever the image is
    // moved to.
    z4Image(d, 100, 40, [](int, int y) { return y; });
    // The expected move is the difference of the two heights, 35 - 30 = 5 rows.
    d.mode().nCalHeight = 30;
    d.m_kestraCalHeight = 35;
    d.addLogToPreCalibratedImage(1000);
    EXPECT_TRUE(cap->contains("offset = "));
    // Moved up by 5 rows (unless the radiation search moved it), the last 64 columns black.
    EXPECT_EQ(d.raw(0, 0) - d.raw(0, 1), -1);
    // Column 100 - 64 = 36 is the first black one and 99 the last. Rows 10 and 3 held their own
    // numbers before, so 0 means that they were blanked.
    EXPECT_EQ(d.raw(36, 10), 0);
    EXPECT_EQ(d.raw(99, 3), 0);
}

} // namespace
