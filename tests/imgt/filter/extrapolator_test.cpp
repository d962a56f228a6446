/*
 * Checks the filling of masked pixels from unmasked ones around them. Mask value 1 marks a pixel
 * to fill and 0 a source. The extrapolator changes the image in place, leaves the mask alone and
 * returns the positions it could not fill. The last test exercises the weighted average of
 * collected sources by itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "imgt/filter/extrapolator.h"

namespace {

using imgt::ImageT2;
using imgt::ImageWithMask;
using imgt::InitValue;
using U16 = unsigned short;
using U8 = unsigned char;
using P = imgt::PointT<int>;
using Extrapolator = imgt::filter::Extrapolator<U16, U8>;
using Iwm = ImageWithMask<U16, U8>;

// The pair refers to the caller's image, so the filled values show up in img after the call.
std::vector<P> run(ImageT2<U16>& img, const ImageT2<U8>& mask)
{
    Iwm iwm(img, mask, 1, imgt::ByReference);
    return Extrapolator()(iwm);
}

TEST(Extrapolator, FillsFromTheNearestUnmaskedPixelsByInverseDistance)
{
    // a m m m b: (3a + b) / 4, (a + b) / 2, (a + 3b) / 4, half up.
    ImageT2<U16> img(5, 1);
    // The exact values are 125.75, 150.5 and 175.25, which become 126, 151 and 175. The first
    // masked pixel is 1 from a and 3 from b, so its weights are 1 and 1/3.
    const U16 a = 101, b = 200;
    const U16 values[] = {a, 9, 9, 9, b};
    for (int x = 0; x < 5; ++x)
        img.at(x, 0) = values[x];
    ImageT2<U8> mask(5, 1, InitValue<U8>(1, true));
    mask.at(0, 0) = 0;
    mask.at(4, 0) = 0;
    EXPECT_TRUE(run(img, mask).empty());
    EXPECT_EQ((std::vector<U16>{a, 126, 151, 175, b}), std::vector<U16>(img.begin(), img.end()));
    EXPECT_EQ(1, mask.at(2, 0));
}

// With nothing masked the list is empty. With everything masked there is no source, so all six
// positions come back row by row and the image keeps its values.
TEST(Extrapolator, ReturnsWhatItCannotFill)
{
    ImageT2<U16> img(3, 2, InitValue<U16>(7, true));
    img.at(1, 1) = 70;
    EXPECT_TRUE(run(img, ImageT2<U8>(3, 2, InitValue<U8>(0, true))).empty());
    EXPECT_EQ(70, img.at(1, 1));
    EXPECT_EQ((std::vector<P>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}),
              run(img, ImageT2<U8>(3, 2, InitValue<U8>(1, true))));
    EXPECT_EQ(70, img.at(1, 1));
}

TEST(Extrapolator, FillsACornerOnlyFromPixelsUnmaskedAtTheStart)
{
    // The masked pixels' own values never matter, so no filled pixel feeds another.
    const int w = 8, h = 6;
    ImageT2<U8> mask(w, h, InitValue<U8>(0, true));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            mask.at(x, y) = 1;
    ImageT2<U16> first(w, h), second(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            first.at(x, y) = static_cast<U16>(1000 + 37 * x + 91 * y);
            // Both images agree outside the mask and differ widely under it. If a masked value
            // were read before being filled, the results would drift apart.
            second.at(x, y) = mask.at(x, y) ? static_cast<U16>(60000 - x * y) : first.at(x, y);
        }
    EXPECT_TRUE(run(first, mask).empty());
    EXPECT_TRUE(run(second, mask).empty());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
    // Filled from pixels of a plane, the corner stays near it.
    EXPECT_NEAR(1000 + 37 * 2 + 91 * 2, first.at(2, 2), 60);
}

TEST(Extrapolator, SourcesCheckTheirArguments)
{
    const ImageT2<U16> img(4, 4, InitValue<U16>(1, true));
    Extrapolator::Sources s(img, 1, 1);
    // No source has been added yet, so there is no weight to divide by.
    EXPECT_THROW(s.calcWeightedAvg(), std::length_error);
    EXPECT_THROW(s.addSourcePos(P(4, 0)), std::out_of_range);
    EXPECT_THROW(s.addSourcePos(P(0, -1)), std::out_of_range);
    // The refused positions left nothing behind: one valid source in an image of ones gives an
    // average of exactly 1, whatever its distance.
    s.addSourcePos(P(3, 1));
    EXPECT_DOUBLE_EQ(1.0, s.calcWeightedAvg());
}

} // namespace
