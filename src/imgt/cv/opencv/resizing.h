#pragma once
// Gaussian pyramid step and region resizing of toolkit images through OpenCV.
//
// The returning pyrDown(const ImageT2<T>&, const Size&) and resize(const ImageT2<T>&,
// const Size&, Interpolation) of imgt/cv/opencv2/adapters.h share these names: a
// modifiable image passed to pyrDown(img, size) takes the in-place form below, a
// constant one the returning form.
#include "imgt/cv/opencv/bridge.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace imgt::cv {

// One step down a Gaussian pyramid into a new block of the target: (size / 2), or
// (source size / 2) when size has no area (integer halves). The target gets twice
// the source's pixel size and its maximum. Source and target may not share pixels;
// an empty source leaves the target alone. Negative sides throw
// std::invalid_argument. double, float, int, short, signed char, unsigned short,
// unsigned char.
template <typename T>
void pyrDown(const ImageT2<T>& src, ImageT2<T>& tgt, const Size& size);
// In place: the image gets the new block and keeps its pixel size and maximum.
template <typename T>
void pyrDown(ImageT2<T>& img, const Size& size);

// Scales roi of the source (Rect::null(): the whole view) into the target at pos.
// With fx > 0 and fy > 0 the scaled size is roi's size times the factors, rounded;
// otherwise the target's current view size. A target that does not hold the
// result is grown (new pixels 0), never shrunk; its other pixels keep their values.
// The same image may be source and target. unsigned char, short, unsigned short;
// unsigned int and unsigned long long raise "no such cv-type as T".
template <typename T>
void resize(const ImageT2<T>& src, ImageT2<T>& tgt, Interpolation interpolation, const Rect& roi,
            const PointT<int>& pos, double fx, double fy);

} // namespace imgt::cv
