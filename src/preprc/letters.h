#pragma once
// A small built-in bitmap font for burning orientation markers, digits and a few signs into images.
// Each glyph is a fixed grid of cells: blank (' ', left untouched), fill ('.') and line ('X'); a
// painted cell is a square of scale x scale pixels, so characters appear outlined. Failures throw
// VhException; pixels outside the clip rectangle are skipped silently.
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc::letters {

enum LetterId : int {
    ID_L = 1,
    ID_R = 2,
    ID_P = 3,
    ID_A = 4,
    ID_Bu = 5,
    ID_Li = 6,
    ID_LA = 7,
    ID_LP = 8,
    ID_AL = 9,
    ID_PL = 10,
    ID_0 = 11, // ID_1 .. ID_9 follow as 12 .. 20
    ID_MINUS = 21,
    ID_PLUS = 22,
    ID_UNDER = 23,
    ID_SPACE = 24, // only through getGlyphs
    ID_SLASH = 25, // only through getGlyphs
    ID_LINE_PIXEL = 26,
};

// Colour of '.' cells, then of 'X' cells. Instances: unsigned char, unsigned short.
template <typename T>
struct GlyphColors {
    T fill;
    T line;

    // ' ' false, '.' and 'X' true; any other cell throws "Invalid glyph".
    bool isVisible(char cell) const;
    // Throws "Unknown Glyph color" for cells other than '.' and 'X'.
    T getColor(char cell) const;
};

// One glyph to paint: it points into the constant definitions and is copied freely.
class Glyph {
public:
    // The glyph of the table; 0, 24, 25 and ids above 26 throw
    // "Unexpected letterid: %d requested -> aborting.".
    explicit Glyph(LetterId id);
    // A glyph over rows of width cells each, width + 1 characters apart.
    Glyph(LetterId id, const char* rows, int width, int height);

    // Valid: it has rows and a positive size.
    bool isValid() const { return rows != nullptr && width > 0 && height > 0; }
    // The cell; throws "Glyph is null.", "Negative pos: %d,%d" or "Too high pos: %d, %d.".
    char at(int x, int y) const;
    // Cells holding c; -1 for an invalid glyph.
    int getValueCnt(char c) const;
    int getNonePixelCnt() const { return getValueCnt(' '); }
    int getFillPixelCnt() const { return getValueCnt('.'); }
    int getLinePixelCnt() const { return getValueCnt('X'); }

    // Throws "Invalid glyph requested to be painted." or, for a clip that does not lie inside the
    // image's view, "Target image: %s does not contain: %s.".
    template <typename T>
    void verifyGlyphConfiguration(const imgt::ImageT2<T>& image, const imgt::Rect& clip) const;
    // Paints the visible cells with the glyph's top-left corner at pos, inside clip only.
    template <typename T>
    void paintTo(imgt::ImageT2<T>& image, const imgt::PointT<int>& pos, const imgt::Rect& clip, int scale,
                 const GlyphColors<T>& colors) const;
    // The scale x scale square at p, inside clip only.
    template <typename T>
    void paintScaledPixel(imgt::ImageT2<T>& image, const imgt::Rect& clip, const imgt::PointT<int>& p, int scale,
                          T color) const;

    LetterId id;
    const char* rows;
    int width;
    int height;
};

// The glyphs of the text: space, '+', '-', '/', '0' .. '9', 'A', 'L', 'P', 'R' and '_'; any other
// character throws "Unexpected letter requested: %02X -> aborting.".
std::vector<Glyph> getGlyphs(const std::string& text);
// Unscaled size: the glyph widths plus one cell between neighbours, the largest height.
imgt::Size calcPaintedSize(const std::vector<Glyph>& glyphs);
imgt::Size calcPaintedSize(const std::string& text);
// Paints the text with its top-left corner at pos, clipped to the image; the log is not written.
void paintString(const std::string& text, unsigned short lineColour, unsigned short fillColour, int scale,
                 const imgt::PointT<int>& pos, imgt::ImageT2<unsigned short>& image, LogBase& log);
// Paints one glyph so that point is its bottom-right pixel. Instances: unsigned char, unsigned short.
template <typename T>
void paintLetter(LetterId id, T lineColour, T fillColour, int scale, const imgt::PointT<int>& point,
                 imgt::ImageT2<T>& image);
// Exactly one flag set: right when bits 3 and 4 are set and the low five bits are neither 31 nor 27.
void resolvePanoramicLR(int mask, bool& left, bool& right);

// Burns texts at a corner of a rectangle.
class FontRenderer {
public:
    virtual ~FontRenderer();
    virtual void paintToBottomRight(const std::string& text, imgt::ImageT2<unsigned short>& image,
                                    const imgt::Rect& rect, const GlyphColors<unsigned short>& colors) const = 0;
    virtual void paintToBottomRight(const std::string& text, imgt::ImageT2<unsigned char>& image,
                                    const imgt::Rect& rect, const GlyphColors<unsigned char>& colors) const = 0;
    virtual void paintToBottomLeft(const std::string& text, imgt::ImageT2<unsigned short>& image,
                                   const imgt::Rect& rect, const GlyphColors<unsigned short>& colors) const = 0;
    virtual void paintToBottomLeft(const std::string& text, imgt::ImageT2<unsigned char>& image,
                                   const imgt::Rect& rect, const GlyphColors<unsigned char>& colors) const = 0;
};

// The built-in glyphs, margin pixels inside the rectangle's bottom and side, cells of scale pixels.
// The rectangle is also the clip: a text larger than it is cut.
class BuiltInFont : public FontRenderer {
public:
    BuiltInFont(int margin, int scale);

    void paintToBottomRight(const std::string& text, imgt::ImageT2<unsigned short>& image, const imgt::Rect& rect,
                            const GlyphColors<unsigned short>& colors) const override;
    void paintToBottomRight(const std::string& text, imgt::ImageT2<unsigned char>& image, const imgt::Rect& rect,
                            const GlyphColors<unsigned char>& colors) const override;
    void paintToBottomLeft(const std::string& text, imgt::ImageT2<unsigned short>& image, const imgt::Rect& rect,
                           const GlyphColors<unsigned short>& colors) const override;
    void paintToBottomLeft(const std::string& text, imgt::ImageT2<unsigned char>& image, const imgt::Rect& rect,
                           const GlyphColors<unsigned char>& colors) const override;

    virtual std::vector<Glyph> getGlyphs(const std::string& text) const;
    // Top-left corner of the painted text at the rectangle's bottom right or bottom left.
    virtual imgt::PointT<int> getTargetPosRight(const std::vector<Glyph>& glyphs, const imgt::Rect& rect) const;
    virtual imgt::PointT<int> getTargetPosLeft(const std::vector<Glyph>& glyphs, const imgt::Rect& rect) const;
    // calcPaintedSize times scale.
    virtual imgt::Size getPaintedSize(const std::vector<Glyph>& glyphs) const;
    virtual imgt::Size getPaintedSize(const std::string& text) const;

private:
    template <typename T>
    void paintText(const std::string& text, imgt::ImageT2<T>& image, const imgt::Rect& rect,
                   const GlyphColors<T>& colors, bool right) const;

    int m_margin;
    int m_scale;
};

} // namespace vexil::preprc::letters
