#pragma once
// Reader of the unit's reply to "gmda": the exposure metadata records up to the "tail" record.
#include <string>

namespace vexil::xray::orvex {

class SessionInfo;

class OrvexBinMsg {
public:
    // >= 0: position after the "tail" record; -1: malformed record (runs past rx, payload shorter
    // than its value, or an id without receive entry); -2: rx ended before "tail". Every call starts
    // at byte 0 and sets the same fields again, so it may be repeated as more bytes arrive.
    static int parseMetadataRx(const std::string& rx, SessionInfo& info);
};

} // namespace vexil::xray::orvex
