#pragma once
// The TMJ slices of a study layer: all side by side in display order, or one of them. Both need a TMJ
// program (5000-5999).
#include <cstddef>
#include <vector>

#include "sensor/studyLayer.h"

namespace vexil::sensor {

class StudySliceAll : public StudyLayer {
public:
    // Throws VhException "Prog: %d is not TMJ." for other programs.
    StudySliceAll(const StackStudy& study, std::size_t layerIdx);

    // The slices placed side by side: final slice 0 rightmost, the rest leftwards down to x = 0.
    void copyImageTo(imgt::ImageT2<unsigned short>& target) const override;
    // One guide per slice, in scan order.
    void loadMarkers(preprc2::ImageWithMarkerGuides& guides) const override;
    int getSliceCount() const override;

    // Target rectangle of every slice, indexed by scan index; empty slices keep their rectangles and
    // indexes the orderer maps outside the slices are logged and left out.
    virtual std::vector<imgt::Rect> getAllTgtRois() const;
    virtual int getAllSlicesWidth() const;
};

class StudySliceSingle : public StudyLayer {
public:
    // Throws VhException "Prog: %d is not TMJ." for other programs.
    StudySliceSingle(const StackStudy& study, std::size_t layerIdx, std::size_t requestedSlice);

    // The requested final slice alone; empty when there is no such slice.
    void copyImageTo(imgt::ImageT2<unsigned short>& target) const override;
    // One guide over the whole guide image.
    void loadMarkers(preprc2::ImageWithMarkerGuides& guides) const override;
    int getSliceCount() const override;

    virtual void setRequestedSlice(std::size_t slice) { requestedSlice = slice; }
    std::size_t getRequestedSlice() const { return requestedSlice; }

private:
    std::size_t requestedSlice;
};

} // namespace vexil::sensor
