/*
 * Drives a firmware upgrade session from connection to final status against simulated control
 * boxes. An Upgrader starts connecting when it is constructed and works in the background, so the
 * tests poll getDeviceStatus, whose word holds the state times 256 plus a percentage. State 1 is
 * connecting and leads to 7 (ready) or 8 (failed); uploadFile is accepted in 7 and moves to 9,
 * which ends in 15 (done) or 16 (failed). The return value of getDeviceStatus carries the error
 * code behind a failed state. The fake bus must be installed, and any simulated box plugged in,
 * before the Upgrader is created.
 */
#include "session/vhc/upgrader.h"

#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/fakeUsbBus.h"
#include "controlbox/firmwareBoxUsb.h"
#include "platform/usb/serialModemFinder.h"
#include "vhc/vhcFixture.h"
#include "vhc/vhcSleepTestSeam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace vexil::session::vhc {
namespace {

using sim::FakeUsbBus;
using sim::FirmwareBoxUsb;
using test::steadyMs;

class UpgraderTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first; each test then gets an empty bus of its own, so no box from
        // an earlier test can be found.
        VhcTest::SetUp();
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
    }

    // Polls until the state leaves from (bounded); the last status word.
    static short waitWhile(Upgrader& up, int from, int ms = 5000)
    {
        // On a timeout the last word is returned as it is, still showing the state that was waited
        // on, so the caller's comparison fails instead of the test hanging.
        const long long end = steadyMs() + ms;
        short word = 0;
        for (;;) {
            up.getDeviceStatus(&word);
            if (word / 256 != from || steadyMs() > end)
                return word;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string writeFile(const std::string& name, const std::string& content)
    {
        // The temporary stream is closed before the path is returned, so the content is complete
        // on disk when an upload opens it.
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::wstring getS(Upgrader& up, int tag, int count, short& rc)
    {
        std::wstring buf(static_cast<std::size_t>(count), L'#');
        // Writes into a buffer of exactly count characters, so count includes the terminator. The
        // '#' filler shows when nothing was written.
        rc = up.getS(tag, &buf[0], count);
        return std::wstring(buf.c_str());
    }

    std::shared_ptr<FakeUsbBus> bus;
};

TEST_F(UpgraderTest, UploadsRestartsAndReportsTheNewVersion)
{
    // Declared before the Upgrader and thus destroyed after it: the box is still there while the
    // session shuts down.
    FirmwareBoxUsb box(*bus, "2.6.4");
    box.setVersionAfterUpload("2.7.0");
    std::string fw(3000, '\0');
    // As 13 is odd, the pattern runs through all 256 byte values, including null and carriage
    // return, so firmware handled as text would not arrive unchanged.
    for (std::size_t i = 0; i < fw.size(); ++i)
        fw[i] = static_cast<char>(i * 13);
    const std::string path = writeFile("fw.bin", fw);

    Upgrader up("", "");
    EXPECT_EQ(waitWhile(up, 1), 7 * 256);
    short rc = 0;
    EXPECT_EQ(getS(up, 120, 16, rc), L"2.6.4");
    EXPECT_EQ(rc, 1);

    ASSERT_EQ(up.uploadFile(path.c_str(), 0), 1);
    short word = 0;
    EXPECT_EQ(up.getDeviceStatus(&word), 1);
    EXPECT_EQ(word / 256, 9) << "uploading as soon as the call returns";
    word = waitWhile(up, 9);
    // State 15 at 100 percent. The word stays at state 9 through the transfer and the restart, so
    // a single wait covers both.
    EXPECT_EQ(word, 15 * 256 + 100);
    EXPECT_EQ(up.getDeviceStatus(nullptr), 1);
    EXPECT_EQ(box.firmware(), fw);
    // 3000 bytes make two full blocks of 1024 and a rest of 952.
    EXPECT_EQ(box.blocks(), (std::vector<std::size_t>{1024, 1024, 952}));
    EXPECT_EQ(getS(up, 120, 16, rc), L"2.7.0");

    const std::wstring log = getS(up, 50201, 4096, rc);
    EXPECT_EQ(rc, 1);
    for (const wchar_t* line : {L"+ Connected to USB controlbox (which is currently running sw >= 2.6.3)\n",
                                L"+ Waiting for control box to reboot...\n",
                                L"+ Upgrade OK, new control box sw-version: 2.7.0\n"})
        EXPECT_NE(log.find(line), std::wstring::npos) << line;
    EXPECT_EQ(getS(up, 50201, 4096, rc), L"") << "the log is taken";
    EXPECT_EQ(up.unselectDev(), 1);
}

TEST_F(UpgraderTest, ProgressWordsOfTheTransferAndTheRestart)
{
    // The transfer reaches 1.2 / 11.2 of the whole: 11 %.
    Upgrader up("", "");
    // The connection attempt changes the status too, so it must be over before the percentages are
    // read. No box is plugged in, and the percentage can still be set.
    waitWhile(up, 1);
    up.setUploadProgress(1.0);
    short word = 0;
    up.getDeviceStatus(&word);
    EXPECT_EQ(word % 256, 11);
    // Percent is fraction * 1.2 / 11.2 * 100, rounded and held within 0 to 100. A fraction of 1.0
    // gives 10.7, hence 11 above; 20.0 would give 214 and is cut to 100, and -1.0 is raised to 0.
    const struct {
        double fraction;
        int percent;
    } cases[] = {{0.0, 0}, {0.5 * 11.2 / 1.2, 50}, {-1.0, 0}, {20.0, 100}};
    for (const auto& c : cases) {
        up.setUploadProgress(c.fraction);
        up.getDeviceStatus(&word);
        EXPECT_EQ(word % 256, c.percent) << c.fraction;
    }
}

TEST_F(UpgraderTest, ConnectionFailures)
{
    {
        Upgrader up("no-colon", "");
        short word = 0;
        // The malformed address is rejected in the constructor, so the failure can be read without
        // waiting. 2048 is 8 * 256, state 8 with no progress.
        EXPECT_EQ(up.getDeviceStatus(&word), 39);
        EXPECT_EQ(word, 2048);
        short rc = 0;
        EXPECT_EQ(getS(up, 50201, 100, rc), L"+ ERROR: Invalid ethernet ip address: no-colon\n");
        // Outside state 7 an upload is refused with 19, and the status word remains unchanged.
        EXPECT_EQ(up.uploadFile("x", 0), 19);
        up.getDeviceStatus(&word);
        EXPECT_EQ(word, 2048);
        getS(up, 120, 10, rc);
        EXPECT_EQ(rc, 36) << "no box";
    }
    {
        // A valid address is kept but the box is always reached over USB: none here.
        Upgrader up("127.0.0.1:5000", "");
        EXPECT_EQ(waitWhile(up, 1), 2048);
        EXPECT_EQ(up.getDeviceStatus(nullptr), 601);
        EXPECT_TRUE(cap->contains("Failed to connect USB control box, err: 601: VEXIL_SENSOR_NOT_PRESENT."));
    }
    {
        FirmwareBoxUsb box(*bus, "2.6.4");
        // Adds the ids of an older box beside the current one. With both present the choice is
        // ambiguous, and the connection fails with 604 instead of picking one.
        bus->plug(0x1E3B, 0x0D94);
        Upgrader up("", "");
        EXPECT_EQ(waitWhile(up, 1), 2048);
        EXPECT_EQ(up.getDeviceStatus(nullptr), 604);
    }
}

TEST_F(UpgraderTest, FileFailuresEndInState16)
{
    FirmwareBoxUsb box(*bus, "2.6.4");
    const struct {
        std::string path;
        short code;
        const char* log;
    } cases[] = {
        {writeFile("empty.bin", ""), 213, "Given input file is empty."},
        {file("missing.bin"), 212, "Failed to open file: "},
    };
    for (const auto& c : cases) {
        Upgrader up("", "");
        ASSERT_EQ(waitWhile(up, 1), 7 * 256);
        // The call reports 1 even for a missing or empty file. The file is judged in the
        // background, and its error shows up later in the status.
        ASSERT_EQ(up.uploadFile(c.path.c_str(), 0), 1);
        short word = 0;
        EXPECT_EQ(waitWhile(up, 9), 16 * 256);
        EXPECT_EQ(up.getDeviceStatus(&word), c.code);
        EXPECT_EQ(up.uploadFile(c.path.c_str(), 0), 19) << "a second upload needs a new session";
        EXPECT_TRUE(cap->contains(c.log));
    }
    EXPECT_TRUE(box.firmware().empty());
}

TEST_F(UpgraderTest, RefusedUploadAndMissingVersionFail)
{
    {
        FirmwareBoxUsb box(*bus, "2.6.4");
        box.refuseUpload();
        Upgrader up("", "");
        waitWhile(up, 1);
        ASSERT_EQ(up.uploadFile(writeFile("fw.bin", "abc").c_str(), 0), 1);
        EXPECT_EQ(waitWhile(up, 9), 16 * 256);
        // A refusal before any data is sent gives 712. The failures below, where the transfer or
        // the restart goes wrong, give 708.
        EXPECT_EQ(up.getDeviceStatus(nullptr), 712);
        box.device().unplug();
    }
    {
        // Every byte sent, but the box never confirms the end.
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
        FirmwareBoxUsb box(*bus, "2.6.4");
        // The offset 3 is right for the three bytes of "abc", but a plain block acknowledgement
        // does not count as the confirmation that ends an upload.
        box.replaceAck(0, "ACK-BLK 3\r");
        Upgrader up("", "");
        waitWhile(up, 1);
        ASSERT_EQ(up.uploadFile(writeFile("fw.bin", "abc").c_str(), 0), 1);
        EXPECT_EQ(waitWhile(up, 9) / 256, 16);
        EXPECT_EQ(up.getDeviceStatus(nullptr), 708);
        EXPECT_TRUE(cap->contains("Control box did not confirm the end of the upload."));
        box.device().unplug();
    }
    {
        // The box acknowledges the first block at another offset: the upload stops there.
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
        FirmwareBoxUsb box(*bus, "2.6.4");
        box.replaceAck(0, "ACK-BLK 1000\r");
        Upgrader up("", "");
        waitWhile(up, 1);
        // 2000 bytes need two blocks. The first should be acknowledged at 1024, so the 1000 given
        // above stops the upload before the second is sent.
        ASSERT_EQ(up.uploadFile(writeFile("fw.bin", std::string(2000, 'f')).c_str(), 0), 1);
        EXPECT_EQ(waitWhile(up, 9) / 256, 16);
        EXPECT_EQ(up.getDeviceStatus(nullptr), 708);
        EXPECT_TRUE(cap->contains("Unexpected offset from control box: 1000 != 1024. rx: 'ACK-BLK 1000'Aborting upload."));
        EXPECT_EQ(box.blocks(), (std::vector<std::size_t>{1024}));
        box.device().unplug();
    }
    {
        // After the restart the box answers the version query with something else only.
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
        FirmwareBoxUsb box(*bus, "2.6.4");
        Upgrader up("", "");
        waitWhile(up, 1);
        // Queued only after the connection is up, so that none of these replies can be used up
        // before the restart.
        for (int i = 0; i < 5; ++i)
            box.pushVersionReply("STS-GET 1\r");
        ASSERT_EQ(up.uploadFile(writeFile("fw.bin", "abc").c_str(), 0), 1);
        // The percentage is already 100 here: the transfer and the restart wait are over, and only
        // the version check fails.
        EXPECT_EQ(waitWhile(up, 9), 16 * 256 + 100);
        EXPECT_EQ(up.getDeviceStatus(nullptr), 708);
        EXPECT_TRUE(cap->contains("Failed to get control box sw version after reboot."));
    }
}

TEST_F(UpgraderTest, BoxNotBackAfterTheRestart)
{
    FirmwareBoxUsb box(*bus, "2.6.4");
    Upgrader up("", "");
    waitWhile(up, 1);
    // The box goes away once the restart wait has begun.
    ASSERT_EQ(up.uploadFile(writeFile("fw.bin", "abc").c_str(), 0), 1);
    const long long end = steadyMs() + 5000;
    short word = 0;
    // The transfer accounts for at most 11 percent, so 12 or more means that the restart wait is
    // running. The loop also ends on an error code or after five seconds.
    while (up.getDeviceStatus(&word) == 1 && word < 9 * 256 + 12 && steadyMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(box.uploaded());
    box.device().unplug();
    EXPECT_EQ(waitWhile(up, 9), 16 * 256 + 100);
    EXPECT_EQ(up.getDeviceStatus(nullptr), 601);
    EXPECT_TRUE(cap->contains("Failed to reconnect to control box after upload."));
}

// A box running older software shows only its modem ids: the upgrader falls back to the modem link
// and sends the firmware as one frame without acknowledgements.
TEST_F(UpgraderTest, OlderBoxOverItsModemDevice)
{
    bus->plug(0x1E3B, 0x0D94);
    sim::ControlBoxSim boxSim;
    boxSim.setVersion("2.6.1");
    // The stated length of 12 is just the head itself, the 8 characters of "UPD_SWV " and 4
    // digits, so this reply carries no value.
    boxSim.setReply("UPD_SWV", sim::ControlBoxSim::Reply::raw("UPD_SWV 0012"));
    sim::ControlBoxPty pty(boxSim);
    ASSERT_TRUE(pty.plug());
    const std::string modem = file("cu.usbmodemT1");
    ASSERT_TRUE(pty.linkAs(modem));
    // The finder is given the linked path as its one candidate, which keeps real modem devices of
    // the machine out of the test.
    usb::seam::setSerialModemFinder(std::make_shared<usb::SerialModemFinder>(
        std::vector<std::string>{modem}, usb::SerialModemFinder::Rule::USBMODEM));

    Upgrader up("", "");
    ASSERT_EQ(waitWhile(up, 1), 7 * 256);
    short rc = 0;
    // The leading blank belongs to the value, since everything behind the reply's head is taken as
    // it stands.
    EXPECT_EQ(getS(up, 120, 16, rc), L" 2.6.1");
    EXPECT_TRUE(cap->contains("Found USB controlbox (which is currently running sw < 2.6.3)"));
    const std::string fw(1500, 'f');
    // Changed after the connection and before the upload, so the version query after the restart
    // sees the new number.
    boxSim.setVersion("2.6.3");
    ASSERT_EQ(up.uploadFile(writeFile("fw.bin", fw).c_str(), 0), 1);
    EXPECT_EQ(waitWhile(up, 9), 15 * 256 + 100);
    EXPECT_EQ(getS(up, 120, 16, rc), L" 2.6.3");
    const std::vector<std::string> cmds = boxSim.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "UPD_SWV"), cmds.end());
}

TEST_F(UpgraderTest, LogIsTakenOnlyWhenItFits)
{
    Upgrader up("0123456789abcdefghijk", ""); // one log line of 59 characters
    short rc = 0;
    // Ten places hold nine characters and the terminator. Code 35 reports the cut, and the log is
    // kept for another try.
    EXPECT_EQ(getS(up, 50201, 10, rc), L"+ ERROR: ");
    EXPECT_EQ(rc, 35);
    const std::wstring all = L"+ ERROR: Invalid ethernet ip address: 0123456789abcdefghijk\n";
    // With its newline the log has 60 characters. A buffer of 60 lacks room for the terminator and
    // gets 59 of them with code 35; 61 is enough, and that call empties the log.
    EXPECT_EQ(getS(up, 50201, static_cast<int>(all.size()), rc), all.substr(0, all.size() - 1));
    EXPECT_EQ(rc, 35);
    EXPECT_EQ(getS(up, 50201, static_cast<int>(all.size()) + 1, rc), all);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(getS(up, 50201, 10, rc), L"");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(up.getS(50201, nullptr, 10), 116);
    getS(up, 77, 10, rc);
    EXPECT_EQ(rc, 36);
}

TEST_F(UpgraderTest, UnselectEndsTheRestartWaitAtOnce)
{
    // Waits must run at their real length here. If they were shortened, the restart wait could end
    // by itself and the time measured below would prove nothing.
    vexil::vhc::seam::setTimeScale(1.0);
    FirmwareBoxUsb box(*bus, "2.6.4");
    Upgrader up("", "");
    ASSERT_EQ(waitWhile(up, 1), 7 * 256);
    ASSERT_EQ(up.uploadFile(writeFile("fw.bin", std::string(2000, 'x')).c_str(), 0), 1);
    const long long end = steadyMs() + 5000;
    while (!box.uploaded() && steadyMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(box.uploaded());
    // Gives the session a moment to go from the last block into the restart wait, which is what
    // the call below has to interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long long t0 = steadyMs();
    EXPECT_EQ(up.unselectDev(), 1);
    EXPECT_LT(steadyMs() - t0, 100);
    short word = 0;
    // The outcome is already in place when unselectDev returns, so no polling is needed.
    EXPECT_EQ(up.getDeviceStatus(&word), 708);
    EXPECT_EQ(word / 256, 16);
    EXPECT_TRUE(cap->contains("Upgrade stopped while the control box restarts."));
}

TEST_F(UpgraderTest, UnselectEndsTheConnectionAttemptsAtOnce)
{
    // Only the older box's ids and no modem device: the modem link retries every 500 ms.
    vexil::vhc::seam::setTimeScale(1.0);
    usb::seam::setSerialModemFinder(std::make_shared<usb::SerialModemFinder>(
        std::vector<std::string>{}, usb::SerialModemFinder::Rule::USBMODEM));
    bus->plug(0x1E3B, 0x0D94);
    Upgrader up("", "");
    // Long enough for the first attempt to fail and short enough to land inside the 500 ms pause
    // before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long long t0 = steadyMs();
    EXPECT_EQ(up.unselectDev(), 1);
    EXPECT_LT(steadyMs() - t0, 100);
    short word = 0;
    up.getDeviceStatus(&word);
    EXPECT_EQ(word / 256, 8);
}

} // namespace
} // namespace vexil::session::vhc
