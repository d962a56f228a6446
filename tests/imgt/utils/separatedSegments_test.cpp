/*
 * Checks how a length is cut into half-open segments with gaps between them. Each case configures
 * a fresh object through the chained withSegCount and withGapLen, then calls divideLength and
 * compares the two public lists it fills. Those lists are state that survives a call, so one test
 * divides twice on one object, while the refusal cases also check that no segment is left behind.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../RaiseText.h"
#include "imgt/utils/separatedSegments.h"

namespace {

using imgt::test::raisedMessage;
using imgt::utils::SeparatedSegments;
using R = SeparatedSegments::Range;

TEST(SeparatedSegments, DividesIntoSegmentsApartByGaps)
{
    struct Case {
        std::size_t length, count, gap;
        std::vector<R> segments, gaps;
    };
    // The segment length is the length minus the inner gaps, divided by the count and rounded up:
    // (100 - 3 * 2) / 4 = 23.5 gives 24, so the last segment is only 22 long.
    const Case cases[] = {
        {100, 4, 2, {{0, 24}, {26, 50}, {52, 76}, {78, 100}}, {{24, 26}, {50, 52}, {76, 78}}},
        {11, 3, 2, {{0, 3}, {5, 8}, {10, 11}}, {{3, 5}, {8, 10}}},
        // The remainder, shorter than a gap, touches the segment before it.
        {15, 4, 2, {{0, 3}, {5, 8}, {10, 13}, {13, 15}}, {{3, 5}, {8, 10}}},
        {10, 4, 2, {{0, 1}, {3, 4}, {6, 7}, {9, 10}}, {{1, 3}, {4, 6}, {7, 9}}},
        {7, 1, 2, {{0, 7}}, {}},
        {10, 3, 0, {{0, 4}, {4, 8}, {8, 10}}, {}},
    };
    for (const Case& c : cases) {
        SeparatedSegments s;
        s.withSegCount(c.count).withGapLen(c.gap).divideLength(c.length);
        EXPECT_EQ(c.segments, s.segments) << c.length << " / " << c.count;
        EXPECT_EQ(c.gaps, s.gaps) << c.length << " / " << c.count;
    }
}

TEST(SeparatedSegments, AppendsToTheListsOfAnEarlierCall)
{
    SeparatedSegments s;
    s.withSegCount(2).withGapLen(2);
    s.divideLength(6).divideLength(6);
    EXPECT_EQ((std::vector<R>{{0, 2}, {4, 6}, {0, 2}, {4, 6}}), s.segments);
    EXPECT_EQ((std::vector<R>{{2, 4}, {2, 4}}), s.gaps);
}

TEST(SeparatedSegments, RefusesLengthsItCannotDivide)
{
    struct Case {
        std::size_t length, count, gap;
        const char* message;
    };
    // Each segment needs at least one element: 4 segments and 3 gaps of 2 need 10, so 9 is
    // refused.
    const Case cases[] = {
        {0, 1, 2, "Lenght below: 0 < 1."},
        {10, 0, 2, "Count below: 0 < 1."},
        {9, 4, 2, "Length: 9 too small."},
        {3, 4, 0, "Length: 3 too small."},
        // A gap so long that the product would wrap.
        {100, 3, static_cast<std::size_t>(-1) / 2 + 1, "Length: 100 too small."},
    };
    for (const Case& c : cases) {
        SeparatedSegments s;
        s.withSegCount(c.count).withGapLen(c.gap);
        EXPECT_EQ(c.message, raisedMessage([&] { s.divideLength(c.length); })) << c.length << " / " << c.count;
        EXPECT_TRUE(s.segments.empty());
    }
}

} // namespace
