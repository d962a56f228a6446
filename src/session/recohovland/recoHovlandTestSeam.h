#pragma once
// Test-only shortening of the layer-stack systems' fixed waits. Not part of the exported interface.
namespace vexil::session::recohovland::seam {

struct GrabTiming {
    int processPollMs = 500; // PROCESS polls the link
    int inputPollMs = 1000;  // a wait for particular statuses of the reconstruction PC
    int layerWaitMs = 20000; // the longest wait for a layer to save
    int layerPollMs = 100;
};

struct DemoTiming {
    int startMs = 2000;   // before the fake exposure
    int stepMs = 333;     // between preview steps and between looks at the workers
    int processMs = 2000; // between the exposure and the processing
    int layerWaitMs = 20000;
    int layerPollMs = 100;
};

// Apply to waits that start afterwards.
void setGrabTiming(const GrabTiming& timing);
void resetGrabTiming();
GrabTiming currentGrabTiming();
void setDemoTiming(const DemoTiming& timing);
void resetDemoTiming();
DemoTiming currentDemoTiming();

} // namespace vexil::session::recohovland::seam
