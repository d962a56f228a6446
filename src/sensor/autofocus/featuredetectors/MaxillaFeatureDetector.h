#pragma once
// The upper jaw: the band of the teeth, the upper incisor tip in it and the end of the maxilla above it.
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "sensor/autofocus/featuredetectors/FeatureDetector.h"
#include "sensor/autofocus/featuredetectors/IncisorDetector.h"

namespace vexil::sensor::autofocus {

// The 51 rows around the topmost edge of the leftmost column with a strong edge in the upper 60 % of the
// image.
class TeethRoiDetector {
public:
    // Works on its own copy of image's view.
    explicit TeethRoiDetector(const imgt::ImageT2<unsigned char>& image);

    // The upper part of the image: all rows but the last trunc(H / 2.5).
    imgt::Rect cropInput() const;
    // Sobel gradient magnitude of cropInput(), values below 128 set to 0, then three 3 x 3 medians.
    imgt::ImageT2<unsigned char> createBinaryImage() const;
    // The band (cropInput() when the band leaves the image); no edge: std::runtime_error
    // "Failed to detect teeth".
    imgt::Rect calculateTeethRoi() const;

private:
    imgt::ImageT2<unsigned char> image;
};

class MaxillaDetector : public BaseDetector {
public:
    explicit MaxillaDetector(const imgt::ImageT2<unsigned char>& image) : image(image) {}

    // The rows above start.
    imgt::ImageT2<unsigned char> getMaxillaImage() const;
    // The first pixel row by row from 40 rows above start (from start's column in that first row); an
    // incisor less than 40 rows from the top throws std::runtime_error
    // "Maxilla search failed. Search region out of bounds".
    imgt::PointT<int> findMaxillaEnd() const;
    void findFeatures() override;

    imgt::PointT<int> start; // the upper incisor
    imgt::PointT<int> end;   // the maxilla end

private:
    imgt::ImageT2<unsigned char> image;
};

class MaxillaFeatureDetector : public FeatureDetector {
public:
    explicit MaxillaFeatureDetector(const imgt::ImageT2<unsigned char>& image);

    // Records upperIncisor and maxillaEnd as far as they were found; returns init()'s result.
    bool getFeatures(vexil::Sptr<FeaturePositions>& positions) override;
    // Runs the searches; a failure is logged at WARN and gives false.
    bool init();

private:
    UpperIncisorDetector upperIncisorDetector;
    MaxillaDetector maxillaDetector;
    TeethRoiDetector teethRoiDetector;
};

} // namespace vexil::sensor::autofocus
