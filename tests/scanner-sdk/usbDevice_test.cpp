/*
 * Runs TUSBDevice against a simulated scanner reached through a socket file, covering the
 * greeting, the choice of device, unplugging and plugging in again. A test starts the simulator,
 * creates the device with make() and calls DoOpen. What the device receives is collected in the
 * fake link as units, and what it sends is collected in the simulator. Transfers finish while
 * events are pumped, so the tests wait for a count before they read either side.
 */
#include "scanner-sdk/usbDevice.h"

#include "fakeScannerLink.h"
#include "sim/scanner/scannerSim.h"
#include "support/PumpUntil.h"
#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using sim::ScannerSim;
using vexil::test::FakeScannerLink;
using vexil::test::SysLogCapture;
using vexil::test::pumpUntil;

class UsbDeviceTest : public vexil::test::TempDirTest {
protected:
    void SetUp() override
    {
        // The base class goes first because file() needs its temp folder.
        TempDirTest::SetUp();
        ::setenv("PLAT_USB_LOOP", file("usb.sock").c_str(), 1);
    }
    void TearDown() override
    {
        // The device goes first, while the socket folder and the link it points to still exist.
        usb.reset();
        ::unsetenv("PLAT_USB_LOOP");
        TempDirTest::TearDown();
    }
    // Kept out of SetUp so that a test can arrange the simulator's devices before the TUSBDevice
    // exists.
    void make() { usb = std::make_unique<TUSBDevice>(&link); }

    ScannerSim sim;
    FakeScannerLink link;
    std::unique_ptr<TUSBDevice> usb;
};

TEST_F(UsbDeviceTest, OpenGreetsTheScannerAndParsesItsReply)
{
    ASSERT_TRUE(sim.startUsb(file("usb.sock")));
    make();
    vexil::test::ScannerMsgRecorder msgs;
    ASSERT_TRUE(usb->DoOpen());
    EXPECT_TRUE(usb->IsActive());
    EXPECT_EQ(link.type, ctUSB);
    EXPECT_EQ(link.parserResets, 1);
    EXPECT_EQ(usb->fGetStatus(), ssWaiting);
    ASSERT_EQ(msgs.all().size(), 1u);
    EXPECT_EQ(msgs.all()[0], (std::pair<std::string, int64_t>{"ScannerStatus", 2}));

    ASSERT_TRUE(pumpUntil([&] { return link.unitCount() >= 1; }, 3000));
    EXPECT_EQ(GetInt32(link.units[0].data(), 0), TAG_SoF);
    ASSERT_TRUE(sim.waitFor(ScannerSim::USB, TAG_SwS, 1, 2000));
    const auto got = sim.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].tag, TAG_SoF);
    EXPECT_EQ(GetInt32(got[0].bytes.data(), 2), 0); // the greeting
    EXPECT_EQ(got[1].tag, TAG_SwS);
    EXPECT_EQ(std::string(got[1].bytes.data() + 356, 4), "P123");

    // Reads keep going: a state change arrives as the next unit.
    sim.sendState(3);
    ASSERT_TRUE(pumpUntil([&] { return link.unitCount() >= 2; }, 3000));
    EXPECT_EQ(GetAt<int32_t>(link.units[1].data(), 472), 3);

    // Already greeted: no new status, no new notification.
    usb->fSetStatus(ssConnected);
    SysLogCapture log;
    // Counted after fSetStatus, so a message posted by that call is not blamed on DoOpen.
    const size_t before = msgs.all().size();
    EXPECT_TRUE(usb->DoOpen());
    EXPECT_TRUE(log.contains("alread greeting in USB"));
    EXPECT_EQ(msgs.all().size(), before);

    // Status 0 tells the scanner first that the workstation leaves.
    usb->fSetStatus(ssNone);
    // The count is 2 because the greeting already used the same tag; the leave message differs by
    // its length of 512 and its kind.
    ASSERT_TRUE(sim.waitFor(ScannerSim::USB, TAG_SoF, 2, 2000));
    const auto last = sim.received().back();
    EXPECT_EQ(GetInt32(last.bytes.data(), 126), KIND_LEAVE);
    EXPECT_EQ(GetInt32(last.bytes.data(), 2), 512);
    EXPECT_EQ(msgs.all().size(), before);
}

TEST_F(UsbDeviceTest, OtherDevicesAreSkipped)
{
    ASSERT_TRUE(sim.startUsb(file("usb.sock"), false));
    // Each device matches the scanner only in part. This one has its vendor and product but
    // another identifying string, the next has its string but product 0x2000. Only the second is
    // reported, in decimal: 0x0525 is 1317 and 0x2000 is 8192.
    sim.attachUsb(0x0525, 0x1000, "000000000999", false);
    sim.attachUsb(0x0525, 0x2000, "00000000051B", false);
    make();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(usb->DoOpen());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // kept free for the host's lines
    EXPECT_EQ(out, "Found unwanted device (vendor = 1317, product = 8192)\n");
    EXPECT_FALSE(usb->IsActive());
    EXPECT_EQ(sim.count(ScannerSim::USB, TAG_SoF), 0);
}

TEST_F(UsbDeviceTest, RemovalOfAnotherDeviceKeepsTheScanner)
{
    ASSERT_TRUE(sim.startUsb(file("usb.sock")));
    const uint32_t other = sim.attachUsb(0x0525, 0x1000, "000000000999", false);
    make();
    ASSERT_TRUE(usb->DoOpen());
    sim.detachUsb(other);
    // The condition is never true, so this just pumps events for 150 ms to let the removal arrive.
    pumpUntil([] { return false; }, 150);
    EXPECT_TRUE(usb->IsOpen());
    EXPECT_TRUE(link.statuses.empty());

    SysLogCapture log;
    const size_t units = link.unitCount();
    sim.detachUsb(sim.scannerUsbId());
    ASSERT_TRUE(pumpUntil([&] { return !link.statuses.empty(); }, 2000));
    EXPECT_EQ(link.unitCount(), units); // the aborted read is not parsed
    EXPECT_EQ(link.statuses.back(), ssDisconnected);
    EXPECT_FALSE(usb->IsOpen());
    EXPECT_FALSE(usb->IsActive());
    EXPECT_TRUE(log.contains("USB Disconnected"));

    // Plugged in again: the next open finds it and greets anew.
    sim.attachUsb(0x0525, 0x1000, "00000000051B", true);
    // DoOpen does not greet again while the status is connected, as the first test shows, so the
    // status is set back before reopening.
    usb->fSetStatus(ssDisconnected);
    ASSERT_TRUE(usb->DoOpen());
    EXPECT_TRUE(sim.waitFor(ScannerSim::USB, TAG_SwS, 2, 2000));
}

} // namespace
