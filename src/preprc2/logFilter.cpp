/*
 * Replaces each pixel by its entry in a logarithmic table built for the image's bit depth.
 * initWith() takes the shift from the configuration, and process() checks the depth, builds the
 * table, applies it and records the new pixel maximum. Debug level 1 saves the image before and
 * after; level 2 also writes the table in use and comparison tables for fixed shifts.
 */
#include "preprc2/logFilter.h"

#include <cmath>
#include <ostream>
#include <sstream>

#include "preprc2/dumpFile.h"
#include "preprc2/filterLog.h"

namespace vexil::preprc2 {

LogFilter::ShiftedLut::ShiftedLut(unsigned short srcMax, unsigned short tgtMax, int s) : shift(s)
{
    // One entry for each input from 0 to srcMax, so 4095 gives 4096 entries.
    lut.assignLogWithShift(srcMax, tgtMax, s, static_cast<imgt::lut_size_t>(srcMax) + 1);
}

LogFilter::LogFilter(LogBase* log) : Filter(log) {}

void LogFilter::initWith(const LogConfig& config)
{
    Filter::initWith(config);
    shift = config.getShift();
}

ErrC LogFilter::process(MaskedImage<unsigned short>& img) const
{
    if (!getEnabled())
        return ERRC_DISABLED;
    const int bits = img.image.pixelBitness();
    // The number of input values: 12 bits give 4096, so the largest input passed to the table is
    // 4095. The limits below admit 8 bits (256) to 16 bits (65536).
    const long long range = std::llround(std::pow(2.0, bits));
    if (range < 256 || range > 65536) {
        FLOG(LS_ERR, "Unsupported src pixel depth: %d -> input range: %d.", bits, static_cast<int>(range - 1));
        return ERRC_DEPTH;
    }
    if (getDebugLevel() >= 1)
        saveTmpImg(img.image, "_log_src");
    imgt::LutT<unsigned short> lut;
    // The table covers all 65536 values a 16-bit pixel can hold, so a pixel above the nominal
    // input range still finds an entry.
    lut.assignLogWithShift(static_cast<imgt::lut_size_t>(range - 1), getTgtMax(), shift, 65536);
    if (getDebugLevel() >= 2) {
        std::ostringstream os;
        lut.printTo(os, 8);
        writeTable("_log_lut", os.str());
        // These tables are for comparison only; they use fixed maxima and shifts, and the image is
        // mapped through lut alone.
        for (unsigned short max : {4095, 65535}) {
            std::vector<ShiftedLut> luts;
            for (int s : {20, 160, 320, 640})
                luts.emplace_back(max, max, s);
            std::ostringstream t;
            printLuts(t, luts);
            writeTable(max == 4095 ? "_lut12_shift20-640" : "_lut16_shift20-640", t.str());
        }
    }
    lut.applyTo(img.image, imgt::Rect::null());
    if (getDebugLevel() >= 1)
        saveTmpImg(img.image, "_log_done");
    // Later steps must see the new scale, because the pixels now follow the target range and not
    // the input range.
    img.image.attrib().pixelMax = getTgtMax();
    return ERRC_DONE;
}

void LogFilter::tempFileNames(std::vector<std::string>& names) const
{
    names.push_back("_log_src.tif");
    names.push_back("_log_done.tif");
    names.push_back("_log_lut.xls");
    names.push_back("_lut12_shift20-640.xls");
    names.push_back("_lut16_shift20-640.xls");
}

std::string LogFilter::name() const
{
    return "Logarithm";
}

void LogFilter::streamInsert(std::ostream& os) const
{
    Filter::streamInsert(os);
    os << ", Config: " << "shift: " << shift;
}

void LogFilter::printLuts(std::ostream& os, const std::vector<ShiftedLut>& luts)
{
    os << "In\t";
    for (const ShiftedLut& l : luts)
        os << "Shift" << l.shift << "\t";
    os << "\n";
    if (luts.empty())
        return;
    // The first table sets the number of rows; a shorter one prints 0 where it has no entry.
    const std::size_t n = luts.front().lut.size();
    auto line = [&](std::size_t i) {
        os << i << "\t";
        for (const ShiftedLut& l : luts)
            os << (i < l.lut.size() ? l.lut[i] : 0) << "\t";
        os << "\n";
    };
    for (std::size_t i = 0; i < n; i += 8)
        line(i);
    // With 4096 entries the loop ends at 4088, so 4095 is added here. With 9 entries the loop
    // already printed row 8, and nothing is repeated.
    if (n > 0 && (n - 1) % 8 != 0)
        line(n - 1);
}

void LogFilter::writeTable(const std::string& suffix, const std::string& text) const
{
    const std::string path = makeTmpFileName(suffix, "xls");
    // A failed write is only logged, so a debugging aid cannot change the result of process().
    if (!writeTextViaTemp(path, text))
        FLOG(LS_ERR, "Failed to save temp file: %s.", path.c_str());
}

} // namespace vexil::preprc2
