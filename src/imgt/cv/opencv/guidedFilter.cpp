/*
 * Smooths an image under a guide by fitting, around each pixel, a local linear model of the source
 * in terms of the guide, then applying the averaged model to the guide. Both inputs become float
 * images; four Gaussian means feed one pass that solves for the two coefficients, and two more
 * means smooth those. Matrices that first hold means later hold coefficients or their averages, so
 * the steps cannot be reordered freely. The result is built in an image of its own and reaches the
 * target last.
 */
#include "imgt/cv/opencv/guidedFilter.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <type_traits>

#include "imgt/cv/opencv/cvMat.h"

namespace imgt::cv {

namespace {

// Float pixels of img: the image itself (shared, no copy) when it is float already.
template <typename T>
ImageT2<float> floatPixels(const ImageT2<T>& img)
{
    if constexpr (std::is_same_v<T, float>) {
        return img;
    } else {
        ImageT2<float> f;
        f.assignConvert(img);
        return f;
    }
}

void gaussMean(const ::cv::Mat& in, ::cv::Mat& out, int radius)
{
    // Odd for every radius, as OpenCV requires: radius 2 gives a 5 x 5 kernel.
    const int k = 2 * radius + 1;
    ::cv::GaussianBlur(in, out, ::cv::Size(k, k), 1.0, 1.0, ::cv::BORDER_DEFAULT);
}

} // namespace

template <typename T>
void filterGuided(const ImageT2<T>& src, ImageT2<T>& tgt, ImageT2<T>& guide, int radius, double eps)
{
    if (&src != &tgt && src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    if (src.isEmpty())
        return;
    // Taken before the target is re-assigned, which may be the guide.
    const ImageT2<float> p = floatPixels(src);
    const ImageT2<float> g = floatPixels(guide);
    if (tgt.w() != src.w() || tgt.h() != src.h())
        detail::reassign(tgt, src.w(), src.h());
    ImageT2<float> q(static_cast<unsigned long>(src.w()), static_cast<unsigned long>(src.h()));
    {
        const ::cv::Mat P = viewHeader(p, CV_32FC1);
        const ::cv::Mat I = viewHeader(g, CV_32FC1);
        ::cv::Mat Q = viewHeader(q, CV_32FC1);
        if (I.size() != P.size())
            ::cv::error(::cv::Error::StsUnmatchedSizes, "guide and source sizes differ", CV_Func, __FILE__,
                        __LINE__);

        ::cv::Mat meanI, corrI, meanP, corrIp, prod;
        gaussMean(I, meanI, radius);
        gaussMean(P, meanP, radius);
        ::cv::multiply(I, I, prod);
        gaussMean(prod, corrI, radius);
        ::cv::multiply(I, P, prod);
        gaussMean(prod, corrIp, radius);

        // a and b in one pass over the four means, written over corrI and corrIp.
        const float e = static_cast<float>(eps);
        const int w = P.cols;
        for (int y = 0; y < P.rows; ++y) {
            const float* mi = meanI.ptr<float>(y);
            const float* mp = meanP.ptr<float>(y);
            float* a = corrI.ptr<float>(y);
            float* b = corrIp.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                // Variance and covariance as the mean of products less the product of means. With
                // mi 2, mp 3, a[x] 5, b[x] 8 and e 1: varI = 1, covIp = 2, ax = 1, and b[x]
                // becomes 1.
                const float varI = a[x] - mi[x] * mi[x];
                const float covIp = b[x] - mi[x] * mp[x];
                // Where the guide is flat, varI is near 0 and a positive eps pulls ax towards 0,
                // leaving b at about the source's local mean.
                const float ax = covIp / (varI + e);
                a[x] = ax;
                b[x] = mp[x] - ax * mi[x];
            }
        }
        gaussMean(corrI, meanI, radius);  // mean of a
        gaussMean(corrIp, meanP, radius); // mean of b
        for (int y = 0; y < P.rows; ++y) {
            const float* ma = meanI.ptr<float>(y);
            const float* mb = meanP.ptr<float>(y);
            const float* i = I.ptr<float>(y);
            float* out = Q.ptr<float>(y);
            for (int x = 0; x < w; ++x)
                out[x] = ma[x] * i[x] + mb[x];
        }
    }
    // Written only after the last read of I, which may share the target's pixels when the guide is
    // the target.
    q.copyTo(tgt, PointT<int>(0, 0));
}

#define IMGT_CV_GUIDED_INSTANCES(T)                                                                \
    template void filterGuided(const ImageT2<T>&, ImageT2<T>&, ImageT2<T>&, int, double);
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_CV_GUIDED_INSTANCES)
#undef IMGT_CV_GUIDED_INSTANCES

} // namespace imgt::cv
