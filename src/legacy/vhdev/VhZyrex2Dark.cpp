// Dark current, electronic offsets and bad rows of the line sensor. The older generations measure
// them in an FPGA test sequence and dark columns at the right end of the raw image; the fourth
// generation in calibration sequences of dark columns with two integration times.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/LogFile.h"
#include "imgt/statistics.h"
#include "legacy/imageprocess/Image.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "legacy/vhdev/VhZyrex2Internal.h"

namespace vexil {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;

// Top two bits of an older-generation status word: the FPGA test-sequence phase.
inline unsigned phaseBits(unsigned short v)
{
    return v & 0xC000u;
}

// The step is the image's data row length, which need not equal its width. There is no bounds
// check, so y must lie inside the image.
inline const unsigned short* rowOf(const Image16& img, int y)
{
    return img.origin() + static_cast<std::size_t>(y) * img.dataRowLength();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Older generations

bool CVhZyrex2::calcFPGAtestSequenceLenghts()
{
    // Walks left from the right edge of the status row, first over columns in phase 0 (the tail),
    // then over those in phase 0x4000 (the sequence). With 1000 columns, phase 0 in 980 to 999 and
    // 0x4000 in 950 to 979 give a tail of 20 and a length of 30.
    m_testSeqLen = 0;
    m_testSeqTail = 0;
    const int W = m_raw_width;
    const int row = m_ccd_total_pixels - 2;
    if (!m_pRawImage || W < 2 || row < 0 || row >= m_raw_height)
        return false;
    const unsigned short* p = m_pRawImage + static_cast<std::size_t>(row) * static_cast<std::size_t>(W);
    int x = W - 1;
    for (; x >= 1 && phaseBits(p[x]) == 0; --x)
        ++m_testSeqTail;
    for (; x >= 1 && phaseBits(p[x]) == 0x4000; --x)
        ++m_testSeqLen;
    // Both lengths are needed: calc_el_offsets places its windows by them and divides by the tail.
    return m_testSeqLen != 0 && m_testSeqTail != 0;
}

// Looks for the phases 0xC000, 0x8000, 0x4000 and 0 in that order, up to four times. The caller's
// arrays need room for four entries.
void CVhZyrex2::findUpTo4TestSeqs(int from, int to, int* starts, int* ends, int* count)
{
    if (!starts || !ends || !count)
        return;
    int c = 0;
    const int W = m_raw_width;
    const int row = m_ccd_total_pixels - 2;
    if (m_pRawImage && W > 0 && row >= 0 && row < m_raw_height) {
        const unsigned short* p = m_pRawImage + static_cast<std::size_t>(row) * static_cast<std::size_t>(W);
        const int lo = std::max(from, 0);
        const int hi = std::min(to, W);
        auto find = [&](int x, unsigned bits) {
            while (x < hi && phaseBits(p[x]) != bits)
                ++x;
            return x;
        };
        int x = lo;
        // No new search begins in the last 16 columns of the range.
        while (x < to - 16 && c < 4) {
            const int s = find(x, 0xC000);
            if (s >= hi)
                break;
            // The start is stored before the sequence is known to be complete, so only entries
            // below the returned count mean anything.
            starts[c] = s;
            const int m = find(s, 0x8000);
            const int one = find(m, 0x4000);
            if (one >= hi)
                break;
            const int n = find(one, 0);
            if (n >= hi)
                break;
            // The end is moved past the start of phase 0 by the width of the first phase. Phases
            // starting at 100, 120, 140 and 160 give 160 + 20 = 180.
            ends[c] = n + (m - s);
            VLOG(LS_TRACE, "test sequence from %d to %d", starts[c], ends[c]);
            ++c;
            x = n;
        }
    }
    *count = c;
    // The extended end can overshoot the range. If the first sequence does so, the whole result is
    // dropped, later sequences included.
    if (!(from <= starts[0] && starts[0] <= to && from <= ends[0] && ends[0] <= to))
        *count = 0;
    VLOG(LS_TRACE, "Testseq search done.");
}

// Smooths the integration row with a forward window of m_ccd_width columns, keeping a running sum
// so that each step costs one addition and one subtraction. Both time vectors must already be
// sized to the raw width; calc_el_offsets does that before calling.
void CVhZyrex2::update_integration_profile(int from, int to)
{
    m_maxIntegr = 0;
    const int W = m_raw_width;
    const int n = m_ccd_width;
    const int row = m_ccd_total_pixels - 3;
    from = std::max(from, 0);
    to = std::min(to, W);
    // The last start for which p[i + n] is still inside the range. With to = 1000 and n = 64 it is
    // 935, and 935 + 64 = 999.
    const int last = to - n - 1;
    if (!m_pRawImage || n < 1 || last < from || row < 0 || row >= m_raw_height ||
        m_integrTimes.size() < static_cast<std::size_t>(W) || m_integrTimes2.size() < static_cast<std::size_t>(W))
        return;
    const unsigned short* p = m_pRawImage + static_cast<std::size_t>(row) * static_cast<std::size_t>(W);
    long long sum = 0;
    for (int i = from; i < from + n; ++i)
        sum += p[i];
    for (int i = from; i <= last; ++i) {
        const float v = static_cast<float>(static_cast<double>(sum) / n);
        m_integrTimes[static_cast<std::size_t>(i)] = v;
        m_integrTimes2[static_cast<std::size_t>(i)] = v;
        m_maxIntegr = std::max(m_maxIntegr, v);
        sum += static_cast<long long>(p[i + n]) - p[i];
    }
    // The last n columns have no full window and repeat the final mean, so the profile does not
    // drop at the edge.
    for (int i = to - n; i < to; ++i) {
        m_integrTimes[static_cast<std::size_t>(i)] = m_integrTimes[static_cast<std::size_t>(last)];
        m_integrTimes2[static_cast<std::size_t>(i)] = m_integrTimes[static_cast<std::size_t>(last)];
    }
}

// Median of three without sorting: for 5, 9 and 7 it is max(5, min(9, 7)) = 7.
float CVhZyrex2::medianFilter(float a, float b, float c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The rectangle is clipped to the raw image and the mean taken over what is left. An empty rest
// gives 0.
float CVhZyrex2::calc_area_avg(int x, int y, int w, int h) const
{
    const int W = m_raw_width;
    const int x0 = std::max(x, 0);
    const int y0 = std::max(y, 0);
    const int x1 = std::min(x + w, W);
    const int y1 = std::min(y + h, m_raw_height);
    if (!m_pRawImage || x1 <= x0 || y1 <= y0)
        return 0.0f;
    long long sum = 0;
    for (int r = y0; r < y1; ++r) {
        const unsigned short* p = m_pRawImage + static_cast<std::size_t>(r) * static_cast<std::size_t>(W);
        for (int c = x0; c < x1; ++c)
            sum += p[c];
    }
    return static_cast<float>(static_cast<double>(sum) / (static_cast<double>(x1 - x0) * (y1 - y0)));
}

// Derives each row's dark slope as (dark level - electronic offset) / integration time. Without
// AGC the dark columns sit at fixed distances from the right edge; with AGC the test sequence
// locates them and a second slope goes to m_darkK2. If no sequence is found, the fixed columns are
// used for the level.
void CVhZyrex2::calc_el_offsets()
{
    const int W = std::max(m_raw_width, 0);
    const int H = std::max(m_raw_height, 0);
    // The vectors are zeroed before the geometry is checked, so a failed call leaves no values
    // from an earlier scan.
    m_integrTimes.assign(static_cast<std::size_t>(W), 0.0f);
    m_integrTimes2.assign(static_cast<std::size_t>(W), 0.0f);
    m_darkK.assign(static_cast<std::size_t>(H), 0.0f);
    m_darkTail.assign(static_cast<std::size_t>(H), 0.0f);
    m_darkK2.assign(static_cast<std::size_t>(H), 0.0f);
    const int ccdH = m_ccd_total_pixels;
    const int B = m_binning;
    if (!m_pRawImage || W < 3 || H < 1 || ccdH < 1 || B < 1) {
        VLOG(LS_ERR, "Invalid sensor geometry: %d x %d, ccdH %d, binning %d.", W, H, ccdH, B);
        return;
    }
    const int prescan = m_ccd_prescan_pixels;
    // m_elOffset is used as two banks of 16 CCDs, at base 0 and base 16, so a higher count would
    // run from one bank into the next.
    const int nCcd = std::clamp(m_no_ccds, 0, 16);
    const bool cal = m_bCalibrationOn == 1;
    // x0 and x1 are inclusive. The prescan rows at both ends of each CCD are kept out of its mean.
    auto setOffsets = [&](int base, int x0, int x1) {
        for (int c = 0; c < nCcd; ++c)
            m_elOffset[base + c] = calc_area_avg(x0, prescan + c * ccdH, x1 - x0 + 1, ccdH - 2 * prescan);
    };
    // Mean over count columns from x0 of the median of each pixel and its two row neighbours.
    auto medianMean = [&](int y, int x0, int count) {
        const unsigned short* p = m_pRawImage + static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
        const int a = std::max(x0, 1);
        const int b = std::min(x0 + count, W - 1);
        if (count <= 0 || b <= a)
            return 0.0f;
        double sum = 0;
        for (int x = a; x < b; ++x)
            sum += medianFilter(p[x - 1], p[x], p[x + 1]);
        return static_cast<float>(sum / count);
    };
    auto integrSum = [&](int x0, int count) {
        double sum = 0;
        for (int x = std::max(x0, 0); x < std::min(x0 + count, W); ++x)
            sum += m_integrTimes[static_cast<std::size_t>(x)];
        return sum;
    };
    // Rows map to their CCD by y / ccdH, capped at 15 to stay in the bank.
    auto elOf = [&](int base, int y) { return m_elOffset[base + std::min(y / ccdH, 15)]; };
    auto offsetOf = [&](const std::vector<float>& v, int y) {
        return static_cast<std::size_t>(y) < v.size() ? v[static_cast<std::size_t>(y)] : 0.0f;
    };
    // An integration time of 0 gives no slope rather than an infinite one.
    auto slope = [](double level, double time) { return time != 0 ? static_cast<float>(level / time) : 0.0f; };
    auto plainSlopes = [&]() {
        // The dark window of 120 / B columns ends 17 columns short of the right edge.
        const int tail = 120 / B;
        for (int y = 0; y < H; ++y)
            m_darkTail[static_cast<std::size_t>(y)] = medianMean(y, W - 17 - tail, tail);
        return tail;
    };
    auto plainK = [&]() {
        const int n = 40 / B;
        const double t = n > 0 ? integrSum(W - 16 - n, n) / n : 0.0;
        for (int y = 0; y < H; ++y) {
            // The row's own dark offset is subtracted only when m_bCalibrationOn is 1; in other
            // modes it counts as 0.
            const float own = cal ? offsetOf(m_darkOffset, y) : 0.0f;
            m_darkK[static_cast<std::size_t>(y)] = slope(m_darkTail[static_cast<std::size_t>(y)] - elOf(0, y) - own, t);
        }
    };

    // Order matters: plainK reads the levels from plainSlopes, the offsets from setOffsets and the
    // times from update_integration_profile, so it comes last.
    if (!m_AGCEnabled) {
        plainSlopes();
        setOffsets(0, W - 8, W - 5);
        setOffsets(16, W - 16, W - 13);
        update_integration_profile(0, W);
        plainK();
        return;
    }
    const bool found = calcFPGAtestSequenceLenghts();
    const int L = static_cast<int>(m_testSeqLen);
    const int T = static_cast<int>(m_testSeqTail);
    // From the right edge the layout is tail, sequence, tail, sequence. With W = 1000, L = 30 and
    // T = 20, bank 0 averages columns 950 to 979 and bank 16 columns 900 to 929.
    setOffsets(0, W - L - T, W - T - 1);
    setOffsets(16, W - 2 * L - 2 * T, W - 2 * T - L - 1);
    update_integration_profile(0, W);
    // Leaving here also protects the divisions by T below, since a missing tail has length 0.
    if (!found) {
        plainSlopes();
        plainK();
        return;
    }
    const double t1 = integrSum(W - T - L, T) / T;
    const double t2 = integrSum(W - 2 * T - 2 * L, T) / T;
    for (int y = 0; y < H; ++y) {
        const std::size_t i = static_cast<std::size_t>(y);
        // m_darkTail serves twice. It first holds the level of the last tail, used for m_darkK,
        // then the level of the earlier tail, used for m_darkK2, and the latter is what remains.
        // Starting one column in and taking T - 2 columns leaves out both edge columns of the
        // tail.
        m_darkTail[i] = medianMean(y, W - T + 1, T - 2);
        m_darkK[i] = slope(m_darkTail[i] - elOf(0, y) - (cal ? offsetOf(m_darkOffset, y) : 0.0f), t1);
        m_darkTail[i] = medianMean(y, W - L - 2 * T + 1, T - 2);
        m_darkK2[i] =
            slope(m_darkTail[i] - elOf(16, y) - (cal && m_agcCalLoaded ? offsetOf(m_darkOffset2, y) : 0.0f), t2);
    }
}

// Finds the lowest corrected value that a raw 0x3FFF can reach over the good rows, so that one
// limit fits them all. With offset 383, time 1000, slope 0.5 and gain 0.9, a row gives (16383 -
// 383 - 500) * 0.9 = 13950.
void CVhZyrex2::calc_saturation_limit()
{
    m_saturationLimit = 0x3FFF;
    const std::size_t W = static_cast<std::size_t>(std::max(m_raw_width, 0));
    const std::size_t H = static_cast<std::size_t>(std::max(m_raw_height, 0));
    const int ccdH = m_ccd_total_pixels;
    // If times, slopes, gains or row states are not ready, the limit stays at 0x3FFF.
    if (W == 0 || ccdH < 1 || m_integrTimes.size() < W || m_darkK.size() < H || m_Gain.size() < H ||
        m_RowStates.size() < H)
        return;
    // A row's value is monotone in the integration time: its smallest lies at the shortest or the
    // longest time, so two columns stand for all of them.
    const auto mm = std::minmax_element(m_integrTimes.begin(), m_integrTimes.begin() + static_cast<long>(W));
    const float times[2] = {*mm.first, *mm.second};
    for (std::size_t y = 0; y < H; ++y) {
        // Rows with a nonzero state are skipped, because their gain or slope could pull the limit
        // down for the whole image.
        if (m_RowStates[y] != 0)
            continue;
        const float el = m_elOffset[std::min(static_cast<int>(y) / ccdH, 15)];
        for (float t : times) {
            const float v = (static_cast<float>(0x3FFF) - el - t * m_darkK[y]) * m_Gain[y];
            if (v < static_cast<float>(m_saturationLimit))
                m_saturationLimit = static_cast<int32_t>(v);
        }
    }
}

// Hands out the measured gains only while a calibration mode is on and they cover the full height;
// otherwise each row gets 1.0.
void CVhZyrex2::getGain(std::vector<float>& out) const
{
    const std::size_t H = static_cast<std::size_t>(std::max(m_raw_height, 0));
    if (m_bCalibrationOn != 0 && m_Gain.size() >= H)
        out.assign(m_Gain.begin(), m_Gain.begin() + static_cast<long>(H));
    else
        out.assign(H, 1.0f);
}

// Returns pairs of bounding rows in calibrated coordinates; the rows strictly between them are to
// be filled. If rows 11 and 12 are bad and 10 and 13 are good, the pair is (10, 13).
std::vector<std::pair<int, int>> CVhZyrex2::badRowRunsCalib(int calH) const
{
    std::vector<std::pair<int, int>> runs;
    calH = std::min<int>(calH, static_cast<int>(m_LineMap.size()));
    // m_LineMap leads from a calibrated row to its raw row. An entry outside the state table
    // counts as ROW_NOT_IMAGE, so it is neither bad nor usable as a lower bound.
    auto state = [&](int k) {
        const int r = m_LineMap[static_cast<std::size_t>(k)];
        return r >= 0 && static_cast<std::size_t>(r) < m_RowStates.size() ? m_RowStates[static_cast<std::size_t>(r)]
                                                                            : ROW_NOT_IMAGE;
    };
    // A run needs a row above it that is not bad. One that starts at row 0 has none and is not
    // reported.
    for (int k = 0; k + 1 < calH; ++k) {
        if ((state(k) & ROW_BAD) || !(state(k + 1) & ROW_BAD))
            continue;
        int j = k + 1;
        while (j < calH - 1 && (state(j) & ROW_BAD))
            ++j;
        // Only a row with state 0 may close a run from below. Otherwise the last row reached
        // before it becomes the bound and keeps its values. Pairs with no row between them are
        // dropped.
        const int e = state(j) == 0 ? j : j - 1;
        if (e - k >= 2)
            runs.emplace_back(k, e);
    }
    return runs;
}

// Fills the rows between each pair linearly, over columns x0 to x1 inclusive. The bounding rows
// are only read, so the fill order does not affect the result.
void CVhZyrex2::interpolateBadRowsCalib(unsigned short* img, int stride, int x0, int x1, int calH)
{
    if (!img || x1 < x0 || x0 < 0 || x1 >= stride)
        return;
    for (const auto& run : badRowRunsCalib(calH)) {
        const int k = run.first;
        const int e = run.second;
        const unsigned short* vk = img + static_cast<std::size_t>(k) * static_cast<std::size_t>(stride);
        const unsigned short* ve = img + static_cast<std::size_t>(e) * static_cast<std::size_t>(stride);
        for (int r = k + 1; r < e; ++r) {
            unsigned short* out = img + static_cast<std::size_t>(r) * static_cast<std::size_t>(stride);
            const int steps = r - k;
            const double span = e - k;
            // Adding 0.5 before the cast rounds to nearest: 100 and 201 over a span of 4 give
            // 150.5 at step 2, stored as 151.
            for (int x = x0; x <= x1; ++x)
                out[x] = static_cast<unsigned short>(vk[x] + (steps * (ve[x] - vk[x])) / span + 0.5);
        }
    }
}

// Whole-image form, for an image whose row stride is the raw width. The height is capped at the
// raw height.
void CVhZyrex2::interpolate_bad_rows_calib(unsigned short* img)
{
    const ModeEntry* mode = selectedMode();
    if (!mode || m_raw_width < 1)
        return;
    const int calH = std::min<int>(mode->nCalHeight, m_raw_height);
    interpolateBadRowsCalib(img, m_raw_width, 0, m_raw_width - 1, calH);
}

// Single-column form. The stride here is m_cal_width, not the raw width, so the two forms expect
// differently laid out images.
void CVhZyrex2::interpolate_bad_rows_calib_col(unsigned short* img, int x)
{
    const ModeEntry* mode = selectedMode();
    if (m_bCalibrationOn == 2 || !mode || x < 0 || x >= m_cal_width)
        return;
    interpolateBadRowsCalib(img, m_cal_width, x, x, std::min<int>(mode->nCalHeight, m_raw_height));
}

// ---------------------------------------------------------------------------------------------------------
// Fourth generation

int CVhZyrex2::Z4_calcIntegrTimes()
{
    // Forward moving mean of the Tdi row, as in update_integration_profile but over the full
    // width. Only a failed allocation returns -1; without a usable image or row it returns 0 and
    // computes no times.
    const int W = std::max(m_raw_width, 0);
    if (!vhdev::reallocate(m_integrTimes, static_cast<std::size_t>(W))) {
        VLOG(LS_ERR, "Out of Memory Error! darks.");
        return -1;
    }
    const int row = m_ccd_total_pixels - 5;
    if (!m_pRawImage || W < 1 || row < 0 || row >= m_raw_height)
        return 0;
    const int n = std::clamp(m_ccd_width, 1, W);
    const unsigned short* p = m_pRawImage + static_cast<std::size_t>(row) * static_cast<std::size_t>(W);
    // The values 0 and 0xFFFF add nothing to the sum, yet they still count in the divisor n.
    auto valid = [](unsigned short v) { return v >= 1 && v <= 0xFFFE ? v : 0; };
    long long sum = 0;
    for (int i = 0; i < n; ++i)
        sum += valid(p[i]);
    for (int i = 0; i <= W - n; ++i) {
        m_integrTimes[static_cast<std::size_t>(i)] = static_cast<float>(static_cast<double>(sum) / n);
        // The last window ends at the right edge, so there is no further column to take in.
        if (i + n < W)
            sum += valid(p[i + n]) - valid(p[i]);
    }
    // The final n - 1 columns repeat the last full window. With W = 1000 and n = 64, columns 937
    // to 999 copy column 936.
    for (int i = W - n + 1; i < W; ++i)
        m_integrTimes[static_cast<std::size_t>(i)] = m_integrTimes[static_cast<std::size_t>(W - n)];
    return 0;
}

// Searches leftwards from xFrom for a calibration sequence and splits it into its phases. Codes -1
// to -3 mean a bad range, -11 no complete sequence, -12 to -14 a missing phase and -21 to -24 a
// phase that is too narrow. cs.valid is set once the outer bounds are known, so it can be true
// with a negative return; phasesValid needs all checks passed.
int CVhZyrex2::Z4_decodeCalseq(const Image16& img, int ccdH, Calseq& cs, int xFrom, int xStop, int minPhaseW) const
{
    cs = Calseq();
    if (xStop >= xFrom)
        return -1;
    if (xFrom < 0 || xFrom >= img.w())
        return -2;
    if (xStop < 0 || xStop >= img.w())
        return -3;
    auto st = [&](int x) { return sensor::z4::getstatuspixel(img, x, 0, ccdH); };
    int x = xFrom;
    while (x >= xStop && !(st(x) & sensor::z4::STATUS_CALSEQ))
        --x;
    if (x < xStop)
        return -11;
    cs.seqEnd = x;
    // The walk may go on below xStop, which limits only where the sequence's right end may lie.
    while (x >= 0 && (st(x) & sensor::z4::STATUS_CALSEQ))
        --x;
    // A sequence that reaches column 0 may have begun earlier, so its start is unknown and it is
    // rejected.
    if (x < 0) {
        cs = Calseq();
        return -11;
    }
    cs.seqBegin = x + 1;
    cs.seqW = cs.seqEnd - cs.seqBegin + 1;
    cs.valid = true;

    auto phase = [&](int col) { return sensor::z4::statusPhase(st(col)); };
    // Read from the right, the normal window is all that lies before the first phase 1 column. For
    // a sequence from 100 to 399 with phase 1 in 260 to 319, normBegin is 320 and normW is 399 -
    // 319 = 80.
    int i = cs.seqEnd;
    while (i >= cs.seqBegin && phase(i) != 1)
        --i;
    if (i < cs.seqBegin)
        return -12;
    cs.normBegin = i + 1;
    cs.normEnd = cs.seqEnd;
    cs.normW = cs.seqEnd - i;
    int s = std::min(i + 2, cs.seqEnd);
    while (s >= cs.seqBegin && phase(s) != 2)
        --s;
    if (s < cs.seqBegin)
        return -13;
    cs.slowEnd = s;
    // The slow window runs from the rightmost phase 2 column down to the first phase 3 column.
    // Continuing the example, phase 2 in 180 to 259 gives slowBegin 180, slowEnd 259 and slowW 80.
    int j = s;
    while (j >= cs.seqBegin && phase(j) != 3)
        --j;
    if (j < cs.seqBegin)
        return -14;
    cs.slowBegin = j + 1;
    cs.slowW = cs.slowEnd - cs.slowBegin + 1;
    if (cs.normW < minPhaseW)
        return -21;
    if (cs.slowW < minPhaseW)
        return -22;
    if (cs.normBegin - cs.slowEnd < minPhaseW)
        return -23;
    if (cs.slowBegin - cs.seqBegin + 1 < minPhaseW)
        return -24;
    cs.phasesValid = true;
    return 0;
}

// Computes one offset per CCD from columns x to x + w - 1. Offsets are numbered from the bottom of
// the image upwards, which is why Z4_calcDarkCurrent looks them up with (H - 1 - y) / ccdH.
int CVhZyrex2::Z4_calcEloffsets(const Image16& img, int x, int w)
{
    const int n = m_no_ccds;
    if (n <= 0) {
        VLOG(LS_ERR, "Invalid no_ccds: %d.", n);
        return -1;
    }
    if (!vhdev::reallocate(m_z4ElOffsets, static_cast<std::size_t>(n))) {
        VLOG(LS_ERR, "Out of Memory Error! el_offsets.");
        return -2;
    }
    const int ccdH = m_ccd_total_pixels;
    const int d = isZyrex4() ? 64 : 12 / std::max(m_binning, 1);
    const int f = ccdH - 6 - m_ccd_prescan_pixels;
    const imgt::Rect whole(0, 0, img.w(), img.h());
    auto mean = [&](int y) {
        // The rectangle is d - 5 rows high and clipped to the image; if nothing is left the offset
        // is 0.
        const imgt::Rect r = imgt::intersectionOf(imgt::Rect(x, y, w, d - 5), whole);
        return r.area() > 0 ? static_cast<float>(imgt::math::calcAverage(img, r)) : 0.0f;
    };
    // The pairs' rectangles straddle the joint of the two CCDs, where both carry their non-image rows.
    for (int p = 0; 2 * p < n; ++p) {
        // For two CCDs of 1000 rows with prescan 20 and d = 64, f is 974, so y1 = 979 and y0 =
        // 962. Each rectangle is 59 rows high and spans the joint at row 1000.
        const int y1 = n * ccdH - 2 * ccdH + f + 5 - 2 * p * ccdH;
        const int y0 = n * ccdH - f - d - 2 * p * ccdH;
        // With an odd number of CCDs the last pair has only its first member.
        if (2 * p + 1 < n)
            m_z4ElOffsets[static_cast<std::size_t>(2 * p + 1)] = mean(y1);
        m_z4ElOffsets[static_cast<std::size_t>(2 * p)] = mean(y0);
    }
    return 0;
}

// Fits a line through two dark levels per row, taken at the normal and the slow integration time:
// the slope goes to m_darkK and the level at time 0 to m_darkOffset. seqBegin and seqW are set as
// soon as the sequence is found, so they also hold after the later error returns.
int CVhZyrex2::Z4_calcDarkCurrent(const Image16& img, int xFrom, int& seqBegin, int& seqW)
{
    const int H = img.h();
    const int ccdH = m_ccd_total_pixels;
    if (!vhdev::reallocate(m_darkK, static_cast<std::size_t>(std::max(H, 0))) ||
        !vhdev::reallocate(m_darkOffset, static_cast<std::size_t>(std::max(H, 0)))) {
        std::vector<float>().swap(m_darkK);
        std::vector<float>().swap(m_darkOffset);
        VLOG(LS_ERR, "calcDarkZyrex4(): alloc failed.");
        return -1;
    }
    Calseq cs;
    // Each phase must be at least m_ccd_width - 1 columns wide to be accepted.
    const int rc = Z4_decodeCalseq(img, ccdH, cs, xFrom, 0, m_ccd_width - 1);
    if (rc != 0 || !cs.valid) {
        VLOG(LS_ERR, "No calseq found from x-range: %d - %d. err: %d.", xFrom, 0, rc);
        seqBegin = 0;
        seqW = 0;
        return -2;
    }
    seqBegin = cs.seqBegin;
    seqW = cs.seqW;
    VLOG(LS_TRACE, "Valid calseq found: %s.", cs.toStr().c_str());
    if (Z4_calcEloffsets(img, cs.seqBegin, cs.seqW) != 0) {
        VLOG(LS_ERR, "calcElOffsetsZyrex4() err: calcElOffsetsZyrex4() failed.\n");
        return -4;
    }
    const int statusRow = ccdH - 4;
    const int tdiRow = ccdH - 5;
    if (ccdH < 5 || statusRow >= H)
        return -5;
    const unsigned short* status = rowOf(img, statusRow);
    const unsigned short* tdi = rowOf(img, tdiRow);
    // Per-row means of (pixel - 1 - electronic offset) over a window, and the window's mean Tdi.
    auto window = [&](int a, int b, std::vector<double>& level, double& time) {
        const int n = b - a + 1;
        double t = 0;
        for (int x = a; x <= b; ++x)
            t += tdi[x];
        time = t / n;
        level.assign(static_cast<std::size_t>(H), 0.0);
        for (int y = 0; y < H; ++y) {
            const unsigned short* p = rowOf(img, y);
            long long sum = 0;
            for (int x = a; x <= b; ++x)
                sum += p[x];
            const std::size_t c = static_cast<std::size_t>((H - 1 - y) / ccdH);
            const double el = c < m_z4ElOffsets.size() ? m_z4ElOffsets[c] : 0.0;
            level[static_cast<std::size_t>(y)] = static_cast<double>(sum) / n - 1.0 - el;
        }
    };
    // One column is cut from each side of both windows, so that a column at a phase change does
    // not enter the means.
    const int na = cs.normBegin + 1, nb = cs.normEnd - 1;
    const int sa = cs.slowBegin + 1, sb = cs.slowEnd - 1;
    if (nb < na)
        return -5;
    // The windows are checked column by column against the status row: phase 0 throughout the
    // normal one and phase 2 throughout the slow one. A single mismatch rejects the measurement.
    for (int x = na; x <= nb; ++x)
        if (status[x] & sensor::z4::STATUS_PHASE)
            return -5;
    if (sb < sa)
        return -6;
    for (int x = sa; x <= sb; ++x)
        if (sensor::z4::statusPhase(status[x]) != 2)
            return -6;
    std::vector<double> norm, slow;
    double tN = 0, tS = 0;
    window(na, nb, norm, tN);
    window(sa, sb, slow, tS);

    int badK = 0, badOffset = 0;
    const int nonImage = m_ccd_prescan_pixels + 6;
    for (int y = 0; y < H; ++y) {
        const std::size_t i = static_cast<std::size_t>(y);
        // Rows outside the image area get 0 for both values, so they take no dark correction.
        if (!Z4_isImageRow(y, ccdH, nonImage)) {
            m_darkK[i] = 0;
            m_darkOffset[i] = 0;
            continue;
        }
        // Equal Tdi levels leave the slope undefined: no dark current, counted as insane.
        double k = 0;
        if (tS != tN)
            k = (slow[i] - norm[i]) / (tS - tN);
        else
            ++badK;
        const double offset = slow[i] - tS * k;
        // Values out of range are counted for the warnings below but stored unchanged.
        if (tS != tN && !(k >= 0 && k <= 1))
            ++badK;
        if (!(offset >= -3000 && offset <= 3000))
            ++badOffset;
        m_darkK[i] = static_cast<float>(k);
        m_darkOffset[i] = static_cast<float>(offset);
    }
    if (badK > 0)
        VLOG(LS_WARN, "dark current k insane count: %d.", badK);
    if (badOffset > 0)
        VLOG(LS_WARN, "dark current offset insane count: %d.", badOffset);
    return 0;
}

// Finds the dark columns before and after the exposure within the last colCount columns, using the
// X-ray flag of the status row. A width of -1 means that the side was not determined, which is
// also the case when its outermost column is already exposed.
void CVhZyrex2::Z4_cephResolveEndDark(const Image16& img, int colCount, int ccdH, int& xL, int& wL, int& xR,
                                      int& wR) const
{
    xL = 0;
    wL = -1;
    xR = 0;
    wR = -1;
    const int width = img.w();
    const int row = ccdH - 4;
    if (width < 1 || colCount < 1 || row < 0 || row >= img.h())
        return;
    const int x0 = std::max(width - colCount, 0);
    const unsigned short* st = rowOf(img, row);
    auto xray = [&](int x) { return (st[x] & sensor::z4::STATUS_XRAY) != 0; };
    const int B = std::max(m_binning, 1);

    if (!xray(width - 1)) {
        int run = 0;
        int i = width - 1;
        for (; i >= x0; --i) {
            // Four exposed columns in a row are required, so a stray flag does not end the dark
            // range.
            run = xray(i) ? run + 1 : 0;
            if (run == 4)
                break;
        }
        if (run < 4) {
            VLOG(LS_INFO, "No xray beginning found -> whole image considered as dark.");
            xL = xR = x0;
            wL = wR = colCount;
            return;
        }
        // The loop stopped on the leftmost of the four columns, so the dark begins four further
        // right. With width 1000 and i = 956, xR is 960 and wR is 40.
        xR = i + 4;
        wR = width - xR;
        if (wR < 0) {
            VLOG(LS_ERR,
                 "Failed to determine right dark range. Rois for offset correction will be undetermined. xL: %d, "
                 "xR: %d, wR: %d.",
                 xL, xR, wR);
            return;
        }
    }
    if (!xray(x0)) {
        int run = 0;
        int i = x0;
        for (; i < width; ++i) {
            run = xray(i) ? run + 1 : 0;
            if (run == 4)
                break;
        }
        if (run < 4) {
            VLOG(LS_ERR,
                 "Failed to determine left dark range. Rois for offset correction will be undetermined. xL: %d, xR: "
                 "%d,",
                 xL, xR);
        } else {
            // The first exposed column on the left. A margin of 128 / B + 24 / B columns before it
            // is left out: at binning 1 with x0 = 0 and a = 300, 148 dark columns remain.
            const int a = i - 3;
            xL = x0;
            wL = a - x0 - 128 / B - 24 / B;
            if (wL < 0)
                VLOG(LS_WARN,
                     "Not enough dark at the end found: %d. Constant offset will be used when doing offset "
                     "correction.",
                     wL);
        }
    }
    VLOG(LS_INFO, "Z4ceph offset ranges: left: x:%d, w:%d. right: x:%d, w:%d.", xL, wL, xR, wR);
}

// Fits the dark offset of each row as a line over the column position, from the dark ends before
// and after the exposure. x and w return the dark range on the right. The results go to out in
// double precision and to m_darkK and m_darkOffset as floats.
int CVhZyrex2::Z4_calcDarkCurrentCeph(const Image16& img, int colCount, int& x, int& w, Z4CephDarkOffset& out)
{
    const int H = std::max(img.h(), 0);
    const int width = img.w();
    const int ccdH = m_ccd_total_pixels;
    out.rows.assign(static_cast<std::size_t>(H), Z4CephDarkOffset::Offset());
    x = width - 1;
    w = 0;
    if (!vhdev::reallocate(m_darkK, static_cast<std::size_t>(H)) ||
        !vhdev::reallocate(m_darkOffset, static_cast<std::size_t>(H))) {
        std::vector<float>().swap(m_darkK);
        std::vector<float>().swap(m_darkOffset);
        VLOG(LS_ERR, "Z4_calcDarkCurrentCeph(): malloc failed.");
        return -1;
    }
    int xL = 0, wL = -1, xR = 0, wR = -1;
    Z4_cephResolveEndDark(img, colCount, ccdH, xL, wL, xR, wR);
    bool bad = false;
    if (wR < colCount) {
        if (wR <= 0)
            bad = true;
        else {
            x = xR;
            w = wR;
        }
    } else if (wR == colCount) {
        x = wR + xR;
        w = 0;
    } else {
        bad = true;
    }
    if (bad) {
        VLOG(LS_ERR, "No dark in the beginning of image.");
        return -1;
    }
    // At most the outermost 100 columns are averaged, and fewer than 10 count as none. The right
    // end is indispensable, the left one optional.
    if (wR > 100) {
        wR = 100;
        xR = width - 100;
    } else if (wR < 10) {
        wR = -1;
        xR = width - 1;
    }
    if (wL > 100)
        wL = 100;
    else if (wL < 10)
        wL = -1;
    if (wR < 0) {
        VLOG(LS_ERR, "Could not recognize enough dark from right.");
        return -1;
    }
    // Window means of (pixel - 1); the windows lie inside the received columns.
    auto mean = [&](const unsigned short* p, int a, int n) {
        const int lo = std::max(a, 0);
        const int hi = std::min(a + n, width);
        if (hi <= lo)
            return 0.0;
        long long sum = 0;
        for (int c = lo; c < hi; ++c)
            sum += p[c];
        return static_cast<double>(sum) / (hi - lo) - 1.0;
    };
    const int maxDrift = getZ4CephMaxValidOffsetDrift();
    double largest = -1;
    int largestRow = -1;
    bool leftInUse = wL > 0;
    const int prescan = m_ccd_prescan_pixels;
    for (int y = 0; y < H; ++y) {
        const unsigned short* p = rowOf(img, y);
        const double r = mean(p, xR, wR);
        Z4CephDarkOffset::Offset& o = out.rows[static_cast<std::size_t>(y)];
        // Non-image rows keep the default entry in out and take no part in the drift check.
        if (!Z4_isImageRow(y, ccdH, prescan))
            continue;
        double l = 0;
        if (leftInUse) {
            l = mean(p, xL, wL);
            const double drift = std::fabs(l - r);
            if (drift > largest) {
                largest = drift;
                largestRow = y;
            }
            // A left end that drifted too far cannot be trusted for this row or any later one.
            if (drift > maxDrift) {
                VLOG(LS_WARN,
                     "Too big Zyrex4ceph offset drift during scan detected: %d.Max:%d. Offset correction will use "
                     "constant value.",
                     static_cast<int>(drift), maxDrift);
                // The switch holds for the remaining rows as well, so rows handled earlier keep
                // their slope while later ones use the constant offset.
                leftInUse = false;
            }
        }
        // Columns between the end of the left window and the start of the right one. With xL = 0,
        // wL = 100 and xR = 900 it is 800; levels of 10 and 18 then give k = 0.01 and offset 18 -
        // 9 = 9, which yields 18 again at column 900.
        const int g = leftInUse ? xR - xL - wL : -1;
        if (g < 1) {
            o.k = 0;
            o.offset = r;
        } else {
            o.k = (r - l) / g;
            o.offset = r - xR * o.k;
        }
    }
    if (largestRow >= 0)
        VLOG(LS_INFO, "Max offset drift during the scan was on row[%d]: %.3f. (%d).", largestRow, largest, maxDrift);
    // In this case m_darkK is a change per column, whereas Z4_calcDarkCurrent stores a change per
    // integration time in it. Code that reads it has to know which of the two ran.
    for (int y = 0; y < H; ++y) {
        m_darkK[static_cast<std::size_t>(y)] = static_cast<float>(out.rows[static_cast<std::size_t>(y)].k);
        m_darkOffset[static_cast<std::size_t>(y)] = static_cast<float>(out.rows[static_cast<std::size_t>(y)].offset);
    }
    return 0;
}

// Returns the bad rows themselves as inclusive ranges, unlike badRowRunsCalib, which returns the
// bounding rows. Bad rows 11 and 12 give (11, 12) here, and runs at the first or last row are
// included.
void CVhZyrex2::Z4_getInterpRowRanges(int calH, std::vector<std::pair<int, int>>& ranges) const
{
    ranges.clear();
    calH = std::min<int>(calH, static_cast<int>(m_LineMap.size()));
    auto bad = [&](int k) {
        const int r = m_LineMap[static_cast<std::size_t>(k)];
        return r >= 0 && static_cast<std::size_t>(r) < m_RowStates.size() &&
               (m_RowStates[static_cast<std::size_t>(r)] & ROW_BAD) != 0;
    };
    for (int k = 0; k < calH;) {
        if (!bad(k)) {
            ++k;
            continue;
        }
        int e = k;
        while (e + 1 < calH && bad(e + 1))
            ++e;
        ranges.emplace_back(k, e);
        k = e + 1;
    }
}

// Interpolates the bad rows and then adds noise to them. An x outside the image selects all
// columns. The return value is -1 both for bad arguments and when there is nothing to interpolate.
int CVhZyrex2::Z4_interpolateBadRows(unsigned short* img, int w, int h, int calH, int x)
{
    if (!img || w < 1 || h < 1)
        return -1;
    Image image(img, w, h, true, 16);
    const int xFirst = (x < 0 || x >= w) ? 0 : x;
    const int xLast = (x < 0 || x >= w) ? w - 1 : x;
    std::vector<std::pair<int, int>> ranges;
    Z4_getInterpRowRanges(std::min(calH, h), ranges);
    if (ranges.empty()) {
        VLOG(LS_NOTE, "Could not find any ranges to interpolate.");
        return -1;
    }
    // The deviations of all ranges are resolved before any row is changed, so filled rows cannot
    // influence the noise level of a neighbouring range. One failure here stops the method with
    // the image still unchanged.
    std::vector<std::vector<double>> sigmas(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (image.resolveColumnsStddev(ranges[i].first, ranges[i].second, 5, 4, sigmas[i]) != 0) {
            VLOG(LS_WARN, "Could not resolve stddev for range[%d], rows: %d-%d.", static_cast<int>(i),
                 ranges[i].first, ranges[i].second);
            return -2;
        }
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const int first = ranges[i].first;
        const int last = ranges[i].second;
        int rc = image.interpolateRows(first, last, xFirst, xLast, calH);
        if (rc != 0) {
            VLOG(LS_ERR, "interpolateRows() err: %d. i: %d, range: {%d, %d}, xFirst: %d, xLast: %d, calibratedH: %d.",
                 rc, static_cast<int>(i), first, last, xFirst, xLast, calH);
            // A range that fails is logged and skipped without noise; the others are still
            // processed and the method returns 0.
            continue;
        }
        rc = image.addNoise(first, last, sigmas[i]);
        if (rc != 0)
            VLOG(LS_ERR, "addNoise() err: %d. i: %d, range: {%d, %d}, xFirst: %d, xLast: %d, calibratedH: %d.", rc,
                 static_cast<int>(i), first, last, xFirst, xLast, calH);
    }
    return 0;
}

} // namespace vexil
