// The compact unit: rows fixed per program and collimator, columns as the unit reports them.
#include <algorithm>

#include "core/LogFile.h"
#include "imgt/imageT2.h"
#include "imgt/utils/utils.h"
#include "sensor/z4/geometryArgs.h"
#include "sensor/z4/imgExpInfo.h"

namespace vexil::sensor::z4 {

namespace kestraimg {
// Rows at binning 2, counted from the top. The full and lower entries all end at row 1434, for
// example 644 + 790 and 742 + 692. The bw entries end at 1224 for adults and at 1272 for children,
// so within each group only the upper limit moves.
const KestraRows fullAdult{0, 1434};
const KestraRows fullChild{222, 1212};
const KestraRows lowerAdult{644, 790};
const KestraRows lowerChild{742, 692};
const KestraRows upperAdult{0, 828};
const KestraRows upperChild{222, 684};
const KestraRows bwAdultA{540, 684};
const KestraRows bwAdultB{373, 851};
const KestraRows bwAdultC{224, 1000};
const KestraRows bwChildA{690, 582};
const KestraRows bwChildBC{596, 676};
} // namespace kestraimg

namespace {

// Must stay in ascending order: getModeidx_byRawH_kestra walks it upwards and stops at the first
// height that is large enough.
constexpr int kRawH[] = {1044, 1556, 3092}; // modes 0, 1, 2 (3 is 2)

// Picks the table entry from the program number first. Depending on its range either yMask or the
// collimator has a say, never both, and child then selects between the two sizes.
const KestraRows& kestraEntry(unsigned short yMask, bool child, xray::kestra::CollimatorType collimator, int prog)
{
    using namespace kestraimg;
    // Only these programs look at yMask. Values other than 1 and 4 fall through to the full
    // height.
    if ((prog >= 1000 && prog <= 3999) || prog > 6999) {
        if (yMask == 1)
            return child ? lowerChild : lowerAdult;
        if (yMask == 4)
            return child ? upperChild : upperAdult;
        return child ? fullChild : fullAdult;
    }
    // Below 1000, and from 4001 to 6999, the full height applies whatever yMask and collimator
    // say.
    if (prog != 4000)
        return child ? fullChild : fullAdult;
    switch (collimator) {
    case xray::kestra::COLLIMATOR_A:
        // Collimator A and unknown values both leave the switch and take the A entry at the end,
        // the unknown ones after a warning.
        break;
    case xray::kestra::COLLIMATOR_B:
        return child ? bwChildBC : bwAdultB;
    case xray::kestra::COLLIMATOR_C:
        return child ? bwChildBC : bwAdultC;
    default:
        VLOG(LS_WARN, "Unexpected kestra collimator: %d, assuming original.", static_cast<int>(collimator));
    }
    return child ? bwChildA : bwAdultA;
}

} // namespace

// Mode and binning run in opposite directions: binning 1 is mode 2, binning 3 is mode 0. Mode 3
// also means binning 1, so converting 3 to a binning and back yields 2.
int getModeidx_byBinning(int bin)
{
    switch (bin) {
    case 1:
        return 2;
    case 2:
        return 1;
    case 3:
        return 0;
    default:
        VLOG(LS_ERR, "Invalid bin: %d. Defaulting modeidx to 0.", bin);
        return 0;
    }
}

int getBinning_byModeidx(int mode)
{
    switch (mode) {
    case 0:
        return 3;
    case 1:
        return 2;
    case 2:
    case 3:
        return 1;
    default:
        VLOG(LS_ERR, "Invalid modeidx: %d. Defaulting to: 1.", mode);
        return 1;
    }
}

int getRawH_byModeidx_kestra(int mode)
{
    // Mode 3 has no table entry of its own and is folded onto mode 2. Any other mode outside the
    // table gives -1, which callers must not use as a height.
    if (mode >= 0 && mode <= 3)
        return kRawH[std::min(mode, 2)];
    VLOG(LS_ERR, "invalid modeidx: %d.", mode);
    return -1;
}

// Rounds up to the next table height: 1044 gives mode 0 and exact, 1045 gives mode 1 and not
// exact. Heights above 3092 are logged and end in mode 2, also not exact.
int getModeidx_byRawH_kestra(int height, bool* exact)
{
    int mode = 0;
    while (mode < 2 && height > kRawH[mode])
        ++mode;
    if (height > kRawH[2])
        VLOG(LS_ERR, "Invalid rawImgH: %d. defaulting to modeidx %d.", height, 2);
    if (exact)
        *exact = height == kRawH[mode];
    return mode;
}

int getKestraCalH(int bin)
{
    // The table is kept at binning 2, so doubling gives unbinned rows: 2868 at binning 1, 1434 at
    // 2 and 956 at 3.
    return 2 * kestraimg::fullAdult.rows / detail::checkedBin(bin);
}

void ImgExpInfo::Z4kestra_resolveYcollimating(int bin, unsigned short yMask, bool child,
                                              xray::kestra::CollimatorType collimator, int prog, int& top,
                                              int& height)
{
    bin = detail::checkedBin(bin);
    const KestraRows& e = kestraEntry(yMask, child, collimator, prog);
    // Doubling before the division keeps the precision for binning 3. Both values are truncated
    // separately: lowerAdult gives top 1288 / 3 = 429 and height 1580 / 3 = 526, which ends at
    // 955, one row short of the full height of 956.
    top = 2 * e.start / bin;
    height = 2 * e.rows / bin;
    VLOG(LS_INFO, "y-coll: top: %d, height: %d, child: %d, prog: %d, ymask: %d", top, height, child ? 1 : 0, prog,
         yMask);
}

// Every slice and segment gets the same rows; only the columns differ. Earlier slices and rect are
// replaced, so the object can be reused without a reset for these two.
int ImgExpInfo::Z4_setEdges_kestra(const Image& img, int bin, unsigned short yMask, bool child,
                                   xray::kestra::CollimatorType collimator, unsigned short prog, int colN,
                                   bool singleSlice, const ExposureRangeVector& ranges)
{
    bin = detail::checkedBin(bin);
    const int W = img.w();
    // Needed only for the fallback without ranges; the received columns are the right end of the
    // image.
    colN = detail::receivedCols(W, colN);

    // The unit counts columns from the other side. Ranges are cut to the image; one that lies
    // wholly outside it is dropped.
    ExposureRangeVector mirrored;
    for (const ExposureRange& r : ranges) {
        // Column c becomes W - 1 - c, so begin and end swap roles: with W = 1000 the range 100 to
        // 199 becomes 800 to 899. The 64-bit arithmetic keeps extreme reported values from
        // overflowing before they are cut.
        const long long b = std::max<long long>(0, static_cast<long long>(W) - 1 - r.end);
        const long long e = std::min<long long>(W - 1, static_cast<long long>(W) - 1 - r.begin);
        if (b <= e)
            mirrored.emplace_back(static_cast<int>(b), static_cast<int>(e), r.letter);
        else
            VLOG(LS_WARN, "Exposure range %s outside the image, %d columns wide: dropped.", r.toStr().c_str(), W);
    }
    // 64 columns at binning 1, 32 at 2 and 21 at 3 (128 / 3 = 42, halved).
    const int minLen = (128 / bin) / 2;
    xraybit::filterExposuredRanges(mirrored, minLen, minLen);

    int top = 0;
    int height = 0;
    Z4kestra_resolveYcollimating(bin, yMask, child, collimator, prog, top, height);
    auto columns = [&](int x, int w) { return imgt::Rect(x, top, w, height); };

    slices.clear();
    // Also reached when ranges were reported but all of them were dropped or filtered out.
    if (mirrored.empty()) {
        VLOG(LS_WARN, "No ranges defined. Using all received columns as exposured area.");
        rect = columns(W - colN, colN);
        SliceInfo s;
        s.rect = rect;
        SliceSegment seg;
        seg.edge = rect;
        // An exception from findLightRect leaves the function here, with rect already set and
        // slices still empty; only the loop at the end catches it per segment.
        seg.img = imgt::utils::findLightRect(img, seg.edge, 0.75);
        seg.exposured = true;
        VLOG(LS_TRACE, "Kestra img light rect: %s.", seg.img.toStr().c_str());
        s.segments.push_back(seg);
        slices.push_back(s);
        return 0;
    }

    rect = imgt::Rect();
    for (const ExposureRange& r : mirrored)
        rect.unionWith(columns(r.begin, r.length()));
    VLOG(LS_TRACE, "Kestra img fullsize: %s.", rect.toStr().c_str());

    if (singleSlice) {
        SliceInfo s;
        // The one slice spans from the first to the last range, including the unexposed gaps
        // between them; the segments keep their own columns.
        s.rect = rect;
        for (std::size_t i = 0; i < mirrored.size(); ++i) {
            SliceSegment seg;
            seg.edge = columns(mirrored[i].begin, mirrored[i].length());
            // Only the first segment carries a letter in this layout; with separate slices each
            // segment has its own.
            seg.letter = i == 0 ? mirrored[0].letter : 0;
            s.segments.push_back(seg);
        }
        slices.push_back(s);
    } else {
        for (const ExposureRange& r : mirrored) {
            SliceInfo s;
            s.rect = columns(r.begin, r.length());
            SliceSegment seg;
            seg.edge = s.rect;
            seg.letter = r.letter;
            s.segments.push_back(seg);
            slices.push_back(s);
        }
    }

    for (SliceInfo& s : slices)
        for (SliceSegment& seg : s.segments) {
            // Caught per segment, so one failure does not cost the others their light rectangles.
            // The failed segment stays in the list with its edge, and its cleared flag makes
            // getFirstValidSegment pass over it.
            try {
                seg.img = imgt::utils::findLightRect(img, seg.edge, 0.75);
                seg.exposured = true;
                VLOG(LS_TRACE, "Kestra img light rect: %s.", seg.img.toStr().c_str());
            } catch (const std::exception&) {
                VLOG(LS_ERR, "Could not resolve exposure roi.");
                seg.exposured = false;
            }
        }
    return 0;
}

} // namespace vexil::sensor::z4
