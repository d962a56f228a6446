#pragma once
// The autofocus input and its 8-bit working image. The 16-bit input (columns across the layer depth) is
// cropped to its region of interest, downscaled by the binning, stretched to 8 bits, bent by a gamma curve
// and stripped of soft tissue with an Otsu threshold. One kind per imaging chain: the two line-sensor
// kinds (0, 1) and the layer-stack kind (2), each with its own geometry.
#include <vector>

#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace vexil::sensor::autofocus {

class AutofocusImage {
public:
    // Which jaws the detectors look for; only FULL has a detector.
    enum DetectionType : int { FULL = 0, MAXILLA = 1, MANDIBLE = 2 };

    // Shares image's pixels. An image without area throws VhException "Autofocus: image is empty".
    explicit AutofocusImage(imgt::ImageT2<unsigned short>& image);
    virtual ~AutofocusImage();
    AutofocusImage(const AutofocusImage&) = delete;
    AutofocusImage& operator=(const AutofocusImage&) = delete;

    // Single-level Otsu: the middle of the run of bins with the largest between-class value.
    virtual std::vector<unsigned char> otsu(imgt::HistogramT<unsigned char>& hist);
    // Two-level Otsu: [lower, upper], both 0 when no pair qualifies.
    virtual std::vector<unsigned char> multilevelOtsu(imgt::HistogramT<unsigned char>& hist);
    // Copies the region of interest of the input (kinds 0 and 1: the centre less the dark borders found by
    // detectRoi); failures become VhException "Image cropping failed: <text>".
    virtual void cropImage();
    // Moves rect's left edge past the first dark column and its right edge before the last bright one.
    virtual void detectRoi(imgt::Rect& rect);
    // The cropped region scaled by 1 / binning (linear).
    virtual void resizeImage();
    // Minimum..maximum of the downscaled image stretched onto 0..255, converted afresh on every call.
    virtual imgt::ImageT2<unsigned char> convertTo8Bit();
    // The working image through the gamma curve, in place.
    virtual void applyGamma();
    virtual unsigned char calculateOtsuThreshold(imgt::HistogramT<unsigned char>& hist) = 0;

    // Builds the working image; sets the preprocessed flag only when every step succeeded.
    void preprocess();
    // Zeroes the pixels of the darker Otsu class (blurred, median-smoothed mask); the others keep their
    // 8-bit value without the gamma curve.
    void removeSoftTissueOtsu();

    // Shares the working image's pixels and view.
    imgt::ImageT2<unsigned char> getImage() const { return workImage; }
    int getCropOffset() const { return cropOffset; }
    int getZeroLayer() const { return zeroLayer; }
    double getBinning() const { return binning; }
    double getPixelsPerMm() const { return pixelsPerMm; }
    double getGamma() const { return gamma; }
    int getDetectionLevel() const { return detectionLevel; }
    int getKind() const { return kind; }
    bool isPreprocessed() const { return preprocessed; }
    DetectionType getDetectionType() const { return detectionType; }
    void setDetectionType(DetectionType type) { detectionType = type; }
    const imgt::ImageT2<unsigned short>& getCroppedImage() const { return croppedImage; }
    const imgt::ImageT2<unsigned short>& getResizedImage() const { return resizedImage; }

protected:
    // Compact own copy of roi of the input; cropOffset becomes roi's x.
    void takeRegion(const imgt::Rect& roi);

    imgt::ImageT2<unsigned short> inputImage;
    imgt::ImageT2<unsigned short> croppedImage;
    imgt::ImageT2<unsigned short> resizedImage;
    imgt::ImageT2<unsigned char> workImage;
    DetectionType detectionType = FULL;
    int detectionLevel = 0;
    double gamma = 1.0;
    double pixelsPerMm = 0.0;
    double binning = 0.0;
    int zeroLayer = 0;
    int cropOffset = 0;
    bool preprocessed = false;
    int kind = -1;
};

// Line-sensor chain, kind 0: sensor binning 1..12 (others give binning 0, which the downscale refuses).
class Zyrex3AutofocusImage : public AutofocusImage {
public:
    Zyrex3AutofocusImage(imgt::ImageT2<unsigned short>& image, int sensorBinning);
    // The lower two-level threshold.
    unsigned char calculateOtsuThreshold(imgt::HistogramT<unsigned char>& hist) override;
};

// Line-sensor chain, kind 1: sensor binning 1..16 (others give binning 0).
class Zyrex4AutofocusImage : public AutofocusImage {
public:
    Zyrex4AutofocusImage(imgt::ImageT2<unsigned short>& image, int sensorBinning);
    // The single-level threshold.
    unsigned char calculateOtsuThreshold(imgt::HistogramT<unsigned char>& hist) override;
};

// Layer-stack images from the reconstruction PC, kind 2. Sets the pixel size of the caller's buffer to
// 254 um; gamma and threshold level from [HOVLAND] AutofocusGamma (1.4) and AutofocusThreshold (1).
class HovlandAutofocusImage : public AutofocusImage {
public:
    HovlandAutofocusImage(imgt::ImageT2<unsigned short>& image, double magnification);
    // The centred band 24 mm wide, less 5 % at the top and 5 % of the rest at the bottom.
    void cropImage() override;
    imgt::Rect detectRoi(imgt::ImageT2<unsigned short>& image);
    using AutofocusImage::detectRoi;
    // Two-level threshold number detectionLevel (below 0: the lower; past the end: the upper).
    unsigned char calculateOtsuThreshold(imgt::HistogramT<unsigned char>& hist) override;
};

} // namespace vexil::sensor::autofocus
