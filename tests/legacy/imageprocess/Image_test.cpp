/*
 * Checks pixel buffers of 16-bit values against results worked out by hand: ownership, copying,
 * geometry, drawing, statistics, rescaling and TIFF/JPEG files. The inputs are tiny, often from
 * ramp(), whose values encode their coordinates, so px() and pixels() show where a result came
 * from. Return codes and refused calls are pinned as closely as the pixels. Within a test, later
 * checks often build on the state left by earlier ones, so statements cannot be reordered freely.
 */
#include "legacy/imageprocess/Image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/glimtra/glimtra.h"
#include "support/BigAllocFailure.h"
#include "support/TempDir.h"

namespace {

using U16 = unsigned short;

class ImageFileTest : public vexil::test::TempDirTest {};

// w x h image whose pixel (x, y) is 100 y + x.
Image ramp(int w, int h)
{
    // Up to width 100 each value is unique, so a pixel taken from the wrong place shows. The cast
    // would first wrap at y = 655, x = 36, where 100 y + x is 65536.
    Image img(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.data[y * w + x] = static_cast<U16>(100 * y + x);
    return img;
}

U16 px(const Image& img, int x, int y)
{
    // The index is computed in size_t so that large sizes do not overflow int. Nothing checks x
    // and y; the caller keeps them inside the image.
    return img.data[static_cast<std::size_t>(y) * img.width + x];
}

// Returns an independent copy, so a snapshot taken before a call stays valid for comparison after
// the image has changed or reallocated.
std::vector<U16> pixels(const Image& img)
{
    return std::vector<U16>(img.data, img.data + static_cast<std::size_t>(img.width) * img.height);
}

TEST(LegacyImage, BitsRuleOwnershipAndCopies)
{
    // Bit counts of 7 and 17 fall back to a 16-bit container with 12 significant bits. The maximum
    // does not follow 2^bits - 1: 8 gives 256, 9 gives 4096, and 12 gives 16383 just as 14 does.
    const struct {
        int bits;
        short bitCount;
        U16 significant;
        int max;
    } rules[] = {{8, 8, 8, 256}, {7, 16, 12, 16383}, {9, 16, 9, 4096}, {10, 16, 10, 1024},
                 {12, 16, 12, 16383}, {14, 16, 14, 16383}, {16, 16, 16, 65535}, {17, 16, 12, 16383}};
    for (const auto& r : rules) {
        Image img;
        img.setBitCount(r.bits);
        EXPECT_EQ(img.bitCount, r.bitCount) << r.bits;
        EXPECT_EQ(img.significantBits, r.significant) << r.bits;
        EXPECT_EQ(img.calcMax(), r.max) << r.bits;
        EXPECT_EQ(Image(r.bits).significantBits, r.significant);
    }

    std::vector<U16> borrowed(100, 7);
    {
        // The fourth argument marks the buffer as borrowed: fill() writes through to the vector,
        // while freedata() only forgets the pointer. Deleting it would release memory the vector
        // still owns.
        Image img(borrowed.data(), 10, 10, true, 12);
        img.fill(9);
        img.freedata();
        EXPECT_EQ(img.data, nullptr);
    }
    EXPECT_EQ(borrowed[99], 9) << "a borrowed buffer outlives the image";
    { Image owned(new U16[4](), 2, 2, false, 12); } // released by the image (checked by the sanitizer build)

    const Image zeros(4, 3, 0);
    EXPECT_EQ(pixels(zeros), std::vector<U16>(12, 0));
    EXPECT_EQ(zeros.significantBits, 16);
    // 70000 does not fit into 16 bits. Only the shape and the existence of a buffer are checked,
    // not the pixel values.
    const Image unset(4, 3, 70000);
    EXPECT_EQ(unset.width, 4);
    EXPECT_NE(unset.data, nullptr);

    Image a = ramp(5, 4);
    a.setBitCount(10);
    Image b(a);
    b.data[0] = 999;
    EXPECT_EQ(a.data[0], 0) << "copies are deep";
    EXPECT_EQ(b.significantBits, 10);
    Image c(borrowed.data(), 10, 10, true, 12);
    // Assigning to an image on a borrowed buffer must detach it first: c gets its own pixels and
    // clears external, and the 9s in the vector stay.
    c = a;
    EXPECT_FALSE(c.external);
    EXPECT_EQ(pixels(c), pixels(a));
    EXPECT_EQ(borrowed[0], 9);
    const Image& alias = c;
    // Self-assignment by way of a reference; an operator that freed its buffer before copying
    // would lose the pixels here.
    c = alias;
    EXPECT_EQ(pixels(c), pixels(a));

    Image r = ramp(4, 3);
    ASSERT_TRUE(r.resize(2, 5));
    // Resizing keeps pixels by coordinate, not by offset. Index 2 * 2 + 1 = 5 held 101 in the old
    // layout of width 4, so merely changing the width would fail.
    EXPECT_EQ(px(r, 1, 2), 201);
    EXPECT_FALSE(r.resize(-1, 2));
    EXPECT_EQ(r.width, 2);
    // Unlike a refused resize(), which keeps the old image, a refused init() leaves the image
    // empty.
    EXPECT_EQ(r.init(-2, -3, 0), -1);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.width, 0);
}

TEST(LegacyImage, CopyInsertMoveAndRepack)
{
    const Image src = ramp(20, 30);
    Image dst(100, 10, 0);
    // The target is reshaped from 100 x 10 to the 5 x 20 of the window. Its last pixel (4, 19)
    // comes from (2 + 4, 3 + 19) = (6, 22).
    ASSERT_EQ(src.copy(2, 3, 5, 20, dst, 0, 0), 0);
    EXPECT_EQ(dst.width, 5);
    EXPECT_EQ(dst.height, 20);
    EXPECT_EQ(px(dst, 4, 19), px(src, 6, 22));

    Image keep(8, 8, 5);
    EXPECT_EQ(src.copy(2, 3, 5, 20, keep, -1, 0), -3);
    EXPECT_EQ(keep.width, 8) << "a refused copy leaves the target alone";
    // Columns 16..20 pass the last column, 19, by one.
    EXPECT_EQ(src.copy(16, 0, 5, 2, keep, 0, 0), -1);
    EXPECT_EQ(src.copy(0, 0, 0, 2, keep, 0, 0), -1);
    Image self = ramp(6, 6);
    // Source and target are the same image, so its pixels must survive the preparation of the
    // target. The block ends exactly at 6 x 6, and (5, 5) receives (2, 2) = 202.
    ASSERT_EQ(self.copy(0, 0, 3, 3, self, 3, 3), 0);
    EXPECT_EQ(px(self, 5, 5), 202);

    Image big = ramp(10, 10);
    Image small(3, 3, 1);
    // 8 + 3 passes the edge at 10, whereas 7 + 3 just fits.
    EXPECT_EQ(big.insert(8, 8, small), -1);
    ASSERT_EQ(big.insert(7, 7, small), 0);
    EXPECT_EQ(px(big, 9, 9), 1);
    EXPECT_EQ(px(big, 6, 9), 906);

    // A target overlapping the source below it still gets the source's rows.
    Image m = ramp(10, 10);
    // Source rows 1..4 go to rows 3..6, so rows 3 and 4 are both read and written. Copying from
    // the top down would overwrite row 3 before it is read for row 5.
    ASSERT_EQ(m.move(VHaRect(1, 1, 3, 4), 2, 3), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(px(m, 2 + x, 3 + y), 100 * (1 + y) + 1 + x) << x << "," << y;
    Image up = ramp(10, 10);
    // The opposite overlap: rows 3..6 go up to 1..4, which needs the copy to run from the top
    // down. Target (3, 4) comes from (4, 6) = 604.
    ASSERT_EQ(up.move(VHaRect(2, 3, 3, 4), 1, 1), 0);
    EXPECT_EQ(px(up, 3, 4), 604);
    // The codes tell the two ends apart: -1 for a source window outside the image, -2 for a target
    // outside it.
    EXPECT_EQ(up.move(VHaRect(8, 0, 3, 1), 0, 0), -1);
    EXPECT_EQ(up.move(VHaRect(0, 0, 3, 1), 8, 0), -2);

    // Repacking the window (2, 1, 3, 2) to rows of length 3 from offset 0, and to a later offset.
    Image n = ramp(6, 4);
    ASSERT_EQ(n.moveAndNarrow(3, VHaRect(2, 1, 3, 2), 0, 0), 0);
    EXPECT_EQ(std::vector<U16>(n.data, n.data + 6), (std::vector<U16>{102, 103, 104, 202, 203, 204}));
    Image later = ramp(6, 4);
    // With rows of 4, target (2, 1) is offset 1 * 4 + 2 = 6. The first row lands on 6..9, where
    // the second source row still lies, so the second must be moved first. The eight values end at
    // offset 13; 202 and 203 behind them are untouched.
    ASSERT_EQ(later.moveAndNarrow(4, VHaRect(0, 0, 4, 2), 2, 1), 0);
    EXPECT_EQ(std::vector<U16>(later.data + 6, later.data + 16),
              (std::vector<U16>{0, 1, 2, 3, 100, 101, 102, 103, 202, 203}));
    EXPECT_EQ(n.moveAndNarrow(7, VHaRect(0, 0, 2, 2), 0, 0), -1);
    EXPECT_EQ(n.moveAndNarrow(0, VHaRect(0, 0, 2, 2), 0, 0), -1);
    EXPECT_EQ(n.moveAndNarrow(3, VHaRect(5, 0, 2, 2), 0, 0), -2);
    EXPECT_EQ(n.moveAndNarrow(3, VHaRect(0, 0, 2, 2), 6, 0), -3);

    Image s = ramp(5, 2);
    // A positive shift moves the row to the left and wraps around. The later -7 reduces to -2 in a
    // row of 5, which undoes this shift.
    s.scroll_line(1, 2);
    EXPECT_EQ(std::vector<U16>(s.data + 5, s.data + 10), (std::vector<U16>{102, 103, 104, 100, 101}));
    s.scroll_line(1, -7);
    EXPECT_EQ(std::vector<U16>(s.data + 5, s.data + 10), (std::vector<U16>{100, 101, 102, 103, 104}));
    s.scroll_line(2, 1); // no such row
    EXPECT_EQ(px(s, 0, 0), 0);
}

TEST(LegacyImage, JoinAppendFlipAndRotations)
{
    Image a = ramp(6, 3);
    Image b(6, 3, 0);
    for (int i = 0; i < 18; ++i)
        b.data[i] = static_cast<U16>(1000 + i);
    // The left half takes the right half of the other image, columns 3..5, and the right half
    // keeps its own pixels.
    ASSERT_EQ(a.join(b), 1);
    EXPECT_EQ(std::vector<U16>(a.data, a.data + 6), (std::vector<U16>{1003, 1004, 1005, 3, 4, 5}));
    Image narrow(4, 3, 0);
    EXPECT_EQ(a.join(narrow), -1) << "other must cover the image";

    Image c = ramp(2, 2);
    const Image left(3, 2, 7);
    ASSERT_EQ(c.appendLeft(left), 0);
    EXPECT_EQ(c.width, 5);
    EXPECT_EQ(std::vector<U16>(c.data, c.data + 5), (std::vector<U16>{7, 7, 7, 0, 1}));
    // The heights differ, 3 against 2, so nothing can be put alongside.
    EXPECT_EQ(c.appendLeft(Image(1, 3, 0)), -1);

    Image f = ramp(2, 3);
    f.flipVertical();
    EXPECT_EQ(pixels(f), (std::vector<U16>{200, 201, 100, 101, 0, 1}));

    const Image r = ramp(5, 4);
    Image out;
    // The arguments are corners with the right and bottom ends excluded. Each source column
    // becomes an output row, read from top to bottom.
    r.copy_rotate(1, 0, 4, 2, out); // columns 1..3, rows 0..1
    ASSERT_EQ(out.width, 2);
    ASSERT_EQ(out.height, 3);
    EXPECT_EQ(pixels(out), (std::vector<U16>{1, 101, 2, 102, 3, 103}));
    // The same window turned the other way: the last column comes first and is read from bottom to
    // top, which is the previous result in reverse order.
    r.copy_rotate2(1, 0, 4, 2, out);
    EXPECT_EQ(pixels(out), (std::vector<U16>{103, 3, 102, 2, 101, 1}));
    r.copy_rotate(3, 0, 6, 2, out); // not inside: out stays
    EXPECT_EQ(pixels(out), (std::vector<U16>{103, 3, 102, 2, 101, 1}));
}

TEST(LegacyImage, DrawingAndPixelWrites)
{
    Image img(12, 12, 9);
    // Draws only the one-pixel frame over columns 1..4 and rows 1..3, so (2, 2) inside keeps its
    // 9.
    ASSERT_EQ(img.drawRect(VHaRect(1, 1, 4, 3), 0), 0);
    EXPECT_EQ(px(img, 1, 1), 0);
    EXPECT_EQ(px(img, 4, 3), 0);
    EXPECT_EQ(px(img, 1, 2), 0);
    EXPECT_EQ(px(img, 2, 2), 9);
    EXPECT_EQ(img.drawRect(VHaRect(10, 10, 4, 3), 0), -1);
    ASSERT_EQ(img.fill(VHaRect(6, 6, 2, 2), 3), 0);
    EXPECT_EQ(px(img, 7, 7), 3);
    EXPECT_EQ(img.fill(VHaRect(11, 6, 2, 2), 3), -1);

    Image arrow(12, 12, 9);
    ASSERT_EQ(arrow.arrow(5, 1), 1);
    EXPECT_EQ(px(arrow, 0, 5), 0);
    EXPECT_EQ(px(arrow, 10, 5), 0);
    EXPECT_EQ(px(arrow, 5, 10), 0);
    EXPECT_EQ(px(arrow, 5, 11), 9);
    const std::vector<U16> before = pixels(arrow);
    EXPECT_EQ(arrow.arrow(4, 1), 0) << "the left arm would leave the row";
    EXPECT_EQ(arrow.arrow(6, 3), 0);
    EXPECT_EQ(arrow.arrow(6, 2), 1);
    EXPECT_EQ(Image(12, 12, 9).arrow(6, -1), 0);
    EXPECT_NE(pixels(arrow), before);

    Image t = ramp(3, 2);
    // The threshold itself counts as bright: 100 becomes 0, 101 becomes 4095.
    ASSERT_EQ(t.Threshold(101), 1);
    EXPECT_EQ(pixels(t), (std::vector<U16>{0, 0, 0, 0, 4095, 4095}));
    t.setCol(1, 7);
    // -1 is stored as 65535 and replaces the 7 that setCol() has just put into row 0. The next two
    // calls name a column and a row outside the image and have no effect.
    t.setRow(0, -1);
    t.setCol(3, 5);
    t.setRow(-1, 5);
    EXPECT_EQ(pixels(t), (std::vector<U16>{65535, 65535, 65535, 0, 7, 4095}));

    Image s = ramp(4, 3);
    Image o(2, 2, 150);
    // Only the 2 x 2 overlap changes, and differences below 0 stop at 0: 101 - 150 gives 0 instead
    // of wrapping to 65487.
    s.sub(o);
    EXPECT_EQ(pixels(s), (std::vector<U16>{0, 0, 2, 3, 0, 0, 102, 103, 200, 201, 202, 203}));
}

TEST(LegacyImage, InvertClampsAboveTheMaximum)
{
    // 19 columns: whole SIMD blocks and a tail.
    Image img(19, 3, 0);
    for (int i = 0; i < 57; ++i)
        img.data[i] = static_cast<U16>(i * 100);
    // The ramp passes 4095 only from index 41 on (4100). This value brings the clamp into the
    // first pixels as well.
    img.data[5] = 5000;
    img.data[6] = 0;
    const std::vector<U16> before = pixels(img);
    ASSERT_EQ(img.invert(4095), 0);
    for (int i = 0; i < 57; ++i)
        EXPECT_EQ(img.data[i], before[i] > 4095 ? 0 : 4095 - before[i]) << i;
    EXPECT_EQ(img.data[5], 0);
    EXPECT_EQ(img.data[6], 4095);

    Image r = ramp(5, 4);
    ASSERT_EQ(r.invert(VHaRect(1, 1, 2, 2), 0), 0); // against the region's own maximum, 202
    EXPECT_EQ(px(r, 1, 1), 101);
    EXPECT_EQ(px(r, 2, 2), 0);
    EXPECT_EQ(px(r, 0, 0), 0);
    EXPECT_EQ(px(r, 3, 3), 303);
    // The maximum is itself limited to 65535, giving 65535 - 65535 = 0. Used as passed, 100000
    // would give 34465.
    Image big(2, 1, 65535);
    ASSERT_EQ(big.invert(100000), 0);
    EXPECT_EQ(big.data[0], 0);
    EXPECT_EQ(r.invert(VHaRect(4, 0, 2, 1), 10), -1);
    EXPECT_EQ(Image().invert(10), -1);
}

TEST(LegacyImage, StatisticsAndTheirErrors)
{
    Image img = ramp(10, 5);
    U16 mn = 1, mx = 1;
    ASSERT_EQ(img.minMaxValue(mn, mx), 0);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 409);
    EXPECT_EQ(Image().minMaxValue(mn, mx), -1);
    int err = 5;
    EXPECT_EQ(img.minValue(VHaRect(2, 1, 3, 2), err), 102);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(img.maxValue(VHaRect(2, 1, 3, 2), err), 204);
    // A failure returns 0, which is also a valid pixel value, so only err tells them apart: -1 for
    // an empty window, -2 for one outside the image.
    EXPECT_EQ(img.maxValue(VHaRect(2, 1, 0, 2), err), 0);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(img.minValue(VHaRect(9, 1, 3, 2), err), 0);
    EXPECT_EQ(err, -2);
    EXPECT_EQ(img.maxValue(err), 409);

    img.data[0] = 16300;
    img.data[1] = 0;
    // calcMax() passes over the 16300 and calcMin() the 0 planted above, leaving 409 and 2.
    EXPECT_EQ(img.calcMax(0, 0, 10, 5), 409);
    EXPECT_EQ(img.calcMin(0, 0, 10, 5), 2);
    EXPECT_EQ(img.calcMax(1, 0, 10, 5), -1);
    // With nothing but zeros no pixel qualifies, and the search returns its starting value of
    // 20000.
    EXPECT_EQ(Image(2, 2, 0).calcMin(0, 0, 2, 2), 20000);

    const Image r = ramp(10, 5);
    // The four ints are corners, both included: 101, 102, 201 and 202 average 151.5. That is why
    // (2, 2, 1, 2) below is an error, its right edge lying left of its left edge.
    EXPECT_DOUBLE_EQ(r.calcAvg(1, 1, 2, 2, &err), 151.5);
    EXPECT_EQ(err, 0);
    EXPECT_DOUBLE_EQ(r.calcAvg(VHaRect(3, 2, 0, 1), &err), 203.0) << "width 0 is one column";
    EXPECT_EQ(r.calcAvg(2, 2, 1, 2, &err), 0);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(r.calcAvg(VHaRect(9, 0, 2, 1), nullptr), 0);

    // Window 2 x 2 of {10, 20, 30, 16300}: the deviation leaves out the saturated pixel on request
    // but divides by all four.
    Image s(2, 2, 0);
    s.data[0] = 10;
    s.data[1] = 20;
    s.data[2] = 30;
    s.data[3] = 16300;
    int count = 0, lo = 0, hi = 0;
    double mean = 0, sd = 0, ratio = 0;
    ASSERT_EQ(s.calc_stddev(true, 0, 0, 2, 2, &count, &mean, &lo, &hi, &sd, &ratio), 0);
    EXPECT_EQ(count, 4);
    EXPECT_DOUBLE_EQ(mean, 4090);
    EXPECT_EQ(lo, 10);
    EXPECT_EQ(hi, 16300);
    const double var = ((10 - 4090.0) * (10 - 4090.0) + (20 - 4090.0) * (20 - 4090.0) + (30 - 4090.0) * (30 - 4090.0)) / 4;
    EXPECT_DOUBLE_EQ(sd, std::sqrt(var));
    EXPECT_DOUBLE_EQ(ratio, 4090 / std::sqrt(var));
    // Outputs that are not wanted may be null. A single pixel equals its mean, so the deviation is
    // 0.
    ASSERT_EQ(s.calc_stddev(VHaRect(0, 0, 1, 1), false, nullptr, &mean, nullptr, nullptr, &sd, nullptr), 0);
    EXPECT_EQ(sd, 0);
    EXPECT_EQ(s.calc_stddev(false, 1, 0, 2, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);

    const std::vector<short> v{-5, 5, -100, 100};
    // The codes depend on which check fails: -1 for an empty window or a start beyond the width,
    // -2 for negative x, -3 for negative y or a window past the right edge, -4 for one past the
    // bottom.
    const struct {
        int vw, vh, x, y, w, h, result;
    } signedCases[] = {{2, 2, 3, 0, 1, 1, -1}, {2, 2, 0, 0, 0, 1, -1}, {2, 2, -1, 0, 1, 1, -2},
                       {2, 2, 0, -1, 1, 1, -3}, {2, 2, 1, 0, 2, 1, -3}, {2, 2, 0, 1, 1, 2, -4},
                       {2, 2, 0, 0, 2, 2, 0}};
    for (const auto& c : signedCases)
        EXPECT_EQ(s.calc_stddevSigned(v.data(), c.vw, c.vh, 0, c.x, c.y, c.w, c.h, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
                  c.result)
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    // The limit of 50 affects the deviation only: the extremes still include -100 and 100, while
    // the sum takes 25 + 25 and divides by all four values.
    ASSERT_EQ(s.calc_stddevSigned(v.data(), 2, 2, 50, 0, 0, 2, 2, &count, &mean, &lo, &hi, &sd, nullptr), 0);
    EXPECT_EQ(mean, 0);
    EXPECT_EQ(lo, -100);
    EXPECT_EQ(hi, 100);
    EXPECT_DOUBLE_EQ(sd, std::sqrt(50.0 / 4)) << "only |v| < 50 in the deviation";

    Image h(10, 10, 0);
    for (int i = 0; i < 100; ++i)
        h.data[i] = static_cast<U16>(i);
    // Each value 0..99 occurs once, so a tenth is ten pixels: counting up reaches ten at 9,
    // counting down from 99 reaches ten at 90.
    ASSERT_EQ(h.getMinMaxByHist(0.1, 0.1, mn, mx), 0);
    EXPECT_EQ(mn, 9);
    EXPECT_EQ(mx, 90);
    EXPECT_EQ(h.getMinMaxByHist(1.5, 0.1, mn, mx), -2);
    EXPECT_EQ(Image().getMinMaxByHist(0.1, 0.1, mn, mx), -1);
}

TEST(LegacyImage, TablesAndRescaling)
{
    Image lut;
    EXPECT_EQ(lut.calcLut(10, 10, 255, 1.0), -1);
    ASSERT_EQ(lut.calcLut(0, 4095, 255, 1.0), 0);
    EXPECT_EQ(lut.width, 4096);
    EXPECT_EQ(lut.data[4095], 255);
    // 2048 * 255 / 4095 is about 127.53, so entries are rounded, not truncated.
    EXPECT_EQ(lut.data[2048], 128);
    Image wide(5000, 1, 0);
    ASSERT_EQ(wide.calcLut(100, 1100, 4095, 2.0), 0);
    EXPECT_EQ(wide.width, 5000) << "a larger table keeps its shape";
    EXPECT_EQ(wide.data[100], 0);
    EXPECT_EQ(wide.data[460], 2457) << "gamma 2: 4095 x sqrt(0.36)";
    EXPECT_EQ(wide.data[4999], 4095);

    Image log;
    ASSERT_EQ(log.calcLogLut16(65535), 0);
    EXPECT_EQ(log.width, 65536);
    EXPECT_EQ(log.data[0], 0);
    EXPECT_GE(log.data[65535], 65534);
    EXPECT_EQ(log.calcLogLut16(0), -1);

    // 100..1100 onto 12 bits: 100 -> 0, 600 -> 2048, 1100 -> 4095.
    Image img(1001, 1, 0);
    for (int i = 0; i <= 1000; ++i)
        img.data[i] = static_cast<U16>(100 + i);
    ASSERT_EQ(img.scaleDataToMax(4095, 0, 0, 1), 0);
    EXPECT_EQ(img.data[0], 0);
    EXPECT_EQ(img.data[500], 2048);
    EXPECT_EQ(img.data[1000], 4095);

    // Clip fractions: 10 % of 0..99 from the bottom and the top.
    Image c(100, 1, 0);
    for (int i = 0; i < 100; ++i)
        c.data[i] = static_cast<U16>(i);
    // Copied before c is rescaled, because the depth variant below needs the original 0..99.
    Image neg = c;
    ASSERT_EQ(c.scaleDataToMax(81, 0.1, 0.1, 1), 0); // 9..90 onto 0..81
    EXPECT_EQ(c.data[9], 0);
    EXPECT_EQ(c.data[50], 41);
    EXPECT_EQ(c.data[90], 81);
    EXPECT_EQ(c.data[99], 81);
    ASSERT_EQ(neg.scaleDataToDepth(12, -1, 0, 0), 0); // from 0 to the maximum
    EXPECT_EQ(neg.data[99], 4095);
    EXPECT_EQ(neg.data[33], 1365);

    Image flat(4, 4, 300);
    // Without a spread between minimum and maximum there is nothing to divide by; the call reports
    // -8 and leaves the pixels alone.
    EXPECT_EQ(flat.scaleDataToMax(4095, 0, 0, 1), -8);
    EXPECT_EQ(flat.data[0], 300);
    EXPECT_EQ(flat.scaleDataToMax(4095, 1.5, 0, 1), -2);
    EXPECT_EQ(flat.scaleDataToMax(4095, 0, 2, 1), -3);
    EXPECT_EQ(Image().scaleDataToMax(4095, 0, 0, 1), -1);
    EXPECT_EQ(flat.scaleDataToDepth(0, 0, 0, 1), -1);
    EXPECT_EQ(flat.scaleDataToDepth(17, 0, 0, 1), -1);

    // Window stretch: flat windows are left alone; zeros clamp to 0 instead of wrapping.
    Image w(4, 2, 0);
    const U16 vals[] = {0, 500, 500, 500, 500, 500, 500, 0};
    std::copy(vals, vals + 8, w.data);
    EXPECT_EQ(w.scaleWindow(0, 0, 4, 2), 0);
    EXPECT_EQ(pixels(w), std::vector<U16>(vals, vals + 8));
    w.data[2] = 1500;
    // Zeros do not count towards the range, which is why 0 and 500 alone passed as flat. Now
    // 500..1500 maps onto 0..4095.
    ASSERT_EQ(w.scaleWindow(0, 0, 4, 2), 1);
    EXPECT_EQ(w.data[0], 0);
    EXPECT_EQ(w.data[1], 0);
    EXPECT_EQ(w.data[2], 4095);
    EXPECT_EQ(w.scaleWindow(1, 0, 4, 2), 0);
}

TEST(LegacyImage, FillFromFloats)
{
    Image img(3, 2, 0);
    const double v[] = {-1, 0, 5, 10, 11, 7.5};
    // Maps 0..10 onto 0..100 and clamps what lies outside: -1 gives 0, 11 gives 100.
    ASSERT_EQ(img.fillfromfloat(v, 0.0, 10.0, 100.0, 0.0), 0);
    EXPECT_EQ(pixels(img), (std::vector<U16>{0, 0, 50, 100, 100, 75}));
    ASSERT_EQ(img.fillfromfloat(v, 0.0, 10.0, -1.0, 0.0), 0); // full 16-bit range
    EXPECT_EQ(img.data[3], 65535);
    ASSERT_EQ(img.fillfromfloat(v, 0.0, 10.0, 100.0, 3.0), 0);
    EXPECT_EQ(img.data[2], 53);
    // 65000 + 1000 exceeds 65535, so 5 maps to plain 32500.
    ASSERT_EQ(img.fillfromfloat(v, 0.0, 10.0, 65000.0, 1000.0), 0); // the offset would overflow: dropped
    EXPECT_EQ(img.data[2], 32500);
    ASSERT_EQ(img.fillfromfloat(v, 0.0, 10.0, 70000.0, 0.0), 0);
    EXPECT_EQ(img.data[3], 65535) << "clamped into 16 bits";
    EXPECT_EQ(img.fillfromfloat(v, 1.0, 1.0, 100.0, 0.0), -1);
    EXPECT_EQ(img.fillfromfloat(v, 2.0, 1.0, 100.0, 0.0), -2);
    const float f[] = {-3.f, 1.4f, 1.5f, 70000.f, 65534.6f, 9.f};
    // Leaves 10 in the last pixel. The next call writes only five values, so that 10 shows it
    // stopped at its count.
    ASSERT_EQ(img.fillfromfloat(f, 0.0, 1.0, 10.0, 0.0), 0);
    img.fillfromfloat(f, 5);
    EXPECT_EQ(pixels(img), (std::vector<U16>{0, 1, 2, 65535, 65535, 10}));
    img.fillfromfloat(std::vector<float>{4.f, 5.f}, 6);
    EXPECT_EQ(img.data[1], 5);
    EXPECT_EQ(img.data[2], 2) << "no more values than the vector holds";
}

TEST_F(ImageFileTest, TiffRoundTripAndEightBitFiles)
{
    Image img = ramp(21, 7);
    // The largest 16-bit value shows that pixels pass through unscaled, even though the file is
    // then loaded as 14 bits.
    img.data[3] = 65535;
    ASSERT_TRUE(img.save(file("a.tif")));
    Image back;
    ASSERT_TRUE(back.load(file("a.tif").c_str(), 14));
    EXPECT_EQ(back.width, 21);
    EXPECT_EQ(back.height, 7);
    EXPECT_EQ(back.significantBits, 14);
    EXPECT_FALSE(back.external);
    EXPECT_EQ(pixels(back), pixels(img));

    // An 8-bit container writes each pixel limited to a byte, and such a file does not load.
    Image eight = ramp(4, 2);
    eight.setBitCount(8);
    ASSERT_TRUE(eight.save(file("b.tif").c_str()));
    BITMAPINFOHEADER hdr;
    unsigned short* raw = nullptr;
    // ReadTiff() allocates the buffer and hands it over; it has to be released with delete[] as
    // below.
    ASSERT_EQ(ReadTiff(file("b.tif").c_str(), &raw, &hdr, nullptr), 0);
    EXPECT_EQ(hdr.biBitCount, 8);
    EXPECT_EQ(std::vector<U16>(raw, raw + 8), (std::vector<U16>{0, 1, 2, 3, 100, 101, 102, 103}));
    delete[] raw;
    eight.data[4] = 300;
    ASSERT_TRUE(eight.save(file("b.tif").c_str()));
    // back still holds the 21 x 7 image at this point; a failed load must drop it rather than
    // leave old pixels behind.
    EXPECT_FALSE(back.load(file("b.tif").c_str(), 12));
    EXPECT_EQ(back.data, nullptr);
    EXPECT_FALSE(back.load(file("none.tif").c_str(), 12));
    EXPECT_FALSE(Image().save(file("c.tif")));
    EXPECT_FALSE(std::filesystem::exists(file("c.tif")));
}

TEST_F(ImageFileTest, JpegWritesAndReadsBack)
{
    // 8 x 8 blocks of one value each decode exactly.
    Image img(16, 8, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 8; x < 16; ++x)
            img.data[y * 16 + x] = 5000; // above 12 bits: written as 255
    ASSERT_TRUE(img.saveJpeg8(file("a.jpg").c_str()));
    EXPECT_FALSE(img.saveJpeg8(file("nodir/a.jpg").c_str())) << "a failed write is reported";
    EXPECT_FALSE(Image().saveJpeg8(file("b.jpg").c_str()));

    Image head;
    // With true only the header is used: the size is set but no pixels are allocated.
    ASSERT_TRUE(head.loadJpeg8(file("a.jpg").c_str(), true));
    EXPECT_EQ(head.width, 16);
    EXPECT_EQ(head.height, 8);
    EXPECT_EQ(head.data, nullptr);
    EXPECT_EQ(head.significantBits, 12);

    Image back;
    ASSERT_TRUE(back.loadJpeg8(file("a.jpg").c_str(), false));
    // The bytes come back on a 12-bit scale with an offset: both checked values fit (v + 1) * 16,
    // so 0 gives 16 and 255 gives 4096.
    EXPECT_EQ(px(back, 0, 0), 16);
    EXPECT_EQ(px(back, 15, 7), 4096);
    EXPECT_EQ(back.bitCount, 16);
    EXPECT_FALSE(back.loadJpeg8(file("none.jpg").c_str(), true));
    EXPECT_EQ(back.data, nullptr);

    // A header that declares 20000 x 20000 pixels over the same few hundred bytes of data.
    std::string bytes = vexil::test::readFile(file("a.jpg"));
    const std::size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // In a baseline frame header the height starts 5 bytes after the marker and the width 7, each
    // with the high byte first, so 20000 is written as 4E 20.
    for (std::size_t at : {sof + 5, sof + 7}) {
        bytes[at] = static_cast<char>(20000 >> 8);
        bytes[at + 1] = static_cast<char>(20000 & 0xFF);
    }
    vexil::test::writeFile(file("huge.jpg"), bytes);
    ASSERT_TRUE(head.loadJpeg8(file("huge.jpg").c_str(), true));
    EXPECT_EQ(head.width, 20000);
    // Installed after the header-only load, just before the full one. The pixels would need 20000
    // * 20000 * 2 = 800,000,000 bytes, and the zero request count proves the refusal came before
    // that allocation.
    vexil::test::BigAllocFailure oom(1 << 20);
    EXPECT_FALSE(back.loadJpeg8(file("huge.jpg").c_str(), false));
    EXPECT_EQ(oom.requests(), 0) << "refused before its pixels were asked for";
    EXPECT_EQ(back.data, nullptr);
}

} // namespace
