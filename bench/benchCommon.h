#pragma once
// Shared by the DICE and queue-filter benchmarks: the synthetic input and main().
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "benchUtil.h"
#include "imgt/imageT2.h"

namespace bench {

// Smooth anatomy-like shading, an implant-like edge, a dark band, Gaussian noise, and hot and dead
// pixels at fixed places; values 0 .. max, pixelMax = max. The same image for the same arguments.
inline imgt::ImageT2<unsigned short> makeAnatomy(int w, int h, unsigned short max)
{
    std::mt19937 rng(20261216);
    std::normal_distribution<double> noise(0.0, max / 160.0);
    imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y) {
        unsigned short* row = &img.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < w; ++x) {
            double v = max * (0.35 + 0.22 * std::sin(x * 0.003) * std::cos(y * 0.004) + 0.1 * x / w);
            if (x > w * 2 / 5 && x < w * 2 / 5 + 100)
                v += max * 0.3;
            if (y > h / 2 && y < h / 2 + 20)
                v -= max * 0.15;
            row[x] = static_cast<unsigned short>(std::clamp(v + noise(rng), 0.0, static_cast<double>(max)));
        }
    }
    for (int i = 0; i < 200; ++i) {
        img.at(static_cast<unsigned long>((i * 7919) % w), static_cast<unsigned long>((i * 104729) % h)) = max;
        img.at(static_cast<unsigned long>((i * 6007) % w), static_cast<unsigned long>((i * 7333) % h)) = 0;
    }
    img.attrib().pixelMax = max;
    return img;
}

// main() of a program of registered benchmarks whose pairs check gives a first look at.
inline int runChecked(int argc, char** argv, void (*check)())
{
    return runTable(argc, argv, {}, check);
}

} // namespace bench
