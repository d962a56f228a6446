/*
 * Writes small images as TIFF files into a temporary directory, reads them back and compares
 * header fields and pixels exactly. A header is initialised by the library, given its size, depth
 * and resolution, and passed to a writer beside the pixel buffer. The readers hand back a new
 * buffer through a pointer, and the test frees it with delete[]. The failure cases look at the
 * error number and also at what the output arguments hold afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "platform/glimtra/glimtra.h"
#include "support/TempDir.h"

namespace {

class GlimtraTiffTest : public vexil::test::TempDirTest {};

// Starts from IpInitBmInfoHdr so that fields not set here hold the library's defaults, not stack
// garbage. One ppm value serves both axes, and 0 leaves the image without a resolution.
BITMAPINFOHEADER header(int w, int h, int bits, long long ppm = 0)
{
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    hdr.biWidth = w;
    hdr.biHeight = h;
    hdr.biBitCount = static_cast<uint16_t>(bits);
    hdr.biXPelsPerMeter = ppm;
    hdr.biYPelsPerMeter = ppm;
    return hdr;
}

TEST_F(GlimtraTiffTest, HeaderDefaults)
{
    BITMAPINFOHEADER hdr;
    // Filling the record with 0x5a first makes a field that the initialiser skips show up as a
    // wrong value instead of passing by luck.
    std::memset(&hdr, 0x5a, sizeof hdr);
    ASSERT_EQ(IpInitBmInfoHdr(&hdr), 0);
    EXPECT_EQ(hdr.biSize, 80u);
    EXPECT_EQ(hdr.biPlanes, 1);
    EXPECT_EQ(hdr.biBitCount, 8);
    EXPECT_EQ(hdr.biClrUsed, 256u);
    EXPECT_EQ(hdr.biWidth, 0);
    EXPECT_EQ(hdr.biPadding, 0u);
    EXPECT_EQ(hdr.biXPelsPerMeter, 0);
    EXPECT_EQ(IpInitBmInfoHdr(nullptr), EINVAL);
}

TEST_F(GlimtraTiffTest, SixteenAndEightBitFilesReadBackEqual)
{
    // The width is odd on purpose: a row of 37 bytes is no multiple of 4, so any row padding left
    // in the pixels would shift the rows after it.
    const int w = 37, h = 11;
    std::vector<unsigned short> px16(static_cast<std::size_t>(w) * h);
    std::vector<unsigned char> px8(px16.size());
    for (std::size_t i = 0; i < px16.size(); ++i) {
        // The step of 977 wraps past 65535 several times (68 * 977 = 66436 becomes 900), so both
        // bytes of the samples vary and a swapped byte order would show.
        px16[i] = static_cast<unsigned short>(i * 977 % 65536);
        px8[i] = static_cast<unsigned char>(i * 31);
    }
    const BITMAPINFOHEADER h16 = header(w, h, 16, 10000); // 100 um pixels
    const BITMAPINFOHEADER h8 = header(w, h, 8);
    ASSERT_EQ(WriteTiff(file("a.tif").c_str(), &h16, px16.data(), 0), 0);
    ASSERT_EQ(IpMakeTiffFile(file("b.tif").c_str(), px8.data(), &h8), 0);

    unsigned short* got = nullptr;
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    int n = -1;
    ASSERT_EQ(ReadTiff(file("a.tif").c_str(), &got, &hdr, &n), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(hdr.biWidth, w);
    EXPECT_EQ(hdr.biHeight, h);
    EXPECT_EQ(hdr.biBitCount, 16);
    EXPECT_EQ(hdr.biXPelsPerMeter, 10000);
    EXPECT_EQ(n, w * h);
    // The count is in pixels, not bytes, 37 * 11 = 407 here, so it can be added to the pointer
    // directly.
    EXPECT_EQ(std::vector<unsigned short>(got, got + n), px16);
    delete[] got;

    // The header still holds 16 bits and 10000 from the first read, so the checks for 8 and 0
    // prove that both are overwritten. The old pointer is already freed, and ReadTiff must replace
    // it without using it.
    ASSERT_EQ(ReadTiff(file("b.tif").c_str(), &got, &hdr, &n), 0);
    EXPECT_EQ(hdr.biBitCount, 8);
    EXPECT_EQ(hdr.biXPelsPerMeter, 0);
    ASSERT_EQ(n, w * h);
    // ReadTiff widens 8-bit samples to one unsigned short each without scaling: 31 stays 31.
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(got[i], px8[static_cast<std::size_t>(i)]) << i;
    delete[] got;
}

TEST_F(GlimtraTiffTest, ReadImageKeepsTheFilesDepth)
{
    const int w = 5, h = 3;
    std::vector<unsigned short> px16(static_cast<std::size_t>(w) * h);
    std::vector<unsigned char> px8(px16.size());
    for (std::size_t i = 0; i < px16.size(); ++i) {
        // The samples run from 60000 down to 46000, and the 8-bit ones from 250 to 152, all above
        // the signed maximum of their type, so sign extension would be caught.
        px16[i] = static_cast<unsigned short>(60000 - i * 1000);
        px8[i] = static_cast<unsigned char>(250 - i * 7);
    }
    const BITMAPINFOHEADER h16 = header(w, h, 16, 26315);
    const BITMAPINFOHEADER h8 = header(w, h, 8);
    ASSERT_EQ(WriteTiff(file("a.tif").c_str(), &h16, px16.data(), 0), 0);
    ASSERT_EQ(WriteTiff(file("b.tif").c_str(), &h8, px8.data(), 0), 0);

    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    short status = -1;
    unsigned short* got = IpReadImage(0, file("a.tif").c_str(), &hdr, &status);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hdr.biBitCount, 16);
    EXPECT_EQ(hdr.biWidth, w);
    EXPECT_EQ(hdr.biXPelsPerMeter, 26315);
    EXPECT_EQ(std::vector<unsigned short>(got, got + px16.size()), px16);
    delete[] got;

    got = IpReadImage(0, file("b.tif").c_str(), &hdr, &status);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(hdr.biBitCount, 8);
    // The return type is the same for both depths, but an 8-bit file comes back as 15 packed
    // bytes. Callers have to look at biBitCount before they index the buffer.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(got);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + px8.size()), px8) << "one byte a pixel";
    delete[] got;

    status = 0;
    EXPECT_EQ(IpReadImage(0, file("none.tif").c_str(), &hdr, &status), nullptr);
    EXPECT_EQ(status, ENOENT);
    EXPECT_EQ(IpReadImage(0, file("none.tif").c_str(), &hdr, nullptr), nullptr);
}

TEST_F(GlimtraTiffTest, RefusedWritesAndFailedReads)
{
    std::vector<unsigned short> px(16, 7);
    const std::string out = file("x.tif");
    const BITMAPINFOHEADER ok = header(4, 4, 16);
    const BITMAPINFOHEADER twelve = header(4, 4, 12);
    const BITMAPINFOHEADER empty = header(0, 4, 16);
    const BITMAPINFOHEADER negative = header(4, -1, 8);
    EXPECT_EQ(WriteTiff(nullptr, &ok, px.data(), 0), EINVAL);
    EXPECT_EQ(WriteTiff(out.c_str(), nullptr, px.data(), 0), EINVAL);
    EXPECT_EQ(WriteTiff(out.c_str(), &ok, nullptr, 0), EINVAL);
    EXPECT_EQ(WriteTiff(out.c_str(), &twelve, px.data(), 0), EINVAL);
    EXPECT_EQ(WriteTiff(out.c_str(), &empty, px.data(), 0), EINVAL);
    EXPECT_EQ(IpMakeTiffFile(out.c_str(), px.data(), &negative), EINVAL);
    EXPECT_NE(WriteTiff(file("nodir/x.tif").c_str(), &ok, px.data(), 0), 0);
    // Arguments must be checked before the output is opened, or a refused call would leave a file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(out));

    vexil::test::writeFile(file("text.tif"), "not a tiff at all");
    imgt::ImageT2<float> floats(4, 4, imgt::InitValue<float>(1.5f, true));
    ASSERT_EQ(imgt::io::saveImg(floats, file("float.tif")), imgt::io::Ok);
    BITMAPINFOHEADER hdr = header(3, 3, 16);
    for (const std::string& path : {file("missing.tif"), file("text.tif"), file("float.tif")}) {
        // A non-null start value, never dereferenced, lets the nullptr check prove that a failed
        // read resets the pointer. The count and the header are left alone.
        unsigned short* got = reinterpret_cast<unsigned short*>(&hdr); // must be reset
        int n = 5;
        EXPECT_NE(ReadTiff(path.c_str(), &got, &hdr, &n), 0) << path;
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(n, 5);
        EXPECT_EQ(hdr.biWidth, 3) << "the header stays as it was";
    }
    unsigned short* got = nullptr;
    // The file does not exist, yet the result is EINVAL: null arguments are found before the path
    // is tried.
    EXPECT_EQ(ReadTiff(file("missing.tif").c_str(), &got, nullptr, nullptr), EINVAL);
    EXPECT_EQ(ReadTiff(file("missing.tif").c_str(), nullptr, &hdr, nullptr), EINVAL);
}

} // namespace
