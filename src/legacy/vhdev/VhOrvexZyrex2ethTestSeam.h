#pragma once
// Protocol times of the current unit's line-sensor device and of its link, with test-only controls
// that shorten them. Not part of the exported interface.
namespace vexil::vhdev {

struct OrvexTiming {
    int replyLimitMs = 30000;    // one whole reply of the handshake or of the capture set-up
    int connResendMs = 1000;     // pause before each re-sent sensor enquiry of the panoramic head
    int keepAliveIdleMs = 10000; // idle time after which the grab thread sends an empty line
    int flushUs = 1000000;       // quiet time that ends a flush of the unit's leftovers
    int closeBudgetMs = 60;      // the whole clean close after a stop request
};

OrvexTiming orvexTiming();

namespace seam {
void setOrvexTiming(const OrvexTiming& timing);
void resetOrvexTiming();
// The preview's compressor fails to start while set.
void setFailDeflateInit(bool fail);
bool failDeflateInit();
} // namespace seam

} // namespace vexil::vhdev
