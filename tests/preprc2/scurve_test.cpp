/*
 * Checks the curve arithmetic of Scurve, the lookup tables built from it and the text table of
 * ScurveLut. The point operations are compared with exact integer points, which pins down
 * rounding, interpolation at a cut and saturation. makeLut is then tested for the held tail, the
 * limit on outputs and its failures, which either throw or leave an error record and an empty
 * table.
 */
#include "preprc2/scurve.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "support/LogLines.h"
#include "support/TempDir.h"

using namespace vexil::preprc2;
using Point = imgt::PointT<int>;
using Points = std::vector<Point>;

namespace {

Scurve curveOf(const Points& pts, Scurve::CurveMode mode = Scurve::linear)
{
    Scurve c;
    c.points = pts;
    c.mode = mode;
    return c;
}

} // namespace

TEST(Scurve, ShiftAndClip)
{
    const Points base{{0, 0}, {1000, 1000}, {65520, 65520}};
    // A cut adds an interpolated point: after a shift by -100, the line from (-100, 0) to (900,
    // 1000) crosses x = 0 at 100. A range with no curve left gives no points. Scaling rounds
    // halves away from zero, 62.5 to 63 and -62.5 to -63, and a product beyond int stops at
    // 2147483647.
    struct Case {
        void (*op)(Scurve&);
        Points expected;
    } cases[] = {
        {[](Scurve& c) { c.shiftInput(-100); }, {{0, 100}, {900, 1000}, {65420, 65520}}},
        // (1200, 1000) .. (65720, 65520) cut at 65535: 1000 + 64335 * 64520 / 64520.
        {[](Scurve& c) { c.shiftInput(200); }, {{200, 0}, {1200, 1000}, {65535, 65335}}},
        {[](Scurve& c) { c.shiftInput(-70000); }, {}},
        {[](Scurve& c) { c.clipRangeFromBegin(0); }, {{0, 0}, {1000, 1000}, {65520, 65520}}},
        {[](Scurve& c) { c.clipRangeFromBegin(500); }, {{500, 500}, {1000, 1000}, {65520, 65520}}},
        {[](Scurve& c) { c.clipRangeFromBegin(65521); }, {}},
        {[](Scurve& c) { c.clipRangeFromEnd(65520); }, {{0, 0}, {1000, 1000}, {65520, 65520}}},
        {[](Scurve& c) { c.clipRangeFromEnd(333); }, {{0, 0}, {333, 333}}},
        {[](Scurve& c) { c.clipRangeFromEnd(-1); }, {}},
        {[](Scurve& c) { c.scaleOutput(4096.0 / 65536.0); }, {{0, 0}, {1000, 63}, {65520, 4095}}},
        {[](Scurve& c) { c.scaleInput(4095.0 / 65536.0); }, {{0, 0}, {62, 1000}, {4094, 65520}}},
        {[](Scurve& c) { c.scaleInput(-0.0625); }, {{0, 0}, {-63, 1000}, {-4095, 65520}}},
        {[](Scurve& c) { c.scaleInput(1e6); }, {{0, 0}, {1000000000, 1000}, {2147483647, 65520}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Scurve c = curveOf(base);
        cases[i].op(c);
        EXPECT_EQ(c.points, cases[i].expected) << i;
    }
    Scurve empty;
    empty.shiftInput(5);
    EXPECT_TRUE(empty.points.empty());
}

TEST(Scurve, LinearAndSplineTables)
{
    Scurve def;
    def.assignDefault();
    EXPECT_EQ(def.toStr(), "name: Built-in linear, mode: linear, in->out: 0.1 -> 0.1, points: (0, 0), (65520, 65520)");
    const imgt::LutT<unsigned short> lut = def.makeLut(65536, 4095);
    ASSERT_EQ(lut.size(), 65536u);
    EXPECT_EQ(lut[0], 0);
    // Index 32760 is half of 65520, so the exact value is 4095 / 2 = 2047.5, rounded up.
    EXPECT_EQ(lut[32760], 2048);
    for (std::size_t i = 65520; i < 65536; ++i)
        EXPECT_EQ(lut[i], 4095) << i;

    // Outputs above the maximum are limited; the last one is held to the end of the table.
    const imgt::LutT<unsigned short> held = curveOf({{0, 0}, {10, 9000}}).makeLut(20, 4095);
    ASSERT_EQ(held.size(), 20u);
    // The end point is brought down to 4095 before interpolating, so the middle is 2047.5, rounded
    // to 2048. Interpolating first would give 4500 here, which the limit would turn into 4095.
    EXPECT_EQ(held[5], 2048);
    EXPECT_EQ(held[19], 4095);

    const imgt::LutT<unsigned short> spline =
        curveOf({{0, 0}, {100, 400}, {200, 1000}}, Scurve::spline).makeLut(300, 1000);
    ASSERT_EQ(spline.size(), 300u);
    EXPECT_EQ(spline[100], 400);
    EXPECT_EQ(spline[250], 1000);

    // Repeated x: the linear builder refuses it loudly.
    EXPECT_THROW(curveOf({{0, 0}, {5, 1}, {5, 2}}).makeLut(10, 100), std::invalid_argument);
}

TEST(Scurve, TableFailuresAreLoggedAndEmpty)
{
    struct Case {
        // The curves are one point short, in a mode that is neither linear nor spline, or repeat
        // an x. The spline builder reports the repeated x through the log, unlike the linear one,
        // which throws.
        Scurve curve;
        const char* message;
    } cases[] = {
        {curveOf({{0, 0}}), "Not enough curve points, aborting."},
        {curveOf({{0, 0}, {5, 5}}, static_cast<Scurve::CurveMode>(2)), "Invalid curve mode: 2."},
        {curveOf({{0, 0}, {5, 1}, {5, 2}}, Scurve::spline), "Failed to make spline lut, err: -1."},
    };
    for (Case& c : cases) {
        vexil::LogStrStream log;
        c.curve.log = &log;
        EXPECT_TRUE(c.curve.makeLut(100, 100).empty()) << c.message;
        EXPECT_EQ(vexil::test::countLogRecords(log.stream().str(), "ERR  ", c.message), 1) << log.stream().str();
    }

    vexil::LogStrStream log;
    Scurve c;
    c.log = &log;
    imgt::LutT<unsigned short> lut;
    // The curve has no points here: assignLutLin needs just the table size and the maximum. With
    // size 1 it catches the exception itself, logs it and returns -1.
    EXPECT_EQ(c.assignLutLin(lut, 4096, 255), 0);
    EXPECT_EQ(lut.size(), 4096u);
    EXPECT_EQ(lut[4095], 255);
    EXPECT_EQ(c.assignLutLin(lut, 1, 255), -1);
    EXPECT_EQ(vexil::test::countLogRecords(log.stream().str(), "ERR  ", "Failed, exception: "), 1);
    c.clear();
    // clear() drops the log pointer along with the curve, so it has to be set again before further
    // errors can be logged.
    EXPECT_EQ(c.log, nullptr);
}

TEST(ScurveLut, PrintedTable)
{
    vexil::test::TempDir dir;
    const std::string path = dir.file("luts.xls");
    std::vector<ScurveLut> luts;
    ScurveLut::printLutList(luts, path.c_str(), 100);
    EXPECT_EQ(vexil::test::readFile(path), "No luts.\n");

    std::vector<unsigned short> t(80);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<unsigned short>(i * 2);
    const imgt::LutT<unsigned short> lut(t);
    luts.emplace_back(lut, 0, 0, 0, "init");
    // The shift moves the lookup position: +10 reads t[10] = 20 in row 0 and t[74] = 148 in row
    // 64. With -10, row 0 would fall below the table and uses t[0] = 0, while row 64 reads t[54] =
    // 108. Entries without a name are headed "out".
    luts.emplace_back(lut, 10, 5, 6, "");
    luts.emplace_back(lut, -10, 5, 6, "");
    ScurveLut::printLutList(luts, path.c_str(), 100);
    EXPECT_EQ(vexil::test::readFile(path), "in\tinit-0\tout-1\tout-2\t\n"
                                           "0\t0\t20\t0\t\n"
                                           "64\t128\t148\t108\t\n");
    // Rows by the first table's size; beyond a table's end 4095.
    luts[0].assign(imgt::LutT<unsigned short>(std::vector<unsigned short>(129, 7)), 0, 0, 0, "big");
    // 129 entries give rows 0, 64 and 128. In the last row the other tables are read at 138 and
    // 118, both past their 80 entries.
    ScurveLut::printLutList(luts, path.c_str(), 0);
    EXPECT_EQ(vexil::test::readFile(path), "in\tbig-0\tout-1\tout-2\t\n"
                                           "0\t7\t20\t0\t\n"
                                           "64\t7\t148\t108\t\n"
                                           "128\t7\t4095\t4095\t\n");
}
