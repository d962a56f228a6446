#pragma once
// The application's operations on grey images of 16-bit samples, rows without gaps: extremes,
// tables, 16-to-12 and 12-to-8-bit scaling, inversion, region extremes and histograms, a
// percentile window, the neighbourhood correction, TIFF files, display images and 12-bit JPEG.
// Everything works in place unless it names an output; nothing is kept between calls.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct BITMAPINFOHEADER;

namespace ribbex {

struct IpSize {
    int64_t width = 0;
    int64_t height = 0;
};
struct IpPoint {
    int64_t x = 0;
    int64_t y = 0;
};

// An 8-bit grey picture for the screen (the samples, row after row).
struct DispImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    bool empty() const { return width <= 0 || height <= 0; }
};

class ImageProcess {
public:
    static constexpr int kLut16Size = 65536;

    // min starts at 65535, max at 0.
    static void IpGetMinMax16(const uint16_t* image, int64_t size, uint16_t* minVal, uint16_t* maxVal);
    // Stretches min..max to 0..4095 in a table of 65536 entries (values above max give 4095).
    static void IpCalc16to12Lut(uint16_t* table, int minVal, int maxVal);
    // Maps the image to 0..4095 when its maximum exceeds 4095; maxVal 0 finds min and max,
    // another value is taken as the maximum with minimum 0.
    static bool IpScaleImage16to12(uint16_t* image, int64_t size, int maxVal);
    static void IpScaleImage12To8(const uint16_t* image, int64_t size, uint8_t* imageOut);
    // Every sample becomes the image maximum minus the sample.
    static void IpInvert16(uint16_t* image, int64_t size);
    // Logarithmic table of maxVal + 1 entries (maxVal at least 20).
    static void IpCalcLogLut16(uint16_t* table, int maxVal);
    // Linear ramp of the given slope around 32768, in a table of 65536 entries; false for a
    // slope that is not above 0.
    static bool IpCalcPolygonLut16(uint16_t* table, double slopeCoeff);
    // Region operations: the region is clipped to the image; an empty one covers nothing.
    static void IpGetMinMaxROI(const uint16_t* image, IpSize size, IpPoint start, IpSize sizeRoi, uint16_t* minVal,
                               uint16_t* maxVal);
    // Histogram of the region's non-zero samples up to maxVal (entries 0..maxVal); scaled: they
    // sum to 1.
    static void IpGetHistROI(const uint16_t* image, IpSize size, IpPoint start, IpSize sizeRoi, int maxVal, bool scaled,
                             double* histogram);
    static bool IpGetMinMaxByPctROI16(const uint16_t* image, IpSize size, IpPoint start, IpSize sizeRoi,
                                      double lowCutPct, double highCutPct, int* minVal, int* maxVal, int skip);
    // A sample that fewer than 5 of its 3 x 3 neighbours (itself included) equal becomes their
    // truncated mean.
    static void smartMedianFilter(uint16_t* image, int width, int height);

    // 0 written; 1 when the file could not be created or written (a partial file is removed).
    static int WriteTiff16(const uint16_t* image, const std::string& path, int width, int height);
    static int WriteTiff8(const uint8_t* image, const std::string& path, int width, int height);
    // A 16-bit grey, one-sample TIFF; null (and 0 by 0) when it cannot be read as one.
    static std::unique_ptr<uint16_t[]> ReadTiffFile16(const std::string& path, int* width, int* height);
    static int MakeTiffFile8(const uint8_t* image, const std::string& path, int width, int height);
    static DispImage MakeDispImage(const uint8_t* image, int width, int height);
    static void IpInitBmInfoHdr(BITMAPINFOHEADER* header);
    // 12-bit JPEG; 0 written, else the writer's error.
    static int writeJPEG12(uint16_t* image, IpSize size, const std::string& path, int quality);
};

} // namespace ribbex
