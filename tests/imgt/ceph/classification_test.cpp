/*
 * Feeds synthetic correlation maps to the classifier and checks which kind each one gets:
 * Rejected, Single, Spot or Shape. The map helpers turn a formula over x and y into an image, and
 * the guide helper supplies the quality that is weighed along with the map. The first test runs
 * whole classifications through the constructor, the next two call the single-peak and shape tests
 * directly to pin their limits and return codes, and the last classifies a list of maps against a
 * list of guides of the same length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../RaiseText.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/exception.h"
#include "imgt/utils/position.h"

namespace {

using imgt::ImageT2;
using imgt::PixelT;
using imgt::PointT;
using imgt::ceph::CephStitcher;
using Class = CephStitcher::Classification;

// A correlation map of the size the stitcher makes at 0.144 mm (57 x 43).
ImageT2<float> mapOf(const std::function<double(int, int)>& f)
{
    ImageT2<float> m(57, 43);
    for (int y = 0; y < 43; ++y)
        for (int x = 0; x < 57; ++x)
            m.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<float>(f(x, y));
    return m;
}

// Falls off faster than the single-peak profile everywhere.
double cone(int x, int y, double cx, double cy, double top)
{
    // The drop is linear, 0.2 over 15 pixels, so a direct neighbour lies about 0.0133 below the
    // top. Beyond 15 pixels the map stays level at top - 0.2.
    const double d = std::hypot(x - cx, y - cy);
    return top - 0.2 * std::min(d, 15.0) / 15.0;
}

// A ridge along y = 0.4 x + 8, nearly flat along its length.
double ridge(int x, int y, double top)
{
    // Dividing by sqrt(1 + 0.4 * 0.4) turns the vertical offset into the distance at right angles
    // to the line. Two pixels off the line cost 0.002 * 4 = 0.008.
    const double d = (y - 0.4 * x - 8) / std::sqrt(1.16);
    return top - 0.002 * d * d;
}

CephStitcher::Guide guideOf(double quality)
{
    CephStitcher::Guide g;
    g.quality = quality;
    return g;
}

TEST(Classification, Cascade)
{
    // Too weak a maximum, whatever its shape.
    Class weak(mapOf([](int x, int y) { return cone(x, y, 20, 20, 0.84); }), guideOf(0.5));
    EXPECT_EQ(weak.kind, CephStitcher::Rejected);
    // A rejected map reports 0, not the 0.84 it peaked at.
    EXPECT_EQ(weak.value, 0.0f);
    EXPECT_EQ(weak.x, 0.0);

    // A plateau.
    Class flat(mapOf([](int, int) { return 0.9; }), guideOf(0.5));
    EXPECT_EQ(flat.kind, CephStitcher::Rejected);

    Class single(mapOf([](int x, int y) { return cone(x, y, 30, 12, 0.97); }), guideOf(0.5));
    EXPECT_EQ(single.kind, CephStitcher::Single);
    EXPECT_FLOAT_EQ(single.value, 0.97f);
    EXPECT_EQ(single.x, 30.0);
    EXPECT_EQ(single.y, 12.0);
    ASSERT_EQ(single.pixels.size(), 1u);

    // A maximum too broad for a single peak, compact enough for a spot.
    auto broad = [](int x, int y) { return 1.0 - 0.0003 * ((x - 20.0) * (x - 20.0) + (y - 25.0) * (y - 25.0)); };
    // A direct neighbour is only 0.0003 below the top, less than the 0.0006 the single-peak
    // profile asks for, so the map goes on to the spot test.
    Class spot(mapOf(broad), guideOf(0.5));
    EXPECT_EQ(spot.kind, CephStitcher::Spot);
    EXPECT_DOUBLE_EQ(spot.x, 20.0);
    EXPECT_DOUBLE_EQ(spot.y, 25.0);
    EXPECT_GT(spot.pixels.size(), 9u);
    // A guide of too low a quality cannot make a spot.
    Class lowQuality(mapOf(broad), guideOf(0.09));
    // Only Spot is ruled out here; the kind the map gets instead is left open.
    EXPECT_NE(lowQuality.kind, CephStitcher::Spot);

    // Equal maxima: the centre is their mean position.
    float value = 0;
    double cx = 0, cy = 0;
    // Only the two pixels at 0.95 count: x = (5 + 6) / 2 = 5.5. Averaging all three would give
    // 4.67.
    Class::calcCenter({PixelT<float, int>(0.9f, PointT<int>(3, 4)), PixelT<float, int>(0.95f, PointT<int>(5, 4)),
                       PixelT<float, int>(0.95f, PointT<int>(6, 4))},
                      value, cx, cy);
    EXPECT_EQ(value, 0.95f);
    EXPECT_DOUBLE_EQ(cx, 5.5);
    EXPECT_DOUBLE_EQ(cy, 4.0);

    Class shape(mapOf([](int x, int y) { return ridge(x, y, 1.0); }), guideOf(0.5));
    EXPECT_EQ(shape.kind, CephStitcher::Shape);
    EXPECT_FLOAT_EQ(shape.value, 1.0f);
    // A shape settles no position of its own. Its candidates stay in pixels, from which
    // DeltaVector later picks one.
    EXPECT_EQ(shape.x, 0.0);
    ASSERT_GE(shape.pixels.size(), 21u);
    for (const auto& p : shape.pixels)
        EXPECT_LE(std::fabs(p.position.y - (0.4 * p.position.x + 8)), 2.0);
    EXPECT_FALSE(shape.shapeImage.isEmpty());

    // The constructor raises on an empty map, whereas corrmapsClassify turns one into a Rejected
    // entry.
    EXPECT_EQ(imgt::test::raisedMessage([] { Class(ImageT2<float>(), guideOf(0.5)); }), "Empty corrmap.");
}

TEST(Classification, SinglePeakProfile)
{
    // The profile between whole distances: at sqrt(2) 0.0006 + 0.414 * (0.003 - 0.0006).
    EXPECT_NEAR(Class::calcFilterVal(PointT<int>(1, 1), PointT<int>(0, 0), Class::getSingleRadius()), 0.001594,
                1e-6);
    // Even this far out the required drop is 0.095, which the cone helper clears with its level
    // 0.2.
    EXPECT_EQ(Class::calcFilterVal(PointT<int>(40, 0), PointT<int>(0, 0), Class::getSingleRadius()), 0.095);

    // Direct neighbours just over 0.0006 below, diagonal ones 0.0016 below.
    auto peak = [](double direct) {
        return mapOf([direct](int x, int y) {
            const int dx = std::abs(x - 20);
            const int dy = std::abs(y - 20);
            if (dx + dy == 1)
                return 1.0 - direct;
            // The profile asks for 0.001594 at the diagonal, so 0.0016 just passes and the direct
            // neighbours alone decide the result.
            if (dx == 1 && dy == 1)
                return 1.0 - 0.0016;
            return cone(x, y, 20, 20, 1.0);
        });
    };
    const ImageT2<float> pass = peak(0.00061);
    const PixelT<float, int> m = imgt::utils::maxPixel(pass, imgt::Rect::null());
    EXPECT_EQ(Class::testSingle(pass, m), 0);
    // The maximum found in the first map can be reused, because both maps peak with 1.0 at (20,
    // 20). Here the direct neighbours drop by 0.0005, short of 0.0006.
    EXPECT_EQ(Class::testSingle(peak(0.0005), m), -1);
}

TEST(Classification, ShapeNeedsNearMaximaAlongALine)
{
    std::vector<PixelT<float, int>> pixels;
    ImageT2<float> img;
    ImageT2<unsigned char> m1, m2, m3;
    // Nothing at 0.992 or above.
    const ImageT2<float> low = mapOf([](int x, int y) { return ridge(x, y, 0.95); });
    EXPECT_EQ(Class::testShape(low, imgt::utils::maxPixel(low, imgt::Rect::null()), pixels, img, m1, m2, m3), -1);
    // One candidate only.
    const ImageT2<float> sharp = mapOf([](int x, int y) { return cone(x, y, 20, 20, 1.0); });
    // The neighbours of the peak reach only 1 - 0.0133 = 0.9867, below 0.992, which leaves the
    // peak as the sole candidate.
    EXPECT_EQ(Class::testShape(sharp, imgt::utils::maxPixel(sharp, imgt::Rect::null()), pixels, img, m1, m2, m3),
              -2);
    // A failed test hands out no pixels, not even the one candidate it found.
    EXPECT_TRUE(pixels.empty());
}

TEST(Classification, ClassifyAllMaps)
{
    std::stringstream msg;
    CephStitcher::GuideVector guides(msg);
    guides.resize(3, guideOf(0.5));
    const ImageT2<float> good = mapOf([](int x, int y) { return cone(x, y, 10, 10, 0.95); });
    std::vector<Class> out;
    CephStitcher::corrmapsClassify({good, ImageT2<float>(), good}, guides, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].kind, CephStitcher::Single);
    // The empty map keeps its slot, so results and guides still match by index.
    EXPECT_EQ(out[1].kind, CephStitcher::Rejected);
    // Two maps against three guides cannot be paired, so the call raises.
    EXPECT_THROW(CephStitcher::corrmapsClassify({good, good}, guides, out), imgt::Exception);
}

} // namespace
