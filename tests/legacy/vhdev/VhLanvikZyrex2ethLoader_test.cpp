// The older unit's link against the simulated unit on 127.0.0.1: its URL, handshake and grab request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/LanvikTest.h"
#include "legacy/vhdev/VhLanvikZyrex2ethLoader.h"

namespace {

using vexil::CVhLanvikZyrex2ethLoader;
using vexil::sim::LanvikSim;
using Reply = vexil::sim::TextProtocolSim::Reply;

// Checks the older unit's network link by the exact bytes a simulated unit receives and the code
// each reply brings back. The fixture starts the simulator first, because url() needs its port.
// With m_head set, Connect sends an empty line, the version query, the unit selection and the head
// selection, and Request then sends the grab command. The tests compare the simulator's list of
// commands, the return codes and the captured log.
std::string url(int port, const std::string& tail = "1") { return "127.0.0.1:" + std::to_string(port) + "/" + tail; }

class LanvikLink : public vexil::test::LanvikTest {
protected:
    void SetUp() override
    {
        LanvikTest::SetUp();
        // The grab request's stream waits for the test: the link only sends it.
        s.pushStream({LanvikSim::Step::gate()});
        s.start();
    }
    void TearDown() override
    {
        // The link goes first and the simulator after it, and the error text is read only once the
        // simulator has stopped.
        l.Close(false);
        s.stop();
        EXPECT_EQ(s.errors(), "");
        LanvikTest::TearDown();
    }
    LanvikSim s;
    CVhLanvikZyrex2ethLoader l;
};

TEST_F(LanvikLink, UrlKeepsTheWholeNameWithANulAndThePasswordAfterTheSecondSlash)
{
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        // Compared as a std::string, so the closing NUL counts: 1/pw gives a name of five
        // characters.
        std::string name;
        const char* password;
    } cases[] = {
        {"box:5000/1/pw", true, "box", 5000, std::string("1/pw", 4) + '\0', "pw"},
        {"box:5000/1", true, "box", 5000, std::string("1") + '\0', "kept"},
        {"box:5000", false, "", 0, "", "kept"},
        {"box", false, "", 0, "", "kept"},
    };
    for (const auto& c : cases) {
        CVhLanvikZyrex2ethLoader link;
        // A preset password shows when ParseUrl writes the member: only the URL with a second
        // slash replaces it.
        link.m_authPassword = "kept";
        EXPECT_EQ(link.ParseUrl(c.url), c.ok) << c.url;
        EXPECT_EQ(link.host(), c.host) << c.url;
        EXPECT_EQ(link.port(), c.port) << c.url;
        EXPECT_EQ(link.deviceName(), c.name) << c.url;
        EXPECT_EQ(link.m_authPassword, c.password) << c.url;
    }
    char text[] = "";
    EXPECT_EQ(l.try_parsestatus(text, 0), VEXIL_OK);
}

TEST_F(LanvikLink, HandshakeSelectsUnitAndHeadAndTheGrabRequestIsNineBytes)
{
    l.m_head = 1;
    ASSERT_EQ(l.Connect(url(s.port()).c_str(), CVhLanvikZyrex2ethLoader::KIND_OLDER_UNIT), VEXIL_OK);
    EXPECT_STREQ(l.m_interfaceVersion, "1.6.0.0");
    EXPECT_EQ(l.m_unitSerial, -1);
    EXPECT_EQ(s.rawReceived(), (std::vector<std::string>{"\r\n", "vers\r\n", "lnvk 1\r\n", "head 1\r\n"}));
    ASSERT_TRUE(l.Request());
    EXPECT_TRUE(l.isStreaming());
    // Request may return before the simulator has read the command, so wait for it, at most 200 *
    // 5 ms = 1 s.
    for (int i = 0; i < 200 && s.grabs() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<std::string> raw = s.rawReceived();
    ASSERT_EQ(raw.size(), 5u);
    // The length is given because the literal holds a NUL: 6 characters of grap 1, the NUL and CR
    // LF make 9.
    EXPECT_EQ(raw.back(), std::string("grap 1\0\r\n", 9));
}

TEST_F(LanvikLink, RepliesOfTheUnitGiveTheirCodes)
{
    vexil::vhdev::WendaTiming t;
    // Two of the cases are silent and end only when this reply limit runs out, so it is kept
    // short.
    t.replyLimitMs = 200;
    vexil::vhdev::seam::setWendaTiming(t);
    const struct {
        const char* cmd;
        Reply reply;
        short rc;
        const char* message;
    } cases[] = {
        {"lnvk", Reply::text("Lanvik not Found\r\n"), VEXIL_DEV_NOT_PRESENT, "Lanvik not connected"},
        {"lnvk", Reply::silence(), VEXIL_DEV_NOT_PRESENT,
         "This version of Varnholt Ethernet Interface does not support Lanvik"},
        {"head", Reply::text("unknown head 1\r\n"), VEXIL_XRAY_BUSY, "Device busy"},
        {"head", Reply::text("Ceph Arm missing\r\n"), VEXIL_DEV_NOT_PRESENT, "Connected lanvik has no ceph arm"},
        {"head", Reply::silence(), VEXIL_DEV_NOT_PRESENT, "Lanvik Communication Error. If this happens again"},
    };
    for (const auto& c : cases) {
        s.push(c.cmd, c.reply);
        CVhLanvikZyrex2ethLoader link;
        link.m_head = 2;
        EXPECT_EQ(link.Connect(url(s.port()).c_str(), 3), c.rc) << c.message;
        EXPECT_TRUE(cap->contains(c.message)) << c.message;
        link.Close(false);
    }
    // A head other than 1 or 2 is never sent.
    CVhLanvikZyrex2ethLoader link;
    EXPECT_EQ(link.Connect(url(s.port()).c_str(), 3), VEXIL_DEV_NOT_PRESENT);
    // One for each of the three head cases above; the lnvk cases fail before the head command and
    // the last link sends none.
    EXPECT_EQ(s.count("head"), 3);
    link.Close(false);
}

TEST_F(LanvikLink, LoginTakesThePasswordOfTheUrlAndNeverLogsIt)
{
    s.setPassword("Secret7");
    s.setDeviceName("1/Secret7");
    l.m_head = 2;
    ASSERT_EQ(l.Connect(url(s.port(), "1/Secret7").c_str(), 3), VEXIL_OK);
    EXPECT_EQ(l.m_authPassword, "SECRET7");
    const std::vector<std::string> raw = s.rawReceived();
    // One line more than the handshake without a login, and it comes before the selection: lnvk
    // stands at index 3 here instead of 2.
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[3], "lnvk 1\r\n") << "the password never goes into the select command";
    EXPECT_EQ(raw[4], "head 2\r\n");
    ASSERT_TRUE(l.Request());
    for (int i = 0; i < 200 && s.grabs() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The grab request carries the whole device name in the URL's own case: 14 characters, the NUL
    // and CR LF make 17.
    EXPECT_EQ(s.rawReceived().back(), std::string("grap 1/Secret7\0\r\n", 17));
    EXPECT_FALSE(cap->contains("Secret7"));
    EXPECT_FALSE(cap->contains("SECRET7"));
    EXPECT_TRUE(cap->contains("Authenticated ok"));
    l.Close(false);

    // A login asked for without a password: 26, nothing more sent.
    CVhLanvikZyrex2ethLoader none;
    none.m_head = 1;
    // The simulator still holds the commands of the first link, so only the increase counts.
    const std::size_t before = s.received().size();
    EXPECT_EQ(none.Connect(url(s.port()).c_str(), 3), VEXIL_INCORRECT_PASSWORD);
    none.Close(false);
    EXPECT_EQ(s.received().size(), before + 1);
}

} // namespace
