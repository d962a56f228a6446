/*
 * Checks the arithmetic that maps source values to target values along gamma, linear, inverse and
 * logarithmic curves. For the gamma curves a scale is computed first from both ranges and the
 * exponent, and the value calls then take that scale along with the same ranges and exponent. The
 * logarithmic factors come back through reference parameters instead.
 */
#include "imgt/scaling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sc = imgt::math::scaling;

TEST(Scaling, GammaCurveEndsAndMidpoint)
{
    const double scale = sc::calcGammaScale<unsigned short, unsigned char>(0, 4095, 0, 255, 0.5);
    auto gamma = [&](unsigned short v) {
        return sc::calcGammaValue<unsigned short, unsigned char>(v, scale, 0, 4095, 0, 255, 0.5);
    };
    EXPECT_EQ(128, gamma(1024)); // 255 * sqrt(1024 / 4095) = 127.52
    EXPECT_EQ(255, gamma(4095));
    EXPECT_EQ(0, gamma(0));
    EXPECT_EQ(255, gamma(65535)) << "above srcMax";

    // A sub-range: below srcMin gives tgtMin, above srcMax gives tgtMax.
    const double s2 = sc::calcGammaScale<unsigned short, unsigned short>(100, 200, 1000, 3000, 2.0);
    auto sub = [&](unsigned short v) {
        return sc::calcGammaValue<unsigned short, unsigned short>(v, s2, 100, 200, 1000, 3000, 2.0);
    };
    EXPECT_EQ(1000, sub(99));
    EXPECT_EQ(1000, sub(100));
    // 1000 + 2000 * (50 / 100)^2 = 1500; a linear ramp would give 2000.
    EXPECT_EQ(1500, sub(150));
    EXPECT_EQ(3000, sub(200));
    EXPECT_EQ(3000, sub(201));
}

TEST(Scaling, LinearRampRoundsHalfUp)
{
    // 8 to 16 bits: 257 per step, so the midpoint 128 lands on 32896.
    const double s16 = sc::calcGammaScale<unsigned char, unsigned short>(0, 255, 0, 65535, 1.0);
    EXPECT_DOUBLE_EQ(257.0, s16);
    EXPECT_EQ(32896, (sc::calcGammaValue<unsigned char, unsigned short>(128, s16, 0, 255, 0, 65535, 1.0)));

    const double scale = sc::calcGammaScale<unsigned long, unsigned char>(0, 4095, 0, 255, 1.0);
    for (unsigned long v = 0; v <= 4095; ++v) {
        // v = 8 gives 0.498 and so 0, v = 9 gives 0.56 and so 1. No v lands exactly on a half,
        // because 255 / 4095 is 17 / 273 with an odd denominator, so tiny differences in the
        // calculation cannot flip a result.
        const auto expected = static_cast<unsigned char>(std::floor(v * 255.0 / 4095.0 + 0.5));
        ASSERT_EQ(expected, (sc::calcGammaValue<unsigned long, unsigned char>(v, scale, 0, 4095, 0, 255, 1.0)))
            << "v=" << v;
    }
}

TEST(Scaling, DegenerateInputs)
{
    // srcMin == srcMax: scale 0, so every value in range maps to tgtMin.
    EXPECT_EQ(0.0, (sc::calcGammaScale<int, unsigned short>(7, 7, 10, 20, 0.5)));
    EXPECT_EQ(10, (sc::calcGammaValue<int, unsigned short>(7, 0.0, 7, 7, 10, 20, 0.5)));

    // Results clamp to the target range; NaN ends at the target maximum.
    EXPECT_EQ(255, (sc::calcGammaValue<float, unsigned char>(2.f, 1000.0, 0.f, 4.f, 0, 255, 1.0)));
    EXPECT_EQ(0, (sc::calcGammaValue<float, unsigned char>(2.f, -1000.0, 0.f, 4.f, 0, 255, 1.0)));
    // The maximum meant here is that of the target type, 65535, not the tgtMax argument of 100.
    EXPECT_EQ(65535, (sc::calcGammaValue<unsigned char, unsigned short>(
                         2, std::numeric_limits<double>::quiet_NaN(), 0, 4, 0, 100, 1.0)));

    // Int sources spanning the whole int range do not overflow.
    const double s = sc::calcGammaScale<int, unsigned short>(std::numeric_limits<int>::min(),
                                                             std::numeric_limits<int>::max(), 0, 65535, 1.0);
    EXPECT_EQ(65535, (sc::calcGammaValue<int, unsigned short>(std::numeric_limits<int>::max(), s,
                                                              std::numeric_limits<int>::min(),
                                                              std::numeric_limits<int>::max(), 0, 65535, 1.0)));
    // 0 lies 2^31 steps above the minimum, and at 1 / 65537 per step that is just over 32767.5,
    // which rounds up.
    EXPECT_EQ(32768, (sc::calcGammaValue<int, unsigned short>(0, s, std::numeric_limits<int>::min(),
                                                              std::numeric_limits<int>::max(), 0, 65535, 1.0)));
}

TEST(Scaling, InverseGammaMirrorsFromTop)
{
    const double scale = sc::calcGammaScale<unsigned long, unsigned short>(0, 4095, 100, 60000, 0.5);
    auto inv = [&](unsigned long v) {
        return sc::calcInvGammaValue<unsigned long, unsigned short>(v, scale, 0, 4095, 100, 60000, 0.5);
    };
    EXPECT_EQ(60000, inv(4095));
    EXPECT_EQ(100, inv(0));
    EXPECT_EQ(60000, inv(5000));
    // 60000 - 59900 * sqrt(3071 / 4095) = 8127.2
    EXPECT_EQ(8127, inv(1024));

    // A drop below 0 wraps modulo 2^16, as table entries always have.
    EXPECT_EQ(65535 - 9 + 1, (sc::calcInvGammaValue<unsigned long, unsigned short>(0, 10.0, 0, 1, 0, 1, 1.0)));
}

TEST(Scaling, LogFactors)
{
    double scale = 0;
    // Starts at a value other than the expected 0, so the test fails if the call does not write
    // it.
    double offset = -1;
    sc::calcLogFactorsWithShift<unsigned long, unsigned short>(4095, 65535, scale, offset, 1.0);
    EXPECT_EQ(0.0, offset);
    EXPECT_DOUBLE_EQ(65535.0 / std::log(4096.0), scale);

    sc::calcLogFactorsWithShift<unsigned long, unsigned short>(1000, 4000, scale, offset, 10.0);
    EXPECT_DOUBLE_EQ(std::log(10.0), offset);
    // A value v maps to (log(v + shift) - offset) * scale; the shift keeps the logarithm finite at
    // v = 0, and the offset brings that end to 0.
    EXPECT_NEAR(0.0, (std::log(0 + 10.0) - offset) * scale, 1e-9);
    EXPECT_NEAR(4000.0, (std::log(1000 + 10.0) - offset) * scale, 1e-9);
}
