/*
 * Fills a factory slot without a device: an inquiry just marks it as not configured, and
 * makeSession gives null.
 */
#include "session/placeholderFactory.h"

namespace vexil::session {

// A null slot name becomes an empty one.
PlaceholderFactory::PlaceholderFactory(const char* slotName) : m_name(slotName ? slotName : "") {}

void PlaceholderFactory::setPatientName(const std::string&, const std::string&) {}

void PlaceholderFactory::inquireDevices(bool)
{
    factoringState(FS_NOT_CONFIGURED);
}

int PlaceholderFactory::devType() const { return 0; }
const char* PlaceholderFactory::name() const { return m_name.c_str(); }

SessionIF* PlaceholderFactory::makeSession(short& code)
{
    code = VEXIL_DEV_NOT_PRESENT;
    return nullptr;
}

} // namespace vexil::session
