#pragma once
// Output images of a study layer or slice: an 8-bit image (raw, TIFF or JPEG) or a 12-bit image in
// 16-bit pixels (raw, TIFF or 12-bit JPEG), inverted, with orientation markers burnt in, written
// through an output file.
//
// Calling order: choose the flavour by getFormatBitness(code), then initialize(), invert(),
// burnMarkers(font), saveTo(DiskOutputFile(path, code, quality)); the caller then reads and logs
// getSaveError(). Markers are burnt after the inversion, so their colours are those of the file.
#include <string>

#include "imgt/imageT2.h"
#include "preprc/letters.h"
#include "preprc2/imageWithMarkerGuides.h"
#include "utils/guarded.h"

namespace vexil::preprc2 {

// Output-format codes are vexil::utils::ImageType: 1 raw 16-bit, 2 raw 8-bit, 3 TIFF 8-bit,
// 4 TIFF 16-bit, 7 JPEG 8-bit, 8 JPEG 12-bit. Other codes throw VhException "Unknown format: %d.".
// 16 for 1, 4, 8; 8 for 2, 3, 7.
int getFormatBitness(int code);
// 0 TIFF (3, 4), 1 JPEG (7, 8), 2 raw (1, 2).
int getOutputFileFormat(int code);

// The image side of an output, implemented by the studies.
class StudyImage {
public:
    virtual ~StudyImage();
    // Replaces target's content (clearing it first, which drops an ImageWithMarkerGuides' guides).
    virtual void copyImageTo(imgt::ImageT2<unsigned short>& target) const = 0;
    // Adds the study's marker guides through pushGuide.
    virtual void loadMarkers(ImageWithMarkerGuides& guides) const = 0;
    virtual int getSliceCount() const = 0;
};

class OutputFile {
public:
    virtual ~OutputFile();
    // Result codes: 1 saved, 219 the writer failed, 39 a format the pixel depth does not take.
    virtual short saveImage(const imgt::ImageT2<unsigned short>& img) = 0;
    virtual short saveImage(const imgt::ImageT2<unsigned char>& img) = 0;
    // The last writer's operating-system or library error number; 0 when none.
    virtual int getSaveError() const = 0;
};

// A file on disk, written whole through a temporary beside it.
class DiskOutputFile : public OutputFile {
public:
    DiskOutputFile(const std::string& path, int format, int quality);

    short saveImage(const imgt::ImageT2<unsigned short>& img) override;
    short saveImage(const imgt::ImageT2<unsigned char>& img) override;
    int getSaveError() const override;

private:
    std::string m_path;
    int m_format;
    int m_quality; // JPEG quality
    int m_saveError;
};

class OutputImage {
public:
    // A null study throws std::invalid_argument.
    explicit OutputImage(Sptr<StudyImage> study);
    OutputImage(const OutputImage&) = delete;
    OutputImage& operator=(const OutputImage&) = delete;
    virtual ~OutputImage();

    // The study's image, prepared for the flavour's depth; drops earlier guides.
    virtual void initialize() = 0;
    virtual void invert() = 0;
    // The study's markers, black outline and white core. Burning twice burns twice.
    virtual void burnMarkers(const preprc::letters::FontRenderer& font) = 0;
    // An empty 16-bit image throws VhException "Attempting to save empty image"; else the file's
    // result.
    virtual short saveTo(OutputFile& file) const = 0;
    virtual int getSliceCount() const;

protected:
    // Throws for an empty image.
    static void checkNotEmpty(const imgt::ImageT2<unsigned short>& img);

    Sptr<StudyImage> study;
};

class OutputImage8bit : public OutputImage {
public:
    // A null guides image throws std::invalid_argument.
    OutputImage8bit(Sptr<StudyImage> study, Sptr<ImageWithMarkerGuides8> guides);

    void initialize() override;
    void invert() override;
    void burnMarkers(const preprc::letters::FontRenderer& font) override;
    // Saves the 8-bit result.
    short saveTo(OutputFile& file) const override;

private:
    Sptr<ImageWithMarkerGuides8> m_guides;
};

class OutputImage12bit : public OutputImage {
public:
    OutputImage12bit(Sptr<StudyImage> study, Sptr<ImageWithMarkerGuides12> guides);

    void initialize() override;
    void invert() override;
    void burnMarkers(const preprc::letters::FontRenderer& font) override;
    short saveTo(OutputFile& file) const override;

private:
    Sptr<ImageWithMarkerGuides12> m_guides;
};

} // namespace vexil::preprc2
