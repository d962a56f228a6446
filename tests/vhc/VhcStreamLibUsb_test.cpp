/*
 * Runs VhcStreamLibUsb against a simulated USB bus, so that search, handshake, transfers and
 * errors can be checked without hardware. The fixture installs a FakeUsbBus as the USB layer's
 * backend; a stream then reaches whatever is plugged into that bus, either a ControlBoxUsb that
 * passes commands to a ControlBoxSim or a bare device scripted by the test. The backend has to be
 * installed before a stream's init, and init comes before open. Most tests look from both ends: at
 * what the stream returns, and at the bytes, requests or commands that arrived on the other side.
 */
#include "vhc/VhcStreamLibUsb.h"

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxUsb.h"
#include "controlbox/fakeUsbBus.h"
#include "controlbox/usbLoopServer.h"
#include "platform/usb/usbBackend.h"
#include "support/Elapsed.h"
#include "vhc/vhcSleep.h"
#include "vhcFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vexil::vhc {
namespace {

using sim::ControlBoxSim;
using sim::ControlBoxUsb;
using sim::FakeUsbBus;
using test::steadyMs;

// Gives each test its own bus and box. A test that needs a working stream calls openOnBox; one
// that needs a faulty or silent device plugs it into the bus itself.
class VhcStreamLibUsbTest : public test::VhcTest {
protected:
    void SetUp() override
    {
        VhcTest::SetUp();
        bus = std::make_shared<FakeUsbBus>();
        // From here on the USB layer sees this bus. The pointer is shared, so the test can go on
        // plugging devices and reading counters while the stream uses it.
        usb::seam::setBackend(bus);
    }

    // A stream opened on a box that answers the handshake.
    std::unique_ptr<VhcStreamLibUsb> openOnBox()
    {
        // The box has to be on the bus before open, which searches the devices present at that
        // moment.
        usbBox = std::make_unique<ControlBoxUsb>(box, *bus);
        box.setState(8);
        auto s = std::make_unique<VhcStreamLibUsb>();
        // EXPECT and not ASSERT, because gtest's fatal macros return without a value and so cannot
        // be used in a function that returns one.
        EXPECT_EQ(s->init(0), 0);
        EXPECT_EQ(s->open(0), 0);
        return s;
    }

    std::shared_ptr<FakeUsbBus> bus;
    ControlBoxSim box;
    // Built from the box and the bus, so it is declared after them and is destroyed before them.
    std::unique_ptr<ControlBoxUsb> usbBox;
};

TEST_F(VhcStreamLibUsbTest, OpenFindsOnlyTheCurrentBox)
{
    // The rows follow the steps of open: list the devices, match the ids, open the device, claim
    // it, shake hands. Each row fails one step later than the row before and expects that step's
    // own code.
    struct Case {
        const char* what;
        std::function<void()> setUpBus;
        int result;
    };
    // Declared outside the table because the last row's handler uses it by reference while open
    // runs, long after setUpBus has returned.
    std::shared_ptr<sim::FakeUsbDevice> dev;
    const Case cases[] = {
        {"empty bus", [] {}, VhcStreamLibUsb::STREAMERR_OPEN_NO_DEVICES},
        {"older box only", [&] { bus->plug(0x1E3B, 0x0D94); }, VhcStreamLibUsb::STREAMERR_OPEN_NO_DALLOW},
        {"cannot open", [&] { bus->plug(0x1E3B, 0x0D95)->failOpen(usb::ERROR_ACCESS); },
         VhcStreamLibUsb::STREAMERR_OPEN_DEV_FAILED},
        {"cannot claim", [&] { bus->plug(0x1E3B, 0x0D95)->failClaim(usb::ERROR_BUSY); },
         VhcStreamLibUsb::STREAMERR_OPEN_CLAIM_FAILED},
        {"foreign answer",
         [&] {
             dev = bus->plug(0x1E3B, 0x0D95);
             dev->setOutHandler([&](const std::string&) { dev->queueIn("HELLO\r"); });
         },
         VhcStreamLibUsb::STREAMERR_OPEN_CONNECT_INV_REPLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new bus; otherwise the device of an earlier row would still be found
        // and hide the failure under test.
        bus = std::make_shared<FakeUsbBus>();
        usb::seam::setBackend(bus);
        c.setUpBus();
        {
            VhcStreamLibUsb s;
            ASSERT_EQ(s.init(0), 0);
            EXPECT_EQ(s.open(0), c.result);
            EXPECT_FALSE(s.isOpen());
        }
        // Checked after the inner block, when the stream is destroyed: a failed open must not
        // leave a user of the bus behind, whichever step failed.
        EXPECT_EQ(bus->users(), 0);
        // The handler reaches the device through this very variable, so it is taken off before the
        // pointer is emptied.
        if (dev)
            dev->setOutHandler(nullptr);
        dev.reset();
    }
}

// Counting GET_STS at the box shows how often a handshake really took place, which the return
// value of open cannot tell.
TEST_F(VhcStreamLibUsbTest, HandshakeOpensTheStreamOnce)
{
    auto s = openOnBox();
    EXPECT_TRUE(s->isOpen());
    EXPECT_TRUE(usbBox->device().claimed());
    EXPECT_EQ(box.count("GET_STS"), 1);
    EXPECT_EQ(s->open(0), 0); // open already: no second search or handshake
    EXPECT_EQ(box.count("GET_STS"), 1);
    s->close();
    EXPECT_FALSE(s->isOpen());
    EXPECT_FALSE(usbBox->device().claimed());
}

TEST_F(VhcStreamLibUsbTest, SilentBoxFailsTheHandshakeAfterFourAttempts)
{
    // A bare device without an out handler: it records what is written and queues no answer.
    auto dev = bus->plug(0x1E3B, 0x0D95);
    VhcStreamLibUsb s;
    ASSERT_EQ(s.init(0), 0);
    EXPECT_EQ(s.open(0), VhcStreamLibUsb::STREAMERR_OPEN_CONNECT_READ_FAIL);
    // The whole output is compared, so this also shows that nothing but the four commands was
    // sent.
    EXPECT_EQ(dev->outBytes(), std::string("GET_STS\r") + "GET_STS\r" + "GET_STS\r" + "GET_STS\r");
}

// Separates the size of the USB request from the size the caller asked for. The caller gets at
// most what it asked for, while the requests on the bus keep to whole packets of 512 bytes.
TEST_F(VhcStreamLibUsbTest, ReadsTakeWholePacketsAndKeepWhatWasAsked)
{
    auto s = openOnBox();
    auto& dev = usbBox->device();
    dev.queueIn(std::string(150, 'a'));
    char buf[1000];
    // 150 bytes arrive and 100 are asked for. The other 50 are dropped: the next reads return 512
    // and 188 bytes, together exactly the 700 queued later.
    EXPECT_EQ(s->read(buf, 100, 500), 100);
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'a'));

    // Marks the requests made so far, so that the loop below looks only at those of the next read.
    const size_t before = dev.inRequests().size();
    dev.queueIn(std::string(700, 'b'));
    // Room for 1000 bytes holds one whole packet of 512 but not two, so one packet is returned and
    // the rest waits for another read.
    EXPECT_EQ(s->read(buf, 1000, 500), 512);
    const auto requests = dev.inRequests();
    ASSERT_GT(requests.size(), before);
    // With libusb a packet larger than the request is an overflow error, so a request of 1000 or
    // of 488 bytes would be wrong here.
    for (size_t i = before; i < requests.size(); ++i)
        EXPECT_EQ(requests[i], 512);
    EXPECT_EQ(s->read(buf, 1000, 500), 188); // the rest ends with its short packet

    // The string's size is the room offered, and the read cuts it to what arrived: 32 goes in, 10
    // comes out. An unshortened string would fail the comparison below.
    std::string text(32, '\0');
    dev.queueIn("GET-STS 8\r");
    EXPECT_EQ(s->read(text, 500), 10);
    EXPECT_EQ(text, "GET-STS 8\r");
}

TEST_F(VhcStreamLibUsbTest, TimeoutComesOnlyAfterTheWholeWait)
{
    auto s = openOnBox();
    char buf[512];
    const long long t0 = steadyMs();
    EXPECT_EQ(s->read(buf, sizeof buf, 300), usb::ERROR_TIMEOUT);
    // The 10 ms below the 300 asked for are leeway for the clocks; a read that gave up early would
    // return far sooner.
    EXPECT_GE(steadyMs() - t0, 290);
    // Index 0 is the error of the read side and index 1 that of the write side. The failed read
    // leaves the write side at 0, as the text below shows.
    EXPECT_EQ(s->getError(0), usb::ERROR_TIMEOUT);
    EXPECT_EQ(s->getErrors(), "rxErr: -7: USB_ERROR_TIMEOUT, txErr: 0: OK");
}

TEST_F(VhcStreamLibUsbTest, BadArgumentsAreRefused)
{
    auto s = openOnBox();
    char buf[600];
    std::string empty;
    EXPECT_EQ(s->read(nullptr, 100, 10), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
    // A length above one packet, next to one below it: a null buffer is refused on both sides of
    // the 512 bytes.
    EXPECT_EQ(s->read(nullptr, 600, 10), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
    EXPECT_EQ(s->read(buf, 0, 10), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
    // A string of size 0 offers no room and counts as a length of 0.
    EXPECT_EQ(s->read(empty, 10), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
    EXPECT_EQ(s->write(nullptr, 5), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
    EXPECT_EQ(s->write(buf, 0), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
    EXPECT_EQ(s->writeAsync(nullptr, 5), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
    EXPECT_EQ(s->writeAsync(buf, 0), VhcStreamLibUsb::STREAMERR_INVALID_ARG);
}

// There is room for one pending asynchronous write. A second one is refused with a code of its
// own, neither queued nor put in place of the first.
TEST_F(VhcStreamLibUsbTest, SecondAsyncWriteWhileTheWorkerReadsIsBusy)
{
    auto s = openOnBox();
    // The worker is held in a read on a silent bus.
    std::atomic<int> readResult{1};
    std::thread reader([&] {
        char buf[512];
        readResult = s->read(buf, sizeof buf, 1000);
    });
    // Gives the read time to start, so that the first write is still pending when the second is
    // tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Static storage keeps both texts valid for as long as a write may be pending.
    static const char first[] = "FIRST\r";
    static const char second[] = "SECOND\r";
    EXPECT_EQ(s->writeAsync(first, 6), 0);
    EXPECT_EQ(s->writeAsync(second, 7), VhcStreamLibUsb::STREAMERR_BUSY_DATA);
    reader.join();
    EXPECT_EQ(readResult, usb::ERROR_TIMEOUT);
    const int flushed = s->flush(0); // 0 when the worker has sent it already
    // 6 is the length of the first text, returned if flush itself had to wait for it. Which of the
    // two happens depends on thread timing, so both pass.
    EXPECT_TRUE(flushed == 0 || flushed == 6) << flushed;
    EXPECT_EQ(s->getError(1), 0);
    // The box's own count settles it: the first text arrived once and the refused one did not
    // arrive at all.
    EXPECT_EQ(box.count("FIRST"), 1);
    EXPECT_EQ(box.count("SECOND"), 0);
}

TEST_F(VhcStreamLibUsbTest, BlockingWriteWaitsForAPendingOne)
{
    auto s = openOnBox();
    // Large enough that the transfer is likely to be still under way when the blocking write
    // begins.
    const std::string big(200000, 'x');
    EXPECT_EQ(s->writeAsync(big.data(), static_cast<unsigned>(big.size())), 0);
    // Returns only its own 18 bytes, not those of the pending write it waited for.
    EXPECT_EQ(s->write("ACK_END 000000001\r", 18), 18);
    // The order of the bytes is the proof: handshake, then the whole large block, then the
    // acknowledgement, with nothing mixed in.
    EXPECT_EQ(usbBox->device().outBytes(), "GET_STS\r" + big + "ACK_END 000000001\r");
}

TEST_F(VhcStreamLibUsbTest, CloseOrStopEndsAPendingReadAtOnce)
{
    // The reads have no time limit: one that waited for anything but the stop or the close never ends.
    // Each is ended once its transfer is under way, within the stop bound of a loaded machine.
    auto s = openOnBox();
    auto& dev = usbBox->device();
    // Waits until the device has seen one more request than before, for at least 10 s (5000 turns
    // of 2 ms) before giving up. The count must be taken before the reading thread starts, or its
    // request could already be included.
    const auto pending = [&dev](std::size_t before) {
        for (int i = 0; i < 5000 && dev.inRequests().size() <= before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return dev.inRequests().size() > before;
    };
    StopRequest stop;
    std::atomic<int> stopped{1};
    std::size_t before = dev.inRequests().size();
    std::thread t([&] {
        // The read takes no stop argument; the scope, made on the reading thread, ties the request
        // to the reads of that thread.
        StopScope scope(stop);
        char buf[512];
        stopped = s->read(buf, sizeof buf, 0);
    });
    EXPECT_TRUE(pending(before));
    long long t0 = steadyMs();
    stop.request();
    t.join();
    EXPECT_LT(steadyMs() - t0, vexil::test::kStopBoundMs);
    EXPECT_EQ(stopped, VhcStream::READ_STOPPED);
    // A stop ends the read but not the stream, which the second half goes on using.
    EXPECT_TRUE(s->isOpen());

    std::atomic<int> closed{1};
    before = dev.inRequests().size();
    // No StopScope on this thread, so only the close can end its read.
    std::thread r([&] {
        char buf[512];
        closed = s->read(buf, sizeof buf, 0);
    });
    EXPECT_TRUE(pending(before));
    t0 = steadyMs();
    s->close();
    r.join();
    EXPECT_LT(steadyMs() - t0, vexil::test::kStopBoundMs);
    EXPECT_EQ(closed, VhcStreamLibUsb::STREAMERR_COND_FAILED);
    char buf[512];
    // Once closed, later calls get the same code as the read that was interrupted.
    EXPECT_EQ(s->read(buf, sizeof buf, 10), VhcStreamLibUsb::STREAMERR_COND_FAILED);
    EXPECT_EQ(s->write("X", 1), VhcStreamLibUsb::STREAMERR_COND_FAILED);
}

// An unplugged box fails every transfer, and the first failure shows the stream closed to its link;
// opened again, the stream finds the box plugged in anew.
TEST_F(VhcStreamLibUsbTest, UnpluggedBoxFailsTransfers)
{
    auto s = openOnBox();
    usbBox->unplug();
    // Unplugging alone changes nothing on the stream; it learns of it from the next transfer.
    EXPECT_TRUE(s->isOpen());
    char buf[512];
    EXPECT_EQ(s->read(buf, sizeof buf, 100), usb::ERROR_NO_DEVICE);
    EXPECT_FALSE(s->isOpen());
    // The stream already counts as closed, yet the code still names the lost device. After a
    // close() by the caller it would be STREAMERR_COND_FAILED.
    EXPECT_EQ(s->write("GET_STS\r", 8), usb::ERROR_NO_DEVICE);
    EXPECT_EQ(VhcStreamLibUsb::errStr(s->getError(1)), "-4: USB_ERROR_NO_DEVICE");

    usbBox = std::make_unique<ControlBoxUsb>(box, *bus);
    ASSERT_EQ(s->open(0), 0);
    EXPECT_TRUE(s->isOpen());
    // The simulated box is the same one behind a new device, so its count goes on: one handshake
    // for the first open and one for this.
    EXPECT_EQ(box.count("GET_STS"), 2);
    EXPECT_EQ(s->write("GET_STS\r", 8), 8);
    EXPECT_GT(s->read(buf, sizeof buf, 1000), 0);
    EXPECT_EQ(std::string(buf, 7), "GET-STS");
}

// The bus of another process behind the USB layer's loop socket behaves as the bus itself: whole
// packets, a short one ending the box's message, the wait's limit, and a box that goes away.
TEST_F(VhcStreamLibUsbTest, TheLoopSocketCarriesABusOfAnotherProcess)
{
    usbBox = std::make_unique<ControlBoxUsb>(box, *bus);
    box.setState(8);
    auto server = std::make_unique<sim::UsbLoopServer>(*bus, file("usb.sock"), 60000);
    server->start();
    // Replaces the backend set by SetUp. The stream now reaches the bus only through the server,
    // while the test still handles the bus directly.
    usb::seam::setBackend(usb::makeLoopBackend(file("usb.sock")));
    auto s = std::make_unique<VhcStreamLibUsb>();
    ASSERT_EQ(s->init(0), 0);
    EXPECT_EQ(s->getAvailableVidPids(), (std::vector<VidPid>{VidPid{0x1E3B, 0x0D95}}));
    ASSERT_EQ(s->open(0), 0);
    EXPECT_EQ(box.count("GET_STS"), 1);

    auto& dev = usbBox->device();
    char buf[1000];
    dev.queueIn(std::string(150, 'a'));
    EXPECT_EQ(s->read(buf, 100, 500), 100);
    EXPECT_EQ(std::string(buf, 100), std::string(100, 'a'));
    dev.queueIn(std::string(700, 'b'));
    EXPECT_EQ(s->read(buf, 1000, 500), 512);
    EXPECT_EQ(s->read(buf, 1000, 500), 188);
    // The content matters as well as the count: none of the 50 'a' bytes left by the short read
    // may turn up here.
    EXPECT_EQ(std::string(buf, 188), std::string(188, 'b'));

    const long long t0 = steadyMs();
    EXPECT_EQ(s->read(buf, 512, 300), usb::ERROR_TIMEOUT);
    EXPECT_GE(steadyMs() - t0, 290);
    // What came after a read gave up is the next read's.
    dev.queueIn("GET-STS 8\r");
    std::string text(32, '\0');
    EXPECT_EQ(s->read(text, 500), 10);
    EXPECT_EQ(text, "GET-STS 8\r");

    usbBox->unplug();
    EXPECT_EQ(s->read(buf, 512, 1000), usb::ERROR_NO_DEVICE);
    s.reset();
    // The simulator's end is the end of every device on its bus.
    usbBox = std::make_unique<ControlBoxUsb>(box, *bus);
    s = std::make_unique<VhcStreamLibUsb>();
    ASSERT_EQ(s->init(0), 0);
    ASSERT_EQ(s->open(0), 0);
    server->stop();
    EXPECT_EQ(s->read(buf, 512, 1000), usb::ERROR_NO_DEVICE);
}

TEST_F(VhcStreamLibUsbTest, ListsIdsAndReportsConfigurations)
{
    bus->plug(0x1E3B, 0x0D94);
    bus->plug(0x1234, 0x5678);
    VhcStreamLibUsb s;
    ASSERT_EQ(s.init(0), 0);
    const auto ids = s.getAvailableVidPids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], VhcStreamLibUsb::getVidPidOld());
    // The product id is in the upper 16 bits and the vendor id in the lower: 0x0D94 and 0x1E3B
    // give 0x0D941E3B.
    EXPECT_EQ(ids[0].packed(), 0x0D941E3Bu);
    EXPECT_EQ(ids[1], (VidPid{0x1234, 0x5678}));
    const std::string all = s.getAllConfigs();
    EXPECT_NE(all.find("=== Device[1] ==================\n"), std::string::npos);
    // The ids are printed in decimal: 0x1E3B is 7739 and 0x0D94 is 3476.
    EXPECT_NE(all.find("VendorID: 7739\nProductID: 3476\n"), std::string::npos);
    EXPECT_NE(all.find("Interface Number: 0 | Number of endpoints: 2\n"), std::string::npos);
    // The address includes the direction bit: 0x80 for IN plus endpoint 1 is 129, while OUT
    // endpoint 2 is plain 2.
    EXPECT_NE(all.find("1 : Endpoint:  IN1 | EP Address: 129 | Max PaketSize: 512\n"), std::string::npos);
    EXPECT_NE(all.find("0 : Endpoint: OUT2 | EP Address: 2 | Max PaketSize: 512\n"), std::string::npos);

    // A failed listing gives an empty list of ids, so only the text of getAllConfigs tells it from
    // a list that worked.
    bus->failList(usb::ERROR_NO_MEM);
    EXPECT_TRUE(s.getAvailableVidPids().empty());
    EXPECT_EQ(s.getAllConfigs(), "Failed to libusb_get_device_list() or 0 devices.");
}

TEST(VhcStreamLibUsbText, ErrorTexts)
{
    // USB layer codes such as -7 and -99 get the USB_ERROR_ prefix, while the stream's own start
    // at -100. -109 and -110 lie among these but have no text, so a code's range does not prove it
    // known.
    const std::pair<int, const char*> cases[] = {
        {0, "0: OK"},
        {-100, "-100: OPEN_NO_DEVICES"},
        {-107, "-107: OPEN_CONNECT_INV_REPLY"},
        {-111, "-111: TIMEOUT_INITIAL"},
        {-117, "-117: INTERNAL_ERROR"},
        {-7, "-7: USB_ERROR_TIMEOUT"},
        {-99, "-99: USB_ERROR_OTHER"},
        {-109, "-109: unknown"},
        {-110, "-110: unknown"},
        {5, "5: unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VhcStreamLibUsb::errStr(c.first), c.second) << c.first;
    EXPECT_EQ(VhcStreamLibUsb::errStr(VhcStreamLibUsb::STREAMERR_BUSY_DATA), "-115: BUSY_DATA");
}

TEST(VhcStreamLibUsbText, PrintableStrings)
{
    EXPECT_EQ(getPrintableString(std::string("A\r")), "A<0D>");
    std::string groups;
    for (int i = 0; i < 20; ++i)
        groups += "<01>";
    // An unprintable byte becomes a group of four characters, so 30 of them would need 120; the
    // first 20 groups fill the limit of 80 exactly.
    EXPECT_EQ(getPrintableString(std::string(30, '\x01')), groups);
    // A group that would pass 80 characters ends the text.
    EXPECT_EQ(getPrintableString(std::string(79, 'x') + "\xff" + "y"), std::string(79, 'x'));
    // A null pointer gives an empty text even when the length says otherwise.
    EXPECT_EQ(getPrintableString(static_cast<const unsigned char*>(nullptr), 4), "");
}

} // namespace
} // namespace vexil::vhc
