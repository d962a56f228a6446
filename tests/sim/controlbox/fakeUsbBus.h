#pragma once
// A USB bus in the test process behind the library's USB backend seam: devices with ids, bulk OUT
// bytes handed to the device's handler, IN data from a queue cut into 512-byte packets (a message
// whose size is not a multiple of 512 ends with a short packet, which ends the host's transfer).
// An IN transfer without data within its time-out returns ERROR_TIMEOUT with the bytes so far; an
// unplugged device answers ERROR_NO_DEVICE.
//
//   auto bus = std::make_shared<FakeUsbBus>();
//   auto dev = bus->plug(0x1E3B, 0x0D95);
//   dev->setOutHandler([&](const std::string& bytes) { dev->queueIn("GET-STS 8\r"); });
//   vexil::usb::seam::setBackend(bus);
#include "platform/usb/usbBackend.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::sim {

class FakeUsbDevice : public usb::UsbDevice {
public:
    static constexpr std::size_t PACKET = 512;

    FakeUsbDevice(uint16_t vendor, uint16_t product) : m_vendor(vendor), m_product(product) {}

    uint16_t vendor() const { return m_vendor; }
    uint16_t product() const { return m_product; }

    // Called (on the host's transfer thread) with the bytes of each OUT transfer.
    void setOutHandler(std::function<void(const std::string&)> handler);
    // Queues IN data, sendable delayMs from now. A tag lets a later drop remove it again.
    void queueIn(const std::string& bytes, int delayMs = 0, int tag = 0);
    void queueIn(std::string&& bytes, int delayMs = 0, int tag = 0);
    // The device is unplugged once the IN data queued before has gone out, delayMs from now at the
    // earliest.
    void queueUnplug(int delayMs = 0);
    // Removes queued IN data with the tag; the bytes of it that were not yet sent.
    std::size_t dropIn(int tag);
    std::size_t queuedIn() const;

    // Every transfer fails with ERROR_NO_DEVICE from now on, and the bus no longer lists it.
    void unplug();
    bool plugged() const;
    void failOpen(int code) { m_openErr = code; }
    void failClaim(int code) { m_claimErr = code; }
    int openErr() const { return m_openErr; }
    int claimErr() const { return m_claimErr; }

    // Lengths asked for by the IN transfers so far, and the OUT bytes.
    std::vector<int> inRequests() const;
    std::string outBytes() const;
    bool claimed() const;
    void setClaimed(bool c);

    int transferIn(unsigned char* data, int length, int* transferred, unsigned timeoutMs);
    int transferOut(const unsigned char* data, int length, int* transferred);
    // Wakes waiting transfers (bus shutdown).
    void wake();

private:
    struct Item {
        std::string bytes;
        std::size_t pos = 0;
        long long readyAt = 0;
        int tag = 0;
        bool unplug = false; // no bytes: the device leaves the bus here
    };

    uint16_t m_vendor;
    uint16_t m_product;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Item> m_in;
    std::function<void(const std::string&)> m_outHandler;
    std::vector<int> m_inRequests;
    std::string m_out;
    bool m_plugged = true;
    bool m_claimed = false;
    int m_openErr = 0;
    int m_claimErr = 0;
};

class FakeUsbBus : public usb::UsbBackend {
public:
    FakeUsbBus() = default;
    ~FakeUsbBus() override;

    std::shared_ptr<FakeUsbDevice> plug(uint16_t vendor, uint16_t product);
    // Balance of init() and exit() calls.
    int users() const;
    // listDevices fails with code (0: it works).
    void failList(int code) { m_listErr = code; }

    int init() override;
    void exit() override;
    int listDevices(std::vector<usb::UsbDeviceEntry>& out) override;
    int open(const std::shared_ptr<usb::UsbDevice>& device, std::shared_ptr<usb::UsbHandle>& handle) override;
    void close(std::shared_ptr<usb::UsbHandle>& handle) override;
    int claimInterface(usb::UsbHandle& handle, int interfaceNumber) override;
    int releaseInterface(usb::UsbHandle& handle, int interfaceNumber) override;
    int bulkTransfer(usb::UsbHandle& handle, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                     unsigned timeoutMs) override;
    int configSummary(const std::shared_ptr<usb::UsbDevice>& device, usb::UsbConfigSummary& out) override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FakeUsbDevice>> m_devices;
    int m_users = 0;
    int m_listErr = 0;
};

} // namespace vexil::sim
