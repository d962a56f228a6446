/*
 * Tests the Dice2 filter, which splits a region into a pyramid of levels, applies gains per level
 * and puts the result back into the image. Before that it checks that the gain table, target
 * maximum and region allow a mapping, and afterwards it stretches the image if its maximum differs
 * from the target. The gains come from a calculator that fits the table to the image's pixel size,
 * or from the legacy calculator with one factor and a threshold. Helpers are tested alone first,
 * then whole runs through process, judged by pixels, log records and dump files. Synthetic images
 * with a known pixel size stand at the start of nearly all of them.
 */
#include "preprc2/dice2Filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "imgt/filter/pyramidGainCalculatorAsymm.h"
#include "imgt/finders.h"
#include "imgt/sweep.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"
#include "support/VectorWidths.h"

using namespace vexil::preprc2;
using imgt::Rect;
using imgt::Size;
using Image = imgt::ImageT2<unsigned short>;
using ImageF = imgt::ImageT2<float>;
using Level = Dice2Config::GainConfigs::Level;
using Asymm = imgt::filter::PyramidGainCalculatorAsymm<float, float>;
namespace fs = std::filesystem;

namespace {

// A smooth ramp with an edge and seeded noise.
Image sample(int w, int h, double pixelUm, unsigned short pixelMax = 4095)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // The seed fixes the engine's sequence, but normal_distribution may map it differently in
    // another standard library. The tests therefore compare with a clone or a second run, not with
    // stored pixel values.
    std::mt19937 gen(42);
    std::normal_distribution<double> noise(0.0, 40.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double v = 600 + 2400.0 * x / w + (x > w / 2 ? 500 : 0) + noise(gen);
            // Clamping comes before the cast, as the noise could otherwise leave the 12-bit range.
            // The limit is 4095 even if pixelMax says 65535, since that is only an attribute.
            img.at(x, y) = static_cast<unsigned short>(std::clamp(v, 0.0, 4095.0));
        }
    img.attrib().pixelUm = pixelUm;
    img.attrib().pixelMax = pixelMax;
    return img;
}

// Distinct level 0 and level 1 so that their copies can be told apart.
Dice2Config::GainConfigs table(double level0Um, std::size_t levels = 12)
{
    Dice2Config::GainConfigs g;
    // Has to be set before the pushes: with -1 as size, push_back yields 0 while the table has no
    // level-0 size.
    g.level0PixelUm = level0Um;
    g.push_back(Level(1, 50, 0.4, 1, 200, 0.2, 0), -1);
    for (std::size_t i = 1; i < levels; ++i)
        g.push_back(Level(0.8, 100, 0.3, 1, 500, 0.3, 0), -1);
    return g;
}

// The target 4095 equals the default maximum of sample, so no stretch happens unless a test
// changes one of them. The oversized region is cut to the image, which makes the whole image the
// default.
Dice2Filter enabledFilter(vexil::LogBase* log, double level0Um = 99)
{
    Dice2Filter f(log);
    f.setEnabled(true);
    f.setTgtMax(4095);
    f.gainConfigs = table(level0Um);
    f.effectStrength = 1.0;
    f.setRoi(Rect(0, 0, 100000, 100000));
    return f;
}

int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

// The tests look into the levels, so they need the concrete type behind the calculator pointer.
// Another type gives null and a recorded failure.
std::shared_ptr<Asymm> asymm(const std::shared_ptr<Dice2Filter::Calculator>& c)
{
    auto a = std::dynamic_pointer_cast<Asymm>(c);
    EXPECT_TRUE(a);
    return a;
}

class Dice2FilterTest : public vexil::test::EnvTempDirTest {
protected:
    std::string useImagesDir()
    {
        // Dumps go to the directory named in the ini, so this has to run before process.
        const std::string images = dir().string() + "/images/";
        fs::create_directories(images);
        loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
        return images;
    }
    std::set<std::string> dumps(const std::string& images)
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(images)) {
            const std::string n = e.path().filename().string();
            out.insert(n.substr(n.find('_')));
        }
        return out;
    }
};

} // namespace

TEST_F(Dice2FilterTest, DisabledOrUndefinedMappingLeavesTheImageAlone)
{
    const std::string images = useImagesDir();
    struct Case {
        bool enabled;
        double level0Um;
        unsigned short tgtMax;
        Rect roi;
        ErrC expected;
    } cases[] = {
        {false, 99, 4095, Rect(0, 0, 40, 30), ERRC_DISABLED},
        {true, 0, 4095, Rect(0, 0, 40, 30), ERRC_NO_MAPPING},
        {true, 99, 0, Rect(0, 0, 40, 30), ERRC_NO_MAPPING},
        {true, 99, 4095, Rect(), ERRC_NO_MAPPING},
        {true, 99, 4095, Rect(50, 0, 10, 10), ERRC_NO_MAPPING},
    };
    // The rows fail for different reasons: switched off, no level-0 size, no target maximum, an
    // empty region, and a region that starts at column 50 of an image 40 wide.
    for (const Case& c : cases) {
        vexil::LogStrStream log;
        Dice2Filter f = enabledFilter(&log, c.level0Um);
        f.setEnabled(c.enabled);
        f.setTgtMax(c.tgtMax);
        f.setDebugLevel(2);
        f.setRoi(c.roi);
        // A maximum of 65535 against a target of 4095 would cause a stretch, so the unchanged
        // attribute shows that process returned before that step.
        Image img = sample(40, 30, 99, 65535);
        const Image before = img.clone();
        MaskedImage<unsigned short> m(img);
        EXPECT_EQ(f.process(m), c.expected) << c.roi;
        EXPECT_TRUE(std::equal(img.begin(), img.end(), before.begin())) << c.roi;
        EXPECT_EQ(img.attrib().pixelMax, 65535);
        // A disabled filter is a normal state and logs no error; only a missing mapping does.
        EXPECT_EQ(count(log, "ERR  ", "Dice2: cannot process"), c.expected == ERRC_NO_MAPPING ? 1 : 0);
    }
    // Level 2 would dump the source too, so the mapping check comes before the first dump.
    EXPECT_TRUE(dumps(images).empty());
}

TEST(Dice2Filter, CalculatorLevelsFollowThePixelSize)
{
    vexil::LogStrStream log;
    Dice2Filter f = enabledFilter(&log);
    f.setDebugLevel(1);
    // Pixels of 0.099 mm match the table's 99 um exactly, so no level is added in front and this
    // is the plain level 0.
    const Asymm::Gain level0 = asymm(f.makeCalculator(8, 0.099))->levels[0];

    // 20 um pixels: two finer copies of level 0 in front of the table.
    const Asymm fine = *asymm(f.makeCalculator(8, 0.020));
    // Halving 99 um gives 49.5 and 24.75; the next step, 12.375, would be below 20 and is not
    // taken. The 12 table levels thus become 14, and index 3 holds the table's level 1. Asking for
    // 8 levels does not shorten the list.
    ASSERT_EQ(fine.levels.size(), 14u);
    EXPECT_TRUE(fine.levels[0].sameAs(level0));
    EXPECT_TRUE(fine.levels[1].sameAs(level0));
    EXPECT_TRUE(fine.levels[2].sameAs(level0));
    EXPECT_FALSE(fine.levels[3].sameAs(level0));
    EXPECT_EQ(count(log, "TRACE", "[0] 24.750000 um: "), 1);
    EXPECT_EQ(count(log, "TRACE", "[1] 49.500000 um: "), 1);
    EXPECT_EQ(count(log, "TRACE", "[2] 99.000000 um: "), 1);

    // A range1 of 0 means no breakpoint; valueAtRange1 from the float breakpoint.
    EXPECT_FLOAT_EQ(level0.pos.valueAtRange1, 50.0f);
    f.gainConfigs.levels[0].gains[1] = 0;
    EXPECT_EQ(asymm(f.makeCalculator(1, 0.099))->levels[0].pos.range1, imgt::filter::GainFuncTwoLinear<float>::noRange());

    // Too few levels are extrapolated; no levels at all are all-1 gains.
    f.gainConfigs = table(99, 3);
    const Asymm ext = *asymm(f.makeCalculator(6, 0.099));
    // Levels 3 to 5 are copies of level 2, the last one in the table.
    ASSERT_EQ(ext.levels.size(), 6u);
    EXPECT_TRUE(ext.levels[5].sameAs(ext.levels[2]));
    EXPECT_EQ(count(log, "WARN ", "Not enough levels: found: 3, required: 6. extrapolating last."), 1);
    f.gainConfigs.levels.clear();
    const Asymm none = *asymm(f.makeCalculator(4, 0.099));
    ASSERT_EQ(none.levels.size(), 4u);
    EXPECT_EQ(none.levels[3].neg.g1, 1.0);
    EXPECT_EQ(count(log, "WARN ", "No gains defined, setting all to 1."), 1);

    // Strength 0 makes every gain 1; a negative one or a short level throws.
    f.gainConfigs = table(99);
    f.effectStrength = 0;
    // A level is unity only if both its positive and negative side leave the detail unchanged, so
    // this covers all six values.
    const auto weak = asymm(f.makeCalculator(5, 0.099));
    for (const Asymm::Gain& g : weak->levels)
        EXPECT_TRUE(g.isUnity());
    f.effectStrength = -0.5;
    EXPECT_THROW(f.makeCalculator(5, 0.099), std::invalid_argument);
    f.effectStrength = 1;
    // The calculator needs all six values of a level, so five end in out_of_range.
    f.gainConfigs.levels[2].gains.resize(5);
    EXPECT_THROW(f.makeCalculator(5, 0.099), std::out_of_range);

    // An image without a pixel size still ends the halving.
    f.gainConfigs = table(99);
    // Halving never gets below a negative size, so the loop needs another end. More than 12 levels
    // show that finer copies were added before it stopped.
    EXPECT_GT(asymm(f.makeCalculator(5, -1.0))->levels.size(), 12u);
}

TEST(Dice2Filter, LegacyCalculatorStartsAtTheThresholdLevel)
{
    Dice2Filter f(nullptr);
    f.legacyThresholdMm = 9;
    f.legacyFactor = 0.5;
    // The size of 0.1 mm doubles per level: level 6 has 6.4 mm and level 7 has 12.8 mm, the first
    // above 9 mm.
    EXPECT_EQ(f.makeCalculatorLegacy(10, 0.1)->toStr(), "gain: 0.5, lowestLevelToApply: 7");
    // With 7 levels the highest index is 6, so the threshold level 7 is never reached and the
    // calculator becomes neutral: gain 1 from a level that does not occur.
    EXPECT_EQ(f.makeCalculatorLegacy(7, 0.1)->toStr(), "gain: 1, lowestLevelToApply: 999");
}

TEST(Dice2Filter, LegacyPanGainAndCalculator)
{
    // The applied gain depends on size and sign of the detail. With factor 0.5, 100 adds 50 (0.5),
    // 30100 adds 18060 (0.6) and 30600 is added in full; on the negative side -100 already has 0.6
    // and -600 is added in full.
    const struct {
        float d;
        float added;
    } cases[] = {{100, 50}, {30100, 18060}, {30600, 30600}, {-100, -60}, {-100.9f, -60.54f}, {-600, -600}, {0, 0}};
    // Starting at 1000 shows that the gain step adds to the accumulator and does not overwrite it.
    ImageF acc(7, 1, imgt::InitValue<float>(1000.0f, true));
    ImageF detail(7, 1);
    for (std::size_t i = 0; i < 7; ++i)
        detail.at(i) = cases[i].d;
    imgt::sweep2(acc, detail, LegacyCalculatorT<float, float>::LegacyPanGain{0.5});
    // Sums near 31600 are spaced about 0.002 apart in float, so the tolerance has to be wider than
    // that.
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_NEAR(acc.at(i) - 1000.0f, cases[i].added, 1e-2) << cases[i].d;

    const LegacyCalculatorT<float, float> calc(0.5, 3);
    ImageF below(7, 1, imgt::InitValue<float>(0.0f, true));
    // Level 2 is below the lowest level 3, so the detail is added unchanged; at level 3 the factor
    // halves it.
    calc(below, detail, 2);
    ImageF from(7, 1, imgt::InitValue<float>(0.0f, true));
    calc(from, detail, 3);
    EXPECT_EQ(below.at(0), 100.0f);
    EXPECT_EQ(from.at(0), 50.0f);
    ImageF other(6, 1);
    EXPECT_THROW(calc(other, detail, 3), std::invalid_argument);
}

TEST(Dice2Filter, LegacyPyramidHasNoOnePixelTop)
{
    const LegacyPyramidT<float, float> p;
    // Each side is halved and rounded up, and the list stops before 1 x 1. An image that is
    // already one pixel therefore has no levels at all.
    EXPECT_EQ(p.calcLevelDims(Size{5, 3}), (std::vector<Size>{{5, 3}, {3, 2}, {2, 1}}));
    EXPECT_TRUE(p.calcLevelDims(Size{1, 1}).empty());
    EXPECT_TRUE(p.calcLevelDims(Size{0, 0}).empty());
}

TEST(Dice2Filter, HelpersOfTheFilter)
{
    Dice2Config::GainConfigs g = table(99, 2);
    // The pushed level is itself an element of the list that grows. It has to arrive intact: the
    // old level 1 moves to index 2 and its copy stands at index 0. Unlike push_back, push_front
    // keeps the -1 as given.
    g.push_front(g.levels[1], -1);
    ASSERT_EQ(g.levels.size(), 3u);
    EXPECT_EQ(g.levels[0].pixelUm, -1);
    EXPECT_EQ(g.levels[0].gains, g.levels[2].gains);
    EXPECT_EQ(g.level0PixelUm, 99);

    Image img(6, 4, imgt::InitValue<unsigned short>(7, true));
    img.attrib().pixelMax = 4095;
    img.attrib().pixelUm = 50;
    // Both results share the pixels of img, as the write through t1 below shows, but have their
    // own attributes: t1 reports 65535 while img still passes 4095 on to t2.
    Image t1 = convToRefT1(img);
    const Image t2 = convToRefT2(img);
    EXPECT_EQ(t1.attrib().pixelMax, 65535);
    EXPECT_EQ(t2.attrib().pixelMax, 4095);
    EXPECT_EQ(t2.attrib().pixelUm, 50);
    EXPECT_EQ(t2.origin(), img.origin());
    t1.at(5, 3) = 9;
    EXPECT_EQ(img.at(5, 3), 9);

    Dice2Filter f(nullptr);
    f.setRestoreRoiMarginMm(4);
    // 4 mm at 0.1 mm per pixel are 40 pixels on each side, leaving 920 x 720.
    EXPECT_EQ(f.shrinkByMargin(Rect(0, 0, 1000, 800), 0.1), Rect(40, 40, 920, 720));
    // 40 pixels per side would leave only 20 of 100, so the margin is limited to a quarter of the
    // side, 25.
    EXPECT_EQ(f.shrinkByMargin(Rect(0, 0, 100, 100), 0.1), Rect(25, 25, 50, 50));
    // A negative margin counts as not defined and shrinks nothing; validateConfig then turns it
    // into 0.
    f.setRestoreRoiMarginMm(-1);
    EXPECT_FALSE(f.isDefinedRestoreRoiMargin());
    EXPECT_EQ(f.shrinkByMargin(Rect(0, 0, 100, 100), 0.1), Rect(0, 0, 100, 100));
    f.validateConfig();
    EXPECT_EQ(f.restoreRoiMargin, 0);
    f.setRoi(Rect(10, 10, 100, 100));
    // The region to process is the overlap of both: columns 10 to 49 and rows 10 to 59.
    EXPECT_EQ(f.getRoiToProcess(Rect(0, 0, 50, 60)), Rect(10, 10, 40, 50));
}

TEST_F(Dice2FilterTest, InitWithReadsTheSection)
{
    loadVexilIni("[ZYREX2_C]\nDice2Enabled = 1\nDice2Strenght = 0.5\nDice2HistRestoreRoiMarginMm = 3\n"
                 "Dice2PeakThreshold = 0.25\nDice2LegacyEnabled = 1\nFactor = 0.3\n[PREPRC]\nDebugLevel = 7\n");
    Dice2Filter f(nullptr);
    f.initWith(Dice2ConfigIni("ZYREX2_C"));
    EXPECT_TRUE(f.getEnabled());
    EXPECT_EQ(f.gainConfigs.levels.size(), 20u);
    EXPECT_EQ(f.gainConfigs.level0PixelUm, 144);
    EXPECT_EQ(f.effectStrength, 0.5);
    EXPECT_TRUE(f.legacyEnabled);
    // The legacy factor is read from the key Factor, without the Dice2 prefix; the threshold has
    // no key here and keeps 9.
    EXPECT_EQ(f.legacyFactor, 0.3);
    EXPECT_EQ(f.legacyThresholdMm, 9);
    f.validateConfig();
    // Debug level 7 is limited to 2, which is also what the text below shows.
    EXPECT_EQ(f.getDebugLevel(), 2);
    f.setRoi(Rect(1, 2, 3, 4));
    EXPECT_EQ(f.toStr(), "Dice2: isEnabled: 1, tgtMax: 0, debugLevel: 2, roi: " + Rect(1, 2, 3, 4).toStr() +
                             ", effectStrength: 0.5, restoreRoiMargin: 3, restoreHistClip: 0.001, 0.001, "
                             "peakEnabled: 1, peakThreshold: 0.25");
    std::vector<std::string> names;
    f.tempFileNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"_dice2_src.tif", "_dice2_filtered.tif", "_dice2_done.tif",
                                               "_dice2_done+scale.tif", "_dice2_upscaled.tif"}));
}

TEST_F(Dice2FilterTest, ProcessEnhancesTheRegionAndStretchesTheImage)
{
    const std::string images = useImagesDir();
    vexil::LogStrStream log;

    // Without gains the region comes back as it was (peak filter off, no scaling).
    Dice2Filter plain = enabledFilter(&log);
    // Only the levels are removed. The table's level-0 size stays 99, so the mapping check still
    // passes and the gains become 1.
    plain.gainConfigs.levels.clear();
    Image img = sample(64, 40, 99);
    const Image src = img.clone();
    MaskedImage<unsigned short> m(img, Rect(8, 4, 40, 30));
    ASSERT_EQ(plain.process(m), ERRC_DONE);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), src.begin()));

    // Real gains change the region only.
    Dice2Filter f = enabledFilter(&log);
    f.peakEnabled = true;
    f.peakThreshold = 0.5;
    MaskedImage<unsigned short> m2(img, Rect(8, 4, 40, 30));
    ASSERT_EQ(f.process(m2), ERRC_DONE);
    int changedInside = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
            if (x >= 8 && x < 48 && y >= 4 && y < 34)
                changedInside += std::abs(img.at(x, y) - src.at(x, y)) > 1;
            else
                EXPECT_EQ(img.at(x, y), src.at(x, y)) << x << "," << y;
        }
    EXPECT_GT(changedInside, 100);

    // A pixel maximum other than the target maximum stretches the whole image.
    f.setTgtMax(255);
    f.setDebugLevel(1);
    img = sample(64, 40, 99);
    MaskedImage<unsigned short> m3(img, Rect(8, 4, 40, 30));
    ASSERT_EQ(f.process(m3), ERRC_DONE);
    EXPECT_EQ(img.attrib().pixelMax, 255);
    EXPECT_EQ(imgt::findMax(img), 255);
    // Two records from three runs: both runs of f have the peak filter on, the neutral filter has
    // it off.
    EXPECT_EQ(count(log, "TRACE", "Peakfilter: threshold: 0.500000."), 2);
    EXPECT_EQ(count(log, "TRACE", "DiceFilter3: Scaling final image from 0-"), 1);
    // Level 1 dumps the results but not the source. The earlier runs add nothing, as their debug
    // level was 0.
    EXPECT_EQ(dumps(images), (std::set<std::string>{"__dice2_filtered.tif", "__dice2_done.tif",
                                                    "__dice2_done+scale.tif"}));
}

TEST_F(Dice2FilterTest, UpscalesCoarsePixelsToTheTable)
{
    const std::string images = useImagesDir();
    struct Case {
        double pixelUm;
        bool upscaled;
    } cases[] = {{99.5, false}, {120, true}};
    // The order of the rows matters, because both write to the same directory: a dump of the
    // upscaled image left by the first run would break its own expectation of none.
    for (const Case& c : cases) {
        vexil::LogStrStream log;
        Dice2Filter f = enabledFilter(&log);
        f.setDebugLevel(2);
        f.timingsEnabled = true;
        Image img = sample(40, 30, c.pixelUm);
        MaskedImage<unsigned short> m(img);
        ASSERT_EQ(f.process(m), ERRC_DONE);
        // 120 / 99 is about 1.21, which turns 40 x 30 into 48 x 36 in whole pixels. 99.5 um is
        // only half a percent too coarse and is processed as it is.
        EXPECT_EQ(count(log, "TRACE", "Scale: 40, 30 -> 48, 36."), c.upscaled ? 1 : 0) << c.pixelUm;
        EXPECT_EQ(count(log, "TRACE", "Resize: "), c.upscaled ? 1 : 0);
        EXPECT_EQ(count(log, "TRACE", "Time took: "), 1);
        // Upscaling is internal; the caller's image keeps its size.
        EXPECT_EQ(img.w(), 40);
        EXPECT_EQ(dumps(images).count("__dice2_upscaled.tif"), c.upscaled ? 1u : 0u);
        EXPECT_EQ(dumps(images).count("__dice2_src.tif"), 1u);
    }
}

// The whole filter (conversions, pyramid arithmetic and gains) gives the same pixels at every vector
// width, with the extra levels of fine pixels and on a region that starts inside the image.
TEST(Dice2Filter, SamePixelsAtEveryVectorWidth)
{
    // 99 um uses the table as it stands, 20 um adds two finer levels.
    for (const double um : {99.0, 20.0}) {
        SCOPED_TRACE(um);
        vexil::LogStrStream log;
        Dice2Filter f = enabledFilter(&log);
        f.peakEnabled = true;
        f.peakThreshold = 0.5;
        Image first;
        vexil::test::forEachVectorWidth([&] {
            // Odd sizes leave a remainder after full vectors in each row, and the region starts at
            // column 3, away from the start of a row.
            Image img = sample(203, 131, um);
            MaskedImage<unsigned short> m(img, Rect(3, 2, 197, 127));
            ASSERT_EQ(f.process(m), ERRC_DONE);
            // The first width provides the reference that the later ones must match exactly.
            if (first.isEmpty())
                first = img.clone();
            ASSERT_TRUE(std::equal(img.begin(), img.end(), first.begin()));
        });
    }
}

TEST(Dice2Filter, LegacyModeOnTinyAndNormalRegions)
{
    vexil::LogStrStream log;
    Dice2Filter f = enabledFilter(&log);
    f.legacyEnabled = true;
    // Pixels of 0.099 mm reach 0.198 mm at level 1 and 0.396 mm at level 2, so the factor starts
    // at level 2, which the larger region has.
    f.legacyThresholdMm = 0.2;
    f.legacyFactor = 0.5;
    for (const Rect& r : {Rect(3, 3, 1, 1), Rect(0, 0, 40, 30)}) {
        Image img = sample(40, 30, 99);
        const Image src = img.clone();
        MaskedImage<unsigned short> m(img, r);
        ASSERT_EQ(f.process(m), ERRC_DONE) << r;
        // A region of one pixel has no pyramid levels, so process succeeds and returns the pixel
        // unchanged. In the 40 x 30 region the same pixel must change. No stretch interferes, as
        // image and target maximum are both 4095.
        EXPECT_EQ(img.at(3, 3) == src.at(3, 3), r.w() == 1) << r;
    }
}
