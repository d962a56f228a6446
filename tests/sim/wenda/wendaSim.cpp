#include "wenda/wendaSim.h"

#include "common/simIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vexil::sim {

namespace {

constexpr std::size_t CHUNK = 65536;
constexpr const char* STOPPED = "\r\nSTOPPED BY REQUEST";

const int kModeSize[6][2] = {{572, 416}, {924, 528}, {976, 700}, {1144, 832}, {1848, 1056}, {1952, 1400}};

} // namespace

WendaSim::WendaSim() : WendaSim(Options{64, 120000}) {}

WendaSim::WendaSim(const Options& options) : TextProtocolSim(options) {}

WendaSim::~WendaSim() { stop(); }

uint16_t WendaSim::pixel(int x, int y, int frame)
{
    if (frame == 0)
        return static_cast<uint16_t>(1000 + (x * 7 + y * 13) % 3000);
    return static_cast<uint16_t>(100 + (x + 2 * y + 5 * frame) % 16);
}

int WendaSim::modeWidth(int mode) { return mode >= 0 && mode < 6 ? kModeSize[mode][0] : 0; }
int WendaSim::modeHeight(int mode) { return mode >= 0 && mode < 6 ? kModeSize[mode][1] : 0; }

std::string WendaSim::packFrames(int w, int h, int frames)
{
    std::vector<uint16_t> px;
    px.reserve(static_cast<std::size_t>(w) * h * frames);
    for (int f = 0; f < frames; ++f)
        for (int x = w - 1; x >= 0; --x)
            for (int y = h - 1; y >= 0; --y)
                px.push_back(pixel(x, y, f));
    std::string out;
    out.reserve(px.size() / 2 * 3 + 3);
    for (std::size_t i = 0; i + 1 < px.size(); i += 2) {
        const unsigned p0 = px[i];
        const unsigned p1 = px[i + 1];
        out += static_cast<char>(p0 & 0xFF);
        out += static_cast<char>((p0 >> 8) | ((p1 & 0x0F) << 4));
        out += static_cast<char>(p1 >> 4);
    }
    return out;
}

std::string WendaSim::imagePackets(const std::string& data, int payloadBytes)
{
    std::string out;
    for (std::size_t off = 0; off < data.size(); off += static_cast<std::size_t>(payloadBytes))
        out += record(3, data.substr(off, static_cast<std::size_t>(payloadBytes)));
    return out;
}

std::vector<WendaSim::Step> WendaSim::capture(const Capture& c)
{
    std::vector<Step> steps;
    std::string head = record(0, std::string(1, static_cast<char>(c.mode)));
    head += record(1, std::string{static_cast<char>((c.serial >> 16) & 0xFF), static_cast<char>((c.serial >> 8) & 0xFF),
                                  static_cast<char>(c.serial & 0xFF)});
    head += record(2, be16(2));
    head += record(7, std::string(1, static_cast<char>(c.kV)));
    head += record(8, std::string(1, static_cast<char>(c.mA)));
    head += record(9, be16(static_cast<unsigned>(c.timeMs)));
    steps.push_back(Step::send(head));
    if (c.gateAfterIdle)
        steps.push_back(Step::gate());
    steps.push_back(Step::send(record(2, be16(3))));
    if (c.gateAfterReady)
        steps.push_back(Step::gate());
    const int w = modeWidth(c.mode) > 0 ? modeWidth(c.mode) : 572;
    const int h = modeHeight(c.mode) > 0 ? modeHeight(c.mode) : 416;
    steps.push_back(Step::send(imagePackets(packFrames(w, h, c.frames), c.burstBytes)));
    steps.push_back(Step::send(record(6, "")));
    return steps;
}

void WendaSim::pushStream(const std::vector<Step>& steps)
{
    std::lock_guard<std::mutex> l(mutex());
    m_streams.push_back(steps);
}

void WendaSim::openGate()
{
    std::lock_guard<std::mutex> l(mutex());
    ++m_gates;
}

void WendaSim::setDeviceName(const std::string& name)
{
    std::lock_guard<std::mutex> l(mutex());
    m_deviceName = name;
}

int WendaSim::grabs() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_grabs;
}

int WendaSim::stops() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_stops;
}

void WendaSim::onConnect() { m_swallowEmpty = false; }

bool WendaSim::answerStop(int fd)
{
    addReceived("stop");
    {
        std::lock_guard<std::mutex> l(mutex());
        ++m_stops;
    }
    return sendAll(fd, STOPPED, std::char_traits<char>::length(STOPPED));
}

bool WendaSim::beforeLine(int fd, std::string& buf)
{
    // "stop" comes without a line end; outside a stream it is answered all the same.
    while (buf.compare(0, 4, "stop") == 0) {
        buf.erase(0, 4);
        if (!answerStop(fd))
            return false;
    }
    return true;
}

bool WendaSim::onLine(int fd, std::string& buf, const std::string& key, const std::string& line)
{
    bool swallow = false;
    {
        std::lock_guard<std::mutex> l(mutex());
        swallow = key.empty() && m_swallowEmpty;
        m_swallowEmpty = false;
    }
    if (swallow)
        return true;
    if (key == "grab") {
        std::vector<Step> steps;
        {
            std::lock_guard<std::mutex> l(mutex());
            ++m_grabs;
            if (line != "grab " + m_deviceName)
                addErrorLocked("grab of another device: " + line);
            if (!m_streams.empty()) {
                steps = m_streams.front();
                m_streams.pop_front();
            }
        }
        if (steps.empty())
            steps = capture(Capture());
        return stream(fd, buf, steps);
    }
    const bool ok = TextProtocolSim::onLine(fd, buf, key, line);
    if (key == "swnd" || key == "wenda") {
        // Both come with an empty line that gets no answer of its own.
        std::lock_guard<std::mutex> l(mutex());
        m_swallowEmpty = true;
    }
    return ok;
}

WendaSim::Reply WendaSim::deviceReply(const std::string& key, const std::string& line)
{
    if (key == "vers")
        return Reply::text("2.1.0.5\r\n");
    if (key == "swnd")
        return Reply::text(line == "swnd " + m_deviceName ? "sensor selected\r\n" : "unknown wenda\r\n");
    if (key == "wenda")
        return Reply::text("status:3 sensor busy:n\r\n");
    if (key == "sthr" || key == "sexp" || key == "saem" || key == "calb" || key == "binn" || key == "sprh" ||
        key == "init" || key == "seti" || key == "expf")
        return Reply::text("");
    if (key == "geti")
        return Reply::text("version:2 kV:60 mA:8 exptime:100 mode:1 leds:5\r\n");
    if (key == "expc")
        return Reply::text("left:0\r\n");
    if (key == "exit") {
        Reply r = Reply::text("bye\r\n", false);
        r.close = true;
        return r;
    }
    if (key == "boot")
        return Reply::closeNow();
    addErrorLocked("unexpected command: " + line);
    return Reply::text("Syntax Error\r\n");
}

bool WendaSim::takeInput(int fd, std::string& buf, bool& stopped)
{
    if (io::receiveSome(fd, buf, 0) < 0 && buf.empty())
        return false;
    for (;;) {
        if (buf.compare(0, 4, "stop") == 0) {
            buf.erase(0, 4);
            stopped = true;
            return true;
        }
        const std::size_t nl = buf.find('\n');
        if (nl == std::string::npos)
            return true;
        std::string line = buf.substr(0, nl);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        buf.erase(0, nl + 1);
        // Commands sent while streaming are never answered: the device reads only packets then.
        addReceived(line);
    }
}

bool WendaSim::stream(int fd, std::string& buf, const std::vector<Step>& steps)
{
    bool stopped = false;
    for (const Step& s : steps) {
        if (s.kind == Step::CLOSE)
            return false;
        if (s.kind == Step::PAUSE || s.kind == Step::GATE) {
            const long long end = io::nowMs() + s.ms;
            for (;;) {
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
        std::size_t off = 0;
        while (off < s.bytes.size()) {
            if (ending() || !takeInput(fd, buf, stopped))
                return false;
            if (stopped)
                return answerStop(fd);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, POLL_MS) <= 0)
                continue;
            const std::size_t n = std::min(CHUNK, s.bytes.size() - off);
            const ssize_t w = ::send(fd, s.bytes.data() + off, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (w <= 0)
                return false;
            off += static_cast<std::size_t>(w);
        }
    }
    return true;
}

} // namespace vexil::sim
