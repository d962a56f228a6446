#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "legacy/vhdev/VhZyrex2Scurve.h"
#include "legacy/vhdev/Zyrex2FinishDevice.h"

using vexil::test::Zyrex2FinishDevice;
using U16 = unsigned short;

namespace {

class Zyrex2Scurve : public vexil::test::Zyrex2FinishTest {};

// A z4 device with a w x h working image of f(x, y).
template <typename F>
void z4Image(Zyrex2FinishDevice& d, int w, int h, F f)
{
    d.m_FPGAVersion = 10;
    d.m_binning = 1;
    imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(f(x, y));
    d.size(w, h);
    d.setRaw(img);
}

std::vector<U16> pixels(Zyrex2FinishDevice& d)
{
    return std::vector<U16>(d.rawPixels(), d.rawPixels() + d.m_raw_width * d.m_raw_height);
}

TEST_F(Zyrex2Scurve, DefaultCurveTargetAndShiftSearch)
{
    const vexil::zyrex2::ScurvePoints pan = vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2, 1000, -1);
    EXPECT_FALSE(pan.read);
    EXPECT_EQ(pan.target, 1228);
    EXPECT_DOUBLE_EQ(pan.lowClip, 0.1);
    EXPECT_EQ(pan.y, (std::vector<float>{0, 1924, 2170, 4095}));
    const vexil::zyrex2::ScurvePoints ceph = vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2_CEPH, 110, -1);
    EXPECT_EQ(ceph.y, (std::vector<float>{0, 1924, 2129, 4095}));

    std::vector<U16> lut;
    ASSERT_TRUE(vexil::zyrex2::buildTable(pan, lut));
    ASSERT_EQ(lut.size(), 65536u);
    EXPECT_EQ(lut[0], 0);
    EXPECT_EQ(lut[65535], 4095);
    EXPECT_TRUE(std::is_sorted(lut.begin(), lut.end()));
    // The shift moves lut[min] onto the target from either side and stays inside the table.
    for (int min : {0, 20000, 40000, 65535}) {
        const int s = vexil::zyrex2::searchShift(lut, min, 1228);
        ASSERT_GE(min + s, 0);
        if (min + s <= 65535) {
            EXPECT_GE(lut[static_cast<std::size_t>(min + s)], 1228) << min;
        }
        if (s > 0) {
            EXPECT_LT(lut[static_cast<std::size_t>(min + s - 1)], 1228) << min;
        }
        if (s < 0) {
            EXPECT_LE(lut[static_cast<std::size_t>(min + s)], 1228) << min;
        }
    }
}

TEST_F(Zyrex2Scurve, PanWithoutLogarithmStoresNoShiftAndKeepsTheImage)
{
    Zyrex2FinishDevice d;
    z4Image(d, 120, 60, [](int x, int y) { return 20000 + x * 50 + y; });
    d.logarithm(false);
    d.scurve(-1);
    d.m_lutShift = 5;
    const std::vector<U16> before = pixels(d);
    d.applyScurveV1pan(imgt::Size{120, 60}, 60, 0, 119, 0, 119, 0, 1000, imgt::Rect(10, 10, 100, 40));
    EXPECT_EQ(d.m_lutShift, -10000);
    EXPECT_EQ(pixels(d), before);
    EXPECT_TRUE(cap->contains("Not using s-curve (log=off)"));

    d.logarithm(true);
    d.m_expInfo.rect = imgt::Rect(0, 0, 120, 60);
    d.applyScurveV1pan(imgt::Size{120, 60}, 60, 0, 119, 0, 119, 0, 1000, imgt::Rect(10, 10, 100, 40));
    EXPECT_NE(d.m_lutShift, -10000);
    const std::vector<U16> after = pixels(d);
    EXPECT_LE(*std::max_element(after.begin(), after.end()), 4095) << "12-bit output";
}

TEST_F(Zyrex2Scurve, CephAppliesAtOnceWhenBothEndsFit)
{
    Zyrex2FinishDevice d;
    z4Image(d, 100, 80, [](int x, int y) { return 20000 + x * 30 + y * 5; });
    d.logarithm(true);
    d.scurve(-1);
    d.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    EXPECT_EQ(cap->count("Trying to fit both ends of histogram"), 0);
    EXPECT_EQ(cap->count("s-curve lutshift after adjust"), 1);
    const std::vector<U16> after = pixels(d);
    EXPECT_GT(*std::min_element(after.begin(), after.end()), 1000);
    EXPECT_LT(*std::max_element(after.begin(), after.end()), 4081);
}

TEST_F(Zyrex2Scurve, CephFittingGivesUpAtTheTwentySecondTuning)
{
    Zyrex2FinishDevice d;
    // Half black, half saturated: neither end can ever fit.
    z4Image(d, 100, 80, [](int x, int) { return x < 50 ? 0 : 65535; });
    d.logarithm(true);
    d.scurve(-1);
    d.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    EXPECT_EQ(cap->count("Trying to fit both ends of histogram"), 22);
    EXPECT_EQ(cap->count("Cannot make perfect image."), 1);
    EXPECT_TRUE(cap->contains("s-curve applied to img: 100,80."));

    // Logarithm off: the shift is stored, the image stays.
    Zyrex2FinishDevice off;
    z4Image(off, 100, 80, [](int x, int y) { return 20000 + x * 30 + y * 5; });
    off.logarithm(false);
    off.m_logImage = pixels(off);
    const std::vector<U16> before = pixels(off);
    off.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    EXPECT_NE(off.m_lutShift, -10000);
    EXPECT_EQ(pixels(off), before);
}

TEST_F(Zyrex2Scurve, CephWorkImageAllocationFailureLeavesTheImage)
{
    Zyrex2FinishDevice d;
    z4Image(d, 100, 80, [](int x, int y) { return 20000 + x * 30 + y * 5; });
    d.logarithm(true);
    const std::vector<U16> before = pixels(d);
    vexil::vhdev::seam::failAllocations(1);
    d.applyScurveV1ceph(imgt::Size{100, 80}, imgt::Size{100, 80}, 80, 110, imgt::Rect(0, 0, 100, 80));
    EXPECT_TRUE(cap->contains("iterateImg alloc failed."));
    EXPECT_NE(d.m_lutShift, -10000);
    EXPECT_EQ(pixels(d), before);
}

TEST_F(Zyrex2Scurve, PartialPanMapsOnlyTheTargetRegion)
{
    Zyrex2FinishDevice d;
    z4Image(d, 200, 50, [](int x, int y) { return 15000 + x * 40 + y; });
    d.logarithm(true);
    d.m_binning = 2;
    imgt::ImageT2<U16> view = d.view();
    const std::vector<U16> before = pixels(d);
    d.applyScurveV1panPartial(view, imgt::Rect(100, 0, 100, 50), imgt::Rect(120, 5, 60, 40), 1000);
    const std::vector<U16> after = pixels(d);
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 200; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * 200 + x);
            if (x >= 120 && x < 180 && y >= 5 && y < 45) {
                EXPECT_LE(after[i], 4095);
            } else {
                EXPECT_EQ(after[i], before[i]) << x << "," << y;
            }
        }
    EXPECT_GE(after[20 * 200 + 120], 1200) << "the darkest statistics level lands on the target";
    EXPECT_NE(d.m_lutShift, -10000);
    EXPECT_DOUBLE_EQ(d.m_sensitivity, 177.0 * 4 / 16);
    EXPECT_GT(d.m_logLUTX, 0);
    EXPECT_GT(d.m_D, 0);

    // A statistics region outside the image changes nothing.
    d.applyScurveV1panPartial(view, imgt::Rect(150, 0, 100, 50), imgt::Rect(0, 0, 200, 50), 1000);
    EXPECT_EQ(pixels(d), after);
    EXPECT_TRUE(cap->contains("Invalid s-curve roi"));
}

TEST_F(Zyrex2Scurve, Dice2OnlyWhenTheSectionEnablesIt)
{
    struct Case {
        const char* ini;
        bool runs;
    } cases[] = {{"", false}, {"[ZYREX2_P]\nLogFilter = 1\n", false}, {"[ZYREX2_P]\nDice2Enabled = 1\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        configure(c.ini);
        Zyrex2FinishDevice d;
        z4Image(d, 300, 120, [](int x, int y) { return 3000 + (x * 7 + y * 13) % 900; });
        d.logarithm(true);
        const std::vector<U16> before = pixels(d);
        EXPECT_EQ(d.applyDice2ifConfigured("ZYREX2_P", 1000, d.rawPixels(), 300, 120, 0, 300, 100, true), c.runs);
        if (!c.runs) {
            EXPECT_EQ(pixels(d), before);
        } else {
            const std::vector<U16> after = pixels(d);
            EXPECT_LE(*std::max_element(after.begin(), after.end()), 4095) << "levelled data stays 12-bit";
        }
        // No pixel size: refused, nothing done.
        EXPECT_FALSE(d.applyDice2ifConfigured("ZYREX2_P", 1000, d.rawPixels(), 300, 120, 0, 300, 0, false));
    }
}

TEST_F(Zyrex2Scurve, InverseLogTable)
{
    Zyrex2FinishDevice d;
    EXPECT_EQ(d.invLogLut(4095), 65536);
    const int a = d.invLogLut(1000);
    const int b = d.invLogLut(2000);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, a);
    std::vector<U16> lut(65536);
    vexil::CVhDevice::CalcLogLutto12(lut.data(), 65535);
    EXPECT_GT(lut[static_cast<std::size_t>(a)], 1000);
    EXPECT_LE(lut[static_cast<std::size_t>(a - 1)], 1000);
    vexil::vhdev::seam::failAllocations(1);
    EXPECT_EQ(d.invLogLut(1000), 0);
    EXPECT_TRUE(cap->contains("Out Of Memory Error"));
}

TEST_F(Zyrex2Scurve, SplineFilesInTheCurrentDirectory)
{
    Zyrex2FinishDevice d;
    float x[8], y[8];
    int n = 8;
    EXPECT_EQ(d.getSplineControlPoint(x, y, n), 0) << "no file";
    const struct {
        const char* text;
        int result, count;
    } cases[] = {{"0, 0\n2000, 1900\n4095, 4095\n", 1, 3},
                 {"0, 0\n4095, 4095\n", 0, 2},
                 {"0, 0\n3000, 1900\n2000, 2000\n4095, 4095\n", 0, 4},
                 {"10, 0\n2000, 1900\n4095, 4095\n", 0, 3}};
    for (const auto& c : cases) {
        std::ofstream(file("spline.txt")) << c.text;
        n = 8;
        EXPECT_EQ(d.getSplineControlPoint(x, y, n), c.result) << c.text;
        EXPECT_EQ(n, c.count);
    }
    int i = -1;
    double v = -1;
    std::ofstream(file("splineParams.txt")) << "0.5\n";
    d.getSplineInputAndOutput(i, v);
    EXPECT_EQ(i, -1) << "half a file sets neither";
    std::ofstream(file("splineParams.txt")) << "0.5\n7\n";
    d.getSplineInputAndOutput(i, v);
    EXPECT_EQ(i, 7);
    EXPECT_DOUBLE_EQ(v, 0.5);
}

TEST_F(Zyrex2Scurve, PreCalibratedImageMovesUpToItsRows)
{
    Zyrex2FinishDevice d;
    z4Image(d, 100, 40, [](int, int y) { return y; });
    d.mode().nCalHeight = 30;
    d.m_kestraCalHeight = 35;
    d.addLogToPreCalibratedImage(1000);
    EXPECT_TRUE(cap->contains("offset = "));
    // Moved up by 5 rows (unless the radiation search moved it), the last 64 columns black.
    EXPECT_EQ(d.raw(0, 0) - d.raw(0, 1), -1);
    EXPECT_EQ(d.raw(36, 10), 0);
    EXPECT_EQ(d.raw(99, 3), 0);
}

} // namespace
