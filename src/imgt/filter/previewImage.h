#pragma once
// An 8-bit display preview of a region of a 16-bit detector image: every skip-th pixel in x and y,
// through a logarithmic curve and a display window found in the region's histogram once the
// unexposed counts are taken out, stretched onto 0..255 with a gamma curve.
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt::filter {

class PreviewImage {
public:
    // The preview settings, implemented by the callers from their configuration.
    class Config {
    public:
        virtual ~Config();
        virtual unsigned short getNoiseLevel() const = 0;
        virtual double getClipWhite() const = 0;
        virtual double getClipBlack() const = 0;
        virtual double getGamma() const = 0;
    };

    PreviewImage();

    // Draws into the caller's image (shared, not copied) from position on.
    void setImageRef(ImageT2<unsigned char>& image, const PointT<int>& pos);
    void setConfigs(const Config& config);
    // Draws the preview of roi (inside src's view, not empty) into the target; skip is at least 1.
    // maxValue is the largest raw value the logarithmic curve spans. The histogram counts every roi
    // pixel. A target without pixels first becomes this object's own zero image of src's size.
    // When no window can be found (nothing exposed, or a flat region) the preview shows the
    // logarithmic curve over 0 .. maxValue instead. Errors of the histogram, the window search
    // ("Failed to analyze histogram, err: ..."), the gamma curve ("Invalid param: srcmin >= srcmax"
    // when the clips overlap) and the drawing pass through.
    void assignFrom(const ImageT2<unsigned short>& src, const Rect& roi, unsigned short maxValue, unsigned int skip);
    // Empties bin 0 and then, from bin 1 up to noiseLevel - 1, at most 95 % of the remaining
    // counts, so that a mostly unexposed region keeps at least 5 % for the window search.
    void supressNonExposuredFromHistogram(HistogramT<unsigned short>& histogram) const;

    ImageT2<unsigned char> target;
    PointT<int> position;
    unsigned short noiseLevel; // raw values 1 .. noiseLevel - 1 count as unexposed
    double clipWhite;          // fraction cut at the low end of the raw values
    double clipBlack;          // fraction cut at the high end
    double gamma;              // the curve's exponent is 1 / gamma
};

} // namespace imgt::filter
