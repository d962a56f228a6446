#include "scanner-sdk/image/kitFilters.h"

#include "imageFixture.h"
#include "support/SysLogCapture.h"

#include <gtest/gtest.h>

namespace {

using KitFiltersTest = vexil::test::PipelineTest;

TEST_F(KitFiltersTest, InterleavingBlendsTheRowsBetweenEveryFourthRow)
{
    TWorkImage in(6, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 6; ++x)
            in.Row(y)[x] = float(100 * y + x * x);
    TWorkImage out(6, 12);
    std::fill_n(out.Pixels(), 72, -1.0f);
    Geo.roiTop = 1;
    Geo.roiBottom = 12;
    Kit.Interleaving(out, in, 0, 4);

    const auto smooth = [&](int y, int x) {
        return (in.Row(y)[x - 1] + 2 * in.Row(y)[x] + in.Row(y)[x + 1]) * 0.0625f;
    };
    for (int y : {0, 1, 5, 9, 10, 11})
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(out.Row(y)[x], in.Row(y)[x]) << "row " << y << " is copied";
    for (int e : {1, 5}) {
        for (int x = 1; x < 5; ++x) {
            const float m = smooth(e, x), o = smooth(e + 4, x);
            EXPECT_FLOAT_EQ(out.Row(e + 1)[x], 3 * m + o);
            EXPECT_FLOAT_EQ(out.Row(e + 2)[x], 2 * m + 2 * o);
            EXPECT_FLOAT_EQ(out.Row(e + 3)[x], m + 3 * o);
        }
        EXPECT_EQ(out.Row(e + 2)[0], -1.0f); // the edge columns of blended rows are not written
        EXPECT_EQ(out.Row(e + 2)[5], -1.0f);
    }

    TWorkImage fresh; // takes the input's size
    Kit.Interleaving(fresh, in, 0, 0);
    ASSERT_EQ(fresh.fGetHeight(), 12);
    EXPECT_EQ(fresh.Row(7)[3], in.Row(7)[3]);
}


using vexil::test::SysLogCapture;

const float kFacetLevel[4] = {1000, 1100, 900, 1000};

// Rows at the level of their facet, and a crop of the whole image.
void facetRows(TWorkImage& image)
{
    for (int y = 0; y < image.fGetHeight(); ++y)
        std::fill_n(image.Row(y), image.fGetWidth(), kFacetLevel[y % 4]);
    Geo.roiLeft = 0;
    Geo.roiRight = image.fGetWidth();
    Geo.roiTop = 0;
    Geo.roiBottom = image.fGetHeight();
}

// gGeoImage W x H with value(x, y).
void fillGeo(int W, int H, float (*value)(int, int))
{
    ASSERT_TRUE(gGeoImage->Resize(W, H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            gGeoImage->Row(y)[x] = value(x, y);
}

TEST_F(KitFiltersTest, Geo2FinROICutsTheCropAndResamplesAt64Micrometres)
{
    fillGeo(200, 60, [](int x, int y) { return float(100 * y + x); });
    gGeoImage->Row(8)[43] = 70000;
    gGeoImage->Row(9)[44] = -12.7f;
    gGeoImage->Row(10)[45] = 1234.9f;
    ASSERT_TRUE(gFinImage->Resize(100, 20));
    Geo.roiLeft = 43;
    Geo.roiTop = 8;
    gResolution = 0;
    Kit.Geo2FinROI();
    EXPECT_EQ(gFinImage->Row(0)[0], 65535);
    EXPECT_EQ(gFinImage->Row(1)[1], 0);
    EXPECT_EQ(gFinImage->Row(2)[2], 1234);
    EXPECT_EQ(gFinImage->Row(5)[30], 100 * 13 + 73);
    EXPECT_EQ(gGeoImage->Row(8)[43], 65535.0f); // the clamp stays in the work image

    // 64 um: output column j reads x = j * 64 / 35 between two source columns in 1/256 steps.
    fillGeo(200, 60, [](int x, int) { return float(x * x); });
    gResolution = 1;
    Kit.Geo2FinROI();
    const auto s = [](int i) { return double((43 + i) * (43 + i)); };
    EXPECT_EQ(gFinImage->Row(3)[35], uint16_t(s(64)));
    EXPECT_EQ(gFinImage->Row(3)[1], uint16_t(((256 - 212) * s(1) + 212 * s(2)) / 256));

    // A crop reaching past the work image reads 0 there.
    gResolution = 0;
    Geo.roiLeft = 150;
    Geo.roiTop = 50;
    Kit.Geo2FinROI();
    EXPECT_EQ(gFinImage->Row(0)[49], uint16_t(199 * 199));
    EXPECT_EQ(gFinImage->Row(0)[50], 0);
    EXPECT_EQ(gFinImage->Row(10)[0], 0);
}

TEST_F(KitFiltersTest, AutoContrastLiftsTheBrightestTenthToTwoThirdsOfTheRange)
{
    const struct {
        int pixels;       // in the crop
        int bright;       // of them at 30000, the rest at 1000 (or 0)
        float dark;
        const char* log;
        float factor;
    } cases[] = {
        {1000, 100, 1000, "auto thresvalue[30000.0]", 43690.0f / 30000},
        {1000, 99, 1000, "auto thresvalue[1000.0]", 43690.0f / 1000},
        {9, 9, 1000, "auto thresvalue[65535.0]", 43690.0f / 65535},
        {1000, 90, 0, "auto thresvalue[1.0]", 43690.0f},
    };
    for (const auto& c : cases) {
        SysLogCapture log;
        const int W = c.pixels == 9 ? 3 : 50;
        const int H = c.pixels / W;
        ASSERT_TRUE(gGeoImage->Resize(W + 10, H + 10));
        std::fill_n(gGeoImage->Pixels(), gGeoImage->fGetCount(), 7.0f); // outside the crop
        for (int i = 0; i < c.pixels; ++i)
            gGeoImage->Row(5 + i / W)[5 + i % W] = i < c.bright ? 30000.0f : c.dark;
        ASSERT_TRUE(gFinImage->Resize(W, H));
        Geo.roiLeft = 5;
        Geo.roiTop = 5;
        Kit.AutoContrast();
        EXPECT_TRUE(log.contains(c.log)) << c.log;
        EXPECT_NEAR(gGeoImage->Row(0)[0] / 7.0f, c.factor, c.factor * 1e-5) << c.log; // the whole image
    }
}

TEST_F(KitFiltersTest, CopyTakesTheSourcesSizeAndPixels)
{
    TWorkImage from(10, 2), to(20, 20);
    for (int i = 0; i < 20; ++i)
        from.Pixels()[i] = float(i);
    Kit.Copy(to, from);
    EXPECT_EQ(to.fGetWidth(), 10);
    EXPECT_EQ(to.fGetHeight(), 2);
    EXPECT_EQ(std::vector<float>(to.Pixels(), to.Pixels() + 20), std::vector<float>(from.Pixels(), from.Pixels() + 20));
    TWorkImage small(2, 2);
    Kit.Copy(small, to); // beyond its allocation: unchanged
    EXPECT_EQ(small.fGetWidth(), 2);
}

TEST_F(KitFiltersTest, MediansOfColumnsRowsAndBlocks)
{
    // Column medians of 3 into rows 1 .. H-2, the others keep out's content.
    TWorkImage in(2, 5), out(2, 5);
    const float col[5] = {5, 1, 9, 3, 7};
    for (int y = 0; y < 5; ++y) {
        in.Row(y)[0] = col[y];
        in.Row(y)[1] = 2;
    }
    std::fill_n(out.Pixels(), 10, -1.0f);
    Kit.MedianVertical(out, in, 3);
    const float want[5] = {-1, 5, 3, 7, -1};
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(out.Row(y)[0], want[y]) << y;

    float row[5] = {5, 1, 9, 3, 7}, hm[5];
    Kit.HorizontalMedian(hm, row, 5, 1, 3);
    const float hwant[5] = {5, 5, 3, 7, 7}; // windows cut at the ends take element count/2
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(hm[x], hwant[x]) << x;
    EXPECT_EQ(TKitFilters::MedianFloat(row, 5), 5.0f);
    EXPECT_EQ(row[0], 1.0f); // sorted in place

    // Block medians where the mask fits, then everything limited to 0 .. 65535.
    for (int n : {3, 4, 7}) {
        const int W = 9, H = 8;
        std::vector<float> src(W * H), dst(W * H, 70000.0f);
        for (int i = 0; i < W * H; ++i)
            src[size_t(i)] = float((i * 37) % 101);
        EXPECT_EQ(Kit.IPP_BlockMedian(dst.data(), src.data(), W, H, n), 0);
        const int a = (n - 1) / 2;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = y >= a && y - a + n <= H && x >= a && x - a + n <= W;
                if (!inside) {
                    ASSERT_EQ(dst[size_t(y * W + x)], 65535.0f);
                    continue;
                }
                std::vector<float> v;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i)
                        v.push_back(src[size_t((y - a + j) * W + x - a + i)]);
                std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
                ASSERT_EQ(dst[size_t(y * W + x)], v[v.size() / 2]) << n << " at " << x << "," << y;
            }
    }
}

TEST_F(KitFiltersTest, GaussianOfThePrimitivesKeepsTheFrameItCannotCover)
{
    const int W = 7, H = 6;
    std::vector<float> in(W * H), out(W * H, -1.0f);
    for (int i = 0; i < W * H; ++i)
        in[size_t(i)] = float(i % 5 == 0 ? 571 : 0);
    EXPECT_EQ(Kit.IPP_Gaussian_32f(out.data(), W * 4, in.data(), W * 4, W, H), 0);
    const float k2[5][5] = {
        {2, 7, 12, 7, 2}, {7, 31, 52, 31, 7}, {12, 52, 127, 52, 12}, {7, 31, 52, 31, 7}, {2, 7, 12, 7, 2},
    };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (y < 2 || y >= H - 2 || x < 2 || x >= W - 2) {
                EXPECT_EQ(out[size_t(y * W + x)], in[size_t(y * W + x)]);
                continue;
            }
            double want = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i)
                    want += k2[j + 2][i + 2] * in[size_t((y + j) * W + x + i)] / 571;
            EXPECT_NEAR(out[size_t(y * W + x)], want, 1e-3);
        }
}

TEST_F(KitFiltersTest, FacetLevelsAndBandFilling)
{
    // Rows by facet 1000, 1100, 900, 1000 inside the measured band: each row is scaled to 1000.
    TWorkImage image(600, 600);
    facetRows(image);
    EXPECT_EQ(Kit.InterleavedAverage(image, 1, 240, 360), 1100);
    EXPECT_EQ(Kit.InterleavedAverage(image, 1, 240, 240), 0);
    Kit.HorizontalAveraging(image);
    for (int y : {240, 241, 242, 599})
        EXPECT_NEAR(image.Row(y)[7], 1000.0f, 1e-3) << y;

    TWorkImage band(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            band.Row(y)[x] = float(10 * y + x);
    Kit.FillInner(band, TRect{1, 7, 1, 7}, 2);
    EXPECT_EQ(band.Row(3)[1], 33.0f);  // left band from column 3
    EXPECT_EQ(band.Row(3)[6], 34.0f);  // right band from column 4
    EXPECT_EQ(band.Row(1)[1], 33.0f);  // corner from the inner rectangle's corner
    EXPECT_EQ(band.Row(6)[5], 44.0f);  // bottom band from row 4
    EXPECT_EQ(band.Row(0)[0], 0.0f);   // outside the rectangle
}

TEST_F(KitFiltersTest, AdaptiveBlursAverageOnlyWhatIsCloseToTheCentre)
{
    TWorkImage in(5, 11), out(5, 11);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 5; ++x)
            in.Row(y)[x] = 1000.0f + float(y % 2) * 10;
    in.Row(3)[2] = 5000; // stops the walk up from row 5 after one row
    Geo.roiLeft = 0;
    Geo.roiRight = 5;
    std::fill_n(out.Pixels(), 55, -1.0f);
    Kit.AdaptiveBlur(out, in, 9, 0.01f); // n/2 = 4: up to 3 rows each way, more than 4 needed
    EXPECT_FLOAT_EQ(out.Row(4)[0], (1010 + 1000 + 1010 + 1010 + 1000 + 1010) / 6.0f);
    EXPECT_EQ(out.Row(5)[2], 1010.0f); // 1000 above, then the wall: too few, the centre stays
    EXPECT_EQ(out.Row(0)[0], -1.0f);   // rows outside n/2 .. H-n/2-1 are not written

    Kit.AdaptiveBlur2(out, in, 5, 3, 0.01f);
    // Row 5, column 0: rows 4 and 3 above (weights 1 and 1/2), row 6 and 7 below; from each
    // accepted row one column right (column 1; column -1 lies outside).
    const double w = 1 + 0.5 + 1 + 0.5 + (1 + 0.5) + (1 + 0.5);
    const double sum = 1000 * 1 + 1010 * 0.5 + 1000 * 1 + 1010 * 0.5 + (1000 * 1 + 1010 * 0.5) + (1000 * 1 + 1010 * 0.5);
    EXPECT_NEAR(out.Row(5)[0], sum / w, 1e-3);
}


TEST_F(KitFiltersTest, FloatFramesAndTheirTiffFile)
{
    const float data[6] = {-5, 0.5f, 99.9f, 65534.7f, 70000, 12};
    float sum[6], diff[6];
    Kit.FrameAddConstantFloat(sum, data, 3, 2, 10);
    Kit.FrameSubtractFloat(diff, sum, data, 3, 2);
    EXPECT_FLOAT_EQ(sum[2], 109.9f);
    EXPECT_FLOAT_EQ(diff[5], 10.0f);

    ASSERT_TRUE(Kit.SaveFloatImage(file("f.tif").c_str(), data, 3, 2, 0.5f));
    TLastImage back;
    ASSERT_TRUE(back.LoadFromFile(file("f.tif").c_str()));
    const uint16_t want[6] = {0, 1, 100, 65535, 65535, 12};
    EXPECT_EQ(std::vector<uint16_t>(back.Pixels(), back.Pixels() + 6), std::vector<uint16_t>(want, want + 6));
}

TEST_F(KitFiltersTest, ReduceHorzPullsARowToItsVerticalMedian)
{
    // Equal facets and one row 5 % brighter outside the facet measurement: its level above 400
    // is scaled to the 5-row median's.
    TWorkImage image(600, 600);
    std::fill_n(image.Pixels(), 600 * 600, 1000.0f);
    std::fill_n(image.Row(100), 600, 1050.0f);
    Geo.roiLeft = 0;
    Geo.roiRight = 600;
    Geo.roiTop = 0;
    Geo.roiBottom = 600;
    Kit.ReduceHorz(image);
    EXPECT_NEAR(image.Row(100)[300], 1000.0f, 1e-2);
    EXPECT_NEAR(image.Row(100)[0], 1000.0f, 1e-2); // the whole row
    EXPECT_NEAR(image.Row(101)[300], 1000.0f, 1e-2);
}

TEST_F(KitFiltersTest, BlockwiseFacetLevelling)
{
    // Two blocks of 300 columns with facet levels 1000, 1100, 900, 1000 each: every row is
    // scaled by 1000 over (its facet's level + 1).
    TWorkImage image(600, 600);
    facetRows(image);
    Kit.ReduceHorz2(image);
    for (int y : {0, 1, 2, 3})
        for (int x : {0, 299, 300, 599})
            EXPECT_NEAR(image.Row(y)[x], kFacetLevel[y] * 1000 / (kFacetLevel[y] + 1), 1e-2) << x << "," << y;
}

} // namespace
