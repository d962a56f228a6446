#include "platform/usb/usbBackend.h"
#include "platform/usb/usbBackendTestSeam.h"

#include <gtest/gtest.h>

namespace vexil::usb {
namespace {

// No USB bus may be present (CI): the real backend either starts or says why not, and never finds
// a control box. A second round starts from the context the first one left.
TEST(UsbBackend, LibusbBackendStartsOrSaysWhyNot)
{
    auto b = makeLibusbBackend();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int rc = b->init();
        if (rc != 0) {
            EXPECT_LT(rc, 0);
            return;
        }
        std::vector<UsbDeviceEntry> list;
        const int n = b->listDevices(list);
        if (n >= 0) {
            EXPECT_EQ(static_cast<size_t>(n), list.size());
            for (const UsbDeviceEntry& e : list) {
                EXPECT_FALSE(e.vendor == 0x1E3B && (e.product == 0x0D95 || e.product == 0x0D94));
                UsbConfigSummary s;
                b->configSummary(e.device, s);
                EXPECT_EQ(s.vendor, e.vendor);
            }
        }
        list.clear();
        b->exit();
        // Without a user the list is refused, not crashed on.
        EXPECT_LT(b->listDevices(list), 0);
    }
}

class NoBus : public UsbBackend {
public:
    int init() override { return 0; }
    void exit() override {}
    int listDevices(std::vector<UsbDeviceEntry>& out) override
    {
        out.clear();
        return ERROR_NO_MEM;
    }
    int open(const std::shared_ptr<UsbDevice>&, std::shared_ptr<UsbHandle>&) override { return ERROR_NO_DEVICE; }
    void close(std::shared_ptr<UsbHandle>& h) override { h.reset(); }
    int claimInterface(UsbHandle&, int) override { return ERROR_NO_DEVICE; }
    int releaseInterface(UsbHandle&, int) override { return ERROR_NO_DEVICE; }
    int bulkTransfer(UsbHandle&, unsigned char, unsigned char*, int, int* t, unsigned) override
    {
        *t = 0;
        return ERROR_NO_DEVICE;
    }
    int configSummary(const std::shared_ptr<UsbDevice>&, UsbConfigSummary&) override { return ERROR_NO_DEVICE; }
};

TEST(UsbBackend, TestSeamReplacesTheProcessBackend)
{
    const auto real = backend();
    ASSERT_TRUE(real);
    auto fake = std::make_shared<NoBus>();
    seam::setBackend(fake);
    EXPECT_EQ(backend(), fake);
    seam::resetBackend();
    EXPECT_EQ(backend(), real);
}

} // namespace
} // namespace vexil::usb
