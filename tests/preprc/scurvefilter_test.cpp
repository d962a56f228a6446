/*
 * Checks the S-curve stage from its parts up to whole runs. Scurve reads points from an ini
 * section and turns them into a lookup table, ScurveLut pairs a table with a shift, and
 * ScurveFilter measures the source inside a task's rois, moves the table if clips are set, and
 * maps the targetRois. Points in the ini are 12-bit values and are stored times 16, which is why
 * 65520, or 4095 x 16, keeps turning up as the end of the scale. Tests that need no ini call
 * setUp() and then change single fields.
 */
#include "preprc/scurvefilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChainTestUtil.h"
#include "VhMessage.h"
#include "imgt/exception.h"
#include "support/LogCapture.h"

using namespace vexil::preprc;
using vexil::test::countRecords;
using vexil::test::vhMessage;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

class ScurveTest : public vexil::test::EnvTempDirTest {};

// A 16-bit image whose values spread evenly over [lo, hi].
Image spread(int w, int h, int lo, int hi)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    const int n = w * h;
    // Dividing by n - 1 puts the last pixel exactly on hi, so n has to be at least 2. The product
    // is formed first to keep the precision; where long has 32 bits, the full range leaves room
    // for about 32768 pixels.
    for (int i = 0; i < n; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(lo + static_cast<long>(hi - lo) * i / (n - 1));
    // The maximum is 65535 whatever hi is, so a narrow spread still counts as a 16-bit source.
    img.attrib().pixelMax = 65535;
    return img;
}

ScurveTask wholeTask(const Image& img)
{
    // One box serves both for measuring and for mapping; a test that wants to map less replaces
    // targetRois afterwards.
    ScurveTask t;
    t.rois.push_back(img.box());
    t.targetRois.push_back(img.box());
    return t;
}

// A stage on and set up directly: linear identity curve, no shift search, no gamma.
void setUp(ScurveFilter& f, unsigned short tgtMax)
{
    // Each test calls this itself; it is not the SetUp() hook that the test framework runs.
    f.isEnabled(true);
    f.tgtMax(tgtMax);
    f.curve.assignDefault();
    // A clip of -1 switches that end of the shift search off. With both off, process() keeps the
    // initial shift.
    f.clipLow = f.clipHigh = -1;
    f.clipPrecision = -1;
    f.maxIterCount = 30;
}

} // namespace

TEST_F(ScurveTest, CurveSections)
{
    // Result 0 stands for a loaded curve, 2 for one loaded with a setting replaced and 3 for a
    // refused one. A missing count or coordinate reads as -1, which is how it shows up in the
    // messages. A count of 0 is accepted and logs nothing that the row could name, hence its null
    // message.
    const struct Case {
        const char* section;
        int result;
        const char* sev;
        const char* message;
    } cases[] = {
        {"Name = c\n", 3, "ERR  ",
         "Failed to find scurve, or invalid scurve point count: -1. Should be 0-99. curve not loaded."},
        {"NoControlPoints = 100\nName = c\n", 3, "ERR  ", "invalid scurve point count: 100."},
        {"NoControlPoints = 2\nCurveMode = 2\nName = c\nx1 = 0\ny1 = 0\nx2 = 4095\ny2 = 4095\n", 2, "WARN ",
         "Invalid curveMode: 2. Using spline as default."},
        {"NoControlPoints = 2\nx1 = 0\ny1 = 0\nx2 = 5\ny2 = 5\n", 3, "ERR  ",
         "Invalid scurve name. dev: 4, prog:-1, curveIdx: 3."},
        {"NoControlPoints = 2\nName = c\nx1 = 100\ny1 = 0\nx2 = 50\ny2 = 9\n", 3, "ERR  ",
         "x-value[1]:50 does not increase monotonically, prev value: 100. Curve load aborted."},
        {"NoControlPoints = 2\nName = c\nx1 = 0\ny1 = 0\nx2 = 50\n", 3, "ERR  ",
         "Failed to find/parse point[1] x/y: 50/-1. Curve load aborted."},
        {"NoControlPoints = 0\nName = empty\n", 0, nullptr, nullptr},
        // 4096 x 16 lies beyond the 65536 inputs the tables serve.
        {"NoControlPoints = 2\nName = c\nx1 = 0\ny1 = 0\nx2 = 4096\ny2 = 9\n", 3, "ERR  ",
         "x-value[1]:4096 is beyond the input range 0-4095. Curve load aborted."},
    };
    for (const Case& c : cases) {
        loadVexilIni(std::string("[QUARN_S3]\n") + c.section);
        vexil::LogStrStream log;
        Scurve curve(log);
        EXPECT_EQ(curve.loadConfig(DEVTYPE_QUARN, -1, 3), c.result) << c.section;
        if (c.message) {
            EXPECT_EQ(countRecords(log, c.sev, c.message), 1) << c.section;
        }
    }
    // A mode replaced by spline keeps the rest of the curve.
    loadVexilIni("[PAN_S0]\nNoControlPoints = 2\nCurveMode = 7\nName = pan\nInputPerCent = 0.2\nx1 = 1\ny1 = 2\n"
                 "x2 = 100\ny2 = 100\n");
    Scurve curve(*vexil::LogMock::get());
    // Points are scaled by 16 on loading: (1, 2) becomes (16, 32) and 100 becomes 1600. The ini
    // gives only the input percentage, so the output one shows its default of 0.3.
    EXPECT_EQ(curve.loadConfig(DEVTYPE_ZYREX2, 0, 0), 2);
    EXPECT_EQ(curve.toStr(), "name: pan, mode: spline, in->out: 0.2 -> 0.3, points: (16, 32), (1600, 1600)");

    vexil::LogStrStream log;
    Scurve none(log);
    EXPECT_EQ(none.loadConfig(DEVTYPE_QUARN, -1, -1), 3);
    EXPECT_EQ(countRecords(log, "ERR  ", "Invalid scurve idx: -1."), 1);
    // For this device the program decides the prefix: 4000 leads to BITEW, while 0 led to PAN
    // above. A pair that has no prefix throws and returns no name.
    EXPECT_EQ(Scurve::getSectionName(DEVTYPE_ZYREX2, 4000, 2), "BITEW_S2");
    EXPECT_EQ(Scurve::getSectionName(DEVTYPE_ZYREX2_CEPH, 0, 1), "CEPH_S1");
    EXPECT_EQ(vhMessage([] { Scurve::getSectionName(static_cast<SensorDevType>(5), 7, 0); }),
              "Unkown progtype for dev: 5, prog: 7");
}

TEST(ChainScurve, BuiltInCurvesAndTables)
{
    vexil::LogStrStream log;
    Scurve c(log);
    // These points must be gone afterwards: the built-in curve replaces the list and does not
    // append to it.
    c.points = {{1, 1}, {2, 2}, {3, 3}};
    c.assignQuarnDefault();
    EXPECT_EQ(c.toStr(), "name: Dice2 Quarn (built-in), mode: linear, in->out: 0.5 -> 0.7, points: (0, 0), "
                         "(10992, 1952), (22992, 4912), (24992, 13104), (28992, 32752), (32496, 49136), "
                         "(34992, 58976), (36992, 62256), (65520, 65520)");

    // Linear through (0, 0) and (65520, 65520), outputs limited to 4095, held to the table's end.
    c.assignDefault();
    imgt::LutT<unsigned short> lut;
    // The last point's y comes down to 4095, so the line climbs by 1 for every 16 inputs: 16 gives
    // 1, and 32760 gives 2047.5, rounded to 2048. Inputs from 65521 on lie past the last point and
    // keep its value.
    ASSERT_EQ(c.assignLut(lut, 65536, 4095), 0);
    ASSERT_EQ(lut.size(), 65536u);
    EXPECT_EQ(lut[16], 1);
    EXPECT_EQ(lut[32760], 2048);
    EXPECT_EQ(lut[65520], 4095);
    EXPECT_EQ(lut[65535], 4095);

    c.points = {{0, 0}};
    // A single point spans no section to interpolate over.
    EXPECT_EQ(c.assignLut(lut, 65536, 4095), -1);
    c.points = {{0, 0}, {1600, 10}, {1600, 20}, {65520, 65520}};
    // The repeated x leaves a section of no width. Linear mode throws on it while spline mode
    // returns -2, so a caller has to be ready for both an exception and a code.
    EXPECT_THROW(c.assignLut(lut, 65536, 65535), std::invalid_argument);
    c.mode = Scurve::SPLINE;
    EXPECT_EQ(c.assignLut(lut, 65536, 65535), -2);
    c.mode = 5;
    EXPECT_EQ(c.assignLut(lut, 65536, 65535), -3);
    EXPECT_EQ(countRecords(log, "ERR  ", "Invalid curve mode: 5."), 1);
    // assignLutLin() goes by its arguments alone: the mode is still 5 and the points still hold
    // the repeated x, yet it fills 11 entries, the last being 100.
    EXPECT_EQ(c.assignLutLin(lut, 11, 100), 0);
    EXPECT_EQ(lut[10], 100);
}

TEST_F(ScurveTest, LutListTable)
{
    imgt::LutT<unsigned short> a;
    a.assignLin(0, 65535, 0, 4095, 65536);
    // The shift is added to the input before the look-up. For input 128 the first table gives 128
    // x 4095 / 65535, about 8; the second looks up 28 and gives 1.75, rounded to 2.
    std::vector<ScurveLut> luts{ScurveLut(a, 0, 0, 0, *vexil::LogMock::get()),
                                ScurveLut(a, -100, 0, 0, *vexil::LogMock::get())};
    const std::string path = file("list.xls");
    EXPECT_EQ(ScurveLut::printLutList(luts, path.c_str()), 0);
    std::istringstream in(vexil::test::readFile(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "in\tout-0\tout-1\t");
    std::vector<std::string> rows;
    while (std::getline(in, line))
        rows.push_back(line);
    // One row is written for every 64th input: 65536 / 64 = 1024 rows, the last at 1023 x 64 =
    // 65472.
    ASSERT_EQ(rows.size(), 1024u);
    EXPECT_EQ(rows[0], "0\t0\t0\t");      // 0 - 100 lies below the second table
    EXPECT_EQ(rows[2], "128\t8\t2\t");
    EXPECT_EQ(rows.back().substr(0, 6), "65472\t");

    std::vector<ScurveLut> none;
    // An empty list still rewrites the file, so the table from the call before does not linger
    // under the same name.
    ScurveLut::printLutList(none, path.c_str());
    EXPECT_EQ(vexil::test::readFile(path), "No luts.\n");
}

TEST_F(ScurveTest, StageSettings)
{
    // DICE2 keeps the stage on in spite of UseSCurve = 0, and its own curve key goes before
    // SelectedSCurve, so the 9, which has no section, does no harm. Result 2 means that the
    // built-in linear curve stands in for one that is missing or refused. A curve is loaded even
    // where the stage ends up disabled.
    const struct Case {
        const char* keys;
        int result;
        bool enabled;
        const char* curveName;
        double gamma;
    } cases[] = {
        // DICE2 without a curve of its own: the panel's built-in curve, and gamma 0 becomes 1.5.
        {"Dice2Enabled = 1\nUseSCurve = 0\n", 0, true, "Dice2 Quarn (built-in)", 1.5},
        {"Dice2Enabled = 1\nDice2Gamma = 2.2\nSelectedSCurveForDice2 = 1\nSelectedSCurve = 9\n", 0, true, "one", 2.2},
        // No curve: the built-in linear one, 2.
        {"UseLogarithm = 1\n", 2, true, "Built-in linear", 0},
        {"UseSCurve = 0\nUseLogarithm = 1\nSelectedSCurve = 1\n", 0, false, "one", 0},
        {"UseSCurve = 1\nSelectedSCurve = 4\n", 2, true, "Built-in linear", 0},
        // One absurd point refuses the curve before any table is made.
        {"Dice2Enabled = 1\nSelectedSCurveForDice2 = 2\n", 2, true, "Built-in linear", 1.5},
    };
    for (const Case& c : cases) {
        // The keys have to end in a newline, or the header [QUARN_S1] would run on in the last
        // key's line. The x2 of curve two is the largest 32-bit int; times 16 it would overflow,
        // so it has to be refused without relying on that product.
        loadVexilIni(std::string("[QUARN]\n") + c.keys +
                     "[QUARN_S1]\nNoControlPoints = 2\nCurveMode = 1\nName = one\nx1 = 0\ny1 = 0\nx2 = 4095\n"
                     "y2 = 4095\n[QUARN_S2]\nNoControlPoints = 2\nCurveMode = 1\nName = two\nx1 = 0\ny1 = 0\n"
                     "x2 = 2147483647\ny2 = 4095\n");
        vexil::LogStrStream log;
        ScurveFilter f(log);
        EXPECT_EQ(f.loadConfig(DEVTYPE_QUARN, -1), c.result) << c.keys;
        EXPECT_EQ(f.isEnabled(), c.enabled) << c.keys;
        EXPECT_EQ(f.curve.name, c.curveName) << c.keys;
        EXPECT_DOUBLE_EQ(f.gamma, c.gamma) << c.keys;
        EXPECT_EQ(countRecords(log, "WARN ", "Using built-in linear curve with in/out percents: 0.1/0.1."),
                  c.result == 2 ? 1 : 0)
            << c.keys;
    }

    // A precision of 0 and a clip of 1 are not accepted and fall back to -1, which is off, while
    // 0.25 is kept. The shift key has to be spelled as it is here to reach lutShiftRight.
    loadVexilIni("[QUARN]\nSCurveClipPrecision = 0\nSCurveClipLow = 1\nSCurveClipHigh = 0.25\n"
                 "SCurveLutShiftRigth = 77\n");
    ScurveFilter f(*vexil::LogMock::get());
    f.loadConfig(DEVTYPE_QUARN, -1);
    EXPECT_EQ(f.clipPrecision, -1);
    EXPECT_EQ(f.clipLow, -1);
    EXPECT_EQ(f.clipHigh, 0.25);
    EXPECT_EQ(f.lutShiftRight, 77);
    // The ini has no keys for these three, so they show the defaults.
    EXPECT_EQ(f.clipLowMin, 500);
    EXPECT_EQ(f.clipHighMax, 3500);
    EXPECT_EQ(f.maxIterCount, 30);
}

TEST(ChainScurveFilter, MapsIntoTheTargetRange)
{
    vexil::LogStrStream log;
    ScurveFilter f(log);
    setUp(f, 4095);
    Image src = spread(100, 100, 0, 65535);
    Image dst;
    ASSERT_EQ(f.process({wholeTask(src)}, src, dst), 0);
    EXPECT_EQ(dst.attrib().pixelMax, 4095);
    // The curve's y of 65520 becomes 4095.
    EXPECT_EQ(countRecords(log, "TRACE", "SCurve points: (0, 0),(65520, 4095)."), 1);
    EXPECT_EQ(countRecords(log, "TRACE", "s-curve initial lutshift: "), 1);
    EXPECT_EQ(dst.at(0), 0);
    EXPECT_EQ(dst.at(100 * 100 - 1), 4095);
    EXPECT_EQ(countRecords(log, "TRACE", "Iterative shift adjustment disabled."), 1);
    // A separate destination leaves the source as it was: pixel 5000 still holds 65535 x 5000 /
    // 9999, cut to 32770.
    EXPECT_EQ(src.at(5000), static_cast<unsigned short>(65535L * 5000 / 9999));

    // Tables go to the target rois only; the histogram comes from src.
    ScurveTask part = wholeTask(src);
    part.targetRois = {Rect(0, 0, 10, 10)};
    Image other = src.clone();
    // Pixel (50, 50) lies outside the 10 x 10 target and keeps its source value. Pixel (9, 9) is
    // the last one inside and equals the full run, because both runs measured the same rois.
    ASSERT_EQ(f.process({part}, src, other), 0);
    EXPECT_EQ(other.at(50, 50), src.at(50, 50));
    EXPECT_EQ(other.at(9, 9), dst.at(9, 9));

    // A later task that cannot be defined stops the stage with 5, after the earlier task was applied.
    ScurveTask broken;
    // Without rois there is nothing to measure, so no table can be defined for this task.
    broken.targetRois = {src.box()};
    Image third = src.clone();
    EXPECT_EQ(f.process({part, broken}, src, third), 5);
    EXPECT_EQ(third.at(9, 9), dst.at(9, 9));
    // The maximum is not updated when a task fails. The image is then mixed, mapped in the first
    // task's target and unmapped elsewhere, so a result of 5 must not be taken for a finished
    // image.
    EXPECT_EQ(third.attrib().pixelMax, 65535);
    EXPECT_EQ(countRecords(log, "ERR  ", "Failed to define scurve lut, err: -1. Aborting."), 1);

    f.isEnabled(false);
    EXPECT_EQ(f.process({part}, src, third), 1);
}

TEST(ChainScurveFilter, CoarseSearchStopsAtTheIterationLimit)
{
    // The window can never hold the low value: every pass moves the shift back and forth.
    vexil::LogStrStream log;
    ScurveFilter f(log);
    setUp(f, 4095);
    f.clipLow = 0.3;
    f.clipLowMin = 2000;
    // The window is one count wide, while a step of 1900 inputs is worth about 1900 / 16 = 119
    // outputs on this curve, so a step can jump right across it.
    f.clipLowMax = 2001;
    f.lutShiftLeft = 1900;
    f.lutShiftRight = 1900;
    // A limit of 0 does not prevent the search: two shifts are tried before the warning ends it.
    // The image is still mapped, and process() returns 0.
    f.maxIterCount = 0;
    Image src = spread(64, 64, 0, 65535);
    ASSERT_EQ(f.process({wholeTask(src)}, src, src), 0);
    EXPECT_EQ(countRecords(log, "WARN ", "Cannot make perfect image, iterateCnt limit (0) reached."), 1);
    EXPECT_EQ(countRecords(log, "TRACE", "Lut done, iteration count: 2."), 1);
    EXPECT_EQ(countRecords(log, "TRACE", "]: s-curve lutshift: "), 2);
}

TEST(ChainScurveFilter, ExactSearchHalvesTowardsTheTarget)
{
    ScurveFilter f(*vexil::LogMock::get());
    f.clipLow = 0.3;
    // The exact search serves one end at a time; with this clip off, the second argument plays no
    // part.
    f.clipHigh = -1;
    f.clipPrecision = 10;
    f.clipLowMax = 500;
    f.lutShiftLeft = 1900;
    int shift = 0;
    // The step carries the search from call to call. A 0 on entry starts a search, a 0 on return
    // ends it, and the sign tells the direction, so a caller must hand the same variable back
    // unchanged.
    int step = 0;
    f.checkExactLutShift(3000, 0, shift, step); // above: the first move lowers the shift
    EXPECT_EQ(shift, -1900);
    EXPECT_EQ(step, -1900);
    f.checkExactLutShift(200, 0, shift, step); // a falling search that passed the target ends
    EXPECT_EQ(step, 0);
    EXPECT_EQ(shift, -1900);
    step = 0;
    f.checkExactLutShift(100, 0, shift, step); // below: up by a whole step
    EXPECT_EQ(shift, 0);
    // Half of 1900 is 950, and 0 - 950 = -950. The step stays positive, which marks a rising
    // search: it closes in on the target after crossing it, where a falling one stops.
    f.checkExactLutShift(900, 0, shift, step); // passed: back by half
    EXPECT_EQ(shift, -950);
    EXPECT_EQ(step, 950);
    // 505 is 5 away from clipLowMax, 500, and the precision allows 10.
    f.checkExactLutShift(505, 0, shift, step); // within the precision
    EXPECT_EQ(step, 0);

    f.clipHigh = 0.2;
    EXPECT_EQ(vhMessage([&] { f.checkExactLutShift(0, 0, shift, step); }), "Invalid config.");

    // Coarse: both directions can apply in one step.
    f.clipLowMin = 100;
    f.clipHighMax = 50;
    f.lutShiftRight = 7;
    f.lutShiftLeft = 3;
    bool tooLow = false;
    bool tooHigh = false;
    shift = 0;
    // 10 is below 100, so the shift gains lutShiftRight, 7; 60 is above 50, so it loses
    // lutShiftLeft, 3: 0 + 7 - 3 = 4. Both clips are set here, which the exact search refuses.
    f.checkApproxLutShift(10, 60, shift, tooLow, tooHigh);
    EXPECT_TRUE(tooLow);
    EXPECT_TRUE(tooHigh);
    EXPECT_EQ(shift, 4);
}

TEST(ChainScurveFilter, GammaStepOnAFlatImageThrows)
{
    ScurveFilter f(*vexil::LogMock::get());
    setUp(f, 4095);
    f.gamma = 1.5;
    // All pixels map to one value, so the gamma step has no range to stretch. process() reports
    // this by an exception and not by a result code.
    Image flat(20, 20, imgt::InitValue<unsigned short>(30000, true));
    flat.attrib().pixelMax = 65535;
    try {
        f.process({wholeTask(flat)}, flat, flat);
        // This is reached only if process() returns; without it a missing exception would go
        // unnoticed.
        FAIL() << "no exception";
    } catch (const imgt::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid param: srcmin >= srcmax"), std::string::npos) << e.what();
    }

    // A spread image takes the gamma step: the mapped range stretched to 0 .. 4095 and bent upwards.
    Image img = spread(64, 64, 10000, 50000);
    Image out;
    ASSERT_EQ(f.process({wholeTask(img)}, img, out), 0);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 4095);
}

TEST_F(ScurveTest, DebugTables)
{
    const std::string images = file("images");
    fs::create_directories(images);
    loadVexilIni("[PREPRC]\nDebugLevel = 3\n[PATHS]\nImagesDir = " + images + "\n");
    ScurveFilter f(*vexil::LogMock::get());
    setUp(f, 4095);
    f.debugLevel(DEBUG_TABLES);
    f.tempFileTimeStamp("t");
    Image src = spread(32, 32, 0, 65535);
    ASSERT_EQ(f.process({wholeTask(src)}, src, src), 0);
    std::vector<std::string> names;
    f.tempFileNames(names);
    ASSERT_EQ(names.size(), 4u);
    // With no tag set, a name is the stamp, an underscore and the ending. The ending brings its
    // own underscore, hence the double one in t__scurve_lut.xls.
    for (const std::string& n : names)
        EXPECT_TRUE(fs::exists(images + "/t_" + n)) << n;
    // The base table and one measured shift.
    EXPECT_EQ(f.debugLuts.size(), 2u);
    const std::string table = vexil::test::readFile(images + "/t__scurve_lut.xls");
    // Twenty characters cover the header and the rows for inputs 0 and 1. Input 0 is a curve point
    // and has a third value; input 1 has none.
    EXPECT_EQ(table.substr(0, 20), "From\tTo\ty\n0\t0\t0\n1\t0\n");
}
