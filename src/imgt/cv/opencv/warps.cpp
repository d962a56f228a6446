/*
 * Bends a border band of an image with a perspective warp and unrolls an image into polar
 * coordinates, both written by OpenCV into the target's own pixels. warpEdge checks its arguments
 * first, then cuts a source and a target band and maps the corners of one onto the other.
 * transformLinPolar sizes an empty target before it builds the headers, because the target's size
 * sets the resolution of the result.
 */
#include "imgt/cv/opencv/warps.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "imgt/cv/opencv/cvMat.h"

namespace imgt::cv {

void warpEdge(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& tgt, ImageEdge edge,
              const PointT<int>& srcL, const PointT<int>& srcR, const PointT<int>& tgtL, const PointT<int>& tgtR)
{
    // The unsigned cast turns a negative value into a large one, so one comparison covers both
    // ends.
    if (static_cast<unsigned>(edge) > 1u)
        IMGT_RAISE("Only top/bottom edge warp supported.");
    if (src.isEmpty() || tgt.w() != src.w() || tgt.h() != src.h())
        IMGT_RAISE("src empty or src.size != tgt.size");
    const Rect sBox = src.box();
    const Rect tBox = tgt.box();
    if (!sBox.contains(srcL.x, srcL.y) || !sBox.contains(srcR.x, srcR.y) || !tBox.contains(tgtL.x, tgtL.y) ||
        !tBox.contains(tgtR.x, tgtR.y))
        IMGT_RAISE("srcL/R or tgtL/R is not contained");
    // Both bands are at least two columns wide, so W and Wt below can't be 0.
    if (srcR.x <= srcL.x || tgtR.x <= tgtL.x)
        IMGT_RAISE("srcR.x <= srcL.x || tgtR.x <= tgtL.x");

    const bool top = edge == IE_TOP;
    const int h = src.h();
    const Rect sBand = top ? Rect(srcL.x, 0, srcR.x - srcL.x + 1, srcL.y + 1)
                           : Rect(srcL.x, srcL.y, srcR.x - srcL.x + 1, h - srcL.y);
    // The target band reaches to the corner farther from the border, so a slanted edge fits. For
    // the top edge, corner rows 12 and 18 give 19 rows from row 0, with yl = 12 and yr = 18.
    const int y0 = top ? 0 : std::min(tgtL.y, tgtR.y);
    const int tH = top ? std::max(tgtL.y, tgtR.y) + 1 : h - y0;
    const Rect tBand(tgtL.x, y0, tgtR.x - tgtL.x + 1, tH);

    ::cv::Mat s = regionHeader(viewHeader(src, CV_16UC1), sBand);
    // OpenCV reads the source while it writes the target: a shared block is read
    // from a copy of the band, so no written pixel is read again.
    if (src.isOverlapped(tgt))
        s = s.clone();
    ::cv::Mat t = regionHeader(viewHeader(tgt, CV_16UC1), tBand);

    // Corners are pixel positions, so the last column or row is the size minus one.
    const float W = static_cast<float>(sBand.w() - 1);
    const float H = static_cast<float>(sBand.h() - 1);
    const float Wt = static_cast<float>(tBand.w() - 1);
    const float Ht = static_cast<float>(tBand.h() - 1);
    const float yl = static_cast<float>(tgtL.y - y0);
    const float yr = static_cast<float>(tgtR.y - y0);
    const ::cv::Point2f from[4] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
    ::cv::Point2f to[4];
    if (top) {
        to[0] = {0, 0};
        to[1] = {Wt, 0};
        to[2] = {0, yl};
        to[3] = {Wt, yr};
    } else {
        to[0] = {0, yl};
        to[1] = {Wt, yr};
        to[2] = {0, Ht};
        to[3] = {Wt, Ht};
    }
    // The matrix maps source to target; warpPerspective inverts it itself, as no inverse-map flag
    // is passed.
    const ::cv::Mat m = ::cv::getPerspectiveTransform(from, to);
    ::cv::warpPerspective(s, t, m, t.size(), ::cv::INTER_LANCZOS4, ::cv::BORDER_TRANSPARENT, ::cv::Scalar(0));
}

void transformLinPolar(const ImageT2<float>& src, ImageT2<float>& tgt, const PointT<double>& centre,
                       double maxRadius)
{
    if (tgt.isEmpty())
        tgt.assign(src.w(), src.h(), InitValue<float>(0.0f, true));
    ::cv::Mat s;
    ::cv::Mat t;
    // In a target 100 wide and 360 high with maxRadius 50, one column is half a source pixel of
    // radius and one row is one degree.
    detail::initSrcTgt(src, tgt, s, t, detail::InitOptions{true, false});
    const ::cv::Point2f c(static_cast<float>(centre.x), static_cast<float>(centre.y));
    // Forward (Cartesian to polar), nearest neighbour, outliers 0, the target's size.
    ::cv::warpPolar(s, t, t.size(), c, maxRadius,
                    ::cv::INTER_NEAREST | ::cv::WARP_FILL_OUTLIERS | ::cv::WARP_POLAR_LINEAR);
}

} // namespace imgt::cv
