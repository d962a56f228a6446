/*
 * Follows calibration files between a scanner and the working folder: requesting and storing a
 * download, uploading over USB, and judging the exposures a calibration is built from. A request
 * goes to the simulator, and the answer returns through OnCalibration to ReceiveCalibration, which
 * stores it in a folder named after the scanner's identity. The fixture installs its hooks before
 * any test connects, because the greeting may already start a download. Results are read from
 * posted messages, log text, scripted alerts and the packets the simulator recorded.
 */
#include "scanner-sdk/calibrationTransfer.h"

#include "scannerFixture.h"

#include "scanner-sdk/image/scanImage.h"

#include "platform/appkit/openPanel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

using sim::ScannerSim;
using vexil::test::pumpUntil;
using vexil::test::ScannerMsgRecorder;
using vexil::test::ScannerTest;
using vexil::test::SysLogCapture;
using vexil::test::sysRecord;

namespace fs = std::filesystem;

// A sparse file of size bytes.
void sizedFile(const std::string& path, uintmax_t size)
{
    // The scanner's own folder does not exist at first, and writing the file needs it.
    fs::create_directories(fs::path(path).parent_path());
    vexil::test::writeFile(path, "");
    fs::resize_file(path, size);
}

// Requests of the calibration the simulator received.
int calibrationRequests(const ScannerSim& sim, ScannerSim::Carrier carrier)
{
    int n = 0;
    // The index counts 32-bit words, so 126 and 127 are bytes 504 and 508. Word 127 is zero in a
    // request for a download and above zero in an upload, which keeps the two apart.
    for (const auto& p : sim.received())
        n += p.carrier == carrier && p.tag == TAG_SoF && GetInt32(p.bytes.data(), 126) == KIND_CALIBRATION &&
            GetInt32(p.bytes.data(), 127) == 0;
    return n;
}

class CalibrationTransferTest : public ScannerTest {
protected:
    void SetUp() override
    {
        ScannerTest::SetUp();
        TPipelineHooks hooks;
        hooks.SyncCalibrationData = SyncCalibrationData;
        InstallPipelineHooks(hooks);
        OnCalibration = ReceiveCalibration;
    }
    // The folder is the identity that the scanner reports in its system record.
    std::string scannerFile() const { return dir().string() + "/CK11-130400-000000/section.dat"; }
};

TEST_F(CalibrationTransferTest, ReceivedCalibrationIsStoredBoundedAndChecked)
{
    make();
    scanner->fSetConnectionType(ct1to1);
    feed(sysRecord()); // names the scanner
    ASSERT_EQ(ScannerCalibrationFile(), scannerFile());
    const struct {
        const char* what;
        bool header;
        int32_t declared; // int32 at byte 8
        int32_t received; // bytes after the header
        intmax_t stored;  // file size afterwards; -1 the old file stays
        // Values posted as errors. An empty transfer posts 0 - 36831904, the same surplus
        // checkCalibrationFileValid gives for an empty file; a refused one posts 0, and an
        // accepted one posts nothing.
        std::vector<int64_t> errors;
    } cases[] = {
        {"empty", true, 0, 0, -1, {-36831904}},
        // Shorter than the layout (a hostile peer's 88 bytes among them): refused, the good file stays.
        {"small", true, 4096, 4096, -1, {0}},
        {"hostile", true, 88, 88, -1, {0}},
        {"declared beyond the transfer", true, 1 << 30, 100, -1, {0}},
        {"no header: all data", false, 0, 2000, -1, {0}},
        {"three planes", true, OLDCALFILESIZE, OLDCALFILESIZE, OLDCALFILESIZE, {}},
    };
    std::vector<unsigned char> transfer;
    for (const auto& c : cases) {
        // Each case starts from a full-size copy, so the size afterwards tells whether the
        // transfer replaced it. Removing the folder also clears any temporary file of the case
        // before.
        fs::remove_all(fs::path(scannerFile()).parent_path());
        sizedFile(scannerFile(), CURCALFILESIZE); // the scanner's good copy
        // Without a header the buffer holds 0x5A bytes from the start, and all of it counts as
        // data.
        const size_t head = c.header ? PACKET_SIZE : 0;
        transfer.assign(head + size_t(c.received), 0x5A);
        if (c.header) {
            std::fill_n(transfer.begin(), PACKET_SIZE, 0);
            SetInt32(transfer.data(), 0, TAG_CDb);
            SetInt32(transfer.data(), 2, c.declared);
        }
        // The pointer passed on carries no length, so the total, header included, must be set here
        // first. It is what shows a declared 1 << 30 bytes to be more than the 100 that came.
        gReceivedBytes = int32_t(transfer.size());
        // Set to transferring so that the return to connected can be seen; a refused transfer has
        // to release the scanner too.
        scanner->fSetStatus(ssTransferring);
        // The recorder and the log capture live for one case, so nothing is carried over into the
        // next.
        ScannerMsgRecorder msgs(kScannerConMsg);
        SysLogCapture log;
        ReceiveCalibration(reinterpret_cast<TPacketCalibration*>(transfer.data()));
        EXPECT_EQ(fs::file_size(scannerFile()), c.stored < 0 ? uintmax_t(CURCALFILESIZE) : uintmax_t(c.stored))
            << c.what;
        EXPECT_FALSE(fs::exists(scannerFile() + ".tmp")) << c.what;
        EXPECT_EQ(posted(msgs, "CALIBRATION_ERROR_MESSAGE"), c.errors) << c.what;
        EXPECT_EQ(posted(msgs, "CALIBRATION_WAITING_MESSAGE"), std::vector<int64_t>{0}) << c.what;
        EXPECT_EQ(scanner->fGetStatus(), ssConnected) << c.what;
        // The three log texts exclude each other: empty, refused for its size, or accepted.
        EXPECT_EQ(log.contains("section.dat is zero!"), c.errors == std::vector<int64_t>{-36831904}) << c.what;
        EXPECT_EQ(log.contains("size is not match or little"), c.errors == std::vector<int64_t>{0}) << c.what;
        EXPECT_EQ(log.contains("cal data is ok"), c.errors.empty()) << c.what;
    }
    // An identity that would leave the working folder names none: the working folder serves.
    std::string unsafe = sysRecord();
    // The field is cleared first, so nothing of the old number remains behind the 15 new bytes.
    std::memset(&unsafe[sysinfo::PART_NUMBER], 0, sysinfo::PART_NUMBER_LEN);
    std::memcpy(&unsafe[sysinfo::PART_NUMBER], "CK11-13/../../x", 15);
    feed(unsafe);
    // The identity itself is kept as received; only the file path falls back to the working
    // folder.
    EXPECT_EQ(scanner->Identity(), "CK11-13/../../x");
    EXPECT_EQ(ScannerCalibrationFile(), dir().string() + "/section.dat");
    // The empty transfer's alert, shown on the main thread.
    ASSERT_TRUE(pumpUntil([&] { return !alerts.shown().empty(); }, 2000));
    EXPECT_EQ(alerts.shown()[0].message, "check calibration data of scanner");
    EXPECT_EQ(alerts.shown()[0].informative, "calibration data does not exist or calibration file size is zero");
}

TEST_F(CalibrationTransferTest, GreetingDownloadsAMissingCalibrationOnly)
{
    // 5000 bytes are far below the layout's size, so each download completes but leaves no file.
    sim.setCalibration(std::string(5000, '\x33'));
    make();
    connect(); // the first check downloads
    ASSERT_TRUE(pumpUntil([&] { return calibrationRequests(sim, ScannerSim::TCP) == 1 && !bFirstCheckCalibration; }, 3000));
    // A download is refused while another is in transfer, so the status has to settle before the
    // next request.
    ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 3000));
    // Too small for the layout: refused, so still missing for the next check.
    EXPECT_FALSE(fs::exists(scannerFile()));

    EXPECT_TRUE(SyncCalibrationData(true, false));
    ASSERT_TRUE(pumpUntil([&] { return calibrationRequests(sim, ScannerSim::TCP) == 2; }, 3000));
    ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 3000));
    EXPECT_FALSE(fs::exists(scannerFile()));
    // The copy is judged usable although it holds only zeros, as its size fits the layout.
    sizedFile(scannerFile(), CURCALFILESIZE);
    // A usable copy: nothing is asked.
    EXPECT_FALSE(SyncCalibrationData(true, false));
    // The forced download always asks.
    EXPECT_TRUE(SyncCalibrationData(true, true));
    // The total goes from 2 to 3 for two calls, which confirms that the unforced one sent nothing.
    EXPECT_TRUE(pumpUntil([&] { return calibrationRequests(sim, ScannerSim::TCP) == 3; }, 3000));
    EXPECT_TRUE(alerts.shown().empty());
}

// The scanner closed the link; the watchdog's limit is long here, so the status still says
// connected: no refusal's alert, but no download asked for either, and each call says so.
TEST_F(CalibrationTransferTest, DownloadsThatCannotBeSentAnswerFalse)
{
    // With SKIPCHECKCALIBRATION set, connecting asks for no calibration, so the count of 0 at the
    // end speaks for the three calls below alone.
    make("MANUAL", "SKIPCHECKCALIBRATION = 1\nTIMEOUT = 100000");
    connect();
    ASSERT_NO_FATAL_FAILURE(vexil::test::closeLinkUnnoticed(sim));
    EXPECT_EQ(DownloadCalibrationData(), 0);
    EXPECT_FALSE(SyncCalibrationData(true, true));
    EXPECT_FALSE(SyncCalibrationData(true, false)); // no local copy: asked for, not sent
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(calibrationRequests(sim, ScannerSim::TCP), 0);
}

TEST_F(CalibrationTransferTest, RefusalsShowTheirAlertsAndSendNothing)
{
    // No scanner: download and uploads refused.
    EXPECT_EQ(DownloadCalibrationData(), 0);
    EXPECT_FALSE(APIUploadCalibrationData());
    UploadCalibrationData(file("x.dat").c_str());
    make("MANUAL", "SKIPCHECKCALIBRATION = 1");
    EXPECT_EQ(DownloadCalibrationData(), 0); // not connected
    connect();
    // Packets up to here belong to the connection; the loop at the end looks only at later ones.
    const size_t before = sim.received().size();
    EXPECT_FALSE(APIUploadCalibrationData()); // network: USB only
    UploadCalibrationData(file("missing.dat").c_str());
    // One alert for each of the six refused calls, in call order: three without a scanner, one
    // before connecting, then the upload over the network and the missing file.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Check Scanner", "Scanner is not Connected Status or  in transferring "},
        {"Check Connection", "Can't connect to the scanner"},
        {"Check Scanner", "Scanner is  unconnected or out of power"},
        {"Check Scanner", "Scanner is not Connected Status or  in transferring "},
        {"check USB Connection", "upload calibration mode support USB mode only"},
        {file("missing.dat"), "section.dat is not  exist "},
    };
    const auto shown = alerts.shown();
    // Stops the test on a different count, so the loop below cannot index past the end of shown.
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(shown[i].message, expected[i].first) << i;
        EXPECT_EQ(shown[i].informative, expected[i].second) << i;
    }
    for (size_t i = before; i < sim.received().size(); ++i)
        EXPECT_NE(GetInt32(sim.received()[i].bytes.data(), 126), KIND_CALIBRATION);
}

TEST_F(CalibrationTransferTest, UsbUploadOfTheOwnOrAChosenFileIsConfirmedByTheChecksumEcho)
{
    // The simulator must be listening on the socket before the scanner is opened over it.
    ASSERT_TRUE(sim.startUsb(file("usb.sock")));
    ::setenv("PLAT_USB_LOOP", file("usb.sock").c_str(), 1);
    make("AUTO", "SKIPCHECKCALIBRATION = 1");
    ASSERT_TRUE(scanner->OpenScanner(ctNone));
    ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 3000));
    // The question's text and the path of the scanner's own file both depend on the identity,
    // which can arrive after the status turns to connected.
    ASSERT_TRUE(pumpUntil([&] { return !scanner->Identity().empty(); }, 3000));
    // An upload is not held to the layout's size as a received file is: 3000 and 2048 bytes both
    // go through.
    vexil::test::writeFile(file("other.dat"), std::string(3000, '\x33'));
    sizedFile(scannerFile(), 2048);
    plat::PanelScript panel;
    // One choice is enough, since the panel opens only in the round answered with No.
    panel.choose({file("other.dat")});
    // The scanner's own file (YES), then another one (NO and the panel).
    for (int answer : {0, 2}) {
        const size_t shown = alerts.shown().size();
        // Scripted in the order the alerts appear: the question, the wait notice and the result.
        // The answer is a button index: 0 is Yes, 1 is Cancel and 2 is No.
        alerts.expect("Select File").answer(answer).expect("wait for a while").expect("succeeded");
        EXPECT_TRUE(APIUploadCalibrationData());
        // The call returns before the upload has finished. Alerts add up over the rounds, three
        // for each, so the result is found at shown + 2.
        ASSERT_TRUE(pumpUntil([&] { return alerts.shown().size() == shown + 3; }, 5000)) << answer;
        EXPECT_EQ(alerts.shown()[shown + 2].informative, "succeeded  to upload calibration file");
    }
    EXPECT_EQ(alerts.shown()[0].informative, " To upload calibration data of CK11-130400-000000\nclick [Yes],If you "
                                             "want to upload other file click [No]\nelse It will be Canceled");
    ASSERT_EQ(panel.shown().size(), 1u);
    EXPECT_EQ(panel.shown()[0].allowedFileTypes, std::vector<std::string>{"dat"});
    EXPECT_TRUE(alerts.mismatches().empty());
    // Cancel uploads nothing.
    const auto uploads = [&] {
        int n = 0;
        for (const auto& p : sim.received())
            n += p.tag == TAG_SoF && GetInt32(p.bytes.data(), 126) == KIND_CALIBRATION && GetInt32(p.bytes.data(), 127) > 0;
        return n;
    };
    EXPECT_EQ(uploads(), 2);
    alerts.expect("Select File").answer(1);
    // Cancelling also returns true, so the return value does not tell whether anything was sent;
    // the unchanged count does.
    EXPECT_TRUE(APIUploadCalibrationData());
    EXPECT_EQ(uploads(), 2);
    scanner->CloseScanner();
}

TEST_F(CalibrationTransferTest, StepsTakeTargetsFromTheIniAndJudgeExposureFiles)
{
    SpecialPath = dir().wstring() + L"/";
    InitCalibrationSteps();
    // Without caskor.ini and exposure files, every step starts out zeroed.
    for (const auto& info : calInfos)
        EXPECT_EQ(info.CalMin + info.CalMax + info.RawAvg + info.Accepted + info.SID, 0);
    vexil::test::writeFile("caskor.ini", "[Calibration Auto Guide]\nCalMin0 = 50\nCalMax0 = 500\nCalMin1 = 1500\nCalMax1 = 5000\n"
                            "CalMin2 = 100\nCalMax2 = 200\n"
                            "[Recommended condition for Cald1]\nVolatge(kVp) = 70\nDose(mAs) = 0.28\nSID(mm) = 300\n");
    // Both ends of a range belong to it: 50 passes in 50 to 500 and 5000 in 1500 to 5000, while
    // 201 misses 100 to 200 by one.
    const int values[3] = {50, 5000, 201}; // CalMin0, CalMax1, above CalMax2
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, 600));
        // With every pixel alike, the average read back is exactly the value filled in.
        std::fill_n(gRawImage->Pixels(), gRawImage->fGetCount(), uint16_t(values[n]));
        ASSERT_TRUE(gRawImage->SaveToFile(CalibrationExposureFile(n).c_str()));
    }
    InitCalibrationSteps();
    // Exposure n is kept in calInfos[n + 2], so the first file lands in entry 2 and the conditions
    // given for Cald1 in entry 3.
    EXPECT_EQ(calInfos[2].RawAvg, 50);
    EXPECT_EQ(calInfos[2].Accepted, 1);
    EXPECT_EQ(calInfos[3].RawAvg, 5000);
    EXPECT_EQ(calInfos[3].Accepted, 1);
    EXPECT_FLOAT_EQ(calInfos[3].kVp, 70.0f);
    EXPECT_FLOAT_EQ(calInfos[3].mAs, 0.28f);
    EXPECT_EQ(calInfos[3].SID, 300);
    EXPECT_EQ(calInfos[4].RawAvg, 201);
    EXPECT_EQ(calInfos[4].Accepted, 0);
    EXPECT_EQ(calInfos[5].RawAvg, 0); // no file
    // Entries 0, 1 and 6 belong to no exposure and take no range from the ini.
    EXPECT_EQ(calInfos[0].CalMax + calInfos[1].CalMax + calInfos[6].CalMax, 0);
}

} // namespace
