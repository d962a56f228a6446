// The older unit's panoramic head as a host drives it through the C interface, against the simulated
// unit on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/errcodes.h"
#include "lanvik/lanvikSim.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "legacy/vhdev/VhLanvikZyrex2ethTestSeam.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"
#include "legacy/vhdev/LanvikTest.h"

namespace {

using vexil::sim::LanvikSim;
using Clock = std::chrono::steady_clock;
using U16 = unsigned short;

using vexil::test::msSince;

// The picture is W columns wide and H rows high. H is four blocks of 264 samples (4 * 264 = 1056),
// which is how expectedRaw() walks a column.
constexpr int W = 2424;
constexpr int H = 1056;

// Gives the tests a simulated unit, a data root of their own and short link timings. A test queues
// its streams and replies on s, calls startUnit(), then drives the C interface and reads back from
// s what the unit received. Counts on s run over the whole test, so a second connection shows as
// 2, not 1.
class LanvikHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        // The base class goes first and the timings are set before a test selects a device. With
        // keepAliveMs at 40, an idle test sees several keep-alive lines within a fraction of a
        // second.
        DataRootTest::SetUp();
        vexil::vhdev::WendaTiming t;
        t.replyLimitMs = 3000;
        t.connectLimitMs = 2000;
        vexil::vhdev::seam::setWendaTiming(t);
        vexil::vhdev::LanvikTiming l;
        l.keepAliveMs = 40;
        l.flushUs = 20000;
        vexil::vhdev::seam::setLanvikTiming(l);
    }
    void TearDown() override
    {
        DataRootTest::TearDown();
        // The timings are process-wide, so they go back to their defaults here; a test that raised
        // a limit would otherwise pass it on to the next one.
        vexil::vhdev::seam::resetWendaTiming();
        vexil::vhdev::seam::resetLanvikTiming();
        vexil::CVhDevice::InitStatic();
        s.stop();
        // Read after the stop, so that the check covers the whole run. A complaint of the
        // simulator fails the test even when the host's own checks passed.
        EXPECT_EQ(s.errors(), "");
    }
    void startUnit()
    {
        // The port is known once the simulator has started, so the start comes before the file is
        // written. The host finds the unit through this file, which makes startUnit() a
        // precondition of selecting a device.
        s.start();
        vexil::test::writeFile(R + "/Config/LanvikEthernetConfig.txt",
                               "localhost=127.0.0.1:" + std::to_string(s.port()) + "/1\n");
    }
    // The raw image of the first `columns` columns as the unit sent them.
    static std::vector<U16> expectedRaw(int columns)
    {
        // Columns fill the picture from the right and samples from the bottom. Column 0 lands at x
        // = 2423, and its sample c = 0, p = 0 at row 1055; c = 3, p = 263 gives 3 * 264 + 263 =
        // 1055 and so row 0. With 120 columns, x = 2304 to 2423 is filled and the rest stays 0.
        std::vector<U16> img(static_cast<std::size_t>(W) * H, 0);
        for (int k = 0; k < columns; ++k)
            for (int c = 0; c < 4; ++c)
                for (int p = 0; p < 264; ++p)
                    img[static_cast<std::size_t>(H - 1 - (c * 264 + p)) * W + (W - 1 - k)] = LanvikSim::sample(k, c, p);
        return img;
    }
    int emptyLines() const
    {
        // A keep-alive arrives as an empty line, and so does the blank line that opens a
        // connection; both are counted.
        const std::vector<std::string> r = s.received();
        return static_cast<int>(std::count(r.begin(), r.end(), std::string()));
    }

    LanvikSim s;
};

TEST_F(LanvikHost, CaptureThroughTheCInterface)
{
    LanvikSim::Capture c;
    c.columns = 120;
    // The two gates hold the stream until the test opens them, so that the not-ready and busy
    // states last long enough to be polled.
    c.gateBeforeReady = true;
    c.gateAfterReady = true;
    s.pushStream(LanvikSim::capture(c));
    startUnit();
    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    char name[40] = {0};
    short type = 0, hw = 0, sw = 0, maxMode = 0, maxProg = 0;
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &type, &hw, &sw, &maxMode, &maxProg), VEXIL_OK);
    // The name is 31 characters and the closing zero makes 32, so the text stops in the middle of
    // a word.
    EXPECT_STREQ(name, "Varnholt LANVIK ETH ZYREX2/ZYRE") << "cut to the host's 32 bytes";
    EXPECT_EQ(type, 1);
    EXPECT_EQ(maxMode, 3);
    ASSERT_EQ(VEXIL_inquire_devices(2, name, &type, &hw, &sw, &maxMode, &maxProg), VEXIL_OK);
    EXPECT_STREQ(name, "Varnholt ORVEX ZYREX2/ZYREX3 CE");
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    // Compared as raw bytes, so both the order of the opening commands and their line ends count.
    EXPECT_EQ(s.rawReceived(), (std::vector<std::string>{"\r\n", "vers\r\n", "lnvk 1\r\n", "head 1\r\n"}));

    // Idle: keep-alive empty lines at the configured pace.
    const auto t0 = Clock::now();
    // The opening blank line is one of the four, so three keep-alives have to come: about 120 ms
    // at 40 ms apart, with 3 s as the limit.
    while (emptyLines() < 4 && msSince(t0) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(emptyLines(), 4);

    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    std::vector<std::string> cmds;
    // Keep-alive lines and other commands are left out; what remains shows that the settings go
    // out before inip.
    for (const std::string& l : s.received())
        if (LanvikSim::firstWord(l) == "setp" || l == "inip")
            cmds.push_back(l);
    EXPECT_EQ(cmds, (std::vector<std::string>{
                        "setp binn 4 doff 90 cmod 0 amod 0 amax 0 tsqs 0 dgan 0 athu 0 athd 0", "inip"}));
    // The start command may reach the simulator after the init call has returned, so it is polled
    // for up to 400 * 5 ms = 2 s.
    for (int i = 0; i < 400 && s.grabs() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The command carries a zero byte before its line end. The explicit length of 9 (6 + 1 + 2)
    // keeps it; without it the string would end at "grap 1".
    EXPECT_EQ(s.rawReceived().back(), std::string("grap 1\0\r\n", 9));

    EXPECT_EQ(waitStatus(VEXIL_GRAB_NOT_READY), VEXIL_GRAB_NOT_READY);
    s.openGate();
    EXPECT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
    s.openGate();
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    // Filled with 1 so that a pixel the call leaves untouched differs from the 0 expected outside
    // the received columns.
    std::vector<U16> out(static_cast<std::size_t>(W) * H, 1);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, W, H), VEXIL_OK);
    EXPECT_TRUE(out == expectedRaw(c.columns));
    EXPECT_TRUE(std::filesystem::exists(file("eepromDump.txt")));
    double v = 0;
    ASSERT_EQ(VEXIL_get_Dparam(100, &v), VEXIL_OK);
    EXPECT_EQ(v, 70);
    ASSERT_EQ(VEXIL_get_Dparam(101, &v), VEXIL_OK);
    EXPECT_EQ(v, 8);
    ASSERT_EQ(VEXIL_get_Dparam(102, &v), VEXIL_OK);
    EXPECT_DOUBLE_EQ(v, 12.0);
    ASSERT_EQ(VEXIL_get_Dparam(106, &v), VEXIL_OK);
    EXPECT_EQ(v, 121);
    // The finish ended the thread and said goodbye; the next grab connects again.
    for (int i = 0; i < 400 && s.count("exit") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.count("exit"), 1);

    // No stream was queued for this grab, so it runs on what the simulator sends by default,
    // without gates to open.
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    EXPECT_EQ(s.grabs(), 2);
    // The first connection served the selection and the first grab, the second this grab.
    EXPECT_EQ(s.connections(), 2);
}

TEST_F(LanvikHost, ExitDuringAGrabEndsTheThreadAtOnce)
{
    // The link's reply limit at its real value: an exit that waited for it would take 30 s.
    vexil::vhdev::WendaTiming t = vexil::vhdev::wendaTiming();
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(t);
    // A unit that goes silent after its header.
    LanvikSim::Capture c;
    // The gate is left closed, so the grab thread is still waiting for data when the exit comes.
    s.pushStream({LanvikSim::Step::send(LanvikSim::header(c)), LanvikSim::Step::gate()});
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_GRAB_NOT_READY, 200), VEXIL_GRAB_NOT_READY);
    const auto t0 = Clock::now();
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    // The bound lies far below the 30 s reply limit, so passing shows that the wait was cut short.
    EXPECT_LT(msSince(t0), 2000);
}

TEST_F(LanvikHost, FinishingInTheMiddleOfTheStreamStopsTheUnit)
{
    LanvikSim::Capture c;
    // The gate stays closed once the unit is ready, so the finish comes in the busy state before a
    // column has arrived.
    c.gateAfterReady = true;
    s.pushStream(LanvikSim::capture(c));
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
    vexil::vhdev::WendaTiming t = vexil::vhdev::wendaTiming();
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(t);
    const auto t0 = Clock::now();
    // Stopping before the first column counts as a plain cancel and gives VEXIL_OK; the second
    // grab below, stopped after some columns, gives VEXIL_TRANSFER_ERROR.
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK) << "nothing received";
    EXPECT_LT(msSince(t0), 2000);
    for (int i = 0; i < 400 && s.stops() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.stops(), 1);

    // The next grab connects again; stopped after some columns, the image is not finished.
    LanvikSim::Capture part;
    part.columns = 10;
    auto steps = LanvikSim::capture(part);
    // Goes in front of the last step, so the columns arrive but the stream cannot end by itself
    // before the finish.
    steps.insert(steps.end() - 1, LanvikSim::Step::gate());
    s.pushStream(steps);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(s.connections(), 2);
    short p = 0;
    // Waits until the value from the status call reaches 5, so that the finish meets a partly
    // received image. Ten columns are sent, which leaves room above that.
    for (int i = 0; i < 400 && p < 5; ++i) {
        VEXIL_get_device_status(&p);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_TRANSFER_ERROR);
    // The columns that came are never handed out as an image.
    std::vector<U16> out(static_cast<std::size_t>(W) * H);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, W, H), VEXIL_NO_IMAGE_DATA);
    short value = 0;
    // Saving must refuse as reading does, and must not leave a file behind.
    EXPECT_EQ(VEXIL_save_image((R + "/Images/part.tif").c_str(), &value, 4), VEXIL_NO_IMAGE_DATA);
    EXPECT_FALSE(std::filesystem::exists(R + "/Images/part.tif"));
}

TEST_F(LanvikHost, ALostIdleLinkIsConnectedAgainForTheNextGrab)
{
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    // The unit drops the connection on the next keep-alive: the grab thread ends.
    s.push("", vexil::sim::TextProtocolSim::Reply::closeNow());
    const auto t0 = Clock::now();
    // Selection already used one empty line to open the link; the second is the keep-alive that
    // the unit answers by closing.
    while (s.connections() < 1 || (s.count("") < 2 && msSince(t0) < 3000))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves the grab thread time to notice the closed link and end, so that the next grab starts
    // from a dead connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(s.connections(), 2);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
}

TEST_F(LanvikHost, ARefusedStreamEndsTheGrabWithSixAndTheNextGrabWorks)
{
    LanvikSim::Capture c;
    // A binning of 0 in the stream is what the host refuses here; the other capture values keep
    // their defaults.
    c.binning = 0;
    s.pushStream(LanvikSim::capture(c));
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_TRANSFER_ERROR), VEXIL_TRANSFER_ERROR);
    std::vector<U16> out(static_cast<std::size_t>(W) * H);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, W, H), VEXIL_NO_IMAGE_DATA)
        << "not even before the finish";
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_TRANSFER_ERROR);
    // The finish must not release the refused data either, so the same call is made again after
    // it.
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, W, H), VEXIL_NO_IMAGE_DATA);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
}

TEST_F(LanvikHost, SelectionOfAnAbsentUnitFailsWithTheLinkCode)
{
    // The unit itself answers, but reports the Lanvik as missing, so the failure comes from the
    // reply and not from a refused connection.
    s.set("lnvk", vexil::sim::TextProtocolSim::Reply::text("Lanvik not Found\r\n"));
    startUnit();
    EXPECT_EQ(selectFirstDevice(), VEXIL_DEV_NOT_PRESENT);
    EXPECT_NE(logText().find("Lanvik not connected"), std::string::npos);
}

TEST_F(LanvikHost, FailedGrabStartsGiveTheirCodesAndTheThreadStaysReady)
{
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    // No calibration file for a calibrated grab.
    EXPECT_EQ(VEXIL_init_grabbing(1), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_NE(logText().find("Sensor not calibrated"), std::string::npos);
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_DEV_NOT_CALIBRATED) << "the status tells the failed start";
    // No memory for the image.
    vexil::vhdev::seam::failAllocations(1);
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_OUT_OF_MEMORY);
    // Ends the simulated shortage before the next start.
    vexil::vhdev::seam::failAllocations(0);
    EXPECT_NE(logText().find("Can't allocate the image buffer (1), VEXIL_OUT_OF_MEMORY"), std::string::npos);
    // The unit refuses the camera settings on both attempts.
    s.push("setp", vexil::sim::TextProtocolSim::Reply::text("Syntax Error\r\n"));
    s.set("setp", vexil::sim::TextProtocolSim::Reply::text("Syntax Error\r\n"));
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_DEV_NOT_PRESENT);
    // The settings are sent 20 times over the two attempts before the host gives up, and the start
    // command is not sent.
    EXPECT_EQ(s.count("setp"), 20);
    EXPECT_EQ(s.count("grap"), 0);
    // The refusal set above stays in force until it is replaced, so this has to come before a grab
    // that should work.
    s.set("setp", vexil::sim::TextProtocolSim::Reply::text(""));
    // And a grab after all that.
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
}

TEST_F(LanvikHost, CalibratedCaptureWithTheGenericCalibrationFile)
{
    std::filesystem::create_directories(R + "/Calib");
    // Must be in place before the calibrated init, which without it gives VEXIL_DEV_NOT_CALIBRATED
    // as in the test above.
    vexil::test::writeFile(R + "/Calib/zyrex2Lanvik.p4.cal", vexil::test::olderCalFile(H));
    LanvikSim::Capture c;
    c.columns = 600;
    s.pushStream(LanvikSim::capture(c));
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    short w = 0, h = 0, v = 0, hz = 0, bits = 0, scan = 0;
    ASSERT_EQ(VEXIL_inquire_image(-1, 0, 1, &w, &h, &v, &hz, &bits, &scan), VEXIL_OK);
    // The image has the full width although 600 columns were sent; the size does not follow the
    // number of columns.
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    std::vector<U16> out(static_cast<std::size_t>(w) * h);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, w, h), VEXIL_OK);
    double parts = 0;
    ASSERT_EQ(VEXIL_get_Dparam(1003, &parts), VEXIL_OK);
    EXPECT_EQ(parts, 1);
    double dap = 0;
    EXPECT_EQ(VEXIL_get_Dparam(107, &dap), VEXIL_OK);
    EXPECT_GT(dap, 0);
}

TEST_F(LanvikHost, CameraSettingsFollowTheGrabKindAndTheAgcSettings)
{
    // Written before the first call into the library, so that the settings are there when the unit
    // is selected.
    writeIni("[ZYREX3]\nAgc = 1\nGain = 70\n[WENDA2]\nRebootAfterGrab = 1\n");
    std::filesystem::create_directories(R + "/Calib");
    vexil::test::writeFile(R + "/Calib/zyrex2Lanvik.p4.cal", vexil::test::olderCalFile(H));
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    // A box of version 1.6 with RebootAfterGrab is rebooted instead of a goodbye.
    for (int i = 0; i < 400 && s.count("boot") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.count("boot"), 1);
    EXPECT_EQ(s.count("exit"), 0);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    std::vector<std::string> setp;
    for (const std::string& l : s.received())
        if (LanvikSim::firstWord(l) == "setp")
            setp.push_back(l);
    // The first line is the uncalibrated grab, the second the calibrated one. The AGC values
    // (amod, amax, athu, athd) and the gain go out with the calibrated grab, while the
    // uncalibrated one sends them as 0 and has cmod 1. Gain = 70 in the settings arrives as dgan
    // 63. Without these settings the first test saw cmod 0 and tsqs 0.
    EXPECT_EQ(setp, (std::vector<std::string>{
                        "setp binn 4 doff 90 cmod 1 amod 0 amax 0 tsqs 2 dgan 0 athu 0 athd 0",
                        "setp binn 4 doff 90 cmod 0 amod 2 amax 3 tsqs 2 dgan 63 athu 4 athd 4"}));
    EXPECT_NE(logText().find("AGC with value 2 used"), std::string::npos);
}

TEST_F(LanvikHost, TheCephHeadIsSelectedAfterANewInquiry)
{
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    ASSERT_EQ(VEXIL_select_device(2), VEXIL_OK);
    const std::vector<std::string> raw = s.rawReceived();
    // The new inquiry and the change of device must not select the pan head a second time.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), "head 1\r\n"), 1);
    EXPECT_EQ(raw.back(), "head 2\r\n");
    // RebootAfterGrab is not set in this test, so the link ends with exit and not with boot.
    EXPECT_EQ(s.count("exit"), 1) << "the pan head said goodbye when it was unselected";
}

} // namespace
