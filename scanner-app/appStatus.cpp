// The status loop: the SDK's notifications, the 0.05 s timer that shows what they reported (and
// writes it on the study output), the host's flag files, the quit path and the window's small
// scanner commands.
#include "scanner-app/appController.h"
#include "scanner-app/appStrings.h"
#include "scanner-app/fileTools.h"
#include "scanner-app/logFile.h"
#include "scanner-app/scannerImgDlg.h"

#include "platform/appkit/window.h"
#include "platform/foundation/system.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/wideText.h"
#include "utils/fileUtils.h"

#include <SimpleIni.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace ribbex {

namespace {

// The keys of the SDK's notification, in the order they are handled.
const char* const kScannerStatus = "ScannerStatus";
const char* const kScannerNotify = "ScannerNotify";
const char* const kRFIDStatus = "RFIDStatus";
const char* const kRFIDNotify = "RFIDNotify";

const char* const kBrowseFlag = "/BrowseImages.flag";
const char* const kCloseFlag = "/CloseApp.flag";

// False both for a missing key and for a value of another type than int64_t. out is left alone in
// those cases, so one variable can serve several lookups.
bool numberValue(const plat::UserInfo& info, const char* key, int64_t& out)
{
    const auto it = info.find(key);
    if (it == info.end())
        return false;
    if (const auto* n = std::get_if<int64_t>(&it->second)) {
        out = *n;
        return true;
    }
    return false;
}

// The localized text of table[value], or null for a value outside the table.
const char* keyOf(const std::vector<const char*>& table, int value)
{
    return value >= 0 && value < int(table.size()) ? table[size_t(value)] : nullptr;
}

const std::vector<const char*> kModeKeys = {"UI_SCANNER_MODE_NONE", "UI_SCANNER_MODE_1TO1", "UI_SCANNER_MODE_NTON",
                                            "UI_SCANNER_MODE_USB"};
const std::vector<const char*> kReaderKeys = {"UI_TAGRIXD_STATUS_NONE", "UI_TAGRIXD_STATUS_DISCONNECTED",
                                              "UI_TAGRIXD_STATUS_CONNECTED"};
const std::vector<const char*> kStatusKeys = {"UI_SCANNER_STATUS_NONE", "UI_SCANNER_STATUS_DISCONNECTED",
                                              "UI_SCANNER_STATUS_WAITING", "UI_SCANNER_STATUS_CONNECTED",
                                              "UI_SCANNER_STATUS_TRANSFERRING"};
// Used for the log line only. The last entry serves sizes outside 0 to 5.
const char* const kIPSizeNames[] = {"None", "SIZE0", "SIZE1", "SIZE2", "SIZE3", "SIZE4C", "Unknown"};

// Lower-case digits without prefix or leading zeros, so 0x0A1F becomes "a1f". A 64-bit value needs
// at most 16 digits, which fit the buffer with the terminator.
std::string hexText(uint64_t uid)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, uid);
    return text;
}

// The part number from "CK11" on, at most 31 characters; without "CK11", the whole text.
std::string partNumberText(const std::string& pn)
{
    const size_t at = pn.find("CK11");
    return pn.substr(at == std::string::npos ? 0 : at, 31);
}

// Up to max bytes of UTF-8 text, never cutting a character.
std::string utf8Prefix(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text;
    // text[n] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character, so n moves back to that character's first byte. With max 63 and a two-byte
    // character at bytes 62 and 63, n becomes 62 and the whole character is dropped.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

std::string withoutLineEnd(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

void AppController::sendCommand(const std::string& line)
{
    // Lines come from the timer and from the SDK's threads: one at a time.
    std::lock_guard<std::mutex> lock(m_studyOutMutex);
    // The line goes through "%s", so a percent sign in it is not taken for a format.
    int written = std::fprintf(gStudyOut, "%s", line.c_str());
    // fprintf returns the number of characters written, or a negative value on failure. The line
    // is then tried once more, and the result of that second try is what gets logged.
    if (written < 1) {
        LogFile::print("SendCommand: could not send message");
        written = std::fputs(line.c_str(), gStudyOut);
    }
    // Standard output is usually block-buffered when it leads to a pipe, so without the flush a
    // reader at the other end could wait long for a line.
    if (std::fflush(gStudyOut) != 0)
        LogFile::print("SendCommand: could not flush message");
    LogFile::printf("return code %d  Command: %s ", written, withoutLineEnd(line).c_str());
}

void AppController::report(const std::string& line)
{
    LogFile::print(withoutLineEnd(line));
    sendCommand(line);
}

// May run on an SDK thread. The numbers the status display needs are only stored in atomics here,
// and timerEvent finds the change on a later tick; window calls go through onMain. One
// notification may carry several of the keys, and each one present is handled.
void AppController::didReceiveSDKNotification(const plat::UserInfo& info)
{
    int64_t v = 0;
    if (numberValue(info, kScannerStatus, v)) {
        gScannerStatus = int(v);
        if (m_sdk.GetScannerConnectionType)
            gConnType = m_sdk.GetScannerConnectionType();
        // Status 4 is the one timerEvent shows as transferring. butOK is hidden for that time and
        // comes back once notification 3 has read the image.
        if (v == 4 && !gStudy)
            onMain([this] {
                window().setHidden("scanProgressBar", false);
                window().setHidden("butOK", true);
            });
    }
    if (numberValue(info, kScannerNotify, v)) {
        switch (v) {
        case 1:
            LogFile::print("Scan Started");
            break;
        case 2:
            if (!gStudy && m_sdk.GetProgress) {
                // Read here and captured by value, so the bar shows the progress as it was at this
                // notification, even if the main thread gets to it later.
                const int percent = m_sdk.GetProgress() / 10;
                onMain([this, percent] { window().setIntValue("scanProgressBar", percent); });
            }
            break;
        case 3:
            LogFile::print("Preprocessed. Read image");
            onMain([this] { window().setHidden("scanProgressBar", true); });
            // On this thread: the SDK's pixels are only valid until its next image.
            readScannerSDKImage();
            // Posted only after the read has returned, so the button does not come back while the
            // image is still being taken over.
            onMain([this] { window().setHidden("butOK", false); });
            break;
        case 4: {
            const int size = m_sdk.GetIPSize ? m_sdk.GetIPSize() : 0;
            gPlateSize = size;
            LogFile::printf("New IPSize %s", kIPSizeNames[size >= 0 && size <= 5 ? size : 6]);
            if (m_sdk.GetResolution)
                gScanResolution = m_sdk.GetResolution();
            break;
        }
        case 5:
            LogFile::print("Scanner error!");
            break;
        default:
            break;
        }
    }
    if (numberValue(info, kRFIDStatus, v)) {
        gReaderState = int(v);
        // These lines go out at once, in addition to the READER line timerEvent writes in study
        // mode when it sees the state change.
        if (v == 2) {
            LogFile::print("RFID connected");
            if (gStudy)
                sendCommand("READER: RFID Connected\n");
        } else if (v == 0 && gStudy) {
            sendCommand("READER: RFID NOT Connected\n");
        }
    }
    if (numberValue(info, kRFIDNotify, v)) {
        const int n = int(v);
        // The notification's number also tells GetUID which source to ask. Without that function
        // the ID is 0 and the cases below run with it.
        const uint64_t uid = m_sdk.GetUID ? static_cast<uint64_t>(m_sdk.GetUID(n)) : 0;
        const std::string text = hexText(uid);
        switch (n) {
        case 0:
            LogFile::printf("RFID read from None - ID: %s", text.c_str());
            break;
        case 1:
            LogFile::printf("RFID read from Tagrix - ID: %s", text.c_str());
            // Plates, pages and the message view belong to the main thread.
            onMain([this, uid, text] { rfidPlateRead(uid, text); });
            break;
        case 2:
            LogFile::printf("RFID read from image - ID: %s", text.c_str());
            gPlateIDText = text;
            gImageUID = uid;
            if (gStudy)
                report("RFIDIMAGE: " + text + "\n");
            break;
        case 3:
            LogFile::printf("RFID read from scanner - ID: %s", text.c_str());
            gScannerUIDText = text;
            if (gStudy)
                report("RFIDIMAGE: " + text + "\n");
            break;
        default:
            break;
        }
    }
}

// A plate that is already known is not added again: its page is brought up, and the waiting text
// returns after refreshDelay. A new plate is created and drawn first, and its study line goes out
// last.
void AppController::rfidPlateRead(uint64_t uid, const std::string& text)
{
    if (existImageObjectByUID(uid)) {
        if (gStudy)
            sendCommand("RFIDPROID: " + text + "\n");
        gInfoText = localizedString("INFO_ALREADY_REGISTRED");
        redrawMessageView();
        gCurImageObj = findImageObjectByUID(uid);
        // On the page being shown a redraw is enough. Otherwise showPage moves gCurPage, which
        // then names the cell to check; if showPage refuses, gCurPage is unchanged and the old
        // cell stays checked.
        if (gCurImageObj->pageNumber == gCurPage) {
            drawThumbnailOnCurPage(gCurImageObj);
        } else {
            showPage(gCurImageObj->pageNumber);
            window().setChecked("selPage" + std::to_string(gCurPage), true);
        }
        // The weak pointer expires with the controller, so a timer that fires afterwards does
        // nothing instead of using a destroyed object.
        std::weak_ptr<int> alive = m_alive;
        plat::Timer::scheduled(refreshDelay, false, [this, alive](plat::Timer&) {
            if (alive.lock())
                timerRefreshEvent();
        });
        return;
    }
    gReaderUIDText = text;
    createAndAddImageObject(text, uid, true);
    // Draws the model's last image, so it has to follow directly on the creation of the plate.
    drawRFIDtemplate();
    gInfoText = localizedString("INFO_TAGRIX_WAITING");
    redrawMessageView();
    if (gStudy)
        report("RFIDPROID: " + text + "\n");
}

// Uses gCurImageObj as it is when the timer fires. If two known plates are read within the delay,
// both timers draw the later one.
void AppController::timerRefreshEvent()
{
    drawThumbnailOnCurPage(gCurImageObj);
    gInfoText = localizedString("INFO_TAGRIX_WAITING");
    redrawMessageView();
}

// Compares each reported value with its gShown copy and acts only on a difference, so a value that
// changes twice between two ticks is shown once, with its latest state. The connection type has to
// be handled before the scanner status, because status 2 picks its message by
// gModel->nConnectionType.
void AppController::timerEvent()
{
    bool reported = false;

    // The atomic is read once into a local, so the comparison and the stored copy agree even if an
    // SDK thread writes in between. The other values below are read the same way.
    const int conn = gConnType;
    if (conn != gShownConnType) {
        gShownConnType = conn;
        gModel->nConnectionType = conn;
        if (const char* key = keyOf(kModeKeys, conn)) {
            setLabel("textScannerMode", localizedString(key));
            // Retrieval is not offered without a connection or in N-to-N mode (2);
            // onShowScannerImgDlg refuses the latter as well.
            window().setHidden("butRetrieve", conn == 0 || conn == 2);
        }
        if (gStudy) {
            // The study line repeats the label. A value outside the table leaves the label alone,
            // so the line then carries the text set before.
            sendCommand("MODE: " + labelText("textScannerMode") + "\n");
            reported = true;
        }
    }

    const int reader = gReaderState;
    if (reader != gShownReaderState) {
        gShownReaderState = reader;
        if (const char* key = keyOf(kReaderKeys, reader))
            setLabel("textTagrixStatus", localizedString(key));
        if (gStudy) {
            report("READER: " + labelText("textTagrixStatus") + "\n");
            reported = true;
        }
    }

    const int status = gScannerStatus;
    if (status != gShownScannerStatus) {
        gShownScannerStatus = status;
        if (status == 2)
            LogFile::print("Status changed: Waiting");
        else if (status == 3)
            LogFile::print("Status changed: Connected");
        if (const char* key = keyOf(kStatusKeys, status))
            setLabel("textScannerStatus", localizedString(key));
        const std::string scannerLine = "SCANNER: " + labelText("textScannerStatus") + "\n";
        switch (status) {
        case 0:
            redrawMessageView();
            if (gStudy)
                report(scannerLine);
            break;
        case 1:
            gInfoText = localizedString("INFO_SCANNER_DISCONNECTED");
            redrawMessageView();
            if (gStudy)
                report(scannerLine);
            break;
        case 2:
            if (gModel->nConnectionType == 2) {
                // In N-to-N mode the counters pick the message: 0 scanned shows the waiting text,
                // 3 of 3 says that all are scanned, and 3 of 5 says ready for scanning. The test
                // for 0 comes first, so an empty model shows the waiting text and not "all
                // scanned".
                const int scanned = gModel->nCountScanned;
                gInfoText = localizedString(scanned == 0                  ? "INFO_TAGRIX_WAITING"
                                            : scanned == gModel->nImages ? "INFO_NTON_ALL_SCANNED"
                                                                          : "INFO_READY_FOR_SCANNING");
            } else {
                gInfoText = localizedString("INFO_WAITING_FOR_SCANNER");
            }
            if (gStudy) {
                report("MSG: " + gInfoText + "\n");
                reported = true;
            }
            redrawMessageView();
            break;
        case 3: {
            gInfoText = localizedString("INFO_READY_FOR_SCANNING");
            redrawMessageView();
            int count = 0;
            if (m_sdk.RequestScannerList)
                m_sdk.RequestScannerList(&count);
            // The count serves this log line only; the steps below run whatever it is.
            if (count > 1)
                LogFile::print("More than one scanner detected! Using first scanner. Is SN correct?");
            std::string pn;
            if (m_sdk.GetScannerPN) {
                // The first call, without a buffer, asks for the size, and the second fills the
                // buffer. The extra zero byte ends the text even if the SDK uses all of the size
                // bytes.
                const int size = m_sdk.GetScannerPN(nullptr, 0);
                if (size > 0) {
                    std::vector<char> buffer(size_t(size) + 1, '\0');
                    m_sdk.GetScannerPN(buffer.data(), size);
                    pn = partNumberText(buffer.data());
                }
            }
            const std::string strPN = localizedString("UI_SCANNER_SERIAL_NUMBER") + " " + pn;
            gModel->setStrPN(strPN);
            setLabel("textDeviceSN", strPN);
            if (gStudy) {
                report(scannerLine);
                report("SN: " + pn + "\n");
            }
            reported = true;
            // Done on each change to connected, so a scanner that comes back is given the patient
            // identifier again.
            setPatID();
            break;
        }
        case 4:
            gInfoText = localizedString("INFO_TRANSFERRING");
            if (gStudy) {
                report(scannerLine);
                reported = true;
            }
            redrawMessageView();
            break;
        default:
            break;
        }
    }

    const int resolution = gScanResolution;
    if (resolution != gShownScanResolution) {
        gShownScanResolution = resolution;
        if (resolution == 0 || resolution == 1)
            setLabel("textResolution", resolution == 0 ? "SD" : "HD");
        // The model takes the label's text, so a value other than 0 or 1 leaves it with the text
        // already showing.
        gModel->setStrRES(labelText("textResolution"));
        if (gStudy) {
            report("RESO: " + gModel->strRES() + "\n");
            reported = true;
        }
    }

    bool sizeChanged = false;
    const int plate = gPlateSize;
    if (plate != gShownPlateSize) {
        gShownPlateSize = plate;
        sizeChanged = true;
        if (const char* key = plateSizeKey(plate))
            setLabel("textIPSize", localizedString(key));
        gModel->setStrSIZE(labelText("textIPSize"));
        if (gStudy)
            report("SIZE: " + gModel->strSIZE() + "\n");
    }

    // The host's flag files are looked for in study mode only. A new plate size or a set reported
    // flag puts the check off to a later tick.
    if (!sizeChanged && !reported && gStudy)
        checkFlagFiles();
}

// Carries out at most one command per call, browse before close; if both files exist, the close
// flag waits for a later call. onOK asks nothing in study mode, so a close flag quits without an
// alert.
bool AppController::checkFlagFiles()
{
    struct Flag {
        const char* name;
        const char* line;
        void (AppController::*action)();
    };
    static const Flag kFlags[] = {{kBrowseFlag, "Browse command from Caldon", &AppController::onShowScannerImgDlg},
                                  {kCloseFlag, "Close command from Caldon", &AppController::onOK}};
    for (const Flag& flag : kFlags) {
        const std::string path = Model::getStoragePath() + flag.name;
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f)
            continue;
        std::fclose(f);
        LogFile::print(flag.line);
        // The file goes before its action runs, so the next check does not find the same command
        // again and a quit does not leave it behind. The action runs even if the deletion fails.
        if (!FileTools::deleteFile(path)) {
            LogFile::print("WARNING Could not remove flag file:");
            LogFile::print(path);
        }
        (this->*flag.action)();
        return true;
    }
    return false;
}

void AppController::setPatID()
{
    // 64 bytes with the terminator; a longer identifier keeps its whole leading characters.
    const std::string id = utf8Prefix(gPatID, 63);
    // Zeroed, and filled with at most 63 bytes, so the text is terminated; the length handed over
    // leaves the terminator out.
    char buffer[64] = {};
    std::memcpy(buffer, id.data(), id.size());
    if (m_sdk.SetPatientID)
        m_sdk.SetPatientID(buffer, int(id.size()));
}

void AppController::onOK()
{
    LogFile::print("Controller: Going to stop application...");
    // Without a model there is nothing to count, and the quit goes ahead without a question.
    if (!gStudy && gModel && gModel->nCountScanned < gModel->nImages) {
        window().setLevel(0);
        window().show();
        LogFile::print("WARNING onOK(): All images have not been scanned!");
        // 1001 is 1000 plus index 1, the second button, so only Cancel returns here. The window
        // then keeps the level 0 it was given above.
        if (warningAlert("UI_QUIT_WARNING_OK", "UI_QUIT_WARNING_CANCEL", "INFO_QUIT_CONFIRMATION",
                         "INFO_WARNING_NOT_SCANNED") == 1001)
            return;
    }
    LogFile::print("Controller: TERMINATE application!");
    if (terminate)
        terminate();
}

void AppController::onConnectWithIP()
{
    const std::string path = FileTools::currWorkFolder() + "/caskor.ini";
    // One line of the ini file: the typed text ends at its first control character.
    std::string host = window().title("textIPAddress");
    const auto stop = std::find_if(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    host.erase(stop, host.end());
    std::wstring wide = plat::wideFromUtf8(host);
    // Cutting the wide text rather than its UTF-8 bytes keeps the characters whole.
    if (wide.size() > 259)
        wide.resize(259);
    CSimpleIniA ini;
    ini.SetUnicode(true);
    // The existing settings are loaded first so that they survive the rewrite. If loading fails,
    // the file is written from the two values below.
    ini.LoadFile(path.c_str());
    ini.SetValue("SCANNER", "CONNECTION", "MANUAL");
    ini.SetValue("NETWORK", "HOST", StringUtils::stringFromWchar(wide.c_str()).c_str());
    vexil::utils::ReplacingFile out(path);
    // commit is reached only after a successful save. A failure is just logged, and the scanner is
    // opened all the same.
    if (out.path().empty() || ini.SaveFile(out.path().c_str()) < 0 || out.commit() != 0)
        LogFile::printf("Could not write %s", path.c_str());
    if (m_sdk.OpenScanner)
        m_sdk.OpenScanner();
}

void AppController::menuCalibration()
{
    if (m_sdk.ShowCalibrationDialog)
        m_sdk.ShowCalibrationDialog(true);
}

void AppController::menuScannerControl()
{
    if (m_sdk.ShowScannerControlDialog)
        m_sdk.ShowScannerControlDialog(true);
}

void AppController::onAutoContrast()
{
    if (m_sdk.SetAutoContrast)
        m_sdk.SetAutoContrast(window().isChecked("cbAutoContrast"));
}

void AppController::onShowScannerImgDlg()
{
    // Asks the SDK for the status directly instead of using gScannerStatus, which may lag behind.
    // The status must be at least 3 (connected), and N-to-N mode is refused.
    if (gModel->nConnectionType == 2 || !m_sdk.GetScannerStatus || m_sdk.GetScannerStatus() <= 2)
        return;
    // One showing at a time: the SDK serves one index request, and a second would only wait
    // behind the first.
    if (m_sheetBusy.exchange(true))
        return;
    // The earlier thread clears m_sheetBusy as its last step, so this wait is short. It is needed
    // because assigning to a std::thread that is still joinable ends the program.
    joinSheetThread();
    const bool created = !m_sheet;
    // Created before the thread starts, so the thread finds m_sheet already set.
    if (created)
        m_sheet = std::make_unique<ScannerImgDlgController>(m_sdk);
    m_sheetThread = std::thread([this, created] {
        ImageInfoThread(created);
        m_sheetBusy = false;
    });
}

// Runs on the sheet's thread, so that reading the index does not hold up the main thread; the
// windows are touched only in the posted part. A failed update is logged and the sheet is shown
// all the same.
bool AppController::ImageInfoThread(bool created)
{
    ScannerImgDlgController* sheet = m_sheet.get();
    if (created) {
        // A new sheet's table reads the index as it loads; an empty index is no error yet.
        sheet->tblCntrl()->updateTable();
    } else if (!sheet->updateContent()) {
        LogFile::print("ERROR in ShowScannerImgDlg: Could not update images in scanner table ");
    }
    // The plain sheet pointer is good here because m_sheet owns the sheet and onMain drops the
    // call once the controller is gone.
    onMain([this, sheet] {
        window().setLevel(0);
        window().show();
        LogFile::print("Shows 'Images in Scanner' -dialog ");
        sheet->beginSheet(window());
        window().setHidden("butOK", false);
        if (gStudy)
            window().orderOut();
    });
    return true;
}

// Does nothing if no thread was started or it has been joined already. It must not be called on
// the sheet's own thread, which cannot wait for itself.
void AppController::joinSheetThread()
{
    if (m_sheetThread.joinable())
        m_sheetThread.join();
}

} // namespace ribbex
