#pragma once
// The corrected image in the control-box device's frame buffer with the capture's context, read from
// the device at the moment of each call: for the dataset writer and the intraoral preprocessor. It
// owns nothing and must not outlive the device or a reallocation of its frame buffer.
#include <string>

#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "sensor/dallow/datasetFile.h"

namespace vexil::vhc {

class CVhVhc;

class VhcDataFacade : public sensor::dallow::DataGetterFacade {
public:
    // image: the first size.w x size.h words of the frame buffer as a compact image (no pixels when
    // the buffer is smaller), the mode's pixel size, maximum 4095.
    VhcDataFacade(CVhVhc& device, imgt::Size& size);
    virtual ~VhcDataFacade() = default;
    VhcDataFacade(const VhcDataFacade&) = delete;
    VhcDataFacade& operator=(const VhcDataFacade&) = delete;

    imgt::ImageT2<unsigned short>& getImage() override;
    const imgt::ImageT2<unsigned short>& getImage() const override;
    // The intraoral X-ray unit is connected ([DALLOW] LumnetConnected above 0).
    bool getLumnetEnabled() const override;
    // The values last received from the X-ray unit.
    int getKv() const override;
    int getMa() const override;
    int getExpTime() const override;
    // The device's preprocessing binning, 1 or 2.
    int getBinning() const override;
    double getDap() const override;
    std::string getBoxSwVersion() const override;
    int getCameraSerialNo() const override;
    sensor::dallow::CameraVersion getCameraVersion() const override;

    // Sensor type 2 or 3.
    virtual bool isBigSensor() const;
    virtual int getSensorType() const;

private:
    CVhVhc& device;
    imgt::ImageT2<unsigned short> image;
};

} // namespace vexil::vhc
