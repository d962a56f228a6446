/*
 * Holds the state that the fixed chain's stages share and hands the common work to preprc2, so
 * that sections, dumps and bit depths follow the rules there. A stage's loadConfig calls
 * getSectionName and readDebugLevel; its process calls sameView, and saveTmpImg, which takes its
 * path from makeTmpFileName. That path is built from the tag, frame index and time stamp the owner
 * set beforehand.
 */
#include "preprc/basefilter.h"

#include <ostream>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "preprc2/dumpFile.h"
#include "preprc2/filter.h"
#include "preprc2/iniSectionHeader.h"

namespace vexil::preprc {

const char* getSectionName(SensorDevType type, int prog)
{
    // The configurable filters' rule, less its section for the line sensor on the ceph arm.
    if (type == DEVTYPE_ZYREX2_CEPH)
        return "<unknown devtype>";
    // The cast needs both enums to keep the same number for the same device.
    return preprc2::getSectionName(static_cast<preprc2::SensorDevKind>(type), prog);
}

int getProgType(int prog)
{
    return static_cast<int>(preprc2::getProgType(prog));
}

// The log is kept by pointer and must outlive the stage. tgtMax starts at 0, so the owner has to
// set it before processing.
BaseFilter::BaseFilter(LogBase& log)
    : m_log(&log), m_debugLevel(DEBUG_NONE), m_enabled(false), m_tgtMax(0), m_frameIdx(-1)
{
}

BaseFilter::~BaseFilter() = default;

short BaseFilter::saveTmpImg(const imgt::ImageT2<unsigned short>& img, const char* suffix) const
{
    return static_cast<short>(
        preprc2::saveDumpImage(img, makeTmpFileName(suffix, "tif"), *m_log, LS_INFO));
}

int BaseFilter::saveTmpImg(const imgt::ImageT2<unsigned short>& img, const std::string& suffix) const
{
    return saveTmpImg(img, suffix.c_str());
}

std::string BaseFilter::toStr() const
{
    return makeStr(*this);
}

void BaseFilter::dumpTag(const char* tag)
{
    // A std::string must not be assigned from a null pointer, hence the test.
    m_dumpTag = tag ? tag : "";
}

void BaseFilter::tempFileTimeStamp(const char* stamp)
{
    m_tempFileTimeStamp = stamp ? stamp : "";
}

std::string BaseFilter::makeTmpFileName(const char* suffix, const char* ext) const
{
    return preprc2::makeDumpPath(m_tempFileTimeStamp, m_frameIdx, -1, m_dumpTag + (suffix ? suffix : ""), ext);
}

int BaseFilter::calcBitDepth(int n)
{
    return preprc2::Filter::calcBitDepth(n);
}

int BaseFilter::calcDepthMax(int bits)
{
    return preprc2::Filter::calcDepthMax(bits);
}

DebugLevel BaseFilter::readDebugLevel()
{
    return static_cast<DebugLevel>(VexilIni::getItem(ini::preprc::DEBUGLEVEL));
}

bool BaseFilter::sameView(const imgt::ImageT2<unsigned short>& a, const imgt::ImageT2<unsigned short>& b)
{
    // Two distinct images without pixels do not count as the same view, nor do equal origins with
    // another size or row length.
    return &a == &b || (a.origin() != nullptr && a.origin() == b.origin() && a.w() == b.w() && a.h() == b.h() &&
                        a.dataRowLength() == b.dataRowLength());
}

std::ostream& operator<<(std::ostream& os, const BaseFilter& f)
{
    return os << "isEnabled: " << (f.isEnabled() ? 1 : 0) << ", " << "tgtMax: " << f.tgtMax() << ", "
              << "debugLevel: " << static_cast<int>(f.debugLevel());
}

} // namespace vexil::preprc
