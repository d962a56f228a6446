#pragma once
// Width and height of the image toolkit; a plain aggregate: Size{640, 480}.
#include <iosfwd>
#include <string>

#include "imgt/pointt.h"

namespace imgt {

struct Size {
    int w = 0;
    int h = 0;

    Size& operator+=(int n);
    Size& operator-=(int n);
    Size& operator*=(int n);
    // Truncating; 0 throws std::runtime_error.
    Size& operator/=(int divider);

    bool operator==(const Size& s) const { return w == s.w && h == s.h; }
    bool operator!=(const Size& s) const { return !(*this == s); }

    // True when s fits in this size in both dimensions.
    bool contains(const Size& s) const { return s.w <= w && s.h <= h; }
    long long area() const { return static_cast<long long>(w) * h; }

    Size& unionWith(const Size& s);
    Size& intersectWith(const Size& s);

    // (offset % w, offset / w) with the offset taken as an int32; needs w > 0 and h > 0.
    PointT<int> convertOffsetToPoint(unsigned long offset) const;

    // "w, h"
    std::string toStr() const;
};

Size unionOf(const Size& a, const Size& b);
Size intersectionOf(const Size& a, const Size& b);
// 0 throws std::runtime_error.
Size operator/(const Size& s, int divider);
std::ostream& operator<<(std::ostream& os, const Size& s);

} // namespace imgt
