/*
 * Tests the guided denoise filter from its ini settings to the pixels, log records and dump files
 * it produces. Most tests build a filter with makeFilter, run process on a MaskedImage that wraps
 * a small synthetic image, and then look at the image itself, since the filter works in place. Log
 * output is captured in a LogStrStream handed to the filter and counted by severity and text. Only
 * the tests that read an ini or write dumps use the temporary directory fixture.
 */
#include "preprc2/denoiseFilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "FilterChecks.h"
#include "core/logBase.h"
#include "imgt/cv/opencv/guidedFilter.h"
#include "imgt/statistics.h"
#include "preprc2/configIni.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using imgt::InitValue;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

GuidedFilter makeFilter(vexil::LogBase* log, int radius, double regularization)
{
    GuidedFilter f(log);
    f.setEnabled(true);
    f.radius = radius;
    f.regularization = regularization;
    return f;
}

// Two halves of 900 and 1100 (mean 1000) with seeded noise that keeps the mean.
Image noisyStep()
{
    Image img(40, 30);
    std::mt19937 rng(17);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; x += 2) {
            // The noise lies between -30 and 30. It is added to one pixel and taken from its
            // neighbour, so each pair still sums to twice its base and the mean is exactly 1000.
            // Pairs start at even columns, so none straddles the step at column 20.
            const int n = static_cast<int>(rng() % 61) - 30;
            const int base = x < 20 ? 900 : 1100;
            img.at(x, y) = static_cast<unsigned short>(base + n);
            img.at(x + 1, y) = static_cast<unsigned short>(base - n);
        }
    return img;
}

// Severities are padded to five characters in the records, hence "WARN " and "ERR  " at the
// callers.
int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

class GuidedFilterTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST_F(GuidedFilterTest, TakesRadiusAndSquaredEdgeDetectionFromTheIni)
{
    loadVexilIni("[PREPRC]\nDebugLevel = 1\n");
    GuidedFilter f(nullptr);
    // There is no DALLOW section, so radius and regularization are the defaults; only the debug
    // level comes from the text.
    f.initWith(GuidedConfigIni(SENSOR_DALLOW, 0));
    EXPECT_TRUE(f.getEnabled());
    EXPECT_EQ(1, f.getDebugLevel());
    EXPECT_EQ(10, f.radius);
    EXPECT_DOUBLE_EQ(0.0025, f.regularization);
}

TEST(GuidedFilter, SmoothsTheWholeViewWithEpsilonFromTheMean)
{
    const Image src = noisyStep();
    ASSERT_EQ(1000.0, imgt::math::calcAverage(src));
    // regularization 0.0025 and mean 1000: epsilon 2500.
    Image expected = src.clone();
    imgt::cv::filterGuided(expected, expected, expected, 3, 2500.0);

    Image img = src.clone();
    // An unusual maximum, so that the check further down shows that the attribute survives the
    // filter.
    img.attrib().pixelMax = 4000;
    MaskedImage<unsigned short> m(img, Rect(0, 0, 2, 2)); // roi and mask are ignored
    m.mask = imgt::ImageT2<unsigned char>(2, 2, InitValue<unsigned char>(0, true));
    GuidedFilter f = makeFilter(nullptr, 3, 0.0025);
    ASSERT_EQ(ERRC_DONE, f.process(m));
    // Equality with the reference would also hold if neither call did anything, so more than half
    // of the 1200 pixels must differ from the source.
    int changed = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            ASSERT_EQ(expected.at(x, y), img.at(x, y)) << x << "," << y;
            changed += img.at(x, y) != src.at(x, y);
        }
    EXPECT_GT(changed, 600);
    EXPECT_EQ(4000, img.attrib().pixelMax);
    double mean = 0;
    // The rectangle covers columns 2 to 15, all in the 900 half, so the deviation measures noise
    // and not the step.
    EXPECT_LT(imgt::math::calcStddev(img, mean, Rect(2, 2, 14, 26)), imgt::math::calcStddev(src, mean, Rect(2, 2, 14, 26)) / 2);
}

TEST(GuidedFilter, ValidatesAndSkipsSettingsThatWouldDivideByZero)
{
    struct Case {
        int radius;
        double regularization;
        unsigned short value; // 0: an image of zeros, else the noisy step
        bool valid;
    } const cases[] = {
        {3, 0.0025, 1, true},
        {0, 0.0025, 1, false},
        {3, 0.0, 1, false},
        {-2, 0.0025, 1, false},
        {3, -1.0, 1, false},
        {3, 0.0025, 0, true},
    };
    // Radius and regularization must both be above zero to be valid. The last row is valid but has
    // mean 0, so the epsilon derived from the mean would be 0; only process can notice that, not
    // validateConfig.
    for (const Case& c : cases) {
        vexil::LogStrStream log;
        GuidedFilter f = makeFilter(&log, c.radius, c.regularization);
        f.setDebugLevel(5);
        EXPECT_EQ(c.valid, f.validateConfig()) << c.radius << "/" << c.regularization;
        EXPECT_EQ(2, f.getDebugLevel());
        // Level 0 writes no dumps, which matters here because this test has no temporary images
        // directory.
        f.setDebugLevel(0);
        // Validation reports bad settings but does not correct them, unlike the debug level, which
        // reads back as 2 after 5 was set.
        EXPECT_EQ(c.radius, f.radius);
        EXPECT_EQ(c.regularization, f.regularization);
        EXPECT_EQ(c.valid ? 0 : 1, count(log, "WARN ", "Invalid denoise config"));

        const Image src = c.value == 0 ? Image(8, 8, InitValue<unsigned short>(0, true)) : noisyStep();
        Image img = src.clone();
        MaskedImage<unsigned short> m(img);
        const bool runs = c.valid && c.value != 0;
        // A skipped run returns the same code as a disabled filter; the "Denoise skipped" warning
        // is what tells them apart.
        EXPECT_EQ(runs ? ERRC_DONE : ERRC_DISABLED, f.process(m));
        EXPECT_EQ(runs ? 0 : 1, count(log, "WARN ", "Denoise skipped"));
        if (!runs) {
            for (int i = 0; i < src.w() * src.h(); ++i)
                ASSERT_EQ(src.at(static_cast<unsigned long>(i)), img.at(static_cast<unsigned long>(i)));
        }
    }
}

TEST(GuidedFilter, DisabledEmptyTextsAndNames)
{
    vexil::LogStrStream log;
    GuidedFilter f = makeFilter(&log, 8, 0.0025);
    // The helper leaves the filter disabled, which is why the text below shows isEnabled: 0
    // although makeFilter enabled it.
    vexil::test::expectEmptyThenDisabled(f);
    EXPECT_EQ("", log.stream().str());

    EXPECT_EQ("Denoise", f.name());
    EXPECT_EQ("Denoise: isEnabled: 0, tgtMax: 0, debugLevel: 0, Config: Radius: 8, regularization: 0.0025", f.toStr());
    std::vector<std::string> names;
    f.tempFileNames(names);
    EXPECT_EQ((std::vector<std::string>{"_denoise_src.tif", "_denoise_done.tif"}), names);
}

TEST_F(GuidedFilterTest, DumpsByDebugLevelAndTriesTheSourceDumpOfAnEmptyImage)
{
    const std::string images = dir().string() + "/images/";
    fs::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    for (int level : {0, 1, 2}) {
        GuidedFilter f = makeFilter(nullptr, 2, 0.0025);
        f.setDebugLevel(level);
        // A stamp per level keeps the files of the three runs apart: level 0 writes nothing, 1 the
        // result, 2 the source as well.
        f.setTempFileTimeStamp(("L" + std::to_string(level)).c_str());
        Image img = noisyStep();
        MaskedImage<unsigned short> m(img);
        ASSERT_EQ(ERRC_DONE, f.process(m));
    }
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(images))
        files.insert(e.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"L1__denoise_done.tif", "L2__denoise_src.tif", "L2__denoise_done.tif"}), files);

    // The TIFF writer refuses an empty image, so the attempted source dump only leaves its record.
    vexil::LogStrStream log;
    GuidedFilter f = makeFilter(&log, 2, 0.0025);
    f.setDebugLevel(2);
    f.setTempFileTimeStamp("E");
    Image empty;
    MaskedImage<unsigned short> m(empty);
    // The single error record shows that the source dump is attempted before the check for pixels
    // ends the run.
    EXPECT_EQ(ERRC_NO_PIXELS, f.process(m));
    EXPECT_EQ(1, count(log, "ERR  ", "E__denoise_src.tif"));
}
