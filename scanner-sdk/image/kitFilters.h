#pragma once
// TKitFilters: the image kit's filters (one global object Kit). Stateless; the filters that
// take no crop read the crop of Geo. Arrays are row-major, rowLength (W) values per row.
//
// Four groups, one source each: the image run's final crop and automatic contrast with the
// general image operations (kitFilters.cpp); the stripe removal and its row-profile removers
// (stripeRemoval.cpp); the adaptive remover on the vector primitives and its plain variants
// (adaptiveRemover.cpp); the robust remover with its edge map and circular median
// (robustRemover.cpp).
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/scanImage.h"

#include <cstdint>

class TKitFilters {
public:
    // ---- The image run and the geometry

    // gGeoImage clamped to 0..65535, then its crop cut into gFinImage (its current size): at
    // 35 um column for column, at 64 um resampled onto 64 um columns. Source pixels outside
    // gGeoImage read as 0.
    void Geo2FinROI();
    // Scales the whole gGeoImage so that the brightest level reached by a tenth of the crop's
    // pixels becomes two thirds of 65535; logs "auto thresvalue[level]".
    void AutoContrast();
    // out becomes in, except that between every step-th row from start + roiTop up to
    // roiBottom - step the three rows after it are blended from the 1-2-1 smoothed rows around
    // them (written for a step of 4). out takes in's size.
    void Interleaving(TWorkImage& out, const TWorkImage& in, int start, int step);
    // destination takes source's size and pixels (unchanged when the size does not fit its
    // allocation).
    template <class T> void Copy(TGrayImage<T>& destination, const TGrayImage<T>& source);

    // ---- Stripe removal (rows of one mirror facet brighter or darker than the others)

    // The whole removal on gGeoImage: facet gains, in the 35 um mode the wide and narrow row
    // profiles twice, then the adaptive and the robust remover.
    void AdvStripeRemoverH();

    // Corrects a W x H int image in place: a column-wise edge-preserving blur gives the
    // stripe-free estimate; the damped difference, averaged along each row by brightness class
    // (half-width classHalfWidth) and smoothed, is subtracted. Saturated pixels stay.
    void AdaptiveHdirRemover(int32_t* values, int width, int height, int blurWindow, int classHalfWidth);
    // Edge-preserving row blur, tolerance k = 2: columns h .. L-h-2 (h = window / 2) get the
    // weighted mean of window|1 neighbours, each weighted min(1, tol / max(|difference|, 1));
    // the ends copy the nearest computed column (a shorter row is copied). Plain loops, which
    // run faster here than the vector primitives; ippStsNoErr, or ippStsNullPtrErr.
    int IPP_DoubleWeightHblur(float* out, const float* in, int rowLength, int rows, int window);
    // Damps differences larger than the brightness tolerance (by the fourth power of the ratio
    // against the mean of the column's three neighbouring differences); 0 below 200.
    void SuppressHighChange(float* out, const float* difference, const float* image, int rowLength, int rows);
    // In place: each value becomes the mean of the row's values within halfWidth, weighted by
    // brightness class (bits 12..15 of the rounded classSource) with 0.6 per class of distance.
    int FloatHfriendAvg(float* values, const float* classSource, int halfWidth, int rowLength, int rows);
    // In place: the mean of the values within window / 2 in the row (fewer at the ends).
    void DoubleHdirBlur(float* values, int rowLength, int rows, int window);
    // The plain variants: tolerance k given, weight 1 below the tolerance and tol / |d| above.
    void DoubleWeightHblur(float* out, const float* in, int rowLength, int rows, int window, float k);
    // As FloatHfriendAvg with classes of the truncated classSource.
    void DoubleHfriendAvg(float* values, const float* classSource, int halfWidth, int rowLength, int rows);
    // The plain remover on floats (k = 1.5, corrections limited, saturation repaired).
    void advRemoverH(float* values, int rowLength, int rows, int blurWindow, int classHalfWidth);
    // advRemoverH along the columns of gGeoImage (windows 9 and 17).
    void AdvStripeRemoverV();
    // Edge-preserving noise reduction in place: blends each pixel towards 0.7 x its row blur +
    // 0.3 x its column blur where it is close to that estimate.
    void NoiseTest(TWorkImage& image);

    // Facet brightness matching, a gradient edge map and a 37-point median residual; pixels
    // whose corrected value leaves 0 .. 60000 are held at the limit.
    void RobustHremover(float* pixels, int width, int height);
    // Rows regrouped by facet: row i to i / 4 + q (i mod 4) with q = H / 4, and back. Rows
    // from 4q on stay where they are.
    void ImageFacetSplit(float* pixels, int width, int height);
    void ImageFacetCombine(float* pixels, int width, int height);
    // Brightness-normalised gradient magnitude, spread over a cross of five (rows and columns
    // 1 .. n-2; the rest of out is not written).
    void RobustComplexMap(float* out, const float* in, int width, int height);
    // The largest of 0 and the values within size of p along its row and column.
    static float GetMax(const float* p, int rowLength, int size);
    // (1 4 6 4 1)^T (1 4 6 4 1) / 256 over rows and columns 2 .. n-3 (the rest not written).
    void GaussianProcess5(float* out, const float* in, int width, int height);
    // In place: the minimum of 65535 and the 3 x 3 neighbourhood, rows and columns 1 .. n-2.
    void ImageShrink(float* pixels, int width, int height);
    // Gradient to edge weight: 1 at 0 falling to 0 at 1500 and beyond.
    void CmapProcess(float* pixels, int width, int height);
    // Scales facet blocks 1..3 of a facet-split array to the mean of block 0 (measured inside
    // a 20 % margin).
    void FacetMatch(float* pixels, int width, int height);
    // The 18th smallest of the 37 pixels of a circle of radius 3 (limited to 0..65535) where
    // the circle fits and the snake walk reaches; elsewhere the limited input.
    void median7x7(int32_t* out, const int32_t* in, int width, int height);
    // Moving mean along rows of half-width window / 2, fewer values at the ends (all column
    // weights equal; spare is not read).
    void HweightedAvg(float* out, const float* in, const float* spare, int width, int height, int window);
    // In place: residual = smooth + d exp(-d^2 / 12800), d = residual - smooth.
    void NoiseExtract(float* residual, const float* smooth, int width, int height);
    // out = image - estimate x edgeMap.
    void ApplyCmap(float* out, const float* image, const float* estimate, const float* edgeMap, int width,
                   int height);

    // ---- Other image operations (not part of the image run)

    void VMedian(TWorkImage&) { }
    // For every column, the median (element n/2 of the sorted window) of n vertical
    // neighbours into rows n/2 .. H-n/2-1 of out (out takes in's size; other rows keep theirs).
    void MedianVertical(TWorkImage& out, const TWorkImage& in, int n);
    // Mean over rows facet + roiTop + 240, +4, ... below roiBottom - 240 and columns x0..x1-1
    // (clipped to the image); 0 when nothing is covered.
    int InterleavedAverage(const TWorkImage& image, int facet, int x0, int x1);
    // Each row times the mean facet level over its own facet's level.
    void HorizontalAveraging(TWorkImage& image);
    void ReduceHorz(TWorkImage& image);
    void ReduceHorz2(TWorkImage& image);
    void AdaptiveBlur(TWorkImage& out, const TWorkImage& in, int n, float c);
    void AdaptiveBlur2(TWorkImage& out, const TWorkImage& in, int n, int m, float c);
    // Bands of width a inside rectangle (clipped to the image) take the nearest value of the
    // inner rectangle.
    void FillInner(TWorkImage& image, const TRect& rectangle, int a);
    // A 16-bit TIFF of the whole parts of data + offset (held inside 0..65535).
    bool SaveFloatImage(const char* path, const float* data, int width, int height, float offset);
    // Sorts the values and answers element n/2 (0 for n < 1).
    static float MedianFloat(float* values, int n);
    void FrameSubtractFloat(float* out, const float* a, const float* b, int width, int height);
    void FrameAddConstantFloat(float* out, const float* in, int width, int height, float c);
    // Per pixel the median (element count/2) of the row's values within n/2 columns.
    void HorizontalMedian(float* out, const float* in, int width, int height, int n);
    // n x n median of every pixel whose mask lies inside the image (the others of out are not
    // written), then all of out limited to 0..65535. The primitive's status.
    int IPP_BlockMedian(float* out, const float* in, int width, int height, int n);
    // The 5 x 5 Gaussian of the primitives where the mask lies inside the image; the two-pixel
    // frame of out copies in. The primitive's status.
    int IPP_Gaussian_32f(float* out, int outStep, const float* in, int inStep, int width, int height);
};

extern TKitFilters Kit;

extern template void TKitFilters::Copy(TGrayImage<uint16_t>&, const TGrayImage<uint16_t>&);
extern template void TKitFilters::Copy(TGrayImage<float>&, const TGrayImage<float>&);
