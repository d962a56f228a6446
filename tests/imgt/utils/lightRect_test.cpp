// The light rectangle, row and median differences, 8-bit conversion, rotation and the local
// contrast measure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../RaiseText.h"
#include "imgt/lut.h"
#include "imgt/utils/utils.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using U16 = unsigned short;
namespace ut = imgt::utils;

// Zeros with 1000 in columns x0 .. x0 + 3 and rows y0 .. y0 + 5, inside a w x h image.
ImageT2<U16> square(int w, int h, int x0, int y0)
{
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h), InitValue<U16>(0, true));
    for (int y = y0; y < y0 + 6; ++y)
        for (int x = x0; x < x0 + 4; ++x)
            img.at(x, y) = 1000;
    return img;
}

TEST(FindLightRect, SquareAndUniformImagesPerThreshold)
{
    std::vector<Rect> rects;
    ut::findLightRect(square(10, 10, 3, 2), Rect(0, 0, 10, 10), {1.0, 0.5, 1.5}, rects);
    // The forward smoothing leaves the square's last row out at threshold 1.
    EXPECT_EQ((std::vector<Rect>{Rect(3, 2, 4, 5), Rect(2, 2, 5, 6), Rect(3, 0, 3, 0)}), rects);

    // The same square inside a larger image, found through a roi around it.
    EXPECT_EQ(Rect(8, 7, 4, 5), ut::findLightRect(square(20, 15, 8, 7), Rect(5, 5, 10, 10), 1.0));

    const ImageT2<U16> flat(8, 6, InitValue<U16>(700, true));
    EXPECT_EQ(Rect(1, 1, 6, 4), ut::findLightRect(flat, Rect(1, 1, 6, 4), 0.5));
    EXPECT_EQ(Rect(1, 1, 0, 0), ut::findLightRect(flat, Rect(1, 1, 6, 4), 2.0));
    EXPECT_EQ(Rect(0, 0, 8, 6), ut::findLightRect(flat, Rect::null(), 0.5));

    ut::findLightRect(flat, Rect::null(), {}, rects);
    EXPECT_TRUE(rects.empty());
}

TEST(FindLightRect, UsesAGivenTableOfAtLeast65536Entries)
{
    // A table that maps everything below 500 to 0 and the rest to 1 gives the rectangle of the same
    // image written as 0 and 1 through an identity table.
    ImageT2<U16> img(12, 12, InitValue<U16>(300, true));
    ImageT2<U16> zeroOne(12, 12, InitValue<U16>(0, true));
    for (int y = 4; y < 12; ++y)
        for (int x = 6; x < 12; ++x) {
            img.at(x, y) = 900;
            zeroOne.at(x, y) = 1;
        }
    imgt::LutT<U16> step(std::vector<U16>(65536, 0));
    imgt::LutT<U16> identity(std::vector<U16>(65536, 0));
    for (std::size_t i = 0; i < 65536; ++i) {
        step[i] = i >= 500 ? 1 : 0;
        identity[i] = static_cast<U16>(i);
    }
    const Rect byStep = ut::findLightRect(img, Rect::null(), 0.5, step);
    EXPECT_EQ(ut::findLightRect(zeroOne, Rect::null(), 0.5, identity), byStep);
    EXPECT_NE(ut::findLightRect(img, Rect::null(), 0.5), byStep);
    EXPECT_EQ(11, byStep.y() + byStep.h() - 1);
}

TEST(FindLightRect, RefusesBadRoisAndShortTables)
{
    const ImageT2<U16> img(10, 10, InitValue<U16>(5, true));
    struct Case {
        Rect roi;
        std::size_t lutSize;
        const char* message;
    } const cases[] = {
        {Rect(5, 5, 6, 3), 0, "Roi: xy:(5,5), wh:(6,3), rb:(10,7) not in img."},
        {Rect(0, 0, 2, 5), 0, "Roi width:2 / height: 5 too small."},
        {Rect(0, 0, 5, 2), 0, "Roi width:5 / height: 2 too small."},
        {Rect(0, 0, 5, 5), 4096, "given LUT too small: 4096."},
    };
    for (const Case& c : cases) {
        const imgt::LutT<U16> lut(std::vector<U16>(c.lutSize, 0));
        EXPECT_EQ(c.message, raisedMessage([&] { ut::findLightRect(img, c.roi, 1.0, lut); })) << c.roi;
    }
}

TEST(ConvertTo8Bit, StretchesTheValueRangeAndMapsFlatImagesToAnEnd)
{
    ImageT2<U16> ramp(11, 1);
    for (int x = 0; x <= 10; ++x)
        ramp.at(x, 0) = static_cast<U16>(100 + 100 * x);
    ImageT2<unsigned char> out;
    ut::convertTo8Bit(ramp, out);
    ASSERT_EQ(11, out.w());
    EXPECT_EQ(0, out.at(0, 0));
    EXPECT_EQ(128, out.at(5, 0)); // 127.5 rounds up
    EXPECT_EQ(255, out.at(10, 0));

    struct Case {
        U16 value;
        int expected;
    } const flat[] = {{500, 0}, {4094, 0}, {4095, 255}, {5000, 255}, {0, 0}, {65535, 255}};
    for (const Case& c : flat) {
        ut::convertTo8Bit(ImageT2<U16>(3, 2, InitValue<U16>(c.value, true)), out);
        EXPECT_EQ(c.expected, out.at(2, 1)) << c.value;
    }

    // A view converts its own pixels only.
    ImageT2<U16> big(6, 6, InitValue<U16>(9000, true));
    big.at(2, 2) = 10;
    big.at(3, 3) = 20;
    ut::convertTo8Bit(ImageT2<U16>(big, Rect(2, 2, 2, 2)), out);
    ASSERT_EQ(2, out.w());
    EXPECT_EQ(0, out.at(0, 0));
    EXPECT_EQ(255, out.at(0, 1));

    EXPECT_EQ("Empty input image.", raisedMessage([&] { ut::convertTo8Bit(ImageT2<U16>(), out); }));
}

TEST(RotateImage180, TurnsTheViewAndTwiceRestoresIt)
{
    for (int h : {3, 4}) {
        ImageT2<U16> img(7, 6, InitValue<U16>(1, true));
        ImageT2<U16> view(img, Rect(1, 1, 5, h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 5; ++x)
                view.at(x, y) = static_cast<U16>(100 + 10 * y + x);
        ut::rotateImage180(view);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(100 + 10 * (h - 1 - y) + (4 - x), view.at(x, y)) << x << "," << y;
        EXPECT_EQ(1, img.at(0, 1));
        EXPECT_EQ(1, img.at(6, 1));
        ut::rotateImage180(view);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(100 + 10 * y + x, view.at(x, y));
    }
}

TEST(DifferentiateY, AbsoluteRowStepsInTheTopLeftCorner)
{
    ImageT2<U16> img(5, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 5; ++x)
            img.at(x, y) = static_cast<U16>(1000 - 7 * y + (x == 4 ? 50 * y : 0));
    ImageT2<U16> d;
    ut::differentiate_y(img, d, Rect(1, 1, 4, 4));
    ASSERT_EQ(5, d.w());
    ASSERT_EQ(6, d.h());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 5; ++x) {
            const int expected = y < 3 && x < 4 ? (x == 3 ? 43 : 7) : 0;
            EXPECT_EQ(expected, d.at(x, y)) << x << "," << y;
        }
}

TEST(DifferentiateMedian, MedianStepsWithTheRingRepeatedAtTheViewBorder)
{
    // A constant area gives 0; a single bright pixel does not pass the median.
    ImageT2<U16> img(8, 6, InitValue<U16>(300, true));
    img.at(3, 3) = 9000;
    ImageT2<U16> d;
    ut::differentiateMedian(img, d, Rect(1, 1, 6, 4));
    ASSERT_EQ(6, d.w());
    ASSERT_EQ(4, d.h());
    for (U16 v : d)
        EXPECT_EQ(0, v);

    // A vertical step between columns 3 and 4: the median keeps it, also in rows on the border.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            img.at(x, y) = static_cast<U16>(x < 4 ? 100 : 160);
    ut::differentiateMedian(img, d, Rect::null());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(x == 3 ? 60 : 0, d.at(x, y)) << x << "," << y;
    // Again into the same target, and into a target that shares the source's pixels.
    const U16* kept = d.origin();
    ut::differentiateMedian(img, d, Rect::null());
    EXPECT_EQ(kept, d.origin());
    EXPECT_EQ(60, d.at(3, 5));
    ImageT2<U16> shared(img);
    ut::differentiateMedian(img, shared, Rect::null());
    EXPECT_EQ(60, shared.at(3, 5));
    EXPECT_EQ(160, img.at(7, 5));

    // Rows wider than a vector step.
    ImageT2<U16> wide(29, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 29; ++x)
            wide.at(x, y) = static_cast<U16>(x % 5 == 0 ? 40000 - 1000 * x : 40000 - 1000 * x + 100);
    ut::differentiateMedian(wide, d, Rect::null());
    for (int x = 0; x < 28; ++x)
        EXPECT_EQ(x % 5 == 0 ? 900 : (x % 5 == 4 ? 1100 : 1000), d.at(x, 1)) << x;

    // At the view's corner the border pixels repeat: (0, 0) sees 50 six times, (1, 0) three times.
    ImageT2<U16> corner(3, 3, InitValue<U16>(0, true));
    corner.at(0, 0) = 50;
    corner.at(0, 1) = 50;
    ut::differentiateMedian(corner, d, Rect(0, 0, 2, 1));
    EXPECT_EQ(50, d.at(0, 0));
    EXPECT_EQ(0, d.at(1, 0));

    // Inside the view the ring is the real neighbourhood, not the roi's repeated edge: the median at
    // (1, 1) sees five 90s of columns 0 and 1.
    ImageT2<U16> ring(5, 3, InitValue<U16>(0, true));
    for (int y = 0; y < 3; ++y)
        ring.at(0, y) = 90;
    ring.at(1, 0) = 90;
    ring.at(1, 2) = 90;
    ut::differentiateMedian(ring, d, Rect(1, 1, 2, 1));
    EXPECT_EQ(90, d.at(0, 0));
}

TEST(MeanOfSimilarAbsoluteGradient, SimilarNeighboursOrAllNeighbours)
{
    ImageT2<U16> img(5, 5, InitValue<U16>(100, true));
    img.at(2, 2) = 130;
    ImageT2<float> out(5, 5, InitValue<float>(-1.0f, true));
    ut::meanOfSimilarAbsoluteGradient(img, imgt::RangeT<int>(0, 5), 3, 10, out);
    // (2, 2): no similar neighbour, so all eight: 130 - 800 / 8.
    EXPECT_EQ(30.0f, out.at(2, 2));
    // (1, 1): eight similar pixels including itself: 100 - 700 / 7.
    EXPECT_EQ(0.0f, out.at(1, 1));
    // Rows begin + 1 .. end - 2 and the inner columns only.
    EXPECT_EQ(-1.0f, out.at(0, 2));
    EXPECT_EQ(-1.0f, out.at(2, 0));
    EXPECT_EQ(-1.0f, out.at(2, 4));

    ImageT2<float> small(4, 5);
    EXPECT_EQ("Invalid window: 1.",
              raisedMessage([&] { ut::meanOfSimilarAbsoluteGradient(img, imgt::RangeT<int>(0, 5), 1, 10, out); }));
    EXPECT_NE("<no exception>",
              raisedMessage([&] { ut::meanOfSimilarAbsoluteGradient(img, imgt::RangeT<int>(0, 5), 3, 10, small); }));
    // The demonstration run on a small ramp; rows beyond the view are not read.
    ut::meanOfSimilarAbsoluteGradientTest(40);
    ut::meanOfSimilarAbsoluteGradient(img, imgt::RangeT<int>(-3, 50), 4, 10, out);
}

} // namespace
