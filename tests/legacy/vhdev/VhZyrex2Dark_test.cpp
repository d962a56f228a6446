/*
 * Checks the single steps behind the dark correction of Zyrex2 scans, for z4 pan, z4 ceph and
 * older sensors. A synthetic scan is built from known offsets and slopes and loaded into a device,
 * then one method is called directly and must recover the numbers that went in. The z4 steps read
 * the image through a view of the raw buffer, so the scan has to be loaded first; the results land
 * in out parameters or in per-row and per-CCD members of the device. The older steps depend on
 * members filled beforehand, such as integration times, dark offsets and row states, which the
 * tests supply by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "legacy/vhdev/OlderRaw.h"
#include "legacy/vhdev/Zyrex2TestDevice.h"
#include "support/CalImageBuilder.h"

using vexil::CVhZyrex2;
using vexil::test::CalImageBuilder;
using vexil::test::OlderRaw;
using vexil::test::Zyrex2TestDevice;

namespace {

class Zyrex2Dark : public vexil::test::Zyrex2Test {};

// Pan exposure at binning 3 with 64 prescan rows (the electronic-offset rectangles' layout), 600
// columns, one calibration sequence in columns 300 .. 499 unless the runs are given.
CalImageBuilder panScan(int lead = 50, int slow = 50, int mid = 50, int norm = 50, double darkK = 0.25,
                        double tdiSlow = 800)
{
    CalImageBuilder b(true, 3, 64, 600);
    // The phases run from left to right in this order. With 50 columns each they are lead 300 ..
    // 349, slow 350 .. 399, gap 400 .. 449 and normal 450 .. 499.
    b.calseq(300, lead, slow, mid, norm);
    // Slope and slow integration time must be set before build(), which paints the pixels from
    // them.
    b.darkK = darkK;
    b.tdiSlow = tdiSlow;
    b.build();
    return b;
}

void load(Zyrex2TestDevice& d, CalImageBuilder& b)
{
    d.z4(b.width(), b.bin(), 64, false);
    // The builder and the device compute their height separately; they must agree before the image
    // is handed over, or rows would be read at the wrong place.
    ASSERT_EQ(d.m_raw_height, b.height());
    d.setRaw(b.image());
}

TEST_F(Zyrex2Dark, DecodesTheCalibrationSequenceAndMeasuresTheDark)
{
    CalImageBuilder b = panScan();
    Zyrex2TestDevice d;
    load(d, b);
    const auto view = d.view();
    CVhZyrex2::Calseq cs;
    // The search starts at column 599 and moves left to 0. The last argument is the smallest width
    // accepted for a phase.
    ASSERT_EQ(d.Z4_decodeCalseq(view, d.m_ccd_total_pixels, cs, 599, 0, d.m_ccd_width - 1), 0);
    EXPECT_EQ(cs.toStr(), "SeqW:200 (300-499), NormW: 50 (450-499), SlowW: 50 (350-399)");
    EXPECT_TRUE(cs.valid && cs.phasesValid);

    int begin = -1, width = -1;
    ASSERT_EQ(d.Z4_calcDarkCurrent(view, 599, begin, width), 0);
    EXPECT_EQ(begin, 300);
    EXPECT_EQ(width, 200);
    ASSERT_EQ(d.m_z4ElOffsets.size(), 2u);
    // One electronic offset per CCD, as painted by the builder: 250 for the first and 260 for the
    // second.
    EXPECT_NEAR(d.m_z4ElOffsets[0], 250, 0.01);
    EXPECT_NEAR(d.m_z4ElOffsets[1], 260, 0.01);
    int imageRows = 0;
    for (int y = 0; y < b.height(); ++y) {
        const std::size_t i = static_cast<std::size_t>(y);
        // Prescan rows carry no image and must keep a slope and an offset of zero.
        if (!CVhZyrex2::Z4_isImageRow(y, d.m_ccd_total_pixels, 64 + 6)) {
            EXPECT_EQ(d.m_darkK[i], 0.0f);
            EXPECT_EQ(d.m_darkOffset[i], 0.0f);
            continue;
        }
        ++imageRows;
        // The slope comes from the two integration times, 200 and 800. A dark of 0.25 per unit
        // raises the slow run by 150, and 150 / 600 = 0.25.
        EXPECT_NEAR(d.m_darkK[i], 0.25, 0.002) << y;
        EXPECT_NEAR(d.m_darkOffset[i], 100 + y % 7, 0.6) << y;
    }
    EXPECT_GT(imageRows, 1000);
    EXPECT_FALSE(cap->contains("insane"));
}

TEST_F(Zyrex2Dark, SequencesThatCannotBeUsed)
{
    // Four cases have a phase below the minimum of 41 and two lack a phase altogether. Each
    // changes one width only, so the code returned names that phase.
    struct Case {
        const char* name;
        int lead, slow, mid, norm;
        int rc;
    } cases[] = {
        // The narrowest phase is the CCD width less one (41 at binning 3).
        {"normal run one too narrow", 50, 50, 50, 40, -21},
        {"slow run too narrow", 50, 40, 50, 50, -22},
        {"gap between the runs too narrow", 50, 50, 39, 50, -23},
        {"lead too narrow", 39, 50, 50, 50, -24},
        {"no phase 1", 50, 50, 0, 50, -12},
        {"no phase 2", 50, 0, 50, 50, -13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config("");
        CalImageBuilder b = panScan(c.lead, c.slow, c.mid, c.norm);
        Zyrex2TestDevice d;
        load(d, b);
        CVhZyrex2::Calseq cs;
        EXPECT_EQ(d.Z4_decodeCalseq(d.view(), d.m_ccd_total_pixels, cs, 599, 0, d.m_ccd_width - 1), c.rc);
        int begin = -1, width = -1;
        // The caller of the decoder folds the detailed codes into -2, resets both outputs to 0 and
        // leaves the original code in the log. Starting the outputs at -1 shows that they are
        // really written.
        EXPECT_EQ(d.Z4_calcDarkCurrent(d.view(), 599, begin, width), -2);
        EXPECT_EQ(begin, 0);
        EXPECT_EQ(width, 0);
        EXPECT_TRUE(cap->contains("No calseq found from x-range: 599 - 0. err: " + std::to_string(c.rc) + "."));
    }

    CalImageBuilder b = panScan();
    Zyrex2TestDevice d;
    load(d, b);
    const auto view = d.view();
    const int ccdH = d.m_ccd_total_pixels;
    CVhZyrex2::Calseq cs;
    // The range is checked before the pixels: -1 for a start that is not right of the end, -2 for
    // a start beyond the last column 599, -3 for a negative end. A minimum width of 1 keeps the
    // width check out of these calls.
    EXPECT_EQ(d.Z4_decodeCalseq(view, ccdH, cs, 100, 100, 1), -1);
    EXPECT_EQ(d.Z4_decodeCalseq(view, ccdH, cs, 600, 0, 1), -2);
    EXPECT_EQ(d.Z4_decodeCalseq(view, ccdH, cs, 599, -1, 1), -3);
    EXPECT_EQ(d.Z4_decodeCalseq(view, ccdH, cs, 299, 0, 1), -11) << "no sequence left of column 300";
    CalImageBuilder edge(true, 3, 64, 600);
    // This sequence fills columns 0 .. 199, so no column to its left shows where it begins.
    edge.calseq(0, 50, 50, 50, 50).build();
    load(d, edge);
    EXPECT_EQ(d.Z4_decodeCalseq(d.view(), ccdH, cs, 599, 0, 1), -11) << "a sequence that reaches column 0";
}

TEST_F(Zyrex2Dark, InsaneSlopesAreKeptAndEqualTdiGivesNone)
{
    {
        CalImageBuilder b = panScan(50, 50, 50, 50, 1.2);
        Zyrex2TestDevice d;
        load(d, b);
        int begin = 0, width = 0;
        ASSERT_EQ(d.Z4_calcDarkCurrent(d.view(), 599, begin, width), 0);
        EXPECT_TRUE(cap->contains("dark current k insane count:"));
        // A slope of 1.2 is reported in the log but neither clipped nor replaced, so later steps
        // work with it.
        EXPECT_NEAR(d.m_darkK[700], 1.2, 0.01) << "the driver keeps it";
    }
    config("");
    // The slow run now has the same integration time as the normal one. Their difference, the
    // divisor of the slope, is 0, so the slope must become 0 and the offset must stay finite.
    CalImageBuilder b = panScan(50, 50, 50, 50, 0.25, 200);
    Zyrex2TestDevice d;
    load(d, b);
    int begin = 0, width = 0;
    ASSERT_EQ(d.Z4_calcDarkCurrent(d.view(), 599, begin, width), 0);
    EXPECT_EQ(d.m_darkK[700], 0.0f);
    EXPECT_TRUE(std::isfinite(d.m_darkOffset[700]));
    EXPECT_TRUE(cap->contains("dark current k insane count:"));

    // This spoils the geometry of the device and therefore comes last.
    d.m_no_ccds = 0;
    EXPECT_EQ(d.Z4_calcEloffsets(d.view(), 300, 100), -1);
    EXPECT_TRUE(cap->contains("Invalid no_ccds: 0."));
}

// Ceph scan at binning 3: 4 CCDs, 400 columns, x-rays in columns 100 .. 299 unless none.
CalImageBuilder cephScan(bool xray, const std::function<double(int, int)>& signal = nullptr)
{
    CalImageBuilder b(false, 3, 8, 400);
    if (xray)
        b.xray(100, 299);
    b.signal = signal;
    b.build();
    // The signal may refer to locals of the calling test. The pixels are already painted, so it is
    // dropped before the builder is returned and cannot be called after those locals are gone.
    b.signal = nullptr;
    return b;
}

TEST_F(Zyrex2Dark, CephDarkFromBothEnds)
{
    // Rows: 100 before the row whose left end drifts too far, 1100 that row, 1500 after it. The left
    // dark columns read 50 higher than the right ones everywhere, 500 on row 1100.
    const int before = 100, at = 1100, after = 1500;
    CalImageBuilder b = cephScan(true, [&](int x, int y) {
        if (x >= 100 && x < 300)
            return 2000.0;
        return x < 100 ? (y == at ? 500.0 : 50.0) : 0.0;
    });
    Zyrex2TestDevice d;
    d.z4(400, 3, 8, true);
    d.setRaw(b.image());
    const int ccdH = d.m_ccd_total_pixels;
    for (int y : {before, at, after})
        ASSERT_TRUE(CVhZyrex2::Z4_isImageRow(y, ccdH, 8)) << y;
    int xL = 0, wL = 0, xR = 0, wR = 0;
    d.Z4_cephResolveEndDark(d.view(), 400, ccdH, xL, wL, xR, wR);
    // The left dark ends 42 + 8 columns before the x-rays at column 100 and keeps columns 0 .. 49.
    // The right one starts straight after them and runs to the image edge.
    EXPECT_EQ(std::vector<int>({xL, wL, xR, wR}), std::vector<int>({0, 100 - 42 - 8, 300, 100}));

    CVhZyrex2::Z4CephDarkOffset offsets;
    int x = 0, w = 0;
    ASSERT_EQ(d.Z4_calcDarkCurrentCeph(d.view(), 400, x, w, offsets), 0);
    EXPECT_EQ(x, 300);
    EXPECT_EQ(w, 100);
    EXPECT_TRUE(cap->contains("Too big Zyrex4ceph offset drift during scan detected: 500.Max:200."));
    EXPECT_TRUE(cap->contains("Max offset drift during the scan was on row[1100]: 500.000. (200)."));
    const auto& r = offsets.rows;
    // Left end 50 above the right end R over g = 250 columns: k = -0.2, offset R + 300 x 0.2.
    EXPECT_NEAR(r[before].k, -50.0 / 250, 0.002) << "linear between the two ends";
    EXPECT_NEAR(r[before].offset, d.raw(350, before) - 1.0 + 60, 0.5);
    // Row 1500 drifts by just 50, within the limit of 200, yet it is treated like row 1100. One
    // excessive drift switches the rows after it to a constant offset, while row 100 before it
    // keeps its slope.
    for (int y : {at, after}) {
        EXPECT_EQ(r[static_cast<std::size_t>(y)].k, 0.0) << y;
        EXPECT_NEAR(r[static_cast<std::size_t>(y)].offset, d.raw(350, y) - 1.0, 1.0) << "constant: the right end";
    }
    // The last row of the first CCD is a prescan row, so its entry stays at zero.
    EXPECT_EQ(r[static_cast<std::size_t>(ccdH - 1)].offset, 0.0) << "not an image row";
}

TEST_F(Zyrex2Dark, CephWithoutXraysOrRightDark)
{
    CalImageBuilder dark = cephScan(false);
    Zyrex2TestDevice d;
    d.z4(400, 3, 8, true);
    d.setRaw(dark.image());
    CVhZyrex2::Z4CephDarkOffset offsets;
    int x = 0, w = 0;
    ASSERT_EQ(d.Z4_calcDarkCurrentCeph(d.view(), 400, x, w, offsets), 0);
    EXPECT_TRUE(cap->contains("No xray beginning found -> whole image considered as dark."));
    // Without x-rays the right dark is reported as empty, starting at the image width. The offsets
    // are still filled, as a constant measured over the whole scan.
    EXPECT_EQ(x, 400);
    EXPECT_EQ(w, 0);
    EXPECT_NEAR(offsets.rows[700].k, 0.0, 1e-9);
    EXPECT_NEAR(offsets.rows[700].offset, d.raw(200, 700) - 1.0, 0.5);

    CalImageBuilder b(false, 3, 8, 400);
    // The x-rays reach column 394 and leave 5 dark columns at the right, too few to measure, so
    // the call fails with -1.
    b.xray(100, 394).build();
    d.setRaw(b.image());
    EXPECT_EQ(d.Z4_calcDarkCurrentCeph(d.view(), 400, x, w, offsets), -1);
    EXPECT_TRUE(cap->contains("Could not recognize enough dark from right."));
}

TEST_F(Zyrex2Dark, BadRowRangesAndTheirInterpolation)
{
    Zyrex2TestDevice d;
    d.z4(40, 3, 8, false);
    d.m_RowStates.assign(static_cast<std::size_t>(d.m_raw_height), 0);
    d.m_LineMap.resize(static_cast<std::size_t>(d.m_raw_height));
    // The identity map makes compacted and raw row numbers equal, so the bad rows below can be
    // named directly.
    for (int i = 0; i < d.m_raw_height; ++i)
        d.m_LineMap[static_cast<std::size_t>(i)] = i;
    const int calH = 60;
    std::vector<std::pair<int, int>> ranges;
    d.Z4_getInterpRowRanges(calH, ranges);
    EXPECT_TRUE(ranges.empty());
    std::vector<unsigned short> img(static_cast<std::size_t>(40 * d.m_raw_height), 1000);
    // With no bad row there is nothing to do, and this is reported as -1 rather than 0.
    EXPECT_EQ(d.Z4_interpolateBadRows(img.data(), 40, d.m_raw_height, calH, -1), -1);
    EXPECT_TRUE(cap->contains("Could not find any ranges to interpolate."));

    for (int row : {20, 21, 40, 59})
        d.m_RowStates[static_cast<std::size_t>(row)] = 4;
    d.Z4_getInterpRowRanges(calH, ranges);
    // Both ends of a range are inclusive and adjacent bad rows are joined: 20 and 21 become one
    // pair, while a single row starts and ends on itself. Row 59 is the last of the 60 rows and
    // still closes its range.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{20, 21}, {40, 40}, {59, 59}}));
    for (int x = 0; x < 40; ++x) {
        // The two bad rows get opposite extremes, 60000 and 5. A result near 1000 is possible only
        // if it is taken from the good rows around the pair and not from the other bad row.
        img[static_cast<std::size_t>(20 * 40 + x)] = 60000;
        img[static_cast<std::size_t>(21 * 40 + x)] = 5;
    }
    EXPECT_EQ(d.Z4_interpolateBadRows(img.data(), 40, d.m_raw_height, calH, -1), 0);
    for (int x = 0; x < 40; ++x) {
        EXPECT_NEAR(img[static_cast<std::size_t>(20 * 40 + x)], 1000, 100) << x;
        EXPECT_NEAR(img[static_cast<std::size_t>(21 * 40 + x)], 1000, 100) << x;
    }
}

// ---- Older generations

TEST_F(Zyrex2Dark, OlderTestSequences)
{
    OlderRaw raw(300, 60, 2);
    // Five sequences: 3 columns of phase 11, 4 of 10, 5 of 01, then 00.
    for (int i = 0; i < 5; ++i) {
        // The sequences start 40 columns apart at 20, 60, 100, 140 and 180, each with 12 columns
        // of status words.
        const int s = 20 + 40 * i;
        raw.status(s, s + 2, 0xC000).status(s + 3, s + 6, 0x8000).status(s + 7, s + 11, 0x4000);
    }
    // At the right end: 20 columns of 01, then a tail of 10 columns of 00.
    raw.status(270, 289, 0x4000);
    Zyrex2TestDevice d;
    d.older(300, 2, 60, 2, false);
    d.setRaw(raw.image());
    EXPECT_TRUE(d.calcFPGAtestSequenceLenghts());
    EXPECT_EQ(d.m_testSeqTail, 10u);
    EXPECT_EQ(d.m_testSeqLen, 20u);

    int starts[4] = {}, ends[4] = {}, count = -1;
    // The arrays hold four entries, so the search must stop there although the image has five
    // sequences.
    d.findUpTo4TestSeqs(0, 300, starts, ends, &count);
    EXPECT_EQ(count, 4) << "a fifth sequence is not recorded";
    EXPECT_EQ(std::vector<int>(starts, starts + 4), std::vector<int>({20, 60, 100, 140}));
    // The recorded end lies four columns after the last status column: the first sequence has its
    // last status word in column 31 and ends at 35.
    EXPECT_EQ(std::vector<int>(ends, ends + 4), std::vector<int>({35, 75, 115, 155}));
    int s2[4] = {}, e2[4] = {};
    // The range stops at 34, one column short of the first end at 35, so nothing is counted even
    // though the sequence begins well inside it.
    d.findUpTo4TestSeqs(0, 34, s2, e2, &count);
    EXPECT_EQ(count, 0) << "a first sequence ending beyond the range voids the search";

    OlderRaw none(300, 60, 2);
    d.setRaw(none.image());
    EXPECT_FALSE(d.calcFPGAtestSequenceLenghts());
}

TEST_F(Zyrex2Dark, OlderOffsetsAndDarkSlopes)
{
    const int W = 300, ccdH = 60;
    // Two sets of electronic offsets with one value per CCD, indexed by row / ccdH.
    const double el[2] = {300, 340}, el2[2] = {200, 220};
    auto off = [](int y) { return 20.0 + y % 5; };
    const double t = 400;
    struct Case {
        const char* name;
        bool agc;
    } cases[] = {{"plain", false}, {"AGC", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OlderRaw raw(W, ccdH, 2);
        auto level = [&](const double* e, double k) {
            // The inner lambda copies what it uses, because e and k are parameters of the outer
            // one and end when it returns. The arrays behind e live until the test ends.
            return [=](int, int y) { return e[y / ccdH] + off(y) + k * t; };
        };
        auto offset = [&](const double* e) { return [=](int, int y) { return e[y / ccdH]; }; };
        if (!c.agc) {
            // Without AGC the windows have fixed distances from the right edge: the dark in
            // columns 223 .. 283, set-2 offsets in 284 .. 287 and set-1 offsets in 292 .. 295.
            raw.pixels(W - 17 - 60, W - 17, level(el, 0.5));
            raw.pixels(W - 16, W - 13, offset(el2));
            raw.pixels(W - 8, W - 5, offset(el));
        } else {
            // From the right: dark tail A (T = 10), set-1 offsets (L = 20), dark tail B, set-2 offsets.
            raw.pixels(290, 299, level(el, 0.5)).pixels(270, 289, offset(el));
            raw.pixels(260, 269, level(el2, 0.75)).pixels(240, 259, offset(el2));
            // The status words give a length of 20 and a tail of 10, and these place the four
            // windows painted above.
            raw.status(270, 289, 0x4000);
        }
        raw.times(0, W - 1, static_cast<unsigned short>(t));
        Zyrex2TestDevice d;
        d.older(W, 2, ccdH, 2, false);
        d.setRaw(raw.image());
        d.calibration(1);
        d.m_AGCEnabled = c.agc;
        // The per-row dark offsets must exist before the call, since they are subtracted to get
        // the slope. Row 10 reads 300 + 20 + 200 = 520 in the dark; less 300 and 20 it leaves 200,
        // and 200 / 400 = 0.5.
        d.m_darkOffset.resize(static_cast<std::size_t>(2 * ccdH));
        for (int y = 0; y < 2 * ccdH; ++y)
            d.m_darkOffset[static_cast<std::size_t>(y)] = static_cast<float>(off(y));
        d.calc_el_offsets();
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(d.m_elOffset[i], el[i], 0.01) << i;
            // The second set starts at index 16 of the same array, whatever the number of CCDs.
            EXPECT_NEAR(d.m_elOffset[16 + i], el2[i], 0.01) << i;
        }
        EXPECT_NEAR(d.m_integrTimes[0], t, 1e-3);
        EXPECT_NEAR(d.m_integrTimes[W - 1], t, 1e-3);
        for (int y : {10, 30, 70, 100}) {
            EXPECT_NEAR(d.m_darkK[static_cast<std::size_t>(y)], 0.5, 0.002) << y;
            if (c.agc) {
                // The second slope still contains the row's offset: for row 10 it is 0.75 + 20 /
                // 400 = 0.80.
                EXPECT_NEAR(d.m_darkK2[static_cast<std::size_t>(y)], 0.75 + off(y) / t, 0.002) << "no set-2 offsets";
            }
        }
    }
}

TEST_F(Zyrex2Dark, OlderSaturationLimitIsTheSmallestCorrectedSaturation)
{
    Zyrex2TestDevice d;
    d.older(50, 2, 10, 2, false);
    d.m_integrTimes.resize(50);
    for (int x = 0; x < 50; ++x)
        d.m_integrTimes[static_cast<std::size_t>(x)] = 100.0f + static_cast<float>((x * 37) % 50);
    d.m_darkK.resize(20);
    d.m_Gain.resize(20);
    d.m_RowStates.assign(20, 0);
    for (int y = 0; y < 20; ++y) {
        d.m_darkK[static_cast<std::size_t>(y)] = (y % 3 - 1) * 0.7f;
        d.m_Gain[static_cast<std::size_t>(y)] = 0.8f + y * 0.05f;
    }
    d.m_RowStates[19] = 1;
    // With this gain the row would bring the limit down to about 3246, far below the real one, so
    // counting it by mistake is noticed.
    d.m_Gain[19] = 0.2f; // not an image row: it would set the limit
    d.m_elOffset[0] = 200;
    d.m_elOffset[1] = 150;
    d.calc_saturation_limit();
    // Starts at the sensor's maximum, so gains above 1 cannot lift the limit beyond it. The
    // minimum comes from row 0 at time 100: (16383 - 200 + 70) * 0.8 = 13002.4, cut to 13002.
    float expected = 0x3FFF;
    for (std::size_t y = 0; y < 19; ++y)
        for (std::size_t x = 0; x < 50; ++x)
            expected = std::min(expected,
                                (0x3FFF - d.m_elOffset[y / 10] - d.m_integrTimes[x] * d.m_darkK[y]) * d.m_Gain[y]);
    EXPECT_EQ(d.m_saturationLimit, static_cast<int>(expected));
}

TEST_F(Zyrex2Dark, OlderBadRowsOfTheCompactedImage)
{
    // Image rows: good, bad, bad, good, bad, blanked, good, bad, bad (last).
    const int states[] = {0, 4, 4, 0, 4, 2, 0, 4, 4};
    const int n = 9, w = 3;
    Zyrex2TestDevice d;
    d.older(w, 2, n, 1, false);
    d.m_RowStates.assign(states, states + n);
    d.m_LineMap.resize(n);
    for (int i = 0; i < n; ++i)
        d.m_LineMap[static_cast<std::size_t>(i)] = i;
    d.calibration(1);
    std::vector<unsigned short> img(n * w);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < w; ++x)
            img[static_cast<std::size_t>(y * w + x)] = static_cast<unsigned short>(y == 0 ? 10 : y == 3 ? 40 + x : 7);
    const std::vector<unsigned short> before = img;
    d.interpolate_bad_rows_calib(img.data());
    // Rows 1 and 2 between 10 and 40 + x; the bad row before the blanked one and the last ones keep.
    for (int x = 0; x < w; ++x) {
        // For column 2 the good rows hold 10 and 42. Row 1 gets 10 + 32 / 3 + 0.5 = 21.2, stored
        // as 21, and row 2 gets 10 + 64 / 3 + 0.5 = 31.8, stored as 31.
        EXPECT_EQ(img[static_cast<std::size_t>(1 * w + x)], static_cast<unsigned short>(10 + (30 + x) / 3.0 + 0.5));
        EXPECT_EQ(img[static_cast<std::size_t>(2 * w + x)], static_cast<unsigned short>(10 + 2 * (30 + x) / 3.0 + 0.5));
    }
    for (int y : {0, 3, 4, 5, 6, 7, 8})
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(img[static_cast<std::size_t>(y * w + x)], before[static_cast<std::size_t>(y * w + x)]) << y;

    // One column of the preview; nothing in beam check.
    d.m_cal_width = w;
    std::vector<unsigned short> col = before;
    // Takes the whole image but changes only column 2; it gives the same 21 as the full version,
    // and column 1 keeps its filler.
    d.interpolate_bad_rows_calib_col(col.data(), 2);
    EXPECT_EQ(col[1 * w + 2], 21);
    EXPECT_EQ(col[1 * w + 1], 7);
    // In mode 2 the call must return without changing a pixel, even though the bad rows are still
    // marked.
    d.calibration(2);
    col = before;
    d.interpolate_bad_rows_calib_col(col.data(), 2);
    EXPECT_EQ(col, before);
}

} // namespace
