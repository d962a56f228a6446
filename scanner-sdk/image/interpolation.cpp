/*
 * Evaluates curves through given nodes and fits two simple shapes, a parabola's peak and a circle,
 * with no state kept between calls. interpol1 cuts its range into segments and hands each to
 * interpol, which builds a polynomial from divided differences. The three resamplers share one
 * forward walk, walkKnots, and give it a formula for the queries before, inside and after the
 * knots, so knots and queries must both be in increasing order. Null pointers or counts below 1
 * make the interpolators return with results untouched.
 */
#include "scanner-sdk/image/interpolation.h"

#include <algorithm>
#include <cmath>
#include <vector>

// The difference table is reduced in place: after pass i, work[0] holds the Newton coefficient of
// order i. Nodes at x 0, 1, 2 with y 0, 1, 4 give coefficients 0, 1, 1, and a query of 3 gives 0 +
// 1 * 3 + 1 * 3 * 2 = 9. Equal node positions would divide by zero.
void interpol(double* results, const double* queries, int m, const double* nodeY, const double* nodeX, int n)
{
    if (!results || !queries || !nodeY || !nodeX || m <= 0 || n <= 0)
        return;
    // Divided differences; the geometry's segments have four nodes, so the stack holds them.
    double small[2][8];
    std::vector<double> large;
    double* work = small[0];
    double* coef = small[1];
    if (n > 8) {
        large.resize(2 * size_t(n));
        work = large.data();
        coef = work + n;
    }
    std::copy(nodeY, nodeY + n, work);
    coef[0] = work[0];
    for (int i = 1; i < n; ++i) {
        for (int j = 0; j < n - i; ++j)
            work[j] = (work[j + 1] - work[j]) / (nodeX[i + j] - nodeX[j]);
        coef[i] = work[0];
    }
    for (int k = 0; k < m; ++k) {
        const double q = queries[k];
        double sum = coef[0];
        double product = 1;
        for (int i = 1; i < n; ++i) {
            product *= q - nodeX[i - 1];
            sum += coef[i] * product;
        }
        results[k] = sum;
    }
}

// Neighbouring segments share positions that are computed twice from queries, so results must not
// overlap queries.
void interpol1(double* results, const double* queries, const double* nodeY, const double* nodeX, int n)
{
    if (!results || !queries || !nodeY || !nodeX || n <= 0)
        return;
    const auto at = [&](int i) { return long(nodeX[i]); };
    // Positions from..to (inclusive) through count nodes starting at node first.
    const auto segment = [&](int first, int count, long from, long to) {
        if (to >= from)
            interpol(results + from, queries + from, int(to - from + 1), nodeY + first, nodeX + first, count);
    };
    if (n < 4) {
        segment(0, n, at(0), at(n - 1));
    } else {
        // An end gap has no node beyond it, so the first and last segments cover two gaps. With
        // nodes at 0, 10, 20, 30, 40, the first four serve 0..20; the last four serve 20..30 and
        // then 20..40.
        segment(0, 4, at(0), at(2));
        for (int k = 1; k <= n - 4; ++k)
            segment(k, 4, at(k + 1), at(k + 2));
        segment(n - 4, 4, at(n - 3), at(n - 1));
    }
    // The query at a node's position need not equal that position, so the node values are written
    // last, over whatever the segments computed there.
    for (int i = 0; i < n; ++i)
        results[at(i)] = nodeY[i];
}

// With d negative, the half-sample test amounts to b being no smaller than a or c. For 1, 3, 2, d
// is -3 and the offset 0.5 * -1 / -3 = 0.167. A NaN fails the comparisons and yields 0.
double parabolicInterpolate(double a, double b, double c)
{
    const double d = a + c - 2 * b;
    if (d >= 0)
        return 0;
    const double o = 0.5 * (a - c) / d;
    return o >= -0.5 && o <= 0.5 ? o : 0;
}

// The centre is where the perpendicular bisectors of p0-p1 and p0-p2 meet, each held as a slope
// and an intercept. A pair with equal y has a vertical bisector without a slope, so x comes from
// its midpoint. For (0, 0), (2, 0), (0, 2) the first pair gives x = 1, the second y = 1, and the
// radius is 1.414.
void Get3PointCircle(const TRealPoint& p0, const TRealPoint& p1, const TRealPoint& p2, double& cx, double& cy,
                     double& radius)
{
    radius = 0;
    double x, y;
    if (p0.y != p1.y) {
        const double s1 = (p1.x - p0.x) / (p0.y - p1.y);
        const double i1 = (p0.y + p1.y) / 2 - s1 * (p0.x + p1.x) / 2;
        if (p0.y != p2.y) {
            const double s2 = (p2.x - p0.x) / (p0.y - p2.y);
            // Parallel bisectors never meet. The comparison is exact, so nearly collinear points
            // can pass it and give a very large radius.
            if (s1 == s2)
                return;
            x = (i1 - ((p0.y + p2.y) / 2 - s2 * (p0.x + p2.x) / 2)) / (s2 - s1);
        } else {
            if (p2.x == p0.x)
                return;
            x = (p0.x + p2.x) / 2;
        }
        y = s1 * x + i1;
    } else {
        if (p0.y == p2.y || p1.x == p0.x)
            return;
        const double s2 = (p2.x - p0.x) / (p0.y - p2.y);
        const double i2 = (p0.y + p2.y) / 2 - s2 * (p0.x + p2.x) / 2;
        x = (p0.x + p1.x) / 2;
        y = s2 * x + i2;
    }
    cx = x;
    cy = y;
    radius = std::hypot(x - p0.x, y - p0.y);
}

namespace {

float catmullRom(float t, float p0, float p1, float p2, float p3)
{
    const float t2 = t * t, t3 = t2 * t;
    return 0.5f * ((2 * t2 - t3 - t) * p0 + (3 * t3 - 5 * t2 + 2) * p1 + (4 * t2 - 3 * t3 + t) * p2 + (t3 - t2) * p3);
}

// The weights sum to 6 and are 1, 4, 1, 0 at t = 0, so the curve passes near a knot value rather
// than through it: 0, 6, 0 gives 4.
float bSpline(float t, float p0, float p1, float p2, float p3)
{
    const float t2 = t * t, t3 = t2 * t, u = 1 - t;
    return (u * u * u * p0 + (3 * t3 - 6 * t2 + 4) * p1 + (-3 * t3 + 3 * t2 + 3 * t + 1) * p2 + t3 * p3) / 6;
}

// Moves the knot cursor j to the segment x[j] <= q < x[j + 1], never past n - 2.
template <class T> void advance(int& j, float q, const T* x, int n)
{
    // The cursor never moves back: a query smaller than the one before could be evaluated on a
    // segment too far right.
    while (j < n - 2 && q >= float(x[j + 1]))
        ++j;
}

template <class T> float segmentLength(const T* x, int j)
{
    const float len = float(x[j + 1]) - float(x[j]);
    return len == 0 ? 1.0f : len;
}

// One pass over the queries with a knot cursor: queries before the first knot, queries inside
// the knots (up to the last knot itself when lastInside), and the queries after.
template <class T, class Lead, class Inside, class Trail>
void walkKnots(T* r, const T* q, int m, const T* x, int n, bool lastInside, Lead lead, Inside inside, Trail trail)
{
    const float first = float(x[0]), last = float(x[n - 1]);
    int i = 0;
    for (; i < m && float(q[i]) < first; ++i)
        r[i] = T(lead(float(q[i])));
    int j = 0;
    for (; i < m && (float(q[i]) < last || (lastInside && float(q[i]) == last)); ++i) {
        const float v = float(q[i]);
        advance(j, v, x, n);
        r[i] = T(inside(v, j));
    }
    // The first query to fail the test above ends the inside part for good. Without lastInside, a
    // query equal to the last knot lands here.
    for (; i < m; ++i)
        r[i] = T(trail(float(q[i])));
}

template <class T> bool usable(const T* r, const T* q, int m, const T* y, const T* x, int n)
{
    return r && q && y && x && n > 0 && m > 0;
}

template <class T> void catmull(T* r, const T* q, int m, const T* y, const T* x, int n)
{
    if (!usable(r, q, m, y, x, n))
        return;
    if (n == 1) {
        std::fill(r, r + m, T(std::trunc(float(y[0]))));
        return;
    }
    const auto Y = [y](int k) { return float(y[k]); };
    const float x0 = float(x[0]), xl = float(x[n - 1]);
    // Each outer stretch spans at least one knot gap and reaches the farthest query, which keeps t
    // within 0..1. With knots at 10 and 20 and a first query of 0, lead is 10; a query of 5 has t
    // = 0.5, and knot values 100 and 116 give 99.
    const float lead = std::max(float(x[1]) - x0, x0 - float(q[0]));
    const float trail = std::max(xl - float(x[n - 2]), float(q[m - 1]) - xl);
    walkKnots(
        r, q, m, x, n, true, [&](float v) { return catmullRom((v - (x0 - lead)) / lead, Y(0), Y(0), Y(0), Y(1)); },
        [&](float v, int j) {
            const float t = (v - float(x[j])) / segmentLength(x, j);
            return catmullRom(t, Y(std::max(j - 1, 0)), Y(j), Y(j + 1), Y(std::min(j + 2, n - 1)));
        },
        [&](float v) { return catmullRom((v - xl) / trail, Y(n - 2), Y(n - 1), Y(n - 1), Y(n - 1)); });
}

} // namespace

void catmullIncrementalInterpolation(float* results, const float* queries, int m, const float* knotY,
                                     const float* knotX, int n)
{
    catmull(results, queries, m, knotY, knotX, n);
}

void catmullIncrementalInterpolation(double* results, const double* queries, int m, const double* knotY,
                                     const double* knotX, int n)
{
    catmull(results, queries, m, knotY, knotX, n);
}

void hermiteIncrementalInterpolation(float* r, const float* q, int m, const float* y, const float* x, int n)
{
    if (!usable(r, q, m, y, x, n))
        return;
    if (n == 1) {
        std::fill(r, r + m, y[0]);
        return;
    }
    walkKnots(
        r, q, m, x, n, false, [&](float) { return y[0]; },
        [&](float v, int j) {
            const float t = (v - x[j]) / segmentLength(x, j);
            const float t2 = t * t, t3 = t2 * t;
            // The slope is 0 at both knots and the value stays between theirs: t = 0.25 on the way
            // from 0 to 100 gives 15.6.
            return (3 * t2 - 2 * t3) * y[j + 1] + (2 * t3 - 3 * t2 + 1) * y[j];
        },
        [&](float) { return y[n - 1]; });
}

void bSplineIncrementalInterpolation(float* r, const float* q, int m, const float* y, const float* x, int n)
{
    if (!usable(r, q, m, y, x, n))
        return;
    if (n == 1) {
        std::fill(r, r + m, y[0]);
        return;
    }
    const float lead = x[0] - q[0] == 0 ? 1.0f : x[0] - q[0];
    const float trail = float(m) - x[n - 1] == 0 ? 1.0f : float(m) - x[n - 1];
    walkKnots(
        r, q, m, x, n, false, [&](float v) { return bSpline((v - q[0]) / lead, y[0], y[0], y[0], y[1]); },
        [&](float v, int j) {
            const float t = (v - x[j] - 1) / segmentLength(x, j);
            return bSpline(t, y[std::max(j - 1, 0)], y[j], y[j + 1], y[std::min(j + 2, n - 1)]);
        },
        [&](float v) { return bSpline((v - x[n - 1]) / trail, y[n - 2], y[n - 1], y[n - 1], y[n - 1]); });
}
