#pragma once
// Test-only replacement of the process-wide USB backend (a fake bus). Not part of the exported
// interface.
#include <memory>

namespace vexil::usb {
class UsbBackend;
}

namespace vexil::usb::seam {

// Used by every stream opened afterwards; null restores libusb.
void setBackend(std::shared_ptr<UsbBackend> backend);
void resetBackend();

} // namespace vexil::usb::seam
