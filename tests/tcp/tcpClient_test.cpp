/*
 * Tests a TCP client over loopback links, and the text and URL helpers that go with it. A link
 * test scripts a peer (send, stay silent, expect, shut down or reset), starts it, drives the
 * client, then checks the returned code, the client's state and often the records in its log.
 * Table tests build a new client per case on the fixture's log. To interrupt a blocked call, a
 * test runs it on a second thread, polls the client's state until it has begun, and disconnects
 * from the main thread. Time checks leave a little slack below the limit and more above it.
 */
#include "tcp/tcpClient.h"

#include "core/VhException.h"
#include "core/logBase.h"
#include "support/Elapsed.h"
#include "support/LogLines.h"
#include "support/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

using namespace vexil::tcp;
using vexil::test::LoopbackPeer;

namespace {

using Clock = std::chrono::steady_clock;

using vexil::test::msSince;

// Records of the client's logger that have severity sev (5-character text) and hold text.
int countRecords(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

class TcpClientTest : public ::testing::Test {
protected:
    // Connects the client to a started peer.
    void connectTo(LoopbackPeer& peer)
    {
        peer.start();
        ASSERT_EQ(client.connect("127.0.0.1", peer.port(), 0), OK);
        ASSERT_TRUE(client.isConnected());
    }

    // Declared before the client, which is constructed from it: members are built in this order
    // and destroyed in reverse.
    vexil::LogStrStream log;
    TcpClient client{log};
};

// The number passed to connect counts retries, not attempts: 2 gives two retry notes and a single
// error at the end. A negative number behaves as no retry, with one attempt and no note.
TEST_F(TcpClientTest, RefusedConnectRetriesThenFails)
{
    const int port = LoopbackPeer::refusingPort();
    EXPECT_EQ(client.connect("127.0.0.1", port, 2), CANNOT_CONNECT_TCP);
    EXPECT_TRUE(client.isOffline());
    EXPECT_EQ(client.getLastErr(), ECONNREFUSED);
    const std::string retry = "Failed to connect 127.0.0.1:" + std::to_string(port) + ", retrying.";
    EXPECT_EQ(countRecords(log, "NOTE ", retry), 2);
    EXPECT_EQ(countRecords(log, "ERR  ", "Connect failed, err: "), 1);

    vexil::LogStrStream log2;
    TcpClient once(log2);
    EXPECT_EQ(once.connect("127.0.0.1", port, -1), CANNOT_CONNECT_TCP);
    EXPECT_EQ(countRecords(log2, "NOTE ", "retrying"), 0);
    EXPECT_EQ(countRecords(log2, "ERR  ", "Connect failed, err: "), 1);
}

TEST_F(TcpClientTest, BadAddressesAreRefusedWithoutTraffic)
{
    // Names glibc rejects by itself: no query leaves the machine.
    const std::string longLabel(64, 'a');
    // A null or empty host and a port outside 1 to 65535 are refused as a bad URL. The last two
    // have a valid port and fail on the name: one holds a space, the other has 64 letters where a
    // DNS label may have 63.
    const struct {
        const char* host;
        int port;
        Err want;
    } cases[] = {
        {nullptr, 80, INVALID_URL},
        {"", 80, INVALID_URL},
        {"127.0.0.1", 0, INVALID_URL},
        {"127.0.0.1", -1, INVALID_URL},
        {"127.0.0.1", 65536, INVALID_URL},
        {"bad host", 80, CANNOT_RESOLVE_HOST_NAME},
        {longLabel.c_str(), 80, CANNOT_RESOLVE_HOST_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        EXPECT_EQ(client.connect(c.host, c.port, 0), c.want);
        EXPECT_TRUE(client.isOffline());
    }
    // The log gathers the records of all cases, so the host name in the text is what singles out
    // this one.
    EXPECT_EQ(countRecords(log, "ERR  ", "Cannot find ip address for hostname 'bad host'"), 1);
}

TEST_F(TcpClientTest, ConnectWhileConnected)
{
    LoopbackPeer peer;
    peer.silent(2000);
    connectTo(peer);
    EXPECT_EQ(client.stateStr(), "IDLE");
    EXPECT_TRUE(client.isFullyAvailable());
    EXPECT_EQ(client.connect("127.0.0.1", peer.port(), 0), OK);
    // Asking for the address already connected is OK, any other is refused and leaves the link as
    // it is. The port expression always differs from the peer's: 1 normally, 2 if the peer itself
    // had 1.
    EXPECT_EQ(client.connect("127.0.0.1", peer.port() == 1 ? 2 : 1, 0), UNAVAILABLE);
    EXPECT_EQ(client.connect(Url("127.0.0.1", peer.port() == 1 ? 2 : 1), 0), UNAVAILABLE);
    EXPECT_EQ(client.host("other"), UNAVAILABLE);
    EXPECT_EQ(client.host(), "127.0.0.1");

    EXPECT_EQ(client.disconnect(), OK);
    EXPECT_TRUE(client.isOffline());
    // Disconnecting an offline client is no error.
    EXPECT_EQ(client.disconnect(), OK);
    EXPECT_TRUE(peer.join(3000));
}

TEST_F(TcpClientTest, OfflineClientRefusesTraffic)
{
    std::string out;
    EXPECT_EQ(client.send("x"), IS_OFFLINE);
    EXPECT_EQ(client.receiveSomeUntilIdle(out, 10, 100), IS_OFFLINE);
    Err err = OK;
    // The return value alone cannot tell "no data" from "no link"; the error parameter does, here
    // with UNAVAILABLE where send and receive say IS_OFFLINE.
    EXPECT_FALSE(client.isDataWaiting(0, &err));
    EXPECT_EQ(err, UNAVAILABLE);
    EXPECT_EQ(client.stateStr(), "OFFLINE");
}

TEST_F(TcpClientTest, ReplyReceive)
{
    const std::string ready = "Ready.\r\n";
    const std::string junk995(995, 'j');
    // The reply has 8 bytes and the receive limit is 999. 995 bytes of junk leave room for only 4
    // of them: STOP_WHEN_FULL ends with BUFFER_FULL, KEEP_TAIL drops old bytes until the reply
    // fits. The chunk of 997 ends two bytes into the reply, so the match has to work across
    // separate reads while the tail is being kept.
    const struct {
        const char* name;
        std::string stream;
        std::vector<size_t> chunks;
        ReceiveOpt opt;
        Err want;
    } cases[] = {
        {"whole", ready, {}, STOP_WHEN_FULL, OK},
        {"split", ready, {3}, STOP_WHEN_FULL, OK},
        {"after junk", "x\x01y" + ready, {}, STOP_WHEN_FULL, OK},
        {"overflow stops", junk995 + ready, {}, STOP_WHEN_FULL, BUFFER_FULL},
        {"overflow keeps tail", junk995 + ready, {}, KEEP_TAIL, OK},
        {"keeps tail, reply split", junk995 + ready, {997, 3}, KEEP_TAIL, OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer;
        peer.sendChunks(c.stream, c.chunks, 30).silent(2000);
        TcpClient cl(log);
        peer.start();
        ASSERT_EQ(cl.connect("127.0.0.1", peer.port(), 0), OK);
        // Receives append: the old text has to survive in front, and the limit of 999 counts only
        // the new bytes.
        std::string out = "old";
        EXPECT_EQ(cl.receiveReplyUntilTime(out, 999, 1000, ready, c.opt), c.want);
        EXPECT_EQ(out.compare(0, 3, "old"), 0);
        EXPECT_LE(out.size(), 3u + 999u);
        if (c.want == OK) {
            EXPECT_EQ(out.substr(out.size() - ready.size()), ready);
        }
        EXPECT_TRUE(cl.isConnected());
    }
}

TEST_F(TcpClientTest, CountReceive)
{
    LoopbackPeer peer;
    peer.sendChunks("abcd", {1, 1}, 20).silent(2000);
    connectTo(peer);
    char buf[3];
    // Starts at a wrong value, so the check below shows that the receive sets the count and does
    // not add to it.
    int count = 7;
    // Four bytes are sent and three asked for; the fourth has to stay in the link for the next
    // receive.
    EXPECT_EQ(client.receiveCountUntilIdle(buf, count, 3, 1000), OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // One byte left, then silence: the idle time ends the wait with what came.
    std::string out;
    const auto t0 = Clock::now();
    EXPECT_EQ(client.receiveCountUntilIdle(out, 3, 300), TIMEOUT);
    const long long took = msSince(t0);
    EXPECT_EQ(out, "d");
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 1500);
    EXPECT_TRUE(client.isConnected());
}

TEST_F(TcpClientTest, PeerCloseOrResetTakesClientOffline)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        LoopbackPeer peer;
        // The pause gives the client time to take the byte first, as a reset may discard data that
        // has not been read yet. Both endings must give DISCONNECTED and still hand over the "a".
        peer.send("a").silent(50);
        if (reset)
            peer.reset();
        else
            peer.shutdownWrite().silent(500);
        TcpClient cl(log);
        peer.start();
        ASSERT_EQ(cl.connect("127.0.0.1", peer.port(), 0), OK);
        std::string out;
        EXPECT_EQ(cl.receiveCountUntilTime(out, 5, 2000), DISCONNECTED);
        EXPECT_EQ(out, "a");
        EXPECT_TRUE(cl.isOffline());
        EXPECT_EQ(cl.send("x"), IS_OFFLINE);
    }
}

TEST_F(TcpClientTest, DisconnectWakesBlockedReceive)
{
    LoopbackPeer peer;
    peer.silent(3000);
    connectTo(peer);

    Err got = OK;
    std::string out;
    std::thread receiver([&] { got = client.receiveSomeForever(out, 100); });
    const auto t0 = Clock::now();
    // Without this wait the disconnect could come before the receive has begun, and the test would
    // not reach the wake-up at all.
    while (!client.isReceiving() && msSince(t0) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(client.isReceiving());

    std::string other;
    // One receive at a time: the second is turned away at once and does not disturb the first.
    EXPECT_EQ(client.receiveSomeUntilIdle(other, 10, 10), IS_BUSY);
    EXPECT_EQ(client.stateStr(), "RECV");

    const auto t1 = Clock::now();
    EXPECT_EQ(client.disconnect(), OK);
    receiver.join();
    EXPECT_LT(msSince(t1), 1000);
    // got and out are written by the receiver thread, so they are read only after its join.
    EXPECT_EQ(got, ABORTED_BY_CLOSE);
    EXPECT_TRUE(client.isOffline());
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(peer.join(3000)); // the peer saw the close
}

// Runs a hook on the receive's traffic-log line, which the receive writes after its last look at a
// close request and before it ends.
class OnReceivedLog : public vexil::LogMock {
public:
    std::function<void()> hook;
    // The format attribute counts the implicit this as argument 1, which makes fmt the 7th and the
    // variable arguments the 8th.
    void print(vexil::LogSeverity, const char*, const char*, int, vexil::LogCategory, const char* fmt, ...) override
        __attribute__((format(printf, 7, 8)))
    {
        // Longer lines are cut at 199 characters, which does not matter as only the first 7 are
        // compared.
        char text[200] = {0};
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        if (hook && std::strncmp(text, ">> Recv", 7) == 0)
            hook();
    }
};

// A close asked for as a receive gets its last bytes (the owner's stop beside a capture thread's
// read) is finished by that receive: the link ends offline, its socket closed, and connects again.
TEST_F(TcpClientTest, CloseAskedAsAReceiveEndsIsFinishedByIt)
{
    LoopbackPeer peer;
    peer.send("Ready.\r\n").silent(3000);
    peer.start();
    OnReceivedLog hooked;
    TcpClient cl(hooked);
    // Without this option the client writes no receive line, and the hook would never run.
    cl.setLogOptions(LOG_RECV_DATA);
    // Runs on the receiving thread, inside the receive. A disconnect that waited for the receive
    // to end would therefore hang here; it has to leave the request and return OK.
    hooked.hook = [&cl] { EXPECT_EQ(cl.disconnect(), OK); };
    ASSERT_EQ(cl.connect("127.0.0.1", peer.port(), 0), OK);
    std::string out;
    // The reply was complete before the close was asked for, so the result is OK and not
    // ABORTED_BY_CLOSE.
    EXPECT_EQ(cl.receiveReplyUntilTime(out, 100, 2000, "Ready.\r\n", STOP_WHEN_FULL), OK);
    EXPECT_EQ(out, "Ready.\r\n");
    EXPECT_TRUE(cl.isOffline()) << cl.stateStr();
    EXPECT_TRUE(peer.join(2000)); // the peer saw the close
    hooked.hook = nullptr;

    LoopbackPeer next;
    next.start();
    EXPECT_EQ(cl.connect("127.0.0.1", next.port(), 0), OK);
    EXPECT_TRUE(cl.isConnected());
}

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops further SYNs, so a
// connect to it waits like one to a silent host.
class SilentHost {
public:
    SilentHost()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in a is 0, so bind picks a free one and getsockname writes it back into a,
        // which the fillers then connect to. On a failure m_port stays 0, which the tests check
        // before they go on.
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        // With a backlog of 0 the queue has room for hardly any connection, and nothing here
        // accepts one, so three fillers use it up. They are non-blocking because a connect that
        // finds the queue full would otherwise hold up the constructor.
        for (int i = 0; i < 3; ++i) {
            m_fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(m_fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // Lets the fillers' handshakes finish, so that the queue is full before a test connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_port = ntohs(a.sin_port);
    }
    ~SilentHost()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    // Kept open for the life of the object.
    std::vector<int> m_fillers;
};

TEST_F(TcpClientTest, DisconnectCutsAConnectThatWaitsForASilentHost)
{
    SilentHost host;
    ASSERT_NE(host.port(), 0);
    Err got = OK;
    std::thread connecting([&] { got = client.connect("127.0.0.1", host.port(), 0); });
    const auto t0 = Clock::now();
    while (client.stateStr() != "CONN" && msSince(t0) < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The state changes before the client waits on the socket; the extra time lets the thread get
    // into that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t1 = Clock::now();
    client.disconnect();
    connecting.join();
    // Far below the default connect limit of 5000 ms, so it was the disconnect that ended the
    // call.
    EXPECT_LT(msSince(t1), 500);
    EXPECT_EQ(got, ABORTED_BY_CLOSE);
    EXPECT_TRUE(client.isOffline());
}

// The connect time limit covers the whole call, retries included.
TEST_F(TcpClientTest, ConnectToASilentHostEndsAtItsTimeLimit)
{
    EXPECT_EQ(client.getConnectTimeoutMs(), 5000);
    SilentHost host;
    ASSERT_NE(host.port(), 0);
    client.setConnectTimeoutMs(300);
    const auto t0 = Clock::now();
    EXPECT_EQ(client.connect("127.0.0.1", host.port(), 3), CANNOT_CONNECT_TCP);
    const long long took = msSince(t0);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 1500);
    // Reaching the limit is reported as ETIMEDOUT, though no socket call need have returned it.
    EXPECT_EQ(client.getLastErr(), ETIMEDOUT);
    EXPECT_TRUE(client.isOffline());
    EXPECT_EQ(countRecords(log, "ERR  ", "Connect failed, err: "), 1);

    client.setConnectTimeoutMs(0); // back to the default
    EXPECT_EQ(client.getConnectTimeoutMs(), 5000);
}

// A peer that trickles a byte every 50 ms never lets the link go idle; the total time still ends
// every timed receive, counted from its start.
TEST_F(TcpClientTest, TimedReceivesKeepOneTotalDeadline)
{
    const std::string trickle(60, 't');
    // 59 chunks of one byte, which leave the last of the 60 bytes for the end. At 50 ms each the
    // stream lasts about 3 s, far beyond the 400 ms limit.
    const std::vector<size_t> bytewise(trickle.size() - 1, 1);
    const struct {
        const char* name;
        std::function<Err(TcpClient&, std::string&)> receive;
    } cases[] = {
        {"reply",
         [](TcpClient& c, std::string& o) { return c.receiveReplyUntilTime(o, 999, 400, "Ready.\r\n", STOP_WHEN_FULL); }},
        {"reply, idle",
         [](TcpClient& c, std::string& o) {
             return c.receiveReplyUntilTimeouts(o, 999, 300, 400, "Ready.\r\n", STOP_WHEN_FULL);
         }},
        {"count", [](TcpClient& c, std::string& o) { return c.receiveCountUntilTime(o, 100, 400); }},
        {"count, idle", [](TcpClient& c, std::string& o) { return c.receiveCountUntilTimeouts(o, 100, 300, 400); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer;
        peer.sendChunks(trickle, bytewise, 50).silent(500);
        TcpClient cl(log);
        peer.start();
        ASSERT_EQ(cl.connect("127.0.0.1", peer.port(), 0), OK);
        std::string out;
        const auto t0 = Clock::now();
        EXPECT_EQ(c.receive(cl, out), TIMEOUT);
        const long long took = msSince(t0);
        // Also above the idle time of 300 ms used in two cases, so an idle limit counted from the
        // start would be noticed.
        EXPECT_GE(took, 350);
        EXPECT_LT(took, 1200);
        EXPECT_FALSE(out.empty());
        // About 8 bytes arrive in 400 ms. They are handed over in spite of the time-out, and the
        // link stays usable.
        EXPECT_LT(out.size(), trickle.size());
        EXPECT_TRUE(cl.isConnected());
        cl.disconnect();
    }
}

TEST_F(TcpClientTest, Peek)
{
    LoopbackPeer peer;
    peer.silent(100).send(std::string(20, 'p')).silent(2000);
    connectTo(peer);
    std::string out = "x";
    // Nothing has been sent yet: the call does not wait, and finding no data is OK.
    EXPECT_EQ(client.receivePeek(out, 8), OK);
    EXPECT_EQ(out, "x");

    ASSERT_TRUE(client.isDataWaiting(2000));
    // isDataWaiting is satisfied by the first byte; this gives the rest of the 20 time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(client.receivePeek(out, 8), BUFFER_FULL);
    EXPECT_EQ(out, "x" + std::string(8, 'p'));
    // The call before took 8 of the 20 bytes out of the link, so this one appends the other 12.
    EXPECT_EQ(client.receivePeek(out, 100), OK);
    EXPECT_EQ(out, "x" + std::string(20, 'p'));
}

TEST_F(TcpClientTest, SendDeliversEveryByte)
{
    std::string big(3 * 1024 * 1024, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, zero included.
    // Lost or swapped pieces show up, and so would a send that stopped at a zero byte.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    LoopbackPeer peer;
    peer.expect("HELLO\r\n").expect(big, 5000);
    connectTo(peer);
    EXPECT_EQ(client.send("HELLO\r\n"), OK);
    EXPECT_EQ(client.send(big), OK);
    EXPECT_TRUE(peer.join(5000));
    EXPECT_EQ(peer.errors(), "");
}

TEST_F(TcpClientTest, SendToClosedPeerFailsWithoutSignal)
{
    LoopbackPeer peer;
    peer.reset();
    connectTo(peer);
    // The reset has to be done before the first send, or the loop could start on a working link.
    ASSERT_TRUE(peer.join(2000));
    Err e = OK;
    // The system may still accept data before the client's side has noticed the reset, so sending
    // is repeated, for at least half a second if need be, until it fails.
    for (int i = 0; i < 100 && e == OK; ++i) {
        e = client.send(std::string(1000, 's'));
        if (e == OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Without MSG_NOSIGNAL the process would have died of SIGPIPE by now.
    EXPECT_TRUE(e == DISCONNECTED || e == SEND_ERROR) << toStr(e);
    EXPECT_TRUE(client.isOffline());
    EXPECT_EQ(countRecords(log, "ERR  ", "Send failed, err: "), 1);
}

TEST_F(TcpClientTest, ReceiveArgumentErrorsLeaveClientUnchanged)
{
    LoopbackPeer peer;
    peer.silent(2000);
    connectTo(peer);
    std::string out = "keep";
    // Runs one bad call and checks the exception text, then that neither the output nor the state
    // has changed. A client left in its receiving state would refuse the next receive as busy.
    auto expectThrow = [&](auto fn, const char* text) {
        try {
            fn();
            ADD_FAILURE() << "no exception for " << text;
        } catch (const vexil::VhException& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
        EXPECT_EQ(out, "keep");
        EXPECT_EQ(client.stateStr(), "IDLE");
    };
    expectThrow([&] { client.receiveSomeUntilIdle(out, 10, 0); }, "Invalid arg: 0.");
    expectThrow([&] { client.receiveCountUntilTime(out, 10, -5); }, "Invalid arg: -5.");
    // The message gives the total time first and the idle time second, the reverse of the argument
    // order.
    expectThrow([&] { client.receiveReplyUntilTimeouts(out, 10, 5, 0, "R", KEEP_TAIL); }, "Invalid arg: 0,5.");
    // A total time of 0 means "take what is there" in this general form, which cannot be combined
    // with waiting for a reply.
    expectThrow([&] { client.receive(out, 10, 5, 0, "R", KEEP_TAIL, false); },
                "Invalid param: reply not supported when timeoutTotalMs=immediate");
    int count = 0;
    char buf[10];
    // A length without a reply, and below a reply without a length, are both refused: the two go
    // together.
    expectThrow([&] { client.receive(buf, 10, count, 5, 5, nullptr, 3, KEEP_TAIL, false); },
                "Invalid param, only one of reply/replylen defined.");
    expectThrow([&] { client.receive(buf, 10, count, 5, 5, "R", 0, KEEP_TAIL, false); },
                "Invalid param, only one of reply/replylen defined.");

    // A buffer size of 0 is returned as an error and logged, where the bad times above throw.
    EXPECT_EQ(client.receiveSomeUntilIdle(out, 0, 10), INVALID_PARAM);
    EXPECT_EQ(countRecords(log, "ERR  ", "Too small receive buffer defined: 0."), 1);
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(client.stateStr(), "IDLE");
}

TEST_F(TcpClientTest, TrafficLog)
{
    LoopbackPeer peer;
    // The literal is split because "\x011" would be read as a single escape. The last expectation
    // runs three sends together, as TCP keeps no message borders; it also shows that unlogged text
    // is still sent.
    peer.expect("A\x01" "1").send("OK").expect("quietsecretafter").silent(2000);
    peer.start();
    client.setLoggingName("unit");
    client.setLogOptions(LOG_STATE | LOG_SEND_DATA | LOG_RECV_DATA);
    ASSERT_EQ(client.connect("127.0.0.1", peer.port(), 0), OK);
    EXPECT_EQ(client.send("A\x01" "1"), OK);
    // Adds to the options already set, as the check for LOG_STATE below shows; only resetLogOption
    // takes some away.
    client.setLogOptions(LOG_HEX);
    std::string out;
    EXPECT_EQ(client.receiveCountUntilIdle(out, 2, 1000), OK);
    EXPECT_TRUE(client.isLogOptionsSet(LOG_HEX | LOG_STATE));
    client.resetLogOption(LOG_SEND_DATA | LOG_RECV_DATA | LOG_HEX);
    EXPECT_EQ(client.send("quiet"), OK);
    EXPECT_EQ(client.getLogOptions(), LOG_STATE);
    client.setLogOptions(LOG_SEND_DATA);
    {
        // Send logging is off while this object lives, and its destructor brings back the options
        // from before.
        TrafficLogPause pause(client);
        EXPECT_EQ(client.send("secret"), OK);
    }
    EXPECT_EQ(client.getLogOptions(), LOG_STATE | LOG_SEND_DATA);
    EXPECT_EQ(client.send("after"), OK);

    EXPECT_EQ(countRecords(log, "TRACE", "## State/unit: State OFFLINE -> CONN."), 1);
    EXPECT_EQ(countRecords(log, "TRACE", "## State/unit: State CONN -> IDLE."), 1);
    // The quotes close and open again after \x01 because the next character, 1, is a hex digit and
    // would otherwise read as part of the escape.
    EXPECT_EQ(countRecords(log, "TRACE", "<< Send/unit: \"A\\x01\"\"1\""), 1);
    EXPECT_EQ(countRecords(log, "TRACE", ">> Recv/unit: \\x4F\\x4B"), 1);
    EXPECT_EQ(countRecords(log, "TRACE", "quiet"), 0);
    EXPECT_EQ(countRecords(log, "TRACE", "secret"), 0);
    EXPECT_EQ(countRecords(log, "TRACE", "<< Send/unit: \"after\""), 1);
}

TEST_F(TcpClientTest, AdoptedSocket)
{
    LoopbackPeer peer;
    peer.expect("via adopted").silent(2000);
    TcpClient owner(log);
    peer.start();
    ASSERT_EQ(owner.connect("127.0.0.1", peer.port(), 0), OK);
    // Hands the descriptor over without closing it: the owner goes offline while the connection
    // lives on.
    const int fd = owner.removeSocket();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(owner.isOffline());

    client.setConnectedSocket(fd, Url("127.0.0.1", peer.port()));
    // An adopted socket counts as connecting, not as connected, yet sending on it already works.
    EXPECT_TRUE(client.isConnecting());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.port(), peer.port());
    EXPECT_EQ(client.send("via adopted"), OK);
    // Taken out again, the socket belongs to no client, so the test closes it itself.
    EXPECT_EQ(client.removeSocket(), fd);
    EXPECT_TRUE(client.isOffline());
    ::close(fd);
    EXPECT_TRUE(peer.join(3000));
    EXPECT_EQ(peer.errors(), "");
}

TEST(TcpText, MsgToTxt)
{
    // An escape followed by a hex digit (1, A) ends the quoted piece and a new one begins; G is no
    // hex digit and stays in the same piece. The first input is given its length of 2, as it
    // starts with a zero byte.
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {std::string("\x00" "1", 2), "\"\\x00\"\"1\""},
        {"\x01" "Ab", "\"\\x01\"\"Ab\""},
        {"\x01" "G", "\"\\x01G\""},
        {"\\", "\"\\\\\""},
        {"say \"hi\"\r\n", "\"say \\\"hi\\\"\\x0D\\x0A\""},
        {"\xff", "\"\\xFF\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(msgToTxt(c.in.data(), static_cast<int>(c.in.size())), c.want) << c.want;
    // An empty std::string gives no text at all, while an empty or null C string gives a pair of
    // quotes.
    EXPECT_EQ(msgToTxt(std::string()), "");
    EXPECT_EQ(msgToTxt(""), "\"\"");
    EXPECT_EQ(msgToTxt(static_cast<const char*>(nullptr)), "\"\"");
}

TEST(TcpText, MsgToTxtIntoBuffer)
{
    char out[16];
    // Seven characters, two quotes and the terminator fill the 10 bytes exactly. With 9 the last
    // digit is dropped, but the closing quote stays.
    EXPECT_EQ(msgToTxt("1234567", 7, out, 10), OK);
    EXPECT_STREQ(out, "\"1234567\"");
    EXPECT_EQ(msgToTxt("1234567", 7, out, 9), BUFFER_FULL);
    EXPECT_STREQ(out, "\"123456\"");
    // An escape is never cut in half.
    EXPECT_EQ(msgToTxt("\x01" "1", 2, out, 6), BUFFER_FULL);
    // The escape alone would need 7 bytes: four for itself, two quotes and the terminator. With 6
    // it is left out whole.
    EXPECT_STREQ(out, "\"\"");
    // Even an empty text takes 3 bytes, so a size of 2 is an invalid parameter and not a full
    // buffer.
    EXPECT_EQ(msgToTxt("x", 1, out, 2), INVALID_PARAM);
    EXPECT_EQ(msgToTxt(nullptr, 1, out, 10), INVALID_PARAM);
    EXPECT_EQ(msgToTxt("x", 1, nullptr, 10), INVALID_PARAM);
}

TEST(TcpText, UrlParse)
{
    // Without a colon, or with nothing before it, parsing fails and host and port keep their
    // values. A port that is no number is not a failure: it becomes 0, as in "a:b:c", where the
    // host ends at the first colon.
    const struct {
        const char* text;
        int rc;
        const char* host;
        int port;
    } cases[] = {
        {":80", -1, "keep", 7},         {"host", -1, "keep", 7},      {nullptr, -1, "keep", 7},
        {"unit:8080", 0, "unit", 8080}, {"unit:x", 0, "unit", 0},     {"a:b:c", 0, "a", 0},
        {"10.0.0.1:", 0, "10.0.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::string host = "keep";
        int port = 7;
        EXPECT_EQ(Url::parse(c.text, host, port), c.rc);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(Url::isValidHostPort(c.text), c.rc == 0);
    }
    Url u("unit", 5);
    // A failed parse leaves the object as it was.
    EXPECT_EQ(u.parse(std::string(":1")), -1);
    EXPECT_EQ(u.toStr(), "unit:5");
    u.clear();
    EXPECT_EQ(u.toStr(), ":0");
}

TEST(TcpText, ErrorTexts)
{
    EXPECT_STREQ(toStr(OK), "OK");
    EXPECT_STREQ(toStr(ABORTED_BY_CLOSE), "ABORTED_BY_CLOSE");
    EXPECT_STREQ(toStr(IS_BUSY), "IS_BUSY");
    // A value without a name gives "?" and not a null pointer.
    EXPECT_STREQ(toStr(static_cast<Err>(22)), "?");
    // rfind from position 0 tests for a prefix. Only the number is compared, as the system's
    // message after it can differ.
    EXPECT_EQ(getErrStr(ECONNREFUSED).rfind(std::to_string(ECONNREFUSED) + ": ", 0), 0u);
    EXPECT_TRUE(isNotConnected(ECONNRESET));
    EXPECT_FALSE(isNotConnected(EPIPE));
}

} // namespace
