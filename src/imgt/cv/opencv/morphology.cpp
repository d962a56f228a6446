/*
 * Erodes or dilates an image with a square kernel. Both public filters hand their OpenCV call as a
 * lambda to one helper, which sets up the matrix headers and the kernel, so size handling and
 * border treatment cannot differ between them.
 */
#include "imgt/cv/opencv/morphology.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imgt/cv/opencv/cvMat.h"

namespace imgt::cv {

namespace {

template <typename T, typename Op>
void morph(const ImageT2<T>& src, ImageT2<T>& tgt, int k, int iterations, Op op)
{
    ::cv::Mat s;
    ::cv::Mat t;
    detail::initSrcTgt(src, tgt, s, t, detail::InitOptions{false, true});
    const ::cv::Mat element =
        ::cv::getStructuringElement(::cv::MORPH_RECT, ::cv::Size(k, k), ::cv::Point(k / 2, k / 2));
    // The anchor (-1, -1) means the kernel's centre, at index k / 2. For k = 3 that is the middle
    // pixel; for k = 4 it is index 2, so the square reaches two pixels one way and one the other.
    op(s, t, element, ::cv::Point(-1, -1), iterations, ::cv::BORDER_CONSTANT, ::cv::morphologyDefaultBorderValue());
}

} // namespace

template <typename T>
void filterErode(const ImageT2<T>& src, ImageT2<T>& tgt, int k, int iterations)
{
    morph(src, tgt, k, iterations,
          [](const ::cv::Mat& s, ::cv::Mat& t, const ::cv::Mat& e, ::cv::Point a, int n, int b, const ::cv::Scalar& v) {
              ::cv::erode(s, t, e, a, n, b, v);
          });
}

template <typename T>
void filterDilate(const ImageT2<T>& src, ImageT2<T>& tgt, int k, int iterations)
{
    morph(src, tgt, k, iterations,
          [](const ::cv::Mat& s, ::cv::Mat& t, const ::cv::Mat& e, ::cv::Point a, int n, int b, const ::cv::Scalar& v) {
              ::cv::dilate(s, t, e, a, n, b, v);
          });
}

#define IMGT_CV_MORPH_INSTANCES(T)                                                                 \
    template void filterErode(const ImageT2<T>&, ImageT2<T>&, int, int);                           \
    template void filterDilate(const ImageT2<T>&, ImageT2<T>&, int, int);
IMGT_CV_MORPH_INSTANCES(unsigned char)
IMGT_CV_MORPH_INSTANCES(unsigned short)
IMGT_CV_MORPH_INSTANCES(float)
#undef IMGT_CV_MORPH_INSTANCES

} // namespace imgt::cv
