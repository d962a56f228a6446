/*
 * Answers numeric parameter queries for a layer stack: id 701 and the slice ids between 1100 and
 * 1419 come from the StackStudy, other ids go to the base adapter. The study is held by pointer
 * and must outlive the adapter.
 */
#include "sensor/hovland/hovsStudyAdapter.h"

#include "core/errcodes.h"
#include "sensor/study.h"

namespace vexil::sensor::hovland {

HovsStudyAdapter::HovsStudyAdapter(const StackStudy* s, std::size_t idx)
    : StudyAdapter(s), stackStudy(s), layerIdx(idx)
{
}

short HovsStudyAdapter::getDouble(int id, double& out) const
{
    out = 0;
    if (!stackStudy)
        return VEXIL_VALUE_NOT_AVAILABLE;
    if (id == 701) {
        out = static_cast<double>(stackStudy->layers.size());
        return VEXIL_OK;
    }
    // 1100-1119, 1200-1219, 1300-1319, 1400-1419: per-slice values, of which only the exposure time
    // (xx02) of slices 0 to 3 is known.
    const int group = id / 100;
    if (group >= 11 && group <= 14 && id % 100 < 20) {
        if (id % 100 != 2)
            return VEXIL_VALUE_NOT_AVAILABLE;
        // Id 1302 gives group 13 and so slice 2. A negative time means that none is known; 250 ms
        // is returned as 0.25.
        const int ms = stackStudy->getSliceExpTimeMs(layerIdx, static_cast<std::size_t>(group - 11));
        if (ms < 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        out = ms / 1000.0;
        return VEXIL_OK;
    }
    return StudyAdapter::getDouble(id, out);
}

} // namespace vexil::sensor::hovland
