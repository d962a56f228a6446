// Intraoral captures through the C interface with the older control-box device ([DALLOW]
// OrigUsbEnable) against the simulated box: over its socket link, and over XML-RPC.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "controlbox/controlBoxUsb.h"
#include "controlbox/controlBoxXmlRpc.h"
#include "controlbox/fakeUsbBus.h"
#include "core/Vexil.h"
#include "legacy/vhdev/VhDev.h"
#include "platform/usb/serialModemFinder.h"
#include "platform/usb/serialModemFinderTestSeam.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "support/DataRoot.h"
#include "vhc/VhVhcTestSeam.h"
#include "vhc/VhcCommXMLRPCTestSeam.h"
#include "vhc/orig/OrigVhVhcTestSeam.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"
#include "vhc/vhcSleepTestSeam.h"

namespace {

using vexil::sim::ControlBoxSim;
using vexil::sim::ControlBoxTcp;
using vexil::sim::ControlBoxUsb;
using vexil::sim::ControlBoxXmlRpc;
using vexil::sim::FakeUsbBus;
using vexil::test::writeFile;
using Clock = std::chrono::steady_clock;
using U16 = std::uint16_t;

// Width and height differ so that swapped rows and columns matter. The literals 160 and 120 in the
// box's metadata and in the calibration files repeat these values and must change with them.
constexpr int W = 160;
constexpr int H = 120;
// Serves both as the level of the dark file and as the offset under the exposed ramp, so the two
// agree.
constexpr U16 kDark = 100;

// Serialises px as 16-bit values, low byte first, 160 * 120 * 2 = 38400 bytes in all. The second
// pixel sent is (0, 1) when byColumns is set and (1, 0) otherwise; px takes x first in both cases.
std::string pixels(bool byColumns, const std::function<U16(int, int)>& px)
{
    std::string s;
    const int outer = byColumns ? W : H;
    const int inner = byColumns ? H : W;
    for (int o = 0; o < outer; ++o)
        for (int i = 0; i < inner; ++i) {
            const U16 v = byColumns ? px(o, i) : px(i, o);
            s += static_cast<char>(v & 0xFF);
            s += static_cast<char>(v >> 8);
        }
    return s;
}

// Repeats one 16-bit word n times, low byte first: 400 is 0x0190 and becomes the bytes 0x90, 0x01.
std::string littleEndian(std::size_t n, U16 w)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += static_cast<char>(w & 0xFF);
        s += static_cast<char>(w >> 8);
    }
    return s;
}

// Counts without overlap, since the search resumes behind each hit: "aa" occurs once in "aaa". The
// text searched for must not be empty, or the position would never advance.
int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Offers the one simulated box over three links: socket, USB and XML-RPC. A test plugs in those it
// needs before selectBox, which initialises the library and searches for the device. The ports and
// capture statics are process-wide and are put back in TearDown.
class VhcOrigHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        ::setenv("NO_PROXY", "*", 1);
        vexil::vhc::seam::setTimeScale(0.01);
        // Both sets of statics are cleared here as well as in TearDown, so a capture starts from
        // the same state whatever ran earlier in the process.
        vexil::vhc::seam::resetCaptureStatics();
        vexil::vhc::orig::seam::resetStatics();
        bus = std::make_shared<FakeUsbBus>();
        vexil::usb::seam::setBackend(bus);
        vexil::usb::seam::setSerialModemFinder(std::make_shared<vexil::usb::SerialModemFinder>(
            std::vector<std::string>{}, vexil::usb::SerialModemFinder::Rule::USBMODEM));
        std::filesystem::create_directories(R + "/Calib");
        std::filesystem::create_directories(R + "/Images");
        // The size given here, the one in the metadata on the next line and the length of the
        // bytes built by pixels() must agree.
        box.setSensorParams('1', W, H, "SN:ABCDEF 00000002 00026402");
        box.setMetaCal("[DATA];:gainMean=400;:raw_width=160;:raw_height=120;:");
        // Writes the default settings. A test that needs another key calls setIni again before the
        // library is initialised.
        setIni("");
    }
    void TearDown() override
    {
        DataRootTest::TearDown();
        // The links were built on box, so they are taken down before its errors are read at the
        // end; nothing can then add to them.
        tcp.reset();
        usbBox.reset();
        rpc.reset();
        vexil::vhc::seam::resetXmlRpcPort();
        vexil::vhc::seam::resetXmlRpcDataPort();
        vexil::usb::seam::resetBackend();
        vexil::usb::seam::resetSerialModemFinder();
        vexil::vhc::seam::resetTimeScale();
        vexil::vhc::orig::seam::setSocketPort(0);
        vexil::vhc::seam::resetCaptureStatics();
        vexil::vhc::orig::seam::resetStatics();
        vexil::CVhDevice::InitStatic();
        EXPECT_EQ(box.errors(), "");
    }

    void setIni(const std::string& dallow)
    {
        // The HD and non-HD thresholds differ, so the numbers in a SET_PAR command tell which
        // group was read. The extra text lands at the end of the [DALLOW] section, so its keys
        // belong to that section; each needs its own line end.
        writeIni("[DALLOW]\nOrigUsbEnable = 1\nDEzBinning = 0\nDEzUseMedian = 0\nDataRxTimeout = 2000\n"
                 "AutoExpThresholdS0 = 50\nAutoExpThresholdS1 = 51\nAutoExpThresholdS2 = 52\n"
                 "HdAutoExpThresholdS0 = 70\nHdAutoExpThresholdS1 = 71\nHdAutoExpThresholdS2 = 72\n" +
                 dallow);
    }
    void configLine() { writeFile(R + "/Config/DallowEthernetConfig.txt", "localhost=127.0.0.1/pw\n"); }
    void plugTcp()
    {
        configLine();
        tcp = std::make_unique<ControlBoxTcp>(box);
        tcp->start();
        // The port is read only after start, and has to reach the library before selectBox, whose
        // device would otherwise look for the box on another port.
        vexil::vhc::orig::seam::setSocketPort(tcp->port());
    }
    void writeCalibration()
    {
        const std::string stem = R + "/Calib/137412";
        const std::size_t n = static_cast<std::size_t>(W) * H;
        writeFile(stem + "meta.cal", "[DATA]\ngainMean=400\nraw_width=160\nraw_height=120\n");
        // Every value equals the gainMean of the metadata and every dark value equals kDark, so
        // the calibration treats all pixels alike and leaves the ramp's shape alone.
        writeFile(stem + ".cal", littleEndian(n, 400));
        writeFile(stem + ".dark", littleEndian(n, kDark));
    }
    short selectBox()
    {
        // Turns any failure of initialise into -1. After that the first code that is not VEXIL_OK
        // comes back, so VEXIL_OK means that all three steps passed.
        if (initialize() != VEXIL_OK)
            return -1;
        const short rc = VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(1);
    }
    // Polls at least once and returns the last status, wanted or not, so the caller has to compare
    // it. Another code, even an error, does not end the wait early: a capture that failed is
    // reported only when the time is up.
    short waitStatus(short want, int ms = 10000)
    {
        const auto t0 = Clock::now();
        short rc = 0;
        do {
            short p = 0;
            rc = VEXIL_get_device_status(&p);
            if (rc == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (Clock::now() - t0 < std::chrono::milliseconds(ms));
        return rc;
    }
    void expose(bool byColumns)
    {
        // The image has to be in place before fire(). The ramp runs from 300 at the origin to 100
        // + 200 + 10 * 159 + 8 * 119 = 2842 in the far corner, so it stays clear of the 12-bit
        // limit of 4095.
        box.setImageBytes(pixels(byColumns, [](int x, int y) { return static_cast<U16>(kDark + 200 + 10 * x + 8 * y); }));
        box.fire();
    }

    ControlBoxSim box;
    std::shared_ptr<FakeUsbBus> bus;
    std::unique_ptr<ControlBoxTcp> tcp;
    std::unique_ptr<ControlBoxUsb> usbBox;
    std::unique_ptr<ControlBoxXmlRpc> rpc;
};

// An HD sensor whose version raises the thresholds: the poll thread sends the HD settings once it
// knows the version, writes the newer register set, and the capture over the older socket link ends
// with a calibrated image.
TEST_F(VhcOrigHost, CaptureOverTheSocketSendsTheSettingsForTheReportedVersion)
{
    writeCalibration();
    // The version is hexadecimal: EB is 235, as the log line checked below prints it.
    box.setFpgaVersion("EB");
    plugTcp();
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
    // Sent only after the status has turned busy, when the capture is waiting for an exposure. The
    // bytes go column by column here.
    expose(true);
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK) << logText();
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK) << logText();

    const std::vector<std::string> params = box.argsOf("SET_PAR");
    ASSERT_GE(params.size(), 2u);
    // The ini's HD thresholds 70, 71 and 72, each raised by 20. The very first command must
    // already carry the raised values, so nothing is sent with the plain ones before.
    EXPECT_EQ(params[0], "90 91 92 500 100000 0");
    EXPECT_EQ(params[1], "90 91 92 500 100000 0");
    const std::string log = logText();
    EXPECT_NE(log.find("VhcComm with a socket protocol found, 127.0.0.1."), std::string::npos);
    EXPECT_NE(log.find("VHC: FPGA version: EB (= 235)."), std::string::npos);
    EXPECT_NE(log.find("VHC: Sensor config: Autoexp enabled: 1, thresholds S0,S1,S2: 90, 91, 92"), std::string::npos);
    EXPECT_NE(log.find("VHC: FPGA version EB detected -> Increased autoexp thresholds by 20."), std::string::npos);
    EXPECT_EQ(occurrences(log, "Write register..."), 0);
    EXPECT_EQ(box.count("BLK_DAT"), 1);
    // Filled with 65535, which is above the 4095 allowed below, so a pixel that the call leaves
    // unwritten fails the check.
    std::vector<U16> out(static_cast<std::size_t>(W) * H, 0xFFFF);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, W, H), VEXIL_OK);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](U16 p) { return p <= 4095; }));
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// Without a readable version initSensor sends the built-in settings as they are: auto exposure off,
// so the capture takes a dark frame; the non-HD keys of the ini are not read.
TEST_F(VhcOrigHost, UnreadableVersionSendsTheBuiltInSettings)
{
    writeCalibration();
    box.setFpgaVersion("12");
    // The queued reply stands in for the box's own answer to one version query; the version set on
    // the line before is what the box reports otherwise.
    box.pushReply("FPG_VRS", ControlBoxSim::Reply::raw("FPG-XXX"));
    plugTcp();
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // Read without any wait, so the settings must have gone out before VEXIL_init_grabbing
    // returned.
    const std::vector<std::string> params = box.argsOf("SET_PAR");
    ASSERT_FALSE(params.empty());
    EXPECT_EQ(params[0], "0 0 0 0 0 1");
    const std::string log = logText();
    EXPECT_NE(log.find("VHC: capture dark image: 1.    ("), std::string::npos) << log;
    EXPECT_EQ(log.find("VHC: capture dark image: 1. params"), std::string::npos);
    EXPECT_NE(log.find("DALLOW ERROR:FPG_VRS acknowledge error: FPG-XXX"), std::string::npos);
    // No finish comes first: the exit has to cope with a capture that may still be running.
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// A box that refuses the settings sent after the FPGA query: the capture restarts as after a failed
// query, and the next pass goes on.
TEST_F(VhcOrigHost, RefusedSettingsRestartTheCapture)
{
    writeCalibration();
    box.setFpgaVersion("50");
    // Replies are used in the order queued. The first accepts the settings sent by
    // VEXIL_init_grabbing, so that call succeeds; the second refuses those that follow the FPGA
    // query.
    box.pushReply("SET_PAR", ControlBoxSim::Reply::raw("SET-PAR OK"));
    box.pushReply("SET_PAR", ControlBoxSim::Reply::raw("SET-PAR NO"));
    plugTcp();
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    const auto t0 = Clock::now();
    // Waiting for the restart first makes sure that the busy status awaited next belongs to the
    // pass after it. A timeout only ends the loop; the log expectations below then report it.
    while (occurrences(logText(), "VHC: Restart...") == 0 && Clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
    const std::string log = logText();
    EXPECT_NE(log.find("DALLOW ERROR:SET_PAR acknowledge error: SET-PAR NO"), std::string::npos);
    EXPECT_NE(log.find("Failed to set params."), std::string::npos);
    EXPECT_NE(log.find("VHC: Restart..."), std::string::npos);
    // One accepted, one refused, and at least one more from the restarted pass.
    EXPECT_GE(box.argsOf("SET_PAR").size(), 3u);
    // Nothing was exposed, so finishing a capture that still waits ends it as cancelled.
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_GRAB_CANCELLED);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// A transfer cut on the data channel of an XML-RPC box ends with 32; the link search went past the
// socket, whose greeting named an XML-RPC box.
TEST_F(VhcOrigHost, BrokenTransferEndsWith32)
{
    setIni("UseXMLRPC = 1\n");
    writeCalibration();
    box.setFpgaVersion("50");
    plugTcp();
    // The socket still answers, but its greeting sends the search on to the next protocol. It has
    // to be set before selectBox starts that search.
    tcp->setGreeting(ControlBoxTcp::Greeting::XMLRPC);
    rpc = std::make_unique<ControlBoxXmlRpc>(box);
    rpc->start();
    // Commands and image data use separate ports, and both must be known before the device
    // connects.
    vexil::vhc::seam::setXmlRpcPort(rpc->httpPort());
    vexil::vhc::seam::setXmlRpcDataPort(rpc->dataPort());
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // SetUp reset the statics, so this value was set during this test's own link search.
    EXPECT_EQ(vexil::vhc::orig::seam::useXmlRpc(), 0x55AA);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
    const std::string log = logText();
    EXPECT_NE(log.find("DallowEth/Socket: XMLRPC "), std::string::npos);
    EXPECT_NE(log.find("Dallow with VhcCommXMLRPC protocol found!"), std::string::npos);
    ControlBoxSim::BulkPlan cut;
    cut.kind = ControlBoxSim::BulkPlan::CLOSE_AFTER;
    // Closes the channel after 1000 of the 38400 image bytes. The plan must be queued before
    // expose() fires, or the transfer would run to its end.
    cut.afterBytes = 1000;
    box.pushBulkPlan(cut);
    expose(false);
    ASSERT_EQ(waitStatus(32), 32) << logText();
    // Finishing repeats the code of the failed transfer and does not turn it into a cancellation.
    EXPECT_EQ(VEXIL_finish_grabbing(), 32) << logText();
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// Without a line in "DallowEthernetConfig.txt" the older device does not probe USB: a box on the
// bulk link is not configured.
TEST_F(VhcOrigHost, NoWorkstationLineConfiguresNoDevice)
{
    usbBox = std::make_unique<ControlBoxUsb>(box, *bus);
    ASSERT_EQ(initialize(), VEXIL_OK);
    // The result is left unchecked; the failed selection and the log decide the test.
    VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(VEXIL_select_device(1), VEXIL_OK);
    const std::string log = logText();
    EXPECT_NE(log.find("Original DallowUSB implementation enabled."), std::string::npos);
    EXPECT_NE(log.find("Dallow ethernet was not configured with VexilConfig"), std::string::npos);
    EXPECT_EQ(log.find("Dallow control box >= 2.6.3 found."), std::string::npos);
    EXPECT_EQ(occurrences(log, "Device Dallow configured"), 0);
    // The box is on the bus, yet it must not have received a single command, so a probe that was
    // merely kept out of the log would show here.
    EXPECT_EQ(box.commands().size(), 0u);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

} // namespace
