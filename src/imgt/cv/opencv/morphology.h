#pragma once
// Grey-level erosion and dilation of toolkit images through OpenCV.
#include "imgt/imageT2.h"

namespace imgt::cv {

// Local minimum (erode) or maximum (dilate) over a k x k square, repeated
// iterations times. The target may be the source; a target of another size is
// re-assigned to the source's. Pixels beyond the view never win. k and the count
// are OpenCV's to judge. unsigned char, unsigned short and float.
template <typename T>
void filterErode(const ImageT2<T>& src, ImageT2<T>& tgt, int k, int iterations);
template <typename T>
void filterDilate(const ImageT2<T>& src, ImageT2<T>& tgt, int k, int iterations);

} // namespace imgt::cv
