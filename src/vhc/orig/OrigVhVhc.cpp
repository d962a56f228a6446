/*
 * Finds and opens the link to the sensor's control box, picks the sensor settings from its FPGA
 * version and creates the device session. The factory builds a device and keeps it if load_config
 * succeeds; searchLink later tries USB, then a socket, then XML-RPC, wrapping each older link in
 * OrigLink so that the device sees one interface. The version text and sensor type are shared
 * under mVersionMutex, while the link hint is a file static that outlives a single device and
 * carries over to the next search.
 */
#include "vhc/orig/OrigVhVhc.h"
#include "vhc/orig/OrigVhVhcTestSeam.h"

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "vhc/VhcComm.h"
#include "vhc/VhcCommUSB.h"
#include "vhc/calibFiles.h"
#include "vhc/orig/OrigVhcCommObj.h"
#include "vhc/orig/OrigVhcCommUSB.h"
#include "vhc/orig/OrigVhcCommXMLRPC.h"
#include "vhc/vhcSleep.h"
#include "utils/strings.h"
#include "utils/fileUtils.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace vexil::vhc::orig {

namespace {

constexpr const char* kSection = "DALLOW";
constexpr const char* kDemoImage = "/db_image_intra0.tif";
constexpr unsigned kOpenWaitMs = 5000;
// A lost link, whatever the link.
constexpr int kNoConnection = 32;

constexpr short kHintNone = 0;
// Keeps searchLink out of its network loop while set; a failed USB attempt puts it back to
// kHintNone first, so that the network gets its turn.
constexpr short kHintNoNetworkBox = 0x1111;
// Makes searchLink pass over the socket attempt and go straight to XML-RPC.
constexpr short kHintXmlRpc = 0x55AA;

// File statics of this variant: the link hint across captures and counters the threads keep.
std::atomic<short> UseXMLRPC{0};
// Set to 1 when the server thread ends; resetStatics puts it back to 0.
std::atomic<int> ServerEnd{0};
std::atomic<int> XferCount{0};

// The device's link: an older link behind the device's command-set interface, which reports 32
// for a lost link.
class OrigLink : public vhc::VhcComm {
public:
    explicit OrigLink(std::unique_ptr<orig::VhcComm> link) : m(std::move(link)) {}

    int initSession(const char* host, unsigned timeoutMs) override { return m->initSession(host, timeoutMs); }
    int closeSession() override { return m->closeSession(); }
    int sensorCmd(int cmd, int* reply) override { return m->sensorCmd(cmd, reply); }
    int setParameters(int p1, int p2, int p3, int p4, int p5, int darkFlag) override
    {
        return m->setParameters(p1, p2, p3, p4, p5, darkFlag);
    }
    int setReady() override { return m->setReady(); }
    int startImaging() override { return m->startImaging(); }
    int breakImaging() override { return m->breakImaging(); }
    int getGainMap(unsigned short* buffer, unsigned count) override { return m->getGainMap(buffer, count); }
    int getVersion(char* text, unsigned size) override { return m->getVersion(text, size); }
    int getStatus(int& status) override { return m->getStatus(status); }
    int getMetaCal(char* text, unsigned size) override { return m->getMetaCal(text, size); }
    int getSensorParams(unsigned char* type, short* width, short* height, char* text, unsigned size) override
    {
        return m->getSensorParams(type, width, height, text, size);
    }
    int getFPGAVersion(char* text, unsigned size) override { return m->getFPGAVersion(text, size); }
    int getImagingParams(int* first, unsigned* second) override { return m->getImagingParams(first, second); }
    int setNewReg(short reg, short value) override { return m->setNewReg(reg, value); }
    int initImageTransferPipeLine() override { return m->initImageTransferPipeLine(); }
    int handShake(const char* expected, int length) override { return m->handShake(expected, length); }
    int checkIfDataToReceive(bool* pending) override { return m->checkIfDataToReceive(pending); }
    bool dataArrived() override { return m->dataArrived(); }
    int receiveBulkData(char* buffer, int length, int* received, unsigned timeoutMs) override
    {
        return m->receiveBulkData(buffer, length, received, timeoutMs);
    }
    int closeImageTransferPipeLine() override { return m->closeImageTransferPipeLine(); }
    int whichProtocol() override { return m->whichProtocol(); }
    // The one answer not forwarded to the wrapped link: a lost link is reported by the same code
    // whatever its kind.
    int getNoConnectionErrCode() const override { return kNoConnection; }
    bool linkUp() const override { return m->linkUp(); }
    int setMsg(int kind, const char* text) override { return m->setMsg(kind, text); }
    int readMsg(int kind, char* text, short* result) override { return m->readMsg(kind, text, result); }

private:
    std::unique_ptr<orig::VhcComm> m;
};

// A new link of the kind, or null when memory runs out.
template <class Link, class... Args>
std::unique_ptr<vhc::VhcComm> makeLink(Args&&... args)
{
    // Covers both allocations, the link and its wrapper. If the second fails, the first is freed
    // during unwinding, so null leaves nothing behind; other exceptions pass through to the
    // caller.
    try {
        return std::unique_ptr<vhc::VhcComm>(new OrigLink(std::unique_ptr<orig::VhcComm>(new Link(std::forward<Args>(args)...))));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

namespace seam {

void resetStatics()
{
    UseXMLRPC = 0;
    ServerEnd = 0;
    XferCount = 0;
}
short useXmlRpc() { return UseXMLRPC; }
int serverEnd() { return ServerEnd; }

} // namespace seam

// ---------------------------------------------------------------------------------------------------------
// Version rules

int fpgaValue(const char* text)
{
    if (!text)
        return -1;
    const int hi = utils::hexDigitValue(text[0]);
    // The second character is read only after the first proved to be a hex digit, so an empty text
    // is not read past its end. "EA" gives 14 * 16 + 10 = 234.
    const int lo = hi < 0 ? -1 : utils::hexDigitValue(text[1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

SensorInitParams getSensorParamsForFpga(int fpga)
{
    SensorInitParams p;
    // 234 is version "EA". An unreadable version arrives as -1 and takes the non-HD settings.
    if (fpga >= 234)
        p.loadFromIniHd();
    else
        p.loadFromIniNonHd();
    p.sanitizeValues();
    // Versions "EA" to "EE". The increase comes after sanitizeValues, so it is added to thresholds
    // that have already been sanitized.
    if (fpga >= 234 && fpga <= 238) {
        p.adjustThresholds(20);
        VLOG(LS_INFO, "VHC: FPGA version %02X detected -> Increased autoexp thresholds by 20.", fpga);
    }
    return p;
}

int darkExposureTimeFor(const char* text)
{
    const char c0 = text ? text[0] : '\0';
    const char c1 = c0 ? text[1] : '\0';
    // Compares characters, not the hex value: "4F" and "5A" give 0, "5B" and "60" give 400. A null
    // or empty text gives 0, and text[1] is read only when text[0] is not the terminator.
    return c0 > '4' && !(c0 == '5' && c1 <= 'A') ? 400 : 0;
}

namespace detail {

bool darkFileIs2Old(const char* path, std::time_t now)
{
    int days = VexilIni::getInt(kSection, "DarkWearOut", 60);
    if (days < 0) {
        VLOG(LS_ERR, "The number days when dark file wears out has been set negative: %d", days);
        VLOG(LS_INFO, "Using 60 days to wear out the dark file");
        days = 60;
    }
    VLOG(LS_INFO, "The dark file wears out in %d days", days);
    struct stat st {};
    std::tm file {};
    std::tm today {};
    // 0 stands for a date that could not be read, whether the path is null or stat fails. Such a
    // file counts as too old.
    const std::time_t mtime = path && ::stat(path, &st) == 0 ? st.st_mtime : 0;
    if (!path || mtime == 0 || !::gmtime_r(&mtime, &file) || !::gmtime_r(&now, &today)) {
        VLOG(LS_INFO, "Cannot read the file date");
        return true;
    }
    VLOG(LS_INFO, "File path %s", path);
    VLOG(LS_INFO, "File date: %d/%d/%d", file.tm_mday, file.tm_mon + 1, file.tm_year + 1900);
    // Both dates were broken down as UTC, so the local time zone does not shift the age.
    const int age = calib::ageInDays(file, today);
    VLOG(LS_INFO, "The dark file was %d days old", age);
    // The limit itself still passes: with 60 days a file aged 60 is kept and one aged 61 is
    // replaced.
    if (age <= days)
        return false;
    VLOG(LS_INFO, "The dark file is too old: a new one will replace it");
    return true;
}

} // namespace detail

bool darkFileIs2Old(const char* path) { return detail::darkFileIs2Old(path, std::time(nullptr)); }

// ---------------------------------------------------------------------------------------------------------
// Device

CVhVhc::CVhVhc() { std::memset(mFpgaVersionText, 0, sizeof mFpgaVersionText); }

CVhVhc::~CVhVhc() = default;

std::string CVhVhc::fpgaVersionText() const
{
    // The text is copied into the returned string while the lock is held, so a later
    // setCameraVersion cannot change it under the caller.
    std::lock_guard<std::mutex> lock(mVersionMutex);
    return mFpgaVersionText;
}

sensor::dallow::CameraVersion CVhVhc::cameraVersion() const
{
    sensor::dallow::CameraVersion v;
    // Each getter takes mVersionMutex for itself. Holding the lock around these calls would lock a
    // std::mutex twice on one thread, which is undefined.
    v.setFpgaVer(fpgaVersionText());
    v.setSensorType(sensorTypeValue());
    return v;
}

void CVhVhc::setCameraVersion(int sensorType, const std::string* fpgaVersion)
{
    std::lock_guard<std::mutex> lock(mVersionMutex);
    m_modeTable[0].uSensorType = static_cast<int16_t>(sensorType & 0xFF);
    // A null pointer changes the sensor type alone and leaves the stored version text.
    if (fpgaVersion) {
        std::memset(mFpgaVersionText, 0, sizeof mFpgaVersionText);
        // Copies at most size - 1 characters into the zeroed buffer, so the text stays terminated
        // even when a longer one is cut.
        std::strncpy(mFpgaVersionText, fpgaVersion->c_str(), sizeof mFpgaVersionText - 1);
    }
}

int CVhVhc::sensorTypeValue() const
{
    std::lock_guard<std::mutex> lock(mVersionMutex);
    return m_modeTable[0].uSensorType & 0xFF;
}

// The bound here is 0x90, that is 144, lower than the 234 that selects the HD settings in
// getSensorParamsForFpga. An unreadable version is -1 and so not HD.
bool CVhVhc::isDallowHd() const { return fpgaValue(fpgaVersionText().c_str()) >= 0x90; }

// Looks at the first character alone: '9' and the letters 'A' to 'F' pass, and an empty text fails
// because its terminator is below '8'.
bool CVhVhc::roundedCorners() const { return fpgaVersionText().c_str()[0] > '8' && sensorTypeValue() != 0; }

bool CVhVhc::useNewRegisters() const { return fpgaVersionText().c_str()[0] > '8'; }

int CVhVhc::darkExposureTime() const { return darkExposureTimeFor(fpgaVersionText().c_str()); }

bool CVhVhc::darkFileTooOld() const { return darkFileIs2Old(mDarkFile); }

int CVhVhc::enquireFpgaVersion()
{
    char text[8] = {};
    // Without a link, or when the query fails, the version stored earlier stays in place and -1
    // tells the caller that none was read.
    if (!mComm || mComm->getFPGAVersion(text, sizeof text) != VEXIL_OK)
        return -1;
    text[sizeof text - 1] = '\0';
    const std::string s(text);
    // Passes the current sensor type back in, so that just the version text is replaced.
    setCameraVersion(sensorTypeValue(), &s);
    return fpgaValue(text);
}

SensorInitParams CVhVhc::getSensorParams()
{
    const int v = enquireFpgaVersion();
    // Both an unreadable version (-1) and "00" (0) get the default-constructed settings.
    return v > 0 ? getSensorParamsForFpga(v) : SensorInitParams();
}

SensorInitParams CVhVhc::initSensorParams(bool& logSettings)
{
    // An unknown version sends the built-in settings as they are: auto exposure off, a dark frame.
    logSettings = false;
    return getSensorParams();
}

bool CVhVhc::fpgaVersionRead()
{
    const std::string text = fpgaVersionText();
    const int v = fpgaValue(text.c_str());
    VLOG(LS_TRACE, "VHC: FPGA version: %s (= %d).", text.c_str(), v);
    // Works from the stored text and does not ask the box again. Unlike getSensorParams, it passes
    // an unreadable version on, which selects the non-HD settings.
    const SensorInitParams p = getSensorParamsForFpga(v);
    VLOG(LS_INFO, "VHC: Sensor config: %s.", p.toStr().c_str());
    // Needs an open link in mComm. The last argument tells the box whether a dark frame is being
    // taken.
    if (mComm->setParameters(p.thresholdS0, p.thresholdS1, p.thresholdS2, p.expTime, p.expTimeout,
                             mDarkImage ? 1 : 0) != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to set params.");
        return false;
    }
    return true;
}

// Gives the poll thread up to two seconds to take over the received image, and completes the
// capture in its place if it does not.
void CVhVhc::serverThreadEnded()
{
    ServerEnd = 1;
    if (mPollThreadAlive != 1)
        return;
    VLOG(LS_TRACE, "VHC: pollThread still running");
    // The wait ends early once the poll thread has taken the image or the capture has ended.
    pauseWhile(2000, [this] { return mPollThreadAlive == 1 && mRunning && mDeviceStatus != VEXIL_OK; });
    // Everything is checked again after the wait, because the poll thread may have finished or a
    // stop may have come in. The image is accepted only if the transfer itself ended with
    // VEXIL_OK.
    if (mTransferState == VEXIL_OK && mDeviceStatus != VEXIL_OK && mRunning && !stopRequested()) {
        mDeviceStatus = VEXIL_OK;
        mRunning = false;
        VLOG(LS_INFO, "VHC: server thread end: pollThread stuck. Process received image anyway...");
        // The poll thread sees the cleared flag at its next wait and is joined by its owner.
        mPollThreadAlive = 0;
    }
}

bool CVhVhc::load_config()
{
    const std::string configDir = VexilIni::getDirConfigFiles();
    if (configDir.empty()) {
        VLOG(LS_ERR, "Failed to get config file path.");
        return false;
    }
    // The old link goes before the map is read, so a failed configuration leaves no link to an
    // earlier host.
    mComm.reset();
    // The file name is appended directly, so the directory has to end with its separator; the same
    // holds for calibDir below.
    if (!load_map((configDir + "DallowEthernetConfig.txt").c_str())) {
        // A missing entry is an error only where the settings name this device (intraDev 5);
        // elsewhere it is normal and just traced.
        if (LogFile::doUseIntra() && LogFile::intraDev() == 5)
            VLOG(LS_ERR, "ERROR: Dallow ethernet was not configured properly with VexilConfig");
        else
            VLOG(LS_TRACE, "Dallow ethernet was not configured with VexilConfig");
        return false;
    }
    ParseUrl(mUrl.c_str());
    const std::string calibDir = VexilIni::getDirCalibFiles();
    // The %d stays in these templates as the place of the number that tells one sensor's files
    // from another's.
    mDarkFileTemplate = calibDir + "%d.dark";
    mMetaFileTemplate = calibDir + "%dmeta.cal";
    mCalFileTemplate = calibDir + "%d.cal";
    if (mLumnetConnected == 2)
        load_nib_config(configDir);
    return true;
}

bool CVhVhc::loadCalibration()
{
    VLOG(LS_INFO, "***CVhVhc::loadCalibration***");
    // Opened just to learn whether the file is there. A missing file is logged but does not end
    // the loading, since loadCalibrationFiles is told through the flag.
    std::FILE* f = vexil::utils::openRegularFile(mCalFile, "rb");
    const bool present = f != nullptr;
    if (present)
        std::fclose(f);
    else
        VLOG(LS_ERR, "ERROR: Can't open the calibration file \"%s\"", mCalFile);
    return loadCalibrationFiles(present);
}

// Tries USB first and then the network, and moves a link into mComm only once its session is open,
// so a failed USB or socket attempt leaves no half-open link there.
short CVhVhc::searchLink()
{
    // A box found by an earlier search earns up to five rounds, otherwise there is one. The count
    // is fixed here because mBoxFound is cleared as soon as a USB attempt fails.
    const int cycles = mBoxFound ? 5 : 1;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mConnecting = true;

        std::unique_ptr<vhc::VhcComm> usb = makeLink<VhcCommUSB>();
        if (!usb) {
            VLOG(LS_FATAL, "%s", "");
            mConnecting = false;
            return VEXIL_OUT_OF_MEMORY;
        }
        if (usb->initSession(mHost.c_str(), kOpenWaitMs) == VEXIL_OK) {
            mComm = std::move(usb);
            VLOG(LS_INFO, "Dallow with VhcCommUSB protocol found!");
            mBoxFound = true;
            mConnecting = false;
            return VEXIL_OK;
        }
        // The failed USB link is destroyed before the network attempts begin.
        usb.reset();
        VLOG(LS_TRACE, "Could not find VhcCommUSB protocol");
        mBoxFound = false;
        if (UseXMLRPC == kHintNoNetworkBox)
            UseXMLRPC = kHintNone;
        mConnecting = false;

        auto cancelled = [this] {
            // The request is used up when it is seen, so it cancels one search and does not carry
            // over to the next.
            if (!mAbortLinkSearch)
                return false;
            // The host finished the capture meanwhile; the library stays initialised.
            mAbortLinkSearch = false;
            mConnecting = false;
            VLOG(LS_TRACE, "VHC: link search cancelled");
            return true;
        };
        int tries = 0;
        while (!mComm && UseXMLRPC != kHintNoNetworkBox) {
            if (cancelled())
                return VEXIL_NOT_INITIALIZED;
            // The third pass stops before trying anything, so a round makes at most two network
            // attempts. The counter starts again with each round.
            if (++tries == 3) {
                VLOG(LS_ERR, "ERROR: too many tries");
                break;
            }
            if (UseXMLRPC != kHintXmlRpc) {
                mConnecting = true;
                std::unique_ptr<vhc::VhcComm> eth = makeLink<VhcCommObj>(0);
                if (!eth) {
                    mComm.reset();
                    mConnecting = false;
                    return VEXIL_OUT_OF_MEMORY;
                }
                if (eth->initSession(mHost.c_str(), kOpenWaitMs) == VEXIL_OK) {
                    mComm = std::move(eth);
                    VLOG(LS_INFO, "VhcComm with a socket protocol found, %s.", mHost.c_str());
                    UseXMLRPC = kHintNone;
                    mConnecting = false;
                    return VEXIL_OK;
                }
                VLOG(LS_TRACE, "Could not find VhcSocket protocol");
                mConnecting = false;
                // Without mUseXmlRpc a failed socket ends this round's network search. When the
                // hint is kHintXmlRpc this test is not reached and XML-RPC is tried regardless.
                if (!mUseXmlRpc)
                    break;
            }
            if (cancelled())
                return VEXIL_NOT_INITIALIZED;
            mConnecting = true;
            const int rpcResult = openXmlRpcLink(makeLink<VhcCommXMLRPC>(), UseXMLRPC);
            // Only VEXIL_DEV_NOT_PRESENT lets the loop try again; success and other errors go
            // straight to the caller.
            if (rpcResult != VEXIL_DEV_NOT_PRESENT)
                return rpcResult;
        }
        // A stop request is looked at between rounds, after both USB and the network have had
        // their turn.
        if (stopRequested())
            break;
    }
    // With no link found the capture is over, so the running flags are cleared along with the
    // status, and threads or callers that watch them do not go on waiting for a device.
    mConnecting = false;
    VLOG(LS_ERR, "No device!");
    mDeviceStatus = VEXIL_DEV_NOT_PRESENT;
    mRunning = false;
    mServerRunning = false;
    return VEXIL_DEV_NOT_PRESENT;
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
    // Once a demo session is assigned, no real device is created or configured.
    if (demoAllowed && assignDemoSession<CVhVhc>(kDemoImage, "VHC"))
        return;
    std::unique_ptr<CVhVhc> device(new (std::nothrow) CVhVhc());
    if (!device) {
        VLOG(LS_FATAL, "%s", "");
        return;
    }
    device->setClientName();
    // Without a configuration the unique_ptr destroys the device here and no session is set.
    if (!device->load_config())
        return;
    // Ownership is given up only now, after the last step that can fail.
    setSession(device.release());
    VLOG(LS_INFO, "Device Dallow configured");
}

session::SessionIF* CVhVhcFactory::makeReprcSession(const std::string& rawPath) const
{
    // Reprocessing is left to the factory of the enclosing vhc namespace, through a temporary that
    // is gone once the call returns.
    return vhc::CVhVhcFactory().makeReprcSession(rawPath);
}

} // namespace vexil::vhc::orig
