/*
 * Holds a 16-bit image and a list of letters to paint into it, and carries out the pixel steps of
 * an output. In the 8-bit flavour clip5percent() fills a second image, and inversion and burning
 * then work on that one; in the 12-bit flavour every step changes the inherited 16-bit pixels.
 * Burning leaves the guides in the list until clear().
 */
#include "preprc2/imageWithMarkerGuides.h"

#include "imgt/filter/filter.h"
#include "imgt/pointt.h"
#include "utils/imageSave.h"

namespace vexil::preprc2 {

namespace {

constexpr unsigned short kMax12bit = 4095;

// max - v in place over the whole view.
template <typename T>
void invertInPlace(imgt::ImageT2<T>& img, T max)
{
    if (!img.isEmpty())
        imgt::filter::invertUnsigned(img, img, max, imgt::PointT<int>(0, 0), imgt::Rect::null());
}

} // namespace

ImageWithMarkerGuides::ImageWithMarkerGuides() = default;

ImageWithMarkerGuides::~ImageWithMarkerGuides() = default;

void ImageWithMarkerGuides::clear()
{
    // The guides describe positions in the image being dropped; left in place, they would be burnt
    // into the next one.
    guides.clear();
    imgt::ImageT2<unsigned short>::clear();
}

void ImageWithMarkerGuides::threshold12bit()
{
    if (!isEmpty())
        utils::prepareSave12bit(*this, *this);
}

void ImageWithMarkerGuides::pushGuide(const imgt::Rect& rect, char letter)
{
    if (letter == 0)
        return;
    // Only a capital 'R' goes left: 'L' and also 'r' go to the bottom right.
    guides.push_back(MarkerGuide{rect, std::string(1, letter), letter == 'R' ? BOTTOM_LEFT : BOTTOM_RIGHT});
}

// Defined here because its uses, for 8-bit and 16-bit targets, are in this source file; a use
// elsewhere with another pixel type would not link.
template <typename T>
void ImageWithMarkerGuides::burnGuides(const preprc::letters::FontRenderer& font, imgt::ImageT2<T>& target,
                                       const preprc::letters::GlyphColors<T>& colors) const
{
    for (const MarkerGuide& g : guides) {
        if (g.text.empty())
            continue;
        if (g.position == BOTTOM_LEFT)
            font.paintToBottomLeft(g.text, target, g.rect, colors);
        else if (g.position == BOTTOM_RIGHT)
            font.paintToBottomRight(g.text, target, g.rect, colors);
    }
}

ImageWithMarkerGuides8::ImageWithMarkerGuides8() = default;

ImageWithMarkerGuides8::~ImageWithMarkerGuides8() = default;

void ImageWithMarkerGuides8::invert()
{
    // Needs clip5percent() first: before that the 8-bit image is empty and nothing happens, and a
    // later clip5percent() computes the result anew from the uninverted 16-bit pixels.
    invertInPlace<unsigned char>(finalImage8bit, 255);
}

void ImageWithMarkerGuides8::clip5percent()
{
    utils::windowTo8bit(*this, finalImage8bit, true);
}

void ImageWithMarkerGuides8::burnMarkersWithFont(const preprc::letters::FontRenderer& font,
                                                 preprc::letters::GlyphColors<unsigned char> colors)
{
    burnGuides(font, finalImage8bit, colors);
}

ImageWithMarkerGuides12::ImageWithMarkerGuides12() = default;

ImageWithMarkerGuides12::~ImageWithMarkerGuides12() = default;

void ImageWithMarkerGuides12::invert()
{
    invertInPlace<unsigned short>(*this, kMax12bit);
}

void ImageWithMarkerGuides12::burnMarkersWithFont(const preprc::letters::FontRenderer& font,
                                                  preprc::letters::GlyphColors<unsigned short> colors)
{
    burnGuides(font, *this, colors);
}

} // namespace vexil::preprc2
