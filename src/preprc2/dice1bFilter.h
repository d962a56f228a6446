#pragma once
// The DICE1b filter: the first DICE version on the residual-gain engine (Pyramid2), with a gain file
// and an effect strength. Its name is "Dice2", the same text as the DICE2 filter's.
#include <string>

#include "preprc2/dice1Filter.h"

namespace vexil::preprc2 {

class Dice1bFilter : public Dice1FilterBase {
public:
    explicit Dice1bFilter(LogBase* log);

    // The shared settings, then the gain file and its strength.
    void initWith(const Dice1Config& config);
    // As DiceFilter1 with factorAboveMm kept from 0.01 on and filterMode never replaced.
    bool validateConfig() override;
    // 0 done, 3 disabled, 5 the engine failed. The stretch runs when the target maximum is below
    // the largest value of the image's bit depth.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    std::string name() const override;

    std::string gainConfigPath; // read by the engine only; never passed to a shell
    double gainEffectStrength = 1.0;

protected:
    const char* dumpSuffix() const override { return "_dice1b"; }
};

} // namespace vexil::preprc2
