/*
 * Supplies the constants of the Zyrex3 and Zyrex4 detectors and picks the calculator class for a
 * unit. The two generation classes give pixel size, sigma, margin and high clip, while their
 * subclasses differ in the table and scaling behind the ideal median. Most of these constants
 * depend on bin, div or prog of the calculator, so build returns an object whose inputs still have
 * to be set. Apart from the Kestra classes, the ideal medians go through idealFromTable, which
 * treats program 110 apart and scales the rest with convertBin3toOwnBin.
 */
#include "preprc/xqvCalculatorZyrex.h"

#include <climits>
#include <cmath>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/VhException.h"

namespace vexil::preprc {

namespace {

constexpr int kCephProg = 110;
constexpr unsigned short kCephIdeal = 218;
constexpr unsigned short kCephIdealOriented = 165;
// The newer chassis tables hold values that are 2.25 times smaller than the median they stand for.
constexpr double kNewTableFactor = 2.25;
// Kestra's table is for 96 um pixels (96^2 = 9216) of a sensor this much more sensitive.
constexpr double kKestraPixelArea = 9216.0;
constexpr double kKestraSensitivity = 0.952966891;

// Ideal medians per program: the first row whose range holds the program, else the default.
struct Row {
    int from;
    int to;
    int value;
};

// Rows are tried in order, so a narrow row has to stand before a range that contains it. A program
// between the single-program rows gets def: 5150 in kZyrex4CorOld gives 1874, not a value between
// its neighbours.
struct Table {
    std::vector<Row> rows;
    int def;

    int lookup(int prog) const
    {
        for (const Row& r : rows)
            if (prog >= r.from && prog <= r.to)
                return r.value;
        return def;
    }
};

constexpr Row at(int prog, int value)
{
    return Row{prog, prog, value};
}
// Lower end of a row without a lower bound, so that {kBelow, 3999, v} takes each program under
// 4000, negative ones included.
constexpr int kBelow = INT_MIN;

const Table kZyrex4Orvex3dOld{{{4000, 4999, 4887}, at(5100, 2597), at(5200, 2633), at(5300, 2342), at(5400, 2606),
                               at(5500, 2626),     at(5600, 2401), at(5700, 2359), at(6111, 3256), at(6211, 3710),
                               at(6311, 2786),     at(6411, 2853), at(6511, 2772), at(6611, 2894), at(7200, 4506),
                               at(7300, 4442),     at(7400, 4592), at(7500, 3256), at(8200, 4602), at(8300, 7932),
                               at(8400, 9698),     at(9100, 4557), at(9200, 4504), at(9300, 4440)},
                              4492};
const Table kZyrex4Orvex3dNew{{{4000, 4999, 1804}, at(5100, 1832), at(5200, 1106), at(5300, 950), at(5500, 1137),
                               at(5700, 1110), at(6111, 1087), at(6211, 1384), at(6311, 1335)},
                              1812};
const Table kZyrex4CorOld{{{4000, 4999, 1853}, at(5100, 1072), at(5200, 977), at(5300, 834), at(5400, 950),
                           at(5500, 992), at(5600, 979), at(5700, 959), at(6111, 1128), at(6211, 1392),
                           at(6311, 1025), at(6411, 1069), at(6511, 1057), at(6611, 1079)},
                          1874};
const Table kZyrex4CorNew{{{4000, 4999, 1883}, at(5100, 1445), at(5200, 1208), at(5300, 1024), at(5500, 1147),
                           at(5700, 1565), at(6111, 1073)},
                          1751};
const Table kZyrex3Orvex3dOld{{{4000, 4999, 1827}, at(5100, 977), at(5200, 1230), at(5300, 1032), at(5400, 1304),
                               at(5500, 1242), at(5600, 1099), at(5700, 1032), at(6111, 1505), at(6211, 1808),
                               at(6311, 1299), at(6411, 1342), at(6511, 1288), at(6611, 1433), at(7200, 2473),
                               at(7300, 2337), at(7400, 2588), at(7500, 1645), at(8200, 2197), at(8300, 4116),
                               at(8400, 4706), at(9100, 2466), at(9200, 2429), at(9300, 2259)},
                              1993};
const Table kZyrex3CorOld{{{kBelow, 3999, 1803}, {4000, 4999, 1660}, at(5100, 997), at(5200, 1152), at(5300, 950),
                           at(5400, 1212), at(5500, 1136), at(5600, 1050), at(6111, 1318), at(6211, 1567),
                           at(6311, 1175), at(6411, 1240), at(6511, 1159), at(6611, 1246)},
                          1924};
// Program 110 has no special case on the Kestra path: it falls into the first row and gives 1586.
const Table kKestra{{{kBelow, 3999, 1586}, {4000, 4999, 3209}, at(5100, 1480), at(5200, 553), at(5300, 666),
                     at(5800, 885), at(6111, 1219), at(6700, 2460), at(6800, 2400), at(7200, 5106)},
                    4410};

// Program 110 takes fixed values, the others the table scaled to the binning and divisor.
unsigned short idealFromTable(const XqvCalculator& c, const Table& t, double factor)
{
    // Returned as they are: binning, div and factor have no effect on program 110.
    if (c.prog == kCephProg)
        return c.cephOrientationFlag ? kCephIdealOriented : kCephIdeal;
    // Program 5100 in kZyrex4CorOld with factor 2.25 is 1072 * 2.25 = 2412, which becomes 268 at
    // binning 1 and div 1.
    return c.convertBin3toOwnBin(t.lookup(c.prog) * factor);
}

int pixelSize(int bin, int maxBin, int pitchUm)
{
    // Also stops a calculator whose bin was left at its default of 0.
    if (bin < 1 || bin > maxBin)
        throw VH_EXCEPTION("Invalid bin: %d.", bin);
    return pitchUm * bin;
}

unsigned short cephHighClip(const XqvCalculator& c, double value)
{
    // value is meant for binning 3 and scales with the pixel area, not with div: 6000 gives 667 at
    // binning 1. The other programs get 0xFFFF, which switches the upper clip off.
    return c.prog == kCephProg ? roundToU16(static_cast<double>(c.bin) * c.bin / 9.0 * value) : 0xFFFF;
}

} // namespace

int XqvCalculatorZyrex3::getPixelSizeUm() const
{
    return pixelSize(bin, 4, 33);
}

double XqvCalculatorZyrex3::getHighFreqSigma() const
{
    return 3.0;
}

int XqvCalculatorZyrex3::getNonflatMargin() const
{
    // Binning 1 gives 6 / 0.033 = 181.8, so 182 pixels; binning 4 gives 45. The pixel size check
    // makes this throw for an invalid bin, and with it init.
    return static_cast<int>(std::round(6.0 / (getPixelSizeUm() / 1000.0)));
}

unsigned short XqvCalculatorZyrex3::getHighClip() const
{
    return cephHighClip(*this, 6000.0);
}

int XqvCalculatorZyrex4::getPixelSizeUm() const
{
    return pixelSize(bin, 3, 48);
}

double XqvCalculatorZyrex4::getHighFreqSigma() const
{
    return 1.0;
}

int XqvCalculatorZyrex4::getNonflatMargin() const
{
    // No cut around the non-flat area. As bin is not looked at here, a bad one first shows when
    // calculate asks for the pixel size.
    return 0;
}

unsigned short XqvCalculatorZyrex4::getHighClip() const
{
    return cephHighClip(*this, 9000.0);
}

unsigned short XqvCalculatorZyrex3Orvex3dOldGui::getIdealMedian() const
{
    return idealFromTable(*this, kZyrex3Orvex3dOld, 1.0);
}

unsigned short XqvCalculatorZyrex3OrvexCorOldGui::getIdealMedian() const
{
    return idealFromTable(*this, kZyrex3CorOld, 1.0);
}

unsigned short XqvCalculatorZyrex3Kestra::getIdealMedian() const
{
    const double side = 33.0 * bin;
    // Scales by pixel area from 96 um directly instead of through the binning 3 conversion.
    // Program 7200 at binning 1 and div 1: 5106 * 0.952966891 / 9216 * 33 * 33 = 574.97, so 575.
    return roundToU16(kKestra.lookup(prog) * kKestraSensitivity / kKestraPixelArea * side * side / div);
}

unsigned short XqvCalculatorZyrex4Orvex3dOldGui::getIdealMedian() const
{
    return idealFromTable(*this, kZyrex4Orvex3dOld, 1.0);
}

unsigned short XqvCalculatorZyrex4Orvex3dNewGui::getIdealMedian() const
{
    return idealFromTable(*this, kZyrex4Orvex3dNew, kNewTableFactor);
}

unsigned short XqvCalculatorZyrex4OrvexCorOldGui::getIdealMedian() const
{
    // This old-GUI table takes the factor too, unlike kZyrex4Orvex3dOld, which is used with 1.0.
    // Check the factor together with the table when changing either.
    return idealFromTable(*this, kZyrex4CorOld, kNewTableFactor);
}

unsigned short XqvCalculatorZyrex4OrvexCorNewGui::getIdealMedian() const
{
    return idealFromTable(*this, kZyrex4CorNew, kNewTableFactor);
}

unsigned short XqvCalculatorZyrex4Kestra::getIdealMedian() const
{
    return idealMedian(prog);
}

// Static, so the table value can be had without a calculator. The cast loses nothing as long as
// the table's values stay within 0..65535.
unsigned short XqvCalculatorZyrex4Kestra::idealMedian(int prog)
{
    return static_cast<unsigned short>(kKestra.lookup(prog));
}

Sptr<XqvCalculator> XqvCalculatorZyrexBuilder::build(int devid, int chassis, bool newGui, int sensorType)
{
    // The boundary belongs to Zyrex4: type 10 is Zyrex4, type 11 is Zyrex3.
    const bool zyrex4 = sensorType <= 10;
    Sptr<XqvCalculator> c;
    if (devid == 1 && chassis == 2)
        throw VH_EXCEPTION("OrvexTop support for hovland only.");
    if (devid == 1 && (chassis == 1 || chassis == 3)) {
        if (!zyrex4)
            c = boost::make_shared<XqvCalculatorZyrex3OrvexCorOldGui>();
        else if (newGui)
            c = boost::make_shared<XqvCalculatorZyrex4OrvexCorNewGui>();
        else
            c = boost::make_shared<XqvCalculatorZyrex4OrvexCorOldGui>();
    } else if (devid == 1 && chassis == 0) {
        // newGui matters for Zyrex4 alone; a Zyrex3 unit gets the old-GUI class either way.
        if (!zyrex4)
            c = boost::make_shared<XqvCalculatorZyrex3Orvex3dOldGui>();
        else if (newGui)
            c = boost::make_shared<XqvCalculatorZyrex4Orvex3dNewGui>();
        else
            c = boost::make_shared<XqvCalculatorZyrex4Orvex3dOldGui>();
    } else if (devid == 2) {
        if (zyrex4)
            c = boost::make_shared<XqvCalculatorZyrex4Kestra>();
        else
            c = boost::make_shared<XqvCalculatorZyrex3Kestra>();
    } else if (devid == 0) {
        // Family 0 gets this Zyrex3 class whatever chassis, newGui and sensorType say.
        c = boost::make_shared<XqvCalculatorZyrex3Orvex3dOldGui>();
    } else {
        // Family 1 with a chassis outside 0..3 ends here as well.
        throw VH_EXCEPTION("Unexpected devid: %d.", devid);
    }
    return c;
}

} // namespace vexil::preprc
