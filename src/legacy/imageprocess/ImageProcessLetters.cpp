// Burnt-in orientation letters: the glyphs, their painter and the letters of each unit and program.
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"

namespace vexil {

namespace {

// Letter codes.
enum : int {
    // The values index kGlyphs, so the order here and there must match, and burnAt's upper limit
    // of 10 belongs to the last code. kNone has to stay 0, because burnLetters tests a code for
    // truth before burning it.
    kNone = 0,
    kL = 1,
    kR = 2,
    kP = 3,
    kA = 4,
    kBu = 5,
    kLi = 6,
    kLA = 7,
    kLP = 8,
    kAL = 9,
    kPL = 10,
};

// Glyph cells: '#' white stroke (4095), 'o' black outline (0), '.' transparent.
const char* const letter_L[] = {
    "ooo....", "o#o....", "o#o....", "o#o....", "o#o....", "o#o....", "o#o....",
    "o#o....", "o#o....", "o#o....", "o#ooooo", "o#####o", "ooooooo",
};
const char* const letter_R[] = {
    "ooooooo.", "o#####oo", "o#oooo#o", "o#o..o#o", "o#oooo#o", "o#####oo", "o#o#ooo.",
    "o#oo#o..", "o#oo#oo.", "o#ooo#o.", "o#o.o#oo", "o#o.oo#o", "ooo..ooo",
};
const char* const letter_P[] = {
    "ooooooo.", "o#####oo", "o#oooo#o", "o#o..o#o", "o#oooo#o", "o#####oo", "o#ooooo.",
    "o#o.....", "o#o.....", "o#o.....", "o#o.....", "o#o.....", "ooo.....",
};
const char* const letter_A[] = {
    "...oo...", "..o##o..", "..o##o..", ".o#oo#o.", ".o#oo#o.", "o#o..o#o", "o#oooo#o",
    "o######o", "o#oooo#o", "o#o..o#o", "o#o..o#o", "o#o..o#o", "ooo..ooo",
};
const char* const letters_Bu[] = {
    "ooooooooo...........", "o#######oo..........", "o#oooooo#o..........", "o#o....o#o..........",
    "o#o....o#o..........", "o#o....o#o..........", "o#o....o#o..........", "o#o....o#o..........",
    "o#o....o#o..........", "o#o....o#o..........", "o#oooooo#oooo....ooo", "o#######ooo#o....o#o",
    "o#oooooo#oo#o....o#o", "o#o....o#oo#o....o#o", "o#o....o#oo#o....o#o", "o#o....o#oo#o....o#o",
    "o#o....o#oo#o....o#o", "o#o....o#oo#o....o#o", "o#o....o#oo#o....o#o", "o#o....o#oo#o....o#o",
    "o#o....o#oo#o....o#o", "o#oooooo#oo#oooooo#o", "o#######ooo########o", "ooooooooo.oooooooooo",
};
const char* const letters_Li[] = {
    "ooo......ooo", "o#o......o#o", "o#o......ooo", "o#o......o#o", "o#o......o#o", "o#o......o#o", "o#o......o#o",
    "o#o......o#o", "o#o......o#o", "o#o......o#o", "o#ooooo..o#o", "o#####o..o#o", "ooooooo..ooo",
};
const char* const letters_LA[] = {
    "ooo......oo...", "o#o.....o##o..", "o#o.....o##o..", "o#o....o#oo#o.", "o#o....o#oo#o.",
    "o#o...o#o..o#o", "o#o...o#oooo#o", "o#o...o######o", "o#o...o#oooo#o", "o#o...o#o..o#o",
    "o#ooooo#o..o#o", "o#####o#o..o#o", "ooooooooo..ooo",
};
const char* const letters_LP[] = {
    "ooo....ooooooo.", "o#o....o#####oo", "o#o....o#oooo#o", "o#o....o#o..o#o", "o#o....o#oooo#o",
    "o#o....o#####oo", "o#o....o#ooooo.", "o#o....o#o.....", "o#o....o#o.....", "o#o....o#o.....",
    "o#oooooo#o.....", "o#####oo#o.....", "oooooooooo.....",
};
const char* const letters_AL[] = {
    "...oo..ooo....", "..o##o.o#o....", "..o##o.o#o....", ".o#oo#oo#o....", ".o#oo#oo#o....",
    "o#o..o#o#o....", "o#oooo#o#o....", "o######o#o....", "o#oooo#o#o....", "o#o..o#o#o....",
    "o#o..o#o#ooooo", "o#o..o#o#####o", "ooo..ooooooooo",
};
const char* const letters_PL[] = {
    "ooooooo.ooo....", "o#####ooo#o....", "o#oooo#oo#o....", "o#o..o#oo#o....", "o#oooo#oo#o....",
    "o#####ooo#o....", "o#ooooo.o#o....", "o#o.....o#o....", "o#o.....o#o....", "o#o.....o#o....",
    "o#o.....o#ooooo", "o#o.....o#####o", "ooo.....ooooooo",
};

// Points at one of the static row tables above and owns nothing. The width is not stored: burnAt
// takes it from the first row, so the rows of a glyph must have equal length.
struct Glyph {
    const char* const* rows;
    int height;
};

// The row count is deduced from the array type, so a table that gains or loses a row keeps a
// matching height.
template <std::size_t N>
constexpr Glyph glyph(const char* const (&rows)[N])
{
    return {rows, static_cast<int>(N)};
}

// By letter code; index 0 is no letter.
const Glyph kGlyphs[] = {
    {nullptr, 0},        glyph(letter_L),   glyph(letter_R),   glyph(letter_P),   glyph(letter_A),    glyph(letters_Bu),
    glyph(letters_Li),   glyph(letters_LA), glyph(letters_LP), glyph(letters_AL), glyph(letters_PL),
};

// Paints one glyph with its right edge x pixels from the right edge of the image, so x is zero or
// negative for a letter inside it. The foot stays 176 / binning pixels above the bottom. A glyph
// that does not fit completely is logged and not painted at all.
void burnAt(unsigned short* image, int width, int height, long long x, int binning, int letter)
{
    // The range test keeps the index inside kGlyphs and also skips entry 0, whose rows pointer is
    // null.
    if (!image || letter < 1 || letter > 10)
        return;
    // Tested before the divisions below, which a binning of 0 would break.
    if (binning < 1) {
        VLOG(LS_WARN, "Letter %d not burnt: binning %d.", letter, binning);
        return;
    }
    const Glyph& g = kGlyphs[letter];
    const int rows = g.height;
    const int cols = static_cast<int>(std::strlen(g.rows[0]));
    const int s = 16 / binning;
    // At binning 1 a 13-row letter on an image 1000 high gets s = 16 and top = 1000 - 176 - 208 =
    // 616, and ends at row 824. At binning 3 the space reserved is 4 * 17 = 68 rows, while s = 5
    // paints 65, as each division rounds down on its own.
    const long long top = static_cast<long long>(height) - 176 / binning - 4 * (4 * rows / binning);
    const long long left = static_cast<long long>(width) + x - 4 * (4 * cols / binning);
    // The paint loops write without checking, so this test is what keeps them inside the buffer.
    // It uses the painted size, rows * s by cols * s.
    if (top < 0 || left < 0 || top + static_cast<long long>(rows) * s > height ||
        left + static_cast<long long>(cols) * s > width) {
        VLOG(LS_WARN, "Letter %d not burnt: position %lld, %lld outside the image of %d x %d.", letter, left, top,
             width, height);
        return;
    }
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const char c = g.rows[i][j];
            if (c == '.')
                continue;
            const unsigned short v = c == '#' ? 4095 : 0;
            for (int dy = 0; dy < s; ++dy) {
                // top and left are long long, so the offset is computed wide even on a large
                // image. Each glyph cell becomes a block of s by s pixels.
                unsigned short* p = image + (top + i * s + dy) * width + left + j * s;
                for (int dx = 0; dx < s; ++dx)
                    p[dx] = v;
            }
        }
    }
}

// Slice angle to letter: the first table of the layer programs.
int angleLetter(int a)
{
    // The whole degrees from -90 to 90 are covered without gaps: -46 gives PL, -45 gives LP, 45
    // gives LA and 46 gives AL. An angle outside that range falls through to kNone, which burns
    // nothing.
    if (a == -90)
        return kP;
    if (a >= -89 && a <= -46)
        return kPL;
    if (a >= -45 && a <= -1)
        return kLP;
    if (a == 0)
        return kL;
    if (a >= 1 && a <= 45)
        return kLA;
    if (a >= 46 && a <= 89)
        return kAL;
    if (a == 90)
        return kA;
    return kNone;
}

// The two letters are placed from opposite sides: first by its distance from the right image edge,
// second by a column counted from the left. A letter left at kNone is not burnt.
struct LetterPair {
    int first = kNone;
    int firstMargin = 0; // burnt at x = -firstMargin
    int second = kNone;
    int secondPos = 0; // right edge column
};

// The cross-section programs' pair by slice angle.
void angleLetterPair(int a, int jawSide, LetterPair& lp)
{
    // The first letter agrees with angleLetter for every angle; jawSide matters only at 0 degrees.
    // An angle outside -90 to 90 leaves both letters as they were. Positions are left to the
    // caller.
    if (a == 0) {
        lp.first = kL;
        lp.second = jawSide == 0 ? kP : kA;
    } else if (a >= 1 && a <= 45) {
        lp.first = kLA;
        lp.second = kPL;
    } else if (a >= 46 && a <= 89) {
        lp.first = kAL;
        lp.second = kLP;
    } else if (a == 90) {
        lp.first = kA;
        lp.second = kL;
    } else if (a >= -45 && a <= -1) {
        lp.first = kLP;
        lp.second = kAL;
    } else if (a >= -89 && a <= -46) {
        lp.first = kPL;
        lp.second = kLA;
    } else if (a == -90) {
        lp.first = kP;
        lp.second = kL;
    }
}

// The Orvex unit's letters of a program on an image w columns wide.
LetterPair orvexLetters(const ImageInfo& r, int w, int b)
{
    LetterPair lp;
    // Margins are given in unbinned pixels and scaled down, so 400 becomes 200 at binning 2.
    const int m400 = 400 / b;
    const int m320 = 320 / b;
    const int a0 = r.m_slice_angle[0];
    const int a1 = r.m_slice_angle[1];
    switch (r.program) {
    case 1000: case 2000: case 3000: case 5000: {
        int left = kNone;
        int right = kNone;
        // The call sets at most one of the two letters, which is why both start as kNone.
        ImageProcess::getSegmPanLetters(r.segmentX, 0, left, right);
        // The same number means two things here: the first letter ends m400 pixels before the
        // right edge, the second ends at column m400 from the left.
        lp = {left, m400, right, m400};
        break;
    }
    case 4000:
        // Only the low five bits count. 0x1C, the upper three of them, gives R near the left edge;
        // every other pattern gives L near the right edge.
        if ((r.segmentX & 0x1F) == 0x1C)
            lp = {kNone, 0, kR, m400};
        else
            lp = {kL, m400, kNone, 0};
        break;
    // The members left out of the braces take their defaults, so these programs have no second
    // letter.
    case 5100: case 5200: case 5300: case 6111: case 6211: lp = {kL, m400}; break;
    case 5400: lp = {kLA, m400}; break;
    case 5500: lp = {kLP, m400}; break;
    case 5600: lp = {kPL, m400}; break;
    case 5700: lp = {kAL, m400}; break;
    case 6311: case 6511: lp = {kP, m400}; break;
    case 6411: case 6611: lp = {kA, m400}; break;
    case 7100: case 7200: case 8100: case 8200: lp = {angleLetter(a0), m320}; break;
    case 7300: case 8300: lp = {angleLetter(a1), m320}; break;
    case 7400: {
        // This table differs from angleLetter: 0 gives LA instead of L, and 45 gives AL instead of
        // LA. An angle that matches no range ends up as LP, not as no letter.
        const int code = a0 >= 0 && a0 <= 44 ? kLA : a0 >= 45 && a0 <= 90 ? kAL : a0 >= -45 && a0 <= -1 ? kPL : kLP;
        lp = {code, m320};
        break;
    }
    case 7500: lp = {kL, m320}; break;
    case 8400: lp = {r.m_jaw_side[0] == 0 ? kP : kA, m320}; break;
    case 9100: case 9200: case 9300:
        angleLetterPair(r.program == 9300 ? a1 : a0, r.m_jaw_side[0], lp);
        lp.firstMargin = m320;
        // burnLetters subtracts w again, so the second letter ends 1800 / b pixels before the
        // right edge whatever the width. With w = 2000 and b = 2 this is column 1100, or x = -900.
        lp.secondPos = w - 1800 / b;
        break;
    default: break;
    }
    return lp;
}

// The compact unit's stored letter texts; unknown texts burn "L".
int kestraCode(const std::string& t)
{
    // The pairs are tested before the single letters, otherwise "PL" would be taken for P. Only
    // the first two characters are compared, so longer texts match as well.
    if (t.compare(0, 2, "PL") == 0)
        return kPL;
    if (t.compare(0, 2, "AL") == 0)
        return kAL;
    if (t.compare(0, 2, "LA") == 0)
        return kLA;
    if (t.compare(0, 2, "LP") == 0)
        return kLP;
    switch (t[0]) {
    case 'R': return kR;
    case 'A': return kA;
    case 'P': return kP;
    default: return kL;
    }
}

} // namespace

void ImageProcess::burnLetter(unsigned short* image, short width, short height, short x, short binning, int letter)
{
    burnAt(image, width, height, x, binning, letter);
}

int ImageProcess::letterGetDefault(int program, int side)
{
    // The meaning of side depends on the program: 2 selects R for 5100 to 5300, while 0 and 1
    // select between two letters for 6700 and 6800. Programs not listed get no letter.
    switch (program) {
    case 1000: case 2000: case 3000: case 4000: case 6111: case 7100: case 7200: return kL;
    case 5100: case 5200: case 5300: return side == 2 ? kR : kL;
    case 5800: return side == 0 ? kPL : kAL;
    case 6700: case 6800: return side == 1 ? kA : side == 0 ? kP : kNone;
    default: return kNone;
    }
}

int ImageProcess::letterConvStr(const char* text)
{
    if (!text)
        return kNone;
    const std::string t(text);
    // With two or more characters only the first two decide, and they must form a known pair: "LX"
    // gives no letter, not L. Unlike kestraCode, unknown text is never turned into L.
    if (t.size() >= 2) {
        const std::string two = t.substr(0, 2);
        return two == "PL" ? kPL : two == "AL" ? kAL : two == "LA" ? kLA : two == "LP" ? kLP : kNone;
    }
    return t == "A" ? kA : t == "L" ? kL : t == "P" ? kP : t == "R" ? kR : kNone;
}

int ImageProcess::getSegmPanLetters(int segmX, int, int& left, int& right)
{
    const int m = segmX & 0x1F;
    const auto clear = [m](int bit) { return (m & (1 << bit)) == 0; };
    // For 0x0F bit 4 is clear, so left becomes L; for 0x1C bits 4 to 2 are set and bit 1 is clear,
    // so right becomes R. 0x1B would give R for its clear bit 2 but is listed as an exception for
    // L. 0x1F sets neither, so the caller must initialise both.
    if (m == 0 || clear(4) || clear(3) || m == 0x1B)
        left = kL;
    else if (clear(2) || clear(1) || clear(0))
        right = kR;
    return m;
}

// Burns into outImage, which must already hold w by h pixels, and reads the record in info, so
// both have to be in place before the call.
void ImageProcess::burnLetters(int w, int h, bool calibrated)
{
    const ImageInfo& r = *info;
    const int b = binning();
    const auto burn = [&](int code, long long x) { burnAt(outImage.data, w, h, x, b, code); };
    switch (r.device) {
    case 1:
        if (r.program == 110) {
            if (!calibrated)
                return;
            const int o = r.cephRealOrientation;
            const int code = o == 33 ? kP : o == 32 ? kL : o == 48 ? kR : o == 50 ? kA : kNone;
            const int x = 120 / b - w;
            burn(code, x);
            VLOG(LS_TRACE, "ceph-letter: %d burned, pos: %d, margin: %d. img w: %d, h: %d.", code, x, 0, w, h);
            return;
        }
        {
            const LetterPair lp = orvexLetters(r, w, b);
            if (lp.first != kNone)
                burn(lp.first, calibrated ? -120 / b : -lp.firstMargin);
            // On a calibrated image fixed margins replace those of the table. The widest second
            // letters have 15 columns, 240 pixels at binning 1, so with the right edge at column
            // 240 they start exactly at column 0.
            if (lp.second != kNone)
                burn(lp.second, calibrated ? 240 / b - w : static_cast<long long>(lp.secondPos) - w);
        }
        break;
    case 2:
        // Stored texts take precedence. The list ends at the first empty text, and if that is the
        // first entry the program's default letter is used instead. The stored X is added to the
        // margin without being divided by the binning.
        if (!r.m_deviceBurnLetter[0].empty()) {
            for (std::size_t i = 0; i < r.m_deviceBurnLetter.size() && !r.m_deviceBurnLetter[i].empty(); ++i)
                burn(kestraCode(r.m_deviceBurnLetter[i]), -120 / b - static_cast<long long>(r.m_deviceBurnLetterX[i]));
        } else if (const int code = letterGetDefault(r.program, r.m_jaw_side[0])) {
            burn(code, -200 / b);
        }
        break;
    case 0:
        if (r.program == 0)
            burn(kL, -200 / b);
        break;
    default:
        break;
    }
}

} // namespace vexil
