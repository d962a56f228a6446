/*
 * Tests TIFF saving and loading through imgt::io, both the free functions and the Tiff class that
 * keeps a file open across pages. Files written by the library are examined with libtiff directly,
 * through readDirs, so that a mistake made alike in writer and reader still shows; files the
 * library does not write are made with raw libtiff calls or the tiffcp tool. Results mostly come
 * back as Err codes, while misuse such as a region outside the image throws. Much of the checking
 * concerns failure: a refused load must leave the target image alone, and a failed save must leave
 * no partial file.
 */
#include "imgt/io/io.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <list>
#include <type_traits>
#include <vector>

#include "support/BigAllocFailure.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointT;
using imgt::Rect;
namespace io = imgt::io;
using vexil::test::writeFile;

class TiffIoTest : public vexil::test::TempDirTest {};

// Pixel value of (x, y) that differs everywhere and fits every pixel type.
template <typename T>
T pattern(int x, int y)
{
    // The remainder is at most 119, which fits signed char with room for a small salt: the largest
    // one used with 8-bit images is 3, giving 122.
    return static_cast<T>((x * 7 + y * 13) % 120);
}

template <typename T>
ImageT2<T> makeImage(int w, int h, int salt = 0)
{
    ImageT2<T> img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<T>(pattern<T>(x, y) + salt);
    return img;
}

// Tags of one directory as libtiff reads them.
struct Dir {
    std::uint32_t width = 0, length = 0, rowsPerStrip = 0, strips = 0, subfile = 0;
    std::uint16_t bits = 0, format = 0, unit = 0, page = 0, total = 0;
    float xres = 0, yres = 0;
    bool hasXres = false, hasYres = false, hasUnit = false, hasPage = false, hasSubfile = false;
    std::uint64_t strip0Bytes = 0;
};

// A file that cannot be opened gives an empty vector, so callers that use at(0) get an exception
// instead of a directory full of zeros.
std::vector<Dir> readDirs(const std::string& path)
{
    std::vector<Dir> dirs;
    // "c": the strips as stored, not chopped into smaller ones by the reader.
    TIFF* t = TIFFOpen(path.c_str(), "rc");
    if (!t)
        return dirs;
    // TIFFOpen has already read the first directory, so its tags are collected before moving on to
    // the next.
    do {
        Dir d;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d.length);
        TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &d.rowsPerStrip);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &d.bits);
        TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &d.format);
        // TIFFGetField returns 0 for a tag that is not in the file and leaves the variable alone.
        // The has flags thereby tell a missing tag from one stored as zero.
        d.hasXres = TIFFGetField(t, TIFFTAG_XRESOLUTION, &d.xres);
        d.hasYres = TIFFGetField(t, TIFFTAG_YRESOLUTION, &d.yres);
        d.hasUnit = TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &d.unit);
        d.hasPage = TIFFGetField(t, TIFFTAG_PAGENUMBER, &d.page, &d.total);
        d.hasSubfile = TIFFGetField(t, TIFFTAG_SUBFILETYPE, &d.subfile);
        d.strips = TIFFNumberOfStrips(t);
        d.strip0Bytes = TIFFGetStrileByteCount(t, 0);
        dirs.push_back(d);
    } while (TIFFReadDirectory(t) == 1);
    TIFFClose(t);
    return dirs;
}

// A one-directory file written straight through libtiff, for inputs our writer never makes.
void writeRawTiff(const std::string& path, int w, int h, int bits, int spp, int format, int fillOrder,
                  const std::vector<unsigned char>& data)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // An ASSERT leaves this helper and not the calling test, which then goes on and fails later on
    // the missing file.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(spp));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(spp == 3 ? PHOTOMETRIC_RGB : 1));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(1));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(h));
    // The tag merely declares the bit order. The raw write below does not reverse anything, so the
    // data must already be in the declared order.
    TIFFSetField(t, TIFFTAG_FILLORDER, static_cast<std::uint16_t>(fillOrder));
    // Format 0 leaves the tag out, for files that do not state their sample format.
    if (format)
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(format));
    // Raw: the bytes land in the file exactly as given.
    TIFFWriteRawStrip(t, 0, const_cast<unsigned char*>(data.data()), static_cast<tmsize_t>(data.size()));
    TIFFClose(t);
}

template <typename T>
void expectSamePixels(const ImageT2<T>& a, const ImageT2<T>& b)
{
    // Sizes come first: a mismatch returns here, before at() could throw on a pixel that b lacks.
    ASSERT_EQ(a.w(), b.w());
    ASSERT_EQ(a.h(), b.h());
    for (int y = 0; y < a.h(); ++y)
        for (int x = 0; x < a.w(); ++x)
            ASSERT_EQ(a.at(x, y), b.at(x, y)) << x << ", " << y;
}

TEST_F(TiffIoTest, WholeImageIsOneStripWithResolutionTags)
{
    ImageT2<unsigned short> img = makeImage<unsigned short>(100, 80);
    img.at(3, 4) = 65535;
    // 50 um per pixel is 10000 / 50 = 200 pixels per centimetre, which is the resolution expected
    // below together with unit 3, the TIFF code for centimetre.
    img.attrib().pixelUm = 50;
    ASSERT_EQ(io::saveImg(img, file("a.tif")), io::Ok);

    const auto dirs = readDirs(file("a.tif"));
    ASSERT_EQ(dirs.size(), 1u);
    const Dir& d = dirs[0];
    EXPECT_EQ(d.width, 100u);
    EXPECT_EQ(d.length, 80u);
    EXPECT_EQ(d.bits, 16);
    EXPECT_EQ(d.format, 1);
    EXPECT_EQ(d.rowsPerStrip, 80u);
    EXPECT_EQ(d.strips, 1u);
    // 100 * 80 pixels of two bytes are 16000 bytes, uncompressed and in a single strip.
    EXPECT_EQ(d.strip0Bytes, 16000u);
    EXPECT_FLOAT_EQ(d.xres, 200.f);
    EXPECT_FLOAT_EQ(d.yres, 200.f);
    EXPECT_TRUE(d.hasUnit);
    EXPECT_EQ(d.unit, 3);
    EXPECT_FALSE(d.hasPage);
    EXPECT_FALSE(d.hasSubfile);

    ImageT2<unsigned short> back;
    ASSERT_EQ(io::loadImg(back, file("a.tif")), io::Ok);
    expectSamePixels(back, img);
    // The resolution is stored as a rational and read as a float, so the pixel size is compared
    // with a relative tolerance.
    EXPECT_NEAR(back.attrib().pixelUm, 50.0, 50.0 * 1e-6);
    EXPECT_EQ(back.attrib().pixelMax, 65535);

    // A pixel size of 0 means unknown, and then none of the three resolution tags is written. back
    // still holds about 50 from the first load, so the final check also shows that loading resets
    // the value.
    img.attrib().pixelUm = 0;
    ASSERT_EQ(io::saveImg(img, file("b.tif")), io::Ok);
    const Dir d0 = readDirs(file("b.tif")).at(0);
    EXPECT_FALSE(d0.hasXres);
    EXPECT_FALSE(d0.hasYres);
    EXPECT_FALSE(d0.hasUnit);
    ASSERT_EQ(io::loadImg(back, file("b.tif")), io::Ok);
    EXPECT_EQ(back.attrib().pixelUm, 0.0);
}

TEST_F(TiffIoTest, RoisAndGappedViewsWriteTheirOwnPixels)
{
    const ImageT2<unsigned short> img = makeImage<unsigned short>(100, 80);
    ImageT2<unsigned short> gapped(img, Rect(7, 3, 40, 50)); // view narrower than its buffer
    // Rows that lie back to back in memory go out as one strip, as in the second case, which spans
    // the full width with 20 rows. When there is a gap between rows, in the image or because of
    // the region, each row becomes its own strip.
    struct Case {
        const ImageT2<unsigned short>* src;
        Rect roi;
        bool wholeView;
        std::uint32_t rowsPerStrip;
    } cases[] = {
        {&img, Rect(10, 5, 20, 30), false, 1},
        {&img, Rect(0, 10, 100, 20), false, 20},
        {&gapped, Rect(), true, 1},
        {&gapped, Rect(5, 6, 10, 11), false, 1},
    };
    for (const Case& c : cases) {
        // Rect::null() stands for the whole view. The empty Rect() in the table is just a filler
        // for that case and is not passed on.
        const Rect& roi = c.wholeView ? Rect::null() : c.roi;
        SCOPED_TRACE(roi.toStr());
        ASSERT_EQ(io::saveImg(*c.src, file("r.tif"), roi), io::Ok);
        // Resolves the region the way a caller sees it, so the expected size also holds for the
        // whole-view case, where no rectangle was given.
        const Rect r = io::getRoiToImage(*c.src, roi);
        const Dir d = readDirs(file("r.tif")).at(0);
        EXPECT_EQ(d.width, static_cast<std::uint32_t>(r.w()));
        EXPECT_EQ(d.length, static_cast<std::uint32_t>(r.h()));
        EXPECT_EQ(d.rowsPerStrip, c.rowsPerStrip);
        ImageT2<unsigned short> back;
        ASSERT_EQ(io::loadImg(back, file("r.tif")), io::Ok);
        expectSamePixels(back, ImageT2<unsigned short>(*c.src, r).cloneView());
    }
    // Columns 90 to 109 reach past the width of 100. This is a caller's mistake and throws, unlike
    // file trouble, which is returned as an Err.
    EXPECT_THROW(io::saveImg(img, file("x.tif"), Rect(90, 0, 20, 10)), std::invalid_argument);
}

// Every pixel type: written sample format, value round trip, pixelMax after loading.
template <typename T>
void roundTrip(const std::string& path, std::uint16_t format, T expectedMax)
{
    SCOPED_TRACE(path);
    // The salt is 0 and values stay within 0 to 119, so the same pattern can be stored in the
    // narrowest signed type.
    const ImageT2<T> img = makeImage<T>(9, 5);
    ASSERT_EQ(io::saveImg(img, path), io::Ok);
    const Dir d = readDirs(path).at(0);
    EXPECT_EQ(d.bits, 8 * sizeof(T));
    EXPECT_EQ(d.format, format);
    ImageT2<T> back;
    ASSERT_EQ(io::loadImg(back, path), io::Ok);
    expectSamePixels(back, img);
    EXPECT_EQ(back.attrib().pixelMax, expectedMax);
}

TEST_F(TiffIoTest, EveryPixelTypeRoundTrips)
{
    // The second argument is the TIFF sample format: 1 for unsigned, 2 for signed and 3 for
    // floating point.
    roundTrip<unsigned char>(file("u8.tif"), 1, 255);
    roundTrip<signed char>(file("s8.tif"), 2, 127);
    roundTrip<unsigned short>(file("u16.tif"), 1, 65535);
    roundTrip<short>(file("s16.tif"), 2, 32767);
    roundTrip<unsigned int>(file("u32.tif"), 1, 4294967295u);
    roundTrip<int>(file("s32.tif"), 2, 2147483647);
    roundTrip<unsigned long long>(file("u64.tif"), 1, std::numeric_limits<unsigned long long>::max());
    roundTrip<long long>(file("s64.tif"), 2, std::numeric_limits<long long>::max());
    // For floating-point files the loaded maximum follows from the bit depth and not from the
    // range of the type: 2^32 - 1 here and 2^64 - 1 below, each rounded to the nearest value the
    // type can hold.
    roundTrip<float>(file("f32.tif"), 3, 4294967295.0f);
    roundTrip<double>(file("f64.tif"), 3, 18446744073709551615.0);
}

TEST_F(TiffIoTest, RefusedFilesLeaveTheImageUntouched)
{
    ImageT2<unsigned short> u16 = makeImage<unsigned short>(4, 3);
    ASSERT_EQ(io::saveImg(u16, file("u16.tif")), io::Ok);
    // 24 bytes, enough for 4 x 3 pixels of 16 bits, so these files are refused for their tags and
    // not for missing data.
    const std::vector<unsigned char> bytes16(4 * 3 * 2, 1);
    writeRawTiff(file("signed.tif"), 4, 3, 16, 1, 2, 1, bytes16);
    writeRawTiff(file("void.tif"), 4, 3, 16, 1, 4, 1, bytes16);
    writeRawTiff(file("float.tif"), 2, 3, 32, 1, 3, 1, std::vector<unsigned char>(2 * 3 * 4, 0));
    writeRawTiff(file("rgb.tif"), 4, 3, 8, 3, 1, 1, std::vector<unsigned char>(4 * 3 * 3, 0));
    writeRawTiff(file("noformat.tif"), 4, 3, 16, 1, 0, 1, bytes16);
    writeFile(file("text.tif"), "not a tiff at all");

    // asU8 chooses the type of the target image. The last row is the accepted one: a file without
    // a sample format tag counts as unsigned.
    struct Case {
        const char* name;
        bool asU8;
        io::Err expected;
    } cases[] = {
        {"u16.tif", true, io::InvBitPerSample},
        {"rgb.tif", true, io::InvSamplesPerPixel},
        {"signed.tif", false, io::MismatchSampleFormat},
        {"float.tif", false, io::InvBitPerSample},
        {"void.tif", false, io::InvSampleFormat},
        {"missing.tif", false, io::FileOpen},
        {"text.tif", false, io::FileOpen},
        {"noformat.tif", false, io::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageT2<unsigned char> u8 = makeImage<unsigned char>(2, 2);
        ImageT2<unsigned short> target = makeImage<unsigned short>(2, 2);
        const io::Err e = c.asU8 ? io::loadImg(u8, file(c.name)) : io::loadImg(target, file(c.name));
        EXPECT_EQ(e, c.expected);
        // A refusal must come before the target is resized or written, so both images are compared
        // with fresh copies of their starting content.
        if (e != io::Ok) {
            expectSamePixels(u8, makeImage<unsigned char>(2, 2));
            expectSamePixels(target, makeImage<unsigned short>(2, 2));
        }
    }
    // The same file loads into a float image, which shows that the refusal above was due to the
    // pixel type and not to the file.
    ImageT2<float> f;
    EXPECT_EQ(io::loadImg(f, file("float.tif")), io::Ok);

    EXPECT_EQ(io::saveImg(ImageT2<unsigned short>(), file("empty.tif")), io::EmptyImage);
    EXPECT_EQ(io::saveImg(u16, file("nodir/a.tif")), io::FileOpen);
}

TEST_F(TiffIoTest, LoadingSizesAndPlacesTheImage)
{
    // The salt of 1 keeps zero out of the stored pixels, so a zero found after loading can only be
    // background.
    ASSERT_EQ(io::saveImg(makeImage<unsigned short>(50, 40, 1), file("50x40.tif")), io::Ok);
    ASSERT_EQ(io::saveImg(makeImage<unsigned short>(80, 60, 1), file("80x60.tif")), io::Ok);

    // Empty image, position (10, 20): zeros around the file's pixels.
    ImageT2<unsigned short> img;
    // The image grows to position plus file size: 10 + 50 = 60 wide and 20 + 40 = 60 high.
    ASSERT_EQ(io::loadImg(img, file("50x40.tif"), PointT<int>(10, 20)), io::Ok);
    ASSERT_EQ(img.w(), 60);
    ASSERT_EQ(img.h(), 60);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            const bool inside = x >= 10 && y >= 20;
            ASSERT_EQ(img.at(x, y), inside ? pattern<unsigned short>(x - 10, y - 20) + 1 : 0) << x << ", " << y;
        }

    // Too small in one direction: a new image of the file's size.
    ImageT2<unsigned short> wide(100, 50, InitValue<unsigned short>(9, true));
    // 100 columns would be enough, but 50 rows are fewer than 60. The image is replaced and
    // becomes exactly 80 x 60; the surplus width is not kept.
    ASSERT_EQ(io::loadImg(wide, file("80x60.tif")), io::Ok);
    EXPECT_EQ(wide.w(), 80);
    EXPECT_EQ(wide.h(), 60);

    // Large enough: kept, read by scanlines, other pixels untouched.
    ImageT2<unsigned short> big(200, 200, InitValue<unsigned short>(9, true));
    const unsigned short* before = big.origin();
    // The file covers columns 5 to 84 and rows 7 to 66. Its last pixel (79, 59) lands at (84, 66),
    // and the neighbours at column 4, column 85 and row 67 must still hold 9.
    ASSERT_EQ(io::loadImg(big, file("80x60.tif"), PointT<int>(5, 7)), io::Ok);
    EXPECT_EQ(big.origin(), before);
    EXPECT_EQ(big.w(), 200);
    EXPECT_EQ(big.at(4, 7), 9);
    EXPECT_EQ(big.at(5, 7), pattern<unsigned short>(0, 0) + 1);
    EXPECT_EQ(big.at(84, 66), pattern<unsigned short>(79, 59) + 1);
    EXPECT_EQ(big.at(85, 66), 9);
    EXPECT_EQ(big.at(84, 67), 9);

    // Shared pixels of a pre-sized image are filled in place.
    ImageT2<unsigned short> exact(80, 60);
    // alias shares the block of exact and sees the loaded pixels, which it would not if loading
    // had put a new block into exact.
    ImageT2<unsigned short> alias(exact);
    ASSERT_EQ(io::loadImg(exact, file("80x60.tif")), io::Ok);
    EXPECT_EQ(alias.at(79, 59), pattern<unsigned short>(79, 59) + 1);

    // A view narrower than its buffer would receive its neighbours' pixels.
    ImageT2<unsigned short> host(200, 100, InitValue<unsigned short>(9, true));
    ImageT2<unsigned short> narrow(host, Rect(10, 10, 100, 80));
    // The view is large enough at 100 x 80 but its buffer rows are 200 long. The load throws
    // before writing, so the host keeps its 9.
    EXPECT_THROW(io::loadImg(narrow, file("80x60.tif")), std::invalid_argument);
    EXPECT_EQ(host.at(10, 10), 9);
}

TEST_F(TiffIoTest, MultiPageFilesNumberTheirPages)
{
    // Sizes and salts differ from page to page, so swapped or repeated pages are noticed.
    std::vector<ImageT2<unsigned short>> three = {makeImage<unsigned short>(6, 4, 1), makeImage<unsigned short>(5, 3, 2),
                                                  makeImage<unsigned short>(7, 2, 3)};
    ASSERT_EQ(io::saveImgs(three.begin(), three.end(), file("v.tif")), io::Ok);
    auto dirs = readDirs(file("v.tif"));
    ASSERT_EQ(dirs.size(), 3u);
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(dirs[i].hasSubfile);
        // Subfile type 2 marks a page of a multi-page file. A page total of 0 means that the
        // number of pages is not known, as the pages are written one after the other.
        EXPECT_EQ(dirs[i].subfile, 2u);
        EXPECT_EQ(dirs[i].page, i);
        EXPECT_EQ(dirs[i].total, 0);
    }
    int count = -1;
    EXPECT_EQ(io::loadPageCount(file("v.tif"), count), io::Ok);
    EXPECT_EQ(count, 3);
    // A failed call sets the count to 0 and does not leave the 3 from the call before.
    EXPECT_EQ(io::loadPageCount(file("missing.tif"), count), io::FileOpen);
    EXPECT_EQ(count, 0);

    // Pointer form and a page total.
    std::vector<const ImageT2<unsigned short>*> ptrs = {&three[2], &three[0]};
    ASSERT_EQ(io::saveImgsP(ptrs.begin(), ptrs.end(), file("p.tif")), io::Ok);
    EXPECT_EQ(readDirs(file("p.tif")).at(1).width, 6u);
    {
        // The scope closes the file before readDirs opens it. The total passed to open is written
        // as given: 5 stays 5 although two pages follow.
        io::Tiff<unsigned short> t;
        ASSERT_EQ(t.open(file("t.tif"), "w", 5), io::Ok);
        ASSERT_EQ(t.saveImgs(three.begin(), three.begin() + 2, Rect::null()), io::Ok);
    }
    dirs = readDirs(file("t.tif"));
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[1].page, 1);
    EXPECT_EQ(dirs[1].total, 5);

    // An empty second page stops the sequence and the whole file is dropped: an old file of the
    // name stays as it was, and nothing else is left beside it.
    ASSERT_EQ(io::saveImg(three[1], file("g.tif")), io::Ok);
    // A list has no random access, so this also shows that saveImgs gets by with plain forward
    // stepping.
    std::list<ImageT2<unsigned short>> gap = {three[0], ImageT2<unsigned short>(), three[2]};
    EXPECT_EQ(io::saveImgs(gap.begin(), gap.end(), file("g.tif")), io::EmptyImage);
    EXPECT_EQ(io::loadPageCount(file("g.tif"), count), io::Ok);
    EXPECT_EQ(count, 1);
    ImageT2<unsigned short> old;
    ASSERT_EQ(io::loadImg(old, file("g.tif")), io::Ok);
    expectSamePixels(old, three[1]);
    EXPECT_EQ(io::saveImgs(gap.begin(), gap.end(), file("none.tif")), io::EmptyImage);
    EXPECT_FALSE(std::filesystem::exists(file("none.tif")));
    {
        io::Tiff<unsigned short> t;
        ASSERT_EQ(t.open(file("member.tif"), "w", 0), io::Ok);
        // The first page is accepted, and the failure of the second condemns the file: close
        // reports InvWrite and member.tif does not appear, although one good page had been
        // written.
        EXPECT_EQ(t.saveImgAndPrepareForNext(three[0], Rect::null()), io::Ok);
        EXPECT_EQ(t.saveImgAndPrepareForNext(ImageT2<unsigned short>(), Rect::null()), io::EmptyImage);
        EXPECT_EQ(t.close(), io::InvWrite);
    }
    EXPECT_FALSE(std::filesystem::exists(file("member.tif")));

    // Two pre-sized images overwritten in place, a third appended.
    std::deque<ImageT2<unsigned short>> seq;
    // These two match the first two pages in size, so the load can decode into them. The unchanged
    // pointer of seq[0] confirms it for the first page, and the third page has to be appended.
    seq.emplace_back(6, 4);
    seq.emplace_back(5, 3);
    const unsigned short* firstPixels = seq[0].origin();
    ASSERT_EQ(io::loadImgs(seq, seq.begin(), file("v.tif")), io::Ok);
    ASSERT_EQ(seq.size(), 3u);
    EXPECT_EQ(seq[0].origin(), firstPixels);
    for (std::size_t i = 0; i < 3; ++i)
        expectSamePixels(seq[i], three[i]);
}

TEST_F(TiffIoTest, ClosedFilesAnswerNoOpenFile)
{
    // Nothing has been opened yet. The calls that return an int use the same number as the enum,
    // 16 for NoOpenFile.
    io::Tiff<unsigned short> t;
    std::vector<ImageT2<unsigned short>> none(1, makeImage<unsigned short>(2, 2));
    ImageT2<unsigned short> img;
    int page = 0, total = 0;
    EXPECT_EQ(t.saveImgs(none.begin(), none.end(), Rect::null()), io::NoOpenFile);
    EXPECT_EQ(t.loadImgAndPrepareForNext(img, PointT<int>()), io::NoOpenFile);
    EXPECT_EQ(t.readDirectory(), 16);
    EXPECT_EQ(t.writePageNumberTags(0, 0), 16);
    EXPECT_EQ(t.readPageNumberTags(page, total), 16);

    ASSERT_EQ(io::saveImgs(none.begin(), none.end(), file("one.tif")), io::Ok);
    ASSERT_EQ(t.open(file("one.tif"), "r", 0), io::Ok);
    EXPECT_EQ(t.readPageNumberTags(page, total), 0);
    // Before the first load the reader still stands on a page that has not been read. Loading it
    // moves on, finds no further directory and turns the answer to true.
    EXPECT_FALSE(t.isPageLast());
    EXPECT_EQ(t.loadImgAndPrepareForNext(img, PointT<int>()), io::Ok);
    EXPECT_TRUE(t.isPageLast());
    t.close();
    EXPECT_FALSE(t.isOpen());
}

TEST_F(TiffIoTest, ErrNamesAndBitReversal)
{
    EXPECT_STREQ(io::toStr(0), "Ok");
    EXPECT_STREQ(io::toStr(13), "EmptyImage");
    // The codes have a gap: 14 and 15 carry no name, and neither does anything from 17 on. The
    // question mark keeps such numbers printable.
    EXPECT_STREQ(io::toStr(14), "?");
    EXPECT_STREQ(io::toStr(15), "?");
    EXPECT_STREQ(io::toStr(16), "NoOpenFile");
    EXPECT_STREQ(io::toStr(17), "?");

    unsigned char b = 0x0F;
    io::SwapBitOrder()(b);
    EXPECT_EQ(b, 0xF0);
    // Bits are reversed within each byte and the bytes stay where they are: 0x01 becomes 0x80 and
    // 0x80 becomes 0x01, giving 0x8001. Reversing all 16 bits at once would return 0x0180
    // unchanged, so this value tells the two apart.
    unsigned short s = 0x0180;
    io::SwapBitOrder()(s);
    EXPECT_EQ(s, 0x8001);
}

// libtiff's own copier makes the layouts our writer never does: tiles, compression, bit order.
void tiffcp(const std::string& options, const std::string& in, const std::string& out)
{
    // Needs tiffcp on the search path. Quotes protect blanks in the paths. A failing command ends
    // this helper only, and the command line in the message shows what was run.
    const std::string cmd = "tiffcp " + options + " '" + in + "' '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Every stored byte of the first directory's strips, in order.
std::vector<unsigned char> rawStripBytes(const std::string& path)
{
    std::vector<unsigned char> bytes;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return bytes;
    for (std::uint32_t i = 0; i < TIFFNumberOfStrips(t); ++i) {
        std::vector<unsigned char> strip(TIFFGetStrileByteCount(t, i));
        // The raw read delivers the bytes as stored, without decompressing or reversing bits. It
        // returns -1 on an error, which the max below turns into an empty range instead of one
        // that ends before it starts.
        const tmsize_t n = TIFFReadRawStrip(t, i, strip.data(), static_cast<tmsize_t>(strip.size()));
        bytes.insert(bytes.end(), strip.begin(), strip.begin() + std::max<tmsize_t>(n, 0));
    }
    TIFFClose(t);
    return bytes;
}

template <typename T>
ImageT2<T> makeSample(int w, int h)
{
    ImageT2<T> img = makeImage<T>(w, h, 3);
    // -2.375 is negative, has a fraction and is exact in binary, so it must come back unchanged.
    // Integer types skip this.
    if constexpr (std::is_floating_point_v<T>)
        img.at(1, 1) = static_cast<T>(-2.375);
    // 125 um gives 80 pixels per centimetre. Both numbers are exact in a float, which is why later
    // tests can compare pixel sizes without a tolerance.
    img.attrib().pixelUm = 125;
    return img;
}

template <typename T>
void expectTiledLoadsLikeStrips(const vexil::test::TempDir& tmp, const char* name)
{
    SCOPED_TRACE(name);
    // 37 x 23 is no multiple of the tile sizes used below, so tiles at the right and lower edges
    // hold padding that must not reach the image.
    const ImageT2<T> orig = makeSample<T>(37, 23);
    const std::string strips = tmp.file(std::string(name) + ".tif");
    ASSERT_EQ(io::saveImg(orig, strips), io::Ok);
    ImageT2<T> ref;
    ASSERT_EQ(io::loadImg(ref, strips), io::Ok);

    // Square tiles of 16 need 3 x 2 of them; tiles 32 high are taller than the whole image; strips
    // of 5 rows leave 3 rows for the last one.
    const struct {
        const char* suffix;
        const char* options;
    } layouts[] = {
        {"_tiles", "-t -w 16 -l 16"},
        {"_ztiles", "-t -w 16 -l 32 -c zip"},
        {"_zstrips", "-c zip -r 5"},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.suffix);
        const std::string path = tmp.file(std::string(name) + l.suffix + ".tif");
        tiffcp(l.options, strips, path);

        ImageT2<T> img;
        ASSERT_EQ(io::loadImg(img, path), io::Ok);
        expectSamePixels(img, orig);
        EXPECT_EQ(img.attrib().pixelMax, ref.attrib().pixelMax);
        EXPECT_EQ(img.attrib().pixelUm, ref.attrib().pixelUm);

        // At a position of an empty image: zeros around.
        ImageT2<T> placed;
        // The expected size is 37 + 5 = 42 by 23 + 3 = 26. Pixels just left of and just above the
        // file's area must be zero.
        ASSERT_EQ(io::loadImg(placed, path, PointT<int>(5, 3)), io::Ok);
        ASSERT_EQ(placed.w(), 42);
        ASSERT_EQ(placed.h(), 26);
        EXPECT_EQ(placed.at(4, 3), T(0));
        EXPECT_EQ(placed.at(5, 2), T(0));
        expectSamePixels(ImageT2<T>(placed, Rect(5, 3, 37, 23)), orig);

        // Into a full-width view of a larger image: its other pixels stay.
        ImageT2<T> host(40, 60, InitValue<T>(T(9), true));
        ImageT2<T> view(host, Rect(0, 10, 40, 30));
        // The view starts at host row 10, so position (1, 2) is host (1, 12), and the file reaches
        // to column 37 and row 34. The pixels checked below lie one step outside on the left,
        // right and bottom, and unlike tile padding they must still hold 9.
        ASSERT_EQ(io::loadImg(view, path, PointT<int>(1, 2)), io::Ok);
        EXPECT_EQ(view.origin(), &host.at(0, 10));
        expectSamePixels(ImageT2<T>(host, Rect(1, 12, 37, 23)), orig);
        EXPECT_EQ(host.at(0, 12), T(9));
        EXPECT_EQ(host.at(38, 34), T(9));
        EXPECT_EQ(host.at(1, 35), T(9));
    }
}

TEST_F(TiffIoTest, TiledAndCompressedFilesLoadLikeStrips)
{
    vexil::test::TempDir tmp;
    expectTiledLoadsLikeStrips<unsigned char>(tmp, "u8");
    expectTiledLoadsLikeStrips<unsigned short>(tmp, "u16");
    expectTiledLoadsLikeStrips<float>(tmp, "f32");
}

TEST_F(TiffIoTest, FailedLoadsLeaveTheImageAsItWas)
{
    const ImageT2<unsigned short> orig = makeSample<unsigned short>(37, 23);
    ASSERT_EQ(io::saveImg(orig, file("s.tif")), io::Ok);
    tiffcp("-c zip", file("s.tif"), file("zs.tif"));
    tiffcp("-t -w 16 -l 16 -c zip", file("s.tif"), file("zt.tif"));
    // The deflated data follows the 8-byte header: spoil its start.
    for (const char* name : {"zs.tif", "zt.tif"}) {
        // Opened for update, so that the rest of the file, with the directory behind the data,
        // stays intact. The file then opens normally and fails while its pixels are being decoded.
        std::FILE* f = std::fopen(file(name).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 8, SEEK_SET);
        const std::vector<unsigned char> junk(40, 0xA5);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }

    for (const char* name : {"zs.tif", "zt.tif"}) {
        SCOPED_TRACE(name);
        // Together the targets cover the ways a load can size the image: new, new with an offset,
        // kept as it is, replaced because it is too small, and enlarged around its old pixels.
        const struct {
            const char* what;
            ImageT2<unsigned short> image;
            PointT<int> at;
        } targets[] = {
            {"empty", ImageT2<unsigned short>(), PointT<int>(0, 0)},
            {"empty, placed", ImageT2<unsigned short>(), PointT<int>(2, 2)},
            {"kept", makeImage<unsigned short>(50, 40, 9), PointT<int>(1, 1)},
            {"too small", makeImage<unsigned short>(10, 8, 9), PointT<int>(0, 0)},
            {"too wide", makeImage<unsigned short>(60, 8, 9), PointT<int>(0, 0)},
            {"grown", makeImage<unsigned short>(30, 30, 9), PointT<int>(4, 4)},
        };
        for (const auto& t : targets) {
            SCOPED_TRACE(t.what);
            ImageT2<unsigned short> img = t.image;
            img.attrib().pixelUm = 7;
            img.attrib().pixelMax = 4095;
            // A deep copy is needed here. An ordinary copy would share the block and change along
            // with any damage the load did.
            const ImageT2<unsigned short> before = img.clone();
            const unsigned short* pixels = img.origin();
            // Tiles report the same error code as strips.
            EXPECT_EQ(io::loadImg(img, file(name), t.at), io::ReadErrStrip);
            // Comparing the pointer as well as the pixels shows that the image still uses its own
            // block and not an equal replacement.
            EXPECT_EQ(img.origin(), pixels);
            expectSamePixels(img, before);
            EXPECT_EQ(img.attrib().pixelUm, 7);
            EXPECT_EQ(img.attrib().pixelMax, 4095);
        }
    }
}

// Every target the sizing rules know, for strips, deflated strips and deflated tiles: the pixels are
// the file's inside its rectangle, the old image's where it reaches, zeros elsewhere; and only one
// block of the image's size is asked for. The file is decoded straight into the image that keeps it,
// except over pixels the caller's image holds, which go through an image of their own first.
TEST_F(TiffIoTest, LoadsDecodeOnceIntoTheImageThatKeepsThem)
{
    constexpr int W = 600, L = 400;
    const ImageT2<unsigned short> orig = makeSample<unsigned short>(W, L);
    ASSERT_EQ(io::saveImg(orig, file("s.tif")), io::Ok);
    tiffcp("-c zip", file("s.tif"), file("zs.tif"));
    tiffcp("-t -w 64 -l 32 -c zip", file("s.tif"), file("zt.tif"));

    const struct {
        const char* what;
        ImageT2<unsigned short> image;
        PointT<int> at;
        // The expected size after loading. Where the target is too small at position (0, 0) it is
        // the file's size; with an offset it is position plus file size, unless the image is large
        // enough already.
        int w, h;
    } targets[] = {
        {"empty", ImageT2<unsigned short>(), PointT<int>(0, 0), W, L},
        {"empty, placed", ImageT2<unsigned short>(), PointT<int>(7, 5), W + 7, L + 5},
        {"empty, rows below", ImageT2<unsigned short>(), PointT<int>(0, 3), W, L + 3},
        {"too small", makeImage<unsigned short>(100, 80, 9), PointT<int>(0, 0), W, L},
        {"too wide", makeImage<unsigned short>(700, 80, 9), PointT<int>(0, 0), W, L},
        {"grown", makeImage<unsigned short>(650, 300, 9), PointT<int>(4, 6), W + 4, L + 6},
        {"kept", makeImage<unsigned short>(620, 410, 9), PointT<int>(3, 2), 620, 410},
    };
    for (const char* name : {"s.tif", "zs.tif", "zt.tif"}) {
        SCOPED_TRACE(name);
        for (const auto& t : targets) {
            SCOPED_TRACE(t.what);
            // The targets are reused for the three files, so each load gets its own clone and the
            // table stays as it was.
            ImageT2<unsigned short> img = t.image.clone();
            const ImageT2<unsigned short> before = img.clone();
            int blocks = 0;
            {
                // The first argument is 240000, while the 16-bit page takes 480000 bytes. The
                // scope covers just the load, so the clones above and the comparisons below are
                // not counted.
                vexil::test::BigAllocFailure count(std::size_t(W) * L, 1000);
                ASSERT_EQ(io::loadImg(img, file(name), t.at), io::Ok);
                blocks = count.requests();
            }
            EXPECT_EQ(blocks, 1);
            ASSERT_EQ(img.w(), t.w);
            ASSERT_EQ(img.h(), t.h);
            EXPECT_EQ(img.attrib().pixelUm, orig.attrib().pixelUm);
            for (int y = 0; y < t.h; ++y)
                for (int x = 0; x < t.w; ++x) {
                    // Coordinates relative to the file's corner. In the grown case, the file at
                    // (4, 6) covers columns 4 to 603 and rows 6 to 405. Pixel (2, 100) therefore
                    // comes from the old 650 x 300 image, and (2, 350) lies below the old rows and
                    // must be 0.
                    const int fx = x - t.at.x;
                    const int fy = y - t.at.y;
                    const unsigned short expected = fx >= 0 && fy >= 0 && fx < W && fy < L ? orig.at(fx, fy)
                                                    : x < before.w() && y < before.h()    ? before.at(x, y)
                                                                                          : 0;
                    ASSERT_EQ(img.at(x, y), expected) << x << ", " << y;
                }
        }
    }
}

// A page that declares its size but holds a few bytes: plain or compressed, in strips or in tiles of
// the given side (0: strips).
void writeDeclaredTiff(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint16_t compression,
                       std::uint32_t tileSide, bool floats = false)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(floats ? 32 : 16));
    if (floats)
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // Forty bytes are all the pixel data the file gets, whatever size the tags declare. They
    // exactly fill a plain page of 4 x 5 pixels of 16 bits, which the last part of the test below
    // makes use of.
    std::vector<unsigned char> bytes(40, 0x5A);
    if (tileSide > 0) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tileSide);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tileSide);
        TIFFWriteRawTile(t, 0, bytes.data(), static_cast<tmsize_t>(bytes.size()));
    } else {
        // The whole page is declared as a single strip, so the one raw strip is the only one
        // expected.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        TIFFWriteRawStrip(t, 0, bytes.data(), static_cast<tmsize_t>(bytes.size()));
    }
    TIFFClose(t);
}

TEST_F(TiffIoTest, PagesLargerThanTheFileCanHoldAreRefusedBeforeAllocating)
{
    // 60000 x 60000 pixels of 16 bits would take 7.2 GB. The case just above the bound is 8193
    // rows of 16384 bytes, one row more than 128 MiB. In the last two the page is tiny but a
    // single tile of 32768 x 32768 would need 2 GiB, so the tile size has to be checked as well as
    // the page size.
    const struct {
        const char* name;
        std::uint32_t w, h;
        std::uint16_t compression;
        std::uint32_t tileSide;
    } cases[] = {
        {"plain strips", 60000, 60000, COMPRESSION_NONE, 0},
        {"plain, one row too many", 2, 1000000, COMPRESSION_NONE, 0},
        {"deflated strips", 60000, 60000, COMPRESSION_ADOBE_DEFLATE, 0},
        {"deflated, just above the bound", 8192, 8193, COMPRESSION_ADOBE_DEFLATE, 0},
        {"small page in huge plain tiles", 32, 32, COMPRESSION_NONE, 32768},
        {"small page in huge deflated tiles", 32, 32, COMPRESSION_ADOBE_DEFLATE, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeDeclaredTiff(file("big.tif"), c.w, c.h, c.compression, c.tileSide);
        ImageT2<unsigned short> img = makeImage<unsigned short>(3, 2);
        const unsigned short* pixels = img.origin();
        // Set up after the small image exists and with a limit of 1 MiB. The load must return its
        // error without a single request of that size, so the size check has to come before the
        // allocation.
        vexil::test::BigAllocFailure oom(1 << 20);
        EXPECT_EQ(io::loadImg(img, file("big.tif")), io::ReadErrStrip);
        EXPECT_EQ(oom.requests(), 0) << "nothing of the page's size was asked for";
        EXPECT_EQ(img.origin(), pixels);
    }
    // Wider samples are bounded by the same bytes: a float page gets half the pixels.
    writeDeclaredTiff(file("floats.tif"), 8192, 4097, COMPRESSION_ADOBE_DEFLATE, 0, true);
    // 8192 x 4097 floats are again one row more than 128 MiB, with half as many rows as the 16-bit
    // case because each sample takes four bytes.
    ImageT2<float> floats = makeImage<float>(3, 2);
    {
        vexil::test::BigAllocFailure oom(1 << 20);
        EXPECT_EQ(io::loadImg(floats, file("floats.tif")), io::ReadErrStrip);
        EXPECT_EQ(oom.requests(), 0);
    }
    EXPECT_EQ(floats.w(), 3);
    // Within the bound, and within the plain file's bytes, the page is decoded (and fails on bad data).
    writeDeclaredTiff(file("ok.tif"), 1000, 1000, COMPRESSION_ADOBE_DEFLATE, 0);
    // The 1000 x 1000 page needs 2 MB and passes the size check. It then fails in the decoder,
    // since the filler bytes are no deflate stream. The error code is the same, so the plain page
    // that follows is what shows a small file still loading.
    ImageT2<unsigned short> img;
    EXPECT_EQ(io::loadImg(img, file("ok.tif")), io::ReadErrStrip);
    writeDeclaredTiff(file("plain.tif"), 4, 5, COMPRESSION_NONE, 0);
    ASSERT_EQ(io::loadImg(img, file("plain.tif")), io::Ok);
    // The last pixel, made of the last two of the 40 bytes. Both bytes are equal, so the byte
    // order of the machine does not matter.
    EXPECT_EQ(img.at(3, 4), 0x5A5A);
}

TEST_F(TiffIoTest, FillOrderTwoDeliversReversedBits)
{
    writeRawTiff(file("fo.tif"), 4, 1, 8, 1, 1, 2, {0x01, 0x0F, 0x80, 0x00});
    ImageT2<unsigned char> img;
    ASSERT_EQ(io::loadImg(img, file("fo.tif")), io::Ok);
    // The stored 0x01 read with its bits in reverse order is 0x80. The first and third bytes turn
    // into each other, and 0x0F becomes 0xF0.
    EXPECT_EQ(img.at(0, 0), 0x80);
    EXPECT_EQ(img.at(1, 0), 0xF0);
    EXPECT_EQ(img.at(2, 0), 0x01);
}

class TiffIoLogTest : public vexil::test::EnvTempDirTest {};

// Integer samples come back as written before the copy; floating-point samples as stored in
// the file, bit order and all. Nothing reaches the standard streams.
TEST_F(TiffIoLogTest, FillOrderTwoFilesOfLibtiffsCopier)
{
    vexil::test::LogCapture cap(dir());
    const ImageT2<unsigned char> u8 = makeSample<unsigned char>(37, 23);
    const ImageT2<unsigned short> u16 = makeSample<unsigned short>(37, 23);
    const ImageT2<float> f32 = makeSample<float>(37, 23);
    ASSERT_EQ(io::saveImg(u8, file("u8.tif")), io::Ok);
    ASSERT_EQ(io::saveImg(u16, file("u16.tif")), io::Ok);
    ASSERT_EQ(io::saveImg(f32, file("f32.tif")), io::Ok);
    for (const char* name : {"u8", "u16", "f32"})
        tiffcp("-f lsb2msb", file(std::string(name) + ".tif"), file(std::string(name) + "_lsb.tif"));

    ImageT2<unsigned char> u8back;
    ImageT2<unsigned short> u16back;
    ImageT2<float> f32back;
    // Capturing starts after the tiffcp runs, so just the three loads are watched.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const io::Err e8 = io::loadImg(u8back, file("u8_lsb.tif"));
    const io::Err e16 = io::loadImg(u16back, file("u16_lsb.tif"));
    const io::Err e32 = io::loadImg(f32back, file("f32_lsb.tif"));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // The results are checked after both captures have ended. An ASSERT between start and end
    // would leave the test with the streams still captured.
    ASSERT_EQ(e8, io::Ok);
    ASSERT_EQ(e16, io::Ok);
    ASSERT_EQ(e32, io::Ok);
    expectSamePixels(u8back, u8);
    expectSamePixels(u16back, u16);
    // Two of the three loads write the note, the two integer ones. The loop below checks that any
    // record with this text has the level NOTE, as the file is unusual but not faulty.
    EXPECT_EQ(cap.count("Fixing the fillorder"), 2) << cap.text();
    for (const std::string& r : cap.records())
        EXPECT_TRUE(r.find("Fixing") == std::string::npos || r.find(" NOTE ") != std::string::npos) << r;

    // The float file stores bit-reversed bytes; it must load the values it was written with.
    const std::vector<unsigned char> stored = rawStripBytes(file("f32_lsb.tif"));
    ASSERT_EQ(stored.size(), 37u * 23u * sizeof(float));
    // Makes sure that the file really holds other bytes than the image in memory. Otherwise the
    // comparison after it would pass without any bits having been reversed.
    ASSERT_NE(std::memcmp(f32.origin(), stored.data(), stored.size()), 0);
    expectSamePixels(f32back, f32);
}

// Global because a libtiff handler is a plain function without a user pointer, so it has no other
// place to count.
int g_foreignErrors = 0;
void foreignHandler(const char*, const char*, va_list) { ++g_foreignErrors; }

TEST_F(TiffIoTest, LibtiffHandlersAreRestoredAfterEachCall)
{
    writeFile(file("text.tif"), "not a tiff at all");
    // Setting a handler returns the one before it. The last line uses this twice over: it puts the
    // original back and learns from the same call which handler the load left installed.
    const TIFFErrorHandler original = TIFFSetErrorHandler(foreignHandler);
    g_foreignErrors = 0;
    ImageT2<unsigned short> img;
    EXPECT_EQ(io::loadImg(img, file("text.tif")), io::FileOpen);
    // The file does cause a libtiff error, yet the foreign handler is not called: during the load
    // another handler is in place.
    EXPECT_EQ(g_foreignErrors, 0);
    // Still installed after the call.
    EXPECT_EQ(TIFFSetErrorHandler(original), foreignHandler);
}

TEST_F(TiffIoLogTest, LibtiffMessagesGoToTheProcessLog)
{
    writeFile(file("text.tif"), "not a tiff at all");
    vexil::test::LogCapture cap(dir());
    ImageT2<unsigned short> img;
    EXPECT_EQ(io::loadImg(img, file("text.tif")), io::FileOpen);
    // The log must hold an error record and name the file, so that a message can be traced to the
    // file that caused it.
    EXPECT_TRUE(cap.contains("ERR")) << cap.text();
    EXPECT_TRUE(cap.contains("text.tif")) << cap.text();
}

// Writes that fail (file size limit) are reported on both paths, and leave no file behind.
TEST_F(TiffIoTest, FailedWritesReturnInvWrite)
{
    const ImageT2<unsigned short> img = makeImage<unsigned short>(200, 100);
    // Pixels that fit with a directory that does not: no image either.
    const ImageT2<unsigned short> row = makeImage<unsigned short>(2044, 1);
    // The single row is sized to the byte: 2044 pixels of two bytes are 4088, and with the 8-byte
    // header that makes 4096, exactly the limit set below. The pixels fit and nothing is left for
    // the directory, so the failure shows up only when the file is being finished.
    io::Err whole, rows, noDir;
    {
        vexil::test::FileSizeLimit limit(4096);
        whole = io::saveImg(img, file("w.tif"));
        // Leaving out column 0 makes a gap between the rows, so this save goes row by row, while
        // the one before it writes a single strip. Both need about 40000 bytes against a limit of
        // 4096.
        rows = io::saveImg(img, file("s.tif"), Rect(1, 0, 199, 100));
        noDir = io::saveImg(row, file("d.tif"));
    }
    // Checked after the limit's scope has ended, so that the test's own output is not subject to
    // it.
    EXPECT_EQ(whole, io::InvWrite);
    EXPECT_EQ(rows, io::InvWrite);
    EXPECT_EQ(noDir, io::InvWrite);
    EXPECT_TRUE(std::filesystem::is_empty(dir())) << "no file or temporary left";
}

} // namespace
