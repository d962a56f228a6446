/*
 * Runs the moving averages, the box blur and the transpose on small arrays and compares them with
 * worked rows or a slower reference. The one-dimensional mean is pinned down first by
 * hand-computed cases, then serves as the building block of the reference for the two-dimensional
 * blur. The transpose is checked by index arithmetic alone.
 */
#include "scanner-sdk/image/lineMath.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(LineMath, MovingAverageKeepsTheFirstAndLastFullWindowAtTheEdges)
{
    // With window 5 the first full mean is (5 + 0 + 0 + 0 + 0) / 5 = 1 at index 2, and it also
    // fills indexes 0 and 1. The last one, 10 / 5 = 2 at index 4, fills the tail.
    struct Case {
        int window;
        std::vector<double> in, out;
    } cases[] = {
        {3, {1, 2, 3, 4, 5, 6}, {2, 2, 3, 4, 5, 5}},
        {2, {1, 2, 3, 4, 5, 6}, {2, 2, 3, 4, 5, 5}}, // even windows widen to the next odd one
        {5, {5, 0, 0, 0, 0, 10, 0}, {1, 1, 1, 2, 2, 2, 2}},
        {0, {4, 1, 7}, {4, 1, 7}},
        {5, {1, 2, 3}, {1, 2, 3}}, // shorter than the window: unchanged
    };
    for (const auto& c : cases) {
        std::vector<double> d = c.in;
        MovingAverage(d.data(), int(d.size()), c.window);
        EXPECT_EQ(d, c.out) << "window " << c.window;
        std::vector<float> f(c.in.begin(), c.in.end()), fo(f.size());
        // The copying form has to run first, because the in-place call below overwrites f, its
        // input.
        MovingAverageTo(fo.data(), f.data(), int(f.size()), c.window);
        MovingAverage(f.data(), int(f.size()), c.window);
        EXPECT_EQ(std::vector<double>(f.begin(), f.end()), c.out) << "window " << c.window;
        EXPECT_EQ(std::vector<double>(fo.begin(), fo.end()), c.out) << "window " << c.window;
    }
    std::vector<int> i{1, 2, 4};
    MovingAverage(i.data(), 3, 3);
    EXPECT_EQ(i, (std::vector<int>{2, 2, 2})); // integer quotients: 7 / 3
}

// Reference: every column through the one-dimensional mean.
std::vector<float> blurByColumns(std::vector<float> img, int w, int h, int hw, int vw)
{
    for (int y = 0; y < h; ++y)
        MovingAverage(img.data() + y * w, w, hw);
    std::vector<float> col(static_cast<size_t>(h));
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y)
            col[size_t(y)] = img[size_t(y * w + x)];
        MovingAverage(col.data(), h, vw);
        for (int y = 0; y < h; ++y)
            img[size_t(y * w + x)] = col[size_t(y)];
    }
    return img;
}

TEST(LineMath, BoxLineBlurMatchesRowThenColumnMeans)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(0, 4000);
    // In the second case the vertical window of 255 exceeds the 9 rows, so the columns stay as
    // they are, and the horizontal 4 acts as 5.
    struct Case {
        int w, h, hw, vw;
    } cases[] = {{13, 40, 5, 7}, {29, 9, 4, 255}, {8, 8, 1, 3}};
    for (const auto& c : cases) {
        std::vector<float> img(static_cast<size_t>(c.w * c.h));
        for (auto& v : img)
            v = float(value(rng));
        const std::vector<float> expected = blurByColumns(img, c.w, c.h, c.hw, c.vw);
        std::vector<float> data = img, scratch(img.size());
        BoxLineBlur(data.data(), scratch.data(), c.w, c.h, c.hw, c.vw);
        std::vector<float> same = img;
        // Data and scratch may be the same buffer, and the result must not depend on it.
        BoxLineBlur(same.data(), same.data(), c.w, c.h, c.hw, c.vw);
        for (size_t i = 0; i < img.size(); ++i) {
            ASSERT_NEAR(data[i], expected[i], 1e-3) << c.w << "x" << c.h << " at " << i;
            ASSERT_NEAR(same[i], expected[i], 1e-3) << c.w << "x" << c.h << " in place, at " << i;
        }
    }
}

TEST(LineMath, TransposeXYSwapsRowsAndColumnsForAnyShape)
{
    for (auto [w, h] : {std::pair{37, 13}, {4, 4}, {1, 5}, {70, 1}, {33, 66}}) {
        // Source values are their own index and dst starts at -1, so a misplaced or unwritten
        // element fails the comparison.
        std::vector<float> src(static_cast<size_t>(w * h)), dst(size_t(w * h), -1);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = float(i);
        TransposeXY(dst.data(), src.data(), w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(dst[size_t(x * h + y)], src[size_t(y * w + x)]) << w << "x" << h;
    }
}

} // namespace
