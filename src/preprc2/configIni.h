#pragma once
// Filter configurations read from the main ini, in the section chosen by sensor kind and program
// (getSectionName). Nothing is cached: each getter reads the configuration when called. The debug
// level of every filter is [PREPRC] "DebugLevel".
#include <string>

#include "core/vexiliniClass.h"
#include "preprc2/config.h"
#include "preprc2/iniSectionHeader.h"

namespace vexil::preprc2 {

// [PREPRC] "DebugLevel".
DebugLevel readDebugLevel();

// Two percentages of a section as fractions; a fraction outside 0..1 (or not a number) becomes the
// item's default percentage / 100.
LowHigh<double> readClipFractions(const std::string& section, const ini::IniItem<double>& low,
                                  const ini::IniItem<double>& high);

// Typed reads in one section.
class ConfigIni {
public:
    ConfigIni(SensorDevKind kind, int program);
    virtual ~ConfigIni();

    virtual bool getConfig(const ini::IniItem<bool>& item) const;
    virtual int getConfig(const ini::IniItem<int>& item) const;
    virtual double getConfig(const ini::IniItem<double>& item) const;
    virtual bool getConfigBool(const std::string& key, bool def) const;
    virtual int getConfigInt(const std::string& key, int def) const;
    virtual double getConfigDouble(const std::string& key, double def) const;

    const std::string& getSection() const { return m_section; }

private:
    std::string m_section;
};

class AutolevConfigIni : public AutolevConfig, public ConfigIni {
public:
    AutolevConfigIni(SensorDevKind kind, int program);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    // ("ClipLowPct", "ClipHighPct"), 100 each.
    LowHigh<double> getClip() const override;
    double getGamma() const override;
};

// The auto-level step after DICE2: always enabled, its own clip and gamma keys.
class AutolevDiceConfigIni : public AutolevConfigIni {
public:
    AutolevDiceConfigIni(SensorDevKind kind, int program);

    bool getEnabled() const override;
    // (white, black) percentages, each clamped to [0, 1].
    LowHigh<double> getClip() const override;
    // "Dice2Gamma": 0 gives 1.5, below 0 or above 10 gives 1.0.
    double getGamma() const override;
};

class CephStfConfigIni : public CephStfConfig {
public:
    CephStfConfigIni(SensorDevKind kind, int program);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    unsigned short getEdgeThreshold() const override; // low 16 bits of the integer
    unsigned short getMarginLimit() const override;   // low 16 bits of the integer
    double getGamma() const override;

private:
    std::string m_section;
};

class GuidedConfigIni : public GuidedConfig {
public:
    GuidedConfigIni(SensorDevKind kind, int program);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    int getRadius() const override;
    // "DenoiseFilterEdgeDetection" squared.
    double getEpsilon() const override;

private:
    std::string m_section;
};

} // namespace vexil::preprc2
