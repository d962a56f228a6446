/*
 * Checks integer rectangles and sizes: text, set operations, containment, scaling, edge moves and
 * coordinate conversion. A rectangle is a corner plus a width and height, its far edges are
 * exclusive in the calculations, and a zero width or height makes it empty. Local coordinates
 * count from the rectangle's own corner, external ones share the system in which that corner is
 * given. Much of the checking concerns failure: which exception type and message appear, and
 * whether the rectangle was already partly changed when the exception left the call.
 */
#include "imgt/rect.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ThrowText.h"
#include "imgt/size.h"

using imgt::PointT;
using imgt::Rect;
using imgt::RectType;
using imgt::Size;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {
// Compares all four numbers at once and prints the actual rectangle on failure.
void expectRect(const Rect& r, int x, int y, int w, int h)
{
    EXPECT_EQ(Rect(x, y, w, h), r) << r;
}
} // namespace

TEST(Rect, TextForms)
{
    // rb is the last pixel inside, not the exclusive edge: 2 + 4 - 1 = 5 and 3 + 5 - 1 = 7.
    EXPECT_EQ("xy:(2,3), wh:(4,5), rb:(5,7)", Rect(2, 3, 4, 5).toStr());
    // For a zero extent rb stays on the corner instead of moving to one before it.
    EXPECT_EQ("xy:(2,3), wh:(0,0), rb:(2,3)", Rect(2, 3, 0, 0).toStr());
    EXPECT_EQ("xy:(-4,-1), wh:(3,0), rb:(-2,-1)", Rect(-4, -1, 3, 0).toStr());
    EXPECT_EQ("12, 100", (Size{12, 100}).toStr());

    // Fixed buffers are always terminated, even when the text does not fit.
    const Rect r(2, 3, 4, 5);
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(buf, r.toStr(buf, 8));
    // Eight bytes leave room for seven characters and the terminator.
    EXPECT_STREQ("xy:(2,3", buf);
    char big[64];
    EXPECT_STREQ("xy:(2,3), wh:(4,5), rb:(5,7)", r.toStr(big, sizeof big));
    char one = 'z';
    r.toStr(&one, 1);
    // A single byte can hold only the terminator, so the text becomes empty.
    EXPECT_EQ('\0', one);
    char untouched = 'z';
    r.toStr(&untouched, 0);
    EXPECT_EQ('z', untouched);
    EXPECT_EQ(nullptr, r.toStr(nullptr, 10));
}

TEST(Rect, GenericIntersectionAndUnion)
{
    // The kind follows from the resulting extents: two positive ones are an area, one zero a line,
    // two zeros a point, and a negative one means nothing in common. For {0, 0, 10, 10} and {10,
    // 0, 5, 5}, x runs from max(0, 10) to min(10, 15), which gives width 0 and height 5, a line.
    // In the last row the union would be wider than an int can hold, so its width is cut to
    // INT_MAX.
    struct Case {
        Rect a, b;
        Rect inter;
        RectType interKind;
        Rect uni;
        RectType uniKind;
    } cases[] = {
        // Overlapping areas.
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, imgt::RECT_AREA, {0, 0, 15, 15}, imgt::RECT_AREA},
        // Touching along an edge: a line.
        {{0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}, imgt::RECT_LINE, {0, 0, 15, 10}, imgt::RECT_AREA},
        // Touching at a corner: a point.
        {{0, 0, 10, 10}, {10, 10, 5, 5}, {10, 10, 0, 0}, imgt::RECT_POINT, {0, 0, 15, 15}, imgt::RECT_AREA},
        // Apart: nothing in common.
        {{0, 0, 2, 2}, {5, 5, 2, 2}, {0, 0, 0, 0}, imgt::RECT_NONE, {0, 0, 7, 7}, imgt::RECT_AREA},
        // An empty operand takes part like any other.
        {{0, 0, 0, 0}, {5, 5, 2, 2}, {0, 0, 0, 0}, imgt::RECT_NONE, {0, 0, 7, 7}, imgt::RECT_AREA},
        {{-3, -3, 2, 0}, {-3, -3, 2, 0}, {-3, -3, 2, 0}, imgt::RECT_LINE, {-3, -3, 2, 0}, imgt::RECT_LINE},
        // Edges far apart do not overflow.
        {{INT_MIN, 0, INT_MAX, 1}, {0, 0, INT_MAX, 1}, {0, 0, 0, 0}, imgt::RECT_NONE, {INT_MIN, 0, INT_MAX, 1},
         imgt::RECT_AREA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.toStr() + " / " + c.b.toStr());
        // kind is an output argument. It is preset to a value that differs from the expected one
        // in most rows, so a call that forgets to set it is noticed.
        RectType kind = imgt::RECT_AREA;
        const Rect inter = imgt::intersectionGenericOf(c.a, c.b, kind);
        EXPECT_EQ(c.inter, inter) << inter;
        EXPECT_EQ(c.interKind, kind);
        kind = imgt::RECT_NONE;
        const Rect uni = imgt::unionGenericOf(c.a, c.b, kind);
        EXPECT_EQ(c.uni, uni) << uni;
        EXPECT_EQ(c.uniKind, kind);
        // Touching edges or corners do not count as overlap; a shared area is required.
        EXPECT_EQ(c.interKind == imgt::RECT_AREA, c.a.overlaps(c.b));

        // The in-place forms must agree with the free functions; m is reset in between because the
        // first call overwrites it.
        Rect m = c.a;
        m.intersectGenericWith(c.b, kind);
        EXPECT_EQ(inter, m);
        m = c.a;
        m.unionGenericWith(c.b, kind);
        EXPECT_EQ(uni, m);
    }
}

TEST(Rect, UnionAndIntersectionIgnoreEmpties)
{
    expectRect(imgt::unionOf(Rect(0, 0, 0, 0), Rect(5, 5, 2, 2)), 5, 5, 2, 2);
    // Zero height alone makes the operand empty, so its corner (-9, -9) must not stretch the
    // result.
    expectRect(imgt::unionOf(Rect(5, 5, 2, 2), Rect(-9, -9, 3, 0)), 5, 5, 2, 2);
    // Two empty operands give the zero rectangle, not the corner of either one.
    expectRect(imgt::unionOf(Rect(1, 1, 0, 4), Rect(7, 7, 3, 0)), 0, 0, 0, 0);
    expectRect(imgt::unionOf(Rect(0, 0, 2, 2), Rect(4, 1, 2, 2)), 0, 0, 6, 3);

    // The generic version would report a line here; this one reduces any result without area to
    // zeros.
    expectRect(imgt::intersectionOf(Rect(0, 0, 10, 10), Rect(10, 0, 5, 5)), 0, 0, 0, 0);
    // x runs from max(0, -5) = 0 to min(10, 3) = 3, y from 2 to min(10, 22) = 10.
    expectRect(imgt::intersectionOf(Rect(0, 0, 10, 10), Rect(-5, 2, 8, 20)), 0, 2, 3, 8);

    Rect r(0, 0, 10, 10);
    r.intersectWith(Rect(10, 10, 5, 5));
    expectRect(r, 0, 0, 0, 0);
    // After the failed intersection r is empty, so the union takes over the other rectangle
    // unchanged.
    r.unionWith(Rect(3, 4, 1, 1));
    expectRect(r, 3, 4, 1, 1);

    const std::vector<Rect> rects = {Rect(100, 100, 0, 0), Rect(2, 2, 2, 2), Rect(-1, 5, 1, 1), Rect(50, 50, 0, 9)};
    // Only the two middle rectangles have area: x spans -1 to 4 and y spans 2 to 6, giving 5 by 4.
    expectRect(imgt::unionOfRects(rects), -1, 2, 5, 4);
    expectRect(imgt::unionOfRects(rects.begin(), rects.begin() + 1), 0, 0, 0, 0);
}

TEST(Rect, ContainmentTests)
{
    const Rect r(10, 20, 4, 3);
    // These arguments are local: (0, 0) is the corner pixel although the rectangle starts at (10,
    // 20).
    EXPECT_TRUE(r.contains(0, 0));
    EXPECT_TRUE(r.contains(3, 2));
    EXPECT_FALSE(r.contains(4, 0));
    EXPECT_FALSE(r.contains(-1, 0));
    EXPECT_TRUE(r.contains(3ul, 2ul));
    EXPECT_FALSE(r.contains(0ul, 3ul));

    EXPECT_TRUE(r.contains(0, 0, 4, 3));
    EXPECT_TRUE(r.contains(4, 3, 0, 0)) << "an empty region on the border is inside";
    EXPECT_FALSE(r.contains(1, 0, 4, 3));
    EXPECT_FALSE(r.contains(-1, 0, 1, 1));
    // Adding 1 + INT_MAX would wrap to a negative edge and look contained, so the test must be
    // made without that sum.
    EXPECT_FALSE(r.contains(1, 1, INT_MAX, 1)) << "no overflow";
    EXPECT_FALSE(Rect(0, 0, 0, 5).contains(0, 0, 0, 0)) << "an empty rectangle holds nothing";

    EXPECT_TRUE(r.containsInExternalCoords(PointT<int>(10, 20)));
    // The corner is subtracted first: (13, 22) becomes (3, 2), the last pixel inside.
    EXPECT_TRUE(r.containsInExternalCoords(PointT<int>(13, 22)));
    EXPECT_FALSE(r.containsInExternalCoords(PointT<int>(14, 22)));
    EXPECT_FALSE(r.containsInExternalCoords(PointT<int>(9, 21)));
    EXPECT_TRUE(r.containsInExternalCoords(Rect(11, 21, 3, 2)));
    // This becomes the empty region (4, 3, 0, 0) on the border, which is accepted as in the local
    // test.
    EXPECT_TRUE(r.containsInExternalCoords(Rect(14, 23, 0, 0)));
    EXPECT_FALSE(r.containsInExternalCoords(Rect(11, 21, 4, 2)));
    EXPECT_FALSE(r.containsInExternalCoords(Rect(0, 0, 0, 0)));
}

TEST(Rect, NullSentinelIsComparedByAddress)
{
    EXPECT_EQ(&Rect::null(), &Rect::null());
    const Rect tenByTen(5, 5, 10, 10);
    const Rect zero(0, 0, 0, 0);
    // A plain zero rectangle is taken literally as an empty region. The whole area is selected
    // only by passing the object that Rect::null() returns, and the result then starts at (0, 0),
    // not at (5, 5).
    expectRect(tenByTen.getValidLocalRoi(zero), 0, 0, 0, 0);
    expectRect(tenByTen.getValidLocalRoi(Rect::null()), 0, 0, 10, 10);
    // 2 + 8 and 3 + 7 both reach exactly 10, the largest region that fits from this corner.
    expectRect(tenByTen.getValidLocalRoi(Rect(2, 3, 8, 7)), 2, 3, 8, 7);

    // Asking for the whole of an empty rectangle is an error, not an empty result.
    EXPECT_EQ("Fails: [area() > 0] Self area is null.",
              withoutLocation(throwText<std::invalid_argument>([] { Rect(3, 3, 0, 7).getValidLocalRoi(Rect::null()); })));
    EXPECT_EQ("Rect: xy:(5,5), wh:(10,10), rb:(14,14) does not contain: xy:(2,3), wh:(9,7), rb:(10,9)",
              withoutLocation(throwText<std::invalid_argument>([&] { tenByTen.getValidLocalRoi(Rect(2, 3, 9, 7)); })));
    // An empty view holds no region, not even an empty one.
    EXPECT_EQ(0u, throwText<std::invalid_argument>([] { Rect().getValidLocalRoi(Rect()); }).rfind("Rect: ", 0));
}

TEST(Rect, ScalingRoundsHalfAwayFromZeroAndSaturates)
{
    expectRect(Rect(1, 1, 3, 3) * 0.5, 1, 1, 2, 2);
    // Halves move away from zero on both sides: -1.5 becomes -2, -0.5 becomes -1 and 2.5 becomes
    // 3.
    expectRect(Rect(-3, -1, 3, 5) * 0.5, -2, -1, 2, 3);
    expectRect(Rect(10, 20, 30, 40) / 4.0, 3, 5, 8, 10);
    expectRect(Rect(1, 1, INT_MAX, 2) * 4.0, 4, 4, INT_MAX, 8);
    // Values beyond the int range stop at its nearest end, for the corner as well as the size.
    expectRect(Rect(-2, 1, 1, 1) * 1e300, INT_MIN, INT_MAX, INT_MAX, INT_MAX);
    // 0 * NaN is NaN too, so all four numbers end up at INT_MAX.
    expectRect(Rect(0, 0, 1, 1) * std::numeric_limits<double>::quiet_NaN(), INT_MAX, INT_MAX, INT_MAX, INT_MAX);

    Rect r(1, 1, 3, 3);
    r *= 0.5;
    expectRect(r, 1, 1, 2, 2);
    // Rounding is not undone: 3 * 0.5 became 2, and 2 / 0.5 is 4.
    r /= 0.5;
    expectRect(r, 2, 2, 4, 4);

    // The corner moves before the width setter refuses the negative size.
    Rect neg(1, 1, 3, 3);
    const std::string text = throwText<std::out_of_range>([&] { neg *= -1; });
    EXPECT_EQ("Fails: [wNew >= 0] neg w given.", withoutLocation(text));
    // The raw message names the source file, which withoutLocation strips for the exact
    // comparisons.
    EXPECT_NE(std::string::npos, text.find("rect.cpp: ")) << text;
    expectRect(neg, -1, -1, 3, 3);

    // The binary operator builds a new rectangle, so the refusal comes from constructing it:
    // another exception type and text than in the in-place form.
    EXPECT_EQ("Fails: [w >= 0] Invalid width: -3",
              withoutLocation(throwText<std::invalid_argument>([] { (void)(Rect(1, 1, 3, 3) * -1.0); })));

    Rect keep(1, 2, 3, 4);
    EXPECT_EQ("Fails: [divider != 0] Divider 0 given.",
              withoutLocation(throwText<std::runtime_error>([&] { keep /= 0.0; })));
    // Negative zero compares equal to zero and is refused as well.
    EXPECT_EQ("Fails: [divider != 0] Divider 0 given.",
              withoutLocation(throwText<std::runtime_error>([&] { (void)(keep / -0.0); })));
    expectRect(keep, 1, 2, 3, 4);
}

TEST(Rect, EdgeOperations)
{
    Rect r(10, 10, 10, 10);
    // Growing by 3 on each side would make the width 16, but the limit is 12, so x moves by only
    // 1. The height limit of 100 does not interfere, and y moves the full 3.
    r.expandAllEdges(3, Size{12, 100});
    expectRect(r, 9, 7, 12, 16);

    r.assign(0, 0, 10, 10);
    // Width 10 may shrink only to 8, so x moves by 1; height 10 goes to 4, still above its minimum
    // of 2.
    r.shrinkAllEdges(3, Size{8, 2});
    expectRect(r, 1, 3, 8, 4);

    r.assign(5, 5, 4, 4);
    r.expandAllEdges(2);
    expectRect(r, 3, 3, 8, 8);
    r.shrinkAllEdges(1);
    expectRect(r, 4, 4, 6, 6);

    // The order is left, top, right, bottom, and positive values push outwards: x = 4 - 1, y = 4 -
    // 2, w = 6 + 1 + 3, h = 6 + 2 + 4.
    r.adjustEdges(1, 2, 3, 4);
    expectRect(r, 3, 2, 10, 12);
    Rect out;
    // The overload with an output argument leaves r itself as it was.
    r.adjustEdges(-1, -1, -1, -1, out);
    expectRect(out, 4, 3, 8, 10);
    expectRect(r, 3, 2, 10, 12);

    // Each call returns the rectangle for chaining. Left and top move the corner and the size
    // together, right and bottom change only the size.
    r.adjustLeft(2).adjustTop(-2).adjustRight(1).adjustBottom(-3);
    expectRect(r, 1, 4, 13, 7);

    // Shrinking past zero: the corner has moved, the size is refused.
    Rect small(0, 0, 2, 2);
    EXPECT_EQ("Fails: [wNew >= 0] neg w given.",
              withoutLocation(throwText<std::out_of_range>([&] { small.shrinkAllEdges(2); })));
    expectRect(small, 2, 2, 2, 2);

    // The minimum size is checked before anything moves, so this failure leaves the rectangle
    // intact.
    EXPECT_EQ("Fails: [dims().contains(minSize)] Cannot return minsize: 3, 1 from rect of size: 2, 2",
              withoutLocation(throwText<std::invalid_argument>([&] { small.shrinkAllEdges(1, Size{3, 1}); })));
    expectRect(small, 2, 2, 2, 2);

    EXPECT_EQ(PointT<double>(0.0, 0.0), Rect(0, 0, 1, 1).center());
    // The center is measured between pixel positions, x + (w - 1) / 2, so a 1 x 1 rectangle is
    // centered on its own pixel.
    EXPECT_EQ(PointT<double>(1.5, 0.5), Rect(0, 0, 4, 2).center());
    EXPECT_EQ(PointT<double>(-2.0, 7.0), Rect(-2, 7, 1, 1).center());
}

TEST(Rect, BadInputLeavesRectangleUnchanged)
{
    // Each row is one operation that must be refused as a whole. op changes the rectangle it is
    // given, and kind selects the exception type that is expected.
    struct Case {
        const char* name;
        std::function<void(Rect&)> op;
        std::string expected; // text without location
        int kind;             // 0 invalid_argument, 1 out_of_range, 2 runtime_error
    } cases[] = {
        {"assign w", [](Rect& r) { r.assign(1, 1, -1, 1); }, "Fails: [w >= 0] Invalid width: -1", 0},
        {"assign h", [](Rect& r) { r.assign(1, 1, 1, -2); }, "Fails: [h >= 0] Invalid height: -2", 0},
        {"assign size", [](Rect& r) { r.assign(Size{-5, 1}); }, "Fails: [w >= 0] Invalid width: -5", 0},
        {"dims w", [](Rect& r) { r.dims(-1, 5); }, "Fails: [newW >= 0] Invalid width: -1", 0},
        {"dims h", [](Rect& r) { r.dims(5, -7); }, "Fails: [newH >= 0] Invalid height: -7", 0},
        {"w", [](Rect& r) { r.w(-1); }, "Fails: [wNew >= 0] neg w given.", 1},
        {"setH", [](Rect& r) { r.setH(-1); }, "Fails: [hNew >= 0] neg h given.", 1},
        {"wDec", [](Rect& r) { r.wDec(5); }, "Fails: [wNew >= 0] neg w given.", 1},
        {"hInc", [](Rect& r) { r.hInc(INT_MIN); }, "Fails: [hNew >= 0] neg h given.", 1},
        {"adjustEdges", [](Rect& r) { r.adjustEdges(-2, 0, -3, 0); }, "Fails: [w >= 0] Invalid width: -1", 0},
        {"adjustLeft", [](Rect& r) { r.adjustLeft(-5); },
         "Fails: [w() + delta >= 0] Left edge would be invalid after modification", 0},
        {"adjustRight", [](Rect& r) { r.adjustRight(INT_MIN); },
         "Fails: [w() + delta >= 0] Right edge would be invalid after modification", 0},
        {"adjustTop", [](Rect& r) { r.adjustTop(-6); },
         "Fails: [h() + delta >= 0] Top edge would be invalid after modification", 0},
        {"adjustBottom", [](Rect& r) { r.adjustBottom(-6); },
         "Fails: [h() + delta >= 0] Bottom edge would be invalid after modification", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting size of 4 x 5 fits the table: wDec(5) and adjustLeft(-5) give a width of
        // -1, adjustTop(-6) a height of -1. Changing it changes the expected texts.
        Rect r(3, 4, 4, 5);
        std::string text;
        if (c.kind == 0)
            text = throwText<std::invalid_argument>([&] { c.op(r); });
        else if (c.kind == 1)
            text = throwText<std::out_of_range>([&] { c.op(r); });
        else
            text = throwText<std::runtime_error>([&] { c.op(r); });
        EXPECT_EQ(c.expected, withoutLocation(text));
        // The sizes are validated before the first write, unlike in shrinkAllEdges and in-place
        // scaling, where the corner has already moved.
        expectRect(r, 3, 4, 4, 5);
    }
}

TEST(Rect, PointsAndCoordinates)
{
    expectRect(Rect::createBoundingBox({PointT<int>(4, 7)}), 4, 7, 1, 1);
    // Both extreme points are included, hence the extra one: 4 - (-1) + 1 = 6 and 9 - 3 + 1 = 7.
    expectRect(Rect::createBoundingBox({PointT<int>(4, 7), PointT<int>(-1, 9), PointT<int>(2, 3)}), -1, 3, 6, 7);
    EXPECT_EQ("Fails: [!points.empty()] Empty vector given.",
              withoutLocation(throwText<std::runtime_error>([] { Rect::createBoundingBox({}); })));

    const Rect r(5, 6, 10, 4);
    // Positions count row by row: 23 % 10 = 3 is x and 23 / 10 = 2 is y. The external form then
    // adds the corner (5, 6).
    EXPECT_EQ(PointT<int>(3, 2), r.convertLinearPosToLocalPoint(23));
    EXPECT_EQ(PointT<int>(8, 8), r.convertLinearPosToExternalPoint(23));
    // The width is the divisor, so a width of 0 must be caught before the division.
    EXPECT_EQ("Fails: [m_w != 0] Rect width is 0.",
              withoutLocation(throwText<std::runtime_error>([] { Rect(1, 1, 0, 3).convertLinearPosToLocalPoint(2); })));

    EXPECT_EQ(PointT<int>(6, 9), r.convertLocalToExternal(PointT<int>(1, 3)));
    // Conversion only shifts by the corner; points outside the rectangle are accepted and may turn
    // negative.
    EXPECT_EQ(PointT<int>(-4, -3), r.convertExternalToLocal(PointT<int>(1, 3)));
    expectRect(r.convertLocalToExternal(Rect(1, 2, 3, 4)), 6, 8, 3, 4);
    expectRect(r.convertExternalToLocal(Rect(1, 2, 3, 4)), -4, -4, 3, 4);

    Rect a(1, 2, 3, 4);
    Rect b(5, 6, 7, 8);
    a.swap(b);
    expectRect(a, 5, 6, 7, 8);
    expectRect(b, 1, 2, 3, 4);
    a.clear();
    expectRect(a, 0, 0, 0, 0);
    EXPECT_TRUE(a.empty());
}

TEST(Size, ArithmeticAndErrors)
{
    Size s{640, 480};
    s += 2;
    EXPECT_EQ((Size{642, 482}), s);
    s *= 2;
    EXPECT_EQ((Size{1284, 964}), s);
    // Integer division truncates: 964 / 3 is 321.
    s /= 3;
    EXPECT_EQ((Size{428, 321}), s);
    EXPECT_EQ((Size{142, 107}), s / 3);
    // Each dimension is chosen on its own, so the result can differ from both operands.
    EXPECT_EQ((Size{8, 9}), imgt::unionOf(Size{8, 2}, Size{3, 9}));
    EXPECT_EQ((Size{3, 2}), imgt::intersectionOf(Size{8, 2}, Size{3, 9}));
    Size u{8, 2};
    u.unionWith(Size{3, 9});
    EXPECT_EQ((Size{8, 9}), u);
    u.intersectWith(Size{5, 5});
    EXPECT_EQ((Size{5, 5}), u);

    // The smallest int divided by -1 saturates instead of trapping.
    Size extreme{INT_MIN, 4};
    extreme /= -1;
    EXPECT_EQ((Size{INT_MAX, -4}), extreme);

    EXPECT_EQ(PointT<int>(3, 2), (Size{10, 5}).convertOffsetToPoint(23));

    Size keep{4, 6};
    // The in-place and the binary operator use different wording, and the exact texts are
    // compared.
    EXPECT_EQ("Fails: [divider != 0] Divide by zero",
              withoutLocation(throwText<std::runtime_error>([&] { keep /= 0; })));
    EXPECT_EQ("Fails: [divider != 0] Division by zero",
              withoutLocation(throwText<std::runtime_error>([&] { (void)(keep / 0); })));
    EXPECT_EQ((Size{4, 6}), keep);
    // Both dimensions must be positive, although only the width is used as a divisor.
    for (const Size& bad : {Size{0, 5}, Size{5, 0}, Size{-1, 5}}) {
        EXPECT_EQ("Fails: [w > 0 && h > 0] Invalid dimension",
                  withoutLocation(throwText<std::invalid_argument>([&] { bad.convertOffsetToPoint(1); })));
    }
}
