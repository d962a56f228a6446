/*
 * Checks the image pyramid, the gain functions applied while it is rebuilt, and the 2 x 2 peak
 * filter. downsampleFrom splits an image into levels, and upsampleFromTop joins them again with
 * one pair of gains per level, so gains of 1 must return the source. The gain functions and the
 * filter each have a rule for a single pixel and a faster path for whole rows. The tests take the
 * pixel rule as the reference and demand the same bits from the fast path at every vector width,
 * for ordinary and for edge values, and no floating-point exception that the rule does not raise
 * itself.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../ThrowText.h"
#include "imgt/filter/imagePyramid.h"
#include "imgt/filter/pixelPeakFilter2x2.h"
#include "imgt/filter/pyramidGainCalculatorAsymm.h"
#include "support/FloatEdges.h"
#include "support/VectorWidths.h"

namespace {

using imgt::ImageT2;
using imgt::Size;
using Pyramid = imgt::filter::ImagePyramid<float, float>;
using Calc = imgt::filter::PyramidGainCalculatorAsymm<float, float>;
using TwoLinear = imgt::filter::GainFuncTwoLinear<float>;
using Gain = Calc::Gain;

TwoLinear twoLinear(double g1, float range1, double g2)
{
    TwoLinear g;
    g.g1 = g1;
    g.g2 = g2;
    g.range1 = range1;
    // The value at the breakpoint is stored apart from the slope and must agree with it: slope 1
    // and range 50 give 50. Changing g1 or range1 later means setting this again.
    g.valueAtRange1 = static_cast<float>(static_cast<double>(range1) * g1);
    return g;
}

// Slope 1 on both sides of the breakpoint, for positive and negative details, adds each detail
// unchanged. n must be at least the number of levels of the pyramid it is used on.
Calc unityCalc(std::size_t n)
{
    Calc c;
    c.levels.assign(n, Gain{twoLinear(1, 50, 1), twoLinear(1, 50, 1)});
    return c;
}

ImageT2<float> noise(int w, int h, unsigned seed)
{
    ImageT2<float> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // A seed given by the caller makes each image repeatable.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(0.0f, 4000.0f);
    for (float& p : img)
        p = d(gen);
    return img;
}

} // namespace

TEST(ImagePyramid, LevelDims)
{
    const Pyramid p;
    // Each level halves the size and rounds up, until both sides are 1: 500, 250, 125, 63 for the
    // height. The width takes 10 halvings from 1000 to 1, which makes 11 levels. A side that has
    // reached 1 stays there while the other goes on.
    const std::vector<Size> d = p.calcLevelDims(Size{1000, 500});
    ASSERT_EQ(d.size(), 11u);
    EXPECT_EQ(d[3], (Size{125, 63}));
    EXPECT_EQ(d[9], (Size{2, 1}));
    EXPECT_EQ(d[10], (Size{1, 1}));
    EXPECT_EQ(p.calcLevelDims(Size{2, 1}), (std::vector<Size>{{2, 1}, {1, 1}}));
    EXPECT_EQ(p.calcLevelDims(Size{1, 1}), (std::vector<Size>{{1, 1}}));
    // An empty image has no levels at all, not one level of size 0.
    EXPECT_TRUE(p.calcLevelDims(Size{0, 7}).empty());

    Pyramid none;
    none.downsampleFrom(ImageT2<float>(0, 3));
    EXPECT_TRUE(none.levels.empty());
}

TEST(ImagePyramid, UnityGainsRebuildTheSourceAndShareItsPixels)
{
    const ImageT2<float> src = noise(37, 21, 7);
    Pyramid p;
    p.downsampleFrom(src);
    // 37 goes through 19, 10, 5, 3 and 2 to 1, which makes seven levels.
    ASSERT_EQ(p.levels.size(), 7u);
    EXPECT_EQ(p.levels[0].base.origin(), src.origin());
    // The top level has no smaller level to differ from, so it holds no detail image.
    EXPECT_TRUE(p.levels.back().diff.isEmpty());
    EXPECT_EQ(p.levels[1].diff.view().dims(), (Size{19, 11}));

    // The return value is the number of joins, one fewer than the number of levels.
    EXPECT_EQ(p.upsampleFromTop(unityCalc(7)), 6);
    const ImageT2<float>& out = p.levels[0].result;
    ASSERT_EQ(out.view().dims(), src.view().dims());
    for (int y = 0; y < src.h(); ++y)
        for (int x = 0; x < src.w(); ++x)
            ASSERT_NEAR(out.at(x, y), src.at(x, y), 2e-3) << x << "," << y;

    // One level: nothing to rebuild, the result is the source itself.
    const ImageT2<float> one = noise(1, 1, 3);
    Pyramid q;
    q.downsampleFrom(one);
    EXPECT_EQ(q.upsampleFromTop(unityCalc(1)), 0);
    EXPECT_EQ(q.levels[0].result.origin(), one.origin());

    // Too few calculator levels for the pyramid.
    p.downsampleFrom(src);
    // Three gain pairs cannot serve seven levels; the call throws and does not reuse the last
    // pair.
    EXPECT_THROW(p.upsampleFromTop(unityCalc(3)), std::out_of_range);
}

TEST(GainFuncAsymm, PerPixelGain)
{
    // Above the breakpoint the second slope applies to the rest only: 100 adds 50 * 1 + 50 * 0.4 =
    // 70. Negative details use the second function in the same way, mirrored.
    const Gain g{twoLinear(1, 50, 0.4), twoLinear(1, 50, 0.4)};
    // Without a breakpoint the first slope holds for any size: 1e6 * 0.5 = 5e5, and the second
    // slope of 3 has no effect.
    const Gain flat{twoLinear(0.5, TwoLinear::noRange(), 3), twoLinear(0.25, TwoLinear::noRange(), 3)};
    const struct {
        const Gain* gain;
        float w;
        float added;
    } cases[] = {
        {&g, 100, 70},     {&g, -100, -70},     {&g, 30, 30},          {&g, -50, -50},
        {&g, 0, 0},        {&flat, 1e6f, 5e5f}, {&flat, -4e6f, -1e6f}, {&flat, 0, 0},
    };
    for (const auto& c : cases) {
        float u = 1000;
        (*c.gain)(u, c.w);
        EXPECT_FLOAT_EQ(u - 1000, c.added) << c.w;
    }
    float u = 1;
    g(u, NAN);
    EXPECT_TRUE(std::isnan(u));
}

TEST(GainFuncAsymm, RunsMatchThePixelRule)
{
    // Whole runs take a vector path; it must give the per-pixel results bit for bit.
    const Gain gains[] = {{twoLinear(1, 50, 0.4), twoLinear(0.7, 200, 0.2)},
                          {twoLinear(0.35, 500, 0.2), twoLinear(0.1, TwoLinear::noRange(), 0)}};
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
    std::vector<float> w(1003);
    for (float& v : w)
        v = d(gen);
    // These replace some random values with both zeros, both breakpoints of the first gain, a huge
    // value and an infinity. They sit at indices 3 to 9, so only the run over the whole row meets
    // them.
    w[3] = 0.0f;
    w[4] = -0.0f;
    w[5] = 50.0f;
    w[6] = -200.0f;
    w[7] = 1e30f;
    w[8] = -std::numeric_limits<float>::infinity();
    w[9] = 0.7f;
    vexil::test::forEachVectorWidth([&] {
        for (const Gain& g : gains) {
            // Runs of every length up to several vector steps, the last one the whole row.
            for (std::size_t n : {std::size_t(1), std::size_t(3), std::size_t(9), std::size_t(17), std::size_t(40),
                                  w.size()}) {
                std::vector<float> run(n, 100.0f);
                std::vector<float> one(n, 100.0f);
                // A run of n takes the last n details, so the runs start at different places in
                // memory. Both buffers start at 100 because the gain adds to what is already
                // there.
                g.run(run.data(), w.data() + (w.size() - n), static_cast<std::int64_t>(n));
                for (std::size_t i = 0; i < n; ++i)
                    g(one[i], w[w.size() - n + i]);
                // Comparing bytes also covers the sign of zero and NaN results, which == would
                // not.
                ASSERT_EQ(std::memcmp(run.data(), one.data(), n * sizeof(float)), 0) << n;
            }
        }
    });
}

namespace {

// Gains at their edges: the usual slopes, zero slopes (infinity times zero), slopes and breakpoints
// whose products leave float's range, and NaN and infinite settings.
std::vector<Gain> edgeGains()
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {{twoLinear(1, 50, 0.4), twoLinear(0.7, 200, 0.2)},
            {twoLinear(0, 50, 0), twoLinear(0, TwoLinear::noRange(), 0)},
            {twoLinear(-2, 1e30f, 3), twoLinear(1e300, 1, -1e300)},
            {twoLinear(inf, 0, nan), twoLinear(nan, std::numeric_limits<float>::infinity(), 0)}};
}

// The pixel rule on one pixel, as a host's compiler would run it.
float gainPixel(const Gain& g, float u, float w)
{
    // The volatile reads and write keep the compiler from working out the result in advance or
    // dropping the call, so the operation really runs and raises its exceptions at run time.
    volatile float uu = u;
    volatile float ww = w;
    float out = uu;
    g(out, static_cast<float>(ww));
    volatile float kept = out;
    return kept;
}

// A case's detail value u (a) and detail sum w (b): every edge value against every other.
using GainCase = vexil::test::FloatPair;

} // namespace

// NaN of either sign in u, w or both, infinities, zeros and the range's ends, under gains at their
// edges: the runs give the pixel rule's bits (a NaN u stays itself) at every width, from any start.
TEST(GainFuncAsymm, RunsGiveThePixelRuleBitsForEdgeValues)
{
    const std::vector<GainCase> cases = vexil::test::edgeFloatPairs();
    const std::size_t n = cases.size();
    for (const Gain& g : edgeGains()) {
        SCOPED_TRACE(g.toStr());
        std::vector<float> want(n);
        for (std::size_t i = 0; i < n; ++i)
            want[i] = gainPixel(g, cases[i].a, cases[i].b);
        vexil::test::forEachVectorWidth([&] {
            // Starting at 0, 1 or 3 floats into the buffers changes their alignment and which
            // values share a vector step.
            for (const std::size_t start : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
                std::vector<float> u(n + start), w(n + start);
                for (std::size_t i = 0; i < n; ++i) {
                    u[start + i] = cases[i].a;
                    w[start + i] = cases[i].b;
                }
                g.run(u.data() + start, w.data() + start, static_cast<std::int64_t>(n));
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(vexil::test::bitsOf(want[i]), vexil::test::bitsOf(u[start + i]))
                        << "u " << vexil::test::describe(cases[i].a) << ", w " << vexil::test::describe(cases[i].b)
                        << ": " << vexil::test::describe(u[start + i]) << " instead of "
                        << vexil::test::describe(want[i]) << ", start " << start;
            }
        });
    }
    // A NaN u keeps its sign and payload, whatever w.
    const Gain g = edgeGains()[0];
    for (const float w : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 3.0f}) {
        // A NaN with its sign bit set and a payload of its own, so a result replaced by a default
        // NaN would show.
        std::vector<float> u(40, vexil::test::floatOfBits(0xffc01234u));
        const std::vector<float> ws(40, w);
        vexil::test::forEachVectorWidth([&] {
            // u is not refilled between the widths; that works because each run must leave it
            // exactly as it was.
            g.run(u.data(), ws.data(), 40);
            for (const float v : u)
                ASSERT_EQ(vexil::test::bitsOf(v), 0xffc01234u) << w;
        });
    }
}

// With the exceptions a host may trap on enabled, the runs trap only where the pixel rule raises
// the same exception on the same pixels.
TEST(GainFuncAsymm, RunsTrapOnlyWhereThePixelRuleRaises)
{
    const std::vector<GainCase> cases = vexil::test::edgeFloatPairs();
    for (const Gain& g : edgeGains()) {
        SCOPED_TRACE(g.toStr());
        // The first function reports what the pixel rule raises for one pair, the second runs a
        // list of pairs through the fast path, and the third names a pair in a failure message.
        vexil::test::expectNoTrapBeyondTheRule(
            cases, [&](const GainCase& c) { return vexil::test::raisedBy([&] { gainPixel(g, c.a, c.b); }); },
            [&](const std::vector<GainCase>& v) {
                // The extra first element shifts the data by one float, so the runs start off the
                // natural vector alignment.
                std::vector<float> u(v.size() + 1), w(v.size() + 1);
                for (std::size_t i = 0; i < v.size(); ++i) {
                    u[i + 1] = v[i].a;
                    w[i + 1] = v[i].b;
                }
                g.run(u.data() + 1, w.data() + 1, static_cast<std::int64_t>(v.size()));
            },
            [](const GainCase& c) {
                return "u " + vexil::test::describe(c.a) + ", w " + vexil::test::describe(c.b);
            });
    }
}

TEST(GainFuncAsymm, EffectStrength)
{
    const struct {
        double x;
        double g1;
        double g2;
    } cases[] = {{0, 1, 1}, {2, 1, 0.2}, {0.5, 1, 0.7}, {1, 1, 0.4}};
    for (const auto& c : cases) {
        Gain g{twoLinear(1, 50, 0.4), twoLinear(0.5, 10, 0.4)};
        g.modifyEffect(c.x);
        EXPECT_DOUBLE_EQ(g.pos.g1, c.g1) << c.x;
        EXPECT_NEAR(g.pos.g2, c.g2, 1e-12) << c.x;
        // The negative side starts with a first slope of 0.5. Whatever the strength makes of it,
        // the stored value at the breakpoint of 10 must follow.
        EXPECT_FLOAT_EQ(g.neg.valueAtRange1, static_cast<float>(10 * g.neg.g1)) << c.x;
        EXPECT_EQ(g.pos.range1, 50.0f);
    }

    Calc calc = unityCalc(3);
    calc.levels[0] = Gain{twoLinear(1, 50, 0.4), twoLinear(1, 50, 0.4)};
    const std::string text = imgt::test::throwText<std::invalid_argument>([&] { calc.modifyEffects(-1); });
    EXPECT_NE(text.find("multip >= 0"), std::string::npos) << text;
    EXPECT_NE(text.find("Negative value: -1"), std::string::npos) << text;
    // The refused strength leaves the gains as they were.
    EXPECT_DOUBLE_EQ(calc.levels[0].pos.g2, 0.4);
}

TEST(PyramidGainCalculatorAsymm, TextsAndExtrapolation)
{
    Calc c;
    c.levels.assign(20, Gain{twoLinear(1, 50, 0.4), twoLinear(1, 200, 0.2)});
    // The short text names a level only where it differs from the one before, so 20 equal levels
    // shrink to one entry.
    EXPECT_EQ(c.toStrShort(), "[0]: 1, 50, 0.4, 1, 200, 0.2");
    c.levels[3].neg = twoLinear(0.1, TwoLinear::noRange(), 0);
    // Changing level 3 gives two more entries: level 3 itself, and level 4, where the old gains
    // return. Without a breakpoint the second slope has no meaning, so both print as na.
    EXPECT_EQ(c.toStrShort(),
              "[0]: 1, 50, 0.4, 1, 200, 0.2, [3]: 1, 50, 0.4, 0.1, na, na, [4]: 1, 50, 0.4, 1, 200, 0.2");
    EXPECT_EQ(c.levels[3].toStr(), "{g1: 1, range1: 50, g2: 0.4}, {g1: 0.1, range1: na, g2: na}");
    EXPECT_EQ(Calc().toStrShort(), "");
    c.levels.resize(2);
    EXPECT_EQ(c.toStr(), "[0]: {g1: 1, range1: 50, g2: 0.4}, {g1: 1, range1: 200, g2: 0.2}\n"
                         "[1]: {g1: 1, range1: 50, g2: 0.4}, {g1: 1, range1: 200, g2: 0.2}\n");

    c.extrapolateLevels(0);
    EXPECT_EQ(c.levels.size(), 2u);
    c.levels[1].pos.g1 = 0.3;
    // The argument is the number of levels to add, not the total: 2 + 2 = 4. The new ones repeat
    // the last level, here with its first slope of 0.3.
    c.extrapolateLevels(2);
    ASSERT_EQ(c.levels.size(), 4u);
    EXPECT_EQ(c.levels[3].pos.g1, 0.3);
}

TEST(PixelPeakFilter2x2, RemovesSpikesInTheDocumentedOrder)
{
    // All four pixels share the one 2 x 2 block, and the single spike in it must fall to the value
    // of the others.
    ImageT2<float> spike(2, 2, imgt::InitValue<float>(0.0f, true));
    spike.at(1, 1) = 100;
    imgt::filter::PixelPeakFilter2x2(0.5).apply(spike);
    for (float v : spike)
        EXPECT_EQ(v, 0.0f);

    // Pixel by pixel through filterPixel, in the order the filter documents, on a view with a gap.
    ImageT2<float> big = noise(9, 7, 11);
    for (int i = 0; i < 6; ++i)
        big.at(static_cast<unsigned long>(i + 1), static_cast<unsigned long>(i % 6)) = 60000.0f;
    big.at(8, 6) = -9000.0f;
    // The view leaves out column 0 of the larger image, so one foreign pixel lies between its
    // rows. That column must not change.
    ImageT2<float> img(big, imgt::Rect(1, 0, 8, 7));
    ImageT2<float> ref = img.cloneView();
    const float outside = big.at(0, 3);
    const imgt::filter::PixelPeakFilter2x2 f(0.3);
    const int w = ref.w();
    const int h = ref.h();
    // filterPixel changes the pixel in place, so later blocks see values that were already
    // filtered; the order is part of the result. In the last column and row the block start is
    // held at w - 2 and h - 2, so the block stays inside and is used again.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f.filterPixel(ref, std::min(x, w - 2), std::min(y, h - 2), ref.at(x, y));
    const ImageT2<float> before = img.cloneView();
    f.apply(img);
    int changed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(img.at(x, y), ref.at(x, y)) << x << "," << y;
            changed += img.at(x, y) != before.at(x, y);
        }
    // Seven peaks were planted, six high ones and one negative. This makes sure that the two
    // results do not agree merely because nothing was changed.
    EXPECT_GT(changed, 6);
    EXPECT_EQ(big.at(0, 3), outside);
}

// Wide rows take the vector path: the same bits as the pixel-by-pixel order, spikes, ties, signed
// zeros, infinities and NaNs included, on views whose rows start anywhere.
TEST(PixelPeakFilter2x2, WideRowsGiveTheSameBitsAsPixelByPixel)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1000 appears twice so that equal neighbours turn up more often; 1e-40 is a denormal float.
    const float specials[] = {0.0f, -0.0f, inf, -inf, nan, 1e-40f, -3.5f, 1000.0f, 1000.0f, 65535.0f};
    // The generator is created once outside the loops, so each width, start and threshold meets a
    // different arrangement.
    std::mt19937 rng(23);
    vexil::test::forEachVectorWidth([&] {
        for (const int x0 : {0, 1, 3}) {
            for (const double threshold : {0.0, 0.05, 0.5}) {
                SCOPED_TRACE(testing::Message() << "x0 " << x0 << ", threshold " << threshold);
                // The view is 45 pixels wide whatever x0 is. As 45 is no multiple of 4, 8 or 16,
                // each row also has a rest after its full vector steps.
                ImageT2<float> big = noise(x0 + 45, 6, 31);
                for (int i = 0; i < 40; ++i)
                    big.at(rng() % static_cast<unsigned>(big.w()), rng() % 6u) = specials[rng() % 10];
                for (int i = 0; i < 20; ++i)
                    big.at(rng() % static_cast<unsigned>(big.w()), rng() % 6u) *= (rng() % 2 ? 40.0f : -0.02f);
                // A flat black patch with a negative zero, where |p - m| equals the tolerance.
                for (int y = 2; y < 5; ++y)
                    for (int x = 10; x < 16; ++x)
                        big.at(static_cast<unsigned long>(x0 + x), static_cast<unsigned long>(y)) = 0.0f;
                big.at(static_cast<unsigned long>(x0 + 12), 2) = -0.0f;
                ImageT2<float> img(big, imgt::Rect(x0, 0, 45, 6));
                ImageT2<float> ref = img.cloneView();
                const imgt::filter::PixelPeakFilter2x2 f(threshold);
                for (int y = 0; y < ref.h(); ++y)
                    for (int x = 0; x < ref.w(); ++x)
                        f.filterPixel(ref, std::min(x, ref.w() - 2), std::min(y, ref.h() - 2), ref.at(x, y));
                f.apply(img);
                for (int y = 0; y < img.h(); ++y)
                    ASSERT_EQ(std::memcmp(&img.at(0, y), &ref.at(0, y), sizeof(float) * 45), 0) << "row " << y;
            }
        }
    });
}

// Blocks of edge values (NaN of both signs and with payloads, infinities, the largest floats,
// denormals, signed zeros), a set at a time so that each set's pixel rule raises what it raises:
// apply gives the bits of the pixel-by-pixel order and traps only where that order raises, at every
// width.
TEST(PixelPeakFilter2x2, EdgeValuesTrapOnlyWhereThePixelRuleRaises)
{
    std::vector<float> finite, infinite, largest, nans;
    // Each edge value goes into exactly one group. NaN and infinity are tested first, because an
    // infinity would also pass the size test of the largest group.
    for (const float v : vexil::test::edgeFloats())
        (std::isnan(v) ? nans : std::isinf(v) ? infinite : std::fabs(v) > 1e20f ? largest : finite).push_back(v);
    // Takes its argument by value and adds the finite values, so the special ones stand beside
    // ordinary neighbours in a block while the groups themselves stay unchanged.
    const auto with = [&](std::vector<float> more) {
        more.insert(more.end(), finite.begin(), finite.end());
        return more;
    };
    std::vector<float> all = with(infinite);
    all.insert(all.end(), largest.begin(), largest.end());
    all.insert(all.end(), nans.begin(), nans.end());
    const struct {
        const char* name;
        std::vector<float> values;
    } sets[] = {{"finite", finite},
                {"infinities", with(infinite)},
                {"largest", with(largest)},
                {"NaN", with(nans)},
                {"all", all}};
    std::mt19937 rng(5);
    for (const double threshold : {0.0, 0.3, std::numeric_limits<double>::infinity()}) {
        for (const auto& set : sets) {
            SCOPED_TRACE(testing::Message() << set.name << ", threshold " << threshold);
            ImageT2<float> img(47, 4);
            for (float& p : img)
                p = set.values[rng() % set.values.size()];
            const imgt::filter::PixelPeakFilter2x2 f(threshold);
            ImageT2<float> ref = img.cloneView();
            // One pass gives both references: ref ends up with the expected pixels, and raised
            // holds the exceptions that the pixel rule caused on the way.
            const int raised = vexil::test::raisedBy([&] {
                for (int y = 0; y < ref.h(); ++y)
                    for (int x = 0; x < ref.w(); ++x)
                        f.filterPixel(ref, std::min(x, ref.w() - 2), std::min(y, ref.h() - 2), ref.at(x, y));
            });
            vexil::test::forEachVectorWidth([&] {
                // The filter works in place, so each width needs a fresh copy of the input.
                ImageT2<float> out = img.cloneView();
                // Only exceptions that the pixel rule did not raise are allowed to trap. In a set
                // where the rule raises many, few remain to be checked, which is why the milder
                // sets are run on their own.
                const int trap = vexil::test::trapIn([&] { f.apply(out); }, vexil::test::kTrapExcepts & ~raised);
                // This comes before the pixel comparison, since a trap would explain a wrong image
                // better than its differing bytes.
                ASSERT_EQ(trap, 0) << vexil::test::exceptNames(trap) << " trapped where the pixel rule raises "
                                   << vexil::test::exceptNames(raised);
                for (int y = 0; y < out.h(); ++y)
                    ASSERT_EQ(std::memcmp(&out.at(0, y), &ref.at(0, y), sizeof(float) * 47), 0) << "row " << y;
            });
        }
    }
}
