// Intraoral captures through the C interface against the simulated control box on each of its links
// (TCP, USB bulk on the fake bus, the USB modem on a pty, XML-RPC with its data channel), with the
// intraoral X-ray unit's values read over its own pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "controlbox/controlBoxUsb.h"
#include "controlbox/controlBoxXmlRpc.h"
#include "controlbox/fakeUsbBus.h"
#include "core/Vexil.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/VhDev.h"
#include "lumnet/lumnetUnitSim.h"
#include "platform/usb/serialModemFinder.h"
#include "platform/usb/serialModemFinderTestSeam.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "support/DataRoot.h"
#include "vhc/VhVhcTestSeam.h"
#include "vhc/VhcCommXMLRPCTestSeam.h"
#include "vhc/VhcStreamEthTestSeam.h"
#include "vhc/vhcSleepTestSeam.h"

namespace {

using vexil::sim::ControlBoxPty;
using vexil::sim::ControlBoxSim;
using vexil::sim::ControlBoxTcp;
using vexil::sim::ControlBoxUsb;
using vexil::sim::ControlBoxXmlRpc;
using vexil::sim::FakeUsbBus;
using vexil::sim::LumnetUnitSim;
using vexil::test::readFile;
using vexil::test::writeFile;
using Clock = std::chrono::steady_clock;
using U16 = std::uint16_t;

constexpr int W = 160;
constexpr int H = 120;
constexpr U16 kDark = 100;
// The corrected image: the exposure less the dark, with gains equal to the mean gain.
U16 pattern(int x, int y) { return static_cast<U16>(200 + 10 * x + 8 * y); }

long msSince(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// 16-bit little-endian pixels row by row.
std::string rowMajor(const std::function<U16(int, int)>& px)
{
    std::string s;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const U16 v = px(x, y);
            s += static_cast<char>(v & 0xFF);
            s += static_cast<char>(v >> 8);
        }
    return s;
}

// The same column by column, as a sensor whose FPGA version is above 0x8F sends.
std::string columnMajor(const std::function<U16(int, int)>& px)
{
    std::string s;
    for (int x = 0; x < W; ++x)
        for (int y = 0; y < H; ++y) {
            const U16 v = px(x, y);
            s += static_cast<char>(v & 0xFF);
            s += static_cast<char>(v >> 8);
        }
    return s;
}

std::string littleEndian(const std::vector<U16>& words)
{
    std::string s;
    for (U16 w : words) {
        s += static_cast<char>(w & 0xFF);
        s += static_cast<char>(w >> 8);
    }
    return s;
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

enum class Link { TCP, USB_BULK, USB_MODEM, XMLRPC };

class VhcCaptureHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        ::setenv("NO_PROXY", "*", 1);
        vexil::vhc::seam::setTimeScale(0.01);
        vexil::vhc::seam::resetCaptureStatics();
        bus = std::make_shared<FakeUsbBus>();
        vexil::usb::seam::setBackend(bus);
        noModem();
        std::filesystem::create_directories(R + "/Calib");
        std::filesystem::create_directories(R + "/Images");
        box.setSensorParams('1', W, H, "SN:ABCDEF 00000002 00026402");
        box.setMetaCal("[DATA];:gainMean=400;:raw_width=160;:raw_height=120;:");
        box.setGainMap(std::vector<U16>(static_cast<std::size_t>(W) * H, 400));
        box.setImageBytes(columnMajor([](int, int) { return kDark; }));
        setIni("");
    }
    void TearDown() override
    {
        DataRootTest::TearDown();
        tcp.reset();
        usbBox.reset();
        pty.reset();
        rpc.reset();
        vexil::usb::seam::resetBackend();
        vexil::usb::seam::resetSerialModemFinder();
        vexil::vhc::seam::resetTimeScale();
        vexil::vhc::seam::resetEthPort();
        vexil::vhc::seam::resetXmlRpcPort();
        vexil::vhc::seam::resetXmlRpcDataPort();
        vexil::vhc::seam::resetCaptureStatics();
        vexil::CVhDevice::InitStatic();
        EXPECT_EQ(box.errors(), "");
    }

    // The [DALLOW] lines of the main configuration; the DataRoot's folders stay.
    void setIni(const std::string& dallow)
    {
        writeIni("[DALLOW]\nDEzBinning = 0\nDEzUseMedian = 0\nDataRxTimeout = 2000\n" + dallow);
    }
    void noModem()
    {
        vexil::usb::seam::setSerialModemFinder(std::make_shared<vexil::usb::SerialModemFinder>(
            std::vector<std::string>{}, vexil::usb::SerialModemFinder::Rule::USBMODEM));
    }
    void configLine() { writeFile(R + "/Config/DallowEthernetConfig.txt", "localhost=127.0.0.1/pw\n"); }

    // The box on one link; the device finds it by the workstation line, or on USB bulk by the probe.
    void plug(Link link)
    {
        switch (link) {
        case Link::TCP:
            configLine();
            tcp = std::make_unique<ControlBoxTcp>(box);
            tcp->start();
            vexil::vhc::seam::setEthPort(tcp->port());
            break;
        case Link::USB_BULK: usbBox = std::make_unique<ControlBoxUsb>(box, *bus); break;
        case Link::USB_MODEM: {
            configLine();
            // The image follows the status reply that announced it, as the poll thread expects.
            ControlBoxPty::Options options;
            options.imageAfterStatus = true;
            pty = std::make_unique<ControlBoxPty>(box, options);
            ASSERT_TRUE(pty->plug());
            const std::string modem = file("cu.usbmodemBox");
            ASSERT_TRUE(pty->linkAs(modem));
            vexil::usb::seam::setSerialModemFinder(std::make_shared<vexil::usb::SerialModemFinder>(
                std::vector<std::string>{modem}, vexil::usb::SerialModemFinder::Rule::USBMODEM));
            break;
        }
        case Link::XMLRPC:
            configLine();
            // The line protocol's port answers with the prompt of a box that speaks XML-RPC only.
            tcp = std::make_unique<ControlBoxTcp>(box);
            tcp->setGreeting(ControlBoxTcp::Greeting::XMLRPC);
            tcp->start();
            vexil::vhc::seam::setEthPort(tcp->port());
            rpc = std::make_unique<ControlBoxXmlRpc>(box);
            rpc->start();
            vexil::vhc::seam::setXmlRpcPort(rpc->httpPort());
            vexil::vhc::seam::setXmlRpcDataPort(rpc->dataPort());
            break;
        }
    }

    // The sensor's three files as the flash download would leave them.
    void writeCalibration()
    {
        const std::string stem = R + "/Calib/137412";
        writeFile(stem + "meta.cal", "[DATA]\ngainMean=400\nraw_width=160\nraw_height=120\n");
        writeFile(stem + ".cal", littleEndian(std::vector<U16>(static_cast<std::size_t>(W) * H, 400)));
        writeFile(stem + ".dark", littleEndian(std::vector<U16>(static_cast<std::size_t>(W) * H, kDark)));
    }

    short selectBox()
    {
        if (initialize() != VEXIL_OK)
            return -1;
        const short rc = VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(1);
    }

    // Polls the status until it is want (or ms pass); every status seen, in order, without repeats.
    short waitStatus(short want, int ms = 10000)
    {
        const auto t0 = Clock::now();
        short rc = 0;
        do {
            short p = 0;
            rc = VEXIL_get_device_status(&p);
            if (seen.empty() || seen.back() != rc)
                seen.push_back(rc);
            if (rc == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (msSince(t0) < ms);
        return rc;
    }

    // From select to a finished image: the exposure of the pattern once the box is ready.
    void captureWithExposure(short enableCalibration, const std::function<void()>& atReady = nullptr)
    {
        ASSERT_EQ(VEXIL_init_grabbing(enableCalibration), VEXIL_OK);
        ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
        if (atReady)
            atReady();
        auto exposed = [](int x, int y) { return static_cast<U16>(kDark + pattern(x, y)); };
        box.setImageBytes(byColumns ? columnMajor(exposed) : rowMajor(exposed));
        box.fire();
        ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK) << logText();
        EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK) << logText().substr(logText().size() > 6000 ? logText().size() - 6000 : 0);
    }

    // The corrected frame of the reprocess dataset in the images folder.
    void expectCorrectedDataset()
    {
        std::string tif;
        std::string dat;
        for (const std::string& f : filesIn(R + "/Images")) {
            if (f.size() > 11 && f.compare(f.size() - 11, 11, "_DALLOW.tif") == 0)
                tif = f;
            if (f.size() > 11 && f.compare(f.size() - 11, 11, "_DALLOW.dat") == 0)
                dat = f;
        }
        ASSERT_NE(tif, "");
        EXPECT_NE(dat, "");
        imgt::ImageT2<unsigned short> img;
        ASSERT_EQ(imgt::io::loadImg(img, R + "/Images/" + tif), imgt::io::Ok);
        ASSERT_EQ(img.w(), W);
        ASSERT_EQ(img.h(), H);
        int wrong = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                wrong += img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) != pattern(x, y);
        EXPECT_EQ(wrong, 0);
    }

    // The delivered image: the corrected frame counts as an HD sensor's (no binning), preprocessed to
    // 12-bit values with structure.
    void expectDeliveredImage()
    {
        short w = 0, h = 0, v = 0, hz = 0, bits = 0, scan = 0;
        ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &v, &hz, &bits, &scan), VEXIL_OK);
        EXPECT_EQ(std::vector<short>({w, h, v, hz, bits}), (std::vector<short>{W, H, 15, 15, 12}));
        std::vector<U16> out(static_cast<std::size_t>(W) * H, 0xFFFF);
        ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, W, H), VEXIL_OK);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](U16 p) { return p <= 4095; }));
        EXPECT_GT(std::set<U16>(out.begin(), out.end()).size(), 50u);
        double d = 0;
        EXPECT_EQ(VEXIL_get_Dparam(106, &d), VEXIL_OK);
        EXPECT_EQ(d, 106);
    }

    ControlBoxSim box;
    std::shared_ptr<FakeUsbBus> bus;
    std::unique_ptr<ControlBoxTcp> tcp;
    std::unique_ptr<ControlBoxUsb> usbBox;
    std::unique_ptr<ControlBoxPty> pty;
    std::unique_ptr<ControlBoxXmlRpc> rpc;
    std::vector<short> seen;
    bool byColumns = true;
};

// An empty calibration folder: the flash's metadata and gain map become the sensor's files, four dark
// grabs its dark, then the exposure is corrected, kept as a dataset and preprocessed.
TEST_F(VhcCaptureHost, CalibratedCaptureFetchesTheCalibrationFirst)
{
    plug(Link::TCP);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    captureWithExposure(1);
    EXPECT_EQ(seen.front(), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(filesIn(R + "/Calib"), (std::vector<std::string>{"137412.cal", "137412.dark", "137412meta.cal"}));
    EXPECT_EQ(readFile(R + "/Calib/137412meta.cal"), "[DATA]\r\ngainMean=400\r\nraw_width=160\r\nraw_height=120\r\n");
    EXPECT_EQ(box.count("GET_MET"), 1);
    EXPECT_EQ(box.count("GET_GMP"), 1);
    // The gain map, four dark frames and the exposure.
    EXPECT_EQ(box.count("BLK_DAT"), 6);
    const std::vector<std::string> params = box.argsOf("SET_PAR");
    EXPECT_EQ(std::count_if(params.begin(), params.end(), [](const std::string& p) { return p.back() == '1'; }), 4);
    expectCorrectedDataset();
    expectDeliveredImage();
    const std::string log = logText();
    EXPECT_NE(log.find("VhcComm with a socket protocol found, 127.0.0.1."), std::string::npos);
    EXPECT_NE(log.find("VHC: sensor serial number: 137412"), std::string::npos);
    EXPECT_EQ(vexil::vhc::seam::linkHint(), 0);
}

// Each link carries the whole calibrated capture while the intraoral X-ray unit reports its values over
// the serial link. The flash download comes over each link too, except over the USB modem, which
// carries only gain maps of a full-size sensor (more than 0x3FF000 bytes): there the sensor's files
// are in place already.
class VhcLinkHost : public VhcCaptureHost, public testing::WithParamInterface<Link> {};

TEST_P(VhcLinkHost, CalibratedCaptureWithTheUnitsValues)
{
    const Link link = GetParam();
    LumnetUnitSim unit;
    ASSERT_TRUE(unit.open());
    // A sensor that sends rows (the XML-RPC link takes the data as it comes).
    byColumns = false;
    box.setFpgaVersion("50");
    box.setImageBytes(rowMajor([](int, int) { return kDark; }));
    setIni("LumnetConnected = 1\nLumnetPort = " + unit.slavePath() + "\n" +
           (link == Link::XMLRPC ? "UseXMLRPC = 1\n" : ""));
    plug(link);
    if (link == Link::USB_MODEM)
        writeCalibration();
    // libusb, libcurl and xmlrpc-c leave the host's streams alone.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(selectBox(), VEXIL_OK);
    captureWithExposure(1, [&] {
        ASSERT_TRUE(unit.waitConfigured(2000));
        unit.send(LumnetUnitSim::frame(70, 8, 350, 0x00, 0x00));
        ASSERT_TRUE(unit.waitAnswers(1, 2000));
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    double d = 0;
    EXPECT_EQ(VEXIL_get_Dparam(100, &d), VEXIL_OK);
    EXPECT_EQ(d, 70);
    EXPECT_EQ(VEXIL_get_Dparam(101, &d), VEXIL_OK);
    EXPECT_EQ(d, 8);
    EXPECT_EQ(VEXIL_get_Dparam(102, &d), VEXIL_OK);
    EXPECT_DOUBLE_EQ(d, 0.35);
    EXPECT_EQ(filesIn(R + "/Calib"), (std::vector<std::string>{"137412.cal", "137412.dark", "137412meta.cal"}));
    expectCorrectedDataset();
    expectDeliveredImage();

    const char* found = "";
    switch (link) {
    case Link::TCP: found = "VhcComm with a socket protocol found, 127.0.0.1."; break;
    case Link::USB_BULK: found = "Dallow control box >= 2.6.3 found."; break;
    case Link::USB_MODEM: found = "Dallow with VhcCommUSB protocol found!"; break;
    case Link::XMLRPC: found = "Dallow with VhcCommXMLRPC protocol found!"; break;
    }
    EXPECT_NE(logText().find(found), std::string::npos);
    EXPECT_EQ(vexil::vhc::seam::linkHint(), link == Link::XMLRPC ? 0x55AA : 0);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

INSTANTIATE_TEST_SUITE_P(Links, VhcLinkHost, testing::Values(Link::TCP, Link::USB_BULK, Link::USB_MODEM, Link::XMLRPC),
                         [](const testing::TestParamInfo<Link>& i) {
                             switch (i.param) {
                             case Link::TCP: return "Tcp";
                             case Link::USB_BULK: return "UsbBulk";
                             case Link::USB_MODEM: return "UsbModem";
                             default: return "XmlRpc";
                             }
                         });

// A sensor that sends its columns (FPGA version above 0x8F) gives the same frame over XML-RPC as over
// the other links, also when the box names its smaller size first.
TEST_F(VhcCaptureHost, XmlRpcColumnsComeOutAsRows)
{
    for (const bool smallerFirst : {false, true}) {
        SCOPED_TRACE(smallerFirst ? "smaller size first" : "larger size first");
        if (smallerFirst)
            box.setSensorParams('1', H, W, "SN:ABCDEF 00000002 00026402");
        setIni("UseXMLRPC = 1\n");
        writeCalibration();
        plug(Link::XMLRPC);
        ASSERT_EQ(selectBox(), VEXIL_OK);
        captureWithExposure(1);
        expectCorrectedDataset();
        short w = 0, h = 0, v = 0, hz = 0, bits = 0, scan = 0;
        EXPECT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &v, &hz, &bits, &scan), VEXIL_OK);
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, H);
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        tcp.reset();
        rpc.reset();
        std::filesystem::remove_all(R + "/Images");
        std::filesystem::create_directories(R + "/Images");
    }
}

// A size in the box's sensor reply that no sensor has ends the capture before any buffer is sized by
// it.
TEST_F(VhcCaptureHost, SensorSizeBeyondAnySensorIsRefused)
{
    box.setSensorParams('1', 120, 20000, "SN:ABCDEF 00000002 00026402");
    writeCalibration();
    plug(Link::TCP);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_TRANSFER_ERROR), VEXIL_TRANSFER_ERROR);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_TRANSFER_ERROR);
    EXPECT_NE(logText().find("VHC: sensor size 20000 x 120 refused"), std::string::npos);
    EXPECT_EQ(box.count("BLK_DAT"), 0);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A loopback port on which nothing listens.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Without a box one search cycle tries the USB modem, USB bulk and the socket once each.
TEST_F(VhcCaptureHost, NoBoxOnAnyLink)
{
    configLine();
    vexil::vhc::seam::setEthPort(closedPort());
    ASSERT_EQ(selectBox(), VEXIL_OK);
    EXPECT_EQ(VEXIL_init_grabbing(1), VEXIL_DEV_NOT_PRESENT);
    const std::string log = logText();
    for (const char* tried : {"Could not find VhcCommUSB protocol", "Could not find VhcCommLibUSB protocol",
                              "Could not find VhcSocket protocol"})
        EXPECT_EQ(occurrences(log, tried), 1) << tried;
    EXPECT_EQ(occurrences(log, "VhcCommXMLRPC"), 0);
    EXPECT_NE(log.find("ERR          - No device!"), std::string::npos) << log;
    EXPECT_EQ(vexil::vhc::seam::linkHint(), 0);
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_DEV_NOT_PRESENT);
}

// A box found over XML-RPC is looked for there first by the next search; a capture the host ends
// before any data is cancelled at once and hands out no image.
TEST_F(VhcCaptureHost, XmlRpcBoxIsSearchedThereNextTime)
{
    setIni("UseXMLRPC = 1\n");
    writeCalibration();
    plug(Link::XMLRPC);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(vexil::vhc::seam::linkHint(), 0x55AA);
    const int probes = tcp->connections();
    EXPECT_EQ(probes, 1);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
    const auto t0 = Clock::now();
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_GRAB_CANCELLED);
    EXPECT_LT(msSince(t0), 2000);
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_CANCELLED);
    std::vector<U16> px(static_cast<std::size_t>(W) * H);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(px.data()), 16, 1, 0, 0, W, H), VEXIL_NO_IMAGE_DATA);
    EXPECT_EQ(VEXIL_save_image((R + "/Images/out.tif").c_str(), &p, 4), VEXIL_NO_IMAGE_DATA);
    EXPECT_FALSE(std::filesystem::exists(R + "/Images/out.tif"));
    std::string log = logText();
    EXPECT_NE(log.find("INFO         - No image data"), std::string::npos);

    // A new inquiry and selection close the link; the next search goes straight to XML-RPC.
    ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(tcp->connections(), probes);
    log = logText();
    EXPECT_EQ(occurrences(log, "Dallow with VhcCommXMLRPC protocol found!"), 2);
    EXPECT_EQ(occurrences(log, "Could not find VhcSocket protocol"), 1);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// An older box ("USB 1.1" versions) does not greet on the data channel: the data server does not wait
// for it.
TEST_F(VhcCaptureHost, OlderBoxSendsDataWithoutAGreeting)
{
    setIni("UseXMLRPC = 1\n");
    writeCalibration();
    box.setVersion("USB 1.1.7");
    box.setFpgaVersion("50");
    byColumns = false;
    plug(Link::XMLRPC);
    rpc->setDataGreeting(ControlBoxXmlRpc::DataGreeting::NONE);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    captureWithExposure(1);
    expectCorrectedDataset();
    const std::string log = logText();
    EXPECT_NE(log.find("VHC: startImaging not in use"), std::string::npos);
    EXPECT_EQ(log.find("VHC: start waiting for Socket init response..."), std::string::npos);
}

// A box in its error state five polls in a row ends the capture with 33; the host learns it from
// finishGrabbing. Over the socket an older box still gets its start command.
TEST_F(VhcCaptureHost, BoxErrorStateEndsTheCapture)
{
    writeCalibration();
    box.setVersion("USB 1.1.7");
    plug(Link::TCP);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
    EXPECT_EQ(box.count("STR_IMG"), 1);
    box.setState(9);
    EXPECT_EQ(waitStatus(VEXIL_CONNECTION_TO_SENSOR_IS_BAD), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    const std::string log = logText();
    EXPECT_NE(log.find("VHC: startImaging not in use"), std::string::npos);
    EXPECT_EQ(occurrences(log, "VHC: VHC_IMAGING_STATE_ERROR\n"), 0);
    EXPECT_GE(occurrences(log, "VHC: VHC_IMAGING_STATE_ERROR "), 5);
    EXPECT_NE(log.find("ERR          - VHC: VHC_IMAGING_STATE_ERROR - VEXIL_CONNECTION_TO_SENSOR_IS_BAD, STOP IMAGING"),
              std::string::npos);
}

// The data channel breaks in the middle of the frame: whether the box reports the image still under
// way or finished, the capture ends with the link's no-connection code.
TEST_F(VhcCaptureHost, BrokenTransferEndsWithTheLinksCode)
{
    setIni("UseXMLRPC = 1\n");
    writeCalibration();
    box.setFpgaVersion("50");
    plug(Link::XMLRPC);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
    ControlBoxSim::BulkPlan cut;
    cut.kind = ControlBoxSim::BulkPlan::CLOSE_AFTER;
    cut.afterBytes = 1000;
    box.pushBulkPlan(cut);
    box.fire();
    ASSERT_EQ(waitStatus(32), 32) << logText();
    EXPECT_EQ(VEXIL_finish_grabbing(), 32);
    const std::string log = logText();
    EXPECT_TRUE(log.find("VHC: VHC_IMAGING_STATE_DONE: error in server thread state") != std::string::npos ||
                log.find("VHC: link lost during the transfer") != std::string::npos)
        << log;
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// A calibrated capture whose calibration cannot be loaded ends with 14.
TEST_F(VhcCaptureHost, UnloadableCalibrationEndsTheCapture)
{
    writeCalibration();
    // The box's flash cannot help either.
    writeFile(R + "/Calib/137412.cal", "short");
    box.setReply("GET_MET", ControlBoxSim::Reply::silence());
    plug(Link::TCP);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_DEV_NOT_CALIBRATED), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_NE(logText().find("Device not calibrated"), std::string::npos);
}

// A box that drops its link while the capture waits for the exposure: the poll thread restarts the
// capture on a new link after its pause, and the exposure then arrives as usual.
TEST_F(VhcCaptureHost, LostLinkRestartsTheCapture)
{
    writeCalibration();
    plug(Link::TCP);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
    tcp->dropLink();
    ASSERT_EQ(waitStatus(VEXIL_GRAB_NOT_READY), VEXIL_GRAB_NOT_READY) << logText();
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY) << logText();
    box.setImageBytes(columnMajor([](int x, int y) { return static_cast<U16>(kDark + pattern(x, y)); }));
    box.fire();
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK) << logText();
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    expectCorrectedDataset();
    const std::string log = logText();
    EXPECT_NE(log.find("VHC: Restart imaging in 5s..."), std::string::npos);
    EXPECT_NE(log.find("VHC: Restart...    ("), std::string::npos);
    EXPECT_GE(tcp->connections(), 2);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// The host finishes during the restart's pause: the restart is called off, and with the link gone
// the box's grace time ends at once.
TEST_F(VhcCaptureHost, FinishingDuringTheRestartPauseCancelsIt)
{
    vexil::vhc::seam::setTimeScale(0.2);
    writeCalibration();
    plug(Link::TCP);
    ASSERT_EQ(selectBox(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
    tcp->dropLink();
    // The pause lasts 1 s here.
    const auto t0 = Clock::now();
    while (logText().find("VHC: Restart imaging in 5s...") == std::string::npos && msSince(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t1 = Clock::now();
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_GRAB_CANCELLED);
    // No wait for a box that is gone.
    EXPECT_LT(msSince(t1), 2000);
    const std::string log = logText();
    EXPECT_NE(log.find("VHC: Restart canceled"), std::string::npos) << log;
    EXPECT_EQ(log.find("VHC: Restart...    ("), std::string::npos);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// Each way of ending a running capture returns at once, also while the poll thread waits for a status
// reply that the box holds back (2 s): the end cuts that wait, and a status poll is never held longer
// than the end. A new capture first joins the old one's threads as quickly.
TEST_F(VhcCaptureHost, EndingACaptureNeverBlocksTheHost)
{
    writeCalibration();
    plug(Link::TCP);
    const std::string raw = R + "/Images/x_INTRA.raw";
    const struct {
        const char* what;
        std::function<short()> end;
        bool timed;
    } cases[] = {
        {"exit", [] { return VEXIL_exit(); }, true},
        {"inquiry", [] { return VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         true},
        {"selection", [] { return VEXIL_select_device(-1); }, true},
        {"new capture", [] { return VEXIL_init_grabbing(1); }, false},
        {"reprocessing", [&raw] { return VEXIL_reprocess_image(raw.c_str(), "out.tif", nullptr, 4); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(selectBox(), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
        ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
        const int asked = box.count("GET_STS");
        box.pushReply("GET_STS", ControlBoxSim::Reply::silence());
        const auto t1 = Clock::now();
        while (box.count("GET_STS") <= asked && msSince(t1) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(box.count("GET_STS"), asked);

        std::atomic<bool> stop{false};
        std::atomic<long> worstMs{0};
        std::atomic<int> polls{0};
        std::thread poller([&] {
            while (!stop) {
                const auto t0 = Clock::now();
                short p = 0;
                VEXIL_get_device_status(&p);
                worstMs = std::max(worstMs.load(), msSince(t0));
                ++polls;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // The poller runs before the end starts, however loaded the machine.
        const auto t2 = Clock::now();
        while (polls.load() == 0 && msSince(t2) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto t0 = Clock::now();
        c.end();
        const long tookMs = msSince(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
        poller.join();

        // Far below the status wait it cuts, with room for a loaded machine.
        EXPECT_GT(polls.load(), 0);
        if (c.timed) {
            EXPECT_LT(tookMs, 1500);
            EXPECT_LT(worstMs.load(), 1500);
        } else {
            EXPECT_LT(vexil::vhc::seam::lastStopMs(), 1500);
            EXPECT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
        }
        VEXIL_exit();
    }
}

} // namespace
