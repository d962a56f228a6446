/*
 * Checks that resizing an image, or copying one image into another, puts each pixel in the right
 * place and leaves the rest alone. Images are filled with a pattern that encodes the coordinates,
 * go through resize, insert or insertAndExpand, and are then compared by value, view and row
 * length. Several images are views on one shared pixel block, so a second image on that block
 * shows what was written outside the target view.
 */
#include "imgt/imageT2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ThrowText.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointT;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

// Pixel (x, y) of the view holds 1 + 10 * y + x (fits every pixel type for small images).
template <typename T>
ImageT2<T> makePattern(int w, int h)
{
    // Pixel (2, 1) holds 1 + 10 + 2 = 13. Values are distinct as long as w is at most 10, and the
    // 7 x 6 images used with signed char reach 57, so nothing wraps.
    ImageT2<T> img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<T>(1 + 10 * y + x);
    return img;
}

template <typename T>
std::vector<T> pixels(const ImageT2<T>& img)
{
    return std::vector<T>(img.begin(), img.end());
}

template <typename T>
class ImgtResizeTyped : public ::testing::Test {};

using PixelTypes = ::testing::Types<unsigned char, unsigned short, unsigned int, unsigned long long, signed char,
                                    short, int, long long, float, double>;
TYPED_TEST_SUITE(ImgtResizeTyped, PixelTypes);

} // namespace

TYPED_TEST(ImgtResizeTyped, GrowKeepsOldPixelsAndFillsTheRest)
{
    using T = TypeParam;
    ImageT2<T> img = makePattern<T>(4, 3);
    img.attrib().pixelUm = 20;
    img.attrib().pixelMax = T(100);
    // 7 does not occur in the 4 x 3 pattern (1-4, 11-14, 21-24), so an old pixel in a wrong place
    // cannot pass for the fill.
    img.resize(6, 5, InitValue<T>(T(7), true));
    EXPECT_EQ(Rect(0, 0, 6, 5), img.view());
    EXPECT_EQ(6u, img.dataRowLength());
    EXPECT_EQ(20.0, img.attrib().pixelUm);
    EXPECT_EQ(T(100), img.attrib().pixelMax);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(x < 4 && y < 3 ? T(1 + 10 * y + x) : T(7), img.at(x, y)) << x << "," << y;
}

TYPED_TEST(ImgtResizeTyped, InsertCopiesGappedViewsRowByRow)
{
    using T = TypeParam;
    const ImageT2<T> src(makePattern<T>(6, 5), Rect(1, 1, 3, 2));
    ImageT2<T> tgt(makePattern<T>(7, 6), Rect(2, 3, 4, 3));
    // Shares the block with tgt; with its view reset to the full 7 x 6 block it also shows the
    // pixels around tgt's view.
    ImageT2<T> whole(tgt);
    whole.resetView(Rect::null());
    tgt.insert(src, 0);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) {
            // The copied area is the source's 3 x 2, not the 4 x 3 of the target view: column 5
            // and row 5 must keep their old values.
            const bool inside = x >= 2 && x < 5 && y >= 3 && y < 5;
            // At (2, 3) this gives 1 + 10 * 1 + 1 = 12, the first pixel of src, where the old
            // pattern had 33.
            const T expected = inside ? T(1 + 10 * (y - 3 + 1) + (x - 2 + 1)) : T(1 + 10 * y + x);
            EXPECT_EQ(expected, whole.at(x, y)) << x << "," << y;
        }

    // A target without pixels takes the size of the source but not its row gap: the row length is
    // 3, not 6.
    ImageT2<T> fresh;
    fresh.insert(src, 0);
    EXPECT_EQ(Rect(0, 0, 3, 2), fresh.view());
    EXPECT_EQ(3u, fresh.dataRowLength());
    EXPECT_EQ(pixels(src), pixels(fresh));
}

TEST(ImgtResize, InvalidSizesAndWhatResizeKeeps)
{
    ImageT2<unsigned short> img = makePattern<unsigned short>(4, 3);
    img.attrib().pixelMax = 4095;
    for (auto wh : {std::pair<int, int>{0, 5}, {5, 0}, {-1, -1}, {-1, 3}}) {
        const std::string text = throwText<std::invalid_argument>(
            [&] { img.resize(wh.first, wh.second, InitValue<unsigned short>(1, true)); });
        EXPECT_EQ("Resize with invalid dimensions: " + std::to_string(wh.first) + ", " + std::to_string(wh.second),
                  withoutLocation(text));
    }
    EXPECT_EQ(Rect(0, 0, 4, 3), img.view());
    EXPECT_EQ(12, img.at(1, 1));

    // Same size: a compact copy on a new block, detached from former sharers.
    ImageT2<unsigned short> sharer(img);
    img.resize(4, 3, InitValue<unsigned short>(9, true));
    img.at(0, 0) = 500;
    EXPECT_EQ(1, sharer.at(0, 0));
    EXPECT_EQ(pixels(sharer).back(), pixels(img).back());

    // Shrinking ignores the fill value; a narrowed view is copied from the view.
    ImageT2<unsigned short> narrowed(makePattern<unsigned short>(6, 5), Rect(1, 1, 4, 3));
    narrowed.resize(2, 2, InitValue<unsigned short>(9, true));
    EXPECT_EQ((std::vector<unsigned short>{12, 13, 22, 23}), pixels(narrowed));
    EXPECT_EQ(2u, narrowed.dataRowLength());

    // Zero by zero is accepted, unlike the 0, 5 and 5, 0 above, and leaves an image without
    // pixels.
    narrowed.resize(0, 0, InitValue<unsigned short>());
    EXPECT_TRUE(narrowed.isDataNull());
    EXPECT_EQ(Rect(), narrowed.view());
    EXPECT_EQ(4095, img.attrib().pixelMax);
}

TEST(ImgtInsert, ChecksBeforeCopying)
{
    const ImageT2<int> big = makePattern<int>(4, 4);
    ImageT2<int> small = makePattern<int>(3, 3);
    EXPECT_EQ("Target 3, 3 too small for: 4, 4",
              withoutLocation(throwText<std::invalid_argument>([&] { small.insert(big, 0); })));
    EXPECT_EQ("Fails: [!src.isDataNull()] src must not be null",
              withoutLocation(throwText<std::invalid_argument>([&] { small.insert(ImageT2<int>(), 0); })));
    // big does not fit into small either, so this message also shows that the row length is
    // checked before the size.
    EXPECT_EQ("Fails: [newDataRowLen >= 0 && newDataRowLen <= dataRowLength()] invalid value: 4",
              withoutLocation(throwText<std::invalid_argument>([&] { small.insert(big, 4); })));
    const ImageT2<int> wide = makePattern<int>(3, 1);
    EXPECT_EQ("Fails: [newDataRowLen == 0 || (int)newDataRowLen >= src.w()] value: 2 < 3",
              withoutLocation(throwText<std::invalid_argument>([&] { small.insert(wide, 2); })));
    ImageT2<int> empty;
    EXPECT_THROW(empty.insert(wide, 1), std::invalid_argument);
    // One zero and one non-zero extent cannot size an image without pixels.
    EXPECT_EQ("Target 0, 0 too small for: 0, 3",
              withoutLocation(throwText<std::invalid_argument>([&] { empty.insert(ImageT2<int>(big, Rect(0, 0, 0, 3)), 0); })));
    EXPECT_EQ(pixels(makePattern<int>(3, 3)), pixels(small));

    ImageT2<int> same = makePattern<int>(4, 4);
    same.insert(ImageT2<int>(big, Rect(0, 0, 2, 2)), 0);
    EXPECT_EQ(1, same.at(0, 0));
}

// Source and target views on one block: the result must equal a copy from an untouched source.
TEST(ImgtInsert, OverlappingViewsOfOneBlock)
{
    struct Case {
        Rect src;
        Rect tgt;
    } cases[] = {
        {Rect(0, 0, 5, 4), Rect(1, 2, 5, 4)}, // source above: bottom-up
        {Rect(1, 2, 5, 4), Rect(0, 0, 5, 4)}, // source below: top-down
        {Rect(0, 1, 5, 4), Rect(2, 1, 5, 4)}, // same rows, shifted right
        {Rect(2, 1, 5, 4), Rect(0, 1, 5, 4)}, // same rows, shifted left
        {Rect(0, 0, 8, 4), Rect(0, 1, 8, 4)}, // full rows, one range copy
    };
    for (const Case& c : cases) {
        ImageT2<short> img = makePattern<short>(8, 6);
        // Cloned before the insert, onto a block of its own, so it still has the source pixels
        // that the insert may overwrite.
        const ImageT2<short> untouched = img.clone();
        ImageT2<short> tgt(img, c.tgt);
        // In the first case a top-down copy would write source row 0 into block row 2 before
        // source row 2 had been read from there.
        tgt.insert(ImageT2<short>(img, c.src), 0);
        EXPECT_EQ(pixels(ImageT2<short>(untouched, c.src)), pixels(tgt)) << c.src << " -> " << c.tgt;
    }

    // Repacking a view to the block start with a narrower row stride over the same memory.
    ImageT2<short> img = makePattern<short>(4, 4);
    const ImageT2<short> view(img, Rect(1, 1, 2, 2));
    img.insert(view, 2);
    // The view's rows start at offsets 5 and 9 of the block and move to offsets 0 and 2. Reading
    // the raw buffer shows the packed layout itself, whatever view img has now.
    EXPECT_EQ((std::vector<short>{12, 13, 22, 23}), std::vector<short>(img.buffer().data(), img.buffer().data() + 4));
}

TEST(ImgtInsertAndExpand, GrowsWithZerosAndPlacesTheSource)
{
    ImageT2<unsigned short> img = makePattern<unsigned short>(5, 5);
    img.insertAndExpand(ImageT2<unsigned short>(4, 4, InitValue<unsigned short>(99, true)), PointT<int>(2, 3));
    // The width is max(5, 2 + 4) = 6 and the height max(5, 3 + 4) = 7.
    EXPECT_EQ(Rect(0, 0, 6, 7), img.view());
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 6; ++x) {
            // The source wins where both images cover a pixel; a pixel covered by neither, such as
            // (5, 0), is 0.
            unsigned short expected = 0;
            if (x >= 2 && y >= 3)
                expected = 99;
            else if (x < 5 && y < 5)
                expected = static_cast<unsigned short>(1 + 10 * y + x);
            EXPECT_EQ(expected, img.at(x, y)) << x << "," << y;
        }

    ImageT2<unsigned short> large = makePattern<unsigned short>(10, 10);
    const unsigned short* block = large.buffer().data();
    large.insertAndExpand(makePattern<unsigned short>(3, 3), PointT<int>(0, 0));
    // The source fits inside the target, so the pixels must stay on the same block instead of
    // moving to a new one.
    EXPECT_EQ(block, large.buffer().data());
    EXPECT_EQ(Rect(0, 0, 10, 10), large.view());

    EXPECT_THROW(large.insertAndExpand(makePattern<unsigned short>(3, 3), PointT<int>(-1, 0)), std::out_of_range);
    EXPECT_EQ(block, large.buffer().data());
}
