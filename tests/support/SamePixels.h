#pragma once
// Pixel-for-pixel equality of two toolkit images (views compared, not buffers).
#include "imgt/imageT2.h"

namespace vexil::test {

template <typename T>
bool samePixels(const imgt::ImageT2<T>& a, const imgt::ImageT2<T>& b)
{
    if (a.w() != b.w() || a.h() != b.h())
        return false;
    for (int y = 0; y < a.h(); ++y)
        for (int x = 0; x < a.w(); ++x)
            if (a.at(x, y) != b.at(x, y))
                return false;
    return true;
}

} // namespace vexil::test
