#pragma once
// S-curve settings from the device section and curves from the S-curve sections
// (getSectionNameScurve). Curve points are stored on the 12-bit scale and read onto the 16-bit one.
#include <string>

#include "preprc2/filterConfig.h"
#include "preprc2/iniSectionHeader.h"

namespace vexil::preprc2 {

// Reads the curve of an S-curve section (points in 12-bit units, stored x 16): 0 loaded, 2 loaded with
// an unknown "CurveMode" replaced by spline, 3 not loaded (the curve is partly filled; among the
// causes an x above 4095, beyond the 16-bit input range). Each failure and replacement is logged;
// kind, program and idx only name the curve in messages.
int readScurveSection(const std::string& section, SensorDevKind kind, int program, int idx, Scurve& curve,
                      LogBase& log);

class ScurveConfigIni : public ScurveConfig {
public:
    ScurveConfigIni(SensorDevKind kind, int program);

    // "UseSCurve" 0 or 1; any other value follows "UseLogarithm".
    bool getEnabled() const override;
    DebugLevel getDebugLevel() const override;
    // A value of 0 or more makes a missing "SCurveMaxIterCount" read as 0.
    void setMaxIterCountDefault(int n) override;
    int getSelectedCurveIdx() const override;
    double getGamma() const override;          // always 0
    double getGammaBlackClip() const override; // always 0
    unsigned short getClipPrecision16() const override;
    imgt::Bounds<unsigned short> getClipLow16() const override;
    imgt::Bounds<unsigned short> getClipHigh16() const override;
    LowHigh<double> getClipPercent() const override;
    unsigned short getLutShiftStepDec() const override;
    unsigned short getLutShiftStepInc() const override;
    int getMaxIterCount() const override;
    Scurve getCurve(ErrC& errc, LogBase* log) const override;
    // "Dice2 (default linear)": linear, 0.5 / 0.5, (0, 0) and (65520, 65520).
    Scurve getCurveDefault() const override;

    const std::string& getSection() const { return m_section; }
    int getInt(const char* key, int def) const;

protected:
    SensorDevKind m_kind;
    int m_program;
    std::string m_section;
    int m_maxIterCountDefault;
};

// The S-curve that follows DICE2: its own enable, curve index and gamma keys, and a built-in curve
// per device section.
class ScurveConfigIniDice2 : public ScurveConfigIni {
public:
    ScurveConfigIniDice2(SensorDevKind kind, int program);

    bool getEnabled() const override;
    int getSelectedCurveIdx() const override;
    // "Dice2Gamma"; 0 gives 1.1 for "ZYREX2_C" and 1.5 for every other section.
    double getGamma() const override;
    double getGammaBlackClip() const override;
    // No curve selected: the built-in curve with errc 0.
    Scurve getCurve(ErrC& errc, LogBase* log) const override;
    Scurve getCurveDefault() const override;
};

} // namespace vexil::preprc2
