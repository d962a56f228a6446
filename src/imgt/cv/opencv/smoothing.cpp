/*
 * Smooths images with OpenCV's Gaussian, box, median and bilateral filters, and sharpens them with
 * an unsharp mask built on the Gaussian. The target is brought to the needed size first, and
 * OpenCV then writes through a header over its pixels. The bilateral filter works on float copies
 * instead and converts the result back. The in-place Gaussian goes through runInPlace, because the
 * two-image form refuses shared pixels.
 */
#include "imgt/cv/opencv/smoothing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv/weightedSums.h"

namespace imgt::cv {

namespace {

void checkGaussKernel(int kernelW, int kernelH)
{
    // The lowest bit tells odd from even: 5 passes, 4 does not. A side of 0, which OpenCV would
    // take as a request to derive the size from sigma, counts as even and is refused too.
    if ((kernelW & 1) == 0 || (kernelH & 1) == 0)
        IMGT_RAISE("Kernel width & height must be odd.");
}

} // namespace

template <typename T>
void filterGauss(const ImageT2<T>& src, ImageT2<T>& tgt, double sigmaX, double sigmaY, int kernelW, int kernelH)
{
    const int type = cvType<T>();
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    // Checked before the empty test, so an even kernel raises even when there is nothing to
    // filter.
    checkGaussKernel(kernelW, kernelH);
    if (src.isEmpty())
        return;
    // The size must be right before the header is made: given a destination of another size,
    // OpenCV allocates a buffer of its own and the result would miss the target.
    if (tgt.w() != src.w() || tgt.h() != src.h())
        detail::reassign(tgt, src.w(), src.h());
    const ::cv::Mat s = viewHeader(src, type);
    ::cv::Mat t = viewHeader(tgt, type);
    ::cv::GaussianBlur(s, t, ::cv::Size(kernelW, kernelH), sigmaX, sigmaY, ::cv::BORDER_DEFAULT);
}

template <typename T>
void filterGauss(ImageT2<T>& img, double sigmaX, double sigmaY, int kernelW, int kernelH)
{
    detail::runInPlace(img, [&](const ImageT2<T>& src, ImageT2<T>& tgt) {
        // The argument list selects the two-image overload, so this does not call itself.
        filterGauss(src, tgt, sigmaX, sigmaY, kernelW, kernelH);
    });
}

template <typename T>
void filterGauss(const ImageT2<T>& src, Rect roi, ImageT2<T>& tgt, double sigmaX, double sigmaY, int kernelW,
                 int kernelH)
{
    const int type = cvType<T>();
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    checkGaussKernel(kernelW, kernelH);
    if (src.isEmpty())
        return;
    // Any region without area stands for the whole view, not just one of four zeros.
    if (roi.area() <= 0)
        roi = src.box();
    if (&tgt != &src && (tgt.w() != roi.w() || tgt.h() != roi.h()))
        detail::reassign(tgt, roi.w(), roi.h());
    // A region header, not a copy: the blur reads the source around the region.
    const ::cv::Mat s = regionHeader(viewHeader(src, type), roi);
    ::cv::Mat t = viewHeader(tgt, type);
    ::cv::GaussianBlur(s, t, ::cv::Size(kernelW, kernelH), sigmaX, sigmaY, ::cv::BORDER_DEFAULT);
}

template <typename T>
void filterBlur(const ImageT2<T>& src, const Rect& roi, ImageT2<T>& tgt, int k)
{
    ::cv::Mat s;
    ::cv::Mat t;
    // The result goes to the target's top left corner, wherever the region lies in the source.
    detail::initSrcTgtRoi(src, roi, tgt, PointT<int>(0, 0), s, t, detail::InitOptions{false, false});
    ::cv::blur(s, t, ::cv::Size(k, k), ::cv::Point(-1, -1), ::cv::BORDER_DEFAULT);
}

template <typename T>
void filterMedianT1(const ImageT2<T>& src, ImageT2<T>& tgt, int aperture)
{
    ::cv::Mat s;
    ::cv::Mat t;
    // The aperture is left to OpenCV, which wants it odd and takes more than 5 only for 8-bit
    // pixels; unsigned short and float images are therefore limited to 3 and 5.
    detail::initSrcTgt(src, tgt, s, t, detail::InitOptions{false, true});
    ::cv::medianBlur(s, t, aperture);
}

template <typename T>
void filterMedianT1(ImageT2<T>& img, const Rect& roi, int aperture)
{
    // The image is source and target at once, so the result is written back at the region's own
    // position: a region at (10, 20) lands at (10, 20) again. A region without area uses the
    // origin.
    const PointT<int> pos = roi.area() <= 0 ? PointT<int>(0, 0) : roi.pos();
    ::cv::Mat s;
    ::cv::Mat t;
    detail::initSrcTgtRoi(img, roi, img, pos, s, t, detail::InitOptions{false, true});
    ::cv::medianBlur(s, t, aperture);
}

template <typename T>
void filterBilateral(const ImageT2<T>& src, ImageT2<T>& tgt, int d, double sigmaColor, double sigmaSpace)
{
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    if (src.isEmpty())
        return;
    tgt.assignConvert(src);
    // OpenCV's bilateral filter takes only 8-bit or float pixels and cannot work in place, hence
    // two float images for every pixel type. Integers beyond 16777216 may be rounded on the way.
    ImageT2<float> in;
    in.assignConvert(src);
    ImageT2<float> out;
    // Filled from the source just to give out its size; the filter overwrites the values.
    out.assignConvert(src);
    {
        const ::cv::Mat s = viewHeader(in, CV_32FC1);
        ::cv::Mat t = viewHeader(out, CV_32FC1);
        ::cv::bilateralFilter(s, t, d, sigmaColor, sigmaSpace, ::cv::BORDER_DEFAULT);
    }
    tgt.assignConvert(out);
}

template <typename T>
void filterUnsharpMask(const ImageT2<T>& src, ImageT2<T>& tgt, double sigma, int kernelW, int kernelH,
                       double amount)
{
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    if (src.isEmpty())
        return;
    // The target serves as the workspace for the blurred image, while src keeps the original that
    // the last step needs beside it.
    tgt.assign(src);
    // The kernel is checked inside this call, so an even side raises when the target already holds
    // the source, and an empty source returns without that check.
    filterGauss(tgt, sigma, sigma, kernelW, kernelH);
    // The target is both the second input and the output here.
    addWeighted(src, tgt, tgt, amount);
}

#define IMGT_CV_GAUSS_INSTANCES(T)                                                                 \
    template void filterGauss(const ImageT2<T>&, ImageT2<T>&, double, double, int, int);           \
    template void filterGauss(ImageT2<T>&, double, double, int, int);                              \
    template void filterGauss(const ImageT2<T>&, Rect, ImageT2<T>&, double, double, int, int);     \
    template void filterBilateral(const ImageT2<T>&, ImageT2<T>&, int, double, double);            \
    template void filterUnsharpMask(const ImageT2<T>&, ImageT2<T>&, double, int, int, double);
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_CV_GAUSS_INSTANCES)
#undef IMGT_CV_GAUSS_INSTANCES

#define IMGT_CV_BLUR_INSTANCES(T)                                                                  \
    template void filterBlur(const ImageT2<T>&, const Rect&, ImageT2<T>&, int);
IMGT_CV_BLUR_INSTANCES(unsigned char)
IMGT_CV_BLUR_INSTANCES(unsigned short)
IMGT_CV_BLUR_INSTANCES(short)
IMGT_CV_BLUR_INSTANCES(float)
IMGT_CV_BLUR_INSTANCES(double)
#undef IMGT_CV_BLUR_INSTANCES

#define IMGT_CV_MEDIAN_INSTANCES(T)                                                                \
    template void filterMedianT1(const ImageT2<T>&, ImageT2<T>&, int);                             \
    template void filterMedianT1(ImageT2<T>&, const Rect&, int);
IMGT_CV_MEDIAN_INSTANCES(unsigned char)
IMGT_CV_MEDIAN_INSTANCES(unsigned short)
IMGT_CV_MEDIAN_INSTANCES(float)
#undef IMGT_CV_MEDIAN_INSTANCES

} // namespace imgt::cv
