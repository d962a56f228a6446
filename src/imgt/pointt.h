/*
 * Holds a pair of coordinates and the arithmetic, distance and text operations on it. The compound
 * operators change the point in place, and the binary ones run them on a copy, so both follow the
 * same rules. Division goes through one checked helper, because integer division can fail where
 * floating-point division cannot. Distances are computed in double whatever the coordinate type,
 * so coordinate differences do not overflow an int.
 */
#pragma once
// 2-D point of the image toolkit: int for pixel positions, float and double for sub-pixel ones.
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "imgt/formatter.h"

namespace imgt {

template <typename T>
class PointT {
public:
    T x;
    T y;

    PointT() : x(0), y(0) {}
    PointT(T xx, T yy) : x(xx), y(yy) {}
    PointT(const PointT&) = default;
    PointT& operator=(const PointT&) = default;

    PointT& assign(T xx, T yy)
    {
        x = xx;
        y = yy;
        return *this;
    }
    PointT& assign(const PointT& p) { return assign(p.x, p.y); }
    void clear() { x = y = 0; }

    bool operator==(const PointT& p) const { return x == p.x && y == p.y; }
    bool operator!=(const PointT& p) const { return !(*this == p); }

    PointT& operator+=(const PointT& p)
    {
        x += p.x;
        y += p.y;
        return *this;
    }
    PointT& operator-=(const PointT& p)
    {
        x -= p.x;
        y -= p.y;
        return *this;
    }
    PointT& operator*=(const PointT& p)
    {
        x *= p.x;
        y *= p.y;
        return *this;
    }
    PointT& operator/=(const PointT& p)
    {
        x = div(x, p.x);
        y = div(y, p.y);
        return *this;
    }
    PointT& operator*=(T f)
    {
        x *= f;
        y *= f;
        return *this;
    }
    PointT& operator/=(T d)
    {
        x = div(x, d);
        y = div(y, d);
        return *this;
    }

    // The temporary copy takes the compound operator's result, so the left operand stays unchanged
    // and a zero integer divisor throws here as well.
    PointT operator+(const PointT& p) const { return PointT(*this) += p; }
    PointT operator-(const PointT& p) const { return PointT(*this) -= p; }
    PointT operator*(T f) const { return PointT(*this) *= f; }
    PointT operator/(T d) const { return PointT(*this) /= d; }

    bool isZero() const { return x == 0 && y == 0; }

    // Compared by value, unlike Rect::null().
    static const PointT& null()
    {
        static const PointT p;
        return p;
    }
    // The origin counts as null, so a real point at 0, 0 cannot be told apart from the null point.
    static bool isNull(const PointT& p) { return p == null(); }

    // Two's complement for int: the smallest value stays as it is.
    PointT abs() const { return PointT(absOf(x), absOf(y)); }

    // -1 for no points (outputs untouched); else 0 with per-coordinate minima and maxima.
    static int getBounds(const std::vector<PointT>& points, PointT& lowest, PointT& highest)
    {
        if (points.empty())
            return -1;
        // Starting from the first point avoids artificial extremes and works for negative values.
        // The results need not be members of the set: (3, -1) and (1, 4) give lowest (1, -1) and
        // highest (3, 4).
        PointT lo = points.front();
        PointT hi = lo;
        for (const PointT& p : points) {
            if (p.x < lo.x)
                lo.x = p.x;
            if (p.y < lo.y)
                lo.y = p.y;
            if (p.x > hi.x)
                hi.x = p.x;
            if (p.y > hi.y)
                hi.y = p.y;
        }
        lowest = lo;
        highest = hi;
        return 0;
    }

    // Distance from the line y = k * x + q.
    double distToLine(double k, double q) const
    {
        const double dx = static_cast<double>(x);
        const double dy = static_cast<double>(y);
        // Perpendicular distance: the vertical gap to the line divided by the length of its normal
        // (k, -1). For k = 0.75, q = 0 and the point (0, 5) this is 5 / 1.25 = 4.
        return std::fabs(k * dx - dy + q) / std::sqrt(k * k + 1.0);
    }

    // Distance from the line through a and b.
    template <typename U>
    double distToLine(const PointT<U>& a, const PointT<U>& b) const
    {
        // A vertical line has no finite slope and would divide by zero below; the distance to it
        // is purely horizontal.
        if (a.x == b.x)
            return std::fabs(static_cast<double>(x) - static_cast<double>(a.x));
        const double m = (static_cast<double>(b.y) - static_cast<double>(a.y)) /
                         (static_cast<double>(b.x) - static_cast<double>(a.x));
        const double c = static_cast<double>(a.y) - static_cast<double>(a.x) * m;
        return distToLine(m, c);
    }

    // Indexes of all points at the smallest distance from this one, in vector order.
    template <typename U>
    std::vector<std::size_t> findNearestIndexes(const std::vector<PointT<U>>& points) const
    {
        IMGT_CHECK(!points.empty(), std::invalid_argument, "no points");
        std::vector<std::size_t> best;
        double bestDist = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double dx = static_cast<double>(points[i].x) - static_cast<double>(x);
            const double dy = static_cast<double>(points[i].y) - static_cast<double>(y);
            // The squared distance orders points like the real one and saves the root. It is exact
            // for int coordinates less than 2^26 apart, so comparing ties with == works there.
            const double d = dx * dx + dy * dy;
            if (d < bestDist) {
                bestDist = d;
                // A strictly closer point drops the ties collected so far: squared distances 4, 1,
                // 1 leave indexes 1 and 2.
                best.assign(1, i);
            } else if (d == bestDist) {
                best.push_back(i);
            }
        }
        return best;
    }

    PointT clone() const { return *this; }

    // "x: <x>, y: <y>" as a default-configured string stream writes the coordinates.
    std::string toStr() const
    {
        std::ostringstream os;
        os << "x: " << widen(x) << ", y: " << widen(y);
        return os.str();
    }

    // Copies at most len - 1 characters and always terminates (len > 0).
    char* toStr(char* dst, int len) const
    {
        if (dst && len > 0) {
            const std::string s = toStr();
            // One place is kept for the terminator, which copy() does not write. With len 5, "x:
            // 1, y: 2" becomes "x: 1".
            const std::size_t n = s.size() < static_cast<std::size_t>(len) ? s.size()
                                                                          : static_cast<std::size_t>(len) - 1;
            s.copy(dst, n);
            dst[n] = '\0';
        }
        return dst;
    }

private:
    // The return type is deduced per T; if constexpr discards the other branch, so the two return
    // types do not clash.
    static auto widen(T v)
    {
        if constexpr (std::is_same_v<T, float>)
            return static_cast<double>(v);
        else
            return v;
    }
    static T absOf(T v)
    {
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            using U = std::make_unsigned_t<T>;
            // Negating in the unsigned type wraps instead of overflowing: for int, -5 becomes
            // 4294967291, and 0 minus that is 5.
            return v < 0 ? static_cast<T>(static_cast<U>(0) - static_cast<U>(v)) : v;
        } else if constexpr (std::is_floating_point_v<T>) {
            return std::fabs(v);
        } else {
            return v;
        }
    }
    // Integer division by 0 or of the smallest value by -1 would trap the process.
    static T div(T a, T d)
    {
        // Only integers need the guards; a floating-point zero divisor goes straight to the
        // division and follows the floating-point rules.
        if constexpr (std::is_integral_v<T>) {
            IMGT_CHECK(d != 0, std::runtime_error, "Division by zero");
            if constexpr (std::is_signed_v<T>) {
                // Dividing by -1 is a negation, which has no result for the smallest value, so
                // that value is returned unchanged.
                if (d == -1)
                    return a == std::numeric_limits<T>::min() ? a : static_cast<T>(-a);
            }
        }
        return a / d;
    }
};

// Writes straight into the caller's stream, so its precision and flags apply, unlike in toStr,
// which uses a fresh stream.
template <typename T>
std::ostream& operator<<(std::ostream& os, const PointT<T>& p)
{
    return os << p.x << ", " << p.y;
}

} // namespace imgt
