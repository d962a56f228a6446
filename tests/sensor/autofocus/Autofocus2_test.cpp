/*
 * Checks how Autofocus2 finds a layer in whole millimetres from an exposure, draws it as a line
 * and saves the detected points. defineLayer prepares a working image, detects features and passes
 * a column to convertToLayer, which stores the layer that getLayer and drawLayer use later.
 * Synthetic images with known columns make the results predictable by hand. Failures inside
 * defineLayer end as layer 0 with a warning, so those tests read the captured log as well as the
 * result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imgt/io/io.h"
#include "jawScene.h"
#include "sensor/autofocus/Autofocus2.h"
#include "support/LogCapture.h"
#include "utils/guarded.h"

namespace af = vexil::sensor::autofocus;
using U16 = unsigned short;

namespace {

class Autofocus2Test : public vexil::test::EnvTempDirTest {};

using autofocus_test::filled;

// A layer-stack input at magnification 2 whose 24 mm band holds the drawn jaw at twice its working size,
// on a background with a broad soft-tissue band.
imgt::ImageT2<U16> jawInput()
{
    // At 7.874 px/mm the 24 mm band is about 189 columns wide. Centred on column 200 of 400, it
    // starts near 200 - 94 = 106, which is where the soft tissue and the jaw are placed.
    imgt::ImageT2<U16> in = filled(400, 531, 1000);
    in.fill(8000, imgt::Rect(106, 0, 80, 531));
    autofocus_test::drawJaw<U16>(in, 30000, 2, 106, 26);
    return in;
}

// The image is passed by reference, and the tests keep it as a local for as long as the returned
// pointer is in use.
vexil::Sptr<af::AutofocusImage> hovland(imgt::ImageT2<U16>& img, double magnification)
{
    return vexil::Sptr<af::AutofocusImage>(new af::HovlandAutofocusImage(img, magnification));
}

} // namespace

// Columns right of the zero layer give negative layers. An offset of 20 columns is -20 / 7.874 =
// -2.54 mm and 27 columns is -3.43 mm; after adding -0.5 and cutting the fraction, both become -3.
TEST_F(Autofocus2Test, ChoosesTheLayerOfADrawnJaw)
{
    vexil::test::LogCapture cap(dir());
    auto in = jawInput();
    auto image = hovland(in, 2.0);
    af::Autofocus2 a(image);
    // The weighted position (working columns from the band at input column 106, twice as wide) lies 20 to 27
    // input columns right of the zero layer (200) at 7.874 px/mm.
    EXPECT_EQ(a.defineLayer(), -3);
    EXPECT_EQ(a.getLayer(), -3);
    EXPECT_EQ(a.getAfPointImage().view().dims(), (imgt::Size{94, 240}));
    // The unset auxiliary landmark marks the corner, which is background otherwise.
    EXPECT_EQ(a.getAfPointImage().at(0, 0), 255);
    // The corner mark is drawn in the point image only; the working image keeps its background
    // there.
    EXPECT_EQ(image->getImage().at(0, 0), 0);
    // A second call reuses the working image.
    EXPECT_EQ(a.defineLayer(), -3);
    // The capture spans both calls, so a count of 1 shows that preprocessing ran once.
    EXPECT_EQ(cap.count("Preprocessing autofocus image. Gamma: 1.400000, detection level: 1"), 1);
    EXPECT_TRUE(cap.contains("AF layer -3 mm"));
}

TEST_F(Autofocus2Test, FailuresGiveLayerZeroWithAWarning)
{
    auto jaw = jawInput();
    auto flat = filled(400, 531, 1000);
    auto maxilla = hovland(jaw, 2.0);
    maxilla->setDetectionType(af::AutofocusImage::MAXILLA);
    auto zyrex4 = filled(1000, 100, 2000);
    af::Autofocus2 outOfRange;
    // A binning of 17 raises no error here. The failure shows up in defineLayer, inside the loop
    // where the log is captured.
    outOfRange.buildAutofocusImage(zyrex4, true, 17, af::AutofocusImage::FULL);
    struct Case {
        const char* what;
        af::Autofocus2 af2;
        std::string text;
    } cases[] = {
        {"no image", af::Autofocus2(), "Autofocus image not set"},
        {"nothing to detect", af::Autofocus2(hovland(flat, 2.0)), "Error occured when detecting features"},
        {"no detector for the type", af::Autofocus2(maxilla), "Failed to determine feature detection setup"},
        {"sensor binning out of range", outOfRange,
         "Preprocessing autofocus image failed: Resizing factor is zero."},
        {"no band at magnification 0", af::Autofocus2(hovland(jaw, 0.0)), "Failed calculate layer: "},
    };
    for (Case& c : cases) {
        // A new capture for each case keeps a warning from an earlier case from satisfying the
        // checks.
        vexil::test::LogCapture cap(dir());
        EXPECT_EQ(c.af2.defineLayer(), 0) << c.what;
        EXPECT_EQ(cap.count("Failed calculate layer: "), 1) << c.what;
        EXPECT_TRUE(cap.contains(c.text)) << c.what;
        EXPECT_TRUE(cap.contains(". Setting layer to 0")) << c.what;
    }
}

TEST_F(Autofocus2Test, ColumnBecomesWholeMillimetresWithinRange)
{
    // Magnification 1: 3.937 px/mm, zero layer at column 500.
    auto img = filled(1000, 20, 0);
    af::Autofocus2 a(hovland(img, 1.0));
    struct Case {
        int column;
        int layer;
        bool note;
    } cases[] = {
        {500, 0, false}, {499, 0, false}, {498, 1, false}, {494, 2, false}, {502, -1, false},
        {461, 10, false}, {457, 0, true}, {547, -12, false}, {551, 0, true},
    };
    // The layer is (500 - column) / 3.937 plus the round-off, with the fraction cut: 498 gives
    // 0.508 + 0.5 = 1.008, so 1, while 499 gives 0.754, so 0. The table accepts 10 and -12; column
    // 457 would be 11 and 551 would be -13, and both fall back to 0 with a note.
    for (const Case& c : cases) {
        vexil::test::LogCapture cap(dir());
        EXPECT_EQ(a.convertToLayer(c.column), c.layer) << c.column;
        EXPECT_EQ(cap.contains("defined layer out of range ("), c.note) << c.column;
        EXPECT_TRUE(cap.contains("AF layer " + std::to_string(c.layer) + " mm")) << c.column;
    }
    // The round-off takes the sign of its argument, and zero counts as positive.
    EXPECT_DOUBLE_EQ(af::Autofocus2::getRoundOff(-1), -0.5);
    EXPECT_DOUBLE_EQ(af::Autofocus2::getRoundOff(0), 0.5);

    // Without pixels per millimetre the layer stays as it was.
    af::Autofocus2 b(hovland(img, 0.0));
    EXPECT_EQ(b.convertToLayer(400), 0);
}

TEST_F(Autofocus2Test, DrawsTheLayerLineOrFallsBackToTheZeroLayer)
{
    auto img = filled(1000, 20, 0);
    af::Autofocus2 a(hovland(img, 1.0));
    a.convertToLayer(498); // 1 mm
    auto display = filled(1000, 3, 1000);
    a.drawLayer(display, display.w());
    // x = 500 - 2 - round(3.937): five columns of 0 from 494.
    for (int x = 490; x < 502; ++x)
        EXPECT_EQ(display.at(static_cast<unsigned long>(x), 2), x >= 494 && x <= 498 ? 0 : 1000) << x;
    EXPECT_EQ(a.getLayer(), 1);

    // -1 mm lands at 501..505, past the right edge of a 503-column display.
    vexil::test::LogCapture cap(dir());
    a.convertToLayer(502);
    auto small = filled(503, 3, 1000);
    a.drawLayer(small, small.w());
    EXPECT_TRUE(cap.contains("Calculated autofocus line position is outside image. Setting layer to 0."));
    // drawLayer can change the stored layer: after the fallback, getLayer no longer returns the -1
    // set by convertToLayer.
    EXPECT_EQ(a.getLayer(), 0);
    // The fallback line is drawn in 4095, unlike the 0 used for a calculated layer, so the two can
    // be told apart in the pixels.
    for (int x = 495; x < 503; ++x)
        EXPECT_EQ(small.at(static_cast<unsigned long>(x), 0), x >= 500 ? 4095 : 1000) << x;

    // Drawing needs an image.
    af::Autofocus2 none;
    // Without an image drawLayer throws, whereas defineLayer logs a warning and returns 0.
    EXPECT_THROW(none.drawLayer(display, display.w()), std::exception);
}

TEST_F(Autofocus2Test, LineSensorKindsMoveTheStripToTheCentre)
{
    auto img = filled(100, 20, 0);
    af::Autofocus2 a;
    a.buildAutofocusImage(img, false, 1, af::AutofocusImage::FULL);
    imgt::ImageT2<U16> display(10, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 10; ++x)
            display.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(x);
    a.moveImageToCenter(display, 4);
    // The strip is the last four columns, 6 to 9, and its centred place starts at (10 - 4) / 2 =
    // 3. Swapping columns 3 + i and 6 + i for i = 0 to 3 gives this row. The ranges overlap at
    // column 6, so the last swap moves the 3 parked there to the end, behind 4 and 5.
    const U16 moved[10] = {0, 1, 2, 6, 7, 8, 9, 4, 5, 3};
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(display.at(static_cast<unsigned long>(x), 1), moved[x]) << x;
    // A strip wider than the image stays where it is.
    a.moveImageToCenter(display, 11);
    // The 6 is left from the first move, so the call with width 11 changed nothing here.
    EXPECT_EQ(display.at(3, 0), 6);
}

TEST_F(Autofocus2Test, SavesThePointImageUnderATimeStampedName)
{
    const std::string images = file("images") + "/";
    std::filesystem::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    auto in = jawInput();
    af::Autofocus2 a(hovland(in, 2.0));
    // This has to run before the save, since it makes the point image that is written.
    a.defineLayer();
    a.saveAfPointImg("AF_Points");
    std::string name;
    for (const auto& e : std::filesystem::directory_iterator(images))
        name = e.path().filename().string();
    // The stamp depends on the clock, so only the length is compared: 10 characters of stamp and
    // 14 of suffix. The assertion also keeps substr(10) within the name.
    ASSERT_EQ(name.size(), std::string("0101120000_AF_Points.tif").size()) << name;
    EXPECT_EQ(name.substr(10), "_AF_Points.tif");
    imgt::ImageT2<unsigned char> back;
    ASSERT_EQ(imgt::io::loadImg(back, images + name), imgt::io::Ok);
    EXPECT_EQ(back.at(0, 0), 255);
    EXPECT_EQ(af::getTimeStamp().size(), 10u);
}
