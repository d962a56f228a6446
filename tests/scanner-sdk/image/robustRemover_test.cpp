/*
 * Checks the circular median, the edge and noise maps, the facet regrouping and the remover itself
 * against brute-force loops or worked numbers. The fixture supplies Kit, and the steps are called
 * one at a time on plain arrays with a width and a height. Several of them overwrite their input,
 * so the tests keep an untouched copy to compare with. Outputs that are only partly written are
 * filled with -1 beforehand, which makes the untouched border visible.
 */
#include "scanner-sdk/image/kitFilters.h"

#include "imageFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using RobustRemoverTest = vexil::test::PipelineTest;

// The circle of 37: half-widths 1, 2, 3, 3, 3, 2, 1 on rows -3..3.
const int kHalf[7] = {1, 2, 3, 3, 3, 2, 1};

// Collects the 37 values of the circle, limited to 0 .. 65535 before ranking, and takes zero-based
// index 17, the 18th smallest. There is no bounds check: x and y must lie at least 3 pixels inside
// the image.
int32_t bruteMedian(const std::vector<int32_t>& in, int W, int x, int y)
{
    std::vector<int32_t> v;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -kHalf[dy + 3]; dx <= kHalf[dy + 3]; ++dx)
            v.push_back(std::clamp(in[size_t((y + dy) * W + x + dx)], 0, 65535));
    std::nth_element(v.begin(), v.begin() + 17, v.end());
    return v[17];
}

TEST_F(RobustRemoverTest, Median7x7IsThe18thOfTheCircleAlongTheSnakeAndLimitsTheRest)
{
    // The circle around (3, 3) holding 1..37 in scrambled order.
    {
        // Nine rows are the fewest that get row 3 filtered: the pairs start at r = 3 and need r <
        // H - 5, which H = 8 would not meet.
        const int W = 7, H = 9;
        std::vector<int32_t> in(W * H, 1000), out(W * H);
        std::vector<int32_t> values(37);
        // 11 and 37 share no factor, so i * 11 % 37 visits 0 .. 36 once each and the values are 1
        // .. 37 without repeats: 37, 26, 15 and so on. The 18th smallest is therefore 18 itself.
        for (int i = 0; i < 37; ++i)
            values[size_t(i)] = 37 - (i * 11) % 37;
        int k = 0;
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -kHalf[dy + 3]; dx <= kHalf[dy + 3]; ++dx)
                in[size_t((3 + dy) * W + 3 + dx)] = values[size_t(k++)];
        Kit.median7x7(out.data(), in.data(), W, H);
        EXPECT_EQ(out[3 * W + 3], 18);
    }
    // Against a brute-force median over an image of odd size, both walking directions, and
    // the border rules: rows 3 up to the last pair (r, r + 1) with r odd and r < H - 5.
    // Widths from 22 on take 16 columns a step, the last step overlapping; narrow values give ties.
    std::mt19937 rng(7);
    struct Case {
        int W, H, lo, hi;
    } cases[] = {{23, 17, -500, 70000}, {12, 14, -500, 70000}, {41, 16, -500, 70000}, {22, 15, 0, 3},
                 {38, 12, 65530, 65540}};
    for (const auto& [W, H, lo, hi] : cases) {
        std::uniform_int_distribution<int32_t> value(lo, hi);
        std::vector<int32_t> in(size_t(W * H)), out(size_t(W * H));
        for (auto& v : in)
            v = value(rng);
        Kit.median7x7(out.data(), in.data(), W, H);
        // For H = 14 the pairs start at 3, 5 and 7, so the last filtered row is 8, although the
        // circle would still fit around row 10. The initial 2 means that no row is filtered.
        int lastRow = 2;
        for (int r = 3; r < H - 5; r += 2)
            lastRow = r + 1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = x >= 3 && x <= W - 4 && y >= 3 && y <= lastRow;
                // Pixels outside the filtered area are not plain copies: they get the same limits,
                // so -500 becomes 0 there and 70000 becomes 65535.
                const int32_t want = inside ? bruteMedian(in, W, x, y) : std::clamp(in[size_t(y * W + x)], 0, 65535);
                ASSERT_EQ(out[size_t(y * W + x)], want) << W << "x" << H << " at " << x << "," << y;
            }
    }
}

TEST_F(RobustRemoverTest, EdgeMapNoiseThresholdAndFacetMatchFollowTheirFormulas)
{
    // The map is 1 - v / 1500, held at 0 from 1500 up: 750 gives 0.5, and 3000 gives 0 instead of
    // -1.
    float cmap[4] = {0, 750, 1500, 3000};
    Kit.CmapProcess(cmap, 4, 1);
    EXPECT_FLOAT_EQ(cmap[0], 1.0f);
    EXPECT_FLOAT_EQ(cmap[1], 0.5f);
    EXPECT_FLOAT_EQ(cmap[2], 0.0f);
    EXPECT_FLOAT_EQ(cmap[3], 0.0f);

    float residual[2] = {1000, 1080};
    const float smooth[2] = {1000, 1000};
    // The first argument is both input and result. A pixel equal to its smooth value stays, while
    // one that is 80 above 1000 keeps only exp(-0.5) of that difference.
    Kit.NoiseExtract(residual, smooth, 2, 1);
    EXPECT_FLOAT_EQ(residual[0], 1000.0f);
    EXPECT_NEAR(residual[1] - 1000, 80 * std::exp(-0.5), 0.01); // about 48.52

    // Facet blocks of a split array, measured inside a 20 % margin that holds other values.
    const int W = 20, H = 40, q = 10;
    std::vector<float> p(W * H);
    const float level[4] = {1000, 1100, 900, 1000};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // A block is 10 rows by 20 columns, so 20 % is 2 rows and 4 columns on each side.
            // Measuring a margin value of 7 along with the rest would lower the level and give a
            // wrong ratio.
            const bool margin = x < 4 || x >= 16 || y % q < 2 || y % q >= 8;
            p[size_t(y * W + x)] = margin ? 7 : level[y / q];
        }
    std::vector<float> before = p;
    Kit.FacetMatch(p.data(), W, H);
    // The target of 1000 is both the level of the first block and the mean of all four. The factor
    // applies to the whole block, so a margin value of 7 in the second block becomes 7 / 1.1 =
    // 6.36.
    const float ratio[4] = {1, 1000.0f / 1100, 1000.0f / 900, 1};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_FLOAT_EQ(p[size_t(y * W + x)], before[size_t(y * W + x)] * ratio[y / q]) << x << "," << y;
}

TEST_F(RobustRemoverTest, GaussianShrinkAndGradientMapCoverTheirInnerPixels)
{
    const int W = 9, H = 8;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(0, 1000);
    std::vector<float> in(W * H), out(W * H, -1.0f);
    for (auto& v : in)
        v = value(rng);
    Kit.GaussianProcess5(out.data(), in.data(), W, H);
    // The weights sum to 16 in each direction, which is why the two-dimensional sum is divided by
    // 256.
    const float k[5] = {1, 4, 6, 4, 1};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (y < 2 || y >= H - 2 || x < 2 || x >= W - 2) {
                EXPECT_EQ(out[size_t(y * W + x)], -1.0f); // not written
                continue;
            }
            double want = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i)
                    want += k[j + 2] * k[i + 2] * in[size_t((y + j) * W + x + i)];
            EXPECT_NEAR(out[size_t(y * W + x)], want / 256, 0.01);
        }

    std::vector<float> shrink = in;
    // Works in place, yet the minimum of each 3 x 3 block must come from the original values.
    // Reading neighbours that were already reduced would spread a dark pixel further than one
    // step.
    Kit.ImageShrink(shrink.data(), W, H);
    for (int y = 1; y < H - 1; ++y)
        for (int x = 1; x < W - 1; ++x) {
            float m = 65535;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    m = std::min(m, in[size_t((y + j) * W + x + i)]);
            EXPECT_EQ(shrink[size_t(y * W + x)], m);
        }
    EXPECT_EQ(shrink[0], in[0]);

    // One bright pixel at 3700 (scale 1) on 0: its gradient spreads over the cross around it.
    std::vector<float> flat(W * H, 0.0f), grad(W * H, -1.0f);
    flat[size_t(4 * W + 4)] = 3700;
    Kit.RobustComplexMap(grad.data(), flat.data(), W, H);
    // Four direct differences count fully and four diagonal ones a quarter when squared: 3700 *
    // sqrt(5), about 8273. The diagonal value checked below is 3700 / 0.6119, about 6047.
    const float centre = std::sqrt(4 * 3700.0f * 3700 + 4 * 0.25f * 3700 * 3700);
    EXPECT_NEAR(grad[size_t(4 * W + 4)], centre, 0.5);
    EXPECT_NEAR(grad[size_t(3 * W + 4)], centre, 0.5);  // above: the centre's gradient
    // Diagonal: the pixel above's own, a dark pixel's difference counting more.
    EXPECT_NEAR(grad[size_t(3 * W + 3)], 3700 / (1 - 3700 * 0.0001048951), 0.5);
    EXPECT_EQ(grad[0], -1.0f);
}

TEST_F(RobustRemoverTest, FacetSplitAndCombineRegroupRowsAndRestoreThem)
{
    const int W = 3, H = 10; // q = 2: rows 8 and 9 stay
    std::vector<float> p(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            p[size_t(y * W + x)] = float(y);
    std::vector<float> split = p;
    Kit.ImageFacetSplit(split.data(), W, H);
    // Row i of facet f comes from row 4 * i + f and goes to f * q + i. With q = 2, target row 5 is
    // f = 2, i = 1 and holds source row 6.
    const float order[H] = {0, 4, 1, 5, 2, 6, 3, 7, 8, 9};
    for (int y = 0; y < H; ++y)
        EXPECT_EQ(split[size_t(y * W + 1)], order[y]) << y;
    Kit.ImageFacetCombine(split.data(), W, H);
    EXPECT_EQ(split, p);
}

TEST_F(RobustRemoverTest, RobustRemoverKeepsFlatImagesAndHoldsCorrectedValuesAtItsLimits)
{
    const int W = 40, H = 32;
    // Level 0 would expose a division by the local level, since a NaN fails the exact comparison;
    // 5000 lies well below the upper limit of 60000.
    for (const float level : {0.0f, 5000.0f}) {
        std::vector<float> p(W * H, level);
        Kit.RobustHremover(p.data(), W, H);
        for (float v : p)
            ASSERT_EQ(v, level);
    }
    std::vector<float> bright(W * H, 61000.0f);
    Kit.RobustHremover(bright.data(), W, H);
    for (float v : bright)
        ASSERT_EQ(v, 60000.0f);
}

} // namespace
