/*
 * Pins down how version texts become numbers and how versions are compared, cleared and printed.
 * Most tests feed literal texts or numbers to ModuleVer; the last one compares a default-built
 * VexilVersion with fixed library numbers and with the macros of the generated build header, so a
 * version bump means editing its expected labels.
 */
#include "core/version.h"

#include "vexil_buildinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vexil::ModuleVer;
using vexil::VexilVersion;

namespace {

std::vector<int> nums(const ModuleVer& v)
{
    return {v.major, v.minor, v.patch, v.build, v.sub};
}

TEST(ModuleVer, ParseIntsReadsIntegersSeparatedByOneCharacter)
{
    // After each number exactly one character is skipped, then the next number must start, with
    // leading blanks and a sign allowed. In the date row the blank after 05 is that character and
    // +0100 reads as 100; in "5..8" the second dot stands where a number should start. What was
    // read before the stop is kept.
    struct Case {
        const char* text;
        std::vector<int> expected;
    } cases[] = {
        {"3.4.0.12", {3, 4, 0, 12}},
        {"2020-01-02 03:04:05 +0100", {2020, 1, 2, 3, 4, 5, 100}},
        {"5..8", {5}}, // the second dot stops the reading
        {"x5.8", {}},
        {"", {}},
        {" 7.-2", {7, -2}},
        {"1.99999999999.3", {1}}, // out of int range: stop, no wrapped value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, ModuleVer::parseInts(c.text));
    }
    EXPECT_TRUE(ModuleVer::parseInts(nullptr).empty());
}

TEST(ModuleVer, AssignSetsFiveNumbersAndKeepsTheRest)
{
    struct Case {
        const char* text;
        int count;
        std::vector<int> expected;
    } cases[] = {
        {"1.2", 2, {1, 2, 0, 0, 0}},
        {"1.2.3.4.5.6", 6, {1, 2, 3, 4, 5}},
        {"", 0, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from nines shows that numbers absent from the text become 0. The return value
        // counts the numbers read, not those stored: six for "1.2.3.4.5.6", whose 6 has no field.
        ModuleVer v(9, 9, 9, 9, 9, ModuleVer::BP_RELEASE);
        v.branch = "b";
        v.buildTime.year = 2020;
        EXPECT_EQ(c.count, v.assign(c.text));
        EXPECT_EQ(c.expected, nums(v));
        EXPECT_EQ("b", v.branch);
        EXPECT_EQ(2020, v.buildTime.year);
        EXPECT_EQ(ModuleVer::BP_RELEASE, v.profile);
    }
}

TEST(ModuleVer, ParseTimestampTakesSixNumbersAndIgnoresTheZone)
{
    const ModuleVer::TimeStamp ts = ModuleVer::parseTimestamp("2026-12-16 03:40:06 +0100");
    EXPECT_EQ("2026.12.16 03:40:06", ts.str());
    // Parts that are not in the text stay 0, so the day prints as 00.
    EXPECT_EQ("2020.01.00 00:00:00", ModuleVer::parseTimestamp("2020-1").str());
    EXPECT_EQ("0000.00.00 00:00:00", ModuleVer::parseTimestamp("unknown").str());
}

TEST(ModuleVer, ComparesTheFiveNumbersOnly)
{
    const ModuleVer a(3, 4, 0, 0, 0, ModuleVer::BP_NONE);
    const ModuleVer b(3, 10, 0, 0, 0, ModuleVer::BP_NONE);
    const ModuleVer c(3, 4, 0, 0, 1, ModuleVer::BP_NONE);
    EXPECT_TRUE(a < b); // numeric, not textual
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a >= a);
    EXPECT_TRUE(a <= a);
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(c > a);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(ModuleVer(-1, 0, 0, 0, 0, ModuleVer::BP_NONE) < ModuleVer()); // signed

    ModuleVer d(a);
    d.branch = "other";
    d.commit = "abc";
    d.buildTime.year = 2001;
    d.profile = ModuleVer::BP_RELEASE;
    EXPECT_TRUE(d == a);
    EXPECT_FALSE(d != a);
}

TEST(ModuleVer, NullIgnoresTheBuildNumber)
{
    EXPECT_TRUE(ModuleVer().isNull());
    // The fourth number, build, may be 7 and the version is still null, whereas a 1 in sub is
    // enough to make it non-null.
    EXPECT_TRUE(ModuleVer(0, 0, 0, 7, 0, ModuleVer::BP_NONE).isNull());
    EXPECT_FALSE(ModuleVer(0, 0, 0, 0, 1, ModuleVer::BP_NONE).isNull());
    EXPECT_FALSE(ModuleVer(0, 1, 0, 0, 0, ModuleVer::BP_NONE).isNull());
}

TEST(ModuleVer, ResetGivesTheNullRecord)
{
    VexilVersion v;
    // A new VexilVersion already carries the library's numbers and build facts, so reset has real
    // content to clear.
    v.reset();
    EXPECT_TRUE(v.isNull());
    EXPECT_EQ(std::vector<int>({0, 0, 0, 0, 0}), nums(v));
    EXPECT_EQ("", v.branch);
    EXPECT_EQ("", v.commit);
    EXPECT_EQ("", v.buildHost);
    EXPECT_EQ(ModuleVer::BP_NONE, v.profile);
    EXPECT_EQ("0000.00.00 00:00:00", v.buildTime.str());
    EXPECT_EQ("0000.00.00 00:00:00", v.commitTime.str());
}

TEST(VexilVersion, CarriesTheLibraryVersionAndBuildFacts)
{
    const VexilVersion v;
    // The count is clamped: below 1 the label is empty, and 9 gives the same five numbers as 5.
    struct Case {
        int n;
        const char* label;
    } cases[] = {{-1, ""}, {0, ""}, {1, "5"}, {2, "5.8"}, {4, "5.8.0.862"}, {5, "5.8.0.862.232"}, {9, "5.8.0.862.232"}};
    for (const auto& c : cases)
        EXPECT_EQ(c.label, v.getShortLabel(c.n)) << c.n;

    EXPECT_EQ(580, VexilVersion::getLegacyVersion());
    EXPECT_EQ("release", v.getProfile());
    EXPECT_EQ(ModuleVer::BP_RELEASE, v.profile);
    EXPECT_EQ(VEXIL_BUILD_COMMIT, v.commit);
    EXPECT_EQ(VEXIL_BUILD_BRANCH, v.branch);
    EXPECT_EQ(VEXIL_BUILD_HOST, v.buildHost);
    // The build time differs from build to build, so only a plausible year can be checked.
    EXPECT_GE(v.buildTime.year, 2000);
    EXPECT_EQ(ModuleVer::parseTimestamp(VEXIL_BUILD_COMMIT_DATE).str(), v.commitTime.str());
    EXPECT_EQ("5.8.0.862.232-" + v.commit + "-" + v.branch + "-release, built: " + v.buildTime.str()
                  + ", commit: " + v.commitTime.str(),
              v.getFullLabel());
}

} // namespace
