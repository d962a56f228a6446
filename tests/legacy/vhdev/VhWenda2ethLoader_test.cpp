// The Ethernet-box command link against the simulated box and scripted loopback peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/VhWenda2ethLoader.h"
#include "legacy/vhdev/WendaTest.h"
#include "support/Elapsed.h"
#include "support/LoopbackPeer.h"

namespace {

using vexil::CVhWenda2ethLoader;
using vexil::test::writeFile;
using vexil::sim::WendaSim;
using Clock = std::chrono::steady_clock;

using vexil::test::msSince;

// Exercises the command link to the box from URL parsing to the goodbye. The simulated box answers
// whole handshakes and command sequences, while scripted loopback peers produce what it would not:
// replies cut short, silence and bursts. Connect runs the complete handshake; ReConnect only opens
// the connection, so a scripted peer can control what the link reads from the first byte. Reply
// limits come from timing settings shared by all links, so a test changes them before the wait it
// measures. This type makes m_waitUs public, so a test can choose how long DataWaiting waits.
struct Link : CVhWenda2ethLoader {
    using CVhWenda2ethLoader::m_waitUs;
};

std::string url(int port, const std::string& tail = "")
{
    return "127.0.0.1:" + std::to_string(port) + "/SENSOR1" + tail;
}

// The base provides the captured log (cap), file paths and the means to write a configuration.
class WendaLink : public vexil::test::WendaTest {};

TEST_F(WendaLink, UrlGivesHostPortDeviceNameAndPassword)
{
    // The device name keeps the password as part of itself, "SENSOR/pw", and the password is also
    // given alone. A URL without a name is refused, yet the host and port already parsed remain
    // set.
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* name;
        const char* password;
    } cases[] = {
        {"box:5000/SENSOR/pw", true, "box", 5000, "SENSOR/pw", "pw"},
        {"box:5000/SENSOR", true, "box", 5000, "SENSOR", ""},
        {"box:5000", false, "box", 5000, "", ""},
        {"box", false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        // A new link per case, so that no field left from the case before can satisfy a check.
        Link l;
        EXPECT_EQ(l.ParseUrl(c.url), c.ok) << c.url;
        EXPECT_EQ(l.host(), c.host) << c.url;
        EXPECT_EQ(l.port(), c.port) << c.url;
        EXPECT_EQ(l.deviceName(), c.name) << c.url;
        EXPECT_EQ(l.password(), c.password) << c.url;
    }
    // Only the password field is replaced; a URL without one passes unchanged.
    EXPECT_EQ(CVhWenda2ethLoader::maskUrl("box:5000/SENSOR/pw"), "box:5000/SENSOR/(not shown)");
    EXPECT_EQ(CVhWenda2ethLoader::maskUrl("box:5000/SENSOR"), "box:5000/SENSOR");
}

TEST_F(WendaLink, HandshakeWithoutLoginKeepsTheVersion)
{
    WendaSim s;
    s.start();
    Link l;
    ASSERT_EQ(l.Connect(url(s.port()).c_str(), 1), VEXIL_OK);
    EXPECT_STREQ(l.version(), "2.1.0.5");
    // The box has taken every line once it said goodbye: the last empty one may still be on its way
    // when the handshake returns.
    l.Close(true);
    EXPECT_FALSE(l.isOpen());
    // The whole dialogue in order: an empty line opens it, the version is asked, swnd names the
    // device, and wenda asks for the status. An extra or absent line fails the comparison.
    EXPECT_EQ(s.received(), (std::vector<std::string>{"", "vers", "swnd SENSOR1", "", "wenda", "", "exit"}));
    EXPECT_EQ(s.errors(), "");
    EXPECT_EQ(s.count("exit"), 1);
}

TEST_F(WendaLink, LoginAnswersTheChallengeWithTheDigest)
{
    const std::string challenge = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
    WendaSim s;
    // The mixed case is deliberate: the digest is made from the upper-cased password, so hashing
    // it as written would fail.
    s.setPassword("Secret");
    s.setChallenge(challenge);
    // The link sends the device name with the password still in it, so the simulator has to know
    // the device by that full name.
    s.setDeviceName("SENSOR1/Secret");
    s.start();
    Link l;
    ASSERT_EQ(l.Connect(url(s.port(), "/Secret").c_str(), 1), VEXIL_OK);
    const std::vector<std::string> rx = s.received();
    // The first line is the empty one that brings the challenge and the second is the digest, so
    // at least two must exist before rx[1] is read.
    ASSERT_GE(rx.size(), 2u);
    // 32 lower-case hex digits of MD5(challenge + upper-cased password), then CR LF: 34 bytes.
    EXPECT_EQ(rx[1], WendaSim::md5Hex(challenge + "SECRET"));
    EXPECT_EQ(rx[1].size(), 32u);
    EXPECT_EQ(s.errors(), "");
    EXPECT_TRUE(cap->contains("Authenticated ok"));
    // Neither the password, the challenge nor the digest reach the log.
    const std::string log = cap->text();
    // Both spellings of the password are searched for, since the link handles it as given and
    // upper-cased.
    for (const std::string& secret : {std::string("Secret"), std::string("SECRET"), challenge, rx[1]})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    l.Close(true);
}

TEST_F(WendaLink, LoginFailures)
{
    {
        WendaSim s;
        s.setPassword("right");
        s.start();
        Link l;
        // Here the digest is sent and the box refuses it.
        EXPECT_EQ(l.Connect(url(s.port(), "/wrong").c_str(), 1), VEXIL_INCORRECT_PASSWORD);
        EXPECT_TRUE(cap->contains("Authentication failed"));
        l.Close(false);
    }
    {
        WendaSim s;
        s.setPassword("right");
        s.start();
        Link l;
        // The code is the same as for a wrong password, but the link gives up by itself; only the
        // log tells the two apart.
        EXPECT_EQ(l.Connect(url(s.port()).c_str(), 1), VEXIL_INCORRECT_PASSWORD);
        EXPECT_TRUE(cap->contains("Authentication required, and no password specified"));
        // Closing with false sends no goodbye; an "exit" would otherwise appear in the list
        // compared below.
        l.Close(false);
        // Nothing after the empty line that brought the challenge.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(s.received(), (std::vector<std::string>{""}));
    }
}

TEST_F(WendaLink, StatusRepliesOfTheBox)
{
    // The reply must begin with the status field: the last case holds the same words in another
    // order and is refused. A reply cut off before the busy flag is refused too, not taken as
    // free.
    const struct {
        const char* reply;
        short rc;
        const char* log;
    } cases[] = {
        {"status:3 sensor busy:n\r\n", VEXIL_OK, nullptr},
        {"status:3 sensor busy:y\r\n", VEXIL_XRAY_BUSY, "Device busy, Somobody else is using device"},
        {"status:8 sensor busy:n\r\n", VEXIL_DEV_NOT_PRESENT, "No box"},
        {"status:3 sensor\r\n", VEXIL_DEV_NOT_PRESENT, "Invalid status response"},
        {"sensor status:3 busy:n\r\n", VEXIL_DEV_NOT_PRESENT, "Invalid status response"},
    };
    for (const auto& c : cases) {
        WendaSim s;
        // Only this one reply is replaced, so the handshake gets as far as the status query.
        s.set("wenda", WendaSim::Reply::text(c.reply));
        s.start();
        Link l;
        EXPECT_EQ(l.Connect(url(s.port()).c_str(), 1), c.rc) << c.reply;
        // A null log text marks the case that succeeds and has no message to look for.
        if (c.log) {
            EXPECT_TRUE(cap->contains(c.log)) << c.reply;
        }
        l.Close(false);
    }
    WendaSim s;
    // A device name the box does not know ends the handshake with the same code as an absent box.
    s.set("swnd", WendaSim::Reply::text("unknown wenda SENSOR1\r\n"));
    s.start();
    Link l;
    EXPECT_EQ(l.Connect(url(s.port()).c_str(), 1), VEXIL_DEV_NOT_PRESENT);
    l.Close(false);
}

TEST_F(WendaLink, SyntaxErrorIsSentTenTimes)
{
    WendaSim s;
    s.set("sthr", WendaSim::Reply::text("Syntax Error\r\n"));
    s.start();
    Link l;
    ASSERT_EQ(l.Connect(url(s.port()).c_str(), 1), VEXIL_OK);
    EXPECT_FALSE(l.SendCommand("sthr 0 320\r\n", 4000));
    // Ten sends in all: the first one plus nine retries, which is why the retry message is counted
    // nine times.
    EXPECT_EQ(s.count("sthr"), 10);
    EXPECT_TRUE(cap->contains("Failed to send: \"sthr 0 320\\x0D\\x0A\", retries: 10/10."));
    EXPECT_EQ(cap->count("cmd send retry #"), 9);
    // A reply split into parts is still one reply.
    WendaSim::Reply split = WendaSim::Reply::text("");
    split.parts = {3, 2};
    // The pauses between the parts make the link receive the reply piecemeal, so it must read on
    // until the terminator instead of judging the first piece. It also shows that the link is
    // still usable after the ten refusals.
    split.gapMs = 20;
    s.set("calb", split);
    EXPECT_TRUE(l.SendCommand("calb 1\r\n", 4000));
    l.Close(true);
}

TEST_F(WendaLink, StopOnlyWhileStreaming)
{
    WendaSim s;
    WendaSim::Capture c;
    // The gate keeps the stream open, so the link is still streaming when the stop is sent.
    c.gateAfterReady = true;
    s.pushStream(WendaSim::capture(c));
    s.start();
    Link l;
    ASSERT_EQ(l.Connect(url(s.port()).c_str(), 1), VEXIL_OK);
    EXPECT_TRUE(l.StopStreaming()) << "not streaming: nothing to stop";
    // Gives a stray stop time to reach the box before the counter is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(s.stops(), 0);
    ASSERT_TRUE(l.Request());
    EXPECT_FALSE(l.SendCommand("calb 1\r\n", 4000)) << "no commands while streaming";
    EXPECT_TRUE(l.StopStreaming());
    EXPECT_FALSE(l.isStreaming());
    EXPECT_EQ(s.stops(), 1);
    EXPECT_EQ(s.received().back(), "stop");
    // Stream bytes may still arrive after the stop. They are thrown away first, or the next
    // command would read them as part of its reply.
    l.FlushData(20000);
    EXPECT_TRUE(l.SendCommand("calb 1\r\n", 4000)) << "back to commands after the stop";
    l.Close(true);
    EXPECT_EQ(s.errors(), "");
}

TEST_F(WendaLink, RepliesEndAtTheirLimitTheirCloseOrACancel)
{
    // A closed peer ends the read at once, far inside the reply limit.
    {
        vexil::test::LoopbackPeer peer;
        // The peer sends the first three bytes of a reply, then closes its sending side but stays
        // up for 500 ms, so it is the end of the data that ends the read.
        peer.expect("\r\n").send("Rea").shutdownWrite().silent(500);
        peer.start();
        Link l;
        const auto t0 = Clock::now();
        EXPECT_EQ(l.Connect(url(peer.port()).c_str(), 1), VEXIL_DEV_NOT_PRESENT);
        EXPECT_LT(msSince(t0), 1000);
        EXPECT_TRUE(cap->contains("Socket read failed"));
        l.Close(false);
    }
    // A silent peer: the whole reply has one limit.
    {
        vexil::vhdev::WendaTiming t = vexil::vhdev::wendaTiming();
        t.replyLimitMs = 200;
        vexil::vhdev::seam::setWendaTiming(t);
        vexil::test::LoopbackPeer peer;
        // Some bytes do arrive, but without a terminator: they must not start the limit afresh.
        peer.expect("\r\n").send("no terminator").silent(2000);
        peer.start();
        Link l;
        const auto t0 = Clock::now();
        EXPECT_EQ(l.Connect(url(peer.port()).c_str(), 1), VEXIL_DEV_NOT_PRESENT);
        const long took = msSince(t0);
        // The lower bound shows that the link waited out its limit of 200 ms; 10 ms are allowed
        // for the clocks.
        EXPECT_GE(took, 190);
        EXPECT_LT(took, 1500);
        l.Close(false);
    }
    // A cancel cuts the read and closes the link: the rest of that reply must not pass for the next.
    {
        vexil::test::LoopbackPeer peer;
        peer.expect("\r\n").silent(3000);
        peer.start();
        Link l;
        std::atomic<bool> cancel{false};
        // The link asks this function during its waits, so the flag can be set from another thread
        // and must be atomic.
        l.setCancel([&] { return cancel.load(); });
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = true;
        });
        const auto t0 = Clock::now();
        EXPECT_EQ(l.Connect(url(peer.port()).c_str(), 1), VEXIL_DEV_NOT_PRESENT);
        const long took = msSince(t0);
        // The helper thread uses the local flag, so it is joined before the block ends; destroying
        // a joinable std::thread would end the program.
        t.join();
        // The cancel comes after 100 ms, which leaves the link half a second to notice it.
        EXPECT_LT(took, 600);
        EXPECT_FALSE(l.isOpen());
    }
}

TEST_F(WendaLink, BytesReadAheadGoToTheNextReaderInOrder)
{
    // One burst: a packet, the box's reply after it, then more of the stream. The packet's receive
    // takes the whole burst; every reader after it gets its bytes in the peer's order.
    const std::string packet("\x13\x00\x05" "AB", 5);
    // The explicit lengths keep the zero byte in the strings. The packet above splits its literal
    // before AB because A and B are hex digits and would be read as part of the escape; Z is not
    // one.
    const std::string stream("\x13\x00\x04Z", 4);
    vexil::test::LoopbackPeer peer;
    peer.send(packet + "status\r\nReady.\r\n" + stream).silent(1000);
    peer.start();
    Link l;
    ASSERT_EQ(l.ReConnect(url(peer.port()).c_str(), 1), VEXIL_OK);
    // Two seconds in microseconds, so DataWaiting can wait for the burst to arrive.
    l.m_waitUs = 2000000;
    ASSERT_GT(l.DataWaiting(), 0);
    char rx[64] = {};
    ASSERT_EQ(l.GetData(rx, 5), 5);
    EXPECT_EQ(std::string(rx, 5), packet);
    // After the 5 bytes of the packet there remain 16 of the two text lines and 4 of the stream.
    EXPECT_EQ(l.readAheadBytes(), 20u) << "one receive took the burst";
    // Bytes read ahead are ready without a wait, but never past a cancel.
    l.m_waitUs = 0;
    EXPECT_GT(l.DataWaiting(), 0);
    std::atomic<bool> cancel{true};
    l.setCancel([&] { return cancel.load(); });
    // The 20 bytes are still held, but a cancelled link must report nothing ready.
    EXPECT_EQ(l.DataWaiting(), 0);
    cancel = false;
    ASSERT_TRUE(l.ReadUntilString("Ready.\r\n", rx, sizeof rx));
    // The reply is handed over with its terminator and ends there, leaving the 4 stream bytes for
    // the next GetData.
    EXPECT_STREQ(rx, "status\r\nReady.\r\n");
    EXPECT_EQ(l.GetData(rx, 4), 4);
    EXPECT_EQ(std::string(rx, 4), stream);
    EXPECT_EQ(l.readAheadBytes(), 0u);
    // A fresh connection starts with nothing read ahead.
    vexil::test::LoopbackPeer next;
    next.send(packet + "left over").silent(1000);
    next.start();
    vexil::test::LoopbackPeer other;
    other.send("Ready.\r\n").silent(1000);
    other.start();
    ASSERT_EQ(l.ReConnect(url(next.port()).c_str(), 1), VEXIL_OK);
    l.m_waitUs = 2000000;
    ASSERT_GT(l.DataWaiting(), 0);
    ASSERT_EQ(l.GetData(rx, 5), 5);
    EXPECT_GT(l.readAheadBytes(), 0u);
    // Closed on purpose while "left over" is still held.
    l.Close(false);
    ASSERT_EQ(l.ReConnect(url(other.port()).c_str(), 1), VEXIL_OK);
    // Bytes kept from the old connection would otherwise come out in front of the new peer's
    // reply.
    EXPECT_EQ(l.readAheadBytes(), 0u);
    ASSERT_TRUE(l.ReadUntilString("Ready.\r\n", rx, sizeof rx));
    EXPECT_STREQ(rx, "Ready.\r\n");
    l.Close(false);
}

TEST_F(WendaLink, AWaitThatRunsOutClosesTheLinkForGood)
{
    vexil::vhdev::WendaTiming t = vexil::vhdev::wendaTiming();
    t.replyLimitMs = 300;
    vexil::vhdev::seam::setWendaTiming(t);
    // Each entry starts a different kind of wait that the peer never satisfies, and all must end
    // in the same state.
    const struct {
        const char* what;
        std::function<bool(Link&)> wait; // true when the wait got what it waited for
    } cases[] = {
        {"reply", [](Link& l) {
             char rx[64];
             return l.ReadUntilString("Ready.\r\n", rx, sizeof rx);
         }},
        {"rest of a packet", [](Link& l) {
             char rx[100];
             return l.GetData(rx, 100) == 100;
         }},
        {"answer of a stop", [](Link& l) {
             // The link has to be streaming first, because a stop on an idle link returns true at
             // once without waiting.
             EXPECT_TRUE(l.Request());
             return l.StopStreaming();
         }},
        // A budget ends any wait of a stretch of work (here a reply far inside its limit).
        {"budget", [](Link& l) {
             vexil::vhdev::WendaTiming longer = vexil::vhdev::wendaTiming();
             // With the reply limit raised to 30 s, only the 300 ms budget can end this wait in
             // time.
             longer.replyLimitMs = 30000;
             vexil::vhdev::seam::setWendaTiming(longer);
             // The budget covers every wait of the link while this object is in scope, here up to
             // the return.
             CVhWenda2ethLoader::WaitBudget budget(l, 300);
             char rx[64];
             return l.ReadUntilString("Ready.\r\n", rx, sizeof rx);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each round, as the budget case raises the shared limit.
        vexil::vhdev::seam::setWendaTiming(t);
        vexil::test::LoopbackPeer peer;
        // Seven bytes without a terminator: each wait receives something, then runs out, since
        // that is also fewer than the 100 bytes asked for.
        peer.send("part of").silent(3000);
        peer.start();
        Link l;
        ASSERT_EQ(l.ReConnect(url(peer.port()).c_str(), 1), VEXIL_OK);
        const auto t0 = Clock::now();
        EXPECT_FALSE(c.wait(l));
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_FALSE(l.isOpen()) << "closed at once";
        EXPECT_TRUE(l.peerWentSilent());
        EXPECT_TRUE(cap->contains("Wenda2 box did not answer in time"));
        // Nothing waits on it again: the goodbye, a command and a read return at once.
        const auto t1 = Clock::now();
        // Even the polite goodbye must not wait here: the peer has already let one limit pass, and
        // a late answer could be taken for the reply to a later command.
        l.Close(true);
        EXPECT_FALSE(l.SendCommand("calb 1\r\n", 4000));
        char rx[16];
        EXPECT_FALSE(l.ReadUntilString("bye", rx, sizeof rx));
        EXPECT_LT(msSince(t1), 100);
    }
}

TEST_F(WendaLink, TheGoodbyeIsBoundedAndNamesItsPeer)
{
    // The real reply limit: the goodbye's answers have their own short ones.
    vexil::vhdev::WendaTiming t = vexil::vhdev::wendaTiming();
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(t);
    // The kind chooses the name the box is logged under: 1 is the Wenda2 box, 3 is Lanvik.
    for (const int kind : {1, 3}) {
        SCOPED_TRACE(kind);
        vexil::test::LoopbackPeer peer;
        // "see you" is not the answer the goodbye waits for, so the wait runs to its own limit.
        peer.expect("exit\r\n").send("see you").silent(3000);
        peer.start();
        Link l;
        ASSERT_EQ(l.ReConnect(url(peer.port()).c_str(), kind), VEXIL_OK);
        const auto t0 = Clock::now();
        l.Close(true);
        const long took = msSince(t0);
        // Checks that the answer really was awaited, with 50 ms of slack for the clocks; the next
        // check shows that the 30 s reply limit did not apply.
        EXPECT_GE(took, CVhWenda2ethLoader::BYE_LIMIT_MS - 50);
        EXPECT_LT(took, 2000);
        EXPECT_FALSE(l.isOpen());
        EXPECT_TRUE(cap->contains("Connection not closed cleanly."));
        EXPECT_TRUE(cap->contains(kind == 1 ? "Wenda2 box reply: \"" : "Lanvik reply: \""));
    }
    EXPECT_FALSE(cap->contains("Orvex reply")) << "no other family's name";
}

TEST_F(WendaLink, ReplyThatFillsTheBufferIsRefused)
{
    // Callers search a reply as a text: it must end inside the buffer.
    const struct {
        // The buffer holds 16 bytes. Eight digits and the 8-byte terminator fill it and leave no
        // room for the closing zero; seven make 15 and fit.
        const char* reply;
        bool taken;
    } cases[] = {{"12345678Ready.\r\n", false}, {"1234567Ready.\r\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        vexil::test::LoopbackPeer peer;
        peer.send(c.reply).silent(500);
        peer.start();
        Link l;
        ASSERT_EQ(l.ReConnect(url(peer.port()).c_str(), 1), VEXIL_OK);
        char rx[16];
        // Filled with a nonzero byte, so that a zero left in the buffer by chance cannot pass for
        // the end of the text.
        std::memset(rx, 'x', sizeof rx);
        EXPECT_EQ(l.ReadUntilString("Ready.\r\n", rx, sizeof rx), c.taken);
        if (c.taken) {
            EXPECT_STREQ(rx, c.reply);
        }
        l.Close(false);
    }
}

TEST_F(WendaLink, ConnectFailures)
{
    Link l;
    // Nothing accepts connections on this port, so the connect fails at once.
    EXPECT_EQ(l.Connect(url(vexil::test::LoopbackPeer::refusingPort()).c_str(), 1),
              VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
    EXPECT_TRUE(cap->contains("Connect failed."));
    EXPECT_TRUE(cap->contains("Cannot connect to Wenda2 Ethernet box."));
    EXPECT_FALSE(l.isOpen());
    // No host name at all never resolves (and asks no name server).
    EXPECT_EQ(l.Connect(":5000/SENSOR1", 1), VEXIL_UNABLE_TO_RESOLVE_HOST_NAME);
    EXPECT_TRUE(cap->contains("Cannot find ip address for hostname ''"));
    // The address is valid but names no device, so the URL is refused before a connection is
    // tried.
    EXPECT_EQ(l.Connect("127.0.0.1:5000", 1), VEXIL_DEV_NOT_PRESENT);
    EXPECT_TRUE(cap->contains("Url: 127.0.0.1:5000 not valid."));
    // Elsewhere (not the configured intraoral device) a failed connect is only traced.
    config("[LOGFILE]\nLogIntraDev = 6\n");
    EXPECT_EQ(l.Connect(url(vexil::test::LoopbackPeer::refusingPort()).c_str(), 1),
              VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
    // The same text was found earlier in this test, so this check depends on the log starting
    // empty after the new configuration.
    EXPECT_FALSE(cap->contains("Cannot connect to Wenda2 Ethernet box."));
}

TEST_F(WendaLink, ConfigurationFileLines)
{
    const std::string path = file("map.txt");
    // Longer than the 1024 characters that are kept: the cut removes the '=', so the line counts
    // as one without a value and is skipped.
    std::string longName(1100, 'x');
    writeFile(path, "no equals sign\r\n\r\n" + longName + "=ignored\nother=1.2.3.4:1/A\r\nLOCALHOST=first:1/A\n"
                    "localhost=second:2/B\n");
    std::string name, value;
    // The result is 1 for a match, 0 for no match and -1 for a file that cannot be opened. Names
    // compare without regard to case, and the first match wins, so LOCALHOST hides the later
    // localhost.
    EXPECT_EQ(CVhWenda2ethLoader::findConfigLine(path, "", "", name, value), 1);
    EXPECT_EQ(name, "LOCALHOST");
    EXPECT_EQ(value, "first:1/A");

    // A line is cut to 1024 characters before it is split at '='.
    writeFile(path, std::string(1020, 'a') + "=12345678\nlocalhost=x:1/Y");
    EXPECT_EQ(CVhWenda2ethLoader::findConfigLine(path, std::string(1020, 'a'), "", name, value), 1);
    // The name and '=' take 1021 of the 1024 characters, which leaves three for the value.
    EXPECT_EQ(value, "123");
    // The client name matches too; without any match nothing is found.
    writeFile(path, "ws7=a:1/B");
    EXPECT_EQ(CVhWenda2ethLoader::findConfigLine(path, "WS7", "", name, value), 1);
    // Neither of the two given names is in the file, and there is no localhost line to fall back
    // on.
    EXPECT_EQ(CVhWenda2ethLoader::findConfigLine(path, "ws8", "host", name, value), 0);
    EXPECT_EQ(CVhWenda2ethLoader::findConfigLine(file("missing.txt"), "", "", name, value), -1);
}

TEST_F(WendaLink, ConfigurationLinesNeverLogTheirPassword)
{
    // Each family's line as the configuration file holds it, and as the log shows it.
    const struct {
        const char* line;
        const char* link;
        // How many fields, split at '/', the log may show. It is 2 where address and device name
        // come before the password, and 1 where the password follows the address directly.
        // Whatever comes after is replaced as a whole, "/more" included.
        int shownFields;
        const char* logged;
    } forms[] = {
        {"127.0.0.1:5000/SENSOR1/Secret7", "Wenda", 2, "127.0.0.1:5000/SENSOR1/(not shown)"},
        {"127.0.0.1/SENSOR1/Secret7", "Wenda", 2, "127.0.0.1/SENSOR1/(not shown)"},
        {"box/SENSOR1/Secret7/more", "Lanvik", 2, "box/SENSOR1/(not shown)"},
        {" 127.0.0.1 : 5000 / SENSOR1 / Secret7", "Lanvik", 2, " 127.0.0.1 : 5000 / SENSOR1 /(not shown)"},
        {"127.0.0.1:5000/SENSOR1", "Wenda", 2, "127.0.0.1:5000/SENSOR1"},
        {"127.0.0.1:6000/Secret7", "Kestra", 1, "127.0.0.1:6000/(not shown)"},
        {"127.0.0.1/Secret7", "Kestra", 1, "127.0.0.1/(not shown)"},
    };
    const std::string path = file("map.txt");
    for (const auto& f : forms) {
        SCOPED_TRACE(f.line);
        writeFile(path, std::string("localhost=") + f.line + "\n");
        std::string url;
        ASSERT_TRUE(CVhWenda2ethLoader::findConfiguredUrl(path, "", "", f.link, url, f.shownFields));
        // The caller gets the line unmasked, since the password in it is needed to log in; only
        // the log text is masked.
        EXPECT_EQ(url, f.line);
        EXPECT_TRUE(cap->contains(std::string(f.link) + " Ethernet configuration: localhost = " + f.logged))
            << cap->text();
        if (f.shownFields == 2) {
            Link l;
            // The link masks by the two-field form, so lines that show one field are left out
            // here.
            EXPECT_EQ(l.urlForLog(url), f.logged);
            // A line without a port is refused before anything is sent, its URL logged.
            if (!std::strchr(f.line, ':')) {
                EXPECT_EQ(l.Connect(url.c_str(), 1), VEXIL_DEV_NOT_PRESENT);
                EXPECT_TRUE(cap->contains(std::string("Url: ") + f.logged + " not valid.")) << cap->text();
            }
        }
        // Checked last, so it covers the refused connect as well as the configuration line.
        EXPECT_FALSE(cap->contains("Secret7")) << cap->text();
    }
}

} // namespace
