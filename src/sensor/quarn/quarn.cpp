/*
 * Takes a panel from connection to a corrected, preprocessed image. The link carries the exchanges
 * with the panel and the grabber, built on that link, collects the frames. The usual order is
 * connect, initSensor (serial number, temperatures, frame size), prepareDownload (maps and
 * buffers) and downloadImg, then calibrate, preprocess and calculateXqv on the result. The serial
 * number picks the map files and the frame size fixes the size of maps and buffers, so both must
 * be known before prepareDownload. Capture and correction steps run under m_mutex. Metadata can
 * restore the serial number, version, quality value and frame size without a panel.
 */
#include "sensor/quarn/quarn.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/io/io.h"
#include "imgt/rect.h"
#include "preprc/letters.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/calMaps.h"
#include "sensor/quarn/imageCorrection.h"
#include "sensor/quarn/quarnPreprc.h"
#include "sensor/quarn/stopRequest.h"
#include "utils/imageSave.h"
#include "utils/strings.h"

#include <new>
#include <stdexcept>

namespace vexil::sensor::quarn {

namespace {

using U16 = unsigned short;

const ini::IniItemSec<int> MAX_SENSOR_TEMP{"QUARN", "maxSensorTemp", 55};
const ini::IniItemSec<int> MAX_SENSOR_TEMP_RISE{"QUARN", "maxSensorTempRise", 25};
const ini::IniItemSec<bool> SKIP_OFFSET_CORR{"QUARN", "skipOffsetCorr", false};
const ini::IniItemSec<bool> SKIP_GAIN_CORR{"QUARN", "skipGainCorr", false};
const ini::IniItemSec<bool> SKIP_BLEMISH_CORR{"QUARN", "skipBlemishCorr", false};
const ini::IniItemSec<bool> DO_CAL_FILES{"QUARN", "doCalFiles", false};
const ini::IniItemSec<char*> DUMP_FINAL_CORR_IMG{"QUARN", "dumpFinalCorrImg", ""};

constexpr const char* GROUP = "QUARN";
constexpr int CONNECT_RETRIES = 3;
constexpr int INIT_DELAY_MS = 250;
constexpr double PIXEL_UM = 139.0;
constexpr int XQV_PROG = 110;
constexpr int MARKER_SCALE = 6;
constexpr int MARKER_MARGIN = 11;
// Stands in for the frame size when metadata being read has none.
const imgt::Size DEFAULT_FRAME_SIZE{2176, 1792};

// Lets the constructor's initializer list hand the link a configuration that has already been
// initialized.
QuarnTimeoutConfigIni timeoutsFromIni()
{
    QuarnTimeoutConfigIni cfg;
    cfg.initialize();
    return cfg;
}

// Aborting and stopping count as grabbing, so prepareDownload does not replace buffers until the
// grabber has left those states too.
bool isGrabbingState(GrabberState s)
{
    return s == GRABBER_GRABBING || s == GRABBER_ABORTING || s == GRABBER_STOPPING;
}

// A zeroed frame-size image with the panel's pixel size and the full 16-bit range.
void allocFrame(imgt::ImageT2<U16>& img, const imgt::Size& size)
{
    img.assign(size.w, size.h, imgt::InitValue<U16>(0, true));
    img.attrib().pixelUm = PIXEL_UM;
    img.attrib().pixelMax = 65535;
}

// The file is read into a local image, so img keeps its content when loading fails.
template <typename T>
bool loadMap(imgt::ImageT2<T>& img, const std::string& path)
{
    VLOG(LS_INFO, "Loading calfile: %s.", vexil::utils::makePrintableStr(path).c_str());
    imgt::ImageT2<T> loaded;
    if (imgt::io::loadImg(loaded, path) != imgt::io::Ok)
        return false;
    img = loaded;
    return true;
}

} // namespace

// The grabber receives the link, so the link should stay declared ahead of it in the class:
// members are constructed in declaration order, whatever the order written here.
Quarn::Quarn() : m_link(timeoutsFromIni()), m_grabber(m_link)
{
    m_link.setLogOptions(25);
    m_link.setLoggingName("Quarn");
}

Quarn::~Quarn() = default;

// ---- state

int Quarn::getState()
{
    switch (m_grabber.getState()) {
    case GRABBER_NEW: return m_link.isConnecting() ? 3 : 0;
    case GRABBER_INITIALIZING: return m_link.isConnecting() ? 3 : 1;
    case GRABBER_IDLE: {
        // Connecting takes precedence over offline, and both are settled before the panel is
        // asked, so no status query goes out on a link that cannot answer it.
        if (m_link.isConnecting())
            return 3;
        if (m_link.isOffline())
            return 2;
        DevState state = 0;
        int frames = 0;
        // This is the one branch that queries the panel. A failed query reports 0, the same number
        // as a new grabber without a connection attempt; otherwise panel state 0 becomes 4 and any
        // other value 5.
        const short rc = m_link.enquireSensorStatus(state, frames);
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to check sensor state, err: %d.", rc);
            return 0;
        }
        return state == 0 ? 4 : 5;
    }
    case GRABBER_GRABBING:
    case GRABBER_ABORTING:
    case GRABBER_STOPPING: return 6;
    case GRABBER_DONE: return 7;
    case GRABBER_FAILED: return 8;
    case GRABBER_STOPPED: return 9;
    }
    // Reached only if the grabber returns a value that none of the cases above names.
    throw VH_EXCEPTION("Unexpected sensor state.");
}

// prepareDownload hands the grabber its frame size, so a non-zero area shows that a preparation
// got that far.
bool Quarn::isPrepareDownloadOk() const { return m_grabber.getFrameSize().area() != 0; }

bool Quarn::isConnecting() const { return m_link.isConnecting(); }

short Quarn::getGrabbingErr() const
{
    // The overload of getState called here delivers the error through its argument; the state it
    // returns is not needed.
    short err = VEXIL_OK;
    m_grabber.getState(err);
    return err;
}

bool Quarn::isGrabbing() const { return isGrabbingState(m_grabber.getState()); }

// ---- link

short Quarn::connect(const vexil::tcp::Url& url)
{
    Lock lock(m_mutex);
    return m_link.connect(url, CONNECT_RETRIES);
}

// Takes no lock here, unlike connect, so it does not queue behind a connect or set-up step that is
// holding the mutex.
short Quarn::disconnect() { return m_link.disconnect(); }

// The link is given copies of the stored strings, and both are written back whatever the return
// code. Strings the link leaves untouched therefore keep their previous values. The temperature
// pointers may be null, as updDevInfo passes them when only the strings matter.
short Quarn::enquireDevInfo(double* bootTempC, double* currentTempC)
{
    std::string serial = m_serialNo.getValueCopy();
    std::string version = m_swVer.getValueCopy();
    const short rc = m_link.enquireDevInfo(serial, version, bootTempC, currentTempC);
    m_serialNo.setValue(serial);
    m_swVer.setValue(version);
    return rc;
}

// The steps build on each other: the panel is initialized, given time to settle, asked for its
// data, checked for temperature and only then asked for its frame size. The first failure ends the
// sequence with its code. A failure before the size query leaves the earlier frame size in place.
short Quarn::initSensor(int sequence)
{
    Lock lock(m_mutex);
    short rc = m_link.initSensor(sequence);
    if (rc != VEXIL_OK)
        return rc;
    // A stop asked of the calling thread cuts the pause; the exchanges after it end as quickly.
    pauseUnlessStopped(INIT_DELAY_MS);
    VLOG(LS_TRACE, "Sensor initialize delay (250) done.");
    double boot = 0.0;
    double current = 0.0;
    rc = enquireDevInfo(&boot, &current);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to enquire sensor info, err: %s.", errStr(rc));
        return rc;
    }
    VLOG(LS_INFO, "Quarn sensor sw version: %s", vexil::utils::makePrintableStr(getSwVer()).c_str());
    VLOG(LS_INFO, "Quarn sensor sn: %s", vexil::utils::makePrintableStr(getSerialNo()).c_str());
    VLOG(LS_INFO, "Quarn sensor boot/current temperature: %.3fC/%.3fC.", boot, current);
    rc = verifyGrabberPcbTemp(boot, current);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Sensor temp check failed: %s.", errStr(rc));
        return rc;
    }
    imgt::Size size{0, 0};
    rc = m_link.enquirePanelSize(size);
    if (rc != VEXIL_OK) {
        // A zero size is what prepareDownload treats as not initialized, so no buffers are
        // allocated for a size the panel has not confirmed.
        m_frameSize.setValue(imgt::Size{0, 0});
        return rc;
    }
    m_frameSize.setValue(size);
    VLOG(LS_INFO, "quarn framesize: %s", size.toStr().c_str());
    return VEXIL_OK;
}

short Quarn::updDevInfo() { return enquireDevInfo(nullptr, nullptr); }

short Quarn::sendInfoXrayIsDone() { return m_link.sendInfoXrayIsDone(); }

short Quarn::verifyGrabberPcbTemp()
{
    double boot = 0.0;
    double current = 0.0;
    // The strings land in locals, so this check does not alter the stored serial number and
    // version.
    std::string serial;
    std::string version;
    const short rc = m_link.enquireDevInfo(serial, version, &boot, &current);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to enquire sensor info, err: %s.", errStr(rc));
        return rc;
    }
    return verifyGrabberPcbTemp(boot, current);
}

// Applies two independent limits, each switched off by 0, the absolute one first. Both comparisons
// are strict, so a reading exactly at the limit passes. With the defaults 55 and 25, boot 28 and
// current 54 pass the first limit, but the rise of 26 exceeds the second and gives
// VEXIL_SENSOR_WARMED_UP_TOO_MUCH.
short Quarn::verifyGrabberPcbTemp(double bootTempC, double currentTempC)
{
    const int maxTemp = VexilIni::getItem(MAX_SENSOR_TEMP);
    const int maxRise = VexilIni::getItem(MAX_SENSOR_TEMP_RISE);
    if (maxTemp != 0 && currentTempC > maxTemp) {
        VLOG(LS_ERR, "Sensor current temperature: %f is over max limit: %f.", currentTempC,
             static_cast<double>(maxTemp));
        return VEXIL_SENSOR_OVERHEATED;
    }
    const double rise = currentTempC - bootTempC;
    if (maxRise != 0 && rise > maxRise) {
        VLOG(LS_ERR, "Sensor temperature rise: %.3fC is over max limit: %.3fC.", rise, static_cast<double>(maxRise));
        return VEXIL_SENSOR_WARMED_UP_TOO_MUCH;
    }
    return VEXIL_OK;
}

// ---- grab

short Quarn::prepareDownload(bool calibrated, const char* calibDir)
{
    Lock lock(m_mutex);
    const GrabberState gs = m_grabber.getState();
    if (isGrabbingState(gs)) {
        VLOG(LS_ERR, "This routine is not allowed when grabbing running, state: %d.", static_cast<int>(gs));
        return VEXIL_OPERATION_FAILED;
    }
    const imgt::Size size = getImgSize();
    if (size.area() == 0) {
        VLOG(LS_ERR, "Framesize not initialized.");
        return VEXIL_OPERATION_FAILED;
    }
    // The maps are as large as the frame the panel reports, and their names come from its serial number.
    short rc = VEXIL_OPERATION_FAILED;
    // Handlers are tried in order, so the narrower types must stay ahead of std::exception;
    // otherwise running out of memory would be reported as a general failure.
    try {
        rc = initCalibration(calibrated, calibDir);
    } catch (const std::bad_alloc& e) {
        VLOG(LS_ERR, "Failed to allocate calibration maps: %s.", e.what());
        return VEXIL_OUT_OF_MEMORY;
    } catch (const VhException& e) {
        VLOG(LS_ERR, "Failed to load calibration maps: %s", e.what());
        return VEXIL_SENSOR_NOT_CALIBRATED;
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Failed to load calibration maps: %s.", e.what());
        return VEXIL_OPERATION_FAILED;
    } catch (...) {
        VLOG(LS_ERR, "Failed to load calibration maps, exception.");
        return VEXIL_OPERATION_FAILED;
    }
    if (rc != VEXIL_OK)
        return rc;
    try {
        // A result of an earlier capture must not pass for this one's, nor be read while it is cleared.
        m_offsetReady = false;
        m_preCalReady = false;
        m_calReady = false;
        m_prcReady = false;
        m_grabber.initialize();
        m_grabber.setImgSize(size);
        allocFrame(m_offset, size);
        allocFrame(m_preCal, size);
        allocFrame(m_cal, size);
        allocFrame(m_prc, size);
    } catch (const std::bad_alloc& e) {
        VLOG(LS_ERR, "Failed to allocate buffers: %s.", e.what());
        return VEXIL_OUT_OF_MEMORY;
    } catch (...) {
        VLOG(LS_ERR, "Failed intialize grabbing, exception.");
        return VEXIL_OPERATION_FAILED;
    }
    return VEXIL_OK;
}

short Quarn::downloadImg(framestack::BufferType type)
{
    Lock lock(m_mutex);
    // An early return from initCalibration can leave a map empty, and the download is refused here
    // rather than failing later in calibrate. Raw mode skips the test, and a map whose correction
    // is switched off is not required.
    if (!m_rawMode) {
        if (!m_skipGainCorr && m_gain.isEmpty()) {
            VLOG(LS_ERR, "Cannot start download, gainmap not allocated.");
            return VEXIL_SENSOR_NOT_CALIBRATED;
        }
        if (!m_skipBlemishCorr && m_bad.isEmpty()) {
            VLOG(LS_ERR, "Cannot start download, badmap not allocated.");
            return VEXIL_SENSOR_NOT_CALIBRATED;
        }
    }
    return m_grabber.startGrab(type);
}

short Quarn::stopGrab()
{
    Lock lock(m_mutex);
    m_grabber.stopGrab();
    return VEXIL_OK;
}

// ---- calibration maps

std::string Quarn::makeOffsetMapFilename(const char* calibDir, const std::string& serial)
{
    // Loading and saving both build their names here and in the two functions below, so files
    // written by makeCalFiles are found by initCalibration for the same directory and serial
    // number.
    return makeCalFileName(calibDir, serial, "_offsetmap.tif");
}

std::string Quarn::makeFlatMapFilename(const char* calibDir, const std::string& serial)
{
    return makeCalFileName(calibDir, serial, "_flatmap.tif");
}

std::string Quarn::makeBadMapFilename(const char* calibDir, const std::string& serial)
{
    return makeCalFileName(calibDir, serial, "_badmap.tif");
}

// On success both m_gain and m_bad have the frame's size, whether loaded or filled with neutral
// values, so calibrate can use them without special cases. A map that is missing or of the wrong
// size gives VEXIL_SENSOR_NOT_CALIBRATED.
short Quarn::initCalibration(bool calibrated, const char* calibDir)
{
    m_rawMode = !calibrated;
    // The skip options are copied into members once per preparation, so downloadImg and calibrate
    // act on the same choice even if the settings change in between.
    m_skipOffsetCorr = VexilIni::getItem(SKIP_OFFSET_CORR);
    m_skipGainCorr = VexilIni::getItem(SKIP_GAIN_CORR);
    m_skipBlemishCorr = VexilIni::getItem(SKIP_BLEMISH_CORR);
    const bool doCalFiles = VexilIni::getItem(DO_CAL_FILES);
    // Cleared before anything is loaded, so a map from an earlier panel or directory cannot be
    // taken for the current one, and isEmpty() below tells whether this call loaded it.
    m_gain.clear();
    m_bad.clear();
    m_cal.clear();
    m_prc.clear();
    const imgt::Size frame = getImgSize();
    const std::string serial = getSerialNo();

    // No files are read in raw mode, nor when calibration files are about to be produced, since
    // they may not exist yet. The neutral maps at the end are used instead.
    if (!doCalFiles && !m_rawMode) {
        if (!m_skipBlemishCorr) {
            const std::string name = makeBadMapFilename(calibDir, serial);
            if (!loadMap(m_bad, name)) {
                VLOG(LS_ERR, "Could not load badmap: %s.", vexil::utils::makePrintableStr(name).c_str());
                return VEXIL_SENSOR_NOT_CALIBRATED;
            }
            if (m_bad.view().dims() != frame) {
                VLOG(LS_ERR, "Badmap size incorrect: %s vs %s.", m_bad.view().dims().toStr().c_str(),
                     frame.toStr().c_str());
                return VEXIL_SENSOR_NOT_CALIBRATED;
            }
        }
        if (!m_skipGainCorr) {
            const std::string flatName = makeFlatMapFilename(calibDir, serial);
            const std::string offsetName = makeOffsetMapFilename(calibDir, serial);
            Image flat;
            Image offset;
            // The offset map is not attempted once the flat has failed. The message names both
            // files because either may be the cause.
            const bool flatOk = loadMap(flat, flatName);
            if (!flatOk || !loadMap(offset, offsetName)) {
                VLOG(LS_ERR, "Could not load cal files for quarn: %s, %s.",
                     vexil::utils::makePrintableStr(flatName).c_str(),
                     vexil::utils::makePrintableStr(offsetName).c_str());
                return VEXIL_SENSOR_NOT_CALIBRATED;
            }
            const imgt::Size flatSize = flat.view().dims();
            if (flatSize != offset.view().dims()) {
                VLOG(LS_ERR, "flatmap/offsetmap size mismatch.");
                return VEXIL_SENSOR_NOT_CALIBRATED;
            }
            if (flatSize != frame) {
                VLOG(LS_ERR, "flat/offset map size incorrect: %s vs %s.", flatSize.toStr().c_str(),
                     frame.toStr().c_str());
                return VEXIL_SENSOR_NOT_CALIBRATED;
            }
            if (!m_bad.isEmpty() && m_bad.view().dims() != flatSize) {
                VLOG(LS_ERR, "badmap vs flatmap size mismatch: %s vs %s.", m_bad.view().dims().toStr().c_str(),
                     flatSize.toStr().c_str());
                return VEXIL_SENSOR_NOT_CALIBRATED;
            }
            m_gain.assignConvert(flat);
            // With blemish correction switched off no bad map was loaded, so the gain is computed
            // without one.
            const int rc = m_bad.isEmpty() ? makeGainMap(flat, offset, m_gain) : makeGainMap(flat, offset, m_bad, m_gain);
            if (rc != 0) {
                VLOG(LS_ERR, "Failed to calc gainmap, err: %d.", rc);
                return VEXIL_SENSOR_NOT_CALIBRATED;
            }
            // Pixels without signal in the flat have gain 0: they are repaired like bad ones.
            if (m_bad.isEmpty())
                m_bad.assign(frame.w, frame.h, imgt::InitValue<unsigned char>(0, true));
            // This also applies when blemish correction is switched off: the map then starts at
            // zero and holds just the pixels marked here.
            markUnlitPixels(flat, offset, m_bad);
        }
    }
    // A gain of 1.0 leaves the offset-corrected value unscaled, and a zero map marks no pixel as
    // bad.
    if (m_gain.isEmpty())
        m_gain.assign(frame.w, frame.h, imgt::InitValue<float>(1.0f, true));
    if (m_bad.isEmpty())
        m_bad.assign(frame.w, frame.h, imgt::InitValue<unsigned char>(0, true));
    return VEXIL_OK;
}

// Needs a finished exposed frame and an m_offset already filled by calcOffsetFrame or calibrate.
// The exposed frame itself is stored as the flat. The gain computed here is not saved, because
// initCalibration derives it again from the flat and offset files.
int Quarn::makeCalFiles(const char* calibDir)
{
    Lock lock(m_mutex);
    const framestack::ConstItemPtr exposed = m_grabber.getFrameExp();
    imgt::ImageT2<float> gain;
    imgt::ImageT2<unsigned char> bad;
    makeGainAndBadMap(exposed->image, m_offset, gain, bad);
    const std::string serial = getSerialNo();
    const std::string offsetName = makeOffsetMapFilename(calibDir, serial);
    const std::string flatName = makeFlatMapFilename(calibDir, serial);
    const std::string badName = makeBadMapFilename(calibDir, serial);
    const imgt::io::Err e1 = imgt::io::saveImg(m_offset, offsetName);
    const imgt::io::Err e2 = imgt::io::saveImg(exposed->image, flatName);
    const imgt::io::Err e3 = imgt::io::saveImg(bad, badName);
    // All three saves have been attempted by now, so the message shows the result of each. Files
    // that did succeed stay on disk when -1 is returned.
    if (e1 != imgt::io::Ok || e2 != imgt::io::Ok || e3 != imgt::io::Ok) {
        VLOG(LS_ERR, "Failed to save the calfiles, err: %d,%d,%d.", e1, e2, e3);
        return -1;
    }
    return 0;
}

// Computing the offset ahead of time spares calibrate the work, since it averages the dark frames
// only while m_offsetReady is false.
int Quarn::calcOffsetFrame()
{
    Lock lock(m_mutex);
    const int rc = m_grabber.calculateOffsetFrame(m_offset);
    if (rc == 0)
        m_offsetReady = true;
    return rc;
}

// Makes a quick image from the exposed frame and the latest single dark frame, without waiting for
// the averaged offset and without limiting or bad-pixel repair. A missing exposure gives -1.
int Quarn::preCalibrate()
{
    Lock lock(m_mutex);
    if (!m_grabber.isFrameExpReady())
        return -1;
    const framestack::ConstItemPtr exposed = m_grabber.getFrameExp();
    m_preCal.assign(exposed->image);
    const int k = m_grabber.getLatestDarkIdx();
    // A negative index is folded into the return code: -1 becomes -10 + 1 = -9.
    if (k < 0)
        return -10 - k;
    const framestack::ConstItemPtr dark = m_grabber.getFrame(k);
    const int w = m_preCal.w();
    const int h = m_preCal.h();
    // A size mismatch throws instead of returning a code, and nothing in this method catches it,
    // so the caller has to be ready for both.
    if (dark->image.w() != w || dark->image.h() != h || m_gain.w() != w || m_gain.h() != h)
        throw VH_EXCEPTION("Image area mismatch.");
    // A preview only: truncated and held in the 16-bit range.
    applyOffsetAndGain(m_preCal, dark->image, m_gain, 0.0f, m_preCal);
    m_preCalReady = true;
    return 0;
}

// Puts a caller's image where calibrate would leave its result, so preprocess and calculateXqv can
// work on an image that was not captured here.
void Quarn::setFrameCal(const Image& image)
{
    Lock lock(m_mutex);
    m_cal.assign(image);
    m_calReady = true;
}

void Quarn::setFramePrc(const Image& image)
{
    Lock lock(m_mutex);
    m_prc.assign(image);
    m_prcReady = true;
}

// Flags without the sensor mutex: a status poll must not wait for a set-up step that holds it on a
// panel that does not answer. Each is set after its image is written and cleared before it is.
bool Quarn::isFramePreCalReady() const { return m_preCalReady; }

bool Quarn::isFrameCalReady() const { return m_calReady; }

bool Quarn::isFramePrcReady() const { return m_prcReady; }

// ---- correction, preprocessing, XQV

int Quarn::calibrate()
{
    Lock lock(m_mutex);
    try {
        // The offset is kept between calls until prepareDownload clears the flag, so repeating
        // calibrate does not average the dark frames again.
        if (!m_offsetReady) {
            const int rc = m_grabber.calculateOffsetFrame(m_offset);
            if (rc != 0) {
                VLOG(LS_ERR, "Cannot calibrate, offset frame calculation failed, err: %d.", rc);
                return -1;
            }
            m_offsetReady = true;
        }
        const bool expReady = m_grabber.isFrameExpReady();
        if (!expReady || !m_offsetReady) {
            VLOG(LS_ERR, "Cannot calibrate, download not complete: offset/exp: %d/%d.", m_offsetReady ? 1 : 0,
                 expReady ? 1 : 0);
            return -2;
        }
        const framestack::ConstItemPtr exposed = m_grabber.getFrameExp();
        // raw refers into the frame item, so exposed has to stay in scope for as long as raw is
        // used.
        const Image& raw = exposed->image;
        // Skipping the offset means subtracting a zero image of raw's size, because
        // makeCalibratedImage rejects differing sizes. For raw 1200, offset 200 and gain 1.5 the
        // product is 1500, or 1800 with the offset skipped.
        Image zeroOffset;
        if (m_skipOffsetCorr)
            zeroOffset.assign(raw.w(), raw.h(), imgt::InitValue<U16>(0, true));
        // The status words are only logged, so an image too narrow to hold them still gets
        // corrected.
        const int rc = printImageStatusPixels(raw);
        if (rc != 0)
            VLOG(LS_WARN, "Failed to print status pixels, continuing normally. err: %d.", rc);
        makeCalibratedImage(raw, m_skipOffsetCorr ? zeroOffset : m_offset, m_gain, m_bad, m_cal);
        vexil::utils::saveImgByIni(m_cal, DUMP_FINAL_CORR_IMG);
        m_calReady = true;
        return 0;
    } catch (const std::exception& e) {
        // Exceptions are turned into codes here: -11 for standard ones and -12 for others, apart
        // from -1 for a failed offset and -2 for an incomplete download.
        VLOG(LS_ERR, "Exception: %s.", e.what());
        return -11;
    } catch (...) {
        VLOG(LS_ERR, "Exception");
        return -12;
    }
}

// Works on m_cal, so calibrate or setFrameCal has to come first. An exception gives -1; otherwise
// the code of preprocessImage is passed on, and only 0 marks the result as ready.
int Quarn::preprocess(double mAs, const imgt::Rect& regionMm, bool stfAllowed)
{
    Lock lock(m_mutex);
    int rc = -1;
    try {
        rc = preprocessImage(m_cal, mAs, regionMm, stfAllowed, m_prc);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Preprocessing failed: %s.", e.what());
        return -1;
    } catch (...) {
        VLOG(LS_ERR, "Preprocessing failed.");
        return -1;
    }
    if (rc == 0)
        m_prcReady = true;
    return rc;
}

void Quarn::calculateXqv(const imgt::Rect& roi, bool cephOrientationFlag)
{
    // Reset first, so an empty image or a failed calculation reports 0 and not the value of an
    // earlier image.
    m_xqv = 0;
    if (m_cal.isEmpty())
        return;
    try {
        vexil::Sptr<XqvCalculatorQuarn> calc(new XqvCalculatorQuarn());
        calc->mode = 1;
        calc->bin = 1;
        calc->div = 1.0;
        calc->prog = XQV_PROG;
        calc->cephOrientationFlag = cephOrientationFlag;
        calc->rois = {roi};
        const vexil::preprc::XqvResult result = calc->calculate(m_cal);
        m_xqv = result.xqv;
        // The median comes from the first entry, so it can be logged only when the list has one.
        // Without entries the overall value is still kept, but logged as an error.
        if (result.xqvs.empty())
            VLOG(LS_ERR, "XQV: %d.", result.xqv);
        else
            VLOG(LS_TRACE, "XQV: %d, median: %d. Roi: %s.", result.xqv, static_cast<int>(result.xqvs.front().median),
                 roi.toStr().c_str());
        if (VexilIni::getItem(ini::preprc::DEBUGLEVEL) >= 2) {
            Image masked = m_cal.cloneView();
            result.applyMasksTo(masked);
            vexil::utils::saveTmpImg(masked, "flatmasked", -1, -1, -1, *LogGlobal::get());
        }
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "XQV: %s.", e.what());
        // The value may already have been stored when a later step throws, so it is set back to 0.
        m_xqv = 0;
    } catch (...) {
        VLOG(LS_ERR, "XQV exception.");
        m_xqv = 0;
    }
}

// ---- markers

template <typename T>
short Quarn::paintMarkerImpl(ImageMarker marker, imgt::ImageT2<T>& image, T letter, T outline) const
{
    using namespace vexil::preprc::letters;
    // Left unset on purpose of the switch: each case that reaches paintLetter assigns it, and the
    // others return. A new marker needs its own case, or it is rejected as an invalid parameter.
    LetterId id;
    switch (marker) {
    case MARKER_NONE: return VEXIL_OK;
    case MARKER_A: id = ID_A; break;
    case MARKER_P: id = ID_P; break;
    case MARKER_L: id = ID_L; break;
    case MARKER_R: id = ID_R; break;
    default:
        VLOG(LS_ERR, "Unexpected marker requested: %d.", static_cast<int>(marker));
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The anchor lies 11 pixels in from the right and bottom edges; for a 2176 x 1792 image that
    // is (2165, 1781).
    paintLetter(id, letter, outline, MARKER_SCALE,
                imgt::PointT<int>(image.w() - MARKER_MARGIN, image.h() - MARKER_MARGIN), image);
    return VEXIL_OK;
}

short Quarn::paintMarker(ImageMarker marker, imgt::ImageT2<U16>& image, U16 value) const
{
    // The letter takes the caller's value and its outline is 0; paintMarkerInv swaps the two.
    return paintMarkerImpl<U16>(marker, image, value, 0);
}

short Quarn::paintMarker(ImageMarker marker, imgt::ImageT2<unsigned char>& image, unsigned char value) const
{
    return paintMarkerImpl<unsigned char>(marker, image, value, 0);
}

short Quarn::paintMarkerInv(ImageMarker marker, imgt::ImageT2<U16>& image, U16 value) const
{
    return paintMarkerImpl<U16>(marker, image, 0, value);
}

// ---- reprocess metadata

short Quarn::writeMetadata(rwini::IniTyped<char>& doc) const
{
    try {
        // The group is removed before it is rebuilt, so keys left by an earlier write do not
        // survive beside the new ones.
        doc.remGroup(GROUP);
        doc.setGroup(GROUP, rwini::IniTraits<char>::nonStr());
        // readMetadata compares this number with 1 and warns about anything higher, so both places
        // must change together.
        doc.set(GROUP, "dataver", 1);
        doc.set(GROUP, "serialno", getSerialNo());
        doc.set(GROUP, "swver", getSwVer());
        doc.set(GROUP, "xqv", static_cast<int>(m_xqv));
        doc.set(GROUP, "bin", 1);
        doc.set(GROUP, "pixelsizeUm", PIXEL_UM);
        doc.set(GROUP, "frameSize", getImgSize());
    } catch (const std::runtime_error& e) {
        // Only std::runtime_error and types derived from it become a return code; other exceptions
        // reach the caller.
        VLOG(LS_ERR, "Failed to write to metadata: %s.", e.what());
        return VEXIL_FILE_WRITE_FAILURE;
    }
    return VEXIL_OK;
}

// Restores what initSensor would otherwise obtain from the panel. Values are stored one by one, so
// a failure part way leaves the earlier ones already replaced.
short Quarn::readMetadata(const rwini::IniTyped<char>& doc)
{
    try {
        const int version = doc.get<int>(GROUP, "dataver");
        // A newer version is only logged, and reading goes on with the keys known here.
        if (version > 1)
            VLOG(LS_WARN, "Newer data version found: %d. Expected 1.", version);
        m_serialNo.setValue(doc.get<std::string>(GROUP, "serialno"));
        m_swVer.setValue(doc.get<std::string>(GROUP, "swver"));
        // The quality value and frame size have fallbacks, 0 and 2176 x 1792. The code in rc is
        // not examined, so a missing entry does not fail the read.
        rwini::Rc rc = rwini::Ok;
        m_xqv = doc.get<int>(GROUP, "xqv", 0, rc);
        m_frameSize.setValue(doc.get<imgt::Size>(GROUP, "frameSize", DEFAULT_FRAME_SIZE, rc));
    } catch (const std::runtime_error& e) {
        VLOG(LS_ERR, "Failed to read from metadata: %s.", e.what());
        return VEXIL_FILE_NOT_OPENED;
    }
    return VEXIL_OK;
}

// ---- firmware upload

short Quarn::initFirmwareUpgrade(int size)
{
    // The mutex is held for each upload call separately, not for the whole upload, so another
    // locked operation can run between two of them.
    Lock lock(m_mutex);
    return m_link.initFirmwareUpgrade(size);
}

short Quarn::sendBulkData(const char* data, int length)
{
    Lock lock(m_mutex);
    return m_link.sendBulkData(data, length);
}

short Quarn::verifyFirmwareUpgrade(int& errorCode, int& msTime)
{
    Lock lock(m_mutex);
    return m_link.verifyFirmwareUpgrade(errorCode, msTime);
}

// ---- file names

bool isReprcFilename(const char* name)
{
    // A null name gives false. The suffix must end the name: "a_QUARN.tif" matches, while
    // "a_QUARN_rawframes.tif" does not and is left to isRawFilename.
    return name && vexil::utils::stringEndsWith(name, "_QUARN.tif");
}

bool isRawFilename(const char* name)
{
    return name && (vexil::utils::stringEndsWith(name, "_QUARN_rawframes.tif") ||
                    vexil::utils::stringEndsWith(name, "_QUARN_framestack.tif"));
}

} // namespace vexil::sensor::quarn
