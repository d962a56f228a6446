/*
 * Combines the columns of four landmarks into one layer column and keeps count of the landmarks
 * recorded, which decides whether a layer may be calculated at all.
 */
#include "sensor/autofocus/FeaturePositions.h"

#include <cmath>

#include "core/VhException.h"

namespace vexil::sensor::autofocus {

std::vector<imgt::PointT<int>> FeaturePositions::toVector() const
{
    return {mandibleEnd, lowerIncisor, mandibleInnerEdge, upperIncisor, upperJawAux, maxillaEnd};
}

int FeaturePositions::calculate() const
{
    const int a = lowerIncisor.x;
    const int b = upperIncisor.x;
    const int m = mandibleEnd.x;
    const int e = maxillaEnd.x;
    // The lower incisor counts 25 columns further right when it lies left of the upper one.
    const int a2 = a < b ? a + 25 : a;
    // Six shares, hence the division by 6; each division truncates. With a = 40, b = 50, m = 60
    // and e = 30, a2 is 65 and the sum 101 + 100 + 45 + 55 + 65 = 366 gives column 61.
    const int sum = (e + 71) + 2 * b + (a + b) / 2 + (b + m) / 2 + a2;
    return sum / 6;
}

int FeaturePositions::calculateLayer() const
{
    throwIfNoFeaturesSet();
    return calculate();
}

void FeaturePositions::throwIfNoFeaturesSet() const
{
    if (count == 0)
        throw VH_EXCEPTION("No features detected");
}

// The first find stays, so a landmark raises count once at most.
void FeaturePositions::record(imgt::PointT<int>& landmark, const imgt::PointT<int>& found)
{
    if (isSet(landmark) || (found.x == landmark.x && found.y == landmark.y))
        return;
    landmark = found;
    ++count;
}

float FeaturePositions::calculateAngle(float dy, float dx)
{
    constexpr float halfPi = 1.5707964f;
    // Handled apart because 0 / 0 would give NaN.
    if (dx == 0.0f)
        return dy < 0.0f ? -halfPi : (dy > 0.0f ? halfPi : 0.0f);
    return std::atan(dy / dx);
}

} // namespace vexil::sensor::autofocus
