#include "sensor/autofocus/featuredetectors/FeatureDetector.h"

#include "imgt/rect.h"
#include "sensor/autofocus/featuredetectors/MandibleFeatureDetector.h"
#include "sensor/autofocus/featuredetectors/MaxillaFeatureDetector.h"

namespace vexil::sensor::autofocus {

namespace {
// Rows below the upper incisor and columns at the left edge that the lower-jaw search leaves out.
constexpr int kRowsBelowIncisor = 8;
constexpr int kLeftColumns = 5;
} // namespace

bool FullFeatureDetector::getFeatures(vexil::Sptr<FeaturePositions>& positions)
{
    MaxillaFeatureDetector maxilla(image);
    const bool okMax = maxilla.getFeatures(positions);

    const int d = positions->upperIncisor.y + kRowsBelowIncisor;
    // Moving an edge past the opposite one throws std::invalid_argument.
    imgt::Rect lower(0, 0, image.w(), image.h());
    lower.adjustTop(-d);
    lower.adjustLeft(-kLeftColumns);
    image.cropView(lower);

    MandibleFeatureDetector mandible(image);
    const bool okMand = mandible.getFeatures(positions);

    FeaturePositions& p = *positions;
    for (imgt::PointT<int>* q : {&p.mandibleEnd, &p.mandibleInnerEdge, &p.lowerIncisor})
        *q = imgt::PointT<int>(q->x + kLeftColumns, q->y + d);
    return okMax && okMand;
}

} // namespace vexil::sensor::autofocus
