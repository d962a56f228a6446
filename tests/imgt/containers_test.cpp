/*
 * Exercises the small containers and the point helpers: range checks of the fixed array, resizing
 * and the median of the bounded vector, destruction of a wrapper through its base, and searching,
 * weighing and drawing points. Failing calls are checked by exception type and often by message
 * text with the location removed. Several tests look at the data again after a refused call, to
 * show how much had been written by then.
 */
#include "imgt/arr.h"
#include "imgt/pointUtils.h"
#include "imgt/staticVector.h"
#include "imgt/vectorWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ThrowText.h"
#include "imgt/exception.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointT;
using imgt::test::throwText;
using imgt::test::withoutLocation;

// The arguments are begin, count and value. A count of 0 returns before the range check, so even
// begin == N is accepted.
TEST(ImgtArr, SetRangeChecksBothEnds)
{
    imgt::Arr<int, 3> a(1, 2, 3);
    a.setRange(3, 0, 7); // nothing, not even a check
    EXPECT_EQ("Fails: [begin < N] Begin idx: 3 out of range: 3",
              withoutLocation(throwText<std::out_of_range>([&] { a.setRange(3, 1, 7); })));
    EXPECT_EQ("Fails: [end <= N] Array end: 4 out of range: 3",
              withoutLocation(throwText<std::out_of_range>([&] { a.setRange(1, 3, 7); })));
    // Begin 1 plus the largest size_t wraps to 0, which a plain end <= N test would let through.
    EXPECT_THROW(a.setRange(1, static_cast<std::size_t>(-1), 7), std::out_of_range); // would wrap
    // The refused calls wrote nothing: both ends are checked before the first element is set.
    EXPECT_EQ(2, a[1]);
    a.setRange(1, 2, 7);
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(7, a[1]);
    EXPECT_EQ(7, a[2]);
    static_assert(sizeof(imgt::Arr<unsigned long, 9>) == 9 * sizeof(unsigned long), "elements only");
}

TEST(ImgtStaticVector, ResizeAndMedian)
{
    imgt::StaticVector<unsigned short, 8> v;
    EXPECT_EQ("Fails: [newSize <= N] Too big new size: 9,  capasity: 8",
              withoutLocation(throwText<std::invalid_argument>([&] { v.resize(9); })));
    v.resize(8);
    EXPECT_EQ(8u, v.size);

    // An even count averages the two middle values and drops the half: {3, 1, 4, 2} gives (2 + 3)
    // >> 1 = 2. The pair of 65535 sums to 131070, so the sum has to be formed in a type wider than
    // 16 bits.
    struct Case {
        std::vector<unsigned short> values;
        unsigned short median;
    } cases[] = {
        {{3, 1, 4, 2}, 2},
        {{5, 6}, 5},
        {{65535, 65535}, 65535},
        {{9, 1, 5}, 5},
        {{42}, 42},
    };
    for (const Case& c : cases) {
        v.resize(c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i)
            v[i] = c.values[i];
        EXPECT_EQ(c.median, v.calculateMedian()) << c.values.size();
    }
    EXPECT_EQ(42, v[0]);
    v.resize(4);
    // Fills v in descending order, 4 at index 0 down to 1 at index 3, so that the sorting done by
    // the median becomes visible.
    for (unsigned short x : {4, 3, 2, 1})
        v[4 - x] = x;
    // Called for its side effect: the elements are left sorted in place.
    v.calculateMedian();
    EXPECT_EQ((std::vector<unsigned short>{1, 2, 3, 4}), std::vector<unsigned short>(v.data, v.data + 4));

    v.resize(0);
    EXPECT_THROW(v.calculateMedian(), std::out_of_range);
}

// Eight elements go through a sorting network: sorted as std::sort sorts them, for every order of
// values with ties at both ends of the range.
TEST(ImgtStaticVector, EightElementsSortAsStdSort)
{
    // Has to start in ascending order, because next_permutation ends the loop on returning to it.
    // The three tied pairs leave 8! / 8 = 5040 distinct orders.
    std::vector<unsigned short> values = {0, 0, 1, 7, 7, 40000, 65535, 65535};
    do {
        imgt::StaticVector<unsigned short, 8> v;
        v.resize(8);
        std::copy(values.begin(), values.end(), v.data);
        std::vector<unsigned short> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        // The median has to be taken before the data is compared, since that call does the
        // sorting. The middle values are 7 and 7 here.
        ASSERT_EQ(v.calculateMedian(), static_cast<unsigned short>((sorted[3] + sorted[4]) >> 1));
        ASSERT_EQ(std::vector<unsigned short>(v.data, v.data + 8), sorted);
    } while (std::next_permutation(values.begin(), values.end()));
}

// The count falls from 2 to 1 only if deleting through the base pointer also runs the derived
// destructor, which releases tracker. That requires a virtual destructor in the wrapper.
TEST(ImgtVectorWrapper, DestroyedThroughTheBase)
{
    struct Guides : imgt::VectorWrapper<std::pair<int, int>> {
        std::shared_ptr<int> tracker;
    };
    auto tracked = std::make_shared<int>(0);
    std::unique_ptr<imgt::VectorWrapper<std::pair<int, int>>> list(new Guides);
    static_cast<Guides&>(*list).tracker = tracked;
    list->push_back({1, 2});
    EXPECT_EQ(2, tracked.use_count());
    list.reset();
    EXPECT_EQ(1, tracked.use_count());
}

// The smallest x wins, then the smallest y, and a full tie goes to the index listed first. The
// result is an index into the points, not a position in the list: {3, 0, 2} yields 3, not 0.
TEST(ImgtPointUtils, LeftTopIndex)
{
    const std::vector<PointT<int>> pts = {{5, 5}, {2, 9}, {2, 3}, {2, 3}};
    EXPECT_EQ(2u, imgt::findLeftTopIndex(pts, {0, 1, 2, 3}));
    EXPECT_EQ(3u, imgt::findLeftTopIndex(pts, {3, 0, 2}));
    EXPECT_EQ(0u, imgt::findLeftTopIndex(pts, {0}));
    EXPECT_EQ("Fails: [!points.empty()] no points",
              withoutLocation(throwText<std::invalid_argument>([] { imgt::findLeftTopIndex<int>({}, {0}); })));
    EXPECT_EQ("Fails: [!indexes.empty()] no indexes",
              withoutLocation(throwText<std::invalid_argument>([&] { imgt::findLeftTopIndex(pts, {}); })));
    EXPECT_THROW(imgt::findLeftTopIndex(pts, {0, 4}), std::out_of_range);
}

TEST(ImgtPointUtils, CenterOfMass)
{
    ImageT2<float> img(8, 6, InitValue<float>(0.0f, true));
    ImageT2<float> view(img, imgt::Rect(2, 1, 4, 3));
    view.at(1, 0) = 1.0f;
    view.at(3, 2) = 3.0f;
    // Coordinates count from the view's corner, not the image's. Weight 1 at (1, 0) and weight 3
    // at (3, 2) give (2.5, 1.5); in the image that spot is (4.5, 2.5).
    const PointT<double> c = imgt::math::calcCenterOfMass(view);
    EXPECT_DOUBLE_EQ((1.0 + 9.0) / 4.0, c.x);
    EXPECT_DOUBLE_EQ(6.0 / 4.0, c.y);

    // A total weight of zero yields NaN in both coordinates without an exception, so callers have
    // to test for it; an empty image does raise.
    const PointT<double> zero = imgt::math::calcCenterOfMass(ImageT2<float>(2, 2, InitValue<float>(0.0f, true)));
    EXPECT_TRUE(std::isnan(zero.x) && std::isnan(zero.y));
    const std::string text = throwText<imgt::Exception>([] { imgt::math::calcCenterOfMass(ImageT2<float>()); });
    EXPECT_EQ(0u, text.find("Exception: self empty : ")) << text;
}

TEST(ImgtPointUtils, DrawPointsStopsAtTheFirstOutside)
{
    ImageT2<float> img(3, 3, InitValue<float>(0.0f, true));
    imgt::drawPoints(img, {{1, 1}, {2, 0}}, 5.0f);
    EXPECT_EQ(5.0f, img.at(1, 1));
    EXPECT_EQ(5.0f, img.at(2, 0));
    using Px = imgt::PixelT<float, int>;
    // Points are drawn in list order and each is checked as its turn comes: (0, 2) is already
    // written when (3, 0) throws, and (0, 0) is never reached. There is no rollback.
    EXPECT_THROW(imgt::drawPoints(img, std::vector<Px>{Px(7.0f, {0, 2}), Px(8.0f, {3, 0}), Px(9.0f, {0, 0})}),
                 std::out_of_range);
    EXPECT_EQ(7.0f, img.at(0, 2));
    EXPECT_EQ(0.0f, img.at(0, 0));
    EXPECT_THROW(imgt::drawPoints(img, {{-1, 0}}, 1.0f), std::out_of_range);
}
