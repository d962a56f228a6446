/*
 * Turns an ini section into DICE2 settings, above all a list of gain levels. getGainConfig reads
 * the level texts and falls back to a table built into the code when the first text is empty or
 * one cannot be used. Both routes fill GainConfigs through push_back, which derives a level's
 * pixel size from level0PixelUm, so that base size has to be set first. When a fallback finds no
 * table for the section, the list comes back empty and the caller must cope with that.
 */
#include "preprc2/dice2Config.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/vexiliniClass.h"
#include "imgt/formatter.h"
#include "preprc2/configIni.h"
#include "utils/strings.h"

namespace vexil::preprc2 {

namespace {

const ini::IniItem<double> HIST_RESTORE_LOW{"Dice2HistRestoreLowPercent", 0.1};
const ini::IniItem<double> HIST_RESTORE_HIGH{"Dice2HistRestoreHighPercent", 0.1};
const ini::IniItem<double> HIST_RESTORE_MARGIN{"Dice2HistRestoreRoiMarginMm", -1.0};
const ini::IniItem<bool> PEAK_ENABLED{"Dice2PeakEnabled", true};
const ini::IniItem<double> PEAK_THRESHOLD{"Dice2PeakThreshold", 0.5};
// The item carries its own section, so the switch does not depend on the section of the object.
const ini::IniItemSec<bool> TIMING_ENABLED{"PREPRC", "Dice2TimingEnabled", false};
const ini::IniItem<double> STRENGTH{"Dice2Strenght", 1.0};
// Zero stands for not set; getGainConfig then takes the size from the built-in table.
const ini::IniItem<double> LEVEL0_PIXEL_UM{"Dice2Level_0_pixelUm", 0.0};
// Dice1ConfigIni reads this key and the next one too, so one entry in a section serves both
// versions.
const ini::IniItem<double> LEGACY_THRESHOLD_MM{"UseFactorAboveMM", 9.0};
const ini::IniItem<double> LEGACY_FACTOR{"Factor", 0.5};
const ini::IniItem<bool> LEGACY_ENABLED{"Dice2LegacyEnabled", false};

// The ini route and the built-in tables both produce this many levels. It must not exceed 31,
// because getLevelPixelSize refuses an index of 31.
constexpr int kLevelCount = 20;
constexpr int kLevelTextMax = 999;

using Level = Dice2Config::GainConfigs::Level;

// Levels from `from` on use these gains until the next row's `from`.
struct GainRow {
    int from;
    // Same order as the six-number Level constructor: g1p, range1p, g2p, g1n, range1n, g2n.
    double g[6];
};

// A table serves up to three sections; spare slots are null and findTable skips them. The rows
// must start at level 0 and rise by `from`, since getDefaultGainConfig appends levels in row order
// without checking.
struct BuiltInTable {
    const char* sections[3];
    double level0Um;
    std::vector<GainRow> rows;
};

const std::vector<BuiltInTable>& builtInTables()
{
    // Static storage keeps the pointers that findTable returns valid after the call.
    static const std::vector<BuiltInTable> tables = {
        {{"ZYREX2_P", "ZYREX2_B", "ZYREX2_T"},
         99.0,
         {{0, {1, 50, 0.4, 1, 200, 0.2}},
          {1, {1, 50, 0.3, 1, 200, 0.2}},
          {3, {1, 100, 0.2, 1, 500, 0.3}},
          {5, {1, 500, 0.1, 1, 600, 0.2}},
          {6, {0.35, 500, 0.2, 1, 600, 0.2}},
          {7, {0.2, 500, 0.1, 1, 600, 0.1}},
          {8, {0.1, 500, 0, 0.1, 500, 0}}}},
        {{"ZYREX2_C", nullptr, nullptr},
         144.0,
         {{0, {1, 3000, 0.05, 1, 1500, 0.03}}, {6, {1, 1000, 0.1, 1, 1500, 0.03}}, {8, {0.2, 0, 0, 0.2, 1500, 0.03}}}},
        {{"QUARN", nullptr, nullptr},
         139.1,
         {{0, {1, 2000, 0.1, 1, 1500, 0.03}},
          {6, {0.5, 1000, 0.05, 1, 1500, 0.03}},
          {8, {0.1, 1000, 0.01, 0.2, 2500, 0.03}}}},
        {{"DALLOW", nullptr, nullptr},
         15.0,
         {{0, {1, 4, 0.51, 1, 4, 0.51}},
          {1, {1, 7, 0.51, 1, 7, 0.51}},
          {3, {1, 10, 0.51, 1, 10, 0.51}},
          {4, {1, 22, 0.405, 1, 22, 0.405}},
          {5, {1, 40, 0.405, 1, 40, 0.405}},
          {6, {1, 50, 0.405, 1, 50, 0.405}},
          {7, {0.72, 210, 0.405, 0.72, 210, 0.405}},
          {8, {0.65, 250, 0.405, 0.65, 250, 0.405}}}},
    };
    return tables;
}

const BuiltInTable* findTable(const std::string& section)
{
    // The match is exact, including case.
    for (const BuiltInTable& t : builtInTables())
        for (const char* s : t.sections)
            if (s && section == s)
                return &t;
    return nullptr;
}

// The numbers of a level text up to the first token holding ';'; false when a token is no finite
// number (a NaN gain would flatten the whole level).
bool parseLevelNumbers(const std::string& text, std::vector<double>& out)
{
    std::vector<std::string> tokens;
    utils::splitline(text, tokens);
    for (const std::string& tok : tokens) {
        // The token holding ';' is dropped whole, even a number in front of it: the tokens "1",
        // "50" and "0.4;" leave two numbers, a count that getGainConfig refuses.
        if (tok.find(';') != std::string::npos)
            break;
        double v = 0.0;
        char* end = nullptr;
        // Text left after a number, as in "5x", fails as well. Numbers stored before the failure
        // stay in out, so the caller has to ignore it after false.
        if (utils::str2dbl(tok.c_str(), v, &end) != utils::S2N_SUCCESS || (end && *end != '\0') || !std::isfinite(v))
            return false;
        out.push_back(v);
    }
    return true;
}

} // namespace

// Three numbers fill both halves: 1, 50, 0.4 is stored as 1, 50, 0.4, 1, 50, 0.4.
Level::Level(double g1, double range1, double g2, double px) : gains{g1, range1, g2, g1, range1, g2}, pixelUm(px) {}

Level::Level(double g1p, double range1p, double g2p, double g1n, double range1n, double g2n, double px)
    : gains{g1p, range1p, g2p, g1n, range1n, g2n}, pixelUm(px)
{
}

void Dice2Config::GainConfigs::push_back(const Level& level, double pixelUm)
{
    // Added first, so that size() - 1 is the new level's own index. A negative pixelUm asks for
    // the derived size: index 3 on a base of 99 gets 8 * 99 = 792.
    levels.push_back(level);
    levels.back().pixelUm = pixelUm < 0.0 ? getLevelPixelSize(levels.size() - 1) : pixelUm;
}

void Dice2Config::GainConfigs::push_front(const Level& level, double pixelUm)
{
    Level copy = level; // level may be an element of levels
    // Taken as given, without push_back's rule for negative values. The levels behind move up one
    // index but keep their sizes until setLevel0pixelUm recomputes them.
    copy.pixelUm = pixelUm;
    levels.insert(levels.begin(), std::move(copy));
}

void Dice2Config::GainConfigs::setLevel0pixelUm(double x)
{
    level0PixelUm = x;
    // This also overwrites sizes that were given explicitly.
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i].pixelUm = getLevelPixelSize(i);
}

double Dice2Config::GainConfigs::getLevelPixelSize(std::size_t idx) const
{
    // Keeps the shift within a 32-bit unsigned; the largest index, 30, gives a factor of
    // 1073741824.
    IMGT_CHECK(idx < 31, std::invalid_argument, "idx must be below 31");
    return static_cast<double>(1u << idx) * level0PixelUm;
}

Dice2ConfigIni::Dice2ConfigIni(SensorDevKind kind, int program) : m_section(getSectionName(kind, program)) {}

Dice2ConfigIni::Dice2ConfigIni(const char* section) : m_section(section ? section : "") {}

bool Dice2ConfigIni::getEnabled() const
{
    return VexilIni::getItem(m_section.c_str(), ini::dice::DICE2_ENABLE);
}

DebugLevel Dice2ConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

LowHigh<double> Dice2ConfigIni::getRestoreHistClip() const
{
    return readClipFractions(m_section, HIST_RESTORE_LOW, HIST_RESTORE_HIGH);
}

double Dice2ConfigIni::getRestoreRoiMarginMm() const
{
    return VexilIni::getItem(m_section.c_str(), HIST_RESTORE_MARGIN);
}

bool Dice2ConfigIni::getPeakEnabled() const
{
    return VexilIni::getItem(m_section.c_str(), PEAK_ENABLED);
}

double Dice2ConfigIni::getPeakThreshold() const
{
    return VexilIni::getItem(m_section.c_str(), PEAK_THRESHOLD);
}

bool Dice2ConfigIni::isTimingsEnabled() const
{
    return VexilIni::getItem(TIMING_ENABLED);
}

double Dice2ConfigIni::getEffectStrength() const
{
    return VexilIni::getItem(m_section.c_str(), STRENGTH);
}

Dice2Config::GainConfigs Dice2ConfigIni::getGainConfig() const
{
    double level0 = VexilIni::getItem(m_section.c_str(), LEVEL0_PIXEL_UM);
    // Negated so that a NaN is treated like zero and negative values. A section without a table
    // leaves 0, and the derived pixel sizes are then 0 too.
    if (!(level0 > 0.0)) {
        const BuiltInTable* t = findTable(m_section);
        level0 = t ? t->level0Um : 0.0;
    }
    GainConfigs out;
    // Has to precede the push_back calls below, which compute from it.
    out.level0PixelUm = level0;
    for (int i = 0; i < kLevelCount; ++i) {
        const std::string key = "Dice2Level_" + std::to_string(i);
        const std::string text = VexilIni::getStr(m_section.c_str(), key.c_str(), "", kLevelTextMax + 1);
        // A gap repeats the gains of the level before it, with a pixel size for its own index.
        // Level 0 has no predecessor, so an empty first text gives up the ini levels altogether,
        // even when later ones are present. The fallback also uses the table's base size instead
        // of one read above.
        if (text.empty()) {
            if (i == 0)
                return getDefaultGainConfig();
            out.push_back(out.levels.back(), -1.0);
            continue;
        }
        std::vector<double> n;
        // One unusable text rejects the whole list, so ini and built-in levels are never mixed.
        if (!parseLevelNumbers(text, n))
            return getDefaultGainConfig();
        // The 0.0 is a filler; the -1.0 makes push_back replace it with the derived size.
        if (n.size() == 3)
            out.push_back(Level(n[0], n[1], n[2], 0.0), -1.0);
        else if (n.size() == 6)
            out.push_back(Level(n[0], n[1], n[2], n[3], n[4], n[5], 0.0), -1.0);
        else
            return getDefaultGainConfig();
    }
    return out;
}

double Dice2ConfigIni::legacyThresholdMm() const
{
    return VexilIni::getItem(m_section.c_str(), LEGACY_THRESHOLD_MM);
}

double Dice2ConfigIni::legacyFactor() const
{
    return VexilIni::getItem(m_section.c_str(), LEGACY_FACTOR);
}

bool Dice2ConfigIni::isLegacyEnabled() const
{
    return VexilIni::getItem(m_section.c_str(), LEGACY_ENABLED);
}

Dice2Config::GainConfigs Dice2ConfigIni::getDefaultGainConfig() const
{
    GainConfigs out;
    const BuiltInTable* t = findTable(m_section);
    if (!t)
        return out;
    // The list is still empty, so this just sets the base size for the push_back calls below.
    out.setLevel0pixelUm(t->level0Um);
    for (std::size_t r = 0; r < t->rows.size(); ++r) {
        const GainRow& row = t->rows[r];
        // A row runs up to the next row's start and the last one to level 19: starts of 0, 6 and 8
        // cover levels 0 to 5, 6 to 7 and 8 to 19.
        const int until = r + 1 < t->rows.size() ? t->rows[r + 1].from : kLevelCount;
        const Level level(row.g[0], row.g[1], row.g[2], row.g[3], row.g[4], row.g[5], 0.0);
        for (int i = row.from; i < until; ++i)
            out.push_back(level, -1.0);
    }
    return out;
}

} // namespace vexil::preprc2
