/*
 * Checks the two operations that move slices of a panoramic image: cropping, which packs them
 * against the right edge of the same image, and reordering, which writes them to a new image in a
 * given order. Both also have to move the slice, segment and light rectangles by the same distance
 * as the pixels. Patterned sources let the tests compare a moved pixel with the value of its old
 * position. Refused calls are told apart by return code and log line.
 */
#include "sensor/z4/imgExpInfo.h"

#include <gtest/gtest.h>

#include <vector>

#include "imgt/imageT2.h"
#include "support/LogCapture.h"
#include "sensor/z4/Z4TestImages.h"

namespace {

using namespace vexil::sensor::z4;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
using vexil::test::pattern;
using vexil::test::patterned;

class PanSlices : public vexil::test::EnvTempDirTest {};

// Builds a slice with one exposed segment that fills it. The light area is given in image
// coordinates like the edge, not relative to the slice, so it has to move along.
SliceInfo slice(const Rect& r, const Rect& light = Rect())
{
    SliceInfo s;
    s.rect = r;
    SliceSegment seg;
    seg.edge = r;
    seg.img = light;
    seg.exposured = true;
    s.segments.push_back(seg);
    return s;
}

TEST_F(PanSlices, CropPacksSlicesToTheRight)
{
    vexil::test::LogCapture log(dir());
    Image img = patterned(1000, 2000);
    ImgExpInfo info;
    // Slices are listed from right to left, and packing follows that order: the first ends at
    // column 999 and starts at 700, the next starts at 700 - 300 = 400. Their top row, 100,
    // becomes row 0.
    info.slices = {slice(Rect(600, 100, 300, 1800), Rect(650, 200, 100, 100)), slice(Rect(100, 100, 300, 1800))};

    ASSERT_EQ(info.cropimgPan(img), 0);
    EXPECT_TRUE(info.cropped);
    EXPECT_EQ(info.slices[0].rect, Rect(700, 0, 300, 1800));
    EXPECT_EQ(info.slices[1].rect, Rect(400, 0, 300, 1800));
    EXPECT_EQ(info.slices[0].segments[0].edge, Rect(700, 0, 300, 1800));
    EXPECT_EQ(info.slices[0].segments[0].img, Rect(750, 100, 100, 100));
    EXPECT_EQ(info.rect, Rect(400, 0, 600, 1800));
    // The width stays at 1000 and the free columns on the left are cleared; just the height
    // shrinks to that of the slices.
    EXPECT_EQ(img.w(), 1000);
    EXPECT_EQ(img.h(), 1800);

    ASSERT_EQ(info.colMap.size(), 1000u);
    for (int x = 0; x < 1000; ++x) {
        // The map gives the new column for each old one, here shifted by 100 and by 300, and -1
        // for columns that belonged to no slice.
        const int exp = x >= 600 && x <= 899 ? x + 100 : (x >= 100 && x <= 399 ? x + 300 : -1);
        ASSERT_EQ(info.colMap[static_cast<std::size_t>(x)], exp) << x;
    }
    // First, middle and last row, each at both ends of both slices, plus the cleared columns
    // beside them.
    for (int y : {0, 917, 1799}) {
        EXPECT_EQ(img.at(999, static_cast<unsigned long>(y)), pattern(899, y + 100));
        EXPECT_EQ(img.at(700, static_cast<unsigned long>(y)), pattern(600, y + 100));
        EXPECT_EQ(img.at(699, static_cast<unsigned long>(y)), pattern(399, y + 100));
        EXPECT_EQ(img.at(400, static_cast<unsigned long>(y)), pattern(100, y + 100));
        EXPECT_EQ(img.at(399, static_cast<unsigned long>(y)), 0);
        EXPECT_EQ(img.at(0, static_cast<unsigned long>(y)), 0);
    }
    EXPECT_TRUE(log.contains("Cleaned 400 cols from left."));
    EXPECT_TRUE(log.contains("Moved slice1/1: oldroi: "));
}

TEST_F(PanSlices, CropRefusesWhatItCannotCrop)
{
    vexil::test::LogCapture log(dir());
    Image img = patterned(100, 50);
    ImgExpInfo none;
    EXPECT_EQ(none.cropimgPan(img), -1);
    EXPECT_TRUE(log.contains("cropimg() failed, no slices."));

    ImgExpInfo noSegs;
    noSegs.slices.push_back(SliceInfo());
    EXPECT_EQ(noSegs.cropimgPan(img), -1);
    EXPECT_TRUE(log.contains("cropimg() failed, no segs in slice[0]."));

    ImgExpInfo ceph;
    // For a ceph image the call reports success but changes nothing, so cropped has to be read to
    // know whether pixels moved.
    ceph.ceph = true;
    ceph.slices = {slice(Rect(10, 5, 20, 40))};
    EXPECT_EQ(ceph.cropimgPan(img), 0);
    EXPECT_FALSE(ceph.cropped);
    EXPECT_EQ(ceph.slices[0].rect, Rect(10, 5, 20, 40));
    EXPECT_EQ(img.h(), 50);

    // A slice outside the image and one of width 0 stay where they are; the rest is packed.
    ImgExpInfo odd;
    odd.slices = {slice(Rect(60, 0, 20, 50)), slice(Rect(90, 0, 40, 50)), slice(Rect(30, 0, 0, 50))};
    EXPECT_EQ(odd.cropimgPan(img), 0);
    EXPECT_EQ(odd.slices[0].rect, Rect(80, 0, 20, 50));
    EXPECT_EQ(odd.slices[1].rect, Rect(90, 0, 40, 50));
    // Columns are counted off from the right, 20 for the first slice and 40 for the second, even
    // though the second was not moved. That puts column 30 at 39.
    EXPECT_EQ(odd.colMap[30], 99 - 20 - 40) << "a width-0 slice still maps its column";
    EXPECT_EQ(log.count("Invalid roi["), 2);
}

TEST_F(PanSlices, ReorderPlacesTheOrderFromTheRight)
{
    vexil::test::LogCapture log(dir());
    const Image src = patterned(700, 20);
    // Reordering rewrites the rectangles, so each try needs fresh slices.
    auto three = [] {
        ImgExpInfo info;
        info.slices = {slice(Rect(400, 0, 300, 20), Rect(410, 2, 10, 10)), slice(Rect(200, 0, 200, 20)),
                       slice(Rect(0, 0, 100, 20))};
        return info;
    };

    ImgExpInfo info = three();
    Image dst;
    // The order names the source slice for each place, counted from the right: slice 0 takes
    // 300-599, slice 2 takes 200-299 and slice 1 takes 0-199. The new image is as wide as the
    // slices together, 600, and not 700 like the source.
    ASSERT_EQ(info.reorderSlices({0, 2, 1}, src, dst), 0);
    EXPECT_EQ(dst.w(), 600);
    EXPECT_EQ(dst.h(), 20);
    // The slices keep their index in the vector; just their positions change.
    EXPECT_EQ(info.slices[0].rect.x(), 300);
    EXPECT_EQ(info.slices[2].rect.x(), 200);
    EXPECT_EQ(info.slices[1].rect.x(), 0);
    EXPECT_EQ(info.slices[0].segments[0].img, Rect(310, 2, 10, 10));
    EXPECT_EQ(info.rect, Rect(0, 0, 600, 20));
    EXPECT_EQ(dst.at(300, 5), pattern(400, 5));
    EXPECT_EQ(dst.at(200, 5), pattern(0, 5));
    EXPECT_EQ(dst.at(299, 5), pattern(99, 5));
    EXPECT_EQ(dst.at(0, 5), pattern(200, 5));

    // A repeated index is not refused as such. Slice 0 three times starts at 300, then 0, then
    // -300, and the negative start is what stops it. An order of the wrong length returns 1
    // instead of -1.
    struct Case {
        std::vector<int> order;
        int rc;
        const char* logged;
    } cases[] = {
        {{0, 3, 1}, -1, "Invalid src slice: 3 for destpos[1]. Reorder aborted."},
        {{0, -1, 1}, -1, "Invalid src slice: -1 for destpos[1]. Reorder aborted."},
        {{0, 0, 0}, -1, "Failed to calc new dest pos (-300) of: src[0] to dest[2]."},
        {{0, 1}, 1, "reorderSlices(): dest.strPos and slice.strPos mismatch (2, 3), Reorder aborted."},
    };
    for (const Case& c : cases) {
        ImgExpInfo again = three();
        Image out;
        EXPECT_EQ(again.reorderSlices(c.order, src, out), c.rc);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }

    ImgExpInfo one;
    one.slices = {slice(Rect(0, 0, 10, 20))};
    // With fewer than two slices there is nothing to reorder: the result is 1, the same code as
    // for a wrong order length.
    EXPECT_EQ(one.reorderSlices({0}, src, dst), 1);
    EXPECT_TRUE(log.contains("reorderSlices() aborted, only one slice exists."));
    EXPECT_EQ(ImgExpInfo().reorderSlices({}, src, dst), 1);
}

} // namespace
