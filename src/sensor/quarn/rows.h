#pragma once
// Row y of an image's view, for the panel's per-pixel walks.
#include <cstddef>

#include "imgt/imageT2.h"

namespace vexil::sensor::quarn {

template <typename T>
T* rowOf(imgt::ImageT2<T>& img, int y)
{
    return img.origin() + static_cast<std::size_t>(y) * img.dataRowLength();
}

template <typename T>
const T* rowOf(const imgt::ImageT2<T>& img, int y)
{
    return img.origin() + static_cast<std::size_t>(y) * img.dataRowLength();
}

} // namespace vexil::sensor::quarn
