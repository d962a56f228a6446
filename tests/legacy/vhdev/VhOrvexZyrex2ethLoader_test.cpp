// The current unit's command link against the simulated unit on 127.0.0.1: the handshake, its
// failures, the reply parsers and the byte reader.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "legacy/vhdev/OrvexTest.h"
#include "legacy/vhdev/VhOrvexZyrex2ethLoader.h"
#include "utils/strings.h"
#include "xray/orvex/orvex.h"

namespace {

using vexil::CVhOrvexZyrex2ethLoader;
using vexil::CVhWenda2ethLoader;
using vexil::sim::OrvexSim;
using vexil::test::Clock;
using vexil::test::eventually;
using vexil::test::msSince;
using R = OrvexSim::Reply;

// Fixture for the command link. Each test scripts the simulated unit's replies and then checks the
// link's return codes, what it stored and the exact lines the unit received.
class OrvexLink : public vexil::test::OrvexTest {
protected:
    // Builds host:port, with "/password" only when there is one. The simulator must be running by
    // then, since its port is part of the text.
    std::string url(const std::string& pw = "") const
    {
        return "127.0.0.1:" + std::to_string(s.port()) + (pw.empty() ? "" : "/" + pw);
    }
    // A plain connection (no handshake) with a command sent, for the reader.
    void connectAndAsk(CVhOrvexZyrex2ethLoader& link, const std::string& command)
    {
        // Starts the unit after the test has queued its replies, so the reply to the command is
        // already in place when the command arrives. ReConnect opens the socket without the
        // handshake.
        s.start();
        ASSERT_EQ(link.ReConnect(url().c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
        ASSERT_TRUE(link.sendText(command + "\r\n"));
    }
};

TEST_F(OrvexLink, HandshakeSendsTheUnitsCommandsInOrderAndKeepsWhatItLearnt)
{
    // The password is set in mixed case, while the expected digest uses capitals: the link
    // converts it before answering the challenge, and unitPassword() returns the converted form.
    s.setPassword("PassWord");
    s.start();
    CVhOrvexZyrex2ethLoader link;
    link.setHead(1);
    ASSERT_EQ(link.Connect(url("PassWord").c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);

    const std::string dvrs = "dvrs " + vexil::Env::getVexilVersion().getShortLabel(3);
    const std::string digest = OrvexSim::md5Hex(std::string("0123456789abcdef0123456789ABCDEF") + "PASSWORD");
    // The first entry is the empty line that opens the talk, and the digest answers the challenge
    // that follows. dpwr goes out with 0 for both heads before the selected head gets its 1, and
    // init comes only after that.
    const std::vector<std::string> want = {"",         digest,     "zrxl", "vers", dvrs,   "dpwr 1 0", "dpwr 2 0",
                                           "dtyp",     "conn",     "head 1", "dpwr 1 1", "init", "zrx2"};
    EXPECT_EQ(s.received(), want);
    EXPECT_EQ(s.vexilVersion(), vexil::Env::getVexilVersion().getShortLabel(3)) << "the version on its own line";
    EXPECT_EQ(link.serialNo(), 4711);
    EXPECT_STREQ(link.serialText(), "XYZ004711");
    EXPECT_EQ(link.fpgaVersion(), 6);
    EXPECT_EQ(link.chassisType(), 1);
    EXPECT_EQ(link.chassisRevision(), 2);
    EXPECT_EQ(link.hovlandUnit(), 0);
    EXPECT_TRUE(link.isOrvexNewGui()) << "3.3 has the touch-screen interface";
    EXPECT_EQ(link.unitPassword(), "PASSWORD");

    // A second handshake on the same link answers the same challenge the same way.
    link.Close(false);
    // A null address reuses the one parsed by the first Connect.
    ASSERT_EQ(link.Connect(nullptr, CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
    // The first handshake left 13 lines, 0 to 12. The second starts with its empty line at 13, so
    // the digest is at 14; this also shows that Close(false) sent no "exit" in between.
    EXPECT_EQ(lines()[14], digest);

    // Neither the password, the challenge nor its answer reaches the log.
    const std::string log = cap->text();
    // Both spellings of the password are searched for, since the link holds the converted one as
    // well as the configured text.
    for (const char* secret : {"PassWord", "PASSWORD", "0123456789abcdef", digest.c_str()})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(cap->contains("Orvex chasis type: 1."));
    EXPECT_TRUE(cap->contains("Orvex rx: "));
    // Unlike Close(false), cleanClose() says goodbye to the unit before it closes the socket.
    link.cleanClose();
    EXPECT_EQ(lines().back(), "exit");
}

TEST_F(OrvexLink, HandshakeFailuresGiveTheirCodes)
{
    // One failure: the command whose next reply is replaced, the code Connect must return and a
    // text the log must contain. A null cmd leaves the standard replies alone, and a null logged
    // skips the log check.
    struct Case {
        const char* what;
        int head;
        const char* cmd;
        R reply;
        short want;
        const char* logged;
    };
    const Case cases[] = {
        {"busy unit", 1, "zrxl", R::text("locked"), VEXIL_XRAY_BUSY, "Orvex busy."},
        {"library version refused", 1, "dvrs", R::text("version too old\r\n"), VEXIL_DEV_NOT_PRESENT, nullptr},
        {"no head", 0, nullptr, R(), VEXIL_DEV_NOT_PRESENT, nullptr},
        {"3D and a blank", 1, "conn", R::text("3D \r\n"), VEXIL_PAN_SENSOR_NOT_CONNECTED, "No PAN sensor connected 1"},
        {"flat panel on the pan head", 1, "conn", R::text("3D10\r\n"), VEXIL_PAN_SENSOR_NOT_CONNECTED,
         "Quarn sensor detected, check ip config."},
        {"older 3D sensor", 1, "conn", R::text("3Dv2\r\n"), VEXIL_PAN_SENSOR_NOT_CONNECTED,
         "Non-hovland sensor (0) detected."},
        {"no pan sensor", 1, "conn", R::text("CEPH\r\n"), VEXIL_PAN_SENSOR_NOT_CONNECTED, "No PAN sensor connected 3"},
        {"ceph head with the panel", 2, "conn", R::text("CEPH QUARN\r\n"), VEXIL_CEPH_SENSOR_NOT_CONNECTED,
         "No Zyrex-CEPH sensor connected"},
        {"ceph head without its sensor", 2, "conn", R::text("PAN\r\n"), VEXIL_CEPH_SENSOR_NOT_CONNECTED, nullptr},
        {"3D sensor in the ceph beam", 2, "conn", R::text("CEPH 3D\r\n"), VEXIL_REMOVE_3D_SENSOR,
         "3D sensor Blocking the Beam"},
        {"unknown head", 1, "head", R::text("unknown head 1\r\n"), VEXIL_DEV_NOT_PRESENT, "unknown head"},
        {"communication disabled", 1, "init", R::text("PC Communication Disabled\r\n"),
         VEXIL_PC_COMM_DISABLED_IN_XRAY, "PC Communication Disabled in Orvex"},
        {"sensor link broken", 1, "init", R::text("Timeout\r\n"), VEXIL_CONNECTION_TO_SENSOR_IS_BAD,
         "Timeout in sensor initialization:"},
        {"pan-only sensor", 2, "init", R::text("No Ceph PCB\r\n"), VEXIL_CEPH_SENSOR_NOT_CONNECTED,
         "Cannot take ceph image with Pan only sensor:"},
        {"other init failure", 1, "init", R::text("Bad\r\n"), VEXIL_PC_COMM_DISABLED_IN_XRAY, "Head init failed: \"Bad\""},
        {"wrong password", 1, "auth", R::text("authentication failed\r\n"), VEXIL_INCORRECT_PASSWORD,
         "Authentication failed"},
    };
    s.setPassword("pw");
    // The standing reply names both sensors, so a case that does not replace it passes the sensor
    // check with either head and can fail later, at init for instance.
    s.set("conn", R::text("PAN CEPH\r\n"));
    s.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One simulator serves all the cases and its list keeps growing, so the lines of this case
        // start here.
        const std::size_t before = s.received().size();
        // push() replaces a single reply; after it the unit returns to its standing one, so no
        // case affects the next.
        if (c.cmd)
            s.push(c.cmd, c.reply);
        CVhOrvexZyrex2ethLoader link;
        link.setHead(c.head);
        EXPECT_EQ(link.Connect(url("pw").c_str(), CVhWenda2ethLoader::KIND_UNIT), c.want);
        EXPECT_TRUE(link.isOpen()) << "the device decides how to close";
        if (c.logged) {
            EXPECT_TRUE(cap->contains(c.logged));
        }
        const std::vector<std::string> all = s.received();
        const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // Without a head the handshake fails before the power commands, so neither the switching
        // off nor the switching on may appear among this case's lines.
        if (c.head == 0) {
            for (const std::string& l : sent)
                EXPECT_NE(OrvexSim::firstWord(l), "dpwr") << "no power command without a head";
        }
        link.cleanClose();
        EXPECT_FALSE(link.isOpen());
        // The simulator reads on its own side of the socket, so the goodbye may arrive shortly
        // after cleanClose() has returned.
        EXPECT_TRUE(eventually([&] { return lines().back() == "exit"; }));
    }
}

TEST_F(OrvexLink, EmptyPasswordSendsNoAnswerToTheChallenge)
{
    s.setPassword("pw");
    s.start();
    CVhOrvexZyrex2ethLoader link;
    link.setHead(1);
    // The missing password is noticed after the challenge. No digest is sent, so the unit has seen
    // nothing but the opening empty line.
    EXPECT_EQ(link.Connect(url().c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_INCORRECT_PASSWORD);
    EXPECT_EQ(s.received(), std::vector<std::string>{""});
    link.Close(false);
}

TEST_F(OrvexLink, LayerStackSensorClosesTheLinkAfterUnlocking)
{
    s.set("conn", R::text("3D4\r\n"));
    s.start();
    CVhOrvexZyrex2ethLoader link;
    link.setHead(1);
    // OK does not mean an open link here. For a layer-stack sensor the handshake stops after
    // "zrxu" and closes the socket, leaving the caller to check hovlandUnit().
    EXPECT_EQ(link.Connect(url().c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
    EXPECT_EQ(link.hovlandUnit(), 1);
    EXPECT_EQ(link.sensor3dType(), 4);
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(lines().back(), "zrxu");
}

TEST_F(OrvexLink, SensorEnquiryIsResentWhileTheUnitLooksForItsSensor)
{
    // Two "still looking" replies, then the sensor: three enquiries, the handshake goes on.
    s.push("conn", R::text("check for sensor\r\n"));
    // Queued replies are used up in order before the simulator's standing one, so the third
    // enquiry is the first to find a sensor. An empty reply counts as "still looking" too.
    s.push("conn", R::text(""));
    s.start();
    CVhOrvexZyrex2ethLoader link;
    link.setHead(1);
    EXPECT_EQ(link.Connect(url().c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
    EXPECT_EQ(s.count("conn"), 3);
    link.Close(false);

    // A unit that never finds it: the enquiry and 131 re-sends, then the last reply is judged.
    s.set("conn", R::text("check for sensor\r\n"));
    EXPECT_EQ(link.Connect(nullptr, CVhWenda2ethLoader::KIND_UNIT), VEXIL_PAN_SENSOR_NOT_CONNECTED);
    // Three enquiries from the first handshake, one from this one, and then its re-sends.
    EXPECT_EQ(s.count("conn"), 3 + 1 + CVhOrvexZyrex2ethLoader::CONN_RESENDS);
    EXPECT_TRUE(cap->contains("Timeout 'conn' command"));
    link.Close(false);

    // A read that fails: the link reconnects once and asks again.
    s.set("conn", R::text("PAN\r\n"));
    // One closed connection and a standing good reply behind it: the enquiry fails once and
    // succeeds after the reconnect, so Connect still returns OK.
    s.push("conn", R::closeNow());
    EXPECT_EQ(link.Connect(nullptr, CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
    EXPECT_TRUE(cap->contains("read failed first 'conn' command, reconnect and try again"));
    link.Close(false);
}

TEST_F(OrvexLink, StatusReplyGivesSerialAndFpga)
{
    // Digits of the serial become the number, so XYZ004711 gives 4711. An all-zero or missing
    // number gives 0 and an empty text, and 300 is not taken as an fpga version. Without the
    // closing "Ready." the result is 2 and nothing is stored, not even the values already in the
    // text.
    const struct {
        const char* reply;
        short rc;
        int serial;
        const char* text;
        int fpga;
    } cases[] = {
        {"fpga:6 sn:XYZ004711\r\nReady.\r\n", 1, 4711, "XYZ004711", 6},
        {"sn:XYZ000\r\nReady.\r\n", 1, 0, "", 0},
        {"fpga:10\r\nReady.\r\n", 1, -1, "", 10},
        {"fpga:300 sn:AB\r\nReady.\r\n", 1, 0, "", 0},
        {"fpga:6 sn:XYZ004711\r\n", 2, -1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Starting the serial at -1 separates "not touched" from a parsed 0. The third and fifth
        // cases depend on it.
        struct Link : CVhOrvexZyrex2ethLoader {
            Link() { m_serialNo = -1; }
        } link;
        char rx[64];
        std::snprintf(rx, sizeof rx, "%s", c.reply);
        EXPECT_EQ(link.try_parsestatus(rx, sizeof rx), c.rc);
        EXPECT_EQ(link.serialNo(), c.serial);
        EXPECT_STREQ(link.serialText(), c.text);
        EXPECT_EQ(link.fpgaVersion(), c.fpga);
    }
}

TEST_F(OrvexLink, ChassisAndSensorRepliesMapToTheirNumbers)
{
    // The same link parses all the replies in turn, so the cases after a good one also show that
    // old values are reset.
    CVhOrvexZyrex2ethLoader link;
    const struct {
        const char* reply;
        int type, revision;
    } chassis[] = {
        {"gen1 multiview=1 sensor=3d_v1", 0, -32767},
        {"gen4,col5\r\n", 3, 4},
        {"gen2 gen3 col1 col2", 2, 1},
        {"Syntax Error gen4", 0, -32767},
        {"", 0, -32767},
    };
    for (const auto& c : chassis) {
        SCOPED_TRACE(c.reply);
        link.parseOrvexChassisType(c.reply);
        EXPECT_EQ(link.chassisType(), c.type);
        EXPECT_EQ(link.chassisRevision(), c.revision);
    }
    const struct {
        const char* reply;
        int kind;
    } sensors[] = {{"PAN 3Dl\r\n", 0}, {"3Dv2", 2}, {"PAN,3D10", 10}, {"3D4 3Dv1", 4}, {"PAN", -32767},
                   {"Syntax Error 3D4", -32767}, {" \r\n", -32767}};
    // -32767 means that no 3D sensor was named. 3Dl gives 0, a valid kind, so a test for non-zero
    // would mix the two up.
    for (const auto& c : sensors)
        EXPECT_EQ(link.parse3dSensorType(c.reply), c.kind) << c.reply;
}

TEST_F(OrvexLink, ConfigurationValueAndTheLineBothReadersTake)
{
    CVhOrvexZyrex2ethLoader link;
    // The text holds the unit's address, the second address after the semicolon and the password
    // after the slash. The parts are stored separately, and urlForLog() hides the last one.
    ASSERT_TRUE(link.ParseUrl("h:7000;h2:7001/pw"));
    EXPECT_EQ(link.host(), "h");
    EXPECT_EQ(link.port(), 7000);
    EXPECT_EQ(link.secondHost(), "h2");
    EXPECT_EQ(link.secondPort(), 7001);
    EXPECT_EQ(link.unitPassword(), "pw");
    // A complete text sets the device name to "-1"; one that stops after the second host leaves it
    // empty and still counts as parsed.
    EXPECT_EQ(link.deviceName(), "-1");
    EXPECT_EQ(link.urlForLog("h:7000;h2:7001/pw"), "h:7000;h2:7001/(not shown)");

    CVhOrvexZyrex2ethLoader cut;
    EXPECT_TRUE(cut.ParseUrl("h:7000;h2"));
    EXPECT_EQ(cut.deviceName(), "") << "ends before the device name is set";
    EXPECT_FALSE(cut.ParseUrl("h"));
    EXPECT_FALSE(cut.ParseUrl(nullptr));

    // The blank-free line reads alike through the X-ray unit link's configuration reader.
    std::vector<std::string> tokens;
    bool first = false;
    // The delimiters are kept as tokens of their own, because analyzeConfigLine needs them to tell
    // a port from a password.
    vexil::utils::splitKeepDelims("localhost=h:7000;h2:7001/pw", " ;:=/\t", tokens, first);
    std::string name, pw;
    vexil::tcp::Url unit, sensor;
    ASSERT_TRUE(vexil::xray::orvex::Orvex::analyzeConfigLine(tokens, name, unit, sensor, pw));
    EXPECT_EQ(unit.host(), "h");
    EXPECT_EQ(unit.port(), 7000);
    EXPECT_EQ(sensor.port(), 7001);
    EXPECT_EQ(pw, "pw");
}

TEST_F(OrvexLink, ReaderFramesRepliesAndEndsOnEveryLimit)
{
    // The wanted codes are 0 for a complete reply, 2 for a closed peer, 3 for a time-out, 4 for a
    // full buffer and 5 for a rejection. The rejection counts only when the reply starts with it,
    // so the same words behind an "x" are an ordinary reply.
    const struct {
        const char* what;
        R reply;
        std::size_t room;
        int want;
    } cases[] = {
        {"plain reply", R::text("ok\r\n"), 4096, 0},
        {"reply in parts", [] {
             R r = R::text("ok\r\n");
             r.parts = {1, 3, 2};
             r.gapMs = 5;
             return r;
         }(), 4096, 0},
        {"the unit's own rejection", R::text("Syntax Error?\r\n"), 4096, 5},
        {"rejection with more text", R::text("x Syntax Error?\r\n"), 4096, 0},
        {"buffer full", R::text("0123456789\r\n"), 8, 4},
        {"closed peer", R::closeNow(), 4096, 2},
        {"silence", R::silence(), 4096, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.push("ask", c.reply);
        CVhOrvexZyrex2ethLoader link;
        // Started once, after the first reply is queued. url() needs the port, so this has to come
        // before the ReConnect below.
        if (!s.running())
            s.start();
        ASSERT_EQ(link.ReConnect(url().c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
        ASSERT_TRUE(link.sendText("ask\r\n"));
        char rx[4096];
        std::size_t got = 0;
        const auto t0 = Clock::now();
        EXPECT_EQ(link.readUntilDelimiter(rx, c.room, "Ready.\r\n", got, 1500), c.want);
        // The read may wait 1500 ms. Only silence may use that up; the other cases must end well
        // before it.
        EXPECT_LT(msSince(t0), c.want == 3 ? 4000 : 1000) << "a closed peer ends the read at once";
        // The text is terminated inside the room given, also when the reply was longer, as with 8
        // bytes of room.
        EXPECT_EQ(rx[c.room - 1], '\0');
        if (c.want == 3) {
            EXPECT_FALSE(link.isOpen()) << "a reply that did not come leaves a dead link, closed at once";
        }
        link.Close(false);
    }
}

TEST_F(OrvexLink, RepliesThatArriveTogetherAreReadOneAtATime)
{
    // Everything comes in one write: each read takes its own reply and leaves the rest, packet bytes
    // included, in the socket.
    s.push("ask", R::text("Syntax Error?\r\nReady.\r\none\r\nReady.\r\ntwo\r\nReady.\r\n" + OrvexSim::tail(), false));
    CVhOrvexZyrex2ethLoader link;
    connectAndAsk(link, "ask");
    char rx[64];
    std::size_t got = 0;
    EXPECT_EQ(link.readUntilDelimiter(rx, sizeof rx, "Ready.\r\n", got, 1000), 5);
    // The rejection is 15 bytes with its line end and "Ready.\r\n" adds 8. A count of 23 shows
    // that the read stopped there, though more had already arrived.
    EXPECT_EQ(got, 23u);
    for (const char* want : {"one\r\nReady.\r\n", "two\r\nReady.\r\n"}) {
        EXPECT_EQ(link.readUntilDelimiter(rx, sizeof rx, "Ready.\r\n", got, 1000), 0);
        EXPECT_STREQ(rx, want);
    }
    uint8_t packet[3] = {};
    // The packet bytes come straight from the socket. If a text read had taken more than its own
    // reply, they would be missing here.
    EXPECT_EQ(link.readUntilCount(packet, 3, 1000, nullptr), 0);
    EXPECT_EQ(packet[0], 3);
    link.Close(false);
}

TEST_F(OrvexLink, CancelCutsAReadAndLeavesTheReplyPending)
{
    // Written by the stopper thread while the link polls it, hence atomic. It is declared before
    // the link so that it outlives the callback that refers to it.
    std::atomic<bool> stop{false};
    CVhOrvexZyrex2ethLoader link;
    link.setCancel([&] { return stop.load(); });
    R late = R::text("late\r\n");
    // The reply comes after 1000 ms and the cancel after 30 ms, so ending within 800 ms proves
    // that the cancel ended the read. The link stays open, as the reply is still on its way.
    late.delayMs = 1000;
    s.push("ask", late);
    s.push("next", R::text("next\r\n"));
    s.start();
    ASSERT_EQ(link.ReConnect(url().c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
    ASSERT_TRUE(link.sendText("ask\r\n"));
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop = true;
    });
    char rx[256];
    const auto t0 = Clock::now();
    EXPECT_FALSE(link.ReadUntilString("Ready.\r\n", rx, sizeof rx));
    stopper.join();
    EXPECT_LT(msSince(t0), 800) << "the cancel cut the read before the reply came";
    EXPECT_TRUE(link.replyPending());
    EXPECT_TRUE(link.isOpen());

    // The rest of the cut reply is read away before the next command.
    stop = false;
    // The flag had to be lowered first, or the cancel would still be in force for this read.
    // Without the drain, the next read would return "late" as the answer to "next".
    EXPECT_TRUE(link.drainPendingReply());
    EXPECT_FALSE(link.replyPending());
    ASSERT_TRUE(link.sendText("next\r\n"));
    ASSERT_TRUE(link.ReadUntilString("Ready.\r\n", rx, sizeof rx));
    EXPECT_STREQ(rx, "next\r\nReady.\r\n");
    link.Close(false);
}

TEST_F(OrvexLink, UnitLogIsSavedAtCloseFromVersion34)
{
    // Both entries are needed: one switches saving on, the other names the file that is checked at
    // the end.
    configure("[LOGFILE]\nOrvexLogSave = 1\nOrvexLogPath = " + file("unit.log") + "\n");
    s.set("vers", R::text("3.4.0.12\r\n"));
    // The length after the "Z" includes the 3 header bytes, so 5 means two characters, "L1". The
    // string gets an explicit size because the zero byte would otherwise end it.
    s.push("plog", R::text(std::string("Z\x00\x05", 3) + "L1\r\n"));
    // From the second request on the block has length 3, header only. That ends the fetching,
    // hence the two "plog" commands counted below.
    s.set("plog", R::text(std::string("Z\x00\x03", 3)));
    s.start();
    CVhOrvexZyrex2ethLoader link;
    link.setHead(1);
    ASSERT_EQ(link.Connect(url().c_str(), CVhWenda2ethLoader::KIND_UNIT), VEXIL_OK);
    EXPECT_EQ(link.swVersion().getShortLabel(4), "3.4.0.12");
    link.cleanClose();
    EXPECT_EQ(s.count("plog"), 2);
    EXPECT_EQ(lines().back(), "exit") << "the socket goes back to the link for its goodbye";
    EXPECT_NE(vexil::test::readFile(file("unit.log")).find("L1"), std::string::npos);
}

} // namespace
