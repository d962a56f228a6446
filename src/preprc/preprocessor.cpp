/*
 * Runs an image through a chain of optional stages: autolevel, logarithm, dice, scurve and finally
 * stf. The first enabled stage reads the source and writes the destination, and later ones work on
 * the destination in place. Loading the configuration sets which stages are on, and setting the
 * target maximum then hands out the output ranges and decides whether plain scaling replaces the
 * first four. Call them in that order before processing, because the scaling decision is not
 * refreshed when a stage is switched later.
 */
#include "preprc/preprocessor.h"

#include <initializer_list>
#include <ostream>
#include <sstream>

#include "core/VhException.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/filter/filter.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc {

namespace {

constexpr unsigned short kFullRange = 0xFFFF;
constexpr unsigned short kStfMax = 4095;

} // namespace

Preprocessor::Preprocessor() : Preprocessor(*LogGlobal::get()) {}

Preprocessor::Preprocessor(LogBase& log)
    : BaseFilter(log), m_logf(log), m_autolev(log), m_scurve(log), m_dice(log), m_stf(log)
{
    BaseFilter::isEnabled(true);
}

int Preprocessor::loadConfig(SensorDevType type, int prog)
{
    debugLevel(readDebugLevel());
    // All five stages are loaded before any result is looked at, so one failure does not keep the
    // others from being configured; it only turns the return value into 2.
    const int results[] = {m_logf.loadConfig(type, prog), m_autolev.loadConfig(type, prog),
                           m_scurve.loadConfig(type, prog), m_dice.loadConfig(type, prog),
                           m_stf.loadConfig(type, prog)};
    // The panel's DICE2 switch sets the chain whatever the device.
    if (VexilIni::getItem("QUARN", ini::dice::DICE2_ENABLE)) {
        // Must follow the loads above, since each stage's own configuration would otherwise
        // overwrite these switches. The stf stage keeps what it loaded.
        m_logf.isEnabled(true);
        m_autolev.isEnabled(false);
        m_scurve.isEnabled(true);
        m_dice.isEnabled(true);
        FLOG(LS_TRACE, "dice2 filtering set.");
    }
    m_dice.doFinalClip(true);
    for (int r : results)
        if (r != 0)
            return 2;
    return 0;
}

// Only the last enabled stage before stf gets t; earlier ones keep the full 16-bit range so that
// precision is not lost between stages. With autolevel and scurve on and t = 4095, autolevel
// targets 65535 and scurve 4095. Disabled stages keep their former target.
void Preprocessor::tgtMax(unsigned short t)
{
    BaseFilter::tgtMax(t);
    const bool autolev = m_autolev.isEnabled();
    const bool logf = m_logf.isEnabled();
    const bool dice = m_dice.isEnabled();
    const bool scurve = m_scurve.isEnabled();
    if (autolev)
        m_autolev.tgtMax(scurve || dice || logf ? kFullRange : t);
    if (logf)
        m_logf.tgtMax(scurve || dice ? kFullRange : t);
    if (dice)
        m_dice.tgtMax(scurve ? kFullRange : t);
    if (scurve)
        m_scurve.tgtMax(t);
    m_plainScaling = !(autolev || scurve || dice || logf);
    if (m_plainScaling)
        FLOG(LS_NOTE, "All filters are disabled, only plain scaling will be applied.");
    // 4095 passes and 4096 throws, but only while stf is enabled. By then the other stages already
    // have their new targets, so a caller that catches this must set a valid maximum again.
    if (m_stf.isEnabled() && t > kStfMax)
        throw VH_EXCEPTION("Ceph STF does not support tgtMax > 4095, %d specified.", static_cast<int>(t));
    m_stf.tgtMax(t);
}

int Preprocessor::process(const TaskRois& tasks, const imgt::ImageT2<unsigned short>& src,
                          imgt::ImageT2<unsigned short>& dst) const
{
    if (!isEnabled())
        return 1;
    const int bits = src.pixelBitness();
    if (bits < 8 || bits > 16) {
        FLOG(LS_ERR, "Cannot process input image other that depth 8-16 bits.");
        return 4;
    }
    std::stringstream conf;
    conf << *this;
    FLOG(LS_TRACE, "Preprocessing starts, config:");
    log()->dump(conf);

    // Points at the newest result: src until a stage has run, dst afterwards. A disabled stage
    // leaves it alone, so the next one reads the right image.
    const imgt::ImageT2<unsigned short>* current = &src;
    if (m_autolev.isEnabled()) {
        m_autolev.process(*current, dst);
        current = &dst;
    }
    if (m_logf.isEnabled()) {
        m_logf.process(*current, dst);
        current = &dst;
    }
    if (m_dice.isEnabled()) {
        m_dice.process(tasks.dice, *current, dst);
        current = &dst;
    }
    if (m_scurve.isEnabled()) {
        m_scurve.process(tasks.scurve, *current, dst);
        current = &dst;
    }
    // Set only if the four stages above were all off when the target was set. It maps 0..pixelMax
    // to 0..tgtMax: with a source maximum of 16383 and a target of 4095, 16383 becomes 4095.
    if (m_plainScaling) {
        imgt::filter::scaleTo(src, dst, static_cast<unsigned short>(0), src.attrib().pixelMax,
                              static_cast<unsigned short>(0), tgtMax(), 1.0, imgt::PointT<int>(0, 0),
                              imgt::Rect::null());
        // The soft-tissue stage reads the scaled image, with the range it now has.
        src.copyAttributesTo(dst);
        dst.attrib().pixelMax = tgtMax();
        current = &dst;
    }
    // Runs last and reads data already in the final range, either from the last enabled stage or
    // from plain scaling.
    if (m_stf.isEnabled())
        m_stf.process(*current, dst);
    return 0;
}

void Preprocessor::dumpTag(const char* tag)
{
    BaseFilter::dumpTag(tag);
    // The list holds pointers to the member stages, so the tag reaches the stages themselves and
    // not copies.
    for (BaseFilter* s : std::initializer_list<BaseFilter*>{&m_logf, &m_autolev, &m_scurve, &m_dice, &m_stf})
        s->dumpTag(tag);
}

void Preprocessor::frameIdx(int idx)
{
    BaseFilter::frameIdx(idx);
    for (BaseFilter* s : std::initializer_list<BaseFilter*>{&m_logf, &m_autolev, &m_scurve, &m_dice, &m_stf})
        s->frameIdx(idx);
}

void Preprocessor::tempFileTimeStamp(const char* stamp)
{
    BaseFilter::tempFileTimeStamp(stamp);
    for (BaseFilter* s : std::initializer_list<BaseFilter*>{&m_logf, &m_autolev, &m_scurve, &m_dice, &m_stf})
        s->tempFileTimeStamp(stamp);
}

void Preprocessor::tempFileNames(std::vector<std::string>& names) const
{
    m_logf.tempFileNames(names);
    m_autolev.tempFileNames(names);
    m_scurve.tempFileNames(names);
    m_dice.tempFileNames(names);
    m_stf.tempFileNames(names);
}

std::string Preprocessor::toStr() const
{
    return makeStr(*this);
}

// Prints the stages in the order they run, one per line; each processing run dumps this text to
// the log.
std::ostream& operator<<(std::ostream& os, const Preprocessor& p)
{
    return os << "Autolevel conf: " << p.autolevStage() << "\n"
              << "Log conf: " << p.logStage() << "\n"
              << "Dice conf: " << p.diceStage() << "\n"
              << "Scurve conf: " << p.scurveStage() << "\n"
              << "Stf conf: " << p.stfStage() << "\n";
}

} // namespace vexil::preprc
