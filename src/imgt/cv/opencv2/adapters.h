#pragma once
// Gaussian pyramid steps, median, resize and borders of toolkit images through
// OpenCV. OpenCV reads and writes the images' own pixels through matrix headers;
// results are allocated unfilled at their final size. Free of OpenCV headers.
//
// These returning forms sit beside the in-place and source-to-target forms of the
// bridge; they are told apart by their second parameter (a Size, not an image).
#include "imgt/cv/opencv/bridge.h"
#include "imgt/imageT2.h"
#include "imgt/size.h"

namespace imgt::cv {

// One step down; size (0, 0) gives ((w + 1) / 2, (h + 1) / 2). Twice the pixel size.
template <typename T>
ImageT2<T> pyrDown(const ImageT2<T>& src, const Size& size);

// One step up; size (0, 0) gives (2w, 2h). Half the pixel size.
template <typename T>
ImageT2<T> pyrUp(const ImageT2<T>& src, const Size& size);

// Median of src into tgt; a target without pixels gets src's size, one smaller than
// src throws std::range_error, a larger one receives the result in its top-left part.
// Returns an image sharing tgt's pixels and view; tgt's attributes stay as they were.
// An empty source returns an empty image and leaves tgt alone.
template <typename T>
ImageT2<T> filterMedian(const ImageT2<T>& src, ImageT2<T>& tgt, int aperture);

// Median into a new image of its own.
template <typename T>
ImageT2<T> filterMedian(const ImageT2<T>& src, int aperture);

// src resized to size (both dimensions above 0, else std::invalid_argument). An
// empty source gives an empty image. The result keeps src's maximum; its pixel
// size follows the horizontal scale.
template <typename T>
ImageT2<T> resize(const ImageT2<T>& src, const Size& size, Interpolation interpolation);

// src with borders into tgt; an empty tgt is sized to the bordered size. tgt takes
// src's pixel size and maximum. Negative widths throw std::invalid_argument; an
// empty source leaves tgt alone.
template <typename T>
void makeBorders(const ImageT2<T>& src, ImageT2<T>& tgt, int top, int bottom, int left, int right,
                 BorderKind kind, double value);

} // namespace imgt::cv
