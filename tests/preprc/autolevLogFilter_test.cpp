/*
 * Tests two stages that remap pixel values: one stretches the used range with optional cuts at
 * both ends, the other applies a logarithmic table. Each filter is set up from an ini file or by
 * its setters, then run with process() from one image into another and in place, which must give
 * equal pixels. Return codes, log records and the table file left in the temporary directory are
 * checked along with the pixels.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ChainTestUtil.h"
#include "imgt/lut.h"
#include "preprc/autolevfilter.h"
#include "preprc/logfilter.h"
#include "support/LogCapture.h"

using namespace vexil::preprc;
using vexil::test::countRecords;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

class AutolevLogTest : public vexil::test::EnvTempDirTest {};

// 0, 1, ... over w x h, pixel maximum max.
Image ramp(int w, int h, unsigned short max)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // Runs from 0 at the first pixel to exactly max at the last, rounding down. When max equals w
    // * h - 1, pixel i holds i, as with 64 x 64 and 4095. The image needs at least two pixels, or
    // the divisor is zero.
    for (int i = 0; i < w * h; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(static_cast<long>(i) * max / (w * h - 1));
    img.attrib().pixelMax = max;
    return img;
}

} // namespace

TEST_F(AutolevLogTest, AutolevelClipsAreCheckedEvenWhenDisabled)
{
    // Percentages become fractions, and 0 turns a cut off as -1 without an error. A negative value
    // is also stored as -1 but logged. Values over the limit are logged and stored as 0.100001, so
    // 10.0001 itself still passes. Missing keys count as 100 and so exceed the limit. The result
    // is 2 for one error or two.
    const struct Case {
        const char* keys;
        int result;
        double low;
        double high;
        std::vector<std::string> errors;
    } cases[] = {
        {"",
         2,
         0.100001,
         0.100001,
         {"Invalid auto level parameter (ClipLow 100.000%), use 10.000%",
          "Invalid auto level parameter (ClipHigh 100.000%), use 10.000%"}},
        {"ClipLowPct = 0\nClipHighPct = 0\n", 0, -1, -1, {}},
        {"ClipLowPct = 0.5\nClipHighPct = 2\n", 0, 0.005, 0.02, {}},
        {"ClipLowPct = -5\nClipHighPct = 1\n", 2, -1, 0.01, {"(ClipLow -5.000%), using 0.000%"}},
        {"ClipLowPct = 1\nClipHighPct = -2\n", 2, 0.01, -1, {"(ClipHigh -2.000%), use 0.000%"}},
        {"ClipLowPct = 10.0001\nClipHighPct = 12\n", 2, 0.100001, 0.100001, {"(ClipHigh 12.000%), use 10.000%"}},
    };
    for (const Case& c : cases) {
        loadVexilIni(std::string("[PREPRC]\nDebugLevel = 1\n[QUARN]\nGamma = 1.5\n") + c.keys);
        vexil::LogStrStream log;
        AutolevFilter f(log);
        EXPECT_EQ(f.loadConfig(DEVTYPE_QUARN, -1), c.result) << c.keys;
        // No key here enables the stage, yet the clip values have been read and checked.
        EXPECT_FALSE(f.isEnabled());
        EXPECT_EQ(f.debugLevel(), DEBUG_RESULTS);
        EXPECT_DOUBLE_EQ(f.gamma, 1.5);
        EXPECT_DOUBLE_EQ(f.clipLow, c.low) << c.keys;
        EXPECT_DOUBLE_EQ(f.clipHigh, c.high) << c.keys;
        // The empty text matches any error record, so this also rules out errors beyond the listed
        // ones.
        EXPECT_EQ(countRecords(log, "ERR  ", ""), static_cast<int>(c.errors.size())) << c.keys;
        for (const std::string& e : c.errors)
            EXPECT_EQ(countRecords(log, "ERR  ", e), 1) << e;
    }
}

TEST(ChainAutolevFilter, StretchesTheUsedRange)
{
    vexil::LogStrStream log;
    AutolevFilter f(log);
    f.isEnabled(true);
    f.tgtMax(4095);
    f.gamma = 1;
    // Both cuts start at 0 in a new filter; the test sets them to -1 below to turn them off.
    EXPECT_EQ(f.toStr(), "isEnabled: 1, tgtMax: 4095, debugLevel: 0, gamma: 1, clipLow: 0, clipHigh: 0");

    // Both cuts off: [0, pixelMax] onto [0, tgtMax], linear.
    f.clipLow = f.clipHigh = -1;
    Image src = ramp(100, 10, 1000);
    src.at(0) = 200; // the source minimum (now 1) does not move the black point off source 0
    Image dst;
    ASSERT_EQ(f.process(src, dst), 0);
    EXPECT_EQ(dst.attrib().pixelMax, 4095);
    EXPECT_EQ(src.attrib().pixelMax, 1000);
    // Pixel 300 holds 300, so about 1228.5 is expected; the tolerance of 0.5 covers rounding to an
    // integer.
    for (unsigned long i : {1ul, 300ul, 999ul})
        EXPECT_NEAR(dst.at(i), src.at(i) * 4095.0 / 1000.0, 0.5) << i;

    // With cuts: 1 % of the pixels at each end saturate; in place gives the same as into another image.
    f.clipLow = f.clipHigh = 0.01;
    Image other;
    ASSERT_EQ(f.process(src, other), 0);
    // Works on a copy because src is needed unchanged for the disabled run at the end.
    Image inPlace = src.clone();
    ASSERT_EQ(f.process(inPlace, inPlace), 0);
    EXPECT_TRUE(std::equal(other.begin(), other.end(), inPlace.begin()));
    int zeros = 0;
    int tops = 0;
    for (unsigned short v : other) {
        zeros += v == 0;
        tops += v == 4095;
    }
    // One percent of 1000 pixels is 10; the upper bound allows two more at each end.
    EXPECT_GE(zeros, 10);
    EXPECT_LE(zeros, 12);
    EXPECT_GE(tops, 10);
    EXPECT_LE(tops, 12);
    // Two of the three runs had cuts; the first, with both off, must not log this line.
    EXPECT_EQ(countRecords(log, "TRACE", "Autolevels: inv img: clipping low signal 1.000 % ="), 2);

    f.isEnabled(false);
    Image untouched = src.clone();
    // A disabled filter returns 1 and leaves the target's pixels alone.
    EXPECT_EQ(f.process(src, untouched), 1);
    EXPECT_TRUE(std::equal(untouched.begin(), untouched.end(), src.begin()));
}

TEST_F(AutolevLogTest, LogStageRangeAndTable)
{
    const std::string temp = file("temp") + "/";
    fs::create_directories(temp);
    loadVexilIni("[PATHS]\nTempDir = " + temp + "\n[QUARN]\nUseLogarithm = 1\n");
    vexil::LogStrStream log;
    LogFilter f(log);
    EXPECT_EQ(f.loadConfig(DEVTYPE_QUARN, -1), 0);
    ASSERT_TRUE(f.isEnabled());
    f.tgtMax(65535);

    // A source below 8 bits is refused and its target left alone.
    Image src = ramp(64, 64, 254);
    // A small target with known contents: if its width is still 2 after the refusal, it was not
    // resized.
    Image dst(2, 2, imgt::InitValue<unsigned short>(9, true));
    EXPECT_EQ(f.process(src, dst), 4);
    EXPECT_EQ(countRecords(log, "ERR  ", "Unsupported src pixel depth: 254 -> input range: 254."), 1);
    EXPECT_EQ(dst.w(), 2);
    // Same pixels, only the declared maximum goes from 254 to 255: the depth check goes by the
    // attribute and not by the values found.
    src.attrib().pixelMax = 255;
    EXPECT_EQ(f.process(src, dst), 0);

    // 12-bit source onto the 16-bit range: 0 stays 0, 4095 and above reach the top.
    Image img = ramp(64, 64, 4095);
    // Lies above the declared maximum of 4095, so it has to be held at the top of the range and
    // not read past the curve.
    img.at(1) = 5000;
    img.attrib().pixelUm = 139.1;
    Image out;
    ASSERT_EQ(f.process(img, out), 0);
    EXPECT_EQ(out.at(0), 0);
    EXPECT_EQ(out.at(1), 65535);
    EXPECT_EQ(out.at(64 * 64 - 1), 65535);
    EXPECT_DOUBLE_EQ(out.attrib().pixelUm, 139.1);
    EXPECT_EQ(out.attrib().pixelMax, 65535);
    imgt::LutT<unsigned short> lut;
    // Rebuilds the table for a 4095 source and a 65535 target. The arguments must match those the
    // filter uses, since both the pixel at 1000 and the written file are compared with it.
    lut.assignLogWithShift(4095, 65535, 20.0, 65536);
    EXPECT_EQ(out.at(1000), lut[img.at(1000)]);
    Image inPlace = img.clone();
    ASSERT_EQ(f.process(inPlace, inPlace), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), inPlace.begin()));

    // Every run leaves the table in the temporary directory: every 8th entry and the last.
    std::ostringstream expected;
    lut.printTo(expected, 8);
    // The earlier run with a maximum of 255 wrote its table under the same name, so a match shows
    // that the latest run replaces the file.
    EXPECT_EQ(vexil::test::readFile(temp + "loglut.xls"), expected.str());
    EXPECT_FALSE(fs::exists(file("loglut.xls")));
}

// A link already standing under the table's name must be replaced by a regular file and not
// followed, or the file it points to would be overwritten.
TEST_F(AutolevLogTest, LogTableReplacesAPlantedLink)
{
    const std::string temp = file("shared") + "/";
    fs::create_directories(temp);
    vexil::test::writeFile(file("victim"), "keep");
    fs::create_symlink(file("victim"), temp + "loglut.xls");
    // Dice2Enabled turns the stage on here without UseLogarithm.
    loadVexilIni("[PATHS]\nTempDir = " + temp + "\n[QUARN]\nDice2Enabled = 1\n");
    LogFilter f(*vexil::LogMock::get());
    f.loadConfig(DEVTYPE_QUARN, -1);
    ASSERT_TRUE(f.isEnabled());
    f.tgtMax(4095);
    Image img = ramp(16, 16, 4095);
    ASSERT_EQ(f.process(img, img), 0);
    EXPECT_EQ(vexil::test::readFile(file("victim")), "keep");
    EXPECT_FALSE(fs::is_symlink(temp + "loglut.xls"));
    // The first line has four characters: input 0, a tab, output 0 and the line end.
    EXPECT_EQ(vexil::test::readFile(temp + "loglut.xls").substr(0, 4), "0\t0\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(temp))
        left.push_back(e.path().filename().string());
    // The table must be the only entry, so no helper file may stay behind in the directory.
    EXPECT_EQ(left, std::vector<std::string>{"loglut.xls"});
}
