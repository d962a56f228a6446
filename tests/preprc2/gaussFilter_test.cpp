/*
 * Runs the Gaussian filter over a vertical step edge and checks that pixels change inside its
 * strip and keep their source values outside.
 */
#include "preprc2/gaussFilter.h"

#include <gtest/gtest.h>

#include <string>

using namespace vexil::preprc2;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;

TEST(GaussFilter, SmoothsItsStripsOnly)
{
    Image img(20, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            img.at(x, y) = x < 10 ? 1000 : 3000;
    // process works in place, so the comparison needs its own copy.
    const Image src = img.clone();
    GaussFilter f(nullptr);
    f.setEnabled(true);
    EXPECT_FALSE(f.validateConfig());
    f.pushBackRoi(Rect(8, 0, 4, 10));
    f.pushBackRoi(Rect(0, 0, 0, 10));
    EXPECT_TRUE(f.validateConfig());
    MaskedImage<unsigned short> m(img);
    ASSERT_EQ(f.process(m), ERRC_DONE);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            // Columns 8 and 9 start at 1000 and must rise, so the blur has to reach two columns
            // left of the edge.
            if (x >= 8 && x < 12)
                EXPECT_GT(img.at(x, y), 1000) << x;
            else
                EXPECT_EQ(img.at(x, y), src.at(x, y)) << x;
        }
    EXPECT_LT(img.at(9, 5), img.at(10, 5));
    EXPECT_EQ(f.toStr(), "Gaussian: isEnabled: 1, tgtMax: 0, debugLevel: 0, \n  Rois: 2, [0]: " +
                             Rect(8, 0, 4, 10).toStr() + ", [1]: " + Rect(0, 0, 0, 10).toStr());
}
