/*
 * Checks how the autolevel, dice, soft tissue, denoise and Dice1 settings come out of ini text.
 * Each test first loads a complete ini through loadVexilIni, then builds configuration objects for
 * a sensor kind or a section name and reads their getters. The load has to come first, because the
 * objects are expected to reflect the text just written. Expected values are either built-in
 * defaults or the corrected form of a key.
 */
#include "preprc2/configIni.h"

#include <gtest/gtest.h>

#include <string>

#include "preprc2/dice1Config.h"
#include "support/LogCapture.h"

using namespace vexil::preprc2;

namespace {
class ConfigIniTest : public vexil::test::EnvTempDirTest {};
} // namespace

TEST_F(ConfigIniTest, DefaultsWithoutKeys)
{
    // The sections are present but hold no keys, so each expected value below is a built-in
    // default.
    loadVexilIni("[PREPRC]\n[ZYREX2_C]\n");
    // Kind 7 reads the section "<unknown devtype>", which never exists: defaults as well.
    for (SensorDevKind kind : {SENSOR_ZYREX2_CEPH, static_cast<SensorDevKind>(7)}) {
        AutolevConfigIni autolev(kind, 0);
        EXPECT_FALSE(autolev.getEnabled());
        EXPECT_EQ(autolev.getGamma(), 1.0);
        EXPECT_EQ(autolev.getClip(), LowHigh<double>(100, 100));
        EXPECT_EQ(autolev.getDebugLevel(), 0);

        AutolevDiceConfigIni dice(kind, 0);
        EXPECT_TRUE(dice.getEnabled());
        EXPECT_EQ(dice.getGamma(), 1.5);
        EXPECT_EQ(dice.getClip(), LowHigh<double>(0.0001, 0.1));

        CephStfConfigIni stf(kind, 0);
        EXPECT_FALSE(stf.getEnabled());
        EXPECT_EQ(stf.getEdgeThreshold(), 55);
        EXPECT_EQ(stf.getMarginLimit(), 2000);
        EXPECT_EQ(stf.getGamma(), 2.5);

        GuidedConfigIni guided(kind, 0);
        EXPECT_TRUE(guided.getEnabled());
        EXPECT_EQ(guided.getRadius(), 10);
        EXPECT_DOUBLE_EQ(guided.getEpsilon(), 0.0025);
        EXPECT_EQ(guided.getDebugLevel(), 0);
    }
}

TEST_F(ConfigIniTest, ValuesAndTheirCorrections)
{
    // One row holds the extra keys and the five results they lead to; results that a row's keys
    // don't touch stay at their defaults. Gamma 0 gives the default 1.5, while -0.5 and 12 give
    // 1.0 and 10 is still accepted. The black clip is limited to 0 to 1, so 2.5 becomes 1.0.
    struct Case {
        const char* keys;
        double diceGamma;
        double diceBlack;
        int edge;
        double epsilon;
        bool guidedEnabled;
    } cases[] = {
        {"Dice2Gamma = 0\n", 1.5, 0.1, 55, 0.0025, true},
        {"Dice2Gamma = -0.5\nDice2ClipBlackPercent = 2.5\n", 1.0, 1.0, 55, 0.0025, true},
        {"Dice2Gamma = 12\nDice2ClipBlackPercent = -0.2\n", 1.0, 0.0, 55, 0.0025, true},
        {"Dice2Gamma = 10\nSoftTissueFilterEdgeThreshold = 70000\n", 10.0, 0.1, 4464, 0.0025, true},
        {"DenoiseFilterEdgeDetection = 0.1\nDenoiseFilterEnabled = 0\n", 1.5, 0.1, 55, 0.01, false},
        {"DenoiseFilterEnabled = -1\n", 1.5, 0.1, 55, 0.0025, false},
        {"DenoiseFilterEnabled = yes\n", 1.5, 0.1, 55, 0.0025, true},
    };
    for (const Case& c : cases) {
        loadVexilIni(std::string("[PREPRC]\nDebugLevel = 2\n[ZYREX2_C]\n") + c.keys);
        AutolevDiceConfigIni dice(SENSOR_ZYREX2, 4);
        EXPECT_EQ(dice.getGamma(), c.diceGamma) << c.keys;
        EXPECT_EQ(dice.getClip().high, c.diceBlack) << c.keys;
        EXPECT_EQ(dice.getDebugLevel(), 2);
        // Edge threshold 70000 comes back as 4464, which is 70000 - 65536: the value wraps at 16
        // bits.
        EXPECT_EQ(CephStfConfigIni(SENSOR_ZYREX2_CEPH, 0).getEdgeThreshold(), c.edge) << c.keys;
        GuidedConfigIni guided(SENSOR_ZYREX2_CEPH, 0);
        // Epsilon is the square of the edge detection key: 0.1 gives 0.01, and the default 0.0025
        // is 0.05 squared.
        EXPECT_DOUBLE_EQ(guided.getEpsilon(), c.epsilon) << c.keys;
        EXPECT_EQ(guided.getEnabled(), c.guidedEnabled) << c.keys;
    }

    loadVexilIni("[DALLOW]\nAutoLevelsEnabled = 1\nClipLowPct = 0.5\nClipHighPct = 2\nGamma = 0.8\n");
    AutolevConfigIni autolev(SENSOR_DALLOW, 0);
    EXPECT_EQ(autolev.getSection(), "DALLOW");
    EXPECT_TRUE(autolev.getEnabled());
    EXPECT_EQ(autolev.getClip(), LowHigh<double>(0.5, 2));
    EXPECT_EQ(autolev.getGamma(), 0.8);
}

TEST_F(ConfigIniTest, Dice1SettingsAndClipFallback)
{
    loadVexilIni("[PREPRC]\nIsTimingEnabled = 1\n[QUARN]\nLogFilter = 1\nPadSize = -1\nAdjustMode = 2\n"
                 "HistRestoreLowPercent = 150\nHistRestoreHighPercent = 50\nGainConfigPath = /a/gains.ini\n"
                 "Dice2Strenght = 0.7\n");
    Dice1ConfigIni c(SENSOR_QUARN, 0);
    EXPECT_TRUE(c.getEnabled());
    EXPECT_TRUE(c.isTimingsEnabled());
    EXPECT_EQ(c.getPadSize(), -1); // the filters correct it, not the configuration
    EXPECT_EQ(c.getFilterMode(), 2);
    // Percentages become fractions: 50 gives 0.5. 150 would be 1.5, above the whole range, so the
    // low end falls back to its default 0.001.
    EXPECT_EQ(c.getRestoreHistClip(), LowHigh<double>(0.001, 0.5));
    EXPECT_EQ(c.getGainConfigPath(), "/a/gains.ini");
    EXPECT_EQ(c.getGainEffectStrength(), 0.7);

    // The ini loaded above has no WENDA section, so this object shows the defaults.
    Dice1ConfigIni d("WENDA");
    EXPECT_FALSE(d.getEnabled());
    EXPECT_EQ(d.getFactorAboveMm(), 9.0);
    EXPECT_EQ(d.getFactor(), 0.5);
    EXPECT_EQ(d.getMedianThFactor(), 0.5);
    EXPECT_TRUE(d.getUsePepperMedian());
    EXPECT_EQ(d.getPadSize(), 200);
    EXPECT_TRUE(d.getAdjustOnlyHighValues());
    EXPECT_EQ(d.getRestoreHistClip(), LowHigh<double>(0.001, 0.001));
    EXPECT_EQ(d.getRestoreRoiMarginMm(), -1.0);
    EXPECT_EQ(d.getGainConfigPath(), "");
    EXPECT_EQ(Dice1ConfigIni(nullptr).getSection(), "");
}
