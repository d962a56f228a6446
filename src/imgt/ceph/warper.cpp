// Warps one half so that its seam row follows the shifts: strip by strip between the
// guides' centre columns, fading to no shift towards the ends of the final part.
#include <ostream>

#include "imgt/ceph/cephStitcher.h"
#include "imgt/ceph/cephUtil.h"
#include "imgt/cv/opencv/warps.h"
#include "imgt/exception.h"

namespace imgt::ceph {

using detail::bottomOf;
using detail::rightOf;

namespace {

struct WarpSide {
    int s;         // +1: the upper half moves by the shift, -1: the lower half against it
    Rect ovl;      // the warped half's band
    Rect fin;      // the warped half's final part
    int edgeY;     // the band's seam-side row
};

// Any configuration other than WarpDn selects the upper half.
WarpSide sideOf(const CephStitcher::CephImgDesc& desc, WarpConfig cfg)
{
    if (cfg == WarpDn)
        return WarpSide{-1, desc.overlapDn, desc.finalDn, desc.overlapDn.y()};
    return WarpSide{1, desc.overlapUp, desc.finalUp, bottomOf(desc.overlapUp)};
}

} // namespace

// The order is fixed: init builds the strips, fitMappingToTgt adjusts their outer ends, and doWarp
// draws them.
void CephStitcher::Warper::process(const ImageT2<unsigned short>& src, const CephImgDesc& desc,
                                   const GuideVector& guides, const DeltaVector& deltas, ImageT2<unsigned short>& out)
{
    init(desc, guides, deltas);
    fitMappingToTgt(desc);
    doWarp(src, out);
}

// Builds the strips from right to left, each sharing its right end with the left end of the one
// before, in source and target alike. The front is therefore the rightmost strip and the back the
// leftmost, which fitMappingToTgt relies on.
void CephStitcher::Warper::init(const CephImgDesc& desc, const GuideVector& guides, const DeltaVector& deltas)
{
    if (guides.size() != deltas.size())
        IMGT_RAISE("Vector size mismatch");
    mappings.clear();
    const WarpSide w = sideOf(desc, warpConfig);
    const int s = w.s;
    const int edgeY = w.edgeY;

    // Shift of the rightmost valid guide, applied to the band's right end as well. Without a valid
    // delta it stays 0 and the strips below map the band onto itself.
    int dXr = 0;
    int dYr = 0;
    bool any = false;
    for (std::size_t j = deltas.size(); j-- > 0;)
        if (deltas[j].valid) {
            dXr = deltas[j].dX;
            dYr = deltas[j].dY;
            any = true;
            break;
        }
    if (!any)
        messages << "Warper could not find any valid delta, warping skipped." << std::endl;

    // The current left end of the chain: source x, target x and target y.
    int curSrcX = rightOf(w.ovl);
    int curTgtX = rightOf(w.ovl) + s * dXr;
    int curTgtY = edgeY + s * dYr;
    if (rightOf(w.ovl) < rightOf(w.fin)) {
        WarpMapping m;
        m.idx = static_cast<int>(deltas.size());
        m.srcL = PointT<int>(rightOf(w.ovl), edgeY);
        m.tgtL = PointT<int>(curTgtX, curTgtY);
        // Source and target coincide at the outer end, so the shift fades to nothing there.
        m.srcR = m.tgtR = PointT<int>(rightOf(w.fin), edgeY);
        mappings.push_back(m);
    }

    int sdX = 0;
    int sdY = 0;
    for (std::size_t j = deltas.size(); j-- > 0;) {
        // A guide without a valid delta adds no node; the next strip simply spans the gap.
        if (!deltas[j].valid)
            continue;
        // Set before the fold test, so after the loop these hold the leftmost valid shift even if
        // its strip was left out; the band's left end uses them.
        sdX = s * deltas[j].dX;
        sdY = s * deltas[j].dY;
        const Guide& g = guides[j];
        // Guide positions count from the band's left edge; adding its x gives source columns.
        const int gx = g.move.x + w.ovl.x() + g.templRect.w() / 2;
        // A strip that would fold the chain is left out.
        if (curSrcX - gx > 0 && curTgtX - (gx + sdX) > 0) {
            WarpMapping m;
            m.idx = static_cast<int>(j);
            m.srcL = PointT<int>(gx, edgeY);
            m.tgtL = PointT<int>(gx + sdX, edgeY + sdY);
            m.srcR = PointT<int>(curSrcX, edgeY);
            m.tgtR = PointT<int>(curTgtX, curTgtY);
            mappings.push_back(m);
            curSrcX = gx;
            curTgtX = gx + sdX;
            curTgtY = edgeY + sdY;
        }
    }

    // Closes the chain at the band's left edge and is added in every case, so init never leaves
    // mappings empty.
    WarpMapping left;
    left.idx = -1;
    left.srcL = PointT<int>(w.ovl.x(), edgeY);
    left.tgtL = PointT<int>(w.ovl.x() + sdX, edgeY + sdY);
    left.srcR = PointT<int>(curSrcX, edgeY);
    left.tgtR = PointT<int>(curTgtX, curTgtY);
    mappings.push_back(left);

    if (w.fin.x() < w.ovl.x()) {
        WarpMapping m;
        m.idx = -2;
        m.srcL = m.tgtL = PointT<int>(w.fin.x(), edgeY);
        m.srcR = PointT<int>(w.ovl.x(), edgeY);
        m.tgtR = left.tgtL;
        mappings.push_back(m);
    }
}

// Makes the chain's target ends meet the final part. With showAll they are pinned to its edges;
// otherwise they are cut at the image border and then extended if they fall short.
void CephStitcher::Warper::fitMappingToTgt(const CephImgDesc& desc)
{
    if (mappings.empty())
        return;
    const Rect fin = sideOf(desc, warpConfig).fin;
    WarpMapping& first = mappings.front();
    WarpMapping& last = mappings.back();
    if (desc.showAll) {
        if (last.tgtL.x != fin.x()) {
            messages << "showall=true: Unexpected left edge of left edge." << std::endl;
            last.tgtL.x = fin.x();
        }
        if (first.tgtR.x != rightOf(fin)) {
            messages << "showall=true: Unexpected right edge of left edge." << std::endl;
            first.tgtR.x = rightOf(fin);
        }
        return;
    }

    const int imageRight = rightOf(desc.imageRect);
    if (last.tgtL.x < 0) {
        // The source end moves by as many columns as are cut: target -5 and source 0 become target
        // 0 and source 5.
        last.srcL.x -= last.tgtL.x;
        last.tgtL.x = 0;
    }
    if (first.tgtR.x > imageRight) {
        first.srcR.x -= first.tgtR.x - imageRight;
        first.tgtR.x = imageRight;
    }

    const int L = last.tgtL.x;
    if (fin.x() < L) {
        const int gap = L - fin.x();
        // With fin.x 5 and L 12 the gap is 7. If srcL.x is 4, the source has too few columns and
        // the strip is stretched to start at source 0 and target 5. If it is 10, a new strip takes
        // source 3 to 10 to target 5 to 12.
        if (last.srcL.x < gap) {
            last.tgtL.x = fin.x();
            last.srcL.x = 0;
        } else {
            // A plain translation strip in front of the chain.
            WarpMapping m;
            m.idx = last.idx - 1;
            m.srcL = PointT<int>(last.srcL.x - gap, last.srcL.y);
            m.srcR = last.srcL;
            m.tgtL = PointT<int>(fin.x(), last.tgtL.y);
            m.tgtR = PointT<int>(L, last.tgtL.y);
            mappings.push_back(m);
        }
    }

    // Fetched anew because push_back may have moved the elements, leaving first and last dangling.
    WarpMapping& head = mappings.front();
    const int R = head.tgtR.x;
    if (R < rightOf(fin)) {
        const int gap = rightOf(fin) - R;
        if (imageRight - head.srcR.x < gap) {
            head.tgtR.x = rightOf(fin);
            head.srcR.x = imageRight;
        } else {
            WarpMapping m;
            m.idx = head.idx + 1;
            m.srcL = head.srcR;
            m.srcR = PointT<int>(head.srcR.x + gap, head.srcR.y);
            m.tgtL = PointT<int>(R, head.tgtR.y);
            m.tgtR = PointT<int>(rightOf(fin), head.tgtR.y);
            // Goes in at the front to keep the order from right to left.
            mappings.insert(mappings.begin(), m);
        }
    }
}

void CephStitcher::Warper::doWarp(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& out)
{
    out.assign(src.w(), src.h(), InitValue<unsigned short>(0, true));
    src.copyAttributesTo(out);
    // Drops the marks of an earlier run.
    marks.clear();
    const cv::ImageEdge edge = warpConfig == WarpDn ? cv::IE_BOTTOM : cv::IE_TOP;
    const int markRow = warpConfig == WarpDn ? 1110 : 980;
    for (const WarpMapping& m : mappings) {
        cv::warpEdge(src, out, edge, m.srcL, m.srcR, m.tgtL, m.tgtR);
        // Strips with a negative index, those at the left end, get no marks.
        if (m.idx >= 0) {
            const unsigned short v = static_cast<unsigned short>(m.idx);
            marks.emplace_back(v, PointT<int>(m.tgtR.x, markRow));
            // One column further right, because the next strip's right end has the same target
            // column and the two marks would coincide.
            marks.emplace_back(v, PointT<int>(m.tgtL.x + 1, markRow));
        }
    }
}

} // namespace imgt::ceph
