#pragma once
// Test-only shortening of the demo capture's fixed pauses. Not part of the exported interface.
namespace vexil::session::seam {

struct DemoTiming {
    int startMs = 2000;  // before the fake exposure starts
    int exposeMs = 2000; // before the first band
    int stepMs = 300;    // between bands
};

// Applies to captures started afterwards.
void setDemoTiming(const DemoTiming& timing);
void resetDemoTiming();

} // namespace vexil::session::seam
