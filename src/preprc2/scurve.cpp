/*
 * Edits a tone curve held as control points and turns it into a 16-bit lookup table. Scaling,
 * shifting and clipping change the points in place, and makeLut then reads them without altering
 * the curve, so edits have to come before the table is built. The clip functions and the linear
 * table rely on the points being sorted by x. The rest writes diagnostic text: one table beside
 * its points, or several tables side by side as they were read with their shifts.
 */
#include "preprc2/scurve.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>

#include "core/logBase.h"
#include "imgt/sweep.h"
#include "preprc2/dumpFile.h"

#define CLOG(sev, ...) logger()->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::preprc2 {

namespace {

// y on the segment a-b at input x, truncated toward zero.
int interpolateY(const imgt::PointT<int>& a, const imgt::PointT<int>& b, int x)
{
    // Computed in double so that the product cannot overflow int. a.x and b.x must differ; the
    // clip functions ensure it by passing one point on each side of the cut. Example: (100, 0) to
    // (200, 50) at x 130 gives 15.
    const double y = static_cast<double>(a.y) + (static_cast<double>(x) - a.x) *
                                                    (static_cast<double>(b.y) - a.y) /
                                                    (static_cast<double>(b.x) - a.x);
    return static_cast<int>(y);
}

int scaled(int c, double factor)
{
    return imgt::detail::saturateCast<int>(static_cast<double>(c) * factor);
}

} // namespace

Scurve::Scurve() : inPercent(0.0), outPercent(0.0), mode(spline), log(nullptr) {}

Scurve::~Scurve() = default;

LogBase* Scurve::logger() const
{
    return log ? log : LogMock::get();
}

void Scurve::clear()
{
    *this = Scurve();
}

void Scurve::assignDefault()
{
    // The logger is left as it is, whereas clear drops it.
    name = "Built-in linear";
    mode = linear;
    inPercent = 0.1;
    outPercent = 0.1;
    points = {{0, 0}, {65520, 65520}};
}

void Scurve::scaleInput(double factor)
{
    // The factor must be positive, or the order of the points is lost, and not so small that
    // neighbours round onto one x: 100 and 104 times 0.001 both become 0, which a linear table
    // rejects.
    for (imgt::PointT<int>& p : points)
        p.x = scaled(p.x, factor);
}

void Scurve::scaleOutput(double factor)
{
    for (imgt::PointT<int>& p : points)
        p.y = scaled(p.y, factor);
}

void Scurve::shiftInput(int d)
{
    if (points.empty())
        return;
    for (imgt::PointT<int>& p : points)
        p.x = imgt::detail::saturateCast<int>(static_cast<double>(p.x) + d);
    if (points.front().x < 0)
        clipRangeFromBegin(0);
    // The first clip may have emptied the curve, when every point was shifted below 0, so back()
    // needs the check.
    if (!points.empty() && points.back().x > 65535)
        clipRangeFromEnd(65535);
}

void Scurve::clipRangeFromBegin(int b)
{
    const auto it = std::find_if(points.begin(), points.end(), [b](const imgt::PointT<int>& p) { return p.x >= b; });
    if (it == points.begin())
        return;
    if (it == points.end()) {
        points.clear();
        return;
    }
    // The last point before b is moved onto the cut and those before it are dropped. Example: (0,
    // 0), (100, 200) shifted by -50 is (-50, 0), (50, 200); cut at 0 it becomes (0, 100), (50,
    // 200).
    const auto prev = it - 1;
    prev->y = interpolateY(*prev, *it, b);
    prev->x = b;
    points.erase(points.begin(), prev);
}

void Scurve::clipRangeFromEnd(int b)
{
    const auto rit =
        std::find_if(points.rbegin(), points.rend(), [b](const imgt::PointT<int>& p) { return p.x <= b; });
    if (rit == points.rbegin())
        return;
    // Every point lies above b, so no segment reaches the kept range and the curve ends up empty;
    // makeLut then returns an empty table.
    if (rit == points.rend()) {
        points.clear();
        return;
    }
    const auto j = rit.base() - 1; // last point at or below b
    const auto next = j + 1;
    next->y = interpolateY(*j, *next, b);
    next->x = b;
    points.erase(next + 1, points.end());
}

imgt::LutT<unsigned short> Scurve::makeLut(int size, unsigned short maxValue) const
{
    imgt::LutT<unsigned short> lut;
    if (points.size() < 2) {
        CLOG(LS_ERR, "Not enough curve points, aborting.");
        return lut;
    }
    if (mode == spline) {
        const int rc = lut.assignSplineFixed(points, size, maxValue);
        if (rc != 0) {
            CLOG(LS_ERR, "Failed to make spline lut, err: %d.", rc);
            // A fresh table, so that nothing the failed spline call may have left in lut reaches
            // the caller.
            return imgt::LutT<unsigned short>();
        }
        return lut;
    }
    if (mode == linear) {
        assignLinearCurveLut(lut, points, size, maxValue);
        return lut;
    }
    CLOG(LS_ERR, "Invalid curve mode: %d.", static_cast<int>(mode));
    return lut;
}

int Scurve::assignLutLin(imgt::LutT<unsigned short>& lut, int size, unsigned short maxValue)
{
    // Failures of the table builder become -1 here, while makeLut lets them through for a linear
    // curve. The curve's own points play no part.
    try {
        const std::vector<std::uint64_t> xs{0, static_cast<std::uint64_t>(static_cast<long long>(size) - 1)};
        lut.assignLinPiecewise(xs, std::vector<unsigned short>{0, maxValue});
        return 0;
    } catch (const std::exception& e) {
        CLOG(LS_ERR, "Failed, exception: %s.", e.what());
    } catch (...) {
        CLOG(LS_ERR, "Failed, exception.");
    }
    return -1;
}

std::string Scurve::toStr() const
{
    std::ostringstream os;
    os << "name: " << name << ", " << "mode: " << (mode != spline ? "linear, " : "spline, ") << "in->out: " << inPercent
       << " -> " << outPercent << ", " << "points: ";
    for (std::size_t i = 0; i < points.size(); ++i)
        os << (i ? ", " : "") << "(" << points[i].x << ", " << points[i].y << ")";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Scurve& c)
{
    return os << c.toStr();
}

void assignLinearCurveLut(imgt::LutT<unsigned short>& lut, const std::vector<imgt::PointT<int>>& points, int size,
                          unsigned short maxValue)
{
    std::vector<std::uint64_t> xs;
    std::vector<unsigned short> ys;
    for (const imgt::PointT<int>& p : points) {
        xs.push_back(static_cast<std::uint64_t>(p.x));
        ys.push_back(static_cast<unsigned short>(std::clamp(p.y, 0, static_cast<int>(maxValue))));
    }
    // Extends the curve flat to the end of the table. With size 65536 and maxValue 4095, a last
    // point (65520, 65520) is stored as (65520, 4095) and followed by (65535, 4095).
    if (!points.empty() && static_cast<long long>(points.back().x) < static_cast<long long>(size) - 1) {
        xs.push_back(static_cast<std::uint64_t>(size - 1));
        ys.push_back(ys.back());
    }
    lut.assignLinPiecewise(xs, ys);
}

std::string curveLutTable(const std::vector<imgt::PointT<int>>& pts, const imgt::LutT<unsigned short>& lut)
{
    std::ostringstream os;
    os << "From\tTo\ty\n";
    // Advances together with i, so the points are walked once and must be sorted by x.
    std::size_t p = 0;
    for (std::size_t i = 0; i < lut.size(); ++i) {
        // Points behind i (repeated x) are passed over.
        while (p < pts.size() && pts[p].x < static_cast<long long>(i))
            ++p;
        const bool atPoint = p < pts.size() && pts[p].x == static_cast<long long>(i);
        if (i < 16 || i > 65500 || i % 16 == 0 || atPoint) {
            os << i << '\t' << lut[i];
            // Shows the point's own y, not limited to the table's maximum, beside the table value,
            // so that any difference between the two is visible.
            if (atPoint)
                os << '\t' << pts[p++].y;
            os << "\n";
        }
    }
    return os.str();
}

ScurveLut::ScurveLut(const imgt::LutT<unsigned short>& l, int s, int mn, int mx, const std::string& n)
    : shift(0), imageMin(0), imageMax(0)
{
    assign(l, s, mn, mx, n);
}

void ScurveLut::assign(const imgt::LutT<unsigned short>& l, int s, int mn, int mx, const std::string& n)
{
    // A table that fails to copy costs only its own column's values; the shift, image values and
    // name are still stored.
    try {
        lut = l;
    } catch (...) {
        lut = imgt::LutT<unsigned short>();
    }
    shift = s;
    imageMin = mn;
    imageMax = mx;
    name = n;
}

void ScurveLut::printLutList(std::vector<ScurveLut>& luts, const char* path, int rows)
{
    if (!path)
        return;
    std::ostringstream os;
    if (luts.empty()) {
        os << "No luts.\n";
    } else {
        os << "in\t";
        for (std::size_t k = 0; k < luts.size(); ++k) {
            if (!luts[k].name.empty())
                os << luts[k].name << "-" << k << "\t";
            else
                os << "out-" << k << "\t";
        }
        os << "\n";
        const long long n = rows > 0 ? rows : static_cast<long long>(luts.front().lut.size());
        for (long long v = 0; v < n; v += 64) {
            os << v << "\t";
            for (const ScurveLut& e : luts) {
                // Example: with shift -100, input 64 reads index -36 and prints 0, while input 128
                // reads entry 28. An empty table prints 4095 for every index from 0 on.
                const long long idx = v + e.shift;
                int value;
                if (idx < 0)
                    value = 0;
                else if (idx >= static_cast<long long>(e.lut.size()))
                    value = 4095;
                else
                    value = e.lut[static_cast<std::size_t>(idx)];
                os << value << "\t";
            }
            os << "\n";
        }
    }
    writeTextViaTemp(path, os.str());
}

} // namespace vexil::preprc2
