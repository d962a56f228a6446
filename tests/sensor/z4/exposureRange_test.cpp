/*
 * Checks the handling of exposed column ranges: cleaning noisy ranges, turning on/off bits into
 * ranges, finding the gaps between ranges and carrying letter codes along. The filter is tested
 * twice, on hand-made cases with their log lines and on random bits against a slower reference
 * written here. That reference relies on the edge tests and on resolveValueRanges(), which have
 * their own tests further down, so a failure there should be looked at first. Ranges include both
 * ends, and those resolved from bits come out with the highest columns first.
 */
#include "sensor/z4/exposureRange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "imgt/statistics.h"
#include "support/LogCapture.h"

namespace {

using namespace vexil::sensor::z4;
using namespace vexil::sensor::z4::xraybit;

ExposureRangeVector ranges(std::initializer_list<ExposureRange> r)
{
    return ExposureRangeVector(r);
}

VectorIntPair pairs(std::initializer_list<std::pair<int, int>> p)
{
    return VectorIntPair(p);
}

// Kept apart from the ExposureRangeFilter suite because GoogleTest allows one fixture class per
// suite, and those tests need no temporary directory.
class ExposureRanges : public vexil::test::EnvTempDirTest {};

TEST_F(ExposureRanges, FilterCleansRunsToTheirMinimumLengths)
{
    // When ranges merge, one letter survives: 5 wins over 0 in the first case, and 1 over 2 in the
    // fourth, though the range with 2 is longer (18 columns against 11). With minimum lengths of
    // zero the lone column 0 still disappears while 5-9 stays.
    struct Case {
        const char* name;
        ExposureRangeVector in;
        int minOn, minOff;
        ExposureRangeVector out;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    } cases[] = {
        {"one-column gap filled by the median", ranges({{10, 20, 0}, {22, 30, 5}}), 3, 3, ranges({{10, 30, 5}}),
         {"Filtered xraybit at xpos: 24, from-to: 0->1.",
          "Resolved that filtered range[0]:(10-30) should have letter from original range[1]:(22-30) : 05.",
          "xray ranges verified ok, with minlengths: 3, 3."},
         {"Could not assign"}},
        {"spike removed", ranges({{15, 15, 2}}), 3, 3, ranges({}), {"from-to: 1->0."}, {"Could not assign"}},
        {"short run lengthened to the left", ranges({{10, 11, 7}}), 3, 3, ranges({{9, 11, 7}}),
         {"xrayranges were filtered:"}, {}},
        {"two-column gap closed", ranges({{30, 40, 1}, {10, 27, 2}}), 3, 3, ranges({{10, 40, 1}}),
         {"xrayranges were filtered:"}, {}},
        {"clean input kept", ranges({{10, 20, 4}}), 3, 3, ranges({{10, 20, 4}}),
         {"xray ranges verified ok, with minlengths: 3, 3.", "ranges2: [0](10-20, 4)"}, {}},
        {"nothing to filter", ranges({}), 3, 3, ranges({}), {"No xrayranges to filter."}, {}},
        {"minimum lengths of zero", ranges({{0, 0, 1}, {5, 9, 0}}), 0, 0, ranges({{5, 9, 0}}), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy or
        // break this one.
        vexil::test::LogCapture log(dir());
        ExposureRangeVector r = c.in;
        filterExposuredRanges(r, c.minOn, c.minOff);
        EXPECT_EQ(r.toStr(), c.out.toStr());
        for (const std::string& s : c.logged)
            EXPECT_TRUE(log.contains(s)) << s;
        for (const std::string& s : c.notLogged)
            EXPECT_FALSE(log.contains(s)) << s;
    }
}

// The repair as a plain walk over the published edge tests; the filter must agree with it.
std::vector<int> referenceFilter(std::vector<int> bits, int minOn, int minOff)
{
    // The first and last element are skipped because the median needs a neighbour on both sides.
    // Writing in place matters: each window sees its left neighbour already filtered, so 0 1 0 1 0
    // becomes all zeros, where filtering from a copy would leave a 1 in the middle.
    for (std::size_t i = 1; i + 1 < bits.size(); ++i)
        bits[i] = imgt::math::median3<int>(bits.begin() + static_cast<std::ptrdiff_t>(i));
    ExposureRangeVector on, off;
    resolveValueRanges(bits, 1, on, 0, 0);
    resolveValueRanges(bits, 0, off, 0, 0);
    // If the median was enough, its result stands. The empty checks are needed because
    // minRangeLen() gives 0 for no ranges, which would look like a run that is too short.
    if ((on.empty() || on.minRangeLen() >= minOn) && (off.empty() || off.minRangeLen() >= minOff))
        return bits;
    // The walk goes from the right end to the left, which is why short runs grow leftwards.
    // Columns 10-11 with minimums of 3 sit at 13 and 14 after padding: the rising edge is accepted
    // at p = 15, elements 14, 13 and 12 are set, and without the padding that is 9-11.
    int p = static_cast<int>(bits.size());
    while (p > 0) {
        // Clears everything right of the first accepted rising edge, so stray ones at the right
        // end vanish.
        while (p > 0 && !isValidRisingEdge(bits, p, minOff))
            bits[static_cast<std::size_t>(--p)] = 0;
        for (int k = 0; p > 0; ++k) {
            if (k >= minOff && bits[static_cast<std::size_t>(p) - 1] != 1 && isValidFallingEdge(bits, p, minOn, minOff))
                break;
            bits[static_cast<std::size_t>(--p)] = 1;
        }
        for (int k = 0; p > 0; ++k) {
            if (k >= minOn && bits[static_cast<std::size_t>(p) - 1] != 0 && isValidRisingEdge(bits, p, minOff))
                break;
            bits[static_cast<std::size_t>(--p)] = 0;
        }
    }
    return bits;
}

TEST(ExposureRangeFilter, AgreesWithThePlainWalkOnNoisyBits)
{
    // A fixed seed gives the same bits on each run, so the round number in a failure message is
    // enough to reproduce it.
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        const int minOn = 1 + static_cast<int>(rng() % 8);
        // Every third round draws minOff on its own; in the others both minimums are equal.
        const int minOff = round % 3 == 0 ? 1 + static_cast<int>(rng() % 8) : minOn;
        const int n = 20 + static_cast<int>(rng() % 120);
        std::vector<int> cols(static_cast<std::size_t>(n));
        bool on = false;
        for (int& b : cols) {
            if (rng() % 6 == 0)
                on = !on;
            // Runs switch state with a chance of 1 in 6 per column, then 1 column in 9 is flipped
            // as noise.
            b = (on != (rng() % 9 == 0)) ? 1 : 0;
        }
        ExposureRangeVector in;
        resolveValueRanges(cols, 1, in, 0, 0);
        if (in.empty())
            continue;

        const int pad = std::max(minOn, minOff);
        // Zeros on both sides let runs at the borders be judged like inner ones. Columns after the
        // last exposed one are dropped, since the ranges given to the filter cannot tell of them.
        std::vector<int> padded(static_cast<std::size_t>(in.maxEnd() + 1 + 2 * pad), 0);
        std::copy(cols.begin(), cols.begin() + in.maxEnd() + 1, padded.begin() + pad);
        ExposureRangeVector expected;
        // The first pad skips the left padding and the second is subtracted from the positions, so
        // a run that grew into the padding is cut at column 0.
        resolveValueRanges(referenceFilter(padded, minOn, minOff), 1, expected, pad, pad);

        ExposureRangeVector got = in;
        filterExposuredRanges(got, minOn, minOff);
        got.clearLetters();
        ASSERT_EQ(got.toStr(), expected.toStr()) << "round " << round << ", min " << minOn << "/" << minOff;
    }
}

TEST(ExposureRangeFilter, EdgeTests)
{
    // A window of 5 needs 4 ones, a window of 3 needs 2.
    const std::vector<int> bits{0, 1, 1, 1, 0, 1};
    // The window is the elements left of the position. At 6 a window of 3 sees 1 0 1, two ones,
    // and a window of 5 sees 1 1 1 0 1, four ones; both are just enough.
    EXPECT_TRUE(isValidRisingEdge(bits, 6, 3));
    EXPECT_TRUE(isValidRisingEdge(bits, 6, 5));
    EXPECT_FALSE(isValidRisingEdge(std::vector<int>{0, 1, 1, 0, 0, 1}, 6, 5));
    EXPECT_FALSE(isValidRisingEdge(std::vector<int>{1, 0, 0, 1}, 4, 3));
    EXPECT_TRUE(isValidRisingEdge(bits, 4, 3));
    EXPECT_FALSE(isValidRisingEdge(bits, 5, 3)) << "the element left of the position is off";
    EXPECT_FALSE(isValidRisingEdge(bits, 0, 3));
    EXPECT_FALSE(isValidRisingEdge(bits, 7, 3)) << "beyond the vector";
    // Element 4 is off, so 5 can be a falling edge. With a minOn of 2 the check also reaches
    // position 4, where elements 1 to 3 are on, and the edge is refused.
    EXPECT_TRUE(isValidFallingEdge(bits, 5, 1, 3));
    EXPECT_FALSE(isValidFallingEdge(bits, 5, 2, 3)) << "position 4 is a valid rising edge";
    EXPECT_FALSE(isValidFallingEdge(bits, 4, 1, 3));
}

TEST(ExposureRangeFilter, RunsOfAValue)
{
    const std::vector<int> v{0, 1, 1, 0, 1};
    ExposureRangeVector r;
    EXPECT_EQ(resolveValueRanges(v, 1, r, 0, 0), 2);
    EXPECT_EQ(r.toStr(), "[0](4-4, 0), [1](1-2, 0)");
    // The last argument is subtracted from each position: 4-4 becomes 3-3 and 1-2 becomes 0-1.
    resolveValueRanges(v, 1, r, 0, 1);
    EXPECT_EQ(r.toStr(), "[0](3-3, 0), [1](0-1, 0)");
    // The fourth argument leaves out the first elements without renumbering the rest, so 1-2
    // shrinks to 2-2.
    resolveValueRanges(v, 1, r, 2, 0);
    EXPECT_EQ(r.toStr(), "[0](4-4, 0), [1](2-2, 0)") << "a run open at the skipped part ends there";
    EXPECT_EQ(resolveValueRanges(std::vector<int>{}, 1, r, 0, 0), 0);
    EXPECT_TRUE(r.empty());
}

TEST_F(ExposureRanges, InvertRanges)
{
    // Without shrink a gap shares its end columns with its neighbours, so ranges touching at 20
    // give the gap (20,20). With shrink the gap lies strictly between them, and adjoining ranges
    // give none. A real overlap returns -1 and empties dst.
    struct Case {
        VectorIntPair src;
        int lo, hi;
        bool shrink;
        int rc;
        std::string gaps;
    } cases[] = {
        {pairs({{10, 20}, {30, 40}}), 0, 99, false, 3, "(0,10),(20,30),(40,99)"},
        {pairs({{30, 40}, {10, 20}}), 0, 99, true, 3, "(0,9),(21,29),(41,99)"},
        {pairs({{10, 20}, {30, 40}}), 10, 99, false, 2, "(20,30),(40,99)"},
        {pairs({{0, 9}, {10, 20}}), 0, 20, true, 0, ""},
        {pairs({{10, 20}, {20, 30}}), 0, 30, false, 2, "(0,10),(20,20)"},
        {pairs({{10, 25}, {20, 30}}), 0, 99, false, -1, ""},
    };
    for (const Case& c : cases) {
        VectorIntPair dst = pairs({{1, 2}});
        EXPECT_EQ(invertRanges(c.src, c.lo, c.hi, dst, c.shrink), c.rc) << c.src.toStr();
        EXPECT_EQ(dst.toStr(), c.gaps) << c.src.toStr();
    }
    vexil::test::LogCapture log(dir());
    VectorIntPair dst = pairs({{1, 2}});
    invertRanges(pairs({{10, 25}, {20, 30}}), 0, 99, dst, true);
    EXPECT_TRUE(log.contains("Cannot process src edge vector, overlap detected."));
    // No source ranges means no gaps, not even (0,99). dst is already empty from the overlap call
    // above.
    EXPECT_EQ(invertRanges(VectorIntPair(), 0, 99, dst, true), 0);
    EXPECT_EQ(dst.toStr(), "") << "left as it was";
}

TEST_F(ExposureRanges, VectorOperations)
{
    vexil::test::LogCapture log(dir());
    ExposureRangeVector r = ranges({{30, 40, 0}, {10, 20, 0}});
    // The result counts the codes passed in, not the ranges: three codes for two ranges give 3,
    // and the surplus non-zero one is logged.
    EXPECT_EQ(r.assignLetters({9, 0, 3}), 3);
    EXPECT_EQ(r.toStr(), "[0](30-40, 9), [1](10-20, 0)");
    EXPECT_TRUE(log.contains("No exposure range[2] for letter code: 3. ranges: 2."));
    EXPECT_EQ(r.assignLetters({1, 2, 0}), 3);
    EXPECT_EQ(log.count("No exposure range"), 1) << "a surplus zero code is ignored";

    // Both ends count, so 30-40 is 40 - 30 + 1 = 11 columns long.
    EXPECT_EQ(r.minRangeLen(), 11);
    EXPECT_EQ(r.maxRangeLen(), 11);
    EXPECT_EQ(r.maxBegin(), 30);
    EXPECT_EQ(r.maxEnd(), 40);
    r.sortAscending();
    EXPECT_EQ(r.front().begin, 10);
    r.sortDescending();
    EXPECT_EQ(r.front().begin, 30);
    VectorIntPair p;
    r.copyto(p);
    EXPECT_EQ(p.toStr(), "(30,40),(10,20)");
    ExposureRangeVector back;
    back = p;
    // Pairs carry no letters, so the copy has 0 where r still has 1 and 2; comparison includes the
    // letter.
    EXPECT_NE(back, r) << "letters differ";
    r.clearLetters();
    EXPECT_EQ(back, r);
    EXPECT_EQ(ExposureRange(10, 20).toStr(), "(10-20)");

    const ExposureRangeVector none;
    EXPECT_EQ(none.minRangeLen(), 0);
    EXPECT_EQ(none.maxEnd(), 0);
    EXPECT_EQ(ranges({{-5, -3, 0}}).maxBegin(), 0) << "never negative";
}

} // namespace
