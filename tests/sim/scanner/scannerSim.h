#pragma once
// Simulated imaging-plate scanner: 512-byte packets over UDP and TCP, and over the USB "loop"
// backend's Unix socket.
//
// Network, all on 127.0.0.1: the SDK listens for UDP on any address at the scanner port and sends
// to the scanner at that same port, so the simulator binds UDP (and TCP) on 127.0.0.1 at a free
// port, which the SDK's configuration then names ([NETWORK] PORT, BROADCAST and HOST = 127.0.0.1).
// Bound to the address, its socket is the one the kernel hands every datagram for that port on
// 127.0.0.1, also its own answers: while it sends to the SDK it is connected to the SDK's sending
// socket (the last sender seen), so that it takes only that peer's datagrams and its answers reach
// the SDK's socket. A datagram for the SDK from a test goes through sendToHost for the same reason.
//
// It answers "RsS"/"SdS" with "QuS" and the plate tag, the greeting with its system information
// (no transfer announced), and "SoF" requests by kind; it records everything it receives. A scan
// (scan()) is a record with the scanning state, then the image as a transfer, under the faults of
// setFaults (counted from the transfer's first byte).
// Every wait is bounded; the destructor stops and joins its threads.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace sim {

class ScannerSim {
public:
    enum Carrier { UDP, TCP, USB };
    struct Packet {
        Carrier carrier;
        int32_t tag;
        std::string bytes; // 512
        std::string from;  // UDP: sender address
    };

    ScannerSim();
    ~ScannerSim();
    ScannerSim(const ScannerSim&) = delete;
    ScannerSim& operator=(const ScannerSim&) = delete;

    // UDP and TCP on address at port (0: one free port for both); false when it cannot bind.
    bool startNetwork(const std::string& address = "127.0.0.1", int port = 0);
    // TCP only, on address and a given port: a second scanner beside one that holds the UDP
    // port (its queries are sent by the test).
    bool startTcp(const std::string& address, int port);
    int port() const { return m_port; }
    const std::string& address() const { return m_address; }
    // Serves the USB loop socket at path; the scanner device is attached at once when
    // attachScanner is set.
    bool startUsb(const std::string& socketPath, bool attachScanner = true);
    // Attaches a device to the loop (ids and serial); the scanner's protocol runs only on the
    // device attached as scanner. Returns its id.
    uint32_t attachUsb(int vendor, int product, const std::string& serial, bool isScanner);
    void detachUsb(uint32_t id);
    uint32_t scannerUsbId() const { return m_scannerUsbId; }

    // The system information record the scanner sends (512 bytes); set fields before use.
    void setRecordInt32(int offset, int32_t value);
    void setRecordText(int offset, int width, const std::string& text);
    void setPlateTag(int64_t tag);
    // Answer "RsS"/"SdS" with "QuS" (default on).
    void setAutoQuery(bool on) { m_autoQuery = on; }
    // Image data of lines x 3328 pixels, optionally after a "CDb" header.
    void setImage(int lines, bool withHeader);
    // An exposed plate as the scanner reads it, scannerPattern.h for the scan's number: each line
    // holds its counter, the sweep's tick count (163,500) and samples, brighter over the plate
    // than beside it.
    void setPlateImage(int lines, int scan = 0);
    // The faults a scan's transfer shows, with the meaning of sim/common/simFaults.h (pauses on
    // TCP only; silentHandshake: sessions and the USB device are never answered, queries still are).
    struct Faults {
        long long silentAfter = -1;
        long long cutAfter = -1;
        long long garbageAfter = -1;
        bool silentHandshake = false;
        int pauseEveryKiB = 0;
        int pauseMs = 0;
    };
    void setFaults(const Faults& faults);
    // The calibration file sent for kind 0x1000000 after a "CDb" header with its length
    // (default 4096 bytes).
    void setCalibration(const std::string& data);
    // A plate scanned at the scanner: a record with the scanning state (3), then the image
    // (setImage / setPlateImage) sent unasked on the open carriers, as the scanner pushes each
    // scan; later records say ready (1).
    void scan();
    // Sends a record with the state at byte 472 on the open carrier.
    void sendState(int32_t state);
    // Sends "QuS" with a plate tag to address at the port.
    void sendQuery(const std::string& address, int64_t plateTag);
    // Sends a datagram to the SDK's server at address and the port, from another socket.
    void sendToHost(const std::string& address, const void* data, size_t size);
    // The SDK listens at a port of its own (it knows this scanner by a made-up address mapped to
    // ours): datagrams for it go to that port from our own, one plain send each. 0: the port we share.
    void setHostPort(int port) { m_hostPort = port; }
    // No answer to anything.
    void setSilent(bool on) { m_silent = on; }
    // Closes the TCP sessions' sockets (the peer sees an orderly close).
    void closeTcp();
    // Closes every TCP session at once after accepting it.
    void setRefuseSessions(bool on) { m_refuse = on; }

    std::vector<Packet> received() const;
    int count(Carrier carrier, int32_t tag) const;
    // Waits up to ms for count(carrier, tag) >= n.
    bool waitFor(Carrier carrier, int32_t tag, int n, int ms) const;
    int tcpAccepted() const { return m_accepted.load(); }
    // TCP sessions and USB loop connections taken.
    int connections() const { return m_accepted.load() + m_usbAccepted.load(); }
    // Greetings answered so far.
    int greetings() const { return m_greetings.load(); }

private:
    struct Conn;
    void udpLoop();
    void tcpLoop();
    void connLoop(std::shared_ptr<Conn> c);
    void usbLoop();
    void usbHandle(uint8_t type, uint32_t id, const std::string& payload);
    // The scanner's protocol: one unit in, bytes out on the same carrier.
    void onUnit(Carrier carrier, const unsigned char* unit, const std::function<void(const std::string&)>& out);
    void record(Carrier carrier, const unsigned char* unit, const std::string& from = std::string());
    std::string recordBytes();
    std::string transfer(int32_t kind, const std::string& data);
    // Units for the SDK's reads; cut: the link is cut after them.
    void usbQueue(const std::string& bytes, bool cut = false);
    void usbFlush();
    void usbSend(const std::string& frame);

    bool silent() const;

    std::string m_address;
    int m_port = 0;
    std::atomic<int> m_hostPort{0};
    int m_udp = -1, m_udpOut = -1, m_probe = -1, m_tcp = -1, m_usbListen = -1, m_usbFd = -1;
    std::mutex m_udpMutex; // the server socket's connected state
    sockaddr_in m_lastPeer{};
    bool m_hasPeer = false;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_autoQuery{true};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_refuse{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_usbAccepted{0};
    std::atomic<int> m_greetings{0};
    Faults m_faults;
    std::vector<std::thread> m_threads;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Packet> m_received;
    unsigned char m_record[512] = {};
    std::string m_image;
    std::string m_calibration = std::string(4096, '\x11');
    int64_t m_uploadLeft = 0;
    std::vector<std::shared_ptr<Conn>> m_conns;

    // USB loop
    std::mutex m_usbMutex;
    std::map<uint32_t, bool> m_usbDevices;        // id -> is scanner
    std::map<uint32_t, std::string> m_usbAttach; // id -> attach payload
    uint32_t m_nextUsbId = 1;
    uint32_t m_scannerUsbId = 0;
    bool m_scannerOpen = false;
    std::vector<std::string> m_usbOut; // units waiting for reads; an empty one: the link is cut there
    std::deque<size_t> m_usbReads; // the bytes each read waiting for a unit asked for
};

} // namespace sim
