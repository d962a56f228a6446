/*
 * Arithmetic on float vectors and two neighbourhood filters on float images, each call answering
 * with a status code. Vector calls validate through the check overloads and then work element by
 * element; image calls validate through checkImage and find their rows with rowAt, which takes
 * steps in bytes. Arguments are tested before the first write, so an error status leaves the
 * destination as it was. No state is kept between calls.
 */
#include "platform/ipp/ipp.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The element loops are written plainly; the build vectorises this file.

namespace {

// Yields ippStsNoErr, which is 0, for good arguments, so callers can test the result as a
// condition. A null pointer is reported ahead of a bad length, and a length of 0 counts as an
// error.
inline IppStatus check(const void* a, int len)
{
    if (!a)
        return ippStsNullPtrErr;
    return len <= 0 ? ippStsSizeErr : ippStsNoErr;
}

inline IppStatus check(const void* a, const void* b, int len)
{
    return b ? check(a, len) : ippStsNullPtrErr;
}

inline IppStatus check(const void* a, const void* b, const void* c, int len)
{
    return c ? check(a, b, len) : ippStsNullPtrErr;
}

} // namespace

// Element i of the result depends on element i of the source alone, so pDst may equal pSrc.
IppStatus ippsSqr_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc, pDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pDst[i] = pSrc[i] * pSrc[i];
    return ippStsNoErr;
}

IppStatus ippsSqr_32f_I(Ipp32f* pSrcDst, int len)
{
    if (IppStatus s = check(pSrcDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] *= pSrcDst[i];
    return ippStsNoErr;
}

IppStatus ippsMulC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc, pDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pDst[i] = pSrc[i] * val;
    return ippStsNoErr;
}

IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len)
{
    if (IppStatus s = check(pSrcDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] *= val;
    return ippStsNoErr;
}

// Accumulates, so pSrcDst must hold valid values beforehand.
IppStatus ippsAddProductC_32f(const Ipp32f* pSrc, const Ipp32f val, Ipp32f* pSrcDst, int len)
{
    if (IppStatus s = check(pSrc, pSrcDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] += pSrc[i] * val;
    return ippStsNoErr;
}

IppStatus ippsAddC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len)
{
    if (IppStatus s = check(pSrcDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] += val;
    return ippStsNoErr;
}

IppStatus ippsSubC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc, pDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pDst[i] = pSrc[i] - val;
    return ippStsNoErr;
}

IppStatus ippsAbs_32f_I(Ipp32f* pSrcDst, int len)
{
    if (IppStatus s = check(pSrcDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] = std::fabs(pSrcDst[i]);
    return ippStsNoErr;
}

// Limits the magnitude from below before inverting, which bounds the result to 1 / level for a
// positive level. With level 0.5, 4 becomes 0.25 and -0.1 becomes -2. With level 0 nothing is
// limited, and a zero element gives infinity.
IppStatus ippsThreshold_LTInv_32f_I(Ipp32f* pSrcDst, int len, Ipp32f level)
{
    if (IppStatus s = check(pSrcDst, len))
        return s;
    if (level < 0)
        return ippStsBadArgErr;
    for (int i = 0; i < len; ++i) {
        const float x = pSrcDst[i];
        // copysign also keeps the sign of a negative zero, which a comparison with 0 would miss.
        const float a = std::fabs(x) < level ? std::copysign(level, x) : x;
        pSrcDst[i] = 1.0f / a;
    }
    return ippStsNoErr;
}

IppStatus ippsThreshold_32f_I(Ipp32f* pSrcDst, int len, Ipp32f level, IppCmpOp relOp)
{
    if (IppStatus s = check(pSrcDst, len))
        return s;
    if (relOp == ippCmpGreater) {
        for (int i = 0; i < len; ++i)
            pSrcDst[i] = pSrcDst[i] > level ? level : pSrcDst[i];
    } else if (relOp == ippCmpLess) {
        for (int i = 0; i < len; ++i)
            pSrcDst[i] = pSrcDst[i] < level ? level : pSrcDst[i];
    } else {
        // The other comparison kinds are refused before any element changes.
        return ippStsBadArgErr;
    }
    return ippStsNoErr;
}

IppStatus ippsMul_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc1, pSrc2, pDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pDst[i] = pSrc1[i] * pSrc2[i];
    return ippStsNoErr;
}

// Adds up in double and narrows to float once at the end, so small terms are not lost against a
// large running sum as they would be in float.
IppStatus ippsSum_32f(const Ipp32f* pSrc, int len, Ipp32f* pSum, IppHintAlgorithm)
{
    if (IppStatus s = check(pSrc, pSum, len))
        return s;
    int i = 0;
    double sum = 0;
#if defined(__SSE2__)
    __m128d a = _mm_setzero_pd(), b = _mm_setzero_pd();
    // Four floats per step: a collects the lower pair, b the upper pair. For the values 1 to 6, a
    // is {1, 2} and b is {3, 4}, which makes 10.
    for (; i + 4 <= len; i += 4) {
        const __m128 v = _mm_loadu_ps(pSrc + i);
        a = _mm_add_pd(a, _mm_cvtps_pd(v));
        b = _mm_add_pd(b, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    double lanes[2];
    _mm_storeu_pd(lanes, _mm_add_pd(a, b));
    sum = lanes[0] + lanes[1];
#endif
    // Takes over at the i where the block loop stopped, here adding 5 and 6 for a total of 21.
    // Without SSE2 it sums the whole vector.
    for (; i < len; ++i)
        sum += pSrc[i];
    *pSum = float(sum);
    return ippStsNoErr;
}

// Scales, rounds, then saturates. With scaleFactor 1 the value 5 becomes 2.5, which gives 2 for
// ippRndZero and ippRndNear but 3 for ippRndFinancial. A negative scaleFactor multiplies.
IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode, int scaleFactor)
{
    if (IppStatus s = check(pSrc, pDst, len))
        return s;
    const double scale = std::ldexp(1.0, -scaleFactor);
    // Double holds both int32 limits exactly; in float the upper one would round up to 2147483648
    // and no longer fit.
    constexpr double lo = std::numeric_limits<Ipp32s>::min(), hi = std::numeric_limits<Ipp32s>::max();
    for (int i = 0; i < len; ++i) {
        double v = double(pSrc[i]) * scale;
        switch (rndMode) {
        case ippRndZero:
            v = std::trunc(v);
            break;
        case ippRndFinancial:
            v = std::round(v);
            break;
        default:
            // nearbyint follows the current floating-point rounding mode, which by default sends
            // halves to the even neighbour.
            v = std::nearbyint(v);
            break;
        }
        // NaN needs its own case, as clamp lets it through and converting it to an integer is
        // undefined.
        pDst[i] = std::isnan(v) ? 0 : Ipp32s(std::clamp(v, lo, hi));
    }
    return ippStsNoErr;
}

IppStatus ippsMove_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc, pDst, len))
        return s;
    std::memmove(pDst, pSrc, sizeof(Ipp32f) * size_t(len));
    return ippStsNoErr;
}

IppStatus ippsSub_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc1, pSrc2, pDst, len))
        return s;
    // The operand order is easy to misread: pSrc1 = 3 and pSrc2 = 10 give 7.
    for (int i = 0; i < len; ++i)
        pDst[i] = pSrc2[i] - pSrc1[i];
    return ippStsNoErr;
}

IppStatus ippsAdd_32f_I(const Ipp32f* pSrc, Ipp32f* pSrcDst, int len)
{
    if (IppStatus s = check(pSrc, pSrcDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pSrcDst[i] += pSrc[i];
    return ippStsNoErr;
}

IppStatus ippsAdd_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc1, pSrc2, pDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pDst[i] = pSrc1[i] + pSrc2[i];
    return ippStsNoErr;
}

IppStatus ippsSqrt_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc, pDst, len))
        return s;
    // A negative element gives NaN; the status stays ippStsNoErr.
    for (int i = 0; i < len; ++i)
        pDst[i] = std::sqrt(pSrc[i]);
    return ippStsNoErr;
}

IppStatus ippsExp_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    if (IppStatus s = check(pSrc, pDst, len))
        return s;
    for (int i = 0; i < len; ++i)
        pDst[i] = std::exp(pSrc[i]);
    return ippStsNoErr;
}

IppStatus ippsExp_32f_A24(const Ipp32f* pSrc, Ipp32f* pDst, int len)
{
    return ippsExp_32f(pSrc, pDst, len);
}

namespace {

// Steps count bytes, hence the detour through char. y may be negative to reach rows above the
// region, and the 64-bit product keeps large images from overflowing int.
inline const Ipp32f* rowAt(const Ipp32f* p, int step, int y)
{
    return reinterpret_cast<const Ipp32f*>(reinterpret_cast<const char*>(p) + int64_t(step) * y);
}

inline Ipp32f* rowAt(Ipp32f* p, int step, int y)
{
    return reinterpret_cast<Ipp32f*>(reinterpret_cast<char*>(p) + int64_t(step) * y);
}

IppStatus checkImage(const void* src, int srcStep, const void* dst, int dstStep, IppiSize roi)
{
    if (!src || !dst)
        return ippStsNullPtrErr;
    if (roi.width <= 0 || roi.height <= 0)
        return ippStsSizeErr;
    // A step that is no multiple of 4 would put later rows at misaligned floats.
    if (srcStep <= 0 || dstStep <= 0 || srcStep % int(sizeof(Ipp32f)) || dstStep % int(sizeof(Ipp32f)))
        return ippStsStepErr;
    return ippStsNoErr;
}

} // namespace

// Centred 3 x 3 and 5 x 5 masks go to OpenCV; other shapes or anchors sort each window partially.
// Both read source pixels outside the region, as far as the mask reaches.
IppStatus ippiFilterMedian_32f_C1R(const Ipp32f* pSrc, int srcStep, Ipp32f* pDst, int dstStep, IppiSize dstRoiSize,
                                   IppiSize maskSize, IppiPoint anchor)
{
    if (IppStatus s = checkImage(pSrc, srcStep, pDst, dstStep, dstRoiSize))
        return s;
    if (maskSize.width <= 0 || maskSize.height <= 0)
        return ippStsMaskSizeErr;
    if (anchor.x < 0 || anchor.y < 0 || anchor.x >= maskSize.width || anchor.y >= maskSize.height)
        return ippStsAnchorErr;
    const int w = dstRoiSize.width, h = dstRoiSize.height;
    const int mw = maskSize.width, mh = maskSize.height;
    // The source sample under the mask's top left corner for destination pixel (0, 0).
    const Ipp32f* origin = rowAt(pSrc, srcStep, -anchor.y) - anchor.x;

    // OpenCV's float median takes square apertures of 3 and 5; given the whole neighbourhood
    // as its input, the inner part of its result is the median over the caller's pixels.
    if (mw == mh && (mw == 3 || mw == 5) && anchor.x == mw / 2 && anchor.y == mh / 2) {
        // Wraps the caller's memory without copying, widened by the mask: a 10 x 8 region with a 3
        // x 3 mask gives a 12 x 10 input. The const_cast only satisfies the constructor, as the
        // matrix is just read.
        const cv::Mat in(h + mh - 1, w + mw - 1, CV_32F, const_cast<Ipp32f*>(origin), size_t(srcStep));
        cv::Mat out;
        cv::medianBlur(in, out, mw);
        // Skips the outer ring of the result, where OpenCV had to make up border pixels. For 3 x
        // 3, out(1, 1) is destination (0, 0).
        for (int y = 0; y < h; ++y)
            std::memcpy(rowAt(pDst, dstStep, y), out.ptr<float>(y + anchor.y) + anchor.x, sizeof(Ipp32f) * size_t(w));
        return ippStsNoErr;
    }
    std::vector<Ipp32f> window(size_t(mw) * size_t(mh));
    // Index 4 of 9 for a 3 x 3 mask; with an even count such as 4 it is index 2, the upper of the
    // two middle values.
    const size_t mid = window.size() / 2;
    for (int y = 0; y < h; ++y) {
        Ipp32f* out = rowAt(pDst, dstStep, y);
        for (int x = 0; x < w; ++x) {
            Ipp32f* v = window.data();
            for (int j = 0; j < mh; ++j) {
                const Ipp32f* in = rowAt(origin, srcStep, y + j) + x;
                for (int i = 0; i < mw; ++i)
                    *v++ = in[i];
            }
            // Puts only the middle element in its sorted place, which is cheaper than a full sort.
            // The reordering does no harm, as the window is refilled for the next pixel.
            std::nth_element(window.begin(), window.begin() + std::ptrdiff_t(mid), window.end());
            out[x] = window[mid];
        }
    }
    return ippStsNoErr;
}

IppStatus ippiFilterGauss_32f_C1R(const Ipp32f* pSrc, int srcStep, Ipp32f* pDst, int dstStep, IppiSize roiSize,
                                  IppiMaskSize mask)
{
    if (IppStatus s = checkImage(pSrc, srcStep, pDst, dstStep, roiSize))
        return s;
    static const float k3[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
    static const float k5[5][5] = {
        {2, 7, 12, 7, 2}, {7, 31, 52, 31, 7}, {12, 52, 127, 52, 12}, {7, 31, 52, 31, 7}, {2, 7, 12, 7, 2},
    };
    int n;
    const float* kernel;
    float scale;
    if (mask == ippMskSize3x3) {
        n = 3;
        kernel = &k3[0][0];
        scale = 1.0f / 16;
    } else if (mask == ippMskSize5x5) {
        n = 5;
        kernel = &k5[0][0];
        // The 5 x 5 rows add up to 30, 128, 255, 128 and 30, together 571, so a flat area keeps
        // its level up to rounding. The 3 x 3 weights add up to 16 likewise.
        scale = 1.0f / 571;
    } else {
        return ippStsMaskSizeErr;
    }
    // Not in place: the source rows around a destination row must still hold their input.
    const int r = n / 2, w = roiSize.width;
    for (int y = 0; y < roiSize.height; ++y) {
        Ipp32f* out = rowAt(pDst, dstStep, y);
        // The row is built up by addition, one kernel weight at a time across its full width, so
        // it has to start at zero.
        std::fill_n(out, w, 0.0f);
        for (int j = 0; j < n; ++j) {
            // Shifted up and left by the radius, so that in[x + i] is column x + i - r. For y = 0
            // and j = 0 with a 3 x 3 mask this is row -1, starting at column -1.
            const Ipp32f* in = rowAt(pSrc, srcStep, y + j - r) - r;
            for (int i = 0; i < n; ++i) {
                const float k = kernel[j * n + i] * scale;
                for (int x = 0; x < w; ++x)
                    out[x] += k * in[x + i];
            }
        }
    }
    return ippStsNoErr;
}
