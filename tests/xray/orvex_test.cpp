/*
 * Drives the link to the X-ray unit against a simulator on the loopback address, from reading the
 * workstation's configuration line through login and locking to enquiries, metadata and log
 * download. The simulator answers a command from its queued replies first, filled with push(), and
 * otherwise with the standing reply given to set(). Results are checked in three places: the
 * return code, the lines the simulator received and the captured log. The sensor enquiries need
 * the link to be reserved first. The last two tests do without the simulator and check the crop
 * arithmetic and the parsers on random text.
 */
#include "xray/orvex/orvex.h"
#include "xray/orvex/orvexCom.h"

#include "core/env.h"
#include "imgt/imageT2.h"
#include "orvex/orvexSim.h"
#include "support/Elapsed.h"
#include "support/LogCapture.h"
#include "support/LoopbackPeer.h"
#include "utils/strings.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

using vexil::sim::OrvexSim;
using vexil::tcp::Url;
using vexil::xray::orvex::Orvex;
using vexil::xray::orvex::OrvexCom;
using vexil::xray::orvex::SensorType;
using vexil::xray::orvex::SessionInfo;
using Reply = OrvexSim::Reply;

namespace {

using vexil::test::msSince;

// Sixteen digest bytes give 32 hex digits; the 33rd byte holds the closing zero.
std::string md5Hex(const std::string& s)
{
    unsigned char d[16];
    vexil::utils::MD5Calc(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()), d);
    char hex[33] = {0};
    vexil::utils::MD5Print(d, hex, sizeof hex);
    return hex;
}

// Holds the simulator, the unit object and the log capture shared by the tests below. A test sets
// passwords and replies on the simulator, then calls connectUnit().
class OrvexLink : public vexil::test::EnvTempDirTest {
protected:
    // The base class sets up the temporary folder first, since both the ini and the log capture
    // use paths in it.
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        setIni("");
        cap = std::make_unique<vexil::test::LogCapture>(dir());
    }
    // Taken down in reverse: the unit goes while the simulator still runs, and the capture is
    // released before the base class cleans up.
    void TearDown() override
    {
        unit.reset();
        sim.stop();
        cap.reset();
        EnvTempDirTest::TearDown();
    }
    std::string cfgDir() const { return file("cfg") + "/"; }
    std::string unitLogDir() const { return file("unitlog") + "/"; }
    // The full ini text is built anew on each call, so settings from an earlier extra are not
    // carried over to the next.
    void setIni(const std::string& extra)
    {
        std::filesystem::create_directories(cfgDir());
        std::filesystem::create_directories(unitLogDir());
        loadVexilIni("[PATHS]\nConfigFiles = " + cfgDir() + "\n[LOGFILE]\nLogFilePath = " + unitLogDir() + "\n" + extra);
    }
    void writeConfig(const std::string& text) { vexil::test::writeFile(cfgDir() + Orvex::CONFIG_FILE, text); }

    // A unit link to the started simulator with a short reply time and no retries.
    Orvex& connectUnit(int replyMs = 300)
    {
        // A simulator already started is left alone, so a test can start it early to learn its
        // port or to put a password in place.
        if (!sim.running())
            sim.start();
        // This destroys any unit from an earlier call, so a reference returned before must not be
        // used afterwards.
        unit = std::make_unique<Orvex>();
        unit->com().setRetryCnt(0);
        unit->com().setReplyTime(replyMs);
        // ASSERT_EQ cannot be used here because it returns without a value, and this function
        // returns a reference.
        EXPECT_EQ(unit->connect(Url("127.0.0.1", sim.port())), 1);
        return *unit;
    }

    OrvexSim sim;
    std::unique_ptr<Orvex> unit;
    std::unique_ptr<vexil::test::LogCapture> cap;
};

// ---- configuration file

TEST_F(OrvexLink, ConfigLineForThisWorkstation)
{
    // One byte is kept back so the name stays zero-terminated even if it gets cut.
    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string upperHost = host;
    for (auto& c : upperHost)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    Url u, s;
    // A leftover value shows that getConfig() clears the password even when there is no file to
    // read.
    std::string pw = "stale";
    EXPECT_EQ(Orvex::getConfig(u, s, pw, nullptr), 223);
    EXPECT_TRUE(cap->contains("Cannot open orvex url config file: \""));
    EXPECT_EQ(pw, "");

    // The name is written in capitals to show that case does not matter. Its first line has the
    // malformed port 20x0 and is passed over, so the second line for the same name is the one
    // used.
    writeConfig("# comment = 1.2.3.4 : 1\n\nother = 10.0.0.1 : 2000 / x\n" + upperHost +
                " = 127.0.0.9 : 20x0 / bad\n" + upperHost + " = 127.0.0.1 : 2000 ; 127.0.0.1 : 5000 / PassWord\n");
    EXPECT_EQ(Orvex::getConfig(u, s, pw, nullptr), 1);
    EXPECT_EQ(u.toStr(), "127.0.0.1:2000");
    EXPECT_EQ(s.toStr(), "127.0.0.1:5000");
    // The password comes back in lower case, whatever the case in the file.
    EXPECT_EQ(pw, "password");
    EXPECT_FALSE(cap->contains("assWord")) << "configuration lines are never logged";

    // The name localhost fits any workstation. The line has neither sensor address nor password,
    // so both must come back empty instead of keeping the values of the previous call.
    writeConfig("  LocalHost=127.0.0.2:2001\n");
    EXPECT_EQ(Orvex::getConfig(u, s, pw, nullptr), 1);
    EXPECT_EQ(u.toStr(), "127.0.0.2:2001");
    EXPECT_EQ(s.host(), "");
    EXPECT_EQ(pw, "");

    writeConfig("nobody-here = 127.0.0.1 : 2000 / pw\n");
    // A readable file without a line for this workstation gives 36, whereas a file that cannot be
    // opened gave 223.
    EXPECT_EQ(Orvex::getConfig(u, s, pw, nullptr), 36);
    EXPECT_EQ(u.host(), "");
    EXPECT_EQ(pw, "");
}

TEST(OrvexConfigLine, TokenForms)
{
    // The line arrives already split into words and separators. One bad part voids the whole line:
    // with sensor port x, even the good unit address h:1 is returned empty, which prints as ":0".
    struct Case {
        std::vector<std::string> t;
        bool valid;
        const char* unit;
        const char* sensor;
        const char* pw;
    } cases[] = {
        {{"a", "=", "h", ":", "1"}, true, "h:1", ":0", ""},
        {{"a", "=", "h", ":", "1", "/", "pw"}, true, "h:1", ":0", "pw"},
        {{"a", "=", "h", ":", "1", ";", "s", ":", "2", "/", "pw"}, true, "h:1", "s:2", "pw"},
        {{"a", "=", "h", ":", "1", ";", "s", ":", "x"}, false, ":0", ":0", ""},
        {{"a", "=", "h", ":", "1x"}, false, ":0", ":0", ""},
        {{"a", ":", "h", ":", "1"}, false, ":0", ":0", ""},
        {{"a", "="}, false, ":0", ":0", ""},
        {{"", "=", "h", ":", "1"}, false, ":0", ":0", ""},
    };
    for (const auto& c : cases) {
        std::string name, pw;
        Url u, s;
        EXPECT_EQ(Orvex::analyzeConfigLine(c.t, name, u, s, pw), c.valid) << c.t.size();
        EXPECT_EQ(u.toStr(), c.unit);
        EXPECT_EQ(s.toStr(), c.sensor);
        EXPECT_EQ(pw, c.pw);
    }
}

// ---- login and lock

TEST_F(OrvexLink, LoginDigestAndLockWithoutSecretsInTheLog)
{
    sim.setPassword("PassWord");
    sim.start();
    writeConfig("localhost = 127.0.0.1 : " + std::to_string(sim.port()) + " / PassWord\n");
    Url u, s;
    std::string pw;
    ASSERT_EQ(Orvex::getConfig(u, s, pw, nullptr), 1);
    // The simulator is already running here, since its port had to be written into the
    // configuration file, so connectUnit() does not start it again.
    Orvex& o = connectUnit();
    o.setPassword(pw);
    EXPECT_EQ(o.reserve(), 1);
    EXPECT_TRUE(o.isReserved());

    const std::string challenge = "0123456789abcdef0123456789ABCDEF";
    // The digest is taken over the challenge followed by the password in capitals. getConfig()
    // handed over lower case, so the unit object has to raise it before hashing.
    const std::string digest = md5Hex(challenge + "PASSWORD");
    const auto rx = sim.received();
    // Checked first, because the next lines index into the list. The order is an empty line that
    // brings up the challenge, then the digest, then the lock command.
    ASSERT_GE(rx.size(), 3u);
    EXPECT_EQ(rx[0], "");
    EXPECT_EQ(rx[1], digest);
    EXPECT_EQ(rx[2], "zrxl");
    const std::string log = cap->text();
    EXPECT_EQ(log.find(digest), std::string::npos);
    EXPECT_EQ(log.find(challenge), std::string::npos);
    // Leaving out the first letter finds the password as spelled in the configuration file whether
    // or not that letter was changed.
    EXPECT_EQ(log.find("assWord"), std::string::npos);
    EXPECT_NE(log.find("Authenticated ok."), std::string::npos);
    EXPECT_NE(log.find("zrxl"), std::string::npos) << "traffic logging is back on after the login";
}

TEST_F(OrvexLink, LoginAndLockOutcomes)
{
    struct Case {
        const char* what;
        const char* password; // of the unit
        const char* given;
        Reply lock;
        int bootWait;
        short result;
        const char* log;
    } cases[] = {
        {"no login asked", "", "", Reply::text("locked\r\n"), 0, 1, nullptr},
        {"empty password", "pw", "", Reply::text("locked\r\n"), 0, 26,
         "Authentication required, and no password specified."},
        {"booting, no wait", "", "", Reply::text("booting\r\n"), 0, 319, "Orvex not yet started up."},
        {"somebody else", "", "", Reply::text("in use\r\n"), 0, 305, "Orvex locking failed"},
        {"unit closes", "", "", Reply::closeNow(), 0, 406, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The simulator is restarted for each case so that its password and lock reply are in
        // place before the unit connects.
        sim.stop();
        sim.setPassword(c.password);
        sim.set("zrxl", c.lock);
        sim.start();
        Orvex& o = connectUnit();
        o.setPassword(c.given);
        EXPECT_EQ(o.reserve(), c.result);
        // The capture keeps the lines of earlier cases, but the expected texts all differ, so an
        // older line cannot satisfy a later case.
        if (c.log) {
            EXPECT_TRUE(cap->contains(c.log));
        }
        unit.reset();
    }
}

TEST_F(OrvexLink, WrongPasswordCostsThePenalty)
{
    sim.setPassword("right");
    Orvex& o = connectUnit();
    o.setPassword("wrong");
    // Timing starts after the connection is made, so it measures reserve() alone, which holds the
    // caller back after a refused digest.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(o.reserve(), 26);
    EXPECT_GE(msSince(t0), 2900);
    EXPECT_TRUE(cap->contains("... Penalty time done, ok to continue."));
    EXPECT_FALSE(o.isReserved());
}

TEST_F(OrvexLink, BootWaitRetriesEverySecond)
{
    setIni("[CAPTURE]\nWaitForOrvexBootSec = 2\n");
    // A standing reply, not a queued one, because the lock is asked for several times.
    sim.set("zrxl", Reply::text("booting\r\n"));
    Orvex& o = connectUnit();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(o.reserve(), 319);
    EXPECT_GE(msSince(t0), 1900);
    // With a wait of two seconds the lock is tried at the start and then about once a second, so
    // two or three requests are expected depending on timing.
    EXPECT_GE(sim.count("zrxl"), 2);
    EXPECT_LE(sim.count("zrxl"), 3);
}

// ---- status, metadata, commands

TEST_F(OrvexLink, StatusExchange)
{
    sim.setUnitState(5, 17);
    Orvex& o = connectUnit();
    int state = 0, err = 0;
    // One exchange goes both ways: 3 is the state told to the unit, while 5 and 17 are the state
    // and error it reports back.
    EXPECT_EQ(o.getAndTellStatus(3, state, err), 1);
    EXPECT_EQ(state, 5);
    EXPECT_EQ(err, 17);
    EXPECT_EQ(o.getState(), 5);
    EXPECT_EQ(sim.received().back(), "gats 3");

    // The replies fail at different depths: nothing in the line, a value where the bare command
    // word belongs, and a good command word with no state behind it. The caller gets 101 for each,
    // and just the log tells them apart.
    struct Bad {
        const char* reply;
        const char* log;
    } bad[] = {{"\r\n", "Failed to parse gats-response, err: 4."},
               {"gats=1\r\n", "Failed to parse gats-response, err: 5."},
               {"gats errc=1\r\n", "Failed to parse status from gats-response"}};
    for (const auto& b : bad) {
        sim.push("gats", Reply::text(b.reply));
        EXPECT_EQ(o.getAndTellStatus(3, state, err), 101) << b.reply;
        EXPECT_TRUE(cap->contains(b.log)) << b.log;
    }
    sim.push("gats", Reply::text("gats 4\r\n"));
    EXPECT_EQ(o.getAndTellStatus(3, state, err), 1);
    // A reply without errc is valid and means error 0.
    EXPECT_EQ(err, 0);
}

// A host thread reads the unit's state while the capture thread's status polls write it: every read
// is a state the unit had (run under a thread sanitizer, a plain member shows as a race).
TEST_F(OrvexLink, StateReadWhileStatusPollsWriteIt)
{
    constexpr int kPolls = 100;
    // Replies alternate between 4 and 5. The last index is 99, an odd one, so the final state
    // checked at the end is 5.
    for (int i = 0; i < kPolls; ++i)
        sim.push("gats", Reply::text(i % 2 ? "gats 5\r\n" : "gats 4\r\n"));
    Orvex& o = connectUnit();
    std::atomic<bool> done{false};
    // A plain int is enough: the poller alone writes it, and it is read after join().
    int failed = 0;
    std::thread poller([&] {
        for (int i = 0; i < kPolls; ++i) {
            int state = 0, err = 0;
            if (o.getAndTellStatus(3, state, err) != 1)
                ++failed;
        }
        done = true;
    });
    int reads = 0;
    // The second condition guarantees one read even if the poller finishes before this loop
    // begins.
    while (!done || reads == 0) {
        const int st = o.getState();
        ++reads;
        EXPECT_TRUE(st == Orvex::ST_CONNECTED || st == 4 || st == 5) << st;
        // Leaves the loop rather than the test, because join() below must still run: destroying a
        // thread that was not joined ends the program.
        if (::testing::Test::HasFailure())
            break;
    }
    poller.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(o.getState(), 5);
}

TEST_F(OrvexLink, MetadataInTwoPartsAndTooMuch)
{
    const std::string md = OrvexSim::record(29, OrvexSim::be16(703)) + OrvexSim::record(30, OrvexSim::be16(125)) +
                           OrvexSim::tail();
    Reply split = Reply::text(md, false);
    // The first record is 5 bytes long, so the cut after 4 splits its value. The rest comes 1500
    // ms later, far beyond the 300 ms reply time, and must still be joined to the first part.
    split.parts = {4};
    split.gapMs = 1500;
    sim.push("gmda", split);
    sim.push("gmda", Reply::text(std::string(100000, '\x50'), false));
    Orvex& o = connectUnit();
    SessionInfo out;
    EXPECT_EQ(o.askMetadata(&out), 1);
    EXPECT_DOUBLE_EQ(out.kV, 70.3);
    EXPECT_DOUBLE_EQ(out.mA, 12.5);
    EXPECT_EQ(o.getMetadata(), out);

    // The out pointer may be null. This call takes the second queued reply, whose size is beyond
    // what is accepted.
    EXPECT_EQ(o.askMetadata(nullptr), 101);
    EXPECT_TRUE(cap->contains("Got too much metadata: 100000 bytes. Aborting."));
}

TEST_F(OrvexLink, PatientAndCalibrationCommands)
{
    Orvex& o = connectUnit();
    const std::string name = Orvex::encryptStringToAsciiHex("Doe^Jane", 0);
    const std::string id = Orvex::encryptStringToAsciiHex("PID-0042", 1);
    EXPECT_EQ(o.setPatientId(name, id), 1);
    // The simulator unscrambles what it received, so this covers the way from plain text through
    // hex digits and back.
    EXPECT_EQ(sim.patientName(), "Doe^Jane");
    EXPECT_EQ(sim.patientId(), "PID-0042");
    EXPECT_FALSE(cap->contains(name)) << "patient commands stay out of the log";
    EXPECT_TRUE(cap->contains("Sending patient name/id."));
    // Logging of sent data is switched off for the patient command alone, so the option must be
    // set again afterwards.
    EXPECT_EQ(o.com().getLogOptions() & vexil::tcp::LOG_SEND_DATA, vexil::tcp::LOG_SEND_DATA);

    // With no answer the call ends in a timeout, and the command must stay out of the log on this
    // path too.
    sim.push("pati", Reply::silence());
    EXPECT_EQ(o.setPatientId(name, id), 408);
    EXPECT_FALSE(cap->contains(name));
    // The late answer would be read as the next reply: the link closed, the next use connects afresh.
    EXPECT_FALSE(o.getConnected());
    EXPECT_EQ(o.setExposure(true), 406);
    ASSERT_EQ(o.connect(Url("127.0.0.1", sim.port())), 1);

    // Modes 2, 4 and 5 are sent as cali1, cali2 and cali4; the last one drops the program number.
    EXPECT_EQ(o.setProgMode(2, 7), 1);
    EXPECT_EQ(o.setProgMode(4, 3), 1);
    EXPECT_EQ(o.setProgMode(5, 0), 1);
    EXPECT_THROW(o.setProgMode(1, 0), vexil::VhException);
    // The flag is inverted on the wire: exposure off is sent as "noex 1".
    EXPECT_EQ(o.setExposure(false), 1);
    const auto rx = sim.received();
    // The last four lines are compared as a block, which also shows that the rejected mode 1 sent
    // nothing between them.
    const std::vector<std::string> tail(rx.end() - 4, rx.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"cali1 7", "cali2 3", "cali4", "sets noex 1"}));
    try {
        o.setProgMode(1, 0);
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected progMode: 1."), std::string::npos);
    }
}

// ---- enquiries

TEST_F(OrvexLink, SensorEnquiries)
{
    // The conn words choose the panel, and the fpga number refines it where a head is enquired:
    // PAN gives 9 with 17, 10 with 16 and 8 with 7. For 3DV2 the panel is settled by the word
    // alone, so a head is asked there only when the ceph side is rotating. QUARN settles the ceph
    // side without a head enquiry.
    struct Case {
        const char* conn;
        const char* zrx2;
        SensorType pan, ceph;
        int heads;
    } cases[] = {
        {"PAN CEPH QUARN\r\n", "fpga:17 sn:ABCDEFGHIJK\r\n", 9, 15, 1},
        {"PAN\r\n", "fpga:16 sn:ABCDEFGHIJK\r\n", 10, 0, 1},
        {"PAN\r\n", "fpga:7 sn:ABCDEFGHIJK\r\n", 8, 0, 1},
        {"3DV2 CEPH\r\n", "", 5, 16, 0},
        {"3DV2 CEPH ROTATING\r\n", "fpga:17 sn:ABCDEFGHIJK\r\n", 5, 13, 1},
        {"3D9 CEPH ROTATING\r\n", "fpga:9 sn:ABCDEFGHIJK\r\n", 7, 14, 1},
        {"3Dx\r\n", "", 6, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        sim.stop();
        sim.set("conn", Reply::text(c.conn));
        sim.set("zrx2", Reply::text(c.zrx2));
        Orvex& o = connectUnit();
        // Counts are taken beforehand and compared as differences, so requests from earlier rounds
        // do not matter.
        const int conns = sim.count("conn");
        const int heads = sim.count("head");
        SensorType t = -1;
        // Without a reservation the call is refused before anything is sent, which the unchanged
        // conn count confirms.
        EXPECT_EQ(o.askSensorTypeCeph(&t), 101) << "not reserved";
        EXPECT_EQ(sim.count("conn"), conns);
        ASSERT_EQ(o.reserve(), 1);
        EXPECT_EQ(o.askSensorTypeBoth(), 1);
        EXPECT_EQ(o.getSensorTypePan(), c.pan);
        EXPECT_EQ(o.getSensorTypeCeph(), c.ceph);
        EXPECT_EQ(sim.count("head") - heads, c.heads);
        unit.reset();
    }

    // One side asked: only that side's head is enquired and only its type stored.
    sim.stop();
    sim.set("conn", Reply::text("PAN CEPH\r\n"));
    sim.set("zrx2", Reply::text("fpga:12 sn:ABCDEFGHIJK\r\n"));
    Orvex& o = connectUnit();
    ASSERT_EQ(o.reserve(), 1);
    // Counts complete lines, because sim.count("head") would not tell head 1 from head 2.
    const auto heads = [&](const char* line) {
        const auto rx = sim.received();
        return std::count(rx.begin(), rx.end(), std::string(line));
    };
    const auto head1 = heads("head 1");
    const auto head2 = heads("head 2");
    SensorType t = 0;
    // With fpga 12 the pan side becomes 10 and the ceph side stays 0 until it is asked for itself.
    // The later ceph enquiry gives 14 and leaves the pan value alone.
    EXPECT_EQ(o.askSensorTypePan(&t), 1);
    EXPECT_EQ(t, 10);
    EXPECT_EQ(o.getSensorTypeCeph(), 0);
    EXPECT_EQ(heads("head 1") - head1, 1);
    EXPECT_EQ(heads("head 2") - head2, 0);
    EXPECT_EQ(o.askSensorTypeCeph(&t), 1);
    EXPECT_EQ(t, 14);
    EXPECT_EQ(o.getSensorTypePan(), 10);
    EXPECT_EQ(heads("head 1") - head1, 1);
    EXPECT_EQ(heads("head 2") - head2, 1);
}

TEST_F(OrvexLink, EnquiryFailures)
{
    Orvex& o = connectUnit();
    ASSERT_EQ(o.reserve(), 1);
    sim.push("head", Reply::text("unknown head\r\n"));
    SensorType t = 0;
    EXPECT_EQ(o.askSensorTypePan(&t), 601);

    // Known refusals each have their own code; an answer that is not recognised gives 603.
    struct Init {
        const char* reply;
        short rc;
    } inits[] = {{"PC Communication Disabled\r\n", 30}, {"Timeout\r\n", 33}, {"No Ceph PCB\r\n", 28}, {"?\r\n", 603}};
    for (const auto& i : inits) {
        sim.push("init", Reply::text(i.reply));
        int fw = 0;
        std::string sn;
        EXPECT_EQ(o.com().getZyrexInfo(1, fw, sn), i.rc) << i.reply;
    }
    // The reply lacks the fpga number, so it counts as unreadable. The queued line is then used
    // up, and the same call succeeds with the standing reply.
    sim.push("zrx2", Reply::text("sn:ABCDEFGHIJK\r\n"));
    int fw = 0;
    std::string sn;
    EXPECT_EQ(o.com().getZyrexInfo(2, fw, sn), 101);
    // The head number must be 1 or 2; another value is a caller error and throws instead of
    // returning a code.
    EXPECT_THROW(o.com().getZyrexInfo(3, fw, sn), vexil::VhException);
    EXPECT_EQ(o.com().getZyrexInfo(2, fw, sn), 1);
    EXPECT_EQ(fw, 17);
    EXPECT_EQ(sn, "ABCDEFGHIJK");

    // Starts at a value the reply does not contain, so the 0 checked below must come from the
    // unit.
    vexil::xray::orvex::ComMode mode = 5;
    EXPECT_EQ(o.askComMode(&mode), 1);
    EXPECT_EQ(mode, 0);
    sim.push("comm", Reply::text("Syntax Error\r\n"));
    EXPECT_EQ(o.askComMode(&mode), 43);
    // On failure the caller's variable is set to -1, while the mode remembered by the object keeps
    // its last good value.
    EXPECT_EQ(mode, -1);
    EXPECT_EQ(o.getComMode(), 0);

    EXPECT_EQ(o.askImagingConfig(), 1);
    EXPECT_EQ(o.getImagingConfig().getImaginingPair(), 2);
    sim.push("dtyp", Reply::text("Syntax Error\r\n"));
    EXPECT_EQ(o.askImagingConfig(), 310);
    EXPECT_EQ(o.getImagingConfig().orvexKind, 1) << "kept on failure";

    Url url;
    EXPECT_EQ(o.askSensorUrl(&url), 1);
    EXPECT_EQ(url.toStr(), "127.0.0.1:5000");
    sim.push("dalw", Reply::text("wrong mode\r\n"));
    EXPECT_EQ(o.askSensorUrl(&url), 301);
    // Same rule as for the mode: the caller's address is emptied, the stored one is kept.
    EXPECT_EQ(url.host(), "");
    EXPECT_EQ(o.getSensorUrl().toStr(), "127.0.0.1:5000");
    sim.push("qarn", Reply::text("orvex error\r\n"));
    EXPECT_EQ(o.activateQuarn(&url), 311);

    EXPECT_EQ(o.setSensorPower(1, false), 1);
    sim.push("dpwr", Reply::text("nope\r\n"));
    EXPECT_EQ(o.setSensorPower(1, true), 501);
}

TEST_F(OrvexLink, DeviceInfoAndDisconnect)
{
    Orvex& o = connectUnit();
    EXPECT_EQ(o.getState(), 103);
    // Connecting again while connected succeeds at once and sends nothing, not even an exit.
    EXPECT_EQ(o.connect(Url("127.0.0.1", sim.port())), 1);
    EXPECT_TRUE(sim.received().empty()) << "no traffic on a connected link";
    EXPECT_EQ(o.updDevInfo(), 1);
    EXPECT_EQ(o.getSwVersion().getShortLabel(4), "3.4.0.12");
    // The exchange runs both ways: the unit's version is read and this program's own version is
    // told to the unit.
    EXPECT_EQ(sim.vexilVersion(), vexil::Env::getVexilVersion().getShortLabel(5));
    sim.push("dvrs", Reply::text("nope\r\n"));
    EXPECT_EQ(o.updDevInfo(), 304);
    // The unit is told with exit that the link is ending, and the state falls back to 101, the
    // value of an object not yet connected.
    EXPECT_EQ(o.disconnect(), 1);
    EXPECT_EQ(o.getState(), 101);
    EXPECT_EQ(sim.count("exit"), 1);
}

TEST_F(OrvexLink, TransportFailures)
{
    Orvex fresh;
    EXPECT_EQ(fresh.getState(), 101);
    EXPECT_EQ(fresh.connect(Url("127.0.0.1", vexil::test::LoopbackPeer::refusingPort())), 403);
    EXPECT_EQ(fresh.getState(), 101);

    // Queued before connecting, which is possible because connecting sends no command that could
    // use the reply up.
    sim.push("vers", Reply::closeNow());
    Orvex& o = connectUnit();
    EXPECT_EQ(o.askSwVersion(nullptr), 406);
    EXPECT_TRUE(o.getSwVersion().isNull());

    // The old unit and the reference o end here; the next connectUnit() builds a new one with a
    // 200 ms reply time.
    unit.reset();
    sim.push("vers", Reply::silence());
    Orvex& p = connectUnit(200);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.askSwVersion(nullptr), 408);
    // With retries set to 0 a silent unit costs about one reply time, so two seconds is a generous
    // limit.
    EXPECT_LT(msSince(t0), 2000);
}

// ---- unit log

TEST_F(OrvexLink, LogDownloadEndsAndIsBounded)
{
    Orvex& o = connectUnit();
    // The old content must be gone even though the unit has no log to give.
    std::string log = "x";
    EXPECT_EQ(o.com().getOrvexLog(log), 1);
    EXPECT_EQ(log, "");

    // The text is a separate literal because a and b are hex digits and would be read as part of
    // \x05. The 3 keeps the zero byte.
    const std::string chunk = std::string("Z\x00\x05", 3) + "ab\r\n";
    sim.push("plog", Reply::text(chunk));
    sim.push("plog", Reply::text(chunk));
    EXPECT_EQ(o.com().getOrvexLog(log), 1);
    // The Z and the two length bytes are stripped from both chunks, while the closing "Ready."
    // lines stay in the text.
    EXPECT_EQ(log, "ab\r\nReady.\r\nab\r\nReady.\r\n");

    for (int i = 0; i < 3; ++i)
        sim.push("plog", Reply::text("Syntax Error\r\n"));
    EXPECT_EQ(o.com().getOrvexLog(log), 43);
    EXPECT_TRUE(cap->contains("Current Orvex version does not support 'plog'."));

    // A unit that never ends its log: stopped at OrvexLogMaxSizeKB.
    setIni("[LOGFILE]\nOrvexLogMaxSizeKB = 1\n");
    // 0x01F4 is 500, the number of letters that follow.
    const std::string big = std::string("Z\x01\xF4", 3) + std::string(500, 'L');
    // As a standing reply this chunk is sent for each request, so the size limit is what stops the
    // download.
    sim.set("plog", Reply::text(big));
    EXPECT_EQ(o.com().getOrvexLog(log), 408);
    // The limit is 1 KB; the bound allows for going past it by part of a chunk.
    EXPECT_LE(log.size(), 2048u);
}

TEST_F(OrvexLink, SaveUnitLogByVersionAndPath)
{
    Orvex& o = connectUnit();
    // The version has not been asked for yet, and without it the call gives up with 39.
    EXPECT_EQ(o.askAndSaveOrvexLog(), 39);
    vexil::ModuleVer v;
    v.assign("3.3");
    o.setSwVersion(v);
    // Version 3.3 counts as having no log to fetch: the call succeeds, and the next line shows
    // that no request went out.
    EXPECT_EQ(o.askAndSaveOrvexLog(), 1);
    EXPECT_EQ(sim.count("plog"), 0);

    v.assign("3.4.0.12");
    o.setSwVersion(v);
    sim.push("plog", Reply::text(std::string("Z\x00\x05", 3) + "L1\r\n"));
    // With a slash at the end the setting names a folder and the file is called Orvex.log; a bare
    // name, as further down, is placed in the general log folder.
    setIni("[LOGFILE]\nOrvexLogPath = " + file("ol") + "/\n");
    std::filesystem::create_directories(file("ol"));
    EXPECT_EQ(o.askAndSaveOrvexLog(), 1);
    EXPECT_EQ(vexil::test::readFile(file("ol/Orvex.log")), "L1\r\nReady.\r\n");

    setIni("[LOGFILE]\nOrvexLogPath = unit.txt\n");
    EXPECT_EQ(vexil::xray::orvex::OrvexLogFileAppender::append("A"), 1);
    EXPECT_EQ(vexil::test::readFile(unitLogDir() + "unit.txt"), "A");

    setIni("[LOGFILE]\nOrvexLogSave = 0\n");
    EXPECT_EQ(o.askAndSaveOrvexLog(), 1);
    EXPECT_TRUE(cap->contains("Saving of orvex.log disabled."));
}

TEST_F(OrvexLink, UnitLogIsClippedBeforeAppending)
{
    // Each kilobyte starts with the next letter of the alphabet, so a cut that is off by one
    // kilobyte shows up in the comparison.
    std::string old(4000 * 1024, 'o');
    for (std::size_t i = 0; i < old.size(); i += 1024)
        old[i] = static_cast<char>('a' + (i / 1024) % 26);
    vexil::test::writeFile(unitLogDir() + "Orvex.log", old);
    setIni("[LOGFILE]\nOrvexLogMaxSizeKB = 2000\n");
    // The Orvex object is a temporary that is gone after this statement, so the listener has to
    // work without it.
    auto listener = Orvex().makeLogFileListener();
    listener->logContent("NEW", 3);
    const std::string now = vexil::test::readFile(unitLogDir() + "Orvex.log");
    // A file over the 2000 KB limit is cut to its last 1000 KB, half the limit, and the new text
    // goes behind that.
    EXPECT_EQ(now, old.substr(old.size() - 1000 * 1024) + "NEW");
}

// ---- ceph crop region

TEST(CephCropRegion, MirroredIntersectedAndWidened)
{
    // Millimetres become pixels, are cut to the image and mirrored left to right. In the first
    // case 10 pixels per mm give x 100 and width 300, so x becomes 1000 - 100 - 300 = 600. If what
    // remains is within 10 mm of the full image both ways, the whole image is taken: 990 of 1000
    // is widened, 989 is not.
    struct Case {
        double pixelUm;
        imgt::Rect mm;
        imgt::Rect roi;
    } cases[] = {
        {100.0, imgt::Rect(10, 20, 30, 40), imgt::Rect(600, 200, 300, 400)},
        {100.0, imgt::Rect(0, 0, 90, 70), imgt::Rect(0, 0, 1000, 800)}, // m 100: 900 x 700 is whole
        {100.0, imgt::Rect(-20, -10, 50, 50), imgt::Rect(700, 0, 300, 400)},
        {1000.0, imgt::Rect(0, 0, 989, 790), imgt::Rect(11, 0, 989, 790)}, // m 10: one short stays
        {1000.0, imgt::Rect(0, 0, 990, 790), imgt::Rect(0, 0, 1000, 800)},
        {0.0, imgt::Rect(0, 0, 10, 10), imgt::Rect(0, 0, 1000, 800)}, // unknown pixel size
    };
    for (const auto& c : cases) {
        imgt::ImageT2<unsigned short> img(1000, 800);
        img.buffer().attrib().pixelUm = c.pixelUm;
        EXPECT_EQ(vexil::xray::orvex::transfromCephAreaToRoi(c.mm, img, nullptr), c.roi) << c.mm.toStr();
    }
}

// ---- reply parsers against random bytes (a socket pair stands in for the unit)

TEST(OrvexReplyRobustness, RandomRepliesGiveCodes)
{
    std::mt19937 rng(1216);
    // Pieces of real replies mixed with two non-text bytes, so that random picks sometimes form
    // words the parsers know. It holds no zero byte, which strlen relies on.
    const char* alphabet = "gats comm=:errc 0123456789 dtypsensor=device=3d_v1 Syntax Error\r\n\x01\xff";
    const std::size_t alen = std::strlen(alphabet);
    for (int i = 0; i < 300; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        OrvexCom com;
        com.setLogger(vexil::LogMock::get());
        com.setRetryCnt(0);
        // A short reply time keeps 300 rounds quick when an answer is not recognised and the call
        // has to time out.
        com.setReplyTime(50);
        com.setConnectedSocket(sv[0], Url("sim", 1));
        std::string reply(rng() % 40, ' ');
        for (auto& c : reply)
            c = alphabet[rng() % alen];
        // The regular ending is added so that most rounds get as far as the parser instead of
        // waiting for more data.
        reply += "\r\nReady.\r\n";
        ASSERT_EQ(::send(sv[1], reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
        short rc = 0;
        switch (i % 3) {
        case 0: {
            int st = 0, err = 0;
            rc = com.getAndTellStatus(2, st, err);
            break;
        }
        case 1: {
            vexil::xray::orvex::ComMode m = 0;
            rc = com.getComMode(m);
            break;
        }
        default: {
            vexil::xray::orvex::ImagingConfig cfg;
            rc = com.getImagingConfig(cfg);
            // Whatever the text left in the fields, the pair number must stay within 1 to 8.
            EXPECT_GE(cfg.getImaginingPair(), 1);
            EXPECT_LE(cfg.getImaginingPair(), 8);
        }
        }
        // Garbage may succeed by chance or end in one of the known refusal, parse or timeout
        // codes; another value would mean an unhandled path.
        EXPECT_TRUE(rc == 1 || rc == 43 || rc == 101 || rc == 310 || rc == 408) << rc << " " << reply;
        ::close(sv[1]);
    }
}

} // namespace
