#include "controlbox/fakeUsbBus.h"
#include "controlbox/usbLoopServer.h"
#include "platform/usbloop/usbLoopProtocol.h"

#include "support/TempDir.h"
#include "support/UsbLoopPeer.h"

#include <gtest/gtest.h>

namespace vexil::sim {
namespace {

namespace loop = plat::usbloop;
using test::UsbLoopPeer;

std::string request(unsigned char endpoint, uint32_t bytes)
{
    std::string p(1, static_cast<char>(endpoint));
    loop::putLE(p, bytes, 4);
    return p;
}

// The box's bus served over the loop socket, met by a host that speaks the frames itself.
class UsbLoopServerTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        device = bus.plug(0x1E3B, 0x0D95);
        server = std::make_unique<UsbLoopServer>(bus, file("usb.sock"), 60000);
        server->start();
        UsbLoopPeer::Frame f;
        ASSERT_TRUE(host.connect(file("usb.sock")));
        ASSERT_TRUE(host.next(loop::Ready, f, 2000));
        ASSERT_TRUE(host.send(loop::Open, 1, ""));
    }
    void TearDown() override
    {
        host.close();
        server.reset();
        TempDirTest::TearDown();
    }
    // The payload of the next BulkIn within ms, without its pipe byte; "<none>" when none came.
    std::string answer(int ms)
    {
        UsbLoopPeer::Frame f;
        if (!host.next(loop::BulkIn, f, ms) || f.payload.empty())
            return "<none>";
        return f.payload.substr(1);
    }

    FakeUsbBus bus;
    std::shared_ptr<FakeUsbDevice> device;
    std::unique_ptr<UsbLoopServer> server;
    UsbLoopPeer host;
};

// A device that pauses inside a transfer (whole packets, then the rest 300 ms later) is answered once,
// with the whole transfer.
TEST_F(UsbLoopServerTest, AnswersARequestWithTheWholeTransfer)
{
    device->queueIn(std::string(1024, 'a'));
    device->queueIn(std::string(612, 'b'), 300);
    ASSERT_TRUE(host.send(loop::BulkInRequest, 1, request(0x81, 4096)));
    EXPECT_EQ(answer(2000), std::string(1024, 'a') + std::string(612, 'b'));
    EXPECT_EQ(answer(300), "<none>");
}

// A Close ends the request still out with an empty answer, and the next handle's requests are served.
TEST_F(UsbLoopServerTest, ACloseEndsTheOpenRequestWithAnEmptyAnswer)
{
    ASSERT_TRUE(host.send(loop::BulkInRequest, 1, request(0x81, 4096)));
    ASSERT_TRUE(host.send(loop::Close, 1, ""));
    EXPECT_EQ(answer(1000), "");
    ASSERT_TRUE(host.send(loop::Open, 1, ""));
    ASSERT_TRUE(host.send(loop::BulkInRequest, 1, request(0x81, 512)));
    device->queueIn("GET-STS 8\r");
    EXPECT_EQ(answer(1000), "GET-STS 8\r");
}

} // namespace
} // namespace vexil::sim
