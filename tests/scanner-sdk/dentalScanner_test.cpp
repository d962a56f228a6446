/*
 * The tests drive the scanner session in two ways. ParserTest feeds 512-byte units straight to the
 * parser, while most of the later tests connect to a simulated scanner and wait for the effects.
 * Results come back through plain hook functions that write to gImage, gPipe and gSyncCalls, and
 * through notifications, alerts and captured log lines. The globals outlive a test, so they are
 * cleared before the step whose result is read from them. A message recorder has to exist before
 * the step it watches, because it keeps only what is posted during its lifetime.
 */
#include "scanner-sdk/dentalScanner.h"

#include "scannerFixture.h"

#include "scanner-sdk/ini/caskorIni.h"

#include "platform/appkit/alert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using sim::ScannerSim;
using vexil::test::ScannerMsgRecorder;
using vexil::test::ScannerTest;
using vexil::test::SysLogCapture;
using vexil::test::pumpUntil;
using vexil::test::sysRecord;

// What OnImage got.
struct ImageSeen {
    int calls = 0;
    int width = 0, height = 0;
    std::vector<uint16_t> firstLine, lastLine;
};
// The callback has no argument for a test object, so its result has to sit in a global.
// ParserTest::SetUp clears it before each test.
ImageSeen gImage;
void recordImage(TPacketRawImage* image)
{
    // Counting the calls lets a test tell an image that was never handed on from one handed on
    // twice. The two lines are copied, so the checks do not depend on what the packet holds after
    // the callback.
    ++gImage.calls;
    gImage.width = image->width();
    gImage.height = image->height();
    const uint16_t* px = image->pixels.get();
    gImage.firstLine.assign(px, px + IMAGE_WIDTH);
    // With a height of 387 the last line starts at pixel 386 * 3328 = 1,284,608. The size_t casts
    // keep the pointer arithmetic out of int.
    gImage.lastLine.assign(px + size_t(gImage.height - 1) * IMAGE_WIDTH, px + size_t(gImage.height) * IMAGE_WIDTH);
}

// Pixel units that never look like a control packet: value = unit number.
std::string dataUnit(int n)
{
    std::string u(512, '\0');
    for (int i = 0; i < 256; ++i) {
        // A pixel tells which unit it came from: unit 12 is filled with 0x10C. The longest
        // transfer here has 2217 * 13 = 28,821 units, so the highest value is 29,076, which fits
        // 16 bits without wrapping, and no two units of a transfer look alike.
        const uint16_t v = static_cast<uint16_t>(0x100 + n);
        std::memcpy(&u[2 * i], &v, 2);
    }
    return u;
}

// Puts the session into the connected state by hand, without a device behind it, so that a test
// can feed records and data at once.
class ParserTest : public ScannerTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and make() has to come before the status calls, which
        // need the scanner object. OnImage is set again for each test because one of them clears
        // it.
        ScannerTest::SetUp();
        gImage = ImageSeen();
        make();
        scanner->fSetConnectionType(ct1to1);
        scanner->fSetStatus(ssConnected);
        OnImage = recordImage;
    }
    // units of data after an announcement; progress after each unit.
    std::vector<int> sendData(int units, bool header)
    {
        std::vector<int> progress;
        for (int n = 0; n < units; ++n) {
            std::string u = dataUnit(n);
            // A header takes the place of unit 0 and does not push the others back, so the number
            // of units still matches the announced size and unit 1 still carries 0x101.
            if (header && n == 0) {
                u.assign(512, '\0');
                SetInt32(reinterpret_cast<unsigned char*>(&u[0]), 0, TAG_CDb);
            }
            feed(u);
            progress.push_back(scanner->fGetProgress());
        }
        return progress;
    }
};

// A header unit counts towards the transfer size and the progress but must not shift the pixels by
// 256.
TEST_F(ParserTest, ImageWithHeaderIsReassembledWithExactProgress)
{
    ScannerMsgRecorder msgs;
    // A line is 3328 pixels of 2 bytes, 6656 bytes or 13 units. 387 lines make 5031 units and the
    // header makes one more, so sendData delivers 5032.
    const int32_t size = 387 * IMAGE_LINE_BYTES + 512; // 2,576,384
    feed(sysRecord(KIND_IMAGE, size));
    EXPECT_EQ(scanner->fGetStatus(), ssTransferring);
    EXPECT_EQ(scanner->ScanLines(), 387);
    EXPECT_EQ(scanner->ScanHeaderFlag(), 2);
    const std::vector<int> progress = sendData(size / 512, true);
    // Progress is in thousandths and may reach 1000 only with the last unit. Rounding up would
    // show 1000 while data is still due.
    for (size_t i = 0; i + 1 < progress.size(); ++i)
        ASSERT_LT(progress[i], 1000) << i;
    EXPECT_EQ(progress.back(), 1000);
    EXPECT_EQ(scanner->fGetStatus(), ssConnected);
    EXPECT_EQ(scanner->TransferSize(), 0);

    ASSERT_EQ(gImage.calls, 1);
    EXPECT_EQ(gImage.width, 3328);
    EXPECT_EQ(gImage.height, 387);
    // The header is not image: the first line comes from units 1 to 13.
    EXPECT_EQ(gImage.firstLine.front(), 0x101);
    // The last of the 5032 units is number 5031, so the last pixel is 256 + 5031 = 5287. A lost or
    // doubled unit would change it.
    EXPECT_EQ(gImage.lastLine.back(), 0x100 + size / 512 - 1);
    // Scan start, then progress every 102,400 bytes (25 times) and once at the end.
    const auto notes = posted(msgs, "ScannerNotify");
    // 2,576,384 / 102,400 is 25.16, which gives 25 steps on the way. With the one at the end that
    // makes 26 progress notes, and the scan start brings the total to 27.
    ASSERT_EQ(notes.size(), 27u);
    EXPECT_EQ(notes.front(), snScanStarted);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), int64_t(snProgressing)), 26);
    EXPECT_EQ(posted(msgs, "RFIDNotify"), std::vector<int64_t>{rnImage});
}

// State 3 is seen first in a record without a transfer and again in the one that announces the
// image. Both could count as the start of the scan, but the host must be told once.
TEST_F(ParserTest, ScanStartedByStateAnnouncesOnce)
{
    ScannerMsgRecorder msgs;
    feed(sysRecord(0, 0, 3));
    feed(sysRecord(KIND_IMAGE, 387 * IMAGE_LINE_BYTES, 3));
    sendData(387 * IMAGE_LINE_BYTES / 512, false);
    ASSERT_EQ(gImage.calls, 1);
    EXPECT_EQ(gImage.height, 387);
    EXPECT_EQ(gImage.firstLine.front(), 0x100);
    int started = 0;
    // Only the start notes are counted, because progress notes arrive under the same key.
    for (int64_t v : posted(msgs, "ScannerNotify"))
        started += v == snScanStarted;
    EXPECT_EQ(started, 1);
}

TEST_F(ParserTest, AfterAnUploadThreePacketsAreDropped)
{
    SysLogCapture log;
    const char payload[] = "calibration";
    ASSERT_TRUE(scanner->UploadData(KIND_CALIBRATION, payload, sizeof payload));
    // The upload leaves the count at 5. Three dropped records bring it to 2, and the fourth is
    // accepted and sets it to 0, which is the "2 -> 0" in the log.
    EXPECT_EQ(LockMissingCount.load(), 5);
    for (int plate = 0; plate < 4; ++plate)
        feed(sysRecord(0, 0, 1, plate));
    EXPECT_EQ(log.count("LockMissingCount--[SoF]"), 3);
    EXPECT_TRUE(log.contains("LockMissingCount 2 -> 0"));
    // The reported size is the plate number plus one, so 4 can come only from the record with
    // plate 3. The dropped ones would have left 1, 2 or 3.
    EXPECT_EQ(scanner->GetIPSize(), 4); // the fourth record (plate 3) was taken over
    EXPECT_EQ(LockMissingCount.load(), 0);
}

// A record tagged TAG_SYS may arrive between two data units. It has to update the system
// information without being counted or stored as data.
TEST_F(ParserTest, SystemInformationDuringATransferIsNoData)
{
    ScannerMsgRecorder con(kScannerConMsg);
    // 1024 bytes are two units, so the record fed between them falls in the middle of the
    // transfer.
    feed(sysRecord(KIND_SCRATCH, 1024));
    feed(dataUnit(0));
    std::string sys = sysRecord(0, 0, 1, 2);
    SetInt32(reinterpret_cast<unsigned char*>(&sys[0]), 0, TAG_SYS);
    feed(sys);
    EXPECT_EQ(scanner->GetIPSize(), 3);
    // TransferSize is the announced total and not the remainder: it is still 1024 with 512 bytes
    // received, and 0 once the transfer is complete. Had the record been counted as data, the
    // transfer would already have ended here.
    EXPECT_EQ(scanner->TransferSize(), 1024);
    feed(dataUnit(1));
    EXPECT_EQ(scanner->TransferSize(), 0);
    EXPECT_EQ(con.count("UpdateStep"), 1);
    // 0x101 is the fill of dataUnit(1), so the buffer begins with the unit that came after the
    // record and not with the record itself.
    EXPECT_EQ(GetAt<uint16_t>(RecvSysInfoRAM, 0), 0x101);
}

TEST_F(ParserTest, UploadChecksumEchoAndCalibrationMessages)
{
    // The scanner's record reports the checksum of the last calibration upload it received.
    struct Echo {
        int32_t delta;
        const char* message;
        const char* informative;
    } echoes[] = {{0, "succeeded", "succeeded  to upload calibration file"},
                  {1, "failed", "failed  to upload calibration file"}};
    for (const auto& e : echoes) {
        const char payload[] = "gain planes";
        ASSERT_TRUE(scanner->UploadData(KIND_CALIBRATION, payload, sizeof payload));
        const int32_t sum = UploadedCheckSum.load();
        ASSERT_NE(sum, 0);
        // The upload has just set the count that makes the parser drop records. Without this reset
        // the echo fed below would be dropped and no message would appear.
        LockMissingCount = 0;
        std::string r = sysRecord();
        // A delta of 0 echoes the sum that was sent and reports success. A delta of 1 is a
        // mismatch and reports failure. Either way the stored sum is used up, so a later record
        // raises no second message.
        SetAt<int32_t>(reinterpret_cast<unsigned char*>(&r[0]), sysinfo::CAL_CHECKSUM, sum + e.delta);
        feed(r);
        EXPECT_EQ(UploadedCheckSum.load(), 0);
        // Alerts add up over the loop, so the first echo waits for one and the second for two. The
        // index comes from the address of e, which works only while the loop takes e by reference.
        ASSERT_TRUE(pumpUntil([&] { return alerts.shown().size() == size_t(&e - echoes + 1); }, 2000));
        EXPECT_EQ(alerts.shown().back().message, e.message);
        EXPECT_EQ(alerts.shown().back().informative, e.informative);
    }
    // Other kinds keep no checksum; a clear is refused while transferring and sends nothing.
    ASSERT_TRUE(scanner->UploadData(KIND_SYSINFO, "x", 1));
    EXPECT_EQ(UploadedCheckSum.load(), 0);
    scanner->fSetStatus(ssTransferring);
    EXPECT_FALSE(scanner->ClearImages());

    // Static, so that the lambda can use it without a capture. The starting value -1 differs from
    // both true and false, so each wait below needs a real call of the hook.
    static int shown = -1;
    TPipelineHooks hooks;
    hooks.ShowWorking = [](bool show) { shown = show; };
    InstallPipelineHooks(hooks);
    struct Message {
        int value;
        const char* informative; // null: logged only
    } messages[] = {{-36831904, "calibration data does not exist or calibration file size is zero"},
                    {-1, "calibration file size if zero"},
                    {0, nullptr},
                    {-5, nullptr}};
    for (const auto& m : messages) {
        const size_t before = alerts.shown().size();
        SndMessageCon(mcCALIBRATION_ERROR_MESSAGE, m.value);
        // The condition is never true, so this runs the full 20 ms. That gives an unwanted alert
        // time to appear, which a wait for "nothing" could not do otherwise.
        pumpUntil([] { return false; }, 20);
        if (!m.informative) {
            EXPECT_EQ(alerts.shown().size(), before) << m.value;
            continue;
        }
        // The size is checked with ASSERT because back() on an empty list would be undefined.
        ASSERT_EQ(alerts.shown().size(), before + 1) << m.value;
        EXPECT_EQ(alerts.shown().back().message, "check calibration data of scanner");
        EXPECT_EQ(alerts.shown().back().informative, m.informative);
    }
    SndMessageCon(mcCALIBRATION_WAITING_MESSAGE, 1);
    EXPECT_TRUE(pumpUntil([] { return shown == 1; }, 1000));
    SndMessageCon(mcCALIBRATION_WAITING_MESSAGE, 0);
    EXPECT_TRUE(pumpUntil([] { return shown == 0; }, 1000));
}

TEST_F(ParserTest, BadInputIsRefusedOrCounted)
{
    SysLogCapture log;
    // 21 bad units must not give 21 log lines: five report the signature and one reports that the
    // limit is reached.
    for (int i = 0; i < 21; ++i)
        feed(std::string(512, 'x'));
    EXPECT_EQ(log.count("signature is not SoF"), 5);
    EXPECT_EQ(log.count("not signatrue data is full -> need to disconnect"), 1);

    // Beyond the receive buffer: no transfer starts.
    feed(sysRecord(KIND_CALIBRATION, RECEIVE_BUFFER_SIZE + 1));
    EXPECT_EQ(scanner->TransferSize(), 0);
    EXPECT_TRUE(log.contains("refused"));

    // Image sizes outside 1 .. 2216 lines are not handed on.
    struct Case {
        // One unit is less than a line of 6656 bytes, so it holds no full line. 2217 lines are one
        // more than the largest image.
        int32_t size;
    } cases[] = {{512}, {2217 * IMAGE_LINE_BYTES}};
    for (const auto& c : cases) {
        feed(sysRecord(KIND_IMAGE, c.size));
        // The size is rounded up to whole units, so the transfer runs to its end and the refusal
        // is that of the finished image, not of a missing remainder.
        sendData((c.size + 511) / 512, false);
        EXPECT_EQ(scanner->TransferSize(), 0) << c.size;
        EXPECT_EQ(gImage.calls, 0) << c.size;
    }
    EXPECT_EQ(log.count("image of"), 2);

    // An upload of a file that is not there.
    EXPECT_FALSE(scanner->UploadData(KIND_CALIBRATION, file("missing.dat").c_str()));
    // The first alert of this test: the bad units and refused sizes above are only logged.
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].informative, "can't find file");

    // A completed image without a callback.
    OnImage = nullptr;
    feed(sysRecord(KIND_IMAGE, IMAGE_LINE_BYTES));
    sendData(IMAGE_LINE_BYTES / 512, false);
    EXPECT_TRUE(log.contains("OnImage or tempPacketRawImage is NULL"));
}

TEST_F(ScannerTest, WatchdogLimitComesFromTheIniWithAFloor)
{
    // A limit of 5 is raised to 30, 60 is kept, and a missing line gives 30. The value in use is
    // also written back, so the file and the running session agree.
    struct Case {
        const char* line;
        int used;
        const char* written;
    } cases[] = {{"TIMEOUT = 5", 30, "30"}, {"TIMEOUT = 60", 60, "60"}, {"", 30, "30"}};
    for (const auto& c : cases) {
        make("AUTO", c.line);
        EXPECT_EQ(scanner->WatchdogLimit(), c.used) << c.line;
        char value[16] = {};
        IniReadString(L"SCANNER", L"TIMEOUT", L"", L"caskor.ini", value, sizeof value);
        EXPECT_STREQ(value, c.written) << c.line;
        // The old scanner is gone before the next make() writes a new ini and creates another one.
        scanner.reset();
    }
}

// The calibration check after a greeting: the hook's calls.
int gSyncCalls = 0;
bool recordSync(bool check, bool force)
{
    // Only a call that asks for a check without force is counted, so a forced one would show up as
    // a missing call.
    gSyncCalls += check && !force;
    return false;
}

TEST_F(ScannerTest, GreetingChecksTheCalibrationUnlessDemoOrSkipped)
{
    struct Case {
        const char* nickname;
        const char* ini;
        int syncCalls;
        bool demo;
    } cases[] = {{"sim", "", 1, false}, {"_exdemo_", "", 0, true}, {"sim", "SKIPCHECKCALIBRATION = 1", 0, false}};
    TPipelineHooks hooks;
    hooks.SyncCalibrationData = recordSync;
    InstallPipelineHooks(hooks);
    for (const auto& c : cases) {
        // Both values outlive the scanner. Clearing them for each case keeps the result of one
        // case from passing for that of the next.
        gSyncCalls = 0;
        bFirstCheckCalibration = false;
        make("AUTO", c.ini);
        scanner->fSetConnectionType(ct1to1);
        // Marks a greeting as sent, so that the record fed below is taken as its reply although no
        // device is connected.
        scanner->Net()->SetGreetingFlag();
        std::string reply = sysRecord();
        std::memcpy(&reply[sysinfo::NICKNAME], c.nickname, std::strlen(c.nickname));
        feed(reply);
        EXPECT_EQ(scanner->fGetStatus(), ssConnected) << c.nickname << c.ini;
        EXPECT_EQ(gSyncCalls, c.syncCalls) << c.nickname << c.ini;
        EXPECT_EQ(bFirstCheckCalibration.load(), c.syncCalls == 1) << c.nickname << c.ini;
        // Demo mode follows from the nickname in the record: the first two cases differ in nothing
        // else.
        EXPECT_EQ(scanner->IsDemo(), c.demo) << c.nickname << c.ini;
        scanner.reset();
    }
}

// ---- against the simulated scanner

// Written on the receive thread; runs is counted last, so the rest is read after it.
struct PipelineSeen {
    std::string folder, model, make;
    int width = 0, height = 0, ticks = 0, resolution = 0, sizeIP = -2;
    std::atomic<int> runs{0};
    // The fields are reset one by one because the atomic member makes the struct impossible to
    // assign, unlike gImage.
    void reset()
    {
        folder = model = make = "";
        width = height = ticks = resolution = 0;
        // -2 is a value no test expects, so it shows that LoadRawImage was not called. 0 would not
        // do, since it is a real result.
        sizeIP = -2;
        runs = 0;
    }
};
PipelineSeen gPipe;

TPipelineHooks recordingPipeline()
{
    TPipelineHooks h;
    h.SetPath = [](const char* folder) { gPipe.folder = folder; };
    // Only the numbers are kept. The pixels belong to the caller and are not touched here.
    h.LoadRawImage = [](uint16_t*, int w, int ht, int ticks, int res, int sizeIP) {
        gPipe.width = w;
        gPipe.height = ht;
        gPipe.ticks = ticks;
        gPipe.resolution = res;
        gPipe.sizeIP = sizeIP;
    };
    h.SetRawTexts = [](const char* model, const char* make) {
        gPipe.model = model;
        gPipe.make = make;
    };
    h.Run = [] { ++gPipe.runs; };
    h.SyncCalibrationData = recordSync;
    return h;
}

TEST_F(ScannerTest, ManualConnectionGreetsPollsAndHandsOverAnImage)
{
    gPipe.reset();
    gSyncCalls = 0;
    InstallPipelineHooks(recordingPipeline());
    sim.setPlateTag(0x55AA);
    sim.setRecordInt32(sysinfo::PMT_GAIN, 700);
    sim.setRecordInt32(sysinfo::ADC_OFFSET, 20737);
    make("MANUAL", "SCANMODE = SAFE");
    ScannerMsgRecorder msgs;
    // A host that reads the session's tag when told connected gets it.
    std::atomic<int64_t> uidWhenConnected{-1};
    const auto token = plat::NotificationCenter::defaultCenter().addObserver(
        kScannerMsg, [&](const std::string&, const plat::UserInfo& info) {
            const auto it = info.find("ScannerStatus");
            if (it != info.end() && std::holds_alternative<int64_t>(it->second) &&
                std::get<int64_t>(it->second) == ssConnected && uidWhenConnected == -1)
                uidWhenConnected = scanner->GetScannerUID();
        });
    connect();
    // The observer holds references to locals of this test and must be gone before they are.
    plat::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(uidWhenConnected, 0x55AA);
    EXPECT_EQ(scanner->fGetConnectionType(), ct1to1);
    EXPECT_EQ(scanner->Identity(), "CK11-130400-000000");
    EXPECT_EQ(scanner->GetScannerUID(), 0x55AA);
    EXPECT_EQ(gSyncCalls, 1);
    // Safe scan mode at the greeting: register 263 = 1.
    ASSERT_TRUE(sim.waitFor(ScannerSim::TCP, TAG_SeT, 1, 2000));
    for (const auto& p : sim.received()) {
        if (p.tag == TAG_SeT) {
            EXPECT_EQ(GetInt32(p.bytes.data(), 1), REG_SAFE_SCAN);
            EXPECT_EQ(GetInt32(p.bytes.data(), 2), 1);
        }
    }
    // The system information is polled every second.
    EXPECT_TRUE(pumpUntil([&] { return polls() >= 2; }, 3500));

    // The image list lands in the scanner list's index buffer.
    ASSERT_TRUE(scanner->RequestImageList());
    ASSERT_TRUE(pumpUntil([&] { return scanner->ListState() == 2; }, 3000));
    {
        // The receive side fills the list, so it is read under its mutex. The block ends the lock
        // before the test waits again.
        std::lock_guard<std::mutex> lock(ScannerInfoMutex);
        const auto* index = reinterpret_cast<const IMAGE_INDEX_ENTRY*>(ScannerInfoList[0].index);
        EXPECT_EQ(index[0].number, 0);
        EXPECT_EQ(index[99].number, 99);
        EXPECT_STREQ(ScannerInfoList[0].name, "sim");
        EXPECT_EQ(ScannerInfoList[0].plateTag, 0x55AA);
    }

    // A stored image: received, tagged, handed to the pipeline; the session stays.
    ASSERT_TRUE(scanner->DownloadData(KIND_IMAGE, 0));
    ASSERT_TRUE(pumpUntil([&] { return gPipe.runs == 1; }, 5000));
    EXPECT_EQ(gPipe.folder, dir().string() + "/CK11-130400-000000");
    EXPECT_EQ(gPipe.width, 3328);
    EXPECT_EQ(gPipe.height, 387);
    EXPECT_EQ(gPipe.ticks, 40);
    EXPECT_EQ(gPipe.resolution, 35);
    EXPECT_EQ(gPipe.sizeIP, 0);
    // The gain appears in the text as set above, while the offset register value 20737 appears as
    // -1.
    EXPECT_EQ(gPipe.model, "gain 700 offset -1");
    // The literal is split because a hex escape takes every hex digit that follows: "\xA1C" would
    // be read as one character that is out of range.
    EXPECT_EQ(gPipe.make, "Quintar Temp M 0.0/F 0.0/L 0.0 \xA1" "C");
    EXPECT_TRUE(pumpUntil([&] { return msgs.count("ScannerNotify") > 0 && posted(msgs, "ScannerNotify").back() == snPreprocessed; }, 1000));
    EXPECT_EQ(scanner->fGetStatus(), ssConnected);
    EXPECT_EQ(sim.count(ScannerSim::TCP, TAG_SoS), 0);
}

TEST_F(ScannerTest, RawTagAndCalibrationFolderOfTheImageHandOver)
{
    gPipe.reset();
    InstallPipelineHooks(recordingPipeline());
    make();
    char udi[51] = {};
    // The expected folder of the last case is computed with the library's own function, so the
    // test checks which name is chosen and not how it is built.
    GetPN_UDI(udi, "CK11-13HE00-000000", 0);
    TPacketRawImage& image = scanner->RawPacket();
    struct Case {
        const char* identity;   // in the image header
        const char* partNumber; // in the system information
        std::string folderName; // "": the working folder
    } cases[] = {
        {"CK11-130400-000000", "CK11-00CH00-100200", "CK11-130400-000000"}, // a valid tag names it
        {"CK11-1/../a-/../x", "CK11-130400-000000", ""},                     // valid, but leaves the folder
        {"", "CK11-00CH00-100200", ""},                                       // the default part number
        {"", "CK11-130400-000000", "CK11-130400-000000"},                     // the record's part number
        {"", "CK11-13HE00-000000", udi},                                      // its UDI, brackets and all
    };
    for (const auto& c : cases) {
        std::memset(image.header, 0, sizeof image.header);
        // Word 0 is the width and word 1 the height. A width of 0 is replaced by 3328, while the
        // height of 3 is taken as it is.
        SetInt32(image.header, 0, 0); // out of range: 3328
        SetInt32(image.header, 1, 3);
        std::strcpy(reinterpret_cast<char*>(image.header + 16), c.identity);
        // Each pixel holds its line number, so a pixel moved from another line is easy to
        // recognise.
        for (int i = 0; i < 3 * IMAGE_WIDTH; ++i)
            image.pixels[i] = static_cast<uint16_t>(i / IMAGE_WIDTH);
        {
            // The block frees the mutex before ReceiveImage runs. It is not recursive, so taking
            // it again on this thread would hang.
            std::lock_guard<std::mutex> lock(SysInfoMutex);
            std::memset(SysInfoRAM + sysinfo::PART_NUMBER, 0, sysinfo::PART_NUMBER_LEN);
            std::strcpy(reinterpret_cast<char*>(SysInfoRAM + sysinfo::PART_NUMBER), c.partNumber);
        }
        ReceiveImage(&image);
        EXPECT_EQ(gPipe.folder, dir().string() + "/" + c.folderName) << c.identity << " " << c.partNumber;
        EXPECT_EQ(gPipe.width, 3328);
        EXPECT_EQ(gPipe.height, 3);
        EXPECT_EQ(gPipe.ticks, 40);
        EXPECT_EQ(gPipe.resolution, 35);
        // The tag in the last 56 bytes; words 2 to 5 pulled up from the next line.
        RAW_TAG tag{};
        ASSERT_TRUE(GetRawTag(&tag, image.pixels.get(), 3328, 3)) << c.identity;
        // The tag carries the identity from the header unchanged, even where that text was not
        // used for the folder.
        EXPECT_STREQ(tag.text, c.identity);
        EXPECT_EQ(image.pixels[2], 1);
        EXPECT_EQ(image.pixels[IMAGE_WIDTH + 5], 2);
        EXPECT_EQ(image.pixels[6], 0);
    }
}

// The lost scanner is sought again at its address, which must not be 127.0.0.1 (the transport's
// "no peer"): the SDK knows the simulator by a made-up one.
TEST_F(ScannerTest, SilentScannerIsDeclaredLostAndReconnected)
{
    // Ticks of 50 ms: the countdown (2.5 s) leaves room for a session to open (about 0.7 s).
    caskor::seam::setTimeScale(0.05);
    // A failed ASSERT inside a helper ends only the helper. This wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(placeSimAt("192.0.2.10"));
    make("MANUAL", "TIMEOUT = 5");
    connect();
    const std::string identity = scanner->Identity();
    ScannerMsgRecorder msgs;
    SysLogCapture log;
    sim.setSilent(true);
    // 30 watchdog ticks.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("MissingCount out"); }, 5000));
    ASSERT_TRUE(pumpUntil([&] { return log.contains("reconnect Ethernet connection mode"); }, 3000));
    EXPECT_TRUE(log.contains("LAN connected but connection may be lost"));
    EXPECT_TRUE(log.contains("ethernet connection lost or device freezing:192.0.2.10"));
    EXPECT_TRUE(log.contains("Status : Disconnected"));
    EXPECT_EQ(posted(msgs, "ScannerNotify").front(), snProgressing);

    // Attempts go to the lost host until it answers; then polling resumes.
    const int reservations = sim.count(ScannerSim::UDP, TAG_RsS);
    sim.setSilent(false);
    ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 5000));
    EXPECT_GT(sim.count(ScannerSim::UDP, TAG_RsS), reservations);
    for (const auto& p : sim.received()) {
        if (p.tag == TAG_RsS) {
            EXPECT_EQ(p.from, "127.0.0.1");
        }
    }
    EXPECT_EQ(scanner->LostHost(), "");
    EXPECT_EQ(scanner->Identity(), identity);
    // Polling resumes although a poll of the silent time was never answered (ticks of 50 ms).
    const int before = polls();
    // Eight polls at 50 ms take about 0.4 seconds. A session still waiting for the unanswered poll
    // would send none.
    EXPECT_TRUE(pumpUntil([&] { return polls() >= before + 8; }, 3000));
    EXPECT_TRUE(alerts.shown().empty());
}

// A lost session with no address to seek: closed by the scanner (the session host becomes
// 0.0.0.0), or a silent scanner on 127.0.0.1 (the transport's "no peer").
struct LostWithoutPeer {
    const char* name;
    bool closed;
    const char* host;
};
// GoogleTest finds this by the argument's type and prints the name in place of the raw bytes of
// the row.
void PrintTo(const LostWithoutPeer& row, std::ostream* os)
{
    *os << row.name;
}
class LostWithoutPeerTest : public ScannerTest, public testing::WithParamInterface<LostWithoutPeer> {};

TEST_P(LostWithoutPeerTest, CountsDownWithoutAttemptsAndTellsTheUser)
{
    alerts.expect("Connection is closed");
    make();
    connect();
    // Taken after connect(), which makes reservations of its own. The number must then stay the
    // same until the user is told.
    const int reservations = sim.count(ScannerSim::UDP, TAG_RsS);
    SysLogCapture log;
    if (GetParam().closed)
        sim.closeTcp();
    else
        sim.setSilent(true); // it still records what comes
    ASSERT_TRUE(pumpUntil([&] { return !alerts.shown().empty(); }, 8000));
    EXPECT_TRUE(log.contains(std::string("ethernet connection lost or device freezing:") + GetParam().host));
    EXPECT_FALSE(log.contains("reconnect Ethernet connection mode"));
    EXPECT_EQ(sim.count(ScannerSim::UDP, TAG_RsS), reservations);
    EXPECT_TRUE(alerts.mismatches().empty());
    EXPECT_EQ(alerts.shown()[0].informative,
              "Your hardware is not responding. \nPlease check the power and cable connections and restart the software.");
    EXPECT_EQ(scanner->fGetStatus(), ssNone);
}

// The row's name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(ScannerTest, LostWithoutPeerTest,
                         testing::Values(LostWithoutPeer{"ClosedSession", true, "0.0.0.0"},
                                         LostWithoutPeer{"SilentScannerOnLoopback", false, "127.0.0.1"}),
                         [](const testing::TestParamInfo<LostWithoutPeer>& info) { return std::string(info.param.name); });

TEST_F(ScannerTest, DestructionEndsTheReconnectionAtOnce)
{
    make();
    connect();
    sim.setSilent(true);
    // Set only after connect(), so the session opens before time runs a hundred times faster and
    // the loss is noticed quickly.
    caskor::seam::setTimeScale(0.01);
    SysLogCapture log;
    ASSERT_TRUE(pumpUntil([&] { return log.contains("SonarRunThread"); }, 5000));
    caskor::seam::setTimeScale(5.0); // the reconnection now waits in steps of five seconds
    const auto t0 = std::chrono::steady_clock::now();
    scanner.reset();
    // The limit is half of one five-second step, so the destructor has to wake the waiting thread
    // and cannot just sit out the step.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
}

TEST_F(ScannerTest, UsbScannerIsTriedFirstAndGreeted)
{
    // The socket is open before the variable names it and before OpenScanner looks for a device,
    // so the first try finds it.
    ASSERT_TRUE(sim.startUsb(file("usb.sock")));
    ::setenv("PLAT_USB_LOOP", file("usb.sock").c_str(), 1);
    make("AUTO", "SKIPCHECKCALIBRATION = 1");
    ASSERT_TRUE(scanner->OpenScanner(ctNone));
    EXPECT_EQ(scanner->fGetConnectionType(), ctUSB);
    ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 3000));
    // No packet on the network side shows that USB came first and was not a second choice after a
    // failed search.
    EXPECT_EQ(sim.count(ScannerSim::UDP, TAG_RsS) + sim.count(ScannerSim::UDP, TAG_SdS), 0);
    // Register writes go on the bulk pipe; the patient switch followed the greeting.
    EXPECT_TRUE(sim.waitFor(ScannerSim::USB, TAG_SeT, 1, 2000));
    EXPECT_TRUE(sim.waitFor(ScannerSim::USB, TAG_SwS, 1, 2000));
    // Already open: nothing more.
    EXPECT_TRUE(scanner->OpenScanner(ctNone));
    scanner->CloseScanner();
    EXPECT_EQ(scanner->fGetStatus(), ssDisconnected);
    EXPECT_EQ(scanner->Identity(), "");
}

} // namespace
