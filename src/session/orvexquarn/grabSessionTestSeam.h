#pragma once
// Test-only shortening of the flat-panel capture's poll periods. Not part of the exported interface.
namespace vexil::session::orvexquarn::seam {

// Every unit and sensor poll period of the capture states becomes ms (the states' own checks of the
// state number stay); 0 restores the real periods. Applies to polls made afterwards.
void setGrabPollMs(int ms);
void resetGrabPollMs();

} // namespace vexil::session::orvexquarn::seam
