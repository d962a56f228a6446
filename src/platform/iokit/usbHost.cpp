#include "platform/iokit/usbHost.h"
#include "platform/iokit/usbHostBackends.h"

#include <cstdlib>

namespace plat {

std::unique_ptr<UsbHost> UsbHost::start(const UsbMatch& match, Callback onAdded, Callback onRemoved, std::string* error)
{
    const char* loop = std::getenv("PLAT_USB_LOOP");
    if (loop && *loop)
        return startLoopHost(loop, match, std::move(onAdded), std::move(onRemoved), error);
    return startLibusbHost(match, std::move(onAdded), std::move(onRemoved), error);
}

} // namespace plat
