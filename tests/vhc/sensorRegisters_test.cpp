// The register texts of a sensor's metadata file and its auto-exposure settings as values.
#include "vhc/sensorInitParams.h"
#include "vhc/sensorRegisters.h"

#include <gtest/gtest.h>

#include <string>

namespace vexil::vhc {
namespace {

// Text that does not start with "[" is NotRegister, while text that does but breaks the form is
// Bad. The address is hexadecimal and the value binary: "[1A]=101101" gives address 26 and value
// 45.
TEST(SensorRegisterText, SettingsNeedAnAddressAByteAndBinaryDigits)
{
    using regs::RegParse;
    struct Case {
        std::string text;
        RegParse parse;
        int address;
        // Needs more than 32 bits: of the 39 characters kept, "[1A]=" takes five, leaving 34
        // binary ones.
        unsigned long long value;
    } const cases[] = {
        {"[1A]=101101", RegParse::Ok, 0x1A, 0x2D},
        {"[ff]=1", RegParse::Ok, 0xFF, 1},
        {"[0]=1012", RegParse::Ok, 0, 5}, // digits end at the first other character
        {"[1A]=" + std::string(40, '1'), RegParse::Ok, 0x1A, (1ull << 34) - 1}, // cut at 39 characters
        {"[100]=1", RegParse::Bad, 0, 0},
        {"[FFFFFFFFFFFFFFFFFFFF]=1", RegParse::Bad, 0, 0},
        {"[]=1", RegParse::Bad, 0, 0},
        {"[1A]=", RegParse::Bad, 0, 0},
        {"[1A]=2", RegParse::Bad, 0, 0},
        {"[1A] =1", RegParse::Bad, 0, 0},
        {"[1G]=1", RegParse::Bad, 0, 0},
        {"[", RegParse::Bad, 0, 0},
        {"NOT DEFINED!", RegParse::NotRegister, 0, 0},
        {"", RegParse::NotRegister, 0, 0},
        {" [1A]=1", RegParse::NotRegister, 0, 0},
    };
    for (const Case& c : cases) {
        regs::RegSetting s;
        ASSERT_EQ(regs::parseRegSetting(c.text, s), c.parse) << c.text;
        // The zeros in the other rows are only fillers; address and value are compared after a
        // successful parse alone.
        if (c.parse == RegParse::Ok) {
            EXPECT_EQ(s.address, c.address) << c.text;
            EXPECT_EQ(s.value, c.value) << c.text;
        }
    }
}

TEST(SensorInitParamsValue, SanitisesComparesAndPrints)
{
    SensorInitParams p;
    EXPECT_EQ(p.toStr(), "Autoexp enabled: 0, thresholds S0,S1,S2: 0, 0, 0, expTime: 0, expTimeout: 0");
    p.thresholdS1 = -3;
    p.expTime = -5;
    p.expTimeout = 0;
    // Negative thresholds and times rise to 0, but the timeout has a floor of 1, so both 0 and -9
    // become 1.
    p.sanitizeValues();
    EXPECT_EQ(p.thresholdS1, 0);
    EXPECT_EQ(p.expTime, 0);
    EXPECT_EQ(p.expTimeout, 1);
    p.expTimeout = -9;
    p.sanitizeValues();
    EXPECT_EQ(p.expTimeout, 1);

    SensorInitParams a;
    a.thresholdS2 = 2147483640;
    // Only 7 below the largest int, so adding 20 must stop at 2147483647 instead of wrapping to a
    // negative threshold.
    a.adjustThresholds(20);
    EXPECT_EQ(a.thresholdS0, 20);
    EXPECT_EQ(a.thresholdS2, 2147483647);
    EXPECT_EQ(a.expTime, 0); // the times stay

    SensorInitParams b = a;
    EXPECT_TRUE(a == b);
    // One differing field is enough to make the copies unequal, and both operators must agree on
    // it.
    b.expTimeout = 1;
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
}

} // namespace
} // namespace vexil::vhc
