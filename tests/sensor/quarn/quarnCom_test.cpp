/*
 * Exercises the command link to the panel, one exchange at a time, against a simulated panel on
 * the loopback interface. A test queues replies or faults in the simulator, calls the link, then
 * checks the return code, the output arguments, the log text and the commands the simulator
 * received. The link copies its timeouts when the fixture builds it, and connect() starts the
 * simulator on first use, so panel settings are made before it. Log text and command counts add up
 * over a whole test, which is why table-driven cases compare differences. Frame downloads share
 * one 64 x 48 target; the firmware tests follow the fixed order init, bulk data, verify.
 */
#include "sensor/quarn/quarnCom.h"

#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "quarnFixture.h"
#include "support/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using vexil::sensor::quarn::DevState;
using vexil::sensor::quarn::QuarnCom;
using vexil::sensor::quarn::QuarnMsg;
using vexil::sensor::quarn::QuarnTimeoutConfig;
using vexil::sensor::quarn::QuarnTimeoutConfigIni;
using vexil::sim::QuarnSim;
using Image = imgt::ImageT2<unsigned short>;

namespace {

class QuarnComTest : public vexil::test::QuarnLinkTest {};

TEST_F(QuarnComTest, TimeoutsComeFromTheIniWithTheirDefaults)
{
    // The first values come from the fixture's short [QUARN] section. Loading an empty
    // configuration then shows the built-in defaults.
    QuarnTimeoutConfigIni cfg;
    cfg.initialize();
    EXPECT_EQ(cfg.msgRecvTimeoutMs, 1200);
    EXPECT_EQ(cfg.frameRetryCount, 2);
    EXPECT_EQ(cfg.msgRetryDelayMs, 0);

    loadVexilIni("");
    cfg.initialize();
    EXPECT_EQ(cfg.msgRecvTimeoutMs, 1000);
    EXPECT_EQ(cfg.frameRecvTimeoutMs, 1000);
    EXPECT_EQ(cfg.msgRetryCount, 3);
    EXPECT_EQ(cfg.frameRetryCount, 10);
    EXPECT_EQ(cfg.msgRetryDelayMs, 1000);
    // The link keeps the values it was built with.
    EXPECT_EQ(link->timeouts().msgRecvTimeoutMs, 1200);

    // The qualified call bypasses an override in the ini class, so the base version runs on the
    // same object and leaves the five values adding up to zero.
    QuarnTimeoutConfig& base = cfg;
    base.QuarnTimeoutConfig::initialize();
    EXPECT_EQ(cfg.msgRecvTimeoutMs + cfg.frameRecvTimeoutMs + cfg.msgRetryCount + cfg.frameRetryCount +
                  cfg.msgRetryDelayMs,
              0);
}

TEST_F(QuarnComTest, PanelSizeAndDeviceInfo)
{
    // Set before connect(), because that is what starts the simulator. Temperatures are sent in
    // sixteenths of a degree: 480 / 16 = 30.0 and -8 / 16 = -0.5.
    sim.setPanelSize(2400, 3000);
    sim.setDevInfo("SN77", "4.2.1", 480, -8);
    connect();

    imgt::Size size;
    EXPECT_EQ(link->enquirePanelSize(size), 1);
    EXPECT_EQ(size.w, 2400);
    EXPECT_EQ(size.h, 3000);
    EXPECT_TRUE(cap->contains("Quarn sensor size enquired: 2400x3000."));

    std::string serial, version;
    double boot = 0, current = 0;
    EXPECT_EQ(link->enquireDevInfo(serial, version, &boot, &current), 1);
    EXPECT_EQ(serial, "SN77");
    EXPECT_EQ(version, "4.2.1");
    EXPECT_DOUBLE_EQ(boot, 30.0);
    EXPECT_DOUBLE_EQ(current, -0.5);

    // Only the first separator is consumed; ':' and '=' both separate.
    sim.pushReply("getparams", QuarnSim::Reply::text("getparams ser:=abc version=7 bt:16 ct=32"));
    // In "ser:=abc" the ':' ends the key and the '=' stays in the value. The temperatures 16 and
    // 32 become 1.0 and 2.0.
    EXPECT_EQ(link->enquireDevInfo(serial, version, &boot, &current), 1);
    EXPECT_EQ(serial, "=abc");
    EXPECT_DOUBLE_EQ(boot, 1.0);
    EXPECT_DOUBLE_EQ(current, 2.0);

    // The number itself parses, hence "err: 0" in the log; it is the zero width that is refused.
    sim.pushReply("getcollimation", QuarnSim::Reply::text("W:0 H:3000"));
    EXPECT_EQ(link->enquirePanelSize(size), 101);
    EXPECT_TRUE(cap->contains("Failed to parse image w, err: 0."));
    // Every frame buffer is sized by this answer: a side no panel has is refused, the size kept.
    for (const char* big : {"W:4097 H:3000", "W:2400 H:60000", "W:2147483647 H:2147483647"}) {
        sim.pushReply("getcollimation", QuarnSim::Reply::text(big));
        // A recognisable preset: if a refused answer wrote even the width, the 7 would be gone.
        size = imgt::Size{7, 7};
        EXPECT_EQ(link->enquirePanelSize(size), 101) << big;
        EXPECT_EQ(size.w, 7) << big;
    }
    EXPECT_TRUE(cap->contains("Panel size 4097x3000 beyond 4096x4096."));
    // The limit is inclusive: 4096 passes on both sides, while 4097 on one side was refused above.
    sim.pushReply("getcollimation", QuarnSim::Reply::text("W:4096 H:4096"));
    EXPECT_EQ(link->enquirePanelSize(size), 1);
    EXPECT_EQ(size.w, 4096);
    EXPECT_EQ(sim.errors(), "");
}

// A missing key or a bad number gives 708 after one request, while a reply that does not split
// into key and value pairs gives 101 and is asked for again.
TEST_F(QuarnComTest, DeviceInfoWithAKeyMissing)
{
    struct Case {
        const char* reply;
        bool withTemps;
        short rc;
        const char* log;
    } cases[] = {
        {"getparams version=1 bt=1 ct=1", true, 708, "Failed to parse quarn sn, parseErr: 2"},
        {"getparams ser=A bt=1 ct=1", true, 708, "Failed to parse quarn sw ver, parseErr: 2"},
        {"getparams ser=A version=1 bt=hot ct=1", true, 708, "Failed to parse quarn boot temperature, parseErr: 7"},
        {"getparams ser=A version=1 bt=1", true, 708, "Failed to parse quarn current temperature, parseErr: 2"},
        {"getparams ser=A version=1", false, 1, nullptr},
        {"getparams ser=A version", true, 101, "Could not parse reply: "},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // An unparsable reply is tried msgRetryCount more times.
        for (int i = 0; i < (c.rc == 101 ? 2 : 1); ++i)
            sim.pushReply("getparams", QuarnSim::Reply::text(c.reply));
        std::string serial, version;
        double boot = 0, current = 0;
        // Null temperature pointers make the two temperatures optional: the reply without bt and
        // ct is then accepted with 1.
        EXPECT_EQ(link->enquireDevInfo(serial, version, c.withTemps ? &boot : nullptr, c.withTemps ? &current : nullptr),
                  c.rc);
        if (c.log) {
            EXPECT_TRUE(cap->contains(c.log));
        }
    }
    // Five cases take one request each and the unparsable one takes two, since the fixture sets
    // msgRetryCount to 1: 5 + 2 = 7.
    EXPECT_EQ(sim.count("getparams"), 7);
}

// A missing frame count is accepted as 0 in states 0, 1 and 6 but is an error in state 3. A count
// that is present but unreadable gives -1 with return code 1 in state 1.
TEST_F(QuarnComTest, StatusReplies)
{
    using S = QuarnSim::Status;
    struct Case {
        S status;
        short rc;
        int frames; // -99: left untouched
        int commands;
    } cases[] = {
        {{3, 4, S::NORMAL}, 1, 4, 1},
        {{0, 0, S::NO_FCAPTURED}, 1, 0, 1},
        {{1, 0, S::NO_FCAPTURED}, 1, 0, 1},
        {{6, 0, S::NO_FCAPTURED}, 1, 0, 1},
        {{1, 0, S::BAD_FCAPTURED}, 1, -1, 1},
        {{3, 0, S::NO_FCAPTURED}, 101, -99, 1},
        {{3, 0, S::NO_SENSORSTATUS}, 101, -99, 1},
        {{3, 0, S::SILENT}, 708, -99, 1}, // no answer: the link closes, nothing is asked again
        {{3, 0, S::CLOSE}, 706, -99, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.status.kind << ", state " << c.status.state);
        connect();
        sim.pushStatus(c.status);
        // The simulator counts over the whole test, so each case looks at the increase only.
        const int before = sim.count("status");
        // Neither preset is a value the cases expect from a good reply, so a frame count still at
        // -99 proves that the call did not write it.
        DevState state = -1;
        int frames = -99;
        EXPECT_EQ(link->enquireSensorStatus(state, frames), c.rc);
        EXPECT_EQ(frames, c.frames);
        if (c.rc == 1) {
            EXPECT_EQ(state, c.status.state);
        }
        // The simulator counts on its own side of the socket, possibly after the link has given
        // up. Wait for the expected number first; the exact comparison below then also catches a
        // repeated request.
        EXPECT_TRUE(waitFor([&] { return sim.count("status") - before >= c.commands; }, 1000));
        EXPECT_EQ(sim.count("status") - before, c.commands);
        // Each case starts on a new connection, so nothing from a silent or closed exchange
        // reaches the next one.
        link->disconnect();
    }
    EXPECT_TRUE(cap->contains("Could not parse frame count, err: 2."));
    EXPECT_TRUE(cap->contains("Could not parse sensor status, err: 2."));
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(QuarnComTest, CommandsWithoutConnectionSendNothing)
{
    // Connecting first makes this the state after a disconnect, not that of a link never used. The
    // empty command list at the end also shows that connecting sends no command by itself.
    connect();
    EXPECT_EQ(link->disconnect(), 1);
    DevState state = 0;
    int frames = 0;
    std::string s1, s2;
    imgt::Size size;
    Image img(8, 4);
    std::atomic<int> idle{0};
    EXPECT_EQ(link->enquireSensorStatus(state, frames), 706);
    EXPECT_EQ(link->enquireDevInfo(s1, s2, nullptr, nullptr), 706);
    EXPECT_EQ(link->enquirePanelSize(size), 706);
    EXPECT_EQ(link->sendInfoXrayIsDone(), 706);
    EXPECT_EQ(link->initSensor(1), 706);
    EXPECT_EQ(link->downloadFrame(0, img, idle), 706);
    QuarnMsg reply;
    EXPECT_EQ(link->sendMsg_("status\n", reply, 999, -1, -1, -1), 706);
    EXPECT_TRUE(sim.commands().empty());
}

TEST_F(QuarnComTest, InitIsNotAnsweredAndXrayDoneIsTold)
{
    connect();
    EXPECT_EQ(link->initSensor(42), 1);
    EXPECT_EQ(link->sendInfoXrayIsDone(), 1);
    // An exchange with a reply follows the two commands that get none. Had either left an answer
    // in the stream, it would be read here in place of the panel size.
    imgt::Size size;
    EXPECT_EQ(link->enquirePanelSize(size), 1);
    EXPECT_EQ(size.w, 64);
    EXPECT_EQ(sim.sq(), 42);
    EXPECT_TRUE(sim.xrayDone());
    EXPECT_EQ(sim.commands(), (std::vector<std::string>{"init sq=42", "status recpcstatus=7", "getcollimation"}));
}

TEST_F(QuarnComTest, ConnectToAClosedPortTriesRetriesPlusOneTimes)
{
    const int port = vexil::test::LoopbackPeer::refusingPort();
    // Three retries after the first attempt make four attempts, each with its own log line. The
    // reconnect below adds four more, which gives 8.
    EXPECT_EQ(link->connect(vexil::tcp::Url("127.0.0.1", port), 3), 703);
    EXPECT_EQ(cap->count("Could not connect to quarn, url: 127.0.0.1:" + std::to_string(port)), 4);
    // reconnect uses the same address and retries.
    EXPECT_EQ(link->reconnect(), 703);
    EXPECT_EQ(cap->count("Could not connect to quarn"), 8);
}

TEST_F(QuarnComTest, ReconnectAfterThePanelDroppedTheLink)
{
    connect();
    sim.dropLink(false);
    DevState state = 0;
    int frames = 0;
    // The reboot is an event: waited for with room for a busy machine.
    EXPECT_TRUE(waitFor([&] { return link->enquireSensorStatus(state, frames) == 706; }, 10000));
    EXPECT_EQ(link->reconnect(), 1);
    EXPECT_EQ(link->enquireSensorStatus(state, frames), 1);
    // One connection from connect() and one from reconnect(): the failed enquiries in between did
    // not reconnect on their own.
    EXPECT_EQ(sim.connections(), 2);
}

// ---- frames

class QuarnFrameTest : public QuarnComTest {
protected:
    // The base set-up comes first, then the simulator is given 10 frames, so that the frame
    // numbers asked for below exist.
    void SetUp() override
    {
        QuarnComTest::SetUp();
        sim.setFramesAvailable(10);
    }
    Image frame{64, 48};
    // Starts at -1 so that the 0 expected after an undisturbed download must have been written by
    // it.
    std::atomic<int> idle{-1};
};

TEST_F(QuarnFrameTest, DownloadWritesTheFrameNumberIntoTheFirstRowsLastPixel)
{
    connect();
    // A fill pattern makes pixels that the download did not write show up in the comparison below.
    frame.fill(0xBEEF);
    EXPECT_EQ(link->downloadFrame(5, frame, idle), 1);
    EXPECT_EQ(idle.load(), 0);
    int wrong = 0;
    for (int y = 0; y < frame.h(); ++y)
        for (int x = 0; x < frame.w(); ++x)
            if (!(x == 63 && y == 0) && frame.at(x, y) != QuarnSim::pixel(x, y, 5))
                ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(frame.at(63, 0), 5);
    // One request covers the whole frame: 64 x 48 pixels of 2 bytes are 6144 bytes.
    EXPECT_EQ(sim.commands(), std::vector<std::string>{"getframepart FrameNo:5 Offset:0 DataLen:6144"});
    EXPECT_TRUE(cap->contains("Frame[5] download ok. (retries/limit: 0/2)."));
    // Pixels stay out of the traffic log.
    link->setLogOptions(vexil::tcp::LOG_RECV_DATA);
    // The download must keep pixel data out of the log even with receive logging switched on, and
    // must leave the option set for the caller afterwards.
    EXPECT_EQ(link->downloadFrame(6, frame, idle), 1);
    EXPECT_TRUE(link->isLogOptionsSet(vexil::tcp::LOG_RECV_DATA));
    EXPECT_FALSE(cap->contains(">> Recv"));
}

TEST_F(QuarnFrameTest, TransferFaults)
{
    using F = QuarnSim::FrameFault;
    // A faulty header ends the download at once with 708 and no retry. A stall in the pixel data
    // uses up receive retries, at most the configured 2, before it becomes 101. The 3072 bytes in
    // the log are half of the 6144.
    struct Case {
        const char* name;
        QuarnSim::FrameReply reply;
        short rc;
        const char* log;
        int retries; // "Receive retry[" lines
    } cases[] = {
        {"bad header word", {F::BAD_SECOND_WORD}, 708, "Incorred header: 3, 1, 6144. Expected: 3, 0, 6144.", 0},
        {"short header", {F::SHORT_HEADER}, 708, "Failed to get image header, tcpErr: TIMEOUT.", 0},
        {"stall once", {F::STALL, 300}, 1, "Frame[3] download ok. (retries/limit: 1/2).", 1},
        {"stops after half", {F::HALF_THEN_SILENT}, 101, "Could not get frameNo: 3 downloaded, got bytes: 3072,", 2},
        {"slow chunks", {F::SLOW_CHUNKS, 2, 700}, 1, "Frame[3] download ok. (retries/limit: 0/2).", 0},
        {"closed mid-frame", {F::CLOSE_MID}, 101, "Could not get frameNo: 3 downloaded, got bytes: 3072,", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!link->isConnected())
            connect();
        // The log keeps the lines of earlier cases, so retries are counted from here.
        const int retriesBefore = cap->count("!! Receive retry[");
        sim.pushFrameReply(c.reply);
        frame.fill(0);
        EXPECT_EQ(link->downloadFrame(3, frame, idle), c.rc);
        EXPECT_TRUE(cap->contains(c.log));
        EXPECT_EQ(cap->count("!! Receive retry[") - retriesBefore, c.retries);
        if (c.rc == 1) {
            EXPECT_EQ(frame.at(10, 10), QuarnSim::pixel(10, 10, 3));
        }
        if (c.reply.fault == F::HALF_THEN_SILENT) {
            // Two retries of 200 ms each without data add up to about 400 ms of idle time; 350
            // leaves some room for timing.
            EXPECT_GE(idle.load(), 350) << "two retries received nothing";
        }
        // The rest of a failed answer must not be read as the next reply: the link closed itself, and
        // the next exchange reconnects to a panel in step.
        sim.pushStatus({3, 7});
        DevState state = -1;
        int frames = -1;
        // The enquiry on the closed link returns 706 without sending anything, so the status
        // queued above is still there for the one after the reconnect, which must read 3 and 7.
        if (c.rc != 1) {
            EXPECT_FALSE(link->isConnected());
            EXPECT_EQ(link->enquireSensorStatus(state, frames), 706);
            ASSERT_EQ(link->reconnect(), 1);
        }
        EXPECT_EQ(link->enquireSensorStatus(state, frames), 1);
        EXPECT_EQ(state, 3);
        EXPECT_EQ(frames, 7);
    }
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(QuarnFrameTest, BadArgumentsThrow)
{
    connect();
    // Offsets and counts are in pixels, with 64 x 48 = 3072 in the target: 3000 + 200 = 3200 does
    // not fit. The last case fits but covers only part of the frame, which is refused too.
    struct Case {
        int offset;
        int count;
        const char* text;
    } cases[] = {
        {-1, 10, "Invalid args, offset: -1, pixelCnt: 10."},
        {0, 0, "Invalid args, offset: 0, pixelCnt: 0."},
        {3000, 200, "Not enough space in target, offset:3000, pixelCnt:200, area:3072."},
        {10, 100, "Partial frame download not supported"},
    };
    for (const Case& c : cases) {
        try {
            link->downloadFrame(0, c.offset, c.count, frame, idle);
            // Reached only if nothing was thrown; it records the failure and lets the other cases
            // run.
            ADD_FAILURE() << c.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    // A view into a larger image would take the pixels past its rows.
    Image big(64, 96);
    // This view is as wide as its parent, and it is still refused.
    Image view(big, imgt::Rect(0, 48, 64, 48));
    EXPECT_THROW(link->downloadFrame(0, view, idle), std::exception);
    Image empty;
    EXPECT_THROW(link->downloadFrame(0, empty, idle), std::exception);
    // All arguments are checked before the request goes out, so the panel saw none of these calls.
    EXPECT_TRUE(sim.commands().empty());
}

// ---- firmware

TEST_F(QuarnComTest, FirmwareUploadAndReboot)
{
    sim.setVersionAfterFlash("2.0.0");
    connect();
    std::string image(100000, '\0');
    // The pattern repeats every 256 bytes, and 30000 is not a multiple of 256 (117 x 256 + 48), so
    // a lost or swapped block changes the image the simulator collects.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 3);

    ASSERT_EQ(link->initFirmwareUpgrade(static_cast<int>(image.size())), 1);
    EXPECT_TRUE(link->isFirmwareUpgradeRunning());
    // Nothing may land between the firmware bytes.
    DevState state = 0;
    int frames = 0;
    // The link is connected, so this 101 is the refusal during an upload and not the 706 of a
    // closed link.
    EXPECT_EQ(link->enquireSensorStatus(state, frames), 101);
    EXPECT_TRUE(cap->contains("Firmware upload in progress"));
    // Four blocks: three of 30000 bytes and a last one of 10000. Together they must make up the
    // size announced to initFirmwareUpgrade.
    for (std::size_t pos = 0; pos < image.size(); pos += 30000)
        ASSERT_EQ(link->sendBulkData(image.data() + pos, static_cast<int>(std::min<std::size_t>(30000, image.size() - pos))), 1);
    int errorCode = -1, ms = 0;
    EXPECT_EQ(link->verifyFirmwareUpgrade(errorCode, ms), 1);
    EXPECT_EQ(ms, 8123);
    EXPECT_FALSE(link->isFirmwareUpgradeRunning());
    EXPECT_EQ(sim.firmware(), image);
    // Only the announcement counts as a command: the refused status enquiry never reached the
    // panel, and verifying sent no request of its own.
    EXPECT_EQ(sim.commands(), std::vector<std::string>{"updatesoftware size=100000"});

    // The panel reboots (an event, waited for with room for a busy machine): the link comes back with the
    // new software.
    EXPECT_TRUE(waitFor([&] { return link->enquireSensorStatus(state, frames) == 706; }, 10000));
    EXPECT_EQ(link->reconnect(), 1);
    std::string serial, version;
    EXPECT_EQ(link->enquireDevInfo(serial, version, nullptr, nullptr), 1);
    EXPECT_EQ(version, "2.0.0");
}

TEST_F(QuarnComTest, FirmwareAnswers)
{
    // The value -7 means that verify left the output alone. An unreadable time still counts as
    // success, with ms -1, and a failure without an error code reports 0. A reply without a second
    // key, or with another first word, is an error that changes neither output.
    struct Case {
        const char* answer;
        const char* result;
        short initRc;
        short verifyRc;
        int errorCode;
        int ms;
    } cases[] = {
        {"flash status=oktoreceive", "flash status=completed mstime=8123", 1, 1, -7, 8123},
        {"flash status=oktoreceive", "flash status=completed mstime=soon", 1, 1, -7, -1},
        {"flash status=oktoreceive", "flash status=failed errorcode=4", 1, 101, 4, -7},
        {"flash status=oktoreceive", "flash status=failed reason=x", 1, 101, 0, -7},
        {"flash status=oktoreceive", "flash status=completed", 1, 101, -7, -7},
        {"flash status=oktoreceive", "flush status=completed mstime=1", 1, 101, -7, -7},
        {"flash status=busy", "", 603, 0, 0, 0},
        {"flash status=", "", 603, 0, 0, 0},
        {"ready status=oktoreceive", "", 603, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + c.result);
        if (!link->isConnected())
            connect();
        sim.setFlashAnswer(c.answer);
        sim.setFlashResult(c.result, 0);
        EXPECT_EQ(link->initFirmwareUpgrade(4), c.initRc);
        // Without an accepted start there is nothing to send or verify, so the verify columns of
        // these rows are unused.
        if (c.initRc != 1)
            continue;
        // The four bytes match the size announced above.
        EXPECT_EQ(link->sendBulkData("FWFW", 4), 1);
        int errorCode = -7, ms = -7;
        EXPECT_EQ(link->verifyFirmwareUpgrade(errorCode, ms), c.verifyRc);
        EXPECT_EQ(errorCode, c.errorCode);
        EXPECT_EQ(ms, c.ms);
        // Ends the case, so that the next one uploads over a new connection.
        link->disconnect();
    }
    EXPECT_TRUE(cap->contains("Sensor not ready to receive upgrade. sensor reply: flash status busy."));
    EXPECT_TRUE(cap->contains("Got incorrect reply: \"flash status=completed\"."));
    EXPECT_EQ(sim.errors(), "");
}

} // namespace
