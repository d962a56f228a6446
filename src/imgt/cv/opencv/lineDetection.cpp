/*
 * Finds straight segments among the pixels above 0 of a float image and decides whether they make
 * up one line. One function returns the raw segments of a single Hough pass; the other pools
 * several passes and then narrows them down by angle spread, number of closed shapes, a line fit
 * and an outlier count. Each stage writes its masks or pixels before its own test can return, so
 * after a negative code the caller can still look at what led to it.
 */
#include "imgt/cv/opencv/lineDetection.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv/lineOfPoints.h"

namespace imgt::cv {

namespace {

// Direction of a segment in (-pi/2, pi/2]; a vertical one is pi/2 whichever end
// comes first, a single point 0.
double calcLineTheta(const ::cv::Vec4i& s)
{
    const double dx = static_cast<double>(s[2]) - s[0];
    const double dy = static_cast<double>(s[3]) - s[1];
    // Swapping the ends flips both signs and leaves dy / dx as it was: (0, 0)-(4, 4) and (4,
    // 4)-(0, 0) both give pi/4. A dx of 0 has no such quotient and is handled below.
    if (dx != 0)
        return std::atan(dy / dx);
    return dy == 0 ? 0.0 : 1.5707963267948966;
}

// 1 where the pixel is above 0 (NaN gives 0), else 0.
ImageT2<unsigned char> binaryOf(const ImageT2<float>& img)
{
    ImageT2<unsigned char> bin(static_cast<unsigned long>(img.w()), static_cast<unsigned long>(img.h()));
    for (int y = 0; y < img.h(); ++y) {
        // The cast comes before the product, so the offset of row y is computed in unsigned long,
        // not in int.
        const float* in = img.getNoncheckedDataInView(static_cast<unsigned long>(y) * img.w());
        unsigned char* out = bin.getNoncheckedDataInView(static_cast<unsigned long>(y) * bin.w());
        for (int x = 0; x < img.w(); ++x)
            out[x] = in[x] > 0 ? 1 : 0;
    }
    return bin;
}

void zeroMask(ImageT2<unsigned char>& mask, const ImageT2<float>& img)
{
    mask.assign(img.w(), img.h(), InitValue<unsigned char>(0, true));
}

const ::cv::Scalar& borderValue()
{
    // Static because a reference to it is returned. OpenCV treats this particular value as a
    // border that never beats an image pixel, in erosion as in dilation.
    static const ::cv::Scalar v = ::cv::morphologyDefaultBorderValue();
    return v;
}

} // namespace

void houghTransformP(const ImageT2<float>& img, std::vector<Arr<double, 4>>& segments, double rho, double theta,
                     int threshold, double minLength, double maxGap)
{
    std::vector<::cv::Vec4i> found;
    // For an empty image found stays empty, so the resize below clears the caller's list.
    if (!img.isEmpty()) {
        const ImageT2<unsigned char> bin = binaryOf(img);
        ::cv::HoughLinesP(viewHeader(bin, CV_8UC1), found, rho, theta, threshold, minLength, maxGap);
    }
    segments.resize(found.size(), Arr<double, 4>(0, 0, 0, 0));
    for (std::size_t i = 0; i < found.size(); ++i)
        segments[i] = Arr<double, 4>(found[i][0], found[i][1], found[i][2], found[i][3]);
}

int getSingleStraightLine(const ImageT2<float>& img, double rho, double theta, int threshold, double minLength,
                          double maxAngleSpread, double maxGap, double maxDistance, double outlierFactor,
                          PointT<double>& end1, PointT<double>& end2, std::vector<PixelT<float, int>>& pixels,
                          ImageT2<unsigned char>& houghMask, ImageT2<unsigned char>& closedMask,
                          ImageT2<unsigned char>& contourMask)
{
    // An image without pixels has no segment; OpenCV would reject the empty matrix.
    if (img.isEmpty())
        return -1;
    const ImageT2<unsigned char> bin = binaryOf(img);
    const ::cv::Mat binMat = viewHeader(bin, CV_8UC1);
    std::vector<::cv::Vec4i> segments;
    std::vector<::cv::Vec4i> pass;
    // Each factor scales both steps together: rho 1 and theta 0.01 are searched at 0.7 and 0.007
    // first, and at 0.3 and 0.003 last. HoughLinesP replaces the contents of pass, hence the
    // separate list that collects all segments.
    for (const double f : {0.7, 0.85, 1.0, 1.15, 0.3}) {
        ::cv::HoughLinesP(binMat, pass, rho * f, theta * f, threshold, minLength, maxGap);
        segments.insert(segments.end(), pass.begin(), pass.end());
    }
    if (segments.empty())
        return -1;

    zeroMask(houghMask, img);
    ::cv::Mat hough = viewHeader(houghMask, CV_8UC1);
    for (const ::cv::Vec4i& s : segments)
        ::cv::line(hough, ::cv::Point(s[0], s[1]), ::cv::Point(s[2], s[3]), ::cv::Scalar(1), 1, ::cv::LINE_8, 0);

    double thetaMax = calcLineTheta(segments.front());
    double thetaMin = thetaMax;
    for (const ::cv::Vec4i& s : segments) {
        const double t = calcLineTheta(s);
        thetaMax = std::max(thetaMax, t);
        thetaMin = std::min(thetaMin, t);
    }
    if (std::fabs(thetaMax - thetaMin) > maxAngleSpread)
        return -2;

    // An empty kernel means a 3 x 3 square, so two dilations reach two pixels from each side and
    // join collinear pieces up to four pixels apart; the two erosions take the added width back.
    // The intermediate goes to work because hough is needed unchanged for the band further down.
    zeroMask(closedMask, img);
    ::cv::Mat closed = viewHeader(closedMask, CV_8UC1);
    ::cv::Mat work;
    ::cv::dilate(hough, work, ::cv::Mat(), ::cv::Point(-1, -1), 2, ::cv::BORDER_CONSTANT, borderValue());
    ::cv::erode(work, closed, ::cv::Mat(), ::cv::Point(-1, -1), 2, ::cv::BORDER_CONSTANT, borderValue());

    std::vector<std::vector<::cv::Point>> contours;
    ::cv::findContours(closed, contours, ::cv::RETR_LIST, ::cv::CHAIN_APPROX_NONE, ::cv::Point(0, 0));
    zeroMask(contourMask, img);
    if (!contours.empty()) {
        ::cv::Mat contourMat = viewHeader(contourMask, CV_8UC1);
        ::cv::drawContours(contourMat, contours, -1, ::cv::Scalar(1), ::cv::FILLED, ::cv::LINE_8, ::cv::noArray(),
                           INT_MAX, ::cv::Point(0, 0));
    }
    // RETR_LIST also returns the borders of holes, so a single ring-shaped region already counts
    // as two contours and ends here.
    if (contours.size() > 1)
        return -3;

    // The band within one pixel of a drawn segment.
    ::cv::dilate(hough, work, ::cv::Mat(), ::cv::Point(-1, -1), 1, ::cv::BORDER_CONSTANT, borderValue());
    pixels.clear();
    for (int y = 0; y < img.h(); ++y) {
        // The brightness test is needed again because the widened band also covers pixels that are
        // not above 0.
        const float* in = img.getNoncheckedDataInView(static_cast<unsigned long>(y) * img.w());
        const unsigned char* band = work.ptr<unsigned char>(y);
        for (int x = 0; x < img.w(); ++x)
            if (band[x] != 0 && in[x] > 0)
                pixels.emplace_back(in[x], PointT<int>(x, y));
    }

    std::vector<PointT<int>> points = convertToPointVector(pixels);
    getLineOfPoints(points, end1, end2);

    std::vector<PixelT<float, int>> kept;
    kept.reserve(pixels.size());
    for (const PixelT<float, int>& p : pixels)
        if (p.position.distToLine(end1, end2) <= maxDistance)
            kept.push_back(p);
    const std::size_t dropped = pixels.size() - kept.size();
    pixels.swap(kept);
    // The number of pixels that may be dropped: a length of 100 with outlierFactor 0.05 allows 5,
    // and a sixth gives -4. In that case pixels already holds just the kept ones, while the ends
    // are still those of the first fit.
    const double length = std::hypot(end1.x - end2.x, end1.y - end2.y) * outlierFactor;
    // Compared in double: the truncation to int of a huge length must not wrap.
    if (static_cast<double>(dropped) > std::trunc(length))
        return -4;

    points = convertToPointVector(pixels);
    getLineOfPoints(points, end1, end2);
    return 0;
}

} // namespace imgt::cv
