// The older unit's parameter calls: values, their conditions, texts, records and the short table.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/LanvikTest.h"

namespace {

using vexil::test::CephProbe;
using vexil::test::PanProbe;
using vexil::test::readFile;

// Calls the parameter functions of the pan and ceph heads straight on the probes, with no link or
// grab: the state they read is written into the members first. exposure() sets program, parts,
// time and flags, and many answers are derived from these: getD gives times in seconds, getParams
// fills records and a text area, getSetParams fills a table of shorts. The setters go the other
// way and change the selected mode or the JPEG quality.
class LanvikParams : public vexil::test::LanvikTest {};

template <class P>
void exposure(P& d, int program, int parts, int timeMs = 12000, int flags = 0)
{
    d.m_unitProgram = program;
    d.m_parts = parts;
    d.m_expTimeMs = timeMs;
    d.m_unitFlags = static_cast<uint8_t>(flags);
}

TEST_F(LanvikParams, ExposureTimeAndPartValuesFollowTheProgram)
{
    PanProbe d;
    // Tag 102 depends on the program: with 12000 ms, program 61 in two parts gives 12 * 2 = 24 s,
    // program 51 gives half, 6 s, and program 30 the plain 12 s. The part tags divide instead:
    // 1102 of program 30 gives 12 / 2 = 6 s and 1302 of program 60 gives 12 / 3 = 4 s.
    const struct {
        int program, parts, flags, tag;
        short rc;
        double value;
    } cases[] = {
        {61, 2, 0, 102, 1, 24.0},   // the time of each part
        {10, 4, 0, 102, 1, 24.0},
        {51, 1, 0, 102, 1, 6.0},
        {30, 2, 0, 102, 1, 12.0},
        {61, 2, 1, 102, 1, 12.0},   // a ceph image: unscaled
        {61, 3, 0, 1402, 1, 12.0},  // the whole exposure time
        {10, 3, 0, 1402, 36, 0},
        {10, 4, 0, 1402, 1, 6.0},
        {30, 2, 0, 1102, 1, 6.0},
        {60, 3, 0, 1302, 1, 4.0},
        {0, 1, 0, 1015, 36, 0},
        {30, 2, 0, 1010, 1, 0},
        {0, 1, 0, 1003, 1, 1},
    };
    for (const auto& c : cases) {
        exposure(d, c.program, c.parts, 12000, c.flags);
        // Reset for each case, so a value left by the one before cannot pass for an answer.
        double v = -1;
        EXPECT_EQ(d.getD(c.tag, &v), c.rc) << c.program << " " << c.tag;
        if (c.rc == 1) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.program << " " << c.tag;
        }
    }
    double v = 0;
    EXPECT_EQ(d.getD(100, &v), 36) << "no kV packet yet";
    EXPECT_EQ(d.getD(109, &v), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(d.getD(999, &v), 36);
    EXPECT_EQ(d.getD(100, nullptr), VEXIL_INVALID_PARAMETER_VALUE);

    CephProbe c;
    exposure(c, 0, 0, 8000, 1);
    c.m_cephProgram = 5;
    // ASSERT here, since v still holds an earlier answer and comparing it after a failed call
    // would mean nothing.
    ASSERT_EQ(c.getD(102, &v), 1);
    EXPECT_DOUBLE_EQ(v, 8.0);
    ASSERT_EQ(c.getD(304, &v), 1);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(c.getD(300, &v), 1);
    EXPECT_EQ(v, 5);
}

TEST_F(LanvikParams, SettingsTakeOnlyTheBinningAndTheJpegQuality)
{
    PanProbe d;
    // The quality is stored although the code says it cannot be set, so the read-back is what
    // proves it.
    EXPECT_EQ(d.setD(2000, 80), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.getJpegQuality(), 80);
    EXPECT_EQ(d.setD(2000, 0), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.setD(108, 5), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.m_nSelectedModeIndex, 0);
    EXPECT_EQ(d.setD(108, 2), VEXIL_OK);
    EXPECT_EQ(d.m_nSelectedModeIndex, 2);
    EXPECT_EQ(d.setD(701, 1), VEXIL_OK);
    EXPECT_EQ(d.setD(100, 1), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.setS(110, L"x", 1), VEXIL_CANNOT_SET_PARAMETER);
    // Records are taken in order and a refused one does not undo those before it: binning 3
    // selects mode 1, then tag 100 gives the return code.
    VexilParam recs[2] = {};
    recs[0].tag = 108;
    recs[0].value = 3;
    recs[1].tag = 100;
    EXPECT_EQ(d.setParams(recs, 2), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.m_nSelectedModeIndex, 1);
}

TEST_F(LanvikParams, TextsAreWidenedAndMustFit)
{
    PanProbe d;
    wchar_t text[32];
    EXPECT_EQ(d.getS(110, text, sizeof text), VEXIL_OK);
    EXPECT_STREQ(text, L"Lanvik Ethernet Interface");
    // Sizes are in bytes. The text has 25 characters and needs 26 with its terminator, so room for
    // 25 is one short.
    EXPECT_EQ(d.getS(110, text, 25 * sizeof(wchar_t)), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(d.getS(111, text, sizeof text), VEXIL_VALUE_NOT_AVAILABLE) << "no box version yet";
    EXPECT_EQ(d.getS(112, text, sizeof text), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST_F(LanvikParams, RecordsOfTagZeroListTheValuesAndTheProgramsTags)
{
    PanProbe d;
    exposure(d, 30, 2);
    d.m_formula = 40;
    VexilParam recs[32] = {};
    char texts[512] = {0};
    long filled = 0;
    ASSERT_EQ(d.getParams(0, recs, texts, sizeof recs, sizeof texts, &filled), VEXIL_OK);
    std::vector<long> tags;
    for (long i = 0; i < filled; ++i)
        tags.push_back(recs[i].tag);
    EXPECT_EQ(tags, (std::vector<long>{100, 101, 102, 108, 109, 112, 110, 500, 1000, 1010, 1015}));
    EXPECT_EQ(recs[10].value, 40);
    // Records run out: 34.
    EXPECT_EQ(d.getParams(0, recs, texts, 3 * sizeof(VexilParam), sizeof texts, &filled), 34);
    // A program's own tag outside its program.
    EXPECT_EQ(d.getParams(1016, recs, texts, sizeof recs, sizeof texts, &filled), 36);
    EXPECT_EQ(filled, 0);
    ASSERT_EQ(d.getParams(102, recs, texts, sizeof recs, sizeof texts, &filled), VEXIL_OK);
    EXPECT_EQ(filled, 1);
    EXPECT_EQ(recs[0].value, 12000) << "milliseconds, unscaled";
}

TEST_F(LanvikParams, ShortTableCountsTheProgramsEntriesAndWritesTheSerial)
{
    PanProbe d;
    exposure(d, 30, 2);
    d.m_formula = 40;
    d.m_szZyrexSerialNumber = "SN 1234";
    short t[30];
    ASSERT_EQ(d.getSetParams(2, t), VEXIL_OK);
    EXPECT_EQ(t[0], 16) << "15 of the class and the program";
    EXPECT_EQ(t[1], 4);
    EXPECT_EQ(t[13], 30);
    EXPECT_EQ(t[21], 40);
    EXPECT_EQ(t[7], 0);
    EXPECT_EQ(readFile(file("sernum.txt")), "SN 1234");

    exposure(d, 50, 2);
    d.m_layer = 128;
    ASSERT_EQ(d.getSetParams(4, t), VEXIL_OK);
    EXPECT_EQ(t[0], 13 + 1) << "both layer entries hold 128: left out";
    EXPECT_EQ(t[19], -32767);

    t[1] = 3;
    // Operation 3 reads the table: t[1] is the binning, so 3 selects mode 1, while 7 fits no mode
    // and fails the call.
    EXPECT_EQ(d.getSetParams(3, t), VEXIL_OK);
    EXPECT_EQ(d.m_nSelectedModeIndex, 1);
    t[1] = 7;
    EXPECT_EQ(d.getSetParams(3, t), VEXIL_OPERATION_FAILED);
    EXPECT_TRUE(cap->contains("CVhLanvikZyrex2eth::getSetParams fail, VEXIL_BAD_PARAM_VALUE + VEXIL_PARAM_MODE"));
    EXPECT_EQ(d.getSetParams(5, t), VEXIL_BAD_PARAM_OPERATION);
    // An unknown operation still writes to the table: the count becomes -32767, the same mark a
    // left-out entry holds.
    EXPECT_EQ(t[0], -32767);

    CephProbe c;
    c.m_cephProgram = 4;
    c.m_use_soft_tissue = true;
    ASSERT_EQ(c.getSetParams(4, t), VEXIL_OK);
    EXPECT_EQ(t[0], 13 + 1 + 1 + 2 + 2) << "program 0 of the class, then the ceph program and soft tissue";
    EXPECT_EQ(t[13], 4);
    EXPECT_EQ(t[14], 1);
}

} // namespace
