/*
 * Checks how a line-sensor device takes in calibration data and writes it out again, for the z4
 * generation and the older one. Where a file is loaded, its text usually starts from
 * calibratorFile(), is split into lines, edited by line index, written to the temp folder and
 * passed to load_calib_file(); the device's fields are then compared with those same lines.
 * Geometry and calibration mode have to be set before the load, because the file is checked
 * against the raw size. Row states are bit flags throughout: 1 takes a row out of the image, 4
 * marks it bad.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/vhdev/CalFiles.h"
#include "legacy/vhdev/Zyrex2TestDevice.h"
#include "sensor/calibration/calibrationTools.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "sensor/z4/rawLayout.h"
#include "support/CalImageBuilder.h"
#include "support/TempDir.h"

using vexil::sensor::calibration::CalibrationTools;
using vexil::sensor::calibration::Zyrex4Calibrator;
using vexil::test::CalImageBuilder;
using vexil::test::Zyrex2TestDevice;
using vexil::test::calibratorFile;

namespace {

// Deriving an empty class gives the tests the suite name Zyrex2 while they share the fixture's
// setup and teardown.
class Zyrex2 : public vexil::test::Zyrex2Test {};

using Lines = std::vector<std::string>;

// The newline after the last line adds no empty element: "a\nb\n" gives two lines, so line counts
// can be compared directly with the file layout.
Lines split(const std::string& text)
{
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Keeps the first count lines; the default converts -1 to the largest size_t, which means all of
// them. Passing a line index therefore cuts the text just before that line: join(f, gainLine(500))
// keeps 503 lines, the three header lines and 500 gains.
std::string join(const Lines& lines, std::size_t count = static_cast<std::size_t>(-1))
{
    std::string s;
    for (std::size_t i = 0; i < lines.size() && i < count; ++i)
        s += lines[i] + "\n";
    return s;
}

constexpr int kPanRows = 1052;
constexpr int kCephRows = 2104;

// Line indexes of a calibration file of h rows: gain, state and offset of row i, and the AD value.
int gainLine(int i) { return 3 + i; }
int stateLine(int h, int i) { return 3 + h + i; }
int offsetLine(int h, int i) { return 3 + 2 * h + i; }
// For 1052 rows the gains are at indexes 3 to 1054, the states at 1055 to 2106, the offsets at
// 2107 to 3158 and the AD value at 3159.
int adLine(int h) { return 3 + 3 * h; }

// Two blocks of 8 + 1536 / 3 + 6 = 526 rows make the 1052 rows of kPanRows, so the raw height
// matches the file calibratorFile(true) gives.
void panDevice(Zyrex2TestDevice& d) { d.z4(1500, 3, 8, false); }

TEST_F(Zyrex2, SmallQueriesOfTheSensor)
{
    Zyrex2TestDevice d;
    // The expected answer flips between 12 and 13: the lower versions give true. The loop leaves
    // the version at 13, which is the state the next check relies on.
    for (int v = 0; v <= 13; ++v) {
        d.m_FPGAVersion = static_cast<uint8_t>(v);
        EXPECT_EQ(d.isZyrexAtLeast0xC(), v <= 12) << v;
    }
    EXPECT_FALSE(d.isZyrex4());
    // For the older generation the total height query answers -1, which is why older() takes the
    // block height as an argument.
    d.older(100, 2, 40, 2, false);
    EXPECT_EQ(d.getBinning(2), 2);
    EXPECT_EQ(d.getCcdTotalHeight(), -1);
    EXPECT_EQ(d.getCcdWidth(), 140);
    EXPECT_EQ(d.getPrescanPixels(5), 6);

    d.z4(100, 2, 4, false);
    EXPECT_TRUE(d.isZyrex4());
    EXPECT_EQ(d.getCcdTotalHeight(), 778);
    EXPECT_EQ(d.getCcdWidth(), 64);
    EXPECT_EQ(d.getPrescanPixels(6), 128);
    EXPECT_EQ(d.getPrescanPixels(8), -1);
    EXPECT_EQ(d.getBinning(2), 1);
    for (int bad : {5, -1})
        EXPECT_EQ(d.getBinning(bad), -1) << bad;
    // Changes the binning alone, without a new call of z4(), so both queries have to look at the
    // current member and answer -1 for a binning they don't support.
    d.m_binning = 5;
    EXPECT_EQ(d.getCcdTotalHeight(), -1);
    EXPECT_EQ(d.getCcdWidth(), -1);

    // The triples put the median in different places and include ties, for instance {1, 1, 5},
    // where the repeated value is the median.
    const struct {
        float a, b, c, median;
    } medians[] = {{1, 1, 5, 1}, {3, 1, 2, 2}, {2, 1, 2, 2}, {5, 9, 7, 7}, {4, 4, 4, 4}};
    for (const auto& m : medians)
        EXPECT_EQ(Zyrex2TestDevice::medianFilter(m.a, m.b, m.c), m.median) << m.a << " " << m.b << " " << m.c;

    // A start value that the call could hardly produce by chance shows that the failing query
    // leaves its output alone; the 9 below does the same for exposureDone().
    int value = 7;
    EXPECT_EQ(d.Z4_getRegVal("x", value), -4);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(d.programSensor(1, 2, 3, 4, 5), 1);
    short done = 9;
    EXPECT_EQ(d.exposureDone(&done), 1);
    EXPECT_EQ(done, 9);
}

TEST_F(Zyrex2, PreviewSettingsComeFromTheConfiguration)
{
    // The object is built before the configuration is written and is const, so the change from 10
    // to 25 below shows that the getters follow the current configuration instead of keeping
    // earlier values.
    const vexil::PreviewImageConfig conf;
    EXPECT_EQ(conf.getNoiseLevel(), 10);
    EXPECT_DOUBLE_EQ(conf.getGamma(), 0.5);
    EXPECT_DOUBLE_EQ(conf.getClipBlack(), 0.01);
    EXPECT_DOUBLE_EQ(conf.getClipWhite(), 0.001);
    config("[PREPRC]\nZyrex4PreviewNoiseLevelBin1 = 25\nZyrex4PreviewGamma = 0.7\n");
    EXPECT_EQ(conf.getNoiseLevel(), 25);
    EXPECT_DOUBLE_EQ(conf.getGamma(), 0.7);
}

TEST_F(Zyrex2, CalibrationPathComesFromTheConfiguration)
{
    config("[PATHS]\nCalibFiles = " + file("cal") + "/\n");
    Zyrex2TestDevice d;
    char buf[512];
    ASSERT_TRUE(d.GetCalibPath(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), file("cal") + "/");
    // Four bytes hold three characters and the terminator, too few for the path, so the call must
    // fail and log instead of handing back a shortened folder.
    char small[4];
    EXPECT_FALSE(d.GetCalibPath(small, sizeof small));
    EXPECT_TRUE(cap->contains("Too long calfile dir"));
}

TEST_F(Zyrex2, LoadsWhatTheCalibratorWrites)
{
    const Lines f = split(calibratorFile(true));
    // The AD value is followed by two more lines, hence + 3. The check also stops the test before
    // the indexed accesses below could run past the end.
    ASSERT_EQ(f.size(), static_cast<std::size_t>(adLine(kPanRows) + 3));
    vexil::test::writeFile(file("4711.p3.cal"), join(f));
    Zyrex2TestDevice d;
    panDevice(d);
    ASSERT_EQ(d.m_raw_height, kPanRows);
    d.calibration(1);
    ASSERT_TRUE(d.load_calib_file(file("4711.p3.cal").c_str()));
    EXPECT_TRUE(cap->contains("Loading cal-file: " + file("4711.p3.cal") + "."));
    EXPECT_EQ(d.m_adInitValue, std::stoi(f[static_cast<std::size_t>(adLine(kPanRows))]));
    EXPECT_FALSE(d.m_agcCalLoaded) << "the closing text line ends the optional part";

    // Counts the rows with flag 1 clear, and so doubles as the image index of the next such row.
    // With states 1, 1, 0, 0 the line map would start with 2, 3.
    int imageRows = 0;
    for (int i = 0; i < kPanRows; ++i) {
        const int state = std::stoi(f[static_cast<std::size_t>(stateLine(kPanRows, i))]);
        // Only the very first image row is treated specially: when it is bad its state is replaced
        // by 2. A bad row further down keeps its 4, because imageRows is no longer 0 by then.
        const bool firstBad = (state & 4) && !(state & 1) && imageRows == 0;
        EXPECT_EQ(d.m_RowStates[static_cast<std::size_t>(i)], firstBad ? 2 : state) << i;
        if (!(state & 1)) {
            EXPECT_EQ(d.m_LineMap[static_cast<std::size_t>(imageRows)], i);
            ++imageRows;
        }
        // stod stops at the tab, so only the value in front of the row number is read. The
        // tolerance covers the rounding to float.
        const double gain = std::stod(f[static_cast<std::size_t>(gainLine(i))]);
        EXPECT_NEAR(d.m_Gain[static_cast<std::size_t>(i)], std::clamp(gain, 0.2, 3.0), 1e-6) << i;
    }
    EXPECT_EQ(d.mode().nCalHeight, imageRows);
    // The two maps run in opposite directions: m_LineMap goes from image row to raw row, this one
    // is indexed by raw row and has reached the full image row count at the last one.
    EXPECT_EQ(d.m_LineMapNoncal[static_cast<std::size_t>(kPanRows - 1)], imageRows);
    EXPECT_EQ(d.m_xStart, 0);
    EXPECT_EQ(d.m_xEnd, 1500);
    EXPECT_EQ(d.mode().nCalWidth, 1500);
}

TEST_F(Zyrex2, LoaderClampsGainsAndOffsetsAndBlanksABadFirstRow)
{
    Lines f = split(calibratorFile(true));
    // Finds the first row that belongs to the image, since the rows before it have flag 1 set and
    // would not show the replacement of state 4 by 2.
    int first = 0;
    while (std::stoi(f[static_cast<std::size_t>(stateLine(kPanRows, first))]) & 1)
        ++first;
    // Gains are limited to the range 0.2 to 3.0, so 5.0 becomes 3.0 and 0.1 becomes 0.2.
    f[static_cast<std::size_t>(gainLine(100))] = "5.0\t100";
    f[static_cast<std::size_t>(gainLine(101))] = "0.1\t101";
    // Offsets are handled differently from gains: one that is too large or negative becomes 0, not
    // the nearest limit.
    f[static_cast<std::size_t>(offsetLine(kPanRows, 100))] = "1200\t100";
    f[static_cast<std::size_t>(offsetLine(kPanRows, 101))] = "-3\t101";
    f[static_cast<std::size_t>(stateLine(kPanRows, first))] = "4\t" + std::to_string(first);
    vexil::test::writeFile(file("x.cal"), join(f));
    Zyrex2TestDevice d;
    panDevice(d);
    d.calibration(1);
    ASSERT_TRUE(d.load_calib_file(file("x.cal").c_str()));
    EXPECT_FLOAT_EQ(d.m_Gain[100], 3.0f);
    EXPECT_FLOAT_EQ(d.m_Gain[101], 0.2f);
    EXPECT_EQ(d.m_darkOffset[100], 0.0f);
    EXPECT_EQ(d.m_darkOffset[101], 0.0f);
    EXPECT_EQ(d.m_RowStates[static_cast<std::size_t>(first)], 2);
}

TEST_F(Zyrex2, OptionalAdValueAndAgcSet)
{
    const Lines f = split(calibratorFile(true));
    // Header, gains, states and offsets, cut just before the AD value, so that each case can add
    // its own optional part.
    const std::string body = join(f, static_cast<std::size_t>(adLine(kPanRows)));
    std::string rows;
    for (int i = 0; i < kPanRows; ++i)
        rows += "1.5 " + std::to_string(i) + "\n";
    std::string states, offsets;
    for (int i = 0; i < kPanRows; ++i) {
        // A single bad row in the second state set shows that the states are read from their own
        // block; the offsets of 2000 are out of range and must come back as 0.
        states += std::string(i == 200 ? "4 " : "0 ") + std::to_string(i) + "\n";
        offsets += "2000 " + std::to_string(i) + "\n";
    }
    const std::string seven = "1 1 1 1 1 1 1\n";
    const std::string eight = "1 2 3 4 5 6 7 8\n";
    // The optional part is taken in steps. Without an AD value the device ends up with 90; with
    // one, 77 holds even if what follows is incomplete. The AGC set counts as loaded only with
    // eight factors and full blocks of gains, states and offsets, in that order.
    struct Case {
        const char* name;
        std::string tail;
        int ad;
        bool agc;
    } cases[] = {
        {"ends after the offsets", "", 90, false},
        {"seven factors", "77\n" + seven, 77, false},
        {"short AGC gains", "77\n" + eight + "1.0 0\n1.0 1\n", 77, false},
        {"full AGC set", "77\n" + eight + rows + states + offsets, 77, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config("");
        vexil::test::writeFile(file("agc.cal"), body + c.tail);
        Zyrex2TestDevice d;
        panDevice(d);
        d.calibration(1);
        ASSERT_TRUE(d.load_calib_file(file("agc.cal").c_str()));
        EXPECT_EQ(d.m_adInitValue, c.ad);
        EXPECT_EQ(d.m_agcCalLoaded, c.agc);
        EXPECT_FALSE(cap->contains("ERR")) << "a missing or damaged AGC set is no error";
        if (c.agc) {
            EXPECT_FLOAT_EQ(d.m_agcFactor[7], 8.0f);
            EXPECT_FLOAT_EQ(d.m_Gain2[5], 1.5f);
            EXPECT_EQ(d.m_darkOffset2[5], 0.0f);
            EXPECT_EQ(d.m_RowStates2[200], 4);
        }
    }
}

TEST_F(Zyrex2, DamagedOrMisplacedFilesAreRefused)
{
    const Lines f = split(calibratorFile(true));
    // Works on a copy, so each case damages one line of an otherwise intact file.
    auto edited = [&](int line, const std::string& text) {
        Lines g = f;
        g[static_cast<std::size_t>(line)] = text;
        return join(g);
    };
    // The number in the message tells how far the load got: 1 to 3 for the header values, 4 for
    // gains, 5 for states, 6 for offsets. A complete file can still fail the header check; a shift
    // of 1500 is refused because it equals the raw width, so the largest column index is 1499.
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty", "", "Calfile load failed (1)"},
        {"one header value", "0\n", "Calfile load failed (2)"},
        {"two header values", "0\n0\n", "Calfile load failed (3)"},
        {"gains cut", join(f, static_cast<std::size_t>(gainLine(500))), "Calfile load failed (4)"},
        {"nan gain", edited(gainLine(7), "nan\t7"), "Calfile load failed (4)"},
        {"text gain", edited(gainLine(7), "x\t7"), "Calfile load failed (4)"},
        {"states cut", join(f, static_cast<std::size_t>(stateLine(kPanRows, 500))),
         "CVhZyrex2::load_calib_file fail, ??? (5)"},
        {"offsets cut", join(f, static_cast<std::size_t>(offsetLine(kPanRows, 500))),
         "CVhZyrex2::load_calib_file fail, ??? (6)"},
        {"lower sensor below the image rows", edited(0, "5000"), "Calfile header outside the sensor"},
        {"overlap past the image rows", edited(2, "3000"), "Calfile header outside the sensor"},
        {"negative overlap end", edited(2, "-1"), "Calfile header outside the sensor"},
        {"shift beyond the raw width", edited(1, "1500"), "Calfile header outside the sensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config("");
        vexil::test::writeFile(file("bad.cal"), c.text);
        Zyrex2TestDevice d;
        panDevice(d);
        d.calibration(1);
        EXPECT_FALSE(d.load_calib_file(file("bad.cal").c_str()));
        EXPECT_TRUE(cap->contains(c.message));
    }

    Zyrex2TestDevice d;
    panDevice(d);
    d.calibration(1);
    EXPECT_FALSE(d.load_calib_file(file("missing.cal").c_str()));
    EXPECT_TRUE(cap->contains("Can't open the calibration file \"" + file("missing.cal") + "\""));
    // A pipe without a writer neither blocks the load nor counts as a file.
    ASSERT_EQ(::mkfifo(file("pipe.cal").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits until a writer turns up, and none does here; the
    // time limit also catches a load that gives up only after a long wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.load_calib_file(file("pipe.cal").c_str()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Zyrex2, CephFileShiftsTheLowerSensorAndNarrowsOlderColumns)
{
    Lines f = split(calibratorFile(false));
    // Counted in image rows, not raw rows, so it has to go through the map below before it can
    // index per-row data.
    const int lowTop = std::stoi(f[0]);
    const int overlap = std::stoi(f[2]);
    // With no overlap, lowerRow and overlapEnd would be the same row, and the last two checks
    // would contradict each other.
    ASSERT_GT(overlap, 0);
    f[1] = "20";
    vexil::test::writeFile(file("c.cal"), join(f));

    // The first line map: the calibrator's image rows.
    std::vector<int> map;
    for (int i = 0; i < kCephRows; ++i)
        if (!(std::stoi(f[static_cast<std::size_t>(stateLine(kCephRows, i))]) & 1))
            map.push_back(i);
    // These rows come from the map as it is before the overlap is taken out; lowTop would point to
    // a different raw row in a map built afterwards.
    const int lowerRow = map[static_cast<std::size_t>(lowTop)];
    const int overlapEnd = map[static_cast<std::size_t>(lowTop + overlap)];

    // With a shift of 20 the older device starts at column 21 and ends at 2200 - 320 = 1880, which
    // leaves 1859 columns. ShowAll restores the full width but the overlap rows still go. The z4
    // device keeps both its columns and its overlap rows.
    struct Case {
        const char* name;
        bool z4;
        bool showAll;
        int xStart, xEnd, removed;
    } cases[] = {
        {"older", false, false, 21, 2200 - 320, overlap},
        {"older, show all", false, true, 0, 2200, overlap},
        {"z4", true, false, 0, 2200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config(c.showAll ? "[ZYREX2_C]\nShowAll = 1\n" : "");
        Zyrex2TestDevice d;
        if (c.z4)
            d.z4(2200, 3, 8, true);
        else
            d.older(2200, 2, kCephRows / 4, 4, true);
        d.calibration(1);
        ASSERT_TRUE(d.load_calib_file(file("c.cal").c_str()));
        EXPECT_EQ(d.m_xStart, c.xStart);
        EXPECT_EQ(d.m_xEnd, c.xEnd);
        EXPECT_EQ(d.mode().nCalWidth, c.xEnd - c.xStart);
        EXPECT_EQ(d.m_cal_width, c.xEnd - c.xStart);
        EXPECT_EQ(d.mode().nCalHeight, static_cast<int>(map.size()) - c.removed);
        // The shift is stored per raw row and changes exactly at the lower sensor's first row: 20
        // just before it, 0 from there.
        EXPECT_EQ(d.m_xShift[static_cast<std::size_t>(lowerRow - 1)], 20);
        EXPECT_EQ(d.m_xShift[static_cast<std::size_t>(lowerRow)], 0);
        if (!c.z4) {
            EXPECT_EQ(d.m_RowStates[static_cast<std::size_t>(lowerRow)], 1) << "the overlap of the two sensors";
            EXPECT_NE(d.m_RowStates[static_cast<std::size_t>(overlapEnd)] & 1, 1);
        }
    }
}

TEST_F(Zyrex2, BeamCheckLoads)
{
    // z4: no file at all, the default row states.
    Zyrex2TestDevice z;
    z.z4(1500, 3, 8, false);
    z.calibration(2);
    ASSERT_TRUE(z.load_calib_file(file("none.cal").c_str()));
    EXPECT_TRUE(cap->contains("No calibration applied, beamcheck mode."));
    EXPECT_FALSE(cap->contains("Can't open"));
    std::vector<int> states(kPanRows);
    int count = 0;
    // The expected states are computed by the shared default routine, so the test shows that the
    // loader applies those defaults, not what they are.
    vexil::sensor::z4::setDefaultRowstates(states.data(), nullptr, nullptr, kPanRows, true, 3, kPanRows / 2, count);
    EXPECT_EQ(z.mode().nCalHeight, count);
    EXPECT_EQ(std::vector<int>(z.m_RowStates.begin(), z.m_RowStates.end()), states);
    EXPECT_FLOAT_EQ(z.m_Gain[300], 1.0f);
    EXPECT_EQ(z.m_xEnd, 1500);

    // Older generation: bad rows also leave the image, counted unless they had left it already.
    Lines f = split(calibratorFile(true));
    // Three forms of a bad row: 4 is still in the image, 5 has already left it, and 12 carries one
    // more flag. Loading sets flag 1 and keeps the others, giving 5, 5 and 13; rows 300 and 302
    // count as excluded, row 301 does not.
    f[static_cast<std::size_t>(stateLine(kPanRows, 300))] = "4\t300";
    f[static_cast<std::size_t>(stateLine(kPanRows, 301))] = "5\t301";
    f[static_cast<std::size_t>(stateLine(kPanRows, 302))] = "12\t302";
    vexil::test::writeFile(file("b.cal"), join(f));
    Zyrex2TestDevice o;
    o.older(1500, 3, kPanRows / 2, 2, false);
    o.calibration(2);
    ASSERT_TRUE(o.load_calib_file(file("b.cal").c_str()));
    EXPECT_EQ(o.m_RowStates[300], 5);
    EXPECT_EQ(o.m_RowStates[301], 5);
    EXPECT_EQ(o.m_RowStates[302], 13);
    int bad = 0;
    for (int i = 0; i < kPanRows; ++i) {
        const int s = std::stoi(f[static_cast<std::size_t>(stateLine(kPanRows, i))]);
        bad += (s & 4) && !(s & 1);
    }
    EXPECT_EQ(o.m_beamcheckExcludedRows, bad);
}

// ---- EEPROM bad rows

TEST_F(Zyrex2, EepromBadRowsAreMarkedByDeviceKind)
{
    for (bool ceph : {true, false}) {
        Zyrex2TestDevice d;
        d.older(100, 2, 2112, 2, ceph);
        // No file is loaded here, so the states need their full size before rows can be marked in
        // them.
        d.m_RowStates.assign(static_cast<std::size_t>(d.m_raw_height), 0);
        d.eepromRows = {0x8003, 5, 7, 9000};
        d.addEEPROMBadRows();
        std::vector<int> marked;
        for (int i = 0; i < d.m_raw_height; ++i)
            if (d.m_RowStates[static_cast<std::size_t>(i)] == 4)
                marked.push_back(i);
        // With binning 2, entry 5 becomes row 5 / 2 = 2 on pan and 2112 + 2 = 2114 on ceph, where
        // 2112 is half the height. 0x8003 has bit 15 set: its 3 gives row 1 on ceph and is left
        // out on pan. 9000 gives 4500, beyond the 4224 rows, and is dropped.
        EXPECT_EQ(marked, ceph ? std::vector<int>({1, 2114, 2115}) : std::vector<int>({2, 3})) << ceph;
    }
}

TEST_F(Zyrex2, EepromDumpIsWhatTheCalibratorReads)
{
    Zyrex2TestDevice::dump({0x8003, 5, 7});
    // The first line is a mask of used slots, 49 = 1 + 16 + 32. Four slots for entries with bit 15
    // follow, stored without it, then four for the others, then the number of extra rows, here 0.
    EXPECT_EQ(vexil::test::readFile("eepromDump.txt"), "49\n3\n0\n0\n0\n5\n7\n0\n0\n0\n");
    Zyrex2TestDevice::dump({});
    EXPECT_EQ(vexil::test::readFile("eepromDump.txt"), "0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n");
    // Five lower-half rows: four take the slots, the fifth stays in the list.
    Zyrex2TestDevice::dump({10, 20, 30, 40, 50, 0x8001});
    EXPECT_EQ(vexil::test::readFile("eepromDump.txt"), "241\n1\n0\n0\n0\n10\n20\n30\n40\n1\n50\n");

    // The calibrator marks the rows of the slots and of the list.
    CalImageBuilder b(true, 2, 8, 40);
    b.build();
    Zyrex4Calibrator cal(true);
    ASSERT_EQ(cal.initVariables(b.calImage(), b.pixels()), 1);
    // Clears the states after initVariables(), so that every flag 4 found below comes from the
    // dump.
    cal.rowStates().assign(static_cast<std::size_t>(b.height()), 0);
    cal.readEEPROMDump(false);
    std::vector<int> marked;
    for (int i = 0; i < b.height(); ++i)
        if (cal.rowStates()[static_cast<std::size_t>(i)] & 4)
            marked.push_back(i);
    // Rows are halved again: 10 gives 5, and 50 from the list gives 25. The 1 stored for 0x8001
    // marks nothing here.
    EXPECT_EQ(marked, (std::vector<int>{5, 10, 15, 20, 25}));
    EXPECT_FALSE(std::ifstream("eepromDump.txt").good()) << "the calibrator consumes the file";
}

TEST_F(Zyrex2, CalDataDumpNeedsLoadedData)
{
    config("[PATHS]\nImagesDir = " + file("img") + "/\n");
    std::filesystem::create_directory(file("img"));
    Zyrex2TestDevice d;
    panDevice(d);
    EXPECT_EQ(d.Z4_dumpCalData(1), -3);
    EXPECT_TRUE(cap->contains("Failed to dump caldata (code -3)"));
    vexil::test::writeFile(file("p.cal"), calibratorFile(true));
    d.calibration(1);
    ASSERT_TRUE(d.load_calib_file(file("p.cal").c_str()));
    // A loaded file alone is not enough; the dump succeeds once the dark slopes and integration
    // times are filled in as well.
    EXPECT_EQ(d.Z4_dumpCalData(1), -4);
    d.m_darkK.assign(kPanRows, 0.5f);
    d.m_integrTimes.assign(1500, 200.0f);
    EXPECT_EQ(d.Z4_dumpCalData(1), 0);
    const Lines y = split(vexil::test::readFile(file("img/img1_bin3_profileY.txt")));
    // One heading plus a line for each raw row; the X profile likewise has a heading and 1500
    // columns.
    ASSERT_EQ(y.size(), static_cast<std::size_t>(kPanRows + 1));
    EXPECT_EQ(y[0], "yRaw\tyCal\tState\tGain\tDark_k\tDark_offset");
    EXPECT_EQ(split(vexil::test::readFile(file("img/img1_bin3_profileX.txt"))).size(), 1501u);
}

} // namespace
