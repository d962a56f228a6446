/*
 * Reads the first DICE version's settings from an ini section whose name is stored at
 * construction. The getters return values as read, apart from the histogram clip, which is turned
 * into fractions. Limits on factor, median threshold, pad size and similar come later, in the
 * filters' validateConfig, so a direct caller may see out-of-range numbers.
 */
#include "preprc2/dice1Config.h"

#include "core/vexiliniClass.h"
#include "preprc2/configIni.h"

namespace vexil::preprc2 {

namespace {

const ini::IniItem<bool> ENABLED{"LogFilter", false};
const ini::IniItem<double> FACTOR_ABOVE_MM{"UseFactorAboveMM", 9.0};
const ini::IniItem<double> FACTOR{"Factor", 0.5};
const ini::IniItem<double> MEDIAN_TH_FACTOR{"MedianThFactor", 0.5};
const ini::IniItem<bool> USE_PEPPER_MEDIAN{"UsePepperMedian", true};
const ini::IniItem<int> PAD_SIZE{"PadSize", 200};
const ini::IniItem<bool> ADJUST_ONLY_HIGH{"AdjustOnlyHigh", true};
const ini::IniItem<double> HIST_RESTORE_LOW{"HistRestoreLowPercent", 0.1};
const ini::IniItem<double> HIST_RESTORE_HIGH{"HistRestoreHighPercent", 0.1};
// A negative margin counts as undefined; see Dice1FilterBase::isDefinedRestoreRoiMargin.
const ini::IniItem<double> HIST_RESTORE_MARGIN{"HistRestoreRoiMarginMm", -1.0};
// Feeds filterMode, where DiceFilter1 accepts 0 and 1 and resets other values to 0.
const ini::IniItem<int> FILTER_MODE{"AdjustMode", 0};
const ini::IniItem<char*> GAIN_CONFIG_PATH{"GainConfigPath", ""};
// This spelling is the key looked up in the ini; changing it would make existing entries fall back
// to 1.0. Dice2ConfigIni reads the same key.
const ini::IniItem<double> GAIN_STRENGTH{"Dice2Strenght", 1.0};

constexpr int kPathMax = 999;

} // namespace

Dice1ConfigIni::Dice1ConfigIni(SensorDevKind kind, int program) : m_section(getSectionName(kind, program)) {}

// Building a std::string from a null pointer is undefined, hence the test.
Dice1ConfigIni::Dice1ConfigIni(const char* section) : m_section(section ? section : "") {}

bool Dice1ConfigIni::getEnabled() const
{
    return VexilIni::getItem(m_section.c_str(), ENABLED);
}

DebugLevel Dice1ConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

double Dice1ConfigIni::getFactorAboveMm() const
{
    return VexilIni::getItem(m_section.c_str(), FACTOR_ABOVE_MM);
}

double Dice1ConfigIni::getFactor() const
{
    return VexilIni::getItem(m_section.c_str(), FACTOR);
}

double Dice1ConfigIni::getMedianThFactor() const
{
    return VexilIni::getItem(m_section.c_str(), MEDIAN_TH_FACTOR);
}

bool Dice1ConfigIni::getUsePepperMedian() const
{
    return VexilIni::getItem(m_section.c_str(), USE_PEPPER_MEDIAN);
}

int Dice1ConfigIni::getPadSize() const
{
    return VexilIni::getItem(m_section.c_str(), PAD_SIZE);
}

bool Dice1ConfigIni::getAdjustOnlyHighValues() const
{
    return VexilIni::getItem(m_section.c_str(), ADJUST_ONLY_HIGH);
}

LowHigh<double> Dice1ConfigIni::getRestoreHistClip() const
{
    // Missing keys give 0.1 percent, that is 0.001 at each end.
    return readClipFractions(m_section, HIST_RESTORE_LOW, HIST_RESTORE_HIGH);
}

double Dice1ConfigIni::getRestoreRoiMarginMm() const
{
    return VexilIni::getItem(m_section.c_str(), HIST_RESTORE_MARGIN);
}

bool Dice1ConfigIni::isTimingsEnabled() const
{
    // No section is passed, so the answer does not vary with sensor kind or program.
    return VexilIni::getItem(ini::dice::DICE_ENABLE_TIMING_LOGS);
}

int Dice1ConfigIni::getFilterMode() const
{
    return VexilIni::getItem(m_section.c_str(), FILTER_MODE);
}

std::string Dice1ConfigIni::getGainConfigPath() const
{
    return VexilIni::getItem(m_section.c_str(), GAIN_CONFIG_PATH, kPathMax + 1);
}

double Dice1ConfigIni::getGainEffectStrength() const
{
    return VexilIni::getItem(m_section.c_str(), GAIN_STRENGTH);
}

} // namespace vexil::preprc2
