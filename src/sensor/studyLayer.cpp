/*
 * Serves one layer of a stack study as an image source, taking pixels from the processed image,
 * slice numbers from the orderer and marker letters from the selector. The study is held by
 * reference and the layer is looked up by index when needed, so a bad index throws at that call
 * and not in the constructor. Derived slice views reuse the order mapping, the layer lookup and
 * the marker text.
 */
#include "sensor/studyLayer.h"

#include "preprc2/imageWithMarkerGuides.h"

namespace vexil::sensor {

SliceOrderer::~SliceOrderer() = default;

MarkerSelector::~MarkerSelector() = default;

StudyLayer::StudyLayer(const StackStudy& s, std::size_t idx)
    : orderer(new LinearOrderer()), markerSelector(new NullMarkerSelector()), study(s), layerIdx(idx)
{
}

StudyLayer::~StudyLayer() = default;

void StudyLayer::setMarkerSelector(Sptr<MarkerSelector> selector)
{
    // Storing a default instead of null lets getMarker use the pointer unchecked.
    markerSelector = selector ? selector : Sptr<MarkerSelector>(new NullMarkerSelector());
}

void StudyLayer::setSliceOrderer(Sptr<SliceOrderer> sliceOrderer)
{
    orderer = sliceOrderer ? sliceOrderer : Sptr<SliceOrderer>(new LinearOrderer());
}

std::size_t StudyLayer::convertFinalIdxToScanIdx(std::size_t idx) const
{
    return orderer->convertFinalIdxToScanIdx(idx, processedSliceCount());
}

std::size_t StudyLayer::convertScanIdxToFinalIdx(std::size_t idx) const
{
    return orderer->convertScanIdxToFinalIdx(idx, processedSliceCount());
}

int StudyLayer::getProg() const
{
    return study.prog.value;
}

SegmentMask StudyLayer::getXmask() const
{
    return study.segMaskX.value;
}

const StackStudy::Layer& StudyLayer::getLayer() const
{
    return study.layers.at(layerIdx);
}

char StudyLayer::getMarker(std::size_t slice) const
{
    // Program and mask must reach the selector before the query, since its answer depends on them.
    markerSelector->setProgram(getProg());
    markerSelector->setMask(getXmask());
    const std::string text = markerSelector->getMarker(slice);
    return text.empty() ? '\0' : text[0];
}

void StudyLayer::copyImageTo(imgt::ImageT2<unsigned short>& target) const
{
    target.clear();
    getLayer().prcImage.copyTo(target, imgt::Rect::null());
}

void StudyLayer::loadMarkers(preprc2::ImageWithMarkerGuides& guides) const
{
    const StackStudy::Layer& layer = getLayer();
    const imgt::Rect rect = layer.prcXrayRois.empty() ? layer.prcImage.box() : layer.prcXrayRois.front();
    guides.pushGuide(rect, getMarker(0));
}

int StudyLayer::getSliceCount() const
{
    return 1;
}

} // namespace vexil::sensor
