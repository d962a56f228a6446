#pragma once
// Numeric helpers of the geometry: polynomial and piecewise-cubic interpolation through nodes,
// the peak of a parabola, the circle through three points, and one-pass resamplers of a knot
// curve at an increasing list of positions. Pure functions; the caller owns every array.

struct TRealPoint {
    double x;
    double y;
};

// Newton form of the polynomial through the n nodes (x strictly increasing), at m queries.
void interpol(double* results, const double* queries, int m, const double* nodeY, const double* nodeX, int n);

// Piecewise cubic through n nodes at non-negative integer positions x0 < ... < xn-1: every
// position p from x0 to xn-1 gets results[p] from queries[p], each segment from the four nodes
// around it, and the nodes keep their own values. Fewer than four nodes use one polynomial.
void interpol1(double* results, const double* queries, const double* nodeY, const double* nodeX, int n);

// Offset of the vertex of the parabola through (-1, a), (0, b), (1, c): 0 unless it is a
// maximum within half a sample.
double parabolicInterpolate(double a, double b, double c);

// Centre and radius of the circle through three points. Radius 0, with the centre left as it
// was, for collinear or coincident points.
void Get3PointCircle(const TRealPoint& p0, const TRealPoint& p1, const TRealPoint& p2, double& cx, double& cy,
                     double& radius);

// One-pass resamplers: knots (positions increasing, n of them) evaluated at m queries in
// increasing order. Catmull-Rom (evaluated in single precision), Hermite smoothstep between
// neighbouring knots, and a cubic B-spline.
void catmullIncrementalInterpolation(float* results, const float* queries, int m, const float* knotY,
                                     const float* knotX, int n);
void catmullIncrementalInterpolation(double* results, const double* queries, int m, const double* knotY,
                                     const double* knotX, int n);
void hermiteIncrementalInterpolation(float* results, const float* queries, int m, const float* knotY,
                                     const float* knotX, int n);
void bSplineIncrementalInterpolation(float* results, const float* queries, int m, const float* knotY,
                                     const float* knotX, int n);
