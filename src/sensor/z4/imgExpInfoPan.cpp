// Pan images: packing the slices against the right edge, and putting them into a given order.
#include <cstddef>

#include "core/LogFile.h"
#include "imgt/imageT2.h"
#include "sensor/z4/imgExpInfo.h"

namespace vexil::sensor::z4 {

namespace {

// The last column that still belongs to r: x = 100 with width 50 gives 149. An empty rectangle
// gives its own x.
int lastCol(const imgt::Rect& r)
{
    return r.w() < 1 ? r.x() : r.x() + r.w() - 1;
}

// Edge and light rectangle shift together, so the light rectangle keeps its place inside the edge.
void moveSegments(SliceInfo& s, int dx, int dy)
{
    for (SliceSegment& seg : s.segments) {
        seg.edge.x(seg.edge.x() + dx).y(seg.edge.y() + dy);
        seg.img.x(seg.img.x() + dx).y(seg.img.y() + dy);
    }
}

} // namespace

int ImgExpInfo::cropimgPan(Image& img)
{
    if (ceph)
        return 0;
    if (slices.empty()) {
        VLOG(LS_WARN, "cropimg() failed, no slices.");
        return -1;
    }
    if (slices[0].segments.empty()) {
        VLOG(LS_WARN, "cropimg() failed, no segs in slice[0].");
        return -1;
    }
    const int W = img.w();
    const int H = img.h();

    // Built before any slice is moved, because it needs the old places. With W = 1000 and slices
    // at 800 to 899 and 500 to 599, column 899 maps to 999, 800 to 900, 599 to 899 and 500 to 800;
    // all others stay -1.
    colMap.assign(static_cast<std::size_t>(W), -1);
    int target = W - 1;
    for (const SliceInfo& s : slices)
        for (int x = lastCol(s.rect); x >= s.rect.x(); --x, --target)
            if (x >= 0 && x < W)
                colMap[static_cast<std::size_t>(x)] = target;

    // Slices come rightmost first, so every target lies right of the slices not yet moved.
    int tx = W;
    int cleaned = 0;
    const long last = static_cast<long>(slices.size()) - 1;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        SliceInfo& s = slices[i];
        const imgt::Rect old = s.rect;
        // tx is the number of columns still free on the left. A slice that is empty, wider than
        // that or partly outside the image keeps its place and takes up no room.
        if (old.w() <= 0 || old.w() > tx || !img.box().contains(old)) {
            VLOG(LS_WARN, "Invalid roi[%d]: %s", static_cast<int>(i), old.toStr().c_str());
            continue;
        }
        tx -= old.w();
        const imgt::PointT<int> pos(tx, 0);
        // Source and target lie in the same image and overlap when the shift is smaller than the
        // slice's width, so copyTo has to cope with that. The target row is 0, which brings the
        // exposed rows to the top.
        img.copyTo(img, pos, old);
        VLOG(LS_INFO, "Moved slice%d/%li: oldroi: %s, newpos: (%s).", static_cast<int>(i), last, old.toStr().c_str(),
             pos.toStr().c_str());
        s.rect.x(tx).y(0);
        // The shift comes from old, since s.rect already holds the new place.
        moveSegments(s, tx - old.x(), -old.y());
        cleaned += tx - old.x();
    }

    rect = imgt::Rect();
    for (const SliceInfo& s : slices)
        rect.unionWith(s.rect);

    // Removes what the moved slices left behind on the left, over the full height.
    if (rect.x() > 0)
        img.fill(0, imgt::Rect(0, 0, rect.x(), H));
    VLOG(LS_TRACE, "Cleaned %d cols from left.", cleaned);
    if (rect.w() > 0 && H - rect.h() > 0)
        img.fill(0, imgt::Rect(0, rect.h(), rect.w(), H - rect.h()));
    VLOG(LS_TRACE, "Cleaned %d rows from below.", H - rect.h());

    cropped = true;
    // Only the height shrinks. The width stays W, so the targets in colMap remain valid columns of
    // the cropped image.
    img.cropView(imgt::Rect(0, 0, W, rect.h()));
    return 0;
}

int ImgExpInfo::reorderSlices(const std::vector<int>& order, const Image& src, Image& dst)
{
    const std::size_t n = slices.size();
    if (n == 1) {
        VLOG(LS_NOTE, "reorderSlices() aborted, only one slice exists.");
        return 1;
    }
    if (n == 0) {
        VLOG(LS_ERR, "reorderSlices(): slice.strPos == 0. reorder aborted..");
        return 1;
    }
    if (order.size() != n) {
        VLOG(LS_ERR, "reorderSlices(): dest.strPos and slice.strPos mismatch (%li, %li), Reorder aborted.",
             static_cast<long>(order.size()), static_cast<long>(n));
        return 1;
    }

    int total = 0;
    for (const SliceInfo& s : slices)
        total += s.rect.w();
    // Zero-filled, so rows no slice covers stay zero. dst must not be the same object as src,
    // which would lose its pixels here before they are copied.
    dst = Image(static_cast<unsigned long>(total), static_cast<unsigned long>(src.h()),
                imgt::InitValue<unsigned short>(0, true));

    // Sources are read at the slices' places in src, also when an entry repeats.
    std::vector<imgt::Rect> from;
    for (const SliceInfo& s : slices)
        from.push_back(s.rect);
    // The last free column, moving left. Widths 100 and 50 with order {1, 0} give total 150: slice
    // 1 lands at 149 - 50 + 1 = 100, then slice 0 at 99 - 100 + 1 = 0.
    int cursor = total - 1;
    imgt::Rect all;
    for (std::size_t i = 0; i < n; ++i) {
        const int si = order[i];
        if (si < 0 || static_cast<std::size_t>(si) >= n) {
            VLOG(LS_ERR, "Invalid src slice: %d for destpos[%d]. Reorder aborted.", si, static_cast<int>(i));
            return -1;
        }
        SliceInfo& s = slices[static_cast<std::size_t>(si)];
        const imgt::Rect& r = from[static_cast<std::size_t>(si)];
        const int d = cursor - r.w() + 1;
        // Happens when a repeated entry needs more room than all slices have together: widths 100
        // and 50 with order {0, 0} give 50, then -50. Slices placed before that keep their new
        // positions, while rect is not updated.
        if (d < 0) {
            VLOG(LS_ERR, "Failed to calc new dest pos (%d) of: src[%d] to dest[%d].", d, si, static_cast<int>(i));
            return -1;
        }
        if (r.w() > 0)
            src.copyTo(dst, imgt::PointT<int>(d, 0), r);
        VLOG(LS_TRACE, "reorder slices Moved orig-slice[%d] to slice-pos[%d].", si, static_cast<int>(i));
        // Only x changes although the pixels go to row 0, which fits slices that start at row 0,
        // as cropimgPan leaves them. The vector keeps its order; just the places move.
        moveSegments(s, d - s.rect.x(), 0);
        s.rect.x(d);
        all.unionWith(s.rect);
        cursor -= r.w();
    }
    rect = all;
    return 0;
}

} // namespace vexil::sensor::z4
