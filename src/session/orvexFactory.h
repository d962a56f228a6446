#pragma once
// Factories of the current X-ray unit family: the panoramic and the cephalometric side. So far they
// offer the line-sensor demo devices only; the unit's live sessions come with the device sessions.
#include <string>

#include "session/factoryIF.h"

namespace vexil::session {

inline constexpr const char* DEMO_IMG_FILENAME_HOVLAND = "db_image_hovland";
inline constexpr const char* DEMO_IMG_FILENAME_ZYREXPAN = "db_image_pan";
inline constexpr const char* DEMO_IMG_FILENAME_QUARN = "db_image_quarn";
inline constexpr const char* DEMO_IMG_FILENAME_ZYREXCEPH = "db_image_ceph";

// Holds the patient name and identifier that every session of the family sends to the unit, in the
// unit's scrambled hex form.
class OrvexFactory : public FactoryIF {
public:
    void setPatientName(const std::string& name, const std::string& id) override;
    // The stored value; with none, a fixed test value when [ENVIRONMENTAL] PatientNameTestEnabled is
    // set, else "".
    virtual std::string getPatientName() const;
    virtual std::string getPatientId() const;

private:
    std::string m_patientName;
    std::string m_patientId;
};

class OrvexPanFactory : public OrvexFactory {
public:
    void inquireDevices(bool demoAllowed) override;
    int devType() const override;
    const char* name() const override;
    SessionIF* makeSession(short& code) override;
};

class OrvexCephFactory : public OrvexFactory {
public:
    void inquireDevices(bool demoAllowed) override;
    int devType() const override;
    const char* name() const override;
    SessionIF* makeSession(short& code) override;
};

} // namespace vexil::session
