// Horizontal cropping tables, exposed-segment detection, border searches and border removal.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "core/LogFile.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/ExposedColumns.h"
#include "legacy/imageprocess/VexilPreProcess.h"

namespace vexil {

namespace {

using Limits = std::array<int, 6>;

// Left and right limits by the number of black segments at either end, and the nominal image width;
// all for binning 1.
struct PanTable {
    // The index is the number of black segments at that end, 0 to 5. Entry 5, with all five black,
    // is 0 on both sides, so a fully black mask leaves the range uncropped.
    Limits left;
    Limits right;
    // The limits were laid out for an image this wide. Z3_getPanFromTo compares the real column
    // count with it to correct the left limit of narrower captures.
    int nominal;
};

// Example: mask 0x03 at binning 2 has two black segments on the left, so the left limit is 3644 /
// 2 = 1822. With bufW 4848 and colN 4256, from becomes 4848 - 4256 + 1822 = 2414.
const PanTable kZ3CorPan{{0, 1768, 3644, 5600, 7560, 0}, {260, 2016, 3960, 5904, 7864, 0}, 8512};
const PanTable kZ3OrvexPan{{0, 1432, 3092, 4768, 6424, 0}, {256, 1748, 3412, 5112, 6764, 0}, 8716};
const PanTable kZ3OrvexPanChild{{480, 1840, 3200, 4640, 6024, 0}, {728, 2088, 3480, 4840, 6256, 0}, 8540};
// The first three entries are equal on either side, so up to two black segments at an end do not
// change the cut there.
const PanTable kZ3CorBw{{880, 880, 880, 3880, 3880, 0}, {1120, 1120, 1120, 4000, 4000, 0}, 8512};
const PanTable kZ3OrvexBw{{800, 800, 800, 4000, 4000, 0}, {920, 920, 920, 4000, 4000, 0}, 8000};
const PanTable kHVCorAdultMid{{360, 2200, 4240, 6200, 8200, 0}, {360, 2200, 4240, 6200, 8200, 0}, 8512};
const PanTable kHVCorAdult{{360, 1240, 4240, 5360, 8444, 0}, {360, 1240, 4240, 5920, 11440, 0}, 8512};
const PanTable kHVCorChildMid{{920, 2600, 4280, 5960, 7600, 0}, {920, 2600, 4280, 5960, 7600, 0}, 8512};
const PanTable kHVCorChild{{920, 1720, 4280, 5960, 7600, 0}, {920, 1720, 4280, 5960, 7600, 0}, 8512};
const PanTable kHVOrvexAdult{{320, 1960, 3680, 5360, 7120, 0}, {400, 2000, 3720, 5360, 7160, 0}, 8512};
const PanTable kHVOrvexChild{{800, 2280, 3660, 5100, 6500, 0}, {800, 2280, 3660, 5100, 6500, 0}, 8512};

// Scales a binning 1 table to the capture before handing it on. Z3_getPanFromTo ignores its
// binning argument, so limits and nominal width must already be divided here.
int panFromTo(const PanTable& t, int segmX, int binning, int bufW, int colN, int& from, int& to)
{
    // Checked first because every limit and the nominal width are divided by it below. from and to
    // keep the caller's values on this path.
    if (binning < 1) {
        VLOG(LS_ERR, "Invalid args: binning: %d.", binning);
        return -1;
    }
    std::vector<int> l(t.left.begin(), t.left.end());
    std::vector<int> r(t.right.begin(), t.right.end());
    for (int& v : l)
        v /= binning;
    for (int& v : r)
        v /= binning;
    return ImageProcess::Z3_getPanFromTo(segmX, binning, bufW, colN, t.nominal / binning, l, r, from, to);
}

// Autofocus-layer bitewing ranges (absolute columns) by side case: the right side exposed (mask 0x1C),
// both, the left side (mask 0x07).
struct BwRange {
    // Both ends are inclusive: 2187 to 3096 is 910 columns. The numbers are buffer columns and are
    // used as they stand, without division by the binning.
    int from;
    int to;
};
using BwTable = std::array<BwRange, 3>; // c = 1, 2, 0

const BwTable kHVCorBwAdultJaw1{{{2187, 3096}, {1670, 3555}, {2655, 3549}}};
const BwTable kHVCorBwAdult{{{2280, 3100}, {1795, 3485}, {2665, 3490}}};
const BwTable kHVCorBwChildJaw2{{{2433, 3108}, {1957, 3375}, {2700, 3370}}};
const BwTable kHVCorBwChild{{{2379, 3099}, {1845, 3348}, {2628, 3348}}};
const BwTable kHVOrvexBwAdultJaw1{{{2310, 3162}, {1830, 3582}, {2730, 3585}}};
const BwTable kHVOrvexBwAdult{{{2395, 3171}, {1925, 3519}, {2748, 3528}}};
const BwTable kHVOrvexBwChildJaw2{{{2532, 3186}, {2085, 3414}, {2766, 3420}}};
const BwTable kHVOrvexBwChild{{{2500, 3173}, {2000, 3383}, {2735, 3385}}};

// Picks a range by the five segment bits and clamps it to the columns that hold image data. Masks
// other than 0x1C and 0x07 take the middle entry, and bits above the fifth are ignored.
int bwFromTo(const BwTable& t, int segmX, int bufW, int colN, int& from, int& to)
{
    const int m = segmX & 0x1F;
    const BwRange& r = m == 0x1C ? t[0] : m == 0x07 ? t[2] : t[1];
    from = r.from;
    to = r.to;
    // The image fills the last colN columns, so nothing left of this column belongs to it. With
    // bufW 4848 and colN 2424 it is 2424, and a from of 2187 is raised to 2424.
    const long long first = static_cast<long long>(bufW) - colN;
    if (from < first) {
        VLOG(LS_WARN, "Validating needed to fix 'from'. bufW: %d, colN: %d, from: %d, to: %d.", bufW, colN, from, to);
        from = static_cast<int>(first);
    }
    if (to > static_cast<long long>(bufW) - 1) {
        VLOG(LS_WARN, "Validating needed to fix 'to'. bufW: %d, colN: %d, from: %d, to: %d.", bufW, colN, from, to);
        to = bufW - 1;
    }
    VLOG(LS_INFO, "Set Hovland BW from %d to %d", from, to);
    return 0;
}

// The older chassis' cuts of a segment mask: at the start and in all. The Cor chassis takes real
// shares of q400; the others take fifths of q400, q520 or q560 (base 400, 520, 560).
struct Cut {
    // The total holds the start cut as well as the cut at the far end. A mask with black segments
    // only at the far end therefore has start 0 and a total above 0.
    double corStart;
    double corTotal;
    int startFifths;
    int startBase;
    int totalFifths;
    int totalBase;
};

// Maps a mask to its cut by the black runs at the two ends. A black segment between exposed ones
// is ignored: 5, 9 and 13 are treated like 1, where only bit 0 is black at an end. Null means no
// segment cut.
const Cut* legacyCut(int segmX)
{
    static const Cut kFirst{0.1, 0.1, 1, 520, 1, 520};
    static const Cut kFirstTwo{0.367, 0.367, 2, 400, 2, 400};
    static const Cut kFirstThree{0.633, 0.633, 3, 400, 3, 400};
    static const Cut kFirstFour{0.9, 0.9, 4, 400, 4, 400};
    static const Cut kLast{0, 0.1, 0, 400, 1, 520};
    static const Cut kLastTwo{0, 0.367, 0, 400, 2, 400};
    static const Cut kLastThree{0, 0.633, 0, 400, 3, 400};
    static const Cut kLastFour{0, 0.9, 0, 400, 4, 400};
    // Mask 17 has one black segment at each end, so the total is twice the start share.
    static const Cut k17{0.1, 0.2, 1, 520, 2, 520};
    static const Cut k19{0.367, 0.467, 2, 400, 3, 520};
    static const Cut k23{0.633, 0.733, 3, 400, 4, 520};
    static const Cut k25{0.1, 0.467, 1, 520, 3, 520};
    static const Cut k27{0.367, 2 * 0.367, 2, 400, 4, 400};
    static const Cut k29{0.1, 0.733, 1, 560, 4, 560};
    switch (segmX) {
    case 1: case 5: case 9: case 13: return &kFirst;
    case 3: case 11: return &kFirstTwo;
    case 7: return &kFirstThree;
    case 15: return &kFirstFour;
    case 16: case 18: case 20: case 22: return &kLast;
    case 24: case 26: return &kLastTwo;
    case 28: return &kLastThree;
    case 30: return &kLastFour;
    case 17: case 21: return &k17;
    case 19: return &k19;
    case 23: return &k23;
    case 25: return &k25;
    case 27: return &k27;
    case 29: return &k29;
    default: return nullptr; // 65535, above 30 and the masks without a black end
    }
}

// Segment layout of the Lanvik unit (binning 1): starts relative to the incoming from, and width.
constexpr std::array<int, 5> kLanvikAdultStarts{680, 2400, 4000, 5600, 7200};
constexpr std::array<int, 5> kLanvikChildStarts{680, 1840, 3200, 4400, 5800};
// Width of the strip measured in each segment, not the distance between segments: adult strips
// start 1600 to 1720 columns apart, but only 520 columns of each are averaged.
constexpr int kLanvikAdultWidth = 520;
constexpr int kLanvikChildWidth = 320;

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Tables

int ImageProcess::Z3_decodeSegmX(int segmX, int& leftN, int& rightN)
{
    // Counts the unbroken black run from bit 0 upwards, then from bit 4 downwards. Mask 0x13 gives
    // leftN 2 and rightN 1; 0x1F gives 5 for both. A black segment that touches neither run is not
    // counted.
    leftN = 0;
    while (leftN < 5 && (segmX & (1 << leftN)))
        ++leftN;
    rightN = 0;
    while (rightN < 5 && (segmX & (1 << (4 - rightN))))
        ++rightN;
    VLOG(LS_TRACE, "segmask: 0x%02X => leftN: %d, rightN: %d.", segmX, leftN, rightN);
    return 0;
}

// Turns the black runs at the two ends into an inclusive column range of a right-aligned image.
// The limits must be scaled to the capture's binning and hold at least six entries. On a negative
// return from and to are untouched.
int ImageProcess::Z3_getPanFromTo(int segmX, int /*binning*/, int bufW, int colN, int nominal,
                                  const std::vector<int>& L, const std::vector<int>& R, int& from, int& to)
{
    if (colN <= 0 || bufW < colN) {
        VLOG(LS_ERR, "Invalid args: colN: %d, bufW: %d.", colN, bufW);
        return -1;
    }
    if (L.size() < 6 || R.size() < 6) {
        VLOG(LS_ERR, "Not enough limits: %li, %li.", static_cast<long>(L.size()), static_cast<long>(R.size()));
        return -2;
    }
    int leftN = 0;
    int rightN = 0;
    Z3_decodeSegmX(segmX, leftN, rightN);
    if (leftN >= 6) {
        VLOG(LS_ERR, "Invalid leftN: %d.", leftN);
        leftN = 0;
    }
    int left = L[static_cast<std::size_t>(leftN)];
    // A narrower capture lacks columns on its left, so the shortfall comes off the left limit and
    // the cut stays at the same buffer column. With bufW 9696, nominal 8716 and left 1432, from is
    // 2412 for 8716 columns and also for 8000, where left becomes 716. The limit stops at 0, so
    // from cannot fall before the image.
    if (colN < nominal)
        left = std::max(0, left - (nominal - colN));
    from = bufW - colN + left;

    if (rightN >= 6) {
        VLOG(LS_ERR, "Invalid rightN: %d.", rightN);
        rightN = 0;
    }
    // Measured from the right edge, where the image is anchored, so it needs no correction for a
    // narrow capture. A limit wider than the image is dropped, and the range then runs to the last
    // column.
    int right = R[static_cast<std::size_t>(rightN)];
    if (right > colN)
        right = 0;
    to = bufW - 1 - right;
    return 0;
}

int ImageProcess::Z3Cor_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to)
{
    return panFromTo(kZ3CorPan, segmX, binning, bufW, colN, from, to);
}

int ImageProcess::Z3Orvex_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to)
{
    return panFromTo(kZ3OrvexPan, segmX, binning, bufW, colN, from, to);
}

int ImageProcess::Z3Orvex_getPanFromTo_child(int segmX, int binning, int bufW, int colN, int& from, int& to)
{
    return panFromTo(kZ3OrvexPanChild, segmX, binning, bufW, colN, from, to);
}

int ImageProcess::Z3Cor_getBWFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to)
{
    return panFromTo(kZ3CorBw, segmX, binning, bufW, colN, from, to);
}

int ImageProcess::Z3Orvex_getBWFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to)
{
    return panFromTo(kZ3OrvexBw, segmX, binning, bufW, colN, from, to);
}

int ImageProcess::HVCor_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to,
                                     int patientSize)
{
    // Bits 1 to 3 are the inner segments. When none of them is black, each end run is at most one
    // segment long, and the other table of the pair applies.
    const bool mid = (segmX & 0x0E) != 0;
    const PanTable& t = patientSize != 0 ? (mid ? kHVCorAdultMid : kHVCorAdult) : (mid ? kHVCorChildMid : kHVCorChild);
    return panFromTo(t, segmX, binning, bufW, colN, from, to);
}

int ImageProcess::HVOrvex_getPanFromTo(int segmX, int binning, int bufW, int colN, int& from, int& to,
                                       int patientSize)
{
    // A negative size counts as a child here, while the Cor variant above takes every non-zero
    // size as an adult.
    return panFromTo(patientSize > 0 ? kHVOrvexAdult : kHVOrvexChild, segmX, binning, bufW, colN, from, to);
}

int ImageProcess::HVCor_getBWFromTo(int segmX, int patientSize, int jawSize, int bufW, int colN, int& from, int& to)
{
    // The jaw size matters in one case per patient group: 1 for adults and 2 for children. Other
    // values take the general table of the group.
    const BwTable& t = patientSize != 0 ? (jawSize == 1 ? kHVCorBwAdultJaw1 : kHVCorBwAdult)
                                        : (jawSize == 2 ? kHVCorBwChildJaw2 : kHVCorBwChild);
    return bwFromTo(t, segmX, bufW, colN, from, to);
}

int ImageProcess::HVOrvex_getBWFromTo(int segmX, int patientSize, int jawSize, int bufW, int colN, int& from,
                                      int& to)
{
    const BwTable& t = patientSize != 0 ? (jawSize == 1 ? kHVOrvexBwAdultJaw1 : kHVOrvexBwAdult)
                                        : (jawSize == 2 ? kHVOrvexBwChildJaw2 : kHVOrvexBwChild);
    return bwFromTo(t, segmX, bufW, colN, from, to);
}

// Starts from the full image range and lets the table for the program, chassis and mode narrow it.
// from and width are set on every path, so the caller has a usable full range even when -1 comes
// back.
int ImageProcess::getHorizCropping(int bufW, int colN, int program, int segmX, int chassis, int patientSize,
                                   int jawSize, int binning, bool hovlandMode, int& from, int& width)
{
    // Any arguments: the range is checked by the tables, its arithmetic must not overflow.
    const int from0 = static_cast<int>(static_cast<long long>(bufW) - colN);
    from = from0;
    width = colN;
    // Inclusive, so this is the last buffer column, bufW - 1. The table functions overwrite it.
    int to = static_cast<int>(static_cast<long long>(from) + colN - 1);
    int err = 0;
    bool bitewing = false;
    if (program >= 1000 && program <= 3999) {
        if (!hovlandMode) {
            // Chassis 1 and 0 have their own tables; any other value goes to the proportional
            // cuts. That function adds to from, so it relies on from already holding the full
            // range's start.
            if (chassis == 1)
                err = Z3Cor_getPanFromTo(segmX, binning, bufW, colN, from, to);
            else if (chassis == 0)
                err = patientSize < 1 ? Z3Orvex_getPanFromTo_child(segmX, binning, bufW, colN, from, to)
                                      : Z3Orvex_getPanFromTo(segmX, binning, bufW, colN, from, to);
            else
                return getHorizCroppingLegacy(bufW, colN, program, segmX, chassis, patientSize, jawSize, binning,
                                              hovlandMode, from, width);
        } else {
            // In this mode every chassis other than 1 takes the Orvex tables; the proportional
            // cuts are not used.
            err = chassis == 1 ? HVCor_getPanFromTo(segmX, binning, bufW, colN, from, to, patientSize)
                               : HVOrvex_getPanFromTo(segmX, binning, bufW, colN, from, to, patientSize);
        }
    } else if (program == 4000 && hovlandMode) {
        // The bitewing ranges do not depend on the binning, so it is not passed on. Program 4000
        // outside this mode takes the branch below and keeps the full range.
        bitewing = true;
        err = chassis == 1 ? HVCor_getBWFromTo(segmX, patientSize, jawSize, bufW, colN, from, to)
                           : HVOrvex_getBWFromTo(segmX, patientSize, jawSize, bufW, colN, from, to);
    } else {
        return 0;
    }
    if (err != 0) {
        if (bitewing)
            VLOG(LS_ERR, "FAILED to resolve to/from err: %d. segmX: %d, bin: %d, bufW: %d, colN: %d.", err, segmX,
                 binning, bufW, colN);
        else
            VLOG(LS_ERR, "FAILED to resolve to/from err: %d. segmX: %d, bin: %d, wImg: %d, colCnt: %d.", err, segmX,
                 binning, bufW, colN);
        // Restored explicitly, so the result on failure does not depend on what a table function
        // left in from.
        from = from0;
        width = colN;
        return -1;
    }
    // to is inclusive, hence the added one.
    width = static_cast<int>(static_cast<long long>(to) + 1 - from);
    return 0;
}

int ImageProcess::getHorizCroppingLegacy(int /*bufW*/, int colN, int program, int segmX, int chassis,
                                         int /*patientSize*/, int /*jawSize*/, int binning, bool /*hovlandMode*/,
                                         int& from, int& width)
{
    // from is both input and output: the start cut is added to the value passed in. On -1 neither
    // from nor width has been changed.
    VLOG(LS_TRACE, "Remove Borders: prog%d: Orvex Chasis Type = %d", program, chassis);
    if (binning < 1) {
        VLOG(LS_ERR, "Invalid args: binning: %d.", binning);
        return -1;
    }
    const int b = binning;
    // The dark columns at the end are dropped.
    const int w = static_cast<int>(std::max<long long>(0, static_cast<long long>(colN) - 228 / b));
    // This is the result for masks without a cut: from stays and only the right end loses 228 / b
    // columns. At binning 4 a colN of 2424 gives 2424 - 57 = 2367.
    width = w;
    const Cut* cut = legacyCut(segmX);
    if (!cut)
        return 0;
    // Example: mask 3, w 2367, binning 4, so q(400) is 2267. The fifths give 2 x 2267 / 5 = 906
    // and a width of 1461; the Cor chassis cuts 0.367 x 2267, truncated to 831, and keeps 1536.
    const auto q = [w, b](int v) { return static_cast<long long>(w) - v / b; }; // q400, q520, q560
    const bool cor = chassis == 1;
    // The Cor chassis: real factors of q400, truncated; the others: integer fifths.
    const long long start = cor ? static_cast<long long>(cut->corStart * q(400))
                                : cut->startFifths * q(cut->startBase) / 5;
    const long long total = cor ? static_cast<long long>(cut->corTotal * q(400))
                                : cut->totalFifths * q(cut->totalBase) / 5;
    // from moves by the start cut alone, while the width loses the cuts of both ends.
    from = static_cast<int>(from + start);
    width = static_cast<int>(width - total);
    return 0;
}

// segmN is the length of the first exposed run, imgSegmN the span from first to the last exposed
// segment, black ones between included. Mask 0x12 gives first 0, segmN 1 (bit 1 ends the run) and
// imgSegmN 4 (bit 3 is the last exposed one).
int ImageProcess::calcSegmentsFromLeft(int segmX, int& first, int& segmN, int& imgSegmN)
{
    const auto black = [segmX](int bit) { return (segmX & (1 << bit)) != 0; };
    first = 0;
    while (first < 5 && black(first))
        ++first;
    if (first == 5) {
        VLOG(LS_NOTE, "All segments are black => setting firstSegm=0, segmN=5, imgSegmN=5.");
        first = 0;
        segmN = 5;
        imgSegmN = 5;
        return 0;
    }
    int j = first + 1;
    while (j < 5 && !black(j))
        ++j;
    if (j < 5) {
        segmN = j - first;
    } else {
        // No black segment follows the run, so the count covers all five from 0. Since first is
        // reset here, imgSegmN below is counted from 0 too: mask 0x01 ends with 0, 5 and 5.
        first = 0;
        segmN = 5;
    }
    // Looks for the last exposed segment from the right. A fully black mask has already returned
    // above.
    int n = 4;
    while (n >= 0 && black(n))
        --n;
    if (n < 0) {
        VLOG(LS_ERR, "All segments unexposured, should have been detected earlier.");
        first = 0;
        segmN = 5;
        imgSegmN = 5;
        return 0;
    }
    imgSegmN = n - first + 1;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Segments and borders of the working image

void ImageProcess::detectLanvikSegmentsAndFindFirst(int* from, int* to, int patientSize)
{
    if (!info || !from || !to)
        return;
    ImageInfo& r = *info;
    const int b = binning();
    // Compared with the mean pixel value of a strip; it is lower at binning 2 than at other
    // binnings.
    const int threshold = b == 2 ? 500 : 800;
    const long long h = static_cast<long long>(r.cal_height) + r.m_ceph_dy;
    // Only the middle third of the rows is measured, which keeps the top and bottom of the image
    // out of the mean.
    const long long row0 = h / 3;
    const long long row1 = h - h / 3; // exclusive
    const bool adult = patientSize != 0;
    std::array<int, 5> starts = adult ? kLanvikAdultStarts : kLanvikChildStarts;
    for (int& s : starts)
        s /= b;
    const int width = (adult ? kLanvikAdultWidth : kLanvikChildWidth) / b;
    // About the number of pixels in one strip, so that sum / divisor is a mean. For an adult strip
    // at binning 1 with h 3000 it is 520 x 1000 = 520000, exactly the pixels of rows 1000 to 1999.
    const long long divisor = static_cast<long long>(width) * h / 3;
    const long long stride = r.m_raw_width;

    // The starts ascend, so the first strip's start and the last strip's end bound every read
    // below. Checking them once, before any bit of segmentX is set, means that a skipped detection
    // leaves the record unchanged.
    const long long c0 = static_cast<long long>(*from) + starts[0];
    const long long c1 = static_cast<long long>(*from) + starts[4] + width;
    if (row0 < 0 || row1 <= row0 || divisor <= 0 || !insideWorking(stride, row1, c0, c1)) {
        VLOG(LS_WARN, "Segment detection skipped: from %d, rows %lld, stride %lld outside the image.", *from, h,
             stride);
        return;
    }

    std::array<bool, 5> exposed{};
    for (int i = 0; i < 5; ++i) {
        long long sum = 0;
        const long long c = *from + starts[static_cast<std::size_t>(i)];
        for (long long y = row0; y < row1; ++y) {
            const unsigned short* p = m_image + y * stride + c;
            for (int x = 0; x < width; ++x)
                sum += p[x];
        }
        exposed[static_cast<std::size_t>(i)] = sum / divisor > threshold;
        // The bits run against the strip order: the leftmost strip sets bit 4, the rightmost bit
        // 0. Bits are only added, so ones already in the mask stay. Device 2 keeps its mask, but
        // its range is still narrowed below.
        if (!exposed[static_cast<std::size_t>(i)] && r.device != 2)
            r.segmentX |= 1 << (4 - i);
    }

    int j = 0;
    while (j < 5 && !exposed[static_cast<std::size_t>(j)])
        ++j;
    // With all strips black there is no exposed run to narrow to, so the range stays, although the
    // bits may have been set.
    if (j == 5)
        return;
    // Only the first exposed run counts; exposed strips after a black one do not extend the range.
    int k = j + 1;
    while (k < 5 && exposed[static_cast<std::size_t>(k)])
        ++k;
    // The strip starts are relative to the incoming from, which is overwritten below, so it is
    // kept here.
    const int base = *from;
    if (k < 5)
        *to = base + starts[static_cast<std::size_t>(k)];
    // The left end lies halfway between the starts of the last black strip and the first exposed
    // one. For an adult at binning 1 with two black strips this is base + (2400 + 4000) / 2 = base
    // + 3200.
    if (j > 0)
        *from = base + (starts[static_cast<std::size_t>(j - 1)] + starts[static_cast<std::size_t>(j)]) / 2;
}

// Sums the pixels of each column and row and puts each border where the sum rises above half of
// the maximum, searching from the edge towards the peak. The results go to the record as left,
// right, top, bottom and as start_point with roi_size; right and bottom are inclusive.
bool ImageProcess::find50percentBorders(const unsigned short* image, std::size_t pixels)
{
    if (!info)
        return false;
    ImageInfo& r = *info;
    // Rows left out of the sums at the top and at the bottom: 400 / binning for a segmented
    // bitewing, otherwise 5.
    const int m = segmentedBitewing ? 400 / binning() : 5;
    const long long W = r.cal_width;
    const long long H = r.cal_height;
    const int from = r.from;
    const int to = r.to;
    // At least two columns (the right search starts at the last but one) and two rows of the band.
    if (!image || W < 1 || from < 0 || to > W || static_cast<long long>(to) - from < 2 || H - 2LL * m < 2 ||
        H * W > static_cast<long long>(pixels)) {
        VLOG(LS_WARN, "find50percentBorders() region outside the image: from %d, to %d, w %lld, h %lld.", from, to, W,
             H);
        return false;
    }
    VLOG(LS_TRACE, "find50percentBorders() from %d to %d", from, to);
    const int n = to - from;
    const int rowEnd = static_cast<int>(H) - m; // exclusive
    std::vector<long long> col(static_cast<std::size_t>(n), 0);
    // Indexed by image row, with rows outside the band left at 0, while col is indexed relative to
    // from. Mixing the two conventions would shift a border.
    std::vector<long long> row(static_cast<std::size_t>(H), 0);
    for (int y = m; y < rowEnd; ++y) {
        const unsigned short* p = image + y * W + from;
        long long s = 0;
        for (int x = 0; x < n; ++x) {
            col[static_cast<std::size_t>(x)] += p[x];
            s += p[x];
        }
        row[static_cast<std::size_t>(y)] = s;
    }

    const auto colMaxIt = std::max_element(col.begin(), col.end());
    const long long colMax = *colMaxIt;
    const int colMaxIdx = static_cast<int>(colMaxIt - col.begin());
    long long rowMax = 0;
    int rowMaxIdx = 0;
    // The strict comparison keeps the first of equal maxima. Row m is not a candidate, and a black
    // image leaves rowMaxIdx at 0, a case the bottom search handles.
    for (int y = m + 1; y < rowEnd; ++y)
        if (row[static_cast<std::size_t>(y)] > rowMax) {
            rowMax = row[static_cast<std::size_t>(y)];
            rowMaxIdx = y;
        }
    const auto colAt = [&](int i) { return col[static_cast<std::size_t>(i)]; };
    const auto rowAt = [&](int y) { return row[static_cast<std::size_t>(y)]; };

    int left = from;
    // If the first column is already above half, the field reaches the edge and left stays at
    // from. Otherwise the peak bounds the walk, so it ends even when every sum is 0.
    if (colAt(0) <= colMax / 2) {
        int i = 0;
        while (i < colMaxIdx && colAt(i) <= colMax / 2)
            ++i;
        left = from + i;
    }
    // Kept when the last column but one is above half. The walk below starts at that column, so
    // the very last one does not decide the border.
    int right = to - 1;
    int l = n - 2;
    if (colAt(l) <= colMax / 2) {
        while (l > colMaxIdx && colAt(l) <= colMax / 2)
            --l;
        right = from + l;
    }
    // A column below a sixteenth of the peak inside the field ends it, even if brighter columns
    // follow. right is then that dark column itself.
    for (int c = left + 1; c < right; ++c)
        if (colAt(c - from) < colMax / 16) {
            right = c;
            break;
        }
    // A right border at or before the left one names the last column but one of the range.
    if (right <= left)
        right = to - 2;

    // If the first measured row is already above half, the field is taken to reach row 0,
    // including the rows that were not summed.
    int top = 0;
    if (rowAt(m) <= rowMax / 2) {
        int i = m;
        while (i < rowMaxIdx && rowAt(i) <= rowMax / 2)
            ++i;
        top = i;
    }
    int bottom = rowEnd - 2;
    if (rowAt(bottom) <= rowMax / 2) {
        bottom = rowEnd - 1;
        while (bottom > rowMaxIdx && rowAt(bottom) <= rowMax / 2)
            --bottom;
        // Reached when all row sums are 0: the peak index is then 0 and the walk runs through to
        // row 0.
        if (bottom == 0)
            bottom = rowEnd - 2;
    }

    // A peak in the last column can end here, with left at to - 1 and right at to - 2.
    if (right < left) {
        VLOG(LS_WARN, "Failed to resolve L/R: %d,%d. Resetting to defaults.", left, right);
        left = from;
        right = to;
    }
    if (bottom < top) {
        VLOG(LS_WARN, "Failed to resolve T/B: %d,%d. Resetting to defaults.", top, bottom);
        top = 0;
        bottom = static_cast<int>(H) - 1;
    }
    VLOG(LS_TRACE, "Resolved 50%%: left %d right %d top %d bottom %d", left, right, top, bottom);
    r.left = left;
    r.right = right;
    r.top = top;
    r.bottom = bottom;
    r.start_point.x = left;
    r.start_point.y = top;
    // Both borders are inclusive, so the size is one more than their difference.
    r.roi_size.cx = right + 1 - left;
    r.roi_size.cy = bottom + 1 - top;
    return true;
}

void ImageProcess::findStartAndEndOfRatiationX(int* start, int* end)
{
    if (!info || !start || !end)
        return;
    const ImageInfo& r = *info;
    // end is exclusive, so a difference of 1 is the smallest range. The columns must fit rows of
    // m_raw_width pixels, because the scan uses that stride.
    if (static_cast<long long>(*end) - *start < 1 || !insideWorking(r.m_raw_width, r.cal_height, *start, *end)) {
        VLOG(LS_WARN, "%s(): columns %d..%d outside the image.", __func__, *start, *end);
        return;
    }
    const ExposedColumns c = findExposedColumns(m_image, r.m_raw_width, static_cast<int>(r.cal_height), *start, *end);
    if (c.failed) {
        VLOG(LS_ERR, "Out Of Memory.");
        return;
    }
    VLOG(LS_TRACE, "%s(): min = %lld, max = %lld", __func__, c.min, c.max);
    // changed only says that the column sums were not all equal. The order test keeps an empty or
    // reversed range from reaching the caller.
    if (c.changed && c.start < c.end) {
        *start = c.start;
        *end = c.end;
    }
}

// Sums each column of [x1, x2) and moves a dark end inwards to the nearest column above a twelfth
// of the largest sum. For x1 100 and sums 1, 120, 240, 130, 2 the threshold is 20, start becomes
// 101 and end 103. The caller must make sure that the rows and columns lie inside the buffer.
ExposedColumns findExposedColumns(const unsigned short* pixels, long long stride, int rows, int x1, int x2)
{
    ExposedColumns out;
    // Preset to the input range, so every early return and an end without a match hand back the
    // caller's own limits.
    out.start = x1;
    out.end = x2;
    const int n = x2 - x1;
    if (!pixels || n < 1 || rows < 0)
        return out;
    std::vector<long long> sums;
    // Lack of memory is reported through the flag instead of being thrown, and the caller then
    // keeps its range.
    try {
        sums.assign(static_cast<std::size_t>(n), 0);
    } catch (const std::bad_alloc&) {
        out.failed = true;
        return out;
    }
    for (long long y = 0; y < rows; ++y) {
        const unsigned short* p = pixels + y * stride + x1;
        for (int x = 0; x < n; ++x)
            sums[static_cast<std::size_t>(x)] += p[x];
    }
    const auto mm = std::minmax_element(sums.begin(), sums.end());
    out.min = *mm.first;
    out.max = *mm.second;
    // Equal sums offer no edge to find; changed stays false. This also covers a range of one
    // column.
    if (out.min == out.max)
        return out;
    out.changed = true;
    const long long th = out.max / 12;
    // Only an end column below the threshold starts a search, so a field that reaches the edge is
    // not trimmed. The end columns themselves are not candidates.
    if (sums.front() < th) {
        for (int i = 1; i <= n - 2; ++i)
            if (sums[static_cast<std::size_t>(i)] > th) {
                out.start = x1 + i;
                break;
            }
    }
    if (sums.back() < th) {
        for (int i = n - 2; i >= 1; --i)
            if (sums[static_cast<std::size_t>(i)] > th) {
                out.end = x1 + i;
                break;
            }
    }
    return out;
}

// Writes the rows end to end, count pixels apart. count must therefore equal the width of outImage
// for the rows to line up; the check only guarantees that they fit into the buffer.
bool ImageProcess::copy_to_tmp_with_new_size(int srcX, int dstOffset, int count)
{
    if (!outImage.data) {
        VLOG(LS_ERR, "croppedImage NULL.");
        return false;
    }
    if (!info)
        return false;
    const long long rows = info->img_size.cy;
    const long long stride = info->img_size.cx;
    const long long outPixels = static_cast<long long>(outImage.width) * outImage.height;
    // At least one row is checked, so the column range is verified even for an image without rows.
    // The sum with dstOffset is formed in 64 bits and cannot wrap past the test.
    if (count < 0 || dstOffset < 0 || rows < 0 ||
        !insideWorking(stride, std::max(rows, 1LL), srcX, static_cast<long long>(srcX) + count) ||
        dstOffset + rows * count > outPixels) {
        VLOG(LS_ERR, "Crop outside the image: x %d, w %d, rows %lld, stride %lld.", srcX, count, rows, stride);
        return false;
    }
    for (long long i = 0; i < rows; ++i) {
        std::memcpy(outImage.data + dstOffset, m_image + srcX + i * stride,
                    static_cast<std::size_t>(count) * sizeof(unsigned short));
        dstOffset += count;
    }
    return true;
}

// Takes one of two routes: a calibrated record has its right-hand part copied as it is, any other
// has its columns narrowed step by step. The second route changes m_col_counter and may shift the
// rows of the working image, so a repeated call on the same record would cut again.
short ImageProcess::remove_borders_from_image(short* width, short* height)
{
    if (!info)
        return -1;
    ImageInfo& r = *info;
    const int b = binning();
    const bool calibrated = r.isCalibrated();
    int outW = 0;
    int outH = 0;

    if (calibrated) {
        if (!m_image) {
            VLOG(LS_ERR, "image buffer NULL.");
            return -1;
        }
        // The stored image is the calibrated one: its right-hand cal_width x cal_height part.
        int err = -1;
        // If the sizes do not fit, err keeps its -1 and the common error path below returns -3,
        // before outImage is touched.
        if (r.cal_width > 0 && r.cal_height > 0 && r.cal_width <= r.raw_width && r.cal_height <= r.raw_height &&
            insideWorking(r.raw_width, r.raw_height, 0, r.raw_width)) {
            // Unfilled: the copy covers every pixel.
            if (outImage.init(r.cal_width, r.cal_height, -1) != 0) {
                VLOG(LS_FATAL, "croppedImage malloc failed!");
                return -2;
            }
            const Image view(m_image, r.raw_width, r.raw_height, true, 16);
            // The source starts at raw_width - cal_width, which lines up the right edges of the
            // stored and the calibrated image.
            err = view.copy(r.raw_width - r.cal_width, 0, r.cal_width, r.cal_height, outImage, 0, 0);
        }
        if (err != 0) {
            VLOG(LS_ERR, "Failed to copy cropped image, err: %d.", err);
            return -3;
        }
        outW = r.cal_width;
        outH = r.cal_height;
    } else {
        const int p = r.device == 2 ? 100 : r.device == 1 ? 57 : 0; // margin kept for the letters
        // The margin is given for binning 4 and scaled from there: device 2 gives 100 columns at
        // binning 4 and 200 at binning 2.
        const int margin = 4 * p / b;
        // The margin comes off the count first, then the result is held between 0 and 9696 / b.
        r.m_col_counter = static_cast<int>(
            std::min<long long>(std::max<long long>(static_cast<long long>(r.m_col_counter) - margin, 0), 9696 / b));
        int w = r.m_col_counter;
        // The kept columns end margin columns before the right edge. With raw width 2424, binning
        // 4, device 1 and a count of 2000, w is 1943 and x0 is 2424 - 1943 - 57 = 424, so the
        // range ends at 2367.
        const long long x0 = static_cast<long long>(r.m_raw_width) - w - margin;
        if (x0 < 0 || x0 > r.m_raw_width) {
            VLOG(LS_ERR, "Crop outside the image: x %lld, w %d, raw width %d.", x0, w, r.m_raw_width);
            return -3;
        }
        int x = static_cast<int>(x0);

        if (((r.device == 1 || r.device == 2) && r.program <= 4000) || (r.device == 0 && r.program == 0)) {
            // Exclusive end. When the search finds nothing or fails, x and end stay as they are
            // and w keeps its value.
            int end = x + w;
            findStartAndEndOfRatiationX(&x, &end);
            w = end - x;
            r.m_col_counter = w;
            VLOG(LS_TRACE, "x1 = %d, w = %d", x, w);
        }
        short limit = 0;
        if (GetImageWidthLimitValue("ZYREX2_P", 2424, &limit)) {
            // The limit counts columns at binning 4: a value of 2000 allows 4000 columns at
            // binning 2.
            const int lim = limit * 4 / b;
            if (lim < w) {
                VLOG(LS_TRACE, "Image width limitation %d (%d)", lim, w);
                // The surplus is removed on the left, so the right edge of the crop stays where it
                // was.
                x += w - lim;
                w = lim;
                r.m_col_counter = lim;
            }
        }
        // Child programs of the Lanvik unit drop rows at the top.
        const int g = r.device == 0 && r.patient_size == 0 ? 660 / b : 0;
        const long long rows = static_cast<long long>(r.cal_height) - g;
        // The output has img_size.cy rows; the reported height must not claim more.
        if (w < 1 || !insideWorking(r.img_size.cx, r.img_size.cy, x, static_cast<long long>(x) + w) || rows < 1 ||
            rows > r.img_size.cy || (g > 0 && !insideWorking(r.m_raw_width, r.cal_height, 0, r.m_raw_width))) {
            VLOG(LS_ERR, "Crop outside the image: x %d, w %d, h %lld, image %d x %d.", x, w, rows, r.img_size.cx,
                 r.img_size.cy);
            return -3;
        }
        outH = static_cast<int>(rows);
        // Moves the rows up by g inside the working image, from the top down, so each source row
        // is read before it is overwritten. It must run before the copy below, and later readers
        // of the working image see the shifted rows.
        for (long long row = 0; g > 0 && row < outH; ++row)
            std::memmove(m_image + row * r.m_raw_width, m_image + (row + g) * r.m_raw_width,
                         static_cast<std::size_t>(r.m_raw_width) * sizeof(unsigned short));
        // Allocated with all img_size.cy rows because the copy writes that many. With dropped rows
        // the reported height is smaller than the height of outImage.
        if (outImage.init(w, r.img_size.cy, -1) != 0) { // every row is copied in full
            VLOG(LS_FATAL, "malloc failed.");
            return -1;
        }
        VLOG(LS_TRACE, "copy to tmp");
        if (!copy_to_tmp_with_new_size(x, 0, w))
            return -3;
        outW = w;
    }
    // The sizes are returned as short, so a larger value would be changed by the casts below.
    if (outW > SHRT_MAX || outH > SHRT_MAX) {
        VLOG(LS_ERR, "Cropped image too large: %d x %d.", outW, outH);
        return -3;
    }
    // Done last, on the finished crop, so the letters are placed by the final width and height and
    // the working image stays without them.
    burnLetters(outW, outH, calibrated);
    if (width)
        *width = static_cast<short>(outW);
    if (height)
        *height = static_cast<short>(outH);
    return 0;
}

} // namespace vexil
