/*
 * Supplies the ideal median exposure for a program on a given chassis. The builder picks the
 * calculator class by chassis, the class picks a table column, and rowOf picks the row by program.
 * The row is looked up at every call, so a changed prog or div shows in the next getIdealMedian.
 */
#include "sensor/hovland/xqvCalculatorHovland.h"

#include <boost/make_shared.hpp>

#include "core/VhException.h"

namespace vexil::sensor::hovland {

namespace {

// Ideal medians of the single programs per chassis; panoramic (up to 3999) and bitewing (4000-4999)
// by range. Any program not listed takes the default.
struct Row {
    int prog;
    unsigned short top;
    unsigned short cor;
    unsigned short d3;
};

constexpr Row kRows[] = {
    {5100, 2597, 2597, 3624}, {5200, 1239, 1239, 1224}, {5300, 1147, 1147, 1147}, {5400, 1239, 1239, 1260},
    {5500, 1246, 1246, 1212}, {5600, 2401, 2401, 3499}, {5700, 2359, 2359, 3692}, {6111, 3256, 3256, 4809},
    {6211, 3367, 3367, 1229}, {6311, 2588, 2588, 2117}, {6411, 2652, 2652, 2492}, {6511, 2577, 2577, 2126},
    {6611, 2685, 2685, 2507},
};
// The program limits that lead to this row and the next are written in rowOf; change them there.
constexpr Row kPan{3999, 4492, 7452, 6560};
constexpr Row kBitewing{4999, 4887, 6510, 5184};
constexpr Row kDefault{0, 4410, 4410, 6560};

const Row& rowOf(int prog)
{
    if (prog <= 3999)
        return kPan;
    if (prog <= 4999)
        return kBitewing;
    // Single programs must match exactly: 5100 finds its row, 5101 falls through to kDefault.
    for (const Row& r : kRows)
        if (r.prog == prog)
            return r;
    return kDefault;
}

unsigned short ideal(const vexil::preprc::XqvCalculator& c, unsigned short Row::*column)
{
    // The member pointer lets one lookup serve all three columns. Program 4500 with div 3 in the
    // top column gives 4887 / 3 = 1629. A div of 0 is not caught here.
    return vexil::preprc::roundToU16(rowOf(c.prog).*column / c.div);
}

} // namespace

unsigned short XqvCalculatorHovlandOrvexTop::getIdealMedian() const
{
    return ideal(*this, &Row::top);
}

unsigned short XqvCalculatorHovlandOrvexCor::getIdealMedian() const
{
    return ideal(*this, &Row::cor);
}

unsigned short XqvCalculatorHovlandOrvex3D::getIdealMedian() const
{
    return ideal(*this, &Row::d3);
}

Sptr<XqvCalculatorHovland> XqvCalculatorHovlandBuilder::build(vexil::xray::orvex::ChassisKind chassis)
{
    switch (chassis) {
    case 2: return boost::make_shared<XqvCalculatorHovlandOrvexTop>();
    case 1:
    case 3: return boost::make_shared<XqvCalculatorHovlandOrvexCor>();
    case 0: return boost::make_shared<XqvCalculatorHovlandOrvex3D>();
    default: throw VH_EXCEPTION("Unexpected chasis type: %d.", chassis);
    }
}

} // namespace vexil::sensor::hovland
