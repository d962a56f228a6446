/*
 * Computes intersection, union, containment, margins and clipped squares of integer rectangles,
 * and formats them as text. Widths and heights are stored unsigned but read as signed 32-bit
 * values, and the sums are done in 64 bits before the result is narrowed again. Intersection works
 * with exclusive right and bottom edges, while union and containment work with the last column and
 * row.
 */
#include "legacy/imageprocess/VHaRect.h"

#include <algorithm>
#include <cstdio>

namespace {

// The fields as the signed 32-bit values the legacy arithmetic uses, widened so that sums of them
// cannot overflow.
inline int64_t s32(uint32_t v)
{
    return static_cast<int32_t>(v);
}

// Last column (row) of a side starting at p; a side below 1 counts as the single column p.
inline int64_t lastOf(int64_t p, int64_t n)
{
    return n < 1 ? p : p + n - 1;
}

} // namespace

const char* VHaPoint::tostr(char* buf, int len) const
{
    if (buf && len > 0)
        std::snprintf(buf, static_cast<size_t>(len), "x: %d, y: %d", x, y);
    return buf;
}

// Returns 0 for an overlap, -1 when no column is shared and -2 when only the rows miss. Columns
// are tested first, so a rectangle that misses both ways gives -1. Touching edges have width or
// height 0 and do not overlap.
int VHaRect::intersection(const VHaRect& other, VHaRect& out) const
{
    const int64_t left = std::max<int64_t>(x, other.x);
    const int64_t width = std::min<int64_t>(x + s32(w), other.x + s32(other.w)) - left;
    if (width <= 0) {
        out = VHaRect();
        return -1;
    }
    const int64_t top = std::max<int64_t>(y, other.y);
    const int64_t height = std::min<int64_t>(y + s32(h), other.y + s32(other.h)) - top;
    if (height <= 0) {
        out = VHaRect();
        return -2;
    }
    // Written after the last read of the inputs, so out may be one of the two rectangles.
    out.set(static_cast<int>(left), static_cast<int>(top), static_cast<unsigned>(width), static_cast<unsigned>(height));
    return 0;
}

// Gives the bounding box, including any gap: 0,0 4 x 4 with 6,1 2 x 2 has last column 7 and last
// row 3, so it becomes 0,0 8 x 4. A rectangle with a zero side adds nothing.
void VHaRect::unionOf(const VHaRect& other)
{
    if (w == 0 || h == 0) {
        if (other.w != 0 && other.h != 0)
            *this = other;
        return;
    }
    if (other.w == 0 || other.h == 0)
        return;
    const int64_t left = std::min(x, other.x);
    const int64_t top = std::min(y, other.y);
    const int64_t right = std::max(lastOf(x, s32(w)), lastOf(other.x, s32(other.w)));
    const int64_t bottom = std::max(lastOf(y, s32(h)), lastOf(other.y, s32(other.h)));
    set(static_cast<int>(left), static_cast<int>(top), static_cast<unsigned>(right - left + 1),
        static_cast<unsigned>(bottom - top + 1));
}

bool VHaRect::contains(int px, int py, int pw, int ph) const
{
    if (s32(w) <= 0 || s32(h) <= 0 || pw <= 0 || ph <= 0)
        return false;
    // Compares last columns and rows: 0,0 4 x 4 contains 2,2 2 x 2, which ends at 3, but not 3,2 2
    // x 2, which ends at column 4.
    return px >= x && int64_t(px) + pw - 1 <= x + s32(w) - 1 && py >= y && int64_t(py) + ph - 1 <= y + s32(h) - 1;
}

// A margin of 5 turns 10,10 20 x 20 into 5,5 30 x 30. A negative margin shrinks; past the middle
// the size becomes negative when read as signed, and contains then returns false.
VHaRect VHaRect::getWithMargin(int mx, int my) const
{
    return VHaRect(static_cast<int>(int64_t(x) - mx), static_cast<int>(int64_t(y) - my),
                   static_cast<unsigned>(s32(w) + 2 * int64_t(mx)), static_cast<unsigned>(s32(h) + 2 * int64_t(my)));
}

VHaRect VHaRect::getSquare(const VHaPoint& centre, int size) const
{
    // An even size has no centre pixel, so it gives the default rectangle.
    if (size <= 0 || size % 2 == 0)
        return VHaRect();
    const int64_t half = (size - 1) / 2;
    int64_t sx = centre.x - half;
    int64_t sy = centre.y - half;
    int64_t sw = size;
    int64_t sh = size;
    // Clips to 0 .. w and 0 .. h; the rectangle's own x and y play no part. Centre 1,5 with size 5
    // in 20 x 20 starts at -1,3 and becomes 0,3 4 x 5. The left and top cuts come first because
    // the right and bottom ones use the corrected start.
    if (sx < 0) {
        sw = size + sx;
        sx = 0;
    }
    if (sy < 0) {
        sh = size + sy;
        sy = 0;
    }
    if (sx + sw > s32(w))
        sw = s32(w) - sx;
    if (sy + sh > s32(h))
        sh = s32(h) - sy;
    // A centre far outside leaves a negative side, which becomes 0.
    return VHaRect(static_cast<int>(sx), static_cast<int>(sy), static_cast<unsigned>(std::max<int64_t>(sw, 0)),
                   static_cast<unsigned>(std::max<int64_t>(sh, 0)));
}

const char* VHaRect::tostr(char* buf, int len) const
{
    if (buf && len > 0)
        std::snprintf(buf, static_cast<size_t>(len), "x: %d, y: %d, w: %d, h: %d", x, y, static_cast<int>(w),
                      static_cast<int>(h));
    return buf;
}

// Returns the number of failed cases, so 0 means that all passed.
int VHaRect::testIntersection()
{
    static const struct {
        int x, y, w, h;
        int result;
        int ox, oy, ow, oh;
    } cases[] = {
        {-2, -2, 2, 2, -1, 0, 0, 0, 0}, {1, -2, 2, 2, -2, 0, 0, 0, 0},  {4, -2, 2, 2, -1, 0, 0, 0, 0},
        {4, 1, 2, 2, -1, 0, 0, 0, 0},   {4, 4, 2, 2, -1, 0, 0, 0, 0},   {1, 4, 2, 2, -2, 0, 0, 0, 0},
        {-2, 4, 2, 2, -1, 0, 0, 0, 0},  {-2, 1, 2, 2, -1, 0, 0, 0, 0},  {-1, -3, 6, 2, -2, 0, 0, 0, 0},
        {6, -2, 2, 8, -1, 0, 0, 0, 0},  {1, 1, 2, 2, 0, 1, 1, 2, 2},    {-2, -3, 7, 9, 0, 0, 0, 4, 4},
        {1, -3, 2, 9, 0, 1, 0, 2, 4},   {-1, 1, 6, 2, 0, 0, 1, 4, 2},   {-1, -1, 2, 2, 0, 0, 0, 1, 1},
        {-1, 3, 2, 2, 0, 0, 3, 1, 1},   {3, 3, 2, 2, 0, 3, 3, 1, 1},    {3, -1, 2, 2, 0, 3, 0, 1, 1},
        {-1, 1, 2, 2, 0, 0, 1, 1, 2},   {1, -1, 2, 2, 0, 1, 0, 2, 1},   {3, 1, 2, 2, 0, 3, 1, 1, 2},
        {1, 3, 2, 2, 0, 1, 3, 2, 1},
    };
    const VHaRect base(0, 0, 4, 4);
    int failed = 0;
    for (const auto& c : cases) {
        // Starts with values no case expects, so an output left unwritten counts as a failure.
        VHaRect out(9, 9, 9, 9);
        const int r = base.intersection(VHaRect(c.x, c.y, static_cast<unsigned>(c.w), static_cast<unsigned>(c.h)), out);
        if (r != c.result ||
            out != VHaRect(c.ox, c.oy, static_cast<unsigned>(c.ow), static_cast<unsigned>(c.oh)))
            ++failed;
    }
    return failed;
}
