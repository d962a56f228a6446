#pragma once
// Test-only replacement of the process-wide serial modem finder (the test's own paths). Not part of
// the exported interface.
#include <memory>

namespace vexil::usb {
class SerialModemFinder;
}

namespace vexil::usb::seam {

// Used by every search started afterwards; null restores the system's finder.
void setSerialModemFinder(std::shared_ptr<const SerialModemFinder> finder);
void resetSerialModemFinder();

} // namespace vexil::usb::seam
