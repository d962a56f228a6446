// The current unit's panoramic and cephalometric line-sensor devices.
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/VexilPreProcess.h"

namespace vexil {

namespace {

// Sets up two line-sensor heads, panoramic and cephalometric, as device sessions, then calibrates
// and crops what they capture. Construction fills the mode table and the calibration file names.
// Selection puts the head number on the link before the shared base selection runs, unless a
// stored database image stands in for the unit. The selected mode row then fixes the raw and
// calibrated sizes that calc_sizes, the calibration, the cephalometric live preview and the final
// crop all depend on. The crop copies from the raw buffer into the save buffer and hands the
// resulting width and height back to the caller.
struct Row {
    short mode, rw, rh, cw, ch, aw, ah, um;
};

// Row i goes to table entry i, so row order decides which mode index selects which size. Entries
// past the last row keep what they held before, and the caller must provide at least rows.size()
// entries.
void fillTable(ModeEntry* table, const std::vector<Row>& rows, short scanDir)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        ModeEntry& m = table[i];
        // The reset returns fields that Row does not carry to their defaults when a table is
        // filled a second time.
        m = ModeEntry{};
        m.nMode = r.mode;
        m.nRawWidth = r.rw;
        m.nRawHeight = r.rh;
        m.nCalWidth = r.cw;
        m.nCalHeight = r.ch;
        m.nAuxWidth = r.aw;
        m.nAuxHeight = r.ah;
        m.nPixelSizeH = m.nPixelSizeV = r.um;
        m.nPixelDepth = 16;
        m.nScanDir = scanDir;
    }
}

// The calibration folder with the file-name form, or the read-only root when there is none.
void setCalNames(char* pathFmt, std::size_t pathLen, char* dir, std::size_t dirLen, bool ok, const char* calDir,
                 const char* name)
{
    // The name is appended with nothing in between, so the folder text has to end with its own
    // separator.
    const std::string base = ok ? std::string(calDir) : VexilIni::getDirRootReadOnly();
    // The name travels as an argument, not as the format, so its "%d" is copied literally.
    // ConfigureCalibration later replaces it with the binning.
    std::snprintf(pathFmt, pathLen, "%s%s", base.c_str(), name);
    std::snprintf(dir, dirLen, "%s", base.c_str());
}

// The destination must hold 40 bytes. A longer name is cut to 39 characters and still terminated.
void setName(char* dst, const char* name) { std::snprintf(dst, 40, "%s", name); }

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Panoramic

CVhOrvexZyrex2Paneth::CVhOrvexZyrex2Paneth()
{
    // Kept with the "%d" in place. ConfigureCalibration appends this suffix to the sensor serial
    // to form the name of the unit's own calibration file.
    std::snprintf(m_calSuffixFmt, sizeof m_calSuffixFmt, "%s", ".p%d.cal");
    char dir[256] = {};
    const bool ok = GetCalibPath(dir, sizeof dir);
    setCalNames(m_calPathFmt, sizeof m_calPathFmt, m_calDir, sizeof m_calDir, ok, dir, "zyrex2Orvex.p%d.cal");
    // Inside a constructor a virtual call reaches this class's version, so a further derived class
    // could not change the table from here.
    InitializeTables();
    m_cephDevice = 0;
    m_sensorNumber = 1;
    InitializeTables();
}

// The thread must end here and not in the base destructor. Once this body has returned, virtual
// calls no longer reach the panoramic overrides.
CVhOrvexZyrex2Paneth::~CVhOrvexZyrex2Paneth() { WaitThreadStop(); }

// The Hovland mode is tested first and so wins over the sensor generation. Columns of a row are
// mode, raw size, calibrated size, auxiliary size and pixel size.
void CVhOrvexZyrex2Paneth::InitializeTables()
{
    m_nHwRev = 1;
    m_nSwRev = 117;
    // With 3 here inquireImage refuses mode index 3, so the fourth row that two of the tables
    // below carry cannot be requested through it.
    m_nMaxMode = 3;
    m_nMaxProg = 1;
    m_nDevType = 1;
    // Prescan pixels add to the raw height once for each of the two CCDs of the isZyrex4() head.
    // With p = 12 the first row becomes 2 * 12 + 1036 = 1060 raw rows, against 1026 calibrated
    // ones.
    const short p = static_cast<short>(getPrescanPixels(5));
    if (m_hovlandMode == 1) {
        setName(m_szDevName, "Varnholt ORVEX HOVLAND");
        m_nDevSubType = 6;
        // calc_sizes forces index 0 in this mode, so the first row is the one that sets the raw
        // size.
        fillTable(m_modeTable,
                  {{4, 4000, 1152, 4000, 1152, 4000, 1152, 127},
                   {3, 4000, 1152, 4000, 1152, 4000, 1152, 127},
                   {2, 4000, 1152, 4000, 1152, 4000, 1152, 127},
                   {1, 9696, 4224, 9696, 4128, 9696, 4128, 33}},
                  1);
    } else if (isZyrex4()) {
        setName(m_szDevName, "Varnholt ORVEX ZYREX4 PAN");
        m_nDevSubType = 4;
        // The order follows kZyrex4Binning, 3, 2, 1: pixel size 48 * 3 = 144 and width 3370 * 3 =
        // 10110. Reordering the rows would pair a size with the wrong binning.
        fillTable(m_modeTable,
                  {{4, 3370, static_cast<short>(2 * p + 1036), 3370, 1026, 2252, 1026, 144},
                   {3, 5055, static_cast<short>(2 * p + 1548), 5055, 1538, 3372, 1538, 96},
                   {2, 10110, static_cast<short>(2 * p + 3084), 10110, 3076, 6752, 3076, 48}},
                  1);
    } else {
        setName(m_szDevName, "Varnholt ORVEX ETH ZYREX2/ZYREX3 PAN");
        m_nDevSubType = 4;
        // The order follows kOlderBinning, 4, 3, 2, 1. Height times binning stays constant, 1056 *
        // 4 = 1408 * 3 = 4224, and the pixel size is 33 times the binning.
        fillTable(m_modeTable,
                  {{4, 3000, 1056, 3000, 1032, 2424, 1032, 132},
                   {3, 4000, 1408, 4000, 1376, 3232, 1376, 99},
                   {2, 6000, 2112, 6000, 2064, 4848, 2064, 66},
                   {1, 12000, 4224, 12000, 4128, 9696, 4128, 33}},
                  1);
    }
}

void CVhOrvexZyrex2Paneth::calc_sizes()
{
    // The CCD count has to agree with the raw height of the mode table. For the older generations
    // at binning 4 a CCD has 1056 / 4 = 264 rows, and 4 * 264 gives the 1056 of the first row.
    m_no_ccds = isZyrex4() ? 2 : 4;
    CVhOrvexZyrex2eth::calc_sizes();
}

int CVhOrvexZyrex2Paneth::getOverriddenResolutionMode() const
{
    // The value is a choice number for selectResolutionMode, not a mode: 1, 2 and 3 become modes
    // 4, 3 and 2, and 0 leaves the application's mode in force.
    return VexilIni::getInt("ENVIRONMENTAL", "ForceResolutionModePan", 0);
}

short CVhOrvexZyrex2Paneth::selectDev()
{
    // The stored image is read before the question whether to use it. If it is used, selection
    // succeeds here without touching the link or the head number.
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    m_sensorNumber = 1;
    m_link.setHead(1);
    return CVhOrvexZyrex2eth::selectDev();
}

void CVhOrvexZyrex2Paneth::calibrate()
{
    VLOG(LS_INFO, "Calibrate");
    // The refresh comes before the settings are read, so the logarithm and curve choices below
    // come from the refreshed ini data.
    VexilIni::refresh();
    const char* section = getSectionName(m_program);
    m_useLogarithm = isLogSelected(section) ? 1 : 0;
    m_nSCurve = SelectedSCurve(section);
    // Autofocus overrides the ini choice and forces the logarithm on.
    if (m_autofocus)
        m_useLogarithm = 1;
    if (!m_hovlandMode)
        CVhZyrex2::calibrate();
    // With 0 or 2 the work ends after the shared stage, and the panoramic correction below is
    // skipped.
    if (m_bCalibrationOn == 0 || m_bCalibrationOn == 2)
        return;
    if (!isZyrex4())
        removeSegmentationAndChildMode(static_cast<unsigned short>(m_patientSize), m_segMaskX, m_segMaskY, m_program,
                                       m_hovlandMode, m_exposure.chassisType, m_exposure.sensor3dType);
    // This sensor type has 1024 calibrated rows. All three selectable modes are changed, and the
    // change stays in the table until InitializeTables fills it again, so later size queries and
    // the crop see 1024 as well.
    if (m_exposure.sensor3dType == 2) {
        for (int i = 0; i < 3; ++i)
            m_modeTable[i].nCalHeight = 1024;
        m_columnLength = 1024;
    }
    calibratePan(1, m_program, m_patientSize, m_hovlandMode > 0, false);
}

int CVhOrvexZyrex2Paneth::PartialCalibrate(int from, int to)
{
    VexilIni::refresh();
    const char* section = getSectionName(m_program);
    m_useLogarithm = isLogSelected(section) ? 1 : 0;
    m_nSCurve = SelectedSCurve(section);
    CVhZyrex2::PartialCalibrate(from, to, 0);
    // The caller gets 2 when just the shared stage ran. A 0 comes back both with calibration off
    // and after the full panoramic stage.
    if (m_bCalibrationOn == 0 || m_bCalibrationOn == 2)
        return m_bCalibrationOn;
    // Counts the nonzero exposure times, so times of 80, 80, 0, 0 give 2 entries.
    int entries = 0;
    for (int t : m_exptimes)
        entries += t != 0 ? 1 : 0;
    PartialCalibratePan(from, to, 1, m_program, entries, false, false);
    return 0;
}

// Two different crops share this method. With isZyrex4() the exposed rectangle is copied straight
// from the raw image. Otherwise a column range is computed and the image goes through the work
// buffer. Width and height are written on success only.
short CVhOrvexZyrex2Paneth::remove_borders_from_image(short* width, short* height)
{
    const ModeEntry* mode = selectedMode();
    if (!m_pRawImage || !m_psSaveImage || !mode)
        return -1;
    if (isZyrex4()) {
        if (!m_expInfo.cropped) {
            VLOG(LS_ERR, "Zyrex4 image not cropped!");
            return -1;
        }
        const imgt::Rect r = m_expInfo.rect;
        // The copy below does no checks of its own, so the rectangle must lie wholly inside the
        // raw image. With a raw width of 3370, x = 3000 and a width of 400 end at 3400 and give
        // -2.
        if (r.w() > m_raw_width || r.h() > m_raw_height || r.x() < 0 || r.y() < 0 || r.x() + r.w() > m_raw_width ||
            r.y() + r.h() > m_raw_height) {
            VLOG(LS_ERR, "Zyrex4 exposured image area too large!");
            return -2;
        }
        const int w = r.w(), h = r.h();
        // The saved rows are packed: the target advances by w pixels per row while the source
        // advances by the full raw width. With w = 2000, row 1 starts at pixel 2000 of the save
        // copy.
        for (int y = 0; y < h; ++y)
            std::memcpy(m_psSaveImage + static_cast<std::size_t>(y) * w,
                        m_pRawImage + static_cast<std::size_t>(r.y() + y) * m_raw_width + r.x(),
                        static_cast<std::size_t>(w) * sizeof(unsigned short));
        VLOG(LS_TRACE, "Copied to m_psSaveImage: src area: %s.", r.toStr().c_str());
        *width = static_cast<short>(w);
        *height = static_cast<short>(h);
        return 0;
    }
    int from = 0, w = 0;
    // The call fills from and w through references, and a nonzero result means that no range could
    // be determined. The number of columns received so far is one of its inputs.
    if (ImageProcess::getHorizCropping(m_raw_width, static_cast<int>(m_col_counter), m_program, m_segMaskX,
                                       m_exposure.chassisType, m_patientSize, m_exposure.layerPos, m_binning,
                                       m_hovlandMode > 0, from, w) != 0) {
        VLOG(LS_ERR, "NOT CROPPED failed to determine from,to.");
        return -1;
    }
    // The range is checked again before use, because a successful call alone does not prove that
    // it fits the raw width.
    if (from < 0 || w < 1 || from + w > m_raw_width) {
        VLOG(LS_ERR, "NOT CROPPED: Invalid args: xSrc: %d, wSrc: %d, right: %d.", from, w, from + w - 1);
        return -2;
    }
    // Burning takes the last column itself, not one past it: from = 100 and w = 3000 pass 100 and
    // 3099. It has to run before the image is copied.
    if (m_hovlandMode)
        Burning(from, from + w - 1, 0);
    if (!copy_to_tmp_with_new_size(from, 0, w))
        return -2;
    // The full raw size is copied, not just the cropped part, so both buffers must hold raw width
    // times raw height pixels. The returned width and height tell the caller which part counts.
    std::memcpy(m_psSaveImage, m_pWorkBuf,
                static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) * sizeof(unsigned short));
    *width = static_cast<short>(w);
    *height = mode->nCalHeight;
    VLOG(LS_TRACE, "CROPPED: wRaw: %d, colCnt: %d, xSrc: %d, wSrc: %d.", m_raw_width, static_cast<int>(m_col_counter),
         from, w);
    return 0;
}

void CVhOrvexZyrex2Paneth::dumpEEPROMBadRows() { writeEEPROMDump(m_badLines); }
void CVhOrvexZyrex2Paneth::addEEPROMBadRows() { markEEPROMBadRows(m_badLines, false); }


// ---------------------------------------------------------------------------------------------------------
// Cephalometric

CVhOrvexZyrex2Cepheth::CVhOrvexZyrex2Cepheth()
{
    std::snprintf(m_calSuffixFmt, sizeof m_calSuffixFmt, "%s", ".c%d.cal");
    char dir[256] = {};
    const bool ok = GetCalibPath(dir, sizeof dir);
    setCalNames(m_calPathFmt, sizeof m_calPathFmt, m_calDir, sizeof m_calDir, ok, dir, "zyrex2Orvex.c%d.cal");
    m_cephShowAll = false;
    m_cephDevice = 1;
    m_sensorNumber = 2;
    InitializeTables();
}

CVhOrvexZyrex2Cepheth::~CVhOrvexZyrex2Cepheth() { WaitThreadStop(); }

void CVhOrvexZyrex2Cepheth::InitializeTables()
{
    m_nHwRev = 1;
    m_nSwRev = 117;
    m_nMaxMode = 3;
    m_nMaxProg = 1;
    m_nDevType = 2;
    m_nDevSubType = 4;
    const short p = static_cast<short>(getPrescanPixels(5));
    // The raw height includes the prescan pixels of four CCDs here, hence 4 * p where the
    // panoramic table has 2 * p. With p = 12 the first row gives 48 + 2072 = 2120.
    if (isZyrex4()) {
        setName(m_szDevName, "Varnholt ORVEX ZYREX4 CEPH");
        fillTable(m_modeTable,
                  {{4, 3300, static_cast<short>(4 * p + 2072), 3300, 2056, 2700, 2056, 144},
                   {3, 4050, static_cast<short>(4 * p + 3096), 4050, 3080, 3300, 3080, 96},
                   {2, 8100, static_cast<short>(4 * p + 6168), 8100, 6152, 4400, 6152, 48}},
                  2);
    } else {
        setName(m_szDevName, "Varnholt ORVEX ZYREX2/ZYREX3 CEPH");
        // Heights scale exactly with the binning (2112 * 4 = 2816 * 3 = 4224 * 2), but widths do
        // not (2825 * 4 = 11300, 3750 * 3 = 11250). The widths therefore cannot be derived from
        // one another.
        fillTable(m_modeTable,
                  {{4, 2825, 2112, 2825, 2112, 2825, 2112, 132},
                   {3, 3750, 2816, 3750, 2816, 3750, 2816, 99},
                   {2, 5303, 4224, 5303, 4224, 5303, 4224, 66}},
                  2);
    }
}

void CVhOrvexZyrex2Cepheth::calc_sizes()
{
    // Twice the panoramic count. For the older generations at binning 3, 8 CCDs of 352 rows make
    // the 2816 raw rows of the table.
    m_no_ccds = isZyrex4() ? 4 : 8;
    CVhOrvexZyrex2eth::calc_sizes();
}

int CVhOrvexZyrex2Cepheth::getOverriddenResolutionMode() const
{
    return VexilIni::getInt("ENVIRONMENTAL", "ForceResolutionModeCeph", 0);
}

short CVhOrvexZyrex2Cepheth::selectDev()
{
    ReadDbImage();
    if (UseDbImage())
        return VEXIL_OK;
    // Read once per selection, so a changed setting reaches the live preview at the next
    // selection.
    m_cephShowAll = isCephShowAllSelected();
    m_sensorNumber = 2;
    m_link.setHead(2);
    return CVhOrvexZyrex2eth::selectDev();
}

short CVhOrvexZyrex2Cepheth::unselectDev() { return CVhOrvexZyrex2eth::unselectDev(); }

void CVhOrvexZyrex2Cepheth::calibrate()
{
    VexilIni::refresh();
    m_useLogarithm = isLogSelected("ZYREX2_C") ? 1 : 0;
    m_nSCurve = SelectedSCurve("ZYREX2_C");
    CVhZyrex2::calibrate();
    // Unlike the panoramic version, this one does not test m_bCalibrationOn before its own stage.
    calibrateCeph(1, m_program);
}

int CVhOrvexZyrex2Cepheth::PartialCalibrate(int, int)
{
    calibrate();
    return 0;
}

// Turns one raw column into preview pixels in m_pImage. With calibration off the base class does
// it, and with isZyrex4() Z4_copyPreviewCol does. Otherwise the rows are corrected here one by
// one, moved to their mapped place and reduced to 12 bits.
void CVhOrvexZyrex2Cepheth::copy_preview_col(int x, int* done)
{
    const int W = m_raw_width;
    const int H = m_raw_height;
    const ModeEntry* mode = selectedMode();
    const int Wc = mode ? mode->nCalWidth : 0;
    // The lower bound of 1 keeps the divisions by B below from dividing by zero.
    const int B = std::max(1, static_cast<int>(m_binning));
    if (x < 0) {
        VLOG(LS_ERR, "invalid x: %d.", x);
        return;
    }
    if (m_bCalibrationOn == 0 || isZyrex4()) {
        if (m_bCalibrationOn == 0) {
            CVhZyrex2::copy_preview_col(x, done);
            return;
        }
        // The output image shares the size of the raw buffer, so a calibrated width above the raw
        // width is refused. The products are widened to avoid overflow.
        if (!m_pRawImage || !m_pImage || Wc < 1 || x >= W || static_cast<long long>(Wc) * H >
                                                                  static_cast<long long>(W) * H)
            return;
        const imgt::ImageT2<unsigned short> src = rawView();
        imgt::ImageT2<unsigned short> dst(m_pImage, static_cast<unsigned long>(Wc), static_cast<unsigned long>(H),
                                          imgt::ByReference);
        // Aligns the last raw column with the last output column. The tables above give both
        // widths the same value, so there xTgt equals x.
        const int xTgt = Wc + x - W;
        const int rc = Z4_copyPreviewCol(src, dst, x, xTgt, W == x + 1);
        // On success done receives the number of columns left, this one included: with W = 3300
        // and x = 3299 it is 1. On failure it is left alone.
        if (rc != 0)
            VLOG(LS_ERR, "err, xSrc: %d, xTgt: %d.", x, xTgt);
        else if (done)
            *done = W - x;
        return;
    }
    const int N = m_ccd_total_pixels;
    const int xs = x + m_xStart;
    // Everything read below lies inside the image and the per-row tables.
    if (!m_pRawImage || !m_pImage || Wc < 1 || N < 2 || x >= W || xs < 0 || xs >= W ||
        static_cast<int>(m_LineMapNoncal.size()) < H || static_cast<int>(m_xShift.size()) < H ||
        static_cast<int>(m_darkK.size()) < H || static_cast<int>(m_Gain.size()) < H ||
        static_cast<int>(m_integrTimes.size()) <= xs || m_no_ccds * N > H)
        return;
    // The second coefficient set counts only if it covers all H rows. Otherwise the loop stays
    // with the first set.
    const bool agcSet = m_agcCalLoaded && static_cast<int>(m_darkK2.size()) >= H &&
                        static_cast<int>(m_Gain2.size()) >= H;
    const std::size_t stride = static_cast<std::size_t>(W);
    // Gives the address of an output pixel, or null when it falls outside the buffer. Callers must
    // test the result, since the line map and the column shift can point outside.
    auto outAt = [&](int row, int col) -> unsigned short* {
        const long long i = static_cast<long long>(row) * Wc + col;
        if (row < 0 || col < 0 || i >= static_cast<long long>(W) * H)
            return nullptr;
        return m_pImage + i;
    };
    // In show-all mode columns stay white until 320 / B of them have arrived, which is 80 at
    // binning 4. Otherwise a column is white when it lies beyond the calibrated width.
    const bool white = m_cephShowAll ? m_col_counter < 320 / B : x > Wc;
    // The lock is held up to the matching unlock on both ways out. A new return in between would
    // have to release it too.
    lockWriteImage();
    if (white) {
        for (int y = 0; y < H; ++y)
            if (unsigned short* o = outAt(m_LineMapNoncal[y], x))
                *o = 4095;
        unlockWriteImage();
        return;
    }
    for (int y = 0; y < H; ++y) {
        const int c = y / N;
        // The next to last row of a CCD's block carries a status word for that column. With N =
        // 264 it is row 262 for the first CCD and row 526 for the second. It is read at x, while
        // the pixel itself comes from xs.
        const unsigned s = m_pRawImage[static_cast<std::size_t>((c + 1) * N - 2) * stride + static_cast<std::size_t>(x)];
        double v = static_cast<double>(m_pRawImage[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(xs)]) - 1;
        // Bits 12 and 13 give a step from 0 to 3, and the offset grows with it: s = 0x2000 means g
        // = 2 and three times the CCD's offset.
        const int g = static_cast<int>((s >> 12) & 3);
        double el = (g + 1) * m_elOffset[c & 15];
        double slope = m_darkK[y];
        double gain = m_Gain[y];
        // Bit 15 switches this column to the second coefficient set. It is ignored in the last 16
        // columns and for 0xFFFF, which has the bit set without meaning a switch.
        if (!(x >= W - 16 || s == 0xFFFF) && (s & 0x8000) && agcSet) {
            el = (g + 1) * m_elOffset[16 + (c & 15)];
            slope = m_darkK2[y];
            gain = m_Gain2[y];
        }
        // Removes the time-dependent dark part and the offset, then applies the gain. With v =
        // 1000, time 10, slope 2, offset 30 and gain 1.5 the result is (1000 - 20 - 30) * 1.5 =
        // 1425, shown as 356.
        if (v < m_saturationLimit || (m_agcCalLoaded && m_AGCEnabled)) {
            v = (v - m_integrTimes[xs] * slope - el) * gain;
            // A negative value must stop at 0, because the 12-bit mask below would turn it into a
            // bright pixel.
            if (v < 0)
                v = 0;
        } else if (!m_agcCalLoaded && v > m_saturationLimit) {
            v = m_saturationLimit;
        }
        const int r = m_LineMapNoncal[y];
        const int t = x + m_xShift[y];
        // The row window is given at binning 4 and scaled to the current one, with m_y_stop used
        // as a height. For start 10, stop 500 and B = 2 the rows are 20 to 1019.
        const bool rowIn = 4 * m_y_start / B <= r && r < 4 * (m_y_start + m_y_stop) / B;
        // Columns are counted back from the right edge. The left limit is excluded and the right
        // one included.
        const bool colIn = Wc - m_x_stop < t && t <= Wc - m_x_start;
        // Pixels outside the window become 16383, which the shift by two turns into 4095, the same
        // white as above.
        if (!rowIn || !colIn)
            v = 16383;
        if (t >= 0 && t < W)
            if (unsigned short* o = outAt(r, t))
                *o = static_cast<unsigned short>((static_cast<long long>(v) >> 2) & 0xFFF);
    }
    unlockWriteImage();
    interpolate_bad_rows_calib_col(m_pImage, x);
}

short CVhOrvexZyrex2Cepheth::remove_borders_from_image(short* width, short* height)
{
    const ModeEntry* mode = selectedMode();
    const int Wc = mode ? mode->nCalWidth : 0;
    const int Hc = mode ? mode->nCalHeight : 0;
    // Without a received column there is nothing to save, and without a selected mode there is no
    // row length to copy with.
    if (m_col_counter < 1 || Wc < 1) {
        VLOG(LS_ERR, "Invalid colCnt/wCal: %d,%d, aborting.", static_cast<int>(m_col_counter), Wc);
        return -1;
    }
    if (!m_pRawImage || !m_psSaveImage)
        return -1;
    const long long capacity = static_cast<long long>(m_raw_width) * m_raw_height;
    if (isZyrex4()) {
        // The rows are taken as already packed at the calibrated width. The limit keeps the copy
        // within the raw size even if the table describes more.
        const long long n = std::min<long long>(static_cast<long long>(Wc) * Hc, capacity);
        std::memcpy(m_psSaveImage, m_pRawImage, static_cast<std::size_t>(n) * sizeof(unsigned short));
        *width = static_cast<short>(Wc);
        *height = static_cast<short>(Hc);
        return 0;
    }
    const int xw = m_x_stop;
    // m_x_stop serves as the window's width here and m_x_start as its distance from the right
    // edge. With Wc = 2825, a width of 2400 and a start of 25, x0 is 400.
    const int x0 = Wc > xw ? Wc - xw - m_x_start : 0;
    int rows = 0;
    for (int r = m_y_start; r < m_y_start + m_y_stop; ++r) {
        const long long src = static_cast<long long>(r) * Wc + x0;
        // Target rows are packed at the window width, so the first saved row starts at 0 whatever
        // m_y_start is.
        const long long dst = static_cast<long long>(r - m_y_start) * xw;
        // The window lies inside the image (the unit's sizes are not trusted).
        if (r < 0 || x0 < 0 || xw < 1 || src + xw > capacity || dst + xw > capacity)
            break;
        std::memcpy(m_psSaveImage + dst, m_pRawImage + src, static_cast<std::size_t>(xw) * sizeof(unsigned short));
        ++rows;
    }
    *width = static_cast<short>(m_x_stop);
    *height = static_cast<short>(std::min(Hc, m_y_stop));
    return 0;
}

void CVhOrvexZyrex2Cepheth::dumpEEPROMBadRows() { writeEEPROMDump(m_badLines); }
void CVhOrvexZyrex2Cepheth::addEEPROMBadRows() { markEEPROMBadRows(m_badLines, true); }


// ---------------------------------------------------------------------------------------------------------
// Legacy factories

void CVhOrvexZyrex2PanEthFactory::inquireDevices(bool demoAllowed)
{
    // A demo session, when allowed and available, replaces the real device, and no configuration
    // is read.
    if (demoAllowed && assignDemoSession<CVhOrvexZyrex2Paneth>("/db_image_pan0.tif", "Orvex+Zyrex2-4pan"))
        return;
    auto* device = new CVhOrvexZyrex2Paneth();
    // The names must be set before load_config, which looks for the configuration line by client
    // and computer name.
    device->set_clientname();
    if (device->load_config()) {
        // The session takes over the device from here. A device without a configuration never gets
        // that far and is deleted below.
        setSession(device);
        VLOG(LS_INFO, "Device Orvex+Zyrex2-4pan (eth): configured.");
    } else {
        delete device;
    }
}

void SysOrvexZyrex2CephEthFactory::inquireDevices(bool demoAllowed)
{
    if (demoAllowed && assignDemoSession<CVhOrvexZyrex2Cepheth>("/db_image_ceph0.tif", "OrvexZyrex2Ceph"))
        return;
    // Same ownership rule as in the panoramic factory: handed to setSession when configured,
    // deleted otherwise.
    auto* device = new CVhOrvexZyrex2Cepheth();
    device->set_clientname();
    if (device->load_config()) {
        setSession(device);
        VLOG(LS_INFO, "Device OrvexZyrex2Cepheth Configured");
    } else {
        delete device;
    }
}

} // namespace vexil
