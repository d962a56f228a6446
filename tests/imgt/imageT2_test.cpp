/*
 * Exercises the ImageT2 template, from its text form and constructors to sharing, views, access
 * checks, iteration, overlap, bit depth and attribute conversion. An image is a view rectangle
 * over a reference-counted pixel block; copying or assigning an image adds a user of the block,
 * while clone, cloneView and assign make new pixels. Row length and attributes live with the
 * block, so a change through one image shows in its sharers, whereas the view belongs to the
 * single image. makePattern codes the coordinates into the pixel values, so that an expected
 * number such as 201 tells which block position was read.
 */
#include "imgt/imageT2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "ThrowText.h"

using imgt::CopyKind;
using imgt::ImageT2;
using imgt::ImageT2attrib;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Img16 = ImageT2<unsigned short>;

// Pixel (x, y) of the view holds 100 * y + x.
Img16 makePattern(int w, int h)
{
    // Values stay distinct while w is at most 100, since x = 100 in row 0 would equal x = 0 in row
    // 1. The sum also has to stay below 65536 to survive the cast.
    Img16 img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(100 * y + x);
    return img;
}

// Relies on pixelMax being the last item of the text. If the label were absent, rfind would return
// npos and substr would throw std::out_of_range, so a changed text form fails loudly.
template <typename T>
std::string endOfText(const ImageT2<T>& img)
{
    const std::string s = img.toStr();
    return s.substr(s.rfind("pixelMax: "));
}

} // namespace

TEST(ImgtImageT2, TextForm)
{
    EXPECT_EQ("DataDims: 4, 3, view: xy:(0,0), wh:(4,3), rb:(3,2), pixelUm: 0, pixelMax: 65535",
              Img16(4, 3).toStr());
    // An empty extent leaves rb at the corner itself, (0,0), instead of giving -1.
    EXPECT_EQ("DataDims: 0, 0, view: xy:(0,0), wh:(0,0), rb:(0,0), pixelUm: 0, pixelMax: 65535", Img16().toStr());

    Img16 narrowed(10, 8);
    narrowed.attrib().pixelUm = 12.5;
    // Cropping changes the view and leaves the block at 10 x 8. The last pixel is inclusive: rb is
    // (1 + 3 - 1, 2 + 4 - 1) = (3,5).
    narrowed.cropView(Rect(1, 2, 3, 4));
    std::ostringstream os;
    os << narrowed;
    EXPECT_EQ("DataDims: 10, 8, view: xy:(1,2), wh:(3,4), rb:(3,5), pixelUm: 12.5, pixelMax: 65535", os.str());

    // Maxima are numbers for every pixel type, 8-bit ones too.
    ImageT2<signed char> s8(2, 2);
    // The default maximum of signed char is -1, and streaming the raw type would print a
    // character, so the text form has to widen it first.
    EXPECT_EQ("pixelMax: -1", endOfText(s8));
    s8.attrib().pixelMax = 127;
    EXPECT_EQ("pixelMax: 127", endOfText(s8));
    EXPECT_EQ("pixelMax: 255", endOfText(ImageT2<unsigned char>()));
    // This is 2^64 - 1, which neither a signed 64-bit number nor a double holds exactly, so the
    // value must be printed in its own type. The negative case below would likewise lose its last
    // digit in a double.
    EXPECT_EQ("pixelMax: 18446744073709551615", endOfText(ImageT2<unsigned long long>()));
    EXPECT_EQ("pixelMax: -9223372036854775807",
              endOfText(ImageT2<long long>(nullptr, 0, 0, imgt::Copy,
                                           ImageT2attrib<long long>(0, -9223372036854775807ll, 0))));
    EXPECT_EQ("pixelMax: 3.40282e+38", endOfText(ImageT2<float>()));
    EXPECT_EQ("pixelMax: 1.79769e+308", endOfText(ImageT2<double>()));
}

TEST(ImgtImageT2, DefaultAndSizedImages)
{
    // A default image has no block at all, yet dimensions, offset, box and iterators must still
    // answer without touching pixels.
    const Img16 empty;
    EXPECT_EQ((imgt::Size{0, 0}), empty.dataDims());
    EXPECT_TRUE(empty.isDataNull());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(0u, empty.dataOffset());
    EXPECT_EQ(Rect(), empty.box());
    EXPECT_TRUE(empty.begin() == empty.end());

    const Img16 filled(3, 2, InitValue<unsigned short>(9, true));
    EXPECT_EQ(3u, filled.dataRowLength());
    EXPECT_EQ(6u, filled.dataCapasity());
    EXPECT_TRUE(filled.isViewFull());
    EXPECT_EQ(std::vector<unsigned short>(6, 9), std::vector<unsigned short>(filled.begin(), filled.end()));

    // Negative sizes never reach the allocator.
    EXPECT_EQ("Fails: [w >= 0] Invalid width: -1",
              withoutLocation(throwText<std::invalid_argument>([] { Img16 img(imgt::Size{-1, 3}); })));
    // The size arrives as a huge unsigned long, but the message shows -2: the value is brought to
    // a signed type before the check, so the wrapped number is not taken for a real height.
    EXPECT_EQ("Fails: [h >= 0] Invalid height: -2",
              withoutLocation(throwText<std::invalid_argument>([] { Img16 img(2, static_cast<unsigned long>(-2)); })));
}

TEST(ImgtImageT2, SharedPixelsAndDeepCopies)
{
    Img16 src = makePattern(4, 3);
    Img16 copy(src);
    Img16 assigned;
    assigned = src;
    // Writes go through two different sharers and are read back through the source, which shows
    // that both the copy constructor and the assignment refer to the same block.
    copy.at(1, 1) = 7;
    assigned.at(2, 2) = 8;
    EXPECT_EQ(7, src.at(1, 1));
    EXPECT_EQ(8, src.at(2, 2));
    // The three users are src, copy and assigned. Self-assignment below must leave the count at 3,
    // neither releasing the block nor counting the image twice.
    EXPECT_EQ(3, src.buffer().shared_.useCount());
    assigned = assigned;
    EXPECT_EQ(3, src.buffer().shared_.useCount());

    // Four ways to get separate pixels, run through the same checks. The lambdas capture nothing,
    // which is what lets them convert to the plain function pointer in the table.
    struct Case {
        const char* name;
        Img16 (*make)(const Img16&);
    } cases[] = {
        {"clone", [](const Img16& s) { return s.clone(); }},
        {"cloneView", [](const Img16& s) { return s.cloneView(); }},
        {"assign", [](const Img16& s) { return Img16().assign(s); }},
        {"ctor Copy", [](const Img16& s) { return Img16(s, imgt::Copy); }},
    };
    for (const Case& c : cases) {
        Img16 deep = c.make(src);
        EXPECT_EQ(std::vector<unsigned short>(src.begin(), src.end()),
                  std::vector<unsigned short>(deep.begin(), deep.end()))
            << c.name;
        // Pixel (0, 0) of the pattern is 0, so a 999 showing up in src would mean that the block
        // is still shared.
        deep.at(0, 0) = 999;
        EXPECT_EQ(0, src.at(0, 0)) << c.name;
    }

    Img16 self = makePattern(2, 2);
    const unsigned short* before = self.buffer().data();
    // Assigning an image to itself keeps its block. The pointer comparison would catch a needless
    // copy that leaves the pixel values equal.
    self.assign(self);
    EXPECT_EQ(before, self.buffer().data());
}

TEST(ImgtImageT2, CloneKeepsTheBlockCloneViewCompactsTheView)
{
    Img16 src = makePattern(6, 5);
    src.attrib().pixelUm = 20;
    src.attrib().pixelMax = 4095;
    // The view now starts at element 2 * 6 + 1 = 13 of the 30 in the block, and only 6 of them are
    // visible.
    src.cropView(Rect(1, 2, 3, 2));

    const Img16 whole = src.clone();
    EXPECT_EQ(src.view(), whole.view());
    EXPECT_EQ(src.dataOffset(), whole.dataOffset());
    EXPECT_EQ(6u, whole.dataRowLength());
    EXPECT_EQ(0, whole.getNoncheckedDataInFullBuffer({0, 0})[0]);
    // Position (5, 4) lies outside the cropped view, so reading 405 there shows that clone copied
    // the whole block and not just the visible part. Seen through the view, (0, 0) is block
    // position (1, 2), hence 201.
    EXPECT_EQ(405, whole.getNoncheckedDataInFullBuffer({5, 4})[0]);
    EXPECT_EQ(201, whole.at(0, 0));
    EXPECT_EQ(4095, whole.attrib().pixelMax);

    // cloneView packs the visible rows: the row length falls from 6 to 3, the capacity is 3 * 2 =
    // 6 and the view moves to the origin. Attributes come along.
    const Img16 compact = src.cloneView();
    EXPECT_EQ(Rect(0, 0, 3, 2), compact.view());
    EXPECT_EQ(3u, compact.dataRowLength());
    EXPECT_EQ(6u, compact.dataCapasity());
    EXPECT_EQ((std::vector<unsigned short>{201, 202, 203, 301, 302, 303}),
              std::vector<unsigned short>(compact.begin(), compact.end()));
    EXPECT_EQ(20.0, compact.attrib().pixelUm);
    EXPECT_EQ(4095, compact.attrib().pixelMax);

    // Attributes exist even without pixels, and both kinds of clone must carry them over instead
    // of returning a plain default image.
    Img16 noData;
    noData.attrib().pixelUm = 3;
    EXPECT_EQ(3.0, noData.cloneView().attrib().pixelUm);
    EXPECT_EQ(3.0, noData.clone().attrib().pixelUm);
    EXPECT_TRUE(noData.clone().isDataNull());
}

TEST(ImgtImageT2, RegionCopySharesAnOffsetView)
{
    const Img16 src = makePattern(8, 6);
    // The view keeps its place in the block, (2, 1), while box() gives the same size moved to the
    // origin. Pixel (0, 0) is therefore 100 * 1 + 2 = 102, and the offset grows by one row of 8
    // plus 2.
    const Img16 sub(src, Rect(2, 1, 3, 4));
    EXPECT_EQ(102, sub.at(0, 0));
    EXPECT_EQ(src.dataOffset() + 1 * 8 + 2, sub.dataOffset());
    EXPECT_EQ(Rect(2, 1, 3, 4), sub.view());
    EXPECT_EQ(Rect(0, 0, 3, 4), sub.box());
    // Columns 6 to 8 are asked for, but the last column is 7.
    EXPECT_THROW(Img16(src, Rect(6, 0, 3, 1)), std::out_of_range);
}

TEST(ImgtImageT2, SuppliedPixels)
{
    std::vector<unsigned short> px(12);
    std::iota(px.begin(), px.end(), 0);

    {
        // A row length of 0 in the attributes means rows without padding, so it becomes the width,
        // 4. With Copy the caller's vector is not written, as the change to 77 shows.
        Img16 copied(px.data(), 4, 3, imgt::Copy, ImageT2attrib<unsigned short>(20, 4095, 0));
        EXPECT_NE(px.data(), copied.buffer().data());
        EXPECT_EQ(4u, copied.dataRowLength());
        EXPECT_EQ(20.0, copied.attrib().pixelUm);
        copied.at(0, 0) = 77;
        EXPECT_EQ(0, px[0]);
    }
    {
        // ByReference works on the caller's memory: (3, 2) is element 2 * 4 + 3 = 11 of px. The
        // image does not own that memory, so px has to outlive it.
        Img16 ref(px.data(), imgt::Size{4, 3}, imgt::ByReference);
        ref.at(3, 2) = 55;
        EXPECT_EQ(55, px[11]);
        EXPECT_FALSE(ref.buffer().shared_->owns);
    }

    // Padded rows: 4 wide, 6 apart; the block holds all three rows.
    Img16 padded(px.data() + 0, 4, 2, imgt::ByReference, ImageT2attrib<unsigned short>(0, 65535, 6));
    // The third attribute, 6, sets the distance between rows. Row 1 starts at element 6, so (3, 1)
    // is element 9. A distance smaller than the width, 3 against 4, is refused below because rows
    // would overlap.
    EXPECT_EQ((imgt::Size{6, 2}), padded.dataDims());
    EXPECT_EQ(6, padded.at(0, 1));
    EXPECT_EQ(9, padded.at(3, 1));
    EXPECT_THROW(Img16(px.data(), 4, 3, imgt::ByReference, ImageT2attrib<unsigned short>(0, 1, 3)),
                 std::invalid_argument);

    EXPECT_EQ("Fails: [buf != 0 || size == 0] Null buffer given with size: 12.",
              withoutLocation(throwText<std::invalid_argument>([] { Img16 img(nullptr, 4, 3, imgt::Copy); })));
    // A null pointer is accepted as long as the size is zero, even when the image is asked to
    // adopt it.
    const Img16 none(nullptr, 0, 0, imgt::Adopt);
    EXPECT_TRUE(none.isDataNull());

    // Adopted through the image: freed with the last image (LSan shows a leak otherwise).
    auto* heap = new unsigned short[6]();
    // byRef starts as a mere reference. Adopting through a second image flips the ownership flag
    // in the shared record, so byRef becomes an owner too and its pixels must survive the end of
    // the inner scope. The last write touches element 1 * 3 + 2 = 5, the final one.
    Img16 byRef(heap, 3, 2, imgt::ByReference);
    {
        const Img16 owner(byRef, imgt::Adopt);
        EXPECT_TRUE(byRef.buffer().shared_->owns);
    }
    byRef.at(2, 1) = 1;
}

TEST(ImgtImageT2, SwapAndSwapPixels)
{
    Img16 a = makePattern(2, 2);
    Img16 b = makePattern(3, 1);
    a.attrib().pixelUm = 11;
    a.attrib().pixelMax = 1023;
    b.attrib().pixelUm = 22;
    b.attrib().pixelMax = 4095;
    const unsigned short* aPixels = a.buffer().data();
    const unsigned short* bPixels = b.buffer().data();

    // swapPixels exchanges blocks and views but not attributes: both images end up with those of
    // the caller, 11 and 1023.
    a.swapPixels(b);
    EXPECT_EQ(bPixels, a.buffer().data());
    EXPECT_EQ(aPixels, b.buffer().data());
    EXPECT_EQ(Rect(0, 0, 3, 1), a.view());
    for (const Img16* img : {&a, &b}) {
        EXPECT_EQ(11.0, img->attrib().pixelUm);
        EXPECT_EQ(1023, img->attrib().pixelMax);
    }

    // The full swap brings the first block and its 2 x 2 view back to a. A use count of 1 shows
    // that neither swap left an extra reference behind.
    a.swap(b);
    EXPECT_EQ(aPixels, a.buffer().data());
    EXPECT_EQ(Rect(0, 0, 2, 2), a.view());
    EXPECT_EQ(1, a.buffer().shared_.useCount());

    // Clearing also resets the attributes to the type's defaults. unref must cope with an image
    // that has already lost its block, and returns the image itself for chaining.
    a.clear();
    EXPECT_TRUE(a.isDataNull());
    EXPECT_EQ(0.0, a.attrib().pixelUm);
    EXPECT_EQ(65535, a.attrib().pixelMax);
    EXPECT_EQ(&a, &a.unref());
}

TEST(ImgtImageT2, CheckedAccess)
{
    Img16 img = makePattern(4, 3);
    img.cropView(Rect(0, 0, 4, 3));
    EXPECT_EQ(203, img.at(3, 2));
    // A single index counts row by row through the view: 11 = 2 * 4 + 3 is pixel (3, 2). Index 5
    // below is likewise (1, 1), value 101.
    EXPECT_EQ(203, img.at(11));
    EXPECT_EQ(101, *img.getNoncheckedDataInView(5));
    EXPECT_EQ("Fails: [view_.contains(x, y)] Point: 4, 0 not within view: xy:(0,0), wh:(4,3), rb:(3,2)",
              withoutLocation(throwText<std::out_of_range>([&] { img.at(4, 0); })));
    EXPECT_THROW(img.at(0, 3), std::out_of_range);
    // Valid indices run from 0 to area - 1, so 12 is the first one refused for a 4 x 3 view.
    EXPECT_EQ("Fails: [idx < (std::size_t)view_.area()] Index: 12 not within view: xy:(0,0), wh:(4,3), rb:(3,2)",
              withoutLocation(throwText<std::out_of_range>([&] { img.at(12); })));
    const Img16& constImg = img;
    EXPECT_THROW(constImg.at(0, 3), std::out_of_range);
    EXPECT_THROW(Img16().at(0), std::out_of_range);

    // A row length must lie between 1 and the capacity. Both refused values, 0 and 13, leave the
    // old length of 4 in place.
    EXPECT_EQ("Fails: [len <= dataCapasity() && len > 0] Requested buffer row lenght zero/exceeds capasity: 12",
              withoutLocation(throwText<std::invalid_argument>([&] { img.dataRowLength(0); })));
    EXPECT_THROW(img.dataRowLength(13), std::invalid_argument);
    EXPECT_EQ(4u, img.dataRowLength());
    // The row count follows from the capacity: 12 elements in rows of 12 make one row.
    img.dataRowLength(12);
    EXPECT_EQ((imgt::Size{12, 1}), img.dataDims());
}

TEST(ImgtImageT2, IteratorsWalkTheViewRowByRow)
{
    Img16 img = makePattern(5, 4);
    const Img16 view(img, Rect(1, 1, 3, 2));
    EXPECT_EQ((std::vector<unsigned short>{101, 102, 103, 201, 202, 203}),
              std::vector<unsigned short>(view.begin(), view.end()));
    EXPECT_EQ((std::vector<unsigned short>{202, 203}),
              std::vector<unsigned short>(img.begin(Rect(2, 2, 2, 1)), img.end(Rect(2, 2, 2, 1))));

    // Four steps pass 102, 103 and 201 and reach 202, crossing one row end, where the iterator
    // must skip the two columns outside the view.
    auto it = view.begin();
    for (int i = 0; i < 4; ++i)
        ++it;
    EXPECT_EQ(202, *it);
    // The position is asked of img, not of the view, so it comes out in img's coordinates: value
    // 202 sits at (2, 2), although it is (1, 1) in the view.
    EXPECT_EQ((imgt::PointT<int>(2, 2)), img.getIteratorPos(it));

    for (unsigned short& p : img)
        p = 1;
    EXPECT_EQ(20u, static_cast<unsigned>(std::accumulate(img.begin(), img.end(), 0)));

    // Views without area iterate nothing.
    const Img16 noRows(img, Rect(1, 1, 3, 0));
    // Width zero with three rows is the harder case: a walk that tests the row alone would still
    // find rows to visit.
    const Img16 noCols(img, Rect(1, 1, 0, 3));
    EXPECT_TRUE(noRows.begin() == noRows.end());
    EXPECT_TRUE(noCols.begin() == noCols.end());
}

TEST(ImgtImageT2, OverlapTestsFirstAndLastByteOnly)
{
    const Img16 a = makePattern(10, 10);
    const Img16 sub(a, Rect(2, 2, 3, 3));
    // The question is not symmetric: the call asks whether the argument's end bytes fall within
    // the caller's memory. Equal pixel values in another block do not count, and images without
    // data overlap nothing.
    EXPECT_TRUE(a.isOverlapped(sub));
    EXPECT_FALSE(sub.isOverlapped(a)); // a encloses sub, but its first and last bytes lie outside
    EXPECT_FALSE(a.isOverlapped(makePattern(10, 10)));
    EXPECT_FALSE(a.isOverlapped(Img16()));
    EXPECT_FALSE(Img16().isOverlapped(a));

    // Different pixel types over the same memory.
    ImageT2<unsigned char> bytes(reinterpret_cast<unsigned char*>(const_cast<unsigned short*>(a.buffer().data())),
                                 20, 10, imgt::ByReference);
    // The byte image has 20 * 10 = 200 bytes, the same as 10 * 10 pixels of two bytes, so the end
    // bytes of both coincide and both directions answer true.
    EXPECT_TRUE(a.isOverlapped(bytes));
    EXPECT_TRUE(bytes.isOverlapped(a));
}

TEST(ImgtImageT2, PixelBitness)
{
    // The result is the number of bits needed to write pixelMax: 4095 = 2^12 - 1 needs 12, 4096
    // needs 13. Zero still counts as one bit.
    struct Case {
        unsigned short max;
        int bits;
    } cases[] = {{0, 1}, {1, 1}, {255, 8}, {4095, 12}, {4096, 13}, {65535, 16}};
    Img16 img(1, 1);
    for (const Case& c : cases) {
        img.attrib().pixelMax = c.max;
        EXPECT_EQ(c.bits, img.pixelBitness()) << c.max;
    }
    // Defaults of the other types, computed in their own type.
    EXPECT_EQ(8, ImageT2<unsigned char>().pixelBitness());
    EXPECT_EQ(32, ImageT2<unsigned int>().pixelBitness());
    EXPECT_EQ(64, ImageT2<unsigned long long>().pixelBitness());
    EXPECT_EQ(8, ImageT2<signed char>().pixelBitness()); // -1: all bits
    EXPECT_EQ(15, ImageT2<short>().pixelBitness());
    EXPECT_EQ(31, ImageT2<int>().pixelBitness());
    EXPECT_EQ(63, ImageT2<long long>().pixelBitness());
    // The largest float lies just below 2^128 and the largest double just below 2^1024, so these
    // results come from the value and not from the size of the type.
    EXPECT_EQ(128, ImageT2<float>().pixelBitness());
    EXPECT_EQ(1024, ImageT2<double>().pixelBitness());

    ImageT2<float> f(1, 1);
    const float odd[] = {0.5f, 4095.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
    // A fraction does not add a bit: 4095.5 still gives 12. Negative, NaN and infinite maxima have
    // no usable bit count and give the type's width, 32.
    const int oddBits[] = {1, 12, 32, 32, 32};
    for (int i = 0; i < 5; ++i) {
        f.attrib().pixelMax = odd[i];
        EXPECT_EQ(oddBits[i], f.pixelBitness()) << odd[i];
    }
}

TEST(ImgtImageT2, CopyAttributesConvertsWithinTheTargetRange)
{
    ImageT2<float> f(2, 2);
    ImageT2<unsigned short> u(2, 2);
    // Made before the attributes are copied, so it sees the new values only because they sit in
    // the shared record.
    Img16 sharer(u);
    f.attrib().pixelUm = 48;
    // The float default of about 3.4e38 does not fit into 16 bits. The target must end at 65535,
    // where a plain cast would be undefined.
    f.copyAttributesTo(u);
    EXPECT_EQ(48.0, sharer.attrib().pixelUm);
    EXPECT_EQ(65535, sharer.attrib().pixelMax);
    u.attrib().pixelMax = 4095;
    u.copyAttributesTo(f);
    EXPECT_EQ(4095.0f, f.attrib().pixelMax);
}
