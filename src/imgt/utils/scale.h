#pragma once
// Subsampled copies: every skipX-th column of every skipY-th row.
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "imgt/exception.h"
#include "imgt/finders.h"
#include "imgt/formatter.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt::utils {
namespace detail {

inline void checkSkip(int skipX, int skipY, const char* file, int line)
{
    if (skipX < 1 || skipY < 1)
        Exception::raise("Exception", imgt::detail::formatRaiseMessage("Invalid skip: %d,%d.", skipX, skipY), file,
                         line);
}

inline int skippedCount(int n, int skip)
{
    return n > 0 ? (n - 1) / skip + 1 : 0;
}

} // namespace detail

// Pixels (roi.x + i * skipX, roi.y + j * skipY) of src to (pos.x + i, pos.y + j) of
// tgt. roi is taken as given (no whole-view sentinel); the target is never enlarged.
template <typename T>
void copyWithSkip(const ImageT2<T>& src, const Rect& roi, ImageT2<T>& tgt, const PointT<int>& pos, int skipX,
                  int skipY)
{
    detail::checkSkip(skipX, skipY, __FILE__, __LINE__);
    const int w = detail::skippedCount(roi.w(), skipX);
    const int h = detail::skippedCount(roi.h(), skipY);
    if (!src.box().contains(roi))
        IMGT_RAISE("Src [%d,%d] does not contain roi: %s.", src.w(), src.h(), roi.toStr().c_str());
    const Rect tgtRect(pos.x, pos.y, w, h);
    if (!tgt.box().contains(tgtRect))
        IMGT_RAISE("Tgt [%d,%d] does not contain roi: %s.", tgt.w(), tgt.h(), tgtRect.toStr().c_str());
    if (w == 0 || h == 0)
        return;
    // Read from a copy when the target shares pixels with the source.
    const ImageT2<T> in = src.isOverlapped(tgt) ? ImageT2<T>(src, roi).cloneView() : ImageT2<T>(src, roi);
    const std::size_t srl = in.dataRowLength();
    const std::size_t trl = tgt.dataRowLength();
    const std::size_t sx = static_cast<std::size_t>(skipX);
    const T* s = in.origin();
    T* t = tgt.origin() + static_cast<std::size_t>(pos.y) * trl + static_cast<std::size_t>(pos.x);
    for (int j = 0; j < h; ++j, s += srl * static_cast<std::size_t>(skipY), t += trl)
        for (std::size_t i = 0; i < static_cast<std::size_t>(w); ++i)
            t[i] = s[i * sx];
}

// tgt(i, j) = conv(src(i * skipX, j * skipY)) over the whole view of src, from the
// target view's top-left; the target view must hold the result (std::out_of_range).
template <typename S, typename T, typename F>
void copyWithSkip2(const ImageT2<S>& src, ImageT2<T>& tgt, int skipX, int skipY, F conv)
{
    detail::checkSkip(skipX, skipY, __FILE__, __LINE__);
    if (src.isEmpty())
        return;
    const Rect tgtRoi(0, 0, detail::skippedCount(src.w(), skipX), detail::skippedCount(src.h(), skipY));
    IMGT_CHECK_AS(tgt.box().contains(tgtRoi), "tgt.contains(tgtRoi)", std::out_of_range,
                  "Tgt: " << tgt.toStr() << " does not contain roi: " << tgtRoi);
    const ImageT2<S> in = src.isOverlapped(tgt) ? src.cloneView() : src;
    const std::size_t srl = in.dataRowLength();
    const std::size_t trl = tgt.dataRowLength();
    const std::size_t sx = static_cast<std::size_t>(skipX);
    const std::size_t w = static_cast<std::size_t>(tgtRoi.w());
    const S* s = in.origin();
    T* t = tgt.origin();
    for (int j = 0; j < tgtRoi.h(); ++j, s += srl * static_cast<std::size_t>(skipY), t += trl)
        for (std::size_t i = 0; i < w; ++i)
            t[i] = conv(s[i * sx]);
}

// Draws every skip-th pixel of every skip-th row of roi through lut (the entry's low bits as T)
// into target from position on; the drawn part is cut to what fits there, and only those target
// pixels are written. Throws std::runtime_error "Target too small. src: ..." when roi / skip
// exceeds the target, "Src roi not contained: src: ..." when roi leaves the source view, and
// std::out_of_range for a position outside the target or a table without an entry for a drawn
// value.
template <typename S, typename T>
void applyLutFromSkippedImage(const ImageT2<S>& src, const Rect& roi, int skip, const LutT<unsigned short>& lut,
                              ImageT2<T>& target, const PointT<int>& position)
{
    detail::checkSkip(skip, skip, __FILE__, __LINE__);
    if (roi.w() / skip > target.w() || roi.h() / skip > target.h())
        IMGT_THROW(std::runtime_error, "Target too small. src: " << roi << " , tgt: " << target);
    if (!src.box().contains(roi))
        IMGT_THROW(std::runtime_error, "Src roi not contained: src: " << src << ", roi: " << roi);
    IMGT_CHECK(position.x >= 0 && position.y >= 0, std::out_of_range,
               "Negative target position: " << position << ", tgt: " << target);
    Rect drawn(roi);
    const long long fitW = (static_cast<long long>(target.w()) - position.x) * skip;
    const long long fitH = (static_cast<long long>(target.h()) - position.y) * skip;
    if (drawn.w() > fitW)
        drawn.w(static_cast<int>(fitW)); // beyond the target's edge: std::out_of_range
    if (drawn.h() > fitH)
        drawn.h(static_cast<int>(fitH));
    if (drawn.area() == 0)
        return;
    const ImageT2<S> in(src, drawn);
    if (lut.size() <= static_cast<std::size_t>(std::numeric_limits<S>::max())) {
        const S top = findMax(in);
        IMGT_CHECK(static_cast<std::size_t>(top) < lut.size(), std::out_of_range,
                   "Lut of " << lut.size() << " entries has none for: " << top);
    }
    ImageT2<T> out(target, Rect(position.x, position.y, target.w() - position.x, target.h() - position.y));
    const unsigned short* t = lut.table().data();
    copyWithSkip2(in, out, skip, skip, [t](S v) { return static_cast<T>(t[v]); });
}

} // namespace imgt::utils
