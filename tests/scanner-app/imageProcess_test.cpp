/*
 * Checks the pixel routines on small arrays whose results can be worked out by hand, then the TIFF
 * and JPEG routines on files in a test folder. The lookup-table tests use 65536 entries, one for
 * each 16-bit sample value, and the median filter is compared with a slow reference written out
 * here. The TIFF tests write a file or craft a broken one, then check return codes, sizes and what
 * is left on disk after a failure.
 */
#include "scanner-app/imageProcess.h"

#include "platform/glimtra/glimtra.h"
#include "support/CraftedTiff.h"
#include "support/FileSizeLimit.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

namespace {

using ribbex::ImageProcess;
using ribbex::IpPoint;
using ribbex::IpSize;

TEST(ImageProcessTest, ScalesSixteenToTwelveBits)
{
    // With 0 as the last argument the range comes from the data: minimum 1000, maximum 5095, a
    // span of exactly 4095. The scaling then only subtracts 1000, so 3047 becomes 2047.
    std::vector<uint16_t> img{1000, 5095, 3047, 2000};
    ASSERT_TRUE(ImageProcess::IpScaleImage16to12(img.data(), 4, 0));
    EXPECT_EQ(img, (std::vector<uint16_t>{0, 4095, 2047, 1000}));

    std::vector<uint16_t> low{0, 17, 4095};
    ImageProcess::IpScaleImage16to12(low.data(), 3, 0);
    EXPECT_EQ(low, (std::vector<uint16_t>{0, 17, 4095}));

    // A given maximum uses minimum 0; samples above it stay on the top of the scale.
    std::vector<uint16_t> given{0, 8190, 4095, 9000};
    ImageProcess::IpScaleImage16to12(given.data(), 4, 8190);
    // 8190 is twice 4095, so samples are halved and truncated: 4095 gives 2047.5, stored as 2047.
    EXPECT_EQ(given, (std::vector<uint16_t>{0, 4095, 2047, 4095}));

    // A flat image above 4095 stretches over one more level.
    std::vector<uint16_t> lut(65536);
    ImageProcess::IpCalc16to12Lut(lut.data(), 5000, 5000);
    EXPECT_EQ(lut[5000], 0);
    EXPECT_EQ(lut[5001], 4095);
}

TEST(ImageProcessTest, TwelveToEightBitsAndInversion)
{
    // Each result is the sample divided by 16 without rounding: 15 gives 0, 16 gives 1 and 4095
    // gives 255.
    const std::vector<uint16_t> img{4095, 15, 16, 2048};
    std::vector<uint8_t> out(4);
    ImageProcess::IpScaleImage12To8(img.data(), 4, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 0, 1, 128}));

    // Inversion is relative to the largest sample present, not to 65535: with a maximum of 200, 10
    // becomes 190 and 200 becomes 0.
    std::vector<uint16_t> inv{10, 200, 50};
    ImageProcess::IpInvert16(inv.data(), 3);
    EXPECT_EQ(inv, (std::vector<uint16_t>{190, 0, 150}));
}

TEST(ImageProcessTest, LogarithmicTableFlattensItsLastTwentyEntries)
{
    std::vector<uint16_t> lut(65536);
    ImageProcess::IpCalcLogLut16(lut.data(), 65535);
    EXPECT_EQ(lut[0], 0);
    EXPECT_TRUE(std::is_sorted(lut.begin(), lut.end()));
    EXPECT_EQ(*std::max_element(lut.begin(), lut.end()), lut[65515]);
    for (int i = 65516; i <= 65535; ++i)
        EXPECT_EQ(lut[i], lut[65515]) << i;
    EXPECT_EQ(lut[65515], 65532); // trunc(65535 ln(65535/20) / ln(65555/20))
}

TEST(ImageProcessTest, ContrastTableRampsAroundTheMiddle)
{
    std::vector<uint16_t> lut(65536);
    ASSERT_TRUE(ImageProcess::IpCalcPolygonLut16(lut.data(), 3.0));
    EXPECT_EQ(lut[0], 0);
    EXPECT_EQ(lut[21846], 0);
    // A contrast of 3 gives three output levels per input level: entry 21847 is 3 and entry 43689
    // is 3 * 21843 = 65529. The next entry goes straight to 65535 rather than 65532.
    for (int k = 21847; k <= 43689; ++k)
        ASSERT_EQ(lut[k], 3 * (k - 21846)) << k;
    EXPECT_EQ(lut[43690], 65535);
    EXPECT_EQ(lut[65535], 65535);
    EXPECT_FALSE(ImageProcess::IpCalcPolygonLut16(lut.data(), 0.0));
}

TEST(ImageProcessTest, RegionExtremesAndHistogram)
{
    // 4 x 3, the region (1,1) 2 x 2 holds 0, 7, 9, 7.
    const std::vector<uint16_t> img{1, 2, 3, 4, 5, 0, 7, 8, 9, 9, 7, 11};
    uint16_t lo = 0, hi = 0;
    ImageProcess::IpGetMinMaxROI(img.data(), {4, 3}, {1, 1}, {2, 2}, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 9);
    // A region of width 0 has no samples, so the low value ends up above the high one. A caller
    // cannot take lo <= hi for granted.
    ImageProcess::IpGetMinMaxROI(img.data(), {4, 3}, {1, 1}, {0, 2}, &lo, &hi);
    EXPECT_EQ(lo, 65535);
    EXPECT_EQ(hi, 0);

    // One slot for each value from 0 to the maximum 9; the -1 shows that hist[0] really is
    // written. Counts are divided by the three nonzero samples, which gives 7 a share of 2/3.
    std::vector<double> hist(10, -1);
    ImageProcess::IpGetHistROI(img.data(), {4, 3}, {1, 1}, {2, 2}, 9, true, hist.data());
    EXPECT_DOUBLE_EQ(hist[0], 0.0); // zero samples are not counted
    EXPECT_DOUBLE_EQ(hist[7], 2.0 / 3);
    EXPECT_DOUBLE_EQ(hist[9], 1.0 / 3);
}

TEST(ImageProcessTest, PercentileWindow)
{
    // 10 x 10, values 1..100 once each.
    std::vector<uint16_t> img(100);
    for (int i = 0; i < 100; ++i)
        img[i] = static_cast<uint16_t>(i + 1);
    int lo = -1, hi = -1;
    ASSERT_TRUE(ImageProcess::IpGetMinMaxByPctROI16(img.data(), {10, 10}, {0, 0}, {10, 10}, 0.45, 0.000001, &lo, &hi, 1));
    // Each value holds 1 percent of the samples, so the running share reaches 0.45 at the value
    // 45.
    EXPECT_EQ(lo, 45);
    EXPECT_EQ(hi, 99); // the walk down starts at R - skip

    // Region maximum of 3: no histogram, 0 to 3.
    std::vector<uint16_t> dim(16, 3);
    ImageProcess::IpGetMinMaxByPctROI16(dim.data(), {4, 4}, {0, 0}, {4, 4}, 0.45, 0.1, &lo, &hi, 1);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 3);

    // An empty region (an image of 100 x 100 or less in the app) leaves the low value at 0.
    ImageProcess::IpGetMinMaxByPctROI16(img.data(), {10, 10}, {50, 50}, {-90, -90}, 0.45, 0.000001, &lo, &hi, 1);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 0);
}

// The correction as defined, sample by sample.
std::vector<uint16_t> smartMedianReference(const std::vector<uint16_t>& in, int w, int h)
{
    // Results go to a second buffer so that each window sees the original samples, not neighbours
    // already corrected.
    std::vector<uint16_t> out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint16_t v = in[x + y * w];
            uint32_t sum = 0, n = 0, eq = 0;
            // The window is clipped at the borders, so n has to be counted: a corner of a 5 x 5
            // image has 4 samples instead of 9.
            for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, h - 1); ++yy)
                for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, w - 1); ++xx) {
                    sum += in[xx + yy * w];
                    eq += in[xx + yy * w] == v;
                    ++n;
                }
            // The sample counts itself in eq, so at least four neighbours must match for it to
            // stay. A corner window has at most 4 samples and takes the truncated mean.
            out[x + y * w] = eq >= 5 ? v : static_cast<uint16_t>(sum / n);
        }
    return out;
}

TEST(ImageProcessTest, SmartMedianFilter)
{
    std::vector<uint16_t> flat(5 * 4, 700);
    ImageProcess::smartMedianFilter(flat.data(), 5, 4);
    EXPECT_EQ(flat, std::vector<uint16_t>(20, 700));

    std::vector<uint16_t> spot(5 * 5, 100);
    spot[12] = 1000;
    ImageProcess::smartMedianFilter(spot.data(), 5, 5);
    // Only one of the nine samples is 1000, so the spot takes the mean 1800 / 9 = 200. The
    // corner's window does not reach the spot.
    EXPECT_EQ(spot[12], (8 * 100 + 1000) / 9);
    EXPECT_EQ(spot[0], 100);

    // Few levels so that both branches and every border occur; odd sizes and single rows too.
    std::mt19937 rng(7);
    // The fixed seed makes the run repeatable. In the 1 x 9 and 9 x 1 images a window holds at
    // most three samples, so only the mean branch can run there.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{37, 23}, {1, 9}, {9, 1}, {2, 2}, {64, 3}}) {
        std::vector<uint16_t> img(static_cast<size_t>(w) * h);
        for (auto& v : img)
            v = static_cast<uint16_t>(rng() % 3 * 20000);
        const auto expected = smartMedianReference(img, w, h);
        ImageProcess::smartMedianFilter(img.data(), w, h);
        EXPECT_EQ(img, expected) << w << " x " << h;
    }
}

class ImageFilesTest : public vexil::test::TempDirTest {};

TEST_F(ImageFilesTest, SixteenBitTiffRoundTrip)
{
    std::vector<uint16_t> img(7 * 5);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<uint16_t>(i * 1000);
    ASSERT_EQ(ImageProcess::WriteTiff16(img.data(), file("a.tif"), 7, 5), 0);
    int w = -1, h = -1;
    auto back = ImageProcess::ReadTiffFile16(file("a.tif"), &w, &h);
    ASSERT_TRUE(back);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 5);
    EXPECT_TRUE(std::equal(img.begin(), img.end(), back.get()));

    EXPECT_EQ(ImageProcess::WriteTiff16(img.data(), file("no/such/dir/a.tif"), 7, 5), 1);
}

TEST_F(ImageFilesTest, FailedWriteLeavesNoTruncatedImage)
{
    std::vector<uint16_t> img(256 * 256, 7);
    {
        // The pixels need 256 * 256 * 2 = 131072 bytes, far above the limit of 4096. The limit
        // ends with the block, before the test looks for the file.
        vexil::test::FileSizeLimit full(4096);
        EXPECT_EQ(ImageProcess::WriteTiff16(img.data(), file("full.tif"), 256, 256), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(file("full.tif")));
}

TEST_F(ImageFilesTest, ReadRefusesWhatIsNoSixteenBitGreyTiff)
{
    std::vector<uint8_t> bytes(12, 9);
    ASSERT_EQ(ImageProcess::WriteTiff8(bytes.data(), file("b8.tif"), 4, 3), 0);
    vexil::test::writeFile(file("junk.tif"), "not a tiff at all");
    for (const std::string name : {"b8.tif", "junk.tif", "missing.tif"}) {
        // Starting from -1 shows that a refused read sets both sizes to 0 itself instead of
        // leaving them alone.
        int w = -1, h = -1;
        EXPECT_FALSE(ImageProcess::ReadTiffFile16(file(name), &w, &h)) << name;
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}

TEST_F(ImageFilesTest, ReadStopsAtTruncatedStrips)
{
    std::vector<uint16_t> img(64 * 64, 1234);
    ASSERT_EQ(ImageProcess::WriteTiff16(img.data(), file("t.tif"), 64, 64), 0);
    // Cut the strip short: the file claims more pixels than it holds.
    std::filesystem::resize_file(file("t.tif"), 3000);
    int w = -1, h = -1;
    EXPECT_FALSE(ImageProcess::ReadTiffFile16(file("t.tif"), &w, &h));
    EXPECT_EQ(w, 0);
}

TEST_F(ImageFilesTest, ReadRefusesPagesTheFileCannotHold)
{
    // Uncompressed: more samples than bytes in the file; compressed: beyond the sanity bound.
    const struct {
        uint32_t w, h;
        uint16_t compression;
    } cases[] = {{10000, 10000, COMPRESSION_NONE},
                 {64, 64, COMPRESSION_NONE},
                 {20000, 20000, COMPRESSION_LZW},
                 {8192, 8193, COMPRESSION_LZW}}; // one row above 2^26 pixels
    for (const auto& c : cases) {
        vexil::test::writeFile(file("crafted.tif"), vexil::test::craftedTiff16(c.w, c.h, c.compression));
        // A new capture for each case keeps messages of earlier cases out of the count.
        vexil::test::SysLogCapture log;
        int w = -1, h = -1;
        EXPECT_FALSE(ImageProcess::ReadTiffFile16(file("crafted.tif"), &w, &h)) << c.w;
        EXPECT_EQ(w, 0);
        EXPECT_EQ(log.count("cannot come from the file"), 1) << c.w;
    }
}

TEST_F(ImageFilesTest, HeaderAndTwelveBitJpeg)
{
    BITMAPINFOHEADER hdr{};
    hdr.biWidth = 99;
    ImageProcess::IpInitBmInfoHdr(&hdr);
    EXPECT_EQ(hdr.biSize, 80u);
    EXPECT_EQ(hdr.biWidth, 0);
    EXPECT_EQ(hdr.biPlanes, 1);
    EXPECT_EQ(hdr.biBitCount, 8);
    EXPECT_EQ(hdr.biClrUsed, 256u);

    std::vector<uint16_t> img(32 * 16);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<uint16_t>(i * 8 % 4096);
    ASSERT_EQ(ImageProcess::writeJPEG12(img.data(), {32, 16}, file("a.jpg"), 80), 0);
    const std::string jpeg = vexil::test::readFile(file("a.jpg"));
    // The bytes below are indexed directly, so an empty file has to stop the test here. FF D8 is
    // the marker that starts a JPEG.
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    EXPECT_NE(ImageProcess::writeJPEG12(img.data(), {32, 16}, file("no/dir/a.jpg"), 80), 0);
}

TEST_F(ImageFilesTest, DisplayImageAndEightBitFile)
{
    const std::vector<uint8_t> px{1, 2, 3, 4, 5, 6};
    const auto d = ImageProcess::MakeDispImage(px.data(), 3, 2);
    EXPECT_EQ(d.width, 3);
    EXPECT_EQ(d.height, 2);
    EXPECT_EQ(d.pixels, px);
    EXPECT_EQ(ImageProcess::MakeTiffFile8(px.data(), file("d.tif"), 3, 2), 0);
    // The tag is read through libtiff directly because ReadTiffFile16 refuses 8-bit files.
    TIFF* t = TIFFOpen(file("d.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t bits = 0;
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(bits, 8);
    TIFFClose(t);
}

} // namespace
