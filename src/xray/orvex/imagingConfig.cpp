/*
 * Translates the words of the unit's "dtyp" reply into numeric kinds and back, and derives the
 * imaging pair from them. Four constant tables, built while the library loads, serve the parsers
 * and the reply writer. The pair follows the device kind where that is known and otherwise the
 * chassis.
 */
#include "xray/orvex/imagingConfig.h"

#include "utils/textMsg.h"
#include "xray/orvex/imagingTokens.h"

namespace vexil::xray::orvex {

// The two negative placeholders can be converted but fail isValid(), whose range here is 0 to 3.
ChassisMap::ChassisMap() : EnumMap<ChassisKind>(0, 4)
{
    add("null", -2);
    add("undef", -1);
    for (int i = 0; i < 4; ++i)
        add(tokens::CHASSIS[i], i);
}

SensorMap::SensorMap() : EnumMap<SensorKind>(1, 8)
{
    // The position is the value, so new words belong at the end; "3d_v1" must stay 4, which
    // isOnly3d() and the pair selection compare with.
    static const char* const keys[] = {"null", "none", "3d_top", "zyrex", "3d_v1", "3d_v2", "3d_v3", "3d_l"};
    for (int i = 0; i < 8; ++i)
        add(keys[i], i);
}

CollimatorMap::CollimatorMap() : EnumMap<CollimatorKind>(1, 6)
{
    add("null", 0);
    for (int i = 0; i < 5; ++i)
        add(tokens::COLLIMATOR[i], i + 1);
}

OrvexMap::OrvexMap() : EnumMap<OrvexKind>(1, 8)
{
    static const char* const keys[] = {"null", "3DRegular", "3Dl", "swing2", "swing3", "3DExtr", "3DCor", "3DTop"};
    for (int i = 0; i < 8; ++i)
        add(keys[i], i);
}

namespace {
// Built in this order while the library loads.
const ChassisMap sChassisMap;
const SensorMap sSensorMap;
const CollimatorMap sCollimatorMap;
const OrvexMap sOrvexMap;
} // namespace

const ChassisMap& ImagingConfig::chassisMap() { return sChassisMap; }
const SensorMap& ImagingConfig::sensorMap() { return sSensorMap; }
const CollimatorMap& ImagingConfig::collimatorMap() { return sCollimatorMap; }
const OrvexMap& ImagingConfig::orvexMap() { return sOrvexMap; }

ImagingConfig::ImagingConfig() : chassisKind(-1), orvexKind(0), collimatorKind(0), sensorKind(0), multiview(false) {}

OrvexKind ImagingConfig::parseOrvexKind(const std::string& text) { return sOrvexMap.convertKeyToValue(text, 0); }
SensorKind ImagingConfig::parseSensorKind(const std::string& text) { return sSensorMap.convertKeyToValue(text, 0); }
CollimatorKind ImagingConfig::parseCollimatorKind(const std::string& text)
{
    return sCollimatorMap.convertKeyToValue(text, 0);
}
ChassisKind ImagingConfig::parseChassisKind(const std::string& text)
{
    // Unknown text also gives 0, which for a chassis is the valid "gen1", while in the other maps
    // 0 is a placeholder.
    return text.empty() ? 0 : sChassisMap.convertKeyToValue(text, 0);
}

void ImagingConfig::parseOrvexDtypReply(const vexil::utils::TextMsgGetter& reply)
{
    const auto cmd = reply.getCmdString();
    chassisKind = cmd.first.empty() ? 0 : sChassisMap.convertKeyToValue(cmd.first, 0);
    sensorKind = sSensorMap.convertKeyToValue(reply.getParamString("sensor").first, 0);
    orvexKind = sOrvexMap.convertKeyToValue(reply.getParamString("device").first, 0);
    multiview = reply.getParamInt("multiview").first > 0;
    // Rebuilt from the parsed values, so it must come last. The collimator is not part of the
    // reply and keeps its value.
    dtypReply = makeOrvexDtypReply();
}

std::string ImagingConfig::makeOrvexDtypReply() const
{
    std::string out;
    // Invalid kinds are left out. Chassis 1, multiview, sensor 6 and device 1 give "gen2
    // multiview=1 sensor=3d_v3 device=3DRegular".
    if (sChassisMap.isValid(chassisKind))
        out += sChassisMap.convertValueToKey(chassisKind) + " ";
    out += multiview ? "multiview=1 " : "multiview=0 ";
    if (sSensorMap.isValid(sensorKind))
        out += "sensor=" + sSensorMap.convertValueToKey(sensorKind) + " ";
    if (sOrvexMap.isValid(orvexKind))
        out += "device=" + sOrvexMap.convertValueToKey(orvexKind);
    return out;
}

int ImagingConfig::getImaginingPair() const
{
    switch (orvexKind) {
    case 1: return sensorKind == 4 ? 2 : 3;
    case 2: return 4;
    case 3:
    case 4: return 1;
    case 5: return 5;
    case 6: return sensorKind == 6 ? 7 : 6;
    case 7: return 8;
    // Device kind 0, the result for a missing or unknown word, ends up here.
    default: return getImaginingPairLegacy();
    }
}

int ImagingConfig::getImaginingPairLegacy() const
{
    switch (chassisKind) {
    case 0: return sensorKind == 4 ? 2 : 3;
    case 1: return sensorKind == 6 ? 7 : 6;
    case 2: return 8;
    default: return 1;
    }
}

} // namespace vexil::xray::orvex
