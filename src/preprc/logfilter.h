#pragma once
// The logarithm stage: maps the image through a shifted logarithm, which makes the detector signal
// proportional to attenuation. Every run also leaves its table in "loglut.xls" in the temporary
// directory, whatever the debug level, for service staff to inspect.
#include <iosfwd>
#include <string>
#include <vector>

#include "preprc/basefilter.h"

namespace vexil::preprc {

class LogFilter : public BaseFilter {
public:
    explicit LogFilter(LogBase& log);

    // Enabled by "Dice2Enabled" or "UseLogarithm"; always 0.
    int loadConfig(SensorDevType type, int prog) override;
    // 0 done, 1 disabled, 4 a source pixel maximum below 255 (ERR, dst untouched). src and dst may be
    // the same image.
    int process(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst) const;
    void tempFileNames(std::vector<std::string>& names) const override;
    std::string toStr() const override;

    // "loglut.xls" in the configured temporary directory.
    static std::string lutFilePath();
};

std::ostream& operator<<(std::ostream& os, const LogFilter& f);

} // namespace vexil::preprc
