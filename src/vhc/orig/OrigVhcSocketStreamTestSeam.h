#pragma once
// Test-only redirection of the older link's socket: streams that VhcCommObj makes afterwards use
// port instead of the box's fixed 39002; 0 restores it.
namespace vexil::vhc::orig::seam {

void setSocketPort(int port);
int socketPort(int asked);

} // namespace vexil::vhc::orig::seam
