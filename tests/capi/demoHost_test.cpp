// A host's whole session against the demo device, through the C interface and the library's own
// factory table: initialise, inquire, select, grab, fetch, save, exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/vexilTestSeam.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/LogCapture.h"

using namespace vexil;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

unsigned short sampleValue(int x, int y) { return static_cast<unsigned short>((x * 7 + y * 3) % 4096); }

class DemoHost : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        capiseam::resetFrontEnd();
        session::seam::resetFactoryBuilder();
        R = file("R");
        std::filesystem::create_directories(R + "/Config");
        std::filesystem::create_directories(R + "/Samples");
        writeFile(R + "/Config/vexil.ini", "[LOGFILE]\nLogFilePath = " + R + "/Logs\n[PATHS]\nImagesDir  = " + R +
                                               "/Images\nTempDir    = " + R + "/Temp\nSamplesDir = " + R +
                                               "/Samples\nConfigFiles = " + R + "/Config\nCalibFiles = " + R +
                                               "/Calib\n");
    }
    void TearDown() override
    {
        VEXIL_exit();
        capiseam::resetFrontEnd();
        EnvTempDirTest::TearDown();
    }

    void writeSample(int w, int h)
    {
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = sampleValue(x, y);
        img.attrib().pixelUm = 100;
        ASSERT_EQ(imgt::io::saveImg(img, R + "/Samples/db_image_pan0.tif"), imgt::io::Ok);
    }

    short selectDemo()
    {
        short rc = VEXILVH_initialize(R.c_str(), (R + "/Config").c_str());
        if (rc != VEXIL_OK)
            return rc;
        rc = VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(1);
    }

    std::string R;
};

TEST_F(DemoHost, WholeCaptureWithTheAcceptanceCodes)
{
    writeSample(1000, 500);
    char buf[64] = {0};
    EXPECT_EQ(VEXIL_get_error_string(38, buf, 64), VEXIL_OK);
    EXPECT_STREQ(buf, "DEVICE_NOT_SELECTED");
    EXPECT_EQ(VEXIL_exit(), VEXIL_NOT_INITIALIZED);

    ASSERT_EQ(VEXILVH_initialize(R.c_str(), (R + "/Config").c_str()), VEXIL_OK);
    const std::string log = R + "/Logs/Vexil.log";
    EXPECT_NE(readFile(log).find("- - - - INIT END - - - - - -"), std::string::npos);
    int v[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(VEXILVH_get_version(1, &v[0], &v[1], &v[2], &v[3], &v[4]), VEXIL_OK);
    EXPECT_EQ(v[0], 5);

    short type = -1, hw = -1, sw = -1, mm = -1, mp = -1;
    char name[32] = {0};
    ASSERT_EQ(VEXIL_inquire_devices(0, name, &type, &hw, &sw, &mm, &mp), VEXIL_OK);
    EXPECT_EQ(type, 0);
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &type, &hw, &sw, &mm, &mp), VEXIL_OK);
    EXPECT_STREQ(name, "Varnholt Orvex Pan");
    EXPECT_EQ(type, 1);
    EXPECT_EQ(hw, 0);
    EXPECT_EQ(sw, 0);
    EXPECT_EQ(mm, 0);
    EXPECT_EQ(mp, 1);
    short n = 2;
    while (VEXIL_inquire_devices(n, name, &type, &hw, &sw, &mm, &mp) == VEXIL_OK && n < 10)
        ++n;
    EXPECT_EQ(VEXIL_inquire_devices(n, name, &type, &hw, &sw, &mm, &mp), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(type, 0);
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);

    double d = -1;
    EXPECT_EQ(VEXIL_get_Dparam(109, &d), VEXIL_OK);
    EXPECT_EQ(d, 15);
    EXPECT_EQ(VEXIL_get_Dparam(100, &d), VEXIL_OK);
    EXPECT_EQ(d, 66);
    EXPECT_EQ(VEXIL_get_Dparam(5, &d), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d, 0);

    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
    ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_OK);
    EXPECT_EQ(std::vector<short>({w, h, xr, yr, bpp, six}), std::vector<short>({1000, 500, 100, 100, 16, 1}));

    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    long firstBusyMs = -1, doneMs = -1;
    short last = 0;
    while (elapsedMs() < 15000) {
        short p = -1;
        const short rc = VEXIL_get_device_status(&p);
        if (rc == VEXIL_GRAB_NOT_READY) {
            ASSERT_EQ(p, 0);
            ASSERT_EQ(firstBusyMs, -1) << "not ready after busy";
        } else if (rc == VEXIL_GRAB_BUSY) {
            if (firstBusyMs < 0)
                firstBusyMs = elapsedMs();
            ASSERT_EQ(p % 100, 0) << p;
            ASSERT_TRUE(p >= 100 && p <= 800 && p >= last) << p;
            last = p;
        } else {
            ASSERT_EQ(rc, VEXIL_OK);
            ASSERT_EQ(p, 1000);
            doneMs = elapsedMs();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(firstBusyMs, 3800);
    EXPECT_GE(doneMs, 6300);
    EXPECT_LT(doneMs, 9500);
    EXPECT_EQ(last, 800);

    std::vector<unsigned char> b8(500000, 0);
    ASSERT_EQ(VEXIL_get_image(b8.data(), 8, 1, 0, 0, 1000, 500), VEXIL_OK);
    const std::set<unsigned char> spread(b8.begin(), b8.end());
    EXPECT_EQ(*spread.begin(), 0);
    EXPECT_EQ(*spread.rbegin(), 255);
    EXPECT_GT(spread.size(), 200u);
    std::vector<unsigned short> b16(500000, 0);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(b16.data()), 16, 1, 0, 0, 1000, 500), VEXIL_OK);
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 1000; ++x)
            ASSERT_EQ(b16[static_cast<size_t>(y) * 1000 + x], 4095 - sampleValue(x, y)) << x << "," << y;
    EXPECT_EQ(VEXIL_get_image(b8.data(), 8, 0, 0, 0, 1000, 500), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_get_image(b8.data(), 17, 1, 0, 0, 1000, 500), VEXIL_OPERATION_FAILED);

    ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    const std::string saved = R + "/Images/demo_PAN.tif";
    short val = -1;
    ASSERT_EQ(VEXIL_save_image(saved.c_str(), &val, 4), VEXIL_OK);
    EXPECT_EQ(val, 0);
    imgt::ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, saved), imgt::io::Ok);
    EXPECT_EQ(back.w(), 1000);
    EXPECT_EQ(back.h(), 500);
    EXPECT_EQ(VEXIL_save_image((R + "/Images/x_PAN.tif").c_str(), &val, 5), VEXIL_INVALID_PARAMETER_VALUE);
    char path[512] = {0};
    EXPECT_EQ(VEXIL_get_string(3, path, 512, nullptr), VEXIL_OK);
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::path(saved));

    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_INITIALIZED);
    EXPECT_EQ(VEXIL_exit(), VEXIL_NOT_INITIALIZED);

    const std::string text = readFile(log);
    for (const std::string& s : {"Zyrex-pan demo image found: " + R + "/Samples/db_image_pan0.tif.",
                                 std::string("Demo session selected."),
                                 std::string("New session: Orvex+ZyrexPan Demo Image."),
                                 std::string("Invalid requested skipFactor: 0.")})
        EXPECT_NE(text.find(s), std::string::npos) << s;
    for (std::size_t pos = text.find(" ERR "); pos != std::string::npos; pos = text.find(" ERR ", pos + 1)) {
        const std::string line = text.substr(text.rfind('\n', pos) + 1, text.find('\n', pos) - text.rfind('\n', pos));
        EXPECT_EQ(line.find("VALUE_NOT_AVAILABLE"), std::string::npos) << line;
    }
}

TEST_F(DemoHost, FailuresBeforeAndWithoutACapture)
{
    // An unreadable sample still offers the device; its inquiry then fails.
    writeFile(R + "/Samples/db_image_pan0.tif", "not a tiff");
    ASSERT_EQ(selectDemo(), VEXIL_OK);
    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
    EXPECT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_FILE_IMAGE_READ_ERROR);
    short val = 0;
    EXPECT_EQ(VEXIL_save_image((R + "/Images/a_PAN.tif").c_str(), &val, 4), VEXIL_NO_IMAGE_DATA);
    unsigned char b[4] = {0};
    EXPECT_EQ(VEXIL_get_image(b, 8, 1, 0, 0, 0, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_get_image(nullptr, 8, 1, 0, 0, 2, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);

    // No sample at all: no device.
    std::filesystem::remove(R + "/Samples/db_image_pan0.tif");
    EXPECT_EQ(selectDemo(), VEXIL_DEV_NOT_PRESENT);
}

} // namespace
