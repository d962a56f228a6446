#include "legacy/vhdev/VhWenda2eth.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/vexiliniClass.h"

namespace vexil {

namespace {

constexpr uint8_t kGrabIdle = 1;
constexpr const char* kParamSection = "WENDA_PARAMETERS";

struct WendaMode {
    int16_t binning;
    int16_t width;
    int16_t height;
    int16_t pixelUm;
    int16_t sensorType;
    const char* thresholdKey;
    int16_t thresholdDefault;
};

const WendaMode kModes[] = {
    {2, 572, 416, 38, 0xB0, "AutoExpThresholdB0", 320},   {2, 924, 528, 38, 0xB1, "AutoExpThresholdB1", 410},
    {2, 976, 700, 38, 0xB2, "AutoExpThresholdB2", 550},   {1, 1144, 832, 19, 0xB0, "AutoExpThresholdB0", 320},
    {1, 1848, 1056, 19, 0xB1, "AutoExpThresholdB1", 410}, {1, 1952, 1400, 19, 0xB2, "AutoExpThresholdB2", 550},
};

} // namespace

CVhWenda2eth::CVhWenda2eth()
    : m_imagePackets(0),
      m_serial(0),
      m_unpackerReady(false),
      m_binning(2),
      m_boxMode(-1),
      m_dap(-1),
      m_exposuresLeft(0),
      m_status(VEXIL_GRAB_NOT_READY),
      m_grabState(kGrabIdle)
{
    InitializeTables();
    m_nSelectedModeIndex = 0;
}

CVhWenda2eth::~CVhWenda2eth() = default;

void CVhWenda2eth::InitializeTables()
{
    std::snprintf(m_szDevName, sizeof m_szDevName, "%s", "Varnholt WENDA2 ETHERNET");
    m_nDevType = 3;
    m_nDevSubType = 3;
    m_nMaxMode = static_cast<int16_t>(sizeof kModes / sizeof kModes[0]);
    m_nMaxProg = 1;
    for (int i = 0; i < m_nMaxMode; ++i) {
        const WendaMode& w = kModes[i];
        ModeEntry& m = m_modeTable[i];
        m = ModeEntry{};
        m.nMode = w.binning;
        m.nRawWidth = m.nCalWidth = w.width;
        m.nRawHeight = m.nCalHeight = w.height;
        m.nPixelSizeH = m.nPixelSizeV = w.pixelUm;
        m.nPixelDepth = 12;
        m.nScanDir = 1;
        m.uSensorType = w.sensorType;
        m.uAutoExpThreshold =
            static_cast<int16_t>(VexilIni::getInt(kParamSection, w.thresholdKey, w.thresholdDefault));
    }
}

void CVhWenda2eth::initializeDevice()
{
    m_bCalibrationOn = 0;
    m_serial = 0;
    CVhDevice::initializeDevice();
}

short CVhWenda2eth::selectDev()
{
    if (UseDbImage())
        return ReadDbImage();
    return VEXIL_DEV_NOT_PRESENT;
}

short CVhWenda2eth::unselectDev()
{
    m_grabState = kGrabIdle;
    VLOG(LS_INFO, "Device Wenda2 ethernet unselected");
    return VEXIL_OK;
}

short CVhWenda2eth::initGrabbing(session::GrabType, bool)
{
    m_imagePackets = 0;
    m_dap = -1;
    m_exposuresLeft = 1;
    m_gamma_used = 0;
    m_DICE = 0;
    m_nGrabValue = 0;
    VLOGC(LS_TRACE, LC_COM, "Connecting to box");
    selectDev();
    VLOGC(LS_TRACE, LC_COM, "Connecting ok");
    m_unpackerReady = false;
    if (UseDbImage()) {
        InitDbGrabbing();
        return VEXIL_OK;
    }
    return VEXIL_DEV_NOT_PRESENT;
}

short CVhWenda2eth::getDeviceStatus(short* progress)
{
    if (!progress)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *progress = 0;
    if (!UseDbImage())
        return m_status;
    const short rc = GetDbDeviceStatus(progress);
    if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
        VLOG(LS_ERR, "getDeviceStatus fail, %d (1)", rc);
    return rc;
}

short CVhWenda2eth::finishGrabbing()
{
    m_nDevState = 1;
    m_grabState = kGrabIdle;
    if (UseDbImage())
        return VEXIL_OK;
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    return VEXIL_DEV_NOT_PRESENT;
}

const char* CVhWenda2eth::reprcFileTag() const { return "INTRA"; }

short CVhWenda2eth::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return intraDemoGetDParam(tag, value);
    return VEXIL_VALUE_NOT_AVAILABLE;
}

short CVhWenda2eth::getS(int, wchar_t* buffer, int)
{
    if (!buffer)
        return VEXIL_INVALID_PARAMETER_VALUE;
    return VEXIL_VALUE_NOT_AVAILABLE;
}

short CVhWenda2eth::setD(int tag, double value)
{
    if (tag == 2000) {
        const short rc = setJpegQuality(static_cast<int>(value));
        if (rc != VEXIL_OK)
            return rc;
    }
    return UseDbImage() ? VEXIL_OK : VEXIL_CANNOT_SET_PARAMETER;
}

short CVhWenda2eth::setS(int, const wchar_t*, int) { return VEXIL_CANNOT_SET_PARAMETER; }

short CVhWenda2eth::getParams(long, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                              long* count)
{
    if ((!records && sizeParams > 0) || (!stringData && sizeStringData > 0) || !count)
        return VEXIL_INVALID_PARAMETER_VALUE;
    return UseDbImage() ? VEXIL_OK : VEXIL_VALUE_NOT_AVAILABLE;
}

short CVhWenda2eth::setParams(VexilParam*, long) { return UseDbImage() ? VEXIL_OK : VEXIL_CANNOT_SET_PARAMETER; }

short CVhWenda2eth::getSetParams(short operation, short* table30)
{
    if (!table30)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return intraDemoGetSetParams(operation, table30);
    if (!Env::isVexilInitCalled()) {
        VLOG(LS_ERR, "CVhWenda2eth::getSetParams fail, VEXIL_NOT_INITIALIZED");
        return VEXIL_NOT_INITIALIZED;
    }
    std::fill(table30, table30 + SHORT_PARAM_COUNT, NO_VALUE);
    return VEXIL_DEV_NOT_PRESENT;
}

short CVhWenda2eth::getReadyRequest(short* request)
{
    if (!request)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage() || Env::isVexilInitCalled()) {
        *request = 0;
        return VEXIL_OK;
    }
    return VEXIL_NOT_INITIALIZED;
}

short CVhWenda2eth::programSensor(long, long, long, long, unsigned char) { return VEXIL_OK; }

// Without a box nothing answers: the answers of a box that does not reply.
short CVhWenda2eth::exposureEnabled(short) { return VEXIL_DEV_NOT_PRESENT; }

short CVhWenda2eth::exposureDone(short* done)
{
    if (!done)
        return VEXIL_INVALID_PARAMETER_VALUE;
    return VEXIL_OK;
}

short CVhWenda2eth::ConfigureCalibration(short, short calibration)
{
    m_bCalibrationOn = calibration;
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------

void CVhWenda2EthFactory::init() {}
void CVhWenda2EthFactory::prepareInquire() {}
int CVhWenda2EthFactory::devTypeId() const { return 5; }

void CVhWenda2EthFactory::inquireDevices(bool demoAllowed)
{
    if (demoAllowed)
        assignDemoSession<CVhWenda2eth>("/db_image_intra0.tif", "Intra");
}

} // namespace vexil
