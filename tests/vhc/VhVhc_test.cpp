// The control-box device: its workstation configuration, the USB probe, its factory, and bringing
// the simulated box into imaging mode.
#include "vhc/VhVhc.h"

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "controlbox/controlBoxUsb.h"
#include "controlbox/fakeUsbBus.h"
#include "core/errcodes.h"
#include "vhcDevice.h"

#include "support/Elapsed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexil::vhc {
namespace {

using sim::ControlBoxSim;
using sim::ControlBoxTcp;
using test::TestVhc;

// Sets or clears an environment variable for the lifetime of the object.
class EnvVar {
public:
    // Saves the variable's present value before changing it, so the destructor can put it back. A
    // null value removes the variable, which gives a test a known absence whatever the surrounding
    // environment holds.
    EnvVar(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied into a string at once, since a later setenv or unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name))
            m_old = std::make_unique<std::string>(old);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores the state found at construction. A variable that did not exist before is removed
    // again, not left behind with an empty value.
    ~EnvVar()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    // Null means the variable was not set at all, which is a different case from being set to an
    // empty string.
    std::unique_ptr<std::string> m_old;
};

// The buffer is zeroed and one byte longer than the length passed to gethostname, so the text is
// terminated even if a long name is cut.
std::string hostName()
{
    char buf[1025] = {};
    ::gethostname(buf, 1024);
    return buf;
}

class VhcDevice : public test::VhcDeviceTest {};

TEST_F(VhcDevice, TablesDescribeTheSensorBeforeItReports)
{
    TestVhc d;
    EXPECT_STREQ(d.name(), "Varnholt VHC");
    EXPECT_EQ(d.devType(), 3);
    EXPECT_EQ(d.devSubType(), 5);
    EXPECT_EQ(d.devMaxMode(), 1);
    EXPECT_EQ(d.devMaxProg(), 1);
    const ModeEntry& m = d.mode(0);
    EXPECT_EQ(std::vector<int>({m.nRawWidth, m.nRawHeight, m.nPixelSizeH, m.nPixelSizeV, m.nPixelDepth, m.nScanDir}),
              (std::vector<int>{0, 0, 15, 15, 12, 1}));
    EXPECT_STREQ(d.reprcFileTag(), "INTRA");
    // No sensor reported yet: the default auto-exposure and link settings.
    EXPECT_EQ(d.mDataRxTimeoutMs, 15000);
    EXPECT_FALSE(d.mUseXmlRpc);
    EXPECT_EQ(d.mLumnetConnected, 0);
    EXPECT_EQ(d.mLumnetPort, "COM1");
    EXPECT_EQ(d.mCameraVersion.getFpgaVerStr(), "00");
    EXPECT_EQ(d.mCameraVersion.getSensorType(), -1);
    EXPECT_EQ(d.mExposureBlocked, 1);

    // The file is written before the second device is built, because its members are checked
    // straight after construction with no load call in between.
    configure("[DALLOW]\nDataRxTimeout = 700\nUseXMLRPC = 1\nLumnetConnected = 2\nLumnetPort = /dev/ttyX9\n");
    TestVhc e;
    EXPECT_EQ(e.mDataRxTimeoutMs, 700);
    EXPECT_TRUE(e.mUseXmlRpc);
    EXPECT_EQ(e.mLumnetConnected, 2);
    EXPECT_EQ(e.mLumnetPort, "/dev/ttyX9");
}

TEST_F(VhcDevice, ConfigurationValueSplitsIntoHostAndPassword)
{
    // The value splits at its first slash and the rest belongs to the password, so "h/a/b" gives
    // host "h" and password "a/b". A leading slash gives an empty host and is still accepted.
    struct Case {
        const char* url;
        const char* host;
        const char* password;
    } const cases[] = {
        {"127.0.0.9/pw", "127.0.0.9", "pw"},
        {"box.local", "box.local", "old"}, // no password: the old one stays
        {"h/a/b", "h", "a/b"},
        {"/pw", "", "pw"},
    };
    for (const Case& c : cases) {
        TestVhc d;
        // A known password is planted first, so the row without a slash can show that parsing
        // leaves it alone and does not clear it.
        d.mPassword = "old";
        EXPECT_EQ(d.ParseUrl(c.url), 1) << c.url;
        EXPECT_EQ(d.mHost, c.host) << c.url;
        EXPECT_EQ(d.mPassword, c.password) << c.url;
    }
    TestVhc d;
    EXPECT_EQ(d.ParseUrl(nullptr), 0);
}

TEST_F(VhcDevice, MapFileGivesThisWorkstationsLine)
{
    // The variable has to be in place before setClientName reads it. The mixed case differs from
    // the "WS7" in the file on purpose, to exercise the matching without regard to case.
    EnvVar client("CLIENTNAME", "Ws7");
    TestVhc d;
    EXPECT_EQ(d.setClientName(), 1);
    EXPECT_EQ(d.mClientName, "Ws7");
    EXPECT_EQ(d.mComputerName, hostName());

    const std::string path = cfgDir() + "DallowEthernetConfig.txt";
    // Lines without '=' and empty lines are skipped, CR and LF both end a line, the client name
    // matches without regard to case, and the first match wins.
    test::writeFile(path, "noequals\r\n\r\nother=10.0.0.1/x\rWS7=127.0.0.9/pw\nlocalhost=10.0.0.2/y\n");
    ASSERT_TRUE(d.load_map(path.c_str()));
    // The localhost line would match this workstation too, but it stands after the WS7 line and so
    // loses.
    EXPECT_EQ(d.mUrl, "127.0.0.9/pw");
    // The log shows the key as the file spells it and the host, but replaces the password after
    // the slash. The next check makes sure the password appears nowhere in the log.
    EXPECT_TRUE(cap->contains("Dallow configuration: WS7 = 127.0.0.9/(not shown)"));
    EXPECT_FALSE(cap->contains("/pw"));

    // "localhost" names every workstation; the last line needs no line end.
    test::writeFile(path, "other=1\nlocalhost=127.0.0.8");
    ASSERT_TRUE(d.load_map(path.c_str()));
    EXPECT_EQ(d.mUrl, "127.0.0.8");

    // Only the first 1024 characters of a line count: an '=' beyond them does not split it.
    test::writeFile(path, std::string(1030, 'k') + "=1\nlocalhost=" + std::string(1100, 'v') + "\n");
    ASSERT_TRUE(d.load_map(path.c_str()));
    // The key "localhost=" uses 10 of the 1024 characters that count, so 1014 of the 1100 v's are
    // left in the value. The first line has its '=' after 1030 k's, beyond the limit, and is
    // skipped like a line without one.
    EXPECT_EQ(d.mUrl, std::string(1024 - 10, 'v'));

    test::writeFile(path, "other=1\n");
    EXPECT_FALSE(d.load_map(path.c_str()));
    const std::string missing = cfgDir() + "none.txt";
    EXPECT_FALSE(d.load_map(missing.c_str()));
    EXPECT_TRUE(cap->contains("unable to open map file: " + missing));
}

TEST_F(VhcDevice, EthernetBoxMapNamesWorkstationsWithAHash)
{
    // Removing the variable leaves the host name as the one name to match, even when the tests run
    // in a session that sets CLIENTNAME.
    EnvVar client("CLIENTNAME", nullptr);
    configure("[DALLOW]\nLumnetConnected = 2\n");
    TestVhc d;
    d.setClientName();
    const std::string path = cfgDir() + "WendaEthernetConfig.txt";
    // Without a client name, "#" alone names no workstation; the host name without "#" does not count.
    test::writeFile(path, "#=10.0.0.1\n" + hostName() + "=10.0.0.2\n#" + hostName() + "=10.0.0.3\n");
    ASSERT_TRUE(d.load_nib_map(path.c_str()));
    EXPECT_EQ(d.mNibAddress, "10.0.0.3");
    EXPECT_TRUE(cap->contains("Wenda Ethernet configuration: #" + hostName() + " = 10.0.0.3"));

    test::writeFile(path, "nobody=1\n");
    // This call takes the directory and finds the file in it, while load_nib_map above takes the
    // full path. It also adds the error line to the log.
    EXPECT_FALSE(d.load_nib_config(cfgDir()));
    EXPECT_TRUE(cap->contains("ERROR: Wenda ethernet was not configured properly with VexilConfig"));

    // With LumnetConnected 2 the configuration reads that file too; its failure does not count.
    test::writeFile(cfgDir() + "DallowEthernetConfig.txt", "localhost=127.0.0.9/pw\n");
    test::writeFile(path, "localhost=10.0.0.4\n");
    ASSERT_TRUE(d.load_config());
    EXPECT_EQ(d.mNibAddress, "10.0.0.4");
    test::writeFile(path, "nobody=1\n");
    EXPECT_TRUE(d.load_config());
}

TEST_F(VhcDevice, ConfigurationLineNeedsNoBox)
{
    test::writeFile(cfgDir() + "DallowEthernetConfig.txt", "localhost=127.0.0.9/pw\n");
    TestVhc d;
    d.setClientName();
    ASSERT_TRUE(d.load_config());
    EXPECT_EQ(d.mHost, "127.0.0.9");
    EXPECT_EQ(d.mPassword, "pw");
    // A workstation line is enough for success. No link is opened and no box is looked for at this
    // stage, so a box that is switched off does not make the configuration fail.
    EXPECT_EQ(d.mComm, nullptr);
    EXPECT_FALSE(d.mBoxFound);
    // The templates keep their %d, to be filled with a number later; the register tests below use
    // a file named in the same pattern, 137412meta.cal.
    EXPECT_EQ(d.mDarkFileTemplate, calDir() + "%d.dark");
    EXPECT_EQ(d.mMetaFileTemplate, calDir() + "%dmeta.cal");
    EXPECT_EQ(d.mCalFileTemplate, calDir() + "%d.cal");
}

TEST_F(VhcDevice, WithoutALineABoxOnUsbServes)
{
    // The fake bus must be installed before load_config, because without a workstation line that
    // call goes on to probe USB.
    auto bus = std::make_shared<sim::FakeUsbBus>();
    usb::seam::setBackend(bus);
    {
        // An empty bus: not configured.
        TestVhc d;
        d.setClientName();
        EXPECT_FALSE(d.load_config());
        EXPECT_EQ(d.mComm, nullptr);
        // Finding neither a line nor a box is reported as plain information; the check below makes
        // sure the message carries no ERROR prefix.
        EXPECT_TRUE(cap->contains("Dallow ethernet was not configured with VexilConfig"));
        EXPECT_FALSE(cap->contains("ERROR: Dallow ethernet"));
    }
    ControlBoxSim box;
    // Declared after the bus and the box it is built on, so it is destroyed before both of them.
    sim::ControlBoxUsb usbBox(box, *bus);
    {
        TestVhc d;
        d.setClientName();
        ASSERT_TRUE(d.load_config());
        EXPECT_TRUE(d.mBoxFound);
        EXPECT_TRUE(cap->contains("Dallow control box >= 2.6.3 found."));
        // The link stays open: the box answers over it.
        ASSERT_NE(d.mComm, nullptr);
        // Starts at a value the box does not report, so the 7 below must have come over the link.
        int state = -1;
        EXPECT_EQ(d.mComm->getStatus(state), 1);
        EXPECT_EQ(state, 7);
        EXPECT_EQ(d.mMetaFileTemplate, calDir() + "%dmeta.cal");
        // Unselecting closes the session on the box and drops the link object; the box must have
        // seen exactly one CLS_SES.
        EXPECT_EQ(d.unselectDev(), 1);
        EXPECT_EQ(d.mComm, nullptr);
        EXPECT_EQ(box.count("CLS_SES"), 1);
    }
    EXPECT_EQ(box.errors(), "");
}

TEST_F(VhcDevice, SelectionClearsTheSensorAndUnselectionTheLink)
{
    TestVhc d;
    EXPECT_EQ(d.selectDev(), 1);
    EXPECT_EQ(d.devHwRev(), 0);
    EXPECT_EQ(d.devSwRev(), 0);
    EXPECT_TRUE(cap->contains("Device VHC selected"));
    EXPECT_EQ(d.unselectDev(), 1);
    EXPECT_TRUE(cap->contains("VHC: Unselect()"));
    EXPECT_TRUE(cap->contains("Device VHC unselected"));
}

// ---------------------------------------------------------------------------------------------------------
// Factory

TEST_F(VhcDevice, FactoryConfiguresFromTheWorkstationLine)
{
    CVhVhcFactory f;
    EXPECT_EQ(f.devTypeId(), 6);
    auto bus = std::make_shared<sim::FakeUsbBus>();
    // With an empty bus and no map file yet, the first inquiry has nothing to find, and getSession
    // must answer null.
    usb::seam::setBackend(bus);
    f.inquireDevices(true);
    EXPECT_FALSE(f.isConfigured());
    EXPECT_EQ(f.getSession(), nullptr);

    test::writeFile(cfgDir() + "DallowEthernetConfig.txt", "localhost=127.0.0.9/pw\n");
    // The same factory is asked again, so an earlier inquiry that found nothing must not stop a
    // later one from succeeding.
    f.inquireDevices(true);
    ASSERT_TRUE(f.isConfigured());
    EXPECT_STREQ(f.name(), "Varnholt VHC");
    EXPECT_EQ(f.devType(), 3);
    EXPECT_EQ(f.devMaxMode(), 1);
    EXPECT_TRUE(cap->contains("Device Dallow configured"));

    // A reset forgets the device.
    f.reset();
    EXPECT_FALSE(f.isConfigured());
    EXPECT_EQ(f.getSession(), nullptr);
}

TEST_F(VhcDevice, FactoryClaimsItsStoredCapturesAndUpgrades)
{
    // The tag has to stand in the file name: "Intra" as a directory name does not count. Case
    // matters to a degree, as "_Intra" and "_INTRA" are claimed but "_intra" is not.
    struct Case {
        const char* path;
        bool claimed;
    } const cases[] = {
        {"/data/2024_0001_Intra.tif", true}, {"/data/x_DALLOW.tif", true}, {"x_INTRA.tif", true},
        {"x_Wenda.dat", true},               {"/data/x_intra.tif", false}, {"/data/Intra/x.tif", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CVhVhcFactory::claimsReprcFile(c.path), c.claimed) << c.path;
    // The first two numbers must be 3 and 4 together; changing either one of them, as the next two
    // lines do, withdraws the offer.
    EXPECT_TRUE(CVhVhcFactory::offersUpgrade(DeviceInfo{3, 4, 1, {}}));
    EXPECT_FALSE(CVhVhcFactory::offersUpgrade(DeviceInfo{3, 3, 1, {}}));
    EXPECT_FALSE(CVhVhcFactory::offersUpgrade(DeviceInfo{1, 4, 1, {}}));

    CVhVhcFactory f;
    // A file or device the factory does not claim yields null instead of a session, so callers
    // have to check the result.
    EXPECT_EQ(f.makeReprcSession("/data/x_intra.tif"), nullptr);
    EXPECT_EQ(f.makeUpgradeSession(DeviceInfo{3, 3, 1, {}}, "box", 1, "fw.bin"), nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Auto-exposure settings by sensor version

TEST_F(VhcDevice, SettingsFollowTheSensorVersion)
{
    // Each row gives the lines put under [DALLOW], the version text and the complete settings
    // string, so a change to any one setting shows.
    struct Case {
        const char* ini;
        const char* fpga;
        const char* expected;
    } const cases[] = {
        {"", "90", "Autoexp enabled: 1, thresholds S0,S1,S2: 50, 50, 50, expTime: 500, expTimeout: 100000"},
        // HD sensors fall back to the non-HD thresholds; 0 is a value, not a fallback.
        {"HdAutoExpThresholdS1 = 0\nAutoExpThresholdS0 = 40\n", "15",
         "Autoexp enabled: 1, thresholds S0,S1,S2: 40, 0, 50, expTime: 500, expTimeout: 100000"},
        {"", "EB", "Autoexp enabled: 1, thresholds S0,S1,S2: 70, 70, 70, expTime: 500, expTimeout: 100000"},
        {"HdAutoExpThresholdS0 = 5\n", "F0",
         "Autoexp enabled: 1, thresholds S0,S1,S2: 5, 50, 50, expTime: 500, expTimeout: 100000"},
        {"HdAutoExpThresholdS0 = 5\nAutoExpEnabled = 0\nExposureTime = -5\nExpTimeOut = 0\n", "90",
         "Autoexp enabled: 0, thresholds S0,S1,S2: 50, 50, 50, expTime: 0, expTimeout: 1"},
        // No version known: the non-HD keys.
        {"AutoExpThresholdS2 = 9\n", "", "Autoexp enabled: 1, thresholds S0,S1,S2: 50, 50, 9, expTime: 500, expTimeout: 100000"},
    };
    for (const Case& c : cases) {
        configure(std::string("[DALLOW]\n") + c.ini);
        sensor::dallow::CameraVersion v;
        v.setFpgaVer(c.fpga);
        // In the second row S0 has no HD key and takes 40 from the plain one, S1 keeps its HD
        // value 0, and S2 has neither and gets 50. Version EB raises 50 to 70. Out-of-range times
        // are lifted to their minimum: an exposure time of -5 becomes 0 and a timeout of 0 becomes
        // 1.
        EXPECT_EQ(getSensorParamsForFpga(v).toStr(), c.expected) << c.fpga << " " << c.ini;
        // This checks both directions: the message must appear for EB and be absent for the other
        // versions. Rows after EB pass only if the captured log does not carry over from one row
        // to the next.
        EXPECT_EQ(cap->contains("VHC: FPGA version EB detected -> Increased autoexp thresholds by 20."),
                  std::string(c.fpga) == "EB")
            << c.fpga;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Imaging mode against the simulated box

class VhcInitSensor : public test::VhcDeviceTest {
protected:
    void SetUp() override
    {
        VhcDeviceTest::SetUp();
        newBox();
    }
    // Runs in the reverse order of SetUp: the box is checked and destroyed while the base fixture
    // is still up.
    void TearDown() override
    {
        endBox();
        VhcDeviceTest::TearDown();
    }
    // A fresh box on a fresh port.
    void newBox()
    {
        // Ending the old box first runs its error check, so a test that loops over cases has each
        // box checked before it is replaced. On the first call there is nothing to end.
        endBox();
        box = std::make_unique<ControlBoxSim>();
        tcp = std::make_unique<ControlBoxTcp>(*box);
        tcp->start();
    }
    // Can be called repeatedly: after the first call both pointers are null and nothing happens.
    // That lets newBox and TearDown both use it.
    void endBox()
    {
        // The server goes first because it was built on a reference to the box. The box must still
        // exist afterwards for its error check.
        tcp.reset();
        if (box) {
            EXPECT_EQ(box->errors(), "");
        }
        box.reset();
    }
    // A device with a link to the box.
    std::unique_ptr<TestVhc> device()
    {
        auto d = std::make_unique<TestVhc>();
        // The link goes to the port of the current box, so a device made before newBox does not
        // reach the new one.
        d->mComm = tcpLink(tcp->port());
        return d;
    }

    std::unique_ptr<ControlBoxSim> box;
    std::unique_ptr<ControlBoxTcp> tcp;
};

TEST_F(VhcInitSensor, BoxReadyAfterTheSettings)
{
    // Each row scripts the box and lists the SET_PAR arguments expected, one entry per attempt:
    // three thresholds, exposure time, timeout and the dark flag. An empty list means the box was
    // never found ready, so no settings were sent.
    struct Case {
        const char* name;
        std::function<void(ControlBoxSim&)> script;
        const char* ini;
        int dark;
        int result;
        std::vector<std::string> setPar;
        int breaks;
        const char* log;
    } const cases[] = {
        {"defaults", [](ControlBoxSim&) {}, "", 0, 1, {"50 50 50 500 100000 0"}, 0,
         "VHC: capture dark image: 0. params: Autoexp enabled: 1, thresholds S0,S1,S2: 50, 50, 50, expTime: 500, "
         "expTimeout: 100000"},
        {"dark frame asked", [](ControlBoxSim&) {}, "", 1, 1, {"50 50 50 500 100000 1"}, 0,
         "VHC: capture dark image: 1. params: Autoexp enabled: 1"},
        {"auto exposure off", [](ControlBoxSim&) {}, "AutoExpEnabled = 0\n", 0, 1, {"50 50 50 500 100000 1"}, 0,
         "VHC: capture dark image: 1. params: Autoexp enabled: 0"},
        {"special HD sensor", [](ControlBoxSim& b) { b.setFpgaVersion("EB"); }, "", 0, 1, {"70 70 70 500 100000 0"}, 0,
         "sensor fpga: EB"},
        {"state 10 accepts too", [](ControlBoxSim& b) { b.setState(10); }, "", 0, 1, {"50 50 50 500 100000 0"}, 0,
         "sensor fpga: 90"},
        // The box is not ready after the settings once: a break, then a second attempt.
        {"not ready once",
         [](ControlBoxSim& b) {
             // The reports are used up in order: 7 lets the first attempt send its settings, 3
             // afterwards causes the break, and 7 lets the second attempt through.
             b.pushStatus(7);
             b.pushStatus(3);
             b.pushStatus(7);
         },
         "", 0, 1, {"50 50 50 500 100000 0", "50 50 50 500 100000 0"}, 1,
         "VHC: Control box not ready for imaging, state: 3, try init again."},
        // Without a readable FPGA version the non-HD keys serve, whatever the HD keys say.
        {"no fpga version",
         [](ControlBoxSim& b) { b.setReply("FPG_VRS", ControlBoxSim::Reply::raw("FPG-VRS ZZ")); },
         "AutoExpThresholdS0 = 11\nHdAutoExpThresholdS0 = 99\n", 0, 1, {"11 50 50 500 100000 0"}, 0,
         "Sensor fpga version not set."},
        {"other state", [](ControlBoxSim& b) { b.setState(9); }, "", 0, 2, {}, 6,
         "VHC: Control box not ready (state=09), try init again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newBox();
        // The script has to run before the device connects and starts talking to the box, so the
        // first exchange already sees the scripted state.
        c.script(*box);
        configure(std::string("[DALLOW]\n") + c.ini);
        auto d = device();
        ASSERT_NE(d->mComm, nullptr);
        const long long before = d->mInitSensorTime;
        EXPECT_EQ(d->initSensor(c.dark), c.result);
        EXPECT_GT(d->mInitSensorTime, before);
        EXPECT_EQ(box->argsOf("SET_PAR"), c.setPar);
        // Every SET_PAR must be followed by one SET_RDY, including the attempt that ended in a
        // break.
        EXPECT_EQ(box->count("SET_RDY"), static_cast<int>(c.setPar.size()));
        // The row with state 9 expects six breaks and no settings: every one of the six attempts
        // is broken off before it gets as far as SET_PAR.
        EXPECT_EQ(box->count("BRK_IMG"), c.breaks);
        EXPECT_EQ(d->mRunning.load(), c.result == 1);
        EXPECT_EQ(d->mDeviceStatus, c.result == 1 ? 7 : 2);
        if (c.result == 1) {
            EXPECT_EQ(d->mTransferState, 7);
            // The last character sent is the dark flag. It is compared with what was sent and not
            // with what was asked, because switching auto exposure off forces a dark frame: that
            // row asks for 0 and sends 1.
            EXPECT_EQ(d->mDarkImage.load(), c.setPar.back().back() == '1');
        }
        EXPECT_TRUE(cap->contains(c.log));
        d.reset();
    }
}

TEST_F(VhcInitSensor, RestartingBoxGetsTwelveSecondsThenTwo)
{
    box->setState(5);
    auto d = device();
    const long long t0 = test::steadyMs();
    EXPECT_EQ(d->initSensor(0), 2);
    // Six attempts of 2 s make 12 s, or 120 ms at a hundredth of real time. The lower bound of 115
    // leaves a little room for rounding, and the upper one is wide enough for a busy machine.
    const long long ms = test::steadyMs() - t0;
    // Six attempts of 1 s plus 1 s for the restart, at a hundredth of the time.
    EXPECT_GE(ms, 115);
    EXPECT_LT(ms, 5000);
    // The link answers a box in state 5 from memory after the first report.
    EXPECT_GE(box->count("GET_STS"), 1);
    EXPECT_EQ(box->count("SET_PAR"), 0);
    EXPECT_EQ(cap->count("VHC: Control box is restarting"), 6);
    EXPECT_EQ(d->mDeviceStatus, 2);
    EXPECT_FALSE(d->mRunning);
}

TEST_F(VhcInitSensor, StopRequestEndsTheAttemptsAtOnce)
{
    // Three times real time: each of the six attempts waits 3 s, far beyond the stop's bound on a
    // loaded machine, so a stop that waited for an attempt's pause would show.
    seam::setTimeScale(3.0);
    box->setState(5);
    auto d = device();
    int result = 0;
    // initSensor blocks through its waits, so it runs on a second thread. The result is read only
    // after join, which keeps the plain int free of a data race.
    std::thread t([&] { result = d->initSensor(0); });
    // Gives the thread time to get into the first 3 s wait, so the request below interrupts a
    // pause that is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long long t0 = test::steadyMs();
    d->mStop.request();
    t.join();
    EXPECT_LT(test::steadyMs() - t0, test::kStopBoundMs);
    // Back to the hundredth of real time that the timing test above counts on. The check before it
    // is an EXPECT, not an ASSERT, so this line is reached even when the stop was too slow.
    seam::setTimeScale(0.01);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(d->mDeviceStatus, 2);
}

TEST_F(VhcInitSensor, LostLinkStopsTheCaptureFlags)
{
    auto d = device();
    // Both flags are raised by hand, so finding them false afterwards proves that the failed start
    // cleared them.
    d->mRunning = true;
    d->mServerRunning = true;
    box->setReply("GET_STS", ControlBoxSim::Reply::closeNow());
    EXPECT_EQ(d->initSensor(0), 2);
    EXPECT_FALSE(d->mRunning);
    EXPECT_FALSE(d->mServerRunning);
    EXPECT_EQ(d->mDeviceStatus, 2);

    // A device that was never given a link must return the same failure code, 2, without using the
    // null link.
    TestVhc none;
    EXPECT_EQ(none.initSensor(0), 2);
}

// ---------------------------------------------------------------------------------------------------------
// Register settings from the sensor's metadata file

class VhcRegisters : public VhcInitSensor {
protected:
    // A device with a link, running, whose metadata file holds the text.
    std::unique_ptr<TestVhc> withMeta(const std::string& text)
    {
        const std::string path = calDir() + "137412meta.cal";
        test::writeFile(path, text);
        auto d = device();
        d->setMetaFile(path);
        // Register writing depends on this flag: with it false, WriteRegisters returns -1 and
        // sends nothing, as a later test shows.
        d->mRunning = true;
        return d;
    }
};

TEST_F(VhcRegisters, NewRegistersGoInKeyOrder)
{
    // The prefix takes 5 characters, so a limit of 39 leaves exactly the 34 ones and drops the
    // four zeros. Had the zeros counted, the value sent would not end in FF.
    const std::string longReg = "[2B]=" + std::string(34, '1') + "0000"; // 43 characters
    auto d = withMeta("[DATA]\ngainMean = 400\n[REGISTERS]\n"
                      "REG10 = [05]=11\n"
                      "REG03 = \"[1A]=101101\"\n"
                      "REG04 = [1A]101\n"
                      "REG05 = [1FF]=1\n"
                      "REG06 = just text\n"
                      "REG07 = [1C]=\n"
                      "REG63 = " +
                      longReg + "\n");
    // REG03 goes out before REG10 although the file lists REG10 first. The binary text is sent as
    // hex: 101101 becomes 2D and 11 becomes 03.
    EXPECT_EQ(d->WriteNewRegs(), 1);
    // Only 39 characters of a setting count: the long one's value is 34 ones.
    EXPECT_EQ(box->argsOf("NEW_REG"), (std::vector<std::string>{"1A 2D", "05 03", "2B FF"}));
    EXPECT_TRUE(cap->contains("Register setting: [1A]=101101"));
    EXPECT_TRUE(cap->contains("ERROR INI-FILE: [1A]101"));
    EXPECT_TRUE(cap->contains("ERROR INI-FILE: [1FF]=1"));
    EXPECT_TRUE(cap->contains("ERROR INI-FILE: [1C]="));
    // A value without any bracket is passed over silently, unlike the malformed bracketed ones
    // above, which are logged as errors.
    EXPECT_FALSE(cap->contains("just text"));
    EXPECT_FALSE(cap->contains(longReg));

    // A refused setting is logged and the next one still goes.
    box->pushReply("NEW_REG", ControlBoxSim::Reply::raw("NEW-REG NO"));
    EXPECT_EQ(d->WriteNewRegs(), 1);
    // Three settings from the first call and three from the second: the refused one is not
    // repeated and does not end the loop.
    EXPECT_EQ(box->count("NEW_REG"), 6);
    EXPECT_TRUE(cap->contains("VhcCommObj::setNewReg: Fault in COMM"));
}

TEST_F(VhcRegisters, UnreadableMetadataHasNoRegisters)
{
    // The first text leaves a quote open and the second has a line with no key. Neither yields any
    // registers, which counts as success for the two writing calls and as nothing to read, 0, for
    // setReadRegs.
    for (const char* text : {"[REGISTERS]\nREG03 = \"[1A]=1\n", "[REGISTERS]\n=[1A]=1\n"}) {
        auto d = withMeta(text);
        EXPECT_EQ(d->WriteNewRegs(), 1) << text;
        EXPECT_EQ(d->WriteRegisters(), 1) << text;
        EXPECT_EQ(d->setReadRegs(), 0) << text;
    }
    auto d = device();
    d->mRunning = true;
    d->setMetaFile(calDir() + "missing.cal");
    EXPECT_EQ(d->WriteNewRegs(), 1);
    EXPECT_EQ(box->count("NEW_REG") + box->count("SEN_CMD") + box->count("REG_SET"), 0);
}

TEST_F(VhcRegisters, OlderSensorsGetTheirValuesNibbleByNibble)
{
    // Each value goes out low nibble first under the prefixes 8, 9 and A, followed by the
    // register's own code. B6 is 0001 0010 0011, so it is sent as 83, 92, A1, B6. D7 is cut to
    // thirteen ones, 8191, of which the low twelve bits give 8F, 9F, AF. B1 is empty and is not
    // sent.
    auto d = withMeta("[REGISTERS]\nB6 = 000100100011\nD2 = 100100011\nB1 =\nD5 = x1\nD7 = 11111111111111111\n");
    EXPECT_EQ(d->WriteRegisters(), 1);
    // Key order D0..D8, B1, B6, B7; a value that starts with no binary digit is 0 and still written; only
    // 13 characters of a value are read.
    EXPECT_EQ(box->argsOf("SEN_CMD"),
              (std::vector<std::string>{"83", "92", "A1", "D2", "80", "90", "A0", "D5", "8F", "9F", "AF", "D7", "83",
                                        "92", "A1", "B6"}));
    EXPECT_TRUE(cap->contains("Read registers... 0 0 291 0 0 0 0 8191 0 0 291 0"));

    // A box that echoes wrongly three times: a fault.
    box->setReply("SEN_CMD", ControlBoxSim::Reply::wrongEcho());
    const int before = box->count("SEN_CMD");
    EXPECT_EQ(d->WriteOneReg(0x83), 0);
    EXPECT_EQ(d->WriteRegisters(), 0);
    // Three tries from WriteOneReg and three from WriteRegisters, which gives up at the first
    // command that fails and does not go on to the rest of the list.
    EXPECT_EQ(box->count("SEN_CMD") - before, 6);
    EXPECT_TRUE(cap->contains("Write register... 131 = 0x83"));

    // A stopped capture writes nothing more.
    d->mRunning = false;
    // The -1 sets a stopped capture apart from a fault, which returns 0.
    EXPECT_EQ(d->WriteRegisters(), -1);
    EXPECT_EQ(box->count("SEN_CMD") - before, 6);

    box->setReply("SEN_CMD", ControlBoxSim::Reply::closeNow());
    d->mRunning = true;
    EXPECT_EQ(d->WriteOneReg(0x83), 0);
    EXPECT_TRUE(cap->contains("WriteOneReg: Fault in COMM"));
}

TEST_F(VhcRegisters, ReadListIsCheckedBeforeItIsSent)
{
    std::string sixtyTwo = "10";
    for (int i = 0; i < 20; ++i)
        sixtyTwo += " 11";
    // The full text has 62 characters: "10" and twenty times three more. Two more characters make
    // 64, which the last row expects to be refused outright with -1 instead of being cut.
    const std::string sent39 = sixtyTwo.substr(0, 39);
    // Accepted lists are two-digit hex numbers separated by blanks, in either letter case. A
    // well-formed number that is not allowed, such as A5 or E0, is logged with the word VALUE, a
    // bad digit or separator without it. One bad entry rejects the whole list. A null log means
    // the log is not checked.
    struct Case {
        std::string value;
        int result;
        const char* sent; // null: nothing sent
        const char* log;
    } const cases[] = {
        {"1A 2B 3C", 1, "1A 2B 3C", "SET REGS TO READ: 1A 2B 3C"},
        {"1a", 1, "1a", nullptr},
        {"A5 10", 0, nullptr, "#ERR READREGS VALUE: A5 10"},
        {"E0", 0, nullptr, "#ERR READREGS VALUE: E0"},
        {"1F5 10", 0, nullptr, "#ERR READREGS VALUE: 1F5 10"},
        {"G1 20", 0, nullptr, "#ERR READREGS G1 20"},
        {"1A,2B", 0, nullptr, "#ERR READREGS 1A,2B"},
        {"1", 0, nullptr, "NO REGS TO READ"},
        // The link carries at most 39 characters of it.
        {sixtyTwo, 1, sent39.c_str(), nullptr},
        {sixtyTwo + " 1", -1, nullptr, "VhcCommObj::setReadRegs: too long string in the ini-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        newBox();
        auto d = withMeta("[REGISTERS]\nREADREGS = " + c.value + "\n");
        EXPECT_EQ(d->setReadRegs(), c.result);
        const auto sent = box->argsOf("REG_SET");
        if (c.sent) {
            EXPECT_EQ(sent, std::vector<std::string>{c.sent});
        } else if (c.result != 1) {
            EXPECT_TRUE(sent.empty());
        }
        if (c.log) {
            EXPECT_TRUE(cap->contains(c.log));
        }
    }
    // A single token is sent alone, so is one followed by a blank and nothing else.
    newBox();
    // The quotes keep the trailing blank in the value when the file is read; the box must still
    // receive "1A" without it.
    auto d = withMeta("[REGISTERS]\nREADREGS = \"1A \"\n");
    EXPECT_EQ(d->setReadRegs(), 1);
    EXPECT_EQ(box->argsOf("REG_SET"), std::vector<std::string>{"1A"});
    // Without the key: nothing to read.
    d.reset();
    auto e = withMeta("[REGISTERS]\n");
    EXPECT_EQ(e->setReadRegs(), 0);
}

TEST_F(VhcRegisters, ValuesReadBackAfterTheImage)
{
    auto d = device();
    box->setRegVal("00 11 22 33");
    // The result is the length of the text read: four pairs of digits and three blanks make 11.
    // The one-character answer below is too short to be a register value and gives -1.
    EXPECT_EQ(d->readRegVals(), 11);
    EXPECT_TRUE(cap->contains("REGISTER VALUES: 00 11 22 33"));
    box->setRegVal("0");
    EXPECT_EQ(d->readRegVals(), -1);
    EXPECT_TRUE(cap->contains("Register values cannot be read"));
}

} // namespace
} // namespace vexil::vhc
