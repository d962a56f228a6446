// The calibration run: row maps, gain profile, bad rows, ceph offset, and the hand-over to the file.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/ceph/stitchConf.h"
#include "imgt/utils/utils.h"
#include "sensor/calibration/calibrationTools.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "sensor/z4/imgExpInfo.h"
#include "sensor/z4/imgStream.h"
#include "utils/fileUtils.h"

namespace vexil::sensor::calibration {

namespace {

// The name has no directory, so it resolves against the working directory of the process.
constexpr const char* kEepromDump = "eepromDump.txt";
// Upper bound on the extra row numbers taken from the dump; with a count of 80 in the file only
// the first 50 are read.
constexpr int kMaxEepromRows = 50;
constexpr double kMinEdgeCorr = 0.75;

// Steps by dataRowLength() and not by w(), because a view can be narrower than the rows of its
// buffer. There is no range check: y has to lie within the image.
const unsigned short* rowPtr(const imgt::ImageT2<unsigned short>& img, int y)
{
    return img.origin() + static_cast<std::size_t>(y) * img.dataRowLength();
}

} // namespace

// Has to run before createCalibFile(): the device type selects the pan margins, and m_OffsetGiven
// decides which ceph offset is saved and whether the image is stitched. The offset is copied, so
// the caller's struct may go away afterwards. The image description is only logged here.
int Zyrex4Calibrator::initialize(const DeviceInfo& dev, const CalibrationImage& calImage,
                                 const CephSensorOffset* given)
{
    m_DevType = dev.devType;
    if (given) {
        m_GivenOffset = *given;
        m_OffsetGiven = true;
        VLOG(LS_TRACE, "initialize calibration: ceph offset x= %d y= %d yLowTop= %d ", given->x, given->y,
             given->yLowTop);
    } else {
        // Resetting both members keeps an offset from an earlier initialize() out of this run.
        m_GivenOffset = CephSensorOffset();
        m_OffsetGiven = false;
    }
    VLOG(LS_TRACE, "initialize calibration: dev type %d", dev.devType);
    VLOG(LS_TRACE, "initialize calibration: sensor type %d", dev.sensorType);
    VLOG(LS_TRACE, "initialize calibration: image w= %d, h= %d, binning= %d", calImage.w, calImage.h,
         calImage.binning);
    return 0;
}

// Hands out the measured offset, or its fallback, even when a given offset was the one saved. A
// null pointer is ignored.
void Zyrex4Calibrator::getCalculatedOffset(CephSensorOffset* out) const
{
    if (out)
        *out = m_CalcOffset;
}

// Runs the whole job: sets up the members, builds maps and gains with initCalibration(),
// optionally calibrates and stitches m_Image, shifts it left and saves it. The file name is kept
// as a pointer, so the string has to stay valid for as long as the member is used.
int Zyrex4Calibrator::createCalibFile(const CalibrationImage& calImage, unsigned short* pixels, const char* calFile,
                                      bool resolveRanges)
{
    m_CalFilename = calFile;
    if (initVariables(calImage, pixels) < 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    bool phantomMissing = false;
    const int r = initCalibration(m_Binning, m_Image, true);
    // Tested ahead of r <= 0, so a missing phantom does not end the run whatever the sign of its
    // code.
    if (r == VEXIL_SENSOR_CEPH_CALIB_PHANTOM_NOT_FOUND) {
        // With a given offset the phantom is not needed and the run can still return VEXIL_OK.
        // Without one, the fallback offset is saved and the caller learns of it from the final
        // return value.
        if (!m_OffsetGiven) {
            VLOG(LS_WARN, "Could not detect ceph phantom, continuing anyway.");
            phantomMissing = true;
        }
    } else if (r <= 0) {
        VLOG(LS_ERR, "initCalibration failed: %d.", r);
        return VEXIL_CALIB_FAILURE;
    }
    if (resolveRanges) {
        z4::VectorIntPair pairs;
        // The return value can be dropped: no ranges and an error both leave pairs empty, and
        // updateCephOffset() then works on the full width with a warning.
        resolveExpRanges(pairs);
        VLOG(LS_INFO, "Found %d xrayranges: %s.", static_cast<int>(pairs.size()), pairs.toStr().c_str());
        if (calibrateZyrex4(m_Image, CALIB_FULL) < 0) {
            VLOG(LS_ERR, "calibrateZyrex4 failed");
            return VEXIL_CALIB_FAILURE;
        }
        // Only a given offset leads to stitching; a calculated one is saved with the unstitched
        // image.
        if (!m_IsPan && m_OffsetGiven) {
            Image stitched;
            if (updateCephOffset(m_GivenOffset, 0, 0, pairs, m_Image, stitched) < 0) {
                VLOG(LS_ERR, "ceph stitch failed");
                return VEXIL_CALIB_FAILURE;
            }
            // m_Image keeps its size and takes the right-hand part of the stitched image. With
            // 5000 stitched columns and 4800 in m_Image, columns 200-4999 are copied; with 4600,
            // all are copied and the last 200 columns of m_Image stay 0 from the fill.
            const int w = std::min(stitched.w(), m_Image.w());
            const int h = std::min(stitched.h(), m_Image.h());
            m_Image.fill(0);
            stitched.copyTo(m_Image, imgt::PointT<int>(0, 0), imgt::Rect(stitched.w() - w, 0, w, h));
        }
    }
    // This runs with or without the calibration above. A return of -1 means nothing was shifted,
    // which is no reason to stop.
    removeLeftNonImage(m_Image);
    const CephSensorOffset& offset = m_OffsetGiven ? m_GivenOffset : m_CalcOffset;
    if (!save(calImage, m_CcdInfo, offset, m_CalFilename, false)) {
        VLOG(LS_ERR, "Err: Failed to save calfile to: %s.", m_CalFilename ? m_CalFilename : "");
        return VEXIL_CALIB_FAILURE;
    }
    VLOG(LS_INFO, "Saved calfile to: %s.", m_CalFilename);
    return phantomMissing ? VEXIL_SENSOR_CEPH_CALIB_PHANTOM_NOT_FOUND : VEXIL_OK;
}

// Returns 1 on success, the phantom code when only the ceph detection failed, and a negative value
// on errors. The binning comes from m_Binning, not from the unnamed parameter. The steps depend on
// each other: offset before gains, margins before gaps, and row marks before the line maps.
int Zyrex4Calibrator::initCalibration(int, const Image& img, bool)
{
    const int h = img.h();
    const std::size_t hs = static_cast<std::size_t>(std::max(h, 0));
    Image work = img.cloneView();
    m_LineMap.assign(hs, 0);
    m_LineMapNoncal.assign(hs, 0);
    m_RowStates.assign(hs, 0);
    // An image without rows gives empty vectors, so it ends here as well.
    if (m_LineMap.empty() || m_LineMapNoncal.empty() || m_RowStates.empty()) {
        VLOG(LS_ERR, "m_LineMap / m_LineMapNoncal /  m_RowStates malloc fail.");
        return -1;
    }
    bool phantomMissing = false;
    if (m_IsPan) {
        markPanMargins(m_Binning, h, m_RowStates);
    } else {
        // Sets x and y only; yLowTop needs the line maps and follows further down. It has to come
        // before calcGains(), which shifts its sample window by m_CalcOffset.x.
        const bool ok = calcCephOffset(work, m_CalcOffset);
        VLOG(LS_INFO, "Ceph offset detection: %s, offset: %d,%d,%d.", ok ? "SUCCESS" : "FAILURE", m_CalcOffset.x,
             m_CalcOffset.y, m_CalcOffset.yLowTop);
        phantomMissing = !ok;
        markCephMargins(h, m_CcdInfo.ccdH, m_Binning, m_RowStates);
    }
    // A neutral 1.0 for each row until calcGains() has measured the compensated image.
    m_Gain.assign(hs, 1.0f);
    if (calibrateZyrex4(work, CALIB_COMPENSATE) != 0) {
        VLOG(LS_ERR, "initPanCalibration(): gray calib failed.");
        return -3;
    }
    if (calcGains(m_CcdInfo, work, m_IsPan, m_Gain) < 0) {
        VLOG(LS_ERR, "m_Gain calculation failed.");
        return -4;
    }
    // The gaps are ORed into the states, so this has to follow the margin functions, which start
    // by resetting the whole vector.
    markCcdGaps(m_CcdInfo, m_Binning, m_RowStates);
    // Until this call both maps hold just the zeros assigned above; the yLowTop search and
    // detectBadRowsPan() depend on the result.
    calcLinemaps();
    if (!m_IsPan) {
        // Looks for the first usable row of the lower two chips and stores its position in
        // calibrated rows. With binning 1 markCephMargins() has marked the first 41 rows there, so
        // the search can end at h - 2 * ccdH + 41 at the earliest.
        for (int j = std::max(0, h - 2 * m_CcdInfo.ccdH); j < h; ++j) {
            if (!(m_RowStates[static_cast<std::size_t>(j)] & ROW_NONIMAGE)) {
                m_CalcOffset.yLowTop = m_LineMapNoncal[static_cast<std::size_t>(j)];
                break;
            }
        }
    } else {
        readEEPROMDump(false);
        // The bad-row search needs two images: work is compensated only and keeps the raw row
        // numbers, while work2 gets the full calibration. Starting again from img keeps the
        // compensation from being applied twice.
        Image work2 = img.cloneView();
        if (calibrateZyrex4(work2, CALIB_FULL) != 0) {
            VLOG(LS_ERR, "initPanCalibration(): gray calib failed.");
            return -5;
        }
        detectBadRowsPan(m_CcdInfo, work2, work);
    }
    return phantomMissing ? VEXIL_SENSOR_CEPH_CALIB_PHANTOM_NOT_FOUND : 1;
}

// ---------------------------------------------------------------------------------------------------------
// Row states

void Zyrex4Calibrator::markPanMargins(int bin, int h, std::vector<unsigned char>& states) const
{
    // A binning of 0 counts as 1, which keeps the divisions below defined.
    bin = std::max(bin, 1);
    // This drops all earlier states, so marks from other passes have to be added afterwards.
    states.assign(static_cast<std::size_t>(std::max(h, 0)), 0);
    // The margins are given in unbinned rows. Type 1 with binning 2 loses 125 / 2 = 62 rows at the
    // top and 83 / 2 = 41 at the bottom; other types with binning 2 lose 104 at the top and none
    // at the bottom.
    const int top = m_DevType == 1 ? 125 / bin : 208 / bin;
    const int bottom = m_DevType == 1 ? 83 / bin : 0;
    for (int y = 0; y < h; ++y)
        if (y < top || y >= h - bottom)
            states[static_cast<std::size_t>(y)] = ROW_NONIMAGE;
}

// Marks a strip on each side of the seam between the upper and lower chip pairs. ccdH counts image
// rows already, so only the strip height is divided by the binning. With h 4000, ccdH 1000 and
// binning 2, rows 1980-1999 and 2000-2019 become ROW_NONIMAGE.
void Zyrex4Calibrator::markCephMargins(int h, int ccdH, int bin, std::vector<unsigned char>& states)
{
    bin = std::max(bin, 1);
    states.assign(static_cast<std::size_t>(std::max(h, 0)), 0);
    const int m = 41 / bin;
    auto mark = [&](int a, int b) {
        // Both ends are cut to the image, so a short image loses part of a strip instead of being
        // written past its end.
        for (int y = std::max(a, 0); y < std::min(b, h); ++y)
            states[static_cast<std::size_t>(y)] = ROW_NONIMAGE;
    };
    mark(2 * ccdH - m, 2 * ccdH);
    mark(h - 2 * ccdH, h - 2 * ccdH + m);
}

// Marks the rows around the joint between chip p and chip p + 1, for even p. The first few rows
// get ROW_BAD and the rest ROW_NONIMAGE. With ccdH 1000, nonImgRows 10 and binning 1, the joint
// after chip 0 gives bad rows 990-993 and non-image rows 994-1009.
void Zyrex4Calibrator::markCcdGaps(const CcdInfo& ccdInfo, int bin, std::vector<unsigned char>& states)
{
    const int h = static_cast<int>(states.size());
    const int ccdH = ccdInfo.ccdH;
    const int nonImg = ccdInfo.nonImgRows;
    const int bad = bin == 1 ? 4 : 2;
    for (int p = 0; p < ccdInfo.ccdN; p += 2) {
        const int top = p * ccdH + (ccdH - nonImg);
        const int end = p * ccdH + ccdH + nonImg; // exclusive
        // ORing keeps the margin marks that are already there.
        for (int y = std::max(top, 0); y < std::min(end, h); ++y)
            states[static_cast<std::size_t>(y)] |= (y < top + bad) ? ROW_BAD : ROW_NONIMAGE;
    }
    VLOG(LS_TRACE, "row_states[y] DONE. (gap and non-img rows marked.)");
}

// ---------------------------------------------------------------------------------------------------------
// Gains

int Zyrex4Calibrator::calcGains(const CcdInfo& ccdInfo, const Image& img, bool isPan, std::vector<float>& gains) const
{
    // The gain of a row is the average level divided by that row's own level, measured in a window
    // of columns. The steps are: choose the window, take the row means, find the lit part of the
    // profile, average it, then turn means into gains. It returns -1 when no valid window or no
    // usable row exists.
    const int w = img.w();
    const int h = img.h();
    const int bin = std::max(m_Binning, 1);
    const int ccdH = ccdInfo.ccdH;
    // This row carries status values instead of picture content; statusPhase() reads the phase
    // from them.
    const unsigned short* ref = rowPtr(img, ccdH - 4);
    int n = 600 / bin;
    int from = 0;
    if (isPan) {
        // Walks from the right edge to the left in steps of two columns. State 1 means phase 3 has
        // been seen; the first phase 0 after it ends the walk. If that never happens, x ends up
        // below 0 and the default window is used.
        int state = 0;
        int x = w - 1;
        for (; x >= 0; x -= 2) {
            const int ph = z4::statusPhase(ref[x]);
            if (state == 0 && ph == 3)
                state = 1;
            else if (state == 1 && ph == 0)
                break;
        }
        if (x >= 0) {
            VLOG(LS_TRACE, "Calc gain-profile: End of calseq found, first image col: %d.", x);
            // The window ends 400 columns left of the point found. With binning 1 and x = 5000,
            // from is 4000 and columns 4000-4599 are averaged.
            from = x - n - 400;
            if (from < 0) {
                VLOG(LS_ERR, "Failed to resolve gain range: image not wide enough.x: %d, from: %d.", x, from);
                return -1;
            }
        } else {
            from = w - n - 400;
            if (from < 0) {
                VLOG(LS_ERR, "Failed to resolve gain range, code: %d, x: %d, from: %d.", state, x, from);
                return -1;
            }
            VLOG(LS_TRACE,
                 "Calc gain-profile: Could not find end of calseq, using default values to get sample x-range.");
            VLOG(LS_ERR, "Failed to find calseq end, using default range instead.");
        }
        if (w < from + n) {
            VLOG(LS_ERR, "Image not wide enough.");
            return -1;
        }
    } else {
        // Searches from the right for the first column with xray activity. Column 0 is not tested,
        // so c < 1 means that nothing was found.
        int c = w - 1;
        while (c >= 1 && !Z4_getcolXrayAct(img, c, 0, ccdH))
            --c;
        if (c < 1) {
            VLOG(LS_ERR, "Failed to calibrate: Could not find xray begin position.");
            return -1;
        }
        n = 500 / bin;
        // With binning 1 and c = 6000, from is 6000 - 1350 - 500 = 4150, so columns 4150-4649 are
        // used. The upper half reads m_CalcOffset.x columns further left, which is why the check
        // subtracts it.
        from = c - 1350 / bin - n;
        if (from - m_CalcOffset.x < 0 || w < from + n) {
            VLOG(LS_ERR, "Failed to calibrate: Invalid x-range to calc gain normalization.");
            return -1;
        }
    }

    // The vector holds row means first and gains later. Non-image rows start at 0, and those
    // between the two margins keep that value.
    gains.assign(static_cast<std::size_t>(h), 0.0f);
    // One pixel per image row, laid out as a single line, so that the horizontal mean filter
    // smooths along the row direction of the sensor.
    imgt::ImageT2<unsigned short> profile(static_cast<unsigned long>(h), 1, imgt::InitValue<unsigned short>(0, true));
    for (int y = 0; y < h; ++y) {
        if (!Z4_isImageRow(y, ccdH, ccdInfo.nonImgRows))
            continue;
        // In ceph mode the two halves are displaced by the offset; shifting the upper window makes
        // both halves sample matching columns.
        const int x0 = (!isPan && y < h / 2) ? from - m_CalcOffset.x : from;
        const unsigned short* p = rowPtr(img, y) + x0;
        long long sum = 0;
        for (int i = 0; i < n; ++i)
            sum += p[i];
        const double mean = static_cast<double>(sum) / n;
        gains[static_cast<std::size_t>(y)] = static_cast<float>(mean);
        profile.origin()[y] = static_cast<unsigned short>(std::clamp(mean, 0.0, 65535.0));
    }
    imgt::ImageT2<unsigned short> smoothed;
    imgt::utils::filterMeanHoriz(profile, smoothed, 11, imgt::Rect::null());
    const unsigned short* s = smoothed.origin();
    // The reference level is taken on the first chip, m_Post + 26 rows before its end. A third of
    // it is the threshold for the lit area.
    const int centerPos = std::clamp(ccdH - m_Post - 26, 0, h - 1);
    const int centerval = s[centerPos];
    const int low = centerval / 3;
    int up = 0, dn = 0;
    // up is the first row from the top above the threshold and dn the distance of the first such
    // row from the bottom. Each search covers one chip height, and the value stays 0 if nothing
    // exceeds the threshold.
    for (int j = 0; j < ccdH && j < h; ++j)
        if (s[j] > low) {
            up = j;
            break;
        }
    for (int k = 0; k < ccdH && k < h; ++k)
        if (s[h - 1 - k] > low) {
            dn = k;
            break;
        }
    // Moves the margins further inward, past the slope of the profile. Binning 1 gives 2 * 200 / 3
    // = 133 rows, so up = 150 leads to marginUp = 283.
    const int hm = (2 * (200 / bin)) / 3;
    const int marginUp = up + hm;
    const int marginDn = dn + hm;
    VLOG(LS_TRACE, "Calc gain-profile: Will calc gains from x-range: %d - %d.", from, from + n - 1);
    VLOG(LS_TRACE, "  Centerval: %d (pos: %d), lowval: %d", centerval, centerPos, low);
    VLOG(LS_TRACE, "  Detected 1/3 levels: Up: %d, Dn: %d, H: %d.", up, dn, h);
    VLOG(LS_TRACE, "  => Margin sizes to use: Up: %d, Dn: %d, imgH: %d.", marginUp, marginDn, h);

    double sum = 0;
    int count = 0;
    for (int y = marginUp; y < h - marginDn; ++y) {
        if (Z4_isImageRow(y, ccdH, ccdInfo.nonImgRows)) {
            sum += gains[static_cast<std::size_t>(y)];
            ++count;
        }
    }
    if (count == 0) {
        VLOG(LS_ERR, "Failed to calculate gain avarage.");
        return -1;
    }
    const double avg = sum / count;
    for (int y = 0; y < h; ++y) {
        if (!Z4_isImageRow(y, ccdH, ccdInfo.nonImgRows))
            continue;
        float& g = gains[static_cast<std::size_t>(y)];
        // With an average of 20000, a row mean of 16000 gives 1.25, and a mean of 5000 gives 4.0,
        // which is limited to 2.8. A row without signal gets 0.2 and is not divided by.
        const double v = g != 0 ? avg / g : 0.0;
        g = static_cast<float>(std::clamp(v, 0.2, 2.8));
    }
    // The margin rows take the gain at the edge of the measured area. This has to follow the loop
    // above, because the vector holds means before it. A count above 0 implies marginUp < h -
    // marginDn, so both indexes are valid.
    const float topGain = gains[static_cast<std::size_t>(marginUp)];
    const float bottomGain = gains[static_cast<std::size_t>(h - marginDn - 1)];
    for (int y = 0; y < marginUp; ++y)
        gains[static_cast<std::size_t>(y)] = topGain;
    for (int y = h - marginDn; y < h; ++y)
        gains[static_cast<std::size_t>(y)] = bottomGain;
    VLOG(LS_TRACE, "Calc gain-profile: Gain profile calc DONE.");
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Bad rows

void Zyrex4Calibrator::readEEPROMDump(bool)
{
    // The dump is text: a decimal flag word, eight row numbers, a count, and then that many
    // further row numbers.
    FILE* f = vexil::utils::openRegularFile(kEepromDump, "r");
    if (!f) {
        std::remove(kEepromDump);
        return;
    }
    // All nine leading values have to parse before any row is marked, so a truncated head has no
    // effect.
    int flags = 0;
    unsigned rows[8] = {};
    bool ok = std::fscanf(f, "%d", &flags) == 1;
    for (int i = 0; i < 8 && ok; ++i)
        ok = std::fscanf(f, "%u", &rows[i]) == 1;
    if (!ok) {
        std::fclose(f);
        return;
    }
    VLOG(LS_WARN, "Reading bad lines from eepromDump.txt!");
    const int bin = std::max(m_Binning, 1);
    const long long h = static_cast<long long>(m_RowStates.size());
    // The dump comes from the sensor: a row outside the image is reported and skipped.
    auto mark = [&](long long row) {
        if (row < 0 || row >= h) {
            VLOG(LS_WARN, "Bad line %lld from eepromDump.txt is outside the image (%lld rows), ignored.", row, h);
            return;
        }
        m_RowStates[static_cast<std::size_t>(row)] |= ROW_BAD;
    };
    // Bits 4 to 7 select the entries with the same index: flags 48 marks rows[4] and rows[5].
    // Entries 0 to 3 are read just to get past them. The dump counts unbinned rows, so row 1001
    // with binning 2 marks image row 500.
    for (int bit = 4; bit < 8; ++bit)
        if (flags & (1 << bit))
            mark(static_cast<long long>(rows[bit]) / bin);
    int count = 0;
    if (std::fscanf(f, "%d", &count) == 1) {
        // A negative count skips the loop. A value that does not parse ends it, and the rows
        // marked so far stay marked.
        for (int i = 0; i < std::min(count, kMaxEepromRows); ++i) {
            int v = 0;
            if (std::fscanf(f, "%d", &v) != 1)
                break;
            // Entries with bit 15 set are passed over but still use up one of the counted places.
            if (v & 0x8000)
                continue;
            mark(static_cast<long long>(v) / bin);
        }
    }
    // The file is closed first, as some systems refuse to delete an open one. Deleting it keeps
    // the next run from applying the same rows again.
    std::fclose(f);
    std::remove(kEepromDump);
}

// Returns the column with the highest value in row ccdH - 5 among those whose status phase is 0.
// The first of several equal maxima wins. The result is -1 when there is no valid column or when
// all candidates are 0.
int Zyrex4Calibrator::findMaxDarkCurrentZ4(const Image& img, int ccdN, int ccdH) const
{
    const int first = Z4_getFirstValidCol(img, ccdN);
    if (first < 0) {
        VLOG(LS_ERR, "findMaxDarkCurrentZ4(): Invalid input img.");
        return -1;
    }
    const unsigned short* ref = rowPtr(img, ccdH - 4);
    const unsigned short* tdi = rowPtr(img, ccdH - 5);
    int best = -1;
    unsigned short bestV = 0;
    for (int x = first; x <= img.w() - 2; ++x) {
        if (z4::statusPhase(ref[x]) == 0 && tdi[x] > bestV) {
            bestV = tdi[x];
            best = x;
        }
    }
    return best;
}

// Finds the row with the strongest vertical change near the top or bottom edge, averaged over up
// to 600 / bin columns around the column from findMaxDarkCurrentZ4(), and moves it inward. Without
// such a column the result is 0.
int Zyrex4Calibrator::calc_upperOrLower_limitZ4(const CcdInfo& ccdInfo, const Image& img, bool upper) const
{
    const int xm = findMaxDarkCurrentZ4(img, ccdInfo.ccdN, ccdInfo.ccdH);
    if (xm < 0) {
        VLOG(LS_ERR, "calc_upperOrLower_limitZ4(): Invalid input img.");
        return 0;
    }
    const int bin = std::max(m_Binning, 1);
    const int h = img.h();
    const int half = 300 / bin;
    const imgt::Rect roi = imgt::intersectionOf(imgt::Rect(xm - half, 0, 2 * half, h), imgt::Rect(0, 0, img.w(), h));
    // With binning 1 the upper edge is searched in rows 9-599 and the lower one in rows h - 600 to
    // h - 10.
    const int start = upper ? 9 / bin : h - 600 / bin;
    const int end = upper ? 600 / bin : h - 9 / bin;
    int pos = 0;
    if (roi.area() > 0) {
        imgt::ImageT2<unsigned short> d;
        imgt::utils::differentiate_y(img, d, roi);
        double best = 0;
        for (int y = std::max(start, 0); y < std::min(end, h); ++y) {
            if (!Z4_isImageRow(y, ccdInfo.ccdH, ccdInfo.nonImgRows))
                continue;
            // The region starts at row 0 and has the full height, so y is the same row in d and in
            // img; column 0 of d is roi.x().
            const unsigned short* p = rowPtr(d, y);
            long long sum = 0;
            for (int x = 0; x < roi.w(); ++x)
                sum += p[x];
            const double mean = static_cast<double>(sum) / roi.w();
            if (mean > best) {
                best = mean;
                pos = y;
            }
        }
    }
    // Steps 70 unbinned rows into the picture, away from the edge itself: an upper edge at 120
    // gives 190. The checks below hold the result inside the search band, so 580 + 70 becomes 600.
    int result = upper ? pos + 70 / bin : pos - 70 / bin;
    if (result < start) {
        VLOG(LS_ERR, "Detect xray up/down limits: Could not find upper edge! Using default instead.");
        result = start;
    }
    if (result > end) {
        VLOG(LS_ERR, "Detect xray up/down limits: Could not find lower edge! Using default instead.");
        result = end;
    }
    return result;
}

// Marks raw rows whose step to the neighbouring row, measured in the calibrated image, exceeds
// three times the average step. The limits are found in raw rows, converted with m_LineMapNoncal
// to calibrated rows, and each hit is taken back to a raw row with m_LineMap. The maps and row
// states therefore have to be filled first.
void Zyrex4Calibrator::detectBadRowsPan(const CcdInfo& ccdInfo, const Image& cal, const Image& raw)
{
    if (m_LineMapNoncal.empty()) {
        VLOG(LS_ERR, "line_map_noncal_cal NULL");
        return;
    }
    if (m_LineMap.empty()) {
        VLOG(LS_ERR, "line_map NULL");
        return;
    }
    if (m_RowStates.empty()) {
        VLOG(LS_ERR, "row_states NULL");
        return;
    }
    const int xm = findMaxDarkCurrentZ4(raw, ccdInfo.ccdN, ccdInfo.ccdH);
    // The -1 of a failed search is not caught here but by the xL < 0 test below.
    if (xm == 0)
        return;
    const int bin = std::max(m_Binning, 1);
    const int c = 400 / bin;
    const int xL = xm - c;
    const int xR = xm + c;
    if (xL < 0 || xL >= cal.w() || xL >= xR || xR >= cal.w()) {
        VLOG(LS_ERR, "Invalid xL: %d / xR: :%d, imgW: %d", xL, xR, cal.w());
        return;
    }
    const int upper = calc_upperOrLower_limitZ4(ccdInfo, raw, true);
    const int lower = calc_upperOrLower_limitZ4(ccdInfo, raw, false);
    const int rawH = raw.h();
    if (upper < 0 || upper >= rawH || upper >= static_cast<int>(m_LineMapNoncal.size())) {
        VLOG(LS_ERR, "ERR: noncalUpper invalid: %d.", upper);
        return;
    }
    if (lower < 0 || lower >= rawH || lower >= static_cast<int>(m_LineMapNoncal.size())) {
        VLOG(LS_ERR, "ERR: noncalLower invalid: %d.", lower);
        return;
    }
    const int calUp = m_LineMapNoncal[static_cast<std::size_t>(upper)];
    const int calLo = std::min(m_LineMapNoncal[static_cast<std::size_t>(lower)], cal.h());
    // An empty band has nothing to check, and leaving here keeps the divisor of the average above
    // 0.
    if (calLo <= calUp)
        return;
    imgt::ImageT2<unsigned short> d;
    imgt::utils::differentiate_y(cal, d, imgt::Rect(xL, 0, 2 * c, cal.h()));
    std::vector<int> profile(static_cast<std::size_t>(calLo - calUp));
    double sum = 0;
    for (int y = calUp; y < calLo; ++y) {
        const unsigned short* p = rowPtr(d, y);
        long long s = 0;
        for (int x = 0; x < 2 * c; ++x)
            s += p[x];
        const double mean = static_cast<double>(s) / (2 * c);
        // The stored mean loses its fraction while the average keeps it, so ratios of small values
        // come out slightly low.
        profile[static_cast<std::size_t>(y - calUp)] = static_cast<int>(mean);
        sum += mean;
    }
    const double avg = sum / (calLo - calUp);
    const double limit = 3.0;
    for (int y = calUp; y < calLo; ++y) {
        const double ratio = profile[static_cast<std::size_t>(y - calUp)] / avg;
        // Written as a negation so that 0 / 0, from a band without any steps, counts as a good
        // row. With an average of 40, a step of 130 gives 3.25 and is marked; 120 gives exactly 3
        // and is not.
        if (!(ratio > limit))
            continue;
        if (y < 0 || y >= cal.h() || y >= static_cast<int>(m_LineMap.size())) {
            VLOG(LS_ERR, "invalid calY: %d, calimgH: %d.", y, cal.h());
            break;
        }
        const int r = m_LineMap[static_cast<std::size_t>(y)];
        if (r < 0 || r >= rawH || r >= static_cast<int>(m_RowStates.size())) {
            VLOG(LS_ERR, "invalid rawY: %d, calY: %d, rawimgH: %d.", r, y, rawH);
            break;
        }
        m_RowStates[static_cast<std::size_t>(r)] |= ROW_BAD;
        VLOG(LS_TRACE, "Found bad row: raw: %d, cal: %d. avg: %.5f, mult: %.5f, limit: %.5f.", r, y, avg, ratio,
             limit);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Ceph offset and stitching

bool Zyrex4Calibrator::calcCephOffset(const Image& img, CephSensorOffset& offset) const
{
    // Works on a clone because pixelMax is changed for the edge filter, and the caller's image
    // must keep its own value.
    Image c = img.cloneView();
    c.attrib().pixelMax = 65535;
    const int b = std::max(m_Binning, 1);
    const int w = c.w();
    // Each entry is left, right, top, bottom in unbinned pixels, with the columns counted from the
    // right edge. Boxes 0 and 1 lie in the upper half and 2 and 3 in the lower one. With binning 1
    // the image has to be at least 6000 wide and 4020 high to contain them all.
    const int boxes[4][4] = {{w - 6000 / b, w - 4200 / b, 2820 / b, 3420 / b},
                             {w - 4500 / b, w - 3300 / b, 2820 / b, 3420 / b},
                             {w - 6000 / b, w - 3900 / b, 3660 / b, 4020 / b},
                             {w - 4200 / b, w - 2700 / b, 3660 / b, 4020 / b}};
    double k[4] = {}, q[4] = {}, r[4] = {}, r2[4] = {};
    bool ok = true;
    const imgt::Rect whole(0, 0, w, c.h());
    for (int i = 0; i < 4; ++i) {
        const imgt::Rect rect(boxes[i][0], boxes[i][2], boxes[i][1] - boxes[i][0], boxes[i][3] - boxes[i][2]);
        if (rect.empty() || !whole.contains(rect)) {
            VLOG(LS_ERR, "Edge[%d] area %s is outside the image.", i, rect.toStr().c_str());
            ok = false;
            continue;
        }
        imgt::ImageT2<unsigned short> e;
        imgt::utils::differentiateMedian(c, e, rect);
        // findEdge() gets a bare pointer with width and height but no row length, so the pixels
        // have to lie without gaps between rows.
        if (e.dataRowLength() != static_cast<std::size_t>(e.w()))
            e = e.cloneView();
        CalibrationTools::findEdge(e.origin(), static_cast<short>(e.w()), static_cast<short>(e.h()), k[i], q[i], r[i],
                                   r2[i]);
        const double corr = i % 2 == 0 ? r[i] : r2[i];
        VLOG(LS_TRACE, "Edge[%d] k: %f, b: %f, corr: %f.", i, k[i], q[i], corr);
        // A flat area has no edge: its fit quality is not a number and counts as too low.
        if (!(corr >= kMinEdgeCorr)) {
            VLOG(LS_ERR, "Edge[%d] corr: %f too low, min required: %f.", i, corr, kMinEdgeCorr);
            ok = false;
        }
    }
    // Each edge is used as x = q + k * y within its box. This is the distance from edge 1 at the
    // bottom of its box to edge 3 at the top of its own. With binning 1, q[3] = 100, q[1] = 150
    // and k[1] = 0.2, it is 300 + 100 - 150 - 120 + 0.8 = 130.8, so x becomes 130.
    const double xv = (w - 4200 / b + q[3]) - (w - 4500 / b + q[1] + (3420 / b - 2820 / b) * k[1]) + 0.8;
    int x = 627 / b;
    // The double is checked before the cast, because converting a NaN or a value beyond int is
    // undefined.
    if (std::isfinite(xv) && xv > -1.0 && xv < 730 / b + 1.0 && static_cast<int>(xv) >= 0 &&
        static_cast<int>(xv) <= 730 / b)
        x = static_cast<int>(xv);
    else
        ok = false;
    // Dividing the horizontal distance by the mean slope turns it into rows. With binning 1, x =
    // 130, q[0] = 200, q[2] = 60 and a mean slope of 0.5, this is 840 - 270 / 0.5 + 0.5 = 300.5,
    // and y becomes 300 - 78 = 222. A zero slope gives no finite value and is rejected below.
    const double yv = (3660 / b - 2820 / b) - (x + q[0] - q[2]) / std::fabs((k[0] + k[2]) / 2) + 0.5;
    int y = 258 / b;
    if (std::isfinite(yv) && yv > -1e6 && yv < 1e6 && static_cast<int>(yv) - 78 / b >= 0 &&
        static_cast<int>(yv) - 78 / b <= 500 / b)
        y = static_cast<int>(yv) - 78 / b;
    else
        ok = false;
    // An offset from a failed detection is no measurement: the whole fallback is used.
    if (!ok) {
        x = 627 / b;
        y = 258 / b;
    }
    // yLowTop is left alone; initCalibration() sets it.
    offset.x = x;
    offset.y = y;
    return ok;
}

// Works in two steps: first the ranges outside the calibration sequence, then the xray ranges
// within those. Returns the number of pairs, 0 if there are none, or a negative value on errors;
// pairs is empty unless the count is positive.
int Zyrex4Calibrator::resolveExpRanges(z4::VectorIntPair& pairs) const
{
    pairs.clear();
    const int x0 = Z4_getFirstValidCol(m_Image, m_CcdInfo.ccdN);
    const int n = m_Image.w() - std::max(x0, 0);
    z4::VectorIntPair ranges, scratch;
    const int nr = z4::ImgExpInfo::Z4_resolveNonCalseqRanges(m_Image, n, m_CcdInfo.ccdH, ranges);
    if (nr == 0) {
        VLOG(LS_NOTE, "No noncalib seq ranges was found.");
        return 0;
    }
    if (nr < 0) {
        VLOG(LS_ERR, "Resolve noncalseq range err: %d.", nr);
        return -1;
    }
    const int nx = z4::ImgExpInfo::Z4_resolveXrayRanges(m_Image, n, m_CcdInfo.ccdH, m_CcdInfo.integrCols, ranges,
                                                        scratch, pairs);
    if (nx == 0) {
        pairs.clear();
        VLOG(LS_NOTE, "Z4_resolveXrayRanges did not find any xray ranges.");
        return 0;
    }
    if (nx < 0) {
        pairs.clear();
        VLOG(LS_ERR, "resolve xray ranges err: %d.", nx);
        return -2;
    }
    return static_cast<int>(pairs.size());
}

// Builds the stitched image in out; the offset itself is not changed. Each rejected input has its
// own negative code, and out is not touched before the stitcher runs.
int Zyrex4Calibrator::updateCephOffset(const CephSensorOffset& off, int colAdd, int rowAdd,
                                       const z4::VectorIntPair& pairs, const Image& img, Image& out) const
{
    const int w = img.w();
    const int h = img.h();
    const int bin = std::max(m_Binning, 1);
    // The seam has to lie in the middle third: for h = 3000, between 1000 and 2000.
    if (off.yLowTop < h / 3 || off.yLowTop > 2 * h / 3)
        return -1;
    if (off.x < 0 || off.x > 730 / bin)
        return -2;
    if (off.y < 0 || off.y > 500 / bin)
        return -3;
    const unsigned short* row0 = img.origin();
    // The size is tested first, so the pixels of an empty image are not read. A first row of
    // nothing but zeros is refused.
    if (h < 1 || w < 1 || std::none_of(row0, row0 + w, [](unsigned short v) { return v != 0; }))
        return -4;
    imgt::Rect crop(0, 0, w, h);
    if (!pairs.empty()) {
        if (pairs.size() > 1)
            VLOG(LS_WARN, "Too many xrayranges: %d, expected only one.", static_cast<int>(pairs.size()));
        // The ends may come in either order and both belong to the range, hence the + 1: (900,
        // 100) gives columns 100-900 and a width of 801. Only the first pair is used.
        const int a = std::clamp(std::min(pairs[0].first, pairs[0].second), 0, w - 1);
        const int e = std::clamp(std::max(pairs[0].first, pairs[0].second), 0, w - 1);
        crop = imgt::Rect(a, 0, e - a + 1, h);
    } else {
        VLOG(LS_WARN, "xray range not properly set for stitching!");
    }
    VLOG(LS_INFO, "stitch will use xrange: %d-%d.", crop.x(), crop.x() + crop.w() - 1);
    imgt::ceph::StitchConf conf;
    conf.cropRect = crop;
    conf.columnOffset = colAdd + off.x;
    conf.overlapRows = rowAdd + off.y;
    conf.splitRow = off.yLowTop;
    conf.overlapMargin = m_CcdInfo.integrCols;
    conf.showAll = true;
    imgt::ceph::CephStitcher stitcher;
    return stitcher.stitchNoWarp(img, conf, out) != 0 ? -5 : 0;
}

// Drops the columns up to and including the one where the tenth non-zero pixel is found, counted
// over all columns so far. The image keeps its width. With w 5000 and the tenth pixel in column
// 119, columns 120-4999 move to 0-4879 and the last 120 become 0. Returns -1 without a change if
// there is no such column or it is the last one.
int Zyrex4Calibrator::removeLeftNonImage(Image& img)
{
    const int w = img.w();
    const int h = img.h();
    const std::size_t rl = img.dataRowLength();
    long long count = 0;
    for (int c = 0; c < w; ++c) {
        const unsigned short* p = img.origin() + c;
        for (int y = 0; y + 1 < h; ++y)
            count += p[static_cast<std::size_t>(y) * rl] != 0;
        if (count > 9) {
            const int s = c + 1;
            if (s >= w)
                return -1;
            for (int y = 0; y < h; ++y) {
                unsigned short* row = img.origin() + static_cast<std::size_t>(y) * rl;
                // A forward copy is valid for these overlapping ranges because the target starts
                // before the source.
                std::copy(row + s, row + w, row);
                std::fill(row + (w - s), row + w, 0);
            }
            return 0;
        }
    }
    return -1;
}

} // namespace vexil::sensor::calibration
