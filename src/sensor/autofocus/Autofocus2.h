#pragma once
// The autofocus: the focal layer of a panoramic exposure in whole millimetres from the zero layer
// (-12..10; 0 whenever anything fails), its line drawn into a display image, and the working image with
// the detected points for debugging.
#include <string>

#include "imgt/imageT2.h"
#include "sensor/autofocus/AutofocusImage.h"
#include "utils/guarded.h"

namespace vexil::sensor::autofocus {

class Autofocus2 {
public:
    Autofocus2();
    explicit Autofocus2(const vexil::Sptr<AutofocusImage>& image);
    virtual ~Autofocus2();

    // Replaces the image by a line-sensor image of the given chain (Zyrex4 when zyrex4, else Zyrex3).
    void buildAutofocusImage(imgt::ImageT2<unsigned short>& image, bool zyrex4, unsigned short sensorBinning,
                             AutofocusImage::DetectionType detectionType);

    // Preprocesses the image once, detects, converts to millimetres and checks the range. Never throws: a
    // failure is logged at WARN and gives 0.
    short defineLayer();
    // Sets the layer from a detected input-image column: the distance to the zero layer rounded to whole
    // millimetres (halves away from zero; left of the zero layer is positive), range-checked. Kept as it
    // is when the image has no pixels per millimetre.
    short convertToLayer(int inputColumn);

    // drawLine, then for the line-sensor kinds moveImageToCenter. stripWidth: the width of the part of
    // image, counted from its right edge, that corresponds to the autofocus input. Needs an image.
    void drawLayer(imgt::ImageT2<unsigned short>& image, int stripWidth);
    // The layer's line (2 trunc(binning) + 1 columns); a line outside the image is logged at WARN, drawn
    // at the zero layer and sets the layer to 0.
    void drawLine(imgt::ImageT2<unsigned short>& image, int stripWidth);
    // Swaps the strip at the right edge with the block at the centre, row by row.
    void moveImageToCenter(imgt::ImageT2<unsigned short>& image, int stripWidth);

    // Writes the point image as "<images dir>/<MMDDhhmmss>_<tag>.tif"; failures are ignored.
    void saveAfPointImg(const std::string& tag) const;

    // The rounding term of the millimetre conversion: -0.5 for a negative value, else 0.5.
    static double getRoundOff(int value);
    // A layer outside -12..10 is logged at NOTE and becomes 0.
    void verifyLayerIsInRange();

    int getLayer() const { return layer; }
    const imgt::ImageT2<unsigned char>& getAfPointImage() const { return afPointImage; }
    const vexil::Sptr<AutofocusImage>& getImage() const { return image; }

private:
    vexil::Sptr<AutofocusImage> image;
    imgt::ImageT2<unsigned char> afPointImage;
    int layer = 0;
};

// Now as MMDDhhmmss.
std::string getTimeStamp();

} // namespace vexil::sensor::autofocus
