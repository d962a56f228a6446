#pragma once
// What the rest of the library sees of an X-ray unit, and the state numbers it exchanges with one.

namespace vexil::xray {

// Capture phase the PC reports to the unit with the status command.
using PcState = int;
enum PcStateValue : int {
    PCSTATE_PC_IDLE = 0, // sent at disconnect
    PCSTATE_IDLE = 2,
    PCSTATE_WAIT_READY = 3,
    PCSTATE_TEST_ACTIVE = 4,
    PCSTATE_EXPOSURE = 5,
    PCSTATE_FINALISING = 6,
};

// The unit's own state number as the status command reads it back, or a link state of the owner.
using XrayState = int;

class XrayIF {
public:
    virtual XrayState getState() = 0;
    virtual ~XrayIF() = default;
};

} // namespace vexil::xray
