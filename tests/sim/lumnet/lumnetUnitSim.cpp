/*
 * Plays a serial X-ray unit on the master side of a pseudo-terminal and collects what comes back.
 * open starts a reader thread that appends to m_received under m_mutex and signals m_cv;
 * waitReceived sleeps on that, and answers cuts a copy into messages. send writes from the calling
 * thread. A test opens, waits until the port is configured, exchanges bytes and closes; received
 * bytes survive close, and a later open adds to them.
 */
#include "lumnet/lumnetUnitSim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

namespace vexil::sim {

LumnetUnitSim::~LumnetUnitSim() { close(); }

bool LumnetUnitSim::open()
{
    if (m_master >= 0)
        return true;
    int master = -1;
    int slave = -1;
    char path[PATH_MAX] = {};
    // No termios given: the slave starts with the system's defaults for a new terminal.
    if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
        return false;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    m_master = master;
    m_slave = slave;
    m_slavePath = path;
    // The reader polls without a timeout, so it needs a second descriptor that close can make
    // readable to get it out.
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this, master, wake = m_wake] { readLoop(master, wake); });
    return true;
}

void LumnetUnitSim::close()
{
    if (m_master < 0)
        return;
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
        // a fresh counter cannot overflow
    }
    // The reader must be gone before the descriptors are closed; otherwise it could poll a number
    // the system has already given to another file.
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_master);
    ::close(m_slave);
    ::close(m_wake);
    m_master = m_slave = m_wake = -1;
}

std::string LumnetUnitSim::bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b & 0xFF));
    return s;
}

std::string LumnetUnitSim::withChecksum(const std::string& eleven)
{
    unsigned sum = 0;
    for (char c : eleven)
        sum += static_cast<unsigned char>(c);
    return eleven + static_cast<char>(sum & 0xFF);
}

std::string LumnetUnitSim::frame(int kv, int ma, unsigned value, unsigned char kind, unsigned char flags)
{
    // For 70, 8, 350 and flags 0x80 the value splits into 0x01 and 0x5E, and the bytes add up to
    // 520, so the checksum is 8.
    return withChecksum(bytes({0xDB, kv, ma, static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF),
                               0, kind, flags, 0, 0, 0}));
}

std::string LumnetUnitSim::hex(const std::string& data)
{
    std::string out;
    char buf[4];
    for (char c : data) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

void LumnetUnitSim::send(const std::string& data)
{
    // A write may take only part of the data, so the loop continues from done; an interrupted
    // write is repeated, while another error drops the rest without a report.
    std::size_t done = 0;
    while (m_master >= 0 && done < data.size()) {
        const ssize_t n = ::write(m_master, data.data() + done, data.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            return;
    }
}

bool LumnetUnitSim::waitConfigured(int ms) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Terminal settings belong to the device, so the simulator's own slave descriptor shows
        // what the library set. The check comes before the deadline test, so even 0 ms looks once.
        termios t{};
        if (m_slave >= 0 && ::tcgetattr(m_slave, &t) == 0 && (t.c_cflag & CSTOPB) != 0)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string LumnetUnitSim::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<std::string> LumnetUnitSim::answers() const
{
    const std::string r = received();
    std::vector<std::string> out;
    std::size_t at = r.find('\xDD');
    while (at != std::string::npos && at + 8 <= r.size()) {
        out.push_back(r.substr(at, 8));
        // Resuming after the full eight bytes keeps a 0xDD inside an answer from starting another;
        // an incomplete tail is left out until the rest arrives.
        at = r.find('\xDD', at + 8);
    }
    return out;
}

bool LumnetUnitSim::waitReceived(std::size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_received.size() >= n; });
}

void LumnetUnitSim::readLoop(int master, int wake)
{
    for (;;) {
        pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // The wake-up wins over pending data, so bytes still unread at close are not collected.
        if (r < 0 || (p[1].revents & POLLIN) != 0)
            return;
        if ((p[0].revents & POLLIN) == 0) {
            // Hung up while no slave is open (cannot happen while this simulator holds one).
            if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.append(buf, static_cast<std::size_t>(n));
        m_cv.notify_all();
    }
}

} // namespace vexil::sim
