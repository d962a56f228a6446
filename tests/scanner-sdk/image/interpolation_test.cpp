#include "scanner-sdk/image/interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Interpolation, InterpolIsThePolynomialThroughTheNodes)
{
    const double x2[] = {0, 2}, y2[] = {1, 5}, q1[] = {1};
    double r = 0;
    interpol(&r, q1, 1, y2, x2, 2);
    EXPECT_DOUBLE_EQ(r, 3);

    // A cubic through four nodes comes back exactly, also between and beyond them.
    const auto cubic = [](double x) { return 2 * x * x * x - x * x + 3 * x - 7; };
    const double x4[] = {-1, 0.5, 2, 3};
    double y4[4];
    for (int i = 0; i < 4; ++i)
        y4[i] = cubic(x4[i]);
    const double q[] = {-2, 0, 1.25, 2.5, 4};
    double out[5];
    interpol(out, q, 5, y4, x4, 4);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(out[i], cubic(q[i]), 1e-9) << q[i];
}

TEST(Interpolation, Interpol1FillsEveryPositionBetweenTheNodes)
{
    const double nodeX[] = {2, 5, 9, 10, 14, 20};
    const double nodeY[] = {1.5, -2, 4, 4.25, 0, 3};
    std::vector<double> q(25), r(25, -99);
    for (int i = 0; i < 25; ++i)
        q[size_t(i)] = i;
    interpol1(r.data(), q.data(), nodeY, nodeX, 6);
    EXPECT_EQ(r[1], -99); // outside the nodes: not written
    EXPECT_EQ(r[21], -99);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r[size_t(nodeX[i])], nodeY[i]);
    for (int p = 2; p <= 20; ++p)
        EXPECT_NE(r[size_t(p)], -99) << p;

    // Positions 11..13 lie in the segment of nodes 2..5.
    double seg[3];
    interpol(seg, q.data() + 11, 3, nodeY + 2, nodeX + 2, 4);
    for (int p = 11; p <= 13; ++p)
        EXPECT_DOUBLE_EQ(r[size_t(p)], seg[p - 11]);
    // The last positions come from the last four nodes.
    double tail[5];
    interpol(tail, q.data() + 15, 5, nodeY + 2, nodeX + 2, 4);
    for (int p = 15; p < 20; ++p)
        EXPECT_DOUBLE_EQ(r[size_t(p)], tail[p - 15]);

    // Fewer than four nodes: one polynomial.
    const double lx[] = {0, 4}, ly[] = {0, 8};
    interpol1(r.data(), q.data(), ly, lx, 2);
    EXPECT_DOUBLE_EQ(r[3], 6);
}

TEST(Interpolation, ParabolicVertexOnlyForAMaximumWithinHalfASample)
{
    struct Case {
        double a, b, c, expected;
    } cases[] = {
        {1, 3, 2, 1.0 / 6}, {2, 3, 1, -1.0 / 6}, {1, 2, 1, 0}, {0, 1, 4, 0}, // curvature up: no maximum
        {5, 5, 5, 0},       {0, 0.1, 10, 0},                                 // flat; vertex beyond half a sample
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(parabolicInterpolate(c.a, c.b, c.c), c.expected) << c.a << " " << c.b << " " << c.c;
}

TEST(Interpolation, CircleThroughThreePoints)
{
    struct Case {
        TRealPoint p0, p1, p2;
        double cx, cy, r;
    } cases[] = {
        {{0, 0}, {2, 0}, {0, 2}, 1, 1, std::sqrt(2.0)}, // first two on one row
        {{0, 0}, {1, 1}, {2, 0}, 1, 0, 1},              // first and third on one row
        {{1, 0}, {0, 1}, {-1, 0}, 0, 0, 1},
        {{3, 4}, {-4, 3}, {0, -5}, 0, 0, 5},
    };
    for (const auto& c : cases) {
        double cx = -1, cy = -1, r = -1;
        Get3PointCircle(c.p0, c.p1, c.p2, cx, cy, r);
        EXPECT_NEAR(cx, c.cx, 1e-12);
        EXPECT_NEAR(cy, c.cy, 1e-12);
        EXPECT_NEAR(r, c.r, 1e-12);
    }
    const TRealPoint degenerate[][3] = {
        {{0, 0}, {1, 1}, {2, 2}}, // a line
        {{0, 0}, {2, 0}, {5, 0}}, // a horizontal line
        {{1, 1}, {1, 1}, {3, 0}}, // two equal points
        {{0, 0}, {1, 2}, {0, 0}},
    };
    for (const auto& d : degenerate) {
        double cx = 7, cy = 8, r = 9;
        Get3PointCircle(d[0], d[1], d[2], cx, cy, r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(cx, 7);
        EXPECT_EQ(cy, 8);
    }
}

TEST(Interpolation, IncrementalResamplersHitTheKnots)
{
    const float x[] = {1, 3, 4, 8};
    const float y[] = {10, -2, 5, 7};
    const float q[] = {1, 3, 4, 8};
    float r[4];
    catmullIncrementalInterpolation(r, q, 4, y, x, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(r[i], y[i]) << "catmull " << i;
    hermiteIncrementalInterpolation(r, q, 4, y, x, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(r[i], y[i]) << "hermite " << i;
    const double xd[] = {1, 3, 4, 8}, yd[] = {10, -2, 5, 7}, qd[] = {1, 3, 4, 8};
    double rd[4];
    catmullIncrementalInterpolation(rd, qd, 4, yd, xd, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(rd[i], yd[i]) << "catmull double " << i;

    // One knot: Catmull-Rom truncates it, the others copy it.
    const float one = 2.7f, at = 0;
    const float many[] = {-5, 0, 9};
    float out[3];
    catmullIncrementalInterpolation(out, many, 3, &one, &at, 1);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 2);
    hermiteIncrementalInterpolation(out, many, 3, &one, &at, 1);
    EXPECT_EQ(out[1], 2.7f);
    bSplineIncrementalInterpolation(out, many, 3, &one, &at, 1);
    EXPECT_EQ(out[2], 2.7f);
    catmullIncrementalInterpolation(out, many, 0, &one, &at, 1); // no queries: nothing written
    EXPECT_EQ(out[2], 2.7f);
}

TEST(Interpolation, IncrementalResamplersOutsideAndBetweenTheKnots)
{
    const float x[] = {0, 2, 4};
    const float y[] = {0, 4, 2};
    const float q[] = {-2, 1, 3, 6};
    float r[4];

    catmullIncrementalInterpolation(r, q, 4, y, x, 3);
    // Leading: gap 2, t = 0 -> y0; middle at t = 0.5; trailing span max(2, 2): t = 1 -> y2.
    EXPECT_FLOAT_EQ(r[0], 0);
    EXPECT_FLOAT_EQ(r[1],
                    0.5f *
                        ((2 * 0.25f - 0.125f - 0.5f) * 0 + (0.375f - 1.25f + 2) * 0 + (1 - 0.375f + 0.5f) * 4 +
                         (0.125f - 0.25f) * 2));
    EXPECT_FLOAT_EQ(
        r[2],
        0.5f *
            ((0.5f - 0.125f - 0.5f) * 0 + (0.375f - 1.25f + 2) * 4 + (1 - 0.375f + 0.5f) * 2 + (0.125f - 0.25f) * 2));
    EXPECT_FLOAT_EQ(r[3], 2);

    hermiteIncrementalInterpolation(r, q, 4, y, x, 3);
    EXPECT_FLOAT_EQ(r[0], 0);
    EXPECT_FLOAT_EQ(r[1], 2); // smoothstep at t = 0.5 is the midpoint
    EXPECT_FLOAT_EQ(r[2], 3);
    EXPECT_FLOAT_EQ(r[3], 2);

    bSplineIncrementalInterpolation(r, q, 4, y, x, 3);
    // Leading at t = 0: (y0 + 4 y0 + y0) / 6. Middle t = (q - xj - 1) / 2 = 0: (P0 + 4 P1 + P2) / 6,
    // P0..P2 = 0, 0, 4 and then 0, 4, 2. Trailing: t = (6 - 4) / (query count 4 - 4, taken as 1).
    EXPECT_FLOAT_EQ(r[0], 0);
    EXPECT_FLOAT_EQ(r[1], 4.0f / 6);
    EXPECT_FLOAT_EQ(r[2], 3);
    const float t = 2, u = 1 - t;
    EXPECT_FLOAT_EQ(r[3],
                    (u * u * u * 4 + (3 * t * t * t - 6 * t * t + 4) * 2 +
                     (-3 * t * t * t + 3 * t * t + 3 * t + 1) * 2 + t * t * t * 2) /
                        6);
}

} // namespace
