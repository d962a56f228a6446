/*
 * Tests the framing of the loop protocol, the USB host on its loop backend and the host on libusb.
 * PLAT_USB_LOOP selects the loop backend and is set only around UsbHost::start, so later tests do
 * not inherit it. In the main loop test a second thread plays the bus over a socket, while the
 * test thread opens, reads and closes a device and pumps until its read completes.
 */
#include "platform/iokit/usbHost.h"
#include "platform/usbloop/usbLoopProtocol.h"

#include "support/PlatTestEnv.h"
#include "support/PumpUntil.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"
#include "support/UsbLoopPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace plat {
namespace {

TEST(UsbLoopProtocol, FramesSplitAtTheirBoundsAndRefuseBadLengths)
{
    using namespace usbloop;
    // The explicit length of 7 is needed because the payload contains a zero byte; without it the
    // string would end after two bytes.
    std::string stream = frame(Attach, 7, std::string("\x25\x05\x00\x10" "SER", 7)) + frame(Ready, 0, "");
    std::string buf = stream.substr(0, 5);
    std::vector<std::pair<Type, uint32_t>> got;
    auto collect = [&](Type t, uint32_t id, std::string) { got.emplace_back(t, id); };
    // True means that nothing was malformed, not that a frame was found. The five bytes stay in
    // buf until the rest arrives.
    EXPECT_TRUE(takeFrames(buf, collect));
    EXPECT_TRUE(got.empty());
    buf += stream.substr(5);
    EXPECT_TRUE(takeFrames(buf, collect));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, Attach);
    EXPECT_EQ(got[0].second, 7u);
    EXPECT_EQ(got[1].first, Ready);
    EXPECT_TRUE(buf.empty());

    std::string bad;
    // The length field alone, one above the limit, must cause the refusal, although only five
    // bytes follow. Waiting for the announced rest would let a peer make the buffer grow.
    putLE(bad, kMaxFrame + 1, 4);
    bad += std::string(5, '\0');
    EXPECT_FALSE(takeFrames(bad, collect));
}

// The switch never goes unnoticed: the log says where the USB host went instead of the system's bus.
TEST(UsbHost, LoopBackendWithoutServerFailsCleanly)
{
    // The capture has to exist before the host starts, or the line logged during start would be
    // missed.
    vexil::test::SysLogCapture log;
    ::setenv("PLAT_USB_LOOP", "/nonexistent/usb.sock", 1);
    std::string error;
    auto host = UsbHost::start({}, [](const std::shared_ptr<UsbDevice>&) {}, [](const std::shared_ptr<UsbDevice>&) {},
                               &error);
    ::unsetenv("PLAT_USB_LOOP");
    EXPECT_EQ(host, nullptr);
    EXPECT_NE(error.find("cannot connect"), std::string::npos);
    EXPECT_TRUE(log.waitFor("PLAT_USB_LOOP=/nonexistent/usb.sock is set", 2000));
}

// The loop host keeps what a simulator sends within bounds: at most kMaxDevices devices, and a read
// gets the answer to its own request, never one that a close left behind.
TEST(UsbHost, LoopHostTakesOnlyWhatItsReadsAskedFor)
{
    using namespace usbloop;
    vexil::test::TempDir dir;
    vexil::test::UsbLoopPeer bus;
    ASSERT_TRUE(bus.listen(dir.file("usb.sock")));
    std::thread server([&] {
        if (!bus.accept(2000))
            return;
        // The number offered must stay above kMaxDevices for the size check to show the cap at
        // work.
        for (uint32_t id = 1; id <= 40; ++id)
            bus.attach(id, 0x0525, 0x1000);
        bus.send(Ready, 0, "");
        vexil::test::UsbLoopPeer::Frame f;
        // Both answers are held back until the second request has arrived, so "old" comes first
        // and belongs to the read that the close gave up.
        if (!bus.next(BulkInRequest, f, 3000) || !bus.next(Close, f, 3000) || !bus.next(BulkInRequest, f, 3000))
            return;
        bus.bulkIn(1, 2, "old");
        bus.bulkIn(1, 2, "new");
        bus.framesWithin(3000); // until the host lets go
    });
    std::vector<std::shared_ptr<UsbDevice>> added;
    ::setenv("PLAT_USB_LOOP", dir.file("usb.sock").c_str(), 1);
    auto host = UsbHost::start({}, [&](const std::shared_ptr<UsbDevice>& d) { added.push_back(d); },
                               [](const std::shared_ptr<UsbDevice>&) {});
    ::unsetenv("PLAT_USB_LOOP");
    ASSERT_NE(host, nullptr);
    // Nothing is pumped before this check, so start must have reported the devices by the time it
    // returns.
    EXPECT_EQ(added.size(), kMaxDevices);
    if (!added.empty()) {
        const std::shared_ptr<UsbDevice> d = added.front();
        // readBulk fills the caller's memory after it has returned, so buffers and counters must
        // outlive the reads. Two buffers keep the answers apart.
        char first[16] = {}, second[16] = {};
        int firstDone = 0;
        size_t secondBytes = 0;
        bool secondDone = false;
        ASSERT_EQ(d->open(), kUsbOk);
        ASSERT_EQ(d->claimFirstInterface(), kUsbOk);
        ASSERT_EQ(d->readBulk(2, first, sizeof first, [&](int, size_t) { ++firstDone; }), kUsbOk);
        d->close();
        ASSERT_EQ(d->open(), kUsbOk);
        ASSERT_EQ(d->claimFirstInterface(), kUsbOk);
        ASSERT_EQ(d->readBulk(2, second, sizeof second,
                              [&](int rc, size_t n) {
                                  secondDone = rc == kUsbOk;
                                  secondBytes = n;
                              }),
                  kUsbOk);
        EXPECT_TRUE(vexil::test::pumpUntil([&] { return secondDone; }, 3000));
        EXPECT_EQ(std::string(second, secondBytes), "new");
        // A read dropped by close never gets its callback, not even with an error.
        EXPECT_EQ(firstDone, 0);
        d->close();
    }
    // Devices go first, then the host, whose end lets the server thread finish. Joining earlier
    // would leave that thread waiting out its 3000 ms.
    added.clear();
    host.reset();
    server.join();
}

TEST(UsbHost, LibusbBackendStartsOrSaysWhyNot)
{
    std::string error;
    int added = 0;
    UsbMatch m;
    m.vendor = 0x0525;
    m.product = 0x1000;
    auto host = UsbHost::start(m, [&](const std::shared_ptr<UsbDevice>&) { ++added; },
                               [](const std::shared_ptr<UsbDevice>&) {}, &error);
    // Either outcome passes, so the test also runs where libusb cannot start, but a failure must
    // come with a reason.
    if (!host) {
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(added, 0); // no scanner on this machine
}

} // namespace
} // namespace plat
