#include "sensor/verticalCropper.h"

namespace vexil::sensor {

VerticalCropper::~VerticalCropper() = default;

VerticalCropperFactory::~VerticalCropperFactory() = default;

imgt::Rect VerticalCropperGeneric::cropTopAndBottom(const imgt::Rect& r, const CropSpec& s)
{
    return imgt::Rect(r.x(), s.top, r.w(), r.h() - s.top - s.bottom);
}

imgt::Rect VerticalCropperGeneric::crop(const imgt::Rect& r) const
{
    return cropTopAndBottom(r, cuts);
}

bool VerticalCropperGeneric::isCropValid(std::size_t height)
{
    // In 64 bits: the cuts are small, but a height near the size_t range must not wrap.
    const long long cut = static_cast<long long>(cuts.top) + cuts.bottom;
    return cut < 0 || static_cast<unsigned long long>(cut) < height;
}

VerticalCropperSegmented::VerticalCropperSegmented(const CropSegmDef& def, const SegmentMask& verticalMask)
    : VerticalCropperGeneric(def.cropNone), cropOne(def.cropOne), cropTwo(def.cropTwo), mask(verticalMask)
{
}

imgt::Rect VerticalCropperSegmented::crop(const imgt::Rect& r) const
{
    CropSpec s = cuts;
    // An empty mask is neither all dark nor all exposed here: it cuts like cropNone, as any other text.
    if (!mask.empty() && !mask.isAll(true) && !mask.isAll(false)) {
        const std::string t = mask.toStr();
        if (t == "001") {
            s.top = cropOne.top;
        } else if (t == "011") {
            s.top = cropTwo.top;
        } else if (t == "100") {
            s.bottom = cropOne.bottom;
        } else if (t == "101") {
            s.top = cropOne.top;
            s.bottom = cropOne.bottom;
        } else if (t == "110") {
            s.bottom = cropTwo.bottom;
        }
    }
    return cropTopAndBottom(r, s);
}

} // namespace vexil::sensor
