/*
 * Implements an integer rectangle with exclusive right and bottom edges, including resizing,
 * coordinate conversion, scaling, union and intersection. Size changes pass through assign or the
 * w and h setters, which reject negative values, while set results are written directly to the
 * fields. Edge arithmetic is done in long long and brought back to int by saturation. Unions and
 * intersections reduce to four edges that one helper turns into a rectangle and a kind; the
 * non-generic forms add rules for empty input or results.
 */
#include "imgt/rect.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "imgt/formatter.h"

namespace imgt {

namespace {

// Sums of int fields are taken wide and saturated: an overflowing int would be undefined.
int sat(long long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// A scaled field: halves away from zero, saturating at the int range; NaN gives INT_MAX.
int roundScaled(double v)
{
    // The range is tested before the cast, because converting a double outside the int range is
    // undefined. Inside it, 2.5 becomes 3 and -2.5 becomes -3.
    if (std::isnan(v) || v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    const double s = v >= 0.0 ? v + 0.5 : v - 0.5;
    // Subtracting the half can still step below the range: -2147483647.7 turns into -2147483648.2
    // and has to be caught here.
    return s >= -2147483648.0 ? static_cast<int>(s) : INT_MIN;
}

// Offset of the corner when a size changes by delta, keeping the centre.
long long halfShift(long long delta)
{
    // For growth by an odd amount the extra pixel goes to the left or top: a delta of 3 gives 2,
    // while a delta of 4 also gives 2.
    return static_cast<long long>(std::trunc(static_cast<double>(delta) * 0.5 + 0.5));
}

RectType kindOf(int w, int h)
{
    if (w > 0 && h > 0)
        return RECT_AREA;
    if (w <= 0 && h <= 0)
        return RECT_POINT;
    return RECT_LINE;
}

} // namespace

// Delegating to Rect() zeroes the fields before assign checks the input. During construction the
// virtual call resolves to this class's assign, even when a derived object is being built.
Rect::Rect(int x, int y, int w, int h) : Rect()
{
    assign(x, y, w, h);
}

Rect::Rect(const PointT<int>& pos, const Size& size) : Rect()
{
    assign(pos, size);
}

Rect::Rect(const Size& size) : Rect()
{
    assign(size);
}

Rect::~Rect() = default;

void Rect::clear()
{
    setFields(0, 0, 0, 0);
}

void Rect::swap(Rect& r)
{
    std::swap(m_x, r.m_x);
    std::swap(m_y, r.m_y);
    std::swap(m_w, r.m_w);
    std::swap(m_h, r.m_h);
}

// The other assign overloads and the constructors with arguments end here, so this is the one
// place that validates a complete set of fields. Both checks come before the write.
Rect& Rect::assign(int x, int y, int w, int h)
{
    IMGT_CHECK(w >= 0, std::invalid_argument, "Invalid width: " << w);
    IMGT_CHECK(h >= 0, std::invalid_argument, "Invalid height: " << h);
    setFields(x, y, w, h);
    return *this;
}

Rect& Rect::assign(const Rect& r)
{
    return assign(r.m_x, r.m_y, r.m_w, r.m_h);
}

Rect& Rect::assign(const PointT<int>& pos, const Size& size)
{
    return assign(pos.x, pos.y, size.w, size.h);
}

Rect& Rect::assign(const Size& size)
{
    return assign(0, 0, size.w, size.h);
}

// The other width changes, such as setW, wInc, wDec, dims and scaling in place, call this virtual
// setter, so an override sees them too.
Rect& Rect::w(int wNew)
{
    IMGT_CHECK(wNew >= 0, std::out_of_range, "neg w given.");
    m_w = wNew;
    return *this;
}

Rect& Rect::h(int hNew)
{
    IMGT_CHECK(hNew >= 0, std::out_of_range, "neg h given.");
    m_h = hNew;
    return *this;
}

Rect& Rect::setW(int wNew)
{
    return w(wNew);
}

Rect& Rect::setH(int hNew)
{
    return h(hNew);
}

// A sum above the int range is capped, but one below zero reaches the setter and throws with the
// width unchanged: 10 with d = -12 gives -2.
Rect& Rect::wInc(int d)
{
    return w(sat(static_cast<long long>(m_w) + d));
}

Rect& Rect::hInc(int d)
{
    return h(sat(static_cast<long long>(m_h) + d));
}

// Subtracts directly instead of calling wInc(-d), since negating the smallest int would overflow.
Rect& Rect::wDec(int d)
{
    return w(sat(static_cast<long long>(m_w) - d));
}

Rect& Rect::hDec(int d)
{
    return h(sat(static_cast<long long>(m_h) - d));
}

Rect& Rect::dims(int newW, int newH)
{
    // Checking here gives std::invalid_argument rather than the setters' std::out_of_range, and
    // keeps a bad height from leaving only the width changed.
    IMGT_CHECK(newW >= 0, std::invalid_argument, "Invalid width: " << newW);
    IMGT_CHECK(newH >= 0, std::invalid_argument, "Invalid height: " << newH);
    w(newW);
    return h(newH);
}

Rect& Rect::adjustEdges(int l, int t, int r, int b)
{
    return adjustEdges(l, t, r, b, *this);
}

Rect& Rect::adjustEdges(int l, int t, int r, int b, Rect& out) const
{
    // All four values are computed before assign writes them, so out may be this rectangle. From
    // 10, 10, 20, 20 the arguments 1, 2, 3, 4 give 9, 8, 24, 26.
    return out.assign(sat(static_cast<long long>(m_x) - l), sat(static_cast<long long>(m_y) - t),
                      sat(static_cast<long long>(m_w) + l + r), sat(static_cast<long long>(m_h) + t + b));
}

Rect& Rect::adjustLeft(int d)
{
    IMGT_CHECK_AS(static_cast<long long>(w()) + d >= 0, "w() + delta >= 0", std::invalid_argument,
                  "Left edge would be invalid after modification");
    // Width and x change by opposite amounts, so the right edge stays put: x 10, w 5 and d 2
    // become x 8, w 7, with the edge still at 15.
    wInc(d);
    m_x = sat(static_cast<long long>(m_x) - d);
    return *this;
}

Rect& Rect::adjustRight(int d)
{
    IMGT_CHECK_AS(static_cast<long long>(w()) + d >= 0, "w() + delta >= 0", std::invalid_argument,
                  "Right edge would be invalid after modification");
    // The corner stays, so changing the width alone moves the right edge.
    return wInc(d);
}

Rect& Rect::adjustTop(int d)
{
    IMGT_CHECK_AS(static_cast<long long>(h()) + d >= 0, "h() + delta >= 0", std::invalid_argument,
                  "Top edge would be invalid after modification");
    // As for the left edge: height and y change together so that the bottom edge keeps its place.
    hInc(d);
    m_y = sat(static_cast<long long>(m_y) - d);
    return *this;
}

Rect& Rect::adjustBottom(int d)
{
    IMGT_CHECK_AS(static_cast<long long>(h()) + d >= 0, "h() + delta >= 0", std::invalid_argument,
                  "Bottom edge would be invalid after modification");
    return hInc(d);
}

Rect& Rect::expandAllEdges(int n)
{
    // Moving the corner by n and the size by 2n shifts each edge by n. The 2LL factor makes the
    // product wide before it is added.
    m_x = sat(static_cast<long long>(m_x) - n);
    m_y = sat(static_cast<long long>(m_y) - n);
    w(sat(static_cast<long long>(m_w) + 2LL * n));
    return h(sat(static_cast<long long>(m_h) + 2LL * n));
}

Rect& Rect::shrinkAllEdges(int n)
{
    m_x = sat(static_cast<long long>(m_x) + n);
    m_y = sat(static_cast<long long>(m_y) + n);
    w(sat(static_cast<long long>(m_w) - 2LL * n));
    return h(sat(static_cast<long long>(m_h) - 2LL * n));
}

Rect& Rect::expandAllEdges(int n, const Size& max)
{
    // Both sizes are fixed first, because the corner shift depends on the growth left after the
    // cap. With x 10, w 10, n 5 and max.w 13, the width grows by 3, x moves to 8 and the right
    // edge goes from 20 to 21.
    const long long newW = std::min(static_cast<long long>(m_w) + 2LL * n, static_cast<long long>(max.w));
    const long long newH = std::min(static_cast<long long>(m_h) + 2LL * n, static_cast<long long>(max.h));
    m_x = sat(m_x - halfShift(newW - m_w));
    m_y = sat(m_y - halfShift(newH - m_h));
    w(sat(newW));
    return h(sat(newH));
}

Rect& Rect::shrinkAllEdges(int n, const Size& minSize)
{
    IMGT_CHECK(dims().contains(minSize), std::invalid_argument,
               "Cannot return minsize: " << minSize << " from rect of size: " << dims());
    // The minimum may stop the shrinking early, and the corner then moves by half of what was
    // really removed. With w 10, n 4 and minSize.w 5, five columns go: three on the left, two on
    // the right.
    const long long newW = std::max(static_cast<long long>(m_w) - 2LL * n, static_cast<long long>(minSize.w));
    const long long newH = std::max(static_cast<long long>(m_h) - 2LL * n, static_cast<long long>(minSize.h));
    m_x = sat(m_x + halfShift(m_w - newW));
    m_y = sat(m_y + halfShift(m_h - newH));
    w(sat(newW));
    return h(sat(newH));
}

PointT<double> Rect::center() const
{
    // Centre in pixel positions, hence size minus 1: x 0 with w 4 gives 1.5, and a width of 1
    // gives x itself.
    return PointT<double>(m_x + (m_w - 1.0) * 0.5, m_y + (m_h - 1.0) * 0.5);
}

bool Rect::contains(int px, int py) const
{
    return px >= 0 && px < m_w && py >= 0 && py < m_h;
}

bool Rect::contains(unsigned long px, unsigned long py) const
{
    // Unsigned values need no lower test, and the casts keep their value because the sizes are not
    // negative.
    return px < static_cast<unsigned long>(m_w) && py < static_cast<unsigned long>(m_h);
}

bool Rect::contains(int rx, int ry, int rw, int rh) const
{
    if (m_w == 0 || m_h == 0)
        return false;
    // The far edges are added wide, so a large rx or ry cannot wrap round and appear to fit.
    return rx >= 0 && ry >= 0 && static_cast<long long>(rx) + rw <= m_w && static_cast<long long>(ry) + rh <= m_h;
}

bool Rect::containsInExternalCoords(const PointT<int>& p) const
{
    return m_x <= p.x && p.x < static_cast<long long>(m_x) + m_w && m_y <= p.y &&
           p.y < static_cast<long long>(m_y) + m_h;
}

bool Rect::containsInExternalCoords(const Rect& r) const
{
    RectType kind;
    const Rect common = intersectionGenericOf(*this, r, kind);
    // A region lies inside when intersecting leaves it unchanged. The kind test matters for 0, 0,
    // 0, 0: a missing intersection yields those same fields and would otherwise compare equal.
    return kind != RECT_NONE && common == r;
}

bool Rect::overlaps(const Rect& r) const
{
    RectType kind;
    intersectionGenericOf(*this, r, kind);
    // Rectangles that only share an edge or a corner give a line or a point and do not overlap.
    return kind == RECT_AREA;
}

PointT<int> Rect::convertLocalToExternal(const PointT<int>& p) const
{
    // Because of saturation, converting back restores the point only if neither sum left the int
    // range.
    return PointT<int>(sat(static_cast<long long>(p.x) + m_x), sat(static_cast<long long>(p.y) + m_y));
}

PointT<int> Rect::convertExternalToLocal(const PointT<int>& p) const
{
    return PointT<int>(sat(static_cast<long long>(p.x) - m_x), sat(static_cast<long long>(p.y) - m_y));
}

Rect Rect::convertLocalToExternal(const Rect& r) const
{
    return Rect(convertLocalToExternal(r.pos()), r.dims());
}

Rect Rect::convertExternalToLocal(const Rect& r) const
{
    return Rect(convertExternalToLocal(r.pos()), r.dims());
}

PointT<int> Rect::convertLinearPosToLocalPoint(int i) const
{
    IMGT_CHECK(m_w != 0, std::runtime_error, "Rect width is 0.");
    // Positions run row by row: with width 3, position 7 is column 1 of row 2.
    return PointT<int>(i % m_w, i / m_w);
}

PointT<int> Rect::convertLinearPosToExternalPoint(int i) const
{
    return convertLocalToExternal(convertLinearPosToLocalPoint(i));
}

Rect Rect::getValidLocalRoi(const Rect& roi) const
{
    // The address decides, so roi has to arrive by reference all the way from the caller; a copy
    // of null() is treated as an ordinary empty region.
    if (&roi == &null()) {
        IMGT_CHECK(area() > 0, std::invalid_argument, "Self area is null.");
        return Rect(0, 0, m_w, m_h);
    }
    // The test uses local coordinates, so this rectangle's own x and y play no part in it.
    if (!contains(roi))
        IMGT_THROW(std::invalid_argument, "Rect: " << *this << " does not contain: " << roi);
    return roi;
}

Rect Rect::createBoundingBox(const std::vector<PointT<int>>& points)
{
    IMGT_CHECK(!points.empty(), std::runtime_error, "Empty vector given.");
    PointT<int> lo;
    PointT<int> hi;
    PointT<int>::getBounds(points, lo, hi);
    // The points are pixels and both extremes belong to the box, hence the + 1: x from 2 to 5
    // gives width 4. The bounds are valid because the empty case was rejected above.
    return Rect(lo.x, lo.y, sat(static_cast<long long>(hi.x) - lo.x + 1), sat(static_cast<long long>(hi.y) - lo.y + 1));
}

Rect& Rect::unionWith(const Rect& r)
{
    // The result is complete before the fields are written, so r may be this rectangle. The same
    // holds for the three methods below.
    const Rect u = unionOf(*this, r);
    setFields(u.m_x, u.m_y, u.m_w, u.m_h);
    return *this;
}

Rect& Rect::intersectWith(const Rect& r)
{
    const Rect i = intersectionOf(*this, r);
    setFields(i.m_x, i.m_y, i.m_w, i.m_h);
    return *this;
}

Rect& Rect::unionGenericWith(const Rect& r, RectType& kind)
{
    const Rect u = unionGenericOf(*this, r, kind);
    setFields(u.m_x, u.m_y, u.m_w, u.m_h);
    return *this;
}

Rect& Rect::intersectGenericWith(const Rect& r, RectType& kind)
{
    const Rect i = intersectionGenericOf(*this, r, kind);
    setFields(i.m_x, i.m_y, i.m_w, i.m_h);
    return *this;
}

Rect& Rect::operator*=(double f)
{
    // Each field is rounded on its own, so the right edge may differ from the scaled edge: x 1, w
    // 1 times 1.5 gives x 2, w 2 and edge 4, not 3.
    m_x = roundScaled(m_x * f);
    m_y = roundScaled(m_y * f);
    w(roundScaled(m_w * f));
    return h(roundScaled(m_h * f));
}

Rect& Rect::operator/=(double divider)
{
    IMGT_CHECK(divider != 0, std::runtime_error, "Divider 0 given.");
    m_x = roundScaled(m_x / divider);
    m_y = roundScaled(m_y / divider);
    w(roundScaled(m_w / divider));
    return h(roundScaled(m_h / divider));
}

std::string Rect::toStr() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

char* Rect::toStr(char* dst, int len) const
{
    if (dst && len > 0) {
        const std::string s = toStr();
        const std::size_t n = std::min(s.size(), static_cast<std::size_t>(len) - 1);
        s.copy(dst, n);
        dst[n] = '\0';
    }
    return dst;
}

const Rect& Rect::null()
{
    // A single object for the whole program, because its address carries the meaning.
    static const Rect sentinel;
    return sentinel;
}

namespace {
Rect genericOf(long long left, long long top, long long right, long long bottom, RectType& kind)
{
    // Equal edges are allowed through and give a size of 0, which kindOf reports as a line or a
    // point; only a real gap is RECT_NONE.
    if (right < left || bottom < top) {
        kind = RECT_NONE;
        return Rect();
    }
    const int w = sat(right - left);
    const int h = sat(bottom - top);
    kind = kindOf(w, h);
    // left and top come from int corners, so these casts lose nothing; only the sizes can exceed
    // int and were saturated.
    return Rect(static_cast<int>(left), static_cast<int>(top), w, h);
}
} // namespace

Rect unionGenericOf(const Rect& a, const Rect& b, RectType& kind)
{
    // Empty rectangles still count with their corner: 0, 0, 0, 0 and 5, 5, 2, 2 give 0, 0, 7, 7.
    // Since sizes are not negative, the kind is never RECT_NONE here.
    return genericOf(std::min(a.x(), b.x()), std::min(a.y(), b.y()),
                     std::max(static_cast<long long>(a.x()) + a.w(), static_cast<long long>(b.x()) + b.w()),
                     std::max(static_cast<long long>(a.y()) + a.h(), static_cast<long long>(b.y()) + b.h()), kind);
}

Rect intersectionGenericOf(const Rect& a, const Rect& b, RectType& kind)
{
    // The inner edges bound the common part: 0, 0, 4, 4 and 4, 0, 3, 4 meet at x = 4 and give
    // width 0, height 4, a RECT_LINE.
    return genericOf(std::max(a.x(), b.x()), std::max(a.y(), b.y()),
                     std::min(static_cast<long long>(a.x()) + a.w(), static_cast<long long>(b.x()) + b.w()),
                     std::min(static_cast<long long>(a.y()) + a.h(), static_cast<long long>(b.y()) + b.h()), kind);
}

Rect unionOf(const Rect& a, const Rect& b)
{
    // Empty inputs are sorted out first, as the generic union would stretch the result to their
    // corners.
    const bool aEmpty = a.empty();
    const bool bEmpty = b.empty();
    if (aEmpty && bEmpty)
        return Rect();
    if (aEmpty)
        return b;
    if (bEmpty)
        return a;
    RectType kind;
    return unionGenericOf(a, b, kind);
}

Rect intersectionOf(const Rect& a, const Rect& b)
{
    RectType kind;
    const Rect r = intersectionGenericOf(a, b, kind);
    return kind == RECT_AREA ? r : Rect();
}

Rect unionOfRects(const std::vector<Rect>& rects)
{
    // The iterator version starts from an empty rectangle, which the first non-empty one replaces,
    // so an empty vector gives 0, 0, 0, 0.
    return unionOfRects(rects.begin(), rects.end());
}

Rect operator*(const Rect& r, double f)
{
    return Rect(roundScaled(r.x() * f), roundScaled(r.y() * f), roundScaled(r.w() * f), roundScaled(r.h() * f));
}

Rect operator/(const Rect& r, double divider)
{
    IMGT_CHECK(divider != 0, std::runtime_error, "Divider 0 given.");
    return Rect(roundScaled(r.x() / divider), roundScaled(r.y() / divider), roundScaled(r.w() / divider),
                roundScaled(r.h() / divider));
}

std::ostream& operator<<(std::ostream& os, const Rect& r)
{
    // The printed edges are inclusive, unlike those used in calculations: x 2 with w 3 prints
    // right as 4. They stay in long long because the sum may exceed int.
    const long long right = r.w() < 1 ? r.x() : static_cast<long long>(r.x()) + r.w() - 1;
    const long long bottom = r.h() < 1 ? r.y() : static_cast<long long>(r.y()) + r.h() - 1;
    return os << "xy:(" << r.x() << "," << r.y() << "), wh:(" << r.w() << "," << r.h() << "), rb:(" << right << ","
              << bottom << ")";
}

} // namespace imgt
