/*
 * Tests three helpers for calibration: building a default file name, fitting a line to an edge in
 * an image, and writing a report on the status pixels of each CCD. The name and report tests go
 * through return codes and the resulting text, where 1 means success. The edge tests build rows
 * with one bright pixel each, so the true line is known beforehand. The report tests reuse one
 * built image and damage it afterwards to reach the failure path.
 */
#include "sensor/calibration/calibrationTools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/CalImageBuilder.h"
#include "support/LogCapture.h"

using vexil::sensor::calibration::CalibrationTools;

namespace {

class CalTools : public vexil::test::LoggedEnvTest {};

// Zeroing the structure first and copying at most one byte less than the field keeps the serial
// terminated even if it is too long.
DeviceInfo device(int devType, const char* serial)
{
    DeviceInfo d{};
    d.devType = devType;
    d.sensorType = 2;
    std::strncpy(d.serial, serial, sizeof d.serial - 1);
    return d;
}

} // namespace

TEST_F(CalTools, DefaultCalFileNames)
{
    // The buffer needs the name, its terminator and two more bytes: "A12.c1.cal" has 10
    // characters, so 13 is accepted and 12 is refused with 35.
    struct Case {
        int devType;
        const char* serial;
        int n, pan, len;
        short rc;
        const char* name;
    } cases[] = {
        {1, "4711", 2, 1, 64, 1, "4711.p2.cal"},
        {1, "A12", 1, 0, 13, 1, "A12.c1.cal"},
        {1, "A12", 1, 0, 12, 35, nullptr},
        {2, "", 1, 0, 64, 1, "zyrex2Kestra.c1.cal"},
        {7, "", 1, 0, 64, 1, "zyrex2.c1.cal"},
    };
    for (const Case& c : cases) {
        char buf[64];
        // The filler shows what was written: zeros after the name must come from the call, and a
        // refused call must leave the first byte alone.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(CalibrationTools::getDefaultCalFilename(device(c.devType, c.serial), c.n, c.pan, buf, c.len), c.rc);
        if (c.name) {
            EXPECT_STREQ(buf, c.name);
            EXPECT_EQ(buf[std::strlen(c.name) + 2], 0);
        } else {
            EXPECT_EQ(buf[0], 'x');
        }
    }
    // One warning for each of the two cases with an empty serial.
    EXPECT_EQ(cap->count("requested calibration file name without sensor serial, returning default name!"), 2);
}

TEST(CalToolsEdge, FindsEdgesAndSmoothsOutliers)
{
    // Rows of 200 pixels with their maximum at the given columns.
    auto image = [](const std::vector<int>& pos) {
        std::vector<unsigned short> d(pos.size() * 200, 1);
        for (std::size_t r = 0; r < pos.size(); ++r)
            if (pos[r] >= 0)
                d[r * 200 + static_cast<std::size_t>(pos[r])] = 50;
        return d;
    };
    double k, b, r2, r2b;
    // The fit is column = k * row + b, so a peak that starts at 100 and moves one column per row
    // gives k = 1 and b = 100.
    auto d = image({100, 101, 102, 103, 104, 105, 106, 107});
    CalibrationTools::findEdge(d.data(), 200, 8, k, b, r2, r2b);
    EXPECT_NEAR(k, 1.0, 1e-9);
    EXPECT_NEAR(b, 100.0, 1e-9);
    EXPECT_NEAR(r2, 1.0, 1e-9);
    // An outlier in the middle group takes its neighbours' mean, one in the last row its neighbour's
    // position.
    double k2, b2, r22, r2b2;
    d = image({100, 101, 102, 103, 150, 105, 106, 107, 160});
    CalibrationTools::findEdge(d.data(), 200, 9, k, b, r2, r2b);
    // The image as it should look after smoothing: row 4 becomes (103 + 105) / 2 = 104 and the
    // last row takes 107 from the row above.
    d = image({100, 101, 102, 103, 104, 105, 106, 107, 107});
    CalibrationTools::findEdge(d.data(), 200, 9, k2, b2, r22, r2b2);
    EXPECT_DOUBLE_EQ(k, k2);
    EXPECT_DOUBLE_EQ(b, b2);
    // A vertical edge fits well only when sheared.
    d = image({40, 40, 40, 40, 40, 40});
    // With the same column in each row there is no variation for the plain fit to explain, so r2
    // is not checked here.
    CalibrationTools::findEdge(d.data(), 200, 6, k, b, r2, r2b);
    EXPECT_NEAR(b, 40.0, 1e-9);
    EXPECT_NEAR(r2b, 1.0, 1e-9);
    // All-zero rows give position 0.
    std::vector<unsigned short> zero(3 * 20, 0);
    CalibrationTools::findEdge(zero.data(), 20, 3, k, b, r2, r2b);
    EXPECT_EQ(b, 0.0);
    std::vector<float> none;
    EXPECT_THROW(vexil::sensor::calibration::calcLeastSquareFit(none, k, b, r2), std::runtime_error);
}

TEST_F(CalTools, StatusReportPerCcd)
{
    vexil::test::CalImageBuilder b(true, 3, 8, 6);
    b.xray(4, 5).status(5, 5, 2).build();
    CalibrationImage ci = b.calImage();
    const std::string path = file("report.txt");
    ASSERT_EQ(CalibrationTools::printStatuspixelsToFile(&ci, b.pixels(), path.c_str()), 1);
    const std::string text = vexil::test::readFile(path);
    const std::string header =
        "Ccdid\tColnum\tX-pos\tTdi\tStatus\tDevext\tDelta/sum\tCal act\tCal seq\tXray\tHi/lo\tAD\n";
    EXPECT_EQ(text.find(header), 0u);
    // The 36 characters are the whole first line, including its line break.
    EXPECT_NE(text.find(header, 1), std::string::npos);
    // CCD 0, column 5 first: identity 1, column number 6, Tdi 200, x-ray and shift 2.
    EXPECT_EQ(text.substr(header.size(), 36), "1\t6\t5\t200\t0412\t00C8\t100\t0\t0\t1\t0\t2\t0\n");
    std::size_t n = 0;
    for (char ch : text)
        n += ch == '\n';
    // Two CCDs with eight lines each: the header, six pixel lines and one more line, 16 in all.
    EXPECT_EQ(n, 2u * (1 + 6 + 1));

    // An image that cannot be classified still gives a (empty) report; an unwritable path gives 16.
    b.image().at(5, 40) = 0;
    // The same path is used again, so the empty result also shows that the earlier report is
    // overwritten and not appended to.
    ASSERT_EQ(CalibrationTools::printStatuspixelsToFile(&ci, b.pixels(), path.c_str()), 1);
    EXPECT_EQ(vexil::test::readFile(path), "");
    EXPECT_EQ(CalibrationTools::printStatuspixelsToFile(&ci, b.pixels(), file("no/such/dir.txt").c_str()), 16);
}
