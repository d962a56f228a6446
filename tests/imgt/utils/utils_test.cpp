/*
 * Exercises image helpers that copy with a step, remove rows or columns, crop, bin, remap
 * histograms, find maxima and smooth rows. Many tests start from an image whose pixel values
 * encode their own coordinates, so a value read from the result tells which source pixel landed
 * there. Besides pixels, the tests check size, row length and position relative to a view or roi,
 * and whether refused calls throw the expected error. Each test builds its own images, but steps
 * within a test often reuse a target, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "../RaiseText.h"
#include "../ThrowText.h"
#include "imgt/utils/position.h"
#include "imgt/utils/scale.h"
#include "imgt/utils/utils.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using P = imgt::PointT<int>;
using U16 = unsigned short;
namespace ut = imgt::utils;

// w x h image whose pixel (x, y) holds 100 * y + x.
ImageT2<U16> numbered(int w, int h)
{
    // Dividing by 100 gives the row and the remainder gives the column, which holds only while w
    // is at most 100. The largest image built here, 50 x 30, ends at 2949, well inside 16 bits.
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<U16>(100 * y + x);
    return img;
}

// Recovers which source rows survived, in order, from the first pixel of each remaining row. It
// needs at least one column unless no rows are left.
std::vector<int> column0Rows(const ImageT2<U16>& img)
{
    std::vector<int> out;
    for (int y = 0; y < img.h(); ++y)
        out.push_back(img.at(0, y) / 100);
    return out;
}

// The counterpart for columns: the remainder by 100 in row 0 names the source column.
std::vector<int> row0Columns(const ImageT2<U16>& img)
{
    std::vector<int> out;
    for (int x = 0; x < img.w(); ++x)
        out.push_back(img.at(x, 0) % 100);
    return out;
}

TEST(CopyWithSkip, SubsampledColumnsAndChecksBeforeWriting)
{
    const ImageT2<U16> src = numbered(8, 8);
    ImageT2<U16> tgt(5, 5, InitValue<U16>(1, true));
    // The roi covers columns 1..7 and rows 0..5, so a step of 3 picks columns 1, 4, 7 and rows 0,
    // 3. They land as a 3 x 2 block at (1, 1), and pixels around it keep the fill value 1.
    ut::copyWithSkip(src, Rect(1, 0, 7, 6), tgt, P(1, 1), 3, 3);
    EXPECT_EQ(1, tgt.at(0, 0));
    EXPECT_EQ(1, tgt.at(1, 1));
    EXPECT_EQ(4, tgt.at(2, 1));
    EXPECT_EQ(7, tgt.at(3, 1));
    EXPECT_EQ(301, tgt.at(1, 2));
    EXPECT_EQ(1, tgt.at(4, 1));
    EXPECT_EQ(1, tgt.at(1, 3));

    ImageT2<U16> fresh(3, 3, InitValue<U16>(1, true));
    EXPECT_EQ("Src [8,8] does not contain roi: " + Rect(0, 0, 9, 2).toStr() + ".",
              raisedMessage([&] { ut::copyWithSkip(src, Rect(0, 0, 9, 2), fresh, P(0, 0), 1, 1); }));
    // The target area is counted after skipping: 7 columns at step 3 become 3, and starting at x =
    // 1 they would need a fourth target column.
    EXPECT_EQ("Tgt [3,3] does not contain roi: " + Rect(1, 0, 3, 1).toStr() + ".",
              raisedMessage([&] { ut::copyWithSkip(src, Rect(0, 0, 7, 1), fresh, P(1, 0), 3, 1); }));
    // Both refused copies must have left the fill untouched.
    for (U16 v : fresh)
        EXPECT_EQ(1, v);
    EXPECT_EQ("Invalid skip: 0,1.", raisedMessage([&] { ut::copyWithSkip(src, Rect(0, 0, 2, 2), fresh, P(0, 0), 0, 1); }));
}

U16 plusOne(U16 v)
{
    return static_cast<U16>(v + 1);
}

TEST(CopyWithSkip2, ConvertsIntoTheTargetViewCorner)
{
    const ImageT2<U16> src = numbered(5, 5);
    ImageT2<U16> buffer(6, 6, InitValue<U16>(0, true));
    ImageT2<U16> view(buffer, Rect(3, 3, 3, 3));
    // Columns and rows 0, 2, 4 are taken and passed through plusOne, so source (4, 4) = 404
    // arrives as 405 at the view's last pixel, buffer (5, 5).
    ut::copyWithSkip2(src, view, 2, 2, &plusOne);
    EXPECT_EQ(1, buffer.at(3, 3));
    EXPECT_EQ(5, buffer.at(5, 3));
    EXPECT_EQ(405, buffer.at(5, 5));
    EXPECT_EQ(0, buffer.at(2, 3));

    ImageT2<U16> smallView(buffer, Rect(4, 4, 2, 2));
    const std::string text = imgt::test::throwText<std::out_of_range>(
        [&] { ut::copyWithSkip2(src, smallView, 2, 2, &plusOne); });
    // Only the start and the roi part of the message are compared; the text between them is left
    // open.
    EXPECT_EQ(0u, text.find("Fails: [tgt.contains(tgtRoi)] Tgt: ")) << text;
    EXPECT_NE(std::string::npos, text.find(" does not contain roi: " + Rect(0, 0, 3, 3).toStr())) << text;
}

TEST(RemoveRowsColumns, RangesAndLists)
{
    struct Case {
        std::vector<int> list; // empty: use the range
        imgt::RangeT<int> range;
        std::vector<int> kept;
    };
    // Ranges are half-open and cut off at the image end, so {4, 10} removes 4 and 5 while {6, 7}
    // removes nothing. Lists may be unsorted, repeat an index or name one past the end: {5, 5, 9,
    // 0} removes just 0 and 5.
    const Case cases[] = {
        {{}, {2, 4}, {0, 1, 4, 5}},
        {{}, {4, 10}, {0, 1, 2, 3}},
        {{}, {6, 7}, {0, 1, 2, 3, 4, 5}},
        {{}, {3, 3}, {0, 1, 2, 3, 4, 5}},
        {{}, {0, 6}, {}},
        {{1, 3}, {}, {0, 2, 4, 5}},
        {{3, 1}, {}, {0, 2, 4, 5}},
        {{5, 5, 9, 0}, {}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        ImageT2<U16> rows = numbered(6, 6);
        ImageT2<U16> cols = numbered(6, 6);
        if (c.list.empty()) {
            ut::removeRows(rows, c.range);
            ut::removeColumns(cols, c.range);
        } else {
            ut::removeRows(rows, c.list);
            ut::removeColumns(cols, c.list);
        }
        EXPECT_EQ(c.kept, column0Rows(rows));
        // Removing rows keeps the row length, whereas removing columns must close up the rows to
        // the new width.
        EXPECT_EQ(6u, rows.dataRowLength());
        // With everything removed there is no last kept column, and calling back() on an empty
        // vector is undefined.
        if (!c.kept.empty()) {
            EXPECT_EQ(c.kept, row0Columns(cols));
            EXPECT_EQ(static_cast<std::size_t>(cols.w()), cols.dataRowLength());
            EXPECT_EQ(static_cast<int>(5 * 100 + c.kept.back()), cols.at(cols.w() - 1, 5));
        }
        EXPECT_EQ(static_cast<int>(c.kept.size()), cols.w());
    }
    // Negative indices are refused, unlike those past the end, and the image keeps its width.
    ImageT2<U16> img = numbered(3, 3);
    EXPECT_THROW(ut::removeRows(img, std::vector<int>{-1}), std::invalid_argument);
    EXPECT_THROW(ut::removeColumns(img, imgt::RangeT<int>(-1, 2)), std::invalid_argument);
    EXPECT_EQ(3, img.w());
}

TEST(CropToDivisible, CropsAndCompacts)
{
    ImageT2<unsigned char> img(1001, 803);
    ut::cropToDivisible(img, 8);
    EXPECT_EQ(1000, img.w());
    EXPECT_EQ(800, img.h());
    EXPECT_EQ(1000u, img.dataRowLength());

    ImageT2<U16> big = numbered(12, 12);
    ImageT2<U16> view(big, Rect(1, 2, 9, 7));
    // The 9 x 7 view shrinks to 8 x 4 by losing its right and bottom edges. Its origin stays at
    // big (1, 2), hence 201 first and big (8, 5) = 508 last.
    ut::cropToDivisible(view, 4);
    EXPECT_EQ(8, view.w());
    EXPECT_EQ(4, view.h());
    EXPECT_EQ(201, view.at(0, 0));
    EXPECT_EQ(508, view.at(7, 3));
    EXPECT_THROW(ut::cropToDivisible(view, 0), std::invalid_argument);
}

TEST(CropOuterBorders, BoundOfTheRois)
{
    const ImageT2<U16> src = numbered(50, 30);
    ImageT2<U16> tgt(3, 3, InitValue<U16>(1, true));
    // The bound of both rois spans columns 10..34 and rows 10..16, giving 25 x 7. The returned
    // rois are shifted by its corner, so (30, 12) becomes (20, 2).
    const std::vector<Rect> out = ut::cropOuterBorders(src, tgt, {Rect(10, 10, 5, 5), Rect(30, 12, 5, 5)});
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(Rect(0, 0, 5, 5), out[0]);
    EXPECT_EQ(Rect(20, 2, 5, 5), out[1]);
    EXPECT_EQ(25, tgt.w());
    EXPECT_EQ(7, tgt.h());
    EXPECT_EQ(1010, tgt.at(0, 0));
    EXPECT_EQ(1634, tgt.at(24, 6));
    EXPECT_EQ(0, src.at(0, 0));

    ImageT2<U16> full;
    // A roi reaching past the image (45 + 10 > 50) or an empty list gives no rois back, and the
    // target becomes a full-size copy with its own pixels.
    EXPECT_TRUE(ut::cropOuterBorders(src, full, {Rect(45, 0, 10, 5)}).empty());
    EXPECT_EQ(50, full.w());
    EXPECT_NE(src.origin(), full.origin());
    EXPECT_TRUE(ut::cropOuterBorders(src, full, {}).empty());
    EXPECT_EQ(30, full.h());

    // Same image: cropped in place and compacted.
    ImageT2<U16> self = numbered(50, 30);
    ut::cropOuterBorders(self, self, {Rect(10, 10, 5, 5), Rect(30, 12, 5, 5)});
    EXPECT_EQ(25, self.w());
    EXPECT_EQ(25u, self.dataRowLength());
    EXPECT_EQ(1634, self.at(24, 6));
}

TEST(FindNonNullArea, SampledBoundingBox)
{
    ImageT2<U16> zero(4, 3, InitValue<U16>(0, true));
    EXPECT_EQ(Rect(), ut::findNonNullArea<U16>(zero, 1, 1));
    ImageT2<U16> one(1, 1, InitValue<U16>(0, true));
    // A 1 x 1 image yields its whole area even though its pixel is 0.
    EXPECT_EQ(Rect(0, 0, 1, 1), ut::findNonNullArea<U16>(one, 1, 1));
    EXPECT_EQ(Rect(), ut::findNonNullArea<U16>(ImageT2<U16>(), 1, 1));

    ImageT2<U16> img(25, 20, InitValue<U16>(0, true));
    img.at(3, 4) = 1;
    img.at(7, 12) = 5;
    // Both corner pixels count, so the width is 7 - 3 + 1 = 5 and the height 12 - 4 + 1 = 9.
    EXPECT_EQ(Rect(3, 4, 5, 9), ut::findNonNullArea<U16>(img, 1, 0));

    ImageT2<U16> lone(25, 3, InitValue<U16>(0, true));
    lone.at(24, 0) = 1;
    // Sampling can miss pixels: with 10 as the last argument, the only nonzero pixel, in column
    // 24, goes unseen.
    EXPECT_EQ(Rect(), ut::findNonNullArea<U16>(lone, 1, 10));
}

TEST(Bin2image, MeanOfBlocksInPlace)
{
    ImageT2<U16> img(5, 3, InitValue<U16>(9, true));
    img.at(0, 0) = 1;
    img.at(1, 0) = 2;
    img.at(0, 1) = 3;
    img.at(1, 1) = 5;
    // The mean is cut, not rounded: (1 + 2 + 3 + 5) / 4 = 2.75 gives 2. The odd fifth column and
    // third row are dropped.
    ut::bin2image<int>(img);
    EXPECT_EQ(2, img.w());
    EXPECT_EQ(1, img.h());
    EXPECT_EQ(2u, img.dataRowLength());
    EXPECT_EQ(2, img.at(0, 0));
    EXPECT_EQ(9, img.at(1, 0));

    // Four pixels of 65535 sum to 262140, which would wrap in 16 bits.
    ImageT2<U16> big(6, 4, InitValue<U16>(65535, true));
    ut::bin2image<int>(big);
    EXPECT_EQ(65535, big.at(2, 1));

    // A view inside a larger buffer: its blocks land compact at the buffer's start.
    ImageT2<U16> outer = numbered(6, 4);
    ImageT2<U16> part(outer, Rect(1, 1, 4, 2));
    ut::bin2image<int>(part);
    EXPECT_EQ(2, part.w());
    EXPECT_EQ(1, part.h());
    // The block 101, 102, 201, 202 sums to 606, and 606 / 4 = 151.5 is cut to 151.
    EXPECT_EQ(151, part.at(0, 0));
    EXPECT_EQ(153, part.at(1, 0));

    // An image only one pixel wide has no 2 x 2 block and keeps its size.
    ImageT2<U16> thin(1, 5, InitValue<U16>(4, true));
    ut::bin2image<int>(thin);
    EXPECT_EQ(1, thin.w());
    EXPECT_EQ(5, thin.h());
}

TEST(ApplyLutToHistogram, GathersBinsThroughTheTable)
{
    imgt::HistogramT<U16> src;
    src.bins() = {5, 6, 7, 8};
    src.total(26);
    imgt::HistogramT<U16> tgt;
    ut::applyLutToHistogram(imgt::LutT<U16>({0, 0, 1, 1}), src, tgt);
    EXPECT_EQ((std::vector<std::uint64_t>{11, 15}), tgt.bins());
    EXPECT_EQ(26u, tgt.total());

    // Source and target are the same histogram, so bins must not be overwritten before they are
    // read: bins 1 and 2 go to 0 (6 + 7 = 13), bin 0 to 1, bin 3 stays. The table's surplus fifth
    // entry has no effect.
    ut::applyLutToHistogram(imgt::LutT<U16>({1, 0, 0, 3, 0}), src, src);
    EXPECT_EQ((std::vector<std::uint64_t>{13, 5, 0, 8}), src.bins());

    EXPECT_EQ("Cannot apply a lut to histogram, lut too small: 3 < 4.",
              raisedMessage([&] { ut::applyLutToHistogram(imgt::LutT<U16>({0, 0, 1}), src, tgt); }));
}

TEST(MaxFinders, FirstMaximumAndNearMaximumPositions)
{
    ImageT2<float> img(20, 20, InitValue<float>(1.f, true));
    EXPECT_EQ(P(0, 0), ut::maxPos(img, Rect::null()));
    img.at(7, 9) = 8.f;
    img.at(12, 9) = 8.f;
    img.at(9, 14) = 7.5f;
    // Positions are relative to the roi, so (7, 9) is reported as (2, 4), and the earlier of two
    // equal maxima wins.
    EXPECT_EQ(P(2, 4), ut::maxPos(img, Rect(5, 5, 10, 10)));
    const imgt::PixelT<float, int> px = ut::maxPixel(img, Rect(5, 5, 10, 10));
    EXPECT_EQ(8.f, px.value);
    EXPECT_EQ(P(2, 4), px.position);

    std::vector<P> points{P(99, 99)};
    // The old content of points is discarded. The threshold is a distance below the maximum: 0
    // keeps the two 8s, and 0.5 also admits 7.5, the limit itself.
    ut::maxThresholdPos(img, points, 0.f, Rect(5, 5, 10, 10));
    EXPECT_EQ((std::vector<P>{P(2, 4), P(7, 4)}), points);
    ut::maxThresholdPos(img, points, 0.5f, Rect(5, 5, 10, 10));
    EXPECT_EQ((std::vector<P>{P(2, 4), P(7, 4), P(4, 9)}), points);

    // Rows long enough for vector lanes: a NaN never wins, a NaN first pixel stays the answer, and
    // 16-bit values above the top bit count as the larger ones.
    ImageT2<float> wide(40, 3, InitValue<float>(2.f, true));
    wide.at(3, 1) = std::nanf("");
    wide.at(33, 1) = 9.f;
    wide.at(38, 2) = 9.f;
    EXPECT_EQ(P(33, 1), ut::maxPos(wide, Rect::null()));
    wide.at(0, 0) = std::nanf("");
    EXPECT_EQ(P(0, 0), ut::maxPos(wide, Rect::null()));
    ImageT2<U16> w16(40, 2, InitValue<U16>(0x7fff, true));
    // Read as signed 16-bit, 0x8001 would be negative and lose to 0x7fff.
    w16.at(21, 1) = 0x8001;
    w16.at(37, 1) = 0x8001;
    EXPECT_EQ(P(21, 1), ut::maxPos(w16, Rect::null()));

    ImageT2<unsigned char> u8(3, 2, InitValue<unsigned char>(0, true));
    u8.at(2, 1) = 4;
    EXPECT_EQ(P(2, 1), ut::maxPos(u8, Rect::null()));
    EXPECT_THROW(ut::maxPos(u8, Rect(2, 0, 2, 2)), std::runtime_error);
    EXPECT_THROW(ut::maxPos(ImageT2<unsigned char>(), Rect::null()), std::runtime_error);
}

TEST(FilterMeanHoriz, MovingMeanAndApertureCheck)
{
    ImageT2<U16> src(4, 2);
    const U16 vals[] = {1, 2, 3, 4, 10, 10, 11, 30};
    for (int i = 0; i < 8; ++i)
        src.at(static_cast<unsigned long>(i)) = vals[i];
    ImageT2<U16> tgt(9, 9, InitValue<U16>(7, true));
    ut::filterMeanHoriz(src, tgt, 3, Rect::null());
    // Pixels whose window does not fit in the row become 0, and means are cut: (10 + 10 + 11) / 3
    // gives 10. The 9 x 9 target has become 4 x 2.
    EXPECT_EQ((std::vector<U16>{0, 2, 3, 0, 0, 10, 17, 0}), std::vector<U16>(tgt.begin(), tgt.end()));

    // The window must fit inside the roi, so its outer columns are 0 although the row has a pixel
    // to the left.
    ut::filterMeanHoriz(src, tgt, 3, Rect(1, 1, 3, 1));
    EXPECT_EQ((std::vector<U16>{0, 17, 0}), std::vector<U16>(tgt.begin(), tgt.end()));

    // An aperture wider than the row fits nowhere, leaving zeros.
    ut::filterMeanHoriz(src, tgt, 5, Rect::null());
    EXPECT_EQ(std::vector<U16>(8, 0), std::vector<U16>(tgt.begin(), tgt.end()));

    for (int aperture : {4, -1, 0}) {
        EXPECT_EQ("Aperture must be odd.", raisedMessage([&] { ut::filterMeanHoriz(src, tgt, aperture, Rect::null()); }));
    }
    ut::filterMeanHoriz(src, src, 3, Rect::null());
    EXPECT_EQ(17, src.at(2, 1));
}

} // namespace
