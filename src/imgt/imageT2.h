#pragma once
// The toolkit's 2-D image: a rectangular view into a shared, reference-counted
// pixel block.
//
// Copying an image shares its block (one atomic increment); clone, cloneView and
// assign(other) make independent copies. The view rectangle is kept in buffer
// coordinates; every region argument is in view coordinates except that of
// resetView, and Rect::null() (by address) means the whole view.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "imgt/buffer.h"
#include "imgt/formatter.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "imgt/size.h"

namespace imgt {

class RectMutator;
template <typename T>
class ImageT2;

// Forward iterator over view pixels in row-major order.
template <typename T>
class ImageT2_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    ImageT2_iterator() = default;
    ImageT2_iterator(T* cur, T* rowLast, std::ptrdiff_t width, std::ptrdiff_t gap)
        : cur(cur), rowLast(rowLast), width(width), gap(gap)
    {
    }
    template <typename U, typename = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
    ImageT2_iterator(const ImageT2_iterator<U>& it) : cur(it.cur), rowLast(it.rowLast), width(it.width), gap(it.gap)
    {
    }

    T& operator*() const { return *cur; }
    T* operator->() const { return cur; }
    ImageT2_iterator& operator++()
    {
        if (cur++ == rowLast) {
            cur += gap;
            rowLast += gap + width;
        }
        return *this;
    }
    ImageT2_iterator operator++(int)
    {
        ImageT2_iterator old(*this);
        ++*this;
        return old;
    }
    // Iteration runs while the current pixels differ.
    template <typename U>
    bool operator==(const ImageT2_iterator<U>& o) const
    {
        return cur == o.cur;
    }
    template <typename U>
    bool operator!=(const ImageT2_iterator<U>& o) const
    {
        return cur != o.cur;
    }

    T* cur = nullptr;
    T* rowLast = nullptr;
    std::ptrdiff_t width = 0;
    std::ptrdiff_t gap = 0;
};

namespace detail {
// Value conversion for attributes: clamps to U's range (NaN to U's maximum),
// never an out-of-range cast.
template <typename U, typename T>
U clampCast(T v)
{
    if constexpr (std::is_same_v<U, T>) {
        return v;
    } else if constexpr (std::is_floating_point_v<U>) {
        if constexpr (std::is_floating_point_v<T> && sizeof(T) > sizeof(U)) {
            if (v > static_cast<T>(std::numeric_limits<U>::max()))
                return std::numeric_limits<U>::max();
            if (v < static_cast<T>(std::numeric_limits<U>::lowest()))
                return std::numeric_limits<U>::lowest();
        }
        return static_cast<U>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v) || v >= static_cast<T>(std::numeric_limits<U>::max()))
            return std::numeric_limits<U>::max();
        if (v <= static_cast<T>(std::numeric_limits<U>::lowest()))
            return std::numeric_limits<U>::lowest();
        return static_cast<U>(v);
    } else if constexpr (std::is_signed_v<T>) {
        if (v < 0) {
            if constexpr (std::is_unsigned_v<U>)
                return 0;
            else
                return static_cast<std::intmax_t>(v) < static_cast<std::intmax_t>(std::numeric_limits<U>::min())
                           ? std::numeric_limits<U>::min()
                           : static_cast<U>(v);
        }
        return static_cast<std::uintmax_t>(v) > static_cast<std::uintmax_t>(std::numeric_limits<U>::max())
                   ? std::numeric_limits<U>::max()
                   : static_cast<U>(v);
    } else {
        return static_cast<std::uintmax_t>(v) > static_cast<std::uintmax_t>(std::numeric_limits<U>::max())
                   ? std::numeric_limits<U>::max()
                   : static_cast<U>(v);
    }
}

// Address arithmetic that never offsets a null pointer.
template <typename T>
T* offsetPtr(T* base, std::ptrdiff_t n)
{
    return base ? base + n : nullptr;
}
} // namespace detail

// Read-only form of an image: same block, view and origin; pixels not writable.
// Every ImageT2<T> converts to it without copying a pixel.
template <typename T>
class ImageT2<const T> {
public:
    using Pixel = const T;
    using Attrib = ImageT2attrib<T>;
    using const_iterator = ImageT2_iterator<const T>;

    ImageT2(const ImageT2<T>& img);

    int w() const { return view_.w(); }
    int h() const { return view_.h(); }
    const Rect& view() const { return view_; }
    Rect box() const { return Rect(0, 0, view_.w(), view_.h()); }
    bool isEmpty() const { return view_.area() == 0; }
    bool isDataNull() const { return buffer_.data() == nullptr; }
    std::size_t dataRowLength() const { return buffer_.attrib().rowLength; }
    std::size_t dataCapasity() const { return buffer_.size(); }
    std::size_t dataOffset() const { return origin_ ? static_cast<std::size_t>(origin_ - buffer_.data()) : 0; }
    const Buffer<const T, Attrib>& buffer() const { return buffer_; }
    const Attrib& attrib() const { return buffer_.attrib(); }
    const T* origin() const { return origin_; }

private:
    Buffer<const T, Attrib> buffer_;
    Rect view_;
    const T* origin_;
};

template <typename T>
class ImageT2 {
public:
    using Pixel = T;
    using Attrib = ImageT2attrib<T>;
    using BufferT = Buffer<T, Attrib>;
    using iterator = ImageT2_iterator<T>;
    using const_iterator = ImageT2_iterator<const T>;

    // Empty: a block without pixels, default attributes, view (0, 0, 0, 0).
    ImageT2();
    // New owned w x h block (rowLength w), filled when init is set.
    ImageT2(unsigned long w, unsigned long h, const InitValue<T>& init = InitValue<T>());
    explicit ImageT2(const Size& size, const InitValue<T>& init = InitValue<T>());
    // Over pixels supplied as kind says. pixels holds h rows of attrib.rowLength
    // elements (w when the row length is 0; it may not be below w).
    ImageT2(T* pixels, unsigned long w, unsigned long h, CopyKind kind, const Attrib& attrib = Attrib());
    ImageT2(T* pixels, const Size& dims, CopyKind kind, const Attrib& attrib = Attrib());
    // Shares other's block; a roi (other's view coordinates) narrows the view.
    ImageT2(const ImageT2& other, const Rect& roi = Rect::null());
    // ByReference shares, Adopt shares and makes the block owning, Copy is cloneView().
    ImageT2(const ImageT2& other, CopyKind kind);
    virtual ~ImageT2();

    // Shares other's block; assigning an image to itself changes nothing.
    ImageT2& operator=(const ImageT2& other);
    // Deep: becomes other.cloneView().
    ImageT2& assign(const ImageT2& other);

    virtual void swap(ImageT2& other);
    // As swap, but both images end with this image's former pixelUm and pixelMax.
    virtual void swapPixels(ImageT2& other);
    virtual void clear();
    virtual ImageT2& unref();
    // Own copy of the whole block (all attributes), same view.
    virtual ImageT2 clone() const;
    // Compact own copy of the view (rowLength = view width), pixelUm and pixelMax kept.
    virtual ImageT2 cloneView() const;

    virtual const Rect& view() const { return view_; }
    // roi in buffer coordinates; null(): the whole buffer.
    virtual ImageT2& resetView(const Rect& roi);
    // roi in view coordinates.
    virtual ImageT2& cropView(const Rect& roi);
    virtual ImageT2& adjustView(const RectMutator& mutator);
    virtual Rect box() const { return Rect(0, 0, view_.w(), view_.h()); }
    virtual Rect rect() const { return Rect(0, 0, view_.w(), view_.h()); }

    // The region an operation works on, in view coordinates; errors name file and line.
    Rect getroi(const Rect& roi, const char* file, int line) const;

    // New owned w x h block with the overlapping part of the view, top-left aligned;
    // new pixels get init when the image grows. pixelUm and pixelMax kept.
    ImageT2& resize(int w, int h, const InitValue<T>& init);
    // Copies src's view to this view's origin, target rows newDataRowLen apart
    // (0: this row length). An image without pixels first takes src's size.
    ImageT2& insert(const ImageT2<const T>& src, unsigned long newDataRowLen);
    // Grows (zero-filled) until src fits at view position pos, then inserts it there.
    ImageT2& insertAndExpand(const ImageT2& src, const PointT<int>& pos);

    int w() const { return view_.w(); }
    int h() const { return view_.h(); }
    bool isEmpty() const { return view_.area() == 0; }
    bool isDataNull() const { return buffer_.data() == nullptr; }
    std::size_t dataRowLength() const { return buffer_.attrib().rowLength; }
    // Sets the block's row length for every image on it; views are not adjusted.
    void dataRowLength(unsigned long len);
    std::size_t dataCapasity() const { return buffer_.size(); }
    std::size_t dataOffset() const { return origin_ ? static_cast<std::size_t>(origin_ - buffer_.data()) : 0; }
    Size dataDims() const;
    bool isViewFull() const { return dataDims() == view_.dims(); }

    // Unchecked: the idx-th view pixel in row-major order; the view must not be empty.
    T* getNoncheckedDataInView(unsigned long idx)
    {
        const std::size_t w = static_cast<std::size_t>(view_.w());
        return origin_ + (idx % w) + (idx / w) * dataRowLength();
    }
    const T* getNoncheckedDataInView(unsigned long idx) const
    {
        return const_cast<ImageT2*>(this)->getNoncheckedDataInView(idx);
    }
    // Unchecked: buffer pixel p (buffer coordinates).
    T* getNoncheckedDataInFullBuffer(const PointT<int>& p) const
    {
        return detail::offsetPtr(buffer_.data(), static_cast<std::ptrdiff_t>(p.y) *
                                                         static_cast<std::ptrdiff_t>(dataRowLength()) +
                                                     p.x);
    }

    T& at(unsigned long x, unsigned long y) { return *checkedAt(x, y); }
    const T& at(unsigned long x, unsigned long y) const { return *checkedAt(x, y); }
    T& at(unsigned long idx) { return *checkedAt(idx); }
    const T& at(unsigned long idx) const { return *checkedAt(idx); }

    iterator begin() { return makeBegin<T>(); }
    iterator end() { return makeEnd<T>(); }
    const_iterator begin() const { return const_cast<ImageT2*>(this)->template makeBegin<const T>(); }
    const_iterator end() const { return const_cast<ImageT2*>(this)->template makeEnd<const T>(); }
    // Over a region of the view (view coordinates).
    iterator begin(const Rect& roi) { return ImageT2(*this).cropView(roi).begin(); }
    iterator end(const Rect& roi) { return ImageT2(*this).cropView(roi).end(); }
    // View position of an iterator.
    PointT<int> getIteratorPos(const ImageT2_iterator<const T>& it) const;

    // Whether the first or last byte of other's view lies inside this view.
    // Only those two bytes are tested: a view enclosing this one is not detected.
    template <typename U>
    bool isOverlapped(const ImageT2<U>& other) const;

    // Significant bits of pixelMax; negative, NaN or infinite maxima give the
    // pixel type's bit width.
    int pixelBitness() const;

    template <typename U>
    void copyAttributesTo(ImageT2<U>& other) const
    {
        other.attrib().pixelUm = attrib().pixelUm;
        other.attrib().pixelMax = detail::clampCast<U>(attrib().pixelMax);
    }

    std::string toStr() const;

    BufferT& buffer() { return buffer_; }
    const BufferT& buffer() const { return buffer_; }
    // The block's attributes, shared by every image on it.
    Attrib& attrib() { return buffer_.attrib(); }
    const Attrib& attrib() const { return buffer_.attrib(); }

private:
    friend class ImageT2<const T>;
    template <typename U>
    friend class ImageT2;

    void swapState(ImageT2& other) noexcept;
    T* checkedAt(unsigned long x, unsigned long y) const
    {
        IMGT_CHECK_AS(x < static_cast<unsigned long>(view_.w()) && y < static_cast<unsigned long>(view_.h()),
                      "view_.contains(x, y)", std::out_of_range,
                      "Point: " << x << ", " << y << " not within view: " << view_);
        return origin_ + y * dataRowLength() + x;
    }
    T* checkedAt(unsigned long idx) const
    {
        IMGT_CHECK_AS(idx < static_cast<unsigned long long>(view_.area()), "idx < (std::size_t)view_.area()",
                      std::out_of_range, "Index: " << idx << " not within view: " << view_);
        return origin_ + (idx % static_cast<unsigned long>(view_.w())) +
               (idx / static_cast<unsigned long>(view_.w())) * dataRowLength();
    }
    template <typename P>
    ImageT2_iterator<P> makeBegin()
    {
        if (isEmpty())
            return makeEnd<P>();
        const std::ptrdiff_t w = view_.w();
        return ImageT2_iterator<P>(origin_, origin_ + w - 1, w, static_cast<std::ptrdiff_t>(dataRowLength()) - w);
    }
    template <typename P>
    ImageT2_iterator<P> makeEnd()
    {
        T* e = detail::offsetPtr(origin_, static_cast<std::ptrdiff_t>(view_.h()) *
                                              static_cast<std::ptrdiff_t>(dataRowLength()));
        return ImageT2_iterator<P>(e, e, 0, 0);
    }

    BufferT buffer_;
    Rect view_;
    T* origin_;
};

template <typename T>
ImageT2<const T>::ImageT2(const ImageT2<T>& img) : buffer_(img.buffer_), view_(img.view_), origin_(img.origin_)
{
}

template <typename T>
template <typename U>
bool ImageT2<T>::isOverlapped(const ImageT2<U>& other) const
{
    if (isDataNull() || other.isDataNull())
        return false;
    const std::uintptr_t q = reinterpret_cast<std::uintptr_t>(other.origin_);
    std::uintptr_t e = q;
    if (!other.isEmpty())
        e += ((static_cast<std::uintptr_t>(other.h()) - 1) * other.dataRowLength() +
              static_cast<std::uintptr_t>(other.w())) *
             sizeof(U);
    const std::uintptr_t o = reinterpret_cast<std::uintptr_t>(origin_);
    const std::uintptr_t rowBytes = dataRowLength() * sizeof(T);
    auto inside = [&](std::uintptr_t a) {
        if (a < o || rowBytes == 0)
            return false;
        const std::uintptr_t d = a - o;
        return d % rowBytes < static_cast<std::uintptr_t>(w()) * sizeof(T) &&
               d / rowBytes < static_cast<std::uintptr_t>(h());
    };
    return inside(q) || inside(e - 1);
}

template <typename T>
std::ostream& operator<<(std::ostream& os, const ImageT2<T>& img);

namespace detail {
// Grows img (zero fill) so that roi, in view coordinates, lies inside its view;
// never shrinks it. A negative roi position cannot be made to fit: std::out_of_range.
template <typename T>
void ensureRoiFits(ImageT2<T>& img, const Rect& roi);
// A const image cannot grow: raises "Cannot resize const-image!" when roi does not fit.
template <typename T>
void ensureRoiFits(const ImageT2<T>& img, const Rect& roi);
} // namespace detail

#define IMGT_IMAGET2_EXTERN(T)                                                                     \
    extern template class ImageT2<T>;                                                              \
    extern template std::ostream& operator<<(std::ostream&, const ImageT2<T>&);                    \
    extern template void detail::ensureRoiFits(ImageT2<T>&, const Rect&);                          \
    extern template void detail::ensureRoiFits(const ImageT2<T>&, const Rect&);
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_IMAGET2_EXTERN)
#undef IMGT_IMAGET2_EXTERN

} // namespace imgt
