/*
 * Reprocesses a stored dataset of the control-box sensor. preprocessFile prunes the images folder,
 * loads the dataset that shares the path's stem and runs the intraoral preprocessing on it. The
 * one dataset member carries everything between these steps, and getDouble, getString and
 * getPreprocessedImage read from it afterwards, so their answers describe the file loaded last.
 * Calls that would drive a live sensor are refused, while stopping and waiting succeed at once.
 */
#include "session/vhc/reprcSys.h"

#include "core/LogFile.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "preprc2/filterConfigIni.h"
#include "preprc2/iniSectionHeader.h"
#include "sensor/dallow/intraPreprocessor.h"
#include "utils/strings.h"

namespace vexil::session::vhc {

// ---- dataset

ReprcDataset::ReprcDataset() { cameraVersion.setFpgaVer("00"); }

ReprcDataset::~ReprcDataset() = default;

// Swaps the image in instead of assigning it. The own image is cleared first, so the caller's img
// comes back with the cleared one and not with the pixels of an earlier dataset.
void ReprcDataset::setImage(imgt::ImageT2<unsigned short>& img)
{
    image.clear();
    image.swap(img);
}

void ReprcDataset::setLumnetEnabled(bool enabled) { lumnetEnabled = enabled; }
void ReprcDataset::setKv(int value) { kv = value; }
void ReprcDataset::setMa(int value) { ma = value; }
void ReprcDataset::setDap(double value) { dap = value; }
void ReprcDataset::setExpTime(int ms) { expTime = ms; }
void ReprcDataset::setBoxSwVersion(const std::string& version) { boxSwVersion = version; }
void ReprcDataset::setBinning(int value) { binning = value; }
void ReprcDataset::setCameraSerialNo(int serial) { cameraSerialNo = serial; }
void ReprcDataset::setCameraFpgaVersion(const std::string& version) { cameraVersion.setFpgaVer(version); }
void ReprcDataset::setCameraType(int type) { cameraVersion.setSensorType(type); }

short ReprcDataset::loadFrom(const std::string& stem)
{
    // The fields are not reset before the load, so a field that the load does not set keeps its
    // earlier value.
    sensor::dallow::DatasetFile file(stem);
    return file.loadTo(*this);
}

imgt::ImageT2<unsigned short>& ReprcDataset::getImage() { return image; }
const imgt::ImageT2<unsigned short>& ReprcDataset::getImage() const { return image; }
bool ReprcDataset::getLumnetEnabled() const { return lumnetEnabled; }
bool ReprcDataset::isBigSensor() const { return cameraVersion.isBigSensor(); }
int ReprcDataset::getKv() const { return kv; }
int ReprcDataset::getMa() const { return ma; }
int ReprcDataset::getExpTime() const { return expTime; }
int ReprcDataset::getCameraSerialNo() const { return cameraSerialNo; }
int ReprcDataset::getBinning() const { return binning; }
double ReprcDataset::getDap() const { return dap; }
std::string ReprcDataset::getBoxSwVersion() const { return boxSwVersion; }
sensor::dallow::CameraVersion ReprcDataset::getCameraVersion() const { return cameraVersion; }

// ---- system

ReprcSys::ReprcSys() = default;

ReprcSys::~ReprcSys() = default;

short ReprcSys::getDouble(int tag, double& out)
{
    // Tube voltage and current are held in tenths and the exposure time in milliseconds, so a
    // stored 600 is reported as 60.0 and 250 ms as 0.25 s. The divisors are doubles; with integer
    // ones a stored 65 would come out as 6 instead of 6.5.
    switch (tag) {
    case 100: out = dataset.getKv() / 10.0; break;
    case 101: out = dataset.getMa() / 10.0; break;
    case 102: out = dataset.getExpTime() / 1000.0; break;
    case 107: out = dataset.getDap(); break;
    case 108: out = dataset.getBinning(); break;
    case 109: out = 6; break;
    case 113: out = dataset.getImage().attrib().pixelUm; break;
    case 1003: out = 1; break;
    // An unknown tag still writes 0, so out is defined whatever the return code.
    default: out = 0; return VEXIL_VALUE_NOT_AVAILABLE;
    }
    return VEXIL_OK;
}

short ReprcSys::getString(int tag, wchar_t* dst, int count)
{
    // Checked before the tag, so a bad buffer is reported as such even when the tag is unknown
    // too.
    if (!dst || count <= 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    std::string text;
    switch (tag) {
    case 110: text = "Dallow"; break;
    case 111:
    case 200: text = dataset.getBoxSwVersion(); break;
    case 500: text = intToString(dataset.getCameraSerialNo()); break;
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
    // One element has room for the terminator only, so the text is dropped and the call still
    // succeeds.
    if (count == 1) {
        dst[0] = L'\0';
        return VEXIL_OK;
    }
    utils::convAnsiToWide(text.c_str(), dst, static_cast<unsigned long>(count), 0);
    return VEXIL_OK;
}

const imgt::ImageT2<unsigned short>& ReprcSys::getPreprocessedImage() const { return dataset.getImage(); }

short ReprcSys::init() { return VEXIL_NOT_AVAILABLE; }
short ReprcSys::start() { return VEXIL_NOT_AVAILABLE; }
// Nothing runs in the background here, so a caller that stops and then waits gets success from
// both calls.
short ReprcSys::stop() { return VEXIL_OK; }
short ReprcSys::waitUntilStopped() { return VEXIL_OK; }
short ReprcSys::inquireImage(imgt::Size&, int&) { return VEXIL_NOT_AVAILABLE; }

short ReprcSys::getStatus(int& status) const
{
    status = 0;
    return VEXIL_NOT_AVAILABLE;
}

short ReprcSys::getImage(const TargetImage&, int, const imgt::PointT<int>&) { return VEXIL_NOT_AVAILABLE; }
short ReprcSys::finalErrCode() const { return VEXIL_OK; }
short ReprcSys::finalOutcome() const { return VEXIL_OK; }
bool ReprcSys::isReprc() const { return true; }
bool ReprcSys::isReprcType() const { return true; }

short ReprcSys::preprocessFile(const char* path)
{
    const std::string input = path ? path : "";
    // Pruning comes before anything is loaded, and its failure ends the call with the dataset
    // still as it was.
    short rc = cleanupFiles();
    if (rc != VEXIL_OK)
        return errPublic(rc, VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR);
    const std::size_t slash = input.find_last_of('/');
    const std::size_t dot = input.find_last_of('.');
    // A dot counts as the start of an ending only when it comes after the last slash:
    // "/img/x_INTRA.dat" gives "/img/x_INTRA", while "/img/a.b/x_INTRA" stays whole because its
    // dot belongs to a folder. Only the last ending is cut. A null path has become an empty text
    // above and gives an empty stem.
    const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? input.substr(0, dot)
                                 : input;
    rc = dataset.loadFrom(stem);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Could not load metadata file of image: %s.", utils::makePrintableStr(input).c_str());
        return errPublic(rc, VEXIL_FILE_METADATA_READ_ERROR);
    }
    // Runs on the dataset just loaded. Its error code is returned unchanged, whereas a failed load
    // goes through errPublic.
    rc = preprocess();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Could not preprocess file: %s.", utils::makePrintableStr(input).c_str());
        return rc;
    }
    return VEXIL_OK;
}

short ReprcSys::preprocess()
{
    // The filter configuration feeds the queue builder, and the builder feeds the preprocessor, so
    // they must be created in this order. All three are made anew for each call.
    Sptr<preprc2::FilterConfigFactory> configs(new preprc2::FilterConfigIniFactory(preprc2::SENSOR_DALLOW, 0));
    Sptr<sensor::dallow::QueueIntraBuilder> builder(
        new sensor::dallow::QueueIntraBuilder(configs, LogGlobal::get()));
    sensor::dallow::IntraPreprocessor preprocessor(builder);
    const int binning = VexilIni::getInt("DALLOW", "DEzBinning", 0);
    // A positive setting replaces the binning that came with the dataset; 0, the default, and
    // negative values keep it. This has to happen after the load, which could overwrite it, and
    // before process, which reads the dataset. getDouble reports the replaced value for tag 108
    // from then on.
    if (binning > 0)
        dataset.setBinning(binning);
    return preprocessor.process(dataset);
}

} // namespace vexil::session::vhc
