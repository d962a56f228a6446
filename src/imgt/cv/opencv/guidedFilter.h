#pragma once
// Edge-preserving smoothing of a toolkit image under a guide image.
#include "imgt/imageT2.h"

namespace imgt::cv {

// Guided filter with Gaussian local means (kernel (2 radius + 1)^2, sigma 1),
// computed in float: target = mean(a) * guide + mean(b), a = cov(guide, src) /
// (var(guide) + eps), b = mean(src) - a * mean(guide). Source, target and guide
// may be one image; a distinct target sharing the source's pixels raises
// "srcdata == tgtdata". The guide must have the source's size. The result is
// saturated and rounded into T. An empty source changes nothing. All ten types.
template <typename T>
void filterGuided(const ImageT2<T>& src, ImageT2<T>& tgt, ImageT2<T>& guide, int radius, double eps);

} // namespace imgt::cv
