/*
 * Saves small synthetic images in raw, TIFF and JPEG form and reads the files back to compare them
 * with values worked out by hand or by a second formula. makeImage() builds an input, a save
 * function writes it into a temporary directory, and the result comes back through plain byte
 * reads, libjpeg, libtiff, the DCMTK 12-bit decoder or the imgt loader. The checks cover return
 * codes (1 for success, 39 for an unsupported format, 219 for a failed write, 17 for a failed temp
 * image), the error number and the log text. Several cases also compare the source pixels before
 * and after a save, because the final-image path inverts values and must do so on its own copy.
 */
#include "utils/imageSave.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdijg12.h"
#include "imgt/io/io.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"

using namespace vexil::utils;
using imgt::ImageT2;
using imgt::Rect;

namespace {

// Adds nothing to the temp-dir fixture but a suite name. ImageSaveNames does without it because it
// writes no file.
class ImageSaveTest : public vexil::test::EnvTempDirTest {};

using U16 = ImageT2<unsigned short>;
using U8 = ImageT2<unsigned char>;

// Calls value(x, y) once per pixel, row by row from the top, and casts the result to T. The order
// matters to callers whose lambda keeps state, such as the random seed in
// FailedSavesLeaveNoFragmentAndKeepTheOldFile.
template <typename T, typename F>
ImageT2<T> makeImage(int w, int h, F value)
{
    ImageT2<T> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<T>(value(x, y));
    return img;
}

// Goes through the image's iterators, so a view yields its own w * h pixels without the gaps
// between its rows. Element i is therefore pixel (i % w, i / w), which the comparisons below rely
// on.
template <typename T>
std::vector<T> pixels(const ImageT2<T>& img)
{
    return std::vector<T>(img.begin(), img.end());
}

// Converts to unsigned char so that bytes from 0x80 up compare as 128 to 255 even where plain char
// is signed.
std::vector<unsigned char> bytes(const std::string& path)
{
    const std::string s = vexil::test::readFile(path);
    return std::vector<unsigned char>(s.begin(), s.end());
}

// A directory that does not exist counts as empty.
bool dirEmpty(const std::filesystem::path& d)
{
    return !std::filesystem::exists(d) || std::filesystem::is_empty(d);
}

// A decoded image: px holds w * h * components bytes, row by row with the components of a pixel
// side by side. The sizes stay 0 when the header could not be read.
struct Jpeg8 {
    int w = 0, h = 0, components = 0;
    std::vector<unsigned char> px;
};

Jpeg8 decode8(const std::string& path)
{
    std::vector<unsigned char> jpeg = bytes(path);
    Jpeg8 out;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before jpeg_create_decompress(), which may already
    // report through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    // libjpeg reads straight from this buffer, so jpeg must stay alive and unchanged until
    // decoding is over.
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        jpeg_start_decompress(&cinfo);
        // The output sizes are final once jpeg_start_decompress() has run, so they are taken here
        // and not right after the header.
        out.w = static_cast<int>(cinfo.output_width);
        out.h = static_cast<int>(cinfo.output_height);
        out.components = cinfo.output_components;
        out.px.resize(static_cast<std::size_t>(out.w) * out.h * out.components);
        // jpeg_read_scanlines() advances output_scanline, which both ends the loop and places the
        // next row. In a 40 pixel wide grey image, row 3 starts at byte 3 * 40 * 1 = 120.
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW r = out.px.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.w * out.components;
            jpeg_read_scanlines(&cinfo, &r, 1);
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// 12-bit JPEG decoded with the codec's own decompressor; empty on failure.
std::vector<Uint16> decode12(const std::string& path, std::size_t count)
{
    std::vector<unsigned char> jpeg = bytes(path);
    const DJCodecParameter params(ECC_monochrome, EDC_photometricInterpretation, EUC_never, EPC_default);
    DJDecompressIJG12Bit decoder(params, OFFalse);
    // count is in samples, while the decoder takes its buffer size in bytes. Each 12-bit sample
    // fills a 16-bit word, so 48 x 32 = 1536 samples need 3072 bytes.
    std::vector<Uint16> decoded(count);
    // The || keeps decode() from running on a decoder whose init() failed.
    if (!decoder.init().good() ||
        !decoder
             .decode(jpeg.data(), static_cast<Uint32>(jpeg.size()), reinterpret_cast<Uint8*>(decoded.data()),
                     static_cast<Uint32>(decoded.size() * 2), OFFalse)
             .good())
        return {};
    return decoded;
}

// The 1000-pixel fixture: 3 dead pixels, a ramp, 3 hot pixels. Its 0.5 % limits
// (5 pixels at each end) are 1010 and 10920.
U16 rampWithOutliers()
{
    // Indexes 3 to 996 form the ramp 1000, 1010, ..., 10930. Counting 5 pixels from the bottom
    // gives 0, 0, 0, 1000, 1010 and from the top 60000 three times, 10930, 10920, which is where
    // the two limits come from.
    return makeImage<unsigned short>(40, 25, [](int x, int y) {
        const int i = y * 40 + x;
        if (i < 3)
            return 0;
        if (i >= 997)
            return 60000;
        return 1000 + 10 * (i - 3);
    });
}

// Reference for the 8-bit scaling: lo and below become 0, hi and above become 255, and values
// between are scaled linearly and rounded. With limits 1010 and 10920, 1110 gives 100 * 255 / 9910
// = 2.57, so 3. The two early returns also cover lo == hi, so the division never sees a zero
// divisor.
int expected8(int v, int lo, int hi)
{
    if (v <= lo)
        return 0;
    if (v >= hi)
        return 255;
    return static_cast<int>(std::lround((v - lo) * 255.0 / (hi - lo)));
}

TEST(ImageSaveNames, FormatNamesHeaderAndResolution)
{
    const struct {
        int code;
        const char* name;
    } names[] = {{1, "RAW_16"}, {2, "RAW_8"},   {3, "TIFF_8"}, {4, "TIFF_16"}, {7, "JPEG_8"},
                 {8, "JPEG_12"}, {0, "?"},      {5, "?"},      {6, "?"},       {-1, "?"}};
    for (const auto& n : names)
        EXPECT_STREQ(imageTypeName(n.code), n.name) << n.code;

    BITMAPINFOHEADER hdr;
    // A non-zero fill makes a field that initBitmapInfoHdr() leaves alone show up, so the zero
    // checks below prove that it clears them.
    std::memset(&hdr, 0xAB, sizeof hdr);
    initBitmapInfoHdr(hdr);
    EXPECT_EQ(hdr.biSize, 80u);
    EXPECT_EQ(hdr.biPlanes, 1);
    EXPECT_EQ(hdr.biBitCount, 8);
    EXPECT_EQ(hdr.biClrUsed, 256u);
    EXPECT_EQ(hdr.biWidth, 0);
    EXPECT_EQ(hdr.biPadding, 0u);
    EXPECT_EQ(hdr.biXPelsPerMeter, 0);
    EXPECT_EQ(hdr.biClrImportant, 0u);

    // The argument is a pixel size in micrometres, so the result is 1,000,000 divided by it: 100
    // gives 10000 and 139.1 gives 7189.07, kept as 7189.
    EXPECT_EQ(pixelsPerMeter(100.0), 10000);
    EXPECT_EQ(pixelsPerMeter(139.1), 7189); // truncated, not rounded
    EXPECT_EQ(pixelsPerMeter(0.0), 0);
    EXPECT_EQ(pixelsPerMeter(-5.0), 0);
    EXPECT_EQ(pixelsPerMeter(std::nan("")), 0);
    // 1,000,000 / 1e-300 is far beyond the range of an int, and such a result comes back as 0,
    // like the zero, negative and NaN sizes above.
    EXPECT_EQ(pixelsPerMeter(1e-300), 0);
}

TEST_F(ImageSaveTest, UnsupportedFormatsWriteNothing)
{
    vexil::test::LogCapture cap(dir());
    // The images get a directory of their own, so that whatever else lies in dir() cannot upset
    // the emptiness check at the end.
    const std::filesystem::path out = dir() / "out";
    std::filesystem::create_directory(out);
    const std::string path = (out / "a").string();
    const U8 img8 = makeImage<unsigned char>(4, 3, [](int x, int) { return x; });
    const U16 img16 = makeImage<unsigned short>(4, 3, [](int x, int y) { return 100 * x + y; });

    // Starting from -1 shows that err is really set to 0. Format 4 is valid as such, but it is a
    // 16-bit format, so the 8-bit function refuses it; 7 is the reverse case below.
    int err = -1;
    EXPECT_EQ(saveImageAs8bit(img8, path.c_str(), 4, 90, err), 39);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(cap.contains("Unsupported file format: 4 requested."));
    err = -1;
    EXPECT_EQ(saveImageAs16bit(img16, path.c_str(), 7, 90, err), 39);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(cap.contains("Unsupported file format: 7 requested."));

    // An unknown format must be refused without leaving the caller's image inverted, hence the
    // copy to compare with.
    const std::vector<unsigned short> before = pixels(img16);
    for (int format : {0, 5, 6, 9}) {
        EXPECT_EQ(saveFinalImage(img16, path.c_str(), format, 100, err), 39) << format;
        EXPECT_TRUE(cap.contains("Unsupported file format: " + std::to_string(format) + " requested."));
    }
    EXPECT_TRUE(dirEmpty(out));
    EXPECT_EQ(pixels(img16), before);
}

TEST_F(ImageSaveTest, RawWritesViewPixelsInLittleEndian)
{
    // Views narrower than their buffer rows must write their own pixels, not the row tails.
    const U16 whole16 = makeImage<unsigned short>(5, 3, [](int x, int y) { return 0x0100 * (y + 1) + x; });
    // Covers columns 1 to 3 of rows 1 and 2, that is 0x0201, 0x0202, 0x0203 and 0x0301, 0x0302,
    // 0x0303.
    const U16 view16(whole16, Rect(1, 1, 3, 2));
    const U8 whole8 = makeImage<unsigned char>(5, 3, [](int x, int y) { return 10 * y + x; });
    const U8 view8(whole8, Rect(2, 0, 3, 2));
    // Makes sure that the view still has the 5 pixel row stride of its parent. With a compact copy
    // the row gaps would not be exercised at all.
    ASSERT_EQ(view16.dataRowLength(), 5u);

    int err = -1;
    ASSERT_EQ(saveImageAs16bit(view16, file("a.raw").c_str(), RAW_16, 0, err), 1);
    EXPECT_EQ(err, 0);
    // Low byte first: the pixel 0x0201 is stored as 01 02.
    const std::vector<unsigned char> want16 = {0x01, 0x02, 0x02, 0x02, 0x03, 0x02,
                                               0x01, 0x03, 0x02, 0x03, 0x03, 0x03};
    EXPECT_EQ(bytes(file("a.raw")), want16);

    ASSERT_EQ(saveImageAs8bit(view8, file("b.raw").c_str(), RAW_8, 0, err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(bytes(file("b.raw")), (std::vector<unsigned char>{2, 3, 4, 12, 13, 14}));

    // A whole image is written as is.
    const U16 small = makeImage<unsigned short>(3, 2, [](int x, int y) { return 0x1234 + 3 * y + x; });
    ASSERT_EQ(saveImageAs16bit(small, file("c.raw").c_str(), RAW_16, 0, err), 1);
    EXPECT_EQ(bytes(file("c.raw")), (std::vector<unsigned char>{0x34, 0x12, 0x35, 0x12, 0x36, 0x12, 0x37, 0x12,
                                                                0x38, 0x12, 0x39, 0x12}));
}

TEST_F(ImageSaveTest, TiffKeepsSizeBitsAndViewPixels)
{
    const U16 whole16 = makeImage<unsigned short>(5, 3, [](int x, int y) { return 1000 * y + x; });
    const U16 view16(whole16, Rect(1, 1, 3, 2));
    const U8 img8 = makeImage<unsigned char>(3, 2, [](int x, int y) { return 50 * y + x; });
    int err = -1;
    ASSERT_EQ(saveImageAs16bit(view16, file("a.tif").c_str(), TIFF_16, 0, err), 1);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(saveImageAs8bit(img8, file("b.tif").c_str(), TIFF_8, 0, err), 1);
    EXPECT_EQ(err, 0);

    const struct {
        const char* name;
        uint16_t bits;
    } files[] = {{"a.tif", 16}, {"b.tif", 8}};
    for (const auto& f : files) {
        // Opened with libtiff itself, so that the tags are checked independently of the imgt
        // loader used for the pixels.
        TIFF* tif = TIFFOpen(file(f.name).c_str(), "r");
        ASSERT_NE(tif, nullptr) << f.name;
        // TIFFGetField() is variadic and writes through the pointer it gets, so the types have to
        // match the tags: 32 bits for width and length, 16 bits for the bits per sample.
        uint32_t w = 0, h = 0;
        uint16_t bits = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFClose(tif);
        EXPECT_EQ(w, 3u) << f.name;
        EXPECT_EQ(h, 2u) << f.name;
        EXPECT_EQ(bits, f.bits) << f.name;
    }
    U16 back;
    ASSERT_EQ(imgt::io::loadImg(back, file("a.tif")), imgt::io::Ok);
    EXPECT_EQ(pixels(back), (std::vector<unsigned short>{1001, 1002, 1003, 2001, 2002, 2003}));
}

TEST_F(ImageSaveTest, Prepare8bitClipsHalfPercentAtEachEnd)
{
    U16 src = rampWithOutliers();
    // A value that no pixel depends on, set to see that the attribute travels to the target while
    // pixelMax becomes 255 there.
    src.attrib().pixelUm = 99.0;
    U8 dst;
    prepareSave8bit(src, dst);
    ASSERT_EQ(dst.w(), 40);
    ASSERT_EQ(dst.h(), 25);
    EXPECT_EQ(dst.attrib().pixelMax, 255);
    EXPECT_DOUBLE_EQ(dst.attrib().pixelUm, 99.0);
    const std::vector<unsigned short> in = pixels(src);
    const std::vector<unsigned char> out = pixels(dst);
    // The dead pixels and 1010 must give 0, the hot ones and 10920 must give 255, and the ramp
    // between is checked value by value.
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], expected8(in[i], 1010, 10920)) << "value " << in[i];

    // A flat image still gets a valid table: every pixel 0.
    for (unsigned short v : {0, 3000, 65535}) {
        // With one value throughout, the lower and upper limit coincide and a linear scale would
        // divide by zero. The sizes and the all-zero result are checked at both ends of the 16-bit
        // range and in between.
        const U16 flat = makeImage<unsigned short>(7, 5, [v](int, int) { return v; });
        U8 out;
        prepareSave8bit(flat, out);
        ASSERT_EQ(out.w(), 7);
        ASSERT_EQ(out.h(), 5);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char p) { return p == 0; })) << v;
    }

    // dst still holds the 40 x 25 result from above, so this also shows that an empty source
    // empties a filled target.
    prepareSave8bit(U16(), dst);
    EXPECT_TRUE(dst.isEmpty());
}

TEST_F(ImageSaveTest, Prepare12bitClipsInPlaceOrIntoTarget)
{
    // The diagonal pixels (0, 0) and (1, 1) are 65535. The others run from 4094 to 4097, so both
    // sides of the 4095 limit occur, and only pixel (0, 1) with 4094 stays below it.
    U16 src = makeImage<unsigned short>(4, 2, [](int x, int y) { return x == y ? 65535 : 4094 + x; });
    src.attrib().pixelUm = 50.0;
    src.attrib().pixelMax = 16383;
    const std::vector<unsigned short> clipped = {4095, 4095, 4095, 4095, 4094, 4095, 4095, 4095};

    U16 dst;
    prepareSave12bit(src, dst);
    EXPECT_EQ(pixels(dst), clipped);
    EXPECT_DOUBLE_EQ(dst.attrib().pixelUm, 50.0);
    // The attribute is copied as it is: pixelMax stays 16383 although no pixel exceeds 4095 any
    // more.
    EXPECT_EQ(dst.attrib().pixelMax, 16383);
    EXPECT_EQ(src.at(0, 0), 65535) << "source untouched";

    // This copy shares the pixel buffer with src, so clipping into it changes src too. It has to
    // come after the check that a separate target leaves the source alone.
    U16 shared(src);
    prepareSave12bit(src, shared);
    EXPECT_EQ(shared.origin(), src.origin()) << "clipped in place";
    EXPECT_EQ(pixels(src), clipped);
}

TEST_F(ImageSaveTest, FinalJpeg8IsInvertedClippedAndLeavesSourceAlone)
{
    const U16 img = rampWithOutliers();
    const std::vector<unsigned short> before = pixels(img);
    int err = -1;
    ASSERT_EQ(saveFinalImage(img, file("a.jpg").c_str(), JPEG_8, 100, err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(pixels(img), before);

    const Jpeg8 j = decode8(file("a.jpg"));
    ASSERT_EQ(j.w, 40);
    ASSERT_EQ(j.h, 25);
    ASSERT_EQ(j.components, 1);
    // Inverted within [0, 60000]; the 0.5 % limits mirror to 49080 and 58990.
    int maxErr = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Inversion replaces v by min + max - v, here 0 + 60000 - v, which swaps the roles of the
        // two limits. A ramp pixel of 1110 becomes 58890 and then 9810 * 255 / 9910 = 252, while
        // the dead pixels turn into 255.
        const int want = expected8(60000 - before[i], 60000 - 10920, 60000 - 1010);
        maxErr = std::max(maxErr, std::abs(j.px[i] - want));
    }
    // JPEG stays lossy even at the setting of 100, so a few grey levels of difference are allowed.
    EXPECT_LE(maxErr, 4);

    // A second save of the same image gives the same file: nothing was flipped in place.
    ASSERT_EQ(saveFinalImage(img, file("b.jpg").c_str(), JPEG_8, 100, err), 1);
    EXPECT_EQ(bytes(file("a.jpg")), bytes(file("b.jpg")));
}

TEST_F(ImageSaveTest, FinalJpeg12HasPrecision12AndClipsAt4095)
{
    // Values 100..10000: after inversion everything below 6005 lies above 4095.
    const int w = 48, h = 32;
    // The two corners fix the extremes at 100 and 10000, so the inversion is 10100 - v. The other
    // pixels lie between 3000 and 6420 and give values on both sides of the clip limit.
    const U16 img = makeImage<unsigned short>(w, h, [](int x, int y) {
        return x == 0 && y == 0 ? 100 : (x == w - 1 && y == h - 1 ? 10000 : 3000 + 60 * x + 20 * y);
    });
    int err = -1;
    ASSERT_EQ(saveFinalImage(img, file("a.jpg").c_str(), JPEG_12, 100, err), 1);
    EXPECT_EQ(err, 0);

    const std::vector<unsigned char> jpeg = bytes(file("a.jpg"));
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 is the start-of-image marker that opens a JPEG stream.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    std::size_t sof = 0;
    // Looks for a frame header, markers FF C0 to FF C3. The search starts behind the first marker,
    // so 0 can stand for "not found", and the bound of i + 9 keeps the read of the precision byte
    // inside the data.
    for (std::size_t i = 2; i + 9 < jpeg.size() && sof == 0; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC3)
            sof = i;
    ASSERT_NE(sof, 0u);
    // Two marker bytes and two length bytes come before the precision.
    EXPECT_EQ(jpeg[sof + 4], 12) << "sample precision";

    const std::vector<Uint16> decoded = decode12(file("a.jpg"), static_cast<std::size_t>(w) * h);
    ASSERT_FALSE(decoded.empty());
    const std::vector<unsigned short> src = pixels(img);
    double sumErr = 0;
    for (std::size_t i = 0; i < src.size(); ++i) {
        // The difference is computed as int. A source of 3000 gives 7100 and is clipped to 4095,
        // while 6420 gives 3680 and is kept.
        const int want = std::min(10100 - src[i], 4095);
        ASSERT_LE(decoded[i], 4095);
        sumErr += std::abs(static_cast<int>(decoded[i]) - want);
    }
    // The mean is bounded instead of each pixel, because a sharp edge can throw single samples off
    // much further. The last corner is one, at 100 next to values above 3600, hence the wide limit
    // for it below.
    EXPECT_LT(sumErr / static_cast<double>(src.size()), 8.0);
    EXPECT_GT(decoded.front(), 3900) << "10100 - 100 arrives as 4095";
    EXPECT_LT(decoded.back(), 300) << "10100 - 10000";
}

TEST_F(ImageSaveTest, FinalRawAndTiffHoldTheExactInvertedPixelsOfAView)
{
    // A view with row gaps and an odd width; min + max above 65535, values on both sides of 4095
    // after inversion.
    const U16 whole = makeImage<unsigned short>(
        41, 7, [](int x, int y) { return x == 5 && y == 3 ? 2000 : 1000 + 1650 * x + 13 * y; });
    // Columns 2 to 38 and rows 1 to 5. Outside the view, column 0 goes down to 1000, so a minimum
    // taken over the whole buffer would give another sum and fail the comparison.
    U16 view(whole, Rect(2, 1, 37, 5));
    view.attrib().pixelUm = 75.0;
    const std::vector<unsigned short> src = pixels(view);
    const auto mm = std::minmax_element(src.begin(), src.end());
    // The minimum is the planted 2000 and the maximum 1000 + 1650 * 38 + 13 * 5 = 63765, so the
    // sum is 65765. It does not fit 16 bits and must be held in a wider type, although each
    // inverted value fits again.
    const int sum = *mm.first + *mm.second;
    ASSERT_GT(sum, 65535);
    ASSERT_LT(sum - *mm.second, 4095);
    U16 inverted(37, 5);
    std::vector<unsigned char> want16;
    for (std::size_t i = 0; i < src.size(); ++i) {
        inverted.at(i % 37, i / 37) = static_cast<unsigned short>(sum - src[i]);
        // The 16-bit formats are clipped after the inversion: 2000 becomes 63765 and is stored as
        // 4095, bytes FF 0F, while 63765 becomes 2000, bytes D0 07.
        const int v = std::min(sum - src[i], 4095);
        want16.push_back(static_cast<unsigned char>(v & 0xFF));
        want16.push_back(static_cast<unsigned char>(v >> 8));
    }
    U8 want8;
    // The 8-bit expectation comes from the unclipped inverted image, since that path scales the
    // full range. Feeding it the values clipped at 4095 would give a different picture.
    prepareSave8bit(inverted, want8);

    int err = -1;
    ASSERT_EQ(saveFinalImage(view, file("a.raw").c_str(), RAW_16, 0, err), 1);
    EXPECT_EQ(bytes(file("a.raw")), want16);
    ASSERT_EQ(saveFinalImage(view, file("b.raw").c_str(), RAW_8, 0, err), 1);
    EXPECT_EQ(bytes(file("b.raw")), pixels(want8));
    ASSERT_EQ(saveFinalImage(view, file("c.tif").c_str(), TIFF_16, 0, err), 1);
    U16 back;
    ASSERT_EQ(imgt::io::loadImg(back, file("c.tif")), imgt::io::Ok);
    ASSERT_EQ(back.w(), 37);
    ASSERT_EQ(back.h(), 5);
    std::vector<unsigned char> got16;
    // Rebuilds the byte order of want16 from the loaded values, so the comparison does not depend
    // on the byte order inside the TIFF.
    for (unsigned short v : pixels(back)) {
        got16.push_back(static_cast<unsigned char>(v & 0xFF));
        got16.push_back(static_cast<unsigned char>(v >> 8));
    }
    EXPECT_EQ(got16, want16);
    EXPECT_NEAR(back.attrib().pixelUm, 75.0, 1e-3);
    EXPECT_EQ(pixels(view), src) << "the caller's pixels are left alone";
}

TEST_F(ImageSaveTest, WriterFailuresReturn219WithTheErrorNumber)
{
    vexil::test::LogCapture cap(dir());
    const U16 img = makeImage<unsigned short>(8, 8, [](int x, int y) { return 100 * x + y; });
    // The directory is never created, so opening a file in it has to fail.
    const std::string missing = file("nodir/a");
    const struct {
        // Raw and JPEG writers hand back errno, while the TIFF ones report the code 1 that the log
        // shows as FileOpen.
        int format;
        int err;
    } cases[] = {{RAW_16, ENOENT}, {JPEG_12, ENOENT}, {TIFF_16, 1}, {RAW_8, ENOENT}, {JPEG_8, ENOENT}, {TIFF_8, 1}};
    for (const auto& c : cases) {
        int err = -1;
        EXPECT_EQ(saveFinalImage(img, missing.c_str(), c.format, 90, err), 219) << c.format;
        EXPECT_EQ(err, c.err) << c.format;
    }
    // Four of the six cases are raw or JPEG. The count is taken before the null path below, which
    // may log as well.
    EXPECT_EQ(cap.count("Error when saving image, err: " + std::to_string(ENOENT) + "."), 4);
    EXPECT_TRUE(cap.contains("Failed to save image, err: 1/FileOpen."));
    EXPECT_TRUE(cap.contains("Failed to save image: 8, 8, err: 1/FileOpen."));

    // A null path is a failed open, not a crash.
    int err = -1;
    EXPECT_EQ(saveImageAs16bit(img, nullptr, RAW_16, 90, err), 219);
    EXPECT_NE(err, 0);
    EXPECT_FALSE(std::filesystem::exists(file("nodir")));
}

// A full disk, simulated by a file size limit: every format fails with 219 and leaves an old file of
// the name as it was, or no file at all, and nothing beside it.
TEST_F(ImageSaveTest, FailedSavesLeaveNoFragmentAndKeepTheOldFile)
{
    // Fixed-seed noise keeps the run repeatable and compresses badly, so even the JPEG files grow
    // past the limit set below. The seed is captured by reference and moves on with each pixel.
    unsigned seed = 12345;
    const U16 img = makeImage<unsigned short>(300, 200, [&seed](int, int) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % 4096;
    });
    const std::filesystem::path out = dir() / "out";
    std::filesystem::create_directories(out);
    for (int format : {RAW_16, RAW_8, TIFF_8, TIFF_16, JPEG_8, JPEG_12}) {
        SCOPED_TRACE(imageTypeName(format));
        const std::string oldPath = (out / "old.img").string();
        const std::string newPath = (out / "new.img").string();
        vexil::test::writeFile(oldPath, "the old image");
        short rcOld = 0, rcNew = 0;
        int err = 0;
        {
            // The limit applies to this block alone. The return codes are kept and checked after
            // it, so that nothing but the two saves runs under the limit.
            vexil::test::FileSizeLimit limit(8192);
            rcOld = saveFinalImage(img, oldPath.c_str(), format, 100, err);
            rcNew = saveFinalImage(img, newPath.c_str(), format, 100, err);
        }
        EXPECT_EQ(rcOld, 219);
        EXPECT_EQ(rcNew, 219);
        EXPECT_EQ(vexil::test::readFile(oldPath), "the old image");
        EXPECT_FALSE(std::filesystem::exists(newPath));
        // Lists the whole directory, so a leftover temporary file under any name fails the check,
        // not just one called new.img.
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(out))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"old.img"});

        // Without the limit the same call replaces the old file whole.
        ASSERT_EQ(saveFinalImage(img, oldPath.c_str(), format, 100, err), 1);
        // Shows that the complete file exceeds 8192 bytes, so the limit really was what stopped
        // the saves above.
        EXPECT_GT(std::filesystem::file_size(oldPath), 8192u);
        // The next format has to start from an empty directory, or the listing check would see
        // this file.
        std::filesystem::remove(oldPath);
    }
}

TEST_F(ImageSaveTest, TempImageGoesToImagesDir)
{
    const U16 img = makeImage<unsigned short>(6, 4, [](int x, int y) { return 10 * x + y; });
    std::stringstream ss;
    vexil::LogStrStream log(ss);

    loadVexilIni("[PATHS]\nImagesDir = " + (dir() / "missing").string() + "\n");
    // The directory does not exist, so the save fails with 17. A negative third number leaves the
    // ms part out of the name.
    EXPECT_EQ(saveTmpImg(img, "raw", 70, 8, -1, log), 17);
    const std::string failed = ss.str();
    const std::string prefix = "Failed to save temp image: " + (dir() / "missing").string() + "/";
    ASSERT_NE(failed.find(prefix), std::string::npos) << failed;
    EXPECT_NE(failed.find("_70kV_8mA_raw.tif, err: 1/FileOpen."), std::string::npos) << failed;

    std::filesystem::create_directory(dir() / "img");
    loadVexilIni("[PATHS]\nImagesDir = " + (dir() / "img").string() + "\n");
    // Negative kV and mA values appear as "x" in the name, and here the time is given, so
    // "12000ms" is included.
    EXPECT_EQ(saveTmpImg(img, std::string("dark"), -1, -1, 12000, log), 1);
    std::vector<std::filesystem::path> saved;
    for (const auto& e : std::filesystem::directory_iterator(dir() / "img"))
        saved.push_back(e.path());
    ASSERT_EQ(saved.size(), 1u);
    const std::string name = saved[0].filename().string();
    EXPECT_NE(name.find("_xkV_xmA_12000ms_dark.tif"), std::string::npos) << name;
    EXPECT_NE(ss.str().find("Saved temp image: " + saved[0].string() + "."), std::string::npos) << ss.str();
    U16 back;
    ASSERT_EQ(imgt::io::loadImg(back, saved[0].string()), imgt::io::Ok);
    // A temp image is stored as it is, with neither the inversion nor the clipping of a final
    // image.
    EXPECT_EQ(pixels(back), pixels(img));
}

TEST_F(ImageSaveTest, DumpByIniItem)
{
    static constexpr vexil::ini::IniItemSec<char*> kDump{"QUARN", "dumpFlatCorrImg", ""};
    vexil::test::LogCapture cap(dir());
    const U16 img16 = makeImage<unsigned short>(3, 2, [](int x, int y) { return 7 * x + y; });
    const ImageT2<float> imgF = makeImage<float>(3, 2, [](int x, int y) { return 0.5 * x - y; });
    const U8 img8 = makeImage<unsigned char>(3, 2, [](int x, int y) { return x + y; });

    // The section exists but the item does not: the call must neither save nor log anything.
    loadVexilIni("[QUARN]\n");
    saveImgByIni(img16, kDump);
    EXPECT_TRUE(cap.records().empty());

    const std::string base = (dir() / "dump").string();
    loadVexilIni("[QUARN]\ndumpFlatCorrImg = " + base + "\n");
    // The item gives the path without its extension, and ".tif" is added to it.
    saveImgByIni(img16, kDump);
    EXPECT_TRUE(cap.contains("Saved: \"" + base + ".tif\"."));
    U16 back16;
    ASSERT_EQ(imgt::io::loadImg(back16, base + ".tif"), imgt::io::Ok);
    EXPECT_EQ(pixels(back16), pixels(img16));
    // Goes to the same file name, so each load below also shows that the previous dump was
    // replaced. The float values are multiples of 0.5 and survive exactly, which allows a plain
    // equality check.
    saveImgByIni(imgF, kDump);
    ImageT2<float> backF;
    ASSERT_EQ(imgt::io::loadImg(backF, base + ".tif"), imgt::io::Ok);
    EXPECT_EQ(pixels(backF), pixels(imgF));
    saveImgByIni(img8, kDump);
    U8 back8;
    ASSERT_EQ(imgt::io::loadImg(back8, base + ".tif"), imgt::io::Ok);
    EXPECT_EQ(pixels(back8), pixels(img8));

    // The parent directory is missing. The failure is reported through the log.
    const std::string bad = (dir() / "nodir" / "dump").string();
    loadVexilIni("[QUARN]\ndumpFlatCorrImg = " + bad + "\n");
    saveImgByIni(img16, kDump);
    EXPECT_TRUE(cap.contains("Failed to save \"" + bad + ".tif\"."));
}

} // namespace
