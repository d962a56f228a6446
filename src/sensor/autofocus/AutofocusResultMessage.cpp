/*
 * Shrinks a 16-bit autofocus image to a narrow 8-bit picture and packs it with its layer and scale
 * into one message. createMessage runs the two steps in a fixed order, because the packing step
 * reads the picture and the scale that the scaling step leaves in the object. The scale describes
 * the source image before that step and the finished picture after it.
 */
#include "sensor/autofocus/AutofocusResultMessage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "imgt/cv/opencv/resizing.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/utils/utils.h"

namespace vexil::sensor::autofocus {

AutofocusResultMessage::AutofocusResultMessage(const imgt::ImageT2<unsigned short>& image, int layer, double ppm)
    : sourceImage(image), layerMm(layer), pixelsPerMm(ppm), message(reco::msg::MSG_FINAL_IMG_DATA)
{
    // A zero width would later be the divisor of the scale factor.
    if (image.w() <= 0 || image.h() <= 0)
        throw VH_EXCEPTION("No image data");
}

reco::RecoMsg AutofocusResultMessage::createMessage()
{
    scaleAutofocusResult();
    createAutofocusResultMessage();
    return message;
}

void AutofocusResultMessage::scaleAutofocusResult()
{
    imgt::ImageT2<unsigned char> image8;
    imgt::utils::convertTo8Bit(sourceImage, image8);
    // Cropping needs the scale of the source, so it runs before pixelsPerMm changes; the factor
    // then comes from the cropped width. At 10 pixels per mm the band is 320 columns, f is 65 /
    // 320 = 0.203, the scale becomes 2.03 and 640 rows become 130.
    cropImage(image8);
    const double f = static_cast<double>(kResultWidth) / image8.w();
    pixelsPerMm *= f;
    // The same factor both ways: the height follows, at least one row.
    const int h = std::max(1, static_cast<int>(std::lround(image8.h() * f)));
    resultImage = imgt::ImageT2<unsigned char>(static_cast<unsigned long>(kResultWidth), static_cast<unsigned long>(h));
    imgt::cv::resize(image8, resultImage, imgt::cv::INTERP_LINEAR, imgt::Rect::null(), imgt::PointT<int>(0, 0), 0.0,
                     0.0);
    VLOG(LS_TRACE, "Resizing autofocus image to fit on Tactra screen: %s", resultImage.box().toStr().c_str());
    VLOG(LS_TRACE, "Autofocus pixelsPerMm: %f", pixelsPerMm);
}

void AutofocusResultMessage::cropImage(imgt::ImageT2<unsigned char>& image) const
{
    // The negated comparison below also catches a NaN scale, which band < 1.0 would let through to
    // the integer cast.
    const double band = kBandMm * pixelsPerMm;
    // An image without a usable scale keeps its whole width.
    if (!(band >= 1.0) || band > image.w())
        return;
    const int d = static_cast<int>(band);
    const imgt::Rect r((image.w() - d) / 2, 0, d, image.h());
    if (!image.box().contains(r))
        return;
    image.cropView(r);
    VLOG(LS_TRACE, "Cropped autofocus image: %s", r.toStr().c_str());
}

void AutofocusResultMessage::createAutofocusResultMessage()
{
    const int w = resultImage.w();
    const int h = resultImage.h();
    std::string pixels;
    pixels.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // Row by row: the picture's rows go out without padding whatever its buffer holds.
    for (int y = 0; y < h; ++y)
        pixels.append(reinterpret_cast<const char*>(&resultImage.at(0, y)), static_cast<std::size_t>(w));
    // A fresh message, so that nothing of an earlier call stays in it.
    message = reco::RecoMsg(reco::msg::MSG_FINAL_IMG_DATA);
    message.addArgInt(reco::msg::ARG_WIDTH, w);
    message.addArgInt(reco::msg::ARG_HEIGHT, h);
    message.addArgInt(reco::msg::ARG_AUTOFOCUS_POSITION, layerMm);
    message.addArgDouble(reco::msg::ARG_PIXELS_PER_MM, pixelsPerMm);
    message.addArgBin(reco::msg::ARG_IMG_DATA, pixels);
}

} // namespace vexil::sensor::autofocus
