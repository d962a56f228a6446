/*
 * Turns an origin and its inclusive displacement bounds into rectangles and text.
 */
#include "imgt/pointDelta.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "imgt/exception.h"

namespace imgt {

namespace {
template <typename T>
std::string to_string(T v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}
} // namespace

void PointDelta::set(int dXmaxNew, int dXminNew, int dYmaxNew, int dYminNew)
{
    // Equal bounds pass and fix that axis to one displacement.
    if (dXmaxNew < dXminNew || dYmaxNew < dYminNew)
        IMGT_RAISE("Arguments are in invalid order.");
    dXmax = dXmaxNew;
    dXmin = dXminNew;
    dYmax = dYmaxNew;
    dYmin = dYminNew;
}

Rect PointDelta::deltaBox() const
{
    // Both bounds are included, hence the + 1: dXmin -2 and dXmax 3 give width 6.
    return Rect(x + dXmin, y + dYmin, dXmax - dXmin + 1, dYmax - dYmin + 1);
}

Rect PointDelta::movingBox(const Rect& r) const
{
    // The size grows by the spread only: width 10 with bounds -2 and 3 becomes 15.
    return Rect(x + dXmin, y + dYmin, r.w() + dXmax - dXmin, r.h() + dYmax - dYmin);
}

std::string PointDelta::toStr() const
{
    return "(" + to_string<int>(x) + "," + to_string<int>(y) + "): dX: " + to_string<int>(dXmin) + "/" +
           to_string<int>(dXmax) + ", dY: " + to_string<int>(dYmin) + "/" + to_string<int>(dYmax);
}

char* PointDelta::toStr(char* dst, int len) const
{
    if (!dst)
        IMGT_RAISE("Dest NULL.");
    if (len <= 0)
        return dst;
    const std::string text = toStr();
    // One byte is kept for the terminator, so len 1 yields an empty string.
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(len) - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return dst;
}

} // namespace imgt
