// The 8-bit runs of the wrapping functors against the functors' own per-pixel rule, at every vector
// width.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/sweepOps.h"
#include "support/VectorWidths.h"

using imgt::ImageT2;
using imgt::Rect;

namespace {

using U8 = unsigned char;
using Img8 = ImageT2<U8>;

// Whole runs of 8-bit pixels take the runs; a target or operand of another type stays per pixel.
using imgt::detail::HasRunThree;
using imgt::detail::HasRunTwo;
static_assert(HasRunThree<imgt::SweepMultiply, U8, const U8, const U8>::value);
static_assert(HasRunThree<imgt::SweepSub, U8, U8, const U8>::value);
static_assert(HasRunTwo<imgt::SweepInc, U8, const U8>::value);
static_assert(HasRunTwo<imgt::SweepDec, U8, const U8>::value);
static_assert(!HasRunThree<imgt::SweepMultiply, unsigned short, const U8, const U8>::value);
static_assert(!HasRunThree<imgt::SweepMultiply, U8, const U8, const signed char>::value);
static_assert(!HasRunTwo<imgt::SweepInc, U8, const unsigned short>::value);
static_assert(!HasRunTwo<imgt::SweepDec, signed char, const signed char>::value);

template <typename F>
constexpr bool kTwoImages = std::is_same_v<F, imgt::SweepInc> || std::is_same_v<F, imgt::SweepDec>;

// a = a op b (SweepInc, SweepDec) or a = b op c (SweepSub, SweepMultiply), pixel by pixel, through the
// functor's operator itself.
template <typename F>
void perPixel(F f, U8& a, U8 b, U8 c)
{
    if constexpr (kTwoImages<F>)
        f(a, b);
    else
        f(a, b, c);
}

// The same through sweep2, so through the runs.
template <typename F>
void walk(F f, Img8& a, const Img8& b, const Img8& c)
{
    if constexpr (kTwoImages<F>)
        imgt::sweep2(a, b, f);
    else
        imgt::sweep2(a, b, c, f);
}

// Every pair of byte values in one run (the two-image functors: a holds the first), then views of
// many lengths at many starts, the pixels around each view untouched.
template <typename F>
void expectRunsLikePixels(F f)
{
    Img8 x(256, 256), y(256, 256), start(256, 256);
    for (int i = 0; i < 65536; ++i) {
        x.at(i % 256, i / 256) = static_cast<U8>(i % 256);
        y.at(i % 256, i / 256) = static_cast<U8>(i / 256);
        start.at(i % 256, i / 256) = static_cast<U8>(i * 7 / 3);
    }
    Img8 all = kTwoImages<F> ? x.cloneView() : start.cloneView();
    walk(f, all, kTwoImages<F> ? y : x, y);
    for (int i = 0; i < 65536; ++i) {
        const U8 xi = x.at(i % 256, i / 256), yi = y.at(i % 256, i / 256);
        U8 want = kTwoImages<F> ? xi : start.at(i % 256, i / 256);
        perPixel(f, want, kTwoImages<F> ? yi : xi, yi);
        ASSERT_EQ(want, all.at(i % 256, i / 256)) << int(xi) << ", " << int(yi);
    }

    for (int n : {1, 15, 17, 31, 33, 63, 64, 65, 127, 128, 129, 200}) {
        for (int off : {0, 1, 3, 17, 33}) {
            SCOPED_TRACE(::testing::Message() << n << " at " << off);
            Img8 out = start.cloneView();
            Img8 view(out, Rect(off, 2, n, 1));
            const Img8 b(x, Rect(off + 5, 7, n, 1)), c(y, Rect(off + 2, 200, n, 1));
            walk(f, view, b, c);
            for (int i = 0; i < 256; ++i) {
                U8 want = start.at(i, 2);
                if (i >= off && i < off + n)
                    perPixel(f, want, b.at(i - off, 0), c.at(i - off, 0));
                ASSERT_EQ(want, out.at(i, 2)) << i;
            }
            EXPECT_EQ(start.at(0, 1), out.at(0, 1));
            EXPECT_EQ(start.at(255, 3), out.at(255, 3));
        }
    }
}

// The target a view of the operand's own pixels, shifted by d (negative: the target first), so that
// the walk reads pixels it wrote before (or will write after): the element-wise result of walking the
// pixels in order.
template <typename F>
void expectOverlapLikePixels(F f)
{
    constexpr int n = 300;
    for (int d : {1, 5, 16, 31, 40, 63, 64, 100, -1, -40}) {
        SCOPED_TRACE(d);
        Img8 buf(n + 100, 1);
        for (int i = 0; i < buf.w(); ++i)
            buf.at(i, 0) = static_cast<U8>(i * 37 + 11);
        std::vector<U8> want(static_cast<std::size_t>(buf.w()));
        for (int i = 0; i < buf.w(); ++i)
            want[static_cast<std::size_t>(i)] = buf.at(i, 0);
        const int ta = d > 0 ? d : 0;
        const int ba = d > 0 ? 0 : -d;
        Img8 target(buf, Rect(ta, 0, n, 1));
        const Img8 b(buf, Rect(ba, 0, n, 1));
        walk(f, target, b, b);
        for (int i = 0; i < n; ++i) {
            const U8 bi = want[static_cast<std::size_t>(ba + i)];
            perPixel(f, want[static_cast<std::size_t>(ta + i)], bi, bi);
        }
        for (int i = 0; i < buf.w(); ++i)
            ASSERT_EQ(want[static_cast<std::size_t>(i)], buf.at(i, 0)) << i;
    }
}

} // namespace

TEST(ImgtSweep8, RunsWrapLikeThePixelRule)
{
    vexil::test::forEachVectorWidth([] {
        expectRunsLikePixels(imgt::SweepMultiply());
        expectRunsLikePixels(imgt::SweepSub());
        expectRunsLikePixels(imgt::SweepInc());
        expectRunsLikePixels(imgt::SweepDec());
    });
}

TEST(ImgtSweep8, InPlaceAndOverlappingRunsGiveThePixelRule)
{
    vexil::test::forEachVectorWidth([] {
        expectOverlapLikePixels(imgt::SweepMultiply());
        expectOverlapLikePixels(imgt::SweepSub());
        expectOverlapLikePixels(imgt::SweepInc());
        expectOverlapLikePixels(imgt::SweepDec());

        // The target is an operand: the products of the old pixels.
        Img8 a(131, 3);
        for (int i = 0; i < 131 * 3; ++i)
            a.at(i % 131, i / 131) = static_cast<U8>(i * 5 + 3);
        const Img8 before = a.cloneView();
        imgt::sweep2(a, a, before, imgt::SweepMultiply());
        Img8 c = before.cloneView();
        imgt::sweep2(c, before, c, imgt::SweepMultiply());
        for (int i = 0; i < 131 * 3; ++i) {
            const unsigned v = before.at(i % 131, i / 131);
            ASSERT_EQ(static_cast<U8>(v * v), a.at(i % 131, i / 131)) << i;
            ASSERT_EQ(static_cast<U8>(v * v), c.at(i % 131, i / 131)) << i;
        }
    });
}

// A 16-bit target of 8-bit operands keeps the whole product.
TEST(ImgtSweep8, WiderTargetTakesTheWholeProduct)
{
    Img8 b(70, 1), c(70, 1);
    for (int i = 0; i < 70; ++i) {
        b.at(i, 0) = static_cast<U8>(200 + i % 50);
        c.at(i, 0) = static_cast<U8>(100 + i);
    }
    ImageT2<unsigned short> wide(70, 1);
    imgt::sweep2(wide, b, c, imgt::SweepMultiply());
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(unsigned(b.at(i, 0)) * unsigned(c.at(i, 0)), wide.at(i, 0)) << i;
}
