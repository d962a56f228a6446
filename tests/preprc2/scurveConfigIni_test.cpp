/*
 * Checks how S-curve settings and curves are read from ini sections, and which configuration
 * object the factory returns. The sensor and program choose a device section, and the curve index
 * found there leads to a second section with the control points. Loading a curve yields both a
 * curve and a status, and a defective section is answered with a default curve in place of an
 * exception. The DICE2 variant differs in its enable rule, its index key, its gamma and its
 * built-in curves per sensor. Settings are read when a getter is called, so a test may load a new
 * ini under an existing object.
 */
#include "preprc2/scurveConfigIni.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logBase.h"
#include "preprc2/dice1Config.h"
#include "preprc2/dice2Config.h"
#include "preprc2/filterConfigIni.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using Point = imgt::PointT<int>;

namespace {

class ScurveConfigIniTest : public vexil::test::EnvTempDirTest {};

// The end point is the 12-bit maximum on the 16-bit scale: 4095 * 16 = 65520.
const std::vector<Point> kDefaultLinear{{0, 0}, {65520, 65520}};

} // namespace

TEST_F(ScurveConfigIniTest, DeviceSectionSettings)
{
    // 0 and 1 switch the curve off and on by themselves. With 2, or without the key, the curve
    // follows UseLogarithm.
    struct Case {
        const char* keys;
        bool enabled;
    } enables[] = {
        {"UseLogarithm = 1\n", true},     {"UseSCurve = 2\nUseLogarithm = 1\n", true},
        {"UseSCurve = 2\n", false},       {"UseSCurve = 0\nUseLogarithm = 1\n", false},
        {"UseSCurve = 1\n", true},        {"", false},
    };
    for (const Case& c : enables) {
        loadVexilIni(std::string("[ZYREX2_P]\n") + c.keys);
        EXPECT_EQ(ScurveConfigIni(SENSOR_ZYREX2, 0).getEnabled(), c.enabled) << c.keys;
    }

    loadVexilIni("[ZYREX2_P]\n");
    // Program 20 reads the section ZYREX2_P, and with no keys in it the getters below return their
    // defaults.
    ScurveConfigIni d(SENSOR_ZYREX2, 20);
    EXPECT_EQ(d.getSection(), "ZYREX2_P");
    EXPECT_EQ(d.getSelectedCurveIdx(), -1);
    EXPECT_EQ(d.getGamma(), 0.0);
    EXPECT_EQ(d.getClipPrecision16(), 65535);
    EXPECT_EQ(d.getClipLow16(), imgt::Bounds<unsigned short>(8000, 65535));
    EXPECT_EQ(d.getClipHigh16(), imgt::Bounds<unsigned short>(0, 65535));
    EXPECT_EQ(d.getClipPercent(), LowHigh<double>(0.3, 0.3));
    EXPECT_EQ(d.getLutShiftStepDec(), 1900);
    EXPECT_EQ(d.getLutShiftStepInc(), 2100);
    EXPECT_EQ(d.getMaxIterCount(), 30);

    // The object d stays in use after this load, and its getters must return the new values.
    loadVexilIni("[ZYREX2_P]\nSCurveClipPrecision16bit = 70000\nSCurveLutShiftRigth16bit = 5\n"
                 "SCurveClipLowMin16bit = -1\n");
    // Values are reduced to 16 bits, not limited: 70000 - 65536 = 4464, and in the same way -1
    // becomes 65535.
    EXPECT_EQ(d.getClipPrecision16(), 4464);
    // The increasing step is read from the key spelled "Rigth", so correcting the spelling would
    // lose the setting.
    EXPECT_EQ(d.getLutShiftStepInc(), 5);
    EXPECT_EQ(d.getClipLow16().min, 65535);
}

TEST_F(ScurveConfigIniTest, FactoryChoosesTheCurveSettings)
{
    loadVexilIni("[DALLOW]\n[ZYREX2_P]\n[ZYREX2_C]\nDice2Enabled = 1\nSCurveMaxIterCount = 4\n");
    // A DALLOW section without the key runs no iterations; built directly it keeps 30.
    EXPECT_EQ(FilterConfigIniFactory(SENSOR_DALLOW, 0).getScurveConfig()->getMaxIterCount(), 0);
    EXPECT_EQ(ScurveConfigIni(SENSOR_DALLOW, 0).getMaxIterCount(), 30);
    EXPECT_EQ(FilterConfigIniFactory(SENSOR_ZYREX2, 0).getScurveConfig()->getMaxIterCount(), 30);

    const vexil::Sptr<ScurveConfig> p = FilterConfigIniFactory(SENSOR_ZYREX2, 0).getScurveConfig();
    // The DICE2 variant is chosen by Dice2Enabled in the sensor's own section: ZYREX2_C has it,
    // ZYREX2_P does not.
    EXPECT_EQ(dynamic_cast<ScurveConfigIniDice2*>(p.get()), nullptr);
    const vexil::Sptr<ScurveConfig> c = FilterConfigIniFactory(SENSOR_ZYREX2_CEPH, 0).getScurveConfig();
    ASSERT_NE(dynamic_cast<ScurveConfigIniDice2*>(c.get()), nullptr);
    // The section has neither UseSCurve nor UseLogarithm; being the DICE2 variant is enough to
    // enable the curve.
    EXPECT_TRUE(c->getEnabled());
    EXPECT_EQ(c->getMaxIterCount(), 4);
}

TEST_F(ScurveConfigIniTest, FactoryHandsOutFreshObjectsOfItsSection)
{
    loadVexilIni("[DALLOW]\nMedianFilterRadius = -2\nScaleFilterEnabled = 0\nLogFilter = 1\nDice2Enabled = 1\n"
                 "[ZYREX2_T]\nMedianFilterRadius = 3\nUseLogarithm = 1\n");
    const FilterConfigIniFactory dallow(SENSOR_DALLOW, 0);
    // A negative radius disables the median filter, but the getter still returns it unchanged.
    EXPECT_FALSE(dallow.getMedianConfig()->getEnabled());
    EXPECT_EQ(dallow.getMedianConfig()->getRadius(), -2);
    EXPECT_TRUE(dallow.getDice1Config()->getEnabled());
    EXPECT_TRUE(dallow.getDice2Config()->getEnabled());
    // With DICE on, the autolevel settings for DICE are enabled while the plain ones stay off.
    EXPECT_TRUE(dallow.getAutolevDiceConfig()->getEnabled());
    EXPECT_FALSE(dallow.getAutolevConfig()->getEnabled());
    EXPECT_TRUE(dallow.getGuidedConfig()->getEnabled());

    // Program 50 reads ZYREX2_T, in contrast to programs 0 and 20.
    const FilterConfigIniFactory tomo(SENSOR_ZYREX2, 50);
    EXPECT_TRUE(tomo.getMedianConfig()->getEnabled());
    EXPECT_EQ(tomo.getMedianConfig()->getRadius(), 3);
    // The scale switch is read from DALLOW whatever the sensor.
    EXPECT_FALSE(tomo.getScaleConfig()->getEnabled());
    // This load drops the DALLOW section, and without its key the scale filter is enabled. The
    // factory made before the load follows it.
    loadVexilIni("[ZYREX2_T]\nUseLogarithm = 1\n");
    const vexil::Sptr<ScaleConfig> scale = tomo.getScaleConfig();
    EXPECT_TRUE(scale->getEnabled());
    EXPECT_EQ(scale->getSrcRange(), (std::pair<double, double>(0, 0)));
    EXPECT_FALSE(scale->detectMinMax);

    const vexil::Sptr<LogConfig> a = tomo.getLogConfig();
    const vexil::Sptr<LogConfig> b = tomo.getLogConfig();
    EXPECT_TRUE(a->getEnabled());
    // A change to one object must not show in another one from the same factory: a gets 20 while b
    // keeps 0.
    a->setShift(20);
    EXPECT_EQ(a->getShift(), 20);
    EXPECT_EQ(b->getShift(), 0);
}

TEST_F(ScurveConfigIniTest, CurveLoading)
{
    // Points are written on the 12-bit scale from 0 to 4095.
    const std::string good = "NoControlPoints = 3\nCurveMode = 1\nInputPerCent = 0.2\nOutputPerCent = 0.4\n"
                             "Name = soft\nx1 = 0\ny1 = 0\nx2 = 100\ny2 = 200\nx3 = 4095\ny3 = 4095\n";
    // Zero points and equal neighbouring x values are accepted, while a falling x is rejected. A
    // rejected curve is replaced by the default line, but an unknown CurveMode keeps the loaded
    // curve and its name and still reports status 4. The x of 2147483647 is refused by the range
    // check; multiplied by 16 it would overflow an int.
    struct Case {
        std::string curveSection;
        int errc;
        const char* name;
        const char* logged; // WARN or ERR text, "" for none
    } cases[] = {
        {good, 0, "soft", ""},
        {"NoControlPoints = 0\nName = flat\n", 0, "flat", ""},
        {"NoControlPoints = 2\nName = twin\nx1 = 100\ny1 = 1\nx2 = 100\ny2 = 2\n", 0, "twin", ""},
        {"NoControlPoints = 100\nName = n\n", 4, "Dice2 (default linear)",
         "Failed to find scurve, or invalid scurve point count: 100. Should be 0-99. curve not loaded."},
        {"", 4, "Dice2 (default linear)", "invalid scurve point count: -1."},
        {"NoControlPoints = 2\nName = n\nx1 = 100\ny1 = 1\nx2 = 99\ny2 = 2\n", 4, "Dice2 (default linear)",
         "x-value[1]:99 does not increase monotonically, prev value: 100. Curve load aborted."},
        {"NoControlPoints = 2\nName = n\nx1 = 100\ny1 = 1\nx2 = 200\n", 4, "Dice2 (default linear)",
         "Failed to find/parse point[1] x/y: 200/-1. Curve load aborted."},
        {"NoControlPoints = 1\nx1 = 1\ny1 = 1\n", 4, "Dice2 (default linear)",
         "Invalid scurve name. dev: 1, prog:0, curveIdx: 2."},
        {"NoControlPoints = 1\nName = m\nCurveMode = 3\nx1 = 1\ny1 = 1\n", 4, "m",
         "Invalid curveMode: 3. Using spline as default."},
        {"NoControlPoints = 2\nName = n\nCurveMode = 1\nx1 = 0\ny1 = 0\nx2 = 2147483647\ny2 = 4095\n", 4,
         "Dice2 (default linear)", "x-value[1]:2147483647 is beyond the input range 0-4095. Curve load aborted."},
    };
    for (const Case& c : cases) {
        // The index 2 leads to the section PAN_S2.
        loadVexilIni("[ZYREX2_P]\nSelectedSCurve = 2\n[PAN_S2]\n" + c.curveSection);
        vexil::LogStrStream log;
        // The start value differs from the expected 0 and 4, so a status that was never written
        // would fail the check.
        ErrC errc = ERRC_DISABLED;
        const Scurve curve = ScurveConfigIni(SENSOR_ZYREX2, 0).getCurve(errc, &log);
        const std::string text = log.stream().str();
        EXPECT_EQ(errc, c.errc) << c.curveSection;
        EXPECT_EQ(curve.name, c.name) << c.curveSection;
        if (*c.logged) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }

    loadVexilIni("[ZYREX2_P]\nSelectedSCurve = 2\n[PAN_S2]\n" + good);
    ErrC errc = ERRC_DISABLED;
    // The log pointer may be null.
    const Scurve soft = ScurveConfigIni(SENSOR_ZYREX2, 0).getCurve(errc, nullptr);
    EXPECT_EQ(soft.mode, Scurve::linear);
    EXPECT_EQ(soft.inPercent, 0.2);
    EXPECT_EQ(soft.outPercent, 0.4);
    // Loaded points are multiplied by 16: (100, 200) becomes (1600, 3200), and 4095 becomes 65520.
    EXPECT_EQ(soft.points, (std::vector<Point>{{0, 0}, {1600, 3200}, {65520, 65520}}));

    // The default curve does not depend on the selected one, which is still "soft" here.
    const Scurve def = ScurveConfigIni(SENSOR_ZYREX2, 0).getCurveDefault();
    EXPECT_EQ(def.mode, Scurve::linear);
    EXPECT_EQ(def.inPercent, 0.5);
    EXPECT_EQ(def.outPercent, 0.5);
    EXPECT_EQ(def.points, kDefaultLinear);
}

TEST_F(ScurveConfigIniTest, NoCurveSelected)
{
    loadVexilIni("[ZYREX2_P]\n");
    vexil::LogStrStream log;
    ErrC errc = ERRC_DONE;
    // Without a selected index the result is an empty curve, not the default line that a defective
    // section gives. Callers must check the status before using the points.
    const Scurve none = ScurveConfigIni(SENSOR_ZYREX2, 0).getCurve(errc, &log);
    EXPECT_EQ(errc, ERRC_CURVE_IDX);
    EXPECT_TRUE(none.name.empty());
    EXPECT_TRUE(none.points.empty());
    EXPECT_EQ(vexil::test::countLogRecords(log.stream().str(), "ERR  ", "Invalid scurve idx: -1."), 1);

    // After DICE2 the built-in curve of the section stands in, silently.
    vexil::LogStrStream quiet;
    // errc still holds ERRC_CURVE_IDX from the call above, so the check also proves that success
    // overwrites it.
    const Scurve builtIn = ScurveConfigIniDice2(SENSOR_ZYREX2, 0).getCurve(errc, &quiet);
    EXPECT_EQ(errc, ERRC_DONE);
    EXPECT_EQ(builtIn.name, "Dice2 pan (built-in)");
    EXPECT_EQ(quiet.stream().str(), "");
}

TEST_F(ScurveConfigIniTest, Dice2Settings)
{
    struct Case {
        SensorDevKind kind;
        const char* name;
        double outPercent;
        std::size_t points;
        Point third;
        double gamma;
    } cases[] = {
        {SENSOR_ZYREX2, "Dice2 pan (built-in)", 0.55, 9, {812 * 16, 409 * 16}, 1.5},
        {SENSOR_ZYREX2_CEPH, "Dice2 zyrexceph (built-in)", 0.7, 9, {793 * 16, 307 * 16}, 1.1},
        {SENSOR_QUARN, "Dice2 Quarn (built-in)", 0.7, 9, {1437 * 16, 307 * 16}, 1.5},
        {SENSOR_DALLOW, "Dice2 Dallow (built-in)", 0.5, 10, {1000 * 16, 300 * 16}, 1.5},
        {SENSOR_WENDA, "Dice2 (default linear)", 0.5, 2, {}, 1.5},
    };
    // These switches separate the two classes: the DICE2 variant ignores UseSCurve = 0, the plain
    // one obeys it. The other sensors have no section here and show their defaults.
    loadVexilIni("[ZYREX2_P]\nUseSCurve = 0\nDice2Enabled = 1\n");
    for (const Case& c : cases) {
        const ScurveConfigIniDice2 d(c.kind, 0);
        const Scurve curve = d.getCurveDefault();
        EXPECT_EQ(curve.name, c.name);
        EXPECT_EQ(curve.mode, Scurve::linear);
        EXPECT_EQ(curve.inPercent, 0.5);
        EXPECT_EQ(curve.outPercent, c.outPercent);
        // The size must hold before points are indexed below. SENSOR_WENDA has no built-in curve
        // and gets the two-point line, which has no third point to compare.
        ASSERT_EQ(curve.points.size(), c.points) << c.name;
        EXPECT_EQ(curve.points.back(), Point(65520, 65520));
        if (c.points > 2) {
            EXPECT_EQ(curve.points[2], c.third) << c.name;
        }
        EXPECT_EQ(d.getGamma(), c.gamma) << c.name;
    }
    EXPECT_TRUE(ScurveConfigIniDice2(SENSOR_ZYREX2, 0).getEnabled());
    EXPECT_FALSE(ScurveConfigIni(SENSOR_ZYREX2, 0).getEnabled());

    // A broken curve of the DICE2 index gives the section's built-in curve.
    loadVexilIni("[ZYREX2_C]\nSelectedSCurveForDice2 = 1\nDice2Gamma = -0.5\nScurveBlackClipping = 0.02\n"
                 "[CEPH_S1]\nNoControlPoints = 100\n");
    const ScurveConfigIniDice2 ceph(SENSOR_ZYREX2_CEPH, 0);
    ErrC errc = ERRC_DONE;
    // The name is the same as without a selection, but the status differs: ERRC_CURVE_DEFAULTED
    // tells that a selected curve could not be loaded, while no selection gives ERRC_DONE.
    EXPECT_EQ(ceph.getCurve(errc, nullptr).name, "Dice2 zyrexceph (built-in)");
    EXPECT_EQ(errc, ERRC_CURVE_DEFAULTED);
    // A negative gamma from the ini is passed on as it is.
    EXPECT_EQ(ceph.getGamma(), -0.5);
    EXPECT_EQ(ceph.getGammaBlackClip(), 0.02);
    EXPECT_EQ(ceph.getSelectedCurveIdx(), 1);
}
