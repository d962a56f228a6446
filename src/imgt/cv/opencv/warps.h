#pragma once
// Perspective warp of an image band and the linear-polar transform, through OpenCV.
#include "imgt/imageT2.h"
#include "imgt/pointt.h"

namespace imgt::cv {

// The band warpEdge bends: from the edge to the last row, or from row 0 to the edge.
enum ImageEdge : int {
    IE_BOTTOM = 0,
    IE_TOP = 1,
};

// Warps the band of the source between srcL.x and srcR.x, from the image border to
// row srcL.y, onto the target band between tgtL.x and tgtR.x whose edge corners are
// tgtL and tgtR; the band's border corners stay on the border. Lanczos-4 sampling;
// target pixels with no source value and all pixels outside the band keep their
// values. The target must have the source's size. Checks raise, before anything
// changes: "Only top/bottom edge warp supported.", "src empty or src.size !=
// tgt.size", "srcL/R or tgtL/R is not contained", "srcR.x <= srcL.x || tgtR.x <=
// tgtL.x".
void warpEdge(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& tgt, ImageEdge edge,
              const PointT<int>& srcL, const PointT<int>& srcR, const PointT<int>& tgtL, const PointT<int>& tgtR);

// Linear-polar image of the source around centre into the target's size (an empty
// target first gets the source's size, zero-filled): columns run over the radius up
// to maxRadius, rows over the angle; nearest-neighbour sampling, points outside the
// source 0. A target sharing the source's origin raises "srcdata == tgtdata".
void transformLinPolar(const ImageT2<float>& src, ImageT2<float>& tgt, const PointT<double>& centre,
                       double maxRadius);

} // namespace imgt::cv
