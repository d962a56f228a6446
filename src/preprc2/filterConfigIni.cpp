/*
 * Supplies filter settings from the ini and creates them on request. The factory keeps a sensor
 * kind and a program, passes both to the configuration objects it builds, and builds fresh ones on
 * each call. The logarithm and median settings turn the pair into a section name once, in their
 * constructors, and look their values up in that section when asked. The scale settings use an
 * item that names its own section.
 */
#include "preprc2/filterConfigIni.h"

#include "core/vexiliniClass.h"
#include "preprc2/configIni.h"
#include "preprc2/dice1Config.h"
#include "preprc2/dice2Config.h"
#include "preprc2/scurveConfigIni.h"

namespace vexil::preprc2 {

namespace {

const ini::IniItem<bool> USE_LOGARITHM{"UseLogarithm", false};
const ini::IniItem<int> MEDIAN_RADIUS{"MedianFilterRadius", 0};
const ini::IniItemSec<bool> SCALE_ENABLED{"DALLOW", "ScaleFilterEnabled", true};

} // namespace

// The base settings read nothing from the ini: enabled, with debug level 0. ScaleConfigIni
// overrides both answers but inherits getSrcRange().
bool ScaleConfig::getEnabled() const
{
    return true;
}

DebugLevel ScaleConfig::getDebugLevel() const
{
    return 0;
}

std::pair<double, double> ScaleConfig::getSrcRange() const
{
    return {static_cast<double>(srcMin), static_cast<double>(srcMax)};
}

bool GaussConfig::getEnabled() const
{
    return true;
}

DebugLevel GaussConfig::getDebugLevel() const
{
    return 0;
}

FilterConfigFactory::~FilterConfigFactory() = default;

// m_section holds its own copy of the name, so the c_str() passed to a lookup stays valid as long
// as the object lives.
LogConfigIni::LogConfigIni(SensorDevKind kind, int program) : m_section(getSectionName(kind, program)), m_shift(0) {}

bool LogConfigIni::getEnabled() const
{
    return VexilIni::getItem(m_section.c_str(), USE_LOGARITHM);
}

DebugLevel LogConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

unsigned short LogConfigIni::getShift() const
{
    return m_shift;
}

// The shift belongs to this object alone: getLogConfig() makes a new LogConfigIni each time, and
// its shift starts at 0 again.
void LogConfigIni::setShift(unsigned short shift)
{
    m_shift = shift;
}

MedianConfigIni::MedianConfigIni(SensorDevKind kind, int program) : m_section(getSectionName(kind, program)) {}

bool MedianConfigIni::getEnabled() const
{
    // There is no separate switch: radius 1 enables the filter, 0 or a negative value turns it
    // off.
    return getRadius() > 0;
}

DebugLevel MedianConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

int MedianConfigIni::getRadius() const
{
    return VexilIni::getItem(m_section.c_str(), MEDIAN_RADIUS);
}

ScaleConfigIni::ScaleConfigIni(SensorDevKind, int) {}

bool ScaleConfigIni::getEnabled() const
{
    return VexilIni::getItem(SCALE_ENABLED);
}

DebugLevel ScaleConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

FilterConfigIniFactory::FilterConfigIniFactory(SensorDevKind kind, int program) : m_kind(kind), m_program(program) {}

Sptr<MedianConfig> FilterConfigIniFactory::getMedianConfig() const
{
    return Sptr<MedianConfig>(new MedianConfigIni(m_kind, m_program));
}

Sptr<AutolevConfig> FilterConfigIniFactory::getAutolevConfig() const
{
    return Sptr<AutolevConfig>(new AutolevConfigIni(m_kind, m_program));
}

Sptr<AutolevConfig> FilterConfigIniFactory::getAutolevDiceConfig() const
{
    return Sptr<AutolevConfig>(new AutolevDiceConfigIni(m_kind, m_program));
}

Sptr<LogConfig> FilterConfigIniFactory::getLogConfig() const
{
    return Sptr<LogConfig>(new LogConfigIni(m_kind, m_program));
}

Sptr<Dice1Config> FilterConfigIniFactory::getDice1Config() const
{
    return Sptr<Dice1Config>(new Dice1ConfigIni(m_kind, m_program));
}

Sptr<Dice2Config> FilterConfigIniFactory::getDice2Config() const
{
    return Sptr<Dice2Config>(new Dice2ConfigIni(m_kind, m_program));
}

Sptr<ScurveConfig> FilterConfigIniFactory::getScurveConfig() const
{
    Sptr<ScurveConfig> c;
    // The temporary only answers whether DICE2 is enabled for this kind and program; callers see
    // the same ScurveConfig interface either way.
    if (Dice2ConfigIni(m_kind, m_program).getEnabled())
        c = Sptr<ScurveConfig>(new ScurveConfigIniDice2(m_kind, m_program));
    else
        c = Sptr<ScurveConfig>(new ScurveConfigIni(m_kind, m_program));
    // Applied after the choice, so it holds for both S-curve classes.
    if (m_kind == SENSOR_DALLOW)
        c->setMaxIterCountDefault(0);
    return c;
}

Sptr<GuidedConfig> FilterConfigIniFactory::getGuidedConfig() const
{
    return Sptr<GuidedConfig>(new GuidedConfigIni(m_kind, m_program));
}

Sptr<ScaleConfig> FilterConfigIniFactory::getScaleConfig() const
{
    return Sptr<ScaleConfig>(new ScaleConfigIni(m_kind, m_program));
}

} // namespace vexil::preprc2
