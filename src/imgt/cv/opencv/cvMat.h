#pragma once
// OpenCV matrix headers over toolkit images, and the argument frame shared by
// the bridge's operations. Pulls in OpenCV's core header: include it only from
// the bridge's own sources (and their tests), never from toolkit headers.
//
// Inside namespace imgt::cv the name cv:: means this namespace; OpenCV is ::cv.
#include <opencv2/core.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "imgt/buffer.h"
#include "imgt/exception.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"

namespace imgt::cv {

// Single-channel OpenCV type of pixel type T; -1 where OpenCV has none.
template <typename T>
constexpr int cvTypeOf()
{
    if constexpr (std::is_same_v<T, unsigned char>)
        return CV_8UC1;
    else if constexpr (std::is_same_v<T, signed char>)
        return CV_8SC1;
    else if constexpr (std::is_same_v<T, unsigned short>)
        return CV_16UC1;
    else if constexpr (std::is_same_v<T, short>)
        return CV_16SC1;
    else if constexpr (std::is_same_v<T, int>)
        return CV_32SC1;
    else if constexpr (std::is_same_v<T, float>)
        return CV_32FC1;
    else if constexpr (std::is_same_v<T, double>)
        return CV_64FC1;
    else
        return -1;
}

// OpenCV type of T. Types without one raise "no such cv-type as T", located at the
// caller's check (the default arguments take the calling file and line).
template <typename T>
int cvType(const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    constexpr int type = cvTypeOf<T>();
    if (type < 0)
        Exception::raise("Exception", "no such cv-type as T", file, line);
    return type;
}

namespace detail {

// First view pixel; null for an image without pixels.
template <typename T>
T* originOf(const ImageT2<T>& img)
{
    return const_cast<T*>(img.origin());
}

// Raised when a view does not lie inside its own buffer (a row length changed
// under it): OpenCV would otherwise read or write past the block.
template <typename T>
void checkViewInBuffer(const ImageT2<T>& img, const char* file, int line)
{
    if (img.isEmpty())
        return;
    const std::size_t last = img.dataOffset() +
                             (static_cast<std::size_t>(img.h()) - 1) * img.dataRowLength() +
                             static_cast<std::size_t>(img.w());
    if (img.dataRowLength() < static_cast<std::size_t>(img.w()) || last > img.dataCapasity())
        Exception::raise("Exception", "view outside its buffer", file, line);
}

} // namespace detail

// Header over an image's view: h rows of w pixels from the view origin, rows one
// buffer row length apart. Shares the pixels, owns nothing; the image must outlive
// it. The header knows nothing beyond the view, so filters see the view's edges
// as the image's edges. type is cvType<T>() of the caller's check.
template <typename T>
::cv::Mat viewHeader(const ImageT2<T>& img, int type)
{
    if (img.isEmpty())
        return ::cv::Mat(img.h(), img.w(), type, static_cast<void*>(nullptr));
    detail::checkViewInBuffer(img, __FILE__, __LINE__);
    return ::cv::Mat(img.h(), img.w(), type, detail::originOf(img), img.dataRowLength() * sizeof(T));
}

// Header over an image's whole buffer (row length wide); its sub-header of the
// view rectangle lets OpenCV see the buffer's pixels around the view.
template <typename T>
::cv::Mat bufferHeader(const ImageT2<T>& img, int type)
{
    const std::size_t rowLength = img.dataRowLength();
    const std::size_t rows = rowLength ? img.dataCapasity() / rowLength : 0;
    if (rows == 0 || img.isDataNull())
        return ::cv::Mat(0, 0, type, static_cast<void*>(nullptr));
    if (rows > static_cast<std::size_t>(INT_MAX) || rowLength > static_cast<std::size_t>(INT_MAX))
        Exception::raise("Exception", "buffer too large for a matrix header", __FILE__, __LINE__);
    return ::cv::Mat(static_cast<int>(rows), static_cast<int>(rowLength), type,
                     const_cast<T*>(img.buffer().data()), rowLength * sizeof(T));
}

// Sub-header of r (in the header's coordinates). OpenCV's own test of the region
// adds in int and can overflow; this one cannot, and fails the same way.
inline ::cv::Mat regionHeader(const ::cv::Mat& m, const Rect& r)
{
    if (r.x() < 0 || r.y() < 0 || static_cast<long long>(r.x()) + r.w() > m.cols ||
        static_cast<long long>(r.y()) + r.h() > m.rows)
        ::cv::error(::cv::Error::StsAssert, "region lies inside the matrix", CV_Func, __FILE__, __LINE__);
    return ::cv::Mat(m, ::cv::Rect(r.x(), r.y(), r.w(), r.h()));
}

namespace detail {

// Options of initSrcTgt and initSrcTgtRoi.
struct InitOptions {
    bool keepTgtSize = false;  // initSrcTgt leaves the target's size as it is
    bool allowInPlace = false; // source and target may share pixels
};

// The target becomes a new owned w x h image, pixels unset, default attributes;
// images that shared its old block keep it.
template <typename T>
void reassign(ImageT2<T>& img, int w, int h)
{
    img.assign(w, h, InitValue<T>());
}

// Frame of an operation on whole views: checks, sizes the target to the source
// and makes both view headers. Returns the OpenCV type of T.
template <typename T>
int initSrcTgt(const ImageT2<T>& src, ImageT2<T>& tgt, ::cv::Mat& srcMat, ::cv::Mat& tgtMat,
               const InitOptions& opt)
{
    // Only the first view pixels are compared; two images without pixels match too.
    if (!opt.allowInPlace && originOf(tgt) == originOf(src))
        IMGT_RAISE("srcdata == tgtdata");
    if (!opt.keepTgtSize && (tgt.w() != src.w() || tgt.h() != src.h()))
        reassign(tgt, src.w(), src.h());
    const int type = cvType<T>();
    srcMat = viewHeader(src, type);
    tgtMat = viewHeader(tgt, type);
    return type;
}

// Frame of an operation on a region: the source header covers roi of the source
// (an empty roi: the whole view), the target header a region of the same size at
// pos in the target. A target object other than the source that is too small for
// the region is re-assigned to the region's size; a larger one keeps its other
// pixels. An empty source leaves both headers and the target as they are.
template <typename T>
int initSrcTgtRoi(const ImageT2<T>& src, const Rect& roi, ImageT2<T>& tgt, const PointT<int>& pos,
                  ::cv::Mat& srcMat, ::cv::Mat& tgtMat, const InitOptions& opt)
{
    if (!opt.allowInPlace && src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    const int type = cvType<T>();
    if (src.isEmpty())
        return type;
    const Rect region = roi.area() <= 0 ? src.box() : roi;
    if (&tgt != &src && (tgt.w() < region.w() || tgt.h() < region.h()))
        reassign(tgt, region.w(), region.h());
    srcMat = regionHeader(viewHeader(src, type), region);
    tgtMat = regionHeader(viewHeader(tgt, type), Rect(pos.x, pos.y, region.w(), region.h()));
    return type;
}

// In-place form: runs op(image, temporary) and gives the image the temporary's
// block; the image keeps its pixel size and maximum, and images that shared its
// old block keep the old pixels. An empty view stays as it was.
template <typename T, typename Op>
void runInPlace(ImageT2<T>& img, Op&& op)
{
    ImageT2<T> result;
    op(static_cast<const ImageT2<T>&>(img), result);
    if (!img.isEmpty())
        img.swapPixels(result);
}

} // namespace detail
} // namespace imgt::cv
