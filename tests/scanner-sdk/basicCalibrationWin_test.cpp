#include "scanner-sdk/basicCalibrationWin.h"

#include "scannerFixture.h"

#include "scanner-sdk/CaskorDentalOSXSDK.h"
#include "scanner-sdk/calibrationTransfer.h"
#include "scanner-sdk/image/scanImage.h"

#include "platform/foundation/runLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using vexil::test::pumpUntil;
using vexil::test::TempDirTest;

// gRawImage as a flat scan whose raw average is value.
void flatScan(int value)
{
    ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, 600));
    std::fill_n(gRawImage->Pixels(), gRawImage->fGetCount(), uint16_t(value));
}

class WizardTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        SpecialPath = dir().wstring() + L"/";
        bLowerGainUnit = false;
    }
    void TearDown() override
    {
        SpecialPath.clear();
        bBasicCalibrationWin = false;
        TempDirTest::TearDown();
    }
    // A scan arrives while the window is open (as the receive path posts it).
    void receive(int value)
    {
        flatScan(value);
        plat::NotificationCenter::defaultCenter().post(kBasicCalMsg, {{"ScannerNotify", std::string("Preprocessed")}});
        plat::RunLoop::current().runFor(0.05);
    }
    plat::AlertScript alerts;
};

class ScannerDownloadTest : public vexil::test::ScannerTest {
protected:
    void SetUp() override
    {
        ScannerTest::SetUp();
        SpecialPath = dir().wstring() + L"/";
    }
    void TearDown() override
    {
        SpecialPath.clear();
        bBasicCalibrationWin = false;
        ScannerTest::TearDown();
    }
};

TEST_F(WizardTest, OpensWithDefaultRangesAndNoExposures)
{
    BasicCalibrationWin w;
    plat::Window& win = w.window();
    ASSERT_TRUE(win.isLoaded());
    EXPECT_EQ(w.m_iStep, 0);
    EXPECT_EQ(win.title("BtnScanA"), "ScanLowDose");
    EXPECT_EQ(win.title("BtnExit"), "Cancel");
    EXPECT_EQ(win.title("LabelTopMessage"), "The X-ray beam should cover the entire IP area.");
    EXPECT_TRUE(win.isHidden("BtnAccept"));
    EXPECT_EQ(win.title("LabelDarkAvg"), "N/A");
    EXPECT_EQ(win.title("LabelCal1"), "(1500~5000)\n70.00kVp\n0.07mAs\nSID 300 mm");
    EXPECT_FALSE(win.isEnabled("BtnCalibration"));
    for (const char* step : {"BtnErase", "BtnScanBlank", "BtnScanA", "BtnScanB", "BtnScanC"})
        EXPECT_FALSE(win.isEnabled(step)) << step; // no scanner
    // The defaults were written to caskor.ini.
    const std::string ini = vexil::test::readFile(file("caskor.ini"));
    EXPECT_NE(ini.find("CalMax3 = 45000"), std::string::npos);
    EXPECT_NE(ini.find("[Recommended condition for Cald2]"), std::string::npos);
    // Blinking: the current step's indicator and the missing exposures' labels.
    w.timer_calEvent();
    EXPECT_EQ(win.backgroundColor("Pbar_Erase"), plat::colors::red);
    EXPECT_EQ(win.textColor("LabelCal2Avg"), plat::colors::gray);
    EXPECT_EQ(win.title("BtnAccept"), "Accept");
    w.timer_calEvent();
    EXPECT_EQ(win.backgroundColor("Pbar_Erase"), plat::colors::black);
    EXPECT_EQ(win.textColor("LabelCal2Avg"), plat::colors::black);
    EXPECT_EQ(win.title("BtnAccept"), "");
}

TEST_F(WizardTest, ScansAreStoredJudgedAndAcceptedOrAsked)
{
    BasicCalibrationWin w;
    plat::Window& win = w.window();
    // Step 0 (erase): accepted at once, nothing stored.
    receive(1234);
    EXPECT_EQ(w.m_iStep, 1);
    EXPECT_FALSE(std::filesystem::exists(file("Cald0.tif")));
    EXPECT_EQ(win.backgroundColor("Pbar_Erase"), plat::colors::red);

    // Blank scans at the range's ends are accepted; outside it the user decides.
    receive(49);
    EXPECT_EQ(w.m_iStep, 1);
    EXPECT_TRUE(w.m_bAsking);
    EXPECT_FALSE(win.isHidden("BtnAccept"));
    EXPECT_EQ(w.m_piCalErr[0], plat::colors::red);
    EXPECT_EQ(win.title("LabelDarkAvg"), "49");
    EXPECT_TRUE(win.performClick("BtnReject"));
    EXPECT_EQ(w.m_iStep, 1);
    EXPECT_TRUE(win.isHidden("BtnAccept"));
    receive(50); // CalMin0: replaces the exposure and is accepted
    EXPECT_EQ(w.m_iStep, 2);
    EXPECT_EQ(w.m_piCalErr[0], plat::colors::green);
    EXPECT_EQ(win.textColor("LabelDarkAvg"), plat::colors::green);
    receive(5000); // CalMax1
    EXPECT_EQ(w.m_iStep, 3);
    // Mid dose too high: Accept makes it count as valid.
    receive(16001);
    EXPECT_TRUE(w.m_bAsking);
    EXPECT_TRUE(win.performClick("BtnAccept"));
    EXPECT_EQ(w.m_iStep, 4);
    EXPECT_EQ(w.m_piCalErr[2], plat::colors::green);
    EXPECT_FALSE(win.isEnabled("BtnCalibration")); // three files only
    receive(40000);
    EXPECT_EQ(w.m_iStep, 5);
    for (int n = 0; n < 4; ++n)
        EXPECT_TRUE(std::filesystem::exists(file("Cald" + std::to_string(n) + ".tif"))) << n;
    // Four files: Calibration is offered (no scanner); the scans are too short to build one.
    EXPECT_TRUE(win.isEnabled("BtnCalibration"));
    alerts.expect("Calibration Error");
    EXPECT_TRUE(win.performClick("BtnCalibration"));
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].informative, "Calibration Mode can use size4c raw HD image only");
    EXPECT_FALSE(bMakingCalibration.load());

    // A new window judges the stored files again: the accepted mid dose is red once more.
    BasicCalibrationWin again;
    EXPECT_EQ(again.m_piCalErr[2], plat::colors::red);
    EXPECT_EQ(again.m_piCalErr[3], plat::colors::green);
    EXPECT_TRUE(again.window().isEnabled("BtnCalibration")); // follows the files only
    alerts.expect("Calibration images are not ready!");
    EXPECT_TRUE(again.window().performClick("BtnCalibration"));
    EXPECT_EQ(alerts.shown().back().informative, "All 4 images should be the green color to generate calibration data");
    EXPECT_TRUE(alerts.mismatches().empty());
}

TEST_F(WizardTest, BlankScanAtEitherEndOfItsRangeIsAcceptedAutomatically)
{
    const struct {
        int average;
        bool accepted;
    } cases[] = {{49, false}, {50, true}, {500, true}, {501, false}};
    for (const auto& c : cases) {
        BasicCalibrationWin w;
        receive(0); // erase
        receive(c.average);
        EXPECT_EQ(w.m_iStep, c.accepted ? 2 : 1) << c.average;
        EXPECT_EQ(w.m_bAsking, !c.accepted) << c.average;
        EXPECT_EQ(w.m_piCalErr[0], c.accepted ? plat::colors::green : plat::colors::red) << c.average;
    }
}

TEST_F(WizardTest, FourValidExposuresBuildTheCalibration)
{
    vexil::test::writeFile(file("caskor.ini"), "[Calibration Auto Guide]\nCalMin0 = 1\nCalMax0 = 60000\nCalMin1 = 1\n"
                                               "CalMax1 = 60000\nCalMin2 = 1\nCalMax2 = 60000\nCalMin3 = 1\nCalMax3 = 60000\n");
    ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, 1414)); // a full plate's height
    std::fill_n(gRawImage->Pixels(), gRawImage->fGetCount(), uint16_t(18000));
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(gRawImage->SaveToFile(file("Cald" + std::to_string(n) + ".tif").c_str()));
    BasicCalibrationWin w;
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(w.m_piCalErr[n], plat::colors::green) << n;
    ASSERT_TRUE(w.window().isEnabled("BtnCalibration"));
    // Without a connected scanner nothing is offered for upload.
    alerts.expect("Calibration");
    EXPECT_TRUE(w.window().performClick("BtnCalibration"));
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].informative, "Calibration Done.");
    EXPECT_TRUE(alerts.mismatches().empty());
    EXPECT_EQ(std::filesystem::file_size(file("section.dat")), uintmax_t(CURCALFILESIZE));
    EXPECT_FALSE(bMakingCalibration.load());
}

// The Download button asks the scanner for its calibration; a request the link could not send is shown
// as the window's other failures are, and a scanner that is not connected gets its one refusal.
TEST_F(ScannerDownloadTest, DownloadButtonShowsARequestNotSent)
{
    make("MANUAL", "SKIPCHECKCALIBRATION = 1\nTIMEOUT = 100000");
    {
        BasicCalibrationWin w;
        EXPECT_TRUE(w.window().performClick("btnDownload")); // not connected
    }
    connect();
    {
        BasicCalibrationWin w;
        EXPECT_TRUE(w.window().performClick("btnDownload")); // sent
    }
    ASSERT_NO_FATAL_FAILURE(vexil::test::closeLinkUnnoticed(sim));
    {
        BasicCalibrationWin w;
        EXPECT_TRUE(w.window().performClick("btnDownload")); // not sent
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Check Scanner", "Scanner is not Connected Status or  in transferring "},
        {"Calibration Error", "The calibration data could not be requested from the scanner."},
    };
    ASSERT_EQ(alerts.shown().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(alerts.shown()[i].message, expected[i].first) << i;
        EXPECT_EQ(alerts.shown()[i].informative, expected[i].second) << i;
    }
}

TEST_F(WizardTest, ShowCalibrationDialogRunsOneModalWindow)
{
    int shown = 0, nested = 0;
    plat::Window::setShowObserver([&](plat::Window& w) {
        ++shown;
        EXPECT_TRUE(bBasicCalibrationWin.load());
        // A second call while it is open does nothing.
        EXPECT_TRUE(ShowCalibrationDialog(true));
        ++nested;
        EXPECT_TRUE(w.performClick("BtnExit"));
    });
    EXPECT_TRUE(ShowCalibrationDialog(true));
    plat::Window::setShowObserver(nullptr);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(nested, 1);
    EXPECT_FALSE(bBasicCalibrationWin.load());
    EXPECT_TRUE(ShowCalibrationDialog(false));
}

} // namespace
