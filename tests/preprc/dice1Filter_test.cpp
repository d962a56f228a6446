/*
 * Exercises a stage that can run two filters, Dice1 and Dice2, on task rectangles and then fits
 * the result to the target maximum. loadConfig reads the switches, and process takes the tasks, a
 * source and a target that may be the same image. The final rescale touches the whole image, so
 * each run picks tgtMax to bring it in or keep it out. A computed texture serves as the image,
 * which makes pixel comparisons repeatable.
 */
#include "preprc/dice1Filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ChainTestUtil.h"
#include "imgt/finders.h"
#include "support/LogCapture.h"

using namespace vexil::preprc;
using vexil::test::countRecords;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;

namespace {

class DiceStageTest : public vexil::test::EnvTempDirTest {};

// Anatomy-like texture between about 10000 and 50000, pixel maximum 65535.
Image texture(int w, int h)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<unsigned short>(
                30000 + 12000 * std::sin(x * 0.05) * std::cos(y * 0.031) + 8000 * std::sin((x + y) * 0.2));
    img.attrib().pixelMax = 65535;
    img.attrib().pixelUm = 139.1;
    return img;
}

// Compares within r only, which must lie inside both images. The far edges are exclusive:
// Rect(400, 0, 100, 1000) covers columns 400 to 499.
bool sameIn(const Image& a, const Image& b, const Rect& r)
{
    for (int y = r.y(); y < r.y() + r.h(); ++y)
        for (int x = r.x(); x < r.x() + r.w(); ++x)
            if (a.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) !=
                b.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)))
                return false;
    return true;
}

} // namespace

TEST_F(DiceStageTest, SwitchesAndSettings)
{
    const struct Case {
        const char* keys;
        bool enabled;
        bool dice1;
        bool dice2;
    } cases[] = {
        {"", false, false, false},
        {"LogFilter = 1\n", true, true, false},
        {"Dice2Enabled = 1\n", true, false, true},
        {"LogFilter = 1\nDice2Enabled = 1\nFactor = 0.7\n", true, true, true},
    };
    for (const Case& c : cases) {
        loadVexilIni(std::string("[QUARN]\n") + c.keys);
        DiceFilter1 f(*vexil::LogMock::get());
        EXPECT_EQ(f.loadConfig(DEVTYPE_QUARN, -1), 0);
        // Either switch is enough to enable the stage.
        EXPECT_EQ(f.isEnabled(), c.enabled) << c.keys;
        EXPECT_EQ(f.dice1Enabled, c.dice1) << c.keys;
        EXPECT_EQ(f.dice2Enabled, c.dice2) << c.keys;
        EXPECT_EQ(f.dice2Config.getSection(), "QUARN");
        const std::string text = f.toStr();
        // The text shows the Dice2 settings in place of the first filter's, even when both are on.
        EXPECT_EQ(text.find("effect strength: ") != std::string::npos, c.dice2) << text;
        EXPECT_EQ(text.find("factorAboveMM: 9, factor: ") != std::string::npos, !c.dice2) << text;
    }
    loadVexilIni("[QUARN]\nLogFilter = 1\nFactor = 0.7\nPadSize = 20\nUsePepperMedian = 0\n");
    DiceFilter1 f(*vexil::LogMock::get());
    f.loadConfig(DEVTYPE_QUARN, -1);
    EXPECT_EQ(f.toStr(), "isEnabled: 1, tgtMax: 0, debugLevel: 0, factorAboveMM: 9, factor: 0.7, medianThFactor: "
                         "0.5, usePepperMedian: 0, padSize: 20, adjustOnlyHighValues: 1");
    // The limit itself counts as near: 5 and 8 differ by 3, 5 and 9 by 4.
    EXPECT_TRUE(isNear(5, 8, 3));
    EXPECT_FALSE(isNear(5, 9, 3));
}

TEST(ChainDiceStage, FinalRescale)
{
    vexil::LogStrStream log;
    DiceFilter1 f(log);
    const Image src = texture(64, 48);
    Image dst(3, 3, imgt::InitValue<unsigned short>(1, true));
    EXPECT_EQ(f.process({}, src, dst), 1); // disabled
    // A disabled run leaves dst alone, so it keeps its 3 columns.
    EXPECT_EQ(dst.w(), 3);

    f.isEnabled(true);
    f.tgtMax(4095);
    const imgt::MinMax<unsigned short> in = imgt::findMinMax(src);

    // No tasks: a copy of src, rescaled from its own range with the final clip.
    f.doFinalClip(true);
    ASSERT_EQ(f.process({}, src, dst), 0);
    const imgt::MinMax<unsigned short> clipped = imgt::findMinMax(dst);
    EXPECT_EQ(clipped.min, 0);
    EXPECT_EQ(clipped.max, 4095);
    EXPECT_EQ(dst.attrib().pixelMax, 4095);
    // The source is not altered: only dst receives the new pixelMax.
    EXPECT_EQ(src.attrib().pixelMax, 65535);
    EXPECT_EQ(countRecords(log, "TRACE", "DiceFilter: Scaling&clipping final image from " + std::to_string(in.min) +
                                             "-" + std::to_string(in.max) + " => 0-4095."),
              1);

    // Without the clip the darkest pixel keeps its distance from 0.
    f.doFinalClip(false);
    ASSERT_EQ(f.process({}, src, dst), 0);
    // The range starts at 0 instead of the darkest pixel, so a value keeps its ratio to the
    // maximum: 10000 under a maximum of 50000 would become 819.
    EXPECT_EQ(imgt::findMinMax(dst).min, static_cast<unsigned short>(std::lround(in.min * 4095.0 / in.max)));
    EXPECT_EQ(countRecords(log, "TRACE", "DiceFilter: Scaling final image from 0-"), 1);

    // A source within the target range is not rescaled.
    f.tgtMax(65535);
    // The texture's peak of about 50000 lies below 65535, and it is not stretched up to it.
    Image same = src.clone();
    ASSERT_EQ(f.process({}, same, same), 0);
    EXPECT_TRUE(std::equal(same.begin(), same.end(), src.begin()));
}

TEST_F(DiceStageTest, FirstDiceRunsOnTheColumnBand)
{
    loadVexilIni("[QUARN]\nLogFilter = 1\n");
    DiceFilter1 f(*vexil::LogMock::get());
    f.loadConfig(DEVTYPE_QUARN, -1);
    // Equal to the source's pixelMax, so no rescale follows. Otherwise the columns beside the band
    // would change too.
    f.tgtMax(65535);
    const Image src = texture(500, 1000);
    Image dst;
    ASSERT_EQ(f.process({DiceTask{Rect(100, 50, 300, 200)}}, src, dst), 0);
    EXPECT_TRUE(sameIn(src, dst, Rect(0, 0, 100, 1000)));
    EXPECT_TRUE(sameIn(src, dst, Rect(400, 0, 100, 1000)));
    // Rows above and below the task's region belong to the band as well.
    EXPECT_FALSE(sameIn(src, dst, Rect(100, 0, 300, 50)));
    // The task ends at row 250, yet the rows from 800 on change as well. One differing pixel is
    // enough for this check.
    EXPECT_FALSE(sameIn(src, dst, Rect(100, 800, 300, 200)));
}

TEST_F(DiceStageTest, Dice2RunsOnTheTaskRegion)
{
    loadVexilIni("[QUARN]\nDice2Enabled = 1\n");
    vexil::LogStrStream log;
    DiceFilter1 f(log);
    f.loadConfig(DEVTYPE_QUARN, -1);
    f.tgtMax(4095);
    f.doFinalClip(true);
    Image img = texture(300, 200);
    // process works in place here, so the original has to be kept aside.
    const Image before = img.clone();
    ASSERT_EQ(f.process({DiceTask{Rect(0, 0, 150, 200)}}, img, img), 0);
    // This record shows that Dice2 ran; the pixel differences below could come from the rescale to
    // 4095 alone.
    EXPECT_EQ(countRecords(log, "TRACE", "Dice2 done"), 1);
    EXPECT_EQ(img.attrib().pixelMax, 4095);
    EXPECT_EQ(imgt::findMinMax(img).max, 4095);
    EXPECT_FALSE(std::equal(img.begin(), img.end(), before.begin()));
}
