/*
 * Checks histograms of 8-bit and 16-bit images by recounting pixels with plain loops and comparing
 * bins and totals. The builders differ in how bins are sized: make() goes up to the region's
 * largest value, the skipping builders take a bin count from the caller, and the masked one gives
 * 16-bit images a bin for each possible value. Later tests feed hand-made bins to the fraction
 * search and to sum(). Totals are checked beside the bins because they are stored separately, and
 * refused calls are checked for what they leave behind.
 */
#include "imgt/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "RaiseText.h"
#include "ThrowText.h"

using imgt::HistogramT;
using imgt::ImageT2;
using imgt::InitValue;
using imgt::MinMax;
using imgt::Rect;
using imgt::test::raisedMessage;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Hist16 = HistogramT<unsigned short>;
using Img16 = ImageT2<unsigned short>;
using Img8 = ImageT2<unsigned char>;

// Sets bins and total independently, with nothing derived, so the caller has to pass a total that
// matches: {1, 2} goes with 3.
Hist16 withBins(std::vector<std::uint64_t> bins, std::uint64_t total)
{
    Hist16 h;
    h.bins() = std::move(bins);
    h.total(total);
    return h;
}

// w x h image whose pixel (x, y) is (x + w * y) % mod.
Img16 counting(int w, int h, unsigned mod)
{
    // The single index runs row by row, so i equals x + w * y.
    Img16 img(w, h);
    for (int i = 0; i < w * h; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(i % mod);
    return img;
}

TEST(ImgtHistogram, MakeCountsEveryValueUpToTheRegionMaximum)
{
    Img16 full = counting(8, 6, 5);
    // If the view's offset were ignored, this pixel would stretch the result from 5 bins to 41.
    full.at(0, 0) = 40; // outside the view below
    Img16 view(full, Rect(1, 1, 6, 4));
    Hist16 h;
    // Rect::null() selects the whole view, here 6 * 4 = 24 pixels.
    h.make(view, Rect::null());
    std::vector<std::uint64_t> expect(5, 0);
    for (int y = 1; y < 5; ++y)
        for (int x = 1; x < 7; ++x)
            ++expect[full.at(x, y)];
    EXPECT_EQ(expect, h.bins());
    EXPECT_EQ(24u, h.total());

    // An all-zero region: one bin holding the pixel count; make2 agrees.
    const Img16 zeros(3, 2, InitValue<unsigned short>(0, true));
    // The histogram still holds the 24 counts from above, so this also shows that make() starts
    // afresh instead of adding.
    h.make(zeros, Rect(0, 0, 2, 2));
    EXPECT_EQ(std::vector<std::uint64_t>{4}, h.bins());
    EXPECT_EQ(4u, h.total());
    h.make2(zeros);
    EXPECT_EQ(std::vector<std::uint64_t>{6}, h.bins());
    EXPECT_EQ(6u, h.total());

    HistogramT<unsigned char> h8;
    Img8 img8(2, 2, InitValue<unsigned char>(200, true));
    h8.make(img8, Rect::null());
    // The largest value is 200, and counting from bin 0 that takes 201 bins.
    EXPECT_EQ(201u, h8.bins().size());
    EXPECT_EQ(4u, h8.bins()[200]);
}

TEST(ImgtHistogram, EightBitCountsMatchAPlainCountForEveryWidth)
{
    // Widths around the four-pixel step, a region inside a larger image and runs of one value.
    for (int w : {1, 3, 4, 5, 7, 8, 37}) {
        Img8 full(static_cast<unsigned long>(w + 3), 9);
        // Multiples of 7 become 255 and the remaining values stay at 250 or below. For w = 4 the
        // rows are 7 wide, so the region's columns 2..5 miss the 255s and its maximum is lower
        // than the image's.
        for (int i = 0; i < (w + 3) * 9; ++i)
            full.at(static_cast<unsigned long>(i)) = static_cast<unsigned char>(i % 7 == 0 ? 255 : (i * 37) % 251);
        const Rect roi(2, 1, w, 7);
        std::vector<std::uint64_t> expect(256, 0);
        unsigned char max = 0;
        for (int y = 1; y < 8; ++y)
            for (int x = 2; x < 2 + w; ++x) {
                const unsigned char v = full.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
                ++expect[v];
                max = std::max(max, v);
            }
        // make() ends its bins at the region's maximum, so the plain count must be cut to the same
        // length before the vectors can be equal.
        expect.resize(max + 1u);
        HistogramT<unsigned char> h;
        h.make(full, roi);
        EXPECT_EQ(expect, h.bins()) << w;
        EXPECT_EQ(static_cast<std::uint64_t>(7 * w), h.total()) << w;
    }
}

TEST(ImgtHistogram, SixteenBitCountsMatchAPlainCountForEveryWidth)
{
    // Widths around the eight-pixel step, a region inside a larger image, both ends of the range and
    // runs of one value, into every bin and into bins up to the region's maximum.
    for (int w : {1, 3, 7, 8, 9, 15, 16, 17, 61}) {
        Img16 full(static_cast<unsigned long>(w + 5), 9);
        // Index multiples of 11 give 65535, and i % 13 < 3 gives short runs of 0. The modulus
        // 65521 keeps the other values below the top, so both ends of the range are mixed with
        // ordinary values.
        for (int i = 0; i < (w + 5) * 9; ++i)
            full.at(static_cast<unsigned long>(i)) =
                static_cast<unsigned short>(i % 11 == 0 ? 65535 : i % 13 < 3 ? 0 : (i * 40503u) % 65521);
        const Rect roi(3, 1, w, 7);
        std::vector<std::uint64_t> expect(65536, 0);
        for (int y = 1; y < 8; ++y)
            for (int x = 3; x < 3 + w; ++x)
                ++expect[full.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y))];
        Hist16 h;
        // With 65536 bins each 16-bit value has a place, so the result has a fixed length whatever
        // the region holds.
        h.makeSkipping(full, 1, 65536, roi);
        EXPECT_EQ(expect, h.bins()) << w;
        EXPECT_EQ(static_cast<std::uint64_t>(7 * w), h.total()) << w;
        // Drops the empty bins above the largest counted value to match what make() returns. The
        // loop stops because the region has at least 7 pixels, so some bin is filled.
        while (expect.back() == 0)
            expect.pop_back();
        h.make(full, roi);
        EXPECT_EQ(expect, h.bins()) << w;
    }
}

TEST(ImgtHistogram, SkippingSamplesAndTotalsTheCountedPixels)
{
    const Img16 img = counting(10, 10, 100); // every value once
    // The counted pixels are those whose x and y are both multiples of the step. A 5 x 5 region
    // with step 2 uses 0, 2 and 4 each way, giving 9; step 5 on a 4 x 3 region leaves just the
    // corner.
    struct Case {
        int w, h;
        unsigned long step;
        std::uint64_t counted;
    } cases[] = {{5, 5, 2, 9}, {10, 10, 3, 16}, {10, 10, 1, 100}, {4, 3, 5, 1}};
    for (const Case& c : cases) {
        Hist16 h;
        h.makeSkipping(img, c.step, 100, Rect(0, 0, c.w, c.h));
        Hist16 h2;
        // This variant takes no region, so the same area is passed as a view.
        h2.makeSkipping2(Img16(img, Rect(0, 0, c.w, c.h)), c.step, 100);
        std::uint64_t sum = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool sampled = x % c.step == 0 && y % c.step == 0;
                // Pixel (x, y) holds the value 10 * y + x, and no other pixel has it, so its bin
                // tells whether this very pixel was sampled.
                EXPECT_EQ(sampled ? 1u : 0u, h.bins()[static_cast<std::size_t>(10 * y + x)]) << x << "," << y;
                sum += sampled;
            }
        EXPECT_EQ(c.counted, sum);
        EXPECT_EQ(c.counted, h.total()) << c.step;
        EXPECT_EQ(h.bins(), h2.bins()) << c.step;
        EXPECT_EQ(c.counted, h2.total()) << c.step;
    }
}

TEST(ImgtHistogram, BuildersRefuseMissingBinsAndBadRegions)
{
    const Img16 img = counting(4, 4, 16);
    // Starts with old content so that the checks below can tell cleared state from state left
    // over.
    Hist16 h = withBins({1, 2}, 3);
    EXPECT_EQ("Empty histogram.", raisedMessage([&] { h.makeSkipping(img, 1, 0, Rect::null()); }));
    // The refused call has still dropped the old bins, so a caller cannot count on the previous
    // histogram after a failure.
    EXPECT_TRUE(h.bins().empty());
    EXPECT_EQ("Fails: [!m_bins.empty()] Empty histogram was requested",
              withoutLocation(throwText<std::logic_error>([&] { h.makeSkipping2(img, 1, 0); })));
    EXPECT_EQ("Fails: [!img.isEmpty()] Source image is empty",
              withoutLocation(throwText<std::logic_error>([&] { h.makeSkipping2(Img16(), 1, 4); })));
    EXPECT_EQ("Empty roi.",
              withoutLocation(throwText<std::runtime_error>([&] { h.makeSkipping(img, 1, 4, Rect(0, 0, 0, 3)); })));

    // A value without a bin is refused before anything is counted.
    EXPECT_EQ("Pixel value: 15 has no bin, bins: 15.", raisedMessage([&] { h.makeSkipping(img, 1, 15, Rect::null()); }));
    EXPECT_EQ("Fails: [value < bins.size()] Pixel value: 15 has no bin, bins: 15",
              withoutLocation(throwText<std::out_of_range>([&] { h.makeSkipping2(img, 1, 15); })));
    // The largest value 15 needs 16 bins. The total is 0 although the image also holds values that
    // do have bins, so the refusal left no partial count.
    EXPECT_EQ(0u, h.total());
    // Only the region's values need bins.
    h.makeSkipping(img, 1, 11, Rect(0, 0, 4, 2)); // values 0..7
    EXPECT_EQ(8u, h.total());
}

TEST(ImgtHistogram, MaskedCountsThePixelsTheMaskSelects)
{
    const Img16 img = counting(4, 4, 16);
    Img8 mask(6, 6, InitValue<unsigned char>(0, true));
    mask.at(3, 2) = 1; // pairs with image (1, 1) at maskRoi (2, 1)
    mask.at(4, 3) = 1; // image (2, 2)
    mask.at(0, 0) = 1; // outside the walked area
    Hist16 h;
    // The size of the walked area comes from the image region, 3 x 3, and not from the larger mask
    // region. In the mask that covers x 2..4 and y 1..3.
    h.makeMasked(img, Rect(0, 0, 3, 3), mask, Rect(2, 1, 4, 4), static_cast<unsigned char>(1));
    // The bins cover the full 16-bit range although the largest pixel value is 15.
    ASSERT_EQ(65536u, h.bins().size());
    // Image pixel (1, 1) holds 1 + 4 * 1 = 5 and pixel (2, 2) holds 2 + 4 * 2 = 10.
    EXPECT_EQ(1u, h.bins()[5]);
    EXPECT_EQ(1u, h.bins()[10]);
    EXPECT_EQ(2u, h.total());

    EXPECT_EQ("Empty input image.", raisedMessage([&] {
                  h.makeMasked(Img16(), Rect(0, 0, 1, 1), mask, Rect(0, 0, 1, 1), static_cast<unsigned char>(1));
              }));
    const std::string imgText = withoutLocation(throwText<std::runtime_error>([&] {
        h.makeMasked(img, Rect(2, 2, 3, 3), mask, Rect(0, 0, 1, 1), static_cast<unsigned char>(1));
    }));
    EXPECT_EQ("Image: " + img.toStr() + " does not contain: xy:(2,2), wh:(3,3), rb:(4,4)", imgText);
    const std::string maskText = withoutLocation(throwText<std::runtime_error>([&] {
        h.makeMasked(img, Rect(0, 0, 1, 1), mask, Rect(5, 5, 2, 1), static_cast<unsigned char>(1));
    }));
    EXPECT_EQ("Mask: " + mask.toStr() + " does not contain: xy:(5,5), wh:(2,1), rb:(6,5)", maskText);
    // maskRoi fits, but the roi's size at its position does not.
    EXPECT_EQ("Img2: " + mask.toStr() + " does not contain x,y: 4,4, w,h: 3,3.", raisedMessage([&] {
                  h.makeMasked(img, Rect(0, 0, 3, 3), mask, Rect(4, 4, 2, 2), static_cast<unsigned char>(1));
              }));
}

TEST(ImgtHistogram, FindMinMaxFractions)
{
    // Both searches add up bins until the fraction of the total is reached, low from the front and
    // high from the back. For {2, 2, 2, 2} and 0.5 the target is 4, reached at bin 1 and at bin 2.
    // Codes -1 and -2 come from the low search, -1 for a fraction above 1 and -2 when there are no
    // counts; -3 and -4 are the same for the high search.
    struct Case {
        std::vector<std::uint64_t> bins;
        std::uint64_t total;
        double low, high;
        int rc;
        unsigned min, max;
    } cases[] = {
        {{2, 2, 2, 2}, 8, 0.5, 0.5, 0, 1, 2},
        {{0, 3, 0, 5, 0}, 8, 0, 0, 0, 1, 3},
        {{0, 3, 0, 5, 0}, 8, -1, std::nan(""), 0, 0, 4},     // negative or NaN: the ends
        {{4, 0, 0, 4}, 8, 0.9, 0.9, 0, 3, 0},                // overlapping fractions: min above max
        {{0, 0, 0}, 0, 0.01, 0.01, -2, 0, 0},
        {{0, 0, 0}, 0, std::nan(""), 0, -4, 0, 0},
        {{1, 1}, 2, 1.5, 0, -1, 0, 0},
        {{1, 1}, 2, 0, 1.5, -3, 0, 0},
    };
    for (const Case& c : cases) {
        const Hist16 h = withBins(c.bins, c.total);
        // 77 is not a result of any case, so it shows whether an output was written.
        unsigned short mn = 77;
        unsigned short mx = 77;
        EXPECT_EQ(c.rc, h.findMinMax(c.low, c.high, mn, mx)) << c.low << "/" << c.high;
        if (c.rc == 0) {
            EXPECT_EQ(c.min, mn);
            EXPECT_EQ(c.max, mx);
            EXPECT_EQ(MinMax<unsigned short>(mn, mx), h.findMinMax(c.low, c.high));
        } else {
            // Holds for -3 and -4 too: with {1, 1} and a low fraction of 0 the minimum could be
            // found, yet it is not handed out because the high side fails.
            EXPECT_EQ(77, mn);
            EXPECT_EQ("Failed to analyze histogram, err: " + std::to_string(c.rc),
                      withoutLocation(throwText<std::runtime_error>([&] { h.findMinMax(c.low, c.high); })));
        }
    }
    unsigned short a = 0;
    unsigned short b = 0;
    // Having no bins raises an error even in the form that otherwise reports by return code. Bins
    // that are present but zero give -2 or -4 instead.
    EXPECT_EQ("Histogram empty", raisedMessage([&] { Hist16().findMinMax(0.1, 0.1, a, b); }));
}

TEST(ImgtHistogram, SumGrowsToTheLongerAndAddsTotals)
{
    Hist16 h;
    const Hist16 ten = withBins({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 55);
    // Adding to an empty histogram makes it grow to the other's 10 bins.
    h.sum(ten);
    EXPECT_EQ(ten.bins(), h.bins());
    EXPECT_EQ(55u, h.total());

    Hist16 longer = withBins({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 7);
    // The shorter operand leaves the tail alone: bin 11 keeps its 7, bin 9 becomes 0 + 10, and the
    // total is 7 + 55 = 62.
    longer.sum(ten);
    EXPECT_EQ(12u, longer.bins().size());
    EXPECT_EQ(10u, longer.bins()[9]);
    EXPECT_EQ(7u, longer.bins()[11]);
    EXPECT_EQ(62u, longer.total());

    longer.clear();
    EXPECT_TRUE(longer.bins().empty());
    EXPECT_EQ(0u, longer.total());
}

} // namespace
