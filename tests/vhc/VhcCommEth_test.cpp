/*
 * Runs VhcCommEth against a simulated control box and checks both ends: the lines the box
 * receives, and the results, buffers and log entries the caller gets. One fixture puts a
 * ControlBoxSim behind a TCP server on the loopback address, the other puts the same kind of box
 * on a fake USB bus, so the command set is driven over both streams. A test scripts the box first
 * with replies, states, payloads or a bulk plan, then makes the call, then compares. Port,
 * backend, resolver and time scale are set through seam functions outside the objects, so they
 * must be in place before a session is opened.
 */
#include "vhc/VhcCommEth.h"

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "controlbox/controlBoxUsb.h"
#include "controlbox/fakeUsbBus.h"
#include "support/LoopbackPeer.h"
#include "vhc/VhcStreamEth.h"
#include "vhc/VhcStreamLibUsb.h"
#include "vhcFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexil::vhc {
namespace {

using sim::ControlBoxSim;
using sim::ControlBoxTcp;
using test::waitForCommand;
using test::steadyMs;

std::string payload(size_t n)
{
    // The factor 31 is odd, so the 256 byte values all occur before the pattern repeats, and the
    // term i >> 9 adds 1 for each further 512 bytes. Index 0 gives 0, while index 512 gives 15872
    // + 1, which is 1 as a byte. Data shifted by 256 or 512 bytes therefore fails the comparison.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 31 + (i >> 9));
    return s;
}

// Opens the command set over TCP to the simulated box.
class VhcCommEthTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        // The server has to run before its port can be handed to the seam, and the seam has to be
        // set before initSession connects. A failed ASSERT here keeps the test body from running
        // on a comm without a session.
        tcp = std::make_unique<ControlBoxTcp>(box);
        tcp->start();
        seam::setEthPort(tcp->port());
        comm = std::make_unique<VhcCommEth>(Sptr<StreamFactory>(new StreamFactoryEth), VhcCommEth::COMMODE_SOCKET);
        ASSERT_EQ(comm->initSession("127.0.0.1", 2000), 1);
    }
    void TearDown() override
    {
        // The client goes before the server it is connected to, and the box's error text is read
        // once both are gone, so that it covers the closing of the session as well.
        comm.reset();
        tcp.reset();
        EXPECT_EQ(box.errors(), "");
        VhcTest::TearDown();
    }

    std::string lastCommand() const
    {
        // An empty string stands for "nothing received yet", so a comparison fails with a readable
        // text instead of calling back() on an empty vector.
        const auto c = box.commands();
        return c.empty() ? std::string() : c.back();
    }

    ControlBoxSim box;
    std::unique_ptr<ControlBoxTcp> tcp;
    std::unique_ptr<VhcCommEth> comm;
};

TEST_F(VhcCommEthTest, CommandsGoOnTheWireAsLines)
{
    int reply = 0;
    EXPECT_EQ(comm->setParameters(50, 50, 50, 500, 100000, 3), 1);
    // The last argument does not go out as given: 3 arrives as 1 here and 2 arrives as 0 below,
    // which is the lowest bit of each. The USB serial command set sends the 3 unchanged.
    EXPECT_EQ(lastCommand(), "SET_PAR 50 50 50 500 100000 1");
    EXPECT_EQ(comm->setParameters(1, 2, 3, 4, 5, 2), 1);
    EXPECT_EQ(lastCommand(), "SET_PAR 1 2 3 4 5 0");
    EXPECT_EQ(comm->sensorCmd(0x83, &reply), 1);
    // Sensor commands and register writes travel in hexadecimal without a prefix, whereas the
    // numbers of SET_PAR are decimal. The echo is parsed back from the same notation, so "83"
    // becomes 0x83.
    EXPECT_EQ(lastCommand(), "SEN_CMD 83");
    EXPECT_EQ(reply, 0x83);
    EXPECT_EQ(comm->setNewReg(0x12, 0x3A), 1);
    EXPECT_EQ(lastCommand(), "NEW_REG 12 3A");
    EXPECT_EQ(comm->setReady(), 1);
    EXPECT_EQ(comm->startImaging(), 1);
    EXPECT_EQ(comm->getGainMap(nullptr, 0), 1);
    EXPECT_TRUE(comm->dataToReceive());
    EXPECT_EQ(comm->setMsg(257, "01 02 03"), 1);
    EXPECT_EQ(box.regText(), "01 02 03");
    EXPECT_EQ(comm->setMsg(514, "12:00"), 1);
    // The message number selects the command: 257 becomes REG_SET and 514 becomes RES_TIM. Another
    // number such as 3 gives 43 and sends nothing, which the list of commands below confirms
    // because no line for it appears there.
    EXPECT_EQ(comm->setMsg(3, "x"), 43);
    const std::vector<std::string> all = box.commands();
    // The first four entries are the two SET_PAR, the SEN_CMD and the NEW_REG checked above. The
    // exact comparison of the rest also shows that neither opening the session nor dataToReceive()
    // added a recorded command.
    const std::vector<std::string> wire(all.begin() + 4, all.end());
    EXPECT_EQ(wire, (std::vector<std::string>{"SET_RDY", "STR_IMG", "GET_GMP", "REG_SET 01 02 03", "RES_TIM 12:00"}));

    // A register text longer than 39 characters is cut, so the line keeps to its buffer.
    EXPECT_EQ(comm->setMsg(257, std::string(60, '7').c_str()), 1);
    EXPECT_EQ(box.regText(), std::string(39, '7'));
}

TEST_F(VhcCommEthTest, RepliesFillTheCallersFields)
{
    box.setVersion("VHC 2.4.1 build 17");
    box.setFpgaVersion("9A");
    box.setImagingParams(-3, 40000000u);
    box.setRegVal("00 11 22 33 44 55 66");
    char text[64];
    EXPECT_EQ(comm->getVersion(text, sizeof text), 1);
    EXPECT_STREQ(text, "VHC 2.4.1 build 17");
    EXPECT_TRUE(cap->contains("DALLOW control box version: VHC 2.4.1 build 17"));
    // Six bytes hold five characters and the terminator, so the version is cut to "VHC 2" and the
    // call still counts as a success.
    char small[6];
    EXPECT_EQ(comm->getVersion(small, sizeof small), 1);
    EXPECT_STREQ(small, "VHC 2");

    EXPECT_EQ(comm->getFPGAVersion(text, sizeof text), 1);
    EXPECT_STREQ(text, "9A");
    // The version text is also kept as a number, read as hexadecimal: "9A" is 154. getSensorParams
    // works on the same stored value, so the two calls influence each other.
    EXPECT_EQ(comm->fpgaVersion(), 0x9A);

    int first = 1;
    unsigned second = 1;
    EXPECT_EQ(comm->getImagingParams(&first, &second), 1);
    EXPECT_EQ(first, -3);
    EXPECT_EQ(second, 40000000u);

    short result = 0;
    char reg[30];
    // On success the return value is the length of the text, not a status: seven two-digit values
    // and six spaces make 20. The status goes through the pointer, which may be null, as the last
    // call of this test shows.
    EXPECT_EQ(comm->readMsg(257, reg, &result), 20);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(reg, "00 11 22 33 44 55 66");
    EXPECT_EQ(comm->readMsg(1, reg, &result), -1);
    EXPECT_EQ(result, 43);
    EXPECT_EQ(comm->readMsg(1, reg, nullptr), -1);
}

TEST_F(VhcCommEthTest, SensorParamsOfATallSensorTurnOnTheTransposedDelivery)
{
    box.setSensorParams('6', 1000, 1500, "SN:ABCDEF 00000002 00026402");
    unsigned char type = 0;
    short w = 0;
    short h = 0;
    char text[64];
    // The box reports 1000 by 1500, taller than wide. The two sizes are exchanged for the caller,
    // and the FPGA version becomes 144, the value that goes with the transposed delivery;
    // imageWidth() and imageHeight() follow the exchanged order.
    EXPECT_EQ(comm->getSensorParams(&type, &w, &h, text, sizeof text), 1);
    EXPECT_EQ(type, 2); // '6' & 3
    EXPECT_EQ(w, 1500);
    EXPECT_EQ(h, 1000);
    EXPECT_STREQ(text, "SN:ABCDEF 00000002 00026402");
    EXPECT_EQ(comm->fpgaVersion(), 144);
    EXPECT_EQ(comm->imageWidth(), 1500);
    EXPECT_EQ(comm->imageHeight(), 1000);

    // A wide sensor keeps its order and leaves a known FPGA version alone.
    box.setSensorParams('1', 1500, 1000, "SN:X 1");
    // Four bytes leave room for three characters and the terminator. The short text does not
    // disturb the sizes, which are delivered in full.
    char tiny[4];
    EXPECT_EQ(comm->getSensorParams(&type, &w, &h, tiny, sizeof tiny), 1);
    EXPECT_STREQ(tiny, "SN:");
    EXPECT_EQ(w, 1500);
    EXPECT_EQ(h, 1000);
}

TEST_F(VhcCommEthTest, MetadataTextIsReadToItsAnnouncedLength)
{
    box.setMetaCal("Gain:1.25;Offset:40;");
    // The largest text taken is 960 characters, so 961 bytes is the smallest buffer that never
    // shortens it.
    char text[961];
    EXPECT_EQ(comm->getMetaCal(text, sizeof text), 1);
    EXPECT_STREQ(text, "Gain:1.25;Offset:40;");
    EXPECT_TRUE(cap->contains("DALLOW: Metacal data read"));

    // More than 960 announced: the text stops there; the rest reaches the next reply check and is
    // dropped there.
    box.setMetaCal(std::string(1200, 'm'));
    // Of the 1200 characters announced, 960 are read and 240 stay in the stream. The next GET_MET
    // must still find its own reply behind them, which is what the "abcd" below depends on.
    EXPECT_EQ(comm->getMetaCal(text, sizeof text), 1);
    EXPECT_EQ(std::strlen(text), 960u);

    // A smaller buffer bounds the text too.
    box.setMetaCal("abcdefghij");
    char small[5];
    EXPECT_EQ(comm->getMetaCal(small, sizeof small), 1);
    EXPECT_STREQ(small, "abcd");

    EXPECT_EQ(comm->getMetaCal(nullptr, 961), 12);
    EXPECT_TRUE(cap->contains("Null pointer in GET_MET parameter"));
}

TEST_F(VhcCommEthTest, StatusSurvivesStrayBytesAndLineEnds)
{
    int status = -1;
    box.pushStatus(3);
    // The scripted reply puts a line end in front of the real answer. A reader that took the first
    // line end as the end of the reply would see an empty line and fail.
    box.pushReply("GET_STS", ControlBoxSim::Reply::strayThen("\r\n"));
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 3);

    box.pushStatus(2);
    // Here the line ends in LF CR instead of CR LF. The text kept by reply() must come out without
    // either character.
    box.pushReply("GET_STS", ControlBoxSim::Reply::lfcr());
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 2);
    EXPECT_STREQ(comm->reply(), "GET-STS 2");

    // A stale fragment before the reply.
    box.pushStatus(7);
    box.pushReply("GET_STS", ControlBoxSim::Reply::strayThen("K\rxy"));
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 7);
}

TEST_F(VhcCommEthTest, StatusAfterAnImageComesFromMemory)
{
    int status = 0;
    // Two states are queued, and the second one is a step the command set does not accept directly
    // after 6. It keeps reporting 6 and logs the sync error instead of passing the 5 on.
    box.pushStatus(6);
    box.pushStatus(5);
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 6);
    EXPECT_EQ(comm->getStatus(status), 1); // 5 after 6 is not taken
    EXPECT_EQ(status, 6);
    EXPECT_TRUE(cap->contains("DALLOW getStatus() sync. error, count=5, mLastState=6"));

    box.pushStatus(4);
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 4);
    // From this point the count of GET_STS must not grow. Once a 4 has come from the box, the next
    // call repeats 4 from memory and marks the bulk transfer active, and the one after it answers
    // 5 and announces data. The box is not asked again in between.
    const int asked = box.count("GET_STS");
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 4);
    EXPECT_TRUE(comm->bulkActive());
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 5);
    EXPECT_TRUE(comm->dataToReceive());
    EXPECT_EQ(box.count("GET_STS"), asked);
    bool pending = false;
    EXPECT_EQ(comm->checkIfDataToReceive(&pending), 1);
    EXPECT_TRUE(pending);
    // Closing the pipeline is what clears the active mark here, since no receiveBulkData runs in
    // this test to do it.
    EXPECT_EQ(comm->closeImageTransferPipeLine(), 1);
    EXPECT_FALSE(comm->bulkActive());
}

TEST_F(VhcCommEthTest, BadRepliesFailTheCommandAndLeaveTheLinkUsable)
{
    // One scripted reply and the call that meets it. The log pointer is null where only the result
    // is checked, and the call is stored as a function so that it runs after its reply has been
    // queued.
    struct Case {
        const char* what;
        const char* cmd;
        ControlBoxSim::Reply reply;
        std::function<int()> call;
        int result;
        const char* log;
    };
    int r = 0;
    unsigned char type;
    short w;
    short h;
    char text[64];
    // The GET_PAR rows show how far the parsing gets: an "x" in place of the height stops it after
    // 2 parameters, and a text as short as "SN:12" after 3. The wrong echo is the one row with
    // result 1, because a well-formed number is accepted whatever its value.
    const Case cases[] = {
        {"short SET_PAR", "SET_PAR", ControlBoxSim::Reply::raw("SET-PAR"),
         [&] { return comm->setParameters(1, 2, 3, 4, 5, 0); }, 6, "SET_PAR acknowledge error: \"SET-PAR\""},
        {"foreign SET_RDY", "SET_RDY", ControlBoxSim::Reply::raw("XYZ-ABC NO"), [&] { return comm->setReady(); }, 6,
         "SET_RDY acknowledge error: \"XYZ-ABC NO\""},
        {"GET_PAR fields", "GET_PAR", ControlBoxSim::Reply::raw("GET-PAR 2 1000 x 0123456789"),
         [&] { return comm->getSensorParams(&type, &w, &h, text, sizeof text); }, 6, "GET_PAR: Only 2 parameters"},
        {"GET_PAR short rest", "GET_PAR", ControlBoxSim::Reply::raw("GET-PAR 2 1000 1500 SN:12"),
         [&] { return comm->getSensorParams(&type, &w, &h, text, sizeof text); }, 6, "GET_PAR: Only 3 parameters"},
        {"GET_PAR too short", "GET_PAR", ControlBoxSim::Reply::raw("GET-PAR 2 1 2 SN"),
         [&] { return comm->getSensorParams(&type, &w, &h, text, sizeof text); }, 6, "GET_PAR, no acknowledge: "},
        {"SEN_CMD garbage", "SEN_CMD", ControlBoxSim::Reply::raw("SEN-CMD zz"),
         [&] { return comm->sensorCmd(0x40, &r); }, 6, nullptr},
        {"SEN_CMD wrong echo", "SEN_CMD", ControlBoxSim::Reply::wrongEcho(), [&] { return comm->sensorCmd(0x40, &r); },
         1, nullptr},
        {"FPG_VRS", "FPG_VRS", ControlBoxSim::Reply::raw("FPG-VRS"), [&] { return comm->getFPGAVersion(text, 8); }, 6,
         "FPG_VRS acknowledge error: "},
        {"REG_SET not equal", "REG_SET", ControlBoxSim::Reply::raw("REG-SET OK!"),
         [&] { return comm->setMsg(257, "1"); }, 6, nullptr},
        {"BRK_IMG", "BRK_IMG", ControlBoxSim::Reply::raw("BRK-IMG NOK"), [&] { return comm->breakImaging(); }, 6,
         "BRK_IMG acknowledge error \"BRK-IMG NOK\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        box.pushReply(c.cmd, c.reply);
        EXPECT_EQ(c.call(), c.result);
        if (c.log) {
            EXPECT_TRUE(cap->contains(c.log));
        }
        // A status query with an ordinary reply follows each bad one. It would fail if bytes of
        // the bad reply were still taken for the answer to the next command.
        int status = 0;
        EXPECT_EQ(comm->getStatus(status), 1); // still usable
    }
    EXPECT_EQ(r, 0x41); // the wrong echo is passed on for the caller to compare
}

TEST_F(VhcCommEthTest, ReadLineNeedsRoomForAReply)
{
    // Sizes of 7 and 0 are below what a reply line needs, so readLine returns 0. The command count
    // is compared to show that nothing was sent to the box.
    const size_t before = box.commands().size();
    EXPECT_EQ(comm->readLine(7, 10), 0);
    EXPECT_EQ(comm->readLine(0, 10), 0);
    EXPECT_EQ(box.commands().size(), before);
}

TEST_F(VhcCommEthTest, BulkTransferAcknowledgesProgressAndEnd)
{
    const std::string data = payload(3000000);
    box.pushBulkPayload(data);
    ControlBoxSim::BulkPlan plan;
    // Chunks of 150000 bytes are larger than the 100000 that must lie between two
    // acknowledgements, so progress has to be reported several times during the 3000000 bytes.
    plan.chunkBytes = 150000;
    box.pushBulkPlan(plan);
    std::vector<char> buf(data.size());
    int got = 0;
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 3000000, &got, 15000), 1);
    EXPECT_EQ(got, 3000000);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
    EXPECT_EQ(box.argsOf("BLK_DAT"), std::vector<std::string>{"003000000"});
    // ACK_END gets no reply, so receiveBulkData can return before the box has read it. Without the
    // wait, the look at its argument could come too early.
    EXPECT_TRUE(waitForCommand(box, "ACK_END"));
    EXPECT_EQ(box.argsOf("ACK_END"), std::vector<std::string>{"003000000"});
    const auto acks = box.argsOf("ACK_BLK");
    ASSERT_FALSE(acks.empty());
    // The arguments are running totals in nine digits with leading zeros, which std::stoi reads as
    // decimal. Starting at 0 makes the first acknowledgement obey the same minimum distance as the
    // later ones.
    int last = 0;
    for (const std::string& a : acks) {
        EXPECT_EQ(a.size(), 9u);
        const int v = std::stoi(a);
        EXPECT_GT(v - last, 100000);
        last = v;
    }
    // The full count belongs to ACK_END alone; the last progress report has to stay below it.
    EXPECT_LT(last, 3000000);
    EXPECT_FALSE(comm->bulkActive());
    EXPECT_TRUE(cap->contains("All 3000000 bytes of img received"));
}

TEST_F(VhcCommEthTest, SilentBoxEndsTheTransferWithItsCount)
{
    box.pushBulkPayload(payload(3000000));
    ControlBoxSim::BulkPlan plan;
    plan.kind = ControlBoxSim::BulkPlan::STOP_AFTER;
    // The box sends a third of the data and then goes quiet without closing the link. The 500 ms
    // limit ends the wait, and the count that did arrive is returned and sent in ACK_END, so
    // 2000000 bytes are logged as missing.
    plan.afterBytes = 1000000;
    box.pushBulkPlan(plan);
    std::vector<char> buf(3000000);
    int got = 0;
    const long long t0 = steadyMs();
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 3000000, &got, 500), 6);
    // The lower bound is 10 ms below the limit to allow for the rounding of the two clock
    // readings.
    EXPECT_GE(steadyMs() - t0, 490);
    EXPECT_EQ(got, 1000000);
    EXPECT_TRUE(cap->contains("Bulk data timeout (500 ms), got 1000000 bytes, expected 3000000, diff: 2000000."));
    EXPECT_TRUE(waitForCommand(box, "ACK_END"));
    EXPECT_EQ(box.argsOf("ACK_END"), std::vector<std::string>{"001000000"});
    int status = 0;
    EXPECT_EQ(comm->getStatus(status), 1);
}

TEST_F(VhcCommEthTest, BreakDuringTheTransferEndsItWithoutAcknowledgement)
{
    box.pushBulkPayload(payload(3000000));
    ControlBoxSim::BulkPlan plan;
    // Sixty chunks of 50000 bytes with 20 ms between them take over a second, which leaves time
    // for the break to fall inside the transfer.
    plan.chunkBytes = 50000;
    plan.gapMs = 20;
    box.pushBulkPlan(plan);
    std::vector<char> buf(3000000);
    int got = 0;
    std::atomic<int> result{0};
    // The receive blocks, so it runs in its own thread while the test thread breaks it. The checks
    // before join() use EXPECT, because leaving the function with a joinable thread would
    // terminate the process.
    std::thread data([&] { result = comm->receiveBulkData(buf.data(), 3000000, &got, 300); });
    // Waits up to 200 × 5 ms for the transfer to start. A break sent before that would test the
    // idle case instead; the further 100 ms lets some data arrive, so that got is above 0.
    for (int i = 0; i < 200 && !comm->bulkActive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(comm->breakImaging(), 1);
    data.join();
    // A broken transfer counts as a success with fewer bytes, unlike a timeout, which gives 6.
    // Reading got is allowed only now, after join(), because it is a plain int written by the
    // other thread.
    EXPECT_EQ(result, 1);
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 3000000);
    EXPECT_TRUE(waitForCommand(box, "BRK_IMG"));
    EXPECT_EQ(box.count("ACK_END"), 0);
    EXPECT_TRUE(cap->contains("Image broken"));
}

TEST_F(VhcCommEthTest, TransferFailuresAreReported)
{
    std::vector<char> buf(1000);
    int got = -1;
    // No acknowledgement of the request.
    box.pushReply("BLK_DAT", ControlBoxSim::Reply::raw("BLK-XXX"));
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 1000, &got, 500), 6);
    EXPECT_TRUE(cap->contains("BLK_DAT: Cannot find acknowledge"));
    // The arguments are judged separately from the link: a null buffer gives 12 and a size of 0
    // gives 100.
    EXPECT_EQ(comm->receiveBulkData(nullptr, 1000, &got, 500), 12);
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 0, &got, 500), 100);

    // The box drops the link in the middle of the data.
    box.pushBulkPayload(payload(1000));
    ControlBoxSim::BulkPlan plan;
    plan.kind = ControlBoxSim::BulkPlan::CLOSE_AFTER;
    plan.afterBytes = 400;
    box.pushBulkPlan(plan);
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 1000, &got, 2000), 6);
    // The 400 bytes that came before the link closed are still reported, so the caller can tell a
    // partial transfer from an empty one.
    EXPECT_EQ(got, 400);
    EXPECT_TRUE(cap->contains("data read err: -1. Got total 400 bytes, expected: 1000."));

    // The failed stream makes the next commands fail at their write.
    int status = 0;
    EXPECT_EQ(comm->getStatus(status), 6);
    EXPECT_TRUE(cap->contains("GET_STS write error"));
    // On a failed stream the transfer gives 2, since its request could not be written; an
    // unanswered request gave 6 above. The ordinary command gives 6 in both situations.
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 1000, &got, 500), 2);
    EXPECT_TRUE(cap->contains("BLK_DAT transmit error"));
    // A new session works again.
    EXPECT_EQ(comm->initSession("127.0.0.1", 2000), 1);
    EXPECT_EQ(comm->getStatus(status), 1);
}

TEST(VhcCommEthData, DataRightBehindTheReplyIsKept)
{
    // The box sends the acknowledgement and the first data bytes in one segment: the reply read
    // may take more than the line, and those bytes still belong to the data.
    vhc::seam::setTimeScale(0);
    // The data contains carriage returns of its own, the first at index 83, because 83 × 31 = 2573
    // = 10 × 256 + 13. The reply therefore has to end at the first carriage return, and what
    // follows must go to the buffer untouched.
    const std::string data = payload(1000);
    test::LoopbackPeer peer;
    // The peer follows a fixed script: greeting, the expected request, then the reply and all 1000
    // data bytes in a single send. A scripted peer is used here because the grouping of the bytes
    // is the point of the test.
    peer.send("CON-NCT\r\n").expect("BLK_DAT 000001000\r").send("BLK-DAT 000001000\r" + data).silent(300);
    peer.start();
    seam::setEthPort(peer.port());
    VhcCommEth comm(Sptr<StreamFactory>(new StreamFactoryEth), VhcCommEth::COMMODE_SOCKET);
    ASSERT_EQ(comm.initSession("127.0.0.1", 2000), 1);
    std::vector<char> buf(1000);
    int got = 0;
    EXPECT_EQ(comm.receiveBulkData(buf.data(), 1000, &got, 1000), 1);
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(std::string(buf.data(), buf.size()), data);
    EXPECT_TRUE(peer.join(2000));
    EXPECT_EQ(peer.errors(), "");
    seam::resetEthPort();
    vhc::seam::resetTimeScale();
}

TEST_F(VhcCommEthTest, ImageOfATallSensorIsDeliveredAsRows)
{
    // Sizes that fill whole 8 × 8 blocks and sizes that leave edges.
    for (const auto& size : {std::pair<int, int>{21, 13}, std::pair<int, int>{1500, 1000}}) {
        // 21 = 2 × 8 + 5 and 13 = 8 + 5 leave edges in both directions, 1500 = 187 × 8 + 4 leaves
        // one in the width, and 1000 = 125 × 8 leaves none.
        const int W = size.first;
        const int H = size.second;
        SCOPED_TRACE(W);
        // The box gets the sizes as the sensor has them, with H as its width. getSensorParams then
        // exchanges them and turns the transposed delivery on, and setReady arms it for the next
        // image, so both calls must come before the receive.
        box.setSensorParams('2', static_cast<unsigned>(H), static_cast<unsigned>(W), "SN:ABCDEF 00000002 00026402");
        box.setTestImage(W, H, true);
        unsigned char type;
        short w;
        short h;
        char text[64];
        ASSERT_EQ(comm->getSensorParams(&type, &w, &h, text, sizeof text), 1);
        ASSERT_EQ(comm->setReady(), 1);
        std::vector<uint16_t> img(static_cast<size_t>(W) * H);
        int got = 0;
        EXPECT_EQ(comm->receiveBulkData(reinterpret_cast<char*>(img.data()), W * H * 2, &got, 5000), 1);
        EXPECT_EQ(got, W * H * 2);
        // Mismatches are added up instead of being checked one by one, since a wrong transposition
        // of the large image would otherwise print up to 1.5 million failures.
        int wrong = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                wrong += img[static_cast<size_t>(y) * W + x] != ControlBoxSim::pixel(x, y);
        EXPECT_EQ(wrong, 0);
    }
    std::vector<uint16_t> img(1500 * 1000);
    int got = 0;

    // A gain map asked for after arming comes as it is.
    std::vector<uint16_t> words(1500 * 1000);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(i * 3);
    box.setGainMap(words);
    ASSERT_EQ(comm->setReady(), 1);
    // On this link getGainMap only requests the map, so no buffer is passed; receiveBulkData
    // fetches it. The request also takes back the arming done by setReady, otherwise the words
    // would arrive transposed.
    ASSERT_EQ(comm->getGainMap(nullptr, 0), 1);
    std::vector<uint16_t> map(words.size());
    EXPECT_EQ(comm->receiveBulkData(reinterpret_cast<char*>(map.data()), 3000000, &got, 2000), 1);
    EXPECT_EQ(map, words);

    // An image that would not fit the caller's buffer is not read.
    ASSERT_EQ(comm->setReady(), 1);
    box.pushBulkPayload(std::string());
    // The room of 2998000 bytes is 2000 short of the 3000000 the sensor's image needs. The call
    // gives 100 and sets got back to 0, although got still held the count of the gain map.
    EXPECT_EQ(comm->receiveBulkData(reinterpret_cast<char*>(img.data()), 1499 * 1000 * 2, &got, 2000), 100);
    EXPECT_EQ(got, 0);
}

// Block sizes of 0 fall back to the socket's.
class ZeroBlocks : public VhcCommEth {
public:
    using VhcCommEth::VhcCommEth;
    // Makes the setter reachable for the test, which needs sizes of 0 after the session has been
    // opened.
    void clearBlockSizes() { setBlockSizes(0, 0); }
};

TEST_F(VhcCommEthTest, UnsetBlockSizesDefault)
{
    comm.reset(); // the box serves one link at a time
    ZeroBlocks z(Sptr<StreamFactory>(new StreamFactoryEth), VhcCommEth::COMMODE_SOCKET);
    ASSERT_EQ(z.initSession("127.0.0.1", 2000), 1);
    z.clearBlockSizes();
    box.pushBulkPayload(payload(1000));
    std::vector<char> buf(1000);
    int got = 0;
    EXPECT_EQ(z.receiveBulkData(buf.data(), 1000, &got, 1000), 1);
    EXPECT_EQ(z.firstBlockSize(), VhcCommEth::SOCKET_BLOCK);
    EXPECT_EQ(z.nextBlockSize(), VhcCommEth::SOCKET_BLOCK);
    // The two unset sizes share one log text, so it is expected twice.
    EXPECT_EQ(cap->count("First bulksize uninitialized, defaulting."), 2);
}

TEST_F(VhcCommEthTest, ClosedSessionRefusesCommands)
{
    EXPECT_EQ(comm->closeSession(), 1);
    EXPECT_TRUE(waitForCommand(box, "CLS_SES"));
    // Closing drops the stream. A second close still gives 1, so callers need not keep track of
    // whether the session is open.
    EXPECT_FALSE(comm->stream());
    EXPECT_EQ(comm->closeSession(), 1);
    EXPECT_EQ(comm->setReady(), 6);
    // A break without a connection is reported as done, although the log says that it failed;
    // setReady in the same state gives 6.
    EXPECT_EQ(comm->breakImaging(), 1);
    EXPECT_TRUE(cap->contains("Break imaging failed: no existing socket"));
    EXPECT_EQ(comm->lastState(), 10);
    EXPECT_EQ(comm->getNoConnectionErrCode(), 32);
    EXPECT_EQ(comm->whichProtocol(), 64);
}

TEST_F(VhcCommEthTest, ServiceReadsStayInTheirBuffer)
{
    box.setLogText("line one\nline two\n");
    char log[64];
    // Clearing the buffer supplies the terminator for the string comparison, so the check does not
    // depend on printLog writing one.
    std::memset(log, 0, sizeof log);
    EXPECT_EQ(comm->printLog(log, sizeof log), 1);
    EXPECT_EQ(lastCommand(), "PRN_LOG 64");
    EXPECT_STREQ(log, "line one\nline two\n");
    char dump[10];
    // The address goes out in hexadecimal and the length in decimal. The ten bytes fill the buffer
    // completely and leave no terminator, hence the comparison by length.
    EXPECT_EQ(comm->memoryDump(0xABC, dump, sizeof dump), 1);
    EXPECT_EQ(lastCommand(), "MEM_DMP ABC 10");
    EXPECT_EQ(std::string(dump, 10), "abcdefghij");
}

TEST(VhcCommEthSession, FailedLinksGiveNotInitialised)
{
    struct Case {
        const char* what;
        ControlBoxTcp::Greeting greeting;
    };
    vhc::seam::setTimeScale(0.01);
    // In both cases a connection can be made, but the greeting is not the one that opens a
    // session. The result is 3 and no stream is left behind.
    for (const Case& c : {Case{"XML-RPC box", ControlBoxTcp::Greeting::XMLRPC},
                          Case{"reset", ControlBoxTcp::Greeting::RESET}}) {
        SCOPED_TRACE(c.what);
        ControlBoxSim box;
        ControlBoxTcp tcp(box);
        tcp.setGreeting(c.greeting);
        tcp.start();
        seam::setEthPort(tcp.port());
        VhcCommEth comm(Sptr<StreamFactory>(new StreamFactoryEth), VhcCommEth::COMMODE_SOCKET);
        EXPECT_EQ(comm.initSession("127.0.0.1", 1000), 3);
        EXPECT_FALSE(comm.stream());
    }
    seam::setEthPort(test::LoopbackPeer::refusingPort());
    seam::setResolver([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
    VhcCommEth comm(Sptr<StreamFactory>(new StreamFactoryEth), VhcCommEth::COMMODE_SOCKET);
    EXPECT_EQ(comm.initSession(nullptr, 1000), 3);
    EXPECT_STREQ(comm.hostName(), "");
    EXPECT_EQ(comm.initSession("a-host-name-longer-than-nineteen", 1000), 3);
    // The stored name is cut to 19 characters, even when the session does not come about. A null
    // name is stored as an empty one.
    EXPECT_STREQ(comm.hostName(), "a-host-name-longer-");
    seam::resetResolver();
    seam::resetEthPort();
    vhc::seam::resetTimeScale();
}

// ---- over the fake USB bus

class VhcCommUsbTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        bus = std::make_shared<sim::FakeUsbBus>();
        // The stream factory reaches USB through the backend set here, so the fake bus must be in
        // place, with the box on it, before initSession looks for a device. The host name has no
        // meaning on this link.
        usb::seam::setBackend(bus);
        usbBox = std::make_unique<sim::ControlBoxUsb>(box, *bus);
        comm = std::make_unique<VhcCommEth>(Sptr<StreamFactory>(new StreamFactoryUsb), VhcCommEth::COMMODE_LIBUSB);
        ASSERT_EQ(comm->initSession("ignored", 5000), 1);
    }
    void TearDown() override
    {
        // The link is closed while the device is still on the bus; the box is taken off
        // afterwards, and its errors are read last.
        comm.reset();
        usbBox.reset();
        EXPECT_EQ(box.errors(), "");
        VhcTest::TearDown();
    }

    ControlBoxSim box;
    std::shared_ptr<sim::FakeUsbBus> bus;
    std::unique_ptr<sim::ControlBoxUsb> usbBox;
    std::unique_ptr<VhcCommEth> comm;
};

TEST_F(VhcCommUsbTest, CommandsAndBulkDataRunOverTheBulkEndpoints)
{
    // The two links differ in this code, 703 here and 32 for the socket, but they report the same
    // protocol number.
    EXPECT_EQ(comm->getNoConnectionErrCode(), 703);
    EXPECT_EQ(comm->whichProtocol(), 64);
    int status = 0;
    box.setState(3);
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 3);
    char text[961];
    EXPECT_EQ(comm->getMetaCal(text, sizeof text), 1);
    EXPECT_STREQ(text, "Gain:1.0;Offset:12;");

    const std::string data = payload(3000000);
    box.pushBulkPayload(data);
    std::vector<char> buf(data.size());
    // Remembers how many read requests the device has seen, so that the requests of the transfer
    // can be picked out by their position below.
    const size_t before = usbBox->device().inRequests().size();
    int got = 0;
    EXPECT_EQ(comm->receiveBulkData(buf.data(), 3000000, &got, 2000), 1);
    EXPECT_EQ(got, 3000000);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
    EXPECT_TRUE(waitForCommand(box, "ACK_END"));
    // Over USB no progress is acknowledged during the transfer; only the final count goes back to
    // the box.
    EXPECT_EQ(box.count("ACK_BLK"), 0);
    EXPECT_EQ(box.argsOf("ACK_END"), std::vector<std::string>{"003000000"});
    const auto req = usbBox->device().inRequests();
    // The reply to BLK_DAT, then the data in blocks of 0x1E000 and 0x20000 bytes.
    ASSERT_GT(req.size(), before + 2);
    // Index before is the read of the reply, so the data starts one later. The size check above
    // makes sure that the entry at before + 2 exists.
    EXPECT_EQ(req[before + 1], VhcCommEth::USB_FIRST_BLOCK);
    EXPECT_EQ(req[before + 2], VhcCommEth::USB_NEXT_BLOCK);
}

TEST_F(VhcCommUsbTest, UnpluggedBoxFailsTheNextCommand)
{
    usbBox->unplug();
    int status = 0;
    EXPECT_EQ(comm->getStatus(status), 6);
    // Closing succeeds although the device is gone, so cleaning up after an unplugged box needs no
    // special case.
    EXPECT_EQ(comm->closeSession(), 1);
}

TEST(VhcCommText, ReplyTextsForTheLog)
{
    // A length of 0 and a null pointer both give an empty text without quotes, which differs from
    // a quoted reply in the log.
    EXPECT_EQ(buf2txt("abc", 0), "");
    EXPECT_EQ(buf2txt(nullptr, 5), "");
    // Control characters appear as hexadecimal escapes, so a carriage return cannot break the log
    // line. Long replies are cut to 99 characters between the quotes.
    EXPECT_EQ(buf2txt("GET-STS\r", 8), "\"GET-STS\\x0D\"");
    const std::string longReply(150, 'z');
    EXPECT_EQ(buf2txt(longReply.data(), 150), "\"" + std::string(99, 'z') + "\"");
}

} // namespace
} // namespace vexil::vhc
