#pragma once
// The backends behind UsbHost::start (internal to the layer).
#include "platform/iokit/usbHost.h"

namespace plat {

std::unique_ptr<UsbHost> startLoopHost(const std::string& socketPath, const UsbMatch& match,
                                       UsbHost::Callback onAdded, UsbHost::Callback onRemoved, std::string* error);
std::unique_ptr<UsbHost> startLibusbHost(const UsbMatch& match, UsbHost::Callback onAdded,
                                         UsbHost::Callback onRemoved, std::string* error);

} // namespace plat
