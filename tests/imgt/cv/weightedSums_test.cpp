/*
 * Checks two blends of equally sized images: addWeighted, which pushes the source away from a
 * second image, and lerp, which mixes two images. Constant images make one expected number enough
 * for a whole result. The remaining cases fix the order in which arguments are checked, which
 * images may double as the target, and that a refused call leaves the target's values alone.
 */
#include "imgt/cv/opencv/weightedSums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;

namespace {

// Spares the tests the cast to the unsigned sizes of the constructor; a negative size would turn
// into a huge one.
template <typename T>
ImageT2<T> filled(int w, int h, T v)
{
    return ImageT2<T>(static_cast<unsigned long>(w), static_cast<unsigned long>(h), InitValue<T>(v, true));
}

// An image without pixels counts as equal to any value, so an unexpected empty result would pass.
// Tests that care about this check the size as well.
template <typename T>
bool allEqual(const ImageT2<T>& img, T v)
{
    for (const T& p : img)
        if (p != v)
            return false;
    return true;
}

} // namespace

TEST(ImgtCvWeighted, AddWeightedPushesAwayFromTheSecondAndSaturates)
{
    struct Case {
        unsigned short src, second;
        double weight;
        unsigned short expected;
    };
    // The result is src + weight * (src - second). So 1000 and 1200 give 800, 1000 and 2100 would
    // give -100 and stop at 0, and 60000 with 0 would give 120000 and stops at 65535. Weight 0
    // returns the source.
    const Case cases[] = {{1000, 1200, 1.0, 800}, {1000, 2100, 1.0, 0}, {1000, 1200, 0.0, 1000},
                          {1000, 900, 0.5, 1050}, {60000, 0, 1.0, 65535}};
    for (const Case& c : cases) {
        const auto src = filled<unsigned short>(7, 5, c.src);
        // Not const, because the second call below overwrites it. It is built anew for each case.
        auto second = filled<unsigned short>(7, 5, c.second);
        auto tgt = filled<unsigned short>(7, 5, 1);
        imgt::cv::addWeighted(src, tgt, second, c.weight);
        EXPECT_TRUE(allEqual(tgt, c.expected)) << c.src << " " << c.second << " " << c.weight;

        // The target may be the second image.
        imgt::cv::addWeighted(src, second, second, c.weight);
        EXPECT_TRUE(allEqual(second, c.expected));
    }
}

TEST(ImgtCvWeighted, AddWeightedRefusesTypesWithoutCvTypeAndTargetsOfAnotherSize)
{
    // All three images have the same size, so the element type is the sole reason for the error.
    const auto src = filled<long long>(4, 4, 5);
    auto second = filled<long long>(4, 4, 7);
    auto tgt = filled<long long>(4, 4, 3);
    EXPECT_EQ("no such cv-type as T", raisedMessage([&] { imgt::cv::addWeighted(src, tgt, second, 1.0); }));
    EXPECT_TRUE(allEqual(tgt, 3LL));

    // OpenCV would put the result in a matrix of its own and drop it.
    const auto s16 = filled<unsigned short>(4, 4, 5);
    auto second16 = filled<unsigned short>(4, 4, 5);
    auto small = filled<unsigned short>(3, 4, 9);
    EXPECT_EQ("target image must be same size",
              raisedMessage([&] { imgt::cv::addWeighted(s16, small, second16, 1.0); }));
    EXPECT_TRUE(allEqual(small, static_cast<unsigned short>(9)));
}

TEST(ImgtCvWeighted, LerpBlends)
{
    struct Case {
        double weight;
        unsigned char expected;
    };
    // The result is first * (1 - weight) + second * weight: 10 * 0.7 + 20 * 0.3 = 13. Both limits,
    // 0 and 1, are valid and return one image unchanged.
    const Case cases[] = {{0.5, 15}, {0.0, 10}, {1.0, 20}, {0.3, 13}};
    for (const Case& c : cases) {
        auto first = filled<unsigned char>(6, 3, 10);
        const auto second = filled<unsigned char>(6, 3, 20);
        auto tgt = filled<unsigned char>(6, 3, 0);
        imgt::cv::lerp(first, second, tgt, c.weight);
        EXPECT_TRUE(allEqual(tgt, c.expected)) << c.weight;
        // The same object may be source and target, whereas a second object sharing its pixels is
        // refused in the next test.
        imgt::cv::lerp(first, second, first, c.weight); // in place
        EXPECT_TRUE(allEqual(first, c.expected)) << c.weight;
    }
}

// The order is element type, then the sizes of the sources, then the weight.
TEST(ImgtCvWeighted, LerpChecksInOrderBeforeWriting)
{
    const auto first = filled<float>(6, 3, 1.0f);
    const auto second = filled<float>(6, 3, 2.0f);
    const auto other = filled<float>(5, 3, 2.0f);
    // Every ordered comparison with NaN is false, so a check that just looks for weights below 0
    // or above 1 would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const ImageT2<float>* second;
        double weight;
        const char* message;
    };
    // In the last row both the size and the weight 7.0 are wrong, and the size is reported.
    const Case cases[] = {
        {&second, -0.01, "weight must be between 0 and 1.0"},
        {&second, 1.01, "weight must be between 0 and 1.0"},
        {&second, nan, "weight must be between 0 and 1.0"},
        {&other, 0.5, "source images must be same size"},
        {&other, 7.0, "source images must be same size"},
    };
    for (const Case& c : cases) {
        auto tgt = filled<float>(6, 3, 4.0f);
        EXPECT_EQ(c.message, raisedMessage([&] { imgt::cv::lerp(first, *c.second, tgt, c.weight); })) << c.weight;
        EXPECT_TRUE(allEqual(tgt, 4.0f));
    }

    ImageT2<float> shallow(first);
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::lerp(first, second, shallow, 0.5); }));
    EXPECT_TRUE(allEqual(first, 1.0f));

    const ImageT2<unsigned int> u1;
    ImageT2<unsigned int> u2;
    // The sources are empty and the weight is 9.0, yet the type error comes first, even before the
    // early return for empty sources.
    EXPECT_EQ("no such cv-type as T", raisedMessage([&] { imgt::cv::lerp(u1, u1, u2, 9.0); }));

    // An empty first source returns without touching the target.
    const ImageT2<float> empty;
    auto tgt = filled<float>(2, 2, 4.0f);
    imgt::cv::lerp(empty, empty, tgt, 0.5);
    EXPECT_EQ(Rect(0, 0, 2, 2), tgt.view());
    EXPECT_TRUE(allEqual(tgt, 4.0f));
}
