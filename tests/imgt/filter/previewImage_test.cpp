#include "imgt/filter/previewImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "../RaiseText.h"
#include "../ThrowText.h"
#include "imgt/lut.h"
#include "imgt/utils/scale.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::filter::PreviewImage;
using imgt::test::raisedMessage;
using imgt::test::throwText;
using imgt::test::withoutLocation;
using P = imgt::PointT<int>;
using U16 = unsigned short;
using U8 = unsigned char;
namespace ut = imgt::utils;

// Identity on the low byte: the drawn value tells which source pixel landed.
imgt::LutT<U16> identity()
{
    std::vector<U16> t(65536);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<U16>(i);
    return imgt::LutT<U16>(t);
}

// Pixel (x, y) holds 16 * y + x (x, y below 16).
ImageT2<U16> numbered(int w, int h)
{
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<U16>(16 * y + x);
    return img;
}

TEST(ApplyLutFromSkippedImage, DrawsEverySkipthPixelCutToTheTarget)
{
    const imgt::LutT<U16> lut = identity();
    struct Case {
        Rect roi;
        int skip;
        int tw;
        int th;
        P pos;
        std::vector<int> xs; // source columns drawn, in target order
        std::vector<int> ys;
    } const cases[] = {
        {Rect(0, 0, 10, 10), 3, 4, 4, P(0, 0), {0, 3, 6, 9}, {0, 3, 6, 9}},
        {Rect(0, 0, 10, 10), 3, 3, 3, P(0, 0), {0, 3, 6}, {0, 3, 6}},
        {Rect(4, 2, 6, 8), 2, 5, 5, P(1, 1), {4, 6, 8}, {2, 4, 6, 8}},
        {Rect(0, 0, 12, 1), 1, 15, 1, P(10, 0), {0, 1, 2, 3, 4}, {0}},
    };
    const ImageT2<U16> src = numbered(12, 12);
    for (const Case& c : cases) {
        ImageT2<U8> tgt(static_cast<unsigned long>(c.tw), static_cast<unsigned long>(c.th), InitValue<U8>(255, true));
        ut::applyLutFromSkippedImage(src, c.roi, c.skip, lut, tgt, c.pos);
        for (int y = 0; y < c.th; ++y)
            for (int x = 0; x < c.tw; ++x) {
                const int i = x - c.pos.x;
                const int j = y - c.pos.y;
                const bool drawn = i >= 0 && j >= 0 && i < static_cast<int>(c.xs.size()) &&
                                   j < static_cast<int>(c.ys.size());
                const int expected = drawn ? 16 * c.ys[static_cast<std::size_t>(j)] + c.xs[static_cast<std::size_t>(i)]
                                           : 255;
                EXPECT_EQ(expected, tgt.at(x, y)) << c.roi << " at " << x << "," << y;
            }
    }

    // A 1000 x 500 roi with skip 4 draws 250 x 125 pixels, only the low byte of each entry.
    const ImageT2<U16> big(1000, 500, InitValue<U16>(7, true));
    const imgt::LutT<U16> high(std::vector<U16>(65536, 0x1234));
    ImageT2<U8> tgt(300, 200, InitValue<U8>(0, true));
    ut::applyLutFromSkippedImage(big, Rect(0, 0, 1000, 500), 4, high, tgt, P(0, 0));
    int count = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            if (tgt.at(x, y) == 0x34) {
                ++count;
                ASSERT_LT(x, 250);
                ASSERT_LT(y, 125);
            }
    EXPECT_EQ(250 * 125, count);
}

TEST(ApplyLutFromSkippedImage, RefusesWhatDoesNotFit)
{
    const ImageT2<U16> src = numbered(12, 12);
    ImageT2<U8> tgt(4, 4, InitValue<U8>(9, true));
    const imgt::LutT<U16> lut = identity();
    EXPECT_EQ("Target too small. src: xy:(0,0), wh:(10,10), rb:(9,9) , tgt: " + tgt.toStr(),
              withoutLocation(throwText<std::runtime_error>(
                  [&] { ut::applyLutFromSkippedImage(src, Rect(0, 0, 10, 10), 2, lut, tgt, P(0, 0)); })));
    EXPECT_EQ("Src roi not contained: src: " + src.toStr() + ", roi: xy:(8,0), wh:(8,4), rb:(15,3)",
              withoutLocation(throwText<std::runtime_error>(
                  [&] { ut::applyLutFromSkippedImage(src, Rect(8, 0, 8, 4), 2, lut, tgt, P(0, 0)); })));
    for (const P& pos : {P(5, 0), P(0, 6), P(-1, 0)})
        EXPECT_NE("<no exception>", throwText<std::out_of_range>(
                                        [&] { ut::applyLutFromSkippedImage(src, Rect(0, 0, 4, 4), 1, lut, tgt, pos); }))
            << pos;
    // A table without entries for the drawn values, and skip 0.
    const imgt::LutT<U16> shortLut(std::vector<U16>(100, 1));
    EXPECT_NE("<no exception>", throwText<std::out_of_range>(
                                    [&] { ut::applyLutFromSkippedImage(src, Rect(0, 8, 4, 4), 1, shortLut, tgt, P(0, 0)); }));
    EXPECT_EQ("Invalid skip: 0,0.",
              raisedMessage([&] { ut::applyLutFromSkippedImage(src, Rect(0, 0, 4, 4), 0, lut, tgt, P(0, 0)); }));
    for (U8 v : tgt)
        EXPECT_EQ(9, v);
}

TEST(PreviewImage, SuppressesUnexposedCountsUpTo95Percent)
{
    struct Case {
        std::uint64_t low;     // count in bin 3 (below the noise level)
        std::uint64_t exposed; // count in bin 500
        unsigned short noiseLevel;
        std::uint64_t lowAfter;
        std::uint64_t total;
    } const cases[] = {
        {990, 10, 10, 40, 50},   // 99 % unexposed: 5 % stay for the window search
        {500, 500, 10, 0, 500},  // half: the low bins are emptied
        {500, 500, 3, 500, 1000}, // bin 3 is not below a noise level of 3
        {500, 500, 1, 500, 1000}, // a noise level of 1 or less only clears bin 0
    };
    for (const Case& c : cases) {
        imgt::HistogramT<U16> h;
        h.bins().assign(65536, 0);
        h.bins()[0] = 77;
        h.bins()[3] = c.low;
        h.bins()[500] = c.exposed;
        h.total(77 + c.low + c.exposed);
        PreviewImage p;
        p.noiseLevel = c.noiseLevel;
        p.supressNonExposuredFromHistogram(h);
        EXPECT_EQ(0u, h.bins()[0]);
        EXPECT_EQ(c.lowAfter, h.bins()[3]) << c.low << "/" << c.noiseLevel;
        EXPECT_EQ(c.exposed, h.bins()[500]);
        EXPECT_EQ(c.total, h.total());
    }
}

// Three raw values a < mid < b whose log-table entries have mid's exactly halfway.
struct Window {
    U16 lo;
    U16 mid;
    U16 hi;
};

Window findWindow(U16 maxValue)
{
    imgt::LutT<U16> log;
    log.assignLog(maxValue, maxValue, 65536);
    for (U16 hi = 3000; hi < 3100; ++hi) {
        const int target = (log[1000] + log[hi]) / 2;
        if ((log[1000] + log[hi]) % 2 != 0)
            continue;
        for (U16 v = 1000; v < hi; ++v)
            if (log[v] == target)
                return {1000, v, hi};
    }
    return {0, 0, 0};
}

// A 4 x 3 image of lo, mid and hi values (and their counts given by the pattern).
ImageT2<U16> threeLevels(const Window& w)
{
    ImageT2<U16> img(4, 3);
    const U16 v[3] = {w.lo, w.mid, w.hi};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            img.at(x, y) = v[y];
    return img;
}

TEST(PreviewImage, WindowFromTheHistogramAndGammaCurve)
{
    const Window w = findWindow(65535);
    ASSERT_NE(0, w.mid);
    for (auto [gamma, mid] : {std::pair<double, int>{0.5, 64}, {2.0, 180}}) {
        ImageT2<U8> screen(4, 3, InitValue<U8>(1, true));
        PreviewImage p;
        p.gamma = gamma;
        p.setImageRef(screen, P(0, 0));
        p.assignFrom(threeLevels(w), Rect::null(), 65535, 1);
        EXPECT_EQ(0, screen.at(3, 0)) << gamma;
        EXPECT_EQ(mid, screen.at(3, 1)) << gamma;
        EXPECT_EQ(255, screen.at(3, 2)) << gamma;
    }
}

TEST(PreviewImage, DrawsIntoTheCallersImageAtItsPosition)
{
    struct Settings : PreviewImage::Config {
        unsigned short getNoiseLevel() const override { return 10; }
        double getClipWhite() const override { return 0.001; }
        double getClipBlack() const override { return 0.01; }
        double getGamma() const override { return 0.5; }
    } const settings;
    // A right-aligned 6 x 4 preview of an 12 x 8 image with skip 2 in a 10 x 4 screen.
    ImageT2<U16> src(12, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x)
            src.at(x, y) = static_cast<U16>(x < 6 ? 5 : 2000 + 100 * std::min(x, 10));
    ImageT2<U8> screen(10, 4, InitValue<U8>(1, true));
    PreviewImage p;
    p.setConfigs(settings);
    EXPECT_EQ(10, p.noiseLevel);
    EXPECT_EQ(0.001, p.clipWhite);
    EXPECT_EQ(0.01, p.clipBlack);
    EXPECT_EQ(0.5, p.gamma);
    p.setImageRef(screen, P(4, 0));
    p.assignFrom(src, Rect::null(), 4095, 2);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(1, screen.at(x, y));
        for (int x = 4; x < 7; ++x)
            EXPECT_EQ(0, screen.at(x, y)); // the unexposed half is below the window
        EXPECT_EQ(0, screen.at(7, y));     // 2600: the lowest exposed value is the window's low end
        EXPECT_EQ(255, screen.at(9, y));   // 3000, the highest
        EXPECT_GT(screen.at(8, y), 0);
        EXPECT_LT(screen.at(8, y), 255);
    }

    // Without a target of its own the preview gets a zero image of the source's size.
    PreviewImage own;
    own.assignFrom(src, Rect(6, 0, 6, 8), 4095, 1);
    ASSERT_EQ(12, own.target.w());
    ASSERT_EQ(8, own.target.h());
    EXPECT_EQ(0, own.target.at(11, 7));
    EXPECT_EQ(255, own.target.at(5, 7));
}

TEST(PreviewImage, RegionsWithoutAWindowShowTheLogCurve)
{
    // Zeros draw black; a flat region draws the grey of its logarithmic level; raw values above
    // a 12-bit maximum draw like the maximum.
    struct Case {
        U16 value;
        U16 maxValue;
        int expected;
    } const cases[] = {{0, 4095, 0}, {4095, 4095, 255}, {9000, 4095, 255}, {64, 4095, 128}, {5, 65535, 37}};
    for (const Case& c : cases) {
        ImageT2<U8> screen(3, 3, InitValue<U8>(1, true));
        PreviewImage p;
        p.setImageRef(screen, P(0, 0));
        p.assignFrom(ImageT2<U16>(3, 3, InitValue<U16>(c.value, true)), Rect::null(), c.maxValue, 1);
        EXPECT_EQ(c.expected, screen.at(1, 1)) << c.value << "/" << c.maxValue;
    }
}

TEST(PreviewImage, RefusesClipsThatCannotBeMet)
{
    const Window w = findWindow(65535);
    ImageT2<U8> screen(4, 3, InitValue<U8>(1, true));
    PreviewImage p;
    p.setImageRef(screen, P(0, 0));
    p.clipWhite = 0.7;
    p.clipBlack = 0.7;
    EXPECT_EQ("Invalid param: srcmin >= srcmax",
              raisedMessage([&] { p.assignFrom(threeLevels(w), Rect::null(), 65535, 1); }));
    p.clipWhite = 1.5;
    p.clipBlack = 0;
    EXPECT_EQ("Failed to analyze histogram, err: -1",
              withoutLocation(throwText<std::runtime_error>([&] { p.assignFrom(threeLevels(w), Rect::null(), 65535, 1); })));
    for (U8 v : screen)
        EXPECT_EQ(1, v);
}

} // namespace
