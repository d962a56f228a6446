#pragma once
// How the X-ray unit is built (chassis, edition, collimator, panoramic sensor, multiview), as its
// "dtyp" reply tells, and the imaging pair derived from it.
#include <map>
#include <string>

namespace vexil::utils {
class TextMsgGetter;
}

namespace vexil::xray::orvex {

using ChassisKind = int;
using OrvexKind = int;
using CollimatorKind = int;
using SensorKind = int;

// Key <-> value table of one kind; values outside [first, end) are placeholders.
template <typename E>
class EnumMap {
public:
    EnumMap(int first, int end) : m_first(first), m_end(end) {}

    // A key already present keeps its first value.
    void add(const std::string& key, E value) { m_map.emplace(key, value); }
    E convertKeyToValue(const std::string& key, E def, bool* missing = nullptr) const
    {
        const auto it = m_map.find(key);
        if (missing)
            *missing = it == m_map.end();
        return it == m_map.end() ? def : it->second;
    }
    const std::string& convertValueToKey(E value) const
    {
        for (const auto& kv : m_map)
            if (kv.second == value)
                return kv.first;
        static const std::string empty;
        return empty;
    }
    bool isValid(E value) const { return static_cast<int>(value) >= m_first && static_cast<int>(value) < m_end; }
    int first() const { return m_first; }
    int end() const { return m_end; }

private:
    std::map<std::string, E> m_map;
    int m_first;
    int m_end;
};

struct ChassisMap : EnumMap<ChassisKind> {
    ChassisMap();
};
struct SensorMap : EnumMap<SensorKind> {
    SensorMap();
};
struct CollimatorMap : EnumMap<CollimatorKind> {
    CollimatorMap();
};
struct OrvexMap : EnumMap<OrvexKind> {
    OrvexMap();
};

class ImagingConfig {
public:
    ImagingConfig();

    static const ChassisMap& chassisMap();
    static const SensorMap& sensorMap();
    static const CollimatorMap& collimatorMap();
    static const OrvexMap& orvexMap();

    static OrvexKind parseOrvexKind(const std::string& text);
    static SensorKind parseSensorKind(const std::string& text);
    static CollimatorKind parseCollimatorKind(const std::string& text);
    static ChassisKind parseChassisKind(const std::string& text);

    void parseOrvexDtypReply(const vexil::utils::TextMsgGetter& reply);
    std::string makeOrvexDtypReply() const;
    // Imaging pair 1 to 8 (vexil::sensor::ImagingPairKind).
    int getImaginingPair() const;
    int getImaginingPairLegacy() const;
    bool isOnly3d() const { return sensorKind == 4; }

    ChassisKind chassisKind;
    OrvexKind orvexKind;
    CollimatorKind collimatorKind;
    SensorKind sensorKind;
    bool multiview;
    std::string dtypReply;
};

} // namespace vexil::xray::orvex
