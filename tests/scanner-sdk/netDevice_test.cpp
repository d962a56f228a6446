/*
 * Drives TNetDevice over real loopback sockets: reservations and broadcasts by datagram, its own
 * datagram server, and the TCP session that is cut into 512-byte units. A test writes the settings
 * and then builds the device, since the device takes its port and hosts from the file. Accepted
 * datagrams end up in a global list through the query hooks, and TCP units end up in the fake
 * link. Both arrive while the test goes on, so tests wait with a deadline and then often pause
 * briefly to catch anything surplus.
 */
#include "scanner-sdk/netDevice.h"

#include "fakeScannerLink.h"
#include "sim/scanner/scannerSim.h"
#include "support/LoopbackPeer.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using sim::ScannerSim;
using vexil::test::FakeScannerLink;
using vexil::test::SysLogCapture;

struct Query {
    int32_t tag;
    std::string address;
    int64_t plate;
};
// The hooks get no context argument, so what they record has to be global. The mutex is needed
// because a hook can add an entry while the test is polling the list.
std::mutex gQueryMutex;
std::vector<Query> gQueries;

// The body starts behind the 4-byte tag, so a plate written at byte 4 of a datagram is read here
// at offset 0.
void recordQuery(int32_t tag, const char* address, const unsigned char* body)
{
    std::lock_guard<std::mutex> lock(gQueryMutex);
    gQueries.push_back({tag, address, GetAt<int64_t>(body, 0)});
}
// Both hooks feed the same list, and the tests expect one entry for each accepted datagram. A
// device that called both hooks for one datagram would fail the exact size checks.
int recordQuery2(int32_t tag, const char* address, const unsigned char* body)
{
    recordQuery(tag, address, body);
    return 0;
}

// Returns a copy, so callers can look through the entries without holding the lock.
std::vector<Query> queries()
{
    std::lock_guard<std::mutex> lock(gQueryMutex);
    return gQueries;
}

// Succeeds on n or more entries, so it cannot show that there are too many. Tests that need an
// exact number check the size again afterwards.
bool waitQueries(size_t n, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (queries().size() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return queries().size() >= n;
}

class NetDeviceTest : public vexil::test::TempDirTest {
protected:
    // The list outlives each test, so it is emptied before the hooks are set. Otherwise entries
    // from an earlier test would count in this one.
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_TRUE(sim.startNetwork("127.0.0.1"));
        {
            std::lock_guard<std::mutex> lock(gQueryMutex);
            gQueries.clear();
        }
        OnQuerySession = recordQuery;
        OnQuerySession2 = recordQuery2;
    }
    // The device goes first, so none is left to call the hooks while they are being cleared.
    void TearDown() override
    {
        net.reset();
        OnQuerySession = nullptr;
        OnQuerySession2 = nullptr;
        TempDirTest::TearDown();
    }
    // The file has to be written before the device is constructed. The device gets the simulator's
    // own port number, and the link gets a pointer back to the device, so a test must call this
    // before it uses either.
    void configure(const std::string& connection, int tries = 1, const std::string& host = "127.0.0.1")
    {
        vexil::test::writeFile("caskor.ini", "[SCANNER]\nCONNECTION = " + connection + "\n[NETWORK]\nHOST = " + host +
                                                 "\nBROADCAST = 127.0.0.1\nPORT = " +
                                                 std::to_string(sim.port()) +
                                                 "\nUDPTRYCOUNT = " + std::to_string(tries) + "\n");
        net = std::make_unique<TNetDevice>(&link);
        link.net = net.get();
    }
    // A datagram from 127.0.0.1 to the SDK's server (past the simulator, which holds that address
    // at the port).
    void sendDatagram(int32_t tag, int32_t filter, size_t size = 512, int64_t plate = 0x55)
    {
        // SetInt32 counts in 4-byte words and SetAt in bytes, so the filter at index 127 is the
        // last word, at byte 508. The size argument must not exceed 512, and a shorter one, such
        // as 100, leaves the filter out of what is sent.
        unsigned char p[512] = {};
        SetInt32(p, 0, tag);
        SetAt<int64_t>(p, 4, plate);
        SetInt32(p, 127, filter);
        sim.sendToHost("127.0.0.1", p, size);
    }

    ScannerSim sim;
    FakeScannerLink link;
    std::unique_ptr<TNetDevice> net;
};

TEST_F(NetDeviceTest, ManualOpenReservesAtTheHostAndTakesItsQuery)
{
    configure("MANUAL", 2);
    vexil::test::ScannerMsgRecorder msgs;
    sim.setPlateTag(0x0102030405060708LL);
    SysLogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(net->DoOpen(ctNone));
    // A pause follows the last copy as well, so two copies take about 100 ms. The bound sits
    // slightly lower to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95)); // two copies, 50 ms apart
    EXPECT_EQ(link.type, ct1to1);
    EXPECT_EQ(net->fGetStatus(), ssWaiting);
    EXPECT_TRUE(net->IsManual());
    EXPECT_EQ(msgs.count("ScannerStatus"), 1);
    ASSERT_TRUE(sim.waitFor(ScannerSim::UDP, TAG_RsS, 2, 2000));
    const auto got = sim.received();
    // The reservation carries -1 where a plate would be. The simulator's own tag only arrives with
    // its answer, checked below.
    EXPECT_EQ(GetAt<int64_t>(got[0].bytes.data(), 4), -1);
    EXPECT_EQ(GetInt32(got[0].bytes.data(), 127), 1307);
    EXPECT_TRUE(log.contains("manual Ethernet connection mode"));
    EXPECT_TRUE(log.contains("send emulated RFID"));

    // The scanner answers with "QuS".
    ASSERT_TRUE(waitQueries(2, 2000));
    // Gives a surplus third query time to arrive before the exact count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto q = queries();
    ASSERT_EQ(q.size(), 2u); // both copies of the reservation were answered
    EXPECT_EQ(q[0].tag, TAG_QuS);
    EXPECT_EQ(q[0].address, "127.0.0.1");
    EXPECT_EQ(q[0].plate, 0x0102030405060708LL);
}

// Manual mode takes a query only from the configured host: here a name, which no sender's address is
// (and to which nothing can be sent).
TEST_F(NetDeviceTest, ManualOpenTakesNoQueryFromAnotherHost)
{
    configure("MANUAL", 1, "scanner.invalid");
    SysLogCapture log;
    EXPECT_TRUE(net->DoOpen(ctNone));
    // The host name does not resolve, so the send fails and is logged, yet DoOpen still returns
    // true.
    EXPECT_TRUE(log.contains("SendUDP : bytes_sent < 0"));
    // The filter value is the one the reservation carries, so the sender's address is what gets
    // this query refused.
    sendDatagram(TAG_QuS, 1307);
    EXPECT_TRUE(log.waitFor("not the configured scanner", 2000));
    EXPECT_TRUE(queries().empty());
}

TEST_F(NetDeviceTest, AutomaticOpenBroadcasts)
{
    configure("AUTO");
    // The reader state decides what ctNone turns into: a connected reader gives ctNtoN with "SdS"
    // datagrams, and no reader gives ct1to1 with a reservation.
    link.reader = rsConnected;
    EXPECT_TRUE(net->DoOpen(ctNone));
    EXPECT_EQ(link.type, ctNtoN);
    EXPECT_TRUE(sim.waitFor(ScannerSim::UDP, TAG_SdS, 2, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim.count(ScannerSim::UDP, TAG_SdS), 2);

    link.reader = rsNone;
    // Emptied so that the size check below counts only what the second open adds.
    link.broadcasts.clear();
    EXPECT_TRUE(net->DoOpen(ctNone));
    EXPECT_EQ(link.type, ct1to1);
    ASSERT_EQ(link.broadcasts.size(), 1u);
    EXPECT_EQ(link.broadcasts[0].host, "");
    EXPECT_TRUE(sim.waitFor(ScannerSim::UDP, TAG_RsS, 1, 2000));
    EXPECT_FALSE(net->DoOpen(ctUSB));
}

TEST_F(NetDeviceTest, ServerFiltersAndDispatchesDatagrams)
{
    configure("AUTO");
    // Keeps the simulator from sending queries of its own, which would add to the list.
    sim.setAutoQuery(false);
    SysLogCapture log;
    // No reservation yet: a query is not taken.
    link.type = ct1to1;
    sendDatagram(TAG_QuS, 0);
    EXPECT_TRUE(log.waitFor("no reservation open", 2000));

    link.type = ctNone; // not open: everything is skipped
    sendDatagram(TAG_RsS, 0, 512, 1);
    // The connection type matters when a datagram is handled, not when it is sent. Without this
    // pause the type could change back too early and plate 1 might be accepted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    link.type = ct1to1;
    // The plate numbers tell the datagrams apart. The one with filter 1309, the 100-byte one and
    // the one with an unknown tag are dropped; plates 4 and 5 get through. The accepted ones are
    // sent last, so by the time both are in, the others have been dealt with.
    sendDatagram(TAG_RsS, 1309, 512, 2);
    sendDatagram(TAG_RsS, 0, 100, 3);
    sendDatagram(MakeTag('X', 'y', 'Z'), 0);
    sendDatagram(TAG_UpS, 0, 512, 4);
    sendDatagram(TAG_SdS, 1307, 512, 5);
    ASSERT_TRUE(waitQueries(2, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto q = queries();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].tag, TAG_UpS);
    EXPECT_EQ(q[0].plate, 4);
    EXPECT_EQ(q[0].address, "127.0.0.1");
    EXPECT_EQ(q[1].tag, TAG_SdS);
    EXPECT_EQ(log.count("recv_size != TUDPacket"), 1);
    EXPECT_TRUE(log.contains("unkown udppacket  XyZ"));
}

TEST_F(NetDeviceTest, ReceiveThreadReassemblesUnits)
{
    configure("AUTO");
    std::string unit(512, '\0');
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<char>(i * 13);
    vexil::test::LoopbackPeer peer;
    // The cuts leave pieces of 100, 300 and 112 bytes. None is a whole unit, so the device has to
    // collect all three before it calls the parser.
    peer.sendChunks(unit, {100, 300}, 30).silent(3000);
    peer.start();
    SysLogCapture log;
    ASSERT_TRUE(net->OpenTCP("127.0.0.1", peer.port()));
    EXPECT_TRUE(net->IsConnected());
    EXPECT_EQ(net->SessionHost(), "127.0.0.1");
    ASSERT_TRUE(link.waitUnits(1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(link.unitCount(), 1u);
    EXPECT_EQ(link.units[0], unit);
    EXPECT_TRUE(log.contains("TCPSession Connected"));
    net->CloseTCP();
    EXPECT_FALSE(net->IsConnected());
    // The peer's thread is joined before its received bytes are examined, so they are no longer
    // changing.
    EXPECT_TRUE(peer.join(3000));
    // The greeting went out: the record with the patient, no length, no transfer size.
    const std::string g = peer.received();
    ASSERT_GE(g.size(), 512u);
    EXPECT_EQ(GetInt32(g.data(), 0), TAG_SoF);
    EXPECT_EQ(GetInt32(g.data(), 2), 0);
    EXPECT_EQ(GetInt32(g.data(), 127), 0);
    EXPECT_EQ(std::string(g.data() + 356, 4), "P123");
}

// Units that arrive several at once, or cut anywhere, reach the parser whole and in order.
TEST_F(NetDeviceTest, ReceiveThreadSplitsBurstsIntoUnits)
{
    configure("AUTO");
    const size_t units = 300; // more than one read takes at a time
    std::string stream(units * 512, '\0');
    // The i * 7 pattern repeats every 256 bytes, which alone would make all units identical.
    // Adding i / 512 shifts each unit by its number: unit 0 starts with 0 and unit 1 with 3584 +
    // 1, which is 1 as a byte. A swapped or lost unit therefore shows up.
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<char>(i * 7 + i / 512);
    vexil::test::LoopbackPeer peer;
    // No cut falls on a unit boundary. The first, at 1000, is 488 bytes into the second unit, and
    // the single byte after it still does not complete that unit.
    peer.sendChunks(stream, {1000, 1, 40000, 23, 70000}, 20).silent(3000);
    peer.start();
    ASSERT_TRUE(net->OpenTCP("127.0.0.1", peer.port()));
    ASSERT_TRUE(link.waitUnits(units, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(link.unitCount(), units);
    for (size_t u = 0; u < units; ++u)
        ASSERT_EQ(link.units[u], stream.substr(u * 512, 512)) << "unit " << u;
    net->CloseTCP();
    EXPECT_TRUE(peer.join(3000));
}

// A parser that ends the session gets no further unit, even of bytes already read.
TEST_F(NetDeviceTest, NoUnitAfterTheSessionClosed)
{
    // Closes the session from inside the device's own delivery call, so CloseTCP has to work when
    // re-entered that way. The base call comes first so that the unit is still counted.
    struct ClosingLink : FakeScannerLink {
        void OnRead(const unsigned char* packet, int length) override
        {
            FakeScannerLink::OnRead(packet, length);
            if (net)
                net->CloseTCP();
        }
    } closing;
    vexil::test::writeFile("caskor.ini", "[NETWORK]\nBROADCAST = 127.0.0.1\nPORT = " + std::to_string(sim.port()) +
                                             "\n");
    TNetDevice device(&closing);
    closing.net = &device;
    vexil::test::LoopbackPeer peer;
    // Once the greeting is in, five units in one send.
    peer.call([](int fd) {
            char greeting[512];
            size_t got = 0;
            pollfd p{fd, POLLIN, 0};
            // A stream may hand over the greeting in parts, so this reads until 512 bytes are in.
            // The 3000 ms limit applies to each wait, not to the whole loop, and a close or an
            // error ends it early.
            while (got < sizeof greeting && ::poll(&p, 1, 3000) > 0) {
                const ssize_t n = ::recv(fd, greeting + got, sizeof greeting - got, 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
        })
        .send(std::string(5 * 512, 'u'))
        .silent(500);
    peer.start();
    ASSERT_TRUE(device.OpenTCP("127.0.0.1", peer.port()));
    ASSERT_TRUE(closing.waitUnits(1, 3000));
    // All five units were sent together, so the other four would turn up within this pause if
    // delivery went on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closing.unitCount(), 1u);
    EXPECT_FALSE(device.IsConnected());
    // The device is destroyed before the link, so the link must not keep a pointer to it.
    closing.net = nullptr;
    EXPECT_TRUE(peer.join(3000));
}

TEST_F(NetDeviceTest, OpenFailures)
{
    configure("AUTO");
    SysLogCapture log;
    EXPECT_FALSE(net->OpenTCP("127.0.0.1", vexil::test::LoopbackPeer::refusingPort()));
    EXPECT_TRUE(log.contains("OpenTCP bind() error"));

    vexil::test::LoopbackPeer peer;
    // This peer takes the connection but hangs up without answering. The open must fail as soon as
    // the close is seen, hence the upper time bound below.
    peer.close();
    peer.start();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(net->OpenTCP("127.0.0.1", peer.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
    EXPECT_TRUE(log.contains("failed to connect"));
    EXPECT_FALSE(net->IsConnected());
    // A session that cannot be opened is reported as such.
    EXPECT_FALSE(net->ConnectSession("127.0.0.1", vexil::test::LoopbackPeer::refusingPort()));
}

TEST_F(NetDeviceTest, SessionWithTheScannerEndsWithSoS)
{
    configure("MANUAL");
    // Type and status are set by hand in place of a DoOpen, so no reservation goes out and no
    // query comes back.
    link.type = ct1to1;
    net->fSetStatus(ssWaiting);
    ASSERT_TRUE(net->ConnectSession("127.0.0.1", sim.port()));
    EXPECT_EQ(net->LastHost(), "127.0.0.1");
    ASSERT_TRUE(sim.waitFor(ScannerSim::TCP, TAG_SoF, 1, 2000));
    ASSERT_TRUE(link.waitUnits(1, 2000)); // the greeting reply
    EXPECT_EQ(GetInt32(link.units[0].data(), 0), TAG_SoF);

    // The address given is not the session's host, yet the current session is ended, with "SoS"
    // sent before the connection closes.
    net->DisconnectSession("0.0.0.0");
    EXPECT_TRUE(sim.waitFor(ScannerSim::TCP, TAG_SoS, 1, 2000));
    EXPECT_EQ(net->fGetStatus(), ssDisconnected);
    EXPECT_EQ(link.progress, 0);
    EXPECT_EQ(net->SessionHost(), "0.0.0.0");
    EXPECT_FALSE(net->IsConnected());

    // A query further down the queue gets "SuS" on a connection of its own.
    EXPECT_EQ(net->ReplyQuery("127.0.0.1", 2), 2);
    EXPECT_TRUE(sim.waitFor(ScannerSim::TCP, TAG_SuS, 1, 2000));
    // One connection was the session above, the other the reply's own.
    EXPECT_EQ(sim.tcpAccepted(), 2);
}

TEST_F(NetDeviceTest, AtLeastOneCopyOfEachDatagram)
{
    // A try count of 0 must still send one copy, or the scanner would never hear of the
    // reservation.
    configure("AUTO", 0);
    sim.setAutoQuery(false);
    EXPECT_TRUE(net->DoOpen(ct1to1));
    EXPECT_TRUE(sim.waitFor(ScannerSim::UDP, TAG_RsS, 1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim.count(ScannerSim::UDP, TAG_RsS), 1);
}

TEST_F(NetDeviceTest, UploadChecksumComesBackInTheRecord)
{
    configure("MANUAL");
    link.type = ct1to1;
    ASSERT_TRUE(net->ConnectSession("127.0.0.1", sim.port()));
    ASSERT_TRUE(link.waitUnits(1, 2000));
    std::vector<unsigned char> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> block(2048);
    // The 1000 bytes round up to 1024, and one more 512-byte unit makes 1536. The checksum covers
    // this whole total, not just the payload.
    const int64_t total = BuildUploadBlock(block.data(), block.size(), KIND_CALIBRATION, payload.data(), 1000);
    ASSERT_EQ(total, 1536);
    const int32_t sum = CheckSumSendingBuffer(total, block.data());
    unsigned char request[PACKET_SIZE];
    // The request goes out ahead of the block and tells the scanner the kind and how many bytes
    // follow.
    BuildRequest(request, KIND_CALIBRATION, 0, static_cast<int32_t>(total));
    EXPECT_TRUE(net->SendTCP(request, PACKET_SIZE));
    EXPECT_TRUE(net->SendTCP(block.data(), size_t(total)));
    ASSERT_TRUE(link.waitUnits(4, 2000)); // the scanner's three acknowledgements
    BuildRequest(request, KIND_SYSINFO, 0, 0);
    EXPECT_TRUE(net->SendTCP(request, PACKET_SIZE));
    ASSERT_TRUE(link.waitUnits(5, 2000));
    // Units are numbered from the start of the session: 0 is the greeting reply, 1 to 3 are the
    // acknowledgements and 4 is this record. The sum in it was worked out on the scanner's side
    // from the bytes that arrived.
    EXPECT_EQ(GetAt<int32_t>(link.units[4].data(), sysinfo::CAL_CHECKSUM), sum);
    net->CloseTCP();
}

TEST_F(NetDeviceTest, TakenPortLeavesNoServer)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the system picks a free one, and getsockname then tells which.
    // The socket stays open until the device is gone, to keep the port taken.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    vexil::test::writeFile("caskor.ini", "[NETWORK]\nPORT = " + std::to_string(ntohs(a.sin_port)) + "\n");
    SysLogCapture log;
    {
        // A failed bind does not stop construction, and the configured port is still reported. The
        // inner scope also runs the destructor of a device without a server. With no BROADCAST key
        // in the file, the default address applies.
        TNetDevice n(&link);
        EXPECT_EQ(n.Port(), ntohs(a.sin_port));
        EXPECT_EQ(n.BroadcastHost(), "255.255.255.255");
    }
    ::close(fd);
    EXPECT_TRUE(log.contains("TNetDevice error bind failed"));
}

} // namespace
