/*
 * Checks how scanned plates are laid out in six thumbnail slots per page, how a thumbnail is
 * rendered and cropped, and which dropped files are accepted. PagesTest adds plates through the
 * controller and reads the result from the window and from the globals gCurPage, gPageCount and
 * gPageSwitched. ThumbnailTest calls the rendering directly, without a window. The drop tests
 * listen for the "scrImg-msg" post that an accepted file causes.
 */
#include "scanner-app/appController.h"
#include "scanner-app/logFile.h"
#include "scanner-app/thumbnail.h"

#include "appFixture.h"
#include "fakeSdk.h"
#include "support/PlatTestEnv.h"
#include "support/SysLogCapture.h"

#include "platform/appkit/window.h"
#include "platform/foundation/notificationCenter.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace ribbex;

// Plates are added one after another, so the nth lies on page (n - 1) / 6 + 1 in slot (n - 1) % 6
// + 1, with whole-number division.
class PagesTest : public ribbex::test::ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        ASSERT_TRUE(start({"RibbexApp", "P"}));
    }
    // Adds a scanned plate (with a small picture) and draws it.
    ScannedImagePtr addPlate()
    {
        // The count is read before the object is created, so the first plate is "T1".
        auto obj = m_ctrl->createAndAddImageObject("T" + std::to_string(gModel->nImages + 1), 0, false);
        DispImage d;
        d.width = 40;
        d.height = 60;
        // A grey value taken from the image number gives the plates different pictures; 13 plates,
        // the largest number used here, stay well within a byte.
        d.pixels.assign(40 * 60, static_cast<uint8_t>(obj->imageNumber * 10));
        obj->image = std::make_shared<const DispImage>(d);
        // The picture must be attached before this call, which also moves the view to the new
        // plate's page.
        m_ctrl->drawThumbnail(obj);
        return obj;
    }
    bool shown(int slot) { return !w().isHidden("thumbNail" + std::to_string(slot)); }
    plat::Window& w() { return m_ctrl->window(); }
};

TEST_F(PagesTest, SeventhPlateOpensPageTwo)
{
    for (int i = 0; i < 6; ++i)
        addPlate();
    for (int s = 1; s <= 6; ++s)
        EXPECT_TRUE(shown(s)) << s;
    // The page selector stays hidden as long as one page holds everything.
    EXPECT_TRUE(w().isHidden("selPage"));
    EXPECT_EQ(w().imageSize("thumbNail1"), (std::pair<int, int>{140, 180}));

    // Plate 7 gives 6 / 6 + 1 = page 2 and 6 % 6 + 1 = slot 1.
    const auto seventh = addPlate();
    EXPECT_EQ(gCurPage, 2);
    EXPECT_EQ(gPageCount, 2);
    EXPECT_FALSE(w().isHidden("selPage"));
    EXPECT_TRUE(w().isChecked("selPage2"));
    for (int page = 3; page <= 6; ++page)
        EXPECT_FALSE(w().isEnabled("selPage" + std::to_string(page))) << page;
    EXPECT_TRUE(shown(1));
    // Slots 2 to 6 still held page 1's plates a moment ago, so they have to be hidden on the new
    // page.
    for (int s = 2; s <= 6; ++s)
        EXPECT_FALSE(shown(s)) << s;
    // Slot numbers are relative to the current page: slot 1 now means the seventh plate, not the
    // first.
    EXPECT_EQ(m_ctrl->showScannedImage(1), seventh);
}

TEST_F(PagesTest, SwitchingBackAndTheNextPlateRefillsItsPage)
{
    for (int i = 0; i < 8; ++i)
        addPlate();
    m_ctrl->onChangePage(1);
    EXPECT_EQ(gCurPage, 1);
    EXPECT_TRUE(gPageSwitched);
    // Slots count from 1 and the model from 0, hence s - 1.
    for (int s = 1; s <= 6; ++s)
        EXPECT_EQ(m_ctrl->showScannedImage(s), gModel->getImageObj(s - 1)) << s;

    const auto ninth = addPlate(); // page 2, slot 3
    EXPECT_EQ(gCurPage, 2);
    EXPECT_TRUE(w().isChecked("selPage2"));
    // Slots 1 and 2 were showing page 1, so drawing the ninth plate alone would leave the wrong
    // neighbours; plates 7 and 8 must come back as well.
    EXPECT_EQ(m_ctrl->showScannedImage(1), gModel->getImageObj(6));
    EXPECT_EQ(m_ctrl->showScannedImage(2), gModel->getImageObj(7));
    EXPECT_EQ(m_ctrl->showScannedImage(3), ninth);
    EXPECT_TRUE(shown(1) && shown(2) && shown(3));
    EXPECT_FALSE(shown(4));

    // A third page enables its own cell.
    for (int i = 0; i < 4; ++i)
        addPlate();
    // Nine plates and four more make 13, and 12 / 6 + 1 = 3.
    EXPECT_EQ(gPageCount, 3);
    EXPECT_TRUE(w().isEnabled("selPage3"));
    EXPECT_TRUE(w().isChecked("selPage3"));
    EXPECT_FALSE(w().isEnabled("selPage4"));
}

TEST_F(PagesTest, ShowPageIgnoresPagesOutOfReach)
{
    for (int i = 0; i < 7; ++i)
        addPlate();
    // Page 2 is already shown, 0 and -1 lie below the first page and 3 is past the last. The flag
    // staying false shows that the call ended before any switch.
    for (int page : {2, 0, 3, -1}) {
        m_ctrl->showPage(page);
        EXPECT_EQ(gCurPage, 2) << page;
        EXPECT_FALSE(gPageSwitched) << page;
        EXPECT_TRUE(shown(1)) << page;
    }
    // Page 1 through its cell.
    EXPECT_TRUE(w().performClick("selPage1"));
    EXPECT_EQ(gCurPage, 1);
    // Page 2 holds one plate, so a visible slot 6 can only come from page 1.
    EXPECT_TRUE(shown(6));
}

TEST_F(PagesTest, PopoverTextsAndSlotErrors)
{
    addPlate();
    auto obj = gModel->getImageObj(0);
    // An empty size leads to the placeholder text and a console message, yet the call still
    // succeeds.
    obj->strSIZE.clear();
    obj->strRES = "HD";
    // The capture has to exist before mouseDown, which writes the message.
    vexil::test::SysLogCapture console;
    AppController::PopoverTexts t;
    ASSERT_TRUE(m_ctrl->mouseDown(1, t));
    EXPECT_EQ(t.ipID, "T1");
    EXPECT_EQ(t.size, "SIZE: Unknown?");
    EXPECT_EQ(t.resol, "HD");
    EXPECT_TRUE(console.contains("Image size not set? Error!"));
    // Slot 2 has no plate on this page, so there is nothing to describe.
    EXPECT_FALSE(m_ctrl->mouseDown(2, t));

    // A click on the thumbnail shows the popover.
    EXPECT_TRUE(w().performClick("thumbNail1"));
    EXPECT_EQ(m_ctrl->popover().title("size"), "SIZE: Unknown?");
    EXPECT_TRUE(m_ctrl->popover().isVisible());

    EXPECT_EQ(m_ctrl->showScannedImage(7), nullptr);
    // This object is not in the model; its slot of 7 alone must be enough for the drawing to be
    // refused.
    auto bad = std::make_shared<ScannedImage>();
    bad->indexOnPage = 7;
    m_ctrl->drawThumbnailOnCurPage(bad);
    m_ctrl->drawThumbnailOnCurPage(nullptr);
    // Read once after the bad calls, so the log also shows that each of them returned normally.
    const std::string text = log();
    EXPECT_NE(text.find("ERROR:showScannedImage -  No sender index detected!"), std::string::npos);
    EXPECT_NE(text.find("ERROR: More than 6 images on page is NOT supported! Thumb = 7"), std::string::npos);
    EXPECT_NE(text.find("ERROR: drawThumbnailOnCurPage: modelObject == nil"), std::string::npos);
}

// One object is taken through its states in sequence, so the order of the steps matters: later
// checks rely on flags set earlier.
TEST(ThumbnailTest, CaptionsAndHighlightOnce)
{
    ScannedImage obj;
    obj.plateID = "TAG";
    EXPECT_TRUE(Thumbnail::render(obj, 150, 190).caption.empty()); // a scanned plate: the picture only

    obj.drawRFID = true; // announced, not scanned: the template with its id
    auto p = Thumbnail::render(obj, 150, 190);
    EXPECT_EQ(p.caption, "TAG");
    EXPECT_FALSE(p.highlight);
    // The picture is 10 smaller than the 150 wide area.
    EXPECT_EQ(p.image.width, 140);

    obj.alreadyRegistred = true; // read again: highlighted once
    p = Thumbnail::render(obj, 150, 190);
    EXPECT_TRUE(p.highlight);
    // Rendering clears the flag in the object itself, so the next drawing of the same plate is
    // plain again.
    EXPECT_FALSE(obj.alreadyRegistred);
    EXPECT_FALSE(Thumbnail::render(obj, 150, 190).highlight);

    obj.plateID.clear();
    EXPECT_EQ(Thumbnail::render(obj, 150, 190).caption, "No ID");
}

TEST(ThumbnailTest, ResizeCropsToTheAreaProportionsCentred)
{
    // 8 x 2: left half 0, right half 200; a 2 x 2 area takes the middle 2 x 2 columns.
    DispImage src;
    src.width = 8;
    src.height = 2;
    // Pixels are stored row by row. The crop is 2 wide and starts at column (8 - 2) / 2 = 3, which
    // picks 10 and 20 from both rows.
    src.pixels = {0, 0, 0, 10, 20, 200, 200, 200, 0, 0, 0, 10, 20, 200, 200, 200};
    const DispImage out = Thumbnail::resizeImage(src, 2, 2);
    EXPECT_EQ(out.pixels, (std::vector<uint8_t>{10, 20, 10, 20}));

    // Tall source into a wide area: full width, the middle rows.
    DispImage tall;
    tall.width = 2;
    tall.height = 8;
    // Both pixels of row y hold y * 10, so an output value names the source row it came from.
    for (int y = 0; y < 8; ++y)
        tall.pixels.insert(tall.pixels.end(), {uint8_t(y * 10), uint8_t(y * 10)});
    const DispImage wide = Thumbnail::resizeImage(tall, 2, 1);
    EXPECT_EQ(wide.pixels, (std::vector<uint8_t>{30, 30})); // the one middle row, floor((8 - 1) / 2)
}

// The functions tested here are static, so the app root is enough and no controller is started.
class DropTest : public ribbex::test::AppRootTest {};

TEST_F(DropTest, OnlyTiffFilesArePosted)
{
    std::vector<std::string> posted;
    auto& center = plat::NotificationCenter::defaultCenter();
    const auto token = center.addObserver("scrImg-msg", [&](const std::string&, const plat::UserInfo& info) {
        posted.push_back(std::get<std::string>(info.at("imagePath")));
    });
    // The first path decides: a TIFF in second place does not rescue the drop, and in the accepted
    // case below only the first path is posted.
    EXPECT_FALSE(MessageView::performDragOperation({"/a/b.jpg", "/a/c.tif"}));
    // The ending of the last path component counts, not a ".tif" in a folder name.
    EXPECT_FALSE(MessageView::performDragOperation({"/a.tif/b"}));
    EXPECT_FALSE(MessageView::performDragOperation({}));
    EXPECT_TRUE(MessageView::performDragOperation({"/a/b.tif", "/a/c.jpg"}));
    // The observer refers to a local vector, so it is removed before that vector goes out of
    // scope.
    center.removeObserver(token);
    EXPECT_EQ(posted, (std::vector<std::string>{"/a/b.tif"}));
    EXPECT_EQ(MessageView::displayText(""), "Failed to set string...");
}

// Goes through the window's own drop and redraw paths, where DropTest calls the functions
// directly.
TEST_F(PagesTest, TheMessageViewTakesOnlyTiffFiles)
{
    std::vector<std::string> posted;
    auto& center = plat::NotificationCenter::defaultCenter();
    const auto token = center.addObserver("scrImg-msg", [&](const std::string&, const plat::UserInfo& info) {
        posted.push_back(std::get<std::string>(info.at("imagePath")));
    });
    EXPECT_FALSE(w().dropFiles("msgView", {file("x.png")}));
    center.removeObserver(token);
    EXPECT_TRUE(posted.empty());

    // The view takes its text from this global when redrawn, so it is set first.
    gInfoText = "Insert plate";
    m_ctrl->redrawMessageView();
    EXPECT_EQ(w().title("msgView"), "Insert plate");
}

} // namespace
