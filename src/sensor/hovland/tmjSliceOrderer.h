#pragma once
// Display orders of the TMJ programs' slices. An index not below the count maps to itself (the slice
// views leave such slices out); a count without a table throws VhException "Invalid idx: %d.".
#include <cstddef>

#include "sensor/studyLayer.h"

namespace vexil::sensor::hovland {

// Program 5000: up to 3 slices, the first two swapped.
class Tmj5000orderer : public SliceOrderer {
public:
    std::size_t convertFinalIdxToScanIdx(std::size_t idx, std::size_t count) const override;
    std::size_t convertScanIdxToFinalIdx(std::size_t idx, std::size_t count) const override;
};

// Programs 5100-5399 with one joint exposed: the scan order.
class Tmj5100to5300oneSideOrderer : public SliceOrderer {
public:
    std::size_t convertFinalIdxToScanIdx(std::size_t idx, std::size_t) const override { return idx; }
    std::size_t convertScanIdxToFinalIdx(std::size_t idx, std::size_t) const override { return idx; }
};

// Programs 5100-5399 with both joints: up to 4 slices, the joints' slices grouped.
class Tmj5100to5300bothOrderer : public SliceOrderer {
public:
    std::size_t convertFinalIdxToScanIdx(std::size_t idx, std::size_t count) const override;
    std::size_t convertScanIdxToFinalIdx(std::size_t idx, std::size_t count) const override;
};

} // namespace vexil::sensor::hovland
