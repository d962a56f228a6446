/*
 * Fits a segment to points, taking direction and length from their smallest enclosing rectangle
 * and the position from their centre of mass in a blank image.
 */
#include "imgt/cv/opencv/lineOfPoints.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "imgt/exception.h"
#include "imgt/imageT2.h"
#include "imgt/pointUtils.h"
#include "imgt/rect.h"

namespace imgt::cv {

int getLineOfPoints(std::vector<PointT<int>>& points, PointT<double>& end1, PointT<double>& end2)
{
    if (points.empty())
        return -1;
    std::vector<::cv::Point> cvPoints;
    cvPoints.reserve(points.size());
    for (const PointT<int>& p : points)
        cvPoints.emplace_back(p.x, p.y);
    const ::cv::RotatedRect rr = ::cv::minAreaRect(cvPoints);
    double a = rr.angle;
    // The angle belongs to the width side, so a longer height needs a quarter turn: width 2,
    // height 10 and angle 30 give -60.
    if (rr.size.width < rr.size.height)
        a = a >= 0 ? a - 90 : a + 90;
    if (a < -90 || a > 90)
        a = a >= 0 ? a - 180 : a + 180;
    const double len = std::max(rr.size.width, rr.size.height);

    const Rect bb = Rect::createBoundingBox(points);
    IMGT_CHECK(bb.x() >= 0 && bb.y() >= 0, std::invalid_argument, "Negative point in: " << bb);
    // The image starts at (0, 0), not at the box, so the centre comes out in the points' own
    // coordinates; this is why negative points are refused.
    ImageT2<float> drawn(static_cast<unsigned long>(bb.x()) + bb.w(), static_cast<unsigned long>(bb.y()) + bb.h(),
                         InitValue<float>(0.0f, true));
    drawPoints(drawn, points, 1.0f);
    const PointT<double> c = math::calcCenterOfMass(drawn);

    const double t = a * M_PI / 180.0;
    const double dx = len / 2 * std::cos(t);
    const double dy = len / 2 * std::sin(t);
    end1 = PointT<double>(c.x - dx, c.y - dy);
    end2 = PointT<double>(c.x + dx, c.y + dy);
    return 0;
}

} // namespace imgt::cv
