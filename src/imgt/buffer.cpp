/*
 * Builds, replaces, copies and fills pixel blocks behind shared handles. Constructors complete a
 * new block in a local pointer and swap it into shared_ last; the assign methods and operator=
 * build a temporary handle and swap with it. If building throws during a replacement, the handle
 * keeps its old block, and other handles on that block are unaffected either way. insert and fill
 * write into the current block instead, so every handle sharing it sees the change.
 */
#include "imgt/buffer.h"

#include <algorithm>
#include <memory>

namespace imgt {

template <typename T, typename A>
Buffer<T, A>::Buffer()
{
    // Even an empty handle gets a block, because size(), data() and attrib() dereference shared_
    // without a test.
    Ptr<Block> p(new Block(nullptr, 0, ByReference, A()));
    this->shared_.swap(p);
}

template <typename T, typename A>
Buffer<T, A>::Buffer(T* buf, std::size_t size, CopyKind kind, const A& attrib)
{
    IMGT_CHECK(buf != 0 || size == 0, std::invalid_argument, "Null buffer given with size: " << size << ".");
    IMGT_CHECK(kind == Copy || kind == ByReference || kind == Adopt, std::invalid_argument,
               "Invalid copy kind: " << static_cast<int>(kind));
    // An adopted array becomes the block's only once the block is complete, so a
    // failed construction leaves it to the caller.
    Ptr<Block> p(new Block(buf, size, kind == Adopt ? ByReference : kind, attrib));
    if (kind == Adopt && buf)
        p->owns = true;
    this->shared_.swap(p);
}

template <typename T, typename A>
Buffer<T, A>::Buffer(std::size_t size, const InitValue<T>& init, const A& attrib)
{
    struct Free {
        void operator()(T* p) const { detail::freePixels(p); }
    };
    // Holds the array until the block owns it, so a throwing block allocation cannot leak it. The
    // deleter has to be freePixels, which finds the real heap address stored just before the first
    // element; it is not called for the null pointer of size 0.
    std::unique_ptr<T, Free> arr(size ? detail::allocatePixels<T>(size) : nullptr);
    Ptr<Block> p(new Block(arr.get(), size, ByReference, attrib));
    // owns has to be read from arr before release() empties it, and aligned makes the block free
    // the array with freePixels instead of delete[].
    p->owns = arr != nullptr;
    p->aligned = true;
    arr.release();
    if (init.set)
        fillData(p->data, size, init.value);
    this->shared_.swap(p);
}

template <typename T, typename A>
Buffer<T, A>::~Buffer() = default;

template <typename T, typename A>
Buffer<T, A>& Buffer<T, A>::operator=(const Buffer& other)
{
    if (this != &other) {
        Buffer tmp(other);
        this->shared_.swap(tmp.shared_);
    }
    return *this;
}

template <typename T, typename A>
void Buffer<T, A>::assignSizeWithInit(std::size_t n, const InitValue<T>& init)
{
    Buffer tmp(n, init, A());
    this->shared_.swap(tmp.shared_);
}

template <typename T, typename A>
void Buffer<T, A>::assignSizeWithoutInit(std::size_t n)
{
    Buffer tmp(n, InitValue<T>(), A());
    this->shared_.swap(tmp.shared_);
}

template <typename T, typename A>
void Buffer<T, A>::assignData(T* buf, std::size_t n, CopyKind kind)
{
    // The old block is released with tmp, after the new one is complete, so with Copy the source
    // may lie inside this buffer's own pixels.
    Buffer tmp(buf, n, kind, A());
    this->shared_.swap(tmp.shared_);
}

template <typename T, typename A>
Buffer<T, A>& Buffer<T, A>::swap(Buffer& other)
{
    this->shared_.swap(other.shared_);
    return *this;
}

template <typename T, typename A>
Buffer<T, A> Buffer<T, A>::clone(std::size_t posStart, std::size_t length) const
{
    if (length == 0)
        return Buffer();
    const Block& b = *this->shared_.operator->();
    if (posStart == npos)
        posStart = 0;
    // npos means the whole size, not the rest behind posStart, so it passes the check below only
    // with position 0.
    if (length == npos)
        length = b.size;
    // Subtraction, so that a huge position cannot wrap the sum past the check.
    IMGT_CHECK_AS(length <= b.size && posStart <= b.size - length, "posStart + length <= shared_->size",
                  std::out_of_range,
                  "Invalid startpos: " << posStart << " or length: " << length << " for size: " << b.size);
    Buffer out(length, InitValue<T>(), b.attrib);
    if (length)
        detail::copyElements(out.shared_->data, b.data + posStart, length);
    return out;
}

template <typename T, typename A>
Buffer<T, A>& Buffer<T, A>::insert(std::size_t tgtPos, const Buffer<const T, A>& src, std::size_t srcPos,
                                   std::size_t copyLen)
{
    if (copyLen == 0)
        return *this;
    const std::size_t size = this->shared_->size;
    const std::size_t srcSize = src.size();
    // Both ranges are checked before any element is written, again by subtraction. With size 10
    // and copyLen 4, tgtPos may be 6 at most.
    IMGT_CHECK_AS(copyLen <= size && tgtPos <= size - copyLen, "tgtPos + copyLen <= shared_->size",
                  std::out_of_range,
                  "Invalid insert: tgt size: " << size << ", tgtPos: " << tgtPos << ", srcSize: " << srcSize);
    IMGT_CHECK_AS(copyLen <= srcSize && srcPos <= srcSize - copyLen, "srcPos + copyLen <= src.size()",
                  std::out_of_range,
                  "Invalid insert: src pos: " << srcPos << ", copyLen: " << copyLen << ", srcSize: " << srcSize);
    detail::copyElements(this->shared_->data + tgtPos, src.data() + srcPos, copyLen);
    return *this;
}

template <typename T, typename A>
Buffer<T, A>& Buffer<T, A>::fill(T v)
{
    fillData(this->shared_->data, this->shared_->size, v);
    return *this;
}

template <typename T, typename A>
void Buffer<T, A>::fillData(T* p, std::size_t n, T v)
{
    if (!p || n == 0)
        return;
    if (v == T(0)) {
        std::memset(p, 0, n * sizeof(T));
    } else if constexpr (sizeof(T) == 1) {
        unsigned char byte;
        std::memcpy(&byte, &v, 1);
        std::memset(p, byte, n);
    } else {
        std::fill_n(p, n, v);
    }
}

#define IMGT_BUFFER_INSTANTIATE(T)                                                                 \
    template class Buffer<T, ImageT2attrib<T>>;                                                    \
    template class Buffer<const T, ImageT2attrib<T>>;
// The member templates are defined in this source only, so a pixel type outside the list has no
// code to link against.
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_BUFFER_INSTANTIATE)
#undef IMGT_BUFFER_INSTANTIATE

} // namespace imgt
