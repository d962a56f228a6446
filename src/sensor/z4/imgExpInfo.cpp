/*
 * Splits a line-sensor image into slices between calibration sequences and x-ray segments inside
 * them, then limits their rows. Z4_init reads the status words of the received columns, the last
 * colN of the image, and fills slices with full-height rectangles. Z4_setEdges has to follow it,
 * since it works on those slices and on the ceph flag set there; it takes the rows from collimator
 * data and measures the lit area of the segments. The accessors walk the slices in one flat order,
 * and the references and pointers they return point into that storage, so another Z4_init
 * invalidates them.
 */
#include "sensor/z4/imgExpInfo.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/imageUtils.h"
#include "imgt/lut.h"
#include "imgt/utils/utils.h"
#include "sensor/z4/geometryArgs.h"
#include "sensor/z4/imgStream.h"

namespace vexil::sensor::z4 {

namespace detail {

int checkedBin(int bin)
{
    if (bin >= 1)
        return bin;
    VLOG(LS_ERR, "Invalid binning: %d, using 1.", bin);
    return 1;
}

// The clamp keeps width - colN within 0 .. width, which the callers use as the first received
// column.
int receivedCols(int width, int colN)
{
    return std::clamp(colN, 0, std::max(width, 0));
}

} // namespace detail

namespace {

using detail::checkedBin;
using detail::receivedCols;
using Image = ImgExpInfo::Image;

// 1 for every received column whose CCD 0 status word has (set) or lacks (!set) one of mask's bits.
std::vector<int> columnFlags(const Image& img, int colN, int ccdH, unsigned short mask, bool set)
{
    // colN must already be limited by receivedCols, or x would start below 0. Columns left of the
    // received data stay 0 for either value of set, so scans have to skip them rather than read
    // them as missing bits.
    const int w = img.w();
    std::vector<int> flags(static_cast<std::size_t>(std::max(w, 0)), 0);
    for (int x = w - colN; x < w; ++x)
        flags[static_cast<std::size_t>(x)] = ((getstatuspixel(img, x, 0, ccdH) & mask) != 0) == set;
    return flags;
}

void appendPairs(const ExposureRangeVector& ranges, VectorIntPair& out)
{
    for (const ExposureRange& r : ranges)
        out.emplace_back(r.begin, r.end);
}

// Program type of the pan collimation.
int panProgType(int prog)
{
    // The gaps in the number ranges matter: 4001 to 4999, values below 1000 and values from 7000
    // up all end as type 3.
    if (prog >= 1000 && prog <= 3999)
        return 0;
    if (prog == 4000)
        return 1;
    if (prog >= 5000 && prog <= 6999)
        return 2;
    return 3;
}

// f of every segment, in slice and segment order.
template <typename F>
auto collectSegments(const std::vector<SliceInfo>& slices, F f)
{
    // The element type follows from what f returns. Because the walk order is fixed, entry i of
    // the lists built here belongs to the same segment as getSegment(i).
    std::vector<decltype(f(std::declval<const SliceSegment&>()))> out;
    for (const SliceInfo& s : slices)
        for (const SliceSegment& seg : s.segments)
            out.push_back(f(seg));
    return out;
}

void setRows(imgt::Rect& r, int yTop, int yDown)
{
    // yDown is the last row included, hence the + 1.
    r.y(yTop);
    r.h(yDown - yTop + 1);
}

} // namespace

// Adds to out without clearing it and returns how many ranges it added, rightmost first. Z4_init
// relies on that order to find the slice to the right of another.
int ImgExpInfo::Z4_resolveNonCalseqRanges(const Image& img, int colN, int ccdH, VectorIntPair& out)
{
    const int w = img.w();
    colN = receivedCols(w, colN);
    const int left = w - colN;
    ExposureRangeVector runs;
    // With set = false a flag of 1 means that no calibration bit is present, so the runs of ones
    // are the columns between calibration sequences.
    xraybit::resolveValueRanges(columnFlags(img, colN, ccdH, STATUS_CALSEQ, false), 1, runs, left, 0);
    int n = 0;
    for (const ExposureRange& r : runs) {
        // A short gap between calibration sequences is not a slice; at the data's left end it is.
        if (r.begin > left && r.end - r.begin <= 1)
            continue;
        out.emplace_back(r.begin, r.end);
        ++n;
    }
    return n;
}

// Appends the filtered ranges to xray and the same ranges with corrected left edges to shifted, in
// matching order. The right edges are the same in both.
int ImgExpInfo::Z4_resolveXrayRanges(const Image& img, int colN, int ccdH, int ccdWidth,
                                     const VectorIntPair& nonCalseq, VectorIntPair& xray, VectorIntPair& shifted)
{
    const int w = img.w();
    colN = receivedCols(w, colN);
    const int left = w - colN;
    const std::vector<int> on = columnFlags(img, colN, ccdH, STATUS_XRAY, true);
    ExposureRangeVector ranges;
    xraybit::resolveValueRanges(on, 1, ranges, left, 0);
    // The runs are rightmost first, so back() is the one touching the left end of the data. The
    // colN test comes first because with no columns left equals w, one past the last flag.
    if (colN > 0 && on[static_cast<std::size_t>(left)] == 1)
        VLOG(LS_INFO, "Image interrupted before xray left edge found. Edges of slice[%li]: %d,%d.",
             static_cast<long>(ranges.size()) - 1, ranges.back().begin, ranges.back().end);

    xraybit::filterExposuredRanges(ranges, ccdWidth / 2, ccdWidth / 2);

    // The sensor starts to see x-rays before the x-ray bit: each left edge moves out by about a CCD
    // width, but never into the range to its left nor past the received data.
    VectorIntPair moved;
    ranges.copyto(moved);
    // Rounds to the nearest column: a ccdWidth of 64 gives 70.
    const int s = static_cast<int>(1.1 * ccdWidth + 0.5);
    for (std::size_t j = 0; j < moved.size(); ++j) {
        const int b = moved[j].first;
        int shift = std::min(s, b - left);
        // Entry j + 1 is the left neighbour. With b = 200, a shift of 70 and a neighbour ending at
        // 150, the shift becomes 49 and the edge lands on 151. Only first is changed in this loop,
        // so the neighbour's end is still the filtered one.
        if (j + 1 < moved.size() && moved[j + 1].second >= b - shift) {
            shift = b - moved[j + 1].second - 1;
            VLOG(LS_INFO, "xray ranges %d-%d did overlap, fixed shift to: %d.", static_cast<int>(j),
                 static_cast<int>(j + 1), shift);
        }
        // b can lie left of the received data, because the filter may lengthen a run that is
        // slightly too short towards the left. That makes b - left negative, and the edge then
        // stays where it is.
        if (shift < 0) {
            VLOG(LS_ERR, "Invalid left edge shift: %d of xrange: %d. shift aborted.", shift, static_cast<int>(j));
            shift = 0;
        }
        moved[j].first = b - shift;
    }

    VectorIntPair calseqs;
    // Everything outside nonCalseq counts as calibration here, including the columns not received
    // and the short gaps left out earlier. On a result of 0 or less calseqs is empty and the loop
    // below changes nothing.
    if (xraybit::invertRanges(nonCalseq, 0, w - 1, calseqs, true) <= 0)
        VLOG(LS_WARN, "No calseqs detected.");
    for (auto& m : moved)
        for (const auto& c : calseqs) {
            if (m.first < c.first || m.first > c.second)
                continue;
            // A left edge inside a calibration sequence moves to the first column after it: with a
            // sequence at 100-119, the range 110-300 becomes 120-300. If that would pass the right
            // end, the range is kept unchanged.
            const int fixed = c.second + 1;
            if (fixed < 0 || fixed > m.second) {
                VLOG(LS_ERR, "Invalid fixed xray left edge: %d. xray-range: %d-%d.", fixed, m.first, m.second);
                continue;
            }
            VLOG(LS_INFO, "Fixed xrayrange from %d-%d => %d-%d.", m.first, m.second, fixed, m.second);
            m.first = fixed;
        }

    appendPairs(ranges, xray);
    shifted.insert(shifted.end(), moved.begin(), moved.end());
    return static_cast<int>(ranges.size());
}

// Rebuilds slices from scratch. Segments found from x-ray ranges inside a slice get only edge
// here; their img is filled by Z4_setEdges.
int ImgExpInfo::Z4_init(const Image& img, bool cephImg, bool xrayOnly, int colN, int ccdH, int ccdWidth)
{
    slices.clear();
    ceph = cephImg;
    cropped = false;
    const int w = img.w();
    const int h = img.h();

    VectorIntPair nonCal, xray, shifted;
    if (Z4_resolveNonCalseqRanges(img, colN, ccdH, nonCal) == 0)
        VLOG(LS_ERR, "Could not find any non-calseq ranges!");
    Z4_resolveXrayRanges(img, colN, ccdH, ccdWidth, nonCal, xray, shifted);

    // One slice with one segment per x-ray range, whatever the calibration sequences say. Without
    // any x-ray range the code goes on to the calibration-based slices.
    if (xrayOnly && !shifted.empty()) {
        for (const auto& r : shifted) {
            SliceInfo s;
            s.rect = imgt::Rect(r.first, 0, r.second - r.first + 1, h);
            SliceSegment seg;
            seg.edge = seg.img = s.rect;
            seg.exposured = true;
            s.segments.push_back(seg);
            slices.push_back(s);
        }
        return 0;
    }

    for (std::size_t j = 0; j < nonCal.size(); ++j) {
        const auto& nc = nonCal[j];
        // An x-ray range may run past its slice into the calibration columns on the right, but not
        // into the next slice. A range that starts in one slice and ends in another fits neither
        // and is left out.
        const int limit = j == 0 ? w - 1 : nonCal[j - 1].first - 1;
        SliceInfo s;
        for (const auto& r : shifted) {
            if (r.first < nc.first || r.second > limit || r.second < r.first)
                continue;
            if (r.second > nc.second)
                VLOG(LS_WARN, "Slice[%d]: Xray begins before calseq ends, overlap is %d columns.", static_cast<int>(j),
                     r.second - nc.second);
            SliceSegment seg;
            seg.edge = imgt::Rect(r.first, 0, r.second - r.first + 1, h);
            seg.exposured = true;
            s.rect.unionWith(seg.edge);
            s.segments.push_back(seg);
        }
        // A slice without a usable x-ray range still gets one segment over its full width, so it
        // keeps its place in the list. exposured is not set for it.
        if (s.rect.empty()) {
            s.rect = imgt::Rect(nc.first, 0, nc.second - nc.first + 1, h);
            SliceSegment seg;
            seg.edge = seg.img = s.rect;
            s.segments.assign(1, seg);
            VLOG(LS_WARN,
                 "slice[%d] (calseq-range): no exposured ranges was found. Using full non-calseq x-range as segment "
                 "instead.",
                 static_cast<int>(j));
        }
        slices.push_back(s);
    }
    return 0;
}

int ImgExpInfo::Z4_resolveYcollimatingPan(const Image& img, int& yTop, int& yDown, int bin, unsigned short yMask,
                                          bool child, int prog)
{
    // The row constants below are for bin 1 and are divided by bin one by one, so integer
    // truncation applies to each of them.
    bin = checkedBin(bin);
    const int type = panProgType(prog);
    const int H = img.h();
    yTop = 0;
    yDown = H - 1;
    int h = H;
    if (child) {
        if (type == 0) {
            yTop = 435 / bin;
            h = H - 435 / bin;
        } else if (type == 1) {
            yTop = 762 / bin;
            h = H - 1035 / bin;
        } else if (type == 2) {
            yTop = 408 / bin;
            h = H - 408 / bin;
        }
        // For types 0 and 2 this is again the last row of the image, as only the top is cut. For
        // type 1 with bin 1 the rows are 762 to H - 274.
        yDown = yTop + h - 1;
        if (type == 1 || type == 2)
            return 0;
    } else if (type == 1) {
        yTop = 400 / bin;
        // The height is H - 620 / bin, starting at 400 / bin; with bin 2 the rows are 200 to H -
        // 111.
        yDown = H + 400 / bin - 620 / bin - 1;
        return 0;
    } else if (type == 2) {
        return 0;
    }

    if (type == 3) {
        int imgH = h;
        // Mask 1 cuts rows at the bottom and mask 2 at the top; other values keep the full height.
        // With h = 2000 and bin 2, mask 1 gives 0-1359 and mask 2 gives 640-1999.
        if (yMask == 1) {
            yTop = 0;
            yDown = h - 1280 / bin - 1;
            imgH = h - 1280 / bin;
        } else if (yMask == 2) {
            yTop = 1280 / bin;
            yDown = h - 1;
            imgH = h - 1280 / bin;
        }
        VLOG(LS_INFO, "Tomo y-collimation: imgH: %d, yTop: %d, yDown: %d.", imgH, yTop, yDown);
        return 0;
    }

    // Type 0: bits 0, 1 and 2 of the mask stand for the upper, middle and lower third.
    if ((yMask & 7) == 7) {
        VLOG(LS_NOTE, "yMask: %d (closed/not applied) => y-collimating skipped. prog: %d.", yMask, prog);
        return 0;
    }
    // A cut third is taken off short by h / 30, which leaves a margin beside the open part. For h
    // = 3000, t is 1000 and q is 900: mask 1 starts at 900, mask 3 at 1900, and mask 4 ends 900
    // rows above the bottom. The middle bit alone cuts nothing.
    const int t = h / 3;
    const int q = h / 3 - h / 30;
    const bool b0 = yMask & 1;
    const bool b1 = yMask & 2;
    if (b0 && b1)
        yTop += t + q;
    else if (b0)
        yTop += q;
    if (yMask & 4)
        yDown -= (b1 ? t + q : q);
    return 0;
}

// Sets the full height first, so the caller has valid rows even on a skipped step. With H = 2000,
// cephOverlap = 100, cephExpY = 200 and hExp = 1500, usable falls from 1900 to 1700 and the rows
// become 200-1799.
int ImgExpInfo::Z4_resolveYcollimatingCeph(const Image& img, int& yTop, int& yBottom, int cephOverlap, int cephExpY,
                                           int hExp, int bin)
{
    bin = checkedBin(bin);
    const int H = img.h();
    yTop = 0;
    yBottom = H - 1;
    int usable = H - cephOverlap;
    if (usable < 1) {
        VLOG(LS_ERR, "Invalid yrange: top: %d, bottom: %d, cephOverlap: %d.", 0, H - 1, cephOverlap);
        return -1;
    }
    if (cephExpY > 0) {
        if (cephExpY < usable) {
            yTop = cephExpY;
            usable -= cephExpY;
        } else {
            VLOG(LS_ERR, "Invalid cephExpY: %d => cropping from top aborted. finalImgH: %d, cephOverlap: %d.",
                 cephExpY, usable, cephOverlap);
        }
    }
    // Since hExp is below usable, which already excludes the overlap and the cut top, yBottom
    // stays above the last image row.
    if (hExp > 0 && hExp < usable)
        yBottom = yTop + hExp + cephOverlap - 1;
    VLOG(LS_TRACE, "Ceph collimation top: %d, bottom: %d. hExp: %d.", yTop, yBottom, hExp);

    if (VexilIni::getItem(ini::z4ceph::SHOWALL) || !VexilIni::getItem(ini::z4ceph::ENALBE_HEIGHT_CROP))
        return 0;
    // Converts rows to millimetres, so that the trims keep their physical size at any binning:
    // with bin 2, 3 mm is 31 rows and 5 mm is 52.
    const double pitchMm = 0.048 * bin;
    const int small = VexilIni::getItem(ini::z4ceph::ENABLE_HEIGHT_SMALL_CROP)
                          ? static_cast<int>(std::lround(3.0 / pitchMm))
                          : 0;
    const int big = static_cast<int>(std::lround(5.0 / pitchMm));
    // An edge close to the image border gets the small trim, other edges the big one. With bin 2,
    // rows 200-1799 and an overlap of 100, both edges get 52 rows and the result is 252-1747.
    yTop += std::lround(yTop * pitchMm) < 3 ? small : big;
    yBottom -= std::lround(yBottom * pitchMm) >= std::lround(cephOverlap * pitchMm) + 268 ? small : big;
    VLOG(LS_TRACE, "Ceph collimation top: %d, bottom: %d.", yTop, yBottom);
    return 0;
}

// A failed row calculation is not an error: the full height is used and the result is still 0. An
// exception that reaches the outer handler returns -100, and slices handled before it keep their
// new rows.
int ImgExpInfo::Z4_setEdges(const Image& img, int bin, unsigned short yMask, bool child, unsigned short prog,
                            int cephOverlap, int cephExpY, int hExp)
{
    try {
        bin = checkedBin(bin);
        const int H = img.h();
        int yTop = 0;
        int yDown = H - 1;
        const int rc = ceph ? Z4_resolveYcollimatingCeph(img, yTop, yDown, cephOverlap, cephExpY, hExp, bin)
                            : Z4_resolveYcollimatingPan(img, yTop, yDown, bin, yMask, child, prog);
        // Rows that leave the image (a mask or geometry the image is too small for) count as failed.
        if (rc != 0 || yTop < 0 || yDown >= H || yDown < yTop) {
            VLOG(LS_WARN, "Y-collimating resolve failed, using full img height.");
            yTop = 0;
            yDown = H - 1;
        }
        imgt::LutT<unsigned short> lut;
        lut.assignLogWithShift(0xffff, 0xffff, 20.0, 65536);
        const int m = 128 / bin;

        for (std::size_t i = 0; i < slices.size(); ++i) {
            const int si = static_cast<int>(i);
            SliceInfo& s = slices[i];
            setRows(s.rect, yTop, yDown);
            VLOG(LS_TRACE, "Slice[%d]: %s.", si, s.rect.toStr().c_str());
            for (std::size_t j = 0; j < s.segments.size(); ++j) {
                const int sj = static_cast<int>(j);
                SliceSegment& seg = s.segments[j];
                setRows(seg.edge, yTop, yDown);
                VLOG(LS_TRACE, "Slice[%d]/seg[%d]: %s.", si, sj, seg.edge.toStr().c_str());
                imgt::Rect light;
                // A failure here concerns one segment: its img keeps the earlier value, its edge
                // already has the new rows, and the loop goes on.
                try {
                    light = imgt::utils::findLightRect(img, seg.edge, 0.75, lut);
                } catch (const std::exception&) {
                    VLOG(LS_ERR, "Could not resolve exposure roi[%d].", si);
                    continue;
                }
                if (ceph) {
                    // The outer columns of a ceph segment see the collimator's penumbra.
                    if (seg.edge.w() > 2 * m) {
                        light.x(seg.edge.x() + m);
                        light.w(seg.edge.w() - 2 * m);
                    } else {
                        // Has to be read before light.w is overwritten below.
                        const bool wide = light.w() > m;
                        light.x(seg.edge.x());
                        light.w(wide ? seg.edge.w() - m : seg.edge.w());
                        VLOG(LS_NOTE, "Segment[%d]/slice[%d] img-rect had to make wider. seg.edge: %s, seg.img: %s.", sj,
                             si, seg.edge.toStr().c_str(), light.toStr().c_str());
                    }
                }
                seg.img = light;
                VLOG(LS_TRACE, "Slice[%d]/segimg[%d]: %s.", si, sj, seg.img.toStr().c_str());
            }
        }
        return 0;
    } catch (...) {
        VLOG(LS_FATAL, "Exception!");
        return -100;
    }
}

// The cast is sound because the shared search changes nothing; callers still get a const
// reference.
const SliceSegment& ImgExpInfo::getFirstValidSegment() const
{
    return const_cast<ImgExpInfo*>(this)->getFirstValidSegmentMutable();
}

// Throws if no segment is exposed; isAnyExposuredSegment tells beforehand.
SliceSegment& ImgExpInfo::getFirstValidSegmentMutable()
{
    for (SliceInfo& s : slices)
        for (SliceSegment& seg : s.segments)
            if (seg.exposured)
                return seg;
    throw VhException("Cannot find exposured segment.", __FILE__, __LINE__);
}

SliceSegment ImgExpInfo::replaceFirstValidSegment(const SliceSegment& seg)
{
    SliceSegment& first = getFirstValidSegmentMutable();
    // A copy, because first refers to the stored segment that the next line overwrites. The
    // slice's rect is not adapted to the new segment.
    const SliceSegment old = first;
    first = seg;
    return old;
}

// n counts through all slices: with slices of 2 and 3 segments, n = 3 becomes 1 in the second
// slice. Past the end the result is null.
const SliceSegment* ImgExpInfo::getSegment(int n) const
{
    if (n < 0)
        return nullptr;
    for (const SliceInfo& s : slices) {
        if (static_cast<std::size_t>(n) < s.segments.size())
            return &s.segments[static_cast<std::size_t>(n)];
        n -= static_cast<int>(s.segments.size());
    }
    return nullptr;
}

std::vector<imgt::Rect> ImgExpInfo::getSegments() const
{
    return collectSegments(slices, [](const SliceSegment& seg) { return seg.edge; });
}

std::vector<imgt::Rect> ImgExpInfo::getSegmentCenters() const
{
    return collectSegments(slices, [](const SliceSegment& seg) { return seg.img; });
}

std::vector<bool> ImgExpInfo::getSegmentsExposured() const
{
    return collectSegments(slices, [](const SliceSegment& seg) { return seg.exposured; });
}

bool ImgExpInfo::isAnyExposuredSegment() const
{
    const std::vector<bool> e = getSegmentsExposured();
    return std::find(e.begin(), e.end(), true) != e.end();
}

bool ImgExpInfo::isAnyLetter() const
{
    const std::vector<int> letters = collectSegments(slices, [](const SliceSegment& seg) { return seg.letter; });
    return std::any_of(letters.begin(), letters.end(), [](int l) { return l != 0; });
}

int ImgExpInfo::drawrects(Image& img, unsigned short value) const
{
    const imgt::Rect box = img.box();
    auto draw = [&](const imgt::Rect& r, unsigned short v) {
        // A rectangle that is not wholly inside the image is left out, not clipped.
        if (!r.empty() && box.contains(r))
            imgt::drawBox(img, r, v);
    };
    for (const SliceInfo& s : slices) {
        // Drawn before the segments, so that their frames stay visible where edges coincide.
        draw(s.rect, 10000);
        for (const SliceSegment& seg : s.segments) {
            draw(seg.edge, value);
            draw(seg.img, value);
        }
    }
    return static_cast<int>(slices.size());
}

} // namespace vexil::sensor::z4
