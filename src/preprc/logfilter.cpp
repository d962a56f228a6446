/*
 * Converts a 16-bit image through a shifted logarithm table that is rebuilt on each run from the
 * source's pixel maximum and the stage's target maximum, so the target must be set before
 * processing. Configuration only decides whether the stage runs and how much it saves for
 * debugging. A run builds the table, writes a thinned copy to disk, applies it in place or into a
 * second image, and finally records the new range on the result.
 */
#include "preprc/logfilter.h"

#include <fstream>
#include <ostream>

#include "core/vexiliniClass.h"
#include "imgt/lut.h"
#include "preprc2/filterLog.h"
#include "utils/fileUtils.h"

namespace vexil::preprc {

namespace {

const ini::IniItem<bool> USE_LOGARITHM{"UseLogarithm", false};

constexpr double kShift = 20.0;
// One entry for each 16-bit value, 0 to 65535, so a pixel above the declared maximum still has an
// index.
constexpr imgt::lut_size_t kLutSize = 65536;

// The table as "<index>\t<value>" lines (every 8th entry and the last). The file's name is fixed and
// its folder may be shared: it replaces whatever is there, a planted link included, and is never
// written through one. A file that cannot be written is skipped.
void writeLutFile(const imgt::LutT<unsigned short>& lut)
{
    utils::ReplacingFile out(LogFilter::lutFilePath(), utils::ReplacingFile::Links::Replace);
    if (out.path().empty())
        return;
    std::ofstream os(out.path(), std::ios::binary | std::ios::trunc);
    lut.printTo(os, 8);
    os.close();
    // Closing flushes the buffered text, so only now does the stream state show a late write
    // error; a failed table is not committed.
    if (!os.fail())
        out.commit();
}

} // namespace

LogFilter::LogFilter(LogBase& log) : BaseFilter(log) {}

int LogFilter::loadConfig(SensorDevType type, int prog)
{
    const char* section = getSectionName(type, prog);
    isEnabled(VexilIni::getItem(section, ini::dice::DICE2_ENABLE) || VexilIni::getItem(section, USE_LOGARITHM));
    debugLevel(readDebugLevel());
    return 0;
}

int LogFilter::process(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst) const
{
    if (!isEnabled())
        return 1;
    const int p = src.attrib().pixelMax;
    if (p < 255) {
        FLOG(LS_ERR, "Unsupported src pixel depth: %d -> input range: %d.", p, p);
        return 4;
    }
    if (debugLevel() > DEBUG_NONE)
        saveTmpImg(src, "_log_src");
    imgt::LutT<unsigned short> lut;
    lut.assignLogWithShift(static_cast<imgt::lut_size_t>(p), tgtMax(), kShift, kLutSize);
    writeLutFile(lut);
    // When both arguments show the same pixels, the table is applied in place; the other branch
    // may reallocate dst.
    if (sameView(src, dst)) {
        lut.applyTo(dst, imgt::Rect::null());
    } else {
        if (dst.w() != src.w() || dst.h() != src.h())
            dst.assign(src.w(), src.h(), imgt::InitValue<unsigned short>());
        lut.applyTo(src, dst);
        src.copyAttributesTo(dst);
    }
    if (debugLevel() > DEBUG_NONE)
        saveTmpImg(dst, "_log_done");
    // Comes after the attribute copy, which brings over values describing the source; p was read
    // earlier because in place this overwrites the source's own maximum.
    dst.attrib().pixelMax = tgtMax();
    return 0;
}

void LogFilter::tempFileNames(std::vector<std::string>& names) const
{
    names.push_back("_log_src.tif");
    names.push_back("_log_done.tif");
}

std::string LogFilter::toStr() const
{
    return makeStr(*this);
}

std::string LogFilter::lutFilePath()
{
    return VexilIni::getDirTemp() + "loglut.xls";
}

std::ostream& operator<<(std::ostream& os, const LogFilter& f)
{
    return os << static_cast<const BaseFilter&>(f);
}

} // namespace vexil::preprc
