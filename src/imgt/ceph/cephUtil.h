#pragma once
// Small helpers shared by the stitcher's sources (not part of its interface).
#include <climits>
#include <cmath>

#include "imgt/rect.h"

namespace imgt::ceph::detail {

// The last column and row of a rectangle; its own x or y when it has no width or height.
inline int rightOf(const Rect& r) { return r.w() > 0 ? r.x() + r.w() - 1 : r.x(); }
inline int bottomOf(const Rect& r) { return r.h() > 0 ? r.y() + r.h() - 1 : r.y(); }

// Half away from zero, held inside the int range.
inline int roundToInt(double v)
{
    if (!(v == v))
        return 0;
    const double r = std::round(v);
    if (r >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (r <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(r);
}

// A length in millimetres as whole pixels: int(mm / pixelMm + 0.5), truncated toward
// zero and held inside the int range.
inline int mmToPixels(double mm, double pixelMm)
{
    const double v = mm / pixelMm + 0.5;
    if (!(v == v))
        return 0;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace imgt::ceph::detail
