#pragma once
// The legacy image's rectangle and point: plain values, separate from the toolkit's geometry.
#include <cstdint>

class VHaPoint {
public:
    VHaPoint() = default;
    VHaPoint(int px, int py) : x(px), y(py) {}

    // "x: %d, y: %d" into buf (len bytes, always terminated when len > 0); null buf: nothing, null.
    const char* tostr(char* buf, int len) const;

    int32_t x = 0;
    int32_t y = 0;
};

// Top-left corner and size; a width or height of 0 is an empty rectangle.
class VHaRect {
public:
    VHaRect() = default;
    VHaRect(int px, int py, unsigned pw, unsigned ph) : w(pw), h(ph), x(px), y(py) {}

    void set(int px, int py, unsigned pw, unsigned ph)
    {
        x = px;
        y = py;
        w = pw;
        h = ph;
    }
    bool operator==(const VHaRect& o) const { return w == o.w && h == o.h && x == o.x && y == o.y; }
    bool operator!=(const VHaRect& o) const { return !(*this == o); }

    // 0 with the overlap in out; -1 no horizontal overlap, -2 none vertically (out all zeros).
    int intersection(const VHaRect& other, VHaRect& out) const;
    // Grows to the bounding box of both; an empty rectangle adds nothing.
    void unionOf(const VHaRect& other);
    // Whether the non-empty rectangle (x, y, w, h) lies wholly inside this non-empty one.
    bool contains(int px, int py, int pw, int ph) const;
    // (x - mx, y - my, w + 2 mx, h + 2 my).
    VHaRect getWithMargin(int mx, int my) const;
    // The square of an odd side around centre, clipped to (0, 0, w, h); (0, 0, 0, 0) for an even or
    // non-positive side.
    VHaRect getSquare(const VHaPoint& centre, int size) const;
    // "x: %d, y: %d, w: %d, h: %d" into buf (len bytes, always terminated when len > 0); null buf:
    // nothing, null.
    const char* tostr(char* buf, int len) const;

    // Failures of intersection() over its case table against (0, 0, 4, 4); 0 when all pass.
    static int testIntersection();

    uint32_t w = 0;
    uint32_t h = 0;
    int32_t x = 0;
    int32_t y = 0;
};
