#pragma once
// Test-only scaling of the control-box code's fixed waits. Not part of the exported interface.
namespace vexil::vhc::seam {

// Every fixed wait lasts ms × scale, at least 1 ms; a scale of 0 skips them. 1.0 by default.
void setTimeScale(double scale);
void resetTimeScale();
double timeScale();
int scaledMs(int ms);

} // namespace vexil::vhc::seam
