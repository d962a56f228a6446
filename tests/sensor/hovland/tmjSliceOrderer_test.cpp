/*
 * Converts slice indices between scan order and final order, using tables picked by the slice
 * count, and checks both directions. An index past the slices comes back unchanged, but a count
 * without a table raises. The one-side orderer keeps the order, here even for six slices.
 */
#include "sensor/hovland/tmjSliceOrderer.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <vector>

#include "core/VhException.h"

using testing::HasSubstr;
using namespace vexil::sensor::hovland;

namespace {

std::vector<std::size_t> mapAll(const vexil::sensor::SliceOrderer& o, std::size_t count, bool finalToScan)
{
    std::vector<std::size_t> out;
    // With a count of 0 no conversion is called, so that row only expects an empty list.
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(finalToScan ? o.convertFinalIdxToScanIdx(i, count) : o.convertScanIdxToFinalIdx(i, count));
    return out;
}

using V = std::vector<std::size_t>;

} // namespace

TEST(TmjSliceOrderer, TablesByCount)
{
    const Tmj5000orderer t5000;
    const Tmj5100to5300bothOrderer both;
    const Tmj5100to5300oneSideOrderer one;
    // For four slices, final to scan is 0, 2, 3, 1: final 1 shows scan 2. The reverse row 0, 3, 1,
    // 2 sends scan 2 back to final 1.
    struct Case {
        const vexil::sensor::SliceOrderer* orderer;
        bool finalToScan;
        std::size_t count;
        V mapped;
    } cases[] = {
        {&t5000, true, 1, V{0}},          {&t5000, true, 2, V{1, 0}},       {&t5000, true, 3, V{1, 0, 2}},
        {&t5000, false, 3, V{1, 0, 2}},   {&both, true, 1, V{0}},           {&both, true, 2, V{0, 1}},
        {&both, true, 3, V{0, 2, 1}},     {&both, true, 4, V{0, 2, 3, 1}},  {&both, false, 3, V{0, 2, 1}},
        {&both, false, 4, V{0, 3, 1, 2}}, {&one, true, 6, V{0, 1, 2, 3, 4, 5}}, {&one, false, 0, V{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapAll(*c.orderer, c.count, c.finalToScan), c.mapped) << c.count << " " << c.finalToScan;

    // The two directions of every table undo each other.
    for (std::size_t count = 1; count <= 4; ++count)
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(both.convertScanIdxToFinalIdx(both.convertFinalIdxToScanIdx(i, count), count), i);
    // Beyond the slices an index stays itself, for the views to leave out.
    EXPECT_EQ(t5000.convertFinalIdxToScanIdx(3, 3), 3u);
    EXPECT_EQ(both.convertFinalIdxToScanIdx(5, 2), 5u);
}

TEST(TmjSliceOrderer, CountsWithoutATableRaise)
{
    const Tmj5000orderer t5000;
    const Tmj5100to5300bothOrderer both;
    try {
        // Index 1 would fit four slices; the missing table for 4 is what raises, though the
        // message names the index.
        t5000.convertFinalIdxToScanIdx(1, 4);
        FAIL();
    } catch (const vexil::VhException& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid idx: 1."));
    }
    // Index 0 is already past a count of 0, yet this raises instead of returning the index.
    EXPECT_THROW(t5000.convertScanIdxToFinalIdx(0, 0), vexil::VhException);
    EXPECT_THROW(both.convertFinalIdxToScanIdx(0, 5), vexil::VhException);
    EXPECT_THROW(both.convertScanIdxToFinalIdx(0, 0), vexil::VhException);
}
