/*
 * Tests the base behaviour of CVhDevice through TestDevice: mode inquiry, copying the image into a
 * caller's buffer, packing parameter records, and the fixed answers for features a device lacks.
 * setUpImage() gives the device two modes and an image whose pixels encode their position, and
 * get16() copies a region out for comparison. The selected mode is shared by the class and decides
 * which size and image a copy uses. Refusals are checked for their code, for their log text and
 * for what they leave in the outputs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/TestDevice.h"
#include "legacy/vhdev/VhDev.h"

using vexil::CVhDevice;
using vexil::test::TestDevice;
using U16 = unsigned short;

namespace {

class VhDevice : public vexil::test::VhDevTest {};

constexpr int W = 10, H = 6;

U16 value(int x, int y) { return static_cast<U16>(x * 100 + y); }

// Mode 0: raw 10 x 6, calibrated 8 x 4; the image holds value(x, y) over the raw size.
void setUpImage(TestDevice& d)
{
    // The two pixel sizes differ, 50 across and 70 down, so that a swap can be seen. The
    // calibrated width of 8 changes the row length once calibration is on.
    d.setMode(0, W, H, 8, 4, 50, 70, 12);
    d.setMode(1, 20, 20, 20, 20);
    std::vector<U16> px(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            px[y * W + x] = value(x, y);
    d.setImage(px);
}

std::vector<U16> get16(TestDevice& d, int skip, int x, int y, int w, int h, short expected = VEXIL_OK)
{
    // 0xBEEF is 48879, far above the largest pixel value(9, 5) = 905 and not 0, so a pixel that
    // was never written cannot pass for image or blank. w and h count output pixels, not source
    // pixels.
    std::vector<U16> out(static_cast<std::size_t>(w) * h, 0xBEEF);
    EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(out.data()), 16, skip, x, y, w, h), expected);
    return out;
}

TEST_F(VhDevice, InquireImageReportsTheModeRow)
{
    TestDevice d;
    setUpImage(d);
    // Another mode is selected first, so the 0 found afterwards must come from the inquiry itself.
    TestDevice::selectMode(1);
    int v[6] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(d.inquireImage(0, 0, 0, v[0], v[1], v[2], v[3], v[4], v[5]), VEXIL_OK);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{W, H, 70, 50, 12, 1})) << "vertical size first";
    EXPECT_EQ(CVhDevice::selectedModeIndex(), 0) << "the device configured the mode";
    // Mode -1 stands for the mode already selected, here 0.
    ASSERT_EQ(d.inquireImage(-1, 0, 2, v[0], v[1], v[2], v[3], v[4], v[5]), VEXIL_OK);
    EXPECT_EQ(v[0], 8) << "calibration on: the calibrated size of the selected mode";
    EXPECT_EQ(v[1], 4);

    // Refusals leave the outputs as they were.
    int u[6] = {-5, -5, -5, -5, -5, -5};
    // The count shows that a bad mode is refused before the device is configured.
    const int calls = d.configureCalls;
    EXPECT_EQ(d.inquireImage(2, 0, 0, u[0], u[1], u[2], u[3], u[4], u[5]), VEXIL_BAD_MODE);
    EXPECT_TRUE(cap->contains("failed, VEXIL_BAD_MODE"));
    EXPECT_EQ(d.configureCalls, calls);
    d.configureRc = VEXIL_DEV_NOT_CALIBRATED;
    EXPECT_EQ(d.inquireImage(0, 0, 1, u[0], u[1], u[2], u[3], u[4], u[5]), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_TRUE(cap->contains("failed, 14"));
    EXPECT_EQ(std::vector<int>(u, u + 6), std::vector<int>(6, -5));
    // An old calibration file is usable: outputs filled, 25 returned.
    d.configureRc = VEXIL_WARNING_OLD_CAL_FILE;
    EXPECT_EQ(d.inquireImage(0, 0, 1, u[0], u[1], u[2], u[3], u[4], u[5]), VEXIL_WARNING_OLD_CAL_FILE);
    // The third argument asks for calibration, so the width is the 8 of the calibrated size
    // although a warning is returned.
    EXPECT_EQ(u[0], 8);
}

TEST_F(VhDevice, SixteenBitCopyTakesTheRegionWithSkip)
{
    TestDevice d;
    setUpImage(d);
    EXPECT_EQ(get16(d, 1, 0, 0, W, H), d.image(W * H));

    // Skip 2 from (1, 1); |skip| is used; columns and rows past the image stay 0.
    const std::vector<U16> two = get16(d, 2, 1, 1, 6, 4);
    EXPECT_EQ(get16(d, -2, 1, 1, 6, 4), two);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c) {
            // The columns read are 1, 3, 5, 7, 9 and 11 and the rows 1, 3, 5 and 7, so the last
            // column and the last row lie outside the 10 x 6 image.
            const int x = 1 + 2 * c, y = 1 + 2 * r;
            EXPECT_EQ(two[r * 6 + c], x < W && y < H ? value(x, y) : 0) << r << "," << c;
        }

    // Calibration on: rows of the calibrated width.
    d.calibration(1);
    // The same memory is read with rows of 8: the second row starts at element 8, which holds
    // value(8, 0) = 800, and not at element 10.
    const std::vector<U16> cal = get16(d, 1, 0, 0, 8, 4);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(cal[i], d.image(32)[i]);
}

TEST_F(VhDevice, EightBitCopyIsTheOnePercentWindowOrTheLogTop)
{
    TestDevice d;
    d.setMode(0, 100, 10, 100, 10);
    // A ramp 1000..1989 with five dark and five bright outliers: the window is the ramp's.
    std::vector<U16> px(1000);
    for (int i = 0; i < 1000; ++i)
        px[i] = static_cast<U16>(1000 + i);
    // One percent of 1000 pixels is 10 at each end, so the five outliers and a few neighbouring
    // ramp values are cut off together.
    for (int i = 0; i < 5; ++i) {
        px[i * 7] = 0;
        px[500 + i * 3] = 4095;
    }
    d.setImage(px);
    std::vector<unsigned char> out(1000, 0x5A);
    ASSERT_EQ(d.getImage(out.data(), 8, 1, 0, 0, 100, 10), VEXIL_OK);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[500], 255);
    EXPECT_EQ(out[1], 0) << "the 1 % lowest are cut off";
    EXPECT_EQ(out[998], 255) << "the 1 % highest are cut off";
    // Pixel 499 holds 1499, about the middle of the ramp. Scaled over 0..4095 it would give 93,
    // well outside the tolerance.
    EXPECT_NEAR(out[499], 128, 3);
    // This stretch lies between the dark outliers, the last at 28, and the bright ones from 500
    // on, so it has to rise without a break.
    for (int i = 101; i < 499; ++i)
        ASSERT_LE(out[i], out[i + 1]) << i;

    d.useLogarithm(true);
    ASSERT_EQ(d.getImage(out.data(), 8, 3, 0, 0, 10, 2), VEXIL_OK);
    // With the logarithm on there is no window: the top 8 of 12 bits are taken. Skip 3 makes
    // output (1, 0) read pixel 3, 1003 >> 4 = 62, and output (2, 1) read x = 6 in row 3, 1306 >> 4
    // = 81.
    EXPECT_EQ(out[1], px[3] >> 4);
    EXPECT_EQ(out[10 + 2], px[300 + 6] >> 4);
}

TEST_F(VhDevice, CopyRefusalsAndTheirCodes)
{
    TestDevice d;
    setUpImage(d);
    unsigned char buf[200];
    struct Case {
        int depth, skip, x, y, w, h;
        short rc;
    } cases[] = {
        {16, 0, 0, 0, 2, 2, VEXIL_INVALID_PARAMETER_VALUE},  {16, 1, -1, 0, 2, 2, VEXIL_INVALID_PARAMETER_VALUE},
        {16, 1, 0, -1, 2, 2, VEXIL_INVALID_PARAMETER_VALUE}, {16, 1, 0, 0, 0, 2, VEXIL_INVALID_PARAMETER_VALUE},
        {7, 1, 0, 0, 2, 2, VEXIL_INVALID_PARAMETER_VALUE},   {17, 1, 0, 0, 2, 2, VEXIL_INVALID_PARAMETER_VALUE},
        {16, 1, W, H, 2, 2, VEXIL_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.getImage(buf, c.depth, c.skip, c.x, c.y, c.w, c.h), c.rc) << c.depth << " " << c.skip << " " << c.x;
    EXPECT_EQ(d.getImage(nullptr, 16, 1, 0, 0, 2, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_TRUE(cap->contains("Invalid skipFactor: 0."));

    // No image for the selected mode yet.
    TestDevice empty;
    empty.setMode(0, W, H, W, H);
    EXPECT_EQ(empty.getImage(buf, 16, 1, 0, 0, 2, 2), VEXIL_NO_IMAGE_DATA);

    // No memory for the 8-bit table: the buffer is cleared, not filled.
    std::memset(buf, 0x77, sizeof buf);
    vexil::vhdev::seam::failAllocations(1);
    EXPECT_EQ(d.getImage(buf, 8, 1, 0, 0, W, H), VEXIL_OUT_OF_MEMORY);
    EXPECT_TRUE(cap->contains("failed, VEXIL_OUT_OF_MEMORY"));
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[W * H - 1], 0);
    EXPECT_EQ(buf[W * H], 0x77);
}

TEST_F(VhDevice, ParameterRecordsStopAtTheFirstShortage)
{
    // The area holds exactly n records, so a check that is off by one fails at once, even for a
    // single record.
    for (int n : {1, 3}) {
        std::vector<VexilParam> recs(n);
        const long size = static_cast<long>(n * sizeof(VexilParam));
        long used = 0, count = 0;
        int status = 1;
        // Each call gets the slot at the current count, and used, status and count carry the state
        // on to the next call.
        for (int i = 0; i < n; ++i)
            CVhDevice::addDoubleIfSpace(100 + i, i * 1.5, &used, size, &status, &recs[count], &count);
        EXPECT_EQ(status, VEXIL_OK) << n;
        EXPECT_EQ(count, n);
        EXPECT_EQ(recs[n - 1].tag, 100 + n - 1);
        EXPECT_EQ(recs[n - 1].value, (n - 1) * 1.5);
        EXPECT_EQ(recs[n - 1].text, nullptr);
        // With n records stored, recs[count] would lie past the end, so the refused call gets a
        // record of its own.
        VexilParam spare{};
        CVhDevice::addDoubleIfSpace(999, 1, &used, size, &status, &spare, &count);
        EXPECT_EQ(status, VEXIL_BUFFER_TOO_SMALL_PARAMS);
        EXPECT_EQ(count, n);
        EXPECT_EQ(spare.tag, 0);
    }

    // Texts follow each other in a byte area of any alignment; one that does not fit stops the read.
    std::vector<VexilParam> recs(4);
    // The extra byte puts the texts at an odd address, where a wchar_t must not be read directly;
    // this is why they are copied out with memcpy below.
    std::vector<char> area(1 + 9 * sizeof(wchar_t));
    char* text = area.data() + 1;
    const long textSize = static_cast<long>(9 * sizeof(wchar_t));
    long used = 0, usedText = 0, count = 0;
    int status = 1;
    const long size = static_cast<long>(4 * sizeof(VexilParam));
    CVhDevice::addStringIfSpace(110, L"abc", &used, &usedText, size, textSize, &status, &recs[count], text + usedText,
                                &count);
    CVhDevice::addStringIfSpace(111, L"de", &used, &usedText, size, textSize, &status, &recs[count], text + usedText,
                                &count);
    ASSERT_EQ(status, VEXIL_OK);
    EXPECT_EQ(count, 2);
    // Each text counts its terminator: 4 for the first and 3 for the second. The third needs 4
    // more, and 11 do not fit in 9.
    EXPECT_EQ(usedText, static_cast<long>(7 * sizeof(wchar_t)));
    EXPECT_EQ(recs[1].kind, 1);
    EXPECT_EQ(reinterpret_cast<char*>(recs[1].text), text + 4 * sizeof(wchar_t));
    wchar_t back[7];
    std::memcpy(back, text, sizeof back);
    EXPECT_EQ(std::wstring(back, 7), std::wstring(L"abc\0de\0", 7));
    CVhDevice::addStringIfSpace(200, L"fgh", &used, &usedText, size, textSize, &status, &recs[count], text + usedText,
                                &count);
    EXPECT_EQ(status, VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    // Two of the four records are still free, so it is the failed status that stops this call and
    // not a lack of space.
    CVhDevice::addDoubleIfSpace(100, 1, &used, size, &status, &recs[count], &count);
    EXPECT_EQ(count, 2) << "no number after a text that did not fit";

    // A negative area size holds nothing.
    status = 1;
    used = count = 0;
    // sizeof is unsigned: a comparison that mixed it with -1 would take the size as huge and write
    // a record.
    CVhDevice::addDoubleIfSpace(100, 1, &used, -1, &status, &recs[0], &count);
    EXPECT_EQ(status, VEXIL_BUFFER_TOO_SMALL_PARAMS);
    status = 1;
    CVhDevice::addStringIfSpace(110, L"a", &used, &usedText, size, -8, &status, &recs[0], text, &count);
    EXPECT_EQ(status, VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
}

TEST_F(VhDevice, JpegQualityGrabTypesAndFixedAnswers)
{
    TestDevice d;
    for (int q : {0, 101, -5}) {
        EXPECT_EQ(d.setJpegQuality(q), VEXIL_INVALID_PARAMETER_VALUE) << q;
        // The quality before the refusals was 100, so a refused value is neither stored nor
        // clamped to 1.
        EXPECT_EQ(d.jpegQuality(), 100);
    }
    EXPECT_TRUE(cap->contains("Invalid jpeg qualityPercent: 0, should be [1,100]."));
    EXPECT_TRUE(cap->contains("Invalid jpeg qualityPercent: 101, should be [1,100]."));
    EXPECT_EQ(d.setJpegQuality(1), VEXIL_OK);
    EXPECT_EQ(d.jpegQuality(), 1);
    EXPECT_EQ(d.setJpegQuality(100), VEXIL_OK);

    EXPECT_EQ(vexil::grabTypeToLegacy(vexil::session::GT_ARG0), 0);
    EXPECT_EQ(vexil::grabTypeToLegacy(vexil::session::GT_ARG1), 1);
    EXPECT_EQ(vexil::grabTypeToLegacy(vexil::session::GT_ARG2), 2);
    try {
        // FAIL() returns from the test and throws nothing, so the catch below cannot swallow it.
        vexil::grabTypeToLegacy(static_cast<vexil::session::GrabType>(7));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected grabType: 7");
    }

    int a = 9, b = 9;
    EXPECT_EQ(d.hovlandDone(), VEXIL_OK);
    EXPECT_EQ(d.hovlandLayer(3), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.hovlandMinMaxLayers(a, b), VEXIL_OK);
    EXPECT_EQ(a + b, 0);
    a = 9;
    EXPECT_EQ(d.hovlandGetAFStatus(a), VEXIL_OK);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(d.hovlandGetAFImage(), VEXIL_NOT_AVAILABLE);
    // Both start at 9 again, so the sum of 0 shows that the outputs are written although the call
    // reports that nothing is available.
    a = b = 9;
    EXPECT_EQ(d.hovlandGetTopographyInfo(a, b), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(a + b, 0);
    EXPECT_EQ(d.hovlandGetTopography(nullptr, 1, 1), VEXIL_NOT_AVAILABLE);
    EXPECT_TRUE(d.isV1session());
    EXPECT_EQ(d.sessionId(), 0);
    EXPECT_STREQ(d.name(), "Test device");
}

TEST_F(VhDevice, DiceFollowsTheSectionsSwitch)
{
    // The argument of isDiceOn is the section whose LogFilter is read. A section that does not
    // exist counts as off.
    config("[ZYREX2_P]\nLogFilter = 1\n[ZYREX2_C]\nLogFilter = 0\n");
    TestDevice d;
    EXPECT_TRUE(d.isDiceOn("ZYREX2_P"));
    EXPECT_FALSE(d.isDiceOn("ZYREX2_C"));
    EXPECT_FALSE(d.isDiceOn("NONE"));
}

TEST_F(VhDevice, InitializeDeviceFreesTheImage)
{
    TestDevice d;
    setUpImage(d);
    // Afterwards the device answers like one that never had an image, and the mode row set above
    // does not change that.
    d.initializeDevice();
    unsigned char buf[8];
    EXPECT_EQ(d.getImage(buf, 16, 1, 0, 0, 2, 2), VEXIL_NO_IMAGE_DATA);
}

} // namespace
