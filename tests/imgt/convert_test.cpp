/*
 * Covers moving pixels between images: conversion to another type, copying into a target that may
 * grow, copying with an explicit row pitch, preparing a source for in-place operations, and
 * filling. Most tests start from a pattern whose value tells its own coordinates, so an expected
 * number shows which source pixel arrived. Since copies of an image share its pixel block, several
 * tests keep a second image on the same block to tell writing in place from replacing the block.
 * Refused calls are followed by checks that the target kept its size or pixels.
 */
#include "imgt/imageT2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ThrowText.h"
#include "imgt/pixelT.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointT;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Img8 = ImageT2<unsigned char>;
using Img16 = ImageT2<unsigned short>;
using ImgF = ImageT2<float>;

// The value reads as row and column digits while w is at most 10: (4, 1) holds 14. Values above
// the range of T would be cut by the cast, but the largest 8-bit pattern used here ends at 44.
template <typename T = unsigned short>
ImageT2<T> makePattern(int w, int h)
{
    ImageT2<T> img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<T>(10 * y + x);
    return img;
}

} // namespace

TEST(ImgtConvert, ConvertMakesACompactImageOfTheView)
{
    Img16 src = makePattern(10, 3);
    src.attrib().pixelUm = 20;
    src.cropView(Rect(4, 1, 3, 2));
    // The result holds just the view: the row length shrinks from 10 to 3 and pixelUm is not
    // carried over. Its pixel (2, 1) is the source's (6, 2), hence 26.
    const ImgF f = src.convert<float>();
    EXPECT_EQ(Rect(0, 0, 3, 2), f.view());
    EXPECT_EQ(3u, f.dataRowLength());
    EXPECT_EQ(0, f.attrib().pixelUm);
    EXPECT_EQ(14.0f, f.at(0, 0));
    EXPECT_EQ(26.0f, f.at(2, 1));

    ImgF g(3, 1);
    g.at(0, 0) = -1.0f;
    g.at(1, 0) = 2.5f;
    g.at(2, 0) = 1e6f;
    // Conversion saturates at both ends and rounds to the nearest value, with 2.5 going up to 3.
    const Img16 s = g.convert<unsigned short>();
    EXPECT_EQ(0, s.at(0, 0));
    EXPECT_EQ(3, s.at(1, 0));
    EXPECT_EQ(65535, s.at(2, 0));

    EXPECT_TRUE(Img16().convert<float>().isEmpty());
}

TEST(ImgtConvert, AssignConvertReplacesTheBlock)
{
    ImgF src(4, 4);
    int i = 0;
    // Pixel i in row order becomes 30 * i - 100. The region's corners (1, 1) and (2, 2) are i = 5
    // and i = 10, so they give 50 and 200; the other two are overwritten to force saturation.
    for (float& v : src)
        v = static_cast<float>(i++) * 30.0f - 100.0f;
    src.at(2, 1) = 1000.0f;
    src.at(1, 2) = -3.0f;
    Img8 img(3, 3, InitValue<unsigned char>(1, true));
    // Shares the block of img. That it still reads 1 afterwards shows that assignConvert took a
    // new block instead of writing into the old one.
    const Img8 former(img);
    img.assignConvert(src, Rect(1, 1, 2, 2));
    EXPECT_EQ(Rect(0, 0, 2, 2), img.view());
    EXPECT_EQ(50, img.at(0, 0));  // 5 * 30 - 100
    EXPECT_EQ(255, img.at(1, 0));
    EXPECT_EQ(0, img.at(0, 1));
    EXPECT_EQ(200, img.at(1, 1));
    EXPECT_EQ(1, former.at(2, 2));

    // Its own pixels, converted to its own type.
    Img16 self = makePattern(3, 2);
    self.cropView(Rect(1, 0, 2, 2));
    // Source and target are the same object, so the old pixels must stay alive until the new block
    // is filled. The row length drops from 3 to 2.
    self.assignConvert(self);
    EXPECT_EQ(2u, self.dataRowLength());
    EXPECT_EQ(12, self.at(1, 1));

    // The region ends at 5 in a 4 x 4 source; it is refused before the target is replaced, which
    // therefore stays 2 wide.
    EXPECT_THROW(img.assignConvert(src, Rect(3, 3, 2, 2)), std::out_of_range);
    EXPECT_EQ(2, img.w());
}

TEST(ImgtConvert, SameTypeCopyToGrowsTheTarget)
{
    const Img16 src = makePattern(5, 5);
    Img16 tgt(4, 4, InitValue<unsigned short>(7, true));
    // The target grows to 3 + 3 = 6 in both directions. Old pixels keep their 7, the copied region
    // starts at (3, 3), and cells that are neither old nor copied become 0.
    src.copyTo(tgt, PointT<int>(3, 3), Rect(2, 2, 3, 3));
    EXPECT_EQ(6, tgt.w());
    EXPECT_EQ(6, tgt.h());
    EXPECT_EQ(7, tgt.at(3, 2));
    EXPECT_EQ(7, tgt.at(0, 0));
    EXPECT_EQ(22, tgt.at(3, 3));
    EXPECT_EQ(44, tgt.at(5, 5));
    EXPECT_EQ(0, tgt.at(5, 0));
    EXPECT_EQ(0, tgt.at(0, 5));

    Img8 small;
    makePattern<unsigned char>(3, 3).copyTo(small, Rect(1, 1, 2, 2));
    EXPECT_EQ(11, small.at(0, 0));
    EXPECT_EQ(2, small.w());
}

TEST(ImgtConvert, ConvertingCopyTo)
{
    ImgF src(4, 3, InitValue<float>(300.5f, true));
    src.at(0, 0) = -5.0f;
    Img16 tgt;
    // The size follows from position plus source: 2 + 4 = 6 by 1 + 3 = 4. The value 300.5 rounds
    // to 301 here and saturates to 255 in the 8-bit target below.
    src.copyTo(tgt, PointT<int>(2, 1));
    EXPECT_EQ(6, tgt.w());
    EXPECT_EQ(4, tgt.h());
    EXPECT_EQ(0, tgt.at(0, 0));
    EXPECT_EQ(0, tgt.at(2, 1)); // -5 saturated
    EXPECT_EQ(301, tgt.at(5, 3));
    Img8 bytes;
    src.copyTo(bytes, PointT<int>(0, 0), Rect(1, 1, 1, 1));
    EXPECT_EQ(255, bytes.at(0, 0));

    // An empty source leaves the target alone wherever it goes.
    Img16 untouched(2, 2, InitValue<unsigned short>(3, true));
    ImgF().copyTo(untouched, PointT<int>(9, 9));
    EXPECT_EQ(2, untouched.w());

    // Memory shared with the target: refused, target unchanged.
    ImgF floats(2, 2, InitValue<float>(1.0f, true));
    // Four floats take 16 bytes, the same as 4 x 2 shorts. Columns 2 and 3 of row 1 are shorts 6
    // and 7, that is bytes 12 to 15, which belong to the float at (1, 1).
    Img16 alias(reinterpret_cast<unsigned short*>(floats.buffer().data()), 4, 2, imgt::ByReference);
    alias.cropView(Rect(2, 1, 2, 1)); // only the last float's bytes
    const float before = floats.at(1, 1);
    EXPECT_EQ("Src and tgt datas overlap, but different types expected.",
              withoutLocation(throwText<std::runtime_error>([&] { floats.copyTo(alias, PointT<int>(0, 0)); })));
    EXPECT_EQ(before, floats.at(1, 1));

    EXPECT_THROW(src.copyTo(tgt, PointT<int>(0, 0), Rect(3, 0, 2, 1)), std::out_of_range);
    EXPECT_THROW(src.copyTo(tgt, PointT<int>(-1, 0)), std::out_of_range);
    EXPECT_EQ(6, tgt.w());
}

TEST(ImgtConvert, CopyWithPitch)
{
    const Img8 src = makePattern<unsigned char>(3, 2);
    Img8 tgt(5, 4, InitValue<unsigned char>(99, true));
    // Rows are laid out 3 elements apart in the buffer, whatever the target's own row length of 5.
    // The second row thus starts at element 3, and element 6 is the first left untouched.
    imgt::copyToWithWidthT2(src, tgt, 3, PointT<int>(0, 0));
    const unsigned char* d = tgt.buffer().data();
    EXPECT_EQ((std::vector<unsigned char>{0, 1, 2, 10, 11, 12, 99}), std::vector<unsigned char>(d, d + 7));

    EXPECT_EQ("Fails: [(int)wTgt >= src.w()] Invalid: 2 < 3",
              withoutLocation(throwText<std::out_of_range>([&] { imgt::copyToWithWidthT2(src, tgt, 2, PointT<int>(0, 0)); })));
    // The corner after rb is inclusive: 3 + 3 - 1 = 5 and 3 + 2 - 1 = 4, while the last pixel of
    // the 5 x 4 target is (4, 3).
    EXPECT_EQ("Fails: [tgt.contains(tgtRect)] invalid tgtRect: xy:(3,3), wh:(3,2), rb:(5,4)",
              withoutLocation(throwText<std::out_of_range>([&] { imgt::copyToWithWidthT2(src, tgt, 3, PointT<int>(3, 3)); })));
    Img8 narrowed(tgt);
    narrowed.cropView(Rect(0, 0, 4, 4));
    EXPECT_EQ("Fails: [tgt.isViewFull()] Tgt view unsupported.",
              withoutLocation(throwText<std::logic_error>([&] { imgt::copyToWithWidthT2(src, narrowed, 3, PointT<int>(0, 0)); })));
    EXPECT_EQ(99, d[7]);
}

TEST(ImgtConvert, PrepareSinglePixelOpCopiesOnlyWhenAForwardWriteWouldClobber)
{
    ImgF img = makePattern<float>(6, 6);
    Rect srcRoi;
    // Source (1, 1) goes to (2, 2), which is itself read later for (3, 3). A forward pass would
    // read its own output, so a separate copy comes back and srcRoi is rebased to (0, 0).
    const ImgF shifted = img.prepareSinglePixelOp(Rect(1, 1, 4, 4), img, PointT<int>(2, 2), srcRoi, "filter.cpp", 7);
    EXPECT_EQ(Rect(0, 0, 4, 4), srcRoi);
    EXPECT_NE(img.buffer().data(), shifted.buffer().data());
    EXPECT_EQ(11.0f, shifted.at(0, 0));
    EXPECT_EQ(6, img.w());

    // Here each write lands up and left of its source pixel, which has been read by then, so the
    // same buffer is returned and srcRoi stays in image coordinates.
    const ImgF inPlace = img.prepareSinglePixelOp(Rect(1, 1, 4, 4), img, PointT<int>(0, 0), srcRoi, "filter.cpp", 7);
    EXPECT_EQ(Rect(1, 1, 4, 4), srcRoi);
    EXPECT_EQ(img.buffer().data(), inPlace.buffer().data());

    // A target that is a sub-view of the source: the shallow overlap test misses it.
    ImgF inner(img, Rect(2, 2, 4, 4));
    img.prepareSinglePixelOp(Rect(0, 0, 4, 4), inner, PointT<int>(0, 0), srcRoi, "filter.cpp", 7);
    EXPECT_EQ(Rect(0, 0, 4, 4), srcRoi);

    Img16 empty;
    // An empty target is sized to position plus region, 2 + 4 = 6 by 3 + 4 = 7, and starts out as
    // zeros.
    makePattern<unsigned char>(5, 5).prepareSinglePixelOp(Rect(0, 0, 4, 4), empty, PointT<int>(2, 3), srcRoi, "f", 1);
    EXPECT_EQ(6, empty.w());
    EXPECT_EQ(7, empty.h());
    EXPECT_EQ(0, empty.at(5, 6));

    // The file name and line number passed in are those of the calling operation, and they end up
    // in the message of a refused region.
    const std::string text = throwText<std::runtime_error>(
        [&] { img.prepareSinglePixelOp(Rect(4, 4, 4, 4), empty, PointT<int>(0, 0), srcRoi, "filter.cpp", 77); });
    EXPECT_NE(std::string::npos, text.find(" [filter.cpp: 77]")) << text;
}

TEST(ImgtConvert, FillViewsAndRegions)
{
    Img16 img(4, 4, InitValue<unsigned short>(1, true));
    Img16 view(img, Rect(1, 1, 2, 2));
    view.fill(7);
    int sevens = 0;
    for (unsigned short v : img)
        sevens += v == 7;
    EXPECT_EQ(4, sevens);
    EXPECT_EQ(1, img.at(3, 1));

    // A null rectangle stands for the whole view, and the image itself is returned so that calls
    // can be chained.
    EXPECT_EQ(&img, &img.fill(9, Rect::null()));
    for (unsigned short v : img)
        EXPECT_EQ(9, v);
    img.fill(5, Rect(0, 3, 4, 1));
    EXPECT_EQ(5, img.at(3, 3));
    EXPECT_EQ(9, img.at(3, 2));
    EXPECT_THROW(img.fill(0, Rect(3, 3, 2, 1)), std::out_of_range);
    EXPECT_EQ(9, img.at(3, 2));

    // Rows longer than any block the fill works in, gapped and whole.
    ImgF wide(3100, 3, InitValue<float>(1.0f, true));
    ImgF inner(wide, Rect(50, 1, 3001, 2));
    inner.fill(-2.5f);
    int changed = 0;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3100; ++x) {
            // The filled columns run from 50 to 3050, so two rows make 2 * 3001 = 6002 changed
            // pixels.
            const bool in = y >= 1 && x >= 50 && x < 3051;
            EXPECT_EQ(in ? -2.5f : 1.0f, wide.at(x, y)) << x << ", " << y;
            changed += in;
        }
    EXPECT_EQ(6002, changed);
    wide.fill(4.0f);
    for (float v : wide)
        ASSERT_EQ(4.0f, v);
}

TEST(ImgtConvert, PointsOfPixels)
{
    using Px = imgt::PixelT<float, int>;
    EXPECT_TRUE(imgt::convertToPointVector(std::vector<Px>()).empty());
    // Only the positions survive, in the same order and with negative coordinates kept; the pixel
    // values are dropped.
    const std::vector<PointT<int>> pts = imgt::convertToPointVector(std::vector<Px>{Px(1.5f, {3, 4}), Px(0, {-1, 2})});
    EXPECT_EQ((std::vector<PointT<int>>{{3, 4}, {-1, 2}}), pts);
}
