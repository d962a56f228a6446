/*
 * Computes the ideal median pixel value for a chassis, program and divisor, and checks the sensor
 * constants. The builder picks the calculator type from the chassis number; prog and div are then
 * set on the object before the median is asked for. Results stay within the 16-bit range.
 */
#include "sensor/hovland/xqvCalculatorHovland.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "support/ExceptionText.h"

using namespace vexil::sensor::hovland;
using vexil::test::exceptionText;

namespace {

unsigned short ideal(int chassis, int prog, double div)
{
    const vexil::Sptr<XqvCalculatorHovland> c = XqvCalculatorHovlandBuilder::build(chassis);
    c->prog = prog;
    c->div = div;
    return c->getIdealMedian();
}

} // namespace

TEST(XqvCalculatorHovland, IdealMediansByChassisProgramAndDivisor)
{
    struct {
        int chassis; // 2 Top, 1 Cor, 0 3D
        int prog;
        double div;
        unsigned short expected;
    } const cases[] = {
        {2, 1500, 1, 4492},  {2, 1500, 2, 2246},  {2, 1500, 0.05, 65535}, {2, 1500, 0, 65535},
        {2, 1500, -1, 0},    {2, 4000, 1, 4887},  {2, 5200, 1, 1239},     {2, 5000, 1, 4410},
        {2, 6211, 1, 3367},  {1, 1500, 1, 7452},  {1, 4200, 1, 6510},     {1, 5050, 1, 4410},
        {1, 5800, 1, 4410},  {1, 6112, 1, 4410},  {3, 6611, 1, 2685},     {0, 6211, 3, 410},
        {0, 1500, 1, 6560},  {0, 4999, 1, 5184},  {0, 5100, 1, 3624},     {0, 7000, 1, 6560},
        {0, 5700, 2, 1846},
    };
    // Chassis 2 with program 1500 gives 4492, and 2246 with divisor 2. Divisor 0.05 would give
    // 89840 and is capped at 65535; 0 also gives 65535, and -1 gives 0 instead of wrapping.
    for (const auto& c : cases)
        EXPECT_EQ(ideal(c.chassis, c.prog, c.div), c.expected) << c.chassis << " " << c.prog << " " << c.div;
}

TEST(XqvCalculatorHovland, SensorConstantsAndBuilder)
{
    const vexil::Sptr<XqvCalculatorHovland> c = XqvCalculatorHovlandBuilder::build(3);
    // typeid on the dereferenced pointer compares the exact class of the built object. Chassis 1
    // and 3 share one class.
    EXPECT_EQ(typeid(*c), typeid(XqvCalculatorHovlandOrvexCor));
    EXPECT_EQ(typeid(*XqvCalculatorHovlandBuilder::build(1)), typeid(XqvCalculatorHovlandOrvexCor));
    EXPECT_EQ(typeid(*XqvCalculatorHovlandBuilder::build(2)), typeid(XqvCalculatorHovlandOrvexTop));
    EXPECT_EQ(typeid(*XqvCalculatorHovlandBuilder::build(0)), typeid(XqvCalculatorHovlandOrvex3D));
    EXPECT_EQ(c->getPixelSizeUm(), 138);
    EXPECT_EQ(c->getHighFreqSigma(), 2.0);
    EXPECT_EQ(c->getNonflatMargin(), 60);
    EXPECT_EQ(c->getHighClip(), 65535);
    // -1 and 4 lie directly outside the accepted 0 to 3, and the message has to carry the rejected
    // number.
    for (int kind : {-2, -1, 4})
        EXPECT_NE(exceptionText([kind] { XqvCalculatorHovlandBuilder::build(kind); })
                      .find("Unexpected chasis type: " + std::to_string(kind) + "."),
                  std::string::npos);
}
