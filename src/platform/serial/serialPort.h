#pragma once
// Serial ports of the scanner stack's platform layer: a shared port manager that lists the
// ports, tells observers which ones appeared or disappeared, and hands out ports that are
// opened, configured and written to, and that deliver what they receive to a delegate on the
// main run loop.
//
// Backends of the port list: the system's tty devices (/sys/class/tty with a device behind
// them; the USB ids come from the first parent directory that holds idVendor and idProduct),
// or, when PLAT_SERIAL_VIRTUAL names a directory, the ports registered there with
// registerVirtualPort (a pty and the USB ids it stands for), for tests and simulators. The
// environment is read at each scan. The list is polled every second on the main run loop;
// rescan() polls at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

class SerialPort;

// Callbacks of an open port, on the main thread.
class SerialPortDelegate {
public:
    virtual ~SerialPortDelegate() = default;
    virtual void serialPortDidReceiveData(SerialPort& port, const unsigned char* data, size_t size) = 0;
    // The port left the system; it is closed already.
    virtual void serialPortWasRemovedFromSystem(SerialPort& port) = 0;
    virtual void serialPortDidEncounterError(SerialPort& port, const std::string& error) = 0;
};

class SerialPort : public std::enable_shared_from_this<SerialPort> {
public:
    enum class Parity { None, Odd, Even };

    SerialPort(std::string path, std::string name, int vendor, int product);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& path() const { return m_path; }
    const std::string& name() const { return m_name; }
    // The ids of the USB device above the port; false when it has none.
    bool usbVendorProduct(int& vendor, int& product) const;

    // Settings take effect at open, or at once on an open port. Defaults: 115200 baud, one
    // stop bit, no parity, no flow control, RTS and DTR off; the port is always raw (no echo).
    void setBaudRate(int baud);
    void setStopBits(int bits);
    void setParity(Parity parity);
    void setFlowControl(bool rtsCts);
    void setRTS(bool on);
    void setDTR(bool on);
    int baudRate() const;

    // Opens the device; received data goes to the delegate on the main run loop.
    bool open();
    void close();
    bool isOpen() const;
    // Writes the whole block (waits up to a second for a full output queue).
    bool sendData(const void* data, size_t size);

    void setDelegate(SerialPortDelegate* delegate);
    SerialPortDelegate* delegate() const;

    // Manager side: the port left the system.
    void removedFromSystem();
    // Manager side, on the main thread: an open port's watch on the main run loop is made again
    // after the loop it was on ended.
    void startWatching();
    void mainLoopEnded();

private:
    struct Impl;
    // change edits the settings under the port's lock; true applies them.
    void changeSettings(const std::function<bool(Impl&)>& change);
    void applySettings();
    void onReadable();
    void stopWatching();
    void closeNow();

    const std::string m_path;
    const std::string m_name;
    const int m_vendor;
    const int m_product;
    std::unique_ptr<Impl> m_impl;
};

using SerialPortPtr = std::shared_ptr<SerialPort>;

class SerialPortManager {
public:
    enum class Event { Connected, Disconnected };
    using Observer = std::function<void(const std::vector<SerialPortPtr>& ports)>;

    // The one manager; created on first use, it polls from the main run loop once that exists.
    static SerialPortManager& shared();

    std::vector<SerialPortPtr> availablePorts();
    // Observers run on the thread that scans (the main thread), with the ports that came or went.
    int addObserver(Event event, Observer fn);
    void removeObserver(int id);
    // Reads the port list now and reports the changes.
    void rescan();

private:
    SerialPortManager() = default;
    void startPolling();
    void mainLoopBegun();
    void mainLoopEnded();

    std::mutex m_mutex;
    std::vector<SerialPortPtr> m_ports;
    struct Entry {
        int id;
        Event event;
        std::shared_ptr<Observer> fn;
    };
    std::vector<Entry> m_observers;
    int m_nextId = 1;
    std::mutex m_scanMutex;
    bool m_polling = false;
};

// Virtual backend: a port file in dir names a tty (a pty) and the USB ids it stands for. The
// file is written whole (a temporary renamed over it). False when it cannot be written.
bool registerVirtualPort(const std::string& dir, const std::string& name, const std::string& ttyPath, int vendor,
                         int product);
void unregisterVirtualPort(const std::string& dir, const std::string& name);

} // namespace plat
