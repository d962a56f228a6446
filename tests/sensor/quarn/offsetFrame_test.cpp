/*
 * Checks the per-pixel average of several frames, rounded down, that serves as an offset frame.
 * The function takes a list of image pointers and writes into an output image, which it sizes if
 * empty. One, two and more frames are tested separately because their rules differ: one gives a
 * copy, and two do not accept views.
 */
#include "sensor/quarn/offsetFrame.h"

#include "core/VhException.h"
#include "imgt/imageT2.h"
#include "support/ExceptionText.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using vexil::sensor::quarn::makeOffsetFrame;
using vexil::test::exceptionText;
using Image = imgt::ImageT2<unsigned short>;

namespace {

Image filled(int w, int h, unsigned short v) { return Image(w, h, imgt::InitValue<unsigned short>(v, true)); }

// The fixed seed gives the same pixels on every run; the cast keeps the low 16 bits of each random
// number.
Image noise(int w, int h, unsigned seed)
{
    Image img(w, h);
    std::mt19937 rng(seed);
    for (auto& p : img)
        p = static_cast<unsigned short>(rng());
    return img;
}

TEST(OffsetFrame, AveragesRoundDown)
{
    struct Case {
        std::vector<unsigned short> values;
        // 3 + 4 = 7 halves to 3, and 1 + 1 + 2 over 3 gives 1. The last case sums to 262139, far
        // beyond 16 bits, and 65534.75 must become 65534.
        unsigned short expected;
    } cases[] = {{{1234}, 1234}, {{3, 4}, 3}, {{1, 1, 2}, 1}, {{65535, 65535, 65535, 65534}, 65534}};
    for (const Case& c : cases) {
        std::vector<Image> frames;
        for (unsigned short v : c.values)
            frames.push_back(filled(5, 3, v));
        std::vector<const Image*> ptrs;
        for (const Image& f : frames)
            ptrs.push_back(&f);
        Image out;
        makeOffsetFrame(ptrs, out);
        ASSERT_EQ(out.w(), 5);
        ASSERT_EQ(out.h(), 3);
        EXPECT_EQ(out.at(4, 2), c.expected);
        EXPECT_EQ(out.at(0, 0), c.expected);
    }
}

TEST(OffsetFrame, PixelWiseOverViewsAndCopies)
{
    // Three frames, one of them a view into a wider image: averaged by view position.
    const Image a = noise(7, 5, 1);
    const Image b = noise(7, 5, 2);
    const Image wide = noise(11, 6, 3);
    // Pixel (0, 0) of the view is (2, 1) of the wide image, so using the wide image's own
    // positions or row length would give wrong sums.
    const Image c(wide, imgt::Rect(2, 1, 7, 5));
    // The output already has the right size and holds 99, so leftovers or a sum started from old
    // values would show.
    Image out = filled(7, 5, 99);
    makeOffsetFrame({&a, &b, &c}, out);
    int wrong = 0;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            wrong += out.at(x, y) != (a.at(x, y) + b.at(x, y) + c.at(x, y)) / 3;
    EXPECT_EQ(wrong, 0);

    makeOffsetFrame({&a, &b}, out);
    EXPECT_EQ(out.at(6, 4), (a.at(6, 4) + b.at(6, 4)) >> 1);

    // One frame: a copy of its own.
    makeOffsetFrame({&a}, out);
    EXPECT_EQ(out.at(3, 3), a.at(3, 3));
    EXPECT_NE(out.origin(), a.origin());
}

TEST(OffsetFrame, BadInputThrows)
{
    const Image a = filled(4, 3, 1);
    const Image other = filled(3, 4, 1);
    Image out;
    EXPECT_NE(exceptionText([&] { makeOffsetFrame({}, out); }).find("Input vector invalid."), std::string::npos);
    // A null in first place gives the same message as an empty list, while a later null is named
    // by its index.
    EXPECT_NE(exceptionText([&] { makeOffsetFrame({nullptr, &a}, out); }).find("Input vector invalid."), std::string::npos);
    EXPECT_NE(exceptionText([&] { makeOffsetFrame({&a, nullptr}, out); }).find("image[1] is null."), std::string::npos);
    EXPECT_NE(exceptionText([&] { makeOffsetFrame({&a, &a, &other}, out); }).find("image size mismatch: 3, 4 != 4, 3."),
              std::string::npos);
    // Two frames need whole images.
    const Image wide = filled(8, 3, 1);
    // The view has the same 4 x 3 size as the other frame, so only its being part of a wider image
    // can cause the refusal.
    const Image view(wide, imgt::Rect(0, 0, 4, 3));
    EXPECT_NE(exceptionText([&] { makeOffsetFrame({&a, &view}, out); })
                  .find("Fails: [tgt.isViewFull() && src1.isViewFull() && src2.isViewFull()] View image unsupported"),
              std::string::npos);
}

} // namespace
