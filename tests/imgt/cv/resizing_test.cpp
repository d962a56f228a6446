/*
 * Checks pyrDown and resize with a target image, mostly against the same OpenCV call on a separate
 * copy. pyrDown gives the target a new block of the reduced size, while resize writes a rectangle
 * at a position and enlarges the target just as far as that rectangle needs. Much of the checking
 * therefore concerns pixels that must stay as they were, blocks that are shared or replaced, and
 * calls that must fail or return before the target changes.
 */
#include "imgt/cv/opencv/resizing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <type_traits>

#include "CvTestUtil.h"
#include "imgt/cv/opencv2/adapters.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointT;
using imgt::Rect;
using imgt::Size;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;
using imgt::test::throwsCv;

namespace {

// Which pyrDown overload a call picks: the in-place and source-to-target forms
// return void, the returning one an image.
template <typename Img>
constexpr bool pyrDownReturnsImage = !std::is_void_v<decltype(imgt::cv::pyrDown(std::declval<Img>(), Size{}))>;

// The two overloads take the same arguments and differ in the constness of the image, so adding or
// dropping const at a call changes whether the image itself is reduced or a new one is returned.
static_assert(!pyrDownReturnsImage<ImageT2<unsigned short>&>, "modifiable image: in-place form");
static_assert(pyrDownReturnsImage<const ImageT2<unsigned short>&>, "constant image: returning form");

} // namespace

TEST(ImgtCvPyrDown, SizesAttributesAndPixels)
{
    // Source size, size passed to the call, and output size expected.
    struct Case {
        int w, h;
        Size size;
        int outW, outH;
    };
    // The size passed is an extent still to be halved, not the output size: 102 x 62 gives 51 x
    // 31. With 0 x 0 the source's own size is halved and rounded down, so 101 gives 50, where the
    // returning form leaves it to OpenCV and gets 51.
    const Case cases[] = {{100, 60, {0, 0}, 50, 30}, {101, 61, {0, 0}, 50, 30}, {101, 61, {102, 62}, 51, 31}};
    for (const Case& c : cases) {
        ImageT2<unsigned short> src = patterned<unsigned short>(c.w, c.h, 0, 4095);
        src.attrib().pixelUm = 75;
        src.attrib().pixelMax = 4095;
        ImageT2<unsigned short> tgt(3, 3, InitValue<unsigned short>(1, true));
        // Shares the target's first block, to show later that the call did not write into it.
        const ImageT2<unsigned short> oldTgt(tgt);
        imgt::cv::pyrDown(src, tgt, c.size);
        EXPECT_EQ(Rect(0, 0, c.outW, c.outH), tgt.view()) << c.w;
        EXPECT_EQ(150, tgt.attrib().pixelUm);
        EXPECT_EQ(4095, tgt.attrib().pixelMax);
        EXPECT_EQ(1, oldTgt.at(0, 0)); // fresh block; the old one is untouched

        cv::Mat ref;
        // The output size is spelled out because OpenCV's own default would round 101 up to 51.
        cv::pyrDown(matCopy(src), ref, cv::Size(c.outW, c.outH));
        EXPECT_TRUE(sameAs(tgt, ref));
    }
}

TEST(ImgtCvPyrDown, InPlaceAndErrors)
{
    ImageT2<float> img = patterned<float>(40, 20, -1, 1);
    img.attrib().pixelUm = 50;
    const ImageT2<float> before(img);
    cv::Mat ref;
    cv::pyrDown(matCopy(img), ref, cv::Size(20, 10));

    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::pyrDown(before, img, Size{0, 0}); }));
    // Source and target may not share pixels here, not even as the same image; reducing in place
    // has its own overload.
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::pyrDown(img, img, Size{0, 0}); }));
    imgt::cv::pyrDown(img, Size{0, 0});
    EXPECT_TRUE(sameAs(img, ref));
    // The in-place form leaves the pixel size alone, unlike the form with a target, which doubles
    // it.
    EXPECT_EQ(50, img.attrib().pixelUm);
    EXPECT_EQ(Rect(0, 0, 40, 20), before.view()); // a sharer keeps the old pixels

    // An empty source leaves the target alone.
    ImageT2<float> tgt(2, 2, InitValue<float>(3, true));
    imgt::cv::pyrDown(ImageT2<float>(), tgt, Size{0, 0});
    EXPECT_EQ(Rect(0, 0, 2, 2), tgt.view());
    // A negative size is refused with a standard exception before OpenCV is asked.
    EXPECT_THROW(imgt::cv::pyrDown(patterned<float>(8, 8), tgt, Size{-4, 8}), std::invalid_argument);
}

TEST(ImgtCvResize, IntoEmptyTargetAtPosition)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(40, 20, 1, 4095);
    ImageT2<unsigned short> tgt;
    // The factors turn 40 x 20 into 20 x 10. Placed at (10, 5), that rectangle ends at 30 x 15,
    // which becomes the size of the empty target.
    imgt::cv::resize(src, tgt, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(10, 5), 0.5, 0.5);
    ASSERT_EQ(Rect(0, 0, 30, 15), tgt.view());
    cv::Mat ref;
    cv::resize(matCopy(src), ref, cv::Size(20, 10), 0, 0, cv::INTER_LINEAR);
    EXPECT_TRUE(sameAs(ImageT2<unsigned short>(tgt, Rect(10, 5, 20, 10)), ref));
    int nonZeroOutside = 0;
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 30; ++x)
            if (!Rect(10, 5, 20, 10).containsInExternalCoords(PointT<int>(x, y)) && tgt.at(x, y) != 0)
                ++nonZeroOutside;
    // The strip left of and above the rectangle was never given a value by the caller, so the call
    // has to clear it.
    EXPECT_EQ(0, nonZeroOutside);
}

TEST(ImgtCvResize, TargetGrowsButNeverShrinks)
{
    const ImageT2<unsigned char> src = patterned<unsigned char>(20, 20, 1, 255);
    // Wide enough but too low: grows in height only and keeps its right-hand columns.
    ImageT2<unsigned char> tgt(50, 8, InitValue<unsigned char>(7, true));
    // The 10 x 10 region placed at (2, 3) needs 12 x 13 pixels. The width of 50 suffices and
    // stays, and the height grows from 8 to 13.
    imgt::cv::resize(src, tgt, imgt::cv::INTERP_NEAREST, Rect(0, 0, 10, 10), PointT<int>(2, 3), 1.0, 1.0);
    ASSERT_EQ(Rect(0, 0, 50, 13), tgt.view());
    // The old last row survives the move to a larger block, while the rows added below it start at
    // 0.
    EXPECT_EQ(7, tgt.at(49, 7));
    EXPECT_EQ(0, tgt.at(49, 12));
    EXPECT_EQ(7, tgt.at(1, 3));
    EXPECT_EQ(src.at(0, 0), tgt.at(2, 3));
    // The region's last pixel (9, 9) lands at (2 + 9, 3 + 9).
    EXPECT_EQ(src.at(9, 9), tgt.at(11, 12));

    // Large enough: only the rectangle changes, in the target's own block.
    ImageT2<unsigned char> big(30, 30, InitValue<unsigned char>(9, true));
    const ImageT2<unsigned char> sharer(big);
    // 20 * 0.25 = 5, so the rectangle covers x 1 to 5 and y 2 to 6. The three pixels checked below
    // touch it on the left, on the right and underneath.
    imgt::cv::resize(src, big, imgt::cv::INTERP_AREA, Rect::null(), PointT<int>(1, 2), 0.25, 0.25);
    EXPECT_EQ(sharer.origin(), big.origin());
    cv::Mat ref;
    cv::resize(matCopy(src), ref, cv::Size(5, 5), 0, 0, cv::INTER_AREA);
    EXPECT_TRUE(sameAs(ImageT2<unsigned char>(big, Rect(1, 2, 5, 5)), ref));
    EXPECT_EQ(9, big.at(0, 2));
    EXPECT_EQ(9, big.at(6, 2));
    EXPECT_EQ(9, big.at(1, 7));

    // Factors not both above 0: the rectangle takes the target's view size at pos.
    ImageT2<unsigned char> sized(10, 10, InitValue<unsigned char>(9, true));
    // One factor of 0 is enough to drop both: 0.5 is ignored, and the 10 x 10 of the target is
    // placed at x = 4, which widens the target to 14.
    imgt::cv::resize(src, sized, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(4, 0), 0.5, 0.0);
    EXPECT_EQ(Rect(0, 0, 14, 10), sized.view());
    cv::resize(matCopy(src), ref, cv::Size(10, 10), 0, 0, cv::INTER_LINEAR);
    EXPECT_TRUE(sameAs(ImageT2<unsigned char>(sized, Rect(4, 0, 10, 10)), ref));
}

TEST(ImgtCvResize, Errors)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(40, 20);
    ImageT2<unsigned short> shallow(src, Rect(0, 0, 10, 10));
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] {
                  imgt::cv::resize(src, shallow, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(0, 0), 1, 1);
              }));

    ImageT2<unsigned short> tgt;
    EXPECT_TRUE(throwsCv([&] {
        imgt::cv::resize(src, tgt, static_cast<imgt::cv::Interpolation>(7), Rect::null(), PointT<int>(0, 0), 0.5,
                         0.5);
    }));
    // A source region outside the source fails in OpenCV before the target changes.
    ImageT2<unsigned short> kept(4, 4, InitValue<unsigned short>(2, true));
    // The region would end at x = 30 + 20 = 50, beyond the source's 40 columns.
    EXPECT_TRUE(throwsCv([&] {
        imgt::cv::resize(src, kept, imgt::cv::INTERP_LINEAR, Rect(30, 0, 20, 10), PointT<int>(0, 0), 1, 1);
    }));
    EXPECT_EQ(Rect(0, 0, 4, 4), kept.view());

    ImageT2<unsigned int> u32;
    ImageT2<unsigned int> u32Tgt;
    // Both images are empty, yet the call fails: the type is checked before the early return for
    // an empty source.
    EXPECT_EQ("no such cv-type as T", raisedMessage([&] {
                  imgt::cv::resize(u32, u32Tgt, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(0, 0), 1, 1);
              }));
    ImageT2<unsigned long long> u64(3, 3);
    ImageT2<unsigned long long> u64Tgt;
    EXPECT_EQ("no such cv-type as T", raisedMessage([&] {
                  imgt::cv::resize(u64, u64Tgt, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(0, 0), 1, 1);
              }));

    // An empty source leaves the target alone.
    ImageT2<unsigned short> untouched(2, 2, InitValue<unsigned short>(5, true));
    imgt::cv::resize(ImageT2<unsigned short>(), untouched, imgt::cv::INTERP_LINEAR, Rect::null(), PointT<int>(3, 3),
                     2, 2);
    EXPECT_EQ(Rect(0, 0, 2, 2), untouched.view());
}

TEST(ImgtCvResize, SameImageAsSourceAndTargetSurvivesGrowth)
{
    ImageT2<unsigned char> img = patterned<unsigned char>(10, 10, 1, 255);
    // An independent copy, needed because the call changes img itself.
    const ImageT2<unsigned char> copy = img.cloneView();
    // The target grows (a new block) while its own old pixels are the source.
    imgt::cv::resize(img, img, imgt::cv::INTERP_NEAREST, Rect::null(), PointT<int>(10, 0), 1.0, 1.0);
    // The unscaled picture is put directly to the right of itself: 10 + 10 = 20 columns.
    ASSERT_EQ(Rect(0, 0, 20, 10), img.view());
    cv::Mat ref = matCopy(copy);
    EXPECT_TRUE(sameAs(ImageT2<unsigned char>(img, Rect(10, 0, 10, 10)), ref));
    // The left half shows that the old pixels were carried into the new block, the right half that
    // they were still readable as the source after the growth.
    EXPECT_TRUE(sameAs(ImageT2<unsigned char>(img, Rect(0, 0, 10, 10)), ref));
}
