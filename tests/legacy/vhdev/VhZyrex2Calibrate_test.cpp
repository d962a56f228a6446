/*
 * Runs the whole calibration of a Zyrex2 device on synthetic scans, for z4 sensors and for older
 * generations. A builder paints a raw image with known dark, signal and calibration sequences; the
 * test gives the device its geometry, the raw data and a calibration mode, then starts the
 * calibration. Mode 1 corrects the image, mode 2 looks for beams and mode 0 copies the pixels.
 * Corrected pixels are mostly read back from the raw buffer, because calibration works in place
 * and also moves rows, so a raw row must be translated through a line map before its result is
 * looked up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "legacy/vhdev/CalFiles.h"
#include "legacy/vhdev/OlderRaw.h"
#include "legacy/vhdev/Zyrex2TestDevice.h"
#include "sensor/z4/imgStream.h"
#include "sensor/z4/rawLayout.h"
#include "support/CalImageBuilder.h"

using vexil::test::CalImageBuilder;
using vexil::test::OlderRaw;
using vexil::test::Zyrex2TestDevice;

namespace {

class Zyrex2Calibrate : public vexil::test::Zyrex2Test {};

// Row states, line maps and unit gains of a z4 device without a calibration file.
void defaultRows(Zyrex2TestDevice& d)
{
    const std::size_t h = static_cast<std::size_t>(d.m_raw_height);
    // The three row tables need their full size first, since setDefaultRowstates writes into them
    // through bare pointers.
    d.m_RowStates.assign(h, 0);
    d.m_LineMap.assign(h, 0);
    d.m_LineMapNoncal.assign(h, 0);
    int count = 0;
    vexil::sensor::z4::setDefaultRowstates(d.m_RowStates.data(), d.m_LineMap.data(), d.m_LineMapNoncal.data(),
                                           d.m_raw_height, !d.ceph, d.m_binning, d.m_ccd_total_pixels, count);
    // Unit gains leave only the dark correction, so expected pixel values can be worked out by
    // hand.
    d.m_Gain.assign(h, 1.0f);
    d.mode().nCalHeight = static_cast<int16_t>(count);
}

// Compacted row of raw row y.
int imageRow(const Zyrex2TestDevice& d, int y) { return d.m_LineMapNoncal[static_cast<std::size_t>(y)]; }

TEST_F(Zyrex2Calibrate, NothingReceivedOrCalibrationOff)
{
    CalImageBuilder b(true, 3, 8, 300);
    b.build();
    Zyrex2TestDevice d;
    d.z4(300, 3, 8, false);
    d.setRaw(b.image());
    d.calibration(1);
    // The counter decides here, not the buffer: the raw image is loaded, but with zero columns the
    // calibration must stop before it touches a pixel.
    d.m_col_counter = 0;
    d.calibrate();
    EXPECT_TRUE(cap->contains("No columns received, calibration aborts."));
    for (int y : {0, 500, 1000})
        EXPECT_EQ(d.raw(150, y), b.image().at(150, static_cast<unsigned long>(y)));

    // With the column count restored, mode 0 has something to copy. Its result is read through
    // out(), whereas the corrected images in the other tests are read through raw().
    d.m_col_counter = 300;
    d.calibration(0);
    d.eepromRows = {0x8003, 5, 7};
    d.calibrate();
    EXPECT_EQ(d.dumps, 1);
    EXPECT_EQ(vexil::test::readFile("eepromDump.txt"), "49\n3\n0\n0\n0\n5\n7\n0\n0\n0\n");
    for (int y : {0, 500, 1000})
        EXPECT_EQ(d.out(150, y), b.image().at(150, static_cast<unsigned long>(y))) << "copied unchanged";
}

TEST_F(Zyrex2Calibrate, Z4PanScanBecomesAFlatCroppedImage)
{
    vexil::test::writeFile(file("4711.p3.cal"), vexil::test::calibratorFile(true));
    CalImageBuilder b(true, 3, 8, 1500);
    // Each sequence is 4 x 50 = 200 columns wide, here 1300 .. 1499 and 500 .. 699. The x-ray runs
    // cover 561 and 461 columns, together 1022, which is why the cropped width is expected between
    // 900 and 1100.
    b.calseq(1300, 50, 50, 50, 50).calseq(500, 50, 50, 50, 50).xray(720, 1280).xray(20, 480);
    b.build();
    Zyrex2TestDevice d;
    d.z4(1500, 3, 8, false);
    d.m_program = 1000;
    d.m_patientSize = 1;
    d.calibration(1);
    ASSERT_TRUE(d.load_calib_file(file("4711.p3.cal").c_str()));
    // Taken after the calibration file is loaded and before the run, to prove that calibrating
    // changes the width of the image but not its height.
    const int calH = d.mode().nCalHeight;
    d.setRaw(b.image());
    d.calibrate();
    EXPECT_TRUE(cap->contains("Zyrex4 calibration: all done."));
    EXPECT_TRUE(cap->contains("Calibrate done."));
    ASSERT_TRUE(d.m_expInfo.cropped);
    const int w = d.m_expInfo.rect.w();
    EXPECT_GT(w, 900);
    EXPECT_LT(w, 1100) << "the calibration sequences are cropped away";
    EXPECT_EQ(d.m_col_counter, w);
    EXPECT_EQ(d.m_cal_width, w);
    EXPECT_EQ(d.mode().nCalHeight, calH);
    EXPECT_EQ(d.m_div, 1.0);
    // The slices are packed at the right edge; the gains flatten the rows.
    for (int x : {1500 - 50, 1500 - w + 50}) {
        // Row 250 serves as reference for the column. The two columns lie 50 inside the right and
        // the left end of the packed image, so each slice is tested once, and four distant rows
        // must agree with the reference within 3 percent.
        const double ref = d.raw(x, 250);
        EXPECT_GT(ref, 1000);
        for (int y : {60, 420, 700, 900})
            EXPECT_NEAR(d.raw(x, y), ref, ref * 0.03) << x << "/" << y;
    }
    EXPECT_EQ(d.raw(1500 - w - 5, 300), 0) << "left of the packed slices";
}

TEST_F(Zyrex2Calibrate, Z4PanSlicesTakeTheUnitsOrder)
{
    vexil::test::writeFile(file("4711.p3.cal"), vexil::test::calibratorFile(true));
    CalImageBuilder b(true, 3, 8, 1500);
    b.calseq(1300, 50, 50, 50, 50).calseq(500, 50, 50, 50, 50).xray(720, 1280).xray(20, 480);
    // The signal rises by 3 per column and 1 per row. Without such a slope a slice that was moved
    // or shifted would look the same as one in its proper place.
    b.signal = [](int x, int y) { return 1000.0 + 3 * (x % 500) + y; };
    b.build();
    // The lambda returns nothing because ASSERT_TRUE needs a void function, and it fills a device
    // of the caller's so that both results can be compared afterwards. A failed load ends only the
    // lambda.
    auto run = [&](const std::vector<int>& order, Zyrex2TestDevice& d) {
        d.z4(1500, 3, 8, false);
        d.m_program = 1000;
        d.m_patientSize = 1;
        d.calibration(1);
        ASSERT_TRUE(d.load_calib_file(file("4711.p3.cal").c_str()));
        d.setRaw(b.image());
        d.m_sliceOrder = order;
        d.calibrate();
    };
    Zyrex2TestDevice packed, reordered;
    // An empty order gives the reference, packed at the right edge of the 1500 columns: slice 1
    // starts at 1500 - w0 - w1 and slice 0 at 1500 - w0. The order {1, 0} yields a buffer just w0
    // + w1 wide with slice 0 starting at 0 and slice 1 at w0.
    run({}, packed);
    run({1, 0}, reordered);
    ASSERT_EQ(packed.m_expInfo.slices.size(), 2u);
    const int w0 = packed.m_expInfo.slices[0].rect.w();
    const int w1 = packed.m_expInfo.slices[1].rect.w();
    ASSERT_EQ(reordered.m_raw_width, w0 + w1) << "the raw buffer is the reordered image";
    EXPECT_EQ(reordered.mode().nRawWidth, w0 + w1);
    EXPECT_EQ(reordered.mode().nCalWidth, w0 + w1);
    EXPECT_EQ(reordered.m_col_counter, w0 + w1);
    // The first, middle and last column of the slice are compared, so an error of one column at
    // either border is caught.
    for (int j : {0, w1 / 2, w1 - 1})
        EXPECT_EQ(reordered.raw(w0 + j, 300), packed.raw(1500 - w0 - w1 + j, 300)) << "slice 1 at the right";
    for (int j : {0, w0 - 1})
        EXPECT_EQ(reordered.raw(j, 300), packed.raw(1500 - w0 + j, 300)) << "slice 0 left of it";
}

TEST_F(Zyrex2Calibrate, Z4BeamCheckRecordsThreeBeams)
{
    CalImageBuilder b(true, 3, 8, 600);
    b.calseq(300, 50, 50, 50, 50).build();
    Zyrex2TestDevice d;
    d.z4(600, 3, 8, false);
    d.setRaw(b.image());
    // Fifth row from the end of the first CCD; the beam search reads its marks there.
    const int tdiRow = d.m_ccd_total_pixels - 5;
    // The marks go into the device's own buffer, so they must follow setRaw. The search runs from
    // the right: 250, 200 and 150 fill the three places, and the mark at 100 is left out.
    for (int x : {100, 150, 200, 250})
        d.rawRef(x, tdiRow) = 0xFFFF;
    d.calibration(2);
    ASSERT_TRUE(d.load_calib_file(""));
    d.calibrate();
    EXPECT_EQ(d.m_beamCount, 3);
    EXPECT_TRUE(cap->contains("Found zyrex4-beam[0]: raw xpos: 250."));
    EXPECT_TRUE(cap->contains("Found zyrex4-beam[2]: raw xpos: 150."));
    EXPECT_FALSE(cap->contains("raw xpos: 100."));
}

TEST_F(Zyrex2Calibrate, Z4OutOfRangeSamplesAndTheDynamicsScale)
{
    // Binning 2, 64 prescan rows (exact electronic offsets), one sequence in columns 100 .. 379.
    CalImageBuilder b(true, 2, 64, 400);
    b.calseq(100, 70, 70, 70, 70);
    b.status(390, 390, 2).status(391, 391, 3); // the samples of columns 390 and 391 count 4 and 8 times
    b.build();
    Zyrex2TestDevice d;
    d.z4(400, 2, 64, false);
    d.setRaw(b.image());
    defaultRows(d);
    d.calibration(1);
    const int ccdH = d.m_ccd_total_pixels;
    // A raw row of CCD 0 (electronic offset 250) whose dark offset is 102: corrected to 2 x 65535.
    int y = ccdH + 300;
    // The builder's dark offset is 100 + y % 7, so a remainder of 2 gives the 102 used below. At
    // most six steps are needed.
    while (y % 7 != 2)
        ++y;
    ASSERT_TRUE(vexil::CVhZyrex2::Z4_isImageRow(y, ccdH, 64 + 6));
    // Dark slope times integration time, plus dark offset, plus electronic offset: 50 + 102 + 250
    // = 402.
    const double dark = 0.25 * 200 + 102 + 250;
    // The stored sample is (131070 + 402) / 4 = 32868. Counted four times and freed of its dark it
    // gives 131070, exactly twice the 16-bit maximum, which forces the divisor 2 and ends at
    // 65535.
    d.rawRef(390, y) = static_cast<unsigned short>((131070 + dark) / 4);
    d.rawRef(391, y) = 40000; // x 8 lies beyond the sensor's range
    int calH = -1;
    ASSERT_EQ(d.Z4_calibrate(false, calH), 0);
    EXPECT_EQ(calH, d.mode().nCalHeight);
    EXPECT_DOUBLE_EQ(d.m_div, 2.0);
    // Calibration has compacted the rows by now, so the result of raw row y has to be looked up at
    // its new place.
    const int m = imageRow(d, y);
    EXPECT_EQ(d.raw(390, m), 65535);
    EXPECT_EQ(d.raw(391, m), 0);
    // Every other pixel is halved, rounded to nearest: its corrected value is the signal plus one.
    const int level = static_cast<int>(dark);
    // Columns on both sides of the two outliers and one far to the left: the divisor applies to
    // the whole image, not just to the pixels that exceeded 16 bits.
    for (int x : {50, 385, 399}) {
        const int v = b.image().at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) - level;
        EXPECT_EQ(d.raw(x, m), static_cast<int>(v * 0.5 + 0.5)) << x;
    }
    EXPECT_TRUE(cap->contains("Scaled dynamics to 16bit. max level was: 131070.0"));
}

TEST_F(Zyrex2Calibrate, Z4ScansThatCannotBeCalibrated)
{
    CalImageBuilder b(true, 3, 8, 300);
    b.build(); // no calibration sequence at all
    Zyrex2TestDevice d;
    d.z4(300, 3, 8, false);
    d.setRaw(b.image());
    defaultRows(d);
    d.calibration(1);
    int calH = 0;
    // A missing sequence is only logged. The call still returns 0 and compacts the rows, hence the
    // lookup through imageRow, but the pixel values stay uncorrected.
    EXPECT_EQ(d.Z4_calibrate(false, calH), 0);
    EXPECT_TRUE(cap->contains("Z4_calcDarkCurrent(): no calseq found, err: -2. "));
    const int y = 400;
    EXPECT_EQ(d.raw(150, imageRow(d, y)), b.image().at(150, static_cast<unsigned long>(y))) << "left as it was";

    // The first run moved the rows, so the raw image is loaded again. One extra pixel per CCD then
    // makes the height no multiple of the CCD height; the call returns -1 before moving anything,
    // and row y is read directly.
    d.setRaw(b.image());
    d.m_ccd_total_pixels += 1;
    EXPECT_EQ(d.Z4_calibrate(false, calH), -1);
    EXPECT_TRUE(cap->contains("Invalid (imgH % ccdH) = 525."));
    EXPECT_EQ(d.raw(150, y), b.image().at(150, static_cast<unsigned long>(y)));
}

// ---- Older generations

// An older pan sensor of 2 CCDs of 60 rows, 300 columns, unit gains and no dark; the prescan rows at
// both ends of each CCD (status and time rows among them) are not image rows. Pixels from fn in the
// columns left of the offset and dark-tail windows (below 160), integration time 100 everywhere.
struct Older {
    Zyrex2TestDevice d;
    OlderRaw raw{300, 60, 2};

    Older(int bin = 2)
    {
        d.older(300, bin, 60, 2, false);
        d.calibration(1);
        const std::size_t h = 120;
        d.m_Gain.assign(h, 1.0f);
        d.m_darkOffset.assign(h, 0.0f);
        d.m_RowStates.assign(h, 0);
        const int pre = d.m_ccd_prescan_pixels;
        // The remainder is the row within its CCD. With 6 prescan rows at binning 2, rows 0 .. 5
        // and 54 .. 59 of each CCD get bit 0 and 48 image rows remain.
        for (std::size_t i = 0; i < h; ++i)
            if (static_cast<int>(i % 60) < pre || static_cast<int>(i % 60) >= 60 - pre)
                d.m_RowStates[i] = 1;
    }
    // The image rows' line map and count from the states.
    void maps()
    {
        // Maps a compacted row to its raw row, the opposite direction of the z4 lookup above. Only
        // bit 0 removes a row; states 2 and 4 keep their place. With the default states, compacted
        // row 0 is raw row 6 and compacted row 48 is raw row 66.
        d.m_LineMap.assign(120, 0);
        int k = 0;
        for (int i = 0; i < 120; ++i)
            if (!(d.m_RowStates[static_cast<std::size_t>(i)] & 1))
                d.m_LineMap[static_cast<std::size_t>(k++)] = i;
        d.mode().nCalHeight = static_cast<int16_t>(k);
    }
    void run(const std::function<double(int, int)>& fn, int x1 = 159)
    {
        // Row states must be changed before this call, because maps() derives the line map and the
        // height from them. The same time in each column keeps the integration time out of the
        // expected values.
        raw.pixels(0, x1, fn).times(0, 299, 100);
        d.setRaw(raw.image());
        maps();
        d.calibrate();
    }
    // Pixel of raw row y after the compaction.
    int out(int x, int y) const
    {
        const auto& map = d.m_LineMap;
        // Searches the map backwards. A raw row that is not in the image is not found and gives
        // nCalHeight, a row past the image, so callers must ask for image rows only.
        const int m = static_cast<int>(std::find(map.begin(), map.begin() + d.mode().nCalHeight, y) - map.begin());
        return d.raw(x, m);
    }
};

TEST_F(Zyrex2Calibrate, OlderRowsAreCompactedBlankedInterpolatedAndClipped)
{
    Older o;
    // State 1 removes a row, 2 blanks it and 4 has it interpolated, so just one row is missing
    // from the height of 2 * 48.
    o.d.m_RowStates[10] = 1;
    o.d.m_RowStates[20] = 2;
    o.d.m_RowStates[30] = 4;
    o.run([](int x, int y) { return x == 100 && y == 40 ? 30000.0 : 1001.0 + 10 * y; });
    EXPECT_EQ(o.d.mode().nCalHeight, 2 * 48 - 1);
    EXPECT_EQ(o.d.raw(10, 0), 1000 + 60) << "the first image row";
    // Compacted rows 0 to 3 are raw rows 6 to 9; with row 10 gone, row 4 is raw row 11.
    EXPECT_EQ(o.d.raw(10, 4), 1000 + 110) << "raw row 10 left the image";
    EXPECT_EQ(o.out(10, 20), 0) << "blanked";
    EXPECT_EQ(o.out(10, 30), (1000 + 290 + 1000 + 310) / 2) << "between its neighbours";
    EXPECT_EQ(o.out(100, 40), 0x3FFF) << "above the saturation limit";
}

TEST_F(Zyrex2Calibrate, OlderDynamicsAboveSixteenBitsAreDivided)
{
    Older o;
    o.d.m_AGCEnabled = 1;
    o.d.m_agcCalLoaded = true;
    o.d.m_Gain2.assign(120, 1.0f);
    o.d.m_darkOffset2.assign(120, 0.0f);
    // The bright pixel becomes (65535 - 1) * 3 = 196602. The divisor taken is 4, a power of two,
    // although 3 would just fit, and it applies to rows with unit gain as well.
    o.d.m_Gain[20] = 3.0f;
    o.run([](int x, int y) { return x == 50 && y == 20 ? 65535.0 : 1001.0; });
    EXPECT_TRUE(cap->contains("Dynamic range > 16-bit, max = 196602"));
    EXPECT_DOUBLE_EQ(o.d.m_div, 4.0);
    EXPECT_EQ(o.out(50, 20), 196602 / 4);
    EXPECT_EQ(o.out(60, 20), 3000 / 4);
    EXPECT_EQ(o.out(60, 21), 1000 / 4);
    EXPECT_EQ(o.out(60, 70), 1000 / 4);
}

TEST_F(Zyrex2Calibrate, OlderAgcLimitsAndBlankedTail)
{
    // Test-sequence length and tail from the status words; columns outside the offset and dark windows
    // that the sequences place, one inside the blanked tail and one left of it.
    struct Case {
        int len, tail, blank, blanked, kept;
    } cases[] = {{50, 10, 120, 290, 179}, {60, 10, 16, 290, 229}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len + c.tail);
        Older o(3);
        o.d.m_AGCEnabled = 1;
        o.raw.status(300 - c.tail - c.len, 300 - c.tail - 1, 0x4000);
        auto level = [](int, int) { return 1001.0; };
        // Both columns get the same level, so the 0 at the first and the 1000 at the second can
        // only come from blanking.
        o.raw.pixels(c.blanked, c.blanked, level).pixels(c.kept, c.kept, level);
        o.run(level);
        EXPECT_EQ(o.d.m_testSeqLen, static_cast<unsigned>(c.len));
        EXPECT_EQ(o.d.m_saturationLimit, 2 * 0x3FFF) << "binning 3 with 2 CCDs doubles";
        EXPECT_EQ(o.d.m_maxLevel, 2 * 0x3FFF);
        EXPECT_EQ(o.out(c.blanked, 30), 0);
        EXPECT_EQ(o.out(c.kept, 30), 1000);
        // In the second case this is column 283, outside the blanked tail but never painted by the
        // test, so 0 is expected there too.
        EXPECT_EQ(o.out(300 - c.blank - 1, 30), c.blank == 120 ? 1000 : 0);
    }
}

TEST_F(Zyrex2Calibrate, OlderBeamCheckRecordsThreeBeams)
{
    Older o;
    o.d.calibration(2);
    o.raw.pixels(0, 299, [](int, int) { return 1001.0; });
    // The steps are written out instead of calling run(), which would set the times of all 300
    // columns again and wipe out the marks placed in the time row below.
    o.raw.times(0, 299, 100);
    for (int x : {100, 150, 200, 250})
        o.raw.at(x, o.raw.timeRow()) = 0;
    o.d.setRaw(o.raw.image());
    o.maps();
    o.d.calibrate();
    EXPECT_EQ(o.d.m_beamCount, 3);
    // Recorded from right to left; the mark at column 100 comes fourth and is dropped.
    EXPECT_EQ(std::vector<int>(o.d.m_beamX, o.d.m_beamX + 3), std::vector<int>({250, 200, 150}));
}

} // namespace
