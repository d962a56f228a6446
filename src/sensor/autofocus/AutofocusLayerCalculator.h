#pragma once
// Turns the working image of an AutofocusImage into the layer position (working-image columns): detects
// the jaw landmarks, marks them in a copy of the image and weighs their columns; the line-sensor kinds
// average that with the networks' estimate.
#include <memory>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "sensor/autofocus/AutofocusImage.h"
#include "sensor/autofocus/FeaturePositions.h"
#include "utils/guarded.h"

namespace vexil::sensor::autofocus {

class FeatureDetector;

class AutofocusLayerCalculator {
public:
    explicit AutofocusLayerCalculator(const vexil::Sptr<AutofocusImage>& image);
    virtual ~AutofocusLayerCalculator();

    // Fills the point image and the layer position; throws on failure.
    void calculateLayer();
    // A detector for the image's detection type; only FULL has one (others throw VhException
    // "Failed to determine feature detection setup").
    std::unique_ptr<FeatureDetector> buildDetector();
    vexil::Sptr<FeaturePositions> buildFeaturePositions();
    // Copy of the working image with each point inside it set to 255.
    void drawPointsToImage(const std::vector<imgt::PointT<int>>& points);
    void resolveLayerPosition(vexil::Sptr<FeaturePositions>& positions);

    int getLayerPosition() const { return layerPosition; }
    const imgt::ImageT2<unsigned char>& getPointImage() const { return pointImage; }

private:
    vexil::Sptr<AutofocusImage> image;
    imgt::ImageT2<unsigned char> pointImage;
    int layerPosition = 0;
};

} // namespace vexil::sensor::autofocus
