/*
 * Stores an image and its capture values as a pair of files and reads such a pair back. Both
 * directions handle the image first and the data-ini text second, so a failure in the second half
 * leaves the first half done: an image file on disk when saving, a new image in the receiver when
 * loading. Values travel only through the two facades; loadTo leaves the parsing to readMetadata,
 * which works on any text stream.
 */
#include "sensor/dallow/datasetFile.h"

#include <exception>
#include <sstream>
#include <stdexcept>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "imgt/io/io.h"
#include "rwini/iniTyped.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"

namespace vexil::sensor::dallow {

namespace {

const char* const kGroup = "DALLOW";
constexpr unsigned short kPixelMax = 4095;

} // namespace

DatasetFile::DatasetFile(const std::string& name) : filename(name) {}

DatasetFile::~DatasetFile() = default;

void DatasetFile::setFilename(const std::string& name)
{
    filename = name;
}

void DatasetFile::setVexilVersion(const std::string& version)
{
    vexilVersion = version;
}

short DatasetFile::saveFrom(DataGetterFacade& data)
{
    // The stem must bring its own dot here, while loadTo adds one: saving with "scan." writes
    // "scan.tif", which is loaded again with the stem "scan".
    const std::string imagePath = filename + "tif";
    const imgt::io::Err e = imgt::io::saveImg(data.getImage(), imagePath);
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to save: %s, err: %s.", vexil::utils::makePrintableStr(imagePath).c_str(),
             imgt::io::toStr(e));
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    const CameraVersion cv = data.getCameraVersion();
    // Key names are matched by letter case, so the spellings here and in readMetadata must stay
    // identical.
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set(kGroup, "lumnetEnabled", data.getLumnetEnabled());
    doc.set(kGroup, "kV", data.getKv());
    doc.set(kGroup, "mA", data.getMa());
    doc.set(kGroup, "dap", data.getDap());
    doc.set(kGroup, "expTime", data.getExpTime());
    doc.set(kGroup, "fpgaVer", cv.getFpgaVerStr());
    doc.set(kGroup, "swVer", data.getBoxSwVersion());
    doc.set(kGroup, "serialNo", data.getCameraSerialNo());
    doc.set(kGroup, "sensorType", cv.getSensorType());
    doc.set(kGroup, "binningConfig", data.getBinning());
    // Written for information only: readMetadata does not read this key, so a file without it
    // still loads.
    doc.set(kGroup, "vexilVersion", vexilVersion);
    std::stringstream text;
    const rwini::Rc rc = doc.save(text);
    if (rc < 0) {
        VLOG(LS_ERR, "Failed to compose metadata of file: %s, err: %s.",
             vexil::utils::makePrintableStr(filename).c_str(), rwini::toStr(rc));
        return VEXIL_FILE_METADATA_WRITE_ERROR;
    }
    utils::saveCryptedFile(text, filename + "dat");
    return VEXIL_OK;
}

short DatasetFile::loadTo(DataSetterFacade& data)
{
    const std::string imagePath = filename + ".tif";
    imgt::ImageT2<unsigned short> image;
    const imgt::io::Err e = imgt::io::loadImg(image, imagePath);
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to load: %s, err: %s.", vexil::utils::makePrintableStr(imagePath).c_str(),
             imgt::io::toStr(e));
        return VEXIL_FILE_IMAGE_READ_ERROR;
    }
    // The 12-bit maximum is set whatever the TIFF contains; the pixel values are not compared with
    // it here.
    image.attrib().pixelMax = kPixelMax;
    data.setImage(image);

    std::stringstream text;
    if (utils::loadCryptedFile(filename + ".dat", text, static_cast<char>(-utils::SCRAMBLE_STEP)) != 0) {
        // A file that opened but failed to read may have left part of its text.
        text.str("");
        // Emptying the text does not reset the stream's state flags. With an end or fail bit left
        // set, the second attempt could not write into the stream.
        text.clear();
        if (utils::loadCryptedFile(filename + ".dat.txt", text, 0) != 0) {
            VLOG(LS_ERR, "Failed to load dallow metadatafile: %s.", vexil::utils::makePrintableStr(filename).c_str());
            return VEXIL_FILE_METADATA_OPEN_ERROR;
        }
    }
    return readMetadata(text, data, filename);
}

short DatasetFile::readMetadata(std::istream& text, DataSetterFacade& data, const std::string& name)
{
    // The setters run inside the try block too, so a standard exception thrown by the receiver is
    // also logged and returned as a metadata read error. The name serves only the log line.
    try {
        rwini::IniTyped<char> doc(rwini::CaseSensitive);
        const rwini::Rc rc = doc.load(text);
        if (rc < 0)
            throw std::runtime_error(std::string("Failed to parse: ") + rwini::toStr(rc));
        data.setLumnetEnabled(doc.get<bool>(kGroup, "lumnetEnabled"));
        data.setKv(doc.get<int>(kGroup, "kV"));
        data.setMa(doc.get<int>(kGroup, "mA"));
        data.setDap(doc.get<double>(kGroup, "dap"));
        data.setExpTime(doc.get<int>(kGroup, "expTime"));
        data.setCameraFpgaVersion(doc.get<std::string>(kGroup, "fpgaVer"));
        data.setBoxSwVersion(doc.get<std::string>(kGroup, "swVer"));
        data.setCameraSerialNo(doc.get<int>(kGroup, "serialNo"));
        data.setCameraType(doc.get<int>(kGroup, "sensorType"));
        data.setBinning(doc.get<int>(kGroup, "binningConfig"));
    } catch (const std::exception& ex) {
        VLOG(LS_ERR, "Failed to parse metadata of file: %s. exception: %s.",
             vexil::utils::makePrintableStr(name).c_str(), ex.what());
        return VEXIL_FILE_METADATA_READ_ERROR;
    }
    return VEXIL_OK;
}

} // namespace vexil::sensor::dallow
