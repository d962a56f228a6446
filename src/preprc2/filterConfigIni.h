#pragma once
// Ini forms of the logarithm, median and scale settings, and the factory that hands out every
// filter configuration for one sensor kind and program.
#include <string>

#include "preprc2/filterConfig.h"
#include "preprc2/iniSectionHeader.h"

namespace vexil::preprc2 {

// "UseLogarithm"; the shift lives in memory only (0 at construction).
class LogConfigIni : public LogConfig {
public:
    LogConfigIni(SensorDevKind kind, int program);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    unsigned short getShift() const override;
    void setShift(unsigned short shift) override;

private:
    std::string m_section;
    unsigned short m_shift;
};

// Enabled when "MedianFilterRadius" is above 0.
class MedianConfigIni : public MedianConfig {
public:
    MedianConfigIni(SensorDevKind kind, int program);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    int getRadius() const override;

private:
    std::string m_section;
};

// Enabled by [DALLOW] "ScaleFilterEnabled" whatever the sensor kind; the range is set by a builder.
class ScaleConfigIni : public ScaleConfig {
public:
    ScaleConfigIni(SensorDevKind kind, int program);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
};

class FilterConfigIniFactory : public FilterConfigFactory {
public:
    FilterConfigIniFactory(SensorDevKind kind, int program);

    Sptr<MedianConfig> getMedianConfig() const override;
    Sptr<AutolevConfig> getAutolevConfig() const override;
    Sptr<AutolevConfig> getAutolevDiceConfig() const override;
    Sptr<LogConfig> getLogConfig() const override;
    Sptr<Dice1Config> getDice1Config() const override;
    Sptr<Dice2Config> getDice2Config() const override;
    // The DICE2 S-curve settings when the section enables DICE2; no shift iterations by default for
    // the DALLOW sensor.
    Sptr<ScurveConfig> getScurveConfig() const override;
    Sptr<GuidedConfig> getGuidedConfig() const override;
    Sptr<ScaleConfig> getScaleConfig() const override;

private:
    SensorDevKind m_kind;
    int m_program;
};

} // namespace vexil::preprc2
