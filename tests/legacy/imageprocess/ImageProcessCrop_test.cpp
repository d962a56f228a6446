/*
 * Checks how the useful columns and rows of a raw X-ray image are chosen and cut out. The static
 * limit functions are called directly with plain numbers. The operations on a working image run on
 * a small synthetic capture, whose pixels, sizes and metadata record are built together. Such a
 * test paints pixels or edits the record first, calls one operation, and then compares the limits,
 * the record or the cropped output. Where messages are checked, the log capture is created before
 * the calls that write them.
 */
#include "legacy/imageprocess/ImageProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/imageprocess/ImageInfo.h"
#include "support/LogCapture.h"

using namespace vexil;

namespace {

using Pixels = std::vector<unsigned short>;

class CroppingTest : public vexil::test::EnvTempDirTest {};

TEST(CroppingTables, SegmentMasksCountBlackSegmentsFromEitherEnd)
{
    // Bits 0 to 4 stand for the five segments. The left count runs up from bit 0 and the right
    // count down from bit 4, each stopping at the first clear bit: 0x18 has bits 3 and 4 set, so
    // left is 0 and right is 2. Bits above 4, as in 0x3E0, count for nothing.
    const struct {
        int mask, left, right;
    } cases[] = {{0x07, 3, 0}, {0x1F, 5, 5}, {0x11, 1, 1}, {0x00, 0, 0}, {0x18, 0, 2}, {0x3E0, 0, 0}};
    for (const auto& c : cases) {
        int l = -1, r = -1;
        EXPECT_EQ(ImageProcess::Z3_decodeSegmX(c.mask, l, r), 0);
        EXPECT_EQ(l, c.left) << c.mask;
        EXPECT_EQ(r, c.right) << c.mask;
    }
}

TEST(CroppingTables, PanoramicLimits)
{
    using Table = int (*)(int, int, int, int, int&, int&);
    // The start is bufW - colN plus a cut for the black segments on the left, and the end is bufW
    // - 1 less a cut for those on the right. With 9000 and 8000 and mask 0x03 that is 1000 + 3132.
    // The case with 2000 columns expects 1999, so its end stays on the last column.
    const struct {
        const char* name;
        Table table;
        int mask, binning, bufW, colN, from, to;
    } cases[] = {
        {"cor", ImageProcess::Z3Cor_getPanFromTo, 0, 1, 9000, 8512, 488, 8739},
        {"cor narrow", ImageProcess::Z3Cor_getPanFromTo, 0, 1, 9000, 8000, 1000, 8739},
        {"cor two left", ImageProcess::Z3Cor_getPanFromTo, 0x03, 1, 9000, 8000, 1000 + 3132, 8739},
        {"cor four right", ImageProcess::Z3Cor_getPanFromTo, 0x1E, 1, 9000, 8512, 488, 8999 - 7864},
        {"orvex child bin 2", ImageProcess::Z3Orvex_getPanFromTo_child, 0, 2, 5000, 4270, 730 + 240, 4999 - 364},
        {"orvex adult", ImageProcess::Z3Orvex_getPanFromTo, 0x01, 1, 9000, 8716, 284 + 1432, 8999 - 256},
        {"right beyond the image", ImageProcess::Z3Orvex_getPanFromTo, 0x10, 1, 2000, 1000, 1000, 1999},
        {"orvex bitewing", ImageProcess::Z3Orvex_getBWFromTo, 0x18, 1, 9000, 8000, 1800, 8999 - 920},
    };
    for (const auto& c : cases) {
        int from = 0, to = 0;
        EXPECT_EQ(c.table(c.mask, c.binning, c.bufW, c.colN, from, to), 0) << c.name;
        EXPECT_EQ(from, c.from) << c.name;
        EXPECT_EQ(to, c.to) << c.name;
    }
}

TEST_F(CroppingTest, UnusableArgumentsFailWithTheirCodes)
{
    vexil::test::LogCapture log(dir());
    int from = 0, to = 0;
    EXPECT_EQ(ImageProcess::Z3Cor_getPanFromTo(0, 1, 9000, 0, from, to), -1);
    EXPECT_TRUE(log.contains("Invalid args: colN: 0, bufW: 9000."));
    // The 8512 columns asked for do not fit a buffer of 8000, which would put the start at -512.
    EXPECT_EQ(ImageProcess::Z3Cor_getPanFromTo(0, 1, 8000, 8512, from, to), -1);
    EXPECT_EQ(ImageProcess::Z3Cor_getPanFromTo(0, 0, 9000, 8512, from, to), -1); // no division by 0
    // A black segment count can be anything from 0 to 5, so a limit list needs six entries. The
    // first list here has five and is refused with a code of its own.
    EXPECT_EQ(ImageProcess::Z3_getPanFromTo(0, 1, 9000, 8512, 8512, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4, 5}, from, to),
              -2);
    EXPECT_TRUE(log.contains("Not enough limits: 5, 6."));

    // A failing table leaves the full range.
    int width = 0;
    EXPECT_EQ(ImageProcess::getHorizCropping(8000, 8512, 1000, 0, 0, 1, 0, 1, false, from, width), -1);
    // The start is still bufW - colN, here 8000 - 8512, and can be negative. The return code has
    // to be looked at before the range is used as an index.
    EXPECT_EQ(from, -512);
    EXPECT_EQ(width, 8512);
    EXPECT_TRUE(log.contains("FAILED to resolve to/from err: -1. segmX: 0, bin: 1, wImg: 8000, colCnt: 8512."));
}

TEST_F(CroppingTest, HorizontalCroppingByProgramAndChassis)
{
    vexil::test::LogCapture log(dir());
    // The width is to + 1 - from, because the end column is inclusive. The plain bitewing and ceph
    // cases return the full column range, even with a mask set; the layer flag makes the bitewing
    // mask count. The older chassis case starts at 9000 - 5228 = 3772 and adds the same 896 cut
    // that the next test expects for mask 1.
    const struct {
        const char* name;
        int bufW, colN, program, mask, chassis, patient, jaw, binning;
        bool layer;
        int from, width;
    } cases[] = {
        {"cor pan", 9000, 8512, 1000, 0, 1, 1, 0, 1, false, 488, 8739 + 1 - 488},
        {"orvex child pan", 5000, 4270, 2000, 0, 0, 0, 0, 2, false, 970, 4635 + 1 - 970},
        {"bitewing", 9000, 8000, 4000, 0x18, 0, 1, 0, 1, false, 1000, 8000},
        {"ceph", 9000, 8000, 110, 0, 1, 1, 0, 1, false, 1000, 8000},
        {"layer bitewing", 3000, 1000, 4000, 0x1C, 0, 1, 0, 1, true, 2395, 2999 + 1 - 2395},
        {"layer bitewing cor", 4000, 2000, 4000, 0x07, 1, 0, 2, 1, true, 2700, 3370 + 1 - 2700},
        {"layer pan orvex", 9000, 8512, 1000, 0, 0, 1, 0, 1, true, 488 + 320, 8999 - 400 + 1 - 808},
        {"older chassis", 9000, 5228, 1000, 1, 2, 1, 0, 1, false, 3772 + 896, 4104},
    };
    for (const auto& c : cases) {
        int from = -1, width = -1;
        EXPECT_EQ(ImageProcess::getHorizCropping(c.bufW, c.colN, c.program, c.mask, c.chassis, c.patient, c.jaw,
                                                 c.binning, c.layer, from, width),
                  0)
            << c.name;
        EXPECT_EQ(from, c.from) << c.name;
        EXPECT_EQ(width, c.width) << c.name;
    }
    // The log spans all the cases, so these are totals: one case needs its end corrected and none
    // its start. A changed limit that pushes another case out of its image shows up here.
    EXPECT_EQ(log.count("Validating needed to fix 'to'."), 1);
    EXPECT_EQ(log.count("Validating needed to fix 'from'."), 0);
}

TEST(CroppingTables, OlderChassisCutsSharesOfTheWidth)
{
    // The shares are taken from a reduced width: 5000 for 5228 columns, and 2500 for 2614 columns
    // at binning 2. The width loses the cuts of both ends, so mask 29 (bit 0 set, bits 2 to 4 set)
    // gives 5000 - 888 - 2664 = 1448. Masks with all five segments black cut nothing, just like
    // mask 0.
    const struct {
        int mask, chassis, colN, binning, cut, width;
    } cases[] = {
        {1, 0, 5228, 1, 896, 4104},               // (5000 - 520) / 5
        {1, 1, 5228, 1, 460, 4540},               // 0.1 x (5000 - 400)
        {29, 0, 5228, 1, 888, 5000 - 3552},       // (5000 - 560) / 5, 4 x that / 5
        {27, 1, 5228, 1, 1688, 5000 - 3376},      // 0.367 x 4600, 0.734 x 4600
        {16, 0, 5228, 1, 0, 5000 - 896},          // the end only
        {7, 0, 2614, 2, 1380, 2500 - 1380},      // binning 2: w 2500, q400 2300
        {0, 0, 5228, 1, 0, 5000},
        {31, 1, 5228, 1, 0, 5000},
        {65535, 1, 5228, 1, 0, 5000},
    };
    for (const auto& c : cases) {
        // A start other than 0 shows that the cut is added to the value passed in and does not
        // replace it.
        int from = 100, width = -1;
        EXPECT_EQ(ImageProcess::getHorizCroppingLegacy(0, c.colN, 1000, c.mask, c.chassis, 1, 0, c.binning, false,
                                                       from, width),
                  0);
        EXPECT_EQ(from, 100 + c.cut) << c.mask << "/" << c.chassis;
        EXPECT_EQ(width, c.width) << c.mask << "/" << c.chassis;
    }
}

// ---- Working image operations

struct Capture {
    ImageProcess ip;
    // The pixels belong to this vector. Resizing it would leave ip with an address that is no
    // longer valid.
    Pixels px;

    Capture(int w, int h, unsigned short value = 0) : px(static_cast<std::size_t>(w) * h, value)
    {
        ip.info = std::make_unique<ImageInfo>();
        ip.info->m_binning = 1;
        // ramp() and fill() use m_raw_width as the row length, so a test that changes it has to
        // paint the pixels first.
        ip.info->m_raw_width = w;
        ip.info->raw_width = w;
        ip.info->raw_height = h;
        ip.info->cal_width = w;
        ip.info->cal_height = h;
        ip.info->img_size = {w, h};
        // Passes the address and not a copy: the tests call ramp() and fill() after construction
        // and ip sees the new values.
        ip.setWorkingImage(px.data(), px.size());
    }
    ImageInfo& info() { return *ip.info; }
    // Each pixel's value is its column plus 1000 x its row.
    void ramp()
    {
        // The column can be read back from a value while rows are shorter than 1000. From row 66
        // on the values wrap at 65536, which expected values have to follow.
        const int w = info().m_raw_width;
        for (std::size_t i = 0; i < px.size(); ++i)
            px[i] = static_cast<unsigned short>(i % w + 1000 * (i / w));
    }
    void fill(int x0, int x1, int y0, int y1, unsigned short v)
    {
        // x1 and y1 are exclusive, and nothing is clipped, so the caller has to stay inside the
        // image.
        const int w = info().m_raw_width;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                px[static_cast<std::size_t>(y) * w + x] = v;
    }
};

TEST_F(CroppingTest, LanvikSegmentsFromTheExposure)
{
    vexil::test::LogCapture log(dir());
    Capture c(8000, 30);
    c.fill(4000, 4520, 10, 20, 1000); // only segment 2 is exposed
    int from = 0, to = 7999;
    c.ip.detectLanvikSegmentsAndFindFirst(&from, &to, 1);
    EXPECT_EQ(from, 3200);
    EXPECT_EQ(to, 5600);
    // 0x1B is 11011 in binary: the exposed segment 2 has its bit clear and the four dark ones have
    // theirs set.
    EXPECT_EQ(c.info().segmentX, 0x1B);

    // The compact unit keeps its mask; exposure from the first segment keeps from.
    Capture k(8000, 30);
    k.info().device = 2;
    k.fill(680, 2920, 10, 20, 1000);
    // The range is both input and output, so it has to be reset before another call.
    from = 0;
    to = 7999;
    k.ip.detectLanvikSegmentsAndFindFirst(&from, &to, 1);
    EXPECT_EQ(from, 0);
    // The end is still cut back for this device, although segmentX stays 0.
    EXPECT_EQ(to, 4000);
    EXPECT_EQ(k.info().segmentX, 0);

    // Segments beyond the raw rows are not read.
    Capture s(7500, 30, 1000);
    from = 0;
    to = 7499;
    s.ip.detectLanvikSegmentsAndFindFirst(&from, &to, 1);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 7499);
    EXPECT_EQ(s.info().segmentX, 0);
    EXPECT_TRUE(log.contains("Segment detection skipped"));
}

TEST_F(CroppingTest, FiftyPercentBorders)
{
    vexil::test::LogCapture log(dir());
    Capture c(100, 60);
    c.fill(20, 80, 10, 50, 1000);
    // from is inclusive and to is exclusive, so 0 and 100 cover the whole row. The borders found
    // are inclusive, which makes the ROI width 79 - 20 + 1 = 60.
    c.info().from = 0;
    c.info().to = 100;
    ASSERT_TRUE(c.ip.find50percentBorders(c.px.data(), c.px.size()));
    const ImageInfo& r = c.info();
    EXPECT_EQ((std::vector<int>{r.left, r.right, r.top, r.bottom}), (std::vector<int>{20, 79, 10, 49}));
    EXPECT_EQ(r.start_point.x, 20);
    EXPECT_EQ(r.start_point.y, 10);
    EXPECT_EQ(r.roi_size.cx, 60);
    EXPECT_EQ(r.roi_size.cy, 40);

    // Equal columns keep the range.
    Capture u(100, 60, 500);
    u.info().from = 10;
    u.info().to = 90;
    ASSERT_TRUE(u.ip.find50percentBorders(u.px.data(), u.px.size()));
    EXPECT_EQ(u.info().left, 10);
    EXPECT_EQ(u.info().right, 89);

    // Ranges or sizes beyond the image are refused and leave the record alone.
    const struct {
        // In order: an end past column 100, a negative start, 61 rows where 60 exist, a buffer one
        // pixel short of 100 x 60, a range of a single column, and a height of just 11 rows. The
        // last two lie inside the image but are refused as well.
        int from, to, calW, calH;
        std::size_t pixels;
    } bad[] = {{0, 101, 100, 60, 6000}, {-1, 50, 100, 60, 6000}, {0, 100, 100, 61, 6000},
               {0, 100, 100, 60, 5999}, {50, 51, 100, 60, 6000}, {0, 100, 100, 11, 6000}};
    for (const auto& b : bad) {
        Capture x(100, 60, 500);
        x.info().from = b.from;
        x.info().to = b.to;
        x.info().cal_width = b.calW;
        x.info().cal_height = b.calH;
        // A marker no border search would give, so any write to the record before the refusal is
        // noticed.
        x.info().left = -7;
        EXPECT_FALSE(x.ip.find50percentBorders(x.px.data(), b.pixels)) << b.from << " " << b.to;
        EXPECT_EQ(x.info().left, -7);
    }
    EXPECT_TRUE(log.contains("find50percentBorders() region outside the image"));
}

TEST_F(CroppingTest, IrradiatedColumns)
{
    Capture c(100, 10);
    c.fill(10, 90, 0, 10, 1200);
    // end goes in as one past the last column and comes back as the last irradiated column, 89.
    // When there is no contrast it keeps its input value, as the next capture shows.
    int start = 0, end = 100;
    c.ip.findStartAndEndOfRatiationX(&start, &end);
    EXPECT_EQ(start, 10);
    EXPECT_EQ(end, 89);

    Capture u(100, 10, 300);
    start = 5;
    end = 95;
    u.ip.findStartAndEndOfRatiationX(&start, &end);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 95);

    end = 101; // beyond the row
    // start and end still hold 5 and 101 from above, and the call has to leave both alone.
    c.ip.findStartAndEndOfRatiationX(&start, &end);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 101);
}

TEST_F(CroppingTest, BorderRemovalOfCalibratedAndRawImages)
{
    // Stored calibrated: the right-hand cal_width x cal_height part.
    {
        Capture c(20, 10);
        c.ramp();
        c.info().m_FPGAVersion = 9;
        c.info().program = 5;
        c.info().cal_width = 12;
        c.info().cal_height = 8;
        short w = 0, h = 0;
        ASSERT_EQ(c.ip.remove_borders_from_image(&w, &h), 0);
        EXPECT_EQ(w, 12);
        EXPECT_EQ(h, 8);
        // Column 20 - 12 = 8 of row 0 comes first. The last pixel is row 7, column 19, so the two
        // rows left out are at the bottom.
        EXPECT_EQ(c.ip.outImage.data[0], 8);
        EXPECT_EQ(c.ip.outImage.data[7 * 12 + 11], 7019);
    }
    // Raw: the last m_col_counter columns.
    {
        Capture c(100, 20);
        c.ramp();
        c.info().program = 5;
        // Patient size 1 keeps this capture out of the child case below, which would lose rows at
        // the top.
        c.info().patient_size = 1;
        c.info().m_col_counter = 60;
        short w = 0, h = 0;
        ASSERT_EQ(c.ip.remove_borders_from_image(&w, &h), 0);
        EXPECT_EQ(w, 60);
        EXPECT_EQ(h, 20);
        EXPECT_EQ(c.ip.outImage.data[0], 40);
        EXPECT_EQ(c.ip.outImage.data[19 * 60 + 59], 19099);
    }
    // Lanvik child programs drop 660 / binning rows at the top.
    {
        Capture c(50, 200);
        c.ramp();
        c.info().program = 5;
        c.info().m_binning = 4;
        c.info().m_col_counter = 50;
        short w = 0, h = 0;
        ASSERT_EQ(c.ip.remove_borders_from_image(&w, &h), 0);
        EXPECT_EQ(w, 50);
        // 660 / 4 = 165 rows are dropped, so 35 remain and the output begins with raw row 165. Its
        // ramp value 165000 wraps to 33928.
        EXPECT_EQ(h, 200 - 165);
        EXPECT_EQ(c.ip.outImage.data[0], 165 * 1000 % 65536);
    }
}

TEST_F(CroppingTest, BorderRemovalRefusesCropsOutsideTheImages)
{
    vexil::test::LogCapture log(dir());
    const struct {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so each case can
        // change the record in its own way. The starting point is a 100 x 20 capture, and the
        // limits are exceeded against that size.
        void (*edit)(ImageInfo&);
        short rc;
    } cases[] = {
        {"calibrated wider than raw", [](ImageInfo& r) { r.m_FPGAVersion = 8; r.cal_width = 101; }, -3},
        {"raw taller than read", [](ImageInfo& r) { r.m_FPGAVersion = 10; r.raw_height = 21; }, -3},
        {"columns beyond the row", [](ImageInfo& r) { r.m_col_counter = 60; r.m_raw_width = 200; }, -3},
        {"more columns than raw", [](ImageInfo& r) { r.m_col_counter = 160; }, -3},
        {"rows beyond the image", [](ImageInfo& r) { r.m_col_counter = 60; r.img_size.cy = 21; }, -3},
        {"height beyond the output", [](ImageInfo& r) { r.m_col_counter = 60; r.cal_height = 21; }, -3},
        {"no columns", [](ImageInfo& r) { r.m_col_counter = 0; }, -3},
        {"no binning", [](ImageInfo& r) { r.m_col_counter = 60; r.m_binning = 0; }, 0},
    };
    for (const auto& c : cases) {
        Capture cap(100, 20);
        cap.ramp();
        cap.info().program = 5;
        cap.info().patient_size = 1;
        c.edit(cap.info());
        // Taken after the edit, which changes the record but no pixels. A refused crop must leave
        // the working image exactly like this copy.
        const Pixels before = cap.px;
        short w = -1, h = -1;
        EXPECT_EQ(cap.ip.remove_borders_from_image(&w, &h), c.rc) << c.name;
        if (c.rc != 0) {
            EXPECT_EQ(w, -1) << c.name;
            EXPECT_EQ(cap.px, before) << c.name;
        }
    }
    EXPECT_TRUE(log.contains("Failed to copy cropped image, err: -1."));

    // Sizes the caller's short width cannot carry.
    Capture wide(32800, 1);
    // The raw row of 32800 columns could supply the crop, but 32768 is one more than a short can
    // hold.
    wide.info().m_FPGAVersion = 9;
    wide.info().cal_width = 32768;
    EXPECT_EQ(wide.ip.remove_borders_from_image(nullptr, nullptr), -3);

    // No working image is set here, which gives -1 and not the -3 of a crop that does not fit.
    ImageProcess none;
    none.info = std::make_unique<ImageInfo>();
    none.info->m_FPGAVersion = 9;
    EXPECT_EQ(none.remove_borders_from_image(nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("image buffer NULL."));
}

} // namespace
