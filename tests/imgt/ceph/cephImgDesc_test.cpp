/*
 * Checks the rectangles derived from a stitch configuration: the two cropped halves, the overlap
 * band in each, and the parts that make up the final image. The expected numbers come from one
 * worked geometry of 1000 x 400 with split row 200, 20 overlap rows, column offset 10 and margin
 * 5, which single tests then vary. Later tests cover geometries that init refuses, the
 * configuration's own validation, and the mapping of a region into the stitched image.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "../RaiseText.h"
#include "../ThrowText.h"
#include "CephSynth.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/exception.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::ceph::CephStitcher;
using imgt::ceph::StitchConf;
using Desc = CephStitcher::CephImgDesc;

// Zero-filled, because the checks compare rectangles and sizes, not pixel values.
ImageT2<unsigned short> source(int w, int h)
{
    ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                imgt::InitValue<unsigned short>(0, true));
    img.attrib().pixelUm = 144;
    return img;
}

StitchConf worked() { return ceph_test::workedConf(); }

TEST(CephImgDesc, WorkedExample)
{
    struct Case {
        bool showAll;
        imgt::ceph::WarpConfig cfg;
        Rect croppedUp, croppedDn, finalDn;
        int finalWidth, yPos, yNeg;
    };
    using imgt::ceph::WarpDn;
    using imgt::ceph::WarpUp;
    // Without showAll each half gives up the 10 columns the other lacks, leaving 990. With it both
    // keep 1000 and the result grows to 1010. The wider shift limit of 20 is on the positive side
    // for WarpUp and on the negative side for WarpDn.
    const Case cases[] = {
        {false, WarpUp, Rect(0, 0, 990, 200), Rect(10, 200, 990, 200), Rect(10, 211, 990, 189), 990, 20, 7},
        {true, WarpUp, Rect(0, 0, 1000, 200), Rect(0, 200, 1000, 200), Rect(0, 211, 1000, 189), 1010, 20, 7},
        {false, WarpDn, Rect(0, 0, 990, 200), Rect(10, 200, 990, 200), Rect(10, 211, 990, 189), 990, 9, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.showAll);
        StitchConf conf = worked();
        conf.showAll = c.showAll;
        conf.warpConfig = c.cfg;
        Desc d;
        d.init(source(1000, 400), conf);
        EXPECT_TRUE(d.initialised);
        EXPECT_DOUBLE_EQ(d.pixelMm, 0.144);
        EXPECT_EQ(d.croppedUp, c.croppedUp);
        EXPECT_EQ(d.croppedDn, c.croppedDn);
        // The band stays 980 wide either way.
        EXPECT_EQ(d.overlapUp, Rect(5, 180, 980, 20));
        EXPECT_EQ(d.overlapDn, Rect(15, 200, 980, 20));
        EXPECT_EQ(d.finalUp, Rect(0, 0, c.croppedUp.w(), 191));
        EXPECT_EQ(d.finalDn, c.finalDn);
        EXPECT_EQ(d.finalWidth, c.finalWidth);
        // 191 upper and 189 lower rows: the 400 cropped rows less the 20 seen twice.
        EXPECT_EQ(d.finalHeight, 380);
        EXPECT_EQ(d.maxAbsDeltaYPos, c.yPos);
        EXPECT_EQ(d.maxAbsDeltaYNeg, c.yNeg);
    }
}

TEST(CephImgDesc, OverlapRowsPlaceTheSeam)
{
    StitchConf conf = worked();
    Desc d;
    // Odd overlap: the seam row is S - 10, the lower part starts at S + 12.
    conf.overlapRows = 21;
    d.init(source(1000, 400), conf);
    // 200 - 21 / 2 is 190 in whole numbers. Lower row 212 shows what would be row 191 above (212 -
    // 21), so the seam neither repeats nor skips a row.
    EXPECT_EQ(d.finalUp.y() + d.finalUp.h() - 1, 190);
    EXPECT_EQ(d.finalDn.y(), 212);
    EXPECT_EQ(d.finalHeight, 379);

    // No overlap: a band of height 0 and no row dropped.
    conf.overlapRows = 0;
    d.init(source(1000, 400), conf);
    EXPECT_EQ(d.overlapUp.h(), 0);
    // The upper part reaches one row past the split, and the lower part starts right after it: 201
    // + 199 = 400.
    EXPECT_EQ(d.finalUp.h(), 201);
    EXPECT_EQ(d.finalDn.y(), 201);
    EXPECT_EQ(d.finalUp.h() + d.finalDn.h(), 400);

    // Without a column offset showAll changes nothing.
    conf = worked();
    conf.columnOffset = 0;
    Desc a;
    a.init(source(1000, 400), conf);
    conf.showAll = true;
    Desc b;
    b.init(source(1000, 400), conf);
    EXPECT_EQ(a.croppedDn, b.croppedDn);
    EXPECT_EQ(a.overlapDn, b.overlapDn);
    EXPECT_EQ(a.finalDn, b.finalDn);
    EXPECT_EQ(a.finalWidth, b.finalWidth);
}

TEST(CephImgDesc, BadGeometryRaises)
{
    Desc d;
    StitchConf conf = worked();
    // The crop ends at row 149, well above split row 200.
    conf.cropRect = Rect(0, 0, 1000, 150); // misses the lower half
    EXPECT_EQ(imgt::test::raisedMessage([&] { d.init(source(1000, 400), conf); }),
              "Cropped image does not intersect with lower sensor rect.");
    conf = worked();
    conf.columnOffset = 1001; // more than the halves are wide
    // The three bad geometries fail in different ways: a toolkit error with a message,
    // out_of_range for a width below zero, and invalid_argument for a split outside the image.
    EXPECT_THROW(d.init(source(1000, 400), conf), std::out_of_range);
    conf = worked();
    conf.splitRow = 500; // beyond the image
    EXPECT_THROW(d.init(source(1000, 400), conf), std::invalid_argument);
}

TEST(StitchConf, ValidateAndMovedRect)
{
    StitchConf conf = worked();
    EXPECT_TRUE(conf.validate());
    // An offset as wide as the crop leaves no common column, which is only acceptable when showAll
    // keeps the full halves.
    conf.columnOffset = 1000;
    EXPECT_FALSE(conf.validate());
    conf.showAll = true;
    EXPECT_TRUE(conf.validate());

    conf = worked();
    // The height loses the 20 overlap rows in both modes; only CutOffsetWidth also takes the 10
    // offset columns off the width.
    EXPECT_EQ(CephStitcher::getMovedRect(conf.cropRect, conf, CephStitcher::CutOffsetWidth), Rect(0, 0, 990, 380));
    EXPECT_EQ(CephStitcher::getMovedRect(conf.cropRect, conf, CephStitcher::KeepWidth), Rect(0, 0, 1000, 380));
    conf.cropRect = Rect(20, 30, 900, 350);
    conf.showAll = true;
    // The region meets the crop in 80 x 70 pixels at the crop's origin. showAll moves that 10
    // columns right, and the overlap takes 20 rows, leaving 50.
    EXPECT_EQ(CephStitcher::getMovedRect(Rect(0, 0, 100, 100), conf, CephStitcher::KeepWidth), Rect(10, 0, 80, 50));
    EXPECT_EQ(imgt::test::raisedMessage(
                  [&] { CephStitcher::getMovedRect(Rect(0, 0, 10, 10), conf, CephStitcher::KeepWidth); }),
              "Given roi does not intersect with croprect.");
    // The height is checked before the width.
    EXPECT_NE(imgt::test::throwText<std::out_of_range>([&] {
                  // The region lies inside the crop, but 5 rows less 20 overlap rows is -15.
                  CephStitcher::getMovedRect(Rect(20, 30, 5, 5), conf, CephStitcher::CutOffsetWidth);
              }).find("neg h given."),
              std::string::npos);
}

} // namespace
