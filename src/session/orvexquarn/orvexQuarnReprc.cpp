/*
 * Reprocesses a stored capture into a final image, and writes the file pair that such a run starts
 * from. preprocess drives the run: it prunes old files, loads the metadata, obtains calibrated
 * pixels, preprocesses them and saves the result, ending at the first step that fails.
 * loadMetaData must come before the pixel steps, because it fills the unit and panel objects from
 * which calibrateFrames takes the frame size and maps and preprocessImage the exposure values.
 * saveReprcFiles works the other way, from those two kinds of object to disk.
 */
#include "session/orvexquarn/orvexQuarnReprc.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/imageCorrection.h"
#include "sensor/quarn/offsetFrame.h"
#include "sensor/quarn/quarn.h"
#include "sensor/quarn/quarnPreprc.h"
#include "utils/fileUtils.h"
#include "utils/imageSave.h"
#include "utils/strings.h"
#include "utils/tempPath.h"
#include "xray/orvex/orvex.h"

namespace vexil::session::orvexquarn {

namespace {

using Image = imgt::ImageT2<unsigned short>;

const ini::IniItemSec<int> FRAME_OFFSET_CNT{"QUARN", "frameOffsetCnt", 2};
const ini::IniItemSec<char*> DUMP_FINAL_CORR_IMG{"QUARN", "dumpFinalCorrImg", ""};

std::string printable(const char* text)
{
    // Accepts null, because file names are logged even when the caller passed none.
    return utils::makePrintableStr(text ? text : "");
}

// The metadata file that belongs to a reprocess or raw-frames file; "" when file is neither.
std::string metadataPathOf(const std::string& file, bool rawFrames)
{
    if (!rawFrames)
        return utils::stringEndsWith(file, ".tif") ? utils::getWithExt(file, "dat") : std::string();
    if (!sensor::quarn::isRawFilename(file.c_str()))
        return std::string();
    // The last tag counts, so a directory of the same name does not cut the path short:
    // QUARN/a_QUARN_framestack.tif gives QUARN/a_QUARN.dat.
    const std::string tag = "QUARN";
    return file.substr(0, file.rfind(tag) + tag.size()) + ".dat";
}

} // namespace

OrvexQuarnReprc::OrvexQuarnReprc(bool rawFrames) : m_rawFrames(rawFrames) {}

OrvexQuarnReprc::~OrvexQuarnReprc() = default;

short OrvexQuarnReprc::unselectDev()
{
    return VEXIL_OK;
}

bool OrvexQuarnReprc::isReprcType() const
{
    return true;
}

short OrvexQuarnReprc::saveReprcFiles(const xray::orvex::Orvex& orvex, const sensor::quarn::Quarn& quarn,
                                      const std::string& stamp)
{
    const xray::orvex::SessionInfo& md = orvex.getMetadata();
    utils::TempPath tp;
    tp.name = stamp;
    // Whole numbers in the name: the builder would write tenths.
    tp.kV = std::round(md.kV);
    tp.mA = std::round(md.mA);
    tp.ms = md.expTimeMs;
    // A null tag becomes an empty suffix.
    tp.suffix = quarn.reprcFileTag() ? quarn.reprcFileTag() : "";
    tp.ext = "tif";
    const std::string path = tp.build();

    const imgt::io::Err e = imgt::io::saveImg(quarn.getImgCal(), path);
    if (e != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to save temp image: %s, err: %d/%s.", vexil::utils::makePrintableStr(path).c_str(),
             static_cast<int>(e),
             imgt::io::toStr(e));
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    VLOG(LS_INFO, "Saved preprocess image: %s.", vexil::utils::makePrintableStr(path).c_str());

    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    // Both objects write into the same document, the unit only if the panel succeeded, so one file
    // holds both groups.
    short rc = quarn.writeMetadata(doc);
    if (rc == VEXIL_OK)
        rc = orvex.writeMetadata(doc);
    std::ostringstream text;
    // The text is built in memory first, so a failure to produce it is noticed before the metadata
    // file is touched. Only negative codes count as failures.
    const rwini::Rc saved = rc == VEXIL_OK ? doc.save(text) : rwini::Ok;
    if (rc != VEXIL_OK || saved < 0) {
        VLOG(LS_ERR, "Failed to create metadata stream: %d.", rc != VEXIL_OK ? rc : static_cast<int>(saved));
        return VEXIL_FILE_METADATA_WRITE_ERROR;
    }
    // Sharing the image's path up to the extension is what lets metadataPathOf find the metadata
    // from the image name.
    const std::string datPath = utils::getWithExt(path, "dat");
    try {
        std::istringstream in(text.str());
        utils::saveCryptedFile(in, datPath);
    } catch (const VhException& ex) {
        // A full disk must not end the capture that writes the pair.
        VLOG(LS_ERR, "%s", ex.what());
        return VEXIL_FILE_METADATA_WRITE_ERROR;
    }
    return VEXIL_OK;
}

short OrvexQuarnReprc::cleanupFiles()
{
    std::vector<std::string> patterns;
    // The patterns limit the pruning to the kinds of file named by addFileExtensions.
    addFileExtensions(patterns);
    const short rc = cleanupTempFiles(patterns);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to cleanup the temp image dir, ec: %d.", rc);
        return VEXIL_FILE_NOT_OPENED;
    }
    return VEXIL_OK;
}

short OrvexQuarnReprc::loadMetaData(const char* file)
{
    // A null name is treated as an empty one and ends in VEXIL_FILE_INVALID_NAME.
    const std::string path = metadataPathOf(file ? file : "", m_rawFrames);
    if (path.empty()) {
        VLOG(LS_ERR, "Invalid input file name: %s.", printable(file).c_str());
        return VEXIL_FILE_INVALID_NAME;
    }
    // Read into memory: the stored file is never written back.
    std::stringstream text;
    // The negative step undoes the shift made when saving: with a step of 1, a stored B is read as
    // A.
    if (utils::loadCryptedFile(path, text, static_cast<char>(-utils::SCRAMBLE_STEP)) != 0) {
        VLOG(LS_ERR, "Failed to load quarn metadatafile: %s.", vexil::utils::makePrintableStr(path).c_str());
        return VEXIL_FILE_METADATA_OPEN_ERROR;
    }
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    rwini::Rc parsed = rwini::Ok;
    try {
        parsed = doc.load(text);
    } catch (const std::exception& ex) {
        VLOG(LS_ERR, "Metadata parse failure: %s.", ex.what());
        // Turns an exception into an ordinary parse code, so that the check below handles both
        // kinds of failure.
        parsed = rwini::SyntaxError;
    }
    if (parsed < 0) {
        VLOG(LS_ERR, "Failed to load quarn metadatafile: %s, parse err: %d/%s.",
             vexil::utils::makePrintableStr(path).c_str(), static_cast<int>(parsed),
             rwini::toStr(parsed));
        return parsed == rwini::FileOpen ? VEXIL_FILE_METADATA_OPEN_ERROR : VEXIL_FILE_METADATA_READ_ERROR;
    }
    // The readers report missing keys with their codes; a value they cannot take (a rectangle of
    // negative size) raises: a read error of the file as well.
    const auto read = [&doc](auto& reader) {
        try {
            return reader.readMetadata(doc);
        } catch (const std::exception& ex) {
            VLOG(LS_ERR, "Failed to read from metadata: %s.", ex.what());
            // Both returns of the lambda must have the same type for its return type to be
            // deduced, hence the cast.
            return static_cast<short>(VEXIL_FILE_METADATA_READ_ERROR);
        }
    };
    if (read(orvex()) != VEXIL_OK) {
        VLOG(LS_ERR, "Metadata read err/orvex: %s.", vexil::utils::makePrintableStr(path).c_str());
        return VEXIL_FILE_METADATA_READ_ERROR;
    }
    // If this fails, the unit object has already been given this file's values while the panel has
    // not been read properly. Do not go on to calibrate or preprocess after a failed load.
    if (read(quarn()) != VEXIL_OK) {
        VLOG(LS_ERR, "Metadata read err/sensor: %s.", vexil::utils::makePrintableStr(path).c_str());
        return VEXIL_FILE_METADATA_READ_ERROR;
    }
    return VEXIL_OK;
}

short OrvexQuarnReprc::preprocessImage(const Image& source, Image& target) const
{
    const xray::orvex::SessionInfo& md = orvex().getMetadata();
    // Milliampere-seconds from milliamperes and milliseconds: 10 mA for 500 ms gives 5 mAs.
    const double mAs = md.mA * md.expTimeMs / 1000.0;
    if (sensor::quarn::preprocessImage(source, mAs, md.cephAreaMm, md.cephOrientation == 50, target) != 0) {
        VLOG(LS_ERR, "Failed to apply preprc to an image.");
        return VEXIL_IMAGE_PREPRC_ERROR;
    }
    return VEXIL_OK;
}

// Needs a successful loadMetaData first, since the expected frame size comes from the panel
// object. The file holds dark frames followed by one exposed frame as its last page.
short OrvexQuarnReprc::calibrateFrames(const char* input, Image& calibrated)
{
    std::vector<Image> pages;
    if (imgt::io::loadImgs(pages, pages.begin(), input) != imgt::io::Ok) {
        VLOG(LS_ERR, "Could not load file: %s.", printable(input).c_str());
        return VEXIL_FILE_IMAGE_READ_ERROR;
    }
    // The maps are made for the stored frame size: frames of another size cannot be corrected with them.
    const imgt::Size frame = quarn().getImgSize();
    for (const Image& p : pages) {
        // One page of another size rejects the whole file, before any map is loaded. A file
        // without pages passes this loop and is caught by the frame count below.
        if (p.view().dims() != frame) {
            VLOG(LS_ERR, "Frame size %s differs from the panel's %s: %s.", p.view().dims().toStr().c_str(),
                 frame.toStr().c_str(), printable(input).c_str());
            return VEXIL_FILE_IMAGE_READ_ERROR;
        }
    }
    short rc;
    try {
        rc = quarn().initCalibration(true, VexilIni::getDirCalibFiles().c_str());
    } catch (const VhException& ex) {
        // A serial number that cannot name map files has no maps.
        VLOG(LS_ERR, "%s", ex.what());
        rc = VEXIL_SENSOR_NOT_CALIBRATED;
    }
    if (rc != VEXIL_OK)
        return rc;

    const int n = static_cast<int>(pages.size());
    // At least one dark and one exposed frame are needed.
    if (n < 2) {
        VLOG(LS_ERR, "Not enough frames: %d found.", n);
        return VEXIL_FILE_IMAGE_READ_ERROR;
    }
    const Image& exposed = pages.back();
    Image offset;
    if (n == 2) {
        // A single dark frame serves as the offset directly, with nothing to combine.
        offset = pages.front();
    } else {
        // The dark frames just before the exposed one.
        const int k = std::max(1, std::min(n - 1, VexilIni::getItem(FRAME_OFFSET_CNT)));
        // With 5 pages and a setting of 2, pages 2 and 3 are used and page 4 is the exposed one. A
        // setting of 0 is raised to 1, and 10 is cut to 4, which takes pages 0 to 3. The pointers
        // stay valid because pages no longer changes.
        std::vector<const Image*> dark;
        for (int i = n - 1 - k; i < n - 1; ++i)
            dark.push_back(&pages[static_cast<std::size_t>(i)]);
        sensor::quarn::makeOffsetFrame(dark, offset);
    }
    sensor::quarn::makeCalibratedImage(exposed, offset, quarn().getFrameGain(), quarn().getFrameBad(), calibrated);
    // The dump shows the calibrated pixels before any preprocessing, and no result of it is
    // checked here.
    utils::saveImgByIni(calibrated, DUMP_FINAL_CORR_IMG);
    return VEXIL_OK;
}

short OrvexQuarnReprc::preprocess(const char* input, const char* output, int format, int quality, int& detail)
{
    // Cleared first, so that a failure before the save does not leave the caller with an old
    // detail value.
    detail = 0;
    // Checked before the cleanup, so a call without an output name deletes nothing.
    if (!output) {
        VLOG(LS_ERR, "No output file given.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    short rc = cleanupFiles();
    if (rc != VEXIL_OK)
        return rc;
    // Also guards the steps below against a null input, which fails here as an invalid name.
    rc = loadMetaData(input);
    if (rc != VEXIL_OK)
        return rc;
    Image calibrated;
    if (!m_rawFrames) {
        // An image stored by saveReprcFiles is calibrated already, so it goes straight to
        // preprocessing; a file that reads but holds no pixels counts as unreadable.
        if (imgt::io::loadImg(calibrated, input) != imgt::io::Ok || calibrated.isEmpty()) {
            VLOG(LS_ERR, "Could not load file: %s.", printable(input).c_str());
            return VEXIL_FILE_IMAGE_READ_ERROR;
        }
    } else {
        // Raw frames take the longer way, but both branches leave one calibrated image, and the
        // rest of the run is the same.
        rc = calibrateFrames(input, calibrated);
        if (rc != VEXIL_OK)
            return rc;
    }
    Image processed;
    rc = preprocessImage(calibrated, processed);
    if (rc != VEXIL_OK)
        return rc;
    // The first step that uses output, reached only when everything before it has succeeded.
    rc = saveFinalImage(processed, output, format, quality, detail);
    if (rc != VEXIL_OK)
        return errPublic(rc, VEXIL_FILE_IMAGE_WRITE_ERROR);
    return VEXIL_OK;
}

} // namespace vexil::session::orvexquarn
