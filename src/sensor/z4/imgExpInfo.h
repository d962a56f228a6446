#pragma once
// Exposure geometry of a line-sensor capture, read from the status words of its raw image:
// slices (column runs between calibration sequences, rightmost first) with their exposed segments,
// the collimated rows, the light rectangles, and the cropping and reordering of pan slices.
// One object per device, reused for every capture; Z4_init resets it.
#include <vector>

#include "imgt/rect.h"
#include "sensor/z4/exposureRange.h"
#include "xray/kestraCollimatorType.h"

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::z4 {

struct SliceSegment {
    imgt::Rect edge;        // exposed columns times collimated rows
    imgt::Rect img;         // light rectangle inside edge; empty until found
    bool exposured = false; // false for the placeholder of a slice without x-ray
    int letter = 0;
};

struct SliceInfo {
    imgt::Rect rect; // union of the segments' edges
    std::vector<SliceSegment> segments;
};

class ImgExpInfo {
public:
    using Image = imgt::ImageT2<unsigned short>;

    std::vector<SliceInfo> slices;
    std::vector<int> colMap; // raw column -> column after cropimgPan, -1 when dropped
    bool ceph = false;
    bool cropped = false;
    imgt::Rect rect; // the whole exposed area after cropping or reordering

    // Slices and segments from the calseq and x-ray bits of the colN received columns (the right
    // end of img); always 0.
    int Z4_init(const Image& img, bool ceph, bool xrayOnly, int colN, int ccdH, int ccdWidth);
    // Rows of every slice and segment and the segments' light rectangles; 0, or -100 after an
    // unexpected exception.
    int Z4_setEdges(const Image& img, int bin, unsigned short yMask, bool child, unsigned short prog,
                    int cephOverlap, int cephExpY, int hExp);

    // Runs of columns outside calibration sequences, appended to out rightmost first; their count.
    static int Z4_resolveNonCalseqRanges(const Image& img, int colN, int ccdH, VectorIntPair& out);
    // X-ray ranges (filtered) and the same with their left edges moved out by the sensor's lag,
    // appended to xray and shifted; the number of x-ray ranges.
    static int Z4_resolveXrayRanges(const Image& img, int colN, int ccdH, int ccdWidth,
                                    const VectorIntPair& nonCalseq, VectorIntPair& xray, VectorIntPair& shifted);
    // Collimated rows of a pan program; 0.
    static int Z4_resolveYcollimatingPan(const Image& img, int& yTop, int& yDown, int bin, unsigned short yMask,
                                         bool child, int prog);
    // Exposed rows of a ceph image, edge crop from [ZYREX2_C]; 0, or -1 for impossible geometry.
    static int Z4_resolveYcollimatingCeph(const Image& img, int& yTop, int& yBottom, int cephOverlap,
                                          int cephExpY, int hExp, int bin);

    // The first segment with exposured set; throws VhException "Cannot find exposured segment.".
    const SliceSegment& getFirstValidSegment() const;
    SliceSegment& getFirstValidSegmentMutable();
    // Copies seg's fields into the first exposured segment (throws as above); returns what it held.
    SliceSegment replaceFirstValidSegment(const SliceSegment& seg);
    // The n-th segment over all slices, or null.
    const SliceSegment* getSegment(int n) const;
    std::vector<imgt::Rect> getSegments() const;
    std::vector<imgt::Rect> getSegmentCenters() const;
    std::vector<bool> getSegmentsExposured() const;
    bool isAnyExposuredSegment() const;
    bool isAnyLetter() const;
    // Debug boxes: 10000 around slices, value around segment edges and light rectangles (each only
    // when inside img). The number of slices.
    int drawrects(Image& img, unsigned short value) const;

    // Packs the slices against the right edge of img, zeroes the rest and cuts the view to the
    // exposed rows; 0, or -1 without slices. Nothing for a ceph image.
    int cropimgPan(Image& img);
    // dst = the slices of src in the given order, order[0] at the right edge. 0; 1 when there is
    // nothing to reorder (one or no slice, order size mismatch); -1 for an invalid order entry.
    int reorderSlices(const std::vector<int>& order, const Image& src, Image& dst);

    // Rows of the compact unit by program, patient size, y-mask and collimator.
    static void Z4kestra_resolveYcollimating(int bin, unsigned short yMask, bool child,
                                             xray::kestra::CollimatorType collimator, int prog, int& top,
                                             int& height);
    // Slices and segments of a compact-unit pan image from the column ranges the unit reported; 0.
    int Z4_setEdges_kestra(const Image& img, int bin, unsigned short yMask, bool child,
                           xray::kestra::CollimatorType collimator, unsigned short prog, int colN, bool singleSlice,
                           const ExposureRangeVector& ranges);
};

// Compact unit: capture mode <-> binning <-> raw image height.
int getModeidx_byBinning(int bin);
int getBinning_byModeidx(int mode);
int getRawH_byModeidx_kestra(int mode);
// The smallest mode whose raw height holds height; *exact (when given) tells whether it matches.
int getModeidx_byRawH_kestra(int height, bool* exact);
int getKestraCalH(int bin);

// Collimation entry of the compact unit: start row and row count at binning 2.
struct KestraRows {
    int start;
    int rows;
};
namespace kestraimg {
extern const KestraRows fullAdult, fullChild, lowerAdult, lowerChild, upperAdult, upperChild, bwAdultA, bwAdultB,
    bwAdultC, bwChildA, bwChildBC;
}

} // namespace vexil::sensor::z4
