#pragma once
// USB host layer: follows matching devices on the run loop of the thread that started it, and
// gives each one's bulk pipes and vendor control requests. Backends: libusb-1.0 (hot-plug and
// its event descriptors on the run loop), and "loop", a Unix socket to a simulated device,
// chosen when PLAT_USB_LOOP names the socket.
//
// Results are 0 on success and negative kUsb* codes otherwise. Bulk transfers complete on the
// host's run loop in the order they were issued; close() cancels what is pending without
// calling its completions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

enum UsbResult : int {
    kUsbOk = 0,
    kUsbError = -1,
    kUsbNotOpen = -2,
    kUsbGone = -3,
    kUsbTimeout = -4,
    kUsbBusy = -5,
    kUsbNoConfiguration = -6,
    kUsbNoInterface = -7,
};

struct UsbMatch {
    int vendor = -1;  // -1: any
    int product = -1; // -1: any
};

class UsbDevice {
public:
    using Completion = std::function<void(int result, size_t bytes)>;

    virtual ~UsbDevice() = default;
    virtual int vendorId() const = 0;
    virtual int productId() const = 0;
    // The serial-number string (language 0x0409, the low byte of each character); false when
    // it cannot be read, e.g. because the device is gone.
    virtual bool serialString(std::string& out) = 0;

    virtual int open() = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual int setFirstConfiguration() = 0;
    virtual int claimFirstInterface() = 0;

    // Pipes count from 1 over the endpoints of the claimed interface. The data is copied.
    virtual int writeBulk(int pipe, const void* data, size_t len, Completion done) = 0;
    // Up to len bytes into buf, which must stay valid until done runs.
    virtual int readBulk(int pipe, void* buf, size_t len, Completion done) = 0;
    // Vendor requests to the device (0xC0 in, 0x40 out); bytes moved, or a negative result.
    virtual int controlIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint16_t len) = 0;
    virtual int controlOut(uint8_t request, uint16_t value, uint16_t index, const void* data, uint16_t len) = 0;
};

class UsbHost {
public:
    using Callback = std::function<void(const std::shared_ptr<UsbDevice>&)>;

    // onAdded runs for each matching device present now (before start returns) and for each
    // arrival; onRemoved for each removal. Null, with a reason in error, when the backend
    // cannot start.
    static std::unique_ptr<UsbHost> start(const UsbMatch& match, Callback onAdded, Callback onRemoved,
                                          std::string* error = nullptr);
    virtual ~UsbHost() = default;
};

} // namespace plat
