/*
 * Runs whole calibrations: createCalibFile takes a built exposure, writes a text calibration file
 * and leaves the calibrated image in the caller's buffer, and the tests check result codes, file
 * lines, log and pixels. The file has three offset lines, three blocks with one line per raw row,
 * gains first and states second, and three closing lines. A state of 1 stands for a row outside
 * the image, 4 for a bad row and 8 for a factory mark, and they combine as bits. Two further tests
 * call single steps without writing a file.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/version.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "support/CalImageBuilder.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using vexil::sensor::calibration::CephSensorOffset;
using vexil::sensor::calibration::Zyrex4Calibrator;
using vexil::test::CalImageBuilder;
using vexil::test::cephExposure;
using vexil::test::panExposure;

namespace {

// An unreadable path gives an empty vector, hence the size checks before indexing. Blank lines are
// kept, so positions match the file.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Second field of the state line of raw row i.
int stateOf(const std::vector<std::string>& file, int h, int i)
{
    // Skips the three offset lines and the h gain lines. stoi stops at the first character after
    // the leading number, so a line with 8, a tab and 250 gives 8.
    return std::stoi(file[static_cast<std::size_t>(3 + h + i)]);
}

DeviceInfo device(int devType)
{
    DeviceInfo d{};
    d.devType = devType;
    d.sensorType = 2;
    d.opMode = 1;
    return d;
}

class Z4Run : public vexil::test::LoggedEnvTest {};

} // namespace

TEST_F(Z4Run, PanRunWritesCalFileAndCalibratesInPlace)
{
    // Factory bad rows 300/3 and 600/3 by flag bits 4 and 5, 450/3 by the list; 32768 carries bit 15
    // and 70000/3 lies outside the image.
    vexil::test::writeFile(file("eepromDump.txt"), "48 1 2 3 4 300 600 7 8\n4 450 32768 70000 -40000\n");
    CalImageBuilder b = panExposure();
    const int h = b.height();
    const std::string calFile = file("4711.p1.cal");
    Zyrex4Calibrator cal(true);
    cal.initialize(device(1), b.calImage(), nullptr);
    ASSERT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), calFile.c_str(), true), 1);
    EXPECT_FALSE(std::filesystem::exists(file("eepromDump.txt")));
    EXPECT_TRUE(cap->contains("Saved calfile to: " + calFile));

    const auto f = lines(calFile);
    ASSERT_EQ(f.size(), static_cast<std::size_t>(3 + 3 * h + 3));
    EXPECT_EQ(f[0], "0");
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[2], "0");
    EXPECT_EQ(f[3 + 3 * h + 1], "");
    EXPECT_EQ(f.back(), "Calibrated with Vexil " + vexil::Env::getVexilVersion().getShortLabel(5));
    // Electric offsets 250 and 260 at binning 3.
    EXPECT_EQ(f[3 + 3 * h], std::to_string(Zyrex4Calibrator::calcADinitValueV2(cal.ccdInfo(), 3, {250, 260})));
    // 300, 450 and 600 divided by binning 3 give rows 100, 150 and 200. Row 300 is not among the
    // dump's entries, so the same bit is also set for another reason.
    for (int row : {100, 150, 200, 300})
        EXPECT_TRUE(stateOf(f, h, row) & 4) << row;
    EXPECT_EQ(stateOf(f, h, 250), 0);
    EXPECT_EQ(stateOf(f, h, 0), 1); // top margin of device kind 1
    // Top margin rows copy the gain of the first row below the margin.
    auto gainText = [&](int row) { return f[static_cast<std::size_t>(3 + row)].substr(0, 8); };
    EXPECT_EQ(gainText(0), gainText(30));
    EXPECT_NE(gainText(0), "0.000000");
    std::istringstream g(f[3 + 250]);
    double gain = 0;
    g >> gain;
    // The gain is the inverse of the row's response: sin(250 / 37) is about 0.456, so the response
    // is 1.046 and the gain about 0.956.
    EXPECT_NEAR(gain, 1.0 / (1.0 + 0.1 * std::sin(250 / 37.0)), 0.05);

    // The caller's buffer holds the calibrated image: flat across rows.
    const auto& img = b.image();
    // The row response swings by up to 10 percent, so staying within 3 percent needs the gains.
    // The lower bound of 1000 keeps an image of zeros from passing.
    const double ref = img.at(700, 250);
    EXPECT_GT(ref, 1000);
    for (int y : {60, 420, 700, 900})
        EXPECT_NEAR(img.at(700, y), ref, ref * 0.03) << y;
}

TEST_F(Z4Run, RecalibrationKeepsFactoryBadRowsAndReplacesTheFile)
{
    const std::string calFile = file("s.p1.cal");
    {
        CalImageBuilder b = panExposure();
        Zyrex4Calibrator cal(true);
        cal.initialize(device(1), b.calImage(), nullptr);
        ASSERT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), calFile.c_str(), true), 1);
    }
    const int h = panExposure().height();
    auto f = lines(calFile);
    f[static_cast<std::size_t>(3 + h + 250)] = "8\t250";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // its mode changes.
    std::ofstream(calFile) << [&] {
        std::string s;
        for (const auto& l : f)
            s += l + "\n";
        return s;
    }();
    ASSERT_EQ(::chmod(calFile.c_str(), 0444), 0);

    CalImageBuilder b = panExposure();
    Zyrex4Calibrator cal(true);
    cal.initialize(device(1), b.calImage(), nullptr);
    ASSERT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), calFile.c_str(), true), 1);
    // 12 is 8 + 4: the factory mark read from the old file is kept and also makes the row bad.
    EXPECT_EQ(stateOf(lines(calFile), h, 250), 12);
    struct stat st {};
    ASSERT_EQ(::stat(calFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Nothing but the file itself is left in the folder.
    int entries = 0;
    // Counts names that begin with s.p1.cal, so a leftover with an added suffix would show up too.
    for (const auto& e : std::filesystem::directory_iterator(dir()))
        entries += e.path().filename().string().rfind("s.p1.cal", 0) == 0;
    EXPECT_EQ(entries, 1);
}

TEST_F(Z4Run, FailuresGiveResultCodes)
{
    {
        // A ceph exposure given to the pan calibrator, and a damaged last column.
        CalImageBuilder b = cephExposure(false);
        Zyrex4Calibrator cal(true);
        cal.initialize(device(1), b.calImage(), nullptr);
        EXPECT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), file("x.cal").c_str(), true), 39);
    }
    {
        CalImageBuilder b = panExposure();
        // Column 1499 is the last of this exposure. One more zero in it spoils the CCD count, so
        // the image is not recognised and the result is 39.
        b.image().at(1499, 40) = 0;
        Zyrex4Calibrator cal(true);
        EXPECT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), file("x.cal").c_str(), true), 39);
    }
    {
        // No calibration sequence at all: the gain range cannot be found.
        CalImageBuilder b(true, 3, 8, 500);
        b.build();
        Zyrex4Calibrator cal(true);
        EXPECT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), file("x.cal").c_str(), true), 15);
        EXPECT_TRUE(cap->contains("initCalibration failed: -"));
    }
    {
        CalImageBuilder b = panExposure();
        Zyrex4Calibrator cal(true);
        const std::string target = file("missing/dir/x.cal");
        EXPECT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), target.c_str(), true), 15);
        EXPECT_TRUE(cap->contains("Err: Failed to save calfile to: " + target + "."));
    }
    EXPECT_FALSE(std::filesystem::exists(file("x.cal")));
    {
        // A disk that fills up while the new file is written leaves the old calibration whole.
        const std::string target = file("old.cal");
        vexil::test::writeFile(target, "0\n0\n0\nold\n");
        CalImageBuilder b = panExposure();
        Zyrex4Calibrator cal(true);
        {
            // The inner block lifts the limit before the files are checked.
            vexil::test::FileSizeLimit limit(20000);
            EXPECT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), target.c_str(), true), 15);
        }
        EXPECT_EQ(vexil::test::readFile(target), "0\n0\n0\nold\n");
        for (const auto& e : std::filesystem::directory_iterator(dir()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

TEST_F(Z4Run, CephOffsetDetectedGivenOrMissing)
{
    struct Case {
        const char* name;
        bool phantom;
        bool given;
        int rc;
    } cases[] = {
        {"phantom found", true, false, 1},
        {"no phantom, detect", false, false, 605},
        {"no phantom, offset given", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalImageBuilder b = cephExposure(c.phantom);
        const std::string calFile = file(std::string(c.name) + ".cal");
        // The members are x, y, yLowTop, while the file starts with yLowTop, then x and y.
        const CephSensorOffset given{100, 40, 1013};
        Zyrex4Calibrator cal(false);
        cal.initialize(device(1), b.calImage(), c.given ? &given : nullptr);
        // 605 still leaves a file behind: it holds the default offset, x 209 and y 86, so its
        // lines are checked in that case too.
        ASSERT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), calFile.c_str(), true), c.rc);
        CephSensorOffset found;
        cal.getCalculatedOffset(&found);
        if (c.phantom) {
            EXPECT_EQ(found.x, 150);
            EXPECT_NEAR(found.y, 50, 1);
        } else {
            EXPECT_EQ(found.x, 627 / 3);
            EXPECT_EQ(found.y, 258 / 3);
        }
        EXPECT_EQ(found.yLowTop, 1013);
        // A given offset goes into the file, yet getCalculatedOffset still returns the detected or
        // default one.
        const CephSensorOffset& used = c.given ? given : found;
        const auto f = lines(calFile);
        ASSERT_GT(f.size(), 3u);
        EXPECT_EQ(f[0], std::to_string(used.yLowTop));
        EXPECT_EQ(f[1], std::to_string(used.x));
        EXPECT_EQ(f[2], std::to_string(used.y));
    }
}

TEST(Z4RunSteps, MarginsAndGaps)
{
    // Device kinds 0 and 2 have the whole margin at the top: 208 rows at binning 1, so 104 at
    // binning 2. Kind 1 splits it into 62 rows at the top and 41 at the bottom.
    struct Case {
        int devType, bin, h, top, bottom;
    } cases[] = {{1, 2, 1564, 62, 41}, {2, 2, 1564, 104, 0}, {0, 1, 3100, 208, 0}};
    for (const Case& c : cases) {
        Zyrex4Calibrator cal(true);
        cal.setDevType(c.devType);
        std::vector<unsigned char> s;
        cal.markPanMargins(c.bin, c.h, s);
        int top = 0, bottom = 0;
        while (top < c.h && s[static_cast<std::size_t>(top)] == 1)
            ++top;
        while (bottom < c.h && s[static_cast<std::size_t>(c.h - 1 - bottom)] == 1)
            ++bottom;
        EXPECT_EQ(top, c.top) << c.devType << "/" << c.bin;
        EXPECT_EQ(bottom, c.bottom) << c.devType << "/" << c.bin;
    }
    // The gap between facing CCDs keeps 2 rows (4 at binning 1) to interpolate.
    for (int bin : {1, 3}) {
        vexil::sensor::calibration::CcdInfo info;
        info.ccdN = 2;
        info.ccdH = 1536 / bin + 14;
        info.nonImgRows = 14;
        std::vector<unsigned char> s(static_cast<std::size_t>(2 * info.ccdH), 0);
        Zyrex4Calibrator::markCcdGaps(info, bin, s);
        const int top = info.ccdH - 14;
        const int bad = bin == 1 ? 4 : 2;
        // At binning 3 ccdH is 526 and top 512. The gap joins the last 14 rows of the first CCD
        // and the first 14 of the second, 512-539: rows 512 and 513 get 4, the other 26 get 1, and
        // rows 511 and 540 stay 0.
        for (int y = top - 1; y <= info.ccdH + 14; ++y) {
            const int want = y < top || y == info.ccdH + 14 ? 0 : (y < top + bad ? 4 : 1);
            EXPECT_EQ(s[static_cast<std::size_t>(y)], want) << bin << ": " << y;
        }
    }
}

TEST_F(Z4Run, GainProfileClampsAndFallsBackToTheDefaultRange)
{
    CalImageBuilder b = panExposure();
    Zyrex4Calibrator cal(true);
    ASSERT_EQ(cal.initVariables(b.calImage(), b.pixels()), 1);
    // Rows 250 and 260 are dark over the sample range (columns 699 .. 898): gains 0.2 and 2.8.
    imgt::ImageT2<unsigned short> img = b.image().cloneView();
    // Both fills span the full sample range, 699 + 200 - 1 = 898, so no other pixel affects these
    // two rows. Zeros end at the lower limit and ones at the upper.
    img.fill(0, imgt::Rect(699, 250, 200, 1));
    img.fill(1, imgt::Rect(699, 260, 200, 1));
    std::vector<float> gains;
    ASSERT_EQ(cal.calcGains(cal.ccdInfo(), img, true, gains), 1);
    EXPECT_TRUE(cap->contains("Calc gain-profile: Will calc gains from x-range: 699 - 898."));
    EXPECT_FLOAT_EQ(gains[250], 0.2f);
    EXPECT_FLOAT_EQ(gains[260], 2.8f);
    EXPECT_EQ(gains[b.rowOf(1, 3)], 0.0f); // a bookkeeping row between the margins

    // Without a sequence lead-in the default range ends 400 columns before the right edge.
    CalImageBuilder plain(true, 3, 8, 1500);
    plain.build();
    // At width 1500 the range ends before column 1500 - 400 = 1100 and is 200 wide, so 900-1099.
    // Falling back still counts as success and returns 1.
    ASSERT_EQ(cal.calcGains(cal.ccdInfo(), plain.image(), true, gains), 1);
    EXPECT_TRUE(cap->contains("Calc gain-profile: Will calc gains from x-range: 900 - 1099."));
    EXPECT_TRUE(cap->contains("Failed to find calseq end, using default range instead."));
}
