#pragma once
// The older link to a box that answers XML-RPC (protocol 32): the current XML-RPC transport.
#include "vhc/VhcCommXMLRPC.h"
#include "vhc/orig/OrigVhcCommForward.h"

namespace vexil::vhc::orig {

class VhcCommXMLRPC : public detail::CommForward<vhc::VhcCommXMLRPC> {
public:
    VhcCommXMLRPC() = default;
};

} // namespace vexil::vhc::orig
