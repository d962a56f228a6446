#pragma once
// Protocol times of the older unit's device, with test-only controls that shorten them. The link's
// reply and connect limits are the box link's (VhWenda2ethTestSeam.h). Not part of the exported
// interface.
namespace vexil::vhdev {

struct LanvikTiming {
    int keepAliveMs = 2000;  // idle keep-alive of the grab thread
    int flushUs = 1000000;   // quiet time that ends a flush before the camera settings
};

LanvikTiming lanvikTiming();

namespace seam {
void setLanvikTiming(const LanvikTiming& timing);
void resetLanvikTiming();
} // namespace seam

} // namespace vexil::vhdev
