#pragma once
// Reprocessing of a stored control-box dataset: the raw 16-bit image and its data file are loaded
// into a ReprcDataset, run through the intraoral preprocessing and handed out with the values of the
// capture they were taken with.
#include <string>

#include "sensor/dallow/cameraVersion.h"
#include "sensor/dallow/datasetFile.h"
#include "session/vhc/baseSys.h"

namespace vexil::session::vhc {

class ReprcDataset : public sensor::dallow::DataSetterFacade, public sensor::dallow::DataGetterFacade {
public:
    ReprcDataset();
    virtual ~ReprcDataset();

    // Takes image's pixels; image is left empty.
    void setImage(imgt::ImageT2<unsigned short>& image) override;
    void setLumnetEnabled(bool enabled) override;
    void setKv(int value) override;
    void setMa(int value) override;
    void setDap(double value) override;
    void setExpTime(int ms) override;
    void setBoxSwVersion(const std::string& version) override;
    void setBinning(int value) override;
    void setCameraSerialNo(int serial) override;
    void setCameraFpgaVersion(const std::string& version) override;
    void setCameraType(int type) override;

    // "<stem>.tif" with its data file: 1, or the loader's code.
    virtual short loadFrom(const std::string& stem);

    imgt::ImageT2<unsigned short>& getImage() override;
    const imgt::ImageT2<unsigned short>& getImage() const override;
    bool getLumnetEnabled() const override;
    virtual bool isBigSensor() const;
    int getKv() const override;
    int getMa() const override;
    int getExpTime() const override;
    int getCameraSerialNo() const override;
    int getBinning() const override;
    double getDap() const override;
    std::string getBoxSwVersion() const override;
    sensor::dallow::CameraVersion getCameraVersion() const override;

private:
    imgt::ImageT2<unsigned short> image;
    bool lumnetEnabled = false;
    int kv = 0;
    int ma = 0;
    double dap = 0.0;
    int expTime = 0;
    std::string boxSwVersion;
    int cameraSerialNo = 0;
    int binning = 1;
    sensor::dallow::CameraVersion cameraVersion;
};

class ReprcSys : public BaseSys {
public:
    ReprcSys();
    ~ReprcSys() override;

    // 100 kV, 101 mA, 102 s, 107 dose-area product, 108 binning, 109 device type 6, 113 pixel size
    // (um), 1003 1; others 36.
    short getDouble(int tag, double& out) override;
    // 110 "Dallow", 111 and 200 box software, 500 camera serial number; others 36. A cut text is 1.
    short getString(int tag, wchar_t* dst, int count) override;
    const imgt::ImageT2<unsigned short>& getPreprocessedImage() const override;
    short init() override;
    short start() override;
    short stop() override;
    short waitUntilStopped() override;
    short inquireImage(imgt::Size& size, int& resolution) override;
    short getStatus(int& status) const override;
    short getImage(const TargetImage& target, int skip, const imgt::PointT<int>& origin) override;
    short finalErrCode() const override;
    short finalOutcome() const override;
    bool isReprc() const override;
    // Prunes old datasets, loads the one of path (its stem without the last extension) and
    // preprocesses it.
    short preprocessFile(const char* path) override;

    // The intraoral pipeline on the loaded image, in place ([DALLOW] DEzBinning above 0 overrides
    // the dataset's binning).
    virtual short preprocess();
    virtual bool isReprcType() const;

    ReprcDataset& data() { return dataset; }

private:
    ReprcDataset dataset;
};

} // namespace vexil::session::vhc
