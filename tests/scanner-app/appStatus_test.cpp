/*
 * Checks what a running controller does with scanner and RFID events. A test sets values in the
 * fake SDK, posts a notification that makes the controller read them, and calls timerEvent() by
 * hand in place of the stopped timer. It then compares the window, the model, the log and the
 * study lines, which go to a file instead of stdout. Some effects come during the post and others
 * with the next tick, so the place of each timerEvent() call matters.
 */
#include "scanner-app/appController.h"
#include "scanner-app/logFile.h"
#include "scanner-app/model.h"

#include "appFixture.h"
#include "fakeSdk.h"
#include "support/PlatTestEnv.h"
#include "support/PumpUntil.h"

#include "platform/appkit/alert.h"
#include "platform/appkit/window.h"
#include "platform/foundation/notificationCenter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace ribbex;
using ribbex::test::fakeSdk;
using vexil::test::readFile;
using vexil::test::writeFile;

// A started controller whose study lines go to a file; ticks are driven by the test.
class StatusTest : public ribbex::test::ControllerTest {
protected:
    // gStudyOut goes back to stdout before the file is closed, so the global does not point to a
    // closed stream. m_out is null in tests that call the base start() directly.
    void TearDown() override
    {
        gStudyOut = stdout;
        if (m_out)
            std::fclose(m_out);
        ControllerTest::TearDown();
    }
    void start(bool study)
    {
        ASSERT_TRUE(startTicking(study));
        m_out = std::fopen(file("study.out").c_str(), "w+");
        gStudyOut = m_out;
        // Quitting is counted instead of done, and the count runs on across a second start() in
        // the same test.
        m_ctrl->terminate = [this] { ++m_terminated; };
    }
    // The ScannerStatus values used here show as 1 disconnected, 2 waiting or ready, 3 connected
    // and 4 transferring. Their study lines come with the next tick, while RFIDNotify writes its
    // line during the post.
    void notify(const char* key, int64_t value)
    {
        plat::NotificationCenter::defaultCenter().post("vodovaRA-msg", {{key, value}});
    }
    // The study lines written since the last call.
    std::string lines()
    {
        // readFile() reads the file by its name, so what stdio still holds in its buffer has to be
        // written out first.
        std::fflush(m_out);
        const std::string all = readFile(file("study.out"));
        const std::string fresh = all.substr(m_seen);
        m_seen = all.size();
        return fresh;
    }
    // The connected scanner of a one-to-one link, its first report shown.
    void connect()
    {
        fakeSdk().connectionType = 1;
        notify("ScannerStatus", 3);
        // Size and resolution are set before the notification that makes the controller read them;
        // 1 shows as "Size 0" and 0 as "SD".
        fakeSdk().ipSize = 1;
        fakeSdk().resolution = 0;
        notify("ScannerNotify", 4);
        m_ctrl->timerEvent();
    }
    std::string flag(const char* name) const { return rooted("/Library/Preferences/Varnholt/Ribbex/") + name; }
    plat::Window& w() { return m_ctrl->window(); }

    FILE* m_out = nullptr;
    size_t m_seen = 0;
    int m_terminated = 0;
};

TEST_F(StatusTest, StudyLinesFollowTheScannerAndOnlyItsChanges)
{
    start(true);
    connect();
    EXPECT_EQ(lines(), "MODE: Mode: 1-to-1\nSCANNER: Scanner: connected\nSN: CK11-130400-000000\nRESO: SD\n"
                       "SIZE: Size 0\n");
    EXPECT_EQ(w().title("textScannerStatus"), "Scanner: connected");
    EXPECT_EQ(w().title("textDeviceSN"), "Scanner S/N: CK11-130400-000000");
    EXPECT_EQ(gModel->strPN(), "Scanner S/N: CK11-130400-000000");
    EXPECT_EQ(gModel->strRES(), "SD");
    EXPECT_EQ(gModel->strSIZE(), "Size 0");
    EXPECT_EQ(gModel->nConnectionType.load(), 1);
    EXPECT_FALSE(w().isHidden("butRetrieve"));
    EXPECT_EQ(fakeSdk().patient, "P");
    EXPECT_TRUE(logged("Status changed: Connected"));
    EXPECT_TRUE(logged("SN: CK11-130400-000000"));
    // The return code is the length of the line: "RESO: SD" has 8 characters and the newline makes
    // 9. The log shows that newline as a blank.
    EXPECT_TRUE(logged("return code 9  Command: RESO: SD "));
    EXPECT_FALSE(logged("MODE: Mode: 1-to-1")); // the MODE line is not logged

    // A change and back within one tick leaves no trace.
    notify("ScannerStatus", 4);
    notify("ScannerStatus", 3);
    m_ctrl->timerEvent();
    EXPECT_EQ(lines(), "");
    EXPECT_EQ(w().title("textScannerStatus"), "Scanner: connected");

    notify("ScannerStatus", 4);
    m_ctrl->timerEvent();
    EXPECT_EQ(lines(), "SCANNER: Scanner: transferring\n");
    EXPECT_EQ(m_ctrl->showUserInfo(), "Transferring image...");

    // A plate-size code outside the table keeps the label; the model takes its text.
    fakeSdk().ipSize = 6;
    // The unknown code is logged during the post; the tick then writes a SIZE line again although
    // the label has not changed.
    notify("ScannerNotify", 4);
    EXPECT_TRUE(logged("New IPSize Unknown"));
    m_ctrl->timerEvent();
    EXPECT_EQ(lines(), "SIZE: Size 0\n");
    EXPECT_EQ(w().title("textIPSize"), "Size 0");

    // A notification without any of the four keys changes nothing.
    plat::NotificationCenter::defaultCenter().post("vodovaRA-msg", {{"Other", int64_t(1)}});
    plat::NotificationCenter::defaultCenter().post("vodovaRA-msg", {});
    m_ctrl->timerEvent();
    EXPECT_EQ(lines(), "");
}

// The part before CK11 is cut off, and a number without CK11 is shown as it is. The third row is 5
// + 40 = 45 characters long and comes out as 5 + 26 = 31.
TEST_F(StatusTest, PartNumberFromItsScannerCode)
{
    start(true);
    struct Case {
        std::string pn, shown;
    } cases[] = {
        {"(01)0123(21)CK11-130400-000007", "CK11-130400-000007"},
        {"XY-1", "XY-1"},
        {"CK11-" + std::string(40, '9'), "CK11-" + std::string(26, '9')},
    };
    for (const Case& c : cases) {
        fakeSdk().partNumber = c.pn;
        fakeSdk().scanners = 2;
        notify("ScannerStatus", 3);
        m_ctrl->timerEvent();
        EXPECT_NE(lines().find("SN: " + c.shown + "\n"), std::string::npos) << c.pn;
        // Without the disconnect the next status 3 would be no change, and no new SN line would be
        // written.
        notify("ScannerStatus", 1);
        m_ctrl->timerEvent();
    }
    EXPECT_TRUE(logged("More than one scanner detected! Using first scanner. Is SN correct?"));
}

// With connection type 2 the counts pick the message: none scanned asks for the next plate, 2 of 2
// means finished, and 2 of 3 is ready for scanning. With type 1 the same 2 of 3 gives the waiting
// text.
TEST_F(StatusTest, WaitingMessageByModeAndCounts)
{
    start(true);
    struct Case {
        int conn, plates, scanned;
        std::string info;
    } cases[] = {
        {2, 2, 0, "Place the next plate on the RFID reader"},
        {2, 2, 2, "All plates scanned"},
        {2, 3, 2, "Ready for scanning"},
        {1, 3, 2, "Waiting for the scanner..."},
    };
    for (const Case& c : cases) {
        gModel->nImages = c.plates;
        gModel->nCountScanned = c.scanned;
        fakeSdk().connectionType = c.conn;
        notify("ScannerStatus", 2);
        m_ctrl->timerEvent();
        EXPECT_EQ(m_ctrl->showUserInfo(), c.info) << c.conn << " " << c.scanned;
        EXPECT_EQ(w().isHidden("butRetrieve"), c.conn == 2);
        EXPECT_NE(lines().find("MSG: " + c.info + "\n"), std::string::npos);
        notify("ScannerStatus", 1);
        m_ctrl->timerEvent();
        EXPECT_EQ(lines(), "SCANNER: Scanner: disconnected\n");
        EXPECT_EQ(m_ctrl->showUserInfo(), "Scanner disconnected");
    }
}

// The four ticks before the first checks each have something to report, so both flag files stay.
// After that one flag is handled per tick, Browse before Close, and its file is deleted.
TEST_F(StatusTest, FlagFilesOnlyInQuietStudyTicks)
{
    start(true);
    writeFile(flag("BrowseImages.flag"), "");
    writeFile(flag("CloseApp.flag"), "");

    // A tick that reports a line, or a plate size change, leaves them alone.
    connect();
    notify("RFIDStatus", 2); // the READER line
    m_ctrl->timerEvent();
    notify("ScannerStatus", 4);
    m_ctrl->timerEvent();
    fakeSdk().ipSize = 2;
    notify("ScannerNotify", 4);
    m_ctrl->timerEvent();
    EXPECT_TRUE(fs::exists(flag("BrowseImages.flag")));
    EXPECT_FALSE(logged("Browse command from Caldon"));

    // Browse first, close in a later tick.
    m_ctrl->timerEvent();
    EXPECT_TRUE(logged("Browse command from Caldon"));
    EXPECT_FALSE(fs::exists(flag("BrowseImages.flag")));
    EXPECT_TRUE(fs::exists(flag("CloseApp.flag")));
    EXPECT_EQ(m_terminated, 0);
    m_ctrl->timerEvent();
    EXPECT_TRUE(logged("Close command from Caldon"));
    EXPECT_TRUE(logged("Controller: TERMINATE application!"));
    EXPECT_FALSE(fs::exists(flag("CloseApp.flag")));
    EXPECT_EQ(m_terminated, 1);
}

TEST_F(StatusTest, UndeletableFlagFileIsActedOnAgain)
{
    start(true);
    connect();
    // A folder in its place can be opened but not unlinked.
    fs::create_directories(flag("CloseApp.flag"));
    // The flag is still there after the first tick, so the second one acts on it again: two ticks,
    // two quits.
    m_ctrl->timerEvent();
    m_ctrl->timerEvent();
    EXPECT_EQ(m_terminated, 2);
    EXPECT_TRUE(logged("WARNING Could not remove flag file:"));
    EXPECT_TRUE(logged(flag("CloseApp.flag")));
}

// Outside study mode a tick neither acts on the flag nor deletes it, and no study line is written.
TEST_F(StatusTest, FlagFilesAreIgnoredOutsideStudyMode)
{
    start(false);
    connect();
    writeFile(flag("CloseApp.flag"), "");
    m_ctrl->timerEvent();
    EXPECT_TRUE(fs::exists(flag("CloseApp.flag")));
    EXPECT_EQ(m_terminated, 0);
    EXPECT_EQ(lines(), "");
}

TEST_F(StatusTest, PlateReadTwiceIsShownAgainAndRedrawnLater)
{
    start(true);
    m_ctrl->refreshDelay = 0.05;
    // Seven plates with the identifiers a0 to a6. The seventh brings up page 2, and identifiers
    // are shown as lower-case hexadecimal without a prefix.
    for (int i = 0; i < 7; ++i) {
        fakeSdk().uids[1] = 0xA0 + i;
        notify("RFIDNotify", 1);
    }
    EXPECT_EQ(gModel->nImages.load(), 7);
    EXPECT_EQ(gCurPage, 2);
    EXPECT_EQ(gReaderUIDText, "a6");
    EXPECT_EQ(m_ctrl->showUserInfo(), "Place the next plate on the RFID reader");
    EXPECT_TRUE(logged("RFIDPROID: a0"));
    lines();

    // The first plate again: its page comes back, its identifier in the highlight style.
    fakeSdk().uids[1] = 0xA0;
    notify("RFIDNotify", 1);
    EXPECT_EQ(lines(), "RFIDPROID: a0\n");
    EXPECT_EQ(gModel->nImages.load(), 7);
    EXPECT_EQ(m_ctrl->showUserInfo(), "Plate already registered");
    EXPECT_EQ(gCurImageObj, gModel->getImageObj(0));
    EXPECT_EQ(gCurPage, 1);
    EXPECT_TRUE(w().isChecked("selPage1"));
    EXPECT_FALSE(gCurImageObj->alreadyRegistred); // drawn once highlighted
    // The redraw is delayed, so events have to be pumped until the message changes; the limit
    // keeps a missing redraw from hanging the test.
    EXPECT_TRUE(vexil::test::pumpUntil([&] { return m_ctrl->showUserInfo() != "Plate already registered"; }, 2000));
    EXPECT_EQ(m_ctrl->showUserInfo(), "Place the next plate on the RFID reader");
}

TEST_F(StatusTest, ReaderAndImageIdentifiers)
{
    start(true);
    // Both posts write their line without a tick. The second form, "RFID reader: connected",
    // appears further down once a tick has run.
    notify("RFIDStatus", 2);
    notify("RFIDStatus", 0);
    EXPECT_EQ(lines(), "READER: RFID Connected\nREADER: RFID NOT Connected\n");
    EXPECT_TRUE(logged("RFID connected"));
    notify("RFIDStatus", 2);
    m_ctrl->timerEvent();
    EXPECT_EQ(lines(), "READER: RFID Connected\nREADER: RFID reader: connected\n");

    // The value needs 64 bits, and its leading zero is dropped in the text, which leaves 15
    // digits. Notification 3 also writes an RFIDIMAGE line, but it fills gScannerUIDText.
    fakeSdk().uids[2] = 0x0102030405060708;
    fakeSdk().uids[3] = 0x1F;
    notify("RFIDNotify", 2);
    notify("RFIDNotify", 3);
    EXPECT_EQ(gImageUID.load(), 0x0102030405060708u);
    EXPECT_EQ(gPlateIDText, "102030405060708");
    EXPECT_EQ(gScannerUIDText, "1f");
    EXPECT_EQ(lines(), "RFIDIMAGE: 102030405060708\nRFIDIMAGE: 1f\n");
    EXPECT_TRUE(logged("RFID read from image - ID: 102030405060708"));
    EXPECT_TRUE(logged("RFIDIMAGE: 1f"));
}

TEST_F(StatusTest, TransferProgressAndTheFinishedImage)
{
    start(false);
    connect();
    notify("ScannerStatus", 4);
    EXPECT_FALSE(w().isHidden("scanProgressBar"));
    EXPECT_TRUE(w().isHidden("butOK"));
    // The bar shows a tenth of this value with the fraction dropped: 557 / 10 = 55.
    fakeSdk().progress = 557;
    notify("ScannerNotify", 2);
    EXPECT_EQ(w().intValue("scanProgressBar"), 55);

    // The image has to be in place before notification 3, as the controller fetches it while
    // handling the post.
    ribbex::test::setFakeImage(160, 200);
    notify("ScannerNotify", 3);
    EXPECT_TRUE(logged("Preprocessed. Read image"));
    EXPECT_TRUE(w().isHidden("scanProgressBar"));
    EXPECT_FALSE(w().isHidden("butOK"));
    EXPECT_EQ(gModel->nCountScanned.load(), 1);
    EXPECT_EQ(gModel->getImageObj(0)->strSIZE, "Size 0");
    EXPECT_TRUE(fs::exists(rooted("/Library/Preferences/Varnholt/Ribbex/_VH_RIBBEX_FILES_P.txt")));
    EXPECT_EQ(lines(), ""); // nothing on the study output outside study mode
}

TEST_F(StatusTest, QuitAsksWhilePlatesAreUnscanned)
{
    start(false);
    gModel->nImages = 3;
    gModel->nCountScanned = 2;
    {
        plat::AlertScript alerts;
        // Answer 1 is Cancel, so the application stays; answer 0 is Continue, and it quits.
        alerts.expect("Quit now?").answer(1);
        m_ctrl->onOK();
        EXPECT_EQ(m_terminated, 0);
        alerts.expect("Quit now?").answer(0);
        EXPECT_TRUE(w().performClick("butOK"));
        EXPECT_EQ(m_terminated, 1);
        EXPECT_TRUE(alerts.mismatches().empty());
        ASSERT_EQ(alerts.shown().size(), 2u);
        EXPECT_EQ(alerts.shown()[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
        EXPECT_EQ(alerts.shown()[0].informative, "Not every plate read by the RFID reader has been scanned yet.");
    }
    EXPECT_TRUE(logged("WARNING onOK(): All images have not been scanned!"));

    // In study mode it never asks.
    LogFile::close();
    m_ctrl.reset();
    start(true);
    gModel->nImages = 3;
    gModel->nCountScanned = 2;
    plat::AlertScript alerts;
    m_ctrl->onOK();
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(m_terminated, 2);
}

TEST_F(StatusTest, UnwritableStudyOutputIsLogged)
{
    start(true);
    writeFile(file("ro.txt"), "");
    // A stream opened for reading makes the write fail. It is taken out of gStudyOut again before
    // it is closed.
    FILE* ro = std::fopen(file("ro.txt").c_str(), "r");
    gStudyOut = ro;
    m_ctrl->sendCommand("SIZE: Size 1\n");
    gStudyOut = m_out;
    std::fclose(ro);
    EXPECT_TRUE(logged("SendCommand: could not send message"));
    EXPECT_TRUE(logHas("return code -1  Command: SIZE: Size 1 "));
}

TEST_F(StatusTest, WindowCommandsReachTheSdk)
{
    // Called on the base because start() of this fixture cannot pass -Admin. No launch takes
    // place, so the call list begins with OpenScanner from the connect button.
    ASSERT_TRUE(ControllerTest::start({"RibbexApp", "P", "-Admin"}));
    plat::Window& win = m_ctrl->window();
    // The typed address ends at its first control character: one line of the ini file.
    win.setTitle("textIPAddress", "127.0.0.2\n[SCANNER]");
    EXPECT_TRUE(win.performClick("butConnectWithIP"));
    const std::string ini = readFile(fs::current_path().string() + "/caskor.ini");
    EXPECT_NE(ini.find("CONNECTION = MANUAL"), std::string::npos) << ini;
    EXPECT_NE(ini.find("HOST = 127.0.0.2\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("[SCANNER]\n[SCANNER]"), std::string::npos);
    win.performClick("butAdminCalib");
    win.performClick("menuAdminControl");
    win.setHidden("cbAutoContrast", false);
    win.performClick("cbAutoContrast");
    EXPECT_EQ(fakeSdk().calls, (std::vector<std::string>{"OpenScanner", "ShowCalibrationDialog",
                                                          "ShowScannerControlDialog", "SetAutoContrast(1)"}));
}

// The identifier is 62 + 2 + 1 = 65 bytes long. The shortened text ends before the two-byte letter
// and not between its bytes, so no half character reaches the SDK.
TEST_F(StatusTest, LongPatientIdentifiersKeepWholeCharacters)
{
    ASSERT_TRUE(ControllerTest::start({"RibbexApp", std::string(62, 'a') + "\xC3\xBC" + "b"}));
    m_ctrl->setPatID();
    EXPECT_EQ(fakeSdk().patient, std::string(62, 'a'));
}

} // namespace
