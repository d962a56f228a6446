/*
 * Edits pixels in place, stepping between rows by the block's row length because a view can be
 * narrower. Templates are defined here, so a pixel type missing from the instantiations at the end
 * fails to link.
 */
#include "imgt/imageUtils.h"

#include <algorithm>
#include <stdexcept>

#include "imgt/formatter.h"

namespace imgt {

template <typename T>
void drawBox(ImageT2<T>& img, const Rect& rect, T value)
{
    if (img.isEmpty() || rect.empty())
        IMGT_THROW(std::runtime_error, "Empty input: img: " << img << ", rect: " << rect);
    if (!img.box().contains(rect))
        IMGT_THROW(std::runtime_error, "Rect: " << rect << " not contained by image: " << img);
    const std::size_t stride = img.dataRowLength();
    T* top = img.origin() + static_cast<std::size_t>(rect.y()) * stride + static_cast<std::size_t>(rect.x());
    T* bottom = top + static_cast<std::size_t>(rect.h() - 1) * stride;
    std::fill(top, top + rect.w(), value);
    std::fill(bottom, bottom + rect.w(), value);
    // For h 4 and row length 10 this visits offsets 10 and 20; for h 1 bottom equals top and it
    // never runs.
    for (T* p = top + stride; p < bottom; p += stride) {
        p[0] = value;
        p[rect.w() - 1] = value;
    }
}

template <typename T>
void mirrorVertical(ImageT2<T>& img)
{
    if (img.isEmpty())
        return;
    const unsigned long h = static_cast<unsigned long>(img.h());
    const std::ptrdiff_t w = img.w();
    // An odd middle row stays put: h 5 swaps rows 0 and 4, then 1 and 3.
    for (unsigned long i = 0; i < h / 2; ++i) {
        T* a = &img.at(0, i);
        std::swap_ranges(a, a + w, &img.at(0, h - 1 - i));
    }
}

template <typename T>
ImageT2<T>& copyViewToBufferBegin(ImageT2<T>& img)
{
    if (img.isEmpty())
        return img;
    const int w = img.w();
    const int h = img.h();
    ImageT2<T> whole(img);
    whole.resetView(Rect::null());
    // Row k lands at k * w, never past its source: with row length 10 and w 4, row 2 goes from 20
    // or later to 8.
    copyToWithWidthT2(img, whole, static_cast<std::uint64_t>(w), PointT<int>(0, 0));
    // Set after the copy, which reads source rows at the old spacing.
    img.dataRowLength(static_cast<unsigned long>(w));
    img.resetView(Rect(0, 0, w, h));
    return img;
}

#define IMGT_IMAGE_UTILS(T)                                                                        \
    template void drawBox(ImageT2<T>&, const Rect&, T);                                            \
    template void mirrorVertical(ImageT2<T>&);                                                     \
    template ImageT2<T>& copyViewToBufferBegin(ImageT2<T>&);
IMGT_IMAGE_UTILS(unsigned char)
IMGT_IMAGE_UTILS(unsigned short)
#undef IMGT_IMAGE_UTILS

} // namespace imgt
