#pragma once
// The landmarks of the front of the jaws found in an autofocus working image, and the weighted layer
// position they give.
#include <vector>

#include "imgt/pointt.h"

namespace vexil::sensor::autofocus {

class FeaturePositions {
public:
    FeaturePositions() = default;
    virtual ~FeaturePositions() = default;

    // The six landmarks in field order.
    virtual std::vector<imgt::PointT<int>> toVector() const;
    // Weighted position in working-image columns.
    virtual int calculate() const;

    // throwIfNoFeaturesSet(), then calculate().
    int calculateLayer() const;
    // VhException "No features detected" when nothing was recorded.
    void throwIfNoFeaturesSet() const;
    // Writes found into landmark when the landmark is still unset and found differs from it (so (0, 0) is
    // never recorded); counts each write.
    void record(imgt::PointT<int>& landmark, const imgt::PointT<int>& found);

    // atan(dy / dx) in single precision; for dx 0: +-pi/2 by the sign of dy, 0 for dy 0.
    static float calculateAngle(float dy, float dx);
    // A landmark other than (0, 0).
    static bool isSet(const imgt::PointT<int>& p) { return p.x != 0 || p.y != 0; }

    int detectionType = 0;
    int count = 0;
    imgt::PointT<int> mandibleEnd;
    imgt::PointT<int> lowerIncisor;
    imgt::PointT<int> mandibleInnerEdge;
    imgt::PointT<int> upperIncisor;
    imgt::PointT<int> upperJawAux; // no detector fills it; read by the upper-jaw network only
    imgt::PointT<int> maxillaEnd;
};

} // namespace vexil::sensor::autofocus
