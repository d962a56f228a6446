/*
 * Finds the focal layer's column in an already preprocessed working image. calculateLayer has the
 * detector fill the feature positions, paints them into a separate point image and then derives
 * the position, which for line-sensor kinds also takes in a neural network's result. The position
 * counts working-image columns, so the caller has to scale it back to the input.
 */
#include "sensor/autofocus/AutofocusLayerCalculator.h"

#include "core/VhException.h"
#include "sensor/autofocus/featuredetectors/FeatureDetector.h"
#include "sensor/autofocus/neuralNet.h"

namespace vexil::sensor::autofocus {

namespace {
constexpr int kLayerStackKind = 2;
constexpr unsigned char kPointValue = 255;
} // namespace

AutofocusLayerCalculator::AutofocusLayerCalculator(const vexil::Sptr<AutofocusImage>& image) : image(image) {}

AutofocusLayerCalculator::~AutofocusLayerCalculator() = default;

void AutofocusLayerCalculator::calculateLayer()
{
    const std::unique_ptr<FeatureDetector> detector = buildDetector();
    vexil::Sptr<FeaturePositions> positions = buildFeaturePositions();
    // Throwing here leaves the point image and the layer position untouched.
    if (!detector->getFeatures(positions))
        throw VH_EXCEPTION("Error occured when detecting features");
    drawPointsToImage(positions->toVector());
    resolveLayerPosition(positions);
}

std::unique_ptr<FeatureDetector> AutofocusLayerCalculator::buildDetector()
{
    if (image->getDetectionType() != AutofocusImage::FULL)
        throw VH_EXCEPTION("Failed to determine feature detection setup");
    return std::make_unique<FullFeatureDetector>(image->getImage());
}

vexil::Sptr<FeaturePositions> AutofocusLayerCalculator::buildFeaturePositions()
{
    const int type = image->getDetectionType();
    if (type < AutofocusImage::FULL || type > AutofocusImage::MANDIBLE)
        throw VH_EXCEPTION("Failed to determine feature detection setup");
    return vexil::Sptr<FeaturePositions>(new FeaturePositions);
}

void AutofocusLayerCalculator::drawPointsToImage(const std::vector<imgt::PointT<int>>& points)
{
    // Points are painted into a clone, so the working image keeps its pixel values.
    pointImage = image->getImage().cloneView();
    // Points outside the image are skipped, since they have no pixel to mark.
    for (const imgt::PointT<int>& p : points)
        if (p.x >= 0 && p.y >= 0 && p.x < pointImage.w() && p.y < pointImage.h())
            pointImage.at(static_cast<unsigned long>(p.x), static_cast<unsigned long>(p.y)) = kPointValue;
}

void AutofocusLayerCalculator::resolveLayerPosition(vexil::Sptr<FeaturePositions>& positions)
{
    layerPosition = positions->calculateLayer();
    // Layer-stack images rely on the detected features alone.
    if (image->getKind() == kLayerStackKind)
        return;
    NeuralNet net(positions);
    // Both estimates count equally: 50 and 54 give 52. Without a network result the feature
    // position stands.
    if (net.calculateLayerPosition())
        layerPosition = (layerPosition + net.getResult()) / 2;
}

} // namespace vexil::sensor::autofocus
