#pragma once
// Test-only controls of the legacy device base. Not part of the exported interface.
namespace vexil::vhdev::seam {

// Pause of each step of the simulated demo grab (100 ms).
void setDemoStepMs(int ms);
void resetDemoStepMs();
// The next n image buffers that the base allocates fail as if memory ran out (0: none).
void failAllocations(int n);

} // namespace vexil::vhdev::seam
