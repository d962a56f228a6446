/*
 * Checks what the device delivers once an image exists: the XQV figure, 8-bit previews, image
 * requests and saved files. Tests load a synthetic image into a Zyrex2FinishDevice, choose
 * generation and calibration mode, then check return codes, pixels or bytes, and the log. Partial
 * XQV results build up in the device across calls, so the order of those calls matters. Preview
 * and save share the idea of a window: values between its ends are stretched over 0 to 255 and
 * those outside are clipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "legacy/vhdev/Zyrex2FinishDevice.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

using vexil::test::Zyrex2FinishDevice;
using U16 = unsigned short;
using U8 = unsigned char;

namespace {

class Zyrex2Output : public vexil::test::Zyrex2FinishTest {};

// Fills the device from a formula. The result of f is cast to 16 bits, so fractions are cut off,
// and the device's size is set to match before the pixels are handed over.
template <typename F>
void image(Zyrex2FinishDevice& d, int w, int h, F f)
{
    imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(f(x, y));
    d.size(w, h);
    d.setRaw(img);
}

// A textured exposure inside a bright, nearly flat background that never repeats a value twice in a
// row (runs of equal values count as saturated).
U16 exposure(int x, int y, int w, int h, double level, double pixelUm = 33)
{
    // The background is a frame of one tenth on each side: for 1000 x 800 the exposed part is
    // columns 101 to 899 and rows 81 to 719.
    const bool inside = x > w / 10 && x < w - w / 10 && y > h / 10 && y < h - h / 10;
    // Because 7x + 3y modulo 3 equals x modulo 3, a row runs 30000, 30003, 30006 and repeats, so
    // neighbours always differ.
    if (!inside)
        return static_cast<U16>(30000 + ((x * 7 + y * 3) % 3) * 3);
    // The texture repeats every 2400 micrometres whatever the pixel size: about 73 pixels at 33
    // and about 18 at 132.
    const double period = 8.0 * 300.0 / pixelUm;
    // The product of the sines swings the value by half of level either way, so 3000 covers 1500
    // to 4500.
    return static_cast<U16>(level * (1.0 + 0.5 * std::sin(2 * M_PI * x / period) * std::sin(2 * M_PI * y / period)));
}

TEST_F(Zyrex2Output, XqvDisabledOrOverTheProgramsRegions)
{
    configure("[PREPRC]\nCalculateXqvEnabled = 0\n");
    Zyrex2FinishDevice d;
    d.older(1000, 1, 400, 2, false);
    image(d, 1000, 800, [](int x, int y) { return exposure(x, y, 1000, 800, 3000); });
    EXPECT_EQ(d.calculateXqv(d.view(), 110, 0, false), 0);
    EXPECT_TRUE(cap->contains("XQV calculation disabled, result will be 0."));
    // The partial form has to respect the same switch, and it must not leave a value behind in
    // m_EQN.
    EXPECT_EQ(d.calculateXqvPartial(d.view(), imgt::Rect(0, 0, 500, 800), 1000, 0, false), 0);
    EXPECT_EQ(d.m_EQN, 0);

    // Program 110 takes the image less 1 cm on each side: 10000 / 33 columns on the older generations,
    // 10000 / 48 on z4.
    configure("");
    struct Case {
        int fpga, family, shrink;
    } cases[] = {{12, 0, 303}, {10, 1, 208}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fpga);
        Zyrex2FinishDevice e;
        // The generation is set directly instead of through older(), so one loop body can serve
        // both generations.
        e.m_FPGAVersion = static_cast<uint8_t>(c.fpga);
        e.m_binning = 1;
        // Ceph values stay below the program's high clip.
        image(e, 1000, 800, [](int x, int y) { return exposure(x, y, 1000, 800, 300); });
        const int v = e.calculateXqv(e.view(), 110, c.family, false);
        EXPECT_GT(v, 0);
        // With 303 columns off each side the logged region is 303, 303, 394 x 194; with 208 it is
        // 208, 208, 584 x 384.
        const std::string roi = imgt::Rect(c.shrink, c.shrink, 1000 - 2 * c.shrink, 800 - 2 * c.shrink).toStr();
        EXPECT_TRUE(cap->contains(", roi: " + roi)) << roi;
        EXPECT_EQ(e.view().attrib().pixelUm, 0) << "the caller's image keeps its pixel size";
    }
}

TEST_F(Zyrex2Output, Z4XqvWithoutExposedSegmentFails)
{
    Zyrex2FinishDevice d;
    d.m_FPGAVersion = 10;
    d.m_binning = 1;
    image(d, 600, 300, [](int x, int y) { return exposure(x, y, 600, 300, 3000); });
    vexil::sensor::z4::SliceInfo s;
    s.rect = imgt::Rect(0, 0, 600, 300);
    vexil::sensor::z4::SliceSegment seg;
    seg.edge = s.rect;
    // The slice and its one segment span the whole image, but the segment is marked as not
    // exposed. That leaves nothing to measure, and the result is 0 with a log line, not a figure
    // for the background.
    seg.exposured = false;
    s.segments.push_back(seg);
    d.m_expInfo.slices = {s};
    EXPECT_EQ(d.calculateXqv(d.view(), 1000, 1, false), 0);
    EXPECT_TRUE(cap->contains("Failed to calculate XQV."));
}

TEST_F(Zyrex2Output, PartialXqvNeverRises)
{
    Zyrex2FinishDevice d;
    // Binning 4 matches the 132 micrometres passed to exposure(), since 4 * 33 = 132. If the two
    // differed, the texture would have the wrong size for the calculation.
    d.older(900, 4, 300, 2, false);
    // Three column bands of rising, falling and rising exposure.
    image(d, 900, 600, [](int x, int y) {
        const double level = x < 300 ? 6000 : x < 600 ? 1500 : 9000;
        // Taking x modulo 300 gives each band its own frame and texture, so the bands differ only
        // in exposure level.
        return exposure(x % 300, y, 300, 600, level, 132);
    });
    std::vector<double> seen;
    for (int part = 0; part < 3; ++part) {
        // The part's region is the band less 20 pixels on each side: columns 20 to 279 for the
        // first, 320 to 579 for the second.
        const int v = d.calculateXqvPartial(d.view(), imgt::Rect(part * 300 + 20, 20, 260, 560), 1000, 0, false);
        EXPECT_EQ(v, static_cast<int>(d.m_EQN));
        seen.push_back(d.m_EQN);
    }
    ASSERT_EQ(d.m_xqvPartial.size(), 3u);
    EXPECT_LT(d.m_xqvPartial[1], d.m_xqvPartial[0]) << "the darker part is lower";
    EXPECT_GT(d.m_xqvPartial[2], d.m_xqvPartial[1]);
    // m_xqvPartial keeps what each part measured, while m_EQN keeps the lowest so far. The third
    // part is the brightest, yet m_EQN stays at the second part's value. Reading the list
    // backwards turns "never rises" into an ascending order that is_sorted can check.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "never rises";
    EXPECT_EQ(seen.back(), d.m_xqvPartial[1]);
    EXPECT_TRUE(cap->contains("(current)"));
}

TEST_F(Zyrex2Output, PreviewArgumentsAndEmptyRequests)
{
    Zyrex2FinishDevice d;
    image(d, 200, 100, [](int x, int y) { return 100 + x * 10 + y; });
    imgt::ImageT2<U8> target(50, 20);
    // The fill value 7 shows whether a call touched the target at all.
    target.fill(7);
    EXPECT_EQ(d.Z4_get8bitImage(d.view(), imgt::PointT<int>(0, 0), 0, target), 39);
    EXPECT_TRUE(cap->contains("Invalid skipFactor: 0."));
    // Columns 200 and rows 100 are the first ones past the image. From -500, the 50 target columns
    // at skip 2 cover source columns -500 to -401, all left of the image. An empty request still
    // answers 1.
    for (const imgt::PointT<int> p : {imgt::PointT<int>(200, 0), imgt::PointT<int>(0, 100), imgt::PointT<int>(-500, 0)}) {
        EXPECT_EQ(d.Z4_get8bitImage(d.view(), p, 2, target), 1);
        EXPECT_EQ(target.at(0, 0), 7) << "nothing drawn";
    }
    EXPECT_TRUE(cap->contains("No area to draw."));
}

TEST_F(Zyrex2Output, LivePreviewThenFinalMapping)
{
    Zyrex2FinishDevice d;
    image(d, 400, 200, [](int x, int y) { return x < 20 ? 0 : 300 + x * 8 + y; });
    imgt::ImageT2<U8> live(100, 50);
    ASSERT_EQ(d.Z4_get8bitImage(d.view(), imgt::PointT<int>(0, 0), 4, live), 1);
    EXPECT_EQ(live.at(0, 0), 0) << "unexposed";
    EXPECT_GT(live.at(99, 25), live.at(30, 25)) << "brighter to the right";

    // From here on the same call uses the final mapping in place of the live one.
    d.finalReady(true);
    imgt::ImageT2<U8> fin(100, 50);
    ASSERT_EQ(d.Z4_get8bitImage(d.view(), imgt::PointT<int>(0, 0), 4, fin), 1);
    imgt::HistogramT<U16> hist;
    // Rebuilds the expected window: a histogram of every fourth pixel with 1 % cut off at each
    // end.
    hist.makeSkipping(d.view(), 4, 65536, imgt::Rect(0, 0, 400, 200));
    const auto mm = hist.findMinMax(0.01, 0.01);
    for (int x = 0; x < 100; x += 9) {
        // Target pixel (x, 25) at skip 4 shows source pixel (4x, 100).
        const int v = d.view().at(static_cast<unsigned long>(4 * x), 100);
        // Linear stretch between the window's ends, clipped to 0 and 255 outside. The check allows
        // a difference of 1 for rounding.
        const int want = v <= mm.min ? 0 : v >= mm.max ? 255 : (v - mm.min) * 255 / (mm.max - mm.min);
        EXPECT_NEAR(fin.at(static_cast<unsigned long>(x), 25), want, 1) << x;
    }
    // A flat region has no window: the final form reports 24, the live one its fallback.
    Zyrex2FinishDevice flat;
    image(flat, 40, 40, [](int, int) { return 0; });
    flat.finalReady(true);
    imgt::ImageT2<U8> t(10, 10);
    EXPECT_EQ(flat.Z4_get8bitImage(flat.view(), imgt::PointT<int>(0, 0), 4, t), 1);
}

TEST_F(Zyrex2Output, GetImageMirrorsTheRequest)
{
    Zyrex2FinishDevice d;
    d.older(300, 1, 40, 2, false);
    image(d, 300, 80, [](int x, int y) { return x * 10 + y; });
    // Both buffers hold the same pixels, so the comparison does not depend on which of them a
    // request reads.
    std::memcpy(d.outPixels(), d.rawPixels(), 300 * 80 * sizeof(U16));
    d.calibration(0);
    // The mirrored start is the image width less x less the source columns covered: 300 - 10 - 20
    // = 270, and 300 - 0 - 100 * 2 = 100. The third request would start at 300 - 250 - 100 = -50,
    // and there x is used as given.
    struct Case {
        int x, width, skip, expectX;
    } cases[] = {{10, 20, 1, 270}, {0, 100, 2, 100}, {250, 100, 1, 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        std::vector<U16> ours(static_cast<std::size_t>(c.width) * 4), base(ours.size());
        ASSERT_EQ(d.getImage(reinterpret_cast<unsigned char*>(ours.data()), 16, c.skip, c.x, 3, c.width, 4), 1);
        // The qualified name calls the base class directly, without the mirroring, so it gets the
        // mirrored start as its argument.
        ASSERT_EQ(d.CVhDevice::getImage(reinterpret_cast<unsigned char*>(base.data()), 16, c.skip, c.expectX, 3,
                                        c.width, 4),
                  1);
        EXPECT_EQ(ours, base);
    }

    // z4, calibrated, 8 bits: the preview path; bad origin 39, no image 24.
    Zyrex2FinishDevice z;
    z.m_FPGAVersion = 10;
    z.m_binning = 1;
    image(z, 300, 80, [](int x, int y) { return 500 + x * 10 + y; });
    z.calibration(1);
    std::vector<U8> px(60 * 20, 9);
    EXPECT_EQ(z.getImage(px.data(), 8, 2, -1, 0, 60, 20), 39);
    EXPECT_EQ(z.getImage(px.data(), 8, 2, 0, -1, 60, 20), 39);
    EXPECT_EQ(z.getImage(px.data(), 8, 2, 0, 0, 60, 20), 1);
    EXPECT_NE(px[0], 9);
    // A calibrated width of 0 means there is no image to show, which is a different answer from a
    // bad origin.
    z.mode().nCalWidth = 0;
    EXPECT_EQ(z.getImage(px.data(), 8, 2, 0, 0, 60, 20), 24);
    EXPECT_TRUE(cap->contains("getImage() failed, 24, calibration on."));
}

TEST_F(Zyrex2Output, SaveRefusesBeforeAnyColumnAndUnknownFormats)
{
    Zyrex2FinishDevice d;
    d.older(64, 1, 16, 2, false);
    image(d, 64, 32, [](int x, int y) { return x + y; });
    d.calibration(0);
    d.m_col_counter = 0;
    // Starts at -1 so that the 0 read later shows that saveImage() wrote the status itself.
    short status = -1;
    const std::string path = file("out.raw");
    EXPECT_EQ(d.saveImage(path.c_str(), &status, 1), 24);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(cap->contains("Aborted, no image data: 0, 0, 0."));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Columns are present again, so the 100 now comes from the unknown format 5 and not from the
    // missing data.
    d.m_col_counter = 64;
    EXPECT_EQ(d.saveImage(path.c_str(), &status, 5), 100);
    EXPECT_FALSE(std::filesystem::exists(path));
    d.calibration(1);
    // Makes the border removal fail. That step belongs to saving with calibration on, and its
    // failure ends the save with 24.
    d.bordersResult = 3;
    EXPECT_EQ(d.saveImage(path.c_str(), &status, 1), 24);
    EXPECT_TRUE(cap->contains("Failed to remove border from image."));
}

TEST_F(Zyrex2Output, SavedFormatsOfADarkImage)
{
    Zyrex2FinishDevice d;
    d.older(64, 1, 16, 2, false);
    // A dark image: values 0..127.
    image(d, 64, 32, [](int x, int y) { return (x + y * 64) % 128; });
    d.calibration(0);
    short status = -1;
    const std::string raw8 = file("dark.raw8");
    ASSERT_EQ(d.saveImage(raw8.c_str(), &status, 2), 1);
    const std::string bytes = vexil::test::readFile(raw8);
    ASSERT_EQ(bytes.size(), 64u * 32u);
    const std::vector<U8> v(bytes.begin(), bytes.end());
    const int lo = *std::min_element(v.begin(), v.end());
    const int hi = *std::max_element(v.begin(), v.end());
    // The values 0 to 127 must be stretched over the whole byte range. Written unstretched, the
    // brightest byte would be 127.
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 255) << "the window spans the dark image";
    for (short format : {3, 7}) {
        const std::string p = file("dark" + std::to_string(format));
        EXPECT_EQ(d.saveImage(p.c_str(), &status, format), 1) << format;
        EXPECT_GT(std::filesystem::file_size(p), 0u);
    }
    // Calibration on: the border-free copy, inverted to 12 bits.
    d.calibration(1);
    const std::string raw16 = file("inv.raw");
    ASSERT_EQ(d.saveImage(raw16.c_str(), &status, 1), 1);
    const std::string b16 = vexil::test::readFile(raw16);
    ASSERT_EQ(b16.size(), 64u * 32u * 2);
    U16 first = 0;
    // Pixel 5 of the first row holds 5, so its two bytes at offset 10 must read 4095 - 5 = 4090.
    std::memcpy(&first, b16.data() + 2 * 5, 2);
    EXPECT_EQ(first, 4095 - 5);
    // A failing write: 4 with the writer's error.
    {
        // The file needs 64 * 32 * 2 = 4096 bytes, so a limit of 100 makes the write fail.
        vexil::test::FileSizeLimit full(100);
        EXPECT_EQ(d.saveImage(file("full.raw").c_str(), &status, 1), 4);
    }
    EXPECT_NE(status, 0);
}

TEST_F(Zyrex2Output, CalculatorAndPreviewExceptionsAreLoggedAndAnswered)
{
    // The calculator builder refuses this unit's chassis: 0, and a partial XQV keeps the scan's value.
    Zyrex2FinishDevice d;
    d.older(400, 1, 100, 2, false);
    image(d, 400, 200, [](int x, int y) { return exposure(x, y, 400, 200, 3000); });
    d.m_orvexChasisType = 2;
    EXPECT_EQ(d.calculateXqv(d.view(), 1000, 1, false), 0);
    EXPECT_TRUE(cap->contains("XQV: VhException: "));
    EXPECT_TRUE(cap->contains("OrvexTop support for hovland only."));
    // 321 stands for a value from earlier in the scan. A part that cannot be calculated has to
    // return it unchanged and add no entry to m_xqvPartial.
    d.m_EQN = 321;
    EXPECT_EQ(d.calculateXqvPartial(d.view(), imgt::Rect(0, 0, 200, 200), 1000, 1, false), 321);
    EXPECT_TRUE(d.m_xqvPartial.empty());

    // Clip fractions that overlap leave the live preview no window to stretch: logged, answered 1.
    configure("[PREPRC]\nZyrex4PreviewClipBlack = 0.7\nZyrex4PreviewClipWhite = 0.7\n");
    imgt::ImageT2<U8> target(100, 50);
    target.fill(7);
    EXPECT_EQ(d.Z4_get8bitImage(d.view(), imgt::PointT<int>(0, 0), 4, target), 1);
    EXPECT_TRUE(cap->contains("Exception when getting 8 bit image: "));
}

TEST_F(Zyrex2Output, EightBitFormatsShowValuesAboveTheWindowWhite)
{
    // Calibration off: 16-bit values up to 3000 and a few far above the 0.5 % window.
    Zyrex2FinishDevice d;
    d.older(64, 1, 16, 2, false);
    // Four pixels of 2048 are about 0.2 %, less than the share clipped at the white end, so 60000
    // lies above the window. Such values must come out as 255; a plain cast to a byte could wrap
    // them to something dark.
    image(d, 64, 32, [](int x, int y) { return x == 7 && y < 4 ? 60000 : 100 + (x + y * 64) % 2900; });
    d.calibration(0);
    short status = -1;
    const std::string path = file("bright.raw8");
    ASSERT_EQ(d.saveImage(path.c_str(), &status, 2), 1);
    const std::string bytes = vexil::test::readFile(path);
    ASSERT_EQ(bytes.size(), 64u * 32u);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(static_cast<U8>(bytes[static_cast<std::size_t>(y) * 64 + 7]), 255) << y;
}

} // namespace
