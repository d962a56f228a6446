// The unexposed-area mask and its window filters: widening of low scores, local variance, one-step
// erosion and dilation of 0/1 masks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../RaiseText.h"
#include "imgt/filter/filter.h"
#include "imgt/utils/utils.h"
#include "support/VectorWidths.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::raisedMessage;
using U16 = unsigned short;
using U8 = unsigned char;
namespace dev = imgt::utils::dev;
namespace flt = imgt::filter;

// A mask from text rows ('0', '1', '2').
ImageT2<U8> mask(const std::vector<std::string>& rows)
{
    ImageT2<U8> m(rows[0].size(), rows.size());
    for (int y = 0; y < m.h(); ++y)
        for (int x = 0; x < m.w(); ++x)
            m.at(x, y) = static_cast<U8>(rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] - '0');
    return m;
}

std::vector<std::string> text(const ImageT2<U8>& m)
{
    std::vector<std::string> out;
    for (int y = 0; y < m.h(); ++y) {
        std::string r;
        for (int x = 0; x < m.w(); ++x)
            r += static_cast<char>('0' + m.at(x, y));
        out.push_back(r);
    }
    return out;
}

TEST(MakeZerosWider, LowEntriesSpreadByWidth)
{
    struct Case {
        std::vector<double> values;
        int width;
        double threshold;
        std::vector<unsigned char> keep;
    } const cases[] = {
        {{1, 1, 0, 1, 1, 1, 1}, 1, 0.5, {1, 0, 0, 0, 1, 1, 1}},
        {{1, 1, 0, 1, 1, 1, 0.2}, 0, 0.5, {1, 1, 0, 1, 1, 1, 0}},
        {{0.5, 1, 1, 1, 1, 0.4}, 2, 0.5, {1, 1, 1, 0, 0, 0}},
        {{1, 1, 1}, 5, 0.5, {1, 1, 1}},
        {{0, 1, 1, 1, 1}, 10, 0.5, {0, 0, 0, 0, 0}},
        {{}, 1, 0.5, {}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> keep{9};
        dev::makeZerosWider(c.values, keep, c.width, c.threshold);
        EXPECT_EQ(c.keep, keep) << "width " << c.width;
    }
}

TEST(ErodeDilate, OneStepWithTheFourDirectNeighbours)
{
    struct Case {
        bool erode;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } const cases[] = {
        {true, {"00000", "01110", "01110", "01110", "00000"}, {"00000", "00000", "00100", "00000", "00000"}},
        {false, {"00000", "00000", "00100", "00000", "00000"}, {"00000", "00100", "01110", "00100", "00000"}},
        // Outside the view is no neighbour: a full mask stays full, an empty one empty.
        {true, {"111", "111"}, {"111", "111"}},
        {false, {"000", "000"}, {"000", "000"}},
        // 2 ends as the step's result and does not spread; other values stay and do not spread.
        {true, {"1121", "1111"}, {"1101", "1111"}},
        {false, {"0020", "0500"}, {"0010", "0500"}},
    };
    for (const Case& c : cases) {
        const ImageT2<U8> src = mask(c.in);
        ImageT2<U8> out;
        if (c.erode)
            flt::erode(src, out);
        else
            flt::dilate(src, out);
        EXPECT_EQ(c.out, text(out));
        EXPECT_EQ(c.in, text(src)); // a separate target leaves the source alone
        ImageT2<U8> inPlace = mask(c.in);
        if (c.erode)
            flt::erode(inPlace, inPlace);
        else
            flt::dilate(inPlace, inPlace);
        EXPECT_EQ(c.out, text(inPlace));
    }

    // A view works on its own pixels; outside the view is no neighbour.
    ImageT2<U8> big = mask({"0000", "0110", "0110", "0000"});
    ImageT2<U8> view(big, Rect(1, 1, 2, 2));
    flt::erode(view, view);
    EXPECT_EQ((std::vector<std::string>{"0000", "0110", "0110", "0000"}), text(big));
}

// The step as two literal passes: mark with 2, then turn every 2 into the result.
ImageT2<U8> twoPassStep(const ImageT2<U8>& src, U8 centre, U8 other, U8 result)
{
    ImageT2<U8> m = src.cloneView();
    for (int y = 0; y < m.h(); ++y)
        for (int x = 0; x < m.w(); ++x) {
            auto is = [&](int i, int j) { return i >= 0 && j >= 0 && i < m.w() && j < m.h() && m.at(i, j) == other; };
            if (m.at(x, y) == centre && (is(x - 1, y) || is(x + 1, y) || is(x, y - 1) || is(x, y + 1)))
                m.at(x, y) = 2;
        }
    for (U8& v : m)
        if (v == 2)
            v = result;
    return m;
}

TEST(ErodeDilate, WideMasksMatchTheTwoPassStep)
{
    std::mt19937 rng(12);
    // Narrow widths reach the first and last pixel of a row on their own; the second call reuses
    // the first one's target; in place goes through row copies. Rows of several vector steps at
    // every width.
    vexil::test::forEachVectorWidth([&] {
        for (int w : {1, 2, 3, 17, 50, 150}) {
            ImageT2<U8> big(static_cast<unsigned long>(w + 3), 7);
            for (U8& v : big)
                v = static_cast<U8>(rng() % 7 == 0 ? 2 : rng() % 2);
            const ImageT2<U8> src(big, Rect(1, 1, w, 5)); // a view with row gaps
            ImageT2<U8> out;
            flt::erode(src, out);
            EXPECT_EQ(text(twoPassStep(src, 1, 0, 0)), text(out)) << w;
            flt::dilate(src, out);
            EXPECT_EQ(text(twoPassStep(src, 0, 1, 1)), text(out)) << w;
            ImageT2<U8> inPlace = src.cloneView();
            flt::erode(inPlace, inPlace);
            EXPECT_EQ(text(twoPassStep(src, 1, 0, 0)), text(inPlace)) << w;
        }
    });
}

TEST(Variance, PopulationVarianceOfTheWindowsWithAZeroFrame)
{
    ImageT2<U16> img(6, 5, InitValue<U16>(40, true));
    img.at(2, 2) = 49; // a 3 x 3 window holding it: mean 41, variance (64 + 8) / 9 = 8
    ImageT2<float> v;
    flt::variance(img, v, 1, 1, Rect::null());
    ASSERT_EQ(6, v.w());
    ASSERT_EQ(5, v.h());
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool frame = x == 0 || y == 0 || x == 5 || y == 4;
            const bool near = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            EXPECT_EQ(frame || !near ? 0.0f : 8.0f, v.at(x, y)) << x << "," << y;
        }

    // A roi: the result is roi-sized, windows may reach outside the roi but not outside the view.
    flt::variance(img, v, 1, 0, Rect(1, 2, 3, 1));
    ASSERT_EQ(3, v.w());
    ASSERT_EQ(1, v.h());
    EXPECT_EQ(0.0f, v.at(0, 0));
    EXPECT_FLOAT_EQ(18.0f, v.at(1, 0)); // 40, 49, 40: mean 43, (9 + 36 + 9) / 3
    EXPECT_EQ(0.0f, v.at(2, 0));

    // A roi exactly as large as the margins leaves only the frame.
    flt::variance(img, v, 2, 2, Rect(0, 0, 4, 4));
    for (float f : v)
        EXPECT_EQ(0.0f, f);

    EXPECT_EQ("roi not contained", raisedMessage([&] { flt::variance(img, v, 2, 2, Rect(0, 0, 3, 5)); }));
    EXPECT_EQ("roi not contained", raisedMessage([&] { flt::variance(img, v, -1, 0, Rect::null()); }));
    ImageT2<float> shared(reinterpret_cast<float*>(img.origin()), 3, 1, imgt::ByReference);
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { flt::variance(img, shared, 1, 1, Rect::null()); }));
}

// Columns 0..9 unexposed (a flat 5), the rest exposed: a bright noisy area.
ImageT2<U16> halfExposed(double pixelUm)
{
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> noise(-400, 400);
    ImageT2<U16> img(40, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            img.at(x, y) = static_cast<U16>(x < 10 ? 5 : 3000 + noise(rng));
    img.attrib().pixelUm = pixelUm;
    return img;
}

TEST(MaskUnexposured, FillsUnexposedColumnsWidenedByTheDistance)
{
    const ImageT2<U16> src = halfExposed(100);
    ImageT2<U16> dst;
    // 0.3 mm at 0.1 mm per pixel widens the low columns and rows by 3 pixels. Low are columns 0..9
    // (below 11) and the variance's zero frame (columns 0, 1, 38, 39, rows 0, 1, 28, 29); kept are
    // columns 13..34 and rows 5..24, which one dilation and three erosions shrink to 15..32, 7..22.
    dev::maskUnexposured(src, dst, 0, 0.3, 7);
    ASSERT_EQ(40, dst.w());
    ASSERT_EQ(30, dst.h());
    EXPECT_EQ(100, dst.attrib().pixelUm);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool kept = x >= 15 && x <= 32 && y >= 7 && y <= 22;
            const bool filled = x < 14 || x > 33 || y < 6 || y > 23;
            if (kept) {
                ASSERT_EQ(src.at(x, y), dst.at(x, y)) << x << "," << y;
            }
            if (filled) {
                ASSERT_EQ(7, dst.at(x, y)) << x << "," << y;
            }
        }
    // The destination may be the source.
    ImageT2<U16> same = src.clone();
    dev::maskUnexposured(same, same, 0, 0.3, 7);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(dst.at(x, y), same.at(x, y));
}

TEST(MaskUnexposured, RefusesAMissingPixelSizeAndEmptyImages)
{
    ImageT2<U16> dst;
    EXPECT_EQ("Invalid pixel size", raisedMessage([&] { dev::maskUnexposured(halfExposed(0), dst, 0, 1, 0); }));
    ImageT2<U16> empty;
    empty.attrib().pixelUm = 100;
    EXPECT_EQ("includemask inited -> empty", raisedMessage([&] { dev::maskUnexposured(empty, dst, 0, 1, 0); }));
}

} // namespace
