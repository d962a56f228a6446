#pragma once
// Images whose every pixel tells where it came from, for tests that move pixels around.
#include "imgt/imageT2.h"

namespace vexil::test {

inline unsigned short pattern(int x, int y)
{
    return static_cast<unsigned short>(1 + (x * 31 + y * 17) % 65000);
}

inline imgt::ImageT2<unsigned short> patterned(int w, int h)
{
    imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y) {
        unsigned short* row = img.origin() + static_cast<std::size_t>(y) * img.dataRowLength();
        for (int x = 0; x < w; ++x)
            row[x] = pattern(x, y);
    }
    return img;
}

} // namespace vexil::test
