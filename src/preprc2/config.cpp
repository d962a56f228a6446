/*
 * Defines Config's destructor out of line and prints LowHigh pairs.
 */
#include "preprc2/config.h"

#include <ostream>

namespace vexil::preprc2 {

Config::~Config() = default;

std::ostream& operator<<(std::ostream& os, const LowHigh<double>& v)
{
    return os << v.low << ", " << v.high;
}

} // namespace vexil::preprc2
