#pragma once
// Vertical croppers: turn a slice's full-height column range into its exposed rectangle by cutting the
// unexposed rows at the top and bottom. The amounts depend on the program family, the unit and, for
// panoramic programs, the vertical segment mask; a factory per unit picks them.
#include <cstddef>

#include "imgt/rect.h"
#include "sensor/SegmentMask.h"
#include "utils/guarded.h"

namespace vexil::sensor {

// Rows to cut from the top and the bottom.
struct CropSpec {
    int top = 0;
    int bottom = 0;
};

// Cuts of the segmented cropper by how many end segments are dark.
struct CropSegmDef {
    CropSpec cropNone;
    CropSpec cropOne;
    CropSpec cropTwo;
};

class VerticalCropper {
public:
    virtual ~VerticalCropper();
    // The result sits at y = top in absolute rows: callers pass rectangles starting at row 0.
    virtual imgt::Rect crop(const imgt::Rect& r) const = 0;
    virtual bool isCropValid(std::size_t height) = 0;
};

class VerticalCropperNull : public VerticalCropper {
public:
    imgt::Rect crop(const imgt::Rect& r) const override { return r; }
    bool isCropValid(std::size_t) override { return true; }
};

class VerticalCropperGeneric : public VerticalCropper {
public:
    explicit VerticalCropperGeneric(const CropSpec& cuts) : cuts(cuts) {}

    imgt::Rect crop(const imgt::Rect& r) const override;
    // Something of the height is left after both cuts.
    bool isCropValid(std::size_t height) override;

    static imgt::Rect cropTopAndBottom(const imgt::Rect& r, const CropSpec& cuts);

protected:
    CropSpec cuts;
};

// Panoramic programs: the cut grows with the dark segments at either end of the vertical mask.
class VerticalCropperSegmented : public VerticalCropperGeneric {
public:
    VerticalCropperSegmented(const CropSegmDef& def, const SegmentMask& verticalMask);

    imgt::Rect crop(const imgt::Rect& r) const override;

private:
    CropSpec cropOne;
    CropSpec cropTwo;
    SegmentMask mask;
};

class VerticalCropperFactory {
public:
    virtual ~VerticalCropperFactory();
    // Empty when the program has no cropper.
    virtual Sptr<VerticalCropper> makeCropper(int program, bool isChild, const SegmentMask& verticalMask) const = 0;
};

} // namespace vexil::sensor
