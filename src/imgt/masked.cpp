/*
 * Reduces the image pixels picked out by an equally sized 8-bit mask to a minimum and maximum or a
 * maximum, and walks a mask in a fixed direction to the next unmasked pixel. The finders share
 * findMasked, which seeds the result with the first counted pixel and passes what follows it to
 * the derived class's runMaskedArea. That order matters: the area passes only widen a value that
 * is already set. The walk uses linear view positions instead of coordinate pairs.
 */
#include "imgt/masked.h"

#include <limits>
#include <stdexcept>
#include <type_traits>

#include "imgt/formatter.h"

namespace imgt {

namespace {

// Coordinates are relative to the view's origin and are not checked. Rows are dataRowLength()
// elements apart, which can exceed the view's width.
template <typename P>
const P* pixelAt(const ImageT2<P>& img, long long x, long long y)
{
    return img.origin() + static_cast<std::size_t>(y) * img.dataRowLength() + static_cast<std::size_t>(x);
}

} // namespace

// What follows the first counted pixel is split into the tail of its row and the full rows below.
// For a 10x5 region at (0, 0) with the first hit at (3, 1), these are Rect(4, 1, 6, 1) and Rect(0,
// 2, 10, 3).
template <typename T>
ImageMaskedValue<T>& ImageMaskedValue<T>::findMasked(const ImageT2<T>& img, const ImageT2<unsigned char>& mask,
                                                     unsigned char maskValue, const Rect& roi)
{
    // Cleared before anything can throw, so a reused finder does not report an earlier success.
    // The value fields are not cleared and keep their old contents when nothing counts.
    found = false;
    const Rect r = img.box().getValidLocalRoi(roi);
    if (img.view().dims() != mask.view().dims())
        IMGT_THROW(std::runtime_error, "Img: " << img << " dims does not equal mask: " << mask);
    const PointT<int> first = getFirstPixel(img, mask, maskValue, r);
    if (first.x < 0)
        return *this;
    setFirstValue(*pixelAt(img, first.x, first.y));
    const int restW = r.x() + r.w() - first.x - 1;
    if (restW > 0)
        runMaskedArea(img, mask, maskValue, Rect(first.x + 1, first.y, restW, 1));
    const int restH = r.y() + r.h() - first.y - 1;
    if (restH > 0)
        runMaskedArea(img, mask, maskValue, Rect(r.x(), first.y + 1, r.w(), restH));
    found = true;
    return *this;
}

// Only the mask is read. Row-major order lets findMasked skip everything before the hit, since
// none of it counts.
template <typename T>
PointT<int> ImageMaskedValue<T>::getFirstPixel(const ImageT2<T>&, const ImageT2<unsigned char>& mask,
                                               unsigned char maskValue, const Rect& r)
{
    for (int y = r.y(); y < r.y() + r.h(); ++y) {
        const unsigned char* m = pixelAt(mask, r.x(), y);
        for (int i = 0; i < r.w(); ++i)
            if (m[i] == maskValue)
                return PointT<int>(r.x() + i, y);
    }
    return PointT<int>(-1, -1);
}

// Needs min and max to hold a counted pixel already, and can run repeatedly because it starts from
// them and stores the merged result.
template <typename T>
void ImageMaskedMinMax<T>::runMaskedArea(const ImageT2<T>& img, const ImageT2<unsigned char>& mask,
                                         unsigned char maskValue, const Rect& area)
{
    T lo = min;
    T hi = max;
    // Pixels that do not count read as the neutral values, so the row loop is a plain min/max
    // reduction that vectorises (lo and hi are already seeded with a counted pixel).
    using L = std::numeric_limits<T>;
    // Infinity is needed for floating types: max() would be less than a counted infinity and would
    // wrongly become the minimum.
    const T noneLo = L::has_infinity ? L::infinity() : L::max();
    const T noneHi = L::has_infinity ? -L::infinity() : L::lowest();
    const int w = area.w();
    for (int y = area.y(); y < area.y() + area.h(); ++y) {
        const T* p = pixelAt(img, area.x(), y);
        const unsigned char* m = pixelAt(mask, area.x(), y);
        if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
            // Bit masks instead of selects: GCC vectorises this form.
            for (int i = 0; i < w; ++i) {
                const T pv = p[i];
                // With 16-bit pixels, a counted 500 gives keep 0xFFFF and a = b = 500; an
                // uncounted one gives keep 0, a = 65535 and b = 0, which change neither lo nor hi.
                const T keep = static_cast<T>(-static_cast<T>(m[i] == maskValue)); // all ones when counted
                const T a = static_cast<T>((pv & keep) | (noneLo & static_cast<T>(~keep)));
                const T b = static_cast<T>(pv & keep);
                lo = a < lo ? a : lo;
                hi = b > hi ? b : hi;
            }
        } else {
            for (int i = 0; i < w; ++i) {
                const T pv = p[i];
                const bool counted = m[i] == maskValue;
                const T a = counted ? pv : noneLo;
                const T b = counted ? pv : noneHi;
                lo = a < lo ? a : lo;
                hi = b > hi ? b : hi;
            }
        }
    }
    min = lo;
    max = hi;
}

// An uncounted pixel is replaced by the running maximum, so it has no effect and no neutral value
// is needed.
template <typename T>
void ImageMaskedMax<T>::runMaskedArea(const ImageT2<T>& img, const ImageT2<unsigned char>& mask,
                                      unsigned char maskValue, const Rect& area)
{
    T hi = max;
    for (int y = area.y(); y < area.y() + area.h(); ++y) {
        const T* p = pixelAt(img, area.x(), y);
        const unsigned char* m = pixelAt(mask, area.x(), y);
        for (int i = 0; i < area.w(); ++i) {
            const T w = m[i] == maskValue ? p[i] : hi;
            hi = w > hi ? w : hi;
        }
    }
    max = hi;
}

// The fresh finder's zero-initialised fields supply the result when nothing counts, so {0, 0} can
// also mean that all counted pixels are 0.
template <typename T>
MinMax<T> findMinMaxMasked(const ImageT2<T>& img, const ImageT2<unsigned char>& mask, unsigned char maskValue,
                           const Rect& roi)
{
    ImageMaskedMinMax<T> f;
    f.findMasked(img, mask, maskValue, roi);
    MinMax<T> mm{};
    mm.min = f.min;
    mm.max = f.max;
    return mm;
}

// Offsets use the view width, not the row length in memory. With width 5, DownLeft is 4: index 7,
// (2, 1), goes to 11, (1, 2).
template <typename T, typename M>
int ImageWithMask<T, M>::getMaskOffset(Direction d) const
{
    const int w = mask.w();
    switch (d) {
    case Up:
        return -w;
    case UpRight:
        return 1 - w;
    case Right:
        return 1;
    case DownRight:
        return w + 1;
    case Down:
        return w;
    case DownLeft:
        return w - 1;
    case Left:
        return -1;
    case UpLeft:
        return -w - 1;
    }
    IMGT_THROW(std::logic_error, "Missing case");
}

// Only the linear bounds 0 and n end the walk. With width 5, Right from (4, 0) continues at index
// 5, which is (0, 1).
template <typename T, typename M>
PointT<int> ImageWithMask<T, M>::getNextUnmaskedInDirectionFaster(const PointT<int>& start, Direction d) const
{
    const long long off = getMaskOffset(d);
    const long long w = mask.w();
    const long long n = w * mask.h();
    // On a one-pixel-wide mask a diagonal step has offset 0 and would never move.
    if (off == 0)
        return PointT<int>(-1, -1);
    const long long first = w * start.y + start.x + off;
    // A gap-less mask is walked by its linear index directly; the position is only
    // worked out for the pixel found.
    if (static_cast<long long>(mask.dataRowLength()) == w) {
        const M* m = mask.origin();
        for (long long i = first; i >= 0 && i < n; i += off)
            if (m[i] != maskValue)
                return PointT<int>(static_cast<int>(i % w), static_cast<int>(i / w));
        return PointT<int>(-1, -1);
    }
    // With gaps between rows the linear index no longer matches memory, so it is split into x and
    // y at each step.
    for (long long i = first; i >= 0 && i < n; i += off) {
        const long long x = i % w;
        const long long y = i / w;
        if (*pixelAt(mask, x, y) != maskValue)
            return PointT<int>(static_cast<int>(x), static_cast<int>(y));
    }
    return PointT<int>(-1, -1);
}

// The template bodies live in this file, so another pixel type needs its own instantiation here.
template class ImageMaskedValue<unsigned short>;
template class ImageMaskedMinMax<unsigned short>;
template class ImageMaskedMax<unsigned short>;
template MinMax<unsigned short> findMinMaxMasked(const ImageT2<unsigned short>&, const ImageT2<unsigned char>&,
                                                 unsigned char, const Rect&);
template class ImageWithMask<unsigned short, unsigned char>;

} // namespace imgt
