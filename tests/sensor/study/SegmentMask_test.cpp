/*
 * Checks how SegmentMask converts between an integer with a segment count, a text of digits and
 * single segments, and that misuse raises VhException with a telling message. The first character
 * of the text is segment 0 and the highest bit of the integer, so 4 with three segments is "100".
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "core/VhException.h"
#include "sensor/SegmentMask.h"

using testing::HasSubstr;
using vexil::sensor::SegmentMask;

TEST(SegmentMask, IntegerFormHasTheFirstSegmentMostSignificant)
{
    struct Case {
        int bits;
        std::size_t count;
        const char* text;
    } cases[] = {
        {27, 5, "11011"},
        {4, 3, "100"},
        {1, 32, "00000000000000000000000000000001"},
        {-1, 32, "11111111111111111111111111111111"},
        {0, 0, ""},
        {0xFF, 3, "111"}, // bits above the count are dropped
    };
    for (const Case& c : cases) {
        SegmentMask m;
        m.assign(c.bits, c.count);
        EXPECT_EQ(m.toStr(), c.text) << c.bits;
        // Going back from text gives only the low count bits: 0xFF with 3 becomes 0xFF & 7 = 7. A
        // count of 32 is handled apart because shifting an int by 32 is undefined.
        EXPECT_EQ(SegmentMask(c.text).toInteger(), c.bits & (c.count < 32 ? (1 << c.count) - 1 : -1)) << c.text;
    }
}

TEST(SegmentMask, TextTakesEveryCharacterButZeroAsDark)
{
    const SegmentMask m("1a0");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(0), 1);
    EXPECT_EQ(m.at(1), 1);
    EXPECT_EQ(m.at(2), 0);
    EXPECT_EQ(m, SegmentMask("110"));
    // Length is part of equality, so an extra 0 at the end makes masks differ.
    EXPECT_NE(m, SegmentMask("1100"));
}

TEST(SegmentMask, IsAllComparesEverySegment)
{
    EXPECT_TRUE(SegmentMask("111").isAll(true));
    EXPECT_FALSE(SegmentMask("111").isAll(false));
    EXPECT_TRUE(SegmentMask("000").isAll(false));
    EXPECT_FALSE(SegmentMask("101").isAll(true));
    EXPECT_FALSE(SegmentMask("101").isAll(false));
}

TEST(SegmentMask, RaisesForMisuse)
{
    SegmentMask m;
    try {
        m.assign(0, 33);
        FAIL() << "no exception";
    } catch (const vexil::VhException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Mask too long: 33"));
    }
    EXPECT_TRUE(m.empty()) << "a refused assign changes nothing";
    try {
        SegmentMask("11").at(2);
        FAIL() << "no exception";
    } catch (const vexil::VhException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Too big index: 2, size: 2."));
    }
    try {
        // The refused assign left m empty, and isAll raises for an empty mask instead of answering
        // true or false.
        m.isAll(true);
        FAIL() << "no exception";
    } catch (const vexil::VhException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Mask is empty"));
    }
}
