/*
 * Writes 8-bit and 12-bit JPEG files into a temporary directory and judges them with independent
 * decoders, DCMTK for 12 bits and libjpeg for 8. The 8-bit reader is then tried on such files in
 * its two steps: a header-only call, then a pixel call that takes the filled header back. JPEG is
 * lossy, so decoded pixels are held to error bounds, while header fields, guard bytes and repeated
 * decodes must match exactly. Damaged files and bad arguments must give errno values.
 */
#include "platform/glimtra/glimtra.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdijg12.h"
#include "support/TempDir.h"

namespace {

class GlimtraTest : public vexil::test::TempDirTest {};

// The record is exchanged with the image library: its layout is fixed.
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 8);
// Width and height each occupy an eight-byte slot, which puts biPlanes at 24. The Windows record
// of the same name uses four-byte fields there, and swapping it in would stop the build here.
static_assert(offsetof(BITMAPINFOHEADER, biHeight) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 24);
static_assert(offsetof(BITMAPINFOHEADER, biBitCount) == 26);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 32);
static_assert(offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 48);
static_assert(offsetof(BITMAPINFOHEADER, biClrUsed) == 64);
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 72);

// Fills the record by hand, so these tests do not depend on the library's initialiser. The braces
// zero the fields that are not named, resolution among them.
BITMAPINFOHEADER header(int w, int h, int bits)
{
    BITMAPINFOHEADER hdr{};
    hdr.biSize = 80;
    hdr.biWidth = w;
    hdr.biHeight = h;
    hdr.biPlanes = 1;
    hdr.biBitCount = static_cast<uint16_t>(bits);
    hdr.biClrUsed = 256;
    return hdr;
}

// Converts to unsigned char because plain char may be signed, and then a 0xFF byte would compare
// as -1 instead of 255.
std::vector<unsigned char> readBytes(const std::string& path)
{
    const std::string s = vexil::test::readFile(path);
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Offset of the first start-of-frame marker (SOF0..SOF3), or 0.
std::size_t findFrameHeader(const std::vector<unsigned char>& jpeg)
{
    // The search starts behind the two-byte start marker, so 0 can never be a real hit. The bound
    // i + 9 lets callers read up to nine bytes past the result without a check of their own. The
    // range ends at C3 because C4 marks Huffman tables, not a frame.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC3)
            return i;
    return 0;
}

// A smooth ramp with a sharp edge: a fair test for a DCT codec.
std::vector<unsigned short> image12(int w, int h)
{
    // At 64 x 40 the ramp peaks at 40 * 31 + 10 * 39 = 1630, then jumps to 3900 in the right half.
    // Everything fits in 12 bits, so a test has to plant out-of-range values itself.
    std::vector<unsigned short> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned short>(x < w / 2 ? 40 * x + 10 * y : 3900);
    return px;
}

TEST_F(GlimtraTest, Jpeg12HasPrecision12AndDecodesWithinQuantisation)
{
    const int w = 64, h = 40;
    std::vector<unsigned short> px = image12(w, h);
    px[5] = 65535; // above 12 bits: clipped, not wrapped
    // This is the value that tells clipping from masking: 4096 masked to 12 bits is 0, while 65535
    // gives 4095 either way.
    px[6] = 4096;
    // The copy serves twice: it shows that the writer clips without touching its input, and it
    // supplies the expected values for the decoded image.
    const std::vector<unsigned short> original = px;
    BITMAPINFOHEADER hdr = header(w, h, 16);
    ASSERT_EQ(JpegWrite12(file("a.jpg").c_str(), 95, &hdr, px.data()), 0);
    EXPECT_EQ(px, original) << "the caller's pixels stay as they were";

    const std::vector<unsigned char> jpeg = readBytes(file("a.jpg"));
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const std::size_t sof = findFrameHeader(jpeg);
    ASSERT_NE(sof, 0u);
    // The frame segment opens with two marker bytes and two length bytes, so precision sits at 4,
    // height at 5 and width at 7, high byte first. A height of 40 reads as 0 * 256 + 40.
    EXPECT_EQ(jpeg[sof + 4], 12) << "sample precision";
    EXPECT_EQ(jpeg[sof + 5] * 256 + jpeg[sof + 6], h);
    EXPECT_EQ(jpeg[sof + 7] * 256 + jpeg[sof + 8], w);
    EXPECT_EQ(jpeg[sof + 9], 1) << "one component";

    const DJCodecParameter params(ECC_monochrome, EDC_photometricInterpretation, EUC_never, EPC_default);
    DJDecompressIJG12Bit decoder(params, OFFalse);
    ASSERT_TRUE(decoder.init().good());
    std::vector<unsigned char> compressed = jpeg;
    std::vector<Uint16> decoded(static_cast<std::size_t>(w) * h);
    // DCMTK takes the output size in bytes, so the sample count is doubled: 64 * 40 * 2 = 5120.
    ASSERT_TRUE(decoder
                    .decode(compressed.data(), static_cast<Uint32>(compressed.size()),
                            reinterpret_cast<Uint8*>(decoded.data()), static_cast<Uint32>(decoded.size() * 2), OFFalse)
                    .good());
    double sumErr = 0;
    int maxErr = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        // Expected values are clipped like the writer's, so pixels 5 and 6 are compared with 4095
        // and not with their input.
        const int expected = std::min<int>(original[i], 4095);
        const int err = std::abs(static_cast<int>(decoded[i]) - expected);
        sumErr += err;
        maxErr = std::max(maxErr, err);
        ASSERT_LE(decoded[i], 4095);
    }
    // The mean keeps the whole image close. The looser maximum leaves room for the lone spikes at
    // pixels 5 and 6, whose neighbours are only 160 and 280.
    EXPECT_LT(sumErr / decoded.size(), 8.0);
    EXPECT_LT(maxErr, 200);
    EXPECT_GT(decoded[5], 3800) << "65535 arrives as 4095, not wrapped";
}

TEST_F(GlimtraTest, Jpeg8DecodesToItsSizeAndValues)
{
    // Both sides are one more than a multiple of 8, so the last column and row fall in partly
    // filled DCT blocks. A writer that stored the padded size would report 40 x 24.
    const int w = 33, h = 17;
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
    // The ramp reaches 7 * 32 + 3 * 16 = 272, which wraps to 16, so the bottom right corner also
    // holds a hard step.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(7 * x + 3 * y);
    BITMAPINFOHEADER hdr = header(w, h, 8);
    ASSERT_EQ(JpegWrite8(file("a.jpg").c_str(), 100, &hdr, px.data()), 0);

    std::vector<unsigned char> jpeg = readBytes(file("a.jpg"));
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // through it. The standard one ends the process on a fatal error.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    // libjpeg reads from this memory without copying it, so the vector must outlive the
    // decompression.
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    jpeg_start_decompress(&cinfo);
    EXPECT_EQ(cinfo.output_width, static_cast<JDIMENSION>(w));
    EXPECT_EQ(cinfo.output_height, static_cast<JDIMENSION>(h));
    EXPECT_EQ(cinfo.output_components, 1);
    std::vector<unsigned char> row(w);
    int maxErr = 0;
    while (cinfo.output_scanline < cinfo.output_height) {
        // The row number is taken before the read because jpeg_read_scanlines advances
        // output_scanline.
        const JDIMENSION y = cinfo.output_scanline;
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
        for (int x = 0; x < w; ++x)
            maxErr = std::max(maxErr, std::abs(row[x] - px[y * w + x]));
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    EXPECT_LE(maxErr, 4);
}

TEST_F(GlimtraTest, FailuresReturnErrorNumbersAndLeaveNoFile)
{
    std::vector<unsigned char> px8(16, 1);
    std::vector<unsigned short> px16(16, 1);
    BITMAPINFOHEADER h8 = header(4, 4, 8);
    BITMAPINFOHEADER h16 = header(4, 4, 16);
    const std::string missing = file("nodir/a.jpg");
    EXPECT_EQ(JpegWrite8(missing.c_str(), 90, &h8, px8.data()), ENOENT);
    EXPECT_EQ(JpegWrite12(missing.c_str(), 90, &h16, px16.data()), ENOENT);

    BITMAPINFOHEADER zero = header(0, 4, 8);
    BITMAPINFOHEADER negative = header(4, -4, 16);
    // JPEG stores each dimension in 16 bits, where 70000 would turn into 4464. The pixel buffer
    // holds just 16 samples, so the refusal has to come before any pixel is read.
    BITMAPINFOHEADER tooWide = header(70000, 1, 16);
    const std::string out = file("b.jpg");
    EXPECT_EQ(JpegWrite8(out.c_str(), 90, &zero, px8.data()), EINVAL);
    EXPECT_EQ(JpegWrite8(out.c_str(), 90, &h16, px8.data()), EINVAL);
    EXPECT_EQ(JpegWrite8(out.c_str(), 90, nullptr, px8.data()), EINVAL);
    EXPECT_EQ(JpegWrite12(out.c_str(), 90, &negative, px16.data()), EINVAL);
    EXPECT_EQ(JpegWrite12(out.c_str(), 90, &tooWide, px16.data()), EINVAL);
    EXPECT_EQ(JpegWrite12(out.c_str(), 90, &h16, nullptr), EINVAL);
    // This check must stay ahead of the two successful writes below, which create the same file.
    EXPECT_FALSE(std::filesystem::exists(out));

    // Qualities outside 1..100 are clamped, not refused.
    EXPECT_EQ(JpegWrite8(out.c_str(), 0, &h8, px8.data()), 0);
    EXPECT_EQ(JpegWrite12(out.c_str(), 250, &h16, px16.data()), 0);
}

TEST_F(GlimtraTest, Jpeg8ReadsHeaderThenPixels)
{
    const int w = 40, h = 24;
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>((i % w) * 6);
    BITMAPINFOHEADER hdr = header(w, h, 8);
    ASSERT_EQ(JpegWrite8(file("a.jpg").c_str(), 100, &hdr, px.data()), 0);

    BITMAPINFOHEADER got{};
    // With 1 as the third argument only the header is read, and the pixel pointer may be null.
    // With 0 the pixels are decoded, and the header passed in states the size the buffer was made
    // for.
    ASSERT_EQ(JpegRead8(file("a.jpg").c_str(), &got, 1, nullptr), 0);
    EXPECT_EQ(got.biWidth, w);
    EXPECT_EQ(got.biHeight, h);
    EXPECT_EQ(got.biBitCount, 8);

    // One guard byte past the image must stay as it was.
    std::vector<unsigned char> out(px.size() + 1, 0xA5);
    ASSERT_EQ(JpegRead8(file("a.jpg").c_str(), &got, 0, out.data()), 0);
    EXPECT_EQ(out.back(), 0xA5);
    int maxErr = 0;
    for (std::size_t i = 0; i < px.size(); ++i)
        maxErr = std::max(maxErr, std::abs(out[i] - px[i]));
    EXPECT_LE(maxErr, 4);

    // A buffer sized for another image is refused before anything is written.
    BITMAPINFOHEADER other = got;
    other.biWidth = w - 1;
    std::fill(out.begin(), out.end(), 0xA5);
    EXPECT_EQ(JpegRead8(file("a.jpg").c_str(), &other, 0, out.data()), EINVAL);
    EXPECT_EQ(out.front(), 0xA5);

    // This file begins with a valid start marker, so the reader has to notice the bad content
    // behind it, not just a wrong first byte.
    vexil::test::writeFile(file("bad.jpg"), "\xFF\xD8 not a jpeg");
    std::vector<unsigned short> px12(16, 100);
    BITMAPINFOHEADER h12 = header(4, 4, 16);
    ASSERT_EQ(JpegWrite12(file("twelve.jpg").c_str(), 90, &h12, px12.data()), 0);
    EXPECT_EQ(JpegRead8(file("missing.jpg").c_str(), &got, 1, nullptr), ENOENT);
    EXPECT_EQ(JpegRead8(file("bad.jpg").c_str(), &got, 1, nullptr), EIO);
    EXPECT_EQ(JpegRead8(file("twelve.jpg").c_str(), &got, 1, nullptr), EIO) << "only 8-bit precision";
    // The file is good here; a null pixel buffer is refused because pixels are asked for.
    EXPECT_EQ(JpegRead8(file("a.jpg").c_str(), &got, 0, nullptr), EINVAL);
    EXPECT_EQ(JpegRead8(file("a.jpg").c_str(), nullptr, 1, nullptr), EINVAL);
}

TEST_F(GlimtraTest, Jpeg8ReadsOfDamagedDataFail)
{
    const int w = 64, h = 48;
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h);
    // A busy pattern compresses badly and gives a long scan, so the cuts below land in coded
    // pixels and leave the header whole.
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>((i * 37) ^ (i / w * 11));
    BITMAPINFOHEADER hdr = header(w, h, 8);
    ASSERT_EQ(JpegWrite8(file("a.jpg").c_str(), 90, &hdr, px.data()), 0);
    const std::string whole = vexil::test::readFile(file("a.jpg"));
    // Removing the last two bytes takes away the end marker and nothing else, which one of the
    // cases relies on.
    ASSERT_EQ(whole.substr(whole.size() - 2), "\xFF\xD9");
    std::vector<unsigned char> ref(px.size());
    // The undamaged file's own decode is the reference, because the lossy result differs from px
    // but must repeat exactly.
    ASSERT_EQ(JpegRead8(file("a.jpg").c_str(), &hdr, 0, ref.data()), 0);

    // The scan's data start after the last header marker (SOS) and its fields.
    const std::size_t scan = whole.rfind("\xFF\xDA") + 2 + 12;
    // Searching from the back finds the real SOS: inside coded data an FF byte is followed by a
    // stuffed 00, so FF DA cannot appear there. The same rule makes the inserted FF D3 read as a
    // marker, not as pixels.
    std::string marker = whole;
    marker.insert(scan + (whole.size() - scan) / 2, "\xFF\xD3"); // a restart marker inside the data
    // Each case lists the result of the header call and of the pixel call. The header call
    // succeeds for all of them, since the damage lies behind it. libjpeg itself only warns about
    // such data and fills in the rest, so the reader has to turn those warnings into EIO.
    const struct {
        const char* name;
        std::string bytes;
        short header;
        short pixels;
    } cases[] = {
        {"cut in half", whole.substr(0, whole.size() / 2), 0, EIO},
        {"cut in the last row", whole.substr(0, whole.size() - 20), 0, EIO},
        {"marker in the data", marker, 0, EIO},
        {"only the end marker missing", whole.substr(0, whole.size() - 2), 0, EIO},
        {"whole", whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexil::test::writeFile(file("b.jpg"), c.bytes);
        // A fresh record for each case keeps a width from an earlier round from passing the check.
        BITMAPINFOHEADER got{};
        EXPECT_EQ(JpegRead8(file("b.jpg").c_str(), &got, 1, nullptr), c.header);
        EXPECT_EQ(got.biWidth, w);
        std::vector<unsigned char> out(px.size());
        EXPECT_EQ(JpegRead8(file("b.jpg").c_str(), &got, 0, out.data()), c.pixels);
        // Pixels are compared only after success; what a failed read leaves in the buffer is not
        // fixed by this test.
        if (c.pixels == 0) {
            EXPECT_EQ(out, ref);
        }
    }
}

} // namespace
