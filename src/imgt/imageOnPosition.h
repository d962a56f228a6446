#pragma once
// An image that knows where its view's top-left pixel lies in another image.
#include <stdexcept>
#include <utility>

#include "imgt/formatter.h"
#include "imgt/imageT2.h"

namespace imgt {

template <typename T>
class ImageOnPosition : public ImageT2<T> {
public:
    int x = 0;
    int y = 0;

    ImageOnPosition() = default;
    // Shares other's pixels and view; copies the position.
    ImageOnPosition(const ImageOnPosition& other) : ImageT2<T>(other, Rect::null()), x(other.x), y(other.y) {}
    ImageOnPosition& operator=(const ImageOnPosition& other)
    {
        ImageT2<T>::operator=(other);
        x = other.x;
        y = other.y;
        return *this;
    }
    ~ImageOnPosition() override = default;

    // A position cannot travel through the image interface, so no image is swapped
    // with a positioned one that way.
    void swap(ImageT2<T>&) override { IMGT_THROW(std::runtime_error, "incompatible swap"); }
    void clear() override
    {
        x = 0;
        y = 0;
        ImageT2<T>::clear();
    }
    virtual void swap(ImageOnPosition& other)
    {
        ImageT2<T>::swap(static_cast<ImageT2<T>&>(other));
        std::swap(x, other.x);
        std::swap(y, other.y);
    }
};

} // namespace imgt
