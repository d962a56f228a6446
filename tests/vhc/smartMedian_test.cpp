// The smart median against its plain form (a division per pixel and a whole-image deviation buffer)
// on sizes that take the vector steps, their tails and the edges, and on values at both ends, at
// every vector width the processor has.
#include "vhc/smartMedian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/VectorWidths.h"

namespace vexil::vhc {
namespace {

using U16 = unsigned short;

std::vector<U16> plainSmartMedian(std::vector<U16> image, int width, int height, int similarity, int td)
{
    const std::size_t n = image.size();
    std::vector<int> dev(n);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int g = image[static_cast<std::size_t>(y) * width + x];
            int count = 0, sum = 0, similar = 0, similarSum = 0;
            for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, height - 1); ++yy)
                for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, width - 1); ++xx) {
                    const int v = image[static_cast<std::size_t>(yy) * width + xx];
                    ++count;
                    sum += v;
                    if (std::abs(g - v) < similarity) {
                        ++similar;
                        similarSum += v;
                    }
                }
            dev[static_cast<std::size_t>(y) * width + x] = similar >= 5 ? g - similarSum / similar : g - sum / count;
        }
    const long long td2 = static_cast<long long>(td) * td;
    for (std::size_t i = 0; i < n; ++i) {
        const long long g = image[i];
        const long long d = dev[i];
        const long long l = std::min<long long>(std::abs(d), td);
        image[i] = static_cast<U16>(((td2 - l * l) * g + l * l * (g - d)) / td2);
    }
    return image;
}

TEST(SmartMedian, GivesThePixelsOfThePlainForm)
{
    std::mt19937 rng(7);
    struct Size {
        int w, h;
    } const sizes[] = {{1, 1}, {1, 5}, {2, 2}, {5, 1}, {3, 3}, {9, 3}, {10, 4}, {17, 6}, {18, 5}, {64, 9}, {77, 13}};
    const int settings[][2] = {{1, 1},       {25, 50},     {25, 104},      {300, 105},     {3641, 50},
                               {3642, 50},   {4000, 1000}, {65535, 65535}, {70000, 70000}, {2, 3000000}};
    // Noise around a level, with spikes to 0 and 65535; values at both ends only; the whole range at
    // random; two levels 3640 apart, where the offsets of eight similar neighbours add up the most.
    for (int kind = 0; kind < 4; ++kind)
        for (const Size& s : sizes) {
            std::vector<U16> img(static_cast<std::size_t>(s.w) * s.h);
            for (std::size_t i = 0; i < img.size(); ++i) {
                const unsigned r = rng();
                if (kind == 0)
                    img[i] = static_cast<U16>(r % 50 == 0 ? 0 : r % 50 == 1 ? 65535 : 2000 + r % 61);
                else if (kind == 1)
                    img[i] = static_cast<U16>(r % 3 == 0 ? 65535 : r % 3 == 1 ? 0 : 65534);
                else if (kind == 2)
                    img[i] = static_cast<U16>(r);
                else
                    img[i] = static_cast<U16>((i + i / static_cast<std::size_t>(s.w)) % 2 ? 30000 : 33640 - r % 2);
            }
            for (const auto& st : settings) {
                SCOPED_TRACE(::testing::Message() << kind << ": " << s.w << " x " << s.h << ", similarity "
                                                  << st[0] << ", td " << st[1]);
                const std::vector<U16> want = plainSmartMedian(img, s.w, s.h, st[0], st[1]);
                vexil::test::forEachVectorWidth([&] {
                    std::vector<U16> ours = img;
                    ASSERT_TRUE(smartMedian(ours.data(), s.w, s.h, st[0], st[1]));
                    ASSERT_EQ(ours, want);
                });
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
}

} // namespace
} // namespace vexil::vhc
