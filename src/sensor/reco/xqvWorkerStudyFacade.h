#pragma once
// What the exposure-quality worker reads of one layer of a stack, and where it leaves the value.
//
// The worker runs on a thread of its own while the receive thread goes on filling the stack, so the
// facade takes its inputs when it is made (the layer's raw image shares its pixels, which are not
// changed once stored) and writes the result into the study's xqv under the mutex the owner of the
// study reads it with.
#include <mutex>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"
#include "preprc/xqvWorkerDataFacade.h"
#include "sensor/study.h"

namespace vexil::sensor {

class XqvWorkerStudyFacade : public preprc::XqvWorkerDataFacade {
public:
    // study must outlive the facade; xqvMutex guards study.xqv.
    XqvWorkerStudyFacade(StackStudy& study, const StackStudy::Layer& layer, std::mutex& xqvMutex);

    // The layer's raw image.
    const imgt::ImageT2<unsigned short>& getCalibratedImage() override;
    // The layer's rawXrayRois.
    std::vector<imgt::Rect> getExposuredRois() override;
    int getProg() override;
    double getKv() override;
    double getMa() override;
    // The layer's div when set, else 1.0.
    double getDiv() override;
    // The study's xqv, set.
    void setFinalXqv(int xqv) override;

private:
    StackStudy& study;
    std::mutex& xqvMutex;
    const imgt::ImageT2<unsigned short> image;
    const std::vector<imgt::Rect> rois;
    const int prog;
    const double kV;
    const double mA;
    const double div;
};

} // namespace vexil::sensor
