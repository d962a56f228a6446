/*
 * Trims rows off the top and bottom of a rectangle by amounts that depend on the pair, the
 * program, the child flag and, for some programs, the segment mask. A factory made for one pair
 * hands out a cropper per program, which is then applied to the rectangle. A program in a known
 * family gets a cropper even when nothing is cut; the others get null.
 */
#include "sensor/hovland/verticalCropperHovs.h"

#include <gtest/gtest.h>

#include "imgt/rect.h"

using imgt::Rect;
using vexil::sensor::SegmentMask;
using vexil::sensor::hovland::VerticalCropperHovsFactory;

TEST(VerticalCropperHovs, CropsByProgramFamilyPairAndPatient)
{
    struct Case {
        int pair;
        int program;
        bool child;
        const char* mask;
        int top;
        int bottom;
    } cases[] = {
        {7, 1500, false, "011", 745, 0},
        {7, 1500, false, "101", 357, 381},
        {7, 1500, false, "110", 0, 770},
        {7, 1500, true, "001", 474, 0},
        {8, 1500, true, "000", 184, 0},
        {4, 3999, false, "100", 0, 333},
        {6, 1000, true, "011", 717, 0},
        {3, 4000, false, "000", 165, 100},
        {5, 4999, true, "000", 272, 62},
        {7, 4100, true, "000", 300, 74},
        {8, 4100, false, "000", 158, 100},
        {2, 4100, false, "000", 0, 0},
        {7, 5100, false, "000", 0, 0},
        {7, 5100, true, "000", 154, 0},
        {7, 6100, true, "000", 162, 0},
        {3, 5000, true, "000", 150, 0},
        {8, 6999, true, "000", 130, 0},
        {1, 6500, true, "000", 0, 0},
    };
    const Rect r(100, 0, 300, 1500);
    for (const Case& c : cases) {
        auto cropper = VerticalCropperHovsFactory(c.pair).makeCropper(c.program, c.child, SegmentMask(c.mask));
        ASSERT_TRUE(cropper) << c.program;
        // Only y and height may change. For pair 7, program 1500, no child and mask 101, the cuts
        // leave 1500 - 357 - 381 = 762 rows from y = 357.
        EXPECT_EQ(cropper->crop(r), Rect(100, c.top, 300, 1500 - c.top - c.bottom))
            << "pair " << c.pair << " prog " << c.program << " child " << c.child << " mask " << c.mask;
    }
    // A cropper that cuts nothing is valid for any height.
    EXPECT_TRUE(VerticalCropperHovsFactory(2).makeCropper(4100, false, SegmentMask())->isCropValid(1));
    EXPECT_FALSE(VerticalCropperHovsFactory(8).makeCropper(4100, true, SegmentMask())->isCropValid(360));
}

TEST(VerticalCropperHovs, ProgramsOutsideTheFamiliesHaveNoCropper)
{
    // 999 and 7000 sit just outside 1000 and 6999, which do get a cropper in the test above.
    for (int program : {0, 999, 7000, -1})
        EXPECT_FALSE(VerticalCropperHovsFactory(7).makeCropper(program, false, SegmentMask("000"))) << program;
}
