#pragma once
// Shared, reference-counted pixel block of the toolkit's images.
//
// A Buffer is a handle on one block {data, size, owns, attrib}; copying a handle
// shares the block (one atomic increment). The block array-deletes its data at
// its last release when it owns it. Buffer<const T, A> is the read-only form:
// every Buffer<T, A> is one, so it is handed over as a source without copying.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "imgt/ptr.h"

// The ten pixel types of the toolkit, for explicit instantiations.
#define IMGT_FOR_EACH_PIXEL_TYPE(M)                                                                \
    M(unsigned char)                                                                               \
    M(unsigned short)                                                                              \
    M(unsigned int)                                                                                \
    M(unsigned long long)                                                                          \
    M(signed char)                                                                                 \
    M(short)                                                                                       \
    M(int)                                                                                         \
    M(long long)                                                                                   \
    M(float)                                                                                       \
    M(double)

namespace imgt {

// How supplied pixels are taken.
enum CopyKind : int {
    Copy = 0,        // copied into a new owned array; the caller keeps its own
    ByReference = 1, // used in place, never freed by the toolkit
    Adopt = 2,       // used in place; array-deleted at the block's last release
};

// Selects construction by reference where a constructor offers it.
struct CopyByRefTag {};

// Largest meaningful value of a new image. Signed 8-bit images historically
// default to -1 (all bits set), not 127.
template <typename T>
constexpr T defaultPixelMax()
{
    if constexpr (std::is_same_v<T, signed char>)
        return static_cast<signed char>(-1);
    else
        return std::numeric_limits<T>::max();
}

// Attributes that travel with a block, seen by every image sharing it.
template <typename T>
struct ImageT2attrib {
    double pixelUm;        // pixel size in micrometres; 0 when unknown
    T pixelMax;            // largest value the pixels are meant to hold
    std::size_t rowLength; // elements from one buffer row to the next; 0 when not set

    ImageT2attrib() : pixelUm(0), pixelMax(defaultPixelMax<T>()), rowLength(0) {}
    ImageT2attrib(double um, T max, std::size_t rowLen) : pixelUm(um), pixelMax(max), rowLength(rowLen) {}
};

// Optional fill value of newly allocated pixels; unset leaves them uninitialised.
template <typename T>
struct InitValue {
    T value;
    bool set;

    InitValue() : value(), set(false) {}
    InitValue(T v, bool s) : value(v), set(s) {}
};

namespace detail {
// Pixel arrays the toolkit allocates start on a cache line, as OpenCV's do, so that vector loops
// and the OpenCV calls on them see the same alignment. Arrays handed in are never freed this way.
constexpr std::size_t kPixelAlignment = 64;

// n uninitialised elements; std::bad_array_new_length when their bytes do not fit a size_t. The
// array comes from plain operator new[] with room to move its start onto the line, the block's own
// address kept just before it: the heap then reuses freed blocks as it does for any array, where
// over-aligned requests would leave gaps that it fills with fresh pages.
template <typename T>
T* allocatePixels(std::size_t n)
{
    constexpr std::size_t extra = kPixelAlignment + sizeof(void*);
    if (n > (std::numeric_limits<std::size_t>::max() - extra) / sizeof(T))
        throw std::bad_array_new_length();
    void* block = ::operator new[](n * sizeof(T) + extra);
    const std::uintptr_t start =
        (reinterpret_cast<std::uintptr_t>(block) + sizeof(void*) + kPixelAlignment - 1) & ~(kPixelAlignment - 1);
    reinterpret_cast<void**>(start)[-1] = block;
    return reinterpret_cast<T*>(start);
}

template <typename T>
void freePixels(T* p) noexcept
{
    ::operator delete[](reinterpret_cast<void**>(p)[-1]);
}

// Plain copy for disjoint ranges, overlap-safe move otherwise.
template <typename T>
inline void copyElements(T* dst, const T* src, std::size_t n)
{
    if (n == 0)
        return;
    const std::uintptr_t d = reinterpret_cast<std::uintptr_t>(dst);
    const std::uintptr_t s = reinterpret_cast<std::uintptr_t>(src);
    const std::size_t bytes = n * sizeof(T);
    if (d + bytes <= s || s + bytes <= d)
        std::memcpy(dst, src, bytes);
    else
        std::memmove(dst, src, bytes);
}
} // namespace detail

// The shared block. data and size never change after construction. An owning block frees its
// data as it was allocated: the toolkit's own arrays (aligned) with freePixels, adopted ones with
// delete[].
template <typename T, typename A>
struct BlobT {
    T* data;
    std::size_t size;
    bool owns;
    A attrib;
    bool aligned = false; // data came from allocatePixels

    // Copy: n elements copied into a new array; ByReference and Adopt: buf itself.
    BlobT(T* buf, std::size_t n, CopyKind kind, const A& a)
        : data(buf), size(n), owns(kind != ByReference && buf != nullptr), attrib(a)
    {
        if (buf && kind == Copy) {
            data = nullptr; // in case the allocation throws
            T* copy = detail::allocatePixels<T>(n);
            detail::copyElements(copy, buf, n);
            data = copy;
            aligned = true;
        }
    }
    ~BlobT()
    {
        if (owns && data) {
            if (aligned)
                detail::freePixels(data);
            else
                delete[] data;
        }
    }
    BlobT(const BlobT&) = delete;
    BlobT& operator=(const BlobT&) = delete;
};

template <typename T, typename A = ImageT2attrib<std::remove_const_t<T>>>
class Buffer;

// Read-only form: shares the block of the Buffer it was made from.
template <typename T, typename A>
class Buffer<const T, A> {
public:
    using Pixel = T;
    template <typename B>
    using Blob = BlobT<T, B>;
    using Block = BlobT<T, A>;

    Buffer(const Buffer&) = default;
    Buffer& operator=(const Buffer&) = default;
    virtual ~Buffer() = default;

    std::size_t size() const { return shared_->size; }
    const T* data() const { return shared_->data; }
    // data + size; null for a block without pixels.
    const T* dataEnd() const { return shared_->data ? shared_->data + shared_->size : nullptr; }
    const A& attrib() const { return shared_->attrib; }

    // The block; holders reach data, size, owns and attrib through it.
    Ptr<Block> shared_;

protected:
    Buffer() noexcept = default;
};

template <typename T, typename A>
class Buffer : public Buffer<const T, A> {
    using Base = Buffer<const T, A>;

public:
    using typename Base::Block;
    using Pixel = T;
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    // A block without pixels and with the default attributes.
    Buffer();
    // size elements at buf taken as kind says; null buf with size > 0 throws std::invalid_argument.
    Buffer(T* buf, std::size_t size, CopyKind kind, const A& attrib);
    // A new owned array of size elements (none for 0), filled when init is set.
    Buffer(std::size_t size, const InitValue<T>& init, const A& attrib);
    Buffer(const Buffer&) = default;
    ~Buffer() override;
    Buffer& operator=(const Buffer& other);

    // Replacements: a new block with the default attributes; on failure the old block stays.
    virtual void assignSizeWithInit(std::size_t n, const InitValue<T>& init);
    virtual void assignSizeWithoutInit(std::size_t n);
    virtual void assignData(T* buf, std::size_t n, CopyKind kind);
    virtual Buffer& swap(Buffer& other);

    // Own copy of elements [posStart, posStart + length) with this block's attributes
    // (rowLength as it is). npos: from 0 / up to size; length 0: a default buffer.
    Buffer clone(std::size_t posStart, std::size_t length) const;
    // Copies copyLen elements of src from srcPos over this block from tgtPos; src may
    // share this block. Never grows the block; out of range: std::out_of_range.
    Buffer& insert(std::size_t tgtPos, const Buffer<const T, A>& src, std::size_t srcPos, std::size_t copyLen);

    T* data() const { return this->shared_->data; }
    T* dataEnd() const { return this->shared_->data ? this->shared_->data + this->shared_->size : nullptr; }
    A& attrib() { return this->shared_->attrib; }
    const A& attrib() const { return this->shared_->attrib; }

    Buffer& fill(T v);
    // Zero (also -0.0) is one block clear, 8-bit values one byte fill.
    static void fillData(T* p, std::size_t n, T v);
};

#define IMGT_BUFFER_EXTERN(T) extern template class Buffer<T, ImageT2attrib<T>>;
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_BUFFER_EXTERN)
#undef IMGT_BUFFER_EXTERN

} // namespace imgt
