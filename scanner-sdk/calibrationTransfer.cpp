/*
 * Moves calibration files between the scanner and the working folder, and loads the targets for
 * the calibration exposures. DownloadCalibrationData only starts a transfer; ReceiveCalibration
 * later takes the received bytes, checks them in a temporary file and puts them in place as the
 * scanner's section.dat. In the other direction, APIUploadCalibrationData lets the user pick a
 * file and UploadCalibrationData sends it. Both directions depend on the scanner's status, which
 * ReceiveCalibration sets back to ssConnected.
 */
#include "scanner-sdk/calibrationTransfer.h"

#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sdkResources.h"
#include "scanner-sdk/tempFile.h"

#include "platform/appkit/openPanel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {


void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}


std::string workingFolder()
{
    return ToUtf8(SpecialPath.c_str());
}

// A missing scanner reads as ssNone, so callers that compare with ssConnected need no null check
// of their own.
EScannerStatus status(TDentalScanner* scanner)
{
    return scanner ? scanner->fGetStatus() : ssNone;
}

// The chosen file's path from the panel, uploaded when the user confirmed.
void uploadFromPanel()
{
    plat::OpenPanel panel;
    panel.canChooseFiles = true;
    panel.canChooseDirectories = true;
    panel.allowsMultipleSelection = false;
    panel.allowedFileTypes = {"dat"};
    if (!panel.runModal() || panel.urls.empty())
        return;
    dbgLog("File Path : %s", panel.urls.front().c_str());
    UploadCalibrationData(panel.urls.front().c_str());
}

} // namespace

// Each scanner with a usable identity gets its own subfolder, so calibrations of different
// scanners don't overwrite each other. Without one, the working folder itself is used.
std::string ScannerCalibrationFolder()
{
    std::string folder = workingFolder();
    TDentalScanner* scanner = Scanner.load();
    const std::string identity = scanner ? scanner->Identity() : std::string();
    if (identity.empty())
        return folder;
    if (!IsSafeFolderName(identity.c_str())) {
        dbgLog("scanner identity not used as a folder name");
        return folder;
    }
    return folder + identity;
}

namespace {

// Accepts a folder with or without a final slash, since ScannerCalibrationFolder returns both
// forms: "/w/" gives "/w/section.dat" and "/w/A1" gives "/w/A1/section.dat".
std::string sectionFileIn(const std::string& folder)
{
    return folder + (!folder.empty() && folder.back() == '/' ? "section.dat" : "/section.dat");
}

} // namespace

std::string ScannerCalibrationFile()
{
    return sectionFileIn(ScannerCalibrationFolder());
}

// Exposures lie in the working folder itself, not in the scanner's subfolder, so they are shared
// by whichever scanner is connected.
std::string CalibrationExposureFile(int number)
{
    char name[32];
    std::snprintf(name, sizeof name, "Cald%d.tif", number);
    return workingFolder() + name;
}

// Returns 7 for a file at least as large as a layout it matches, and 2 for one that is missing or
// too small. The identity goes only to the log; a null path means the current scanner's file.
int CheckCalibrationData2(const char* identity, const char* path)
{
    const std::string file = path ? std::string(path) : ScannerCalibrationFile();
    const int r = checkCalibrationFileValid(file.c_str());
    dbgLog("CheckCalibrationData2[%s][%d]", identity ? identity : "", r);
    return r >= 0 ? 7 : 2;
}

// Without force, a download is requested only when the scanner's stored file fails the check.
// False therefore means either that nothing was needed or that the request failed.
bool SyncCalibrationData(bool, bool force)
{
    if (force)
        return DownloadCalibrationData() != 0;
    TDentalScanner* scanner = Scanner.load();
    const std::string identity = scanner ? scanner->Identity() : std::string();
    if (CheckCalibrationData2(identity.c_str(), nullptr) == 7)
        return false;
    dbgLog("[%d]call DownloadCalibrationData", 1);
    return DownloadCalibrationData() != 0;
}

int DownloadCalibrationData()
{
    TDentalScanner* scanner = Scanner.load();
    // While bFirstCheckCalibration is set, the request goes out whatever the scanner's status.
    if (scanner && (scanner->fGetStatus() == ssConnected || bFirstCheckCalibration))
        return scanner->DownloadData(KIND_CALIBRATION, 0) ? 1 : 0;
    AlertBox("Check Scanner", "Scanner is not Connected Status or  in transferring ");
    return 0;
}

void ReceiveCalibration(TPacketCalibration* packet)
{
    // The data after the "CDb" header, as long as the header says and the transfer holds; a
    // transfer without the header is all data.
    const unsigned char* bytes = packet ? packet->header : nullptr;
    const int32_t received = std::max<int32_t>(gReceivedBytes.load(), 0);
    const unsigned char* data = bytes;
    int64_t length = 0;
    if (bytes && received >= 4 && GetInt32(bytes, 0) == TAG_CDb) {
        data = bytes + PACKET_SIZE;
        // The smaller of the two lengths wins, so a header that promises more than arrived can't
        // cause a read past the received data. A transfer shorter than the header makes this
        // negative and is handled as empty below.
        length = std::min<int64_t>(GetInt32(bytes, 2), int64_t(received) - PACKET_SIZE);
    } else if (bytes) {
        length = received;
    }

    const std::string folder = ScannerCalibrationFolder();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            dbgLog("Error creating directory path: %s", ec.message().c_str());
    }
    const std::string path = sectionFileIn(folder);
    {
        TTempFile file(path.c_str());
        FILE* f = std::fopen(file.path(), "wb");
        if (!f) {
            dbgLog("failed to fopen\n");
        } else {
            int result;
            if (length < 1) {
                std::fclose(f);
                dbgLog("!calibrationfile->length < 1[%d]n", int(length));
                // The same value that checkCalibrationFileValid gives for an empty file (0 -
                // 36831904), so both cases share one branch below.
                result = -CURCALFILESIZE; // the old file stays; the empty one goes with the temporary
            } else {
                bool ok = std::fwrite(data, 1, size_t(length), f) == size_t(length);
                ok = std::fclose(f) == 0 && ok;
                // Checked before it replaces the scanner's file: data that does not fit the file
                // layout is refused like an empty transfer, and the old file stays.
                result = ok ? checkCalibrationFileValid(file.path()) : -1;
                // commit is reached only with a complete write and a surplus of 0 or more; a
                // negative surplus keeps its value for the messages below.
                if (!ok || (result >= 0 && !file.commit())) {
                    dbgLog("failed to write %s", path.c_str());
                    result = -1;
                } else if (result >= 0) {
                    dbgLog("succeeded to save Calibration data[%d][%d]", int(length), result);
                }
            }
            if (result >= 0) {
                dbgLog("cal data is ok");
            } else if (result == -CURCALFILESIZE) {
                dbgLog("section.dat is zero!\n");
                SndMessageCon(mcCALIBRATION_ERROR_MESSAGE, result);
            } else if (result == -1) {
                dbgLog("can't find file section.dat");
                SndMessageCon(mcCALIBRATION_ERROR_MESSAGE, -1);
            } else {
                // Any other negative surplus ends here: 1000 bytes without a trailer give
                // -36830904.
                dbgLog("size is not match or little[%d][%d]", result, CURCALFILESIZE);
                SndMessageCon(mcCALIBRATION_ERROR_MESSAGE, 0);
            }
        }
    }
    // Reached after refused data as well as after a good file. The status is restored before the
    // message goes out, because uploads and ordinary downloads are turned away in any other
    // status.
    if (TDentalScanner* scanner = Scanner.load())
        scanner->fSetStatus(ssConnected);
    SndMessageCon(mcCALIBRATION_WAITING_MESSAGE, 0);
}

void UploadCalibrationData(const char* path)
{
    TDentalScanner* scanner = Scanner.load();
    if (status(scanner) != ssConnected) {
        AlertBox("Check Scanner", "Scanner is  unconnected or out of power");
        return;
    }
    const std::string file = path ? path : "";
    if (!FileExists(file)) {
        AlertBox(file, "section.dat is not  exist ");
        return;
    }
    sleepMs(100);
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
        AlertBox("Check File", "can not open calibration file");
        return;
    }
    // The open only proves that the file can be read; UploadData is given the path, not this
    // handle.
    std::fclose(f);
    AlertBox("wait for a while", "While transferring data\nplease wait a minutes\nyou can see progress in Display of "
                              "Scanner\nafter clicking this message transferring will start");
    sleepMs(100);
    // Loaded again because the alert may have stood open for long, and the scanner can be gone by
    // now.
    if ((scanner = Scanner.load()) != nullptr)
        scanner->UploadData(KIND_CALIBRATION, file.c_str());
    sleepMs(100);
    dbgLog("upload done");
}

// True means that the scanner was connected by USB and the choice was offered, not that a file was
// sent: cancelling returns true too.
bool APIUploadCalibrationData()
{
    TDentalScanner* scanner = Scanner.load();
    if (status(scanner) != ssConnected) {
        AlertBox("Check Connection", "Can't connect to the scanner");
        return false;
    }
    if (scanner->fGetConnectionType() != ctUSB) {
        AlertBox("check USB Connection", "upload calibration mode support USB mode only");
        return false;
    }
    const std::string path = ScannerCalibrationFile();
    if (FileExists(path)) {
        char text[512];
        std::snprintf(text, sizeof text,
                      " To upload calibration data of %s\nclick [Yes],If you want to upload other file click "
                      "[No]\nelse It will be Canceled",
                      scanner->Identity().c_str());
        // The result counts the buttons from 1000 in the order listed, so Cancel is 1001 and falls
        // to the default, which sends nothing.
        switch (AlertBox("Select File", text, {"YES", "Cancel", "NO"})) {
        case 1000:
            UploadCalibrationData(path.c_str());
            break;
        case 1002:
            uploadFromPanel();
            break;
        default:
            break;
        }
    } else {
        uploadFromPanel();
    }
    return true;
}

// Rebuilds calInfos from the ini file and the stored exposures. Exposure n goes to entry n + 2, so
// "Cald0.tif" fills entry 2; the remaining entries stay zero. Measuring an exposure loads it into
// the shared Art, which replaces the raw image held there.
void InitCalibrationSteps()
{
    std::memset(calInfos, 0, sizeof calInfos);
    const std::wstring ini = CaskorIniFile();
    for (int n = 0; n < 4; ++n) {
        TCalibrationInfo& info = calInfos[n + 2];
        const std::wstring key = std::to_wstring(n);
        info.CalMin = int32_t(IniReadLong(L"Calibration Auto Guide", (L"CalMin" + key).c_str(), ini.c_str(), 0));
        info.CalMax = int32_t(IniReadLong(L"Calibration Auto Guide", (L"CalMax" + key).c_str(), ini.c_str(), 0));
        const std::wstring section = L"Recommended condition for Cald" + key;
        // The key is looked up as spelled here; respelling it without changing the ini file would
        // make kVp fall back to 0.
        info.kVp = float(IniReadDouble(section.c_str(), L"Volatge(kVp)", ini.c_str(), 0));
        info.mAs = float(IniReadDouble(section.c_str(), L"Dose(mAs)", ini.c_str(), 0));
        info.SID = int32_t(IniReadLong(section.c_str(), L"SID(mm)", ini.c_str(), 0));
        const std::string exposure = CalibrationExposureFile(n);
        if (FileExists(exposure)) {
            Art.LoadRawImage(exposure.c_str());
            info.RawAvg = Art.FindRawAvg(0);
            // Both limits are inclusive: with 1000 and 2000, an average of 2000 is accepted and
            // 2001 is not. Without an exposure file, RawAvg and Accepted keep the 0 from the
            // memset.
            info.Accepted = info.CalMin <= info.RawAvg && info.RawAvg <= info.CalMax ? 1 : 0;
        }
    }
}

int APICalibration()
{
    return 1;
}
