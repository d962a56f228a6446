#pragma once
// The toolkit's 2-D image: a rectangular view into a shared, reference-counted
// pixel block.
//
// Copying an image shares its block (one atomic increment); clone, cloneView and
// assign(other) make independent copies. The view rectangle is kept in buffer
// coordinates; every region argument is in view coordinates except that of
// resetView, and Rect::null() (by address) means the whole view.
#include <algorithm>
#include <climits>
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
#include "imgt/sweep.h"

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
// Walk parameters of a view: row form, or one run of w * h pixels (gap-less views only).
template <typename P>
SweepArgs<P> makeSweepArgs(P* origin, const Rect& view, std::size_t rowLength, bool continuous)
{
    const std::int64_t w = view.w();
    const std::int64_t h = view.h();
    const std::int64_t rl = static_cast<std::int64_t>(rowLength);
    SweepArgs<P> a;
    a.width = continuous ? w * h : w;
    a.gap = continuous ? 0 : rl - w;
    a.end = (w * h <= 0 || !origin) ? origin : origin + (h - 1) * rl + w;
    return a;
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
    SweepArgs<const T> getSweepArgs() const
    {
        return detail::makeSweepArgs<const T>(origin_, view_, dataRowLength(), false);
    }
    SweepArgs<const T> getSweepArgsContinuous() const
    {
        return detail::makeSweepArgs<const T>(origin_, view_, dataRowLength(), true);
    }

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
    // The assign family builds the new state in a temporary and exchanges it in, so a
    // failure leaves the image as it was and other images on the former block keep it.
    // w x h pixels at buf taken as kind says; default attributes, row length w.
    // Adopting pixels that lie in this image's own owned array is refused.
    ImageT2& assign(T* buf, int w, int h, CopyKind kind);
    // New owned w x h block with default attributes, filled when init is set.
    ImageT2& assign(int w, int h, const InitValue<T>& init);
    // Compact own copy of roi of src's view (null(): the whole view), src's pixelUm and pixelMax.
    ImageT2& assign(const ImageT2& src, const Rect& roi);
    // What the (image, CopyKind) constructor makes of src.
    ImageT2& assign(const ImageT2& src, CopyKind kind);

    // New compact image of pixel type U, every pixel saturated into U; default attributes.
    template <typename U>
    ImageT2<U> convert() const;
    // This image becomes the conversion of roi of src (null(): the whole view); src may be
    // this image.
    template <typename U>
    ImageT2& assignConvert(const ImageT2<U>& src, const Rect& roi = Rect::null());

    // Copies roi of this view to pos of tgt's view, growing tgt with zeros as needed.
    void copyTo(ImageT2& tgt, const PointT<int>& pos, const Rect& roi = Rect::null()) const;
    void copyTo(ImageT2& tgt, const Rect& roi = Rect::null()) const;
    // The same with saturating conversion. Memory shared with tgt is refused: the
    // conversion cannot be ordered safely when the element sizes differ.
    template <typename U>
    void copyTo(ImageT2<U>& tgt, const PointT<int>& pos, const Rect& roi = Rect::null()) const;

    // Set-up of a source-to-target pixel operation with this image as source: validates
    // roi into srcRoi (errors name file and line), grows tgt with zeros until the region
    // fits at pos, and returns the image to read srcRoi from: a private copy of the region
    // (srcRoi then (0, 0, w, h)) when writing the target forward would overwrite source
    // pixels not yet read, else a view sharing this image's block.
    template <typename U>
    ImageT2 prepareSinglePixelOp(const Rect& roi, ImageT2<U>& tgt, const PointT<int>& pos, Rect& srcRoi,
                                 const char* file, int line) const;

    // Fills the view (or roi of it); one block fill when the view covers the block.
    ImageT2& fill(T value);
    ImageT2& fill(T value, const Rect& roi);

    // View origin (first view pixel); null for an image without pixels.
    T* origin() { return origin_; }
    const T* origin() const { return origin_; }
    // Walk parameters of the view; the continuous form is meant for gap-less views.
    SweepArgs<T> getSweepArgs() const { return detail::makeSweepArgs<T>(origin_, view_, dataRowLength(), false); }
    SweepArgs<T> getSweepArgsContinuous() const
    {
        return detail::makeSweepArgs<T>(origin_, view_, dataRowLength(), true);
    }
    // Whether the bytes [begin, end) and this block's pixel storage have a byte in common.
    bool isDataRangeCommon(const void* begin, const void* end) const;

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

namespace detail {
// Whether region ra of a's view and region rb of b's view (view coordinates) use a
// common byte. The byte spans are compared first; regions of one block laid out alike
// are then compared as rectangles in buffer coordinates, any other layout counts as
// shared.
template <typename T, typename U>
bool regionsShareMemory(const ImageT2<T>& a, const Rect& ra, const ImageT2<U>& b, const Rect& rb)
{
    if (ra.area() <= 0 || rb.area() <= 0 || a.isDataNull() || b.isDataNull())
        return false;
    auto span = [](const auto& img, const Rect& r, std::size_t elem, std::uintptr_t& first, std::uintptr_t& end) {
        const std::uintptr_t rl = img.dataRowLength();
        first = reinterpret_cast<std::uintptr_t>(img.origin()) +
                (static_cast<std::uintptr_t>(r.y()) * rl + static_cast<std::uintptr_t>(r.x())) * elem;
        end = first + ((static_cast<std::uintptr_t>(r.h()) - 1) * rl + static_cast<std::uintptr_t>(r.w())) * elem;
    };
    std::uintptr_t a0, a1, b0, b1;
    span(a, ra, sizeof(T), a0, a1);
    span(b, rb, sizeof(U), b0, b1);
    if (!(a0 < b1 && b0 < a1))
        return false;
    if (sizeof(T) == sizeof(U) && static_cast<const void*>(a.buffer().data()) ==
                                      static_cast<const void*>(b.buffer().data()) &&
        a.dataRowLength() == b.dataRowLength()) {
        const Rect abuf(a.view().x() + ra.x(), a.view().y() + ra.y(), ra.w(), ra.h());
        const Rect bbuf(b.view().x() + rb.x(), b.view().y() + rb.y(), rb.w(), rb.h());
        return abuf.overlaps(bbuf);
    }
    return true;
}
} // namespace detail

template <typename T>
template <typename U>
ImageT2<U> ImageT2<T>::convert() const
{
    ImageT2<U> out(static_cast<unsigned long>(w()), static_cast<unsigned long>(h()));
    sweep2(out, *this, SweepCopySaturateCast<U, T>());
    return out;
}

template <typename T>
template <typename U>
ImageT2<T>& ImageT2<T>::assignConvert(const ImageT2<U>& src, const Rect& roi)
{
    ImageT2 converted = &roi == &Rect::null() ? src.template convert<T>()
                                              : ImageT2<U>(src, roi).template convert<T>();
    return *this = converted;
}

template <typename T>
template <typename U>
void ImageT2<T>::copyTo(ImageT2<U>& tgt, const PointT<int>& pos, const Rect& roi) const
{
    if (detail::regionsShareMemory(*this, box(), tgt, tgt.box()))
        IMGT_THROW(std::runtime_error, "Src and tgt datas overlap, but different types expected.");
    if (isEmpty())
        return;
    const Rect r = &roi == &Rect::null() ? box() : roi;
    const ImageT2 src(*this, r);
    // Checked before the target grows, so that a failure leaves it as it was.
    IMGT_CHECK(pos.x >= 0 && pos.y >= 0, std::out_of_range,
               "Position: " << pos << " lies before the view: " << tgt.view());
    const long long needW = static_cast<long long>(pos.x) + r.w();
    const long long needH = static_cast<long long>(pos.y) + r.h();
    IMGT_CHECK(needW <= INT_MAX && needH <= INT_MAX, std::out_of_range,
               "Position: " << pos << " too far for source: " << r.dims());
    if (tgt.w() < needW || tgt.h() < needH)
        tgt.resize(std::max(tgt.w(), static_cast<int>(needW)), std::max(tgt.h(), static_cast<int>(needH)),
                   InitValue<U>(U(0), true));
    ImageT2<U> tv(tgt);
    tv.cropView(Rect(pos.x, pos.y, r.w(), r.h()));
    sweep2(tv, src, SweepCopySaturateCast<U, T>());
}

template <typename T>
template <typename U>
ImageT2<T> ImageT2<T>::prepareSinglePixelOp(const Rect& roi, ImageT2<U>& tgt, const PointT<int>& pos,
                                            Rect& srcRoi, const char* file, int line) const
{
    const Rect r = getroi(roi, file, line);
    IMGT_CHECK(pos.x >= 0 && pos.y >= 0, std::out_of_range,
               "Position: " << pos << " lies before the view: " << tgt.view());
    const long long needW = static_cast<long long>(pos.x) + r.w();
    const long long needH = static_cast<long long>(pos.y) + r.h();
    IMGT_CHECK(needW <= INT_MAX && needH <= INT_MAX, std::out_of_range,
               "Position: " << pos << " too far for region: " << r.dims());
    const Rect tgtRect(pos.x, pos.y, r.w(), r.h());
    if (!tgt.box().contains(tgtRect)) {
        const int bw = std::max(tgt.w(), static_cast<int>(needW));
        const int bh = std::max(tgt.h(), static_cast<int>(needH));
        if (tgt.isEmpty())
            tgt.assign(bw, bh, InitValue<U>(U(0), true));
        else
            tgt.resize(bw, bh, InitValue<U>(U(0), true));
    }
    srcRoi = r;
    // A forward write runs row by row; it reaches source pixels not yet read only when
    // the target lies right of or below the source.
    if (detail::regionsShareMemory(*this, r, tgt, tgtRect)) {
        const bool sameGrid = sizeof(T) == sizeof(U) &&
                              static_cast<const void*>(buffer_.data()) == static_cast<const void*>(tgt.buffer().data()) &&
                              dataRowLength() == tgt.dataRowLength();
        const bool ahead = view_.x() + r.x() < tgt.view().x() + pos.x || view_.y() + r.y() < tgt.view().y() + pos.y;
        if (!sameGrid || ahead) {
            ImageT2 copy;
            copy.insert(ImageT2(*this, r), 0);
            srcRoi = Rect(0, 0, r.w(), r.h());
            return copy;
        }
    }
    return ImageT2(*this);
}

// Writes src's view into tgt's block as rows wTgt elements apart, the first at view
// position pos (tgt's view must cover its block).
template <typename T>
void copyToWithWidthT2(const ImageT2<T>& src, ImageT2<T>& tgt, std::uint64_t wTgt, const PointT<int>& pos);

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
    extern template void copyToWithWidthT2(const ImageT2<T>&, ImageT2<T>&, std::uint64_t,         \
                                           const PointT<int>&);                                    \
    extern template void detail::ensureRoiFits(ImageT2<T>&, const Rect&);                          \
    extern template void detail::ensureRoiFits(const ImageT2<T>&, const Rect&);
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_IMAGET2_EXTERN)
#undef IMGT_IMAGET2_EXTERN

} // namespace imgt
