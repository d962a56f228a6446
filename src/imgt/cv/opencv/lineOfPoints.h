#pragma once
// Straight line through a point set.
#include <vector>

#include "imgt/pointt.h"

namespace imgt::cv {

// Ends of the line segment that best covers the points: the direction and length
// of their minimum-area rectangle, centred on their centre of mass (each distinct
// point counted once). 0 on success; -1 for no points (ends untouched).
int getLineOfPoints(std::vector<PointT<int>>& points, PointT<double>& end1, PointT<double>& end2);

} // namespace imgt::cv
