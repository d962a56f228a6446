#include "imgt/simd.h"

#include <gtest/gtest.h>

#include "support/VectorWidths.h"

using imgt::simd::Width;

namespace {

template <Width W>
[[gnu::always_inline]] inline Width builtFor(int& calls)
{
    ++calls;
    return W;
}
IMGT_SIMD_WIDTHS(chosenBuild, builtFor)

} // namespace

// The build a call runs is the capped width, never one the processor lacks; the cap is restored.
TEST(ImgtSimd, CallsRunTheBuildOfTheCappedWidth)
{
    const Width before = imgt::simd::width();
    for (Width cap : {Width::Portable, Width::Avx2, Width::Avx512}) {
        SCOPED_TRACE(imgt::simd::name(cap));
        const Width expected = cap < imgt::simd::widest() ? cap : imgt::simd::widest();
        int calls = 0;
        {
            const vexil::test::VectorWidthCap c(cap);
            EXPECT_EQ(expected, imgt::simd::width());
            EXPECT_EQ(expected, chosenBuild(calls));
        }
        EXPECT_EQ(1, calls);
        EXPECT_EQ(before, imgt::simd::width());
    }
    int runs = 0;
    vexil::test::forEachVectorWidth([&] { ++runs; });
    EXPECT_EQ(static_cast<int>(imgt::simd::widest()) + 1, runs);
    EXPECT_STREQ("portable", imgt::simd::name(Width::Portable));
    EXPECT_STREQ("avx512", imgt::simd::name(Width::Avx512));
}
