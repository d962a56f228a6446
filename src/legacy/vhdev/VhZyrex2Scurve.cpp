// S-curves of the line-sensor devices: the V1 tables moved along the input axis until the image's dark
// end lands on the target level, the DICE2 variant, the regions their statistics come from, the inverse
// log table and the vertical alignment of the compact unit's pre-calibrated image.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "imgt/filter/threshold.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "legacy/vhdev/VhZyrex2Internal.h"
#include "legacy/vhdev/VhZyrex2Scurve.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"

namespace vexil {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;

// High fraction handed over when a region's levels are measured; for a region of ten million
// values it amounts to ten of them.
constexpr double kHighClip = 0.000001;
// Capacity of the stack arrays in readScurve; a returned point count above it is refused.
constexpr int kMaxPoints = 20;

// For these programs the caller's column limits replace the left and right borders found in the
// image.
bool isSpecialPanRoiProgram(int program)
{
    return program == 5400 || program == 6311 || program == 6411 || program == 6511 || program == 6611;
}

// Shrinks a side longer than five margins by one margin at each end.
void applyMargin(int m, int& pos, int& len)
{
    // With a margin of 100 a length of 600 becomes 400, starting 100 later, while 500 stays as it
    // is. More than three margins remain after a cut, so the region cannot become empty.
    if (len > 5 * m) {
        len -= 2 * m;
        pos += m;
    }
}

POINT point(int x, int y) { return POINT{x, y}; }

} // namespace

namespace zyrex2 {

// A negative index skips the lookup. A failed lookup or a point count outside 2 to 20 also ends in
// the built-in curve, which keeps the struct's default target and low clip.
ScurvePoints readScurve(EDevSensor sensor, int program, int curveIndex)
{
    ScurvePoints c;
    if (curveIndex >= 0) {
        // Goes in as the capacity of xs and ys and is read back as the number of points.
        int count = kMaxPoints;
        double outPct = 0;
        double inPct = 0;
        char name[64] = {0};
        float xs[kMaxPoints] = {};
        float ys[kMaxPoints] = {};
        if (GetSCurve(sensor, program, curveIndex, xs, ys, &count, &outPct, &inPct, name) == 1 && count >= 2 &&
            count <= kMaxPoints) {
            c.read = true;
            c.x.assign(xs, xs + count);
            c.y.assign(ys, ys + count);
            // outPct is a fraction of the 12-bit scale and the product is truncated: 0.3 gives
            // 1228.5 and so 1228, the same as the struct's default target.
            c.target = static_cast<int>(4095 * outPct);
            c.lowClip = inPct;
            c.name = name;
            return c;
        }
    }
    // Both built-in curves keep the ends in place and are steep in the middle: 82 input steps from
    // 2006 to 2088 cover 205 output steps for the ceph sensor and 246 for the other.
    c.x = {0, 2006, 2088, 4095};
    c.y = sensor == DEV_SENSOR_ZYREX2_CEPH ? std::vector<float>{0, 1924, 2129, 4095}
                                           : std::vector<float>{0, 1924, 2170, 4095};
    return c;
}

bool buildTable(const ScurvePoints& c, std::vector<unsigned short>& lut)
{
    std::vector<float> x(c.x);
    std::vector<float> y(c.y);
    // The first point is left out so that a curve starting at 0 still starts at table index 0,
    // while 4095 becomes 65535, the last index. In between, 2006 becomes 32111.
    for (std::size_t i = 1; i < x.size(); ++i) {
        x[i] = x[i] * 16 + 15;
        y[i] = y[i] * 16 + 15;
    }
    lut.assign(65536, 0);
    const short rc = IpCalcSplineLut16to12(lut.data(), static_cast<int>(x.size()), x.data(), y.data());
    if (rc != 0)
        VLOG(LS_ERR, "S-curve table failed, err: %d.", rc);
    return rc == 0;
}

// Walks one entry at a time from min. If lut[v] were v / 16, min 8000 (level 500) and target 1228
// would give 11648, as lut[19648] is the first entry to reach 1228; min 32000 (level 2000) would
// give -12337.
int searchShift(const std::vector<unsigned short>& lut, int min, int target)
{
    const int n = static_cast<int>(lut.size());
    if (n == 0 || min < 0 || min >= n)
        return 0;
    const int v = lut[static_cast<std::size_t>(min)];
    int k = 0;
    if (v < target) {
        // When no entry reaches the target, k ends one past the table, and shiftedTable then gives
        // 4095 at min. The downward search ends at -(min + 1) in the same way, which gives 0
        // there.
        while (min + k < n && lut[static_cast<std::size_t>(min + k)] < target)
            ++k;
        return k;
    }
    if (v > target) {
        while (min - k >= 0 && lut[static_cast<std::size_t>(min - k)] > target)
            ++k;
        return -k;
    }
    return 0;
}

// lut must hold 65536 entries, since each index from 0 to 65535 is read directly. With shift 640
// the inputs from 64896 upwards fall beyond the table and get 4095, whatever the curve's own last
// entry is.
std::vector<unsigned short> shiftedTable(const std::vector<unsigned short>& lut, int shift)
{
    std::vector<unsigned short> t(65536);
    for (int v = 0; v < 65536; ++v) {
        const int i = v + shift;
        t[static_cast<std::size_t>(v)] = i > 65535 ? 4095 : i < 0 ? 0 : lut[static_cast<std::size_t>(i)];
    }
    return t;
}

void countValues(const unsigned short* px, std::size_t stride, std::size_t w, std::size_t h, std::uint64_t* bins)
{
    // The bins are cleared first, so counts from an earlier call do not add up. The caller
    // provides room for 65536 of them, and stride counts values, not bytes.
    std::fill_n(bins, 65536, 0);
    for (std::size_t y = 0; y < h; ++y) {
        const unsigned short* row = px + y * stride;
        for (std::size_t x = 0; x < w; ++x)
            ++bins[row[x]];
    }
}

short regionLevels(const unsigned short* px, SIZE size, POINT start, SIZE roi, double lowFraction,
                   double highFraction, std::uint64_t* bins, unsigned short& min, unsigned short& max)
{
    // The far edge is tested by subtraction, so start plus roi is never formed and cannot
    // overflow. In an image 1000 wide, a region 200 wide may start at column 800 at the latest.
    if (!px || !bins || size.cx <= 0 || size.cy <= 0 || roi.cx <= 0 || roi.cy <= 0 || start.x < 0 || start.y < 0 ||
        start.x > size.cx - roi.cx || start.y > size.cy - roi.cy)
        return EINVAL;
    // NaN and fractions above 1 are refused. Negative ones pass here and are raised to 0 in the
    // findMinMax call.
    const auto usable = [](double f) { return !std::isnan(f) && f <= 1.0; };
    if (!usable(lowFraction) || !usable(highFraction))
        return EINVAL;
    const std::size_t stride = static_cast<std::size_t>(size.cx);
    countValues(px + static_cast<std::size_t>(start.y) * stride + static_cast<std::size_t>(start.x), stride,
                static_cast<std::size_t>(roi.cx), static_cast<std::size_t>(roi.cy), bins);
    try {
        imgt::HistogramT<unsigned short> hist;
        // The histogram gets its own copy of the counts, so bins stays as counted for the caller's
        // later mapCounts calls. Making that copy can run out of memory, which is what ENOMEM
        // reports; bins is already filled by then.
        hist.bins().assign(bins, bins + 65536);
        hist.total(static_cast<std::uint64_t>(roi.cx) * static_cast<std::uint64_t>(roi.cy));
        return hist.findMinMax(std::max(lowFraction, 0.0), std::max(highFraction, 0.0), min, max) == 0 ? 0 : EINVAL;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// Input values that share a table entry add their counts in one bin. The work is 65536 steps
// whatever the size of the region, and total equals the number of values counted, because mapping
// moves values but drops none.
void mapCounts(const std::vector<unsigned short>& table, const std::uint64_t* counts, std::vector<std::uint64_t>& bins,
               std::uint64_t& total)
{
    bins.assign(65536, 0);
    total = 0;
    for (std::size_t v = 0; v < 65536; ++v) {
        bins[table[v]] += counts[v];
        total += counts[v];
    }
}

// The index is clamped instead of the result, so inputs shifted past an end take the curve's own
// first or last entry, where shiftedTable would write 0 or 4095. The shifted table is built once,
// leaving one lookup per pixel.
void mapClamped(const std::vector<unsigned short>& lut, int shift, unsigned short* px, std::size_t n)
{
    std::vector<unsigned short> t(65536);
    for (int v = 0; v < 65536; ++v)
        t[static_cast<std::size_t>(v)] = lut[static_cast<std::size_t>(std::clamp(v + shift, 0, 65535))];
    const unsigned short* tab = t.data();
    for (std::size_t i = 0; i < n; ++i)
        px[i] = tab[px[i]];
}

} // namespace zyrex2

// ---------------------------------------------------------------------------------------------------------
// Regions

imgt::Rect CVhZyrex2::getScurveRoiZyrex3pan(const imgt::Size& imgSize, int height, int from, int to, int xL, int xR,
                                            int limitTopBottom, int program)
{
    (void)height;
    // Without a raw image the limits stay 0, and the sizes computed below come out as 1 x 1 unless
    // the program brings its own columns.
    int L = 0, R = 0, T = 0, B = 0;
    if (m_pRawImage)
        find50percentBorders(m_pRawImage, imgSize.w, from, to, &L, &R, &T, &B, limitTopBottom);
    VLOG(LS_TRACE, "Going to define s-curve roi: imgW: %d, from: %d, to: %d, left: %d, right: %d, top: %d, bottom: %d.",
         imgSize.w, from, to, L, R, T, B);
    // Only the columns are replaced; top and bottom still come from the border search.
    if (isSpecialPanRoiProgram(program)) {
        L = xL;
        R = xR;
        VLOG(LS_INFO, "prog: %d: special s-curve roi. xL: %d, xR: %d.", program, xL, xR);
    }
    // The margin is 100 pixels unbinned and 50 at binning 2. The lower bound of 1 keeps a binning
    // of 0 from dividing by zero.
    const int m = 100 / std::max(m_binning, 1);
    // Borders are inclusive, hence the + 1: left 100 and right 899 make 800 columns, which a
    // margin of 100 turns into 600 columns starting at 200.
    int w = R + 1 - L;
    int h = B + 1 - T;
    applyMargin(m, L, w);
    applyMargin(m, T, h);
    return imgt::Rect(L, T, w, h);
}

imgt::Rect CVhZyrex2::getScurveRoiZyrex3panPartial(const unsigned short* buffer, const imgt::Size& imgSize,
                                                   const imgt::Size& defSize, const imgt::PointT<int>& defPos,
                                                   int from, int to, int program) const
{
    int L = 0, R = 0, T = 0, B = 0;
    // No buffer or no borders found means the caller's default region, returned without a margin.
    // The cast is needed because the search takes a non-const pointer.
    if (!buffer || !find50percentBorders(const_cast<unsigned short*>(buffer), imgSize.w, from, to, &L, &R, &T, &B, 0))
        return imgt::Rect(defPos, defSize);
    const int bin = std::max(m_binning, 1);
    int x = L, y = T, w = R + 1 - L, h = B + 1 - T;
    // Here the rows found are limited to a fixed band of 2040 unbinned rows that starts at 1960 or
    // 80, depending on m_jaw_upperLower[0]. At binning 2 and value 0 the band is rows 980 to 1999,
    // so y 900 with h 600 becomes y 980 with h 520.
    if (program >= 7000 && m_image_size[0] == 0) {
        int b0 = -1;
        if (m_jaw_upperLower[0] == 0)
            b0 = 1960 / bin;
        else if (m_jaw_upperLower[0] == 1)
            b0 = 80 / bin;
        else
            VLOG(LS_ERR, "unexpected arg: m_jaw_upperLower: %d.", m_jaw_upperLower[0]);
        const int band = 2040 / bin;
        // b0 is still -1 after an unexpected value, and the rows found are then kept.
        if (b0 > 0 && band > 0) {
            const int start = std::max(b0, y);
            const int end = std::min(b0 + band, y + h);
            // The band replaces the rows only if the overlap is more than 160 unbinned rows. A
            // smaller or negative overlap leaves y and h as found.
            if (end - start > 160 / bin) {
                VLOG(LS_INFO, "Fixed y/h: %d/%d -> %d/%d.", y, h, start, end - start);
                y = start;
                h = end - start;
            } else {
                VLOG(LS_WARN, "Failed to determine proper y/h. find50():%d/%d, def:%d/%d, common:%d/%d.", y, h, b0,
                     band, start, end - start);
            }
        }
    }
    const int m = 100 / bin;
    applyMargin(m, x, w);
    applyMargin(m, y, h);
    return imgt::Rect(x, y, w, h);
}

imgt::Rect CVhZyrex2::getScurveRoiZyrex3ceph(const imgt::Size& imgSize, int height, const imgt::Size& roiSize,
                                             const imgt::PointT<int>& roiPos)
{
    // Only the left border of the search is used: the region runs from there to roiSize.w over the
    // full height. With the logarithm off, or without borders, the caller's region is returned.
    if (m_useLogarithm && m_pRawImage) {
        int L = 0, R = 0, T = 0, B = 0;
        // The search covers the last m_col_counter columns of the raw width: with 3000 columns and
        // a counter of 2400 it starts at 600.
        const int from = static_cast<int>(m_raw_width - m_col_counter);
        if (find50percentBorders(m_pRawImage, imgSize.w, from, m_raw_width - 1, &L, &R, &T, &B, 0))
            return imgt::Rect(L, 0, roiSize.w - L, height);
    }
    return imgt::Rect(roiPos, roiSize);
}

// ---------------------------------------------------------------------------------------------------------
// V1 curves

void CVhZyrex2::applyScurveV1pan(const imgt::Size& imgSize, int height, int from, int to, int xL, int xR,
                                 int limitTopBottom, int program, const imgt::Rect& goodRoi)
{
    if (!m_pRawImage || imgSize.w < 1 || imgSize.h < 1) {
        VLOG(LS_ERR, "No image for the s-curve: %d x %d.", imgSize.w, imgSize.h);
        return;
    }
    // An isZyrex4 device brings its region from the caller; for the others it is searched in the
    // raw image.
    const imgt::Rect roi = isZyrex4()
                               ? goodRoi
                               : getScurveRoiZyrex3pan(imgSize, height, from, to, xL, xR, limitTopBottom, program);
    VLOG(LS_INFO, "Define s-curve roi: %s.", roi.toStr().c_str());
    const char* section = getSectionName(program);
    const ScurveConf conf = getScurveConf(section);
    VLOG(LS_INFO, "scurve config: %s.", conf.toStr().c_str());
    Scurve scurve;
    try {
        GetSCurve(DEV_SENSOR_ZYREX2, program, m_nSCurve, m_autofocus != 0, scurve);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "No s-curve: %s.", e.what());
        return;
    }
    VLOG(LS_INFO, "scurve in use: %s.", scurve.toStr().c_str());
    // With the logarithm off the pixels stay unmapped and m_lutShift is set to -10000 instead of a
    // fitted shift.
    if (!m_useLogarithm) {
        VLOG(LS_INFO, "Not using s-curve (log=off)");
        m_lutShift = -10000;
        return;
    }
    // The image refers to the raw buffer instead of copying it, so applying the table below
    // changes m_pRawImage itself and nothing has to be copied back.
    Image16 image(m_pRawImage, static_cast<unsigned long>(imgSize.w), static_cast<unsigned long>(imgSize.h),
                  imgt::ByReference);
    try {
        imgt::LutT<unsigned short> lut;
        int shift = 0;
        ImageProcess::determineScurveLut(image, roi, conf, scurve, lut, shift);
        // Stored before the table is applied, so the shift is kept even if applying it throws.
        m_lutShift = shift;
        // The area mapped is not the region measured: the table goes over the exposure rectangle
        // or over the whole raw width.
        const imgt::Rect area = isZyrex4() ? m_expInfo.rect : imgt::Rect(0, 0, m_raw_width, height);
        VLOG(LS_INFO, "Applying s-curve, Tgt area: %s.", area.toStr().c_str());
        lut.applyTo(image, area);
        saveTempImageDebug("Pan_scurve", image);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "S-curve not applied: %s.", e.what());
    }
}

void CVhZyrex2::applyScurveV1panPartial(Image16& image, const imgt::Rect& statRoi, const imgt::Rect& tgtRoi,
                                        int program)
{
    const zyrex2::ScurvePoints curve = zyrex2::readScurve(DEV_SENSOR_ZYREX2, program, m_nSCurve);
    // The level measurement below gets a bare pointer and a size without a stride, so the rows
    // must follow each other without gaps and the view must start at the origin.
    if (image.isEmpty() || image.dataRowLength() != static_cast<std::size_t>(image.w()) || image.view().x() != 0 ||
        image.view().y() != 0) {
        VLOG(LS_ERR, "Invalid s-curve image: %d x %d.", image.w(), image.h());
        return;
    }
    const SIZE size{image.w(), image.h()};
    unsigned short min = 0, max = 0;
    const short rc = IpGetMinMaxByPctROI16(image.origin(), size, point(statRoi.x(), statRoi.y()),
                                           SIZE{statRoi.w(), statRoi.h()}, curve.lowClip, kHighClip, &min, &max, 0);
    if (rc != 0) {
        VLOG(LS_ERR, "Invalid s-curve roi: %s, err: %d.", statRoi.toStr().c_str(), rc);
        return;
    }
    VLOG(LS_INFO, "Define s-curve image roi: %s. min %d (%.3f%%), max %d (%.3f%%).", statRoi.toStr().c_str(), min,
         curve.lowClip * 100, max, kHighClip * 100);
    if (curve.read) {
        if (m_useLogarithm)
            VLOG(LS_INFO, "Using scurve: %s.", utils::makePrintableStr(curve.name).c_str());
    } else if (m_useLogarithm) {
        VLOG(LS_NOTE, "Using Default S-Curve");
    }
    VLOG(LS_INFO, "scurve 12bit points: %s.",
         ImageProcess::getSCurvePointsStr(curve.x.data(), curve.y.data(), static_cast<int>(curve.x.size())));
    std::vector<unsigned short> lut;
    if (!zyrex2::buildTable(curve, lut))
        return;
    // Brings the 16-bit level to the 12-bit scale of the log table that invLogLut searches: 19648
    // becomes 1228.
    m_logLUTX = min >> 4;
    // A negative sensitivity means it has not been set yet. It is worked out once per object from
    // camera type and binning and then kept, so a later change of binning does not alter it. Type
    // 1 at binning 2 gives 427 * 4 / 16 = 106.75.
    if (m_sensitivity < 0) {
        const double b = m_binning;
        switch (m_Zyrex2CamType) {
        case 1: m_sensitivity = 427.0 * b * b / 16.0; break;
        case 2: m_sensitivity = 788.0 * b * b / 16.0; break;
        case 3: m_sensitivity = 788.0 * b * b / 9.0; break;
        default: m_sensitivity = 177.0 * b * b / 16.0; break;
        }
    }
    // invLogLut leads from the 12-bit level back to an input value of the log table. A sensitivity
    // of 0 gives 0 here instead of a division by zero.
    m_D = m_sensitivity > 0 ? invLogLut(m_logLUTX) * m_div / m_sensitivity : 0.0;
    const int shift = zyrex2::searchShift(lut, min, curve.target);
    VLOG(LS_INFO, "s-curve initial lutshift: %d. Image min %d (%.3f%%), max %d (%.3f%%).", shift, min,
         curve.lowClip * 100, max, kHighClip * 100);
    m_lutShift = shift;
    VLOG(LS_INFO, "Applying s-curve: lutshift %d, min %d (%.3f%%), max %d (%.3f%%).", shift, min, curve.lowClip * 100,
         max, kHighClip * 100);
    VLOG(LS_INFO, "Apply to roi: %s.", tgtRoi.toStr().c_str());
    imgt::Rect t(tgtRoi);
    // Clipping keeps the table inside the image. If nothing is left the pixels stay unchanged, but
    // m_lutShift, m_logLUTX and m_D already hold the new values.
    t.intersectWith(image.rect());
    if (t.empty())
        return;
    imgt::LutT<unsigned short>(zyrex2::shiftedTable(lut, shift)).applyTo(image, t);
    saveTempImageDebug("PartialCalPan_scurve", image);
}

void CVhZyrex2::applyScurveV1ceph(const imgt::Size& imgSize, const imgt::Size& roiSize, int height, int program,
                                  const imgt::Rect& imgRect)
{
    (void)height;
    zyrex2::ScurvePoints curve = zyrex2::readScurve(DEV_SENSOR_ZYREX2_CEPH, program, m_nSCurve);
    const std::size_t n = static_cast<std::size_t>(std::max(imgSize.w, 0)) * std::max(imgSize.h, 0);
    // n may not exceed the raw buffer, because mapClamped at the end rewrites n values from its
    // start.
    if (!m_pRawImage || n == 0 || n > static_cast<std::size_t>(m_raw_width) * std::max(m_raw_height, 0)) {
        VLOG(LS_ERR, "No image for the s-curve: %d x %d.", imgSize.w, imgSize.h);
        return;
    }
    const unsigned short* stats = m_pRawImage;
    imgt::Rect region;
    if (isZyrex4()) {
        region = imgRect;
    } else if (m_useLogarithm) {
        region = imgt::Rect(0, 0, roiSize.w, roiSize.h);
        int L = 0, R = 0, T = 0, B = 0;
        const int from = static_cast<int>(m_raw_width - m_col_counter);
        if (find50percentBorders(m_pRawImage, imgSize.w, from, m_raw_width - 1, &L, &R, &T, &B, 0)) {
            region = imgt::Rect(L, 0, roiSize.w - L, roiSize.h);
            VLOG(LS_TRACE, "Updated s-curve roi.");
        }
    } else {
        region = imgt::Rect(0, 0, roiSize.w, roiSize.h);
        // The log image is read with the raw image's width and height, so it must hold at least as
        // many values.
        if (m_logImage.size() < n) {
            VLOG(LS_ERR, "No log image for the s-curve: %zu values.", m_logImage.size());
            return;
        }
        stats = m_logImage.data();
    }
    const SIZE size{imgSize.w, imgSize.h};
    const POINT pos = point(region.x(), region.y());
    const SIZE rsize{region.w(), region.h()};
    unsigned short min = 0, max = 0;
    // With the logarithm on, the fitting measures the mapped region through its histogram: the region's
    // values are counted once, here, and give its levels too; each shift and curve then maps the 65536
    // counts instead of the pixels.
    std::unique_ptr<std::uint64_t[]> counts;
    if (m_useLogarithm)
        counts = vhdev::allocate<std::uint64_t>(65536);
    // counts is null with the logarithm off and also when its allocation failed. Both cases
    // measure the levels directly, so m_lutShift is still set before the function returns further
    // down.
    const short rc = counts ? zyrex2::regionLevels(stats, size, pos, rsize, curve.lowClip, kHighClip, counts.get(),
                                                   min, max)
                            : IpGetMinMaxByPctROI16(stats, size, pos, rsize, curve.lowClip, kHighClip, &min, &max, 0);
    if (rc != 0) {
        VLOG(LS_ERR, "Invalid s-curve roi: %s, err: %d.", region.toStr().c_str(), rc);
        return;
    }
    VLOG(LS_TRACE, "Define s-curve parameters roi: x: %d, y: %d, w: %d, h: %d.", region.x(), region.y(), region.w(),
         region.h());
    VLOG(LS_TRACE, "Define s-curve parameters roi attr: min %d (%.3f%%), max %d (%.4f%%).", min, curve.lowClip * 100,
         max, kHighClip * 100);
    if (m_useLogarithm) {
        if (curve.read)
            VLOG(LS_INFO, "Using %s S-Curve", utils::makePrintableStr(curve.name).c_str());
        else
            VLOG(LS_INFO, "Using Default S-Curve");
    }
    VLOG(LS_INFO, "scurve 12bit points: %s.",
         ImageProcess::getSCurvePointsStr(curve.x.data(), curve.y.data(), static_cast<int>(curve.x.size())));
    std::vector<unsigned short> lut;
    if (!zyrex2::buildTable(curve, lut))
        return;
    int shift = zyrex2::searchShift(lut, min, curve.target);
    m_lutShift = shift;
    // With the logarithm off the shift is the only result; the raw pixels are not mapped.
    if (!m_useLogarithm)
        return;
    if (!counts) {
        VLOG(LS_FATAL, "iterateImg alloc failed.");
        return;
    }
    VLOG(LS_INFO, "s-curve initial lutshift: %d. Image min %d (%.3f%%), max %d (%.4f%%), ", shift, min,
         curve.lowClip * 100, max, kHighClip * 100);
    imgt::HistogramT<unsigned short> mapped;

    bool low = true, high = true;
    // Direction of the last step. A step against it counts as a reversal, a sign that the two ends
    // pull the shift in opposite ways. When both ends fail in one pass, the steps cancel out and
    // that counts as a reversal too.
    int dir = 0; // 1 up, -1 down
    int reversals = 0;
    int tunings = 0;
    double lowClip = curve.lowClip;
    // Each pass maps the counts with the current table and shift, measures both ends and steps the
    // shift by 640 entries, or 40 steps of the 12-bit scale. At shift 1000 with min 10 and max
    // 3900, the next pass uses 1640.
    while (low || high) {
        m_lutShift = shift;
        std::uint64_t total = 0;
        zyrex2::mapCounts(zyrex2::shiftedTable(lut, shift), counts.get(), mapped.bins(), total);
        // The bins were filled from outside the histogram, so its total has to be set to match
        // before levels are looked up.
        mapped.total(total);
        // From here on both ends use a fraction of 0.01 instead of the curve's low clip and
        // kHighClip.
        mapped.findMinMax(0.01, 0.01, min, max);
        lowClip = 0.01;
        // A fit needs min at 16 or above and max at 4080 or below, which keeps both levels at
        // least 15 steps away from the ends of the 12-bit scale.
        low = min <= 15;
        if (low) {
            shift += 640;
            reversals = dir == -1 ? reversals + 1 : 0;
            dir = 1;
        }
        high = max > 4080;
        if (high) {
            shift -= 640;
            reversals = dir == 1 ? reversals + 1 : 0;
            dir = -1;
        }
        VLOG(LS_INFO,
             "s-curve lutshift after adjust: %d. Image: min %d (%.3f%%), max %d (%.3f%%). Iterate image roi: x: %li, "
             "y: %li w: %d, h: %d.",
             shift, min, lowClip * 100, max, 1.0, static_cast<long>(region.x()), static_cast<long>(region.y()),
             region.w(), region.h());
        if (low || high || reversals > 0) {
            VLOG(LS_TRACE, "Trying to fit both ends of histogram, fine tuning S-Curve...");
            // Inner points move 160 steps towards the line y = x, so (1000, 600) becomes (1000,
            // 760); the first and last point stay fixed.
            for (std::size_t i = 1; i + 1 < curve.y.size(); ++i)
                curve.y[i] += curve.x[i] > curve.y[i] ? 160.0f : -160.0f;
            // The next pass and the final mapping both read lut, so it must follow the changed
            // points. If that fails, the function returns with the raw image unmapped.
            if (!zyrex2::buildTable(curve, lut))
                return;
            // Bounds the loop, as some images fit at no shift. 21 tunings are counted and the 22nd
            // failing pass gives up; the table and shift reached by then are still applied.
            if (tunings > 20) {
                VLOG(LS_WARN, "Cannot make perfect image.");
                break;
            }
            ++tunings;
        }
    }
    VLOG(LS_INFO, "s-curve parameters fitted: min %d (%.3f%%), max %d (%.4f%%), lutshift %d.", min, lowClip * 100,
         max, 1.0, shift);
    // The whole image is mapped here, not just the measured region.
    zyrex2::mapClamped(lut, shift, m_pRawImage, n);
    VLOG(LS_INFO, "s-curve applied to img: %d,%d.", imgSize.w, imgSize.h);
    saveTempImageDebug("ceph3_scurved", imgSize.w, imgSize.h, m_pRawImage);
}

// ---------------------------------------------------------------------------------------------------------
// DICE2

void CVhZyrex2::applyScurveForDice2(int kind, int program, Image16& image, const std::vector<imgt::Rect>& rois,
                                    const imgt::Rect& lutRect)
{
    std::string text;
    for (std::size_t i = 0; i < rois.size(); ++i)
        text += "[" + std::to_string(i) + "]: " + rois[i].toStr() + ", ";
    VLOG(LS_INFO, "Define s-curve roi: %s.", text.c_str());
    // kind is cast without a check, so callers must pass the number of a preprc2::SensorDevKind
    // enumerator.
    ImageProcess::applyScurveForDice2(static_cast<preprc2::SensorDevKind>(kind), program, image, rois, lutRect);
    VLOG(LS_TRACE, "Scurve done");
}

bool CVhZyrex2::applyDice2ifConfigured(const char* section, int program, unsigned short* buffer, int width,
                                       int height, const std::vector<imgt::Rect>& rois, int pixelSizeUm,
                                       bool levelled)
{
    // The result is true only once the filter has run. False, for another version or unusable
    // input, means the buffer was not touched.
    if (getEnabledDiceVersion(section) != 2)
        return false;
    if (!buffer || width < 1 || height < 1 || pixelSizeUm <= 0) {
        // Without a pixel size the filter's levels never reach their limit.
        VLOG(LS_ERR, "DICE2 not applied: image %d x %d, pixel size %d um.", width, height, pixelSizeUm);
        return false;
    }
    // The image refers to the caller's buffer, so the filter's result ends up there.
    Image16 image(buffer, static_cast<unsigned long>(width), static_cast<unsigned long>(height), imgt::ByReference);
    image.attrib().pixelUm = pixelSizeUm;
    image.attrib().pixelMax = 65535;
    // The table's area is the last m_col_counter columns, at most the full width: of 3000 columns
    // a counter of 2400 gives x 600, and one of 5000 gives the whole image.
    const int n = static_cast<int>(std::min<int64_t>(m_col_counter, width));
    const imgt::Rect lutRect(width - n, 0, n, height);
    ImageProcess::applyDiceV2(image, section, program, rois, lutRect);
    if (levelled) {
        imgt::filter::thresholdHigh<unsigned short>(image, 4095, 4095, imgt::Rect::null());
        saveTempImageDebug("Dice2_Done12bit", image);
    }
    return true;
}

bool CVhZyrex2::applyDice2ifConfigured(const char* section, int program, unsigned short* buffer, int width,
                                       int height, int colFrom, int colTo, int pixelSizeUm, bool levelled)
{
    // colTo is exclusive, unlike the borders used for the regions above: 100 to 900 covers 800
    // columns, the last being 899.
    const std::vector<imgt::Rect> rois{imgt::Rect(colFrom, 0, colTo - colFrom, height)};
    return applyDice2ifConfigured(section, program, buffer, width, height, rois, pixelSizeUm, levelled);
}

// ---------------------------------------------------------------------------------------------------------
// Tables and files

int CVhZyrex2::invLogLut(int v)
{
    // Returns the first input whose log table entry exceeds v, or 65536 if there is none. The
    // table is built anew on each call, and without memory for it the result is 0.
    std::unique_ptr<unsigned short[]> lut = vhdev::allocate<unsigned short>(65536);
    if (!lut) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return 0;
    }
    CalcLogLutto12(lut.get(), 65535);
    for (int i = 0; i < 65536; ++i)
        if (lut[static_cast<std::size_t>(i)] > v)
            return i;
    return 65536;
}

void CVhZyrex2::addLogToPreCalibratedImage(int program)
{
    ModeEntry* mode = selectedModeRecord();
    if (!mode || !m_pRawImage || m_raw_width < 1 || m_raw_height < 1)
        return;
    const int h0 = mode->nCalHeight + m_cephOffsetY;
    // Number of rows to drop at the top: a calibrated height of 2500 against 2400 gives 100.
    // Offset and height are only starting values, which detectRadiationY may replace through the
    // pointers.
    int offset = m_kestraCalHeight > h0 ? m_kestraCalHeight - h0 : 0;
    int height = h0;
    detectRadiationY(&offset, &height, program);
    if (height != h0)
        mode->nCalHeight = static_cast<int16_t>(height);
    VLOG(LS_TRACE, "offset = %d, cal_height = %d", offset, height);
    const std::size_t W = static_cast<std::size_t>(m_raw_width);
    const std::size_t H = static_cast<std::size_t>(m_raw_height);
    // Keeps the move inside the buffer. An offset of the full height or more leaves zero rows to
    // move.
    const std::size_t off = static_cast<std::size_t>(std::clamp(offset, 0, m_raw_height));
    // Source and target overlap, which memmove allows and memcpy does not. The last off rows keep
    // their old content: with 2400 rows and off 100, rows 2300 to 2399 are not rewritten.
    if (off > 0)
        std::memmove(m_pRawImage, m_pRawImage + off * W, (H - off) * W * sizeof(unsigned short));
    // Zeroes the last 64 columns of each row, or the whole row if it is narrower.
    const std::size_t blank = std::min<std::size_t>(64, W);
    for (std::size_t y = 0; y < H; ++y)
        std::fill_n(m_pRawImage + y * W + (W - blank), blank, 0);
}

// count goes in as the capacity and comes back as the number of points read. After a result of 0,
// count and the arrays may still hold points that were read, so callers must go by the result.
int CVhZyrex2::getSplineControlPoint(float* x, float* y, int& count)
{
    std::FILE* f = vexil::utils::openRegularFile("spline.txt", "r+");
    const int capacity = count;
    count = 0;
    if (!f)
        return 0;
    int a = 0, b = 0;
    while (count < capacity && x && y && std::fscanf(f, "%d, %d", &a, &b) == 2) {
        x[count] = static_cast<float>(a);
        y[count] = static_cast<float>(b);
        ++count;
    }
    std::fclose(f);
    // At least three points from 0 to 4095 are needed. Testing the count first keeps x[0] and
    // x[count - 1] from being read when there are no points.
    if (count <= 2 || x[0] != 0 || x[count - 1] != 4095)
        return 0;
    // Equal inputs are refused as well as falling ones, so x rises strictly.
    for (int i = 1; i < count; ++i)
        if (x[i] <= x[i - 1])
            return 0;
    return 1;
}

void CVhZyrex2::getSplineInputAndOutput(int& outInt, double& outDouble)
{
    std::FILE* f = vexil::utils::openRegularFile("splineParams.txt", "r+");
    if (!f)
        return;
    float d = 0;
    int i = 0;
    // Both values must parse before either is handed out, the float first and then the integer;
    // otherwise the caller's values stay as they were.
    if (std::fscanf(f, "%f\n", &d) == 1 && std::fscanf(f, "%d\n", &i) == 1) {
        outDouble = d;
        outInt = i;
    }
    std::fclose(f);
}

} // namespace vexil
