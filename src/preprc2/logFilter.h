#pragma once
// The logarithm filter: compresses the detector's linear signal onto 0 .. target maximum with a
// shifted logarithm, through one 65536-entry table per call (the input range follows the image's
// bit depth, which may change between calls).
#include <iosfwd>
#include <string>
#include <vector>

#include "imgt/lut.h"
#include "preprc2/filter.h"
#include "preprc2/filterConfig.h"

namespace vexil::preprc2 {

class LogFilter : public Filter {
public:
    // A table of srcMax + 1 entries by the filter's rule, with the shift it was made with.
    struct ShiftedLut {
        ShiftedLut(unsigned short srcMax, unsigned short tgtMax, int shift);

        imgt::LutT<unsigned short> lut;
        int shift;
    };

    explicit LogFilter(LogBase* log);

    void initWith(const LogConfig& config);
    // 0 done, 3 disabled, 6 pixel depth outside 8 .. 16 bits (ERR, image untouched). The whole view
    // is mapped; the pixel maximum becomes the target maximum.
    ErrC process(MaskedImage<unsigned short>& img) const override;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string name() const override;
    void streamInsert(std::ostream& os) const override;

    // "In\tShift<s>\t...\n", then "<i>\t<entry>\t...\n" for every 8th input and the last one.
    static void printLuts(std::ostream& os, const std::vector<ShiftedLut>& luts);

    unsigned short shift = 0; // added to every input before the logarithm; builders set it above 0

private:
    void writeTable(const std::string& suffix, const std::string& text) const;
};

} // namespace vexil::preprc2
