#include "platform/iokit/usbHost.h"
#include "platform/iokit/usbLoopProtocol.h"

#include "support/PlatTestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace plat {
namespace {

TEST(UsbLoopProtocol, FramesSplitAtTheirBoundsAndRefuseBadLengths)
{
    using namespace usbloop;
    std::string stream = frame(Attach, 7, std::string("\x25\x05\x00\x10" "SER", 7)) + frame(Ready, 0, "");
    std::string buf = stream.substr(0, 5);
    std::vector<std::pair<Type, uint32_t>> got;
    auto collect = [&](Type t, uint32_t id, std::string) { got.emplace_back(t, id); };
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
    putLE(bad, kMaxFrame + 1, 4);
    bad += std::string(5, '\0');
    EXPECT_FALSE(takeFrames(bad, collect));
}

TEST(UsbHost, LoopBackendWithoutServerFailsCleanly)
{
    ::setenv("PLAT_USB_LOOP", "/nonexistent/usb.sock", 1);
    std::string error;
    auto host = UsbHost::start({}, [](const std::shared_ptr<UsbDevice>&) {}, [](const std::shared_ptr<UsbDevice>&) {},
                               &error);
    ::unsetenv("PLAT_USB_LOOP");
    EXPECT_EQ(host, nullptr);
    EXPECT_NE(error.find("cannot connect"), std::string::npos);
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
    if (!host) {
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(added, 0); // no scanner on this machine
}

} // namespace
} // namespace plat
