/*
 * Checks the point type's text output, arithmetic, bounds and distance functions, together with
 * the half-open filter of RangeT. The tests are independent and concentrate on values where int
 * and floating point behave differently: division by zero, the smallest int, negative zero and
 * NaN. Several functions report through more than a return value, so output arguments and buffers
 * are preset with marker values to show whether they were written.
 */
#include "imgt/pointt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ThrowText.h"
#include "imgt/ranget.h"

using imgt::PointT;
using imgt::RangeT;
using imgt::test::throwText;
using imgt::test::withoutLocation;

TEST(PointT, TextForms)
{
    EXPECT_EQ("x: 1.5, y: -2", PointT<double>(1.5, -2).toStr());
    EXPECT_EQ("x: 0.1, y: 1e+10", PointT<float>(0.1f, 1e10f).toStr());
    EXPECT_EQ("x: -7, y: 0", PointT<int>(-7, 0).toStr());
    // Floating-point values are printed with six significant digits, so the text does not always
    // read back as the same number.
    EXPECT_EQ("x: 0.333333, y: 1e-07", PointT<double>(1.0 / 3, 1e-7).toStr());
    std::ostringstream os;
    // The stream operator writes a shorter form than toStr, without the axis names.
    os << PointT<int>(3, 4);
    EXPECT_EQ("3, 4", os.str());

    // Fixed buffers are always terminated, even when the text does not fit.
    char buf[6];
    std::memset(buf, 'z', sizeof buf);
    // The size counts the terminator: six bytes hold the five characters "x: 12" and the zero. The
    // buffer itself is returned.
    EXPECT_EQ(buf, PointT<int>(12, 34).toStr(buf, 6));
    EXPECT_STREQ("x: 12", buf);
    char big[32];
    EXPECT_STREQ("x: 12, y: 34", PointT<int>(12, 34).toStr(big, sizeof big));
    char untouched = 'z';
    // With size 0 there is no room even for a terminator, so nothing may be written.
    PointT<int>(1, 2).toStr(&untouched, 0);
    EXPECT_EQ('z', untouched);
    EXPECT_EQ(nullptr, PointT<int>(1, 2).toStr(nullptr, 4));
}

TEST(PointT, ArithmeticAndDivisionGuards)
{
    PointT<int> p(6, -8);
    EXPECT_EQ(PointT<int>(7, -6), p + PointT<int>(1, 2));
    EXPECT_EQ(PointT<int>(5, -10), p - PointT<int>(1, 2));
    EXPECT_EQ(PointT<int>(12, -16), p * 2);
    EXPECT_EQ(PointT<int>(3, -4), p / 2);
    // Point by point works per component: 6 * 2 and -8 * 3, then 12 / 4 and -24 / -6.
    p *= PointT<int>(2, 3);
    EXPECT_EQ(PointT<int>(12, -24), p);
    p /= PointT<int>(4, -6);
    EXPECT_EQ(PointT<int>(3, 4), p);
    EXPECT_EQ(PointT<double>(0.75, -1.0), PointT<double>(1.5, -2.0) / 2.0);

    // Integer division that would trap the process.
    PointT<int> keep(5, 5);
    EXPECT_EQ("Fails: [d != 0] Division by zero",
              withoutLocation(throwText<std::runtime_error>([&] { keep /= 0; })));
    // One zero component is enough to refuse the whole division.
    EXPECT_EQ("Fails: [d != 0] Division by zero",
              withoutLocation(throwText<std::runtime_error>([&] { keep /= PointT<int>(1, 0); })));
    // The negation of INT_MIN does not fit in an int, so that component stays INT_MIN while 3
    // becomes -3. Size saturates to INT_MAX in the same situation.
    EXPECT_EQ(PointT<int>(INT_MIN, -3), PointT<int>(INT_MIN, 3) / -1);
}

TEST(PointT, AbsZeroAndNull)
{
    EXPECT_EQ(PointT<int>(3, 4), PointT<int>(-3, 4).abs());
    // abs can return a negative number: INT_MIN has no positive counterpart and is kept.
    EXPECT_EQ(PointT<int>(INT_MIN, INT_MAX), PointT<int>(INT_MIN, -INT_MAX).abs());
    const PointT<double> a = PointT<double>(-0.0, -2.5).abs();
    EXPECT_EQ(2.5, a.y);
    // -0.0 compares equal to 0.0, so only the sign bit shows that abs cleared the sign.
    EXPECT_FALSE(std::signbit(a.x));

    // null() hands out one shared object, but isNull compares values, so a separately built zero
    // point passes too.
    EXPECT_EQ(&PointT<double>::null(), &PointT<double>::null());
    EXPECT_TRUE(PointT<double>::isNull(PointT<double>(-0.0, 0.0)));
    EXPECT_FALSE(PointT<double>::isNull(PointT<double>(std::nan(""), 0.0)));
    EXPECT_FALSE(PointT<int>::isNull(PointT<int>(0, 1)));
    EXPECT_TRUE(PointT<float>(-0.0f, 0.0f).isZero());

    const PointT<float> nanPoint(std::nanf(""), 1.0f);
    // NaN is unequal to itself, so even an exact copy of such a point compares as different.
    EXPECT_NE(nanPoint, nanPoint.clone());
}

TEST(PointT, BoundsOfPointList)
{
    // The 99s show that an empty list returns -1 and leaves both outputs alone.
    PointT<int> lo(99, 99);
    PointT<int> hi(99, 99);
    EXPECT_EQ(-1, PointT<int>::getBounds({}, lo, hi));
    EXPECT_EQ(PointT<int>(99, 99), lo);
    EXPECT_EQ(PointT<int>(99, 99), hi);

    // x and y are folded separately, so neither corner, (-1, 2) or (3, 5), has to be a point of
    // the list.
    EXPECT_EQ(0, PointT<int>::getBounds({{1, 5}, {3, 2}, {-1, 4}}, lo, hi));
    EXPECT_EQ(PointT<int>(-1, 2), lo);
    EXPECT_EQ(PointT<int>(3, 5), hi);

    PointT<double> dlo;
    PointT<double> dhi;
    EXPECT_EQ(0, PointT<double>::getBounds({{0.5, -0.5}}, dlo, dhi));
    EXPECT_EQ(PointT<double>(0.5, -0.5), dlo);
    EXPECT_EQ(dlo, dhi);
}

TEST(PointT, DistancesAndNearest)
{
    // The two numbers are slope and intercept. For y = x the distance of (1, 0) is |1 - 0| /
    // sqrt(1 + 1).
    EXPECT_DOUBLE_EQ(1.0 / std::sqrt(2.0), PointT<int>(1, 0).distToLine(1, 0));
    EXPECT_DOUBLE_EQ(0.0, PointT<int>(7, 3).distToLine(0, 3));
    EXPECT_DOUBLE_EQ(2.0, PointT<double>(0, 5).distToLine(0, 3));

    // Line through two points, vertical lines included.
    EXPECT_DOUBLE_EQ(4.0, PointT<int>(5, 9).distToLine(PointT<double>(1, 0), PointT<double>(1, 7)));
    EXPECT_DOUBLE_EQ(1.0 / std::sqrt(2.0), PointT<int>(1, 0).distToLine(PointT<double>(0, 0), PointT<double>(2, 2)));

    EXPECT_DOUBLE_EQ(2.0, PointT<int>(3, 4).distToLine(PointT<double>(1, 0), PointT<double>(1, 10)));
    EXPECT_DOUBLE_EQ(1.0 / std::sqrt(2.0), PointT<int>(3, 4).distToLine(PointT<double>(0, 0), PointT<double>(1, 1)));

    // Every nearest point, in index order.
    EXPECT_EQ((std::vector<std::size_t>{0, 1}),
              PointT<int>(0, 0).findNearestIndexes(std::vector<PointT<int>>{{1, 0}, {0, 1}, {2, 2}}));
    // The squared distances from the origin are 50, 2, 2, 2 and 9.25, so three indexes tie. The
    // list may hold doubles although the point holds ints.
    const std::vector<PointT<double>> pts = {{5, 5}, {1, 1}, {-1, -1}, {1, -1}, {0.5, 3}};
    EXPECT_EQ((std::vector<std::size_t>{1, 2, 3}), PointT<int>(0, 0).findNearestIndexes(pts));
    EXPECT_EQ((std::vector<std::size_t>{4}), PointT<int>(0, 3).findNearestIndexes(pts));
    EXPECT_EQ("Fails: [!points.empty()] no points",
              withoutLocation(throwText<std::invalid_argument>(
                  [] { PointT<int>().findNearestIndexes(std::vector<PointT<int>>()); })));
}

TEST(RangeT, FiltersHalfOpen)
{
    const RangeT<int> r(2, 5);
    // 2 is inside and 5 is not; input order and duplicates survive.
    EXPECT_EQ((std::vector<int>{2, 4, 2}), r.getWithin({1, 2, 5, 4, 2}));
    EXPECT_TRUE(RangeT<int>(3, 3).getWithin({2, 3, 4}).empty());
    // A reversed range can be constructed and simply matches nothing.
    EXPECT_TRUE(RangeT<int>(5, 2).getWithin({2, 3, 4}).empty());
    EXPECT_EQ(RangeT<int>(2, 5), r);
    EXPECT_NE(RangeT<int>(2, 6), r);
}
