#pragma once
// Parameter queries of a layer stack: the stack's own values (layer count, slice exposure times of one
// layer) before those of the study header.
#include <cstddef>

#include "sensor/studyAdapter.h"

namespace vexil::sensor {
class StackStudy;
}

namespace vexil::sensor::hovland {

class HovsStudyAdapter : public StudyAdapter {
public:
    HovsStudyAdapter(const StackStudy* stackStudy, std::size_t layerIdx);

    short getDouble(int id, double& out) const override;

private:
    const StackStudy* stackStudy;
    std::size_t layerIdx; // the layer whose slices are reported
};

} // namespace vexil::sensor::hovland
