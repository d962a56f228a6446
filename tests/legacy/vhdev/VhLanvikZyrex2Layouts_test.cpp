// The older unit's pan program layouts, the end of multi-exposure programs and the final crops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/LanvikTest.h"

namespace {

using vexil::test::CephProbe;
using vexil::test::PanProbe;

class LanvikLayout : public vexil::test::LanvikTest {
protected:
    // Mode 2 (binning 2, 4848 x 2112); raw column x holds x + 1 in every row, n columns received.
    void sweep(PanProbe& d, int program, int n, int formula = 0, int base = 1, bool later = false)
    {
        // Page faults of fresh 20 MB buffers are slow here: a probe keeps its buffers.
        if (!d.m_psTmpImage)
            d.prepare(2, 0, later);
        if (!later)
            d.m_exposuresDone = 0;
        d.m_finishResult = -1;
        d.fillColumns([base](int x) { return x + base; });
        d.m_unitFlags = 0;
        d.m_unitProgram = program;
        d.m_formula = static_cast<uint8_t>(formula);
        d.m_col_counter = n;
    }
    // Temporary columns [to, to + len) hold raw columns [from, from + len).
    static void expectPlaced(const PanProbe& d, int to, int from, int len)
    {
        for (int i = 0; i < len; ++i)
            for (int y : {0, 1000, 2111})
                ASSERT_EQ(d.tmp(to + i, y), from + i + 1) << "column " << to + i << " row " << y;
    }
};

TEST_F(LanvikLayout, CuttingLayoutsJoinTheExposedSegments)
{
    PanProbe d;
    // Program 30, formula 40, full sweep: (2240, 2200) and (5440, 2200) at binning 2.
    sweep(d, 30, 4848, 40);
    ASSERT_TRUE(d.placeProgramLayout());
    EXPECT_EQ(d.m_col_counter, 2200);
    expectPlaced(d, 0, 1120, 1100);
    expectPlaced(d, 1100, 2720, 1100);

    // Program 50 with its first segment cut to 312 columns: 312 + 3640 / 2.
    sweep(d, 50, 3000);
    ASSERT_TRUE(d.placeProgramLayout());
    EXPECT_EQ(d.m_col_counter, 312 + 1820);
    expectPlaced(d, 0, 4848 - 3000, 312);
    expectPlaced(d, 312, 2800, 1820);

    // Program 60 that just reached its third segment: that one only, whole.
    sweep(d, 60, 4848 - 3640);
    ASSERT_TRUE(d.placeProgramLayout());
    EXPECT_EQ(d.m_col_counter, 860);
    expectPlaced(d, 0, 3640, 860);

    // Nothing of any segment received: nothing placed.
    sweep(d, 60, 100);
    ASSERT_TRUE(d.placeProgramLayout());
    EXPECT_EQ(d.m_col_counter, 0);
}

TEST_F(LanvikLayout, CropLayoutsDropTheTailAndADarkTop)
{
    PanProbe d;
    sweep(d, 0, 3000);
    ASSERT_TRUE(d.placeProgramLayout());
    EXPECT_EQ(d.m_col_counter, 3000 - 240);
    expectPlaced(d, 0, 4848 - 3000, 3000 - 240);

    // Bit 0x40 with rows 100..199 dark: the image moves up by 330 rows for this capture only.
    sweep(d, 20, 3000);
    d.m_unitFlags = 0x40;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < d.m_raw_width; ++x)
            d.rawRef(x, y) = static_cast<unsigned short>(y < 200 ? 10 : 500 + y);
    ASSERT_TRUE(d.placeProgramLayout());
    EXPECT_EQ(d.m_col_counter, 3000 - 640);
    EXPECT_EQ(d.tmp(0, 0), 500 + 330);
    EXPECT_EQ(d.m_modeTable[2].nCalHeight, 2064 - 330);
}

TEST_F(LanvikLayout, MultiExposureProgramsComposeTheirExposures)
{
    // Program 10 in calibration mode 1: the first finish is unfinished, the second composes four
    // segments with the new exposure's two in the middle.
    PanProbe d;
    sweep(d, 10, 4848);
    d.m_bCalibrationOn = 1;
    d.m_unitFlags = 0x02;
    EXPECT_EQ(d.finishGrabbing(), VEXIL_IMAGE_UNFINISHED);
    EXPECT_EQ(d.m_exposuresDone, 1);
    EXPECT_EQ(d.m_col_counter, 1920);
    // The first exposure's segments as the finish left them (calibrated).
    std::vector<unsigned short> first;
    for (int x = 0; x < 1920; ++x) {
        first.push_back(d.tmp(x, 500));
    }
    sweep(d, 10, 4848, 0, 20001, true);
    ASSERT_TRUE(d.placeProgramLayout());
    EXPECT_EQ(d.m_col_counter, 1920);
    for (int x = 0; x < 960; ++x) {
        ASSERT_EQ(d.tmp(x, 500), first[x]) << "first exposure, first segment";
        ASSERT_EQ(d.tmp(960 + x, 500), 400 + x + 20001) << "second exposure, first segment";
        ASSERT_EQ(d.tmp(1920 + x, 500), 3640 + x + 20001) << "second exposure, second segment";
        ASSERT_EQ(d.tmp(2880 + x, 500), first[960 + x]) << "first exposure, second segment, moved";
    }

    // Program 51 finished after its second exposure: two parts, reported as program 50.
    PanProbe p;
    sweep(p, 51, 4848);
    p.m_bCalibrationOn = 1;
    p.m_unitFlags = 0x02;
    EXPECT_EQ(p.finishGrabbing(), VEXIL_IMAGE_UNFINISHED);
    sweep(p, 51, 4848, 0, 1, true);
    p.m_bCalibrationOn = 1;
    EXPECT_EQ(p.finishGrabbing(), VEXIL_OK);
    EXPECT_EQ(p.m_parts, 2);
    EXPECT_EQ(p.m_unitProgram, 50);
    EXPECT_EQ(p.finishGrabbing(), VEXIL_OK) << "a second finish leaves the image as it is";
}

TEST_F(LanvikLayout, FinalCropsCutTheProgramsWidth)
{
    CephProbe c;
    c.prepare(2);
    c.fillColumns([](int x) { return x + 1; });
    c.m_cal_width = 4848;
    c.m_cephProgram = 5;
    short w = 0, h = 0;
    ASSERT_EQ(c.remove_borders_from_image(&w, &h), 0);
    EXPECT_EQ(w, 2916);
    EXPECT_EQ(h, 4224);
    EXPECT_EQ(c.tmp(0, 0), 169) << "from column 168";
    EXPECT_EQ(c.m_psTmpImage[static_cast<std::size_t>(1) * 2916 + 2915], 168 + 2915 + 1);

    // The pan keeps the columns of all exposures, up to the configured width limit.
    PanProbe p;
    sweep(p, 0, 3000);
    p.m_cal_width = 4848;
    p.m_totalWidth = 2760;
    ASSERT_EQ(p.remove_borders_from_image(&w, &h), 0);
    EXPECT_EQ(w, 2760);
    EXPECT_EQ(h, 2064);
}

TEST_F(LanvikLayout, PanFinalCropKeepsTheWidthLimitAndDropsTheTopOnFlag0x20)
{
    // The limit is configured at binning 4 and counts only between 3/4 of 2424 and 2424; the
    // columns beyond it are cut on the left (the first ones of the sweep).
    const struct {
        const char* ini;
        int total, width, left;
    } cases[] = {
        {"", 4500, 4500, 0},
        {"[ZYREX2_P]\nImageWidthLimitation = 2000\n", 4500, 4000, 500},
        {"[ZYREX2_P]\nImageWidthLimitation = 2000\n", 3900, 3900, 0},
        {"[ZYREX2_P]\nImageWidthLimitation = 1000\n", 4500, 4500, 0},
    };
    PanProbe p;
    for (const auto& c : cases) {
        config(c.ini);
        sweep(p, 0, 4848);
        p.m_cal_width = 4848;
        p.m_totalWidth = c.total;
        short w = 0, h = 0;
        ASSERT_EQ(p.remove_borders_from_image(&w, &h), 0);
        EXPECT_EQ(w, c.width) << c.ini;
        EXPECT_EQ(h, 2064);
        EXPECT_EQ(p.m_psTmpImage[0], c.left + 1) << c.ini;
        EXPECT_EQ(p.m_psTmpImage[static_cast<std::size_t>(2) * w + w - 1], c.left + c.width) << c.ini;
        EXPECT_EQ(cap->contains("Image width limitation 4000 (4500)"), c.left > 0) << c.ini;
    }

    // Flag 0x20: the top 660 / binning rows go; the height is the calibrated one less them.
    config("");
    sweep(p, 0, 4848);
    for (int y = 0; y < 2112; ++y)
        p.rawRef(10, y) = static_cast<unsigned short>(y + 7);
    p.m_cal_width = 4848;
    p.m_totalWidth = 4848;
    p.m_unitFlags = 0x20;
    short w = 0, h = 0;
    ASSERT_EQ(p.remove_borders_from_image(&w, &h), 0);
    EXPECT_EQ(w, 4848);
    EXPECT_EQ(h, 2064 - 330);
    for (int y : {0, 1, 1000, 1733})
        EXPECT_EQ(p.m_psTmpImage[static_cast<std::size_t>(y) * 4848 + 10], y + 330 + 7) << y;
}

} // namespace
