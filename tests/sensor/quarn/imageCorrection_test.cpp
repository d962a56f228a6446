/*
 * Checks the correction of a raw image by offset and gain, the limiting of overly bright pixels,
 * and the log text made from the status words in an image's last row. makeCalibratedImage()
 * subtracts the offset, multiplies by the gain, and rounds and clamps to 16 bits. It applies the
 * configured brightness limit and interpolates bad pixels. limitImageLevel() is also tested
 * directly, because it either clamps a pixel or marks it in the bad map for that interpolation.
 */
#include "sensor/quarn/imageCorrection.h"

#include "core/VhException.h"
#include "imgt/exception.h"
#include "imgt/imageT2.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using vexil::sensor::quarn::limitImageLevel;
using vexil::sensor::quarn::makeCalibratedImage;
using vexil::sensor::quarn::printImageStatusPixels;
using Image = imgt::ImageT2<unsigned short>;
using Gain = imgt::ImageT2<float>;
using Bad = imgt::ImageT2<unsigned char>;

namespace {

Image filled(int w, int h, unsigned short v) { return Image(w, h, imgt::InitValue<unsigned short>(v, true)); }
Bad noBad(int w, int h) { return Bad(w, h, imgt::InitValue<unsigned char>(0, true)); }
Gain unitGain(int w, int h) { return Gain(w, h, imgt::InitValue<float>(1.0f, true)); }

class ImageCorrection : public vexil::test::LoggedEnvTest {};

TEST_F(ImageCorrection, OffsetAndGainPerPixel)
{
    // The result is (raw - offset) * gain, so 1100, 100 and 0.7 give 1000 * 0.7 = 700. A negative
    // or NaN result becomes 0. 32767 and 32768 lie on both sides of the signed 16-bit limit, where
    // a slip in the arithmetic would show.
    const struct {
        unsigned short raw;
        unsigned short offset;
        float gain;
        unsigned short want;
    } cases[] = {
        {1000, 1200, 1.0f, 0},       // below the offset
        {60000, 0, 1.2f, 65535},     // above the range
        {101, 100, 0.5f, 1},         // 0.5 rounds up
        {1100, 100, 0.7f, 700},      //
        {3000, 1000, 1.0003f, 2001}, // 2000.6
        {500, 0, std::numeric_limits<float>::quiet_NaN(), 0},
        {65535, 0, 1.0f, 65535},
        {32768, 0, 1.0f, 32768},
        {32767, 0, 1.0f, 32767},
    };
    const int n = static_cast<int>(std::size(cases));
    // Rows are done eight pixels a step, the rest one by one: every case goes both ways.
    for (int w : {7, 23}) {
        // Width 7 takes cases 0 to 6 one by one. Width 23 has two steps of eight, x 0 to 15, which
        // cover all nine cases, and a rest of x 16 to 22 that brings cases 7 and 8 one by one.
        Image raw(w, 3), offset(w, 3);
        Gain gain(w, 3);
        for (int x = 0; x < w; ++x)
            for (unsigned long y = 0; y < 3; ++y) {
                raw.at(static_cast<unsigned long>(x), y) = cases[x % n].raw;
                offset.at(static_cast<unsigned long>(x), y) = cases[x % n].offset;
                gain.at(static_cast<unsigned long>(x), y) = cases[x % n].gain;
            }
        raw.attrib().pixelUm = 139.0;
        raw.attrib().pixelMax = 16383;
        // The output starts with the wrong size on purpose: it must be resized and take its
        // attributes from the raw image.
        Image out(3, 3);
        makeCalibratedImage(raw, offset, gain, noBad(w, 3), out);
        ASSERT_EQ(out.w(), w);
        ASSERT_EQ(out.h(), 3);
        EXPECT_DOUBLE_EQ(out.attrib().pixelUm, 139.0);
        EXPECT_EQ(out.attrib().pixelMax, 16383);
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(out.at(static_cast<unsigned long>(x), 1), cases[x % n].want) << "w " << w << ", x " << x;
    }

    const Image raw = filled(8, 3, 100);
    const Gain gain = unitGain(8, 3);
    Image out;
    // The offset is wrong once in width and once in height. A gain of the wrong size throws the
    // same type, but a wrong bad map throws the image library's own exception.
    for (const Image& off : {filled(7, 3, 0), filled(8, 4, 0)})
        EXPECT_THROW(makeCalibratedImage(raw, off, gain, noBad(8, 3), out), vexil::VhException);
    EXPECT_THROW(makeCalibratedImage(raw, filled(8, 3, 0), unitGain(8, 1), noBad(8, 3), out), vexil::VhException);
    EXPECT_THROW(makeCalibratedImage(raw, filled(8, 3, 0), gain, noBad(8, 1), out), imgt::Exception);
}

// A bright pixel alone is handed to the interpolation; inside a bright area it is clamped. The
// caller's bad map is left as it was.
TEST_F(ImageCorrection, DynamicRangeLimit)
{
    auto scene = [] {
        Image img = filled(12, 9, 1000);
        img.at(2, 2) = 5000;                    // alone
        for (unsigned long y = 4; y < 7; ++y)    // a 3 x 3 block
            for (unsigned long x = 6; x < 9; ++x)
                img.at(x, y) = 5000;
        img.at(0, 4) = 5000;                    // border
        img.at(4, 7) = 65535;                   // alone, at the top of the range
        return img;
    };
    // The limits 0 and 65535 change nothing. 65534 catches only the 65535 pixel, which is
    // interpolated from its neighbours to 1000. 4000 catches all bright pixels except the one on
    // the border, which has no full ring of neighbours.
    const struct {
        const char* limit;
        unsigned short lone, centre, border, top;
    } cases[] = {
        {"0", 5000, 5000, 5000, 65535},
        {"65535", 5000, 5000, 5000, 65535},
        {"65534", 5000, 5000, 5000, 1000},
        {"4000", 1000, 4000, 5000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        config(std::string("[QUARN]\ndynamicRangeMax = ") + c.limit + "\n");
        const Bad bad = noBad(12, 9);
        Image out;
        makeCalibratedImage(scene(), filled(12, 9, 0), unitGain(12, 9), bad, out);
        EXPECT_EQ(out.at(2, 2), c.lone);
        EXPECT_EQ(out.at(7, 5), c.centre);
        EXPECT_EQ(out.at(0, 4), c.border);
        EXPECT_EQ(out.at(4, 7), c.top);
        int marked = 0;
        for (unsigned char b : bad)
            marked += b;
        EXPECT_EQ(marked, 0);
    }
    // These counts belong to limit 4000. Each corner of the block has one dark diagonal pair, for
    // example (7, 3) and (5, 5) around (6, 4), so the 4 corners and the 2 lone pixels are
    // interpolated. The 4 edge middles and the centre have no such pair and are clamped.
    EXPECT_TRUE(cap->contains("Dynamic range check statistics: interp: 6, satur: 5, time: "));
}

TEST_F(ImageCorrection, LimitLooksAtOppositeNeighbourPairs)
{
    // 5000 at the centre: bad on the left, 1000 on the right, every other neighbour at or above 4000:
    // no pair of good dark neighbours, so it is clamped.
    Image img = filled(3, 3, 4500);
    img.at(1, 1) = 5000;
    img.at(2, 1) = 1000;
    img.at(0, 1) = 100;
    img.at(0, 0) = 4000; // at the limit counts as bright
    Bad bad = noBad(3, 3);
    bad.at(0, 1) = 1;
    // The bad left neighbour rules out the horizontal pair although both its values are dark, so
    // the pixel is set to the limit itself and stays unmarked.
    EXPECT_EQ(limitImageLevel(img, bad, 4000), 0);
    EXPECT_EQ(img.at(1, 1), 4000);
    EXPECT_EQ(bad.at(1, 1), 0);
    // The same with a good left neighbour: the horizontal pair isolates it.
    img.at(1, 1) = 5000;
    bad.at(0, 1) = 0;
    limitImageLevel(img, bad, 4000);
    // An isolated pixel keeps its value and is only marked, since replacing it is left to the
    // later interpolation.
    EXPECT_EQ(img.at(1, 1), 5000);
    EXPECT_EQ(bad.at(1, 1), 1);

    Bad small = noBad(3, 2);
    EXPECT_THROW(limitImageLevel(img, small, 4000), imgt::Exception);
    Image tiny = filled(2, 2, 9000);
    Bad tinyBad = noBad(2, 2);
    EXPECT_EQ(limitImageLevel(tiny, tinyBad, 4000), 0); // border only
    EXPECT_EQ(tiny.at(1, 1), 9000);
}

TEST_F(ImageCorrection, StatusWordsOfTheLastRow)
{
    // A row of 50 words is the shortest accepted; width 49 at the end of the test returns -1.
    std::vector<unsigned short> words(50, 0);
    words[8] = 7;
    words[9] = 41;
    words[11] = 0x8C;
    words[12] = 12;
    // The serial's words are stored lowest first: 1, 2, 3 read as 3 * 65536 * 65536 + 2 * 65536 +
    // 1 = 12885032961.
    words[13] = 1;
    words[14] = 2;
    words[15] = 3;
    // A temperature is the word divided by 256, so 6400 prints as 25. The five temperatures start
    // at word 16 and the sixteen voltages at word 24, which puts volt16 in word 39.
    words[16] = 6400;
    words[20] = 77;
    words[24] = 2000;
    words[39] = 5;
    auto frame = [](const std::vector<unsigned short>& w, int width) {
        Image img = filled(width, 3, 9);
        // Words past the image width are dropped, and a wider row keeps the fill value 9 after
        // them.
        for (std::size_t i = 0; i < w.size() && static_cast<int>(i) < width; ++i)
            img.at(i, 2) = w[i];
        return img;
    };

    ASSERT_EQ(printImageStatusPixels(frame(words, 60)), 0);
    EXPECT_TRUE(cap->contains("Status dump: 0,0,0,0,0,0,0,0,7,41,0,140,12,1,2,3,6400,"));
    EXPECT_TRUE(cap->contains("Status padding: 0."));
    EXPECT_TRUE(cap->contains("Protocol: 7, Panel type: 41=1515DX, Firmware rev/build: 0/41."));
    EXPECT_TRUE(cap->contains("Frame info: 8C (valid:1), frameCnt: 12."));
    EXPECT_TRUE(cap->contains("Board serial: 0x000300020001 = 12885032961."));
    const std::string text = cap->text();
    EXPECT_NE(text.find("Temperatures:\ntemp1=U41: 6400=25\ntemp2: 0=0\n"), std::string::npos);
    EXPECT_NE(text.find("\ntemp5: 77\n"), std::string::npos);
    EXPECT_NE(text.find("Voltages: \nvolt1=3.3VA: 2000=3.24\nvolt2=5VA: 0=0\n"), std::string::npos);
    EXPECT_NE(text.find("\nvolt16: 5."), std::string::npos);

    // The row shifted one word to the right (panel type in word 10) or to the left (in word 8).
    std::vector<unsigned short> right(words);
    right.insert(right.begin(), 99);
    right.pop_back();
    ASSERT_EQ(printImageStatusPixels(frame(right, 50)), 0);
    EXPECT_TRUE(cap->contains("Status padding: 1."));
    // The log is not emptied between calls, so the second match proves that the shifted row was
    // decoded to the same text.
    EXPECT_EQ(cap->count("Protocol: 7, Panel type: 41=1515DX"), 2);
    std::vector<unsigned short> left(words.begin() + 1, words.end());
    left.push_back(0);
    // A different type, 40, is written here so that its line cannot be confused with the earlier
    // ones for 41.
    left[8] = 40;
    ASSERT_EQ(printImageStatusPixels(frame(left, 50)), 0);
    EXPECT_TRUE(cap->contains("Status padding: -1."));
    EXPECT_TRUE(cap->contains("Protocol: 7, Panel type: 40=1313DX"));

    words[9] = 44;
    printImageStatusPixels(frame(words, 50));
    EXPECT_TRUE(cap->contains("Panel type: 44=?"));
    // Type 44 above is printed with a question mark for its name, but 45 is not recognised in any
    // of the three positions, so the padding falls back to 0.
    words[9] = 45;
    printImageStatusPixels(frame(words, 50));
    EXPECT_TRUE(cap->contains("Failed to determine statuspixel padding. using padding=0."));

    EXPECT_EQ(printImageStatusPixels(Image()), -1);
    EXPECT_TRUE(cap->contains("Failed to print status pixels as input image is empty."));
    EXPECT_EQ(printImageStatusPixels(frame(words, 49)), -1);
}

} // namespace
