/*
 * Checks pixel searches that are steered by a mask image: folding the minimum and maximum of the
 * masked pixels, and stepping from a pixel to the next unmasked one. An image, a mask of the same
 * size and a mask value go in together. The finders restrict the search to a region and keep their
 * result in their own members, while ImageWithMask treats the mask as one linear array and turns
 * directions into index offsets. Failures are checked by exception type and by message text with
 * the source location removed.
 */
#include "imgt/masked.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ThrowText.h"

using imgt::ImageMaskedMax;
using imgt::ImageMaskedMinMax;
using imgt::ImageT2;
using imgt::ImageWithMask;
using imgt::InitValue;
using imgt::MinMax;
using imgt::PointT;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Img16 = ImageT2<unsigned short>;
using Img8 = ImageT2<unsigned char>;
using WithMask = ImageWithMask<unsigned short, unsigned char>;

// 5 x 4 image, pixel (x, y) = 100 + 10 * y + x, and a mask of zeros.
struct Fixture {
    Img16 img{5, 4};
    Img8 mask{5, 4, InitValue<unsigned char>(0, true)};
    Fixture()
    {
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x)
                img.at(x, y) = static_cast<unsigned short>(100 + 10 * y + x);
    }
};

// The roi covers x 1 to 4 and y 0 to 2, so the masked values inside it are 103, 111 and 124. Pixel
// (0, 3), value 130, counts only when Rect::null() asks for the whole image.
TEST(ImgtMasked, FindersFoldOnlyTheMaskedPixelsOfTheRoi)
{
    Fixture f;
    f.mask.at(3, 0) = 1; // first masked pixel: the rest of its row follows
    f.mask.at(1, 1) = 1;
    f.mask.at(4, 2) = 1;
    f.mask.at(0, 3) = 1; // outside the roi below
    ImageMaskedMinMax<unsigned short> mm;
    // findMasked returns the finder itself, so the result can be read from the same expression.
    EXPECT_EQ(&mm, &mm.findMasked(f.img, f.mask, 1, Rect(1, 0, 4, 3)));
    EXPECT_TRUE(mm.found);
    EXPECT_EQ(103, mm.min);
    EXPECT_EQ(124, mm.max);
    ImageMaskedMax<unsigned short> mx;
    mx.findMasked(f.img, f.mask, 1, Rect(1, 0, 4, 3));
    EXPECT_TRUE(mx.found);
    EXPECT_EQ(124, mx.max);
    EXPECT_EQ(MinMax<unsigned short>(103, 130), imgt::findMinMaxMasked(f.img, f.mask, 1, Rect::null()));

    // The region's only masked pixel is its last one.
    Fixture g;
    g.mask.at(4, 3) = 7;
    ImageMaskedMinMax<unsigned short> last;
    last.findMasked(g.img, g.mask, 7, Rect::null());
    EXPECT_TRUE(last.found);
    EXPECT_EQ(134, last.min);
    EXPECT_EQ(134, last.max);
    EXPECT_EQ(PointT<int>(4, 3), ImageMaskedMinMax<unsigned short>::getFirstPixel(g.img, g.mask, 7, g.img.box()));

    // Nothing masked: found stays false, the pair is {0, 0}.
    ImageMaskedMax<unsigned short> none;
    // The 5 is a marker: a search without a hit must leave max as it was, so callers have to look
    // at found first. The roi stops at x = 3 and so misses the masked pixel (4, 3).
    none.max = 5;
    none.findMasked(g.img, g.mask, 7, Rect(0, 0, 4, 4));
    EXPECT_FALSE(none.found);
    EXPECT_EQ(5, none.max);
    // The free function has no found flag, so {0, 0} for no hit looks the same as a region whose
    // masked pixels are all 0.
    EXPECT_EQ(MinMax<unsigned short>(0, 0), imgt::findMinMaxMasked(g.img, g.mask, 3, Rect::null()));
}

TEST(ImgtMasked, MaskOfOtherSizeOrRoiOutside)
{
    Fixture f;
    const Img8 other(5, 3, InitValue<unsigned char>(1, true));
    ImageMaskedMinMax<unsigned short> mm;
    // The roi would fit both images, yet the 5 x 3 mask is refused: whole dimensions are compared,
    // not just the part in use.
    EXPECT_EQ("Img: " + f.img.toStr() + " dims does not equal mask: " + other.toStr(),
              withoutLocation(throwText<std::runtime_error>([&] { mm.findMasked(f.img, other, 1, Rect(0, 0, 1, 1)); })));
    // Columns 3 to 5 are requested, but the last column is 4.
    EXPECT_THROW(mm.findMasked(f.img, f.mask, 1, Rect(3, 0, 3, 1)), std::invalid_argument);
}

TEST(ImgtMasked, MinMaxText)
{
    struct Case {
        MinMax<unsigned short> mm;
        const char* text;
    } cases[] = {{{12, 4095}, "12,4095"}, {{0, 0}, "0,0"}, {{65535, 65535}, "65535,65535"}};
    for (const Case& c : cases) {
        std::ostringstream os;
        os << c.mm << c.mm;
        EXPECT_EQ(std::string(c.text) + c.text, os.str());
    }
    std::ostringstream os;
    // std::hex is sticky and reaches both numbers, whereas std::setw is used up by the first one:
    // 1 is padded to four characters and 2 is not.
    os << std::hex << MinMax<unsigned short>(255, 4095) << ' ' << std::dec << std::setw(4)
       << MinMax<unsigned short>(1, 2);
    EXPECT_EQ("ff,fff    1,2", os.str());
    std::ostringstream os8;
    os8 << MinMax<unsigned char>(65, 66); // numbers, not characters
    EXPECT_EQ("65,66", os8.str());
}

TEST(ImgtMasked, DirectionOffsets)
{
    Img16 img(100, 3);
    const Img8 mask(100, 3, InitValue<unsigned char>(0, true));
    const WithMask wm(img, mask, 0, imgt::ByReference);
    // With rows of 100 pixels, one row down adds 100 and one column right adds 1, so down-right is
    // 101 and up-right is -99. The order runs clockwise from up and must match the numeric values
    // of Direction.
    const int expect[] = {-100, -99, 1, 101, 100, 99, -1, -101};
    ASSERT_EQ(8u, WithMask::getDirections().size());
    for (int d = 0; d < 8; ++d) {
        EXPECT_EQ(d, WithMask::getDirections()[static_cast<std::size_t>(d)]);
        EXPECT_EQ(expect[d], wm.getMaskOffset(static_cast<WithMask::Direction>(d))) << d;
    }
    // 8 is one past the last direction and must throw instead of yielding an offset.
    EXPECT_EQ("Missing case",
              withoutLocation(throwText<std::logic_error>([&] { wm.getMaskOffset(static_cast<WithMask::Direction>(8)); })));
}

TEST(ImgtMasked, NextUnmaskedWalksLinearPositions)
{
    Img16 img(100, 100);
    Img8 mask(100, 100, InitValue<unsigned char>(0, true));
    mask.at(99, 0) = 1;
    // The mask is held by reference, so the write to (0, 1) further down is seen by this object.
    const WithMask wm(img, mask, 1, imgt::ByReference);
    // Past the last column the walk continues in the next row.
    EXPECT_EQ(PointT<int>(0, 1), wm.getNextUnmaskedInDirectionFaster(PointT<int>(99, 0), WithMask::Right));
    // Position 0 - 100 lies before the array; (-1, -1) is the answer for nothing found.
    EXPECT_EQ(PointT<int>(-1, -1), wm.getNextUnmaskedInDirectionFaster(PointT<int>(0, 0), WithMask::Up));
    // Masked pixels on the way are skipped; the start itself is not examined.
    mask.at(0, 1) = 1;
    // The walk goes 98, 99, 100, 101: the first two steps land on masked pixels, and 101 is (1,
    // 1).
    EXPECT_EQ(PointT<int>(1, 1), wm.getNextUnmaskedInDirectionFaster(PointT<int>(98, 0), WithMask::Right));
    EXPECT_EQ(PointT<int>(99, 1), wm.getNextUnmaskedInDirectionFaster(PointT<int>(99, 0), WithMask::Down));
    Img8 all(4, 4, InitValue<unsigned char>(1, true));
    Img16 img4(4, 4);
    const WithMask masked(img4, all, 1, imgt::ByReference);
    for (auto d : WithMask::getDirections())
        EXPECT_EQ(PointT<int>(-1, -1), masked.getNextUnmaskedInDirectionFaster(PointT<int>(1, 1), d)) << d;
    all.at(3, 3) = 0;
    // Width 4 makes the offset 5, so the walk from position 5 passes masked 10 and reaches 15,
    // which is (3, 3).
    EXPECT_EQ(PointT<int>(3, 3), masked.getNextUnmaskedInDirectionFaster(PointT<int>(1, 1), WithMask::DownRight));

    // One pixel wide: a diagonal step does not move and finds nothing.
    Img8 column(1, 5, InitValue<unsigned char>(1, true));
    Img16 img1(1, 5);
    const WithMask narrow(img1, column, 1, imgt::ByReference);
    // Up-right is 1 - width = 0 here. Without an exit for a zero offset the walk would stay on the
    // same masked pixel forever.
    EXPECT_EQ(PointT<int>(-1, -1), narrow.getNextUnmaskedInDirectionFaster(PointT<int>(0, 2), WithMask::UpRight));
}

TEST(ImgtMasked, ImageWithMaskTakesImagesByKind)
{
    Img16 img(3, 2, InitValue<unsigned short>(5, true));
    const Img8 mask(3, 2, InitValue<unsigned char>(0, true));
    WithMask shared(img, mask, 0, imgt::ByReference);
    WithMask copied(img, mask, 0, imgt::Copy);
    // Writing after construction tells the two kinds apart: the reference sees 9, the copy keeps
    // 5.
    img.at(0, 0) = 9;
    EXPECT_EQ(9, shared.image.at(0, 0));
    EXPECT_EQ(5, copied.image.at(0, 0));
    EXPECT_EQ(0, copied.maskValue);
}

} // namespace
