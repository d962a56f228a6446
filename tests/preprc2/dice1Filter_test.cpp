/*
 * Tests the two older dice filters, DiceFilter1 and Dice1bFilter, side by side. Both are set up
 * from the same Dice1ConfigIni, but they keep different values of it. In process each runs its
 * engine on the region and, if that succeeds, may stretch the whole image to the target maximum.
 * The tests follow this path through return codes, the pixelMax attribute, log records and dump
 * files. A shared log is enough for both, as their messages carry different prefixes.
 */
#include "preprc2/dice1Filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/logBase.h"
#include "imgt/finders.h"
#include "preprc2/dice1bFilter.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

Image ramp(int w, int h, unsigned short pixelMax)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // Values start at a quarter of pixelMax and span at most half of it: for 4095 they lie between
    // 1023 and 3070. The brightest pixel is therefore well below the maximum, so a stretch is
    // visible.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>((x * 97 + y * 31 + (x % 7 == 0 ? 900 : 0)) % (pixelMax / 2 + 1) +
                                                       pixelMax / 4);
    img.attrib().pixelUm = 100;
    img.attrib().pixelMax = pixelMax;
    return img;
}

// Works for either filter type, as both have the same setters and fields. The 2 mm threshold is 20
// pixels of the 100 um ramp.
template <typename F>
F enabled(vexil::LogBase* log, unsigned short tgtMax, const Rect& roi)
{
    F f(log);
    f.setEnabled(true);
    f.setTgtMax(tgtMax);
    f.factor = 0.5;
    f.factorAboveMm = 2;
    f.setRoi(roi);
    return f;
}

int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

class Dice1FilterTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST_F(Dice1FilterTest, ConfigurationAndValidation)
{
    // Two columns for a setting mean that the filters treat it differently. A threshold of 1 mm
    // becomes 9 in DiceFilter1 but stays 1 in Dice1bFilter, and AdjustMode 2 is kept only by the
    // latter. 0.005 mm becomes 9 in both.
    struct Case {
        const char* keys;
        double factorAboveMm1, factorAboveMm1b;
        double factor;
        int padSize;
        int mode1, mode1b;
    } cases[] = {
        {"UseFactorAboveMM = 1\n", 9, 1, 0.5, 200, 0, 0},
        {"AdjustMode = 2\n", 9, 9, 0.5, 200, 0, 2},
        {"PadSize = -1\nFactor = 0\n", 9, 9, 0.3499999940395355, 200, 0, 0},
        {"UseFactorAboveMM = 0.005\nPadSize = 400\nFactor = 1\n", 9, 9, 1, 400, 0, 0},
    };
    for (const Case& c : cases) {
        loadVexilIni(std::string("[QUARN]\nLogFilter = 1\n") + c.keys);
        const Dice1ConfigIni cfg(SENSOR_QUARN, 0);
        DiceFilter1 d1(nullptr);
        Dice1bFilter d1b(nullptr);
        d1.initWith(cfg);
        d1b.initWith(cfg);
        EXPECT_TRUE(d1.getEnabled());
        // Validation succeeds even for rows with bad keys, because those are corrected: pad size
        // -1 gives 200 and factor 0 gives 0.35 in float precision, hence the long literal.
        EXPECT_TRUE(d1.validateConfig());
        EXPECT_TRUE(d1b.validateConfig());
        EXPECT_EQ(d1.factorAboveMm, c.factorAboveMm1) << c.keys;
        EXPECT_EQ(d1b.factorAboveMm, c.factorAboveMm1b) << c.keys;
        EXPECT_EQ(d1.factor, c.factor) << c.keys;
        EXPECT_EQ(d1b.factor, c.factor) << c.keys;
        EXPECT_EQ(d1.padSize, c.padSize);
        EXPECT_EQ(d1b.padSize, c.padSize);
        EXPECT_EQ(d1.filterMode, c.mode1) << c.keys;
        EXPECT_EQ(d1b.filterMode, c.mode1b) << c.keys;
    }

    loadVexilIni("[QUARN]\nGainConfigPath = /data/gains.ini\nDice2Strenght = 0.7\nMedianThFactor = 11\n"
                 "HistRestoreRoiMarginMm = 2\n");
    Dice1bFilter b(nullptr);
    b.initWith(Dice1ConfigIni("QUARN"));
    EXPECT_EQ(b.gainConfigPath, "/data/gains.ini");
    EXPECT_EQ(b.gainEffectStrength, 0.7);
    EXPECT_TRUE(b.isDefinedRestoreRoiMargin());
    b.validateConfig();
    // A median factor of 11 is out of range and becomes 1.0 in validateConfig, so the text below
    // must be read after that call.
    EXPECT_EQ(b.medianThFactor, 1.0);
    b.setRoi(Rect(1, 2, 3, 4));
    EXPECT_EQ(b.name(), "Dice2");
    EXPECT_EQ(b.toStr(), "Dice2: isEnabled: 0, tgtMax: 0, debugLevel: 0, factorAboveMM: 9, factor: 0.5, "
                         "medianThFactor: 1, usePepperMedian: 1, padSize: 200, adjustOnlyHighValues: 1, "
                         "restoreHistClip: 0.001, 0.001, restoreRoiMargin: 2, filterMode: 0, \n  Roi: " +
                             Rect(1, 2, 3, 4).toStr());

    DiceFilter1 d(nullptr);
    EXPECT_EQ(d.name(), "Dice");
    // Both filters add to the same vector, which shows that tempFileNames appends and does not
    // clear.
    std::vector<std::string> names;
    d.tempFileNames(names);
    b.tempFileNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"_dice_src.tif", "_dice_done.tif", "_dice_done+scale.tif",
                                               "_dice1b_src.tif", "_dice1b_done.tif", "_dice1b_done+scale.tif"}));
    // The limit is inclusive, as 5 and 8 differ by exactly 3. The sign counts: -5 and 8 are 13
    // apart, more than 12.
    EXPECT_TRUE(isNear(5, 8, 3));
    EXPECT_FALSE(isNear(-5, 8, 12));
}

TEST_F(Dice1FilterTest, ProcessRunsTheEngineThenStretches)
{
    const std::string images = dir().string() + "/images/";
    fs::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    vexil::LogStrStream log;
    // Leaves a border of two pixels on each side of the 64 x 44 image.
    const Rect roi(2, 2, 60, 40);

    // DiceFilter1 stretches when the pixel maximum is above the target maximum.
    for (unsigned short pixelMax : {65535, 4095}) {
        DiceFilter1 f = enabled<DiceFilter1>(&log, 4095, roi);
        f.setDebugLevel(2);
        Image img = ramp(64, 44, pixelMax);
        MaskedImage<unsigned short> m(img);
        ASSERT_EQ(f.process(m), ERRC_DONE);
        EXPECT_EQ(img.attrib().pixelMax, 4095);
        // Only the 16-bit image is above the target, so only here must the brightest pixel land
        // exactly on 4095. The 12-bit run ends with the same pixelMax without any scaling, which
        // is why one record is expected for two runs.
        if (pixelMax == 65535) {
            EXPECT_EQ(imgt::findMax(img), 4095);
        }
    }
    EXPECT_EQ(count(log, "TRACE", "DiceFilter: Scaling final image from 0-"), 1);
    std::set<std::string> dumps;
    for (const auto& e : fs::directory_iterator(images)) {
        const std::string n = e.path().filename().string();
        // Cuts off the stamp before the first underscore, so the names can be compared; the set
        // also merges the files of both runs.
        dumps.insert(n.substr(n.find('_')));
    }
    EXPECT_EQ(dumps, (std::set<std::string>{"__dice_src.tif", "__dice_done.tif", "__dice_done+scale.tif"}));

    // Dice1bFilter stretches when the target maximum is below the image's bit depth.
    for (unsigned short tgtMax : {4095, 255}) {
        Dice1bFilter f = enabled<Dice1bFilter>(&log, tgtMax, roi);
        Image img = ramp(64, 44, 4095);
        MaskedImage<unsigned short> m(img);
        ASSERT_EQ(f.process(m), ERRC_DONE);
        EXPECT_EQ(img.attrib().pixelMax, tgtMax);
        // The 4095 target equals the image's own maximum and needs no stretch, so only the run
        // with 255 leaves a scaling record.
        EXPECT_LE(imgt::findMax(img), tgtMax);
    }
    EXPECT_EQ(count(log, "TRACE", "DiceFilter1b: Scaling final image from 0-"), 1);
}

TEST(Dice1Filter, DisabledFailedAndOutsideRegions)
{
    vexil::LogStrStream log;
    Image img = ramp(30, 20, 65535);
    const Image src = img.clone();
    MaskedImage<unsigned short> m(img);

    DiceFilter1 off = enabled<DiceFilter1>(&log, 4095, Rect(0, 0, 30, 20));
    off.setEnabled(false);
    EXPECT_EQ(off.process(m), ERRC_DISABLED);
    // An empty region makes the engine fail. That returns a code and logs one warning, while a
    // region reaching outside the image throws.
    EXPECT_EQ(enabled<DiceFilter1>(&log, 4095, Rect()).process(m), ERRC_ENGINE_FAILED);
    EXPECT_EQ(enabled<Dice1bFilter>(&log, 4095, Rect()).process(m), ERRC_ENGINE_FAILED);
    EXPECT_EQ(count(log, "WARN ", "DiceFilter: Did not succeed."), 1);
    EXPECT_EQ(count(log, "WARN ", "DiceFilter1b: Did not succeed."), 1);
    // A failed engine must also skip the stretch: pixels and maximum stay as they were, although
    // 65535 is above the target 4095. The throwing calls come after this comparison, so it doesn't
    // cover them.
    EXPECT_EQ(img.attrib().pixelMax, 65535);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), src.begin()));
    // The region ends at column 40 of an image 30 wide.
    EXPECT_THROW(enabled<DiceFilter1>(&log, 4095, Rect(20, 0, 20, 20)).process(m), vexil::VhException);
    EXPECT_THROW(enabled<Dice1bFilter>(&log, 4095, Rect(20, 0, 20, 20)).process(m), vexil::VhException);
}
