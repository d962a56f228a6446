/*
 * Pins the numbers that the calculators derive from bin, divisor, program and ceph flag, and the
 * class that the builder picks for a device. A calculator starts out empty: its inputs are plain
 * fields that are set first, the getters then answer straight from them, and init() stores the
 * derived values in config and mode. The builder hands its result over with the inputs unset, so
 * filling them and calling init() is left to the caller. Most expected medians are bare literals,
 * so a changed factor shows up as a failed row.
 */
#include "preprc/xqvCalculatorZyrex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <typeinfo>

#include "VhMessage.h"

using namespace vexil::preprc;
using vexil::test::vhMessage;

namespace {

// init() is deliberately left to the caller, so that a test can ask the getters about the raw
// inputs alone.
template <typename C>
C make(int bin, double div, int prog, bool flag = false)
{
    C c;
    c.bin = bin;
    c.div = div;
    c.prog = prog;
    c.cephOrientationFlag = flag;
    return c;
}

template <typename C>
unsigned short ideal(int bin, double div, int prog, bool flag = false)
{
    return make<C>(bin, div, prog, flag).getIdealMedian();
}

} // namespace

TEST(XqvCalculatorZyrex, IdealMedians)
{
    // The medians are computed while the array is being built, so an exception in one of them
    // would end the test before any row is compared. The flag matters for program 110: the same
    // class gives 218 without it and 165 with it. In the last row a double divided by 0 is
    // infinite, and the result is held at 65535, the largest unsigned short.
    struct Case {
        const char* what;
        unsigned short got;
        unsigned short expected;
    } const cases[] = {
        {"Z4 3d old 5100", ideal<XqvCalculatorZyrex4Orvex3dOldGui>(3, 1, 5100), 2597},
        {"Z4 3d old 110", ideal<XqvCalculatorZyrex4Orvex3dOldGui>(3, 1, 110), 218},
        {"Z4 3d old 110 ceph flag", ideal<XqvCalculatorZyrex4Orvex3dOldGui>(3, 1, 110, true), 165},
        {"Z4 3d old 4321, bin 1, div 2", ideal<XqvCalculatorZyrex4Orvex3dOldGui>(1, 2, 4321), 272},
        {"Z4 3d old default", ideal<XqvCalculatorZyrex4Orvex3dOldGui>(3, 1, 100), 4492},
        {"Z4 3d new 5300 (x 2.25)", ideal<XqvCalculatorZyrex4Orvex3dNewGui>(3, 1, 5300), 2138},
        {"Z4 3d new default 5400", ideal<XqvCalculatorZyrex4Orvex3dNewGui>(3, 1, 5400), 4077},
        {"Z4 Cor old 8300 default", ideal<XqvCalculatorZyrex4OrvexCorOldGui>(3, 1, 8300), 4217},
        {"Z4 Cor new 5300, bin 1", ideal<XqvCalculatorZyrex4OrvexCorNewGui>(1, 1, 5300), 256},
        {"Z4 Cor new 110", ideal<XqvCalculatorZyrex4OrvexCorNewGui>(1, 1, 110), 218},
        {"Z4 Kestra 110", ideal<XqvCalculatorZyrex4Kestra>(2, 7, 110), 1586},
        {"Z4 Kestra 7200", ideal<XqvCalculatorZyrex4Kestra>(1, 0, 7200), 5106},
        {"Z4 Kestra 4999", ideal<XqvCalculatorZyrex4Kestra>(1, 0, 4999), 3209},
        {"Z4 Kestra other", ideal<XqvCalculatorZyrex4Kestra>(1, 0, 9999), 4410},
        {"Z3 3d old below 4000", ideal<XqvCalculatorZyrex3Orvex3dOldGui>(3, 1, 20), 1993},
        {"Z3 3d old 8400", ideal<XqvCalculatorZyrex3Orvex3dOldGui>(3, 1, 8400), 4706},
        {"Z3 Cor old below 4000", ideal<XqvCalculatorZyrex3OrvexCorOldGui>(3, 1, 20), 1803},
        {"Z3 Cor old 5700 default", ideal<XqvCalculatorZyrex3OrvexCorOldGui>(3, 1, 5700), 1924},
        {"Z3 Kestra 5200, bin 2", ideal<XqvCalculatorZyrex3Kestra>(2, 1, 5200), 249},
        {"Z3 Kestra 110 is no ceph case", ideal<XqvCalculatorZyrex3Kestra>(3, 1, 110), 1607},
        // Without a divisor the scaled value runs off the top.
        {"Z4 3d old div 0", ideal<XqvCalculatorZyrex4Orvex3dOldGui>(3, 0, 5100), 65535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(XqvCalculatorZyrex, GenerationConstants)
{
    auto z3 = [](int bin, int prog = 0) { return make<XqvCalculatorZyrex3Orvex3dOldGui>(bin, 1, prog); };
    auto z4 = [](int bin, int prog = 0) { return make<XqvCalculatorZyrex4Kestra>(bin, 1, prog); };
    // The pixel size grows with the bin, 4 x 33 = 132 here and 3 x 48 = 144 for the other
    // generation. The margin shrinks to match: 182 pixels of 33 um and 91 pixels of 66 um both
    // span 6006 um.
    EXPECT_EQ(z3(1).getPixelSizeUm(), 33);
    EXPECT_EQ(z3(4).getPixelSizeUm(), 132);
    EXPECT_EQ(z3(1).getNonflatMargin(), 182);
    EXPECT_EQ(z3(2).getNonflatMargin(), 91);
    EXPECT_EQ(z3(1).getHighFreqSigma(), 3.0);
    EXPECT_EQ(z4(3).getPixelSizeUm(), 144);
    EXPECT_EQ(z4(3).getNonflatMargin(), 0);
    EXPECT_EQ(z4(3).getHighFreqSigma(), 1.0);
    // Program 110 has a clip that differs between the generations. Its neighbour 111 gets 0xFFFF,
    // the top of the 16-bit range, which cuts nothing off.
    EXPECT_EQ(z3(3, 110).getHighClip(), 6000);
    EXPECT_EQ(z4(1, 110).getHighClip(), 1000);
    EXPECT_EQ(z4(1, 111).getHighClip(), 0xFFFF);

    // Bin 4 is accepted by one generation, as seen above, and refused by the other. Bin 0, the
    // value of a calculator that was never filled in, throws as well.
    EXPECT_EQ(vhMessage([&] { z3(5).getPixelSizeUm(); }), "Invalid bin: 5.");
    EXPECT_EQ(vhMessage([&] { z3(0).getNonflatMargin(); }), "Invalid bin: 0.");
    EXPECT_EQ(vhMessage([&] { z4(4).getPixelSizeUm(); }), "Invalid bin: 4.");
}

TEST(XqvCalculatorZyrex, InitFillsTheSettings)
{
    // lowClip follows the bin: 2, 9 and 20 for bins 1, 2 and 3. The mode follows the program: it
    // is 1 from 1000 to 4000, both included, with 999 and 4001 as the nearest misses. Program 110
    // changes the percentage and the edge threshold but leaves lowClip to the bin.
    struct Case {
        int bin;
        int prog;
        unsigned short lowClip;
        int mode;
        double pct;
        double edge;
    } const cases[] = {
        {1, 5200, 2, 0, 0.5, 0.2}, {3, 5200, 20, 0, 0.5, 0.2}, {2, 1000, 9, 1, 0.5, 0.2},
        {2, 4000, 9, 1, 0.5, 0.2}, {2, 999, 9, 0, 0.5, 0.2},   {2, 4001, 9, 0, 0.5, 0.2},
        {3, 110, 20, 0, 0.3, 0.75},
    };
    for (const Case& c : cases) {
        auto calc = make<XqvCalculatorZyrex4Orvex3dOldGui>(c.bin, 1, c.prog);
        calc.init();
        EXPECT_EQ(calc.config.lowClip, c.lowClip) << c.bin << " " << c.prog;
        // The noise level of the flat mask has to move together with the low clip.
        EXPECT_EQ(calc.config.flatMask.noiseLevel, c.lowClip);
        EXPECT_EQ(calc.mode, c.mode) << c.prog;
        EXPECT_EQ(calc.config.medianPercentage, c.pct);
        EXPECT_EQ(calc.config.flatMask.edgeThreshold, c.edge);
        EXPECT_EQ(calc.config.idealMedian, calc.getIdealMedian());
        EXPECT_EQ(calc.config.flatMask.lowFreqSigma, 13);
        EXPECT_EQ(calc.config.flatMask.edgeKernelSize, 5);
        EXPECT_EQ(calc.config.flatMask.saturationRunLength, 5);
        EXPECT_TRUE(calc.config.flatMask.isValid());
    }
}

TEST(XqvCalculatorZyrex, BuilderPicksTheCalculator)
{
    // In these rows device 0 yields one class whatever the other inputs are. For device 1 the
    // chassis picks the family, and sensor type 11 leads to a Zyrex3 class with the old GUI's name
    // even when newGui is true.
    struct Case {
        int devid;
        int chassis;
        bool newGui;
        int sensorType;
        // A type_info cannot be copied, so the row holds a reference; the object behind it lives
        // until the program ends.
        const std::type_info& type;
    } const cases[] = {
        {0, 2, true, 10, typeid(XqvCalculatorZyrex3Orvex3dOldGui)},
        {0, 9, false, 11, typeid(XqvCalculatorZyrex3Orvex3dOldGui)},
        {1, 0, false, 10, typeid(XqvCalculatorZyrex4Orvex3dOldGui)},
        {1, 0, true, 10, typeid(XqvCalculatorZyrex4Orvex3dNewGui)},
        {1, 0, true, 11, typeid(XqvCalculatorZyrex3Orvex3dOldGui)},
        {1, 1, false, 10, typeid(XqvCalculatorZyrex4OrvexCorOldGui)},
        {1, 3, true, 10, typeid(XqvCalculatorZyrex4OrvexCorNewGui)},
        {1, 3, true, 11, typeid(XqvCalculatorZyrex3OrvexCorOldGui)},
        {2, 7, false, 10, typeid(XqvCalculatorZyrex4Kestra)},
        {2, 0, true, 12, typeid(XqvCalculatorZyrex3Kestra)},
    };
    for (const Case& c : cases) {
        const vexil::Sptr<XqvCalculator> calc = XqvCalculatorZyrexBuilder::build(c.devid, c.chassis, c.newGui,
                                                                                 c.sensorType);
        // The test has to stop here on a null pointer, since typeid on a dereferenced null pointer
        // throws.
        ASSERT_TRUE(calc);
        // typeid compares the exact dynamic class, so a class derived from the expected one would
        // fail too.
        EXPECT_EQ(typeid(*calc), c.type) << c.devid << " " << c.chassis << " " << c.newGui << " " << c.sensorType;
        EXPECT_EQ(calc->bin, 0);
        EXPECT_EQ(calc->mode, 0);
        EXPECT_TRUE(calc->rois.empty());
    }
    // The message names only the device, although it is chassis 4 that is refused: device 1 is
    // accepted with other chassis above.
    EXPECT_EQ(vhMessage([] { XqvCalculatorZyrexBuilder::build(1, 4, false, 10); }), "Unexpected devid: 1.");
    EXPECT_EQ(vhMessage([] { XqvCalculatorZyrexBuilder::build(3, 0, false, 10); }), "Unexpected devid: 3.");
    EXPECT_EQ(vhMessage([] { XqvCalculatorZyrexBuilder::build(1, 2, true, 11); }),
              "OrvexTop support for hovland only.");
}
