/*
 * Feeds synthetic segments and whole frames to a preview and reads back its two pictures: the
 * integer accumulator, which keeps the raw sums, and the 16-bit image derived from it for display.
 * Segments carry a running column offset counted from the right edge, so later ones land further
 * left. The fixture sizes the preview before each test, and the tests rely on assignSize to empty
 * it again. Expected pixels are worked out from the formula that generated the segment.
 */
#include "sensor/reco/piecewisePreview.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/LogCapture.h"
#include "support/VectorWidths.h"

using imgt::ImageT2;
using imgt::Size;
using vexil::sensor::reco::PiecewisePreview;

namespace {

ImageT2<int> segment(int w, int h, const std::function<int(int, int)>& value)
{
    ImageT2<int> s(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = value(x, y);
    return s;
}

// Columns [first, last] of row y of the accumulator hold the segment's columns from srcFirst on.
void expectPlaced(const PiecewisePreview& p, int first, int last, int srcFirst, int y = 0)
{
    // A segment pixel is its column number plus 1, so 0 means nothing was written. With first 0
    // and srcFirst 50, column 0 must hold 51; first and last of -1 match no column, so the whole
    // row must be 0.
    for (int x = 0; x < p.accu.w(); ++x) {
        const int expected = x >= first && x <= last ? srcFirst + (x - first) + 1 : 0;
        ASSERT_EQ(p.accu.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)), expected) << x;
    }
}

class PiecewisePreviewTest : public vexil::test::LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        preview.assignSize(Size{2500, 6});
    }
    PiecewisePreview preview;
};

} // namespace

TEST_F(PiecewisePreviewTest, SegmentsFillFromTheRightEdge)
{
    const ImageT2<int> s = segment(100, 6, [](int x, int) { return x + 1; });
    // A segment starts at column 2500 - offset: 100 gives 2400, and 2550 gives -50, so its first
    // 50 columns are lost.
    struct {
        int offset;
        int first; // preview columns, -1: nothing placed
        int last;
        int srcFirst;
    } const cases[] = {
        {100, 2400, 2499, 0},
        {50, 2450, 2499, 0},   // only the left 50 columns fit
        {2500, 0, 99, 0},
        {2550, 0, 49, 50},     // the left 50 columns lie beyond the left edge
        {2600, -1, -1, 0},
        {0, -1, -1, 0},
        {-20, -1, -1, 0},
    };
    for (const auto& c : cases) {
        // Emptied for each case, since expectPlaced also demands zeros outside the segment.
        preview.assignSize(Size{2500, 6});
        preview.copyNewSegment(s, c.offset);
        SCOPED_TRACE(c.offset);
        // The offset is stored even when nothing is placed, negative ones included.
        EXPECT_EQ(preview.colCnt, c.offset);
        expectPlaced(preview, c.first, c.last, c.srcFirst);
        if (c.first >= 0) {
            EXPECT_EQ(preview.image.at(static_cast<unsigned long>(c.last), 5), c.srcFirst + c.last - c.first + 1);
        }
    }
}

TEST_F(PiecewisePreviewTest, ShowsValuesUnscaledUntilTheyOutgrowSixteenBits)
{
    // Each segment ramps from 0 in its left column to its maximum in its right one.
    auto ramp = [](int max) { return segment(100, 6, [max](int x, int) { return max / 99 * x; }); };
    auto px = [&](int x) { return static_cast<int>(preview.image.at(static_cast<unsigned long>(x), 3)); };

    preview.copyNewSegment(ramp(39996), 100);
    EXPECT_EQ(preview.maxValue, 39996);
    EXPECT_EQ(px(2499), 39996);
    EXPECT_EQ(px(2450), 50 * 404);

    // The maximum before it fitted: copied, saturated.
    preview.copyNewSegment(ramp(69993), 200);
    EXPECT_EQ(preview.maxValue, 69993);
    // 69993 does not fit in 16 bits, so it clips to 65535 while smaller values stay as they are.
    EXPECT_EQ(px(2399), 65535);
    EXPECT_EQ(px(2300 + 50), 50 * 707);
    EXPECT_EQ(px(2499), 39996);

    // A new maximum rescales every column received so far.
    preview.copyNewSegment(ramp(79992), 300);
    EXPECT_EQ(preview.maxValue, 79992);
    // v * 65535 / max, halves rounded up.
    auto scaled = [](int v, int max) { return static_cast<int>((v * 131070LL + max) / (2LL * max)); };
    EXPECT_EQ(px(2299), 65535);
    EXPECT_EQ(px(2399), scaled(69993, 79992));
    // Exactly half of the maximum: 32767.5, rounded up to 32768.
    EXPECT_EQ(px(2499), scaled(39996, 79992));
    EXPECT_EQ(px(2450), scaled(50 * 404, 79992));
    // The third segment begins at column 2200, so its left neighbour is still empty.
    EXPECT_EQ(px(2199), 0);

    // Below the maximum: only the new segment, relative to it.
    preview.copyNewSegment(ramp(49995), 400);
    EXPECT_EQ(preview.maxValue, 79992);
    // 49995 / 79992 is 0.625, which gives 40959.
    EXPECT_EQ(px(2199), scaled(49995, 79992));
    EXPECT_EQ(px(2399), scaled(69993, 79992));
    // The accumulator still holds the raw value, which makes later rescaling possible without
    // loss.
    EXPECT_EQ(preview.accu.at(2399, 3), 69993);
}

// The rescaling of every column received gives the same pixels at every vector width, values beyond
// both ends of the range included.
TEST_F(PiecewisePreviewTest, RescalingIsTheSameAtEveryVectorWidth)
{
    // Values run from -1000 to max + 999, so 60000 stays below 65536 and 99991 can go above it.
    auto noisy = [](int max) {
        return segment(331, 6, [max](int x, int y) { return (x * 7919 + y * 104729) % (max + 2000) - 1000; });
    };
    ImageT2<unsigned short> first;
    vexil::test::forEachVectorWidth([&] {
        PiecewisePreview p;
        p.assignSize(Size{2500, 6});
        p.copyNewSegment(noisy(60000), 331);
        p.copyNewSegment(noisy(99991), 662);
        // The first width supplies the reference picture; it is cloned because p ends with each
        // pass.
        if (first.isEmpty())
            first = p.image.clone();
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 2500; ++x)
                ASSERT_EQ(first.at(x, y), p.image.at(x, y)) << x << "," << y;
        EXPECT_GT(p.maxValue, 65535);
    });
}

TEST_F(PiecewisePreviewTest, CutsTallSegmentsToThePreviewHeight)
{
    preview.assignSize(Size{2500, 1274});
    const ImageT2<int> tall = segment(10, 1300, [](int, int y) { return y + 1; });
    preview.copyNewSegment(tall, 10);
    EXPECT_TRUE(cap->contains("Preview srcRoi heigth: 1300 over target h: 1274, cropping."));
    EXPECT_EQ(preview.accu.h(), 1274);
    EXPECT_EQ(preview.image.h(), 1274);
    // Row 1273 is the last one kept and holds y + 1 = 1274.
    EXPECT_EQ(preview.accu.at(2495, 1273), 1274);
    EXPECT_EQ(preview.image.at(2499, 1273), 1274);
    EXPECT_EQ(preview.image.at(2489, 1273), 0);
}

TEST_F(PiecewisePreviewTest, ResizeKeepsWhatWasReceived)
{
    preview.copyNewSegment(segment(10, 6, [](int, int) { return 7; }), 10);
    preview.resizeImage(Size{2600, 8});
    EXPECT_EQ(preview.accu.w(), 2600);
    EXPECT_EQ(preview.image.h(), 8);
    // Pixels keep their coordinates from the left and top when the width grows; they do not follow
    // the right edge.
    EXPECT_EQ(preview.accu.at(2495, 5), 7);
    EXPECT_EQ(preview.image.at(2495, 5), 7);
    EXPECT_EQ(preview.image.at(2595, 7), 0);
    // Unlike resizeImage, assignSize discards the content.
    preview.assignSize(Size{20, 4});
    EXPECT_EQ(preview.image.w(), 20);
    EXPECT_EQ(preview.accu.at(19, 3), 0);
}

TEST_F(PiecewisePreviewTest, WholeFramesAreCentred)
{
    preview.assignSize(Size{100, 4});
    ImageT2<unsigned short> frame(40, 6, imgt::InitValue<unsigned short>(9, true));
    preview.copyNewFrame(frame, 1, 4);
    // One frame of four counts as 625 of 2500 columns, whatever the preview's own width; the 40
    // columns sit at (100 - 40) / 2 = 30 to 69.
    EXPECT_EQ(preview.colCnt, 625);
    EXPECT_EQ(preview.image.at(29, 3), 0);
    EXPECT_EQ(preview.image.at(30, 3), 9);
    EXPECT_EQ(preview.image.at(69, 0), 9);
    EXPECT_EQ(preview.image.at(70, 0), 0);

    // Wider than the preview: its middle part; a total of 0 changes nothing.
    ImageT2<unsigned short> wide(140, 2, imgt::InitValue<unsigned short>(5, true));
    preview.copyNewFrame(wide, 4, 4);
    EXPECT_EQ(preview.image.at(0, 1), 5);
    EXPECT_EQ(preview.image.at(99, 1), 5);
    // The wide frame has only 2 rows, so row 3 still shows the previous frame.
    EXPECT_EQ(preview.image.at(50, 3), 9);
    preview.copyNewFrame(wide, 1, 0);
    EXPECT_EQ(preview.colCnt, 2500);
    EXPECT_TRUE(cap->contains("Invalid frame total: 0."));
}
