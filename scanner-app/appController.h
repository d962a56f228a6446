#pragma once
// The main window's controller: start-up (command line, "Ribbex.ini", the working folder), the
// reception of each image from the scanner SDK or a dropped file, and the thumbnail pages.
#include "scanner-app/model.h"
#include "scanner-app/scannerSdk.h"

#include "platform/foundation/notificationCenter.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace plat {
class Window;
class Timer;
} // namespace plat

namespace ribbex {

class ScannerImgDlgController;

// The controller's process-wide state.
extern std::string gPatID;
extern int gJpegQuality;
extern bool gStudy;
extern bool gAdmin;
extern std::shared_ptr<Model> gModel;
// Written by the SDK's notification (on whichever thread posts it), read by the timer.
extern std::atomic<int> gConnType, gReaderState, gScannerStatus, gScanResolution, gPlateSize;
extern int gShownConnType, gShownReaderState, gShownScannerStatus, gShownScanResolution, gShownPlateSize;
extern int gCurPage, gPageCount;
extern bool gPageSwitched;
extern std::string gInfoText;
extern bool gReprocess;
extern std::string gPlateIDText, gScannerUIDText, gReaderUIDText;
extern std::atomic<uint64_t> gImageUID;
extern int gImageWidth, gImageHeight;
extern ScannedImagePtr gCurImageObj, gSlotObj1, gSlotObj2, gSlotObj3, gSlotObj4, gSlotObj5, gSlotObj6;
extern std::shared_ptr<plat::Timer> gTimer;
// Where the study-mode lines go (standard output).
extern FILE* gStudyOut;
// Back to the values a loaded program has.
void resetControllerState();

// The command line as the host gives it.
struct CommandLine {
    std::string patID = "NOPATGIVEN";
    bool patientGiven = false;
    int jpegQuality = 0;
    bool study = false;
    bool admin = false;
    bool jpegGiven = false;
};
// Switches are found case-insensitively anywhere inside their argument.
CommandLine parseCommandLine(const std::vector<std::string>& args);
// A warning alert at the status window level with these localized texts; 1000 + the index of
// the button pressed.
int warningAlert(const char* firstButton, const char* secondButton, const char* message, const char* informative);
// A patient identifier the application may use in file names: no "/", NUL or control
// characters and no "..".
bool isUsablePatientID(const std::string& id);

class AppController {
public:
    static const char* const kFallbackFolder; // "/Applications/Varnholt/Caldon/client"
    static const char* const kUsage;

    explicit AppController(const ScannerSdk& sdk);
    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // Start-up with the program's arguments (0 = program path); false when the patient
    // identifier is refused (the usage line is logged and the program ends).
    bool awakeFromNib(const std::vector<std::string>& args);

    plat::Window& window();
    bool isAdminApp() const;
    bool isStudy() const;
    int getJPEGQual() const;
    const ScannerSdk& sdk() const { return m_sdk; }

    // The working folder as start-up chose it (the current directory afterwards).
    void chooseWorkingFolder();

    // The repeating status timer's and the SDK notification's handlers.
    void timerEvent();
    void didReceiveSDKNotification(const plat::UserInfo& info);
    // Redraws the plate last read again and shows the reader's waiting text.
    void timerRefreshEvent();
    // Hands the patient identifier to the SDK (at most 63 bytes, whole characters).
    void setPatID();
    // Writes one study line to gStudyOut.
    void sendCommand(const std::string& line);
    // Quit: asks first when plates are still unscanned (outside study mode).
    void onOK();
    // Points the SDK at the address typed into textIPAddress and opens the scanner.
    void onConnectWithIP();
    void menuCalibration();
    void menuScannerControl();
    void onAutoContrast();
    // The images-in-scanner sheet, prepared on a thread of its own.
    void onShowScannerImgDlg();
    bool ImageInfoThread(bool created);
    ScannerImgDlgController* scannerImgDlgCtrl() { return m_sheet.get(); }
    // Waits for the sheet's thread, if one runs.
    void joinSheetThread();

    // How the application ends (the application's terminate); tests replace it.
    std::function<void()> terminate;
    // Delay of the redraw after a plate was read again.
    double refreshDelay = 2.0;

    // Images.
    void readScannerSDKImage();
    ScannedImagePtr createAndAddImageObject(const std::string& plateID, uint64_t uid, bool drawRFID);
    ScannedImagePtr findImageObjectByUID(uint64_t uid);
    bool existImageObjectByUID(uint64_t uid);
    void didReceiveSrcImgNotification(const plat::UserInfo& info);
    std::string dragndropImagePath;

    // Text of a label, also from other threads (the last text set).
    std::string labelText(const std::string& id) const;
    // Sets a label; from another thread the change is posted to the main thread.
    void setLabel(const std::string& id, const std::string& text);

    // Thumbnails and pages (main thread).
    ScannedImagePtr showScannedImage(int thumbIndex);
    ScannedImagePtr showScannedImageX();
    std::string showUserInfo() const;
    // Draws the message view with the text of showUserInfo().
    void redrawMessageView();
    void drawThumbnail(const ScannedImagePtr& obj);
    void drawThumbnailOnCurPage(const ScannedImagePtr& obj);
    void drawRFIDtemplate();
    void clearPage();
    void showThumbs(int n);
    void unhidePageRadioBox();
    void showPage(int n);
    // The page selector's cells (onChangePage1: .. onChangePage6:).
    void onChangePage(int n) { showPage(n); }
    // A click on a thumbnail: the popover's texts for its plate; false when the slot is empty.
    struct PopoverTexts {
        std::string ipID, size, resol;
    };
    bool mouseDown(int thumbIndex, PopoverTexts& out);
    // Draws the slot's thumbnail from its plate.
    void redrawThumbnail(int thumbIndex);
    // The plate popover (created on first use).
    plat::Window& popover();

private:
    void setSlot(int index, const ScannedImagePtr& obj);
    // fn on the main thread (at once there), dropped once this controller is gone.
    void onMain(std::function<void()> fn);
    // Logs a study line (without its line end) and sends it.
    void report(const std::string& line);
    void rfidPlateRead(uint64_t uid, const std::string& text);
    bool checkFlagFiles();
    void fallbackIfShort(std::string& folder, const char* message);
    // Connects the thumbnails, the page selector and the message view to this controller.
    void connectViews();

    ScannerSdk m_sdk;
    std::unique_ptr<plat::Window> m_window;
    std::unique_ptr<plat::Window> m_popover;
    std::vector<plat::NotificationCenter::Token> m_observers;
    mutable std::mutex m_labelMutex;
    std::map<std::string, std::string> m_labels;
    std::unique_ptr<ScannerImgDlgController> m_sheet;
    std::thread m_sheetThread;
    std::atomic<bool> m_sheetBusy{false};
    std::mutex m_studyOutMutex;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace ribbex
