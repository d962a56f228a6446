/*
 * Takes the whole preprocessing chain from an ini text to a finished image and checks what comes
 * out. A typical test writes the ini with load(), lets loadConfig() switch the stages on or off
 * for a device, shares out the output range with tgtMax() and then runs process() with a task's
 * ROIs. tgtMax() follows loadConfig() because the share of each stage depends on which stages are
 * enabled. Results are judged by return codes, pixel values, captured log records and the files a
 * run leaves in the test's folder.
 */
#include "preprc/preprocessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ChainTestUtil.h"
#include "VhMessage.h"
#include "imgt/finders.h"
#include "support/LogCapture.h"
#include "support/QuarnChainIni.h"

using namespace vexil::preprc;
using vexil::test::countRecords;
using vexil::test::vhMessage;
using vexil::test::WedgeScene;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

class PreprocessorTest : public vexil::test::EnvTempDirTest {
protected:
    // The ini with the temporary and images directories in the test's folder.
    void load(const std::string& keys)
    {
        // Both folders are made before the ini names them, so that tables and dumps have a place
        // to go once process() runs.
        fs::create_directories(file("temp"));
        fs::create_directories(file("images"));
        // The keys follow directly on the [PATHS] lines, so a non-empty text has to open with a
        // section header of its own; a bare key would be read as part of [PATHS].
        loadVexilIni("[PATHS]\nTempDir = " + file("temp") + "\nImagesDir = " + file("images") + "\n" + keys);
    }
};

// The tasks the ceph panel builds: S-curve histogram inside a 108-pixel border, everything mapped and
// enhanced.
TaskRois panelTasks(const Image& img)
{
    TaskRois t;
    ScurveTask s;
    // The ROI starts 108 pixels in and loses 2 x 108 = 216 in width and height, so the image has
    // to be larger than 216 both ways or no area is left for the histogram.
    s.rois.push_back(Rect(108, 108, img.w() - 216, img.h() - 216));
    // With a smaller target the frame around it would keep its unmapped values, on another scale
    // than the middle.
    s.targetRois.push_back(img.box());
    t.scurve.push_back(s);
    t.dice.push_back(DiceTask{img.box()});
    return t;
}

} // namespace

TEST(ChainPreprocessor, DefaultDumpEndings)
{
    const Preprocessor p;
    EXPECT_TRUE(p.isEnabled());
    std::vector<std::string> names;
    p.tempFileNames(names);
    // The vectors are compared whole, so the order counts as much as the names. No ini is loaded,
    // which makes these the endings of a default-constructed chain.
    const std::vector<std::string> expected{
        "_log_src.tif",         "_log_done.tif",        "_autolev_done.tif",      "_scurve_lut_shifts.xls",
        "_scurve_lut.xls",      "_scurve_defineResult.tif", "_scurve_done.tif",   "_dice_src.tif",
        "_dice_done.tif",       "_dice_done+scale.tif", "_dice2_src.tif",         "_dice2_filtered.tif",
        "_dice2_done.tif",      "_dice2_done+scale.tif", "_dice2_upscaled.tif",   "_stf_wedge.tif",
        "_stf_done.tif",        "_stf_wedgeLUT.xls",    "_stf_wedgeLevels.xls"};
    EXPECT_EQ(names, expected);
}

TEST_F(PreprocessorTest, StageMaximaFollowTheChain)
{
    // The last enabled stage gets the requested 4095 and the ones before it keep the full 65535.
    // In the fourth row the S-curve is off, so the logarithm comes last and gets 4095; in the
    // fifth the S-curve takes that place, and autolevel and DICE stay at 65535. LogFilter is the
    // key that turns the DICE stage on.
    const struct Case {
        const char* keys;
        int autolev; // stage maxima; 0 = stage off (keeps its 0)
        int log;
        int dice;
        int scurve;
        bool plain;
    } cases[] = {
        {"UseLogarithm = 1\nUseSCurve = 1\n", 0, 65535, 0, 4095, false},
        {"LogFilter = 1\n", 0, 0, 4095, 0, false},
        {"AutoLevelsEnabled = 1\n", 4095, 0, 0, 0, false},
        {"AutoLevelsEnabled = 1\nUseLogarithm = 1\nUseSCurve = 0\n", 65535, 4095, 0, 0, false},
        {"AutoLevelsEnabled = 1\nLogFilter = 1\nUseSCurve = 1\n", 65535, 0, 65535, 4095, false},
        {"UseSCurve = 0\n", 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        load(std::string("[QUARN]\nClipLowPct = 1\nClipHighPct = 1\n") + c.keys);
        vexil::LogStrStream log;
        Preprocessor p(log);
        p.loadConfig(DEVTYPE_QUARN, -1);
        p.tgtMax(4095);
        EXPECT_EQ(p.tgtMax(), 4095);
        EXPECT_EQ(p.autolevStage().tgtMax(), c.autolev) << c.keys;
        EXPECT_EQ(p.logStage().tgtMax(), c.log) << c.keys;
        EXPECT_EQ(p.diceStage().tgtMax(), c.dice) << c.keys;
        EXPECT_EQ(p.scurveStage().tgtMax(), c.scurve) << c.keys;
        // No row names the soft-tissue key, yet that stage takes the requested maximum as it
        // stands.
        EXPECT_EQ(p.stfStage().tgtMax(), 4095) << c.keys;
        EXPECT_EQ(p.isPlainScaling(), c.plain) << c.keys;
        EXPECT_EQ(countRecords(log, "NOTE ", "All filters are disabled, only plain scaling will be applied."),
                  c.plain ? 1 : 0);
    }
}

TEST_F(PreprocessorTest, SoftTissueLimitsTheTargetMaximum)
{
    load("[QUARN]\nSoftTissueFilterEnabled = 1\n");
    Preprocessor p(*vexil::LogMock::get());
    p.loadConfig(DEVTYPE_QUARN, -1);
    EXPECT_EQ(vhMessage([&] { p.tgtMax(4096); }), "Ceph STF does not support tgtMax > 4095, 4096 specified.");
    EXPECT_NO_THROW(p.tgtMax(4095));
    // The limit belongs to the enabled stage, not to the chain: once the stage is off, 65535 is
    // accepted and is even passed on to it.
    p.isStfEnabled(false);
    EXPECT_NO_THROW(p.tgtMax(65535));
    EXPECT_EQ(p.stfStage().tgtMax(), 65535);
}

TEST_F(PreprocessorTest, LoadResultsAndTheDice2Switch)
{
    // Without the panel's keys the chain does not load cleanly: the clips are corrected and no curve is
    // selected.
    load("");
    Preprocessor bare(*vexil::LogMock::get());
    EXPECT_EQ(bare.loadConfig(DEVTYPE_QUARN, -1), 2);

    load(vexil::test::kQuarnChainIni);
    Preprocessor p(*vexil::LogMock::get());
    EXPECT_EQ(p.loadConfig(DEVTYPE_QUARN, -1), 0);
    EXPECT_TRUE(p.diceStage().doFinalClip());

    // [QUARN] "Dice2Enabled" sets the chain for any device and switches the autolevel stage off.
    load("[QUARN]\nDice2Enabled = 1\n[DALLOW]\nAutoLevelsEnabled = 1\nClipLowPct = 1\nClipHighPct = 1\n");
    vexil::LogStrStream log;
    Preprocessor d(log);
    d.loadConfig(DEVTYPE_DALLOW, 0);
    // The device's own section asks for AutoLevelsEnabled = 1, so finding the stage off shows that
    // the [QUARN] switch wins. The logarithm, S-curve and DICE stages come on without keys of
    // their own.
    EXPECT_FALSE(d.autolevStage().isEnabled());
    EXPECT_TRUE(d.isLogEnabled());
    EXPECT_TRUE(d.isScurveEnabled());
    EXPECT_TRUE(d.isDiceEnabled());
    EXPECT_EQ(countRecords(log, "TRACE", "dice2 filtering set."), 1);

    // The dump settings reach every stage.
    d.dumpTag("QUARN");
    d.frameIdx(3);
    d.tempFileTimeStamp("0611101010");
    d.hovlandProg(7);
    EXPECT_EQ(d.hovlandProg(), 7);
    // A name is put together as time stamp, f with the frame index, tag and ending. Asking each
    // stage shows that the setters passed the values on and did not just keep them in the chain
    // object.
    for (const BaseFilter* s : std::vector<const BaseFilter*>{&d.logStage(), &d.autolevStage(), &d.scurveStage(),
                                                             &d.diceStage(), &d.stfStage()})
        EXPECT_EQ(fs::path(s->makeTmpFileName("_x", "tif")).filename(), "0611101010_f3_QUARN_x.tif");
    const std::string text = d.toStr();
    // With a start of 0, rfind() can match only at the very beginning, so this is a prefix test:
    // the autolevel block has to come first.
    EXPECT_EQ(text.rfind("Autolevel conf: isEnabled: 0", 0), 0u) << text;
    for (const char* part : {"\nLog conf: isEnabled: 1", "\nDice conf: isEnabled: 1, ", "\nScurve conf: ",
                             "\nStf conf: isEnabled: 0"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
}

TEST_F(PreprocessorTest, RefusedSourcesAndPlainScaling)
{
    load("[QUARN]\nUseSCurve = 0\nClipLowPct = 1\nClipHighPct = 1\n");
    vexil::LogStrStream log;
    Preprocessor p(log);
    p.loadConfig(DEVTYPE_QUARN, -1);
    p.tgtMax(4095);
    Image src(100, 10);
    for (int i = 0; i < 1000; ++i)
        src.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(i);
    // 127 needs only 7 bits, so the image is refused and dst stays empty. The depth is taken from
    // pixelMax and not from the pixels, which run up to 999.
    src.attrib().pixelMax = 127;
    Image dst;
    EXPECT_EQ(p.process(TaskRois(), src, dst), 4);
    EXPECT_EQ(countRecords(log, "ERR  ", "Cannot process input image other that depth 8-16 bits."), 1);
    EXPECT_TRUE(dst.isEmpty());

    // Nothing on: [0, pixelMax] linearly onto [0, tgtMax].
    src.attrib().pixelMax = 999;
    ASSERT_EQ(p.process(TaskRois(), src, dst), 0);
    EXPECT_EQ(dst.attrib().pixelMax, 4095);
    // The 0.5 rounds to the nearest value: pixel 500 gives 500 x 4095 / 999 = 2049.55, which
    // becomes 2050.05 and is cut to 2050. Pixel 999 has to land exactly on 4095.
    for (unsigned long i : {0ul, 1ul, 500ul, 999ul})
        EXPECT_EQ(dst.at(i), static_cast<unsigned short>(i * 4095.0 / 999 + 0.5)) << i;
    // Two calls have been made but there is one such record, so the refused image never got as far
    // as the chain's start.
    EXPECT_EQ(countRecords(log, "TRACE", "Preprocessing starts, config:"), 1);

    p.isEnabled(false);
    // A disabled chain answers 1, which a caller can tell apart from a refused source, 4, and from
    // success, 0.
    EXPECT_EQ(p.process(TaskRois(), src, dst), 1);
}

TEST_F(PreprocessorTest, SoftTissueReadsThePlainlyScaledImage)
{
    load("[QUARN]\nUseSCurve = 0\nClipLowPct = 1\nClipHighPct = 1\nSoftTissueFilterEnabled = 1\n");
    vexil::LogStrStream log;
    Preprocessor p(log);
    p.loadConfig(DEVTYPE_QUARN, -1);
    p.tgtMax(4095);
    // The soft-tissue stage does not count here: the chain is still plain scaling although that
    // stage is on.
    ASSERT_TRUE(p.isPlainScaling());
    // A 16-bit panel image: scaled to 12 bits first, so the soft-tissue stage accepts it.
    Image img = WedgeScene().make();
    // Times 16 lifts 12-bit values to 16 bits, 4095 to 65520. pixelMax has to be raised along with
    // them, because the scaling goes by it.
    for (unsigned short& v : img)
        v = static_cast<unsigned short>(v * 16);
    img.attrib().pixelMax = 65535;
    ASSERT_EQ(p.process(TaskRois(), img, img), 0);
    EXPECT_EQ(countRecords(log, "ERR  ", "Incorrect src image depth"), 0) << log.stream().str();
    EXPECT_EQ(countRecords(log, "TRACE", "Ceph stf positions found: left: x: 398"), 1);
    EXPECT_EQ(img.attrib().pixelMax, 4095);
}

TEST_F(PreprocessorTest, PanelChainWithDice2)
{
    load(vexil::test::kQuarnChainIni);
    vexil::LogStrStream log;
    Preprocessor p(log);
    ASSERT_EQ(p.loadConfig(DEVTYPE_QUARN, -1), 0);
    p.dumpTag("QUARN");
    p.tgtMax(4095);
    // Logarithm and DICE run before the S-curve, so they keep 16 bits and the reduction to 4095 is
    // left to the last step.
    EXPECT_EQ(p.logStage().tgtMax(), 65535);
    EXPECT_EQ(p.diceStage().tgtMax(), 65535);
    EXPECT_EQ(p.scurveStage().tgtMax(), 4095);

    // A 14-bit image of the wedge scene with some texture in the dense part.
    Image img = WedgeScene().make();
    for (int y = 0; y < img.h(); ++y)
        for (int x = 0; x < img.w(); ++x) {
            unsigned short& v = img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
            // Integer division cuts the plane into tiles 7 wide and 5 high, which gain 0, 40 or
            // 80. Pixel (7, 5) has 1 + 1 = 2 and gains 80. The factor 4 takes 12-bit values to 14
            // bits.
            v = static_cast<unsigned short>(v * 4 + ((x / 7 + y / 5) % 3) * 40);
        }
    img.attrib().pixelMax = 16383;
    ASSERT_EQ(p.process(panelTasks(img), img, img), 0);
    EXPECT_EQ(img.attrib().pixelMax, 4095);
    // pixelMax is only an attribute, so the largest pixel really present is looked up as well.
    EXPECT_LE(imgt::findMax(img), 4095);
    EXPECT_EQ(countRecords(log, "ERR  ", ""), 0) << log.stream().str();
    EXPECT_EQ(countRecords(log, "TRACE", "Dice2 done"), 1);
    EXPECT_EQ(countRecords(log, "TRACE", "Scurve: applied to roi: "), 1);
    EXPECT_TRUE(fs::is_regular_file(file("temp") + "/loglut.xls"));
}

// Every dump of a chain run, those of the DICE2 engine included, carries the chain's tag and time stamp and
// ends in one of the chain's endings: the panel's clean-up of the images folder finds them all.
TEST_F(PreprocessorTest, EveryDumpOfTheChainIsOneItsCleanUpFinds)
{
    load(std::string("[PREPRC]\nDebugLevel = 2\n") + vexil::test::kQuarnChainIni);
    vexil::LogStrStream log;
    Preprocessor p(log);
    ASSERT_EQ(p.loadConfig(DEVTYPE_QUARN, -1), 0);
    p.dumpTag("QUARN");
    p.tempFileTimeStamp("0102030405");
    p.tgtMax(4095);
    Image img = WedgeScene().make();
    img.attrib().pixelMax = 16383;
    ASSERT_EQ(p.process(panelTasks(img), img, img), 0);

    std::vector<std::string> endings;
    p.tempFileNames(endings);
    int dumps = 0, dice2 = 0;
    for (const auto& e : fs::directory_iterator(file("images"))) {
        const std::string name = e.path().filename().string();
        ++dumps;
        dice2 += name.find("_dice2_") != std::string::npos;
        // No frame index was set, so the name goes straight from the stamp to the tag, without an
        // f part.
        EXPECT_EQ(name.rfind("0102030405_QUARN_", 0), 0u) << name;
        EXPECT_TRUE(std::any_of(endings.begin(), endings.end(), [&](const std::string& end) {
            // With the tag in the tail, a name passes only if a known ending follows the tag
            // directly.
            const std::string tail = "QUARN" + end;
            // The length is tested first because the subtraction is unsigned: for a name shorter
            // than the tail it would wrap to a huge position and compare() would throw.
            return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        })) << name;
    }
    // An empty folder would pass the loop without a single check, so these lower bounds make sure
    // that dumps were written at all.
    EXPECT_GT(dumps, 5);
    EXPECT_GE(dice2, 3);
}
