#pragma once
// The older implementation of the control-box device, chosen by [DALLOW] OrigUsbEnable. It is the
// current device (vhc/VhVhc.h) with these differences: the sensor's FPGA version is kept as the text
// the box reported and the sensor type in mode 0's sensor-type byte; the HD questions follow the
// older rules (see fpgaValue); the links are the older ones of this folder (no USB bulk link, no
// USB probe when the workstation has no line in "DallowEthernetConfig.txt"); a lost link is 32 on
// every link; the poll thread sends the auto-exposure settings again once it knows the FPGA
// version; a dark file wears out by [DALLOW] DarkWearOut alone; and no firmware upload is offered.
#include "legacy/vhdev/VhDev.h"
#include "vhc/VhVhc.h"
#include "vhc/sensorInitParams.h"

#include <ctime>
#include <string>

namespace vexil::vhc::orig {

// The FPGA value of a version text: its first two characters as hexadecimal digits (0 to 255), -1
// when either is not one.
int fpgaValue(const char* text);

// The auto-exposure settings for an FPGA value: the HD keys from 234 (0xEA) on, else the non-HD keys
// (also for -1), sanitised; from 234 to 238 the thresholds are raised by 20.
SensorInitParams getSensorParamsForFpga(int fpga);

// The [DALLOW] ExposureTime that a new dark sets for the version text: 400 when its first
// character is above '4' and it is not '5' followed by a character up to 'A', else 0.
int darkExposureTimeFor(const char* text);

// True when the dark file must not be used: older than [DALLOW] DarkWearOut days (default 60; 0 is a
// limit of 0 days, a negative value counts as 60), or its date cannot be read.
bool darkFileIs2Old(const char* path);

namespace detail {
bool darkFileIs2Old(const char* path, std::time_t now);
}

class CVhVhc : public vhc::CVhVhc {
public:
    CVhVhc();
    ~CVhVhc() override;

    // This workstation's line of "DallowEthernetConfig.txt"; without one no device is usable.
    bool load_config();

    // The box's FPGA version into the version text: its value (0 to 255), -1 when it could not be
    // read or is not hexadecimal.
    int enquireFpgaVersion();
    // The settings for the box's FPGA version; the built-in defaults when it is unknown or 0.
    SensorInitParams getSensorParams() override;
    bool isDallowHd() const;
    // The gain file is present when it opens; else the flash path as in the current device.
    bool loadCalibration() override;

    // The FPGA version text as the box reported it (empty until asked).
    std::string fpgaVersionText() const;

protected:
    short searchLink() override;
    sensor::dallow::CameraVersion cameraVersion() const override;
    void setCameraVersion(int sensorType, const std::string* fpgaVersion) override;
    bool hdSensor() const override { return isDallowHd(); }
    bool peakFilterAllowed() const override { return isDallowHd(); }
    bool roundedCorners() const override;
    bool useNewRegisters() const override;
    int sensorTypeValue() const override;
    int darkExposureTime() const override;
    bool darkFileTooOld() const override;
    bool fpgaVersionRead() override;
    // The reported version stays for every later test.
    void cropDone() override {}
    SensorInitParams initSensorParams(bool& logSettings) override;
    void serverThreadEnded() override;

private:
    // Guarded by mVersionMutex: the poll thread sets it, the host's calls read it.
    char mFpgaVersionText[8];
};

class CVhVhcFactory : public VhDeviceFactory {
public:
    CVhVhcFactory();
    ~CVhVhcFactory() override;

    void init() override;
    void prepareInquire() override;
    // A demo device when allowed and a sample is found, else a configured device or nothing.
    void inquireDevices(bool demoAllowed) override;
    // The current device's reprocess session: stored captures are the same.
    session::SessionIF* makeReprcSession(const std::string& rawPath) const override;
    void reset() override;
    int devTypeId() const override;
};

} // namespace vexil::vhc::orig
