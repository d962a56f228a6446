#pragma once
// The exposure-quality value (XQV) of a calibrated 16-bit image: the median of its usefully exposed
// pixels (those its flat mask keeps) against the ideal median of the program, on 0..1000 where 500 is
// ideal and each doubling of the median adds 100.
#include <vector>

#include "imgt/filter/flatMask.h"
#include "imgt/histogram.h"
#include "imgt/imageOnPosition.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace vexil::preprc {

class Xqv {
public:
    struct Config {
        unsigned short idealMedian = 0; // 0 = not set
        int nonflatMargin = 0;          // pixels cut from each side of the non-flat area; <= 0 no cut
        unsigned short highClip = 0xFFFF; // values from this one up are not counted (0xFFFF: none)
        unsigned short lowClip = 0;       // values below this one are not counted
        double medianPercentage = 0.5;    // where the "median" is read among the counted pixels
        imgt::filter::FlatMask::Config flatMask;
    };

    Xqv();
    explicit Xqv(const Config& config);
    Xqv(const Xqv&) = default;
    Xqv& operator=(const Xqv&) = default;
    virtual ~Xqv();

    // Also hands the flat-mask settings to the flat mask.
    void setConfig(const Config& config);
    // Results and settings back to their defaults.
    void reset();
    // p in [0, 1], else VhException "Invalid percentage: %f.".
    void setMedianPercentage(double p);

    // The value over the rois (image coordinates), also kept in xqv. Throws VhException for an ideal
    // median of 0, invalid flat-mask settings or no rois; flat-mask errors pass through.
    int calcValue(const imgt::ImageT2<unsigned short>& img, const std::vector<imgt::Rect>& rois);
    // Rect::null() stands for the whole view.
    int calcValue(const imgt::ImageT2<unsigned short>& img, const imgt::Rect& roi);
    // (0, 0, 0, 0) for no rois.
    imgt::Rect unionOfRois(const std::vector<imgt::Rect>& rois) const;

    // Median of the image pixels under the mask's pixels of 1 (mask at its position).
    virtual unsigned short calculateMaskedMedian(const imgt::ImageT2<unsigned short>& img,
                                                 const imgt::ImageOnPosition<unsigned char>& mask);
    virtual unsigned short calculateMedian(const imgt::ImageT2<unsigned short>& img, const imgt::Rect& roi);
    // Empties the bins outside [lowClip, highClip), then reads medianPercentage of what is left; 0
    // when nothing is left. Sets count and median.
    unsigned short calculateHistogramMedian(imgt::HistogramT<unsigned short>& hist);

    // Linear variant: ideal 500, round(1000 - 500 / r) above, round(500 r) below (r = median / ideal).
    virtual int calcRelativeXqv(int median, int ideal) const;
    // 500 + 100 log2(median / ideal), held in 0..1000.
    virtual int calcRelativeXqv2(int median, int ideal) const;

    Config config;
    int xqv = -1;
    unsigned short median = 0;
    int count = 0; // pixels counted in the last median
    imgt::filter::FlatMask flatMask;
};

} // namespace vexil::preprc
