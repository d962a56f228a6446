/*
 * Checks the ceph soft tissue step in its two forms, a chain stage and a configurable filter, and
 * holds both to the same pixels. The source signal is turned into attenuation, the wedge's left
 * and right edges are searched in it, and the columns from the left edge on are lifted by a gamma
 * table under a rising weight. Settings, search and lift are tested on their own, then whole runs
 * and debug dumps. The search and the lift expect attenuation while process takes the signal, so a
 * test must hand each the right form.
 */
#include "preprc/cephStf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ChainTestUtil.h"
#include "imgt/lut.h"
#include "preprc2/cephStfFilter.h"
#include "preprc2/configIni.h"
#include "support/LogCapture.h"

using namespace vexil::preprc;
using vexil::test::countRecords;
using vexil::test::WedgeScene;
using imgt::PointT;
using Image = imgt::ImageT2<unsigned short>;

namespace {

class CephStfTest : public vexil::test::EnvTempDirTest {};

// Gives the stage the values that the overload below gives the filter. The two must stay equal, or
// the image comparisons between stage and filter lose their basis.
void setUp(CephStcFilter& f)
{
    f.isEnabled(true);
    f.tgtMax(4095);
    f.gamma = 2.5;
    f.edgeThreshold = 55;
    f.marginLimit = 2000;
}

void setUp(vexil::preprc2::CephStcFilter& f)
{
    f.setEnabled(true);
    f.setTgtMax(4095);
    f.gamma = 2.5;
    f.edgeThreshold = 55;
    f.marginLimit = 2000;
}

bool equal(const Image& a, const Image& b)
{
    // Sizes come first because std::equal reads as many pixels from b as a holds. Attributes such
    // as pixelMax are not compared.
    return a.w() == b.w() && a.h() == b.h() && std::equal(a.begin(), a.end(), b.begin());
}

// 4095 - attenuation, so that the search sees the attenuation.
Image inverted(const Image& signal)
{
    // Works on a clone, so the caller's signal stays as it was. Values must not exceed 4095: 4096
    // would give -1, which the cast turns into 65535.
    Image img = signal.clone();
    for (unsigned short& v : img)
        v = static_cast<unsigned short>(4095 - v);
    return img;
}

} // namespace

TEST_F(CephStfTest, GammaIsCorrectedOnlyWhenEnabled)
{
    // The accepted gamma runs from 1.5 to 10: 20 is cut to 10 and 1.2 raised to 1.5, each with
    // result 2 and one error record. The third case sets no scale and shows the default of 2.5;
    // the last keeps 20 because the filter is not enabled.
    const struct Case {
        const char* keys;
        double gamma;
        int result;
        const char* error;
    } cases[] = {
        {"SoftTissueFilterEnabled = 1\nSoftTissueFilterScale = 20\n", 10, 2,
         "Too high cephStf gamma: 20.000000, using max: 10.000000."},
        {"SoftTissueFilterEnabled = 1\nSoftTissueFilterScale = 1.2\n", 1.5, 2,
         "Too low cephStf gamma: 1.200000, using min: 1.500000."},
        {"SoftTissueFilterEnabled = 1\n", 2.5, 0, nullptr},
        {"SoftTissueFilterScale = 20\n", 20, 0, nullptr},
    };
    for (const Case& c : cases) {
        loadVexilIni(std::string("[QUARN]\nSoftTissueFilterEdgeThreshold = 70000\n") + c.keys);
        vexil::LogStrStream log;
        CephStcFilter stage(log);
        EXPECT_EQ(stage.loadConfig(DEVTYPE_QUARN, -1), c.result) << c.keys;
        EXPECT_DOUBLE_EQ(stage.gamma, c.gamma) << c.keys;
        // 70000 is kept modulo 65536, which leaves 4464.
        EXPECT_EQ(stage.edgeThreshold, 70000 - 65536);
        // No key sets this one, so 2000 is the default.
        EXPECT_EQ(stage.marginLimit, 2000);
        EXPECT_EQ(countRecords(log, "ERR  ", ""), c.error ? 1 : 0) << c.keys;
        if (c.error) {
            EXPECT_EQ(countRecords(log, "ERR  ", c.error), 1) << c.keys;
        }

        // The configurable filter corrects the same way in validateConfig.
        vexil::LogStrStream log2;
        vexil::preprc2::CephStcFilter filter(&log2);
        filter.initWith(vexil::preprc2::CephStfConfigIni(vexil::preprc2::SENSOR_QUARN, -1));
        // False reports that a value had to be corrected, yet the filter then holds the corrected
        // gamma.
        EXPECT_EQ(filter.validateConfig(), c.result == 0) << c.keys;
        EXPECT_DOUBLE_EQ(filter.gamma, c.gamma) << c.keys;
        EXPECT_EQ(countRecords(log2, "ERR  ", ""), c.error ? 1 : 0) << c.keys;
    }
    CephStcFilter stage(*vexil::LogMock::get());
    setUp(stage);
    EXPECT_EQ(stage.toStr(), "isEnabled: 1, tgtMax: 4095, debugLevel: 0, gamma: 2.5, edgeThreshold: 55, marginLimit: 2000");
    vexil::preprc2::CephStcFilter filter(nullptr);
    setUp(filter);
    EXPECT_EQ(filter.toStr(),
              "Ceph STF: isEnabled: 1, tgtMax: 4095, debugLevel: 0, gamma: 2.5, edgeThreshold: 55, marginLimit: 2000");
}

TEST(ChainCephStf, WedgeSearch)
{
    const WedgeScene scene;
    // Attenuation images: each case paints over the scene or replaces it.
    const struct Case {
        const char* what;
        int w;
        // The height decides whether the search region is large enough: 418 rows leave 19 rows of
        // region and are refused, one more row is accepted.
        int h;
        std::function<void(Image&)> paint;
        // 0 means both edges were found, -1 an empty image, -2 a refused limit or region, -3 no
        // right edge and -4 no left edge. A uniform image has neither edge and gives -3, so a
        // missing right edge is reported first.
        int result;
        const char* message;
    } cases[] = {
        {"scene", 600, 500, nullptr, 0, "Ceph stf positions found: left: x: 398, y: 250, right: x: 528, y: 200."},
        {"lowest", 600, 419, nullptr, 0, nullptr},
        {"too low", 600, 418, nullptr, -2, "Invalid param/roi: wRoi: 271, hRoi: 19, edgeLim: 55, whiteMarginLim:2000."},
        {"too narrow", 150, 500, nullptr, -2, "wRoi: 46,"},
        {"empty", 0, 0, nullptr, -1, "Empty image to analyze."},
        {"no background", 600, 500, [](Image& img) { img.fill(800); }, -3, "Failed to find right edge: -1."},
        // A thin dense line right of the left search region: edge found, nothing dense to its left.
        {"no dense tissue", 600, 500,
         [](Image& img) {
             img.fill(0);
             for (int y = 0; y < img.h(); ++y)
                 img.at(450, static_cast<unsigned long>(y)) = 3000;
         },
         -4, "Failed to find left edge: -1."},
    };
    for (const Case& c : cases) {
        WedgeScene s = scene;
        s.w = c.w;
        s.h = c.h;
        // make() is not called for width 0; that case passes a default image with no pixels.
        Image img = c.w ? inverted(s.make()) : Image();
        if (c.paint)
            c.paint(img);
        vexil::LogStrStream log;
        CephStcFilter stage(log);
        PointT<int> left;
        PointT<int> right;
        EXPECT_EQ(stage.findCephWedge(img, 55, 2000, left, right), c.result) << c.what;
        if (c.message) {
            EXPECT_NE(log.stream().str().find(c.message), std::string::npos) << c.what << "\n" << log.stream().str();
        }
        if (c.result == 0) {
            EXPECT_EQ(left.x, 398) << c.what;
            EXPECT_EQ(right.x, 528) << c.what;
        } else {
            // Only left is checked, since the last case fails after its right edge was found.
            EXPECT_EQ(left.x, -1) << c.what;
        }
    }
    Image img = inverted(scene.make());
    PointT<int> left;
    PointT<int> right;
    CephStcFilter stage(*vexil::LogMock::get());
    // The image is the one that succeeds above, so the limit of 1 alone causes the refusal, first
    // as edge limit, then as margin limit.
    EXPECT_EQ(stage.findCephWedge(img, 1, 2000, left, right), -2);
    EXPECT_EQ(stage.findCephWedge(img, 55, 1, left, right), -2);
}

TEST(ChainCephStf, LiftWeights)
{
    // Attenuation 1000 everywhere, edges at 1000 and 1500: the weight is 0 at the left edge,
    // 1 - e^(-e/2) half way and 1 - e^-e from the right edge on.
    CephStcFilter stage(*vexil::LogMock::get());
    setUp(stage);
    Image img(1600, 2, imgt::InitValue<unsigned short>(1000, true));
    EXPECT_EQ(stage.applyCephWedge(img, 1000, 1500, 2.5), 0);
    imgt::LutT<unsigned short> lut;
    // The same gamma over the same 0 to 4095 range gives the full lift of a pixel, which the
    // weights then scale.
    lut.assignGamma(0, 4095, 0, 4095, 2.5, 65536);
    const int lift = lut[1000] - 1000;
    // With no lift, each weight would give 1000 and the comparisons below would prove nothing.
    ASSERT_GT(lift, 0);
    const double e = std::exp(1.0);
    const auto expect = [&](double w) { return 1000 + static_cast<int>(lift * w); };
    EXPECT_EQ(img.at(999, 1), 1000);
    EXPECT_EQ(img.at(1000, 1), 1000);
    EXPECT_EQ(img.at(1250, 1), expect(1 - std::exp(-e / 2)));
    EXPECT_NEAR(1 - std::exp(-e / 2), 0.743, 0.001);
    EXPECT_EQ(img.at(1500, 0), expect(1 - std::exp(-e)));
    EXPECT_EQ(img.at(1599, 1), img.at(1500, 1));
    EXPECT_NEAR(1 - std::exp(-e), 0.934, 0.001);

    // Results above the stage's maximum end at it.
    stage.tgtMax(1200);
    Image capped(1600, 1, imgt::InitValue<unsigned short>(1000, true));
    stage.applyCephWedge(capped, 1000, 1500, 2.5);
    EXPECT_EQ(capped.at(1599, 0), 1200);
    // Column 1010 is 10 of 500 columns in, so the weight is 1 - e^(-0.02e), about 0.053. The lift
    // is at most 4095 - 1000 = 3095, so this pixel ends at 1163 or less, below the cap.
    EXPECT_EQ(capped.at(1010, 0), expect(1 - std::exp(-e * 0.02)));
}

TEST(ChainCephStf, StageAndFilterProcess)
{
    const WedgeScene scene;
    const Image src = scene.make();

    // The scene: found and lifted; left of the left edge nothing changes, the soft tissue darkens.
    vexil::LogStrStream log;
    CephStcFilter stage(log);
    setUp(stage);
    Image dst;
    ASSERT_EQ(stage.process(src, dst), 0);
    EXPECT_EQ(dst.attrib().pixelMax, 4095);
    for (int x : {0, 397, 398})
        EXPECT_EQ(dst.at(static_cast<unsigned long>(x), 300), src.at(static_cast<unsigned long>(x), 300)) << x;
    // Right of the edge at 398 the weight is above 0. More attenuation means less signal, so the
    // pixels drop.
    for (int x : {420, 500, 540, 599})
        EXPECT_LT(dst.at(static_cast<unsigned long>(x), 300), src.at(static_cast<unsigned long>(x), 300)) << x;
    Image inPlace = src.clone();
    ASSERT_EQ(stage.process(inPlace, inPlace), 0);
    EXPECT_TRUE(equal(inPlace, dst));

    // The configurable filter gives the same image.
    vexil::preprc2::CephStcFilter filter(nullptr);
    setUp(filter);
    Image img = src.clone();
    // The 10 x 10 rectangle does not limit the lift: the whole image must equal the stage's.
    vexil::preprc2::MaskedImage<unsigned short> m(img, imgt::Rect(0, 0, 10, 10));
    ASSERT_EQ(filter.process(m), vexil::preprc2::ERRC_DONE);
    EXPECT_TRUE(equal(img, dst));

    // Refused depths: the stage 4, the filter 6; nothing changes.
    for (unsigned short max : {65535, 255}) {
        Image deep = src.clone();
        // Only the attribute changes, not the pixels, so the refusal follows from pixelMax: 255 is
        // read as 8 bits and 65535 as 16.
        deep.attrib().pixelMax = max;
        Image out = deep.clone();
        vexil::LogStrStream l;
        CephStcFilter s(l);
        setUp(s);
        EXPECT_EQ(s.process(deep, out), 4);
        EXPECT_EQ(countRecords(l, "ERR  ", "Incorrect src image depth: " + std::to_string(max == 255 ? 8 : 16) + "."),
                  1);
        vexil::preprc2::MaskedImage<unsigned short> dm(out);
        EXPECT_EQ(filter.process(dm), vexil::preprc2::ERRC_DEPTH);
        EXPECT_TRUE(equal(out, deep));
    }

    // No wedge: the stage 5, the filter 7; the image ends as it entered.
    for (int w : {150, 156}) {
        WedgeScene narrow = scene;
        narrow.w = w;
        const Image n = narrow.make();
        // Starts empty and still ends equal to the source, so the stage fills the target even when
        // it returns 5.
        Image out;
        vexil::LogStrStream l;
        CephStcFilter s(l);
        setUp(s);
        EXPECT_EQ(s.process(n, out), 5) << w;
        EXPECT_TRUE(equal(out, n)) << w;
        EXPECT_EQ(countRecords(l, "ERR  ", "Failed to detect ceph wedge places, err: -2, L/R: x: -1, y: 0/x: -1, y: 0."),
                  1);
        Image f = n.clone();
        vexil::preprc2::MaskedImage<unsigned short> fm(f);
        EXPECT_EQ(filter.process(fm), vexil::preprc2::ERRC_NO_MAPPING) << w;
        EXPECT_TRUE(equal(f, n)) << w;
    }

    stage.isEnabled(false);
    filter.setEnabled(false);
    Image untouched = src.clone();
    vexil::preprc2::MaskedImage<unsigned short> um(untouched);
    EXPECT_EQ(stage.process(src, untouched), 1);
    EXPECT_EQ(filter.process(um), vexil::preprc2::ERRC_DISABLED);
    EXPECT_TRUE(equal(untouched, src));
}

TEST_F(CephStfTest, DumpsByDebugLevel)
{
    const std::string images = file("images");
    std::filesystem::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    const Image src = WedgeScene().make();
    const auto dumped = [&](const std::string& name) {
        return std::filesystem::exists(images + "/s_T" + name);
    };
    // The stage writes its tables above 1, the filter above 2; both dump the lifted image above 1.
    CephStcFilter stage(*vexil::LogMock::get());
    setUp(stage);
    stage.dumpTag("T");
    stage.tempFileTimeStamp("s");
    stage.debugLevel(DEBUG_STEPS);
    Image dst;
    ASSERT_EQ(stage.process(src, dst), 0);
    std::vector<std::string> names;
    stage.tempFileNames(names);
    for (const std::string& n : names)
        EXPECT_TRUE(dumped(n)) << n;
    const std::string levels = vexil::test::readFile(images + "/s_T_stf_wedgeLevels.xls");
    EXPECT_EQ(levels.substr(0, levels.find('\n')), "Factor0\tFactor\tExp\tDistToRight");
    // One header line and one row per column from the left edge at 398 to 599, 203 lines in all.
    EXPECT_EQ(std::count(levels.begin(), levels.end(), '\n'), 1 + 600 - 398);
    // The filter dumps under the same names, so the stage's files must go first or the checks
    // below would find them.
    for (const std::string& n : names)
        std::filesystem::remove(images + "/s_T" + n);

    vexil::preprc2::CephStcFilter filter(nullptr);
    setUp(filter);
    filter.setDumpTag("T");
    filter.setTempFileTimeStamp("s");
    filter.setDebugLevel(2);
    Image img = src.clone();
    vexil::preprc2::MaskedImage<unsigned short> m(img);
    ASSERT_EQ(filter.process(m), vexil::preprc2::ERRC_DONE);
    EXPECT_TRUE(dumped("_stf_wedge.tif"));
    EXPECT_TRUE(dumped("_stf_done.tif"));
    EXPECT_FALSE(dumped("_stf_wedgeLUT.xls"));
    filter.setDebugLevel(3);
    // The first run has already lifted img, so the second needs an unprocessed copy.
    Image again = src.clone();
    vexil::preprc2::MaskedImage<unsigned short> m3(again);
    ASSERT_EQ(filter.process(m3), vexil::preprc2::ERRC_DONE);
    EXPECT_TRUE(dumped("_stf_wedgeLUT.xls"));
    EXPECT_TRUE(dumped("_stf_wedgeLevels.xls"));
}
