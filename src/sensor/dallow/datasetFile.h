#pragma once
// One corrected intraoral image with its capture context, as handed out by the live device or a
// stored dataset (DataGetterFacade) and as received from a stored dataset (DataSetterFacade), and
// the reprocess dataset on disk (DatasetFile): a 16-bit TIFF plus a scrambled data-ini file.
#include <iosfwd>
#include <string>

#include "imgt/imageT2.h"
#include "sensor/dallow/cameraVersion.h"

namespace vexil::sensor::dallow {

// Never deleted through this interface.
class DataGetterFacade {
public:
    virtual imgt::ImageT2<unsigned short>& getImage() = 0;
    virtual const imgt::ImageT2<unsigned short>& getImage() const = 0;
    virtual bool getLumnetEnabled() const = 0;
    virtual int getKv() const = 0;
    virtual int getMa() const = 0;
    virtual int getExpTime() const = 0;
    virtual int getBinning() const = 0;
    virtual double getDap() const = 0;
    virtual std::string getBoxSwVersion() const = 0;
    virtual int getCameraSerialNo() const = 0;
    virtual CameraVersion getCameraVersion() const = 0;

protected:
    ~DataGetterFacade() = default;
};

// Never deleted through this interface.
class DataSetterFacade {
public:
    virtual void setImage(imgt::ImageT2<unsigned short>& image) = 0;
    virtual void setLumnetEnabled(bool enabled) = 0;
    virtual void setKv(int kv) = 0;
    virtual void setMa(int ma) = 0;
    virtual void setDap(double dap) = 0;
    virtual void setExpTime(int ms) = 0;
    virtual void setBoxSwVersion(const std::string& version) = 0;
    virtual void setBinning(int binning) = 0;
    virtual void setCameraSerialNo(int serial) = 0;
    virtual void setCameraFpgaVersion(const std::string& version) = 0;
    virtual void setCameraType(int type) = 0;

protected:
    ~DataSetterFacade() = default;
};

// The dataset "<stem>.tif" and "<stem>.dat" (scrambled; a plain "<stem>.dat.txt" is read as well).
// The data file holds group "DALLOW" with "lumnetEnabled", "kV", "mA", "dap", "expTime", "fpgaVer",
// "swVer", "serialNo", "sensorType", "binningConfig" and "vexilVersion" in this order.
class DatasetFile {
public:
    explicit DatasetFile(const std::string& filename);
    virtual ~DatasetFile();

    virtual void setFilename(const std::string& filename);
    virtual void setVexilVersion(const std::string& version);
    // Writes filename + "tif" and filename + "dat" (the device's stem ends with "."): 1, 219 when the
    // image is not written (no data file then), 217 when the document is not composed. A data file
    // that cannot be written throws VhException; the image file then stays.
    virtual short saveFrom(DataGetterFacade& data);
    // Reads filename + ".tif", then ".dat" or else ".dat.txt": 1, 218 (image; data untouched),
    // 215 (no data file), 216 (a key missing or undecodable; the values read before it are set).
    virtual short loadTo(DataSetterFacade& data);

    // Reads the keys from the data-ini text into data, in file order; 1 or 216 as loadTo.
    static short readMetadata(std::istream& text, DataSetterFacade& data, const std::string& name);

private:
    std::string filename;
    std::string vexilVersion;
};

} // namespace vexil::sensor::dallow
