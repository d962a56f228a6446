/*
 * Halves images by a Gaussian pyramid step and scales a region of one image into a place in
 * another. The two-image pyrDown refuses shared pixels, so the in-place form reaches it through
 * runInPlace. The resize function instead writes into the target's existing view, grows it when
 * the result does not fit, and holds its own handle on the source meanwhile.
 */
#include "imgt/cv/opencv/resizing.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/formatter.h"

namespace imgt::cv {

namespace {

int interpolationCode(Interpolation i)
{
    const int v = static_cast<int>(i);
    // Codes 0 to 4 pass unchanged; any other value, such as 5 or -3, becomes -1.
    return v >= 0 && v <= 4 ? v : -1;
}

// side * f rounded half away from zero, clamped to the int range.
int scaledSide(int side, double f)
{
    const double v = std::round(static_cast<double>(side) * f);
    // Written as a negated test so that NaN also ends here and never reaches the cast, which would
    // be undefined for it. In the normal case a side of 5 at 0.5 gives 2.5 and so 3.
    if (!(v < static_cast<double>(INT_MAX)))
        return INT_MAX;
    if (v < static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

template <typename T>
void pyrDown(const ImageT2<T>& src, ImageT2<T>& tgt, const Size& size)
{
    const int type = cvType<T>();
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    if (src.isEmpty())
        return;
    // The signs are checked before the area, since two negative sides would multiply to a positive
    // one.
    IMGT_CHECK(size.w >= 0 && size.h >= 0, std::invalid_argument, "Invalid pyramid size: " << size);
    // A source of 101 x 50 and a size without area give 50 x 25. OpenCV accepts an output side
    // only if its double is within 2 of the source's side, so a size far from the source's own
    // fails in the call below.
    const Size out = size.area() != 0 ? Size{size.w / 2, size.h / 2} : Size{src.w() / 2, src.h() / 2};
    detail::reassign(tgt, out.w, out.h);
    {
        const ::cv::Mat s = viewHeader(src, type);
        ::cv::Mat t = viewHeader(tgt, type);
        ::cv::pyrDown(s, t, ::cv::Size(out.w, out.h));
    }
    tgt.attrib().pixelUm = (src.attrib().pixelUm / 1000) * 2 * 1000;
    tgt.attrib().pixelMax = src.attrib().pixelMax;
}

template <typename T>
void pyrDown(ImageT2<T>& img, const Size& size)
{
    detail::runInPlace(img, [&](const ImageT2<T>& src, ImageT2<T>& tgt) { pyrDown(src, tgt, size); });
}

template <typename T>
void resize(const ImageT2<T>& src, ImageT2<T>& tgt, Interpolation interpolation, const Rect& roi,
            const PointT<int>& pos, double fx, double fy)
{
    if (&src != &tgt && src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    const int type = cvType<T>();
    if (src.isEmpty())
        return;
    Rect region;
    // Compared by address: only the Rect::null() object itself selects the whole view, while
    // another rectangle with equal values is taken as the region given.
    if (&roi == &Rect::null())
        region = src.box();
    else
        region.assign(roi);

    // Both factors must be positive to count. A 40 x 30 region at 0.5 and 0.5 gives 20 x 15;
    // without factors, a target 100 wide and pos.x = 10 give a rectangle ending at 110, so the
    // target has to grow.
    const Rect out = fx > 0 && fy > 0
                         ? Rect(pos.x, pos.y, scaledSide(region.w(), fx), scaledSide(region.h(), fy))
                         : Rect(pos.x, pos.y, tgt.w(), tgt.h());

    // Keeps the source's block alive while the target grows: they may be one image.
    const ImageT2<T> source(src);
    const ::cv::Mat s = regionHeader(viewHeader(source, type), region);

    // A rectangle before the view cannot be reached by growing; OpenCV rejects it below.
    if (pos.x >= 0 && pos.y >= 0 && !tgt.box().contains(out)) {
        // Summed in long long because a clamped side of INT_MAX plus any positive offset would
        // overflow int.
        const long long needW = static_cast<long long>(out.x()) + out.w();
        const long long needH = static_cast<long long>(out.y()) + out.h();
        IMGT_CHECK(needW <= INT_MAX && needH <= INT_MAX, std::out_of_range,
                   "Position: " << pos << " too far for size: " << out.dims());
        // Each side grows to what the rectangle needs and never shrinks, so no
        // pixel to the right or below is lost.
        tgt.resize(std::max(tgt.w(), static_cast<int>(needW)), std::max(tgt.h(), static_cast<int>(needH)),
                   InitValue<T>(T(0), true));
    }
    ::cv::Mat t = regionHeader(viewHeader(tgt, type), out);
    ::cv::resize(s, t, ::cv::Size(out.w(), out.h()), 0, 0, interpolationCode(interpolation));
}

#define IMGT_CV_PYRDOWN_INSTANCES(T)                                                               \
    template void pyrDown(const ImageT2<T>&, ImageT2<T>&, const Size&);                            \
    template void pyrDown(ImageT2<T>&, const Size&);
IMGT_CV_PYRDOWN_INSTANCES(double)
IMGT_CV_PYRDOWN_INSTANCES(float)
IMGT_CV_PYRDOWN_INSTANCES(int)
IMGT_CV_PYRDOWN_INSTANCES(short)
IMGT_CV_PYRDOWN_INSTANCES(signed char)
IMGT_CV_PYRDOWN_INSTANCES(unsigned short)
IMGT_CV_PYRDOWN_INSTANCES(unsigned char)
#undef IMGT_CV_PYRDOWN_INSTANCES

#define IMGT_CV_RESIZE_INSTANCES(T)                                                                \
    template void resize(const ImageT2<T>&, ImageT2<T>&, Interpolation, const Rect&, const PointT<int>&, double, \
                         double);
IMGT_CV_RESIZE_INSTANCES(unsigned char)
IMGT_CV_RESIZE_INSTANCES(short)
IMGT_CV_RESIZE_INSTANCES(unsigned short)
IMGT_CV_RESIZE_INSTANCES(unsigned int)
IMGT_CV_RESIZE_INSTANCES(unsigned long long)
#undef IMGT_CV_RESIZE_INSTANCES

} // namespace imgt::cv
