/*
 * Drives an XML-RPC link to a control box against a simulated box on loopback and checks what each
 * operation returns, sends and logs. Control calls go over HTTP to one port; image bytes come over
 * a second, plain data port that has to be opened and greeted before it is read. The fixture
 * starts the server, points the port seams at it and opens the session, so a test body begins with
 * one recorded call. Tests then script replies or greetings in advance, run the operation and
 * compare its return code, its out values, the recorded calls and the captured log.
 */
#include "vhc/VhcCommXMLRPC.h"

#include "common/simIo.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxXmlRpc.h"
#include "vhc/vhcSleep.h"
#include "vhcFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexil::vhc {
namespace {

using sim::ControlBoxSim;
using sim::ControlBoxXmlRpc;
using MethodReply = ControlBoxXmlRpc::MethodReply;
using DataGreeting = ControlBoxXmlRpc::DataGreeting;
using test::steadyMs;

// The XML-RPC box on 127.0.0.1, reached through the port seams, and a link with an open session.
class VhcCommXMLRPCTest : public test::VhcTest {
protected:
    // The order matters: the ports are known once the server has started, and the seams must hold
    // them before the link is built and opens its session. A failed assertion here makes gtest
    // skip the test body, though TearDown still runs.
    void SetUp() override
    {
        VhcTest::SetUp();
        rpc = std::make_unique<ControlBoxXmlRpc>(box);
        rpc->start();
        seam::setXmlRpcPort(rpc->httpPort());
        seam::setXmlRpcDataPort(rpc->dataPort());
        comm = std::make_unique<VhcCommXMLRPC>();
        ASSERT_EQ(comm->initSession("127.0.0.1", 5000), 1);
    }
    void TearDown() override
    {
        // The link goes first, so that errors() is read after its last traffic and the server
        // outlives its client. The null check covers a SetUp that ended before the server was
        // made.
        comm.reset();
        if (rpc) {
            EXPECT_EQ(rpc->errors(), "");
        }
        rpc.reset();
        VhcTest::TearDown();
    }

    // Gives an empty string when nothing was recorded, so a comparison fails normally instead of
    // calling back() on an empty vector.
    std::string lastCall() const
    {
        const auto c = rpc->calls();
        return c.empty() ? std::string() : c.back();
    }

    // The server is built on this object, so it is declared first and therefore destroyed last.
    ControlBoxSim box;
    std::unique_ptr<ControlBoxXmlRpc> rpc;
    std::unique_ptr<VhcCommXMLRPC> comm;
};

TEST_F(VhcCommXMLRPCTest, TheSessionOpensWithAStatusCall)
{
    // SetUp has already opened the session, so this single entry is the call made by initSession.
    EXPECT_EQ(rpc->calls(), std::vector<std::string>{"getStatus(1)"});
    EXPECT_EQ(std::string(comm->url()), "http://127.0.0.1:" + std::to_string(rpc->httpPort()) + "/RPC2");
    EXPECT_EQ(comm->whichProtocol(), 32);
    EXPECT_EQ(comm->getNoConnectionErrCode(), 32);
    box.setState(3);
    int status = 0;
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 3);

    // A box that is not there.
    rpc->stop();
    // With the server gone the result is 2 and the status becomes -1, so the 3 read before cannot
    // be taken for a fresh answer.
    EXPECT_EQ(comm->getStatus(status), 2);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(cap->contains("VHC: XMLRPC_FAULT_CODE: "));
    // A new link shows that opening a session needs an answering box, since it starts with a
    // status call.
    VhcCommXMLRPC other;
    EXPECT_EQ(other.initSession("127.0.0.1", 5000), 2);
}

TEST_F(VhcCommXMLRPCTest, EachOperationIsOneCallWithItsParameters)
{
    int reply = 0;
    // 0x83 is 131. It lies above 127, so a trip through a signed 8-bit type would show up as -125
    // in the call or in the reply.
    EXPECT_EQ(comm->sensorCmd(0x83, &reply), 1);
    EXPECT_EQ(lastCall(), "sensor.cmd(131)");
    EXPECT_EQ(reply, 131);
    EXPECT_EQ(comm->setParameters(50, 51, 52, 500, 100000, 3), 1);
    EXPECT_EQ(lastCall(), "setParameters(50,51,52,500,100000,3)");
    // Operations without arguments share one signature, so a table of member pointers can run
    // them; each is expected to send the single parameter 1.
    const struct {
        int (VhcCommXMLRPC::*op)();
        const char* call;
    } plain[] = {
        {&VhcCommXMLRPC::setReady, "setReady(1)"},
        {&VhcCommXMLRPC::startImaging, "startImaging(1)"},
        {&VhcCommXMLRPC::breakImaging, "breakImaging(1)"},
    };
    for (const auto& p : plain) {
        // unique_ptr has no ->* operator, hence the get().
        EXPECT_EQ((comm.get()->*p.op)(), 1);
        EXPECT_EQ(lastCall(), p.call);
    }
    EXPECT_TRUE(cap->contains("VHC: startImaging sent"));
    // A null buffer of size 0 is accepted and the call is still sent.
    EXPECT_EQ(comm->getGainMap(nullptr, 0), 1);
    EXPECT_EQ(lastCall(), "getGainMap(1)");

    // The angle brackets are markup in XML, so this text comes back intact only if it is escaped
    // on the way out and unescaped on the way in.
    box.setVersion("VHC 3.0 <net>");
    char text[100];
    EXPECT_EQ(comm->getVersion(text, sizeof text), 1);
    EXPECT_STREQ(text, "VHC 3.0 <net>");
    box.setFpgaVersion("9A");
    char fpga[8];
    EXPECT_EQ(comm->getFPGAVersion(fpga, sizeof fpga), 1);
    EXPECT_STREQ(fpga, "9A");
    // The type is set as the character '2' and must come back as the number 2, not as its
    // character code 50. The sizes are given smaller first to show the swap checked below.
    box.setSensorParams('2', 1000, 1500, "SN:ABCDEF 00000002 00026402");
    unsigned char type = 0;
    short w = 0;
    short h = 0;
    char ident[64];
    EXPECT_EQ(comm->getSensorParams(&type, &w, &h, ident, sizeof ident), 1);
    EXPECT_EQ(type, 2);
    // As over the line protocol: the larger size is the width.
    EXPECT_EQ(w, 1500);
    EXPECT_EQ(h, 1000);
    EXPECT_STREQ(ident, "SN:ABCDEF 00000002 00026402");
    box.setMetaCal("Gain:1.0;Offset:12;");
    char meta[1100];
    EXPECT_EQ(comm->getMetaCal(meta, sizeof meta), 1);
    EXPECT_STREQ(meta, "Gain:1.0;Offset:12;");
    // The second value is above 2147483647 and would read as -294967296 if it were kept as a
    // signed 32-bit number, while the first must keep its minus sign.
    box.setImagingParams(-3, 4000000000u);
    int first = 0;
    unsigned second = 0;
    EXPECT_EQ(comm->getImagingParams(&first, &second), 1);
    EXPECT_EQ(first, -3);
    EXPECT_EQ(second, 4000000000u);
    EXPECT_EQ(lastCall(), "getImagingParam(1)");
    // These two return 43 over this link, which differs both from the 1 of success and from the 2
    // of a failed call.
    EXPECT_EQ(comm->setNewReg(1, 2), 43);
    EXPECT_EQ(comm->setMsg(257, "x"), 43);
}

TEST_F(VhcCommXMLRPCTest, OlderBoxesGetTheirOwnCalls)
{
    // Without "getVersion": 36 after a successful reconnection, and "setReady" starts imaging.
    rpc->setReply("getVersion", MethodReply::fault(-506, "no such method"));
    char text[100];
    EXPECT_EQ(comm->getVersion(text, sizeof text), 36);
    EXPECT_EQ(comm->useStartImaging(), 0);
    // One status call comes from SetUp and the second from the reconnection after the fault. Had
    // the reconnection been left out, the count would be 1.
    EXPECT_EQ(rpc->count("getStatus"), 2);
    EXPECT_EQ(comm->startImaging(), 1);
    EXPECT_EQ(lastCall(), "setReady(1)");
    EXPECT_EQ(rpc->count("startImaging"), 0);

    // "setParameters" unknown: "setParams" gets the three exposure values and the flag.
    rpc->setReply("setParameters", MethodReply::fault(-506, "no such method"));
    // The values 1 and 2 are dropped and 3, 4, 5 and the flag 1 go out under the older name. The
    // result is still 1, so the caller does not notice the fallback.
    EXPECT_EQ(comm->setParameters(1, 2, 3, 4, 5, 1), 1);
    EXPECT_EQ(lastCall(), "setParams(3,4,5,1)");

    // Both imaging-parameter calls faulting: 2, and the caller keeps its values.
    rpc->setReply("getImagingParam", MethodReply::fault(-1, "busy"));
    rpc->setReply("getImagingParams", MethodReply::fault(-1, "busy"));
    // 77 and 88 are markers: finding them unchanged afterwards proves that a failure writes
    // neither out value.
    int first = 77;
    unsigned second = 88;
    EXPECT_EQ(comm->getImagingParams(&first, &second), 2);
    EXPECT_EQ(first, 77);
    EXPECT_EQ(second, 88u);
    EXPECT_TRUE(cap->contains("VHC: getImagingParam failed, try again..."));
    EXPECT_TRUE(cap->contains("VHC XMLRPC_ERROR getImagingParams"));
    // The older name answering is enough.
    rpc->clearReply("getImagingParams");
    // "getImagingParam" still faults here, so this success comes from the second attempt. The 400
    // is the simulator's own value, as this test sets no imaging parameters.
    EXPECT_EQ(comm->getImagingParams(&first, &second), 1);
    EXPECT_EQ(first, 400);
}

TEST_F(VhcCommXMLRPCTest, FaultsAndAnswersOfAnotherShape)
{
    // One scripted answer with the return code it must lead to. An empty log text means that no
    // extra log line is checked.
    struct Case {
        const char* what;
        const char* method;
        MethodReply reply;
        int result;
        const char* log;
    };
    // xmlrpc-c puts its own words before the box's text; the whole is cut at 199 characters.
    const std::string longFault = std::string(150, 'a') + "\t" + std::string(150, 'b');
    // The prefix takes 23 characters, the a's 150 and the tab 1, which leaves 25 b's up to 199.
    // The tab counts as one character although it is logged as four. The quotes after \x09 end one
    // string literal and begin another, because b is a hex digit and would otherwise belong to the
    // escape. This string must outlive the table, which keeps a pointer into it.
    const std::string longLogged =
        "\"RPC failed at server.  " + std::string(150, 'a') + "\\x09\"\"" + std::string(25, 'b') + "\"    (";
    // A fault from the box gives 2, while an answer that arrives but has the wrong type or
    // structure gives 37.
    const Case cases[] = {
        {"status fault", "getStatus", MethodReply::fault(-501, "Box busy"), 2, "Box busy\""},
        {"status as a string", "getStatus", MethodReply::value(ControlBoxXmlRpc::stringValue("3")), 37, ""},
        {"version not in an array", "getVersion", MethodReply::value(ControlBoxXmlRpc::stringValue("V")), 37,
         "VHC XMLRPC_ERROR in decompose"},
        {"parameters of another shape", "getParams",
         MethodReply::value(ControlBoxXmlRpc::arrayValue({ControlBoxXmlRpc::intValue(1)})), 37,
         "VHC XMLRPC_ERROR in decompose"},
        {"metadata as a number", "getMetaCal", MethodReply::value(ControlBoxXmlRpc::intValue(7)), 37,
         "VHC XMLRPC_ERROR in metacal decompose"},
        {"sensor command fault", "sensor.cmd", MethodReply::fault(-2, "x"), 2, "XMLRPC fault."},
        {"metadata fault", "getMetaCal", MethodReply::fault(-2, "x"), 2, "XMLRPC FAULT getMetaCal"},
        {"long fault text", "getStatus", MethodReply::fault(-9, longFault), 2, longLogged.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rpc->pushReply(c.method, c.reply);
        const std::string m = c.method;
        char text[128];
        int rc = 0;
        if (m == "getStatus") {
            int status = 0;
            rc = comm->getStatus(status);
        } else if (m == "getVersion") {
            rc = comm->getVersion(text, sizeof text);
            // An answer of the wrong shape does not mark the box as an older one: the link keeps
            // using "startImaging", whereas a fault on "getVersion" switches it off.
            EXPECT_EQ(comm->useStartImaging(), 1);
        } else if (m == "getParams") {
            unsigned char type;
            short w, h;
            rc = comm->getSensorParams(&type, &w, &h, text, sizeof text);
        } else if (m == "getMetaCal") {
            rc = comm->getMetaCal(text, sizeof text);
        } else {
            int reply = 0;
            rc = comm->sensorCmd(1, &reply);
        }
        EXPECT_EQ(rc, c.result);
        if (c.reply.kind == MethodReply::FAULT) {
            // The full stop ends the number, so that a code of -2 is not found inside -20.
            EXPECT_TRUE(cap->contains("VHC: XMLRPC_FAULT_CODE: " + std::to_string(c.reply.code) + "."));
        }
        if (*c.log) {
            EXPECT_TRUE(cap->contains(c.log)) << c.log;
        }
    }
}

TEST_F(VhcCommXMLRPCTest, TextsAreCutToTheCallersBuffer)
{
    // 150 characters into 100 bytes leave 99 and the terminator.
    box.setVersion(std::string(150, 'v'));
    char text[100];
    EXPECT_EQ(comm->getVersion(text, sizeof text), 1);
    EXPECT_EQ(std::string(text), std::string(99, 'v'));
    // Here the buffer has room for all 150, so the cut at 100 comes from the link's own limit and
    // not from the caller's size.
    char big[200];
    EXPECT_EQ(comm->getVersion(big, sizeof big), 1);
    EXPECT_EQ(std::string(big), std::string(100, 'v')) << "at most 100 characters";
    box.setFpgaVersion("0123456789ABC");
    // Four guard bytes follow the 8 that the call is told about. Of the 13 characters 7 fit with
    // the terminator, and the Z at index 8 shows that nothing was written past the stated size.
    char fpga[8 + 4];
    std::memset(fpga, 'Z', sizeof fpga);
    EXPECT_EQ(comm->getFPGAVersion(fpga, 8), 1);
    EXPECT_EQ(std::string(fpga), "0123456");
    EXPECT_EQ(fpga[8], 'Z');
    box.setMetaCal(std::string(1500, 'm'));
    // 2000 bytes would hold all 1500 characters, so the 1000 that arrive show a fixed limit for
    // this text as well.
    std::vector<char> meta(2000);
    EXPECT_EQ(comm->getMetaCal(meta.data(), static_cast<unsigned>(meta.size())), 1);
    EXPECT_EQ(std::string(meta.data()), std::string(1000, 'm'));
}

TEST_F(VhcCommXMLRPCTest, NothingReachesTheHostsStreams)
{
    // Results are stored while the streams are captured and checked afterwards, because gtest
    // prints its own failure messages to stdout and they would end up in the captured text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rpc->pushReply("getStatus", MethodReply::fault(-501, "Box busy"));
    int status = 0;
    const int faulted = comm->getStatus(status);
    // The element name is not one XML-RPC knows, so the client library rejects the whole answer.
    // That gives 36, like a fault, and not the 37 of a well-formed answer with the wrong shape.
    rpc->setReply("getVersion", MethodReply::value("<value><oops/></value>"));
    char text[100];
    const int garbled = comm->getVersion(text, sizeof text);
    rpc->stop();
    const int gone = comm->getStatus(status);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(faulted, 2);
    EXPECT_EQ(garbled, 36) << "an answer xmlrpc-c cannot parse is a fault";
    EXPECT_EQ(gone, 2);
}

TEST_F(VhcCommXMLRPCTest, AStopRequestEndsACallTheBoxNeverAnswers)
{
    // The request gets no answer at all, so the stop request has to be what ends the call.
    rpc->setReply("getStatus", MethodReply::silent());
    StopRequest stop;
    std::atomic<int> rc{0};
    long long took = 0;
    std::thread t([&] {
        // The scope is opened on the thread that makes the call, and so ties the request to that
        // thread's waits.
        StopScope scope(stop);
        const long long t0 = steadyMs();
        int status = 0;
        rc = comm->getStatus(status);
        took = steadyMs() - t0;
    });
    // Gives the thread time to get into its call. The lower bound of 140 ms below allows 10 ms for
    // its start and fails if the call came back before the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const long long asked = steadyMs();
    stop.request();
    // The join also makes it safe to read took, which is a plain variable written by the thread.
    t.join();
    EXPECT_LT(steadyMs() - asked, 100);
    EXPECT_GE(took, 140);
    EXPECT_EQ(rc, 2);
}

TEST_F(VhcCommXMLRPCTest, HostsThatWouldChangeTheUrlAreRefused)
{
    // The first two would move the path or the host part of the URL, the third leaves no host, and
    // the last is far too long for one.
    for (const std::string& host : {std::string("127.0.0.1/evil?x="), std::string("user@127.0.0.1"), std::string(""),
                                   std::string(2000, '1')}) {
        VhcCommXMLRPC other;
        EXPECT_EQ(other.initSession(host.c_str(), 5000), 2);
    }
    // The one recorded call is the fixture's own, so the refusals came before any request was
    // sent.
    EXPECT_EQ(rpc->calls().size(), 1u);
    EXPECT_TRUE(cap->contains("VHC: no usable XML-RPC host: "));
}

// ---- data channel

TEST_F(VhcCommXMLRPCTest, TheGreetingDecidesTheHandshake)
{
    seam::setTimeScale(0.1); // the 5 s greeting wait becomes 500 ms
    // raw holds the bytes for a RAW greeting and stays empty otherwise. waitsTheLimit marks the
    // cases that must use up the whole wait.
    struct Case {
        const char* what;
        DataGreeting greeting;
        std::string raw;
        int result;
        const char* log;
        bool waitsTheLimit;
    };
    // The handshake wants the 5 greeting bytes and one more in a single piece: 3 + 3 bytes are
    // enough in number and still time out, as do 5 bytes alone. Six wrong bytes are turned down
    // without waiting.
    const Case cases[] = {
        {"greeting plus one byte", DataGreeting::GREET, "", 1, "VHC: received response OK", false},
        {"in two pieces of 3 bytes", DataGreeting::SPLIT, "", 32, "VHC: no response within 500 ms", true},
        {"another greeting", DataGreeting::RAW, "[XYZ]>", 32, "VHC: received response is bad", false},
        {"nothing", DataGreeting::NONE, "", 32, "VHC: no response within 500 ms", true},
        {"the greeting and a close", DataGreeting::GREET_THEN_CLOSE, "", 1, "VHC: received response OK", false},
        {"five bytes only", DataGreeting::RAW, "[VHC]", 32, "VHC: no response within 500 ms", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Queued before the channel opens, because the greeting belongs to the connection made
        // next.
        rpc->pushDataGreeting(c.greeting, c.raw);
        ASSERT_EQ(comm->initImageTransferPipeLine(), 1);
        const long long t0 = steadyMs();
        EXPECT_EQ(comm->handShake("[VHC]", 5), c.result);
        const long long took = steadyMs() - t0;
        EXPECT_TRUE(cap->contains(c.log)) << c.log;
        if (c.waitsTheLimit) {
            // 450 leaves some slack below the 500 ms wait, and 2000 would be exceeded if the 5 s
            // wait were not scaled.
            EXPECT_GE(took, 450);
            EXPECT_LT(took, 2000);
        }
        EXPECT_EQ(comm->closeImageTransferPipeLine(), 1);
        EXPECT_EQ(comm->dataSocket(), -1);
    }
}

TEST_F(VhcCommXMLRPCTest, AClosedDataChannelIsPendingAndDeliversNothing)
{
    rpc->pushDataGreeting(DataGreeting::GREET_THEN_CLOSE);
    ASSERT_EQ(comm->initImageTransferPipeLine(), 1);
    ASSERT_EQ(comm->handShake("[VHC]", 5), 1);
    // A closed connection counts as readable, so pending turns true although no bytes will follow.
    // The reader learns of the close from a count of 0 alongside the result 1.
    bool pending = false;
    EXPECT_EQ(comm->checkIfDataToReceive(&pending), 1);
    EXPECT_TRUE(pending);
    char buf[64];
    // -5 is neither the 0 of a closed channel nor the -1 of a wait that ran out, so an unwritten
    // value would be noticed.
    int received = -5;
    EXPECT_EQ(comm->receiveBulkData(buf, sizeof buf, &received, 1000), 1);
    EXPECT_EQ(received, 0);
}

TEST_F(VhcCommXMLRPCTest, TheImageArrivesOnTheDataChannel)
{
    box.setTestImage(64, 48, false);
    ASSERT_EQ(comm->initImageTransferPipeLine(), 1);
    ASSERT_EQ(comm->handShake("[VHC]", 5), 1);
    // Starts as true so that the false below must have been written by the call.
    bool pending = true;
    const long long t0 = steadyMs();
    EXPECT_EQ(comm->checkIfDataToReceive(&pending), 1);
    EXPECT_FALSE(pending);
    EXPECT_GE(steadyMs() - t0, 850) << "one wait of 0.9 s";
    // Two bytes per pixel: 64 * 48 * 2 = 6144.
    std::vector<char> buf(64 * 48 * 2);
    int received = 0;
    EXPECT_EQ(comm->receiveBulkData(buf.data(), static_cast<int>(buf.size()), &received, 200), 1);
    EXPECT_EQ(received, -1) << "nothing within the wait";

    ASSERT_EQ(comm->startImaging(), 1);
    box.fire();
    int got = 0;
    // TCP may deliver the image in pieces of any size, so reads go on from the bytes already held.
    // A count of 0 or -1 ends the test at once, and the limit of 100 rounds stops an endless
    // trickle.
    for (int i = 0; i < 100 && got < static_cast<int>(buf.size()); ++i) {
        ASSERT_EQ(comm->receiveBulkData(buf.data() + got, static_cast<int>(buf.size()) - got, &received, 2000), 1);
        ASSERT_GT(received, 0);
        got += received;
    }
    ASSERT_EQ(got, static_cast<int>(buf.size()));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const size_t i = static_cast<size_t>(y * 64 + x) * 2;
            // The low byte comes first: 0x34 then 0x12 is 0x1234. The casts to uint8_t keep a byte
            // of 0x80 or more from being sign-extended and filling the high byte with ones.
            const uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(buf[i]) | static_cast<uint8_t>(buf[i + 1]) << 8);
            ASSERT_EQ(v, ControlBoxSim::pixel(x, y));
        }
    EXPECT_EQ(comm->closeImageTransferPipeLine(), 1);
}

TEST_F(VhcCommXMLRPCTest, ADataChannelThatCannotConnectGives32)
{
    int port = 0;
    const int fd = sim::io::listenLoopback(port);
    ::close(fd); // nothing listens there any more
    seam::setXmlRpcDataPort(port);
    // A new link is built after the seam has moved. Its session still opens, because the control
    // port is unchanged and just the data port is dead.
    VhcCommXMLRPC other;
    ASSERT_EQ(other.initSession("127.0.0.1", 5000), 1);
    EXPECT_EQ(other.initImageTransferPipeLine(), 32);
    EXPECT_TRUE(cap->contains("VHC: server thread error: connect [0x3E7]"));
    EXPECT_EQ(other.dataSocket(), -1);
    bool pending = true;
    // Asking without a connected channel gives 32 and clears pending, so a caller that looks at
    // the flag alone does not go on to read.
    EXPECT_EQ(other.checkIfDataToReceive(&pending), 32);
    EXPECT_FALSE(pending);
}

} // namespace
} // namespace vexil::vhc
