#pragma once
// Protocol times of the Ethernet-box link and of the intraoral device behind it, with test-only
// controls that shorten them. Not part of the exported interface.
namespace vexil::vhdev {

struct WendaTiming {
    int replyLimitMs = 30000;   // one whole reply (ReadUntilString)
    int connectLimitMs = 5000;  // one connect attempt
    int flushUs = 1000000;      // quiet time that ends a flush of the box's leftovers
    int settleMs = 1000;        // pause after the grab thread started
};

WendaTiming wendaTiming();

namespace seam {
void setWendaTiming(const WendaTiming& timing);
void resetWendaTiming();
} // namespace seam

} // namespace vexil::vhdev
