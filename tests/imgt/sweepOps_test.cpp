/*
 * Checks the functors that sweep and sweep2 apply to the pixels of one, two or three images. A
 * test builds small constant images, walks them with a functor and compares single pixels with
 * results worked out by hand. Scaling by a value rounds and clamps to the integer pixel type,
 * while the integer arithmetic between images wraps. Value tables, which stand in for per-pixel
 * calls on small integer types, are compared with direct calls of the same functor.
 */
#include "imgt/sweepOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ThrowText.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

template <typename T>
ImageT2<T> filled(int w, int h, T v)
{
    return ImageT2<T>(static_cast<unsigned long>(w), static_cast<unsigned long>(h), InitValue<T>(v, true));
}

// The one-pixel result of a one-image functor on value p.
template <typename T, typename F>
T one(T p, F f)
{
    ImageT2<T> img = filled<T>(1, 1, p);
    imgt::sweep2(img, f, 1, 1);
    return img.at(0, 0);
}

TEST(ImgtSweepOps, ScalingByAValue)
{
    using D = imgt::SweepMultiplyWithValue<double>;
    using I = imgt::SweepMultiplyWithValue<int>;
    // 3 * 0.5 = 1.5 rounds up to 2, 80000 clamps to 65535, -5 clamps to 0, and about 1000.5
    // becomes 1001.
    struct Case {
        unsigned short p;
        double byD;
        unsigned short want;
    } cases[] = {{3, 0.5, 2}, {40000, 2.0, 65535}, {5, -1.0, 0}, {1000, 1.0005, 1001}, {7, 0.0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.want, one<unsigned short>(c.p, D(c.byD))) << c.p << " * " << c.byD;

    // Integer factor: product in integers, clamped (a 0/1 mask becomes 0/65535).
    EXPECT_EQ(0, one<unsigned short>(0, I(65535)));
    EXPECT_EQ(65535, one<unsigned short>(1, I(65535)));
    EXPECT_EQ(65535, one<unsigned short>(2, I(65535)));
    EXPECT_EQ(0, one<unsigned short>(2, I(-3)));

    // Floating-point pixels are neither rounded nor clamped, so negative results and fractions
    // survive.
    EXPECT_DOUBLE_EQ(-0.75, one<double>(1.5, D(-0.5)));
    EXPECT_DOUBLE_EQ(1.5, one<double>(3.0, imgt::SweepDivideWithValue<float>(2.0f)));

    // A narrow view: only its pixels change.
    ImageT2<unsigned short> full = filled<unsigned short>(4, 3, 10);
    // view lies on full's block, so the sweep can be checked through full, including the pixels
    // right next to the view.
    ImageT2<unsigned short> view(full, Rect(1, 1, 2, 1));
    imgt::sweep2(view, D(3.0), 1, 1);
    EXPECT_EQ(30, full.at(1, 1));
    EXPECT_EQ(30, full.at(2, 1));
    EXPECT_EQ(10, full.at(3, 1));
    EXPECT_EQ(10, full.at(1, 0));
}

// Whole runs of small integers go through a table of every value: bit for bit what the functor
// gives per pixel, for every input value, in a compact image (one run) and in a gapped view
// (row runs, the first of them per pixel until the walk has seen enough for a table).
template <typename P, typename F>
void expectTableLikePerPixel(const char* what, const F& f)
{
    // The number of values P can hold: 256 for 8 bits, 65536 for 16 bits.
    constexpr unsigned n = 1u << (8 * sizeof(P));
    ImageT2<P> buffer = filled<P>(300, 256, 0);
    // 256 of 300 columns leave a gap between the rows, so the view cannot be walked as one run.
    ImageT2<P> view(buffer, Rect(20, 0, 256, 256));
    // 65536 pixels hold each 16-bit value once and each 8-bit value 256 times. For signed types
    // the upper half of the range becomes the negative values.
    for (unsigned i = 0; i < 65536; ++i)
        view.at(i % 256, i / 256) = static_cast<P>(i % n);
    // Cloned before either sweep, so both walks start from the same input.
    ImageT2<P> compact = view.cloneView();
    imgt::sweep2(compact, f, 1, 1);
    imgt::sweep2(view, f, 1, 1);
    for (unsigned i = 0; i < 65536; ++i) {
        P want = static_cast<P>(i % n);
        // Calling the functor directly gives the reference value without any table.
        f(want);
        if (compact.at(i) != want || view.at(i % 256, i / 256) != want) {
            // The unary plus makes 8-bit values print as numbers instead of characters. The return
            // after the first mismatch keeps one wrong table from reporting up to 65536 failures.
            ADD_FAILURE() << what << ": value " << +static_cast<P>(i % n) << " gives " << +compact.at(i) << " / "
                          << +view.at(i % 256, i / 256) << " instead of " << +want;
            return;
        }
    }
    EXPECT_EQ(0, buffer.at(0, 0)) << what; // beside the view nothing changes
}

TEST(ImgtSweepOps, ValueTablesGiveThePerPixelResultForEveryValue)
{
    using D = imgt::SweepMultiplyWithValue<double>;
    const double inf = HUGE_VAL;
    // Besides ordinary factors these include results far out of range and NaN, where converting to
    // an integer needs care; infinity times a pixel of 0 is NaN too. What counts is that table and
    // functor agree.
    for (double v : {1.2345678, 0.999, -1.0, 0.0, 1e300, inf, -inf, std::nan("")}) {
        expectTableLikePerPixel<unsigned short>("u16 * double", D(v));
        expectTableLikePerPixel<short>("short * double", D(v));
        expectTableLikePerPixel<unsigned char>("u8 * double", D(v));
    }
    expectTableLikePerPixel<unsigned short>("u16 * float", imgt::SweepMultiplyWithValue<float>(1.5f));
    // The divisor 0.0 is included for the same reason: table and functor must treat it alike.
    for (double v : {3.0, 0.7, -2.0, 0.0}) {
        expectTableLikePerPixel<unsigned short>("u16 / double", imgt::SweepDivideWithValue<double>(v));
        expectTableLikePerPixel<signed char>("s8 / double", imgt::SweepDivideWithValue<double>(v));
    }
    expectTableLikePerPixel<unsigned short>("u16 / int", imgt::SweepDivideWithValue<int>(3));
}

TEST(ImgtSweepOps, TwoAndThreeImageArithmetic)
{
    ImageT2<unsigned short> a = filled<unsigned short>(3, 2, 5);
    // 5 - 7 = -2, which is 65534 in 16 bits.
    imgt::sweep2(a, filled<unsigned short>(3, 2, 7), imgt::SweepDec());
    EXPECT_EQ(65534, a.at(2, 1)); // wraps modulo 2^16

    ImageT2<short> s = filled<short>(2, 2, -32768);
    imgt::sweep2(s, filled<short>(2, 2, 1), imgt::SweepDec());
    // -32768 - 1 wraps around to the largest short.
    EXPECT_EQ(32767, s.at(0, 0));

    ImageT2<float> f = filled<float>(2, 2, 1.5f);
    imgt::sweep2(f, filled<float>(2, 2, 2.25f), imgt::SweepInc());
    EXPECT_FLOAT_EQ(3.75f, f.at(1, 1));

    ImageT2<float> d = filled<float>(2, 2, 0.0f);
    ImageT2<float> one = filled<float>(2, 2, 1.0f);
    // The target gets the second image minus the third: 1 - 3.5 = -2.5. The order matters here,
    // unlike for the product below.
    imgt::sweep2(d, one, filled<float>(2, 2, 3.5f), imgt::SweepSub());
    EXPECT_FLOAT_EQ(-2.5f, d.at(0, 1));

    ImageT2<unsigned char> m = filled<unsigned char>(2, 2, 0);
    ImageT2<unsigned char> twenty = filled<unsigned char>(2, 2, 20);
    imgt::sweep2(m, twenty, twenty, imgt::SweepMultiply());
    EXPECT_EQ(144, m.at(1, 0)); // 400 modulo 256

    ImageT2<unsigned short> p = filled<unsigned short>(10, 10, 1);
    EXPECT_EQ("Fails: [img1.dims() == img2.dims()] View dims mismatch: 10, 10 vs 10, 9",
              withoutLocation(throwText<std::invalid_argument>(
                  [&] { imgt::sweep2(p, filled<unsigned short>(10, 9, 1), imgt::SweepDec()); })));
    EXPECT_EQ(1, p.at(9, 9));
}

TEST(ImgtSweepOps, BinaryProductImage)
{
    ImageT2<unsigned char> a = filled<unsigned char>(4, 4, 3);
    a.at(1, 2) = 100;
    const ImageT2<unsigned char> b = filled<unsigned char>(4, 4, 5);
    // Puts the product into a new image; a stays as it was, which the check of a.at(0, 0)
    // confirms.
    const ImageT2<unsigned char> prod = imgt::detail::binaryOperand<imgt::SweepMultiply>(a, b);
    ASSERT_EQ(4, prod.w());
    ASSERT_EQ(4, prod.h());
    EXPECT_EQ(15, prod.at(0, 0));
    EXPECT_EQ(244, prod.at(1, 2)); // 500 modulo 256
    EXPECT_EQ(3, a.at(0, 0));

    // The first size in the message is that of the new product image. It is 4, 3, so the product
    // was sized after the second operand, and a, the 4, 4 in the middle, is the one that differs.
    EXPECT_EQ("Fails: [img1.dims() == img2.dims() && img1.dims() == img3.dims()] View dims mismatch: 4, 3 vs 4, 4 "
              "vs 4, 3",
              withoutLocation(throwText<std::invalid_argument>([&] {
                  imgt::detail::binaryOperand<imgt::SweepMultiply>(a, filled<unsigned char>(4, 3, 1));
              })));
}

TEST(ImgtSweepOps, HistogramCountingChecksEveryValue)
{
    ImageT2<unsigned short> img = filled<unsigned short>(3, 3, 2);
    img.at(0, 0) = 0;
    std::vector<std::uint64_t> bins(3, 0);
    // The cast to const selects the walk that only reads pixels. The functor holds a pointer to
    // bins, so the counts end up in this vector, which must outlive the sweep.
    imgt::sweep2(static_cast<const ImageT2<unsigned short>&>(img), imgt::SweepHistogram(&bins), 1, 1);
    // The pixel value is the bin index: one 0, no 1 and eight 2s.
    EXPECT_EQ((std::vector<std::uint64_t>{1, 0, 8}), bins);

    // Three bins take the values 0 to 2, so 3 is the first value without one.
    img.at(2, 2) = 3;
    EXPECT_EQ("Fails: [value < bins.size()] Pixel value: 3 has no bin, bins: 3",
              withoutLocation(throwText<std::out_of_range>([&] {
                  imgt::sweep2(static_cast<const ImageT2<unsigned short>&>(img), imgt::SweepHistogram(&bins), 1, 1);
              })));
    // A negative pixel must be refused as well and not end up as an index.
    ImageT2<short> neg = filled<short>(1, 1, -1);
    EXPECT_THROW(imgt::sweep2(static_cast<const ImageT2<short>&>(neg), imgt::SweepHistogram(&bins), 1, 1),
                 std::out_of_range);
}

TEST(ImgtSweepOps, ReplaceWhereTheMaskHasAValue)
{
    ImageT2<unsigned short> img = filled<unsigned short>(3, 2, 9);
    ImageT2<unsigned char> mask = filled<unsigned char>(3, 2, 1);
    mask.at(0, 0) = 0;
    mask.at(2, 1) = 0;
    // Pixels of img become 0 where the mask is 0; the other four of the six keep their 9.
    imgt::sweep(img, static_cast<const ImageT2<unsigned char>&>(mask),
                imgt::OpReplaceWithIfMaskIs<unsigned short, unsigned char>(0, 0), Rect::null(), imgt::PointT<int>(0, 0));
    EXPECT_EQ(0, img.at(0, 0));
    EXPECT_EQ(0, img.at(2, 1));
    int nines = 0;
    for (unsigned short v : img)
        nines += v == 9;
    EXPECT_EQ(4, nines);
}

} // namespace
