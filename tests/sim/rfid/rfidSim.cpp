/*
 * Emulates an RFID reader on a pseudo-terminal that is registered as a virtual serial port. plug
 * opens the pair, starts a thread on the master side and registers the slave's path; unplug
 * reverses this and is also run by the destructor. The thread logs what the host writes and
 * answers mute commands, while tests push tag frames with send or presentTag. Both directions of
 * output pass through emit, which applies the configured faults by byte offset. The log, the
 * faults and the output state are guarded by m_mutex, and waitFor lets a test block until expected
 * bytes have been logged.
 */
#include "sim/rfid/rfidSim.h"

#include "platform/foundation/socketIo.h"
#include "platform/serial/serialPort.h"

#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace sim {

namespace {

// Takes ints because values such as 0xAA would be a narrowing error in a list of signed chars.
// Appending byte by byte also keeps 0x00 bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string bigEndian(uint64_t id)
{
    std::string s;
    // Most significant byte first, always eight bytes: 0x0102 gives six zero bytes, then 01 02.
    for (int i = 7; i >= 0; --i)
        s.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
    return s;
}

} // namespace

RfidReaderSim::RfidReaderSim() = default;

RfidReaderSim::~RfidReaderSim()
{
    unplug();
}

std::string RfidReaderSim::enableCommand()
{
    return bytes({0xAA, 0x01, 0x00, 0xFF, 0xAA, 0x05, 0x00, 0xFF});
}

std::string RfidReaderSim::muteCommand(uint64_t id)
{
    return bytes({0xAA, 0x04, 0x08}) + bigEndian(id) + bytes({0xFF});
}

std::string RfidReaderSim::tagFrame(uint64_t id)
{
    return bytes({0xAA, 0x08}) + bigEndian(id) + bytes({0xFF});
}

bool RfidReaderSim::plug(const std::string& dir, const std::string& name, int vendor, int product)
{
    // Already plugged: the arguments are ignored and the existing port stays.
    if (m_master >= 0)
        return true;
    int master = -1, slave = -1;
    char path[PATH_MAX] = {};
    if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
        return false;
    // Raw from the start: no echo of what the reader sends, no line editing.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    m_dir = dir;
    m_name = name;
    m_tty = path;
    m_master = master;
    m_slave = slave;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Fault offsets count from here, so each plug starts a new output stream; the receive log
        // is kept.
        m_sent = 0;
        m_silent = false;
        m_cutDue = false;
    } // held so that the master never reads end of file while the SDK's side is closed
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    // Reading starts before the port is registered, so a host that opens it at once is already
    // served. The thread gets its own copies of the descriptors.
    m_thread = std::thread([this, master, wake = m_wake] { readLoop(master, wake); });
    if (!plat::registerVirtualPort(dir, name, m_tty, vendor, product)) {
        unplug();
        return false;
    }
    return true;
}

void RfidReaderSim::unplug()
{
    if (m_master < 0)
        return;
    plat::unregisterVirtualPort(m_dir, m_name);
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
        // a fresh counter cannot overflow
    }
    // Joined before the descriptors are closed; otherwise the thread could poll or read a number
    // the system has since reused.
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_master);
    ::close(m_slave);
    ::close(m_wake);
    m_master = m_slave = m_wake = -1;
}

void RfidReaderSim::send(const std::string& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_master >= 0)
        emit(m_master, data);
}

void RfidReaderSim::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

// The caller must hold m_mutex, which is not taken here because send and readLoop already own it.
void RfidReaderSim::emit(int master, const std::string& data)
{
    if (m_silent || m_cutDue || data.empty())
        return;
    std::string out = data;
    const long long from = m_sent;
    // True when the offset falls inside this chunk. A negative offset never matches, which
    // disables that fault.
    const auto endsAt = [&](long long at) { return at >= from && at < from + static_cast<long long>(out.size()); };
    bool silentNow = false, cutNow = false;
    if (endsAt(m_faults.cutAfter)) {
        out.resize(static_cast<size_t>(m_faults.cutAfter - from));
        cutNow = true;
    }
    // The earlier fault wins, and silence wins a tie. With 10 bytes sent and 8 more due, cutAfter
    // 14 keeps 4; silentAfter 12 then keeps 2 and cancels the cut, whereas silentAfter 16 lies
    // beyond the 4 kept and is ignored.
    if (endsAt(m_faults.silentAfter) && m_faults.silentAfter - from <= static_cast<long long>(out.size())) {
        out.resize(static_cast<size_t>(m_faults.silentAfter - from));
        silentNow = true;
        cutNow = false;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (m_faults.garbageAfter < 0 || from + static_cast<long long>(i) < m_faults.garbageAfter)
            continue;
        // A xorshift step, so the noise repeats exactly for the same starting state.
        m_noise ^= m_noise << 13;
        m_noise ^= m_noise >> 17;
        m_noise ^= m_noise << 5;
        out[i] = static_cast<char>(m_noise & 0xFF);
    }
    m_sent += static_cast<long long>(out.size());
    if (!out.empty() && ::write(master, out.data(), out.size()) < 0) {
        // a full pty buffer drops the bytes, as a reader's line would
    }
    m_silent = silentNow;
    if (cutNow)
        m_cutDue = true;
}

void RfidReaderSim::presentTag(uint64_t id)
{
    send(tagFrame(id));
}

void RfidReaderSim::setMuteReply(const std::string& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_muteReply = reply;
}

void RfidReaderSim::readLoop(int master, int wake)
{
    const std::string mutePrefix = bytes({0xAA, 0x04, 0x08});
    for (;;) {
        if (!plat::waitReadable(master, wake))
            return;
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(buf, size_t(n));
        // Each complete mute command gets the reply.
        for (;;) {
            const size_t at = m_received.find(mutePrefix, m_muteSeen);
            // A mute command is 12 bytes: 3 of prefix, 8 of id and a terminator, whose value is
            // not checked. If only 7 have arrived, m_muteSeen stays put and the next read finds
            // the command again.
            if (at == std::string::npos || at + 12 > m_received.size())
                break;
            m_muteSeen = at + 12;
            emit(master, m_muteReply);
        }
        m_cv.notify_all();
    }
}

std::string RfidReaderSim::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

int RfidReaderSim::count(const std::string& what) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    // Matches don't overlap, so "AA" occurs once in "AAA"; an empty pattern counts as 0.
    for (size_t at = m_received.find(what); !what.empty() && at != std::string::npos;
         at = m_received.find(what, at + what.size()))
        ++n;
    return n;
}

bool RfidReaderSim::waitFor(const std::string& what, int n, int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // count locks m_mutex itself, so it must be called without the lock. The deadline is fixed up
    // front, so unrelated traffic doesn't extend the wait.
    while (count(what) < n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cv.wait_until(lock, end) == std::cv_status::timeout)
            break;
    }
    return count(what) >= n;
}

} // namespace sim
