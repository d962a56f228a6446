/*
 * Plays a scripted list of steps to a connected client while listening on the same socket for a
 * stop request. grab() picks the script and hands it to stream(), which calls takeInput() on each
 * round of waiting or sending, so that a stop can end the stream in the middle of a step. A true
 * result leaves the connection open for further commands; false ends it. The scripts, gates,
 * device name and counters are shared under mutex(), which is released before this code sends or
 * waits.
 */
#include "common/packetStreamSim.h"

#include "common/simIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

namespace vexil::sim {

namespace {
constexpr std::size_t CHUNK = 65536;
constexpr const char* STOPPED = "\r\nSTOPPED BY REQUEST";
} // namespace

PacketStreamSim::PacketStreamSim(const Options& options, const std::string& deviceName)
    : TextProtocolSim(options), m_deviceName(deviceName)
{
}

void PacketStreamSim::pushStream(const std::vector<Step>& steps)
{
    std::lock_guard<std::mutex> l(mutex());
    m_streams.push_back(steps);
}

void PacketStreamSim::openGate()
{
    std::lock_guard<std::mutex> l(mutex());
    // A count and not a flag: a gate opened before the stream reaches it is kept, and each GATE
    // step uses up one. Two calls let two gates pass, in this grab or a later one.
    ++m_gates;
}

void PacketStreamSim::setDeviceName(const std::string& name)
{
    std::lock_guard<std::mutex> l(mutex());
    m_deviceName = name;
}

std::string PacketStreamSim::deviceName() const
{
    // The copy is made under the lock, so the caller's string stays valid when setDeviceName()
    // runs afterwards.
    std::lock_guard<std::mutex> l(mutex());
    return m_deviceName;
}

int PacketStreamSim::grabs() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_grabs;
}

int PacketStreamSim::stops() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_stops;
}

bool PacketStreamSim::answerStop(int fd)
{
    // An ignored stop is neither counted nor answered, yet reports true so that the connection
    // lives on.
    if (faults().ignoreStop)
        return true;
    {
        std::lock_guard<std::mutex> l(mutex());
        ++m_stops;
    }
    return sendAll(fd, STOPPED, std::char_traits<char>::length(STOPPED));
}

TextProtocolSim::Reply PacketStreamSim::boxReply(const std::string& key, const std::string& line)
{
    if (key == "exit") {
        Reply r = Reply::text("bye\r\n", false);
        r.close = true;
        return r;
    }
    if (key == "boot")
        return Reply::closeNow();
    // The caller already holds mutex(), which is not recursive, so nothing here may lock it again.
    addErrorLocked("unexpected command: " + line);
    return Reply::text("Syntax Error\r\n");
}

// Takes the four letters only, so a line end sent after them stays in buf. An override must return
// at least 1: under ignoreStop takeInput() loops on and would meet the same "stop" for ever.
std::size_t PacketStreamSim::stopBytes(const std::string&) const { return 4; }

bool PacketStreamSim::grab(int fd, std::string& buf, const std::string& line, const std::string& expectedLine)
{
    std::vector<Step> steps;
    {
        // The lock covers only the bookkeeping. stream() and answerStop() lock mutex() themselves
        // and would deadlock if it were still held.
        std::lock_guard<std::mutex> l(mutex());
        ++m_grabs;
        if (line != expectedLine)
            addErrorLocked("grab of another device: " + line);
        if (!m_streams.empty()) {
            steps = m_streams.front();
            m_streams.pop_front();
        }
    }
    // A script pushed with no steps is used up and also ends here, played as the default stream.
    if (steps.empty())
        steps = defaultStream();
    return stream(fd, buf, steps);
}

bool PacketStreamSim::takeInput(int fd, std::string& buf, bool& stopped)
{
    // After the peer closed, bytes still in buf are looked at first, so a stop sent just before
    // the close counts.
    if (io::receiveSome(fd, buf, 0) < 0 && buf.empty())
        return false;
    for (;;) {
        // Tested before looking for a line end, because a stop may come without one, and again
        // after each whole line: "abc\r\nstop" records "abc", then finds the stop. A partial "sto"
        // waits in buf for the next call.
        if (buf.compare(0, 4, "stop") == 0) {
            addReceived("stop");
            buf.erase(0, stopBytes(buf));
            stopped = !faults().ignoreStop;
            if (stopped)
                return true;
            continue;
        }
        const std::size_t nl = buf.find('\n');
        if (nl == std::string::npos)
            return true;
        std::string line = buf.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        buf.erase(0, nl + 1);
        addReceived(line);
    }
}

bool PacketStreamSim::stream(int fd, std::string& buf, const std::vector<Step>& steps)
{
    bool stopped = false;
    // One object for the whole script, so the fault offsets count across steps and start at 0 with
    // each grab.
    StreamFaults faulty(faults());
    std::string out;
    for (const Step& s : steps) {
        if (s.kind == Step::CLOSE)
            return false;
        if (s.kind == Step::PAUSE || s.kind == Step::GATE) {
            const long long end = io::nowMs() + s.ms;
            for (;;) {
                // Input comes before the end tests, so a stop that is already waiting wins over a
                // pause that has run out or a gate that is open.
                if (ending() || !takeInput(fd, buf, stopped))
                    return false;
                if (stopped)
                    return answerStop(fd);
                if (s.kind == Step::PAUSE && io::nowMs() >= end)
                    break;
                if (s.kind == Step::GATE) {
                    std::lock_guard<std::mutex> l(mutex());
                    if (m_gates > 0) {
                        --m_gates;
                        break;
                    }
                }
                pause(2);
            }
            continue;
        }
        // Each piece of the step passes the faults once; its bytes go out as the socket takes them,
        // the device's input read in between.
        std::size_t off = 0;
        std::size_t sent = 0;
        StreamFaults::Next next = StreamFaults::GO;
        while (off < s.bytes.size() || sent < out.size()) {
            if (ending() || !takeInput(fd, buf, stopped))
                return false;
            if (stopped)
                return answerStop(fd);
            if (sent == out.size()) {
                // The last piece is fully out by now, so the bytes ahead of a silence or a cut
                // still reach the socket.
                if (next != StreamFaults::GO)
                    break;
                const int ms = faulty.pauseDue();
                if (ms > 0) {
                    const long long end = io::nowMs() + ms;
                    while (io::nowMs() < end) {
                        if (ending() || !takeInput(fd, buf, stopped))
                            return false;
                        if (stopped)
                            return answerStop(fd);
                        pause(2);
                    }
                }
                // Without faults a step of 100000 bytes goes out as pieces of 65536 and 34464.
                // pauseDue() has to run first, as pieceLimit() measures from the pause it records.
                const std::size_t want = faulty.pieceLimit(std::min(CHUNK, s.bytes.size() - off));
                off += faulty.take(s.bytes.data() + off, want, out, next);
                sent = 0;
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, POLL_MS) <= 0)
                continue;
            // MSG_DONTWAIT keeps a client that reads slowly from blocking the loop, which must get
            // back to takeInput() to see a stop. A partial write only moves sent on.
            const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (w <= 0)
                return false;
            sent += static_cast<std::size_t>(w);
        }
        if (next == StreamFaults::SILENT) {
            holdSilent(fd, [this] { return ending(); });
            return false;
        }
        if (next == StreamFaults::CUT)
            return false;
        // Emptied because sent restarts at 0 with the next step; bytes left here would be sent
        // twice.
        out.clear();
    }
    return true;
}

int runByHand(PacketStreamSim& sim, const ProgramArgs& args, const std::string& what, const std::string& configFile)
{
    const std::string name = sim.deviceName();
    const bool login = !args.words().empty();
    std::string device = name;
    if (login) {
        sim.setPassword(args.words().front());
        device += "/" + args.words().front();
        sim.setDeviceName(device);
    }
    if (!tryStart([&] { sim.start(); }))
        return EXIT_PORT_HELD;
    printNote("Simulated " + what + " on 127.0.0.1:" + std::to_string(sim.port()) + ".");
    printConfigLine(configFile, "localhost=127.0.0.1:" + std::to_string(sim.port()) + "/" + device);
    printNote("Press Enter to stop.");
    runUntilDone([&] { return sim.running(); });
    sim.stop();
    std::cout << "Served " << sim.connections() << " connection(s), " << sim.grabs() << " grab(s)." << std::endl;
    const std::string errors = sim.errors();
    if (!errors.empty())
        std::cout << "Unexpected:\n" << errors;
    return errors.empty() ? 0 : 1;
}

} // namespace vexil::sim
