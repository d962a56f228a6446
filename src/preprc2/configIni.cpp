/*
 * Supplies filter settings by looking them up in the ini when a getter is called. A constructor
 * works out the section name from sensor kind and program and keeps it as the object's state; the
 * getters hand it to VexilIni with a key and a default. The auto-level classes go through the
 * ConfigIni getters, while CephStfConfigIni and GuidedConfigIni call VexilIni themselves. Range
 * handling differs from getter to getter, so a caller must not assume that a value was limited.
 */
#include "preprc2/configIni.h"

#include <algorithm>

namespace vexil::preprc2 {

namespace {

const ini::IniItem<bool> AUTOLEV_ENABLED{"AutoLevelsEnabled", false};
const ini::IniItem<double> AUTOLEV_CLIP_LOW{"ClipLowPct", 100.0};
const ini::IniItem<double> AUTOLEV_CLIP_HIGH{"ClipHighPct", 100.0};
const ini::IniItem<double> AUTOLEV_GAMMA{"Gamma", 1.0};

// A fraction within 0..1, else the default percentage as a fraction; NaN fails both tests.
double fractionOr(double percent, double defPercent)
{
    const double f = percent / 100.0;
    // With a default of 0.1, a percentage of 5 gives 0.05, while 250 gives 2.5, fails the upper
    // test and falls back to 0.001. The default itself is not tested.
    return f >= 0.0 && f <= 1.0 ? f : defPercent / 100.0;
}

} // namespace

DebugLevel readDebugLevel()
{
    return VexilIni::getItem(ini::preprc::DEBUGLEVEL);
}

LowHigh<double> readClipFractions(const std::string& section, const ini::IniItem<double>& low,
                                  const ini::IniItem<double>& high)
{
    // The two ends are checked separately: a bad low value takes its default and leaves a good
    // high one in place. Nothing here makes low smaller than high.
    return LowHigh<double>(fractionOr(VexilIni::getItem(section.c_str(), low), low.def),
                           fractionOr(VexilIni::getItem(section.c_str(), high), high.def));
}

ConfigIni::ConfigIni(SensorDevKind kind, int program) : m_section(getSectionName(kind, program)) {}

ConfigIni::~ConfigIni() = default;

bool ConfigIni::getConfig(const ini::IniItem<bool>& item) const
{
    return VexilIni::getItem(m_section.c_str(), item);
}

int ConfigIni::getConfig(const ini::IniItem<int>& item) const
{
    return VexilIni::getItem(m_section.c_str(), item);
}

double ConfigIni::getConfig(const ini::IniItem<double>& item) const
{
    return VexilIni::getItem(m_section.c_str(), item);
}

bool ConfigIni::getConfigBool(const std::string& key, bool def) const
{
    return VexilIni::getBool(m_section.c_str(), key.c_str(), def);
}

int ConfigIni::getConfigInt(const std::string& key, int def) const
{
    return VexilIni::getInt(m_section.c_str(), key.c_str(), def);
}

double ConfigIni::getConfigDouble(const std::string& key, double def) const
{
    return VexilIni::getFloat(m_section.c_str(), key.c_str(), def);
}

AutolevConfigIni::AutolevConfigIni(SensorDevKind kind, int program) : ConfigIni(kind, program) {}

bool AutolevConfigIni::getEnabled() const
{
    return getConfigBool(AUTOLEV_ENABLED.key, AUTOLEV_ENABLED.def);
}

DebugLevel AutolevConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

LowHigh<double> AutolevConfigIni::getClip() const
{
    // The percentages go out as read, with no division by 100 and no limit, unlike those of
    // readClipFractions.
    return LowHigh<double>(getConfigDouble(AUTOLEV_CLIP_LOW.key, AUTOLEV_CLIP_LOW.def),
                           getConfigDouble(AUTOLEV_CLIP_HIGH.key, AUTOLEV_CLIP_HIGH.def));
}

double AutolevConfigIni::getGamma() const
{
    return getConfigDouble(AUTOLEV_GAMMA.key, AUTOLEV_GAMMA.def);
}

AutolevDiceConfigIni::AutolevDiceConfigIni(SensorDevKind kind, int program) : AutolevConfigIni(kind, program) {}

bool AutolevDiceConfigIni::getEnabled() const
{
    // The section's "AutoLevelsEnabled" key has no say here.
    return true;
}

LowHigh<double> AutolevDiceConfigIni::getClip() const
{
    // White fills the low slot and black the high one. With the limit at 1.0, a value of 0.4 stays
    // 0.4 and 3 becomes 1.0.
    return LowHigh<double>(std::clamp(getConfig(ini::dice::DICE2_CLIP_WHITE_PERCENT), 0.0, 1.0),
                           std::clamp(getConfig(ini::dice::DICE2_CLIP_BLACK_PERCENT), 0.0, 1.0));
}

double AutolevDiceConfigIni::getGamma() const
{
    const double g = getConfig(ini::dice::DICE2_GAMMA);
    // Zero has to be caught before the range test, which would let it through as a gamma of 0. A
    // value such as 2.2 passes both tests and is returned unchanged.
    if (g == 0.0)
        return 1.5;
    if (g < 0.0 || g > 10.0)
        return 1.0;
    return g;
}

CephStfConfigIni::CephStfConfigIni(SensorDevKind kind, int program) : m_section(getSectionName(kind, program)) {}

bool CephStfConfigIni::getEnabled() const
{
    return VexilIni::getItem(m_section.c_str(), ini::STF_ENABLED);
}

DebugLevel CephStfConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

unsigned short CephStfConfigIni::getEdgeThreshold() const
{
    // The cast wraps instead of limiting: 70000 becomes 4464 and -1 becomes 65535.
    return static_cast<unsigned short>(VexilIni::getItem(m_section.c_str(), ini::STF_EDGE_THRESHOLD));
}

unsigned short CephStfConfigIni::getMarginLimit() const
{
    return static_cast<unsigned short>(VexilIni::getItem(m_section.c_str(), ini::STF_MARGIN_LIMIT));
}

double CephStfConfigIni::getGamma() const
{
    return VexilIni::getItem(m_section.c_str(), ini::STF_SCALE);
}

GuidedConfigIni::GuidedConfigIni(SensorDevKind kind, int program) : m_section(getSectionName(kind, program)) {}

bool GuidedConfigIni::getEnabled() const
{
    return VexilIni::getItem(m_section.c_str(), ini::GUIDED_FILTER_ENABLED);
}

DebugLevel GuidedConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

int GuidedConfigIni::getRadius() const
{
    return VexilIni::getItem(m_section.c_str(), ini::GUIDED_FILTER_RAD);
}

double GuidedConfigIni::getEpsilon() const
{
    const double e = VexilIni::getItem(m_section.c_str(), ini::GUIDED_FILTER_BLUR);
    // Squaring drops the sign, so -0.1 and 0.1 both give 0.01. Zero stays zero, which
    // GuidedFilter::validateConfig turns down.
    return e * e;
}

} // namespace vexil::preprc2
