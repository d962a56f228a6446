#pragma once
// The devices of a FakeUsbBus served to another process over the USB layer's "loop" socket (the
// library's PLAT_USB_LOOP): a Unix socket at a path, one client connection at a time, each told the
// devices present (Attach, then Ready). The client's OUT transfers go to the device's handler; each of
// its IN requests is answered by one BulkIn with the whole transfer, as the device ended it (a short
// packet, or the bytes asked all there), an empty one for a request that a Close ended; a device that
// is unplugged is reported gone (Detach).
// The server ends by itself after its lifetime; stop() and the destructor join its threads.
//
//   FakeUsbBus bus; ControlBoxUsb box(sim, bus);
//   UsbLoopServer loop(bus, "/tmp/x/usb.sock", 600000);
//   loop.start();                      // throws std::runtime_error when the path cannot be bound
#include "controlbox/fakeUsbBus.h"

#include <atomic>
#include <string>
#include <thread>

namespace vexil::sim {

class UsbLoopServer {
public:
    UsbLoopServer(FakeUsbBus& bus, std::string path, int lifetimeMs);
    ~UsbLoopServer();
    UsbLoopServer(const UsbLoopServer&) = delete;
    UsbLoopServer& operator=(const UsbLoopServer&) = delete;

    void start();
    void stop();
    bool running() const { return m_thread.joinable() && !m_ended; }
    int connections() const { return m_connections.load(); }
    const std::string& path() const { return m_path; }

private:
    void run();
    void serve(int fd);
    bool expired() const;

    FakeUsbBus& m_bus;
    std::string m_path;
    int m_lifetimeMs;
    long long m_deadline = 0;
    int m_listen = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_connections{0};
};

} // namespace vexil::sim
