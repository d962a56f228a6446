/*
 * Turns an imaging pair and a child flag into fixed crop amounts, and a program number into the
 * kind of cropper that applies them. The factory is the entry point: the program's range selects a
 * spec type, that type's constructor looks up the amounts, and the finished spec goes into a new
 * cropper.
 */
#include "sensor/hovland/verticalCropperHovs.h"

#include <exception>

namespace vexil::sensor::hovland {

CropSpecHovsPan::CropSpecHovsPan(int pair, bool isChild)
{
    // Sets the three specs together, so a pair can't end up with only some of them.
    auto set = [this](CropSpec none, CropSpec one, CropSpec two) {
        cropNone = none;
        cropOne = one;
        cropTwo = two;
    };
    switch (pair) {
    case 3:
    case 4:
    case 5:
    case 6:
        isChild ? set({135, 0}, {432, 279}, {717, 575}) : set({0, 0}, {333, 333}, {663, 683});
        break;
    case 7:
        isChild ? set({155, 0}, {474, 321}, {802, 655}) : set({0, 0}, {357, 381}, {745, 770});
        break;
    case 8:
        isChild ? set({184, 0}, {250, 250}, {500, 500}) : set({0, 0}, {300, 300}, {600, 600});
        break;
    // Nothing is assigned here, so the zeros of other pairs rest on the base's own initial values.
    default:
        break;
    }
}

CropSpecHovsBw::CropSpecHovsBw(int pair, bool isChild)
{
    auto set = [this, isChild](CropSpec adult, CropSpec child) {
        // The cast selects the base's assignment, because the derived struct can't be made from a
        // bare CropSpec.
        static_cast<CropSpec&>(*this) = isChild ? child : adult;
    };
    switch (pair) {
    case 3:
    case 4:
        set({165, 100}, {297, 87});
        break;
    case 5:
    case 6:
        set({146, 88}, {272, 62});
        break;
    case 7:
        set({154, 100}, {300, 74});
        break;
    case 8:
        set({158, 100}, {180, 180});
        break;
    default:
        break;
    }
}

namespace {

// TMJ and sinus cut only the top, and only for children.
int childTop(int pair, int topOfPair7)
{
    if (pair >= 3 && pair <= 6)
        return 150;
    // The one pair where the callers differ: a child on pair 7 gets 154 for TMJ and 162 for sinus.
    if (pair == 7)
        return topOfPair7;
    if (pair == 8)
        return 130;
    return 0;
}

} // namespace

CropSpecHovsTmj::CropSpecHovsTmj(int pair, bool isChild)
{
    top = isChild ? childTop(pair, 154) : 0;
}

CropSpecHovsSinus::CropSpecHovsSinus(int pair, bool isChild)
{
    top = isChild ? childTop(pair, 162) : 0;
}

Sptr<VerticalCropper> VerticalCropperHovsFactory::makeCropper(int program, bool isChild,
                                                             const SegmentMask& verticalMask) const
{
    try {
        // The ranges don't overlap, so the order of the tests is free; 999 or 7000 matches none
        // and reaches the empty pointer at the end. Only the panoramic cropper takes the vertical
        // mask.
        if (program >= 1000 && program <= 3999)
            return Sptr<VerticalCropper>(
                new VerticalCropperSegmented(CropSpecHovsPan(imagingPair, isChild), verticalMask));
        if (program >= 4000 && program <= 4999)
            return Sptr<VerticalCropper>(new VerticalCropperGeneric(CropSpecHovsBw(imagingPair, isChild)));
        if (program >= 5000 && program <= 5999)
            return Sptr<VerticalCropper>(new VerticalCropperGeneric(CropSpecHovsTmj(imagingPair, isChild)));
        if (program >= 6000 && program <= 6999)
            return Sptr<VerticalCropper>(new VerticalCropperGeneric(CropSpecHovsSinus(imagingPair, isChild)));
    } catch (const std::exception&) {
        // Only allocation can fail here; no cropper is the documented answer.
    }
    return Sptr<VerticalCropper>();
}

} // namespace vexil::sensor::hovland
