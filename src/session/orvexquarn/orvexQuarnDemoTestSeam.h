#pragma once
// Test-only shortening of the flat-panel demo capture's fixed pauses. Not part of the exported
// interface.
namespace vexil::session::orvexquarn::seam {

struct QuarnDemoTiming {
    int startMs = 2000;  // until the fake exposure starts
    int exposeMs = 2000; // until the fake exposure is done
};

// Applies to captures started afterwards.
void setQuarnDemoTiming(const QuarnDemoTiming& timing);
void resetQuarnDemoTiming();

} // namespace vexil::session::orvexquarn::seam
