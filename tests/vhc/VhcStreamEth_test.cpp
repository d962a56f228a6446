/*
 * Checks a TCP stream to a control box against a scripted peer on loopback: opening with its
 * greeting, timed reads, writes, closing and name resolution. In each test with a peer, the script
 * is written and started first, and the stream is then built on the peer's port. An open succeeds
 * once the line-protocol greeting has arrived; after that, reads and writes report byte counts or
 * a negative result. Many tests measure elapsed time, with a lower bound to prove that a wait took
 * place and an upper one to prove that it ended for the right reason.
 */
#include "vhc/VhcStreamEth.h"

#include "common/simIo.h"
#include "support/LoopbackPeer.h"
#include "vhc/vhcSleep.h"
#include "vhcFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vexil::vhc {
namespace {

using test::LoopbackPeer;
using test::steadyMs;

// Adds nothing to the shared fixture; the separate class gives these tests a suite name of their
// own.
class VhcStreamEthTest : public test::VhcTest {};

TEST_F(VhcStreamEthTest, GreetingDecidesWhetherTheStreamOpens)
{
    struct Case {
        const char* what;
        std::string greeting;
        int result;
        const char* trace;
    };
    // The greeting is 9 bytes long, line end included, so 8 of them are not enough. Bytes ahead of
    // it are skipped, while text that never contains it runs into the time limit, however long it
    // is.
    const Case cases[] = {
        {"line-protocol box", "CON-NCT\r\n", 0, "DallowEth/Socket: connected "},
        {"stray bytes first", "\r\nxCON-NCT\r\n", 0, "DallowEth/Socket: connected "},
        {"XML-RPC prompt", "VHC>", -1, "DallowEth/Socket: XMLRPC "},
        {"only 8 bytes", "CON-NCT\r", -1, "DallowEth/Socket: Timeout reading handshake "},
        {"foreign text", "HELLO WORLD!", -1, "DallowEth/Socket: Timeout reading handshake "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config("");
        LoopbackPeer peer;
        // The peer stays connected for 1500 ms, well past the 300 ms limit, so a failed open is
        // due to the greeting and not to a close.
        peer.send(c.greeting).silent(1500);
        peer.start();
        VhcStreamEth s("127.0.0.1", peer.port());
        EXPECT_EQ(s.open(300), c.result);
        EXPECT_EQ(s.isOpen(), c.result == 0);
        // 2 is the state of an open stream, and 0 the state after an open that failed.
        EXPECT_EQ(s.state(), c.result == 0 ? 2 : 0);
        EXPECT_TRUE(cap->contains(c.trace));
        s.close();
    }
}

TEST_F(VhcStreamEthTest, XmlRpcBoxIsLeftAfterTheScaledPause)
{
    seam::setTimeScale(0.2); // the 1 s pause becomes 200 ms
    LoopbackPeer peer;
    peer.send("VHC>").silent(1000);
    peer.start();
    VhcStreamEth s("127.0.0.1", peer.port());
    const long long t0 = steadyMs();
    EXPECT_EQ(s.open(2000), -1);
    const long long took = steadyMs() - t0;
    // The limit given to open is 2000 ms, so an end near 200 ms shows that the prompt was
    // recognised. An unscaled pause of 1 s would break the upper bound.
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 1000);
    EXPECT_FALSE(s.isOpen());
}

TEST_F(VhcStreamEthTest, ResetOrRefusedConnectionFailsTheOpen)
{
    {
        // Here the connection is made and then reset by the peer; in the second half no connection
        // comes about at all. Both must give -1.
        LoopbackPeer peer;
        peer.reset();
        peer.start();
        VhcStreamEth s("127.0.0.1", peer.port());
        EXPECT_EQ(s.open(1000), -1);
        EXPECT_FALSE(s.isOpen());
    }
    VhcStreamEth s("127.0.0.1", LoopbackPeer::refusingPort());
    EXPECT_EQ(s.open(1000), -1);
    EXPECT_TRUE(cap->contains("DALLOW: Cannot connect a socket"));
    EXPECT_EQ(s.state(), 0);
}

TEST_F(VhcStreamEthTest, ConnectEndsAtTheOpensLimit)
{
    // A listener whose accept queue is full drops further handshakes: the connect stays pending.
    int port = 0;
    // The second argument keeps the accept queue as short as possible, and nothing here ever
    // accepts, so the queue stays full once filled.
    const int listener = sim::io::listenLoopback(port, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Non-blocking, because this connect may itself stay pending and would otherwise hang the
    // test. Its result is not checked, since "in progress" is a normal outcome.
    const int filler2 = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler2, reinterpret_cast<sockaddr*>(&a), sizeof a);

    VhcStreamEth s("127.0.0.1", port);
    const long long t0 = steadyMs();
    EXPECT_EQ(s.open(300), -1);
    const long long took = steadyMs() - t0;
    // The lower bound rules out an immediate refusal, and the upper one rules out waiting for the
    // system's much longer connect timeout.
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 1000);
    EXPECT_TRUE(cap->contains("DALLOW: Connect timeout"));
    EXPECT_TRUE(cap->contains("DALLOW: Connect/select error"));
    ::close(filler2);
    ::close(filler);
    ::close(listener);
}

TEST_F(VhcStreamEthTest, ReadsWaitTheirTimeAndSeeTheBoxClose)
{
    LoopbackPeer peer;
    // The pauses set up the reads below: the first read of 150 ms falls inside the 300 ms of
    // silence, the second meets the 10 bytes, and the third sees the end of the stream after
    // shutdownWrite.
    peer.send("CON-NCT\r\n").silent(300).send("GET-STS 3\r").silent(100).shutdownWrite().silent(500);
    peer.start();
    VhcStreamEth s("127.0.0.1", peer.port());
    ASSERT_EQ(s.open(1000), 0);

    char buf[64];
    long long t0 = steadyMs();
    EXPECT_EQ(s.read(buf, sizeof buf, 150), 0); // silence
    EXPECT_GE(steadyMs() - t0, 140);
    // 2000 ms is an upper limit: the read returns as soon as bytes are there, with their count.
    EXPECT_EQ(s.read(buf, sizeof buf, 2000), 10);
    EXPECT_EQ(std::string(buf, 10), "GET-STS 3\r");
    EXPECT_EQ(s.read(buf, sizeof buf, 2000), -1); // the box closed
    // The read that met the end of the stream also closed it, without a call to close(). From here
    // on reads and writes fail with -1, and the error reads 999 for either argument.
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.getError(0), 999);
    EXPECT_TRUE(cap->contains("SOCKET ERROR: socket disconnected by control box."));
    EXPECT_EQ(s.write("GET_STS\r", 8), -1);
    EXPECT_EQ(s.getError(1), 999);
    EXPECT_EQ(s.read(buf, sizeof buf, 100), -1);
    EXPECT_TRUE(peer.join(2000));
}

TEST_F(VhcStreamEthTest, WritesReachTheBox)
{
    LoopbackPeer peer;
    peer.send("CON-NCT\r\n").expect("GET_STS\r");
    peer.start();
    VhcStreamEth s("127.0.0.1", peer.port());
    ASSERT_EQ(s.open(1000), 0);
    EXPECT_EQ(s.write("GET_STS\r", 8), 8);
    // The script must have finished before its errors are read, since a wrong or missing byte is
    // known by then.
    EXPECT_TRUE(peer.join(2000));
    EXPECT_EQ(peer.errors(), "");
}

TEST_F(VhcStreamEthTest, CloseOrStopEndsAWaitingReadAtOnce)
{
    LoopbackPeer peer;
    // Silent far longer than any bound below: a read that waited for the peer would be seen.
    peer.send("CON-NCT\r\n").silent(20000);
    peer.start();
    VhcStreamEth s("127.0.0.1", peer.port());
    ASSERT_EQ(s.open(1000), 0);

    // A device thread whose stop request is raised. Each read ends by the stop or the close, never by
    // the peer (-1 then would come only after its 20 s).
    StopRequest stop;
    std::atomic<int> stopped{1};
    std::thread t([&] {
        StopScope scope(stop);
        char buf[16];
        stopped = s.read(buf, sizeof buf, 0);
    });
    // Lets the thread settle into its read before the stop is raised; the second half does the
    // same before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long long t0 = steadyMs();
    stop.request();
    t.join();
    EXPECT_LT(steadyMs() - t0, 2000);
    EXPECT_EQ(stopped, VhcStream::READ_STOPPED);
    // A stop ends the read but leaves the connection usable, which the second half relies on.
    EXPECT_TRUE(s.isOpen());

    // Another thread closes the stream under a read without limit.
    std::atomic<int> closed{1};
    // This thread has no StopScope, so the earlier stop request does not reach it and the close is
    // what must end the read.
    std::thread r([&] {
        char buf[16];
        closed = s.read(buf, sizeof buf, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t0 = steadyMs();
    s.close();
    r.join();
    EXPECT_LT(steadyMs() - t0, 2000);
    EXPECT_EQ(closed, -1);
    EXPECT_FALSE(s.isOpen());
    // -1 marks a stream closed by its owner, in contrast to the 0 left by a failed open.
    EXPECT_EQ(s.state(), -1);
}

TEST_F(VhcStreamEthTest, LongHostNameIsCut)
{
    std::vector<std::string> asked;
    // Records the name that is looked up and answers with loopback, so the open can succeed
    // without any real name service.
    seam::setResolver([&](const std::string& host) {
        asked.push_back(host);
        return std::vector<std::string>{"127.0.0.1"};
    });
    LoopbackPeer peer;
    peer.send("CON-NCT\r\n");
    peer.start();
    const std::string host(300, 'h');
    VhcStreamEth s(host.c_str(), peer.port());
    EXPECT_EQ(s.host(), std::string(255, 'h'));
    EXPECT_TRUE(cap->contains("host name too long, using: " + std::string(255, 'h')));
    EXPECT_EQ(s.open(1000), 0);
    // The cut name, 255 of 300 characters, is also the one looked up, and it is looked up once.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].size(), 255u);
}

TEST_F(VhcStreamEthTest, UnresolvableHostFallsBackToTheNoAddressValue)
{
    seam::setResolver([](const std::string&) { return std::vector<std::string>{"not-an-address"}; });
    std::string target;
    // The fallback is observed and led to a refusing loopback port, never to a real interface.
    seam::setConnectTarget([&](std::string& address, int& port) {
        target = address;
        address = "127.0.0.1";
        port = LoopbackPeer::refusingPort();
    });
    VhcStreamEth s("box.invalid", 39002);
    EXPECT_EQ(s.open(500), -1);
    EXPECT_EQ(target, "255.255.255.255");
    EXPECT_TRUE(cap->contains("DALLOW: Cannot connect a socket"));
}

TEST_F(VhcStreamEthTest, FactoryUsesThePortSeam)
{
    StreamFactoryEth f;
    auto plain = f.makeStream("127.0.0.1", 39002);
    // The cast is to a reference, so a factory that made another kind of stream would fail the
    // test with bad_cast. Without the seam the caller's port is kept; with it 4711 replaces 39002
    // and the host stays as given.
    EXPECT_EQ(dynamic_cast<VhcStreamEth&>(*plain).port(), 39002);
    seam::setEthPort(4711);
    auto moved = f.makeStream("127.0.0.1", 39002);
    EXPECT_EQ(dynamic_cast<VhcStreamEth&>(*moved).port(), 4711);
    EXPECT_EQ(dynamic_cast<VhcStreamEth&>(*moved).host(), "127.0.0.1");
}

} // namespace
} // namespace vexil::vhc
