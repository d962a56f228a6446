#pragma once
// Fills the masked pixels of an image from the nearest unmasked pixel in each of the
// eight directions, weighted by inverse distance. The mask is not changed, so every
// pixel is filled from pixels that were unmasked at the start.
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/masked.h"
#include "imgt/pointt.h"

namespace imgt::filter {

template <typename T, typename M>
class Extrapolator {
public:
    // The sources of one filled pixel.
    class Sources {
    public:
        Sources(const ImageT2<T>& img, int x, int y) : img(img), x(x), y(y) {}

        // pos must lie in the image view, else std::out_of_range.
        void addSourcePos(const PointT<int>& pos);
        // Mean of the sources weighted by 1 / distance; none: std::length_error.
        double calcWeightedAvg() const;
        bool isEmpty() const { return positions.empty(); }
        void clear() { positions.clear(); }

        const ImageT2<T>& img;
        int x;
        int y;
        std::vector<PointT<int>> positions;
    };

    Extrapolator() = default;
    Extrapolator(const Extrapolator&) = default;
    Extrapolator& operator=(const Extrapolator&) = default;
    virtual ~Extrapolator() = default;

    // Fills iwm's image in place; returns the masked positions that no direction
    // reaches an unmasked pixel from, in raster order.
    virtual std::vector<PointT<int>> operator()(ImageWithMask<T, M>& iwm) const;
};

extern template class Extrapolator<unsigned short, unsigned char>;

} // namespace imgt::filter
