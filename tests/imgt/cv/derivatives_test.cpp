/*
 * Compares the Sobel, Laplacian and Canny wrappers with OpenCV and pins down how they treat their
 * target. Expected images come from calling OpenCV directly on a compact copy of the source and
 * are compared bit for bit, except for Canny, which is checked by its output values. Other tests
 * cover empty sources, targets that share memory with the source, and pixel types that OpenCV
 * refuses. In the failing calls where the target is looked at afterwards, it has already been
 * given its new size.
 */
#include "imgt/cv/opencv/derivatives.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::cv::BT_DEFAULT;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;
using imgt::test::throwsCv;

TEST(ImgtCvDerivatives, SobelWholeViewAndRegionMatchOpenCv)
{
    const ImageT2<short> src = patterned<short>(70, 50, -3000, 3000);
    const cv::Mat copy = matCopy(src);
    cv::Mat expected;
    cv::Sobel(copy, expected, CV_16S, 1, 1, 3, 0.5, 7.0, cv::BORDER_DEFAULT);

    ImageT2<short> tgt(70, 50);
    // Shares the target's block, so it shows where a filter wrote: new pixels here mean the block
    // was reused, old ones mean the target received another.
    const ImageT2<short> sharer(tgt);
    imgt::cv::filterSobel(src, tgt, 1, 1, 3, 0.5, 7.0, BT_DEFAULT);
    EXPECT_TRUE(sameAs(sharer, expected)); // right size: written into the target's block

    // A region is filtered as part of the view: equal to the matching part, edges included.
    cv::Mat region;
    // The sub-matrix still belongs to the larger copy, so OpenCV takes neighbours outside the
    // rectangle at its edges. The wrapper must do the same, or the outermost pixels would differ.
    cv::Sobel(copy(cv::Rect(5, 6, 30, 20)), region, CV_16S, 1, 1, 3, 0.5, 7.0, cv::BORDER_DEFAULT);
    imgt::cv::filterSobel(src, Rect(5, 6, 30, 20), tgt, 1, 1, 3, 0.5, 7.0, BT_DEFAULT);
    EXPECT_EQ(Rect(0, 0, 30, 20), tgt.view());
    EXPECT_TRUE(sameAs(tgt, region));
    EXPECT_TRUE(sameAs(sharer, expected)); // the former sharer keeps the old pixels

    imgt::cv::filterSobel(src, Rect(0, 0, 70, 50), tgt, 1, 1, 3, 0.5, 7.0, BT_DEFAULT);
    EXPECT_TRUE(sameAs(tgt, expected));

    // A region past the view: OpenCV's exception, target already re-assigned.
    ImageT2<short> late(3, 3);
    // The region would end at column 60 + 20 = 80 of 70. The target is sized before the region is
    // checked, so it is left at 20 x 10 with no result in it.
    EXPECT_TRUE(throwsCv([&] { imgt::cv::filterSobel(src, Rect(60, 0, 20, 10), late, 1, 0, 3, 1, 0, BT_DEFAULT); }));
    EXPECT_EQ(Rect(0, 0, 20, 10), late.view());
}

TEST(ImgtCvDerivatives, UnsignedSobelOfAFallingRampIsZero)
{
    ImageT2<unsigned short> ramp(40, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 40; ++x)
            ramp.at(x, y) = static_cast<unsigned short>(4000 - 100 * x);
    // Inside the ramp neighbours two columns apart differ by -200, and the kernel's weights of 1,
    // 2 and 1 make that -800, which saturates to 0 in an unsigned target. To keep falling edges,
    // use a signed or floating type.
    ImageT2<unsigned short> tgt;
    imgt::cv::filterSobel(ramp, tgt, 1, 0, 3, 1.0, 0.0, BT_DEFAULT);
    EXPECT_EQ(0, cv::countNonZero(matCopy(tgt)));
}

TEST(ImgtCvDerivatives, EmptySourceAndSharedPixels)
{
    const ImageT2<float> src = patterned<float>(20, 20);
    // A width of 0 is enough to count as empty, although the height is 7. All three calls then
    // return without touching the target.
    ImageT2<float> empty(src, Rect(3, 3, 0, 7));
    ImageT2<float> tgt(4, 4, InitValue<float>(2.f, true));
    imgt::cv::filterSobel(empty, tgt, 1, 0, 3, 1, 0, BT_DEFAULT);
    imgt::cv::filterSobel(empty, Rect(0, 0, 5, 5), tgt, 1, 0, 3, 1, 0, BT_DEFAULT);
    imgt::cv::filterCanny(empty, tgt, 10, 20, 3);
    EXPECT_EQ(Rect(0, 0, 4, 4), tgt.view());
    EXPECT_EQ(2.f, tgt.at(3, 3));

    // Starts at (2, 2) of the source, so the first pixels differ while the memory is shared. Sobel
    // and Canny refuse such a target.
    ImageT2<float> inside(src, Rect(2, 2, 5, 5));
    EXPECT_EQ("srcdata == tgtdata",
              raisedMessage([&] { imgt::cv::filterSobel(src, inside, 1, 0, 3, 1, 0, BT_DEFAULT); }));
    EXPECT_EQ("srcdata == tgtdata",
              raisedMessage([&] { imgt::cv::filterSobel(src, Rect(), inside, 1, 0, 3, 1, 0, BT_DEFAULT); }));
    ImageT2<unsigned char> u8 = patterned<unsigned char>(8, 8);
    ImageT2<unsigned char> u8in(u8, Rect(1, 1, 3, 3));
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::filterCanny(u8, u8in, 10, 20, 3); }));

    // The Laplacian refuses only a target starting at the source's first pixel.
    ImageT2<float> same(src);
    EXPECT_EQ("srcdata == tgtdata",
              raisedMessage([&] { imgt::cv::filterLaplacian(src, same, 3, 1, 0, BT_DEFAULT); }));
    // Works because the 5 x 5 target does not have the source's size: it gets a block of its own
    // before the result is written.
    EXPECT_NO_THROW(imgt::cv::filterLaplacian(src, inside, 3, 1, 0, BT_DEFAULT));
    EXPECT_EQ(Rect(0, 0, 20, 20), inside.view()); // re-assigned, no longer sharing
}

TEST(ImgtCvDerivatives, LaplacianAndCannyMatchOpenCv)
{
    const ImageT2<float> src = patterned<float>(30, 20, 0, 10);
    cv::Mat expected;
    cv::Laplacian(matCopy(src), expected, CV_32F, 3, 2.0, 1.0, cv::BORDER_DEFAULT);
    ImageT2<float> tgt;
    imgt::cv::filterLaplacian(src, tgt, 3, 2.0, 1.0, BT_DEFAULT);
    EXPECT_TRUE(sameAs(tgt, expected));

    ImageT2<unsigned char> u8(40, 30, InitValue<unsigned char>(10, true));
    // A step from 10 to 200 around the block gives gradients well above the upper threshold of
    // 150.
    u8.fill(200, Rect(10, 10, 20, 10));
    ImageT2<unsigned char> edges;
    imgt::cv::filterCanny(u8, edges, 50, 150, 3);
    cv::Mat m = matCopy(edges);
    // Needed next to the count below, which an entirely black result would pass as well.
    EXPECT_GT(cv::countNonZero(m == 255), 0);
    EXPECT_EQ(40 * 30, cv::countNonZero(m == 255) + cv::countNonZero(m == 0));
}

TEST(ImgtCvDerivatives, SourcesOpenCvRefusesRaiseItsException)
{
    const ImageT2<int> i32 = patterned<int>(10, 10);
    const ImageT2<signed char> s8 = patterned<signed char>(10, 10, -100, 100);
    const ImageT2<unsigned short> u16 = patterned<unsigned short>(10, 10);
    const ImageT2<float> f32 = patterned<float>(10, 10);
    ImageT2<int> ti;
    ImageT2<signed char> ts;
    ImageT2<unsigned short> tu;
    ImageT2<float> tf;
    // Sobel has no variant for int or signed char sources, and Canny takes 8-bit input only. The
    // wrappers do not filter such types themselves, so OpenCV's exception reaches the caller.
    EXPECT_TRUE(throwsCv([&] { imgt::cv::filterSobel(i32, ti, 1, 0, 3, 1, 0, BT_DEFAULT); }));
    EXPECT_TRUE(throwsCv([&] { imgt::cv::filterSobel(s8, ts, 1, 0, 3, 1, 0, BT_DEFAULT); }));
    EXPECT_TRUE(throwsCv([&] { imgt::cv::filterCanny(u16, tu, 10, 20, 3); }));
    EXPECT_EQ(Rect(0, 0, 10, 10), tu.view());
    EXPECT_TRUE(throwsCv([&] { imgt::cv::filterCanny(f32, tf, 10, 20, 3); }));
    // An undefined border value reaches OpenCV as -1.
    EXPECT_TRUE(
        throwsCv([&] { imgt::cv::filterSobel(f32, tf, 1, 0, 3, 1, 0, static_cast<imgt::cv::BorderType>(1)); }));
}
