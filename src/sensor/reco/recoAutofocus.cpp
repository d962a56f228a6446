// The autofocus image of the reconstruction link: preprocessed with the panoramic filter queue, its
// focal layer chosen and answered to the PC, the layer then done.
#include "sensor/reco/reco.h"

#include <exception>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/filter/filter.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "preprc2/filter.h"
#include "preprc2/filterConfigIni.h"
#include "preprc2/iniSectionHeader.h"
#include "preprc2/queue.h"
#include "preprc2/queuePanBuilder.h"
#include "sensor/autofocus/Autofocus2.h"
#include "sensor/autofocus/AutofocusImage.h"
#include "sensor/autofocus/AutofocusResultMessage.h"
#include "sensor/hovland/hovland.h"

namespace vexil::sensor::reco {

namespace {

// The filter settings of this program apply to an autofocus image whatever program was exposed.
constexpr int kAutofocusFilterProgram = 6000;
// Micrometres per pixel, so 1000 / 127 gives about 7.87 pixels per millimetre before magnification
// is considered.
constexpr double kLayerPixelUm = 127.0;

// Returns a new image and leaves the source's pixels as they were, so the layer's raw image can be
// passed in directly.
imgt::ImageT2<unsigned short> inverted(const imgt::ImageT2<unsigned short>& src)
{
    // Checked before the casts below: a negative side cast to unsigned long would become a huge
    // size.
    if (src.w() <= 0 || src.h() <= 0)
        return imgt::ImageT2<unsigned short>();
    imgt::ImageT2<unsigned short> out(static_cast<unsigned long>(src.w()), static_cast<unsigned long>(src.h()));
    imgt::filter::invert(src, out, imgt::PointT<int>(0, 0), src.box());
    return out;
}

} // namespace

// Fills prcImage, which processAutofocusImage later draws on and sends, so this has to run first.
// A failure, including a stackIdx outside the stack, is only logged: the caller gets no sign of it
// and the layer's state is not changed here.
void Reco::RecvWorker::preprocessAutofocus(StackStudy& stack, int stackIdx)
{
    VLOG(LS_INFO, "Preprocessing autofocus");
    try {
        StackStudy::Layer& layer = stack.layers.at(static_cast<std::size_t>(stackIdx));
        layer.prcImage = layer.rawImage.cloneView();
        layer.rawImage.copyAttributesTo(layer.prcImage);
        // The whole image counts as one exposed region. The regions are appended, so a second call
        // on the same layer would add a second rectangle.
        const imgt::Rect whole(0, 0, layer.rawImage.w(), layer.rawImage.h());
        layer.prcXrayRois.push_back(whole);
        layer.rawXrayRois.push_back(whole);

        hovland::HovlandPreprcSource source(stack, stackIdx);
        LogStrStream log;
        preprc2::QueuePanBuilder builder(
            source,
            Sptr<preprc2::FilterConfigFactory>(
                new preprc2::FilterConfigIniFactory(preprc2::SENSOR_ZYREX2, kAutofocusFilterProgram)),
            &log);
        const Sptr<preprc2::Queue> queue = builder.build();
        preprc2::MaskedImage<unsigned short> masked(layer.prcImage, layer.prcImage.box());
        queue->process(masked);
        std::string records;
        log.appendTo(records);
        // The text goes through %s because a percent sign in the filter records would otherwise be
        // read as a format.
        VLOG(LS_INFO, "%s", (queue->toStr() + "\n" + records).c_str());
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "%s", e.what());
    }
}

// The layer is chosen on an inverted copy of the raw image, while the result is drawn into the
// preprocessed one. Nothing is caught here, so an exception leaves the layer short of DONE.
short Reco::RecvWorker::processAutofocusImage(StackStudy::Layer& layer, int stackIdx,
                                              utils::Upgradeable<StackPrcStatus>& status)
{
    Reco& r = ctx();
    VLOG(LS_INFO, "Calculating autofocus layer");
    imgt::ImageT2<unsigned short> input = inverted(layer.rawImage);
    input.attrib().pixelUm = kLayerPixelUm;
    // The stored magnification is a percentage: 125 becomes 1.25.
    const double magnification = r.stack.mag.value / 100.0;
    VLOG(LS_TRACE, "Image magnification: %f", magnification);

    const Sptr<autofocus::AutofocusImage> image(new autofocus::HovlandAutofocusImage(input, magnification));
    image->setDetectionType(autofocus::AutofocusImage::FULL);
    autofocus::Autofocus2 af(image);
    af.defineLayer();
    af.drawLayer(layer.prcImage, layer.prcImage.w());

    const imgt::ImageT2<unsigned short> display = inverted(layer.prcImage);
    r.sendAutofocusResult(display, af.getLayer(), image->getPixelsPerMm());
    if (VexilIni::getItem(ini::preprc::DEBUGLEVEL) > 0)
        af.saveAfPointImg("AF_Points");

    // Comes after the last write to prcImage, since DONE opens the layer to readers on other
    // threads. The caller's lock is passed on because this thread already holds it.
    r.setFrameStatus(status, stackIdx, FramePrcState::DONE);
    VLOG(LS_INFO, "Autofocus Done");
    return VEXIL_IMAGE_UNFINISHED;
}

void Reco::sendAutofocusResult(const imgt::ImageT2<unsigned short>& image, int layerMm, double pixelsPerMm)
{
    autofocus::AutofocusResultMessage result(image, layerMm, pixelsPerMm);
    send(result.createMessage());
}

} // namespace vexil::sensor::reco
