#include "scanner-sdk/image/kitFilters.h"
#include "scanner-sdk/image/stripeRemoval.h"

#include "imageFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

using AdaptiveRemoverTest = vexil::test::PipelineTest;

float tol(float v, float k)
{
    return k * (0.0012f * v + 0.000001f * v * v + 122.605f);
}

TEST_F(AdaptiveRemoverTest, AStripeRowIsRemovedWhileSaturatedAndDarkPixelsStay)
{
    const int W = 160, H = 120;
    // One row 100 levels brighter: its difference (about 98) is below the tolerance at 10000,
    // so all of it counts as stripe.
    std::vector<int32_t> v(W * H, 10000);
    for (int x = 0; x < W; ++x)
        v[size_t(60 * W + x)] = 10100;
    Kit.AdaptiveHdirRemover(v.data(), W, H, 61, 123);
    for (int x = 20; x < W - 20; ++x)
        EXPECT_NEAR(v[size_t(60 * W + x)], 10000, 8) << x;
    EXPECT_NEAR(v[size_t(59 * W + 80)], 10000, 8);

    // The same with a saturated column and dark rows: 65535 never changes, nor do pixels
    // darker than 200 (the damping gives them no correction).
    std::vector<int32_t> w(W * H, 10000);
    for (int x = 0; x < W; ++x) {
        w[size_t(60 * W + x)] = 10100;
        for (int y = 0; y < 10; ++y)
            w[size_t(y * W + x)] = 150 + (y % 2) * 40;
    }
    for (int y = 0; y < H; ++y)
        w[size_t(y * W + 30)] = 65535;
    const std::vector<int32_t> before = w;
    Kit.AdaptiveHdirRemover(w.data(), W, H, 61, 123);
    for (int y = 0; y < H; ++y)
        EXPECT_EQ(w[size_t(y * W + 30)], 65535) << y;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(w[size_t(y * W + x)], before[size_t(y * W + x)]) << x << "," << y;
}

TEST_F(AdaptiveRemoverTest, DampingFollowsTheToleranceOfEachPixel)
{
    // Three rows, four columns: image levels and differences per column.
    const int L = 4;
    const float image[3 * L] = {10000, 350, 10000, 100, 10000, 350, 10000, 100, 10000, 350, 10000, 100};
    const float diff[3 * L] = {5000, 50, 100, 50, 5000, 50, 5000, 50, 5000, 50, 100, 50};
    float out[3 * L];
    SuppressHighChange(out, diff, image, L, 3);
    const float t = tol(10000, 1); // 234.605
    // Middle row, column 0: far beyond the tolerance, neighbours alike: times (t / 5000)^4.
    EXPECT_NEAR(out[L + 0] / 5000, std::pow(t / 5000, 4), 1e-9);
    EXPECT_NEAR(std::pow(t / 5000, 4), 0.0000048, 1e-7);
    // Below 500 the difference counts in proportion: (350 - 200) / 300.
    EXPECT_FLOAT_EQ(out[L + 1], 50 * 0.5f);
    // Column 2: the mean of the column's differences (100, 5000, 100) sets the damping.
    const float m = (100 + 5000 + 100) / 3.0f;
    EXPECT_NEAR(out[L + 2], 5000 * std::pow(t / m, 4), 0.01);
    EXPECT_EQ(out[L + 3], 0.0f); // darker than 200
    EXPECT_EQ(out[0], 0.0f);     // first row: no neighbours, no correction beyond the tolerance
    EXPECT_FLOAT_EQ(out[2], 100.0f);

    // The member does the same.
    float member[3 * L];
    Kit.SuppressHighChange(member, diff, image, L, 3);
    EXPECT_EQ(std::vector<float>(member, member + 3 * L), std::vector<float>(out, out + 3 * L));
}

TEST_F(AdaptiveRemoverTest, RowAveragesWeighClassesAndTruncateTheirWindowsAtTheEnds)
{
    // One class: a plain sliding mean of 2a + 1 values, fewer at the ends.
    const int L = 9, a = 2;
    std::vector<float> values(L), source(L, 1000.0f);
    std::iota(values.begin(), values.end(), 1.0f);
    std::vector<float> plain = values;
    Kit.FloatHfriendAvg(values.data(), source.data(), a, L, 1);
    const float want[L] = {2, 2.5f, 3, 4, 5, 6, 7, 7.5f, 8};
    for (int i = 0; i < L; ++i)
        EXPECT_FLOAT_EQ(values[size_t(i)], want[i]) << i;
    Kit.DoubleHfriendAvg(plain.data(), source.data(), a, L, 1);
    EXPECT_EQ(plain, values);

    // Two classes a class apart: the other class weighs 0.6 per value. Rounding puts 4095.6
    // in class 1 for the primitive path; truncation keeps it in class 0 for the plain one.
    std::vector<float> v2 = {10, 20, 30}, s2 = {100, 5000, 4095.6f};
    std::vector<float> p2 = v2;
    Kit.FloatHfriendAvg(v2.data(), s2.data(), 1, 3, 1);
    EXPECT_FLOAT_EQ(v2[0], (10 + 0.6f * 20) / 1.6f);
    EXPECT_FLOAT_EQ(v2[1], (0.6f * 10 + 20 + 30) / 2.6f);
    Kit.DoubleHfriendAvg(p2.data(), s2.data(), 1, 3, 1);
    EXPECT_FLOAT_EQ(p2[1], (0.6f * (10 + 30) + 20) / 2.2f);

    // The row blur of window 20 over a row of 5: the mean of the whole row everywhere.
    float row[5] = {1, 2, 3, 4, 10};
    Kit.DoubleHdirBlur(row, 5, 1, 20);
    for (float r : row)
        EXPECT_FLOAT_EQ(r, 4.0f);
}

TEST_F(AdaptiveRemoverTest, WeightedBlursFollowTheToleranceWeights)
{
    // Window 5 (h = 2) over 8 columns: columns 2 .. 4 computed, the ends copied.
    const float in[8] = {1000, 1000, 1000, 1000, 3000, 1000, 1000, 1000};
    float out[8];
    Kit.IPP_DoubleWeightHblur(out, in, 8, 1, 5);
    const float t = tol(1000, 2);
    const float w = t / 2000; // the odd one out, seen from a pixel at 1000
    EXPECT_NEAR(out[2], (4 * 1000 + w * 3000) / (4 + w), 0.01);
    const float t3 = tol(3000, 2);
    EXPECT_NEAR(out[4], (3000 + 4 * (t3 / 2000) * 1000) / (1 + 4 * t3 / 2000), 0.01);
    EXPECT_EQ(out[0], out[2]);
    EXPECT_EQ(out[1], out[2]);
    EXPECT_EQ(out[5], out[4]);
    EXPECT_EQ(out[7], out[4]);

    // The plain variant with k = 2 agrees; a row too short for the window is copied.
    float plain[8];
    Kit.DoubleWeightHblur(plain, in, 8, 1, 5, 2.0f);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(plain[i], out[i], 0.01);
    float shortRow[3];
    Kit.DoubleWeightHblur(shortRow, in + 2, 3, 1, 5, 1.0f);
    EXPECT_EQ(shortRow[1], 1000.0f);
    EXPECT_EQ(shortRow[2], 3000.0f);
}

TEST_F(AdaptiveRemoverTest, PlainRemoverRepairsSaturationAndNoiseTestBlendsTowardsItsEstimate)
{
    // Columns of a transposed image: a single 65535 between near-saturated values takes their
    // mean; a near-saturated value between two 65535 becomes 65535.
    const int L = 40, rows = 30;
    std::vector<float> v(L * rows, 55000.0f);
    v[size_t(10 * L + 20)] = 65535;
    v[size_t(20 * L + 9)] = 65535;
    v[size_t(21 * L + 9)] = 60000;
    v[size_t(22 * L + 9)] = 65535;
    Kit.advRemoverH(v.data(), L, rows, 9, 17);
    EXPECT_NEAR(v[size_t(10 * L + 20)], 55000, 100);
    EXPECT_EQ(v[size_t(21 * L + 9)], 65535.0f);
    EXPECT_NEAR(v[size_t(5 * L + 5)], 55000, 100);

    // A pixel 1 % off a flat field: f = 1e-4, weight 0.3 towards the estimate (which the pixel
    // itself pulls up by a little).
    TWorkImage image(80, 80);
    std::fill_n(image.Pixels(), 80 * 80, 10000.0f);
    image.Row(40)[40] = 10100;
    Kit.NoiseTest(image);
    EXPECT_NEAR(image.Row(40)[40], 0.3f * 10000 + 0.7f * 10100, 3);
    EXPECT_EQ(image.Row(10)[10], 10000.0f);
}

} // namespace
