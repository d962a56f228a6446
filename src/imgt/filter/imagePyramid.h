#pragma once
// Multi-scale detail pyramid: levels of halving resolution, each keeping its difference from the
// upsampled next coarser level, and a rebuild from the top in which a gain calculator reshapes
// every level's details before they are added back.
//
// Levels share pixel buffers with the source and with each other; nothing is copied that an
// OpenCV step does not produce. Instantiated for float images.
#include <cstddef>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/size.h"

namespace imgt::filter {

// Adds a level's details to the upsampled coarser result. Implementations hold their settings
// only; one calculator serves any number of rebuilds.
template <typename T, typename TD>
class PyramidGainCalculator {
public:
    virtual ~PyramidGainCalculator() = default;
    // up += gained(diff), in place; both images of one view size.
    virtual void operator()(ImageT2<T>& up, const ImageT2<TD>& diff, std::size_t level) const = 0;
    virtual std::string toStr() const = 0;
};

template <typename T, typename TD>
struct ImagePyramidLevel {
    // diff = base - up, a new image of base's size.
    void setDiffFrom(const ImageT2<T>& up);

    ImageT2<T> base;   // this level's resolution
    ImageT2<TD> diff;  // base - upsampled coarser base; empty on the top level
    ImageT2<T> result; // rebuilt image of this level
};

template <typename T, typename TD>
class ImagePyramid {
public:
    ImagePyramid() = default;
    ImagePyramid(const ImagePyramid&) = default;
    ImagePyramid& operator=(const ImagePyramid&) = default;
    virtual ~ImagePyramid();

    // Level sizes, finest first: size, then ((w + 1) / 2, (h + 1) / 2) until both sides are 1;
    // none for a zero side.
    virtual std::vector<Size> calcLevelDims(const Size& size) const;
    // Replaces the levels by the decomposition of src's view; level 0's base shares src's pixels.
    void downsampleFrom(const ImageT2<T>& src);
    // Rebuilds every level's result from the top; returns the number of levels rebuilt (level
    // count - 1). Level 0's result is the output image.
    int upsampleFromTop(const PyramidGainCalculator<T, TD>& calculator);

    std::vector<ImagePyramidLevel<T, TD>> levels; // 0 = full resolution
};

extern template struct ImagePyramidLevel<float, float>;
extern template class ImagePyramid<float, float>;

} // namespace imgt::filter
