#include "lanvik/lanvikSim.h"

#include <algorithm>

namespace vexil::sim {

LanvikSim::LanvikSim() : LanvikSim(Options{64, 120000}) {}

LanvikSim::LanvikSim(const Options& options) : PacketStreamSim(options, "1") {}

LanvikSim::~LanvikSim() { stop(); }

uint16_t LanvikSim::sample(int k, int c, int p)
{
    if (p == 0)
        return 0;
    return static_cast<uint16_t>(1 + (k * 7 + c * 31 + p * 13) % 255);
}

std::vector<uint16_t> LanvikSim::columnSamples(int columns, int ccds, int ccdRows)
{
    std::vector<uint16_t> v;
    v.reserve(static_cast<std::size_t>(columns) * ccds * ccdRows);
    for (int k = 0; k < columns; ++k)
        for (int p = 0; p < ccdRows; ++p)
            for (int c = 0; c < ccds; ++c)
                v.push_back(sample(k, c, p));
    return v;
}

std::string LanvikSim::dataPackets(const std::vector<uint16_t>& samples, int maxPacket)
{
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
    steps.push_back(Step::send(dataPackets(columnSamples(c.columns, c.ccds, c.ccdRows), c.maxPacket)));
    steps.push_back(Step::send(record(3, "")));
    return steps;
}

std::vector<std::string> LanvikSim::rawReceived() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_raw;
}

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
        return Reply::text("1.6.0.0\r\n");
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
        return Reply::text("head ok\r\n");
    }
    if (key == "setp" || key == "inip")
        return Reply::text("");
    return boxReply(key, line);
}

std::vector<PacketStreamSim::Step> LanvikSim::defaultStream() const { return capture(Capture()); }

std::size_t LanvikSim::stopBytes(const std::string& buf) const { return buf.compare(0, 6, "stop\r\n") == 0 ? 6 : 4; }

} // namespace vexil::sim
