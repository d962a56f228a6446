// The simulated unit's line-sensor captures: after "grab" the unit streams one whole capture of an older
// sensor generation (program, status, exposure values, the image columns, the tail) and reads the PC's
// messages between its packets. A stop message ends the stream with an abort packet, the text "stop"
// with "STOPPED BY REQUEST"; with the ignore-stop fault both are taken and the capture goes on.
#include "orvex/orvexSim.h"

#include "common/simFaults.h"
#include "common/simIo.h"
#include "orvex/orvexLinePattern.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace vexil::sim {

namespace {

// Pixels of one image-data packet: 1 + 2 x 900 bytes of payload stay below the device's 1999.
constexpr int PACKET_PIXELS = 900;
const std::string kStopText = "stop";

int number(const std::string& word, int fallback)
{
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 10);
    return end && end != word.c_str() && *end == 0 ? static_cast<int>(v) : fallback;
}

} // namespace

void OrvexSim::setLineCaptures(bool on, int columns)
{
    std::lock_guard<std::mutex> l(mutex());
    m_line.on = on;
    m_line.columns = std::max(columns, 0);
}

int OrvexSim::lineCaptures() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_line.served;
}

bool OrvexSim::servesLineCaptures() const
{
    std::lock_guard<std::mutex> l(mutex());
    return m_line.on;
}

void OrvexSim::noteLineCommand(const std::string& key, const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    std::lock_guard<std::mutex> l(mutex());
    if (key == "dpwr" && w.size() >= 3 && w[2] == "1")
        m_line.head = number(w[1], 1) == 2 ? 2 : 1;
    else if (key == "setp" && w.size() >= 3 && w[1] == "binn")
        m_line.binning = std::clamp(number(w[2], 4), 1, 4);
}

bool OrvexSim::takeLineMessages(std::string& buf, int& stop)
{
    while (!buf.empty()) {
        if (buf[0] == 's' && (buf.size() < 2 || buf[1] == 't')) {
            // The text "stop" has no line end; its rest may still be on the way.
            if (buf.size() < kStopText.size())
                return kStopText.compare(0, buf.size(), buf) != 0;
            if (buf.compare(0, kStopText.size(), kStopText) == 0) {
                buf.erase(0, kStopText.size());
                stop = 2;
                continue;
            }
        }
        const std::size_t len = static_cast<unsigned char>(buf[0]);
        if (len < 2) {
            addError("binary message of length " + std::to_string(len));
            buf.erase(0, 1);
            continue;
        }
        if (buf.size() < len)
            return false;
        const std::string msg = buf.substr(0, len);
        buf.erase(0, len);
        if (msg[1] == 0)
            stop = 1;
        std::lock_guard<std::mutex> l(mutex());
        m_messages.push_back(msg);
    }
    return true;
}

void OrvexSim::dropStrayMessages(std::string& buf)
{
    {
        std::lock_guard<std::mutex> l(mutex());
        if (!m_line.afterStream)
            return;
    }
    // A command begins with a letter or its line end; the PC's messages with their length byte, which
    // for those that can follow a stream (stop, keep-alive, preview stop) is 2.
    while (buf.size() >= 2 && buf[0] == 2) {
        std::lock_guard<std::mutex> l(mutex());
        m_messages.push_back(buf.substr(0, 2));
        buf.erase(0, 2);
    }
    if (!buf.empty() && buf[0] != 2) {
        std::lock_guard<std::mutex> l(mutex());
        m_line.afterStream = false;
    }
}

bool OrvexSim::serveLineCapture(int fd, std::string& buf)
{
    int head = 1, binning = 4, columns = 0, capture = 0;
    {
        std::lock_guard<std::mutex> l(mutex());
        head = m_line.head;
        binning = m_line.binning;
        columns = m_line.columns;
        capture = m_line.served++;
        m_streaming = true;
        m_line.afterStream = false;
    }
    const int width = orvexLineRawWidth(head, binning);
    if (columns <= 0 || (width > 0 && columns > width))
        columns = width;
    const int C = orvexLineCcds(head);
    const int N = orvexLineCcdPixels(binning);

    StreamFaults faults(this->faults());
    const auto stop = [this] { return ending(); };
    bool connected = true;
    // One piece of the stream under the faults; false when the stream ends here.
    auto send = [&](const std::string& bytes) {
        StreamFaults::Next next = StreamFaults::GO;
        if (sendStream(fd, faults, bytes.data(), bytes.size(), stop, next))
            return true;
        if (next == StreamFaults::SILENT)
            holdSilent(fd, stop);
        connected = false;
        return false;
    };
    // The PC's messages so far; the stop it asked for (0 none), unless the unit ignores stops.
    int asked = 0;
    auto poll = [&] {
        if (io::receiveSome(fd, buf, 0) < 0) {
            connected = false;
            return;
        }
        int s = 0;
        takeLineMessages(buf, s);
        if (s != 0 && !faults.ignoreStop())
            asked = s;
    };

    std::string head3 = record(4, be16(head == 2 ? 110 : 1000)) + record(1, be16(1)) + record(29, be16(660)) +
                        record(30, be16(80)) + record(31, be16(head == 2 ? 9000 : 14000));
    if (head == 2)
        head3 += record(28, be16(0) + be16(200) + be16(0) + be16(240));
    bool ok = send(head3);

    const long long total = static_cast<long long>(columns) * C * N;
    long long word = 0;
    while (ok && word < total) {
        poll();
        if (!connected || asked != 0)
            break;
        std::string payload(1, '\0');
        const long long end = std::min(total, word + PACKET_PIXELS);
        payload.reserve(static_cast<std::size_t>(1 + 2 * (end - word)));
        for (; word < end; ++word) {
            const int x = static_cast<int>(word / (static_cast<long long>(C) * N));
            const int j = static_cast<int>(word % (static_cast<long long>(C) * N));
            payload += be16(orvexLinePixel(x, j / C + (j % C) * N, capture));
        }
        ok = send(record(0, payload));
    }
    if (ok && connected) {
        if (asked == 2) {
            static const std::string kStopped = "STOPPED BY REQUEST";
            ok = send(kStopped);
        } else {
            // Told to stop: the abort packet; else the whole capture went out: the tail.
            ok = send(asked == 1 ? record(10, "") : tail());
        }
    }
    std::lock_guard<std::mutex> l(mutex());
    m_streaming = false;
    m_line.afterStream = true;
    return ok && connected && !ending();
}

} // namespace vexil::sim
