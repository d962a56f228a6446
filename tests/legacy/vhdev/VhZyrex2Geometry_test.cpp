/*
 * Checks the geometry side of the CVhZyrex2 device with synthetic images: cropping rows, finding
 * slice gaps, borders and exposed segments, and storing pushed columns. A test usually sets up a
 * Zyrex2TestDevice with older(), loads pixels with setRaw(), sets the few members the method
 * reads, then compares pixels, ranges or log lines. Pixel values often encode their own row or
 * sample number, so a value found after processing tells where it came from. Configuration text
 * goes in through config() before the call that depends on it, and log lines are read back through
 * cap.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/vhdev/Zyrex2TestDevice.h"

using vexil::CVhZyrex2;
using vexil::test::Zyrex2TestDevice;

namespace {

class Zyrex2Geometry : public vexil::test::Zyrex2Test {};

using Image16 = imgt::ImageT2<unsigned short>;

// Calls fn once per pixel, row by row, and narrows the result to 16 bits, so fn has to stay within
// 0 to 65535 for the pixel to hold the value it returned.
Image16 image(int w, int h, const std::function<int(int, int)>& fn)
{
    Image16 img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(fn(x, y));
    return img;
}

TEST_F(Zyrex2Geometry, RowsKeptByProgramPatientAndSegmentMask)
{
    // One row of the table is one crop. With program 2000, segY 4 and 900 rows, rows 300 to 599
    // stay: the height becomes 300, the first kept pixel reads 300 and the last reads 599. The
    // final case has only 200 rows for program 2000, and the crop is refused.
    struct Case {
        int prog, hovland, patSize, segY, bin, h;
        int s, e; // kept rows [s, e); s = -1: refused
    } cases[] = {
        {2000, 0, 0, 4, 2, 900, 300, 600},
        {4000, 0, 0, 0, 2, 900, 560, 700},
        {5000, 0, 0, 0, 2, 900, 300, 900},
        {2000, 0, 1, 6, 2, 900, 0, 310},
        {2000, 1, 0, 1, 2, 900, 440, 900},
        {2000, 1, 1, 0xFFFF, 2, 900, 0, 900},
        {4000, 1, 1, 0, 1, 900, 400, 500},
        {100, 0, 0, 4, 2, 900, 0, 900},
        {2000, 0, 0, 0, 2, 200, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.prog) + "/" + std::to_string(c.hovland) + "/" + std::to_string(c.patSize) +
                     "/" + std::to_string(c.segY));
        config("");
        Zyrex2TestDevice d;
        d.older(10, c.bin, c.h, 1, false);
        // Each pixel holds its row number, so after the crop the first and last remaining rows
        // name the source rows they came from.
        d.setRaw(image(10, c.h, [](int, int y) { return y; }));
        d.removeSegmentationAndChildMode(static_cast<unsigned short>(c.patSize), 0,
                                         static_cast<unsigned short>(c.segY), c.prog, c.hovland, 0, 0);
        // A refused crop must leave the calibrated height as it was and say so in the log. There
        // is no kept range to compare, so the case ends here.
        if (c.s < 0) {
            EXPECT_EQ(d.mode().nCalHeight, c.h);
            EXPECT_TRUE(cap->contains("y-cropping of rows"));
            continue;
        }
        // Height, first row and last row together pin the range. The height alone would also match
        // a crop of the right size at the wrong place.
        EXPECT_EQ(d.mode().nCalHeight, c.e - c.s);
        EXPECT_EQ(d.raw(3, 0), c.s);
        EXPECT_EQ(d.raw(3, c.e - c.s - 1), c.e - 1);
    }
}

TEST_F(Zyrex2Geometry, SpacesBetweenSlicesAndTheirPainting)
{
    Zyrex2TestDevice d;
    d.older(8000, 2, 20, 1, false);
    d.setRaw(image(8000, 20, [](int, int) { return 7; }));
    // The gap positions are expected for 6000 columns scanned so far, not for the 8000 columns of
    // the image.
    d.m_col_counter = 6000;
    int from[3] = {}, to[3] = {};
    // getSpaces() returns the number of gaps and writes their bounds into from and to. Here it
    // finds two gaps, each 120 columns wide: 2930 to 3050 and 3990 to 4110.
    ASSERT_EQ(d.getSpaces(1, 7100, 3, from, to, 0), 2);
    EXPECT_EQ(std::vector<int>({from[0], to[0], from[1], to[1]}), std::vector<int>({2930, 3050, 3990, 4110}));
    EXPECT_EQ(d.getSpaces(1, 7100, 1, from, to, 0), 0);
    EXPECT_EQ(d.getSpaces(1, 7500, 3, from, to, 1), 0) << "no dose";
    ASSERT_EQ(d.getSpaces(0, 10, 1, from, to, 0), 1);
    EXPECT_EQ(from[0], 900) << "the older unit counts from column 0";

    // The background colour is a percentage of the 12-bit maximum: 50 gives 4095 / 2 = 2047. The
    // end of a gap is exclusive, so column 3049 is painted and 3050 keeps its 7.
    config("[ETHERNET_ORVEX]\nSliceSpaceMode = 1\nSliceSpaceBgColor = 50\n");
    // The image has 20 rows, but painting has to stop at the calibrated height, so row 14 is
    // painted and row 15 is not.
    d.mode().nCalHeight = 15;
    d.handleSliceSpacesIfConfigured(1, 7100, 3, 0);
    EXPECT_EQ(d.raw(2930, 0), 4095 / 2);
    EXPECT_EQ(d.raw(3049, 14), 4095 / 2);
    EXPECT_EQ(d.raw(3050, 5), 7);
    EXPECT_EQ(d.raw(2930, 15), 7) << "below the calibrated height";

    // A scale of 0.1 mm at 33 micrometres a row: a line where a row crosses a multiple of 100.
    d.m_binning = 1;
    d.m_col_counter = 8000;
    // Background 10 % gives 409 and lines at 90 % give 3685. Rows 3 and 4 end at 99 and 132
    // micrometres, so row 4 crosses 100 and becomes a line; rows 7, 10 and 13 cross 200, 300 and
    // 400 in the same way.
    d.addLinesToSliceSpaces(0, 30, 1, 10, 90, 0.1, 0);
    EXPECT_EQ(d.raw(3100, 0), 7) << "row 0 is left";
    std::vector<int> lines;
    for (int y = 1; y < 15; ++y)
        if (d.raw(3100, y) == 90 * 4095 / 100)
            lines.push_back(y);
        else
            EXPECT_EQ(d.raw(3100, y), 10 * 4095 / 100) << y;
    EXPECT_EQ(lines, std::vector<int>({4, 7, 10, 13}));
    // A scale of 0.0001 mm is 0.1 micrometre, far finer than one 33 micrometre row, so no separate
    // lines could be drawn and the call logs that instead.
    d.addLinesToSliceSpaces(0, 30, 1, 10, 90, 0.0001, 0);
    EXPECT_TRUE(cap->contains("Slice space lines not painted"));
}

TEST_F(Zyrex2Geometry, FiftyPercentBordersOfAnExposedBlock)
{
    Zyrex2TestDevice d;
    d.older(200, 2, 100, 1, false);
    // A block of 1000 on a ground of 10 with sharp edges, so the half-height crossing falls
    // exactly on the edge pixels. The expected borders are inclusive: the block ends before column
    // 140 and row 70, and the results are 139 and 69.
    Image16 img = image(200, 100, [](int x, int y) { return x >= 60 && x < 140 && y >= 30 && y < 70 ? 1000 : 10; });
    d.setRaw(img);
    int l = -1, r = -1, t = -1, b = -1;
    EXPECT_TRUE(d.find50percentBorders(&img.at(0, 0), 200, 0, 199, &l, &r, &t, &b, 0));
    EXPECT_EQ(std::vector<int>({l, r, t, b}), std::vector<int>({60, 139, 30, 69}));

    // The value -7 cannot come from a real border, so finding it again shows that a refused call
    // writes none of the four outputs.
    l = r = t = b = -7;
    EXPECT_FALSE(d.find50percentBorders(&img.at(0, 0), 200, 120, 100, &l, &r, &t, &b, 0));
    EXPECT_EQ(std::vector<int>({l, r, t, b}), std::vector<int>({-7, -7, -7, -7}));
    EXPECT_TRUE(cap->contains("Invalid imgW: 200, from: 120, to: 100."));
    // The search range includes its last column, which makes 199 the highest legal value for a
    // width of 200.
    EXPECT_FALSE(d.find50percentBorders(&img.at(0, 0), 200, 0, 200, &l, &r, &t, &b, 0)) << "column 200 is outside";
}

TEST_F(Zyrex2Geometry, RadiatedRowsNarrowTheRange)
{
    // The image is the same in each case, exposed from row 300 to 700, so the differences come
    // from patient size and segment mask. Patient size 1 cuts only the bottom, to 700 rows from
    // row 0; mask 4 cuts both ends, to 400 rows from row 300; with neither set the range stays
    // whole.
    struct Case {
        int patSize;
        unsigned short segY;
        int y, h;
    } cases[] = {{1, 0, 0, 700}, {0, 4, 300, 400}, {0, 0, 0, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.patSize) + "/" + std::to_string(c.segY));
        Zyrex2TestDevice d;
        d.older(3000, 2, 1000, 1, false);
        d.setRaw(image(3000, 1000, [](int, int y) { return y >= 300 && y <= 700 ? 1000 : 10; }));
        d.m_patientSize = c.patSize;
        d.m_segMaskY = c.segY;
        // Both values are input and output: they enter as the full image and come back narrowed.
        int y = 0, h = 1000;
        d.detectRadiationY(&y, &h, 1000);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(h, c.h);
    }
}

// Exposed strips set the column range and the mask of unexposed segments. The mask runs from right
// to left: bit 4 stands for segment 0 and bit 0 for segment 4. With 1 and 2 exposed, segments 0, 3
// and 4 are missing, which is 0x10 + 0x02 + 0x01 = 0x13. The start moves to 630, midway between
// offsets 340 and 920, and the end to 2200, the offset of the first missing segment on the right.
// With no exposed segment the range stays whole.
TEST_F(Zyrex2Geometry, OlderUnitSegments)
{
    // Binning 2, narrow segments: offsets 340, 920, 1600, 2200, 2900, width 160, rows 100 to 199.
    struct Case {
        std::vector<int> exposed;
        int x, xEnd, mask;
    } cases[] = {
        {{1, 2}, 630, 2200, 0x13},
        {{0, 1, 2}, 0, 2200, 0x03},
        {{0, 1, 2, 3, 4}, 0, 3199, 0},
        {{}, 0, 3199, 0x1F},
    };
    const int offsets[5] = {340, 920, 1600, 2200, 2900};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        Zyrex2TestDevice d;
        d.older(3200, 2, 300, 1, false);
        // Strips of exposed segments read 600 and the rest 400, so a segment has to be recognised
        // by its contrast to the surroundings, not by a dark ground.
        d.setRaw(image(3200, 300, [&](int x, int) {
            for (int i : c.exposed)
                if (x >= offsets[i] && x < offsets[i] + 160)
                    return 600;
            return 400;
        }));
        int x = 0, xEnd = 3199;
        d.detectLanvikSegmentsAndFindFirst(&x, &xEnd, 0);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(xEnd, c.xEnd);
        EXPECT_EQ(d.m_segMaskX, c.mask);
    }
}

TEST_F(Zyrex2Geometry, DoseAreaProductAndColumnRanges)
{
    // The expected values spell the formula out. The second and third arguments are multiplied and
    // divided by 1000, so 10 and 10 give the factor 0.1; the ceph form divides by 1700 squared
    // where the pan form uses 480.7 squared.
    EXPECT_NEAR(CVhZyrex2::calcLanvikDAP(70, 10, 10, true, 0, 0),
                18 * 0.1 * (6.8 * 70 - 250) * (228484 / (1700.0 * 1700)) / 1000 * 0.72, 1e-12);
    const double pan = CVhZyrex2::calcLanvikDAP(66, 8, 14, false, 0, 0);
    EXPECT_NEAR(pan, 5.2 * (14 * 8 / 1000.0) * (6.8 * 66 - 250) * (228484 / (480.7 * 480.7)) / 1000 * 0.72, 1e-12);
    EXPECT_DOUBLE_EQ(CVhZyrex2::calcLanvikDAP(66, 8, 7, false, 4, 10), pan) << "channel 10 of type 4 doubles the time";
    EXPECT_DOUBLE_EQ(CVhZyrex2::calcLanvikDAP(66, 8, 28, false, 1, 51), pan) << "channel 51 of type 1 halves it";

    // A column is fine when it lies outside the listed ranges, and both ends of a range count as
    // inside: 20 and 30 are refused, while 25 between the ranges passes.
    const int starts[2] = {10, 30}, ends[2] = {20, 40};
    EXPECT_TRUE(CVhZyrex2::isXOk(9, starts, ends, 2));
    EXPECT_FALSE(CVhZyrex2::isXOk(20, starts, ends, 2));
    EXPECT_TRUE(CVhZyrex2::isXOk(25, starts, ends, 2));
    EXPECT_FALSE(CVhZyrex2::isXOk(30, starts, ends, 2));
}

TEST_F(Zyrex2Geometry, DebugImagesOnlyWithADebugLevel)
{
    const std::string images = file("Images");
    std::filesystem::create_directory(images);
    Zyrex2TestDevice d;
    const Image16 img = image(8, 4, [](int x, int y) { return x + y; });
    // The same call runs twice with the same directory; DebugLevel alone decides whether a file
    // appears.
    config("[PATHS]\nImagesDir = " + images + "/\n");
    d.Z4_saveDebugImg("img1_done_cal", img);
    EXPECT_TRUE(std::filesystem::is_empty(images));
    config("[PATHS]\nImagesDir = " + images + "/\n[PREPRC]\nDebugLevel = 1\n");
    d.Z4_saveDebugImg("img1_done_cal", img);
    EXPECT_TRUE(cap->contains("Saved debug-img: img1_done_cal."));
    EXPECT_FALSE(std::filesystem::is_empty(images));
}

// ---- Column store of the unit drivers

TEST_F(Zyrex2Geometry, ColumnsPushedIntoTheStore)
{
    // Sample i holds 100 + i, so a stored value tells which sample was copied.
    std::vector<unsigned short> column(60);
    for (int i = 0; i < 60; ++i)
        column[static_cast<std::size_t>(i)] = static_cast<unsigned short>(100 + i);

    Zyrex2TestDevice pan;
    pan.older(100, 1, 60, 1, false);
    pan.mode().nCalHeight = 50;
    // The store has room for 1000 / 50 = 20 columns of 50 samples.
    pan.m_columnStore.assign(1000, 0);
    pan.m_col_counter = 0;
    pan.pushPan(column.data(), 0);
    EXPECT_EQ(pan.m_columnLength, 50);
    EXPECT_EQ(pan.m_col_counter, 0);
    EXPECT_EQ(pan.m_columnStore[0], 0) << "k = 0 stores nothing";
    // The first 120 + 16 steps give no stored column, so step 138 is column 2 and its samples
    // start at 2 * 50. Only 50 of the 60 samples are taken, the last being 149. Step 176 would be
    // column 40, starting at 2000, past the end of the store.
    pan.pushPan(column.data(), 120 + 16 + 2);
    EXPECT_EQ(pan.m_col_counter, 1);
    EXPECT_EQ(pan.m_columnStore[2 * 50], 100);
    EXPECT_EQ(pan.m_columnStore[2 * 50 + 49], 149);
    pan.pushPan(column.data(), 120 + 16 + 40) ;
    EXPECT_EQ(pan.m_col_counter, 1) << "column 40 lies outside the store";

    // Ceph: a film window of 30 rows over a calibrated height of 40: rows 10 .. 39; the lower sensor
    // from row 20, shifted 2 columns and 3 samples back.
    Zyrex2TestDevice ceph;
    ceph.older(100, 1, 60, 1, true);
    ceph.mode().nCalHeight = 40;
    ceph.calibration(1);
    // At 33 micrometres a row, the 1 mm between the two collimation values is 30 whole rows.
    ceph.m_cephCollimationMm[2] = 0;
    ceph.m_cephCollimationMm[3] = 1;
    ceph.m_cephYLowTop = 20;
    ceph.m_cephOffsetX = 2;
    ceph.m_cephOffsetY = 3;
    ceph.m_columnStore.assign(300, 0);
    ceph.pushCeph(column.data(), 0);
    EXPECT_EQ(ceph.m_y_start, 10);
    EXPECT_EQ(ceph.m_y_stop, 40);
    EXPECT_EQ(ceph.m_columnLength, 30);
    ceph.pushCeph(column.data(), 608 + 1);
    EXPECT_EQ(ceph.m_col_counter, 0) << "left of the lower sensor's shift";
    EXPECT_EQ(ceph.m_columnStore[30], 110);
    // Step 612 is column 4. Upper samples 10 to 19 go to column 4 from index 0. Lower samples go
    // to column 4 - 2 = 2, and sample 20 lands at 20 - 10 - 3 = 7, so sample 39 ends at index 26.
    ceph.pushCeph(column.data(), 608 + 4);
    EXPECT_EQ(ceph.m_col_counter, 2);
    EXPECT_EQ(ceph.m_columnStore[4 * 30], 110);
    EXPECT_EQ(ceph.m_columnStore[4 * 30 + 9], 119);
    EXPECT_EQ(ceph.m_columnStore[2 * 30 + 7], 120) << "lower sensor";
    EXPECT_EQ(ceph.m_columnStore[2 * 30 + 26], 139);

    // In calibration mode 2 the film window no longer counts: step 0 sets both the column length
    // and the calibrated height to 2112.
    ceph.calibration(2);
    ceph.pushCeph(column.data(), 0);
    EXPECT_EQ(ceph.m_columnLength, 2112);
    EXPECT_EQ(ceph.mode().nCalHeight, 2112);
}

TEST_F(Zyrex2Geometry, StoreRectangleSaturationAndRows)
{
    Zyrex2TestDevice d;
    d.older(4, 1, 3, 1, false);
    // Four columns of three samples, stored column after column, so sample y of column x is at x *
    // 3 + y.
    d.m_columnStore.assign(12, 5000);
    d.m_columnStore[0] = 100;
    d.m_col_counter = 4;
    d.m_columnLength = 3;
    d.draw_rectangle(10, 1, 3, 1, false);
    EXPECT_EQ(d.m_columnStore[3 * 3 + 1], 4095) << "starts at the last stored column";
    EXPECT_EQ(d.m_columnStore[3 * 3 + 2], 5000);
    // With the last argument true the rectangle inverts what it covers: 100 becomes 4095 - 100 =
    // 3995.
    d.draw_rectangle(0, 0, 1, 1, true);
    EXPECT_EQ(d.m_columnStore[0], 4095 - 100);
    // The limit caps larger values and leaves smaller ones: 5000 drops to 4500, while 3995 stays.
    d.m_saturationLimit = 4500;
    d.remove_saturation();
    EXPECT_EQ(d.m_columnStore[2], 4500);
    EXPECT_EQ(d.m_columnStore[0], 3995);

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // One column of three samples is written at two bytes each, hence the file position of 6.
    EXPECT_EQ(d.save_row(d.m_columnStore.data(), f), 3);
    EXPECT_EQ(std::ftell(f), 6);
    std::fclose(f);
}

TEST_F(Zyrex2Geometry, PostCalibrationLevelsTheStoredImage)
{
    const int w = 64, h = 32;
    // Returns a fresh ramp on each call, because the post calibration works in place and the beam
    // check later needs an untouched copy. The top value is 1000 + 20 * 2047 = 41940, which fits
    // 16 bits but lies far above the 12-bit output range.
    auto ramp = [&] {
        std::vector<unsigned short> px(static_cast<std::size_t>(w * h));
        for (int i = 0; i < w * h; ++i)
            px[static_cast<std::size_t>(i)] = static_cast<unsigned short>(1000 + 20 * i);
        return px;
    };
    // Pan keeps its high clip level without configuration, while ceph keeps it only when
    // AutoLevelsEnabled is set.
    struct Case {
        bool ceph;
        const char* ini;
        bool clipKept;
    } cases[] = {{false, "", true}, {true, "", false}, {true, "[ZYREX2_C]\nAutoLevelsEnabled = 1\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ceph ? "ceph " : "pan ") + c.ini);
        config(c.ini);
        Zyrex2TestDevice d;
        d.older(w, 1, h, 1, c.ceph);
        d.calibration(1);
        d.m_columnLength = w;
        std::vector<unsigned short> px = ramp();
        int width = w;
        long height = h;
        if (c.ceph)
            d.postCeph(px.data(), width, height);
        else
            d.postPan(px.data(), width, height, false);
        EXPECT_TRUE(d.m_postCalibrated);
        EXPECT_EQ(width, w);
        // Both fixed levels have to fall strictly inside the range of the ramp, which shows they
        // were taken from the image.
        EXPECT_GT(d.fixedLow(), 1000);
        EXPECT_LT(d.fixedHigh(), 1000 + 20 * w * h);
        EXPECT_EQ(d.clipHigh() != 0, c.clipKept);
        EXPECT_TRUE(cap->contains("Fixed level values: low "));
        for (unsigned short v : px)
            ASSERT_LE(v, 4095) << "12 bits";
        EXPECT_LT(px[0], px[static_cast<std::size_t>(w * h - 1)]) << "inverted twice: dark stays dark";
    }

    Zyrex2TestDevice beam;
    beam.older(w, 1, h, 1, false);
    // Mode 2 still marks the image as post-calibrated, although its pixels must come back
    // unchanged.
    beam.calibration(2);
    beam.m_columnLength = w;
    std::vector<unsigned short> px = ramp();
    int width = w;
    long height = h;
    beam.postPan(px.data(), width, height, false);
    EXPECT_TRUE(beam.m_postCalibrated);
    EXPECT_EQ(px, ramp()) << "beam check: nothing leveled";
}

} // namespace
