/*
 * Runs the 16-bit image filters on small synthetic images whose right answer follows from how they
 * are built. Most calls work on the caller's pixels in place, so the tests keep a copy from before
 * the call and compare against it. They return 0 on success and EINVAL for refused arguments,
 * which must leave the pixels alone. The wedge finder differs: it returns 1 when it finds a wedge
 * and 0 otherwise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/glimtra/glimtra.h"

namespace {

using U16 = unsigned short;

// An image stored row by row without padding, so pixel (x, y) is at y * w + x. The accessors do
// not check their coordinates.
struct Img {
    int w, h;
    std::vector<U16> px;
    Img(int width, int height, U16 v) : w(width), h(height), px(static_cast<std::size_t>(width) * height, v) {}
    U16& at(int x, int y) { return px[static_cast<std::size_t>(y) * w + x]; }
    U16 at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
    SIZE size() const { return SIZE{w, h}; }
};

TEST(GlimtraFilters, FmhRemovesSpikesKeepsEdgesAndLinesAndStaysInItsRegion)
{
    Img img(40, 30, 1000);
    for (int y = 0; y < img.h; ++y)
        for (int x = 20; x < img.w; ++x)
            img.at(x, y) = 3000; // vertical step at column 20
    for (int y = 0; y < img.h; ++y)
        img.at(8, y) = 2500; // one-pixel line
    // Rows 5 to 29 are filtered, so the spikes in rows 10 and 20 must take on their surroundings,
    // 1000 left of the step and 3000 right of it. The one in row 2 must survive.
    img.at(4, 10) = 60000;   // spikes inside the region ...
    img.at(30, 20) = 0;
    img.at(4, 2) = 60000;    // ... and one above it
    Img expected = img;
    expected.at(4, 10) = 1000;
    expected.at(30, 20) = 3000;

    std::vector<U16> work(img.px.size(), 7);
    ASSERT_EQ(IpFMH_Filter16(img.px.data(), img.size(), POINT{0, 5}, SIZE{40, 25}, work.data()), 0);
    EXPECT_EQ(img.px, expected.px);
    EXPECT_EQ(work, std::vector<U16>(img.px.size(), 7)) << "the work buffer is left alone";

    // The caller's own image as work buffer, a region at the image's edges, a flat image.
    Img flat(7, 5, 1234);
    ASSERT_EQ(IpFMH_Filter16(flat.px.data(), flat.size(), POINT{0, 0}, flat.size(), flat.px.data()), 0);
    EXPECT_EQ(flat.px, std::vector<U16>(35, 1234));
    // Too small to have neighbours on every side, so both pixels keep their values. It also shows
    // that a null work buffer is accepted.
    Img tiny(2, 1, 5);
    tiny.at(1, 0) = 9;
    ASSERT_EQ(IpFMH_Filter16(tiny.px.data(), tiny.size(), POINT{0, 0}, tiny.size(), nullptr), 0);
    EXPECT_EQ(tiny.at(0, 0), 5);
    EXPECT_EQ(tiny.at(1, 0), 9);

    const std::vector<U16> before = img.px;
    // The full width of 40 starting at column 1 would end at 41, one past the image.
    EXPECT_EQ(IpFMH_Filter16(img.px.data(), img.size(), POINT{1, 0}, img.size(), nullptr), EINVAL);
    EXPECT_EQ(IpFMH_Filter16(nullptr, img.size(), POINT{0, 0}, img.size(), nullptr), EINVAL);
    EXPECT_EQ(img.px, before);
}

// A ceph-like image at 1000 with a wedge in rows 10..89: a ramp of 100 per column over columns
// 40..59 up to a plateau of 3000.
Img wedgeImage()
{
    Img img(100, 100, 1000);
    for (int y = 10; y < 90; ++y)
        for (int x = 40; x < img.w; ++x)
            img.at(x, y) = static_cast<U16>(std::min(3000, 1000 + 100 * (x - 39)));
    // Column 40 is 1000 + 100 * 1 = 1100 and column 59 is 1000 + 100 * 20 = 3000. From column 60
    // on, min() holds the plateau.
    return img;
}

TEST(GlimtraFilters, WedgeIsTheRampAndTheRowsItCrosses)
{
    const Img img = wedgeImage();
    int64_t x1 = -1, x2 = -1, y1 = -1, y2 = -1;
    ASSERT_EQ(IpFindCephWedge16(img.px.data(), img.size(), 55, &x1, &x2, &y1, &y2), 1);
    // The ramp's ends may be off by a few columns, but the rows must be exact. Both row limits are
    // inclusive, hence 89 and not 90.
    EXPECT_GE(x1, 37);
    EXPECT_LE(x1, 40);
    EXPECT_GE(x2, 59);
    EXPECT_LE(x2, 62);
    EXPECT_EQ(y1, 10);
    EXPECT_EQ(y2, 89);

    // The steepest step is 4 x 100 x 0.8 = 320 grey levels.
    x1 = x2 = y1 = y2 = -1;
    EXPECT_EQ(IpFindCephWedge16(img.px.data(), img.size(), 321, &x1, &x2, &y1, &y2), 0);
    const Img flat(100, 100, 1000);
    EXPECT_EQ(IpFindCephWedge16(flat.px.data(), flat.size(), 55, &x1, &x2, &y1, &y2), 0);
    EXPECT_EQ(IpFindCephWedge16(img.px.data(), img.size(), 0, &x1, &x2, &y1, &y2), 0);
    // An image only 4 pixels wide finds nothing, and neither does the threshold of 0 above.
    EXPECT_EQ(IpFindCephWedge16(img.px.data(), SIZE{4, 100}, 55, &x1, &x2, &y1, &y2), 0);
    EXPECT_EQ(x1, -1) << "nothing found, nothing written";
}

TEST(GlimtraFilters, WedgeLevelsChangeOnlyTheBandAndRampTheGain)
{
    Img img = wedgeImage();
    img.at(50, 50) = 65000; // clamped, not wrapped
    const Img before = img;
    ASSERT_EQ(IpCephWedgeApplyWithLevels16(img.px.data(), img.size(), 20, 60, 4.0), 0);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            // Column 20 belongs to the band but is expected unchanged, because the gain starts at
            // 1 there and grows to 4 at column 60.
            if (x < 21 || x > 60) {
                ASSERT_EQ(img.at(x, y), before.at(x, y)) << x << "," << y;
            }
        }
    EXPECT_EQ(img.at(50, 50), 65535);
    // At the band's far end the distance from the band mean grows fourfold.
    double mean = 0;
    for (int y = 0; y < img.h; ++y)
        for (int x = 20; x <= 60; ++x)
            mean += before.at(x, y);
    // The band is 41 columns wide with both ends counted. The mean comes from the pixels before
    // the call, the 65000 spike included, and works out at about 1464.1.
    mean /= 41.0 * img.h;
    // With 3000 before the call this is 1464.1 + 1535.9 * 4, about 7608.
    EXPECT_NEAR(img.at(60, 50), mean + (before.at(60, 50) - mean) * 4, 1.0);
    // Row 5 lies above the wedge and holds 1000, below the mean: 1464.1 - 464.1 * 4 is about -392,
    // so the result is held at 0.
    EXPECT_NEAR(img.at(60, 5), std::max(0.0, mean + (before.at(60, 5) - mean) * 4), 1.0);

    // Gain 1 changes nothing; bands are clipped to the image; unusable arguments are refused.
    Img same = wedgeImage();
    ASSERT_EQ(IpCephWedgeApplyWithLevels16(same.px.data(), same.size(), -50, 500, 1.0), 0);
    EXPECT_EQ(same.px, wedgeImage().px);
    // A band wholly to the right of the image is no error and changes nothing, whereas a reversed
    // band is refused.
    EXPECT_EQ(IpCephWedgeApplyWithLevels16(same.px.data(), same.size(), 500, 600, 2.0), 0);
    EXPECT_EQ(IpCephWedgeApplyWithLevels16(same.px.data(), same.size(), 60, 20, 2.0), EINVAL);
    EXPECT_EQ(IpCephWedgeApplyWithLevels16(same.px.data(), same.size(), 20, 60, 0.0), EINVAL);
    EXPECT_EQ(same.px, wedgeImage().px);
}

TEST(GlimtraFilters, Rotate180IntoAnotherBufferOrInPlace)
{
    // Odd sizes: the middle row and the middle pixel stay where the turn puts them.
    for (const SIZE s : {SIZE{5, 3}, SIZE{4, 4}, SIZE{1, 7}}) {
        Img img(s.cx, s.cy, 0);
        for (int y = 0; y < s.cy; ++y)
            for (int x = 0; x < s.cx; ++x)
                img.at(x, y) = static_cast<U16>(100 * y + x);
        Img out(s.cx, s.cy, 7);
        ASSERT_EQ(IpRotate180(img.px.data(), s.cx, s.cy, out.px.data()), 0);
        for (int y = 0; y < s.cy; ++y)
            for (int x = 0; x < s.cx; ++x)
                EXPECT_EQ(out.at(x, y), img.at(s.cx - 1 - x, s.cy - 1 - y));
        Img same = img;
        ASSERT_EQ(IpRotate180(same.px.data(), s.cx, s.cy, same.px.data()), 0);
        EXPECT_EQ(same.px, out.px);
    }
    std::vector<U16> buf(20, 1);
    // Source and target may be the same buffer, but here they overlap shifted by two pixels, which
    // is refused. The buffer has 20 entries, so the 16 pixels at the offset would still fit.
    EXPECT_EQ(IpRotate180(buf.data(), 4, 4, buf.data() + 2), EINVAL);
    EXPECT_EQ(IpRotate180(nullptr, 4, 4, buf.data()), EINVAL);
    EXPECT_EQ(IpRotate180(buf.data(), 0, 4, buf.data()), EINVAL);
    EXPECT_EQ(buf, std::vector<U16>(20, 1));
}

} // namespace
