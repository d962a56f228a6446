/*
 * Checks Zyrex4Calibrator against synthetic exposures whose signal and dark terms are known from
 * CalImageBuilder, so expected pixels can be computed directly. Some tests call single steps, such
 * as classifying a raw image or decoding a calibration sequence. The others bind a calibrator to
 * the builder's pixels through prepare, run calibrateZyrex4 and inspect the same image, which that
 * call overwrites; a test that needs raw values therefore clones the image first.
 */
#include "sensor/calibration/zyrex4Calibrator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/CalImageBuilder.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using vexil::sensor::calibration::Calseq;
using vexil::sensor::calibration::CcdInfo;
using vexil::sensor::calibration::Zyrex4Calibrator;
using vexil::test::CalImageBuilder;
using Image = imgt::ImageT2<unsigned short>;

namespace {

class Z4Cal : public vexil::test::LoggedEnvTest {};

// A calibrator bound to the builder's pixels, every non-active row marked non-image, unit gains.
void prepare(Zyrex4Calibrator& cal, CalImageBuilder& b)
{
    ASSERT_EQ(cal.initVariables(b.calImage(), b.pixels()), 1);
    auto& states = cal.rowStates();
    states.assign(static_cast<std::size_t>(b.height()), 0);
    for (int y = 0; y < b.height(); ++y)
        states[static_cast<std::size_t>(y)] = b.isActive(y) ? 0 : 1;
    // The line maps relate result rows to the raw rows kept as image, so the row states are filled
    // in before them. Unit gains let a test predict pixels from signal and dark level alone.
    cal.calcLinemaps();
    cal.gains().assign(static_cast<std::size_t>(b.height()), 1.0f);
}

} // namespace

TEST(Z4CalModel, ClassifiesRawImages)
{
    // A refused image can still fill the outputs: post 12 returns -4 yet reports bin 1 and post
    // 256. The wanted zeros of the last case are not compared, as the -1 branch stops after the
    // CCD count.
    struct Case {
        const char* name;
        bool pan;
        int bin, post, rc, wantBin, wantPost;
        int extraZeroRow; // -1: none
    } cases[] = {
        {"pan bin 3", true, 3, 8, 0, 3, 8, -1},
        {"ceph bin 2", false, 2, 4, 0, 2, 4, -1},
        {"height 1548 is bin 2, not 3", true, 2, 0, 0, 2, 0, -1},
        {"post 12", true, 1, 12, -4, 1, 256, -1},
        {"three zeros in the last column", true, 3, 8, -1, 0, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalImageBuilder b(c.pan, c.bin, c.post, 8);
        b.build();
        // The image is 8 columns wide, so column 7 is the last. The extra zero raises the count to
        // 3, which comes back in ccdN together with -1.
        if (c.extraZeroRow >= 0)
            b.image().at(7, static_cast<unsigned long>(c.extraZeroRow)) = 0;
        int bin = 0, post = 0, ccdH = 0, ccdN = 0;
        bool pan = false;
        EXPECT_EQ(Zyrex4Calibrator::Z4_getImgAttr(b.image(), bin, post, pan, ccdH, ccdN), c.rc);
        if (c.rc == -1) {
            EXPECT_EQ(ccdN, 3);
            continue;
        }
        EXPECT_EQ(bin, c.wantBin);
        EXPECT_EQ(post, c.wantPost);
        EXPECT_EQ(pan, c.pan);
        EXPECT_EQ(ccdH, b.ccdH());
    }
}

TEST(Z4CalModel, DecodesCalibrationSequences)
{
    CalImageBuilder b(true, 3, 8, 400);
    // From column 100 on, phases of 50, 60, 45 and 55 columns cover 100-149, 150-209, 210-254 and
    // 255-309, 210 in all. The second is reported as SlowW and the last as NormW. The two runs
    // further left serve the failing calls below.
    b.calseq(100, 50, 60, 45, 55).calseqBits(0, 20).calseqBits(30, 60).build();
    Zyrex4Calibrator cal(true);
    ASSERT_EQ(cal.initVariables(b.calImage(), b.pixels()), 1);
    Calseq cs;
    // The search goes left from the fourth argument: 399 meets the sequence at 100-309, 99 the run
    // at 30-60 and 25 the run at 0-20. The last argument is the least window width, so 41 accepts
    // 55 and 60 while 56 rejects both codes of success because of the 55.
    EXPECT_EQ(cal.Z4_decodeCalseq(b.image(), b.ccdH(), cs, 399, 0, 41), 0);
    EXPECT_TRUE(cs.valid);
    EXPECT_EQ(cs.toStr(), "SeqW:210 (100-309), NormW: 55 (255-309), SlowW: 60 (150-209)");
    // Windows narrower than required.
    EXPECT_EQ(cal.Z4_decodeCalseq(b.image(), b.ccdH(), cs, 399, 0, 56), -11);
    EXPECT_TRUE(cs.found);
    EXPECT_FALSE(cs.valid);
    // A sequence without phases, and one whose active run reaches column 0.
    EXPECT_EQ(cal.Z4_decodeCalseq(b.image(), b.ccdH(), cs, 99, 0, 41), -2);
    EXPECT_EQ(cal.Z4_decodeCalseq(b.image(), b.ccdH(), cs, 25, 0, 41), -1);
    EXPECT_FALSE(cs.found);
}

TEST_F(Z4Cal, CompensatesDarkOffsetAndGain)
{
    CalImageBuilder b(true, 3, 8, 400);
    b.calseq(200, 50, 50, 50, 50);
    b.status(10, 10, 2);  // value shift 2
    b.status(20, 20, 3);  // shifted value beyond 18 bits
    // The builder adds 1 and the dark terms to this signal. Column 20 holds about 40000, and its
    // shift of 3 makes that about 320000, above the 18-bit limit of 262143; such a pixel comes out
    // as 0.
    b.signal = [&](int x, int y) {
        if (!b.exposed(x))
            return 0.0;
        if (x == 20)
            return 40000.0;
        if (x == 30)
            return -300.0; // below the dark level
        return 1000.0 + y;
    };
    b.build();
    const Image raw = b.image().cloneView();
    Zyrex4Calibrator cal(true);
    prepare(cal, b);
    const int row = 200; // an active row of CCD 1
    ASSERT_TRUE(b.isActive(row));
    cal.gains()[row] = 1.5f;
    ASSERT_EQ(cal.calibrateZyrex4(b.image(), 1), 0);

    EXPECT_NEAR(cal.darkK()[row], b.darkK, 1e-4);
    EXPECT_NEAR(cal.darkOffset()[row], b.darkOffset(row), 1e-3);
    EXPECT_NEAR(cal.elOffsets()[1], b.elOffsets[1], 1e-3);
    EXPECT_NEAR(b.image().at(5, row), (1 + 1000 + row) * 1.5, 1.0);
    const double dark = b.darkOffset(row) + b.darkK * b.tdiNormal + b.elOffsets[1];
    // The value shift of 2 multiplies the raw value by 4 before the dark level is taken off; the
    // gain comes last.
    EXPECT_NEAR(b.image().at(10, row), (raw.at(10, row) * 4.0 - dark) * 1.5, 1.0);
    EXPECT_EQ(b.image().at(20, row), 0);
    // The corrected value would be negative, and is held at 0 instead of wrapping round in the
    // unsigned pixel.
    EXPECT_EQ(b.image().at(30, row), 0);
    // Option 1 keeps the bookkeeping rows and the sequence columns.
    const int statusRow = b.rowOf(1, 3);
    EXPECT_EQ(b.image().at(7, statusRow), raw.at(7, statusRow));
    EXPECT_EQ(b.image().w(), 400);
    EXPECT_NEAR(b.image().at(300, row), 1.5, 1.0);
}

TEST_F(Z4Cal, FullCalibrationRemovesRowsAndSequences)
{
    CalImageBuilder b(true, 3, 8, 400);
    b.calseq(200, 50, 50, 50, 50);
    b.signal = [&](int x, int) { return b.exposed(x) ? 500.0 + x : 0.0; };
    b.build();
    Zyrex4Calibrator cal(true);
    prepare(cal, b);
    ASSERT_EQ(cal.calibrateZyrex4(b.image(), 0), 0);
    // Active rows are packed to the top, so their count is also the index of the first zeroed row.
    int imgRows = 0;
    for (int y = 0; y < b.height(); ++y)
        imgRows += b.isActive(y);
    // Columns of the only slice move right by the sequence's width; its old place becomes 0.
    for (int y : {0, imgRows / 2, imgRows - 1}) {
        EXPECT_EQ(b.image().at(150, y), 0);
        EXPECT_NEAR(b.image().at(205, y), 501 + 5, 1.0) << y;
        EXPECT_NEAR(b.image().at(399, y), 501 + 199, 1.0) << y;
    }
    EXPECT_EQ(b.image().at(300, imgRows), 0);
    EXPECT_EQ(b.image().at(300, b.height() - 1), 0);
}

TEST_F(Z4Cal, RemovesAdjacentSequencesLeftToRight)
{
    // Sequences of widths 40 and 30 without phases: their slices are skipped but still moved.
    CalImageBuilder b(true, 1, 8, 300);
    b.calseqBits(260, 299).calseqBits(150, 179);
    b.signal = [](int x, int) { return 100.0 + 10 * x; };
    b.build();
    const Image raw = b.image().cloneView();
    Zyrex4Calibrator cal(true);
    prepare(cal, b);
    ASSERT_EQ(cal.calibrateZyrex4(b.image(), 0), 0);
    ASSERT_EQ(cal.calpos().size(), 2u);
    // Sequences are listed from the right: entry 0 is 260-299, and its slice starts at 180, just
    // past the other sequence's last column 179.
    EXPECT_EQ(cal.calpos()[0].sliceStart, 180);
    EXPECT_EQ(cal.calpos()[1].sliceStart, 0);
    for (int j : {0, 700, 1500}) {
        // Columns 180-259 move right by 40 to 220-299, and columns 0-149 by both widths, 70, to
        // 70-219. The values equal the raw ones exactly because these slices are not calibrated.
        const unsigned long r = static_cast<unsigned long>(cal.lineMap()[static_cast<std::size_t>(j)]);
        for (int x = 0; x < 70; ++x)
            ASSERT_EQ(b.image().at(x, j), 0) << x;
        for (int x = 70; x < 220; ++x)
            ASSERT_EQ(b.image().at(x, j), raw.at(x - 70, r)) << x;
        for (int x = 220; x < 300; ++x)
            ASSERT_EQ(b.image().at(x, j), raw.at(x - 40, r)) << x;
    }
}

TEST_F(Z4Cal, ScalesBinnedDynamicsAbove16Bits)
{
    for (double peak : {70000.0, 60000.0}) {
        SCOPED_TRACE(peak);
        config("");
        CalImageBuilder b(true, 2, 8, 400);
        b.calseq(120, 70, 70, 70, 70);
        b.status(50, 50, 1);
        const int row = 100;
        const double dark = b.darkOffset(row) + b.darkK * b.tdiNormal + b.elOffsets[1];
        // A 16-bit pixel cannot hold 70000, so the value goes in halved. Subtracting what the
        // builder adds leaves (peak + dark) / 2 in the raw pixel, which the shift turns into peak
        // + dark.
        b.signal = [&](int x, int) {
            if (!b.exposed(x))
                return 0.0;
            // Column 50 is doubled by its value shift.
            return x == 50 ? (peak + dark) / 2 - (1 + b.elOffsets[1] + 100 + b.darkK * b.tdiNormal) : 30000.0;
        };
        b.darkOffset = [](int) { return 100.0; };
        b.build();
        Zyrex4Calibrator cal(true);
        prepare(cal, b);
        ASSERT_EQ(cal.calibrateZyrex4(b.image(), 1), 0);
        // Both pixels checked share one factor: for peak 70000 it is 65535 / 70000, about 0.936,
        // so the 30001 of column 10 drops to about 28087.
        const double f = peak > 65535 ? 65535 / peak : 1.0;
        EXPECT_NEAR(b.image().at(50, row), peak * f, 2.0);
        EXPECT_NEAR(b.image().at(10, row), 30001 * f, 2.0);
        if (peak > 65535)
            EXPECT_TRUE(cap->contains("Scaled dynamics from 17/18bit. max level was: 7000"));
        else
            EXPECT_TRUE(cap->contains("Dynamics was 16bit. max level was: 6000"));
    }
}

TEST(Z4CalFile, AdOffsetValue)
{
    // 1000 and 1040 at binning 2 give the same 87 as 250 and 260 at binning 1, since those offsets
    // are larger by 2 * 2.
    struct Case {
        std::vector<float> el;
        int bin;
        int want;
    } cases[] = {
        {{250, 260}, 1, 87}, {{20, 30}, 1, 100}, {{1000, 1040}, 2, 87}, {{0, 250}, 1, 101}, {{1874, 2000}, 1, 259},
    };
    for (const Case& c : cases) {
        CcdInfo info;
        info.ccdN = 2;
        EXPECT_EQ(Zyrex4Calibrator::calcADinitValueV2(info, c.bin, c.el), c.want) << c.el[0] << " bin " << c.bin;
    }
}

TEST_F(Z4Cal, ServiceHelpers)
{
    // Rows 0 .. 4 of a 3-column source with stride 4 from offset 1, shifted up by 1 into 3 rows.
    std::vector<unsigned short> src(20);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<unsigned short>(i);
    std::vector<unsigned short> dst(9, 0);
    // The first pixel comes from row 1, column 1, so from index 1 * 4 + 1 = 5; the last source row
    // is not needed.
    EXPECT_EQ(Zyrex4Calibrator::copyAndCropCephImage(src.data(), 4, 5, dst.data(), 3, 3, 1, 1), 1);
    EXPECT_EQ(dst, (std::vector<unsigned short>{5, 6, 7, 9, 10, 11, 13, 14, 15}));

    const std::string path = file("floats.txt");
    EXPECT_EQ(Zyrex4Calibrator::writeFloatsToFile(std::vector<float>{1.5f, -2}, path.c_str()), 0);
    EXPECT_EQ(vexil::test::readFile(path), "[0] =1.500000\n[1] =-2.000000\n");
    const short shorts[] = {7, -3};
    EXPECT_EQ(Zyrex4Calibrator::writeShortsToFile(shorts, 2, path.c_str()), 0);
    EXPECT_EQ(vexil::test::readFile(path), "[0] =7\n[1] =-3\n");
    EXPECT_EQ(Zyrex4Calibrator::writeShortsToFile(shorts, 2, file("no/dir.txt").c_str()), 0);
}
