/*
 * Checks how letters are chosen and burnt into X-ray images, and how the slices of a capture are
 * reordered, located and separated by painted gaps. One letter test measures the glyphs on a
 * uniform image. The later ones run remove_borders_from_image and compare its output with the same
 * letters painted directly by burnLetter, so they judge which letter goes where and not how it
 * looks. Capture owns the pixels and lends them to ImageProcess, so a changed working pointer or
 * changed pixels show what a call did.
 */
#include "legacy/imageprocess/ImageProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "legacy/imageprocess/ImageInfo.h"
#include "support/LogCapture.h"

using namespace vexil;

namespace {

using Pixels = std::vector<unsigned short>;

class SlicesAndLettersTest : public vexil::test::EnvTempDirTest {};

// Glyph sizes (columns x rows) by letter code.
const struct {
    // Counted in cells, not pixels: a cell is 16 / binning pixels wide and high, so code 1 at
    // binning 4 covers 7 x 4 = 28 columns and 13 x 4 = 52 rows.
    int code, cols, rows;
} kGlyphSizes[] = {{1, 7, 13}, {2, 8, 13}, {3, 8, 13}, {4, 8, 13},   {5, 20, 24},
                   {6, 12, 13}, {7, 14, 13}, {8, 15, 13}, {9, 14, 13}, {10, 15, 13}};

constexpr unsigned short kBackground = 1234;

// The bounding box of the pixels that differ from the background.
struct Box {
    // Half-open: x1 and y1 lie one past the last pixel, so x1 - x0 is the width. The starting
    // values are inverted, so the first differing pixel sets all four sides.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
Box painted(const Pixels& px, int w)
{
    Box b;
    for (std::size_t i = 0; i < px.size(); ++i)
        if (px[i] != kBackground) {
            const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            b.x0 = std::min(b.x0, x);
            b.y0 = std::min(b.y0, y);
            b.x1 = std::max(b.x1, x + 1);
            b.y1 = std::max(b.y1, y + 1);
        }
    return b;
}

TEST(Letters, CodesOfTextsProgramsAndSegmentMasks)
{
    const struct {
        const char* text;
        int code;
    } texts[] = {{"L", 1}, {"R", 2}, {"P", 3}, {"A", 4}, {"LA", 7}, {"LAX", 7}, {"LP", 8},
                 {"AL", 9}, {"PL", 10}, {"X", 0}, {"", 0},   {"RX", 0}, {nullptr, 0}};
    for (const auto& t : texts)
        EXPECT_EQ(ImageProcess::letterConvStr(t.text), t.code) << (t.text ? t.text : "null");

    const struct {
        int program, side, code;
    } defaults[] = {{5800, 0, 10}, {5800, 2, 9}, {6700, 2, 0}, {6700, 1, 4}, {6800, 0, 3},
                    {5100, 2, 2},  {5300, 1, 1}, {7200, 0, 1}, {110, 0, 0}};
    for (const auto& d : defaults)
        EXPECT_EQ(ImageProcess::letterGetDefault(d.program, d.side), d.code) << d.program << "/" << d.side;

    // Five segment bits count, so 0x3F comes back as 0x1F. With no bit set the left letter is L
    // (1), 0x18 gives R (2) on the right instead, and with all five set neither side has a letter.
    const struct {
        int mask, left, right, result;
    } masks[] = {{0x18, -1, 2, 0x18}, {0x1F, -1, -1, 0x1F}, {0x00, 1, -1, 0}, {0x1B, 1, -1, 0x1B}, {0x3F, -1, -1, 0x1F}};
    for (const auto& m : masks) {
        int left = -1, right = -1;
        EXPECT_EQ(ImageProcess::getSegmPanLetters(m.mask, 0, left, right), m.result);
        EXPECT_EQ(left, m.left) << m.mask;
        EXPECT_EQ(right, m.right) << m.mask;
    }
}

TEST(Letters, GlyphsPaintOutlinedBlocksOfTheirSize)
{
    for (int b : {1, 4}) {
        const int s = 16 / b;
        for (const auto& g : kGlyphSizes) {
            // Large enough for the biggest glyph: code 5 at binning 1 is 20 x 16 = 320 columns and
            // 24 x 16 = 384 rows, which takes columns 70..389 and rows 40..423.
            const int w = 400, h = 600;
            Pixels px(static_cast<std::size_t>(w) * h, kBackground);
            ImageProcess::burnLetter(px.data(), w, h, -10, static_cast<short>(b), g.code);
            const Box box = painted(px, w);
            // Right edge at width + x, bottom 176 / b rows up (exact for binning 1 and 4).
            EXPECT_EQ(box.x1, w - 10) << g.code;
            EXPECT_EQ(box.y1, h - 176 / b) << g.code;
            EXPECT_EQ(box.x1 - box.x0, g.cols * s) << g.code;
            EXPECT_EQ(box.y1 - box.y0, g.rows * s) << g.code;
            for (int y = box.y0; y < box.y1; ++y)
                for (int x = box.x0; x < box.x1; ++x) {
                    const unsigned short v = px[static_cast<std::size_t>(y) * w + x];
                    ASSERT_TRUE(v == 0 || v == 4095 || v == kBackground) << g.code;
                    // Cells are s x s blocks of one value.
                    ASSERT_EQ(v, px[static_cast<std::size_t>(y - (y - box.y0) % s) * w + x - (x - box.x0) % s]);
                    // Every white stroke pixel is enclosed: no background beside it.
                    if (v == 4095) {
                        for (const auto& d : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
                            ASSERT_NE(px[static_cast<std::size_t>(y + d.second) * w + x + d.first], kBackground)
                                << g.code;
                    }
                }
        }
    }
}

TEST_F(SlicesAndLettersTest, LettersThatWouldLeaveTheImageAreSkipped)
{
    vexil::test::LogCapture log(dir());
    const int w = 200, h = 120;
    const Pixels clean(static_cast<std::size_t>(w) * h, kBackground);
    Pixels px = clean;
    // At 200 x 120, x = 1 puts the right edge at 201, and x = -170 puts the left edge of the
    // 32-column R at 200 - 170 - 32 = -2. Binning 1 sets the bottom at 120 - 176 = -56, and code 5
    // at binning 4 needs 96 rows above row 76. Binning 0 allows no cell size, and codes 0 and 11
    // have no glyph.
    const struct {
        int x, binning, letter;
    } cases[] = {{1, 4, 2},  {-170, 4, 2}, {-500, 4, 8}, {-10, 1, 1}, {-10, 0, 1},
                 {-10, 4, 0}, {-10, 4, 11}, {-10, 4, 5}};
    for (const auto& c : cases) {
        ImageProcess::burnLetter(px.data(), w, h, static_cast<short>(c.x), static_cast<short>(c.binning), c.letter);
        EXPECT_EQ(px, clean) << c.x << "/" << c.binning << "/" << c.letter;
    }
    EXPECT_EQ(log.count("not burnt"), 6);
    ImageProcess::burnLetter(px.data(), w, h, -10, 4, 2);
    EXPECT_NE(px, clean);
}

// A capture whose border removal keeps columns [x, x + width) of a uniform raw image.
struct Capture {
    ImageProcess ip;
    Pixels px;

    Capture(int rawW, int h, int device, int program, int binning) : px(static_cast<std::size_t>(rawW) * h, kBackground)
    {
        ip.info = std::make_unique<ImageInfo>();
        ImageInfo& r = *ip.info;
        r.device = device;
        r.program = program;
        r.m_binning = binning;
        r.patient_size = 1;
        r.m_raw_width = r.raw_width = r.cal_width = rawW;
        r.raw_height = r.cal_height = h;
        r.img_size = {rawW, h};
        // Hands over a pointer, not a copy: workingImage() equals px.data() until a call such as
        // reorder_slices installs a new buffer.
        ip.setWorkingImage(px.data(), px.size());
    }
    ImageInfo& info() { return *ip.info; }
};

// The output of a uniform image with the given letters burnt in.
Pixels expectedOutput(int w, int h, int binning, const std::vector<std::pair<int, int>>& letters)
{
    Pixels out(static_cast<std::size_t>(w) * h, kBackground);
    // Each pair holds the code first and x second, the reverse of the order in which burnLetter
    // takes them.
    for (const auto& l : letters)
        ImageProcess::burnLetter(out.data(), w, h, static_cast<short>(l.second), static_cast<short>(binning), l.first);
    return out;
}

TEST_F(SlicesAndLettersTest, OrvexLettersByProgramSegmentsAndAngles)
{
    constexpr int b = 4, W = 600, H = 120;
    // x counts from the right edge: -100 ends a letter at column 500, while 100 - W = -500 ends
    // the R at column 100, on the left side. An angle of 45 gives LA (7) for program 7100 but AL
    // (9) for 7400, and 91 gives nothing. Programs 9100 and 9300 get two letters, the second
    // ending at column 150.
    const struct {
        const char* name;
        int program, segmentX, angle0, angle1, jawSide;
        std::vector<std::pair<int, int>> letters; // code, x
    } cases[] = {
        {"pan all exposed", 1000, 0, 0, 0, 0, {{1, -100}}},
        {"pan left black", 1000, 0x18, 0, 0, 0, {{2, 100 - W}}},
        {"pan 0x1B", 2000, 0x1B, 0, 0, 0, {{1, -100}}},
        {"pan all black", 3000, 0x1F, 0, 0, 0, {}},
        {"bitewing right", 4000, 0x1C, 0, 0, 0, {{2, 100 - W}}},
        {"bitewing", 4000, 0x07, 0, 0, 0, {{1, -100}}},
        {"tmj", 5500, 0, 0, 0, 0, {{8, -100}}},
        {"slice -30", 7100, 0, -30, 0, 0, {{8, -80}}},
        {"slice 45", 7100, 0, 45, 0, 0, {{7, -80}}},
        {"slice 46", 8200, 0, 46, 0, 0, {{9, -80}}},
        {"slice -90", 7200, 0, -90, 0, 0, {{3, -80}}},
        {"slice 91", 7200, 0, 91, 0, 0, {}},
        {"second angle", 7300, 0, 0, 90, 0, {{4, -80}}},
        {"7400 at 45", 7400, 0, 45, 0, 0, {{9, -80}}},
        {"7400 at -50", 7400, 0, -50, 0, 0, {{8, -80}}},
        {"jaw side", 8400, 0, 0, 0, 1, {{4, -80}}},
        {"cross section 0", 9100, 0, 0, 0, 0, {{1, -80}, {3, -450}}},
        {"cross section -60", 9300, 0, 0, -60, 0, {{10, -80}, {7, -450}}},
        {"ceph uncalibrated", 110, 0, 0, 0, 0, {}},
        {"other", 6000, 0, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        // Orvex: 4 x 57 / binning columns of letter margin are dropped at the right.
        Capture cap(700, H, 1, c.program, b);
        // 657 counted columns less the margin of 4 x 57 / 4 = 57 leave W = 600, although the raw
        // rows are 700 wide.
        cap.info().m_col_counter = W + 57;
        cap.info().segmentX = c.segmentX;
        cap.info().m_slice_angle = {static_cast<int16_t>(c.angle0), static_cast<int16_t>(c.angle1), 0, 0};
        cap.info().m_jaw_side[0] = c.jawSide;
        short w = 0, h = 0;
        ASSERT_EQ(cap.ip.remove_borders_from_image(&w, &h), 0) << c.name;
        // Has to stop the test: the copy below reads W x H pixels and would run past the end of a
        // narrower output.
        ASSERT_EQ(w, W) << c.name;
        const Pixels out(cap.ip.outImage.data, cap.ip.outImage.data + static_cast<std::size_t>(W) * H);
        EXPECT_EQ(out, expectedOutput(W, H, b, c.letters)) << c.name;
    }
}

TEST_F(SlicesAndLettersTest, CalibratedImagesAndCephLetter)
{
    constexpr int b = 4, W = 300, H = 120;
    const struct {
        const char* name;
        int program, orientation;
        std::vector<std::pair<int, int>> letters;
    } cases[] = {
        {"pan", 1000, 0, {{1, -30}}},
        {"bitewing right", 4000, 0, {{2, 60 - W}}},
        {"ceph R", 110, 48, {{2, 30 - W}}},
        {"ceph A", 110, 50, {{4, 30 - W}}},
        {"ceph unknown", 110, 7, {}},
    };
    for (const auto& c : cases) {
        Capture cap(W + 40, H, 1, c.program, b);
        cap.info().m_FPGAVersion = 8;
        cap.info().cal_width = W;
        cap.info().segmentX = c.program == 4000 ? 0x1C : 0;
        cap.info().cephRealOrientation = c.orientation;
        short w = 0, h = 0;
        ASSERT_EQ(cap.ip.remove_borders_from_image(&w, &h), 0) << c.name;
        const Pixels out(cap.ip.outImage.data, cap.ip.outImage.data + static_cast<std::size_t>(W) * H);
        EXPECT_EQ(out, expectedOutput(W, H, b, c.letters)) << c.name;
    }
}

TEST_F(SlicesAndLettersTest, KestraAndLanvikLetters)
{
    vexil::test::LogCapture log(dir());
    constexpr int b = 4, W = 200, H = 120;
    // Kestra: 4 x 100 / binning columns of margin.
    const auto kestra = [&](int program, std::vector<std::string> letters, std::vector<int> xs) {
        Capture cap(400, H, 2, program, b);
        cap.info().m_col_counter = W + 100;
        for (std::size_t i = 0; i < letters.size(); ++i) {
            cap.info().m_deviceBurnLetter[i] = letters[i];
            cap.info().m_deviceBurnLetterX[i] = xs[i];
        }
        cap.info().m_jaw_side[0] = 0;
        short w = 0, h = 0;
        EXPECT_EQ(cap.ip.remove_borders_from_image(&w, &h), 0);
        EXPECT_EQ(w, W);
        return Pixels(cap.ip.outImage.data, cap.ip.outImage.data + static_cast<std::size_t>(W) * H);
    };
    // "R" 50 columns further left than the default margin of 120 / binning.
    EXPECT_EQ(kestra(5100, {"R"}, {50}), expectedOutput(W, H, b, {{2, -30 - 50}}));
    // PLX still burns PL (10), at -120 / 4 = -30. Q is no known letter and burns L (1), at -30 -
    // 40 = -70. The A in the fourth entry is not burnt.
    EXPECT_EQ(kestra(5100, {"PLX", "Q", "", "A"}, {0, 40, 0, 0}), expectedOutput(W, H, b, {{10, -30}, {1, -70}}));
    EXPECT_EQ(kestra(5800, {}, {}), expectedOutput(W, H, b, {{10, -50}}));
    EXPECT_EQ(kestra(6000, {}, {}), expectedOutput(W, H, b, {}));
    // A stored position that would put the letter outside the image burns nothing.
    EXPECT_EQ(kestra(5100, {"R"}, {100000}), expectedOutput(W, H, b, {}));
    // The position becomes -30 + 2147483647 = 2147483617, or 0x7FFFFFE1. Cut to the 16 bits of a
    // short it would be -31, a place inside the image, so the range has to be checked before the
    // value is narrowed for burnLetter.
    EXPECT_EQ(kestra(5100, {"R"}, {-2147483647}), expectedOutput(W, H, b, {}));
    EXPECT_EQ(log.count("not burnt"), 2);

    Capture lanvik(W, H, 0, 0, b);
    lanvik.info().m_col_counter = W;
    short w = 0, h = 0;
    ASSERT_EQ(lanvik.ip.remove_borders_from_image(&w, &h), 0);
    EXPECT_EQ(Pixels(lanvik.ip.outImage.data, lanvik.ip.outImage.data + static_cast<std::size_t>(W) * H),
              expectedOutput(W, H, b, {{1, -50}}));
}

// ---- Slices

struct SliceCapture : Capture {
    SliceCapture() : Capture(100, 3, 1, 5100, 1)
    {
        // Each value names its origin: column 86 of row 2 holds 2086, so a moved pixel can be
        // traced to where it came from.
        for (std::size_t i = 0; i < px.size(); ++i)
            px[i] = static_cast<unsigned short>(i % 100 + 1000 * (i / 100));
        // Positions count from the right end of the row. With 100 columns, slice 0 (0..30) is
        // columns 70..99, slice 1 is 40..69, and slice 2, closed by m_col_counter = 90, is 10..39.
        info().slices_x = {0, 30, 60};
        // Entry i names the slice shown at position i, again from the right, so slice 2 goes to
        // the right end and slice 0 to the left.
        info().dest_slices_index = {2, 1, 0};
        info().m_col_counter = 90;
    }
};

TEST_F(SlicesAndLettersTest, SlicesMoveToTheirDisplayOrder)
{
    SliceCapture c;
    c.ip.reorder_slices();
    ASSERT_NE(c.ip.workingImage(), c.px.data());
    EXPECT_EQ(c.info().slices_x, (std::vector<int32_t>{0, 30, 60, 90}));
    const unsigned short* out = c.ip.workingImage();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 100; ++x) {
            // Slice 2 (columns 10..39) to 70..99, slice 1 stays, slice 0 without its 16-column tail to 10..23.
            int src = -1;
            if (x >= 70)
                src = x - 60;
            else if (x >= 40)
                src = x;
            else if (x >= 10 && x < 24)
                src = x + 76;
            // Columns without a source are 0: 0..9 beside the slices, and 24..39 where the tail of
            // slice 0 was cut. Column 10 of row 2 comes from column 86 and must hold 2086.
            const int expected = src < 0 ? 0 : src + 1000 * y;
            ASSERT_EQ(out[y * 100 + x], expected) << x << "," << y;
        }

    // Binning 2 moves the last slice index by the gap; the AGC flag widens gap and tail.
    SliceCapture g;
    g.info().m_binning = 2;
    g.info().m_AGCEnabled = 1;
    // From the right end, 80..90 is columns 10..19 and 0..80 is columns 20..99. The slice starting
    // at 90 is not named in the order below.
    g.info().slices_x = {0, 80, 90};
    g.info().dest_slices_index = {1, 0};
    g.info().m_col_counter = 95;
    g.ip.reorder_slices();
    ASSERT_NE(g.ip.workingImage(), g.px.data());
    // Slice 1 (columns 10..19), the last slice index, goes 64 columns right of 20; slice 0 loses a
    // 64-column tail and keeps columns 84..99.
    EXPECT_EQ(g.ip.workingImage()[84], 10);
    EXPECT_EQ(g.ip.workingImage()[93], 19);
    EXPECT_EQ(g.ip.workingImage()[10], 84);
    EXPECT_EQ(g.ip.workingImage()[26], 0);

    SliceCapture none;
    none.info().dest_slices_index.clear();
    none.ip.reorder_slices();
    EXPECT_EQ(none.ip.workingImage(), none.px.data());
    EXPECT_EQ(none.info().slices_x.size(), 3u);
}

TEST_F(SlicesAndLettersTest, InconsistentSliceTablesLeaveTheImage)
{
    vexil::test::LogCapture log(dir());
    // Each edit breaks one value of an otherwise valid capture. The buffer holds 3 rows of 100
    // pixels, so a height of 4 would need 400 pixels where 300 were handed over, and a start of
    // 160 lies outside the row.
    const struct {
        const char* name;
        void (*edit)(ImageInfo&);
    } cases[] = {
        {"slice beyond the table", [](ImageInfo& r) { r.dest_slices_index = {3}; }},
        {"negative slice", [](ImageInfo& r) { r.dest_slices_index = {-1}; }},
        {"more positions than slices", [](ImageInfo& r) { r.dest_slices_index = {0, 1, 0, 1}; }},
        {"start beyond the row", [](ImageInfo& r) { r.slices_x = {0, 30, 160}; }},
        {"negative column counter", [](ImageInfo& r) { r.m_col_counter = -5; }},
        {"slices out of order", [](ImageInfo& r) { r.slices_x = {0, 60, 30}; }},
        {"image larger than read", [](ImageInfo& r) { r.img_size.cy = 4; }},
        {"rows beyond the image", [](ImageInfo& r) { r.cal_height = 4; }},
        {"no row stride", [](ImageInfo& r) { r.raw_width = 0; }},
    };
    for (const auto& c : cases) {
        SliceCapture cap;
        c.edit(cap.info());
        const Pixels before = cap.px;
        cap.ip.reorder_slices();
        // The pointer is compared as well as the pixels, since a reorder into a new buffer would
        // leave px unchanged.
        EXPECT_EQ(cap.ip.workingImage(), cap.px.data()) << c.name;
        EXPECT_EQ(cap.px, before) << c.name;
    }
    EXPECT_EQ(log.count("not reordered"), 9);
}

TEST_F(SlicesAndLettersTest, SliceMarkersAndGaps)
{
    // Markers in the last row but one: bits 15 and 14 set after a pixel with bit 14 clear.
    Capture m(20, 3, 1, 5100, 1);
    unsigned short* row = m.px.data() + 20;
    for (int x = 0; x < 20; ++x)
        row[x] = 0;
    // The row is read from the right. Column 4 counts because column 5 has bit 14 clear, and
    // column 3 does not because column 4 has it set.
    row[3] = row[4] = 0xC000;
    row[7] = 0xC001;
    row[15] = 0xC000;
    // Bit 14 without bit 15 is no marker itself, and it stops column 15 from being one. That
    // leaves 7 and 4, and the other two entries are 0.
    row[16] = 0x4000;
    m.ip.find_slices();
    EXPECT_EQ(m.info().slices_x, (std::vector<int32_t>{7, 4, 0, 0}));

    // Gap ranges.
    Capture c(5000, 6, 1, 7100, 2);
    // The 5000 - 4000 = 1000 uncounted columns shift both gaps to the right, hence the + 1000
    // below.
    c.info().m_col_counter = 4000;
    int starts[3] = {}, ends[3] = {};
    EXPECT_EQ(c.ip.getSpaces(1, 7100, 1, starts, ends, 0), 0);
    ASSERT_EQ(c.ip.getSpaces(1, 7100, 3, starts, ends, 0), 2);
    EXPECT_EQ((std::vector<int>{starts[0], ends[0], starts[1], ends[1]}),
              (std::vector<int>{930 + 1000, 1050 + 1000, 1990 + 1000, 2110 + 1000}));
    EXPECT_EQ(c.ip.getSpaces(1, 8400, 3, starts, ends, 1), 0);
    c.info().program = 10;
    ASSERT_EQ(c.ip.getSpaces(0, 0, 2, starts, ends, 0), 3);
    EXPECT_EQ(starts[2], 2820);

    // Painting: grey over all rows, lines where the position crosses a period.
    Capture p(800, 6, 1, 30, 4);
    // 50 percent grey is 4095 x 50 / 100 = 2047 after truncation. The gap covers columns 740..787
    // at binning 4, the same place as 2960..3151 at binning 1.
    ASSERT_EQ(p.ip.addGrayToSliceSpace(0, 0, 1, 50, 0), 0);
    const Pixels before = p.px;
    EXPECT_EQ(p.px[5 * 800 + 740], 2047);
    EXPECT_EQ(p.px[5 * 800 + 787], 2047);
    EXPECT_EQ(p.px[5 * 800 + 788], kBackground);
    EXPECT_EQ(p.px[739], kBackground);
    p.info().m_binning = 1;
    p.info().raw_width = 4000; // the range (2960..3152) lies beyond the rows read
    EXPECT_EQ(p.ip.addGrayToSliceSpace(0, 0, 1, 50, 0), -1);
    p.info().raw_width = 800;
    p.info().m_binning = 4;
    EXPECT_EQ(p.ip.addLinesToSliceSpaces(0, 0, 1, 50, 100, 0.0, 0), -1); // no line period
    EXPECT_EQ(p.px, before);

    Capture l(800, 6, 1, 30, 4);
    // Row positions are 0, 132, 264, 396, 528 and 660. The period of 400 is first passed between
    // rows 3 and 4, so row 4 holds the line at 4095. Rows 1, 2, 3 and 5 get 10 percent grey, 409,
    // and row 0 is left alone.
    ASSERT_EQ(l.ip.addLinesToSliceSpaces(0, 0, 1, 10, 100, 0.4, 0), 0); // step 132, period 400
    const std::vector<unsigned short> column = {l.px[740], l.px[800 + 740], l.px[1600 + 740], l.px[2400 + 740],
                                                l.px[3200 + 740], l.px[4000 + 740]};
    EXPECT_EQ(column, (std::vector<unsigned short>{kBackground, 409, 409, 409, 4095, 409}));

    // The configured mode picks the painter.
    loadVexilIni("[ETHERNET_ORVEX]\nSliceSpaceMode=1\nSliceSpaceBgColor=100\n");
    Capture q(800, 6, 1, 30, 4);
    EXPECT_EQ(q.ip.handleSliceSpacesIfConfigured(0, 0, 1, 0), 0);
    EXPECT_EQ(q.px[740], 4095);
    // The settings loaded last decide: mode 1 painted a grey of 100 percent, 4095, while mode 3
    // returns 3 and paints nothing.
    loadVexilIni("[ETHERNET_ORVEX]\nSliceSpaceMode=3\n");
    Capture o(800, 6, 1, 30, 4);
    EXPECT_EQ(o.ip.handleSliceSpacesIfConfigured(0, 0, 1, 0), 3);
    EXPECT_EQ(o.px[740], kBackground);
}

} // namespace
