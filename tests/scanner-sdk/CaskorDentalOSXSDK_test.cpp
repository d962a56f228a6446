#include "scanner-sdk/CaskorDentalOSXSDK.h"

#include "scannerFixture.h"

#include "scanner-sdk/calibrationTransfer.h"
#include "scanner-sdk/image/scanImage.h"
#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/scannerControlWin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using sim::ScannerSim;
using vexil::test::pumpUntil;
using vexil::test::ScannerMsgRecorder;
using vexil::test::TempDirTest;

class SdkInterfaceTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ::setenv("PLAT_USB_LOOP", file("no-usb.sock").c_str(), 1);
        ::setenv("PLAT_SERIAL_VIRTUAL", dir().c_str(), 1);
        caskor::seam::setTimeScale(0.01);
        ASSERT_TRUE(sim.startNetwork("127.0.0.1"));
    }
    void TearDown() override
    {
        CloseScannerSDK();
        EndCalibrationMode();
        caskor::seam::setTimeScale(1.0);
        LockMissingCount = 0;
        SpecialPath.clear();
        ::unsetenv("PLAT_USB_LOOP");
        ::unsetenv("PLAT_SERIAL_VIRTUAL");
        TempDirTest::TearDown();
    }
    void writeIni(const std::string& extra = "")
    {
        vexil::test::writeFile(file("caskor.ini"), "[SCANNER]\nCONNECTION = MANUAL\nSKIPCHECKCALIBRATION = 1\n" + extra +
                                                       "\n[NETWORK]\nHOST = 127.0.0.1\nBROADCAST = 127.0.0.1\nPORT = " +
                                                       std::to_string(sim.port()) + "\n");
    }
    void openConnected()
    {
        writeIni();
        ASSERT_TRUE(OpenScannerSDK(dir().wstring().c_str()));
        ASSERT_TRUE(OpenScanner());
        ASSERT_TRUE(pumpUntil([] { return GetScannerStatus() == ssConnected; }, 5000));
    }
    plat::AlertScript alerts;
    ScannerSim sim;
};

TEST_F(SdkInterfaceTest, FallbacksWithoutTheModule)
{
    EXPECT_EQ(GetProgress(), -1);
    EXPECT_EQ(GetResolution(), 1);
    EXPECT_EQ(GetScannerStatus(), ssNone);
    EXPECT_EQ(GetScannerConnectionType(), ctNone);
    EXPECT_EQ(GetIPSize(), 0);
    EXPECT_EQ(GetScannerError(), 0);
    EXPECT_EQ(GetScannerPN(nullptr, 0), 0);
    EXPECT_EQ(GetPatientID(rnSession), nullptr);
    EXPECT_EQ(GetUID(rnImage), 0);
    EXPECT_FALSE(SetPatientID("P1", 2));
    EXPECT_FALSE(ClearImages());
    EXPECT_FALSE(GetRFIDListening());
    EXPECT_EQ(GetRFIDReaderStatus(), rsNone);
    int count = 7;
    EXPECT_EQ(RequestScannerList(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(RequestImageList(), nullptr);
    vexil::test::SysLogCapture log;
    EXPECT_FALSE(OpenScanner());
    EXPECT_TRUE(log.contains("call OpenScanner but not initialized "));
    bDuplicate = true;
    EXPECT_EQ(GetScannerError(), 2);
    bDuplicate = false;
    EXPECT_EQ(MakeCalibration(), 0);
    EXPECT_TRUE(DoRun());
    EXPECT_EQ(std::string(CaskorDentalOSXSDKVersionString),
              "@(#)PROGRAM:CaskorDentalOSXSDK  PROJECT:CaskorDentalOSXSDK-1\n");
}

TEST_F(SdkInterfaceTest, OpeningNamesTheWorkingFolderAndKeepsExistingSettings)
{
    const struct {
        const char* ini;
        const char* connection;
        const char* host;
    } cases[] = {{"", "AUTO", "0.0.0.0"},
                 {"[SCANNER]\nCONNECTION = MANUAL\n", "MANUAL", "0.0.0.0"},
                 {"[NETWORK]\nHOST = 127.0.0.1\n", "AUTO", "127.0.0.1"}};
    for (const auto& c : cases) {
        vexil::test::writeFile(file("caskor.ini"), c.ini);
        ASSERT_TRUE(OpenScannerSDK(dir().wstring().c_str())); // no trailing slash
        EXPECT_EQ(SpecialPath, dir().wstring() + L"/");
        EXPECT_TRUE(bInitializeModules.load());
        EXPECT_NE(Scanner.load(), nullptr);
        const std::wstring ini = CaskorIniFile();
        char value[256];
        IniReadString(L"SCANNER", L"CONNECTION", L"", ini.c_str(), value, sizeof value);
        EXPECT_STREQ(value, c.connection) << c.ini;
        IniReadString(L"NETWORK", L"HOST", L"", ini.c_str(), value, sizeof value);
        EXPECT_STREQ(value, c.host) << c.ini;
        IniReadString(L"SCANNER", L"PATH", L"", ini.c_str(), value, sizeof value);
        EXPECT_EQ(value, dir().string() + "/");
        CloseScannerSDK();
        EXPECT_EQ(Scanner.load(), nullptr);
        EXPECT_FALSE(bInitializeModules.load());
    }
    // The working folder "." stays ".".
    ASSERT_TRUE(OpenScannerSDK(L"."));
    EXPECT_EQ(SpecialPath, L"./");
}

TEST_F(SdkInterfaceTest, ConnectedScannerAnswersThroughTheInterface)
{
    sim.setPlateTag(0x1234);
    openConnected();
    EXPECT_EQ(GetScannerConnectionType(), ct1to1);
    // The identity text, cut to the buffer.
    EXPECT_EQ(GetScannerPN(nullptr, 0), 19);
    char pn[32];
    std::memset(pn, 'x', sizeof pn);
    EXPECT_EQ(GetScannerPN(pn, 19), 18);
    EXPECT_STREQ(pn, "CK11-130400-000000");
    std::memset(pn, 'x', sizeof pn);
    EXPECT_EQ(GetScannerPN(pn, 10), 9);
    EXPECT_STREQ(pn, "CK11-1304");
    EXPECT_EQ(pn[10], 'x');

    int count = 0;
    SCANNER_INFO_ENTRY* list = RequestScannerList(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(list[0].partNumber, "CK11-130400-000000");
    EXPECT_EQ(GetUID(rnSession), 0x1234);

    // Image numbers outside 0..99 send nothing.
    const int before = sim.count(ScannerSim::TCP, TAG_SoF);
    EXPECT_FALSE(RequestImageFromList(100));
    EXPECT_FALSE(RequestImageFromList(-1));
    EXPECT_EQ(sim.count(ScannerSim::TCP, TAG_SoF), before);

    // The patient: the first 64 of 80 bytes, sent with the patient switch.
    const std::string id80(80, 'p');
    EXPECT_TRUE(SetPatientID(id80.c_str(), 80));
    EXPECT_EQ(std::string(GetPatientID(rnSession)), std::string(64, 'p'));
    EXPECT_TRUE(sim.waitFor(ScannerSim::TCP, TAG_SwS, 1, 2000));
    Scanner.load()->fSetStatus(ssTransferring);
    EXPECT_FALSE(SetPatientID("P2", 2));
    EXPECT_STREQ(GetPatientID(rnSession), "P2");
    EXPECT_EQ(GetPatientID(rnNone), nullptr);
    Scanner.load()->fSetStatus(ssConnected);

    // The image list arrives in entry 0's index buffer.
    unsigned char* index = RequestImageList();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(reinterpret_cast<IMAGE_INDEX_ENTRY*>(index)[42].number, 42);

    // Registers: blocking, sleep and wake.
    EXPECT_TRUE(SetScannerBlockingMode(true));
    EXPECT_TRUE(SleepScanner(true));
    EXPECT_TRUE(SleepScanner(false));
    EXPECT_TRUE(sim.waitFor(ScannerSim::TCP, TAG_SeT, 4, 3000)); // with the greeting's
    CloseScanner();
    EXPECT_FALSE(SetScannerBlockingMode(true));
    EXPECT_FALSE(SleepScanner(true));
}

TEST_F(SdkInterfaceTest, CalibrationModeSavesExposuresAndPostsEachStep)
{
    writeIni();
    ASSERT_TRUE(OpenScannerSDK(dir().wstring().c_str()));
    EXPECT_EQ(GetCalibrationStep(), csOff);
    AcceptNextCalibrationStep(); // not in calibration mode: nothing
    InitCalibrationMode();
    EXPECT_EQ(GetCalibrationStep(), csStarted);
    ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, 600));
    std::fill_n(gRawImage->Pixels(), gRawImage->fGetCount(), uint16_t(700));
    ScannerMsgRecorder msgs;
    const int expected[] = {csExposure1, csExposure2, csExposure3, csExposure4, csDone, csDone};
    for (int next : expected) {
        AcceptNextCalibrationStep();
        EXPECT_EQ(GetCalibrationStep(), next);
    }
    EXPECT_EQ(msgs.count("ScannerNotify"), 6);
    for (int n = 0; n < 4; ++n)
        EXPECT_TRUE(std::filesystem::exists(file("Cald" + std::to_string(n) + ".tif"))) << n;
    TCalibrationInfo info{};
    GetCalStepInfo(csExposure4, &info);
    EXPECT_EQ(info.Accepted, 1);
    GetCalStepInfo(csExposure4, nullptr);
    GetCalStepInfo(ECalibrationStep(7), &info); // outside: unchanged
    EXPECT_EQ(info.Accepted, 1);
    // The steps' targets come from the files just written.
    InitCalibrationMode();
    GetCalStepInfo(csExposure2, &info);
    EXPECT_EQ(info.RawAvg, 700);
    EndCalibrationMode();
    EXPECT_EQ(GetCalibrationStep(), csOff);
}

TEST_F(SdkInterfaceTest, CalibrationDownloadShowsAndHidesTheProgressWindow)
{
    openConnected();
    sim.setCalibration(std::string(4096, '\x01')); // too small: refused, and reported as such
    ScannerMsgRecorder msgs(kScannerConMsg);
    bool wasShown = false;
    plat::Window::setShowObserver([&](plat::Window& w) { wasShown |= w.className() == "Working"; });
    EXPECT_TRUE(DownloadCalibrationFile());
    const std::string stored = dir().string() + "/CK11-130400-000000/section.dat";
    ASSERT_TRUE(pumpUntil([&] { return msgs.count("CALIBRATION_WAITING_MESSAGE") == 2; }, 10000));
    EXPECT_TRUE(pumpUntil([&] { return CurrentWorkingWindow() && !CurrentWorkingWindow()->window().isVisible(); }, 2000));
    EXPECT_TRUE(pumpUntil([&] { return wasShown; }, 1000));
    plat::Window::setShowObserver(nullptr);
    EXPECT_EQ(CurrentWorkingWindow()->window().backgroundColor(""), plat::colors::white);
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_EQ(msgs.count("CALIBRATION_ERROR_MESSAGE"), 1);
}

// A host's handler of "preprocessed" runs inside the packet parser (on the thread that delivers
// it), while the transfer is still being handed over: a calibration download or the image list
// asked for there cannot wait for the parser, which goes on only once the handler returns.
TEST_F(SdkInterfaceTest, RequestsFromAHandlerInsideTheParserReturnAtOnce)
{
    sim.setPlateImage(300);
    openConnected();
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); };
    std::atomic<bool> handled{false};
    std::atomic<bool> listGiven{true};
    std::atomic<double> listSeconds{-1}, downloadSeconds{-1};
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kScannerMsg, [&](const std::string&, const plat::UserInfo& info) {
            const auto it = info.find("ScannerNotify");
            if (handled || it == info.end() || !std::holds_alternative<int64_t>(it->second) ||
                std::get<int64_t>(it->second) != snPreprocessed)
                return;
            auto t0 = Clock::now();
            DownloadCalibrationFile();
            downloadSeconds = seconds(t0);
            t0 = Clock::now();
            listGiven = RequestImageList() != nullptr;
            listSeconds = seconds(t0);
            handled = true;
        });
    // A request that waited for the transfer it is called from would wait for ever: the SDK's
    // switch for not waiting lets it go, so that this test ends either way.
    std::thread release([&] {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (!handled && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!handled)
            EndProcess = true;
    });
    sim.scan();
    EXPECT_TRUE(pumpUntil([&] { return handled.load(); }, 40000));
    release.join();
    EndProcess = false;
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_LT(downloadSeconds, 1.0);
    EXPECT_LT(listSeconds, 1.0);
    EXPECT_FALSE(listGiven);
    // Once the image is handed over, the tick polls again and the list comes as always.
    ASSERT_TRUE(pumpUntil([] { return GetScannerStatus() == ssConnected; }, 5000));
    const auto polls = [&] {
        int n = 0;
        for (const auto& p : sim.received())
            n += p.tag == TAG_SoF && GetInt32(p.bytes.data(), 126) == KIND_SYSINFO;
        return n;
    };
    const int polled = polls();
    EXPECT_TRUE(pumpUntil([&] { return polls() >= polled + 2; }, 3000));
    EXPECT_NE(RequestImageList(), nullptr);
}

} // namespace
