/*
 * Blends two images pixel by pixel with OpenCV's addWeighted, which writes into the target's own
 * block. Both functions resolve the pixel type first, so an unsupported type raises before any
 * other check, and both need a target that already has the first source's size.
 */
#include "imgt/cv/opencv/weightedSums.h"

#include <opencv2/core.hpp>

#include "imgt/cv/opencv/cvMat.h"

namespace imgt::cv {

namespace {

// OpenCV would allocate a matrix of its own for a target header of another size
// and drop the result with it.
template <typename T>
void checkTargetSize(const ImageT2<T>& src, const ImageT2<T>& tgt)
{
    if (tgt.w() != src.w() || tgt.h() != src.h())
        IMGT_RAISE("target image must be same size");
}

} // namespace

// Pushes src away from second: with weight 0.5, pixels 150 and 100 give 150 * 1.5 - 100 * 0.5 =
// 175.
template <typename T>
void addWeighted(const ImageT2<T>& src, ImageT2<T>& tgt, ImageT2<T>& second, double weight)
{
    const int type = cvType<T>();
    checkTargetSize(src, tgt);
    const ::cv::Mat s = viewHeader(src, type);
    const ::cv::Mat s2 = viewHeader(second, type);
    ::cv::Mat t = viewHeader(tgt, type);
    ::cv::addWeighted(s, 1.0 + weight, s2, -weight, 0.0, t, -1);
}

template <typename T>
void lerp(const ImageT2<T>& first, const ImageT2<T>& second, ImageT2<T>& tgt, double weight)
{
    const int type = cvType<T>();
    if (&tgt != &first && first.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    // Compared only when the target is a separate image; for a blend in place the sizes of the
    // sources are left to OpenCV.
    if (&tgt != &first && first.box() != second.box())
        IMGT_RAISE("source images must be same size");
    // Written so that a weight that is not a number fails too.
    if (!(weight >= 0.0 && weight <= 1.0))
        IMGT_RAISE("weight must be between 0 and 1.0");
    // Comes after the weight check, so a bad weight raises even for empty images.
    if (first.isEmpty())
        return;
    checkTargetSize(first, tgt);
    const ::cv::Mat s1 = viewHeader(first, type);
    const ::cv::Mat s2 = viewHeader(second, type);
    ::cv::Mat t = viewHeader(tgt, type);
    ::cv::addWeighted(s1, 1.0 - weight, s2, weight, 0.0, t, -1);
}

// The template bodies are in this source file, so other code can link only to the instances made
// here.
#define IMGT_CV_WEIGHTED_INSTANCES(T)                                                              \
    template void addWeighted(const ImageT2<T>&, ImageT2<T>&, ImageT2<T>&, double);                \
    template void lerp(const ImageT2<T>&, const ImageT2<T>&, ImageT2<T>&, double);
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_CV_WEIGHTED_INSTANCES)
#undef IMGT_CV_WEIGHTED_INSTANCES

} // namespace imgt::cv
