/*
 * Tests how the gain table and the other Dice2 settings are read from a section. A table is a list
 * of levels, each with six gain values and a pixel size that doubles from one level to the next.
 * It comes either from the section's level keys or, when these are absent or faulty, from a
 * built-in table chosen by the section name. The fixture's read method writes a one-section ini
 * and returns the resulting table in one step.
 */
#include "preprc2/dice2Config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "imgt/ThrowText.h"
#include "support/LogCapture.h"

using namespace vexil::preprc2;
using Gains = std::vector<double>;

namespace {

class Dice2ConfigTest : public vexil::test::EnvTempDirTest {
protected:
    Dice2Config::GainConfigs read(const std::string& section, const std::string& keys)
    {
        loadVexilIni("[" + section + "]\n" + keys);
        return Dice2ConfigIni(section.c_str()).getGainConfig();
    }
};

// Doubling gives, for 144 um at level 0, 144 * 256 = 36864 um at level 8. A failed count ends this
// helper only, not the test that called it.
void expectSizes(const Dice2Config::GainConfigs& g, double level0)
{
    ASSERT_EQ(g.levels.size(), 20u);
    EXPECT_EQ(g.level0PixelUm, level0);
    for (std::size_t i = 0; i < g.levels.size(); ++i)
        EXPECT_DOUBLE_EQ(g.levels[i].pixelUm, level0 * (1u << i)) << i;
}

} // namespace

TEST_F(Dice2ConfigTest, BuiltInTablesPerSection)
{
    const Dice2Config::GainConfigs c = read("ZYREX2_C", "");
    expectSizes(c, 144);
    EXPECT_EQ(c.levels[8].pixelUm, 36864);
    EXPECT_EQ(c.levels[5].gains, (Gains{1, 3000, 0.05, 1, 1500, 0.03}));
    EXPECT_EQ(c.levels[7].gains, (Gains{1, 1000, 0.1, 1, 1500, 0.03}));
    EXPECT_EQ(c.levels[19].gains, (Gains{0.2, 0, 0, 0.2, 1500, 0.03}));

    const Dice2Config::GainConfigs p = read("ZYREX2_T", "");
    expectSizes(p, 99);
    EXPECT_EQ(p.levels[2].gains, (Gains{1, 50, 0.3, 1, 200, 0.2}));
    EXPECT_EQ(p.levels[6].gains, (Gains{0.35, 500, 0.2, 1, 600, 0.2}));

    const Dice2Config::GainConfigs d = read("DALLOW", "");
    expectSizes(d, 15);
    EXPECT_EQ(d.levels[7].gains, (Gains{0.72, 210, 0.405, 0.72, 210, 0.405}));
    expectSizes(read("QUARN", ""), 139.1);

    // This section has no built-in table, so the list is empty and the level-0 size is 0.
    const Dice2Config::GainConfigs w = read("WENDA", "");
    EXPECT_TRUE(w.levels.empty());
    EXPECT_EQ(w.level0PixelUm, 0);
}

TEST_F(Dice2ConfigTest, LevelKeys)
{
    // Three values are used twice to make the six of a level. Level 0 alone is enough: it fills
    // all 20 levels, and the pixel size stays the built-in 99.
    const Dice2Config::GainConfigs one = read("ZYREX2_P", "Dice2Level_0 = 1 50 0.4\n");
    expectSizes(one, 99);
    for (const auto& level : one.levels)
        EXPECT_EQ(level.gains, (Gains{1, 50, 0.4, 1, 50, 0.4}));

    const Dice2Config::GainConfigs own =
        read("ZYREX2_P", "Dice2Level_0_pixelUm = 120\nDice2Level_0 = 1,2,3,4,5,6\nDice2Level_2 = \"7 8 9 ;note\"\n");
    expectSizes(own, 120);
    // A missing level repeats the one before it, so level 1 equals level 0 and levels 3 to 19
    // equal level 2. In level 2 the note after " ;" is dropped.
    EXPECT_EQ(own.levels[1].gains, (Gains{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(own.levels[2].gains, (Gains{7, 8, 9, 7, 8, 9}));
    EXPECT_EQ(own.levels[19].gains, (Gains{7, 8, 9, 7, 8, 9}));

    // Any of these falls back to the whole built-in table, with its own level-0 size.
    const char* const broken[] = {
        "Dice2Level_0_pixelUm = 120\n",
        "Dice2Level_0 = 1 50 0.4\nDice2Level_3 = 1,2\n",
        "Dice2Level_0 = 1 50 0.4\nDice2Level_2 = \"7 8 9;note\"\n",
        "Dice2Level_0 = 1 50 0.4\nDice2Level_1 = 1 x 3\n",
        "Dice2Level_0 = 1 50x 0.4\n",
        "Dice2Level_0 = 1 2 3 4\n",
        "Dice2Level_0 = 1 50 0.4\nDice2Level_1 = 1 50 0.4 nan nan nan\n",
        "Dice2Level_0 = 1 inf 0.4\n",
        "Dice2Level_0 = 1 50 -INF\n",
    };
    const Dice2Config::GainConfigs builtIn = read("ZYREX2_P", "");
    // Level 0 is required, each level needs exactly three or six finite numbers, and a note must
    // be set off by a space. One faulty level discards the good ones too, and a size of 120
    // without level 0 is ignored, so 99 returns.
    for (const char* keys : broken) {
        const Dice2Config::GainConfigs g = read("ZYREX2_P", keys);
        expectSizes(g, 99);
        for (std::size_t i = 0; i < g.levels.size(); ++i)
            EXPECT_EQ(g.levels[i].gains, builtIn.levels[i].gains) << keys << i;
    }
}

TEST_F(Dice2ConfigTest, OtherSettings)
{
    loadVexilIni("[PREPRC]\nDice2TimingEnabled = 1\n[QUARN]\nDice2Enabled = 1\nDice2HistRestoreLowPercent = 150\n"
                 "Dice2HistRestoreHighPercent = 50\nDice2Strenght = 0.6\n");
    Dice2ConfigIni q(SENSOR_QUARN, 0);
    EXPECT_EQ(q.getSection(), "QUARN");
    EXPECT_TRUE(q.getEnabled());
    EXPECT_TRUE(q.isTimingsEnabled());
    // 150 percent is out of range and yields the default 0.001; 50 percent becomes 0.5.
    EXPECT_EQ(q.getRestoreHistClip(), LowHigh<double>(0.001, 0.5));
    EXPECT_EQ(q.getEffectStrength(), 0.6);

    Dice2ConfigIni d(nullptr);
    EXPECT_EQ(d.getSection(), "");
    EXPECT_FALSE(d.getEnabled());
    EXPECT_EQ(d.getRestoreHistClip(), LowHigh<double>(0.001, 0.001));
    EXPECT_EQ(d.getRestoreRoiMarginMm(), -1.0);
    EXPECT_TRUE(d.getPeakEnabled());
    EXPECT_EQ(d.getPeakThreshold(), 0.5);
    EXPECT_EQ(d.legacyThresholdMm(), 9.0);
    EXPECT_EQ(d.legacyFactor(), 0.5);
    EXPECT_FALSE(d.isLegacyEnabled());
}

TEST(Dice2GainConfigs, LevelSizes)
{
    Dice2Config::GainConfigs g;
    g.push_back(Dice2Config::GainConfigs::Level(1, 2, 3, 0), 7.5);
    // A size of -1 comes out as 0 here, as no level-0 size has been set on the table yet. The 7.5
    // of the first level is stored with that level only.
    g.push_back(Dice2Config::GainConfigs::Level(1, 2, 3, 0), -1);
    EXPECT_EQ(g.levels[0].pixelUm, 7.5);
    EXPECT_EQ(g.levels[1].pixelUm, 0.0);
    // Setting the level-0 size recalculates all levels, replacing the explicit 7.5 as well.
    g.setLevel0pixelUm(10);
    EXPECT_EQ(g.levels[0].pixelUm, 10);
    EXPECT_EQ(g.levels[1].pixelUm, 20);
    // Index 30 is the last one allowed; 31 throws.
    EXPECT_EQ(g.getLevelPixelSize(30), 10.0 * (1u << 30));
    EXPECT_EQ(imgt::test::withoutLocation(imgt::test::throwText<std::invalid_argument>([&] { g.getLevelPixelSize(31); })),
              "Fails: [idx < 31] idx must be below 31");
}
