/*
 * Keeps one capture in plain members and serves it through the getter and the setter interface at
 * once. A test fills the members directly, passes the object as source or target and then compares
 * the members. Direct writes are not counted, so the counter belongs to the code under test alone.
 */
#pragma once
// A capture held in memory: the getter and setter of one intraoral image with its context, as the
// reprocess dataset implements them, with a count of the setter calls.
#include <string>

#include "imgt/imageT2.h"
#include "sensor/dallow/cameraVersion.h"
#include "sensor/dallow/datasetFile.h"

namespace vexil::test {

class FakeIntraData : public sensor::dallow::DataGetterFacade, public sensor::dallow::DataSetterFacade {
public:
    // Hands out the member itself, so changes made through this reference leaves the setter count
    // as it is.
    imgt::ImageT2<unsigned short>& getImage() override { return image; }
    const imgt::ImageT2<unsigned short>& getImage() const override { return image; }
    bool getLumnetEnabled() const override { return lumnet; }
    int getKv() const override { return kv; }
    int getMa() const override { return ma; }
    int getExpTime() const override { return expTime; }
    int getBinning() const override { return binning; }
    double getDap() const override { return dap; }
    std::string getBoxSwVersion() const override { return swVer; }
    int getCameraSerialNo() const override { return serial; }
    sensor::dallow::CameraVersion getCameraVersion() const override { return camera; }

    // The comma completes the assignment before the count goes up, so a setter that throws is not
    // counted.
    void setImage(imgt::ImageT2<unsigned short>& img) override { image = img, ++sets; }
    void setLumnetEnabled(bool v) override { lumnet = v, ++sets; }
    void setKv(int v) override { kv = v, ++sets; }
    void setMa(int v) override { ma = v, ++sets; }
    void setDap(double v) override { dap = v, ++sets; }
    void setExpTime(int v) override { expTime = v, ++sets; }
    void setBoxSwVersion(const std::string& v) override { swVer = v, ++sets; }
    void setBinning(int v) override { binning = v, ++sets; }
    void setCameraSerialNo(int v) override { serial = v, ++sets; }
    // Version and type arrive in separate calls but land in the same CameraVersion.
    void setCameraFpgaVersion(const std::string& v) override { camera.setFpgaVer(v), ++sets; }
    void setCameraType(int v) override { camera.setSensorType(v), ++sets; }

    // A w x h image of value v, 12 bits, the given pixel size.
    static imgt::ImageT2<unsigned short> flat(int w, int h, unsigned short v, double pixelUm = 15.0)
    {
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                          imgt::InitValue<unsigned short>(v, true));
        // 4095 is 2^12 - 1, the 12-bit depth that the input validation of IntraPreprocessor
        // accepts.
        img.attrib().pixelMax = 4095;
        img.attrib().pixelUm = pixelUm;
        return img;
    }

    imgt::ImageT2<unsigned short> image;
    bool lumnet = false;
    int kv = 0;
    int ma = 0;
    int expTime = 0;
    int binning = 1;
    double dap = 0.0;
    std::string swVer;
    int serial = 0;
    sensor::dallow::CameraVersion camera;
    int sets = 0;
};

} // namespace vexil::test
