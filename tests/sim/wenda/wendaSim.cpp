/*
 * Builds a capture as a list of steps and answers the box's text commands. capture() depends only
 * on its argument: pattern pixels are packed to 12 bits, cut into type 3 records, and placed
 * between the status packets and a closing type 6 packet. onLine() separates "grab" from the other
 * lines, and defaultStream() picks what a grab without a pushed stream plays. The setters write
 * under mutex(), and defaultStream() copies the program's capture under the same lock.
 */
#include "wenda/wendaSim.h"

#include "wenda/wendaPattern.h"

#include <algorithm>
#include <string>

namespace vexil::sim {

namespace {

const int kModeSize[6][2] = {{572, 416}, {924, 528}, {976, 700}, {1144, 832}, {1848, 1056}, {1952, 1400}};

} // namespace

WendaSim::WendaSim() : WendaSim(Options{64, 120000}) {}

WendaSim::WendaSim(const Options& options) : PacketStreamSim(options, "SENSOR1") {}

// stop() has to run here, while this class's members and overrides still exist; in the base
// destructor they would already be gone.
WendaSim::~WendaSim() { stop(); }

uint16_t WendaSim::pixel(int x, int y, int frame, int number) { return wendaSimPixel(x, y, frame, number); }

// An unknown mode gives 0, which capture() replaces with the size of mode 0.
int WendaSim::modeWidth(int mode) { return mode >= 0 && mode < 6 ? kModeSize[mode][0] : 0; }
int WendaSim::modeHeight(int mode) { return mode >= 0 && mode < 6 ? kModeSize[mode][1] : 0; }

// Two pixels become three bytes, low bits first: 0xABC and 0x123 give BC 3A 12. Values must fit in
// 12 bits, or the first pixel's high bits would run into the second's. A last pixel without a
// partner is dropped; the widths in kModeSize are all even, so whole frames lose none.
std::string WendaSim::packFrames(int w, int h, int frames, int number)
{
    std::vector<uint16_t> px;
    px.reserve(static_cast<std::size_t>(w) * h * frames);
    for (int f = 0; f < frames; ++f)
        for (int x = w - 1; x >= 0; --x)
            for (int y = h - 1; y >= 0; --y)
                px.push_back(pixel(x, y, f, number));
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

// payloadBytes must be above 0, since it is the loop's step. Mode 0 with two frames packs to
// 713856 bytes: at 64000 that is eleven full packets and one of 9856.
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
    // High byte first: 12345 (0x3039) is sent as 00 30 39. The brace form builds the string from
    // single characters, so zero bytes are kept.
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
    if (c.exposureDelayMs > 0)
        steps.push_back(Step::pauseMs(c.exposureDelayMs));
    // The busy error replaces both the image and the closing type 6 packet, but comes after the
    // gates and the pause.
    if (c.sensorBusy) {
        steps.push_back(Step::send(record(4, "SENSOR BUSY")));
        return steps;
    }
    const int w = modeWidth(c.mode) > 0 ? modeWidth(c.mode) : 572;
    const int h = modeHeight(c.mode) > 0 ? modeHeight(c.mode) : 416;
    std::string image = imagePackets(packFrames(w, h, c.frames, c.number), c.burstBytes);
    if (c.modeInsideImage) {
        // A record is three bytes longer than its payload, so a 64000-byte burst puts the mode
        // packet at offset 64003. For an image shorter than one burst, min() puts it at the end.
        const std::size_t first = std::min(image.size(), static_cast<std::size_t>(c.burstBytes) + 3);
        image.insert(first, record(0, std::string(1, static_cast<char>((c.mode + 1) % 6))));
    }
    steps.push_back(Step::send(image));
    steps.push_back(Step::send(record(6, "")));
    return steps;
}

// c.number has no effect here: defaultStream() overwrites it with the grab's number.
void WendaSim::setProgramCapture(const Capture& c)
{
    std::lock_guard<std::mutex> l(mutex());
    m_program = true;
    m_capture = c;
}

void WendaSim::setVersion(const std::string& version)
{
    std::lock_guard<std::mutex> l(mutex());
    m_version = version;
}

void WendaSim::onConnect() { m_swallowEmpty = false; }

// A partial "sto" does not compare equal and stays in buf for more bytes. Only four bytes are
// removed each time, so "stopstop" is answered twice and text behind it is left for the line
// handling.
bool WendaSim::beforeLine(int fd, std::string& buf)
{
    // "stop" comes without a line end; outside a stream it is answered all the same.
    while (buf.compare(0, 4, "stop") == 0) {
        addReceived("stop");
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
        // The flag is cleared by whatever line comes next, so only an empty line directly after
        // "swnd" or "wenda" is dropped; a second empty line is handled as usual.
        swallow = key.empty() && m_swallowEmpty;
        m_swallowEmpty = false;
    }
    if (swallow)
        return true;
    if (key == "grab")
        return grab(fd, buf, line, "grab " + deviceName());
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
        return Reply::text(m_version + "\r\n");
    // The whole line is compared, so a wrong name or trailing text is refused; onLine() expects
    // the empty line after it in either case.
    if (key == "swnd")
        return Reply::text(line == "swnd " + deviceNameLocked() ? "sensor selected\r\n" : "unknown wenda\r\n");
    if (key == "wenda")
        return Reply::text("status:3 sensor busy:n\r\n");
    if (key == "sthr" || key == "sexp" || key == "saem" || key == "calb" || key == "binn" || key == "sprh" ||
        key == "init" || key == "seti" || key == "expf")
        return Reply::text("");
    if (key == "geti")
        return Reply::text("version:2 kV:" + std::to_string(m_capture.kV) + " mA:" + std::to_string(m_capture.mA) +
                           " exptime:" + std::to_string(m_capture.timeMs) + " mode:1 leds:5\r\n");
    if (key == "expc")
        return Reply::text("left:0\r\n");
    return boxReply(key, line);
}

std::vector<PacketStreamSim::Step> WendaSim::defaultStream() const
{
    // Called for the grab just counted.
    const int number = grabs() - 1;
    // Without a program capture the number stays 0 and every grab shows the same pixels. The image
    // is built after the lock is released, as the largest mode packs over five million pixels.
    Capture c;
    {
        std::lock_guard<std::mutex> l(mutex());
        if (m_program) {
            c = m_capture;
            c.number = number;
        }
    }
    return capture(c);
}

} // namespace vexil::sim
