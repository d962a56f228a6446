/*
 * Checks how the median filter's radius decides whether a small bright block survives, and in
 * which order process tests for a disabled filter and an empty image. Results are read from two
 * pixels of the block, its centre and one corner.
 */
#include "preprc2/medianFilter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logBase.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using Image = imgt::ImageT2<unsigned short>;

namespace {

// A 3 x 3 bright block in the middle of a dark 9 x 9 image.
Image block()
{
    Image img(9, 9, imgt::InitValue<unsigned short>(100, true));
    for (int y = 3; y < 6; ++y)
        for (int x = 3; x < 6; ++x)
            img.at(x, y) = 4000;
    img.attrib().pixelMax = 4095;
    return img;
}

} // namespace

TEST(MedianFilter, ApertureFollowsTheRadius)
{
    vexil::LogStrStream log;
    // Radius 1 looks at 3 x 3 pixels: the centre sees nine bright ones and stays, the corner four
    // of nine and turns dark. At radius 2 the centre has 9 bright of 25 and is lost too. Radius 0
    // and -1 change nothing.
    const struct {
        int radius;
        bool validate;
        unsigned short centre;
        unsigned short corner;
    } cases[] = {
        {0, false, 4000, 4000}, {1, false, 4000, 100}, {2, false, 100, 100},
        {4, false, 100, 100},   {4, true, 4000, 4000}, {-1, false, 4000, 4000},
    };
    for (const auto& c : cases) {
        MedianFilter f(&log);
        f.setEnabled(true);
        f.radius = c.radius;
        if (c.validate) {
            // Validation rejects radius 4, after which process still returns ERRC_DONE but leaves
            // the pixels alone.
            EXPECT_FALSE(f.validateConfig());
        }
        Image img = block();
        MaskedImage<unsigned short> m(img);
        ASSERT_EQ(f.process(m), ERRC_DONE) << c.radius;
        EXPECT_EQ(img.at(4, 4), c.centre) << c.radius << " " << c.validate;
        EXPECT_EQ(img.at(3, 3), c.corner) << c.radius << " " << c.validate;
        EXPECT_EQ(img.attrib().pixelMax, 4095);
    }
    EXPECT_EQ(vexil::test::countLogRecords(log.stream().str(), "WARN ",
                                           "unsupported median filter radius: 4, disabling."),
              1);

    MedianFilter f(&log);
    f.radius = 2;
    EXPECT_TRUE(f.validateConfig());
    Image none;
    MaskedImage<unsigned short> empty(none);
    EXPECT_EQ(f.process(empty), ERRC_DISABLED);
    f.setEnabled(true);
    EXPECT_EQ(f.process(empty), ERRC_NO_PIXELS);
    EXPECT_EQ(f.toStr(), "Median: isEnabled: 1, tgtMax: 0, debugLevel: 0, Config: radius: 2");
}
