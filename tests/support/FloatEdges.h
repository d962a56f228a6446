#pragma once
// Edge values for the loops built for several vector widths (imgt/simd.h), and the checks that a
// loop gives its scalar rule's bits and raises no floating-point trap that the rule does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/VectorWidths.h"

namespace vexil::test {

// NaN of both signs (quiet, with payloads, and a signalling one), infinities, both zeros, denormals,
// the largest and smallest normal floats, the ends of both 16-bit ranges and just beyond, and
// halves either side of whole numbers for the rounding.
std::vector<float> edgeFloats();
// The same as doubles, with the doubles' own largest, smallest and denormal values.
std::vector<double> edgeDoubles();

// The two operands of one case.
struct FloatPair {
    float a, b;
};
// Every edge value against every other, so that both operands are NaN, infinite or zero together.
std::vector<FloatPair> edgeFloatPairs();

inline std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
inline float floatOfBits(std::uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}
// "1.5 (0x3fc00000)".
std::string describe(float v);
std::string describe(double v);

// The exceptions a host may trap on.
constexpr int kTrapExcepts = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW;
// The exceptions of kTrapExcepts that f raises, read from the flags (no trap). The environment is
// restored afterwards.
int raisedBy(const std::function<void()>& f);
// Runs f with the exceptions of `excepts` trapping and returns the one that trapped (0 for none);
// a trap leaves f at once, by a jump out of the signal handler (what f built is not destroyed: a
// trap fails the test anyway). The environment and the signal handler are restored afterwards.
int trapIn(const std::function<void()>& f, int excepts = kTrapExcepts);
// "FE_INVALID", "FE_OVERFLOW | FE_DIVBYZERO", "none".
std::string exceptNames(int excepts);

// Every case of `cases` in runs of a loop at every vector width, with every exception trapping that
// the scalar rule does not raise, and with none trapping (no flag left that the rule does not
// raise): rule(c) returns what the rule raises on c (raisedBy), run(cases)
// runs the loop over the given cases as one run. Cases are grouped by what their rule raises and
// each group runs whole as one run, repeated to at least `minRun` cases and to 11 more so that every
// width's vector steps and tails take part; a trap then names the first case of the group that raises
// it on its own.
template <typename C, typename Rule, typename Run, typename Describe>
void expectNoTrapBeyondTheRule(const std::vector<C>& cases, Rule rule, Run run, Describe describeCase,
                               std::size_t minRun = 70)
{
    std::vector<int> raised;
    raised.reserve(cases.size());
    for (const C& c : cases)
        raised.push_back(rule(c));
    // The whole group, repeated to at least minRun cases and then `more`.
    const auto repeated = [&](const std::vector<C>& group, std::size_t more) {
        std::vector<C> v;
        for (std::size_t i = 0; i < std::max(minRun, group.size()) + more; ++i)
            v.push_back(group[i % group.size()]);
        return v;
    };
    // Two lengths, so that the steps of every width and their tails take part.
    const auto runs = [&](const std::vector<C>& group, int excepts) {
        for (const std::size_t more : {0, 11}) {
            const std::vector<C> v = repeated(group, more);
            if (const int trap = trapIn([&] { run(v); }, excepts))
                return trap;
        }
        return 0;
    };
    forEachVectorWidth([&] {
        for (int set = 0; set <= kTrapExcepts; ++set) {
            std::vector<C> group;
            for (std::size_t i = 0; i < cases.size(); ++i)
                if (raised[i] == set)
                    group.push_back(cases[i]);
            if (group.empty())
                continue;
            const int excepts = kTrapExcepts & ~set;
            // Where the host traps on nothing, the flags the runs leave.
            const std::vector<C> all = repeated(group, 0);
            const int flags = raisedBy([&] { run(all); }) & excepts;
            EXPECT_EQ(flags, 0) << exceptNames(flags) << " raised where the scalar rule raises " << exceptNames(set);
            const int trap = runs(group, excepts);
            if (trap == 0)
                continue;
            std::string culprit = "no single case";
            for (const C& c : group) {
                if (runs({c}, excepts) != 0) {
                    culprit = describeCase(c);
                    break;
                }
            }
            ADD_FAILURE() << exceptNames(trap) << " trapped where the scalar rule raises " << exceptNames(set)
                          << "; first case alone: " << culprit;
        }
    });
}

} // namespace vexil::test
