#pragma once
// The per-pixel loops of the dark, offset and gain compensation of one row without value shift:
// v = max((raw - (t * k + base)) * g, 0). Each returns the row's largest v.

namespace vexil::sensor::calibration {

// In place, rounded and saturated to 16 bits (binning 1).
float compensateRow(unsigned short* p, const float* t, int n, float k, float base, float g);
// Into a float plane (the larger binnings, scaled to 16 bits afterwards).
float compensateRow(const unsigned short* p, float* out, const float* t, int n, float k, float base, float g);

} // namespace vexil::sensor::calibration
