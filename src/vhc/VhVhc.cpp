/*
 * Sets up the control-box device, ties its threads to the link's lifetime and provides the factory
 * that creates it. inquireDevices builds a device, has it learn the workstation's names, and keeps
 * it only when load_config finds a configuration line or a box on USB. The session slots here
 * mostly pass flags and status codes between the host and the capture threads, so they return
 * without waiting for the box. Teardown has a fixed order in both unselectDev and the destructor:
 * clear the run flags, join the threads, then close the link that those threads use.
 */
#include "vhc/VhVhc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/vexiliniClass.h"
#include "session/vhc/reprcSys.h"
#include "session/vhc/session.h"
#include "session/vhc/upgrader.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"
#include "utils/utils.h"
#include "vhc/VhcComm.h"
#include "vhc/VhcCommEth.h"
#include "vhc/VhcStreamLibUsb.h"
#include "vhc/mapFile.h"

namespace vexil::vhc {

namespace {

constexpr const char* kSection = "DALLOW";
constexpr const char* kDemoImage = "/db_image_intra0.tif";
// Limit for the USB probe in load_config, which runs during device inquiry and so can hold up the
// host for about this long.
constexpr unsigned kOpenWaitMs = 5000;

} // namespace

// The device starts idle: status not ready, no threads, exposure blocked and the sensor
// uncalibrated. No link is opened here; load_config may open one over USB, otherwise the capture's
// link search does it.
CVhVhc::CVhVhc()
    : mServerInitState(2),
      mInitSensorTime(0),
      mDarkAverage(0),
      mPollThreadAlive(0),
      mServerThreadAlive(0),
      mReceiving(0),
      mPeeking(0),
      mBoxExposureTime(0),
      mRequestedBinning(0),
      mRestartRequested(0),
      mExposureRef(0),
      mExposureRatio(0),
      mExposureLogPermille(0),
      mLutShift(0),
      mLogInputLevel(0),
      mCalibrationRunning(0),
      mNotCalibrated(1),
      mSensorSerial(0),
      mFlashCalNumber(0),
      mCalibratedSerial(0),
      mDarkImage(false),
      mReadRegsAfterImage(false),
      mLumnetConnected(0),
      mUnitHandshake(false),
      mExposureLatch(false),
      mHostExposureRequest(0),
      mExposureBlocked(1),
      mKv(0),
      mMa(0),
      mExposureTimeMs(0),
      mDap(0.0),
      mStartImagingInUse(1),
      mExposuresAllowed(0),
      mTransferPermitted(0),
      mDataRxTimeoutMs(15000),
      mLastRecvMs(0),
      mUseXmlRpc(false),
      mBoxFound(false),
      mAbortLinkSearch(false),
      mDeviceStatus(VEXIL_GRAB_NOT_READY),
      mRunning(false),
      mTransferState(VEXIL_GRAB_NOT_READY),
      mServerRunning(false),
      mStoredLevel(0),
      mCancelRequested(0),
      mConnecting(false),
      mLoadCalibrationCount(0),
      mDarkMean(0),
      mGainAvg(400),
      mRawWidth(0),
      mRawHeight(0),
      mStripeCorrection(false),
      mReduceBorders(false),
      mImageBufferWords(0),
      mFrameBufferWords(0),
      mLiveThreads(0),
      mLinkThreads(0),
      mPollAgain(false),
      mLumnetActive(false),
      mLumnetAgain(false)
{
    // The three paths stay empty strings until makeCalibFileNames fills them for a known serial.
    std::memset(mCalFile, 0, sizeof mCalFile);
    std::memset(mMetaFile, 0, sizeof mMetaFile);
    std::memset(mDarkFile, 0, sizeof mDarkFile);
    std::memset(mSensorSerialText, 0, sizeof mSensorSerialText);
    mCameraVersion.setFpgaVer("00");
    // Placeholder until the box reports its version. It is -1 and not 0 because 0 is a real sensor
    // type, which mapSensorSerial turns into serial 1000.
    mCameraVersion.setSensorType(-1);

    // The demo image's name comes with the demo path that the factory installs: demo mode is on
    // exactly when a path is set.
    InitializeTables();
    m_nSelectedModeIndex = 0;

    // Must come before the reads below, so that they use the refreshed settings.
    VexilIni::refresh();
    mDataRxTimeoutMs = VexilIni::getInt(kSection, "DataRxTimeout", 15000);
    mUseXmlRpc = VexilIni::getBool(kSection, "UseXMLRPC", false);
    mLumnetConnected = VexilIni::getInt(kSection, "LumnetConnected", 0);
    mLumnetPort = VexilIni::getStr(kSection, "LumnetPort", "COM1", 4096);
}

CVhVhc::~CVhVhc()
{
    // The flags fall before the join, so that the thread loops find no reason to go on. Clearing
    // the restart request as well keeps an ending poll thread from starting a new capture on a
    // device that is being destroyed.
    mRunning = false;
    mServerRunning = false;
    mRestartRequested = 0;
    // True means a poll or data-server thread was still running and its exchange with the box may
    // have been cut halfway. The link is then closed without a goodbye, which the box could take
    // for part of that exchange.
    if (stopDeviceThreads())
        dropCutLink();
    // The threads use mComm, so it may be released only after they have been joined above.
    if (mComm) {
        mComm->closeSession();
        mComm.reset();
    }
}

void CVhVhc::InitializeTables()
{
    std::memset(m_szDevName, 0, sizeof m_szDevName);
    std::snprintf(m_szDevName, sizeof m_szDevName, "%s", "Varnholt VHC");
    m_nDevType = 3;
    m_nDevSubType = 5;
    m_nMaxMode = 1;
    m_nMaxProg = 1;
    // Zeroing also sets the image sizes of mode 0 to 0; loadCalibration replaces them with the raw
    // size once the sensor is known.
    std::memset(m_modeTable, 0, sizeof m_modeTable);
    ModeEntry& m = m_modeTable[0];
    m.nPixelSizeH = 15;
    m.nPixelSizeV = 15;
    m.nPixelDepth = 12;
    m.nScanDir = 1;
}

void CVhVhc::initializeDevice()
{
    m_bCalibrationOn = 0;
    mSensorSerial = 0;
    CVhDevice::initializeDevice();
    // The image buffers are gone, the dark frame with them.
    mSpareBuf.reset();
    // The word counts must fall together with the buffers: haveImageBuffers compares against them,
    // and a stale count would let it accept a buffer that no longer exists.
    mImageBufferWords = 0;
    mFrameBufferWords = 0;
}

// In demo mode the stored image is loaded at once and its result returned. Otherwise only local
// state is reset; the box is not contacted until a capture starts.
short CVhVhc::selectDev()
{
    if (UseDbImage())
        return ReadDbImage();
    initializeDevice();
    m_nHwRev = 0;
    m_nSwRev = 0;
    VLOG(LS_INFO, "Device VHC selected");
    return VEXIL_OK;
}

short CVhVhc::unselectDev()
{
    VLOG(LS_TRACE, "VHC: Unselect()");
    // A demo device has neither threads nor a link, so there is nothing to stop.
    if (UseDbImage())
        return VEXIL_OK;
    // Withdrawn before the threads are joined, so that the poll thread does not answer the end of
    // the capture with a restart.
    mRestartRequested = 0;
    mRunning = false;
    mServerRunning = false;
    if (stopDeviceThreads())
        dropCutLink();
    if (mComm) {
        mComm->closeSession();
        mComm.reset();
    }
    VLOG(LS_TRACE, "Device VHC unselected");
    return VEXIL_OK;
}

const char* CVhVhc::reprcFileTag() const { return "INTRA"; }

// ---------------------------------------------------------------------------------------------------------
// Capture slots (the cycle itself: VhVhcCapture.cpp)

short CVhVhc::getDeviceStatus(short* progress)
{
    if (!progress)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *progress = 0;
    // A calibration takes dark frames as captures of its own. Their status must not reach the
    // host, which would take a finished dark frame for its own image.
    if (mCalibrationRunning)
        return VEXIL_GRAB_NOT_READY;
    if (UseDbImage()) {
        // Busy is a normal answer while the demo plays, so only other codes are logged as errors.
        // All codes go back to the caller unchanged.
        const short rc = GetDbDeviceStatus(progress);
        if (rc != VEXIL_OK && rc != VEXIL_GRAB_BUSY)
            VLOG(LS_ERR, "ERROR: CVhVhc::getDeviceStatus fail, %d (1)", rc);
        return rc;
    }
    // Any other code is the capture's result, which finishGrabbing returns too: a failed capture never
    // reads as done.
    return mDeviceStatus;
}

short CVhVhc::getReadyRequest(short* request)
{
    if (!request)
        return VEXIL_INVALID_PARAMETER_VALUE;
    return VEXIL_OK;
}

short CVhVhc::programSensor(long, long, long, long, unsigned char) { return VEXIL_OK; }

short CVhVhc::exposureEnabled(short enabled)
{
    // With the X-ray unit on the serial link, the host's wish is also left for the link: 2 asks
    // for release, 1 for blocking, and the initial 0 means the host has not asked yet.
    // mExposuresAllowed is set the same way in both cases.
    if (mLumnetConnected > 0) {
        mHostExposureRequest = enabled ? 2 : 1;
        mExposuresAllowed = enabled ? 1 : 0;
    } else {
        mExposuresAllowed = enabled ? 1 : 0;
    }
    VLOG(LS_TRACE, "exposureEnabled: enabled = %d", enabled);
    return VEXIL_OK;
}

short CVhVhc::exposureDone(short* done)
{
    if (!done)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // Answers from the permission that exposureEnabled keeps, not from the sensor: after
    // exposureEnabled(0) the exposure counts as done.
    if (mExposuresAllowed <= 0)
        *done = 1;
    else if (mLumnetConnected == 0 || mLumnetConnected == 1)
        *done = 0;
    return VEXIL_OK;
}

short CVhVhc::ConfigureCalibration(short, short) { return VEXIL_OK; }

// ---------------------------------------------------------------------------------------------------------
// Configuration

int CVhVhc::setClientName()
{
    // Without the variable the client name stays empty, and an empty name matches no configuration
    // line.
    if (const char* client = std::getenv("CLIENTNAME"))
        mClientName = client;
    // One byte more than gethostname may fill: a truncated name need not be terminated, so the
    // last byte is set to zero by hand.
    char host[1025] = {};
    if (gethostname(host, 1024) == 0) {
        host[1024] = '\0';
        mComputerName = host;
    }
    VLOG(LS_TRACE, "computername:%s, clientname:%s", utils::makePrintableStr(mComputerName).c_str(),
         utils::makePrintableStr(mClientName).c_str());
    return 1;
}

int CVhVhc::ParseUrl(const char* url)
{
    if (!url)
        return 0;
    const std::string u(url);
    const std::size_t slash = u.find('/');
    // Without a slash the position is npos and the whole text becomes the host. With "box7/ab/c"
    // the host is "box7" and the password "ab/c", since only the first slash separates.
    mHost = u.substr(0, slash);
    if (slash != std::string::npos)
        mPassword = u.substr(slash + 1);
    return 1;
}

bool CVhVhc::load_map(const char* path)
{
    std::FILE* f = path ? vexil::utils::openRegularFile(path, "rb") : nullptr;
    if (!f) {
        VLOG(LS_INFO, "unable to open map file: %s", path ? path : "");
        return false;
    }
    std::string key;
    std::string value;
    // The lambda decides which key belongs to this workstation, so setClientName must have run
    // before. Key and value are used only when an entry was found.
    const bool found = findMapEntry(
        f, [this](const std::string& k) { return utils::isMyConfigLine(k.c_str(), mClientName, mComputerName); },
        key, value);
    std::fclose(f);
    if (!found)
        return false;
    mUrl = value;
    // The value holds the box's password after the slash, so only its masked form may go to the
    // log.
    VLOG(LS_INFO, "Dallow configuration: %s = %s", key.c_str(), maskPassword(value).c_str());
    return true;
}

bool CVhVhc::load_nib_map(const char* path)
{
    std::FILE* f = path ? vexil::utils::openRegularFile(path, "rb") : nullptr;
    if (!f) {
        VLOG(LS_INFO, "unable to open map file: %s", path ? path : "");
        return false;
    }
    // A workstation's key in this file is "#" and its name; an unknown name matches nothing.
    auto hashed = [](const std::string& name) { return name.empty() ? name : "#" + name; };
    // The bare "#" must never arise from an empty name, as it would count as a name and could
    // match a line.
    const std::string client = hashed(mClientName);
    const std::string computer = hashed(mComputerName);
    const std::string terminal = hashed(utils::getTerminalName());
    std::string key;
    std::string value;
    const bool found = findMapEntry(
        f, [&](const std::string& k) { return utils::isMyConfigLine(k.c_str(), client, computer, terminal); }, key,
        value);
    std::fclose(f);
    if (!found)
        return false;
    mNibAddress = value;
    VLOG(LS_TRACE, "Wenda Ethernet configuration: %s = %s", key.c_str(), maskPassword(value).c_str());
    return true;
}

bool CVhVhc::load_nib_config(std::string configDir)
{
    // The file name is appended directly, so configDir must already end with a path separator.
    if (!load_nib_map((configDir + "WendaEthernetConfig.txt").c_str())) {
        VLOG(LS_ERR, "ERROR: Wenda ethernet was not configured properly with VexilConfig");
        return false;
    }
    return true;
}

bool CVhVhc::load_config()
{
    const std::string configDir = VexilIni::getDirConfigFiles();
    if (configDir.empty()) {
        VLOG(LS_ERR, "Failed to get config file path.");
        return false;
    }
    // A configured line wins and is only parsed here, without trying the connection. The USB probe
    // runs only when no line matches.
    if (load_map((configDir + "DallowEthernetConfig.txt").c_str())) {
        ParseUrl(mUrl.c_str());
    } else {
        // No line for this workstation: a box on USB serves as well.
        std::unique_ptr<VhcComm> comm(new (std::nothrow)
                                          VhcCommEth(Sptr<StreamFactory>(new StreamFactoryUsb), VhcCommEth::COMMODE_LIBUSB));
        if (comm && comm->initSession(nullptr, kOpenWaitMs) == VEXIL_OK) {
            // The open session moves into the device, so the box need not be opened again; the
            // destructor or unselectDev closes it.
            mComm = std::move(comm);
            mBoxFound = true;
            VLOG(LS_INFO, "Dallow control box >= 2.6.3 found.");
        } else {
            comm.reset();
            // A missing box is an error only when the settings select this device; on other
            // workstations it is normal and just traced.
            if (LogFile::doUseIntra() && LogFile::intraDev() == 5)
                VLOG(LS_ERR, "ERROR: Dallow ethernet was not configured properly with VexilConfig");
            else
                VLOG(LS_TRACE, "Dallow ethernet was not configured with VexilConfig");
            return false;
        }
    }
    const std::string calibDir = VexilIni::getDirCalibFiles();
    // The %d is filled in by makeCalibFileNames once the serial is known: serial 1234 gives
    // "1234.dark", "1234meta.cal" and "1234.cal".
    mDarkFileTemplate = calibDir + "%d.dark";
    mMetaFileTemplate = calibDir + "%dmeta.cal";
    mCalFileTemplate = calibDir + "%d.cal";
    // The result is ignored on purpose of the flow: without this line the device still counts as
    // usable, and load_nib_config has logged the failure.
    if (mLumnetConnected == 2)
        load_nib_config(configDir);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Factory

CVhVhcFactory::CVhVhcFactory() = default;
CVhVhcFactory::~CVhVhcFactory() = default;

void CVhVhcFactory::init() {}
void CVhVhcFactory::prepareInquire() {}
int CVhVhcFactory::devTypeId() const { return 6; }

void CVhVhcFactory::reset()
{
    FactoryIF::reset();
    setSession(nullptr);
}

void CVhVhcFactory::inquireDevices(bool demoAllowed)
{
    // A demo session that could be assigned ends the inquiry, so no real box is searched for.
    if (demoAllowed && assignDemoSession<CVhVhc>(kDemoImage, "VHC"))
        return;
    std::unique_ptr<CVhVhc> device(new (std::nothrow) CVhVhc());
    if (!device) {
        VLOG(LS_FATAL, "%s", "");
        return;
    }
    // Must precede load_config, which matches the configuration lines against these names.
    device->setClientName();
    // On failure the unique_ptr deletes the device and the factory's session stays as it was.
    if (!device->load_config())
        return;
    // Ownership passes to the factory here; reset deletes a device that is still held.
    setSession(device.release());
    VLOG(LS_INFO, "Device Dallow configured");
}

// Looks at the file name alone, not at the content. A dataset saved as "0412093015_DALLOW.tif" has
// the stem "0412093015_DALLOW" and is claimed.
bool CVhVhcFactory::claimsReprcFile(const std::string& rawPath)
{
    const std::string stem = utils::filenameStem(rawPath);
    for (const char* tail : {"INTRA", "Intra", "Wenda", "DALLOW"})
        if (utils::stringEndsWith(stem, tail))
            return true;
    return false;
}

bool CVhVhcFactory::offersUpgrade(const DeviceInfo& info) { return info.devType == 3 && info.sensorType == 4; }

session::SessionIF* CVhVhcFactory::makeReprcSession(const std::string& rawPath) const
{
    // Null tells the caller that the file is not this factory's. Otherwise the caller receives a
    // newly allocated session.
    if (!claimsReprcFile(rawPath))
        return nullptr;
    return new session::vhc::Session(new session::vhc::ReprcSys());
}

session::SessionIF* CVhVhcFactory::makeUpgradeSession(const DeviceInfo& info, const std::string& address, int,
                                                      const std::string& firmwarePath) const
{
    if (!offersUpgrade(info))
        return nullptr;
    // The new object starts its connection at once, so the check above must come first.
    return new session::vhc::Upgrader(address, firmwarePath);
}

} // namespace vexil::vhc
