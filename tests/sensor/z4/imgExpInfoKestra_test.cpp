/*
 * Checks how the exposed area of a kestra image is worked out: rows from program, patient, mask
 * and collimator, and columns from the reported ranges. The small conversions between mode index,
 * binning and raw height are tested on their own. The last test joins both directions on an image
 * lit over known rows, and follows ranges through filtering, mirroring, cutting to the image and
 * grouping into slices and segments. Its row numbers rest on the row table in the first test.
 */
#include "sensor/z4/imgExpInfo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "imgt/imageT2.h"
#include "support/LogCapture.h"

namespace {

using namespace vexil::sensor::z4;
using imgt::Rect;
using vexil::xray::kestra::CollimatorType;
using Image = imgt::ImageT2<unsigned short>;

class Kestra : public vexil::test::EnvTempDirTest {};

// Rows scale with the binning: the first three entries are one setting at bins 2, 1 and 3, with
// 1656 rows divided by the bin. At bin 2 the adult masks 4 and 1 cover rows 0 to 827 and 644 to
// 1433, so they overlap and together fill the full 1434 rows. Program 5000 keeps the full height
// even with mask 1, and an unknown collimator gives the same rows as collimator 1.
TEST_F(Kestra, RowsByProgramPatientMaskAndCollimator)
{
    vexil::test::LogCapture log(dir());
    struct Case {
        bool child;
        int prog;
        unsigned short yMask;
        int collimator;
        int bin;
        int top, height;
    } cases[] = {
        {false, 2000, 4, 1, 2, 0, 828},     {false, 2000, 4, 1, 1, 0, 1656},   {false, 2000, 4, 1, 3, 0, 552},
        {false, 2000, 1, 1, 2, 644, 790},   {true, 2000, 1, 1, 2, 742, 692},   {true, 7000, 4, 1, 2, 222, 684},
        {false, 2000, 0, 1, 2, 0, 1434},    {true, 2000, 2, 1, 2, 222, 1212},  {false, 5000, 1, 1, 2, 0, 1434},
        {true, 4000, 0, 3, 1, 1192, 1352},  {true, 4000, 0, 2, 2, 596, 676},   {true, 4000, 0, 1, 2, 690, 582},
        {false, 4000, 0, 1, 2, 540, 684},   {false, 4000, 0, 2, 2, 373, 851},  {false, 4000, 0, 3, 2, 224, 1000},
        {false, 4000, 0, 7, 2, 540, 684},   {true, 4000, 0, 0, 2, 690, 582},
    };
    for (const Case& c : cases) {
        // Starting at -1, which no case expects, shows up an output that was not written.
        int top = -1, height = -1;
        ImgExpInfo::Z4kestra_resolveYcollimating(c.bin, c.yMask, c.child, static_cast<CollimatorType>(c.collimator),
                                                 c.prog, top, height);
        EXPECT_EQ(top, c.top) << c.child << "/" << c.prog << "/" << c.yMask << "/" << c.collimator << "/" << c.bin;
        EXPECT_EQ(height, c.height) << c.child << "/" << c.prog << "/" << c.yMask << "/" << c.collimator;
    }
    EXPECT_TRUE(log.contains("Unexpected kestra collimator: 7, assuming original."));
    EXPECT_TRUE(log.contains("y-coll: top: 1192, height: 1352, child: 1, prog: 4000, ymask: 0"));
}

TEST_F(Kestra, ModeBinningAndRawHeight)
{
    vexil::test::LogCapture log(dir());
    // Modes 2 and 3 both mean bin 1, so the way back is not unique: bin 1 gives mode 2. Values
    // outside the tables fall back to bin 1 or mode 0.
    const int binOfMode[][2] = {{0, 3}, {1, 2}, {2, 1}, {3, 1}, {4, 1}, {-1, 1}};
    for (const auto& m : binOfMode)
        EXPECT_EQ(getBinning_byModeidx(m[0]), m[1]) << m[0];
    const int modeOfBin[][2] = {{1, 2}, {2, 1}, {3, 0}, {4, 0}, {0, 0}};
    for (const auto& m : modeOfBin)
        EXPECT_EQ(getModeidx_byBinning(m[0]), m[1]) << m[0];
    // There is no fallback for the raw height: an unknown mode gives -1, which callers have to
    // check for.
    const int rawOfMode[][2] = {{0, 1044}, {1, 1556}, {2, 3092}, {3, 3092}, {4, -1}};
    for (const auto& m : rawOfMode)
        EXPECT_EQ(getRawH_byModeidx_kestra(m[0]), m[1]) << m[0];
    // The chosen mode is the smallest whose raw height is at least the given one, so 1100 is past
    // 1044 and gives mode 1. Anything above 3092 stays at mode 2. The exact flag is set just for
    // equal heights.
    struct {
        int height, mode;
        bool exact;
    } byHeight[] = {{1044, 0, true}, {1000, 0, false}, {1100, 1, false}, {1556, 1, true}, {3092, 2, true},
                    {5000, 2, false}};
    for (const auto& h : byHeight) {
        // Starts as the opposite of the expected value, so the check fails if the call leaves the
        // flag alone.
        bool exact = !h.exact;
        EXPECT_EQ(getModeidx_byRawH_kestra(h.height, &exact), h.mode) << h.height;
        EXPECT_EQ(exact, h.exact) << h.height;
    }
    EXPECT_EQ(getModeidx_byRawH_kestra(1556, nullptr), 1);
    // The full height of 2868 rows is divided by the binning.
    EXPECT_EQ(getKestraCalH(1), 2868);
    EXPECT_EQ(getKestraCalH(2), 1434);
    EXPECT_EQ(getKestraCalH(3), 956);
    EXPECT_TRUE(log.contains("Invalid modeidx: 4. Defaulting to: 1."));
    EXPECT_TRUE(log.contains("Invalid bin: 4. Defaulting modeidx to 0."));
    EXPECT_TRUE(log.contains("invalid modeidx: 4."));
    EXPECT_TRUE(log.contains("Invalid rawImgH: 5000. defaulting to modeidx 2."));
}

Image kestraImage()
{
    // Light over the collimated rows of the adult full entry at bin 2 (0 .. 1433).
    Image img(1000, 1556, imgt::InitValue<unsigned short>(100, true));
    img.fill(20000, Rect(0, 0, 1000, 1434));
    return img;
}

TEST_F(Kestra, EdgesFromReportedRanges)
{
    vexil::test::LogCapture log(dir());
    const Image img = kestraImage();
    const auto collA = vexil::xray::kestra::COLLIMATOR_A;

    ImgExpInfo one;
    ExposureRangeVector wide{{100, 900, 3}};
    EXPECT_EQ(one.Z4_setEdges_kestra(img, 2, 0, false, collA, 2000, 1000, true, wide), 0);
    ASSERT_EQ(one.slices.size(), 1u);
    // Columns are mirrored in the 1000 wide image: 100-900 becomes 999 - 900 = 99 to 999 - 100 =
    // 899, which is 801 columns.
    EXPECT_EQ(one.rect, Rect(99, 0, 801, 1434));
    EXPECT_EQ(one.slices[0].rect, one.rect);
    ASSERT_EQ(one.slices[0].segments.size(), 1u);
    EXPECT_EQ(one.slices[0].segments[0].letter, 3);
    EXPECT_TRUE(one.slices[0].segments[0].exposured);
    EXPECT_EQ(one.slices[0].segments[0].img.x(), 99);

    // Too short for the filter: all received columns instead.
    ImgExpInfo none;
    ExposureRangeVector narrow{{10, 20, 1}};
    EXPECT_EQ(none.Z4_setEdges_kestra(img, 2, 0, false, collA, 2000, 600, true, narrow), 0);
    EXPECT_TRUE(log.contains("No ranges defined. Using all received columns as exposured area."));
    // With 600 columns received, the fallback area is the right-hand 600 of the image, starting at
    // 1000 - 600 = 400.
    EXPECT_EQ(none.rect, Rect(400, 0, 600, 1434));
    ASSERT_EQ(none.slices.size(), 1u);
    EXPECT_TRUE(none.slices[0].segments[0].exposured);

    // Two ranges, mirrored so that the unit's first comes last: one slice with two segments
    // (letter on the first only), or a slice each.
    const ExposureRangeVector two{{100, 300, 5}, {600, 900, 6}};
    ImgExpInfo single;
    single.Z4_setEdges_kestra(img, 2, 0, false, collA, 2000, 1000, true, two);
    ASSERT_EQ(single.slices.size(), 1u);
    ASSERT_EQ(single.slices[0].segments.size(), 2u);
    // Range 100-300 turns into 699-899 and 600-900 into 99-399. The order of the ranges is kept,
    // so the first segment is the rightmost one.
    EXPECT_EQ(single.slices[0].segments[0].edge, Rect(699, 0, 201, 1434));
    EXPECT_EQ(single.slices[0].segments[1].edge, Rect(99, 0, 301, 1434));
    EXPECT_EQ(single.slices[0].segments[0].letter, 5);
    EXPECT_EQ(single.slices[0].segments[1].letter, 0);
    // The slice rectangle spans both segments and the unexposed gap between them.
    EXPECT_EQ(single.rect, Rect(99, 0, 801, 1434));
    ImgExpInfo multi;
    multi.Z4_setEdges_kestra(img, 2, 0, false, collA, 5000, 1000, false, two);
    ASSERT_EQ(multi.slices.size(), 2u);
    EXPECT_EQ(multi.slices[1].rect, Rect(99, 0, 301, 1434));
    EXPECT_EQ(multi.slices[1].segments[0].letter, 6);

    // Ranges beyond the image are cut to it; wholly outside, dropped.
    ImgExpInfo cut;
    const ExposureRangeVector outside{{-50, 300, 0}, {1500, 1600, 0}};
    EXPECT_EQ(cut.Z4_setEdges_kestra(img, 2, 0, false, collA, 2000, 1000, true, outside), 0);
    // Mirroring -50 to 300 gives 699 to 1049; the image ends at 999, so 301 columns remain.
    EXPECT_EQ(cut.rect, Rect(699, 0, 301, 1434));
    EXPECT_TRUE(log.contains("Exposure range (1500-1600) outside the image, 1000 columns wide: dropped."));

    // A segment whose rows leave the image loses its exposure; the no-range case lets the error out.
    const Image shortImg(1000, 500);
    ImgExpInfo lost;
    // Rows 0 to 1433 do not fit in 500. With a usable range the call still returns and keeps the
    // segment, so callers must look at exposured before using its area.
    lost.Z4_setEdges_kestra(shortImg, 2, 0, false, collA, 2000, 1000, true, wide);
    EXPECT_FALSE(lost.slices[0].segments[0].exposured);
    EXPECT_TRUE(log.contains("Could not resolve exposure roi."));
    ImgExpInfo thrown;
    EXPECT_ANY_THROW(thrown.Z4_setEdges_kestra(shortImg, 2, 0, false, collA, 2000, 1000, true, narrow));
}

} // namespace
