/*
 * Measures, rescales and smooths 16-bit grey images, and carries them to and from TIFF, JPEG and
 * display copies. Images are plain arrays stored row by row without padding, so a sample sits at y
 * * width + x. The tone methods first find a range, then fill a lookup table or map the samples
 * directly; several change the caller's image in place. Region methods share one clipping step, so
 * a region may reach past the image edges. TIFF reading and writing share one way of opening files
 * and close them through a handle on every return path.
 */
#include "scanner-app/imageProcess.h"

#include "platform/foundation/system.h"
#include "platform/glimtra/glimtra.h"
#include "utils/fileUtils.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace ribbex {

namespace {

// The region's rows inside the image: [x0, x1) of rows [y0, y1).
struct Span {
    // The upper ends are exclusive, so the all-zero default is an empty span.
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Cuts the region to the image. With an image 100 wide, a start of -5 and a width of 20 give
// columns 0 to 14 (x1 = 15). A start of 120 gives x0 = 120 and x1 = 100, which empty() reports as
// nothing to visit.
Span clipRegion(IpSize size, IpPoint start, IpSize roi)
{
    Span s;
    if (roi.width <= 0 || roi.height <= 0 || size.width <= 0 || size.height <= 0)
        return s;
    s.x0 = std::max<int64_t>(start.x, 0);
    s.y0 = std::max<int64_t>(start.y, 0);
    s.x1 = std::min(start.x + roi.width, size.width);
    s.y1 = std::min(start.y + roi.height, size.height);
    return s;
}

int quietHandler(TIFF*, void*, const char*, const char*, va_list)
{
    return 1; // handled: libtiff's process-wide handlers stay silent for our handles
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens the file with handlers bound to this one handle, leaving the global libtiff handlers as
// they are for other users. The options may be freed right after opening because libtiff copies
// what it needs from them. The result is null when the options or the file cannot be had.
TiffHandle openTiff(const std::string& path, const char* mode)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetWarningHandlerExtR(options, quietHandler, nullptr);
    TIFFOpenOptionsSetErrorHandlerExtR(options, quietHandler, nullptr);
    TiffHandle t(TIFFOpenExt(path.c_str(), mode, options));
    TIFFOpenOptionsFree(options);
    return t;
}

// Writes one uncompressed grey image as a single strip and returns 0 for success, 1 for failure.
// The bits value must be 8 or 16 to match the caller's sample type, as the byte count is derived
// from it.
int writeTiff(const void* pixels, const std::string& path, int width, int height, int bits)
{
    if (!pixels || width <= 0 || height <= 0)
        return 1;
    TiffHandle t = openTiff(path, "w");
    if (!t)
        return 1;
    TIFF* tif = t.get();
    // TIFFSetField takes variable arguments, so the compiler cannot convert them; each cast gives
    // the type that the tag expects.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bits));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_NONE));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(1));
    // One strip holds all the rows, which is why a single write of strip 0 below stores the whole
    // image.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(RESUNIT_NONE));
    // Widening before the multiplication keeps the product out of 32-bit int arithmetic on 64-bit
    // systems. A 2000 x 3000 image at 16 bits gives 12,000,000 bytes.
    const tmsize_t bytes = static_cast<tmsize_t>(width) * height * (bits / 8);
    bool ok = TIFFWriteRawStrip(tif, 0, const_cast<void*>(pixels), bytes) == bytes;
    // Closing flushes the directory; a short write there is a failed file too.
    ok = TIFFFlush(tif) == 1 && ok;
    // TIFFClose returns no result, so success had to be settled by the flush above; closing here
    // also comes before any removal of the file.
    t.reset();
    if (!ok) {
        // The host must never collect a truncated image (only a file of ours is removed).
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link or a device given as the target is
        // left in place.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

// Starts from the opposite extremes so that the first sample replaces both. With no samples the
// result stays 65535 and 0, a minimum above the maximum.
void ImageProcess::IpGetMinMax16(const uint16_t* image, int64_t size, uint16_t* minVal, uint16_t* maxVal)
{
    uint16_t lo = 65535, hi = 0;
    for (int64_t i = 0; i < size; ++i) {
        lo = std::min(lo, image[i]);
        hi = std::max(hi, image[i]);
    }
    *minVal = lo;
    *maxVal = hi;
}

// Maps minVal to 0 and maxVal to 4095 in a straight line, cutting off fractions. For 1000 and 9190
// the scale is 0.5, so 1000 gives 0, 5095 gives 2047 and 9190 gives 4095. The table needs
// kLut16Size entries, as all of them are written.
void ImageProcess::IpCalc16to12Lut(uint16_t* table, int minVal, int maxVal)
{
    // With equal limits the top moves up by one, which avoids a division by zero: the value itself
    // maps to 0 and the next one to 4095.
    const int top = minVal == maxVal ? maxVal + 1 : maxVal;
    const double scale = top > minVal ? 4095.0 / (top - minVal) : 0.0;
    const int last = std::clamp(top, 0, kLut16Size - 1);
    for (int i = 0; i <= last; ++i) {
        const double v = std::trunc(i * scale - minVal * scale);
        table[i] = static_cast<uint16_t>(std::clamp(v, 0.0, 4095.0));
    }
    // Samples above the given maximum stay on the scale's top.
    for (int i = last + 1; i < kLut16Size; ++i)
        table[i] = 4095;
}

// Brings samples into 0 to 4095 in place. A maxVal of 0 means that both ends are measured from the
// image; otherwise the low end is 0, so maxVal 8190 turns 4000 into 2000.
bool ImageProcess::IpScaleImage16to12(uint16_t* image, int64_t size, int maxVal)
{
    uint16_t lo = 0, hi = static_cast<uint16_t>(std::clamp(maxVal, 0, 65535));
    if (maxVal == 0)
        IpGetMinMax16(image, size, &lo, &hi);
    // A range that already fits in 12 bits is left alone, not stretched, and its low end is not
    // moved to 0.
    if (hi < 4096)
        return true;
    std::vector<uint16_t> lut(kLut16Size);
    IpCalc16to12Lut(lut.data(), lo, hi);
    const uint16_t* t = lut.data();
    for (int64_t i = 0; i < size; ++i)
        image[i] = t[image[i]];
    return true;
}

// Drops the lowest four bits: 2048 gives 128, 4095 gives 255, and 5000 would give 312 but is held
// at 255.
void ImageProcess::IpScaleImage12To8(const uint16_t* image, int64_t size, uint8_t* imageOut)
{
    // Samples above 4095 saturate rather than wrap.
    for (int64_t i = 0; i < size; ++i)
        imageOut[i] = static_cast<uint8_t>(std::min<int>(image[i] >> 4, 255));
}

// Mirrors against the largest sample present, so the subtraction cannot go below zero. Samples
// from 100 to 900 become 800 to 0; the image's own maximum, not 65535, sets the result.
void ImageProcess::IpInvert16(uint16_t* image, int64_t size)
{
    uint16_t lo = 0, hi = 0;
    IpGetMinMax16(image, size, &lo, &hi);
    for (int64_t i = 0; i < size; ++i)
        image[i] = static_cast<uint16_t>(hi - image[i]);
}

// Fills entries 0 to maxVal with a logarithmic curve that starts at 0; later entries are not
// touched. The offset of 20 keeps the logarithm finite at 0. For maxVal 380, entry 80 is 65535 *
// ln(100/20) / ln(400/20), cut to 35208.
void ImageProcess::IpCalcLogLut16(uint16_t* table, int maxVal)
{
    // Too short for the curve, so the entries become 0; a negative maxVal writes nothing.
    if (maxVal < 20) {
        std::fill(table, table + std::max(maxVal + 1, 0), uint16_t(0));
        return;
    }
    const double l20 = std::log(20.0);
    const double den = std::log(maxVal + 20.0) - l20;
    for (int i = 0; i <= maxVal - 20; ++i)
        table[i] = static_cast<uint16_t>(std::trunc(65535.0 * (std::log(i + 20.0) - l20) / den));
    // The last 20 entries repeat the final computed value, so the curve ends flat and a little
    // below 65535.
    for (int i = maxVal - 19; i <= maxVal; ++i)
        table[i] = table[maxVal - 20];
}

// Builds a ramp around 32768 with flat ends. A slope of 2 gives a = 16383: entries up to 16385 are
// 0, entry 32768 is 32766, and entries from 49151 on are 65535.
bool ImageProcess::IpCalcPolygonLut16(uint16_t* table, double slopeCoeff)
{
    // Written as a negated test so that NaN is refused along with zero and negative slopes; the
    // table is then untouched.
    if (!(slopeCoeff > 0.0))
        return false;
    // The 1e9 limit keeps the cast to an integer in range for tiny slopes. The 32768 limit stops
    // the ramp from starting below entry 0, so a slope of 0.5 starts at 0 and ends at 32767
    // without reaching 65535.
    const int64_t a = std::min<int64_t>(static_cast<int64_t>(std::min(32767.5 / slopeCoeff, 1e9)), 32768);
    const int64_t rampStart = 32768 - a;
    for (int64_t k = 0; k < kLut16Size; ++k) {
        if (k <= rampStart) {
            table[k] = 0;
        } else if (k >= 32768 + a) {
            table[k] = 65535;
        } else {
            const double v = std::trunc(static_cast<double>(k - rampStart) * slopeCoeff);
            table[k] = static_cast<uint16_t>(std::min(v, 65535.0));
        }
    }
    return true;
}

// Range of the clipped region. If nothing of it lies in the image, the result is 65535 and 0, as
// for an empty image in IpGetMinMax16.
void ImageProcess::IpGetMinMaxROI(const uint16_t* image, IpSize size, IpPoint start, IpSize sizeRoi,
                                  uint16_t* minVal, uint16_t* maxVal)
{
    uint16_t lo = 65535, hi = 0;
    const Span s = clipRegion(size, start, sizeRoi);
    for (int64_t y = s.y0; y < s.y1 && !s.empty(); ++y) {
        const uint16_t* row = image + y * size.width;
        for (int64_t x = s.x0; x < s.x1; ++x) {
            lo = std::min(lo, row[x]);
            hi = std::max(hi, row[x]);
        }
    }
    *minVal = lo;
    *maxVal = hi;
}

// Counts samples per value; the histogram needs maxVal + 1 entries after clamping. With scaled
// set, the entries become fractions that add up to 1 apart from rounding.
void ImageProcess::IpGetHistROI(const uint16_t* image, IpSize size, IpPoint start, IpSize sizeRoi, int maxVal,
                                bool scaled, double* histogram)
{
    maxVal = std::clamp(maxVal, 0, kLut16Size - 1);
    std::fill(histogram, histogram + maxVal + 1, 0.0);
    const Span s = clipRegion(size, start, sizeRoi);
    int64_t counted = 0;
    for (int64_t y = s.y0; y < s.y1 && !s.empty(); ++y) {
        const uint16_t* row = image + y * size.width;
        for (int64_t x = s.x0; x < s.x1; ++x) {
            const int v = row[x];
            // Zeros and samples above maxVal are left out of the total too, so the fractions refer
            // only to the counted samples.
            if (v != 0 && v <= maxVal) {
                histogram[v] += 1.0;
                ++counted;
            }
        }
    }
    // A region without counted samples keeps its zeros instead of dividing by zero.
    if (scaled && counted > 0)
        for (int i = 0; i <= maxVal; ++i)
            histogram[i] /= static_cast<double>(counted);
}

bool ImageProcess::IpGetMinMaxByPctROI16(const uint16_t* image, IpSize size, IpPoint start, IpSize sizeRoi,
                                         double lowCutPct, double highCutPct, int* minVal, int* maxVal, int skip)
{
    *minVal = 0;
    *maxVal = 4095;
    uint16_t lo = 0, hi = 0;
    IpGetMinMaxROI(image, size, start, sizeRoi, &lo, &hi);
    const int r = hi;
    if (r >= 4096)
        *maxVal = r;
    // Too few levels to cut. An empty region also ends here, with 0 and 0, since its reported
    // maximum is 0.
    if (r <= 3) {
        *maxVal = r;
        return true;
    }
    std::vector<double> hist(static_cast<size_t>(r) + 1);
    IpGetHistROI(image, size, start, sizeRoi, r, true, hist.data());

    // Adds shares upwards from bin skip and takes the bin where the cut is reached. If that does
    // not happen by r - 3, the minimum stays 0.
    if (lowCutPct > 0 && skip < r - 2) {
        double sum = 0;
        for (int bin = std::max(skip, 0); bin <= r - 3; ++bin) {
            sum += hist[bin];
            if (sum >= lowCutPct) {
                *minVal = bin;
                break;
            }
        }
    }
    if (r - skip != 0) {
        double sum = 0;
        // Runs downwards from r - skip, and also stops once the maximum is within one of the
        // minimum, so the window does not collapse. A high cut of 0 leaves the preset maximum.
        for (int bin = std::min(r - skip, r); bin >= 1 && sum < highCutPct && *maxVal > *minVal + 1; --bin) {
            *maxVal = bin;
            sum += hist[bin];
        }
    }
    return true;
}

// Replaces a sample by the mean of its 3 x 3 neighbourhood unless at least four neighbours equal
// it. A lone 100 among eight 10s becomes 180 / 9 = 20, while a 10 with four equal neighbours stays
// 10. It works in place, so saved rows supply the unfiltered values.
void ImageProcess::smartMedianFilter(uint16_t* image, int width, int height)
{
    if (!image || width <= 0 || height <= 0)
        return;
    const size_t w = static_cast<size_t>(width);
    // Rows y - 1 and y as they were; row y + 1 is still untouched in the image.
    std::vector<uint16_t> prev(w), cur(w), out(w);
    // Three samples can add up to 196605, which is why the sums need 32 bits.
    std::vector<uint32_t> colSum(w);
    std::memcpy(cur.data(), image, w * sizeof(uint16_t));

    // Any sample, with the neighbourhood limited to the image.
    auto generic = [&](const uint16_t* up, const uint16_t* mid, const uint16_t* down, size_t x) {
        const uint16_t v = mid[x];
        uint32_t sum = 0, n = 0, eq = 0;
        const size_t x0 = x > 0 ? x - 1 : 0;
        const size_t x1 = std::min(x + 1, w - 1);
        for (const uint16_t* row : {up, mid, down}) {
            if (!row)
                continue;
            for (size_t i = x0; i <= x1; ++i) {
                sum += row[i];
                eq += row[i] == v;
                ++n;
            }
        }
        // The count includes the sample itself, so 5 here matches the 4 in the inner loop. An
        // image corner has at most four samples and therefore takes the mean.
        return eq >= 5 ? v : static_cast<uint16_t>(sum / n);
    };

    for (int y = 0; y < height; ++y) {
        const uint16_t* up = y > 0 ? prev.data() : nullptr;
        const uint16_t* mid = cur.data();
        const uint16_t* down = y + 1 < height ? image + (y + 1) * w : nullptr;
        uint16_t* o = out.data();
        if (up && down && w >= 3) {
            // Inner samples: column sums first, then branch-free passes the compiler vectorises.
            uint32_t* cs = colSum.data();
            for (size_t x = 0; x < w; ++x)
                cs[x] = uint32_t(up[x]) + mid[x] + down[x];
            // The first and last columns lack a neighbour and are filled by the generic path
            // below.
            for (size_t x = 1; x + 1 < w; ++x) {
                const uint16_t v = mid[x];
                const uint16_t eq = uint16_t((up[x - 1] == v) + (up[x] == v) + (up[x + 1] == v) + (mid[x - 1] == v) +
                                             (mid[x + 1] == v) + (down[x - 1] == v) + (down[x] == v) +
                                             (down[x + 1] == v));
                const uint32_t mean = (cs[x - 1] + cs[x] + cs[x + 1]) / 9;
                o[x] = eq >= 4 ? v : static_cast<uint16_t>(mean);
            }
            o[0] = generic(up, mid, down, 0);
            o[w - 1] = generic(up, mid, down, w - 1);
        } else {
            for (size_t x = 0; x < w; ++x)
                o[x] = generic(up, mid, down, x);
        }
        // The unfiltered row y becomes prev before cur takes row y + 1. Without this order the
        // next pass would lose its upper row.
        std::swap(prev, cur);
        if (down)
            std::memcpy(cur.data(), down, w * sizeof(uint16_t));
        std::memcpy(image + y * w, o, w * sizeof(uint16_t));
    }
}

int ImageProcess::WriteTiff16(const uint16_t* image, const std::string& path, int width, int height)
{
    return writeTiff(image, path, width, height, 16);
}

int ImageProcess::WriteTiff8(const uint8_t* image, const std::string& path, int width, int height)
{
    return writeTiff(image, path, width, height, 8);
}

// Reads a strip-based 16-bit grey TIFF into a new buffer that the caller owns. On failure the
// result is null and both sizes stay 0, since they are set only once every sample has been read.
std::unique_ptr<uint16_t[]> ImageProcess::ReadTiffFile16(const std::string& path, int* width, int* height)
{
    *width = 0;
    *height = 0;
    TiffHandle t = openTiff(path, "r");
    if (!t)
        return nullptr;
    TIFF* tif = t.get();
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, spp = 1;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1)
        return nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // Only 16-bit grey samples fill the buffer as the callers read it; sizes are bounded before
    // anything is allocated.
    if (bits != 16 || spp != 1 || w == 0 || h == 0 || w > 65535 || h > 65535 || TIFFIsTiled(tif))
        return nullptr;
    // Far above any plate (2^26 pixels, 128 MB); a header claiming more is not believed.
    // Uncompressed samples must all be in the file: a small file never makes a large allocation.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    struct stat st {};
    // A 2000 x 3000 image needs 12,000,000 bytes, so an uncompressed file shorter than that is
    // refused. For compressed files only the pixel limit applies, as their length does not tell
    // the decoded size.
    if (static_cast<uint64_t>(w) * h > (uint64_t(1) << 26) ||
        (compression == COMPRESSION_NONE &&
         (::fstat(TIFFFileno(tif), &st) != 0 || static_cast<uint64_t>(w) * h * 2 > static_cast<uint64_t>(st.st_size)))) {
        plat::sysLog("TIFF file %s: %u x %u pixels cannot come from the file", path.c_str(), w, h);
        return nullptr;
    }
    const size_t total = static_cast<size_t>(w) * h * sizeof(uint16_t);
    std::unique_ptr<uint16_t[]> buf(new (std::nothrow) uint16_t[static_cast<size_t>(w) * h]);
    if (!buf)
        return nullptr;
    auto* bytes = reinterpret_cast<uint8_t*>(buf.get());
    size_t offset = 0;
    const uint32_t strips = TIFFNumberOfStrips(tif);
    for (uint32_t s = 0; s < strips && offset < total; ++s) {
        // Strips are decoded one after another into the buffer, and the remaining space is passed
        // as the limit so that the last one cannot run past the end.
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, bytes + offset, static_cast<tmsize_t>(total - offset));
        if (n < 0) {
            plat::sysLog("Read error on input strip number %u", s);
            return nullptr;
        }
        offset += static_cast<size_t>(n);
    }
    // Strips that decode to too little would leave uninitialised samples at the end of the buffer,
    // so the image is refused.
    if (offset < total) {
        plat::sysLog("Read error on input strip number %u", strips);
        return nullptr;
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return buf;
}

int ImageProcess::MakeTiffFile8(const uint8_t* image, const std::string& path, int width, int height)
{
    vexil::utils::ReplacingFile out(path);
    // The order matters: commit runs only after the complete image has been written to the path
    // that out supplies.
    const bool ok = !out.path().empty() && WriteTiff8(image, out.path(), width, height) == 0 && out.commit() == 0;
    plat::sysLog("%s : %s", ok ? "TIFF file written: " : "Failed to write TIFF file: ", path.c_str());
    return 0;
}

// Copies the pixels, so the caller may free or change its image afterwards. A null image or a size
// that is not positive gives a default DispImage.
DispImage ImageProcess::MakeDispImage(const uint8_t* image, int width, int height)
{
    DispImage d;
    if (!image || width <= 0 || height <= 0)
        return d;
    d.width = width;
    d.height = height;
    d.pixels.assign(image, image + static_cast<size_t>(width) * height);
    return d;
}

// The leading :: in the body picks the global function; without it this method would call itself
// without end.
void ImageProcess::IpInitBmInfoHdr(BITMAPINFOHEADER* header)
{
    ::IpInitBmInfoHdr(header);
}

// Describes the image to JpegWrite12 through a bitmap header and passes its result back unchanged.
// The header is initialised first so that the size and depth set afterwards stand. The depth is 16
// because each sample takes up 16 bits in memory.
int ImageProcess::writeJPEG12(uint16_t* image, IpSize size, const std::string& path, int quality)
{
    BITMAPINFOHEADER hdr{};
    IpInitBmInfoHdr(&hdr);
    hdr.biWidth = size.width;
    hdr.biHeight = size.height;
    hdr.biBitCount = 16;
    return JpegWrite12(path.c_str(), quality, &hdr, image);
}

} // namespace ribbex
