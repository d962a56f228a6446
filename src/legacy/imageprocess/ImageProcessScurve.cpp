// The legacy S-curve: logarithm tables, the panoramic and cephalometric table searches, the S-curve
// region and points text, and the resolution scaler.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "imgt/cv/opencv/cvMat.h"
#include "imgt/exception.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "utils/strings.h"

namespace vexil {

namespace {

// One entry per 16-bit value, so an unsigned short pixel can index a table of this size without a
// range test.
constexpr int kLutSize = 65536;
// Capacity of the fixed point arrays in defineSCurve, and the limit of the points text.
constexpr int kMaxPoints = 20;

// Fills lut with ln(i + 20) moved and scaled so that i = 0 gives 0 and i = n comes out at about
// top. The offset of 20 avoids ln(0) and softens the steep start of the curve. n is the last
// index, not the count, so the buffer must hold n + 1 entries.
void calcLogLut(unsigned short* lut, unsigned long n, double top)
{
    if (!lut)
        return;
    const double l20 = std::log(20.0);
    const double span = std::log(static_cast<double>(n) + 20.0) - l20;
    for (unsigned long i = 0; i <= n; ++i)
        lut[i] = static_cast<unsigned short>((std::log(static_cast<double>(i) + 20.0) - l20) * top / span);
}

// The 65536-entry logarithm tables, made once; null (logged) when there is no memory for them.
const unsigned short* logTable(bool to16)
{
    // Both tables are built on the first call, whichever one is asked for. If an allocation
    // throws, that static stays uninitialised and the next call tries again. The returned pointer
    // belongs to the static vector and must not be freed.
    try {
        static const std::vector<unsigned short> t12 = [] {
            std::vector<unsigned short> t(kLutSize);
            ImageProcess::CalcLogLutto12(t.data(), kLutSize - 1);
            return t;
        }();
        static const std::vector<unsigned short> t16 = [] {
            std::vector<unsigned short> t(kLutSize);
            ImageProcess::CalcLogLutto16(t.data(), kLutSize - 1);
            return t;
        }();
        return to16 ? t16.data() : t12.data();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// v + shift through a 65536-entry table; indexes beyond the end give 4095, below 0 give below.
inline unsigned short shifted(const unsigned short* t, long long j, unsigned short below)
{
    // The index is a long long so that pixel plus shift cannot wrap before the range test. Callers
    // choose the value below the table: the panoramic search passes 4095, the cephalometric code
    // 0.
    return j >= kLutSize ? 4095 : j < 0 ? below : t[j];
}

// A table built from points that ends early is held at its last value: every lookup takes a 16-bit
// index.
void extendToFull(std::vector<unsigned short>& t)
{
    // An empty table becomes 65536 zeros, and one that is already long enough is left as it is.
    const unsigned short last = t.empty() ? 0 : t.back();
    if (t.size() < static_cast<std::size_t>(kLutSize))
        t.resize(kLutSize, last);
}

// Straight segments through integer points on the 16-bit input scale, 12-bit outputs.
void piecewiseTable(const std::vector<unsigned short>& xs, const std::vector<unsigned short>& ys, std::vector<unsigned short>& t)
{
    t.clear();
    // With fewer than two points there is no segment to draw, and the table ends up all 0 through
    // extendToFull.
    if (xs.size() >= 2) {
        imgt::LutT<unsigned short> l;
        l.assignLinPiecewise(xs, ys);
        t.swap(l.table());
    }
    extendToFull(t);
}

// The image library's spline through points on the 16-bit scale; all 0 when it refuses them.
void splineTable(const float* xs, const float* ys, int n, std::vector<unsigned short>& t)
{
    // The zero fill comes first, so the table has its full length whatever the spline call
    // returns. A refusal is logged but not reported to the caller.
    t.assign(kLutSize, 0);
    const short rc = IpCalcSplineLut16to12(t.data(), n, xs, ys);
    if (rc != 0)
        VLOG(LS_ERR, "S-curve table not made, err: %d.", rc);
}

// Rounds to the nearest integer, then clamps to 0..65535, so the later cast to unsigned short
// cannot wrap. The top of the 12-bit scale fits exactly: 4095 * 16 + 15 = 65535.
int toU16(double v)
{
    return static_cast<int>(std::min(std::max(std::lround(v), 0L), 65535L));
}

// The first step of both searches: moves the shift by one until the table at low + shift reaches
// target from below or from above, stopping at the table's ends.
int initialShift(const std::vector<unsigned short>& t, unsigned short low, int target)
{
    // The upward loop can step over the target and the downward loop then takes it back, so on a
    // rising table the result sits at or below the target unless index 0 is reached. With
    // neighbouring entries 1000 and 1300 and a target of 1228, the first loop stops at 1300 and
    // the second returns to 1000. An empty table gives last = -1, neither loop runs and the shift
    // is 0.
    const int last = static_cast<int>(t.size()) - 1;
    int shift = 0;
    while (low + shift < last && t[static_cast<std::size_t>(low + shift)] < target)
        ++shift;
    while (low + shift > 0 && low + shift <= last && t[static_cast<std::size_t>(low + shift)] > target)
        --shift;
    return shift;
}

// One pass's table kept for inspection when the section asks for it.
class ScurveLut {
public:
    ScurveLut(const imgt::LutT<unsigned short>& l, int s, int lo, int hi) : shift(s), low(lo), high(hi)
    {
        // Running out of memory for the copy is caught here, so it does not end the search; the
        // shift and the two levels are stored all the same.
        try {
            lut = l;
        } catch (const std::bad_alloc&) {
            VLOG(LS_ERR, "Lut copy failed.");
        }
    }

    imgt::LutT<unsigned short> lut;
    int shift;
    int low;
    int high;
};

// The S-curve rectangle of a record from its borders, as plain numbers (it may be empty or turned over
// in a damaged record).
struct RoiNumbers {
    long long x, y, w, h;
};

// The borders are inclusive, hence the + 1 in width and height. Programs 6411 and 5400 take their
// horizontal extent from origfrom and to instead of left and right. The sums are done in long
// long, so extreme borders give odd numbers rather than an int overflow; level sets the severity
// of the log line.
RoiNumbers borderRoi(const ImageInfo& r, bool shrink, LogSeverity level)
{
    long long xL = r.left;
    long long xR = r.right;
    if (r.program == 6411 || r.program == 5400) {
        xL = r.origfrom;
        xR = r.to;
        LogFile::printMsg(level, __func__, __FILE__, __LINE__, "prog: %d: special s-curve roi. xL: %d, xR: %d.",
                          r.program, r.origfrom, r.to);
    }
    RoiNumbers n{xL, r.top, xR - xL + 1, static_cast<long long>(r.bottom) - r.top + 1};
    if (shrink) {
        // The margin is 100 pixels at binning 1 and shrinks with the binning; values below 1 count
        // as 1, which also avoids a division by zero. It is cut from both ends of a side longer
        // than five margins, so more than three remain. With binning 2 the margin is 50: a width
        // of 1000 becomes 900 and x moves by 50, while a width of 250 stays.
        const int e = 100 / (r.m_binning >= 1 ? r.m_binning : 1);
        if (n.w > 5 * e) {
            n.w -= 2 * e;
            n.x += e;
        }
        if (n.h > 5 * e) {
            n.h -= 2 * e;
            n.y += e;
        }
    }
    return n;
}

// Saturates instead of wrapping, so a huge width stays huge and cannot turn into a small plausible
// one.
int clampInt(long long v)
{
    return static_cast<int>(std::min<long long>(std::max<long long>(v, INT_MIN), INT_MAX));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Logarithm tables

void ImageProcess::CalcLogLutto12(unsigned short* lut, unsigned long n)
{
    calcLogLut(lut, n, 4095.0);
}

// Same curve as the 12-bit table, spread over 0..65535. As there, n is the last index of the
// table.
void ImageProcess::CalcLogLutto16(unsigned short* lut, unsigned long n)
{
    calcLogLut(lut, n, 65535.0);
}

void ImageProcess::doLogarithm(unsigned short* image, int width, int height)
{
    // The table is fetched before the arguments are checked. When it cannot be made, the image is
    // left unchanged.
    const unsigned short* t = logTable(true);
    if (!t) {
        VLOG(LS_ERR, "Out Of Memory Error");
        return;
    }
    if (!image || width < 1 || height < 1)
        return;
    // The product is formed in size_t, as width * height could overflow an int. The image is
    // mapped in place, so a second call would take the logarithm of the logarithm.
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < n; ++i)
        image[i] = t[image[i]];
}

// Inverts the 12-bit table by binary search, which works because the table never falls. The result
// is one past the last input whose logarithm is at most v: entry 180 holds 1164 and entry 181 is
// larger, so 1164 gives 181. The smallest result is 1, for v = 0, and 4095 or more gives 65536. A
// result of 0 therefore means that the table could not be made.
int ImageProcess::invLogLut(unsigned short v)
{
    const unsigned short* t = logTable(false);
    if (!t) {
        VLOG(LS_ERR, "Out Of Memory Error");
        return 0;
    }
    return static_cast<int>(std::upper_bound(t, t + kLutSize, v) - t);
}

// ---------------------------------------------------------------------------------------------------------
// Texts and regions

const char* ImageProcess::getSCurvePointsStr(const float* xs, const float* ys, int n)
{
    // The text lives in a per-thread buffer: the returned pointer is valid until the next call on
    // the same thread, so copy it if it must last longer. Null arrays or n below 1 give an empty
    // string.
    thread_local std::string text;
    text.clear();
    char item[64];
    for (int i = 0; xs && ys && i < n && i < kMaxPoints; ++i) {
        // Adding 0.5 before the cast rounds non-negative coordinates to the nearest integer. Two
        // points read "[0]:(0, 0), [1]:(2006, 1924)".
        std::snprintf(item, sizeof item, "%s[%d]:(%d, %d)", i ? ", " : "", i, static_cast<int>(xs[i] + 0.5),
                      static_cast<int>(ys[i] + 0.5));
        text += item;
    }
    return text.c_str();
}

imgt::Rect ImageProcess::getScurveRoiZ3(const ImageInfo* record)
{
    if (!record)
        return imgt::Rect();
    // Program 110, which applyScurveCephV1 treats as cephalometric, keeps its full border
    // rectangle; other programs lose the margin.
    const RoiNumbers n = borderRoi(*record, record->program != 110, LS_TRACE);
    // A turned-over rectangle of a damaged record is empty: the search then refuses it.
    return imgt::Rect(clampInt(n.x), clampInt(n.y), std::max(clampInt(n.w), 0), std::max(clampInt(n.h), 0));
}

// Resamples src so that a pixel measures resolutionUm. Returns 0 on success, -1 for a pixel size
// that is not positive or an output image that could not be made, and -2 when the scaled size is
// below one pixel or beyond int. dst is assigned at the very end, so a failure leaves it unchanged
// and it may be the same object as src.
int ImageProcess::scaleToRes(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst,
                             int resolutionUm)
{
    const double um = src.attrib().pixelUm;
    if (um <= 0 || resolutionUm <= 0)
        return -1;
    // From 50 um to 100 um the factor is 0.5, and a width of 3001 becomes 1500 because the
    // fraction is cut off.
    const double factor = um / resolutionUm;
    const double w = std::trunc(src.w() * factor);
    const double h = std::trunc(src.h() * factor);
    if (w < 1 || h < 1 || w > INT_MAX || h > INT_MAX)
        return -2;
    imgt::ImageT2<unsigned short> out(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                      imgt::InitValue<unsigned short>(0, true));
    if (out.isEmpty())
        return -1;
    const cv::Mat s = imgt::cv::viewHeader(src, CV_16UC1);
    // d is a header over the pixels of out. Its size and type already match the result, so
    // cv::resize writes straight into out instead of allocating a new buffer.
    cv::Mat d = imgt::cv::viewHeader(out, CV_16UC1);
    cv::resize(s, d, d.size(), 0, 0, cv::INTER_LINEAR);
    out.attrib().pixelUm = resolutionUm;
    dst = out;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Panoramic search

int ImageProcess::determineScurveLut(const imgt::ImageT2<unsigned short>& image, const imgt::Rect& roi,
                                     const ScurveConf& conf, const Scurve& curve, imgt::LutT<unsigned short>& lut,
                                     int& shift)
{
    VLOG(LS_TRACE, "scurve roi: %s, image: %s.", roi.toStr().c_str(), image.toStr().c_str());
    // t refers to the table inside lut, so filling t fills the caller's lut.
    std::vector<unsigned short>& t = lut.table();
    const std::size_t n = curve.points.size();
    // The configured points are on a 12-bit scale. Mode 1 widens x alone, as the straight segments
    // give 12-bit outputs directly; the spline takes both axes on the 16-bit scale. The point
    // (2006, 1924) becomes (32111, 1924) in mode 1 and (32111, 30799) for the spline. Both loops
    // start at 1, so point 0 is (0, 0) whatever the configuration says.
    if (curve.mode == 1) {
        std::vector<unsigned short> xs(n, 0);
        std::vector<unsigned short> ys(n, 0);
        for (std::size_t i = 1; i < n; ++i) {
            xs[i] = static_cast<unsigned short>(toU16(static_cast<double>(curve.points[i].x) * 16 + 15));
            ys[i] = static_cast<unsigned short>(toU16(curve.points[i].y));
        }
        piecewiseTable(xs, ys, t);
    } else {
        std::vector<float> xs(n, 0.0f);
        std::vector<float> ys(n, 0.0f);
        for (std::size_t i = 1; i < n; ++i) {
            xs[i] = static_cast<float>(curve.points[i].x * 16 + 15);
            ys[i] = static_cast<float>(curve.points[i].y * 16 + 15);
        }
        splineTable(xs.data(), ys.data(), static_cast<int>(n), t);
    }

    // Checked before the histogram so that the message names the search's own region.
    if (!image.box().contains(roi))
        IMGT_RAISE("Img1: %s does not contain roi1: %s.", image.toStr().c_str(), roi.toStr().c_str());
    imgt::HistogramT<unsigned short> hist;
    hist.make(image, roi);
    const imgt::MinMax<unsigned short> in = hist.findMinMax(curve.inputPerCent, curve.inputPerCent);
    VLOG(LS_TRACE, "hist.findMinMax(): percent: %f, imgLow: %d, imgHigh: %d.", curve.inputPerCent, in.min, in.max);

    // The first guess puts the region's low level near the wanted output: an outputPerCent of 0.3
    // gives a target of 1228 on the 12-bit scale.
    shift = initialShift(t, in.min, static_cast<int>(curve.outputPerCent * 4095));
    VLOG(LS_TRACE, "s-curve initial lutshift: %d. Image min %d @%.1f%% (max %d @%.1f%%).", shift, in.min,
         curve.inputPerCent * 100, in.max, curve.inputPerCent * 100);

    // Each pass maps the region through the shifted table and measures the result. The histogram of
    // the mapped region is the region's own histogram moved bin by bin through the table: the same
    // counts as mapping every pixel, in 65536 steps whatever the region's size.
    const std::vector<std::uint64_t>& src = hist.bins();
    imgt::HistogramT<unsigned short> mapped;
    // The bins must reach 4095 even if the table stays lower, because shifted returns that value
    // for indexes outside the table. A table with larger values widens them further, so no count
    // can land beyond the end.
    const unsigned short top = std::max<unsigned short>(*std::max_element(t.begin(), t.end()), 4095);
    std::vector<ScurveLut> snapshots;
    int it = 0;
    bool tooDark = true;
    bool tooBright = true;
    imgt::MinMax<unsigned short> out{};
    while (tooDark || tooBright) {
        std::vector<std::uint64_t>& bins = mapped.bins();
        // The counts are cleared for each pass, as they are added up from the source histogram
        // again with the new shift.
        bins.assign(static_cast<std::size_t>(top) + 1, 0);
        for (std::size_t v = 0; v < src.size(); ++v)
            if (src[v])
                bins[shifted(t.data(), static_cast<long long>(v) + shift, 4095)] += src[v];
        // The bins were filled directly, so the total has to be set as well. Mapping moves counts
        // between bins and loses none, hence the region's own total still holds.
        mapped.total(hist.total());
        out = mapped.findMinMax(conf.clipLow, conf.clipHigh);
        if (conf.doSaveLuts)
            snapshots.emplace_back(lut, shift, out.min, out.max);

        // A larger shift reads further up the table and brightens a rising curve. Both flags can
        // be set in the same pass, when the levels lie too far apart, and the shift then changes
        // by lutShiftRight - lutShiftLeft. When neither is set the shift stays, so it matches the
        // levels just measured.
        tooDark = out.min < conf.clipLowMin || out.max < conf.clipHighMin;
        if (tooDark)
            shift += conf.lutShiftRight;
        tooBright = out.min > conf.clipLowMax || out.max > conf.clipHighMax;
        if (tooBright)
            shift -= conf.lutShiftLeft;
        VLOG(LS_TRACE,
             "[%d]: s-curve lutshift: %d => Too L/R: %d/%d, Image: min %d (%.3f%%), max %d (%.3f%%). Iterate image "
             "roi: %s.",
             it, shift, tooDark, tooBright, out.min, conf.clipLow * 100, out.max, conf.clipHigh * 100,
             roi.toStr().c_str());
        // The counter is tested before it is raised, so with a limit of 10 the loop breaks in the
        // pass where it is 11, which is the twelfth.
        if (it > conf.maxIterCount) {
            VLOG(LS_WARN, "Cannot make perfect image, iteration limit (%d) reached.", conf.maxIterCount);
            break;
        }
        ++it;
    }
    // A normal end has already raised the counter after the last pass, so the retries are it - 1;
    // after the break it has not been raised and counts as it stands.
    if (!tooDark && !tooBright)
        VLOG(LS_TRACE, "Success, retries needed: %d. imgLow: %d, imgHigh: %d.",
             it > conf.maxIterCount ? it : it - 1, out.min, out.max);
    VLOG(LS_TRACE, "Final s-curve lutshift: %d => Image: min %d (%.3f%%), max %d (%.3f%%). Iterate image roi: %s.",
         shift, out.min, conf.clipLow * 100, out.max, conf.clipHigh * 100, roi.toStr().c_str());
    // The shift is worked into the table itself, so the caller applies it to raw pixels and must
    // not add shift again. The value still goes back through the reference.
    lut.assignShiftedToLeft(lut, shift, kLutSize);
    return 0;
}

long ImageProcess::applyScurvePanV1()
{
    if (!info || !m_image)
        return -1;
    const ImageInfo& r = *info;
    const bool calibrated = r.isCalibrated();
    // A calibrated record is measured over its first centre region, or lutRoi if it has none, and
    // the curve is then applied to the whole of lutRoi. Other records are measured inside their
    // borders and changed over the whole image.
    const imgt::Rect centre = r.centerRois.empty() ? lutRoi : r.centerRois.front();
    const imgt::Rect roi = calibrated ? centre : getScurveRoiZ3(&r);

    Scurve curve;
    GetSCurve(DEV_SENSOR_ZYREX2, r.program, curveIdx, r.m_UseAutofokus > 0, curve);
    VLOG(LS_INFO, "scurve in use: %s.", curve.toStr().c_str());
    imgt::ImageT2<unsigned short> view = workingView(0);
    const ScurveConf conf = getScurveConf(getSectionName(r.program));
    VLOG(LS_INFO, "scurve conf: %s.", conf.toStr().c_str());

    imgt::LutT<unsigned short> table;
    // The shift is stored in the member lutShift, though the table already includes it. A region
    // outside the image raises an exception here, before any pixel is changed.
    determineScurveLut(view, roi, conf, curve, table, lutShift);
    const imgt::Rect area = calibrated ? lutRoi : view.box();
    table.applyTo(view, area);
    VLOG(LS_INFO, "Applyed s-curve, Tgt area: %s.", area.toStr().c_str());
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Cephalometric search

void ImageProcess::defineSCurve(bool isCeph)
{
    // Leaves its results in the members lut and lutShift, without combining them, and updates the
    // exposure figures of the record. It changes no image pixel: the search works on a copy, and
    // applyScurveCephV1 does the mapping afterwards.
    if (!info || !m_image)
        return;
    ImageInfo& r = *info;
    const bool calibrated = r.isCalibrated();
    lut.assign(kLutSize, 0);
    const EDevSensor kind = isCeph ? DEV_SENSOR_ZYREX2_CEPH : DEV_SENSOR_ZYREX2;
    // Starting values for when no curve is configured: f is a fraction, so 0.1 is the 10% level,
    // and 1228 is 30% of 4095.
    double f = 0.1;
    int target = 1228;
    float xs[kMaxPoints] = {};
    float ys[kMaxPoints] = {};
    int n = kMaxPoints;
    char name[60] = {};
    bool haveCurve = false;
    if (curveIdx >= 0) {
        const int idx = r.m_UseAutofokus != 0 ? 0 : curveIdx;
        double outputPerCent = 0;
        if (GetSCurve(kind, r.program, idx, xs, ys, &n, &outputPerCent, &f, name) == 1) {
            haveCurve = true;
            target = static_cast<int>(outputPerCent * 4095);
        }
    }

    // Without calibration the record's region is replaced by the border rectangle for the search,
    // and set back to the full calibrated size at the end.
    if (!calibrated) {
        const RoiNumbers b = borderRoi(r, !isCeph, LS_INFO);
        r.start_point.x = b.x;
        r.start_point.y = b.y;
        r.roi_size.cx = clampInt(b.w);
        r.roi_size.cy = clampInt(b.h);
    }
    VLOG(LS_INFO, "Define s-curve parameters roi: x: %li, y: %li, wSrc: %d, h: %d.",
         static_cast<long>(r.start_point.x), static_cast<long>(r.start_point.y), r.roi_size.cx, r.roi_size.cy);

    const SIZE size{imgW(), imgH()};
    const POINT start = r.start_point;
    const SIZE roiSize = r.roi_size;
    const unsigned short* source = useLog ? m_image : logImage();
    unsigned short low = 0;
    unsigned short high = 0;
    // low is taken at the fraction f and high at 0.000001, which is the 0.0001% printed in the
    // log.
    IpGetMinMaxByPctROI16(source, size, start, roiSize, f, 0.000001, &low, &high, 0);
    int segs[3] = {0, 0, 0};
    const bool segmentsOk = !isCeph && IpSegmentHistROI(source, size, start, roiSize, 3, 0.001, 0.1, segs) != 0;
    VLOG(LS_INFO, "Define s-curve parameters roi attr: min %d (%.3f%%), max %d (%.4f%%).", low, f * 100, high, 0.0001);
    if (segmentsOk && segs[1] + segs[0] > 0) {
        // The split of the histogram segments moves the percentile for the low level, which is
        // then measured again. Segments {300, 100, 0} give 2 * sqrt(100 / 400) = 1 and leave f at
        // 0.1; {100, 100, 700} give 2 * sqrt(800 / 200) = 4 and raise it to 0.4. The test above
        // keeps the divisor positive.
        f = 2 * std::sqrt(static_cast<double>(segs[1] + segs[2]) / (segs[1] + segs[0])) * f;
        IpGetMinMaxByPctROI16(source, size, start, roiSize, f, 0.000001, &low, &high, 0);
        VLOG(LS_INFO, "segmentsOk => min %d (%.3f%%), max %d (%.3f%%). Segments: {%d, %d, %d}", low, f * 100, high,
             0.0001, segs[0], segs[1], segs[2]);
    }

    if (!haveCurve) {
        static const float dx[] = {0, 2006, 2088, 4095};
        static const float dy[] = {0, 1924, 2170, 4095};
        n = 4;
        std::copy(dx, dx + n, xs);
        std::copy(dy, dy + n, ys);
        if (useLog)
            VLOG(LS_INFO, "Using Default S-Curve");
    } else if (useLog) {
        VLOG(LS_INFO, "Using %s S-Curve", utils::makePrintableStr(name).c_str());
    }
    // The count came back from the configuration lookup, so it is held to the size of the arrays
    // before it is used as a length.
    n = std::min(std::max(n, 0), kMaxPoints);
    VLOG(LS_INFO, "scurve 12bit points: %s.", getSCurvePointsStr(xs, ys, n));

    // The spline keeps the configured first point; the straight segments start at (0, 0).
    std::vector<float> fx(xs, xs + n);
    // Two sets of points are prepared: fx and fy on the 16-bit scale for the spline, ix and iy
    // with 12-bit outputs for the straight segments.
    std::vector<float> fy(ys, ys + n);
    std::vector<unsigned short> ix(static_cast<std::size_t>(n), 0);
    std::vector<unsigned short> iy(static_cast<std::size_t>(n), 0);
    for (std::size_t i = 1; i < static_cast<std::size_t>(n); ++i) {
        fx[i] = fx[i] * 16 + 15;
        fy[i] = fy[i] * 16 + 15;
        ix[i] = static_cast<unsigned short>(toU16(static_cast<double>(xs[i]) * 16 + 15));
        iy[i] = static_cast<unsigned short>(toU16(ys[i]));
    }
    const std::string section = getScurveSection(kind, r.program, curveIdx);
    if (VexilIni::getItem(section.c_str(), ini::scurve::CURVE_MODE) == 1)
        piecewiseTable(ix, iy, lut);
    else
        splineTable(fx.data(), fy.data(), n, lut);

    // Dividing by 16 brings the 16-bit low level to the 12-bit scale that invLogLut expects.
    r.m_logLUTX = low / 16;
    // A negative sensitivity means not set. The computed value is stored in the record, so later
    // calls reuse it.
    if (r.m_sensitivity < 0) {
        const double b = r.m_binning;
        // The constants scale with the pixel area: type 1 gives 427 at binning 4, and type 3 gives
        // 788 at binning 3. b is a double, so the division by 16 or 9 keeps its fraction.
        switch (r.m_Zyrex2CamType) {
        case 1: r.m_sensitivity = b * b * 427 / 16; break;
        case 2: r.m_sensitivity = b * b * 788 / 16; break;
        case 3: r.m_sensitivity = b * b * 788 / 9; break;
        default: r.m_sensitivity = b * b * 177 / 16; break;
        }
    }
    r.m_D = invLogLut(static_cast<unsigned short>(std::min(std::max(r.m_logLUTX, 0), 65535))) * r.m_div /
            r.m_sensitivity;
    if (const unsigned short* log12 = logTable(false)) {
        // Puts m_D on a logarithmic scale of 0 to 1000. For m_D = 2 the index is 2000, the table
        // holds 2334 and the result is 569. Values of 0 or less, or too large for the table, give
        // 1000.
        r.m_EQN = r.m_D > 0 && r.m_D * 1000 < kLutSize ? log12[static_cast<int>(r.m_D * 1000)] * 1000 / 4095 : 1000;
    } else {
        VLOG(LS_FATAL, "Out Of Memory Error");
    }

    lutShift = initialShift(lut, low, target);
    VLOG(LS_INFO, "s-curve initial lutshift: %d. Image min %d (%.3f%%), max %d (%.3f%%).", lutShift, low, f * 100,
         high, 0.0001);

    imgt::Rect roi;
    if (!recordRoi(roi)) {
        VLOG(LS_ERR, "S-curve roi x: %li, y: %li, w: %d, h: %d outside the image %d x %d.",
             static_cast<long>(r.start_point.x), static_cast<long>(r.start_point.y), r.roi_size.cx, r.roi_size.cy,
             size.cx, size.cy);
        return;
    }
    std::vector<unsigned short> work;
    try {
        // The buffer has the size of the full image, so the region keeps the same coordinates and
        // row length as in m_image.
        work.assign(static_cast<std::size_t>(size.cx) * static_cast<std::size_t>(size.cy), 0);
    } catch (const std::bad_alloc&) {
        VLOG(LS_FATAL, "Alloc failed.");
        return;
    }
    // DOWN is recorded when the shift is raised and UP when it is lowered.
    enum Dir { NONE, DOWN, UP };
    int it = 0;
    bool tooDark = true;
    bool tooBright = true;
    double h = 0.000001;
    Dir d = NONE;
    int streak = 0;
    // Counts how often the direction has reversed in succession, a sign that the search swings
    // around its goal. DOWN, UP, DOWN gives 0, 1, 2; a repeated direction sets it back to 0.
    auto move = [&](Dir to) {
        streak = d == (to == DOWN ? UP : DOWN) ? streak + 1 : 0;
        d = to;
    };
    while (tooDark || tooBright) {
        for (int y = roi.y(); y < roi.y() + roi.h(); ++y) {
            const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(size.cx);
            // Each pass maps the untouched pixels of m_image again, so the shifts of earlier
            // passes do not add up in work.
            const unsigned short* s = m_image + o;
            unsigned short* w = work.data() + o;
            for (int x = roi.x(); x < roi.x() + roi.w(); ++x)
                w[x] = shifted(lut.data(), static_cast<long long>(s[x]) + lutShift, 0);
        }
        if (r.m_HovlandMode < 1) {
            f = 0.01;
            IpGetMinMaxByPctROI16(work.data(), size, start, roiSize, 0.01, 0.01, &low, &high, 0);
            tooDark = low < 16;
            if (tooDark) {
                lutShift += 640;
                move(DOWN);
            }
            h = 0.01;
            if (isCeph) {
                tooBright = high > 4080;
                if (tooBright) {
                    lutShift -= 640;
                    move(UP);
                }
            }
        } else {
            VLOG(LS_INFO, "s-curve: hovlandmode.");
            f = 0.3;
            IpGetMinMaxByPctROI16(work.data(), size, start, roiSize, 0.3, 0.3, &low, &high, 0);
            // In this mode the 30% levels should lie at 500 to 1000 and 3000 to 3500. If they are
            // too far apart both corrections apply: low 400 with high 3600 gives 640 - 1280, a net
            // change of -640.
            tooDark = low < 500 || high < 3000;
            if (tooDark) {
                lutShift += 640;
                move(DOWN);
            }
            tooBright = high > 3500 || low > 1000;
            if (tooBright) {
                lutShift -= 1280;
                move(UP);
            }
            h = 0.3;
            if (high < 3500 && low > 500) {
                VLOG(LS_INFO,
                     "s-curve lutshift OK after adjust: %d. Image: min %d (%.3f%%), max %d (%.3f%%). Iterate image "
                     "roi: x: %li, y: %li wSrc: %d, h: %d.",
                     lutShift, low, 30.0, high, 30.0, static_cast<long>(start.x), static_cast<long>(start.y),
                     roiSize.cx, roiSize.cy);
                break;
            }
        }
        VLOG(LS_INFO,
             "s-curve lutshift after adjust: %d. Image: min %d (%.3f%%), max %d (%.3f%%). Iterate image roi: x: %li, "
             "y: %li wSrc: %d, h: %d.",
             lutShift, low, f * 100, high, h * 100, static_cast<long>(start.x), static_cast<long>(start.y), roiSize.cx,
             roiSize.cy);
        if (isCeph && (tooDark || tooBright || streak > 0)) {
            // When shifting cannot settle both ends, the inner points move 160 towards the line y
            // = x, ten steps on the 12-bit scale, which flattens the curve. The default point
            // (32111, 30799) goes to 30959. The first and last points stay, and the moves add up
            // over the passes.
            VLOG(LS_TRACE, "Trying to fit both ends of histogram, fine tuning S-Curve... (ceph only)");
            for (int i = 1; i + 1 < n; ++i)
                fy[static_cast<std::size_t>(i)] += fy[static_cast<std::size_t>(i)] >= fx[static_cast<std::size_t>(i)]
                                                       ? -160.0f
                                                       : 160.0f;
            splineTable(fx.data(), fy.data(), n, lut);
        }
        // The counter starts at 0, so the search stops after 22 passes at the latest.
        if (it == 21) {
            VLOG(LS_WARN, "Cannot make perfect image.");
            break;
        }
        ++it;
    }
    VLOG(LS_INFO, "s-curve parameters fitted: min %d (%.3f%%), max %d (%.4f%%), lutshift %d.", low, f * 100, high,
         h * 100, lutShift);
    // The border region served the search alone; with the full size restored, the caller applies
    // the curve to the whole image.
    if (!calibrated) {
        r.start_point = POINT{0, 0};
        r.roi_size = SIZE{r.cal_width, r.cal_height};
    }
}

long ImageProcess::applyScurveCephV1()
{
    if (!info || !m_image)
        return -1;
    ImageInfo& r = *info;
    const bool calibrated = r.isCalibrated();
    // recordRoi and defineSCurve read the region from the record, so it has to be stored there and
    // not passed along.
    auto setRoi = [&r](const imgt::Rect& x) {
        r.start_point = POINT{x.x(), x.y()};
        r.roi_size = SIZE{x.w(), x.h()};
    };
    // The region is set twice for a calibrated record: the centre region for the search, then
    // lutRoi for applying the curve.
    if (calibrated)
        setRoi(r.centerRois.empty() ? lutRoi : r.centerRois.front());
    defineSCurve(r.program == 110);
    if (calibrated)
        setRoi(lutRoi);

    imgt::Rect roi;
    // defineSCurve returns nothing, so its outcome is checked here. The length test matters
    // because shifted guards against kLutSize and not against the real size of lut.
    if (!recordRoi(roi) || lut.size() != static_cast<std::size_t>(kLutSize)) {
        VLOG(LS_ERR, "S-curve not applied: roi x: %li, y: %li, w: %d, h: %d outside the image %d x %d.",
             static_cast<long>(r.start_point.x), static_cast<long>(r.start_point.y), r.roi_size.cx, r.roi_size.cy,
             imgW(), imgH());
        return -1;
    }
    const std::size_t stride = static_cast<std::size_t>(imgW());
    for (int y = roi.y(); y < roi.y() + roi.h(); ++y) {
        unsigned short* p = m_image + static_cast<std::size_t>(y) * stride;
        // The pixels are replaced in place. Unlike the panoramic table, lut does not contain the
        // shift, so it is added for each pixel; an index below 0 gives 0 and one past the end
        // 4095.
        for (int x = roi.x(); x < roi.x() + roi.w(); ++x)
            p[x] = shifted(lut.data(), static_cast<long long>(p[x]) + lutShift, 0);
    }
    VLOG(LS_INFO, "s-curve applied to img: x: %li, y: %li, wSrc: %d, h: %d.", static_cast<long>(r.start_point.x),
         static_cast<long>(r.start_point.y), r.roi_size.cx, r.roi_size.cy);
    return 0;
}

} // namespace vexil
