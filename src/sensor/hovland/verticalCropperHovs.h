#pragma once
// Crop amounts of the layer-stack unit by program family and imaging pair (its chassis and sensor
// combination), and the factory that builds the unit's vertical croppers from them.
#include "sensor/verticalCropper.h"

namespace vexil::sensor::hovland {

// Pairs without values give all zeros.
struct CropSpecHovsPan : CropSegmDef {
    CropSpecHovsPan(int imagingPair, bool isChild);
};
struct CropSpecHovsBw : CropSpec {
    CropSpecHovsBw(int imagingPair, bool isChild);
};
struct CropSpecHovsTmj : CropSpec {
    CropSpecHovsTmj(int imagingPair, bool isChild);
};
struct CropSpecHovsSinus : CropSpec {
    CropSpecHovsSinus(int imagingPair, bool isChild);
};

class VerticalCropperHovsFactory : public VerticalCropperFactory {
public:
    explicit VerticalCropperHovsFactory(int imagingPair) : imagingPair(imagingPair) {}

    // Panoramic 1000-3999 segmented, bitewing 4000-4999, TMJ 5000-5999 and sinus 6000-6999 generic;
    // other programs none.
    Sptr<VerticalCropper> makeCropper(int program, bool isChild, const SegmentMask& verticalMask) const override;

private:
    const int imagingPair;
};

} // namespace vexil::sensor::hovland
