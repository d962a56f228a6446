#pragma once
// Factories of the current X-ray unit family: the panoramic and the cephalometric side. Selection
// connects to the unit, asks which sensor is mounted and hands out the session that fits; both also
// offer demo sessions over sample images and recognise their stored files for reprocessing.
#include <string>

#include "session/factoryIF.h"
#include "tcp/tcpClient.h"

namespace vexil::xray::orvex {
class Orvex;
class ImagingConfig;
} // namespace vexil::xray::orvex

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
    // 60001: a raw command sent to a unit of software 3.0 or later at the next selection; 1. Other
    // tags 43.
    short setStrAttrib(int tag, const std::string& value) override;
    SessionIF* makeSession(short& code) override;
    // A layer-stack reprocessing session for a stack session file, else null.
    SessionIF* makeReprcSession(const std::string& rawPath) const override;

    int sensorTypePan() const { return m_sensorTypePan; }
    const std::string& orvexCmd() const { return m_orvexCmd; }

private:
    // Connects, reserves, reads the unit and decides the pan sensor type; the link is gone on return.
    short initOrvexSession(xray::orvex::ImagingConfig& config);

    tcp::Url m_orvexUrl;
    tcp::Url m_recoUrl;
    std::string m_password;
    std::string m_orvexCmd;
    int m_sensorTypePan = 0;
};

class OrvexCephFactory : public OrvexFactory {
public:
    void inquireDevices(bool demoAllowed) override;
    int devType() const override;
    const char* name() const override;
    SessionIF* makeSession(short& code) override;
    // A flat-panel reprocessing session for a reprocess file (or, with [QUARN] enableRawReprc, a raw
    // frames file), else null.
    SessionIF* makeReprcSession(const std::string& rawPath) const override;
    // The flat panel's firmware upgrader for device kind 1, sensor kind 3; else null.
    SessionIF* makeUpgradeSession(const DeviceInfo& info, const std::string& address, int step,
                                  const std::string& firmwarePath) const override;

    int sensorTypeCeph() const { return m_sensorTypeCeph; }

private:
    // The first flat-panel demo image that has its ".dat" beside it; "" when the first one found
    // lacks it.
    std::string findDemoImageQuarn() const;

    tcp::Url m_orvexUrl;
    std::string m_password;
    int m_sensorTypeCeph = 0;
};

} // namespace vexil::session
