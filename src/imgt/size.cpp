/*
 * Changes a width and height pair with arithmetic that clamps at the int limits. The scalar
 * operators widen each dimension to long long and pass the result through saturate, so the
 * dimensions are clamped independently of each other. The compound operators and the With methods
 * change the object and return it for chaining, while the free functions build a new Size.
 */
#include "imgt/size.h"

#include <algorithm>
#include <climits>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "imgt/formatter.h"

namespace imgt {

namespace {
// The product of two ints fits in 64 bits, so v arrives exact and only the narrowing needs a
// clamp: INT_MIN / -1 arrives as 2147483648 and leaves as INT_MAX.
int saturate(long long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}
} // namespace

// Arithmetic is done wide and saturated: an overflowing int (or INT_MIN / -1) would be
// undefined or trap.
Size& Size::operator+=(int n)
{
    w = saturate(static_cast<long long>(w) + n);
    h = saturate(static_cast<long long>(h) + n);
    return *this;
}

Size& Size::operator-=(int n)
{
    w = saturate(static_cast<long long>(w) - n);
    h = saturate(static_cast<long long>(h) - n);
    return *this;
}

Size& Size::operator*=(int n)
{
    w = saturate(static_cast<long long>(w) * n);
    h = saturate(static_cast<long long>(h) * n);
    return *this;
}

Size& Size::operator/=(int divider)
{
    // Checked before either dimension is written, so a zero divider leaves the size as it was.
    IMGT_CHECK(divider != 0, std::runtime_error, "Divide by zero");
    w = saturate(static_cast<long long>(w) / divider);
    h = saturate(static_cast<long long>(h) / divider);
    return *this;
}

Size& Size::unionWith(const Size& s)
{
    w = std::max(w, s.w);
    h = std::max(h, s.h);
    return *this;
}

Size& Size::intersectWith(const Size& s)
{
    w = std::min(w, s.w);
    h = std::min(h, s.h);
    return *this;
}

PointT<int> Size::convertOffsetToPoint(unsigned long offset) const
{
    IMGT_CHECK(w > 0 && h > 0, std::invalid_argument, "Invalid dimension");
    // Offsets of 2^31 and more wrap, as the int32 they are taken as.
    const int off = static_cast<int>(static_cast<unsigned int>(offset));
    // Row-major order: with w = 640, offset 1300 gives x = 20, y = 2. The offset is not compared
    // with w * h.
    return PointT<int>(off % w, off / w);
}

std::string Size::toStr() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

Size unionOf(const Size& a, const Size& b)
{
    return Size{std::max(a.w, b.w), std::max(a.h, b.h)};
}

Size intersectionOf(const Size& a, const Size& b)
{
    return Size{std::min(a.w, b.w), std::min(a.h, b.h)};
}

Size operator/(const Size& s, int divider)
{
    IMGT_CHECK(divider != 0, std::runtime_error, "Division by zero");
    Size r = s;
    r.w = saturate(static_cast<long long>(s.w) / divider);
    r.h = saturate(static_cast<long long>(s.h) / divider);
    return r;
}

std::ostream& operator<<(std::ostream& os, const Size& s)
{
    return os << s.w << ", " << s.h;
}

} // namespace imgt
