/*
 * Checks how the hex FPGA version of a camera and its sensor type decide the sensor flags, and how
 * the type and the rounding switch shape the corners painted out of a mask. CameraVersion is fed
 * versions and types, including strings too short to hold a byte. The CornerPainter tests start
 * from a mask of ones, let the painter write its fill value and read the painted columns back. The
 * expected widths follow from the quarter circle tables, which have their own test.
 */
#include "sensor/dallow/cameraVersion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using vexil::sensor::dallow::CameraVersion;
using vexil::sensor::dallow::CornerPainter;
using Mask = imgt::ImageT2<unsigned char>;

namespace {

CameraVersion version(const std::string& fpga, int type)
{
    CameraVersion v;
    v.setFpgaVer(fpga);
    v.setSensorType(type);
    return v;
}

Mask ones(int w, int h)
{
    return Mask(static_cast<unsigned long>(w), static_cast<unsigned long>(h), imgt::InitValue<unsigned char>(1, true));
}

// The painted (0) columns of one row, as [first, last] runs.
std::vector<std::pair<int, int>> zeroRuns(const Mask& m, int y)
{
    // Walks the row from left to right and lengthens the last run when the painted column is its
    // direct neighbour, so the runs come out sorted and do not touch. A row without painted pixels
    // gives an empty list.
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < m.w(); ++x) {
        if (m.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) != 0)
            continue;
        if (!runs.empty() && runs.back().second == x - 1)
            runs.back().second = x;
        else
            runs.emplace_back(x, x);
    }
    return runs;
}

using Runs = std::vector<std::pair<int, int>>;

} // namespace

TEST(CameraVersion, FlagsFollowTheFpgaByteAndSensorType)
{
    // The versions sit on both sides of the limits: 1F and 20 end the low HD range, E9 and EA open
    // the high one, EE and EF end the special threshold. From 90 on, rounding also depends on the
    // type.
    struct Row {
        const char* fpga;
        int type;
        bool hd, s0, round, special;
    } rows[] = {
        {"12", 0, true, true, true, false},   {"12", 3, true, true, true, false},
        {"1F", 0, true, true, true, false},   {"1f", 1, true, true, true, false},
        {"20", 1, false, false, false, false}, {"EA", 0, true, false, false, true},
        {"ee", 0, true, false, false, true},  {"EF", 0, true, false, false, false},
        {"E9", 0, false, false, false, false}, {"90", 0, false, false, false, false},
        {"90", 1, false, false, true, false}, {"8F", 1, false, false, false, false},
        {"8F", 3, false, false, false, false}, {"FF", 2, true, false, true, false},
        // Only the first two characters count.
        {"12AB", 0, true, true, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.fpga) + " type " + std::to_string(r.type));
        const CameraVersion v = version(r.fpga, r.type);
        EXPECT_EQ(v.isSensorHd(), r.hd);
        EXPECT_EQ(v.isSensorS0(), r.s0);
        EXPECT_EQ(v.isRoundCorners(), r.round);
        EXPECT_EQ(v.isSensorSpecialThreshold(), r.special);
    }
}

TEST(CameraVersion, HexConversionAndShortVersions)
{
    EXPECT_EQ(CameraVersion::convHexToByte("ea"), 0xEA);
    EXPECT_EQ(CameraVersion::convHexToByte("Ea"), 0xEA);
    EXPECT_EQ(CameraVersion::convHexToByte("7"), 255);
    EXPECT_EQ(CameraVersion::convHexToByte(""), 255);
    // A non-hex digit counts as 255: (16 * 255 + 0) mod 256.
    EXPECT_EQ(CameraVersion::convHexToByte("G0"), 240);
    // The x is no hex digit: 16 * 0 + 255 = 255.
    EXPECT_EQ(CameraVersion::convHexToByte("0x"), 255);

    const CameraVersion shortVer = version("7", 2);
    try {
        (void)shortVer.getFpgaVer();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // rfind from position 0 can match at the start only, so this tests how the message begins
        // and leaves the rest open.
        EXPECT_EQ(std::string(e.what()).rfind("Fails: [fpgaVer.size() >= 2] fpga version not long enough, len:  1", 0),
                  0u)
            << e.what();
    }
    EXPECT_THROW((void)shortVer.isRoundCorners(), std::runtime_error);
    EXPECT_THROW((void)version("", 0).isSensorHd(), std::runtime_error);
    // The type alone decides a big sensor.
    EXPECT_TRUE(shortVer.isBigSensor());
    EXPECT_TRUE(version("", 3).isBigSensor());
    EXPECT_FALSE(version("", 1).isBigSensor());
    EXPECT_FALSE(version("", -1).isBigSensor());
    EXPECT_FALSE(CameraVersion().isBigSensor());
}

TEST(CornerPainter, QuarterCircleTables)
{
    std::vector<unsigned short> t;
    // makeTable fills one entry per row of the radius and returns radius / sqrt(2), rounded: 23.3
    // gives 23 for 33, and 46.7 gives 47 for 66. An entry is the number of columns kept in that
    // row of the corner square, so the last one equals the radius.
    EXPECT_EQ(CornerPainter::makeTable(t, 33), 23u);
    ASSERT_EQ(t.size(), 33u);
    EXPECT_EQ(std::vector<unsigned short>(t.begin(), t.begin() + 8),
              (std::vector<unsigned short>{5, 9, 12, 14, 16, 18, 19, 21}));
    EXPECT_EQ(t.back(), 33);
    EXPECT_EQ(CornerPainter::makeTable(t, 66), 47u);
    ASSERT_EQ(t.size(), 66u);
    EXPECT_EQ(std::vector<unsigned short>(t.begin(), t.begin() + 8),
              (std::vector<unsigned short>{8, 14, 18, 21, 24, 26, 28, 30}));
    EXPECT_EQ(t.back(), 66);
}

TEST(CornerPainter, RoundedRectanglesLoseTheirCornerRuns)
{
    // The cut is the radius less the first table entry: 33 - 5 = 28 for type 1, 66 - 8 = 58 for
    // the other two.
    struct Row {
        int type;
        int cut; // pixels cut from each end of the top and bottom rows
    } rows[] = {{1, 28}, {0, 58}, {-1, 58}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        Mask m = ones(400, 300);
        CornerPainter().withSensorType(r.type).withRoundCorners(true).paintCorners(m, 0);
        const Runs ends{{0, r.cut - 1}, {400 - r.cut, 399}};
        EXPECT_EQ(zeroRuns(m, 0), ends);
        EXPECT_EQ(zeroRuns(m, 299), ends);
        // Rows below the radius and the middle are untouched.
        EXPECT_TRUE(zeroRuns(m, r.type == 1 ? 33 : 66).empty());
        EXPECT_TRUE(zeroRuns(m, 150).empty());
    }
    // Without rounding a rectangle sensor keeps its corners.
    Mask plain = ones(400, 300);
    CornerPainter().withSensorType(1).paintCorners(plain, 0);
    for (int y : {0, 299})
        EXPECT_TRUE(zeroRuns(plain, y).empty());
}

TEST(CornerPainter, BigSensorCutsAndTheirRounding)
{
    // Exactly the legs: only the two 45-degree cuts, which meet at the middle row.
    Mask m = ones(287, 287);
    CornerPainter().withSensorType(2).paintCorners(m, 7);
    for (int y = 0; y < 287; ++y)
        for (int x = 0; x < 287; ++x)
            ASSERT_EQ(m.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)),
                      x >= std::min(y, 286 - y) ? 7 : 1)
                << x << "," << y;

    // Rounded on a large mask: the cut's meeting points get rounded as well; nothing outside.
    Mask big = ones(1000, 800);
    CornerPainter().withSensorType(3).withRoundCorners(true).paintCorners(big, 0);
    // On the right the cut takes 287 columns of the row and its rounding 20 more, hence 307. On
    // the left the radius of 66 cuts 58.
    EXPECT_EQ(zeroRuns(big, 0), (Runs{{0, 57}, {1000 - 307, 999}}));
    EXPECT_EQ(zeroRuns(big, 799), (Runs{{0, 57}, {1000 - 307, 999}}));
    EXPECT_EQ(zeroRuns(big, 314), Runs{});
    EXPECT_FALSE(zeroRuns(big, 268).empty());
    EXPECT_EQ(zeroRuns(big, 400), Runs{});

    // A small mask with rounding reaches beyond the mask with its tables; it stays within it.
    Mask edge = ones(287, 290);
    CornerPainter().withSensorType(2).withRoundCorners(true).paintCorners(edge, 0);
    EXPECT_EQ(edge.at(0, 0), 0);
    EXPECT_EQ(edge.at(286, 0), 0);
}

TEST(CornerPainter, MasksBelowTheLegsStayUnchanged)
{
    // A side of 286 is one pixel short of the leg, which is enough to skip the rounding along with
    // the cuts.
    for (auto [w, h] : {std::pair<int, int>{286, 600}, {600, 286}}) {
        Mask m = ones(w, h);
        CornerPainter().withSensorType(2).withRoundCorners(true).paintCorners(m, 0);
        for (int y : {0, h - 1})
            EXPECT_TRUE(zeroRuns(m, y).empty());
    }
}
