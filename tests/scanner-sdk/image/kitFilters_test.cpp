#include "scanner-sdk/image/kitFilters.h"

#include "imageFixture.h"

#include <gtest/gtest.h>

namespace {

using KitFiltersTest = vexil::test::PipelineTest;

TEST_F(KitFiltersTest, InterleavingBlendsTheRowsBetweenEveryFourthRow)
{
    TWorkImage in(6, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 6; ++x)
            in.Row(y)[x] = float(100 * y + x * x);
    TWorkImage out(6, 12);
    std::fill_n(out.Pixels(), 72, -1.0f);
    Geo.roiTop = 1;
    Geo.roiBottom = 12;
    Kit.Interleaving(out, in, 0, 4);

    const auto smooth = [&](int y, int x) {
        return (in.Row(y)[x - 1] + 2 * in.Row(y)[x] + in.Row(y)[x + 1]) * 0.0625f;
    };
    for (int y : {0, 1, 5, 9, 10, 11})
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(out.Row(y)[x], in.Row(y)[x]) << "row " << y << " is copied";
    for (int e : {1, 5}) {
        for (int x = 1; x < 5; ++x) {
            const float m = smooth(e, x), o = smooth(e + 4, x);
            EXPECT_FLOAT_EQ(out.Row(e + 1)[x], 3 * m + o);
            EXPECT_FLOAT_EQ(out.Row(e + 2)[x], 2 * m + 2 * o);
            EXPECT_FLOAT_EQ(out.Row(e + 3)[x], m + 3 * o);
        }
        EXPECT_EQ(out.Row(e + 2)[0], -1.0f); // the edge columns of blended rows are not written
        EXPECT_EQ(out.Row(e + 2)[5], -1.0f);
    }

    TWorkImage fresh; // takes the input's size
    Kit.Interleaving(fresh, in, 0, 0);
    ASSERT_EQ(fresh.fGetHeight(), 12);
    EXPECT_EQ(fresh.Row(7)[3], in.Row(7)[3]);
}

} // namespace
