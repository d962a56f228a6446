/*
 * Puts a simulated box behind a pseudo-terminal. plug() opens the pty and starts a thread in
 * run(), which collects bytes in m_in; takeCommands() cuts commands out of them, serve() has m_box
 * answer each one and writes the reply, and sendTransfer() sends bulk data in blocks, waiting for
 * an answer after each. A false result from these steps travels up to run() and ends the thread.
 * The scripted blocks and the recorded answers are shared with the test under m_mutex.
 */
#include "controlbox/controlBoxPty.h"

#include "common/simIo.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vexil::sim {

namespace {

constexpr int POLL_MS = 20;
// A command with arguments is complete when this long passed without more bytes.
constexpr int ARGS_QUIET_MS = 20;
// Counted over a whole transfer, not per block: the eleventh CMD_NAK ends it.
constexpr int MAX_RESENDS = 10;
constexpr std::size_t NAME_LEN = 7;

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

bool isName(const std::string& s)
{
    if (s.size() < NAME_LEN)
        return false;
    for (std::size_t i = 0; i < NAME_LEN; ++i)
        if (i == 3 ? s[i] != '_' : !isCapital(s[i]))
            return false;
    return true;
}

bool hasArguments(const std::string& name) { return name == "SET_PAR" || name == "SEN_CMD" || name == "NEW_REG"; }

// Commands whose acknowledgement has no body.
bool bodiless(const std::string& name)
{
    return name == "SET_PAR" || name == "SET_RDY" || name == "STR_IMG" || name == "BRK_IMG";
}

void putLe32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

} // namespace

ControlBoxPty::ControlBoxPty(ControlBoxSim& box) : ControlBoxPty(box, Options()) {}

ControlBoxPty::ControlBoxPty(ControlBoxSim& box, const Options& options) : m_box(box), m_options(options) {}

ControlBoxPty::~ControlBoxPty()
{
    unplug();
    if (m_slave >= 0)
        ::close(m_slave);
}

// The four digits count the whole answer: 7 of name, a space and the digits make 12, so an empty
// body gives 0012 and a body of 4 characters 0016.
std::string ControlBoxPty::ack(const std::string& name, const std::string& body)
{
    char len[16];
    std::snprintf(len, sizeof len, "%04zu", body.size() + 12);
    return name + " " + len + body;
}

std::string ControlBoxPty::header(std::uint16_t sfd, std::uint32_t length, std::uint32_t sequence)
{
    std::string h;
    h += static_cast<char>(sfd & 0xFF);
    h += static_cast<char>(sfd >> 8);
    putLe32(h, length);
    putLe32(h, sequence);
    return h;
}

// Does nothing while a master is open. After the thread has ended by itself, unplug() has to come
// first: assigning to a std::thread that is still joinable terminates the program.
bool ControlBoxPty::plug()
{
    if (m_master.load() >= 0)
        return true;
    int master = -1;
    int slave = -1;
    char path[PATH_MAX] = {};
    if (::openpty(&master, &slave, path, nullptr, nullptr) != 0)
        return false;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = slave; // held, so that the master never sees the line hung up while the library is away
    m_tty = path;
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    m_closeRequested = false;
    m_stopSeen = false;
    m_in.clear();
    m_imagingStarted = false;
    m_deadline = io::nowMs() + m_options.lifetimeMs;
    m_master = master;
    m_thread = std::thread([this, master, wake = m_wake] { run(master, wake); });
    return true;
}

// Called from the thread and from unplug(); the exchange lets just one of them close the
// descriptor, whose number may have been reused by the time of a second close.
void ControlBoxPty::closeMaster()
{
    const int fd = m_master.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// The order matters: wake the thread, join it, then close the descriptors it polls. A second call
// finds nothing to do. The slave stays open until the next plug() or the destructor.
void ControlBoxPty::unplug()
{
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        if (::write(m_wake, &one, sizeof one) < 0) {
            // a fresh counter cannot overflow
        }
    }
    if (m_thread.joinable())
        m_thread.join();
    closeMaster();
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
}

bool ControlBoxPty::linkAs(const std::string& link) const
{
    std::error_code ec;
    std::filesystem::create_symlink(m_tty, link, ec);
    return !ec;
}

// Each list replaces the blocks of one transfer, in the order pushed. A GET_GMP sent in two parts
// uses up two lists.
void ControlBoxPty::pushBlocks(std::vector<Block> blocks)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_scripted.push_back(std::move(blocks));
}

std::vector<std::string> ControlBoxPty::blockAnswers() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_answers;
}

bool ControlBoxPty::waitForBlockAnswers(std::size_t n, int ms) const
{
    std::unique_lock<std::mutex> l(m_mutex);
    return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_answers.size() >= n; });
}

void ControlBoxPty::record(const std::string& answer)
{
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_answers.push_back(answer);
    }
    m_cv.notify_all();
}

bool ControlBoxPty::expired() const { return m_stopSeen || io::nowMs() >= m_deadline; }

// Gives the number of bytes added to m_in, 0 when there is nothing yet, and -1 when the thread
// should stop or the line is lost.
int ControlBoxPty::readSome(int master, int wake, int pollMs)
{
    pollfd p[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, 2, pollMs);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    // Looked at before the input, so a stop wins over waiting bytes. The counter is not read, so
    // later polls see the stop too.
    if (p[1].revents) {
        m_stopSeen = true;
        return -1;
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
        return 0;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
        m_in.append(buf, static_cast<std::size_t>(n));
        m_lastInMs = io::nowMs();
        return static_cast<int>(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1;
}

// The time limit is for a standstill, not for the whole text: each write that moves bytes starts
// it again.
bool ControlBoxPty::writeAll(int master, int wake, const std::string& bytes)
{
    std::size_t done = 0;
    // A library that stopped reading leaves the pty full: given up after the answer's wait.
    long long stuckSince = io::nowMs();
    while (done < bytes.size()) {
        if (expired() || io::nowMs() - stuckSince > m_options.answerWaitMs)
            return false;
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            stuckSince = io::nowMs();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p[2] = {{master, POLLOUT, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, POLL_MS) > 0 && p[1].revents) {
            m_stopSeen = true;
            return false;
        }
    }
    return true;
}

void ControlBoxPty::run(int master, int wake)
{
    while (!expired() && !m_closeRequested) {
        if (readSome(master, wake, POLL_MS) < 0)
            break;
        // A box that answers nothing (on request, or since it fell silent) reads and drops what comes.
        if (m_box.faults().silentHandshake || silenced()) {
            m_in.clear();
            continue;
        }
        if (!takeCommands(master, wake))
            break;
        // The image follows the status reply that announced it, never in the middle of an exchange.
        if (m_imagingStarted && m_box.state() == 4 &&
            (!m_options.imageAfterStatus || (m_box.transferReported() && m_in.empty()))) {
            // Cleared first, so one STR_IMG gives one image. This point is reached after each
            // quiet poll as well, so the image can start without a further command.
            m_imagingStarted = false;
            const ControlBoxSim::Answer bulk = m_box.startBulk();
            if (!sendTransfer(master, wake, bulk, bulk.data))
                break;
        }
    }
    // An answer that drops the link pulls the cable.
    if (m_closeRequested)
        closeMaster();
}

bool ControlBoxPty::takeCommands(int master, int wake)
{
    for (;;) {
        if (m_closeRequested)
            return false;
        if (m_in.size() < NAME_LEN)
            return true;
        // Finds the next command by dropping one byte at a time: in xSET_RDY only the x is lost.
        if (!isName(m_in)) {
            m_in.erase(0, 1);
            ++m_junk;
            continue;
        }
        const std::string name = m_in.substr(0, NAME_LEN);
        std::size_t end = NAME_LEN;
        if (hasArguments(name)) {
            // strchr also matches the terminating zero of its set, hence the extra test for a zero
            // byte.
            while (end < m_in.size() && std::strchr(" -0123456789", m_in[end]) && m_in[end] != '\0')
                ++end;
            // Nothing marks the end of the arguments: SET_PAR 1 may be the start of SET_PAR 12. At
            // the end of the buffer the command waits for the quiet time and a later round of
            // run() takes it up again; any other byte behind it completes it at once.
            if (end == m_in.size() && io::nowMs() - m_lastInMs < ARGS_QUIET_MS)
                return true; // the rest may still come
        }
        std::string line = m_in.substr(0, end);
        m_in.erase(0, end);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (!serve(master, wake, line))
            return false;
    }
}

// Order of the answer's fields: close beats everything, then silent; a delay and stray bytes come
// before the answer proper, and raw replaces it.
bool ControlBoxPty::serve(int master, int wake, const std::string& line)
{
    const std::string name = ControlBoxSim::commandName(line);
    if (name == "BLK_ACK" || name == "CMD_NAK") {
        m_box.addError("block answer outside a transfer: " + name);
        return true;
    }
    const ControlBoxSim::Answer a = m_box.handle(line);
    if (a.close) {
        m_closeRequested = true;
        return false;
    }
    if (a.silent)
        return true;
    auto stop = [this] { return expired(); };
    if (a.delayMs > 0 && !io::pause(a.delayMs, stop))
        return false;
    if (!a.stray.empty()) {
        if (!writeAll(master, wake, a.stray))
            return false;
        if (a.strayGapMs > 0 && !io::pause(a.strayGapMs, stop))
            return false;
    }
    if (!a.raw.empty())
        return writeAll(master, wake, a.raw);
    if (name == "BRK_IMG" && m_box.faults().ignoreStop)
        return true; // taken, never answered
    // Only noted here; run() starts the image later. A raw answer to STR_IMG has returned above
    // and starts none.
    if (name == "STR_IMG")
        m_imagingStarted = true;

    if (name == "GET_MET") {
        const std::string count = std::to_string(a.data.size());
        char len[16];
        // Covers this short answer alone, not the data sent after it: 250 bytes of data give
        // GET_MET 0016 250.
        std::snprintf(len, sizeof len, "%04zu", 13 + count.size());
        if (!writeAll(master, wake, name + " " + len + " " + count))
            return false;
        return a.data.empty() || sendTransfer(master, wake, a, a.data);
    }
    // The answer names the full size, but the data goes out as up to two transfers, each numbering
    // its blocks from 0 unless scripted.
    if (name == "GET_GMP") {
        const ControlBoxSim::Answer bulk = m_box.startBulk();
        if (!writeAll(master, wake, ack(name, " " + std::to_string(bulk.data.size()))))
            return false;
        if (bulk.data.empty())
            return true;
        const std::size_t first = std::min(bulk.data.size(), GAIN_MAP_FIRST_PART);
        if (!sendTransfer(master, wake, bulk, bulk.data.substr(0, first)))
            return false;
        return first == bulk.data.size() || sendTransfer(master, wake, bulk, bulk.data.substr(first));
    }
    if (bodiless(name))
        return writeAll(master, wake, ack(name, ""));
    return writeAll(master, wake, ack(name, a.values.empty() ? "" : " " + a.values));
}

// Collects in wire what really went out and tells in next why it stopped. A fault is no failure:
// false means a failed write or a pause cut short.
bool ControlBoxPty::writeFaulted(int master, int wake, StreamFaults& stream, const std::string& payload,
                                 std::string& wire, StreamFaults::Next& next)
{
    next = StreamFaults::GO;
    for (std::size_t pos = 0; pos < payload.size() && next == StreamFaults::GO;) {
        const int ms = stream.pauseDue();
        if (ms > 0 && !io::pause(ms, [this] { return expired(); }))
            return false;
        std::string out;
        pos += stream.take(payload.data() + pos, stream.pieceLimit(payload.size() - pos), out, next);
        if (!writeAll(master, wake, out))
            return false;
        wire += out;
    }
    return true;
}

// Takes exactly seven bytes whatever they are, with no search for a name as in takeCommands().
// Empty after the wait, a stop or a lost line; the bytes of an unfinished answer stay in m_in.
std::string ControlBoxPty::awaitAnswer(int master, int wake)
{
    const long long deadline = io::nowMs() + m_options.answerWaitMs;
    while (m_in.size() < NAME_LEN) {
        if (io::nowMs() >= deadline || expired())
            return std::string();
        if (readSome(master, wake, POLL_MS) < 0)
            return std::string();
    }
    const std::string answer = m_in.substr(0, NAME_LEN);
    m_in.erase(0, NAME_LEN);
    return answer;
}

// True hands the line back to the command loop, even when blocks were left unsent; false ends the
// thread. Without a script or a lower limit, 1000 bytes in blocks of 400 go as 400, 400 and 200,
// numbered 0, 1 and 2.
bool ControlBoxPty::sendTransfer(int master, int wake, const ControlBoxSim::Answer& bulk, const std::string& data)
{
    const ControlBoxSim::BulkPlan& plan = bulk.plan;
    const std::size_t limit = plan.limit(data.size());

    std::vector<Block> blocks;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_scripted.empty()) {
            blocks = std::move(m_scripted.front());
            m_scripted.pop_front();
            scripted = true;
        }
    }
    if (!scripted) {
        const std::size_t step = std::max<std::size_t>(m_options.blockBytes, 1);
        std::uint32_t seq = 0;
        for (std::size_t off = 0; off < limit; off += step) {
            Block b;
            b.sequence = seq++;
            b.payload = data.substr(off, std::min(step, limit - off));
            // Measured against the full data, not the limit, so a transfer the plan cuts short has
            // no last block.
            b.last = off + b.payload.size() >= data.size();
            blocks.push_back(std::move(b));
        }
    }

    // The program's faults play on a frame's payload bytes (the block headers are the link's framing).
    const Faults faults = bulk.image && !scripted ? m_box.faults() : Faults();
    StreamFaults stream(faults);
    std::vector<std::string> wire(blocks.size()); // each block's payload as it went out first
    std::size_t sent = 0;
    bool broken = false;
    int resends = 0;
    for (std::size_t i = 0; i < blocks.size();) {
        const Block& b = blocks[i];
        const std::uint32_t length = static_cast<std::uint32_t>(
            b.declaredLength >= 0 ? static_cast<unsigned long long>(b.declaredLength) : b.payload.size());
        // The top bit marks the last block: number 2 becomes 0x80000002.
        const std::uint32_t seq = b.sequence | (b.last ? 0x80000000u : 0u);
        if (!writeAll(master, wake, header(b.sfd, length, seq)))
            return false;
        // Faults play on the first sending only; a block asked for again goes out with the same
        // bytes, taken from wire.
        if (wire[i].empty() && !b.payload.empty()) {
            StreamFaults::Next next = StreamFaults::GO;
            if (!writeFaulted(master, wake, stream, b.payload, wire[i], next))
                return false;
            if (next == StreamFaults::SILENT)
                return true; // the rest never comes, and the box answers nothing more
            if (next == StreamFaults::CUT) {
                m_box.bulkEnded(sent, data.size(), true);
                m_closeRequested = true; // the modem hangs up
                return false;
            }
        } else if (!writeAll(master, wake, wire[i])) {
            return false;
        }
        const std::string answer = awaitAnswer(master, wake);
        if (answer.empty()) {
            if (m_stopSeen)
                return false;
            break; // the library has gone quiet
        }
        if (answer == "BLK_ACK" || answer == "CMD_NAK") {
            record(answer);
            // Just acknowledged payload counts as sent, at its size before the faults.
            if (answer == "BLK_ACK")
                sent += b.payload.size();
            // A script moves on even after CMD_NAK, so it has to hold any repeat itself; otherwise
            // i stays and the same block goes again.
            if (scripted || answer == "BLK_ACK")
                ++i;
            else if (++resends > MAX_RESENDS)
                break;
        } else if (answer == "BRK_IMG") {
            m_box.handle("BRK_IMG"); // recorded; nothing is answered during a transfer
            record(answer);
            if (faults.ignoreStop) {
                sent += b.payload.size();
                ++i; // the frame goes on
                continue;
            }
            broken = true;
            break;
        } else {
            // A command: the library has left the transfer.
            m_in.insert(0, answer);
            break;
        }
        if (plan.gapMs > 0 && !io::pause(plan.gapMs, [this] { return expired(); }))
            return false;
    }
    // Reached after the last block, a quiet library, too many resends, a stop or a command, so
    // sent may be below the full size.
    m_box.bulkEnded(sent, data.size(), broken);
    // A transfer broken by BRK_IMG leaves the line open even under this plan.
    if (plan.kind == ControlBoxSim::BulkPlan::CLOSE_AFTER && !broken) {
        m_closeRequested = true;
        return false;
    }
    return true;
}

} // namespace vexil::sim
