/*
 * Runs the whole pan and ceph calibration on small synthetic images and checks which steps took
 * place. The helpers olderPan(), z4Pan() and olderCeph() prepare a device; a test then chooses
 * calibration mode, logarithm and configuration and calls calibratePan(), calibrateCeph() or
 * PartialCalibratePan(). Results are read from three places: the pixels in the device, the log,
 * and the reprocess copies in the Images directory, each an image with a scrambled text record.
 * Loops that reuse the fixture reset the configuration, and where needed the directory, between
 * passes so that one pass does not answer for the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/OlderRaw.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "legacy/vhdev/Zyrex2FinishDevice.h"
#include "utils/fileUtils.h"

using vexil::test::OlderRaw;
using vexil::test::Zyrex2FinishDevice;
using U16 = unsigned short;

namespace {

class Zyrex2PanCeph : public vexil::test::Zyrex2FinishTest {};

// An older-generation calibrated pan image: exposed columns [x0, x1) over rows [10, h - 10).
void olderPan(Zyrex2FinishDevice& d, int w, int h, int bin, int x0, int x1)
{
    // The rows are given as two parts of h / 2, so h has to be even for the image to fit the
    // device.
    d.older(w, bin, h / 2, 2, false);
    imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<U16>(x >= x0 && x < x1 && y >= 10 && y < h - 10 ? 20000 + (x * 13 + y * 7) % 500 : 50);
    d.setRaw(img);
    // Kept in step with the binning: 33 micrometres unbinned, 66 at binning 2.
    d.mode().nPixelSizeH = static_cast<int16_t>(33 * bin);
    d.m_Zyrex2CamType = 9; // no FMH
}

// A z4 image with one slice of one exposed segment.
void z4Pan(Zyrex2FinishDevice& d, int w, int h)
{
    d.m_FPGAVersion = 10;
    d.m_binning = 1;
    imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<U16>(15000 + (x * 13 + y * 7) % 900);
    d.size(w, h);
    d.setRaw(img);
    d.mode().nPixelSizeH = 48;
    vexil::sensor::z4::SliceInfo s;
    s.rect = imgt::Rect(0, 0, w, h);
    vexil::sensor::z4::SliceSegment seg;
    // The segment's edge lies 20 columns and 10 rows inside the slice, and its image area another
    // 10 and 5 further in. The two differ on purpose, so a test can tell which one a result was
    // derived from.
    seg.edge = imgt::Rect(20, 10, w - 40, h - 20);
    seg.img = imgt::Rect(30, 15, w - 60, h - 30);
    seg.exposured = true;
    s.segments.push_back(seg);
    d.m_expInfo.slices = {s};
    d.m_expInfo.rect = s.rect;
    d.m_expInfo.cropped = true;
}

// An older-generation ceph image of 300 x 160, value x + 1 in every row, cropped as it lies.
void olderCeph(Zyrex2FinishDevice& d, int fpga = 12)
{
    // Four parts of 40 rows give the 160 rows of the image.
    d.older(300, 1, 40, 4, true, fpga);
    imgt::ImageT2<U16> img(300, 160);
    // A pixel's value names the column it came from, plus one, so a sideways shift can be read
    // from a single pixel.
    for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 300; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(x + 1);
    d.setRaw(img);
    d.calibration(1);
    // The upper sensor covers rows 0 to 49 and the lower one starts at row 50; joining them moves
    // the upper rows 10 columns to the right.
    d.m_cephOffsetX = 10;
    d.m_cephYLowTop = 50;
    // Start and end span the whole image, so cropping takes nothing away and coordinates stay
    // comparable.
    d.m_xStart = 0;
    d.m_cal_width = 300;
    d.m_xEnd = 300;
    d.m_y_start = 0;
    d.m_y_stop = 160;
}

// Reads a record as plain text by passing the negated scramble step. A load failure is reported
// with the path but does not stop the test; the caller then searches whatever text was read.
std::string record(const std::string& path)
{
    std::stringstream out;
    EXPECT_EQ(vexil::utils::loadCryptedFile(path, out, static_cast<char>(-vexil::utils::SCRAMBLE_STEP)), 0) << path;
    return out.str();
}

TEST_F(Zyrex2PanCeph, InvalidHeightOrNoColumnsAbort)
{
    Zyrex2FinishDevice d;
    olderPan(d, 400, 80, 1, 50, 350);
    d.calibration(1);
    d.mode().nCalHeight = 0;
    // A copy of the pixels taken before the calls. It is compared at the very end, so it covers
    // the aborted calls together.
    const std::vector<U16> before(d.rawPixels(), d.rawPixels() + 400 * 80);
    d.calibratePan(1, 1000, 1, false, false);
    d.calibrateCeph(1, 110);
    // Pan and ceph share the same check and message, so one line from each makes two.
    EXPECT_EQ(cap->count("Invalid cal_height or colCount: 0, 400, aborting."), 2);
    d.mode().nCalHeight = 80;
    d.m_col_counter = 0;
    d.calibratePan(1, 1000, 1, false, false);
    EXPECT_TRUE(cap->contains("Invalid cal_height or colCount: 80, 0, aborting."));
    EXPECT_EQ(std::vector<U16>(d.rawPixels(), d.rawPixels() + 400 * 80), before);
}

TEST_F(Zyrex2PanCeph, AutofocusSkipsCopyAndDiceButNotTheCurve)
{
    configure("[ZYREX2_P]\nLogFilter = 1\n");
    // With autofocus on, neither the reprocess copy nor DICE may run, while the s-curve still does
    // because it depends on the logarithm.
    for (int af : {0, 1}) {
        SCOPED_TRACE(af);
        Zyrex2FinishDevice d;
        olderPan(d, 400, 80, 1, 50, 350);
        d.calibration(1);
        d.logarithm(true);
        d.m_autofocus = af;
        d.calibratePan(1, 1000, 1, false, false);
        // The name part matches both the image and its .txt record, hence two files for one copy.
        EXPECT_EQ(images("_PAN.Tif").size(), af ? 0u : 2u) << "image and record";
        EXPECT_EQ(cap->contains("DICE start"), af == 0);
        EXPECT_EQ(d.dice(), af ? 0 : 1);
        EXPECT_TRUE(cap->contains("Applying s-curve")) << "the V1 curve runs with the logarithm";
        // The second pass expects no files and no DICE line, so the first pass's output has to be
        // gone before it starts.
        std::filesystem::remove_all(file("Images"));
        std::filesystem::create_directories(file("Images"));
        configure("[ZYREX2_P]\nLogFilter = 1\n");
    }
}

TEST_F(Zyrex2PanCeph, Dice2ReplacesTheLegacyDice)
{
    configure("[ZYREX2_P]\nLogFilter = 1\nDice2Enabled = 1\n");
    Zyrex2FinishDevice d;
    olderPan(d, 400, 80, 1, 50, 350);
    d.calibration(1);
    // The logarithm is off here, unlike in the autofocus test, and the log must still show a
    // finished curve without the V1 one.
    d.logarithm(false);
    d.calibratePan(1, 1000, 1, false, false);
    EXPECT_FALSE(cap->contains("DICE start"));
    EXPECT_EQ(d.dice(), 0);
    EXPECT_FALSE(cap->contains("Applying s-curve")) << "no V1 curve after DICE2";
    EXPECT_TRUE(cap->contains("Scurve done"));
}

TEST_F(Zyrex2PanCeph, WideBitewingKeepsOneHalf)
{
    // At 3200 columns the halves meet at 1599. Segment masks 1 and 2 select the right half, 1599
    // to 3199, while 0 and 4 select the left one, 0 to 1599.
    struct Case {
        uint16_t mask;
        int from, to;
    } cases[] = {{0, 0, 1599}, {1, 1599, 3199}, {2, 1599, 3199}, {4, 0, 1599}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        Zyrex2FinishDevice d;
        olderPan(d, 3200, 80, 2, 100, 3100);
        d.calibration(1);
        d.logarithm(true);
        d.m_segMaskX = c.mask;
        d.calibratePan(1, 4000, 1, false, false);
        char line[160];
        // The chosen half is not returned, so it is read from the log line, built here with the
        // same format.
        std::snprintf(line, sizeof line, "img w: %d, img h: %d, from: %d, to: %d.", 3200, 80, c.from, c.to);
        EXPECT_TRUE(cap->contains(line)) << line;
        configure("");
    }
}

TEST_F(Zyrex2PanCeph, Z4Program6500ShrinksTheGoodRoiByOneCentimetre)
{
    Zyrex2FinishDevice d;
    z4Pan(d, 900, 800);
    d.calibration(1);
    d.logarithm(true);
    d.calibratePan(1, 6500, 1, false, false);
    // One centimetre at 48 micrometres is 208 whole pixels. The region is the segment's edge, not
    // its old image area, shrunk on each side: x 20 + 208 = 228, y 10 + 208 = 218, width 860 - 416
    // = 444, height 780 - 416 = 364. The s-curve must then use this same region.
    const int n = 10000 / 48;
    EXPECT_EQ(d.m_expInfo.getFirstValidSegment().img, imgt::Rect(20 + n, 10 + n, 900 - 40 - 2 * n, 800 - 20 - 2 * n));
    EXPECT_TRUE(cap->contains("Define s-curve roi: " + d.m_expInfo.getFirstValidSegment().img.toStr()));
}

TEST_F(Zyrex2PanCeph, PanRecordCarriesTheLevelsOfItsImage)
{
    Zyrex2FinishDevice d;
    olderPan(d, 400, 80, 1, 50, 350);
    d.calibration(1);
    d.logarithm(false);
    d.calibratePan(1, 1000, 1, false, false);
    const std::vector<std::string> recs = images("_PAN.Tif.txt");
    ASSERT_EQ(recs.size(), 1u);
    const std::string text = record(recs[0]);
    EXPECT_NE(d.clipHigh(), 0);
    // The space after the number is part of the search, so that a level of 123 in the record does
    // not pass for 12. The record must hold the levels the device really used, or reprocessing
    // from it would give a different picture.
    EXPECT_NE(text.find("m_clip_level_high_used=" + std::to_string(d.clipHigh()) + " "), std::string::npos);
    EXPECT_NE(text.find("m_gamma_used=1 "), std::string::npos);
    const std::vector<U16> px(d.rawPixels(), d.rawPixels() + 400 * 80);
    EXPECT_LE(*std::max_element(px.begin(), px.end()), 4095) << "levelled to 12 bits";
}

TEST_F(Zyrex2PanCeph, Z4CephOffOrWithoutSlice)
{
    Zyrex2FinishDevice d;
    z4Pan(d, 600, 400);
    d.ceph = true;
    // With calibration off, the z4 ceph path has to leave before it changes pixels or width.
    d.calibration(0);
    const std::vector<U16> before(d.rawPixels(), d.rawPixels() + 600 * 400);
    d.calibrateCeph(1, 110);
    EXPECT_TRUE(cap->contains("Calibration off, Z4 calbrateCeph() exits."));
    EXPECT_EQ(std::vector<U16>(d.rawPixels(), d.rawPixels() + 600 * 400), before);
    EXPECT_EQ(d.m_raw_width, 600);

    d.calibration(1);
    // Without a slice the stitch has no region to work on and is skipped, but the rest runs over
    // the full buffer and still saves an image and its record.
    d.m_expInfo.slices.clear();
    d.logarithm(true);
    d.calibrateCeph(1, 110);
    EXPECT_TRUE(cap->contains("No slice defined for z4-ceph image, using full image buffer instead."));
    EXPECT_TRUE(cap->contains("No slice defined, Z4 ceph stitching skipped."));
    EXPECT_EQ(images("_CEPH.Tif").size(), 2u);
}

TEST_F(Zyrex2PanCeph, Z4CephStitchFallsBackToTheBasicStitch)
{
    Zyrex2FinishDevice d;
    z4Pan(d, 600, 400);
    d.ceph = true;
    d.calibration(1);
    d.logarithm(true);
    // No overlap rows: the full stitch cannot run.
    d.m_cephOffsetX = 40;
    d.m_cephOffsetY = 0;
    d.m_cephYLowTop = 200;
    d.calibrateCeph(1, 110);
    EXPECT_TRUE(cap->contains("Trying to do basic-stitch."));
    EXPECT_TRUE(cap->contains("basic-cephstitch"));
    // The fallback stitch may change the image size, so raw and calibrated dimensions have to
    // agree again afterwards.
    EXPECT_EQ(d.m_raw_width, d.mode().nCalWidth);
    EXPECT_EQ(d.m_raw_height, d.mode().nCalHeight);
}

TEST_F(Zyrex2PanCeph, OlderProgram70NeverShiftsRows)
{
    // The two programs run on identical images, so a difference in the saved rows is due to the
    // program number.
    for (int program : {70, 71}) {
        SCOPED_TRACE(program);
        Zyrex2FinishDevice d;
        olderCeph(d);
        d.logarithm(true);
        // Capture the rows before any processing: the reprocess copy keeps them.
        d.calibrateCeph(0, program);
        const std::vector<std::string> tifs = images("_CEPH.Tif");
        ASSERT_FALSE(tifs.empty());
        imgt::ImageT2<U16> saved;
        // The list holds the image and its record in no assumed order, so the entry without .txt
        // is picked.
        ASSERT_EQ(imgt::io::loadImg(saved, tifs[0].find(".txt") == std::string::npos ? tifs[0] : tifs[1]),
                  imgt::io::Ok);
        // Row 10 belongs to the upper sensor. Unshifted, column 20 holds 21; moved 10 columns to
        // the right, it holds what was in column 10, which is 11.
        EXPECT_EQ(saved.at(20, 10), program == 70 ? 21 : 11) << "upper rows shifted right except for program 70";
        EXPECT_EQ(d.m_noCephStitch, program == 70);
        std::filesystem::remove_all(file("Images"));
        configure("");
    }
}

TEST_F(Zyrex2PanCeph, CephRecordCarriesTheLevelsOfItsImage)
{
    // The third generation keeps a record of every image.
    Zyrex2FinishDevice d;
    olderCeph(d, 9);
    d.logarithm(false);
    d.calibrateCeph(0, 71);
    const std::vector<std::string> recs = images("_CEPH.Tif.txt");
    ASSERT_EQ(recs.size(), 1u);
    const std::string text = record(recs[0]);
    EXPECT_NE(d.clipHigh(), 0);
    EXPECT_NE(text.find("m_clip_level_high_used=" + std::to_string(d.clipHigh()) + " "), std::string::npos);
    // The gamma is compared as a whole number, again with the closing space so that a longer
    // number cannot match.
    EXPECT_NE(text.find("m_gamma_used=" + std::to_string(static_cast<int>(d.gammaUsed())) + " "), std::string::npos);
}

// Out of memory on the way: the operation stops with its FATAL line and leaves the calibrated image
// as it was (the ceph halves already joined), with no reprocess copy.
TEST_F(Zyrex2PanCeph, AllocationFailuresLeaveTheCalibratedImage)
{
    // Each case lets memory run out at a different step and names the FATAL line expected from it.
    // The tag also selects which image is built and which calibration is called.
    struct Case {
        const char* what;
        int failures;
        const char* fatal;
        const char* tag;
    } cases[] = {
        {"pan record", 1, "Failed to alloc imInfo", "_PAN"},
        {"ceph record", 1, "imInfo alloc failed.", "_CEPH"},
        {"partial log table", 2, "Out Of Memory Error", "_PAN_PART"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Zyrex2FinishDevice d;
        if (std::string(c.tag) == "_CEPH")
            olderCeph(d);
        else
            olderPan(d, 400, 80, 1, 50, 350);
        d.calibration(1);
        d.logarithm(true);
        const std::vector<U16> before(d.rawPixels(), d.rawPixels() + d.m_raw_width * d.m_raw_height);
        // Armed just before the call, after the device and the comparison copy exist, so that
        // preparing the test does not use up the failures.
        vexil::vhdev::seam::failAllocations(c.failures);
        if (std::string(c.tag) == "_CEPH")
            d.calibrateCeph(0, 71);
        else if (std::string(c.tag) == "_PAN")
            d.calibratePan(1, 1000, 1, false, false);
        else
            d.PartialCalibratePan(100, 300, 1, 1000, 0, false, false);
        // Switched off at once; a failure still pending would otherwise hit the checks below or
        // the next case.
        vexil::vhdev::seam::failAllocations(0);
        EXPECT_TRUE(cap->contains(c.fatal));
        EXPECT_TRUE(images(std::string(c.tag) + ".Tif").empty());
        const std::vector<U16> after(d.rawPixels(), d.rawPixels() + d.m_raw_width * d.m_raw_height);
        // The ceph image cannot be compared as a whole, because its halves are joined before the
        // allocation fails. One pixel from each half is checked instead.
        if (std::string(c.tag) == "_CEPH") {
            // Upper rows moved right by the column offset, lower rows as they were: no log, no curve.
            EXPECT_EQ(d.raw(20, 10), 11);
            EXPECT_EQ(d.raw(20, 100), 21);
        } else {
            EXPECT_EQ(after, before);
        }
        configure("");
    }
}

} // namespace
