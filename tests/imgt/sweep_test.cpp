/*
 * Checks the image walks of sweep2 and the older sweep, and the pixel functors they carry, against
 * results worked out by hand or one pixel at a time. Small pattern images encode their own
 * coordinates, so a recorded value tells which pixel was visited. The vectorised functors are held
 * to a scalar rule: sat() for conversions and the op functions for float arithmetic, both fed from
 * edge values followed by seeded ones. Results are compared first, then the floating-point
 * exceptions raised, where the functors' run() is called directly on raw pointers. The tests share
 * helpers but no mutable state, so they can run in any order.
 */
#include "imgt/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ThrowText.h"
#include "imgt/exception.h"
#include "imgt/imageOnPosition.h"
#include "imgt/imageT2.h"
#include "imgt/sweepOps.h"
#include "support/FloatEdges.h"
#include "support/VectorWidths.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointT;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Img16 = ImageT2<unsigned short>;
using ImgF = ImageT2<float>;

// Pixel (x, y) of the view holds 100 * y + x.
template <typename T = unsigned short>
ImageT2<T> makePattern(int w, int h)
{
    ImageT2<T> img(w, h);
    // Values identify their pixel as long as w is at most 100 and the largest value fits T: in a
    // 6-wide pattern, 204 can only be column 4 of row 2.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<T>(100 * y + x);
    return img;
}

// Records the values it sees.
struct Collect {
    // Read from the functor that sweep2 returns, so the order of entries is the order of the
    // visits.
    std::vector<int> seen;
    // V is deduced per argument, so pixels of const images bind as const references and one
    // functor serves one or several images.
    template <typename... V>
    void operator()(V&... v)
    {
        // Packs one visit into one int, first image in the highest digits: pixels 204 and 203 give
        // 204 * 10000 + 203 = 2040203. Later values must stay below 10000 to remain separable, and
        // the total must fit an int.
        int s = 0;
        ((s = s * 10000 + static_cast<int>(v)), ...);
        seen.push_back(s);
    }
};

// T is named by the caller and U comes from the argument, so the literal's type picks the
// converter: 70000.0f tests float input, 70000 tests int input. It goes through the functor's
// single-pixel call, which makes it the reference for the run tests below.
template <typename T, typename U>
T sat(U v)
{
    T out{};
    imgt::SweepCopySaturateCast<T, U>()(out, v);
    return out;
}

} // namespace

TEST(ImgtSweep, ArgsOfGappedAndCompactViews)
{
    Img16 img(10, 8);
    img.cropView(Rect(2, 3, 4, 2));
    const auto a = img.getSweepArgs();
    // The crop leaves 4 of 10 buffer columns, so 6 pixels are skipped between rows. The end lies
    // one past the last view pixel, one full row plus 4 on from the origin, not after the last
    // row's gap.
    EXPECT_EQ(4, a.width);
    EXPECT_EQ(6, a.gap);
    EXPECT_EQ(img.origin() + 10 + 4, a.end);

    const Img16 compact(5, 3);
    const auto c = compact.getSweepArgsContinuous();
    // Without a gap the rows join into a single run: 5 * 3 = 15 pixels.
    EXPECT_EQ(15, c.width);
    EXPECT_EQ(compact.origin() + 15, c.end);

    const Img16 empty;
    // Begin equals end, so a walk over an empty image stops before its first read.
    EXPECT_EQ(empty.origin(), empty.getSweepArgs().end);

    // 2^32 pixels: counts must not wrap in 32 bits. Wrapped, never read.
    unsigned char pixel = 0;
    // One real byte stands behind 65536 * 65536 claimed pixels; a 32-bit product would come out as
    // 0.
    const ImageT2<unsigned char> huge(&pixel, 65536, 65536, imgt::ByReference);
    const auto h = huge.getSweepArgsContinuous();
    EXPECT_EQ(std::int64_t(1) << 32, h.width);
    // Pixels are one byte here, so the address distance equals the pixel count. It is taken on
    // integers because subtracting pointers this far outside the object is undefined.
    EXPECT_EQ(std::uintptr_t(1) << 32,
              reinterpret_cast<std::uintptr_t>(h.end) - reinterpret_cast<std::uintptr_t>(huge.origin()));
}

TEST(ImgtSweep, OneImageStepsVisitTheSamePixelsInAnyLayout)
{
    // Columns 0, 2 and 4 of rows 0, 2 and 4.
    const std::vector<int> expected = {0, 2, 4, 200, 202, 204, 400, 402, 404};
    Img16 compact = makePattern(5, 5);
    EXPECT_EQ(expected, imgt::sweep2(compact, Collect(), 2, 2).seen);

    // The same 5x5 view inside a 7-wide buffer: rows restart at their first pixel.
    Img16 wide = makePattern(7, 5);
    // From x = 4 another step of 2 lands on x = 6, a hidden column of the same buffer row. A walk
    // that merely kept stepping would read it instead of starting the next row at x = 0.
    wide.cropView(Rect(0, 0, 5, 5));
    EXPECT_EQ(expected, imgt::sweep2(wide, Collect(), 2, 2).seen);

    // Steps of 1 over a gapped view: every view pixel once, row by row.
    Img16 gapped = makePattern(6, 4);
    gapped.cropView(Rect(1, 1, 3, 2));
    // The const reference makes the sweep hand out const pixels, so this also covers reading an
    // image that must not be written.
    const Img16& readOnly = gapped;
    EXPECT_EQ((std::vector<int>{101, 102, 103, 201, 202, 203}), imgt::sweep2(readOnly, Collect()).seen);

    // Empty views return the functor untouched.
    Img16 none;
    EXPECT_TRUE(imgt::sweep2(none, Collect()).seen.empty());
}

TEST(ImgtSweep, TwoAndThreeImagesPairPixelsByViewPosition)
{
    // A 4x3 view of a 6-wide buffer against a compact 4x3 image.
    Img16 a = makePattern(6, 3);
    // View pixel (0, 0) is now buffer pixel (1, 0), so each value of a is one more than b's at the
    // same view position: 1 against 0 at the start, 204 against 203 at the end. Pairing by buffer
    // offset would break that difference.
    a.cropView(Rect(1, 0, 4, 3));
    const Img16 b = makePattern(4, 3);
    const Collect c = imgt::sweep2(a, b, Collect());
    ASSERT_EQ(12u, c.seen.size());
    EXPECT_EQ(1 * 10000 + 0, c.seen[0]);
    EXPECT_EQ(204 * 10000 + 203, c.seen[11]);

    Img16 d(4, 3, InitValue<unsigned short>(0, true));
    const Img16 e = makePattern(4, 3);
    // The first image is the target and the other two are operands; a minus e is 1 at each
    // position, whatever the row strides.
    imgt::sweep2(d, a, e, [](unsigned short& x, unsigned short& y, const unsigned short& z) {
        x = static_cast<unsigned short>(y - z);
    });
    for (unsigned short v : d)
        EXPECT_EQ(1, v);
}

TEST(ImgtSweep, SizeMismatchIsRefusedBeforeWriting)
{
    // The fills differ so that a single copied pixel would show as a 9 among the 5s.
    Img16 a(4, 3, InitValue<unsigned short>(5, true));
    const Img16 b(4, 4, InitValue<unsigned short>(9, true));
    auto fill = [](unsigned short& x, const unsigned short& y) { x = y; };
    EXPECT_EQ("Fails: [img1.dims() == img2.dims()] View dims mismatch: 4, 3 vs 4, 4",
              withoutLocation(throwText<std::invalid_argument>([&] { imgt::sweep2(a, b, fill); })));
    for (unsigned short v : a)
        ASSERT_EQ(5, v);

    // The first two images agree and only the third differs, yet the message lists all three
    // sizes.
    EXPECT_EQ("Fails: [img1.dims() == img2.dims() && img1.dims() == img3.dims()] View dims mismatch: 4, 3 vs 4, 3 "
              "vs 4, 4",
              withoutLocation(throwText<std::invalid_argument>([&] {
                  imgt::sweep2(a, a, b, [](unsigned short&, unsigned short&, const unsigned short&) {});
              })));

    // Both empty: nothing compared, nothing called. One empty: a mismatch.
    Img16 w0(4, 5);
    w0.cropView(Rect(0, 0, 0, 5));
    Img16 h0(3, 4);
    h0.cropView(Rect(0, 0, 3, 0));
    // The sizes 0 x 5 and 3 x 0 are unequal, so emptiness has to be settled before the sizes are
    // compared; otherwise this call would throw like the next one.
    EXPECT_TRUE(imgt::sweep2(w0, h0, Collect()).seen.empty());
    EXPECT_THROW(imgt::sweep2(w0, a, Collect()), std::invalid_argument);
}

TEST(ImgtSweep, SaturatingConversionTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(65535, (sat<unsigned short>(70000.0f)));
    EXPECT_EQ(0, (sat<unsigned short>(-3.2f)));
    // Halves round away from zero: 2.5 becomes 3 here and -2.5 becomes -3 below, while 2.49 stays
    // at 2.
    EXPECT_EQ(3, (sat<unsigned short>(2.5f)));
    EXPECT_EQ(65535, (sat<unsigned short>(65534.6f)));
    // NaN goes to the target's maximum, not to 0; the int and unsigned long long cases below
    // follow the same rule.
    EXPECT_EQ(65535, (sat<unsigned short>(nan)));
    EXPECT_EQ(-3, (sat<short>(-2.5f)));
    EXPECT_EQ(2, (sat<short>(2.49f)));
    EXPECT_EQ(-32768, (sat<short>(-40000.0f)));
    EXPECT_EQ(127, (sat<signed char>(200.0f)));
    EXPECT_EQ(-128, (sat<signed char>(-200.0f)));
    EXPECT_EQ(-2, (sat<signed char>(-1.5f)));
    EXPECT_EQ(255, (sat<unsigned char>(255.4f)));
    EXPECT_EQ(2147483647, (sat<int>(3.0e9f)));
    EXPECT_EQ(std::numeric_limits<int>::min(), (sat<int>(-3.0e9f)));
    EXPECT_EQ(2147483647, (sat<int>(nan)));
    // Floats from 2^23 up are whole numbers, so 8388609 + 0.5 is a tie that goes to the even
    // neighbour 8388610. Adding the half in double precision would give 8388609.
    EXPECT_EQ(8388610, (sat<int>(8388609.0f))); // the half is added in single precision
    EXPECT_EQ(4294967295u, (sat<unsigned int>(5.0e9f)));
    // This is 2^32 - 256, the largest float below 2^32. Its neighbours are so far apart that the
    // added half vanishes, so the value must pass without being clamped.
    EXPECT_EQ(4294967040u, (sat<unsigned int>(4294967040.0f)));
    EXPECT_EQ(0u, (sat<unsigned int>(-0.4f)));
    EXPECT_EQ(std::numeric_limits<long long>::max(), (sat<long long>(1.0e19f)));
    EXPECT_EQ(std::numeric_limits<unsigned long long>::max(), (sat<unsigned long long>(nan)));
    // A float target is not clamped to its largest finite value; a double beyond its range turns
    // into infinity.
    EXPECT_EQ(std::numeric_limits<float>::infinity(), (sat<float>(1.0e300)));
    // 2^24 + 1 has no float of its own and rounds to the even neighbour 2^24.
    EXPECT_EQ(16777216.0f, (sat<float>(16777217)));
    EXPECT_EQ(0.1f, (sat<float>(0.1)));
    // Between integers: clamped; widening keeps the value.
    EXPECT_EQ(65535, (sat<unsigned short>(70000)));
    EXPECT_EQ(0, (sat<unsigned short>(-5)));
    EXPECT_EQ(65535, (sat<int>(static_cast<unsigned short>(65535))));
    EXPECT_EQ(200, (sat<unsigned short>(static_cast<unsigned char>(200))));
}

namespace {

// The shared edge values, then seeded values over both 16-bit ranges with quarters and halves.
std::vector<float> edgeAndSeededFloats()
{
    std::vector<float> v = vexil::test::edgeFloats();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> whole(-70000, 70000);
    // The edge values keep the front places and the seeded ones only fill up to 301. The whole
    // parts reach past both ends of the 16-bit ranges, so clamping is exercised as well as
    // rounding.
    while (v.size() < 301)
        v.push_back(static_cast<float>(whole(rng)) + 0.25f * static_cast<float>(rng() % 4));
    return v;
}

// Runs of every length from one pixel to several vector steps, each starting anywhere in its row.
template <typename T, typename U>
void expectRunsConvertLikePixels(const ImageT2<U>& src)
{
    // The last length leaves 5 columns because the start is moved left by n % 5, at most 4, and
    // must not go below 0.
    for (int n : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, src.w() - 5}) {
        // For a 301-wide source, n = 7 starts at column 301 - 7 - 2 = 292, and n = 8 at 301 - 8 -
        // 3 = 290. The shift varies how far a run ends from the row's end and so where it starts.
        const ImageT2<U> part(src, Rect(src.w() - n - (n % 5), 0, n, src.h()));
        // The target is only n wide while the source keeps its wider rows, so the sweep has to
        // advance the two with different strides.
        ImageT2<T> out(static_cast<unsigned long>(n), static_cast<unsigned long>(src.h()));
        imgt::sweep2(out, part, imgt::SweepCopySaturateCast<T, U>());
        // ASSERT_EQ leaves only this helper, so the caller goes on with its next conversion. Float
        // targets are used with integer sources alone, so no NaN can spoil the equality.
        for (int y = 0; y < src.h(); ++y)
            for (int x = 0; x < n; ++x)
                ASSERT_EQ((sat<T>(part.at(x, y))), out.at(x, y)) << part.at(x, y) << " at " << x << ", " << n;
    }
}

} // namespace

TEST(ImgtSweep, RunsOfManyPixelsConvertLikeSinglePixels)
{
    const std::vector<float> values = edgeAndSeededFloats();
    ImgF floats(static_cast<unsigned long>(values.size()), 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        floats.at(i, 0) = values[i];
        // The second row holds the values in reverse, which puts them at other places within a run
        // than the first row does.
        floats.at(i, 1) = values[values.size() - 1 - i];
    }
    std::mt19937 rng(11);
    Img16 u16(301, 2);
    for (unsigned short& p : u16)
        p = static_cast<unsigned short>(rng());
    ImageT2<short> s16(301, 2);
    for (short& p : s16)
        p = static_cast<short>(rng());
    u16.at(0, 0) = 65535;
    u16.at(1, 0) = 0;
    s16.at(0, 0) = -32768;
    s16.at(1, 0) = 32767;
    vexil::test::forEachVectorWidth([&] {
        expectRunsConvertLikePixels<unsigned short>(floats);
        expectRunsConvertLikePixels<short>(floats);
        expectRunsConvertLikePixels<float>(u16);
        expectRunsConvertLikePixels<float>(s16);
    });
    // The rounding at the halves and NaN of either sign, as documented.
    Img16 out(static_cast<unsigned long>(values.size()), 2);
    imgt::sweep2(out, floats, imgt::SweepCopySaturateCast<unsigned short, float>());
    // Looks a result up by its input value. The value must occur in the list, since a miss gives
    // an index past the row, and NaN cannot be found because it equals nothing; hence the separate
    // loop below.
    const auto at = [&](float v) {
        const auto i = std::find_if(values.begin(), values.end(), [&](float x) { return x == v; }) - values.begin();
        return out.at(static_cast<unsigned long>(i), 0);
    };
    EXPECT_EQ(32768, at(32767.5f));
    // This one tells the rules apart: rounding halves to even would also turn 32767.5 into 32768,
    // but would give 32768 here.
    EXPECT_EQ(32769, at(32768.5f));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i])) {
            EXPECT_EQ(65535, out.at(i, 0)) << vexil::test::describe(values[i]);
        }
    }
}

namespace {

// The float operations of the functors on one pixel, kept from folding so that their exceptions
// happen. Where both operands are NaN the hardware passes on whichever the compiler put first: the
// rule of the runs is the first operand's NaN (quieted), as written.
float firstNan(float a, float b, float r)
{
    // Setting this bit makes a float NaN quiet and leaves its sign and the rest of its payload
    // alone. The check on a comes before b, which is what gives the first operand priority; a NaN
    // born from the operation itself, such as 0 / 0, passes through as r.
    if (std::isnan(a))
        return vexil::test::floatOfBits(vexil::test::bitsOf(a) | 0x00400000u);
    if (std::isnan(b))
        return vexil::test::floatOfBits(vexil::test::bitsOf(b) | 0x00400000u);
    return r;
}
float opDivide(float a, float b)
{
    volatile float x = a, y = b;
    volatile float r = x / y;
    return firstNan(a, b, r);
}
float opAdd(float a, float b)
{
    volatile float x = a, y = b;
    volatile float r = x + y;
    return firstNan(a, b, r);
}
float opSub(float a, float b)
{
    volatile float x = a, y = b;
    volatile float r = x - y;
    return firstNan(a, b, r);
}
float opMultiply(float a, float b)
{
    volatile float x = a, y = b;
    volatile float r = x * y;
    return firstNan(a, b, r);
}

using vexil::test::FloatPair;

std::string describePair(const FloatPair& p)
{
    return vexil::test::describe(p.a) + ", " + vexil::test::describe(p.b);
}

} // namespace

// The float arithmetic of the functors over runs of many lengths, also in place: the per-pixel
// results, bit for bit (NaN signs and payloads included, when both operands are NaN the first
// one's), at every vector width.
TEST(ImgtSweep, FloatArithmeticRunsGiveThePerPixelResults)
{
    std::vector<FloatPair> pairs = vexil::test::edgeFloatPairs();
    const std::vector<float> values = edgeAndSeededFloats();
    const int nv = static_cast<int>(values.size());
    for (int i = 0; i < nv; ++i)
        pairs.push_back({values[static_cast<std::size_t>(i)], values[static_cast<std::size_t>((i * 7 + 3) % nv)]});
    const int w = static_cast<int>(pairs.size());
    // a has three extra leading columns that are not read, so the two operands of a pair sit at
    // different offsets in their rows.
    ImgF a(w + 3, 1), b(w, 1);
    for (int i = 0; i < w; ++i) {
        a.at(i + 3, 0) = pairs[static_cast<std::size_t>(i)].a;
        b.at(i, 0) = pairs[static_cast<std::size_t>(i)].b;
    }
    const auto expectEach = [&](const char* what, const ImgF& got, auto rule) {
        SCOPED_TRACE(what);
        for (int i = 0; i < got.w(); ++i) {
            const float want = rule(i);
            // Bits are compared because float equality would reject two equal NaNs and accept +0
            // for -0.
            ASSERT_EQ(vexil::test::bitsOf(want), vexil::test::bitsOf(got.at(i, 0)))
                << i << ": " << vexil::test::describe(want) << " vs " << vexil::test::describe(got.at(i, 0));
        }
    };
    vexil::test::forEachVectorWidth([&] {
        // There must be at least 1001 pairs for the fixed lengths to fit. With n = w the view of
        // a, starting at column 3, ends exactly at the edge of its w + 3 columns.
        for (int n : {1, 7, 16, 17, 33, 64, 65, 1001, w}) {
            SCOPED_TRACE(n);
            const ImgF pa(a, Rect(3, 0, n, 1)), pb(b, Rect(0, 0, n, 1));
            const auto run2 = [&](auto f) {
                // The two-image functors overwrite their first operand, so they get a copy; pa has
                // to keep the inputs that the rule reads afterwards.
                ImgF out = pa.cloneView();
                imgt::sweep2(out, pb, f);
                return out;
            };
            const auto run3 = [&](auto f) {
                ImgF out(n, 1);
                imgt::sweep2(out, pa, pb, f);
                return out;
            };
            const auto x = [&](int i) { return pa.at(i, 0); };
            const auto y = [&](int i) { return pb.at(i, 0); };
            expectEach("divide", run2(imgt::SweepDivideWith()), [&](int i) { return opDivide(x(i), y(i)); });
            expectEach("inc", run2(imgt::SweepInc()), [&](int i) { return opAdd(x(i), y(i)); });
            expectEach("dec", run2(imgt::SweepDec()), [&](int i) { return opSub(x(i), y(i)); });
            expectEach("sub", run3(imgt::SweepSub()), [&](int i) { return opSub(x(i), y(i)); });
            expectEach("multiply", run3(imgt::SweepMultiply()), [&](int i) { return opMultiply(x(i), y(i)); });
            // In place: the target is also an operand.
            ImgF self = pa.cloneView();
            imgt::sweep2(self, self, imgt::SweepDivideWith());
            expectEach("divide in place", self, [&](int i) { return opDivide(x(i), x(i)); });
            // A fresh copy is needed before each in-place sweep, since the previous one replaced
            // the operands with its results.
            self = pa.cloneView();
            imgt::sweep2(self, self, imgt::SweepInc());
            expectEach("inc in place", self, [&](int i) { return opAdd(x(i), x(i)); });
            self = pa.cloneView();
            imgt::sweep2(self, self, pb, imgt::SweepSub());
            expectEach("sub in place", self, [&](int i) { return opSub(x(i), y(i)); });
            self = pa.cloneView();
            // Here the target is the second operand, unlike in the subtraction above. The rule
            // therefore takes y first: where both are NaN, the one from pb must win.
            imgt::sweep2(self, pb, self, imgt::SweepMultiply());
            expectEach("multiply in place", self, [&](int i) { return opMultiply(y(i), x(i)); });
        }
    });
}

// A host may trap on invalid operations, division by zero and overflow: the runs of the conversions
// and of the arithmetic trap on nothing that their pixel rule does not raise, at every width.
TEST(ImgtSweep, RunsTrapOnlyWhereTheirPixelRuleRaises)
{
    using vexil::test::raisedBy;
    const std::vector<float> edges = vexil::test::edgeFloats();
    const auto one = [](float v) { return std::string(vexil::test::describe(v)); };
    // Runs start one float past an aligned address, the way views of a row start anywhere.
    const auto narrowRule = [](auto t) {
        using T = decltype(t);
        return [](float v) {
            volatile float in = v;
            return raisedBy([&] { volatile T r = imgt::detail::saturateCast<T>(in); (void)r; });
        };
    };
    const auto narrowRun = [](auto t) {
        using T = decltype(t);
        return [](const std::vector<float>& v) {
            std::vector<float> in(v.size() + 1);
            std::copy(v.begin(), v.end(), in.begin() + 1);
            std::vector<T> out(v.size() + 1);
            // Calls run() directly, without an image walk in between. The unused element in front
            // is zero-initialised.
            imgt::SweepCopySaturateCast<T, float>().run(out.data() + 1, in.data() + 1,
                                                        static_cast<std::int64_t>(v.size()));
        };
    };
    {
        SCOPED_TRACE("float to unsigned short");
        vexil::test::expectNoTrapBeyondTheRule(edges, narrowRule(static_cast<unsigned short>(0)), narrowRun(static_cast<unsigned short>(0)), one);
    }
    {
        SCOPED_TRACE("float to short");
        vexil::test::expectNoTrapBeyondTheRule(edges, narrowRule(short(0)), narrowRun(short(0)), one);
    }

    const std::vector<FloatPair> pairs = vexil::test::edgeFloatPairs();
    const auto rule = [](float (*op)(float, float)) {
        // The result of op is dropped; the volatile variables inside it keep the operation, and
        // with it the exceptions, from being optimised away.
        return [op](const FloatPair& p) { return raisedBy([&] { op(p.a, p.b); }); };
    };
    // a op= b through the two-image functors, a = b op c through the three-image ones.
    const auto run2 = [](auto f) {
        // The operand vectors are rebuilt from v on each call because run() writes its results
        // into a; v can then be run again unchanged.
        return [f](const std::vector<FloatPair>& v) {
            std::vector<float> a(v.size() + 1), b(v.size() + 1);
            for (std::size_t i = 0; i < v.size(); ++i) {
                a[i + 1] = v[i].a;
                b[i + 1] = v[i].b;
            }
            f.run(a.data() + 1, b.data() + 1, static_cast<std::int64_t>(v.size()));
        };
    };
    const auto run3 = [](auto f) {
        return [f](const std::vector<FloatPair>& v) {
            // Here a is only the target, while b and c take the pair's first and second values.
            std::vector<float> a(v.size() + 3), b(v.size() + 3), c(v.size() + 3);
            for (std::size_t i = 0; i < v.size(); ++i) {
                b[i + 3] = v[i].a;
                c[i + 3] = v[i].b;
            }
            f.run(a.data() + 3, b.data() + 3, c.data() + 3, static_cast<std::int64_t>(v.size()));
        };
    };
    // Each lambda has its own type, so std::function is what lets the five operations share one
    // table and one loop.
    const struct {
        const char* name;
        std::function<int(const FloatPair&)> rule;
        std::function<void(const std::vector<FloatPair>&)> run;
    } ops[] = {
        {"divide", rule(opDivide), run2(imgt::SweepDivideWith())},
        {"inc", rule(opAdd), run2(imgt::SweepInc())},
        {"dec", rule(opSub), run2(imgt::SweepDec())},
        {"sub", rule(opSub), run3(imgt::SweepSub())},
        {"multiply", rule(opMultiply), run3(imgt::SweepMultiply())},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        vexil::test::expectNoTrapBeyondTheRule(pairs, op.rule, op.run, describePair);
    }
}

TEST(ImgtSweep, DivideAndMultiplyFunctors)
{
    ImgF num(3, 1);
    num.at(0, 0) = 6.0f;
    num.at(1, 0) = 1.0f;
    num.at(2, 0) = 0.0f;
    Img16 den(3, 1);
    den.at(0, 0) = 4;
    den.at(1, 0) = 0;
    den.at(2, 0) = 0;
    // The integer denominators are divided as floats: 6 / 4 gives 1.5, 1 / 0 infinity and 0 / 0
    // NaN, where an integer division by zero would be undefined.
    imgt::sweep2(num, den, imgt::SweepDivideWith());
    EXPECT_EQ(1.5f, num.at(0, 0));
    EXPECT_TRUE(std::isinf(num.at(1, 0)));
    EXPECT_TRUE(std::isnan(num.at(2, 0)));

    unsigned short a = 40000;
    // Unlike the saturating copies, this product wraps: 40000 * 3 = 120000, which leaves 54464 in
    // 16 bits.
    imgt::OpMultiplyWith()(a, static_cast<unsigned char>(3));
    EXPECT_EQ(static_cast<unsigned short>(120000 % 65536), a);
}

TEST(ImgtSweep, OlderWalkAppliesAMaskAtAPosition)
{
    Img16 img = makePattern(6, 4);
    imgt::ImageOnPosition<unsigned char> mask;
    mask.assign(2, 2, InitValue<unsigned char>(0, true));
    mask.at(1, 1) = 1;
    // The mask's (0, 0) is laid on image pixel (3, 1), so its single 1 at (1, 1) falls on (4, 2)
    // and keeps 204; the other three pixels are multiplied by 0.
    imgt::sweep(img, mask, imgt::OpMultiplyWith(), Rect(3, 1, 2, 2), PointT<int>(0, 0));
    EXPECT_EQ(0, img.at(3, 1));
    EXPECT_EQ(0, img.at(4, 1));
    EXPECT_EQ(0, img.at(3, 2));
    EXPECT_EQ(204, img.at(4, 2));
    EXPECT_EQ(102, img.at(2, 1)); // outside the region: untouched
    EXPECT_EQ(205, img.at(5, 2));

    // A second image too small for its area grows with zeros to the area's edges.
    Img16 whole(3, 3, InitValue<unsigned short>(5, true));
    Img16 small(2, 1, InitValue<unsigned short>(1, true));
    // The null rectangle stands for the whole 3 x 3 image. Starting at column 1 of small, the area
    // needs 1 + 3 = 4 columns and 3 rows, so small grows from 2 x 1 to 4 x 3.
    imgt::sweep(whole, small, imgt::OpMultiplyWith(), Rect::null(), PointT<int>(1, 0));
    EXPECT_EQ(4, small.w());
    EXPECT_EQ(3, small.h());
    EXPECT_EQ(5, whole.at(0, 0)); // met small's (1, 0), which held 1
    EXPECT_EQ(0, whole.at(1, 0)); // small's (2, 0) is new: 0
    EXPECT_EQ(0, whole.at(2, 2));

    Img16 keep = makePattern(3, 3);
    const std::string text = throwText<imgt::Exception>(
        [&] { imgt::sweep(keep, small, imgt::OpMultiplyWith(), Rect(1, 1, 0, 2), PointT<int>(0, 0)); });
    // A find position of 0 pins the start of the message and leaves what follows open.
    EXPECT_EQ(0u, text.find("Exception: roi1 empty. : ")) << text;
    EXPECT_EQ(101, keep.at(1, 1));
    // Still the width from the growth above: the empty region is refused before the second image
    // is touched.
    EXPECT_EQ(4, small.w());

    // A const image cannot grow.
    const Img16 fixed(2, 2, InitValue<unsigned short>(1, true));
    // The 3 x 3 area does not fit the 2 x 2 image, and growing is the only way the walk could go
    // on.
    EXPECT_THROW(imgt::sweep(keep, fixed, imgt::OpMultiplyWith(), Rect::null(), PointT<int>(0, 0)), imgt::Exception);
}

TEST(ImgtSweep, DataRangeCommonOfByteRanges)
{
    Img16 img(4, 2);
    const auto* d = reinterpret_cast<const unsigned char*>(img.buffer().data());
    const std::size_t bytes = 8 * sizeof(unsigned short);
    struct Case {
        // Byte offsets from the start of the buffer, with end exclusive. That is why -4..0 shares
        // nothing and -4..1 shares one byte.
        std::ptrdiff_t begin, end;
        bool common;
    } cases[] = {
        {0, 0, false},                                          // empty range
        {5, 5, false},                                          // empty range inside
        {-4, 0, false},                                         // ends at the first byte
        {-4, 1, true},                                          // reaches the first byte
        {static_cast<std::ptrdiff_t>(bytes) - 1, static_cast<std::ptrdiff_t>(bytes) + 3, true}, // last byte
        {static_cast<std::ptrdiff_t>(bytes), static_cast<std::ptrdiff_t>(bytes) + 3, false},    // just after
        {-2, static_cast<std::ptrdiff_t>(bytes) + 2, true},     // encloses the buffer
    };
    std::vector<unsigned char> around(bytes + 64);
    for (const Case& c : cases) {
        // Addresses only, never dereferenced.
        const auto b = reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(d) + c.begin);
        const auto e = reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(d) + c.end);
        EXPECT_EQ(c.common, img.isDataRangeCommon(b, e)) << c.begin << ".." << c.end;
    }
    // An image without pixels has no bytes to share, even with a real, non-empty range.
    EXPECT_FALSE(Img16().isDataRangeCommon(around.data(), around.data() + around.size()));
}
