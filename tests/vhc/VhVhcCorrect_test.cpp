// Correction of a calibrated frame of the control-box sensor: the image buffers, dark and gain
// correction, the older and the current bad-line and blemish chains, the test image that may stand
// in for the frame, and the smart median.
#include "vhc/VhVhc.h"

#include "imgt/io/io.h"
#include "support/BigAllocFailure.h"
#include "vhc/VhVhcInternal.h"
#include "vhcCalibFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace vexil::vhc {
namespace {

using test::TestVhc;
using test::Words;

class VhcCorrect : public test::VhcCalibTest {
protected:
    // A w x h sensor with its buffers, a clean bad map, gain = gain average and no dark: the dark
    // and gain correction leaves values below 4095 as they are.
    void calibrated(TestVhc& d, int w, int h)
    {
        prepare(d, w, h);
        const std::size_t n = static_cast<std::size_t>(w) * h;
        d.mRawWidth = w;
        d.mRawHeight = h;
        d.mGainAvg = 400;
        d.mGainCor.reset(new unsigned short[n]);
        std::fill_n(d.mGainCor.get(), n, 400);
        d.mBadPixelMap.reset(new unsigned char[n]());
        d.mBorders = imgt::Rect(0, 0, w, h);
        d.mReduceBorders = true;
        d.mDarkMean = 0;
        d.m_bCalibrationOn = 1;
    }
    // Pixel (x, y) of the frame at row length w.
    static int px(const TestVhc& d, int w, int x, int y) { return d.m_pImage[static_cast<std::size_t>(y) * w + x]; }
    // The frame as 100 y + x + 1 (never 0: a 0 would not count as a neighbour).
    static void fillRamp(TestVhc& d, int w, int h)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                d.m_pImage[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned short>(100 * y + x + 1);
    }
};

TEST_F(VhcCorrect, BuffersTakeTheLargestRawSizeAndKeepTheDarkOfTheCalibratedSensor)
{
    TestVhc d;
    prepare(d, 8, 4);
    EXPECT_EQ(d.mImageBufferWords, 32u);
    d.m_pRawImage[3] = 77;
    unsigned short* dark = d.m_pRawImage;
    d.mCalibratedSerial = 1234;
    ASSERT_TRUE(d.initImageBuffers());
    EXPECT_EQ(d.m_pRawImage, dark);
    EXPECT_EQ(d.m_pRawImage[3], 77);
    EXPECT_EQ(d.mCalibratedSerial, 1234);

    // Another sensor: the dark goes and every buffer starts zeroed.
    d.mSensorSerial = 99;
    ASSERT_TRUE(d.initImageBuffers());
    EXPECT_EQ(d.m_pRawImage[3], 0);
    EXPECT_NE(d.m_psSaveImage, nullptr);
    EXPECT_NE(d.mSpareBuf, nullptr);

    // A dark freed by a new selection is no longer loaded: the calibration must be read again.
    d.mSensorSerial = 1234;
    d.initializeDevice();
    d.mSensorSerial = 1234;
    ASSERT_TRUE(d.initImageBuffers());
    EXPECT_EQ(d.mCalibratedSerial, 0);
}

TEST_F(VhcCorrect, BuffersThatCannotBeAllocatedLeaveNoneAndReportOutOfMemory)
{
    TestVhc d;
    d.setSize(1000, 1000);
    {
        test::BigAllocFailure oom(1 << 20, 2);
        EXPECT_FALSE(d.initImageBuffers());
    }
    EXPECT_EQ(d.mDeviceStatus, VEXIL_OUT_OF_MEMORY);
    EXPECT_EQ(d.m_pImage, nullptr);
    EXPECT_EQ(d.m_pWorkBuf, nullptr);
    EXPECT_EQ(d.m_pRawImage, nullptr);
    EXPECT_TRUE(cap->contains("ERROR: CVhVhc::initGrabbing fail, VEXIL_OUT_OF_MEMORY"));
    EXPECT_TRUE(d.initImageBuffers());
}

TEST_F(VhcCorrect, DarkAndGainCorrection)
{
    struct Case {
        short raw;
        short dark;
        unsigned short gain;
        int gainAvg;
        double darkMean;
        int result;
    } const cases[] = {
        {0, -10, 100, 400, 0, 0},            // 0 stays 0, whatever its dark
        {4094, 94, 400, 400, 0, 4000},       // corrected
        {4095, 0, 400, 400, 100.7, 3995},    // saturated: 4095 - trunc(dark mean)
        {5000, 0, 400, 400, 100.7, 3995},
        {-3, 0, 400, 400, 0, 0},             // 0xFFFD read as signed
        {50, 60, 400, 400, 0, 0},            // below its dark
        {500, 10, 0, 400, 0, 0},             // gain 0
        {4000, 0, 100, 400, 100, 3995},      // above 4095 - mean
        {107, 100, 3, 400, 0, 933},          // (7 x 400) / 3, truncated
        {3000, 0, 1, 100000, 0, 4095},       // a product beyond 32 bits
        {3000, 0, 4000, -400, 0, 0},         // a negative result becomes 0
    };
    TestVhc d;
    calibrated(d, 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        d.m_pImage[0] = static_cast<unsigned short>(c.raw);
        d.m_pRawImage[0] = static_cast<unsigned short>(c.dark);
        d.mGainCor[0] = c.gain;
        d.mGainAvg = c.gainAvg;
        d.mDarkMean = c.darkMean;
        EXPECT_EQ(d.darkAndGainCorrect(reinterpret_cast<short*>(d.m_pImage), reinterpret_cast<short*>(d.m_pRawImage)),
                  1);
        EXPECT_EQ(static_cast<short>(d.m_pImage[0]), c.result);
    }

    // With dark mean 100 nothing ends above 3995.
    TestVhc e;
    calibrated(e, 64, 64);
    std::mt19937 rng(7);
    for (int i = 0; i < 64 * 64; ++i) {
        e.m_pImage[i] = static_cast<unsigned short>(rng());
        e.m_pRawImage[i] = static_cast<unsigned short>(rng() % 200);
        e.mGainCor[i] = static_cast<unsigned short>(rng() % 4096);
    }
    e.mDarkMean = 100;
    e.darkAndGainCorrect(reinterpret_cast<short*>(e.m_pImage), reinterpret_cast<short*>(e.m_pRawImage));
    EXPECT_LE(*std::max_element(e.m_pImage, e.m_pImage + 64 * 64), 3995);
}

// Floating-point traps as a host may enable them, for one scope.
struct FpTraps {
    FpTraps() { feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW); }
    ~FpTraps() { fedisableexcept(FE_ALL_EXCEPT); }
};

TEST_F(VhcCorrect, DarkAndGainCorrectionOfWholeFramesFollowsThePixelRule)
{
    // 61 x 7 (no multiple of eight) frames of every kind of pixel: 0, saturated, negative, below its
    // dark, gain 0, products on both sides of 2^24 for the larger gain averages, and three whose
    // quotient a float would round across an integer ((v - d) x gainAvg just past 2^24: 525 x 32767 /
    // 8759, 537 x 32767 / 21940, 2049 x 8191 / 9536); against the rule pixel by pixel in 64-bit
    // arithmetic.
    const int w = 61, h = 7, n = w * h;
    struct Case {
        long long gainAvg;
        double darkMean;
    } const cases[] = {{400, 100.4}, {4095, 0}, {32767, 0}, {0, 0}, {-400, 0}, {400, 5000}, {400, -40000}, {100000, 0}};
    std::mt19937 rng(5);
    TestVhc d;
    calibrated(d, w, h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gainAvg);
        std::vector<short> raw(n), dark(n);
        std::vector<unsigned short> gain(n);
        for (int i = 0; i < n; ++i) {
            const unsigned r = rng() % 16;
            const int v = r == 0 ? 0
                          : r == 1 ? 4095 + static_cast<int>(rng() % 100)
                          : r == 2 ? -static_cast<int>(rng() % 500)
                                   : static_cast<int>(rng() % 4095);
            raw[i] = static_cast<short>(v);
            dark[i] = static_cast<short>(r == 3 ? -static_cast<int>(rng() % 30000) : rng() % 300);
            gain[i] = static_cast<unsigned short>(r == 4 ? 0 : r == 5 ? 1 : rng() % 4096);
        }
        // Each alone among seven pixels of 0 in a run of eight.
        const int crafted[][3] = {{525, 0, 8759}, {537, 0, 21940}, {2049, 0, 9536}};
        for (int k = 0; k < 3; ++k) {
            std::fill_n(raw.begin() + 16 * (k + 1), 8, short{0});
            raw[16 * (k + 1) + 3] = static_cast<short>(crafted[k][0]);
            dark[16 * (k + 1) + 3] = static_cast<short>(crafted[k][1]);
            gain[16 * (k + 1) + 3] = static_cast<unsigned short>(crafted[k][2]);
        }
        std::copy(raw.begin(), raw.end(), reinterpret_cast<short*>(d.m_pImage));
        std::copy(dark.begin(), dark.end(), reinterpret_cast<short*>(d.m_pRawImage));
        std::copy(gain.begin(), gain.end(), d.mGainCor.get());
        d.mGainAvg = static_cast<int>(c.gainAvg);
        d.mDarkMean = c.darkMean;
        {
            // A gain of 0 divides nothing: no trap, whichever way the pixels go.
            FpTraps traps;
            d.darkAndGainCorrect(reinterpret_cast<short*>(d.m_pImage), reinterpret_cast<short*>(d.m_pRawImage));
        }
        const long long top = 4095 - static_cast<long long>(c.darkMean);
        int wrong = 0;
        for (int i = 0; i < n; ++i) {
            long long e = 0;
            if (raw[i] == 0)
                e = 0;
            else if (raw[i] >= 4095)
                e = top;
            else if (gain[i] != 0 && raw[i] > dark[i])
                e = (static_cast<long long>(raw[i]) - dark[i]) * c.gainAvg / gain[i];
            e = raw[i] == 0 || raw[i] >= 4095 ? e : e > top ? top : e < 0 ? 0 : e;
            wrong += static_cast<short>(d.m_pImage[i]) != static_cast<short>(e);
        }
        EXPECT_EQ(0, wrong);
    }
}

TEST_F(VhcCorrect, OlderChainRepairsBlemishesFromTheNearestCleanPixels)
{
    // W 6, H 5: rows 0 and H - 2, H - 1 and columns 0 and W - 2, W - 1 never give a value.
    TestVhc d;
    calibrated(d, 6, 5);
    fillRamp(d, 6, 5);
    auto mark = [&](int x, int y) { d.mBadPixelMap[y * 6 + x] = 1; };
    mark(2, 0); // no up; down (2,1), left (1,0), right (3,0)
    mark(2, 2); // up (2,1), left (1,2), right (3,2); down stops at row H - 3 = 2
    mark(0, 1); // down (0,2), right (1,1) only
    d.m_pImage[3 * 6 + 1] = 0; // (1,3) is 0: it does not count
    mark(2, 3); // up: (2,2) repaired just before; left (1,3) is 0; right (3,3); no down
    d.mBlemishMap.reset(new unsigned char[30]);
    std::copy_n(d.mBadPixelMap.get(), 30, d.mBlemishMap.get());
    d.removeBlemishes(reinterpret_cast<short*>(d.m_pImage));
    EXPECT_EQ(px(d, 6, 2, 0), (103 + 2 + 4) / 3);
    const int repaired22 = (103 + 202 + 204) / 3;
    EXPECT_EQ(px(d, 6, 2, 2), repaired22);
    EXPECT_EQ(px(d, 6, 0, 1), (201 + 102) / 2);
    EXPECT_EQ(px(d, 6, 2, 3), (repaired22 + 304) / 2);
    EXPECT_EQ(std::count(d.mBlemishMap.get(), d.mBlemishMap.get() + 30, 1), 0);

    // Nothing clean in reach: the pixel becomes 0 and stays marked.
    TestVhc e;
    calibrated(e, 4, 4);
    fillRamp(e, 4, 4);
    e.mBlemishMap.reset(new unsigned char[16]);
    std::fill_n(e.mBlemishMap.get(), 16, 1);
    e.removeBlemishes(reinterpret_cast<short*>(e.m_pImage));
    EXPECT_EQ(std::count(e.m_pImage, e.m_pImage + 16, 0), 16);
    EXPECT_EQ(std::count(e.mBlemishMap.get(), e.mBlemishMap.get() + 16, 1), 16);
}

TEST_F(VhcCorrect, OlderChainRemovesListedLinesAndCropsToTheBorders)
{
    TestVhc d;
    calibrated(d, 10, 8);
    fillRamp(d, 10, 8);
    d.mLines.rows = {5, 6}; // adjacent: both go
    d.mLines.cols = {2};
    d.mBorders = imgt::Rect(1, 1, 9, 7); // right and bottom edges at the raw size
    SIZE size{10, 8};
    d.cropAndInterpolateOld(size);
    // Borders shrink once by the listed counts: 8 x 5 from (1, 1) of the remaining 9 x 6.
    EXPECT_EQ(size.cx, 8);
    EXPECT_EQ(size.cy, 5);
    EXPECT_EQ(d.mode(0).nCalWidth, 8);
    EXPECT_EQ(d.mode(0).nCalHeight, 5);
    const std::vector<int> rows = {1, 2, 3, 4, 7};
    const std::vector<int> cols = {1, 3, 4, 5, 6, 7, 8, 9};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(px(d, 8, x, y), 100 * rows[y] + cols[x] + 1) << x << "," << y;
    EXPECT_FALSE(d.mReduceBorders);
    EXPECT_TRUE(cap->contains("removing row 6"));

    // Borders beyond the image are cut to it.
    TestVhc e;
    calibrated(e, 6, 4);
    fillRamp(e, 6, 4);
    e.mBorders = imgt::Rect(2, 1, 50, 50);
    SIZE s2{6, 4};
    e.cropAndInterpolateOld(s2);
    EXPECT_EQ(s2.cx, 4);
    EXPECT_EQ(s2.cy, 3);
    EXPECT_EQ(px(e, 4, 0, 0), 103);
}

TEST_F(VhcCorrect, ImageBoundaryOfEightInBothChains)
{
    for (int method : {1, 2}) {
        SCOPED_TRACE(method);
        setup("Image4BBoundary = 1\nPeakFilterEnabled = 0\nDEzUseMedian = 0\nInterpolationMethod = " +
              std::to_string(method) + "\n");
        TestVhc d;
        calibrated(d, 1010, 1010);
        fillRamp(d, 1010, 1010);
        d.mBorders = imgt::Rect(3, 2, 1001, 1003);
        d.mCameraVersion.setFpgaVer("90");
        SIZE size{1010, 1010};
        EXPECT_EQ(d.calibrateImage(size), 1);
        EXPECT_EQ(size.cx, 1000);
        EXPECT_EQ(size.cy, 1000);
        EXPECT_EQ(d.mode(0).nCalWidth, 1000);
        EXPECT_EQ(px(d, 1000, 0, 0), 100 * 2 + 3 + 1);
        EXPECT_EQ(px(d, 1000, 10, 30), 100 * 32 + 13 + 1);
        // Only the current chain marks the sensor as an HD sensor of the S0 kind.
        EXPECT_EQ(d.mCameraVersion.getFpgaVerStr(), method == 1 ? "12" : "90");
    }
}

TEST_F(VhcCorrect, CurrentChainRemovesLinesAndRepairsBadPixels)
{
    setup("PeakFilterEnabled = 0\nDEzUseMedian = 0\n");
    TestVhc d;
    calibrated(d, 12, 10);
    std::fill_n(d.m_pImage, 120, 1000);
    d.m_pImage[4 * 12 + 5] = 3000;
    d.mBadPixelMap[4 * 12 + 5] = 1;
    for (int x = 0; x < 12; ++x)
        d.m_pImage[7 * 12 + x] = 4000; // a listed bad row
    d.mLines.rows = {7};
    d.mLines.cols = {0};
    SIZE size{12, 10};
    d.cropAndInterpolate(size);
    EXPECT_EQ(size.cx, 11);
    EXPECT_EQ(size.cy, 9);
    EXPECT_EQ(std::count(d.m_pImage, d.m_pImage + 99, 1000), 99);
    EXPECT_TRUE(cap->contains("Remove rows: Count: 1: 7."));
    // The device's map is its own again for the next frame.
    EXPECT_EQ(d.mBadPixelMap[4 * 12 + 5], 1);
}

TEST_F(VhcCorrect, CalibratedImagePathReplacesTheFrameOnlyWhenItLoads)
{
    const std::string tif = file("calibrated.tif");
    setup("PeakFilterEnabled = 0\nCalibratedImagePath = " + tif + "\n");
    TestVhc d;
    calibrated(d, 8, 6);
    fillRamp(d, 8, 6);
    d.mBorders = imgt::Rect(1, 1, 6, 4);
    SIZE size{8, 6};
    d.cropAndInterpolate(size);
    EXPECT_TRUE(cap->contains("Error: "));
    EXPECT_TRUE(cap->contains(" when loading: " + tif + "."));
    EXPECT_EQ(size.cx, 6);
    EXPECT_EQ(px(d, 6, 0, 0), 102);

    // A loaded image is corrected instead, without the sensor's bad pixels, lines or borders.
    imgt::ImageT2<unsigned short> img(20, 10, imgt::InitValue<unsigned short>(1234, true));
    ASSERT_EQ(imgt::io::saveImg(img, tif), imgt::io::Ok);
    TestVhc e;
    calibrated(e, 8, 6);
    e.mLines.rows = {2};
    e.mBorders = imgt::Rect(1, 1, 6, 4);
    SIZE s2{8, 6};
    e.cropAndInterpolate(s2);
    EXPECT_EQ(s2.cx, 20);
    EXPECT_EQ(s2.cy, 10);
    EXPECT_EQ(std::count(e.m_pImage, e.m_pImage + 200, 1234), 200);
    EXPECT_TRUE(e.mLines.rows.empty());
    EXPECT_EQ(e.mBorders, imgt::Rect(0, 0, 20, 10));
    EXPECT_TRUE(cap->contains("Loaded calibrated image: " + tif + "."));
}

TEST_F(VhcCorrect, TestImagesLoadOrLeaveTheImageEmpty)
{
    const std::string tif = file("test.tif");
    ASSERT_EQ(imgt::io::saveImg(imgt::ImageT2<unsigned short>(20, 10, imgt::InitValue<unsigned short>(7, true)), tif),
              imgt::io::Ok);
    imgt::ImageT2<unsigned short> img(3, 3);
    detail::tryLoadImage(img, "");
    EXPECT_EQ(img.w(), 3);
    detail::tryLoadImage(img, tif);
    EXPECT_EQ(img.w(), 20);
    EXPECT_TRUE(cap->contains("Loaded img: ("));
    detail::tryLoadImage(img, file("none.tif"));
    EXPECT_TRUE(img.isEmpty());
    EXPECT_TRUE(cap->contains(" when loading: " + file("none.tif") + "."));
}

TEST_F(VhcCorrect, ImageAndBadMapAreCutToTheirCommonSize)
{
    imgt::ImageT2<unsigned short> img(10, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x)
            img.at(x, y) = static_cast<unsigned short>(100 * y + x);
    imgt::ImageT2<unsigned char> map(8, 10, imgt::InitValue<unsigned char>(0, true));
    map.at(7, 9) = 1;
    map.at(7, 7) = 1;
    CVhVhc::unifyImageAndBadmapSizes(img, map);
    EXPECT_EQ(img.w(), 8);
    EXPECT_EQ(img.h(), 8);
    EXPECT_EQ(map.h(), 8);
    EXPECT_EQ(img.origin()[7 * 8 + 7], 707); // compact: row length 8
    EXPECT_EQ(map.origin()[7 * 8 + 7], 1);
    EXPECT_TRUE(cap->contains("img/badMap size mismatch: "));
    EXPECT_TRUE(cap->contains(", cropping both to: "));
}

TEST_F(VhcCorrect, SmartMedianPullsASpikeToItsNeighboursMean)
{
    TestVhc d;
    std::vector<unsigned short> img(25, 200);
    img[12] = 1200;
    d.smartMedianFilter(img.data(), 5, 5);
    // The spike deviates by 1200 - 2800 / 9 = 889 >= td: it becomes its 3 x 3 mean; its neighbours
    // have eight similar pixels and stay.
    EXPECT_EQ(img[12], 311);
    EXPECT_EQ(std::count(img.begin(), img.end(), 200), 24);

    // Settings of 0 or below act as 1.
    std::mt19937 rng(3);
    std::vector<unsigned short> a(40 * 30);
    for (auto& v : a)
        v = static_cast<unsigned short>(rng() % 4096);
    std::vector<unsigned short> b = a;
    setup("MedianSimilarity = 0\nMedianTD = -3\n");
    d.smartMedianFilter(a.data(), 40, 30);
    setup("MedianSimilarity = 1\nMedianTD = 1\n");
    d.smartMedianFilter(b.data(), 40, 30);
    EXPECT_EQ(a, b);
}

TEST_F(VhcCorrect, SwitchesOfTheChainByIniAndSensor)
{
    struct Case {
        const char* ini;
        const char* fpga;
        int requested;
        bool median;
        int divisible;
        int forced;
        int binning;
    } const cases[] = {
        {"", "90", 0, true, 1, 0, 2},
        {"", "EA", 0, false, 1, 0, 1}, // HD: its own median switch, binning as requested
        {"", "12", 2, false, 1, 0, 2},
        {"DEzUseMedianHd = 1\nDEzUseMedian = 0\n", "EA", 3, true, 1, 0, 1},
        {"DEzBinning = 1\nImage4BBoundary = 1\n", "90", 0, true, 8, 1, 1},
        {"DEzBinning = 3\nDEzUseMedian = 0\n", "90", 0, false, 1, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + c.fpga);
        setup(c.ini);
        TestVhc d;
        d.mCameraVersion.setFpgaVer(c.fpga);
        d.mRequestedBinning = c.requested;
        EXPECT_EQ(d.isSmartMedianFilterEnabled(), c.median);
        EXPECT_EQ(d.getFinalImageSizeDivisible(), c.divisible);
        EXPECT_EQ(d.getForcedBinning(), c.forced);
        EXPECT_EQ(d.getPreprcBinning(), c.binning);
    }
}

TEST_F(VhcCorrect, DebugDumpsOfEachStepGoToTheImagesFolder)
{
    // After the current chain the sensor counts as HD: its median switch decides.
    setup("PeakFilterEnabled = 0\nDEzUseMedianHd = 1\n", "[PREPRC]\nDebugLevel = 1\n");
    TestVhc d;
    calibrated(d, 16, 12);
    fillRamp(d, 16, 12);
    SIZE size{16, 12};
    d.calibrateImage(size);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(imgDir()))
        names.push_back(e.path().filename().string().substr(10));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"_DALLOW_crop+lines+blemishes.tif", "_DALLOW_gain+offset.tif",
                                               "_DALLOW_median.tif"}));
}

} // namespace
} // namespace vexil::vhc
