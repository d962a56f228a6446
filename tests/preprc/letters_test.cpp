/*
 * Covers the built-in glyph font: cell tables, lookup by id or character, text sizes and painting
 * into 8 and 16 bit images. A glyph is a grid of line cells 'X', fill cells '.' and blanks;
 * getGlyphs turns a text into glyphs, and painting scales each cell to a square block of pixels.
 * paintLetter anchors a glyph at its bottom right, paintString starts at the top left, and
 * BuiltInFont works out the place from a rectangle and a margin. Bad ids, characters, cells and
 * rectangles must throw with an exact text.
 */
#include "preprc/letters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../imgt/ThrowText.h"
#include "core/VhException.h"
#include "core/logBase.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::throwText;
using imgt::test::withoutLocation;
using P = imgt::PointT<int>;
using namespace vexil::preprc::letters;

// Runs f, which is expected to throw a VhException, and returns the message with its source
// location removed, so expected texts do not depend on where the throw stands.
template <typename F>
std::string vhText(F&& f)
{
    return withoutLocation(throwText<vexil::VhException>(f));
}

// Pixels that differ from the background, as "x,y=value" texts.
template <typename T>
std::vector<std::string> painted(const ImageT2<T>& img, T background)
{
    // Collected row by row, so expected lists must have y in the outer loop. A cell painted in the
    // background value does not appear.
    std::vector<std::string> out;
    for (int y = 0; y < img.h(); ++y)
        for (int x = 0; x < img.w(); ++x)
            if (img.at(x, y) != background)
                out.push_back(std::to_string(x) + "," + std::to_string(y) + "=" + std::to_string(img.at(x, y)));
    return out;
}

TEST(Letters, GlyphTableSizesAndCells)
{
    struct Case {
        LetterId id;
        int w;
        int h;
    } const cases[] = {{ID_L, 7, 13},          {ID_R, 8, 13},      {ID_P, 8, 13},     {ID_A, 8, 13},
                       {ID_Bu, 20, 24},        {ID_Li, 12, 13},    {ID_LA, 14, 13},   {ID_LP, 15, 13},
                       {ID_AL, 14, 13},        {ID_PL, 15, 13},    {ID_0, 8, 13},     {LetterId(12), 5, 13},
                       {LetterId(20), 8, 13},  {ID_MINUS, 7, 13},  {ID_PLUS, 7, 13},  {ID_UNDER, 7, 13},
                       {ID_LINE_PIXEL, 1, 1}};
    for (const Case& c : cases) {
        const Glyph g(c.id);
        EXPECT_EQ(c.w, g.width) << c.id;
        EXPECT_EQ(c.h, g.height) << c.id;
        EXPECT_EQ(c.w * c.h, g.getNonePixelCnt() + g.getFillPixelCnt() + g.getLinePixelCnt()) << c.id;
    }
    const Glyph l(ID_L);
    EXPECT_EQ('X', l.at(0, 0));
    EXPECT_EQ(' ', l.at(3, 0));
    EXPECT_EQ('.', l.at(1, 1));
    EXPECT_EQ('.', l.at(5, 11));
    EXPECT_EQ('X', l.at(6, 12));
    const Glyph pixel(ID_LINE_PIXEL);
    EXPECT_EQ(1, pixel.getLinePixelCnt());
    EXPECT_EQ(0, pixel.getFillPixelCnt());
    EXPECT_EQ(ID_SLASH, getGlyphs("/")[0].id);
    EXPECT_EQ('X', getGlyphs("/")[0].at(7, 0));
    EXPECT_EQ('.', Glyph(ID_Bu).at(17, 21));
}

TEST(Letters, RefusesUnknownIdsCharactersAndCells)
{
    for (int id : {0, 24, 25, 27, -1})
        EXPECT_EQ("Unexpected letterid: " + std::to_string(id) + " requested -> aborting.",
                  vhText([&] { Glyph g(static_cast<LetterId>(id)); }));
    // The L is accepted but its lower case form is not, and the whole call throws. The code is
    // printed in hex, 6C for 'l'.
    EXPECT_EQ("Unexpected letter requested: 6C -> aborting.", vhText([] { getGlyphs("Ll"); }));
    // A char may be signed, so this one can be negative; the text must still read E9 and not a
    // sign-extended number.
    EXPECT_EQ("Unexpected letter requested: E9 -> aborting.", vhText([] { getGlyphs("\xe9"); }));

    const Glyph a(ID_A);
    // A is 8 x 13 cells, so the last valid cell is (7, 12).
    EXPECT_EQ("Negative pos: -1,0", vhText([&] { a.at(-1, 0); }));
    EXPECT_EQ("Too high pos: 8, 0.", vhText([&] { a.at(8, 0); }));
    EXPECT_EQ("Too high pos: 0, 13.", vhText([&] { a.at(0, 13); }));
    const Glyph null(ID_A, nullptr, 0, 0);
    EXPECT_EQ("Glyph is null.", vhText([&] { null.at(0, 0); }));
    // Counting on a null glyph reports -1 instead of throwing as at() does.
    EXPECT_EQ(-1, null.getValueCnt('X'));
    ImageT2<unsigned char> img(4, 4);
    EXPECT_EQ("Invalid glyph requested to be painted.",
              vhText([&] { null.paintTo(img, P(0, 0), img.box(), 1, GlyphColors<unsigned char>{1, 2}); }));

    // The fill colour comes first here, whereas paintLetter and paintString take the line colour
    // first. A caller must ask isVisible before getColor, because a blank has no colour and
    // throws.
    const GlyphColors<unsigned short> colors{100, 200};
    EXPECT_FALSE(colors.isVisible(' '));
    EXPECT_TRUE(colors.isVisible('.'));
    EXPECT_EQ(100, colors.getColor('.'));
    EXPECT_EQ(200, colors.getColor('X'));
    EXPECT_EQ("Invalid glyph", vhText([&] { colors.isVisible('#'); }));
    EXPECT_EQ("Unknown Glyph color", vhText([&] { colors.getColor(' '); }));
}

TEST(Letters, GlyphsOfTextsAndTheirSizes)
{
    const std::vector<Glyph> g = getGlyphs("A/1");
    ASSERT_EQ(3u, g.size());
    EXPECT_EQ(ID_A, g[0].id);
    EXPECT_EQ(ID_SLASH, g[1].id);
    EXPECT_EQ(LetterId(12), g[2].id);
    const std::vector<Glyph> blank = getGlyphs(" ");
    ASSERT_EQ(1u, blank.size());
    EXPECT_EQ(7, blank[0].width);
    // A blank is a real glyph of 7 x 13 = 91 empty cells, so it takes up room in a text.
    EXPECT_EQ(91, blank[0].getNonePixelCnt());

    // Glyphs are set one cell apart: LR is 7 + 1 + 8 = 16 wide, and six characters have five gaps.
    struct Case {
        const char* text;
        imgt::Size size;
    } const cases[] = {{"L", {7, 13}}, {"LR", {16, 13}}, {"", {0, 0}}, {"-+_ 09", {7 + 7 + 7 + 7 + 8 + 8 + 5, 13}}};
    for (const Case& c : cases)
        EXPECT_EQ(c.size, calcPaintedSize(c.text)) << c.text;

    // Margin 10 and scale 6: R becomes 8 * 6 = 48 by 13 * 6 = 78 pixels. Its right position is x =
    // 500 - 48 - 10 = 442, y = 400 - 78 - 10 = 312. Moving the rectangle by (10, 20) moves the
    // result by the same amount.
    const BuiltInFont font(10, 6);
    EXPECT_EQ((imgt::Size{48, 78}), font.getPaintedSize("R"));
    EXPECT_EQ(P(442, 312), font.getTargetPosRight(font.getGlyphs("R"), Rect(0, 0, 500, 400)));
    EXPECT_EQ(P(10, 312), font.getTargetPosLeft(font.getGlyphs("R"), Rect(0, 0, 500, 400)));
    EXPECT_EQ(P(452, 332), font.getTargetPosRight(font.getGlyphs("R"), Rect(10, 20, 500, 400)));
}

TEST(Letters, PaintLetterPutsThePointAtTheBottomRight)
{
    ImageT2<unsigned char> img(16, 16, InitValue<unsigned char>(7, true));
    paintLetter<unsigned char>(ID_LINE_PIXEL, 255, 0, 3, P(10, 10), img);
    std::vector<std::string> expected;
    for (int y = 8; y <= 10; ++y)
        for (int x = 8; x <= 10; ++x)
            expected.push_back(std::to_string(x) + "," + std::to_string(y) + "=255");
    EXPECT_EQ(expected, painted(img, static_cast<unsigned char>(7)));

    // Cells outside the image are skipped: the L's bottom-right corner at (0, 0) leaves one pixel.
    ImageT2<unsigned short> img16(5, 5, InitValue<unsigned short>(1, true));
    paintLetter<unsigned short>(ID_L, 4000, 2000, 1, P(0, 0), img16);
    EXPECT_EQ((std::vector<std::string>{"0,0=4000"}), painted(img16, static_cast<unsigned short>(1)));
}

TEST(Letters, BuiltInFontPaintsAtTheCornersClippedToTheRectangle)
{
    // Margin 1 and scale 2: the text starts at x = 1 and y = 30 - 26 - 1 = 3, so cell (cx, cy)
    // begins at pixel (1 + 2cx, 3 + 2cy).
    const BuiltInFont font(1, 2);
    const GlyphColors<unsigned char> colors{0x40, 0xFF};
    ImageT2<unsigned char> img(40, 30, InitValue<unsigned char>(7, true));
    // "AL": 16 x 13 cells, 32 x 26 pixels, 1 pixel above the bottom and right of the left edge.
    font.paintToBottomLeft("AL", img, Rect(0, 0, 40, 30), colors);
    EXPECT_EQ(7, img.at(1, 3));      // A's cell (0, 0) is blank
    EXPECT_EQ(0xFF, img.at(7, 3));   // A's cell (3, 0)
    EXPECT_EQ(0xFF, img.at(8, 4));   // the same cell's second row and column
    EXPECT_EQ(0x40, img.at(9, 5));   // A's cell (4, 1)
    EXPECT_EQ(7, img.at(17, 3));     // the gap cell after the A
    EXPECT_EQ(0xFF, img.at(19, 3));  // L's cell (0, 0), 9 cells right of the A
    EXPECT_EQ(0x40, img.at(21, 5));  // L's cell (1, 1)
    EXPECT_EQ(0xFF, img.at(32, 28)); // L's cell (6, 12), the text's last pixel
    EXPECT_EQ(7, img.at(33, 28));
    EXPECT_EQ(7, img.at(32, 29));

    // At the bottom right of a rectangle that cuts the text: nothing outside it changes.
    ImageT2<unsigned short> img16(40, 30, InitValue<unsigned short>(7, true));
    // The 8 is 16 x 26 pixels, so it starts at x = 30 - 16 - 1 = 13 and y = 20 - 26 - 1 = -7, and
    // only the part inside the rectangle may appear.
    font.paintToBottomRight("8", img16, Rect(20, 10, 10, 10), GlyphColors<unsigned short>{1000, 4095});
    int inside = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            if (img16.at(x, y) != 7) {
                EXPECT_TRUE(x >= 20 && x < 30 && y >= 10 && y < 20) << x << "," << y;
                ++inside;
            }
    // Without a painted pixel the check in the loop would never have run.
    EXPECT_GT(inside, 0);
    // The 8's right edge (its cell (7, 9)) ends 1 pixel inside the rectangle's right edge.
    EXPECT_EQ(4095, img16.at(28, 12));
    EXPECT_EQ(7, img16.at(29, 12));
    EXPECT_EQ(7, img16.at(28, 18)); // cell (7, 12) is blank

    // An empty text paints nothing; a rectangle reaching past the image throws before painting.
    font.paintToBottomRight("", img16, Rect(0, 0, 40, 30), GlyphColors<unsigned short>{1, 1});
    ImageT2<unsigned char> clean(40, 30, InitValue<unsigned char>(7, true));
    const std::string error = vhText([&] { font.paintToBottomLeft("LR", clean, Rect(10, 0, 31, 30), colors); });
    EXPECT_EQ("Target image: " + clean.toStr() + " does not contain: " + Rect(10, 0, 31, 30).toStr() + ".", error);
    EXPECT_TRUE(painted(clean, static_cast<unsigned char>(7)).empty());
}

TEST(Letters, PaintStringAdvancesByGlyphWidthPlusOneCell)
{
    ImageT2<unsigned short> img(30, 20, InitValue<unsigned short>(0, true));
    vexil::LogMock log;
    paintString("11", 900, 300, 1, P(2, 3), img, log);
    // "1": cells (0, 0) 'X', (1, 1) '.', width 5; the second starts 6 pixels further.
    EXPECT_EQ(900, img.at(2, 3));
    EXPECT_EQ(300, img.at(3, 4));
    EXPECT_EQ(900, img.at(8, 3));
    EXPECT_EQ(300, img.at(9, 4));
    // Column 7 is the gap: the first 1 covers columns 2 to 6.
    EXPECT_EQ(0, img.at(7, 3));
    EXPECT_EQ("Unexpected letter requested: 3F -> aborting.", vhText([&] { paintString("1?", 1, 1, 1, P(0, 0), img, log); }));
}

TEST(Letters, ResolvePanoramicLR)
{
    struct Case {
        // Bits 3 and 4 (0x18) are both needed for right: 0x08 or 0x10 alone gives left. Further
        // bits can turn it back: 0x19 stays right, 27 (0x1B) does not.
        int mask;
        bool right;
    } const cases[] = {{0x18, true}, {0x19, true}, {0x38, true}, {31, false}, {27, false},
                       {0x08, false}, {0x10, false}, {0, false}, {0x3F, false}};
    for (const Case& c : cases) {
        // Both flags start with the wrong value, so the function must write the two of them to
        // pass.
        bool left = !c.right;
        bool right = c.right;
        resolvePanoramicLR(c.mask, left, right);
        EXPECT_EQ(c.right, right) << c.mask;
        EXPECT_EQ(!c.right, left) << c.mask;
    }
}

} // namespace
