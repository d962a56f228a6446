/*
 * Tests that a device factory finds a sample image, holds the demo device made for it and hands
 * that device over once. A small factory derived from VhDeviceFactory offers the demo, and the
 * fixture writes samples into a folder that the configuration names as SamplesDir. The tests fill
 * the factory with inquireDevices, read the device's data through it and then take the device with
 * makeSession. A sample has to be on disk before inquireDevices runs, because the demo is offered
 * from that folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/TestDevice.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhWenda2eth.h"

using vexil::CVhDevice;
using vexil::VhDeviceFactory;
using vexil::test::TestDevice;

namespace {

class TestFactory : public VhDeviceFactory {
public:
    void inquireDevices(bool demoAllowed) override
    {
        if (demoAllowed)
            assignDemoSession<TestDevice>("/db_image_pan0.tif", "Pan");
    }
    int devTypeId() const override { return 15; }
};

class VhFactory : public vexil::test::VhDevTest {
protected:
    void SetUp() override
    {
        VhDevTest::SetUp();
        samples = file("Samples");
        std::filesystem::create_directories(samples);
        config("[PATHS]\nSamplesDir = " + samples + "\n");
    }
    void writeSample(const std::string& name, int w, int h)
    {
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        img.fill(100);
        ASSERT_EQ(imgt::io::saveImg(img, samples + "/" + name), imgt::io::Ok);
    }
    std::string samples;
};

// The digit in the name only marks a place to fill: asked for pan0, the search tries pan1 to pan9
// first and pan0 last. With pan0, pan3 and pan7 on disk it therefore returns pan3.
TEST_F(VhFactory, SampleSearchProbesDigitsOneToNineThenZero)
{
    TestFactory f;
    EXPECT_EQ(f.findDebugImage("/db_image_pan0.tif"), "");
    writeSample("db_image_pan0.tif", 4, 4);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.findDebugImage("/db_image_pan0.tif"), samples + "/db_image_pan0.tif");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 9) << "found on the tenth attempt, after nine 1 ms pauses";
    writeSample("db_image_pan3.tif", 4, 4);
    writeSample("db_image_pan7.tif", 4, 4);
    EXPECT_EQ(f.findDebugImage("/db_image_pan0.tif"), samples + "/db_image_pan3.tif");
    EXPECT_EQ(f.findDebugImage("ab"), "") << "no digit position";
}

TEST_F(VhFactory, HeldDeviceAnswersUntilHandedOver)
{
    TestFactory f;
    // Nothing is held yet, so each query has to throw; one that returned a default value instead
    // would reach ADD_FAILURE.
    const std::function<void()> queries[] = {
        [&] { f.name(); },       [&] { f.devType(); },    [&] { f.devHwRev(); },
        [&] { f.devSwRev(); },   [&] { f.devMaxMode(); }, [&] { f.devMaxProg(); },
    };
    for (const auto& q : queries) {
        try {
            q();
            ADD_FAILURE() << "no exception";
        } catch (const vexil::VhException& e) {
            EXPECT_NE(std::string(e.what()).find("Device not initialized."), std::string::npos);
        }
    }

    writeSample("db_image_pan0.tif", 30, 20);
    // The counter is static, so it is zeroed here to make the 1 expected below stand for the
    // device replaced in this test.
    TestDevice::destroyed = 0;
    f.reset();
    f.inquireDevices(true);
    ASSERT_EQ(f.factoringState(), vexil::session::FS_CONFIGURED);
    EXPECT_TRUE(cap->contains("Pan demo image found."));
    EXPECT_STREQ(f.name(), "Test device");
    EXPECT_EQ(f.devType(), 1);
    EXPECT_EQ(f.devHwRev(), 3);
    EXPECT_EQ(f.devSwRev(), 4);
    EXPECT_EQ(f.devMaxMode(), 2);
    EXPECT_EQ(f.devMaxProg(), 7);
    EXPECT_EQ(f.devTypeId(), 15);

    // A second detection replaces the device; the first is deleted.
    const CVhDevice* first = f.getSession();
    f.reset();
    EXPECT_EQ(f.getSession(), first) << "reset keeps the held device";
    f.inquireDevices(true);
    EXPECT_NE(f.getSession(), first);
    EXPECT_EQ(TestDevice::destroyed, 1);

    // The caller owns what makeSession returns, hence the unique_ptr. An empty-handed second call
    // still gives VEXIL_OK, so a caller has to test the pointer and not the code.
    short code = 0;
    std::unique_ptr<vexil::session::SessionIF> s(f.makeSession(code));
    ASSERT_TRUE(s);
    EXPECT_EQ(code, VEXIL_OK);
    EXPECT_EQ(f.factoringState(), vexil::session::FS_CONFIGURED);
    code = 0;
    EXPECT_EQ(f.makeSession(code), nullptr) << "handed over: nothing held";
    EXPECT_EQ(code, VEXIL_OK);

    // The demo device reports the sample's size as mode 0.
    ASSERT_EQ(s->selectDev(), VEXIL_OK);
    int v[6] = {};
    ASSERT_EQ(s->inquireImage(0, 0, 0, v[0], v[1], v[2], v[3], v[4], v[5]), VEXIL_OK);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{30, 20, 132, 132, 16, 1}));
    // Handing the device over left the state at FS_CONFIGURED; setting a null session is what
    // brings it back to FS_RESET.
    f.setSession(nullptr);
    EXPECT_EQ(f.factoringState(), vexil::session::FS_RESET);
}

TEST_F(VhFactory, IntraoralFactoryOffersItsDemoOnlyWhenAllowed)
{
    writeSample("db_image_intra0.tif", 40, 30);
    vexil::CVhWenda2EthFactory f;
    EXPECT_EQ(f.devTypeId(), 5);
    // The sample is already on disk here, so it is the flag that keeps the factory unconfigured
    // and not a missing file.
    f.inquireDevices(false);
    EXPECT_FALSE(f.isConfigured());
    f.inquireDevices(true);
    ASSERT_TRUE(f.isConfigured());
    EXPECT_TRUE(cap->contains("Intra demo image found."));
    EXPECT_STREQ(f.name(), "Varnholt WENDA2 ETHERNET");
    EXPECT_EQ(f.devType(), 3);
    EXPECT_EQ(f.devMaxMode(), 6);
    EXPECT_EQ(f.devMaxProg(), 1);
}

} // namespace
