#pragma once
// Protocol times of the current unit's line-sensor device and of its link, with test-only controls
// that shorten them. Not part of the exported interface.
namespace vexil::vhdev {

struct OrvexTiming {
    int replyLimitMs = 30000;    // one whole reply of the handshake or of the capture set-up
    int connResendMs = 1000;     // pause before each re-sent sensor enquiry of the panoramic head
    int keepAliveIdleMs = 10000; // idle time after which the grab thread sends an empty line
    int flushUs = 1000000;       // quiet time that ends a flush of the unit's leftovers
    int closeBudgetMs = 500;     // the whole clean close after a stop request
};

OrvexTiming orvexTiming();

// The layer-stack channel's waits.
struct LayerTiming {
    int layerWaitSteps = 1799; // steps of a layer request's wait
    int layerStepMs = 100;
    int connectMs = 5000;  // the channel's connect
    int messageMs = 30000; // one whole message once its size arrived
};

LayerTiming layerTiming();

namespace seam {
void setOrvexTiming(const OrvexTiming& timing);
void resetOrvexTiming();
void setLayerTiming(const LayerTiming& timing);
void resetLayerTiming();
// The preview's compressor fails to start while set.
void setFailDeflateInit(bool fail);
bool failDeflateInit();
} // namespace seam

} // namespace vexil::vhdev
