/*
 * Turns the bytes of a socket into commands for a ControlBoxSim and writes its answers back. The
 * loop begun by start() hands each descriptor to serve(), which greets, then alternates nextLine()
 * and respond() until one of them ends the connection; respond() passes bulk answers on to
 * sendBulk(). One receive buffer lives as long as the connection and is shared by these steps, so
 * a command that arrives during a transfer waits in it. The waits watch expired() and m_drop, so a
 * stop or a dropLink() can end them.
 */
#include "controlbox/controlBoxTcp.h"

#include "common/simIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vexil::sim {

namespace {
constexpr int POLL_MS = 20;
constexpr std::size_t LINE_MAX = 4096;
} // namespace

ControlBoxTcp::ControlBoxTcp(ControlBoxSim& box) : ControlBoxTcp(box, Options()) {}

ControlBoxTcp::ControlBoxTcp(ControlBoxSim& box, const Options& options) : m_box(box), m_options(options) {}

ControlBoxTcp::~ControlBoxTcp() { stop(); }

void ControlBoxTcp::start()
{
    m_loop.start({m_options.lifetimeMs, m_options.maxConnections, m_options.port}, [this](int fd) {
        // A dropLink() aimed at an earlier connection must not end this one.
        m_drop = false;
        serve(fd);
    });
}

void ControlBoxTcp::stop()
{
    m_loop.stop();
}

void ControlBoxTcp::setGreeting(Greeting g, const std::string& raw)
{
    m_greetings.set(g, raw);
}

void ControlBoxTcp::pushGreeting(Greeting g, const std::string& raw)
{
    m_greetings.push(g, raw);
}

bool ControlBoxTcp::expired() const { return m_loop.expired(); }

bool ControlBoxTcp::pause(int ms) const
{
    return io::pause(ms, [this] { return expired() || m_drop; });
}

bool ControlBoxTcp::sendAll(int fd, const std::string& bytes)
{
    return io::sendAll(fd, bytes.data(), bytes.size(), [this] { return expired() || m_drop; }, POLL_MS);
}

bool ControlBoxTcp::greet(int fd)
{
    const auto [g, raw] = m_greetings.next();
    switch (g) {
    case Greeting::LINE: return sendAll(fd, "CON-NCT\r\n");
    case Greeting::XMLRPC: return sendAll(fd, "VHC>");
    case Greeting::NONE: return true;
    case Greeting::RAW: return sendAll(fd, raw);
    case Greeting::RESET: {
        // Linger on with a time of zero makes the later close send a reset instead of an orderly
        // FIN.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return false;
    }
    case Greeting::CLOSE: return false;
    }
    return true;
}

void ControlBoxTcp::serve(int fd)
{
    // Returning before greet() leaves a queued one-shot greeting for a later connection.
    if (m_box.faults().silentHandshake || silenced()) {
        holdSilent(fd, [this] { return expired() || m_drop; });
        return;
    }
    if (!greet(fd))
        return;
    std::string buf;
    std::string line;
    while (nextLine(fd, buf, line)) {
        if (respond(fd, buf, m_box.handle(line)) != Outcome::GO_ON)
            return;
    }
}

bool ControlBoxTcp::nextLine(int fd, std::string& buf, std::string& line)
{
    for (;;) {
        if (expired() || m_drop)
            return false;
        const std::size_t cr = buf.find('\r');
        if (cr != std::string::npos) {
            line = buf.substr(0, cr);
            buf.erase(0, cr + 1);
            // After CR LF the LF stays at the head of the next line: "GET_STS\r\nSET_RDY\r" yields
            // "GET_STS", then "\nSET_RDY", which becomes "SET_RDY".
            line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
            return true;
        }
        // Reached only without a CR in the buffer: 4096 pending bytes still wait for more, 4097
        // end the connection.
        if (buf.size() > LINE_MAX) {
            m_box.addError("line too long");
            return false;
        }
        if (io::receiveSome(fd, buf, POLL_MS) < 0)
            return false;
    }
}

ControlBoxTcp::Outcome ControlBoxTcp::respond(int fd, std::string& buf, const ControlBoxSim::Answer& a)
{
    if (a.close)
        return Outcome::CLOSE;
    // handle() has run by now, so the box has had the command though no reply goes out.
    if (silenced()) {
        holdSilent(fd, [this] { return expired() || m_drop; });
        return Outcome::CLOSE;
    }
    if (a.silent || (a.name == "BRK-IMG" && m_box.faults().ignoreStop))
        return Outcome::GO_ON;
    if (a.delayMs > 0 && !pause(a.delayMs))
        return Outcome::STOP;
    if (!a.stray.empty()) {
        if (!sendAll(fd, a.stray))
            return Outcome::CLOSE;
        if (a.strayGapMs > 0 && !pause(a.strayGapMs))
            return Outcome::STOP;
    }
    if (!sendAll(fd, a.line()))
        return Outcome::CLOSE;
    if (a.bulk)
        return sendBulk(fd, buf, a);
    if (!a.data.empty() && !sendAll(fd, a.data))
        return Outcome::CLOSE;
    return Outcome::GO_ON;
}

bool ControlBoxTcp::takeBulkLines(std::string& buf)
{
    for (;;) {
        const std::size_t cr = buf.find('\r');
        if (cr == std::string::npos)
            return false;
        std::string line = buf.substr(0, cr);
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
        const std::string name = ControlBoxSim::commandName(line);
        // The name is checked before the erase: of "ACK_BLK\rGET_STS\r" the first line is taken
        // and "GET_STS\r" stays for nextLine().
        if (name != "ACK_BLK" && name != "ACK_END" && name != "BRK_IMG")
            return false; // left for the command loop
        buf.erase(0, cr + 1);
        m_box.handle(line); // recorded; nothing is answered during the data
        if (name == "BRK_IMG")
            return true;
    }
}

ControlBoxTcp::Outcome ControlBoxTcp::sendBulk(int fd, std::string& buf, const ControlBoxSim::Answer& a)
{
    const ControlBoxSim::BulkPlan& plan = a.plan;
    const std::size_t limit = plan.limit(a.data.size());
    // At least 1, as a chunk of zero bytes would never advance the loop.
    const std::size_t chunk = std::max<std::size_t>(plan.chunkBytes, 1);
    const Faults faults = m_box.faults();
    // Faults play on image frames only; other bulk data gets a default Faults.
    StreamFaults f(a.image ? faults : Faults());
    std::size_t sent = 0;
    bool broken = false;
    while (sent < limit) {
        if (io::receiveSome(fd, buf, 0) < 0)
            break;
        // takeBulkLines() stands first in the condition so that the lines are consumed even when
        // the stop is ignored.
        if (takeBulkLines(buf) && !f.ignoreStop()) {
            broken = true;
            break;
        }
        const std::size_t n = std::min(chunk, limit - sent);
        StreamFaults::Next next = StreamFaults::GO;
        if (!sendStream(fd, f, a.data.data() + sent, n, [this] { return expired() || m_drop; }, next)) {
            if (next == StreamFaults::SILENT)
                holdSilent(fd, [this] { return expired() || m_drop; });
            // sent counts whole chunks; the one that failed is not included.
            m_box.bulkEnded(sent, a.data.size(), true);
            return Outcome::CLOSE;
        }
        sent += n;
        if (plan.gapMs > 0 && sent < limit && !pause(plan.gapMs))
            return Outcome::STOP;
    }
    m_box.bulkEnded(sent, a.data.size(), broken);
    // After a break the link stays open for further commands, even under CLOSE_AFTER.
    if (plan.kind == ControlBoxSim::BulkPlan::CLOSE_AFTER && !broken)
        return Outcome::CLOSE;
    return Outcome::GO_ON;
}

} // namespace vexil::sim
