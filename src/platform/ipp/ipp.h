#pragma once
// Stand-in for the performance-primitives calls of the scanner SDK's filters: 32-bit float
// vector operations, the 2-D median and the fixed 5 x 5 Gaussian, under the names, argument
// order and semantics the filters were written against. Every call answers ippStsNoErr, or a
// negative status for a null pointer, a bad length or a bad mask (nothing is written then).
//
// Image calls take steps in bytes and read the neighbourhood of every destination pixel from
// the source, also outside the region: the caller keeps that memory valid, as with the
// original library.
#include <cstdint>

using Ipp32f = float;
using Ipp32s = int32_t;
using IppStatus = int;

enum : IppStatus {
    ippStsNoErr = 0,
    ippStsSizeErr = -6,
    ippStsNullPtrErr = -8,
    ippStsStepErr = -14,
    ippStsMaskSizeErr = -33,
    ippStsAnchorErr = -34,
    ippStsBadArgErr = -5,
};

struct IppiSize {
    int width;
    int height;
};
struct IppiPoint {
    int x;
    int y;
};
enum IppiMaskSize { ippMskSize3x3 = 33, ippMskSize5x5 = 55 };
enum IppCmpOp { ippCmpLess, ippCmpLessEq, ippCmpEq, ippCmpGreaterEq, ippCmpGreater };
// Near rounds halves to even; Financial rounds them away from zero.
enum IppRoundMode { ippRndZero, ippRndNear, ippRndFinancial };
enum IppHintAlgorithm { ippAlgHintNone, ippAlgHintFast, ippAlgHintAccurate };

// dst = src^2, in place with _I.
IppStatus ippsSqr_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len);
IppStatus ippsSqr_32f_I(Ipp32f* pSrcDst, int len);
// dst = src * val.
IppStatus ippsMulC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len);
IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len);
// srcDst += src * val.
IppStatus ippsAddProductC_32f(const Ipp32f* pSrc, const Ipp32f val, Ipp32f* pSrcDst, int len);
// srcDst += val; dst = src - val.
IppStatus ippsAddC_32f_I(Ipp32f val, Ipp32f* pSrcDst, int len);
IppStatus ippsSubC_32f(const Ipp32f* pSrc, Ipp32f val, Ipp32f* pDst, int len);
IppStatus ippsAbs_32f_I(Ipp32f* pSrcDst, int len);
// x becomes 1 / x, or +-1 / level (the sign of x) where |x| < level.
IppStatus ippsThreshold_LTInv_32f_I(Ipp32f* pSrcDst, int len, Ipp32f level);
// ippCmpGreater: x above level becomes level; ippCmpLess: x below level becomes level.
IppStatus ippsThreshold_32f_I(Ipp32f* pSrcDst, int len, Ipp32f level, IppCmpOp relOp);
// dst = src1 * src2.
IppStatus ippsMul_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len);
// Sum of len values (accumulated in double).
IppStatus ippsSum_32f(const Ipp32f* pSrc, int len, Ipp32f* pSum, IppHintAlgorithm hint);
// dst = src * 2^-scaleFactor, rounded by rndMode and saturated to the int32 range (NaN: 0).
IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode, int scaleFactor);
// Copy; the two ranges may overlap.
IppStatus ippsMove_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len);
// dst = src2 - src1 (the second operand minus the first).
IppStatus ippsSub_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len);
// srcDst += src; dst = src1 + src2.
IppStatus ippsAdd_32f_I(const Ipp32f* pSrc, Ipp32f* pSrcDst, int len);
IppStatus ippsAdd_32f(const Ipp32f* pSrc1, const Ipp32f* pSrc2, Ipp32f* pDst, int len);
IppStatus ippsSqrt_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len);
// e^src; the _A24 form promises 24 correct bits, which the plain one gives as well.
IppStatus ippsExp_32f(const Ipp32f* pSrc, Ipp32f* pDst, int len);
IppStatus ippsExp_32f_A24(const Ipp32f* pSrc, Ipp32f* pDst, int len);

// dst(x, y) = element n/2 of the sorted mask values src(x - anchor.x + i, y - anchor.y + j),
// 0 <= i < mask.width, 0 <= j < mask.height (n = their count), over dstRoiSize.
IppStatus ippiFilterMedian_32f_C1R(const Ipp32f* pSrc, int srcStep, Ipp32f* pDst, int dstStep, IppiSize dstRoiSize,
                                   IppiSize maskSize, IppiPoint anchor);
// The fixed Gaussian of the mask size, centred on each pixel: 3 x 3 (1 2 1)^T (1 2 1) / 16,
// 5 x 5 the integer kernel of sigma 1 (2 7 12 7 2 / 7 31 52 31 7 / 12 52 127 52 12 ...) / 571.
// Not in place.
IppStatus ippiFilterGauss_32f_C1R(const Ipp32f* pSrc, int srcStep, Ipp32f* pDst, int dstStep, IppiSize roiSize,
                                  IppiMaskSize mask);
