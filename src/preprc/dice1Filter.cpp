/*
 * Enhances the contrast of each task's region with one of two engines and then fits the image into
 * 0 .. tgtMax where needed. loadConfig decides which engine runs and copies the first engine's
 * settings, while dice2Config stays bound to the section and is read again on use. process works
 * on dst: it copies the source over, runs the tasks one after the other on the same pixels, and
 * rescales at most once, at the end. Where regions overlap, a later task therefore starts from the
 * result of an earlier one.
 */
#include "preprc/dice1Filter.h"

#include <ostream>

#include "core/vexiliniClass.h"
#include "imgt/finders.h"
#include "imgt/lut.h"
#include "legacy/imageprocess/Pyramid.h"
#include "preprc2/dice1Config.h"
#include "preprc2/dice1Filter.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/diceScale.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc {

DiceFilter1::DiceFilter1(LogBase& log) : BaseFilter(log) {}

int DiceFilter1::loadConfig(SensorDevType type, int prog)
{
    return loadConfig(getSectionName(type, prog));
}

int DiceFilter1::loadConfig(const char* section)
{
    dice2Config = preprc2::Dice2ConfigIni(section);
    // The first-DICE keys are the configurable first-DICE filter's.
    const preprc2::Dice1ConfigIni dice1(section);
    dice1Enabled = dice1.getEnabled();
    dice2Enabled = dice2Config.getEnabled();
    debugLevel(readDebugLevel());
    isEnabled(dice1Enabled || dice2Enabled);
    factorAboveMM = dice1.getFactorAboveMm();
    factor = dice1.getFactor();
    medianThFactor = dice1.getMedianThFactor();
    usePepperMedian = dice1.getUsePepperMedian() ? 1 : 0;
    padSize = dice1.getPadSize();
    adjustOnlyHighValues = dice1.getAdjustOnlyHighValues() ? 1 : 0;
    return 0;
}

int DiceFilter1::process(const std::vector<DiceTask>& tasks, const imgt::ImageT2<unsigned short>& src,
                         imgt::ImageT2<unsigned short>& dst) const
{
    if (!isEnabled())
        return 1;
    if (debugLevel() > DEBUG_RESULTS)
        saveTmpImg(src, "_dice_src");
    if (!sameView(src, dst)) {
        dst.clear();
        src.copyTo(dst);
        src.copyAttributesTo(dst);
    }
    for (const DiceTask& t : tasks) {
        // DICE2 wins when both are on. The first engine gets the task's columns over the full
        // height: a roi at 100, 50 of 200 by 300 in an image 1000 high becomes 100, 0 of 200 by
        // 1000.
        if (dice2Enabled)
            applyDice2(dst, t.roi);
        else
            applyDice1(dst, imgt::Rect(t.roi.x(), 0, t.roi.w(), dst.h()));
    }
    if (debugLevel() > DEBUG_NONE)
        saveTmpImg(dst, "_dice_done");
    // Must come before pixelMax is set below: when src and dst are the same image, that assignment
    // would overwrite the value tested here. A source of 65535 with tgtMax 4095 is rescaled, one
    // of 4095 is not.
    if (src.attrib().pixelMax > tgtMax()) {
        rescale(dst);
        if (debugLevel() > DEBUG_NONE)
            saveTmpImg(dst, "_dice_done+scale");
    }
    dst.attrib().pixelMax = tgtMax();
    return 0;
}

void DiceFilter1::rescale(imgt::ImageT2<unsigned short>& img) const
{
    if (!m_doFinalClip) {
        preprc2::stretchWholeView(img, tgtMax(), *log(), "DiceFilter");
        return;
    }
    const imgt::MinMax<unsigned short> mm = imgt::findMinMax(img);
    imgt::LutT<unsigned short> lut;
    // The table has an entry for every 16-bit value. With a minimum of 1000, a maximum of 51000
    // and tgtMax 4095, the value 26000 lands near 2047.
    lut.assignLin(mm.min, mm.max, 0, tgtMax(), 65536);
    FLOG(LS_TRACE, "DiceFilter: Scaling&clipping final image from %d-%d => 0-%d.", mm.min, mm.max, tgtMax());
    lut.applyTo(img, imgt::Rect::null());
}

void DiceFilter1::convertToDiceConfig(preprc2::DiceFilter1& f) const
{
    // Switched on whatever dice1Enabled says, because the caller has already chosen this engine.
    f.setEnabled(true);
    f.factorAboveMm = factorAboveMM;
    f.factor = factor;
    f.medianThFactor = medianThFactor;
    f.usePepperMedian = usePepperMedian;
    f.padSize = padSize;
    f.adjustOnlyHighValues = adjustOnlyHighValues;
}

void DiceFilter1::applyDice1(imgt::ImageT2<unsigned short>& img, const imgt::Rect& band) const
{
    // This filter object only carries the settings and the band; Pyramid does the work. Nothing is
    // copied back afterwards, so the result reaches img through the masked wrapper.
    preprc2::DiceFilter1 settings(log());
    convertToDiceConfig(settings);
    settings.setRoi(band);
    Pyramid engine(*log());
    engine.timingEnabled = VexilIni::getItem(ini::dice::DICE_ENABLE_TIMING_LOGS);
    preprc2::MaskedImage<unsigned short> masked(img);
    engine.doPyramid(settings, masked);
}

void DiceFilter1::applyDice2(imgt::ImageT2<unsigned short>& img, const imgt::Rect& roi) const
{
    // Asks the ini again. If the switch has gone off since loadConfig, the region stays as it is;
    // process does not fall back to the first engine.
    if (!dice2Config.getEnabled())
        return;
    preprc2::Dice2Filter dice2(log());
    dice2.initWith(dice2Config);
    // The engine's target is the full 16-bit range, not tgtMax, which only rescale applies to the
    // pixels.
    dice2.setTgtMax(0xFFFF);
    dice2.setRoi(roi);
    // Its dumps are the stage's: named like the stage's own, so that the chain's clean-up finds them.
    dice2.setDumpTag(dumpTag().c_str());
    dice2.setFrameIdx(frameIdx());
    dice2.setTempFileTimeStamp(tempFileTimeStamp().c_str());
    preprc2::MaskedImage<unsigned short> masked(img);
    dice2.process(masked);
    FLOG(LS_TRACE, "Dice2 done");
}

void DiceFilter1::tempFileNames(std::vector<std::string>& names) const
{
    for (const char* n : {"_dice_src.tif", "_dice_done.tif", "_dice_done+scale.tif"})
        names.push_back(n);
    // The DICE2 engine's dumps.
    preprc2::Dice2Filter(nullptr).tempFileNames(names);
}

std::string DiceFilter1::toStr() const
{
    return makeStr(*this);
}

std::ostream& operator<<(std::ostream& os, const DiceFilter1& f)
{
    os << static_cast<const BaseFilter&>(f) << ", ";
    // With DICE2 on, the values are those of the ini at the time of printing, not at loadConfig.
    if (f.dice2Enabled)
        return os << "effect strength: " << f.dice2Config.getEffectStrength() << ", "
                  << "clippings: " << f.dice2Config.getRestoreHistClip() << ", "
                  << "clipMargins: " << f.dice2Config.getRestoreRoiMarginMm();
    return os << "factorAboveMM: " << f.factorAboveMM << ", " << "factor: " << f.factor << ", "
              << "medianThFactor: " << f.medianThFactor << ", " << "usePepperMedian: " << f.usePepperMedian << ", "
              << "padSize: " << f.padSize << ", " << "adjustOnlyHighValues: " << f.adjustOnlyHighValues;
}

bool isNear(int a, int b, int tolerance)
{
    return preprc2::isNear(a, b, tolerance);
}

} // namespace vexil::preprc
