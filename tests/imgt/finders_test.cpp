/*
 * Checks the maximum and min/max searches over images, and the float histogram whose bins carry
 * value ranges, against hand-worked numbers and error texts. Small one-row images come from row(),
 * and raised() cuts an error down to its bare message. The histogram tests follow the data from a
 * bin layout, through counting with make(), to the fraction searches that turn counts back into
 * values. A layout has to come first, since make() refuses a histogram with no bins or a
 * zero-width range. Bins and the stored sum are separate state, which is why some tests read both
 * getSum() and updateSum().
 */
#include "imgt/finders.h"
#include "imgt/histogramBin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ThrowText.h"
#include "imgt/exception.h"

using imgt::HistogramBin;
using imgt::ImageT2;
using imgt::InitValue;
using imgt::MinMax;
using imgt::RangeT;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

template <typename T>
ImageT2<T> row(std::vector<T> values)
{
    ImageT2<T> img(static_cast<unsigned long>(values.size()), 1);
    for (std::size_t i = 0; i < values.size(); ++i)
        img.at(i, 0) = values[i];
    return img;
}

// Cuts the message out from between the 11 characters of "Exception: " and the first " : ". A text
// of another shape comes back whole, so a failed comparison shows what was really thrown.
template <typename F>
std::string raised(F&& f)
{
    const std::string t = throwText<imgt::Exception>(f);
    const std::size_t end = t.find(" : ");
    return t.rfind("Exception: ", 0) == 0 && end != std::string::npos ? t.substr(11, end - 11) : t;
}

} // namespace

TEST(ImgtFinders, MaxAndMinMaxOfRegions)
{
    const ImageT2<unsigned short> img = row<unsigned short>({7, 9, 9, 3});
    EXPECT_EQ(9, imgt::findMax(img));
    EXPECT_EQ(MinMax<unsigned short>(3, 9), imgt::findMinMax(img));
    EXPECT_EQ(MinMax<unsigned short>(9, 9), imgt::findMinMax(img, Rect(2, 0, 1, 1)));
    EXPECT_EQ(3, imgt::ImageMax<unsigned short>().findFrom(img, Rect(3, 0, 1, 1)).get());

    // A gapped region of a larger view.
    ImageT2<int> grid(5, 4, InitValue<int>(0, true));
    // The region spans x 1..3 and y 1..2 of a grid five wide, so its rows are not adjacent in
    // memory. A search that ran on past a row or past the last row could pick up this 1000 instead
    // of 12.
    grid.at(4, 3) = 1000; // outside the region
    grid.at(1, 1) = -8;
    grid.at(3, 2) = 12;
    EXPECT_EQ(12, imgt::findMax(grid, Rect(1, 1, 3, 2)));
    EXPECT_EQ(MinMax<unsigned char>(0, 0), imgt::findMinMax(ImageT2<unsigned char>(2, 2, InitValue<unsigned char>(0, true))));

    // NaN: a NaN seed stays, a later NaN is ignored.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Comparisons with NaN are false, so no later value can replace a NaN taken as the starting
    // value.
    EXPECT_TRUE(std::isnan(imgt::findMax(row<float>({nan, 1.0f, 5.0f}))));
    EXPECT_EQ(5.0f, imgt::findMax(row<float>({1.0f, nan, 5.0f})));
    EXPECT_EQ(MinMax<float>(-1.0f, 1.0f), imgt::findMinMax(row<float>({1.0f, nan, -1.0f})));
    // The same rules over runs long enough for vector lanes.
    const std::vector<float> many = {3.0f, nan, 8.0f, -2.0f, nan, 4.0f, 11.0f, -7.0f, 0.0f, nan, 10.5f};
    EXPECT_EQ(MinMax<float>(-7.0f, 11.0f), imgt::findMinMax(row<float>(many)));
    EXPECT_EQ(11.0f, imgt::findMax(row<float>(many)));
    std::vector<float> nanFirst = many;
    // Moves a NaN into the first position, so the long run has to give the seed result rather than
    // the 11 found above.
    nanFirst[0] = nan;
    EXPECT_TRUE(std::isnan(imgt::findMax(row<float>(nanFirst))));
    const MinMax<float> both = imgt::findMinMax(row<float>(nanFirst));
    EXPECT_TRUE(std::isnan(both.min) && std::isnan(both.max));

    // 16-bit extremes on both sides of the top bit, in vector steps and in the tail.
    for (std::size_t at : {0, 7, 8, 15, 16, 31, 36}) {
        // 0x8000 and 65535 are negative when read as signed 16-bit numbers while 0x7fff is the
        // largest positive one, so a signed comparison without correction would order them
        // wrongly. With 37 values, index 36 falls in the five left after four steps of eight.
        std::vector<unsigned short> v(37, 0x8000);
        v[at] = 65535;
        // The wrap keeps the index inside the run: at 31 it gives 40 % 37 = 3, at 36 it gives 8.
        // It does not hit v[at] for the listed positions.
        v[(at + 9) % v.size()] = 0x7fff;
        EXPECT_EQ(MinMax<unsigned short>(0x7fff, 65535), imgt::findMinMax(row<unsigned short>(v))) << at;
        EXPECT_EQ(65535, imgt::findMax(row<unsigned short>(v))) << at;
        v[at] = 1;
        EXPECT_EQ(MinMax<unsigned short>(1, 0x8000), imgt::findMinMax(row<unsigned short>(v))) << at;
        EXPECT_EQ(0x8000, imgt::findMax(row<unsigned short>(v))) << at;
    }
}

TEST(ImgtFinders, RegionErrorsAndEmptyRegions)
{
    const ImageT2<unsigned short> img = row<unsigned short>({7, 9, 9, 3});
    EXPECT_EQ("Fails: [area() > 0] Self area is null.",
              withoutLocation(throwText<std::invalid_argument>([] { imgt::findMax(ImageT2<unsigned short>()); })));
    // The region needs columns 3 and 4, but the image ends at column 3.
    EXPECT_THROW(imgt::findMinMax(img, Rect(3, 0, 2, 1)), std::invalid_argument);

    // An empty region on the right border has no pixel: the empty range, nothing read.
    EXPECT_EQ(0, imgt::findMax(img, Rect(4, 0, 0, 1)));
    const MinMax<unsigned short> none = imgt::findMinMax(img, Rect(0, 1, 4, 0));
    // A minimum above the maximum marks the empty range; a range over real pixels cannot look like
    // this unless NaN is involved.
    EXPECT_GT(none.min, none.max);
    // lowest() matters for float, because min() is the smallest positive normal number and would
    // be above negative pixels.
    EXPECT_EQ(std::numeric_limits<float>::lowest(), imgt::findMax(row<float>({1.0f}), Rect(1, 0, 0, 1)));
}

TEST(ImgtHistogramBin, MakeCountsEveryPixelInsideTheBins)
{
    HistogramBin<float> h;
    // Bins are 0.01 wide, so 5.0 lands in bin 500. The top value 10.0 would compute to index 1000
    // and has to be pulled back into bin 999. The region leaves out the fourth pixel, -4.
    h.resizeUsingRange(1000, {0.0f, 10.0f});
    ImageT2<float> img = row<float>({0.0f, 5.0f, 10.0f, -4.0f});
    h.make(img, Rect(0, 0, 3, 1));
    EXPECT_EQ(1u, h[0]);
    EXPECT_EQ(1u, h[500]);
    EXPECT_EQ(1u, h[999]);
    EXPECT_EQ(3u, h.getSum());
    EXPECT_EQ(3.0, h.updateSum());

    // Bins are not cleared; out-of-range values go to the end bins, NaN nowhere.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    h.make(row<float>({-4.0f, 1e9f, nan, std::nextafter(10.0f, 0.0f)}));
    EXPECT_EQ(2u, h[0]);
    EXPECT_EQ(3u, h[999]);
    // The bins now add up to 2 + 1 + 3 = 6, yet the stored sum reads 3 until updateSum() adds them
    // up again.
    EXPECT_EQ(3u, h.getSum());
    EXPECT_EQ(6.0, h.updateSum());

    // A value just below the top whose difference to the bottom rounds up in float,
    // so that its bin index comes out as the bin count.
    HistogramBin<float> tight;
    tight.FTO_initWith({0, 0}, 0, {{-1.0f, 0.0f}, {0.0f, 8.3e-8f}});
    const float v = std::nextafter(8.3e-8f, 0.0f);
    // Confirms that the input really reaches the edge case. Near 1.0 a float moves in steps of
    // about 1.19e-7, so 1 + 8.3e-8 rounds up to the next step, and dividing by half the range
    // gives slightly more than 2 with just two bins.
    ASSERT_GE(static_cast<double>(v - -1.0f) / ((8.3e-8 + 1.0) / 2), 2.0);
    tight.make(row<float>({v}));
    EXPECT_EQ((std::vector<std::uint64_t>{0, 1}), tight.bins);
}

TEST(ImgtHistogramBin, MakeErrors)
{
    const ImageT2<float> img = row<float>({1.0f, 2.0f});
    HistogramBin<float> h;
    EXPECT_EQ("Empty histogram.", raised([&] { h.make(img); }));
    h.resizeUsingRange(4, {3.0f, 3.0f});
    EXPECT_EQ("Zero range.", raised([&] { h.make(img); }));
    EXPECT_THROW(h.make(img, Rect(1, 0, 2, 1)), std::runtime_error);
    EXPECT_EQ(0.0, h.updateSum());
}

TEST(ImgtHistogramBin, FractionSearches)
{
    HistogramBin<float> h;
    h.resizeUsingRange(5, {0.0f, 5.0f});
    // Two counts in bin 1 and one in bin 3. A clip of 0 therefore stops at the first filled bin
    // from either side, giving the lower edge 1 and the upper edge 4.
    h.FTO_initWith({0, 2, 0, 1, 0}, 3, h.ranges);
    EXPECT_EQ(1.0f, h.findMin(0.0));
    EXPECT_EQ(4.0f, h.findMax(0.0));
    EXPECT_EQ(3.0f, h.findMin(0.9)); // 2.7 rounds to 3: reached in bin 3
    // From the top, bin 3 gives 1 and bin 1 brings the count to 3, so the result is the upper edge
    // of bin 1.
    EXPECT_EQ(2.0f, h.findMax(0.9));
    // A negative fraction yields the ends of the full range, even though the end bins are empty.
    EXPECT_EQ(0.0f, h.findMin(-1.0));
    EXPECT_EQ(5.0f, h.findMax(-1.0));
    EXPECT_EQ(MinMax<float>(1.0f, 4.0f), h.findMinMax({0.0, 0.0}));
    EXPECT_EQ("Failed to determine min index.", raised([&] { h.findMin(1.5); }));

    HistogramBin<float> zeros;
    zeros.resizeUsingRange(3, {0.0f, 3.0f});
    EXPECT_EQ("Failed to determine min index.", raised([&] { zeros.findMin(0.0); }));
    EXPECT_EQ("Failed to determine max index for clip: 0.000000.", raised([&] { zeros.findMax(0.0); }));
    EXPECT_EQ("Failed to determine max index for clip: 0.000000.", raised([&] { zeros.findMinMax({0.0, 0.0}); }));
    EXPECT_EQ(3.0f, zeros.findMax(-1)); // the last bin, no search

    HistogramBin<float> empty;
    EXPECT_EQ("Histogram empty", raised([&] { empty.findMin(0.5); }));
    EXPECT_EQ("Histogram empty", raised([&] { empty.findMaxBinIndex(0); }));
    EXPECT_EQ(RangeT<float>(0.0f, 0.0f), empty.getFullRange());
}

TEST(ImgtHistogramBin, BinLayouts)
{
    HistogramBin<float> h;
    h.resizeUsingRange(3, {0.0f, 1.0f});
    ASSERT_EQ(3u, h.ranges.size());
    EXPECT_EQ(RangeT<float>(0.0f, 0.33333334f), h.ranges[0]);
    EXPECT_EQ(RangeT<float>(0.33333334f, 0.6666666f), h.ranges[1]);
    EXPECT_EQ(RangeT<float>(0.6666666f, 1.0f), h.ranges[2]);

    h.bins[1] = 4;
    // The given range is that of the first bin, so bin 3 starts at 10 + 3 * 2.5 = 17.5. Counts
    // survive the new layout.
    h.resizeUsingBin(4, {10.0f, 12.5f});
    EXPECT_EQ(4u, h[1]);
    EXPECT_EQ(RangeT<float>(17.5f, 20.0f), h.ranges[3]);
    h.resize(2);
    EXPECT_EQ(RangeT<float>(1.0f, 2.0f), h.getBinRange(1));
    EXPECT_EQ(RangeT<float>(0.0f, 2.0f), h.getFullRange());
}

TEST(ImgtHistogramBin, SumSwapCompareClear)
{
    HistogramBin<float> a;
    a.FTO_initWith({1, 2}, 3, {{0.0f, 1.0f}, {1.0f, 2.0f}});
    HistogramBin<float> b;
    b.FTO_initWith({1, 1, 5}, 7, {{0.0f, 1.0f}, {1.0f, 2.0f}, {2.0f, 3.0f}});
    a.sum(b);
    EXPECT_EQ((std::vector<std::uint64_t>{2, 3, 5}), a.bins);
    EXPECT_EQ(10u, a.getSum());
    ASSERT_EQ(3u, a.ranges.size()); // every bin keeps a range, so searches stay inside
    EXPECT_EQ(3.0f, a.findMax(0.0));

    HistogramBin<float> c(a);
    EXPECT_TRUE(c == a);
    // Changes a range but no count, which separates the full comparison from the one made through
    // the base type.
    c.ranges[0].end = 0.5f;
    EXPECT_TRUE(c != a);
    EXPECT_TRUE(static_cast<const imgt::HistogramBase<float>&>(c) == a); // counts only

    c.swap(b);
    EXPECT_EQ(7u, c.getSum());
    EXPECT_EQ(0.5f, b.ranges[0].end);
    imgt::HistogramBase<float>& base = c;
    // Swapping through the base reference must still exchange the ranges, otherwise counts and
    // ranges would end up in different objects.
    base.swap(b);
    EXPECT_EQ(0.5f, c.ranges[0].end);

    c.clear();
    EXPECT_TRUE(c.isEmpty());
    EXPECT_TRUE(c.ranges.empty());
    EXPECT_EQ(0u, c.getSum());
    EXPECT_THROW(c.FTO_initWith({1, 2}, 3, {{0.0f, 1.0f}}), std::invalid_argument);
}
