#pragma once
// One layer of a layer-stack study as the image source of an output image: the whole processed layer,
// with the slice order and the marker choice it is configured with.
#include <cstddef>
#include <string>

#include "preprc2/outputImage.h"
#include "sensor/SegmentMask.h"
#include "sensor/study.h"
#include "utils/guarded.h"

namespace vexil::sensor {

// Maps between the display (final) order of a layer's slices and their scan order; count is the number
// of slices.
class SliceOrderer {
public:
    virtual ~SliceOrderer();
    virtual std::size_t convertFinalIdxToScanIdx(std::size_t idx, std::size_t count) const = 0;
    virtual std::size_t convertScanIdxToFinalIdx(std::size_t idx, std::size_t count) const = 0;
};

class LinearOrderer : public SliceOrderer {
public:
    std::size_t convertFinalIdxToScanIdx(std::size_t idx, std::size_t) const override { return idx; }
    std::size_t convertScanIdxToFinalIdx(std::size_t idx, std::size_t) const override { return idx; }
};

// Chooses the marker text of a slice from the program and the horizontal segment mask.
class MarkerSelector {
public:
    virtual ~MarkerSelector();
    virtual void setProgram(int program) = 0;
    virtual void setMask(const SegmentMask& mask) = 0;
    virtual std::string getMarker(std::size_t slice) const = 0;
};

class NullMarkerSelector : public MarkerSelector {
public:
    void setProgram(int) override {}
    void setMask(const SegmentMask&) override {}
    std::string getMarker(std::size_t) const override { return std::string(); }
};

// Reads the study on every call; the study must outlive the layer object.
class StudyLayer : public preprc2::StudyImage {
public:
    StudyLayer(const StackStudy& study, std::size_t layerIdx);
    ~StudyLayer() override;
    StudyLayer(const StudyLayer&) = delete;
    StudyLayer& operator=(const StudyLayer&) = delete;

    // The whole processed image.
    void copyImageTo(imgt::ImageT2<unsigned short>& target) const override;
    // One guide over the first processed slice (the whole image without slices), letter of slice 0.
    void loadMarkers(preprc2::ImageWithMarkerGuides& guides) const override;
    int getSliceCount() const override;

    // A null pointer puts back the default (NullMarkerSelector, LinearOrderer).
    virtual void setMarkerSelector(Sptr<MarkerSelector> selector);
    virtual void setSliceOrderer(Sptr<SliceOrderer> sliceOrderer);
    // The orderer's mapping over the layer's processed slices.
    virtual std::size_t convertFinalIdxToScanIdx(std::size_t idx) const;
    virtual std::size_t convertScanIdxToFinalIdx(std::size_t idx) const;

    int getProg() const;
    SegmentMask getXmask() const;
    // Checked: a layer index outside the stack throws std::out_of_range.
    const StackStudy::Layer& getLayer() const;
    // First character of the selector's text for the study's program and mask; 0 for an empty text.
    char getMarker(std::size_t slice) const;

protected:
    std::size_t processedSliceCount() const { return getLayer().prcXrayRois.size(); }

    Sptr<SliceOrderer> orderer;
    Sptr<MarkerSelector> markerSelector;
    const StackStudy& study;
    const std::size_t layerIdx;
};

} // namespace vexil::sensor
