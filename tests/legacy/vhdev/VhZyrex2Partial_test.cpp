/*
 * Checks how a device turns raw pan columns into preview columns and how it calibrates a range of
 * columns in place. A test fills a device through olderDevice or from a z4 calibration image, sets
 * members directly, calls copy_preview_col, PartialCalibrate or PartialCalibratePan, and then
 * looks at pixels, members and the captured log. Preview results are read from outPixels,
 * calibrated ones from raw. The preview fills from the right, so its count of finished columns
 * grows as x falls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/vhdev/OlderRaw.h"
#include "legacy/vhdev/Zyrex2FinishDevice.h"
#include "sensor/z4/imgStream.h"
#include "support/CalImageBuilder.h"
#include "utils/fileUtils.h"

using vexil::test::CalImageBuilder;
using vexil::test::OlderRaw;
using vexil::test::Zyrex2FinishDevice;
using U16 = unsigned short;

namespace {

class Zyrex2Partial : public vexil::test::Zyrex2FinishTest {};

// An older-generation pan device over a raw image with unit gains and identity line maps.
void olderDevice(Zyrex2FinishDevice& d, int w, int ccdH)
{
    d.older(w, 1, ccdH, 2, false);
    OlderRaw raw(w, ccdH, 2);
    // Pixel (150, 7) gives 900 + 2 * 3 + 7 = 913. Values depend on both column and row, so a
    // result taken from a neighbouring place shows up.
    raw.pixels(0, w - 1, [](int x, int y) { return 900 + (x % 37) * 3 + y; }).status(0, w - 1, 0).times(0, w - 1, 200);
    d.setRaw(raw.image());
    const std::size_t h = static_cast<std::size_t>(d.m_raw_height);
    d.m_Gain.assign(h, 1.0f);
    d.m_darkOffset.assign(h, 0.0f);
    d.m_RowStates.assign(h, 0);
    d.m_LineMap.resize(h);
    d.m_LineMapNoncal.resize(h);
    d.m_xShift.assign(h, 0);
    // Row y stands for row y in both maps, so expected values follow from the formula above
    // without a row permutation.
    for (std::size_t y = 0; y < h; ++y)
        d.m_LineMap[y] = d.m_LineMapNoncal[y] = static_cast<int32_t>(y);
    d.m_cal_width = w;
    d.calibration(1);
}

TEST_F(Zyrex2Partial, PreviewColumnOutsideTheImageWritesNothing)
{
    Zyrex2FinishDevice d;
    olderDevice(d, 200, 40);
    // A column count cannot be -1, so finding it afterwards proves that refused columns leave the
    // counter alone.
    int done = -1;
    d.copy_preview_col(-1, &done);
    d.copy_preview_col(200, &done);
    EXPECT_TRUE(cap->contains("invalid x: -1."));
    EXPECT_TRUE(cap->contains("invalid x: 200, maxW:200."));
    EXPECT_EQ(done, -1);
    const U16* out = d.outPixels();
    EXPECT_TRUE(std::all_of(out, out + 200 * 80, [](U16 v) { return v == 0; }));

    // Calibration off: the raw column at 12 bits.
    d.calibration(0);
    d.copy_preview_col(150, &done);
    // Counted from the right edge: 200 - 150 = 50. The raw 913 must come out as 913 >> 2 = 228.
    EXPECT_EQ(done, 50);
    EXPECT_EQ(d.out(150, 7), d.raw(150, 7) >> 2);
}

TEST_F(Zyrex2Partial, OlderWhiteColumnsStartAfterTheLastCalibratedOnes)
{
    Zyrex2FinishDevice d;
    olderDevice(d, 400, 40);
    d.m_cal_width = 380;
    // 380 - 320 + 1 = 61 must come out white, while its left neighbour, 60, must not.
    const int first = 380 - 320 + 1;
    int done = 0;
    d.copy_preview_col(first, &done);
    // The count uses the full image width, 400 - 61 = 339, and not the 380 of m_cal_width.
    EXPECT_EQ(done, 400 - first);
    // Image rows are m_cal_width values apart.
    EXPECT_EQ(d.outPixels()[10 * 380 + first], 4095);
    // Before it the column is corrected (no integration profile yet: left as it was).
    d.copy_preview_col(first - 1, &done);
    EXPECT_NE(d.outPixels()[10 * 380 + first - 1], 4095);
}

TEST_F(Zyrex2Partial, Z4PreviewSkipsCalibrationColumnsAndStartsBlack)
{
    const int W = 300;
    CalImageBuilder b(true, 3, 8, W);
    b.calseqBits(W - 6, W - 5);
    b.build();
    Zyrex2FinishDevice d;
    d.z4(W, 3, 8, false);
    d.setRaw(b.image());
    d.m_RowStates.assign(static_cast<std::size_t>(d.m_raw_height), 0);
    d.calibration(1);
    // The calibration-sequence columns as the status words mark them.
    std::vector<int> seq;
    for (int x = 0; x < W; ++x)
        if (vexil::sensor::z4::getstatuspixel(d.view(), x, 0, d.m_ccd_total_pixels) & 0x200)
            seq.push_back(x);
    // The counts below hold only for flags at exactly these two columns, 294 and 295, hence the
    // ASSERT.
    ASSERT_EQ(seq, (std::vector<int>{W - 6, W - 5}));
    int done = 0;
    d.copy_preview_col(W - 1, &done);
    EXPECT_EQ(done, 1);
    for (int y = 0; y < d.m_raw_height; y += 50)
        EXPECT_EQ(d.out(W - 1, y), 0) << "the first column is its own offset: black";
    for (int x = W - 2; x >= W - 4; --x)
        d.copy_preview_col(x, &done);
    EXPECT_EQ(done, 4);
    // Columns have to arrive from right to left. The count reads 5 after the flagged 294, still 5
    // after 293, which fills that place, and 6 after 292.
    d.copy_preview_col(W - 5, &done);
    d.copy_preview_col(W - 6, &done);
    EXPECT_EQ(done, 5) << "calibration-sequence columns do not advance the target";
    d.copy_preview_col(W - 7, &done);
    EXPECT_EQ(done, 5) << "the next image column lands in that target column";
    d.copy_preview_col(W - 8, &done);
    EXPECT_EQ(done, 6);
    // A new scan restarts at the right end.
    d.copy_preview_col(W - 1, &done);
    EXPECT_EQ(done, 1);
}

TEST_F(Zyrex2Partial, FullRangeRecomputesTheElectronicOffsets)
{
    Zyrex2FinishDevice d;
    olderDevice(d, 600, 40);
    d.m_elOffset[0] = -1;
    d.PartialCalibrate(0, 600, 0);
    EXPECT_NE(d.m_elOffset[0], -1) << "to = W: estimated anew";
    EXPECT_EQ(d.m_darkK.size(), 80u);

    // The first run worked on the raw pixels in place, so the device is filled again before
    // another range is tried.
    olderDevice(d, 600, 40);
    d.m_elOffset[0] = 123;
    d.PartialCalibrate(300, 500, 0);
    EXPECT_EQ(d.m_elOffset[0], 123) << "to < W: the last estimate stays";
    // Columns outside the range keep their raw values.
    EXPECT_EQ(d.raw(100, 5), 900 + (100 % 37) * 3 + 5);

    d.PartialCalibrate(500, 300, 0);
    EXPECT_TRUE(cap->contains("Invalid column range: 500, 300 of 600."));
}

TEST_F(Zyrex2Partial, PanPartWithEmptyRangeSavesThenStops)
{
    Zyrex2FinishDevice d;
    olderDevice(d, 300, 40);
    d.logarithm(false);
    d.PartialCalibratePan(120, 120, 1, 1000, 0, false, false);
    EXPECT_TRUE(cap->contains("From == to: 120."));
    EXPECT_EQ(images("_PAN_PART.Tif").size(), 2u) << "image and record before the stop";

    // Files of the first call would match the same suffix, so the directory is emptied to leave
    // just those of the second.
    std::filesystem::remove_all(file("Images"));
    std::filesystem::create_directories(file("Images"));
    d.PartialCalibratePan(100, 200, 1, 1000, 0, false, false);
    EXPECT_TRUE(cap->contains("Autolevels disabled. values:"));
    // The record of the part describes its levels.
    const std::vector<std::string> recs = images("_PAN_PART.Tif.txt");
    ASSERT_EQ(recs.size(), 1u);
    std::stringstream rec;
    ASSERT_EQ(vexil::utils::loadCryptedFile(recs[0], rec, static_cast<char>(-vexil::utils::SCRAMBLE_STEP)), 0);
    EXPECT_NE(d.clipHigh(), 0);
    // The trailing space closes the number: without it a level of 40 would also be found in 409 or
    // 4095.
    EXPECT_NE(rec.str().find("m_clip_level_high_used=" + std::to_string(d.clipHigh()) + " "), std::string::npos);
    EXPECT_NE(rec.str().find("m_gamma_used=1 "), std::string::npos);
    // The width is 200 - 100 = 100, so column 200 itself is not part of the range.
    EXPECT_TRUE(cap->contains("Autolev roi: x: 100, y: 0, w 100, h: 80."));
    for (int y = 0; y < 80; y += 9)
        EXPECT_LE(d.raw(150, y), 4095) << "the range is scaled to 12 bits";
    EXPECT_EQ(d.raw(50, 5), 900 + (50 % 37) * 3 + 5) << "outside the range untouched";
}

// The host's get-image call holds the image lock: a preview column waits for it and is never half
// written while the host reads.
TEST_F(Zyrex2Partial, PreviewColumnWaitsForTheImageLock)
{
    struct Case {
        const char* what;
        bool z4;
        int calibration;
    } cases[] = {{"calibration off", false, 0}, {"older", false, 1}, {"z4", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Zyrex2FinishDevice d;
        int x = 150;
        if (c.z4) {
            CalImageBuilder b(true, 3, 8, 200);
            b.build();
            d.z4(200, 3, 8, false);
            d.setRaw(b.image());
            d.m_RowStates.assign(static_cast<std::size_t>(d.m_raw_height), 0);
            // A z4 scan starts at the right end, so the last column is the one that needs no
            // earlier copy.
            x = 199;
        } else {
            olderDevice(d, 200, 40);
            d.m_darkK.assign(80, 0.0f);
            d.m_integrTimes.assign(200, 0.0f);
        }
        d.calibration(c.calibration);
        // Any value the copy writes (12 bits at most) differs from this one.
        std::fill_n(d.outPixels(), d.m_raw_width * d.m_raw_height, U16{0x7777});
        const std::vector<U16> before(d.outPixels(), d.outPixels() + d.m_raw_width * d.m_raw_height);
        d.lockWriteImage();
        std::atomic<bool> finished{false};
        auto copy = std::async(std::launch::async, [&] {
            int done = 0;
            d.copy_preview_col(x, &done);
            finished = true;
        });
        // Still waiting after 50 ms means that the lock holds the copy up. The checks before the
        // unlock are EXPECT for a reason: a failing ASSERT would leave the scope, and the future
        // from std::async would wait in its destructor for a copy that cannot get the lock.
        EXPECT_EQ(copy.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        EXPECT_FALSE(finished.load());
        EXPECT_EQ(std::vector<U16>(d.outPixels(), d.outPixels() + d.m_raw_width * d.m_raw_height), before)
            << "nothing written while the host holds the image";
        d.unlockWriteImage();
        // Five seconds is a limit and not a delay, since wait_for returns as soon as the copy
        // ends.
        ASSERT_EQ(copy.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(finished.load());
        EXPECT_NE(std::vector<U16>(d.outPixels(), d.outPixels() + d.m_raw_width * d.m_raw_height), before);
    }
}

TEST_F(Zyrex2Partial, LivePanFilterFollowsTheIntraoralFmhItem)
{
    // Camera type and item decide together: item 1 filters for types 1 and 255 but not for 9, and
    // type 0 filters with item 3 but not without an item.
    struct Case {
        int camType;
        const char* fmh; // empty: no item
        bool filtered;
    } cases[] = {{1, "1", true}, {2, "2", false}, {0, "", false}, {0, "3", true}, {255, "1", true}, {9, "1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.camType) + "/" + c.fmh);
        // The + operators bind tighter than ?:, so a case without an item configures an empty
        // text. This comes before the device is built, so that the settings are in place by then.
        configure(*c.fmh ? std::string("[WENDA_PARAMETERS]\nFmh = ") + c.fmh + "\n" : "");
        Zyrex2FinishDevice d;
        olderDevice(d, 300, 40);
        d.logarithm(false);
        d.m_Zyrex2CamType = c.camType;
        d.PartialCalibratePan(100, 200, 1, 1000, 0, false, false);
        EXPECT_EQ(cap->contains("FMH used (camtype"), c.filtered);
    }
}

} // namespace
