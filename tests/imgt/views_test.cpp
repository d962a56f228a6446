/*
 * Checks how an image's view, the rectangle of its buffer that at() and isEmpty() work on, is
 * narrowed, reset and moved edge by edge, how regions are resolved against it and how an image
 * grows to hold one. The fixture gives each of its tests a fresh image whose pixel values encode
 * their buffer position, so the value at the view's origin shows where the view really starts.
 * Several refused changes run on the fixture's own image, and a later check that its view is
 * unchanged shows that a failed call has no effect. Error texts are compared after withoutLocation
 * unless the location itself is under test.
 */
#include "imgt/edgeMutator.h"
#include "imgt/exception.h"
#include "imgt/imageT2.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "ThrowText.h"

using imgt::EdgeMutator;
using imgt::ImageT2;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;

namespace {

using Img16 = ImageT2<unsigned short>;

// The rb corner is inclusive: 10 + 30 - 1 = 39 and 20 + 40 - 1 = 59.
const char* const kView = "xy:(10,20), wh:(30,40), rb:(39,59)";
const char* const kMax = "xy:(0,0), wh:(100,80), rb:(99,79)";

// A 100 x 80 buffer whose pixel (x, y) holds 100 * y + x, viewed at (10, 20, 30, 40).
class ImgtViews : public ::testing::Test {
protected:
    ImgtViews() : img(100, 80)
    {
        // The fill needs the view on the whole buffer, because at() counts from the view's origin.
        // Once the view is reset below, at(0, 0) is buffer pixel (10, 20), which holds 2010.
        img.cropView(Rect(0, 0, 100, 80));
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 100; ++x)
                img.at(x, y) = static_cast<unsigned short>(100 * y + x);
        img.resetView(Rect(10, 20, 30, 40));
    }

    // The view's first pixel, read through the origin.
    unsigned first() const { return img.isEmpty() ? 0u : img.at(0, 0); }

    Img16 img;
};

} // namespace

TEST_F(ImgtViews, CropViewNarrowsInViewCoordinates)
{
    Img16 crop(img);
    // The region is relative to the current view: (10 + 5, 20 + 5) gives (15, 25), and the pixel
    // there holds 100 * 25 + 15 = 2515.
    crop.cropView(Rect(5, 5, 10, 10));
    EXPECT_EQ(Rect(15, 25, 10, 10), crop.view());
    EXPECT_EQ(2515u, crop.at(0, 0));

    // Columns 25 to 34 of a view 30 wide share only five columns with it, so the common region
    // differs from the requested one.
    EXPECT_EQ(std::string("Fails: [commonRoi == roi] Roi: xy:(25,0), wh:(10,10), rb:(34,9) is not contained by "
                          "the view: ") + kView,
              withoutLocation(throwText<std::out_of_range>([&] { img.cropView(Rect(25, 0, 10, 10)); })));
    EXPECT_EQ(Rect(10, 20, 30, 40), img.view());
    EXPECT_EQ(2010u, first());

    // The last two are empty but start one past the far border, at 31 > 30 and 41 > 40; (30, 40)
    // itself is accepted below.
    const Rect rejected[] = {Rect(-1, 0, 5, 5), Rect(0, 0, 31, 40), Rect(31, 0, 0, 0), Rect(0, 41, 0, 0)};
    for (const Rect& r : rejected)
        EXPECT_THROW(Img16(img).cropView(r), std::out_of_range) << r;

    // Empty regions inside or on the border leave an empty view there.
    Img16 border(img);
    border.cropView(Rect(30, 40, 0, 0));
    EXPECT_EQ(Rect(40, 60, 0, 0), border.view());
    Img16 sentinel(img);
    // Here Rect::null() gives an empty view at the old origin, while resetView takes the same
    // value as the whole buffer.
    sentinel.cropView(Rect::null());
    EXPECT_EQ(Rect(10, 20, 0, 0), sentinel.view());
}

TEST_F(ImgtViews, ResetViewInBufferCoordinates)
{
    struct Case {
        Rect roi;
        Rect view;
        unsigned first;
    } accepted[] = {
        {Rect(0, 0, 100, 80), Rect(0, 0, 100, 80), 0},
        {Rect(99, 79, 1, 1), Rect(99, 79, 1, 1), 7999},
        {Rect(99, 79, 0, 0), Rect(99, 79, 0, 0), 0},
    };
    // The expected pixel is compared only for views that have one, so the 0 in the last row is
    // never used.
    for (const Case& c : accepted) {
        Img16 v(img);
        v.resetView(c.roi);
        EXPECT_EQ(c.view, v.view()) << c.roi;
        if (!v.isEmpty()) {
            EXPECT_EQ(c.first, v.at(0, 0));
        }
    }
    Img16 full(img);
    full.resetView(Rect::null());
    EXPECT_EQ(Rect(0, 0, 100, 80), full.view());

    // Even an empty region must start on a real pixel here, and column 100 is one past the last.
    // This is stricter than cropView, which accepts the far border. An empty rectangle prints its
    // own position as rb.
    EXPECT_EQ(std::string("Fails: [maxView.contains(roi.pos())] Roi: xy:(100,0), wh:(0,0), rb:(100,0) is not "
                          "within: ") + kMax,
              withoutLocation(throwText<std::out_of_range>([&] { img.resetView(Rect(100, 0, 0, 0)); })));
    EXPECT_EQ(std::string("Fails: [maxView.contains(roi)] Roi: xy:(1,0), wh:(100,80), rb:(100,79) does not fit "
                          "to: ") + kMax,
              withoutLocation(throwText<std::out_of_range>([&] { img.resetView(Rect(1, 0, 100, 80)); })));
    EXPECT_EQ(Rect(10, 20, 30, 40), img.view());

    // Without a buffer only the all-zero rectangle is accepted; an empty one at another position
    // is refused.
    Img16 empty;
    empty.resetView(Rect(0, 0, 0, 0));
    EXPECT_EQ("Fails: [roi == Rect()] Roi: xy:(1,0), wh:(0,0), rb:(1,0) is not within: xy:(0,0), wh:(0,0), rb:(0,0)",
              withoutLocation(throwText<std::out_of_range>([&] { empty.resetView(Rect(1, 0, 0, 0)); })));
    EXPECT_EQ(nullptr, empty.getNoncheckedDataInFullBuffer({0, 0}));
}

TEST_F(ImgtViews, AdjustViewThroughEdgeMutator)
{
    Img16 wider(img);
    // The arguments are absolute width and height, then the top, left, right and bottom deltas; -1
    // leaves a size unset. Positive deltas move edges outwards: x = 10 - 5 = 5 and width = 30 + 5
    // + 5 = 40.
    wider.adjustView(EdgeMutator(-1, -1, 0, 5, 5, 0));
    EXPECT_EQ(Rect(5, 20, 40, 40), wider.view());
    EXPECT_EQ(2005u, wider.at(0, 0));

    Img16 sized(img);
    // The top edge moves up to 19, and the two height deltas cancel, leaving the absolute size of
    // 4 x 3.
    sized.adjustView(EdgeMutator(4, 3, 1, 0, 0, -1));
    EXPECT_EQ(Rect(10, 19, 4, 3), sized.view());

    EXPECT_EQ(std::string("Fails: [mutator.isValidToMutate(view_)] View: ") + kView +
                  "cannot be adjusted by: deltaLeft: -20 deltaRight: -20 ",
              withoutLocation(throwText<std::out_of_range>([&] { img.adjustView(EdgeMutator(-1, -1, 0, -20, -20, 0)); })));
    // The mutation itself is valid here, 41 wide from x = 10 - 11 = -1; it is the later check
    // against the buffer that refuses it.
    EXPECT_EQ(std::string("Fails: [maxView.contains(adjustedView)] Adjusted view: xy:(-1,20), wh:(41,40), "
                          "rb:(39,59) does not fit to: ") + kMax,
              withoutLocation(throwText<std::out_of_range>([&] { img.adjustView(EdgeMutator(-1, -1, 0, 11, 0, 0)); })));
    EXPECT_EQ(Rect(10, 20, 30, 40), img.view());

    EXPECT_THROW(Img16().adjustView(EdgeMutator()), std::out_of_range);
}

TEST(ImgtEdgeMutator, RulesAndText)
{
    struct Case {
        EdgeMutator m;
        const char* text;
    } cases[] = {
        {EdgeMutator(), ""},
        {EdgeMutator(-1, 5, 0, -2, 0, 0), "absHeight: 5 deltaLeft: -2 "},
        {EdgeMutator(0, -1, 1, 2, 3, 4), "absWidth: 0 deltaTop: 1 deltaLeft: 2 deltaRight: 3 deltaBottom: 4 "},
    };
    // Unset fields are not printed: sizes of -1 and deltas of 0. A width of 0 is a real size and
    // does appear.
    for (const Case& c : cases) {
        std::ostringstream os;
        c.m.inserterOp(os);
        EXPECT_EQ(c.text, os.str());
    }

    // Removing four of three rows would give a negative height; removing all three leaves an empty
    // but valid rectangle.
    EXPECT_FALSE(EdgeMutator(-1, -1, 0, 0, 0, -4).isValidToMutate(Rect(0, 0, 10, 3)));
    EXPECT_TRUE(EdgeMutator(-1, -1, 0, 0, 0, -3).isValidToMutate(Rect(0, 0, 10, 3)));
    // Row removal as the toolkit utilities use it.
    const Rect r(2, 2, 10, 8);
    EXPECT_EQ(Rect(2, 2, 10, 5), EdgeMutator(-1, -1, 0, 0, 0, -3).makeMutated(r));
    EXPECT_EQ(Rect(2, 2, 10, 8), r);
}

TEST_F(ImgtViews, GetRoiResolvesRegionsWithTheCallersLocation)
{
    EXPECT_EQ(Rect(0, 0, 30, 40), img.getroi(Rect::null(), "caller.cpp", 12));
    EXPECT_EQ(Rect(1, 2, 3, 4), img.getroi(Rect(1, 2, 3, 4), "caller.cpp", 12));

    // An explicit empty region is an error, unlike Rect::null(), which stands for the whole view.
    const Rect zero(0, 0, 0, 0);
    // The message ends with the file and line passed in, so it is compared with its location kept.
    EXPECT_EQ("Empty roi. [caller.cpp: 12]",
              throwText<std::runtime_error>([&] { img.getroi(zero, "caller.cpp", 12); }));
    EXPECT_EQ("Roi xy:(0,0), wh:(31,40), rb:(30,39) not contained by image: " + img.toStr() + " [caller.cpp: 12]",
              throwText<std::runtime_error>([&] { img.getroi(Rect(0, 0, 31, 40), "caller.cpp", 12); }));

    const Img16 empty;
    EXPECT_EQ("Image is empty. [c.cpp: 3]",
              throwText<std::runtime_error>([&] { empty.getroi(Rect(0, 0, 1, 1), "c.cpp", 3); }));
    EXPECT_EQ("Fails: [!isEmpty()] Roi is null but self area is 0.",
              withoutLocation(throwText<std::runtime_error>([&] { empty.getroi(Rect::null(), "c.cpp", 3); })));
}

TEST(ImgtEnsureRoiFits, GrowsNeverShrinks)
{
    ImageT2<unsigned char> img(100, 50, imgt::InitValue<unsigned char>(9, true));
    // An unchanged data pointer shows that a region which already fits causes no reallocation.
    const unsigned char* before = img.buffer().data();
    imgt::detail::ensureRoiFits(img, Rect(0, 0, 10, 10));
    EXPECT_EQ(before, img.buffer().data());

    // Only the height grows, from 50 to 60; the width stays 100 although the region needs 10. Old
    // pixels keep their 9 and the added rows are zero.
    imgt::detail::ensureRoiFits(img, Rect(0, 0, 10, 60));
    EXPECT_EQ(Rect(0, 0, 100, 60), img.view());
    EXPECT_EQ(9, img.at(99, 49));
    EXPECT_EQ(0, img.at(99, 50));
    EXPECT_EQ(0, img.at(0, 59));

    ImageT2<float> empty;
    // The size must reach the region's far edges: 2 + 3 = 5 wide and 1 + 3 = 4 high.
    imgt::detail::ensureRoiFits(empty, Rect(2, 1, 3, 3));
    EXPECT_EQ(Rect(0, 0, 5, 4), empty.view());
    EXPECT_EQ(0.0f, empty.at(4, 3));

    // A region before the view cannot be made to fit by growing.
    EXPECT_THROW(imgt::detail::ensureRoiFits(img, Rect(-1, 0, 5, 5)), std::out_of_range);
    EXPECT_EQ(Rect(0, 0, 100, 60), img.view());

    // A const image passes while the region fits and throws as soon as it would have to grow.
    const ImageT2<unsigned short> fixed(4, 4);
    imgt::detail::ensureRoiFits(fixed, Rect(0, 0, 4, 4));
    try {
        imgt::detail::ensureRoiFits(fixed, Rect(0, 0, 5, 4));
        FAIL() << "no exception";
    } catch (const imgt::Exception& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Exception: Cannot resize const-image! : "));
    }
}
