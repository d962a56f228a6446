#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/VhException.h"
#include "imgt/histogram.h"
#include "jawScene.h"
#include "sensor/autofocus/AutofocusImage.h"
#include "support/LogCapture.h"
#include "utils/guarded.h"

namespace af = vexil::sensor::autofocus;
using U16 = unsigned short;
using Hist = imgt::HistogramT<unsigned char>;

namespace {

class AutofocusImageTest : public vexil::test::EnvTempDirTest {};

using autofocus_test::filled;

Hist histOf(std::size_t bins, const std::vector<std::pair<std::size_t, std::uint64_t>>& counts)
{
    Hist h;
    h.bins().assign(bins, 0);
    std::uint64_t total = 0;
    for (const auto& c : counts) {
        h.bins()[c.first] = c.second;
        total += c.second;
    }
    h.total(total);
    return h;
}

// Three equal clusters at 10, 100 and 200.
Hist threeClusters()
{
    return histOf(201, {{10, 100}, {100, 100}, {200, 100}});
}

} // namespace

TEST_F(AutofocusImageTest, OtsuThresholdsTakeTheMiddleOrLastOfTiedRuns)
{
    auto img = filled(8, 8, 0);
    af::Zyrex4AutofocusImage a(img, 1);
    struct Case {
        const char* what;
        Hist hist;
        std::vector<unsigned char> single, two;
    } cases[] = {
        {"one occupied bin", histOf(8, {{7, 50}}), {0}, {0, 0}},
        {"no counts", histOf(4, {}), {0}, {0, 0}},
        // Empty bins between the clusters give equal values: the single level takes the middle of the run,
        // the two levels the last pair; two clusters leave no third class for two levels.
        {"two clusters", histOf(16, {{10, 5}, {15, 5}}), {12}, {0, 0}},
        {"three clusters", threeClusters(), {149}, {99, 199}},
    };
    for (Case& c : cases) {
        EXPECT_EQ(a.otsu(c.hist), c.single) << c.what;
        EXPECT_EQ(a.multilevelOtsu(c.hist), c.two) << c.what;
    }
}

TEST_F(AutofocusImageTest, EachKindPicksItsThreshold)
{
    auto img = filled(8, 8, 0);
    Hist h = threeClusters();
    EXPECT_EQ(af::Zyrex3AutofocusImage(img, 1).calculateOtsuThreshold(h), 99);
    EXPECT_EQ(af::Zyrex4AutofocusImage(img, 1).calculateOtsuThreshold(h), 149);
    struct Case {
        int level;
        unsigned char threshold;
    } levels[] = {{-1, 99}, {0, 99}, {1, 199}, {2, 199}};
    for (const Case& c : levels) {
        loadVexilIni("[HOVLAND]\nAutofocusThreshold = " + std::to_string(c.level) + "\nAutofocusGamma = 1.8\n");
        af::HovlandAutofocusImage hov(img, 1.0);
        EXPECT_EQ(hov.getDetectionLevel(), c.level);
        EXPECT_DOUBLE_EQ(hov.getGamma(), 1.8);
        EXPECT_EQ(hov.calculateOtsuThreshold(h), c.threshold) << c.level;
    }
}

TEST_F(AutofocusImageTest, KindsCarryTheirChainsGeometry)
{
    auto img = filled(1000, 20, 0);
    struct Case {
        const char* what;
        af::AutofocusImage* image;
        int kind;
        double binning, pixelsPerMm;
        int zeroLayer;
        double gamma;
    } cases[] = {
        {"Zyrex3 b1", new af::Zyrex3AutofocusImage(img, 1), 0, 12, 1.35 / 0.033, 1000 - 930, 1.25},
        {"Zyrex3 b5", new af::Zyrex3AutofocusImage(img, 5), 0, 2, 1.35 / 0.165, 1000 - 186, 1.25},
        {"Zyrex3 b13", new af::Zyrex3AutofocusImage(img, 13), 0, 0, 1.35 / 0.429, 1000 - 72, 1.25},
        {"Zyrex4 b1", new af::Zyrex4AutofocusImage(img, 1), 1, 8, 1.35 / 0.048, 1000 - 492, 0.55},
        {"Zyrex4 b2", new af::Zyrex4AutofocusImage(img, 2), 1, 4, 1.35 / 0.096, 1000 - 246, 0.55},
        {"Zyrex4 b17", new af::Zyrex4AutofocusImage(img, 17), 1, 0, 1.35 / 0.816, 1000 - 29, 0.55},
        {"Zyrex4 b0", new af::Zyrex4AutofocusImage(img, 0), 1, 0, 0, 1000, 0.55},
        {"layer stack", new af::HovlandAutofocusImage(img, 1.0), 2, 2, 1000.0 / 254, 500, 1.4},
    };
    for (const Case& c : cases) {
        const vexil::Sptr<af::AutofocusImage> a(c.image);
        EXPECT_EQ(a->getKind(), c.kind) << c.what;
        EXPECT_DOUBLE_EQ(a->getBinning(), c.binning) << c.what;
        EXPECT_NEAR(a->getPixelsPerMm(), c.pixelsPerMm, 1e-9) << c.what;
        EXPECT_EQ(a->getZeroLayer(), c.zeroLayer) << c.what;
        EXPECT_DOUBLE_EQ(a->getGamma(), c.gamma) << c.what;
        EXPECT_EQ(a->getDetectionType(), af::AutofocusImage::FULL) << c.what;
        EXPECT_FALSE(a->isPreprocessed()) << c.what;
    }
    // The layer-stack image sets the pixel size of the caller's buffer.
    EXPECT_DOUBLE_EQ(img.attrib().pixelUm, 254.0);
}

TEST_F(AutofocusImageTest, EmptyImageIsRefused)
{
    imgt::ImageT2<U16> empty;
    try {
        af::HovlandAutofocusImage a(empty, 1.0);
        FAIL() << "empty image accepted";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Autofocus: image is empty"), std::string::npos);
    }
}

TEST_F(AutofocusImageTest, LayerStackRegionIsTheCentredBandLessTopAndBottom)
{
    auto img = filled(400, 531, 1000);
    af::HovlandAutofocusImage a(img, 2.0);
    // 24 mm at 7.874 px/mm: 188 columns; 26 rows off the top, then 25 of the remaining 505 off the bottom.
    EXPECT_EQ(a.detectRoi(img), imgt::Rect(106, 26, 188, 480));
    a.cropImage();
    EXPECT_EQ(a.getCropOffset(), 106);
    EXPECT_EQ(a.getCroppedImage().view().dims(), (imgt::Size{188, 480}));
    a.resizeImage();
    EXPECT_EQ(a.getResizedImage().view().dims(), (imgt::Size{94, 240}));

    // A band wider than the image is the whole width.
    auto narrow = filled(100, 100, 1000);
    EXPECT_EQ(af::HovlandAutofocusImage(narrow, 2.0).detectRoi(narrow), imgt::Rect(0, 5, 100, 91));
}

TEST_F(AutofocusImageTest, LineSensorRegionFollowsTheDarkAndBrightColumns)
{
    // Dark from column 0, bright (at or above 3700) from column 170 on.
    auto img = filled(200, 100, 2000);
    img.fill(500, imgt::Rect(0, 0, 30, 100));
    img.fill(4000, imgt::Rect(170, 0, 30, 100));
    af::Zyrex4AutofocusImage a(img, 1);
    a.cropImage();
    EXPECT_EQ(a.getCropOffset(), 5);
    EXPECT_EQ(a.getCroppedImage().view().dims(), (imgt::Size{159, 95}));

    // The last column below 3700 left of the new left edge: the width would turn negative.
    auto bad = filled(200, 100, 4000);
    bad.fill(500, imgt::Rect(0, 0, 10, 100));
    af::Zyrex4AutofocusImage b(bad, 1);
    try {
        b.cropImage();
        FAIL() << "negative width accepted";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Image cropping failed: "), std::string::npos);
    }
}

TEST_F(AutofocusImageTest, SoftTissueIsRemovedAndBoneKeepsItsValueWithoutGamma)
{
    // Background, a broad soft-tissue band and a bone block thick enough for the 9 x 9 median.
    auto img = filled(400, 200, 1000);
    img.fill(8000, imgt::Rect(150, 0, 100, 200));
    img.fill(30000, imgt::Rect(180, 60, 40, 60));
    af::HovlandAutofocusImage a(img, 1.0);
    a.preprocess();
    EXPECT_TRUE(a.isPreprocessed());
    const imgt::ImageT2<unsigned char> work = a.getImage();
    // The 94-column band starts at 153: working columns 0..13 are soft tissue, the bone sits at 13..33.
    EXPECT_EQ(work.at(5, 40), 0);
    EXPECT_EQ(work.at(23, 40), 255);
    EXPECT_EQ(work.at(23, 5), 0);
    EXPECT_EQ(work.at(45, 40), 0);
}
