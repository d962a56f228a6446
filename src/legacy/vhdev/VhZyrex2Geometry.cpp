// Steps on the calibrated line-sensor image: the y-crop by program and segment mask, the borders of
// the exposed area, the irradiated rows, the older unit's exposed segments, the spaces between slices,
// the older unit's dose-area product and the debug images.
#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhZyrex2.h"

namespace vexil {

namespace {

// Integer division rounds down, so 50 percent gives 2047 and 100 gives 4095. A negative percent
// becomes 0, and the upper clamp keeps a huge one from wrapping in the 16-bit cast.
unsigned short percentOf4095(int percent)
{
    const long long v = static_cast<long long>(percent) * 4095 / 100;
    return static_cast<unsigned short>(std::clamp<long long>(v, 0, 65535));
}

} // namespace

// Picks the row range s up to but not including e, moves it to the top of m_pRawImage and shortens
// nCalHeight to match. The cuts are measured from the current nCalHeight, so a second call would
// crop the already cropped image again.
void CVhZyrex2::removeSegmentationAndChildMode(unsigned short patSize, unsigned short segX, unsigned short segY,
                                               int prog, int hovlandMode, int, int)
{
    ModeEntry* mode = selectedModeRecord();
    if (!mode)
        return;
    const int h = mode->nCalHeight;
    const int w = mode->nCalWidth;
    VLOG(LS_TRACE,
         "removeSegmentationAndChildMode(): Begin. prog: %d, segX: 0x%02X, segY: 0x%02X, pat.size: %d, w:%d, h:%d.",
         prog, segX, segY, patSize, w, h);
    // The pixel constants below are for unbinned rows and are divided by B. The lower bound of 1
    // keeps a binning of 0 from dividing by zero.
    const int B = std::max(m_binning, 1);
    const bool p1 = prog >= 1000 && prog <= 3999;
    const bool p4 = prog == 4000;
    const bool p5 = prog >= 5000 && prog <= 6999;
    const bool child = patSize == 0;
    int s = 0;
    int e = h;
    enum Step { None, A, Bstep } step = None;
    int eB = h; // e' of step B
    if (hovlandMode == 0) {
        if (child && p1) {
            s = 600 / B;
            step = A;
        } else if (child && p4) {
            s = 1120 / B;
            e = h - 400 / B;
        } else if (child && p5) {
            s = 600 / B;
        } else if (!child && p4) {
            s = 560 / B;
            e = h - 400 / B;
        } else if (!child && p1) {
            step = A;
        }
    } else {
        if (child && p1) {
            s = 520 / B;
            eB = h - 480 / B;
            step = Bstep;
        } else if (child && p4) {
            s = 1000 / B;
            e = h - 320 / B;
        } else if (child && p5) {
            s = 560 / B;
        } else if (!child && p4) {
            s = 400 / B;
            e = h - 400 / B;
        } else if (!child && p1) {
            eB = h;
            step = Bstep;
        }
    }
    // Only programs 1000 to 3999 set a step, so for the others segY has no effect on the crop.
    // Example for step A with patSize 0, h = 3000, B = 2 and segY 5: s = 300 + 1000 = 1300 and e =
    // 3000 - 1000 = 2000, which leaves 700 rows.
    if (step != None) {
        const int r = step == A ? h : eB;
        switch (segY) {
        case 1:
            s = step == A ? s + r / 3 : s - 80 / B + r / 3;
            e = h;
            break;
        case 3:
            s += 2 * r / 3;
            e = h;
            break;
        case 4: e = h - r / 3; break;
        case 5:
            s += r / 3;
            e = h - r / 3;
            break;
        case 6: e = h + 20 / B - 2 * r / 3; break;
        // Mask 7 keeps the full height and also discards the start offset set above for patSize 0.
        case 7:
            s = 0;
            e = h;
            break;
        case 0:
        case 2: e = h; break;
        default: e = step == A ? h : eB; break;
        }
    }
    // The rows must lie in the calibrated image inside the raw buffer.
    const long long rows = w > 0 ? static_cast<long long>(m_raw_width) * m_raw_height / w : 0;
    // A refusal comes before anything is written, so pixels and nCalHeight still agree with each
    // other afterwards.
    if (!m_pRawImage || w < 1 || s < 0 || e <= s || e > h || e > rows) {
        VLOG(LS_ERR, "y-cropping of rows %d to %d refused: image %d x %d.", s, e, w, h);
        return;
    }
    // Rows are packed w pixels apart here, not m_raw_width. Source and target overlap whenever
    // more rows are kept than are skipped, hence memmove and not memcpy.
    if (s > 0)
        std::memmove(m_pRawImage, m_pRawImage + static_cast<std::size_t>(s) * static_cast<std::size_t>(w),
                     static_cast<std::size_t>(e - s) * static_cast<std::size_t>(w) * sizeof(unsigned short));
    mode->nCalHeight = static_cast<int16_t>(e - s);
    VLOG(LS_TRACE, "y-cropping done: y_start = %d, y_stop = %d, calH: %d.", s, e, e - s);
}

// Sums the pixels per column and per row, then takes as borders the outermost positions whose sum
// exceeds half of the peak sum. Results are absolute image columns and rows. Refused input returns
// false with the outputs untouched, while borders that cross return false with default borders
// written, so a caller must check the result to tell a found area from a default.
bool CVhZyrex2::find50percentBorders(unsigned short* img, int stride, int from, int to, int* left, int* right,
                                     int* top, int* bottom, int wideMargin) const
{
    const int n = to - from + 1;
    if (to < from) {
        VLOG(LS_ERR, "Invalid imgW: %d, from: %d, to: %d.", stride, from, to);
        return false;
    }
    const ModeEntry* mode = selectedMode();
    const int B = std::max(m_binning, 1);
    const int hE = (mode ? mode->nCalHeight : 0) + m_cephOffsetY;
    // r rows are skipped at the top and at the bottom, so the edges of the image affect neither
    // the sums nor the peaks.
    const int r = wideMargin ? 400 / B : 5;
    // Only rows of the image buffers these steps run on (raw-buffer sized) are read.
    const long long maxRows = stride > 0 ? static_cast<long long>(m_raw_width) * m_raw_height / stride : 0;
    // The right border search starts at index n - 3, so fewer than three columns would index below
    // zero. The last test makes sure at least two rows remain between the margins, which keeps
    // Lrow - 2 at or below the peak search's range and never under r.
    if (!img || !left || !right || !top || !bottom || from < 0 || n < 3 || to >= stride || hE - r > maxRows ||
        hE - r <= r + 1) {
        VLOG(LS_ERR, "Invalid borders search: imgW: %d, from: %d, to: %d, rows: %d.", stride, from, to, hE);
        return false;
    }
    std::vector<long long> C(static_cast<std::size_t>(n), 0);
    std::vector<long long> R(static_cast<std::size_t>(hE), 0);
    for (int y = r; y <= hE - r - 1; ++y) {
        const unsigned short* p = img + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        long long rowSum = 0;
        for (int j = 0; j < n; ++j) {
            const int x = from + j;
            C[static_cast<std::size_t>(j)] += p[x];
            if (x < to)
                rowSum += p[x];
        }
        R[static_cast<std::size_t>(y)] = rowSum;
    }
    auto c = [&](int j) { return C[static_cast<std::size_t>(j)]; };

    // The strict comparison keeps the first of several equal peaks. Example with seven column sums
    // 10, 60, 100, 80, 20, 0, 0: the peak is at index 2 and half is 50, so L becomes from + 1 and
    // Rt becomes from + 3.
    long long cMax = c(0);
    int a = 0;
    for (int j = 1; j <= n - 2; ++j)
        if (c(j) > cMax) {
            cMax = c(j);
            a = j;
        }
    long long half = cMax >> 1;
    int L = from + a;
    if (c(0) > half)
        L = from;
    else
        for (int j = 0; j < a; ++j)
            if (c(j) > half) {
                L = from + j;
                break;
            }
    const int u = n - 3;
    int Rt = from + a;
    if (c(u) > half)
        Rt = to - 1;
    else
        for (int j = u; j > a; --j)
            if (c(j) > half) {
                Rt = from + j;
                break;
            }
    // When no column right of L passes the half mark, the right border falls back to near the end
    // of the range instead of leaving an area without width.
    if (Rt <= L)
        Rt = from + u;
    // A column below a sixteenth of the peak ends the area early, so a second bright zone beyond a
    // dark gap is not included. With a peak of 1600 the cut comes at the first sum under 100.
    for (int x = L; x <= Rt; ++x)
        if (c(x - from) < (cMax >> 4)) {
            Rt = x > L ? x : from + u;
            break;
        }

    long long rMax = R[0];
    int b = 0;
    for (int y = r + 1; y <= hE - r - 1; ++y)
        if (R[static_cast<std::size_t>(y)] > rMax) {
            rMax = R[static_cast<std::size_t>(y)];
            b = y;
        }
    half = rMax >> 1;
    int T = b;
    // If the first summed row is already bright, the area is taken to reach through the skipped
    // margin up to row 0.
    if (R[static_cast<std::size_t>(r)] > half)
        T = 0;
    else
        for (int y = r; y < b; ++y)
            if (R[static_cast<std::size_t>(y)] > half) {
                T = y;
                break;
            }
    const int Lrow = hE - r;
    int Bt = 0;
    if (R[static_cast<std::size_t>(Lrow - 2)] > half)
        Bt = Lrow - 2;
    else
        for (int y = Lrow - 1; y > b; --y)
            if (R[static_cast<std::size_t>(y)] > half) {
                Bt = y;
                break;
            }
    // Bt still being 0 means that the search found no row below the peak above half.
    if (Bt == 0)
        Bt = Lrow - 2;

    bool ok = true;
    if (L > Rt) {
        VLOG(LS_WARN, "Failed to resolve L/R: %d,%d. Resetting to defaults.", L, Rt);
        L = from;
        Rt = to;
        ok = false;
    }
    if (T > Bt) {
        VLOG(LS_WARN, "Failed to resolve T/B: %d,%d. Resetting to defaults.", T, Bt);
        T = 0;
        Bt = hE - 1;
        ok = false;
    }
    *left = L;
    *right = Rt;
    *top = T;
    *bottom = Bt;
    return ok;
}

// Narrows the range given in y and h to the rows that are lit, judged by row sums against a tenth
// of the peak. Both are input and output, and they stay as they were on every early return except
// the one that trims the height alone.
void CVhZyrex2::detectRadiationY(int* y, int* h, int prog)
{
    if (!y || !h || !m_pRawImage)
        return;
    const int W = m_raw_width;
    const int B = std::max(m_binning, 1);
    const int Y = *y;
    const int Hh = *h;
    // Five rows at each end are ignored, so 11 is the smallest height that leaves one row to
    // examine.
    if (Hh < 11)
        return;
    std::vector<double> S;
    try {
        S.assign(static_cast<std::size_t>(Hh), 0.0);
    } catch (const std::bad_alloc&) {
        VLOG(LS_ERR, "Out Of Memory: detectRadiationY()");
        return;
    }
    // The sums cover the last m_col_counter columns of the row without the final 1200 / B. With W
    // = 5000, m_col_counter = 4000 and B = 2 these are columns 1000 to 4399.
    const long long xa = std::max<long long>(static_cast<long long>(W) - m_col_counter, 0);
    const long long xb = std::min<long long>(W - 1200 / B, W); // exclusive
    for (int i = 5; i <= Hh - 6; ++i) {
        const long long row = static_cast<long long>(Y) + i;
        // A skipped row keeps its sum of 0 and so counts as dark in the tests below.
        if (row < 0 || row >= m_raw_height)
            continue;
        const unsigned short* p = m_pRawImage + row * W;
        double sum = 0;
        for (long long x = xa; x < xb; ++x)
            sum += p[x];
        S[static_cast<std::size_t>(i)] = sum;
    }
    double mn = std::numeric_limits<double>::max();
    double mx = 0;
    for (int i = 5; i <= Hh - 6; ++i) {
        mn = std::min(mn, S[static_cast<std::size_t>(i)]);
        // The peak comes only from rows more than 200 away from both ends. With 401 rows or fewer
        // mx stays 0, no sum is below the threshold, and the edges remain at Y and Y + Hh.
        if (i > 200 && i < Hh - 200)
            mx = std::max(mx, S[static_cast<std::size_t>(i)]);
    }
    VLOG(LS_TRACE, "min = %.0f, max = %.0f, old_offset = %d", mn, mx, Y);
    if (mn == mx)
        return;
    const double T = mx / 10;
    int m = Y;
    // The upper edge is searched for only when the outermost examined row is dark; otherwise the
    // range keeps its start. The lower edge works the same way from the other end.
    if (S[5] < T) {
        for (int i = 6; i <= Hh - 6; ++i)
            if (S[static_cast<std::size_t>(i)] > T) {
                m = Y + i;
                break;
            }
    }
    int o = Y + Hh;
    if (S[static_cast<std::size_t>(Hh - 6)] < T) {
        for (int i = Hh - 7; i >= 5; --i)
            if (S[static_cast<std::size_t>(i)] > T) {
                o = Y + i;
                break;
            }
    }
    if (m >= o)
        return;
    const unsigned segY = m_segMaskY;
    // These masks, 4 or 6 in the low three bits, 0 and 0xFFFF, keep the top row if the lit rows
    // start late, and only the height is trimmed. With B = 2 late means beyond row 200, or beyond
    // row 600 when m_patientSize is 0.
    if (((segY & 5) == 4 || segY == 0xFFFF || segY == 0) && prog != 4000) {
        if ((m_patientSize > 0 && m > 400 / B) || (m_patientSize == 0 && m > 1200 / B)) {
            *h = o - Y;
            return;
        }
    }
    // Here the top moves as well. If none of the three conditions holds, y and h keep their
    // values. For m_patientSize 0 an edge very near the top is replaced by a fixed one: with B =
    // 2, a start before row 80 becomes row 290.
    if ((segY & 4) != 0 || prog == 4000 || o >= Hh - 400 / B) {
        if (m_patientSize == 0 && m < 160 / B)
            m = 580 / B;
        *y = m;
        *h = o - m;
    }
}

// Measures the mean brightness of five column strips right of x, records the dark ones in
// m_segMaskX, and narrows x and xEnd to the first unbroken run of exposed strips. xEnd is written
// only if a dark strip follows that run, so the caller must set it beforehand.
void CVhZyrex2::detectLanvikSegmentsAndFindFirst(int* x, int* xEnd, int flag)
{
    if (!x || !xEnd || !m_pRawImage)
        return;
    const int B = std::max(m_binning, 1);
    static const int kWide[5] = {680, 2400, 4000, 5600, 7200};
    static const int kNarrow[5] = {680, 1840, 3200, 4400, 5800};
    const int* base = flag ? kWide : kNarrow;
    const int width = (flag ? 520 : 320) / B;
    int offset[5];
    for (int i = 0; i < 5; ++i)
        offset[i] = base[i] / B;
    const ModeEntry* mode = selectedMode();
    const int d = (mode ? mode->nCalHeight : 0) + m_cephOffsetY;
    const int W = m_raw_width;
    // This is the pixel count of one strip over the middle third of the rows, so sum / divisor is
    // its mean. With a width of 260 and d = 3000 it is 260000, for 1000 rows of 260 pixels. A
    // divisor of 0 makes the strip count as dark.
    const long long divisor = static_cast<long long>(width) * d / 3;
    const int limit = B == 2 ? 500 : 800;
    const int x0 = *x;
    bool exposed[5] = {};
    for (int i = 0; i < 5; ++i) {
        long long sum = 0;
        const int ya = std::max(d / 3, 0);
        const int yb = std::min(d - d / 3, m_raw_height); // exclusive
        const long long xa = std::max<long long>(static_cast<long long>(x0) + offset[i], 0);
        const long long xb = std::min<long long>(static_cast<long long>(x0) + offset[i] + width, W);
        for (int yy = ya; yy < yb; ++yy) {
            const unsigned short* p = m_pRawImage + static_cast<std::size_t>(yy) * static_cast<std::size_t>(W);
            for (long long c = xa; c < xb; ++c)
                sum += p[c];
        }
        // Strip 0 maps to bit 0x10 and strip 4 to 0x01. Bits are only added, so those set before
        // the call remain.
        exposed[i] = divisor > 0 && sum / divisor > limit;
        if (!exposed[i])
            m_segMaskX = static_cast<uint16_t>(m_segMaskX | (1u << (4 - i)));
    }
    // With the first strip exposed x stays put. For flag set, B = 2 and x = 100, a dark strip 2
    // puts xEnd at 100 + 2000 = 2100.
    if (exposed[0]) {
        for (int i = 1; i < 5; ++i)
            if (!exposed[i]) {
                *xEnd = x0 + offset[i];
                break;
            }
        return;
    }
    int f = -1;
    for (int i = 1; i < 5 && f < 0; ++i)
        if (exposed[i])
            f = i;
    // With no strip exposed, x and xEnd stay unchanged, but all five mask bits are set by now.
    if (f < 0)
        return;
    // The new start lies halfway between the last dark strip's offset and the first exposed one's.
    // With flag set, B = 2 and f = 2 that is x0 + (1200 + 2000) / 2 = x0 + 1600.
    for (int i = f + 1; i < 5; ++i)
        if (!exposed[i]) {
            *xEnd = x0 + offset[i];
            break;
        }
    *x = x0 + (offset[f - 1] + offset[f]) / 2;
}

// Turns the unbinned columns of the slice table into raw-buffer columns and returns how many
// ranges were written. The callers here provide three entries in each array, the size of the local
// tables.
int CVhZyrex2::getSpaces(int unitKind, int prog, int nSlices, int* from, int* to, int noDose) const
{
    if (!from || !to)
        return 0;
    int a[3] = {};
    int b[3] = {};
    const int n = ImageProcess::sliceSpaceTable(unitKind != 0, prog, nSlices, noDose, a, b);
    const int B = std::max(m_binning, 1);
    // For a nonzero unitKind the columns count from where the last m_col_counter columns of the
    // row begin. With a raw width of 5000, a counter of 4500 and B = 2, table value 4000 becomes
    // 2000 + 500 = 2500.
    const long long shift = unitKind != 0 ? static_cast<long long>(m_raw_width) - m_col_counter : 0;
    auto column = [&](int v) {
        return static_cast<int>(std::clamp<long long>(v / B + shift, INT_MIN, INT_MAX));
    };
    for (int i = 0; i < n; ++i) {
        from[i] = column(a[i]);
        to[i] = column(b[i]);
    }
    return n;
}

namespace {

// The spaces of a program, each a column range of the raw buffer's rows; none that leaves the buffer.
int spacesInside(const CVhZyrex2& dev, int unitKind, int prog, int nSlices, int noDose, int W, int* from, int* to)
{
    const int n = dev.getSpaces(unitKind, prog, nSlices, from, to, noDose);
    // One bad range drops the whole set, because the painters fill without a check of their own.
    // An end equal to W is allowed, since the fill stops before it.
    for (int i = 0; i < n; ++i)
        if (from[i] < 0 || to[i] < from[i] || to[i] > W) {
            VLOG(LS_WARN, "Slice spaces outside the image, not painted.");
            return 0;
        }
    return n;
}

} // namespace

void CVhZyrex2::addGrayToSliceSpace(int unitKind, int prog, int nSlices, int percent, int noDose)
{
    const ModeEntry* mode = selectedMode();
    if (!mode || !m_pRawImage)
        return;
    int from[3] = {};
    int to[3] = {};
    const int n = spacesInside(*this, unitKind, prog, nSlices, noDose, m_raw_width, from, to);
    // The clamp keeps the row loop inside the raw buffer and makes a negative height paint
    // nothing.
    const int calH = std::clamp<int>(mode->nCalHeight, 0, m_raw_height);
    const unsigned short v = percentOf4095(percent);
    for (int y = 0; y < calH; ++y) {
        unsigned short* row = m_pRawImage + static_cast<std::size_t>(y) * static_cast<std::size_t>(m_raw_width);
        for (int i = 0; i < n; ++i)
            std::fill(row + from[i], row + to[i], v);
    }
}

// Fills the slice spaces with the background value and gives a row the line value wherever another
// multiple of the spacing is passed.
void CVhZyrex2::addLinesToSliceSpaces(int unitKind, int prog, int nSlices, int bgPercent, int linePercent, double mm,
                                      int noDose)
{
    const ModeEntry* mode = selectedMode();
    if (!mode || !m_pRawImage)
        return;
    const double q = mm * 1000;
    // Written as a negated range so that NaN is refused too. A value under 1 would give a period
    // of 0 and a division by zero below.
    if (!(q >= 1 && q < static_cast<double>(LLONG_MAX))) {
        VLOG(LS_WARN, "Slice space lines not painted: spacing %f mm.", mm);
        return;
    }
    int from[3] = {};
    int to[3] = {};
    const int n = spacesInside(*this, unitKind, prog, nSlices, noDose, m_raw_width, from, to);
    const int calH = std::clamp<int>(mode->nCalHeight, 0, m_raw_height);
    const long long period = static_cast<long long>(q);
    // Position is counted in thousandths of a millimetre, 33 for each unbinned row.
    const long long step = 33LL * std::max(m_binning, 1);
    const unsigned short bg = percentOf4095(bgPercent);
    const unsigned short line = percentOf4095(linePercent);
    long long p = 0;
    for (int y = 1; y < calH; ++y, p += step) {
        // A row is a line if a multiple of the period falls within its step. With mm = 1 and B = 2
        // the step is 66, so p goes from 990 to 1056 at row 16, the first line, and from 1980 to
        // 2046 at row 31, the next.
        const unsigned short v = p / period != (p + step) / period ? line : bg;
        unsigned short* row = m_pRawImage + static_cast<std::size_t>(y) * static_cast<std::size_t>(m_raw_width);
        for (int i = 0; i < n; ++i)
            std::fill(row + from[i], row + to[i], v);
    }
}

void CVhZyrex2::handleSliceSpacesIfConfigured(int unitKind, int prog, int nSlices, int noDose)
{
    // Starting from 0 means that nothing is painted unless the configuration yields mode 1 or 2.
    int mode = 0;
    double mm = 0;
    int bg = 0;
    int line = 0;
    GetSliceParams(&mode, &mm, &bg, &line);
    if (mode == 1)
        addGrayToSliceSpace(unitKind, prog, nSlices, bg, noDose);
    else if (mode == 2)
        addLinesToSliceSpaces(unitKind, prog, nSlices, bg, line, mm, noDose);
}

// Tells whether column x lies outside all n ranges. Both ends of a range count as inside, and null
// arrays or n = 0 exclude nothing.
bool CVhZyrex2::isXOk(int x, const int* starts, const int* ends, int n)
{
    for (int i = 0; i < n && starts && ends; ++i)
        if (x >= starts[i] && x <= ends[i])
            return false;
    return true;
}

// The result is proportional to t times mA, linear in kV, and scales with the square of 478 / d.
// For kV 70, mA 10 and t 10 without any special case it is about 0.0837.
double CVhZyrex2::calcLanvikDAP(double kV, double mA, double t, bool isCeph, int type, int channel)
{
    double f = 5.2;
    double d = 480.7;
    // This case is tested first, so type and channel then have no influence on t.
    if (isCeph) {
        f = 18;
        d = 1700;
    } else if (channel == 10 && type == 4) {
        t *= 2;
    } else if ((channel == 51 || channel == 52) && type == 1) {
        t /= 2;
    }
    return f * (t * mA / 1000) * (6.8 * kV - 250) * (228484 / (d * d)) / 1000 * 0.72;
}

// Does nothing unless a name is given and the configured debug level is above 0, so calls can stay
// in the normal processing path.
void CVhZyrex2::Z4_saveDebugImg(const char* name, const unsigned short* data, int w, int h)
{
    if (!name || !*name || VexilIni::getItem(ini::preprc::DEBUGLEVEL) <= 0)
        return;
    saveTempImage(name, w, h, data);
    VLOG(LS_INFO, "Saved debug-img: %s.", name);
}

void CVhZyrex2::Z4_saveDebugImg(const char* name, const imgt::ImageT2<unsigned short>& img)
{
    if (!name || !*name || VexilIni::getItem(ini::preprc::DEBUGLEVEL) <= 0)
        return;
    saveTempImage(name, img);
    VLOG(LS_INFO, "Saved debug-img: %s.", name);
}

} // namespace vexil
