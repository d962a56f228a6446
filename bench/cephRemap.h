#pragma once
// The ceph stitcher's warp as one map for cv::remap: the reference of the warp in the ceph benchmarks.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "imgt/ceph/cephStitcher.h"

namespace bench {

// The inverse of each strip's perspective transform, as warpEdge builds it, written
// into one map; later strips overwrite shared columns as they do in the warper.
inline void buildRemap(const imgt::ceph::CephStitcher::Warper& w, int width, int height, cv::Mat& mapX, cv::Mat& mapY)
{
    mapX.create(height, width, CV_32FC1);
    mapY.create(height, width, CV_32FC1);
    mapX.setTo(-1000.0f);
    mapY.setTo(-1000.0f);
    const bool top = w.warpConfig == imgt::ceph::WarpUp;
    for (const auto& m : w.mappings) {
        const int sx = m.srcL.x;
        const int sy = top ? 0 : m.srcL.y;
        const int sw = m.srcR.x - m.srcL.x + 1;
        const int sh = top ? m.srcL.y + 1 : height - m.srcL.y;
        const int ty = top ? 0 : std::min(m.tgtL.y, m.tgtR.y);
        const int tw = m.tgtR.x - m.tgtL.x + 1;
        const int th = top ? std::max(m.tgtL.y, m.tgtR.y) + 1 : height - ty;
        const float W = static_cast<float>(sw - 1), H = static_cast<float>(sh - 1);
        const float Wt = static_cast<float>(tw - 1), Ht = static_cast<float>(th - 1);
        const float yl = static_cast<float>(m.tgtL.y - ty), yr = static_cast<float>(m.tgtR.y - ty);
        const cv::Point2f from[4] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
        const cv::Point2f toTop[4] = {{0, 0}, {Wt, 0}, {0, yl}, {Wt, yr}};
        const cv::Point2f toBottom[4] = {{0, yl}, {Wt, yr}, {0, Ht}, {Wt, Ht}};
        const cv::Mat inv = cv::getPerspectiveTransform(top ? toTop : toBottom, from);
        const double* k = inv.ptr<double>();
        for (int v = 0; v < th; ++v)
            for (int u = 0; u < tw; ++u) {
                const double z = k[6] * u + k[7] * v + k[8];
                const double x = (k[0] * u + k[1] * v + k[2]) / z;
                const double y = (k[3] * u + k[4] * v + k[5]) / z;
                // Where the nearest source pixel lies outside the strip's band nothing is
                // written, as in the warper.
                const bool inside = x >= 0 && y >= 0 && x < sw && y < sh;
                mapX.at<float>(ty + v, m.tgtL.x + u) = inside ? static_cast<float>(x + sx) : -1000.0f;
                mapY.at<float>(ty + v, m.tgtL.x + u) = inside ? static_cast<float>(y + sy) : -1000.0f;
            }
    }
}

} // namespace bench
