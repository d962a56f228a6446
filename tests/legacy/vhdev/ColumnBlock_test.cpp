// A block of columns written into the image and the preview: every size, whole 8 x 8 tiles or not,
// lands exactly where one value at a time would put it, and nothing beside the block is touched.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "legacy/vhdev/ColumnBlock.h"

namespace {

TEST(ColumnBlock, WritesEveryValueWhereAColumnAtATimeWould)
{
    struct Case {
        std::size_t h;
        int k;
    };
    for (const Case c : {Case{8, 8}, Case{16, 64}, Case{13, 11}, Case{1, 1}, Case{7, 9}, Case{23, 17}, Case{2112, 64}}) {
        SCOPED_TRACE(testing::Message() << c.h << " x " << c.k);
        const std::size_t x0 = 3, w = static_cast<std::size_t>(c.k) + 7;
        std::vector<unsigned short> block(c.h * static_cast<std::size_t>(c.k));
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<unsigned short>(i * 40503u + 17u);
        for (const bool withPreview : {true, false}) {
            std::vector<unsigned short> raw(c.h * w, 0xABCD), preview(c.h * w, 0x1234);
            vexil::vhdev::writeColumnBlock(block.data(), c.h, c.k, raw.data() + x0,
                                           withPreview ? preview.data() + x0 : nullptr, w);
            for (std::size_t y = 0; y < c.h; ++y)
                for (std::size_t x = 0; x < w; ++x) {
                    const bool in = x >= x0 && x < x0 + static_cast<std::size_t>(c.k);
                    const unsigned short v =
                        in ? block[(static_cast<std::size_t>(c.k) - 1 - (x - x0)) * c.h + y] : 0xABCD;
                    ASSERT_EQ(raw[y * w + x], v) << x << ", " << y;
                    const unsigned short p = in && withPreview ? static_cast<unsigned short>(v >> 2) : 0x1234;
                    ASSERT_EQ(preview[y * w + x], p) << x << ", " << y;
                }
        }
    }
}

} // namespace
