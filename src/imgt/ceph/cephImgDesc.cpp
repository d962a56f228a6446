/*
 * Derives the stitching geometry from the source image's size and the configuration, and maps a
 * region of the source to its place in the stitched result. init goes from the crop of each half
 * to the overlap bands and the final halves, and from those to the permitted vertical shifts.
 * CephBB takes its bands, seam rows and shift limits from these fields.
 */
#include "imgt/ceph/cephStitcher.h"

#include <algorithm>

#include "imgt/ceph/cephUtil.h"
#include "imgt/exception.h"

namespace imgt::ceph {

using detail::bottomOf;
using detail::rightOf;

void CephStitcher::CephImgDesc::init(const ImageT2<unsigned short>& src, const StitchConf& conf)
{
    const int S = conf.splitRow;
    const int OV = conf.overlapRows;
    const int C = conf.columnOffset;
    const int M = conf.overlapMargin;

    imageRect = Rect(0, 0, src.w(), src.h());
    pixelMm = src.attrib().pixelUm / 1000;
    columnOffset = C;
    overlapRows = OV;
    splitRow = S;
    showAll = conf.showAll;
    cropRect = conf.cropRect;
    overlapMargin = M;

    croppedUp = intersectionOf(Rect(0, 0, imageRect.w(), S), cropRect);
    if (croppedUp.area() < 1)
        IMGT_RAISE("Cropped image does not intersect with upper sensor rect.");
    croppedDn = intersectionOf(Rect(0, S, imageRect.w(), imageRect.h() - S), cropRect);
    if (croppedDn.area() < 1)
        IMGT_RAISE("Cropped image does not intersect with lower sensor rect.");
    if (!showAll) {
        // Both halves keep only the columns both of them see.
        croppedUp.w(croppedUp.w() - C);
        croppedDn.w(croppedDn.w() - C);
        croppedDn.x(croppedDn.x() + C);
    }

    // With an uncropped width of 2000, C = 10, M = 20 and showAll off, this is 2000 - 10 - 40 - 0
    // = 1950. A negative result becomes width 0, for which CephBB::process returns without
    // balancing.
    const long long band = static_cast<long long>(rightOf(croppedDn)) + 1 - C - 2LL * M - croppedUp.x();
    const int width = static_cast<int>(std::clamp<long long>(band, 0, INT_MAX));
    overlapUp = Rect(croppedUp.x() + M, S - OV, width, OV);
    overlapDn = Rect(croppedUp.x() + M + C, S, width, OV);

    // The seam lies in the middle of the band; OV rows are dropped in all.
    const int seam = S - OV / 2;
    finalUp = croppedUp;
    // With S = 1000 and OV = 40, finalUp ends at row 980 and finalDn starts at 1021.
    finalUp.h(finalUp.h() + seam - bottomOf(croppedUp));
    finalDn = croppedDn;
    const int top = seam + OV + 1;
    // The height has to change before y, since it is computed from the old top row.
    finalDn.h(finalDn.h() - (top - finalDn.y()));
    finalDn.y(top);
    finalHeight = cropRect.h() - OV;
    finalWidth = showAll ? cropRect.w() + C : cropRect.w() - C;

    if (conf.warpConfig == WarpDn) {
        // For the same numbers 1021 - 1000 - 2 = 19 rows; CephBB::process raises an error beyond
        // it.
        maxAbsDeltaYPos = finalDn.y() - overlapDn.y() - 2;
        maxAbsDeltaYNeg = overlapUp.h();
    } else {
        maxAbsDeltaYNeg = bottomOf(overlapUp) - bottomOf(finalUp) - 2;
        maxAbsDeltaYPos = overlapDn.h();
    }
    initialised = true;
}

Rect CephStitcher::getMovedRect(const Rect& roi, const StitchConf& conf, MoveOpt opt)
{
    const Rect r = intersectionOf(roi, conf.cropRect);
    if (r.area() < 1)
        IMGT_RAISE("Given roi does not intersect with croprect.");
    Rect out;
    out.x(r.x() + (conf.showAll ? conf.columnOffset : 0) - conf.cropRect.x());
    out.y(r.y() - conf.cropRect.y());
    // Height first: its error is the one reported when both turn negative.
    out.h(r.h() - conf.overlapRows);
    out.w(opt == CutOffsetWidth ? r.w() - conf.columnOffset : r.w());
    return out;
}

} // namespace imgt::ceph
