/*
 * Compares Gaussian, box, median, bilateral and unsharp-mask filters with direct OpenCV calls on
 * copies of the same pixels. A typical test builds an image, gets a reference through matCopy,
 * runs the filter and compares the two exactly. An ImageT2 made from another one, with or without
 * a Rect, shares its pixels, and the tests use this to see whether a target was written in place,
 * got its own block or was refused for overlapping the source. Error cases compare the message
 * text and often check the target afterwards, because the order of checks and writes is part of
 * the tested behaviour.
 */
#include "imgt/cv/opencv/smoothing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;
using imgt::test::throwsCv;

namespace {

// OpenCV reads real neighbours when m is a submatrix and mirrors pixels at the edge when m is a
// matrix of its own. The caller thus picks the border behaviour by passing either a submatrix or a
// copy.
template <typename T>
cv::Mat gaussOf(const cv::Mat& m, int kw, int kh, double sx, double sy)
{
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(kw, kh), sx, sy, cv::BORDER_DEFAULT);
    return out;
}

} // namespace

TEST(ImgtCvSmoothing, GaussEqualsOpenCvBitForBit)
{
    const ImageT2<unsigned short> src16 = patterned<unsigned short>(64, 48, 0, 4095);
    ImageT2<unsigned short> tgt16;
    imgt::cv::filterGauss(src16, tgt16, 1.5, 0.8, 5, 3);
    EXPECT_TRUE(sameAs(tgt16, gaussOf<unsigned short>(matCopy(src16), 5, 3, 1.5, 0.8)));

    // A narrow view of a bigger buffer into a target of the right size: written in
    // place, so an image sharing the target's block sees the result.
    const ImageT2<float> big = patterned<float>(80, 60, -1, 1);
    // The reference below is blurred from a compact copy of the view, so the filter must mirror at
    // the view's edges and not read the pixels of big around it.
    const ImageT2<float> view(big, Rect(7, 9, 40, 30));
    ImageT2<float> tgt(40, 30);
    const ImageT2<float> sharer(tgt);
    imgt::cv::filterGauss(view, tgt, 2.0, 2.0, 7, 7);
    // Equal origins show that the target kept its block; a reallocated target would leave the
    // sharer with the old pixels.
    EXPECT_EQ(sharer.origin(), tgt.origin());
    EXPECT_TRUE(sameAs(sharer, gaussOf<float>(matCopy(view), 7, 7, 2.0, 2.0)));
}

// Pins the order of checks: kernel size first, then the empty source, and no write to the target
// before either has been decided.
TEST(ImgtCvSmoothing, GaussChecksBeforeTouchingTheTarget)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(10, 10);
    const ImageT2<unsigned short> empty;
    struct Case {
        const ImageT2<unsigned short>* src;
        int kw, kh;
        const char* message;
    };
    // One even side is enough to fail, and 0 counts as even. The third row pairs an empty source
    // with width 4: the kernel error must win over the quiet return that an empty source gets
    // further down.
    const Case cases[] = {{&src, 3, 4, "Kernel width & height must be odd."},
                          {&src, 0, 3, "Kernel width & height must be odd."},
                          {&empty, 4, 3, "Kernel width & height must be odd."}};
    for (const Case& c : cases) {
        ImageT2<unsigned short> tgt(3, 3, InitValue<unsigned short>(5, true));
        EXPECT_EQ(c.message, raisedMessage([&] { imgt::cv::filterGauss(*c.src, tgt, 1.0, 1.0, c.kw, c.kh); }));
        EXPECT_EQ(c.message,
                  raisedMessage([&] { imgt::cv::filterGauss(*c.src, Rect(), tgt, 1.0, 1.0, c.kw, c.kh); }));
        // A filter that had gone ahead would have resized the target to the source's 10 x 10.
        EXPECT_EQ(Rect(0, 0, 3, 3), tgt.view());
    }

    // The kernel is valid here, so the call gets as far as the check for shared pixels. A separate
    // image object over the same block is still refused as a target.
    ImageT2<unsigned short> shallow(src);
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::filterGauss(src, shallow, 1.0, 1.0, 3, 3); }));

    // Kernel 1 x 1 passes; an empty source leaves the target as it was.
    ImageT2<unsigned short> tgt(3, 3, InitValue<unsigned short>(5, true));
    EXPECT_NO_THROW(imgt::cv::filterGauss(src, tgt, 1.0, 1.0, 1, 1));
    ImageT2<unsigned short> kept(3, 3, InitValue<unsigned short>(5, true));
    imgt::cv::filterGauss(empty, kept, 1.0, 1.0, 3, 3);
    EXPECT_EQ(Rect(0, 0, 3, 3), kept.view());
    EXPECT_EQ(5, kept.at(2, 2));
}

// The image, kernel and sigmas are all valid, so the element type alone causes the error. The
// whole-image, region and in-place forms must each report it and leave the target's size and
// values alone.
TEST(ImgtCvSmoothing, GaussRaisesForTypesWithoutCvTypeInEveryForm)
{
    const ImageT2<unsigned int> src(6, 6, InitValue<unsigned int>(1, true));
    ImageT2<unsigned int> tgt(6, 6, InitValue<unsigned int>(2, true));
    const char* const msg = "no such cv-type as T";
    EXPECT_EQ(msg, raisedMessage([&] { imgt::cv::filterGauss(src, tgt, 1.0, 1.0, 3, 3); }));
    EXPECT_EQ(msg, raisedMessage([&] { imgt::cv::filterGauss(src, Rect(), tgt, 1.0, 1.0, 3, 3); }));
    EXPECT_EQ(msg, raisedMessage([&] { imgt::cv::filterGauss(tgt, 1.0, 1.0, 3, 3); }));
    EXPECT_EQ(Rect(0, 0, 6, 6), tgt.view());
    EXPECT_EQ(2u, tgt.at(5, 5));
}

// Filtering a crop in place must not write into the block it shares with the whole image. The
// result goes into a new block, and the crop's attributes have to survive that change.
TEST(ImgtCvSmoothing, GaussInPlaceOnASharedCropGetsItsOwnBlock)
{
    ImageT2<float> whole = patterned<float>(50, 40, 0, 100);
    const cv::Mat before = matCopy(whole);
    ImageT2<float> crop(whole, Rect(5, 5, 20, 10));
    crop.attrib().pixelUm = 75;
    crop.attrib().pixelMax = 100;
    // Taken before the in-place call, which replaces the crop's pixels.
    const cv::Mat expected = gaussOf<float>(matCopy(crop), 5, 5, 1.2, 1.2);

    imgt::cv::filterGauss(crop, 1.2, 1.2, 5, 5);
    EXPECT_TRUE(sameAs(whole, before));
    EXPECT_TRUE(sameAs(crop, expected));
    EXPECT_EQ(Rect(0, 0, 20, 10), crop.view());
    // The row length is now the crop's own width of 20, no longer the 50 of the shared block.
    EXPECT_EQ(20u, crop.dataRowLength());
    EXPECT_EQ(75.0, crop.attrib().pixelUm);
    EXPECT_EQ(100.0f, crop.attrib().pixelMax);

    // An empty view stays as it was.
    ImageT2<float> none(whole, Rect(0, 0, 0, 5));
    imgt::cv::filterGauss(none, 1.0, 1.0, 3, 3);
    // Still the origin of the whole image: with nothing to filter, no new block is made.
    EXPECT_EQ(whole.origin(), none.origin());
}

TEST(ImgtCvSmoothing, GaussRegionReadsTheSourceAroundTheRegion)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(80, 70, 0, 60000);
    const cv::Mat copy = matCopy(src);
    const cv::Mat whole = gaussOf<unsigned short>(copy, 5, 5, 1.5, 1.5);
    // A submatrix keeps its link to the full copy, so a 5 x 5 kernel takes up to two real pixels
    // beyond each side of the region. The clone in the next reference has lost them and mirrors
    // instead, which changes a frame two pixels wide.
    const cv::Mat ofRegion = gaussOf<unsigned short>(copy(cv::Rect(10, 10, 50, 40)), 5, 5, 1.5, 1.5);
    const cv::Mat ofCompactRegion = gaussOf<unsigned short>(copy(cv::Rect(10, 10, 50, 40)).clone(), 5, 5, 1.5, 1.5);

    ImageT2<unsigned short> tgt(3, 3);
    // The 3 x 3 target does not fit the region and becomes 50 x 40, with the result starting at
    // its corner.
    imgt::cv::filterGauss(src, Rect(10, 10, 50, 40), tgt, 1.5, 1.5, 5, 5);
    EXPECT_EQ(Rect(0, 0, 50, 40), tgt.view());
    EXPECT_TRUE(sameAs(tgt, ofRegion));
    // The edge differs from a blur of the region alone.
    EXPECT_NE(ofCompactRegion.at<unsigned short>(0, 0), tgt.at(0, 0));

    // A region without area stands for the whole image, and its position (3, 4) is ignored.
    imgt::cv::filterGauss(src, Rect(3, 4, 0, 0), tgt, 1.5, 1.5, 5, 5);
    EXPECT_TRUE(sameAs(tgt, whole));

    // The region would end at column 90 of 80 and row 80 of 70; OpenCV's own exception reaches the
    // caller.
    EXPECT_TRUE(throwsCv([&] { imgt::cv::filterGauss(src, Rect(40, 40, 50, 40), tgt, 1.5, 1.5, 5, 5); }));
}

TEST(ImgtCvSmoothing, BlurWritesTheRegionAtTheTargetsCorner)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(90, 80, 0, 1000);
    cv::Mat whole;
    cv::blur(matCopy(src), whole, cv::Size(5, 5));
    // Cut from a blur of the whole image, so the region's edges are expected to include the pixels
    // around it.
    const cv::Mat expected = whole(cv::Rect(20, 15, 50, 40));

    ImageT2<unsigned short> big(100, 100, InitValue<unsigned short>(7, true));
    // Unlike the Gaussian region form above, which ends with a target of exactly the region's
    // size, a target that is large enough keeps its size and receives the region at (0, 0).
    imgt::cv::filterBlur(src, Rect(20, 15, 50, 40), big, 5);
    EXPECT_EQ(Rect(0, 0, 100, 100), big.view());
    EXPECT_TRUE(sameAs(ImageT2<unsigned short>(big, Rect(0, 0, 50, 40)), expected));
    // The right half and the lower left part cover 5000 + 3000 pixels, which is everything outside
    // the 50 x 40 result.
    const Rect untouched[] = {Rect(50, 0, 50, 100), Rect(0, 40, 50, 60)};
    for (const Rect& r : untouched)
        for (unsigned short v : ImageT2<unsigned short>(big, r))
            ASSERT_EQ(7, v) << r;

    // Wide enough but 30 rows instead of 40: one side too small makes the target take exactly the
    // region's size.
    ImageT2<unsigned short> low(100, 30);
    imgt::cv::filterBlur(src, Rect(20, 15, 50, 40), low, 5);
    EXPECT_EQ(Rect(0, 0, 50, 40), low.view());
    EXPECT_TRUE(sameAs(low, expected));

    // A partial overlap of 10 x 10 pixels is refused as well, not just an identical view.
    ImageT2<unsigned short> shallow(src, Rect(1, 1, 10, 10));
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::filterBlur(src, Rect(), shallow, 3); }));
}

TEST(ImgtCvSmoothing, MedianWholeViewAndInPlaceRegion)
{
    ImageT2<unsigned short> img = patterned<unsigned short>(90, 80, 0, 4000);
    cv::Mat expected;
    cv::medianBlur(matCopy(img), expected, 5);

    ImageT2<unsigned short> tgt;
    imgt::cv::filterMedianT1(img, tgt, 5);
    EXPECT_TRUE(sameAs(tgt, expected));
    // A clone, so the in-place run leaves img untouched for the steps below. Passing one image as
    // both source and target is allowed for this filter.
    ImageT2<unsigned short> same(img.clone());
    imgt::cv::filterMedianT1(same, same, 5);
    EXPECT_TRUE(sameAs(same, expected));

    // 16-bit images take apertures 3 and 5 only: OpenCV's exception passes.
    EXPECT_TRUE(throwsCv([&] { imgt::cv::filterMedianT1(img, tgt, 7); }));

    const Rect roi(20, 30, 40, 40);
    // The in-place call overwrites img, so both the reference and the later comparison need this
    // earlier state.
    const cv::Mat before = matCopy(img);
    cv::Mat region;
    cv::medianBlur(before(cv::Rect(20, 30, 40, 40)), region, 3);
    imgt::cv::filterMedianT1(img, roi, 3);
    EXPECT_TRUE(sameAs(ImageT2<unsigned short>(img, roi), region));
    // The comparison gives a nonzero mask value at each changed pixel. Clearing the region, where
    // changes are expected, leaves just the changes outside it, and there must be none.
    cv::Mat diff = matCopy(img) != before;
    diff(cv::Rect(20, 30, 40, 40)).setTo(0);
    EXPECT_EQ(0, cv::countNonZero(diff));

    ImageT2<unsigned char> small = patterned<unsigned char>(30, 20);
    cv::Mat all;
    cv::medianBlur(matCopy(small), all, 3);
    // As with the Gaussian, an empty region means the whole image, here filtered in place.
    imgt::cv::filterMedianT1(small, Rect(), 3);
    EXPECT_TRUE(sameAs(small, all));
}

TEST(ImgtCvSmoothing, BilateralWorksOnFloatCopies)
{
    const ImageT2<double> src = patterned<double>(40, 30, 0, 1);
    cv::Mat f;
    // OpenCV's bilateral filter takes 8-bit or float images, so the reference goes through float
    // too. Its float results, widened to double, must equal the target exactly; filtering in
    // double precision would fail here.
    matCopy(src).convertTo(f, CV_32F);
    cv::Mat expected;
    cv::bilateralFilter(f, expected, 5, 0.2, 3.0);

    ImageT2<double> tgt;
    imgt::cv::filterBilateral(src, tgt, 5, 0.2, 3.0);
    ASSERT_EQ(Rect(0, 0, 40, 30), tgt.view());
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(static_cast<double>(expected.at<float>(y, x)), tgt.at(x, y));

    // Types without an OpenCV type work too, through the float copies.
    const ImageT2<unsigned int> u(8, 8, InitValue<unsigned int>(1000, true));
    ImageT2<unsigned int> ut;
    imgt::cv::filterBilateral(u, ut, 3, 10.0, 10.0);
    EXPECT_EQ(1000u, ut.at(4, 4));

    ImageT2<double> shallow(src);
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::filterBilateral(src, shallow, 5, 1.0, 1.0); }));
    ImageT2<double> kept(2, 2, InitValue<double>(3.0, true));
    imgt::cv::filterBilateral(ImageT2<double>(), kept, 5, 1.0, 1.0);
    EXPECT_EQ(3.0, kept.at(1, 1));
}

// The result is src + weight * (src - blurred), clamped to the pixel range. The source is copied
// to the target before the blur checks its arguments, so a late error leaves that copy behind.
TEST(ImgtCvSmoothing, UnsharpMaskSharpensAndChecksAfterCopying)
{
    ImageT2<unsigned short> src = patterned<unsigned short>(60, 40, 0, 30000);
    src.attrib().pixelUm = 42;
    src.attrib().pixelMax = 30000;
    const cv::Mat blurred = gaussOf<unsigned short>(matCopy(src), 5, 5, 1.5, 1.5);
    cv::Mat expected;
    // Weight 0.7 gives the factors 1 + 0.7 and -0.7. A source pixel of 0 with a brighter
    // surrounding would go negative and is clamped to 0.
    cv::addWeighted(matCopy(src), 1.7, blurred, -0.7, 0.0, expected);

    ImageT2<unsigned short> tgt;
    imgt::cv::filterUnsharpMask(src, tgt, 1.5, 5, 5, 0.7);
    EXPECT_TRUE(sameAs(tgt, expected));
    EXPECT_EQ(42.0, tgt.attrib().pixelUm);
    EXPECT_EQ(30000, tgt.attrib().pixelMax);

    // With weight 0 the blurred part drops out and the source comes back unchanged.
    imgt::cv::filterUnsharpMask(src, tgt, 1.5, 5, 5, 0.0);
    EXPECT_TRUE(sameAs(tgt, matCopy(src)));

    ImageT2<unsigned short> copyLeft;
    EXPECT_EQ("Kernel width & height must be odd.",
              raisedMessage([&] { imgt::cv::filterUnsharpMask(src, copyLeft, 1.5, 4, 5, 0.7); }));
    // The even width 4 was reported, yet the target already holds the source's pixels.
    EXPECT_TRUE(sameAs(copyLeft, matCopy(src)));

    const ImageT2<long long> ll(4, 4, InitValue<long long>(3, true));
    ImageT2<long long> llt;
    EXPECT_EQ("no such cv-type as T", raisedMessage([&] { imgt::cv::filterUnsharpMask(ll, llt, 1.0, 3, 3, 1.0); }));
    // The same order for a type OpenCV lacks: the empty target has grown to 4 x 4 before the
    // error.
    EXPECT_EQ(Rect(0, 0, 4, 4), llt.view());

    ImageT2<unsigned short> shallow(src);
    EXPECT_EQ("srcdata == tgtdata",
              raisedMessage([&] { imgt::cv::filterUnsharpMask(src, shallow, 1.0, 3, 3, 1.0); }));
}
