#pragma once
// Synchronous USB access of the control box's bulk link: a small seam over libusb-1.0, so that tests
// can put a fake bus in its place (usbBackendTestSeam.h). Results are libusb's own codes (0 or
// negative), named below so that callers need not include libusb.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexil::usb {

enum Code : int {
    SUCCESS = 0,
    ERROR_IO = -1,
    ERROR_INVALID_PARAM = -2,
    ERROR_ACCESS = -3,
    ERROR_NO_DEVICE = -4,
    ERROR_NOT_FOUND = -5,
    ERROR_BUSY = -6,
    ERROR_TIMEOUT = -7,
    ERROR_OVERFLOW = -8,
    ERROR_PIPE = -9,
    ERROR_INTERRUPTED = -10,
    ERROR_NO_MEM = -11,
    ERROR_NOT_SUPPORTED = -12,
    ERROR_OTHER = -99,
};

// A device of the bus list; the backend's entry stays valid while it is referenced.
class UsbDevice {
public:
    virtual ~UsbDevice() = default;
};

// An open device.
class UsbHandle {
public:
    virtual ~UsbHandle() = default;
};

struct UsbDeviceEntry {
    std::shared_ptr<UsbDevice> device;
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// Configuration 0 of a device, for diagnostic reports.
struct UsbEndpointInfo {
    uint8_t address = 0;
    uint16_t maxPacketSize = 0;
};
struct UsbAltSettingInfo {
    int interfaceNumber = 0;
    std::vector<UsbEndpointInfo> endpoints;
};
struct UsbConfigSummary {
    int numConfigurations = 0;
    int deviceClass = 0;
    uint16_t vendor = 0;
    uint16_t product = 0;
    // Per interface, its alternate settings.
    std::vector<std::vector<UsbAltSettingInfo>> interfaces;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // 0 or a negative code; every successful init() is paired with one exit().
    virtual int init() = 0;
    virtual void exit() = 0;
    // Replaces out with the devices whose descriptor can be read, in bus order; their count or a
    // negative code.
    virtual int listDevices(std::vector<UsbDeviceEntry>& out) = 0;
    virtual int open(const std::shared_ptr<UsbDevice>& device, std::shared_ptr<UsbHandle>& handle) = 0;
    // Closes and forgets the handle.
    virtual void close(std::shared_ptr<UsbHandle>& handle) = 0;
    virtual int claimInterface(UsbHandle& handle, int interfaceNumber) = 0;
    virtual int releaseInterface(UsbHandle& handle, int interfaceNumber) = 0;
    // One bulk transfer on endpoint (bit 7 set: IN). *transferred holds the bytes moved, also when
    // the result is ERROR_TIMEOUT. A timeout of 0 waits without limit.
    virtual int bulkTransfer(UsbHandle& handle, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned timeoutMs) = 0;
    virtual int configSummary(const std::shared_ptr<UsbDevice>& device, UsbConfigSummary& out) = 0;
    // Lets go of what the backend keeps between users (libusb's context and its event thread) while
    // nothing uses it; the next init() makes it again.
    virtual void releaseIdle() {}
};

// The process-wide backend: libusb (one context of its own from the first init() on, kept for the
// next probe, its logging off), or the "loop" socket of a simulated bus when PLAT_USB_LOOP names it,
// unless a test has installed another. Never null.
std::shared_ptr<UsbBackend> backend();

// The bus of a simulator behind the Unix socket at socketPath (the scanner platform's loop frames; see
// usbLoop.cpp): connected by the first init(), closed after the last exit().
std::shared_ptr<UsbBackend> makeLoopBackend(const std::string& socketPath);

// A new libusb backend.
std::shared_ptr<UsbBackend> makeLibusbBackend();

// The library's exit: the process-wide backend lets go of its idle context, so that no thread of the
// USB layer outlives it.
void releaseIdle();

} // namespace vexil::usb
