/*
 * Checks erosion as a minimum and dilation as a maximum over a k x k block, with the number of
 * iterations as last argument. One odd pixel shows the block's shape, and random-looking pictures
 * show that iterations, in-place calls and existing targets give the same pixels.
 */
#include "imgt/cv/opencv/morphology.h"

#include <gtest/gtest.h>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::sameAs;

TEST(ImgtCvMorphology, ErodeSinglePixelAndEdges)
{
    ImageT2<unsigned char> img(9, 7, InitValue<unsigned char>(255, true));
    img.at(4, 3) = 0;
    // The 3 x 3 block around (4, 3) covers x 3 to 5 and y 2 to 4. Pixels on the picture's edge
    // must stay 255, so the outside must not count as dark.
    const Rect block(3, 2, 3, 3);
    ImageT2<unsigned char> out;
    imgt::cv::filterErode(img, out, 3, 1);
    ASSERT_EQ(Rect(0, 0, 9, 7), out.view());
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(block.containsInExternalCoords(imgt::PointT<int>(x, y)) ? 0 : 255, out.at(x, y)) << x << "," << y;

    // Dilation of the inverse picture: the same block, bright.
    ImageT2<unsigned char> dark(9, 7, InitValue<unsigned char>(0, true));
    dark.at(4, 3) = 255;
    imgt::cv::filterDilate(dark, out, 3, 1);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(block.containsInExternalCoords(imgt::PointT<int>(x, y)) ? 255 : 0, out.at(x, y)) << x << "," << y;
}

TEST(ImgtCvMorphology, IterationsInPlaceAndTargets)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(30, 20, 0, 4095);
    ImageT2<unsigned short> twice;
    imgt::cv::filterErode(src, twice, 3, 2);
    ImageT2<unsigned short> once;
    ImageT2<unsigned short> again;
    imgt::cv::filterErode(src, once, 3, 1);
    imgt::cv::filterErode(once, again, 3, 1);
    EXPECT_TRUE(sameAs(twice, matCopy(again)));

    // In place, same image as source and target.
    ImageT2<unsigned short> img = src.cloneView();
    // The second iteration has to work on the first one's result, and neither may read pixels
    // already overwritten in the same pass.
    imgt::cv::filterErode(img, img, 3, 2);
    EXPECT_TRUE(sameAs(img, matCopy(twice)));

    // A target of the source's size is written in its block; another size is replaced.
    ImageT2<float> fsrc = patterned<float>(12, 8, -1, 1);
    ImageT2<float> sized(12, 8);
    // Holds on to the target's first block, so that a replaced block would show as a different
    // origin.
    const ImageT2<float> sharer(sized);
    imgt::cv::filterDilate(fsrc, sized, 4, 1);
    EXPECT_EQ(sharer.origin(), sized.origin());
    // Even k: 4 x 4 block anchored at (2, 2): covers x - 2 .. x + 1.
    float m = -10;
    // For the pixel (5, 3) the block spans x 3 to 6 and y 1 to 4. The start value -10 lies below
    // the source's range.
    for (int y = 1; y <= 4; ++y)
        for (int x = 3; x <= 6; ++x)
            m = std::max(m, fsrc.at(x, y));
    EXPECT_EQ(m, sharer.at(5, 3));

    ImageT2<float> other(3, 3);
    imgt::cv::filterDilate(fsrc, other, 3, 1);
    EXPECT_EQ(Rect(0, 0, 12, 8), other.view());
}
