#include "sensor/quarn/quarnPreprc.h"

#include "core/VhException.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "support/LogCapture.h"
#include "support/QuarnChainIni.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

using vexil::sensor::quarn::XqvCalculatorQuarn;
using vexil::sensor::quarn::preprocessImage;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;

namespace {

// A 300 x 250 image with 1 mm pixels, so that millimetres are pixels and the crop margin is 10.
Image scene(unsigned short pixelMax)
{
    Image img(300, 250);
    for (unsigned long y = 0; y < 250; ++y)
        for (unsigned long x = 0; x < 300; ++x)
            img.at(x, y) = static_cast<unsigned short>(std::min<unsigned long>(100 + x + 3 * y, pixelMax));
    img.attrib().pixelUm = 1000.0;
    img.attrib().pixelMax = pixelMax;
    return img;
}

class QuarnPreprc : public vexil::test::LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        std::filesystem::create_directories(file("images"));
        panelConfig("");
    }
    // The chain's settings (unless left out) and more [QUARN] keys.
    void panelConfig(const std::string& quarnKeys, bool chain = true)
    {
        config("[PATHS]\nImagesDir = " + file("images") + "/\nTempDir = " + file("images") + "/\n" +
               (chain ? vexil::test::kQuarnChainIni : "") + "[QUARN]\n" + quarnKeys);
    }
};

// A source of fewer than 8 bits stops the chain before its first stage: the target then shows the
// crop and the signal offset alone.
TEST_F(QuarnPreprc, SignalOffsetScalesWithTheExposure)
{
    const struct {
        const char* decrSignal;
        double mAs;
        unsigned short in;
        unsigned short out;
    } cases[] = {
        {"0", 2.56, 150, 150},   {"100", 2.56, 150, 0},  {"100", 2.56, 200, 0},
        {"100", 2.56, 201, 1},   {"100", 5.12, 150, 50}, {"100", 0.0, 60000, 0},
        {"70000", 5.12, 5000, 536}, // taken as 16 bits: 4464
        {"70000", 5.12, 4465, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.decrSignal) + " at " + std::to_string(c.mAs) + ": " + std::to_string(c.in));
        panelConfig(std::string("decrSignal = ") + c.decrSignal + "\n");
        Image src = scene(100);
        src.fill(c.in);
        Image tgt;
        EXPECT_EQ(preprocessImage(src, c.mAs, Rect(0, 0, 300, 250), true, tgt), -1);
        EXPECT_TRUE(cap->contains("Preprc process errcode: 4."));
        ASSERT_EQ(tgt.w(), 300);
        EXPECT_EQ(tgt.at(17, 33), c.out);
    }
}

TEST_F(QuarnPreprc, CropToTheExposedRegion)
{
    const struct {
        Rect mm;
        Rect roi; // in the source, after the horizontal flip
    } cases[] = {
        {Rect(0, 0, 300, 250), Rect(0, 0, 300, 250)},
        {Rect(7, 3, 290, 240), Rect(0, 0, 300, 250)},   // 10 short on both axes: widened
        {Rect(0, 0, 280, 240), Rect(20, 0, 280, 240)},  // 20 short in x: kept, mirrored
        {Rect(30, 5, 240, 235), Rect(30, 5, 240, 235)}, //
        {Rect(-50, 0, 320, 230), Rect(30, 0, 270, 230)}, // mirrored to 30 .. 349, clipped
    };
    const Image src = scene(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mm.toStr());
        Image tgt;
        preprocessImage(src, 5.12, c.mm, true, tgt);
        ASSERT_EQ(tgt.w(), c.roi.w());
        ASSERT_EQ(tgt.h(), c.roi.h());
        EXPECT_EQ(tgt.at(0, 0), src.at(static_cast<unsigned long>(c.roi.x()), static_cast<unsigned long>(c.roi.y())));
        EXPECT_EQ(tgt.at(static_cast<unsigned long>(tgt.w() - 1), static_cast<unsigned long>(tgt.h() - 1)),
                  src.at(static_cast<unsigned long>(c.roi.x() + c.roi.w() - 1),
                         static_cast<unsigned long>(c.roi.y() + c.roi.h() - 1)));
        EXPECT_DOUBLE_EQ(tgt.attrib().pixelUm, 1000.0);
    }
    EXPECT_TRUE(cap->contains("Crop region (as xray informs) mm: xy:(0,0), wh:(280,240)"));
    EXPECT_TRUE(cap->contains("Crop region flipped: xy:(20,0), wh:(280,240)"));
    EXPECT_TRUE(cap->contains("Final cropping roi: xy:(20,0), wh:(280,240)"));

    // Too small a region leaves the S-curve no histogram region: refused.
    Image tgt;
    EXPECT_EQ(preprocessImage(src, 5.12, Rect(0, 0, 216, 250), true, tgt), -1);
    EXPECT_TRUE(cap->contains("Cropping roi too small to preprocess:"));
    EXPECT_EQ(preprocessImage(src, 5.12, Rect(400, 0, 50, 50), true, tgt), -1);
    EXPECT_EQ(tgt.w(), 0);
}

TEST_F(QuarnPreprc, ChainRunsWithThePanelsSettings)
{
    const Image src = scene(4095);
    Image tgt(300, 250);
    const unsigned short* buffer = tgt.origin();
    ASSERT_EQ(preprocessImage(src, 5.12, Rect(0, 0, 300, 250), false, tgt), 0);
    EXPECT_EQ(tgt.origin(), buffer); // a target of the right size is reused
    EXPECT_EQ(tgt.attrib().pixelMax, 4095);
    unsigned short top = 0;
    for (unsigned short v : tgt)
        top = std::max(top, v);
    EXPECT_LE(top, 4095);
    EXPECT_GT(top, 0);
    EXPECT_EQ(src.at(5, 5), 100 + 5 + 15); // the source is left alone

    EXPECT_THROW(preprocessImage(tgt, 5.12, Rect(0, 0, 300, 250), false, tgt), vexil::VhException);
    Image view(tgt, Rect(10, 10, 250, 230));
    try {
        preprocessImage(tgt, 5.12, Rect(0, 0, 300, 250), false, view);
        ADD_FAILURE() << "a target on the source's pixels is refused";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("src data buffer == tgt buffer, unsupported."), std::string::npos);
    }

    // No pixel size in the source: the panel's.
    Image noSize = scene(4095);
    noSize.attrib().pixelUm = 0;
    Image out;
    ASSERT_EQ(preprocessImage(noSize, 5.12, Rect(0, 0, 41, 34), false, out), 0);
    EXPECT_EQ(cap->count("Invalid pixelsizeMm in input image: 0.000000."), 1);
    EXPECT_EQ(out.w(), 300); // 41 x 34 mm at 0.139 mm covers all but 5 pixels, within the 72-pixel margin
    EXPECT_DOUBLE_EQ(out.attrib().pixelUm, 139.0);

    // Without the chain's settings nothing is done.
    panelConfig("", false);
    Image untouched(3, 3);
    EXPECT_EQ(preprocessImage(src, 5.12, Rect(0, 0, 300, 250), false, untouched), -1);
    EXPECT_TRUE(cap->contains("Failed to load preprc config, err: 2."));
    EXPECT_EQ(untouched.w(), 3);
}

TEST(XqvCalculatorQuarn, PanelConstants)
{
    XqvCalculatorQuarn calc;
    EXPECT_EQ(calc.getPixelSizeUm(), 139);
    EXPECT_EQ(calc.getIdealMedian(), 901);
    calc.cephOrientationFlag = true;
    EXPECT_EQ(calc.getIdealMedian(), 804);
    EXPECT_EQ(calc.getHighClip(), 20000);
    EXPECT_EQ(calc.getNonflatMargin(), 0);
    EXPECT_DOUBLE_EQ(calc.getHighFreqSigma(), 1.0);
}

} // namespace
