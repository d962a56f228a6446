#pragma once
// The simulated control box on the fake USB bus: a device with the box's ids whose bulk endpoints
// carry the line protocol of a ControlBoxSim. Each reply is one IN message (a short packet ends it),
// data after a reply another; bulk data is queued in chunks of whole packets. A "BRK_IMG" during the
// data drops what is still queued; an "unplug" (or a CLOSE answer) fails every transfer with
// ERROR_NO_DEVICE. A bulk plan's CLOSE_AFTER sends its bytes only: the test unplugs the device.
#include "controlbox/controlBoxSim.h"
#include "controlbox/fakeUsbBus.h"

#include <memory>
#include <mutex>
#include <string>

namespace vexil::sim {

class ControlBoxUsb {
public:
    static constexpr uint16_t VENDOR = 0x1E3B;
    static constexpr uint16_t PRODUCT = 0x0D95;
    static constexpr uint16_t PRODUCT_OLD = 0x0D94;

    ControlBoxUsb(ControlBoxSim& box, FakeUsbBus& bus, uint16_t product = PRODUCT);
    ~ControlBoxUsb();
    ControlBoxUsb(const ControlBoxUsb&) = delete;
    ControlBoxUsb& operator=(const ControlBoxUsb&) = delete;

    FakeUsbDevice& device() { return *m_device; }
    void unplug() { m_device->unplug(); }

private:
    void onOut(const std::string& bytes);
    void answer(const ControlBoxSim::Answer& a);

    ControlBoxSim& m_box;
    std::shared_ptr<FakeUsbDevice> m_device;
    std::mutex m_mutex;
    std::string m_line;
    bool m_inBulk = false;
};

} // namespace vexil::sim
