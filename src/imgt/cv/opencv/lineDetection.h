#pragma once
// Straight-line search in float images through OpenCV's probabilistic Hough transform,
// run on the pixels above 0.
#include <vector>

#include "imgt/arr.h"
#include "imgt/imageT2.h"
#include "imgt/pixelT.h"
#include "imgt/pointt.h"

namespace imgt::cv {

// Segments (x1, y1, x2, y2) of one Hough pass; the list's old contents are replaced.
void houghTransformP(const ImageT2<float>& img, std::vector<Arr<double, 4>>& segments, double rho, double theta,
                     int threshold, double minLength, double maxGap);

// Whether the bright pixels form one straight line. Hough passes at rho and theta
// scaled by 0.7, 0.85, 1, 1.15 and 0.3 collect segments, drawn into houghMask; their
// directions may spread at most maxAngleSpread; houghMask closed (dilate, erode, two
// iterations each) into closedMask must make one shape (contourMask, filled). The
// bright pixels within one pixel of a segment are fitted with a line; those farther
// from it than maxDistance are dropped and, unless they outnumber the line length
// times outlierFactor, the rest are fitted again into end1, end2 and pixels.
// Returns 0, or -1 (no segment), -2 (spread), -3 (several shapes), -4 (outliers);
// outputs a code does not reach keep what the caller passed.
int getSingleStraightLine(const ImageT2<float>& img, double rho, double theta, int threshold, double minLength,
                          double maxAngleSpread, double maxGap, double maxDistance, double outlierFactor,
                          PointT<double>& end1, PointT<double>& end2, std::vector<PixelT<float, int>>& pixels,
                          ImageT2<unsigned char>& houghMask, ImageT2<unsigned char>& closedMask,
                          ImageT2<unsigned char>& contourMask);

} // namespace imgt::cv
