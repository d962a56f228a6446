/*
 * Checks the overloads of assign: from supplied pixels, from a size and a fill value, from a
 * region of another image, and from a whole image. Each test gives an image known content,
 * assigns, and then reads pixels, row length and view. Writing through one side and reading the
 * other tells shared storage from copied storage. Refused calls must throw and leave the earlier
 * content in place.
 */
#include "imgt/imageT2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ThrowText.h"

using imgt::CopyKind;
using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Img16 = ImageT2<unsigned short>;

// Each pixel encodes its own position: 303 can only come from (3, 3), as long as the width stays
// within 100.
Img16 makePattern(int w, int h)
{
    Img16 img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(100 * y + x);
    return img;
}

} // namespace

TEST(ImgtAssign, SuppliedPixelsByKind)
{
    std::vector<unsigned short> buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

    Img16 copied(2, 2);
    // Values other than the defaults, so that the checks below show assign resetting them.
    copied.attrib().pixelUm = 20;
    copied.attrib().pixelMax = 4095;
    copied.assign(buf.data(), 4, 3, imgt::Copy);
    EXPECT_EQ(0, copied.attrib().pixelUm);
    EXPECT_EQ(65535, copied.attrib().pixelMax);
    EXPECT_EQ(4u, copied.dataRowLength());
    EXPECT_EQ(Rect(0, 0, 4, 3), copied.view());
    // With rows of 4, element 5 is pixel (1, 1). The copy must keep the old 6.
    buf[5] = 99;
    EXPECT_EQ(6, copied.at(1, 1));

    {
        Img16 byRef;
        byRef.assign(buf.data(), 4, 3, imgt::ByReference);
        byRef.at(0, 0) = 42;
        EXPECT_EQ(42, buf[0]);
    }
    EXPECT_EQ(42, buf[0]); // still ours

    // Adopting into a default image has no guard; the image frees the array.
    Img16 adopted;
    adopted.assign(new unsigned short[6](), 3, 2, imgt::Adopt);
    EXPECT_EQ(3, adopted.w());

    // Adopting a separate array into an owning image is fine; one that shared the
    // former block keeps it.
    Img16 owner = makePattern(3, 3);
    const Img16 sharer(owner);
    owner.assign(new unsigned short[4](), 2, 2, imgt::Adopt);
    EXPECT_EQ(202, sharer.at(2, 2));
    EXPECT_EQ(2, owner.w());

    Img16 empty = makePattern(2, 2);
    // Null pixels are accepted with a 0 by 0 size; the next test shows them refused with 2 by 2.
    empty.assign(nullptr, 0, 0, imgt::ByReference);
    EXPECT_TRUE(empty.isDataNull());
    EXPECT_EQ(Rect(), empty.view());
}

TEST(ImgtAssign, AdoptingOwnPixelsIsRefused)
{
    Img16 img = makePattern(4, 4);
    unsigned short* own = img.buffer().data();
    const std::string msg = "Given data coinsides with self-owned data, cannot assign as own.";
    // Two elements before the array, formed without pointer arithmetic outside it.
    auto* before = reinterpret_cast<unsigned short*>(reinterpret_cast<std::uintptr_t>(own) - 2 * sizeof(unsigned short));
    // The image holds elements 0 to 15 and each candidate spans 4: 0 to 3, 5 to 8, and -2 to 1.
    // The last starts outside, so comparing only the start pointer with the block would miss it.
    for (unsigned short* p : {own, own + 5, before}) { // at, inside, and ending inside
        const std::string text = withoutLocation(throwText<std::runtime_error>([&] { img.assign(p, 2, 2, imgt::Adopt); }));
        EXPECT_NE(std::string::npos, text.find(msg)) << text;
        EXPECT_EQ(0u, text.find("Fails: [")) << text;
    }
    // The same pointer and the last pixel show that the refusals neither replaced nor altered the
    // block.
    EXPECT_EQ(own, img.buffer().data());
    EXPECT_EQ(303, img.at(3, 3));

    // Bad sizes and null pixels change nothing either.
    EXPECT_THROW(img.assign(nullptr, 2, 2, imgt::ByReference), std::invalid_argument);
    EXPECT_THROW(img.assign(own, -1, 2, imgt::ByReference), std::invalid_argument);
    EXPECT_THROW(img.assign(-1, 2, InitValue<unsigned short>()), std::invalid_argument);
    EXPECT_EQ(own, img.buffer().data());
}

TEST(ImgtAssign, NewAndCopiedContent)
{
    Img16 img = makePattern(2, 2);
    img.assign(3, 2, InitValue<unsigned short>(7, true));
    EXPECT_EQ(3u, img.dataRowLength());
    for (unsigned short v : img)
        EXPECT_EQ(7, v);

    Img16 src = makePattern(4, 4);
    src.attrib().pixelUm = 12.5;
    src.attrib().pixelMax = 4095;
    Img16 part;
    // The region starts at (1, 1), so its first pixel is 101 and its last, from (2, 2), is 202. A
    // row length of 2 shows that the rows were packed and the source's stride of 4 was not kept.
    part.assign(src, Rect(1, 1, 2, 2));
    EXPECT_EQ(Rect(0, 0, 2, 2), part.view());
    EXPECT_EQ(2u, part.dataRowLength());
    EXPECT_EQ(101, part.at(0, 0));
    EXPECT_EQ(202, part.at(1, 1));
    EXPECT_EQ(12.5, part.attrib().pixelUm);
    EXPECT_EQ(4095, part.attrib().pixelMax);
    part.at(0, 0) = 1;
    EXPECT_EQ(101, src.at(1, 1));
    // Columns and rows 3 to 4 reach past a 4 by 4 image. The 1 written above must survive the
    // throw.
    EXPECT_THROW(part.assign(src, Rect(3, 3, 2, 2)), std::out_of_range);
    EXPECT_EQ(1, part.at(0, 0));

    // A copy of its own region.
    src.assign(src, Rect(2, 2, 2, 2));
    EXPECT_EQ(Rect(0, 0, 2, 2), src.view());
    // This was (3, 3) before the call, so the pixels must be read before the old block is
    // released.
    EXPECT_EQ(303, src.at(1, 1));
}

TEST(ImgtAssign, OtherImageByKind)
{
    Img16 src = makePattern(3, 3);
    // The view is now 2 by 2 over rows still 3 long, which lets the row length below tell a packed
    // copy from shared storage.
    src.cropView(Rect(1, 1, 2, 2));
    // Compared relative to this count, so the check needs only the one reference that ref adds.
    const int before = src.buffer().shared_.useCount();

    Img16 ref;
    ref.assign(src, imgt::ByReference);
    EXPECT_EQ(before + 1, src.buffer().shared_.useCount());
    ref.at(0, 0) = 9;
    EXPECT_EQ(9, src.at(0, 0));

    Img16 copy;
    copy.assign(src, imgt::Copy);
    EXPECT_EQ(2u, copy.dataRowLength());
    EXPECT_EQ(202, copy.at(1, 1));
    copy.at(1, 1) = 1;
    EXPECT_EQ(202, src.at(1, 1));

    std::vector<unsigned short> outside = {1, 2};
    Img16 wrapped(outside.data(), 2, 1, imgt::ByReference);
    Img16 adopter;
    adopter.assign(wrapped, imgt::Adopt);
    EXPECT_TRUE(wrapped.buffer().shared_->owns);
    // Must happen before the images are destroyed; with the flag left on, the vector's array would
    // be freed by an image and again by the vector.
    wrapped.buffer().shared_->owns = false; // the vector keeps its storage in this test
}
