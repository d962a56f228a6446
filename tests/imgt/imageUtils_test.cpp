/*
 * Checks the free functions that work on ImageT2 views, namely drawing a box, mirroring rows and
 * packing a view to the start of its block, and the type-erased image reference. Most of the pixel
 * tests place a view inside a larger image, so that a function mixing up view and block
 * coordinates is caught by pixels outside the view. Failures come in two forms: drawBox throws,
 * which throwText catches, while the type-erased reference reports through the mechanism read by
 * raisedMessage.
 */
#include "imgt/imageUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "RaiseText.h"
#include "ThrowText.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Img16 = ImageT2<unsigned short>;
using Img8 = ImageT2<unsigned char>;

// w x h image whose pixel (x, y) is 10 * y + x.
Img16 ramp(int w, int h)
{
    // Values are unique while w is at most 10, and a value reads as its position: 21 is row 2,
    // column 1.
    Img16 img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(10 * y + x);
    return img;
}

TEST(ImgtImageUtils, DrawBoxOutlinesTheRect)
{
    struct Case {
        Rect r;
        const char* rows; // the 5 x 4 view after drawing, row by row
    } cases[] = {
        {Rect(1, 1, 1, 1), ".....|.#...|.....|....."},
        {Rect(1, 1, 2, 2), ".....|.##..|.##..|....."},
        {Rect(2, 0, 3, 1), "..###|.....|.....|....."},
        {Rect(0, 0, 5, 4), "#####|#...#|#...#|#####"},
    };
    for (const Case& c : cases) {
        // The 5 x 4 view sits inside a 7 x 6 image with a one-pixel border. The sum further down
        // covers the border rows 0 and 5, directly above and below the view.
        Img8 full(7, 6, InitValue<unsigned char>(0, true));
        Img8 view(full, Rect(1, 1, 5, 4));
        imgt::drawBox(view, c.r, static_cast<unsigned char>(1));
        std::string rows;
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 5; ++x)
                rows += view.at(x, y) ? '#' : '.';
            if (y < 3)
                rows += '|';
        }
        EXPECT_EQ(c.rows, rows) << c.r;
        int outside = 0;
        for (int x = 0; x < 7; ++x)
            outside += full.at(x, 0) + full.at(x, 5);
        EXPECT_EQ(0, outside);
    }
}

TEST(ImgtImageUtils, DrawBoxRefusesEmptyOrOutside)
{
    Img16 img(4, 4, InitValue<unsigned short>(0, true));
    const Img16 empty;
    Img16 e2;
    EXPECT_EQ("Empty input: img: " + empty.toStr() + ", rect: xy:(0,0), wh:(1,1), rb:(0,0)",
              withoutLocation(throwText<std::runtime_error>([&] { imgt::drawBox<unsigned short>(e2, Rect(0, 0, 1, 1), 7); })));
    EXPECT_EQ("Empty input: img: " + img.toStr() + ", rect: xy:(1,1), wh:(0,2), rb:(1,2)",
              withoutLocation(throwText<std::runtime_error>([&] { imgt::drawBox<unsigned short>(img, Rect(1, 1, 0, 2), 7); })));
    EXPECT_EQ("Rect: xy:(2,2), wh:(3,1), rb:(4,2) not contained by image: " + img.toStr(),
              withoutLocation(throwText<std::runtime_error>([&] { imgt::drawBox<unsigned short>(img, Rect(2, 2, 3, 1), 7); })));
    // The refusals must come before the first pixel is set, so the image is still zero after the
    // two failed calls on it.
    for (unsigned short v : img)
        ASSERT_EQ(0, v);
}

TEST(ImgtImageUtils, MirrorVerticalSwapsTheViewRows)
{
    // An odd height has a middle row that stays put, an even one has none.
    for (int h : {3, 4}) {
        Img16 full = ramp(4, 6);
        Img16 view(full, Rect(1, 1, 2, h));
        imgt::mirrorVertical(view);
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 4; ++x) {
                const bool inside = x >= 1 && x < 3 && y >= 1 && y < 1 + h;
                // Rows are mirrored within the view, which starts at row 1. For h = 3, row 1 takes
                // its values from 1 + 2 - 0 = 3, row 2 from itself. Pixels outside the view keep
                // theirs.
                const int srcY = inside ? 1 + (h - 1) - (y - 1) : y;
                EXPECT_EQ(10 * srcY + x, full.at(x, y)) << h << ": " << x << "," << y;
            }
        }
    }
    Img16 empty;
    imgt::mirrorVertical(empty);
}

TEST(ImgtImageUtils, CopyViewToBufferBeginCompactsTheView)
{
    Img16 img = ramp(4, 4);
    Img16 sharer(img);
    img.cropView(Rect(1, 1, 2, 2));
    // The 2 x 2 view at (1, 1) begins at element 5 of the block. Its rows move to elements 0 to 3,
    // the row length drops from 4 to 2 and the view moves to the origin. This happens in the
    // shared block, so other images on it see the pixels rearranged.
    EXPECT_EQ(&img, &imgt::copyViewToBufferBegin(img));
    EXPECT_EQ(2u, img.dataRowLength());
    EXPECT_EQ(Rect(0, 0, 2, 2), img.view());
    const unsigned short* block = img.buffer().data();
    EXPECT_EQ(11, block[0]);
    EXPECT_EQ(12, block[1]);
    EXPECT_EQ(21, block[2]);
    EXPECT_EQ(22, block[3]);
    EXPECT_EQ(12, img.at(1, 0));
    EXPECT_EQ(2u, sharer.dataRowLength()); // the row length belongs to the block
}

TEST(ImgtImageUtils, TypeErasedImageReference)
{
    ImageT2<float> f(3, 2);
    const imgt::detail::BaseImageX<false> x(f);
    // The numeric codes are pinned here: 9 for float and, further down, 2 for unsigned short. get
    // returns the very object that was wrapped, and refuses a type other than the stored one.
    EXPECT_EQ(9, x.type());
    EXPECT_EQ(&f, &x.get<float>());
    EXPECT_EQ("Incorrect type.", raisedMessage([&] { x.get<unsigned short>(); }));
    EXPECT_EQ(Rect(0, 0, 3, 2), x.getBox());

    const Img16 c(5, 1);
    const imgt::detail::BaseImageX<true> cx(c);
    EXPECT_EQ(2, cx.type());
    EXPECT_EQ(&c, &cx.get<unsigned short>());
    EXPECT_EQ("Incorrect type.", raisedMessage([&] { cx.get<unsigned char>(); }));

    // A default-constructed reference holds no image, so asking for its box has to fail instead of
    // reading through nothing.
    EXPECT_EQ("Invalid image type.", raisedMessage([&] { imgt::detail::BaseImageX<false>().getBox(); }));
}

} // namespace
