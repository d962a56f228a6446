/*
 * Assembles a path by streaming the fields of a TempPath, in a fixed order, into one local string
 * stream. The constructor presets the numbers to negative values, so a fresh object yields just
 * directory, time stamp, dot and extension until its owner sets more. build() changes no field, so
 * one object can be adjusted and built again.
 */
#include "utils/tempPath.h"

#include <cmath>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "core/env.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"

namespace vexil::utils {

namespace {

// Rounded down to one decimal; written only when not negative.
void writeExposure(std::ostream& os, double v, const char* unit)
{
    // 70.19 becomes 701.9, is floored to 701 and prints as _70.1kV; 70.0 prints as _70kV.
    const double r = std::floor(v * 10.0) / 10.0 + 0.0; // + 0.0: no "-0"
    if (r >= 0.0)
        os << '_' << r << unit;
}

} // namespace

TempPath::TempPath()
    : frameIdx(-1),
      sliceIdx(-1),
      id(-1),
      program(-1),
      kV(-1.0),
      mA(-1.0),
      ms(-1),
      binning(-1),
      divisor(-1.0),
      log(LogGlobal::get())
{
}

std::ostream& TempPath::shortTimeStr(std::ostream& os, const Time& t)
{
    // setw holds for one output, so it is repeated for each field, and the numbers build() adds
    // later stay unpadded.
    os << std::setfill('0') << std::setw(2) << t.month() << std::setw(2) << t.day() << std::setw(2) << t.hrs()
       << std::setw(2) << t.min() << std::setw(2) << t.sec();
    return os;
}

std::string TempPath::shortTimeStr(const Time& t)
{
    std::ostringstream os;
    shortTimeStr(os, t);
    return os.str();
}

std::string TempPath::build() const
{
    std::ostringstream os;
    os << (dir.empty() ? VexilIni::getDirImages() : dir) << Env::getPathSep();
    // With neither name nor time set, each call reads the clock again, so two calls can give
    // different paths.
    if (!name.empty())
        os << name;
    else
        shortTimeStr(os, time.isNull() ? Time::makeNow() : time);
    if (!tag.empty())
        os << '_' << tag;
    if (frameIdx >= 0)
        os << "_f" << frameIdx;
    if (sliceIdx >= 0)
        os << "_s" << sliceIdx;
    if (id >= 0)
        os << "_i" << id;
    if (program >= 0)
        os << "_P" << program;
    writeExposure(os, kV, "kV");
    writeExposure(os, mA, "mA");
    if (ms >= 0)
        os << '_' << ms << "ms";
    if (binning > 0)
        os << "_bin" << binning;
    if (divisor > 0.0)
        os << "_div" << divisor;
    if (!xMask.empty())
        os << "_xmask" << xMask;
    if (!yMask.empty())
        os << "_ymask" << yMask;
    if (!suffix.empty())
        os << '_' << suffix;
    os << '.' << ext;
    return os.str();
}

} // namespace vexil::utils
