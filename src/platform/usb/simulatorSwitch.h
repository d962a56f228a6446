#pragma once
// The switches of the environment that point the control box's links at a simulator: PLAT_USB_LOOP
// (the USB bulk link on a simulated bus) and PLAT_SERIAL_VIRTUAL (the USB modem among virtual ports).

namespace vexil::usb {

// The switch's value, read with secure_getenv: null when unset, empty or the process runs with raised
// privileges. The first time each value takes effect, a WARN record in the process log says so (what:
// the link it redirects).
const char* simulatorSwitch(const char* name, const char* what);

} // namespace vexil::usb
