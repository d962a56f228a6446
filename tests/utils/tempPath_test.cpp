/*
 * Checks how a TempPath's fields become a file path. The tests fill the public fields, call
 * build() and compare the whole string, so the order of the parts and their separators are fixed
 * here too. The directory comes from vexil.ini when dir is not set, and the stem is the time
 * unless a name is given. The last test covers the ten-digit time text that such a stem uses.
 */
#include "utils/tempPath.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/vexiliniClass.h"
#include "support/LogCapture.h"

using vexil::utils::Time;
using vexil::utils::TempPath;
namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace {
// Renders as 1215103005: month, day, hour, minute and second, two digits each, without the year.
const Time kStamp(pt::ptime(gr::date(2020, 12, 15), pt::hours(10) + pt::minutes(30) + pt::seconds(5)));
}

class TempPathTest : public vexil::test::EnvTempDirTest {};

TEST_F(TempPathTest, BuildsFromImagesDirWithAllParts)
{
    loadVexilIni("[PATHS]\nImagesDir = " + dir().string() + "/images/\n");
    TempPath p;
    p.time = kStamp;
    p.program = 1002;
    p.kV = 66.5;
    p.mA = 8;
    p.binning = 2;
    p.suffix = "PAN";
    p.ext = "tif";
    const std::string images = vexil::VexilIni::getDirImages();
    ASSERT_EQ(images, dir().string() + "/images/");
    // The separator is always written, so a directory ending with one gives two.
    EXPECT_EQ(p.build(), images + "/1215103005_P1002_66.5kV_8mA_bin2_PAN.tif");

    TempPath copy(p);
    copy.name = "stem"; // the time is ignored once a name is set
    copy.dir = "/d";
    EXPECT_EQ(copy.build(), "/d/stem_P1002_66.5kV_8mA_bin2_PAN.tif");
    EXPECT_EQ(copy.log, p.log);
}

TEST_F(TempPathTest, PartsAndTheirOmission)
{
    // Zero is a real value for frameIdx, kV and ms and is printed, while binning 0 and divisor 0.0
    // drop their part. 66.57 mA prints as 66.5, cut and not rounded. The final dot stays when ext
    // is empty.
    struct Case {
        void (*set)(TempPath&);
        const char* expected;
    } cases[] = {
        {[](TempPath&) {}, "/d/n."},
        {[](TempPath& p) { p.tag = "raw"; p.frameIdx = 0; p.sliceIdx = 3; p.id = 4; }, "/d/n_raw_f0_s3_i4."},
        {[](TempPath& p) { p.kV = 0.0; }, "/d/n_0kV."},
        {[](TempPath& p) { p.kV = -0.05; }, "/d/n."},
        {[](TempPath& p) { p.kV = 70.0; p.mA = 66.57; }, "/d/n_70kV_66.5mA."},
        {[](TempPath& p) { p.ms = 0; }, "/d/n_0ms."},
        {[](TempPath& p) { p.binning = 0; p.divisor = 0.0; }, "/d/n."},
        {[](TempPath& p) { p.binning = 1; p.divisor = 0.5; }, "/d/n_bin1_div0.5."},
        {[](TempPath& p) { p.xMask = "x1"; p.yMask = "y2"; p.suffix = "s"; p.ext = "raw"; },
         "/d/n_xmaskx1_ymasky2_s.raw"},
    };
    for (const Case& c : cases) {
        TempPath p;
        p.dir = "/d";
        p.name = "n";
        c.set(p);
        EXPECT_EQ(p.build(), c.expected);
    }
}

TEST_F(TempPathTest, DefaultUsesCurrentTime)
{
    TempPath p;
    p.dir = "/d";
    const std::string built = p.build();
    // Ten time digits and the dot follow the directory.
    ASSERT_EQ(built.size(), std::string("/d/").size() + 10 + 1);
    EXPECT_EQ(built.find_first_not_of("0123456789", 3), built.size() - 1);
    EXPECT_EQ(built.back(), '.');
}

TEST(TempPathTime, ShortTimeString)
{
    // A null time reports -1 for each of the five fields.
    EXPECT_EQ(TempPath::shortTimeStr(Time()), "-1-1-1-1-1");
    const Time t(pt::ptime(gr::date(2021, 1, 5), pt::hours(9) + pt::minutes(5) + pt::seconds(7)));
    EXPECT_EQ(TempPath::shortTimeStr(t), "0105090507");
    std::ostringstream os;
    TempPath::shortTimeStr(os, kStamp);
    EXPECT_EQ(os.str(), "1215103005");
    // The caller's stream keeps the zero fill after the call.
    EXPECT_EQ(os.fill(), '0');
}
