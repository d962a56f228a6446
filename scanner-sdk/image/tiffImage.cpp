/*
 * Reads and writes single-channel 16-bit TIFF files through libtiff and keeps the pixels and a few
 * tags in one object. Loading takes some tags from the first page, then checks, allocates and
 * decodes page after page into a local buffer, and moves the results into the object after the
 * last page has succeeded. Saving sets all tags, writes the pixels into a temporary file, closes
 * the handle and then commits the file. Tag reading goes through small helpers that turn a missing
 * or unusable tag into a fixed default.
 */
#include "scanner-sdk/image/tiffImage.h"

#include "scanner-sdk/sdkResources.h"
#include "scanner-sdk/tempFile.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

const char nameModel[TIFF_TEXT_SIZE] = "Caskor Dental";
const char nameMaker[TIFF_TEXT_SIZE] = "Quintar Corp.";
const char nameSoftware[TIFF_TEXT_SIZE] = "Caskor Dental Software";

namespace {

// SavePixels uses this both for the tag and for its strip loop. The two must agree, since the
// strip index is computed as y / 32.
constexpr int32_t ROWS_PER_STRIP = 32;

int muteWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1; // handled: libtiff's process-wide handler is not called
}

// Closes the handle on every return path. unique_ptr does not call its deleter for a null pointer,
// so a failed open needs no test here.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Warnings are dropped for this handle only; errors still reach libtiff's error handler.
TiffHandle openTiff(const char* path, const char* mode)
{
    // GetDimension hands its path over unchecked, so the null test has to be here.
    if (!path)
        return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetWarningHandlerExtR(options, muteWarning, nullptr);
    TiffHandle t(TIFFOpenExt(path, mode, options));
    // libtiff copies the settings into the handle while opening, so the options can go whether or
    // not the open succeeded.
    TIFFOpenOptionsFree(options);
    return t;
}

// out must hold TIFF_TEXT_SIZE chars. The text libtiff returns belongs to the current directory,
// so it is copied before another page is selected.
void readText(TIFF* t, ttag_t tag, char* out)
{
    const char* text = nullptr;
    CopyText(out, TIFF_TEXT_SIZE, TIFFGetField(t, tag, &text) == 1 ? text : nullptr);
}

// XResolution as an integer: 100 when the tag is missing or its whole part is 0.
int32_t resolutionOf(TIFF* t, bool zeroIs100)
{
    float r = 0;
    // NaN has to be refused here: both range comparisons below are false for it, and converting it
    // to an integer is undefined.
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &r) != 1 || !std::isfinite(r))
        return 100;
    // Truncated, not rounded: 299.9 gives 299 and 0.9 gives 0. The range test works in double
    // because a float cannot hold 2147483647 exactly.
    const double whole = std::trunc(double(r));
    // LoadFromFile passes false for the per-page resolution, so a 0 comes back as 0 there;
    // SavePixels turns a 0 in the image into 100 before writing.
    if (whole == 0 && zeroIs100)
        return 100;
    if (whole > std::numeric_limits<int32_t>::max() || whole < std::numeric_limits<int32_t>::min())
        return 100;
    return int32_t(whole);
}

// ImageDescription as an integer; 0 when missing or not a number.
int32_t descriptionOf(TIFF* t)
{
    const char* text = nullptr;
    if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &text) != 1 || !text)
        return 0;
    // strtol sets errno on overflow but does not clear it, so an old error would make a good
    // number read as 0. Parsing stops at the first character that is not a digit: "12 abc" gives
    // 12.
    errno = 0;
    const long v = std::strtol(text, nullptr, 10);
    if (errno || v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
        return 0;
    return int32_t(v);
}

// Writes width and height only when both tags are present and fit, so a failure leaves them alone.
// Values above 2147483647 are refused because the casts would make them negative.
bool sizeOf(TIFF* t, int32_t& width, int32_t& height)
{
    uint32_t w = 0, h = 0;
    if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) != 1)
        return false;
    if (w > uint32_t(std::numeric_limits<int32_t>::max()) || h > uint32_t(std::numeric_limits<int32_t>::max()))
        return false;
    width = int32_t(w);
    height = int32_t(h);
    return true;
}

// One 16-bit sample per pixel in scanlines of exactly width words: anything else would not fit
// the rows of the pixel buffer.
bool readable16(TIFF* t, int32_t width)
{
    // The defaulted reads fill in the TIFF standard's values for missing tags: without
    // BitsPerSample the page counts as 1 bit and is refused. A page 1000 wide must have scanlines
    // of exactly 2000 bytes.
    uint16_t bits = 0, samples = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    return bits == 16 && samples == 1 && !TIFFIsTiled(t) && TIFFScanlineSize64(t) == uint64_t(width) * 2;
}

// Four times the largest raw plate (RAW_MAX_HEIGHT x GEO_MAX_WIDTH, 3.7 M pixels): a compressed page
// declaring more is not believed. Its buffer (32 MB) is allocated before the codec shows whether the
// few bytes of a crafted file can fill it.
constexpr uint64_t MAX_COMPRESSED_PIXELS = uint64_t(1) << 24;

// Whether a page's declared pixels can come from the file, judged before anything is allocated:
// uncompressed samples must all be in it, compressed ones stay below a fixed bound.
bool plausiblePage(TIFF* t, int32_t width, int32_t height)
{
    // Both factors come from sizeOf and are not negative, so the product stays below 2^62 and
    // doubling it below cannot overflow.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    uint16_t code = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &code);
    if (code != COMPRESSION_NONE)
        return pixels <= MAX_COMPRESSED_PIXELS;
    // Two bytes per pixel: an uncompressed page of 1000 x 1000 needs a file of at least 2,000,000
    // bytes. If the file size cannot be read, the page is refused.
    struct stat st { };
    return ::fstat(TIFFFileno(t), &st) == 0 && pixels * 2 <= uint64_t(st.st_size);
}

// The page's pixels into width x height words at out: whole strips where they tile the page
// (each decoded straight into its rows), else scanline by scanline.
bool readPage(TIFF* t, uint16_t* out, int32_t width, int32_t height)
{
    // The default for a missing tag is a huge number that means one strip for the whole page,
    // hence the cap at height. Height must be above 0, as LoadFromFile checks, or the division
    // fails. With 100 rows in strips of 32 there are (100 + 31) / 32 = 4 strips.
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const uint32_t rows = rowsPerStrip == 0 || rowsPerStrip > uint32_t(height) ? uint32_t(height) : rowsPerStrip;
    const uint32_t strips = (uint32_t(height) + rows - 1) / rows;
    if (!TIFFIsTiled(t) && TIFFNumberOfStrips(t) == strips &&
        TIFFStripSize64(t) == uint64_t(rows) * uint64_t(width) * 2) {
        for (uint32_t s = 0; s < strips; ++s) {
            const uint32_t first = s * rows;
            // The last strip may be shorter: for 100 rows it starts at row 96 and holds 4. A strip
            // that decodes to fewer bytes than asked for fails the whole page.
            const tmsize_t bytes = tmsize_t(std::min(rows, uint32_t(height) - first)) * width * 2;
            if (TIFFReadEncodedStrip(t, s, out + size_t(first) * size_t(width), bytes) != bytes)
                return false;
        }
        return true;
    }
    // Reached when libtiff's strip count or strip size differs from the one computed above. The
    // rows are read in ascending order, as compressed strips decode from their start.
    for (int32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(t, out + size_t(y) * size_t(width), uint32_t(y), 0) != 1)
            return false;
    return true;
}

// Reads digits from position at up to the first other character; none gives 0. The bound on v
// stops after six significant digits, at 999999 at most, so the int cannot overflow. The position
// must lie within the text.
int readDigits(const char* text, size_t at)
{
    int v = 0;
    for (size_t i = at; text[i] >= '0' && text[i] <= '9' && v < 100000; ++i)
        v = v * 10 + (text[i] - '0');
    return v;
}

} // namespace

TOOOTIFImage::TOOOTIFImage() = default;

TOOOTIFImage::TOOOTIFImage(int32_t width, int32_t height)
{
    SetSize(width, height);
    SetModelText(nameModel);
    SetMakeText(nameMaker);
}

bool TOOOTIFImage::SetSize(int32_t width, int32_t height)
{
    // A failed Reshape leaves the page count as it was.
    if (!image.Reshape(width, height))
        return false;
    pageCount = 1;
    return true;
}

void TOOOTIFImage::SetWidth(int32_t width)
{
    // An unchanged width does nothing at all, so the page count is not put back to 1 either.
    if (width != image.width)
        SetSize(width, image.height);
}

void TOOOTIFImage::SetHeight(int32_t height)
{
    // As in SetWidth, the same height leaves the page count alone.
    if (height != image.height)
        SetSize(image.width, height);
}

void TOOOTIFImage::SetModelText(const char* text)
{
    CopyText(modelText, sizeof modelText, text);
}

void TOOOTIFImage::SetMakeText(const char* text)
{
    CopyText(makeText, sizeof makeText, text);
}

bool TOOOTIFImage::SaveToFile(const char* target)
{
    return SavePixels(target, image.data.get(), image.width, image.height);
}

bool TOOOTIFImage::SavePixels(const char* target, const uint16_t* pixels, int32_t width, int32_t height)
{
    // The product is taken in 64 bits because two int32_t values can overflow 32. An empty size
    // may come with null pixels; it gets past this test but ends as false further down, before the
    // commit.
    if (!target || (!pixels && int64_t(width) * height > 0))
        return false;
    // The resolution and the date change in the object itself, and they stay changed when the
    // write fails later.
    if (image.resolution == 0)
        image.resolution = 100;
    date = std::time(nullptr);
    TTempFile file(target);
    bool ok = false;
    {
        // The inner block ends the handle's life before commit: TIFFClose has to finish the file
        // before it is renamed over the target.
        TiffHandle t = openTiff(file.path(), "w");
        if (!t)
            return false;
        TIFF* tif = t.get();
        char stamp[32] = {};
        struct tm local { };
        localtime_r(&date, &local);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        // The longest value, -2147483648, takes 11 characters and the terminator. descriptionOf
        // reads the number back from this text.
        char descriptionText[16];
        std::snprintf(descriptionText, sizeof descriptionText, "%d", int(description));
        // An object made by the default constructor has empty texts and gets the standard names
        // here; the members themselves stay empty.
        TIFFSetField(tif, TIFFTAG_MODEL, modelText[0] ? modelText : nameModel);
        TIFFSetField(tif, TIFFTAG_MAKE, makeText[0] ? makeText : nameMaker);
        TIFFSetField(tif, TIFFTAG_SOFTWARE, nameSoftware);
        TIFFSetField(tif, TIFFTAG_DATETIME, stamp);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, ROWS_PER_STRIP);
        // TIFFSetField takes variable arguments and expects its floating-point tags as double, so
        // an integer passed without the cast would be read wrongly.
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, double(image.resolution));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, double(image.resolution));
        TIFFSetField(tif, TIFFTAG_XPOSITION, 0.0);
        TIFFSetField(tif, TIFFTAG_YPOSITION, 0.0);
        ok = TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) == 1;
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, descriptionText);
        // The quality tag belongs to the JPEG codec. libtiff knows it once the compression tag has
        // selected that codec, so this cannot move above that line.
        if (ok && compression == COMPRESSION_JPEG)
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, jpegQuality);
        ok = ok && width > 0 && height > 0;
        if (compression == COMPRESSION_NONE) {
            // Uncompressed strips in the machine's byte order go out as they are: each strip of
            // 32 rows straight from the pixels, the same file as row-by-row writes.
            for (int32_t y = 0; ok && y < height; y += ROWS_PER_STRIP) {
                // For 100 rows the strips start at 0, 32, 64 and 96, and the last one holds 4
                // rows.
                const tmsize_t bytes = tmsize_t(std::min(ROWS_PER_STRIP, height - y)) * width * 2;
                // The cast only fits libtiff's parameter type. Mode "w" means the machine's own
                // byte order; with the other order libtiff would swap the bytes in the caller's
                // pixels.
                auto* strip = const_cast<uint16_t*>(pixels + size_t(y) * size_t(width));
                ok = TIFFWriteEncodedStrip(tif, uint32_t(y / ROWS_PER_STRIP), strip, bytes) == bytes;
            }
        } else {
            // Codecs may work on the rows they are given: libtiff's scanline writes copy them first.
            std::vector<uint16_t> row(size_t(std::max(width, 0)));
            // A width or height below 1 has already cleared ok, so this loop does not run with an
            // empty row.
            for (int32_t y = 0; ok && y < height; ++y) {
                std::copy_n(pixels + size_t(y) * size_t(width), width, row.data());
                ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) == 1;
            }
        }
        // Writes the tags and what is still buffered. A failure has to be caught here, since
        // TIFFClose returns no result.
        ok = ok && TIFFWriteDirectory(tif) == 1;
    }
    return ok && file.commit();
}

bool TOOOTIFImage::LoadFromFile(const char* source)
{
    if (!source)
        return false;
    // The path is set before the file is opened, so after a failed load it names the file that was
    // tried, while the other members are unchanged.
    CopyText(path, sizeof path, source);
    char model[TIFF_TEXT_SIZE] = {}, make[TIFF_TEXT_SIZE] = {};
    TiffHandle t = openTiff(source, "r");
    if (!t)
        return false;
    TIFF* tif = t.get();
    const int pages = int(TIFFNumberOfDirectories(tif));
    // Opening leaves the first page current, so make, date, description and firstResolution come
    // from it. Model, compression and pixels are read anew for each page, and the last page's
    // values remain.
    readText(tif, TIFFTAG_MAKE, make);
    const char* dateText = nullptr;
    // Without a date tag the object keeps its date; a date text shorter than 19 characters gives
    // 0.
    const time_t fileDate = TIFFGetField(tif, TIFFTAG_DATETIME, &dateText) == 1 ? GetStringDateTime(dateText) : date;
    const int32_t fileDescription = descriptionOf(tif);
    const int32_t fileResolution = resolutionOf(tif, true);

    TRemap<uint16_t> pixels;
    // The quality keeps the object's value unless a JPEG page reports one.
    int32_t pageCompression = compression, pageQuality = jpegQuality;
    for (int page = 0; page < pages; ++page) {
        if (!TIFFSetDirectory(tif, tdir_t(page)))
            return false;
        // This changes the tag in memory only, as the file is open for reading. It has to follow
        // TIFFSetDirectory, which loads the page's own tags.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        int32_t width = 0, height = 0;
        // The order matters: readPage relies on a height above 0 and on rows of exactly width
        // words, and the plausibility test has to come before Reshape allocates.
        if (!sizeOf(tif, width, height) || width == 0 || height == 0 || !readable16(tif, width))
            return false;
        if (!plausiblePage(tif, width, height)) {
            dbgLog("ERR: TIFF file %s: a page of %d x %d pixels cannot come from the file", source, width, height);
            return false;
        }
        if (!pixels.Reshape(width, height))
            return false;
        pixels.resolution = resolutionOf(tif, false);
        uint16_t code = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &code);
        pageCompression = code;
        if (code == COMPRESSION_JPEG) {
            int quality = 0;
            if (TIFFGetField(tif, TIFFTAG_JPEGQUALITY, &quality) == 1)
                pageQuality = quality;
        }
        readText(tif, TIFFTAG_MODEL, model);
        if (!readPage(tif, pixels.data.get(), width, height))
            return false;
    }
    // Without pages the loop has not run, and there is nothing to take over.
    if (pages < 1)
        return false;
    // No step from here on can fail, so the object changes as a whole or, apart from path, not at
    // all.
    image.Take(pixels);
    pageCount = pages;
    date = fileDate;
    description = fileDescription;
    firstResolution = fileResolution;
    compression = pageCompression;
    jpegQuality = pageQuality;
    std::memcpy(modelText, model, sizeof modelText);
    std::memcpy(makeText, make, sizeof makeText);
    return true;
}

bool TOOOTIFImage::GetDimension(const char* path, int32_t& width, int32_t& height, int32_t& resolution,
                                int32_t& description)
{
    // Reads tags without decoding pixels or checking the sample format, so a file that passes here
    // can still be refused by LoadFromFile. On failure the four outputs stay untouched.
    TiffHandle t = openTiff(path, "r");
    int32_t w = 0, h = 0;
    if (!t || !sizeOf(t.get(), w, h))
        return false;
    width = w;
    height = h;
    resolution = resolutionOf(t.get(), true);
    description = descriptionOf(t.get());
    return true;
}

time_t TOOOTIFImage::GetStringDateTime(const char* text)
{
    // The last field starts at position 17, so 19 characters keep every read below inside the
    // text.
    if (!text || strnlen(text, 19) < 19)
        return 0;
    struct tm t { };
    // The fields are taken by position and the separators are not checked. "2024-03-05 14:07:09"
    // gives tm_year 124, tm_mon 2 and tm_mday 5.
    t.tm_year = readDigits(text, 0) - 1900;
    t.tm_mon = readDigits(text, 5) - 1;
    t.tm_mday = readDigits(text, 8);
    t.tm_hour = readDigits(text, 11);
    t.tm_min = readDigits(text, 14);
    t.tm_sec = readDigits(text, 17);
    // -1 lets mktime find out whether daylight saving time applies. mktime also carries fields
    // that are out of range: month 13 becomes January of the next year.
    t.tm_isdst = -1;
    return std::mktime(&t);
}
