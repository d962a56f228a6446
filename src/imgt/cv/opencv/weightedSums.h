#pragma once
// Per-pixel weighted sums of two images through OpenCV. Neither operation sizes
// its target: the caller passes one of the sources' size.
#include "imgt/imageT2.h"

namespace imgt::cv {

// target = src * (1 + weight) - second * weight, rounded and saturated to T.
// The target may be second or src. Raises "no such cv-type as T" for unsigned int,
// long long and unsigned long long.
template <typename T>
void addWeighted(const ImageT2<T>& src, ImageT2<T>& tgt, ImageT2<T>& second, double weight);

// target = first * (1 - weight) + second * weight, weight in [0, 1]; the target may
// be the first source (blend in place).
template <typename T>
void lerp(const ImageT2<T>& first, const ImageT2<T>& second, ImageT2<T>& tgt, double weight);

} // namespace imgt::cv
