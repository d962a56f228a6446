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
#include <vector>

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
// it: the network's receive thread, or the main run loop that serves USB), while the image is still
// being handed over. The image list, which it would have to wait for, is refused at once; a stored
// image and the calibration asked for there are not refused: they go out once the hand-over has
// ended, each once and in the order asked, and their answers arrive.
TEST_F(SdkInterfaceTest, RequestsFromAHandlerInsideTheParserGoOutAfterTheHandOver)
{
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); };
    sim.setPlateImage(300);
    for (const bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB" : "network");
        if (usb) {
            ASSERT_TRUE(sim.startUsb(file("usb.sock")));
            ::setenv("PLAT_USB_LOOP", file("usb.sock").c_str(), 1);
        }
        const ScannerSim::Carrier carrier = usb ? ScannerSim::USB : ScannerSim::TCP;
        openConnected();
        ASSERT_EQ(GetScannerConnectionType(), usb ? ctUSB : ct1to1);
        const size_t from = sim.received().size();
        // The image and calibration requests the scanner received since, with their positions.
        struct Request {
            size_t at;
            int32_t kind, index;
        };
        const auto requests = [&] {
            std::vector<Request> r;
            const auto got = sim.received();
            for (size_t i = from; i < got.size(); ++i) {
                const auto* b = reinterpret_cast<const unsigned char*>(got[i].bytes.data());
                const int32_t kind = GetInt32(b, 126);
                if (got[i].carrier == carrier && got[i].tag == TAG_SoF && GetInt32(b, 2) == PACKET_SIZE &&
                    (kind == KIND_IMAGE || kind == KIND_CALIBRATION))
                    r.push_back({i, kind, GetInt32(b, 105)});
            }
            return r;
        };
        ScannerMsgRecorder con(kScannerConMsg);
        std::atomic<int> images{0};
        std::atomic<bool> handled{false}, imageAsked{false}, calibrationAsked{false}, listGiven{true};
        std::atomic<double> handlerSeconds{-1};
        std::atomic<size_t> receivedInHandler{0};
        const auto token = plat::NotificationCenter::defaultCenter().addObserver(
            kScannerMsg, [&](const std::string&, const plat::UserInfo& info) {
                const auto it = info.find("ScannerNotify");
                if (it == info.end() || !std::holds_alternative<int64_t>(it->second) ||
                    std::get<int64_t>(it->second) != snPreprocessed || ++images != 1)
                    return;
                const auto t0 = Clock::now();
                imageAsked = RequestImageFromList(7);
                calibrationAsked = DownloadCalibrationFile();
                listGiven = RequestImageList() != nullptr;
                handlerSeconds = seconds(t0);
                receivedInHandler = sim.received().size();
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
        EXPECT_LT(handlerSeconds, 1.0);
        EXPECT_TRUE(imageAsked);
        EXPECT_TRUE(calibrationAsked);
        EXPECT_FALSE(listGiven);

        // The answers: the stored image is handed over as the next image; the calibration is taken
        // (the simulator's is too small: refused and reported) and its progress window closed.
        EXPECT_TRUE(pumpUntil([&] { return images >= 2 && con.count("CALIBRATION_WAITING_MESSAGE") == 2; }, 20000));
        EXPECT_EQ(con.count("CALIBRATION_ERROR_MESSAGE"), 1);
        int width = 0, height = 0;
        GetImageSize(&width, &height);
        EXPECT_GT(width, 0);
        EXPECT_GT(height, 0);
        plat::NotificationCenter::defaultCenter().removeObserver(token);
        // Each request once, in the order asked, and none before the handler had returned.
        const auto asked = requests();
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].kind, KIND_IMAGE);
        EXPECT_EQ(asked[0].index, 7);
        EXPECT_EQ(asked[1].kind, KIND_CALIBRATION);
        EXPECT_GE(asked[0].at, receivedInHandler.load());

        // With both answered, the tick polls again and the list comes as always.
        ASSERT_TRUE(pumpUntil([] { return GetScannerStatus() == ssConnected; }, 5000));
        const auto polls = [&] {
            int n = 0;
            for (const auto& p : sim.received())
                n += p.carrier == carrier && p.tag == TAG_SoF && GetInt32(p.bytes.data(), 126) == KIND_SYSINFO;
            return n;
        };
        const int polled = polls();
        EXPECT_TRUE(pumpUntil([&] { return polls() >= polled + 2; }, 3000));
        EXPECT_NE(RequestImageList(), nullptr);
        EXPECT_EQ(requests().size(), 2u);
        CloseScanner();
        CloseScannerSDK();
    }
}

// The scanner closed the link; the SDK has not declared it lost yet (its watchdog's limit is
// long here), so the status still says connected. Requests that cannot be sent answer so, and the
// image list does not wait for an answer that cannot come.
TEST_F(SdkInterfaceTest, RequestsThatCannotBeSentAnswerFalse)
{
    writeIni("TIMEOUT = 100000");
    ASSERT_TRUE(OpenScannerSDK(dir().wstring().c_str()));
    ASSERT_TRUE(OpenScanner());
    ASSERT_TRUE(pumpUntil([] { return GetScannerStatus() == ssConnected; }, 5000));
    ASSERT_NO_FATAL_FAILURE(vexil::test::closeLinkUnnoticed(sim));
    EXPECT_FALSE(RequestImageFromList(3));
    EXPECT_FALSE(DownloadCalibrationFile());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RequestImageList(), nullptr);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_TRUE(alerts.shown().empty());
}

} // namespace
