/*
 * Runs the demo mode of CVhDevice, in which a sample image from disk takes the place of a capture.
 * The fixture writes a TIFF whose pixels encode their position, load() gives the device its path,
 * switches demo mode on and reads it, and runGrab() polls the status until the grab ends. What
 * getImage and SaveDbImage deliver can then be worked out from coordinates alone. A grab has to be
 * started with initGrabbing after the load, since the polling counts down from there. The
 * intraoral test needs no sample and drives the panel through one shared array of 30 values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/TestDevice.h"
#include "platform/glimtra/glimtra.h"
#include "support/TempDir.h"

using vexil::CVhDevice;
using vexil::test::TestDevice;
using U16 = unsigned short;

namespace {

// The value names its pixel while y stays below 10: sample(44, 3) is 443. In the byte form
// anything above 255 wraps, so 443 would be stored as 187.
U16 sample(int x, int y) { return static_cast<U16>(x * 10 + y); }

class VhDemo : public vexil::test::VhDevTest {
protected:
    // A 16-bit sample of w x h with sample(x, y), or an 8-bit one with its low byte.
    std::string writeSample(int w, int h, bool bytes = false, const char* name = "s.tif")
    {
        const std::string path = file(name);
        if (bytes) {
            imgt::ImageT2<unsigned char> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    img.at(x, y) = static_cast<unsigned char>(sample(x, y));
            EXPECT_EQ(imgt::io::saveImg(img, path), imgt::io::Ok);
        } else {
            imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    img.at(x, y) = sample(x, y);
            // No row of the kinds test expects 50, so a pixel size taken from the file instead of
            // the device's table would show up there.
            img.attrib().pixelUm = 50;
            EXPECT_EQ(imgt::io::saveImg(img, path), imgt::io::Ok);
        }
        return path;
    }
    // A failed ASSERT leaves just this helper, not the test that called it, so the caller runs on
    // with a device that has no sample.
    void load(TestDevice& d, const std::string& path)
    {
        d.setDemoImagePath(path);
        ASSERT_TRUE(d.UseDbImage());
        ASSERT_EQ(d.ReadDbImage(), VEXIL_OK);
    }
    // Status calls until done (at most 30); the progress values of the busy ones.
    static std::vector<short> runGrab(TestDevice& d, int steps = 30)
    {
        // The limit turns a grab that never ends into a wrong count instead of a hang. A smaller
        // limit leaves the grab partway, and a later call goes on from there.
        std::vector<short> progress;
        for (int i = 0; i < steps; ++i) {
            short p = -1;
            if (d.getDeviceStatus(&p) != VEXIL_GRAB_BUSY)
                break;
            progress.push_back(p);
        }
        return progress;
    }
};

TEST_F(VhDemo, SampleSetsRowZeroOfTheKindsWithADemoTable)
{
    // Width and height differ, so a row with the two swapped would be caught.
    const std::string path = writeSample(33, 21);
    struct Case {
        int type, sub, mode, um, depth, scan;
    } cases[] = {
        {3, 2, 0, 44, 12, 1},  {3, 3, 2, 38, 12, 1},   {3, 5, 0, 15, 12, 1},
        {1, 1, 4, 132, 12, 1}, {1, 4, 4, 132, 16, 1}, {2, 4, 4, 132, 16, 2},
    };
    for (const Case& c : cases) {
        TestDevice d(c.type, c.sub);
        load(d, path);
        const vexil::ModeEntry& m = d.mode(0);
        EXPECT_EQ(std::vector<int>({m.nMode, m.nRawWidth, m.nRawHeight, m.nCalWidth, m.nCalHeight, m.nPixelSizeH,
                                    m.nPixelSizeV, m.nPixelDepth, m.nScanDir}),
                  std::vector<int>({c.mode, 33, 21, 33, 21, c.um, c.um, c.depth, c.scan}))
            << c.type << "/" << c.sub;
    }
    TestDevice other(3, 4);
    // The 7s can be told from the 33 x 21 of the sample, so a row that was touched would be seen.
    other.setMode(0, 7, 7, 7, 7);
    load(other, path);
    EXPECT_EQ(other.mode(0).nRawWidth, 7) << "no demo table: the row stays";

    TestDevice off;
    EXPECT_EQ(off.ReadDbImage(), VEXIL_OK) << "demo mode off";
    TestDevice bad;
    // The path alone makes ReadDbImage try the file: UseDbImage is not called here, and the device
    // above, without a path, returns VEXIL_OK.
    bad.setDemoImagePath(file("missing.tif"));
    EXPECT_EQ(bad.ReadDbImage(), VEXIL_OUT_OF_MEMORY);
    EXPECT_TRUE(cap->contains("CVhDevice::ReadDbImage fail, VEXIL_OS_ERROR"));
}

TEST_F(VhDemo, GrabIsTwentyBusyStepsOverTheWidth)
{
    TestDevice d;
    load(d, writeSample(572, 8));
    d.initGrabbing(vexil::session::GT_ARG0, false);
    const std::vector<short> p = runGrab(d);
    ASSERT_EQ(p.size(), 20u);
    // The product is taken before the division, so the remainder is not lost at each step: 572 /
    // 20 is 28, but step 2 gives 1144 / 20 = 57, not 56, and step 20 reaches the full 572.
    for (int k = 1; k <= 20; ++k)
        EXPECT_EQ(p[k - 1], k * 572 / 20) << k;
    short last = -1;
    EXPECT_EQ(d.getDeviceStatus(&last), VEXIL_OK);
    EXPECT_EQ(last, -1) << "done: the progress is not written";
    d.InitDbGrabbing();
    EXPECT_EQ(d.dbCountdown(), 20) << "a new grab restarts";
}

TEST_F(VhDemo, CopyRevealsFromTheRightAndIsInverted)
{
    const int W = 45, H = 4; // 45 / 20 = 2 columns a step
    TestDevice d;
    load(d, writeSample(W, H));
    std::vector<U16> out(W * H);
    auto* buf = reinterpret_cast<unsigned char*>(out.data());

    d.initGrabbing(vexil::session::GT_ARG0, false);
    runGrab(d, 5); // revealed: 5 x 2 = 10 offsets, so 11 columns
    ASSERT_EQ(d.getImage(buf, 16, 1, 0, 0, W, H), VEXIL_OK);
    for (int x = 0; x < W; ++x)
        EXPECT_EQ(out[W + x], x >= W - 11 ? 65535 - sample(x, 1) : 65535) << x;

    // Without a new initGrabbing this runs the 15 steps still left. In total 20 x 2 = 40 offsets
    // are passed, which shows 41 columns and leaves x = 0..3 blank.
    runGrab(d);
    ASSERT_EQ(d.getImage(buf, 16, 1, 0, 0, W, H), VEXIL_OK);
    for (int x = 0; x < W; ++x)
        EXPECT_EQ(out[2 * W + x], x >= 4 ? 65535 - sample(x, 2) : 65535) << "offsets 41..44 never show: " << x;

    // Skip and origin in sample rows and offsets from the right; outside the sample stays blank.
    std::vector<U16> part(3 * 3);
    // With skip 2 and origin (0, 1) the three output rows read sample rows 1, 3 and 5, and the
    // columns, from right to left, read x = 44, 42 and 40. The middle pixel is therefore
    // sample(42, 3) = 423.
    ASSERT_EQ(d.getImage(reinterpret_cast<unsigned char*>(part.data()), 16, -2, 0, 1, 3, 3), VEXIL_OK);
    EXPECT_EQ(part[2], 65535 - sample(W - 1, 1));
    EXPECT_EQ(part[3 + 1], 65535 - sample(W - 3, 3));
    EXPECT_EQ(part[6], 65535) << "row 5 is below the sample";

    // Depth 8 of a 16-bit sample: contrast over its range, then inverted.
    std::vector<unsigned char> b8(W * H);
    // The range is that of the whole sample, hidden columns included. x = 4 is the first column
    // shown and holds 40, which becomes 40 x 255 / 443 = 23; over the shown values alone it would
    // be the minimum and come out as 255.
    ASSERT_EQ(d.getImage(b8.data(), 8, 1, 0, 0, W, H), VEXIL_OK);
    EXPECT_EQ(b8[W - 1 + 3 * W], 0) << "the maximum";
    EXPECT_EQ(b8[0], 255) << "blank";
    EXPECT_EQ(b8[4], 255 - 23) << "40 of 0..443";

    // The flag belongs to the class, not to this device, so the step comes last: getImage refuses
    // from here on.
    vexil::Env::isVexilInitCalled(false);
    EXPECT_EQ(d.getImage(b8.data(), 8, 1, 0, 0, W, H), VEXIL_NOT_INITIALIZED);
}

TEST_F(VhDemo, EightBitSampleGoesOutAsItsBytes)
{
    const int W = 20, H = 3;
    TestDevice d;
    load(d, writeSample(W, H, true));
    std::vector<unsigned char> b8(W * H);
    std::vector<U16> w16(W * H);
    // The largest value is sample(19, 2) = 192, so nothing wraps in a byte. Pixel (5, 1) holds 51
    // and comes out as 204; a stretch over 0..192 would have made it 67 before the inversion. No
    // grab was started, and the column shows even so.
    ASSERT_EQ(d.getImage(b8.data(), 8, 1, 0, 0, W, H), VEXIL_OK);
    ASSERT_EQ(d.getImage(reinterpret_cast<unsigned char*>(w16.data()), 12, 1, 0, 0, W, H), VEXIL_OK);
    EXPECT_EQ(b8[W + 5], 255 - sample(5, 1));
    EXPECT_EQ(w16[W + 5], 65535 - sample(5, 1));
}

TEST_F(VhDemo, SavesTheSampleInItsFormats)
{
    TestDevice d16;
    load(d16, writeSample(30, 10));
    TestDevice d8;
    // A name of its own keeps this file from replacing the 16-bit sample.
    load(d8, writeSample(30, 10, true, "s8.tif"));
    short status = -1;
    for (short f : {1, 2, 5}) {
        EXPECT_EQ(d16.SaveDbImage(file("x.raw").c_str(), &status, f), VEXIL_BAD_PARAM_VALUE) << f;
        EXPECT_FALSE(std::filesystem::exists(file("x.raw")));
    }
    struct Case {
        TestDevice* d;
        short format;
        int bits; // of the TIFF read back; 0 for a JPEG
    } cases[] = {{&d16, 4, 16}, {&d8, 4, 8}, {&d16, 3, 8}, {&d8, 3, 8}, {&d16, 7, 0}, {&d16, 8, 0}, {&d8, 8, 0}};
    int n = 0;
    for (const Case& c : cases) {
        // n has moved on by the time the checks below print it, so the first case reports itself
        // as 1.
        const std::string out = file("o" + std::to_string(n++) + (c.bits ? ".tif" : ".jpg"));
        ASSERT_EQ(c.d->SaveDbImage(out.c_str(), nullptr, c.format), VEXIL_OK) << n;
        if (c.bits) {
            BITMAPINFOHEADER hdr;
            short st = 0;
            unsigned short* px = IpReadImage(0, out.c_str(), &hdr, &st);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(hdr.biBitCount, c.bits) << n;
            EXPECT_EQ(hdr.biWidth, 30);
            if (c.bits == 16) {
                // The file holds the sample as it is, here 32, while getImage would hand out 65535
                // - 32.
                EXPECT_EQ(px[2 * 30 + 3], sample(3, 2));
            }
            delete[] px;
        } else {
            EXPECT_EQ(vexil::test::readFile(out).substr(0, 2), "\xFF\xD8") << n;
        }
    }
    status = 0;
    EXPECT_EQ(d16.SaveDbImage(file("none/x.tif").c_str(), &status, 4), VEXIL_OS_ERROR);
    EXPECT_NE(status, 0) << "the writer's error";
    TestDevice none;
    // status still holds the writer's error from the call above, so a 0 afterwards proves that the
    // refusal resets it.
    EXPECT_EQ(none.SaveDbImage(file("y.tif").c_str(), &status, 4), VEXIL_NOT_INITIALIZED);
    EXPECT_EQ(status, 0);
}

TEST_F(VhDemo, IntraoralPanelAndNumbers)
{
    TestDevice d;
    short v[30];
    // Operation 3 passes settings and a command in. Slots that are not named hold NO_VALUE, and a
    // 0 for kV, mA or time leaves that setting alone.
    auto set = [&](short kV, short mA, short time, short cmd) {
        std::fill(v, v + 30, CVhDevice::NO_VALUE);
        v[3] = kV;
        v[4] = mA;
        v[5] = time;
        v[15] = cmd;
        return d.intraDemoGetSetParams(3, v);
    };
    // Operation 2 overwrites the shared v, so the settings can be checked there after the call.
    // The state word is returned unsigned, because a negative short would drag its sign bit
    // through the shifts below.
    auto get = [&] {
        EXPECT_EQ(d.intraDemoGetSetParams(2, v), VEXIL_OK);
        return static_cast<unsigned short>(v[14]);
    };
    // Bits 4 and 5 of the word hold the status, 1 at the start, bits 8 to 11 the step and the top
    // four bits the mode.
    EXPECT_EQ(get(), 0x4F | 1 << 4);
    EXPECT_EQ(v[0], 5);
    EXPECT_EQ(v[3], 60);
    EXPECT_EQ(v[4], 8);
    EXPECT_EQ(v[5], 100);
    EXPECT_EQ(v[1], CVhDevice::NO_VALUE);

    // Command 1 cycles its pair of steps; a new kV resets the step.
    std::vector<int> steps;
    for (int i = 0; i < 3; ++i) {
        set(0, 0, 0, 1);
        steps.push_back(get() >> 8 & 0xF);
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 0}));
    set(0, 0, 0, 1);
    // The fourth command 1 has just moved the step from 0 to 1, so the 0 read next comes from the
    // new kV and not from the end of the cycle.
    EXPECT_EQ(set(70, 0, 0, 0), VEXIL_OK);
    EXPECT_EQ(get() >> 8 & 0xF, 0);
    EXPECT_EQ(v[3], 70);
    // Select 0 is the time, 8 moves to kV, 10 raises it.
    set(0, 0, 0, 8);
    set(0, 0, 0, 10);
    get();
    // get() has to come first, since set() left its own 0 in v[3]. The 71 also shows that those
    // zeros did not replace the 70.
    EXPECT_EQ(v[3], 71);
    // From mode word 4096, command 7 passes 2 and starts again at 0.
    set(0, 0, 0, 12);
    set(0, 0, 0, 7);
    set(0, 0, 0, 7);
    EXPECT_EQ(get() >> 12, 1u);
    set(0, 0, 0, 6);
    EXPECT_EQ(get() & 0x30, 0x20u) << "status 2";

    EXPECT_EQ(d.intraDemoGetSetParams(5, v), VEXIL_BAD_PARAM_OPERATION);
    // v held the last state read, so the refused operation clears the array and does not leave it
    // as it was.
    EXPECT_EQ(std::vector<short>(v, v + 30), std::vector<short>(30, CVhDevice::NO_VALUE));

    double x = -1;
    EXPECT_EQ(d.intraDemoGetDParam(102, &x), VEXIL_OK);
    EXPECT_DOUBLE_EQ(x, 0.016);
    EXPECT_EQ(d.panDemoGetDParam(102, &x), VEXIL_OK);
    EXPECT_DOUBLE_EQ(x, 15.9);
    EXPECT_EQ(d.intraDemoGetDParam(100, &x), VEXIL_OK);
    EXPECT_EQ(x, 60);
    EXPECT_EQ(d.panDemoGetDParam(101, &x), VEXIL_OK);
    EXPECT_EQ(x, 4);
    // A value neither table gives, so the last check shows that an unknown number leaves the
    // output untouched.
    x = -1;
    EXPECT_EQ(d.intraDemoGetDParam(103, &x), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.panDemoGetDParam(99, &x), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(x, -1);
}

} // namespace
