#include "scanner-sdk/image/stripeRemoval.h"

#include "scanner-sdk/image/kitFilters.h"

#include "imageFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

using StripeRemovalTest = vexil::test::PipelineTest;

// gGeoImage as W x H with value(x, y), and a crop of all but a 4-pixel frame.
void makeGeo(int W, int H, const std::function<float(int, int)>& value)
{
    ASSERT_TRUE(gGeoImage->Resize(W, H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            gGeoImage->Row(y)[x] = value(x, y);
    Geo.roiLeft = 4;
    Geo.roiRight = W - 4;
    Geo.roiTop = 4;
    Geo.roiBottom = H - 4;
}

std::vector<float> geoPixels()
{
    return std::vector<float>(gGeoImage->Pixels(), gGeoImage->Pixels() + gGeoImage->fGetCount());
}

TEST_F(StripeRemovalTest, FlatImagesAndZerosPassEveryRemoverUnchanged)
{
    const struct {
        const char* name;
        std::function<void()> run;
    } removers[] = {
        {"mirror", [] { MirrorHorzRemover(); }},
        {"thick", [] { ThickHorzRemover(); }},
        {"thin", [] { ThinHorzRemover(); }},
        {"adaptive",
         [] {
             std::vector<int32_t> v(size_t(gGeoImage->fGetCount()));
             std::transform(gGeoImage->Pixels(), gGeoImage->Pixels() + v.size(), v.begin(),
                            [](float f) { return int32_t(f); });
             Kit.AdaptiveHdirRemover(v.data(), gGeoImage->fGetWidth(), gGeoImage->fGetHeight(), 61, 123);
             std::copy(v.begin(), v.end(), gGeoImage->Pixels());
         }},
        {"robust", [] { Kit.RobustHremover(gGeoImage->Pixels(), gGeoImage->fGetWidth(), gGeoImage->fGetHeight()); }},
        {"all", [] { Kit.AdvStripeRemoverH(); }},
    };
    for (const float level : {5000.0f, 0.0f})
        for (const auto& r : removers) {
            makeGeo(300, 200, [&](int, int) { return level; });
            r.run();
            const std::vector<float> out = geoPixels();
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](float v) { return v == level; }))
                << r.name << " at " << level;
        }
}

TEST_F(StripeRemovalTest, MirrorRemoverEvensOutABrighterFacetAndNeedsRowsOfAllFour)
{
    const auto facetImage = [](int x, int y) {
        (void)x;
        return y % 4 == 1 ? 10200.0f : 10000.0f;
    };
    makeGeo(300, 200, facetImage);
    MirrorHorzRemover();
    float lo = 1e9f, hi = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            lo = std::min(lo, gGeoImage->Row(y)[x]);
            hi = std::max(hi, gGeoImage->Row(y)[x]);
        }
    EXPECT_LT((hi - lo) / lo, 0.001);
    // Worked through in fixed point: 10200 - 10200 * 978 / 65536 and 10000 + 49.
    EXPECT_EQ(gGeoImage->Row(101)[150], 10048.0f);
    EXPECT_EQ(gGeoImage->Row(100)[150], 10049.0f);

    // Inside the 60-row margins of this crop lie only three rows.
    makeGeo(300, 200, facetImage);
    Geo.roiTop = 20;
    Geo.roiBottom = 143;
    const std::vector<float> before = geoPixels();
    MirrorHorzRemover();
    EXPECT_EQ(geoPixels(), before);
}

TEST_F(StripeRemovalTest, RowProfileRemoversTakeHalfTheMedianDeviationOfTheOuterFifths)
{
    // One row 1 % brighter. Thin: its own deviation is 100 * 32768 / 10000 = 327, the rows
    // next to it see -50 * 32768 / 10050 = -163; the rows further away none.
    makeGeo(300, 200, [](int, int y) { return y == 100 ? 10100.0f : 10000.0f; });
    ThinHorzRemover();
    EXPECT_EQ(gGeoImage->Row(100)[150], 10100.0f - 50);   // 10100 * 327 / 65536 = 50.4
    EXPECT_EQ(gGeoImage->Row(99)[150], 10000.0f + 24);    // 10000 * 163 / 65536 = 24.9
    EXPECT_EQ(gGeoImage->Row(101)[0], 10000.0f + 24);     // the whole row, also outside the crop
    EXPECT_EQ(gGeoImage->Row(98)[150], 10000.0f);
    EXPECT_EQ(gGeoImage->Row(2)[150], 10000.0f);          // outside the row range

    // Thick compares with rows 3 to 5 away: the bright row sees them at 10000.
    makeGeo(300, 200, [](int, int y) { return y == 100 ? 10100.0f : 10000.0f; });
    ThickHorzRemover();
    EXPECT_EQ(gGeoImage->Row(100)[150], 10100.0f - 50);
    EXPECT_EQ(gGeoImage->Row(101)[150], 10000.0f);

    // No level where the deviations cover at most half the columns (bright blocks: about 35 %
    // positive), nor where neither sign outnumbers the other 1.5 times (about 40 % each).
    const struct {
        const char* name;
        float (*value)(int x);
    } patterns[] = {
        {"sparse", [](int x) { return x % 20 < 5 ? 10100.0f : 10000.0f; }},
        {"balanced", [](int x) { return x % 20 < 6 ? 10100.0f : (x % 20 >= 10 && x % 20 < 16 ? 9900.0f : 10000.0f); }},
    };
    for (const auto& p : patterns) {
        makeGeo(300, 200, [&](int x, int y) { return y == 100 ? p.value(x) : 10000.0f; });
        const std::vector<float> before = geoPixels();
        ThinHorzRemover();
        EXPECT_EQ(geoPixels(), before) << p.name;
    }
}

TEST_F(StripeRemovalTest, TheRowProfileRemoversRunOnlyAt35Micrometres)
{
    // At 64 um the whole removal equals the mirror, adaptive and robust removers alone; at
    // 35 um the row profiles change the bright row further.
    const auto image = [](int x, int y) { return (y == 100 ? 10100.0f : 10000.0f) + float((x * 7 + y * 3) % 11); };
    const auto expected = [&] {
        makeGeo(300, 200, image);
        MirrorHorzRemover();
        std::vector<int32_t> v(size_t(gGeoImage->fGetCount()));
        std::transform(gGeoImage->Pixels(), gGeoImage->Pixels() + v.size(), v.begin(),
                       [](float f) { return int32_t(f); });
        Kit.AdaptiveHdirRemover(v.data(), 300, 200, 61, 123);
        std::copy(v.begin(), v.end(), gGeoImage->Pixels());
        Kit.RobustHremover(gGeoImage->Pixels(), 300, 200);
        return geoPixels();
    }();
    gResolution = 1;
    makeGeo(300, 200, image);
    Kit.AdvStripeRemoverH();
    EXPECT_EQ(geoPixels(), expected);
    gResolution = 0;
    makeGeo(300, 200, image);
    Kit.AdvStripeRemoverH();
    EXPECT_NE(geoPixels(), expected);
}

TEST(QuickSortTest, SortsTheGivenRangeOfInts)
{
    int32_t v[] = {9, 5, -3, 7, 1, 0};
    QuickSort(v, 1, 4);
    EXPECT_EQ(std::vector<int32_t>(v, v + 6), (std::vector<int32_t>{9, -3, 1, 5, 7, 0}));
    QuickSort(v, 3, 3);
    EXPECT_EQ(v[3], 5);
}

} // namespace
