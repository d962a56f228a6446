// The control-box device's parameter calls: what the capture and the X-ray unit left in the device,
// the binning the preprocessing applies, and the few settings the device takes.
#include "vhc/VhVhc.h"

#include "core/env.h"
#include "core/errcodes.h"
#include "vhcDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>
#include <limits>
#include <string>
#include <vector>

namespace vexil::vhc {
namespace {

using test::TestVhc;

// The parameter calls need the library marked as initialised. The flag is global, so TearDown
// clears it for the tests that follow.
class VhcParams : public test::VhcDeviceTest {
protected:
    void SetUp() override
    {
        VhcDeviceTest::SetUp();
        Env::isVexilInitCalled(true);
    }
    void TearDown() override
    {
        Env::isVexilInitCalled(false);
        VhcDeviceTest::TearDown();
    }
    // A sensor of the given type and FPGA version, as the poll thread leaves it.
    static void sensor(TestVhc& d, int type, const char* fpga)
    {
        d.mCameraVersion.setSensorType(type);
        d.mCameraVersion.setFpgaVer(fpga);
    }
};

TEST_F(VhcParams, UnitValuesNeedTheUnitLink)
{
    TestVhc d;
    d.mKv = 70;
    d.mMa = 8;
    d.mExposureTimeMs = 350;
    d.mDap = 1.25;
    double v = -1;
    for (int id : {100, 101, 102, 107})
        EXPECT_EQ(d.getD(id, &v), VEXIL_VALUE_NOT_AVAILABLE) << id;
    // None of the four failed calls may have written to the caller's variable, so it still holds
    // -1.
    EXPECT_EQ(v, -1);

    d.mLumnetConnected = 1;
    const struct {
        int id;
        // The exposure time is kept in milliseconds but given in seconds, so 350 comes back as
        // 0.35.
        double want;
    } rows[] = {{100, 70}, {101, 8}, {102, 0.35}, {107, 1.25}, {109, 6}, {201, 0}, {214, 0}};
    for (const auto& r : rows) {
        EXPECT_EQ(d.getD(r.id, &v), VEXIL_OK) << r.id;
        EXPECT_DOUBLE_EQ(v, r.want) << r.id;
    }
    EXPECT_EQ(d.getD(2000, &v), VEXIL_VALUE_NOT_AVAILABLE);
    // A null target is refused even for an id that has a value at this point.
    EXPECT_EQ(d.getD(102, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
}

TEST_F(VhcParams, ValuesOutsideTheirRangeAreNotAvailable)
{
    TestVhc d;
    double v = 0;
    // Before any image: no image kind, no log figures, no automatic window.
    for (int id : {106, 501, 502, 503, 507})
        EXPECT_EQ(d.getD(id, &v), VEXIL_VALUE_NOT_AVAILABLE) << id;
    // The placeholder for "no value" must not reach the host as if it were a number.
    d.m_magnification = TestVhc::NO_VALUE;
    EXPECT_EQ(d.getD(106, &v), VEXIL_VALUE_NOT_AVAILABLE);
    d.m_magnification = 106;
    EXPECT_EQ(d.getD(106, &v), VEXIL_OK);
    EXPECT_EQ(v, 106);

    // Each of these lies just outside its range: 4095 is the last value accepted for 508, a
    // negative reference is refused for 509, and 65536 is too large for 510.
    d.mExposureLogPermille = 4096;
    d.mExposureRef = -1;
    d.mExposureRatio = 65536;
    for (int id : {508, 509, 510})
        EXPECT_EQ(d.getD(id, &v), VEXIL_VALUE_NOT_AVAILABLE) << id;
    d.mExposureLogPermille = 4095;
    d.mExposureRef = 2614;
    d.mExposureRatio = 0.5;
    EXPECT_EQ(d.getD(508, &v), VEXIL_OK);
    EXPECT_EQ(v, 4095);
    EXPECT_EQ(d.getD(510, &v), VEXIL_OK);
    EXPECT_EQ(v, 0.5);

    // The window and gamma of the last display become available once they are set; before that the
    // same ids were refused.
    d.m_clip_level_high_used = 3000;
    d.m_clip_level_low_used = 200;
    d.m_gamma_used = 1.5;
    EXPECT_EQ(d.getD(503, &v), VEXIL_OK);
    EXPECT_EQ(v, 200);
    EXPECT_EQ(d.getD(501, &v), VEXIL_OK);
    EXPECT_EQ(v, 1.5);
}

// Three sources are tried in rising order of weight for an HD sensor: the default, the host's
// request and the ini. A sensor that is not HD bins by 2 even when 1 was requested.
TEST_F(VhcParams, BinningFollowsTheIniTheSensorAndTheRequest)
{
    TestVhc d;
    double v = 0;
    // A sensor that is not HD bins whatever the host asks.
    sensor(d, 1, "50");
    // The value is rounded to the nearest whole number, so 1.4 is stored as 1.
    EXPECT_EQ(d.setD(108, 1.4), VEXIL_OK);
    EXPECT_EQ(d.mRequestedBinning, 1);
    EXPECT_EQ(d.getD(108, &v), VEXIL_OK);
    EXPECT_EQ(v, 2);
    // An HD sensor follows the request.
    sensor(d, 1, "EA");
    EXPECT_EQ(d.getD(108, &v), VEXIL_OK);
    EXPECT_EQ(v, 1);
    // Here 2.6 rounds to 3, which is not supported. The call still returns VEXIL_OK; only the
    // warning tells, and the earlier request of 1 stays.
    EXPECT_EQ(d.setD(108, 2.6), VEXIL_OK);
    EXPECT_TRUE(cap->contains("Unsupported binning request: 3.")) << cap->text();
    EXPECT_TRUE(cap->contains("WARN"));
    EXPECT_EQ(d.mRequestedBinning, 1);
    std::vector<short> normal(30, 0);
    // Operation 3 reads the wanted resolution from slot 1 of the table, and 2 stands for binning
    // by 2.
    normal[1] = 2;
    EXPECT_EQ(d.getSetParams(3, normal.data()), VEXIL_OK);
    EXPECT_EQ(d.getD(108, &v), VEXIL_OK);
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(cap->contains("Binning requested: 2. ini: 0."));
    std::vector<short> odd(30, 0);
    odd[1] = 5;
    EXPECT_EQ(d.getSetParams(3, odd.data()), VEXIL_OK);
    EXPECT_TRUE(cap->contains("Given paramMode: 5 is not HIGH/NORMAL_RESOLUTION, ignored."));
    EXPECT_EQ(d.mRequestedBinning, 2);

    // The ini's binning holds over both.
    configure("[DALLOW]\nDEzBinning = 1\n");
    // The last request was 2, so the 1 read here can only come from the ini, which is looked up
    // again at this call.
    EXPECT_EQ(d.getD(108, &v), VEXIL_OK);
    EXPECT_EQ(v, 1);
}

TEST_F(VhcParams, SettingsTakeTheirValuesOrRefuseThem)
{
    TestVhc d;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Id 213 takes 0 up to but not including 6 and cuts the fraction, so 5.9 is stored as 5. Id
    // 2000 takes 1 to 100, and 100.4 becomes 100. NaN compares false with everything, so a range
    // test must be written in a way that refuses it.
    const struct {
        int id;
        double value;
        short rc;
    } rows[] = {
        {213, 5.9, VEXIL_OK},
        {213, 6, VEXIL_INVALID_PARAMETER_VALUE},
        {213, -0.5, VEXIL_INVALID_PARAMETER_VALUE},
        {213, nan, VEXIL_INVALID_PARAMETER_VALUE},
        {2000, 0, VEXIL_INVALID_PARAMETER_VALUE},
        {2000, 100.4, VEXIL_OK},
        {2000, 101, VEXIL_INVALID_PARAMETER_VALUE},
        {100, 3, VEXIL_OK},
        {102, 3, VEXIL_OK},
        {214, 1, VEXIL_CANNOT_SET_PARAMETER},
        {999, 1, VEXIL_CANNOT_SET_PARAMETER},
    };
    for (const auto& r : rows)
        EXPECT_EQ(d.setD(r.id, r.value), r.rc) << r.id << " " << r.value;
    // The refused calls came after the accepted one and must not have changed the stored 5.
    EXPECT_EQ(d.mStoredLevel, 5);
    EXPECT_EQ(d.m_nJpegQuality, 100);
    double v = 0;
    EXPECT_EQ(d.getD(213, &v), VEXIL_OK);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(d.setS(110, L"x", 1), VEXIL_CANNOT_SET_PARAMETER);

    std::vector<VexilParam> records(2);
    records[0].tag = 108;
    records[1].tag = 108;
    EXPECT_EQ(d.setParams(records.data(), 2), VEXIL_OK);
    // The id 100 is accepted by setD() above but not in a list of records, where one such record
    // fails the whole call.
    records[1].tag = 100;
    EXPECT_EQ(d.setParams(records.data(), 2), VEXIL_CANNOT_SET_PARAMETER);
}

TEST_F(VhcParams, TextsFitTheCallersBuffer)
{
    TestVhc d;
    sensor(d, 3, "50");
    d.mSensorSerial = 137412;
    d.mBoxSwVersion = "VHC 2.4.1";
    wchar_t text[32];
    // Ten characters would hold "Dallow" with its end mark, yet the call is refused: id 110 asks
    // for a larger buffer, whereas id 500 below cuts its text to fit.
    EXPECT_EQ(d.getS(110, text, 10), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(d.getS(110, text, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(text), L"Dallow");
    EXPECT_EQ(d.getS(200, text, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(text), L"S2");
    EXPECT_EQ(d.getS(500, text, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(text), L"137412");
    // Cut to the buffer, always terminated.
    EXPECT_EQ(d.getS(500, text, 4), VEXIL_OK);
    // A buffer of 4 holds three digits and the terminator.
    EXPECT_EQ(std::wstring(text), L"137");
    EXPECT_EQ(d.getS(111, text, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(text), L"VHC 2.4.1");
    EXPECT_EQ(d.getS(112, text, 32), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST_F(VhcParams, ShortTableOperations)
{
    TestVhc d;
    sensor(d, 1, "50");
    std::vector<short> t(30, 0);
    EXPECT_EQ(d.getSetParams(4, t.data()), VEXIL_OK);
    EXPECT_EQ(t[0], 11);
    EXPECT_EQ(t[1], 2);
    EXPECT_EQ(t[22], 1);
    EXPECT_EQ(t[23], 0);
    // Slots that the operation does not fill are set to NO_VALUE, so the zeros passed in do not
    // look like results.
    EXPECT_EQ(t[3], TestVhc::NO_VALUE);

    d.mLumnetConnected = 1;
    d.mKv = 70;
    d.mMa = 8;
    d.mExposureTimeMs = 350;
    EXPECT_EQ(d.getSetParams(2, t.data()), VEXIL_OK);
    // The time stands in slot 5 in milliseconds, unlike the seconds that getD() gives for id 102.
    EXPECT_EQ((std::vector<short>{t[0], t[1], t[3], t[4], t[5], t[14], t[22]}),
              (std::vector<short>{6, 2, 70, 8, 350, 1, 1}));

    EXPECT_EQ(d.getSetParams(7, t.data()), VEXIL_BAD_PARAM_OPERATION);
    // An unknown operation still overwrites the whole table, so the results of the call before
    // cannot be taken for its own.
    EXPECT_EQ(t, std::vector<short>(30, TestVhc::NO_VALUE));

    // Not before the library is initialised.
    Env::isVexilInitCalled(false);
    EXPECT_EQ(d.getSetParams(4, t.data()), VEXIL_NOT_INITIALIZED);
    EXPECT_TRUE(cap->contains("ERROR: CVhVhc::getSetParams fail, VEXIL_NOT_INITIALIZED"));
    // The library is not initialised here either, so this result shows that the null table is
    // checked first.
    EXPECT_EQ(d.getSetParams(4, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
}

} // namespace
} // namespace vexil::vhc
