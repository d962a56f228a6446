/*
 * Picks the backend for each start: the loop host when the simulator switch yields a socket path,
 * otherwise libusb, handing the callbacks to whichever was chosen.
 */
#include "platform/iokit/usbHost.h"
#include "platform/iokit/usbHostBackends.h"

#include "platform/foundation/system.h"

namespace plat {

std::unique_ptr<UsbHost> UsbHost::start(const UsbMatch& match, Callback onAdded, Callback onRemoved, std::string* error)
{
    if (const char* loop = simulatorSwitch("PLAT_USB_LOOP", "the USB host"))
        return startLoopHost(loop, match, std::move(onAdded), std::move(onRemoved), error);
    return startLibusbHost(match, std::move(onAdded), std::move(onRemoved), error);
}

} // namespace plat
