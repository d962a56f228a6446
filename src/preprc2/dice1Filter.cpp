/*
 * Holds the settings of the first DICE version and runs an engine on the image with them. initWith
 * fills the fields from a configuration and validateConfig pulls out-of-range values back. process
 * builds a Steps record, which processWith carries out from source dump to the final pixelMax. A
 * subclass supplies the engine call, the stretch decision and the dump suffix. process is const,
 * so settings have to be changed before it is called.
 */
#include "preprc2/dice1Filter.h"

#include <cstdlib>
#include <ostream>

#include "legacy/imageprocess/Pyramid.h"
#include "preprc2/diceScale.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc2 {

Dice1FilterBase::Dice1FilterBase(LogBase* log) : Filter(log) {}

void Dice1FilterBase::initWith(const Dice1Config& config)
{
    Filter::initWith(config);
    factorAboveMm = config.getFactorAboveMm();
    factor = config.getFactor();
    medianThFactor = config.getMedianThFactor();
    // A configuration can yield just 0 or 1; the value 2 has to be set on the field directly.
    usePepperMedian = config.getUsePepperMedian() ? 1 : 0;
    padSize = config.getPadSize();
    adjustOnlyHighValues = config.getAdjustOnlyHighValues() ? 1 : 0;
    restoreHistClip = config.getRestoreHistClip();
    restoreRoiMargin = config.getRestoreRoiMarginMm();
    filterMode = config.getFilterMode();
}

void Dice1FilterBase::setRoi(const imgt::Rect& r)
{
    roi = imgt::Rect(r.x(), r.y(), r.w(), r.h());
}

void Dice1FilterBase::setRestoreRoiMarginMm(double mm)
{
    restoreRoiMargin = mm;
}

bool Dice1FilterBase::isDefinedRestoreRoiMargin() const
{
    // Zero is a defined margin; the ini default of -1 is not.
    return restoreRoiMargin >= 0.0;
}

void Dice1FilterBase::tempFileNames(std::vector<std::string>& names) const
{
    const std::string s = dumpSuffix();
    // Keep these endings in step with the saveTmpImg calls in processWith.
    for (const char* end : {"_src", "_done", "_done+scale"})
        names.push_back(s + end + ".tif");
}

void Dice1FilterBase::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", " << "factorAboveMM: " << factorAboveMm << ", " << "factor: " << factor << ", "
       << "medianThFactor: " << medianThFactor << ", " << "usePepperMedian: " << usePepperMedian << ", "
       << "padSize: " << padSize << ", " << "adjustOnlyHighValues: " << adjustOnlyHighValues << ", "
       << "restoreHistClip: " << restoreHistClip << ", " << "restoreRoiMargin: " << restoreRoiMargin << ", "
       << "filterMode: " << filterMode << ", " << "\n  Roi: " << roi;
}

void Dice1FilterBase::validateCommon()
{
    // The base result is ignored. The float 0.35f used below is slightly less than the double
    // 0.35, so comparing the field with 0.35 for equality fails.
    Filter::validateConfig();
    // Comparisons that a NaN fails leave it as it is.
    if (factor < 0.01 || factor > 1.0)
        factor = 0.35f;
    if (medianThFactor < 0.0 || medianThFactor > 10.0)
        medianThFactor = 1.0;
    // Both ends are allowed: 0 and 400 stay, 401 becomes 200.
    if (padSize < 0 || padSize > 400)
        padSize = 200;
}

ErrC Dice1FilterBase::processWith(MaskedImage<unsigned short>& img, const Steps& steps) const
{
    // Tested first, so that a disabled filter writes no dumps and leaves pixelMax alone.
    if (!getEnabled())
        return ERRC_DISABLED;
    const std::string suffix = dumpSuffix();
    if (getDebugLevel() >= 2)
        saveTmpImg(img.image, suffix + "_src");
    // Any result but 1 leaves here and skips the stretch and the pixelMax update below.
    if (steps.engine() != 1) {
        FLOG(LS_WARN, "%s: Did not succeed.", steps.who);
        return ERRC_ENGINE_FAILED;
    }
    if (getDebugLevel() >= 1)
        saveTmpImg(img.image, suffix + "_done");
    if (steps.stretch) {
        stretchWholeView(img.image, getTgtMax(), *log(), steps.who);
        if (getDebugLevel() >= 1)
            saveTmpImg(img.image, suffix + "_done+scale");
    }
    // Runs with or without a stretch, so that later readers of pixelMax find the target maximum.
    img.image.attrib().pixelMax = getTgtMax();
    return ERRC_DONE;
}

DiceFilter1::DiceFilter1(LogBase* log) : Dice1FilterBase(log) {}

bool DiceFilter1::validateConfig()
{
    validateCommon();
    if (factorAboveMm < 2.0 || factorAboveMm > 400.0)
        factorAboveMm = 9.0;
    if (filterMode < 0 || filterMode > 1)
        filterMode = 0;
    return true;
}

ErrC DiceFilter1::process(MaskedImage<unsigned short>& img) const
{
    // The stretch flag is worked out here, from the pixelMax the image arrives with, before the
    // engine runs. The lambda captures by reference, which holds because processWith calls it
    // before this method returns.
    const Steps steps{"DiceFilter",
                      [&] {
                          Pyramid engine(*log());
                          return engine.doPyramid(*this, img);
                      },
                      img.image.attrib().pixelMax > getTgtMax()};
    return processWith(img, steps);
}

std::string DiceFilter1::name() const
{
    return "Dice";
}

bool isNear(int a, int b, int tolerance)
{
    // Widening first keeps the subtraction from overflowing: 2147483647 and -1 differ by
    // 2147483648, beyond a 32-bit int. A negative tolerance never matches.
    return std::abs(static_cast<long long>(a) - b) <= tolerance;
}

} // namespace vexil::preprc2
