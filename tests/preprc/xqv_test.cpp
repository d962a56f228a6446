/*
 * Checks how an image region is turned into an exposure value from 0 to 1000, where 500 means that
 * the median equals the ideal median. The tests climb from the formulas and the clipped histogram
 * median, through flat-area masking in one Xqv, to the calculator that picks a mode by program and
 * gathers its values in a result. Synthetic images carry the proof: a sine texture counts as
 * anatomy and a nearly even background as flat, so the expected median is known beforehand. Tests
 * that call Xqv directly set pixelUm on the image first, while the calculator sets it itself.
 */
#include "preprc/xqv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "VhMessage.h"
#include "preprc/xqvCalculator.h"
#include "preprc/xqvCalculatorZyrex.h"
#include "support/LogCapture.h"

using namespace vexil::preprc;
using vexil::test::vhMessage;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;

namespace {

// The flat-mask settings a line-sensor calculator gives a 48 um image (noise level 2).
imgt::filter::FlatMask::Config maskConfig()
{
    XqvCalculatorZyrex4Kestra calc;
    calc.bin = 1;
    calc.div = 1;
    calc.prog = 5200;
    // init derives the mask settings from the fields above, so they have to be set before it runs.
    calc.init();
    return calc.config.flatMask;
}

// Anatomy-like texture around `level` (period 8 working pixels) inside `area`.
void paint(Image& img, const Rect& area, double level, double pixelUm)
{
    // The period is stretched for finer pixels so that the texture looks the same at 300 um: 8
    // pixels at 300 um, 50 pixels at 48 um.
    const double period = 8.0 * 300.0 / pixelUm;
    for (int y = area.y(); y < area.y() + area.h(); ++y)
        for (int x = area.x(); x < area.x() + area.w(); ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<unsigned short>(
                level * (1.0 + 0.5 * std::sin(2 * M_PI * x / period) * std::sin(2 * M_PI * y / period)));
}

// Flat at base with a +0/3/6 pattern that never repeats a value within +-1 twice in a row.
Image background(int w, int h, int base = 30000)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(base + ((x * 7 + y * 3) % 3) * 3);
    return img;
}

class XqvTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST(Xqv, RelativeValues)
{
    const Xqv x;
    // The logarithmic value is 500 + 100 * log2(median / ideal), held within 0 to 1000: 1500
    // against 1000 gives 558, and 64000 would give 1100 but stops at 1000. The linear one is 500 *
    // median / ideal below the ideal and 1000 - 500 * ideal / median above it, so 500 gives 250
    // and 2000 gives 750. A median of 0 has no logarithm and is expected as 0 in both.
    struct Case {
        int median;
        int log2Value;
        int linValue;
    } const cases[] = {
        {1000, 500, 500}, {2000, 600, 750}, {500, 400, 250}, {1500, 558, 667},
        {32000, 1000, 984}, {15, 0, 8}, {0, 0, 0}, {64000, 1000, 992},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x.calcRelativeXqv2(c.median, 1000), c.log2Value) << c.median;
        EXPECT_EQ(x.calcRelativeXqv(c.median, 1000), c.linValue) << c.median;
    }
}

TEST(Xqv, HistogramMedianHonoursTheClips)
{
    // Values 0 .. 99, one pixel each.
    Image img(10, 10);
    for (int i = 0; i < 100; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(i);
    // The low clip is inclusive and the high clip exclusive: 10 and 50 keep the values 10 to 49,
    // which are 40 pixels. A share of 0.3 then asks for the 12th of them, the value 21. Clips that
    // leave no pixel give count 0 and median 0.
    struct Case {
        unsigned short low;
        unsigned short high;
        double pct;
        int count;
        unsigned short median;
    } const cases[] = {
        {0, 0xFFFF, 0.5, 100, 49}, {10, 0xFFFF, 0.5, 90, 54}, {0, 50, 0.5, 50, 24}, {10, 50, 0.3, 40, 21},
        {0, 0, 0.5, 0, 0},         {0, 0xFFFF, 0.0, 100, 0},  {0, 0xFFFF, 1.0, 100, 99},
    };
    for (const Case& c : cases) {
        Xqv x;
        x.config.lowClip = c.low;
        x.config.highClip = c.high;
        x.setMedianPercentage(c.pct);
        EXPECT_EQ(x.calculateMedian(img, Rect::null()), c.median) << c.low << " " << c.high << " " << c.pct;
        EXPECT_EQ(x.count, c.count);
        EXPECT_EQ(x.median, c.median);
    }
    Xqv x;
    // The share is a fraction; 0.0 and 1.0 were accepted above, and anything beyond them is
    // refused when it is set, not later in the calculation.
    EXPECT_EQ(vhMessage([&] { x.setMedianPercentage(1.2); }), "Invalid percentage: 1.200000.");
    EXPECT_EQ(vhMessage([&] { x.setMedianPercentage(-0.1); }), "Invalid percentage: -0.100000.");
}

TEST(Xqv, RefusesMissingSettings)
{
    Image img = background(60, 40);
    img.attrib().pixelUm = 300;
    Xqv::Config c;
    c.flatMask = maskConfig();
    // The settings are mended step by step: first the ideal median is absent, then it is present
    // with a bad mask, then both are good and the region list is empty. Each message is thus
    // reached with the earlier conditions met.
    Xqv noIdeal(c);
    EXPECT_EQ(vhMessage([&] { noIdeal.calcValue(img, Rect::null()); }), "Ideal median of anatomy not set.");
    c.idealMedian = 1000;
    c.flatMask.edgeKernelSize = 2;
    Xqv badMask(c);
    EXPECT_EQ(vhMessage([&] { badMask.calcValue(img, Rect::null()); }), "Invalid flatmask config.");
    c.flatMask = maskConfig();
    Xqv noRois(c);
    EXPECT_EQ(vhMessage([&] { noRois.calcValue(img, std::vector<Rect>{}); }), "No rois to calculate from.");

    // reset keeps the dump folder only.
    c.flatMask.dumpDir = "/x/";
    // The mask settings exist twice, in the config and inside the flat mask itself, so the checks
    // after reset look at both.
    Xqv r(c);
    r.xqv = 7;
    r.reset();
    EXPECT_EQ(r.xqv, -1);
    EXPECT_EQ(r.config.idealMedian, 0);
    EXPECT_EQ(r.config.flatMask.lowFreqSigma, 0);
    EXPECT_EQ(r.flatMask.getConfig().edgeKernelSize, 0);
    EXPECT_EQ(r.flatMask.getConfig().dumpDir, "/x/");
}

TEST_F(XqvTest, CutsTheNonFlatAreaByTheMargin)
{
    vexil::test::LogCapture cap(dir());
    // Texture on a flat background of the same mean: the non-flat area is about the textured block.
    Image img = background(110, 70, 1000);
    img.attrib().pixelUm = 300;
    const Rect block(20, 15, 70, 36);
    paint(img, block, 1000, 300);
    Xqv::Config c;
    c.idealMedian = 1000;
    c.flatMask = maskConfig();
    c.nonflatMargin = 5;
    // A separate mask with the same settings finds the non-flat rectangle before any margin is
    // applied; it is the reference for the cut that Xqv makes.
    imgt::filter::FlatMask plain(c.flatMask);
    plain.calculateMask(img, Rect::null());
    const Rect nonflat = plain.solveNonFlatRect();
    EXPECT_NEAR(nonflat.x(), block.x(), 6);
    // Each edge may be off by about 6 pixels, so the width may differ by twice that.
    EXPECT_NEAR(nonflat.w(), block.w(), 12);

    Xqv x(c);
    x.calcValue(img, Rect::null());
    const imgt::ImageOnPosition<unsigned char>& m = x.flatMask.mask;
    // A margin of 5 moves the origin by 5 and takes 10 from both width and height, as it is cut
    // from all four edges.
    EXPECT_EQ(Rect(m.x, m.y, m.w(), m.h()), Rect(nonflat.x() + 5, nonflat.y() + 5, nonflat.w() - 10, nonflat.h() - 10));
    Rect reduced = nonflat;
    reduced.shrinkAllEdges(5);
    EXPECT_TRUE(cap.contains("Detected nonflat: " + nonflat.toStr() + " -> reduced: " + reduced.toStr() + "."));
    // The texture was painted around the ideal median itself, which rates as 500.
    EXPECT_NEAR(x.xqv, 500, 10);

    // A margin too wide for the height only, and an image without any structure.
    Xqv wide(c);
    // A margin of 20 takes 40 pixels from a dimension. That is more than the height of about 36
    // but less than the width of about 70, so one axis fails and the other is still reduced.
    wide.config.nonflatMargin = 20;
    wide.calcValue(img, Rect::null());
    EXPECT_EQ(cap.count("Could not reduce height according to nonflatMargin."), 1);
    EXPECT_EQ(cap.count("Could not reduce width according to nonflatMargin."), 0);
    Image flat = background(90, 70, 1000);
    flat.attrib().pixelUm = 300;
    Xqv none(c);
    // An image with no structure rates 0, which differs from the -1 that stands for no calculation
    // at all.
    EXPECT_EQ(none.calcValue(flat, Rect::null()), 0);
    EXPECT_EQ(cap.count("Failed to solve nonflat roi."), 1);
}

TEST_F(XqvTest, CalculatorRatesTheExposure)
{
    vexil::test::LogCapture cap(dir());
    // Zyrex4 Kestra: 48 um at bin 1, the ideal median of program 5200 is 553 whatever the binning.
    for (double level : {553.0, 1106.0, 276.5}) {
        Image img = background(600, 400);
        paint(img, Rect(100, 80, 400, 240), level, 48);
        const auto calc = XqvCalculatorZyrexBuilder::build(2, 0, false, 10);
        calc->bin = 1;
        calc->div = 1;
        calc->prog = 5200;
        // The region lies 10 pixels inside the painted area on every side, so the bright
        // background does not enter the median.
        calc->rois = {Rect(110, 90, 380, 220)};
        const XqvResult r = calc->calculate(img);
        const int expected = 500 + static_cast<int>(std::round(100 * std::log2(level / 553.0)));
        EXPECT_NEAR(r.xqv, expected, 10) << level;
        EXPECT_EQ(r.index, 0);
        ASSERT_EQ(r.xqvs.size(), 1u);
        EXPECT_EQ(r.info, "Roi: " + Rect(110, 90, 380, 220).toStr() + ", ideal: 553");
        // The pixel size goes to the caller's image: the attributes are shared.
        EXPECT_EQ(img.attrib().pixelUm, 48.0);

        // Pixels the value did not count become 0; those outside the roi stay.
        Image shown = img.cloneView();
        r.applyMasksTo(shown);
        const imgt::ImageOnPosition<unsigned char>& m = r.xqvs[0].flatMask.mask;
        long dropped = 0;
        long zeros = 0;
        for (int y = 0; y < m.h(); ++y)
            for (int x = 0; x < m.w(); ++x) {
                dropped += m.at(x, y) == 0;
                // The mask starts at the region's corner, hence the offset of 110 and 90. The
                // texture never falls below about 138, half of the lowest level, so a zero here
                // can come from the mask alone.
                zeros += shown.at(x + 110, y + 90) == 0;
            }
        EXPECT_EQ(zeros, dropped);
        EXPECT_LT(dropped, m.w() * m.h() / 10);
        EXPECT_EQ(shown.at(0, 0), img.at(0, 0));
    }
    EXPECT_EQ(cap.count("ERR"), 0);
}

TEST_F(XqvTest, CalculatorModesAndNoRois)
{
    vexil::test::LogCapture cap(dir());
    Image img = background(700, 300);
    paint(img, Rect(20, 20, 300, 260), 3209, 48);
    // Twice as bright as the left half, which puts the two regions about 100 points apart when
    // they are rated separately.
    paint(img, Rect(380, 20, 300, 260), 3209 * 2, 48);
    const std::vector<Rect> rois = {Rect(30, 30, 280, 240), Rect(390, 30, 280, 240)};
    const auto calc = XqvCalculatorZyrexBuilder::build(2, 0, false, 10);
    calc->bin = 1;
    calc->div = 1;
    calc->rois = rois;

    // Programs 1000 .. 4000: one value over both rois together.
    for (int prog : {1000, 4000}) {
        calc->prog = prog;
        const XqvResult r = calc->calculate(img);
        EXPECT_EQ(calc->mode, 1);
        ASSERT_EQ(r.xqvs.size(), 1u);
        EXPECT_EQ(r.index, 0);
        const Rect u = r.xqvs[0].flatMask.mask.box();
        // The union spans x from 30 to 670 and y from 30 to 270, with the gap between the regions
        // included. The box carries the size and starts at 0, 0, not at the union's place in the
        // image.
        EXPECT_EQ(u, Rect(0, 0, 640, 240));
        EXPECT_EQ(r.info, "Roi count: 2, ideal: " + std::to_string(calc->config.idealMedian) + "\nXQV subroi[0]: " +
                              rois[0].toStr() + "\nXQV subroi[1]: " + rois[1].toStr());
    }
    // Other programs: one value per roi, the lowest chosen.
    for (int prog : {999, 4001}) {
        calc->prog = prog;
        const XqvResult r = calc->calculate(img);
        EXPECT_EQ(calc->mode, 0);
        ASSERT_EQ(r.xqvs.size(), 2u);
        EXPECT_EQ(r.index, 0);
        // A distance of 50 is half of the expected 100, so small rounding and masking differences
        // cannot swap the order.
        EXPECT_LT(r.xqvs[0].xqv + 50, r.xqvs[1].xqv);
        EXPECT_EQ(r.xqv, r.xqvs[0].xqv);
        const std::string m0 = std::to_string(r.xqvs[0].median);
        // The texts use the arguments of toStr and not the calculator's fields: div is 2 here
        // although the calculation ran with 1, and the median is multiplied by that 2.
        EXPECT_EQ(r.toStr(prog, 66, 8.5, 2), "XQV: " + std::to_string(r.xqv) + ", prog: " + std::to_string(prog) +
                                                 " (66,8.5), div: 2, median: " + m0 + ", median*div: " +
                                                 std::to_string(2 * r.xqvs[0].median) + ", " + r.info);
        auto slice = [&](int i) {
            return "XQV slice[" + std::to_string(i) + "]: xqv: " + std::to_string(r.xqvs[i].xqv) +
                   ", median: " + std::to_string(r.xqvs[i].median) + ", roi: " + rois[i].toStr();
        };
        EXPECT_EQ(r.info, "Roi count: 2, ideal: " + std::to_string(calc->config.idealMedian) + "\n" + slice(0) +
                              "\n" + slice(1));
    }

    // The calculator is used again after successful runs; value and index must both come back as
    // -1 and not hold the previous result.
    calc->rois.clear();
    const XqvResult none = calc->calculate(img);
    EXPECT_EQ(none.xqv, -1);
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.toStr(5200, 66, 8, 1), "Failed to calculate XQV.");
    EXPECT_EQ(cap.count("No rois to calculate XQV from."), 1);
}

TEST(XqvResult, LowestFirstWinsAndMasksStayInTheImage)
{
    XqvResult r;
    r.xqvs.resize(3);
    r.xqvs[0].xqv = 480;
    r.xqvs[1].xqv = 480;
    r.xqvs[2].xqv = 510;
    // On a tie the first entry is kept, so index 0 wins over the equal value at 1.
    r.solveMinima();
    EXPECT_EQ(r.index, 0);
    EXPECT_EQ(r.xqv, 480);
    r.xqvs[2].xqv = 100;
    // A second call searches afresh: the index moves to 2 and the value drops from 480 to 100.
    r.solveMinima();
    EXPECT_EQ(r.index, 2);

    // A mask area outside the image is refused; the image keeps its size.
    Image img(10, 10, imgt::InitValue<unsigned short>(9, true));
    XqvResult one;
    one.xqvs.resize(1);
    imgt::ImageOnPosition<unsigned char>& m = one.xqvs[0].flatMask.mask;
    EXPECT_THROW(one.applyMasksTo(img), imgt::Exception); // empty mask
    m.assign(4, 4, imgt::InitValue<unsigned char>(1, true));
    m.at(0, 0) = 0;
    // Four columns from x 8 reach column 11 of an image that ends at 9. From x 6, as set below,
    // they end exactly at the last column.
    m.x = 8;
    EXPECT_THROW(one.applyMasksTo(img), imgt::Exception);
    EXPECT_EQ(img.w(), 10);
    m.x = 6;
    one.applyMasksTo(img);
    // The mask pixel 0, 0 lands on column 6 and clears it, while its neighbour with mask value 1
    // keeps the 9.
    EXPECT_EQ(img.at(6, 0), 0);
    EXPECT_EQ(img.at(7, 0), 9);
}

TEST(Xqv, MergedMaskIsRebuiltOnEveryCalculation)
{
    // One Xqv used twice: the second union must not keep mask pixels of the first image.
    Xqv::Config c;
    c.idealMedian = 1000;
    c.flatMask = maskConfig();
    Xqv x(c);
    // Together the regions span the full 100 x 60, the same area that the first calculation
    // masked, so a leftover pixel would show up in the check. The 20 columns between them belong
    // to neither region and must be 0 as well.
    const std::vector<Rect> rois = {Rect(0, 0, 40, 60), Rect(60, 0, 40, 60)};
    Image textured = background(100, 60);
    textured.attrib().pixelUm = 300;
    paint(textured, Rect(0, 0, 100, 60), 1000, 300);
    x.calcValue(textured, Rect::null());
    Image flat = background(100, 60);
    flat.attrib().pixelUm = 300;
    // The second image has no texture, so a correct mask is empty and the value is 0.
    EXPECT_EQ(x.calcValue(flat, rois), 0);
    for (unsigned char v : x.flatMask.mask)
        ASSERT_EQ(v, 0);
}
