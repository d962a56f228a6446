/*
 * Checks the warp of an image's top or bottom band and the linear polar transform against OpenCV's
 * warpPerspective and warpPolar. For the edge warp, two source and two target corners describe the
 * inner side of a band that reaches to the image's edge. Each band is warped on its own, and the
 * target outside its band must stay as it was. The references therefore start with the pixels the
 * target held before the call.
 */
#include "imgt/cv/opencv/warps.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointT;
using imgt::Rect;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;

namespace {

using P = PointT<int>;

// Pixels of a outside band that differ from b.
int changedOutside(const ImageT2<unsigned short>& a, const ImageT2<unsigned short>& b, const Rect& band)
{
    int n = 0;
    for (int y = 0; y < a.h(); ++y)
        for (int x = 0; x < a.w(); ++x)
            if (!band.containsInExternalCoords(P(x, y)) && a.at(x, y) != b.at(x, y))
                ++n;
    return n;
}

} // namespace

// Several rows break more than one rule, and the expected message shows which check comes first:
// edge, then sizes, then corners inside the image, then left before right.
TEST(ImgtCvWarpEdge, ChecksInOrderBeforeAnyChange)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(60, 50);
    ImageT2<unsigned short> tgt(60, 50, InitValue<unsigned short>(3, true));
    ImageT2<unsigned short> other(60, 49);
    const ImageT2<unsigned short> empty;
    struct Case {
        const ImageT2<unsigned short>* src;
        ImageT2<unsigned short>* tgt;
        int edge;
        P sL, sR, tL, tR;
        const char* message;
    };
    // The first row has a wrong edge and a wrong size, and the edge is reported. Column 60 is just
    // outside a width of 60, and equal x values in source or target are refused like swapped ones.
    const Case cases[] = {
        {&src, &other, 2, {10, 20}, {50, 40}, {10, 20}, {50, 20}, "Only top/bottom edge warp supported."},
        {&src, &tgt, -1, {10, 20}, {50, 40}, {10, 20}, {50, 20}, "Only top/bottom edge warp supported."},
        {&src, &other, 1, {10, 20}, {50, 40}, {10, 20}, {50, 20}, "src empty or src.size != tgt.size"},
        {&empty, &other, 0, {10, 20}, {50, 40}, {10, 20}, {50, 20}, "src empty or src.size != tgt.size"},
        {&src, &tgt, 1, {10, 20}, {60, 40}, {10, 20}, {50, 20}, "srcL/R or tgtL/R is not contained"},
        {&src, &tgt, 0, {10, 20}, {50, 40}, {10, -1}, {50, 20}, "srcL/R or tgtL/R is not contained"},
        {&src, &tgt, 1, {10, 20}, {10, 40}, {10, 20}, {50, 20}, "srcR.x <= srcL.x || tgtR.x <= tgtL.x"},
        {&src, &tgt, 0, {10, 20}, {50, 40}, {50, 20}, {10, 20}, "srcR.x <= srcL.x || tgtR.x <= tgtL.x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message, raisedMessage([&] {
                      // The cast lets the table pass the edge values 2 and -1, which must be
                      // refused; 0 and 1 both get past this check.
                      imgt::cv::warpEdge(*c.src, *c.tgt, static_cast<imgt::cv::ImageEdge>(c.edge), c.sL, c.sR, c.tL,
                                         c.tR);
                  }));
    // One target serves all rows, so a single comparison at the end shows that no failing call
    // wrote to it.
    EXPECT_EQ(0, changedOutside(tgt, ImageT2<unsigned short>(60, 50, InitValue<unsigned short>(3, true)), Rect()));
}

TEST(ImgtCvWarpEdge, IdentityTopBandLeavesTheRest)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(60, 50, 0, 4095);
    ImageT2<unsigned short> tgt(60, 50, InitValue<unsigned short>(7, true));
    const ImageT2<unsigned short> before = tgt.cloneView();
    // The source band is level with the left source corner at y = 20, so the right corner's y = 40
    // does not tilt it. Source and target bands then coincide and the warp copies the pixels.
    imgt::cv::warpEdge(src, tgt, imgt::cv::IE_TOP, P(10, 20), P(50, 40), P(10, 20), P(50, 20));
    // Both corners belong to the band: columns 10 to 50 make 41 and rows 0 to 20 make 21.
    const Rect band(10, 0, 41, 21);
    EXPECT_TRUE(sameAs(ImageT2<unsigned short>(tgt, band), matCopy(ImageT2<unsigned short>(src, band))));
    EXPECT_EQ(0, changedOutside(tgt, before, band));
}

TEST(ImgtCvWarpEdge, BottomBandMatchesOpenCvOnTheBand)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(60, 50, 0, 4095);
    ImageT2<unsigned short> tgt(60, 50, InitValue<unsigned short>(0, true));
    // Left target corner higher than the right one: the band starts at tgtL.y.
    imgt::cv::warpEdge(src, tgt, imgt::cv::IE_BOTTOM, P(5, 30), P(45, 10), P(8, 25), P(40, 33));
    // Columns 5 to 45 make 41, and rows 30 to 49 make 20. The right source corner's y = 10 does
    // not enter, while the target's slope does.
    const Rect sBand(5, 30, 41, 20);
    const Rect tBand(8, 25, 33, 25);
    const cv::Point2f from[4] = {{0, 0}, {40, 0}, {0, 19}, {40, 19}};
    // Coordinates are relative to the band's corner (8, 25), so the right target corner (40, 33)
    // becomes (32, 8). Both lower points lie on the last row, 24.
    const cv::Point2f to[4] = {{0, 0}, {32, 8}, {0, 24}, {32, 24}};
    // BORDER_TRANSPARENT leaves pixels without a source as they are, such as those above the
    // sloping side, so the reference must start with the target's zeros.
    cv::Mat ref(25, 33, CV_16UC1, cv::Scalar(0));
    cv::warpPerspective(matCopy(ImageT2<unsigned short>(src, sBand)), ref, cv::getPerspectiveTransform(from, to),
                        ref.size(), cv::INTER_LANCZOS4, cv::BORDER_TRANSPARENT, cv::Scalar(0));
    EXPECT_TRUE(sameAs(ImageT2<unsigned short>(tgt, tBand), ref));
    EXPECT_EQ(0, changedOutside(tgt, ImageT2<unsigned short>(60, 50, InitValue<unsigned short>(0, true)), tBand));

    // Source and target one image: read from a copy of the band, same result.
    ImageT2<unsigned short> self = src.cloneView();
    imgt::cv::warpEdge(self, self, imgt::cv::IE_BOTTOM, P(5, 30), P(45, 10), P(8, 25), P(40, 33));
    // Here the untouched pixels are the image's own, so the reference starts from the band's old
    // content and not from zeros.
    cv::Mat selfRef = matCopy(ImageT2<unsigned short>(src, tBand));
    cv::warpPerspective(matCopy(ImageT2<unsigned short>(src, sBand)), selfRef,
                        cv::getPerspectiveTransform(from, to), selfRef.size(), cv::INTER_LANCZOS4,
                        cv::BORDER_TRANSPARENT, cv::Scalar(0));
    EXPECT_TRUE(sameAs(ImageT2<unsigned short>(self, tBand), selfRef));
}

// Columns of the polar image are radii from 0 up to the given maximum, and rows are angles over a
// full turn. A target with a size keeps it, and an empty one takes the source's size.
TEST(ImgtCvLinPolar, TargetSizeSamplingAndErrors)
{
    ImageT2<float> src = patterned<float>(80, 60, 1, 100);
    ImageT2<float> tgt(360, 100);
    imgt::cv::transformLinPolar(src, tgt, PointT<double>(40.0, 30.0), 50.0);
    EXPECT_EQ(Rect(0, 0, 360, 100), tgt.view());
    cv::Mat ref;
    // Nearest-neighbour sampling copies source pixels without blending them, and the fill flag
    // sets points beyond the source to 0.
    cv::warpPolar(matCopy(src), ref, cv::Size(360, 100), cv::Point2f(40, 30), 50.0,
                  cv::INTER_NEAREST | cv::WARP_FILL_OUTLIERS | cv::WARP_POLAR_LINEAR);
    EXPECT_TRUE(sameAs(tgt, ref));
    // Column 0 is the centre; points beyond the source are 0.
    EXPECT_EQ(src.at(40, 30), tgt.at(0, 0));
    // Row 50 of 100 is half a turn, and column 359 of 360 is radius 49.9, so the sample lies near
    // x = -10.
    EXPECT_EQ(0.0f, tgt.at(359, 50)); // radius ~50 to the left: outside the 80 x 60 image

    ImageT2<float> empty;
    imgt::cv::transformLinPolar(src, empty, PointT<double>(10.0, 10.0), 20.0);
    EXPECT_EQ(Rect(0, 0, 80, 60), empty.view());

    ImageT2<float> same(src);
    EXPECT_EQ("srcdata == tgtdata",
              raisedMessage([&] { imgt::cv::transformLinPolar(src, same, PointT<double>(1.0, 1.0), 5.0); }));
}
