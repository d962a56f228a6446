#pragma once
// The 16-bit working image of an output file together with the orientation markers to burn into it,
// in an 8-bit flavour (windowed into an 8-bit result, markers burnt there) and a 12-bit flavour
// (clipped to 4095 in place, markers burnt into the 16-bit pixels).
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "preprc/letters.h"

namespace vexil::preprc2 {

class ImageWithMarkerGuides : public imgt::ImageT2<unsigned short> {
public:
    enum Position : int {
        BOTTOM_LEFT = 1,
        BOTTOM_RIGHT = 2,
    };

    struct MarkerGuide {
        imgt::Rect rect;  // the letter goes into one of its bottom corners (image coordinates)
        std::string text; // one character
        Position position;
    };

    ImageWithMarkerGuides();
    ~ImageWithMarkerGuides() override;

    // Drops the guides, then clears the image.
    void clear() override;
    virtual void invert() = 0;
    // Pixels above 4095 become 4095, in place.
    virtual void threshold12bit();

    // Letter 0 adds nothing; 'R' goes to the bottom-left corner, every other letter to the
    // bottom-right one.
    void pushGuide(const imgt::Rect& rect, char letter);
    const std::vector<MarkerGuide>& getGuides() const { return guides; }

protected:
    // Paints every guide's text into target, in the order added.
    template <typename T>
    void burnGuides(const preprc::letters::FontRenderer& font, imgt::ImageT2<T>& target,
                    const preprc::letters::GlyphColors<T>& colors) const;

    std::vector<MarkerGuide> guides;
};

class ImageWithMarkerGuides8 : public ImageWithMarkerGuides {
public:
    ImageWithMarkerGuides8();
    ~ImageWithMarkerGuides8() override;

    // The 8-bit result: v becomes 255 - v.
    void invert() override;
    // The 8-bit result from the 16-bit image: the range between its 0.5 % limits mapped onto
    // 0..255 (a flat image gets a window one value wide).
    virtual void clip5percent();
    virtual void burnMarkersWithFont(const preprc::letters::FontRenderer& font,
                                     preprc::letters::GlyphColors<unsigned char> colors);

    const imgt::ImageT2<unsigned char>& getFinalImage8bit() const { return finalImage8bit; }

private:
    imgt::ImageT2<unsigned char> finalImage8bit;
};

class ImageWithMarkerGuides12 : public ImageWithMarkerGuides {
public:
    ImageWithMarkerGuides12();
    ~ImageWithMarkerGuides12() override;

    // The 16-bit image: v becomes 4095 - v (0 above 4095).
    void invert() override;
    virtual void burnMarkersWithFont(const preprc::letters::FontRenderer& font,
                                     preprc::letters::GlyphColors<unsigned short> colors);
};

} // namespace vexil::preprc2
