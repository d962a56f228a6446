#pragma once
// Collimator of the compact unit, as the unit reports it with an image.

namespace vexil::xray::kestra {

// Values outside 1 .. 3 arrive from the unit and are handled as COLLIMATOR_A.
enum CollimatorType : int {
    COLLIMATOR_A = 1,
    COLLIMATOR_B = 2,
    COLLIMATOR_C = 3,
};

} // namespace vexil::xray::kestra
