#pragma once
// Inside the image library's stand-in only: the region rule shared by its calls.
#include <cstddef>
#include <cstdint>

#include "platform/glimtra/glimtra.h"

namespace glimtra {

// A non-empty region inside a non-empty image, in plain numbers.
struct Region {
    std::size_t stride; // image width
    std::size_t x, y, w, h;

    template <typename T>
    T* row(T* pixels, std::size_t j) const
    {
        return pixels + (y + j) * stride + x;
    }
};

// False for an empty image or region, or a region not wholly inside the image.
inline bool makeRegion(SIZE size, POINT start, SIZE roi, Region& r)
{
    if (size.cx <= 0 || size.cy <= 0 || roi.cx <= 0 || roi.cy <= 0 || start.x < 0 || start.y < 0)
        return false;
    if (start.x > size.cx - roi.cx || start.y > size.cy - roi.cy)
        return false;
    r.stride = static_cast<std::size_t>(size.cx);
    r.x = static_cast<std::size_t>(start.x);
    r.y = static_cast<std::size_t>(start.y);
    r.w = static_cast<std::size_t>(roi.cx);
    r.h = static_cast<std::size_t>(roi.cy);
    return true;
}

inline bool makeRegion(SIZE size, Region& r)
{
    return makeRegion(size, POINT{0, 0}, size, r);
}

} // namespace glimtra
