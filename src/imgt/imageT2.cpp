/*
 * Holds the out-of-line half of the image class: building images over new or supplied pixels,
 * moving their views, copying pixels between them and growing them. An image is three members that
 * must agree: a reference to a shared block, a view rectangle in block coordinates and origin_,
 * the address of the view's first pixel. The view methods recompute origin_, and whole-state
 * changes build a temporary and exchange it in through swapState. cloneView, insertAndExpand and
 * copyToWithWidthT2 copy through insert, while growth goes through resize, which moves the image
 * to a new block. Since images share blocks, fill and insert also change what other images on the
 * same block show.
 */
#include "imgt/imageT2.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ostream>
#include <sstream>

#include "imgt/edgeMutator.h"
#include "imgt/exception.h"

namespace imgt {

namespace {

// Image sizes are held as int in the view rectangle. A negative int that reached
// us as unsigned long gets the rectangle's own error before anything is allocated.
std::size_t checkedArea(unsigned long w, unsigned long h)
{
    const Rect probe(0, 0, static_cast<int>(w), static_cast<int>(h));
    // The casts above can also fold a large size into a small valid one, for example 2^32 + 5 into
    // 5 where unsigned long has 64 bits, so the unsigned values are checked as well.
    IMGT_CHECK(w <= INT_MAX && h <= INT_MAX, std::invalid_argument,
               "Image dims exceed the int range: " << w << ", " << h);
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
}

// Supplied pixels are h rows of rowLength (w when 0) elements.
std::size_t checkedSuppliedCount(unsigned long w, unsigned long h, std::size_t rowLength)
{
    // Called for its checks alone; the element count comes from the row length, so 100 x 50 pixels
    // in rows of 128 give 6400 elements, the tail of the last row included.
    checkedArea(w, h);
    const std::size_t rl = rowLength ? rowLength : w;
    IMGT_CHECK(rl >= w, std::invalid_argument, "Row length: " << rl << " is below the width: " << w);
    // Dividing the limit by h tests the product without computing it, and h == 0 is let through
    // first to avoid a division by zero.
    IMGT_CHECK(h == 0 || rl <= std::numeric_limits<std::size_t>::max() / h, std::invalid_argument,
               "Row length: " << rl << " too large for height: " << h);
    return rl * h;
}

// Must treat a zero row length just as checkedSuppliedCount does, or the element count and the
// stored row length would disagree. The attributes come by value, so the caller's stay as they
// were.
template <typename A>
A withRowLength(A attrib, unsigned long w)
{
    if (attrib.rowLength == 0)
        attrib.rowLength = w;
    return attrib;
}

// Size holds int, so a larger count is capped at INT_MAX instead of turning negative in the cast.
int saturateInt(std::size_t v)
{
    return v > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// pixelMax as a number: 8-bit values as int, float widened to double.
template <typename T>
auto printable(T v)
{
    // Streams print 8-bit integer types as characters: a maximum of 65 would show as the letter A.
    if constexpr (sizeof(T) == 1)
        return static_cast<int>(v);
    else if constexpr (std::is_same_v<T, float>)
        return static_cast<double>(v);
    else
        return v;
}

// Turns a mutator, which writes itself through inserterOp, into a string that adjustView can chain
// into its error message.
std::string mutatorText(const RectMutator& m)
{
    std::ostringstream os;
    m.inserterOp(os);
    return os.str();
}

} // namespace

template <typename T>
ImageT2<T>::ImageT2() : buffer_(), view_(), origin_(nullptr)
{
}

// origin_ is read from buffer_, which works because buffer_ is declared first and so built first.
// checkedArea runs before the allocation, so bad sizes fail without one.
template <typename T>
ImageT2<T>::ImageT2(unsigned long w, unsigned long h, const InitValue<T>& init)
    : buffer_(checkedArea(w, h), init, Attrib(0, defaultPixelMax<T>(), w)),
      view_(0, 0, static_cast<int>(w), static_cast<int>(h)), origin_(buffer_.data())
{
}

template <typename T>
ImageT2<T>::ImageT2(const Size& size, const InitValue<T>& init)
    : ImageT2(static_cast<unsigned long>(size.w), static_cast<unsigned long>(size.h), init)
{
}

// The size checks run while the arguments of buffer_ are evaluated, so when they fail with Adopt
// the block has not yet taken the pixels and they remain the caller's.
template <typename T>
ImageT2<T>::ImageT2(T* pixels, unsigned long w, unsigned long h, CopyKind kind, const Attrib& attrib)
    : buffer_(pixels, checkedSuppliedCount(w, h, attrib.rowLength), kind, withRowLength(attrib, w)),
      view_(0, 0, static_cast<int>(w), static_cast<int>(h)), origin_(buffer_.data())
{
    // A null pointer is accepted only for a view without area, such as 0 x 0.
    IMGT_CHECK(pixels != 0 || view_.area() == 0, std::invalid_argument,
               "Null data given, but dims: " << w << ", " << h);
}

template <typename T>
ImageT2<T>::ImageT2(T* pixels, const Size& dims, CopyKind kind, const Attrib& attrib)
    : ImageT2(pixels, static_cast<unsigned long>(dims.w), static_cast<unsigned long>(dims.h), kind, attrib)
{
}

template <typename T>
ImageT2<T>::ImageT2(const ImageT2& other, const Rect& roi)
    : buffer_(other.buffer_), view_(other.view_), origin_(other.origin_)
{
    // Rect::null() is recognised by its address; a rectangle of equal value at another address is
    // treated as a real region and cropped to.
    if (&roi != &Rect::null())
        cropView(roi);
}

template <typename T>
ImageT2<T>::ImageT2(const ImageT2& other, CopyKind kind)
    : buffer_(other.buffer_), view_(other.view_), origin_(other.origin_)
{
    // The initialisers have already shared other's block, so ByReference has nothing left to do.
    // The owns flag sits in the shared block, so Adopt changes it for other and for the rest of
    // the images on that block too.
    switch (kind) {
    case ByReference:
        break;
    case Adopt:
        // A block without pixels never owns.
        buffer_.shared_->owns = buffer_.data() != nullptr;
        break;
    // Exchanging state with the clone leaves the shared reference in the local, which drops it at
    // the end of this case.
    case Copy: {
        ImageT2 copy(other.cloneView());
        swapState(copy);
        break;
    }
    default:
        IMGT_THROW(std::invalid_argument, "Invalid copy kind: " << static_cast<int>(kind));
    }
}

template <typename T>
ImageT2<T>::~ImageT2() = default;

// The temporary takes a reference to other's block before this image gives up its own, so
// self-assignment keeps the pixels. The former block is let go when tmp is destroyed.
template <typename T>
ImageT2<T>& ImageT2<T>::operator=(const ImageT2& other)
{
    ImageT2 tmp(other);
    swapState(tmp);
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::assign(const ImageT2& other)
{
    if (&other != this) {
        ImageT2 tmp(other.cloneView());
        swapState(tmp);
    }
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::assign(T* buf, int w, int h, CopyKind kind)
{
    if (kind == Adopt && buffer_.shared_->owns && w > 0 && h > 0) {
        // Adopting part of our own array would array-delete it twice.
        const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(buf);
        const std::uintptr_t n = static_cast<std::uintptr_t>(w) * static_cast<std::uintptr_t>(h) * sizeof(T);
        // If the end address wraps around, it is capped at the highest address, so that the
        // overlap test still gets a range with its end above its start.
        const std::uintptr_t e = b + n < b ? std::numeric_limits<std::uintptr_t>::max() : b + n;
        IMGT_CHECK_AS(!isDataRangeCommon(reinterpret_cast<const void*>(b), reinterpret_cast<const void*>(e)),
                      "!isDataRangeCommon(buf, buf + w * h)", std::runtime_error,
                      "Given data coinsides with self-owned data, cannot assign as own.");
    }
    // Negative sizes become very large unsigned values here and are rejected by the constructor's
    // checks before the state is exchanged.
    ImageT2 tmp(buf, static_cast<unsigned long>(w), static_cast<unsigned long>(h), kind);
    swapState(tmp);
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::assign(int w, int h, const InitValue<T>& init)
{
    ImageT2 tmp(static_cast<unsigned long>(w), static_cast<unsigned long>(h), init);
    swapState(tmp);
    return *this;
}

// src may be this image: region holds its own reference to the block and the copy is complete
// before the assignment replaces anything.
template <typename T>
ImageT2<T>& ImageT2<T>::assign(const ImageT2& src, const Rect& roi)
{
    const ImageT2 region(src, roi);
    const ImageT2 copy(region.ImageT2::cloneView());
    return *this = copy;
}

// With Adopt, the temporary also marks src's block as owning, since both refer to the same one.
template <typename T>
ImageT2<T>& ImageT2<T>::assign(const ImageT2& src, CopyKind kind)
{
    const ImageT2 tmp(src, kind);
    return *this = tmp;
}

template <typename T>
bool ImageT2<T>::isDataRangeCommon(const void* begin, const void* end) const
{
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(end);
    const std::uintptr_t d = reinterpret_cast<std::uintptr_t>(buffer_.data());
    // An empty or reversed range shares nothing, and neither does a block without pixels.
    if (b >= e || d == 0)
        return false;
    const std::uintptr_t de = d + dataCapasity() * sizeof(T);
    // Both ranges are half-open, so touching is not overlapping: for a block at bytes 100 to 140,
    // a range starting at 140 gives 140 > 140, which is false.
    return b <= d ? e > d : de > b;
}

template <typename T>
void ImageT2<T>::copyTo(ImageT2& tgt, const PointT<int>& pos, const Rect& roi) const
{
    // src keeps a reference to the block, so the pixels outlive a resize of tgt even when tgt is
    // this image.
    const ImageT2 src(*this, roi);
    tgt.insertAndExpand(src, pos);
}

template <typename T>
void ImageT2<T>::copyTo(ImageT2& tgt, const Rect& roi) const
{
    copyTo(tgt, PointT<int>(0, 0), roi);
}

template <typename T>
ImageT2<T>& ImageT2<T>::fill(T value)
{
    if (isEmpty())
        return *this;
    const std::int64_t w = view_.w();
    const std::int64_t h = view_.h();
    // When the view has as many pixels as the block there are no gaps, and one run from the
    // block's start covers it. A 4 x 3 view in a block of 18 takes the row path below, which
    // leaves the other 6 pixels alone.
    if (static_cast<std::size_t>(w * h) == dataCapasity()) {
        detail::fillRun(buffer_.data(), w * h, value);
        return *this;
    }
    // Rows after the first are copies of it: memcpy reaches wider stores than a fill loop.
    detail::fillRun(origin_, w, value);
    const std::int64_t rl = static_cast<std::int64_t>(dataRowLength());
    for (std::int64_t r = 1; r < h; ++r)
        std::memcpy(origin_ + r * rl, origin_, static_cast<std::size_t>(w) * sizeof(T));
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::fill(T value, const Rect& roi)
{
    // region shares this image's block, so filling it writes here; a roi that leaves the view
    // raises in the crop before any pixel changes.
    ImageT2 region(*this, roi);
    region.fill(value);
    return *this;
}

template <typename T>
void copyToWithWidthT2(const ImageT2<T>& src, ImageT2<T>& tgt, std::uint64_t wTgt, const PointT<int>& pos)
{
    const Rect tgtRect(pos.x, pos.y, src.w(), src.h());
    IMGT_CHECK_AS(tgt.box().contains(tgtRect), "tgt.contains(tgtRect)", std::out_of_range,
                  "invalid tgtRect: " << tgtRect);
    // Compared in 64 bits: a pitch beyond the int range must not wrap into a small one.
    IMGT_CHECK_AS(wTgt >= static_cast<std::uint64_t>(src.w()), "(int)wTgt >= src.w()", std::out_of_range,
                  "Invalid: " << wTgt << " < " << src.w());
    // Rows wTgt apart do not follow the target's own rows, so they could land outside a partial
    // view; hence the view has to cover the block.
    IMGT_CHECK(tgt.isViewFull(), std::logic_error, "Tgt view unsupported.");
    const std::uint64_t rl = tgt.dataRowLength();
    // The start is computed as if the block had rows of wTgt, then converted to its real row
    // length. With wTgt 10, pos (3, 2) and real rows of 20, start is 23, so the view begins at x =
    // 3, y = 1.
    const std::uint64_t start = wTgt * static_cast<std::uint64_t>(pos.y) + static_cast<std::uint64_t>(pos.x);
    IMGT_CHECK(start / rl <= static_cast<std::uint64_t>(INT_MAX), std::out_of_range,
               "invalid tgtRect: " << tgtRect);
    ImageT2<T> at(tgt, Rect(static_cast<int>(start % rl), static_cast<int>(start / rl), src.w(), src.h()));
    at.insert(src, static_cast<unsigned long>(wTgt));
}

// The three members travel together because origin_ points into the block held by buffer_.
// Assignment and clear use this non-virtual exchange rather than swap, which ImageOnPosition
// overrides to raise.
template <typename T>
void ImageT2<T>::swapState(ImageT2& other) noexcept
{
    buffer_.shared_.swap(other.buffer_.shared_);
    const Rect v(view_);
    view_ = other.view_;
    other.view_ = v;
    std::swap(origin_, other.origin_);
}

template <typename T>
void ImageT2<T>::swap(ImageT2& other)
{
    swapState(other);
}

template <typename T>
void ImageT2<T>::swapPixels(ImageT2& other)
{
    if (&other == this)
        return;
    // Attributes belong to the block, so after the exchange other already has the former values
    // with the block it received. Only the block taken over needs them written, and other images
    // on that block see the change.
    const double um = attrib().pixelUm;
    const T max = attrib().pixelMax;
    swapState(other);
    attrib().pixelUm = um;
    attrib().pixelMax = max;
}

template <typename T>
void ImageT2<T>::clear()
{
    ImageT2 empty;
    swapState(empty);
}

template <typename T>
ImageT2<T>& ImageT2<T>::unref()
{
    return *this;
}

template <typename T>
ImageT2<T> ImageT2<T>::clone() const
{
    ImageT2 out;
    // The whole block is copied, pixels outside the view included, so the view stays valid as it
    // is and origin_ needs only the same offset from the new start.
    out.buffer_ = buffer_.clone(BufferT::npos, BufferT::npos);
    out.view_ = view_;
    out.origin_ = detail::offsetPtr(out.buffer_.data(), static_cast<std::ptrdiff_t>(dataOffset()));
    return out;
}

template <typename T>
ImageT2<T> ImageT2<T>::cloneView() const
{
    ImageT2 out;
    // Set before the insert: out has no pixels yet, so insert calls resize, which carries these
    // two values over to the new block.
    out.attrib().pixelUm = attrib().pixelUm;
    out.attrib().pixelMax = attrib().pixelMax;
    if (!isDataNull())
        out.insert(*this, 0);
    return out;
}

template <typename T>
ImageT2<T>& ImageT2<T>::resetView(const Rect& roi)
{
    const Size d = dataDims();
    const Rect maxView(0, 0, d.w, d.h);
    // A block without pixels accepts only a default Rect. An empty roi must still start on an
    // existing pixel, so x = 10 is refused in a block 10 wide. A roi with area must fit entirely.
    if (&roi != &Rect::null()) {
        if (maxView.area() <= 0) {
            IMGT_CHECK(roi == Rect(), std::out_of_range, "Roi: " << roi << " is not within: " << maxView);
        } else if (roi.area() <= 0) {
            IMGT_CHECK_AS(roi.x() >= 0 && roi.x() < d.w && roi.y() >= 0 && roi.y() < d.h,
                          "maxView.contains(roi.pos())", std::out_of_range,
                          "Roi: " << roi << " is not within: " << maxView);
        } else {
            IMGT_CHECK(maxView.contains(roi), std::out_of_range, "Roi: " << roi << " does not fit to: " << maxView);
        }
    }
    const Rect& v = &roi == &Rect::null() ? maxView : roi;
    view_.assign(v.x(), v.y(), v.w(), v.h());
    origin_ = getNoncheckedDataInFullBuffer(view_.pos());
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::cropView(const Rect& roi)
{
    RectType kind;
    const Rect commonRoi = intersectionGenericOf(Rect(0, 0, view_.w(), view_.h()), roi, kind);
    // The region fits when clipping it to the view leaves it unchanged. A crop can therefore only
    // keep or narrow the view, while resetView and adjustView can widen it within the block.
    IMGT_CHECK(commonRoi == roi, std::out_of_range,
               "Roi: " << roi << " is not contained by the view: " << view_);
    // roi is relative to the view: with the view at (10, 20), a roi at (5, 5) of 10 x 10 gives the
    // view (15, 25, 10, 10).
    view_.assign(view_.x() + roi.x(), view_.y() + roi.y(), roi.w(), roi.h());
    origin_ = getNoncheckedDataInFullBuffer(view_.pos());
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::adjustView(const RectMutator& mutator)
{
    IMGT_CHECK(mutator.isValidToMutate(view_), std::out_of_range,
               "View: " << view_ << "cannot be adjusted by: " << mutatorText(mutator));
    // The mutator works on block coordinates and the result is tested against the whole block, so
    // the view may grow past its present edges. Nothing is stored until both checks pass.
    const Rect adjustedView = mutator.makeMutated(view_);
    const Size d = dataDims();
    const Rect maxView(0, 0, d.w, d.h);
    IMGT_CHECK(maxView.contains(adjustedView), std::out_of_range,
               "Adjusted view: " << adjustedView << " does not fit to: " << maxView);
    view_.assign(adjustedView.x(), adjustedView.y(), adjustedView.w(), adjustedView.h());
    origin_ = getNoncheckedDataInFullBuffer(view_.pos());
    return *this;
}

template <typename T>
Rect ImageT2<T>::getroi(const Rect& roi, const char* file, int line) const
{
    // A null roi means the whole view and fails on an empty image. An empty roi given explicitly
    // is an error too, so a caller that gets a region back has at least one pixel to work on.
    if (&roi == &Rect::null()) {
        IMGT_CHECK(!isEmpty(), std::runtime_error, "Roi is null but self area is 0.");
        return box();
    }
    if (roi.area() > 0) {
        if (box().contains(roi))
            return roi;
        if (view_.area() > 0)
            detail::throwFormatted<std::runtime_error>(Formatter(file, line) << "Roi " << roi
                                                                             << " not contained by image: " << *this);
        detail::throwFormatted<std::runtime_error>(Formatter(file, line) << "Image is empty.");
    }
    detail::throwFormatted<std::runtime_error>(Formatter(file, line) << "Empty roi.");
}

template <typename T>
ImageT2<T>& ImageT2<T>::resize(int w, int h, const InitValue<T>& init)
{
    // Both sizes zero is allowed and gives an empty image; one zero alone, such as 5 x 0, is
    // refused.
    if (w < 0 || h < 0 || ((w == 0) != (h == 0)))
        IMGT_THROW(std::invalid_argument, "Resize with invalid dimensions: " << Size{w, h});
    const std::size_t nw = static_cast<std::size_t>(w);
    const std::size_t n = nw * static_cast<std::size_t>(h);
    // The result is built in a separate block, so images sharing the former one keep their pixels,
    // and a failure before the swap leaves this image unchanged.
    BufferT nb(n, InitValue<T>(), Attrib(attrib().pixelUm, attrib().pixelMax, nw));

    std::size_t cols = 0;
    std::size_t rows = 0;
    if (!isDataNull() && !isEmpty() && n > 0) {
        const std::size_t rl = dataRowLength();
        const std::size_t vw = static_cast<std::size_t>(view_.w());
        const std::size_t vh = static_cast<std::size_t>(view_.h());
        cols = std::min(vw, nw);
        rows = std::min(vh, static_cast<std::size_t>(h));
        // When the old rows have no gaps and the width stays the same, the kept rows form one run
        // and are copied at once.
        if (vw == rl && nw == vw) {
            nb.insert(0, buffer_, dataOffset(), rows * nw);
        } else {
            for (std::size_t r = 0; r < rows; ++r)
                nb.insert(r * nw, buffer_, dataOffset() + r * rl, cols);
        }
    }
    // Only pixels that no copy reached get the fill value.
    if (init.set && (static_cast<int>(cols) < w || static_cast<int>(rows) < h) &&
        (w > view_.w() || h > view_.h())) {
        T* p = nb.data();
        if (cols < nw)
            for (std::size_t r = 0; r < rows; ++r)
                BufferT::fillData(p + r * nw + cols, nw - cols, init.value);
        BufferT::fillData(p + rows * nw, n - rows * nw, init.value);
    }

    buffer_.swap(nb);
    view_.assign(0, 0, w, h);
    origin_ = buffer_.data();
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::insert(const ImageT2<const T>& src, unsigned long newDataRowLen)
{
    IMGT_CHECK(!src.isDataNull(), std::invalid_argument, "src must not be null");
    // A row distance between src's width and this row length means that target rows neither
    // overlap each other nor reach past the span of the view's own rows.
    IMGT_CHECK_AS(newDataRowLen <= dataRowLength(), "newDataRowLen >= 0 && newDataRowLen <= dataRowLength()",
                  std::invalid_argument, "invalid value: " << newDataRowLen);
    IMGT_CHECK_AS(newDataRowLen == 0 || newDataRowLen >= static_cast<unsigned long>(src.w()),
                  "newDataRowLen == 0 || (int)newDataRowLen >= src.w()", std::invalid_argument,
                  "value: " << newDataRowLen << " < " << src.w());
    // Only an image without pixels takes src's size; one whose view is too small is refused, since
    // growing is the job of insertAndExpand.
    if (isDataNull() && src.view().area() > 0) {
        resize(src.w(), src.h(), InitValue<T>());
    } else if (src.w() > view_.w() || src.h() > view_.h()) {
        IMGT_THROW(std::invalid_argument, "Target " << view_.dims() << " too small for: " << src.view().dims());
    }

    const std::size_t sw = static_cast<std::size_t>(src.w());
    const std::size_t sh = static_cast<std::size_t>(src.h());
    if (sw == 0 || sh == 0)
        return *this;
    const std::size_t rl = dataRowLength();
    const std::size_t srl = src.dataRowLength();
    const std::size_t tgtOff = dataOffset();
    const std::size_t srcOff = src.dataOffset();

    // One block copy is possible only if neither side has gaps between rows and no other row
    // distance was asked for.
    if (static_cast<std::size_t>(view_.w()) == sw && sw == rl && sw == srl && newDataRowLen == 0) {
        buffer_.insert(tgtOff, src.buffer(), srcOff, sw * sh);
        return *this;
    }

    const std::size_t stride = newDataRowLen ? newDataRowLen : rl;
    // Byte spans of both row sets decide whether, and in which order, rows may be copied.
    const std::uintptr_t t0 = reinterpret_cast<std::uintptr_t>(origin_);
    // The span ends after the last row's pixels, not after its gap. Gaps between rows do count, so
    // regions side by side in one block are taken as overlapping, which costs only a choice of
    // order.
    const std::uintptr_t t1 = t0 + ((sh - 1) * stride + sw) * sizeof(T);
    const std::uintptr_t s0 = reinterpret_cast<std::uintptr_t>(src.origin());
    const std::uintptr_t s1 = s0 + ((sh - 1) * srl + sw) * sizeof(T);
    const bool overlap = t0 < s1 && s0 < t1;

    // The source is gathered row by row into a compact block first, so every source pixel is read
    // before the first target pixel is written.
    if (overlap && stride != srl) {
        // Different row layouts over the same memory: no row order is safe.
        BufferT staged(sw * sh, InitValue<T>(), Attrib());
        for (std::size_t r = 0; r < sh; ++r)
            staged.insert(r * sw, src.buffer(), srcOff + r * srl, sw);
        for (std::size_t r = 0; r < sh; ++r)
            buffer_.insert(tgtOff + r * stride, staged, r * sw, sw);
    } else if (overlap && t0 > s0) {
        // Target below the source: the source rows it covers are read first.
        for (std::size_t r = sh; r-- > 0;)
            buffer_.insert(tgtOff + r * stride, src.buffer(), srcOff + r * srl, sw);
    } else {
        for (std::size_t r = 0; r < sh; ++r)
            buffer_.insert(tgtOff + r * stride, src.buffer(), srcOff + r * srl, sw);
    }
    return *this;
}

template <typename T>
ImageT2<T>& ImageT2<T>::insertAndExpand(const ImageT2& src, const PointT<int>& pos)
{
    // Checked before growing, so that a failure leaves the image as it was.
    IMGT_CHECK(!src.isDataNull(), std::invalid_argument, "src must not be null");
    IMGT_CHECK(pos.x >= 0 && pos.y >= 0, std::out_of_range, "Position: " << pos << " lies before the view: " << view_);
    // Added in 64 bits, since the position plus the size can exceed int.
    const long long needW = static_cast<long long>(pos.x) + src.w();
    const long long needH = static_cast<long long>(pos.y) + src.h();
    IMGT_CHECK(needW <= INT_MAX && needH <= INT_MAX, std::out_of_range,
               "Position: " << pos << " too far for source: " << src.view().dims());
    // A 3 x 2 source at (2, 2) in a 4 x 3 view needs 5 x 4. Growing moves this image to a new
    // block, so images that shared the old one do not see the insert; when the source already
    // fits, they do.
    if (view_.w() < needW || view_.h() < needH)
        resize(std::max(view_.w(), static_cast<int>(needW)), std::max(view_.h(), static_cast<int>(needH)),
               InitValue<T>(T(0), true));
    // tgt shares the block, so writing through it changes this image while this image's own view
    // stays uncropped.
    ImageT2 tgt(*this);
    if (pos.x != 0 || pos.y != 0)
        tgt.cropView(Rect(pos.x, pos.y, view_.w() - pos.x, view_.h() - pos.y));
    tgt.insert(src, 0);
    return *this;
}

template <typename T>
void ImageT2<T>::dataRowLength(unsigned long len)
{
    IMGT_CHECK(len <= dataCapasity() && len > 0, std::invalid_argument,
               "Requested buffer row lenght zero/exceeds capasity: " << dataCapasity());
    // Only the attribute changes: view_ and origin_ still reflect the former length until a view
    // method such as resetView recomputes them, while dataDims follows at once.
    attrib().rowLength = len;
}

template <typename T>
Size ImageT2<T>::dataDims() const
{
    const std::size_t rl = dataRowLength();
    if (rl == 0)
        return Size{0, 0};
    // Elements that do not fill a whole row are not counted: 22 elements in rows of 5 give 5 x 4.
    return Size{saturateInt(rl), saturateInt(dataCapasity() / rl)};
}

template <typename T>
PointT<int> ImageT2<T>::getIteratorPos(const ImageT2_iterator<const T>& it) const
{
    const std::ptrdiff_t rl = static_cast<std::ptrdiff_t>(dataRowLength());
    if (rl == 0 || !origin_ || !it.cur)
        return PointT<int>(0, 0);
    // The distance from the view's origin splits into rows of the block: 23 elements with a row
    // length of 10 is (3, 2). The end iterator gives (0, h).
    const std::ptrdiff_t n = it.cur - origin_;
    return PointT<int>(static_cast<int>(n % rl), static_cast<int>(n / rl));
}

template <typename T>
int ImageT2<T>::pixelBitness() const
{
    const T m = attrib().pixelMax;
    constexpr int typeBits = static_cast<int>(sizeof(T) * CHAR_BIT);
    if (m == T(0))
        return 1;
    if constexpr (std::is_floating_point_v<T>) {
        // The negated comparison catches NaN as well as negative maxima.
        if (!(m > 0) || std::isinf(m))
            return typeBits;
        // Fractions return early because their exponent is negative: 0.25 would give -2 + 1 = -1.
        if (m < 1)
            return 1;
        // The binary exponent plus one is the bit count of the integer part: 255 gives 7 + 1 = 8
        // and 256 gives 9, as the integer branch does.
        return std::ilogb(m) + 1;
    } else {
        if constexpr (std::is_signed_v<T>) {
            if (m < 0)
                return typeBits;
        }
        // Shifted as unsigned until nothing is left: 4095 takes 12 steps.
        auto u = static_cast<std::make_unsigned_t<T>>(m);
        int bits = 0;
        for (; u != 0; u >>= 1)
            ++bits;
        return bits;
    }
}

template <typename T>
std::string ImageT2<T>::toStr() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

template <typename T>
std::ostream& operator<<(std::ostream& os, const ImageT2<T>& img)
{
    return os << "DataDims: " << img.dataDims() << ", view: " << img.view()
              << ", pixelUm: " << img.attrib().pixelUm << ", pixelMax: " << printable(img.attrib().pixelMax);
}

namespace detail {

// An empty image counts as not fitting whatever the roi, so the const overload raises for it.
template <typename T>
static bool roiFits(const ImageT2<T>& img, const Rect& roi)
{
    return !img.isEmpty() && img.box().contains(roi);
}

template <typename T>
void ensureRoiFits(ImageT2<T>& img, const Rect& roi)
{
    if (roiFits(img, roi))
        return;
    IMGT_CHECK(roi.x() >= 0 && roi.y() >= 0, std::out_of_range,
               "Roi: " << roi << " cannot fit, it lies before the view: " << img.view());
    // The view's own size is the lower bound, so it does not shrink: a 4 x 3 image with roi (3, 1,
    // 4, 1) becomes 7 x 3.
    const long long needW = std::max<long long>(img.w(), static_cast<long long>(roi.x()) + roi.w());
    const long long needH = std::max<long long>(img.h(), static_cast<long long>(roi.y()) + roi.h());
    IMGT_CHECK(needW <= INT_MAX && needH <= INT_MAX, std::out_of_range, "Roi: " << roi << " too large.");
    img.resize(static_cast<int>(needW), static_cast<int>(needH), InitValue<T>(T(0), true));
}

// Overload resolution picks this one for a const image, so the lack of room shows up at run time
// and not as a compile error.
template <typename T>
void ensureRoiFits(const ImageT2<T>& img, const Rect& roi)
{
    if (!roiFits(img, roi))
        IMGT_RAISE("Cannot resize const-image!");
}

} // namespace detail

// The member bodies live in this source file and the header declares these instantiations extern,
// so a pixel type absent from IMGT_FOR_EACH_PIXEL_TYPE would compile but fail to link. A new free
// template defined here needs a line in this macro and one in the header's.
#define IMGT_IMAGET2_INSTANTIATE(T)                                                                \
    template class ImageT2<T>;                                                                     \
    template std::ostream& operator<<(std::ostream&, const ImageT2<T>&);                           \
    template void copyToWithWidthT2(const ImageT2<T>&, ImageT2<T>&, std::uint64_t, const PointT<int>&); \
    template void detail::ensureRoiFits(ImageT2<T>&, const Rect&);                                 \
    template void detail::ensureRoiFits(const ImageT2<T>&, const Rect&);
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_IMAGET2_INSTANTIATE)
#undef IMGT_IMAGET2_INSTANTIATE

} // namespace imgt
