#pragma once
// The S-curve stage: maps the 16-bit intermediate image into 0 .. tgtMax through a tone curve. The
// curve's table is shifted along the input until a chosen input percentile of the image lands on a
// chosen output level, then, optionally, until the image's low or high percentile lies inside a
// configured window (coarse steps, or halving steps on one side). An optional gamma step follows.
// The search works on histograms only; the image is mapped once per target region.
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/histogram.h"
#include "imgt/lut.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "preprc/basefilter.h"

namespace vexil::preprc2 {
class Scurve;
}

namespace vexil::preprc {

// A tone curve: control points in 16-bit units (ini values x 16) and the percentile anchor.
class Scurve {
public:
    enum Mode : int {
        SPLINE = 0,
        LINEAR = 1,
    };

    explicit Scurve(LogBase& log);
    Scurve(const Scurve&) = default;
    Scurve& operator=(const Scurve&) = default;

    // "Built-in linear": linear, 0.1 -> 0.1, (0, 0) and (65520, 65520).
    void assignDefault();
    // "Dice2 Quarn (built-in)": the ceph panel's curve for DICE2, linear, 0.5 -> 0.7, nine points.
    void assignQuarnDefault();
    // Curve idx of the device's curve sections: 0 loaded, 2 loaded with an unknown mode replaced by
    // spline, 3 failed (the curve is then partly filled and must not be used). Throws VhException for
    // a device type without curve sections.
    int loadConfig(SensorDevType type, int prog, int idx);
    // size entries up to maxValue: 0, -1 fewer than two points, -2 the spline failed, -3 unknown mode.
    // Repeated x values make the linear builder throw std::invalid_argument.
    int assignLut(imgt::LutT<unsigned short>& lut, int size, unsigned short maxValue) const;
    // Ramp (0, 0) .. (size - 1, maxValue): 0, or -1 when the builder threw (ERR).
    int assignLutLin(imgt::LutT<unsigned short>& lut, int size, unsigned short maxValue);
    // "name: n, mode: linear|spline, in->out: a -> b, points: (x, y), (x, y)"
    std::string toStr() const;

    // "WENDA_S", "PAN_S"/"BITEW_S"/"TOMO_S"/"CEPH_S" (type 1 by program), "CEPH_S", "DALW_S" or
    // "QUARN_S", then idx; VhException "Unkown progtype for dev: %d, prog: %d" for other types.
    static std::string getSectionName(SensorDevType type, int prog, int idx);

    std::string name;
    std::vector<imgt::PointT<int>> points;
    double inPercent = 0;  // input level, a fraction of the pixels
    double outPercent = 0; // output level, a fraction of the output range
    int mode = SPLINE;

private:
    // The configurable filters' form of the curve (any mode but linear as spline), logging here.
    preprc2::Scurve toCurve2() const;

    LogBase* m_log;
};

std::ostream& operator<<(std::ostream& os, const Scurve& c);

// One table with the shift it was made with and the image minimum and maximum it produced (0 when not
// measured), for the debug tables.
class ScurveLut {
public:
    explicit ScurveLut(LogBase& log);
    ScurveLut(const imgt::LutT<unsigned short>& lut, int shift, int min, int max, LogBase& log);
    ScurveLut(const ScurveLut&) = default;
    ScurveLut& operator=(const ScurveLut&) = default;

    // A table that cannot be copied (memory) is left empty after ERR "Lut copy failed."; the three
    // numbers then keep their values.
    void assign(const imgt::LutT<unsigned short>& lut, int shift, int min, int max);

    // Tab-separated comparison table: "in", "out-<k>" per table, then a row per input 0, 64, ... below
    // the first table's size with each table's value at input + shift (0 below, 4095 beyond the table);
    // "No luts." for none. Nothing when the file cannot be written. Returns 0.
    static int printLutList(std::vector<ScurveLut>& luts, const char* path);

    imgt::LutT<unsigned short> lut;
    int shift = 0;
    int min = 0;
    int max = 0;

private:
    LogBase* m_log;
};

// One S-curve job.
struct ScurveTask {
    std::vector<imgt::Rect> rois;       // their histogram sets the shift
    std::vector<imgt::Rect> lutRois;    // further histogram regions, put before rois
    std::vector<imgt::Rect> targetRois; // mapped in place in the target
};

class ScurveFilter : public BaseFilter {
public:
    explicit ScurveFilter(LogBase& log);

    // Settings of the device section and the selected curve: 0, or 2 when the curve could not be
    // loaded and the built-in linear one took its place, or its mode was replaced. With "Dice2Enabled"
    // the stage is on, its curve is "SelectedSCurveForDice2" (none: the ceph panel's built-in curve)
    // and a gamma of 0 becomes 1.5.
    int loadConfig(SensorDevType type, int prog) override;
    // 0 done, 1 disabled, 5 a task's table could not be defined (ERR; the tasks before it stay
    // applied). Histograms are taken from src, tables applied to dst; src and dst may be the same
    // image. A flat mapped histogram makes the gamma step throw imgt::Exception "Invalid param: srcmin
    // >= srcmax"; repeated x values of a linear curve throw std::invalid_argument.
    int process(const std::vector<ScurveTask>& tasks, const imgt::ImageT2<unsigned short>& src,
                imgt::ImageT2<unsigned short>& dst) const;
    // The curve's table shifted for the histogram of histRois in src: 0, or -1 (ERR). outHist is the
    // histogram mapped by the last measured table.
    int defineScurveLut(const imgt::ImageT2<unsigned short>& src, const std::vector<imgt::Rect>& histRois,
                        ScurveLut& lut, imgt::HistogramT<unsigned short>& outHist) const;
    // Stretches the table's values from the mapped image's range (less gammaBlackClip at the top) onto
    // 0 .. tgtMax, then bends them by the inverse gamma.
    void applyGammaToLut(const imgt::HistogramT<unsigned short>& outHist, ScurveLut& lut) const;
    // One step of the exact search on the one enabled clip side; step is the search state (0 when
    // finished). Throws VhException "Invalid config." outside exact mode.
    void checkExactLutShift(int low, int high, int& shift, int& step) const;
    // One step of the coarse search: too low moves the shift by lutShiftRight, too high back by
    // lutShiftLeft.
    void checkApproxLutShift(int low, int high, int& shift, bool& tooLow, bool& tooHigh) const;
    // out = roi of image; 0.
    int defineScurveRoi(const imgt::ImageT2<unsigned short>& image, const imgt::Rect& roi,
                        imgt::ImageT2<unsigned short>& out) const;
    bool isLutSavingEnabled() const { return debugLevel() > DEBUG_STEPS; }
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string toStr() const override;

    int clipPrecision = 1000; // exact search tolerance; -1 = exact search off
    double clipLow = 0;       // fraction at the low end whose value is steered; -1 = off
    double clipHigh = 0;      // the same at the high end
    int clipLowMin = 0;       // bounds in output units
    int clipHighMin = 0;
    int clipLowMax = 0; // also the exact search's target
    int clipHighMax = 0;
    int lutShiftLeft = 0;  // step that lowers the shift (darker)
    int lutShiftRight = 0; // step that raises it (brighter)
    int maxIterCount = 0;
    double gamma = 0; // 0: no gamma step
    double gammaBlackClip = 0;
    int curveIdx = 0;
    Scurve curve;
    // The tables of the last definition, for the debug table; refilled by every task.
    mutable std::vector<ScurveLut> debugLuts;
};

// The base text, then ", " and each setting as "<name>: <value>, " (curve by its text).
std::ostream& operator<<(std::ostream& os, const ScurveFilter& f);

} // namespace vexil::preprc
