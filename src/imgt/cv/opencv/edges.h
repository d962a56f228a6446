#pragma once
// Gradient magnitude of toolkit images from their Sobel derivatives.
// Whole view: unsigned char, unsigned short, short, float, double; region form
// also int and signed char (which OpenCV refuses at the first derivative).
#include "imgt/cv/opencv/bridge.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace imgt::cv {

// sqrt(a^2 + b^2) of the x derivative a (order dx, 0) and the y derivative b
// (order 0, dy), in double, rounded and saturated into the target (re-assigned
// to the source's size when it differs). ksize must be odd.
template <typename T>
void findEdges(const ImageT2<T>& src, ImageT2<T>& tgt, int dx, int dy, int ksize, double scale, double delta);

// The same for roi of the source (0, 0, 0, 0: the whole view), combined as opt says;
// equals the matching part of the whole-view result. An unknown opt is refused
// after the target has taken roi's size.
template <typename T>
void findEdges(const ImageT2<T>& src, Rect roi, ImageT2<T>& tgt, int dx, int dy, int ksize, FindEdgesOpt opt,
               double scale, double delta);

} // namespace imgt::cv
