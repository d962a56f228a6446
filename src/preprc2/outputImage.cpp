/*
 * Turns a study's image into a file in two flavours that share one sequence of steps. The study
 * fills a working image and later adds its marker guides, the working image does the pixel work,
 * and an OutputFile writes the result. initialize() must come first, since the other steps act on
 * the image it prepares. The format code picks the flavour beforehand and the writer's format at
 * the end.
 */
#include "preprc2/outputImage.h"

#include <stdexcept>

#include "core/VhException.h"
#include "utils/imageSave.h"

namespace vexil::preprc2 {

namespace {

constexpr unsigned char kBlack8 = 0;
constexpr unsigned char kWhite8 = 255;
constexpr unsigned short kBlack12 = 0;
// White equals the ceiling that threshold12bit() leaves, so markers never exceed the 12-bit range.
constexpr unsigned short kWhite12 = 4095;

// Used in the constructors' initialisers, so an output image cannot exist with a null pointer and
// the methods can dereference theirs unchecked.
template <typename T>
Sptr<T> required(Sptr<T> p, const char* what)
{
    if (!p)
        throw std::invalid_argument(std::string("Output image without ") + what + ".");
    return p;
}

} // namespace

int getFormatBitness(int code)
{
    switch (code) {
    case utils::RAW_16:
    case utils::TIFF_16:
    // Grouped with the 16-bit formats because its 12-bit samples are held in 16-bit pixels.
    case utils::JPEG_12:
        return 16;
    case utils::RAW_8:
    case utils::TIFF_8:
    case utils::JPEG_8:
        return 8;
    default:
        throw VH_EXCEPTION("Unknown format: %d.", code);
    }
}

int getOutputFileFormat(int code)
{
    switch (code) {
    case utils::TIFF_8:
    case utils::TIFF_16:
        return 0;
    case utils::JPEG_8:
    case utils::JPEG_12:
        return 1;
    case utils::RAW_16:
    case utils::RAW_8:
        return 2;
    default:
        throw VH_EXCEPTION("Unknown format: %d.", code);
    }
}

StudyImage::~StudyImage() = default;

OutputFile::~OutputFile() = default;

DiskOutputFile::DiskOutputFile(const std::string& path, int format, int quality)
    : m_path(path), m_format(format), m_quality(quality), m_saveError(0)
{
}

// The pixel type of the argument selects the overload, and with it the 16-bit or 8-bit saver; the
// format code is passed on unchanged.
short DiskOutputFile::saveImage(const imgt::ImageT2<unsigned short>& img)
{
    return utils::saveImageAs16bit(img, m_path.c_str(), m_format, m_quality, m_saveError);
}

short DiskOutputFile::saveImage(const imgt::ImageT2<unsigned char>& img)
{
    return utils::saveImageAs8bit(img, m_path.c_str(), m_format, m_quality, m_saveError);
}

int DiskOutputFile::getSaveError() const
{
    return m_saveError;
}

OutputImage::OutputImage(Sptr<StudyImage> s) : study(required(std::move(s), "a study image")) {}

OutputImage::~OutputImage() = default;

int OutputImage::getSliceCount() const
{
    return study->getSliceCount();
}

void OutputImage::checkNotEmpty(const imgt::ImageT2<unsigned short>& img)
{
    if (img.isEmpty())
        throw VH_EXCEPTION("Attempting to save empty image");
}

OutputImage8bit::OutputImage8bit(Sptr<StudyImage> s, Sptr<ImageWithMarkerGuides8> guides)
    : OutputImage(std::move(s)), m_guides(required(std::move(guides), "marker guides"))
{
}

void OutputImage8bit::initialize()
{
    m_guides->clear();
    study->copyImageTo(*m_guides);
    // Clipping must precede windowing: a stray pixel of 60000 counts as 4095 when the limits of
    // the 8-bit window are found.
    m_guides->threshold12bit();
    m_guides->clip5percent();
}

void OutputImage8bit::invert()
{
    m_guides->invert();
}

void OutputImage8bit::burnMarkers(const preprc::letters::FontRenderer& font)
{
    // Guides are added to those already in the list, so a second call without initialize() paints
    // the first set again along with the new one.
    study->loadMarkers(*m_guides);
    m_guides->burnMarkersWithFont(font, preprc::letters::GlyphColors<unsigned char>{kBlack8, kWhite8});
}

short OutputImage8bit::saveTo(OutputFile& file) const
{
    // The check looks at the 16-bit image, although the 8-bit result is what gets written; it
    // throws before the file is touched.
    checkNotEmpty(*m_guides);
    return file.saveImage(m_guides->getFinalImage8bit());
}

OutputImage12bit::OutputImage12bit(Sptr<StudyImage> s, Sptr<ImageWithMarkerGuides12> guides)
    : OutputImage(std::move(s)), m_guides(required(std::move(guides), "marker guides"))
{
}

void OutputImage12bit::initialize()
{
    m_guides->clear();
    study->copyImageTo(*m_guides);
    // No windowing here: values up to 4095 keep their level. A pixel of 5000 becomes 4095, and
    // invert() then turns it into 0.
    m_guides->threshold12bit();
}

void OutputImage12bit::invert()
{
    m_guides->invert();
}

void OutputImage12bit::burnMarkers(const preprc::letters::FontRenderer& font)
{
    study->loadMarkers(*m_guides);
    m_guides->burnMarkersWithFont(font, preprc::letters::GlyphColors<unsigned short>{kBlack12, kWhite12});
}

short OutputImage12bit::saveTo(OutputFile& file) const
{
    checkNotEmpty(*m_guides);
    // The cast names the base image, which makes the choice of the 16-bit overload explicit.
    return file.saveImage(static_cast<const imgt::ImageT2<unsigned short>&>(*m_guides));
}

} // namespace vexil::preprc2
