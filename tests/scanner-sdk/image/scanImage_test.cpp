/*
 * Checks the 16-bit scan image and the float work image through their files: the name's ending
 * chooses raw or TIFF, raw files keep pixels bit for bit behind a 512-byte head, and TIFF files
 * hold 16-bit samples. Round trips save from one object and load into another. The global
 * gResolution is set before a save, which writes the matching resolution into the file. The last
 * tests cover clamping, reshaping in place and MigrationImage, which splits one source line into
 * two rows.
 */
#include "scanner-sdk/image/scanImage.h"

#include "imageFixture.h"

#include "scanner-sdk/image/tiffImage.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using vexil::test::PipelineTest;
using vexil::test::readFile;
using vexil::test::writeFile;

// Returns the n-th 32-bit number of the head, in the byte order of the machine. memcpy avoids a
// misaligned read; bytes must hold at least 4 * n + 4 bytes, which is not checked here.
int32_t headField(const std::string& bytes, int n)
{
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + 4 * n, 4);
    return v;
}

// Neighbouring pixels differ by 7 and the first is 3, not 0, so shifted or lost pixels show up in
// a comparison. Values wrap at 65536, after 9362 pixels.
void fillRamp(TGrayImage<uint16_t>& img)
{
    for (int32_t i = 0; i < img.fGetCount(); ++i)
        img.Pixels()[i] = uint16_t(i * 7 + 3);
}

using ScanImageTest = PipelineTest;

TEST_F(ScanImageTest, ExtensionChoosesTheFormat)
{
    TScanImage img(4, 2);
    struct Case {
        const char* name;
        bool taken;
    } cases[] = {{"a.TIF", true},   {"b.Tif", true},  {"c.raw", true}, {"d.RAW", true},
                 {"e.tiff", false}, {"f.png", false}, {"raw", false},  {"tif", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(img.SaveToFile(c.name), c.taken) << c.name;
        EXPECT_EQ(std::filesystem::exists(c.name), c.taken) << c.name;
        TScanImage back(1, 1);
        EXPECT_EQ(back.LoadFromFile(c.name), c.taken) << c.name;
        // The width tells whether the load replaced the 1 x 1 image: 4 when the file was taken,
        // still 1 when it was refused.
        EXPECT_EQ(back.fGetWidth(), c.taken ? 4 : 1) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists("a.TIF.tmp"));
}

TEST_F(ScanImageTest, RawFileHasHeadPixelsAndPaddingToWholeBlocks)
{
    struct Case {
        int w, h;
        bool work;
        // Head plus pixels, rounded up to a multiple of 512: 6512 becomes 6656, while 16 x 16
        // gives exactly 1024 and needs no padding.
        size_t size;
        int32_t ticks;
        int mode;
    } cases[] = {
        {1000, 3, false, 6656, 55, 0}, // 512 + 6000 + 144
        {16, 16, false, 1024, 40, 1},
        {10, 10, true, 1024, 40, 1}, // floats: 512 + 400 + 112; other classes write 40
    };
    for (const auto& c : cases) {
        gResolution = c.mode;
        const std::string path = file("x.raw");
        if (c.work) {
            TWorkImage img(c.w, c.h);
            img.Pixels()[0] = 1.5f;
            ASSERT_TRUE(img.SaveToFile(path.c_str()));
        } else {
            TScanImage img(c.w, c.h);
            img.sampleTicks = c.ticks;
            fillRamp(img);
            ASSERT_TRUE(img.SaveToFile(path.c_str()));
        }
        const std::string bytes = readFile(path);
        ASSERT_EQ(bytes.size(), c.size) << c.w << "x" << c.h;
        EXPECT_EQ(headField(bytes, 0), c.w);
        EXPECT_EQ(headField(bytes, 1), c.h);
        EXPECT_EQ(headField(bytes, 2), c.ticks);
        EXPECT_EQ(headField(bytes, 3), c.mode ? 64 : 35);
        EXPECT_GE(bytes.find_first_not_of('\0', 16), 512u) << "head zero-filled";
        const size_t pixels = size_t(c.w * c.h) * (c.work ? 4 : 2);
        // When there is no padding the search starts at the end of the file and finds nothing, so
        // the check holds there too.
        EXPECT_EQ(bytes.find_first_not_of('\0', 512 + pixels), std::string::npos) << "padding zero-filled";
    }
}

TEST_F(ScanImageTest, RawLoadRestoresPixelsAndResolutionButNotTheTicks)
{
    TScanImage img(37, 5);
    img.sampleTicks = 77;
    fillRamp(img);
    gResolution = 1;
    ASSERT_TRUE(img.SaveToFile("s.raw"));

    TScanImage back(2, 2);
    back.sampleTicks = 40;
    ASSERT_TRUE(back.LoadFromFile("s.raw"));
    EXPECT_EQ(back.sampleTicks, 40);
    EXPECT_EQ(back.fGetWidth(), 37);
    EXPECT_EQ(back.fGetHeight(), 5);
    EXPECT_EQ(back.fGetResolution(), 64);
    EXPECT_EQ(std::memcmp(back.Pixels(), img.Pixels(), 37 * 5 * 2), 0);

    TWorkImage work(3, 2);
    // Raw files store floats as they are, so a negative fraction survives; -2.25 is exact in
    // binary and can be compared for equality.
    work.Pixels()[5] = -2.25f;
    ASSERT_TRUE(work.SaveToFile("w.raw"));
    TWorkImage workBack;
    ASSERT_TRUE(workBack.LoadFromFile("w.raw"));
    EXPECT_EQ(workBack.Pixels()[5], -2.25f);
}

TEST_F(ScanImageTest, BadRawFilesLeaveTheImageAsItWas)
{
    TScanImage good(8, 4);
    fillRamp(good);
    ASSERT_TRUE(good.SaveToFile("g.raw"));
    std::string bytes = readFile("g.raw");

    // 574 bytes: the cut removes the padding as well, because a file that lacks only padding would
    // still hold all pixels.
    std::string shortFile = bytes.substr(0, 512 + 8 * 4 * 2 - 2); // one pixel missing
    std::string negative = bytes;
    const int32_t minus = -8;
    std::memcpy(&negative[0], &minus, 4);
    std::string huge = bytes;
    // 100000 x 100000 is 10^10 pixels, which does not fit 32 bits, so the size check must not be
    // fooled by a wrapped product.
    const int32_t big = 100000;
    std::memcpy(&huge[0], &big, 4);
    std::memcpy(&huge[4], &big, 4);
    writeFile("short.raw", shortFile);
    writeFile("negative.raw", negative);
    writeFile("huge.raw", huge);
    writeFile("head.raw", bytes.substr(0, 10));

    vexil::test::SysLogCapture log;
    for (const char* name : {"short.raw", "negative.raw", "huge.raw", "head.raw", "missing.raw", "nothing.tif"}) {
        TScanImage img(3, 3);
        img.Pixels()[4] = 99;
        EXPECT_FALSE(img.LoadFromFile(name)) << name;
        EXPECT_EQ(img.fGetWidth(), 3) << name;
        EXPECT_EQ(img.Pixels()[4], 99) << name;
    }
    EXPECT_TRUE(log.contains("do not fit the file"));
}

TEST_F(ScanImageTest, TiffCarriesPixelsTextsTicksAndTheModeResolution)
{
    TScanImage img(50, 7);
    fillRamp(img);
    img.sampleTicks = 44;
    img.SetModelText("gain 12 offset 3");
    img.SetMakeText("temperature line");
    gResolution = 1;
    ASSERT_TRUE(img.SaveToFile("scan.tif"));

    // Another mode than at saving, so the 64 below can only come from the file.
    gResolution = 0;
    TScanImage back;
    ASSERT_TRUE(back.LoadFromFile("scan.tif"));
    EXPECT_EQ(back.fGetWidth(), 50);
    EXPECT_EQ(back.fGetHeight(), 7);
    EXPECT_EQ(back.fGetResolution(), 64);
    EXPECT_EQ(back.sampleTicks, 44);
    EXPECT_STREQ(back.modelText, "gain 12 offset 3");
    EXPECT_STREQ(back.makeText, "temperature line");
    EXPECT_EQ(std::memcmp(back.Pixels(), img.Pixels(), 50 * 7 * 2), 0);

    // Other classes write description 0 and do not take it back.
    TLastImage last(3, 1);
    ASSERT_TRUE(last.SaveToFile("last.tif"));
    // Starts at -1 so that the 0 below must have been read from the file.
    int32_t w, h, r, description = -1;
    ASSERT_TRUE(TOOOTIFImage::GetDimension("last.tif", w, h, r, description));
    EXPECT_EQ(description, 0);
}

// Of a file with several pages: the last page's pixels, the first page's resolution and ticks.
TEST_F(ScanImageTest, TiffOfSeveralPagesGivesTheLastPixelsAndTheFirstNumbers)
{
    TIFF* t = TIFFOpen("pages.tif", "w");
    ASSERT_NE(t, nullptr);
    const struct {
        uint32_t w, h;
        double resolution;
        const char* description;
    } pages[] = {{4, 2, 300.0, "17"}, {3, 5, 150.0, "99"}};
    for (const auto& p : pages) {
        // Each page needs its whole tag set, because TIFFWriteDirectory starts the next page with
        // default tags.
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, p.resolution);
        TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, p.description);
        std::vector<uint16_t> px(p.w * p.h);
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = uint16_t(p.w * 1000 + i);
        // Without RowsPerStrip a page is a single strip, so strip 0 takes all of its samples.
        ASSERT_EQ(TIFFWriteEncodedStrip(t, 0, px.data(), tmsize_t(px.size() * 2)), tmsize_t(px.size() * 2));
        ASSERT_EQ(TIFFWriteDirectory(t), 1);
    }
    TIFFClose(t);
    TScanImage scan;
    TWorkImage work;
    ASSERT_TRUE(scan.LoadFromFile("pages.tif"));
    ASSERT_TRUE(work.LoadFromFile("pages.tif"));
    EXPECT_EQ(scan.fGetWidth(), 3);
    EXPECT_EQ(scan.fGetHeight(), 5);
    EXPECT_EQ(scan.fGetResolution(), 300);
    EXPECT_EQ(work.fGetResolution(), 300);
    EXPECT_EQ(scan.sampleTicks, 17);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(scan.Pixels()[i], 3000 + i) << i;
        EXPECT_EQ(work.Pixels()[i], float(3000 + i)) << i;
    }
}

TEST_F(ScanImageTest, FloatImagesAreTruncatedIntoTheSixteenBitRangeInTiff)
{
    TWorkImage img(5, 1);
    // One value for each edge: below the range, a fraction that rounding would turn into 13, above
    // the range, the largest value itself, and a fraction that rounding would turn into 1.
    const float in[5] = {-3.5f, 12.9f, 70000.0f, 65535.0f, 0.99f};
    std::memcpy(img.Pixels(), in, sizeof in);
    ASSERT_TRUE(img.SaveToFile("f.tif"));
    TWorkImage back;
    ASSERT_TRUE(back.LoadFromFile("f.tif"));
    const float expected[5] = {0, 12, 65535, 65535, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(back.Pixels()[i], expected[i]) << i;
    EXPECT_EQ(back.GetPixel(1, 0), 12);
    EXPECT_EQ(back.GetPixel(5, 0), 0); // outside
}

TEST_F(ScanImageTest, ClampBoundsEveryElement)
{
    TWorkImage img(4, 1);
    const float in[4] = {-3.5f, 70000.0f, 100.25f, 65535.0f};
    std::memcpy(img.Pixels(), in, sizeof in);
    img.Clamp(0, 65535);
    EXPECT_EQ(img.Pixels()[0], 0.0f);
    EXPECT_EQ(img.Pixels()[1], 65535.0f);
    EXPECT_EQ(img.Pixels()[2], 100.25f);
    EXPECT_EQ(img.Pixels()[3], 65535.0f);
}

TEST_F(ScanImageTest, ResizeReshapesInsideTheAllocationOnly)
{
    TWorkImage img(10, 10);
    float* pixels = img.Pixels();
    // 20 x 5 needs the same 100 elements as 10 x 10, so only the shape changes and the pointer
    // stays valid.
    EXPECT_TRUE(img.Resize(20, 5));
    EXPECT_EQ(img.fGetWidth(), 20);
    EXPECT_EQ(img.fGetCount(), 100);
    EXPECT_EQ(img.Pixels(), pixels);

    vexil::test::SysLogCapture log;
    // 110 elements exceed the 100 allocated. A refused size is logged and leaves the last accepted
    // shape.
    EXPECT_FALSE(img.Resize(11, 10));
    EXPECT_FALSE(img.Resize(-1, 4));
    EXPECT_EQ(img.fGetWidth(), 20);
    EXPECT_EQ(img.fGetHeight(), 5);
    EXPECT_EQ(log.count("ERR: Resize"), 2);

    // The global images hold their largest sizes.
    EXPECT_EQ(gRawImage->Capacity(), 3328 * 2216);
    EXPECT_EQ(gGeoImage->Capacity(), 1684 * 2216);
    EXPECT_EQ(gFinImage->Capacity(), 1628 * 2172);
    EXPECT_EQ(gMonImage->Capacity(), 0);
}

TEST(MigrationImage, SplitsEachOldLineIntoTwoRows)
{
    std::vector<uint16_t> src(7000);
    // Values from 1 to 4000, so neither the fill 0xABCD nor 0xFFFF can occur in the source. The
    // halves lie 3496 words apart, not a multiple of 4000, so swapping them would be noticed.
    for (int i = 0; i < 7000; ++i)
        src[size_t(i)] = uint16_t(i % 4000 + 1);
    // The first word of the tail goes to the first row; the second row gets it plus one, not
    // src[6991], which holds 2992.
    src[6990] = 17;
    std::vector<uint16_t> dst(2 * 3328, 0xABCD);
    MigrationImage(dst.data(), src.data(), 1);
    const uint16_t* a = dst.data();
    const uint16_t* b = a + 3328;
    EXPECT_EQ(a[0], 17);
    EXPECT_EQ(b[0], 18);
    EXPECT_EQ(a[1], 0xFFFF);
    EXPECT_EQ(b[1], 0xFFFF);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a[2 + k], src[size_t(6992 + k)]);
        EXPECT_EQ(b[2 + k], src[size_t(6996 + k)]);
    }
    EXPECT_EQ(a[6], 0xABCD); // words 6-9 and past 3321 are not written
    EXPECT_EQ(a[3322], 0xABCD);
    for (int k = 0; k < 3312; ++k) {
        // 3312 pixels fill words 10 to 3321 of each row, from source word 0 for the first and 3496
        // for the second.
        ASSERT_EQ(a[10 + k], src[size_t(k)]) << k;
        ASSERT_EQ(b[10 + k], src[size_t(3496 + k)]) << k;
    }
}

} // namespace
