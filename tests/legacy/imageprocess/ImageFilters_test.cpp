#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "legacy/imageprocess/Image.h"

namespace {

using U16 = unsigned short;

U16 px(const Image& img, int x, int y)
{
    return img.data[static_cast<std::size_t>(y) * img.width + x];
}

void set(Image& img, int x, int y, U16 v)
{
    img.data[static_cast<std::size_t>(y) * img.width + x] = v;
}

std::vector<U16> pixels(const Image& img)
{
    return std::vector<U16>(img.data, img.data + static_cast<std::size_t>(img.width) * img.height);
}

Image noiseImage(int w, int h, unsigned seed, int lo = 0, int hi = 4095)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    Image img(w, h, 0);
    for (int i = 0; i < w * h; ++i)
        img.data[i] = static_cast<U16>(d(rng));
    return img;
}

Image rows(int w, const std::vector<U16>& values)
{
    Image img(w, static_cast<int>(values.size()), 0);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < w; ++x)
            set(img, x, y, values[static_cast<std::size_t>(y)]);
    return img;
}

// The convolution by its definition.
U16 convolvedAt(const Image& img, int x, int y, const double* k, int r, int offset)
{
    double sum = 0;
    for (int j = 0; j <= 2 * r; ++j)
        for (int i = 0; i <= 2 * r; ++i)
            sum += k[j * (2 * r + 1) + i] *
                   px(img, std::clamp(x - r + i, 0, img.width - 1), std::clamp(y - r + j, 0, img.height - 1));
    return static_cast<U16>(offset + static_cast<long long>(std::trunc(sum + 0.5)));
}

TEST(LegacyImageFilters, ConvolutionReplicatesEdgesAndKeepsItsCodes)
{
    const double box[9] = {1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9};
    Image flat(7, 5, 321);
    EXPECT_EQ(flat.convolution(0, 0, 6, 4, box, 1, 0, nullptr), 0);
    EXPECT_EQ(pixels(flat), std::vector<U16>(35, 321));

    // A separable (Gaussian) and a general kernel, at the edges and inside, into a separate image and
    // in place, against the definition.
    const Image src = noiseImage(23, 17, 7);
    double* gauss = src.calcGauss2DKernel(2, 1.3);
    ASSERT_NE(gauss, nullptr);
    double sum = 0;
    for (int i = 0; i < 25; ++i)
        sum += gauss[i];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_NEAR(gauss[0], gauss[24], 1e-15);
    EXPECT_GT(gauss[12], gauss[11]);
    std::vector<double> general(25);
    for (int i = 0; i < 25; ++i)
        general[static_cast<std::size_t>(i)] = std::sin(i * 1.7) / 7; // no exact halves to round
    const struct {
        int x1, y1, x2, y2, offset;
    } windows[] = {{0, 0, 22, 16, 0}, {3, 4, 9, 11, 7}, {20, 0, 22, 2, 0}, {5, 16, 5, 16, 100}};
    for (const double* k : {static_cast<const double*>(gauss), static_cast<const double*>(general.data())}) {
        for (const auto& w : windows) {
            Image a = src;
            Image out(1, 1, 0);
            ASSERT_EQ(a.convolution(w.x1, w.y1, w.x2, w.y2, k, 2, w.offset, &out), 0);
            ASSERT_EQ(out.width, w.x2 - w.x1 + 1);
            ASSERT_EQ(out.height, w.y2 - w.y1 + 1);
            EXPECT_EQ(pixels(a), pixels(src)); // the source is untouched
            ASSERT_EQ(a.convolution(w.x1, w.y1, w.x2, w.y2, k, 2, w.offset, &a), 0);
            for (int y = 0; y < src.height; ++y) {
                for (int x = 0; x < src.width; ++x) {
                    const bool inside = x >= w.x1 && x <= w.x2 && y >= w.y1 && y <= w.y2;
                    const U16 want = inside ? convolvedAt(src, x, y, k, 2, w.offset) : px(src, x, y);
                    ASSERT_EQ(px(a, x, y), want) << x << "," << y;
                    if (inside) {
                        ASSERT_EQ(px(out, x - w.x1, y - w.y1), want) << x << "," << y;
                    }
                }
            }
        }
    }
    std::free(gauss);

    // Results are stored without clamping: -5 + 0.5 truncates to -4, which wraps.
    const double negate[1] = {-1};
    Image five(2, 2, 5);
    EXPECT_EQ(five.convolution(0, 0, 1, 1, negate, 0, 0, nullptr), 0);
    EXPECT_EQ(px(five, 1, 1), 65532);

    Image img(5, 5, 1);
    EXPECT_EQ(img.convolution(0, 0, 4, 4, nullptr, 1, 0, nullptr), -1);
    EXPECT_EQ(img.convolution(3, 0, 2, 4, box, 1, 0, nullptr), -2);
    EXPECT_EQ(img.convolution(0, 0, 5, 4, box, 1, 0, nullptr), -2);
    EXPECT_EQ(img.convolution(0, 0, 4, 4, box, -1, 0, nullptr), -3);
    EXPECT_EQ(img.calcGauss2DKernel(-1, 1.0), nullptr);
    EXPECT_EQ(img.calcGauss2DKernel(1, 0.0), nullptr);
    EXPECT_EQ(img.filterGauss(0, 0, 4, 4, 0.0, 1), -1);
    EXPECT_EQ(img.filterGauss(0, 0, 9, 4, 1.0, 1), -2);
    EXPECT_EQ(img.filterGaussRows(2, 9, 1.0, 1), -3);
    EXPECT_EQ(img.filterGaussRows(1, 3, 1.0, 1), 0);
    EXPECT_EQ(pixels(img), std::vector<U16>(25, 1));
}

TEST(LegacyImageFilters, MeanAndMedianRows)
{
    Image img(6, 2, 0);
    const U16 row0[6] = {10, 20, 30, 41, 50, 60};
    for (int x = 0; x < 6; ++x)
        set(img, x, 0, row0[x]);
    VHaRect r(0, 0, 6, 1);
    Image mean;
    EXPECT_EQ(img.filterMeanHoriz(r, 3, mean), 0);
    EXPECT_EQ(pixels(mean), (std::vector<U16>{0, 20, 30, 40, 50, 0})); // 30.33 -> 30, 40.33 -> 40
    EXPECT_EQ(img.filterMeanHoriz(r, 2, mean), -1);
    VHaRect outside(4, 0, 6, 1);
    EXPECT_EQ(img.filterMeanHoriz(outside, 3, mean), -2);

    Image seg(3, 1, 0);
    set(seg, 0, 0, 5);
    set(seg, 1, 0, 1);
    set(seg, 2, 0, 9);
    Image med;
    EXPECT_EQ(seg.getMedianFilteredRow(med, 0, 0, 2), 0);
    EXPECT_EQ(pixels(med), (std::vector<U16>{5, 5, 9}));
    EXPECT_EQ(seg.getMedianFilteredRow(med, 0, 1, 1), 0);
    EXPECT_EQ(pixels(med), (std::vector<U16>{1}));
    EXPECT_EQ(seg.getMedianFilteredRow(med, 1, 0, 2), -1);
    EXPECT_EQ(seg.getMedianFilteredRow(med, 0, 2, 3), -1);
    EXPECT_EQ(seg.getMedianFilteredRow(med, 0, 2, 1), -1);
}

TEST(LegacyImageFilters, InterpolateRows)
{
    // Rows 4 = 100 and 7 = 400 around a bad band 5..6.
    Image img = rows(5, {0, 0, 0, 0, 100, 9999, 9999, 400, 0, 0});
    EXPECT_EQ(img.interpolateRows(5, 6, 0, 4, 0), 0);
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(px(img, x, 5), 200);
        EXPECT_EQ(px(img, x, 6), 300);
    }

    // At the top only the row below counts (median-filtered), at the row limit only the row above.
    Image top = rows(3, {7, 7, 7, 50, 60});
    set(top, 1, 3, 500); // a spike the median removes
    EXPECT_EQ(top.interpolateRows(0, 2, 0), 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(px(top, x, y), 50) << x << "," << y;
    Image bottom = rows(3, {10, 20, 1, 1, 99});
    EXPECT_EQ(bottom.interpolateRows(2, 3, 4), 0);
    EXPECT_EQ(px(bottom, 1, 2), 20);
    EXPECT_EQ(px(bottom, 1, 3), 20);
    EXPECT_EQ(px(bottom, 1, 4), 99);

    // Only the columns asked for.
    Image part = rows(4, {100, 0, 300});
    EXPECT_EQ(part.interpolateRows(1, 1, 1, 2, 0), 0);
    EXPECT_EQ(pixels(part), (std::vector<U16>{100, 100, 100, 100, 0, 200, 200, 0, 300, 300, 300, 300}));

    Image bad = rows(4, {1, 2, 3, 4});
    const std::vector<U16> before = pixels(bad);
    EXPECT_EQ(bad.interpolateRows(0, 3, 0), -1); // no row to take values from
    EXPECT_EQ(bad.interpolateRows(2, 1, 0), -1);
    EXPECT_EQ(bad.interpolateRows(-1, 1, 0), -1);
    EXPECT_EQ(bad.interpolateRows(1, 2, 2), -1); // beyond the row limit
    EXPECT_EQ(bad.interpolateRows(1, 2, 0, 4, 0), -2);
    EXPECT_EQ(pixels(bad), before);
}

TEST(LegacyImageFilters, Differences)
{
    Image img(4, 3, 0);
    const U16 v[12] = {1, 5, 2, 8, 4, 4, 9, 0, 3, 7, 7, 1};
    std::copy(v, v + 12, img.data);

    Image dy;
    img.differentiate_y(0, 0, 4, 3, dy);
    EXPECT_EQ(pixels(dy), (std::vector<U16>{3, 1, 7, 8, 1, 3, 2, 1, 0, 0, 0, 0}));

    Image all;
    EXPECT_TRUE(img.differentiate_all(0, 0, 3, 2, all));
    // (0,0): right 4, lower right 3, lower 3; (3,0): lower left 1, lower 8; last row: to the right.
    EXPECT_EQ(pixels(all), (std::vector<U16>{4, 4, 7, 8, 3, 5, 9, 7, 4, 0, 6, 0}));
    EXPECT_FALSE(img.differentiate_all(1, 0, 1, 2, all));
    EXPECT_FALSE(img.differentiate_all(0, 0, 4, 2, all));

    std::vector<short> sd(8);
    EXPECT_EQ(img.differentiate_y_signed(VHaRect(0, 1, 4, 2), sd.data(), false), 0);
    EXPECT_EQ(sd, (std::vector<short>{-1, 3, -2, 1, 0, 0, 0, 0})); // the image's last row gives 0
    EXPECT_EQ(img.differentiate_y_signed(VHaRect(0, 0, 4, 2), sd.data(), true), 0);
    EXPECT_EQ(sd, (std::vector<short>{0, 0, 0, 0, 3, -1, 7, -8})); // row 0 gives 0
    EXPECT_EQ(img.differentiate_y_signed(VHaRect(0, 0, 4, 2), nullptr, true), -1);
    EXPECT_EQ(img.differentiate_y_signed(VHaRect(1, 1, 4, 2), sd.data(), true), -2);

    // differentiate: a 3 x 3 median first (the spike at (2, 2) disappears), then limited to calcMax()
    // and differenced to the right.
    Image m(6, 5, 100);
    m.significantBits = 8; // calcMax() 256
    for (int y = 0; y < 5; ++y)
        for (int x = 3; x < 6; ++x)
            set(m, x, y, 1000);
    set(m, 2, 2, 5000);
    Image d(1, 1, 77);
    m.differentiate(1, 1, 5, 4, d);
    ASSERT_EQ(d.width, 4);
    ASSERT_EQ(d.height, 3);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ((std::vector<U16>(d.data + y * 4, d.data + y * 4 + 4)), (std::vector<U16>{0, 156, 0, 0})) << y;
    Image untouched(1, 1, 77);
    m.differentiate(0, 1, 5, 4, untouched); // no margin at the left edge
    EXPECT_EQ(pixels(untouched), std::vector<U16>{77});
}

TEST(LegacyImageFilters, NoiseImageAndColumnDeviations)
{
    // A flat band has no noise: every pixel is the offset.
    const Image flat(20, 12, 500);
    Image out;
    EXPECT_EQ(flat.calcNoiseImage(VHaRect(0, 2, 20, 4), 1000, out, false), 0);
    EXPECT_EQ(pixels(out), std::vector<U16>(80, 1000));
    EXPECT_EQ(flat.calcNoiseImage(VHaRect(0, 10, 20, 4), 1000, out, false), -1);

    std::vector<double> sigmas;
    EXPECT_EQ(flat.resolveColumnsStddev(4, 5, 4, 4, sigmas), -1);
    EXPECT_EQ(flat.resolveColumnsStddev(4, 5, 21, 4, sigmas), -2);
    EXPECT_EQ(flat.resolveColumnsStddev(0, 11, 5, 4, sigmas), -3);
    EXPECT_EQ(flat.resolveColumnsStddev(4, 5, 5, 4, sigmas), 0);
    EXPECT_EQ(sigmas, std::vector<double>(20, 0.0));

    // Noise only in the right half of the bands: the deviations follow it; the edge columns take the
    // values of their nearest window. (Bands of at least 1000 pixels, so that the outlier limit comes
    // from distinct samples.)
    Image noisy(300, 20, 1000);
    std::mt19937 rng(3);
    std::normal_distribution<double> d(0, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 150; x < 300; ++x)
            set(noisy, x, y, static_cast<U16>(1000 + d(rng)));
    EXPECT_EQ(noisy.resolveColumnsStddev(9, 10, 5, 4, sigmas), 0);
    ASSERT_EQ(sigmas.size(), 300u);
    EXPECT_EQ(sigmas[0], sigmas[2]);
    EXPECT_EQ(sigmas[1], sigmas[2]);
    EXPECT_EQ(sigmas[299], sigmas[297]);
    EXPECT_LT(sigmas[50], 1.0);
    EXPECT_GT(sigmas[250], 10.0);
    // Only a band below: the top rows.
    EXPECT_EQ(noisy.resolveColumnsStddev(0, 1, 5, 4, sigmas), 0);
    EXPECT_GT(sigmas[250], 10.0);
}

TEST(LegacyImageFilters, SeededNoiseRepeatsAndSaturates)
{
    const Image base = noiseImage(40, 12, 11, 1000, 1100);
    Image a = base;
    Image b = base;
    EXPECT_EQ(a.addNoise(4, 6, 3.0), 0);
    std::rand(); // other users of rand() do not change the noise
    EXPECT_EQ(b.addNoise(4, 6, 3.0), 0);
    EXPECT_EQ(pixels(a), pixels(b));
    EXPECT_NE(pixels(a), pixels(base));
    for (int y : {0, 3, 7, 11})
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(px(a, x, y), px(base, x, y)) << x << "," << y;

    // Saturated pixels stay bright instead of wrapping to dark values.
    Image bright(40, 5, 65535);
    EXPECT_EQ(bright.addNoise(1, 3, 3.0), 0);
    for (int y = 1; y <= 3; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_GT(px(bright, x, y), 65400) << x << "," << y;

    // Zero pixels draw no noise; a blur of zeros stays zero.
    Image zeros(10, 5, 0);
    EXPECT_EQ(zeros.addNoise(1, 3, 50.0), 0);
    EXPECT_EQ(pixels(zeros), std::vector<U16>(50, 0));

    Image img = base;
    std::vector<double> few(3, 1.0);
    EXPECT_EQ(img.addNoise(4, 6, few), -2);
    EXPECT_EQ(img.addNoise(10, 12, 1.0), -2);
    EXPECT_EQ(img.addNoise(0, 11), -1); // no rows around to measure
    EXPECT_EQ(pixels(img), pixels(base));
    EXPECT_EQ(img.addNoise(4, 6), 0);
}

TEST(LegacyImageFilters, FindLightRect)
{
    // Background 100 with a bright block over columns 10..29 and rows 5..24.
    Image img(40, 30, 100);
    for (int y = 5; y < 25; ++y)
        for (int x = 10; x < 30; ++x)
            set(img, x, y, 1000);
    Image identity(65536, 1, 0);
    for (int i = 0; i < 65536; ++i)
        identity.data[i] = static_cast<U16>(i);
    const VHaRect all(0, 0, 40, 30);
    VHaRect found;
    EXPECT_EQ(img.findLightRect(all, 0.8, found, &identity), 0);
    EXPECT_EQ(found, VHaRect(10, 5, 20, 20));

    std::vector<VHaRect> many;
    EXPECT_EQ(img.findLightRect(VHaRect(5, 0, 35, 30), {0.8, 100.0}, many, &identity), 0);
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[0], VHaRect(10, 5, 20, 20));
    EXPECT_EQ(many[1], VHaRect()); // no profile value that high
    EXPECT_EQ(img.findLightRect(all, 0.8, found, nullptr), 0); // the logarithmic table

    Image small(4096, 1, 0);
    EXPECT_EQ(img.findLightRect(VHaRect(0, 0, 2, 10), 0.8, found, &identity), -2);
    EXPECT_EQ(img.findLightRect(all, 0.8, found, &small), -11);
    EXPECT_EQ(img.findLightRect(VHaRect(0, 0, 41, 30), 0.8, found, &identity), -1);
}

} // namespace
