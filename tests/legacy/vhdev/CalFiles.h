#pragma once
// Calibration files as the line-sensor calibrator writes them, for the device tests.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sensor/calibration/calibrationTools.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "support/CalImageBuilder.h"
#include "support/TempDir.h"

namespace vexil::test {

// What the calibrator writes for the pan (binning 3, 1052 rows) or ceph (2104 rows) builder exposure,
// made once in a folder of its own.
inline const std::string& calibratorFile(bool pan)
{
    static std::string texts[2];
    std::string& text = texts[pan ? 1 : 0];
    if (text.empty()) {
        TempDir dir;
        CalImageBuilder b = pan ? panExposure() : cephExposure(true);
        DeviceInfo dev{};
        dev.devType = 1;
        dev.sensorType = 2;
        dev.opMode = 1;
        std::strcpy(dev.serial, "4711");
        char name[64];
        using sensor::calibration::CalibrationTools;
        EXPECT_EQ(CalibrationTools::getDefaultCalFilename(dev, b.bin(), pan ? 1 : 0, name, sizeof name), 1);
        const std::string path = dir.file(name);
        sensor::calibration::Zyrex4Calibrator cal(pan);
        cal.initialize(dev, b.calImage(), nullptr);
        EXPECT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), path.c_str(), true), 1);
        text = readFile(path);
    }
    return text;
}

} // namespace vexil::test
