#pragma once
// The older link over the box's USB modem device (protocol 48): the current USB serial transport.
#include "vhc/VhcCommUSB.h"
#include "vhc/orig/OrigVhcCommForward.h"

namespace vexil::vhc::orig {

class VhcCommUSB : public detail::CommForward<vhc::VhcCommUSB> {
public:
    VhcCommUSB() = default;
    // Over the streams that maker gives (tests).
    explicit VhcCommUSB(vhc::VhcCommUSB::StreamMaker maker) : CommForward(std::move(maker)) {}
};

} // namespace vexil::vhc::orig
