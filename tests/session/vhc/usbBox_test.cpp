/*
 * Tests the two links to a control box below the upgrade session: LibUsbBox for current software
 * and CdcUsbBox for older boxes on a modem device. Parsing and framing are checked as plain string
 * functions, the rest against simulated boxes. On the current link the size is announced first,
 * then blocks follow one at a time, each waiting for its acknowledgement, and progress goes to a
 * feedback object that records it. The older link sends a single frame without acknowledgements. A
 * box must be connected before it is asked for its version or given firmware, and the feedback
 * object must outlive it.
 */
#include "session/vhc/usbBox.h"

#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/fakeUsbBus.h"
#include "controlbox/firmwareBoxUsb.h"
#include "platform/usb/serialModemFinder.h"
#include "vhc/vhcFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::session::vhc {
namespace {

using sim::FakeUsbBus;
using sim::FirmwareBoxUsb;

// Stores the reported fractions in order and ignores the other status calls. One mutex guards the
// list, and seen returns a copy, so a test can read it while reports may still arrive.
class RecordingFeedback : public ProgressFeedback {
public:
    void setStatusInitStream() override {}
    void setStatusInitOpen() override {}
    void setStatusInitGetSensorInfo() override {}
    void setStatusInitDone() override {}
    void setUploadProgress(double fraction) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(fraction);
    }
    std::vector<double> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return progress;
    }

private:
    std::mutex mutex;
    std::vector<double> progress;
};

std::string bytes(std::size_t n)
{
    std::string s(n, '\0');
    // 31 is odd, so every run of 256 bytes contains each byte value once, the terminators of the
    // text protocol among them. Firmware must pass through without being read as text.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

class UsbBoxTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
    }

    std::unique_ptr<LibUsbBox> connected()
    {
        // The deleter does nothing because the fixture owns the feedback; a normal one would
        // delete a member. The box lives in the test body and is gone before the fixture is.
        auto b = std::make_unique<LibUsbBox>(Sptr<ProgressFeedback>(&feedback, null_deleter()));
        EXPECT_EQ(b->connect(), 1);
        return b;
    }

    std::shared_ptr<FakeUsbBus> bus;
    RecordingFeedback feedback;
};

TEST(BoxResponse, AckMatchIgnoresOnlyTheSeparator)
{
    // Besides the separator, the length counts: "UPD_SW" is refused for the longer name, and also
    // for "UPD-SW", as six characters are too few for a command name.
    const struct {
        const char* name;
        const char* expected;
        bool match;
    } cases[] = {
        {"UPD-SWV", "UPD_SWV", true}, {"GET-VRS", "GET-VRS", true}, {"UPD-SWV", "UPD_SW", false},
        {"UPD-SW", "UPD_SW", false},  {"UPD-SWX", "UPD_SWV", false}, {"", "UPD_SWV", false},
    };
    for (const auto& c : cases) {
        Box::Response r{c.name, ""};
        EXPECT_EQ(r.isAckMatch(c.expected), c.match) << c.name << " / " << c.expected;
    }
}

TEST(BoxReplies, CurrentAndOlderBoxValues)
{
    const struct {
        bool older;
        std::string message;
        bool complete;
        std::string value;
    } cases[] = {
        {false, "GET-VRS 2.6.4\n\r", true, "2.6.4"},
        {false, "GET-VRS 2.6.4\r", true, "2.6.4"},
        {false, "GET-VRS 2.6", false, ""},
        {false, "ACK-BLK\r", true, ""},
        {true, "GET_VRS 0017VHC 2", true, "VHC 2"},
        {true, "GET_VRS 0017VHC", false, ""},
        {true, "GET_VRS 001", false, ""},
        // A stated length inside the head carries no value.
        {true, "GET_VRS 0003abc", true, ""},
        {true, "GET_VRS xxxxabc", true, ""},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected result, so a parser that leaves the flag unset
        // fails the test.
        bool complete = !c.complete;
        const std::string v = c.older ? CdcUsbBox::parseReply(c.message, complete)
                                      : LibUsbBox::parseReply(c.message, complete);
        EXPECT_EQ(complete, c.complete) << c.message;
        EXPECT_EQ(v, c.value) << c.message;
    }
}

TEST(BoxReplies, OlderBoxUploadFrame)
{
    const std::string frame = CdcUsbBox::makeFrame("abc");
    // The third to sixth bytes hold the total length, low byte first: 10 bytes of head and 3 of
    // data make 13, or 0x0D. The literal is split before "abc" because those letters would
    // otherwise be read as part of the hex escape, and the explicit 13 keeps the null bytes from
    // ending the string.
    EXPECT_EQ(frame, std::string("\xCD\xAB\x0D\x00\x00\x00\x01\x00\x00\x80" "abc", 13));
}

TEST_F(UsbBoxTest, BlocksOfAtMost1024BytesEachAcknowledged)
{
    const struct {
        std::size_t size;
        // A remainder gets a block of its own, as in 1025 = 1024 + 1, while an exact multiple such
        // as 2048 is not followed by an empty block.
        std::vector<std::size_t> blocks;
    } cases[] = {{500, {500}}, {1025, {1024, 1}}, {2048, {1024, 1024}}};
    for (const auto& c : cases) {
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
        FirmwareBoxUsb sim(*bus, "2.6.4");
        // Declared before the box, so it is still alive when the box is destroyed.
        RecordingFeedback fb;
        LibUsbBox box(Sptr<ProgressFeedback>(&fb, null_deleter()));
        ASSERT_EQ(box.connect(), 1);
        const std::string fw = bytes(c.size);
        EXPECT_EQ(box.updateBoxSw(fw), 1) << c.size;
        EXPECT_EQ(sim.blocks(), c.blocks) << c.size;
        EXPECT_EQ(sim.firmware(), fw);
        // The last command the box received is the announcement of the size; the blocks after it
        // are data.
        EXPECT_EQ(sim.commands().back(), "UPD_SWV " + std::to_string(c.size));
        // Every block but the last is an ACK-BLK with its progress.
        EXPECT_EQ(fb.seen().size(), c.blocks.size() - 1);
        if (c.size == 2048) {
            // One block of two is acknowledged at 1024 of 2048 bytes, which is half.
            EXPECT_DOUBLE_EQ(fb.seen().front(), 0.5);
        }
    }
}

// A firmware image of 2 MB in 2048 acknowledged blocks, progress reported for each but the last.
TEST_F(UsbBoxTest, WholeFirmwareImageArrivesIntact)
{
    FirmwareBoxUsb sim(*bus, "2.6.4");
    auto box = connected();
    const std::string fw = bytes(2 * 1024 * 1024);
    const long long t0 = test::steadyMs();
    EXPECT_EQ(box->updateBoxSw(fw), 1);
    const long long ms = test::steadyMs() - t0;
    EXPECT_EQ(sim.blocks().size(), 2048u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MB each.
    EXPECT_TRUE(sim.firmware() == fw);
    EXPECT_EQ(feedback.seen().size(), 2047u);
    // The duration is recorded for information; no limit is checked.
    RecordProperty("uploadMs", static_cast<int>(ms));
}

TEST_F(UsbBoxTest, WrongAcknowledgementsAndRefusals)
{
    {
        FirmwareBoxUsb sim(*bus, "2.6.4");
        sim.replaceAck(0, "ACK-BLK 1000\r");
        auto box = connected();
        // The caller gets 712 for any failed upload here, while the underlying 708 appears in the
        // log.
        EXPECT_EQ(box->updateBoxSw(bytes(1500)), 712);
        EXPECT_EQ(cap->count("Failed to upload the software, err: 708: VEXIL_SENSOR_COMM_ERROR."), 1);
        EXPECT_TRUE(cap->contains("Unexpected offset from control box: 1000 != 1024. rx: 'ACK-BLK 1000'Aborting upload."));
        EXPECT_EQ(sim.blocks().size(), 1u);
        // Progress is reported after an acknowledgement has been accepted, so a wrong offset on
        // the first block leaves the list empty.
        EXPECT_TRUE(feedback.seen().empty());
        sim.device().unplug();
    }
    {
        // A foreign reply is logged and the upload goes on; a missing end is a failure.
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
        FirmwareBoxUsb sim(*bus, "2.6.4");
        sim.replaceAck(0, "FOO-BAR x\r");
        // 1500 is the right offset for all the data, yet an acknowledgement of the last block does
        // not replace the confirmation of the end.
        sim.replaceAck(1, "ACK-BLK 1500\r");
        auto box = connected();
        EXPECT_EQ(box->updateBoxSw(bytes(1500)), 712);
        EXPECT_TRUE(cap->contains("Unexpeted reply: 'FOO-BAR x'."));
        EXPECT_EQ(sim.blocks().size(), 2u);
        EXPECT_TRUE(cap->contains("Control box did not confirm the end of the upload."));
        EXPECT_TRUE(cap->contains("Failed to upload the software, err: 708: VEXIL_SENSOR_COMM_ERROR."));
    }
    {
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
        FirmwareBoxUsb sim(*bus, "2.6.4");
        sim.refuseUpload();
        auto box = connected();
        EXPECT_EQ(box->updateBoxSw(bytes(10)), 712);
        EXPECT_TRUE(cap->contains("Control box did not allow sw upload. rx:  ."));
        EXPECT_TRUE(sim.firmware().empty());
    }
}

TEST_F(UsbBoxTest, SilentBoxEndsTheUploadAfterFiveWaits)
{
    FirmwareBoxUsb sim(*bus, "2.6.4");
    // An empty reply stands for silence. The box has the block already, so the upload waits for
    // the answer again and does not repeat the data.
    sim.replaceAck(0, "");
    auto box = connected();
    EXPECT_EQ(box->updateBoxSw(bytes(100)), 712);
    EXPECT_EQ(sim.blocks().size(), 1u) << "the block is not sent again";
    EXPECT_EQ(cap->count("Retrying waiting for ack."), 5);
    EXPECT_TRUE(cap->contains("Failed to get ack, aborting upload."));
}

TEST_F(UsbBoxTest, VersionReplies)
{
    FirmwareBoxUsb sim(*bus, "2.6.3");
    // Queued replies are used up in order, one per query, and connecting takes none of them. The
    // fourth query finds the queue empty and gets the simulator's own 2.6.3. The first reply shows
    // that text ahead of GET-VRS is skipped.
    sim.pushVersionReply("\r\n junk GET-VRS 2.6.4\n\r");
    sim.pushVersionReply("STS-GET 1\r");
    sim.pushVersionReply(std::string(120, 'x'));
    auto box = connected();
    EXPECT_EQ(box->askBoxSwVersion(), "2.6.4");
    EXPECT_EQ(box->askBoxSwVersion(), "(error)");
    EXPECT_TRUE(cap->contains("Failed to get control box version"));
    // More than 100 characters without a reply.
    EXPECT_EQ(box->askBoxSwVersion(), "(error)");
    EXPECT_TRUE(cap->contains("Failed to get expected response, rx: xxxx"));
    EXPECT_EQ(box->askBoxSwVersion(), "2.6.3");
    EXPECT_EQ(box->getVersion(), "2.6.3");
}

TEST_F(UsbBoxTest, ConnectNeedsExactlyTheCurrentBox)
{
    // The steps build on one another, as devices stay on the bus: nothing, then the older ids,
    // then both boxes, and finally a failing device list. A new LibUsbBox is made for each state
    // of the bus.
    LibUsbBox none(Sptr<ProgressFeedback>(&feedback, null_deleter()));
    EXPECT_EQ(none.connect(), 601);
    EXPECT_FALSE(none.isCdcBoxPresent());

    bus->plug(0x1E3B, 0x0D94);
    LibUsbBox oldOnly(Sptr<ProgressFeedback>(&feedback, null_deleter()));
    // The older ids alone still give 601, because this class does not talk to such a box. The
    // separate flag is what tells the two cases apart.
    EXPECT_EQ(oldOnly.connect(), 601);
    EXPECT_TRUE(oldOnly.isCdcBoxPresent());
    EXPECT_TRUE(cap->contains("No new usb sensor present."));

    FirmwareBoxUsb sim(*bus, "2.6.4");
    LibUsbBox both(Sptr<ProgressFeedback>(&feedback, null_deleter()));
    EXPECT_EQ(both.connect(), 604);
    EXPECT_TRUE(cap->contains("Both USB sensors found, aborting."));

    bus->failList(-1);
    LibUsbBox broken(Sptr<ProgressFeedback>(&feedback, null_deleter()));
    EXPECT_NE(broken.connect(), 1);
}

// The older box on its modem device: commands without terminator, replies with a stated length.
TEST_F(UsbBoxTest, OlderBoxOverItsModemDevice)
{
    sim::ControlBoxSim boxSim;
    boxSim.setVersion("VHC 2.4.1");
    // Declared after the simulator it serves, and therefore destroyed before it.
    sim::ControlBoxPty pty(boxSim);
    ASSERT_TRUE(pty.plug());
    const std::string modem = file("cu.usbmodemT1");
    ASSERT_TRUE(pty.linkAs(modem));
    usb::seam::setSerialModemFinder(
        std::make_shared<usb::SerialModemFinder>(std::vector<std::string>{modem},
                                                 usb::SerialModemFinder::Rule::USBMODEM));

    CdcUsbBox box(Sptr<ProgressFeedback>(&feedback, null_deleter()));
    EXPECT_EQ(box.askBoxSwVersion(), "") << "no stream before connect";
    ASSERT_EQ(box.connect(), 1);
    // The value is all after the 12-character head, the box's blank included.
    EXPECT_EQ(box.askBoxSwVersion(), " VHC 2.4.1");

    // An upload larger than the modem's queue goes out as one whole frame: the size after the
    // command and the frame are no commands to the simulator.
    boxSim.setReply("UPD_SWV", sim::ControlBoxSim::Reply::raw("UPD_SWV 0012"));
    // Earlier traffic may have left unrecognized bytes in the count, so the upload is measured as
    // a difference.
    const std::size_t junkBefore = pty.junkBytes();
    const std::string fw(100000, 'f');
    EXPECT_EQ(box.updateBoxSw(fw), 1);
    // The simulator keeps the last 6 bytes until a 7-character command name could be complete.
    const std::size_t expected = std::string(" 100000").size() + 10 + fw.size() - 6;
    const long long end = test::steadyMs() + 5000;
    // updateBoxSw can return while the simulator is still reading, so the count is polled for up
    // to five seconds.
    while (pty.junkBytes() - junkBefore < expected && test::steadyMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(pty.junkBytes() - junkBefore, expected);

    EXPECT_EQ(box.close(), 1);
    // After close there is no stream left to write to, which the call reports as -1.
    EXPECT_EQ(box.sendCommand("GET_VRS"), -1);
}

} // namespace
} // namespace vexil::session::vhc
