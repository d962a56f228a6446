#pragma once
// Matrix header over a toolkit image's view, for code that calls OpenCV itself.
// Pulls in OpenCV's core header: include it only where OpenCV is used anyway.
#include <opencv2/core.hpp>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"

namespace imgt::cv {

// Sub-header of the view inside a header over the whole buffer: the view's pixels
// at the buffer's row step, no copy. Writes through it change the image, which
// must outlive it. Raises "no such cv-type as T" for types OpenCV lacks.
template <typename T>
::cv::Mat convToCvMat(const ImageT2<T>& img)
{
    const int type = cvType<T>();
    if (img.isEmpty())
        return viewHeader(img, type);
    return regionHeader(bufferHeader(img, type), img.view());
}

} // namespace imgt::cv
