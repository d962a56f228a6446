#pragma once
// Synthetic line-sensor images for the stitcher's tests: an object texture seen by an
// upper half (rows above the split row) and a lower half that sees the same object
// rows again (the overlap), columnOffset columns to the right and moved by a known
// shift.
#include <random>

#include "imgt/ceph/stitchConf.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/imageT2.h"

namespace ceph_test {

using imgt::ImageT2;

// Blurred noise on a gentle gradient: sharp correlation peaks, no flat regions.
inline ImageT2<float> makeObject(int w, int h, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    ImageT2<float> raw(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (float& v : raw)
        v = noise(rng);
    ImageT2<float> obj;
    imgt::cv::filterGauss(raw, obj, 1.6, 1.6, 9, 9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float& v = obj.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
            v = 3000.0f + 3.0f * static_cast<float>(x + y) + 2500.0f * v;
        }
    return obj;
}

struct Geometry {
    int w = 400;
    int h = 1100;
    int splitRow = 500;
    int overlapRows = 40;
    int columnOffset = 12;
    double pixelUm = 144;
};

// The lower half holds object row y - OV - shiftY and column x - C - shiftX, so the
// stitcher should measure (shiftX, shiftY).
inline ImageT2<unsigned short> makeSource(const Geometry& g, int shiftX, int shiftY, unsigned seed = 7)
{
    const int margin = 64;
    const ImageT2<float> obj = makeObject(g.w + 2 * margin, g.h + 2 * margin, seed);
    ImageT2<unsigned short> src(static_cast<unsigned long>(g.w), static_cast<unsigned long>(g.h));
    src.attrib().pixelUm = g.pixelUm;
    for (int y = 0; y < g.h; ++y)
        for (int x = 0; x < g.w; ++x) {
            const bool lower = y >= g.splitRow;
            const int ox = lower ? x - g.columnOffset - shiftX : x;
            const int oy = lower ? y - g.overlapRows - shiftY : y;
            float v = obj.at(static_cast<unsigned long>(ox + margin), static_cast<unsigned long>(oy + margin));
            v = v < 0 ? 0 : (v > 65535 ? 65535 : v);
            src.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<unsigned short>(v);
        }
    return src;
}

// 1000 x 400, split 200, overlap 20, offset 10, margin 5: the geometry whose
// rectangles are known by heart.
inline imgt::ceph::StitchConf workedConf()
{
    imgt::ceph::StitchConf c;
    c.cropRect = imgt::Rect(0, 0, 1000, 400);
    c.splitRow = 200;
    c.overlapRows = 20;
    c.columnOffset = 10;
    c.overlapMargin = 5;
    return c;
}

inline imgt::ceph::StitchConf makeConf(const Geometry& g)
{
    imgt::ceph::StitchConf c;
    c.cropRect = imgt::Rect(0, 0, g.w, g.h);
    c.columnOffset = g.columnOffset;
    c.overlapRows = g.overlapRows;
    c.splitRow = g.splitRow;
    c.overlapMargin = 10;
    return c;
}

} // namespace ceph_test
