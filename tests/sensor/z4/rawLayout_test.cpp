/*
 * Checks how raw image rows are classified and how a raw column is copied into the preview image.
 * setDefaultRowstates marks the rows of a column that do not belong to the image and builds
 * lookups in both directions. copyPreviewColBasic leaves out the bookkeeping rows at the CCD
 * joints, scales the values to twelve bits and, for ceph, splits one raw column over two preview
 * columns. The raw images are built with a distinct value pattern per row, so a misplaced row
 * shows up in the result.
 */
#include "sensor/z4/rawLayout.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "imgt/imageT2.h"
#include "sensor/z4/imgStream.h"
#include "support/LogCapture.h"

namespace {

using namespace vexil::sensor::z4;
using Image = imgt::ImageT2<unsigned short>;

class RawColumn : public vexil::test::EnvTempDirTest {};

// Expected state of every row: runs of {first, last, state}, 0 elsewhere.
std::vector<int> statesOf(int n, std::initializer_list<std::array<int, 3>> runs)
{
    // Both ends of a run are included, and a later run overwrites an earlier one where they meet.
    std::vector<int> s(static_cast<std::size_t>(n), 0);
    for (const auto& r : runs)
        for (int y = r[0]; y <= r[1]; ++y)
            s[static_cast<std::size_t>(y)] = r[2];
    return s;
}

TEST(RowStates, DefaultsOfPanAndCeph)
{
    // The count is the height minus the rows in state 1. For 3000 rows these are 125 + 83 + 136 =
    // 344, leaving 2656. The four rows in state 4 just before the joint band still count as image
    // rows.
    struct Case {
        int n;
        bool pan;
        int bin, ccdH, count;
        std::vector<int> states;
    } cases[] = {
        {3000, true, 1, 1500, 2656, statesOf(3000, {{0, 124, 1}, {2917, 2999, 1}, {1430, 1433, 4}, {1434, 1569, 1}})},
        {1500, true, 2, 750, 1259, statesOf(1500, {{0, 61, 1}, {1459, 1499, 1}, {680, 681, 4}, {682, 819, 1}})},
        {4000, false, 1, 1000, 3646,
         statesOf(4000, {{1959, 1999, 1}, {2000, 2040, 1}, {930, 933, 4}, {934, 1069, 1}, {2930, 2933, 4},
                         {2934, 3069, 1}})},
    };
    for (const Case& c : cases) {
        std::vector<int> states(static_cast<std::size_t>(c.n), -1), rows(static_cast<std::size_t>(c.n), -1),
            map(static_cast<std::size_t>(c.n), -1);
        int count = -1;
        EXPECT_EQ(setDefaultRowstates(states.data(), rows.data(), map.data(), c.n, c.pan, c.bin, c.ccdH, count), 0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(states, c.states);
        int k = 0;
        for (int y = 0; y < c.n; ++y) {
            if (states[static_cast<std::size_t>(y)] & ROWSTATE_NOT_IMAGE) {
                // Rows outside the image map to 0, the same number as the first image row. The map
                // is therefore only meaningful together with the row's state.
                EXPECT_EQ(map[static_cast<std::size_t>(y)], 0);
                continue;
            }
            EXPECT_EQ(rows[static_cast<std::size_t>(k)], y);
            EXPECT_EQ(map[static_cast<std::size_t>(y)], k);
            ++k;
        }
    }
}

TEST(RowStates, OptionalOutputsAndOddGeometry)
{
    std::vector<int> states(600, -1);
    int count = -1;
    EXPECT_EQ(setDefaultRowstates(states.data(), nullptr, nullptr, 600, true, 1, 300, count), 0);
    EXPECT_EQ(count, 600 - 125 - 83 - 136);
    // A CCD height beyond the column: the bands are cut to it (checked by the sanitizers).
    EXPECT_EQ(setDefaultRowstates(states.data(), nullptr, nullptr, 300, false, 0, 5000, count), 0);
    // Without a state array the call still returns 0 and sets the count to 0.
    EXPECT_EQ(setDefaultRowstates(nullptr, nullptr, nullptr, 300, true, 1, 150, count), 0);
    EXPECT_EQ(count, 0);
}

// A raw column of two or four CCD blocks of block rows each, values from fn, status words with
// the given value shifts (CCD 0 first).
Image rawColumns(int width, int block, int ccds, std::vector<int> shifts, unsigned short (*fn)(int))
{
    Image raw(static_cast<unsigned long>(width), static_cast<unsigned long>(block * ccds));
    for (int y = 0; y < raw.h(); ++y)
        for (int x = 0; x < width; ++x)
            raw.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = fn(y);
    for (int ccd = 0; ccd < ccds; ++ccd) {
        // Status rows alternate around each joint. With four blocks of 774 rows, CCDs 0 to 3 use
        // rows 2325, 2318, 777 and 770. They are written after the pattern, which would otherwise
        // be read as a value shift.
        const int row = ccd % 2 == 0 ? (ccds - ccd - 1) * block + 3 : (ccds - ccd) * block - 4;
        for (int x = 0; x < width; ++x)
            raw.at(static_cast<unsigned long>(x), static_cast<unsigned long>(row)) =
                static_cast<unsigned short>(shifts[static_cast<std::size_t>(ccd)]);
    }
    return raw;
}

unsigned short rowValue(int y)
{
    // Values run from 1 to 4000: never 0, so a cleared row stands out, and below 4095, so the
    // twelve-bit limit does not change them.
    return static_cast<unsigned short>(1 + y % 4000);
}

TEST(PreviewColumn, PanRowsSkipTheCcdJoint)
{
    // Each block of 1542 rows has 1536 image rows. The six bookkeeping rows on each side of the
    // joint are skipped, so preview row 1536 comes from raw row 1548. Preview rows 3072 to 3083
    // keep their old content, and clearing begins at 3084.
    const Image raw = rawColumns(4, 1542, 2, {0, 0}, rowValue);
    Image pv(3, 3100, imgt::InitValue<unsigned short>(9999, true));
    EXPECT_EQ(copyPreviewColBasic(raw, pv, 2, 77, 1, 0, false), 0) << "pan writes srcCol; dstCol is not used";
    for (int y = 0; y < 1536; ++y)
        ASSERT_EQ(pv.at(2, static_cast<unsigned long>(y)), rowValue(y)) << y;
    for (int y = 1536; y < 3072; ++y)
        ASSERT_EQ(pv.at(2, static_cast<unsigned long>(y)), rowValue(y + 12)) << y;
    EXPECT_EQ(pv.at(2, 3080), 9999);
    EXPECT_EQ(pv.at(2, 3084), 0) << "rows from the raw height on are cleared";
    EXPECT_EQ(pv.at(1, 100), 9999);
}

TEST(PreviewColumn, ValuesFollowTheValueShiftAndTwelveBits)
{
    // The value is shifted left by the CCD's status bits, then right by 0, 2 or 3 for binning 1, 2
    // or 3, and finally limited to 4095. 3000 with shift 1 and binning 3 gives 6000 / 8 = 750; 600
    // with shift 3 gives 4800, which becomes 4095.
    struct Case {
        int bin;
        int shift;
        unsigned short raw;
        unsigned short out;
    } cases[] = {{3, 1, 3000, 750}, {1, 0, 60000, 4095}, {2, 2, 1000, 1000}, {1, 3, 600, 4095}, {1, 1, 700, 1400}};
    for (const Case& c : cases) {
        const int block = 1536 / c.bin + 6;
        // Has to be static: the lambda below is passed as a plain function pointer and so cannot
        // capture anything.
        static unsigned short value;
        value = c.raw;
        // Only the second CCD gets the shift, because it fills the top block, where preview row 0
        // is read.
        const Image raw = rawColumns(1, block, 2, {0, c.shift}, [](int) { return value; });
        Image pv(1, 2 * block, imgt::InitValue<unsigned short>(0, true));
        ASSERT_EQ(copyPreviewColBasic(raw, pv, 0, 0, c.bin, 0, false), 0);
        EXPECT_EQ(pv.at(0, 0), c.out) << c.bin << "/" << c.shift << "/" << c.raw;
    }
}

TEST_F(RawColumn, CephPairsGoToTwoPreviewColumns)
{
    vexil::test::LogCapture log(dir());
    const Image raw = rawColumns(450, 774, 4, {0, 0, 0, 0}, rowValue);
    Image pv(100, 3200, imgt::InitValue<unsigned short>(9999, true));
    // The upper pair goes to column 5 as asked, the lower pair to column 300 - 210 = 90. Values
    // are divided by 4 for binning 2. The lower pair also loses its first 90 rows, so preview row
    // 1536 is read from raw row 1638.
    ASSERT_EQ(copyPreviewColBasic(raw, pv, 300, 5, 2, 0, true), 0);
    EXPECT_EQ(pv.at(5, 0), rowValue(0) >> 2);
    EXPECT_EQ(pv.at(5, 767), rowValue(767) >> 2);
    EXPECT_EQ(pv.at(5, 768), rowValue(780) >> 2);
    EXPECT_EQ(pv.at(90, 1536), rowValue(1548 + 90) >> 2) << "first lower row after the 90 cut";
    EXPECT_EQ(pv.at(90, 1535), 9999);

    // A lower pair left of the preview: upper rows written, then the warning.
    Image pv2(100, 3200, imgt::InitValue<unsigned short>(9999, true));
    // Source column 100 puts the lower pair at 100 - 210 = -110. That is not an error: the upper
    // rows are kept and the call returns 0.
    EXPECT_EQ(copyPreviewColBasic(raw, pv2, 100, 5, 2, 0, true), 0);
    EXPECT_TRUE(log.contains("Mapping (100, -110)-> (1638, 1536) invalid."));
    EXPECT_EQ(pv2.at(5, 10), rowValue(10) >> 2);
}

TEST(PreviewColumn, ColumnsOutsideAreRefusedBeforeWriting)
{
    const Image raw = rawColumns(450, 774, 4, {0, 0, 0, 0}, rowValue);
    Image pv(100, 3200, imgt::InitValue<unsigned short>(9999, true));
    // -2 stands for a source column outside the raw image, -3 for a target outside the preview.
    // Unlike a lower pair left of the preview, one beyond its right end is refused: 400 - 210 =
    // 190 with only 100 columns.
    struct Case {
        int src, dst;
        bool ceph;
        int rc;
    } cases[] = {
        {-1, 5, true, -2}, {450, 5, true, -2}, {300, 100, true, -3}, {300, -1, true, -3},
        {400, 5, true, -3},  // lower pair at column 190
        {150, 5, false, -3}, // pan writes srcCol
    };
    for (const Case& c : cases)
        EXPECT_EQ(copyPreviewColBasic(raw, pv, c.src, c.dst, 2, 0, c.ceph), c.rc) << c.src << "/" << c.dst;
    // All cases share one preview, so a single check at the end shows that none of the refused
    // calls wrote to it.
    for (unsigned short v : pv)
        ASSERT_EQ(v, 9999);
}

TEST(RawLayoutMax, SensorMaxPerBinning)
{
    // The maximum grows with the number of binned pixels: 16383 times the square of the binning,
    // for example 9 * 16383 = 147447 for 3. Binnings 0 and 5 give 0, which a caller must not
    // divide by.
    const int max[][2] = {{1, 16383}, {2, 65532}, {3, 147447}, {4, 262128}, {5, 0}, {0, 0}};
    for (const auto& m : max)
        EXPECT_EQ(getSensorMax(m[0]), m[1]);
}

} // namespace
