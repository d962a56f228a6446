#pragma once
// Test-only shortening of the reconstruction link's fixed waits. Not part of the exported interface.
namespace vexil::sensor::reco::seam {

struct RecoTiming {
    int recvIdleMs = 3000; // idle limit of a header or body receive: a stream stalled that long is broken
};

// Applies to receive threads started afterwards.
void setRecoTiming(const RecoTiming& timing);
void resetRecoTiming();
RecoTiming currentRecoTiming();

} // namespace vexil::sensor::reco::seam
