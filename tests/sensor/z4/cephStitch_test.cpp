/*
 * Checks how two overlapping halves of one image are cut at the split row, matched in brightness
 * and joined. The area calculation is tested first, then the balance, then the in-place join built
 * on both, and last the join into a separate image. Two kinds of source are used: flat halves,
 * where a brightness change is easy to compute, and patterned images, where each pixel shows its
 * origin. For the in-place join the expected image is rebuilt from an untouched clone, since the
 * call overwrites its input and also rewrites the two rectangles passed to it.
 */
#include "sensor/z4/cephStitch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "support/LogCapture.h"
#include "sensor/z4/Z4TestImages.h"

namespace {

using namespace vexil::sensor::z4;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
using vexil::test::pattern;
using vexil::test::patterned;

// Supplies the dir() that LogCapture writes to. GoogleTest wants one fixture class per suite name,
// so the tests that need no log use plain TEST under other names.
class CephStitch : public vexil::test::EnvTempDirTest {};

// Upper rows (below split) at upper, lower rows at lower.
Image halves(int w, int h, int split, unsigned short upper, unsigned short lower)
{
    // The whole image gets the lower value first, then rows 0 to split - 1 are overwritten, so row
    // split is the first lower one.
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h), imgt::InitValue<unsigned short>(lower, true));
    img.fill(upper, Rect(0, 0, w, split));
    return img;
}

unsigned short px(const Image& img, int x, int y)
{
    return img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
}

TEST(CephAreas, HalvesAndSeamBands)
{
    const Image img(100, 1000);
    Rect up, low;
    // An odd overlap takes its extra row from the upper half: with dy 5, three rows go above the
    // split (500 - 3 = 497 high) and two below it (start 502, 498 high). The heights add up to
    // 995, which is 1000 - dy.
    EXPECT_EQ(cephCalcAreas(img, 10, 5, 500, up, low), 0);
    EXPECT_EQ(up, Rect(0, 0, 100, 497));
    EXPECT_EQ(low, Rect(0, 502, 100, 498));
    // Each row breaks one limit: split equal to the height, dx wider than the image, dy equal to
    // the height, then a negative value for each of the three.
    const int bad[][3] = {{10, 5, 1000}, {101, 5, 500}, {10, 1000, 500}, {-1, 5, 500}, {10, -2, 500}, {10, 5, -1}};
    for (const auto& b : bad)
        EXPECT_EQ(cephCalcAreas(img, b[0], b[1], b[2], up, low), -1) << b[0] << "/" << b[1] << "/" << b[2];
    // Half the overlap is 5 rows but just 2 lie above the split, so the upper area would have a
    // height of -3.
    EXPECT_EQ(cephCalcAreas(img, 10, 10, 2, up, low), -2);

    Rect ub, lb;
    // Each band is centred on its area's seam edge: 497 - 2 = 495 and 502 - 2 = 500. Column x of
    // the upper band pairs with x + dx of the lower one, which leaves 100 - 10 = 90 columns.
    EXPECT_EQ(cephCalcAreasBB(img, 10, 5, 500, 5, img.box(), up, low, ub, lb), 0);
    EXPECT_EQ(ub, Rect(0, 495, 90, 4)) << "band height 5 taken as 4";
    EXPECT_EQ(lb, Rect(10, 500, 90, 4));
    EXPECT_EQ(cephCalcAreasBB(img, 10, 5, 500, 1, img.box(), up, low, ub, lb), -2);
    EXPECT_EQ(cephCalcAreasBB(img, 10, 5, 1000, 4, img.box(), up, low, ub, lb), -1);
    // Both bands must stay inside roi columns 20 to 69. The dx shift costs 10 of the 50, so the
    // upper band covers 20 to 59 and the lower 30 to 69.
    EXPECT_EQ(cephCalcAreasBB(img, 10, 5, 500, 4, Rect(20, 0, 50, 1000), up, low, ub, lb), 0);
    EXPECT_EQ(ub, Rect(20, 495, 40, 4)) << "cut to the roi's columns";
    EXPECT_EQ(lb, Rect(30, 500, 40, 4));
    // The lower area starts at row 999, so its band would cover rows 997 to 1000 of an image whose
    // last row is 999.
    EXPECT_EQ(cephCalcAreasBB(img, 10, 2, 998, 4, img.box(), up, low, ub, lb), -4) << "lower band below the image";
}

TEST(CephBalance, LowerHalfMatchedAtTheSeamAndFadedOut)
{
    // The lower half is half as bright: factor 2 at the seam, falling by 1/300 per row.
    Image img = halves(400, 1000, 500, 2000, 1000);
    ASSERT_EQ(cephBrightnessBalance(img, 1, 0, 10, 500, img.box()), 0);
    EXPECT_EQ(px(img, 200, 400), 2000) << "the upper half is never changed";
    EXPECT_EQ(px(img, 200, 504), 1000) << "overlap rows above the lower area stay";
    // The lower area starts at 500 + 10 / 2 = 505. Row 506 gets the factor 2 - 1/300, giving 1997
    // after rounding; row 700 is 195 rows down, so 2 - 0.65 = 1.35; after 300 rows the factor is
    // back to 1.
    EXPECT_EQ(px(img, 200, 505), 2000);
    EXPECT_EQ(px(img, 200, 506), 1997);
    EXPECT_EQ(px(img, 200, 700), 1350);
    EXPECT_EQ(px(img, 200, 805), 1000);
    // The outermost column gets 1/100 of the correction: 1000 + 1000 / 100 = 1010. The 100th
    // column from the edge gets all of it.
    EXPECT_EQ(px(img, 0, 505), 1010) << "tapered over the outer 100 columns";
    EXPECT_EQ(px(img, 99, 505), 2000);
    EXPECT_EQ(px(img, 399, 505), 1010);

    Image same = halves(400, 1000, 500, 1000, 1000);
    ASSERT_EQ(cephBrightnessBalance(same, 1, 0, 10, 500, same.box()), 0);
    for (unsigned short v : same)
        ASSERT_EQ(v, 1000);
    EXPECT_EQ(cephBrightnessBalance(same, 1, 0, 10, 1000, same.box()), -1);
    // A band narrower than the averaging window still balances.
    Image narrow = halves(8, 1000, 500, 2000, 1000);
    ASSERT_EQ(cephBrightnessBalance(narrow, 3, 0, 10, 500, narrow.box()), 0);
    EXPECT_GT(px(narrow, 4, 505), 1000);
}

struct Geometry {
    int w, h, dx, dy, split;
};

// The joined image the stitch must give, from the unbalanced source.
void expectJoined(const Image& src, const Image& out, const Geometry& g, bool showAll)
{
    // For height 600, split 300 and dy 61, the upper part has 300 - 31 = 269 rows and the lower
    // starts at 330 with 270 rows, together 539 = 600 - 61.
    const int aH = g.split - (g.dy / 2 + g.dy % 2);
    const int bY = g.split + g.dy / 2;
    const int bH = g.h - bY;
    const int r = showAll ? g.w : g.w - g.dx;
    const int calW = showAll ? g.w + g.dx : r;
    ASSERT_EQ(out.w(), calW);
    ASSERT_EQ(out.h(), g.h - g.dy);
    std::vector<unsigned short> exp(static_cast<std::size_t>(calW));
    for (int y = 0; y < aH + bH; ++y) {
        const bool upper = y < aH;
        const unsigned short* s = src.origin() + static_cast<std::size_t>(upper ? y : bY + y - aH) * src.dataRowLength();
        // Show-all moves the upper half right by dx and pads the free corners with 0; cropping
        // keeps the columns both halves share. Either way, upper column x lies above lower column
        // x + dx.
        for (int x = 0; x < calW; ++x) {
            if (upper)
                exp[static_cast<std::size_t>(x)] = showAll ? (x < g.dx ? 0 : s[x - g.dx]) : s[x];
            else
                exp[static_cast<std::size_t>(x)] = showAll ? (x >= r ? 0 : s[x]) : s[x + g.dx];
        }
        const unsigned short* o = out.origin() + static_cast<std::size_t>(y) * out.dataRowLength();
        ASSERT_EQ(std::vector<unsigned short>(o, o + calW), exp) << "row " << y;
    }
}

TEST_F(CephStitch, JoinsTheHalvesInPlace)
{
    vexil::test::LogCapture log(dir());
    const Geometry cases[] = {{2000, 3000, 40, 60, 1500}, {400, 600, 40, 61, 300}, {400, 600, 0, 0, 300},
                              {300, 900, 120, 300, 400}};
    for (const Geometry& g : cases)
        for (bool showAll : {false, true}) {
            SCOPED_TRACE(testing::Message() << g.w << "x" << g.h << " dx " << g.dx << " dy " << g.dy << " showAll "
                                            << showAll);
            // patterned() yields no zero pixel, so a zero in the result marks padding or cleared
            // buffer and not a source pixel.
            const Image src = patterned(g.w, g.h);
            Image img = src.clone();
            Rect exp(0, 0, g.w, g.h);
            Rect light(0, 3, 200, g.h - 10); // too narrow for the balance: the pixels only move
            ASSERT_EQ(cephstitch(img, exp, light, 1, g.dx, g.dy, g.split, showAll), 0);
            expectJoined(src, img, g, showAll);
            const int calW = showAll ? g.w + g.dx : g.w - g.dx;
            EXPECT_EQ(exp, Rect(0, 0, calW, g.h - g.dy));
            EXPECT_EQ(light, Rect(showAll ? g.dx : 0, 3, 200 - g.dx, g.h - 10 - g.dy));
            const std::size_t used = static_cast<std::size_t>(calW) * static_cast<std::size_t>(g.h - g.dy);
            // The joined image takes fewer pixels than the buffer holds whenever there is an
            // overlap; the rest must be zeroed, with no old pixels left behind.
            for (std::size_t i = used; i < img.dataCapasity(); ++i)
                ASSERT_EQ(img.buffer().data()[i], 0) << "buffer behind the image at " << i;
        }
    EXPECT_TRUE(log.contains("cephBrightnessBalance() image not wide enough (200). Filter skipped."));

    // A show-all join its buffer cannot hold is refused before a pixel moves.
    const Image src = patterned(300, 600);
    Image img = src.clone();
    Rect exp(0, 0, 300, 600), light(0, 0, 200, 600);
    // The join would need 420 x 596 = 250320 pixels, but the 300 x 600 image has 180000.
    EXPECT_THROW(cephstitch(img, exp, light, 1, 120, 4, 250, true), std::out_of_range);
    // With dx and dy 0 the expected join is the source itself, so this proves the image unchanged.
    expectJoined(src, img, {300, 600, 0, 0, 250}, false);
}

TEST_F(CephStitch, BalancesFirstThenChecksTheGeometry)
{
    vexil::test::LogCapture log(dir());
    // One geometry per return code. For -6 the expected rectangle ends at row 399 while the lower
    // area starts at 505: touching the upper part alone is not enough.
    struct Case {
        int w, h, dx, dy, split;
        Rect exp;
        int rc;
        const char* logged;
    } cases[] = {
        {400, 1000, 10, 10, 300, Rect(0, 0, 400, 1000), -1, nullptr},
        {1000, 1000, 800, 10, 500, Rect(0, 0, 1000, 1000), -2, nullptr},
        {400, 1000, 10, 501, 500, Rect(0, 0, 400, 1000), -3, nullptr},
        {400, 1000, 10, 10, 500, Rect(500, 0, 100, 1000), -4, nullptr},
        {100, 1000, 200, 10, 500, Rect(0, 0, 100, 1000), -5, "cephCalcAreas() err: -1."},
        {400, 1000, 10, 10, 500, Rect(0, 0, 400, 400), -6, "exprect: no intersection with either src part."},
    };
    for (const Case& c : cases) {
        Image img = halves(c.w, c.h, c.split, 2000, 1000);
        Rect exp = c.exp;
        Rect light(0, 0, c.w, c.h);
        EXPECT_EQ(cephstitch(img, exp, light, 1, c.dx, c.dy, c.split, false), c.rc) << c.rc;
        EXPECT_EQ(img.w(), c.w) << "no join before the checks";
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
    }
    // The first case ran the balance before it failed on the split.
    Image img = halves(400, 1000, 300, 2000, 1000);
    Rect exp(0, 0, 400, 1000), light(0, 0, 400, 1000);
    EXPECT_EQ(cephstitch(img, exp, light, 1, 10, 10, 300, false), -1);
    // The lower area starts at 305 and held 1000, so a brighter pixel there shows that the balance
    // had already changed the image when -1 was returned.
    EXPECT_GT(px(img, 200, 305), 1000);

    // Narrower than dx: shown whole.
    Image thin = patterned(400, 600);
    Rect e(100, 0, 30, 600), l(100, 0, 30, 600);
    // Cropping 40 columns from 30 would leave nothing, so the result is 30 + 40 = 70 wide although
    // showAll is false.
    EXPECT_EQ(cephstitch(thin, e, l, 1, 40, 60, 300, false), 0);
    EXPECT_TRUE(log.contains("Grabbed image not wide enough to crop left&right => showing all image data.calW: 70, "
                             "srcW: 30, dx: 40."));
    EXPECT_EQ(e, Rect(0, 0, 70, 540));
    EXPECT_TRUE(log.contains("imgrect.w(): 30 not enough (40) to be decreased."));
}

TEST_F(CephStitch, BalanceRunsInsideTheLightColumns)
{
    vexil::test::LogCapture log(dir());
    Image img = halves(1000, 1000, 500, 2000, 1000);
    Rect exp(0, 0, 1000, 1000), light(0, 0, 1000, 1000);
    ASSERT_EQ(cephstitch(img, exp, light, 1, 0, 10, 500, false), 0);
    // Output row 495 is the first lower-area row; columns 128 .. 871 were balanced.
    EXPECT_EQ(px(img, 500, 494), 2000);
    // Source row 505 lands at 495 because the 10 overlap rows are gone; dx is 0, so columns keep
    // their numbers.
    EXPECT_EQ(px(img, 500, 495), 2000);
    EXPECT_EQ(px(img, 50, 495), 1000) << "left of the narrowed roi";
    EXPECT_FALSE(log.contains("Filter skipped"));
}

TEST(CephStitchFull, JoinsIntoANewImage)
{
    const int w = 300, h = 600, dx = 20, dy = 10, split = 300;
    Image src = halves(w, h, split, 1000, 1000);
    src.at(5, 10) = 7;
    src.at(7, 305 + 400 - 300) = 9; // lower area starts at row 305; 100 rows past the balanced ones
    Image dst;
    int seam = -1;
    // Equal halves give a factor of 1, so the marks 7 and 9 keep their values. The upper area is
    // 300 - 5 = 295 rows high, which is the reported seam, and source row 405 lands at 295 + 100.
    ASSERT_EQ(cephstitchFull(src, dst, 1, dx, dy, split, &seam), 0);
    EXPECT_EQ(seam, 295);
    EXPECT_EQ(dst.w(), w + dx);
    // Unlike the in-place join, the height is not reduced by dy: the last 10 rows stay in the
    // image.
    EXPECT_EQ(dst.h(), h);
    EXPECT_EQ(px(dst, 5 + dx, 10), 7);
    EXPECT_EQ(px(dst, 7, 295 + 100), 9);
    EXPECT_EQ(px(dst, dx - 1, 10), 0) << "left of the upper half";
    EXPECT_EQ(px(dst, dx, 10), 1000);
    EXPECT_EQ(px(dst, w, 400), 0) << "right of the lower half";
    EXPECT_EQ(px(dst, 200, 400), 1000);
    EXPECT_EQ(px(dst, 100, h - 5), 1000) << "rows below both halves keep the source copy";
    EXPECT_EQ(cephstitchFull(src, dst, 1, dx, dy, h, nullptr), -1);
}

} // namespace
