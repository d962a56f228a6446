#include "platform/usb/usbBackend.h"
#include "platform/usbloop/usbLoopProtocol.h"

#include "support/TempDir.h"
#include "support/UsbLoopPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vexil::usb {
namespace {

namespace loop = plat::usbloop;
using test::UsbLoopPeer;

long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The USB layer's loop backend against a bus scripted frame by frame on the socket's other side.
class UsbLoopBackend : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_TRUE(m_bus.listen(file("usb.sock")));
        backend = makeLoopBackend(file("usb.sock"));
    }
    void TearDown() override
    {
        handle.reset();
        device.reset();
        if (initDone)
            backend->exit();
        backend.reset();
        if (m_thread.joinable())
            m_thread.join();
        TempDirTest::TearDown();
    }

    // The bus: accepts the backend, announces one control box (id 1), sends early (before the ready
    // mark, so before any request of the backend), then plays script.
    void bus(std::function<void(UsbLoopPeer&)> script, const std::string& early = "")
    {
        m_thread = std::thread([this, script, early] {
            if (!m_bus.accept(2000) || !m_bus.attach(1, 0x1E3B, 0x0D95) || !m_bus.sendRaw(early) ||
                !m_bus.send(loop::Ready, 0, ""))
                return;
            script(m_bus);
        });
    }
    // Connects and opens the box.
    void openBox()
    {
        ASSERT_EQ(backend->init(), 0);
        initDone = true;
        std::vector<UsbDeviceEntry> list;
        ASSERT_EQ(backend->listDevices(list), 1);
        device = list[0].device;
        ASSERT_EQ(backend->open(device, handle), 0);
    }
    int read(std::string& out, int length, unsigned timeoutMs)
    {
        out.assign(static_cast<std::size_t>(length), '\0');
        int got = -1;
        const int rc = backend->bulkTransfer(*handle, 0x81, reinterpret_cast<unsigned char*>(&out[0]), length, &got,
                                             timeoutMs);
        out.resize(static_cast<std::size_t>(std::max(got, 0)));
        return rc;
    }

    std::shared_ptr<UsbBackend> backend;
    std::shared_ptr<UsbDevice> device;
    std::shared_ptr<UsbHandle> handle;
    bool initDone = false;

private:
    UsbLoopPeer m_bus;
    std::thread m_thread;
};

// A transfer is the one answer to its request: at once when it ends on a packet boundary, nothing that
// no transfer asked for, nothing beyond the bytes asked.
TEST_F(UsbLoopBackend, ATransferIsTheAnswerToItsRequest)
{
    bus(
        [](UsbLoopPeer& b) {
            UsbLoopPeer::Frame f;
            if (!b.next(loop::BulkInRequest, f, 2000))
                return;
            b.bulkIn(1, 0x81, std::string(1024, 'a'));
            if (!b.next(loop::BulkInRequest, f, 2000))
                return;
            b.bulkIn(1, 0x81, std::string(300, 'b')); // 100 were asked for
            b.framesWithin(3000);
        },
        loop::frame(loop::BulkIn, 1, "\x81unasked"));
    openBox();
    std::string got;
    const long long t0 = nowMs();
    EXPECT_EQ(read(got, 4096, 2000), SUCCESS);
    EXPECT_EQ(got, std::string(1024, 'a'));
    EXPECT_LT(nowMs() - t0, 1000);
    EXPECT_EQ(read(got, 100, 2000), SUCCESS);
    EXPECT_EQ(got, std::string(100, 'b'));
    EXPECT_EQ(read(got, 100, 300), ERROR_TIMEOUT);
    EXPECT_EQ(got, "");
}

// A transfer whose wait ended before its answer leaves its request out; a handle closed meanwhile
// drops that answer, and the next handle's transfer gets its own.
TEST_F(UsbLoopBackend, AClosedHandlesAnswerIsNoLaterTransfers)
{
    bus([](UsbLoopPeer& b) {
        UsbLoopPeer::Frame f;
        if (!b.next(loop::BulkInRequest, f, 2000) || !b.next(loop::Close, f, 2000) ||
            !b.next(loop::BulkInRequest, f, 2000))
            return;
        b.bulkIn(1, 0x81, "old");
        b.bulkIn(1, 0x81, "new");
        b.framesWithin(3000);
    });
    openBox();
    std::string got;
    EXPECT_EQ(read(got, 512, 200), ERROR_TIMEOUT);
    backend->close(handle);
    ASSERT_EQ(backend->open(device, handle), 0);
    EXPECT_EQ(read(got, 512, 2000), SUCCESS);
    EXPECT_EQ(got, "new");
}

// What a bus announces is kept within bounds: a list of at most kMaxDevices devices, departures of
// devices it never announced forgotten, and a frame longer than any answer ends the link at once
// rather than being waited for.
TEST_F(UsbLoopBackend, WhatABusSendsIsKeptWithinBounds)
{
    bus([](UsbLoopPeer& b) {
        for (uint32_t id = 2; id < 1000; ++id)
            b.attach(id, 0x1E3B, 0x0D95);
        for (uint32_t id = 1000; id < 3000; ++id)
            b.send(loop::Detach, id, "");
        UsbLoopPeer::Frame f;
        if (!b.next(loop::BulkInRequest, f, 2000))
            return;
        std::string header;
        loop::putLE(header, loop::kMaxInFrame + 1, 4);
        header += static_cast<char>(loop::BulkIn);
        loop::putLE(header, 1, 4);
        b.sendRaw(header + std::string(1000, 'x'));
        b.framesWithin(5000); // until the backend lets go
    });
    ASSERT_EQ(backend->init(), 0);
    initDone = true;
    std::vector<UsbDeviceEntry> list;
    // The announcements may still be coming in after the ready mark.
    for (int i = 0; i < 50 && backend->listDevices(list) < static_cast<int>(loop::kMaxDevices); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(backend->listDevices(list), static_cast<int>(loop::kMaxDevices));
    ASSERT_EQ(backend->open(list[0].device, handle), 0);
    std::string got;
    const long long t0 = nowMs();
    EXPECT_EQ(read(got, 512, 3000), ERROR_NO_DEVICE);
    EXPECT_LT(nowMs() - t0, 1000);
}

} // namespace
} // namespace vexil::usb
