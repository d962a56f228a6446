#pragma once
// Simulated intraoral X-ray unit on a pty: the library opens the slave as its serial port
// ([DALLOW] LumnetPort), the unit writes its 12-byte frames on the master and reads the PC's 8-byte
// answers there. The slave keeps a fresh terminal's settings (canonical, echo, CR/LF translation,
// start/stop characters) until the library sets it up, so tests see what the library's own set-up
// does: an echoed or altered byte shows up in received(). The simulator holds the slave open too,
// so that the master never reads end of file while the library's side is closed.
//
//   LumnetUnitSim unit;
//   ASSERT_TRUE(unit.open());                         // unit.slavePath() is the port
//   ... start the library's serial-link thread ...
//   ASSERT_TRUE(unit.waitConfigured(2000));
//   unit.send(LumnetUnitSim::frame(70, 8, 350, 0x00, 0x00));
//   ASSERT_TRUE(unit.waitAnswers(1, 2000));
//
// Every wait is bounded; close() and the destructor join the reader thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexil::sim {

class LumnetUnitSim {
public:
    LumnetUnitSim() = default;
    ~LumnetUnitSim();
    LumnetUnitSim(const LumnetUnitSim&) = delete;
    LumnetUnitSim& operator=(const LumnetUnitSim&) = delete;

    // Opens the pty and starts reading the master; false when no pty can be had.
    bool open();
    // Closes the master and the slave: the port hangs up under the library.
    void close();
    bool isOpen() const { return m_master >= 0; }
    const std::string& slavePath() const { return m_slavePath; }

    // The 12 bytes of a unit frame: 0xDB, kV, mA, value (high byte first), 0, kind, flags, three
    // zeros and the checksum.
    static std::string frame(int kv, int ma, unsigned value, unsigned char kind, unsigned char flags);
    // The 11 bytes given followed by their sum modulo 256.
    static std::string withChecksum(const std::string& eleven);
    static std::string bytes(std::initializer_list<int> list);
    static std::string hex(const std::string& bytes);

    // Bytes to the library.
    void send(const std::string& bytes);

    // Waits until the library has set the port up (two stop bits set); false after ms.
    bool waitConfigured(int ms) const;
    // Everything read from the master: answers, and echoes of a port left as it was.
    std::string received() const;
    // received() cut into 8-byte answers from the first 0xDD on.
    std::vector<std::string> answers() const;
    // Waits up to ms until at least n bytes (answers: n answers) have arrived.
    bool waitReceived(std::size_t n, int ms) const;
    bool waitAnswers(std::size_t n, int ms) const { return waitReceived(n * 8, ms); }

private:
    void readLoop(int master, int wake);

    int m_master = -1;
    int m_slave = -1;
    int m_wake = -1;
    std::string m_slavePath;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::string m_received;
};

} // namespace vexil::sim
