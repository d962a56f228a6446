/*
 * Runs OpenCV's Sobel, Laplacian and Canny filters on toolkit images through matrix headers that
 * share the pixels instead of copying them. Sobel and Canny pass through prepareTarget, while the
 * Laplacian uses the bridge's common initSrcTgt. In both cases the target gets its final size
 * before its header is made: OpenCV would give a header of the wrong size a new block of its own,
 * and the image would never see the result. The templates are defined here, so the pixel types
 * callers can link against are those instantiated at the end.
 */
#include "imgt/cv/opencv/derivatives.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imgt/cv/opencv/cvMat.h"

namespace imgt::cv {

namespace {

// A plain cast would not do: BT_DEFAULT is 0, which in OpenCV means a constant border.
int borderCode(BorderType border)
{
    return border == BT_DEFAULT ? ::cv::BORDER_DEFAULT : -1;
}

// Checks shared by the Sobel and Canny forms; false for an empty source.
template <typename T>
bool prepareTarget(const ImageT2<T>& src, ImageT2<T>& tgt, int w, int h)
{
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    if (src.isEmpty())
        return false;
    // A target that already fits keeps its block, so images sharing that block see the new pixels.
    if (tgt.w() != w || tgt.h() != h)
        detail::reassign(tgt, w, h);
    return true;
}

} // namespace

template <typename T>
void filterSobel(const ImageT2<T>& src, ImageT2<T>& tgt, int dx, int dy, int ksize, double scale, double delta,
                 BorderType border)
{
    if (!prepareTarget(src, tgt, src.w(), src.h()))
        return;
    // For one channel OpenCV's type number equals its depth number, so it can also serve as the
    // output depth.
    const int type = cvType<T>();
    const ::cv::Mat s = viewHeader(src, type);
    ::cv::Mat t = viewHeader(tgt, type);
    ::cv::Sobel(s, t, type, dx, dy, ksize, scale, delta, borderCode(border));
}

template <typename T>
void filterSobel(const ImageT2<T>& src, Rect roi, ImageT2<T>& tgt, int dx, int dy, int ksize, double scale,
                 double delta, BorderType border)
{
    // An empty roi is not widened to the whole view here, unlike in initSrcTgtRoi.
    if (!prepareTarget(src, tgt, roi.w(), roi.h()))
        return;
    const int type = cvType<T>();
    // A region header: the derivative reads the source around the region.
    const ::cv::Mat s = regionHeader(viewHeader(src, type), roi);
    ::cv::Mat t = viewHeader(tgt, type);
    ::cv::Sobel(s, t, type, dx, dy, ksize, scale, delta, borderCode(border));
}

template <typename T>
void filterLaplacian(const ImageT2<T>& src, ImageT2<T>& tgt, int ksize, double scale, double delta,
                     BorderType border)
{
    ::cv::Mat s;
    ::cv::Mat t;
    const int type = detail::initSrcTgt(src, tgt, s, t, detail::InitOptions{false, false});
    ::cv::Laplacian(s, t, type, ksize, scale, delta, borderCode(border));
}

template <typename T>
void filterCanny(const ImageT2<T>& src, ImageT2<T>& tgt, double threshold1, double threshold2, int apertureSize)
{
    if (!prepareTarget(src, tgt, src.w(), src.h()))
        return;
    const int type = cvType<T>();
    const ::cv::Mat s = viewHeader(src, type);
    ::cv::Mat t = viewHeader(tgt, type);
    ::cv::Canny(s, t, threshold1, threshold2, apertureSize, false);
}

// A further pixel type needs a line below and an entry in cvTypeOf, without which cvType raises at
// run time.
#define IMGT_CV_DERIVATIVE_INSTANCES(T)                                                            \
    template void filterSobel(const ImageT2<T>&, ImageT2<T>&, int, int, int, double, double, BorderType);      \
    template void filterSobel(const ImageT2<T>&, Rect, ImageT2<T>&, int, int, int, double, double, BorderType); \
    template void filterLaplacian(const ImageT2<T>&, ImageT2<T>&, int, double, double, BorderType);            \
    template void filterCanny(const ImageT2<T>&, ImageT2<T>&, double, double, int);
IMGT_CV_DERIVATIVE_INSTANCES(unsigned char)
IMGT_CV_DERIVATIVE_INSTANCES(signed char)
IMGT_CV_DERIVATIVE_INSTANCES(unsigned short)
IMGT_CV_DERIVATIVE_INSTANCES(short)
IMGT_CV_DERIVATIVE_INSTANCES(int)
IMGT_CV_DERIVATIVE_INSTANCES(float)
IMGT_CV_DERIVATIVE_INSTANCES(double)
#undef IMGT_CV_DERIVATIVE_INSTANCES

} // namespace imgt::cv
