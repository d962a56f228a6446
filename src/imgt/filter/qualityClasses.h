#pragma once
// Bad pixels grouped by their number of good neighbours, each with the estimate
// its good neighbours give: the last, growing stage of the bad-pixel interpolator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imgt/arr.h"
#include "imgt/imageT2.h"
#include "imgt/pixelT.h"
#include "imgt/pointt.h"

namespace imgt::filter {

// The good neighbours of pixel (x, y) of a w x h image (map entry 0, inside the image), counted in n,
// and their mean rounded half up (65535 with none); map and image addressed by their row lengths.
inline unsigned short goodNeighbourMean(const unsigned char* map, std::size_t mrl, const unsigned short* img,
                                        std::size_t irl, int w, int h, int x, int y, unsigned& n)
{
    n = 0;
    unsigned sum = 0;
    const std::size_t mo = static_cast<std::size_t>(y) * mrl + static_cast<std::size_t>(x);
    const std::size_t io = static_cast<std::size_t>(y) * irl + static_cast<std::size_t>(x);
    if (x > 0 && y > 0 && x < w - 1 && y < h - 1) {
        const unsigned char* m = map + mo;
        const unsigned short* v = img + io;
        const std::ptrdiff_t mr = static_cast<std::ptrdiff_t>(mrl);
        const std::ptrdiff_t ir = static_cast<std::ptrdiff_t>(irl);
        const std::ptrdiff_t mOff[8] = {-mr - 1, -mr, -mr + 1, -1, 1, mr - 1, mr, mr + 1};
        const std::ptrdiff_t iOff[8] = {-ir - 1, -ir, -ir + 1, -1, 1, ir - 1, ir, ir + 1};
        for (int i = 0; i < 8; ++i) {
            const unsigned good = m[mOff[i]] == 0;
            n += good;
            sum += good * v[iOff[i]];
        }
    } else {
        for (int dy = -1; dy <= 1; ++dy) {
            if (y + dy < 0 || y + dy >= h)
                continue;
            for (int dx = -1; dx <= 1; ++dx) {
                if ((dx == 0 && dy == 0) || x + dx < 0 || x + dx >= w)
                    continue;
                const std::ptrdiff_t d = dy * static_cast<std::ptrdiff_t>(mrl) + dx;
                if (map[static_cast<std::ptrdiff_t>(mo) + d] == 0) {
                    ++n;
                    sum += img[static_cast<std::ptrdiff_t>(io) + dy * static_cast<std::ptrdiff_t>(irl) + dx];
                }
            }
        }
    }
    // (sum + n / 2) / n through a multiplication by 2^32 / n rounded up: exact for dividends below 2^20.
    static constexpr std::uint64_t kInverse[9] = {0,
                                                  (1ull << 32),
                                                  ((1ull << 32) + 1) / 2,
                                                  ((1ull << 32) + 2) / 3,
                                                  ((1ull << 32) + 3) / 4,
                                                  ((1ull << 32) + 4) / 5,
                                                  ((1ull << 32) + 5) / 6,
                                                  ((1ull << 32) + 6) / 7,
                                                  ((1ull << 32) + 7) / 8};
    return n == 0 ? 65535 : static_cast<unsigned short>(((sum + n / 2) * kInverse[n]) >> 32);
}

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
