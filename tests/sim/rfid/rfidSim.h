#pragma once
// Simulated RFID plate reader: a pty registered as a virtual serial port with the reader's USB
// ids (vendor 0x0403, product 0x6001), so that the platform layer's port list (with
// PLAT_SERIAL_VIRTUAL naming the folder) finds it as it finds the adapter. It sends idle "*"
// bytes, tag frames "AA 08 <8 bytes> FF" and raw bytes, answers each mute command with a reply
// up to FF, and records what the SDK writes. Unplugging removes the registration and the pty.
// The bytes it sends (idle, tags, replies, raw) may show the faults of setFaults, with the meaning of
// sim/common/simFaults.h, counted from the first byte after each plug.
// Every wait is bounded; the destructor unplugs and joins its thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class RfidReaderSim {
public:
    static constexpr int kVendor = 0x0403;
    static constexpr int kProduct = 0x6001;

    RfidReaderSim();
    ~RfidReaderSim();
    RfidReaderSim(const RfidReaderSim&) = delete;
    RfidReaderSim& operator=(const RfidReaderSim&) = delete;

    // Opens a pty and registers it in dir under name; false when either fails.
    bool plug(const std::string& dir, const std::string& name = "rfid0", int vendor = kVendor, int product = kProduct);
    void unplug();
    bool plugged() const { return m_master >= 0; }
    const std::string& ttyPath() const { return m_tty; }

    // Bytes to the SDK.
    void send(const std::string& bytes);
    // "AA 08", the identifier most significant byte first, "FF".
    void presentTag(uint64_t id);
    static std::string tagFrame(uint64_t id);
    // Sent after each mute command (default AA 04 00 FF); empty: no reply.
    void setMuteReply(const std::string& reply);

    // silentAfter: nothing more is sent, no command answered; cutAfter: the adapter is pulled
    // there (cutDue() turns true, the owner unplugs); garbageAfter: noise from there on.
    struct Faults {
        long long silentAfter = -1;
        long long cutAfter = -1;
        long long garbageAfter = -1;
    };
    void setFaults(const Faults& faults);
    // The stream reached cutAfter: the owner should unplug (not from the reader's own thread).
    bool cutDue() const { return m_cutDue.load(); }

    // Everything the SDK wrote.
    std::string received() const;
    // Occurrences of bytes in what the SDK wrote.
    int count(const std::string& bytes) const;
    // Waits up to ms for count(bytes) >= n.
    bool waitFor(const std::string& bytes, int n, int ms) const;

    // The reader's commands.
    static std::string enableCommand();  // AA 01 00 FF AA 05 00 FF
    static std::string muteCommand(uint64_t id);

private:
    void readLoop(int master, int wake);
    // Writes data under the faults; m_mutex held.
    void emit(int master, const std::string& data);

    std::string m_dir, m_name, m_tty;
    int m_master = -1;
    int m_slave = -1;
    int m_wake = -1;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::string m_received;
    std::string m_muteReply = std::string("\xAA\x04\x00\xFF", 4);
    size_t m_muteSeen = 0;
    Faults m_faults;
    long long m_sent = 0;
    bool m_silent = false;
    std::atomic<bool> m_cutDue{false};
    uint32_t m_noise = 0x9E3779B9u;
};

} // namespace sim
