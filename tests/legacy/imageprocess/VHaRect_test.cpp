/*
 * Checks the integer rectangle and point helpers against small hand-computed cases. Rectangles are
 * half open, so a shared edge is no overlap, and the cases concentrate on empty, clipped and
 * overflowing input.
 */
#include "legacy/imageprocess/VHaRect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string str(const VHaRect& r)
{
    // Four numbers of up to 11 characters, 18 characters of labels and the terminator need 63
    // bytes.
    char buf[64];
    return r.tostr(buf, sizeof buf);
}

TEST(VHaRect, IntersectionTable)
{
    EXPECT_EQ(VHaRect::testIntersection(), 0);
    // A few rows of the table by hand, so that a table that passes everything shows up too.
    const VHaRect base(0, 0, 4, 4);
    VHaRect out(1, 1, 1, 1);
    // This one ends at y 0, where base begins, so nothing overlaps and out is reset to an empty
    // rectangle.
    EXPECT_EQ(base.intersection(VHaRect(1, -2, 2, 2), out), -2);
    EXPECT_EQ(out, VHaRect());
    EXPECT_EQ(base.intersection(VHaRect(-2, -3, 7, 9), out), 0);
    EXPECT_EQ(out, VHaRect(0, 0, 4, 4));
    EXPECT_EQ(base.intersection(VHaRect(3, 1, 2, 2), out), 0);
    EXPECT_EQ(out, VHaRect(3, 1, 1, 2));
}

TEST(VHaRect, UnionContainsSquareAndMargin)
{
    // An empty operand adds nothing, whatever its position; with two empty ones the left keeps its
    // values.
    const struct {
        VHaRect a, b, expected;
    } unions[] = {
        {VHaRect(), VHaRect(2, 3, 4, 5), VHaRect(2, 3, 4, 5)},
        {VHaRect(0, 0, 2, 2), VHaRect(5, 5, 1, 1), VHaRect(0, 0, 6, 6)},
        {VHaRect(1, 1, 3, 3), VHaRect(), VHaRect(1, 1, 3, 3)},
        {VHaRect(4, 0, 0, 3), VHaRect(7, 7, 0, 0), VHaRect(4, 0, 0, 3)},
        {VHaRect(-3, 2, 2, 2), VHaRect(1, -1, 1, 1), VHaRect(-3, -1, 5, 5)},
    };
    for (const auto& u : unions) {
        VHaRect r = u.a;
        r.unionOf(u.b);
        EXPECT_EQ(r, u.expected) << str(u.a) << " + " << str(u.b) << " = " << str(r);
    }

    const VHaRect r(0, 0, 4, 4);
    EXPECT_TRUE(r.contains(0, 0, 4, 4));
    EXPECT_FALSE(r.contains(1, 1, 4, 4));
    EXPECT_FALSE(r.contains(0, 0, 0, 4));
    EXPECT_FALSE(r.contains(-1, 0, 2, 2));
    EXPECT_FALSE(VHaRect(0, 0, 0, 4).contains(0, 0, 1, 1));
    // Added as 32-bit integers, x + w would wrap to -2 and seem to lie inside.
    EXPECT_FALSE(r.contains(0x7fffffff, 0, 0x7fffffff, 1)) << "no overflow into a false yes";

    const VHaRect big(0, 0, 100, 100);
    // Size 5 around 1 covers -1 to 3, and clipping leaves 0 to 3. Even or negative sizes give an
    // empty rectangle.
    EXPECT_EQ(big.getSquare(VHaPoint(1, 1), 5), VHaRect(0, 0, 4, 4));
    EXPECT_EQ(big.getSquare(VHaPoint(98, 50), 5), VHaRect(96, 48, 4, 5));
    EXPECT_EQ(big.getSquare(VHaPoint(98, 50), 4), VHaRect());
    EXPECT_EQ(big.getSquare(VHaPoint(50, 50), -3), VHaRect());
    EXPECT_EQ(big.getSquare(VHaPoint(-10, 50), 5), VHaRect(0, 48, 0, 5));
    EXPECT_EQ(VHaRect(10, 10, 5, 5).getWithMargin(2, 3), VHaRect(8, 7, 9, 11));
}

TEST(VHaRect, TextStaysInItsBuffer)
{
    EXPECT_EQ(str(VHaRect(-1, 2, 30, 4)), "x: -1, y: 2, w: 30, h: 4");
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    // A limit of 8 leaves seven characters plus the terminator, so index 8 must keep its filler.
    EXPECT_EQ(VHaRect(123456, 2, 3, 4).tostr(buf, 8), buf);
    EXPECT_STREQ(buf, "x: 1234");
    EXPECT_EQ(buf[8], '#');
    EXPECT_EQ(VHaRect().tostr(nullptr, 10), nullptr);
    char pbuf[32];
    EXPECT_STREQ(VHaPoint(-5, 7).tostr(pbuf, sizeof pbuf), "x: -5, y: 7");
    EXPECT_EQ(VHaPoint().tostr(nullptr, 3), nullptr);
}

} // namespace
