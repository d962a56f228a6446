/*
 * Follows an image through the dallow Calibrator: it receives a bad pixel map of the raw size,
 * then the raw image by reference with a region of interest, cuts out that region without the
 * listed lines, and repairs bad pixels last. Map and image have to undergo the same cuts, or the
 * repair would hit the wrong pixels. Images whose values encode their coordinates reveal where a
 * result pixel came from. Further tests cover Lines, the bad map helpers, the debug pages and the
 * peak filter.
 */
#include "sensor/dallow/calibrator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "imgt/imageUtils.h"
#include "imgt/utils/utils.h"

using vexil::sensor::dallow::Calibrator;
using vexil::sensor::dallow::Lines;
using Img16 = imgt::ImageT2<unsigned short>;
using Img8 = imgt::ImageT2<unsigned char>;

namespace {

// Pixel value x + 100 y, so every result pixel tells where it came from.
Img16 coordImage(int w, int h)
{
    // The values are distinct up to 100 columns and wrap beyond 65535, so the 1010 x 1010 images
    // are compared at one corner pixel only.
    Img16 img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<unsigned short>(x + 100 * y);
    return img;
}

Img8 zeros(int w, int h)
{
    return Img8(static_cast<unsigned long>(w), static_cast<unsigned long>(h), imgt::InitValue<unsigned char>(0, true));
}

unsigned short px(const Img16& img, int x, int y)
{
    return img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
}

} // namespace

TEST(Lines, KeepWithinRoiAndPrint)
{
    Lines l;
    l.cols = {2, 5, 12, 1, 5, 11};
    l.rows = {7, 1, 4, 0};
    l.keepWithinRoi(imgt::Rect(2, 1, 10, 6));
    // x = roi.x + roi.w (12) and x < roi.x are dropped; order and repeats kept.
    EXPECT_EQ(l.cols, (std::vector<int>{0, 3, 3, 9}));
    // The rect covers rows 1 to 6: 7 and 0 fall out, 1 becomes 0 and 4 becomes 3.
    EXPECT_EQ(l.rows, (std::vector<int>{0, 3}));

    Lines p;
    p.rows = {3, 7};
    EXPECT_EQ(p.printRows(), "Count: 2: 3, 7");
    EXPECT_EQ(p.printCols(), "Count: 0: ");
    Lines copy(p);
    p.clear();
    EXPECT_TRUE(p.rows.empty());
    EXPECT_EQ(copy.rows, (std::vector<int>{3, 7}));
}

TEST(Calibrator, CropsRemovesListedLinesAndKeepsTheBadMapAligned)
{
    Img16 raw = coordImage(20, 10);
    Img8 map = zeros(20, 10);
    map.at(7, 3) = 1; // lands at (3, 1) of the result
    Calibrator cal;
    cal.setDebugImagesEnabled(true);
    cal.copyBadMapFrom(map);
    cal.setImageAsRef(raw, imgt::Rect(2, 1, 10, 6));
    Lines lines;
    lines.cols = {2, 5, 12, 1, 5};
    // Line numbers are those of the raw image. Region columns 2-11 lose 2 and 5, the repeated 5
    // counting once and 12 and 1 lying outside; rows 1-6 lose 1 and 4. That leaves 8 by 4.
    lines.rows = {1, 7, 4};
    cal.cropAndRemoveBadLines(lines);

    ASSERT_EQ(cal.image.w(), 8);
    ASSERT_EQ(cal.image.h(), 4);
    const int keptX[] = {3, 4, 6, 7, 8, 9, 10, 11};
    const int keptY[] = {2, 3, 5, 6};
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(px(cal.image, i, j), keptX[i] + 100 * keptY[j]) << i << "," << j;
    // The result lies compact at the start of the caller's pixels.
    EXPECT_EQ(raw.buffer().data()[8], keptX[0] + 100 * keptY[1]);

    // Raw row 4 is gone, so the bad pixel's lower neighbour is row 5. A vertical mean would give
    // (207 + 507) / 2 = 357 where the true value is 307, still within the 60 allowed below.
    cal.interpolateBlemishes();
    // Bad map, image before, image after.
    ASSERT_EQ(cal.debugImages.size(), 3u);
    const Img16& mapPage = cal.debugImages.front();
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(px(mapPage, i, j), i == 3 && j == 1 ? 65535 : 0);
    // The one bad pixel is repaired from its neighbours on the smooth ramp; the rest is kept.
    EXPECT_NEAR(px(cal.image, 3, 1), 7 + 300, 60);
    EXPECT_EQ(px(cal.image, 2, 1), 6 + 300);
    EXPECT_TRUE(cal.peakFilterReport.empty());
}

TEST(Calibrator, OnePassMatchesTheToolkitsCropAndRemovalSteps)
{
    std::mt19937 rng(77u);
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        std::uniform_int_distribution<int> side(1, 40);
        const int w = 3 + side(rng), h = 3 + side(rng);
        std::uniform_int_distribution<int> rx(0, w - 1), ry(0, h - 1);
        // Halving the start and drawing the size from what is left keeps the region inside the
        // image and at least one pixel large. The lines are drawn over the full image, so they may
        // repeat or fall outside the region.
        const int x = rx(rng) / 2, y = ry(rng) / 2;
        const imgt::Rect roi(x, y, std::uniform_int_distribution<int>(1, w - x)(rng),
                             std::uniform_int_distribution<int>(1, h - y)(rng));
        Lines lines;
        for (int i = 0; i < run % 7; ++i) {
            lines.cols.push_back(rx(rng));
            lines.rows.push_back(ry(rng));
        }
        const std::size_t div = static_cast<std::size_t>(1 + run % 5);

        Img16 raw = coordImage(w, h);
        Calibrator cal;
        cal.setFinalSizeDivisible(div);
        cal.copyBadMapFrom(zeros(w, h));
        cal.setImageAsRef(raw, roi);
        cal.cropAndRemoveBadLines(lines);

        Img16 ref = coordImage(w, h);
        Lines rel = lines;
        // The toolkit functions count columns and rows within the view, so the lines are first
        // made relative to the region; Calibrator takes raw numbers.
        rel.keepWithinRoi(roi);
        ref.cropView(roi);
        imgt::copyViewToBufferBegin(ref);
        imgt::utils::removeColumns(ref, rel.cols);
        imgt::utils::removeRows(ref, rel.rows);
        // The divisor crop has to come last, as its result depends on the size left after the
        // removals.
        imgt::utils::cropToDivisible(ref, div);

        ASSERT_EQ(cal.image.w(), ref.w());
        ASSERT_EQ(cal.image.h(), ref.h());
        for (int j = 0; j < ref.h(); ++j)
            for (int i = 0; i < ref.w(); ++i)
                ASSERT_EQ(px(cal.image, i, j), px(ref, i, j)) << i << "," << j;
    }
}

TEST(Calibrator, FinalSizeDivisor)
{
    // Sizes go down to the next multiple: with divisor 8, 1001 and 1003 both give 1000; with 7,
    // 1001 is 7 * 143 and stays, while 1003 drops to 1001.
    struct Row {
        std::size_t div;
        int w, h;
    } rows[] = {{8, 1000, 1000}, {1, 1001, 1003}, {7, 1001, 1001}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.div);
        Img16 raw = coordImage(1010, 1010);
        Calibrator cal;
        cal.setFinalSizeDivisible(r.div);
        cal.copyBadMapFrom(zeros(1010, 1010));
        cal.setImageAsRef(raw, imgt::Rect(3, 4, 1001, 1003));
        cal.cropAndRemoveBadLines(Lines());
        EXPECT_EQ(cal.image.w(), r.w);
        EXPECT_EQ(cal.image.h(), r.h);
        // The surplus is cut at the right and bottom, so the first pixel is still the region's
        // corner.
        EXPECT_EQ(px(cal.image, 0, 0), 3 + 400);
    }

    // 0 is refused and the former divisor stays.
    Calibrator cal;
    cal.setFinalSizeDivisible(4);
    try {
        cal.setFinalSizeDivisible(0);
        // FAIL returns from the test rather than throwing, so the handler below cannot swallow it.
        FAIL() << "no exception";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Divider cannot be zero."), std::string::npos) << e.what();
    }
    Img16 raw = coordImage(10, 10);
    cal.copyBadMapFrom(zeros(10, 10));
    cal.setImageAsRef(raw, imgt::Rect(0, 0, 10, 10));
    cal.cropAndRemoveBadLines(Lines());
    EXPECT_EQ(cal.image.w(), 8);
}

TEST(Calibrator, GainMapBitFifteenMarksBadPixels)
{
    Img16 gain(4, 1);
    // The values separate bit 15 from the rest: 0x7FFF has all lower bits set and is good, and a
    // gain of 0 is not bad either.
    const unsigned short values[] = {0x8000, 0x7FFF, 0xFFFF, 0};
    for (int x = 0; x < 4; ++x)
        gain.at(static_cast<unsigned long>(x), 0) = values[x];
    Img8 map;
    vexil::sensor::dallow::makeBadmapFromGainmap(gain, map);
    ASSERT_EQ(map.w(), 4);
    EXPECT_EQ(map.at(0, 0), 1);
    EXPECT_EQ(map.at(1, 0), 0);
    EXPECT_EQ(map.at(2, 0), 1);
    EXPECT_EQ(map.at(3, 0), 0);
}

TEST(Calibrator, WholeBadRowsAndColumns)
{
    Img8 map = zeros(5, 4);
    for (int x = 0; x < 5; ++x) {
        map.at(static_cast<unsigned long>(x), 1) = 1;
        map.at(static_cast<unsigned long>(x), 3) = 2;
    }
    map.at(2, 3) = 0; // one good pixel keeps row 3 off the list
    // Column 4 becomes bad from top to bottom, with pixel (4, 3) changing from 2 to 1. Columns 0-3
    // keep good pixels in rows 0 and 2 and so stay off the list.
    for (int y = 0; y < 4; ++y)
        map.at(4, static_cast<unsigned long>(y)) = 1;
    EXPECT_EQ(vexil::sensor::dallow::detectBadRows(map), (std::vector<int>{1}));
    EXPECT_EQ(vexil::sensor::dallow::detectBadColumns(map), (std::vector<int>{4}));
}

TEST(Calibrator, DebugPagesTakeTheSizeOfTheFirst)
{
    Calibrator cal;
    cal.saveImageIfEnabled(coordImage(10, 10));
    EXPECT_TRUE(cal.debugImages.empty());

    cal.setDebugImagesEnabled(true);
    cal.saveImageIfEnabled(coordImage(10, 10));
    cal.saveImageIfEnabled(coordImage(8, 12));  // narrower: skipped
    cal.saveImageIfEnabled(coordImage(14, 14)); // its centre
    Img8 mask = zeros(14, 14);
    mask.at(2, 2) = 1;
    mask.at(3, 3) = 2;
    // Page and mask are cut to the same centre: (14 - 10) / 2 = 2, so mask pixel (2, 2) lands at
    // (0, 0) and turns 65535. The mask value 2 at (3, 3) leaves its pixel unchanged.
    cal.saveMaskedImageIfEnabled(coordImage(14, 14), mask);
    ASSERT_EQ(cal.debugImages.size(), 3u);
    const Img16& centre = *std::next(cal.debugImages.begin());
    EXPECT_EQ(centre.w(), 10);
    EXPECT_EQ(px(centre, 0, 0), 2 + 200);
    const Img16& masked = cal.debugImages.back();
    EXPECT_EQ(px(masked, 0, 0), 65535);
    EXPECT_EQ(px(masked, 1, 1), 3 + 300);
}

TEST(Calibrator, PeakFilterRepairsHotPixelsAndReports)
{
    // The options are not in the printed order: the fourth member is thDiv and the fifth th, so
    // 2.5, 2 prints as 2/2.5. In the second row all four numbers are replaced by defaults.
    struct Row {
        Calibrator::PeakFilterOptions options;
        const char* config;
    } rows[] = {
        {{true, 7, 30, 2.5, 2}, "config div/max/th/thDiv: 7/30/2/2.5\n"},
        // Out of range: the filter's own defaults.
        {{true, 0, 70000, 0.0, -1}, "config div/max/th/thDiv: 20/50/1/3\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.config);
        Img16 raw(64, 48, imgt::InitValue<unsigned short>(1000, true));
        raw.attrib().pixelMax = 4095;
        raw.at(20, 20) = 3000;
        raw.at(40, 30) = 10;
        raw.at(0, 10) = 3000; // on the left edge: the edge median takes it
        Calibrator cal;
        cal.setPeakFilterOptions(r.options);
        // The empty map leaves the blemish repair nothing to do, so the restored pixels come from
        // the peak filter.
        cal.copyBadMapFrom(zeros(64, 48));
        cal.setImageAsRef(raw, imgt::Rect(0, 0, 64, 48));
        cal.cropAndRemoveBadLines(Lines());
        cal.interpolateBlemishes();
        EXPECT_EQ(px(cal.image, 20, 20), 1000);
        EXPECT_EQ(px(cal.image, 40, 30), 1000);
        EXPECT_EQ(px(cal.image, 0, 10), 1000);
        const std::string& rep = cal.peakFilterReport;
        EXPECT_EQ(rep.rfind("D1: ", 0), 0u) << rep;
        // The expected text ends in a line break, so the last number has to match in full.
        EXPECT_NE(rep.find(r.config), std::string::npos) << rep;
        EXPECT_NE(rep.find("I1: "), std::string::npos) << rep;
        EXPECT_NE(rep.find("Total: "), std::string::npos) << rep;
    }
}
