/*
 * Runs OpenCV's pyramid, median, resize and border functions on toolkit images, with headers that
 * let OpenCV write into the image's own pixels. The pyramid steps and resize allocate a result of
 * the final size and then set its pixel size and maximum, while the median and makeBorders write
 * into a target given by the caller. That works only as long as the header already has the
 * output's size and type, since OpenCV otherwise allocates a block of its own; makeBorders is the
 * one that detects this and copies the result back.
 */
#include "imgt/cv/opencv2/adapters.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <stdexcept>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/formatter.h"

namespace imgt::cv {
namespace {

// The enum's numbers are passed on as OpenCV's codes; a value outside 0 to 4 becomes -1.
int mapInterpolation(Interpolation i)
{
    const int v = static_cast<int>(i);
    return v >= 0 && v <= 4 ? v : -1;
}

// Values 0 to 5 and exactly 16 pass unchanged. Sums with 16 do not: 17 becomes -1.
int mapBorderKind(BorderKind k)
{
    const int v = static_cast<int>(k);
    return (v >= 0 && v <= 5) || v == 16 ? v : -1;
}

// New owned image of size, pixels unset: OpenCV writes every one.
template <typename T>
ImageT2<T> allocateUnfilled(const Size& size)
{
    return ImageT2<T>(static_cast<unsigned long>(size.w), static_cast<unsigned long>(size.h));
}

// Shared body of pyrDown and pyrUp: step is the OpenCV call, and umFactor scales the pixel size
// against the change in resolution, 2.0 for a step down and 0.5 for a step up.
template <typename T, typename Step>
ImageT2<T> pyrStep(const ImageT2<T>& src, const Size& size, const Size& defaultSize, double umFactor, Step step)
{
    const int type = cvType<T>();
    // Only (0, 0) selects the default; a size with a single 0 is taken as given.
    const Size out = size.w == 0 && size.h == 0 ? defaultSize : size;
    IMGT_CHECK(out.w >= 0 && out.h >= 0, std::invalid_argument, "Invalid pyramid size: " << out);
    ImageT2<T> result = allocateUnfilled<T>(out);
    ::cv::Mat dst = viewHeader(result, type);
    step(viewHeader(src, type), dst, ::cv::Size(out.w, out.h));
    // The result is a fresh image, so the source's attributes have to be carried over by hand.
    result.attrib().pixelUm = src.attrib().pixelUm * umFactor;
    result.attrib().pixelMax = src.attrib().pixelMax;
    return result;
}

} // namespace

template <typename T>
ImageT2<T> pyrDown(const ImageT2<T>& src, const Size& size)
{
    // Rounds up, so a width of 5 gives 3. The sum is 64-bit because adding 1 to the largest int
    // would overflow.
    const Size half{static_cast<int>((static_cast<long long>(src.w()) + 1) / 2),
                    static_cast<int>((static_cast<long long>(src.h()) + 1) / 2)};
    return pyrStep(src, size, half, 2.0, [](const ::cv::Mat& s, ::cv::Mat& d, const ::cv::Size& sz) {
        ::cv::pyrDown(s, d, sz);
    });
}

template <typename T>
ImageT2<T> pyrUp(const ImageT2<T>& src, const Size& size)
{
    // Keeps the doubling below within int. The check applies even when the caller passes a size of
    // its own.
    IMGT_CHECK(src.w() <= INT_MAX / 2 && src.h() <= INT_MAX / 2, std::invalid_argument,
               "Source too large: " << src.view().dims());
    // A level of width 5 that pyrDown made 3 wide comes back as 6 here; pass the size explicitly
    // to get 5 again.
    const Size twice{src.w() * 2, src.h() * 2};
    return pyrStep(src, size, twice, 0.5, [](const ::cv::Mat& s, ::cv::Mat& d, const ::cv::Size& sz) {
        ::cv::pyrUp(s, d, sz);
    });
}

template <typename T>
ImageT2<T> filterMedian(const ImageT2<T>& src, ImageT2<T>& tgt, int aperture)
{
    const int type = cvType<T>();
    if (src.isEmpty())
        return ImageT2<T>();
    // Must come before the size check, which a target without pixels would fail.
    if (tgt.isDataNull())
        tgt.assign(src.w(), src.h(), InitValue<T>());
    IMGT_CHECK(tgt.w() >= src.w() && tgt.h() >= src.h(), std::range_error,
               "Target view: " << tgt.view().dims() << " too small for src: " << src.view().dims());
    // A source that shares pixels with the target is read from a copy, so that no
    // output lands on a pixel still to be read.
    const ImageT2<T> in = src.isOverlapped(tgt) ? src.cloneView() : src;
    ::cv::Mat dst = regionHeader(viewHeader(tgt, type), Rect(0, 0, src.w(), src.h()));
    ::cv::medianBlur(viewHeader(in, type), dst, aperture);
    // Returns the whole target, which may be larger than the filtered part in its top-left corner.
    return tgt;
}

template <typename T>
ImageT2<T> filterMedian(const ImageT2<T>& src, int aperture)
{
    // Starts without pixels, so the call below allocates it at src's size; the returned image
    // shares that block, with no second copy.
    ImageT2<T> tgt;
    return filterMedian(src, tgt, aperture);
}

template <typename T>
ImageT2<T> resize(const ImageT2<T>& src, const Size& size, Interpolation interpolation)
{
    const int type = cvType<T>();
    // The type is resolved before this, so an unsupported type raises even for an empty source.
    if (src.isEmpty())
        return ImageT2<T>();
    IMGT_CHECK(size.w > 0 && size.h > 0, std::invalid_argument, "Invalid target size: " << size);
    ImageT2<T> result = allocateUnfilled<T>(size);
    ::cv::Mat dst = viewHeader(result, type);
    ::cv::resize(viewHeader(src, type), dst, ::cv::Size(size.w, size.h), 0, 0, mapInterpolation(interpolation));
    result.attrib().pixelMax = src.attrib().pixelMax;
    // Only the width counts: 200 columns of pixel size 1.5 resized to 50 give 6, whatever the
    // heights are.
    result.attrib().pixelUm = src.attrib().pixelUm * src.w() / size.w;
    return result;
}

template <typename T>
void makeBorders(const ImageT2<T>& src, ImageT2<T>& tgt, int top, int bottom, int left, int right,
                 BorderKind kind, double value)
{
    const int border = mapBorderKind(kind);
    const int type = cvType<T>();
    // Returns before the widths are checked, so negative widths raise nothing for an empty source.
    if (src.isEmpty())
        return;
    IMGT_CHECK(top >= 0 && bottom >= 0 && left >= 0 && right >= 0, std::invalid_argument,
               "Negative border: " << top << ", " << bottom << ", " << left << ", " << right);
    // Summed in 64 bits, so that large borders are caught by the check below instead of
    // overflowing int.
    const long long w = static_cast<long long>(src.w()) + left + right;
    const long long h = static_cast<long long>(src.h()) + top + bottom;
    IMGT_CHECK(w <= INT_MAX && h <= INT_MAX, std::invalid_argument, "Bordered size too large: " << w << ", " << h);
    // A target that shares pixels with the source would be written while read.
    const ImageT2<T> in = src.isOverlapped(tgt) ? src.cloneView() : src;
    if (tgt.isEmpty())
        tgt.assign(static_cast<int>(w), static_cast<int>(h), InitValue<T>());
    ::cv::Mat dst = viewHeader(tgt, type);
    // Remembered to tell afterwards whether OpenCV kept the target's block; it replaces the
    // header's data when the size doesn't match.
    const uchar* before = dst.data;
    ::cv::copyMakeBorder(viewHeader(in, type), dst, top, bottom, left, right, border, ::cv::Scalar(value, 0, 0, 0));
    if (dst.data != before) {
        // OpenCV wrote into a block of its own (a target of another size): the
        // target takes a copy, since that block dies with the header.
        ImageT2<T> made(static_cast<unsigned long>(dst.cols), static_cast<unsigned long>(dst.rows));
        ::cv::Mat madeHeader = viewHeader(made, type);
        dst.copyTo(madeHeader);
        // The target ends up with exactly the bordered size, even if it was larger: a 100 x 50
        // source with 2 columns left and right and 1 row above and below turns a 200 x 200 target
        // into 104 x 52.
        tgt = made;
    }
    // Set last, so that the attributes also reach a target just replaced by made.
    tgt.attrib().pixelUm = src.attrib().pixelUm;
    tgt.attrib().pixelMax = src.attrib().pixelMax;
}

#define IMGT_CV2_PYR(T)                                                                            \
    template ImageT2<T> pyrDown(const ImageT2<T>&, const Size&);                                   \
    template ImageT2<T> pyrUp(const ImageT2<T>&, const Size&);
// Each group of functions has its own type list, and a call with a type outside it does not link:
// int has pyramids, resize and borders, but no median.
IMGT_CV2_PYR(double)
IMGT_CV2_PYR(float)
IMGT_CV2_PYR(int)
IMGT_CV2_PYR(short)
IMGT_CV2_PYR(signed char)
IMGT_CV2_PYR(unsigned short)
IMGT_CV2_PYR(unsigned char)
#undef IMGT_CV2_PYR

#define IMGT_CV2_MEDIAN(T)                                                                         \
    template ImageT2<T> filterMedian(const ImageT2<T>&, ImageT2<T>&, int);                         \
    template ImageT2<T> filterMedian(const ImageT2<T>&, int);
IMGT_CV2_MEDIAN(float)
IMGT_CV2_MEDIAN(unsigned short)
IMGT_CV2_MEDIAN(unsigned char)
#undef IMGT_CV2_MEDIAN

#define IMGT_CV2_RESIZE_BORDERS(T)                                                                 \
    template ImageT2<T> resize(const ImageT2<T>&, const Size&, Interpolation);                     \
    template void makeBorders(const ImageT2<T>&, ImageT2<T>&, int, int, int, int, BorderKind, double);
IMGT_CV2_RESIZE_BORDERS(unsigned char)
IMGT_CV2_RESIZE_BORDERS(double)
IMGT_CV2_RESIZE_BORDERS(float)
IMGT_CV2_RESIZE_BORDERS(short)
IMGT_CV2_RESIZE_BORDERS(unsigned short)
IMGT_CV2_RESIZE_BORDERS(int)
IMGT_CV2_RESIZE_BORDERS(unsigned int)
IMGT_CV2_RESIZE_BORDERS(unsigned long long)
#undef IMGT_CV2_RESIZE_BORDERS

} // namespace imgt::cv
