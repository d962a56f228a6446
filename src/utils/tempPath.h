#pragma once
// Names of temporary and debug files, built from the parts a writer knows. The order and form of the
// parts are fixed so that the files of one capture sort together and can be matched by their endings.
#include <iosfwd>
#include <string>

#include "utils/time.h"

namespace vexil {
class LogBase;
}

namespace vexil::utils {

// A negative number (for binning and divisor: not positive) or an empty text leaves its part out.
struct TempPath {
    TempPath();
    TempPath(const TempPath& other) = default;
    TempPath& operator=(const TempPath& other) = default;

    // dir/stem[_tag][_fN][_sN][_iN][_PN][_<kV>kV][_<mA>mA][_<ms>ms][_binN][_divX][_xmaskX][_ymaskY][_suffix].ext
    std::string build() const;

    // MMDDhhmmss; "-1-1-1-1-1" for a null stamp.
    static std::string shortTimeStr(const Time& t);
    // Writes the same; leaves the stream's fill character at '0'.
    static std::ostream& shortTimeStr(std::ostream& os, const Time& t);

    std::string dir;  // empty: the configured images directory
    std::string name; // empty: the short time string of `time`
    Time time;        // null: now
    std::string tag;
    int frameIdx;
    int sliceIdx;
    int id;
    int program;
    double kV;
    double mA;
    int ms;
    int binning;
    double divisor;
    std::string xMask;
    std::string yMask;
    std::string suffix;
    std::string ext;
    LogBase* log; // for the builder's users; not owned
};

} // namespace vexil::utils
