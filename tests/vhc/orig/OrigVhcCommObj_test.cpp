/*
 * Runs the line-protocol client and its socket stream against a simulated control box over a local
 * TCP connection. The fixture starts the box's server and points the client's socket port at it; a
 * test then opens a session, or builds a stream of its own on the same port. Replies, bulk
 * payloads and transfer plans are queued in the box before the call that consumes them. Results
 * are then judged from three sides: the return code, the commands the box recorded, and the
 * captured log.
 */
#include "vhc/orig/OrigVhcCommObj.h"
#include "vhc/orig/OrigVhcSocketStream.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "../vhcFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexil::vhc::orig {
namespace {

using sim::ControlBoxSim;
using sim::ControlBoxTcp;
using test::waitForCommand;

// Bytes that differ by position, so lost or shifted data shows up in a comparison. The product
// alone repeats every 256 bytes; the shifted term changes that pattern every 2048 bytes. Byte 0 is
// 0, for instance, and byte 2048 is 1.
std::string payload(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 29 + (i >> 11));
    return s;
}

class OrigLinkTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        tcp = std::make_unique<ControlBoxTcp>(box);
        tcp->start();
        // initSession() is given a host and a timeout but no port, so the port goes in through the
        // seam, once the server has started.
        seam::setSocketPort(tcp->port());
    }
    void TearDown() override
    {
        // The session closes while the server still runs. comm stays null in tests that use a bare
        // stream and never call open().
        if (comm)
            comm->closeSession();
        comm.reset();
        tcp.reset();
        seam::setSocketPort(0);
        EXPECT_EQ(box.errors(), "");
        VhcTest::TearDown();
    }
    void open()
    {
        comm = std::make_unique<VhcCommObj>(0);
        ASSERT_EQ(comm->initSession("127.0.0.1", 2000), 1);
    }

    ControlBoxSim box;
    std::unique_ptr<ControlBoxTcp> tcp;
    std::unique_ptr<VhcCommObj> comm;
};

TEST_F(OrigLinkTest, CommandsRunTheLineProtocolAndFailuresAreTracedWithThePrefix)
{
    open();
    EXPECT_EQ(comm->whichProtocol(), 64);
    EXPECT_EQ(comm->setParameters(0, 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(box.commands().back(), "SET_PAR 0 0 0 0 0 1");
    char fpga[8] = {};
    EXPECT_EQ(comm->getFPGAVersion(fpga, sizeof fpga), 1);
    EXPECT_EQ(std::strlen(fpga), 2u);
    int status = -1;
    EXPECT_EQ(comm->getStatus(status), 1);
    // A successful query must leave neither its request nor its reply in the log.
    EXPECT_FALSE(cap->contains("DALLOW getStatus: ask"));
    EXPECT_FALSE(cap->contains("DALLOW getStatus: GOT"));

    // A bad reply: the raw reply text after the prefix, at trace severity, cut to 81 characters.
    box.pushReply("SET_RDY", ControlBoxSim::Reply::raw("SET-RDY NO"));
    EXPECT_EQ(comm->setReady(), 6);
    EXPECT_TRUE(cap->contains("DALLOW ERROR:SET_RDY acknowledge error: SET-RDY NO"));
    comm->logError("%s", std::string(200, 'x').c_str());
    // The limit includes the prefix: "DALLOW ERROR:" takes 13 characters, which leaves 68 of the
    // 200 x's.
    EXPECT_EQ(std::strlen(comm->errorText()), 81u);
    EXPECT_EQ(std::string(comm->errorText()).rfind("DALLOW ERROR:x", 0), 0u);

    // Too short a line limit and a failed read are bad replies of their own.
    EXPECT_EQ(comm->readLine(7, 10), -2);
    // Comes last because nothing can be read afterwards. The lost link gives -1, distinct from the
    // -2 of a line limit that is too short.
    tcp->dropLink();
    EXPECT_EQ(comm->readLine(20, 2000), -1);
}

TEST_F(OrigLinkTest, BulkDataIsAcknowledgedAfterEvery109500NewBytes)
{
    open();
    const std::string data = payload(1000000);
    box.pushBulkPayload(data);
    ControlBoxSim::BulkPlan plan;
    // Twice the acknowledgement step of 109500, so a full read always passes the threshold.
    plan.chunkBytes = 219000;
    plan.gapMs = 5;
    box.pushBulkPlan(plan);
    std::vector<char> buf(data.size());
    int got = 0;
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 1000000, &got, 5000), 1);
    EXPECT_EQ(got, 1000000);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
    EXPECT_TRUE(waitForCommand(box, "ACK_END"));
    EXPECT_EQ(box.argsOf("ACK_END"), std::vector<std::string>{"001000000"});
    // Reads of at most 219000 bytes: at least one acknowledgement per full read, each after more
    // than 109500 new bytes.
    const auto acks = box.argsOf("ACK_BLK");
    // 1000000 bytes hold four full reads of 219000, hence at least four acknowledgements. Steps of
    // at least 109501 bytes fit nine times, hence at most nine.
    EXPECT_GE(acks.size(), 4u);
    EXPECT_LE(acks.size(), 9u);
    int last = 0;
    for (const std::string& a : acks) {
        EXPECT_EQ(a.size(), 9u);
        const int v = std::stoi(a);
        EXPECT_GT(v - last, 109500);
        // Up to 109500 bytes may be waiting unacknowledged when one more read of at most 219000
        // arrives, so a step can reach 328500.
        EXPECT_LE(v - last, 109500 + 219000);
        last = v;
    }
    // Only the first of up to ten acknowledgements is logged; no pause after the transfer.
    EXPECT_EQ(cap->count("bytes of img received") - cap->count("All 1000000 bytes"), 1);
    // This line also contains "bytes of img received", which is why the count above subtracts it.
    EXPECT_TRUE(cap->contains("DALLOW: All 1000000 bytes of img received"));
    EXPECT_TRUE(cap->contains("VhcCommObj: The whole image received"));
    EXPECT_FALSE(comm->bulkActive());
}

TEST_F(OrigLinkTest, SilentOrLostBoxEndsTheTransferWithItsCount)
{
    open();
    box.pushBulkPayload(payload(1000000));
    ControlBoxSim::BulkPlan plan;
    plan.kind = ControlBoxSim::BulkPlan::STOP_AFTER;
    plan.afterBytes = 300000;
    box.pushBulkPlan(plan);
    std::vector<char> buf(1000000);
    int got = 0;
    // The box falls silent after 300000 bytes, so the 300 ms timeout ends the call. The partial
    // count still reaches the caller and is sent to the box in ACK_END.
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 1000000, &got, 300), 6);
    EXPECT_EQ(got, 300000);
    EXPECT_TRUE(cap->contains("DALLOW ERROR:BLK_DAT timeout error, timeout=      300"));
    EXPECT_TRUE(waitForCommand(box, "ACK_END"));
    EXPECT_EQ(box.argsOf("ACK_END"), std::vector<std::string>{"000300000"});

    // The link drops during the data: the count goes back with ACK_END, if the box still reads.
    box.pushBulkPayload(payload(1000));
    plan.kind = ControlBoxSim::BulkPlan::CLOSE_AFTER;
    plan.afterBytes = 400;
    box.pushBulkPlan(plan);
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 1000, &got, 2000), 6);
    EXPECT_EQ(got, 400);
    EXPECT_TRUE(cap->contains("DALLOW ERROR:BLK_DAT data reception failed"));
    // Later commands fail at their write until a new session.
    int status = 0;
    EXPECT_EQ(comm->getStatus(status), 6);
    // A request that cannot be written returns 2, whereas data that breaks off midway returns 6.
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 1000, &got, 500), 2);
    EXPECT_TRUE(cap->contains("DALLOW ERROR:BLK_DAT transmit error"));
    // The same object recovers through initSession() alone; it need not be rebuilt.
    EXPECT_EQ(comm->initSession("127.0.0.1", 2000), 1);
    EXPECT_EQ(comm->getStatus(status), 1);
}

TEST_F(OrigLinkTest, SocketStreamTakesDottedAddressesAndKeepsItsErrorTexts)
{
    // A long host is cut to 19 characters; a name is never looked up.
    VhcSocketStream named("abcdefghijklmnopqrstuvwxy", tcp->port());
    EXPECT_STREQ(named.host(), "abcdefghijklmnopqrs");
    EXPECT_EQ(named.open(500), -1);
    EXPECT_TRUE(cap->contains("DALLOW: Cannot connect a socket"));
    // The port is the right one, so the host text alone makes open() fail, before the box sees a
    // connection.
    EXPECT_EQ(tcp->connections(), 0);

    VhcSocketStream s("127.0.0.1", tcp->port());
    EXPECT_EQ(s.getErrText(1), nullptr);
    EXPECT_EQ(s.getErrText(0), nullptr);
    ASSERT_EQ(s.open(2000), 0);
    EXPECT_EQ(s.state(), 2);
    s.close();
    // Errors are kept per direction: index 1 is sending and 0 receiving. A failed write fills the
    // first and leaves the second null.
    EXPECT_EQ(s.write("GET_STS\r", 8), -1);
    EXPECT_EQ(s.getError(1), 999);
    ASSERT_NE(s.getErrText(1), nullptr);
    EXPECT_STREQ(s.getErrText(1), "SOCKET ERROR: send failed [999]");
    EXPECT_EQ(s.getErrText(0), nullptr);

    // A box that only speaks XML-RPC is not taken.
    tcp->setGreeting(ControlBoxTcp::Greeting::XMLRPC);
    VhcSocketStream rpc("127.0.0.1", tcp->port());
    EXPECT_EQ(rpc.open(2000), -1);
    EXPECT_TRUE(cap->contains("DallowEth/Socket: XMLRPC "));
    EXPECT_EQ(rpc.state(), 0);
}

TEST_F(OrigLinkTest, PeerCloseIsAReceiveErrorWithItsText)
{
    VhcSocketStream s("127.0.0.1", tcp->port());
    ASSERT_EQ(s.open(2000), 0);
    tcp->dropLink();
    // The box notices the drop at its next line.
    EXPECT_EQ(s.write("GET_STS\r", 8), 8);
    char buf[64];
    int n = 0;
    // Reply bytes may still arrive before the close is seen, so up to five reads drain them until
    // one returns no data.
    for (int i = 0; i < 5 && (n = s.read(buf, sizeof buf, 1000)) > 0; ++i) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(s.getError(0), 999);
    ASSERT_NE(s.getErrText(0), nullptr);
    EXPECT_STREQ(s.getErrText(0), "SOCKET ERROR: socket disconnected by control box.");
    // The failed read itself closes the stream; the test never calls close().
    EXPECT_FALSE(s.isOpen());
}

} // namespace
} // namespace vexil::vhc::orig
