#pragma once
// Settings of the first DICE version (legacy engine and its residual-gain variant) and their ini
// form. The enable key of this version is "LogFilter".
#include <string>

#include "preprc2/config.h"
#include "preprc2/iniSectionHeader.h"

namespace vexil::preprc2 {

class Dice1Config : public Config {
public:
    virtual double getFactorAboveMm() const = 0;
    virtual double getFactor() const = 0;
    virtual double getMedianThFactor() const = 0;
    virtual bool getUsePepperMedian() const = 0;
    virtual int getPadSize() const = 0;
    virtual bool getAdjustOnlyHighValues() const = 0;
    virtual LowHigh<double> getRestoreHistClip() const = 0; // fractions
    virtual double getRestoreRoiMarginMm() const = 0;
    virtual bool isTimingsEnabled() const = 0;
    virtual int getFilterMode() const = 0;
    virtual std::string getGainConfigPath() const = 0;
    virtual double getGainEffectStrength() const = 0;
};

class Dice1ConfigIni : public Dice1Config {
public:
    Dice1ConfigIni(SensorDevKind kind, int program);
    // A null section gives an empty name.
    explicit Dice1ConfigIni(const char* section);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    double getFactorAboveMm() const override;
    double getFactor() const override;
    double getMedianThFactor() const override;
    bool getUsePepperMedian() const override;
    int getPadSize() const override;
    bool getAdjustOnlyHighValues() const override;
    LowHigh<double> getRestoreHistClip() const override;
    double getRestoreRoiMarginMm() const override;
    bool isTimingsEnabled() const override;
    int getFilterMode() const override;
    std::string getGainConfigPath() const override;
    double getGainEffectStrength() const override;

    const std::string& getSection() const { return m_section; }

private:
    std::string m_section;
};

} // namespace vexil::preprc2
