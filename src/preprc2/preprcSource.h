#pragma once
// What a panoramic or layer preprocessing job works on: the image, its region, the image to write,
// and the exposure facts the queue builder needs (pixel size, program, exposure ranges).
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace vexil::preprc2 {

class PreprcSource {
public:
    virtual ~PreprcSource() = default;

    virtual const imgt::ImageT2<unsigned short>& getSrcImage() const = 0;
    virtual imgt::Rect getSrcImageRoi() const = 0;
    virtual imgt::ImageT2<unsigned short>& getTgtImage() = 0;
    // Millimetres, positive.
    virtual double getPixelMm() const = 0;
    virtual int getProg() const = 0;
    // Whether a two-range exposure shows both temporomandibular joints.
    virtual bool isBothTmjSidesExposured() const = 0;
    // One rectangle per exposure range in image coordinates, in the source's order (right to left
    // for the segmented programs); a fresh copy per call.
    virtual std::vector<imgt::Rect> getExposuredRois() const = 0;
};

} // namespace vexil::preprc2
