/*
 * Checks the pixel operations of imgt::filter: range scaling, logarithm, inversions, thresholds
 * and the spreading of a value in a vector. Small inputs become one-row images through rowOf, go
 * through an operation and come back through valuesOf to be compared with a literal list. Larger
 * images hold every value of the pixel type, so that big regions can be compared with a formula or
 * with the same map over smaller regions. Other tests look at the target itself: how it grows,
 * which pixels it keeps, what happens when it is also the source, and that refused arguments leave
 * it alone.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "../RaiseText.h"
#include "imgt/filter/filter.h"
#include "imgt/filter/threshold.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using P = imgt::PointT<int>;
using U16 = unsigned short;
namespace flt = imgt::filter;

// 1 x n image of the values.
template <typename T>
ImageT2<T> rowOf(const std::vector<T>& v)
{
    ImageT2<T> img(static_cast<unsigned long>(v.size()), 1);
    for (std::size_t i = 0; i < v.size(); ++i)
        img.at(i) = v[i];
    return img;
}

// Reads the pixels row by row into a vector, so comparing with an expected list also checks the
// pixel count.
template <typename T>
std::vector<T> valuesOf(const ImageT2<T>& img)
{
    return std::vector<T>(img.begin(), img.end());
}

TEST(ScaleTo, LinearAndGammaCurves)
{
    struct Case {
        double gamma;
        std::vector<U16> expected; // of 0, 50, 100, 150
    };
    // Gamma 2 takes the relative position to the power 1/2: 50 lies at 0.5 of the range, the root
    // is 0.7071, and times 1000 that gives 707. Gamma 0, 1 and a value right next to 1 must all
    // give the straight line, where 50 becomes 500.
    const Case cases[] = {
        {1.0, {0, 500, 1000, 1000}},
        {0.0, {0, 500, 1000, 1000}},
        {1.0 + 1e-9, {0, 500, 1000, 1000}},
        {2.0, {0, 707, 1000, 1000}},
    };
    const ImageT2<U16> src = rowOf<U16>({0, 50, 100, 150});
    for (const Case& c : cases) {
        ImageT2<U16> tgt;
        flt::scaleTo<U16, U16>(src, tgt, 0, 100, 0, 1000, c.gamma, P(0, 0), Rect::null());
        EXPECT_EQ(c.expected, valuesOf(tgt)) << "gamma " << c.gamma;
    }

    // Equal source bounds: below -> tgtMin, above -> tgtMax, equal -> tgtMin.
    ImageT2<unsigned char> out8;
    flt::scaleTo<U16, unsigned char>(rowOf<U16>({9, 10, 11}), out8, 10, 10, 20, 200, 1.0, P(0, 0), Rect::null());
    EXPECT_EQ((std::vector<unsigned char>{20, 20, 200}), valuesOf(out8));

    // Float source; values beyond the range go to its ends.
    ImageT2<U16> fromFloat;
    // 0.25 lies a quarter of the way through the source range: 100 + 0.25 * 400 = 200.
    flt::scaleTo<float, U16>(rowOf<float>({-1.f, 0.25f, 2.f}), fromFloat, 0.f, 1.f, 100, 500, 1.0, P(0, 0),
                             Rect::null());
    EXPECT_EQ((std::vector<U16>{100, 200, 500}), valuesOf(fromFloat));
}

TEST(ScaleTo, LargeRegionsMapLikeTheFormula)
{
    // Enough pixels for every 16-bit value, and for the whole-region shortcut.
    ImageT2<U16> src(600, 500);
    // 7 shares no factor with 65536, so i * 7 cut to 16 bits passes through all 65536 values
    // before it repeats. The 300000 pixels hold each value at least four times.
    for (int i = 0; i < 600 * 500; ++i)
        src.at(static_cast<unsigned long>(i)) = static_cast<U16>(i * 7);
    struct Case {
        U16 srcMin, srcMax, tgtMin, tgtMax;
    };
    const Case cases[] = {{100, 4000, 0, 65535}, {0, 65535, 1000, 2000}, {300, 300, 5, 60000}, {17, 60001, 9, 9}};
    for (const Case& c : cases) {
        ImageT2<U16> tgt;
        flt::scaleTo<U16, U16>(src, tgt, c.srcMin, c.srcMax, c.tgtMin, c.tgtMax, 1.0, P(0, 0), Rect::null());
        // Equal source bounds would divide by zero. With scale 0 the only value inside that range,
        // 300, is expected at tgtMin.
        const double scale = c.srcMin == c.srcMax ? 0.0 : (double(c.tgtMax) - c.tgtMin) / (c.srcMax - c.srcMin);
        int bad = 0;
        for (int i = 0; i < 600 * 500 && bad < 3; ++i) {
            const U16 v = src.at(static_cast<unsigned long>(i));
            const double y = (int(v) - int(c.srcMin)) * scale + c.tgtMin;
            // Adding 0.5 before the cast rounds to the nearest integer: in the first case the
            // scale is 65535 / 3900 = 16.80, so 101 gives 16.80 and 17 is expected.
            const U16 expected = v < c.srcMin   ? c.tgtMin
                                 : v > c.srcMax ? c.tgtMax
                                                : static_cast<U16>(std::min(std::max(y, 0.0), 65535.0) + 0.5);
            if (tgt.at(static_cast<unsigned long>(i)) != expected) {
                ++bad;
                ADD_FAILURE() << "value " << v << ": " << tgt.at(static_cast<unsigned long>(i)) << " != " << expected;
            }
        }
    }
}

// Every 16-bit value once (or every 8-bit value 256 times), row by row.
template <typename S>
ImageT2<S> everyValue()
{
    ImageT2<S> img(256, 256);
    // For short the cast turns 32768 to 65535 into -32768 to -1, so negative inputs are covered as
    // well.
    for (unsigned i = 0; i < 65536; ++i)
        img.at(i) = static_cast<S>(sizeof(S) == 1 ? i % 256 : i);
    return img;
}

// The map of the whole image (one region: through a table) against the same map in strips
// too small for a table (per pixel): equal bits for every input value.
template <typename S, typename T, typename Map>
void expectTableLikeFormula(const char* what, Map map)
{
    const ImageT2<S> src = everyValue<S>();
    ImageT2<T> whole;
    map(src, whole, Rect::null(), P(0, 0));
    ImageT2<T> strips(256, 256);
    // The strips have 65280 and 256 pixels and together cover the target, so what it held at the
    // start does not matter.
    map(src, strips, Rect(0, 0, 256, 255), P(0, 0));
    map(src, strips, Rect(0, 255, 256, 1), P(0, 255));
    ASSERT_EQ(whole.w(), 256) << what;
    // Comparing bytes tells 0 from -0 and accepts a NaN with the same bits, neither of which ==
    // would do.
    for (unsigned i = 0; i < 65536; ++i)
        if (std::memcmp(&whole.at(i), &strips.at(i), sizeof(T)) != 0) {
            // The unary plus makes unsigned char an int, so the message shows numbers and not
            // characters.
            ADD_FAILURE() << what << ": value " << +src.at(i) << " gives " << +whole.at(i) << " instead of "
                          << +strips.at(i);
            return;
        }
}

TEST(ValueMaps, TablesGiveThePerPixelResultForEveryValue)
{
    for (double gamma : {1.0, 2.0, 0.45, 3.3}) {
        expectTableLikeFormula<U16, U16>("scaleTo u16", [gamma](auto& s, auto& t, const Rect& r, P p) {
            flt::scaleTo<U16, U16>(s, t, 100, 40000, 7, 65000, gamma, p, r);
        });
        expectTableLikeFormula<U16, unsigned char>("scaleTo u16 -> u8", [gamma](auto& s, auto& t, const Rect& r, P p) {
            flt::scaleTo<U16, unsigned char>(s, t, 0, 4095, 0, 255, gamma, p, r);
        });
        expectTableLikeFormula<short, U16>("scaleTo short", [gamma](auto& s, auto& t, const Rect& r, P p) {
            flt::scaleTo<short, U16>(s, t, -1000, 30000, 0, 65535, gamma, p, r);
        });
        expectTableLikeFormula<unsigned char, unsigned char>("scaleTo u8", [gamma](auto& s, auto& t, const Rect& r,
                                                                                   P p) {
            // Equal target bounds: inputs inside and outside 10..200 must all become 255.
            flt::scaleTo<unsigned char, unsigned char>(s, t, 10, 200, 255, 255, gamma, p, r);
        });
    }
    expectTableLikeFormula<U16, float>("logTo u16", [](auto& s, auto& t, const Rect& r, P p) {
        flt::logTo<U16, float>(s, t, p, r);
    });
    expectTableLikeFormula<short, double>("logTo short", [](auto& s, auto& t, const Rect& r, P p) {
        flt::logTo<short, double>(s, t, p, r);
    });
}

TEST(ScaleTo, InvalidRangeLeavesTheTargetAlone)
{
    const ImageT2<U16> src = rowOf<U16>({1, 2, 3});
    ImageT2<U16> tgt(2, 2, InitValue<U16>(9, true));
    // Placing three pixels at (5, 5) would grow the target to 8 x 6. That it stays 2 x 2 and still
    // holds 9 shows that the range is checked before the target is touched.
    EXPECT_EQ("Invalid arg. srcMax:5, srcMin:10, tgtMax:100, tgtMin:0.",
              raisedMessage([&] { flt::scaleTo<U16, U16>(src, tgt, 10, 5, 0, 100, 1.0, P(5, 5), Rect::null()); }));
    EXPECT_EQ(2, tgt.w());
    EXPECT_EQ(2, tgt.h());
    EXPECT_EQ(9, tgt.at(1, 1));
    ImageT2<U16> ft;
    // Here the target range is reversed. With a float source the message prints all four bounds as
    // floating point, the integer target bounds included.
    EXPECT_EQ("Invalid arg. srcMax:1.000000, srcMin:0.000000, tgtMax:0.000000, tgtMin:10.000000.",
              raisedMessage([&] {
                  flt::scaleTo<float, U16>(rowOf<float>({1.f}), ft, 0.f, 1.f, 10, 0, 1.0, P(0, 0), Rect::null());
              }));
}

TEST(SinglePixelOps, TargetGrowsAndKeepsItsOldPixels)
{
    ImageT2<U16> src(4, 4, InitValue<U16>(1, true));
    ImageT2<U16> empty;
    // 4 x 4 pixels at (3, 2) need 3 + 4 = 7 columns and 2 + 4 = 6 rows. Written pixels hold 5 - 1
    // = 4, and the new ones outside the written area hold 0.
    flt::invertUnsigned<U16, U16>(src, empty, 5, P(3, 2), Rect::null());
    ASSERT_EQ(7, empty.w());
    ASSERT_EQ(6, empty.h());
    EXPECT_EQ(0, empty.at(2, 2));
    EXPECT_EQ(4, empty.at(3, 2));
    EXPECT_EQ(4, empty.at(6, 5));
    EXPECT_EQ(0, empty.at(0, 5));

    ImageT2<U16> small(2, 2, InitValue<U16>(8, true));
    // The target grows from 2 x 2 to 3 x 3: (0, 0) keeps its old 8, (2, 2) is written, and (2, 0)
    // is new but not written, so it is 0.
    flt::invertUnsigned<U16, U16>(src, small, 5, P(1, 1), Rect(0, 0, 2, 2));
    ASSERT_EQ(3, small.w());
    EXPECT_EQ(8, small.at(0, 0));
    EXPECT_EQ(4, small.at(2, 2));
    EXPECT_EQ(0, small.at(2, 0));

    ImageT2<U16> t;
    // Growth goes only to the right and down, so a negative position is refused.
    const std::string msg = raisedMessage([&] { flt::invertUnsigned<U16, U16>(src, t, 5, P(-1, 0), Rect::null()); });
    EXPECT_EQ(0u, msg.find("Img2: ")) << msg;
    EXPECT_NE(std::string::npos, msg.find("does not contain x,y: -1,0, w,h: 4,4.")) << msg;
    EXPECT_THROW((flt::invertUnsigned<U16, U16>(ImageT2<U16>(), t, 5, P(0, 0), Rect::null())), std::runtime_error);
}

TEST(SinglePixelOps, ValueRules)
{
    ImageT2<U16> t;
    // 4095 - 5000 is held at 0 and does not wrap around.
    flt::invertUnsigned<U16, U16>(rowOf<U16>({5000, 95, 4095}), t, 4095, P(0, 0), Rect::null());
    EXPECT_EQ((std::vector<U16>{0, 4000, 0}), valuesOf(t));

    // Each value is first held within 100..900 and then gives 4095 - (v - 100): 500 becomes 3695,
    // while 900 and 1000 both become 3295.
    flt::invertClipped<U16, U16>(rowOf<U16>({50, 100, 500, 900, 1000}), t, 100, 900, 4095, P(0, 0), Rect::null());
    EXPECT_EQ((std::vector<U16>{4095, 4095, 3695, 3295, 3295}), valuesOf(t));
    // A top below the clip range holds results at 0 instead of wrapping.
    t.clear();
    // 850 would give 500 - 750 = -250. The target is cleared first because an operation does not
    // shrink it: two of the five earlier pixels would remain behind the three new ones.
    flt::invertClipped<U16, U16>(rowOf<U16>({100, 850, 1000}), t, 100, 900, 500, P(0, 0), Rect::null());
    EXPECT_EQ((std::vector<U16>{500, 0, 0}), valuesOf(t));

    ImageT2<U16> grown;
    EXPECT_EQ("Invalid clipLow/high: 900/100.", raisedMessage([&] {
                  flt::invertClipped<U16, U16>(rowOf<U16>({1, 2}), grown, 900, 100, 4095, P(0, 0), Rect::null());
              }));

    t.clear();
    // The values are mirrored within the range found in the data: 10 + 20 - 15 = 15. If all are
    // equal, 7 + 7 - 7 leaves them as they are.
    flt::invert<U16, U16>(rowOf<U16>({10, 20, 15}), t, P(0, 0), Rect::null());
    EXPECT_EQ((std::vector<U16>{20, 10, 15}), valuesOf(t));
    t.clear();
    flt::invert<U16, U16>(rowOf<U16>({7, 7}), t, P(0, 0), Rect::null());
    EXPECT_EQ((std::vector<U16>{7, 7}), valuesOf(t));

    ImageT2<float> logs;
    flt::logTo<float, float>(rowOf<float>({0.f, -5.f, 1.f, std::exp(2.f), NAN}), logs, P(0, 0), Rect::null());
    // Zero, negative values and NaN all give FLT_MIN, which is 2 to the power -126, so none of
    // them puts an infinity or a NaN into the target.
    EXPECT_EQ(std::ldexp(1.0f, -126), logs.at(0));
    EXPECT_EQ(FLT_MIN, logs.at(1));
    EXPECT_EQ(0.f, logs.at(2));
    EXPECT_NEAR(2.f, logs.at(3), 1e-6);
    EXPECT_EQ(FLT_MIN, logs.at(4));
}

TEST(SinglePixelOps, ShiftWithinOneImageReadsOldValues)
{
    // Right (and down) of the source the forward walk would overtake unread pixels.
    ImageT2<U16> img(4, 2);
    for (int i = 0; i < 8; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<U16>(i + 1);
    // No 16-bit value exceeds 65535, so this threshold acts as a plain copy, one column to the
    // right. Reading back written pixels would fill the first row with 1s.
    flt::thresholdHigh<U16, U16>(img, img, 65535, 0, Rect(0, 0, 3, 2), P(1, 0));
    EXPECT_EQ((std::vector<U16>{1, 1, 2, 3, 5, 5, 6, 7}), valuesOf(img));

    ImageT2<U16> col(1, 4);
    for (int i = 0; i < 4; ++i)
        col.at(static_cast<unsigned long>(i)) = static_cast<U16>(10 * (i + 1));
    // 10, 20 and 30 land one row lower as 90, 80 and 70. Reading back the new 90 would put 10 in
    // the third row instead of 80.
    flt::invertUnsigned<U16, U16>(col, col, 100, P(0, 1), Rect(0, 0, 1, 3));
    EXPECT_EQ((std::vector<U16>{10, 90, 80, 70}), valuesOf(col));

    // Left of the source, and in place.
    ImageT2<U16> left = rowOf<U16>({1, 2, 3, 4});
    // Only values strictly above 2 are replaced, so 2 stays while 3 and 4 become 0. The last pixel
    // is read but not written and keeps its 4.
    flt::thresholdHigh<U16, U16>(left, left, 2, 0, Rect(1, 0, 3, 1), P(0, 0));
    EXPECT_EQ((std::vector<U16>{2, 0, 0, 4}), valuesOf(left));
}

TEST(Thresholds, InPlaceOverRoi)
{
    ImageT2<U16> img = rowOf<U16>({4094, 4095, 4096, 5000});
    flt::thresholdHigh<U16>(img, 4095, 4095, Rect::null());
    EXPECT_EQ((std::vector<U16>{4094, 4095, 4095, 4095}), valuesOf(img));

    ImageT2<unsigned char> low = rowOf<unsigned char>({1, 2, 3, 1});
    // The region ends before the last pixel, which therefore stays 1 although it is below the
    // threshold.
    flt::thresholdLow<unsigned char>(low, 2, 9, Rect(0, 0, 3, 1));
    EXPECT_EQ((std::vector<unsigned char>{9, 2, 3, 1}), valuesOf(low));

    // The region would reach column 4 of a row that ends at column 3. It is refused before any
    // pixel changes.
    EXPECT_THROW(flt::thresholdHigh<U16>(img, 1, 1, Rect(2, 0, 3, 1)), std::runtime_error);
    EXPECT_EQ((std::vector<U16>{4094, 4095, 4095, 4095}), valuesOf(img));
}

TEST(DilateValue, WindowCutAtTheEnds)
{
    struct Case {
        std::vector<int> in;
        int radius;
        std::vector<int> out;
    };
    // An entry becomes 9 if a 9 lies at most radius places away. In the third case index 2 reaches
    // the 9 at index 4 and changes; index 1 reaches only index 3 and stays.
    const Case cases[] = {
        {{0, 9, 0, 0}, 0, {0, 9, 0, 0}},
        {{0, 9, 0, 0}, 1, {9, 9, 9, 0}},
        {{1, 1, 1, 1, 9}, 2, {1, 1, 9, 9, 9}},
        {{}, 2, {}},
    };
    for (const Case& c : cases) {
        // The six old entries show that the result takes the length of the input, down to an empty
        // one.
        std::vector<int> out{5, 5, 5, 5, 5, 5};
        flt::dilateValue(c.in, out, c.radius, 9);
        EXPECT_EQ(c.out, out);
    }
    std::vector<int> same{0, 9, 0, 0};
    // With one vector as input and output, the 9 newly written at index 2 must not spread on to
    // index 3.
    flt::dilateValue(same, same, 1, 9);
    EXPECT_EQ((std::vector<int>{9, 9, 9, 0}), same);
}

} // namespace
