/*
 * Runs VhcCommUSB against a simulated control box whose serial modem is a pseudo terminal. The
 * session finds the terminal through a link in the test folder, so the finder must be set before
 * initSession. Commands are checked through the lines the box records, while image data is checked
 * block by block, including the answers the receiver gives to wrong, oversized and interrupted
 * blocks. An image takes a fixed path: start imaging, let the box fire, poll until the first
 * header is seen, then receive. Stream subclasses count writes and searches, to show what was
 * attempted on the device.
 */
#include "vhc/VhcCommUSB.h"

#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "platform/usb/serialModemFinder.h"
#include "vhc/VhcStreamUSB.h"
#include "vhcFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexil::vhc {
namespace {

using sim::ControlBoxPty;
using sim::ControlBoxSim;
using Block = ControlBoxPty::Block;

// Counts the writes that reach the device.
class CountingStream : public VhcStreamUSB {
public:
    explicit CountingStream(std::atomic<int>& writes) : m_writes(writes) {}
    int write(const char* data, unsigned length) override
    {
        // The count goes up before the write is tried, so attempts that fail are counted too. An
        // unchanged count therefore proves that the command set did not even try.
        ++m_writes;
        return VhcStreamUSB::write(data, length);
    }

private:
    // The counter belongs to the fixture, because the stream is created inside the command set and
    // may be gone when the test reads the number.
    std::atomic<int>& m_writes;
};

std::string payload(size_t n, int seed)
{
    // The seed shifts the pattern, so blocks made with different seeds differ at each position and
    // a block stored in the wrong place is noticed.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 31 + seed);
    return s;
}

Block block(uint32_t seq, const std::string& data, bool last = false)
{
    // The sequence number is given freely, which lets a test send blocks out of order; last marks
    // the block that ends the transfer.
    Block b;
    b.sequence = seq;
    b.payload = data;
    b.last = last;
    return b;
}

// The box's modem on a pty, found through its link in the test folder, and a link with an open
// session.
class VhcCommUSBTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        ASSERT_TRUE(pty.plug());
        const std::string modem = file("cu.usbmodemBox");
        ASSERT_TRUE(pty.linkAs(modem));
        // The finder is given just this one path, so a real modem on the machine cannot be picked
        // up. The file name has to fit the USBMODEM rule as well as exist.
        usb::seam::setSerialModemFinder(std::make_shared<usb::SerialModemFinder>(
            std::vector<std::string>{modem}, usb::SerialModemFinder::Rule::USBMODEM));
        // The command set asks this function for its streams, which is how the counting stream
        // gets in. The lambda uses the fixture's counter, and that is declared before comm and so
        // outlives it.
        comm = std::make_unique<VhcCommUSB>([this] { return new CountingStream(writes); });
        ASSERT_EQ(comm->initSession(nullptr, 0), 1);
        ASSERT_TRUE(comm->connected());
    }
    void TearDown() override
    {
        // The session is closed while the terminal still exists. Afterwards both the box's errors
        // and the count of junk bytes must be clear, so stray output from any test shows up here.
        comm.reset();
        pty.unplug();
        EXPECT_EQ(box.errors(), "");
        EXPECT_EQ(pty.junkBytes(), 0u);
        VhcTest::TearDown();
    }

    std::string lastCommand() const
    {
        const auto c = box.commands();
        return c.empty() ? std::string() : c.back();
    }

    // The image goes out as blocks once the box fires; the first header is read as the device's
    // data thread reads it.
    bool startImage()
    {
        // The order matters: the box has to be told to start before it fires, and blocks pushed by
        // a test must be queued before this call.
        if (comm->startImaging() != 1)
            return false;
        box.fire();
        // One poll may come before the header has arrived, so up to ten are made. Success needs
        // both the pending flag and receiving(), because receiveBulkData continues from the header
        // that was read here.
        bool pending = false;
        for (int i = 0; i < 10 && !pending; ++i)
            comm->checkIfDataToReceive(&pending);
        return pending && comm->receiving();
    }

    ControlBoxSim box;
    ControlBoxPty pty{box};
    std::atomic<int> writes{0};
    std::unique_ptr<VhcCommUSB> comm;
};

TEST_F(VhcCommUSBTest, CommandsAreBareNamesAndRepliesFillTheCallersFields)
{
    int reply = 0;
    EXPECT_EQ(comm->setParameters(50, 50, 50, 500, 100000, 3), 1);
    // The last number goes out as given, 3, where the Ethernet command set sends 1 for the same
    // call.
    EXPECT_EQ(lastCommand(), "SET_PAR 50 50 50 500 100000 3");
    EXPECT_EQ(comm->sensorCmd(131, &reply), 1);
    // Numbers are decimal on this link: 131 is the 0x83 of the Ethernet test, and 18 and 58 below
    // are its 0x12 and 0x3A.
    EXPECT_EQ(lastCommand(), "SEN_CMD 131");
    EXPECT_EQ(reply, 131);
    EXPECT_EQ(comm->setNewReg(18, 58), 1);
    EXPECT_EQ(lastCommand(), "NEW_REG 18 58");
    EXPECT_EQ(comm->setReady(), 1);
    // Two separate marks are kept: setReady expects an image, and startImaging then records that
    // imaging has begun.
    EXPECT_TRUE(comm->imageExpected());
    EXPECT_FALSE(comm->imagingStarted());
    EXPECT_EQ(comm->startImaging(), 1);
    EXPECT_TRUE(comm->imagingStarted());
    EXPECT_EQ(comm->breakImaging(), 1);
    // With no receive running, the break goes out as a command of its own. During a receive it is
    // sent as the answer to a block instead.
    EXPECT_EQ(lastCommand(), "BRK_IMG");

    box.setState(3);
    int status = 0;
    EXPECT_EQ(comm->getStatus(status), 1);
    EXPECT_EQ(status, 3);
    box.setVersion("USB 1.1.1. build 4");
    char text[100];
    EXPECT_EQ(comm->getVersion(text, sizeof text), 1);
    EXPECT_STREQ(text, "USB 1.1.1. build 4");
    char small[6];
    EXPECT_EQ(comm->getVersion(small, sizeof small), 1);
    EXPECT_STREQ(small, "USB 1");
    box.setFpgaVersion("9A");
    char fpga[8];
    EXPECT_EQ(comm->getFPGAVersion(fpga, sizeof fpga), 1);
    EXPECT_STREQ(fpga, "9A");
    EXPECT_EQ(comm->fpgaVersion(), 0x9A);
    box.setImagingParams(-3, 40000000u);
    int first = 0;
    unsigned second = 0;
    EXPECT_EQ(comm->getImagingParams(&first, &second), 1);
    EXPECT_EQ(first, -3);
    EXPECT_EQ(second, 40000000u);

    EXPECT_EQ(comm->whichProtocol(), 48);
    EXPECT_EQ(comm->getNoConnectionErrCode(), 703);
    // Register messages do not exist on this link, so both directions give 43, readMsg through its
    // result pointer with -1 as the return value. The two calls after them simply succeed.
    EXPECT_EQ(comm->setMsg(257, "01"), 43);
    short result = 0;
    EXPECT_EQ(comm->readMsg(257, text, &result), -1);
    EXPECT_EQ(result, 43);
    EXPECT_EQ(comm->initImageTransferPipeLine(), 1);
    EXPECT_EQ(comm->handShake("[VHC]", 5), 1);
}

TEST_F(VhcCommUSBTest, SensorParamsAndFpgaVersionAsTheBoxSendsThem)
{
    box.setSensorParams('2', 1000, 1500, "ident of a sensor");
    unsigned char type = 0;
    short w = 0;
    short h = 0;
    char text[64];
    EXPECT_EQ(comm->getSensorParams(&type, &w, &h, text, sizeof text), 1);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(w, 1500);
    EXPECT_EQ(h, 1000);
    EXPECT_STREQ(text, "ident of a sensor");
    EXPECT_EQ(comm->imageWidth(), 1500);
    EXPECT_EQ(comm->imageHeight(), 1000);
    EXPECT_EQ(comm->fpgaVersion(), 144) << "a tall sensor turns on the transposed delivery";
    // The log shows the sizes in the box's order, 1000 by 1500, while the caller and imageWidth()
    // get them exchanged.
    EXPECT_TRUE(cap->contains("New sensor: width = 1000, height = 1500"));
    char cut[6];
    EXPECT_EQ(comm->getSensorParams(&type, &w, &h, cut, sizeof cut), 1);
    EXPECT_STREQ(cut, "ident");

    box.setFpgaVersion("zz");
    char fpga[8] = "xxxxxxx";
    // "zz" is no hexadecimal number, so the text becomes "!?" and the stored version 0. The
    // command itself still counts as a success, and the 144 set for the tall sensor is
    // overwritten.
    EXPECT_EQ(comm->getFPGAVersion(fpga, sizeof fpga), 1);
    EXPECT_STREQ(fpga, "!?");
    EXPECT_EQ(comm->fpgaVersion(), 0);

    // Sizes a short cannot hold are no sizes.
    box.setSensorParams('2', 1000, 70000, "x");
    // 70000 is above 32767, the most a 16-bit short can hold. The reply is refused as a whole, so
    // w keeps the 1500 of the earlier call.
    EXPECT_EQ(comm->getSensorParams(&type, &w, &h, text, sizeof text), 6);
    EXPECT_EQ(w, 1500);
}

// One exchange of GET_STS with its scripted answers. The status is compared only where the result
// is 1, and an empty log text means that no entry is checked.
struct AckCase {
    const char* what;
    std::vector<std::string> raw; // scripted GET_STS answers, as sent
    int result;
    int status;
    const char* log;
};

class VhcCommUSBAcks : public test::VhcTest {};

// Replies of the command exchange: each case on a fresh box and link.
TEST_F(VhcCommUSBAcks, TheAcknowledgementDecidesTheResult)
{
    // The number after the name is the length of the whole reply in a field of four characters:
    // "GET_STS 0014 3" has 7 + 1 + 4 + 1 + 1 = 14. Spaces may fill the field, as in the last row,
    // but a fifth digit does not fit. A bad reply leads to one more attempt, so a failing row
    // needs two answers, while the NAK row recovers with its second.
    const AckCase cases[] = {
        {"plain", {"GET_STS 0014 3"}, 1, 3, ""},
        {"NAK, then right", {"CMD_NAK 0012", "GET_STS 0014 5"}, 1, 5, "USB_ERROR/ Received NAK: GET_STS"},
        {"five-digit length twice", {"GET_STS 00014 3", "GET_STS 00014 3"}, 6, -1, ""},
        {"unknown name", {"XYZ_ABC 0012", "XYZ_ABC 0012"}, 6, -1, "USB_ERROR/ Unknown ACK: GET_STS. ACK = \"XYZ_ABC 0012\""},
        {"another command's", {"SET_RDY 0012", "SET_RDY 0012"}, 6, -1,
         "USB_ERROR/ ACK and CMD mismatch: GET_STS. ACK = \"SET_RDY 0012\""},
        {"longer than 512", {"GET_STS 0600", "GET_STS 0600"}, 6, -1, "USB_ERROR/ Bad reply length: GET_STS"},
        {"no value", {"GET_STS 0014 x", "GET_STS 0014 y"}, 6, -1,
         "USB_ERROR/ Missing return value: GET_STS. Number of read parameters = 0, buffer = \" y\""},
        {"spaces before the length", {"GET_STS   14 7"}, 1, 7, ""},
    };
    int n = 0;
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case keeps the finder from meeting the link of the previous box.
        const std::string modem = file("cu.usbmodem" + std::to_string(n++));
        ControlBoxSim box;
        ControlBoxPty pty(box);
        ASSERT_TRUE(pty.plug());
        ASSERT_TRUE(pty.linkAs(modem));
        usb::seam::setSerialModemFinder(std::make_shared<usb::SerialModemFinder>(
            std::vector<std::string>{modem}, usb::SerialModemFinder::Rule::USBMODEM));
        VhcCommUSB comm;
        ASSERT_EQ(comm.initSession("", 0), 1);
        // The answers are queued after initSession, because opening the session sends a GET_STS
        // itself and would use up the first one.
        for (const std::string& r : c.raw)
            box.pushReply("GET_STS", ControlBoxSim::Reply::raw(r));
        // The log is shared by all cases, so a text found there may stem from an earlier row.
        // Comparing the count before and after ties the entry to this case.
        const int logged = *c.log ? cap->count(c.log) : 0;
        int status = -1;
        EXPECT_EQ(comm.getStatus(status), c.result);
        if (c.result == 1) {
            EXPECT_EQ(status, c.status);
        }
        if (*c.log) {
            EXPECT_GT(cap->count(c.log), logged) << c.log;
        }
        // The number of requests shows that a good answer is not asked for twice and that a bad
        // second answer ends the attempts.
        EXPECT_EQ(box.count("GET_STS"), 1 + static_cast<int>(c.raw.size())) << "the probe, then the attempts";
    }
}

// Counts the searches of the streams it makes.
class SearchCountingStream : public VhcStreamUSB {
public:
    explicit SearchCountingStream(int& inits) : m_inits(inits) {}
    int init(int x) override
    {
        // The counter lives outside the stream, so the sum goes on even if a search is made with a
        // newly created stream.
        ++m_inits;
        return VhcStreamUSB::init(x);
    }

private:
    int& m_inits;
};

TEST_F(VhcCommUSBAcks, WithoutABoxTheSessionFailsAfterNineSearches)
{
    // The finder gets a single path that no box stands behind, so each search comes back empty.
    usb::seam::setSerialModemFinder(std::make_shared<usb::SerialModemFinder>(
        std::vector<std::string>{file("ttyNotAModem")}, usb::SerialModemFinder::Rule::USBMODEM));
    int inits = 0;
    VhcCommUSB comm([&inits] { return new SearchCountingStream(inits); });
    EXPECT_EQ(comm.initSession("", 5000), 3);
    EXPECT_EQ(inits, 9);
    EXPECT_FALSE(comm.connected());
    // After the failed session no stream is left. Later calls must cope with that: a command gives
    // 6, while the poll for data succeeds and sets pending to false, and closing gives 1.
    EXPECT_EQ(comm.stream(), nullptr);
    int status = 0;
    EXPECT_EQ(comm.getStatus(status), 6);
    bool pending = true;
    EXPECT_EQ(comm.checkIfDataToReceive(&pending), 1);
    EXPECT_FALSE(pending);
    EXPECT_EQ(comm.closeSession(), 1);
}

TEST_F(VhcCommUSBTest, AnUnpluggedBoxEndsTheLinkAndNothingIsSentAfterwards)
{
    int status = 0;
    ASSERT_EQ(comm->getStatus(status), 1);
    pty.unplug();
    // The first command after the unplugging discovers the loss and ends the link, so connected()
    // turns false only now.
    EXPECT_EQ(comm->getStatus(status), 6);
    EXPECT_FALSE(comm->connected());
    // Taken after the failing command, whose own write may have been counted. From here on
    // commands must return 6 without touching the stream.
    const int before = writes;
    EXPECT_EQ(comm->setReady(), 6);
    EXPECT_EQ(comm->getStatus(status), 6);
    char text[16];
    EXPECT_EQ(comm->getVersion(text, sizeof text), 6);
    EXPECT_EQ(writes, before);
    EXPECT_TRUE(cap->contains("USB_ERROR: USB disconnected at"));
}

// Describes one transfer from both sides: what the box sends, how many bytes the caller offers,
// and which answers the box should get back in order.
struct BlockCase {
    const char* what;
    std::vector<Block> blocks;
    int room;
    int result;
    std::string data; // what arrives in the buffer
    std::vector<std::string> answers;
    const char* log;
};

TEST_F(VhcCommUSBTest, BulkBlocksAreAcknowledgedOneByOne)
{
    const std::string a = payload(700, 1);
    const std::string b = payload(900, 2);
    const std::string c = payload(300, 3);
    const std::string x = payload(500, 4);
    // In the first row block 2 arrives where 1 is expected; it gets a NAK, and the transfer goes
    // on to 700 + 900 + 300 = 1900 bytes. Five refusals in a row end a transfer. The result is
    // then 1 if something had been stored, as the 700 bytes of the second row, and 6 if nothing
    // had, as in the third, where 700 bytes do not fit into 600.
    const BlockCase cases[] = {
        {"a wrong sequence is read away and asked for again",
         {block(0, a), block(2, x), block(1, b), block(2, c, true)},
         4000,
         1,
         a + b + c,
         {"BLK_ACK", "CMD_NAK", "BLK_ACK", "BLK_ACK"},
         ""},
        {"five failed blocks in a row end it with what came so far",
         {block(0, a), block(5, x), block(5, x), block(5, x), block(5, x), block(5, x)},
         4000,
         1,
         a,
         {"BLK_ACK", "CMD_NAK", "CMD_NAK", "CMD_NAK", "CMD_NAK", "CMD_NAK"},
         "USB_ERROR/ ReadBulkDataFromCOM NAK's depleted, seq num. mismatch"},
        {"a block larger than the room left is refused, never written",
         {block(0, a), block(0, a), block(0, a), block(0, a), block(0, a)},
         600,
         6,
         "",
         {"CMD_NAK", "CMD_NAK", "CMD_NAK", "CMD_NAK", "CMD_NAK"},
         "USB_ERROR/ ReadBulkDataFromCOM NAK's depleted, data len. mismatch"},
        {"a first block of another sequence with the last bit ends it", {block(3, x, true)}, 4000, 6, "", {}, ""},
    };
    // The terminal keeps the answers of all cases in one list, so this remembers where the current
    // case begins.
    size_t answered = 0;
    for (const BlockCase& k : cases) {
        SCOPED_TRACE(k.what);
        pty.pushBlocks(k.blocks);
        ASSERT_TRUE(startImage());
        // Behind the room offered lie 64 guard bytes with a fixed value. They must be unchanged
        // afterwards, which shows that a refused block was not partly written past the end.
        std::string buf(static_cast<size_t>(k.room) + 64, '\xA5');
        int received = -1;
        EXPECT_EQ(comm->receiveBulkData(&buf[0], k.room, &received, 0), k.result);
        EXPECT_EQ(received, static_cast<int>(k.data.size()));
        EXPECT_EQ(buf.substr(0, k.data.size()), k.data);
        EXPECT_EQ(buf.substr(static_cast<size_t>(k.room)), std::string(64, '\xA5'));
        EXPECT_FALSE(comm->receiving());
        // The mark for started imaging is cleared only by a transfer that delivered something;
        // after a result of 6 it stays set.
        EXPECT_EQ(comm->imagingStarted(), k.result != 1);
        ASSERT_TRUE(pty.waitForBlockAnswers(answered + k.answers.size(), 2000));
        const auto all = pty.blockAnswers();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(answered), all.end()), k.answers);
        answered = all.size();
        if (*k.log) {
            EXPECT_TRUE(cap->contains(k.log));
        }
        EXPECT_TRUE(cap->contains(std::to_string(k.data.size()) + " (of " + std::to_string(k.room) +
                                  ") bytes image data received"));
        // Ends the transfer on this side and puts the box into state 6, so that the next case can
        // start an image on the same link.
        comm->closeImageTransferPipeLine();
        box.setState(6);
    }
}

TEST_F(VhcCommUSBTest, BreakDuringAReceiveAnswersTheNextBlockWithBrkImg)
{
    std::vector<Block> blocks;
    // Forty blocks of 512 bytes with 20 ms between them take about 800 ms, long enough for the
    // break to arrive in the middle. Only block 39 carries the last bit.
    for (uint32_t i = 0; i < 40; ++i)
        blocks.push_back(block(i, payload(512, static_cast<int>(i)), i == 39));
    pty.pushBlocks(blocks);
    ControlBoxSim::BulkPlan slow;
    slow.gapMs = 20;
    box.pushBulkPlan(slow);
    ASSERT_TRUE(startImage());

    std::vector<char> buf(40 * 512);
    int received = 0;
    std::atomic<int> result{0};
    std::thread t([&] { result = comm->receiveBulkData(buf.data(), static_cast<int>(buf.size()), &received, 0); });
    ASSERT_TRUE(pty.waitForBlockAnswers(2, 3000));
    const long long t0 = test::steadyMs();
    // The call leaves the sending to the receiving thread, which answers its next block with
    // BRK_IMG in place of BLK_ACK. That is why it can return at once.
    EXPECT_EQ(comm->breakImaging(), 1);
    EXPECT_LT(test::steadyMs() - t0, 100) << "returns at once";
    t.join();
    EXPECT_EQ(result, 1);
    EXPECT_GT(received, 0);
    EXPECT_LT(received, 40 * 512);
    // The box reads the last answer after the receive has returned; the last block received is the
    // one answered with the break.
    const size_t accepted = static_cast<size_t>(received / 512);
    ASSERT_TRUE(pty.waitForBlockAnswers(accepted, 2000));
    const auto answers = pty.blockAnswers();
    EXPECT_EQ(answers.size(), accepted) << "the block answered with the break is kept";
    EXPECT_EQ(answers.back(), "BRK_IMG");
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "BRK_IMG"), 1);
    EXPECT_EQ(box.count("BRK_IMG"), 1);
    EXPECT_EQ(box.state(), 6);
}

TEST_F(VhcCommUSBTest, ATallSensorsImageIsTurnedIntoRowsButTheGainMapIsNot)
{
    constexpr int W = 6;
    constexpr int H = 4;
    // The sensor is 4 wide and 6 high in the box's terms, so the caller sees an image of 6 by 4.
    // Reading the parameters first is what turns the transposition on.
    box.setSensorParams('2', H, W, "tall");
    unsigned char type;
    short w, h;
    char text[16];
    ASSERT_EQ(comm->getSensorParams(&type, &w, &h, text, sizeof text), 1);
    ASSERT_EQ(comm->setReady(), 1);
    box.setTestImage(W, H, true);
    ASSERT_TRUE(startImage());
    std::vector<uint16_t> img(W * H);
    int received = 0;
    // The 24 pixels take 48 bytes. The data arrives in the sensor's order and is turned after it
    // is complete, so the pixel at x, y must end up at y × 6 + x.
    ASSERT_EQ(comm->receiveBulkData(reinterpret_cast<char*>(img.data()), W * H * 2, &received, 0), 1);
    EXPECT_EQ(received, W * H * 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(img[static_cast<size_t>(y * W + x)], ControlBoxSim::pixel(x, y)) << x << "," << y;
    EXPECT_TRUE(cap->contains("Image transposed"));
    // The expectation set by setReady is used up by this image and has to be set again for another
    // one.
    EXPECT_FALSE(comm->imageExpected());

    // The gain map: two transfers, the first of exactly 0x3FF000 bytes, as sent.
    std::vector<uint16_t> map(VhcCommUSB::GAIN_MAP_FIRST_PART / 2 + 300);
    for (size_t i = 0; i < map.size(); ++i)
        map[i] = static_cast<uint16_t>(i * 7);
    box.setGainMap(map);
    // Arming for an image first shows that the gain map is not transposed, even while an image is
    // expected. Here getGainMap reads the data itself; no receiveBulkData is needed.
    ASSERT_EQ(comm->setReady(), 1);
    // Eight words more than the map needs are filled with a fixed value, so a write beyond the
    // announced count can be seen in the first of them.
    std::vector<uint16_t> got(map.size() + 8, 0xA5A5);
    ASSERT_EQ(comm->getGainMap(got.data(), static_cast<unsigned>(map.size())), 1);
    EXPECT_TRUE(std::equal(map.begin(), map.end(), got.begin()));
    EXPECT_EQ(got[map.size()], 0xA5A5);
    EXPECT_TRUE(cap->contains("Gainmap first part successfully read, 4190208 bytes"));
    EXPECT_TRUE(cap->contains("Gainmap second part successfully read, 600 bytes"));
    // A map that does not fit the caller's buffer is refused.
    EXPECT_EQ(comm->getGainMap(got.data(), 100), 6);
    EXPECT_TRUE(cap->contains("exceeds the buffer of 100 words"));
}

TEST_F(VhcCommUSBTest, ATransposedImageLargerThanTheBufferIsRefusedBeforeReading)
{
    box.setSensorParams('2', 4, 6, "tall");
    unsigned char type;
    short w, h;
    char text[16];
    ASSERT_EQ(comm->getSensorParams(&type, &w, &h, text, sizeof text), 1);
    ASSERT_EQ(comm->setReady(), 1);
    box.setTestImage(6, 4, true);
    ASSERT_TRUE(startImage());
    std::string buf(6 * 4 * 2 + 16, '\xA5');
    int received = -1;
    // The buffer is offered as 46 bytes for an image of 48. Transposing needs the complete image,
    // so the call gives 100 before anything is stored, and the fill value must be intact in the
    // whole buffer.
    EXPECT_EQ(comm->receiveBulkData(&buf[0], 6 * 4 * 2 - 2, &received, 0), 100);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(buf, std::string(6 * 4 * 2 + 16, '\xA5'));
    EXPECT_FALSE(comm->receiving());
}

TEST_F(VhcCommUSBTest, GainMapAndMetadataCountsAreChecked)
{
    struct Case {
        const char* what;
        const char* cmd;
        std::string raw;
        const char* log;
    };
    // These replies are well formed up to the count, except for the last, which lacks the space
    // before it. A gain map of exactly the size of the first part would leave nothing for the
    // second, and it is refused just like an empty one.
    const Case cases[] = {
        {"gain map of 0x3FF000 bytes", "GET_GMP", "GET_GMP 0020 4190208", "USB_ERROR/ GET_GMP gainmap length == 4190208"},
        {"gain map without bytes", "GET_GMP", "GET_GMP 0014 0", "USB_ERROR/ GET_GMP gainmap length < 0"},
        {"metadata of 0 bytes", "GET_MET", "GET_MET 0014 0", "USB_ERROR/ metaCalLen == 0"},
        {"metadata of -5 bytes", "GET_MET", "GET_MET 0015 -5", "USB_ERROR/ metaCalLen == -5"},
        {"metadata reply without its space", "GET_MET", "GET_MET 0013x", "USB_ERROR/ GET_MET acknowledge error"},
    };
    std::vector<uint16_t> map(8);
    char text[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        box.pushReply(c.cmd, ControlBoxSim::Reply::raw(c.raw));
        // The room is given as 4000000 words, more than the 2095104 that 4190208 bytes make, so
        // that the refusal comes from the count check and not from the size of the buffer.
        const int rc = std::string(c.cmd) == "GET_GMP" ? comm->getGainMap(map.data(), 4000000)
                                                       : comm->getMetaCal(text, sizeof text);
        EXPECT_EQ(rc, 6);
        EXPECT_TRUE(cap->contains(c.log)) << c.log;
    }

    box.setMetaCal("Gain:1.0;Offset:12;");
    EXPECT_EQ(comm->getMetaCal(text, sizeof text), 1);
    EXPECT_STREQ(text, "Gain:1.0;Offset:12;");
    EXPECT_TRUE(cap->contains("Metacal successfully read."));
    // Metadata that does not fit the caller's buffer with its terminator is refused.
    char small[19 + 8];
    std::memset(small, 'Z', sizeof small);
    EXPECT_EQ(comm->getMetaCal(small, 19), 6);
    EXPECT_EQ(small[19], 'Z');
}

} // namespace
} // namespace vexil::vhc
