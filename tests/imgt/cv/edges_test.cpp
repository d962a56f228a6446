/*
 * Checks findEdges, which merges the x and y derivatives of a picture into one value per pixel,
 * either the root of their squares or the mean of their absolute values. Expected values come from
 * hand-made pictures with known derivatives or from cv::Sobel run on a separate copy. The later
 * tests pin how the target gets its size, when its old pixels must survive and in which order bad
 * arguments are refused.
 */
#include "imgt/cv/opencv/edges.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::cv::FEO_EUCLID;
using imgt::cv::FEO_MEAN_ABS;
using imgt::cv::FindEdgesOpt;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;
using imgt::test::throwsCv;

namespace {

// Pixel 3x + 4y: with ksize 1 and scale 0.5 the derivatives inside are a = 3, b = 4.
ImageT2<unsigned short> slope()
{
    // The plain difference of the two neighbours is 6 along x and 8 along y, and the scale halves
    // both. The largest pixel is 3 * 19 + 4 * 11 = 101, far from the type's limit.
    ImageT2<unsigned short> img(20, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x)
            img.at(x, y) = static_cast<unsigned short>(3 * x + 4 * y);
    return img;
}

// Constant derivatives a = b = delta (scale 0), value at an inner pixel.
template <typename T>
T constantEdge(double delta, FindEdgesOpt opt)
{
    const ImageT2<T> src(6, 6, InitValue<T>(T(1), true));
    ImageT2<T> tgt;
    // Scale 0 removes the picture's share, so the source values do not matter and delta alone
    // reaches the combining step, even where it lies at the limit of T.
    imgt::cv::findEdges(src, Rect(), tgt, 1, 1, 3, opt, 0.0, delta);
    return tgt.at(3, 3);
}

} // namespace

TEST(ImgtCvEdges, CombinesAndConvertsPerPixelType)
{
    const ImageT2<unsigned short> s = slope();
    ImageT2<unsigned short> t;
    // sqrt(3 * 3 + 4 * 4) = 5 exactly, so no rounding is involved here.
    imgt::cv::findEdges(s, Rect(), t, 1, 1, 1, FEO_EUCLID, 0.5, 0.0);
    EXPECT_EQ(5, t.at(5, 5));
    imgt::cv::findEdges(s, Rect(), t, 1, 1, 1, FEO_MEAN_ABS, 0.5, 0.0);
    EXPECT_EQ(4, t.at(5, 5)); // 3.5 rounds up
    // The short overload takes neither region nor option; 5 rather than 4 shows that it combines
    // the Euclidean way.
    imgt::cv::findEdges(s, t, 1, 1, 1, 0.5, 0.0);
    EXPECT_EQ(5, t.at(5, 5));

    for (FindEdgesOpt opt : {FEO_EUCLID, FEO_MEAN_ABS}) {
        // Both options leave the range of short: the root gives about 46341 and the mean of
        // absolutes 32768, one above the maximum, so each must saturate instead of wrapping to a
        // negative value.
        EXPECT_EQ(32767, constantEdge<short>(-32768, opt)) << opt;
        EXPECT_EQ(255, constantEdge<unsigned char>(255, opt)) << opt;
    }
    // Squares in double, one rounding to float: no overflow to infinity.
    EXPECT_EQ(static_cast<float>(std::sqrt(2.0) * static_cast<double>(3e20f)),
              constantEdge<float>(static_cast<double>(3e20f), FEO_EUCLID));
}

TEST(ImgtCvEdges, WholeViewEqualsSobelMagnitudeAndRegionsMatchIt)
{
    const ImageT2<float> big = patterned<float>(90, 70, 0, 100);
    // The source is a view with foreign pixels around it. The reference is computed on a copy
    // without them, so equality up to the outermost pixels shows that the view's edge is treated
    // as the picture's border.
    const ImageT2<float> src(big, Rect(4, 3, 70, 60));
    const cv::Mat copy = matCopy(src);
    cv::Mat gx;
    cv::Mat gy;
    cv::Sobel(copy, gx, CV_32F, 1, 0, 3);
    cv::Sobel(copy, gy, CV_32F, 0, 1, 3);

    ImageT2<float> whole;
    imgt::cv::findEdges(src, whole, 1, 1, 3, 1.0, 0.0);
    ASSERT_EQ(Rect(0, 0, 70, 60), whole.view());
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 70; ++x) {
            // cv::Mat::at takes the row first, ImageT2::at the column first.
            const double a = gx.at<float>(y, x);
            const double b = gy.at<float>(y, x);
            ASSERT_EQ(static_cast<float>(std::sqrt(a * a + b * b)), whole.at(x, y)) << x << "," << y;
        }

    ImageT2<float> viaNull;
    imgt::cv::findEdges(src, Rect::null(), viaNull, 1, 1, 3, FEO_EUCLID, 1.0, 0.0);
    EXPECT_TRUE(sameAs(viaNull, matCopy(whole)));

    // OpenCV's float Sobel may round a region's pixels differently in the last bit.
    ImageT2<float> part;
    imgt::cv::findEdges(src, Rect(10, 12, 30, 20), part, 1, 1, 3, FEO_EUCLID, 1.0, 0.0);
    const cv::Mat wholePart = matCopy(whole)(cv::Rect(10, 12, 30, 20));
    // The relative norm divides the largest difference by the largest absolute value of wholePart,
    // so the tolerance is 1e-4 of the peak and not of each pixel.
    EXPECT_GE(1e-4, cv::norm(matCopy(part), wholePart, cv::NORM_INF | cv::NORM_RELATIVE));

    // Integer derivatives are exact: the region equals the matching part, edges included.
    const ImageT2<unsigned short> s16 = patterned<unsigned short>(70, 60, 0, 5000);
    ImageT2<unsigned short> whole16;
    ImageT2<unsigned short> part16;
    imgt::cv::findEdges(s16, whole16, 1, 1, 3, 1.0, 0.0);
    // Unlike a view, a region still sees the source pixels around it; otherwise its outermost
    // pixels would differ from the whole result. With pixels up to 5000 a 3 x 3 derivative stays
    // within 4 * 5000 = 20000, so saturation cannot hide a difference.
    imgt::cv::findEdges(s16, Rect(10, 12, 30, 20), part16, 1, 1, 3, FEO_EUCLID, 1.0, 0.0);
    EXPECT_TRUE(sameAs(part16, matCopy(whole16)(cv::Rect(10, 12, 30, 20))));
}

TEST(ImgtCvEdges, NarrowTargetViewIsWrittenAtItsOwnPixels)
{
    const ImageT2<float> src = patterned<float>(30, 20, 0, 100);
    ImageT2<float> expected;
    imgt::cv::findEdges(src, expected, 1, 1, 3, 1.0, 0.0);

    ImageT2<float> canvas(50, 30, InitValue<float>(-1.f, true));
    // The view already has the source's size, so the result must land in the canvas's own pixels
    // at the offset (10, 5).
    ImageT2<float> view(canvas, Rect(10, 5, 30, 20));
    imgt::cv::findEdges(src, view, 1, 1, 3, 1.0, 0.0);
    EXPECT_TRUE(sameAs(view, matCopy(expected)));
    cv::Mat around = matCopy(canvas);
    // Resetting the block in the copy to the fill value leaves 1500 pixels of -1, unless the call
    // wrote somewhere outside the view.
    around(cv::Rect(10, 5, 30, 20)).setTo(-1.f);
    EXPECT_EQ(50 * 30, cv::countNonZero(around == -1.f));
}

TEST(ImgtCvEdges, Errors)
{
    const ImageT2<unsigned char> src = patterned<unsigned char>(16, 12);
    const ImageT2<unsigned char> empty;
    ImageT2<unsigned char> tgt(3, 3, InitValue<unsigned char>(9, true));

    EXPECT_EQ("Kernelsize must be odd: 4.", raisedMessage([&] { imgt::cv::findEdges(src, tgt, 1, 1, 4, 1, 0); }));
    // An empty source does not excuse a bad kernel size: the size is checked first. With a valid
    // size the calls below return quietly and leave the target as it was.
    EXPECT_EQ("Kernelsize must be odd: 4.", raisedMessage([&] { imgt::cv::findEdges(empty, tgt, 1, 1, 4, 1, 0); }));
    EXPECT_EQ("Kernelsize must be odd: 0.",
              raisedMessage([&] { imgt::cv::findEdges(empty, Rect(), tgt, 1, 1, 0, FEO_EUCLID, 1, 0); }));
    imgt::cv::findEdges(empty, tgt, 1, 1, 3, 1, 0);
    imgt::cv::findEdges(empty, Rect(), tgt, 1, 1, -1, FEO_EUCLID, 1, 0);
    EXPECT_EQ(Rect(0, 0, 3, 3), tgt.view());
    EXPECT_EQ(9, tgt.at(2, 2));
    // OpenCV reads an aperture of -1 as its 3 x 3 Scharr kernel.
    EXPECT_NO_THROW(imgt::cv::findEdges(src, tgt, 1, 1, -1, 1, 0)); // -1 is odd

    ImageT2<unsigned char> shallow(src, Rect(2, 2, 4, 4));
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::findEdges(src, shallow, 1, 1, 3, 1, 0); }));

    // Refused after the target took the region's size; its pixels stay unwritten.
    for (int side : {3, 8}) {
        // The sizes are 3 x 2, which has to be replaced by 8 x 6, and 8 x 6, which already fits
        // the region.
        ImageT2<unsigned char> late(side, side * 3 / 4, InitValue<unsigned char>(9, true));
        EXPECT_EQ("Unknown option: 2.", raisedMessage([&] {
                      imgt::cv::findEdges(src, Rect(1, 1, 8, 6), late, 1, 1, 3, static_cast<FindEdgesOpt>(2), 1, 0);
                  }));
        EXPECT_EQ(Rect(0, 0, 8, 6), late.view());
        // With side 3 the target got new pixels whose content is not specified here, so the old
        // value 9 can be looked for just in the target that fitted from the start.
        if (side == 8) {
            EXPECT_EQ(8 * 6, cv::countNonZero(matCopy(late) == 9));
        }
    }

    const ImageT2<int> i32 = patterned<int>(8, 8);
    ImageT2<int> ti;
    EXPECT_TRUE(throwsCv([&] { imgt::cv::findEdges(i32, Rect(), ti, 1, 1, 3, FEO_EUCLID, 1, 0); }));
    // The failure comes from OpenCV's derivative step, after the target was given the source's
    // size.
    EXPECT_EQ(Rect(0, 0, 8, 8), ti.view());
}
