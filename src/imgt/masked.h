#pragma once
// Value finders over the pixels an 8-bit mask selects, and an image bundled with
// its mask for walks to the nearest unmasked pixel.
#include <ostream>
#include <type_traits>
#include <vector>

#include "imgt/buffer.h"
#include "imgt/finders.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt {

// A pixel counts when its mask pixel (same view position) equals maskValue.
// found tells whether any pixel counted; the values are meaningful only then.
template <typename T>
class ImageMaskedValue {
public:
    // roi in view coordinates (Rect::null() = whole view). The mask must have the
    // image's view size, else std::runtime_error "Img: ... dims does not equal mask: ...".
    virtual ImageMaskedValue& findMasked(const ImageT2<T>& img, const ImageT2<unsigned char>& mask,
                                         unsigned char maskValue, const Rect& roi);
    virtual void setFirstValue(T v) = 0;
    virtual void runMaskedArea(const ImageT2<T>& img, const ImageT2<unsigned char>& mask, unsigned char maskValue,
                               const Rect& area) = 0;

    // First counted pixel of r in row-major order; (-1, -1) when there is none.
    static PointT<int> getFirstPixel(const ImageT2<T>& img, const ImageT2<unsigned char>& mask,
                                     unsigned char maskValue, const Rect& r);

    bool found = false;

protected:
    ImageMaskedValue() = default;
    ImageMaskedValue(const ImageMaskedValue&) = default;
    ImageMaskedValue& operator=(const ImageMaskedValue&) = default;
    ~ImageMaskedValue() = default;
};

template <typename T>
class ImageMaskedMinMax final : public ImageMaskedValue<T> {
public:
    ImageMaskedMinMax& findMasked(const ImageT2<T>& img, const ImageT2<unsigned char>& mask, unsigned char maskValue,
                                  const Rect& roi) override
    {
        ImageMaskedValue<T>::findMasked(img, mask, maskValue, roi);
        return *this;
    }
    void setFirstValue(T v) override { min = max = v; }
    void runMaskedArea(const ImageT2<T>& img, const ImageT2<unsigned char>& mask, unsigned char maskValue,
                       const Rect& area) override;

    T min{};
    T max{};
};

template <typename T>
class ImageMaskedMax final : public ImageMaskedValue<T> {
public:
    ImageMaskedMax& findMasked(const ImageT2<T>& img, const ImageT2<unsigned char>& mask, unsigned char maskValue,
                               const Rect& roi) override
    {
        ImageMaskedValue<T>::findMasked(img, mask, maskValue, roi);
        return *this;
    }
    void setFirstValue(T v) override { max = v; }
    void runMaskedArea(const ImageT2<T>& img, const ImageT2<unsigned char>& mask, unsigned char maskValue,
                       const Rect& area) override;

    T max{};
};

// Minimum and maximum of the counted pixels of roi; {0, 0} when none counts.
template <typename T>
MinMax<T> findMinMaxMasked(const ImageT2<T>& img, const ImageT2<unsigned char>& mask, unsigned char maskValue,
                           const Rect& roi = Rect::null());

// "min,max" as numbers in the stream's current number format.
template <typename T>
std::ostream& operator<<(std::ostream& os, const MinMax<T>& mm)
{
    if constexpr (std::is_integral_v<T>)
        return os << +mm.min << ',' << +mm.max;
    else
        return os << mm.min << ',' << mm.max;
}

// An image with a mask of the same size; mask pixels equal to maskValue mark masked pixels.
template <typename T, typename M>
class ImageWithMask {
public:
    enum Direction : int {
        Up = 0,
        UpRight = 1,
        Right = 2,
        DownRight = 3,
        Down = 4,
        DownLeft = 5,
        Left = 6,
        UpLeft = 7,
    };

    // Each image is taken as the (image, CopyKind) constructor takes it.
    ImageWithMask(ImageT2<T>& img, const ImageT2<M>& msk, M value, CopyKind kind)
        : image(img, kind), mask(msk, kind), maskValue(value)
    {
    }

    static std::vector<Direction> getDirections()
    {
        return {Up, UpRight, Right, DownRight, Down, DownLeft, Left, UpLeft};
    }
    // Linear offset of one step on the mask's view; other values throw std::logic_error "Missing case".
    int getMaskOffset(Direction d) const;
    // The next pixel from start (start excluded) in direction d whose mask pixel is not
    // maskValue, walking linear view positions (rows wrap); (-1, -1) when none.
    PointT<int> getNextUnmaskedInDirectionFaster(const PointT<int>& start, Direction d) const;

    // Declared in this order: the mask is released before the image.
    ImageT2<T> image;
    ImageT2<M> mask;
    M maskValue;
};

extern template class ImageMaskedValue<unsigned short>;
extern template class ImageMaskedMinMax<unsigned short>;
extern template class ImageMaskedMax<unsigned short>;
extern template MinMax<unsigned short> findMinMaxMasked(const ImageT2<unsigned short>&,
                                                        const ImageT2<unsigned char>&, unsigned char, const Rect&);
extern template class ImageWithMask<unsigned short, unsigned char>;

} // namespace imgt
