#include "imgt/cv/opencv/edges.h"

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv/derivatives.h"
#include "imgt/exception.h"

namespace imgt::cv {

namespace {

template <typename T>
T storeMagnitude(double v)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        // v is never negative: saturate at the top, round half up.
        constexpr double top = static_cast<double>(std::numeric_limits<T>::max());
        return static_cast<T>((v < top ? v : top) + 0.5);
    }
}

template <typename T>
double meanAbs(T a, T b)
{
    if constexpr (std::is_same_v<T, float>)
        return static_cast<double>(std::fabs(a) + std::fabs(b)) * 0.5; // summed in float
    else
        return (std::fabs(static_cast<double>(a)) + std::fabs(static_cast<double>(b))) * 0.5;
}

// Rows of the y derivative computed per pass: small enough to stay in cache between
// the derivative and the combination. OpenCV filters a band of full region width as
// part of the source view, so the bands together equal one pass over the region.
constexpr int kBandRows = 32;

// Combines rows [y0, y0 + rows) of tgt (holding the x derivative) with the rows of
// band b (the y derivative) into tgt, row by row at the target's own view positions,
// so a view narrower than its buffer leaves the pixels beside it alone. Each row is
// read before it is written.
template <typename T>
void combineRows(ImageT2<T>& tgt, const ImageT2<T>& b, int y0, int rows, FindEdgesOpt opt, std::vector<double>& sums)
{
    const int w = tgt.w();
    for (int i = 0; i < rows; ++i) {
        T* pt = &tgt.at(0, y0 + i);
        const T* pb = &b.at(0, i);
        if (opt == FEO_EUCLID) {
            // Squares and sums in double as written; OpenCV's vectorised square root is
            // correctly rounded, as std::sqrt.
            double* const s = sums.data();
            for (int x = 0; x < w; ++x) {
                const double da = pt[x];
                const double db = pb[x];
                s[x] = da * da + db * db;
            }
            ::cv::hal::sqrt64f(s, s, w);
            for (int x = 0; x < w; ++x)
                pt[x] = storeMagnitude<T>(s[x]);
        } else {
            for (int x = 0; x < w; ++x)
                pt[x] = storeMagnitude<T>(meanAbs(pt[x], pb[x]));
        }
    }
}

void checkKernelSize(int ksize)
{
    if ((ksize & 1) == 0)
        IMGT_RAISE("Kernelsize must be odd: %d.", ksize);
}

// Gradient magnitude of roi (inside the source view, or OpenCV refuses it) into tgt,
// re-assigned to roi's size when it differs. The x derivative goes straight into the
// target and the y derivative through a band, which saves two images of the output
// size per call. The first band runs before the x pass, so arguments OpenCV refuses
// leave the target's pixels alone; so does an unknown option.
template <typename T>
void edgeMagnitude(const ImageT2<T>& src, const Rect& roi, ImageT2<T>& tgt, int dx, int dy, int ksize,
                   FindEdgesOpt opt, double scale, double delta)
{
    if (tgt.w() != roi.w() || tgt.h() != roi.h())
        detail::reassign(tgt, roi.w(), roi.h());
    if (opt != FEO_EUCLID && opt != FEO_MEAN_ABS) {
        ImageT2<T> a;
        ImageT2<T> b;
        filterSobel(src, roi, a, dx, 0, ksize, scale, delta, BT_DEFAULT);
        filterSobel(src, roi, b, 0, dy, ksize, scale, delta, BT_DEFAULT);
        IMGT_RAISE("Unknown option: %d.", static_cast<int>(opt));
    }
    const int band = roi.h() < kBandRows ? roi.h() : kBandRows;
    ImageT2<T> b;
    auto yBand = [&](int y0, int rows) {
        filterSobel(src, Rect(roi.x(), roi.y() + y0, roi.w(), rows), b, 0, dy, ksize, scale, delta, BT_DEFAULT);
    };
    yBand(0, band);
    filterSobel(src, roi, tgt, dx, 0, ksize, scale, delta, BT_DEFAULT);
    std::vector<double> sums(static_cast<std::size_t>(roi.w()));
    for (int y0 = 0; y0 < roi.h(); y0 += band) {
        const int rows = roi.h() - y0 < band ? roi.h() - y0 : band;
        if (y0 > 0)
            yBand(y0, rows);
        combineRows(tgt, b, y0, rows, opt, sums);
    }
}

} // namespace

template <typename T>
void findEdges(const ImageT2<T>& src, ImageT2<T>& tgt, int dx, int dy, int ksize, double scale, double delta)
{
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    checkKernelSize(ksize);
    if (src.isEmpty())
        return;
    edgeMagnitude(src, src.box(), tgt, dx, dy, ksize, FEO_EUCLID, scale, delta);
}

template <typename T>
void findEdges(const ImageT2<T>& src, Rect roi, ImageT2<T>& tgt, int dx, int dy, int ksize, FindEdgesOpt opt,
               double scale, double delta)
{
    if (src.isOverlapped(tgt))
        IMGT_RAISE("srcdata == tgtdata");
    checkKernelSize(ksize);
    if (src.isEmpty())
        return;
    if (roi == Rect::null())
        roi = src.box();
    edgeMagnitude(src, roi, tgt, dx, dy, ksize, opt, scale, delta);
}

#define IMGT_CV_EDGES_WHOLE(T)                                                                     \
    template void findEdges(const ImageT2<T>&, ImageT2<T>&, int, int, int, double, double);
#define IMGT_CV_EDGES_REGION(T)                                                                    \
    template void findEdges(const ImageT2<T>&, Rect, ImageT2<T>&, int, int, int, FindEdgesOpt, double, double);
IMGT_CV_EDGES_WHOLE(unsigned char)
IMGT_CV_EDGES_WHOLE(unsigned short)
IMGT_CV_EDGES_WHOLE(short)
IMGT_CV_EDGES_WHOLE(float)
IMGT_CV_EDGES_WHOLE(double)
IMGT_CV_EDGES_REGION(unsigned char)
IMGT_CV_EDGES_REGION(signed char)
IMGT_CV_EDGES_REGION(unsigned short)
IMGT_CV_EDGES_REGION(short)
IMGT_CV_EDGES_REGION(int)
IMGT_CV_EDGES_REGION(float)
IMGT_CV_EDGES_REGION(double)
#undef IMGT_CV_EDGES_WHOLE
#undef IMGT_CV_EDGES_REGION

} // namespace imgt::cv
