#pragma once
// The lower jaw: the lower incisor tip, the inner edge and the end of the mandible below it.
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "sensor/autofocus/featuredetectors/FeatureDetector.h"
#include "sensor/autofocus/featuredetectors/IncisorDetector.h"

namespace vexil::sensor::autofocus {

class MandibleDetector : public BaseDetector {
public:
    explicit MandibleDetector(const imgt::ImageT2<unsigned char>& image) : image(image) {}

    // The rows from start down.
    imgt::ImageT2<unsigned char> getMandibleImage() const;
    // Lowest pixel of the lower half of the mandible image (from its centre column in the bottom row),
    // followed left, then down; kept in end.
    imgt::PointT<int> findMadibleCandidate();
    // The brightest pixel of the left 90 % of the row midway between start and the candidate.
    void findMandibleInnerEdge();
    // The first pixel from the inner edge row by row, followed down, then left; kept in end.
    imgt::PointT<int> findMandibleEndPosition();
    void findFeatures() override;

    imgt::PointT<int> start; // the lower incisor
    imgt::PointT<int> end;   // the candidate, then the mandible end
    imgt::PointT<int> innerEdge;

private:
    imgt::ImageT2<unsigned char> image;
};

class MandibleFeatureDetector : public FeatureDetector {
public:
    explicit MandibleFeatureDetector(const imgt::ImageT2<unsigned char>& image);

    // Records lowerIncisor, mandibleEnd and mandibleInnerEdge as far as they were found; returns init()'s
    // result.
    bool getFeatures(vexil::Sptr<FeaturePositions>& positions) override;
    // Runs the searches; a failure is logged at WARN and gives false.
    bool init();

private:
    LowerIncisorDetector lowerIncisorDetector;
    MandibleDetector mandibleDetector;
    imgt::ImageT2<unsigned char> imageCopy;
};

} // namespace vexil::sensor::autofocus
