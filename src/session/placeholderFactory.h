#pragma once
// Holds a slot of the factory table until the subsystem that drives its device kind lands:
// detection never finds such a device, so the slot is never configured and never selected.
#include <string>

#include "session/factoryIF.h"

namespace vexil::session {

class PlaceholderFactory : public FactoryIF {
public:
    explicit PlaceholderFactory(const char* slotName);

    void setPatientName(const std::string& name, const std::string& id) override;
    void inquireDevices(bool demoAllowed) override;
    int devType() const override;
    const char* name() const override;
    // Always null with VEXIL_DEV_NOT_PRESENT.
    SessionIF* makeSession(short& code) override;

private:
    std::string m_name;
};

} // namespace vexil::session
