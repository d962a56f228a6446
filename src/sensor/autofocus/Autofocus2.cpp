/*
 * Turns an autofocus image into a focal layer in whole millimetres and marks that layer in a
 * display image. defineLayer preprocesses the image if needed, lets the calculator find a
 * position, maps it back to an input column and passes that to convertToLayer. The result stays in
 * the layer member, which the drawing methods read, so the layer has to be defined before it is
 * drawn. Drawing can also change it: a line that does not fit resets it to 0.
 */
#include "sensor/autofocus/Autofocus2.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "imgt/io/io.h"
#include "imgt/rect.h"
#include "sensor/autofocus/AutofocusLayerCalculator.h"
#include "utils/tempPath.h"
#include "utils/time.h"

namespace vexil::sensor::autofocus {

namespace {
constexpr int kLayerMin = -12;
constexpr int kLayerMax = 10;
// Has to match the kind that HovlandAutofocusImage sets.
constexpr int kLayerStackKind = 2;
constexpr unsigned short kLineBright = 4095;
} // namespace

Autofocus2::Autofocus2() = default;

Autofocus2::Autofocus2(const vexil::Sptr<AutofocusImage>& image) : image(image) {}

Autofocus2::~Autofocus2() = default;

void Autofocus2::buildAutofocusImage(imgt::ImageT2<unsigned short>& img, bool zyrex4, unsigned short sensorBinning,
                                     AutofocusImage::DetectionType detectionType)
{
    // The new image starts without its preprocessed flag, so the next defineLayer runs the whole
    // preprocessing again.
    if (zyrex4)
        image.reset(new Zyrex4AutofocusImage(img, sensorBinning));
    else
        image.reset(new Zyrex3AutofocusImage(img, sensorBinning));
    image->setDetectionType(detectionType);
}

short Autofocus2::defineLayer()
{
    try {
        if (!image)
            throw VH_EXCEPTION("Autofocus image not set");
        if (!image->isPreprocessed())
            image->preprocess();
        AutofocusLayerCalculator calculator(image);
        calculator.calculateLayer();
        const int pos = calculator.getLayerPosition();
        // The position counts columns of the cropped, downscaled image. Scaling by the binning and
        // adding the crop offset gives the input column: offset 100, binning 4 and position 50
        // give 300.
        const int column =
            static_cast<int>(static_cast<double>(image->getCropOffset()) + image->getBinning() * pos);
        afPointImage = calculator.getPointImage().cloneView();
        convertToLayer(column);
    } catch (const std::exception& e) {
        VLOG(LS_WARN, "Failed calculate layer: %s. Setting layer to 0", e.what());
        layer = 0;
    } catch (...) {
        VLOG(LS_WARN, "Failed calculate layer: %s. Setting layer to 0", "unknown error");
        layer = 0;
    }
    return static_cast<short>(layer);
}

short Autofocus2::convertToLayer(int inputColumn)
{
    // Checked here as well because the method is public: a direct caller gets the exception, while
    // defineLayer turns it into layer 0.
    if (!image)
        throw VH_EXCEPTION("Autofocus image not set");
    const int d = image->getZeroLayer() - inputColumn;
    const double ppm = image->getPixelsPerMm();
    if (ppm != 0.0) {
        // The cast below truncates toward zero, so adding half a unit with the sign of d rounds to
        // nearest. With 10 pixels per mm, d = 34 gives 3.9 and layer 3, d = -37 gives -4.2 and
        // layer -4. The bound keeps the cast within int.
        const double mm = d / ppm + getRoundOff(d);
        // Far outside any image: out of range as well.
        layer = std::fabs(mm) < 1e6 ? static_cast<int>(mm) : kLayerMax + 1;
    }
    verifyLayerIsInRange();
    return static_cast<short>(layer);
}

double Autofocus2::getRoundOff(int value)
{
    return value < 0 ? -0.5 : 0.5;
}

void Autofocus2::verifyLayerIsInRange()
{
    // One unsigned comparison tests both ends: layer 10 gives 22 and passes, 11 gives 23 and
    // fails, and -13 gives -1, which wraps to a huge value and fails.
    if (static_cast<unsigned int>(layer - kLayerMin) > static_cast<unsigned int>(kLayerMax - kLayerMin)) {
        VLOG(LS_NOTE, "defined layer out of range (%d). Setting layer to 0", layer);
        layer = 0;
    }
    VLOG(LS_INFO, "AF layer %d mm", layer);
}

void Autofocus2::drawLayer(imgt::ImageT2<unsigned short>& img, int stripWidth)
{
    // The line goes in first, while the strip is still at the right edge where drawLine expects
    // it; the move then carries it along. drawLine also checks the image pointer that the next
    // line uses.
    drawLine(img, stripWidth);
    if (image->getKind() != kLayerStackKind)
        moveImageToCenter(img, stripWidth);
}

void Autofocus2::drawLine(imgt::ImageT2<unsigned short>& img, int stripWidth)
{
    if (!image)
        throw VH_EXCEPTION("Autofocus image not set");
    const int bin = static_cast<int>(image->getBinning());
    const int lw = 2 * bin + 1;
    const int w = img.w();
    const int h = img.h();
    const unsigned short value = image->getKind() == kLayerStackKind ? 0 : kLineBright;
    // A positive layer moves the line left, mirroring convertToLayer. With w 1000, stripWidth 400,
    // zero layer 300, bin 2, layer 4 and 10.25 pixels per mm, the shift truncates to 41 and x is
    // 857, so the five columns centre on 859.
    const double shift = layer * image->getPixelsPerMm() + 0.5;
    const int x = (w - stripWidth) + image->getZeroLayer() - bin - static_cast<int>(shift);
    const imgt::Rect whole(0, 0, w, h);
    if (lw > 0 && whole.contains(imgt::Rect(x, 0, lw, h))) {
        img.fill(value, imgt::Rect(x, 0, lw, h));
        return;
    }
    VLOG(LS_WARN, "Calculated autofocus line position is outside image. Setting layer to 0.");
    // Only the part of the zero-layer line that lies inside the image.
    const imgt::Rect zero = imgt::intersectionOf(whole, imgt::Rect(image->getZeroLayer(), 0, std::max(lw, 0), h));
    if (!zero.empty())
        img.fill(kLineBright, zero);
    // getLayer reports 0 from here on, whatever defineLayer had found.
    layer = 0;
}

void Autofocus2::moveImageToCenter(imgt::ImageT2<unsigned short>& img, int stripWidth)
{
    const int w = img.w();
    // A strip wider than the image has no centre to go to.
    if (stripWidth <= 0 || stripWidth > w)
        return;
    const int centre = (w - stripWidth) / 2;
    const int right = w - stripWidth;
    if (centre == right)
        return;
    const std::size_t rl = img.dataRowLength();
    unsigned short* row = img.origin();
    // Blocks overlap when the strip is wider than a third of the image. Going left to right reads
    // each strip column before it is overwritten, so the strip still reaches the centre intact.
    for (int y = 0; y < img.h(); ++y, row += rl)
        for (int j = 0; j < stripWidth; ++j)
            std::swap(row[centre + j], row[right + j]);
}

void Autofocus2::saveAfPointImg(const std::string& tag) const
{
    utils::TempPath path;
    path.name = getTimeStamp();
    path.suffix = tag;
    path.ext = "tif";
    (void)imgt::io::saveImg(afPointImage, path.build());
}

std::string getTimeStamp()
{
    return utils::TempPath::shortTimeStr(utils::Time::makeNow());
}

} // namespace vexil::sensor::autofocus
