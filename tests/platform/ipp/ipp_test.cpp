/*
 * Checks signal and image primitives against hand-worked numbers or a plain recomputation. The
 * vector calls form a chain in which several steps work on the array the previous one left, so
 * their order matters. Conversion runs one input set through a table of rounding modes. The median
 * and Gauss filters get pointers moved inside a larger image, so the mask has source pixels around
 * the region, and a -1 fill shows which target pixels were not written.
 */
#include "platform/ipp/ipp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(IppTest, VectorOperationsKeepTheirOperandOrder)
{
    const float a[4] = {1, -2, 3, 4}, b[4] = {10, 20, 30, 40};
    float d[4];
    ASSERT_EQ(ippsSub_32f(a, b, d, 4), ippStsNoErr);
    EXPECT_EQ(d[1], 22.0f); // the second operand minus the first
    // Here the constant is what is taken away: 40 - 5 = 35.
    ippsSubC_32f(b, 5, d, 4);
    EXPECT_EQ(d[3], 35.0f);
    ippsMul_32f(a, b, d, 4);
    EXPECT_EQ(d[1], -40.0f);
    ippsMulC_32f(a, 3, d, 4);
    EXPECT_EQ(d[2], 9.0f);
    ippsAdd_32f(a, b, d, 4);
    // Adds onto the sum already in d: 1 + 10 = 11, then 11 + 1 = 12. The next call raises that to
    // 12 + 10 * 0.5 = 17.
    ippsAdd_32f_I(a, d, 4);
    EXPECT_EQ(d[0], 12.0f);
    ippsAddProductC_32f(b, 0.5f, d, 4); // d += b * 0.5
    EXPECT_EQ(d[0], 17.0f);
    // Element 1 goes (-2)^2 = 4, 4 + 1 = 5, 5 * 2 = 10; the root is then taken with source and
    // target the same array.
    ippsSqr_32f(a, d, 4);
    ippsAddC_32f_I(1, d, 4);
    ippsMulC_32f_I(2, d, 4);
    EXPECT_EQ(d[1], 10.0f);
    ippsSqrt_32f(d, d, 4);
    EXPECT_FLOAT_EQ(d[1], std::sqrt(10.0f));
    // Starts again from a. The squares are not negative, so the absolute value leaves 4 as it is.
    ippsMove_32f(a, d, 4);
    ippsSqr_32f_I(d, 4);
    ippsAbs_32f_I(d, 4);
    EXPECT_EQ(d[1], 4.0f);
    ippsExp_32f_A24(a, d, 4);
    EXPECT_FLOAT_EQ(d[0], std::exp(1.0f));
    Ipp32f sum = 0;
    ippsSum_32f(b, 4, &sum, ippAlgHintNone);
    EXPECT_EQ(sum, 100.0f);

    // Thresholds: 1 / max(|x|, level) keeping the sign, and the upper and lower limits.
    float t[4] = {0, 0.5f, -0.25f, 4};
    // The first three lie below the level in magnitude, so each becomes 1 / 1 with its own sign,
    // zero counting as positive. Only 4 is inverted itself.
    ippsThreshold_LTInv_32f_I(t, 4, 1.0f);
    EXPECT_EQ(t[0], 1.0f);
    EXPECT_EQ(t[1], 1.0f);
    EXPECT_EQ(t[2], -1.0f);
    EXPECT_EQ(t[3], 0.25f);
    float g[3] = {0.5f, 1.0f, 3.0f};
    // ippCmpGreater caps, so 3 falls to 1; ippCmpLess lifts, so 0.5 rises to 0.75. Equality is
    // refused as a bad argument.
    ippsThreshold_32f_I(g, 3, 1.0f, ippCmpGreater);
    EXPECT_EQ(g[2], 1.0f);
    ippsThreshold_32f_I(g, 3, 0.75f, ippCmpLess);
    EXPECT_EQ(g[0], 0.75f);
    EXPECT_EQ(ippsThreshold_32f_I(g, 3, 1.0f, ippCmpEq), ippStsBadArgErr);

    EXPECT_EQ(ippsSub_32f(nullptr, b, d, 4), ippStsNullPtrErr);
    EXPECT_EQ(ippsMulC_32f_I(2, d, 0), ippStsSizeErr);
}

TEST(IppTest, ConversionRoundsByModeAndSaturates)
{
    const float in[7] = {2.5f, 3.5f, -2.5f, 1.7f, 3e10f, -3e10f, std::numeric_limits<float>::quiet_NaN()};
    // Near sends halves to the even neighbour (2.5 to 2, 3.5 to 4), zero truncates, financial
    // sends halves away from zero (-2.5 to -3). Scale 1 divides by 2 first: 3.5 becomes 1.75, then
    // 1. Values out of range stop at the integer limits and NaN gives 0.
    const struct {
        IppRoundMode mode;
        int scale;
        Ipp32s want[7];
    } cases[] = {
        {ippRndNear, 0, {2, 4, -2, 2, 2147483647, -2147483647 - 1, 0}},
        {ippRndZero, 0, {2, 3, -2, 1, 2147483647, -2147483647 - 1, 0}},
        {ippRndFinancial, 0, {3, 4, -3, 2, 2147483647, -2147483647 - 1, 0}},
        {ippRndZero, 1, {1, 1, -1, 0, 2147483647, -2147483647 - 1, 0}},
    };
    for (const auto& c : cases) {
        Ipp32s out[7];
        ASSERT_EQ(ippsConvert_32f32s_Sfs(in, out, 7, c.mode, c.scale), ippStsNoErr);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(out[i], c.want[i]) << "mode " << c.mode << " scale " << c.scale << " at " << i;
    }
}

TEST(IppTest, MedianReadsTheMaskAroundTheAnchorFromTheSource)
{
    const int W = 12, H = 10;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(0, 1000);
    std::vector<float> src(W * H);
    for (auto& v : src)
        v = value(rng);
    // Square masks of 3 and 5 (the OpenCV path) and other shapes (the plain path).
    const struct {
        IppiSize mask;
        IppiPoint anchor;
    } cases[] = {{{3, 3}, {1, 1}}, {{5, 5}, {2, 2}}, {{7, 7}, {3, 3}}, {{4, 2}, {1, 0}}, {{3, 3}, {0, 2}}};
    for (const auto& c : cases) {
        // The region starts where the whole mask lies inside the source.
        const int x0 = c.anchor.x, y0 = c.anchor.y;
        // Counts the positions where the mask fits: a 4 x 2 mask in 12 x 10 leaves 9 x 9.
        const IppiSize roi{W - c.mask.width + 1, H - c.mask.height + 1};
        std::vector<float> dst(W * H, -1.0f);
        // Both pointers address the anchor pixel of the first mask position; the steps are in
        // bytes, 4 per float.
        ASSERT_EQ(ippiFilterMedian_32f_C1R(src.data() + y0 * W + x0, W * 4, dst.data() + y0 * W + x0, W * 4, roi,
                                           c.mask, c.anchor),
                  ippStsNoErr);
        for (int y = 0; y < roi.height; ++y)
            for (int x = 0; x < roi.width; ++x) {
                std::vector<float> v;
                for (int j = 0; j < c.mask.height; ++j)
                    for (int i = 0; i < c.mask.width; ++i)
                        v.push_back(src[size_t((y + j) * W + x + i)]);
                // With an even count this takes the upper of the two middle values: index 4 of 8
                // for the 4 x 2 mask.
                std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
                ASSERT_EQ(dst[size_t((y + y0) * W + x + x0)], v[v.size() / 2])
                    << c.mask.width << "x" << c.mask.height << " at " << x << "," << y;
            }
        EXPECT_EQ(dst[0] == -1.0f, x0 > 0 || y0 > 0);
    }
    std::vector<float> dst(W * H);
    // An anchor x of 3 lies outside a mask 3 wide, whose columns are 0 to 2.
    EXPECT_EQ(ippiFilterMedian_32f_C1R(src.data(), W * 4, dst.data(), W * 4, {2, 2}, {3, 3}, {3, 1}), ippStsAnchorErr);
    EXPECT_EQ(ippiFilterMedian_32f_C1R(src.data(), W * 4, dst.data(), W * 4, {2, 2}, {0, 3}, {0, 0}),
              ippStsMaskSizeErr);
}

TEST(IppTest, GaussianUsesTheFixedKernels)
{
    const int W = 9, H = 9;
    std::vector<float> src(W * H, 0.0f), dst(W * H, -1.0f);
    // An impulse equal to the kernel's divisor makes each output the bare integer weight, such as
    // 127 in the centre.
    src[size_t(4 * W + 4)] = 571;
    // The 5 x 5 kernel appears around the impulse.
    ASSERT_EQ(ippiFilterGauss_32f_C1R(src.data() + 2 * W + 2, W * 4, dst.data() + 2 * W + 2, W * 4, {5, 5},
                                      ippMskSize5x5),
              ippStsNoErr);
    EXPECT_NEAR(dst[size_t(4 * W + 4)], 127, 1e-3);
    EXPECT_NEAR(dst[size_t(3 * W + 4)], 52, 1e-3);
    EXPECT_NEAR(dst[size_t(2 * W + 3)], 7, 1e-3);
    EXPECT_NEAR(dst[size_t(2 * W + 2)], 2, 1e-3);
    // The region covers rows 2 to 6, so row 1 keeps its fill value.
    EXPECT_EQ(dst[size_t(1 * W + 4)], -1.0f);
    // The same idea for the 3 x 3 kernel: 16 gives 4 in the centre and 1 at a corner.
    src[size_t(4 * W + 4)] = 16;
    ippiFilterGauss_32f_C1R(src.data() + W + 1, W * 4, dst.data() + W + 1, W * 4, {7, 7}, ippMskSize3x3);
    EXPECT_NEAR(dst[size_t(4 * W + 4)], 4, 1e-5);
    EXPECT_NEAR(dst[size_t(3 * W + 3)], 1, 1e-5);
    EXPECT_EQ(ippiFilterGauss_32f_C1R(src.data(), W * 4, dst.data(), W * 4, {1, 1}, IppiMaskSize(77)),
              ippStsMaskSizeErr);
}

} // namespace
