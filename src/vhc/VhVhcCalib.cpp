// Calibration data of the sensor behind the control box: the metadata and gain map from the sensor's
// flash, the dark frame averaged on the PC, their files in the calibration folder, and loading them
// before the first calibrated image of a sensor is corrected.
#include "vhc/VhVhc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "rwini/iniTyped.h"
#include "utils/fileUtils.h"
#include "vhc/VhVhcInternal.h"
#include "vhc/VhcComm.h"
#include "vhc/calibFiles.h"

namespace vexil::vhc {

namespace {

constexpr const char* kSection = "DALLOW";
// Room for the box's metadata text (at most 960 bytes over the line protocol).
constexpr unsigned kMetaTextSize = 1025;
// Each try in pollSensorChanged starts with a one-second pause, so five tries give the box about
// five seconds plus the time of the queries.
constexpr int kStatusTries = 5;
// generateDark divides the sum of the frames by shifting right two bits, so this count and that
// shift have to change together.
constexpr int kDarkFrames = 4;
// Counted without the terminating zero: the name arrays filled in makeCalibFileNames need 256
// bytes for the longest accepted path.
constexpr std::size_t kMaxPath = 255;

struct FileCloser {
    // std::unique_ptr does not call its deleter for a null pointer, so fclose is not reached when
    // the open failed.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A null or empty path gives an empty pointer, the same result as a failed open.
// makeCalibFileNames leaves an empty name for a path that is too long, so such a file simply
// counts as missing.
FilePtr openForReading(const char* path)
{
    return FilePtr(path && *path ? vexil::utils::openRegularFile(path, "rb") : nullptr);
}

void removeFile(const char* path)
{
    // The result of unlink is ignored: a file that is already gone is as good as one removed here.
    if (path && *path)
        ::unlink(path);
}

// The whole file through a temporary beside it: a failed write leaves any old file as it was.
bool writeCalibFile(const char* path, const std::string& bytes, const char* what)
{
    VLOG(LS_INFO, "file \"%s\" (%s)", path, what);
    if (!path || !*path || utils::writeWholeFile(path, bytes) != 0) {
        VLOG(LS_ERR, "ERROR: Can't open the calibration file \"%s\"", path ? path : "");
        return false;
    }
    return true;
}

// The template with its "%d" (the last one: the folder's name may hold one too) replaced by the
// serial number. The folder's text is never used as a format.
std::string formatCalPath(const std::string& tmpl, int serial)
{
    // With serial 1234, "/data/%d/dark_%d.raw" becomes "/data/%d/dark_1234.raw": only the last
    // placeholder is replaced, and at + 2 skips its two characters.
    const std::size_t at = tmpl.rfind("%d");
    // Without a placeholder the template is the path itself, so the name is then the same for
    // every serial number.
    if (at == std::string::npos)
        return tmpl;
    return tmpl.substr(0, at) + std::to_string(serial) + tmpl.substr(at + 2);
}

// After a new calibration the box reports "sensor changed" (state 0) once it is ready again.
bool pollSensorChanged(VhcComm* comm, const char* who)
{
    VLOG(LS_TRACE, "VHC %s - check status:", who);
    for (int i = 0; i < kStatusTries; ++i) {
        // An interrupted pause ends the polling as a failure, so a stop does not have to wait for
        // the remaining tries.
        if (!sleepMs(1000))
            return false;
        // The start value differs from 0, so a state that was never filled in cannot pass for
        // "sensor changed".
        int state = -1;
        if (!comm || comm->getStatus(state) != VEXIL_OK) {
            VLOG(LS_TRACE, "VHC COMM_ERROR in %s - getStatus", who);
            return false;
        }
        if (state == 0) {
            VLOG(LS_TRACE, "VHC %s - getStatus - SENSOR_CHANGED (OK to continue)", who);
            return true;
        }
        // Any other state only costs one try, whereas a failed query above ends the polling at
        // once.
        VLOG(LS_TRACE, "VHC %s - getStatus - not OK", who);
    }
    VLOG(LS_INFO, "VHC sensor not ready for grabbing");
    return false;
}

// [DALLOW] ExposureTime of vexil.ini for the sensor's FPGA version, written through a temporary
// beside the file. A file the caller could not write is left alone.
bool setExposureTimeInIni(int value)
{
    // Every failure in this block is thrown, so the one handler below logs it and turns it into
    // false. generateDark then gives up before it has interrupted the box.
    try {
        const std::string path = VexilIni::getPathVexilIni();
        rwini::IniTyped<char> doc(rwini::CaseInsensitive);
        rwini::Rc rc = doc.load(path);
        // Saving what did not load would replace the configuration with one key.
        if (rc < 0)
            throw std::runtime_error(std::string("cannot load ") + path + ": " + rwini::toStr(rc));
        // Replacing a file through a temporary depends on write permission for the folder, not for
        // the file, so a read-only vexil.ini could otherwise be replaced. AT_EACCESS makes the
        // test use the effective user and group, the ones that count for real file access.
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            throw std::runtime_error(path + ": " + std::generic_category().message(errno));
        rc = doc.set(kSection, "ExposureTime", value);
        if (rc < 0)
            throw std::runtime_error(rwini::toStr(rc));
        rc = doc.save(path);
        if (rc < 0)
            throw std::runtime_error(std::string("cannot save ") + path + ": " + rwini::toStr(rc));
        VLOG(LS_INFO, "vexil.ini: [DALLOW] ExposureTime set to %d.", value);
        return true;
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Vexil.ini write err, exception: %s.", e.what());
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Dark file age

namespace detail {

// Decides whether the dark frame has to be taken again. The current time is a parameter, so the
// result depends only on the arguments, the settings and the file's modification time. A file
// whose date cannot be read counts as too old, which sends readDarkFrame to generateDark.
bool darkFileIs2Old(const char* path, bool hdS12, std::time_t now)
{
    // Without a setting, the HD S12 limit is 0, which switches ageing off, while the other sensors
    // get 60 days.
    int days = hdS12 ? VexilIni::getInt(kSection, "DarkWearOutHD_S12", 0)
                     : VexilIni::getInt(kSection, "DarkWearOut", 60);
    // This returns before the file is looked at, so even a missing file is "not too old" here.
    // readDarkFrame notices it when the open fails.
    if (days == 0) {
        VLOG(LS_INFO, "Dark wear out time disabled.");
        return false;
    }
    if (days < 0) {
        VLOG(LS_ERR, "The number days when dark file wears out has been set negative: %d", days);
        VLOG(LS_INFO, "Using 60 days to wear out the dark file");
        days = 60;
    }
    VLOG(LS_INFO, "The dark file wears out in %d days", days);
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) {
        VLOG(LS_INFO, "Cannot read the file date");
        return true;
    }
    std::tm file {};
    std::tm today {};
    const std::time_t mtime = st.st_mtime;
    // Both times are converted to UTC, so the age does not shift with the PC's time zone or
    // daylight saving time.
    if (!::gmtime_r(&mtime, &file) || !::gmtime_r(&now, &today)) {
        VLOG(LS_INFO, "Cannot read the file date");
        return true;
    }
    VLOG(LS_INFO, "File path %s", path);
    // struct tm counts months from 0 and years from 1900, hence the two corrections.
    VLOG(LS_INFO, "File date: %d/%d/%d", file.tm_mday, file.tm_mon + 1, file.tm_year + 1900);
    const int age = calib::ageInDays(file, today);
    VLOG(LS_INFO, "The dark file was %d days old", age);
    // The limit itself is still accepted: with 60 days, a file aged 60 is kept and one aged 61 is
    // replaced.
    if (age <= days)
        return false;
    VLOG(LS_INFO, "The dark file is too old: a new one will replace it");
    return true;
}

} // namespace detail

bool darkFileIs2Old(const char* path, bool hdS12)
{
    return detail::darkFileIs2Old(path, hdS12, std::time(nullptr));
}

// ---------------------------------------------------------------------------------------------------------
// Files of the current sensor

void CVhVhc::makeCalibFileNames()
{
    // The serial is read once, so the three names belong to the same sensor even if mSensorSerial
    // changes meanwhile.
    const int serial = mSensorSerial;
    auto put = [serial](char* dst, const std::string& tmpl) {
        const std::string path = formatCalPath(tmpl, serial);
        // A path that does not fit is dropped whole rather than cut, since a shortened name could
        // point to another file. The empty name then makes later opens and writes fail cleanly.
        if (path.size() > kMaxPath) {
            VLOG(LS_ERR, "Calibration file path too long: %s", path.c_str());
            dst[0] = '\0';
            return;
        }
        std::memcpy(dst, path.c_str(), path.size() + 1);
    };
    put(mCalFile, mCalFileTemplate);
    put(mMetaFile, mMetaFileTemplate);
    put(mDarkFile, mDarkFileTemplate);
}

// Returns a reference into the table, so changes by the caller, such as the calibrated size set in
// loadCalibrationFiles, stay in the entry. An index outside the table falls back to entry 0.
ModeEntry& CVhVhc::modeEntry()
{
    const int i = selectedModeIndex();
    return m_modeTable[i >= 0 && i < MAX_MODES ? i : 0];
}

// Makes sure that the image buffers hold at least n words, and sets them up anew only if one is
// absent or they are too small. A size of 0 gives false, though initImageBuffers still runs in
// that case.
bool CVhVhc::haveImageBuffers(std::size_t n)
{
    if (n > 0 && m_pImage && m_pWorkBuf && m_pRawImage && mImageBufferWords >= n)
        return true;
    return initImageBuffers() && mImageBufferWords >= n && n > 0;
}

// ---------------------------------------------------------------------------------------------------------
// loadCalibration

bool CVhVhc::loadCalibration()
{
    ++mLoadCalibrationCount;
    VLOG(LS_INFO, "***CVhVhc::loadCalibration***");
    bool present = false;
    // DisableCalFileFromDisk counts only for the first call. It leaves present false, so the
    // calibration is downloaded from the flash once, and later calls use the files written then.
    // Otherwise the file is opened just to see that it exists; the temporary pointer closes it
    // again at once.
    if (mLoadCalibrationCount == 1 && VexilIni::getBool(kSection, "DisableCalFileFromDisk", false))
        VLOG(LS_INFO, "DISABLED calibration file loading from disk.");
    else
        present = openForReading(mCalFile) != nullptr;

    if (!present)
        VLOG(LS_INFO, "Starting calibration, did not find the calibration file: \"%s\"", mCalFile);
    return loadCalibrationFiles(present);
}

// Downloads the calibration first if the gain file is not present, then reads the three files into
// memory. False means that at least one part is missing, and the sensor is not marked as
// calibrated.
bool CVhVhc::loadCalibrationFiles(bool present)
{
    if (!present) {
        if (mFlashCalNumber <= 1) {
            VLOG(LS_ERR, "VHC: the sensor has no calibration data in its flash.");
            return false;
        }
        if (!readGainMapFromFLASHAndDefineDark())
            return false;
    }
    // The order matters: the metadata sets mRawWidth and mRawHeight, from which the other two work
    // out how many words to read. The first failure skips the rest.
    if (!readCalibMetaData() || !readGainMapAndBadPixelMap() || !readDarkFrame())
        return false;

    // Recorded only after all three parts were read, so a partial load does not make the sensor
    // count as calibrated.
    mCalibratedSerial = mSensorSerial.load();
    ModeEntry& m = modeEntry();
    m.nCalWidth = static_cast<int16_t>(mRawWidth);
    m.nCalHeight = static_cast<int16_t>(mRawHeight);
    if (mComm) {
        // Asked for the box's sake; the answer is not used.
        unsigned char type = 0;
        short width = 0;
        short height = 0;
        char text[kMetaTextSize] = {};
        mComm->getSensorParams(&type, &width, &height, text, sizeof text);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// readGainMapFromFLASHAndDefineDark

bool CVhVhc::readGainMapFromFLASHAndDefineDark()
{
    VLOG(LS_INFO, "***CVhVhc::readGainMapFromFLASHAndDefineDark***");
    // The calibration runs on the poll thread: nested grabs must not wait for it.
    mPollThreadAlive = 0;
    // Back to the state of the calibrated capture that asked for the calibration.
    auto restore = [this] {
        m_bCalibrationOn = 1;
        mDarkImage = false;
        mPollThreadAlive = 1;
        mCalibrationRunning = 0;
    };
    // Link and file failures leave the capture running for the poll thread to report.
    auto failRunning = [&] {
        restore();
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mRunning = true;
        return false;
    };
    // Unlike failRunning, this leaves mRunning and mDeviceStatus as they are, so a capture that
    // was stopped stays stopped.
    auto canceled = [&](const char* text) {
        VLOG(LS_INFO, "%s", text);
        restore();
        return false;
    };
    static const char* const kCanceled = "VHC: Imaging canceled during load calibration.";
    static const char* const kCancelled = "VHC: Imaging cancelled during load calibration.";

    if (!mComm || mComm->breakImaging() != VEXIL_OK) {
        VLOG(LS_ERR, "VHC COMM_ERROR in breakImaging");
        m_bCalibrationOn = 1;
        mDarkImage = false;
        mPollThreadAlive = 1;
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mRunning = true;
        return false;
    }
    // The pauses end at once when the device is stopped.
    std::optional<StopScope> scope;
    // A stop request already set up by a caller stays in force; mStop is used only when there is
    // none. The optional keeps the scope alive until the function returns.
    if (!currentStopRequest())
        scope.emplace(mStop);
    // The result is not needed here, because the check a few lines down asks for the stop itself.
    sleepMs(1000);
    mCalibrationRunning = 1;
    if (!mRunning || stopRequested())
        return canceled(kCanceled);

    // Kept for the whole download, so that a sensor exchanged meanwhile is noticed before its
    // predecessor's files are used.
    const int serial = mSensorSerial;
    char text[kMetaTextSize] = {};
    if (mComm->getMetaCal(text, sizeof text) != VEXIL_OK) {
        VLOG(LS_ERR, "VHC COMM_ERROR in getMetaCal");
        return failRunning();
    }
    text[sizeof text - 1] = '\0';
    VLOG(LS_TRACE, "%s", text);
    if (!writeCalibFile(mMetaFile, calib::metaCalToFileText(text), "meta"))
        return failRunning();

    if (!mRunning || stopRequested())
        return canceled(kCanceled);
    const ModeEntry& m = modeEntry();
    // Sizes that are not positive become 0, which haveImageBuffers refuses. Widening before the
    // multiplication keeps the product from overflowing an int.
    const std::size_t n = static_cast<std::size_t>(m.nRawWidth > 0 ? m.nRawWidth : 0) *
                          static_cast<std::size_t>(m.nRawHeight > 0 ? m.nRawHeight : 0);
    if (!haveImageBuffers(n)) {
        restore();
        return false;
    }
    if (mComm->getGainMap(m_pImage, static_cast<unsigned>(n)) != VEXIL_OK) {
        VLOG(LS_ERR, "VHC COMM_ERROR in getGainMap");
        return failRunning();
    }
    VLOG(LS_TRACE, "VHC: getGainMap sent");

    const int protocol = mComm->whichProtocol();
    if (protocol == 32 || protocol == 64) {
        // The map comes over the data channel, received by the data-server thread.
        mServerInitState = 2;
        // The state is set to 2 before the thread starts, so that whatever the thread reports is
        // not overwritten. The loop below waits for it to leave 2: 1 is handled as a failed start,
        // and 3 leads to the second wait.
        startServerThread();
        while (mServerInitState == 2 && mRunning && sleepMs(100)) {
        }
        // A failed start ends the capture, in contrast to failRunning, which keeps it going.
        if (mServerInitState == 1) {
            mDeviceStatus = VEXIL_TRANSFER_ERROR;
            mRunning = false;
            mServerRunning = false;
            restore();
            return false;
        }
        VLOG(LS_TRACE, "VHC Socket: Connect sent");
        if (!mRunning || stopRequested())
            return canceled(kCanceled);
        // From here the wait is for the state to leave 3; a change to 1 is again a failure.
        mTransferPermitted = 1;
        while (mServerInitState == 3 && mRunning && sleepMs(50)) {
        }
        if (mServerInitState == 1) {
            VLOG(LS_ERR, "VHC: Socket Startup Error 2");
            mRunning = false;
            mServerRunning = false;
            sleepMs(999);
            restore();
            return false;
        }
        // mTransferState and the map in m_pImage are used only after the thread has ended. An
        // interrupted pause leaves the loop as well.
        while (mServerThreadAlive && sleepMs(900)) {
        }
        if (mTransferState != VEXIL_OK) {
            VLOG(LS_ERR, "VHC: Error loading GainMap from sensor.");
            return failRunning();
        }
        if (!mRunning || stopRequested())
            return canceled(kCancelled);
    }

    // The words go to disk as they came; gain and bad pixels are separated only when
    // readGainMapAndBadPixelMap reads the file back.
    if (!writeCalibFile(mCalFile, calib::wordsToBytes(m_pImage, n), "gain"))
        return failRunning();
    // Both files now describe a sensor that is no longer connected, so they are removed. Clearing
    // mRunning sends the next check to its cancel exit.
    if (mSensorSerial != serial) {
        mRunning = false;
        removeFile(mMetaFile);
        removeFile(mCalFile);
    }
    if (!mRunning || stopRequested())
        return canceled(kCancelled);

    // Passing the remembered serial makes generateDark compare each frame's sensor with the one
    // the gain map came from.
    if (!generateDark(serial)) {
        VLOG(LS_ERR, "VHC: generateDark() failed.");
        restore();
        return false;
    }
    restore();
    mDeviceStatus = VEXIL_GRAB_NOT_READY;
    mRunning = true;
    if (initSensor(0) != 1) {
        VLOG(LS_ERR, "VHC: sensor init after calibration failed.");
        return false;
    }
    return pollSensorChanged(mComm.get(), "readGainMapFromFLASHAndDefineDark");
}

// ---------------------------------------------------------------------------------------------------------
// generateDark

bool CVhVhc::generateDark(int serial)
{
    const ModeEntry& m = modeEntry();
    const std::size_t n = static_cast<std::size_t>(m.nRawWidth > 0 ? m.nRawWidth : 0) *
                          static_cast<std::size_t>(m.nRawHeight > 0 ? m.nRawHeight : 0);
    // Forgets an earlier cancel, so that only one made during this run ends it.
    mCancelRequested = 0;
    // readDarkFrame passes -1 to mean the sensor connected now.
    if (serial == -1)
        serial = mSensorSerial;
    if (n == 0) {
        VLOG(LS_ERR, "VHC: no raw size for the dark frame.");
        return false;
    }
    // 32-bit sums: a frame with values above 12 bits cannot wrap them.
    std::unique_ptr<uint32_t[]> sum(new (std::nothrow) uint32_t[n]);
    if (!sum) {
        VLOG(LS_FATAL, "%s", "");
        return false;
    }
    if (!setExposureTimeInIni(darkExposureTime()))
        return false;

    // Leaves mCalibrationRunning alone; both callers clear it themselves when this function
    // returns false.
    auto shortRestore = [this] {
        m_bCalibrationOn = 1;
        mDarkImage = false;
        mPollThreadAlive = 1;
    };
    // A changed sensor or a cancel: the downloaded calibration is not trusted either.
    auto leave = [&] {
        shortRestore();
        mCalibrationRunning = 0;
        // With the gain file gone, the next loadCalibration starts over from the flash.
        removeFile(mMetaFile);
        removeFile(mCalFile);
        return false;
    };

    VLOG(LS_INFO, "VHC Generate Dark Frame!");
    if (!mComm || mComm->breakImaging() != VEXIL_OK) {
        VLOG(LS_ERR, "VHC COMM ERROR in breakImaging");
        shortRestore();
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mRunning = true;
        return false;
    }
    std::optional<StopScope> scope;
    if (!currentStopRequest())
        scope.emplace(mStop);
    sleepMs(999);

    for (int k = 0; k < kDarkFrames; ++k) {
        VLOG(LS_TRACE, "***grabDark***");
        const short rc = initGrabbing(session::GT_ARG1, true);
        if (rc != VEXIL_OK) {
            // Averaging a frame that never came would write a wrong dark.
            VLOG(LS_ERR, "VHC: dark frame grab failed: %d.", rc);
            shortRestore();
            mCalibrationRunning = 0;
            return false;
        }
        sleepMs(100);
        // The grab counts as finished once mPollThreadAlive is 0. An interrupted pause also ends
        // the wait, and the stop check below catches that before the frame is added.
        while (mPollThreadAlive && sleepMs(100)) {
        }
        // Checked for each frame before it is summed, so that frames of two sensors do not mix in
        // one average.
        if (mSensorSerial != serial) {
            VLOG(LS_ERR, "VHC: Sensor changed during load calibration. %u != %u ?", static_cast<unsigned>(serial),
                 static_cast<unsigned>(mSensorSerial.load()));
            return leave();
        }
        mRunning = false;
        sleepMs(999);
        if (mCancelRequested || stopRequested()) {
            VLOG(LS_INFO, "VHC: Imaging canceled during the calibration download.");
            return leave();
        }
        VLOG(LS_TRACE, "dark grabbed");
        if (!m_pImage || mImageBufferWords < n) {
            VLOG(LS_ERR, "VHC: no dark frame in the frame buffer.");
            shortRestore();
            mCalibrationRunning = 0;
            return false;
        }
        const unsigned short* frame = m_pImage;
        // The first frame is assigned rather than added, because new leaves the sums
        // uninitialized.
        if (k == 0) {
            for (std::size_t i = 0; i < n; ++i)
                sum[i] = frame[i];
        } else {
            for (std::size_t i = 0; i < n; ++i)
                sum[i] += frame[i];
        }
    }
    if (!m_pWorkBuf || mImageBufferWords < n) {
        shortRestore();
        return false;
    }
    // The shift divides by four and drops the remainder: 100 + 101 + 101 + 101 = 403 gives 100.
    // Four frames at 65535 sum to 262140, so the mean still fits 16 bits.
    for (std::size_t i = 0; i < n; ++i)
        m_pWorkBuf[i] = static_cast<unsigned short>(sum[i] >> 2);
    // Last chance to cancel before the dark file is replaced. The downloaded metadata and gain map
    // are kept here, unlike in leave.
    if (mCancelRequested || stopRequested()) {
        VLOG(LS_INFO, "VHC: Imaging canceled during load calibration.");
        shortRestore();
        return false;
    }
    if (!writeCalibFile(mDarkFile, calib::wordsToBytes(m_pWorkBuf, n), "dark")) {
        shortRestore();
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mRunning = true;
        return false;
    }
    // The dark file is already on disk, so a failure here fails the call but leaves the file for a
    // later load.
    if (!initImageBuffers())
        return false;
    VLOG(LS_INFO, "VHC Generate Dark Frame END");
    // On success the capture flags are not restored here; both callers do that right after the
    // call.
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// readDarkFrame

int CVhVhc::darkExposureTime() const { return cameraVersion().getFpgaVer() > 0x5A ? 400 : 0; }

// The second argument selects which of the two age settings applies.
bool CVhVhc::darkFileTooOld() const { return darkFileIs2Old(mDarkFile, detail::isHdNotS0(cameraVersion())); }

// Reads the dark frame into m_pRawImage and computes its mean. A file that is missing or too old
// is first replaced through generateDark, after which the sensor is initialized again and must
// report that it is ready.
bool CVhVhc::readDarkFrame()
{
    VLOG(LS_INFO, "opening dark image..");
    FilePtr f;
    if (!darkFileTooOld())
        f = openForReading(mDarkFile);
    if (!f) {
        VLOG(LS_ERR, "ERROR: Can't open the dark file \"%s\"", mDarkFile);
        mCalibrationRunning = 1;
        // Cleared for the same reason as in readGainMapFromFLASHAndDefineDark, and set again after
        // generateDark whether it succeeded or not.
        mPollThreadAlive = 0;
        const bool generated = generateDark(-1);
        m_bCalibrationOn = 1;
        mDarkImage = false;
        mPollThreadAlive = 1;
        if (!generated) {
            mCalibrationRunning = 0;
            return false;
        }
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mRunning = true;
        if (initSensor(0) != 1) {
            VLOG(LS_ERR, "VHC: sensor init after calibration failed.");
            mCalibrationRunning = 0;
            return false;
        }
        std::optional<StopScope> scope;
        if (!currentStopRequest())
            scope.emplace(mStop);
        if (!pollSensorChanged(mComm.get(), "readDarkFrame")) {
            mCalibrationRunning = 0;
            return false;
        }
        // The new file is opened without another age check, so one call generates a dark frame at
        // most once.
        f = openForReading(mDarkFile);
        if (!f) {
            VLOG(LS_ERR, "ERROR: Can't open the dark file \"%s\"", mDarkFile);
            mCalibrationRunning = 0;
            return false;
        }
    }
    VLOG(LS_INFO, "opened,reading...");
    mCalibrationRunning = 0;
    if (mRawWidth <= 0 || mRawHeight <= 0) {
        VLOG(LS_ERR, "raw width = %d, raw height = %d", mRawWidth, mRawHeight);
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(mRawWidth) * static_cast<std::size_t>(mRawHeight);
    if (!haveImageBuffers(n))
        return false;
    // Reset before reading, so that a short file does not leave the mean of an earlier dark frame
    // behind.
    mDarkMean = 0;
    if (calib::readWords(f.get(), m_pRawImage, n) < n) {
        VLOG(LS_ERR, "ERROR: Can't read the calibration file \"%s\" (dark)", mDarkFile);
        return false;
    }
    mDarkMean = calib::darkMean(m_pRawImage, n);
    VLOG(LS_INFO, "read");
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Metadata and gain map

bool CVhVhc::readCalibMetaData()
{
    VLOG(LS_INFO, "***CVhVhc::readCalibMetaData***");
    mReduceBorders = true;
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    rwini::Rc rc = rwini::FileOpen;
    try {
        rc = doc.load(std::string(mMetaFile));
    } catch (const std::exception&) {
        // An exception becomes an ordinary error code, so the one test below covers both ways of
        // failing.
        rc = rwini::InvalidInput;
    }
    if (rc < 0) {
        VLOG(LS_ERR, "Failed to load dallow metadatafile: %s.", mMetaFile);
        return false;
    }
    const ModeEntry& m = modeEntry();
    const calib::MetaData md = calib::readMetaData(doc, m.nRawWidth, m.nRawHeight);
    mGainAvg = md.gainAvg();
    // The lists are emptied first; otherwise the lines of an earlier calibration would stay among
    // the new ones.
    mLines.rows.clear();
    for (int row : md.rows) {
        VLOG(LS_TRACE, "%s", std::to_string(row).c_str());
        mLines.rows.push_back(row);
    }
    mLines.cols.clear();
    for (int col : md.cols) {
        VLOG(LS_TRACE, "%s", std::to_string(col).c_str());
        mLines.cols.push_back(col);
    }
    mRawWidth = md.rawWidth;
    mRawHeight = md.rawHeight;
    // Tested before md.borders() is used, so mBorders keeps its earlier value when the file's
    // borders enclose no area.
    if (!md.bordersValid()) {
        VLOG(LS_ERR, "ERROR: calibration file borders left %d, top %d, right %d, bottom %d make no area!", md.left,
             md.top, md.right, md.bottom);
        return false;
    }
    mBorders = md.borders();
    mStripeCorrection = md.stripeCorrection;
    VLOG(LS_INFO, "raw_width = %d, raw_height = %d, borders: %smGainAvg = %d, StripeCorrection=%d", mRawWidth,
         mRawHeight, mBorders.toStr().c_str(), mGainAvg, mStripeCorrection ? 1 : 0);
    // The gain map and dark frame are read with the size from the file, while the download used
    // the size of the mode entry. Metadata with any other size therefore does not belong to this
    // sensor mode.
    if (mRawWidth != m.nRawWidth || mRawHeight != m.nRawHeight) {
        VLOG(LS_ERR, "ERROR: calibration file width and height do not match with sensors width and height!");
        return false;
    }
    return true;
}

// Loads the gain file and splits it into mGainCor and mBadPixelMap. It relies on the raw size that
// readCalibMetaData has set.
bool CVhVhc::readGainMapAndBadPixelMap()
{
    VLOG(LS_INFO, "***CVhVhc::readGainMapAndBadPixelMap***");
    const FilePtr f = openForReading(mCalFile);
    if (!f) {
        VLOG(LS_ERR, "ERROR: Can't open the calibration file \"%s\"", mCalFile);
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(mRawWidth > 0 ? mRawWidth : 0) *
                          static_cast<std::size_t>(mRawHeight > 0 ? mRawHeight : 0);
    // Read aside: the maps in use stay until the new ones are whole.
    std::unique_ptr<unsigned short[]> gain(new (std::nothrow) unsigned short[n]);
    if (!gain) {
        VLOG(LS_FATAL, "%s", "");
        return false;
    }
    // An allocation of zero elements still succeeds, so an empty size is caught here. A file with
    // fewer than n words is refused as a whole.
    if (n == 0 || calib::readWords(f.get(), gain.get(), n) < n) {
        VLOG(LS_ERR, "ERROR: Can't read the calibration file \"%s\" (mGainCor)", mCalFile);
        return false;
    }
    VLOG(LS_INFO, "gainmap loaded");
    std::unique_ptr<unsigned char[]> bad(new (std::nothrow) unsigned char[n]);
    if (!bad) {
        VLOG(LS_FATAL, "%s", "");
        return false;
    }
    // The gain array is both source and destination: the words are split in place, and only the
    // bad pixel map needs its own memory.
    calib::splitGainWords(gain.get(), n, gain.get(), bad.get());
    mGainCor = std::move(gain);
    mBadPixelMap = std::move(bad);
    return true;
}

// Reads a 16-bit value stored low byte first, whatever the byte order of the PC: bytes 34 12 (hex)
// give 0x1234. Returns 1 when both bytes were there and 0 when the file ended early; missing bytes
// count as zero.
int CVhVhc::readushort(std::FILE* f, unsigned short* value)
{
    unsigned char lo = 0;
    unsigned char hi = 0;
    std::fread(&lo, 1, 1, f);
    // The count of the last read is enough: if the file ended before the first byte, this read
    // fails too.
    const int n = static_cast<int>(std::fread(&hi, 1, 1, f));
    *value = static_cast<unsigned short>(lo | (hi << 8));
    return n;
}

// The 32-bit counterpart of readushort: bytes 78 56 34 12 (hex) give 0x12345678. The result is
// again the count of the last single-byte read, 1 or 0.
int CVhVhc::readulong(std::FILE* f, unsigned long* value)
{
    unsigned char b[4] = {};
    int n = 0;
    for (unsigned char& c : b)
        n = static_cast<int>(std::fread(&c, 1, 1, f));
    *value = static_cast<unsigned long>(b[0]) | (static_cast<unsigned long>(b[1]) << 8) |
             (static_cast<unsigned long>(b[2]) << 16) | (static_cast<unsigned long>(b[3]) << 24);
    return n;
}

} // namespace vexil::vhc
