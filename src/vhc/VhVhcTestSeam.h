#pragma once
// Test-only access to the control-box device's process-wide capture values: the link hint that one
// capture leaves for the next link search (0, 0x1111 or 0x55AA) and the counters of its threads. Not
// part of the exported interface.
namespace vexil::vhc::seam {

short linkHint();
void setLinkHint(short hint);
int serverEnd();
int xferCount();
// Milliseconds the last stop of a device's threads took (raising the stop request to the last join).
long long lastStopMs();
// All back to 0, as when the library was loaded.
void resetCaptureStatics();

} // namespace vexil::vhc::seam
