/*
 * Lets the base class's database and demo grab run without hardware: selecting the device reads
 * the database image, starting a grab records its type and begins it, and status calls pass
 * through to the base. The other calls answer fixed codes or values the test sets. The fixture
 * sets the process-wide state before each test and puts it back afterwards.
 */
#pragma once
// A legacy device with a mode table and an image set by the test, and the fixture its tests share:
// a main configuration in a temp folder, the process log captured, the library marked initialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "support/LogCapture.h"

namespace vexil::test {

class TestDevice : public CVhDevice {
public:
    // The fixture does not reset it, so compare the count before and after, or set it first.
    static int destroyed;

    explicit TestDevice(int devType = 1, int subType = 4)
    {
        std::strcpy(m_szDevName, "Test device");
        m_nDevType = static_cast<int16_t>(devType);
        m_nDevSubType = static_cast<uint16_t>(subType);
        m_nHwRev = 3;
        m_nSwRev = 4;
        m_nMaxMode = 2;
        m_nMaxProg = 7;
    }
    ~TestDevice() override { ++destroyed; }

    // Call it before using a mode, as the constructor fills no entry. Values are narrowed to 16
    // bits, so keep them within 32767; fields not named here keep what they held.
    void setMode(int idx, int rawW, int rawH, int calW, int calH, int pixelH = 100, int pixelV = 100, int depth = 12)
    {
        ModeEntry& m = m_modeTable[idx];
        m.nRawWidth = static_cast<int16_t>(rawW);
        m.nRawHeight = static_cast<int16_t>(rawH);
        m.nCalWidth = static_cast<int16_t>(calW);
        m.nCalHeight = static_cast<int16_t>(calH);
        m.nPixelSizeH = static_cast<int16_t>(pixelH);
        m.nPixelSizeV = static_cast<int16_t>(pixelV);
        m.nPixelDepth = static_cast<int16_t>(depth);
        m.nScanDir = 1;
    }
    const ModeEntry& mode(int idx) const { return m_modeTable[idx]; }
    // The device owns this copy, allocated with new[] to match the delete[]. Its length is not
    // stored, so px must cover the size set for the selected mode.
    void setImage(const std::vector<unsigned short>& px)
    {
        delete[] m_pImage;
        m_pImage = new unsigned short[px.size()];
        std::copy(px.begin(), px.end(), m_pImage);
    }
    // n must not exceed the number of values in the current image, which must exist.
    std::vector<unsigned short> image(std::size_t n) const { return {m_pImage, m_pImage + n}; }
    void calibration(int c) { m_bCalibrationOn = c; }
    void useLogarithm(bool on) { m_useLogarithm = on ? 1 : 0; }
    int jpegQuality() const { return m_nJpegQuality; }
    int dbCountdown() const { return m_nDbCountdown; }
    static void selectMode(int m) { m_nSelectedModeIndex = m; }

    // getSetParams(4): these exposure values (NO_VALUE: unknown).
    short kV = 70;
    short mA = 8;
    short configureRc = 1;
    int configureCalls = 0;

    short getD(int, double*) override { return 36; }
    short getS(int, wchar_t*, int) override { return 36; }
    short setD(int, double) override { return 37; }
    short setS(int, const wchar_t*, int) override { return 37; }
    short selectDev() override { return ReadDbImage(); }
    short unselectDev() override { return 1; }
    short initGrabbing(session::GrabType type, bool) override
    {
        // The type is recorded first, so it is in place when the grab begins.
        m_bCalibrationOn = grabTypeToLegacy(type);
        InitDbGrabbing();
        return 1;
    }
    short getDeviceStatus(short* p) override { return GetDbDeviceStatus(p); }
    short finishGrabbing() override { return 1; }
    const char* reprcFileTag() const override { return "TEST"; }
    short getParams(long, VexilParam*, char*, long, long, long*) override { return 36; }
    short setParams(VexilParam*, long) override { return 37; }
    short getSetParams(short op, short* t) override
    {
        // The table is cleared even for a refused operation, so a caller getting 12 finds no old
        // values in it.
        std::fill(t, t + SHORT_PARAM_COUNT, NO_VALUE);
        if (op != 4)
            return 12;
        t[3] = kV;
        t[4] = mA;
        return 1;
    }
    short getReadyRequest(short*) override { return 1; }
    short programSensor(long, long, long, long, unsigned char) override { return 1; }
    short exposureEnabled(short) override { return 1; }
    short exposureDone(short*) override { return 1; }
    // Counts every call but takes over the mode and calibration only when configureRc is 1 or 25.
    // With 12, for example, the earlier selection stays and the caller gets 12.
    short ConfigureCalibration(short mode, short calibration) override
    {
        ++configureCalls;
        if (configureRc == 1 || configureRc == 25) {
            m_nSelectedModeIndex = mode;
            m_bCalibrationOn = calibration;
        }
        return configureRc;
    }
};

// Inline, so several test files can include this header and still share one counter.
inline int TestDevice::destroyed = 0;

class VhDevTest : public LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        CVhDevice::InitStatic();
        // Makes the library count as initialised without running its real start-up.
        Env::isVexilInitCalled(true);
        vhdev::seam::setDemoStepMs(0);
    }
    void TearDown() override
    {
        vhdev::seam::resetDemoStepMs();
        // Cancels an allocation failure a test may have left armed, before it can hit the clean-up
        // below or the next test.
        vhdev::seam::failAllocations(0);
        Env::isVexilInitCalled(false);
        CVhDevice::InitStatic();
        LoggedEnvTest::TearDown();
    }
    // The configuration with its images folder in the temp dir, and extra lines.
    void configImages(const std::string& extra = "")
    {
        // The extra text continues the [PATHS] section: bare keys land there, others need their
        // own header.
        config("[PATHS]\nImagesDir = " + file("Images") + "\n" + extra);
    }
};

} // namespace vexil::test
