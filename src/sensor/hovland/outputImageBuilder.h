#pragma once
// Output images of one layer of a layer-stack study: picks the view (whole layer, all TMJ slices side
// by side or one TMJ slice), the slice order and the marker letters, and hands them to the 8- or 12-bit
// output image. The study must outlive what is built from it.
#include <cstddef>

#include "preprc2/outputImage.h"
#include "sensor/study.h"
#include "sensor/studyLayer.h"
#include "utils/guarded.h"

namespace vexil::sensor::hovland {

class OutputImageBuilder {
public:
    // TMJ programs (5000-5999): a negative slice shows all slices, else the final slice given; other
    // programs the whole layer.
    Sptr<StudyLayer> createStudyLayer(const StackStudy& study, std::size_t layerIdx, int slice) const;
    // By the study's program and horizontal mask.
    void setSliceOrdererTo(StudyLayer& layer, const StackStudy& study) const;

    Sptr<preprc2::OutputImage> build12bit(const StackStudy& study, std::size_t layerIdx, int slice) const;
    Sptr<preprc2::OutputImage> build8bit(const StackStudy& study, std::size_t layerIdx, int slice) const;
};

} // namespace vexil::sensor::hovland
