// Hiding bad detector rows: the row ramp, row differences, noise strengths, matched noise and the
// convolution it is blurred with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../RaiseText.h"
#include "imgt/filter/filter.h"
#include "imgt/statistics.h"
#include "imgt/utils/utils.h"
#include "support/SamePixels.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using vexil::test::samePixels;
using U16 = unsigned short;
namespace ut = imgt::utils;
namespace flt = imgt::filter;

// w x h image whose rows hold the given values.
ImageT2<U16> rows(int w, const std::vector<int>& values)
{
    ImageT2<U16> img(static_cast<unsigned long>(w), values.size());
    for (int y = 0; y < img.h(); ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<U16>(values[static_cast<std::size_t>(y)]);
    return img;
}

std::vector<int> column(const ImageT2<U16>& img, int x)
{
    std::vector<int> out;
    for (int y = 0; y < img.h(); ++y)
        out.push_back(img.at(x, y));
    return out;
}

// Seeded noise around base, in a w x h image.
ImageT2<U16> noisy(int w, int h, int base, int amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<U16>(base + d(rng));
    return img;
}

TEST(InterpolateRows, RampsBetweenTheNeighbourRowsOrCopiesTheOnlyNeighbour)
{
    struct Case {
        std::vector<int> image; // row values
        int y;
        int h;
        int maxRows;
        std::vector<int> expected;
    } const cases[] = {
        {{7, 100, 0, 200, 7}, 2, 1, 0, {7, 100, 150, 200, 7}},
        {{100, 0, 0, 0, 200, 9}, 1, 3, 0, {100, 125, 150, 175, 200, 9}},
        {{40000, 0, 40100}, 1, 1, 0, {40000, 40050, 40100}},
        {{40000, 0, 0, 0, 40100}, 1, 3, 0, {40000, 40025, 40050, 40075, 40100}},
        // Falling ramps round the same way.
        {{200, 0, 100}, 1, 1, 0, {200, 150, 100}},
        // A band at the top takes the row below, one at the bottom the row above.
        {{0, 0, 300, 5}, 0, 2, 0, {300, 300, 300, 5}},
        {{5, 300, 0, 0}, 2, 2, 0, {5, 300, 300, 300}},
        // maxRows moves the bottom limit up; the band then ends at it and takes the row above.
        {{5, 300, 0, 0, 900}, 2, 2, 4, {5, 300, 300, 300, 900}},
        // maxRows beyond the height counts as the height.
        {{100, 0, 200}, 1, 1, 99, {100, 150, 200}},
    };
    for (const Case& c : cases) {
        ImageT2<U16> img = rows(4, c.image);
        ut::interpolateRows(img, Rect(0, c.y, 4, c.h), c.maxRows);
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(c.expected, column(img, x)) << "band at " << c.y << " x " << c.h << ", column " << x;
    }
}

TEST(InterpolateRows, TakesTheMedianFilteredNeighboursAndOnlyTheBandsColumns)
{
    ImageT2<U16> img = rows(6, {100, 0, 200});
    img.at(3, 0) = 5000; // a hot pixel above: the 3-tap median drops it
    img.at(0, 1) = 11;
    img.at(5, 1) = 11;
    ut::interpolateRows(img, Rect(1, 1, 4, 1), 0);
    EXPECT_EQ(11, img.at(0, 1));
    for (int x = 1; x <= 4; ++x)
        EXPECT_EQ(150, img.at(x, 1)) << x;
    EXPECT_EQ(11, img.at(5, 1));
}

TEST(InterpolateRows, RefusesBandsWithoutAnOuterRow)
{
    struct Case {
        Rect band;
        int maxRows;
        const char* message;
    } const cases[] = {
        {Rect(0, 0, 4, 5), 0, "Invalid arguments defining area to process"},
        {Rect(0, 0, 4, 3), 3, "Invalid arguments defining area to process"},
        {Rect(0, 4, 4, 2), 0, "Invalid arguments defining area to process"},
        {Rect(0, -1, 4, 2), 0, "Invalid arguments defining area to process"},
        {Rect(2, 1, 4, 1), 0, "Invalid roi to process"},
    };
    for (const Case& c : cases) {
        ImageT2<U16> img = rows(4, {1, 2, 3, 4, 5});
        EXPECT_EQ(c.message, raisedMessage([&] { ut::interpolateRows(img, c.band, c.maxRows); })) << c.band;
        EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), column(img, 0));
    }
}

TEST(GetMedianFilteredRow, RepeatsTheEndValuesAndChecksItsSegment)
{
    ImageT2<U16> img(6, 2, InitValue<U16>(0, true));
    const int values[] = {3, 5, 9, 1, 7, 3};
    for (int x = 0; x < 6; ++x)
        img.at(x, 1) = static_cast<U16>(values[x]);
    ImageT2<U16> out;
    ut::getMedianFilteredRow(img, out, 1, 1, 4);
    ASSERT_EQ(4, out.w());
    ASSERT_EQ(1, out.h());
    EXPECT_EQ((std::vector<int>{5, 5, 7, 7}), (std::vector<int>{out.at(0, 0), out.at(1, 0), out.at(2, 0), out.at(3, 0)}));

    for (auto args : {std::vector<int>{2, 0, 3}, {-1, 0, 3}, {1, 0, 6}, {1, -1, 3}, {1, 3, 2}})
        EXPECT_EQ("Invalid roi to process",
                  raisedMessage([&] { ut::getMedianFilteredRow(img, out, args[0], args[1], args[2]); }));
    EXPECT_EQ("Invalid roi to process", raisedMessage([&] { ut::getMedianFilteredRow(ImageT2<U16>(), out, 0, 0, 0); }));
}

TEST(Differentiate, RowDifferencesWrapIn16BitsAndLeaveTheUnpairedRowZero)
{
    // Rows 10, 50, 40000 in a 2-wide image; the roi is rows 0..2 of column 1.
    const ImageT2<U16> img = rows(2, {10, 50, 40000});
    ImageT2<short> d;
    ut::differentiate(img, d, ut::DIFF_DOWN, Rect(1, 0, 1, 3));
    ASSERT_EQ(1, d.w());
    ASSERT_EQ(3, d.h());
    EXPECT_EQ(40, d.at(0, 0));
    EXPECT_EQ(static_cast<short>(39950 - 65536), d.at(0, 1));
    EXPECT_EQ(0, d.at(0, 2)); // the view's last row has no row below

    ut::differentiate(img, d, ut::DIFF_UP, Rect::null());
    EXPECT_EQ(0, d.at(0, 0)); // the view's first row has no row above
    EXPECT_EQ(40, d.at(1, 1));
    EXPECT_EQ(static_cast<short>(39950 - 65536), d.at(1, 2));

    // Inside the view the partner rows lie outside the roi.
    ut::differentiate(img, d, ut::DIFF_UP, Rect(0, 1, 2, 1));
    EXPECT_EQ(40, d.at(0, 0));
    ut::differentiate(img, d, ut::DIFF_DOWN, Rect(0, 1, 2, 1));
    EXPECT_EQ(static_cast<short>(39950 - 65536), d.at(1, 0));

    EXPECT_EQ("Unsupported",
              raisedMessage([&] { ut::differentiate(img, d, static_cast<ut::EDiffDir>(2), Rect::null()); }));
}

TEST(MakeNoiseImage, NegatedMeanOfTheDifferencesWithOutliersReplacedRepeatably)
{
    // Differences of 1 everywhere: the negated 3 x 3 mean is -1.
    ImageT2<U16> ramp(5, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            ramp.at(x, y) = static_cast<U16>(100 + y);
    ImageT2<short> n;
    ut::makeNoiseImage(ramp, n, ut::DIFF_UP, Rect(0, 1, 5, 3));
    ASSERT_EQ(5, n.w());
    ASSERT_EQ(3, n.h());
    for (short v : n)
        EXPECT_EQ(-1, v);

    // One huge difference is an outlier: it is replaced, the same way for the same engine state.
    ImageT2<U16> spiky = noisy(30, 10, 1000, 3, 5);
    spiky.at(12, 5) = 9000;
    std::mt19937 a(42);
    std::mt19937 b(42);
    ImageT2<short> na;
    ImageT2<short> nb;
    ut::makeNoiseImage(spiky, na, ut::DIFF_DOWN, Rect::null(), &a);
    ut::makeNoiseImage(spiky, nb, ut::DIFF_DOWN, Rect::null(), &b);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_EQ(na.at(x, y), nb.at(x, y));
    EXPECT_LT(std::abs(na.at(12, 4)), 200); // the spike's -8000 / 9 would dominate otherwise
    EXPECT_NE(a(), std::mt19937(42)());     // the replacements drew from the caller's engine
}

TEST(ResolveColumnsStddev, MeasuresTheBandsAroundTheRoiAndDividesByTheirCount)
{
    // Columns 0..3 flat; columns 4..11 carry a +-6 pattern in rows 1..4 and 11..14. Rows 0, 5..10
    // and 15 are flat, so the band above a roi at row 10 has no noise.
    ImageT2<U16> img(12, 16, InitValue<U16>(1000, true));
    std::mt19937 rng(3);
    for (int y : {1, 2, 3, 4})
        for (int x = 4; x < 12; ++x) {
            const U16 v = static_cast<U16>(rng() % 2 ? 1006 : 994);
            img.at(x, y) = v;
            img.at(x, y + 10) = v;
        }
    const Rect top(4, 0, 8, 1);
    const Rect middle(4, 10, 8, 1);
    std::vector<double> sTop;
    std::vector<double> sMiddle;
    ut::resolveColumnsStddev(img, top, imgt::Size{5, 4}, sTop);
    ut::resolveColumnsStddev(img, middle, imgt::Size{5, 4}, sMiddle);
    ASSERT_EQ(8u, sTop.size());
    ASSERT_EQ(8u, sMiddle.size());

    // Top: only the band below (rows 1..4 of the roi's columns), window positions 0..3.
    ImageT2<short> below;
    ut::makeNoiseImage(img, below, ut::DIFF_UP, Rect(4, 1, 8, 4));
    for (int i = 0; i <= 3; ++i) {
        double mean = 0;
        EXPECT_DOUBLE_EQ(imgt::math::calcStddev(below, mean, Rect(i, 0, 5, 4)), sTop[static_cast<std::size_t>(i + 2)]);
    }
    EXPECT_GT(sTop[2], 0.0);
    EXPECT_EQ(sTop[2], sTop[0]);
    EXPECT_EQ(sTop[2], sTop[1]);
    EXPECT_EQ(sTop[5], sTop[6]);
    EXPECT_EQ(sTop[5], sTop[7]);
    // Middle: the same band below and a silent band above, so half the strength.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_DOUBLE_EQ(sTop[i] / 2, sMiddle[i]) << i;

    // A roi narrower than the window is one window of its own width.
    std::vector<double> sNarrow;
    ut::resolveColumnsStddev(img, Rect(5, 0, 2, 1), imgt::Size{5, 4}, sNarrow);
    ASSERT_EQ(2u, sNarrow.size());
    ImageT2<short> narrowBelow;
    ut::makeNoiseImage(img, narrowBelow, ut::DIFF_UP, Rect(5, 1, 2, 4));
    double mean = 0;
    EXPECT_DOUBLE_EQ(imgt::math::calcStddev(narrowBelow, mean), sNarrow[0]);
    EXPECT_EQ(sNarrow[0], sNarrow[1]);
}

TEST(ResolveColumnsStddev, RefusesBadWindows)
{
    const ImageT2<U16> img = noisy(8, 6, 500, 5, 1);
    std::vector<double> s;
    struct Case {
        Rect roi;
        imgt::Size window;
        const char* message;
    } const cases[] = {
        {Rect(0, 2, 8, 1), {4, 2}, "Invalid roi width: must be odd"},
        {Rect(0, 2, 8, 1), {9, 2}, "Invalid roi width: too much."},
        {Rect(0, 2, 8, 1), {-1, 2}, "Invalid roi spec"},
        {Rect(0, 0, 8, 6), {5, 2}, "Invalid roi spec"},
        {Rect(0, 2, 8, 1), {5, 0}, "Invalid roi spec"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message, raisedMessage([&] { ut::resolveColumnsStddev(img, c.roi, c.window, s); })) << c.roi;
}

TEST(AddNoise, SameInputSameNoiseZerosKeptAndRandUntouched)
{
    ImageT2<U16> base = noisy(40, 20, 2000, 20, 11);
    // A block of zeros wide enough that the blur keeps its centre at 0.
    for (int y = 8; y < 13; ++y)
        for (int x = 10; x < 15; ++x)
            base.at(x, y) = 0;
    const Rect band(0, 10, 40, 1);

    std::srand(99);
    const int expectedRand = std::rand();
    std::srand(99);
    ImageT2<U16> a = base.clone();
    ImageT2<U16> b = base.clone();
    ut::addNoise(a, band);
    ut::addNoise(b, band);
    EXPECT_TRUE(samePixels(a, b));
    EXPECT_FALSE(samePixels(a, base));
    EXPECT_EQ(0, a.at(12, 10));
    EXPECT_EQ(expectedRand, std::rand());
    // Rows outside the band are not touched.
    for (int x = 0; x < 40; ++x) {
        EXPECT_EQ(base.at(x, 9), a.at(x, 9));
        EXPECT_EQ(base.at(x, 11), a.at(x, 11));
    }

    // The vector form: columns of strength 0 only see the blur, which keeps a flat area.
    ImageT2<U16> flat(20, 5, InitValue<U16>(3000, true));
    std::vector<double> strengths(20, 0.0);
    for (int x = 10; x < 20; ++x)
        strengths[static_cast<std::size_t>(x)] = 50;
    ImageT2<U16> c = flat.clone();
    ImageT2<U16> d = flat.clone();
    ut::addNoise(c, Rect(0, 2, 20, 1), strengths);
    ut::addNoise(d, Rect(0, 2, 20, 1), strengths);
    EXPECT_TRUE(samePixels(c, d));
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(3000, c.at(x, 2)) << x;
    int changed = 0;
    for (int x = 11; x < 20; ++x)
        changed += c.at(x, 2) != 3000;
    EXPECT_GT(changed, 5);
}

TEST(AddNoise, RefusesMissingStrengthsAndRoisOutsideTheView)
{
    ImageT2<U16> img(10, 6, InitValue<U16>(100, true));
    const ImageT2<U16> before = img.clone();
    EXPECT_EQ("Not enough stddev data",
              raisedMessage([&] { ut::addNoise(img, Rect(0, 2, 10, 1), std::vector<double>(9, 1.0)); }));
    EXPECT_EQ("Roi not contained.",
              raisedMessage([&] { ut::addNoise(img, Rect(5, 2, 10, 1), std::vector<double>(10, 1.0)); }));
    EXPECT_EQ("Roi not contained.", raisedMessage([&] { ut::addNoise(img, Rect(0, 6, 10, 1), 3.0); }));
    EXPECT_EQ("Roi not contained.", raisedMessage([&] { ut::addNoise(img, Rect(0, -1, 10, 1)); }));
    EXPECT_TRUE(samePixels(before, img));
}

TEST(Convolve, UnmirroredKernelRepeatedBordersRoundingAndLimits)
{
    ImageT2<U16> img(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            img.at(x, y) = static_cast<U16>(10 * y + x);
    // A one at the kernel's top-left reads the pixel up and left, clamped at the view's border.
    ImageT2<double> k(3, 3, InitValue<double>(0.0, true));
    k.at(0, 0) = 1.0;
    ImageT2<U16> out;
    flt::convolve(img, k, out, Rect::null(), U16(0));
    const int expected[3][4] = {{0, 0, 1, 2}, {0, 0, 1, 2}, {10, 10, 11, 12}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(expected[y][x], out.at(x, y)) << x << "," << y;

    // 1 x 1 kernels: copy of the roi, add, limits and half-away-from-zero rounding.
    const ImageT2<double> one(1, 1, InitValue<double>(1.0, true));
    flt::convolve(img, one, out, Rect(1, 1, 2, 2), U16(0));
    ASSERT_EQ(2, out.w());
    EXPECT_EQ(11, out.at(0, 0));
    EXPECT_EQ(22, out.at(1, 1));
    ImageT2<U16> high(2, 1);
    high.at(0, 0) = 100;
    high.at(1, 0) = 65530;
    flt::convolve(high, one, out, Rect::null(), U16(10));
    EXPECT_EQ(110, out.at(0, 0));
    EXPECT_EQ(65535, out.at(1, 0));

    ImageT2<short> s(4, 1);
    const short sv[] = {3, -3, -32000, 1};
    for (int x = 0; x < 4; ++x)
        s.at(x, 0) = sv[x];
    const ImageT2<double> half(1, 1, InitValue<double>(0.5, true));
    ImageT2<short> so;
    flt::convolve(s, half, so, Rect::null(), short(0));
    EXPECT_EQ(2, so.at(0, 0));
    EXPECT_EQ(-2, so.at(1, 0));
    const ImageT2<double> big(1, 1, InitValue<double>(3.0, true));
    flt::convolve(s, big, so, Rect::null(), short(0));
    EXPECT_EQ(-32768, so.at(2, 0));
    EXPECT_EQ(3, so.at(3, 0));
}

TEST(Convolve, InPlaceRoiReadsTheOriginalPixelsAndLeavesTheRest)
{
    ImageT2<U16> img(5, 1);
    for (int x = 0; x < 5; ++x)
        img.at(x, 0) = static_cast<U16>(10 * (x + 1));
    const ImageT2<double> sum3(3, 1, InitValue<double>(1.0, true));
    flt::convolve(img, sum3, img, Rect(1, 0, 3, 1), U16(0));
    ASSERT_EQ(5, img.w());
    EXPECT_EQ((std::vector<int>{10, 60, 90, 120, 50}),
              (std::vector<int>{img.at(0, 0), img.at(1, 0), img.at(2, 0), img.at(3, 0), img.at(4, 0)}));

    ImageT2<U16> flat(6, 5, InitValue<U16>(1234, true));
    flt::gaussianBlur(flat, 0.4, 1, Rect::null());
    for (U16 v : flat)
        EXPECT_EQ(1234, v);
}

TEST(Convolve, RefusesEmptyAndEvenKernels)
{
    const ImageT2<U16> img(4, 4, InitValue<U16>(1, true));
    ImageT2<U16> out;
    EXPECT_EQ("Kernel not defined", raisedMessage([&] { flt::convolve(img, ImageT2<double>(), out, Rect::null(), U16(0)); }));
    EXPECT_EQ("Invalid kernel size",
              raisedMessage([&] { flt::convolve(img, ImageT2<double>(2, 3), out, Rect::null(), U16(0)); }));
    EXPECT_EQ("Invalid kernel size",
              raisedMessage([&] { flt::convolve(img, ImageT2<double>(3, 4), out, Rect::null(), U16(0)); }));
}

} // namespace
