#pragma once
// The first DICE version as configurable filters. The filters carry the settings and hand a copy of
// themselves to an engine (vexil::Pyramid for DiceFilter1, Pyramid2 for Dice1bFilter), then stretch
// the image to their target maximum. The engines validate their copy; process does not.
#include <functional>
#include <string>
#include <vector>

#include "imgt/rect.h"
#include "preprc2/dice1Config.h"
#include "preprc2/filter.h"

namespace vexil::preprc2 {

// Settings and steps the two first-version filters share.
class Dice1FilterBase : public Filter {
public:
    explicit Dice1FilterBase(LogBase* log);

    void initWith(const Dice1Config& config);
    void setRoi(const imgt::Rect& r);
    void setRestoreRoiMarginMm(double mm);
    bool isDefinedRestoreRoiMargin() const;
    void tempFileNames(std::vector<std::string>& names) const override;
    void streamInsert(std::ostream& os) const override;

    double factorAboveMm = 0.0; // mm
    double factor = 0.0;
    double medianThFactor = 0.0;
    int usePepperMedian = 0; // 1: median step on the finest details; 2: also the pre-filter
    int padSize = 0;
    int adjustOnlyHighValues = 0;
    LowHigh<double> restoreHistClip{0.0, 0.0}; // fractions
    double restoreRoiMargin = 0.0;             // mm
    int filterMode = 0;
    imgt::Rect roi;

protected:
    // The limits both filters apply in validateConfig; the others differ.
    void validateCommon();

    struct Steps {
        const char* who; // message prefix
        std::function<int()> engine;
        bool stretch; // the image is stretched to the target maximum
    };
    // Source dump, engine (WARN and 5 unless it returned 1), result dump, optional stretch, pixelMax;
    // dumps are named after dumpSuffix().
    ErrC processWith(MaskedImage<unsigned short>& img, const Steps& steps) const;
    virtual const char* dumpSuffix() const = 0;
};

// The legacy engine's settings; its name is "Dice".
class DiceFilter1 : public Dice1FilterBase {
public:
    explicit DiceFilter1(LogBase* log);

    // Out-of-range values take their defaults (factorAboveMm 9, factor 0.35f, medianThFactor 1,
    // padSize 200, filterMode 0); always true.
    bool validateConfig() override;
    // 0 done, 3 disabled, 5 the engine failed (image untouched). A rectangle outside the image
    // throws VhException.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    std::string name() const override;

protected:
    const char* dumpSuffix() const override { return "_dice"; }
};

// |a - b| <= tolerance.
bool isNear(int a, int b, int tolerance);

} // namespace vexil::preprc2
