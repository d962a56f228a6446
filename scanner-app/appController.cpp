/*
 * Runs the scanner application's main window, from start-up to the saving and display of each
 * image. awakeFromNib comes first: it settles the patient, working folder and labels, makes
 * gModel, then adds two notification observers and a timer, whose callbacks bring in the later
 * work. A source-image notification either re-processes a file at once or asks the scanner for a
 * stored slot. Both scanner images and files pass through readScannerSDKImage, which registers the
 * image in the model, saves it and makes its 8-bit picture. The run's state is in the g variables,
 * and label texts are also kept in a mutex-guarded map, from which image objects read them back.
 */
#include "scanner-app/appController.h"

#include "scanner-app/appNibs.h"
#include "scanner-app/appStrings.h"
#include "scanner-app/fileTools.h"
#include "scanner-app/imageProcess.h"
#include "scanner-app/logFile.h"
#include "scanner-app/scannerImgDlg.h"

#include "platform/appkit/alert.h"
#include "platform/appkit/application.h"
#include "platform/appkit/window.h"
#include "platform/foundation/runLoop.h"
#include "platform/foundation/system.h"
#include "platform/foundation/timer.h"
#include "utils/fileUtils.h"

#include <SimpleIni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <strings.h>

namespace ribbex {

std::string gPatID;
int gJpegQuality = 0;
bool gStudy = false;
bool gAdmin = false;
std::shared_ptr<Model> gModel;
// These start equal to their gShown partners below, and awakeFromNib puts both sets back together.
// Resolution starts at -1, so a first value of 0 still differs from it.
std::atomic<int> gConnType{0}, gReaderState{0}, gScannerStatus{0}, gScanResolution{-1}, gPlateSize{0};
int gShownConnType = 0, gShownReaderState = 0, gShownScannerStatus = 0, gShownScanResolution = -1,
    gShownPlateSize = 0;
int gCurPage = 0, gPageCount = 0;
bool gPageSwitched = false;
std::string gInfoText;
// Holds for one image only: didReceiveSrcImgNotification sets it just before calling
// readScannerSDKImage, which clears it on entry.
bool gReprocess = false;
std::string gPlateIDText, gScannerUIDText, gReaderUIDText;
std::atomic<uint64_t> gImageUID{0};
// Size of the image being read. It must be set before createAndAddImageObject, which copies it
// into the new object.
int gImageWidth = 0, gImageHeight = 0;
ScannedImagePtr gCurImageObj, gSlotObj1, gSlotObj2, gSlotObj3, gSlotObj4, gSlotObj5, gSlotObj6;
std::shared_ptr<plat::Timer> gTimer;
FILE* gStudyOut = stdout;

void resetControllerState()
{
    gPatID.clear();
    gJpegQuality = 0;
    gStudy = gAdmin = false;
    gModel.reset();
    gConnType = gReaderState = gScannerStatus = gPlateSize = 0;
    gShownConnType = gShownReaderState = gShownScannerStatus = gShownPlateSize = 0;
    gScanResolution = gShownScanResolution = -1;
    gCurPage = gPageCount = 0;
    gPageSwitched = false;
    gInfoText.clear();
    gReprocess = false;
    gPlateIDText.clear();
    gScannerUIDText.clear();
    gReaderUIDText.clear();
    gImageUID = 0;
    gImageWidth = gImageHeight = 0;
    gCurImageObj = gSlotObj1 = gSlotObj2 = gSlotObj3 = gSlotObj4 = gSlotObj5 = gSlotObj6 = nullptr;
    // Dropping the pointer alone might not stop the timer, since it was also handed to the run
    // loop.
    if (gTimer)
        gTimer->invalidate();
    gTimer.reset();
    gStudyOut = stdout;
}

namespace {

const char* const kIniSection = "GENERAL";
const char* const kIniKey = "WORKING_FOLDER";
const char* const kScannerMsg = "vodovaRA-msg";
const char* const kSrcImgMsg = "scrImg-msg";

// Matches anywhere in the text and ignores case, so "--ADMIN" also counts as "-Admin".
bool containsNoCase(const std::string& text, const char* what)
{
    return strcasestr(text.c_str(), what) != nullptr;
}

size_t characters(const std::string& utf8)
{
    // Counts the bytes that do not continue a UTF-8 character. "é" is C3 A9: A9 & C0 gives 80 and
    // is skipped, so the result is 1.
    size_t n = 0;
    for (const char c : utf8)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string iniPath()
{
    return Model::getINIPath() + "/Ribbex.ini";
}

// Saves through a temporary beside the file; false when it cannot be written.
bool saveIni(const CSimpleIniA& ini, const std::string& path)
{
    vexil::utils::ReplacingFile out(path);
    if (out.path().empty())
        return false;
    // The commit runs only after a complete save, so a failed write leaves the existing ini in
    // place.
    return ini.SaveFile(out.path().c_str()) >= 0 && out.commit() == 0;
}

std::string stringValue(const plat::UserInfo& info, const char* key)
{
    const auto it = info.find(key);
    if (it == info.end())
        return {};
    if (const auto* s = std::get_if<std::string>(&it->second))
        return *s;
    // Numbers come back as decimal text, so a caller can parse imageIndex the same way whether it
    // was posted as a number or as a string.
    return std::to_string(std::get<int64_t>(it->second));
}

// The text after the first "=" of a line, without its line end.
std::string infoValue(const std::string& line)
{
    const size_t eq = line.find('=');
    std::string v = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // std::getline has already taken the line feed, but a file with CRLF line ends still leaves a
    // carriage return here.
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n'))
        v.pop_back();
    return v;
}

// The patient field of the application's own file names: between "_vh_ribbex_" and the last
// three '_'-separated fields (order, day, time).
std::string patientOfImageFile(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = "_vh_ribbex_";
    const size_t at = name.find(prefix);
    // An empty result equals no patient id of a running application, so a file with a foreign name
    // makes the caller ask the user.
    if (at == std::string::npos)
        return {};
    std::string rest = name.substr(at + prefix.size());
    // Cut from the right because the patient id may hold '_' itself: "P_7_1_0503_1200.tif" loses
    // "_1200.tif", "_0503" and "_1", which leaves "P_7".
    for (int i = 0; i < 3; ++i) {
        const size_t us = rest.rfind('_');
        if (us == std::string::npos)
            return {};
        rest.resize(us);
    }
    return rest;
}

// Asks whether to go on with another patient's image; true when the user goes on.
bool confirmOtherPatient()
{
    LogFile::print("WARNING Selected image does not belong to current patient!");
    // 1000 is AppKit's answer for the first button, here the cancel one. Swapping the two button
    // keys would turn the meaning of the result around.
    return warningAlert("UI_QUIT_WARNING_CANCEL", "UI_QUIT_WARNING_OK", "INFO_CONFIRMATION_RETRIEVE",
                        "INFO_WARNING_WRONG_PATIENT") != 1000;
}

} // namespace

// The four arguments are keys for localizedString, not the texts themselves. The call blocks until
// the user answers, and the button order decides the number returned.
int warningAlert(const char* firstButton, const char* secondButton, const char* message, const char* informative)
{
    plat::Alert alert;
    alert.buttons = {localizedString(firstButton), localizedString(secondButton)};
    alert.message = localizedString(message);
    alert.informative = localizedString(informative);
    alert.style = plat::AlertStyle::Warning;
    alert.level = plat::Window::statusWindowLevel();
    return alert.runModal();
}

// args[0] is the program, args[1] the patient id and args[2] the one switch looked at, where the
// first match wins. For example {app, P1, -Jpeg, 80, -Study} gives id P1, quality 80 and study on.
CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine c;
    if (args.size() < 2)
        return c;
    c.patID = args[1];
    c.patientGiven = true;
    if (args.size() < 3)
        return c;
    const std::string& sw = args[2];
    if (containsNoCase(sw, "-Admin")) {
        c.admin = true;
    } else if (containsNoCase(sw, "-Jpeg")) {
        c.jpegGiven = true;
        // atoi gives 0 for text that does not start with a number, the same value as a missing
        // quality. No range is checked here.
        c.jpegQuality = args.size() > 3 ? std::atoi(args[3].c_str()) : 0;
        c.study = args.size() > 4 && containsNoCase(args[4], "-Study");
    } else if (containsNoCase(sw, "-Study")) {
        c.study = true;
    }
    return c;
}

bool isUsablePatientID(const std::string& id)
{
    // Two dots are refused anywhere in the id, so "A..B" fails too, while a single dot passes.
    if (id.empty() || id.find("..") != std::string::npos)
        return false;
    // The cast matters where char is signed: the bytes of "é" would be negative there, compare
    // below 0x20 and make a valid id fail.
    for (const char c : id)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

const char* const AppController::kFallbackFolder = "/Applications/Varnholt/Caldon/client";
const char* const AppController::kUsage =
    "Usage: RibbexApp <patient id> [-Admin | -Jpeg <quality> [-Study] | -Study] (the patient id holds no '/', "
    "'..' or control characters)";

// Entries of the SDK table can be null, so the image code tests each one before calling it.
AppController::AppController(const ScannerSdk& sdk) : terminate([] { plat::Application::quit(); }), m_sdk(sdk) {}

AppController::~AppController()
{
    // Joined first, while the members the thread might use still exist.
    joinSheetThread();
    // From here on, tasks still queued by onMain find their weak pointer expired and do nothing.
    m_alive.reset();
    // The observer callbacks hold a plain pointer to this object, so they must be gone before it
    // is.
    for (const auto token : m_observers)
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    if (gTimer)
        gTimer->invalidate();
}

plat::Window& AppController::window()
{
    // Made on first use and without a lock, so two threads must not make the first call at the
    // same time.
    if (!m_window)
        m_window = std::make_unique<plat::Window>("AppController", AppNib("AppController"));
    return *m_window;
}

bool AppController::isAdminApp() const
{
    return gAdmin;
}

bool AppController::isStudy() const
{
    return gStudy;
}

int AppController::getJPEGQual() const
{
    return gJpegQuality;
}

// Returns false only for a refused patient id, and at that point this call has made no window,
// model, observer or timer.
bool AppController::awakeFromNib(const std::vector<std::string>& args)
{
    LogFile::init();
    for (size_t i = 0; i < args.size(); ++i) {
        plat::sysLog("Arg: %zu = %s", i, args[i].c_str());
        LogFile::printf("Arg: %zu = %s", i, args[i].c_str());
    }

    const CommandLine cmd = parseCommandLine(args);
    gAdmin = false;
    if (cmd.patientGiven) {
        if (!isUsablePatientID(cmd.patID)) {
            // The id names the host's files: one that could leave the storage folder is refused.
            LogFile::print(kUsage);
            plat::sysLog("%s", kUsage);
            return false;
        }
        gPatID = cmd.patID;
        LogFile::printf("PatID argument 1: %s", gPatID.c_str());
        // With the id alone, gJpegQuality and gStudy keep the values they had before; gAdmin was
        // already cleared above.
        if (args.size() >= 3) {
            LogFile::printf("PatID from command line: %s", gPatID.c_str());
            gAdmin = cmd.admin;
            gJpegQuality = cmd.jpegQuality;
            gStudy = cmd.study;
            if (cmd.jpegGiven)
                plat::sysLog("JPEG quality %d", gJpegQuality);
        }
        if (!gAdmin) {
            // The limit of 26 decides only this log line. The quality is stored and passed to the
            // model whatever its value.
            if (gJpegQuality >= 26)
                LogFile::printf("Jpeg quality param from command line: %d", gJpegQuality);
            if (gStudy)
                LogFile::print("Study capture param from cmd line");
        }
    } else {
        LogFile::print("No command line parameter given (<ID>). Setting patient as 'NOPATGIVEN'");
        gPatID = "NOPATGIVEN";
    }

    plat::Window& w = window();
    if (gStudy) {
        w.setHidden("butCancel", true);
        w.setHidden("butOK", true);
    }
    w.setHidden("cbAutoContrast", true);
    for (const char* id : {"butAdminCalib", "butAdminControl", "menuAdminCalib", "menuAdminControl"})
        w.setHidden(id, !gAdmin);

    chooseWorkingFolder();
    // The folders the run's images go to, as the working folder's ini gets its own: without
    // them an image would lose its raw copy and info files.
    for (const std::string& folder : {Model::getStoragePath(), Model::getStorageRawPath()})
        if (!FileTools::createFolder(folder, true))
            LogFile::printf("Failed to create folder: %s", folder.c_str());

    // Must exist before the observers are added, because the image code uses gModel without a null
    // test.
    gModel = std::make_shared<Model>();
    gModel->setStrPatID(gPatID);
    gModel->setNJPEGQuality(gJpegQuality);
    gModel->setBStudy(gStudy);

    w.setHidden("scrollIPAddress", true);
    setLabel("textDeviceSN", localizedString("UI_SCANNER_SERIAL_NUMBER"));
    setLabel("textScannerMode", localizedString("UI_SCANNER_MODE_NONE"));
    setLabel("textTagrixStatus", localizedString("UI_TAGRIXD_STATUS_NONE"));
    setLabel("textResolution", localizedString("UI_SCAN_RES_SD"));
    setLabel("textScannerStatus", localizedString("UI_SCANNER_STATUS_NONE"));
    setLabel("textIPSize", localizedString("UI_IP_SIZE_NONE"));
    // Pages count from 1, as in createAndAddImageObject, where the first image gets page 0 / 6 + 1
    // = 1.
    gCurPage = 1;
    gPageCount = 1;
    w.setBackgroundColor("box", plat::Rgb{151, 169, 207});

    auto& center = plat::NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(
        kScannerMsg, [this](const std::string&, const plat::UserInfo& info) { didReceiveSDKNotification(info); }));
    m_observers.push_back(center.addObserver(
        kSrcImgMsg, [this](const std::string&, const plat::UserInfo& info) { didReceiveSrcImgNotification(info); }));

    gConnType = gReaderState = gScannerStatus = gPlateSize = 0;
    gShownConnType = gShownReaderState = gShownScannerStatus = gShownPlateSize = 0;
    gScanResolution = gShownScanResolution = -1;

    connectViews();

    // Ticks 20 times a second. It is started last, so the first tick finds the model, labels and
    // views set up.
    gTimer = plat::Timer::create(0.05, true, [this](plat::Timer&) { timerEvent(); });
    plat::RunLoop::main().addTimer(gTimer, plat::Mode::Default);
    return true;
}

// The message is a printf format and must hold exactly one %s, for the new folder. Paths of fewer
// than two characters, such as "" or "/", are replaced.
void AppController::fallbackIfShort(std::string& folder, const char* message)
{
    if (characters(folder) >= 2)
        return;
    folder = plat::Paths::resolve(kFallbackFolder);
    LogFile::printf(message, folder.c_str());
}

// Three cases pick the folder: no ini file, a usable WORKING_FOLDER value, or an ini without that
// key. The change of folder at the end has one more try of its own, and if that fails too the run
// goes on with a log line.
void AppController::chooseWorkingFolder()
{
    const std::string path = iniPath();
    std::string folder;
    CSimpleIniA ini;
    ini.SetUnicode(true);
    if (ini.LoadFile(path.c_str()) < 0) {
        folder = FileTools::currWorkFolder();
        LogFile::printf("No Ribbex.ini file. Working folder: %s", folder.c_str());
        fallbackIfShort(folder, "Incorrect/Illegal current path. Using new working folder: %s");
        // Leaves an empty key for someone to fill in. On the next start the key is found but its
        // value is too short, so the fallback folder is used then instead of the current one.
        ini.SetValue(kIniSection, kIniKey, "");
        if (!saveIni(ini, path)) {
            // The first save may have failed for want of the folder, so it is made and the save
            // tried once more.
            if (FileTools::createFolder(Model::getINIPath(), false)) {
                if (saveIni(ini, path))
                    LogFile::printf("Created INI file: %s", path.c_str());
            } else {
                LogFile::printf("Failed to create folder: %s", Model::getINIPath().c_str());
            }
        }
    } else if (const char* value = ini.GetValue(kIniSection, kIniKey, nullptr)) {
        // At least four characters are needed: "/abc" is taken, "/ab" is not.
        if (characters(value) > 3) {
            folder = value;
            LogFile::printf("Working folder using WORKING_FOLDER variable in  Ribbex.ini: %s", folder.c_str());
        } else {
            folder = plat::Paths::resolve(kFallbackFolder);
            LogFile::printf("Incorrect setting of WORKING_FOLDER variable in Ribbex.ini. New working folder: %s",
                            folder.c_str());
        }
    } else {
        LogFile::print("No parameter WORKING_FOLDER set in GENERAL section of Ribbex.ini file.");
        folder = FileTools::currWorkFolder();
        LogFile::printf("Using working folder: %s", folder.c_str());
        fallbackIfShort(folder, "Incorrect/Illegal path. Using new working folder: %s");
    }

    if (FileTools::changeCurWorkFolder(folder))
        return;
    LogFile::print("Failed to change work folder. Path does not exist??");
    folder = FileTools::currWorkFolder();
    LogFile::print("Trying to use current working folder");
    fallbackIfShort(folder, "Incorrect/Illegal current path. Using new working folder: %s");
    if (!FileTools::changeCurWorkFolder(folder))
        LogFile::print("Failed to change work folder => Calibration file is not used => Image quality problem?");
}

std::string AppController::labelText(const std::string& id) const
{
    // Reads the map and not the window, so a text just given to setLabel is found even if the main
    // thread has not shown it yet.
    std::lock_guard<std::mutex> lock(m_labelMutex);
    const auto it = m_labels.find(id);
    return it == m_labels.end() ? std::string() : it->second;
}

void AppController::setLabel(const std::string& id, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(m_labelMutex);
        m_labels[id] = text;
    }
    // Handed over after the lock is released, so window code that calls labelText cannot deadlock
    // on m_labelMutex.
    onMain([this, id, text] { window().setTitle(id, text); });
}

void AppController::onMain(std::function<void()> fn)
{
    // Only a weak pointer travels with the task, so a queued task does not keep the controller's
    // token alive. The test and the call are not one atomic step: this holds as long as the
    // controller is destroyed on the main thread.
    std::weak_ptr<int> alive = m_alive;
    plat::RunLoop::runOnMain([alive, fn = std::move(fn)] {
        if (alive.lock())
            fn();
    });
}

ScannedImagePtr AppController::createAndAddImageObject(const std::string& plateID, uint64_t uid, bool drawRFID)
{
    auto obj = std::make_shared<ScannedImage>();
    obj->plateID = plateID;
    obj->uid = uid;
    gModel->setStrRFID(plateID);
    // The count before this image is added gives its place, six to a page. With n = 7 the image is
    // number 8, on page 7 / 6 + 1 = 2, at position 7 % 6 + 1 = 2.
    const int n = gModel->nImages;
    obj->imageNumber = n + 1;
    obj->pageNumber = n / 6 + 1;
    obj->indexOnPage = n % 6 + 1;
    obj->imageWidth = gImageWidth;
    obj->imageHeight = gImageHeight;
    obj->alreadyRegistred = false;
    // With connection type 2 the size and resolution texts are not taken from the labels here;
    // readScannerSDKImage fills them in from the model when the image arrives.
    if (gModel->nConnectionType == 2) {
        obj->drawRFID = drawRFID;
    } else {
        obj->strRES = labelText("textResolution");
        obj->strSIZE = labelText("textIPSize");
        obj->strPN = gModel->strPN();
        gModel->setStrRES(obj->strRES);
        gModel->setStrSIZE(obj->strSIZE);
    }
    gModel->addImageObj(obj);
    return obj;
}

ScannedImagePtr AppController::findImageObjectByUID(uint64_t uid)
{
    // Returns the first match. Re-processed images, and scans with a connection type other than 2,
    // are stored with uid 0, so 0 does not name a single image.
    for (const auto& obj : gModel->getObjArr())
        if (obj->uid == uid)
            return obj;
    return nullptr;
}

bool AppController::existImageObjectByUID(uint64_t uid)
{
    const ScannedImagePtr obj = findImageObjectByUID(uid);
    if (!obj)
        return false;
    // More than a query: finding the object also marks it as registered.
    obj->alreadyRegistred = true;
    return true;
}

// Takes one image from its source to the saved files and the display picture. An image without
// pixels or with a side below 1 returns early, before it is counted or given an object.
void AppController::readScannerSDKImage()
{
    LogFile::print("Image read into workstation.");
    uint16_t* pixels = nullptr;
    // Owns the pixels of a file until the method ends. The scanner's buffer is only borrowed
    // through the plain pointer and is not freed here.
    std::unique_ptr<uint16_t[]> dropped;
    ScannedImagePtr obj;
    // Kept in a local because the flag is cleared at once, while the raw-file step further down
    // still needs the answer.
    const bool reprocess = gReprocess;
    if (reprocess) {
        // Cleared whatever happens: the next image comes from the scanner again.
        gReprocess = false;
        dropped = ImageProcess::ReadTiffFile16(dragndropImagePath, &gImageWidth, &gImageHeight);
        if (gImageWidth < 1 || gImageHeight < 1 || !dropped) {
            LogFile::printf("ERROR: image width or height < 1 : %s", dragndropImagePath.c_str());
            return;
        }
        pixels = dropped.get();
        // Stays as the plate text when the info file cannot be opened or has fewer than three
        // lines.
        gPlateIDText = "Re-processed image";
        const std::string infoPath = dragndropImagePath + ".txt";
        std::ifstream info(infoPath);
        if (!info) {
            LogFile::printf("FAILED to open info file  %s", infoPath.c_str());
        } else {
            std::string line;
            // The info lines are read by position (size, resolution, plate id) and the names
            // before "=" are not checked. A second line ending in "=1" gives HD, one ending in
            // "=0" gives SD. The labels must be set before the object is made, since it may copy
            // them.
            if (std::getline(info, line))
                setLabel("textIPSize", infoValue(line));
            if (std::getline(info, line))
                setLabel("textResolution", std::atoi(infoValue(line).c_str()) != 0 ? "HD" : "SD");
            if (std::getline(info, line))
                gPlateIDText = infoValue(line);
        }
        ++gModel->nCountScanned;
        obj = createAndAddImageObject(gPlateIDText, 0, false);
    } else {
        // The zeros make a missing GetImageSize end in the size check below.
        int w = 0, h = 0;
        if (m_sdk.GetImageSize)
            m_sdk.GetImageSize(&w, &h);
        gImageWidth = w;
        gImageHeight = h;
        LogFile::printf("Image Size w = %d, h = %d", w, h);
        pixels = m_sdk.GetImageBuffer ? m_sdk.GetImageBuffer() : nullptr;
        if (!pixels || w < 1 || h < 1) {
            LogFile::printf("ERROR: image width or height < 1 : %s", "scanner image");
            return;
        }
        ++gModel->nCountScanned;
        uint16_t lo = 0, hi = 0;
        // Widened before multiplying, so a large image cannot overflow int.
        ImageProcess::IpGetMinMax16(pixels, static_cast<int64_t>(w) * h, &lo, &hi);
        LogFile::printf("rawImage minval = %d, maxval = %d", lo, hi);
        if (gModel->nConnectionType == 2) {
            LogFile::print("NtoN mode");
            // In this mode the object is looked up by uid, as it can have been registered before
            // its pixels are read.
            obj = findImageObjectByUID(gImageUID);
            if (!obj) {
                LogFile::print("ERROR?: Could not find any image object");
                // The image still gets a plate of its own, so that it is written and shown.
                obj = createAndAddImageObject(gPlateIDText, gImageUID, false);
            }
            obj->imageWidth = w;
            obj->imageHeight = h;
            obj->drawRFID = false;
            obj->strSIZE = gModel->strSIZE();
            obj->strRES = gModel->strRES();
        } else {
            obj = createAndAddImageObject(gPlateIDText, 0, false);
        }
    }

    const int w = gImageWidth, h = gImageHeight;
    // Built after the object was added, so the model's count is the one that includes this image.
    const std::string name = Model::createImageName(gPatID, gModel->nImages);
    // Stays true for a re-processed file, which gets no new raw copy, so calcAndSave is not told
    // of a failed write.
    bool rawWritten = true;
    if (!reprocess) {
        const std::string rawPath = Model::createRawImageTiffPath(Model::getStorageRawPath(), name);
        rawWritten = ImageProcess::WriteTiff16(pixels, rawPath, w, h) == 0;
        if (!rawWritten)
            LogFile::printf("Failed to save raw image file : %s", rawPath.c_str());
    }
    gModel->calcAndSave(pixels, *obj, name, w, h, rawWritten);

    const int64_t n = static_cast<int64_t>(w) * h;
    // Scales the pixels in place, so it has to follow the raw file and calcAndSave, which are
    // given the buffer before this step.
    ImageProcess::IpScaleImage16to12(pixels, n, 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    ImageProcess::IpScaleImage12To8(pixels, n, bytes.data());
    obj->image = std::make_shared<const DispImage>(ImageProcess::MakeDispImage(bytes.data(), w, h));
    // The task holds its own reference to the object, so the picture lives until it is drawn.
    // Study runs draw no thumbnail.
    if (!gStudy)
        onMain([this, obj] { drawThumbnail(obj); });
}

// Handles two kinds of request: a non-empty imagePath means a file to re-process, otherwise
// imageIndex names an image to fetch from the scanner.
void AppController::didReceiveSrcImgNotification(const plat::UserInfo& info)
{
    const std::string path = stringValue(info, "imagePath");
    if (!path.empty()) {
        dragndropImagePath = path;
        if (patientOfImageFile(path) != gPatID) {
            // 0 is AppKit's normal window level, so the warning, shown at status level, stands
            // above this window.
            window().setLevel(0);
            window().show();
            if (!confirmOtherPatient())
                return;
        }
        gReprocess = true;
        readScannerSDKImage();
        return;
    }
    // A choice without a slot (OK with no row selected) asks nothing and changes nothing: its
    // resolution "HD" would otherwise stay on the label and go into the next image's info file.
    const std::string index = stringValue(info, "imageIndex");
    char* end = nullptr;
    const long slot = std::strtol(index.c_str(), &end, 10);
    // The whole text must be a number, so "12x" is refused, while slot 0 is valid. The upper limit
    // keeps the cast to int below from changing the value.
    if (index.empty() || *end != '\0' || slot < 0 || slot > INT32_MAX)
        return;
    const std::string size = stringValue(info, "imageSize");
    const std::string reso = stringValue(info, "imageReso");
    const std::string shownSize = labelText("textIPSize");
    const std::string shownReso = labelText("textResolution");
    // Set before the request, because createAndAddImageObject can take the size and resolution
    // from the labels once the image comes.
    if (!size.empty())
        setLabel("textIPSize", size);
    if (!reso.empty())
        setLabel("textResolution", reso);
    if (stringValue(info, "imagePatID") != gPatID && !confirmOtherPatient())
        return;
    // Only a request that was made and refused puts the old labels back; a missing SDK entry
    // leaves the new ones in place.
    if (m_sdk.RequestImageFromList && !m_sdk.RequestImageFromList(static_cast<int>(slot))) {
        // No image will come for the labels: the next scan would take them into its info files.
        LogFile::printf("ERROR: Could not request image %ld from the scanner", slot);
        setLabel("textIPSize", shownSize);
        setLabel("textResolution", shownReso);
    }
}

} // namespace ribbex
