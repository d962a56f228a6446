// Calibration of a grabbed line-sensor image: dark current, electronic offset and gain per pixel,
// then the image rows only, blanked and interpolated bad rows, and on z4 the exposure geometry
// (pan crop and slice order).
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "core/LogFile.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "legacy/vhdev/VhZyrex2Internal.h"
#include "sensor/calibration/compensateRows.h"

namespace vexil {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;
using sensor::calibration::compensateRow;

// A shifted z4 sample at or above this lies beyond the sensor's range.
constexpr int kMaxShiftedValue = 262144;

inline unsigned short round16(float v)
{
    const float r = v + 0.5f;
    return static_cast<unsigned short>(static_cast<int>(r < 65535.0f ? r : 65535.0f));
}

// Drops the fraction, so 99.9 gives 99, where round16 would give 100. Input must not be negative,
// since a negative int would wrap when narrowed to unsigned short; correctRow and the float image
// pass in values already raised to 0.
inline unsigned short trunc16(float v)
{
    return static_cast<unsigned short>(v < 65535.0f ? static_cast<int>(v) : 65535);
}

} // namespace

// Works by m_bCalibrationOn and sensor generation: 0 copies the raw pixels out uncorrected, older
// sensors go through calibrateOlder, and z4 is corrected in place and then has its geometry
// resolved. On the z4 path a failed step is logged and the next ones still run, so each of them
// has to cope with what the previous one left behind.
void CVhZyrex2::calibrate()
{
    if (m_col_counter < 1) {
        VLOG(LS_ERR, "No columns received, calibration aborts.");
        return;
    }
    // m_div holds the factor by which pixel values were scaled down. It starts at 1.0 for each
    // image because the correction passes do not set it in every case, and a factor from the
    // previous image would otherwise remain.
    m_div = 1.0;
    m_testSeqCount = 0;
    const std::size_t W = static_cast<std::size_t>(std::max(m_raw_width, 0));
    const std::size_t H = static_cast<std::size_t>(std::max(m_raw_height, 0));
    if (m_bCalibrationOn == 0) {
        dumpEEPROMBadRows();
        const ModeEntry* mode = selectedMode();
        if (!mode || !m_pRawImage || !m_pImage)
            return;
        // The copy takes the smaller of the mode's and the raw image's pixel counts, so a mode of
        // 100 x 50 with a raw image of 100 x 40 copies 4000 values, not 5000. A negative dimension
        // counts as 0 and copies nothing.
        const std::size_t n = static_cast<std::size_t>(std::max<int>(mode->nRawWidth, 0)) *
                              static_cast<std::size_t>(std::max<int>(mode->nRawHeight, 0));
        std::memcpy(m_pImage, m_pRawImage, std::min(n, W * H) * sizeof(unsigned short));
        return;
    }
    if (!m_pRawImage || W == 0 || H == 0) {
        VLOG(LS_ERR, "No raw image to calibrate: %d x %d.", m_raw_width, m_raw_height);
        return;
    }
    if (!isZyrex4()) {
        try {
            calibrateOlder();
        } catch (const std::bad_alloc&) {
            // This catches the plain vectors that calibrateOlder sizes. Its large float image
            // comes from vhdev::allocate and is tested for null there instead.
            VLOG(LS_FATAL, "Out of memory, calibration aborts.");
        }
        return;
    }

    const bool beamcheck = m_bCalibrationOn == 2;
    Image16 view = rawView();
    const int ccdH = m_ccd_total_pixels;
    if (beamcheck) {
        m_beamCount = 0;
        const int row = ccdH - 5;
        // Received columns lie at the right end of the raw image, so the scan runs leftwards from
        // W - 1. With W 1000 and 300 columns received, first is 700 and columns 999 down to 701
        // are looked at. At most three beams are kept, the rightmost first.
        const long long first = static_cast<long long>(W) - m_col_counter;
        for (long long x = static_cast<long long>(W) - 1; x > first && x >= 0 && row >= 0 &&
                                                          row < static_cast<int>(H) && m_beamCount < 3;
             --x) {
            // The marker sits in a row that Z4_calibrate may overwrite when it moves the image
            // rows up, so the beams have to be found before the calibration.
            if (m_pRawImage[static_cast<std::size_t>(row) * W + static_cast<std::size_t>(x)] != 0xFFFF)
                continue;
            m_beamX[m_beamCount] = static_cast<int32_t>(x);
            VLOG(LS_TRACE, "Found zyrex4-beam[%d]: raw xpos: %d.", m_beamCount, m_beamX[m_beamCount]);
            ++m_beamCount;
        }
    }
    VLOG(LS_TRACE, "Resolve image exp ranges.");
    try {
        // Runs while the status rows are still in the image; Z4_calibrate below removes the
        // non-image rows. A failure is logged and the calibration still goes on.
        const int rc = m_expInfo.Z4_init(view, isceph(), false, static_cast<int>(m_col_counter), ccdH, m_ccd_width);
        if (rc != 0)
            VLOG(LS_ERR, "Failed to resolve expranges, err: %d.", rc);
    } catch (const std::exception&) {
        VLOG(LS_FATAL, "Expeption from Z4_init().");
    }
    VLOG(LS_INFO, "Calibrating image.");
    // Z4_calibrate sets calH once the columns are corrected and the image rows counted. If it
    // returns or throws before that, calH stays 0 and the view below is cropped to no rows.
    int calH = 0;
    try {
        Z4_calibrate(beamcheck, calH);
    } catch (const std::exception&) {
        VLOG(LS_FATAL, "Expeption from Z4_calibrate().");
    }
    calH = std::clamp(calH, 0, static_cast<int>(H));
    try {
        view.cropView(imgt::Rect(0, 0, static_cast<int>(W), calH));
    } catch (const std::exception&) {
        view = Image16();
    }

    VLOG(LS_INFO, "xSegm: %d, ySegm: %d. NOTE: not applied to all progs, prog: %d.", m_segMaskX, m_segMaskY, m_program);
    // The configured mask holds up to program 7000. Beam check clears it, and higher programs
    // derive it from the image size and the jaw: program 7100 with m_image_size[0] at 0 gives 2
    // when m_jaw_upperLower[0] is 0 and 1 otherwise, while a non-zero image size gives 0.
    unsigned short yMask = m_segMaskY;
    if (beamcheck)
        yMask = 0;
    else if (m_program > 7000)
        yMask = m_image_size[0] != 0 ? 0 : (m_jaw_upperLower[0] == 0 ? 2 : 1);
    try {
        const int rc = m_expInfo.Z4_setEdges(view, m_binning, yMask, m_patientSize == 0,
                                             static_cast<unsigned short>(m_program), m_cephOffsetY, m_y_start,
                                             m_cephBottomLimit);
        if (rc != 0)
            VLOG(LS_ERR, "Failed to initY, err: %d.", rc);
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Failed to initY, err: %s.", e.what());
    }

    ModeEntry* mode = selectedModeRecord();
    if (!isceph()) {
        VLOG(LS_INFO, "Cropping PAN image.");
        // The size of the view goes into the mode record only after a crop without error. An
        // exception is turned into -100 so that it takes the same path as an error code.
        int rc = 0;
        try {
            rc = m_expInfo.cropimgPan(view);
            Z4_saveDebugImg("img2.2_cropimgPan", view);
        } catch (const std::exception&) {
            VLOG(LS_FATAL, "Expeption from cropimgPan().");
            rc = -100;
        }
        if (rc != 0)
            VLOG(LS_ERR, "Failed to crop image, err: %d.", rc);
        else if (mode) {
            mode->nCalWidth = static_cast<int16_t>(view.w());
            mode->nCalHeight = static_cast<int16_t>(view.h());
        }
    }

    if (!beamcheck && !isceph() && !m_sliceOrder.empty()) {
        const Image16 src(view);
        Image16 target;
        const std::size_t slices = m_expInfo.slices.size();
        // With one to three slices found, a fixed order of that length replaces the configured
        // one, because the latter could name slices that do not exist. Three slices give 0, 2, 1;
        // four or more keep the configured order. The lower bound also keeps slices - 1 inside
        // kOrders, and the replacement stays in m_sliceOrder after the call.
        if (m_program >= 5100 && m_program <= 5300 && slices >= 1 && slices <= 3) {
            VLOG(LS_INFO, "TMJ: All excepted slices not found, exposured: %d.", static_cast<int>(slices));
            static const std::vector<int> kOrders[3] = {{0}, {0, 1}, {0, 2, 1}};
            m_sliceOrder = kOrders[slices - 1];
        }
        VLOG(LS_INFO, "Reordering PAN image, slices: %li.", static_cast<long>(slices));
        int rc = 0;
        try {
            rc = m_expInfo.reorderSlices(m_sliceOrder, src, target);
        } catch (const std::exception& e) {
            VLOG(LS_ERR, "Reorder err: %s.", e.what());
            rc = -100;
        }
        if (rc == 1)
            VLOG(LS_ERR, "Image slices not found, reorder was aborted.");
        else if (rc != 0)
            VLOG(LS_ERR, "Reorder err: %d.", rc);
        else if (target.isEmpty())
            VLOG(LS_ERR, "Reordered image A: %d. Reorder aborted.", 0);
        else {
            const std::size_t tw = static_cast<std::size_t>(target.w());
            const std::size_t th = static_cast<std::size_t>(target.h());
            // The new buffer is allocated and filled before the old one is released, so running
            // out of memory leaves the raw image, its size and the mode record as they were. Rows
            // are copied one by one, which does not require the rows of target to be adjacent.
            std::unique_ptr<unsigned short[]> buf = vhdev::allocate<unsigned short>(tw * th);
            if (!buf) {
                VLOG(LS_ERR, "Reordered image %zu x %zu: out of memory. Reorder aborted.", tw, th);
            } else {
                for (std::size_t y = 0; y < th; ++y)
                    std::memcpy(buf.get() + y * tw, &target.at(0, static_cast<unsigned long>(y)),
                                tw * sizeof(unsigned short));
                // Ownership of the new array passes to m_pRawImage. The sizes have to change
                // together with the pointer, and the view is taken again because the old one was
                // made for the buffer just deleted.
                delete[] m_pRawImage;
                m_pRawImage = buf.release();
                m_raw_width = static_cast<int32_t>(tw);
                m_raw_height = static_cast<int32_t>(th);
                view = rawView();
                if (mode) {
                    mode->nRawWidth = mode->nCalWidth = static_cast<int16_t>(tw);
                    mode->nRawHeight = mode->nCalHeight = static_cast<int16_t>(th);
                }
            }
        }
    }

    // A failed crop leaves the previous geometry.
    if (!isceph() && m_expInfo.cropped) {
        // m_col_counter changes its meaning here: up to this point it counts the received columns
        // from the right edge of the raw image, from here on it is the width of the cropped one.
        // Code that works out W - m_col_counter therefore has to run earlier.
        m_col_counter = m_cal_width = m_expInfo.rect.w();
        if (mode)
            mode->nCalHeight = static_cast<int16_t>(m_expInfo.rect.h());
    }
    // Beam positions were found in raw columns and are translated to columns of the cropped image:
    // a beam at 850 with colMap[850] equal to 120 becomes 120. An entry of -1 means the crop
    // removed that column; such a beam, or one outside the map, is logged and its entry is left
    // unchanged.
    if (beamcheck && m_expInfo.cropped) {
        const std::vector<int>& map = m_expInfo.colMap;
        for (int i = 0; i < m_beamCount; ++i) {
            const int x = m_beamX[i];
            if (x < 0 || static_cast<std::size_t>(x) >= map.size())
                VLOG(LS_ERR, "xBeam invalid: %d.", x);
            else if (map[static_cast<std::size_t>(x)] == -1)
                VLOG(LS_ERR, "Beampos %d was removed.", x);
            else
                m_beamX[i] = map[static_cast<std::size_t>(x)];
        }
    }
    VLOG(LS_INFO, "Calibrate done.");
}

// ---------------------------------------------------------------------------------------------------------
// Older generations

void CVhZyrex2::calibrateOlder()
{
    // The order of the steps matters. Everything that depends on status rows (beams, flags,
    // multipliers) is collected first, then the rows are corrected and moved up in the same
    // buffer, then bad rows are interpolated, and the rows involved in that are clipped last.
    const int W = m_raw_width;
    const int H = m_raw_height;
    const int ccdH = m_ccd_total_pixels;
    const int B = m_binning;
    const int nCcd = m_no_ccds;
    const std::size_t w = static_cast<std::size_t>(W);
    const std::size_t h = static_cast<std::size_t>(H);
    const ModeEntry* mode = selectedMode();
    // These limits guard the indexing below: status rows are read at ccdH - 3 and ccdH - 2, so a
    // CCD needs at least 3 rows; the flag arrays exist for 8 CCDs; and all blocks must fit into
    // the image height. The product is formed in long long so that it cannot overflow.
    if (ccdH < 3 || B < 1 || nCcd < 1 || nCcd > 8 || static_cast<long long>(nCcd) * ccdH > H || !mode) {
        VLOG(LS_ERR, "Invalid sensor geometry: ccdH %d, binning %d, ccds %d, height %d.", ccdH, B, nCcd, H);
        return;
    }
    if (m_Gain.size() < h || m_darkOffset.size() < h || m_RowStates.size() < h || m_LineMap.size() < h) {
        VLOG(LS_ERR, "No calibration data for %d rows, calibration aborts.", H);
        return;
    }
    const bool beam = m_bCalibrationOn == 2;
    // load_calib_file sets m_agcCalLoaded after the last value of the second set was read, so a
    // file that ends early falls back to the first set. The size tests cover a raw height that no
    // longer matches the loaded rows.
    const bool agcCal = m_agcCalLoaded && m_Gain2.size() >= h && m_darkOffset2.size() >= h;
    calc_el_offsets();
    int starts[4] = {};
    int ends[4] = {};
    findUpTo4TestSeqs(0, W, starts, ends, &m_testSeqCount);
    calc_saturation_limit();
    m_maxLevel = 0x3FFF;
    int blank = 16;
    // With AGC on, the largest level and the saturation limit grow by the same factor. Binning 2
    // gives 0x7FFE, twice 0x3FFF; binning 3 gives 3 * 16383 = 49149 with four CCDs and 32766 with
    // another number. The highest case, 4 * 16383 = 65532, still fits into 16 bits.
    if (m_AGCEnabled) {
        int f = 1;
        if (B == 2) {
            m_saturationLimit *= 2;
            m_maxLevel = 0x7FFE;
        } else if (B == 3 || B == 4) {
            f = nCcd == 4 ? B : 2;
            m_saturationLimit *= f;
            m_maxLevel = f * 0x3FFF;
        }
        // The blanked right end covers twice the test sequence with its tail: a length of 20 and a
        // tail of 10 blank 60 columns. A result above 128 is not used and falls back to 16, the
        // width that also applies without AGC.
        const long long run = 2LL * (static_cast<long long>(m_testSeqLen) + m_testSeqTail);
        blank = run > 128 ? 16 : static_cast<int>(run);
    }
    addEEPROMBadRows();
    VLOG(LS_TRACE, "eeprom bad rows added.");

    std::vector<int32_t> doubleRead;
    if (!vhdev::reallocate(doubleRead, w)) {
        VLOG(LS_FATAL, "Malloc err, i: %d!", -1);
        return;
    }
    for (int c = 0; c < 8; ++c) {
        if (!vhdev::reallocate(m_agcFlags[c], w)) {
            VLOG(LS_FATAL, "Malloc err, i: %d!", c);
            return;
        }
    }
    const unsigned short* raw = m_pRawImage;
    auto rowPtr = [&](const unsigned short* img, int y) { return img + static_cast<std::size_t>(y) * w; };

    if (beam) {
        m_beamCount = 0;
        const unsigned short* st = rowPtr(raw, ccdH - 3);
        for (long long x = static_cast<long long>(W) - blank; x > W - m_col_counter && x >= 0 && m_beamCount < 3;
             --x) {
            // With a blank of 0 the scan starts at x = W, one past the row, so the width test has
            // to come before the read.
            if (x < W && st[x] == 0)
                m_beamX[m_beamCount++] = static_cast<int32_t>(x);
        }
    }
    // The ends of a sequence are inclusive and are cut to the image. The count is limited to 4
    // because starts and ends hold no more.
    std::vector<unsigned char> inSeq(w, 0);
    for (int i = 0; i < std::min(m_testSeqCount, 4); ++i)
        for (int x = std::max(starts[i], 0); x <= std::min(ends[i], W - 1); ++x)
            inSeq[static_cast<std::size_t>(x)] = 1;
    // The double-read bit comes from the status row of the last CCD alone and applies to the
    // column in all CCDs. FPGA versions above 12 are treated as having no double reads.
    const unsigned short* drRow = rowPtr(raw, nCcd * ccdH - 2);
    for (std::size_t x = 0; x < w; ++x) {
        for (int c = 0; c < nCcd; ++c) {
            const unsigned short s = rowPtr(raw, (c + 1) * ccdH - 2)[x];
            // Each CCD has its own status row, the second last of its block: with 100 rows per CCD
            // these are rows 98, 198 and so on. A word of 0xFFFF has the AGC bit set like all
            // others, so it is excluded explicitly, as are the test sequence columns.
            m_agcFlags[c][x] = (inSeq[x] || s == 0xFFFF) ? 0 : (s & 0x8000);
        }
        doubleRead[x] = m_FPGAVersion > 12 ? 0 : (drRow[x] & 0x100);
    }

    VLOG(LS_TRACE, "Starting dc cal.");
    const float maxLevel = static_cast<float>(m_maxLevel);
    const bool alwaysCorrect = agcCal && m_AGCEnabled;
    const int prescan = m_ccd_prescan_pixels;
    const unsigned short* raw2 = m_raw_image2;
    bool over16 = false;
    float maxV = 0;
    // Limits of the plain loop: everything is corrected with the AGC set in use, and only without it
    // are values above the largest level cut.
    const float correctBelow = alwaysCorrect ? std::numeric_limits<float>::max() : maxLevel;
    const float clampAbove = agcCal ? std::numeric_limits<float>::max() : maxLevel;
    // Per CCD and column: the electronic offset by the column's multiplier, and the columns that need
    // the general path (test sequence, double read, AGC set). Taken before any row is written: the
    // compacting pass below overwrites status rows.
    struct CcdColumns {
        std::vector<float> el1, el2;
        std::vector<std::size_t> specials;
    };
    std::vector<CcdColumns> ccds(static_cast<std::size_t>(nCcd));
    for (int c = 0; c < nCcd; ++c) {
        CcdColumns& cc = ccds[static_cast<std::size_t>(c)];
        cc.el1.resize(w);
        cc.el2.resize(w);
        const unsigned short* st = rowPtr(raw, (c + 1) * ccdH - 2);
        for (std::size_t x = 0; x < w; ++x) {
            // Bits 12 and 13 of the status word give a multiplier of 1 to 4: 0x2000 holds 2 and
            // gives 3, so an electronic offset of 5 is subtracted as 15.
            const float g = static_cast<float>(((st[x] >> 12) & 3) + 1);
            cc.el1[x] = g * m_elOffset[c];
            cc.el2[x] = g * m_elOffset[16 + c];
            if (inSeq[x] || doubleRead[x] || (agcCal && m_agcFlags[c][x]))
                cc.specials.push_back(x);
        }
        // The width as a last entry makes the loop in correctRow handle the run after the last
        // special column too. With w = 10 and special columns 3 and 7, the plain runs are 0 to 2,
        // 4 to 6 and 8 to 9.
        cc.specials.push_back(w);
    }
    // The corrected values of raw row y: into outF (w floats), or into out16 (w values, at most limit).
    auto correctRow = [&](int y, float* outF, unsigned short* out16, unsigned short limit) {
        const std::size_t yi = static_cast<std::size_t>(y);
        const unsigned short* p = rowPtr(raw, y);
        const int c = y / ccdH;
        if (c >= nCcd) {
            // Rows below the CCD blocks (none on a sensor whose blocks fill the image) stay uncorrected.
            for (std::size_t x = 0; x < w; ++x) {
                if (outF)
                    outF[x] = p[x];
                else
                    out16[x] = std::min(p[x], limit);
            }
            return;
        }
        const CcdColumns& cc = ccds[static_cast<std::size_t>(c)];
        const float k = m_darkK[yi], off = m_darkOffset[yi], gain = beam ? 1.0f : m_Gain[yi];
        const int inCcd = y % ccdH;
        // Rows near the block edges may not decide the scaling of the whole image. With 100 rows
        // per CCD and a prescan of 4, rows 5 to 95 of a block count towards the maximum.
        const bool counts = !beam && prescan < inCcd && inCcd < ccdH - prescan;
        float rowMax = 0;
        std::size_t a = 0;
        // The plain run between two special columns is handled in one call, then the special
        // column by itself through the general path. The entry w has no pixel of its own and ends
        // the loop.
        for (std::size_t x : cc.specials) {
            if (x > a) {
                const int n = static_cast<int>(x - a);
                const float* t = m_integrTimes.data() + a;
                const float m = outF ? vhdev::correctOlderRow(p + a, t, cc.el1.data() + a, n, k, off, gain,
                                                              correctBelow, clampAbove, outF + a)
                                     : vhdev::correctOlderRow16(p + a, t, cc.el1.data() + a, n, k, off, gain,
                                                                correctBelow, clampAbove, limit, out16 + a);
                rowMax = std::max(rowMax, m);
            }
            a = x + 1;
            if (x >= w)
                break;
            const bool seq = inSeq[x] != 0;
            float v = static_cast<float>(p[x]) - 1.0f;
            const bool agc = m_agcFlags[c][x] && !seq && v > 0.0f && v < 65535.0f;
            const bool set2 = agc && agcCal;
            // The dark value is the column's integration time multiplied by the row's slope, plus
            // the row's offset. A flagged column takes all of these from the second set, and its
            // gain and electronic offset as well, so the two sets are not mixed within a pixel.
            const float dark =
                set2 ? m_integrTimes2[x] * m_darkK2[yi] + m_darkOffset2[yi] : m_integrTimes[x] * k + off;
            const float g2 = set2 ? m_Gain2[yi] : gain;
            const bool dr = doubleRead[x] != 0;
            auto correct = [&](float value, float el) {
                // A value at or above the largest level is taken as saturated and left uncorrected
                // unless the AGC set is in use. With a largest level of 16383 and no second set, a
                // raw value of 16401 enters as 16400, skips the subtraction and is cut to 16384.
                if (value < maxLevel || alwaysCorrect) {
                    // A double read is the sum of two frames. Each of them loses half the dark, so
                    // the sum loses it once, whereas the electronic offset is subtracted from each
                    // frame in full.
                    value = value - (dr ? dark / 2 : dark) - el;
                    if (!beam)
                        value *= g2;
                }
                if (value < 0.0f || seq)
                    value = 0.0f;
                if (value > maxLevel && !agcCal)
                    value = maxLevel + 1.0f;
                return value;
            };
            v = correct(v, set2 ? cc.el2[x] : cc.el1[x]);
            if (dr && raw2) {
                // The second frame has its own status row and so its own multiplier; the
                // precomputed offsets hold for the first frame only. Its value is added only when
                // positive.
                const float mul = static_cast<float>(((rowPtr(raw2, (c + 1) * ccdH - 2)[x] >> 12) & 3) + 1);
                const float second = correct(static_cast<float>(rowPtr(raw2, y)[x]) - 1.0f,
                                             mul * (set2 ? m_elOffset[16 + c] : m_elOffset[c]));
                if (second > 0.0f)
                    v += second;
            }
            // The factor is applied after both frames are added, so it scales the sum, and the
            // overflow test below sees the scaled value.
            if (!beam && set2)
                v *= m_agcFactor[c];
            if (counts && !seq && v > 65535.0f) {
                over16 = true;
                maxV = std::max(maxV, v);
            }
            v = v < 0.0f ? 0.0f : v;
            if (outF)
                outF[x] = v;
            else
                out16[x] = std::min(trunc16(v), limit);
        }
        if (counts && rowMax > 65535.0f) {
            over16 = true;
            maxV = std::max(maxV, rowMax);
        }
    };

    // Repeats the check made when the file was loaded, because addEEPROMBadRows has run since. The
    // first image row has no image row above it, so a bad one is blanked.
    const int32_t firstRaw = m_LineMap[0];
    if (firstRaw >= 0 && firstRaw < H && (m_RowStates[static_cast<std::size_t>(firstRaw)] & ROW_BAD))
        m_RowStates[static_cast<std::size_t>(firstRaw)] = ROW_BLANKED;
    // The highest 16-bit value as the limit makes the clipping below change nothing.
    if (m_useLogarithm)
        m_saturationLimit = 0xFFFF;
    const int calH = std::clamp<int>(mode->nCalHeight, 0, H);
    // Image row m comes from raw row m_LineMap[m] >= m; the rows below the image rows keep their own.
    auto sourceOf = [&](int m) {
        // Take four raw rows of which 1 and 3 are image rows: the map is 1, 3 and calH is 2, so
        // image rows 0 and 1 come from raw rows 1 and 3, and rows 2 and 3 keep their own. A map
        // entry above m or outside the image falls back to m, which keeps the downward pass from
        // reading a row it has already overwritten.
        const int src = m < calH ? m_LineMap[static_cast<std::size_t>(m)] : m;
        return src < m || src >= H ? m : src;
    };
    unsigned short* img = m_pRawImage;
    // The right end is blanked and, without the AGC set, the saturation clipped in the same pass, except
    // on the rows the bad-row interpolation reads or writes: those are clipped after it.
    const std::size_t cut = static_cast<std::size_t>(std::clamp(blank, 0, W));
    const bool clip = !m_agcCalLoaded;
    const unsigned short limit = static_cast<unsigned short>(std::clamp(m_saturationLimit, 0, 0xFFFF));
    std::vector<std::pair<int, int>> runs;
    if (m_bCalibrationOn == 1)
        runs = badRowRunsCalib(std::min<int>(mode->nCalHeight, H));
    std::vector<unsigned char> late(h, 0);
    for (const auto& run : runs)
        std::fill(late.begin() + run.first, late.begin() + run.second + 1, 1);
    auto finishRow = [&](unsigned short* row, bool clipNow) {
        std::fill(row + (w - cut), row + w, 0);
        if (clipNow)
            for (std::size_t x = 0; x < w - cut; ++x)
                row[x] = row[x] > limit ? limit : row[x];
    };

    // Without the AGC set and without second frames no corrected value exceeds 16 bits (the plain
    // correction stops at the largest level + 1), and in beam check nothing is scaled: then each row
    // is corrected straight into its place in the compacted image, which the pass has not passed yet.
    const bool anySecondFrame =
        raw2 && std::any_of(doubleRead.begin(), doubleRead.end(), [](int32_t v) { return v != 0; });
    if (beam || (!agcCal && !anySecondFrame)) {
        // A row that stays in its place is corrected into this buffer and copied back, so that the
        // input and output of correctRow do not overlap. For a moved row the destination lies
        // above the source and can be written directly.
        std::vector<unsigned short> own(w);
        for (int m = 0; m < H; ++m) {
            const int src = sourceOf(m);
            unsigned short* dst = img + static_cast<std::size_t>(m) * w;
            if (m_RowStates[static_cast<std::size_t>(src)] & ROW_BLANKED) {
                std::fill_n(dst, w, 0);
                continue;
            }
            const bool clipNow = clip && !late[static_cast<std::size_t>(m)];
            unsigned short* target = src == m ? own.data() : dst;
            correctRow(src, nullptr, target, clipNow ? limit : 0xFFFF);
            if (target != dst)
                std::copy_n(target, w, dst);
            finishRow(dst, false);
        }
        VLOG(LS_TRACE, "Dc, gain & agc calibration done.");
    } else {
        // The factor that brings the image back to 16 bits depends on the largest value of all
        // counted rows, so the whole image has to be corrected in float before the first pixel can
        // be written back.
        std::unique_ptr<float[]> fimg = vhdev::allocate<float>(w * h);
        if (!fimg) {
            VLOG(LS_FATAL, "malloc fail, w: %d, h: %d.", W, H);
            saveTempImageDebug("Z3_dump", W, H, raw);
            VLOG(LS_INFO, "Dumped raw image to temp.");
            return;
        }
        for (int y = 0; y < H; ++y)
            correctRow(y, fimg.get() + static_cast<std::size_t>(y) * w, nullptr, 0xFFFF);
        float scale = 1.0f;
        if (over16) {
            VLOG(LS_INFO, "Dynamic range > 16-bit, max = %d", static_cast<int>(maxV));
            // The divisor is the smallest power of two, up to 32, that brings the maximum below
            // 65536: 150000 lies between 0x20000 and 0x40000 and gives 4, which leaves 37500.
            // Values still too large after a division by 32 are capped by trunc16.
            int d = 32;
            if (maxV < 0x20000)
                d = 2;
            else if (maxV < 0x40000)
                d = 4;
            else if (maxV < 0x80000)
                d = 8;
            else if (maxV < 0x100000)
                d = 16;
            scale = 1.0f / static_cast<float>(d);
            m_div = d;
        }
        VLOG(LS_TRACE, "Dc, gain & agc calibration done.");
        // Blanked rows, the float image back to 16 bits and the image rows moved up, in one pass.
        for (int m = 0; m < H; ++m) {
            const int src = sourceOf(m);
            unsigned short* dst = img + static_cast<std::size_t>(m) * w;
            if (m_RowStates[static_cast<std::size_t>(src)] & ROW_BLANKED) {
                std::fill_n(dst, w, 0);
                continue;
            }
            const float* in = fimg.get() + static_cast<std::size_t>(src) * w;
            if (scale != 1.0f)
                for (std::size_t x = 0; x < w; ++x)
                    dst[x] = trunc16(in[x] * scale);
            else
                for (std::size_t x = 0; x < w; ++x)
                    dst[x] = trunc16(in[x]);
            finishRow(dst, clip && !late[static_cast<std::size_t>(m)]);
        }
    }
    if (m_bCalibrationOn == 1)
        interpolate_bad_rows_calib(img);
    // The interpolated rows and the rows they were computed from are clipped now, so that the
    // interpolation worked on unclipped values. finishRow also blanks their right end again, where
    // the interpolation may have written.
    for (std::size_t y = 0; y < h && clip; ++y)
        if (late[y])
            finishRow(img + y * w, true);
    VLOG(LS_INFO, "calibrate() done.");
}

// ---------------------------------------------------------------------------------------------------------
// Fourth generation

void CVhZyrex2::Z4_correctSlice(const Calpos& pos, const std::vector<float>& gains, const Z4CephDarkOffset* ceph,
                                double& maxV)
{
    // Corrects the columns of one slice in all image rows. At binning 1 the result goes straight
    // into the raw image; at larger binnings it goes into m_tmpimg, because the common scale is
    // known only when every slice has contributed to maxV. H has to be a multiple of ccdH, which
    // Z4_calibrate checks beforehand.
    const int W = m_raw_width;
    const int H = m_raw_height;
    const int ccdH = m_ccd_total_pixels;
    const int nCcd = H / ccdH;
    const int x0 = pos.xFirst;
    const int n = pos.w;
    if (n < 1 || x0 < 0 || x0 + n > W)
        return;
    const Image16 view = rawView();
    // One shift per CCD and column, taken from the status pixels. A CCD without any shift in this
    // slice can use compensateRow for whole rows; a single shifted column sends all its rows
    // through the loop per pixel.
    std::vector<unsigned char> shifts(static_cast<std::size_t>(nCcd) * static_cast<std::size_t>(n));
    std::vector<char> shifted(static_cast<std::size_t>(nCcd), 0);
    for (int c = 0; c < nCcd; ++c)
        for (int i = 0; i < n; ++i) {
            const unsigned char s = static_cast<unsigned char>(sensor::z4::getstatuspixel(view, x0 + i, c, ccdH) &
                                                               sensor::z4::STATUS_VALUE_SHIFT);
            shifts[static_cast<std::size_t>(c * n + i)] = s;
            shifted[static_cast<std::size_t>(c)] |= s != 0;
        }
    // The ceph dark grows with the column itself.
    std::vector<float> columns;
    const float* times = m_integrTimes.data() + x0;
    if (ceph) {
        columns.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            columns[static_cast<std::size_t>(i)] = static_cast<float>(x0 + i);
        times = columns.data();
    }
    const bool direct = m_binning <= 1;
    float* plane = direct ? nullptr : m_tmpimg.origin();
    const int prescan = m_ccd_prescan_pixels;
    float rowMax = 0;
    for (int y = 0; y < H; ++y) {
        if (!Z4_isImageRow(y, ccdH, prescan))
            continue;
        const std::size_t yi = static_cast<std::size_t>(y);
        // CCDs are counted from the bottom here: with H 300 and 100 rows each, row 299 belongs to
        // CCD 0 and row 0 to CCD 2. calibrateOlder counts them from the top. The same index
        // selects the shifts and the electronic offset.
        const int c = (H - 1 - y) / ccdH;
        float k = 0, base = 0;
        if (ceph) {
            k = static_cast<float>(ceph->rows[yi].k);
            base = static_cast<float>(ceph->rows[yi].offset);
        } else {
            k = m_darkK[yi];
            base = m_darkOffset[yi] + (static_cast<std::size_t>(c) < m_z4ElOffsets.size()
                                           ? m_z4ElOffsets[static_cast<std::size_t>(c)]
                                           : 0.0f);
        }
        const float g = gains[yi];
        unsigned short* p = m_pRawImage + yi * static_cast<std::size_t>(W) + x0;
        float* out = direct ? nullptr : plane + yi * static_cast<std::size_t>(W) + x0;
        if (!shifted[static_cast<std::size_t>(c)]) {
            rowMax = std::max(rowMax, direct ? compensateRow(p, times, n, k, base, g)
                                             : compensateRow(p, out, times, n, k, base, g));
            continue;
        }
        const unsigned char* sh = shifts.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(n);
        for (int i = 0; i < n; ++i) {
            // The shift restores the full value before the dark is subtracted: 40000 with a shift
            // of 2 becomes 160000. With a shift of 3 it would be 320000, which is beyond the
            // range, and the pixel becomes 0.
            const int t = static_cast<int>(p[i]) << sh[i];
            float v = 0;
            if (t < kMaxShiftedValue) {
                v = (static_cast<float>(t) - (times[i] * k + base)) * g;
                v = v < 0.0f ? 0.0f : v;
            }
            rowMax = std::max(rowMax, v);
            if (direct)
                p[i] = round16(v);
            else
                out[i] = v;
        }
    }
    maxV = std::max(maxV, static_cast<double>(rowMax));
}

// Goes through the received columns from right to left, one slice per turn, and corrects each with
// the dark current of its calibration sequence. Afterwards the image rows are moved up and bad
// rows interpolated. Returns 0 or a negative code; the early error returns happen before any pixel
// is changed and leave calH as the caller set it.
int CVhZyrex2::Z4_calibrate(bool beamcheck, int& calH)
{
    const int W = m_raw_width;
    const int H = m_raw_height;
    const int ccdH = m_ccd_total_pixels;
    const Image16 view = rawView();
    if (view.isEmpty()) {
        VLOG(LS_ERR, "No raw image to calibrate: %d x %d.", W, H);
        return -1;
    }
    // The float plane is needed for larger binnings alone. Values left in it from an earlier image
    // do no harm, since only the slices corrected in this call are copied back.
    if (m_binning > 1 && (m_tmpimg.w() != W || m_tmpimg.h() != H)) {
        VLOG(LS_WARN, "m_tmpimg size was incorrect (%d, expected: %d), resizing.", m_tmpimg.w() * m_tmpimg.h(),
             W * H);
        try {
            m_tmpimg = imgt::ImageT2<float>(static_cast<unsigned long>(W), static_cast<unsigned long>(H),
                                            imgt::InitValue<float>(0.0f, true));
        } catch (const std::exception&) {
            VLOG(LS_FATAL, "Could not allocate temp for calibration!");
            return -100;
        }
    }
    // The first received column. With W 1000 and 300 columns received it is 700; no columns or
    // more than W give a position outside the image and end the calibration.
    const long long x0 = static_cast<long long>(W) - m_col_counter;
    if (x0 < 0 || x0 >= W) {
        VLOG(LS_ERR, "Invalid imgdataXL. Aborting calibrate.");
        return -1;
    }
    if (ccdH < 1 || H % ccdH != 0) {
        VLOG(LS_ERR, "Calibration failed:\nInvalid (imgH %% ccdH) = %d.", ccdH < 1 ? H : H % ccdH);
        return -1;
    }
    if (Z4_calcIntegrTimes() != 0) {
        VLOG(LS_ERR, "Calibration failed: integr times.");
        return -2;
    }
    const std::size_t h = static_cast<std::size_t>(H);
    std::vector<float> gains;
    // Beam check uses a gain of 1, so pixels are corrected for dark only. Too short a gain array
    // leaves gains empty, which the size check below reports.
    if (beamcheck)
        gains.assign(h, 1.0f);
    else if (m_Gain.size() >= h)
        gains.assign(m_Gain.begin(), m_Gain.begin() + static_cast<long>(h));
    if (gains.size() < h || m_RowStates.size() < h || m_LineMap.size() < h) {
        VLOG(LS_ERR, "No calibration data for %d rows, calibration aborts.", H);
        return -1;
    }

    const bool pan = !isceph();
    std::vector<Calpos> done;
    std::vector<Calpos> corrected;
    Z4CephDarkOffset cephOffsets;
    double maxV = 0;
    int x = W;
    do {
        const int xLast = x - 1;
        int seqX = 0, seqW = 0;
        int rc = 0;
        // A pan image takes a sequence for each slice. Without one the position of the next slice
        // is unknown, so the loop ends and the remaining columns keep their raw values. A sequence
        // that was found but gives an error costs just its own slice. For ceph any error ends the
        // loop.
        if (pan) {
            rc = Z4_calcDarkCurrent(view, xLast, seqX, seqW);
            if (seqW < 1) {
                VLOG(LS_ERR, "Z4_calcDarkCurrent(): no calseq found, err: %d. ", rc);
                break;
            }
        } else {
            rc = Z4_calcDarkCurrentCeph(view, static_cast<int>(m_col_counter), seqX, seqW, cephOffsets);
            if (rc != 0) {
                VLOG(LS_ERR, "Z4_calcDarkCurrent(): CEPH: err: %d. ", rc);
                break;
            }
        }
        // The slice begins after the previous calibration sequence.
        x = static_cast<int>(x0);
        // Looks leftwards from the current sequence for the next column marked as one. With xLast
        // 999, seqX 980 and a marked column at 549, the slice is 550 to 999 and the next turn
        // starts with xLast 549. If none is found, the slice reaches to x0.
        for (int c = std::min(seqX - 1, xLast); c > x0; --c) {
            if (sensor::z4::getstatuspixel(view, c, 0, ccdH) & sensor::z4::STATUS_CALSEQ) {
                x = c + 1;
                break;
            }
        }
        const Calpos pos{seqX, seqW, xLast, x, xLast - x + 1};
        done.push_back(pos);
        if (pan && rc != 0) {
            VLOG(LS_ERR, "Z4_calcDarkCurrent() err: %d. calseq of slice[%li] invalid => skip calibrating it. ", rc,
                 static_cast<long>(done.size() - 1));
        } else {
            Z4_correctSlice(pos, gains, pan ? nullptr : &cephOffsets, maxV);
            corrected.push_back(pos);
        }
    } while (x > x0);

    // Larger binnings: the corrected values back to 16 bits, scaled down when they exceed it. Pixels
    // that no slice corrected keep their raw values, as at binning 1.
    if (m_binning > 1) {
        // The limit is 65535.5 because round16 still turns anything below it into 65535. A maximum
        // of 131070 gives a factor of 0.5 and an m_div of 2. The factor is exact here, not a power
        // of two as in calibrateOlder.
        const bool scale = maxV >= 65535.5;
        const float f = scale ? static_cast<float>(65535.0 / maxV) : 1.0f;
        const float* plane = m_tmpimg.origin();
        for (const Calpos& pos : corrected) {
            for (int y = 0; y < H; ++y) {
                if (!Z4_isImageRow(y, ccdH, m_ccd_prescan_pixels))
                    continue;
                const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
                unsigned short* p = m_pRawImage + at;
                const float* in = plane + at;
                for (int i = pos.xFirst; i <= pos.xLast; ++i)
                    p[i] = round16(in[i] * f);
            }
        }
        if (scale) {
            VLOG(LS_TRACE, "Scaled dynamics to 16bit. max level was: %.1f => %.1f.", maxV, 65535.0);
            m_div = maxV / 65535.0;
        } else {
            VLOG(LS_TRACE, "Dynamics was 16bit. max level was: %.1f.", maxV);
            m_div = 1.0;
        }
    }
    VLOG(LS_TRACE, "Dark current & gain compensation done.");

    int rows = 0;
    for (std::size_t y = 0; y < h; ++y)
        rows += (m_RowStates[y] & ROW_NOT_IMAGE) ? 0 : 1;
    // The states are indexed by raw row, so blanking has to come before the rows are moved up.
    for (std::size_t y = 0; y < h; ++y)
        if (m_RowStates[y] & ROW_BLANKED)
            std::fill_n(m_pRawImage + y * static_cast<std::size_t>(W), W, 0);
    // At least one row has to be a non-image row. Otherwise the function stops here with calH
    // still unset, although the pixels are already corrected.
    if (rows >= H || rows < 0) {
        VLOG(LS_ERR, "Invalid imgCalH or imgH.");
        return -5;
    }
    calH = rows;
    // Going from the top down is what makes the move in place possible: buildLineMaps puts image
    // row m at raw row m or below, so a source row has not been overwritten when its turn comes.
    for (int m = 0; m < calH; ++m) {
        const int src = m_LineMap[static_cast<std::size_t>(m)];
        if (src != m && src >= 0 && src < H)
            std::memmove(m_pRawImage + static_cast<std::size_t>(m) * W, m_pRawImage + static_cast<std::size_t>(src) * W,
                         static_cast<std::size_t>(W) * sizeof(unsigned short));
    }
    VLOG(LS_TRACE, "Non-image rows removed.");
    Z4_saveDebugImg("img1_done_cal", m_pRawImage, W, H);
    // Clears what the move left below the last image row. The interpolation then works on the
    // compacted image; an error from it is logged, and the function still returns 0 with the image
    // kept.
    std::fill_n(m_pRawImage + static_cast<std::size_t>(calH) * W, static_cast<std::size_t>(H - calH) * W, 0);
    const int rc = Z4_interpolateBadRows(m_pRawImage, W, H, calH, -1);
    if (rc != 0)
        VLOG(LS_ERR, "Z4_interpolateBadRows() err: %d.", rc);
    VLOG(LS_TRACE, "Image interpolate bad rows done.");
    Z4_saveDebugImg("img2_done_lines", m_pRawImage, W, H);
    VLOG(LS_INFO, "Zyrex4 calibration: all done.");
    return 0;
}

} // namespace vexil
