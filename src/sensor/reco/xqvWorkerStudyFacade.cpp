/*
 * Serves one layer's exposure data from members filled at construction, and hands a single result
 * back to the study. The getters read const members and take no lock; setFinalXqv is the one
 * method that touches the study.
 */
#include "sensor/reco/xqvWorkerStudyFacade.h"

namespace vexil::sensor {

// prog, kV and mA are taken without a look at isSet.
XqvWorkerStudyFacade::XqvWorkerStudyFacade(StackStudy& s, const StackStudy::Layer& layer, std::mutex& m)
    : study(s), xqvMutex(m), image(layer.rawImage), rois(layer.rawXrayRois), prog(s.prog.value), kV(s.kV.value),
      mA(s.mA.value), div(layer.div.isSet ? layer.div.value : 1.0)
{
}

const imgt::ImageT2<unsigned short>& XqvWorkerStudyFacade::getCalibratedImage() { return image; }

std::vector<imgt::Rect> XqvWorkerStudyFacade::getExposuredRois() { return rois; }

int XqvWorkerStudyFacade::getProg() { return prog; }

double XqvWorkerStudyFacade::getKv() { return kV; }

double XqvWorkerStudyFacade::getMa() { return mA; }

double XqvWorkerStudyFacade::getDiv() { return div; }

void XqvWorkerStudyFacade::setFinalXqv(int xqv)
{
    std::lock_guard<std::mutex> lock(xqvMutex);
    study.xqv.set(static_cast<double>(xqv));
}

} // namespace vexil::sensor
