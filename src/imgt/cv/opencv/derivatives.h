#pragma once
// Derivative and edge filters of toolkit images through OpenCV. Results have the
// source's pixel type (rounded and saturated for integer types, so an unsigned
// target holds 0 where the derivative is negative); Canny writes 0 or 255.
// Instances: unsigned char, signed char, unsigned short, short, int, float, double;
// OpenCV itself refuses 8-bit signed and int sources, and Canny takes 8-bit
// unsigned ones only.
#include "imgt/cv/opencv/bridge.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace imgt::cv {

// Sobel derivative of order (dx, dy) of the whole view, times scale plus delta.
template <typename T>
void filterSobel(const ImageT2<T>& src, ImageT2<T>& tgt, int dx, int dy, int ksize, double scale, double delta,
                 BorderType border);
// The same for roi (view coordinates, used as given): the target gets roi's size
// and equals the matching part of the whole view's derivative.
template <typename T>
void filterSobel(const ImageT2<T>& src, Rect roi, ImageT2<T>& tgt, int dx, int dy, int ksize, double scale,
                 double delta, BorderType border);

// Laplacian of the whole view. Refuses only a target starting at the source's
// first view pixel, and passes an empty source on to OpenCV.
template <typename T>
void filterLaplacian(const ImageT2<T>& src, ImageT2<T>& tgt, int ksize, double scale, double delta,
                     BorderType border);

// Canny edge map (L1 gradient) of the whole view.
template <typename T>
void filterCanny(const ImageT2<T>& src, ImageT2<T>& tgt, double threshold1, double threshold2, int apertureSize);

} // namespace imgt::cv
