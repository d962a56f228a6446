/*
 * Checks the filter that stretches the range between a white and a black point to a target maximum
 * and bends it with a gamma curve. The points come from clip fractions of a histogram, or are 0
 * and pixelMax when a clip is -1. Most tests skip the ini and set the clips on the filter
 * directly, then run process on a masked view and compare pixels with the formula. Two routes
 * through process are covered, the whole view without a mask and a lookup table for a region or
 * mask. A successful mapping also writes the new maximum into the image attributes.
 */
#include "preprc2/autolevFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "preprc2/configIni.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    // An empty text counts the records of that severity whatever they say. Severities are padded
    // to five characters, as in "ERR  ".
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

// Clips and gamma set directly (fractions), enabled, target maximum 4000.
AutolevFilter makeFilter(vexil::LogBase* log, double white, double black, double gamma)
{
    AutolevFilter f(log);
    f.setEnabled(true);
    f.setTgtMax(4000);
    f.clipLow = white;
    f.clipHigh = black;
    f.gamma = gamma;
    return f;
}

// A ramp 0 .. 1000 over a 40 x 25 image with pixel maximum 1000.
Image ramp()
{
    Image img(40, 25);
    // Integer division by 999 makes the last pixel exactly 1000, so the ramp reaches both 0 and
    // pixelMax.
    for (int i = 0; i < 1000; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(i * 1000 / 999);
    img.attrib().pixelMax = 1000;
    return img;
}

class AutolevFilterTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST_F(AutolevFilterTest, ValidatesTheClipsFromTheIni)
{
    // The ini holds percent and the filter holds fractions: 0.5 becomes 0.005. Zero switches a
    // clip off, stored as -1, and is still valid. A value of 20 is cut to 0.100001 and makes the
    // settings invalid, and an absent key ends at the same number, also invalid. Negative values
    // end at -1 like zero but count as errors.
    struct Case {
        const char* keys;
        double white;
        double black;
        bool valid;
        std::vector<std::pair<const char*, std::string>> messages;
    } const cases[] = {
        {"ClipLowPct = 0.5\nClipHighPct = 1.0\n", 0.005, 0.01, true, {}},
        {"ClipLowPct = 0\nClipHighPct = 1.0\n", -1, 0.01, true, {{"TRACE", "White clipping disabled."}}},
        {"ClipLowPct = 1\nClipHighPct = 20\n",
         0.01,
         0.100001,
         false,
         {{"ERR  ", "Invalid auto level parameter (ClipHigh 0.100%), use 10.000%"}}},
        {"ClipLowPct = -1\nClipHighPct = 0\n",
         -1,
         -1,
         false,
         {{"ERR  ", "Invalid auto level parameter (ClipLow 0.000%), using 0.000%"},
          {"TRACE", "White clipping disabled."},
          {"TRACE", "Black clipping disabled."}}},
        {"ClipHighPct = -3\n",
         0.100001,
         -1,
         false,
         {{"ERR  ", "Invalid auto level parameter (ClipLow 0.100%), use 10.000%"},
          {"ERR  ", "Invalid auto level parameter (ClipHigh 0.000%), use 0.000%"}}},
        {"", 0.100001, 0.100001, false, {}},
    };
    for (const Case& c : cases) {
        loadVexilIni(std::string("[PREPRC]\nDebugLevel = 7\n[DALLOW]\nGamma = 1.5\n") + c.keys);
        vexil::LogStrStream log;
        AutolevFilter f(&log);
        EXPECT_EQ(f.initWith(AutolevConfigIni(SENSOR_DALLOW, 0)), c.valid) << c.keys;
        EXPECT_DOUBLE_EQ(f.clipLow, c.white) << c.keys;
        EXPECT_DOUBLE_EQ(f.clipHigh, c.black) << c.keys;
        EXPECT_EQ(f.gamma, 1.5);
        // Reading the settings does not switch the filter on; that stays with the caller.
        EXPECT_FALSE(f.getEnabled());
        // The 7 from the ini is limited to 2.
        EXPECT_EQ(f.getDebugLevel(), 2);
        int errors = 0;
        for (const auto& m : c.messages) {
            EXPECT_EQ(count(log, m.first, m.second), 1) << c.keys << m.second;
            errors += std::string(m.first) == "ERR  ";
        }
        // The case without keys lists no messages, so its error total is not compared.
        if (*c.keys) {
            EXPECT_EQ(count(log, "ERR  ", ""), errors) << c.keys;
        }
    }
}

TEST(AutolevFilter, MaskedVariantBendsTowardsTheBlackEnd)
{
    // Both clips disabled: white point 0, black point pixelMax (1000). A roi one pixel narrower than
    // the view takes the table path and leaves the last column alone.
    for (double gamma : {1.0, 2.0}) {
        vexil::LogStrStream log;
        AutolevFilter f = makeFilter(&log, -1, -1, gamma);
        Image img(3, 2);
        // In rows of three, 77 and 99 form the last column, which lies outside the region.
        const unsigned short values[] = {0, 500, 77, 1000, 250, 99};
        std::copy(std::begin(values), std::end(values), img.begin());
        img.attrib().pixelMax = 1000;
        MaskedImage<unsigned short> m(img, Rect(0, 0, 2, 2));
        ASSERT_EQ(f.process(m), ERRC_DONE);
        auto expect = [&](unsigned short p) {
            const double t = p / 1000.0;
            // The bend is applied to the distance from the black end. With gamma 1 the pixel 500
            // maps to 2000; with gamma 2 it maps to 4000 * (1 - sqrt(0.5)), about 1172, and 250 to
            // about 536. The ends 0 and 1000 map to 0 and 4000 for either gamma.
            return 4000.0 * (1.0 - std::pow(1.0 - t, 1.0 / gamma));
        };
        EXPECT_NEAR(img.at(1, 0), expect(500), 1.0) << gamma;
        EXPECT_NEAR(img.at(1, 1), expect(250), 1.0) << gamma;
        EXPECT_EQ(img.at(0, 0), 0);
        EXPECT_EQ(img.at(0, 1), 4000);
        EXPECT_EQ(img.at(2, 0), 77);
        EXPECT_EQ(img.at(2, 1), 99);
        EXPECT_EQ(img.attrib().pixelMax, 4000);
        EXPECT_EQ(count(log, "TRACE", "Autolevels: src clipped white: 0, src clipped black: 1000."), 1);
    }
    // Gamma 2 at t = 0.5: about 0.29 of the target.
    AutolevFilter f = makeFilter(nullptr, -1, -1, 2.0);
    Image img = ramp();
    img.at(0) = 500;
    MaskedImage<unsigned short> m(img, Rect(0, 0, 39, 25));
    f.process(m);
    EXPECT_NEAR(img.at(0) / 4000.0, 0.29, 0.005);
}

TEST(AutolevFilter, WholeImageAndTablePathsAgree)
{
    // The whole view without mask inverts, scales and inverts back; a mask of all ones over the same
    // view takes the table. Both reach the same curve.
    struct Case {
        double white;
        double black;
        double gamma;
    } const cases[] = {{-1, -1, 1.0}, {-1, -1, 2.0}, {0.05, 0.02, 1.0}, {0.05, 0.02, 0.5}, {0.1, -1, 2.5}};
    for (const Case& c : cases) {
        // process can be called on a const filter, so one filter object serves both images with
        // identical settings.
        const AutolevFilter f = makeFilter(nullptr, c.white, c.black, c.gamma);
        Image whole = ramp();
        Image table = ramp();
        MaskedImage<unsigned short> mw(whole);
        MaskedImage<unsigned short> mt(table);
        mt.mask.assign(table.w(), table.h(), imgt::InitValue<unsigned char>(1, true));
        ASSERT_EQ(f.process(mw), ERRC_DONE);
        ASSERT_EQ(f.process(mt), ERRC_DONE);
        int worst = 0;
        for (int i = 0; i < 1000; ++i)
            worst = std::max(worst, std::abs(whole.at(static_cast<unsigned long>(i)) - table.at(static_cast<unsigned long>(i))));
        // The table rounds the linear step before it bends it; where the curve is steep (the black end)
        // that moves a value by a few units. Linear curves agree exactly.
        EXPECT_LE(worst, c.gamma == 1.0 ? 0 : 5) << c.white << " " << c.black << " " << c.gamma;
        EXPECT_EQ(whole.attrib().pixelMax, 4000);
        // Clipped ends reach the target's ends.
        EXPECT_EQ(whole.at(999), 4000);
        // The smallest and largest pixels lie on or beyond the two points in all cases, so they
        // must hit 0 and 4000 exactly, even where the curves differ by a few units in between.
        EXPECT_EQ(table.at(0), 0);
    }

    // Linear, no clips: p * tgtMax / pixelMax.
    const AutolevFilter lin = makeFilter(nullptr, -1, -1, 1.0);
    Image img = ramp();
    MaskedImage<unsigned short> m(img);
    lin.process(m);
    // 250 * 4000 / 1000 gives 1000 without any rounding.
    EXPECT_EQ(img.at(250), 1000);
}

TEST(AutolevFilter, MaskSelectsTheCountedPixels)
{
    // Only the masked pixels (200 .. 299) define the points; every roi pixel is mapped.
    AutolevFilter f = makeFilter(nullptr, 0, 0, 1.0);
    // The fractions are positive, so the clips stay switched on, yet far smaller than one pixel in
    // a hundred. The points therefore fall on the lowest and the highest counted value.
    f.clipLow = 1e-9;
    f.clipHigh = 1e-9;
    Image img = ramp();
    MaskedImage<unsigned short> m(img);
    m.mask.assign(img.w(), img.h(), imgt::InitValue<unsigned char>(0, true));
    for (int i = 200; i < 300; ++i)
        m.mask.at(static_cast<unsigned long>(i)) = 1;
    // Read before process, which overwrites the pixels in place; the values are 200 and 299.
    const unsigned short lo = img.at(200);
    const unsigned short hi = img.at(299);
    ASSERT_EQ(f.process(m), ERRC_DONE);
    EXPECT_EQ(img.at(200), 0);
    EXPECT_EQ(img.at(299), 4000);
    // Pixels outside the mask are mapped too. Those below the lower point are held at 0 and those
    // above the upper one at 4000.
    EXPECT_EQ(img.at(0), 0);
    EXPECT_EQ(img.at(999), 4000);
    // The source value 250 gives 4000 * 50 / 99, about 2020. A fresh ramp supplies it because the
    // image already holds the result.
    EXPECT_NEAR(img.at(250), 4000.0 * (ramp().at(250) - lo) / (hi - lo), 1.0);
}

TEST(AutolevFilter, RefusalsAndFlatImages)
{
    vexil::LogStrStream log;
    AutolevFilter f = makeFilter(&log, 0.01, 0.01, 2.0);

    // A flat roi: NOTE, done, nothing changed.
    Image flat(5, 4, imgt::InitValue<unsigned short>(321, true));
    flat.attrib().pixelMax = 1000;
    // This bright pixel sits in column 4, just outside the region. The image as a whole is not
    // flat, but the part that counts is.
    flat.at(4, 3) = 900;
    MaskedImage<unsigned short> mf(flat, Rect(0, 0, 4, 4));
    EXPECT_EQ(f.process(mf), ERRC_DONE);
    EXPECT_EQ(count(log, "NOTE ", "Autolevels: Aborting as image too flat, both clippings: 321."), 1);
    EXPECT_EQ(flat.at(0, 0), 321);
    // The early exit comes before the maximum is rewritten, so pixels and attribute still match.
    EXPECT_EQ(flat.attrib().pixelMax, 1000);

    // A mask without any pixel of 1.
    Image img = ramp();
    MaskedImage<unsigned short> mm(img);
    // Only a mask value of 1 counts a pixel. With 2 everywhere the histogram stays empty, which is
    // an exception and not a return code.
    mm.mask.assign(img.w(), img.h(), imgt::InitValue<unsigned char>(2, true));
    try {
        f.process(mm);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // Finding the text at position 0 means that the message starts with it; what follows is
        // left open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to analyze histogram, err: ", 0), 0u) << e.what();
    }

    // Disabled or without pixels: untouched.
    Image keep = ramp();
    MaskedImage<unsigned short> mk(keep);
    f.setEnabled(false);
    EXPECT_EQ(f.process(mk), ERRC_DISABLED);
    EXPECT_EQ(keep.at(999), 1000);
    // Switched on again so that the next code comes from the empty view and not from the disabled
    // state.
    f.setEnabled(true);
    Image empty;
    MaskedImage<unsigned short> me(empty);
    EXPECT_EQ(f.process(me), ERRC_NO_PIXELS);
}

TEST(AutolevFilter, TextsAndDumpNames)
{
    const AutolevFilter f = makeFilter(nullptr, 0.005, -1, 1.5);
    EXPECT_EQ(f.name(), "Autolevel");
    EXPECT_EQ(f.toStr(), "Autolevel: isEnabled: 1, tgtMax: 4000, debugLevel: 0, Config: gamma: 1.5, "
                         "clipLow (white): 0.005, clipHigh (black): -1");
    std::vector<std::string> names{"x"};
    f.tempFileNames(names);
    // The names are appended, so an entry that was in the list before is kept.
    EXPECT_EQ(names, (std::vector<std::string>{"x", "_autolev_done.tif", "_autolev_src.tif"}));
}

TEST_F(AutolevFilterTest, DumpsSourceAndResultByDebugLevel)
{
    const std::string images = dir().string() + "/images/";
    fs::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    for (int level : {0, 1, 2}) {
        AutolevFilter f = makeFilter(nullptr, -1, -1, 1.0);
        f.setDebugLevel(level);
        // A different stamp per level keeps the files apart. It is joined with an underscore to a
        // name that begins with one, hence the double underscore in the expected names.
        f.setTempFileTimeStamp(("L" + std::to_string(level)).c_str());
        Image img = ramp();
        MaskedImage<unsigned short> m(img);
        f.process(m);
    }
    // A directory is listed in no fixed order, so the names are compared as a set.
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(images))
        files.insert(e.path().filename().string());
    // Level 0 writes nothing, level 1 the result, and level 2 the source as well.
    EXPECT_EQ(files, (std::set<std::string>{"L1__autolev_done.tif", "L2__autolev_src.tif", "L2__autolev_done.tif"}));
}
