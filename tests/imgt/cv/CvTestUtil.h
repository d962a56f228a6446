#pragma once
// Helpers of the OpenCV bridge tests: raised-message capture, patterned images and
// comparison of images with OpenCV matrices.
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <string>

#include "imgt/cv/opencv/cvMat.h"
#include "../RaiseText.h"
#include "imgt/exception.h"
#include "imgt/imageT2.h"

namespace imgt::test {

// Whether f throws OpenCV's own exception.
template <typename F>
bool throwsCv(F&& f)
{
    try {
        f();
    } catch (const ::cv::Exception&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// w x h image of reproducible values in [lo, hi].
template <typename T>
ImageT2<T> patterned(int w, int h, double lo = 0, double hi = 255, std::uint32_t seed = 7)
{
    ImageT2<T> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (T& p : img) {
        seed = seed * 1664525u + 1013904223u;
        p = static_cast<T>(lo + (hi - lo) * ((seed >> 8) / 16777216.0));
    }
    return img;
}

// A compact OpenCV copy of the image's view.
template <typename T>
::cv::Mat matCopy(const ImageT2<T>& img)
{
    return imgt::cv::viewHeader(img, imgt::cv::cvTypeOf<T>()).clone();
}

// Whether the image's view equals m bit for bit.
template <typename T>
bool sameAs(const ImageT2<T>& img, const ::cv::Mat& m)
{
    if (img.w() != m.cols || img.h() != m.rows)
        return false;
    for (int y = 0; y < img.h(); ++y)
        for (int x = 0; x < img.w(); ++x)
            if (std::memcmp(&img.at(x, y), &m.at<T>(y, x), sizeof(T)) != 0)
                return false;
    return true;
}

} // namespace imgt::test
