#pragma once
// Bad pixels grouped by their number of good neighbours, each with the estimate
// its good neighbours give: the last, growing stage of the bad-pixel interpolator.
#include <cstddef>
#include <string>
#include <vector>

#include "imgt/arr.h"
#include "imgt/imageT2.h"
#include "imgt/pixelT.h"
#include "imgt/pointt.h"

namespace imgt::filter {

class QualityClasses {
public:
    using Pixel = PixelT<unsigned short, int>;

    QualityClasses(const ImageT2<unsigned char>& badMap, const ImageT2<unsigned short>& img,
                   const std::vector<PointT<int>>& positions);
    // Map entries (pointers into badMap's view) taken as positions by their offset
    // from the map's first pixel.
    QualityClasses(const ImageT2<unsigned char>& badMap, const ImageT2<unsigned short>& img,
                   const std::vector<unsigned char*>& mapEntries);

    // Empties the classes and fills class n with the positions that have exactly n
    // good neighbours (map entry 0, inside the image), valued at their rounded mean
    // (65535 with none).
    void classifyAndEstimateBads(const ImageT2<unsigned char>& badMap, const ImageT2<unsigned short>& img,
                                 const std::vector<PointT<int>>& positions);

    // out = the positions of the listed classes, in the listed order.
    template <std::size_t N>
    void copyPointsTo(const Arr<int, N>& classIndexes, std::vector<PointT<int>>& out) const
    {
        out.clear();
        for (std::size_t i = 0; i < N; ++i)
            for (const Pixel& p : classes.at(static_cast<std::size_t>(classIndexes[i])))
                out.push_back(p.position);
    }

    // "Good neighbours: [0]: n0, [1]: n1, ..., [8]: n8"
    std::string str() const;

    std::vector<std::vector<Pixel>> classes;
};

} // namespace imgt::filter
