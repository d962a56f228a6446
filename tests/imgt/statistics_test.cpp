/*
 * Checks the mean and standard deviation of image regions, the median of three values, Gaussian
 * random numbers, the Gaussian kernel and the test for near-zero values. Region results are
 * compared with sums worked out by hand or in integers, and the mean is repeated at each vector
 * width because the width must not change the result. Random numbers are judged by their first two
 * moments over many draws, with fixed seeds so that a run can be repeated.
 */
#include "imgt/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "RaiseText.h"
#include "support/VectorWidths.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
namespace m = imgt::math;

namespace {

TEST(ImgtStatistics, AverageAndStddevOfARegion)
{
    unsigned short px[] = {1, 2, 3, 4};
    const ImageT2<unsigned short> img(px, 2, 2, imgt::ByReference);
    double mean = 0;
    EXPECT_DOUBLE_EQ(2.5, m::calcAverage(img, Rect::null()));
    // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5, and 5 / 4 = 1.25: the sum is
    // divided by n, not by n - 1.
    EXPECT_DOUBLE_EQ(std::sqrt(1.25), m::calcStddev(img, mean, Rect::null()));
    EXPECT_DOUBLE_EQ(2.5, mean);

    // A narrow view of signed pixels: only its own pixels count.
    ImageT2<short> full(5, 4, InitValue<short>(-30000, true));
    const short vals[] = {-7, 3, 10, -2};
    // Puts -7 and 3 into row 2 and 10 and -2 into row 3, at columns 1 and 2.
    for (int i = 0; i < 4; ++i)
        full.at(static_cast<unsigned long>(1 + i % 2), static_cast<unsigned long>(2 + i / 2)) = vals[i];
    const ImageT2<short> view(full, Rect(1, 1, 3, 3));
    // The region counts from the view's corner: (0, 1) in a view that starts at (1, 1) is pixel
    // (1, 2) of full. The sum is 4 over 4 pixels.
    EXPECT_DOUBLE_EQ(1.0, m::calcAverage(view, Rect(0, 1, 2, 2)));
    EXPECT_DOUBLE_EQ(std::sqrt((64 + 4 + 81 + 9) / 4.0), m::calcStddev(view, mean, Rect(0, 1, 2, 2)));
    EXPECT_DOUBLE_EQ(1.0, mean);

    // The exact sums hold where a running double sum would lose the deviation.
    ImageT2<unsigned short> bright(300, 200, InitValue<unsigned short>(65534, true));
    bright.at(0, 0) = 65535;
    const double n = 300.0 * 200.0;
    // One pixel of n is higher by 1, so the variance is 1 / n - 1 / n^2 = (n - 1) / n^2.
    EXPECT_NEAR(std::sqrt((n - 1) / (n * n)), m::calcStddev(bright, mean, Rect::null()), 1e-12);
}

TEST(ImgtStatistics, RowsLongerThanAPartialSumHolds)
{
    // Rows of more than 65536 extreme values: sums beyond 32 bits stay exact.
    const unsigned long w = 2 * 65536 + 5;
    vexil::test::forEachVectorWidth([&] {
        // One row adds up to 131077 * 65535 = 8590131195, about twice what 32 unsigned bits hold.
        const ImageT2<unsigned short> bright(w, 2, InitValue<unsigned short>(65535, true));
        EXPECT_EQ(65535.0, m::calcAverage(bright, Rect::null()));
        ImageT2<short> low(w, 2, InitValue<short>(-32768, true));
        EXPECT_EQ(-32768.0, m::calcAverage(low, Rect::null()));
        low.fill(32767);
        EXPECT_EQ(32767.0, m::calcAverage(low, Rect::null()));
    });
}

// Random pixels over regions of many widths and offsets (vector steps, their tails, a one-pixel row):
// the mean is the exact sum over the region's own pixels divided by their count.
template <typename T>
void expectExactMeans(int lo, int hi)
{
    ImageT2<T> img(301, 9);
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> value(lo, hi);
    for (T& p : img)
        p = static_cast<T>(value(rng));
    const Rect regions[] = {Rect(0, 0, 301, 9), Rect(3, 1, 250, 7), Rect(1, 2, 17, 3),
                            Rect(5, 4, 1, 1),   Rect(0, 8, 301, 1), Rect(7, 0, 40, 9)};
    for (const Rect& r : regions) {
        long long sum = 0;
        for (int y = r.y(); y < r.y() + r.h(); ++y)
            for (int x = r.x(); x < r.x() + r.w(); ++x)
                sum += img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
        // Exact equality is right here: both the integer sum, at most 2709 * 65535, and the pixel
        // count fit a double without loss, so the single division is the one place that rounds.
        EXPECT_EQ(static_cast<double>(sum) / (static_cast<double>(r.w()) * r.h()), m::calcAverage(img, r))
            << r.toStr();
    }
}

TEST(ImgtStatistics, AverageIsTheExactMeanOfTheRegion)
{
    vexil::test::forEachVectorWidth([] {
        expectExactMeans<unsigned short>(0, 65535);
        expectExactMeans<short>(-32768, 32767);
    });
}

TEST(ImgtStatistics, RegionOutsideOrEmpty)
{
    const ImageT2<unsigned short> img(4, 3, InitValue<unsigned short>(1, true));
    const ImageT2<unsigned short> empty;
    EXPECT_EQ("Image: " + empty.toStr() + " does not contain: xy:(0,0), wh:(0,0), rb:(0,0).",
              raisedMessage([&] { m::calcAverage(empty, Rect::null()); }));
    // The region ends at column 2 + 3 - 1 = 4, while the last column of the image is 3.
    EXPECT_EQ("Image: " + img.toStr() + " does not contain: xy:(2,0), wh:(3,1), rb:(4,0).",
              raisedMessage([&] {
                  double mean;
                  m::calcStddev(img, mean, Rect(2, 0, 3, 1));
              }));
    double mean = 0;
    // A region without pixels that lies inside the image is no error; its mean is undefined and
    // comes back as NaN.
    EXPECT_TRUE(std::isnan(m::calcAverage(img, Rect(1, 1, 0, 2))));
    EXPECT_TRUE(std::isnan(m::calcStddev(img, mean, Rect(1, 1, 0, 2))));
}

TEST(ImgtStatistics, MedianOfThree)
{
    struct Case {
        std::vector<int> v;
        int median;
    } cases[] = {{{5, 1, 3}, 3}, {{2, 2, 7}, 2}, {{1, 2, 3}, 2}, {{3, 2, 1}, 2}, {{2, 3, 1}, 2},
                 {{1, 3, 2}, 2}, {{3, 1, 2}, 2}, {{4, 4, 4}, 4}, {{7, 2, 2}, 2}};
    // median3 takes an iterator to the middle element and also reads its two neighbours, so it
    // must not point at either end of the sequence.
    for (Case& c : cases)
        EXPECT_EQ(c.median, m::median3<int>(c.v.begin() + 1)) << c.v[0] << c.v[1] << c.v[2];
}

TEST(ImgtStatistics, GaussianNumbers)
{
    std::srand(7);
    double sum = 0;
    double sumSq = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        // Starts as NaN so that a call that leaves the second number unwritten is caught below.
        double second = std::nan("");
        const double a = m::randGaussian(&second);
        ASSERT_TRUE(std::isfinite(a));
        ASSERT_TRUE(std::isfinite(second));
        sum += a + second;
        sumSq += a * a + second * second;
    }
    // For 40000 independent standard normal numbers the mean has a standard error of 0.005 and the
    // mean square one of about 0.007, so both tolerances leave a wide margin.
    EXPECT_NEAR(0.0, sum / (2 * n), 0.03);
    EXPECT_NEAR(1.0, sumSq / (2 * n), 0.05);
    EXPECT_TRUE(std::isfinite(m::randGaussian(nullptr)));
}

TEST(ImgtStatistics, RandGaussianFromAnEngineRepeatsPerSeedAndLeavesRandAlone)
{
    std::srand(77);
    const int expectedRand = std::rand();
    // Seeds again so that the std::rand() at the end must give the first number of the sequence; a
    // draw from it in between would show.
    std::srand(77);
    std::mt19937 a(1234567);
    std::mt19937 b(1234567);
    double sum = 0;
    double sumSq = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        double second = std::nan("");
        const double x = m::randGaussian(a, &second);
        // b does not ask for the second number, yet must stay in step with a: both forms have to
        // take the same amount from the engine.
        ASSERT_EQ(x, m::randGaussian(b)) << i;
        ASSERT_TRUE(std::isfinite(second));
        sum += x;
        sumSq += x * x;
    }
    EXPECT_NEAR(0.0, sum / n, 0.03);
    EXPECT_NEAR(1.0, sumSq / n, 0.05);
    EXPECT_EQ(expectedRand, std::rand());
}

TEST(ImgtStatistics, GaussKernel)
{
    ImageT2<double> k;
    m::calcGauss2DKernel(1, 1.0, &k);
    ASSERT_EQ(3, k.w());
    ASSERT_EQ(3, k.h());
    double sum = 0;
    for (double v : k)
        sum += v;
    EXPECT_NEAR(1.0, sum, 1e-12);
    EXPECT_DOUBLE_EQ(k.at(0, 0), k.at(2, 2));
    EXPECT_DOUBLE_EQ(k.at(1, 0), k.at(0, 1));
    EXPECT_GT(k.at(1, 1), k.at(1, 0));
    EXPECT_GT(k.at(1, 0), k.at(0, 0));
    // The neighbour is 1 away from the centre and sigma is 1, so the ratio is exp(-1 / (2 * 1)).
    EXPECT_NEAR(std::exp(-0.5), k.at(1, 0) / k.at(1, 1), 1e-12);

    // Reuses k, which must shrink from 3 x 3 to 1 x 1; after normalising, the one weight is 1
    // whatever sigma is.
    m::calcGauss2DKernel(0, 2.5, &k);
    ASSERT_EQ(1, k.w());
    EXPECT_DOUBLE_EQ(1.0, k.at(0, 0));

    // A null target is accepted and must not throw.
    m::calcGauss2DKernel(2, 1.0, nullptr);
    EXPECT_THROW(m::calcGauss2DKernel(-1, 1.0, &k), std::invalid_argument);
}

TEST(ImgtStatistics, NearZero)
{
    EXPECT_TRUE(imgt::isNearZero(1e-11, 10));
    EXPECT_TRUE(imgt::isNearZero(-1e-11, 10));
    // The second argument is a number of decimals: 10 gives the limit 1e-10, and the limit itself
    // no longer counts as near zero. With 0 decimals the limit is 1.
    EXPECT_FALSE(imgt::isNearZero(1e-10, 10));
    EXPECT_TRUE(imgt::isNearZero(0.5, 0));
    EXPECT_FALSE(imgt::isNearZero(1.0, 0));
    EXPECT_FALSE(imgt::isNearZero(std::nan(""), 10));
}

} // namespace
