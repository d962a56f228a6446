// The pan and ceph finishing of a calibrated line-sensor image: XQV, the reprocess copy, logarithm,
// levels, DICE or DICE2, S-curve and FMH; the ceph halves are joined first (column shift and crop on
// the older generations, stitching on z4).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/ceph/stitchConf.h"
#include "imgt/filter/threshold.h"
#include "imgt/imageT2.h"
#include "imgt/ranget.h"
#include "legacy/imageprocess/Image.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/LineFilters.h"
#include "legacy/imageprocess/Pyramid.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "legacy/vhdev/VhZyrex2Finish.h"
#include "legacy/vhdev/VhZyrex2Internal.h"
#include "sensor/z4/cephStitch.h"

namespace vexil {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;

// The ceph path reads all its settings from this section, while the pan path picks a section by
// program.
const char* const kCephSection = "ZYREX2_C";

// The right edge is the last column inside: x 10 and width 5 give 14. An empty rectangle returns x
// instead of a column left of it. bottomOf() does the same for rows.
int rightOf(const imgt::Rect& r) { return r.w() > 0 ? r.x() + r.w() - 1 : r.x(); }
int bottomOf(const imgt::Rect& r) { return r.h() > 0 ? r.y() + r.h() - 1 : r.y(); }

// Copies the view's rows to the start of buffer, w values a row (the view may lie in buffer itself,
// at or after the place each row goes to).
void compactInto(const Image16& img, unsigned short* buffer)
{
    // Rows are moved from top to bottom. In a shared buffer a row's new place is never behind its
    // old one, so no row still to be read is overwritten, and memmove covers an overlap within the
    // row.
    const std::size_t w = static_cast<std::size_t>(img.w());
    for (int y = 0; y < img.h(); ++y)
        std::memmove(buffer + static_cast<std::size_t>(y) * w, &img.at(0, static_cast<unsigned long>(y)),
                     w * sizeof(unsigned short));
}

} // namespace

namespace zyrex2 {

// Returns null rather than throwing when memory runs out, also when a test forces that case. Both
// finishing methods test for it and stop.
std::unique_ptr<ImageInfo> newRecord()
{
    if (vhdev::allocationFails())
        return nullptr;
    return std::unique_ptr<ImageInfo>(new (std::nothrow) ImageInfo());
}

} // namespace zyrex2

// ---------------------------------------------------------------------------------------------------------
// Shared pieces

void CVhZyrex2::rebuildLogImage()
{
    // Builds a logarithmic copy of the raw image in m_logImage and leaves the raw image linear.
    // calibratePan() searches the image borders in this copy when the image itself does not get
    // the logarithm.
    const std::size_t n = static_cast<std::size_t>(std::max(m_raw_width, 0)) * std::max(m_raw_height, 0);
    std::unique_ptr<unsigned short[]> lut = vhdev::allocate<unsigned short>(65536);
    // When the copy cannot be allocated m_logImage is left empty. calibratePan() compares its size
    // before use and falls back to the raw image.
    if (!lut || !m_pRawImage || !vhdev::reallocate(m_logImage, n)) {
        VLOG(LS_FATAL, "Out Of Memory Error, %li, %li, w: %d, h: %d.", static_cast<long>(n), 65536L, m_raw_width,
             m_raw_height);
        return;
    }
    CalcLogLutto16(lut.get(), 65535);
    // The table has an entry for each possible 16-bit value, so the pixel can serve as index
    // without a range test.
    for (std::size_t i = 0; i < n; ++i)
        m_logImage[i] = lut[m_pRawImage[i]];
}

// Replaces the pixels of a window by their logarithm. The pixels are overwritten, so a second call
// on the same window would apply the logarithm twice. False means the table could not be
// allocated, and then the image is unchanged.
bool CVhZyrex2::applyLogInPlace(std::size_t offsetX, std::size_t stride, std::size_t w, std::size_t h)
{
    std::unique_ptr<unsigned short[]> lut = vhdev::allocate<unsigned short>(65536);
    if (!lut) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return false;
    }
    CalcLogLutto16(lut.get(), 65535);
    for (std::size_t y = 0; y < h; ++y) {
        // The stride is the full row length in the buffer, w only the part to convert: with stride
        // 3000 and offset 100, row 2 starts at value 6100.
        unsigned short* p = m_pRawImage + y * stride + offsetX;
        for (std::size_t x = 0; x < w; ++x)
            p[x] = lut[p[x]];
    }
    return true;
}

// Supplies the unfinished source image to store beside the reprocess copy, or null when there is
// none. On z4 the result points to holder, so holder has to live as long as the pointer is used.
const Image16* CVhZyrex2::reprocessSource(Image16& holder) const
{
    if (isZyrex4()) {
        const auto& ring = m_imgStream.ring();
        const long long need = static_cast<long long>(m_imgStream.sensorLen()) * m_imgStream.capColN();
        // The view spans sensorLen * capColN values. A ring that holds fewer is refused, since the
        // view would reach past its end.
        if (!ring.data() || need < 1 || ring.capacity() < need)
            return nullptr;
        // Each row of the view is one sensor line. Nothing is copied, so the ring must stay in
        // place while the view is in use.
        holder = Image16(const_cast<unsigned short*>(ring.data()), static_cast<unsigned long>(m_imgStream.sensorLen()),
                         static_cast<unsigned long>(m_imgStream.capColN()), imgt::ByReference);
        return &holder;
    }
    return m_image.isEmpty() ? nullptr : &m_image;
}

// Copies the state of device, exposure and patient into the record. Sizes, region and levels of
// the image are not final here: both callers set them afterwards, and they must do so before the
// record is saved.
void CVhZyrex2::fillRecord(ImageInfo& r, bool ceph, int family, int program, int adult) const
{
    const ModeEntry* mode = selectedMode();
    r.program = program;
    r.pszDevice = ceph ? kCephSection : getSectionName(program);
    // Family 0 takes its size from the adult argument, or 0 for ceph. The other families use
    // m_patientSize.
    r.patient_size = family == 0 ? (ceph ? 0 : adult) : m_patientSize;
    r.segmentX = m_segMaskX;
    r.segmentY = m_segMaskY;
    // Without a selected mode these fields keep the values the new record started with.
    if (mode) {
        r.nMode = mode->nMode;
        r.nOffsetX = mode->nOffsetX;
        r.nOffsetY = mode->nOffsetY;
        r.nPixelDepth = mode->nPixelDepth;
        r.nPixelSizeH = mode->nPixelSizeH;
        r.nPixelSizeV = mode->nPixelSizeV;
        r.nScanDir = mode->nScanDir;
        r.uAutoExpThreshold = mode->uAutoExpThreshold;
        r.uSensorType = mode->uSensorType;
    }
    r.m_raw_width = m_raw_width;
    r.m_col_counter = static_cast<int32_t>(m_col_counter);
    r.m_UseAutofokus = m_autofocus;
    r.m_logLUTX = m_logLUTX;
    r.m_sensitivity = m_sensitivity;
    r.raw_height = m_raw_height;
    r.raw_width = m_raw_width;
    r.m_Zyrex2CamType = m_Zyrex2CamType;
    r.m_binning = m_binning;
    r.m_D = 0;
    r.m_div = m_div;
    r.device = family;
    r.m_AGCEnabled = m_AGCEnabled;
    r.slices_x = slices_x;
    r.dest_slices_index = m_sliceOrder;
    if (ceph) {
        r.m_ceph_dx = m_cephOffsetX;
        r.m_ceph_dy = m_cephOffsetY;
        r.m_ceph_y = m_cephYLowTop;
        r.cephOrientation = m_CephOrientation;
        r.cephRealOrientation = m_cephRealOrientation;
        r.m_noOfBeams = m_beamCount;
    }
    r.m_kV = m_kV;
    r.m_mA = m_mA;
    r.exptime = m_expTimeMs;
    r.m_magnification = m_magnification;
    r.m_DAP = m_DAP;
    r.m_gamma_used = static_cast<int32_t>(m_gamma_used);
    r.m_clip_level_high_used = m_clip_level_high_used;
    r.m_clip_level_low_used = m_clip_level_low_used;
    r.m_useLogarithm = m_useLogarithm;
    r.m_DICE = m_DICE;
    r.m_FPGAVersion = m_FPGAVersion;
    for (int i = 0; i < 10; ++i)
        r.m_beams[static_cast<std::size_t>(i)] = m_beamX[i];
    r.jawgeom = m_jawgeom;
    r.layermm = m_layermmValue;
    for (std::size_t i = 0; i < 5; ++i) {
        r.m_exptimes[i] = m_exptimes[i];
        r.m_kVs[i] = m_kVs[i];
        r.m_mAs[i] = m_mAs[i];
    }
    for (std::size_t i = 0; i < 4; ++i) {
        r.m_slice_pos_x[i] = m_slice_pos_x[i];
        r.m_slice_pos_y[i] = m_slice_pos_y[i];
        r.m_sliceDistance[i] = m_sliceDistance[i];
        r.m_layermm[i] = m_layermm[i];
        r.m_image_size[i] = m_image_size[i];
        r.m_slice_angle[i] = m_slice_angle[i];
        r.m_jaw_side[i] = m_jaw_side[i];
        r.m_jaw_shape[i] = m_jaw_shape[i];
        r.m_jaw_upperLower[i] = m_jaw_upperLower[i];
        r.m_targetTooth[i] = m_targetTooth[i];
        r.m_jaw_size[i] = m_jaw_size[i];
    }
    r.tmjangle_left = m_tmjangle_left;
    r.tmjangle_right = m_tmjangle_right;
    r.tmjpos_left = m_tmjpos_left;
    r.tmjpos_right = m_tmjpos_right;
    r.m_bCalibrationOn = m_bCalibrationOn;
    r.jawsize = m_jawsize;
    // Burned-in letters and the per-slice joint values are recorded for this family alone.
    if (family == 2) {
        for (std::size_t i = 0; i < 4; ++i) {
            r.m_tmjangle_left[i] = m_tmjangles_left[i];
            r.m_tmjangle_right[i] = m_tmjangles_right[i];
            r.m_tmjpos_left[i] = m_tmjposs_left[i];
            r.m_tmjpos_right[i] = m_tmjposs_right[i];
            // The letter text is cut to two characters, and shorter text stays as it is.
            r.m_deviceBurnLetter[i] = m_deviceBurnLetter[i].substr(0, 2);
            r.m_deviceBurnLetterY[i] = m_deviceBurnLetterY[i];
            // On z4 pan images the letter's position is derived: the distance between the right
            // edges of slice and exposure. With edges at 999 and 2999 it is 2000. An index without
            // a slice gets 0.
            if (ceph || !isZyrex4())
                r.m_deviceBurnLetterX[i] = m_deviceBurnLetterX[i];
            else
                r.m_deviceBurnLetterX[i] = i < m_expInfo.slices.size()
                                               ? rightOf(m_expInfo.rect) - rightOf(m_expInfo.slices[i].rect)
                                               : 0;
        }
    }
    r.m_szZyrexSerialNumber = m_szZyrexSerialNumber;
    r.devSwVersion = m_devSwVersion.substr(0, 15);
    r.m_MainName = m_MainName;
    r.m_SubName = m_SubName;
    r.m_PatientName = m_PatientName;
    r.m_OfficeName = m_OfficeName;
    // A negative type is raised to 0 first, as converting it to unsigned would give a huge number.
    r.deviceTypeID = static_cast<uint64_t>(std::max<int>(m_nDevType, 0));
    r.m_HovlandMode = 0;
    r.m_orvexChasisType = m_orvexChasisType;
    r.dtypMessage = m_dtyp;
    // The array holds left, right, top and bottom, which become position and size: 10, 110, 20,
    // 220 gives x 10, y 20, width 100, height 200.
    r.cephCollimationMm = imgt::Rect(m_cephCollimationMm[0], m_cephCollimationMm[2],
                                     m_cephCollimationMm[1] - m_cephCollimationMm[0],
                                     m_cephCollimationMm[3] - m_cephCollimationMm[2]);
    // For ceph the caller enters the regions itself, because stitching moves them.
    if (!ceph) {
        r.xrayRois = m_expInfo.getSegments();
        r.centerRois = m_expInfo.getSegmentCenters();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Pan

void CVhZyrex2::calibratePan(int family, int program, int adult, bool, bool)
{
    // Finishes a pan image in place in m_pRawImage. The order matters: quality value and reprocess
    // copy need the linear data, so they precede the logarithm or the levels, and the contrast
    // steps come last. Each early return leaves the image as far as it has got.
    ModeEntry* mode = selectedModeRecord();
    int calH = mode ? mode->nCalHeight + m_cephOffsetY : 0;
    if (!mode || calH <= 0 || m_col_counter <= 0 || !m_pRawImage || m_raw_width < 1) {
        VLOG(LS_ERR, "Invalid cal_height or colCount: %d, %d, aborting.", calH, static_cast<int>(m_col_counter));
        return;
    }
    const char* section = getSectionName(program);
    // DICE2 works on logarithmic data, so enabling it switches the logarithm on. This comes first
    // because most branches below depend on m_useLogarithm.
    if (VexilIni::getItem(section, ini::dice::DICE2_ENABLE))
        m_useLogarithm = 1;
    calH += m_cephOffsetY;
    // Rows past the raw height do not exist in the buffer, so the working height is cut to it.
    if (calH > m_raw_height) {
        VLOG(LS_WARN, "Working height %d beyond the image, using %d.", calH, m_raw_height);
        calH = m_raw_height;
    }
    const int W = m_raw_width;
    m_gamma_used = 0;
    VLOG(LS_TRACE, "calibratePan(): Img w: %d, calH: %d.", W, calH);

    imgt::Rect goodRoi;
    if (isZyrex4()) {
        // Without an exposed segment there is no area to single out, and the whole exposure
        // rectangle serves instead.
        if (!m_expInfo.isAnyExposuredSegment()) {
            VLOG(LS_ERR, "No valid (exposured) segment found, using full image as \"good\" image roi.");
            goodRoi = m_expInfo.rect;
        } else if (program >= 6000 && program <= 6999) {
            sensor::z4::SliceSegment seg = m_expInfo.getFirstValidSegment();
            // The inset in pixels follows from the pixel size: 10000 / 48 gives 208. An unset
            // pixel size gives no inset rather than a division by zero.
            const int n = mode->nPixelSizeH > 0 ? 10000 / mode->nPixelSizeH : 0;
            seg.img = imgt::Rect(seg.edge).shrinkAllEdges(n, imgt::Size{n, n});
            // The narrowed segment is stored back, so that later reads of m_expInfo in this
            // method, such as those for the record, see the same area.
            m_expInfo.replaceFirstValidSegment(seg);
            goodRoi = seg.img;
        } else {
            goodRoi = m_expInfo.getFirstValidSegment().img;
        }
    }
    // The logarithm uses the full 16-bit range. Without it the border search below needs a
    // logarithmic copy, which must be made now, before the levels change the pixels. Calibration
    // mode 2 returns before that search and needs none.
    if (m_useLogarithm)
        m_saturationLimit = 65535;
    else if (m_bCalibrationOn != 2)
        rebuildLogImage();

    m_logLUTX = 0;
    m_D = 0;
    // Taken while the values are still linear. A 0 means disabled or failed as well as a measured
    // 0.
    m_EQN = calculateXqv(rawView(), program, family, false);
    VLOG(LS_INFO, "XQV: %d.", static_cast<int>(m_EQN));

    // Without a record nothing further is done, and the image stays calibrated but unfinished.
    std::unique_ptr<ImageInfo> rec = zyrex2::newRecord();
    if (!rec) {
        VLOG(LS_FATAL, "Failed to alloc imInfo");
        return;
    }
    fillRecord(*rec, false, family, program, adult);
    rec->cal_height = calH;
    rec->cal_width = isZyrex4() ? m_cal_width : m_raw_width;
    rec->img_size = SIZE{W, calH};
    if (isZyrex4()) {
        // On z4 the record's region is the usable area chosen above. The older generations enter
        // the full working image.
        rec->roi_size = SIZE{goodRoi.w(), goodRoi.h()};
        rec->start_point = POINT{goodRoi.x(), goodRoi.y()};
    } else {
        rec->roi_size = SIZE{W, calH};
        rec->start_point = POINT{0, 0};
    }
    rec->m_EQN = static_cast<int32_t>(m_EQN);
    // The record describes this image: no levels yet; those of the levelling are written below.
    rec->m_gamma_used = 0;
    rec->m_clip_level_high_used = 0;
    rec->m_clip_level_low_used = 0;
    std::string recordPath;
    // An empty stream name is passed as null, so no copy path is given.
    const char* copyPath = m_streamImageName.empty() ? nullptr : m_streamImageName.c_str();
    if (m_autofocus == 0) {
        // The holder is declared in the same scope as the call because reprocessSource() may
        // return its address.
        Image16 holder;
        // The copy is written before logarithm and levels, so that the finishing can be repeated
        // from it. A failure is logged and the image is finished all the same. The record's path
        // is kept, since the levels are added to the record later.
        const short rc = SaveReprocessImage("PAN", W, calH, m_pRawImage, 0, rec.get(), nullptr,
                                            REPRC_OPT_SAVE_FOR_REPRC, copyPath, reprocessSource(holder), &recordPath);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "PAN reprocessing image not saved: %d.", rc);
        cleanUpLogImages("PAN", 100, "");
    }
    saveTempImageDebug("Pan_BeforePreprocess", W, calH, m_pRawImage);

    if (m_useLogarithm && m_bCalibrationOn != 2) {
        // The full raw height is converted, not just the working height, so no linear rows are
        // left at the bottom of the buffer.
        if (!applyLogInPlace(0, static_cast<std::size_t>(W), static_cast<std::size_t>(W),
                             static_cast<std::size_t>(m_raw_height)))
            return;
        VLOG(LS_TRACE, "Image log applied.");
        saveTempImageDebug("Pan_AfterLog", W, calH, m_pRawImage);
    }
    // Calibration mode 2 ends here: XQV and reprocess copy have been made, and the pixels stay
    // linear.
    if (m_bCalibrationOn == 2) {
        VLOGC(LS_TRACE, LC_FUNC, "End: w: %d, h: %d, calH: %d/%d.", W, calH, calH, mode->nCalHeight);
        return;
    }

    // Remembers that the values were brought to 12 bits. DICE2 is told so, and the classic DICE
    // result is cut back to 4095 because of it.
    bool levelled = false;
    // Levels are applied to linear images alone. Logarithmic ones get their contrast from the
    // S-curve further down.
    if (!m_useLogarithm && m_autofocus == 0) {
        unsigned enabled = 0;
        double clipLow = 0, clipHigh = 0, gamma = 0;
        GetAutoLevelParams(section, &enabled, &clipLow, &clipHigh, &gamma);
        // The object works on m_pRawImage itself, so its operations show directly in the image
        // saved and filtered afterwards.
        Image img(m_pRawImage, W, calH, true, 16);
        unsigned short a = 0, b = 0;
        if (enabled) {
            VLOG(LS_INFO, "Autolevels enabled: Use parameters (%s): low %.3f %%, high %.3f %%, gamma %.2f", section,
                 100 * clipHigh, 100 * clipLow, gamma);
            m_gamma_used = gamma;
            // On the inverted image the bright end lies at the bottom of the histogram. That is
            // why clipHigh is passed where the lower clip is expected, here and in the scaling,
            // and why a second inversion follows.
            img.invert(-1);
            // The limits are read before scaling changes the values, so the recorded levels refer
            // to the inverted 16-bit image.
            const int e = img.getMinMaxByHist(clipHigh, clipLow, a, b);
            if (e != 0)
                VLOG(LS_ERR, "getMinMaxByHist() err: %d.", e);
            m_clip_level_high_used = b;
            m_clip_level_low_used = a;
            VLOG(LS_INFO, "Autolevels enabled: low %d (%.3f %%), high %d (%.3f %%)", a, 100 * clipHigh, b,
                 100 * clipLow);
            // The setting is a double, so a zero is recognised with a small tolerance instead of
            // an exact comparison.
            if (std::fabs(clipLow) < 5e-8)
                clipLow = -1;
            const int s = img.scaleDataToDepth(12, clipHigh, clipLow, gamma);
            if (s != 0)
                VLOG(LS_ERR, "Scaling err: %d.", s);
            img.invert(-1);
        } else {
            m_gamma_used = 1.0;
            // With both clips at 0 these are the true smallest and largest values.
            const int e = img.getMinMaxByHist(0, 0, a, b);
            if (e != 0)
                VLOG(LS_ERR, "getMinMaxByHist() err: %d.", e);
            m_clip_level_high_used = b;
            m_clip_level_low_used = a;
            VLOG(LS_INFO, "Autolevels disabled: low %d (%.3f %%), high %d (%.3f %%)", a, 0.0, b, 0.0);
            int err = 0;
            const unsigned short mx = img.maxValue(err);
            if (err != 0)
                VLOG(LS_ERR, "maxValue() err: %d.", err);
            // An image that already fits 12 bits is left alone: a maximum of 4095 changes nothing,
            // 4096 leads to scaling. If the maximum cannot be found the image is scaled as a
            // precaution.
            if (err != 0 || mx > 4095) {
                const int s = img.scaleDataToDepth(12, -1, 0, 0);
                if (s != 0)
                    VLOG(LS_ERR, "Scaling err: %d.", s);
            }
        }
        saveTempImageDebug("Pan_clip+gamma", W, calH, m_pRawImage);
        levelled = true;
        rec->m_gamma_used = static_cast<int32_t>(m_gamma_used);
        rec->m_clip_level_high_used = m_clip_level_high_used;
        rec->m_clip_level_low_used = m_clip_level_low_used;
        // The record was saved before the levels were known, so it is written again with them at
        // the same path.
        if (RewriteReprocessRecord(*rec, recordPath, copyPath) != VEXIL_OK)
            VLOG(LS_ERR, "Levels not written to the reprocess record %s.", recordPath.c_str());
    }

    // The acquired columns lie at the right end of the buffer: 2800 columns in a width of 3000 run
    // from 200 to 2999.
    int from = static_cast<int>(m_raw_width - m_col_counter);
    int to = m_raw_width - 1;
    int limitTopBottom = 0;
    const bool child = adult == 0;
    // For these two programs the columns are counted from the left edge instead.
    if (family == 0 && (program == 31 || program == 32)) {
        from = 0;
        to = static_cast<int>(std::min<int64_t>(m_raw_width, m_col_counter));
        VLOG(LS_TRACE, "Lanvik tomo mode, prog: %d. rawW: %d, colN: %d, to: %d, from: %d.", program, m_raw_width,
             static_cast<int>(m_col_counter), to, 0);
    }
    // The segment mask and program narrow the column range for the older generations. On z4 the
    // regions come from m_expInfo, so from and to are left alone.
    if (!isZyrex4()) {
        VLOG(LS_TRACE, "Calc exp x-range: SegmX: 0x%02X, from: %d, to: %d, chasisType: %d.", m_segMaskX, from, to,
             m_orvexChasisType);
        const int colN = static_cast<int>(m_col_counter);
        // A mask of 0x1F means no narrowing. A mask of 0 also means none for an adult, whereas a
        // child's image is still narrowed.
        if (family == 1 && program >= 1000 && program <= 3000 && m_segMaskX != 0x1F && (child || m_segMaskX != 0)) {
            // Chassis type 1 uses one rule for all patients, the others have a separate one for
            // children. Each function changes from and to in place.
            if (m_orvexChasisType == 1)
                ImageProcess::Z3Cor_getPanFromTo(m_segMaskX, m_binning, m_raw_width, colN, from, to);
            else if (!child)
                ImageProcess::Z3Orvex_getPanFromTo(m_segMaskX, m_binning, m_raw_width, colN, from, to);
            else
                ImageProcess::Z3Orvex_getPanFromTo_child(m_segMaskX, m_binning, m_raw_width, colN, from, to);
            VLOG(LS_TRACE, "origfrom: %d, from: %d, to: %d.", m_raw_width - colN, from, to);
        } else if (family == 1 && program == 4000) {
            // Carried on to the border search, the pyramid and the S-curve region, all of which
            // treat top and bottom differently for this program.
            limitTopBottom = 1;
            // A wide range is taken to hold two halves, of which one is used: the right one if
            // either of the two lowest mask bits is set, else the left. The limit is 6000 columns
            // at binning 1 and 3000 at binning 2. A narrower range stays whole.
            if (to - from > 6000 / std::max(m_binning, 1)) {
                if (m_segMaskX & 3) {
                    from += (to - from) / 2;
                    VLOG(LS_TRACE, "Segmented bitewing, new from: %d.", from);
                } else {
                    to = from + (to - from) / 2;
                }
            }
        } else if ((family == 0 && program == 0) || (family == 2 && program <= 3999)) {
            // The search starts from the left edge and then sets both ends itself.
            from = 0;
            detectLanvikSegmentsAndFindFirst(&from, &to, adult);
        } else if (family == 0 && (program == 50 || program == 52)) {
            // The end has to be computed first, as it uses the old start: 200 to 2999 gives an end
            // of 1599, after which the start becomes 700, or 350 at binning 2.
            to = from + (to - from) / 2;
            from = 700 / std::max(m_binning, 1);
        } else if (family == 0 && program == 51) {
            from += (to - from) / 2;
        }
    }

    imgt::Rect diceRoi;
    // Stays true on z4, which has no border search, so its images go on to the contrast steps.
    bool edgesFound = true;
    if (!isZyrex4()) {
        unsigned short* source = m_pRawImage;
        // Borders are searched in logarithmic values where possible. With the logarithm applied
        // the raw image already has them; otherwise the copy is used if it covers the whole
        // working area.
        if (!m_useLogarithm && m_logImage.size() >= static_cast<std::size_t>(W) * calH)
            source = m_logImage.data();
        VLOG(LS_TRACE, "Searching edges for Z3 image: img w: %d, img h: %d, from: %d, to: %d.", W, calH, from, to);
        int L = 0, R = 0, T = 0, B = 0;
        edgesFound = find50percentBorders(source, W, from, to, &L, &R, &T, &B, limitTopBottom);
        if (edgesFound) {
            // Crossed borders are no usable result, so the column range from above replaces them.
            if (L > R) {
                VLOG(LS_WARN, "Invalid L/R: %d,%d, defaulting to: %d,%d.", L, R, from, to);
                L = from;
                R = to;
            }
            // For these programs the columns come from the range above, not from the search. The
            // top and bottom found are kept.
            if (program == 6311 || program == 6411 || program == 6511 || program == 6611 ||
                (program >= 5000 && program <= 5999)) {
                L = from;
                R = to;
                VLOG(LS_INFO, "prog: %d: special dice roi. xL: %d, xR: %d.", program, L, R);
            } else if (family == 2 && (program == 6700 || program == 6800)) {
                L = from;
                R = to;
                VLOG(LS_INFO, "kestra-prog: %d: special dice roi. xL: %d, xR: %d.", program, L, R);
            } else if (family == 0 && (program == 31 || program == 32)) {
                L = from;
                R = to;
                VLOG(LS_INFO, "Lanvik prog: %d: special dice roi. xL: %d, xR: %d.", program, L, R);
            }
            // The borders are the last rows and columns inside, so 1 is added: 100 to 199 is a
            // width of 100.
            diceRoi = imgt::Rect(L, T, R + 1 - L, B + 1 - T);
            if (family == 1 && (program == 4000 || (program >= 1000 && program <= 3999 && m_segMaskX != 0))) {
                // The region is extended to the image's right edge, and the right border found is
                // dropped.
                diceRoi.setW(m_raw_width - L);
                VLOG(LS_INFO, "Fixed roi width (img is BW/segmented): %d", diceRoi.w());
            }
        }
    } else {
        if (!m_expInfo.cropped)
            VLOG(LS_ERR, "Zyrex4 image is not yet cropped!");
        diceRoi = m_expInfo.rect;
    }

    // If no borders were found both DICE and the S-curve are left out, but the FMH filter below
    // still runs.
    if (edgesFound) {
        bool dice2 = false;
        if (m_autofocus == 0) {
            // The result tells whether DICE2 really ran. It decides both whether the classic DICE
            // is still needed and which S-curve follows.
            dice2 = applyDice2ifConfigured(section, program, m_pRawImage, W, calH, m_expInfo.getSegments(),
                                           mode->nPixelSizeH, levelled);
            if (isDiceOn(section) && !dice2) {
                m_DICE = 1;
                VLOG(LS_INFO, "DICE start: roi: x: %d, y: %d, w: %d, h: %d.", diceRoi.x(), diceRoi.y(), diceRoi.w(),
                     diceRoi.h());
                const bool limit = limitTopBottom == 1 && !(family == 2 && program == 4000);
                if (limit)
                    VLOG(LS_TRACE, "DICE limitTopBottom");
                const Pyramid pyramid;
                pyramid.doPyramid(section, program, limit ? 1 : 0, m_pRawImage, W, calH, mode->nPixelSizeH,
                                  m_binning, imgt::RangeT<int>(diceRoi.x(), diceRoi.x() + diceRoi.w()), m_segMaskX,
                                  m_testSeqCount, m_useLogarithm != 0);
                saveTempImageDebug("Pan_DiceDone", W, calH, m_pRawImage);
                // The pyramid can raise values beyond 12 bits, so a levelled image is cut to 4095
                // again. A logarithmic image uses the whole 16-bit range and is not cut.
                if (levelled) {
                    Image16 view(m_pRawImage, static_cast<unsigned long>(W), static_cast<unsigned long>(calH),
                                 imgt::ByReference);
                    imgt::filter::thresholdHigh<unsigned short>(view, 4095, 4095, imgt::Rect::null());
                }
                VLOG(LS_TRACE, "DICE end");
            }
        }
        if (dice2) {
            Image16 view(m_pRawImage, static_cast<unsigned long>(W), static_cast<unsigned long>(calH),
                         imgt::ByReference);
            std::vector<imgt::Rect> rois;
            // On z4 the curve is derived from the centres of the segments. The older generations
            // use one region made from the column range.
            if (isZyrex4())
                rois = m_expInfo.getSegmentCenters();
            else
                rois.push_back(
                    getScurveRoiZyrex3pan(imgt::Size{W, calH}, calH, from, to, from, to, limitTopBottom, program));
            // A failing S-curve is logged, and the remaining steps still run.
            try {
                applyScurveForDice2(1, program, view, rois, view.rect());
            } catch (const std::exception& e) {
                VLOG(LS_ERR, "S-curve not applied: %s.", e.what());
            }
        } else if (m_useLogarithm) {
            applyScurveV1pan(imgt::Size{W, calH}, calH, from, to, from, to, limitTopBottom, program, goodRoi);
        }
    }
    // z4 images are not given this filter. On the older generations the camera type decides.
    if (!isZyrex4() && isFmhEnabled(m_Zyrex2CamType)) {
        IpFMH_Filter16(m_pRawImage, SIZE{W, calH}, POINT{0, 0}, SIZE{W, calH}, m_pImage);
        VLOG(LS_TRACE, "FMH used (camtype %d)", m_Zyrex2CamType);
        saveTempImageDebug("Pan_FMH", W, calH, m_pRawImage);
    }
    VLOGC(LS_TRACE, LC_FUNC, "End: w: %d, h: %d, calH: %d/%d.", W, calH, calH, mode->nCalHeight);
    saveTempImageDebug("preprcDone", W, calH, m_pRawImage);
}

// ---------------------------------------------------------------------------------------------------------
// Ceph

int CVhZyrex2::cephStitchZ4(Image16& image, imgt::Rect& expRect, imgt::Rect& imgRect, bool hasSlice,
                            Image16& original, imgt::ceph::StitchConf& conf)
{
    const int bin = std::max(m_binning, 1);
    // The margin shrinks with binning: 128 pixels at binning 1, 64 at binning 2.
    const int margin = 128 / bin;
    // Without a slice there is nothing to join. Image and rectangles stay as they were, and 0 is
    // returned.
    if (!hasSlice) {
        VLOG(LS_ERR, "No slice defined, Z4 ceph stitching skipped.");
        return 0;
    }
    // With stitching off the image is just cropped to the exposed area and packed to the start of
    // the buffer. The rectangles are then restated relative to the new corner.
    if (m_noCephStitch) {
        imgt::Rect r(expRect);
        r.intersectWith(image.rect());
        const Image16 part(image, r);
        // The part lies in the same buffer it is packed into. This works because compactInto()
        // moves rows only towards the start.
        compactInto(part, m_pRawImage);
        image = Image16(m_pRawImage, static_cast<unsigned long>(r.w()), static_cast<unsigned long>(r.h()),
                        imgt::ByReference, image.attrib());
        // The attributes were taken over from the wide image, so the row length has to be set to
        // the new width. With the old one each row would be read from the wrong place.
        image.attrib().rowLength = static_cast<std::size_t>(r.w());
        expRect = imgt::Rect(0, 0, r.w(), r.h());
        imgRect = imgt::Rect(expRect).shrinkAllEdges(margin);
        return 0;
    }
    // The first stitching version remains in use unless the newer one is selected in the settings.
    if (!isZ4CephStitchSelected()) {
        VLOG(LS_INFO, "ceph stitch v1");
        const int rc = sensor::z4::cephstitch(image, expRect, imgRect, bin, m_cephOffsetX, m_cephOffsetY,
                                              m_cephYLowTop, isCephShowAllSelected());
        if (rc != 0)
            VLOG(LS_ERR, "Z4-ceph stitch v1 err: %d.", rc);
        // The result may lie elsewhere or have rows longer than its width. The steps after
        // stitching read m_pRawImage with rows exactly one width long, so it is packed there when
        // needed.
        if (image.origin() != m_pRawImage || image.dataRowLength() != static_cast<std::size_t>(image.w())) {
            const Image16 joined(image);
            compactInto(joined, m_pRawImage);
            image = Image16(m_pRawImage, static_cast<unsigned long>(joined.w()), static_cast<unsigned long>(joined.h()),
                            imgt::ByReference, joined.attrib());
            image.attrib().rowLength = static_cast<std::size_t>(joined.w());
        }
        return rc;
    }
    VLOG(LS_INFO, "ceph stitch");
    // The configuration joins the settings with the measured geometry of the halves. It has to be
    // complete before the first validate().
    conf.showAll = isCephShowAllSelected();
    conf.noBrightnessBalance = !isZ4CephStitchBbEnabled();
    conf.maxStretchUm = Z4CephStitchMaxStretch();
    conf.columnOffset = m_cephOffsetX;
    conf.overlapRows = m_cephOffsetY;
    conf.splitRow = m_cephYLowTop;
    conf.cropRect = expRect;
    // The narrow crop needs a valid configuration. If this one is not, the full width is shown
    // instead of giving up.
    if (!conf.showAll && !conf.validate()) {
        VLOG(LS_WARN, "Cephstitch conf was invalid for showall=false. Set showall=true.");
        conf.showAll = true;
    }
    if (conf.showAll) {
        // The margin covers the larger sideways distance between exposed and usable area: with
        // distances of 20 and 30 at binning 1 it is 30 + 128 = 158.
        conf.overlapMargin =
            std::max(std::abs(imgRect.x() - expRect.x()), std::abs(rightOf(expRect) - rightOf(imgRect))) + margin;
        VLOG(LS_INFO, "Z4ceph cropping-mode showall.");
    } else {
        // In the normal mode the crop is taken in by the margin on both sides, so that the edges
        // of the exposure are left out.
        conf.cropRect.adjustLeft(margin);
        conf.cropRect.adjustRight(-margin);
        // At binning 1 this is 128 + 0.75 / 0.048 = 143.6, rounded to 144, and at binning 2 it is
        // 72. The value is limited before the cast, because a double outside the int range must
        // not be converted.
        const double m = std::round(margin + 0.75 / (bin * 0.048));
        conf.overlapMargin = m >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                   : static_cast<int>(m);
        VLOG(LS_INFO, "Z4ceph cropping-mode normal");
        // The crop was narrowed since the last test, so too few columns may be left. In that case
        // the narrowing is undone and the full width used.
        if (!conf.validate()) {
            conf.showAll = true;
            conf.cropRect = expRect;
            conf.overlapMargin = margin;
            VLOG(LS_WARN,
                 "Cephstitch conf was invalid: not enough cols for showall=false to work. Retry with showall=true => "
                 "result: %d.",
                 conf.validate() ? 1 : 0);
        }
    }
    imgt::ceph::CephStitcher stitcher;
    if (isZ4CephStitchDumpingEnabled()) {
        const std::string folder = VexilIni::getDirTemp() + "/cephstitch";
        // The folder must be set up before confSave() can write to it. If that fails the stitching
        // goes on without the dump.
        const int rc = stitcher.initDumping(folder, "");
        if (rc != 0) {
            VLOG(LS_WARN, "Cepstitch dumping failed, err: %d.", rc);
        } else {
            stitcher.confSave("stitchconf.txt", conf, expRect, imgRect);
            VLOG(LS_INFO, "Cephstitch dumping active, saved to: %s.", folder.c_str());
        }
    }
    // The unstitched image is saved now because the stitched one later replaces it in the buffer.
    if (isZ4CephStitchSaveFullImage()) {
        const short rc = SaveReprocessImage("CEPH_FULL", image.w(), image.h(), image.origin(), 0, nullptr,
                                            "special", REPRC_OPT_IMAGE_ONLY, nullptr, nullptr);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "CEPH_FULL reprocessing image not saved: %d.", rc);
        cleanUpLogImages("CEPH_FULL", 100, "special");
        VLOG(LS_TRACE, "Saved %s reprocessing image.", "CEPH_FULL");
    }
    // The result gets an image of its own, so the input is intact if the first attempt fails and
    // the simpler one has to start again from it.
    Image16 stitched;
    int rc = stitcher.stitch(image, conf, stitched);
    if (rc == 0) {
        if (isZ4CephStitchSaveOrig()) {
            VLOG(LS_INFO, "ceph stitch done ok.");
            try {
                // A clone is needed, as the buffer behind image is overwritten below.
                // calibrateCeph() makes the CEPH_NOSTITCH copy from it. If memory runs out that
                // extra copy is dropped and stitching continues.
                original = image.cloneView();
            } catch (const std::exception&) {
                original = Image16();
                VLOG(LS_ERR, "Could not copy original ceph-image, won't be able to save basic-stitched reprc image.");
            }
        }
    } else {
        VLOG(LS_ERR, "Z4-ceph stitch err: %d. Trying to do basic-stitch.\nerrtxt: %s", rc,
             stitcher.getMessages().c_str());
        // The result of the failed attempt is discarded before the join without warping is tried.
        // If that works its 0 replaces the first error code.
        stitched = Image16();
        rc = stitcher.stitchNoWarp(image, conf, stitched);
        if (rc == 0)
            VLOG(LS_INFO, "Z4 basic-cephstitch succeeded after failed stitch, err: %d.\nerrtxt: %s", 0,
                 stitcher.getMessages().c_str());
        else
            VLOG(LS_ERR, "Z4 basic-cephstitch failed after failed stitch, err: %d.\nerrtxt: %s", rc,
                 stitcher.getMessages().c_str());
    }
    if (stitched.isEmpty()) {
        // Nothing to copy back: the unstitched image stays.
        VLOG(LS_ERR, "No stitched ceph image, the halves stay unjoined.");
        return rc;
    }
    // The capacity comes from the dimensions before stitching. calibrateCeph() must not update
    // them until this method has returned.
    const std::size_t cap = static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height);
    const std::size_t sw = static_cast<std::size_t>(stitched.w());
    const std::size_t sh = static_cast<std::size_t>(stitched.h());
    Image16 keep(stitched);
    if (cap < sw * sh) {
        // A result too large for the buffer loses columns on the left and keeps all its rows: with
        // room for 6000000 values and 2500 rows, 2400 columns fit, so a width of 2600 starts at
        // column 200.
        const int n = static_cast<int>(cap / sh);
        keep = Image16(stitched, imgt::Rect(static_cast<int>(sw) - n, 0, n, static_cast<int>(sh)));
    }
    // Clearing the whole buffer first leaves zeros behind a result smaller than the old image,
    // instead of remains of the halves.
    std::fill_n(m_pRawImage, cap, 0);
    compactInto(keep, m_pRawImage);
    Image16::Attrib a = image.attrib();
    a.rowLength = static_cast<std::size_t>(keep.w());
    image = Image16(m_pRawImage, static_cast<unsigned long>(keep.w()), static_cast<unsigned long>(keep.h()),
                    imgt::ByReference, a);
    // The usable area has to follow the shift and crop of the stitching. An area no wider than the
    // column offset keeps its width, since taking the offset off would leave nothing.
    imgRect = imgt::ceph::CephStitcher::getMovedRect(imgRect, conf,
                                                     imgRect.w() <= conf.columnOffset
                                                         ? imgt::ceph::CephStitcher::KeepWidth
                                                         : imgt::ceph::CephStitcher::CutOffsetWidth);
    // After the crop the whole new image counts as exposed.
    expRect = imgt::Rect(0, 0, image.w(), image.h());
    return rc;
}

void CVhZyrex2::calibrateCeph(int family, int program)
{
    // Finishes a ceph image in place in m_pRawImage. The halves are joined and the rows packed
    // first, then come XQV, the reprocess copies, the logarithm, DICE with S-curve, and the levels
    // on the inverted image. From the packing on, a row is W values long, so the later steps use W
    // and H.
    ModeEntry* mode = selectedModeRecord();
    int calH = mode ? mode->nCalHeight : 0;
    if (!mode || calH <= 0 || m_col_counter <= 0 || !m_pRawImage || m_raw_width < 1) {
        VLOG(LS_ERR, "Invalid cal_height or colCount: %d, %d, aborting.", calH, static_cast<int>(m_col_counter));
        return;
    }
    // As for pan, DICE2 needs logarithmic data and switches the logarithm on before any branch
    // depends on it.
    const bool dice2 = VexilIni::getItem(kCephSection, ini::dice::DICE2_ENABLE);
    if (dice2)
        m_useLogarithm = 1;
    m_gamma_used = 0;
    imgt::Rect expRect, imgRect;
    const bool z4 = isZyrex4();
    const bool hasSlice = !m_expInfo.slices.empty();
    if (z4) {
        if (m_bCalibrationOn == 0) {
            VLOG(LS_TRACE, "Calibration off, Z4 calbrateCeph() exits.");
            return;
        }
        if (m_bCalibrationOn == 2) {
            // Calibration mode 2 does no stitching on z4. The raw size is published as the
            // calibrated size, so readers of the mode see the full buffer.
            m_cal_width = m_raw_width;
            mode->nCalWidth = static_cast<int16_t>(m_raw_width);
            mode->nCalHeight = static_cast<int16_t>(m_raw_height);
            return;
        }
        if (!hasSlice) {
            // The flag hasSlice is passed on as false in this case, so the stitching below leaves
            // the image unjoined.
            VLOG(LS_ERR, "No slice defined for z4-ceph image, using full image buffer instead.");
            expRect = imgRect = imgt::Rect(0, 0, m_raw_width, calH);
        } else {
            const sensor::z4::SliceInfo& s = m_expInfo.slices[0];
            // The first slice and its first segment describe the ceph exposure: the slice gives
            // the exposed area, the segment the usable part of it.
            expRect = s.rect;
            if (!s.segments.empty()) {
                imgRect = s.segments[0].img;
            } else {
                if (m_bCalibrationOn != 2)
                    VLOG(LS_ERR, "No slice's segment defined, using full slice as imgrect instead.");
                imgRect = expRect;
            }
        }
    }
    // This program is not joined: on z4 it is just cropped, and on the older generations the
    // column shift is left out.
    if (family == 0 && program == 70)
        m_noCephStitch = true;
    if (!z4) {
        if (m_bCalibrationOn == 0) {
            VLOG(LS_TRACE, "Calibration off, calbrateCeph() done.");
            return;
        }
        if (m_bCalibrationOn == 2)
            for (int i = 0; i < 3; ++i)
                m_beamX[i] -= m_xStart;
    }
    // Both outlive the stitching call, because the copy without warping is made from them after
    // the main reprocess image has been saved.
    imgt::ceph::StitchConf conf;
    Image16 original;
    int W = m_raw_width;
    int H = calH;
    if (z4) {
        // The first attribute is the pixel size, 48 at binning 1 and 96 at binning 2.
        Image16::Attrib a(0.048 * std::max(m_binning, 1) * 1000, 65535, 0);
        Image16 image(m_pRawImage, static_cast<unsigned long>(m_raw_width), static_cast<unsigned long>(m_raw_height),
                      imgt::ByReference, a);
        // An exception leaves image and rectangles as far as they had got, and the sizes below are
        // read from that image.
        try {
            cephStitchZ4(image, expRect, imgRect, hasSlice, original, conf);
        } catch (const std::exception& e) {
            VLOG(LS_ERR, "Z4-ceph stitch failed: %s.", e.what());
        }
        // From here on the stitched size is the image size. The counters, raw dimensions and mode
        // must all agree with it, since the rows in the buffer are now exactly this long.
        m_col_counter = m_cal_width = m_raw_width = image.w();
        m_raw_height = calH = image.h();
        mode->nCalWidth = static_cast<int16_t>(image.w());
        mode->nCalHeight = static_cast<int16_t>(image.h());
        char e[100], i[100];
        VLOG(LS_TRACE, "Z4-ceph stitched: imgW: %d, imgH: %d, exp: %s, img: %s.", image.w(), image.h(),
             expRect.toStr(e, sizeof e), imgRect.toStr(i, sizeof i));
        Z4_saveDebugImg("ceph1_stitched", image);
        W = m_raw_width;
        H = m_raw_height;
    } else {
        const std::size_t RW = static_cast<std::size_t>(m_raw_width);
        const std::size_t RH = static_cast<std::size_t>(m_raw_height);
        // The upper half is shifted right to line up with the lower one. This is left out in
        // calibration mode 2, in ramp mode and when stitching is off.
        if (m_bCalibrationOn != 2 && !m_rampMode && !m_noCephStitch && m_cephOffsetX > 0) {
            // The shift is limited to the row length, because RW - dx below is unsigned and would
            // wrap if it were larger.
            const std::size_t dx = std::min<std::size_t>(static_cast<std::size_t>(m_cephOffsetX), RW);
            const std::size_t rows = std::min<std::size_t>(static_cast<std::size_t>(std::max(m_cephYLowTop, 0)), RH);
            for (std::size_t y = 0; y < rows; ++y) {
                unsigned short* row = m_pRawImage + y * RW;
                // Source and destination overlap, hence memmove. The first dx values of the row
                // keep their old contents.
                std::memmove(row + dx, row, (RW - dx) * sizeof(unsigned short));
            }
        }
        // Ramp mode applies to one image and is cleared once its effect above is over.
        m_rampMode = 0;
        const int xs = std::clamp(m_xStart, 0, m_raw_width);
        // The calibrated columns must lie inside the raw row, or the packing would read into the
        // next one. A width that does not fit is cut, possibly to 0.
        if (m_cal_width < 1 || xs + m_cal_width > m_raw_width) {
            VLOG(LS_ERR, "Invalid calibrated columns: start %d, width %d of %d.", m_xStart, m_cal_width, m_raw_width);
            m_cal_width = std::clamp(m_cal_width, 0, m_raw_width - xs);
        }
        const std::size_t cw = static_cast<std::size_t>(m_cal_width);
        // Removes the columns outside the calibrated range. With RW 3000, start 50 and width 2900,
        // row 1 moves from value 3050 to 2900. Going from the top down, a row never lands on one
        // still to be moved.
        for (std::size_t y = 0; y < RH; ++y)
            std::memmove(m_pRawImage + y * cw, m_pRawImage + y * RW + static_cast<std::size_t>(xs),
                         cw * sizeof(unsigned short));
        calH = std::min(calH, m_raw_height);
        if (m_bCalibrationOn != 2) {
            // Columns from here on lie outside the exposure. The clamp keeps the fill within the
            // row.
            const int blankFrom = std::clamp(m_xEnd - m_x_start, 0, m_cal_width);
            for (int y = 0; y < calH; ++y) {
                // The rows are already packed, so the step is the calibrated width, not the raw
                // width.
                unsigned short* row = m_pRawImage + static_cast<std::size_t>(y) * cw;
                // m_y_stop counts rows here: with a start of 20 and a stop of 2000, rows 20 to
                // 2019 are kept and the others set to 0.
                if (y < m_y_start || y >= m_y_start + m_y_stop)
                    std::fill_n(row, cw, 0);
                else
                    std::fill(row + blankFrom, row + cw, 0);
            }
        }
        W = m_cal_width;
        H = calH;
        imgRect = imgt::Rect(0, 0, m_raw_width, calH);
    }
    saveTempImageDebug("ceph_beforePreprc", W, H, m_pRawImage);
    m_logLUTX = 0;
    m_D = 0;
    // The XQV is taken over the image as it now lies in the buffer (W values a row).
    m_EQN = calculateXqv(Image16(m_pRawImage, static_cast<unsigned long>(W), static_cast<unsigned long>(H),
                                 imgt::ByReference),
                         program, family, false);
    // The raw image stays linear for now. Without the logarithm a logarithmic copy is made beside
    // it, except in calibration mode 2.
    if (m_useLogarithm)
        m_saturationLimit = 65535;
    else if (m_bCalibrationOn != 2)
        rebuildLogImage();

    // Without a record the method ends with the image joined but neither saved nor filtered.
    std::unique_ptr<ImageInfo> rec = zyrex2::newRecord();
    if (!rec) {
        VLOG(LS_FATAL, "imInfo alloc failed.");
        return;
    }
    fillRecord(*rec, true, family, program, 0);
    rec->img_size = SIZE{W, H};
    if (z4 && !expRect.empty()) {
        rec->cal_height = expRect.h();
        rec->cal_width = expRect.w();
        // If no usable area is known the edges of the exposed area stand in for it.
        const imgt::Rect& edges = imgRect.empty() ? expRect : imgRect;
        if (imgRect.empty() && m_bCalibrationOn != 2)
            VLOG(LS_WARN, "valid image area was not defined, using full slice edges instead.");
        rec->left = edges.x();
        rec->top = edges.y();
        // Right and bottom are the last column and row inside, matching the way left and top are
        // counted.
        rec->right = rightOf(edges);
        rec->bottom = bottomOf(edges);
        // Entered here because fillRecord() leaves the regions out for ceph. They are the
        // rectangles after stitching.
        rec->xrayRois = {expRect};
        rec->centerRois = {imgRect};
    } else {
        if (z4)
            VLOG(LS_ERR, "Z4-ceph reprocessing metadata not correctly saved.");
        rec->cal_height = calH;
        rec->cal_width = m_cal_width;
    }
    if (z4) {
        rec->roi_size = SIZE{imgRect.w(), imgRect.h()};
        rec->start_point = POINT{imgRect.x(), imgRect.y()};
    } else {
        rec->roi_size = SIZE{m_raw_width, calH};
        rec->start_point = POINT{0, 0};
    }
    rec->m_EQN = 0;
    // The levels copied from the members belong to earlier processing. Those of a linear image are
    // added once they are known, and the record is then rewritten.
    rec->m_gamma_used = 0;
    rec->m_clip_level_high_used = 0;
    rec->m_clip_level_low_used = 0;
    std::string recordPath, noStitchRecordPath;
    {
        // The block ends the life of holder right after the save, the last use of the pointer into
        // it. The image is saved while still linear, so it can be finished again from this copy.
        Image16 holder;
        const short rc = SaveReprocessImage("CEPH", W, H, m_pRawImage, 0, rec.get(), nullptr,
                                            REPRC_OPT_SAVE_FOR_REPRC, nullptr, reprocessSource(holder), &recordPath);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "CEPH reprocessing image not saved: %d.", rc);
        cleanUpLogImages("CEPH", 100, "");
        VLOG(LS_TRACE, "Saved CEPH reprocessing image.");
    }
    // Not empty only if the newer stitching succeeded and keeping the original is switched on. A
    // second reprocess image is then made by joining the halves without warping.
    if (!original.isEmpty()) {
        imgt::ceph::CephStitcher basic;
        Image16 out;
        if (basic.stitchNoWarp(original, conf, out) == 0 && !out.isEmpty()) {
            // The save call receives a pointer, width and height but no row length, so an image
            // with longer rows is cloned first.
            const Image16 compact = out.dataRowLength() == static_cast<std::size_t>(out.w()) ? out : out.cloneView();
            const short rc = SaveReprocessImage("CEPH_NOSTITCH", compact.w(), compact.h(), compact.origin(), 0,
                                                rec.get(), "special", REPRC_OPT_SAVE_FOR_REPRC, nullptr, nullptr,
                                                &noStitchRecordPath);
            if (rc != VEXIL_OK)
                VLOG(LS_ERR, "CEPH_NOSTITCH reprocessing image not saved: %d.", rc);
            cleanUpLogImages("CEPH_NOSTITCH", 100, "special");
            VLOG(LS_TRACE, "Saved CEPH_NOSTITCH reprocessing image.");
        }
        // Frees the full-size copy before the memory-hungry filters start.
        original = Image16();
    }
    const std::size_t sw = static_cast<std::size_t>(W);
    const std::size_t sh = static_cast<std::size_t>(H);
    if (m_useLogarithm && m_bCalibrationOn != 2) {
        // The rows are packed, so width and stride are both W. This must follow the saves above,
        // which need linear values.
        if (!applyLogInPlace(0, sw, sw, sh))
            return;
        saveTempImageDebug("ceph1_log", W, H, m_pRawImage);
    }
    // Calibration mode 2 stops after the copies, with linear pixels as in the pan path.
    if (m_bCalibrationOn == 2)
        return;
    const SIZE size{W, H};
    unsigned short low = 0, high = 0;
    // Measured before DICE and the S-curve alter the values. Clips of 0 give the true minimum and
    // maximum.
    IpGetMinMaxByPct(m_pRawImage, size, 0, 0, &low, &high);
    m_fixed_level_high = high;
    m_fixed_level_low = low;
    VLOG(LS_TRACE, "Fixed level values: low %d (%.3f %%), high %d (%.3f %%)", low, 0.0, high, 0.0);
    // The region for the contrast steps is the exposed area. On the older generations it begins at
    // column 0, because the packing moved m_xStart there.
    imgt::Rect roi;
    if (z4) {
        roi = expRect;
    } else {
        const int y = m_y_start;
        roi = imgt::Rect(0, y, m_xEnd - m_xStart, std::min(m_y_stop + m_y_start, H - y));
    }
    bool dice2Ran = false;
    // DICE2 is tried if it is enabled, or if DICE and the logarithm are both selected for ceph. If
    // it then does not run, the classic pyramid takes its place.
    if (dice2 || (isDiceOn(kCephSection) && isLogSelected(kCephSection))) {
        // The last argument says that no levels have been applied yet, as in this method they come
        // after DICE.
        dice2Ran = applyDice2ifConfigured(kCephSection, program, m_pRawImage, W, H, roi.x(), roi.x() + roi.w(),
                                          mode->nPixelSizeH, false);
        if (dice2Ran) {
            Image16 view(m_pRawImage, static_cast<unsigned long>(W), static_cast<unsigned long>(H), imgt::ByReference);
            std::vector<imgt::Rect> rois;
            if (z4)
                rois.push_back(imgRect);
            else
                rois.push_back(getScurveRoiZyrex3ceph(imgt::Size{W, H}, calH, imgt::Size{roi.w(), roi.h()},
                                                      imgt::PointT<int>(roi.x(), roi.y())));
            // An S-curve that throws is logged, and inversion and levels still follow.
            try {
                applyScurveForDice2(2, program, view, rois, view.rect());
            } catch (const std::exception& e) {
                VLOG(LS_ERR, "S-curve not applied: %s.", e.what());
            }
        } else {
            VLOG(LS_INFO, "DICE start");
            m_DICE = 1;
            const Pyramid pyramid;
            pyramid.doPyramid(kCephSection, program, 0, m_pRawImage, W, H, mode->nPixelSizeH, m_binning,
                              imgt::RangeT<int>(roi.x(), roi.x() + roi.w()), m_segMaskX, m_testSeqCount,
                              m_useLogarithm != 0);
            saveTempImageDebug("ceph2_dice", W, H, m_pRawImage);
            VLOG(LS_TRACE, "DICE done");
        }
    }
    // DICE2 has its own S-curve above. The older one is for the other cases, with the classic DICE
    // or without any.
    if (!dice2Ran)
        applyScurveV1ceph(imgt::Size{W, H}, imgt::Size{roi.w(), roi.h()}, calH, program, imgRect);

    // The object refers to m_pRawImage, so its inversions and scalings act on the image itself.
    Image img(m_pRawImage, W, H, true, 16);
    // A linear image is first brought to 12 bits with a gamma of 2.0. The limits are read before
    // that, and they remain the recorded clip levels even if the automatic levels run later.
    if (!m_useLogarithm) {
        m_gamma_used = 2.0;
        unsigned short lo = 0, hi = 0;
        int e = img.getMinMaxByHist(0, 0, lo, hi);
        if (e != 0)
            VLOG(LS_ERR, "getMinMaxByHist() err: %d.", e);
        e = img.scaleDataToDepth(12, -1, 0, 2.0);
        if (e != 0)
            VLOG(LS_ERR, "scaleDataToDepth() err: %d.", e);
        m_clip_level_high_used = hi;
        m_clip_level_low_used = lo;
        saveTempImageDebug("ceph4_nolog_gamma2", W, H, m_pRawImage);
    }
    // The soft-tissue filter and the automatic levels work on the inverted image. The second
    // inversion below restores the polarity, so the two calls belong together.
    img.invert(-1);
    saveTempImageDebug("ceph5_invert", W, H, m_pRawImage);
    // The request is cleared only when the filter reports that it ran, so it covers one image and
    // is not lost if the filter does nothing.
    if (m_use_soft_tissue && CephSoftTissueFilter(kCephSection, m_pRawImage, size)) {
        m_use_soft_tissue = false;
        saveTempImageDebug("ceph6_softtissue", W, H, m_pRawImage);
        VLOG(LS_INFO, "SoftTissueFilter applied.");
    }
    if (!m_useLogarithm) {
        unsigned enabled = 0;
        double clipLow = 0, clipHigh = 0, gamma = 0;
        GetAutoLevelParams(kCephSection, &enabled, &clipLow, &clipHigh, &gamma);
        if (enabled) {
            unsigned short lo = 0, hi = 0;
            // The clips are passed in exchanged order because the image is inverted: its lower end
            // is the original's bright end. These limits are just logged.
            int e = img.getMinMaxByHist(clipHigh, clipLow, lo, hi);
            if (e != 0)
                VLOG(LS_ERR, "getMinMaxByHist() err: %d.", e);
            VLOG(LS_INFO, "Autolevels=ON: ceph parameters: gamma %.2f, low %d (%.3f %%), high %d (%.3f %%)", gamma,
                 lo, 100 * clipHigh, hi, 100 * clipLow);
            // The configured gamma replaces the 2.0 in the record, although the image has been
            // through both.
            m_gamma_used = gamma;
            e = img.scaleDataToDepth(12, clipHigh, clipLow, gamma);
            if (e != 0)
                VLOG(LS_ERR, "scaleDataToDepth() err: %d.", e);
            saveTempImageDebug("ceph7_nolog_autolevels+gamma", W, H, m_pRawImage);
        }
        rec->m_gamma_used = static_cast<int32_t>(m_gamma_used);
        rec->m_clip_level_high_used = m_clip_level_high_used;
        rec->m_clip_level_low_used = m_clip_level_low_used;
        // Both records were saved before the levels existed. The second path stays empty unless
        // the copy without warping was saved.
        for (const std::string* path : {&recordPath, &noStitchRecordPath})
            if (RewriteReprocessRecord(*rec, *path, nullptr) != VEXIL_OK)
                VLOG(LS_ERR, "Levels not written to the reprocess record %s.", path->c_str());
    }
    img.invert(-1);
    saveTempImageDebug("ceph8_invert", W, H, m_pRawImage);
    if (!z4 && isFmhEnabled(m_Zyrex2CamType)) {
        // The filter is limited to the exposed region, while the pan path applies it to the whole
        // working image.
        IpFMH_Filter16(m_pRawImage, size, POINT{roi.x(), roi.y()}, SIZE{roi.w(), roi.h()}, m_pImage);
        VLOG(LS_INFO, "FMH used (camtype %d)", m_Zyrex2CamType);
        saveTempImageDebug("FMH", W, H, m_pRawImage);
    }
    if (!z4 && isCephVerticalLevAdjEnabled()) {
        // The join between the halves is what this step evens out, and m_cephYLowTop - 1 is the
        // last row of the upper half. The next argument scales with binning: 120 at 1, 60 at 2. It
        // runs last, on the restored polarity.
        IpVerticalLevelAdj(m_pRawImage, size, 4095, m_cephYLowTop - 1, 120 / std::max(m_binning, 1), 320);
        saveTempImageDebug("ceph9_CephVerticalLevAdj", W, H, m_pRawImage);
        VLOG(LS_INFO, "Vertical level adjustment applied.");
    }
}

} // namespace vexil
