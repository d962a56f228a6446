// The control-box device as a host finds it through the C interface: configured by this
// workstation's line of "DallowEthernetConfig.txt" or by a box on USB (the fake bus).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxUsb.h"
#include "controlbox/fakeUsbBus.h"
#include "core/Vexil.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "support/DataRoot.h"
#include "vhc/vhcSleepTestSeam.h"

namespace {

using vexil::test::writeFile;

// Swaps the USB backend for the fake bus before each test and shortens the library's sleeps and
// demo steps, so no test touches real hardware unless it resets the backend itself. These seams
// are process-wide, so TearDown undoes each one; otherwise the next test would inherit them.
class VhcHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        vexil::vhc::seam::setTimeScale(0.01);
        vexil::vhdev::seam::setDemoStepMs(1);
        bus = std::make_shared<vexil::sim::FakeUsbBus>();
        vexil::usb::seam::setBackend(bus);
    }
    void TearDown() override
    {
        DataRootTest::TearDown();
        usbBox.reset();
        vexil::usb::seam::resetBackend();
        vexil::vhc::seam::resetTimeScale();
        vexil::vhdev::seam::resetDemoStepMs();
        vexil::CVhDevice::InitStatic();
        // Checked after every test, including those that never plug the box in: errors the
        // simulator collected along the way fail the test even if its own expectations passed.
        EXPECT_EQ(box.errors(), "");
    }

    // Inquiry without demos; the first device's description.
    short inquire(std::string& name, std::vector<short>& values)
    {
        // A failure here returns before name and values are written, so the caller's arguments
        // then keep their old contents.
        short rc = VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rc != VEXIL_OK)
            return rc;
        char text[32] = {};
        // Each start value differs from what the first test expects (3, 0, 0, 1, 1). With hw and
        // sw at -1, for example, the expected zeros must have been written by the call.
        short type = 0, hw = -1, sw = -1, maxMode = 0, maxProg = 0;
        rc = VEXIL_inquire_devices(1, text, &type, &hw, &sw, &maxMode, &maxProg);
        name = text;
        values = {type, hw, sw, maxMode, maxProg};
        return rc;
    }

    std::shared_ptr<vexil::sim::FakeUsbBus> bus;
    vexil::sim::ControlBoxSim box;
    // Declared after box and bus, from which it is built, so it would be destroyed before them
    // even without the reset in TearDown.
    std::unique_ptr<vexil::sim::ControlBoxUsb> usbBox;
};

// The fake bus stays empty here, so the device can only come from the file. Type 3 with hardware
// and software version 0 is what it reports before any box has answered.
TEST_F(VhcHost, WorkstationLineConfiguresTheDevice)
{
    // The first entry belongs to another host and has to be skipped: the log line expected below
    // shows the localhost entry as the one taken.
    writeFile(R + "/Config/DallowEthernetConfig.txt", "elsewhere=10.0.0.1/x\nlocalhost=127.0.0.9/pw\n");
    ASSERT_EQ(initialize(), VEXIL_OK);
    std::string name;
    std::vector<short> values;
    ASSERT_EQ(inquire(name, values), VEXIL_OK);
    EXPECT_EQ(name, "Varnholt VHC");
    EXPECT_EQ(values, (std::vector<short>{3, 0, 0, 1, 1}));
    // Index 2 must be absent, which proves that the two lines of the file made one device and not
    // two.
    EXPECT_EQ(VEXIL_inquire_devices(2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_DEV_NOT_PRESENT);
    const std::string log = logText();
    EXPECT_NE(log.find("Device Dallow configured"), std::string::npos);
    // The password never reaches the log.
    EXPECT_NE(log.find("Dallow configuration: localhost = 127.0.0.9/(not shown)"), std::string::npos);
    EXPECT_EQ(log.find("/pw"), std::string::npos);

    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    EXPECT_NE(logText().find("Device VHC selected"), std::string::npos);
    // The test never unselects the device itself, so the "unselected" line read afterwards has to
    // come from the exit.
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_NE(logText().find("Device VHC unselected"), std::string::npos);
}

TEST_F(VhcHost, BoxOnUsbConfiguresTheDeviceWithoutALine)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    std::string name;
    std::vector<short> values;
    // Neither a line nor a box: nothing configured.
    EXPECT_EQ(inquire(name, values), VEXIL_DEV_NOT_PRESENT);
    EXPECT_NE(logText().find("Dallow ethernet was not configured with VexilConfig"), std::string::npos);

    // The box joins the bus after an inquiry that found nothing, without a new initialise. The
    // second inquiry must therefore probe the bus again and not reuse the first result.
    usbBox = std::make_unique<vexil::sim::ControlBoxUsb>(box, *bus);
    ASSERT_EQ(inquire(name, values), VEXIL_OK);
    EXPECT_EQ(name, "Varnholt VHC");
    EXPECT_NE(logText().find("Dallow control box >= 2.6.3 found."), std::string::npos);
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    // The probe's link is the device's: unselecting closes its session.
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_EQ(box.count("CLS_SES"), 1);
}

TEST_F(VhcHost, IntraoralSampleServesAsTheBoxsDemoToo)
{
    imgt::ImageT2<unsigned short> img(40, 30);
    // The ramp peaks at 39 * 50 + 29 = 1979, which fits the 12 bits the image inquiry reports
    // below.
    for (unsigned long y = 0; y < 30; ++y)
        for (unsigned long x = 0; x < 40; ++x)
            img.at(x, y) = static_cast<unsigned short>(x * 50 + y);
    ASSERT_EQ(imgt::io::saveImg(img, R + "/Samples/db_image_intra0.tif"), imgt::io::Ok);
    ASSERT_EQ(initialize(), VEXIL_OK);
    // Index 0 runs the inquiry itself, demos included, and accepts null for every output. Indexes
    // from 1 then read the descriptions of what it found.
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_NE(logText().find("VHC demo image found."), std::string::npos);
    // The Ethernet box's demo comes first, the control box's second.
    char text[32] = {};
    short type = 0;
    ASSERT_EQ(VEXIL_inquire_devices(2, text, &type, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_STREQ(text, "Varnholt VHC");
    ASSERT_EQ(VEXIL_select_device(2), VEXIL_OK);
    short w = 0, h = 0, v = 0, hz = 0, bits = 0, scan = 0;
    ASSERT_EQ(VEXIL_inquire_image(0, 0, 0, &w, &h, &v, &hz, &bits, &scan), VEXIL_OK);
    // Width and height, 40 and 30, are those of the sample saved above, which shows that the demo
    // takes its size from the file.
    EXPECT_EQ(std::vector<short>({w, h, v, hz, bits, scan}), (std::vector<short>{40, 30, 15, 15, 12, 1}));
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    short progress = 0;
    short rc = VEXIL_GRAB_BUSY;
    // The limit counts calls, not time, as nothing sleeps between them. Any status other than busy
    // ends the loop, an error too, so rc is checked afterwards; a demo still busy after 25 calls
    // fails there.
    for (int i = 0; i < 25 && rc == VEXIL_GRAB_BUSY; ++i)
        rc = VEXIL_get_device_status(&progress);
    EXPECT_EQ(rc, VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    std::vector<unsigned short> pixels(40 * 30);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(pixels.data()), 16, 1, 0, 0, 40, 30), VEXIL_OK);
}

// The device inquiry probes the USB slots through libusb itself, which runs an event thread of its own:
// the library's exit ends it, and the next initialise starts afresh.
TEST_F(VhcHost, NoThreadOfTheLibraryOutlivesExit)
{
    // Drops the fake bus that SetUp installed; with it in place libusb would not be used and there
    // would be no event thread to look for.
    vexil::usb::seam::resetBackend();
    // Linux lists one directory per thread of the process under this path, so the number of
    // entries is the number of live threads.
    auto threads = [] {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            (void)e;
            ++n;
        }
        return n;
    };
    // Taken before the first initialise, so threads the test process already has are not held
    // against the library.
    const std::size_t own = threads();
    // The second round shows that initialise works again after an exit, and its count is held to
    // the same baseline, so a thread added per round cannot hide.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(initialize(), VEXIL_OK);
        ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
        EXPECT_NE(logText().find("Dallow ethernet was not configured with VexilConfig"), std::string::npos);
        ASSERT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_EQ(threads(), own);
    }
}

} // namespace
