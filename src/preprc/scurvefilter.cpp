/*
 * Builds a lookup table from a tone curve, slides it along its input until the measured image
 * fits, and maps target regions with it. loadConfig settles the curve, clip windows and step sizes
 * that the other filter methods only read. For each task, process passes the source and the merged
 * histogram regions to defineScurveLut, which places the table and refines its shift on a
 * histogram alone. The mapped histogram left by that search feeds applyGammaToLut, so the two must
 * run in this order. Reading curve sections, linear tables and debug tables is delegated to the
 * preprc2 types, to which curves are converted field by field.
 */
#include "preprc/scurvefilter.h"

#include <new>
#include <ostream>
#include <sstream>

#include "core/VhException.h"
#include "core/vexiliniClass.h"
#include "imgt/ranget.h"
#include "imgt/scaling.h"
#include "imgt/utils/utils.h"
#include "preprc2/dumpFile.h"
#include "preprc2/filterLog.h"
#include "preprc2/iniSectionHeader.h"
#include "preprc2/scurve.h"
#include "preprc2/scurveConfigIni.h"
#include "preprc2/scurveFilter.h"
#include "utils/time.h"

#define CLOG(sev, ...) m_log->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::preprc {

namespace {

using Lut = imgt::LutT<unsigned short>;
using Hist = imgt::HistogramT<unsigned short>;

// One entry for each unsigned short value, so a pixel or histogram value can index a full table
// without a range check.
constexpr int kLutSize = 65536;

// The default -1 is neither 0 nor 1, which makes loadConfig take the on/off state from
// "UseLogarithm" instead.
const ini::IniItem<int> USE_SCURVE{"UseSCurve", -1};
const ini::IniItem<bool> USE_LOGARITHM{"UseLogarithm", false};
const ini::IniItem<int> SELECTED_SCURVE{"SelectedSCurve", -1};
const ini::IniItem<int> SELECTED_SCURVE_DICE2{"SelectedSCurveForDice2", -1};
const ini::IniItem<int> CLIP_PRECISION{"SCurveClipPrecision", -1};
const ini::IniItem<double> CLIP_LOW{"SCurveClipLow", 0.3};
const ini::IniItem<double> CLIP_HIGH{"SCurveClipHigh", 0.3};
const ini::IniItem<int> CLIP_LOW_MIN{"SCurveClipLowMin", 500};
const ini::IniItem<int> CLIP_HIGH_MIN{"SCurveClipHighMin", 0};
const ini::IniItem<int> CLIP_LOW_MAX{"SCurveClipLowMax", 4095};
const ini::IniItem<int> CLIP_HIGH_MAX{"SCurveClipHighMax", 3500};
const ini::IniItem<int> SHIFT_LEFT{"SCurveLutShiftLeft", 1900};
// The key must keep this spelling to match the ini files; under another one a configured value
// would no longer be found and 2100 would apply.
const ini::IniItem<int> SHIFT_RIGHT{"SCurveLutShiftRigth", 2100};
const ini::IniItem<int> MAX_ITER_COUNT{"SCurveMaxIterCount", 30};
const ini::IniItem<double> BLACK_CLIPPING{"ScurveBlackClipping", 0.0};

constexpr double kDice2GammaDefault = 1.5;

// Kept only inside (0, 1); else off.
double openFraction(double f)
{
    // Both ends are excluded: 0.3 stays, while 0.0, 1.0 and 30 all become -1. NaN fails both
    // comparisons and ends as -1 too.
    return f > 0.0 && f < 1.0 ? f : -1.0;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Scurve

Scurve::Scurve(LogBase& log) : m_log(&log) {}

void Scurve::assignDefault()
{
    preprc2::Scurve c;
    c.assignDefault();
    name = c.name;
    mode = LINEAR;
    inPercent = c.inPercent;
    outPercent = c.outPercent;
    points = c.points;
}

void Scurve::assignQuarnDefault()
{
    // The configurable S-curve's built-in curve of the panel's section is the same curve.
    const preprc2::Scurve c = preprc2::ScurveConfigIniDice2(preprc2::SENSOR_QUARN, -1).getCurveDefault();
    name = c.name;
    mode = LINEAR;
    inPercent = c.inPercent;
    outPercent = c.outPercent;
    points = c.points;
}

std::string Scurve::getSectionName(SensorDevType type, int prog, int idx)
{
    // The check comes before the cast below, which carries the number over unchanged; the two
    // device enums must therefore keep the same numbering.
    if (type < DEVTYPE_WENDA || type > DEVTYPE_QUARN)
        throw VH_EXCEPTION("Unkown progtype for dev: %d, prog: %d", static_cast<int>(type), prog);
    return preprc2::getSectionNameScurve(static_cast<preprc2::SensorDevKind>(type), prog, idx);
}

int Scurve::loadConfig(SensorDevType type, int prog, int idx)
{
    // ScurveFilter::loadConfig relies on this result: with no curve selected the index is -1, the
    // 3 returned here makes it fall back to the built-in linear curve. The test precedes
    // getSectionName, so a negative index returns 3 even for a device type that would throw.
    if (idx < 0) {
        CLOG(LS_ERR, "Invalid scurve idx: %d.", idx);
        return 3;
    }
    const std::string section = getSectionName(type, prog, idx);
    preprc2::Scurve c = toCurve2();
    const int r = preprc2::readScurveSection(section, static_cast<preprc2::SensorDevKind>(type), prog, idx, c,
                                             *m_log);
    // The fields are taken over whatever r says, so after a failure the previous curve may be gone
    // and the caller has to assign a new one.
    name = c.name;
    points = c.points;
    inPercent = c.inPercent;
    outPercent = c.outPercent;
    // The mode crosses as a bare number, unlike in toCurve2, so linear and spline need the same
    // values in both curve types.
    mode = c.mode;
    return r;
}

int Scurve::assignLut(Lut& lut, int size, unsigned short maxValue) const
{
    // No line or spline can be laid through fewer than two points. defineScurveLut itself only
    // refuses an empty list, so a single point is caught here.
    if (points.size() < 2) {
        CLOG(LS_ERR, "Not enough curve points, aborting.");
        return -1;
    }
    if (mode == SPLINE) {
        const int r = lut.assignSpline(points, size, maxValue);
        if (r != 0) {
            CLOG(LS_ERR, "Failed to make spline lut, err: %d.", r);
            return -2;
        }
        return 0;
    }
    if (mode == LINEAR) {
        preprc2::assignLinearCurveLut(lut, points, size, maxValue);
        return 0;
    }
    CLOG(LS_ERR, "Invalid curve mode: %d.", mode);
    return -3;
}

int Scurve::assignLutLin(Lut& lut, int size, unsigned short maxValue)
{
    return toCurve2().assignLutLin(lut, size, maxValue);
}

preprc2::Scurve Scurve::toCurve2() const
{
    preprc2::Scurve c;
    c.name = name;
    c.points = points;
    c.inPercent = inPercent;
    c.outPercent = outPercent;
    // A mode outside the enum turns into spline here and is printed as such by toStr, whereas
    // assignLut rejects it with -3.
    c.mode = mode == LINEAR ? preprc2::Scurve::linear : preprc2::Scurve::spline;
    c.log = m_log;
    return c;
}

std::string Scurve::toStr() const
{
    return toCurve2().toStr();
}

std::ostream& operator<<(std::ostream& os, const Scurve& c)
{
    return os << c.toStr();
}

// ---------------------------------------------------------------------------------------------------------
// ScurveLut

ScurveLut::ScurveLut(LogBase& log) : m_log(&log) {}

ScurveLut::ScurveLut(const Lut& l, int s, int mn, int mx, LogBase& log) : m_log(&log)
{
    assign(l, s, mn, mx);
}

void ScurveLut::assign(const Lut& l, int s, int mn, int mx)
{
    try {
        // Copying a full table allocates memory, and debug rows are made this way during the
        // search; a failed copy costs that row its table but does not end the search.
        lut = l;
    } catch (const std::bad_alloc&) {
        CLOG(LS_ERR, "Lut copy failed.");
        lut = Lut();
        return;
    }
    shift = s;
    min = mn;
    max = mx;
}

int ScurveLut::printLutList(std::vector<ScurveLut>& luts, const char* path)
{
    // The configurable S-curve's table has the same form for unnamed entries over the whole table.
    std::vector<preprc2::ScurveLut> rows;
    rows.reserve(luts.size());
    for (const ScurveLut& l : luts)
        rows.emplace_back(l.lut, l.shift, l.min, l.max, std::string());
    preprc2::ScurveLut::printLutList(rows, path, 0);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// ScurveFilter

ScurveFilter::ScurveFilter(LogBase& log) : BaseFilter(log), curve(log) {}

int ScurveFilter::loadConfig(SensorDevType type, int prog)
{
    const char* section = getSectionName(type, prog);
    const bool dice2 = VexilIni::getItem(section, ini::dice::DICE2_ENABLE);
    if (dice2) {
        isEnabled(true);
        curveIdx = VexilIni::getItem(section, SELECTED_SCURVE_DICE2);
    } else {
        const int use = VexilIni::getItem(section, USE_SCURVE);
        // Only 0 and 1 are taken as an explicit choice. With "UseSCurve" at 1 the stage is on
        // whatever "UseLogarithm" says; at 2 or -1 "UseLogarithm" decides.
        isEnabled(use == 0 || use == 1 ? use == 1 : VexilIni::getItem(section, USE_LOGARITHM));
        curveIdx = VexilIni::getItem(section, SELECTED_SCURVE);
    }
    debugLevel(readDebugLevel());

    clipPrecision = VexilIni::getItem(section, CLIP_PRECISION);
    clipLow = VexilIni::getItem(section, CLIP_LOW);
    clipHigh = VexilIni::getItem(section, CLIP_HIGH);
    clipLowMin = VexilIni::getItem(section, CLIP_LOW_MIN);
    clipHighMin = VexilIni::getItem(section, CLIP_HIGH_MIN);
    clipLowMax = VexilIni::getItem(section, CLIP_LOW_MAX);
    clipHighMax = VexilIni::getItem(section, CLIP_HIGH_MAX);
    lutShiftLeft = VexilIni::getItem(section, SHIFT_LEFT);
    lutShiftRight = VexilIni::getItem(section, SHIFT_RIGHT);
    maxIterCount = VexilIni::getItem(section, MAX_ITER_COUNT);
    gamma = VexilIni::getItem(section, ini::dice::DICE2_GAMMA);
    gammaBlackClip = VexilIni::getItem(section, BLACK_CLIPPING);
    // Without DICE2 a gamma of 0 stays 0, and process then skips the gamma step.
    if (dice2 && gamma == 0.0)
        gamma = kDice2GammaDefault;
    // Folds 0 and all negative values into the one "off" value, so the exact search needs a
    // positive tolerance.
    if (clipPrecision <= 0)
        clipPrecision = -1;
    clipLow = openFraction(clipLow);
    clipHigh = openFraction(clipHigh);

    // Having no index is a regular setting under DICE2, hence 0 and not 2. Without DICE2 a
    // negative index goes on to curve.loadConfig, fails there and ends at the built-in linear
    // curve with 2.
    if (dice2 && curveIdx < 0) {
        curve.assignQuarnDefault();
        return 0;
    }
    const int r = curve.loadConfig(type, prog, curveIdx);
    // A 2 means the curve is usable with a replaced mode, so it is kept and the code passed on;
    // only other results discard the curve.
    if (r == 0 || r == 2)
        return r;
    FLOG(LS_WARN, "Failed to load scurve: errc: %d.", r);
    FLOG(LS_WARN, "Using built-in linear curve with in/out percents: 0.1/0.1.");
    curve.assignDefault();
    return 2;
}

int ScurveFilter::process(const std::vector<ScurveTask>& tasks, const imgt::ImageT2<unsigned short>& src,
                          imgt::ImageT2<unsigned short>& dst) const
{
    if (!isEnabled())
        return 1;
    // The tables work in place on dst, so it must hold the source pixels first. When both are the
    // same view the copy is left out, and later tasks then measure pixels that earlier tasks have
    // already mapped where their regions overlap.
    if (!sameView(src, dst))
        dst.assign(src);
    const utils::Time t0(utils::Time::now);
    for (const ScurveTask& task : tasks) {
        // Only these two lists shape the table; the target regions are not measured. If both are
        // empty, defineScurveLut fails and the run ends with 5.
        std::vector<imgt::Rect> histRois = task.lutRois;
        histRois.insert(histRois.end(), task.rois.begin(), task.rois.end());
        const utils::Time t1(utils::Time::now);
        ScurveLut lut(*log());
        Hist outHist;
        const int r = defineScurveLut(src, histRois, lut, outHist);
        if (r != 0) {
            FLOG(LS_ERR, "Failed to define scurve lut, err: %d. Aborting.", r);
            return 5;
        }
        // Must come before the table is applied, since it changes the table and not the image.
        // outHist fits because it was mapped through the table being stretched.
        if (gamma != 0.0)
            applyGammaToLut(outHist, lut);
        const utils::Time t2(utils::Time::now);
        // Each region is mapped in place, so the target regions of a run have to be disjoint: a
        // pixel in two of them would pass through a table twice.
        for (const imgt::Rect& roi : task.targetRois) {
            lut.lut.applyTo(dst, roi);
            FLOG(LS_TRACE, "Scurve: applied to roi: %s.", roi.toStr().c_str());
        }
        const utils::Time t3(utils::Time::now);
        FLOG(LS_TRACE, "Scurve: prc time  %d ms.", utils::Time::elapsedSinceMs(t0));
        FLOG(LS_TRACE, "Scurve: rois: %d ms, lut: %d ms, apply: %d ms.", t1.laterMs(t0), t2.laterMs(t1),
             t3.laterMs(t2));
        // Written inside the loop because the next task's definition clears debugLuts.
        if (isLutSavingEnabled())
            ScurveLut::printLutList(debugLuts, makeTmpFileName("_scurve_lut_shifts", "xls").c_str());
    }
    if (debugLevel() > DEBUG_NONE)
        saveTmpImg(dst, "_scurve_done");
    dst.attrib().pixelMax = tgtMax();
    return 0;
}

int ScurveFilter::defineScurveLut(const imgt::ImageT2<unsigned short>& src, const std::vector<imgt::Rect>& histRois,
                                  ScurveLut& lut, Hist& outHist) const
{
    // This const method changes a mutable member, so calls on one filter object must not run in
    // parallel.
    debugLuts.clear();
    // A copy, because the points are rescaled below; scaling the member would shrink the curve
    // again with every task.
    Scurve c(curve);
    if (c.points.empty()) {
        FLOG(LS_ERR, "Empty scurve defined! Aborting.");
        return -1;
    }
    if (histRois.empty()) {
        FLOG(LS_ERR, "No rois defined! Aborting.");
        return -1;
    }
    const unsigned short t = tgtMax();
    // Brings the output side of the points from 16-bit units to 0 .. t, rounding to nearest. With
    // t = 4095 a y of 65520 becomes 4096 * 65520 / 65536 = 4095. At 65535 the factor is 1, so the
    // step is skipped. The x values stay, as the input remains 16-bit.
    if (t != 65535)
        for (imgt::PointT<int>& p : c.points)
            p.y = static_cast<int>((t + 1.0) * p.y / 65536.0 + 0.5);
    std::ostringstream pts;
    pts << "SCurve points: ";
    for (std::size_t i = 0; i < c.points.size(); ++i)
        pts << (i ? "," : "") << "(" << c.points[i].x << ", " << c.points[i].y << ")";
    FLOG(LS_TRACE, "%s.", pts.str().c_str());
    const int made = c.assignLut(lut.lut, kLutSize, t);
    if (made != 0) {
        FLOG(LS_ERR, "Failed to make scurve, err: %d. Aborting.", made);
        return -1;
    }
    const bool saving = isLutSavingEnabled();
    if (saving) {
        preprc2::writeTextViaTemp(makeTmpFileName("_scurve_lut", "xls"), preprc2::curveLutTable(c.points, lut.lut));
        debugLuts.emplace_back(lut.lut, lut.shift, 0, 0, *log());
    }

    // A bin for every 16-bit value: one pass over each region (no search for its maximum first).
    Hist hist;
    // The first region starts the histogram and the others are added to it, so a pixel covered by
    // two regions counts twice and weighs more in the percentiles.
    hist.makeSkipping(src, 1, kLutSize, histRois.front());
    FLOG(LS_TRACE, "Roi to use to calc lutshift: %s.", histRois.front().toStr().c_str());
    for (std::size_t i = 1; i < histRois.size(); ++i) {
        Hist h;
        h.makeSkipping(src, 1, kLutSize, histRois[i]);
        hist.sum(h);
        FLOG(LS_TRACE, "Roi to use to calc lutshift: %s.", histRois[i].toStr().c_str());
    }

    // Initial shift: the input percentile onto the output level.
    const imgt::MinMax<unsigned short> in = hist.findMinMax(c.inPercent, c.inPercent);
    const int lo = in.min;
    const int o = static_cast<int>(t * c.outPercent);
    const int last = static_cast<int>(lut.lut.size()) - 1;
    int at = lo;
    // Walks the table from the input percentile until its value reaches the wanted output level,
    // or to the table's end; this presumes a rising curve. For the built-in linear curve with t =
    // 4095 the level is 409. If lo is 10000, the table gives about 625 there, so the walk goes
    // down to about 6550 and the shift is about -3450.
    if (lut.lut[static_cast<std::size_t>(lo)] < o) {
        while (at < last && lut.lut[static_cast<std::size_t>(at)] < o)
            ++at;
    } else if (lut.lut[static_cast<std::size_t>(lo)] > o) {
        while (at > 0 && lut.lut[static_cast<std::size_t>(at)] > o)
            --at;
    }
    int shift = at - lo;
    FLOG(LS_TRACE,
         "s-curve initial lutshift: %d. @output: %.1f%%: %d, lut[%d]=%d, Sum of src-hist @input: %.1f%%: %d (max "
         "%.1f%%: %d).",
         shift, c.outPercent * 100, o, at, lut.lut[static_cast<std::size_t>(at)], c.inPercent * 100, lo,
         c.inPercent * 100, static_cast<int>(in.max));

    // Shift search: exact on one enabled side with a precision, else coarse while a side is off bounds.
    const bool lowOn = clipLow > 0;
    const bool highOn = clipHigh > 0;
    const bool exact = clipPrecision > 0 && lowOn != highOn;
    // Both flags start true when a side is enabled, only to let the first pass enter the coarse
    // branch. With both sides off the loop makes a single pass, which is still needed to fill
    // outHist.
    bool tooLow = lowOn || highOn;
    bool tooHigh = tooLow;
    int step = 0;
    int prev = shift;
    int low = 0;
    int high = 0;
    int count = 0;
    Lut shifted;
    for (int i = 0;; ++i) {
        // Shifted afresh from the unshifted table each time, so shift is an absolute offset and
        // nothing is lost at the ends over many steps. Mapping the histogram replaces mapping the
        // image, which keeps each pass independent of the image size.
        shifted.assignShiftedToLeft(lut.lut, shift, kLutSize);
        imgt::utils::applyLutToHistogram(shifted, hist, outHist);
        try {
            const imgt::MinMax<unsigned short> mm = outHist.findMinMax(clipLow, clipHigh);
            low = mm.min;
            high = mm.max;
        } catch (const std::exception&) {
            FLOG(LS_ERR, "Failed to find minmax of lutted histogram.");
            return -1;
        }
        // Remembers the shift that low, high and outHist belong to, before a check below moves it
        // on.
        prev = shift;
        if (saving)
            debugLuts.emplace_back(lut.lut, shift, low, high, *log());
        bool changed = false;
        if (exact) {
            // The step left by the check is the search state: 0 ends the search, and its sign only
            // sets the flags for the log line.
            checkExactLutShift(low, high, shift, step);
            changed = step != 0;
            tooHigh = changed && step <= 0;
            tooLow = changed && step > 0;
        } else if (tooLow || tooHigh) {
            checkApproxLutShift(low, high, shift, tooLow, tooHigh);
            changed = tooLow || tooHigh;
        } else {
            FLOG(LS_TRACE, "Iterative shift adjustment disabled.");
        }
        FLOG(LS_TRACE, "[%d]: s-curve lutshift: %d => isTooL/R: %d/%d, Image: min %d (%.3f%%), max %d (%.3f%%). ", i,
             prev, tooLow ? 1 : 0, tooHigh ? 1 : 0, low, clipLow * 100, high, clipHigh * 100);
        // These numbers serve the log alone, so a failure here must not end the search.
        try {
            const imgt::MinMax<unsigned short> ab = outHist.findMinMax(c.inPercent, c.inPercent);
            FLOG(LS_TRACE, "  Lutted image min/max at 'input' (%.2f%%): %d, %d.", c.inPercent * 100,
                 static_cast<int>(ab.min), static_cast<int>(ab.max));
        } catch (const std::exception&) {
        }
        if (!changed) {
            count = i;
            break;
        }
        // Tested after the shift has moved. With a limit of 30 the loop leaves at i = 31 after 32
        // measured tables, and the last shift is used without having been measured.
        if (i > maxIterCount) {
            FLOG(LS_WARN, "Cannot make perfect image, iterateCnt limit (%d) reached.", maxIterCount);
            count = i + 1;
            break;
        }
    }
    // Happens when the loop ended on a moved shift; the row then shows the final shift beside the
    // minimum and maximum of the one before.
    if (saving && shift != prev)
        debugLuts.emplace_back(lut.lut, shift, low, high, *log());
    FLOG(LS_TRACE,
         "Lut done, iteration count: %d. Final s-curve lutshift: %d => Result: min %d (%.3f%%), max %d (%.3f%%).",
         count, shift, low, clipLow * 100, high, clipHigh * 100);
    if (debugLevel() > DEBUG_RESULTS) {
        imgt::ImageT2<unsigned short> result = src.cloneView();
        // Shows the last measured table, which is one step behind the returned one when the
        // iteration limit ended the search.
        shifted.applyTo(result, imgt::Rect::null());
        saveTmpImg(result, "_scurve_defineResult");
    }
    // Only now may the base table be overwritten, since every pass above shifts from it. From here
    // on the table includes its shift, and lut.shift just records it.
    lut.lut.assignShiftedToLeft(lut.lut, shift, kLutSize);
    lut.shift = shift;
    return 0;
}

void ScurveFilter::applyGammaToLut(const Hist& outHist, ScurveLut& lut) const
{
    const unsigned short t = tgtMax();
    const imgt::MinMax<unsigned short> mm = outHist.findMinMax(0.0, gammaBlackClip);
    FLOG(LS_TRACE, "S-curved image min/max at %.2f%%: %d, %d. gamma: %f, black clip: %f", gammaBlackClip * 100,
         mm.min, mm.max, gamma, gammaBlackClip);
    // Exponent 1.0 makes this a linear stretch. With a mapped range of 200 .. 3800 and t = 4095, a
    // table value of 2000 lies halfway and goes to about 2047. It has to precede the bend below,
    // which takes 0 .. t as its input range.
    lut.lut.applyGammaFunction(mm.min, mm.max, 0, t, 1.0, imgt::RangeT<int>(),
                               &imgt::math::scaling::calcGammaValue<imgt::lut_size_t, unsigned short>);
    // Stored with shift 0 because the table is already shifted; the debug table would otherwise
    // add the offset a second time.
    if (isLutSavingEnabled())
        debugLuts.emplace_back(lut.lut, 0, 0, 0, *log());
    lut.lut.applyGammaFunction(0, t, 0, t, gamma, imgt::RangeT<int>(),
                               &imgt::math::scaling::calcInvGammaValue<imgt::lut_size_t, unsigned short>);
    if (isLutSavingEnabled())
        debugLuts.emplace_back(lut.lut, 0, 0, 0, *log());
}

void ScurveFilter::checkExactLutShift(int low, int high, int& shift, int& step) const
{
    const bool lowOn = clipLow > 0;
    const bool highOn = clipHigh > 0;
    if (!(clipPrecision > 0 && lowOn != highOn))
        throw VH_EXCEPTION("Invalid config.");
    // Signed distance of the steered percentile from its target, which is the upper bound of the
    // enabled side. A low value of 4300 against a clipLowMax of 4095 gives 205.
    const int d = lowOn ? low - clipLowMax : high - clipHighMax;
    shift = preprc2::exactShiftStep(d, clipPrecision, lutShiftLeft, shift, step);
}

void ScurveFilter::checkApproxLutShift(int low, int high, int& shift, bool& tooLow, bool& tooHigh) const
{
    const bool lowOn = clipLow > 0;
    const bool highOn = clipHigh > 0;
    // Both conditions can hold at once, low end too dark and high end too bright. The steps then
    // add up: with 2100 and 1900 the shift moves by +200. As the steps differ, a move up followed
    // by one down does not return to the same shift either, so the search does not swing between
    // two positions.
    tooLow = (lowOn && low < clipLowMin) || (highOn && high < clipHighMin);
    if (tooLow)
        shift += lutShiftRight;
    tooHigh = (lowOn && low > clipLowMax) || (highOn && high > clipHighMax);
    if (tooHigh)
        shift -= lutShiftLeft;
}

int ScurveFilter::defineScurveRoi(const imgt::ImageT2<unsigned short>& image, const imgt::Rect& roi,
                                  imgt::ImageT2<unsigned short>& out) const
{
    out.assign(image, roi);
    return 0;
}

void ScurveFilter::tempFileNames(std::vector<std::string>& names) const
{
    // These must match the endings and extensions used where the files are written in process and
    // defineScurveLut; a renamed dump has to be changed here too.
    for (const char* n : {"_scurve_lut_shifts.xls", "_scurve_lut.xls", "_scurve_defineResult.tif", "_scurve_done.tif"})
        names.push_back(n);
}

std::string ScurveFilter::toStr() const
{
    return makeStr(*this);
}

std::ostream& operator<<(std::ostream& os, const ScurveFilter& f)
{
    return os << static_cast<const BaseFilter&>(f) << ", " << "curveIdx: " << f.curveIdx << ", "
              << "curve: " << f.curve << ", " << "clipPrecision: " << f.clipPrecision << ", "
              << "clipLow: " << f.clipLow << ", " << "clipHigh: " << f.clipHigh << ", "
              << "clipLowMin: " << f.clipLowMin << ", " << "clipHighMin: " << f.clipHighMin << ", "
              << "clipLowMax: " << f.clipLowMax << ", " << "clipHighMax: " << f.clipHighMax << ", "
              << "lutShiftLeft: " << f.lutShiftLeft << ", " << "lutShiftRight: " << f.lutShiftRight << ", "
              << "maxIterCount: " << f.maxIterCount << ", " << "gamma: " << f.gamma << ", "
              << "gammaBlackClip: " << f.gammaBlackClip << ", ";
}

} // namespace vexil::preprc
