#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "../RaiseText.h"
#include "imgt/filter/interpolator.h"
#include "imgt/filter/qualityClasses.h"

namespace {

using imgt::CopyByRefTag;
using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using imgt::filter::GenericInterpolator;
using imgt::filter::Interpolator;
using imgt::filter::PosIterator;
using imgt::filter::QualityClasses;
using P = imgt::PointT<int>;
using U16 = unsigned short;
using U8 = unsigned char;

// w x h image of distinct, irregular values.
ImageT2<U16> ramp(int w, int h)
{
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<U16>(100 * y + x + (x * x * 7 + y * 13) % 17);
    return img;
}

ImageT2<U8> mapWith(int w, int h, const std::vector<P>& bads, U8 value = 1)
{
    ImageT2<U8> map(static_cast<unsigned long>(w), static_cast<unsigned long>(h), InitValue<U8>(0, true));
    for (const P& p : bads)
        map.at(p.x, p.y) = value;
    return map;
}

unsigned at(const ImageT2<U16>& img, int x, int y)
{
    return img.at(x, y);
}

int count(const ImageT2<U8>& map, U8 value)
{
    int n = 0;
    for (U8 v : map)
        n += v == value;
    return n;
}

TEST(Interpolator, RepairsInteriorPixelsFromOppositePairs)
{
    const ImageT2<U16> src = ramp(7, 7);
    auto sum8 = [&](int x, int y) {
        unsigned s = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy)
                    s += at(src, x + dx, y + dy);
        return s;
    };
    // One bad pixel with eight good neighbours: their mean, rounded down.
    {
        ImageT2<U16> img = src.cloneView();
        Interpolator(mapWith(7, 7, {{3, 3}})).interpolate(img);
        EXPECT_EQ(sum8(3, 3) / 8, at(img, 3, 3));
    }
    // Only the horizontal pair usable (the others have a value-2 member, which is
    // neither used nor repaired).
    {
        ImageT2<U16> img = src.cloneView();
        ImageT2<U8> map = mapWith(7, 7, {{2, 2}, {3, 2}, {4, 2}, {2, 4}, {3, 4}, {4, 4}}, 2);
        map.at(3, 3) = 1;
        Interpolator ip(map, CopyByRefTag());
        ip.interpolate(img);
        EXPECT_EQ((at(src, 2, 3) + at(src, 4, 3)) / 2, at(img, 3, 3));
        EXPECT_EQ(0, map.at(3, 3));
        EXPECT_EQ(6, count(map, 2));
        for (int x = 2; x <= 4; ++x)
            EXPECT_EQ(at(src, x, 2), at(img, x, 2));
    }
    // Two bad pixels side by side: three pairs each, the vertical one counting three times.
    {
        ImageT2<U16> img = src.cloneView();
        Interpolator(mapWith(7, 7, {{3, 3}, {4, 3}})).interpolate(img);
        for (int x : {3, 4}) {
            const unsigned vert = (at(src, x, 2) + at(src, x, 4)) / 2;
            const unsigned fall = (at(src, x - 1, 2) + at(src, x + 1, 4)) / 2;
            const unsigned rise = (at(src, x + 1, 2) + at(src, x - 1, 4)) / 2;
            EXPECT_EQ((3 * vert + fall + rise) / 5, at(img, x, 3)) << x;
        }
    }
}

TEST(Interpolator, RepairsABlockCornersFirstThenEdgesAndCentre)
{
    const ImageT2<U16> src = ramp(9, 9);
    std::vector<P> block;
    for (int y = 3; y <= 5; ++y)
        for (int x = 3; x <= 5; ++x)
            block.push_back({x, y});
    ImageT2<U16> img = src.cloneView();
    ImageT2<U8> map = mapWith(9, 9, block);
    Interpolator ip(map, CopyByRefTag());
    std::vector<U8*> bads;
    for (const P& p : block)
        bads.push_back(&map.at(p.x, p.y));
    std::vector<U8*> fixed, unfixed;

    ip.interpolateOverOne(img, bads, fixed, unfixed);
    const std::vector<U8*> corners = {&map.at(3, 3), &map.at(5, 3), &map.at(3, 5), &map.at(5, 5)};
    EXPECT_EQ(corners, fixed);
    EXPECT_EQ(5u, unfixed.size());
    // Each corner from its one usable diagonal, the one pointing away from the block.
    EXPECT_EQ((at(src, 4, 2) + at(src, 2, 4)) / 2, at(img, 3, 3));
    EXPECT_EQ((at(src, 6, 4) + at(src, 4, 6)) / 2, at(img, 5, 5));

    ip.interpolateOverOne(img, unfixed, fixed, unfixed);
    EXPECT_EQ(5u, fixed.size());
    EXPECT_TRUE(unfixed.empty());
    EXPECT_EQ((at(img, 3, 3) + at(img, 5, 3)) / 2, at(img, 4, 3));
    EXPECT_EQ((at(img, 3, 3) + at(img, 5, 3) + at(img, 3, 5) + at(img, 5, 5)) / 4, at(img, 4, 4));
    EXPECT_EQ(0, count(map, 1));

    // The whole repair gives the same picture.
    ImageT2<U16> again = src.cloneView();
    Interpolator(mapWith(9, 9, block)).interpolate(again);
    for (const P& p : block)
        EXPECT_EQ(at(img, p.x, p.y), at(again, p.x, p.y)) << p.x << "," << p.y;
}

TEST(Interpolator, ReachesOverTwoWhenNoPairOfNeighboursIsGood)
{
    // A two-row bad band across the image: no interior pixel has a good opposite pair.
    const ImageT2<U16> src = ramp(8, 7);
    std::vector<P> band;
    for (int x = 0; x < 8; ++x)
        band.insert(band.end(), {{x, 2}, {x, 3}});
    ImageT2<U16> img = src.cloneView();
    ImageT2<U8> map = mapWith(8, 7, band);
    Interpolator ip(map, CopyByRefTag());
    ip.prcEdgeBads(img);
    ip.prcMiddleBads(img);
    // Top row of the band, x = 3: vertical and both diagonals from far + 2 x near on
    // the lower side, the horizontal pair missing.
    const unsigned vert = at(src, 3, 4) + 2 * at(src, 3, 1);
    const unsigned fall = at(src, 5, 4) + 2 * at(src, 2, 1);
    const unsigned rise = at(src, 1, 4) + 2 * at(src, 4, 1);
    EXPECT_EQ((3 * vert + fall + rise) / 15, at(img, 3, 2));
    // Bottom row, x = 3: the first variants reach up two rows.
    const unsigned vert2 = at(src, 3, 1) + 2 * at(src, 3, 4);
    const unsigned fall2 = at(src, 1, 1) + 2 * at(src, 4, 4);
    const unsigned rise2 = at(src, 5, 1) + 2 * at(src, 2, 4);
    EXPECT_EQ((3 * vert2 + fall2 + rise2) / 15, at(img, 3, 3));
    // The four border pixels of the band are left to the last stage.
    EXPECT_EQ(4, count(map, 1));
    ip.prcExtrapolate(img);
    EXPECT_EQ(0, count(map, 1));
}

TEST(Interpolator, RepairsBorderAndCornerPixels)
{
    const ImageT2<U16> src = ramp(5, 4);
    ImageT2<U16> img = src.cloneView();
    ImageT2<U8> map = mapWith(5, 4, {{2, 0}, {0, 0}, {4, 2}});
    Interpolator ip(map, CopyByRefTag());
    ip.interpolate(img);
    EXPECT_EQ((at(src, 1, 0) + at(src, 3, 0)) / 2, at(img, 2, 0));
    EXPECT_EQ((at(src, 4, 1) + at(src, 4, 3)) / 2, at(img, 4, 2));
    // The corner, in the last stage, from its three good neighbours, half up.
    const unsigned s = at(src, 1, 0) + at(src, 0, 1) + at(src, 1, 1);
    EXPECT_EQ((s + 1) / 3, at(img, 0, 0));
    EXPECT_EQ(0, count(map, 1));
}

TEST(Interpolator, LeavesPixelsWithoutAnyGoodNeighbourBad)
{
    ImageT2<U16> img = ramp(6, 6);
    const ImageT2<U16> before = img.cloneView();
    ImageT2<U8> map(6, 6, InitValue<U8>(1, true));
    Interpolator ip(map, CopyByRefTag());
    ip.interpolate(img);
    EXPECT_EQ(36, count(map, 1));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), img.begin()));

    // Marks other than 1 are neither used nor repaired: a bad pixel inside a frozen
    // ring keeps its value and its mark.
    ImageT2<U16> img2 = ramp(5, 5);
    ImageT2<U8> frozen = mapWith(5, 5, {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}, 3);
    frozen.at(2, 2) = 1;
    Interpolator ip2(frozen, CopyByRefTag());
    ip2.interpolate(img2);
    EXPECT_EQ(ramp(5, 5).at(2, 2), img2.at(2, 2));
    EXPECT_EQ(1, frozen.at(2, 2));
    EXPECT_EQ(8, count(frozen, 3));
}

TEST(Interpolator, PlainInterpolatorLeavesLargeInteriorCountsToTheLastStage)
{
    // 3000 x 2000: the plain estimate is 8 x 3600, the stage limit 288000 interior pixels.
    // Each bad pixel has eight good neighbours summing to 8 x 10 + 4: the pair stage
    // rounds their mean down (10), the last stage half up (11).
    const int w = 3000, h = 2000;
    for (int bads : {288000, 288001}) {
        ImageT2<U16> img(w, h, InitValue<U16>(10, true));
        ImageT2<U8> map(w, h, InitValue<U8>(0, true));
        int n = 0;
        for (int y = 1; y + 1 < h && n < bads; y += 3)
            for (int x = 1; x + 1 < w && n < bads; x += 3, ++n) {
                map.at(x, y) = 1;
                img.at(x + 1, y) = 14;
            }
        ASSERT_EQ(bads, n);
        ImageT2<U16> plain = img.cloneView();
        Interpolator(map).interpolate(plain);
        GenericInterpolator(map).interpolate(img);
        EXPECT_EQ(bads > 288000 ? 11 : 10, plain.at(1, 1)) << bads;
        EXPECT_EQ(10, img.at(1, 1)) << bads;
    }
}

// The last stage as its rule says: each round, the good neighbours (map entry 0, inside the image) of
// every listed pixel and their mean rounded half up; then the pixels with three or more repaired at
// once, else those with two, else those with one (the last round).
void referenceExtrapolate(ImageT2<U16>& img, ImageT2<U8>& map)
{
    const int w = img.w(), h = img.h();
    std::vector<P> list;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (map.at(x, y) == 1)
                list.emplace_back(x, y);
    for (int round = 0; round < 1000 && !list.empty(); ++round) {
        std::vector<unsigned> good(list.size()), mean(list.size());
        unsigned most = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            unsigned n = 0, sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int x = list[i].x + dx, y = list[i].y + dy;
                    if ((dx || dy) && x >= 0 && y >= 0 && x < w && y < h && map.at(x, y) == 0) {
                        ++n;
                        sum += img.at(x, y);
                    }
                }
            good[i] = n;
            mean[i] = n ? (sum + n / 2) / n : 65535;
            most = std::max(most, n);
        }
        const unsigned least = most >= 3 ? 3 : most;
        if (least == 0)
            break;
        std::vector<P> rest;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (good[i] < least) {
                rest.push_back(list[i]);
                continue;
            }
            img.at(list[i].x, list[i].y) = static_cast<U16>(mean[i]);
            map.at(list[i].x, list[i].y) = 0;
        }
        list = least == 1 ? std::vector<P>() : rest;
    }
}

TEST(Interpolator, LastStageAgreesWithItsRuleOnSparseAndDenseMaps)
{
    struct Case {
        int w, h;
        int badPct;  // marks 1, per cent
        U16 spread;  // values 0 .. spread
    };
    // Scattered and dense marks (most pixels then grow in over several rounds), one-pixel strips and
    // full-range values (sums of eight at the top of the range).
    const Case cases[] = {{23, 17, 5, 4095}, {23, 17, 45, 4095}, {23, 17, 90, 65535},
                          {1, 9, 50, 4095},  {9, 1, 50, 4095},   {257, 5, 70, 65535}};
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        ImageT2<U16> img(c.w, c.h);
        ImageT2<U8> map(c.w, c.h, InitValue<U8>(0, true));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                img.at(x, y) = static_cast<U16>(rng() % (c.spread + 1u));
                const int p = static_cast<int>(rng() % 100);
                map.at(x, y) = p < c.badPct ? 1 : p < c.badPct + 3 ? 3 : 0;
            }
        ImageT2<U16> refImg = img.cloneView();
        ImageT2<U8> refMap = map.cloneView();
        referenceExtrapolate(refImg, refMap);
        Interpolator ip(map, CopyByRefTag());
        ip.prcExtrapolate(img);
        EXPECT_TRUE(std::equal(refImg.begin(), refImg.end(), img.begin())) << c.w << " x " << c.h << " " << c.badPct;
        EXPECT_TRUE(std::equal(refMap.begin(), refMap.end(), map.begin())) << c.w << " x " << c.h << " " << c.badPct;
    }
}

TEST(Interpolator, PairPassesTellInteriorFromBorderEntriesOnWideImages)
{
    const int w = 4099;
    ImageT2<U16> img(w, 4, InitValue<U16>(10, true));
    ImageT2<U8> map = mapWith(w, 4, {{0, 1}, {1, 1}, {w - 2, 2}, {w - 1, 2}, {2000, 0}});
    // (1, 1) without its horizontal pair: the vertical one counts three times.
    img.at(1, 0) = img.at(1, 2) = 20;
    Interpolator ip(map, CopyByRefTag());
    std::vector<U8*> fixed, unfixed;
    ip.interpolateOverOne(img, {&map.at(0, 1), &map.at(1, 1), &map.at(w - 2, 2), &map.at(w - 1, 2), &map.at(2000, 0)},
                          fixed, unfixed);
    EXPECT_EQ((std::vector<U8*>{&map.at(1, 1), &map.at(w - 2, 2)}), fixed);
    EXPECT_EQ((std::vector<U8*>{&map.at(0, 1), &map.at(w - 1, 2), &map.at(2000, 0)}), unfixed);
    EXPECT_EQ((3 * 20 + 10 + 10) / 5, img.at(1, 1));
    EXPECT_EQ(10, img.at(w - 2, 2));
}

TEST(Interpolator, RefusesImagesItCannotWorkOn)
{
    // A 2 x 2 image passes the border stage; the interior stage needs 3 x 3.
    ImageT2<U16> small(2, 2, InitValue<U16>(5, true));
    EXPECT_EQ("Invalid args.", raisedMessage([&] { Interpolator(mapWith(2, 2, {})).interpolate(small); }));
    ImageT2<U16> img = ramp(4, 4);
    EXPECT_EQ("Invalid args: img.size: 4, 4, badmap.size: 5, 4.",
              raisedMessage([&] { Interpolator(mapWith(5, 4, {})).interpolate(img); }));
    // Interior bad pixels that need the over-two pass on a 4 x 4 image.
    std::vector<P> band;
    for (int x = 0; x < 4; ++x)
        band.insert(band.end(), {{x, 1}, {x, 2}});
    ImageT2<U8> map = mapWith(4, 4, band);
    Interpolator ip(map, CopyByRefTag());
    EXPECT_EQ("Invalid args.", raisedMessage([&] { ip.interpolate(img); }));
    // Entries off the interior are never repaired by the pair passes.
    std::vector<U8*> fixed, unfixed;
    const std::vector<U8*> border = {&map.at(0, 1)};
    ip.interpolateOverOne(img, border, fixed, unfixed);
    EXPECT_EQ(border, unfixed);
}

TEST(Interpolator, DrawsTheMapIntoAnImage)
{
    ImageT2<U8> map = mapWith(4, 3, {{1, 1}, {3, 2}}, 2);
    ImageT2<U16> img(2, 2, InitValue<U16>(7, true));
    Interpolator(map).drawBadMap(img, 500);
    ASSERT_EQ(4, img.w());
    ASSERT_EQ(3, img.h());
    EXPECT_EQ((std::vector<U16>{7, 7, 0, 0, 7, 500, 0, 0, 0, 0, 0, 500}), std::vector<U16>(img.begin(), img.end()));
}

TEST(QualityClasses, GroupsByGoodNeighboursWithRoundedMeans)
{
    const ImageT2<U16> img = ramp(4, 3);
    ImageT2<U8> map = mapWith(4, 3, {{0, 0}, {1, 0}, {2, 1}});
    const QualityClasses qc(map, img, std::vector<U8*>{&map.at(2, 1), &map.at(0, 0), &map.at(1, 0)});
    ASSERT_EQ(9u, qc.classes.size());
    EXPECT_EQ("Good neighbours: [0]: 0, [1]: 0, [2]: 1, [3]: 1, [4]: 0, [5]: 0, [6]: 0, [7]: 1, [8]: 0", qc.str());
    EXPECT_EQ(P(0, 0), qc.classes[2][0].position);
    EXPECT_EQ((at(img, 0, 1) + at(img, 1, 1) + 1) / 2, qc.classes[2][0].value);
    EXPECT_EQ(P(1, 0), qc.classes[3][0].position);
    EXPECT_EQ((at(img, 2, 0) + at(img, 0, 1) + at(img, 1, 1) + 1) / 3, qc.classes[3][0].value);
    std::vector<P> pts;
    qc.copyPointsTo(imgt::Arr<int, 2>(7, 2), pts);
    EXPECT_EQ((std::vector<P>{{2, 1}, {0, 0}}), pts);
}

TEST(PosIterator, WalksTheBorderClockwise)
{
    PosIterator it(P(0, 2), Rect(0, 0, 3, 3));
    std::vector<P> visited;
    for (int i = 0; i < 9; ++i)
        visited.push_back(*++it);
    EXPECT_EQ((std::vector<P>{{0, 1}, {0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}}), visited);
    EXPECT_EQ(P(0, 1), *it++);
    EXPECT_EQ(P(0, 0), *it);

    EXPECT_EQ("Invalid init, path area must be positive.", raisedMessage([] { PosIterator(P(0, 0), Rect(0, 0, 0, 3)); }));
    EXPECT_EQ("Invalid init, pos: 1,1 not on path: " + Rect(0, 0, 3, 3).toStr() + ".",
              raisedMessage([] { PosIterator(P(1, 1), Rect(0, 0, 3, 3)); }));
    PosIterator single(P(4, 4), Rect(4, 4, 1, 1));
    EXPECT_EQ("Invalid travel pos: 4,4, path: " + Rect(4, 4, 1, 1).toStr() + ".", raisedMessage([&] { ++single; }));
}

} // namespace
