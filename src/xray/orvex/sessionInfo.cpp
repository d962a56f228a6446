/*
 * Loads, stores and compares capture metadata. readFrom and writeTo each pass a small visitor to
 * SessionInfo::prcAll, which calls it once per field, so reading and writing share one list of
 * keys. operator== has its own field list, so a new member must be added there too.
 */
#include "xray/orvex/sessionInfo.h"

#include "rwini/iniTyped.h"

namespace vexil::xray::orvex {

namespace {

struct DataReader {
    const rwini::IniTyped<char>& ini;
    std::string group;

    // V is deduced from the field, so the field's type picks the conversion: int for prog,
    // std::wstring for patientName.
    template <typename V>
    void prc(const char* key, V& v)
    {
        v = ini.template get<V>(group, key);
    }
    template <typename E>
    void prcEnum(const char* key, E& v)
    {
        v = static_cast<E>(ini.template get<int>(group, key));
    }
};

struct DataWriter {
    rwini::IniTyped<char>& ini;
    std::string group;

    template <typename V>
    void prc(const char* key, const V& v)
    {
        ini.set(group, key, v, rwini::IniTyped<char>::nonStr());
    }
    template <typename E>
    void prcEnum(const char* key, const E& v)
    {
        ini.set(group, key, static_cast<int>(v), rwini::IniTyped<char>::nonStr());
    }
};

} // namespace

SessionInfo::SessionInfo()
    : sensorType(0), prog(0), kV(0.0), mA(0.0), expTimeMs(0), cephOrientation(50), jawSize(-1), jawGeom(-1),
      dap(-1.0), mas(-1.0), magnification(0), patientSize(-1)
{
}

void SessionInfo::readFrom(const rwini::IniTyped<char>& ini, int /*dataVersion*/)
{
    DataReader r{ini, GROUP};
    prcAll(r, *this);
}

void SessionInfo::writeTo(rwini::IniTyped<char>& ini) const
{
    DataWriter w{ini, GROUP};
    // S deduces to const SessionInfo here, so the same walker serves a read-only object.
    prcAll(w, *this);
}

// Doubles are compared exactly: a kV of 70.0 and one of 70.0001 make two sessions differ.
bool SessionInfo::operator==(const SessionInfo& o) const
{
    return sensorType == o.sensorType && prog == o.prog && kV == o.kV && mA == o.mA && expTimeMs == o.expTimeMs &&
           cephOrientation == o.cephOrientation && jawSize == o.jawSize && jawGeom == o.jawGeom && dap == o.dap &&
           mas == o.mas && magnification == o.magnification && patientSize == o.patientSize && swVer == o.swVer &&
           progMainName == o.progMainName && progSubName == o.progSubName && patientName == o.patientName &&
           officeName == o.officeName && cephAreaMm == o.cephAreaMm;
}

} // namespace vexil::xray::orvex
