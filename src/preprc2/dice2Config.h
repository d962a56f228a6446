#pragma once
// Settings of the DICE2 multi-scale contrast filter and their ini form. A built-in gain table per
// sensor section stands in when the ini holds none or a malformed one.
#include <cstddef>
#include <string>
#include <vector>

#include "preprc2/config.h"
#include "preprc2/iniSectionHeader.h"

namespace vexil::preprc2 {

class Dice2Config : public Config {
public:
    // Gains per pyramid level, index 0 = full resolution.
    struct GainConfigs {
        struct Level {
            // g1, range1, g2 for positive details, then the same for negative ones.
            std::vector<double> gains;
            double pixelUm = 0.0;

            Level() = default;
            // The same three gains for both signs.
            Level(double g1, double range1, double g2, double pixelUm);
            Level(double g1p, double range1p, double g2p, double g1n, double range1n, double g2n, double pixelUm);
        };

        std::vector<Level> levels;
        double level0PixelUm = 0.0;

        // Appends a copy of level with pixelUm, or getLevelPixelSize of its index when pixelUm < 0.
        void push_back(const Level& level, double pixelUm);
        // Inserts a copy of level before level 0 with pixelUm as given (any sign); level0PixelUm stays.
        void push_front(const Level& level, double pixelUm);
        // Sets level 0's size and re-derives every level's size from it.
        void setLevel0pixelUm(double x);
        // 2^idx * level0PixelUm; std::invalid_argument for idx above 30.
        double getLevelPixelSize(std::size_t idx) const;
    };

    virtual LowHigh<double> getRestoreHistClip() const = 0; // fractions
    virtual double getRestoreRoiMarginMm() const = 0;
    virtual bool getPeakEnabled() const = 0;
    virtual double getPeakThreshold() const = 0;
    virtual bool isTimingsEnabled() const = 0;
    virtual double getEffectStrength() const = 0;
    virtual GainConfigs getGainConfig() const = 0;
    virtual double legacyThresholdMm() const = 0;
    virtual double legacyFactor() const = 0;
    virtual bool isLegacyEnabled() const = 0;
};

class Dice2ConfigIni : public Dice2Config {
public:
    Dice2ConfigIni(SensorDevKind kind, int program);
    // A null section gives an empty name.
    explicit Dice2ConfigIni(const char* section);

    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    LowHigh<double> getRestoreHistClip() const override;
    double getRestoreRoiMarginMm() const override;
    bool getPeakEnabled() const override;
    double getPeakThreshold() const override;
    bool isTimingsEnabled() const override;
    double getEffectStrength() const override;
    // Twenty levels from "Dice2Level_0" .. "Dice2Level_19" (a missing key repeats the level before it);
    // the built-in table when level 0 is missing or any level is malformed.
    GainConfigs getGainConfig() const override;
    double legacyThresholdMm() const override;
    double legacyFactor() const override;
    bool isLegacyEnabled() const override;

    // The built-in table of the section; no levels for a section without one.
    GainConfigs getDefaultGainConfig() const;
    const std::string& getSection() const { return m_section; }

private:
    std::string m_section;
};

} // namespace vexil::preprc2
