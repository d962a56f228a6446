#pragma once
// The answer to the reconstruction PC's autofocus image: a small 8-bit picture of the image's centre
// with the chosen layer drawn in, 65 pixels wide for the unit's touch screen, the layer position and
// the picture's pixels per millimetre, as MSG_FINAL_IMG_DATA.
#include "imgt/imageT2.h"
#include "sensor/reco/recoMsg.h"

namespace vexil::sensor::autofocus {

class AutofocusResultMessage {
public:
    // Width of the picture sent.
    static constexpr int kResultWidth = 65;
    // Width of the centred band kept of the image, in millimetres.
    static constexpr int kBandMm = 32;

    // Keeps a reference to image, which must outlive the object. An image without pixels throws
    // VhException "No image data".
    AutofocusResultMessage(const imgt::ImageT2<unsigned short>& image, int layerMm, double pixelsPerMm);

    // scaleAutofocusResult, then createAutofocusResultMessage; a copy of the message.
    reco::RecoMsg createMessage();
    // 8 bits, the centred band, resized by 65 / band width in both directions; pixelsPerMm scaled
    // alike.
    void scaleAutofocusResult();
    // Crops the view to the centred band of 32 mm when the image holds it.
    void cropImage(imgt::ImageT2<unsigned char>& image) const;
    // MSG_FINAL_IMG_DATA: width, height, layer, pixels per millimetre and the picture's rows.
    void createAutofocusResultMessage();

    const imgt::ImageT2<unsigned char>& getResultImage() const { return resultImage; }
    double getPixelsPerMm() const { return pixelsPerMm; }
    int getLayerMm() const { return layerMm; }

private:
    const imgt::ImageT2<unsigned short>& sourceImage;
    imgt::ImageT2<unsigned char> resultImage;
    int layerMm;
    double pixelsPerMm;
    reco::RecoMsg message;
};

} // namespace vexil::sensor::autofocus
