// Partial calibration for the live preview: received columns calibrated in pieces while the scan runs,
// the display processing of those pieces for the current unit's pan images, and the roughly corrected
// copy of each received column into the image the host reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/ranget.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/Pyramid.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "legacy/vhdev/VhZyrex2Finish.h"
#include "legacy/vhdev/VhZyrex2Internal.h"
#include "sensor/z4/imgStream.h"

namespace vexil {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;

// The z4 preview's state: one line-sensor device grabs at a time.
int g_xNextTgt = -1;
// One dark offset per raw row, filled by Z4_copyPreviewCol. An empty vector means that the next
// column has to supply a first estimate.
std::vector<int> g_offsets;
// True while g_offsets still comes from a single column. It is cleared once the average over
// several columns has replaced that estimate.
bool g_isOffsetEstimateInitial = false;

// Limits the value before the cast, because converting an out-of-range float to an integer is
// undefined. Fractions are dropped, so 99.9 gives 99, and 70000 gives 65535.
unsigned short trunc16(float v)
{
    return static_cast<unsigned short>(v <= 0.0f ? 0 : v < 65535.0f ? static_cast<int>(v) : 65535);
}

// The live pan's FMH switch: the intraoral "Fmh" item (default off), exactly 1 for camera types 1 to 3,
// any non-zero value for types 0 and 255; other types never filter.
bool partialFmhEnabled(int camType)
{
    const int fmh = std::atoi(VexilIni::getStr("WENDA_PARAMETERS", "Fmh", "0", 64).c_str());
    if (camType >= 1 && camType <= 3)
        return fmh == 1;
    if (camType == 0 || camType == 255)
        return fmh != 0;
    return false;
}

// Holds the image lock for one column.
class ImageLock {
public:
    explicit ImageLock(CVhDevice& d) : m_d(d) { m_d.lockWriteImage(); }
    ~ImageLock() { m_d.unlockWriteImage(); }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;

private:
    CVhDevice& m_d;
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// PartialCalibrate

void CVhZyrex2::PartialCalibrate(int from, int to, int)
{
    // Columns from (included) to to (excluded) are corrected into a float buffer, scaled to 16
    // bits with one divisor and written back into m_pRawImage in image row order. Bad rows, test
    // sequences and the saturation limit are handled on the written pixels afterwards. The test
    // sequence count and m_div start afresh for each piece.
    m_testSeqCount = 0;
    m_div = 1.0;
    const int W = m_raw_width;
    const int H = m_raw_height;
    const std::size_t w = static_cast<std::size_t>(std::max(W, 0));
    const std::size_t h = static_cast<std::size_t>(std::max(H, 0));
    const ModeEntry* mode = selectedMode();
    // With calibration off there is nothing to correct, so the raw pixels are copied as they are.
    // The copy covers the buffer from its start and not just the new columns, and its length is
    // the smaller of the mode's raw size and the current raw size.
    if (m_bCalibrationOn == 0) {
        dumpEEPROMBadRows();
        if (!mode || !m_pRawImage || !m_pImage)
            return;
        const std::size_t n = static_cast<std::size_t>(std::max<int>(mode->nRawWidth, 0)) *
                              static_cast<std::size_t>(std::max<int>(mode->nRawHeight, 0));
        std::memcpy(m_pImage, m_pRawImage, std::min(n, w * h) * sizeof(unsigned short));
        return;
    }
    const int ccdH = m_ccd_total_pixels;
    const int B = m_binning;
    const int nCcd = m_no_ccds;
    // An empty range is an error here, whereas PartialCalibratePan accepts from == to as far as
    // saving its record.
    if (!m_pRawImage || !mode || from < 0 || to > W || from >= to) {
        VLOG(LS_ERR, "Invalid column range: %d, %d of %d.", from, to, W);
        return;
    }
    // The status values are read from the second last row of each CCD, so nCcd * ccdH must fit
    // into the height. The product is formed in 64 bits to avoid overflow. The limit of 8 matches
    // the m_agcFlags arrays prepared below.
    if (ccdH < 3 || B < 1 || nCcd < 1 || nCcd > 8 || static_cast<long long>(nCcd) * ccdH > H) {
        VLOG(LS_ERR, "Invalid sensor geometry: ccdH %d, binning %d, ccds %d, height %d.", ccdH, B, nCcd, H);
        return;
    }
    if (m_Gain.size() < h || m_darkOffset.size() < h || m_RowStates.size() < h || m_LineMap.size() < h) {
        VLOG(LS_ERR, "No calibration data for %d rows, calibration aborts.", H);
        return;
    }
    // The piece that reaches the right edge takes the full offset calculation, while earlier
    // pieces just extend the integration profile. The sizes of m_darkK and m_integrTimes are
    // checked after this step, whereas the gain, offset and row tables must be there before it.
    if (to == W)
        calc_el_offsets();
    else
        update_integration_profile(from, to);
    if (m_darkK.size() < h || m_integrTimes.size() < w) {
        VLOG(LS_ERR, "No dark estimate yet, partial calibration aborts.");
        return;
    }
    int starts[4] = {};
    int ends[4] = {};
    // starts and ends have room for four sequences, which is why the count is cut to 4 before it
    // is used as a loop bound.
    findUpTo4TestSeqs(from, to, starts, ends, &m_testSeqCount);
    calc_saturation_limit();
    // The highest level is 14 bits, 16383, and grows with binning when AGC is enabled. Binning 2
    // gives 32766. Binning 3 gives 49149 with four CCDs, but 32766 with any other CCD count. The
    // saturation limit is multiplied by the same factor.
    m_maxLevel = 0x3FFF;
    if (m_AGCEnabled) {
        if (B == 2) {
            m_saturationLimit *= 2;
            m_maxLevel = 0x7FFE;
        } else if (B == 3 || B == 4) {
            const int f = nCcd == 4 ? B : 2;
            m_saturationLimit *= f;
            m_maxLevel = f * 0x3FFF;
        }
    }
    addEEPROMBadRows();
    for (int c = 0; c < 8; ++c) {
        // The arrays are enlarged when they are shorter than a raw row. Otherwise they are kept,
        // so the flags of columns from earlier pieces stay in place.
        if (m_agcFlags[c].size() < w && !vhdev::reallocate(m_agcFlags[c], w)) {
            VLOG(LS_FATAL, "Malloc fail! i: %d", c);
            return;
        }
    }
    const std::size_t x0 = static_cast<std::size_t>(from);
    const std::size_t n = static_cast<std::size_t>(to - from);
    const unsigned short* raw = m_pRawImage;
    auto px = [&](const unsigned short* img, int y, std::size_t x) { return img[static_cast<std::size_t>(y) * w + x]; };
    const int seqN = std::min(m_testSeqCount, 4);
    // Columns are counted in the whole image, and both the start and the end column belong to the
    // sequence.
    auto inSeq = [&](std::size_t x) {
        for (int i = 0; i < seqN; ++i)
            if (static_cast<long long>(x) >= starts[i] && static_cast<long long>(x) <= ends[i])
                return true;
        return false;
    };
    // Both vectors are indexed from the start of the piece, while m_agcFlags is indexed by image
    // column.
    std::vector<unsigned char> seq(n), dr(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t x = x0 + i;
        seq[i] = inSeq(x) ? 1 : 0;
        for (int c = 0; c < nCcd; ++c) {
            // Bit 15 of the CCD's status value is its AGC flag for this column. A status of 0xFFFF
            // has that bit set too, so it is excluded explicitly, as are test sequence columns.
            const unsigned short s = px(raw, (c + 1) * ccdH - 2, x);
            m_agcFlags[c][x] = (seq[i] || s == 0xFFFF) ? 0 : (s & 0x8000);
        }
        // Bit 8 in the status row of the last CCD marks a column whose signal is split over two
        // raw images. It is evaluated for FPGA versions up to 12.
        dr[i] = m_FPGAVersion > 12 ? 0 : ((px(raw, nCcd * ccdH - 2, x) & 0x100) ? 1 : 0);
    }
    // In this mode the dark and offset values are subtracted, but gain, AGC factor, the 16-bit
    // range check, bad row interpolation and the log image are left out.
    const bool beam = m_bCalibrationOn == 2;
    // The second table set is used when its four tables are long enough. If one is too short, AGC
    // pixels fall back to the first set instead of reading past the end.
    const bool agcCal = m_agcCalLoaded && m_Gain2.size() >= h && m_darkOffset2.size() >= h && m_darkK2.size() >= h &&
                        m_integrTimes2.size() >= w;
    const bool alwaysCorrect = agcCal && m_AGCEnabled;
    const float maxLevel = static_cast<float>(m_maxLevel);
    const int prescan = m_ccd_prescan_pixels;
    const unsigned short* raw2 = m_raw_image2;
    std::vector<float> f;
    // Results go to a separate buffer because the status rows in m_pRawImage are still needed for
    // later rows, and the common divisor is known only after the maximum has been found. The
    // buffer has H rows of n pixels, so column x is at x - from.
    if (!vhdev::reallocate(f, h * n)) {
        VLOG(LS_FATAL, "malloc fail, w: %d, h: %d.", static_cast<int>(n), H);
        return;
    }
    bool over16 = false;
    float maxV = 0;
    for (int y = 0; y < H; ++y) {
        const std::size_t yi = static_cast<std::size_t>(y);
        float* out = f.data() + yi * n;
        const int c = y / ccdH;
        // Rows below the last CCD have no status row or CCD offset and pass through uncorrected.
        if (c >= nCcd) {
            for (std::size_t i = 0; i < n; ++i)
                out[i] = px(raw, y, x0 + i);
            continue;
        }
        const int inCcd = y % ccdH;
        // Rows near the CCD edges do not influence the divisor. With a prescan of 8 and 100 rows
        // per CCD, rows 9 to 91 count.
        const bool counts = !beam && prescan < inCcd && inCcd < ccdH - prescan;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t x = x0 + i;
            const unsigned short s = px(raw, (c + 1) * ccdH - 2, x);
            // Status bits 12 and 13 hold 0 to 3 and give a factor of 1 to 4 for the electronic
            // offset. A status of 0x2000, for example, gives 3.
            const float g = static_cast<float>(((s >> 12) & 3) + 1);
            float v = static_cast<float>(px(raw, y, x)) - 1.0f;
            const bool agc = m_agcFlags[c][x] && !seq[i] && v > 0.0f && v < 65535.0f;
            const bool set2 = agc && agcCal;
            // The dark value is the column's integration time multiplied by the row's slope, plus
            // the row's offset. A time of 2, a slope of 10 and an offset of 30 give 50.
            const float dark = set2 ? m_integrTimes2[x] * m_darkK2[yi] + m_darkOffset2[yi]
                                    : m_integrTimes[x] * m_darkK[yi] + m_darkOffset[yi];
            const float gain = set2 ? m_Gain2[yi] : m_Gain[yi];
            // Values at or above maxLevel skip the correction unless AGC calibration is in use.
            // Without AGC calibration, anything above maxLevel ends as maxLevel + 1, so saturated
            // pixels share one value. With a dark value of 100, el 5 and gain 2, an input of 1000
            // becomes (1000 - 100 - 5) * 2 = 1790.
            const auto correct = [&](float value, float el) {
                if (value < maxLevel || alwaysCorrect) {
                    value = value - (dr[i] ? dark / 2 : dark) - el;
                    if (!beam)
                        value *= gain;
                }
                if (value < 0.0f || seq[i])
                    value = 0.0f;
                if (value > maxLevel && !m_agcCalLoaded)
                    value = maxLevel + 1.0f;
                return value;
            };
            v = correct(v, g * (set2 ? m_elOffset[16 + c] : m_elOffset[c]));
            // Each of the two images loses half of the dark value, so their sum has lost it once.
            // The second image has its own status factor but shares the AGC flag and table set of
            // the first.
            if (dr[i] && raw2) {
                const float g2 = static_cast<float>(((px(raw2, (c + 1) * ccdH - 2, x) >> 12) & 3) + 1);
                const float second = correct(static_cast<float>(px(raw2, y, x)) - 1.0f,
                                             g2 * (set2 ? m_elOffset[16 + c] : m_elOffset[c]));
                if (second > 0.0f)
                    v += second;
            }
            if (!beam) {
                // The factor brings AGC pixels to the scale of the others. It comes after correct,
                // so the result can exceed 16 bits, which the check below looks for.
                if (set2)
                    v *= m_agcFactor[c];
                if (counts && !seq[i] && v > 65535.0f) {
                    over16 = true;
                    maxV = std::max(maxV, v);
                }
            }
            out[i] = std::max(0.0f, v);
        }
    }
    saveTempImageDebug("PartialCal_darkc.tif", W, H, m_pRawImage);
    float d = 1.0f;
    if (!beam && over16) {
        VLOG(LS_INFO, "Dynamic range > 16-bit, max = %d", static_cast<int>(maxV));
        // The divisor is the power of two that brings the maximum back into 16 bits, up to 32. A
        // maximum of 100000 lies below 0x20000 and gives 2, and 300000 lies below 0x80000 and
        // gives 8. m_div keeps the value after the call.
        int div = 32;
        if (maxV < 0x20000)
            div = 2;
        else if (maxV < 0x40000)
            div = 4;
        else if (maxV < 0x80000)
            div = 8;
        else if (maxV < 0x100000)
            div = 16;
        d = static_cast<float>(div);
        m_div = div;
    }
    auto toPixel = [&](float v) {
        if (d == 1.0f)
            return trunc16(v);
        // In log mode, values above the counted maximum or above 0xFFFFF are not divided and end
        // at 65535. Such values can come from the edge rows, which did not take part in the
        // maximum. With a divisor of 2, an ordinary 100001 becomes 50000.
        if (!m_useLogarithm || (v <= maxV && v <= static_cast<float>(0xFFFFF)))
            return trunc16(static_cast<float>(static_cast<long long>(v) / static_cast<long long>(d)));
        return trunc16(v);
    };
    saveTempImageDebug("PartialCal_agcFixed.tif", W, H, m_pRawImage);
    const int32_t firstRaw = m_LineMap[0];
    // A bad first image row becomes a blanked row, so the loop below fills it with zeros. The
    // assignment replaces the whole state, including the bad flag.
    if (firstRaw >= 0 && firstRaw < H && (m_RowStates[static_cast<std::size_t>(firstRaw)] & ROW_BAD))
        m_RowStates[static_cast<std::size_t>(firstRaw)] = ROW_BLANKED;
    // At 0xFFFF the limit step further down changes nothing, so log mode keeps the full 16-bit
    // range.
    if (m_useLogarithm)
        m_saturationLimit = 0xFFFF;
    const int calH = std::clamp<int>(mode->nCalHeight, 0, H);
    // Image row m takes raw row m_LineMap[m] (>= m); rows below the image rows keep their own.
    for (int m = 0; m < H; ++m) {
        // A map entry that points above its own row or outside the image is ignored, and the row
        // then takes its own data.
        int src = m < calH ? m_LineMap[static_cast<std::size_t>(m)] : m;
        if (src < m || src >= H)
            src = m;
        unsigned short* row = m_pRawImage + static_cast<std::size_t>(m) * w + x0;
        if (m_RowStates[static_cast<std::size_t>(src)] & ROW_BLANKED) {
            std::fill_n(row, n, 0);
            continue;
        }
        const float* in = f.data() + static_cast<std::size_t>(src) * n;
        for (std::size_t i = 0; i < n; ++i)
            row[i] = toPixel(in[i]);
    }
    saveTempImageDebug("PartialCal_blackrows.tif", W, H, m_pRawImage);
    // Interpolation needs the rows in image order, so it follows the row mapping.
    if (m_bCalibrationOn == 1)
        interpolate_bad_rows_calib(m_pRawImage);
    saveTempImageDebug("PartialCal_interpolated.tif", W, H, m_pRawImage);
    // The correction has already zeroed these columns in the CCD rows. This pass also clears the
    // rows below the last CCD, which were copied unchanged, and whatever interpolation has written
    // there. Clamping keeps the bounds inside the row.
    for (int i = 0; i < seqN; ++i) {
        const int a = std::clamp(starts[i], 0, W);
        const int b = std::clamp(ends[i], 0, W);
        for (int y = 0; y < H && b > a; ++y)
            std::fill(m_pRawImage + static_cast<std::size_t>(y) * w + a, m_pRawImage + static_cast<std::size_t>(y) * w + b,
                      0);
    }
    saveTempImageDebug("PartialCal_palkit.tif", W, H, m_pRawImage);
    if (!m_agcCalLoaded) {
        const unsigned short limit = static_cast<unsigned short>(std::clamp(m_saturationLimit, 0, 0xFFFF));
        for (int y = 0; y < H; ++y) {
            unsigned short* row = m_pRawImage + static_cast<std::size_t>(y) * w + x0;
            for (std::size_t i = 0; i < n; ++i)
                row[i] = std::min(row[i], limit);
        }
    }
    saveTempImageDebug("PartialCal_saturlimit.tif", W, H, m_pRawImage);
    // PartialCalibratePan takes m_logImage as the source for its statistics when log mode is off,
    // so it is rebuilt from the finished pixels.
    if (!m_useLogarithm && !beam)
        rebuildLogImage();
}

// ---------------------------------------------------------------------------------------------------------
// PartialCalibratePan

void CVhZyrex2::PartialCalibratePan(int from, int to, int family, int prog, int, bool, bool xqv)
{
    // Works in place on the calibrated columns of m_pRawImage, so PartialCalibrate has to run
    // first for the same range. The input is saved with a record, then the piece goes through log
    // or auto levels, DICE, the S-curve and finally the optional FMH filter.
    ModeEntry* mode = selectedModeRecord();
    const int W = m_raw_width;
    const int H = m_raw_height;
    int calH = mode ? mode->nCalHeight + m_cephOffsetY : 0;
    if (!mode || !m_pRawImage || W < 1 || H < 1 || from < 0 || to > W || from > to || calH <= 0) {
        VLOG(LS_ERR, "Invalid partial pan: from %d, to %d, width %d, calH %d.", from, to, W, calH);
        return;
    }
    calH = std::min(calH, H);
    const char* section = getSectionName(prog);
    // This has to come before the steps below, since m_useLogarithm decides between the log path
    // and the auto level path.
    if (VexilIni::getItem(section, ini::dice::DICE2_ENABLE))
        m_useLogarithm = 1;
    m_gamma_used = 0;
    if (xqv)
        calculateXqvPartial(rawView(), imgt::Rect(from, 0, to - from, calH), prog, family, false);
    if (m_useLogarithm)
        m_saturationLimit = 0xFFFF;
    else if (m_bCalibrationOn != 2)
        rebuildLogImage();

    // Without a record the piece is still processed, and just the saving and the later update are
    // skipped. recordPath receives the saved location so that the same record can be rewritten.
    std::unique_ptr<ImageInfo> rec = zyrex2::newRecord();
    std::string recordPath;
    if (!rec) {
        VLOG(LS_FATAL, "Failed to alloc imInfo");
    } else {
        fillRecord(*rec, false, family, prog, 1);
        rec->cal_height = calH;
        rec->cal_width = m_cal_width;
        rec->img_size = SIZE{W, H};
        rec->roi_size = SIZE{to - from, calH};
        rec->start_point = POINT{from, 0};
        rec->m_D = m_D;
        rec->m_EQN = static_cast<int32_t>(m_EQN);
        rec->from = from;
        rec->origfrom = 0;
        rec->to = to;
        rec->device = family;
        // The levels are not known yet, so zeros are stored for now. The auto level step fills
        // them in and rewrites the record.
        rec->m_gamma_used = 0;
        rec->m_clip_level_high_used = 0;
        rec->m_clip_level_low_used = 0;
        // The image is saved before log, levels and filters touch it, so reprocessing can start
        // from the same input. A failure is logged and does not stop the preview.
        const short rc = SaveReprocessImage("PAN_PART", W, H, m_pRawImage, 0, rec.get(), "",
                                            REPRC_OPT_SAVE_FOR_REPRC, nullptr, nullptr, &recordPath);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "PAN_PART reprocessing image not saved: %d.", rc);
        cleanUpLogImages("PAN_PART", 33, "");
    }
    const std::size_t stride = static_cast<std::size_t>(W);
    if (m_useLogarithm && m_bCalibrationOn != 2) {
        if (!applyLogInPlace(static_cast<std::size_t>(from), stride, static_cast<std::size_t>(to - from),
                             static_cast<std::size_t>(calH)))
            return;
        VLOG(LS_INFO, "Applied log to roi: x: %d, y: %d, w: %d, h: %d.", from, 0, to - from, calH);
    }
    // An empty range gets this far so that its record is saved, but the statistics and filters
    // below need at least one column.
    if (from == to) {
        VLOG(LS_WARN, "From == to: %d.", from);
        return;
    }
    saveTempImageDebug("PartialCalPan_log", W, H, m_pRawImage);
    if (m_bCalibrationOn == 2)
        return;

    const SIZE size{W, H};
    const POINT start{from, 0};
    const SIZE roi{to - from, calH};
    const unsigned short* source = m_pRawImage;
    if (!m_useLogarithm) {
        unsigned enabled = 0;
        double clipLow = 0, clipHigh = 0, gamma = 0;
        // The clip values are fractions, so 0.01 stands for 1 % in the log messages.
        GetAutoLevelParams(section, &enabled, &clipLow, &clipHigh, &gamma);
        double gammaUsed = 1.0;
        if (enabled) {
            VLOG(LS_INFO, "Autolevels enabled. parameters (%s): low %.3f %%, high %.3f %%, gamma %.2f", section,
                 clipLow * 100, clipHigh * 100, gamma);
            // The configured gamma is applied as its inverse: 2.0 gives 0.5. Zero or a negative
            // value gives 1.0, which also avoids a division by zero.
            gammaUsed = gamma > 0 ? 1.0 / gamma : 1.0;
        } else {
            clipLow = clipHigh = 0;
        }
        m_gamma_used = gammaUsed;
        unsigned short lo = 0, hi = 0;
        // The levels are read before the scaling, which changes the same pixels. With auto levels
        // disabled, both clip fractions are zero and the scaling to 12 bits still takes place.
        IpGetMinMaxByPctROI(m_pRawImage, size, start, roi, clipLow, clipHigh, &lo, &hi);
        m_clip_level_low_used = lo;
        m_clip_level_high_used = hi;
        if (enabled)
            VLOG(LS_INFO, "Auto level values: low %d (%.3f %%), high %d (%.3f %%)", lo, clipLow * 100, hi,
                 clipHigh * 100);
        else
            VLOG(LS_INFO, "Autolevels disabled. values: low %d (%.3f %%), high %d (%.3f %%)", lo, 0.0, hi, 0.0);
        IpScaleImage16to12ROI(m_pRawImage, size, start, roi, clipLow, clipHigh, static_cast<float>(gammaUsed));
        VLOG(LS_INFO, "Autolev roi: x: %d, y: %d, w %d, h: %d.", from, 0, to - from, calH);
        saveTempImageDebug("PartialCalPan_autolev", W, H, m_pRawImage);
        if (rec) {
            rec->m_gamma_used = static_cast<int32_t>(m_gamma_used);
            rec->m_clip_level_high_used = m_clip_level_high_used;
            rec->m_clip_level_low_used = m_clip_level_low_used;
            if (RewriteReprocessRecord(*rec, recordPath, nullptr) != VEXIL_OK)
                VLOG(LS_ERR, "Levels not written to the reprocess record %s.", recordPath.c_str());
        }
        // Statistics are then taken from the log image instead of the scaled pixels. If that image
        // is too small for W * H, the raw image stays the source.
        if (m_logImage.size() >= static_cast<std::size_t>(W) * H)
            source = m_logImage.data();
    }

    mode->nCalHeight = static_cast<int16_t>(calH);
    VLOG(LS_TRACE, "calH: %d.", calH);
    const int B = std::max(m_binning, 1);
    imgt::Rect stat(from, 0, to - from, calH);
    const bool standardSize = prog > 6999 && m_image_size[0] == 0;
    if (standardSize) {
        // The statistics are limited to a band of rows that depends on the jaw setting. With
        // binning 2, setting 0 gives 1072 rows from row 964, and setting 1 gives 1088 rows from
        // row 20. Any other value keeps the full height.
        if (m_jaw_upperLower[0] == 0)
            stat = imgt::Rect(from, 1928 / B, to - from, 2144 / B);
        else if (m_jaw_upperLower[0] == 1)
            stat = imgt::Rect(from, 40 / B, to - from, 2176 / B);
        else
            VLOG(LS_ERR, "unexpected arg: m_jaw_upperLower: %d.", m_jaw_upperLower[0]);
    }
    // The result steers two later steps: true skips the ordinary DICE and selects the DICE2 form
    // of the S-curve, even when log mode is off.
    const bool dice2 =
        applyDice2ifConfigured(section, prog, m_pRawImage, W, H, from, to, mode->nPixelSizeH, false);
    if (!dice2 && isDiceOn(section)) {
        m_DICE = 1;
        const bool limit = (m_segMaskY != 0 && m_segMaskY != 0xFFFF) || standardSize;
        if (limit)
            VLOG(LS_TRACE, "DICE limitTopBottom");
        const Pyramid pyramid;
        pyramid.doPyramid(section, prog, limit ? 1 : 0, m_pRawImage, W, H, mode->nPixelSizeH, B,
                          imgt::RangeT<int>(from, to), m_segMaskX, m_testSeqCount, m_useLogarithm > 0);
        VLOG(LS_INFO, "DICE roi: x: %d, y: %d, w %d, h: %d.", from, stat.y(), to - from, stat.h());
        saveTempImageDebug("PartialCalPan_dice", W, H, m_pRawImage);
    }
    if (m_useLogarithm || dice2) {
        Image16 view = rawView();
        const imgt::Rect statRoi =
            getScurveRoiZyrex3panPartial(source, imgt::Size{W, H}, stat.dims(), stat.pos(), from, to, prog);
        // The statistics may come from a band of rows, but the curve is applied to the full height
        // of the piece.
        const imgt::Rect target(from, 0, to - from, calH);
        // If the curve fails, the piece keeps its present pixels and still goes on to the FMH
        // filter.
        try {
            if (!dice2)
                applyScurveV1panPartial(view, statRoi, target, prog);
            else
                applyScurveForDice2(1, prog, view, {statRoi}, target);
        } catch (const std::exception& e) {
            VLOG(LS_ERR, "S-curve not applied: %s.", e.what());
        }
    }
    if (partialFmhEnabled(m_Zyrex2CamType)) {
        IpFMH_Filter16(m_pRawImage, size, start, roi, m_pImage);
        VLOG(LS_INFO, "FMH used (camtype %d). ROI: x: %d, y: %d, w: %d, h: %d. imgsize: w: %d, h: %d.", m_Zyrex2CamType,
             from, 0, to - from, calH, W, H);
        saveTempImageDebug("PartialCalPan_FMH", W, H, m_pRawImage);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Preview columns

void CVhZyrex2::copy_preview_col(int x, int* done)
{
    // Writes one column of the preview into m_pImage under the image lock. On the normal paths
    // done, if given, receives a progress count measured from the right edge. For a column outside
    // the raw image it is left untouched.
    const int W = m_raw_width;
    const int H = m_raw_height;
    if (x < 0) {
        VLOG(LS_ERR, "invalid x: %d.", x);
        return;
    }
    if (x >= W) {
        VLOG(LS_ERR, "invalid x: %d, maxW:%d.", x, W);
        return;
    }
    if (!m_pRawImage || !m_pImage || H < 1)
        return;
    const std::size_t w = static_cast<std::size_t>(W);
    if (m_bCalibrationOn == 0) {
        ImageLock lock(*this);
        for (int y = 0; y < H; ++y) {
            const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
            // Two bits are dropped to get from 14 to 12 bits, so 16383 becomes 4095.
            m_pImage[i] = static_cast<unsigned short>(m_pRawImage[i] >> 2);
        }
        if (done)
            *done = W - x;
        return;
    }
    if (isZyrex4()) {
        // The target column runs from right to left on its own counter, because skipped raw
        // columns must not leave gaps. The rightmost raw column starts a new run. With a width of
        // 1000, the first column goes to 999 and the next copied one to 998.
        if (x >= W - 1 || g_xNextTgt < 0)
            g_xNextTgt = W - 1;
        const int t = std::min(g_xNextTgt, W - 1);
        if (done)
            *done = W - t;
        const Image16 raw = rawView();
        // A column with this status bit is not shown. The target stays where it is for the next
        // column, and done has already been set.
        if (sensor::z4::getstatuspixel(raw, x, 0, m_ccd_total_pixels) & 0x200)
            return;
        Image16 out(m_pImage, static_cast<unsigned long>(W), static_cast<unsigned long>(H), imgt::ByReference);
        int rc = 0;
        {
            ImageLock lock(*this);
            rc = Z4_copyPreviewCol(raw, out, x, t, t == W - 1);
        }
        // The target is not moved on after an error, so the next raw column tries the same place
        // again.
        if (rc != 0) {
            VLOG(LS_ERR, "err, xSrc: %d, xTgt: %d.", x, t);
            return;
        }
        // The counter stops at 0, and further columns then overwrite the leftmost one.
        g_xNextTgt = std::max(t - 1, 0);
        if (done)
            *done = W - t;
        return;
    }
    const int B = std::max(m_binning, 1);
    const int ccdH = m_ccd_total_pixels;
    const std::size_t h = static_cast<std::size_t>(H);
    const std::size_t cap = w * h;
    // In this path the rows of m_pImage are m_cal_width pixels long, not W, so target positions
    // are computed with cw.
    const std::size_t cw = static_cast<std::size_t>(std::max(m_cal_width, 0));
    ImageLock lock(*this);
    // The right end of the image is painted white instead of being calculated. With a calibrated
    // width of 3000 and binning 2, this covers columns 2841 to 2999.
    if (x > m_cal_width - 320 / B) {
        if (static_cast<std::size_t>(x) < cw && m_LineMapNoncal.size() >= h) {
            for (int y = 0; y < H; ++y) {
                const std::size_t i = static_cast<std::size_t>(m_LineMapNoncal[static_cast<std::size_t>(y)]) * cw +
                                      static_cast<std::size_t>(x);
                if (i < cap)
                    m_pImage[i] = 4095;
            }
        }
    } else {
        const int xr = x + m_xStart;
        // Without the tables the column is not drawn, but progress is still reported.
        if (xr < 0 || xr >= W || ccdH < 1 || m_LineMapNoncal.size() < h || m_xShift.size() < h ||
            m_Gain.size() < h || m_darkK.size() < h || m_integrTimes.size() < w) {
            if (done)
                *done = W - x;
            return;
        }
        const std::size_t xi = static_cast<std::size_t>(xr);
        const bool agcCal = m_agcCalLoaded && m_Gain2.size() >= h && m_darkK2.size() >= h;
        for (int y = 0; y < H; ++y) {
            const std::size_t yi = static_cast<std::size_t>(y);
            const int c = y / ccdH;
            const int sRow = (c + 1) * ccdH - 2;
            // If the status row lies below the image, 0xFFFF stands in for it, which turns AGC off
            // for that row.
            const unsigned short s = sRow < H ? m_pRawImage[static_cast<std::size_t>(sRow) * w + xi] : 0xFFFF;
            const int g = (s >> 12) & 3;
            const int ci = std::min(c, 15);
            bool agc = false;
            float el = static_cast<float>(g + 1) * m_elOffset[ci];
            float slope = m_darkK[yi];
            float gain = m_Gain[yi];
            // The AGC flag is not evaluated in the last 16 raw columns, so these use the first
            // table set.
            if (!(xr >= W - 16 || s == 0xFFFF)) {
                agc = (s & 0x8000) != 0;
                if (agc && agcCal) {
                    el = static_cast<float>(g + 1) * m_elOffset[16 + ci];
                    slope = m_darkK2[yi];
                    gain = m_Gain2[yi];
                }
            }
            float v = static_cast<float>(m_pRawImage[yi * w + xi]) - 1.0f;
            if (v < static_cast<float>(m_saturationLimit) || (m_agcCalLoaded && m_AGCEnabled))
                v = (v - m_integrTimes[xi] * slope - el) * gain;
            if (agc)
                v *= m_agcFactor[std::min(c, 7)];
            if (v < 0)
                v = 0;
            if (!m_agcCalLoaded && v > static_cast<float>(m_saturationLimit))
                v = static_cast<float>(m_saturationLimit);
            // Each row has its own sideways shift. A pixel that would land outside the width is
            // dropped, and the image keeps what it had there.
            const int tc = x + m_xShift[yi];
            if (tc < 0 || tc >= W)
                continue;
            const std::size_t i = static_cast<std::size_t>(m_LineMapNoncal[yi]) * cw + static_cast<std::size_t>(tc);
            if (i < cap)
                m_pImage[i] = static_cast<unsigned short>((trunc16(v) >> 2) & 0xFFF);
        }
        // This comes after the loop because the bad rows are filled in on the finished column of
        // m_pImage.
        if (m_RowStates.size() >= h && m_LineMap.size() >= h)
            interpolate_bad_rows_calib_col(m_pImage, x);
    }
    if (done)
        *done = W - x;
}

// Copies one raw column to a target column, with offsets removed and the unused rows left out.
// Returns 0 on success, -1 if the image heights differ, -2 for a bad raw column and -3 for a bad
// target column. The caller must hold the image lock.
int CVhZyrex2::Z4_copyPreviewCol(const Image16& src, Image16& dst, int xRaw, int xTgt, bool restart)
{
    if (restart)
        g_offsets.clear();
    if (src.h() != dst.h())
        return -1;
    if (xRaw < 0 || xRaw >= src.w())
        return -2;
    if (xTgt < 0 || xTgt >= dst.w())
        return -3;
    const int H = src.h();
    const int B = std::max(m_binning, 1);
    const int n = 128 / B;
    // The first column serves as its own offset estimate, so its pixels with a status shift of 0
    // come out black.
    if (g_offsets.empty()) {
        g_offsets.resize(static_cast<std::size_t>(H));
        for (int r = 0; r < H; ++r)
            g_offsets[static_cast<std::size_t>(r)] = src.at(static_cast<unsigned long>(xRaw), static_cast<unsigned long>(r));
        g_isOffsetEstimateInitial = true;
        VLOG(LS_TRACE, "estimated offset[600]: %d.", H > 600 ? g_offsets[600] : 0);
    }
    // Once n columns at the right edge have been received, their average replaces the first
    // estimate, once per scan. With a width of 1000 and binning 2, this happens at raw column 936
    // or below and uses columns 936 to 999. Columns already drawn are not redone.
    if (g_isOffsetEstimateInitial && n > 0 && src.w() - xRaw >= n && static_cast<int>(g_offsets.size()) == H) {
        for (int r = 0; r < H; ++r) {
            long long sum = 0;
            for (int x = src.w() - n; x < src.w(); ++x)
                sum += src.at(static_cast<unsigned long>(x), static_cast<unsigned long>(r));
            g_offsets[static_cast<std::size_t>(r)] = static_cast<int>(sum / n);
        }
        g_isOffsetEstimateInitial = false;
        VLOG(LS_TRACE, "final offset[600]: %d.", H > 600 ? g_offsets[600] : 0);
    }
    const int shift = (isceph() || B == 2) ? 2 : B == 3 ? 3 : 0;
    const int ccdH = m_ccd_total_pixels;
    const std::size_t states = m_RowStates.size();
    int yt = 0;
    int v = 0;
    bool lowerStarted = false;
    // r counts raw rows and yt counts written rows, so skipped rows leave no gap in the target.
    for (int r = 0; r < dst.h() - m_cephOffsetY && yt < dst.h() && r < H; ++r) {
        const int st = static_cast<std::size_t>(r) < states ? m_RowStates[static_cast<std::size_t>(r)] : ROW_NOT_IMAGE;
        // This test comes first, so a row that is bad and also carries another state still
        // produces a target row. A bad row at the very top gives 0, the starting value of v.
        if (st & ROW_BAD) {
            // Bad rows repeat the row above.
        } else if (st & ROW_NOT_IMAGE) {
            continue;
        } else if (st & ROW_BLANKED) {
            v = 0;
        } else if (st != 0) {
            VLOG(LS_ERR, "raw-row[%d] state invalid: %d.", r, st);
            continue;
        } else {
            // At this target row the lower sensor begins, and its pixels go m_cephOffsetX columns
            // further left. yt does not change here, so lowerStarted keeps the jump from happening
            // twice.
            if (yt == m_cephYLowTop && m_cephOffsetY > 0 && !lowerStarted) {
                lowerStarted = true;
                const int moved = xTgt - m_cephOffsetX;
                if (moved < 0) {
                    VLOG(LS_WARN,
                         "xRaw: %d: xTgt: %d, yTgt: %d (yRaw %d) of lower sensor cannot be copied to left by offset: "
                         "%d.",
                         xRaw, xTgt, yt, r, m_cephOffsetX);
                    // The rows of the upper sensor are already written and stay. The rest of the
                    // column is left as it was, and the call still returns 0.
                    break;
                }
                xTgt = moved;
                // The loop adds the last step itself. With an offset of 20 at raw row 1000, r
                // becomes 1019 and the next pass reads row 1020.
                r += m_cephOffsetY - 1;
                continue;
            }
            // CCDs are numbered from the bottom up here. With 4 CCDs of 500 rows, row 0 belongs to
            // CCD 3 and row 1600 to CCD 0.
            const int ccd = ccdH > 0 ? m_no_ccds - 1 - r / ccdH : 0;
            const unsigned short status = sensor::z4::getstatuspixel(src, xRaw, ccd, ccdH);
            const int p = src.at(static_cast<unsigned long>(xRaw), static_cast<unsigned long>(r));
            // The low two status bits tell how far to shift the pixel up before the offset is
            // removed. A pixel of 300 with status 2 and offset 200 gives 1200 - 200 = 1000, and a
            // shift of 2 then makes it 250.
            v = (p << (status & 3)) - g_offsets[static_cast<std::size_t>(r)];
            v = v < 0 ? 0 : std::min(v >> shift, 4095);
        }
        dst.at(static_cast<unsigned long>(xTgt), static_cast<unsigned long>(yt)) = static_cast<unsigned short>(v);
        ++yt;
    }
    return 0;
}

} // namespace vexil
