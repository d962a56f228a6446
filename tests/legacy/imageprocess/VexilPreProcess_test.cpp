/*
 * Checks the getters that turn ini sections into settings for image processing. Program numbers
 * and sensors select a section name, and the getters read keys from that section and fall back to
 * defaults, limit the value or report an error. S-curves take the longest path: GetSCurve with
 * arrays reads and validates one section, and the form filling an Scurve builds on such a read,
 * with a built-in curve as the fallback. Loading a new ini replaces the earlier settings, and log
 * counts grow for as long as one capture lives, so the order of loads, calls and counts matters.
 */
#include "legacy/imageprocess/VexilPreProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "support/LogCapture.h"

using namespace vexil;
using Point = imgt::PointT<int>;

namespace {

class LegacySettingsTest : public vexil::test::EnvTempDirTest {};

// Only the beginning of the message, so that a test can append the rejected and the substituted
// value it expects.
const char* const kWarnClipLow = "Invalid auto level parameter (ClipLow";

TEST_F(LegacySettingsTest, ProgramsMapToTheLegacySections)
{
    // The rows sit at the edges of the number ranges: 98 is type 2, 99 type 0 and 100 type 3,
    // while 4999 and 6999 fall back to type 0 on either side of 5000 to 5999 and 7000.
    const struct {
        int program;
        int type;
        const char* section;
        const char* scurve;
    } cases[] = {
        {0, 0, "ZYREX2_P", "PAN_S"},      {20, 0, "ZYREX2_P", "PAN_S"},    {110, 3, "ZYREX2_C", "CEPH_S"},
        {4, 3, "ZYREX2_C", "CEPH_S"},     {100, 3, "ZYREX2_C", "CEPH_S"},  {99, 0, "ZYREX2_P", "PAN_S"},
        {3, 2, "ZYREX2_T", "TOMO_S"},     {-1, 2, "ZYREX2_T", "TOMO_S"},   {98, 2, "ZYREX2_T", "TOMO_S"},
        {7000, 2, "ZYREX2_T", "TOMO_S"},  {5000, 2, "ZYREX2_T", "TOMO_S"}, {5999, 2, "ZYREX2_T", "TOMO_S"},
        {6999, 0, "ZYREX2_P", "PAN_S"},   {4999, 0, "ZYREX2_P", "PAN_S"},  {4000, 1, "ZYREX2_B", "BITEW_S"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getProgType(c.program), c.type) << c.program;
        EXPECT_STREQ(getSectionName(c.program), c.section) << c.program;
        EXPECT_STREQ(getSectionSCurve(c.program), c.scurve) << c.program;
    }
    // For DEV_SENSOR_ZYREX2 the program decides the prefix. The other sensors bring their own, so
    // program 0 still gives CEPH_S2 with the CEPH sensor. The last argument becomes the number at
    // the end, and an unknown sensor gives an empty name.
    EXPECT_EQ(getScurveSection(DEV_SENSOR_ZYREX2, 0, 0), "PAN_S0");
    EXPECT_EQ(getScurveSection(DEV_SENSOR_ZYREX2, 110, 1), "CEPH_S1");
    EXPECT_EQ(getScurveSection(DEV_SENSOR_ZYREX2_CEPH, 0, 2), "CEPH_S2");
    EXPECT_EQ(getScurveSection(DEV_SENSOR_WENDA, 0, 3), "WENDA_S3");
    EXPECT_EQ(getScurveSection(DEV_SENSOR_DALLOW, 0, 0), "DALW_S0");
    EXPECT_EQ(getScurveSection(static_cast<EDevSensor>(4), 0, 0), "");
    EXPECT_EQ(makeSectionKey("PAN_S0", ini::scurve::CURVE_MODE), "PAN_S0:CurveMode");
    EXPECT_EQ(makeSectionKey("ZYREX2_C", ini::STF_ENABLED), "ZYREX2_C:SoftTissueFilterEnabled");
}

TEST_F(LegacySettingsTest, DefaultsWithoutConfigurationAndFlags)
{
    // Nothing loaded: every getter gives its default.
    EXPECT_FALSE(isFmhEnabled(2));
    EXPECT_TRUE(isFmhEnabled(0));
    EXPECT_FALSE(isTranstomoFilterEnabled());
    EXPECT_TRUE(isCephVerticalLevAdjEnabled());
    EXPECT_EQ(Z4CephStitchMaxStretch(), 1700);
    EXPECT_FALSE(isZ4CephStitchDumpingEnabled());
    EXPECT_TRUE(isZ4CephStitchBbEnabled());
    EXPECT_FALSE(isZ4CephStitchSaveFullImage());
    EXPECT_TRUE(isZ4CephStitchSaveOrig());
    EXPECT_EQ(getZ4CephMaxValidOffsetDrift(), 200);
    EXPECT_TRUE(isZ4CephStitchSelected());
    EXPECT_FALSE(isCephShowAllSelected());
    EXPECT_EQ(SelectedSCurve("ZYREX2_P"), -1);
    EXPECT_EQ(getEnabledDiceVersion("ZYREX2_P"), 0);
    // The start values differ from the expected defaults, so an output that is not written makes
    // the checks fail.
    int mode = -1, bg = -1, line = -1;
    double space = -1;
    GetSliceParams(&mode, &space, &bg, &line);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(space, 100.0);
    EXPECT_EQ(bg, 50);
    EXPECT_EQ(line, 50);
    // The caller may pass null for outputs it does not need.
    GetSliceParams(nullptr, nullptr, nullptr, nullptr);
    int enabled = -1, pepper = -1, pad = -1;
    float above = 0, factor = 0, median = 0;
    GetPyramidParams("ZYREX2_P", &enabled, &above, &factor, &pepper, &median, &pad);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(above, 9.0f);
    EXPECT_EQ(factor, 0.5f);
    EXPECT_EQ(pepper, 1);
    EXPECT_EQ(median, 0.5f);
    EXPECT_EQ(pad, 200);
    int metal = -1;
    double th = 0, vert = 0, bottom = 0, top = 0;
    GetMetalFinderParams("ZYREX2_P", &metal, &th, &vert, &bottom, &top);
    EXPECT_EQ(metal, 0);
    EXPECT_EQ(th, 1.5);
    EXPECT_EQ(vert, 0.3);
    EXPECT_EQ(top, 0.3);

    vexil::test::LogCapture log(dir());
    // A null section name is answered with the default -1 and a log line.
    EXPECT_EQ(SelectedSCurve(nullptr), -1);
    EXPECT_EQ(log.count("SelectedSCurve() Arg: pszDevice == NULL, using default."), 1);

    // The values differ from the defaults checked above, so a getter that ignores its key fails.
    // Flags with -1 and 2 show that the test is for not 0 rather than for 1.
    loadVexilIni("[ZYREX3]\nFmh = 1\nTranstomoFilterEnabled = -1\n"
                 "[ZYREX2_C]\nZ4CephStitchBB = 0\nZ4CephStitch = 0\nShowAll = 1\nVerticalLevelAdj = 0\n"
                 "Z4CephMaxSaneOffsetDrift = 12\nSoftTissueFilterEnabled = 2\n"
                 "[ZYREX2_P]\nSelectedSCurve = 3\nLogFilter = 1\nFactor = abc\nDice2Enabled = 0\n"
                 "[ZYREX2_T]\nDice2Enabled = 1\n"
                 "[ETHERNET_ORVEX]\nSliceSpacemm = 2.5\n");
    EXPECT_TRUE(isFmhEnabled(2));
    EXPECT_TRUE(isTranstomoFilterEnabled()) << "a flag is on when it is not 0";
    EXPECT_FALSE(isZ4CephStitchBbEnabled());
    EXPECT_FALSE(isZ4CephStitchSelected());
    EXPECT_TRUE(isCephShowAllSelected());
    EXPECT_FALSE(isCephVerticalLevAdjEnabled());
    EXPECT_EQ(getZ4CephMaxValidOffsetDrift(), 12);
    EXPECT_TRUE(isCephSoftTissueFilterEnabled("ZYREX2_C"));
    EXPECT_FALSE(isCephSoftTissueFilterEnabled("ZYREX2_P"));
    EXPECT_EQ(SelectedSCurve("ZYREX2_P"), 3);
    // LogFilter alone gives version 1, as Dice2Enabled is 0 there. In ZYREX2_T, Dice2Enabled gives
    // version 2 without any LogFilter.
    EXPECT_EQ(getEnabledDiceVersion("ZYREX2_P"), 1);
    EXPECT_EQ(getEnabledDiceVersion("ZYREX2_T"), 2);
    GetPyramidParams("ZYREX2_P", &enabled, &above, &factor, &pepper, &median, &pad);
    EXPECT_EQ(factor, 0.0f) << "unparsable text reads as 0";
    GetSliceParams(&mode, &space, &bg, &line);
    // The slice spacing comes from the ETHERNET_ORVEX section, not from one of the ZYREX2
    // sections.
    EXPECT_EQ(space, 2.5);
}

TEST_F(LegacySettingsTest, FmhLogarithmAndWidthLimitByCase)
{
    // The answer depends on the key and the camera type together. Without the key, type 0 is on
    // and type 2 off; with Fmh = 1, type 2 is on but type 4 stays off.
    const struct {
        const char* ini;
        int camType;
        bool fmh;
    } fmh[] = {{"", 2, false}, {"Fmh = 1\n", 2, true}, {"Fmh = 2\n", 3, false}, {"", 0, true},
               {"Fmh = 0\n", 0, false}, {"Fmh = 3\n", 255, true}, {"Fmh = 1\n", 4, false}};
    for (const auto& c : fmh) {
        loadVexilIni(std::string("[ZYREX3]\n") + c.ini);
        EXPECT_EQ(isFmhEnabled(c.camType), c.fmh) << c.ini << " type " << c.camType;
    }

    // Both sections exist but are empty, so these are the defaults per section: on for ZYREX2_P,
    // off for the other three.
    loadVexilIni("[DALLOW]\n[ZYREX2_P]\n");
    EXPECT_FALSE(isLogSelected("DALLOW"));
    EXPECT_FALSE(isLogSelected("WENDA"));
    EXPECT_FALSE(isLogSelected("WENDA2"));
    EXPECT_TRUE(isLogSelected("ZYREX2_P"));
    loadVexilIni("[DALLOW]\nUseLogarithm = 1\n[ZYREX2_P]\nUseLogarithm = 1\n[WENDA]\nUseLogarithm = 0\n");
    EXPECT_TRUE(isLogSelected("DALLOW"));
    EXPECT_TRUE(isLogSelected("ZYREX2_P"));
    EXPECT_FALSE(isLogSelected("WENDA"));

    // For an image 1000 wide, the limit must lie between 750, three quarters of the width, and
    // 1000, both included.
    const struct {
        int limit;
        bool ok;
    } limits[] = {{750, true}, {1000, true}, {749, false}, {1001, false}, {0, false}};
    for (const auto& l : limits) {
        loadVexilIni("[ZYREX2_P]\nImageWidthLimitation = " + std::to_string(l.limit) + "\n");
        short got = -1;
        EXPECT_EQ(GetImageWidthLimitValue("ZYREX2_P", 1000, &got), l.ok) << l.limit;
        // The configured value is handed out even when the function returns false, so callers must
        // look at the return value before using it.
        EXPECT_EQ(got, l.limit);
    }
}

TEST_F(LegacySettingsTest, AutoLevelsAreLimitedWithWarnings)
{
    vexil::test::LogCapture log(dir());
    unsigned enabled = 9;
    double low = -1, high = -1, gamma = -1;

    // When auto levels are off, the outputs are set to 0 and the limits are not applied, so the
    // negative percentage brings no warning.
    loadVexilIni("[WENDA2]\nAutoLevelsEnabled = 0\nClipLowPct = -5\n");
    GetAutoLevelParams("WENDA2", &enabled, &low, &high, &gamma);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(gamma, 0);
    EXPECT_EQ(log.count("Invalid auto level parameter"), 0);

    // Missing percentages read as 100 and the missing gamma as 100: all three are limited.
    loadVexilIni("[WENDA2]\nAutoLevelsEnabled = 1\n");
    GetAutoLevelParams("WENDA2", &enabled, &low, &high, &gamma);
    EXPECT_EQ(enabled, 1u);
    // The ini holds percent and the outputs are fractions: 100 percent becomes 1.0, which is cut
    // to the upper limit. The -5 loaded before has no effect any more.
    EXPECT_DOUBLE_EQ(low, 0.100001);
    EXPECT_DOUBLE_EQ(high, 0.100001);
    EXPECT_EQ(gamma, 2.0);
    EXPECT_EQ(log.count("Invalid auto level parameter"), 3);
    EXPECT_EQ(log.count("(Gamma 100.00), use 2.00"), 1);

    loadVexilIni("[WENDA2]\nAutoLevelsEnabled = 1\nClipLowPct = -5\nClipHighPct = 0.5\nGamma = x\n");
    GetAutoLevelParams("WENDA2", &enabled, &low, &high, &gamma);
    // Negative clipping is raised to 0 with a warning, while 0.5 percent is inside the limits and
    // becomes 0.005.
    EXPECT_EQ(low, 0);
    EXPECT_DOUBLE_EQ(high, 0.005);
    EXPECT_DOUBLE_EQ(gamma, 0.1) << "unparsable text reads as 0, then limited";
    EXPECT_EQ(log.count(std::string(kWarnClipLow) + " -5.000%), use 0.000%"), 1);
    EXPECT_EQ(log.count("(Gamma 0.00), use 0.10"), 1);

    loadVexilIni("[WENDA2]\nAutoLevelsEnabled = 1\nClipLowPct = nan\nClipHighPct = 2\nGamma = 1\n");
    GetAutoLevelParams("WENDA2", &enabled, &low, &high, &gamma);
    EXPECT_EQ(low, 0) << "not a number counts as the lower limit";

    // The capture already holds warnings from the calls above, so only the difference belongs to
    // the next two.
    const int before = log.count("Invalid auto level parameter");
    EXPECT_TRUE(isAutoLevelParamsOk(0.05, 10.0001, 0.1));
    // All three values are out of range and each is reported; the check does not stop at the
    // first. The arguments are fractions, so 11 is printed as 1100.000%.
    EXPECT_FALSE(isAutoLevelParamsOk(-0.01, 11, 2.5));
    EXPECT_EQ(log.count("Invalid auto level parameter") - before, 3);
    EXPECT_EQ(log.count("(ClipHigh 1100.000%)"), 1);
}

TEST_F(LegacySettingsTest, ScurveConfigurationOfASection)
{
    const ScurveConf d = getScurveConf("ZYREX2_P");
    EXPECT_EQ(d.toStr(), "scurve config: clipLow: 0.300, clipHigh: 0.300, clipLowMin: 500, clipHighMin: 0, "
                         "clipLowMax: 4095, clipHighMax: 3500, lutShiftLeft: 1900, lutShiftRight: 2100, "
                         "maxIterCount: 30, doSaveLuts: 0.");
    // The key for lutShiftRight is read with the spelling Rigth, so existing ini files depend on
    // it.
    loadVexilIni("[ZYREX2_P]\nSCurveClipLow =\nSCurveClipHigh = 0.25\nSCurveLutShiftRigth = 7\n"
                 "SCurveMaxIterCount = 0\nSCurveDoSaveLuts = 1\nSCurveClipHighMax = 010\n");
    const ScurveConf c = getScurveConf("ZYREX2_P");
    EXPECT_EQ(c.clipLow, 0.3) << "an empty value keeps the default";
    EXPECT_EQ(c.clipHigh, 0.25);
    EXPECT_EQ(c.lutShiftRight, 7);
    // A written 0 is taken as it is and does not count as missing.
    EXPECT_EQ(c.maxIterCount, 0);
    EXPECT_TRUE(c.doSaveLuts);
    EXPECT_EQ(c.clipHighMax, 10) << "decimal, not octal";

    loadVexilIni("[ZYREX2_P]\nSCurveClipLow = nan\nSCurveClipHigh = -inf\n");
    const ScurveConf f = getScurveConf("ZYREX2_P");
    EXPECT_EQ(f.clipLow, 0.3) << "no finite number keeps the default";
    EXPECT_EQ(f.clipHigh, 0.3);
}

// Other tests cut single lines out of this text or append to it, so its exact wording matters and
// PAN_S0 has to stay the last section. The halves in the second point serve the rounding check.
const char* const kCurve = "[PAN_S0]\nName = soft\nNoControlPoints = 3\nInputPerCent = 0.2\nOutputPerCent = 0.4\n"
                           "x1 = 0\ny1 = 0\nx2 = 2000.5\ny2 = 1999.5\nx3 = 4095\ny3 = 4095\n";

TEST_F(LegacySettingsTest, CurveSectionIntoArrays)
{
    loadVexilIni(kCurve);
    float xs[20], ys[20];
    // On input n is the room in the arrays, on output the number of points stored. It must be set
    // again before each call.
    int n = 20;
    double out = 0, in = 0;
    char name[60];
    // The output percentage comes before the input percentage in the argument list, the reverse of
    // their order in the section.
    ASSERT_EQ(GetSCurve(DEV_SENSOR_ZYREX2, 0, 0, xs, ys, &n, &out, &in, name), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(out, 0.4);
    EXPECT_EQ(in, 0.2);
    EXPECT_STREQ(name, "soft");
    EXPECT_EQ(xs[1], 2000.5f);
    EXPECT_EQ(ys[2], 4095.f);

    // 25 points into 20 places: 20 points and one warning; no points at all is a curve too.
    std::string many = "[PAN_S1]\nName = many\nNoControlPoints = 25\nInputPerCent = 0.1\nOutputPerCent = 0.3\n";
    for (int i = 1; i <= 25; ++i)
        many += "x" + std::to_string(i) + " = " + std::to_string(i) + "\ny" + std::to_string(i) + " = 1\n";
    loadVexilIni(many + "[PAN_S2]\nName = none\nNoControlPoints = 0\nInputPerCent = 0.1\nOutputPerCent = 0.3\n" +
                 "[PAN_S3]\nName = " + std::string(80, 'n') +
                 "\nNoControlPoints = -4\nInputPerCent = 0.1\nOutputPerCent = 0.3\n");
    vexil::test::LogCapture log(dir());
    n = 20;
    ASSERT_EQ(GetSCurve(DEV_SENSOR_ZYREX2, 0, 1, xs, ys, &n, &out, &in, name), 1);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(xs[19], 20.f);
    EXPECT_EQ(log.count("Too many S-Curve control points"), 1);
    n = 20;
    ASSERT_EQ(GetSCurve(DEV_SENSOR_ZYREX2, 0, 2, xs, ys, &n, &out, &in, name), 1);
    EXPECT_EQ(n, 0);
    n = 20;
    ASSERT_EQ(GetSCurve(DEV_SENSOR_ZYREX2, 0, 3, xs, ys, &n, &out, &in, name), 1);
    EXPECT_EQ(n, 0) << "a negative count reads as no points";
    // The name buffer holds 60 characters, so the 80 in the ini are cut to 59 plus the terminator.
    EXPECT_EQ(std::string(name), std::string(59, 'n'));
}

TEST_F(LegacySettingsTest, CurveSectionFailuresNameTheirKey)
{
    // Rows without a fourth value remove the line, the others put an unusable value in its place.
    // 1e39 is a valid double but exceeds the largest float, about 3.4e38, so it counts as not
    // finite for a point.
    const struct {
        const char* drop; // the line left out of the section, or replaced by instead
        const char* sev;
        const char* message;
        const char* instead = "";
    } cases[] = {
        {"NoControlPoints = 3\n", "WARN", "PAN_S0:NoControlPoints  NoControlPoints incorrect."},
        {"OutputPerCent = 0.4\n", "ERR", "PAN_S0:OutputPerCent  : ERROR curve output."},
        {"InputPerCent = 0.2\n", "ERR", "PAN_S0:InputPerCent: ERROR curve input."},
        {"Name = soft\n", "WARN", "PAN_S0:Name  : ERROR curve name."},
        {"x2 = 2000.5\n", "WARN", "PAN_S0:x2 : ERROR NoControlPoints incorrect."},
        {"y3 = 4095\n", "ERR", "PAN_S0:y3: ERROR."},
        // A value that is no finite number counts as missing.
        {"OutputPerCent = 0.4\n", "ERR", "PAN_S0:OutputPerCent  : ERROR curve output.", "OutputPerCent = inf\n"},
        {"InputPerCent = 0.2\n", "ERR", "PAN_S0:InputPerCent: ERROR curve input.", "InputPerCent = nan\n"},
        {"x2 = 2000.5\n", "WARN", "PAN_S0:x2 : ERROR NoControlPoints incorrect.", "x2 = 1e39\n"},
        {"y3 = 4095\n", "ERR", "PAN_S0:y3: ERROR.", "y3 = -nan\n"},
    };
    vexil::test::LogCapture log(dir());
    for (const auto& c : cases) {
        std::string ini = kCurve;
        // Replaces the first match, so the dropped text must occur once in kCurve. An empty
        // replacement deletes the line including its line break.
        ini.replace(ini.find(c.drop), std::strlen(c.drop), c.instead);
        loadVexilIni(ini);
        float xs[20], ys[20];
        int n = 20;
        double out = 0, in = 0;
        char name[60] = "";
        EXPECT_EQ(GetSCurve(DEV_SENSOR_ZYREX2, 0, 0, xs, ys, &n, &out, &in, name), 0) << c.drop;
        // The log lives across the loop. The last four rows expect the same messages as earlier
        // rows, which makes theirs the second occurrence.
        EXPECT_EQ(log.count(c.message), c.instead[0] ? 2 : 1) << c.message;
    }
    int n = 20;
    // Missing output pointers make the call fail with 0, even if the count is given.
    EXPECT_EQ(GetSCurve(DEV_SENSOR_ZYREX2, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(GetSCurve(DEV_SENSOR_ZYREX2, 0, 0, nullptr, nullptr, &n, nullptr, nullptr, nullptr), 0);
}

TEST_F(LegacySettingsTest, CurveRecordsAndTheBuiltInCurve)
{
    // The appended CurveMode still belongs to PAN_S0, because kCurve ends inside that section.
    // PAN_S4 gets a name but no points, which makes it the broken section used further down.
    loadVexilIni(std::string(kCurve) + "CurveMode = 1\n[PAN_S4]\nName = four\n");
    vexil::test::LogCapture log(dir());
    Scurve c;
    GetSCurve(DEV_SENSOR_ZYREX2, 0, 4, true, c); // autofocus images use curve 0
    EXPECT_EQ(c.name, "soft");
    EXPECT_EQ(c.mode, 1);
    // 2000.5 becomes 2001 and 1999.5 becomes 2000. Rounding halves to even would give 2000 for
    // both.
    EXPECT_EQ(c.points, (std::vector<Point>{{0, 0}, {2001, 2000}, {4095, 4095}})) << "halves away from zero";
    EXPECT_EQ(c.toStr(), "name: soft, in->out: 0.2 -> 0.4, mode: 1, points: (x: 0, y: 0), (x: 2001, y: 2000), "
                         "(x: 4095, y: 4095)");

    Scurve neg;
    // A negative number other than an existing curve is not an error; curve 0 is used and the log
    // says so.
    GetSCurve(DEV_SENSOR_ZYREX2, 0, -2, false, neg);
    EXPECT_EQ(neg.name, "soft");
    EXPECT_EQ(log.count("Invalid selected scurve: -2 => Using default."), 1);

    // A missing or broken section: the built-in curve, for the line sensor only.
    Scurve d;
    // Set beforehand to show that the fallback does not touch it.
    d.mode = 1;
    GetSCurve(DEV_SENSOR_ZYREX2, 0, 4, false, d);
    EXPECT_EQ(log.count("Could not get requested scurve, err: 0. using default curve instead."), 1);
    // The name is not "four", so nothing of the half-read section remains in the record.
    EXPECT_EQ(d.name, "default");
    EXPECT_EQ(d.points, (std::vector<Point>{{0, 0}, {2006, 1924}, {2088, 2170}, {4095, 4095}}));
    EXPECT_EQ(d.inputPerCent, 0.1);
    EXPECT_EQ(d.outputPerCent, 0.3);
    EXPECT_EQ(d.mode, 1) << "the built-in curve keeps the mode";

    Scurve w;
    // The old point must be gone after the call: the record is reset before the exception is
    // thrown, so a caller that catches it finds a curve without points.
    w.points = {{1, 1}};
    try {
        GetSCurve(DEV_SENSOR_WENDA, 0, 0, false, w);
        ADD_FAILURE() << "no exception";
    } catch (const VhException& e) {
        EXPECT_NE(std::string(e.what()).find("unsupperted dev: 0."), std::string::npos) << e.what();
    }
    EXPECT_EQ(w.name, "default");
    EXPECT_TRUE(w.points.empty());
    // The default curve is refused for this sensor too when it is requested directly.
    EXPECT_THROW(GetSCurveDefault(DEV_SENSOR_DALLOW, w), VhException);

    EXPECT_EQ(Scurve().toStr(), "name: , in->out: 0 -> 0, mode: 0, points: ");
}

} // namespace
