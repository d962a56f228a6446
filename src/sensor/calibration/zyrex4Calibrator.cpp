// Raw calibration image model and the dark, offset and gain compensation.
#include "sensor/calibration/zyrex4Calibrator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/LogFile.h"
#include "imgt/statistics.h"
#include "imgt/utils/utils.h"
#include "sensor/calibration/compensateRows.h"
#include "sensor/z4/imgStream.h"

namespace vexil::sensor::calibration {

namespace {

// 2 to the power of 18: the largest 16-bit value shifted by two bits, 262140, still lies below it.
constexpr int kMaxShiftedValue = 262144;

// Values beyond 16 bits saturate rather than keep their low bits.
inline unsigned short saturate16(float v)
{
    // Rounds to nearest by adding 0.5 before the cut; v must not be negative, which the callers
    // ensure by clamping at 0.
    const float r = v + 0.5f;
    return static_cast<unsigned short>(static_cast<int>(r < 65535.0f ? r : 65535.0f));
}

} // namespace

std::string Calseq::toStr() const
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "SeqW:%d (%d-%d), NormW: %d (%d-%d), SlowW: %d (%d-%d)", seqW, seqStart, seqEnd,
                  normW, normStart, normEnd, slowW, slowStart, slowEnd);
    return buf;
}

Zyrex4Calibrator::Zyrex4Calibrator(bool isPan) : m_IsPan(isPan)
{
    VLOG(LS_TRACE, "Zyrex4Calibrator constructor");
}

Zyrex4Calibrator::~Zyrex4Calibrator() = default;

// ---------------------------------------------------------------------------------------------------------
// Image model

int Zyrex4Calibrator::Z4_getImgAttr(const Image& img, int& bin, int& post, bool& pan, int& ccdH, int& ccdN)
{
    const int w = img.w();
    const int h = img.h();
    int count = 0;
    if (w > 0) {
        const std::size_t rl = img.dataRowLength();
        const unsigned short* col = img.origin() + (w - 1);
        // In the last column the two rows at each boundary between paired CCDs are 0, so the
        // number of zeros equals the number of CCDs. Scanning from the bottom, the first zero is
        // the top row of the lowest block, which makes h - y the height of one block: with h 3212
        // and the zero at row 1606, ccdH is 1606.
        for (int y = h - 1; y >= 0; --y) {
            if (col[static_cast<std::size_t>(y) * rl] == 0) {
                if (count == 0)
                    ccdH = h - y;
                ++count;
            }
        }
    }
    ccdN = count;
    if (count != 2 && count != 4)
        return -1;
    // Two CCDs mean a pan image and four a ceph image. The counts found stay in ccdN and ccdH even
    // when a later test fails.
    pan = count == 2;
    if (!Z4_validateRawCol(img, count, w - 1))
        return -2;
    struct Band {
        int bin, panLo, panHi, cephLo, cephHi, active;
    };
    // Each range is the CCD count times (active + 6 + post) for post from 0 to 256: pan at binning
    // 1 runs from 2 x 1542 = 3084 to 2 x 1798 = 3596. Ranges share their end points, and the first
    // match wins: a pan height of 1548 is taken as binning 2 with post 0, not as binning 3 with
    // post 256.
    static const Band bands[] = {{1, 3084, 3596, 6168, 7192, 1536},
                                 {2, 1548, 2060, 3096, 4120, 768},
                                 {3, 1036, 1548, 2072, 3096, 512}};
    const Band* found = nullptr;
    for (const Band& b : bands) {
        const int lo = pan ? b.panLo : b.cephLo;
        const int hi = pan ? b.panHi : b.cephHi;
        if (h >= lo && h <= hi) {
            found = &b;
            break;
        }
    }
    if (!found) {
        ccdH = 0;
        bin = 1;
        post = 64;
        return -3;
    }
    bin = found->bin;
    // For h 3212 and two CCDs at binning 1 this is 1606 - 1536 - 6 = 64. Only the values listed
    // below are accepted.
    post = h / count - found->active - 6;
    static const int valid[] = {0, 4, 8, 16, 32, 64, 128, 256};
    if (std::find(std::begin(valid), std::end(valid), post) == std::end(valid)) {
        post = 256;
        return -4;
    }
    return 0;
}

bool Zyrex4Calibrator::Z4_validateRawCol(const Image& img, int ccdN, int col)
{
    const int w = img.w();
    const int h = img.h();
    if (ccdN < 1 || col < 0 || col >= w || h < 1)
        return false;
    const int c = h / ccdN;
    const std::size_t rl = img.dataRowLength();
    const unsigned short* p = img.origin() + col;
    const unsigned short* last = img.origin() + (w - 1);
    auto at = [rl](const unsigned short* base, int y) { return base[static_cast<std::size_t>(y) * rl]; };
    // A raw column has no zero pixel except at the pair boundaries, so a zero at the top or bottom
    // already rules it out.
    if (at(p, 0) == 0 || at(p, h - 1) == 0)
        return false;
    for (int pr = 0; pr < ccdN; pr += 2) {
        // r is the first row below a pair boundary; in the image's last column both it and the row
        // above must be 0. This fails when ccdN does not fit the image.
        const int r = (ccdN - 1 - pr) * c;
        if (r < 1 || r >= h || at(last, r) != 0 || at(last, r - 1) != 0)
            return false;
    }
    for (int k = 0; k < ccdN; ++k) {
        const int b0 = (ccdN - 1 - k) * c;
        // The one row of each block that may be 0 is the one at the pair boundary: the top row for
        // even CCDs, the bottom row for odd ones.
        const int skip = k % 2 == 0 ? b0 : b0 + c - 1;
        for (int y = b0; y < b0 + c; ++y)
            if (y != skip && at(p, y) == 0)
                return false;
    }
    return true;
}

int Zyrex4Calibrator::pairRow(int ccd, int ccdN, int ccdH, int j)
{
    if (ccd < 0 || ccd >= ccdN)
        return -1;
    const int block = ccdN - 1 - ccd;
    // CCD 0 is the lowest block, and j counts away from the pair boundary: downwards in even CCDs,
    // upwards in odd ones. With 2 CCDs of 1606 rows, j = 3 is row 1609 for CCD 0 and row 1602 for
    // CCD 1. Callers must handle the -1 of a CCD out of range.
    return ccd % 2 == 0 ? block * ccdH + j : (block + 1) * ccdH - 1 - j;
}

bool Zyrex4Calibrator::Z4_isImageRow(int row, int ccdH, int nonImg)
{
    return z4::isImageRow(row, ccdH, nonImg);
}

int Zyrex4Calibrator::Z4_getFirstValidCol(const Image& img, int ccdN)
{
    // The leftmost complete column; columns with missing pixels before it are not part of the
    // image data.
    for (int x = 0; x < img.w(); ++x)
        if (Z4_validateRawCol(img, ccdN, x))
            return x;
    return -1;
}

unsigned short Zyrex4Calibrator::Z4_getcolStatuspixel(const Image& img, int col, int ccd, int ccdH) const
{
    const int n = ccdH > 0 ? img.h() / ccdH : 0;
    // The status word sits in row 3 from the pair boundary. A position outside the image gives 0,
    // which reads as a column with no flag set.
    const int row = pairRow(ccd, n, ccdH, 3);
    if (col < 0 || col >= img.w() || row < 0 || row >= img.h()) {
        VLOG(LS_TRACE, "Invalid pos.");
        return 0;
    }
    return z4::getstatuspixel(img, col, ccd, ccdH);
}

bool Zyrex4Calibrator::Z4_getcolXrayAct(const Image& img, int col, int ccd, int ccdH)
{
    return (z4::getstatuspixel(img, col, ccd, ccdH) & z4::STATUS_XRAY) != 0;
}

int Zyrex4Calibrator::initVariables(const CalibrationImage& calImage, unsigned short* pixels)
{
    if (!pixels || calImage.w < 1 || calImage.h < 1) {
        VLOG(LS_ERR, "Invalid grabbed image height: %d. errcode: %d.", calImage.h, -1);
        return -1;
    }
    // The image refers to the caller's buffer: pixels must outlive m_Image, and changes made
    // through one are seen through the other.
    m_Image = Image(pixels, static_cast<unsigned long>(calImage.w), static_cast<unsigned long>(calImage.h),
                    imgt::ByReference);
    int bin = 1, post = 0, ccdH = 0, ccdN = 0;
    bool pan = false;
    const int rc = Z4_getImgAttr(m_Image, bin, post, pan, ccdH, ccdN);
    if (rc != 0) {
        VLOG(LS_ERR, "Invalid grabbed image height: %d. errcode: %d.", calImage.h, rc);
        return -1;
    }
    VLOG(LS_TRACE, "Grabbed image attr: bin:%d, post: %d, pan: %d, ccdH: %d, ccdN: %d.", bin, post, pan ? 1 : 0,
         ccdH, ccdN);
    // Every later step indexes rows by the calibrator's CCD count: an image of the other sensor would
    // put them outside their blocks.
    if (pan != m_IsPan) {
        VLOG(LS_ERR, "Image of %d CCDs does not fit the %s sensor.", ccdN, m_IsPan ? "pan" : "ceph");
        return -1;
    }
    m_Image.attrib().pixelUm = bin * 0.048 * 1000;
    m_Binning = (bin >= 1 && bin <= 4) ? bin : 4;
    m_CalcOffset = CephSensorOffset();
    m_Post = post;
    // The geometry that all later steps index with, so this must succeed before calibrating.
    // Binning 3 with post 64 gives 70 non-image rows, 512 + 70 = 582 rows per CCD and 42
    // integration columns.
    m_CcdInfo.ccdN = m_IsPan ? 2 : 4;
    m_CcdInfo.nonImgRows = post + 6;
    m_CcdInfo.ccdH = 1536 / bin + post + 6;
    m_CcdInfo.integrCols = 128 / bin;
    m_CcdInfo.valid = true;
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Calibration sequences, offsets, dark current

int Zyrex4Calibrator::Z4_decodeCalseq(const Image& img, int ccdH, Calseq& cs, int xEnd, int xStart, int minW) const
{
    cs = Calseq();
    if (xEnd <= xStart)
        return -1;
    const int w = img.w();
    xEnd = std::min(xEnd, w - 1);
    xStart = std::max(xStart, 0);
    auto st = [&](int x) { return Z4_getcolStatuspixel(img, x, 0, ccdH); };
    // The search runs from right to left. xStart limits only where the right end of a sequence may
    // be found; its left end may lie further left.
    int x = xEnd;
    while (x >= xStart && !(st(x) & z4::STATUS_CALSEQ))
        --x;
    if (x < xStart)
        return -1;
    cs.seqEnd = x;
    while (x >= 0 && (st(x) & z4::STATUS_CALSEQ))
        --x;
    // A sequence that reaches column 0 has no visible start and is treated as not found.
    if (x < 0)
        return -1;
    cs.seqStart = x + 1;
    cs.seqW = cs.seqEnd - cs.seqStart + 1;
    // Set before the phases are looked at: even a sequence with bad phases has known bounds, which
    // lets the caller step over it.
    cs.found = true;

    // From left to right a sequence runs through the phases 3, 2, 1, 0. If columns 1000 to 1511
    // hold 128 of each, p stops at 1383 and the norm part is 1384 to 1511; q stops at 1255 and r
    // at 1127, which makes the slow part 1128 to 1255.
    int p = cs.seqEnd;
    while (p >= cs.seqStart && z4::statusPhase(st(p)) != 1)
        --p;
    if (p < cs.seqStart)
        return -2;
    cs.normStart = p + 1;
    cs.normEnd = cs.seqEnd;
    cs.normW = cs.normEnd - cs.normStart + 1;
    cs.slowEnd = cs.seqEnd;
    int q = std::min(p + 2, w - 1);
    while (q >= cs.seqStart && z4::statusPhase(st(q)) != 2)
        --q;
    if (q < cs.seqStart)
        return -3;
    cs.slowEnd = q;
    int r = q;
    while (r >= cs.seqStart && z4::statusPhase(st(r)) != 3)
        --r;
    if (r < cs.seqStart)
        return -4;
    cs.slowStart = r + 1;
    cs.slowW = cs.slowEnd - cs.slowStart + 1;
    VLOG(LS_TRACE, "DecodeCalseq: result: %s.", cs.toStr().c_str());

    // Besides the two measured parts, the transitions before and between them must be long enough
    // as well. In the example above all four widths are 128 or 129, against a minimum of 127 at
    // binning 1.
    if (cs.normW < minW)
        return -11;
    if (cs.slowW < minW)
        return -13;
    if (cs.normStart - cs.slowEnd < minW)
        return -12;
    if (cs.slowStart + 1 - cs.seqStart < minW)
        return -14;
    cs.valid = true;
    return 0;
}

int Zyrex4Calibrator::Z4_calcEloffsets(const Image& img, int x, int w)
{
    const int ccdN = m_CcdInfo.ccdN;
    if (ccdN < 1) {
        VLOG(LS_ERR, "Invalid no_ccds: %d.", ccdN);
        return -1;
    }
    m_ElOffsets.assign(static_cast<std::size_t>(ccdN), 0.0f);
    const int m = m_DevType == 1 ? 5 : 1;
    const int ccdH = m_CcdInfo.ccdH;
    // Rows 6 to post + 5 - m from the pair boundary are averaged, which leaves out the last m rows
    // before the image rows. With post 64 and m 1 that is 63 rows.
    const int rows = m_Post - m;
    for (int pr = 0; pr < ccdN; pr += 2) {
        for (int ccd : {pr + 1, pr}) {
            if (ccd >= ccdN)
                continue;
            // Offsets 6 .. post + 5 - m from the pair boundary.
            const int a = pairRow(ccd, ccdN, ccdH, 6);
            const int b = pairRow(ccd, ccdN, ccdH, m_Post + 5 - m);
            // In odd CCDs the rows count upwards, so the smaller of the two ends is the top of the
            // rectangle.
            const imgt::Rect want(x, std::min(a, b), w, rows);
            const imgt::Rect roi = imgt::intersectionOf(want, imgt::Rect(0, 0, img.w(), img.h()));
            double v = 0;
            // With no rows left, as for post 0, or a rectangle outside the image, the offset stays
            // 0.
            if (rows > 0 && roi.area() > 0)
                v = imgt::math::calcAverage(img, roi);
            m_ElOffsets[static_cast<std::size_t>(ccd)] = static_cast<float>(v);
            VLOG(LS_TRACE, "Z4_calcEloffsets(): ccdid: %d: roiX:%d, roiY:%d, roiW:%d, roiH:%d => %.5f.", ccd, roi.x(),
                 roi.y(), roi.w(), roi.h(), v);
        }
    }
    return 0;
}

int Zyrex4Calibrator::calcIntegrTimesZyrex4(const Image& img, std::vector<float>& times) const
{
    const int w = img.w();
    times.assign(static_cast<std::size_t>(std::max(w, 0)), 0.0f);
    // Row 4 from the pair boundary of the CCD in the topmost block. If it is outside the image,
    // all times stay 0.
    const int row = m_CcdInfo.ccdH - 5;
    if (w < 1 || row < 0 || row >= img.h())
        return 0;
    const unsigned short* t = img.origin() + static_cast<std::size_t>(row) * img.dataRowLength();
    const int n = std::clamp(m_CcdInfo.integrCols, 1, w);
    double sum = 0;
    for (int x = 0; x < n; ++x)
        sum += t[x];
    // A sliding mean: each column gets the mean of the n values starting at it, by adding the
    // value that enters the window and subtracting the one that leaves. The sums are whole numbers
    // and stay exact in a double.
    for (int x = 0;; ++x) {
        times[static_cast<std::size_t>(x)] = static_cast<float>(sum / n);
        if (x + n >= w)
            break;
        sum += static_cast<double>(t[x + n]) - t[x];
    }
    // No full window starts in the last n - 1 columns, so they repeat the last one: with 1000
    // columns and n 128, columns 873 to 999 take the value of 872.
    for (int x = w - n + 1; x < w; ++x)
        times[static_cast<std::size_t>(x)] = times[static_cast<std::size_t>(w - n)];
    return 0;
}

void Zyrex4Calibrator::rowLevels(const Image& img, int x0, int x1, std::vector<double>& levels) const
{
    const int h = img.h();
    const int ccdH = m_CcdInfo.ccdH;
    const int ccdN = m_CcdInfo.ccdN;
    levels.assign(static_cast<std::size_t>(h), 0.0);
    x0 = std::max(x0, 0);
    x1 = std::min(x1, img.w() - 1);
    if (x1 < x0 || ccdH < 1)
        return;
    const std::size_t rl = img.dataRowLength();
    for (int y = 0; y < h; ++y) {
        const unsigned short* p = img.origin() + static_cast<std::size_t>(y) * rl;
        long long sum = 0;
        for (int x = x0; x <= x1; ++x)
            sum += p[x];
        // The inverse of the block order in pairRow(): the topmost block belongs to the highest
        // CCD.
        const int ccd = ccdN - 1 - y / ccdH;
        const double el =
            (ccd >= 0 && ccd < static_cast<int>(m_ElOffsets.size())) ? m_ElOffsets[static_cast<std::size_t>(ccd)] : 0.0;
        // The mean of the row less a fixed 1 and the offset of its CCD, so m_ElOffsets must have
        // been calculated for the same image beforehand. compensateSlice() adds that offset back
        // to its base.
        levels[static_cast<std::size_t>(y)] = static_cast<double>(sum) / (x1 - x0 + 1) - 1.0 - el;
    }
}

// Fits, for each image row, a line level = offset + k x Tdi through two points: the norm and the
// slow part of the calibration sequence next to the left of xEnd. The results replace m_DarkK and
// m_DarkOffset and so hold only for the slice being worked on.
int Zyrex4Calibrator::Z4_calcDarkCurrent(const Image& img, int xEnd, int& seqStart, int& seqW)
{
    const int h = img.h();
    const int ccdH = m_CcdInfo.ccdH;
    m_DarkK.assign(static_cast<std::size_t>(h), 0.0f);
    m_DarkOffset.assign(static_cast<std::size_t>(h), 0.0f);
    Calseq cs;
    const int rc = Z4_decodeCalseq(img, ccdH, cs, xEnd, 0, m_CcdInfo.integrCols - 1);
    if (!cs.found) {
        VLOG(LS_ERR, "No calseq found from x-range: %d - %d. err: %d.", xEnd, 0, rc);
        seqStart = seqW = 0;
        return -2;
    }
    // Handed out before the validity check, as calibrateZyrex4() needs the position to get past an
    // invalid sequence.
    seqStart = cs.seqStart;
    seqW = cs.seqW;
    if (!cs.valid) {
        VLOG(LS_ERR, "Invalid calseq found, err: %d, %s.", rc, cs.toStr().c_str());
        return -3;
    }
    if (Z4_calcEloffsets(img, seqStart, seqW) != 0) {
        VLOG(LS_ERR, "Z4_calcEloffsets() err.");
        return -4;
    }
    const int refRow = ccdH - 4;
    const std::size_t rl = img.dataRowLength();
    const unsigned short* ref = img.origin() + static_cast<std::size_t>(refRow) * rl;
    const unsigned short* tdi = ref - rl; // row ccdH - 5
    auto window = [&](int a, int b, int phase, std::vector<double>& level, double& meanTdi) {
        double sum = 0;
        // Each column of the window must carry the expected phase; a single stray one rejects the
        // whole sequence.
        for (int x = a; x <= b; ++x) {
            if (z4::statusPhase(ref[x]) != phase)
                return false;
            sum += tdi[x];
        }
        meanTdi = b >= a ? sum / (b - a + 1) : 0.0;
        rowLevels(img, a, b, level);
        return true;
    };
    std::vector<double> norm, slow;
    double normTdi = 0, slowTdi = 0;
    // The first and last column of each part are left out, as they border on another phase or the
    // end of the sequence.
    if (!window(cs.normStart + 1, cs.normEnd - 1, 0, norm, normTdi))
        return -5;
    if (!window(cs.slowStart + 1, cs.slowEnd - 1, 2, slow, slowTdi))
        return -6;
    int badK = 0, badOff = 0;
    for (int y = 0; y < h; ++y) {
        if (!Z4_isImageRow(y, ccdH, m_CcdInfo.nonImgRows))
            continue;
        const std::size_t i = static_cast<std::size_t>(y);
        // With a slow level of 60 at Tdi 400 and a norm level of 20 at Tdi 200, k is 40 / 200 =
        // 0.2 and the offset 60 - 80 = -20; at Tdi 200 the line gives 20 again.
        double k = (slow[i] - norm[i]) / (slowTdi - normTdi);
        double off = slow[i] - slowTdi * k;
        // Written as "not inside" so that a zero Tdi difference (NaN) counts as insane too.
        if (!(k >= 0 && k <= 1)) {
            k = 0;
            ++badK;
        }
        if (!(off >= -3000 && off <= 3000)) {
            off = 0;
            ++badOff;
        }
        m_DarkK[i] = static_cast<float>(k);
        m_DarkOffset[i] = static_cast<float>(off);
    }
    if (badK > 0)
        VLOG(LS_WARN, "dark current k insane count: %d.", badK);
    if (badOff > 0)
        VLOG(LS_WARN, "dark current offset insane count: %d.", badOff);
    return 0;
}

int Zyrex4Calibrator::Z4_calcDarkCurrentCeph(const Image& img, int, int& seqStart, int& seqW)
{
    const int w = img.w();
    const int h = img.h();
    const int n = m_CcdInfo.integrCols;
    // A ceph image is measured over its last n columns instead of a sequence. A width of 0 at the
    // right edge makes the caller search for the start of the slice from there.
    seqStart = w - 1;
    seqW = 0;
    m_DarkK.assign(static_cast<std::size_t>(h), 0.0f);
    m_DarkOffset.assign(static_cast<std::size_t>(h), 0.0f);
    if (Z4_calcEloffsets(img, w - n, n) != 0) {
        VLOG(LS_ERR, "Z4_calcDarkCurrentCeph() err: Z4_calcEloffsets() failed.");
        return -4;
    }
    std::vector<double> level;
    rowLevels(img, w - n, w - 1, level);
    // k stays 0 here, so the integration times have no influence on ceph rows and the dark level
    // is a constant per row.
    for (int y = 0; y < h; ++y)
        if (Z4_isImageRow(y, m_CcdInfo.ccdH, m_CcdInfo.nonImgRows))
            m_DarkOffset[static_cast<std::size_t>(y)] = static_cast<float>(level[static_cast<std::size_t>(y)]);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Compensation

void Zyrex4Calibrator::compensateSlice(Image& img, const Calpos& pos, const std::vector<float>& gains, float* work,
                                       double& maxV) const
{
    const int h = img.h();
    const int ccdH = m_CcdInfo.ccdH;
    const int ccdN = m_CcdInfo.ccdN;
    const int x0 = pos.sliceStart;
    const int n = pos.sliceW;
    if (n < 1)
        return;
    // Value shift of every CCD over the slice's columns.
    std::vector<unsigned char> shifts(static_cast<std::size_t>(ccdN) * static_cast<std::size_t>(n));
    for (int c = 0; c < ccdN; ++c)
        for (int i = 0; i < n; ++i)
            shifts[static_cast<std::size_t>(c * n + i)] =
                static_cast<unsigned char>(z4::getstatuspixel(img, x0 + i, c, ccdH) & z4::STATUS_VALUE_SHIFT);
    const float* times = m_IntegrTimes.data() + x0;
    const std::size_t rl = img.dataRowLength();
    const std::size_t w = static_cast<std::size_t>(img.w());
    // At binning 1 the result goes straight back into the image. Larger binnings can exceed 16
    // bits, so they are kept as floats in work until the maximum of all slices is known.
    const bool direct = m_Binning == 1;
    // Most slices carry no value shift: their rows take the simple loops, which the compiler vectorises.
    std::vector<char> shifted(static_cast<std::size_t>(ccdN), 0);
    // One shifted column is enough to send all rows of that CCD through the slower loop below.
    for (int c = 0; c < ccdN; ++c)
        for (int i = 0; i < n && !shifted[static_cast<std::size_t>(c)]; ++i)
            shifted[static_cast<std::size_t>(c)] = shifts[static_cast<std::size_t>(c * n + i)] != 0;
    float rowMax = 0;
    for (int y = 0; y < h; ++y) {
        if (!Z4_isImageRow(y, ccdH, m_CcdInfo.nonImgRows))
            continue;
        const std::size_t yi = static_cast<std::size_t>(y);
        // Counts blocks from the bottom: with h 3212 and ccdH 1606, row 3211 belongs to CCD 0 and
        // row 0 to CCD 1.
        const int ccd = (h - 1 - y) / ccdH;
        if (ccd < 0 || ccd >= ccdN)
            continue;
        const float k = m_DarkK[yi];
        const float base = m_DarkOffset[yi] + m_ElOffsets[static_cast<std::size_t>(ccd)];
        const float g = gains[yi];
        unsigned short* p = img.origin() + yi * rl + x0;
        // work is packed with w values per row, while the image steps by its own row length.
        float* out = direct ? nullptr : work + yi * w + static_cast<std::size_t>(x0);
        if (!shifted[static_cast<std::size_t>(ccd)]) {
            rowMax = std::max(rowMax, direct ? compensateRow(p, times, n, k, base, g)
                                             : compensateRow(p, out, times, n, k, base, g));
            continue;
        }
        const unsigned char* sh = shifts.data() + static_cast<std::size_t>(ccd) * static_cast<std::size_t>(n);
        for (int i = 0; i < n; ++i) {
            // The shift restores the full value: 30000 with a shift of 2 stands for 120000.
            // Results at or above kMaxShiftedValue are set to 0 below.
            const int wv = static_cast<int>(p[i]) << sh[i];
            float v = (static_cast<float>(wv) - (times[i] * k + base)) * g;
            v = wv < kMaxShiftedValue ? std::max(v, 0.0f) : 0.0f;
            rowMax = std::max(rowMax, v);
            if (direct)
                p[i] = saturate16(v);
            else
                out[i] = v;
        }
    }
    maxV = std::max(maxV, static_cast<double>(rowMax));
}

// Calibrates img in place. It cuts the columns into slices from right to left, compensates each
// with its own dark current, scales binned images to 16 bits and then, unless option is
// CALIB_COMPENSATE, removes non-image rows and calibration sequences and fills bad rows.
// initVariables() must have set the geometry, and calcLinemaps() the line map for the full run.
int Zyrex4Calibrator::calibrateZyrex4(Image& img, int option)
{
    const int ccdN = m_CcdInfo.ccdN;
    const int ccdH = m_CcdInfo.ccdH;
    const int w = img.w();
    const int h = img.h();
    int x0 = Z4_getFirstValidCol(img, ccdN);
    if (x0 < 0 || x0 >= w) {
        VLOG(LS_ERR, "Invalid imgdataXL. Aborting calibrate.");
        return -1;
    }
    // A copy, so that m_Gain stays as it is; rows without a gain get 1.
    std::vector<float> gains = m_Gain;
    gains.resize(static_cast<std::size_t>(h), 1.0f);
    // Blocks are found by dividing rows by ccdH, so a height that is no whole number of blocks
    // would put rows under the wrong CCD.
    if (ccdH < 1 || h % ccdH != 0) {
        VLOG(LS_ERR, "Calibration failed: Invalid (imgH %% ccdH) = %d.", ccdH < 1 ? h : h % ccdH);
        return -1;
    }
    if (calcIntegrTimesZyrex4(img, m_IntegrTimes) != 0) {
        VLOG(LS_ERR, "Calibration failed: integr times.");
        return -2;
    }
    std::vector<float> work;
    // Starts at 0, so columns of a binned image that are never compensated end up as 0.
    if (m_Binning != 1)
        work.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0f);

    const unsigned short* ref = img.origin() + static_cast<std::size_t>(ccdH - 4) * img.dataRowLength();
    m_Calpos.clear();
    double maxV = 0;
    int sliceEnd = w - 1;
    for (;;) {
        int seqStart = 0, seqW = 0;
        int rc = 0;
        if (m_IsPan) {
            rc = Z4_calcDarkCurrent(img, sliceEnd, seqStart, seqW);
            // Without a sequence there is nothing to measure, and the columns further left stay
            // uncompensated. An invalid sequence still has a width and goes on.
            if (seqW < 1) {
                VLOG(LS_ERR, "Z4_calcDarkCurrent(): no calseq found, err: %d. ", rc);
                break;
            }
        } else {
            rc = Z4_calcDarkCurrentCeph(img, sliceEnd, seqStart, seqW);
            if (rc != 0) {
                VLOG(LS_ERR, "Z4_calcDarkCurrent(): CEPH: err: %d. ", rc);
                break;
            }
        }
        // The slice reaches left to the column after the next sequence, or to the first valid
        // column. With sequences at 1000-1511 and 3000-3511 and w 3512, the first slice is 1512 to
        // 3511 and the second x0 to 1511; each includes its own sequence.
        int sliceStart = x0;
        for (int c = std::min(seqStart - 1, sliceEnd); c > x0; --c) {
            if (ref[c] & z4::STATUS_CALSEQ) {
                sliceStart = c + 1;
                break;
            }
        }
        const Calpos pos{seqStart, seqW, sliceEnd, sliceStart, sliceEnd - sliceStart + 1};
        m_Calpos.push_back(pos);
        // The slice is recorded even when it is skipped, because the removal below needs the
        // widths of all sequences.
        if (m_IsPan && rc != 0)
            VLOG(LS_ERR, "Z4_calcDarkCurrent() err: %d. calseq of slice[%li] invalid => skip calibrating it. ", rc,
                 static_cast<long>(m_Calpos.size() - 1));
        else
            compensateSlice(img, pos, gains, work.data(), maxV);
        if (!(x0 < sliceStart))
            break;
        sliceEnd = sliceStart - 1;
    }

    if (m_Binning != 1) {
        // One factor for the whole image keeps the slices comparable: a maximum of 131070 gives
        // 0.5 and lands on 65535. Images that fit already are not stretched.
        const bool scale = maxV > 65535;
        const float f = scale ? static_cast<float>(65535.0 / maxV) : 1.0f;
        const std::size_t rl = img.dataRowLength();
        for (int y = 0; y < h; ++y) {
            if (!Z4_isImageRow(y, ccdH, m_CcdInfo.nonImgRows))
                continue;
            const float* in = work.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            unsigned short* p = img.origin() + static_cast<std::size_t>(y) * rl;
            for (int x = 0; x < w; ++x)
                p[x] = saturate16(in[x] * f);
        }
        if (scale)
            VLOG(LS_TRACE, "Scaled dynamics from 17/18bit. max level was: %.1f.", maxV);
        else
            VLOG(LS_TRACE, "Dynamics was 16bit. max level was: %.1f.", maxV);
    }
    VLOG(LS_TRACE, "Dark current & gain compensation done.");
    // The raw layout is kept: non-image rows and sequences are still in place.
    if (option == CALIB_COMPENSATE)
        return 0;

    int imgCalH = 0;
    // Row states of another height cannot be applied; -1 skips the zeroing and leads to the error
    // below.
    if (static_cast<int>(m_RowStates.size()) == h)
        for (unsigned char s : m_RowStates)
            imgCalH += (s & ROW_NONIMAGE) ? 0 : 1;
    else
        imgCalH = -1;
    const std::size_t rl = img.dataRowLength();
    // The states are indexed by raw row, so this must come before rows are moved.
    for (int y = 0; y < h && imgCalH >= 0; ++y)
        if (m_RowStates[static_cast<std::size_t>(y)] & ROW_ZEROED)
            std::fill_n(img.origin() + static_cast<std::size_t>(y) * rl, w, 0);
    // The compensation is already in img when this fails. At least one non-image row is required,
    // and a line map entry for each calibrated row.
    if (imgCalH >= h || imgCalH < 0 || static_cast<int>(m_LineMap.size()) < imgCalH) {
        VLOG(LS_ERR, "Invalid imgCalH or imgH.");
        return -5;
    }
    // Row removal and sequence removal in one pass: each calibrated row is copied from its raw row,
    // then its slices move right over the sequences while the row is in cache. Rows at and below
    // imgCalH end as 0, so they need no moves.
    struct Move {
        int src, tgt, width;
    };
    std::vector<Move> moves;
    int shift = 0;
    if (m_IsPan) {
        const long n = static_cast<long>(m_Calpos.size());
        const long first = reinterpret_cast<long>(img.origin());
        const long last = reinterpret_cast<long>(img.origin() + static_cast<std::size_t>(h - 1) * rl + (w - 1));
        for (long i = 0; i < n; ++i) {
            const Calpos& c = m_Calpos[static_cast<std::size_t>(i)];
            // Grows from right to left: each slice moves by the widths of its own sequence and
            // those to its right. With the slices above and x0 0, columns 1512-2999 move by 512 to
            // 2024-3511, then 0-999 by 1024 to 1024-2023.
            shift += c.seqW;
            const int src = c.sliceStart;
            const int tgt = c.sliceStart + shift;
            const int width = std::min(c.sliceW - c.seqW, w - tgt);
            if (width <= 0 || src < 0) {
                VLOG(LS_TRACE,
                     "[%d/%li]: calseq not removed as it is interrupted. xShift:%d, xSrc:%d, xTgt:%d, width:%d, "
                     "imgW:%d, imgH:%d, &imgData[0]:%li, &imgData[last]: %li",
                     static_cast<int>(i), n, shift, src, tgt, width, w, h, first, last);
                continue;
            }
            VLOG(LS_TRACE,
                 "[%d/%li]: calseq removal by shift to right: xShift:%d, xSrc:%d, xTgt:%d, width:%d, imgW:%d, "
                 "imgH:%d, &imgData[0]:%li, &imgData[last]: %li",
                 static_cast<int>(i), n, shift, src, tgt, width, w, h, first, last);
            moves.push_back({src, tgt, width});
        }
    }
    // The columns freed at the left, 0 to 1023 in that example, would otherwise still show old
    // pixels.
    const int clearW = m_IsPan ? std::min(shift, w - x0) : 0;
    // Ascending order matters: calcLinemaps() gives src >= j, so no raw row is overwritten before
    // it has been copied.
    for (int j = 0; j < imgCalH; ++j) {
        unsigned short* row = img.origin() + static_cast<std::size_t>(j) * rl;
        const int src = m_LineMap[static_cast<std::size_t>(j)];
        if (src != j && src >= 0 && src < h)
            std::memmove(row, img.origin() + static_cast<std::size_t>(src) * rl, static_cast<std::size_t>(w) * 2);
        // The moves are in the order of m_Calpos, rightmost slice first. In the example the second
        // target, 1024-2023, overlaps the first source, 1512-2999, so the order must not be
        // reversed; source and target of one move may overlap too, hence memmove.
        for (const Move& m : moves)
            std::memmove(row + m.tgt, row + m.src, static_cast<std::size_t>(m.width) * 2);
        if (clearW > 0)
            std::fill_n(row + x0, clearW, 0);
    }
    VLOG(LS_TRACE, "Non-image rows removed.");
    if (m_IsPan) {
        // The image now begins after the cleared columns, which keeps them out of the
        // interpolation.
        x0 += shift;
        VLOG(LS_TRACE, "Cleaned %d cols from left.", shift);
    }
    for (int y = imgCalH; y < h; ++y)
        std::fill_n(img.origin() + static_cast<std::size_t>(y) * rl, w, 0);

    if (x0 < w)
        interpolateBadRows(img, imgCalH, x0, w - 1, m_LineMap, m_RowStates);
    VLOG(LS_TRACE, "Image interpolate bad rows done.");
    VLOG(LS_INFO, "Zyrex4 calibration: all done.");
    return 0;
}

void Zyrex4Calibrator::interpolateBadRows(Image& img, int rowCount, int x0, int x1, const std::vector<int>& lineMap,
                                          const std::vector<unsigned char>& rowStates)
{
    rowCount = std::min(rowCount, static_cast<int>(lineMap.size()));
    // row counts calibrated rows, while the states belong to raw rows; the line map leads from one
    // to the other.
    auto bad = [&](int row) {
        const int raw = lineMap[static_cast<std::size_t>(row)];
        return raw >= 0 && raw < static_cast<int>(rowStates.size()) &&
               (rowStates[static_cast<std::size_t>(raw)] & ROW_BAD) != 0;
    };
    for (int a = 0; a < rowCount;) {
        if (!bad(a)) {
            ++a;
            continue;
        }
        int b = a;
        // Adjacent bad rows are handled as one rectangle: bad rows 10, 11 and 12 give a single
        // call with y 10 and height 3.
        while (b < rowCount && bad(b))
            ++b;
        const imgt::Rect r(x0, a, x1 - x0 + 1, b - a);
        imgt::utils::interpolateRows(img, r, rowCount);
        imgt::utils::addNoise(img, r);
        a = b;
    }
}

// Builds both directions between raw and calibrated rows from m_RowStates and has to run again
// whenever the non-image flags change. If raw rows 0 and 3 of 5 are non-image, m_LineMap is 1, 2,
// 4, 0, 0 and m_LineMapNoncal is 0, 0, 1, 2, 2: a non-image row gets the index of the next image
// row, and unused entries at the end stay 0.
void Zyrex4Calibrator::calcLinemaps()
{
    const std::size_t h = m_RowStates.size();
    m_LineMap.assign(h, 0);
    m_LineMapNoncal.assign(h, 0);
    int n = 0;
    for (std::size_t j = 0; j < h; ++j) {
        m_LineMapNoncal[j] = n;
        if (!(m_RowStates[j] & ROW_NONIMAGE))
            m_LineMap[static_cast<std::size_t>(n++)] = static_cast<int>(j);
    }
}

} // namespace vexil::sensor::calibration
