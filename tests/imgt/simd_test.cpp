#include "imgt/simd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/LogCapture.h"
#include "support/TempDir.h"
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

// VEXIL_VECTOR_WIDTH is read once, at a process's first choice: each value runs in a process of its own
// (the threadsafe style starts the test program afresh). A value that names no width caps nothing and
// the log says so once, with the width taken; a width's name caps quietly.
TEST(ImgtSimdDeathTest, EnvironmentCapNamesAWidthOrIsLogged)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;
        Width cap;
        bool logged;
    } cases[] = {
        {"portable", Width::Portable, false}, {"avx2", Width::Avx2, false}, {"avx512", Width::Avx512, false},
        {"AVX2", Width::Avx512, true},        {"sse2", Width::Avx512, true}, {"0", Width::Avx512, true},
        {"avx2 ", Width::Avx512, true},       {"", Width::Avx512, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        EXPECT_EXIT(
            {
                bool ok = false;
                {
                    const vexil::test::TempDir dir;
                    const vexil::test::LogCapture log(dir.path());
                    setenv("VEXIL_VECTOR_WIDTH", c.value, 1);
                    const Width expected = c.cap < imgt::simd::widest() ? c.cap : imgt::simd::widest();
                    ok = imgt::simd::width() == expected && imgt::simd::width() == expected;
                    const std::string said = std::string("VEXIL_VECTOR_WIDTH=\"") + c.value + "\"";
                    ok = ok && log.count("VEXIL_VECTOR_WIDTH") == (c.logged ? 1 : 0);
                    ok = ok && (!c.logged || (log.count(said) == 1 && log.contains(std::string("run at ") +
                                                                                   imgt::simd::name(expected))));
                }
                std::_Exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}
