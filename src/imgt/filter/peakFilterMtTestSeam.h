#pragma once
// Test-only control of the peak filter's workers. Not part of the exported interface.
#include <functional>

namespace imgt::filter::seam {

// Called on a worker thread each time it takes a band (with the bands touching it), before their
// detectors run: a test holds the worker there. An empty function removes it.
void setBandTakenHook(std::function<void()> hook);

} // namespace imgt::filter::seam
