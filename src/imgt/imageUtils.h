#pragma once
// Small image operations shared across subsystems: outlines, row mirroring,
// compacting a view, and a type-erased image reference.
#include <type_traits>

#include "imgt/exception.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace imgt {

// One-pixel outline of rect (view coordinates) in value. An empty image or rect, or a
// rect outside the view, throws std::runtime_error and draws nothing.
template <typename T>
void drawBox(ImageT2<T>& img, const Rect& rect, T value);

// Reverses the order of the view rows in place.
template <typename T>
void mirrorVertical(ImageT2<T>& img);

// Moves the view's pixels to the start of its block as rows of view width; the block's
// row length (seen by every sharer) becomes that width and the view (0, 0, w, h).
template <typename T>
ImageT2<T>& copyViewToBufferBegin(ImageT2<T>& img);

namespace detail {

// Tag of a pixel type: 1 unsigned char .. 10 double, 0 for others.
template <typename T>
constexpr int imageTypeTag()
{
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, unsigned char>)
        return 1;
    else if constexpr (std::is_same_v<U, unsigned short>)
        return 2;
    else if constexpr (std::is_same_v<U, unsigned int>)
        return 3;
    else if constexpr (std::is_same_v<U, unsigned long long>)
        return 4;
    else if constexpr (std::is_same_v<U, signed char>)
        return 5;
    else if constexpr (std::is_same_v<U, short>)
        return 6;
    else if constexpr (std::is_same_v<U, int>)
        return 7;
    else if constexpr (std::is_same_v<U, long long>)
        return 8;
    else if constexpr (std::is_same_v<U, float>)
        return 9;
    else if constexpr (std::is_same_v<U, double>)
        return 10;
    else
        return 0;
}

// A non-owning reference to an image of any of the ten pixel types with its type tag.
template <bool isConst>
class BaseImageX {
public:
    template <typename T>
    using Image = std::conditional_t<isConst, const ImageT2<T>, ImageT2<T>>;
    using VoidPtr = std::conditional_t<isConst, const void*, void*>;

    BaseImageX() = default;
    template <typename T>
    explicit BaseImageX(ImageT2<T>& img) : m_img(&img), m_type(imageTypeTag<T>())
    {
        static_assert(imageTypeTag<T>() != 0, "not a pixel type");
    }
    template <typename T, bool C = isConst, typename = std::enable_if_t<C>>
    explicit BaseImageX(const ImageT2<T>& img) : m_img(&img), m_type(imageTypeTag<T>())
    {
        static_assert(imageTypeTag<T>() != 0, "not a pixel type");
    }

    int type() const { return m_type; }

    // The image when the tag is T's; raises "Incorrect type." otherwise.
    template <typename T>
    Image<T>& get() const
    {
        if (m_img == nullptr || m_type != imageTypeTag<T>())
            IMGT_RAISE("Incorrect type.");
        return *static_cast<Image<T>*>(m_img);
    }

    // The held image's box; raises "Invalid image type." for a tag outside 1..10.
    Rect getBox() const
    {
        switch (m_type) {
        case 1: return get<unsigned char>().box();
        case 2: return get<unsigned short>().box();
        case 3: return get<unsigned int>().box();
        case 4: return get<unsigned long long>().box();
        case 5: return get<signed char>().box();
        case 6: return get<short>().box();
        case 7: return get<int>().box();
        case 8: return get<long long>().box();
        case 9: return get<float>().box();
        case 10: return get<double>().box();
        default: IMGT_RAISE("Invalid image type.");
        }
    }

private:
    VoidPtr m_img = nullptr;
    int m_type = 0;
};

} // namespace detail

#define IMGT_IMAGE_UTILS_EXTERN(T)                                                                 \
    extern template void drawBox(ImageT2<T>&, const Rect&, T);                                     \
    extern template void mirrorVertical(ImageT2<T>&);                                              \
    extern template ImageT2<T>& copyViewToBufferBegin(ImageT2<T>&);
IMGT_IMAGE_UTILS_EXTERN(unsigned char)
IMGT_IMAGE_UTILS_EXTERN(unsigned short)
#undef IMGT_IMAGE_UTILS_EXTERN

} // namespace imgt
