#pragma once
// Bases of the autofocus landmark detectors. The detectors work on 8-bit working images whose soft
// tissue is 0, in the coordinates of the image's view.
#include "imgt/imageT2.h"
#include "sensor/autofocus/FeaturePositions.h"
#include "utils/guarded.h"

namespace vexil::sensor::autofocus {

// Records the landmarks it finds; true when all its searches succeeded.
class FeatureDetector {
public:
    virtual ~FeatureDetector() = default;
    virtual bool getFeatures(vexil::Sptr<FeaturePositions>& positions) = 0;
};

// One landmark search on the detector's own image.
class BaseDetector {
public:
    virtual ~BaseDetector() = default;
    virtual void findFeatures() = 0;
};

// Both jaws: the upper jaw on the whole working image, the lower jaw on the part below the upper incisor
// (without the rows above it plus 8 and the first 5 columns).
class FullFeatureDetector : public FeatureDetector {
public:
    // image: a view of the working image; only the view is narrowed, no pixel is written.
    explicit FullFeatureDetector(const imgt::ImageT2<unsigned char>& image) : image(image) {}
    bool getFeatures(vexil::Sptr<FeaturePositions>& positions) override;

private:
    imgt::ImageT2<unsigned char> image;
};

} // namespace vexil::sensor::autofocus
