/*
 * Turns the configured curve into one lookup table per run and maps the task's regions through it.
 * Settings come in through initWith, validateConfig then switches off unusable clip fractions, and
 * setTask or addExtraTask supply the regions before process runs. Inside process, the region
 * histogram and the scaled curve give a first shift, calcFineTunedLutShift refines it on
 * histograms, gamma may bend the shifted table, and only then are pixels written. An empty table
 * is the failure signal between these steps. At debug level 2 the tables met on the way gather in
 * m_luts and are printed at the end.
 */
#include "preprc2/scurveFilter.h"

#include <cstdlib>
#include <ostream>
#include <sstream>

#include "core/VhException.h"
#include "core/logBase.h"
#include "imgt/imageUtils.h"
#include "imgt/ranget.h"
#include "imgt/scaling.h"
#include "imgt/sweep.h"
#include "imgt/utils/utils.h"
#include "preprc2/dumpFile.h"

// Expands to a call on log(), so it works only inside members of the filter; function name and
// line are those of the place of use.
#define FLOG(sev, ...) log()->print(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::LC_PREPRC, __VA_ARGS__)

namespace vexil::preprc2 {

namespace {

using Lut = imgt::LutT<unsigned short>;
using Hist = imgt::HistogramT<unsigned short>;

// One entry for every 16-bit value, so a pixel or histogram value can index a full table without a
// range check.
constexpr int kLutSize = 65536;
constexpr unsigned short kRoiBoxValue = 500;
// Share of pixels ignored at the dark end when the gamma range is measured: of 2,000,000 pixels,
// the darkest 20.
constexpr double kGammaLowFraction = 1e-5;

// The toolkit's gamma mappings over table entries.
constexpr auto gammaValue = &imgt::math::scaling::calcGammaValue<imgt::lut_size_t, unsigned short>;
constexpr auto invGammaValue = &imgt::math::scaling::calcInvGammaValue<imgt::lut_size_t, unsigned short>;

// Every entry below `from` mapped linearly onto 0..to, the others to `to`.
void stretchLut(Lut& lut, unsigned short from, unsigned short to)
{
    // An exponent of 1.0 makes the gamma mapping a straight line, and the default range covers the
    // whole table. With from 3000 and to 4095, an entry of 1500 becomes about 2047 and an entry of
    // 3500 becomes 4095.
    lut.applyGammaFunction(0, from, 0, to, 1.0, imgt::RangeT<int>(), gammaValue);
}

void printRoiVectorTo(const std::vector<imgt::Rect>& rois, const char* label, std::ostream& os)
{
    os << label << " count: " << rois.size() << ": ";
    for (std::size_t i = 0; i < rois.size(); ++i)
        os << (i ? ", " : "") << "[" << i << "]: {" << rois[i] << "}";
    os << ". ";
}

} // namespace

// Example with stepSize 64 and a rising search at shift 100: 164 passes the target, so the next
// shift is 164 + 32 - 64 = 132 with step 32. If 132 is too low, 164 is tried again and passes
// again, which gives 164 + 16 - 32 = 148 with step 16. The caller must stop once step is 0,
// because another call would start a new search.
int exactShiftStep(int d, int precision, int stepSize, int shift, int& step)
{
    // The comparison is strict, so a precision of 0 could not be met even by d = 0;
    // checkExactLutShift refuses that value before calling.
    if (std::abs(d) < precision) {
        step = 0;
        return shift;
    }
    // First call: the sign of the step fixes the search direction for good. A value below its
    // target needs a larger shift, since that moves brighter entries of a rising curve onto the
    // same input.
    if (step == 0) {
        step = d < 0 ? stepSize : -stepSize;
        if (step == 0) // no step configured: nothing to search with
            return shift;
    }
    if (step > 0) {
        if (d < 0)
            return shift + step;
        if (step > 1) {
            // Passed the target: go back by half of the step.
            const int half = step / 2;
            const int back = shift + half - step;
            step = half;
            return back;
        }
        // A step of 1 has no half left, so the search ends at the current shift although the value
        // is still outside the precision.
        step = 0;
        return shift;
    }
    // A falling search stops once it passed the target; its step is never halved.
    if (d < 0) {
        step = 0;
        return shift;
    }
    return shift + step;
}

// Clip fractions and iteration count start at 0, which leaves the shift search off until initWith
// has filled the settings.
ScurveFilter::ScurveFilter(LogBase* log)
    : Filter(log),
      clipPrecision(16000),
      clipLow(0.0),
      clipHigh(0.0),
      clipLow16(0, 0),
      clipHigh16(0, 0),
      lutShiftLeft(0),
      lutShiftRight(0),
      maxIterCount(0),
      gamma(0.0),
      gammaBlackClip(0.0),
      curveIdx(0)
{
}

// Settings are copied once, so later changes to config have no effect on this filter. The loaded
// curve is stored before errc is checked; after a failure it may be partly filled, and
// assignDefault has to replace it before anything uses it. The caller learns of that fallback only
// from the log.
ErrC ScurveFilter::initWith(const ScurveConfig& config)
{
    Filter::initWith(config);
    gamma = config.getGamma();
    gammaBlackClip = config.getGammaBlackClip();
    clipPrecision = config.getClipPrecision16();
    clipLow16 = config.getClipLow16();
    clipHigh16 = config.getClipHigh16();
    const LowHigh<double> clip = config.getClipPercent();
    clipLow = clip.low;
    clipHigh = clip.high;
    lutShiftLeft = config.getLutShiftStepDec();
    lutShiftRight = config.getLutShiftStepInc();
    maxIterCount = config.getMaxIterCount();
    curveIdx = config.getSelectedCurveIdx();
    ErrC errc = ERRC_DONE;
    curve = config.getCurve(errc, log());
    if (errc == ERRC_DONE || errc == ERRC_CURVE_DEFAULTED)
        return errc;
    FLOG(LS_WARN, "Failed to load scurve: errc: %d.", static_cast<int>(errc));
    FLOG(LS_WARN, "Using built-in linear curve with in/out percents: 0.1/0.1.");
    curve.assignDefault();
    return ERRC_DONE;
}

// Run it after initWith and before process: the search only tests whether a fraction is above 0,
// so a value such as 1.5 would count as enabled if it were not set to -1 here. Exactly 0 and
// exactly 1 are disabled too.
bool ScurveFilter::validateConfig()
{
    Filter::validateConfig();
    if (clipLow <= 0.0 || clipLow >= 1.0) {
        FLOG(LS_WARN, "Invalid clipPercent.low: %f -> disabling it.", clipLow);
        clipLow = -1.0;
    }
    if (clipHigh <= 0.0 || clipHigh >= 1.0) {
        FLOG(LS_WARN, "Invalid clipPercent.high: %f -> disabling it.", clipHigh);
        clipHigh = -1.0;
    }
    return !curve.points.empty();
}

// The image is changed only after the table is complete, so the early returns leave the pixels as
// they were. The histogram regions are analyzeRoi followed by srcRoi; tgtRoi has no influence on
// the table.
ErrC ScurveFilter::process(MaskedImage<unsigned short>& masked) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    imgt::ImageT2<unsigned short>& img = masked.image;
    std::vector<imgt::Rect> rois = m_task.analyzeRoi;
    rois.insert(rois.end(), m_task.srcRoi.begin(), m_task.srcRoi.end());
    saveSrcRoisIfEnabled(img, rois);

    Hist roiHist;
    Hist mappedHist;
    Lut lut = makeStaticCurveLut(img, rois, roiHist, mappedHist);
    if (lut.empty()) {
        FLOG(LS_ERR, "Failed to define scurve lut. Aborting.");
        return ERRC_NO_MAPPING;
    }
    // A gamma of 0 means no gamma step. roiHist still describes the unmapped pixels, which
    // applyGammaToLutWhiteClipOff relies on.
    if (gamma != 0.0)
        applyGammaToLutWhiteClipOff(roiHist, lut);

    // Target regions are mapped in place, and the extra regions below are read from the same image
    // afterwards. Regions must therefore not overlap: a shared pixel would go through the table
    // twice.
    for (const imgt::Rect& r : m_task.tgtRoi) {
        lut.applyTo(img, r);
        FLOG(LS_TRACE, "Scurve: applied to roi: %s.", r.toStr().c_str());
    }
    for (const ScurveTask::ExtraTask& x : m_task.extraTasks) {
        // An extra task without an image is logged and skipped; the remaining ones still run and
        // the result code stays 0.
        if (!x.image) {
            FLOG(LS_ERR, "No image for xroi: %s.", x.roi.toStr().c_str());
            continue;
        }
        x.image->assign(x.roi.w(), x.roi.h(), imgt::InitValue<unsigned short>());
        // Touching exposure ranges leave a gap without pixels: its image stays empty, and the
        // blender that reads it reports the region.
        if (!x.roi.empty())
            lut.applyTo(img, x.roi, *x.image, imgt::PointT<int>(0, 0));
        FLOG(LS_TRACE, "Applied to xroi: %s", x.roi.toStr().c_str());
    }
    if (getDebugLevel() >= 2)
        ScurveLut::printLutList(m_luts, makeTmpFileName("_scurve_lut_shifts", "xls").c_str(),
                                static_cast<int>(img.attrib().pixelMax) + 1);
    if (getDebugLevel() >= 1)
        saveTmpImg(img, "_scurve_done");
    // Comes last because pixelMax is the input maximum until here: the curve was scaled by it and
    // the printed table list is sized by it. From now on the image carries the target range.
    img.attrib().pixelMax = getTgtMax();
    return ERRC_DONE;
}

// These names repeat the suffixes passed to makeTmpFileName and saveTmpImg in the steps of this
// filter; a new dump needs its entry here as well.
void ScurveFilter::tempFileNames(std::vector<std::string>& names) const
{
    names.push_back("_scurve_lut_shifts.xls");
    names.push_back("_scurve_lut.xls");
    names.push_back("_scurve_src_rois.tif");
    names.push_back("_scurve_defineResult.tif");
    names.push_back("_scurve_done.tif");
    names.push_back("_scurve_goodRois.tif");
}

std::string ScurveFilter::name() const
{
    return "S-curve";
}

void ScurveFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", " << "curveIdx: " << curveIdx << ", " << "curve: " << curve << ", " << "gamma: " << gamma << ", "
       << "gammaBlackClip: " << gammaBlackClip << ", " << "clipPrecision: " << clipPrecision << ", "
       << "clipLow: " << clipLow << ", " << "clipHigh: " << clipHigh << ", " << "clipLowMin: " << clipLow16.min
       << ", " << "clipHighMin: " << clipHigh16.min << ", " << "clipLowMax: " << clipLow16.max << ", "
       << "clipHighMax: " << clipHigh16.max << ", " << "lutShiftLeft: " << lutShiftLeft << ", "
       << "lutShiftRight: " << lutShiftRight << ", " << "maxIterCount: " << maxIterCount << ", " << "Task: "
       << ":\n";
    os << "    ";
    printRoiVectorTo(m_task.srcRoi, "srcRoi", os);
    os << "\n    ";
    printRoiVectorTo(m_task.analyzeRoi, "analyzeRoi", os);
    os << "\n    ";
    printRoiVectorTo(m_task.tgtRoi, "tgtRoi", os);
}

void ScurveFilter::setTask(const ScurveTask& task)
{
    m_task = task;
}

ScurveTask& ScurveFilter::getTask()
{
    return m_task;
}

const ScurveTask& ScurveFilter::getTask() const
{
    return m_task;
}

void ScurveFilter::addExtraTask(const imgt::Rect& roi, Sptr<imgt::ImageT2<unsigned short>> image)
{
    m_task.extraTasks.push_back(ScurveTask::ExtraTask{roi, std::move(image)});
}

// Same threshold as the tests for level 2 that guard addLut. Level 1 saves only the finished
// image.
bool ScurveFilter::isLutSavingEnabled() const
{
    return getDebugLevel() > 1;
}

// The region is passed through as it is, without being clipped to the image.
void ScurveFilter::defineScurveRoi(const imgt::ImageT2<unsigned short>&, const imgt::Rect& roi, imgt::Rect& out) const
{
    out = roi;
}

// Settings are kept on the 16-bit scale and converted at each use, so one configuration fits every
// target depth. With a target maximum of 4095, 16000 becomes 1000, while values up to 8 become 0;
// a clipPrecision that small switches the exact search off.
unsigned short ScurveFilter::scale16bitToTgtMax(unsigned short v) const
{
    return imgt::detail::saturateCast<unsigned short>(static_cast<double>(v) * getTgtMax() / 65535.0);
}

imgt::Bounds<unsigned short> ScurveFilter::scale16bitToTgtMax(const imgt::Bounds<unsigned short>& b) const
{
    return imgt::Bounds<unsigned short>(scale16bitToTgtMax(b.min), scale16bitToTgtMax(b.max));
}

// Returns an empty table on failure. roiHist receives the histogram of the unmapped regions,
// mappedHist the same histogram as seen through the last shift that was tried.
Lut ScurveFilter::makeStaticCurveLut(const imgt::ImageT2<unsigned short>& img, const std::vector<imgt::Rect>& rois,
                                     Hist& roiHist, Hist& mappedHist) const
{
    m_luts.clear();
    if (curve.points.empty()) {
        FLOG(LS_ERR, "Empty scurve defined! Aborting.");
        return Lut();
    }
    if (rois.empty()) {
        FLOG(LS_ERR, "No rois defined! Aborting.");
        return Lut();
    }
    Scurve scaled;
    Lut base;
    if (makeScaledCurveAndLut(curve, img.attrib().pixelMax, scaled, base) != 0) {
        FLOG(LS_ERR, "Failed to make initial lut. Aborting.");
        return Lut();
    }
    roiHist.clear();
    makeHistogramFromRois(img, rois, roiHist);
    const int s0 = calcInitialLutShift(roiHist, base, scaled);
    Lut shifted;
    const int s = calcFineTunedLutShift(roiHist, base, scaled, s0, shifted, mappedHist);
    if (getDebugLevel() >= 2 && !shifted.empty()) {
        imgt::ImageT2<unsigned short> result = img.cloneView();
        shifted.applyTo(result, imgt::Rect::null());
        saveTmpImg(result, "_scurve_defineResult");
    }
    // shifted belongs to the last shift measured, but at the iteration limit the returned shift is
    // one move further. The result is therefore built again from the unshifted table.
    if (!shifted.empty())
        base.assignShiftedToLeft(base, s, kLutSize);
    return base;
}

// Output is scaled by (t + 1) / 65536: for a target maximum of 4095 that is 1/16, which takes an
// output of 65520 to 4095. The input side is skipped for a full 16-bit image. Returns 0, or -1
// when the curve yields no table.
int ScurveFilter::makeScaledCurveAndLut(const Scurve& in, int inMax, Scurve& scaled, Lut& lut) const
{
    scaled = in;
    scaled.log = log();
    const unsigned short t = getTgtMax();
    if (t != 65535)
        scaled.scaleOutput((t + 1.0) / 65536.0);
    if (inMax != 65535)
        scaled.scaleInput(inMax / 65536.0);
    FLOG(LS_TRACE, "SCurve points: %s.", scaled.toStr().c_str());
    lut = scaled.makeLut(kLutSize, t);
    if (lut.empty()) {
        FLOG(LS_ERR, "Failed to make tgtCurve. Aborting.");
        return -1;
    }
    if (getDebugLevel() >= 2) {
        writeInitialLutTable(scaled, lut);
        addLut(lut, 0, 0, 0, "init");
    }
    return 0;
}

void ScurveFilter::writeInitialLutTable(const Scurve& scaled, const Lut& lut) const
{
    writeTextViaTemp(makeTmpFileName("_scurve_lut", "xls"), curveLutTable(scaled.points, lut));
}

void ScurveFilter::addLut(const Lut& lut, int shift, int lo, int hi, const char* name) const
{
    m_luts.emplace_back(lut, shift, lo, hi, name);
}

// Without regions hist is left as it came in. The first region fills it and the others are added,
// so a pixel covered by two regions counts twice.
void ScurveFilter::makeHistogramFromRois(const imgt::ImageT2<unsigned short>& img,
                                         const std::vector<imgt::Rect>& rois, Hist& hist) const
{
    if (rois.empty()) {
        FLOG(LS_ERR, "No rois to operate.");
        return;
    }
    hist.make(img, rois.front());
    FLOG(LS_TRACE, "Roi to use to calc lutshift: %s.", rois.front().toStr().c_str());
    for (std::size_t i = 1; i < rois.size(); ++i) {
        Hist h;
        h.make(img, rois[i]);
        hist.sum(h);
        FLOG(LS_TRACE, "Roi to use to calc lutshift: %s.", rois[i].toStr().c_str());
    }
    if (getDebugLevel() >= 2) {
        imgt::ImageT2<unsigned short> montage;
        int x = 0;
        for (auto it = rois.rbegin(); it != rois.rend(); ++it) {
            img.copyTo(montage, imgt::PointT<int>(x, 0), *it);
            x += it->w();
        }
        saveTmpImg(montage, "_scurve_src_rois");
    }
}

// Finds how far the table must move so that the input value at inPercent lands on the output at
// outPercent. Example: the histogram gives 3000, the target is 2047 (4095 * 0.5, cut off), and the
// table first reaches 2047 at entry 3400, so the shift is 400. The walk relies on a table that
// does not fall, and stops at either end if the target is not reached. A negative shift means the
// image would come out too bright.
int ScurveFilter::calcInitialLutShift(const Hist& hist, const Lut& lut, const Scurve& scaled) const
{
    const imgt::MinMax<unsigned short> in = hist.findMinMax(scaled.inPercent, scaled.inPercent);
    const int target = static_cast<int>(getTgtMax() * scaled.outPercent);
    const int lo = in.min;
    const int last = static_cast<int>(lut.size()) - 1;
    int i = lo;
    if (lut[static_cast<std::size_t>(lo)] < target) {
        while (i < last && lut[static_cast<std::size_t>(i)] < target)
            ++i;
    } else if (lut[static_cast<std::size_t>(lo)] > target) {
        while (i > 0 && lut[static_cast<std::size_t>(i)] > target)
            --i;
    }
    const int shift = i - lo;
    FLOG(LS_TRACE,
         "s-curve initial lutshift: %d. @output: %.1f%%: %d, lut[%d]=%d, hist @input: %.1f%% = %d (high %.1f%% = "
         "%d).",
         shift, scaled.outPercent * 100.0, target, i, lut[static_cast<std::size_t>(i)], scaled.inPercent * 100.0, lo,
         scaled.inPercent * 100.0, static_cast<int>(in.max));
    return shift;
}

// Measures the image as the shifted table would show it, by mapping the histogram, and moves the
// shift until the clip values fit. Exact mode steers one clip side to a target value; otherwise
// checkApproxLutShift moves in fixed steps until the values lie within their bounds. If no minimum
// and maximum can be found, the shift known at that point is returned.
int ScurveFilter::calcFineTunedLutShift(Hist hist, const Lut& base, const Scurve& scaled, int s, Lut& shifted,
                                        Hist& mapped) const
{
    const bool lowOn = clipLow > 0.0;
    const bool highOn = clipHigh > 0.0;
    int step = 0;
    // Both flags start true so that the first pass gets checked. Clearing them ends the
    // approximate search after one measurement with the initial shift kept; exact mode does not
    // look at them and sets them from step.
    bool tooL = true;
    bool tooR = true;
    if (maxIterCount < 1 || !(lowOn || highOn))
        tooL = tooR = false;
    const bool exact = scale16bitToTgtMax(clipPrecision) != 0 && lowOn != highOn;
    const bool saving = getDebugLevel() >= 2;
    int k = 0;
    int next = s;
    int lo = 0;
    int hi = 0;
    for (;;) {
        // s is the total shift, applied to the untouched base each time. Shifting the previous
        // result instead would lose more entries at the table's end with every pass.
        shifted.assignShiftedToLeft(base, s, kLutSize);
        imgt::utils::applyLutToHistogram(shifted, hist, mapped);
        try {
            const imgt::MinMax<unsigned short> mm = mapped.findMinMax(clipLow, clipHigh);
            lo = mm.min;
            hi = mm.max;
        } catch (const std::exception&) {
            FLOG(LS_FATAL, "Failed to find minmax of lutted histogram.");
            return s;
        }
        // The diagnostic entry keeps the unshifted table with the shift beside it, not the shifted
        // copy.
        if (saving)
            addLut(base, s, lo, hi, "");
        bool finished = false;
        if (exact) {
            next = checkExactLutShift(lo, hi, s, step);
            tooL = step > 0;
            tooR = step < 0;
            finished = step == 0;
        } else if (tooL || tooR) {
            next = checkApproxLutShift(lo, hi, s, tooL, tooR);
            finished = !tooL && !tooR;
        } else {
            FLOG(LS_TRACE, "Iterative shift adjustment disabled.");
            next = s;
            finished = true;
        }
        FLOG(LS_TRACE, "[%d]: s-curve lutshift: %d => isTooL/R: %d/%d, Image: min %d (%.3f%%), max %d (%.3f%%). ", k,
             s, tooL ? 1 : 0, tooR ? 1 : 0, lo, clipLow * 100.0, hi, clipHigh * 100.0);
        try {
            const imgt::MinMax<unsigned short> at = mapped.findMinMax(scaled.inPercent, scaled.inPercent);
            FLOG(LS_TRACE, "  Lutted image min/max at 'input' (%.2f%%): %d, %d.", scaled.inPercent * 100.0,
                 static_cast<int>(at.min), static_cast<int>(at.max));
        } catch (const std::exception&) {
            FLOG(LS_NOTE, "Failed to find minmax for trace-print.");
            return next;
        }
        if (finished)
            break;
        if (k <= maxIterCount) {
            s = next;
            ++k;
            continue;
        }
        FLOG(LS_WARN, "Cannot make perfect image, iterateCnt limit (%d) reached.", maxIterCount);
        ++k;
        break;
    }
    // The two differ only when the iteration limit ended the loop. That last move was never
    // measured, so lo and hi here and in the trace below belong to the shift before it.
    if (next != s && saving)
        addLut(base, next, lo, hi, "");
    FLOG(LS_TRACE,
         "Lut done, iteration count: %d. Final s-curve lutshift: %d => Result: min %d (%.3f%%), max %d (%.3f%%).", k,
         next, lo, clipLow * 100.0, hi, clipHigh * 100.0);
    return next;
}

// Steers the enabled clip side to the upper bound of its range; the lower bound plays no part.
// lutShiftLeft is the starting step in both directions, lutShiftRight serves only the approximate
// search. The loop checks the same conditions before calling, so the exception does not arise from
// there.
int ScurveFilter::checkExactLutShift(int lo, int hi, int s, int& step) const
{
    const bool lowOn = clipLow > 0.0;
    const bool highOn = clipHigh > 0.0;
    const int precision = scale16bitToTgtMax(clipPrecision);
    if (lowOn == highOn || precision == 0)
        throw VH_EXCEPTION("Invalid config.");
    const int v = lowOn ? lo : hi;
    const int target = lowOn ? scale16bitToTgtMax(clipLow16.max) : scale16bitToTgtMax(clipHigh16.max);
    return exactShiftStep(v - target, precision, lutShiftLeft, s, step);
}

// Too dark adds lutShiftRight, too bright subtracts lutShiftLeft. With both clip sides on, both
// can hold at once: from shift 100 with steps 50 and 40 the result is 110, and since both flags
// stay true the search goes on, up to the iteration limit.
int ScurveFilter::checkApproxLutShift(int lo, int hi, int s, bool& tooL, bool& tooR) const
{
    const bool lowOn = clipLow > 0.0;
    const bool highOn = clipHigh > 0.0;
    const imgt::Bounds<unsigned short> low = scale16bitToTgtMax(clipLow16);
    const imgt::Bounds<unsigned short> high = scale16bitToTgtMax(clipHigh16);
    tooL = (lowOn && lo < low.min) || (highOn && hi < high.min);
    if (tooL)
        s += lutShiftRight;
    tooR = (lowOn && lo > low.max) || (highOn && hi > high.max);
    if (tooR)
        s -= lutShiftLeft;
    return s;
}

// hist must hold unmapped pixels, because the limits found in it are used as table indices; lut
// must already be shifted.
void ScurveFilter::applyGammaToLutWhiteClipOff(const Hist& hist, Lut& lut) const
{
    Hist h(hist);
    // Takes pixels of value 0 out of the statistics, so that a large black area does not set the
    // lower limit. The total is reduced first, while the bin still holds its count.
    if (!h.bins().empty()) {
        h.total(h.total() - h.bins()[0]);
        h.bins()[0] = 0;
    }
    const imgt::MinMax<unsigned short> mm = h.findMinMax(kGammaLowFraction, gammaBlackClip);
    const int lo = mm.min;
    const int hi = mm.max;
    const unsigned short vlo = lut[static_cast<std::size_t>(lo)];
    const unsigned short vhi = lut[static_cast<std::size_t>(hi)];
    FLOG(LS_TRACE, "Scurve: image min/max at [0,%f]%%: [%d/%d]. gamma: %f. in: [%d,%d]", gammaBlackClip * 100.0, vlo,
         vhi, gamma, lo, hi);
    // Only entries between lo and hi are bent, and the output range equals the input range, so vhi
    // stays where it is. The stretch that follows depends on this: it takes vhi as the value to
    // raise to the target maximum.
    lut.applyGammaFunction(vlo, vhi, vlo, vhi, gamma, imgt::RangeT<int>(lo, hi), invGammaValue);
    if (getDebugLevel() >= 2)
        addLut(lut, 0, 0, 0, "gammad");
    stretchLut(lut, vhi, getTgtMax());
    if (getDebugLevel() >= 2)
        addLut(lut, 0, 0, 0, "blackClipped");
}

void ScurveFilter::saveSrcRoisIfEnabled(const imgt::ImageT2<unsigned short>& img,
                                        const std::vector<imgt::Rect>& rois) const
{
    if (getDebugLevel() < 2)
        return;
    imgt::ImageT2<unsigned short> boxed = img.cloneView();
    for (const imgt::Rect& r : rois)
        imgt::drawBox(boxed, r, kRoiBoxValue);
    saveTmpImg(boxed, "_scurve_goodRois");
}

// Differs from makeStaticCurveLut by moving the curve's points and computing the table anew, and
// by stopping at the initial shift without fine tuning. Pixels of value 0 are left out of the
// histogram before the shift is calculated.
Lut ScurveFilter::makeHybridCurveLut(const imgt::ImageT2<unsigned short>& img,
                                     const std::vector<imgt::Rect>& rois) const
{
    m_luts.clear();
    const unsigned short t = getTgtMax();
    const bool saving = getDebugLevel() >= 2;
    Scurve scaled;
    Lut lut;
    if (makeScaledCurveAndLut(curve, img.attrib().pixelMax, scaled, lut) != 0) {
        FLOG(LS_ERR, "Failed to make initial lut. Aborting.");
        return Lut();
    }
    Hist hist;
    makeHistogramFromRois(img, rois, hist);
    if (!hist.bins().empty()) {
        hist.total(hist.total() - hist.bins()[0]);
        hist.bins()[0] = 0;
    }
    const int s0 = calcInitialLutShift(hist, lut, scaled);
    if (saving)
        addLut(lut, 0, 0, 0, "initial");
    // The sign flips because a positive shift reads entries further up the table, which equals
    // moving the curve towards lower inputs. At least two points must remain to define a curve.
    scaled.shiftInput(-s0);
    if (scaled.points.size() < 2) {
        FLOG(LS_ERR, "Failed to shift the lut (%d). Aborting.", static_cast<int>(scaled.points.size()));
        return Lut();
    }
    lut = scaled.makeLut(kLutSize, t);
    if (lut.empty())
        return lut;
    if (saving)
        addLut(lut, 0, 0, 0, "shifted");
    // The white limit is compared with table entries, so it is taken from the mapped histogram.
    // Here the stretch comes before gamma: once hi sits at the target maximum, gamma can run over
    // the whole output range.
    if (gamma > 0.0 && gamma != 1.0) {
        Hist mapped;
        imgt::utils::applyLutToHistogram(lut, hist, mapped);
        const unsigned short hi = mapped.findMinMax(0.0, gammaBlackClip).max;
        FLOG(LS_TRACE, "Gamma %f: [%d-%d] => [%d, %d]. blackClip: %f.", gamma, 0, hi, 0, t, gammaBlackClip);
        stretchLut(lut, hi, t);
        if (saving)
            addLut(lut, 0, 0, 0, "blacked");
        lut.applyGammaFunction(0, t, 0, t, gamma, imgt::RangeT<int>(), invGammaValue);
        if (saving)
            addLut(lut, 0, 0, 0, "gammad");
    }
    return lut;
}

// Unlike applyGammaToLutWhiteClipOff, this expects the histogram of already mapped pixels, because
// its limits are used as table entries and not as indices. The range between them is first
// stretched to 0..t, then gamma is applied over all of it.
void ScurveFilter::applyGammaToLutOrig(const Hist& hist, Lut& lut) const
{
    const unsigned short t = getTgtMax();
    const imgt::MinMax<unsigned short> mm = hist.findMinMax(0.0, gammaBlackClip);
    FLOG(LS_TRACE, "S-curved image min/max at %.6f%%: %d/%d. gamma: %.2f", gammaBlackClip * 100.0, mm.min, mm.max,
         gamma);
    lut.applyGammaFunction(mm.min, mm.max, 0, t, 1.0, imgt::RangeT<int>(), gammaValue);
    if (getDebugLevel() >= 2)
        addLut(lut, 0, 0, 0, "bothClipped");
    lut.applyGammaFunction(0, t, 0, t, gamma, imgt::RangeT<int>(), invGammaValue);
    if (getDebugLevel() >= 2)
        addLut(lut, 0, 0, 0, "gammad");
}

} // namespace vexil::preprc2
