#pragma once
// Removal of an intraoral raw image's defects after dark and gain correction: the rows and columns
// outside the active region, the bad rows and columns the sensor's calibration lists, and single bad
// pixels (through the bad-pixel interpolator over the bad map, or the peak filter, which also finds
// hot and dead pixels the map does not list).
#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace vexil::sensor::dallow {

// Bad columns and rows; both lists keep their order, duplicates allowed. Indices are in raw-image
// coordinates until keepWithinRoi makes them relative to the region.
class Lines {
public:
    Lines() = default;

    void clear();
    // Adds delta to every element of list (cols or rows).
    void addToAll(std::vector<int>& list, int delta);
    // Keeps the indices inside roi and makes them relative to its top-left corner.
    void keepWithinRoi(const imgt::Rect& roi);
    // "Count: <n>: a, b, c".
    std::string printCols() const;
    std::string printRows() const;

    std::vector<int> cols;
    std::vector<int> rows;
};

// Serves one image: set the divisor, options and debug flag, hand over the bad map and the image with
// its region, then cropAndRemoveBadLines and interpolateBlemishes; image then views the result.
//
// image shares the caller's pixel block: every step changes the caller's pixels, and the result lies
// compact at the start of the block (the block's row length, seen by every sharer, becomes the result's
// width). The bad map is the calibrator's own and must have the image's size.
class Calibrator {
public:
    struct PeakFilterOptions {
        bool enabled = false;
        int thresholdDiv = -1;                 // used when 1..65535
        int thresholdMax = -1;                 // used when 1..65535
        double thresholdDivForClearPeak = 1.0; // used when above 0
        int threadCount = -1;                  // used when 1..65535
    };

    Calibrator();
    virtual ~Calibrator();

    void setDebugImagesEnabled(bool enabled);
    void setPeakFilterOptions(const PeakFilterOptions& options);
    // Width and height of the result are cut down to multiples of n. 0 throws VhException "Divider
    // cannot be zero." and keeps the former divisor.
    void setFinalSizeDivisible(std::size_t n);

    void copyBadMapFrom(const imgt::ImageT2<unsigned char>& map);
    // 1 where the gain value has bit 15 set, else 0.
    void copyBadMapFromGainMap(const imgt::ImageT2<unsigned short>& gainMap);
    // Shares image's pixels; roi is the active region in its view coordinates.
    void setImageAsRef(imgt::ImageT2<unsigned short>& image, const imgt::Rect& roi);

    // Crops image and bad map to the region, removes the listed columns and rows and cuts the size to
    // the divisor. A region outside the image throws std::out_of_range.
    void cropAndRemoveBadLines(Lines lines);
    // Repairs the bad pixels: the interpolator over the bad map, or the peak filter (then a median of
    // aperture 5 along the four edges). Images smaller than 3 x 3 throw on the interpolator path.
    void interpolateBlemishes();
    void filterPeaks();

    // Debug pages, collected only when enabled; each has the size of the first (a centred region of
    // larger images; smaller ones are skipped). 8-bit maps show set pixels as 65535; the masked form
    // shows pixels whose mask is 1 as 65535.
    void saveImageIfEnabled(const imgt::ImageT2<unsigned char>& image);
    void saveImageIfEnabled(const imgt::ImageT2<unsigned short>& image);
    void saveMaskedImageIfEnabled(const imgt::ImageT2<unsigned short>& image,
                                  const imgt::ImageT2<unsigned char>& mask);

    imgt::ImageT2<unsigned short> image;
    std::list<imgt::ImageT2<unsigned short>> debugImages;
    std::string peakFilterReport;

private:
    template <typename T>
    void cropAndRemoveBadLinesImpl(imgt::ImageT2<T>& img, const Lines& lines) const;
    // The region of a new page; empty when it is to be skipped.
    imgt::Rect pageRoi(const imgt::ImageT2<unsigned short>& image) const;
    imgt::Rect pageRoi(const imgt::ImageT2<unsigned char>& image) const;

    imgt::ImageT2<unsigned char> badMap;
    imgt::Rect roi;
    std::size_t finalSizeDivisible;
    PeakFilterOptions peakFilterOptions;
    bool debugImagesEnabled;
};

// Indices of the rows (columns) of map whose pixels are all non-zero, top to bottom (left to right).
std::vector<int> detectBadRows(const imgt::ImageT2<unsigned char>& map);
std::vector<int> detectBadColumns(const imgt::ImageT2<unsigned char>& map);
// badMap becomes a map of gainMap's view size, 1 where the gain has bit 15 set, else 0.
void makeBadmapFromGainmap(const imgt::ImageT2<unsigned short>& gainMap, imgt::ImageT2<unsigned char>& badMap);

// The correction chain on files for service use: source and gain map (16-bit TIFFs of equal size),
// region and bad lines; the corrected image is written as a TIFF at dstImagePath. 1, 218 (a file does
// not load), 39 (sizes differ, or a region not inside the image) or 219 (not written), each failure
// with an ERR record. Exceptions of the repair pass to the caller.
short interpolateFromFile(const char* srcImagePath, const char* gainMapPath, const char* dstImagePath, Lines lines,
                          const imgt::Rect& roi);

} // namespace vexil::sensor::dallow
