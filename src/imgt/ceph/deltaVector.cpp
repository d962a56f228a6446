// One shift per guide from the classified correlation maps: peaks give theirs
// directly, shape runs pick a candidate from their neighbours, then outliers and
// steps are dropped, repeats thinned and everything limited to what the seam takes.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "imgt/ceph/cephStitcher.h"
#include "imgt/ceph/cephUtil.h"
#include "imgt/exception.h"
#include "imgt/pointUtils.h"

namespace imgt::ceph {

using detail::mmToPixels;
using detail::roundToInt;

namespace {

// The candidate nearest to p; ties go to the smallest x, then the smallest y.
template <typename T>
PointT<int> findNearestPoint(const PointT<T>& p, const std::vector<PointT<int>>& points)
{
    const std::vector<std::size_t> idx = p.findNearestIndexes(points);
    return points[findLeftTopIndex(points, idx)];
}

bool within(const PointT<int>& a, const PointT<int>& b, int tol)
{
    return std::abs(a.x - b.x) <= tol && std::abs(a.y - b.y) <= tol;
}

} // namespace

// Runs the three stages that turn classes into shifts. It also stores pixelMm and the dY limits
// that validatePos and restrictDeltas read later, so it has to run before them.
void CephStitcher::DeltaVector::process(const GuideVector& guides, const std::vector<Classification>& classes,
                                        const CephImgDesc& desc, int step)
{
    if (step < 1)
        IMGT_RAISE("Invalid step: %d.", step);
    pixelMm = desc.pixelMm;
    maxAbsDeltaYPos = desc.maxAbsDeltaYPos;
    maxAbsDeltaYNeg = desc.maxAbsDeltaYNeg;
    // Counted in guides, not pixels, because it is compared with index distances: if 20 mm come to
    // 200 pixels and step is 10, an anchor may lie up to 20 guides away.
    maxGap = mmToPixels(20, pixelMm) / step;
    // Order matters: the interpolation reads the peak shifts written by init, and
    // shapeRangesDefine needs the ranges with their estimates.
    init(guides, classes);
    std::vector<ShapeRange> ranges;
    shapeRangesInterpolate(classes, guides, ranges);
    shapeRangesDefine(classes, ranges);
}

void CephStitcher::DeltaVector::init(const GuideVector& guides, const std::vector<Classification>& classes)
{
    if (classes.size() != guides.size())
        IMGT_RAISE("vector size mismatch");
    resize(guides.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
        const Classification& c = classes[i];
        const PointDelta& mv = guides[i].move;
        DeltaPos& d = (*this)[i];
        d.kind = c.kind;
        switch (c.kind) {
        case Single:
        case Spot:
            // The map position turned into a shift.
            d.valid = true;
            d.dX = roundToInt(c.x + mv.dXmin);
            d.dY = roundToInt(c.y + mv.dYmin);
            break;
        case Shape:
            d.valid = true;
            d.dX = 0;
            d.dY = 0;
            d.points.clear();
            for (const auto& p : c.pixels)
                d.points.emplace_back(p.position.x + mv.dXmin, p.position.y + mv.dYmin);
            break;
        case Rejected:
            d.valid = false;
            break;
        default:
            IMGT_RAISE("Invalid postype.");
        }
    }
}

void CephStitcher::DeltaVector::shapeRangesInterpolate(const std::vector<Classification>& classes,
                                                       const GuideVector& guides, std::vector<ShapeRange>& ranges)
{
    if (classes.size() != guides.size())
        IMGT_RAISE("vector size mismatch");
    ranges.clear();
    const std::size_t n = classes.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (classes[i].kind != Shape)
            continue;
        ShapeRange r;
        r.first = i;
        // Leaves i on the last member of the run, so runs are maximal and the position beside one
        // is never a Shape. Shape, Shape, Rejected, Shape gives the ranges 0..1 and 3..3.
        while (i + 1 < n && classes[i + 1].kind == Shape)
            ++i;
        r.last = i;
        ranges.push_back(r);
    }

    for (ShapeRange& r : ranges) {
        // Anchors: the nearest Single or Spot on each side, Rejected positions skipped,
        // no further than maxGap; an anchor at index 0 is not used.
        for (std::size_t j = r.first; j-- > 0;) {
            const PosKind k = classes[j].kind;
            if (k == Rejected)
                continue;
            if ((k == Single || k == Spot) && j > 0 && static_cast<long long>(r.first - j) <= maxGap) {
                r.leftValid = true;
                r.leftDX = (*this)[j].dX;
                r.leftDY = (*this)[j].dY;
            }
            break;
        }
        for (std::size_t j = r.last + 1; j < n; ++j) {
            const PosKind k = classes[j].kind;
            if (k == Rejected)
                continue;
            if ((k == Single || k == Spot) && static_cast<long long>(j - r.last) <= maxGap) {
                r.rightValid = true;
                r.rightDX = (*this)[j].dX;
                r.rightDY = (*this)[j].dY;
            }
            break;
        }

        const std::size_t len = r.last - r.first + 1;
        // With no anchor on either side these zeros stay, so the run is judged around no shift at
        // all.
        r.estimates.assign(len, PointT<double>(0, 0));
        for (std::size_t e = 1; e <= len; ++e) {
            PointT<double>& est = r.estimates[e - 1];
            if (r.leftValid && r.rightValid) {
                // The run divides the way between the anchors into len + 1 equal parts, not
                // counting rejected positions in between: for left 0, right 8 and three positions
                // the estimates are 2, 4 and 6.
                const double f = static_cast<double>(e) / static_cast<double>(len + 1);
                est.x = r.leftDX + f * (r.rightDX - r.leftDX);
                est.y = r.leftDY + f * (r.rightDY - r.leftDY);
            } else if (r.leftValid) {
                est = PointT<double>(r.leftDX, r.leftDY);
            } else if (r.rightValid) {
                est = PointT<double>(r.rightDX, r.rightDY);
            }
            DeltaPos& d = (*this)[r.first + e - 1];
            d.dX = roundToInt(est.x);
            d.dY = roundToInt(est.y);
        }
    }
}

// Settles each run starting from its anchored side, so shapeDefine can lean on the position
// decided just before. With both anchors or none the walk goes from right to left.
void CephStitcher::DeltaVector::shapeRangesDefine(const std::vector<Classification>& classes,
                                                  const std::vector<ShapeRange>& ranges)
{
    for (const ShapeRange& r : ranges) {
        if (r.leftValid && !r.rightValid) {
            for (std::size_t i = r.first; i <= r.last; ++i)
                shapeDefine(i, false, classes, r.estimates[i - r.first]);
        } else {
            for (std::size_t i = r.last + 1; i-- > r.first;)
                shapeDefine(i, true, classes, r.estimates[i - r.first]);
        }
    }
}

// Replaces the estimate of one Shape position by a real candidate from points, or rejects it. The
// reference depends on how firm the neighbours are: Single before Spot, then a settled Shape, then
// the nearest valid position beyond rejected ones.
void CephStitcher::DeltaVector::shapeDefine(std::size_t i, bool fromRight, const std::vector<Classification>& classes,
                                            const PointT<double>& estimate)
{
    DeltaPos& d = at(i);
    if (d.kind != Shape)
        return;

    auto reject = [&d]() {
        d.valid = false;
        d.kind = Rejected;
    };
    if (classes.at(i).pixels.size() < 2 || d.points.empty()) {
        reject();
        return;
    }

    struct Side {
        PosKind kind = Undefined;
        PointT<int> shift;
    };
    auto sideAt = [this](long long j) {
        Side s;
        if (j >= 0 && j < static_cast<long long>(size())) {
            const DeltaPos& p = (*this)[static_cast<std::size_t>(j)];
            s.kind = p.kind;
            s.shift = PointT<int>(p.dX, p.dY);
        }
        return s;
    };
    const long long ii = static_cast<long long>(i);
    // prev is the neighbour on the side the walk comes from, other the one still ahead, which
    // therefore serves as reference only when it is a peak.
    const Side prev = sideAt(fromRight ? ii + 1 : ii - 1);
    const Side other = sideAt(fromRight ? ii - 1 : ii + 1);
    const int v = fromRight ? getRightValidFrom(i) : getLeftValidFrom(i);
    auto nearest = [&d](const auto& t) { return findNearestPoint(t, d.points); };

    bool accepted = false;
    PointT<int> q;
    if (prev.kind == Single || other.kind == Single) {
        // If both sides are Single, prev wins. Against a reference of (4,-2) the candidate (5,-3)
        // is accepted and (6,-2) refused.
        const PointT<int> ref = prev.kind == Single ? prev.shift : other.shift;
        q = nearest(ref);
        accepted = within(ref, q, 1);
    } else if (prev.kind == Spot || other.kind == Spot) {
        const PointT<int> ref = prev.kind == Spot ? prev.shift : other.shift;
        q = nearest(ref);
        accepted = within(ref, q, 2);
    } else if (v == -1) {
        // Nothing valid to lean on: only small shifts are believed.
        q = nearest(estimate);
        const int lim = mmToPixels(1.008, pixelMm);
        accepted = std::abs(q.x) <= lim && std::abs(q.y) <= lim;
        if (!accepted) {
            q = nearest(PointT<int>(0, 0));
            const int lim2 = mmToPixels(2.16, pixelMm);
            accepted = std::abs(q.x) <= lim2 && std::abs(q.y) <= lim2;
        }
    } else if (prev.kind == Shape) {
        // Aims halfway between the settled neighbour and the estimate, 5.5 for 4 and 7, but the
        // tolerance is measured from the neighbour, so the accepted shift differs from it by at
        // most 2 pixels per axis.
        const PointT<double> mid((prev.shift.x + estimate.x) / 2, (prev.shift.y + estimate.y) / 2);
        q = nearest(mid);
        accepted = within(prev.shift, q, 2);
    } else if (prev.kind == Rejected) {
        // The tolerance grows with the distance to the valid position: one rejected guide in
        // between means distance 2 and t 3, two mean distance 3 and t 5.
        const int t = 2 * std::abs(v - static_cast<int>(i)) - 1;
        q = nearest(estimate);
        const DeltaPos& pv = (*this)[static_cast<std::size_t>(v)];
        accepted = within(PointT<int>(pv.dX, pv.dY), q, t);
    }
    if (!accepted) {
        reject();
        return;
    }
    d.dX = q.x;
    d.dY = q.y;
    d.valid = true;
}

// Searches by valid alone and skips i itself. Positions thinned by removeRepeat are passed over
// too, though their kind is not Rejected.
int CephStitcher::DeltaVector::getLeftValidFrom(std::size_t i) const
{
    if (i >= size())
        return -1;
    for (std::size_t j = i; j-- > 0;)
        if ((*this)[j].valid)
            return static_cast<int>(j);
    return -1;
}

int CephStitcher::DeltaVector::getRightValidFrom(std::size_t i) const
{
    if (i >= size())
        return -1;
    for (std::size_t j = i + 1; j < size(); ++j)
        if ((*this)[j].valid)
            return static_cast<int>(j);
    return -1;
}

// A step equals exactly one neighbour, a peak lies strictly above or below both. So 5,5,7 is a
// step at the middle and 5,7,5 a peak, while 5,5,5 and the ramp 3,5,7 are neither and return true.
bool CephStitcher::DeltaVector::detectStepPeak(int a, int cur, int b, bool& peak, bool& step)
{
    peak = false;
    step = false;
    const bool eqA = cur == a;
    const bool eqB = cur == b;
    if (eqA != eqB)
        step = true;
    else if (!eqA && ((cur > a && cur > b) || (cur < a && cur < b)))
        peak = true;
    return !peak && !step;
}

bool CephStitcher::DeltaVector::validatePos(std::size_t i, bool& peak, bool& step) const
{
    peak = false;
    step = false;
    const DeltaPos& c = at(i);
    if (c.kind == Rejected || c.kind == Undefined)
        IMGT_RAISE("Invalid postype.");
    int R = getRightValidFrom(i);
    int L = getLeftValidFrom(i);
    if (R < 0 && L < 0)
        return true;
    const int ii = static_cast<int>(i);

    // A neighbour across a rejected position whose column shift changes slowly enough.
    bool near = false;
    auto slow = [&](int k) {
        // Half the change per guide, in mm: at 0.1 mm per pixel a jump of 10 over 2 guides gives
        // 0.25 and counts as slow, a jump of 30 gives 0.75 and does not.
        return std::abs((*this)[static_cast<std::size_t>(k)].dX - c.dX) * pixelMm / (2.0 * std::abs(k - ii)) < 0.5;
    };
    if (R >= 0 && (*this)[i + 1].kind == Rejected)
        near = slow(R);
    if (L >= 0 && (*this)[i - 1].kind == Rejected && slow(L))
        near = true;

    // A missing neighbour is replaced by the position itself. That side then compares as equal, so
    // an end can show a step but not a peak, and its distance of 0 keeps it out of the sum below.
    if (R < 0)
        R = ii;
    if (L < 0)
        L = ii;
    const DeltaPos& r = (*this)[static_cast<std::size_t>(R)];
    const DeltaPos& l = (*this)[static_cast<std::size_t>(L)];
    bool peakX = false, stepX = false, peakY = false, stepY = false;
    detectStepPeak(r.dX, c.dX, l.dX, peakX, stepX);
    detectStepPeak(r.dY, c.dY, l.dY, peakY, stepY);
    if (near)
        peakX = false;
    // With near set, a position without a step passes at once even if dY peaks; only steps are
    // examined further.
    if (!stepX && !stepY && (near || (!peakX && !peakY)))
        return true;
    if (near)
        peakY = false;

    // Deviation from the neighbours in units of 0.144 mm, nearer ones weighing more.
    auto counts = [&c](PosKind k) {
        // Neighbours count only if they are at least as firm as the position: a Spot does not
        // count against a Single, while a Single counts against a Spot.
        switch (c.kind) {
        case Single: return k == Single;
        case Spot: return k == Single || k == Spot;
        default: return k == Single || k == Spot || k == Shape;
        }
    };
    double devX = 0;
    double devY = 0;
    for (const int k : {R, L}) {
        const int dist = 2 * std::abs(k - ii);
        const DeltaPos& nb = (*this)[static_cast<std::size_t>(k)];
        if (dist <= 0 || !counts(nb.kind))
            continue;
        // dist is twice the index distance, so adjacent guides weigh 1, two apart 1/2 and three
        // apart 1/3. With pixelMm 0.144, a difference of 3 pixels adds 3 units when adjacent and
        // 1.5 two apart.
        const double weight = dist <= 2 ? 1.0 : 1.0 / std::abs(k - ii);
        devX += std::abs(nb.dX - c.dX) * pixelMm * weight * 6.944444444444445;
        devY += std::abs(nb.dY - c.dY) * pixelMm * weight * 6.944444444444445;
    }
    // An axis without a finding contributes nothing. The 0.001 keeps a sum that exceeds a limit
    // merely by rounding from counting as beyond it.
    devX = (peakX || stepX) ? devX - 0.001 : 0;
    devY = (peakY || stepY) ? devY - 0.001 : 0;
    const double m = std::max(devX, devY);
    if (peakX || peakY) {
        if (m > 2.0) {
            peak = true;
            return false;
        }
        return true;
    }
    if (!stepX && !stepY)
        IMGT_RAISE("Neither peak or step.");
    if (m > (c.kind == Single ? 2.0 : 4.0))
        step = true;
    return !step;
}

// Removes peaks first and steps second. A rejection gives the positions around it new neighbours,
// so each phase sweeps again until nothing is rejected, at most five times; within a sweep it
// already affects the positions still to come on the left.
void CephStitcher::DeltaVector::validate()
{
    for (int phase = 0; phase < 2; ++phase) {
        for (int sweep = 0; sweep < 5; ++sweep) {
            bool rejected = false;
            for (std::size_t i = size(); i-- > 0;) {
                DeltaPos& d = (*this)[i];
                if (d.kind != Single && d.kind != Spot && d.kind != Shape)
                    continue;
                bool peak = false;
                bool step = false;
                validatePos(i, peak, step);
                if (phase == 0 ? peak : step) {
                    d.valid = false;
                    d.kind = Rejected;
                    rejected = true;
                }
            }
            if (!rejected)
                break;
        }
    }
}

void CephStitcher::DeltaVector::removeRepeat()
{
    const std::size_t n = size();
    if (n < 3)
        return;
    // Marking first keeps the test on unchanged flags: five equal shifts lose positions 1, 2 and 3
    // and keep the ends. Clearing at once would make position 1 unusable while 2 is tested and so
    // keep 2 as well.
    std::vector<bool> marked(n, false);
    auto usable = [this](std::size_t k) { return (*this)[k].valid && (*this)[k].kind != Rejected; };
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const DeltaPos& a = (*this)[i - 1];
        const DeltaPos& b = (*this)[i];
        const DeltaPos& c = (*this)[i + 1];
        if (usable(i - 1) && usable(i) && usable(i + 1) && a.dX == b.dX && b.dX == c.dX && a.dY == b.dY &&
            b.dY == c.dY)
            marked[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (marked[i])
            (*this)[i].valid = false;
}

void CephStitcher::DeltaVector::restrictDeltas(int maxStretchUm)
{
    const int c = mmToPixels(maxStretchUm / 1000.0, pixelMm);
    // A stretch limit under one pixel is switched off, leaving dX free and dY bound by the
    // description alone. With c 12, maxAbsDeltaYPos 20 and maxAbsDeltaYNeg 8, dY ends up in -8..12
    // and dX in -12..12.
    const int limPos = c < 1 ? maxAbsDeltaYPos : std::min(c, maxAbsDeltaYPos);
    const int limNeg = c < 1 ? maxAbsDeltaYNeg : std::min(c, maxAbsDeltaYNeg);
    for (DeltaPos& d : *this) {
        if (c > 0 && std::abs(d.dX) > c)
            d.dX = d.dX > 0 ? c : -c;
        if (d.dY > limPos)
            d.dY = limPos;
        if (d.dY < -limNeg)
            d.dY = -limNeg;
    }
}

void CephStitcher::DeltaVector::getMinMaxDeltaY(int& min, int& max) const
{
    min = 0;
    max = 0;
    if (empty())
        return;
    // Starting from the first entry keeps 0 out of the range unless it occurs: 3 and 5 give 3..5.
    // Entries that are not valid take part as well.
    min = max = front().dY;
    for (const DeltaPos& d : *this) {
        min = std::min(min, d.dY);
        max = std::max(max, d.dY);
    }
}

} // namespace imgt::ceph
