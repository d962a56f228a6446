/*
 * Paints short labels into 8-bit and 16-bit images from built-in glyphs, whose cells each become a
 * square of scale by scale pixels. Text goes through getGlyphs, which turns each character into a
 * Glyph pointing at a static table; paintGlyphs sets the glyphs side by side, and Glyph::paintTo
 * cuts each square to a clip rectangle. BuiltInFont adds a margin and a corner position on top,
 * while paintLetter draws one glyph by its id, including the letter pairs that text cannot reach.
 * Unsupported characters, ids without a definition and clips outside the image end in a
 * VhException.
 */
#include "preprc/letters.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/VhException.h"

namespace vexil::preprc::letters {

namespace {

// A VhException whose text ends in " [<file>: <line>]".
[[noreturn]] __attribute__((format(printf, 3, 4))) void fail(const char* file, int line, const char* fmt, ...)
{
    // vsnprintf cuts a longer message to 999 characters; the file and line are added afterwards,
    // so they survive the cut.
    char buf[1000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw VhException((std::string(buf) + vexil::detail::fileLineSuffix(file, line)).c_str());
}

// A macro, so that the message names the line of the failing check and not one inside fail.
#define FONT_FAIL(...) fail(__FILE__, __LINE__, __VA_ARGS__)

// The glyph definitions: rows of width cells, each row NUL-terminated.
const char LETTER_L[13][8] = {
    "XXX    ",
    "X.X    ",
    "X.X    ",
    "X.X    ",
    "X.X    ",
    "X.X    ",
    "X.X    ",
    "X.X    ",
    "X.X    ",
    "X.X    ",
    "X.XXXXX",
    "X.....X",
    "XXXXXXX",
};
// Here as in the other tables, X is the outline, a dot the fill, and a space stays unpainted so
// that the image shows through.
const char LETTER_R[13][9] = {
    "XXXXXX  ",
    "X.....X ",
    "X.XXXX.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.XXXX.X",
    "X.....X ",
    "X.X.XX  ",
    "X.XX.X  ",
    "X.X X.X ",
    "X.X  X.X",
    "XXX  XXX",
};
const char LETTER_P[13][9] = {
    "XXXXXX  ",
    "X.....X ",
    "X.XXXX.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.XXXX.X",
    "X.....X ",
    "X.XXXX  ",
    "X.X     ",
    "X.X     ",
    "X.X     ",
    "XXX     ",
};
const char LETTER_A[13][9] = {
    "   XX   ",
    "  X..X  ",
    "  X..X  ",
    " X.XX.X ",
    " X.XX.X ",
    "X.X  X.X",
    "X.XXXX.X",
    "X......X",
    "X.XXXX.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "XXX  XXX",
};
// The tallest glyph, 24 rows against 13 for the other letters; the u starts only at row 7, counted
// from 0.
const char LETTERS_Bu[24][21] = {
    "XXXXXXXX            ",
    "X.......X           ",
    "X.XXXXXX.X          ",
    "X.X    X.X          ",
    "X.X    X.X          ",
    "X.X    X.X          ",
    "X.X    X.X          ",
    "X.X    X.X  XXX  XXX",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.XXXXX.X   X.X  X.X",
    "X......X    X.X  X.X",
    "X.XXXXX.X   X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.X    X.X  X.X  X.X",
    "X.XXXXXX.X  X.XXX..X",
    "X.......X   X....X.X",
    "XXXXXXXX     XXXXXXX",
};
const char LETTERS_Li[13][13] = {
    "XXX      XXX",
    "X.X      X.X",
    "X.X      XXX",
    "X.X         ",
    "X.X         ",
    "X.X      XXX",
    "X.X      X.X",
    "X.X      X.X",
    "X.X      X.X",
    "X.X      X.X",
    "X.XXXXX  X.X",
    "X.....X  X.X",
    "XXXXXXX  XXX",
};
// One glyph for both letters, set closer than two single ones: it is 14 cells wide, while L and A
// side by side take 7 + 1 + 8 = 16.
const char LETTERS_LA[13][15] = {
    "XXX       X   ",
    "X.X      X.X  ",
    "X.X      X.X  ",
    "X.X     X.X.X ",
    "X.X     X.X.X ",
    "X.X    X.X X.X",
    "X.X    X.XXX.X",
    "X.X    X.....X",
    "X.X    X.XXX.X",
    "X.X    X.X X.X",
    "X.XXXXXX.X X.X",
    "X.....XX.X X.X",
    "XXXXXXXXXX XXX",
};
const char LETTERS_LP[13][16] = {
    "XXX    XXXXXX  ",
    "X.X    X.....X ",
    "X.X    X.XXXX.X",
    "X.X    X.X  X.X",
    "X.X    X.X  X.X",
    "X.X    X.X  X.X",
    "X.X    X.XXXX.X",
    "X.X    X.....X ",
    "X.X    X.XXXX  ",
    "X.X    X.X     ",
    "X.XXXXXX.X     ",
    "X.....XX.X     ",
    "XXXXXXXXXX     ",
};
const char LETTERS_AL[13][15] = {
    "   X   XXX    ",
    "  X.X  X.X    ",
    "  X.X  X.X    ",
    " X.X.X X.X    ",
    " X.X.X X.X    ",
    "X.X X.XX.X    ",
    "X.XXX.XX.X    ",
    "X.....XX.X    ",
    "X.XXX.XX.X    ",
    "X.X X.XX.X    ",
    "X.X X.XX.XXXXX",
    "X.X X.XX.....X",
    "XXX XXXXXXXXXX",
};
const char LETTERS_PL[13][16] = {
    "XXXXXX  XXX    ",
    "X.....X X.X    ",
    "X.XXXX.XX.X    ",
    "X.X  X.XX.X    ",
    "X.X  X.XX.X    ",
    "X.X  X.XX.X    ",
    "X.XXXX.XX.X    ",
    "X.....X X.X    ",
    "X.XXXX  X.X    ",
    "X.X     X.X    ",
    "X.X     X.XXXXX",
    "X.X     X.....X",
    "XXX     XXXXXXX",
};
const char LETTER_0[13][9] = {
    "  XXXX  ",
    " X....X ",
    " X.XX.X ",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    " X.XX.X ",
    " X....X ",
    "  XXXX  ",
};
// Only 5 cells wide, where the other digits have 8, so numbers of equal length can differ in
// width.
const char LETTER_1[13][6] = {
    "XXXX ",
    "X..X ",
    "XX.X ",
    " X.X ",
    " X.X ",
    " X.X ",
    " X.X ",
    " X.X ",
    " X.X ",
    " X.X ",
    "XX.XX",
    "X...X",
    "XXXXX",
};
const char LETTER_2[13][9] = {
    " XXXXXX ",
    "X......X",
    " XXXXX.X",
    "     X.X",
    "     X.X",
    "     X.X",
    "    X.X ",
    "   X.X  ",
    "  X.X   ",
    " X.X    ",
    "X..XXXXX",
    "X......X",
    "XXXXXXXX",
};
const char LETTER_3[13][9] = {
    " XXXXXX ",
    "X......X",
    " XXXX..X",
    "     X.X",
    "     X.X",
    "     X.X",
    "   X...X",
    "     X.X",
    "     X.X",
    "     X.X",
    " XXXX..X",
    "X......X",
    " XXXXXX ",
};
const char LETTER_4[13][9] = {
    "XXX  XXX",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.X  X.X",
    "X.XXXX.X",
    "X......X",
    "XXXXXX.X",
    "     X.X",
    "     X.X",
    "     X.X",
    "     X.X",
    "     XXX",
};
const char LETTER_5[13][9] = {
    "XXXXXXXX",
    "X......X",
    "X.XXXXXX",
    "X.X     ",
    "X.X     ",
    "X.X     ",
    "X.XXXX  ",
    "X.....X ",
    "XXXXXX.X",
    "     X.X",
    "XXXXXX.X",
    "X.....X ",
    "XXXXXX  ",
};
const char LETTER_6[13][9] = {
    "   XXXX ",
    "  X....X",
    " X.XXXX ",
    "X.X     ",
    "X.X     ",
    "X.X     ",
    "X.XXXX  ",
    "X.....X ",
    "X.XXXX.X",
    "X.X  X.X",
    "X.XXXX.X",
    "X.....X ",
    " XXXXX  ",
};
const char LETTER_7[13][9] = {
    "XXXXXXXX",
    "X......X",
    "XXXXXX.X",
    "     X.X",
    "    X.X ",
    "   X.X  ",
    "   X.X  ",
    "  X.X   ",
    "  X.X   ",
    " X.X    ",
    " X.X    ",
    "X.X     ",
    "XXX     ",
};
const char LETTER_8[13][9] = {
    "  XXXX  ",
    " X....X ",
    " X.XX.X ",
    "X.X  X.X",
    "X.X  X.X",
    " X.XX.X ",
    " X....X ",
    "X.XXXX.X",
    "X.X  X.X",
    "X.X  X.X",
    " X.XX.X ",
    " X....X ",
    "  XXXX  ",
};
const char LETTER_9[13][9] = {
    "  XXXXX ",
    " X.....X",
    "X.XXXX.X",
    "X.X  X.X",
    "X.X  X.X",
    " X.XXX.X",
    " X.....X",
    "  XXXX.X",
    "     X.X",
    "     X.X",
    "    X.X ",
    "   X.X  ",
    "  XXX   ",
};
// The blank rows keep the sign at mid-height, since the glyphs of a text are aligned at their top
// edge.
const char LETTER_MINUS[13][8] = {
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "XXXXXXX",
    "X.....X",
    "XXXXXXX",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
};
const char LETTER_PLUS[13][8] = {
    "       ",
    "       ",
    "  XXX  ",
    "  X.X  ",
    "  X.X  ",
    "XXX.XXX",
    "X.....X",
    "XXX.XXX",
    "  X.X  ",
    "  X.X  ",
    "  XXX  ",
    "       ",
    "       ",
};
const char LETTER_UNDER[13][8] = {
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "XXXXXXX",
    "X.....X",
    "XXXXXXX",
};
const char LETTER_SLASH[13][9] = {
    "     XXX",
    "     X.X",
    "    X.X ",
    "    X.X ",
    "   X.X  ",
    "   X.X  ",
    "   X.X  ",
    "  X.X   ",
    "  X.X   ",
    " X.X    ",
    " X.X    ",
    "X.X     ",
    "XXX     ",
};
const char LETTER_SPACE[13][8] = {
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
    "       ",
};
const char LETTER_LINE_PIXEL[1][2] = {"X"};

struct Definition {
    const char* rows;
    int width;
    int height;
};

// W counts the NUL of each row, the width does not: LETTER_R, 13 rows of 9 chars, gives 8 by 13. A
// row literal has to fill its width, or the NULs that pad it are read as cells.
template <std::size_t H, std::size_t W>
constexpr Definition def(const char (&rows)[H][W])
{
    return Definition{rows[0], static_cast<int>(W) - 1, static_cast<int>(H)};
}

// Indexed by LetterId; ids 0, 24 and 25 have no table entry.
const Definition kTable[] = {
    {nullptr, 0, 0},       def(LETTER_L),   def(LETTER_R),   def(LETTER_P),     def(LETTER_A),
    def(LETTERS_Bu),       def(LETTERS_Li), def(LETTERS_LA), def(LETTERS_LP),   def(LETTERS_AL),
    def(LETTERS_PL),       def(LETTER_0),   def(LETTER_1),   def(LETTER_2),     def(LETTER_3),
    def(LETTER_4),         def(LETTER_5),   def(LETTER_6),   def(LETTER_7),     def(LETTER_8),
    def(LETTER_9),         def(LETTER_MINUS), def(LETTER_PLUS), def(LETTER_UNDER), {nullptr, 0, 0},
    {nullptr, 0, 0},       def(LETTER_LINE_PIXEL),
};
constexpr int kTableSize = static_cast<int>(sizeof kTable / sizeof kTable[0]);

Definition lookup(LetterId id)
{
    const int i = static_cast<int>(id);
    if (i <= 0 || i >= kTableSize || kTable[i].rows == nullptr)
        FONT_FAIL("Unexpected letterid: %d requested -> aborting.", i);
    return kTable[i];
}

} // namespace

// Decides whether paintTo touches a cell at all. Any other character, such as a NUL reached
// through a wrong row width, throws rather than being painted.
template <typename T>
bool GlyphColors<T>::isVisible(char cell) const
{
    if (cell == ' ')
        return false;
    if (cell == '.' || cell == 'X')
        return true;
    FONT_FAIL("Invalid glyph");
}

// Has no colour for a space and throws on it, so isVisible has to be asked first, as paintTo does.
template <typename T>
T GlyphColors<T>::getColor(char cell) const
{
    if (cell == '.')
        return fill;
    if (cell == 'X')
        return line;
    FONT_FAIL("Unknown Glyph color");
}

// An id without a definition throws in the lookup, so no Glyph comes to exist. rows points into
// static data, so copies of the glyph stay valid.
Glyph::Glyph(LetterId letter) : id(letter), rows(nullptr), width(0), height(0)
{
    const Definition d = lookup(letter);
    rows = d.rows;
    width = d.width;
    height = d.height;
}

// Takes the cells unchecked: the caller vouches for h rows of w cells plus a NUL each, and the
// cells must outlive the glyph. getGlyphs uses it for the space and the slash, with their sizes
// written out there.
Glyph::Glyph(LetterId letter, const char* cells, int w, int h) : id(letter), rows(cells), width(w), height(h) {}

char Glyph::at(int x, int y) const
{
    if (!isValid())
        FONT_FAIL("Glyph is null.");
    if (x < 0 || y < 0)
        FONT_FAIL("Negative pos: %d,%d", x, y);
    if (x >= width || y >= height)
        FONT_FAIL("Too high pos: %d, %d.", x, y);
    // Each row occupies width + 1 chars because of its NUL. In LETTER_R, 8 wide, at(7, 2) reads
    // offset 2 * 9 + 7 = 25, the last cell of row 2.
    return rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(width + 1) + static_cast<std::size_t>(x)];
}

int Glyph::getValueCnt(char c) const
{
    if (!isValid())
        return -1;
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            n += at(x, y) == c ? 1 : 0;
    return n;
}

// Runs once, before the first pixel. paintScaledPixel cuts only to clip, so it is clip lying
// inside the image that keeps its writes within the pixels.
template <typename T>
void Glyph::verifyGlyphConfiguration(const imgt::ImageT2<T>& image, const imgt::Rect& clip) const
{
    if (!isValid())
        FONT_FAIL("Invalid glyph requested to be painted.");
    if (!image.box().contains(clip))
        FONT_FAIL("Target image: %s does not contain: %s.", image.toStr().c_str(), clip.toStr().c_str());
}

// pos is the glyph's top left pixel and may lie outside clip. With pos 10, 20 and scale 3, the
// cell in column 2 of row 1 starts at 16, 23 and covers 16 .. 18 by 23 .. 25.
template <typename T>
void Glyph::paintTo(imgt::ImageT2<T>& image, const imgt::PointT<int>& pos, const imgt::Rect& clip, int scale,
                    const GlyphColors<T>& colors) const
{
    verifyGlyphConfiguration(image, clip);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const char cell = at(c, r);
            if (colors.isVisible(cell))
                paintScaledPixel(image, clip, imgt::PointT<int>(pos.x + c * scale, pos.y + r * scale), scale,
                                 colors.getColor(cell));
        }
}

template <typename T>
void Glyph::paintScaledPixel(imgt::ImageT2<T>& image, const imgt::Rect& clip, const imgt::PointT<int>& p, int scale,
                             T color) const
{
    // The square's part inside the clip, which lies inside the view.
    const long long x0 = std::max<long long>(p.x, clip.x());
    const long long y0 = std::max<long long>(p.y, clip.y());
    // Added in long long, so that p.x + scale cannot overflow int. With p.x -2, scale 4 and a wide
    // clip from 0, x0 is 0 and x1 is 2: two columns remain.
    const long long x1 = std::min<long long>(static_cast<long long>(p.x) + scale, static_cast<long long>(clip.x()) + clip.w());
    const long long y1 = std::min<long long>(static_cast<long long>(p.y) + scale, static_cast<long long>(clip.y()) + clip.h());
    // Without this test the fill would get an end before its start. A square wholly above or below
    // the clip needs none, as the loop then runs no rows.
    if (x1 <= x0)
        return;
    for (long long y = y0; y < y1; ++y) {
        T* row = &image.at(static_cast<unsigned long>(x0), static_cast<unsigned long>(y));
        std::fill(row, row + (x1 - x0), color);
    }
}

// One glyph per character, from the digits, space, / + - _ and the capitals A, L, P and R; any
// other one throws, and the caller gets no partial list. The digits rely on consecutive ids: '7'
// becomes ID_0 + 7.
std::vector<Glyph> getGlyphs(const std::string& text)
{
    std::vector<Glyph> out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that a byte above 127 shows as two hex digits in the message and not as a
        // sign-extended int.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == ' ')
            out.emplace_back(ID_SPACE, LETTER_SPACE[0], 7, 13);
        else if (c == '/')
            out.emplace_back(ID_SLASH, LETTER_SLASH[0], 8, 13);
        else if (c == '+')
            out.emplace_back(ID_PLUS);
        else if (c == '-')
            out.emplace_back(ID_MINUS);
        else if (c == '_')
            out.emplace_back(ID_UNDER);
        else if (c >= '0' && c <= '9')
            out.emplace_back(static_cast<LetterId>(ID_0 + (c - '0')));
        else if (c == 'A')
            out.emplace_back(ID_A);
        else if (c == 'L')
            out.emplace_back(ID_L);
        else if (c == 'P')
            out.emplace_back(ID_P);
        else if (c == 'R')
            out.emplace_back(ID_R);
        else
            FONT_FAIL("Unexpected letter requested: %02X -> aborting.", static_cast<unsigned>(c));
    }
    return out;
}

// Size in cells, before scaling: the widths add up with one empty column between neighbours, and
// the tallest glyph sets the height. "10" gives 5 + 8 + 1 = 14 by 13.
imgt::Size calcPaintedSize(const std::vector<Glyph>& glyphs)
{
    imgt::Size s;
    for (const Glyph& g : glyphs) {
        s.w += g.width;
        s.h = std::max(s.h, g.height);
    }
    // An empty list has no gaps; without the test its width would come out one too small.
    if (!glyphs.empty())
        s.w += static_cast<int>(glyphs.size()) - 1;
    return s;
}

imgt::Size calcPaintedSize(const std::string& text)
{
    return calcPaintedSize(getGlyphs(text));
}

namespace {

// Paints the glyphs left to right from pos, one cell apart.
template <typename T>
void paintGlyphs(const std::vector<Glyph>& glyphs, imgt::ImageT2<T>& image, imgt::PointT<int> pos,
                 const imgt::Rect& clip, int scale, const GlyphColors<T>& colors)
{
    for (const Glyph& g : glyphs) {
        g.paintTo(image, pos, clip, scale, colors);
        // The step has to agree with calcPaintedSize. At scale 2 from x 100, "10" puts the 0 at
        // 100 + 6 * 2 = 112 and its last column at 127, 28 pixels in all.
        pos.x += (g.width + 1) * scale;
    }
}

} // namespace

// pos is the text's top left corner. What reaches beyond the image is cut off, not refused.
void paintString(const std::string& text, unsigned short lineColour, unsigned short fillColour, int scale,
                 const imgt::PointT<int>& pos, imgt::ImageT2<unsigned short>& image, LogBase&)
{
    // GlyphColors takes the fill first, the reverse of this function's parameter order.
    paintGlyphs(getGlyphs(text), image, pos, image.box(), scale, GlyphColors<unsigned short>{fillColour, lineColour});
}

// point is the glyph's bottom right pixel and belongs to the glyph, hence the + 1. For R at scale
// 2 and point 99, 99, the 16 by 26 pixels start at 84, 74.
template <typename T>
void paintLetter(LetterId id, T lineColour, T fillColour, int scale, const imgt::PointT<int>& point,
                 imgt::ImageT2<T>& image)
{
    const Glyph g(id);
    const imgt::PointT<int> pos(point.x - scale * g.width + 1, point.y - scale * g.height + 1);
    g.paintTo(image, pos, image.box(), scale, GlyphColors<T>{fillColour, lineColour});
}

// Goes by the low five bits alone. Right needs bits 3 and 4 both set, except in 27 and 31, so 24,
// 25, 26, 28, 29 and 30 mean right and the rest left; 56 has the low bits 24 and means right.
// Exactly one flag comes out true.
void resolvePanoramicLR(int mask, bool& left, bool& right)
{
    const int low = mask & 0x1F;
    right = (mask & 0x18) == 0x18 && low != 31 && low != 27;
    left = !right;
}

FontRenderer::~FontRenderer() = default;

// scale is the pixels per cell; margin is in pixels already and is not multiplied by it.
BuiltInFont::BuiltInFont(int margin, int scale) : m_margin(margin), m_scale(scale) {}

std::vector<Glyph> BuiltInFont::getGlyphs(const std::string& text) const
{
    // The qualifier is needed: a plain getGlyphs would find this method and call itself.
    return letters::getGlyphs(text);
}

imgt::Size BuiltInFont::getPaintedSize(const std::vector<Glyph>& glyphs) const
{
    imgt::Size s = calcPaintedSize(glyphs);
    s.w *= m_scale;
    s.h *= m_scale;
    return s;
}

imgt::Size BuiltInFont::getPaintedSize(const std::string& text) const
{
    return getPaintedSize(getGlyphs(text));
}

// Top left corner that leaves margin pixels free at the right and bottom of rect. "10" at scale 2
// is 28 by 26, so with margin 5 in a rect of 200 by 100 at 0, 0 it starts at 167, 69. A text too
// wide for the rect starts left of it and loses its beginning.
imgt::PointT<int> BuiltInFont::getTargetPosRight(const std::vector<Glyph>& glyphs, const imgt::Rect& rect) const
{
    const imgt::Size s = getPaintedSize(glyphs);
    return imgt::PointT<int>(rect.x() + rect.w() - m_margin - s.w, rect.y() + rect.h() - m_margin - s.h);
}

// The left edge is fixed here, so a text that is too wide loses its end instead.
imgt::PointT<int> BuiltInFont::getTargetPosLeft(const std::vector<Glyph>& glyphs, const imgt::Rect& rect) const
{
    const imgt::Size s = getPaintedSize(glyphs);
    return imgt::PointT<int>(rect.x() + m_margin, rect.y() + rect.h() - m_margin - s.h);
}

// Clips to rect and not to the image, so rect must lie inside the image or
// verifyGlyphConfiguration throws. An empty text returns before that check.
template <typename T>
void BuiltInFont::paintText(const std::string& text, imgt::ImageT2<T>& image, const imgt::Rect& rect,
                            const GlyphColors<T>& colors, bool right) const
{
    const std::vector<Glyph> glyphs = getGlyphs(text);
    if (glyphs.empty())
        return;
    const imgt::PointT<int> pos = right ? getTargetPosRight(glyphs, rect) : getTargetPosLeft(glyphs, rect);
    paintGlyphs(glyphs, image, pos, rect, m_scale, colors);
}

void BuiltInFont::paintToBottomRight(const std::string& text, imgt::ImageT2<unsigned short>& image,
                                     const imgt::Rect& rect, const GlyphColors<unsigned short>& colors) const
{
    paintText(text, image, rect, colors, true);
}

void BuiltInFont::paintToBottomRight(const std::string& text, imgt::ImageT2<unsigned char>& image,
                                     const imgt::Rect& rect, const GlyphColors<unsigned char>& colors) const
{
    paintText(text, image, rect, colors, true);
}

void BuiltInFont::paintToBottomLeft(const std::string& text, imgt::ImageT2<unsigned short>& image,
                                    const imgt::Rect& rect, const GlyphColors<unsigned short>& colors) const
{
    paintText(text, image, rect, colors, false);
}

void BuiltInFont::paintToBottomLeft(const std::string& text, imgt::ImageT2<unsigned char>& image,
                                    const imgt::Rect& rect, const GlyphColors<unsigned char>& colors) const
{
    paintText(text, image, rect, colors, false);
}

// The templates are defined in this .cpp, so other units can link only to the instances made here;
// a further pixel type needs its own line below.
#define VEXIL_LETTERS_INSTANCES(T)                                                                     \
    template struct GlyphColors<T>;                                                                    \
    template void Glyph::verifyGlyphConfiguration(const imgt::ImageT2<T>&, const imgt::Rect&) const;   \
    template void Glyph::paintTo(imgt::ImageT2<T>&, const imgt::PointT<int>&, const imgt::Rect&, int,  \
                                 const GlyphColors<T>&) const;                                         \
    template void Glyph::paintScaledPixel(imgt::ImageT2<T>&, const imgt::Rect&, const imgt::PointT<int>&, int, \
                                          T) const;                                                    \
    template void paintLetter(LetterId, T, T, int, const imgt::PointT<int>&, imgt::ImageT2<T>&);
VEXIL_LETTERS_INSTANCES(unsigned char)
VEXIL_LETTERS_INSTANCES(unsigned short)
#undef VEXIL_LETTERS_INSTANCES

} // namespace vexil::preprc::letters
