// The unit's two factories in the library's own table, as a host meets them: both counted when the
// unit is configured, the host's raw unit command taken by the pan factory, and the ceph selection
// refused while a 3D sensor blocks the ceph arm.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "core/Vexil.h"
#include "core/errcodes.h"
#include "orvex/orvexSim.h"
#include "support/DataRoot.h"

namespace {

using R = vexil::sim::OrvexSim::Reply;

class UnitFactoriesHost : public vexil::test::DataRootTest {
protected:
    void TearDown() override
    {
        DataRootTest::TearDown();
        unit.stop();
        EXPECT_EQ(unit.errors(), "");
    }
    vexil::sim::OrvexSim unit;
};

TEST_F(UnitFactoriesHost, CephSelectionStopsAtTheBlocking3dSensor)
{
    writeIni("[LOGFILE]\nOrvexLogSave = 0\n");
    unit.set("conn", R::text("3D4 CEPH\r\n"));
    unit.start();
    vexil::test::writeFile(R + "/Config/OrvexEthernetConfig.txt",
                           "localhost=127.0.0.1:" + std::to_string(unit.port()) + "\n");
    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    char name[64] = {0};
    short type = 0, hw = 0, sw = 0, mode = 0, prog = 0;
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &type, &hw, &sw, &mode, &prog), VEXIL_OK);
    EXPECT_STREQ(name, "Varnholt Orvex Pan");
    ASSERT_EQ(VEXIL_inquire_devices(2, name, &type, &hw, &sw, &mode, &prog), VEXIL_OK);
    EXPECT_STREQ(name, "Varnholt Orvex Ceph");
    EXPECT_EQ(type, 2);

    // The host's raw command goes to the factories: always 1.
    const wchar_t cmd[] = L"xtra on\r\n";
    EXPECT_EQ(VEXIL_set_Sparam(60001, cmd, static_cast<int>(std::wcslen(cmd))), VEXIL_OK);

    EXPECT_EQ(VEXIL_select_device(2), VEXIL_REMOVE_3D_SENSOR);
    EXPECT_NE(logText().find("Ceph blocked by 3D sensor."), std::string::npos);
    EXPECT_EQ(unit.count("xtra"), 0) << "the ceph side never sends the pan side's command";
}

} // namespace
