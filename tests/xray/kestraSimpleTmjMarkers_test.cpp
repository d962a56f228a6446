/*
 * Checks the conversion of joint marker lists to side letters by program number, and the packing
 * of such lists into a fixed array of four 3-byte slots. Both forms must agree on where a list
 * ends, since convert() is also fed from the unpacked array.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xray/kestraSimpleTmjMarkers.h"

using vexil::xray::kestra::KestraSimpleTmjMarkers;
using Markers = std::vector<std::string>;

TEST(KestraTmj, ConvertByProgram)
{
    // If the whole list is allowed for the program, the result keeps its length, with blanks and
    // an R at the end; one foreign marker turns it into a single L. So A, LP gives blank, R under
    // 5300, and A, X gives L. Programs 5400 and 100 return the list as it came.
    const struct {
        Markers in;
        int program;
        Markers out;
    } cases[] = {
        {{"A", "LP"}, 5300, {" ", "R"}},
        {{"A", "X"}, 5300, {"L"}},
        {{"LP"}, 5200, {"R"}},
        {{"A"}, 5200, {"L"}},
        {{"AL", "A", "AL"}, 5100, {" ", " ", "R"}},
        {{"A", "AL"}, 5800, {" ", "R"}},
        {{"LP"}, 5800, {"L"}},
        {{"ALX"}, 5100, {"L"}}, // whole-string comparison
        {{"a"}, 5100, {"L"}},   // and case-sensitive
        {{"A", "X"}, 5400, {"A", "X"}},
        {{"Q"}, 100, {"Q"}},
        {{}, 5300, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KestraSimpleTmjMarkers::convert(c.in, c.program), c.out) << c.program << " " << c.in.size();

    // An empty list on either side counts as no match.
    EXPECT_FALSE(KestraSimpleTmjMarkers::containsOnlyInWhiteList({}, {"A"}));
    EXPECT_FALSE(KestraSimpleTmjMarkers::containsOnlyInWhiteList({"A"}, {}));
    EXPECT_TRUE(KestraSimpleTmjMarkers::containsOnlyInWhiteList({"A", "A"}, {"A"}));
    EXPECT_EQ(KestraSimpleTmjMarkers::getRightSideTmjMarkers(5300), Markers({"A", "AL", "LP"}));
}

TEST(KestraTmj, ArrayForm)
{
    char a[4][3];
    // Filling with x first makes memcmp catch any byte the packing leaves unwritten.
    std::memset(a, 'x', sizeof a);
    KestraSimpleTmjMarkers::vectorToArray({"A", "ALX", "LP", "R", "L"}, a);
    const char expected[4][3] = {{'A', 0, 0}, {'A', 'L', 0}, {'L', 'P', 0}, {'R', 0, 0}};
    EXPECT_EQ(std::memcmp(a, expected, sizeof a), 0) << "cut to 2 characters, first 4 kept";
    EXPECT_EQ(KestraSimpleTmjMarkers::arrayToVector(a), Markers({"A", "AL", "LP", "R"}));

    // The array still holds four markers, so the three slots behind LP must be zeroed.
    KestraSimpleTmjMarkers::vectorToArray({"LP"}, a);
    const char one[4][3] = {{'L', 'P', 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(std::memcmp(a, one, sizeof a), 0);
    EXPECT_EQ(KestraSimpleTmjMarkers::arrayToVector(a), Markers({"LP"}));

    // An empty first slot ends the list even with markers behind it; a slot missing its zero
    // still yields only its 2 characters.
    const char gap[4][3] = {{0, 0, 0}, {'A', 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_TRUE(KestraSimpleTmjMarkers::arrayToVector(gap).empty());
    EXPECT_TRUE(KestraSimpleTmjMarkers::convert(KestraSimpleTmjMarkers::arrayToVector(gap), 5300).empty());
    const char unterminated[4][3] = {{'A', 'L', 'X'}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(KestraSimpleTmjMarkers::arrayToVector(unterminated), Markers({"AL"}));
}
