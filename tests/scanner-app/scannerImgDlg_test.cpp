/*
 * Checks how the scanner's image index becomes table rows and how a row chosen in the sheet
 * becomes an image request. The tests build a raw index in memory, hand it to the fake SDK, and
 * read it back through ScrImage, then TableViewController, then the sheet run by the app
 * controller. The fake SDK is reached through fakeSdk(), so a test can change its status or index
 * between calls. Sheet tests call start() before show(), because start() supplies the status,
 * connection type and index the sheet needs.
 */
#include "scanner-app/appController.h"
#include "scanner-app/logFile.h"
#include "scanner-app/scannerImgDlg.h"

#include "appFixture.h"
#include "fakeSdk.h"
#include "support/PlatTestEnv.h"
#include "support/PumpUntil.h"

#include "platform/appkit/alert.h"
#include "platform/appkit/window.h"
#include "platform/foundation/notificationCenter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace ribbex;
using ribbex::test::fakeSdk;

// An index of 100 slots: every slot numbered, all empty until set.
struct Index {
    // Zeroed bytes make a slot empty, because an id of 0 at offset 24 is one of the two empty
    // markers.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kIndexEntries * kIndexEntrySize, 0);
    Index()
    {
        for (int i = 0; i < kIndexEntries; ++i)
            put<int32_t>(i, 4, i);
    }
    // T is named at the call sites so that the field width is fixed there: a plain int literal
    // stored as int64_t must fill eight bytes. Copying with memcpy puts no alignment demand on the
    // offset.
    template <class T>
    void put(int slot, int offset, T v)
    {
        std::memcpy(bytes.data() + slot * kIndexEntrySize + offset, &v, sizeof v);
    }
    // Fills the fields that ScrImage::fromEntry reads. The slot number at offset 4 stays as the
    // constructor wrote it.
    void scan(int slot, double date, int size, int resolution, const std::string& patient)
    {
        // Any id other than 0 and -1 marks the slot as filled; adding the slot keeps the ids
        // distinct.
        put<int64_t>(slot, 24, 0x1000 + slot);
        put<double>(slot, 32, date);
        put<int32_t>(slot, 20, size);
        put<int32_t>(slot, 16, resolution);
        // The terminator is copied too. Text starts at offset 48 of a 512-byte entry, so at most
        // 463 characters fit before the next slot would be overwritten.
        std::memcpy(bytes.data() + slot * kIndexEntrySize + 48, patient.c_str(), patient.size() + 1);
    }
};

TEST(ScrImageTest, RowsOfIndexEntries)
{
    // The date counts days, with the time as the fraction: 45000 is 2023-03-15 and .5 is noon. The
    // trailing blank belongs to the text.
    EXPECT_EQ(scanTimeText(45000.5), "2023-03-15 12:00:00 ");
    // A value far beyond any calendar date gives the placeholder instead of a formatted time.
    EXPECT_EQ(scanTimeText(1e300), "--");

    Index ix;
    ix.scan(0, 45000.5, 4, 1, "P");
    ix.scan(1, 45001.25, -1, 0, "Q");
    ix.scan(2, 45002.0, 7, 0, "");
    ix.put<int64_t>(3, 24, -1); // the other empty marker
    // A patient text without its terminator stays inside the entry.
    std::memset(ix.bytes.data() + 4 * kIndexEntrySize + 48, 'x', kIndexEntrySize - 48);
    // A non-empty id is enough for the slot to count as filled, so its patient text is read
    // although its date is still 0.
    ix.put<int64_t>(4, 24, 5);

    const ScrImage a = ScrImage::fromEntry(ix.bytes.data());
    // The ident is the date with twelve decimals, which keeps scans apart that share the same
    // second in the time text.
    EXPECT_EQ(a.ident, "45000.500000000000");
    EXPECT_EQ(a.time, "2023-03-15 12:00:00 ");
    EXPECT_EQ(a.index, "0");
    EXPECT_EQ(a.size, "Size 4C");
    EXPECT_EQ(a.resol, "HD");
    EXPECT_EQ(a.patientID, "P");
    const ScrImage b = ScrImage::fromEntry(ix.bytes.data() + kIndexEntrySize);
    // Size codes map to texts: 4 gives "Size 4C", -1 gives "Size: -", and the unlisted 7 falls
    // back to "--".
    EXPECT_EQ(b.size, "Size: -");
    EXPECT_EQ(b.resol, "SD");
    EXPECT_EQ(ScrImage::fromEntry(ix.bytes.data() + 2 * kIndexEntrySize).size, "--");
    const ScrImage empty = ScrImage::fromEntry(ix.bytes.data() + 3 * kIndexEntrySize);
    // An empty slot keeps its number, so its row can still be told from the others.
    EXPECT_EQ(empty.index, "3");
    for (const std::string* v : {&empty.ident, &empty.time, &empty.size, &empty.resol, &empty.patientID})
        EXPECT_EQ(*v, "--");
    // 512 bytes less the 48 before the text leave 464; reading on to a terminator would run into
    // slot 5.
    EXPECT_EQ(ScrImage::fromEntry(ix.bytes.data() + 4 * kIndexEntrySize).patientID.size(), 464u);
}

class TableTest : public ::testing::Test {
protected:
    void SetUp() override { m_sdk = ribbex::test::makeFakeSdk(); }
    // Reads one column from top to bottom in the current sort order, so that a whole ordering can
    // be compared at once.
    std::vector<std::string> column(const TableViewController& t, const char* name)
    {
        std::vector<std::string> v;
        for (int r = 0; r < t.numberOfRows(); ++r)
            v.push_back(t.objectValue(name, r));
        return v;
    }
    ScannerSdk m_sdk;
};

TEST_F(TableTest, EmptyIndexGivesOneRowPerSlot)
{
    TableViewController t(m_sdk);
    EXPECT_FALSE(t.readScrImages()); // no index
    Index ix;
    fakeSdk().index = ix.bytes;
    ASSERT_TRUE(t.readScrImages());
    ASSERT_EQ(t.numberOfRows(), 100);
    for (int r = 0; r < 100; ++r) {
        EXPECT_EQ(t.objectValue("index", r), std::to_string(r));
        EXPECT_EQ(t.objectValue("time", r), "--");
    }
    // With no dated row to pass, the insertion position is the top.
    EXPECT_EQ(t.findSlotByTime(0), 0);
}

TEST_F(TableTest, DatedRowsBeforeEmptySlotsByTheInsertionRule)
{
    Index ix;
    // Slots in the order t1, t3, t2 with t1 < t3 < t2 (newest first by the insertion rule); slot 3
    // empty; slot 4 older than all.
    ix.scan(0, 45000.0, 0, 0, "A");
    ix.scan(1, 45002.0, 0, 0, "C");
    ix.scan(2, 45003.0, 0, 0, "B");
    ix.scan(4, 44000.0, 0, 0, "D");
    fakeSdk().index = ix.bytes;
    TableViewController t(m_sdk);
    ASSERT_TRUE(t.readScrImages());
    const auto patients = column(t, "patientID");
    EXPECT_EQ(std::vector<std::string>(patients.begin(), patients.begin() + 5),
              (std::vector<std::string>{"B", "C", "A", "D", "--"}));
    // 44500 is older than 45003, 45002 and 45000 but newer than 44000, so it belongs at row 3,
    // just before D.
    EXPECT_EQ(t.findSlotByTime(44500.0), 3);

    // The index failing later keeps the rows.
    fakeSdk().index.clear();
    EXPECT_FALSE(t.updateTable());
    EXPECT_EQ(t.numberOfRows(), 100);

    t.sortDescriptorsDidChange({{"patientID", true}});
    // Ascending text order puts "--" first, since '-' sorts before letters; the 96 empty slots
    // fill rows 0 to 95 and D ends at row 99.
    EXPECT_EQ(column(t, "patientID")[0], "--");
    EXPECT_EQ(column(t, "patientID")[99], "D");
    t.sortByTime();
    const auto sorted = column(t, "patientID");
    EXPECT_EQ(std::vector<std::string>(sorted.begin(), sorted.begin() + 4), (std::vector<std::string>{"B", "C", "A", "D"}));
    // Row and slot differ after sorting: row 0 shows B, which lies in slot 2. Rows -1 and 100 are
    // outside the table and give fixed fallbacks.
    EXPECT_EQ(t.getImageIndex(0), "2");
    EXPECT_EQ(t.getImageIndex(-1), "-1");
    EXPECT_EQ(t.getImageResol(100), "HD");
    EXPECT_EQ(t.getImagePatID(-1), "");
}

// Records the "scrImg-msg" posts beside the running controller, so tests can compare what the
// sheet sent with what the SDK was asked for.
class SheetTest : public ribbex::test::ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        m_token = plat::NotificationCenter::defaultCenter().addObserver(
            "scrImg-msg", [this](const std::string&, const plat::UserInfo& info) { m_posted.push_back(info); });
    }
    void TearDown() override
    {
        // The observer captures this fixture, so it is removed before the base class tears down.
        plat::NotificationCenter::defaultCenter().removeObserver(m_token);
        ControllerTest::TearDown();
    }
    // The connection type is set both in the fake SDK and in the model. A single scan in slot 5
    // makes row number and slot number differ, so a mix-up of the two would show.
    void start(bool study)
    {
        ASSERT_TRUE(startTicking(study));
        fakeSdk().status = 3;
        fakeSdk().connectionType = 1;
        gModel->nConnectionType = 1;
        Index ix;
        ix.scan(5, 45000.5, 1, 0, "P");
        fakeSdk().index = ix.bytes;
    }
    // Shows the sheet and waits until it is on screen.
    bool show()
    {
        m_ctrl->onShowScannerImgDlg();
        m_ctrl->joinSheetThread();
        // The end of the sheet thread does not yet mean a visible window, so the loop is pumped
        // for up to 3000 ms.
        return vexil::test::pumpUntil(
            [&] { return m_ctrl->scannerImgDlgCtrl() && m_ctrl->scannerImgDlgCtrl()->window().isVisible(); }, 3000);
    }
    // A missing post, a missing key or a value that is not a string throws, which fails the test.
    std::string posted(size_t i, const char* key) const { return std::get<std::string>(m_posted.at(i).at(key)); }

    plat::NotificationCenter::Token m_token = 0;
    std::vector<plat::UserInfo> m_posted;
};

// The two conditions are tried one at a time: status 2 with connection type 1, then status 3 with
// type 2. Either alone must keep the index from being requested.
TEST_F(SheetTest, RetrieveDoesNothingWhileWaitingOrInNToN)
{
    start(false);
    fakeSdk().status = 2;
    EXPECT_TRUE(m_ctrl->window().performClick("butRetrieve"));
    gModel->nConnectionType = 2;
    fakeSdk().status = 3;
    m_ctrl->onShowScannerImgDlg();
    m_ctrl->joinSheetThread();
    EXPECT_EQ(fakeSdk().indexRequests, 0);
    EXPECT_EQ(m_ctrl->scannerImgDlgCtrl(), nullptr);
}

TEST_F(SheetTest, OkFetchesTheChosenSlot)
{
    start(false);
    ASSERT_TRUE(show());
    ScannerImgDlgController& sheet = *m_ctrl->scannerImgDlgCtrl();
    plat::Window& w = sheet.window();
    EXPECT_TRUE(logged("Shows 'Images in Scanner' -dialog "));
    ASSERT_EQ(w.tableRowCount("tableView"), 100);
    // The only dated scan sorts to row 0, while the index column still names slot 5.
    EXPECT_EQ(w.tableCell("tableView", 0, 0), "2023-03-15 12:00:00 ");
    EXPECT_EQ(w.tableCell("tableView", 0, 1), "5");
    EXPECT_EQ(w.selectedTableRow("tableView"), 0);
    // This is the main window's butOK; the one clicked below belongs to the sheet.
    EXPECT_FALSE(m_ctrl->window().isHidden("butOK"));

    EXPECT_TRUE(w.performClick("butOK"));
    ASSERT_EQ(m_posted.size(), 1u);
    EXPECT_EQ(posted(0, "imageIndex"), "5");
    EXPECT_EQ(posted(0, "imageSize"), "Size 1");
    EXPECT_EQ(posted(0, "imageReso"), "SD");
    EXPECT_EQ(posted(0, "imagePatID"), "P");
    // The posted text "5" reaches the SDK as the number 5, the slot and not the row.
    EXPECT_EQ(fakeSdk().requested, (std::vector<int>{5}));
    EXPECT_EQ(m_ctrl->labelText("textIPSize"), "Size 1");
    EXPECT_FALSE(w.isVisible());

    // Shown again: the index is read afresh; a failed read keeps the rows and is logged.
    fakeSdk().index.clear();
    ASSERT_TRUE(show());
    EXPECT_EQ(fakeSdk().indexRequests, 2);
    EXPECT_TRUE(logged("ERROR in ShowScannerImgDlg: Could not update images in scanner table "));
    EXPECT_EQ(w.tableRowCount("tableView"), 100);
    w.performClick("butCancel");
    EXPECT_FALSE(w.isVisible());
    // The count is still that of the earlier OK, so Cancel posted nothing.
    EXPECT_EQ(m_posted.size(), 1u);
}

// OK still posts with no row selected, carrying the table's out-of-range fallbacks; the index "-1"
// is what keeps a request from going out.
TEST_F(SheetTest, OkWithoutARowRequestsNothing)
{
    start(false);
    ASSERT_TRUE(show());
    plat::Window& w = m_ctrl->scannerImgDlgCtrl()->window();
    w.selectTableRow("tableView", -1);
    plat::AlertScript alerts;
    w.performClick("butOK");
    ASSERT_EQ(m_posted.size(), 1u);
    EXPECT_EQ(posted(0, "imageIndex"), "-1");
    EXPECT_EQ(posted(0, "imageSize"), "");
    EXPECT_EQ(posted(0, "imageReso"), "HD");
    EXPECT_EQ(posted(0, "imagePatID"), "");
    EXPECT_TRUE(fakeSdk().requested.empty());
    // Nothing was chosen: no question and the labels stay.
    EXPECT_TRUE(alerts.shown().empty());
    // The message carried "HD", so a label still reading "SD" shows that it was not applied.
    EXPECT_EQ(m_ctrl->labelText("textResolution"), "SD");
}

TEST_F(SheetTest, BrowseFlagShowsTheSheetAloneInStudyMode)
{
    start(true);
    // Study output goes to a file of the test's own instead of stdout while the sheet is opened.
    std::FILE* out = std::fopen(file("study.out").c_str(), "w");
    gStudyOut = out;
    // Shown first, so that the later check for a hidden window proves a change.
    m_ctrl->window().show();
    m_ctrl->window().setFrame(20, 55, 200, 50); // the study window
    vexil::test::writeFile(rooted("/Library/Preferences/Varnholt/Ribbex/BrowseImages.flag"), "");
    m_ctrl->timerEvent(); // nothing changed: the flags are looked at
    m_ctrl->joinSheetThread();
    EXPECT_TRUE(vexil::test::pumpUntil([&] { return m_ctrl->scannerImgDlgCtrl() &&
                                                    m_ctrl->scannerImgDlgCtrl()->window().isVisible(); },
                                       3000));
    EXPECT_TRUE(logged("Browse command from Caldon"));
    EXPECT_FALSE(m_ctrl->window().isVisible());
    // The sheet, wider than the study window, lies whole on the screen.
    const plat::Window::Frame sheet = m_ctrl->scannerImgDlgCtrl()->window().frame();
    const plat::Window::Frame screen = plat::Window::screenFrame();
    // The position checks need a sheet wider than its parent. The study window's centre is at x =
    // 20 + 100 = 120, so a sheet over 240 wide, if centred there, would begin at a negative x.
    ASSERT_GT(sheet.width, 200);
    EXPECT_GE(sheet.x, screen.x);
    EXPECT_GE(sheet.y, screen.y);
    EXPECT_LE(sheet.x + sheet.width, screen.x + screen.width);
    // The global is pointed back to stdout before the file is closed, so it does not keep a closed
    // stream.
    gStudyOut = stdout;
    std::fclose(out);
}

} // namespace
