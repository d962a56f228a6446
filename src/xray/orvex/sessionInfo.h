#pragma once
// Exposure metadata of one capture on the X-ray unit, as the unit reports it and as it is stored in
// group "ORVEX" of the capture's metadata ini file.
#include <string>

#include "imgt/rect.h"

namespace rwini {
template <typename T>
class IniTyped;
}

namespace vexil::xray::orvex {

// Sensor kinds the unit's sensor enquiry produces (see OrvexCom::getSensorType).
using SensorType = int;
// One of 0, 1, 2, 3, 32, 33, 48, 50, 51.
using CephOrientation = int;

class SessionInfo {
public:
    static constexpr const char* GROUP = "ORVEX";

    SessionInfo();

    // Throws the ini reader's std::runtime_error at the first missing or bad key; the fields read
    // before it keep their new values. dataVersion is accepted for older files and not used.
    void readFrom(const rwini::IniTyped<char>& ini, int dataVersion);
    void writeTo(rwini::IniTyped<char>& ini) const;

    // Walks every field in stored order: p.prc(key, field) for plain fields, p.prcEnum for the enums.
    template <typename P, typename S>
    static void prcAll(P& p, S& s)
    {
        p.prc("prog", s.prog);
        p.prcEnum("sensorType", s.sensorType);
        p.prc("kV", s.kV);
        p.prc("mA", s.mA);
        p.prc("expTimeMs", s.expTimeMs);
        p.prcEnum("cephOrientation", s.cephOrientation);
        p.prc("jawSize", s.jawSize);
        p.prc("jawGeom", s.jawGeom);
        p.prc("dap", s.dap);
        p.prc("mas", s.mas);
        p.prc("magnification", s.magnification);
        p.prc("patientSize", s.patientSize);
        p.prc("swVer", s.swVer);
        p.prc("progMainName", s.progMainName);
        p.prc("progSubName", s.progSubName);
        p.prc("patientName", s.patientName);
        p.prc("officeName", s.officeName);
        p.prc("cephAreaMm", s.cephAreaMm);
    }

    bool operator==(const SessionInfo& o) const;
    bool operator!=(const SessionInfo& o) const { return !(*this == o); }

    SensorType sensorType;
    int prog;
    double kV;
    double mA;
    int expTimeMs;
    CephOrientation cephOrientation;
    int jawSize;
    int jawGeom;
    double dap;
    double mas;
    int magnification;
    int patientSize;
    std::string swVer;
    std::wstring progMainName;
    std::wstring progSubName;
    std::wstring patientName;
    std::wstring officeName;
    imgt::Rect cephAreaMm;
};

} // namespace vexil::xray::orvex
