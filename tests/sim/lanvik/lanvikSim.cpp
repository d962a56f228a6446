/*
 * Turns a Capture into the packet steps a simulated unit streams after a grab, and answers the
 * text commands around it. header, columnSamples and dataPackets build the bytes that capture puts
 * in order; defaultStream hands it the capture set for the program, adjusted to the head last
 * chosen in deviceReply. The setters and the raw-line log take mutex() themselves, while
 * deviceReply takes no lock and uses the Locked helpers, so its caller has to hold it.
 */
#include "lanvik/lanvikSim.h"

#include "lanvik/lanvikPattern.h"

#include <algorithm>

namespace vexil::sim {

LanvikSim::LanvikSim() : LanvikSim(Options{64, 120000}) {}

LanvikSim::LanvikSim(const Options& options) : PacketStreamSim(options, "1") {}

// Stops while this class is still whole: once the base destructor runs, virtual calls no longer
// reach the overrides here and the members they use are gone.
LanvikSim::~LanvikSim() { stop(); }

uint16_t LanvikSim::sample(int k, int c, int p, int number) { return lanvikSimSample(k, c, p, number); }

// Each column starts with one zero per CCD, because pixel 0 of every CCD comes before any pixel 1.
// With 2 CCDs the order is p0c0, p0c1, p1c0, p1c1; swapping the two inner loops would send whole
// CCDs one after another.
std::vector<uint16_t> LanvikSim::columnSamples(int columns, int ccds, int ccdRows, int number)
{
    std::vector<uint16_t> v;
    v.reserve(static_cast<std::size_t>(columns) * ccds * ccdRows);
    for (int k = 0; k < columns; ++k)
        for (int p = 0; p < ccdRows; ++p)
            for (int c = 0; c < ccds; ++c)
                v.push_back(sample(k, c, p, number));
    return v;
}

std::string LanvikSim::dataPackets(const std::vector<uint16_t>& samples, int maxPacket)
{
    // Three bytes of a packet go to the header and the rest holds whole samples, so none is split:
    // 1999 gives 998 samples, or 1996 bytes of payload. The floor of 2 keeps the loop step above
    // zero for tiny limits.
    const std::size_t perPacket = static_cast<std::size_t>(std::max(2, (maxPacket - 3) / 2));
    std::string out;
    out.reserve(samples.size() * 2 + samples.size() / perPacket * 3 + 3);
    for (std::size_t i = 0; i < samples.size(); i += perPacket) {
        const std::size_t n = std::min(perPacket, samples.size() - i);
        std::string payload(n * 2, '\0');
        for (std::size_t j = 0; j < n; ++j) {
            payload[2 * j] = static_cast<char>(samples[i + j] & 0xFF);
            payload[2 * j + 1] = static_cast<char>(samples[i + j] >> 8);
        }
        out += record(0, payload);
    }
    return out;
}

std::string LanvikSim::header(const Capture& c)
{
    std::string h = record(4, byte(c.program));
    h += record(5, byte(c.binning));
    h += record(8, byte(c.ccds));
    if (c.cephProgram >= 0)
        h += record(6, byte(c.cephProgram));
    if (c.formula >= 0)
        h += record(20, byte(c.formula));
    if (c.layer >= 0)
        h += record(21, byte(c.layer));
    h += record(22, byte(c.flags));
    h += record(11, byte(c.kV));
    h += record(12, byte(c.mA));
    h += record(13, be16(static_cast<unsigned>(c.timeTenths)));
    if (c.fpga >= 0)
        h += record(23, byte(c.fpga));
    if (!c.serial.empty())
        h += record(14, c.serial);
    return h;
}

std::vector<LanvikSim::Step> LanvikSim::capture(const Capture& c)
{
    std::vector<Step> steps;
    steps.push_back(Step::send(header(c)));
    if (c.gateBeforeReady)
        steps.push_back(Step::gate());
    steps.push_back(Step::send(record(1, be16(3))));
    if (c.gateAfterReady)
        steps.push_back(Step::gate());
    if (c.exposureDelayMs > 0)
        steps.push_back(Step::pauseMs(c.exposureDelayMs));
    if (!c.error.empty()) {
        const int before = std::clamp(c.errorAfter, 0, c.columns);
        if (before > 0)
            steps.push_back(Step::send(dataPackets(columnSamples(before, c.ccds, c.ccdRows, c.number), c.maxPacket)));
        // The error text carries a closing NUL inside the payload, and the stream ends here
        // without the type 3 packet that closes a full image.
        steps.push_back(Step::send(record(2, c.error + std::string(1, '\0'))));
        return steps;
    }
    steps.push_back(Step::send(dataPackets(columnSamples(c.columns, c.ccds, c.ccdRows, c.number), c.maxPacket)));
    steps.push_back(Step::send(record(3, "")));
    return steps;
}

void LanvikSim::setProgramCapture(const Capture& c)
{
    std::lock_guard<std::mutex> l(mutex());
    m_program = true;
    m_capture = c;
}

void LanvikSim::setVersion(const std::string& version)
{
    std::lock_guard<std::mutex> l(mutex());
    m_version = version;
}

void LanvikSim::setHeads(Heads heads)
{
    std::lock_guard<std::mutex> l(mutex());
    m_heads = heads;
}

std::vector<std::string> LanvikSim::rawReceived() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_raw;
}

// A bare stop is taken when the buffer holds exactly "stop", or at least six bytes that do not
// start with "stop\r\n". Five bytes such as "stop\r" are left until more arrive, and "stopstop" is
// answered twice.
bool LanvikSim::beforeLine(int fd, std::string& buf)
{
    // The box link's own stop comes without a line end.
    while (buf.compare(0, 4, "stop") == 0 && buf.compare(0, 6, "stop\r\n") != 0 &&
           (buf.size() >= 6 || buf.size() == 4)) {
        addReceived("stop");
        buf.erase(0, 4);
        if (!answerStop(fd))
            return false;
    }
    const std::size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
        std::lock_guard<std::mutex> l(mutex());
        m_raw.push_back(buf.substr(0, nl + 1));
    }
    return true;
}

bool LanvikSim::onLine(int fd, std::string& buf, const std::string& key, const std::string& line)
{
    if (key == "grap")
        return grab(fd, buf, line, "grap " + deviceName() + std::string(1, '\0'));
    if (key == "stop") {
        // Outside a stream: the unit has nothing to stop.
        return answerStop(fd);
    }
    return TextProtocolSim::onLine(fd, buf, key, line);
}

TextProtocolSim::Reply LanvikSim::deviceReply(const std::string& key, const std::string& line)
{
    if (key == "vers")
        return Reply::text(m_version + "\r\n");
    if (key == "lnvk") {
        const std::string& name = deviceNameLocked();
        const std::string unit = name.substr(0, name.find('/'));
        if (line != "lnvk " + unit)
            addErrorLocked("select of another unit: " + line);
        return Reply::text("Lanvik ok\r\n");
    }
    if (key == "head") {
        if (line != "head 1" && line != "head 2")
            addErrorLocked("unexpected head: " + line);
        // A refused ceph selection returns before m_head changes, so the head chosen earlier still
        // decides the next grab.
        if (line == "head 2" && m_heads == PAN_ONLY)
            return Reply::text("Ceph Arm missing\r\n");
        m_head = line == "head 2" ? 2 : 1;
        return Reply::text("head ok\r\n");
    }
    if (key == "setp" || key == "inip")
        return Reply::text("");
    return boxReply(key, line);
}

std::vector<PacketStreamSim::Step> LanvikSim::defaultStream() const
{
    // Called for the grab just counted.
    const int number = grabs() - 1;
    Capture c;
    {
        std::lock_guard<std::mutex> l(mutex());
        if (m_program) {
            // Works on a copy, so doubling the CCDs does not build up from grab to grab: 4 become
            // 8 each time on the ceph head. Without a program the defaults are played, whichever
            // head is selected.
            c = m_capture;
            c.number = number;
            if (m_head == 2) {
                // The ceph head: twice the CCDs, the image flagged cephalometric, a ceph program.
                c.ccds *= 2;
                c.flags |= 0x01;
                if (c.cephProgram < 0)
                    c.cephProgram = 2;
            } else {
                // A negative value makes header leave out the type 6 packet, even if the
                // configured capture names a ceph program.
                c.cephProgram = -1;
            }
        }
    }
    return capture(c);
}

std::size_t LanvikSim::stopBytes(const std::string& buf) const { return buf.compare(0, 6, "stop\r\n") == 0 ? 6 : 4; }

} // namespace vexil::sim
