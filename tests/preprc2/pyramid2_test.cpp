/*
 * Checks the gain rules and the image enhancement of the pyramid code, from single residual values
 * up to whole images. The first two tests work on the built-in gain table and on a PyramidTemp
 * bound to a filter's settings. The fixture tests write small ini files into a temporary directory
 * and read them back as gains. The last one passes such a file through doPyramid and compares the
 * result with a clone taken beforehand, because the image is changed in place. Expected log
 * records are counted in a per-test string stream, so counts add up over the calls within one
 * test.
 */
#include "preprc2/pyramid2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

using namespace vexil::preprc2;
using imgt::Rect;
using imgt::Size;
using Image = imgt::ImageT2<unsigned short>;
using ImageS = imgt::ImageT2<short>;

namespace {

// A ramp with bright stripes and noise gives the decomposition detail to work on. The largest
// possible value in the 40 x 26 image is 5000 + 7800 + 3750 + 9000 + 399 = 25949, so the cast to
// 16 bits loses nothing.
Image shading(int w, int h)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // The fixed seed makes repeated calls return identical images, so the three modes are compared
    // on the same input.
    std::mt19937 gen(9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(5000 + 200 * x + 150 * y + (x % 11 < 3 ? 9000 : 0) + gen() % 400);
    img.attrib().pixelUm = 100;
    img.attrib().pixelMax = 65535;
    return img;
}

Dice1bFilter settings(vexil::LogBase* log, const Rect& roi, int mode)
{
    Dice1bFilter f(log);
    f.setEnabled(true);
    f.filterMode = mode;
    f.medianThFactor = 0.5;
    f.usePepperMedian = 1;
    f.restoreHistClip = {0.001, 0.001};
    f.setRoi(roi);
    return f;
}

// Severities are passed padded to five characters, as in "WARN " and "ERR  ".
int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

class Pyramid2Test : public vexil::test::TempDirTest {
protected:
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = (dir() / name).string();
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is handed to a reader.
        std::ofstream(path) << text;
        return path;
    }
};

} // namespace

TEST(ResidualGain, TwoSegmentRuleOfTheBuiltInTable)
{
    vexil::LogStrStream log;
    const std::vector<ResidualGain> g = Pyramid2(log).getGainConfig("", 20);
    ASSERT_EQ(g.size(), 20u);
    EXPECT_EQ(g[4].kneePos, 50);
    EXPECT_EQ(g[6].kneeNeg, 5000);
    EXPECT_EQ(g[0].kneePos, 65536);
    EXPECT_EQ(g[19].gainPos, 0);
    // Up to the knee the first gain applies, beyond it the second one applies to the excess. Level
    // 4 has its positive knee at 50: 40 gives 0.8 * 40 = 32, and 100 gives 40 + 0.4 * 50 = 60. On
    // the negative side of level 6, -6000 gives -(0.9 * 5000 + 1000) = -5500.
    const struct {
        int level;
        int in;
        int out;
    } cases[] = {{4, 40, 32}, {4, 100, 60}, {4, -100, -100}, {6, 1000, 600}, {6, -1000, -900}, {6, -6000, -5500},
                 {12, 30000, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(g[static_cast<std::size_t>(c.level)].apply(c.in), c.out) << c.level << " " << c.in;
    // A gain this close to 1 would put the knee far beyond the int range, so the result saturates.
    EXPECT_EQ(ResidualGain::knee(1 - 1e-12, 65535), INT_MAX);
}

TEST(Pyramid2Temp, GainsStrengthAndLevelRules)
{
    vexil::LogStrStream log;
    Pyramid2 engine(log);
    Dice1bFilter f = settings(&log, Rect(), 2);
    f.gainEffectStrength = 0.5;
    PyramidTemp t(log, f, engine);
    ASSERT_EQ(t.init(), 0);
    EXPECT_EQ(t.gains.size(), 20u);
    t.setGains(0.1);
    EXPECT_DOUBLE_EQ(t.gains[2].gainPos, 0.975);
    EXPECT_EQ(t.gains[4].kneePos, 50);
    EXPECT_EQ(count(log, "TRACE", "[2] = 0.975000, 65535, 0.500000, 1.000000, 65535, 0.500000"), 1);

    // Down to 1 x 1, whatever the size of the level before.
    const Size steps[] = {{5, 3}, {3, 2}, {2, 1}, {1, 1}};
    // Each step is half the one before, rounded up, as in 5 x 3 to 3 x 2.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(t.splits(steps[i], i));
    // At 1 x 1 the decomposition ends, except at level 0, which is split even at that size.
    EXPECT_FALSE(t.splits(steps[3], 3));
    EXPECT_TRUE(t.splits(Size{1, 1}, 0));
    EXPECT_EQ(t.histMinSize(Rect(0, 0, 60, 30)), (Size{50, 50}));

    // Levels without a gain and levels of gain 1 keep their details; modes 0, 1 and others.
    const struct {
        int mode;
        short in;
        short out;
    } cases[] = {{0, 100, 80}, {0, -100, -84}, {1, 100, 80}, {1, -101, -80}, {2, 100, 60}, {2, 40, 32}, {7, 100, 100}};
    // Threshold 10 and gain 0.8 put the knee at 10 / (1 - 0.8) = 50, so mode 2 turns 100 into 0.8
    // * 50 + 0.4 * 50 = 60. Mode 1 applies 0.8 to negative values too and cuts the fraction: -101
    // gives -80.8, stored as -80.
    t.gains.assign(6, ResidualGain(0.8, 10, 0.4, 1, 65535, 0));
    t.gains[1] = ResidualGain(1, 0, 0, 1, 65535, 0);
    for (const auto& c : cases) {
        // The temp object sees this change made after its construction, so the filter must outlive
        // it.
        f.filterMode = c.mode;
        ImageS d(1, 1, imgt::InitValue<short>(c.in, true));
        t.weight(d, 3);
        EXPECT_EQ(d.at(0), c.out) << c.mode << " " << c.in;
        // Level 1 has gain 1, and level 9 lies beyond the six gains assigned above.
        for (int level : {1, 9}) {
            ImageS keep(1, 1, imgt::InitValue<short>(c.in, true));
            t.weight(keep, level);
            EXPECT_EQ(keep.at(0), c.in);
        }
    }
}

TEST_F(Pyramid2Test, GainFile)
{
    vexil::LogStrStream log;
    const Pyramid2 engine(log);
    const std::string two = write("two.ini", "level0 = 0.9, 100, 0.5, 1, 65535, 0\nlevel1 = 0.8, 20.5, 0.4, 0.7, -3.5, 1\n");
    const std::vector<ResidualGain> g = engine.getGainConfigFromFile(two, 20);
    ASSERT_EQ(g.size(), 2u);
    // Thresholds are rounded to integers with halves away from zero: 20.5 becomes 21 and -3.5
    // becomes -4.
    EXPECT_EQ(g[1].thresholdPos, 21);
    EXPECT_EQ(g[1].thresholdNeg, -4);
    EXPECT_EQ(count(log, "WARN ", "Could not load level[2], stopping."), 1);
    // A file with fewer levels than requested is used as it is and not filled up from the built-in
    // table.
    EXPECT_EQ(engine.getGainConfig(two, 20).size(), 2u);

    const std::string three = write("three.ini", "level0 = 1,0,0,1,65535,0\nlevel1 = 1,0,0,1,65535,0\n"
                                                 "level2 = 1,0,0,1,65535,0\nlevel3 = 0.5, 10, 0.4\n");
    // Reading stops at the first bad level and keeps the levels before it.
    EXPECT_EQ(engine.getGainConfigFromFile(three, 20).size(), 3u);
    EXPECT_EQ(count(log, "ERR  ", "Level[3]: Invalid number of values: 3."), 1);

    const std::string word = write("word.ini", "level0 = 1,0,0,1,65535,0\nlevel1 = 1, zero, 0, 1, 65535, 0\n");
    EXPECT_EQ(engine.getGainConfigFromFile(word, 20).size(), 1u);
    EXPECT_EQ(count(log, "WARN ", "Could not load level[1], stopping."), 1);

    // No file: the built-in table; the path is named in the log, an empty path is not looked at.
    const std::string missing = (dir() / "missing.ini").string();
    EXPECT_TRUE(engine.getGainConfigFromFile(missing, 20).empty());
    EXPECT_EQ(count(log, "WARN ", "Could not load gain file: " + missing), 1);
    EXPECT_EQ(engine.getGainConfig(missing, 12).size(), 12u);
    EXPECT_TRUE(engine.getGainConfigFromFile("", 20).empty());
    EXPECT_EQ(count(log, "WARN ", "Could not load gain file: ,"), 0);
}

TEST_F(Pyramid2Test, EnhancesTheRegion)
{
    vexil::LogStrStream log;
    const Pyramid2 engine(log);
    const std::string path = write("gains.ini", "level0 = 1, 0, 0, 1, 65535, 0\nlevel1 = 0.6, 50, 0.3, 0.8, 100, 0.5\n");
    const Rect roi(4, 2, 30, 20);
    for (int mode : {0, 1, 2}) {
        Image img = shading(40, 26);
        // The clone keeps the input values, since m works on the pixels of img itself.
        const Image src = img.clone();
        MaskedImage<unsigned short> m(img);
        Dice1bFilter f = settings(&log, roi, mode);
        f.gainConfigPath = path;
        ASSERT_EQ(engine.doPyramid(f, m), 1) << mode;
        int changed = 0;
        for (int y = 0; y < img.h(); ++y)
            for (int x = 0; x < img.w(); ++x) {
                const bool inside = x >= 4 && x < 34 && y >= 2 && y < 22;
                if (inside)
                    changed += img.at(x, y) != src.at(x, y);
                else
                    ASSERT_EQ(img.at(x, y), src.at(x, y));
            }
        // The region holds 30 * 20 = 600 pixels, so more than half of them must change.
        EXPECT_GT(changed, 300) << mode;
    }
    EXPECT_EQ(count(log, "TRACE", "Brightness: clips: 0.001000, 0.001000, srcAbs: ["), 3);

    // A 5 x 3 region decomposes to 1 x 1; a region below 50 x 50 with a margin cannot be restored.
    Image small = shading(8, 6);
    MaskedImage<unsigned short> ms(small);
    EXPECT_EQ(engine.doPyramid(settings(&log, Rect(1, 1, 5, 3), 2), ms), 1);
    Dice1bFilter margin = settings(&log, roi, 2);
    margin.restoreRoiMargin = 0.5;
    Image img = shading(40, 26);
    const Image src = img.clone();
    MaskedImage<unsigned short> mm(img);
    // Failure is reported as 0 with one FATAL record, and the image keeps its input values.
    EXPECT_EQ(engine.doPyramid(margin, mm), 0);
    EXPECT_EQ(count(log, "FATAL", "DICE ERROR"), 1);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), src.begin()));
}
