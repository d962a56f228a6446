#pragma once
// The panel's offset (dark) frame: the average of the latest dark frames of a capture.
#include <vector>

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::quarn {

// out := the frames' pixel-wise average, rounded down; out is reallocated (zeroed, with the first
// frame's attributes) when its size differs from the frames'. Throws VhException for an empty list,
// a null frame or frames of different sizes, and std::runtime_error when two frames or out are views
// of a larger image.
void makeOffsetFrame(const std::vector<const imgt::ImageT2<unsigned short>*>& frames,
                     imgt::ImageT2<unsigned short>& out);

} // namespace vexil::sensor::quarn
