/*
 * Runs the shared steps of Dice1FilterBase with a Pyramid2 engine, adding a gain file path and an
 * effect strength that initWith copies from the configuration.
 */
#include "preprc2/dice1bFilter.h"

#include "preprc2/pyramid2.h"

namespace vexil::preprc2 {

Dice1bFilter::Dice1bFilter(LogBase* log) : Dice1FilterBase(log) {}

void Dice1bFilter::initWith(const Dice1Config& config)
{
    // The base initWith is not virtual, so a call through a Dice1FilterBase reference would leave
    // the two gain fields at their old values.
    Dice1FilterBase::initWith(config);
    gainConfigPath = config.getGainConfigPath();
    gainEffectStrength = config.getGainEffectStrength();
}

bool Dice1bFilter::validateConfig()
{
    validateCommon();
    // The lower limit lets 0.5 mm through, which DiceFilter1 would replace by 9.
    if (factorAboveMm < 0.01 || factorAboveMm > 400.0)
        factorAboveMm = 9.0;
    return true;
}

ErrC Dice1bFilter::process(MaskedImage<unsigned short>& img) const
{
    // The depth test only runs when the filter works: a disabled filter returns before it.
    const bool stretch = getEnabled() && getTgtMax() < calcDepthMax(img.image.pixelBitness());
    const Steps steps{"DiceFilter1b",
                      [&] {
                          Pyramid2 engine(*log());
                          return engine.doPyramid(*this, img);
                      },
                      stretch};
    return processWith(img, steps);
}

std::string Dice1bFilter::name() const
{
    return "Dice2";
}

} // namespace vexil::preprc2
