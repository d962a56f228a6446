// The calibration files as text and bytes: the box's metadata text, the line lists, the metadata
// group, the gain and dark words, and the age of a dark file.
#include "vhc/calibFiles.h"

#include "rwini/iniTyped.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace vexil::vhc::calib {
namespace {

// Only the pair ";:" ends a line. In "c;;:d" the first ';' is followed by another ';' and stays,
// while the second forms the pair, which gives "c;", a line end and "d".
TEST(CalibFiles, MetadataTextBecomesLinesAtEachSemicolonColon)
{
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"[DATA];:gainMean=410.5;:raw_width=40;:", "[DATA]\r\ngainMean=410.5\r\nraw_width=40\r\n"},
        {"a;b:c;;:d::", "a;b:c;\r\nd::"}, // lone ';' and ':' stay
        {";:;:", "\r\n\r\n"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(metaCalToFileText(c.in), c.out) << c.in;
}

// A hyphen separates and does not span a range: "7-9" gives 7 and 9 without 8. Neighbouring
// separators, as in "3,,4", add no entry.
TEST(CalibFiles, LineListsSplitAtBlanksCommasPointsAndHyphens)
{
    struct Case {
        const char* text;
        std::vector<int> lines;
    } const cases[] = {
        {"5,7-9", {5, 7, 9}},
        {" 12 . 3,,4 ", {12, 3, 4}},
        {"", {}},
        {"x,7", {0, 7}}, // a token without digits reads as 0, as atoi reads it
        {"8a", {8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseLineList(c.text), c.lines) << c.text;
}

TEST(CalibFiles, MetadataGroupWithDefaultsAndTheBoxsLineEnds)
{
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    std::istringstream text(metaCalToFileText("[DATA];:gainMean=410.5;:rowsToRemove=5,7-9;:colsToRemove=\"2 3\";:"
                                              "raw_width=40;:borders_left=2;:borders_bottom=27;:DweStrCor=1;:"));
    ASSERT_GE(doc.load(text), 0);
    // The mode's width and height, 40 and 30, stand in for sizes the text does not give.
    const MetaData m = readMetaData(doc, 40, 30);
    // Rounded to the nearest whole number, with a half going up: 410.5 becomes 411.
    EXPECT_EQ(m.gainAvg(), 411);
    EXPECT_EQ(m.rows, (std::vector<int>{5, 7, 9}));
    EXPECT_EQ(m.cols, (std::vector<int>{2, 3}));
    EXPECT_EQ(m.rawWidth, 40);
    EXPECT_EQ(m.rawHeight, 30); // the mode's
    // The bottom border is the last row kept, so 27 gives 28 rows counted from 0. The left border
    // of 2 leaves 40 - 2 = 38 columns.
    EXPECT_EQ(m.borders(), imgt::Rect(2, 0, 38, 28));
    EXPECT_TRUE(m.stripeCorrection);

    rwini::IniTyped<char> empty(rwini::CaseSensitive);
    // Values that are not numbers count as absent: the gain falls back to 400 and the height to
    // the mode's 12.
    std::istringstream bad("[DATA]\ngainMean=many\nraw_height=tall\n");
    ASSERT_GE(empty.load(bad), 0);
    const MetaData d = readMetaData(empty, 16, 12);
    EXPECT_EQ(d.gainAvg(), 400);
    EXPECT_EQ(d.rawHeight, 12);
    EXPECT_EQ(d.borders(), imgt::Rect(0, 0, 16, 12));
    EXPECT_TRUE(d.rows.empty());
    EXPECT_FALSE(d.stripeCorrection);

    MetaData huge;
    // Far beyond the range of int, where a plain conversion is undefined in C++; the result is
    // held at INT_MAX.
    huge.gainMean = 1e30;
    EXPECT_EQ(huge.gainAvg(), INT_MAX);
    huge.gainMean = 2.49;
    EXPECT_EQ(huge.gainAvg(), 2);
}

// The low 12 bits are the gain and the top bit marks a bad pixel; the three bits between are
// dropped. So 0x7ABC gives 0xABC and is good, while 0xF001 gives 1 and is bad.
TEST(CalibFiles, GainWordsSplitIntoGainAndBadFlag)
{
    const std::vector<unsigned short> words = {0x8FFF, 0x7ABC, 0x0000, 0x8000, 0xF001};
    std::vector<unsigned short> gain(words.size());
    std::vector<unsigned char> bad(words.size());
    splitGainWords(words.data(), words.size(), gain.data(), bad.data());
    EXPECT_EQ(gain, (std::vector<unsigned short>{4095, 0xABC, 0, 0, 1}));
    EXPECT_EQ(bad, (std::vector<unsigned char>{1, 0, 0, 1, 1}));
}

TEST(CalibFiles, WordsAreLittleEndianAndAShortFileReadsFewer)
{
    const std::vector<unsigned short> words = {0x0102, 0xFFFE, 7};
    const std::string bytes = wordsToBytes(words.data(), words.size());
    // The length is given because the bytes contain a zero, at which a plain literal would end.
    EXPECT_EQ(bytes, std::string("\x02\x01\xFE\xFF\x07\x00", 6));

    std::string withTail = bytes + "\x09"; // half a word at the end
    // The stream reads straight from the string's memory, so the string must outlive it.
    std::FILE* f = fmemopen(withTail.data(), withTail.size(), "rb");
    ASSERT_NE(f, nullptr);
    // Asks for 5 words where 3 exist. The filler differs from the words in the file, so a match
    // below can only come from reading.
    std::vector<unsigned short> got(5, 0xAAAA);
    EXPECT_EQ(readWords(f, got.data(), got.size()), 3u);
    std::fclose(f);
    EXPECT_EQ(std::vector<unsigned short>(got.begin(), got.begin() + 3), words);
}

TEST(CalibFiles, DarkMeanAboveTwelveBitsIsZero)
{
    const std::vector<unsigned short> low = {100, 101, 103, 100};
    // 404 / 4 = 101.
    EXPECT_DOUBLE_EQ(darkMean(low.data(), low.size()), 101.0);
    const std::vector<unsigned short> high = {4095, 4097};
    // The mean is 8192 / 2 = 4096, one above the largest 12-bit value, so the result is 0. The
    // first word alone has a mean of 4095 and keeps it.
    EXPECT_DOUBLE_EQ(darkMean(high.data(), high.size()), 0.0);
    EXPECT_DOUBLE_EQ(darkMean(high.data(), 1), 4095.0);
    // No words give 0, with no division by the count.
    EXPECT_DOUBLE_EQ(darkMean(nullptr, 0), 0.0);
}

TEST(CalibFiles, AgeCountsMonthsAsThirtyDays)
{
    auto day = [](int y, int mon, int d) {
        std::tm t{};
        // A tm counts years from 1900 and months from 0.
        t.tm_year = y - 1900;
        t.tm_mon = mon - 1;
        t.tm_mday = d;
        return t;
    };
    EXPECT_EQ(ageInDays(day(2024, 1, 31), day(2024, 3, 1)), 30);
    // One month on and 15 days back: 30 - 15 = 15, where the calendar has 16. December to January
    // counts as one month, so the change of year needs no special case.
    EXPECT_EQ(ageInDays(day(2023, 12, 20), day(2024, 1, 5)), 15);
    EXPECT_EQ(ageInDays(day(2024, 5, 5), day(2024, 5, 5)), 0);
}

} // namespace
} // namespace vexil::vhc::calib
