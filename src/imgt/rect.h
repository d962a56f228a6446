#pragma once
// Rectangle of the image toolkit: image views, regions of interest, crops.
//
// Width and height never become negative through the rectangle's own
// operations; x and y may. Right and bottom edges (x + w, y + h) are exclusive.
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/pointt.h"
#include "imgt/size.h"

namespace imgt {

// Kind of a generic union or intersection result.
enum RectType : int {
    RECT_AREA = 0,  // width and height above 0
    RECT_LINE = 1,  // exactly one of them 0
    RECT_POINT = 2, // both 0
    RECT_NONE = 3,  // no common part; the rectangle is 0, 0, 0, 0
};

class Rect {
public:
    Rect() : m_x(0), m_y(0), m_w(0), m_h(0) {}
    // Through assign: a negative w or h throws std::invalid_argument.
    Rect(int x, int y, int w, int h);
    Rect(const PointT<int>& pos, const Size& size);
    explicit Rect(const Size& size);
    Rect(const Rect& r) = default;
    Rect& operator=(const Rect& r) = default;

    virtual ~Rect();
    virtual void clear();
    virtual void swap(Rect& r);
    // Negative w or h: std::invalid_argument, nothing changed.
    virtual Rect& assign(int x, int y, int w, int h);
    virtual Rect& assign(const Rect& r);
    virtual Rect& assign(const PointT<int>& pos, const Size& size);
    virtual Rect& assign(const Size& size);
    // Width and height setters; a negative value throws std::out_of_range.
    virtual Rect& w(int wNew);
    virtual Rect& h(int hNew);
    virtual Rect& setW(int wNew);
    virtual Rect& setH(int hNew);
    virtual Rect& wInc(int d);
    virtual Rect& hInc(int d);
    virtual Rect& wDec(int d);
    virtual Rect& hDec(int d);
    // Positive values move the edges outwards; goes through out.assign.
    virtual Rect& adjustEdges(int l, int t, int r, int b);
    virtual Rect& adjustEdges(int l, int t, int r, int b, Rect& out) const;
    // Move one edge outwards by d; std::invalid_argument when the size would turn negative.
    virtual Rect& adjustLeft(int d);
    virtual Rect& adjustRight(int d);
    virtual Rect& adjustTop(int d);
    virtual Rect& adjustBottom(int d);
    // True when the generic intersection is an area.
    virtual bool overlaps(const Rect& r) const;
    virtual std::string toStr() const;
    // Copies at most len - 1 characters and always terminates (len > 0); returns dst.
    virtual char* toStr(char* dst, int len) const;

    // The one rectangle that, passed by reference as a region, means "the whole view".
    // Compared by address: any other rectangle, also 0, 0, 0, 0, is a real region.
    static const Rect& null();

    int x() const { return m_x; }
    int y() const { return m_y; }
    int w() const { return m_w; }
    int h() const { return m_h; }
    Rect& x(int xNew)
    {
        m_x = xNew;
        return *this;
    }
    Rect& y(int yNew)
    {
        m_y = yNew;
        return *this;
    }
    PointT<int> pos() const { return PointT<int>(m_x, m_y); }
    Size dims() const { return Size{m_w, m_h}; }
    // Checks both before setting either; negative: std::invalid_argument.
    Rect& dims(int newW, int newH);
    long long area() const { return static_cast<long long>(m_w) * m_h; }
    // w * h below 1.
    bool empty() const { return area() < 1; }

    bool operator==(const Rect& r) const { return m_x == r.m_x && m_y == r.m_y && m_w == r.m_w && m_h == r.m_h; }
    bool operator!=(const Rect& r) const { return !(*this == r); }

    // x, y move by n first; the setters may then throw, leaving the moved corner.
    Rect& expandAllEdges(int n);
    Rect& shrinkAllEdges(int n);
    // Grows by n per edge, capped at max, keeping the centre.
    Rect& expandAllEdges(int n, const Size& max);
    // Shrinks by n per edge, not below minSize; std::invalid_argument when already smaller.
    Rect& shrinkAllEdges(int n, const Size& minSize);

    PointT<double> center() const;

    // Local coordinates: relative to this rectangle's corner.
    bool contains(int px, int py) const;
    bool contains(unsigned long px, unsigned long py) const;
    // False for an empty rectangle; an empty region on the border counts as inside.
    bool contains(int rx, int ry, int rw, int rh) const;
    bool contains(const Rect& r) const { return contains(r.m_x, r.m_y, r.m_w, r.m_h); }
    bool containsInExternalCoords(const PointT<int>& p) const;
    bool containsInExternalCoords(const Rect& r) const;

    PointT<int> convertLocalToExternal(const PointT<int>& p) const;
    PointT<int> convertExternalToLocal(const PointT<int>& p) const;
    Rect convertLocalToExternal(const Rect& r) const;
    Rect convertExternalToLocal(const Rect& r) const;
    // (i % w, i / w); w == 0 throws std::runtime_error.
    PointT<int> convertLinearPosToLocalPoint(int i) const;
    PointT<int> convertLinearPosToExternalPoint(int i) const;

    // Region an operation on a view of this size works on: null() -> the whole view;
    // any other roi must lie inside. std::invalid_argument otherwise.
    Rect getValidLocalRoi(const Rect& roi) const;

    // Smallest rectangle holding every point; no points: std::runtime_error.
    static Rect createBoundingBox(const std::vector<PointT<int>>& points);

    // Replace this rectangle by the matching free function's result.
    Rect& unionWith(const Rect& r);
    Rect& intersectWith(const Rect& r);
    Rect& unionGenericWith(const Rect& r, RectType& kind);
    Rect& intersectGenericWith(const Rect& r, RectType& kind);

    // Scaled fields round half away from zero and saturate at the int range.
    Rect& operator*=(double f);
    // d == 0 throws std::runtime_error before anything changes.
    Rect& operator/=(double d);

private:
    friend Rect unionGenericOf(const Rect& a, const Rect& b, RectType& kind);
    friend Rect intersectionGenericOf(const Rect& a, const Rect& b, RectType& kind);
    void setFields(int x, int y, int w, int h)
    {
        m_x = x;
        m_y = y;
        m_w = w;
        m_h = h;
    }

    int m_x;
    int m_y;
    int m_w;
    int m_h;
};

Rect unionGenericOf(const Rect& a, const Rect& b, RectType& kind);
Rect intersectionGenericOf(const Rect& a, const Rect& b, RectType& kind);
// Both empty: 0, 0, 0, 0; one empty: the other; else the generic union.
Rect unionOf(const Rect& a, const Rect& b);
// The generic intersection when it is an area, else 0, 0, 0, 0.
Rect intersectionOf(const Rect& a, const Rect& b);

// Union of all, empty rectangles ignored.
template <typename It>
Rect unionOfRects(It first, It last)
{
    Rect u;
    for (; first != last; ++first)
        u.unionWith(*first);
    return u;
}
Rect unionOfRects(const std::vector<Rect>& rects);

// New rectangle through assign: a negative scaled size throws std::invalid_argument.
Rect operator*(const Rect& r, double f);
Rect operator/(const Rect& r, double d);

// "xy:(x,y), wh:(w,h), rb:(right,bottom)" with right = x + w - 1 (x when w < 1), bottom likewise.
std::ostream& operator<<(std::ostream& os, const Rect& r);

} // namespace imgt
