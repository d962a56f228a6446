#pragma once
// The S-curve: a named tone curve as control points on the 16-bit scale (0..65535 in and out) with
// the two fractions that anchor it to an image, turned into a lookup table by cubic spline or
// piecewise-linear interpolation. ScurveLut keeps one table with the shift and image values it was
// evaluated with, for the diagnostic table file of the S-curve filter.
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/lut.h"
#include "imgt/pointt.h"

namespace vexil {
class LogBase;
}

namespace vexil::preprc2 {

class Scurve {
public:
    enum CurveMode : int {
        spline = 0,
        linear = 1,
    };

    Scurve();
    Scurve(const Scurve&) = default;
    Scurve& operator=(const Scurve&) = default;
    virtual ~Scurve();

    // Back to a default-constructed curve, logger included.
    void clear();
    // "Built-in linear": linear, 0.1 / 0.1, points (0, 0) and (65520, 65520) (16 x 4095).
    void assignDefault();
    // Every x (y) becomes round(c * factor), clamped to the int range.
    void scaleInput(double factor);
    void scaleOutput(double factor);
    // Adds d to every x, then cuts the curve to the inputs 0..65535.
    void shiftInput(int d);
    // Keep the inputs from b on (up to b); the cut point is interpolated onto b.
    void clipRangeFromBegin(int b);
    void clipRangeFromEnd(int b);

    // size entries with outputs up to maxValue; an empty table after an ERR record when the curve
    // has fewer than 2 points, the spline fails or the mode is unknown. A linear curve whose x do
    // not increase throws std::invalid_argument from the table builder.
    imgt::LutT<unsigned short> makeLut(int size, unsigned short maxValue) const;
    // Linear ramp (0, 0) .. (size - 1, maxValue): 0, or -1 after an ERR record.
    int assignLutLin(imgt::LutT<unsigned short>& lut, int size, unsigned short maxValue);

    // "name: N, mode: linear|spline, in->out: a -> b, points: (x, y), (x, y)"
    std::string toStr() const;

    std::string name;
    std::vector<imgt::PointT<int>> points; // x strictly increasing for a valid curve
    double inPercent;                      // histogram fraction from the dark end that is anchored
    double outPercent;                     // fraction of the target maximum the anchor must reach
    CurveMode mode;
    LogBase* log; // not owned; null: the discarding logger

private:
    LogBase* logger() const;
};

std::ostream& operator<<(std::ostream& os, const Scurve& c);

// The polyline through the points (y limited to maxValue), held at the last y up to size - 1; the table
// gets max(last x, size - 1) + 1 entries. x values that do not increase throw std::invalid_argument.
void assignLinearCurveLut(imgt::LutT<unsigned short>& lut, const std::vector<imgt::PointT<int>>& points, int size,
                          unsigned short maxValue);

// "From\tTo\ty\n", then "<i>\t<lut[i]>" for the inputs below 16, above 65500, every 16th and those of
// the points, the point's y added at a point; one line each.
std::string curveLutTable(const std::vector<imgt::PointT<int>>& points, const imgt::LutT<unsigned short>& lut);

class ScurveLut {
public:
    ScurveLut(const imgt::LutT<unsigned short>& lut, int shift, int imageMin, int imageMax, const std::string& name);
    ScurveLut(const ScurveLut&) = default;
    ScurveLut& operator=(const ScurveLut&) = default;

    // Sets all fields; a table that cannot be copied is left empty.
    void assign(const imgt::LutT<unsigned short>& lut, int shift, int imageMin, int imageMax,
                const std::string& name);

    // Tab-separated table of every entry's values at the inputs 0, 64, ... below rows (rows <= 0: the
    // first table's size), each read at input + shift: 0 below the table, 4095 beyond it. "No luts."
    // for an empty list; nothing when the file cannot be written.
    static void printLutList(std::vector<ScurveLut>& luts, const char* path, int rows);

    imgt::LutT<unsigned short> lut;
    int shift;
    int imageMin;
    int imageMax;
    std::string name; // column label; empty for an iteration entry
};

} // namespace vexil::preprc2
