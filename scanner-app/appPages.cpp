// The thumbnail pages of the main window: six slots a page, up to six pages.
#include "scanner-app/appController.h"
#include "scanner-app/appNibs.h"
#include "scanner-app/logFile.h"
#include "scanner-app/thumbnail.h"

#include "platform/appkit/window.h"
#include "platform/foundation/system.h"

#include <algorithm>

namespace ribbex {

namespace {

// Maps the slot numbers 1 to 6 to the global plate pointers. Any other index gives null, which the
// callers use as their range check.
ScannedImagePtr* slotRef(int index)
{
    switch (index) {
    case 1: return &gSlotObj1;
    case 2: return &gSlotObj2;
    case 3: return &gSlotObj3;
    case 4: return &gSlotObj4;
    case 5: return &gSlotObj5;
    case 6: return &gSlotObj6;
    default: return nullptr;
    }
}

std::string thumbId(int index)
{
    return "thumbNail" + std::to_string(index);
}

std::string pageCell(int page)
{
    return "selPage" + std::to_string(page);
}

} // namespace

void AppController::setSlot(int index, const ScannedImagePtr& obj)
{
    if (ScannedImagePtr* s = slotRef(index))
        *s = obj;
}

ScannedImagePtr AppController::showScannedImage(int thumbIndex)
{
    if (ScannedImagePtr* s = slotRef(thumbIndex))
        return *s;
    LogFile::print("ERROR:showScannedImage -  No sender index detected!");
    return nullptr;
}

ScannedImagePtr AppController::showScannedImageX()
{
    return gSlotObj1;
}

std::string AppController::showUserInfo() const
{
    return gInfoText;
}

void AppController::redrawMessageView()
{
    window().setTitle("msgView", MessageView::displayText(showUserInfo()));
}

// An empty slot, or a plate that renders to no pixels, leaves the view as it was.
void AppController::redrawThumbnail(int thumbIndex)
{
    const ScannedImagePtr obj = showScannedImage(thumbIndex);
    if (!obj)
        return;
    Thumbnail::Picture pic = Thumbnail::render(*obj, Thumbnail::kWidth, Thumbnail::kHeight);
    if (pic.image.empty())
        return;
    window().setImage(thumbId(thumbIndex), pic.image.pixels.data(), pic.image.width, pic.image.height, pic.caption,
                      pic.highlight ? plat::colors::red : plat::Rgb{0, 0, 255}, pic.highlight ? 17 : 15);
}

// Places the plate by its indexOnPage alone and does not compare its pageNumber with gCurPage;
// which page is showing is the caller's concern. The slot is filled before the redraw because
// redrawThumbnail reads the plate back from it.
void AppController::drawThumbnailOnCurPage(const ScannedImagePtr& obj)
{
    if (!obj) {
        LogFile::print("ERROR: drawThumbnailOnCurPage: modelObject == nil");
        return;
    }
    const int a = obj->indexOnPage;
    if (a < 1 || a > 6) {
        LogFile::printf("ERROR: More than 6 images on page is NOT supported! Thumb = %d", a);
        return;
    }
    setSlot(a, obj);
    window().setHidden(thumbId(a), false);
    redrawThumbnail(a);
}

// Makes the plate's page the current one, then draws the plate there. For example, a plate with
// page 2 and index 1 that arrives while page 1 is showing and gPageCount is 1 clears the
// thumbnails, brings up the page selector, raises gPageCount to 2 and is drawn in slot 1.
void AppController::drawThumbnail(const ScannedImagePtr& obj)
{
    // A null plate is passed on so that the error is logged in one place.
    if (!obj)
        return drawThumbnailOnCurPage(obj);
    const int oldPage = gCurPage;
    gCurPage = obj->pageNumber;
    const int a = obj->indexOnPage;
    if (gCurPage == gPageCount && a > 1 && gPageSwitched) {
        // The user looked at another page: the plate's page comes back with its earlier plates.
        clearPage();
        // For a plate with index 4 this refills slots 1 to 3; the plate itself is drawn by the
        // last call of this method.
        showThumbs(a - 1);
        window().setChecked(pageCell(gCurPage), true);
    } else if (gCurPage != oldPage) {
        clearPage();
    }
    // Has to come before gPageCount is set, since a page counts as new only while it lies above
    // the old count.
    if (gCurPage > gPageCount)
        unhidePageRadioBox();
    gPageCount = gCurPage;
    drawThumbnailOnCurPage(obj);
}

void AppController::drawRFIDtemplate()
{
    drawThumbnail(gModel ? gModel->lastImageObj() : nullptr);
}

// Only hides the thumbnails; the slot variables keep their plates until setSlot replaces them.
void AppController::clearPage()
{
    for (int i = 1; i <= 6; ++i)
        window().setHidden(thumbId(i), true);
}

void AppController::showThumbs(int n)
{
    const int b = gCurPage * 6;
    // At most 5, because the plate that follows takes the next slot itself. Model indices start at
    // 0: on page 3, b is 18 and slot 2 reads plate 18 - 6 + 2 - 1 = 13.
    for (int k = 1; k <= std::min(n, 5); ++k) {
        const ScannedImagePtr obj = gModel->getImageObj(b - 6 + k - 1);
        if (!obj) {
            LogFile::printf("ERROR on showThumbs: wrong model index%d", k);
            return;
        }
        setSlot(k, obj);
        window().setHidden(thumbId(k), false);
        redrawThumbnail(k);
    }
}

void AppController::unhidePageRadioBox()
{
    plat::Window& w = window();
    // Page 2 is the first one that needs a selector, so it is shown here with the cells of pages 3
    // to 6 disabled. Each later page then enables just its own cell.
    if (gCurPage == 2) {
        w.setHidden("selPage", false);
        w.setChecked(pageCell(2), true);
        for (int page = 3; page <= 6; ++page)
            w.setEnabled(pageCell(page), false);
        return;
    }
    w.setEnabled(pageCell(gCurPage), true);
    w.setChecked(pageCell(gCurPage), true);
}

void AppController::showPage(int n)
{
    // The current page and pages that do not exist yet are ignored, without clearing anything.
    if (n < 1 || n == gCurPage || n > gPageCount)
        return;
    // Tells drawThumbnail that the slots may hold another page's plates, so that it rebuilds the
    // page before adding to it.
    gPageSwitched = true;
    clearPage();
    // Page 2 starts at model index 6, so it needs at least 7 images.
    if ((n - 1) * 6 >= gModel->nImages) {
        LogFile::print("ERROR: showPage() : wrong model index");
        return;
    }
    gCurPage = n;
    for (int i = 0; i < 6; ++i) {
        const ScannedImagePtr obj = gModel->getImageObj((n - 1) * 6 + i);
        // A partly filled page ends here; its remaining thumbnails stay hidden from clearPage.
        if (!obj)
            break;
        setSlot(i + 1, obj);
        window().setHidden(thumbId(i + 1), false);
        redrawThumbnail(i + 1);
    }
}

plat::Window& AppController::popover()
{
    if (!m_popover)
        m_popover = std::make_unique<plat::Window>("PopoverController", AppNib("PopoverController"));
    return *m_popover;
}

// The handlers capture the controller itself, so they must not run once it is gone.
void AppController::connectViews()
{
    plat::Window& w = window();
    for (int i = 1; i <= 6; ++i)
        w.onAction(thumbId(i), [this, i] {
            PopoverTexts t;
            if (!mouseDown(i, t))
                return;
            plat::Window& p = popover();
            p.setTitle("ipID", t.ipID);
            p.setTitle("size", t.size);
            p.setTitle("resol", t.resol);
            const plat::Window::Frame f = window().frame();
            // The popover follows the clicked thumbnail in steps of 165: slot 3 puts it 20 + 2 *
            // 165 = 350 from the window's x.
            p.setFrame(f.x + 20 + (i - 1) * 165, f.y + 190, 220, 90);
            p.show();
        });
    for (int page = 1; page <= 6; ++page)
        w.onAction(pageCell(page), [this, page] { onChangePage(page); });
    // The window's commands.
    w.onAction("butOK", [this] { onOK(); });
    w.onAction("butRetrieve", [this] { onShowScannerImgDlg(); });
    w.onAction("butConnectWithIP", [this] { onConnectWithIP(); });
    for (const char* id : {"butAdminCalib", "menuAdminCalib"})
        w.onAction(id, [this] { menuCalibration(); });
    for (const char* id : {"butAdminControl", "menuAdminControl"})
        w.onAction(id, [this] { menuScannerControl(); });
    w.onAction("cbAutoContrast", [this] { onAutoContrast(); });
    w.onFileDrop("msgView", [](const std::vector<std::string>& paths) {
        return MessageView::performDragOperation(paths);
    });
}

// Only an empty slot gives false. A missing size or resolution text is replaced and logged, so the
// popover still opens.
bool AppController::mouseDown(int thumbIndex, PopoverTexts& out)
{
    const ScannedImagePtr obj = showScannedImage(thumbIndex);
    if (!obj)
        return false;
    out.ipID = obj->plateID;
    out.size = obj->strSIZE;
    out.resol = obj->strRES;
    if (out.size.empty()) {
        out.size = "SIZE: Unknown?";
        plat::sysLog("Image size not set? Error!");
    }
    if (out.resol.empty()) {
        out.resol = "RESOL: Unknown?";
        plat::sysLog("Image resol not set? Error!");
    }
    return true;
}

} // namespace ribbex
