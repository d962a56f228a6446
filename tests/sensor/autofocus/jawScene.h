#pragma once
// A drawn jaw for the autofocus detectors: the maxilla running down-left into the upper incisor, the lower
// incisor running down-right into the mandible, and the mandible's base, all on a background of 0.
#include <algorithm>
#include <cmath>

#include "imgt/imageT2.h"

namespace autofocus_test {

// Working-image size of the scene.
constexpr int kJawW = 94;
constexpr int kJawH = 240;

// Strokes of the scene in working-image coordinates: from (x0, y0) to (x1, y1), `thick` columns wide.
struct Stroke {
    int x0, y0, x1, y1, thick;
};
constexpr Stroke kJaw[] = {
    {62, 20, 40, 110, 10},  // maxilla into the upper incisor (tip at the bottom left)
    {45, 122, 65, 220, 10}, // lower incisor into the mandible
    {15, 222, 72, 226, 10}, // mandible base
};

// Draws every stroke with value v into img, scaled by s and moved by (ox, oy).
template <typename T>
void drawJaw(imgt::ImageT2<T>& img, T v, int s = 1, int ox = 0, int oy = 0)
{
    auto put = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < img.w() && y < img.h())
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = v;
    };
    for (const Stroke& k : kJaw) {
        const int steps = std::max(std::abs(k.x1 - k.x0), std::abs(k.y1 - k.y0));
        for (int i = 0; i <= steps; ++i) {
            const int x = k.x0 + static_cast<int>(std::lround(double(k.x1 - k.x0) * i / steps));
            const int y = k.y0 + static_cast<int>(std::lround(double(k.y1 - k.y0) * i / steps));
            // A horizontal stroke is thick in y, the others in x.
            for (int t = 0; t < k.thick; ++t)
                for (int a = 0; a < s; ++a)
                    for (int b = 0; b < s; ++b) {
                        if (k.y0 == k.y1 || std::abs(k.x1 - k.x0) > std::abs(k.y1 - k.y0))
                            put(ox + s * x + a, oy + s * (y + t) + b);
                        else
                            put(ox + s * (x + t) + a, oy + s * y + b);
                    }
        }
    }
}

// A w x h 16-bit image of value v.
inline imgt::ImageT2<unsigned short> filled(int w, int h, unsigned short v)
{
    return imgt::ImageT2<unsigned short>(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                         imgt::InitValue<unsigned short>(v, true));
}

inline imgt::ImageT2<unsigned char> jawWorkImage()
{
    imgt::ImageT2<unsigned char> img(kJawW, kJawH, imgt::InitValue<unsigned char>(0, true));
    drawJaw<unsigned char>(img, 200);
    return img;
}

} // namespace autofocus_test
