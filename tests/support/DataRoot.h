#pragma once
// Host-level tests of the C interface on a data root of their own: <tmp>/R, whose Config/vexil.ini
// points the log, images, temporary, samples, configuration and calibration folders into R. The
// front end starts and ends each test reset (the executable compiles the C interface source).
//
//   class MyHost : public vexil::test::DataRootTest {};
//   TEST_F(MyHost, X) { ASSERT_EQ(initialize(), VEXIL_OK); ... }
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/Vexil.h"
#include "core/vexilTestSeam.h"
#include "session/demoSessionTestSeam.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/LogCapture.h"

namespace vexil::test {

class DataRootTest : public EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        capiseam::resetFrontEnd();
        session::seam::resetFactoryBuilder();
        R = file("R");
        std::filesystem::create_directories(R + "/Config");
        std::filesystem::create_directories(R + "/Samples");
        writeIni();
    }
    void TearDown() override
    {
        VEXIL_exit();
        capiseam::resetFrontEnd();
        session::seam::resetFactoryBuilder();
        session::seam::resetDemoTiming();
        EnvTempDirTest::TearDown();
    }

    // The main configuration with its folders, followed by extra lines.
    void writeIni(const std::string& extra = "")
    {
        writeFile(R + "/Config/vexil.ini", "[LOGFILE]\nLogFilePath = " + R + "/Logs\n[PATHS]\nImagesDir  = " + R +
                                               "/Images\nTempDir    = " + R + "/Temp\nSamplesDir = " + R +
                                               "/Samples\nConfigFiles = " + R + "/Config\nCalibFiles = " + R +
                                               "/Calib\n" + extra);
    }
    short initialize() { return VEXILVH_initialize(R.c_str(), (R + "/Config").c_str()); }
    // Initializes, inquires and selects device 1: the select's code, or -1 (initialize) or -2
    // (inquire) when an earlier step failed.
    short selectFirstDevice()
    {
        if (initialize() != VEXIL_OK)
            return -1;
        if (VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != VEXIL_OK)
            return -2;
        return VEXIL_select_device(1);
    }
    // Polls the device status until it is want (or ms pass); the last status.
    static short waitStatus(short want, int ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        short rc = 0;
        do {
            short p = 0;
            rc = VEXIL_get_device_status(&p);
            if (rc == want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < end);
        return rc;
    }
    std::string logText() const { return readFile(R + "/Logs/Vexil.log"); }

    std::string R;
};

} // namespace vexil::test
