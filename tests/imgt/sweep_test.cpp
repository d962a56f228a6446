#include "imgt/sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<T>(100 * y + x);
    return img;
}

// Records the values it sees.
struct Collect {
    std::vector<int> seen;
    template <typename... V>
    void operator()(V&... v)
    {
        int s = 0;
        ((s = s * 10000 + static_cast<int>(v)), ...);
        seen.push_back(s);
    }
};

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
    EXPECT_EQ(4, a.width);
    EXPECT_EQ(6, a.gap);
    EXPECT_EQ(img.origin() + 10 + 4, a.end);

    const Img16 compact(5, 3);
    const auto c = compact.getSweepArgsContinuous();
    EXPECT_EQ(15, c.width);
    EXPECT_EQ(compact.origin() + 15, c.end);

    const Img16 empty;
    EXPECT_EQ(empty.origin(), empty.getSweepArgs().end);

    // 2^32 pixels: counts must not wrap in 32 bits. Wrapped, never read.
    unsigned char pixel = 0;
    const ImageT2<unsigned char> huge(&pixel, 65536, 65536, imgt::ByReference);
    const auto h = huge.getSweepArgsContinuous();
    EXPECT_EQ(std::int64_t(1) << 32, h.width);
    EXPECT_EQ(std::uintptr_t(1) << 32,
              reinterpret_cast<std::uintptr_t>(h.end) - reinterpret_cast<std::uintptr_t>(huge.origin()));
}

TEST(ImgtSweep, OneImageStepsVisitTheSamePixelsInAnyLayout)
{
    const std::vector<int> expected = {0, 2, 4, 200, 202, 204, 400, 402, 404};
    Img16 compact = makePattern(5, 5);
    EXPECT_EQ(expected, imgt::sweep2(compact, Collect(), 2, 2).seen);

    // The same 5x5 view inside a 7-wide buffer: rows restart at their first pixel.
    Img16 wide = makePattern(7, 5);
    wide.cropView(Rect(0, 0, 5, 5));
    EXPECT_EQ(expected, imgt::sweep2(wide, Collect(), 2, 2).seen);

    // Steps of 1 over a gapped view: every view pixel once, row by row.
    Img16 gapped = makePattern(6, 4);
    gapped.cropView(Rect(1, 1, 3, 2));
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
    a.cropView(Rect(1, 0, 4, 3));
    const Img16 b = makePattern(4, 3);
    const Collect c = imgt::sweep2(a, b, Collect());
    ASSERT_EQ(12u, c.seen.size());
    EXPECT_EQ(1 * 10000 + 0, c.seen[0]);
    EXPECT_EQ(204 * 10000 + 203, c.seen[11]);

    Img16 d(4, 3, InitValue<unsigned short>(0, true));
    const Img16 e = makePattern(4, 3);
    imgt::sweep2(d, a, e, [](unsigned short& x, unsigned short& y, const unsigned short& z) {
        x = static_cast<unsigned short>(y - z);
    });
    for (unsigned short v : d)
        EXPECT_EQ(1, v);
}

TEST(ImgtSweep, SizeMismatchIsRefusedBeforeWriting)
{
    Img16 a(4, 3, InitValue<unsigned short>(5, true));
    const Img16 b(4, 4, InitValue<unsigned short>(9, true));
    auto fill = [](unsigned short& x, const unsigned short& y) { x = y; };
    EXPECT_EQ("Fails: [img1.dims() == img2.dims()] View dims mismatch: 4, 3 vs 4, 4",
              withoutLocation(throwText<std::invalid_argument>([&] { imgt::sweep2(a, b, fill); })));
    for (unsigned short v : a)
        ASSERT_EQ(5, v);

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
    EXPECT_TRUE(imgt::sweep2(w0, h0, Collect()).seen.empty());
    EXPECT_THROW(imgt::sweep2(w0, a, Collect()), std::invalid_argument);
}

TEST(ImgtSweep, SaturatingConversionTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(65535, (sat<unsigned short>(70000.0f)));
    EXPECT_EQ(0, (sat<unsigned short>(-3.2f)));
    EXPECT_EQ(3, (sat<unsigned short>(2.5f)));
    EXPECT_EQ(65535, (sat<unsigned short>(65534.6f)));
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
    EXPECT_EQ(8388610, (sat<int>(8388609.0f))); // the half is added in single precision
    EXPECT_EQ(4294967295u, (sat<unsigned int>(5.0e9f)));
    EXPECT_EQ(4294967040u, (sat<unsigned int>(4294967040.0f)));
    EXPECT_EQ(0u, (sat<unsigned int>(-0.4f)));
    EXPECT_EQ(std::numeric_limits<long long>::max(), (sat<long long>(1.0e19f)));
    EXPECT_EQ(std::numeric_limits<unsigned long long>::max(), (sat<unsigned long long>(nan)));
    EXPECT_EQ(std::numeric_limits<float>::infinity(), (sat<float>(1.0e300)));
    EXPECT_EQ(16777216.0f, (sat<float>(16777217)));
    EXPECT_EQ(0.1f, (sat<float>(0.1)));
    // Between integers: clamped; widening keeps the value.
    EXPECT_EQ(65535, (sat<unsigned short>(70000)));
    EXPECT_EQ(0, (sat<unsigned short>(-5)));
    EXPECT_EQ(65535, (sat<int>(static_cast<unsigned short>(65535))));
    EXPECT_EQ(200, (sat<unsigned short>(static_cast<unsigned char>(200))));
}

namespace {

// Equal bits, or both NaN (vector units may pass on either operand's NaN).
bool sameFloat(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Floats at every edge of the narrowing rules (NaN, infinities, signed zeros, halves, both ends of
// both 16-bit ranges and beyond), then seeded values over both ranges with quarters and halves.
std::vector<float> edgeFloats()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {70000.0f, -3.2f,    2.5f,     65534.6f,  nan,       -0.0f,     65535.4f, 0.49f,
                            1e30f,    -1e30f,   0.5f,     32767.5f,  32768.5f,  1.5f,      7.0f,     -0.6f,
                            65535.0f, inf,      -inf,     -32768.5f, -32768.4f, -32769.0f, 32767.4f, -0.5f,
                            -1.5f,    -2.5f,    65535.5f, 65536.0f,  1e-40f,    -1e-40f,   0.0f,     0.49999997f};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> whole(-70000, 70000);
    while (v.size() < 301)
        v.push_back(static_cast<float>(whole(rng)) + 0.25f * static_cast<float>(rng() % 4));
    return v;
}

// Runs of every length from one pixel to several vector steps, each starting anywhere in its row.
template <typename T, typename U>
void expectRunsConvertLikePixels(const ImageT2<U>& src)
{
    for (int n : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, src.w() - 5}) {
        const ImageT2<U> part(src, Rect(src.w() - n - (n % 5), 0, n, src.h()));
        ImageT2<T> out(static_cast<unsigned long>(n), static_cast<unsigned long>(src.h()));
        imgt::sweep2(out, part, imgt::SweepCopySaturateCast<T, U>());
        for (int y = 0; y < src.h(); ++y)
            for (int x = 0; x < n; ++x)
                ASSERT_EQ((sat<T>(part.at(x, y))), out.at(x, y)) << part.at(x, y) << " at " << x << ", " << n;
    }
}

} // namespace

TEST(ImgtSweep, RunsOfManyPixelsConvertLikeSinglePixels)
{
    const std::vector<float> values = edgeFloats();
    ImgF floats(static_cast<unsigned long>(values.size()), 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        floats.at(i, 0) = values[i];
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
    s16.at(0, 0) = -32768;
    vexil::test::forEachVectorWidth([&] {
        expectRunsConvertLikePixels<unsigned short>(floats);
        expectRunsConvertLikePixels<short>(floats);
        expectRunsConvertLikePixels<float>(u16);
        expectRunsConvertLikePixels<float>(s16);
    });
    // The rounding at the halves, as documented.
    Img16 out(static_cast<unsigned long>(values.size()), 2);
    imgt::sweep2(out, floats, imgt::SweepCopySaturateCast<unsigned short, float>());
    EXPECT_EQ(32768, out.at(11, 0));
    EXPECT_EQ(32769, out.at(12, 0));
}

// The float arithmetic of the functors over runs of many lengths, also in place: the per-pixel
// results, bit for bit, at every vector width.
TEST(ImgtSweep, FloatArithmeticRunsGiveThePerPixelResults)
{
    const std::vector<float> values = edgeFloats();
    const int w = static_cast<int>(values.size());
    ImgF a(w, 1), b(w, 1);
    for (int i = 0; i < w; ++i) {
        a.at(i, 0) = values[static_cast<std::size_t>(i)];
        b.at(i, 0) = values[static_cast<std::size_t>((i * 7 + 3) % w)];
    }
    b.at(5, 0) = 0.0f;
    b.at(6, 0) = -0.0f;
    const auto expectEach = [&](const ImgF& got, auto rule) {
        for (int i = 0; i < got.w(); ++i)
            ASSERT_TRUE(sameFloat(rule(i), got.at(i, 0))) << i << ": " << rule(i) << " vs " << got.at(i, 0);
    };
    vexil::test::forEachVectorWidth([&] {
        for (int n : {1, 7, 16, 17, 33, 64, 65, w - 3}) {
            SCOPED_TRACE(n);
            const ImgF pa(a, Rect(3, 0, n, 1)), pb(b, Rect(0, 0, n, 1));
            const auto run2 = [&](auto f) {
                ImgF out = pa.cloneView();
                imgt::sweep2(out, pb, f);
                return out;
            };
            const auto run3 = [&](auto f) {
                ImgF out(n, 1);
                imgt::sweep2(out, pa, pb, f);
                return out;
            };
            const auto pixel = [&](auto f, int i) {
                float x = pa.at(i, 0);
                f(x, pb.at(i, 0));
                return x;
            };
            expectEach(run2(imgt::SweepDivideWith()), [&](int i) { return pixel(imgt::SweepDivideWith(), i); });
            expectEach(run2(imgt::SweepInc()), [&](int i) { return pixel(imgt::SweepInc(), i); });
            expectEach(run2(imgt::SweepDec()), [&](int i) { return pixel(imgt::SweepDec(), i); });
            expectEach(run3(imgt::SweepSub()), [&](int i) { return pa.at(i, 0) - pb.at(i, 0); });
            expectEach(run3(imgt::SweepMultiply()), [&](int i) { return pa.at(i, 0) * pb.at(i, 0); });
            // In place: the target is also an operand.
            ImgF self = pa.cloneView();
            imgt::sweep2(self, self, imgt::SweepDivideWith());
            expectEach(self, [&](int i) { return pa.at(i, 0) / pa.at(i, 0); });
            self = pa.cloneView();
            imgt::sweep2(self, self, pb, imgt::SweepSub());
            expectEach(self, [&](int i) { return pa.at(i, 0) - pb.at(i, 0); });
        }
    });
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
    imgt::sweep2(num, den, imgt::SweepDivideWith());
    EXPECT_EQ(1.5f, num.at(0, 0));
    EXPECT_TRUE(std::isinf(num.at(1, 0)));
    EXPECT_TRUE(std::isnan(num.at(2, 0)));

    unsigned short a = 40000;
    imgt::OpMultiplyWith()(a, static_cast<unsigned char>(3));
    EXPECT_EQ(static_cast<unsigned short>(120000 % 65536), a);
}

TEST(ImgtSweep, OlderWalkAppliesAMaskAtAPosition)
{
    Img16 img = makePattern(6, 4);
    imgt::ImageOnPosition<unsigned char> mask;
    mask.assign(2, 2, InitValue<unsigned char>(0, true));
    mask.at(1, 1) = 1;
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
    imgt::sweep(whole, small, imgt::OpMultiplyWith(), Rect::null(), PointT<int>(1, 0));
    EXPECT_EQ(4, small.w());
    EXPECT_EQ(3, small.h());
    EXPECT_EQ(5, whole.at(0, 0)); // met small's (1, 0), which held 1
    EXPECT_EQ(0, whole.at(1, 0)); // small's (2, 0) is new: 0
    EXPECT_EQ(0, whole.at(2, 2));

    Img16 keep = makePattern(3, 3);
    const std::string text = throwText<imgt::Exception>(
        [&] { imgt::sweep(keep, small, imgt::OpMultiplyWith(), Rect(1, 1, 0, 2), PointT<int>(0, 0)); });
    EXPECT_EQ(0u, text.find("Exception: roi1 empty. : ")) << text;
    EXPECT_EQ(101, keep.at(1, 1));
    EXPECT_EQ(4, small.w());

    // A const image cannot grow.
    const Img16 fixed(2, 2, InitValue<unsigned short>(1, true));
    EXPECT_THROW(imgt::sweep(keep, fixed, imgt::OpMultiplyWith(), Rect::null(), PointT<int>(0, 0)), imgt::Exception);
}

TEST(ImgtSweep, DataRangeCommonOfByteRanges)
{
    Img16 img(4, 2);
    const auto* d = reinterpret_cast<const unsigned char*>(img.buffer().data());
    const std::size_t bytes = 8 * sizeof(unsigned short);
    struct Case {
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
    EXPECT_FALSE(Img16().isDataRangeCommon(around.data(), around.data() + around.size()));
}
