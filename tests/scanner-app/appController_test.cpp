/*
 * Checks startup and shutdown of the application: the argument list, the working folder taken from
 * Ribbex.ini, the window and timer settings, the SDK calls of launch and quit, and the pruning of
 * old raw images. The startup tests prepare files under the temp root, call start() and then
 * compare the globals, the model, the window and the log. Globals and the log file outlive a
 * controller, so a test that starts a second one first closes the log and drops the old
 * controller.
 */
#include "scanner-app/appController.h"
#include "scanner-app/appDelegate.h"
#include "scanner-app/fileTools.h"
#include "scanner-app/logFile.h"

#include "appFixture.h"
#include "fakeSdk.h"
#include "support/PlatTestEnv.h"

#include "platform/appkit/window.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace ribbex;
using vexil::test::readFile;
using vexil::test::writeFile;

class StartupTest : public ribbex::test::ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        fs::create_directories(rooted("/Applications/Varnholt/Caldon/client"));
        fs::create_directories(file("start"));
        fs::current_path(file("start"));
    }
    std::string iniFile() const { return rooted("/Library/Preferences/Varnholt/Ribbex/config/Ribbex.ini"); }
};

// Runs startup once per row. The rows hold the less obvious rules: -JPEG and -study work as well
// as -Jpeg and -Study, -Admin together with -Study leaves study mode off, "xx-Study" still turns
// it on, and -Jpeg with no number after it leaves the quality at 0.
TEST_F(StartupTest, CommandLines)
{
    struct Case {
        std::vector<std::string> args;
        std::string patID;
        int quality;
        bool study, admin, qualityLogged;
    } cases[] = {
        {{"RibbexApp"}, "NOPATGIVEN", 0, false, false, false},
        {{"RibbexApp", "P"}, "P", 0, false, false, false},
        {{"RibbexApp", "P", "-JPEG", "20"}, "P", 20, false, false, false},
        {{"RibbexApp", "P", "-Jpeg", "80", "-study"}, "P", 80, true, false, true},
        {{"RibbexApp", "P", "-Admin", "-Study"}, "P", 0, false, true, false},
        {{"RibbexApp", "P", "xx-Study"}, "P", 0, true, false, false},
        {{"RibbexApp", "P", "-Jpeg"}, "P", 0, false, false, false},
    };
    for (const Case& c : cases) {
        // Startup writes its results to globals and the log, so both are cleared; a value or line
        // from the row before could otherwise pass for this one.
        resetControllerState();
        fs::remove(m_log);
        writeFile(m_log, "");
        ASSERT_TRUE(start(c.args));
        const std::string what = c.args.size() > 2 ? c.args[2] : "(none)";
        EXPECT_EQ(gPatID, c.patID) << what;
        EXPECT_EQ(gJpegQuality, c.quality) << what;
        EXPECT_EQ(gStudy, c.study) << what;
        EXPECT_EQ(gAdmin, c.admin) << what;
        EXPECT_EQ(m_ctrl->isStudy(), c.study);
        EXPECT_EQ(gModel->strPatID(), c.patID);
        EXPECT_EQ(gModel->nJPEGQuality.load(), c.quality);
        // The quality is set in the "20" row too, but this log line is expected just in the "80"
        // row.
        EXPECT_EQ(logged("Jpeg quality param from command line: " + std::to_string(c.quality)), c.qualityLogged)
            << what;
        EXPECT_EQ(logged("Study capture param from cmd line"), c.study) << what;
        EXPECT_EQ(logged("No command line parameter given (<ID>). Setting patient as 'NOPATGIVEN'"), c.args.size() == 1);
        EXPECT_TRUE(logged("Arg: 0 = RibbexApp"));
        // Study mode hides OK and Cancel; admin mode shows its commands.
        EXPECT_EQ(m_ctrl->window().isHidden("butOK"), c.study);
        EXPECT_EQ(m_ctrl->window().isHidden("butAdminCalib"), !c.admin);
        EXPECT_EQ(m_ctrl->window().isHidden("menuAdminControl"), !c.admin);
        EXPECT_TRUE(m_ctrl->window().isHidden("cbAutoContrast"));
        LogFile::close();
        m_ctrl.reset();
    }
}

// A dot inside a name is fine, while "..", a slash or a line break is refused; UTF-8 letters,
// commas, blanks, brackets and stars are allowed. For a refused identifier start() returns false,
// the usage is logged and there is no model.
TEST_F(StartupTest, PatientIdsThatCouldLeaveTheStorageFolderAreRefused)
{
    for (const std::string id : {"../x", "a/b", "a\nb", ".."})
        EXPECT_FALSE(isUsablePatientID(id)) << id;
    for (const std::string id : {"P", "M\xC3\xBCller, Hans", "a.b", "(12)*"})
        EXPECT_TRUE(isUsablePatientID(id)) << id;
    EXPECT_FALSE(start({"RibbexApp", "../../etc"}));
    EXPECT_TRUE(logged(AppController::kUsage));
    EXPECT_EQ(gModel, nullptr);
}

TEST_F(StartupTest, StartupPreparesTheWindowAndTheTimer)
{
    ASSERT_TRUE(start({"RibbexApp", "P"}));
    plat::Window& w = m_ctrl->window();
    EXPECT_EQ(w.title("textScannerMode"), "Mode: -");
    // The label already reads SD while gScanResolution is still -1, so the label alone does not
    // show that a scanner has reported.
    EXPECT_EQ(m_ctrl->labelText("textResolution"), "SD");
    EXPECT_TRUE(w.isHidden("scrollIPAddress"));
    EXPECT_EQ(w.backgroundColor("box"), (plat::Rgb{151, 169, 207}));
    EXPECT_EQ(gCurPage, 1);
    EXPECT_EQ(gPageCount, 1);
    EXPECT_EQ(gScanResolution, -1);
    ASSERT_TRUE(gTimer);
    EXPECT_DOUBLE_EQ(gTimer->interval(), 0.05);
    EXPECT_TRUE(gTimer->repeats());
}

// wk1 and wk12 both exist, yet the three-character name ends in the client folder just as an empty
// value does, while the four-character one is used.
TEST_F(StartupTest, WorkingFolderFromTheIniFile)
{
    const std::string fallback = rooted("/Applications/Varnholt/Caldon/client");
    fs::create_directories(file("start/wk12"));
    fs::create_directories(file("start/wk1"));
    struct Case {
        std::string value;
        std::string expectedCwd;
        std::string line;
    } cases[] = {
        {"wk1", fallback, "Incorrect setting of WORKING_FOLDER variable in Ribbex.ini. New working folder: " + fallback},
        {"wk12", file("start/wk12"), "Working folder using WORKING_FOLDER variable in  Ribbex.ini: wk12"},
        {"", fallback, "Incorrect setting of WORKING_FOLDER variable in Ribbex.ini. New working folder: " + fallback},
    };
    for (const Case& c : cases) {
        resetControllerState();
        // The row before may have moved the process. wk12 is a relative path and would not be
        // found from the client folder.
        fs::current_path(file("start"));
        writeFile(m_log, "");
        writeFile(iniFile(), "[GENERAL]\nWORKING_FOLDER = " + c.value + "\n");
        ASSERT_TRUE(start({"RibbexApp", "P"}));
        EXPECT_EQ(fs::current_path(), fs::path(c.expectedCwd)) << c.value;
        EXPECT_TRUE(logged(c.line)) << c.value << "\n" << log();
        LogFile::close();
        m_ctrl.reset();
    }
}

TEST_F(StartupTest, MissingIniIsCreatedAndTheCurrentFolderUsed)
{
    ASSERT_TRUE(start({"RibbexApp", "P"}));
    EXPECT_EQ(fs::current_path(), fs::path(file("start")));
    EXPECT_TRUE(logged("No Ribbex.ini file. Working folder: " + file("start")));
    EXPECT_NE(readFile(iniFile()).find("WORKING_FOLDER"), std::string::npos);
}

// Startup adds the config folder when its parent is there, but not when the folders above are gone
// as well. That failure is logged, and start() still returns true.
TEST_F(StartupTest, MissingConfigFolderIsCreatedOnceItsParentExists)
{
    fs::remove_all(rooted("/Library/Preferences/Varnholt/Ribbex/config"));
    ASSERT_TRUE(start({"RibbexApp", "P"}));
    EXPECT_TRUE(logged("Created INI file: " + iniFile()));
    EXPECT_TRUE(fs::exists(iniFile()));

    LogFile::close();
    m_ctrl.reset();
    resetControllerState();
    // Takes away three levels at once: Varnholt, Ribbex and config. The log lies under
    // /Library/Logs and is not affected.
    fs::remove_all(rooted("/Library/Preferences/Varnholt"));
    writeFile(m_log, "");
    ASSERT_TRUE(start({"RibbexApp", "P"}));
    EXPECT_TRUE(logged("Failed to create folder: " + rooted("/Library/Preferences/Varnholt/Ribbex/config")));
}

// A folder that does not exist is handled differently from a refused value such as wk1: the
// process keeps its current folder instead of going to the client folder.
TEST_F(StartupTest, UnusableWorkingFolderKeepsTheCurrentOne)
{
    writeFile(iniFile(), "[GENERAL]\nWORKING_FOLDER = " + file("gone") + "\n");
    ASSERT_TRUE(start({"RibbexApp", "P"}));
    EXPECT_EQ(fs::current_path(), fs::path(file("start")));
    EXPECT_TRUE(logged("Could not change working folder to "));
    EXPECT_TRUE(logged("Failed to change work folder. Path does not exist??"));
    EXPECT_TRUE(logged("Trying to use current working folder"));

    // Without the key: the current folder, logged.
    LogFile::close();
    m_ctrl.reset();
    writeFile(iniFile(), "[GENERAL]\nOTHER = 1\n");
    ASSERT_TRUE(start({"RibbexApp", "P"}));
    EXPECT_TRUE(logged("No parameter WORKING_FOLDER set in GENERAL section of Ribbex.ini file."));
    EXPECT_TRUE(logged("Using working folder: " + file("start")));
}

// Follows the SDK through a whole run: launch opens the SDK, turns RFID listening on and opens the
// scanner; quit closes the scanner before the SDK. The fake keeps its calls in call order, so a
// swapped pair fails.
TEST_F(StartupTest, LaunchOpensTheSdkAndQuitClosesIt)
{
    ASSERT_TRUE(start({"RibbexApp", "P", "-Study"}));
    AppDelegate delegate(*m_ctrl);
    delegate.applicationDidFinishLaunching();
    const auto& sdk = ribbex::test::fakeSdk();
    EXPECT_EQ(sdk.calls, (std::vector<std::string>{"OpenScannerSDK", "SetRFIDListening(1)", "OpenScanner"}));
    EXPECT_EQ(sdk.folder, fs::current_path().wstring());
    EXPECT_TRUE(logged("SDK framework version: 2.500000"));
    EXPECT_TRUE(logged("Framework version string: fake-sdk 2.5"));
    EXPECT_TRUE(logged("Setting always on top!"));
    const auto f = m_ctrl->window().frame();
    EXPECT_EQ(f.width, 200);
    EXPECT_EQ(f.height, 50);

    delegate.applicationWillTerminate();
    EXPECT_EQ(sdk.calls.size(), 5u);
    EXPECT_EQ(sdk.calls[3], "CloseScanner");
    EXPECT_EQ(sdk.calls[4], "CloseScannerSDK");
    const std::string text = log();
    EXPECT_NE(text.find("OK. App will terminate NOW!"), std::string::npos);
    // The last banner has to begin exactly 50 characters before the end of the text, so a line
    // logged after it would fail the test.
    EXPECT_EQ(text.rfind(LogFile::kEndBanner), text.size() - 50);
}

TEST_F(StartupTest, AdminWindowTitle)
{
    ASSERT_TRUE(start({"RibbexApp", "P", "-Admin"}));
    AppDelegate delegate(*m_ctrl);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(m_ctrl->window().title(""), "RibbexAdmin");
    EXPECT_FALSE(logged("Setting always on top!"));
}

// The list also holds CFBundleVersion with 7, which must not be taken for the short version, and a
// line break between key and value must not matter. A file that does not exist gives an empty
// string.
TEST_F(StartupTest, FrameworkVersionFromItsInformationList)
{
    const std::string plist = rooted(
        "/Library/Frameworks/CaskorDentalOSXSDK.framework/Versions/Current/Resources/Info.plist", true);
    writeFile(plist, "<plist><dict><key>CFBundleVersion</key><string>7</string>"
                     "<key>CFBundleShortVersionString</key>\n<string>3.1.4</string></dict></plist>");
    EXPECT_EQ(AppDelegate::bundleShortVersion(plist), "3.1.4");
    EXPECT_EQ(AppDelegate::bundleShortVersion(file("none.plist")), "");
}

class RawPruningTest : public ribbex::test::AppRootTest {};

TEST_F(RawPruningTest, KeepsTheNewestTwoHundred)
{
    // The x is a file name that is never created; rooted() makes the folder above a path, which is
    // the one wanted here.
    const std::string raw = rooted("/Library/Preferences/Varnholt/Ribbex/images/x", true);
    const std::string folder = fs::path(raw).parent_path().string();
    std::map<std::string, std::string> days;
    // Days 20240101 + i: file i; the 30 oldest are 0..29.
    auto make = [&](int count) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        days.clear();
        for (int i = 0; i < count; ++i) {
            const std::string path = folder + "/_raw_" + std::to_string(i) + ".tif";
            writeFile(path, "x");
            std::ostringstream day;
            // Months of 28 days keep the dates real and their text in the order of i: file 29 gets
            // 20240202 and file 229 gets 20240906. setw holds for one output, so it is given
            // twice.
            day << "2024" << std::setfill('0') << std::setw(2) << 1 + i / 28 << std::setw(2) << 1 + i % 28;
            days[path] = day.str();
        }
    };
    auto dayOf = [&](const std::string& p) { return days.count(p) ? days[p] : std::string("20990101"); };

    make(199);
    EXPECT_EQ(AppDelegate::pruneFolder(folder, 200, dayOf), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 199);

    make(230);
    // The folder now has 231 entries, yet 30 deletions are expected (230 - 200), so this file must
    // be neither counted nor deleted.
    writeFile(folder + "/.DS_Store", "");
    const std::string log = rooted("/Library/Logs/Varnholt/RibbexApp.log", true);
    LogFile::init();
    EXPECT_EQ(AppDelegate::pruneFolder(folder, 200, dayOf), 30);
    LogFile::close();
    for (int i = 0; i < 230; ++i)
        EXPECT_EQ(fs::exists(folder + "/_raw_" + std::to_string(i) + ".tif"), i >= 30) << i;
    EXPECT_TRUE(fs::exists(folder + "/.DS_Store"));
    EXPECT_NE(readFile(log).find("\tDelete file: " + folder + "/_raw_0.tif\n"), std::string::npos);

    // With real creation days every file is from today: 200 stay.
    make(205);
    // make() emptied the folder first, so .DS_Store is gone and the count is of raw files alone.
    // With equal days the test leaves open which five are deleted.
    AppDelegate::pruneFolder(folder, 200, [](const std::string& p) { return FileTools::getFileCreatDate(p); });
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 200);
}

} // namespace
