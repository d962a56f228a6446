// The control box's stored captures and firmware upgrade as the host drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "controlbox/fakeUsbBus.h"
#include "controlbox/firmwareBoxUsb.h"
#include "core/Vexil.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "sensor/dallow/datasetFile.h"
#include "sensor/dallow/fakeData.h"
#include "support/DataRoot.h"
#include "support/TempDir.h"
#include "vhc/vhcSleepTestSeam.h"

namespace {

using vexil::sim::FakeUsbBus;
using vexil::sim::FirmwareBoxUsb;
using vexil::test::FakeIntraData;

// Uses the fake bus and shortened sleeps. The reprocessing test leaves the bus empty and works
// from files alone; the upgrade test puts a firmware box on it.
class VhcReprcHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        vexil::vhc::seam::setTimeScale(0.01);
        bus = std::make_shared<FakeUsbBus>();
        vexil::usb::seam::setBackend(bus);
        std::filesystem::create_directories(R + "/Images");
    }
    void TearDown() override
    {
        DataRootTest::TearDown();
        vexil::usb::seam::resetBackend();
        vexil::vhc::seam::resetTimeScale();
    }

    // Polls until the state in the status word leaves from; the last word.
    static short waitWhileState(int from, short& rc, int ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        short word = 0;
        do {
            rc = VEXIL_get_device_status(&word);
            // The word holds the state times 256 plus a smaller part: 15 * 256 + 100 is state 15
            // with 100. The first poll can end the wait, so the state must already be entered when
            // polling starts. On a timeout the word returned still has the old state, and rc
            // belongs to the last poll.
            if (word / 256 != from)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < end);
        return word;
    }

    std::shared_ptr<FakeUsbBus> bus;
};

TEST_F(VhcReprcHost, ReprocessingKeepsTheSessionForTheNextSave)
{
    FakeIntraData d;
    // The flat image only provides the size; the loop overwrites every pixel with a ramp from 600
    // to 600 + 399 * 4 = 2196 that is the same in each row.
    d.image = FakeIntraData::flat(400, 300, 0, 20.0);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            d.image.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(600 + x * 4);
    d.camera.setFpgaVer("20");
    d.camera.setSensorType(0);
    // Stored in tenths: 650 here is read back as 65.0 through parameter 100.
    d.kv = 650;
    const std::string stem = R + "/Images/0101_120000_DALLOW";
    // The name is passed with its trailing dot, and the extension is added to it: the reprocessing
    // below opens the same stem with "tif".
    ASSERT_EQ(vexil::sensor::dallow::DatasetFile(stem + ".").saveFrom(d), 1);
    ASSERT_EQ(initialize(), VEXIL_OK);

    short detail = -1;
    // The call ends with 39 and not with VEXIL_OK, yet the data it loaded must stay available: the
    // parameter query and the save below depend on it.
    EXPECT_EQ(VEXIL_reprocess_image((stem + ".tif").c_str(), (R + "/out.x").c_str(), &detail, 5), 39);
    double kv = 0;
    EXPECT_EQ(VEXIL_get_Dparam(100, &kv), VEXIL_OK);
    EXPECT_DOUBLE_EQ(kv, 65.0);
    const std::string out = R + "/final.tif";
    EXPECT_EQ(VEXIL_save_image(out.c_str(), &detail, 3), VEXIL_OK);
    // A TIFF file in little-endian byte order begins with "II".
    EXPECT_EQ(vexil::test::readFile(out).substr(0, 2), "II");
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

TEST_F(VhcReprcHost, FirmwareUpgradeInTwoSteps)
{
    FirmwareBoxUsb box(*bus, "2.6.4");
    // The new version differs from the one the box starts with, so the query at the end can tell
    // whether it was read after the upload.
    box.setVersionAfterUpload("2.7.1");
    const std::string fw = R + "/fw.bin";
    vexil::test::writeFile(fw, std::string(1500, 'f'));
    ASSERT_EQ(initialize(), VEXIL_OK);
    DeviceInfo info{};
    info.devType = 3;
    info.sensorType = 4;
    ASSERT_EQ(VEXILVH_upd_software(1, "", fw.c_str(), info), VEXIL_OK);
    short rc = 0;
    // The first step leaves state 1 for state 7 with nothing in the lower part. The second step is
    // started only from there.
    EXPECT_EQ(waitWhileState(1, rc), 7 * 256);
    EXPECT_EQ(VEXILVH_upd_software(2, "", fw.c_str(), info), VEXIL_OK);
    // The second step passes from state 9 to 15, and the lower part ends at 100. Only here is the
    // return code required to be VEXIL_OK.
    EXPECT_EQ(waitWhileState(9, rc), 15 * 256 + 100);
    EXPECT_EQ(rc, VEXIL_OK);
    wchar_t version[16] = {};
    EXPECT_EQ(VEXIL_get_Sparam(120, version, 16), VEXIL_OK);
    EXPECT_EQ(std::wstring(version), L"2.7.1");
    // Compares the whole content, so a lost, repeated or padded block of the 1500 bytes would
    // fail.
    EXPECT_EQ(box.firmware(), std::string(1500, 'f'));
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

} // namespace
