/*
 * Checks the store of jaw landmarks and the layer column computed from them. Landmarks enter
 * through record(), which also keeps the count that the layer calculation depends on; the origin
 * (0, 0) stands for a landmark not found. The angle helper needs no landmarks and is tested alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/VhException.h"
#include "sensor/autofocus/FeaturePositions.h"

namespace af = vexil::sensor::autofocus;
using imgt::PointT;

namespace {

// Four landmarks are enough for the weighting. The lower incisor's column varies because it
// decides, against the upper incisor's 110, whether it is moved.
af::FeaturePositions jaw(int lowerIncisorX)
{
    af::FeaturePositions p;
    p.record(p.lowerIncisor, {lowerIncisorX, 50});
    p.record(p.upperIncisor, {110, 40});
    p.record(p.mandibleEnd, {60, 90});
    p.record(p.maxillaEnd, {150, 10});
    return p;
}

} // namespace

TEST(FeaturePositions, WeighsTheLandmarkColumns)
{
    // 221 + 220 + 105 + 85 + 125 (the lower incisor moved 25 right) = 756.
    EXPECT_EQ(jaw(100).calculateLayer(), 126);
    // Right of the upper incisor it is not moved: 761 / 6, truncated.
    EXPECT_EQ(jaw(120).calculateLayer(), 126);
}

TEST(FeaturePositions, RecordsOnlyNewPointsOtherThanTheOrigin)
{
    af::FeaturePositions p;
    p.record(p.upperIncisor, {0, 0});
    EXPECT_EQ(p.count, 0);
    try {
        p.calculateLayer();
        FAIL() << "no landmark accepted";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("No features detected"), std::string::npos);
    }
    p.record(p.upperIncisor, {3, 4});
    p.record(p.upperIncisor, {5, 6}); // already set
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.upperIncisor, PointT<int>(3, 4));
    const auto v = p.toVector();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[3], PointT<int>(3, 4));
}

TEST(FeaturePositions, AngleIsTheArcTangentWithVerticalsDefined)
{
    // A zero dx must not reach the division: 0 / 0 would give NaN, where the table demands 0.
    const float halfPi = 1.5707964f;
    struct Case {
        float dy, dx, angle;
    } cases[] = {
        {5, 0, halfPi}, {-5, 0, -halfPi}, {0, 0, 0.0f}, {1, 1, std::atan(1.0f)}, {-3, 4, std::atan(-0.75f)},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(af::FeaturePositions::calculateAngle(c.dy, c.dx), c.angle) << c.dy << "/" << c.dx;
}
