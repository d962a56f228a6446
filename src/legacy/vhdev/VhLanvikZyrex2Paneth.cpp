// The older unit's panoramic head: its modes, calibration file names, the program layouts that cut
// and join the exposed column ranges, the final crop, the dose-area product, its parameters and its
// factory.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhLanvikZyrex2PanCeph.h"

namespace vexil {

namespace {

// As in the cephalometric table, the first number times the second is 9696 in each row. Here the
// last two sizes differ: times the first number they give 4224 and 4128.
constexpr CVhLanvikZyrex2eth::HeadMode kPanModes[3] = {
    {4, 2424, 1056, 1032, 132}, {3, 3232, 1408, 1376, 99}, {2, 4848, 2112, 2064, 66}};

// Segments (start, length) at binning 1.
constexpr int kSeg30[][3] = {{5, 3680, 1080},  {10, 3520, 1200}, {20, 3140, 1520}, {30, 2680, 1840},
                             {40, 2240, 2200}, {50, 2600, 2000}, {70, 1700, 2640}, {80, 1320, 2840}};
// Used when the formula isn't in kSeg30: segments of 3120 columns starting at 1400 and 5520.
constexpr int kSeg30Other[3] = {3120, 1400, 5520}; // e, d, b
// Runs parallel to kSeg30: entry i is the start of the second segment for row i, whose length is
// shared by both segments. Formula 5 gives 1080 to 4759 and 5080 to 8759. A new row needs an entry
// in both tables and a higher loop bound in placeProgramLayout().
constexpr int kSeg30B[] = {5080, 5160, 5280, 5320, 5440, 5320, 5680, 5720};
// The position of a formula here is its row in kSeg31 and kSeg32, so the three tables must keep
// the same order; formula 30 picks row 2.
constexpr int kFormulas[5] = {10, 20, 30, 40, 80};
// Three pairs of start and length for each formula. The pairs must rise and not overlap, because
// cutLayout() lets just the first segment it finds be incomplete.
constexpr int kSeg31[5][3][2] = {{{4932, 852}, {6080, 1036}, {7436, 1360}},
                                 {{4096, 1032}, {5448, 1360}, {7152, 1696}},
                                 {{3080, 1364}, {4792, 1700}, {6872, 2044}},
                                 {{2408, 1708}, {4484, 2060}, {6824, 1900}},
                                 {{480, 2464}, {3296, 2664}, {6240, 2804}}};
constexpr int kSeg32[5][3][2] = {{{4780, 784}, {5956, 972}, {7336, 1300}},
                                 {{3956, 960}, {5308, 1312}, {7044, 1660}},
                                 {{2960, 1276}, {4668, 1652}, {6760, 2028}},
                                 {{2308, 1636}, {4368, 2036}, {6936, 1916}},
                                 {{172, 2560}, {3028, 2748}, {6096, 2944}}};
constexpr int kSeg50[2][2] = {{680, 3640}, {5600, 3640}};
constexpr int kSeg60[3][2] = {{2060, 1720}, {4660, 1720}, {7280, 1720}};

} // namespace

CVhLanvikZyrex2Paneth::CVhLanvikZyrex2Paneth()
{
    InitializeTables();
    std::snprintf(m_szDevName, sizeof m_szDevName, "%s", "Varnholt LANVIK ETH ZYREX2/ZYREX3 PAN");
    m_nDevType = 1;
    m_useSecondSensitivity = 0;
    m_headKind = 1;
    setCalNames("zyrex2Lanvik.p%d.cal", ".p%d.cal");
}

// Stopped here, before the base destructor, so that the thread can't outlive the panoramic
// overrides.
CVhLanvikZyrex2Paneth::~CVhLanvikZyrex2Paneth() { stopThread(true); }

void CVhLanvikZyrex2Paneth::InitializeTables() { setHeadModes(kPanModes, 1); }

const char* CVhLanvikZyrex2Paneth::reprcFileTag() const { return "PAN"; }

short CVhLanvikZyrex2Paneth::selectDev()
{
    m_headKind = 1;
    m_loader.m_head = 1;
    return CVhLanvikZyrex2eth::selectDev();
}

void CVhLanvikZyrex2Paneth::calc_sizes()
{
    // The count is set on each call, ahead of the base class's size calculation.
    m_no_ccds = 4;
    CVhLanvikZyrex2eth::calc_sizes();
}

double CVhLanvikZyrex2Paneth::calcDAP()
{
    return calcLanvikDAP(m_kV, m_mA, m_expTimeMs, false, m_parts, m_unitProgram);
}

void CVhLanvikZyrex2Paneth::addEEPROMBadRows() { markEEPROMBadRows(m_eepromBadRows, false); }

void CVhLanvikZyrex2Paneth::post_push_column_to_image(unsigned short* column, int k) { postPushColumnPan(column, k); }

void CVhLanvikZyrex2Paneth::post_calibrate(unsigned short* image, int& width, long& height)
{
    postCalibratePan(image, width, height, false);
}

// ---------------------------------------------------------------------------------------------------------
// Program layouts

void CVhLanvikZyrex2Paneth::copySegment(int64_t srcX, int64_t len, int64_t dstX)
{
    const int64_t W = m_raw_width;
    // Both ranges stay inside the rows.
    if (srcX < 0) {
        // The part left of column 0 is cut off and the rest keeps its place: srcX -10, len 100,
        // dstX 0 becomes srcX 0, len 90, dstX 10. Target columns 0 to 9 aren't written.
        len += srcX;
        dstX -= srcX;
        srcX = 0;
    }
    // The length is cut to what both rows still hold: with W 4848, 100 columns from 4800 become
    // 48. A result of zero or less copies nothing.
    len = std::min({len, W - srcX, W - dstX});
    if (len <= 0 || dstX < 0 || !m_pRawImage || !m_psTmpImage)
        return;
    for (int y = 0; y < m_raw_height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
        std::memcpy(m_psTmpImage + row + dstX, m_pRawImage + row + srcX, static_cast<std::size_t>(len) * 2);
    }
}

// The received columns fill the raw image from the right, at W - n to W - 1, while the segments
// are joined from column 0 of the temporary image. Start and length are divided by the binning
// separately. The total placed becomes the new column count, 0 if no segment was reached.
void CVhLanvikZyrex2Paneth::cutLayout(const int (*segs)[2], int count)
{
    const int64_t W = m_raw_width;
    const int64_t n = m_col_counter;
    const int b = std::max(1, m_binning);
    int64_t pos = 0;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        const int64_t s = segs[i][0] / b;
        const int64_t L = segs[i][1] / b;
        // The first received column, W - n, lies at or beyond the end of this segment, so nothing
        // of it has arrived.
        if (n <= W - s - L)
            continue; // absent
        // The received columns begin inside this segment, so just its right part is taken. Program
        // 60 at binning 2 with W 4848 and n 3500: the segment is 1030 to 1889, the data starts at
        // 1348, and m = 3500 - 2958 = 542. As the segments rise without overlapping, the ones
        // after it are complete.
        if (first && n < W - s) {
            const int64_t m = n - (W - s - L);
            copySegment(W - n, m, pos);
            pos += m;
        } else {
            copySegment(s, L, pos);
            pos += L;
        }
        first = false;
    }
    m_col_counter = pos;
}

void CVhLanvikZyrex2Paneth::cropLayout()
{
    const int b = std::max(1, m_binning);
    const int64_t W = m_raw_width;
    const int H = m_raw_height;
    int64_t n = m_col_counter;
    const bool wide = (m_unitFlags & 0x40) != 0;
    const int64_t cut = (wide ? 1280 : 480) / b;
    // The received columns are limited to the last 8080 or 8880 (at binning 1), and the rightmost
    // cut columns are dropped from those. Without the wide flag at binning 2, n 4848 becomes 4440
    // and cut is 240, so 4200 columns are copied from column 408.
    n = std::min<int64_t>(n, (wide ? 8080 : 8880) / b);
    if (n < cut) {
        m_col_counter = 0;
        return;
    }
    copySegment(W - n, n - cut, 0);
    m_col_counter = n - cut;
    // With flag 0x20 set, remove_borders_from_image() takes the same 660 / b rows off the top, so
    // the shift isn't done here as well.
    if (!wide || (m_unitFlags & 0x20) || !m_psTmpImage)
        return;
    // A dark band at the top: the image starts lower.
    const int y0 = 200 / b, y1 = 399 / b;
    const int64_t x0 = 400 / b, x1 = m_col_counter - 401 / b;
    // The image must be wide enough for the measured window and reach its last row; this also
    // keeps the divisor of the mean above zero.
    if (x1 < x0 || y1 >= H)
        return;
    double sum = 0;
    for (int y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x)
            sum += m_psTmpImage[static_cast<std::size_t>(y) * W + x];
    // Both ends of the window count, hence the + 1. At binning 2 it covers rows 100 to 199 and
    // leaves out about 200 columns at either side.
    const double mean = sum / (static_cast<double>(y1 - y0 + 1) * static_cast<double>(x1 - x0 + 1));
    if (mean >= 200)
        return;
    const int up = 660 / b;
    // Going from the top down reads each source row before it is overwritten. The last up rows
    // keep their old content, which the reduced height below leaves out.
    for (int y = 0; y < H - up; ++y)
        std::memcpy(m_psTmpImage + static_cast<std::size_t>(y) * W, m_psTmpImage + static_cast<std::size_t>(y + up) * W,
                    static_cast<std::size_t>(m_col_counter) * 2);
    // The capture's height: the mode row gets it back at the next grab start.
    if (ModeEntry* mode = selectedModeRecord()) {
        // The cut is also added to m_calHeightCut, so the two have to change together or the
        // height given back won't match.
        mode->nCalHeight = static_cast<int16_t>(mode->nCalHeight - up);
        m_calHeightCut += up;
    }
}

// Programs 30, 31, 32, 50 and 60 cut their segments from one set of columns, while 10, 51, 52 and
// 61 place theirs by the number of exposures done and rely on the temporary image still holding
// the earlier ones. True with a column count of 0 means a layout exists but nothing of it was
// received; false leaves the columns as they came.
bool CVhLanvikZyrex2Paneth::placeProgramLayout()
{
    const int b = std::max(1, m_binning);
    const int64_t W = m_raw_width;
    const int64_t n = m_col_counter;
    const int e = m_exposuresDone;
    // The same test as in cutLayout(). For 7280 and 1920 at binning 2 with W 4848, the segment is
    // absent up to n = 248.
    auto absent = [&](int s, int L) { return n <= W - s / b - L / b; };
    // Moves columns within the temporary image, with positions given at binning 1. The ranges may
    // overlap, so memmove is needed, and the length is limited so that neither range runs past its
    // row.
    auto moveTmp = [&](int from, int len, int to) {
        if (!m_psTmpImage)
            return;
        const int64_t f = from / b, l = std::min<int64_t>(len / b, W - std::max(from, to) / b), t = to / b;
        for (int y = 0; y < m_raw_height && l > 0; ++y) {
            unsigned short* row = m_psTmpImage + static_cast<std::size_t>(y) * W;
            std::memmove(row + t, row + f, static_cast<std::size_t>(l) * 2);
        }
    };
    switch (m_unitProgram) {
    case 30: {
        int ed[3] = {kSeg30Other[0], kSeg30Other[1], kSeg30Other[2]};
        for (int i = 0; i < 8; ++i)
            if (kSeg30[i][0] == m_formula) {
                ed[0] = kSeg30[i][2];
                ed[1] = kSeg30[i][1];
                ed[2] = kSeg30B[i];
            }
        // (d, e) and (b, e) with e the length.
        const int segs[2][2] = {{ed[1], ed[0]}, {ed[2], ed[0]}};
        cutLayout(segs, 2);
        return true;
    }
    case 31:
    case 32: {
        const int* f = std::find(kFormulas, kFormulas + 5, static_cast<int>(m_formula));
        if (f == kFormulas + 5) {
            // No segments for this formula: the columns stay as received.
            VLOG(LS_WARN, "Program %d has no layout for formula %d.", m_unitProgram, m_formula);
            return false;
        }
        // The distance from the start of kFormulas is the table row; the check above keeps it
        // within the five rows.
        cutLayout(m_unitProgram == 31 ? kSeg31[f - kFormulas] : kSeg32[f - kFormulas], 3);
        return true;
    }
    case 50: cutLayout(kSeg50, 2); return true;
    case 60: cutLayout(kSeg60, 3); return true;
    case 10:
        if (absent(7280, 1920)) {
            m_col_counter = 0;
            return true;
        }
        // The first exposure puts its two parts side by side. A later one goes between them: the
        // old right part moves from 1920 to 5760 and the new parts land at 1920 and 3840. The move
        // has to come first, since the next copy overwrites 1920.
        if (e == 0) {
            copySegment(800 / b, 1920 / b, 0);
            copySegment(7280 / b, 1920 / b, 1920 / b);
        } else {
            moveTmp(1920, 1920, 5760);
            copySegment(800 / b, 1920 / b, 1920 / b);
            copySegment(7280 / b, 1920 / b, 3840 / b);
        }
        // Counts the two parts of this exposure, not the whole joined width.
        m_col_counter = 3840 / b;
        return true;
    case 51:
        if (absent(5680, 3560)) {
            m_col_counter = 0;
            return true;
        }
        // A later exposure goes to the right of the first one, starting at 3560 / b.
        copySegment(5680 / b, 3560 / b, e == 0 ? 0 : 3560 / b);
        m_col_counter = 3560 / b;
        return true;
    case 52:
        if (absent(700, 3560)) {
            m_col_counter = 0;
            return true;
        }
        // Here the new exposure belongs on the left, so the earlier one is moved right before its
        // columns are overwritten.
        if (e > 0)
            moveTmp(0, 3560, 3560);
        copySegment(700 / b, 3560 / b, 0);
        m_col_counter = 3560 / b;
        return true;
    case 61:
        // The width is divided before it is multiplied, so that the parts meet without a gap: at
        // binning 3 each is 586 columns and the third starts at 1172, not 1173.
        copySegment(7280 / b, 1760 / b, static_cast<int64_t>(1760 / b) * e);
        m_col_counter = 1760 / b;
        return true;
    case 0:
    case 20:
    case 70: cropLayout(); return true;
    default: return false;
    }
}

void CVhLanvikZyrex2Paneth::copyTmpToRaw()
{
    // The whole buffer is copied, so columns beyond the placed ones also come from the temporary
    // image.
    if (m_psTmpImage && m_pRawImage)
        std::memcpy(m_pRawImage, m_psTmpImage,
                    static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) * 2);
}

void CVhLanvikZyrex2Paneth::calibrate()
{
    VexilIni::refresh();
    const char* section = getSectionName(m_unitProgram);
    m_useLogarithm = isLogSelected(section) ? 1 : 0;
    m_nSCurve = SelectedSCurve(section);
    CVhLanvikZyrex2eth::calibrate();
    // Modes 0 and 2 end after the base calibration: no panoramic calibration and no layout.
    if (m_bCalibrationOn == 0 || m_bCalibrationOn == 2)
        return;
    const int p = m_unitProgram;
    // Programs 31 and 32 are cut before the panoramic calibration, the others after it. If the
    // formula has no layout, the raw image stays as received and is still calibrated.
    if ((p == 31 || p == 32) && placeProgramLayout())
        copyTmpToRaw();
    if (m_col_counter > 0)
        calibratePan(0, p, (m_unitFlags & 0x40) ? 0 : 1, false, false);
    // 31 and 32 are left out because their segments are already joined; cutting again would take
    // the wrong columns. Flag 0x01 keeps the uncut image.
    if (m_bCalibrationOn == 1 && !(m_unitFlags & 0x01) && p != 31 && p != 32 && m_col_counter > 0) {
        // Only a program with a layout replaces the image by its temporary one.
        if (placeProgramLayout())
            copyTmpToRaw();
    }
}

short CVhLanvikZyrex2Paneth::remove_borders_from_image(short* width, short* height)
{
    if (!width || !height || !m_pRawImage || !m_psTmpImage || !m_psSaveImage)
        return 1;
    const ModeEntry* mode = selectedMode();
    if (!mode)
        return 1;
    const int b = std::max(1, m_binning);
    const int W = m_raw_width;
    const int H = m_raw_height;
    m_totalWidth = std::clamp<int64_t>(m_totalWidth, 0, 9696 / b);
    VLOG(LS_TRACE, "Removing borders, orig w: %d, h: %d.", *width, *height);
    int64_t left = 0;
    short limit = 0;
    if (GetImageWidthLimitValue("ZYREX2_P", 2424, &limit)) {
        // The limit is counted in columns at binning 4: 1000 at binning 2 allows 2000. If
        // m_totalWidth is 2200, left becomes 200, so the columns are dropped on the left and the
        // right-hand ones stay.
        const int64_t L = static_cast<int64_t>(limit) * 4 / b;
        if (L < m_totalWidth) {
            VLOG(LS_INFO, "Image width limitation %d (%d)", static_cast<int>(L), static_cast<int>(m_totalWidth));
            left = m_totalWidth - L;
            m_totalWidth = L;
        }
    }
    int calH = std::min<int>(mode->nCalHeight, H);
    if (m_unitFlags & 0x20) {
        // Takes 660 / b rows off the top by moving the rest up in place, from the top down so that
        // no row is overwritten before it is read. At binning 2 a height of 2000 becomes 1670.
        const int drop = 660 / b;
        for (int y = 0; y + drop < H && y < calH; ++y)
            std::memcpy(m_pRawImage + static_cast<std::size_t>(y) * W,
                        m_pRawImage + static_cast<std::size_t>(y + drop) * W, static_cast<std::size_t>(W) * 2);
        calH -= drop;
    }
    const int stride = std::clamp(m_cal_width, 1, W);
    // Source rows are stride samples apart and result rows newW, so the width is limited to what
    // is left of a source row after left. If nothing remains, the width is 0.
    const int64_t newW = std::clamp<int64_t>(std::min<int64_t>(m_totalWidth, stride - left), 0, W);
    for (int y = 0; y < H; ++y)
        for (int64_t x = 0; x < newW; ++x) {
            const std::size_t src = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(left + x);
            if (src < static_cast<std::size_t>(W) * H)
                m_psTmpImage[static_cast<std::size_t>(y) * newW + x] = m_pRawImage[src];
        }
    std::memcpy(m_psSaveImage, m_psTmpImage, static_cast<std::size_t>(W) * H * 2);
    *width = static_cast<short>(newW);
    *height = static_cast<short>(std::max(calH, 0));
    VLOG(LS_TRACE, "Removing borders, new w: %d, h: %d.", *width, *height);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Parameters

short CVhLanvikZyrex2Paneth::getS(int tag, wchar_t* text, int bytes)
{
    if (UseDbImage())
        return VEXIL_VALUE_NOT_AVAILABLE;
    return CVhLanvikZyrex2eth::getS(tag, text, bytes);
}

short CVhLanvikZyrex2Paneth::setD(int tag, double value)
{
    // Handled ahead of the database-image check, so the quality is set in that case too, and a
    // refused value returns its own code.
    if (tag == 2000) {
        const short rc = setJpegQuality(static_cast<int>(value));
        if (rc != VEXIL_OK)
            return rc;
    }
    // With a database image the remaining tags are accepted and ignored.
    if (UseDbImage())
        return VEXIL_OK;
    if (tag == 108)
        return setBinning(value);
    if (tag >= 700 && tag <= 702)
        return VEXIL_OK;
    return VEXIL_CANNOT_SET_PARAMETER;
}

short CVhLanvikZyrex2Paneth::setS(int, const wchar_t*, int) { return VEXIL_CANNOT_SET_PARAMETER; }

short CVhLanvikZyrex2Paneth::setParams(VexilParam* records, long count)
{
    if (UseDbImage())
        return VEXIL_OK;
    return CVhLanvikZyrex2eth::setParams(records, count);
}

short CVhLanvikZyrex2Paneth::getParams(long tag, VexilParam* records, char* strings, long recordBytes,
                                       long stringBytes, long* filled)
{
    if (!filled)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *filled = 0;
    if (UseDbImage())
        return VEXIL_OK;
    // Cleared first so that the part of the area not filled later reads as empty strings.
    if (strings && stringBytes > 0)
        std::memset(strings, 0, static_cast<std::size_t>(stringBytes));
    return CVhLanvikZyrex2eth::getParams(tag, records, strings, recordBytes, stringBytes, filled);
}

short CVhLanvikZyrex2Paneth::headGetD(int tag, double* value)
{
    // With a database image the call succeeds and leaves *value as it was.
    if (UseDbImage())
        return VEXIL_OK;
    const int P = m_unitProgram;
    const int N = m_parts;
    const double t = m_expTimeMs * 0.001;
    const bool inS = P == 10 || P == 30 || P == 31 || P == 32 || P == 50 || P == 51 || P == 60 || P == 61;
    // Parts are numbered from 1, the arrays from 0. In tags 11xx to 14xx the second digit is the
    // part, and the last one picks kV (0), mA (1) or seconds (2).
    auto part = [](const double* v, int k) { return v[k - 1]; };
    auto set = [&](double v) {
        *value = v;
        return static_cast<short>(VEXIL_OK);
    };
    const short none = VEXIL_VALUE_NOT_AVAILABLE;
    switch (tag) {
    case 1003: return set(N);
    case 1004: return P == 0 ? set((m_formula >> 2) & 3) : none;
    // The formula of program 0 holds two values of two bits each: 9 (binary 1001) gives 2 for tag
    // 1004 and 1 for tag 1005.
    case 1005: return P == 0 ? set(m_formula & 3) : none;
    // The masked bit is returned as it is, so the value is 64 or 0, not 1 or 0.
    case 1006: return (P == 0 || P == 20 || P == 30 || P == 31 || P == 32) ? set(m_unitFlags & 0x40) : none;
    case 1010:
        if (P < 50 || (P >= 53 && P <= 89))
            return set((P == 30 || P == 31 || P == 32) ? 0 : m_layer);
        return none;
    case 1015: return (P == 30 || P == 31 || P == 32) ? set(m_formula) : none;
    case 1016:
    case 1017: return (P == 50 || P == 51 || P == 52) ? set(m_layer) : none;
    case 1100: return inS ? set(part(m_kVs, 1)) : none;
    case 1101: return inS ? set(part(m_mAs, 1)) : none;
    // The exposure time is shared out evenly: 12 s gives 6 for program 50 and 4 for program 60,
    // while program 61 reports the full 12.
    case 1102:
        if (P == 10 || P == 30 || P == 50 || P == 51 || P == 52)
            return set(t / 2);
        if (P == 31 || P == 32 || P == 60)
            return set(t / 3);
        return P == 61 ? set(t) : none;
    case 1200: return N > 1 && inS ? set(part(m_kVs, 2)) : none;
    case 1201: return N > 1 && inS ? set(part(m_mAs, 2)) : none;
    case 1202:
        if (P == 10 || P == 30 || P == 50 || P == 51 || P == 52)
            return set(t / 2);
        if (P == 31 || P == 32 || P == 60)
            return set(t / 3);
        return P == 61 && N > 1 ? set(t) : none;
    case 1300: return N > 2 && inS ? set(part(m_kVs, 3)) : none;
    case 1301: return N > 2 && (P == 10 || P == 31 || P == 32 || P == 60 || P == 61) ? set(part(m_mAs, 3)) : none;
    case 1302:
        if (P == 10 && N >= 3)
            return set(t / 2);
        if (P == 31 || P == 32 || P == 60)
            return set(t / 3);
        return P == 61 && N > 2 ? set(t) : none;
    case 1400:
        return N > 3 && (P == 10 || P == 30 || P == 50 || P == 51 || P == 60 || P == 61) ? set(part(m_kVs, 4)) : none;
    case 1401: return N > 3 && (P == 10 || P == 60 || P == 61) ? set(part(m_mAs, 4)) : none;
    case 1402:
        if (P == 10 && N > 3)
            return set(t / 2);
        return P == 61 && N > 2 ? set(t) : none;
    default: return none;
    }
}

short CVhLanvikZyrex2Paneth::headGetParams(long tag, ParamSink& sink, bool baseFilled)
{
    const int P = m_unitProgram;
    // Tag 0 lists what applies to the current program. Programs 0 and 20 also reach the last
    // branch below and so report the layer too.
    if (tag == 0) {
        if (P == 0 || P == 20)
            sink.number(1006, m_unitFlags & 0x40);
        if (P == 0) {
            sink.number(1004, (m_formula >> 2) & 3);
            sink.number(1005, m_formula & 3);
        }
        if (P == 30) {
            sink.number(1010, 0);
            sink.number(1015, m_formula);
        } else if (P == 50) {
            sink.number(1016, m_layer);
            sink.number(1017, m_layer);
        } else if (P == 51) {
            sink.number(1016, m_layer);
        } else if (P == 52) {
            sink.number(1017, m_layer);
        } else {
            sink.number(1010, m_layer);
        }
        return static_cast<short>(sink.status);
    }
    bool ok = false;
    double v = 0;
    // v is worked out even where the tag doesn't apply; ok decides whether it is used.
    switch (tag) {
    case 1004: ok = P == 0; v = (m_formula >> 2) & 3; break;
    case 1005: ok = P == 0; v = m_formula & 3; break;
    case 1006: ok = P == 0 || P == 20; v = m_unitFlags & 0x40; break;
    case 1010:
        ok = P == 30 || !((P >= 50 && P <= 52) || P >= 90);
        v = P == 30 ? 0 : m_layer;
        break;
    case 1015: ok = P == 30; v = m_formula; break;
    case 1016:
    case 1017: ok = P >= 50 && P <= 52; v = m_layer; break;
    default: return baseFilled ? static_cast<short>(sink.status) : static_cast<short>(VEXIL_VALUE_NOT_AVAILABLE);
    }
    // The count is reset as well, so that a tag the program doesn't have reports no record,
    // whatever was filled before.
    if (!ok) {
        *sink.filled = 0;
        return VEXIL_VALUE_NOT_AVAILABLE;
    }
    sink.number(tag, v);
    return static_cast<short>(sink.status);
}

void CVhLanvikZyrex2Paneth::headGetSetParams(short operation, short* table)
{
    if (operation == 2 || operation == 4) {
        // Counts the one entry added, the program in slot 13, for both operations.
        table[0] = static_cast<short>(table[0] + 1);
        table[13] = static_cast<short>(m_unitProgram);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Factory

CVhLanvikZyrex2HeadFactory::~CVhLanvikZyrex2HeadFactory() = default;
void CVhLanvikZyrex2HeadFactory::init() {}
void CVhLanvikZyrex2HeadFactory::prepareInquire() {}
int CVhLanvikZyrex2HeadFactory::devTypeId() const { return 12; }

void CVhLanvikZyrex2HeadFactory::inquireDevices(bool)
{
    // The new head belongs to this function until setSession() takes it. Without a configuration
    // it is deleted here and no session is set. The demo argument has no influence.
    CVhLanvikZyrex2eth* device = newHead();
    device->set_clientname();
    if (device->load_config()) {
        setSession(device);
        VLOG(LS_INFO, "Device %s Configured", headName());
    } else {
        delete device;
    }
}

CVhLanvikZyrex2eth* CVhLanvikZyrex2PanEthFactory::newHead() const { return new CVhLanvikZyrex2Paneth(); }
const char* CVhLanvikZyrex2PanEthFactory::headName() const { return "LanvikZyrex2Paneth"; }

} // namespace vexil
