/*
 * Pins down how an edge point is located in a small 8-bit picture: a scanner searches from a start
 * point for the first non-zero pixel, then travellers walk on from that hit, one after the other.
 * Scan orders, walks and their tie-breaks are tested alone before the chain of both. Pictures are
 * lists of points on a zero background, so an expected position can be read off the list. A scan
 * without a hit ends in an exception, whereas a walk without a continuation returns its start.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "sensor/autofocus/EdgeFinder.h"

namespace af = vexil::sensor::autofocus;
using imgt::PointT;
using Image = imgt::ImageT2<unsigned char>;

namespace {

// The value 9 is arbitrary: the searches react to non-zero pixels. Points must lie inside w x h,
// because they are cast to unsigned and a negative coordinate would become a huge index.
Image withPixels(int w, int h, const std::vector<PointT<int>>& on)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h), imgt::InitValue<unsigned char>(0, true));
    for (const auto& p : on)
        img.at(static_cast<unsigned long>(p.x), static_cast<unsigned long>(p.y)) = 9;
    return img;
}

// "" when it found p, else the exception's text.
std::string scan(const af::EdgeScanner& s, const Image& img, PointT<int> start, PointT<int>& p)
{
    // On failure p keeps the caller's value. An exception of another type is not caught here and
    // fails the test.
    try {
        p = s.find(img, start);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

} // namespace

TEST(EdgeScanner, FindsTheFirstHitInItsOrderOrReportsNone)
{
    const af::TopDownScanner topDown;
    const af::VerticalScanner vertical;
    const af::BottomUpScanner bottomUp;
    const std::string none = "Failed to detect Image edge";
    // A start inside the picture shortens just the first line of the scan. Top-down from (4, 1)
    // reads row 1 from column 4 and so passes over (3, 1), but reads row 3 from column 0 and finds
    // (0, 3).
    struct Case {
        const char* what;
        const af::EdgeScanner& scanner;
        std::vector<PointT<int>> on;
        PointT<int> start;
        std::string error;
        PointT<int> hit;
    } cases[] = {
        {"top-down from the corner", topDown, {{3, 1}}, {0, 0}, "", {3, 1}},
        {"top-down: the first row starts at start.x", topDown, {{3, 1}}, {4, 1}, none, {}},
        {"top-down: later rows whole", topDown, {{3, 1}, {0, 3}}, {4, 1}, "", {0, 3}},
        {"top-down: row order before column order", topDown, {{4, 1}, {0, 2}}, {0, 0}, "", {4, 1}},
        {"vertical: column order before row order", vertical, {{1, 4}, {2, 0}}, {0, 0}, "", {1, 4}},
        {"vertical: the first column starts at start.y", vertical, {{2, 1}}, {2, 2}, none, {}},
        {"bottom-up: the bottom row starts at start.x", bottomUp, {{0, 4}}, {2, 1}, none, {}},
        {"bottom-up: rows above the bottom whole", bottomUp, {{0, 3}}, {2, 1}, "", {0, 3}},
        {"bottom-up: stops at start.y", bottomUp, {{1, 0}}, {0, 1}, none, {}},
        {"empty image", topDown, {}, {0, 0}, none, {}},
    };
    for (const Case& c : cases) {
        const Image img = withPixels(5, 5, c.on);
        PointT<int> p(-1, -1);
        EXPECT_EQ(scan(c.scanner, img, c.start, p), c.error) << c.what;
        // The hit is compared for successful cases alone; where an error is expected, the table's
        // hit is a placeholder.
        if (c.error.empty()) {
            EXPECT_EQ(p, c.hit) << c.what;
        }
    }
}

TEST(Traveller, FollowsTheTrailAndJumpsGapsWithinItsRadius)
{
    // The gap at column 15 separates the radii: from 14 a reach of 1 sees an empty column and
    // stops, while a reach of 2 lands on 16 and continues to 20.
    std::vector<PointT<int>> row;
    for (int x = 10; x <= 20; ++x)
        if (x != 15)
            row.push_back({x, 5});
    Image trail = withPixels(30, 12, row);
    EXPECT_EQ(af::HorizontalTraveller(af::Traveller::FORWARD, 1).travel(trail, {10, 5}), PointT<int>(14, 5));
    EXPECT_EQ(af::HorizontalTraveller(af::Traveller::FORWARD, 2).travel(trail, {10, 5}), PointT<int>(20, 5));
    EXPECT_EQ(af::HorizontalTraveller(af::Traveller::BACKWARD, 2).travel(trail, {20, 5}), PointT<int>(10, 5));
    // No continuation: the start comes back, whatever its own value.
    EXPECT_EQ(af::HorizontalTraveller(af::Traveller::FORWARD, 1).travel(trail, {25, 1}), PointT<int>(25, 1));

    // Each step down also shifts one column, so a walk with radius 1 must look sideways as well as
    // ahead to get from (0, 0) to (7, 7).
    std::vector<PointT<int>> diagonal;
    for (int i = 0; i < 8; ++i)
        diagonal.push_back({i, i});
    Image diag = withPixels(8, 8, diagonal);
    EXPECT_EQ(af::VerticalTraveller(af::Traveller::FORWARD, 1).travel(diag, {0, 0}), PointT<int>(7, 7));
    EXPECT_EQ(af::VerticalTraveller(af::Traveller::BACKWARD, 1).travel(diag, {7, 7}), PointT<int>(0, 0));

    // A fork: the leftmost continuation wins for a vertical walk, the topmost for a horizontal one.
    Image fork = withPixels(5, 5, {{2, 2}, {1, 3}, {3, 3}, {3, 1}});
    EXPECT_EQ(af::VerticalTraveller(af::Traveller::FORWARD, 1).travel(fork, {2, 2}), PointT<int>(1, 3));
    EXPECT_EQ(af::HorizontalTraveller(af::Traveller::FORWARD, 1).travel(fork, {2, 2}), PointT<int>(3, 1));
}

TEST(Traveller, RefusesRadiusZeroAndUnknownDirections)
{
    try {
        af::VerticalTraveller t(af::Traveller::FORWARD, 0);
        FAIL() << "radius 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Radius too small. Radius must be 1 or higher");
    }
    // A direction of 0 would accept its own position again and never end.
    EXPECT_THROW(af::HorizontalTraveller(static_cast<af::Traveller::Direction>(0), 1), std::invalid_argument);
}

TEST(EdgeFinder, ChainsTheScannerAndTravellersInOrder)
{
    // An L: a column x = 2 from y = 1 to 6, then a row y = 6 from x = 2 to 7.
    std::vector<PointT<int>> l;
    for (int y = 1; y <= 6; ++y)
        l.push_back({2, y});
    for (int x = 3; x <= 7; ++x)
        l.push_back({x, 6});
    Image img = withPixels(10, 10, l);

    af::EdgeFinder bare(new af::TopDownScanner);
    EXPECT_EQ(bare.findImageEdge(img, {0, 0}), PointT<int>(2, 1));

    // The order of adding matters: the scan hits (2, 1), the vertical walk goes down to the corner
    // (2, 6), and the horizontal walk takes over from there to (7, 6).
    af::EdgeFinder chain(new af::TopDownScanner);
    chain.addTraveller(std::make_shared<af::VerticalTraveller>(af::Traveller::FORWARD));
    chain.addTraveller(std::make_shared<af::HorizontalTraveller>(af::Traveller::FORWARD));
    EXPECT_EQ(chain.findImageEdge(img, {0, 0}), PointT<int>(7, 6));

    Image empty = withPixels(10, 10, {});
    // The scanner's exception passes through the chain, so the travellers get no start point.
    EXPECT_THROW(chain.findImageEdge(empty, {0, 0}), std::runtime_error);
}
