/*
 * Checks how the croppers shorten a rectangle from its top and bottom, with cuts that are chosen
 * by a segment mask, fixed, or absent.
 */
#include <gtest/gtest.h>

#include "imgt/rect.h"
#include "sensor/SegmentMask.h"
#include "sensor/verticalCropper.h"

using imgt::Rect;
using namespace vexil::sensor;

namespace {
// Distinct values so that each cell of the choice table shows which cuts it took.
const CropSegmDef kDef{{10, 20}, {100, 200}, {1000, 2000}};
} // namespace

TEST(VerticalCropper, SegmentedCutsByTheDarkEndSegments)
{
    struct Case {
        const char* mask;
        int top;
        int bottom;
    } cases[] = {
        {"000", 10, 20},   {"111", 10, 20},    {"001", 100, 20}, {"011", 1000, 20},
        {"100", 10, 200},  {"101", 100, 200},  {"110", 10, 2000}, {"010", 10, 20},
        {"", 10, 20},      {"0110", 10, 20},
    };
    // The height exceeds the largest pair of cuts, so no case runs out of rows. Mask 110, for
    // example, leaves 5000 - 10 - 2000 = 2990.
    const Rect r(7, 0, 30, 5000);
    for (const Case& c : cases) {
        const VerticalCropperSegmented cropper(kDef, SegmentMask(c.mask));
        EXPECT_EQ(cropper.crop(r), Rect(7, c.top, 30, 5000 - c.top - c.bottom)) << "mask " << c.mask;
    }
}

TEST(VerticalCropper, GenericPlacesTheCutAtAbsoluteRows)
{
    VerticalCropperGeneric g(CropSpec{600, 600});
    // The top becomes row 600 itself, not 50 + 600, while the height loses both cuts: 1500 - 1200
    // = 300.
    EXPECT_EQ(g.crop(Rect(3, 50, 10, 1500)), Rect(3, 600, 10, 300));
    EXPECT_FALSE(g.isCropValid(1000));
    EXPECT_FALSE(g.isCropValid(1200));
    EXPECT_TRUE(g.isCropValid(1201));

    VerticalCropperGeneric none(CropSpec{0, 0});
    EXPECT_EQ(none.crop(Rect(3, 0, 10, 8)), Rect(3, 0, 10, 8));
    EXPECT_TRUE(none.isCropValid(1));

    VerticalCropperNull null;
    EXPECT_EQ(null.crop(Rect(1, 2, 3, 4)), Rect(1, 2, 3, 4));
    EXPECT_TRUE(null.isCropValid(0));
}
