// The C interface: every export logs its call, serialises on the module mutex, checks the library
// state, forwards to the current session and turns any exception into VEXIL_OPERATION_FAILED.
#include "core/Vexil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <exception>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcode.h"
#include "core/logBase.h"
#include "core/version.h"
#include "core/vexiliniClass.h"
#include "core/vexilTestSeam.h"
#include "legacy/vhdev/VhDev.h"
#include "platform/usb/usbBackend.h"
#include "sensor/calibration/calibrationTools.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "sensor/dallow/calibrator.h"
#include "sensor/quarn/calMaps.h"
#include "sensor/quarn/quarn.h"
#include "session/factoryIF.h"
#include "session/sessionFactories.h"
#include "session/sessionIF.h"
#include "utils/callLogger.h"
#include "utils/fileUtils.h"
#include "utils/imageSave.h"
#include "utils/strings.h"
#include "utils/utils.h"
#include "xray/orvex/dossierEncoding.h"

using vexil::Env;
using vexil::LogFile;
using vexil::VexilIni;
using vexil::errStr;
using vexil::session::SessionIF;
using vexil::utils::CallLogger;

namespace {

// The one current session, owned by this file and used under the module mutex. Device selection,
// reprocessing and the upgrade call create it; unselectSession deletes it once the session has
// agreed to end.
SessionIF* gpSession = nullptr;
// The last patient flag from the host. It is kept while no device is selected and passed on to the
// next session by VEXIL_select_device.
short gIsPatientSelected = 0;
// Filled by initialisation and emptied by VEXIL_exit. It also holds the patient name and the
// string attributes that the host may set before selecting a device.
vexil::session::SessionFactories gSessionFactories;

// The call-log settings are read before the module mutex is taken and written by initialisation
// under it, hence atomics rather than a plain CallLogger::Config.
std::atomic<int> gGroup1Mode{4};
std::atomic<int> gGroup2Mode{4};
std::atomic<int> gGroup3Mode{4};
std::atomic<vexil::LogBase*> gCallLog{nullptr};

// Atomic because VEXIL_pn runs without the module mutex.
std::atomic<uint32_t> gPnCounter{0};

// Set while VEXIL_reprocess_image runs (under the module mutex): a status poll answers without
// waiting for it.
std::atomic<bool> gReprocessing{false};

// The code of the last capture start when it failed, 0 otherwise. Until the next start (or another
// session) the status, the finish and every image hand-out answer from it: nothing of an earlier
// capture is reported done or handed out again as the new one.
short gFailedStart = 0;

// The plain answer of VEXIL_get_max_param.
constexpr short kMaxParam = 1429;
// Size of the name buffer a host must supply to the device inquiry: 31 characters and the
// terminator. The call has no length argument, so this is a fixed agreement.
constexpr int kDevNameCap = 32;

// The values are read one after another without a lock, so a call that overlaps initialisation may
// combine old and new ones.
CallLogger::Config callLoggerConfig()
{
    CallLogger::Config c;
    c.group1Mode = gGroup1Mode;
    c.group2Mode = gGroup2Mode;
    c.group3Mode = gGroup3Mode;
    c.log = gCallLog;
    return c;
}

// Groups 2 and 3 take their own mode; another number falls back to group 1.
CallLogger::Attrib attrib(int group, const char* func, int line)
{
    const int mode = group == 2 ? gGroup2Mode.load() : group == 3 ? gGroup3Mode.load() : gGroup1Mode.load();
    return CallLogger::Attrib{mode, __FILE__, func, line};
}

// Called from a catch handler: logs the exception being handled and settles 101.
short onException(CallLogger& cl, const char* func, int line)
{
    try {
        // Throwing again recovers the type of the exception being handled. With none in flight
        // this would end the process, so the function belongs in catch handlers.
        throw;
    } catch (const std::exception& e) {
        // Logging can throw as well, for instance when memory is short. That is swallowed, because
        // no C++ exception may cross the C interface and the code below still has to be settled.
        try {
            LogFile::printMsg(vexil::LS_ERR, func, __FILE__, line, "Catched exception on: %s/%d, %s(). Message: %s",
                              __FILE__, line, func, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            LogFile::printMsg(vexil::LS_ERR, func, __FILE__, line, "Catched exception on: %s/%d, %s().", __FILE__,
                              line, func);
        } catch (...) {
        }
    }
    cl.setLineAndCode(line, VEXIL_OPERATION_FAILED);
    return VEXIL_OPERATION_FAILED;
}

// Host texts that become paths or commands reach the log only in this form.
std::string printable(const char* text)
{
    // A null text becomes an empty one, so exports can log their arguments before checking them.
    return vexil::utils::makePrintableStr(std::string(text ? text : ""));
}

int pid()
{
    return Env::getProcessId();
}

int tid()
{
    // The thread id is 64 bits wide; it is cut to an int here to fit the %d of the log texts.
    return static_cast<int>(Env::getThreadId());
}

std::string versionLabel()
{
    return Env::getVexilVersion().getShortLabel(5);
}

bool legacyMode()
{
    // In this mode the host counts devices from 0, and image sizes are rounded down to multiples
    // of 4.
    return VexilIni::getItem(vexil::ini::env::LEGACY_MODE);
}

short unselectSession()
{
    // Without a session this is a success, so callers can run it unconditionally before they
    // change devices.
    if (!gpSession)
        return VEXIL_OK;
    const short rc = gpSession->unselectDev();
    // The session may refuse to end. It then stays current and the caller gets the code, so
    // nothing is deleted under a session that is still working.
    if (rc != VEXIL_OK) {
        VLOG(LS_NOTE, "Unselect of session failed, err: %s.", errStr(rc));
        return rc;
    }
    delete gpSession;
    gpSession = nullptr;
    // The failed start belonged to the deleted session and must not colour the answers of the next
    // one.
    gFailedStart = 0;
    return VEXIL_OK;
}

// A start answering 1 (or only warning of an older calibration file) began a capture; a refused one
// over a capture the session keeps running leaves that capture the host's.
void rememberStart(short rc)
{
    // The old-calibration warning counts as a start. Callers must have checked that there is a
    // session, since gpSession is used below without a test.
    const bool failed = rc != VEXIL_OK && rc != VEXIL_WARNING_OLD_CAL_FILE;
    // With error 39 and no capture running, 39 is remembered. With a capture still under way 0 is
    // stored, so status and image calls keep reaching the session.
    gFailedStart = failed && !gpSession->isCaptureUnderWay() ? rc : 0;
}

// What the status and the finish answer after a failed start: its code, never one that reads as a
// capture under way or done.
short failedStartCode()
{
    // The host polls until it sees a finished or failed code. Handing back busy or done would make
    // it wait on, or fetch an image that does not exist, so those codes are replaced by the init
    // error.
    switch (gFailedStart) {
    case VEXIL_OK:
    case VEXIL_GRAB_NOT_READY:
    case VEXIL_GRAB_BUSY:
    case VEXIL_GRAB_DONE: return VEXIL_GRAB_INIT_ERROR;
    default: return gFailedStart;
    }
}

short patientSelected(short selected)
{
    // Before initialisation the flag is dropped, not stored.
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    // Stored before the session test: without a device the answer is 38, yet the flag is kept for
    // the next selection.
    gIsPatientSelected = selected;
    if (!gpSession)
        return VEXIL_DEVICE_NOT_SELECTED;
    return gpSession->patientSelected(selected);
}

// Zero-filled buffer holding at most length - 1 characters of text; 35 when it had to be cut.
short setBuffer(char* buffer, int length, const std::string& text)
{
    if (!buffer || length < 1)
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    // Clearing the whole buffer supplies the terminator, as at most length - 1 characters are
    // copied. "release" with length 5 leaves "rele" and answers 35; with length 8 it fits.
    std::memset(buffer, 0, static_cast<size_t>(length));
    const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
    std::memcpy(buffer, text.data(), n);
    return text.size() < static_cast<size_t>(length) ? VEXIL_OK : VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
}

// For results that the C interface returns as 16-bit values. Numbers beyond 32767 do not survive:
// 40000 comes out as -25536.
short toShort(int v)
{
    return static_cast<short>(v);
}

using Lock = boost::mutex::scoped_lock;

} // namespace

// Settle a code with the line of the return and leave the export.
#define RET(c)                                                                                                    \
    do {                                                                                                          \
        cl.setLineAndCode(__LINE__, static_cast<short>(c));                                                      \
        return cl.code();                                                                                         \
    } while (0)
// Follows the try block of an export. cl has to be declared before that try, so that it still
// exists here; the module lock, declared inside it, has been released by the time the exception is
// logged.
#define CATCH_ALL                                                                                                 \
    catch (...)                                                                                                   \
    {                                                                                                             \
        return onException(cl, __func__, __LINE__);                                                               \
    }
// Declares a variable named lock in the surrounding block, which holds the mutex to the end of the
// try. As it expands to two statements, it cannot serve as the body of an if.
#define LOCK_AND_CHECK_INIT()                                                                                     \
    Lock lock(Env::getModuleIfMutex());                                                                           \
    if (!Env::isVexilInitCalled())                                                                                \
    RET(VEXIL_NOT_INITIALIZED)
// Without a session: the export's own record (if any), then 38.
#define NEED_SESSION(record)                                                                                      \
    if (!gpSession) {                                                                                             \
        record;                                                                                                   \
        RET(VEXIL_DEVICE_NOT_SELECTED);                                                                           \
    }
// An expression without effect, for exports that leave the report of a missing session to the call
// logger.
#define NO_RECORD (void)0
// After a failed start no image of an earlier capture is handed out or saved: 24.
#define NO_IMAGE_AFTER_FAILED_START()                                                                             \
    do {                                                                                                          \
        VLOGC(LS_ERR, LC_FUNC, "failed, the capture did not start (err: %s).", errStr(gFailedStart));            \
        RET(VEXIL_NO_IMAGE_DATA);                                                                                 \
    } while (0)
// Place it after NEED_SESSION: with no session the host should get 38, and not the 24 of a failed
// start.
#define NEED_STARTED_CAPTURE()                                                                                    \
    if (gFailedStart)                                                                                             \
    NO_IMAGE_AFTER_FAILED_START()
// The parameter-block calls answer 38 also before initialisation, when nothing may be logged yet.
#define UNLESS_INITIALISED(record)                                                                                \
    if (Env::isVexilInitCalled()) {                                                                               \
        record;                                                                                                   \
    }
// Has no semicolon of its own, because it is passed as the record argument of other macros that
// add one.
#define ERR_NOT_SELECTED VLOGC(LS_ERR, LC_FUNC, "failed, device not selected")
// A pointer the export reads from or writes through: null is refused with 39 before anything changes.
#define NEED_POINTER(p)                                                                                            \
    if (!(p)) {                                                                                                   \
        VLOGC(LS_ERR, LC_FUNC, "failed, parameter is null: %s.", #p);                                             \
        RET(VEXIL_INVALID_PARAMETER_VALUE);                                                                       \
    }
// The same for a buffer given with its length: null is fine only for an empty one.
#define NEED_BUFFER(p, len)                                                                                       \
    if (!(p) && (len) > 0) {                                                                                      \
        VLOGC(LS_ERR, LC_FUNC, "failed, parameter is null: %s.", #p);                                             \
        RET(VEXIL_INVALID_PARAMETER_VALUE);                                                                       \
    }

namespace vexil::capiseam {

// Hands out the table itself, not a copy, and takes no lock.
session::SessionFactories& factories()
{
    return gSessionFactories;
}

session::SessionIF* currentSession()
{
    return gpSession;
}

short patientSelectedFlag()
{
    return gIsPatientSelected;
}

// Puts the variables of this file back to their starting values without taking the module mutex.
// The session is deleted directly, without unselectDev, so it has no chance to refuse. The
// initialised flag in Env and the counter of VEXIL_pn are left alone.
void resetFrontEnd()
{
    delete gpSession;
    gpSession = nullptr;
    gFailedStart = 0;
    // Emptied after the session is gone, the same order as in VEXIL_exit.
    gSessionFactories.destroy();
    gIsPatientSelected = 0;
    gGroup1Mode = 4;
    gGroup2Mode = 4;
    gGroup3Mode = 4;
    gCallLog = nullptr;
}

} // namespace vexil::capiseam

// ---- Life cycle ----

short VEXIL_initialize(short* legacyVer)
{
    // Stands before the call logger exists, so a failure is turned into a code right here. The
    // legacy version is written even if the initialisation that follows fails.
    try {
        if (legacyVer)
            *legacyVer = static_cast<short>(vexil::VexilVersion::getLegacyVersion());
    } catch (...) {
        return VEXIL_OPERATION_FAILED;
    }
    // Two empty texts mean that the paths held by Env are used as they are.
    return VEXILVH_initialize("", "");
}

// Brings the library up in a fixed order: paths, vexil.ini, log file, writable directories,
// factory table. The initialised flag is set last, so a return before that leaves the other
// exports answering "not initialised" and the host can call again.
short VEXILVH_initialize(const char* dataRootDir, const char* cfgDir)
{
    using namespace vexil;
    // Read before vexil.ini is loaded, so the first call is logged with the starting modes.
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        Lock lock(Env::getModuleIfMutex());
        // A repeated call succeeds without looking at its arguments: other directories take effect
        // only after VEXIL_exit.
        if (Env::isVexilInitCalled()) {
            VLOG(LS_NOTE, "VEXIL_initialize() already called. Returning immediately.");
            RET(VEXIL_OK);
        }

        const std::string root = dataRootDir ? dataRootDir : "";
        const std::string cfg = cfgDir ? cfgDir : "";
        if (!root.empty() || !cfg.empty()) {
            // Paths are reset when at least one directory is given, then the given ones are set.
            // The records here and below reach a file only if an earlier attempt left its log
            // open, because the log is opened further down.
            Env::resetPaths();
            if (!root.empty()) {
                Env::setDirRootData(root);
                VLOG(LS_INFO, "RootDataDir set: %s.", utils::makePrintableStr(Env::getDirRootData()).c_str());
            }
            if (!cfg.empty()) {
                Env::setDirVexilIni(cfg);
                VLOG(LS_INFO, "VexilIniDir set: %s.", utils::makePrintableStr(Env::getDirVexilIni()).c_str());
            }
        }

        const std::string iniPath = Env::getPathVexilIni();
        if (!utils::isThereFile(iniPath))
            RET(VEXIL_FILE_NOT_OPENED);
        // Loaded before the lines below, which ask VexilIni for the modes, the log path and the
        // directories. The new modes count from the next export, since cl was built with the old
        // ones.
        VexilIni::load(iniPath.c_str());
        gGroup1Mode = VexilIni::getItem(ini::log::CALLLOGGER_GROUP1MODE);
        gGroup2Mode = VexilIni::getItem(ini::log::CALLLOGGER_GROUP2MODE);
        gGroup3Mode = VexilIni::getItem(ini::log::CALLLOGGER_GROUP3MODE);
        gCallLog = LogGlobal::get();

        // The directory must exist before LogFile::init, which has no return value and would just
        // drop the records if the file could not be opened.
        if (!utils::ensureWritableDirExists(VexilIni::getDirLogs()))
            RET(VEXIL_FILE_VEXILLOG_ERROR);
        const std::string logPath = VexilIni::getPathVexilLog();
        if (logPath.empty())
            RET(VEXIL_FILE_VEXILLOG_ERROR);
        const int maxSizeKB = VexilIni::getItem(ini::log::MAX_SIZE_KB);
        // An earlier start-up that failed after this point left its log open: end it properly
        // rather than reopening over it.
        if (LogFile::isOpen())
            LogFile::close(maxSizeKB);
        LogFile::init(logPath.c_str(), "", maxSizeKB);

        VLOG(LS_INFO, "vexil.log = %s", utils::makePrintableStr(logPath).c_str());
        VLOG(LS_INFO, "vexil.ini = %s", utils::makePrintableStr(VexilIni::getPathVexilIni()).c_str());
        VLOG(LS_INFO, "vexilUI.ini = %s", utils::makePrintableStr(Env::getPathVexilUiIni()).c_str());
        // Fetched once, so that the directory in the log is the same one that is tested below.
        const std::string imagesDir = VexilIni::getDirImages();
        const std::string tempDir = VexilIni::getDirTemp();
        VLOG(LS_INFO, "image dir = %s", imagesDir.c_str());
        VLOG(LS_INFO, "calibration files dir = %s", VexilIni::getDirCalibFiles().c_str());
        VLOG(LS_INFO, "config files dir = %s", VexilIni::getDirConfigFiles().c_str());
        VLOG(LS_INFO, "sample image dir = %s", VexilIni::getDirSamples().c_str());
        VLOG(LS_INFO, "temp dir = %s", tempDir.c_str());
        VLOG(LS_INFO, "vexil data dir = %s, varnholt data dir = %s, read only root: %s.",
             Env::getDirRootDataVexil().c_str(), Env::getDirRootData().c_str(),
             VexilIni::getDirRootReadOnly().c_str());
        VLOG(LS_INFO, "TerminalID: \"%s\". Env name: \"%s\".", utils::getTerminalName().c_str(),
             VexilIni::getItem(ini::env::ENV_TERMINAL_ID, 256).c_str());

        // Tested after the log is open, so that the reason for giving up is recorded. The log then
        // stays open for the next attempt.
        if (!utils::ensureWritableDirExists(imagesDir)) {
            VLOG(LS_ERR, "Cannot write to images-directory: %s, aborting.", imagesDir.c_str());
            RET(VEXIL_FILE_IMAGEDIR_ERROR);
        }
        if (!utils::ensureWritableDirExists(tempDir)) {
            VLOG(LS_ERR, "Cannot write to temp-directory: %s, aborting.", tempDir.c_str());
            RET(VEXIL_FILE_TEMPDIR_ERROR);
        }
        VLOG(LS_INFO, "OS: %s", Env::getOsInfo().c_str());
        VLOG(LS_INFO, "Sysinfo: %s", Env::getSysInfo().str().c_str());

        // The table first: a failure while building it must not leave the library initialised.
        gSessionFactories.init();
        Env::isVexilInitCalled(true);
        VLOG(LS_INFO, "- - - - INIT END - - - - - -");
        RET(VEXIL_OK);
    }
    CATCH_ALL
}

// Undoes the initialisation. The steps run from the session outwards: the session first, then the
// factories, the USB backend, the flag, the log and finally the settings.
short VEXIL_exit(void)
{
    using namespace vexil;
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "pid: %d, tid: %d.", pid(), tid());
        LOCK_AND_CHECK_INIT();
        // Tells the session that the patient is gone while it can still react. The result is
        // ignored, because 38 is the normal answer when no device is selected.
        patientSelected(0);
        const short rc = unselectSession();
        // If the session refuses to end, the library stays initialised and the host gets 43, so it
        // can call again later. The patient flag has been cleared by then.
        if (rc != VEXIL_OK) {
            VLOG(LS_WARN, "VEXIL_exit(): Session terminate did not succeed, err: %s. Cannot process the request.",
                 errStr(rc));
            RET(VEXIL_NOT_AVAILABLE);
        }
        gSessionFactories.destroy();
        // The device inquiry's probe of the USB slots started libusb's event thread: it ends here.
        usb::releaseIdle();
        Env::isVexilInitCalled(false);
        // The size limit comes from VexilIni, so the log has to be closed before the settings are
        // destroyed.
        LogFile::close(VexilIni::getItem(ini::log::MAX_SIZE_KB));
        VexilIni::destroy();
        RET(VEXIL_OK);
    }
    CATCH_ALL
}

// Prepares the static data of CVhDevice and the Env instance. Exceptions are swallowed and the
// answer is 1 in both cases, so a failure here does not show in the result.
int init(void)
{
    try {
        vexil::CVhDevice::InitStatic();
        Env::get();
    } catch (...) {
    }
    return 1;
}

int fini(void)
{
    return 1;
}

// ---- Discovery, selection, patient ----

short VEXIL_inquire_devices(short devIndex, char* name, short* devType, short* hwRev, short* swRev, short* maxMode,
                            short* maxProg)
{
    // The older call without a mode is the same as mode 1.
    return VEXILVH_inquire_devices(devIndex, 1, name, devType, hwRev, swRev, maxMode, maxProg);
}

// Works in two phases. Index 0 searches for devices and returns no details; indexes from 1 then
// read the results one at a time, until 'not present' tells the host that the list is over.
short VEXILVH_inquire_devices(short devIndex, int inquireMode, char* name, short* devType, short* hwRev,
                              short* swRev, short* maxMode, short* maxProg)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), " devIndex: %d.", devIndex);
        LOCK_AND_CHECK_INIT();
        // Cleared before the other checks, so that a host which looks at the type alone sees 0
        // after an error.
        if (devType)
            *devType = 0;
        // Done for index 0 and for the detail queries alike: asking about a device ends the
        // current session.
        const short rc = unselectSession();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to unselect current, err: %s.", errStr(rc));
            RET(rc);
        }
        if (devIndex < 0) {
            VLOG(LS_ERR, "Invalid devIndex: %d.", devIndex);
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        }
        if (devIndex == 0) {
            VLOG(LS_INFO, "pid: %d, tid: %d", pid(), tid());
            if (inquireMode != 1)
                VLOG(LS_INFO, "Inquiremode: %d.", inquireMode);
            // -1 matches no factory, so none is spared. The reset comes first to keep results of
            // an earlier search out of the new one.
            gSessionFactories.resetAllFactoriesExcept(-1);
            gSessionFactories.prepareInquiryAll();
            // Mode 2 passes false, other modes pass true; unknown modes are not refused.
            gSessionFactories.detectConfigAll(inquireMode != 2);
            RET(VEXIL_OK);
        }
        // Translates the device number of the host into a position in the factory table; below 0
        // means no such device.
        const int idx = gSessionFactories.getConfiguredFactoryIdx(devIndex);
        if (idx < 0) {
            VLOG(LS_NOTE, "No such devIndex present: %d", devIndex);
            RET(VEXIL_DEV_NOT_PRESENT);
        }
        vexil::session::FactoryIF* f = gSessionFactories.getFactory(idx);
        if (devType)
            *devType = toShort(f->devType());
        if (name) {
            const char* n = f->name();
            // strncpy adds no terminator when the name has 31 characters or more, hence the
            // explicit zero in the last place. Shorter names are padded, so all 32 bytes of the
            // host's buffer are written.
            std::strncpy(name, n ? n : "", kDevNameCap - 1);
            name[kDevNameCap - 1] = 0;
        }
        if (hwRev)
            *hwRev = toShort(f->devHwRev());
        if (swRev)
            *swRev = toShort(f->devSwRev());
        if (maxMode)
            *maxMode = toShort(f->devMaxMode());
        if (maxProg)
            *maxProg = toShort(f->devMaxProg());
        RET(VEXIL_OK);
    }
    CATCH_ALL
}

// Ends the current session, finds the factory for the number, lets it build a session and selects
// the device. It then repeats the patient flag to the new session, so a host may report the
// patient before or after choosing the device.
short VEXIL_select_device(short devIndex)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "devIndex: %d, vexil version: %s, pid: %d, tid: %d", devIndex,
                    versionLabel().c_str(), pid(), tid());
        LOCK_AND_CHECK_INIT();
        int idx = devIndex;
        if (legacyMode()) {
            // Host number 0 becomes device 1, and from here on idx is used in place of devIndex.
            ++idx;
            VLOG(LS_TRACE, "Legacy indexing mode, selecting devIndex: %d.", idx);
        }
        // Runs before the number is judged, so a wrong number also leaves the host without a
        // session.
        const short rc = unselectSession();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Unselect device failed (devIndex %d), err: %s.", idx, errStr(rc));
            RET(rc);
        }
        // These numbers mean "no device": the unselect above was the whole task. They are compared
        // after the legacy shift, so 99 from a legacy host counts as 100.
        if (idx == -1 || idx == 100 || idx == 999)
            RET(VEXIL_OK);
        // Device numbers start at 1; getConfiguredFactoryIdx refuses anything lower.
        const int factoryIdx = gSessionFactories.getConfiguredFactoryIdx(idx);
        if (factoryIdx < 0) {
            VLOG(LS_ERR, "Failed to resolve proper factory, devIndex %d, ", idx);
            RET(VEXIL_DEV_NOT_PRESENT);
        }
        vexil::session::FactoryIF* f = gSessionFactories.getFactory(factoryIdx);
        // The other factories are reset before the session is made, and the chosen one is left out
        // because its configuration is about to be used.
        gSessionFactories.resetAllFactoriesExcept(factoryIdx);
        short code = VEXIL_OK;
        gpSession = f->makeSession(code);
        // makeSession reports in two ways, so both are tested: an error code first, then a null
        // session that came with no error.
        if (code != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to instantiate session, err: %s.", errStr(code));
            RET(code);
        }
        if (!gpSession) {
            VLOG(LS_ERR, "Failed to instantiate session.");
            RET(VEXIL_DEV_NOT_PRESENT);
        }
        VLOG(LS_INFO, "New session: %s.", gpSession->name());
        // gpSession is already set at this point. If the device cannot be selected, the session
        // stays current until the next call that unselects.
        const short sel = gpSession->selectDev();
        if (sel != VEXIL_OK) {
            VLOG(LS_ERR, "Select device failed, devIndex: %d, err: %s.", idx, errStr(sel));
            RET(sel);
        }
        // The code of this step becomes the result of the selection.
        RET(patientSelected(gIsPatientSelected));
    }
    CATCH_ALL
}

short VEXIL_patient_selected(short selected)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        // Takes the lock without the usual init macro, because patientSelected makes that check
        // itself.
        Lock lock(vexil::Env::getModuleIfMutex());
        // Reporting a patient before a device is selected is normal use, so 38 is logged as a note
        // and not as an error.
        cl.addCodeWithSeverity(VEXIL_DEVICE_NOT_SELECTED, vexil::LS_NOTE);
        RET(patientSelected(selected));
    }
    CATCH_ALL
}

short VEXIL_set_patient_name(const char* name, int nameLen, const char* id, int idLen)
{
    CallLogger cl(callLoggerConfig());
    try {
        // The texts come with a length and need no terminator. A null pointer or a length below 1
        // gives an empty string here; null with a positive length is refused further down, once
        // the call is logged and the lock is held.
        const std::string n = name && nameLen > 0 ? std::string(name, static_cast<size_t>(nameLen)) : std::string();
        const std::string i = id && idLen > 0 ? std::string(id, static_cast<size_t>(idLen)) : std::string();
        cl.logStart(attrib(3, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_BUFFER(name, nameLen);
        NEED_BUFFER(id, idLen);
        // Goes to the factory table and not to the session, so no device has to be selected.
        gSessionFactories.setPatientName(n, i);
        RET(VEXIL_OK);
    }
    CATCH_ALL
}

short VEXIL_reset_patient_name(void)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(3, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        // Two empty strings take the place of the name and the id.
        gSessionFactories.setPatientName(std::string(), std::string());
        RET(VEXIL_OK);
    }
    CATCH_ALL
}

// ---- Capture ----

short VEXIL_inquire_image(short mode, short prog, short enableCalibration, short* width, short* height,
                          short* xRes, short* yRes, short* bpp, short* sixth)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "mode: %d, prog: %d, enableCalibration: %d.", mode, prog,
                    enableCalibration);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(VLOG(LS_INFO, "VEXIL_inquire_image(): Device not selected. err: %s.",
                          errStr(VEXIL_DEVICE_NOT_SELECTED)));
        // Zeros are the answer for values the session does not fill in, for example when it fails.
        int v[6] = {0, 0, 0, 0, 0, 0};
        const short rc = gpSession->inquireImage(mode, prog, enableCalibration, v[0], v[1], v[2], v[3], v[4], v[5]);
        if (legacyMode()) {
            // Width and height are rounded down to a multiple of 4: 1333 becomes 1332, and 1332
            // stays.
            v[0] -= v[0] % 4;
            v[1] -= v[1] % 4;
            VLOG(LS_TRACE, "Legacy mode: image dimensions always divisible by 4.");
        }
        short* const out[6] = {width, height, xRes, yRes, bpp, sixth};
        // A host may pass null for a value it does not want. The values are written even when the
        // session returned an error.
        for (int k = 0; k < 6; ++k) {
            if (out[k])
                *out[k] = toShort(v[k]);
        }
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, err: %s.", errStr(rc));
        RET(rc);
    }
    CATCH_ALL
}

// Starts a capture. Its result is kept in gFailedStart through rememberStart, which decides
// whether the later status, finish and image calls go to the session or are answered here.
short VEXIL_init_grabbing(short enableCalibration)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "enableCalibration: %d, pid: %d, tid: %d", enableCalibration,
                    pid(), tid());
        LOCK_AND_CHECK_INIT();
        VLOG(LS_INFO, "vexil version: %s, pid: %d, tid: %d", versionLabel().c_str(), pid(), tid());
        NEED_SESSION(VLOG(LS_ERR, "Init grabbing failed, device not selected."));
        // Failed until the session says otherwise, also when it throws.
        gFailedStart = VEXIL_OPERATION_FAILED;
        // The log settings are taken over again with each capture start that has a session.
        LogFile::loadLogConfig();
        // The check protects the cast below, which turns 0, 1 and 2 into the grab types 1, 2 and
        // 3.
        if (enableCalibration < 0 || enableCalibration > 2) {
            VLOG(LS_ERR, "Invalid parameter value: %d.", enableCalibration);
            // Goes through rememberStart too, so that a bad argument given during a running
            // capture does not make that capture look failed.
            rememberStart(VEXIL_INVALID_PARAMETER_VALUE);
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        }
        const auto type = static_cast<vexil::session::GrabType>(enableCalibration + 1);
        // The second argument is fixed to false here; VEXIL_WENDA_TESTER_init_grabbing lets its
        // caller choose it.
        const short rc = gpSession->initGrabbing(type, false);
        rememberStart(rc);
        if (rc == VEXIL_WARNING_OLD_CAL_FILE)
            VLOG(LS_WARN, "Old cal file");
        RET(rc);
    }
    CATCH_ALL
}

// The poll of the host during a capture. Unlike the other exports it tries for the mutex instead
// of blocking on it.
short VEXIL_get_device_status(short* progress)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(2, __func__, __LINE__));
        // A reprocessing holds the module mutex to its end: the poll answers at once, as the fallback
        // reprocessing session does (43), instead of waiting for it.
        Lock lock(Env::getModuleIfMutex(), boost::try_to_lock);
        // The reprocessing flag is looked at again in each round, so a poll that began waiting
        // behind another call still notices a reprocessing that starts meanwhile. Behind other
        // exports it waits in steps of 1 ms.
        while (!lock.owns_lock()) {
            if (gReprocessing) {
                NEED_POINTER(progress);
                // Answered without the mutex, which is why gpSession is not touched on this path.
                RET(VEXIL_NOT_AVAILABLE);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.try_lock();
        }
        if (!Env::isVexilInitCalled())
            RET(VEXIL_NOT_INITIALIZED);
        NEED_SESSION(ERR_NOT_SELECTED);
        NEED_POINTER(progress);
        // The session is not asked: it might still report the end of an earlier capture as if it
        // belonged to this one.
        if (gFailedStart) {
            *progress = 0;
            RET(failedStartCode());
        }
        // Busy, done and not ready are ordinary answers to a poll, so the call log must not treat
        // them as errors.
        cl.addOkCode(VEXIL_GRAB_BUSY);
        cl.addOkCode(VEXIL_GRAB_DONE);
        cl.addOkCode(VEXIL_GRAB_NOT_READY);
        RET(gpSession->getDeviceStatus(progress));
    }
    CATCH_ALL
}

short VEXIL_get_image(unsigned char* buffer, short depth, short skip, short x, short y, short width, short height)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(2, __func__, __LINE__), "depth: %d, skip: %d, xy: (%d,%d), size: %dx%d.", depth, skip, x,
                    y, width, height);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        NEED_POINTER(buffer);
        NEED_STARTED_CAPTURE();
        // The legacy capture threads write the image under this lock.
        vexil::CVhDevice* legacy =
            gpSession->isV1session() ? dynamic_cast<vexil::CVhDevice*>(gpSession) : nullptr;
        // A session that is no CVhDevice has no such lock, and the image is fetched under the
        // module mutex alone.
        if (!legacy) {
            RET(gpSession->getImage(buffer, depth, skip, x, y, width, height));
        }
        // The destructor gives the lock back on the return and also when getImage throws;
        // otherwise the capture threads would stay blocked. The order is module mutex first, image
        // lock second.
        struct ImageLock {
            vexil::CVhDevice* dev;
            explicit ImageLock(vexil::CVhDevice* d) : dev(d) { dev->lockWriteImage(); }
            ~ImageLock() { dev->unlockWriteImage(); }
        } imageLock(legacy);
        RET(gpSession->getImage(buffer, depth, skip, x, y, width, height));
    }
    CATCH_ALL
}

// Copies one frame and reports the highest index. size must point to two values, which go to the
// session in the order given. buffer is passed on unchecked, because a host that just wants the
// count has none to offer.
short VEXILVH_get_frame(const int* size, int frameIdx, int* highestIdx, unsigned short* buffer)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "frameidx: %d.", frameIdx);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        if (!size || !highestIdx) {
            VLOGC(LS_ERR, LC_FUNC, "Null parameter value given.");
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        }
        // With no frame available the highest index is -1, as an index of 0 would promise one
        // frame.
        if (gFailedStart) {
            *highestIdx = -1;
            NO_IMAGE_AFTER_FAILED_START();
        }
        const short rc = gpSession->getFrame(frameIdx, size[0], size[1], buffer, *highestIdx);
        // A host probing with an index out of range (e.g. -1 for the count) is not an error.
        if (frameIdx < 0 || frameIdx > *highestIdx) {
            // Decided after the call because getFrame sets *highestIdx. With a highest index of 4,
            // asking for 5 is a probe, while the same code for frame 3 is still logged as an
            // error.
            cl.addOkCode(VEXIL_INVALID_PARAMETER_VALUE);
            cl.addOkCode(VEXIL_NO_IMAGE_DATA);
        }
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_save_image(const char* fileName, short* value, short format)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "filename: %s, format: %d/%s.", printable(fileName).c_str(),
                    format, vexil::utils::imageTypeName(format));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(VLOG(LS_ERR, "Save image failed, device not selected."));
        // Checked before the failed start, so a null name gives 39 in both cases. value is left to
        // the session.
        NEED_POINTER(fileName);
        NEED_STARTED_CAPTURE();
        const short rc = gpSession->saveImage(fileName, value, format);
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, err: %s.", errStr(rc));
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_save_image_slice(const char* fileName, short* second, short format, int sliceIdx, int* first)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "filename: %s, format: %d/%s, sliceIdx: %d.",
                    printable(fileName).c_str(), format, vexil::utils::imageTypeName(format), sliceIdx);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        // Local results, so that the host gets 0 when the session sets nothing, and so that null
        // outputs need no special treatment in the session.
        int a = 0;
        int b = 0;
        // The outputs are cleared first, as the macro below leaves the function.
        if (gFailedStart) {
            if (first)
                *first = 0;
            if (second)
                *second = 0;
            NO_IMAGE_AFTER_FAILED_START();
        }
        // Unlike in VEXIL_save_image, a null name is not refused but handed over as an empty one.
        // a is for first and b for second, although second stands earlier in the parameter list.
        const short rc = gpSession->saveImageSlice(fileName ? fileName : "", format, sliceIdx, a, b);
        if (first)
            *first = a;
        if (second)
            *second = toShort(b);
        RET(rc);
    }
    CATCH_ALL
}

// Ends a capture. gFailedStart is not cleared here, so a status poll after the finish still
// reports the failed start.
short VEXIL_finish_grabbing(void)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(VLOGC(LS_ERR, LC_FUNC, "failed, device not selected."));
        cl.addCodeWithSeverity(VEXIL_IMAGE_UNFINISHED, vexil::LS_INFO);
        // Called before the failed start is looked at. In that case its result is discarded in
        // favour of the start's code.
        const short rc = gpSession->finishGrabbing();
        // The session still ends and joins whatever it has running; the capture stays failed.
        if (gFailedStart)
            RET(failedStartCode());
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_exposure_enabled(short enabled)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        // Without a device, 38 is returned and no extra record is written.
        NEED_SESSION(NO_RECORD);
        RET(gpSession->exposureEnabled(enabled));
    }
    CATCH_ALL
}

short VEXIL_exposure_done(short* done)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        // Checked after the session, so a host with no device gets 38 even if it passes null.
        NEED_POINTER(done);
        RET(gpSession->exposureDone(done));
    }
    CATCH_ALL
}

short VEXIL_get_ready_request(short* request)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        NEED_POINTER(request);
        const short rc = gpSession->getReadyRequest(request);
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, err: %s.", errStr(rc));
        RET(rc);
    }
    CATCH_ALL
}

// Follows the same steps as VEXIL_init_grabbing, including the remembered start, but lets the
// caller set the second argument of initGrabbing and does not reload the log settings.
short VEXIL_WENDA_TESTER_init_grabbing(short type, int flag)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(NO_RECORD);
        // Set before the session is called, so that an exception on the way out leaves the start
        // marked as failed.
        gFailedStart = VEXIL_OPERATION_FAILED;
        if (type < 0 || type > 2) {
            VLOGC(LS_ERR, LC_FUNC, "Invalid parameter value: %d.", type);
            rememberStart(VEXIL_INVALID_PARAMETER_VALUE);
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        }
        // The lowest byte decides: 1 is true, 0x100 is false.
        const bool f = (flag & 0xff) != 0;
        const short rc = gpSession->initGrabbing(static_cast<vexil::session::GrabType>(type + 1), f);
        rememberStart(rc);
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_WENDA_TESTER_ProgramSensor(long a, long b, long c, long d, int e)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(NO_RECORD);
        // The last value is cut to one byte: 0x1ff reaches the session as 0xff.
        RET(gpSession->programSensor(a, b, c, d, static_cast<unsigned char>(e & 0xff)));
    }
    CATCH_ALL
}

// ---- Parameters, strings, versions ----

short VEXIL_get_params(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                       long* count)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "tag: %li, sizeParams: %li, sizeStringData: %li.", tag,
                    sizeParams, sizeStringData);
        // The plain lock is used because a missing session gives 38 here before initialisation as
        // well; the macro would answer "not initialised".
        Lock lock(Env::getModuleIfMutex());
        NEED_SESSION(UNLESS_INITIALISED(ERR_NOT_SELECTED));
        // The sizes decide whether null is allowed: a host may leave out either buffer by giving
        // it size 0. count is needed in both cases.
        NEED_BUFFER(records, sizeParams);
        NEED_BUFFER(stringData, sizeStringData);
        NEED_POINTER(count);
        const short rc = gpSession->getParams(tag, records, stringData, sizeParams, sizeStringData, count);
        // Only a failed call adds the tag to the return record.
        if (rc != VEXIL_OK)
            cl.logReturn("tag: %li.", tag);
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_set_params(VexilParam* records, long noParams)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "noParams: %li.", noParams);
        Lock lock(Env::getModuleIfMutex());
        NEED_SESSION(UNLESS_INITIALISED(VLOG(LS_ERR, "Set params failed, device not selected")));
        // A count of 0 with a null pointer passes on to the session.
        NEED_BUFFER(records, noParams);
        RET(gpSession->setParams(records, noParams));
    }
    CATCH_ALL
}

short VEXIL_get_set_params(short operation, short* table30)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "operation: %d.", operation);
        Lock lock(Env::getModuleIfMutex());
        NEED_SESSION(UNLESS_INITIALISED(VLOGC(LS_ERR, LC_FUNC, "failed, device not selected.")));
        // The call has no length argument, so the session alone decides how much of table30 it
        // reads or writes.
        NEED_POINTER(table30);
        const short rc = gpSession->getSetParams(operation, table30);
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, err: %s.", errStr(rc));
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_get_Dparam(int tag, double* value)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(2, __func__, __LINE__), "tag: %d.", tag);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        NEED_POINTER(value);
        // A value that is not available is a normal answer to a query, so it is registered as an
        // OK code for the call log.
        cl.addOkCode(VEXIL_VALUE_NOT_AVAILABLE);
        const short rc = gpSession->getD(tag, value);
        if (rc == VEXIL_OK) {
            cl.logMode(0);
            // Safe to read at this point, since NEED_POINTER has already refused a null value.
            cl.logReturn("tag: %d, value: %f.", tag, value ? *value : 0.0);
        } else {
            cl.logReturn("tag: %d.", tag);
        }
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_set_Dparam(int tag, double value)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "tag: %d, value: %f.", tag, value);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(NO_RECORD);
        // A parameter that cannot be set is logged as a note; the host still gets the code.
        cl.addCodeWithSeverity(VEXIL_CANNOT_SET_PARAMETER, vexil::LS_NOTE);
        RET(gpSession->setD(tag, value));
    }
    CATCH_ALL
}

short VEXIL_get_Sparam(int tag, wchar_t* buffer, int length)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(2, __func__, __LINE__), "tag: %d.", tag);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        NEED_POINTER(buffer);
        cl.addOkCode(VEXIL_VALUE_NOT_AVAILABLE);
        const short rc = gpSession->getS(tag, buffer, length);
        if (rc == VEXIL_OK) {
            // Bounds the text for the log by the buffer length and by 100 characters, so a buffer
            // without a terminator is not read past its end. Length 20 looks at 20 characters at
            // most, length 256 at 100, and length 0 at none.
            const size_t shown = buffer && length > 0 ? wcsnlen(buffer, std::min(length, 100)) : 0;
            const std::string txt = vexil::utils::makePrintableStr(std::wstring(buffer ? buffer : L"", shown));
            cl.logMode(0);
            cl.logReturn("tag: %d, lenght: %d, txt: %s", tag, length, txt.c_str());
        } else {
            cl.logReturn("tag: %d.", tag);
        }
        RET(rc);
    }
    CATCH_ALL
}

// Sends a text parameter to one of two places. Tags from 60001 to 69998 go to the factory table
// and need no device; the others go to the current session.
short VEXIL_set_Sparam(int tag, const wchar_t* text, int length)
{
    CallLogger cl(callLoggerConfig());
    try {
        // Copied by length, so the host's text needs no terminator. Null or a length below 1 gives
        // an empty text, which makes logging possible before the arguments are checked.
        const std::wstring w = text && length > 0 ? std::wstring(text, static_cast<size_t>(length)) : std::wstring();
        cl.logStart(attrib(1, __func__, __LINE__), "tag: %d, lenght: %d, txt: %s.", tag, length,
                    vexil::utils::makePrintableStr(w).c_str());
        LOCK_AND_CHECK_INIT();
        NEED_BUFFER(text, length);
        // Both ends belong to the range: 69998 is stored in the table, 69999 goes to the session.
        // The factory side takes narrow text, hence the conversion.
        if (tag >= 60001 && tag <= 69998) {
            gSessionFactories.setStrAttrib(tag, vexil::utils::convWideToAnsi(w));
            RET(VEXIL_OK);
        }
        NEED_SESSION(VLOGC(LS_ERR, LC_FUNC, "failed, device not selected."));
        cl.addCodeWithSeverity(VEXIL_CANNOT_SET_PARAMETER, vexil::LS_NOTE);
        // The session receives the host's own pointer and length, not the copy made for the log.
        RET(gpSession->setS(tag, text, length));
    }
    CATCH_ALL
}

short VEXIL_get_max_param(void)
{
    return kMaxParam;
}

// Asks the static table of CVhDevice, so it needs neither a session nor initialisation. It takes
// no lock and does not appear in the call log.
short VEXIL_get_param_type(int tag)
{
    try {
        return vexil::CVhDevice::GetParamType(tag);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Catched exception: Message: %s", e.what());
    } catch (...) {
        VLOG(LS_ERR, "Catched exception");
    }
    // Reached after an exception; the result is a parameter type and has no room for an error
    // code.
    return 2;
}

namespace {

// What VEXIL_get_string needs to know about one id. stringById fills it with brace lists, so the
// order of the fields matters.
struct StringEntry {
    std::string text;
    // Points to a string literal and is used in the trace record, not returned to the host.
    const char* label;
    // False for an unknown id: the host's buffer is then left untouched.
    bool hasText;
    bool isReprcFile; // ids 2 to 5: 43 when no file was found
};

// Newest reprocessable image among the tags; kind from the end of its stem (only id 2 reports it).
std::string latestReprcFile(const std::vector<std::string>& tags, int& kind)
{
    using namespace vexil::utils;
    const std::string dir = VexilIni::getDirImages();
    const std::string path = getLatestFile(dir.c_str(), tags, "tif");
    const std::string stem = filenameStem(path);
    kind = 0;
    // Nothing was found: kind stays 0 and the empty path makes the export answer 43.
    if (path.empty())
        return path;
    // The end of the name decides, without the extension: "a_CEPH.tif" gives 2, "a_PAN.tif" gives
    // 1. A file with none of these endings keeps 0.
    if (stringEndsWith_ci(stem, "PAN") || stringEndsWith_ci(stem, "HOVLAND"))
        kind = 1;
    else if (stringEndsWith_ci(stem, "QUARN") || stringEndsWith_ci(stem, "CEPH"))
        kind = 2;
    else if (stringEndsWith_ci(stem, "INTRA") || stringEndsWith_ci(stem, "DALLOW"))
        kind = 3;
    return path;
}

// Maps an id to its text. The numbers are part of the interface, gaps included: 23, for example,
// falls to the default entry. extra is nonzero for id 2 alone.
StringEntry stringById(int id, int& extra)
{
    extra = 0;
    int kind = 0;
    switch (id) {
    case 1:
    case 31:
    case 32:
    case 33: return {VexilIni::getDirImages(), "imagedir", true, false};
    case 2: {
        // The path goes into a variable first, because kind is known only after the search and has
        // to be copied to extra before the return.
        std::string p = latestReprcFile({"PAN", "HOVLAND", "CEPH", "QUARN", "INTRA", "DALLOW"}, kind);
        extra = kind;
        return {p, "Any reprc image", true, true};
    }
    // kind is filled here too but not passed on: ids 3 to 5 already name the kind of image.
    case 3: return {latestReprcFile({"PAN", "HOVLAND"}, kind), "Pan reprc image", true, true};
    case 4: return {latestReprcFile({"CEPH", "QUARN"}, kind), "Ceph reprc image", true, true};
    case 5: return {latestReprcFile({"INTRA", "DALLOW"}, kind), "Intra reprc image", true, true};
    case 6: return {Env::getPathVexilIni(), "vexil.ini", true, false};
    case 7: return {Env::getPathVexilUiIni(), "vexilui.ini", true, false};
    case 8: return {VexilIni::getPathVexilLog(), "vexil.log", true, false};
    case 9: return {VexilIni::getDirCalibFiles(), "calibration files", true, false};
    case 10: return {Env::getDirModule() + Env::getFilenameModule(), "modulename", true, false};
    case 11: return {VexilIni::getDirConfigFiles(), "config files", true, false};
    case 12: return {Env::getDirRootDataVexil(), "vexil data root", true, false};
    case 13: return {Env::getDirRootData(), "varnholt data root", true, false};
    case 14: return {Env::getDirDefaultLogs(), "default vexil.log", true, false};
    case 15: return {Env::getDirDefaultCalibFiles(), "default calib files dir", true, false};
    case 16: return {Env::getDirDefaultConfig(), "default config files dir", true, false};
    case 17: return {Env::getDirDefaultTemp(), "default temp dir", true, false};
    case 18: return {Env::getDirDefaultImages(), "default images dir", true, false};
    case 19:
        return {Env::getDirDefaultSamples(), "default samples dir, based on default read-only dir.", true, false};
    case 20: return {Env::getDirDefaultRootReadOnly(), "default vexil read-only root", true, false};
    case 21: return {VexilIni::getDirTemp(), "temp dir", true, false};
    case 22: return {VexilIni::getDirRootReadOnly(), "vexil read-only root", true, false};
    case 24: return {VexilIni::getDirSamples(), "samples dir", true, false};
    case 25: return {VexilIni::getDirLogs(), "logs dir", true, false};
    case 26: return {Env::getDirDefaultLogs(), "default logs dir", true, false};
    // An unknown id is no error: the export answers OK and writes 0 to arg.
    default: return {std::string(), "", false, false};
    }
}

} // namespace

short VEXIL_get_string(int stringId, char* buffer, int length, int* arg)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(2, __func__, __LINE__), "stringId: %d.", stringId);
        LOCK_AND_CHECK_INIT();
        int extra = 0;
        const StringEntry e = stringById(stringId, extra);
        short rc = VEXIL_OK;
        if (e.hasText) {
            // A nonzero result means the text did not fit.
            const int cut = vexil::utils::cpyStr(e.text, buffer, length);
            // A missing file is reported ahead of a short buffer.
            if (e.isReprcFile && e.text.empty())
                rc = VEXIL_NOT_AVAILABLE;
            else if (cut != 0)
                rc = VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
        }
        // Written on failure as well, so the host can learn the kind of image even if the path was
        // cut.
        if (arg)
            *arg = extra;
        // The buffer is logged on success alone, when it holds the complete text, and at most 260
        // characters of it are shown.
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, err: %s.", errStr(rc));
        else if (e.hasText && arg)
            VLOGC(LS_TRACE, LC_FUNC, "%s = %.260s, arg = %d.", e.label, buffer, extra);
        else if (e.hasText)
            VLOGC(LS_TRACE, LC_FUNC, "%s = %.260s.", e.label, buffer);
        RET(rc);
    }
    CATCH_ALL
}

// Takes no lock and makes no init check, so a host can translate the code of a failed
// initialisation.
short VEXIL_get_error_string(short code, char* buffer, int length)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(2, __func__, __LINE__));
        const char* name = vexil::errStrName(code);
        const size_t n = name ? std::strlen(name) : 0;
        // A code without a name is refused before the buffer is looked at.
        if (n == 0)
            RET(VEXIL_BAD_PARAM_VALUE);
        NEED_POINTER(buffer);
        if (length < 1)
            RET(VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
        std::strncpy(buffer, name, static_cast<size_t>(length));
        // strncpy leaves no terminator when the name fills the buffer. A name of 12 characters in
        // a buffer of 12 is cut to 11 and answers 35; a buffer of 13 holds it.
        if (n >= static_cast<size_t>(length)) {
            buffer[length - 1] = 0;
            RET(VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
        }
        RET(VEXIL_OK);
    }
    CATCH_ALL
}

short VEXILVH_get_version(int type, int* major, int* minor, int* patch, int* build, int* sixth)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        // The five pointers must be given, whatever the type; on this path nothing has been
        // written yet.
        if (!major || !minor || !patch || !build || !sixth)
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        if (type == 1) {
            const vexil::VexilVersion& v = Env::getVexilVersion();
            *major = v.major;
            *minor = v.minor;
            *patch = v.patch;
            *build = v.build;
            RET(VEXIL_OK);
        }
        if ((type >= 11 && type <= 14) || type == 21 || (type >= 31 && type <= 35)) {
            *major = 1;
            *minor = 0;
            *patch = 0;
            *build = 0;
            RET(VEXIL_OK);
        }
        RET(VEXIL_INVALID_PARAMETER_VALUE);
    }
    CATCH_ALL
}

// Works before initialisation, with no lock and no call log. Null outputs are skipped one by one,
// and so are null fields inside info.
short VEXIL_get_version_git(int* major, int* minor, int* patch, int* build, int* sub, VersionGitInfo* info)
{
    try {
        const vexil::VexilVersion v = Env::getVexilVersion();
        if (major)
            *major = v.major;
        if (minor)
            *minor = v.minor;
        if (patch)
            *patch = v.patch;
        if (build)
            *build = v.build;
        if (sub)
            *sub = v.sub;
        short rc = VEXIL_OK;
        if (info) {
            // A short buffer sets the result to 35 but does not stop the rest: the remaining
            // fields are still filled. rc is captured by reference for that reason.
            auto put = [&rc](char* buf, int len, const std::string& text) {
                if (buf && setBuffer(buf, len, text) != VEXIL_OK)
                    rc = VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
            };
            auto putTime = [](int* t, const vexil::ModuleVer::TimeStamp& ts) {
                if (!t)
                    return;
                // The host's array must have room for six values, from the year down to the
                // second.
                const int vals[6] = {ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second};
                std::copy(vals, vals + 6, t);
            };
            put(info->commit, info->commitLen, v.commit);
            put(info->branch, info->branchLen, v.branch);
            put(info->buildHost, info->buildHostLen, v.buildHost);
            putTime(info->commitTime, v.commitTime);
            putTime(info->buildTime, v.buildTime);
        }
        return rc;
    } catch (...) {
        return VEXIL_OPERATION_FAILED;
    }
}

// Encodes a text and returns it as hexadecimal digits. outLen works in both directions: the host
// puts in the capacity of out and gets back the number of characters written. No terminator is
// added.
short VEXIL_pn(int mode, const char* text, int textLen, char* out, int* outLen)
{
    // Counted per call, refused ones included. The atomic increment gives overlapping calls
    // different values.
    const uint32_t counter = ++gPnCounter;
    try {
        // Tested before the other arguments, so an unsupported mode answers 43 even with null
        // pointers.
        if (mode != 1)
            return VEXIL_NOT_AVAILABLE;
        if (!text || !out || textLen < 1 || !outLen || *outLen < 1)
            return VEXIL_BAD_PARAM_VALUE;
        // The time alone would repeat within a second; the counter makes two calls in the same
        // second use different seeds. The unsigned sum may wrap without harm.
        const auto seed = static_cast<uint32_t>(counter + static_cast<uint32_t>(std::time(nullptr)));
        const vexil::xray::orvex::DossierEncoding enc(seed);
        const std::string hex =
            vexil::utils::binToHex(enc.encrypt(std::string(text, static_cast<size_t>(textLen))), false);
        const size_t cap = static_cast<size_t>(*outLen);
        // Each encoded byte takes two characters. With 40 digits and room for 32, the first 32 are
        // copied, *outLen becomes 32 and the answer is 35.
        const size_t n = std::min(hex.size(), cap);
        std::memcpy(out, hex.data(), n);
        *outLen = static_cast<int>(n);
        return hex.size() > cap ? VEXIL_BUFFER_TOO_SMALL_STRINGDATA : VEXIL_OK;
    } catch (...) {
        // Tells the host that nothing in out is valid after an exception.
        if (outLen)
            *outLen = 0;
        return VEXIL_OPERATION_FAILED;
    }
}

// ---- Service calls ----

short VEXIL_reprocess_image(const char* rawFileName, const char* processedFileName, short* value, short format)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "rawFileName: %s, processedFileName: %s, format: %d.",
                    printable(rawFileName).c_str(), printable(processedFileName).c_str(), format);
        LOCK_AND_CHECK_INIT();
        NEED_POINTER(rawFileName);
        NEED_POINTER(processedFileName);
        VLOG(LS_INFO, "vexil version: %s", versionLabel().c_str());
        // Reads the settings again before the session is built from them.
        VexilIni::refresh();
        // Reprocessing runs in a session of its own, so the selected device is given up even if no
        // reprocessor is found afterwards.
        const short un = unselectSession();
        if (un != VEXIL_OK) {
            VLOGC(LS_ERR, LC_FUNC, "Failed to unselect current session, err: %s.", errStr(un));
            RET(un);
        }
        const std::string raw = rawFileName;
        // The new session becomes the current one and stays so after the call, which lets the
        // image exports work on its result. The next unselect ends it.
        gpSession = gSessionFactories.makeReprcSession(raw);
        int v = 0;
        short rc;
        if (!gpSession) {
            rc = VEXIL_DEVICE_NOT_SELECTED;
            VLOGC(LS_ERR, LC_FUNC, "Failed to determine reprocessor for input file given, err: %s.", errStr(rc));
        } else {
            // The destructor clears the flag even when preprocess throws; left set, it would make
            // later polls that meet a busy mutex answer 43 for no reason. Both changes happen
            // while the module mutex is held.
            struct Busy {
                Busy() { gReprocessing = true; }
                ~Busy() { gReprocessing = false; }
            } busy;
            rc = gpSession->preprocess(raw.c_str(), processedFileName, format, 100, v);
            if (rc != VEXIL_OK)
                VLOGC(LS_ERR, LC_FUNC, "failed, err: %s.", errStr(rc));
        }
        // Written in the failure cases too, where it is 0 unless the session has set it.
        if (value)
            *value = toShort(v);
        RET(rc);
    }
    CATCH_ALL
}

// Upgrades a device in two calls: step 1 makes the upgrade session, step 2 starts the upload in
// it. Address and file must be given both times. The session stays current after step 2 until
// something unselects it.
short VEXILVH_upd_software(int step, const char* address, const char* fileName, DeviceInfo info)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        // No session and none to be had: 38 before the argument check, as for the session exports. Step 2
        // needs the current session; step 1 cannot make one without address and file.
        if (!gpSession && step == 2) {
            VLOG(LS_ERR, "Upgrade session not active.");
            RET(VEXIL_DEVICE_NOT_SELECTED);
        }
        // Caught early so that the host gets 38; NEED_POINTER below would answer 39 for the same
        // nulls.
        if (!gpSession && step == 1 && (!address || !fileName)) {
            VLOG(LS_ERR, "Failed to make an upgrade session.");
            RET(VEXIL_DEVICE_NOT_SELECTED);
        }
        NEED_POINTER(address);
        NEED_POINTER(fileName);
        const std::string addr = address;
        const std::string file = fileName;
        if (step == 1) {
            // The existing session is not ended for the host: it has to unselect the device itself
            // before upgrading.
            if (gpSession) {
                VLOG(LS_ERR, "Cannot start upgrade while there is an active session.");
                RET(VEXIL_BAD_MODE);
            }
            gpSession = gSessionFactories.makeUpgradeSession(info, addr, 1, file);
            if (!gpSession) {
                VLOG(LS_ERR, "Failed to make an upgrade session.");
                RET(VEXIL_DEVICE_NOT_SELECTED);
            }
            RET(VEXIL_OK);
        }
        if (step == 2) {
            if (!gpSession) {
                VLOG(LS_ERR, "Upgrade session not active.");
                RET(VEXIL_DEVICE_NOT_SELECTED);
            }
            // The upload uses the session's own target; the address of this call appears only in
            // the error record.
            const short rc = gpSession->uploadFile(file.c_str(), 0);
            if (rc != VEXIL_OK)
                VLOG(LS_INFO, "Failed to start to upgrade, addr %s, file: %s, err: %s.", printable(address).c_str(),
                     printable(fileName).c_str(), errStr(rc));
            RET(rc);
        }
        // Other step numbers get here when both pointers are given; with a null pointer the check
        // above has already answered.
        VLOG(LS_ERR, "Unexpected arg given: %d.", step);
        RET(VEXIL_INVALID_PARAMETER_VALUE);
    }
    CATCH_ALL
}

// Works on the image passed in and needs no selected device. Zyrex4Calibrator gets true here,
// while the ceph variant below passes false.
short VEXILVH_calibrate_pan(CalibrationImage* image, unsigned short* pixels, const char* calFileName,
                            DeviceInfo info)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        if (info.sensorType != 2)
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        NEED_POINTER(image);
        NEED_POINTER(pixels);
        NEED_POINTER(calFileName);
        vexil::sensor::calibration::Zyrex4Calibrator cal(true);
        // No offset is supplied for this kind of sensor, and initialize has to run before the file
        // is created.
        cal.initialize(info, *image, nullptr);
        RET(static_cast<short>(cal.createCalibFile(*image, pixels, calFileName, true)));
    }
    CATCH_ALL
}

// In mode 1 the host supplies the sensor offset; in mode 0 the calibrator works it out and the
// result goes back through the same structure.
short VEXILVH_calibrate_ceph(int mode, CalibrationImage* image, unsigned short* pixels, CephOffsetParam* offset,
                             const char* calFileName, DeviceInfo info)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        // The offset is read before the other arguments are checked; the library keeps yLowTop as an
        // integer.
        NEED_POINTER(offset);
        const int x = offset->x;
        const int y = offset->y;
        // The fraction is dropped: 12.7 becomes 12 and returns to the host as 12.0 at the end.
        const int yLowTop = static_cast<int>(offset->yLowTop);
        if ((mode != 0 && mode != 1) || info.sensorType != 2) {
            VLOG(LS_ERR, "VEXILVH_calibrate_ceph called with invalid arguments");
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        }
        NEED_POINTER(image);
        NEED_POINTER(pixels);
        NEED_POINTER(calFileName);
        using vexil::sensor::calibration::CephSensorOffset;
        CephSensorOffset local{x, y, yLowTop};
        vexil::sensor::calibration::Zyrex4Calibrator cal(false);
        // The null pointer in mode 0 shows the calibrator that no offset is known yet.
        cal.initialize(info, *image, mode == 1 ? &local : nullptr);
        const short rc = static_cast<short>(cal.createCalibFile(*image, pixels, calFileName, true));
        // Asked for after createCalibFile, regardless of whether that succeeded.
        if (mode == 0)
            cal.getCalculatedOffset(&local);
        // Written back in both modes and before the code is returned, so offset is also updated
        // after a failure.
        offset->x = local.x;
        offset->y = local.y;
        offset->yLowTop = static_cast<float>(local.yLowTop);
        RET(rc);
    }
    CATCH_ALL
}

short VEXILVH_analyze_image(int mode, CalibrationImage* image, unsigned short* pixels, const char* fileName)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        // 0 is the one mode there is; others are refused before the pointers are checked.
        if (mode != 0)
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        NEED_POINTER(image);
        NEED_POINTER(pixels);
        NEED_POINTER(fileName);
        RET(vexil::sensor::calibration::CalibrationTools::printStatuspixelsToFile(image, pixels, fileName));
    }
    CATCH_ALL
}

// Builds the name by sensor type: type 2 uses pan and the operating mode, type 3 uses calFileType
// and the serial number. Arguments meant for the other type are ignored.
short VEXILVH_get_cal_filename(int calFileType, int pan, char* buffer, int length, DeviceInfo info)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_POINTER(buffer);
        // Recorded but not refused: for sensor type 2 any mode other than 1 is then treated like
        // 2.
        if (info.opMode != 1 && info.opMode != 2)
            VLOG(LS_ERR, "Invalid opmode: %d.", info.opMode);
        if (info.sensorType == 2)
            RET(vexil::sensor::calibration::CalibrationTools::getDefaultCalFilename(info, pan, info.opMode == 1, buffer,
                                                                                   length));
        if (info.sensorType == 3) {
            // The serial field may lack a terminator, so at most 31 characters are read from it.
            const std::string sn(info.serial, strnlen(info.serial, 31));
            const std::string dir = VexilIni::getDirCalibFiles();
            // Only a serial that names files inside the directory is taken.
            if (sn.empty() || dir.empty() || !vexil::sensor::quarn::isValidSerialNo(sn)) {
                VLOG(LS_ERR, "Invalid arg: sn: %s, path: %s.", vexil::utils::makePrintableStr(sn).c_str(),
                     dir.c_str());
                RET(VEXIL_INVALID_PARAMETER_VALUE);
            }
            using vexil::sensor::quarn::Quarn;
            std::string name;
            switch (calFileType) {
            case 1: name = Quarn::makeBadMapFilename(dir.c_str(), sn); break;
            case 2: name = Quarn::makeFlatMapFilename(dir.c_str(), sn); break;
            case 3: name = Quarn::makeOffsetMapFilename(dir.c_str(), sn); break;
            default: VLOG(LS_ERR, "Unexpected calfiletype: %d.", calFileType); RET(VEXIL_INVALID_PARAMETER_VALUE);
            }
            // The terminator needs a place as well: a name of 20 characters is refused for length
            // 20 and fits in 21. Comparing as signed 64-bit numbers also refuses a negative
            // length.
            if (static_cast<long long>(name.size()) >= length) {
                VLOG(LS_ERR, "Target buffer too short: %d < %d.", length, static_cast<int>(name.size()));
                RET(VEXIL_INVALID_PARAMETER_VALUE);
            }
            // The extra byte copies the terminator along with the name.
            std::memcpy(buffer, name.c_str(), name.size() + 1);
            RET(VEXIL_OK);
        }
        VLOG(LS_ERR, "Unexpected sensorType: %d.", info.sensorType);
        RET(VEXIL_INVALID_PARAMETER_VALUE);
    }
    CATCH_ALL
}

// Works on files alone, so it takes no module lock and runs before initialisation. The first
// argument has no name and is not used.
short VEXILVH_filter_logfile(int, const char* logFile, const char* filteredFile, int severity, int showMask,
                             int hideMask)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        // A severity outside 1 to 9 becomes 0, the level of the banners.
        const short rc =
            LogFile::filter(logFile, filteredFile, vexil::getLogSeverity(severity), showMask, hideMask);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "vexil.log file filtering returned ec: %s.", errStr(rc));
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_Hovland_done(void)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        // Without a device there is nothing to finish, so 38 is logged as a note. This must
        // precede the session check, which may leave the function.
        cl.addCodeWithSeverity(VEXIL_DEVICE_NOT_SELECTED, vexil::LS_NOTE);
        NEED_SESSION(NO_RECORD);
        const short rc = gpSession->hovlandDone();
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "Hovland Done failed, err: %s.", errStr(rc));
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_Hovland_layer(int index)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__), "Index: %d.", index);
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        // The index is not checked here; judging it is left to the session.
        RET(gpSession->hovlandLayer(index));
    }
    CATCH_ALL
}

short VEXIL_Hovland_min_max_layers(int* min, int* max)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(NO_RECORD);
        // The session takes both values by reference, so null has to be refused before they are
        // dereferenced below.
        if (!min || !max) {
            cl.logReturn("Parameter null: min: %lu, max: %lu.", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(min)),
                         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(max)));
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        }
        // Both codes can turn up in normal operation, so they are logged below error level.
        cl.addCodeWithSeverity(VEXIL_NOT_AVAILABLE, vexil::LS_NOTE);
        cl.addCodeWithSeverity(VEXIL_GRAB_DONE, vexil::LS_TRACE);
        const short rc = gpSession->hovlandMinMaxLayers(*min, *max);
        // The limits are logged on success alone, when the session vouches for them.
        if (rc == VEXIL_OK)
            cl.logReturn("min: %d, max: %d.", *min, *max);
        RET(rc);
    }
    CATCH_ALL
}

short VEXIL_Hovland_getAFStatus(int* status)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(ERR_NOT_SELECTED);
        // Checked by hand instead of NEED_POINTER, with the same code but a shorter record.
        if (!status) {
            VLOGC(LS_ERR, LC_FUNC, "failed, parameter is null.");
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        }
        cl.addCodeWithSeverity(VEXIL_NOT_AVAILABLE, vexil::LS_NOTE);
        RET(gpSession->hovlandGetAFStatus(*status));
    }
    CATCH_ALL
}

short VEXIL_Hovland_getAFImage(void)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(NO_RECORD);
        // The severity is set before the call, so it is in place when RET settles the code.
        cl.addCodeWithSeverity(VEXIL_NOT_AVAILABLE, vexil::LS_NOTE);
        RET(gpSession->hovlandGetAFImage());
    }
    CATCH_ALL
}

short VEXIL_Hovland_getTopographyInfo(int* width, int* height)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(NO_RECORD);
        // Refused without a separate record. Both values are dereferenced in the next statement.
        if (!width || !height)
            RET(VEXIL_INVALID_PARAMETER_VALUE);
        RET(gpSession->hovlandGetTopographyInfo(*width, *height));
    }
    CATCH_ALL
}

short VEXIL_Hovland_getTopography(double* buffer, int width, int height)
{
    CallLogger cl(callLoggerConfig());
    try {
        cl.logStart(attrib(1, __func__, __LINE__));
        LOCK_AND_CHECK_INIT();
        NEED_SESSION(NO_RECORD);
        NEED_POINTER(buffer);
        // There is no separate buffer length: the host must provide room for the width and height
        // it passes in.
        RET(gpSession->hovlandGetTopography(buffer, width, height));
    }
    CATCH_ALL
}

short VEXILVH_remove_bads_and_interpolate(const char* srcFile, const char* gainFile, const char* dstFile, int x,
                                          int y, int w, int h, const int* cols, int nCols, const int* rows, int nRows)
{
    // A service call on files: no module lock, no call log, no initialisation needed.
    try {
        // A null list is accepted when its count is 0. Null with a negative count gets past this
        // test and is stopped by the next one.
        if (!srcFile || !gainFile || !dstFile || (!cols && nCols > 0) || (!rows && nRows > 0)) {
            VLOG(LS_ERR, "Bad-line interpolation: null parameter.");
            return VEXIL_INVALID_PARAMETER_VALUE;
        }
        // A negative count would make the end pointer of the copy below lie before its start.
        if (nCols < 0 || nRows < 0) {
            VLOG(LS_ERR, "Bad-line interpolation: negative count: %d, %d.", nCols, nRows);
            return VEXIL_INVALID_PARAMETER_VALUE;
        }
        // The lists are copied and then moved into the call, so the host's arrays are not referred
        // to after this point.
        vexil::sensor::dallow::Lines lines;
        if (nCols > 0)
            lines.cols.assign(cols, cols + nCols);
        if (nRows > 0)
            lines.rows.assign(rows, rows + nRows);
        return vexil::sensor::dallow::interpolateFromFile(srcFile, gainFile, dstFile, std::move(lines),
                                                          imgt::Rect(x, y, w, h));
    } catch (const std::bad_alloc&) {
        // Shortage of memory has its own code here, whereas exports that end in CATCH_ALL report
        // it as 101 like other exceptions.
        return VEXIL_OUT_OF_MEMORY;
    } catch (...) {
        return VEXIL_OPERATION_FAILED;
    }
}
