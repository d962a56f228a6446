// One picture of each of the SDK's and the scanner application's windows as a person sees it, drawn by the X11 platform under a
// virtual X server (run_screenshots.sh starts one with xvfb-run; without it the test skips). The
// PNGs go to $VEXIL_SCREENSHOT_DIR when set, else to the test's temp folder.
#include "scanner-app/appController.h"
#include "scanner-app/logFile.h"
#include "scanner-app/scannerImgDlg.h"
#include "scanner-sdk/basicCalibrationWin.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/image/scanImage.h"
#include "scanner-sdk/scannerControlWin.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sdkResources.h"
#include "support/PumpUntil.h"
#include "support/TempDir.h"

#include "platform/appkit/alert.h"
#include "platform/appkit/application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Gives each test a temp folder, published through the global SpecialPath, and an output folder
// for the pictures. shoot() turns one window into a PNG and checks it.
class WindowScreenshots : public vexil::test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The skip leaves SetUp at once, but TearDown still runs, so it must cope with SpecialPath
        // and m_out never having been set.
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X server";
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The platform variable has to be set before this, since Qt picks its platform plugin when
        // the application object is created.
        plat::Application::initHeadless();
        SpecialPath = dir().wstring() + L"/";
        const char* out = std::getenv("VEXIL_SCREENSHOT_DIR");
        // A variable that is set but empty counts as unset.
        m_out = out && *out ? out : dir().string();
        std::filesystem::create_directories(m_out);
    }
    void TearDown() override
    {
        SpecialPath.clear();
        TempDirTest::TearDown();
    }
    // The file is named after the window's class, so two windows of one class would overwrite each
    // other's picture.
    void shoot(plat::Window& w)
    {
        w.show();
        vexil::test::pumpUntil([] { return false; }, 400); // mapped and drawn
        const std::string path = m_out + "/" + w.className() + ".png";
        // A failed assertion returns from shoot() only: the window is not closed here and the
        // calling test carries on. It also keeps file_size from throwing on a file that was not
        // written.
        ASSERT_TRUE(w.saveImage(path)) << path;
        EXPECT_GT(std::filesystem::file_size(path), 2000u) << path;
        w.close();
    }
    std::string m_out;
};

// Each window has its own block, so it is destroyed before the next one is built.
TEST_F(WindowScreenshots, EveryWindowDrawsItsLayout)
{
    plat::AlertScript alerts;
    {
        // The wizard at the low-dose step, the blank exposure taken and in range.
        ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, 600));
        // The fill comes after Resize because fGetCount has to match the new size.
        std::fill_n(gRawImage->Pixels(), gRawImage->fGetCount(), uint16_t(120));
        ASSERT_TRUE(gRawImage->SaveToFile((dir().string() + "/Cald0.tif").c_str()));
        BasicCalibrationWin wizard;
        // The step is set directly, and the accept click and timer event are called by hand, so
        // the wizard moves on without a real timer.
        wizard.m_iStep = 1;
        wizard.BtnAcceptClick();
        wizard.timer_calEvent();
        shoot(wizard.window());
    }
    {
        unsigned char r[PACKET_SIZE] = {};
        // The lengths leave out the terminating zero (this text has 21 characters); the zeroed
        // buffer supplies it.
        std::memcpy(r + sysinfo::MODEL, "Imaging Plate Scanner", 21);
        std::memcpy(r + sysinfo::PART_NUMBER, "CK11-130400-000000", 18);
        std::memcpy(r + sysinfo::NICKNAME, "Room 2", 6);
        r[120] = 1, r[124] = 2, r[128] = 3;
        SetAt<int32_t>(r, sysinfo::RESOLUTION, 1);
        SetAt<int32_t>(r, sysinfo::PMT_GAIN, 700);
        SetAt<int32_t>(r, sysinfo::ADC_OFFSET, 20736);
        SetAt<int32_t>(r, sysinfo::ROTATION, 4980000);
        SetAt<uint16_t>(r, sysinfo::TEMP_MAIN, 30 * 256);
        {
            // SysInfoRAM is shared, so it is written under its mutex. The inner block releases the
            // lock before the window is built, because a std::mutex cannot be taken twice by one
            // thread.
            std::lock_guard<std::mutex> lock(SysInfoMutex);
            std::memcpy(SysInfoRAM, r, PACKET_SIZE);
        }
        ScannerControlWin control;
        shoot(control.window());
    }
    {
        PWCheckWin prompt;
        shoot(prompt.window());
    }
    {
        Working working;
        shoot(working.window());
    }
}

TEST_F(WindowScreenshots, ApplicationWindowShowsItsPlates)
{
    ::setenv("PLAT_ROOT", dir().c_str(), 1);
    std::filesystem::create_directories(dir() / "Library/Preferences/Varnholt/Ribbex/config");
    // The controller state is shared between tests, so it is reset both before and after this one.
    ribbex::resetControllerState();
    {
        ribbex::AppController ctrl(ribbex::ScannerSdk{});
        ASSERT_TRUE(ctrl.awakeFromNib({"RibbexApp", "P"}));
        // Eight plates: page 2 shows two, one of them announced by the reader and not scanned yet.
        for (int i = 0; i < 8; ++i) {
            auto obj = ctrl.createAndAddImageObject("TAG" + std::to_string(i + 1), 0, false);
            // The eighth plate gets the drawRFID mark and no picture. With six plates to a page,
            // it is the second one on page 2.
            if (i == 7) {
                obj->drawRFID = true;
            } else {
                ribbex::DispImage d;
                d.width = 300;
                d.height = 400;
                // Rows are the outer loop because pixels are appended row by row. Values stay
                // within 40 to 219, and i * 20 shifts the pattern so that plates differ: the first
                // pixel is 40 on plate 1 and 60 on plate 2.
                for (int y = 0; y < d.height; ++y)
                    for (int x = 0; x < d.width; ++x)
                        d.pixels.push_back(static_cast<uint8_t>(40 + (x * 3 + y + i * 20) % 180));
                obj->image = std::make_shared<const ribbex::DispImage>(d);
            }
            ctrl.drawThumbnail(obj);
        }
        shoot(ctrl.window());
    }
    {
        // The images-in-scanner sheet: three scans among empty slots.
        static std::vector<unsigned char> index(ribbex::kIndexEntries * ribbex::kIndexEntrySize, 0);
        for (int i = 0; i < ribbex::kIndexEntries; ++i) {
            unsigned char* e = index.data() + i * ribbex::kIndexEntrySize;
            SetAt<int32_t>(e, 4, i);
            // Every entry carries its position, but only the first three get a tag, a time value
            // and a name; the rest keep their zeros as empty slots.
            if (i < 3) {
                SetAt<int64_t>(e, 24, 0x100 + i);
                SetAt<double>(e, 32, 45000.5 + i * 0.25);
                SetAt<int32_t>(e, 20, i);
                SetAt<int32_t>(e, 16, i % 2);
                std::memcpy(e + 48, "P", 2);
            }
        }
        ribbex::ScannerSdk sdk;
        // The sheet gets a pointer into index, so the vector must not be resized while the sheet
        // is in use. Being static, it needs no capture.
        sdk.RequestImageList = []() -> unsigned char* { return index.data(); };
        ribbex::ScannerImgDlgController sheet(sdk);
        // Reading fills the table's data, so it has to come before the reload that shows it.
        ASSERT_TRUE(sheet.tblCntrl()->readScrImages());
        sheet.reloadTable();
        shoot(sheet.window());
    }
    // The log is closed before TearDown removes the temp folder.
    ribbex::LogFile::close();
    ribbex::resetControllerState();
    ::unsetenv("PLAT_ROOT");
}

} // namespace
