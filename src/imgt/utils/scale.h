#pragma once
// Subsampled copies: every skipX-th column of every skipY-th row.
#include <cstddef>
#include <stdexcept>

#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/imageT2.h"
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

} // namespace imgt::utils
