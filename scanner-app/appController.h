#pragma once
// The main window's controller: start-up (command line, "Ribbex.ini", the working folder), the
// reception of each image from the scanner SDK or a dropped file, and the thumbnail pages.
#include "scanner-app/model.h"
#include "scanner-app/scannerSdk.h"

#include "platform/foundation/notificationCenter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

namespace plat {
class Window;
class Timer;
} // namespace plat

namespace ribbex {

// The controller's process-wide state.
extern std::string gPatID;
extern int gJpegQuality;
extern bool gStudy;
extern bool gAdmin;
extern std::shared_ptr<Model> gModel;
extern int gConnType, gReaderState, gScannerStatus, gScanResolution, gPlateSize;
extern int gShownConnType, gShownReaderState, gShownScannerStatus, gShownScanResolution, gShownPlateSize;
extern int gCurPage, gPageCount;
extern bool gPageSwitched;
extern std::string gInfoText;
extern bool gReprocess;
extern std::string gPlateIDText, gScannerUIDText, gReaderUIDText;
extern uint64_t gImageUID;
extern int gImageWidth, gImageHeight;
extern ScannedImagePtr gCurImageObj, gSlotObj1, gSlotObj2, gSlotObj3, gSlotObj4, gSlotObj5, gSlotObj6;
extern std::shared_ptr<plat::Timer> gTimer;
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
    void fallbackIfShort(std::string& folder, const char* message);
    // Connects the thumbnails, the page selector and the message view to this controller.
    void connectViews();

    ScannerSdk m_sdk;
    std::unique_ptr<plat::Window> m_window;
    std::unique_ptr<plat::Window> m_popover;
    std::vector<plat::NotificationCenter::Token> m_observers;
    mutable std::mutex m_labelMutex;
    std::map<std::string, std::string> m_labels;
};

} // namespace ribbex
