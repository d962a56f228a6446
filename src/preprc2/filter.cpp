/*
 * Holds the state the filters share: switches, target maximum and the parts of dump names.
 * Subclasses supply process and name, and extend streamInsert, through which toStr and the stream
 * operator print them.
 */
#include "preprc2/filter.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "core/VhException.h"
#include "core/logBase.h"
#include "imgt/sweep.h"
#include "preprc2/dumpFile.h"

namespace vexil::preprc2 {

// A null log is replaced here, so the other methods use m_log without a check. Index values of -1
// keep their parts out of dump names.
Filter::Filter(LogBase* log)
    : m_log(log ? log : LogMock::get()),
      m_enabled(false),
      m_tgtMax(0),
      m_debugLevel(0),
      m_frameIdx(-1),
      m_id(-1)
{
}

Filter::~Filter() = default;

bool Filter::validateConfig()
{
    // Levels outside the range move to the nearest end: -1 becomes 0 and 5 becomes 2.
    m_debugLevel = std::clamp(m_debugLevel, 0, 2);
    return true;
}

int Filter::saveTmpImg(const imgt::ImageT2<unsigned short>& img, const std::string& suffix) const
{
    return saveDumpImage(img, makeTmpFileName(suffix, "tif"), *m_log, LS_TRACE);
}

std::string Filter::toStr() const
{
    return makeStr(*this);
}

bool Filter::getEnabled() const
{
    return m_enabled;
}

void Filter::setEnabled(bool enabled)
{
    m_enabled = enabled;
}

DebugLevel Filter::getDebugLevel() const
{
    return m_debugLevel;
}

void Filter::setDebugLevel(DebugLevel level)
{
    m_debugLevel = level;
}

std::string Filter::getDumpTag() const
{
    return m_dumpTag;
}

void Filter::setDumpTag(const char* tag)
{
    m_dumpTag = tag ? tag : "";
}

int Filter::getFrameIdx() const
{
    return m_frameIdx;
}

void Filter::setFrameIdx(int idx)
{
    m_frameIdx = idx;
}

int Filter::getId() const
{
    return m_id;
}

void Filter::setId(int id)
{
    m_id = id;
}

unsigned short Filter::getTgtMax() const
{
    return m_tgtMax;
}

void Filter::setTgtMax(unsigned short tgtMax)
{
    m_tgtMax = tgtMax;
}

std::string Filter::getTempFileTimeStamp() const
{
    return m_tempFileTimeStamp;
}

void Filter::setTempFileTimeStamp(const char* stamp)
{
    m_tempFileTimeStamp = stamp ? stamp : "";
}

void Filter::streamInsert(std::ostream& os) const
{
    os << name() << ": " << "isEnabled: " << (m_enabled ? 1 : 0) << ", " << "tgtMax: " << m_tgtMax << ", "
       << "debugLevel: " << m_debugLevel;
}

void Filter::initWith(const Config& config)
{
    m_enabled = config.getEnabled();
    m_debugLevel = config.getDebugLevel();
}

std::string Filter::makeTmpFileName(const std::string& suffix, const char* ext) const
{
    // The tag goes directly before the suffix, without a separator.
    return makeDumpPath(m_tempFileTimeStamp, m_frameIdx, m_id, m_dumpTag + suffix, ext);
}

int Filter::calcDepthMax(int bits)
{
    if (bits < 1 || bits > 64)
        throw VH_EXCEPTION("Invalid bitdepth: %d.", bits);
    // The cast saturates before 1 is taken off: 12 bits give 4095, and from 31 bits on the result
    // stays at 2147483646.
    return imgt::detail::saturateCast<int>(std::pow(2.0, bits)) - 1;
}

int Filter::calcBitDepth(int maxValue)
{
    // Adds 1 as a double, because the largest int would overflow.
    return imgt::detail::saturateCast<int>(std::log2(static_cast<double>(maxValue) + 1.0));
}

std::ostream& operator<<(std::ostream& os, const Filter& f)
{
    // The call is virtual, so a subclass's own settings are printed even through a Filter
    // reference.
    f.streamInsert(os);
    return os;
}

} // namespace vexil::preprc2
