// The current unit's line-sensor device: construction, configuration, modes, calibration file and
// the sensor set-up before a capture.
#include "legacy/vhdev/VhOrvexZyrex2eth.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/vhdev/VhOrvexZyrex2ethTestSeam.h"
#include "tcp/tcpClient.h"
#include "utils/strings.h"

namespace vexil {

namespace {

// Finds the unit's address for this workstation, turns a requested mode into image sizes and a
// calibration file, and prepares the sensor over the link before a capture. The names set by
// set_clientname lead load_config to the right line. inquireImage passes the mode to
// ConfigureCalibration, which has calc_sizes derive the binning before it builds the file name.
// initcamera then sends the set-up commands in a fixed order, using the binning, calibration state
// and CCD count left by those steps, so it must run after them.
constexpr const char* READY = "Ready.\r\n";
constexpr int SET_UP_WAIT_MS = 4000;
// The init command gets a longer wait than the 4000 ms that the other set-up commands use by
// default.
constexpr int INIT_WAIT_MS = 5000;
// Binning by mode index: older generations, fourth generation.
constexpr int kOlderBinning[4] = {4, 3, 2, 1};
// calc_sizes uses entry 0 for an index outside the table, so the fallback is binning 3 here and 4
// for the older generations.
constexpr int kZyrex4Binning[4] = {3, 2, 1, 4};

// The name format with its "%d" (the last one) replaced by the binning; everything else, a '%' of a
// folder name included, stays as it is.
std::string withBinning(const char* format, int binning)
{
    std::string text(format);
    // The last "%d" is the one from the file name. With binning 3, "/a%d/x.p%d.cal" becomes
    // "/a%d/x.p3.cal". Text without the placeholder comes back unchanged.
    const std::size_t at = text.rfind("%d");
    if (at != std::string::npos)
        text.replace(at, 2, std::to_string(binning));
    return text;
}

// Affects logging alone: load_config reports a missing configuration at a higher level when this
// is true.
bool panInUse() { return LogFile::doUsePan() && LogFile::panDev() == 4; }

int iniNumber(const char* key, const char* def)
{
    // Text that is not a number reads as 0, so a mistyped Agc entry acts like a switched-off one.
    return std::atoi(VexilIni::getStr("ZYREX3", key, def, 64).c_str());
}

} // namespace

// m_doffOverride starts at -1, which initcamera treats as no override. The thread flags describe a
// thread that is not running, and m_deviceStatus stays at not ready until a capture step changes
// it.
CVhOrvexZyrex2eth::CVhOrvexZyrex2eth()
    : m_setKv(0),
      m_setMa(0),
      m_exposureValuesSet(0),
      m_setNoex(0),
      m_doffOverride(-1),
      m_threadReady(false),
      m_threadStopRequest(false),
      m_threadStopped(true),
      m_grabRequest(false),
      m_stopReceiveRequest(false),
      m_receiving(false),
      m_grabKind(0),
      m_progress(0),
      m_deviceStatus(VEXIL_GRAB_NOT_READY),
      m_initResult(0),
      m_selectResult(0),
      m_lastStatus(0),
      m_lastActivityMs(0),
      m_lastBurstMs(0),
      m_sliceDataPending(0),
      m_bytesReceived(0),
      m_initBusy(0),
      m_initDone(0),
      m_previewMode(0),
      m_previewMin(0),
      m_previewMax(0),
      m_previewColumnsIn(0),
      m_previewColumnsSent(0),
      m_previewFirst(0),
      m_previewWidth(0),
      m_columnBuffer(10001, 0),
      m_sensorNumber(0),
      m_serialNumber(0),
      m_lastPartialColumn(0),
      m_transtomography(0),
      m_streamStopSent(false),
      m_payload(PAYLOAD_BUFFER, 0),
      m_cephDevice(0),
      m_cephShowAll(false),
      m_layerMode(0),
      m_layerCount(9),
      m_layerDistance(1.03),
      m_unitStatus(0),
      m_sensorStatus(0),
      m_recoStatus(0),
      m_loggedStatus{0, 0, 0},
      m_minLayer(0),
      m_maxLayer(0),
      m_layerPending(0),
      m_lastDepthIdx(0),
      m_layersReceived(0),
      m_recoDone(0),
      m_afStatus(0),
      m_autoLayerConfigured(0),
      m_afLinkLost(false),
      m_sliceCount(1),
      m_sliceStart{0, 0, 0, 0},
      m_sliceEnd{0, 0, 0, 0},
      m_sliceImageWidth(0),
      m_sliceImageHeight(0),
      m_prevColumnWord(0),
      m_cephFilmSize(0),
      m_x_stop(0),
      m_ccdType(0),
      m_eqExposure(0),
      m_unitId(0),
      m_liveWindowSent(false),
      m_stopSentMs(0),
      m_closeDeadlineMs(0)
{
    m_nSelectedModeIndex = 0;
    // No dose-area product until the unit sends one.
    m_DAP = -1.0;
    // The callback holds a pointer to this object, so the session must not be copied or moved
    // while the link can still call it.
    m_link.setCancel([this] { return linkCancelled(); });
}

CVhOrvexZyrex2eth::~CVhOrvexZyrex2eth()
{
    // The capture has to stop before the link is closed and the second image buffer is freed,
    // since it may still be using both.
    stopCapture();
    // The front end unselects first; a descriptor is never left behind.
    m_link.Close(false);
    // The session owns this buffer. Deleting a null pointer is harmless, so no test is needed.
    delete[] m_raw_image2;
    m_raw_image2 = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Small session answers

short CVhOrvexZyrex2eth::getReadyRequest(short* request)
{
    // The pointer is optional. When given, it is told that no request is pending.
    if (request)
        *request = 0;
    return VEXIL_OK;
}

// Text parameters are refused with an error, while the three calls below accept their input and
// ignore it.
short CVhOrvexZyrex2eth::setS(int, const wchar_t*, int) { return VEXIL_CANNOT_SET_PARAMETER; }
short CVhOrvexZyrex2eth::patientSelected(short) { return VEXIL_OK; }
short CVhOrvexZyrex2eth::programSensor(long, long, long, long, unsigned char) { return VEXIL_OK; }
short CVhOrvexZyrex2eth::set_param(short*) { return VEXIL_OK; }
bool CVhOrvexZyrex2eth::image_unfinished() const { return false; }

// ---------------------------------------------------------------------------------------------------------
// Configuration

int CVhOrvexZyrex2eth::set_clientname()
{
    // Without the variable the earlier client name stays as it was.
    if (const char* client = std::getenv("CLIENTNAME"))
        m_clientName = client;
    char host[1024] = {0};
    // One byte less than the buffer is offered and the buffer starts zeroed, so the name is
    // terminated even if the system cuts it. On failure the old computer name is kept.
    if (::gethostname(host, sizeof host - 1) == 0)
        m_computerName = host;
    VLOG(LS_INFO, "computername:%s, clientname:%s", utils::makePrintableStr(m_computerName).c_str(),
         utils::makePrintableStr(m_clientName).c_str());
    return 1;
}

bool CVhOrvexZyrex2eth::load_map(const std::string& path)
{
    std::string terminal;
    std::string url;
    // Negative means that the file could not be opened, 0 that no line matches this workstation,
    // and a positive result that terminal and url are filled.
    const int found = CVhWenda2ethLoader::findConfigLine(path, m_clientName, m_computerName, terminal, url);
    if (found < 0) {
        VLOG(LS_INFO, "unable to open map file:%s", path.c_str());
        return false;
    }
    if (found == 0)
        return false;
    // Changed on a match only, so a failed lookup leaves the earlier address in place.
    m_url = url;
    // The line holds the unit password: only its workstation name goes to the log.
    VLOG(LS_INFO, "Orvex Ethernet configuration found for: %s.", terminal.c_str());
    return true;
}

bool CVhOrvexZyrex2eth::load_config()
{
    const std::string dir = VexilIni::getDirConfigFiles();
    // A folder of one character or less counts as not set. The stored path is cleared so that no
    // earlier file name remains.
    if (dir.size() <= 1) {
        VLOG(LS_ERR, "Failed to get config file path from vexil.ini.");
        m_configFile.clear();
        return false;
    }
    // Joined without a separator, so the configured folder has to bring its own.
    m_configFile = dir + CONFIG_FILE;
    if (!load_map(m_configFile)) {
        if (panInUse())
            VLOG(LS_NOTE, "Orvex not configured with VexilConfig (or configuration is not valid).");
        else
            VLOG(LS_TRACE, "Orvex not configured with VexilConfig (or configuration is not valid).");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Modes and calibration file

void CVhOrvexZyrex2eth::calc_sizes()
{
    // The Hovland mode has one geometry. The index is forced before the binning and the mode row
    // are looked up from it.
    if (m_hovlandMode == 1)
        m_nSelectedModeIndex = 0;
    const int index = m_nSelectedModeIndex;
    const int* table = isZyrex4() ? kZyrex4Binning : kOlderBinning;
    // An index outside 0 to 3 takes the first entry, so m_binning never becomes 0 and the
    // divisions below are defined.
    m_binning = index >= 0 && index < 4 ? table[index] : table[0];
    if (isZyrex4()) {
        m_ccd_prescan_pixels = getPrescanPixels(5);
        m_ccd_total_pixels = getCcdTotalHeight();
        m_ccd_width = getCcdWidth();
    } else {
        // Integer division drops the remainder. At binning 3 the results are 352 rows, 4 prescan
        // pixels and a width of 93.
        m_ccd_total_pixels = 1056 / m_binning;
        m_ccd_prescan_pixels = 12 / m_binning;
        m_ccd_width = 281 / m_binning;
    }
    // If no mode is selected, the raw sizes keep their earlier values.
    if (const ModeEntry* mode = selectedMode()) {
        m_raw_width = mode->nRawWidth;
        m_raw_height = mode->nRawHeight;
    }
}

short CVhOrvexZyrex2eth::ConfigureCalibration(short mode, short calibration)
{
    // The requested mode is ignored here and no calibration file is loaded. The call still
    // succeeds and records the calibration switch.
    if (m_hovlandMode == 1) {
        calc_sizes();
        m_cephYLowTop = m_cephOffsetX = m_cephOffsetY = 0;
        m_xStart = 0;
        m_xEnd = selectedMode() ? selectedMode()->nRawWidth : 0;
        m_bCalibrationOn = calibration;
        return VEXIL_OK;
    }
    // The sizes come from the mode row: a mode outside the table has none.
    if (mode < 0 || mode >= m_nMaxMode || mode >= MAX_MODES) {
        VLOG(LS_ERR, "ConfigureCalibration() failed, mode %d, VEXIL_BAD_MODE", mode);
        return VEXIL_BAD_MODE;
    }
    // The index must be set first: calc_sizes derives m_binning from it, and the file names below
    // contain that binning.
    m_nSelectedModeIndex = mode;
    calc_sizes();
    m_cephYLowTop = m_cephOffsetX = m_cephOffsetY = 0;
    m_xStart = 0;
    m_xEnd = m_modeTable[mode].nRawWidth;

    const std::string generic = withBinning(m_calPathFmt, m_binning);
    // The unit's serial names a file in the calibration folder, never a path elsewhere.
    const std::string serial(m_szZyrexSerialNumber);
    const bool pathSafe = serial.find_first_of("/\\") == std::string::npos && serial.find("..") == std::string::npos;
    if (!pathSafe)
        VLOG(LS_WARN, "Sensor serial %s names no file, the generic calibration file is used.",
             tcp::msgToTxt(serial).c_str());
    const bool named = !serial.empty() && pathSafe;
    // For a serial of 12345 on the panoramic head at binning 4 this gives the calibration folder
    // followed by "12345.p4.cal".
    const std::string path =
        named ? std::string(m_calDir) + serial + withBinning(m_calSuffixFmt, m_binning) : generic;
    // The largest 14-bit value, 16383. The cephalometric preview uses this limit to tell saturated
    // pixels from those it corrects.
    m_saturationLimit = 0x3fff;
    m_bCalibrationOn = calibration;
    // With calibration 0 no file is opened, and the call succeeds whether or not one exists.
    if (calibration == 0 || load_calib_file(path.c_str()))
        return VEXIL_OK;
    // The generic file is a second try for a unit with a usable serial. Without one, path already
    // was the generic file, and it is not tried twice. The warning lets the caller go on.
    if (named && load_calib_file(generic.c_str()))
        return VEXIL_WARNING_OLD_CAL_FILE;
    VLOG(LS_ERR, "Cal-file load failed: VEXIL_DEV_NOT_CALIBRATED");
    // Mode, sizes and m_bCalibrationOn have already changed at this point and are not put back on
    // failure.
    return VEXIL_DEV_NOT_CALIBRATED;
}

// Zero means no override, so the application's mode is used unless a head returns something else.
int CVhOrvexZyrex2eth::getOverriddenResolutionMode() const { return 0; }

int CVhOrvexZyrex2eth::selectResolutionMode(int appMode)
{
    const int o = getOverriddenResolutionMode();
    VLOG(LS_INFO, "ResolutionMode %d, app: %d.", o, appMode);
    int code = appMode;
    const char* word = "?";
    // Choice 2, for example, replaces the application's mode with 3. A value outside 0 to 3 leaves
    // the mode alone but is still logged, with "?" as its word.
    switch (o) {
    case 1:
        code = 4;
        word = "NORMAL";
        break;
    case 2:
        code = 3;
        word = "ENHANCED";
        break;
    case 3:
        code = 2;
        word = "HIGH";
        break;
    default: break;
    }
    if (o != 0)
        VLOG(LS_INFO, "ResolutionMode overridden to: %d/%s.", o, word);
    return code;
}

short CVhOrvexZyrex2eth::inquireImage(int mode, int, int enableCalibration, int& width, int& height,
                                      int& pixelSizeV, int& pixelSizeH, int& bits, int& scanDir)
{
    // A negative mode asks about the mode selected at present.
    if (mode < 0)
        mode = m_nSelectedModeIndex;
    if (mode >= m_nMaxMode || mode >= MAX_MODES) {
        VLOG(LS_ERR, "inquireImage() failed, VEXIL_BAD_MODE");
        return VEXIL_BAD_MODE;
    }
    short rc = VEXIL_OK;
    // A stored database image needs no calibration file, so the current selection stays untouched
    // and the sizes come straight from the mode row.
    if (!UseDbImage()) {
        rc = ConfigureCalibration(static_cast<short>(mode), static_cast<short>(enableCalibration));
        // The old-file warning does not stop the query. It is passed back at the end, together
        // with valid sizes.
        if (rc != VEXIL_OK && rc != VEXIL_WARNING_OLD_CAL_FILE) {
            VLOG(LS_ERR, "inquireImage() failed, err: %d.", rc);
            return rc;
        }
    }
    const ModeEntry& m = m_modeTable[mode];
    // The size depends on the calibration state. For the older panoramic head in mode 0 it is 3000
    // x 1056 raw with 0, 3000 x 1032 with 2 and the auxiliary 2424 x 1032 with 1. The older
    // cephalometric head reports its calibrated size in the last case.
    if (enableCalibration != 1) {
        width = m.nRawWidth;
        height = enableCalibration == 2 ? m.nCalHeight : m.nRawHeight;
    } else if (isZyrex4() || !isceph()) {
        width = m.nAuxWidth;
        height = m.nAuxHeight;
    } else {
        width = m.nCalWidth;
        height = m.nCalHeight;
    }
    pixelSizeV = m.nPixelSizeV;
    pixelSizeH = m.nPixelSizeH;
    bits = m.nPixelDepth;
    scanDir = m.nScanDir;
    return UseDbImage() ? static_cast<short>(VEXIL_OK) : rc;
}

// ---------------------------------------------------------------------------------------------------------
// Sensor set-up

short CVhOrvexZyrex2eth::initcamera()
{
    // These defaults go to the older units as they are when calibration is neither 0 nor 1.
    struct Setp {
        int doff = 90, cmod = 0, amod = 0, amax = 0, tsqs = 0, dgan = 0, athu = 0, athd = 0, cbeg = 0, cslw = 0;
    } s;
    const int c = m_bCalibrationOn;
    const bool pan = m_sensorNumber == 1;
    if (isZyrex4()) {
        m_AGCEnabled = 0;
        VLOG(LS_INFO, "AGC with value 0 used (zyrex4).");
        s.doff = c == 1 ? m_adInitValue : 90;
        s.dgan = 26;
        s.athd = 5;
        // Two CCDs mean the panoramic head. The count comes from calc_sizes, which must have run
        // for the head in use.
        s.cbeg = m_no_ccds == 2 ? 1 : 0;
        s.cslw = 1;
    } else if (c == 1 || c == 0) {
        const int agc = iniNumber("Agc", "0");
        // Both conditions are needed: a sensor generation that supports it and a nonzero ini
        // entry.
        const bool agcOn = isZyrexAtLeast0xC() && agc != 0;
        if (c == 1 && agcOn) {
            m_AGCEnabled = agc;
            s.doff = m_adInitValue;
            // Mode 3 is chosen only when the AGC calibration is loaded, otherwise 2.
            s.amod = m_agcCalLoaded ? 3 : 2;
            VLOG(LS_INFO, "AGC with value %d used", s.amod);
            s.amax = pan ? 3 : 1;
            s.tsqs = 2;
            // The ini value is limited to 0 to 63, so an entry of 100 is sent as 63. Without an
            // entry the default depends on the head, 18 or 0.
            s.dgan = std::clamp(iniNumber("Gain", pan ? "18" : "0"), 0, 63);
            s.athu = 4;
            s.athd = 4;
        } else if (c == 1) {
            m_AGCEnabled = 0;
        } else if (agcOn) {
            m_AGCEnabled = agc;
            s.cmod = 1;
            s.tsqs = 2;
        } else {
            m_AGCEnabled = agc;
        }
    }

    // Which previews the unit shows: during the exposure (1), after it (2).
    m_previewMode = 3;
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "prev %d\r\n", m_previewMode);
    char rx[1024];
    std::size_t got = 0;
    // The reply text is needed here and not just its arrival, so the answer is read up to the
    // ready line instead of going through SendCommand.
    if (!m_link.SendData(cmd, static_cast<unsigned>(std::strlen(cmd))) ||
        m_link.readUntilDelimiter(rx, sizeof rx, READY, got, vhdev::orvexTiming().replyLimitMs) != 0)
        return VEXIL_DEV_NOT_PRESENT;
    // The requested 3 is replaced by what the unit confirms. A reply that names just "During"
    // leaves 1.
    m_previewMode = 0;
    if (std::strstr(rx, "During"))
        m_previewMode |= 1;
    if (std::strstr(rx, "After"))
        m_previewMode |= 2;

    auto send = [this](const char* text, int waitMs = SET_UP_WAIT_MS) { return m_link.SendCommand(text, waitMs); };
    // Both arguments must be set, since a negative value in either means that none was given. The
    // flag also adds a second round of exposure values further down.
    const bool cali = m_caliArg1 >= 0 && m_caliArg2 >= 0;
    if (isZyrex4() && cali) {
        std::snprintf(cmd, sizeof cmd, "cali %d %d\r\n", m_caliArg1, m_caliArg2);
        if (!send(cmd))
            return VEXIL_DEV_NOT_PRESENT;
    }
    std::snprintf(cmd, sizeof cmd, "dpwr %d %d\r\n", m_sensorNumber, 1);
    if (!send(cmd))
        return VEXIL_DEV_NOT_PRESENT;

    if (isZyrex4()) {
        // The cast turns the unset -1 into a very large number, so one comparison accepts 0 to 511
        // and rejects the rest. The override is not applied to older generations.
        const int doff = static_cast<unsigned>(m_doffOverride) < 512u ? m_doffOverride : s.doff;
        std::snprintf(cmd, sizeof cmd,
                      "setp binn %d doff %d cmod %d amod %d amax %d tsqs %d dgan %d athu %d athd %d cbeg %d cslw %d "
                      "medf 1 dyna 1\r\n",
                      m_binning, doff, s.cmod, s.amod, s.amax, s.tsqs, s.dgan, s.athu, s.athd, s.cbeg, s.cslw);
    } else {
        std::snprintf(cmd, sizeof cmd,
                      "setp binn %d doff %d cmod %d amod %d amax %d tsqs %d dgan %d athu %d athd %d\r\n", m_binning,
                      s.doff, s.cmod, s.amod, s.amax, s.tsqs, s.dgan, s.athu, s.athd);
    }
    if (!send(cmd)) {
        VLOG(LS_ERR, "Zyrex init cmd failed!");
        return VEXIL_DEV_NOT_PRESENT;
    }
    VLOG(LS_INFO, "Zyrex initialized OK.");
    // A failed init has its own error code, unlike the other steps, which report the device as not
    // present.
    if (!send("init\r\n", INIT_WAIT_MS))
        return VEXIL_PC_COMM_DISABLED_IN_XRAY;

    // The unit takes tenths, so 70 is sent as 700. The lambda writes into the shared cmd buffer,
    // so text prepared there must be sent before calling it.
    auto exposureValues = [&]() {
        std::snprintf(cmd, sizeof cmd, "sets kv10 %d\r\n", m_setKv * 10);
        if (!send(cmd))
            return false;
        std::snprintf(cmd, sizeof cmd, "sets ma10 %d\r\n", m_setMa * 10);
        return send(cmd);
    };
    // Without given exposure values this block is left out, the redy command included. Within it
    // redy comes last, after all the values it is to apply to.
    if (m_exposureValuesSet) {
        if (!exposureValues())
            return VEXIL_DEV_NOT_PRESENT;
        if (!send(pan ? "sets prog 1000\r\n" : "sets prog 110\r\n"))
            return VEXIL_DEV_NOT_PRESENT;
        // The cephalometric head always exposes.
        std::snprintf(cmd, sizeof cmd, "sets noex %d\r\n", pan ? m_setNoex : 0);
        if (!send(cmd) || !send("redy\r\n"))
            return VEXIL_DEV_NOT_PRESENT;
    }
    if (m_rampMode != 0 && !send("ramp\r\n"))
        return VEXIL_DEV_NOT_PRESENT;
    // Comes after the block above, so if both apply, these values are the last the unit receives
    // before redy.
    if (cali) {
        if (!exposureValues())
            return VEXIL_DEV_NOT_PRESENT;
        std::snprintf(cmd, sizeof cmd, "sets noex %d\r\n", m_setNoex);
        if (!send(cmd) || !send("redy\r\n"))
            return VEXIL_DEV_NOT_PRESENT;
    }
    // The one command here that may fail without ending the set-up: the capture can go on without
    // the patient text.
    if (!m_patiCommand.empty()) {
        if (send(m_patiCommand.c_str()))
            VLOGC(LS_TRACE, LC_COM, "Sent patientid to orvex.");
        else
            VLOG(LS_ERR, "Failed to transmit patientid, skipping it.");
    }
    // Requested last, when all settings have been sent, and its result decides the outcome of the
    // whole set-up.
    return m_link.Request() ? static_cast<short>(VEXIL_OK) : static_cast<short>(VEXIL_DEV_NOT_PRESENT);
}

} // namespace vexil
