/*
 * Checks TOOOTIFImage against libtiff itself: a file it saves is opened with plain libtiff calls
 * to see the tags, and files made by libtiff or byte by byte are loaded through it. A load goes
 * through all pages and keeps the last page's pixels, with the description of the first; when it
 * fails, the image stays as it was. Refused sizes, texts cut to their fields and the process-wide
 * libtiff warning handler have their own tests.
 */
#include "scanner-sdk/image/tiffImage.h"

#include "support/CraftedTiff.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using vexil::test::TempDirTest;

// Filled from brace lists in this order, so a new field belongs at the end. A null text leaves its
// tag out of the file.
struct Page {
    uint32_t w, h;
    uint16_t bits = 16;
    const char* description = nullptr;
    const char* model = nullptr;
    uint16_t base = 0;
    uint32_t rowsPerStrip = 0; // 0: the whole page
    uint16_t compression = COMPRESSION_NONE;
};

// A file written with libtiff alone: one page per entry, samples base + index.
void writePages(const std::string& path, const std::vector<Page>& pages)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (const Page& p : pages) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip ? p.rowsPerStrip : p.h);
        TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
        if (p.description)
            TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, p.description);
        if (p.model)
            TIFFSetField(t, TIFFTAG_MODEL, p.model);
        // The row size follows from the width, bits and samples set above, so those tags must come
        // first.
        std::vector<uint8_t> row(TIFFScanlineSize(t));
        for (uint32_t y = 0; y < p.h; ++y) {
            for (uint32_t x = 0; x < p.w; ++x) {
                // Counts on from base across rows: with base 500 and width 7 the last sample of a
                // 6-row page is 541. An 8-bit page keeps the low byte only.
                const uint16_t v = uint16_t(p.base + y * p.w + x);
                if (p.bits == 16)
                    std::memcpy(&row[2 * x], &v, 2);
                else
                    row[x] = uint8_t(v);
            }
            // Rows go in from top to bottom, as compressed strips can only be written in sequence.
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        ASSERT_EQ(TIFFWriteDirectory(t), 1);
    }
    TIFFClose(t);
}

// A 3 x 2 16-bit file built byte by byte with one IFD entry of a tag libtiff does not know, which
// makes libtiff warn when it reads the directory.
std::string fileWithUnknownTag()
{
    // The length is given because the text ends in a zero byte. II means little-endian, and the
    // helpers below append numbers as the machine holds them, so this needs a little-endian
    // machine.
    std::string f("II*\0", 4);
    const auto u16 = [&](uint16_t v) { f.append(reinterpret_cast<const char*>(&v), 2); };
    const auto u32 = [&](uint32_t v) { f.append(reinterpret_cast<const char*>(&v), 4); };
    u32(8);
    // Pairs of tag and value, in ascending order of tags as TIFF requires. The 0 for tag 273, the
    // strip offset, is replaced by dataAt; 65000 is the unknown tag.
    const uint16_t entries[][2] = {{256, 3}, {257, 2}, {258, 16}, {259, 1},  {262, 1},
                                   {273, 0}, {277, 1}, {278, 2},  {279, 12}, {65000, 7}};
    // Head 8, entry count 2, ten entries of 12 bytes and the 4-byte link to a next directory: the
    // samples start at 134. Another entry must be counted here and in the u16 below.
    const uint32_t dataAt = 8 + 2 + 10 * 12 + 4;
    u16(10);
    for (const auto& e : entries) {
        u16(e[0]);
        u16(3); // SHORT
        u32(1);
        // The value field is 4 bytes wide; in little-endian order a SHORT lies in its first two,
        // so writing 32 bits puts it in place.
        u32(e[0] == 273 ? dataAt : e[1]);
    }
    u32(0);
    for (uint16_t v = 1; v <= 6; ++v)
        u16(v);
    return f;
}

using TiffImageTest = TempDirTest;

TEST_F(TiffImageTest, WritesTheFixedTagSetAndReadsItBack)
{
    TOOOTIFImage img(6, 70); // more than two strips of 32 rows
    for (int i = 0; i < 6 * 70; ++i)
        img.Pixels()[i] = uint16_t(60000 + i);
    // A resolution of 0 is not written: the save puts 100 into the image and into the file.
    img.image.resolution = 0;
    img.description = 40;
    img.SetModelText("");
    const time_t before = std::time(nullptr);
    ASSERT_TRUE(img.SaveToFile(file("a.tif").c_str()));
    EXPECT_EQ(img.image.resolution, 100);

    TIFF* t = TIFFOpen(file("a.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    const char* text = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_MODEL, &text), 1);
    EXPECT_STREQ(text, "Caskor Dental"); // empty model: the built-in name
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_MAKE, &text), 1);
    EXPECT_STREQ(text, "Quintar Corp.");
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_SOFTWARE, &text), 1);
    EXPECT_STREQ(text, "Caskor Dental Software");
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &text), 1);
    EXPECT_STREQ(text, "40");
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_DATETIME, &text), 1);
    // Date, space and time, as in 2023-07-14 09:05:59; the date has dashes where the TIFF standard
    // has colons.
    ASSERT_EQ(std::strlen(text), 19u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[7], '-');
    EXPECT_EQ(text[13], ':');
    float xres = 0, yres = 0;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    EXPECT_EQ(xres, 100.0f);
    EXPECT_EQ(yres, 100.0f);
    uint32_t rows = 0;
    uint16_t bits = 0, unit = 0;
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    EXPECT_EQ(rows, 32u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(unit, RESUNIT_NONE);
    TIFFClose(t);

    TOOOTIFImage back;
    ASSERT_TRUE(back.LoadFromFile(file("a.tif").c_str()));
    EXPECT_EQ(back.GetWidth(), 6);
    EXPECT_EQ(back.GetHeight(), 70);
    EXPECT_EQ(back.pageCount, 1);
    EXPECT_EQ(back.description, 40);
    EXPECT_EQ(back.date, img.date); // the dashed date reads back to the same second
    EXPECT_GE(back.date, before);
    EXPECT_STREQ(back.modelText, "Caskor Dental");
    EXPECT_EQ(std::memcmp(back.Pixels(), img.Pixels(), 6 * 70 * 2), 0);
    EXPECT_STREQ(back.path, file("a.tif").c_str());
}

TEST_F(TiffImageTest, CompressedFilesRoundTrip)
{
    TOOOTIFImage img(9, 40);
    for (int i = 0; i < 9 * 40; ++i)
        img.Pixels()[i] = uint16_t(i % 17 * 1000);
    // The field picks the compression for saving, and a load sets it to what the file uses.
    img.compression = COMPRESSION_LZW;
    ASSERT_TRUE(img.SaveToFile(file("z.tif").c_str()));
    TOOOTIFImage back;
    ASSERT_TRUE(back.LoadFromFile(file("z.tif").c_str()));
    EXPECT_EQ(back.compression, COMPRESSION_LZW);
    EXPECT_EQ(std::memcmp(back.Pixels(), img.Pixels(), 9 * 40 * 2), 0);
}

TEST_F(TiffImageTest, DateTextsInBothFormsAreLocalTime)
{
    struct tm t { };
    t.tm_year = 2023 - 1900;
    t.tm_mon = 6;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 59;
    // -1 lets mktime find out whether summer time applies, so the expected value follows the time
    // zone of the machine.
    t.tm_isdst = -1;
    const time_t expected = std::mktime(&t);
    EXPECT_EQ(TOOOTIFImage::GetStringDateTime("2023-07-14 09:05:59"), expected);
    EXPECT_EQ(TOOOTIFImage::GetStringDateTime("2023:07:14 09:05:59"), expected);
    // A text without a time, like a null pointer, gives 0 and not a partly read date.
    EXPECT_EQ(TOOOTIFImage::GetStringDateTime("2023:07:14"), 0);
    EXPECT_EQ(TOOOTIFImage::GetStringDateTime(nullptr), 0);
}

TEST_F(TiffImageTest, LoadsEveryPageAndKeepsTheLast)
{
    // Only the first two pages have a description and only the last a model, so a value from the
    // wrong page shows.
    writePages(file("p.tif"), {{4, 3, 16, "12"}, {5, 2, 16, "99", nullptr, 100}, {7, 6, 16, nullptr, "third", 500}});
    TOOOTIFImage img;
    ASSERT_TRUE(img.LoadFromFile(file("p.tif").c_str()));
    EXPECT_EQ(img.pageCount, 3);
    EXPECT_EQ(img.GetWidth(), 7);
    EXPECT_EQ(img.GetHeight(), 6);
    EXPECT_EQ(img.Pixels()[0], 500);
    EXPECT_EQ(img.Pixels()[41], 541);
    EXPECT_EQ(img.description, 12); // from the first page
    EXPECT_STREQ(img.modelText, "third");

    int32_t w = 0, h = 0, r = 0, d = 0;
    ASSERT_TRUE(TOOOTIFImage::GetDimension(file("p.tif").c_str(), w, h, r, d));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(r, 100); // no XResolution
    EXPECT_EQ(d, 12);

    // Loaded into the same object: the 12 and the model from the file before must not remain.
    writePages(file("plain.tif"), {{2, 2}});
    ASSERT_TRUE(img.LoadFromFile(file("plain.tif").c_str()));
    EXPECT_EQ(img.description, 0);
    EXPECT_STREQ(img.modelText, "");
    EXPECT_EQ(img.pageCount, 1);
}

// Strips of any height, a short last one included, and compressed strips give the written pixels.
TEST_F(TiffImageTest, EveryStripLayoutLoadsThePixels)
{
    // For 23 rows: 0 gives one strip, 7 gives three full strips and one of 2 rows, 5 ends with 3
    // rows, and 40 asks for more rows than the page has.
    const struct {
        uint32_t rowsPerStrip;
        uint16_t compression;
    } cases[] = {{0, COMPRESSION_NONE}, {1, COMPRESSION_NONE}, {7, COMPRESSION_NONE}, {40, COMPRESSION_NONE},
                 {5, COMPRESSION_LZW}, {0, COMPRESSION_ADOBE_DEFLATE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rowsPerStrip << " rows a strip, compression " << c.compression);
        writePages(file("s.tif"), {{13, 23, 16, nullptr, nullptr, 7, c.rowsPerStrip, c.compression}});
        TOOOTIFImage img;
        ASSERT_TRUE(img.LoadFromFile(file("s.tif").c_str()));
        ASSERT_EQ(img.GetWidth(), 13);
        ASSERT_EQ(img.GetHeight(), 23);
        for (int i = 0; i < 13 * 23; ++i)
            ASSERT_EQ(img.Pixels()[i], uint16_t(7 + i)) << i;
    }
}

TEST_F(TiffImageTest, FilesItCannotHoldFailAndChangeNothing)
{
    writePages(file("eight.tif"), {{4, 4, 8}});
    // The first page is good and the second is not, so nothing of the first may reach the image
    // before all pages are read.
    writePages(file("mixed.tif"), {{4, 4, 16}, {4, 4, 8}});
    vexil::test::writeFile(file("junk.tif"), "II*\0garbage");
    TOOOTIFImage img(3, 3);
    img.Pixels()[8] = 4321;
    img.description = 5;
    for (const char* name : {"eight.tif", "mixed.tif", "junk.tif", "missing.tif"}) {
        EXPECT_FALSE(img.LoadFromFile(file(name).c_str())) << name;
        EXPECT_EQ(img.GetWidth(), 3) << name;
        EXPECT_EQ(img.Pixels()[8], 4321) << name;
        EXPECT_EQ(img.description, 5) << name;
        EXPECT_STREQ(img.modelText, "Caskor Dental") << name;
    }
    EXPECT_FALSE(img.SaveToFile(file("no/such/dir/x.tif").c_str()));
}

TEST_F(TiffImageTest, PagesTheFileCannotHoldAreRefusedBeforeAllocating)
{
    const struct {
        uint32_t w, h;
        uint16_t compression;
    } cases[] = {
        {20000, 20000, COMPRESSION_NONE},     // 800 MB of samples in a 150-byte file
        {3328, 2216, COMPRESSION_NONE},       // a raw scan's size, not in the file either
        {20000, 20000, COMPRESSION_ADOBE_DEFLATE}, // beyond the bound for compressed pages
        {4100, 4100, COMPRESSION_LZW},             // 16.8 M pixels: more than four of the largest plate
    };
    TOOOTIFImage img(3, 3);
    img.Pixels()[8] = 4321;
    for (const auto& c : cases) {
        vexil::test::writeFile(file("crafted.tif"), vexil::test::craftedTiff16(c.w, c.h, c.compression));
        vexil::test::SysLogCapture log;
        EXPECT_FALSE(img.LoadFromFile(file("crafted.tif").c_str())) << c.w << " " << c.compression;
        EXPECT_EQ(log.count("cannot come from the file"), 1) << c.w << " " << c.compression;
        EXPECT_EQ(img.GetWidth(), 3);
        EXPECT_EQ(img.Pixels()[8], 4321);
    }
}

TEST_F(TiffImageTest, LongTextsAreCutToTheirFields)
{
    const std::string longModel(100, 'm');
    writePages(file("long.tif"), {{2, 1, 16, nullptr, longModel.c_str()}});
    TOOOTIFImage img;
    ASSERT_TRUE(img.LoadFromFile(file("long.tif").c_str()));
    // 63 characters and the terminating zero; without the zero the conversion to std::string would
    // read on.
    EXPECT_EQ(std::string(img.modelText), longModel.substr(0, 63));
}

TEST_F(TiffImageTest, SetSizeKeepsTheBufferWhenThePixelCountStays)
{
    TOOOTIFImage img(100, 200);
    const uint16_t* buffer = img.Pixels();
    img.pageCount = 4;
    img.SetSize(200, 100);
    EXPECT_EQ(img.Pixels(), buffer);
    EXPECT_EQ(img.GetWidth(), 200);
    EXPECT_EQ(img.GetHeight(), 100);
    EXPECT_EQ(img.pageCount, 1);
    img.SetWidth(10);
    // The height stays 100 from the call before: 10 x 100.
    EXPECT_EQ(img.image.count, 1000);
    EXPECT_FALSE(img.GetEmpty());
    img.SetHeight(0);
    EXPECT_TRUE(img.GetEmpty());
}

// A plain TIFFErrorHandler gets no pointer to data of the caller, so the count has to be global.
int processWarnings = 0;
void countWarning(const char*, const char*, va_list)
{
    ++processWarnings;
}

TEST_F(TiffImageTest, WarningsAreDroppedForItsOwnHandlesOnly)
{
    vexil::test::writeFile(file("w.tif"), fileWithUnknownTag());
    // The handler applies to the whole process, so the one before is kept and put back at the end.
    const TIFFErrorHandler old = TIFFSetWarningHandler(countWarning);
    processWarnings = 0;
    TIFF* t = TIFFOpen(file("w.tif").c_str(), "r"); // a plain handle warns about the unknown tag
    ASSERT_NE(t, nullptr);
    TIFFClose(t);
    // Proves that this file does cause warnings; without it the 0 for the class would mean
    // nothing.
    const int plain = processWarnings;
    processWarnings = 0;
    TOOOTIFImage img;
    EXPECT_TRUE(img.LoadFromFile(file("w.tif").c_str()));
    int32_t w, h, r, d;
    // GetDimension opens the file by itself, so it has to drop warnings too.
    EXPECT_TRUE(TOOOTIFImage::GetDimension(file("w.tif").c_str(), w, h, r, d));
    const int ours = processWarnings;
    TIFFSetWarningHandler(old);
    EXPECT_GT(plain, 0);
    EXPECT_EQ(ours, 0);
}

} // namespace
