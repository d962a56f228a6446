#include "vhc/orig/OrigVhVhc.h"
#include "vhc/orig/OrigVhVhcTestSeam.h"

#include "controlbox/controlBoxPty.h"
#include "controlbox/controlBoxSim.h"
#include "platform/usb/serialModemFinder.h"
#include "platform/usb/serialModemFinderTestSeam.h"
#include "support/TempDir.h"
#include "vhc/VhcComm.h"
#include "../vhcFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace vexil::vhc::orig {
namespace {

class TestOrig : public CVhVhc {
public:
    using CVhVhc::cameraVersion;
    using CVhVhc::darkExposureTime;
    using CVhVhc::hdSensor;
    using CVhVhc::mCalFile;
    using CVhVhc::mComm;
    using CVhVhc::mFlashCalNumber;
    using CVhVhc::mDeviceStatus;
    using CVhVhc::mPollThreadAlive;
    using CVhVhc::mRunning;
    using CVhVhc::mTransferState;
    using CVhVhc::serverThreadEnded;
    using CVhVhc::mHost;
    using CVhVhc::mRequestedBinning;
    using CVhVhc::peakFilterAllowed;
    using CVhVhc::roundedCorners;
    using CVhVhc::searchLink;
    using CVhVhc::sensorTypeValue;
    using CVhVhc::useNewRegisters;

    void setVersion(int type, const std::string& text) { setCameraVersion(type, &text); }
    std::wstring sensorName()
    {
        wchar_t text[8] = {};
        return getS(200, text, sizeof text) == 1 ? std::wstring(text) : std::wstring(L"?");
    }
};

class OrigDevice : public test::VhcTest {
protected:
    void TearDown() override
    {
        seam::resetStatics();
        VhcTest::TearDown();
    }
};

// The older rules read the reported text: the FPGA value, HD from 0x90, the corners and the newer
// register set by the first character, the dark's exposure time by the text itself.
TEST_F(OrigDevice, VersionTextRules)
{
    config("[DALLOW]\nDEzUseMedian = 1\nDEzUseMedianHd = 0\n");
    struct Case {
        const char* text;
        int value;
        bool hd;
        bool roundedType1;
        bool newRegs;
        int exposureTime;
        int binning;
    };
    const Case cases[] = {
        {"12", 0x12, false, false, false, 0, 2}, {"90", 0x90, true, true, true, 400, 1},
        {"EB", 0xEB, true, true, true, 400, 1},  {"EF", 0xEF, true, true, true, 400, 1},
        {"5a", 0x5A, false, false, false, 400, 2}, {"5A", 0x5A, false, false, false, 0, 2},
        {"G1", -1, false, true, true, 400, 2},  {"", -1, false, false, false, 0, 2},
        {"4F", 0x4F, false, false, false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fpgaValue(c.text), c.value);
        TestOrig dev;
        dev.setVersion(1, c.text);
        EXPECT_EQ(dev.isDallowHd(), c.hd);
        EXPECT_EQ(dev.hdSensor(), c.hd);
        EXPECT_EQ(dev.peakFilterAllowed(), c.hd);
        EXPECT_EQ(dev.isSmartMedianFilterEnabled(), !c.hd);
        EXPECT_EQ(dev.roundedCorners(), c.roundedType1);
        EXPECT_EQ(dev.useNewRegisters(), c.newRegs);
        EXPECT_EQ(dev.darkExposureTime(), c.exposureTime);
        EXPECT_EQ(dev.getPreprcBinning(), c.binning);
        // A sensor of type 0 never gets rounded corners.
        dev.setVersion(0, c.text);
        EXPECT_FALSE(dev.roundedCorners());
        EXPECT_EQ(dev.useNewRegisters(), c.newRegs);
        // The reported text stays as it came.
        EXPECT_EQ(dev.fpgaVersionText(), c.text);
        EXPECT_EQ(dev.cameraVersion().getFpgaVerStr(), c.text);
    }
}

TEST_F(OrigDevice, SettingsForTheFpgaValue)
{
    config("[DALLOW]\nAutoExpEnabled = 1\nExposureTime = 400\nExpTimeOut = 9000\n"
           "AutoExpThresholdS0 = 50\nAutoExpThresholdS1 = 51\nAutoExpThresholdS2 = 52\n"
           "HdAutoExpThresholdS0 = 70\nHdAutoExpThresholdS1 = 71\nHdAutoExpThresholdS2 = 72\n");
    struct Case {
        int fpga;
        int s0;
        bool raised;
    };
    for (const Case& c : {Case{-1, 50, false}, Case{0x12, 50, false}, Case{0x90, 50, false}, Case{0xE9, 50, false},
                          Case{0xEA, 90, true}, Case{0xEE, 90, true}, Case{0xEF, 70, false}}) {
        SCOPED_TRACE(c.fpga);
        const int before = cap->count("detected -> Increased autoexp thresholds by 20.");
        const SensorInitParams p = getSensorParamsForFpga(c.fpga);
        EXPECT_TRUE(p.enabled);
        EXPECT_EQ(p.thresholdS0, c.s0);
        EXPECT_EQ(p.thresholdS2, c.s0 + 2);
        EXPECT_EQ(p.expTime, 400);
        EXPECT_EQ(p.expTimeout, 9000);
        EXPECT_EQ(cap->count("detected -> Increased autoexp thresholds by 20.") - before, c.raised ? 1 : 0);
    }
    EXPECT_TRUE(cap->contains("VHC: FPGA version EA detected -> Increased autoexp thresholds by 20."));

    // Without a link the version is unknown: the built-in settings, no ini key read.
    TestOrig dev;
    EXPECT_EQ(dev.enquireFpgaVersion(), -1);
    EXPECT_TRUE(dev.getSensorParams() == SensorInitParams());
}

// The sensor type lives in mode 0's sensor-type byte: 0 until the sensor is known and again after
// the tables are set up for the next capture.
TEST_F(OrigDevice, SensorTypeIsModeZerosByte)
{
    TestOrig dev;
    EXPECT_EQ(dev.sensorTypeValue(), 0);
    EXPECT_EQ(dev.sensorName(), L"S0");
    for (int type : {1, 2, 3}) {
        dev.setVersion(type, "90");
        EXPECT_EQ(dev.sensorTypeValue(), type);
        EXPECT_EQ(dev.cameraVersion().getSensorType(), type);
    }
    EXPECT_EQ(dev.sensorName(), L"S2");
    dev.InitializeTables();
    EXPECT_EQ(dev.sensorTypeValue(), 0);
    EXPECT_EQ(dev.fpgaVersionText(), "90");
}

// DarkWearOut alone decides, and 0 is a limit of 0 days: yesterday's dark is replaced, today's kept.
TEST_F(OrigDevice, DarkWearsOutByDarkWearOutAlone)
{
    const std::string path = file("1.dark");
    test::writeFile(path, "dark");
    const std::time_t noon = 1800000000 - 1800000000 % 86400 + 43200;
    utimbuf times{noon, noon};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    struct Case {
        const char* ini;
        int daysLater;
        bool tooOld;
    };
    const Case cases[] = {
        {"DarkWearOut = 0\n", 0, false},  {"DarkWearOut = 0\n", 1, true},
        {"DarkWearOut = 2\n", 2, false},  {"DarkWearOut = 2\n", 3, true},
        // The default and a negative value are 60 days.
        {"", 3, false},                   {"DarkWearOut = -5\n", 3, false},
        {"DarkWearOut = 0\nDarkWearOutHD_S12 = 0\n", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + std::to_string(c.daysLater));
        config(std::string("[DALLOW]\n") + c.ini);
        EXPECT_EQ(detail::darkFileIs2Old(path.c_str(), noon + c.daysLater * 86400), c.tooOld);
    }
    EXPECT_TRUE(detail::darkFileIs2Old(file("missing.dark").c_str(), noon));
}

// A complete transfer that the poll thread has not taken up after the pause is finished by the
// data-server thread itself.
TEST_F(OrigDevice, ServerThreadFinishesAfterAStuckPollThread)
{
    TestOrig dev;
    dev.mPollThreadAlive = 1;
    dev.mRunning = true;
    dev.mTransferState = 1;
    dev.mDeviceStatus = 8;
    dev.serverThreadEnded();
    EXPECT_EQ(dev.mDeviceStatus, 1);
    EXPECT_FALSE(dev.mRunning);
    EXPECT_EQ(dev.mPollThreadAlive, 0);
    EXPECT_EQ(seam::serverEnd(), 1);
    EXPECT_TRUE(cap->contains("VHC: pollThread still running"));
    EXPECT_TRUE(cap->contains("VHC: server thread end: pollThread stuck. Process received image anyway..."));

    // A poll thread that took the image meanwhile, or a failed transfer, is left alone.
    for (int transferState : {1, 32}) {
        TestOrig other;
        other.mPollThreadAlive = 1;
        other.mRunning = true;
        other.mTransferState = static_cast<short>(transferState);
        other.mDeviceStatus = static_cast<short>(transferState == 1 ? 1 : 8);
        other.serverThreadEnded();
        EXPECT_EQ(other.mPollThreadAlive, 1);
        EXPECT_EQ(other.mDeviceStatus, transferState == 1 ? 1 : 8);
    }
}

// A gain file that does not open sends the device to the sensor's flash; without flash data the
// calibration fails.
TEST_F(OrigDevice, MissingCalibrationFileIsLoggedWithItsPath)
{
    TestOrig dev;
    const std::string path = file("7.cal");
    std::snprintf(dev.mCalFile, sizeof dev.mCalFile, "%s", path.c_str());
    dev.mFlashCalNumber = 0;
    EXPECT_FALSE(dev.loadCalibration());
    EXPECT_TRUE(cap->contains("ERROR: Can't open the calibration file \"" + path + "\""));
    EXPECT_TRUE(cap->contains("VHC: the sensor has no calibration data in its flash."));
    EXPECT_FALSE(cap->contains("DISABLED calibration file loading from disk."));
}

// The link search finds the box on its USB modem; a lost link reads as 32 there too.
TEST_F(OrigDevice, UsbModemLinkReportsALostLinkAs32)
{
    sim::ControlBoxSim box;
    sim::ControlBoxPty pty(box);
    ASSERT_TRUE(pty.plug());
    const std::string modem = file("cu.usbmodemBox");
    ASSERT_TRUE(pty.linkAs(modem));
    usb::seam::setSerialModemFinder(std::make_shared<usb::SerialModemFinder>(
        std::vector<std::string>{modem}, usb::SerialModemFinder::Rule::USBMODEM));
    TestOrig dev;
    dev.mHost = "127.0.0.1";
    ASSERT_EQ(dev.searchLink(), 1);
    ASSERT_TRUE(dev.mComm);
    EXPECT_EQ(dev.mComm->whichProtocol(), 48);
    EXPECT_EQ(dev.mComm->getNoConnectionErrCode(), 32);
    char fpga[8] = {};
    EXPECT_EQ(dev.mComm->getFPGAVersion(fpga, sizeof fpga), 1);
    dev.mComm->closeSession();
    EXPECT_EQ(box.errors(), "");
}

} // namespace
} // namespace vexil::vhc::orig
