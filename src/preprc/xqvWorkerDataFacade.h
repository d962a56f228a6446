#pragma once
// What an exposure-quality worker reads of a capture and where it leaves the value. The value is
// handed over on the worker's thread: an implementation guards it for readers on other threads.
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace vexil::preprc {

class XqvWorkerDataFacade {
public:
    virtual ~XqvWorkerDataFacade() = default;

    virtual const imgt::ImageT2<unsigned short>& getCalibratedImage() = 0;
    virtual std::vector<imgt::Rect> getExposuredRois() = 0;
    virtual int getProg() = 0;
    virtual double getKv() = 0;
    virtual double getMa() = 0;
    // The divisor the calibration applied to the image values.
    virtual double getDiv() = 0;
    // -1 when no value could be calculated.
    virtual void setFinalXqv(int xqv) = 0;
};

} // namespace vexil::preprc
