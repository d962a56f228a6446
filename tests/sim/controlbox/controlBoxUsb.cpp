#include "controlbox/controlBoxUsb.h"

#include <algorithm>

namespace vexil::sim {

namespace {
constexpr int BULK_TAG = 1;
} // namespace

ControlBoxUsb::ControlBoxUsb(ControlBoxSim& box, FakeUsbBus& bus, uint16_t product)
    : m_box(box), m_device(bus.plug(VENDOR, product))
{
    m_device->setOutHandler([this](const std::string& bytes) { onOut(bytes); });
}

ControlBoxUsb::~ControlBoxUsb()
{
    m_device->setOutHandler(nullptr);
    m_device->unplug();
}

void ControlBoxUsb::onOut(const std::string& bytes)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_line += bytes;
    for (;;) {
        const std::size_t cr = m_line.find('\r');
        if (cr == std::string::npos)
            break;
        std::string line = m_line.substr(0, cr);
        m_line.erase(0, cr + 1);
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
        const std::string name = ControlBoxSim::commandName(line);
        if (silenced() || m_box.faults().silentHandshake)
            continue; // nothing is ever answered
        if (m_inBulk && name == "BRK_IMG" && m_box.faults().ignoreStop) {
            m_box.handle(line); // taken, the frame goes on
            continue;
        }
        if (m_inBulk && name == "BRK_IMG") {
            // Nothing is answered during the data; what is still queued is not sent.
            m_box.handle(line);
            const std::size_t left = m_device->dropIn(BULK_TAG);
            m_inBulk = false;
            (void)left;
            m_box.bulkEnded(0, 1, true);
            continue;
        }
        if (name == "ACK_END" || name == "ACK_BLK") {
            m_box.handle(line);
            if (name == "ACK_END" && m_inBulk) {
                m_inBulk = false;
                m_box.bulkEnded(1, 1, false);
            }
            continue;
        }
        answer(m_box.handle(line));
    }
}

void ControlBoxUsb::answer(const ControlBoxSim::Answer& a)
{
    if (a.close) {
        m_device->unplug();
        return;
    }
    if (a.silent)
        return;
    int at = std::max(a.delayMs, 0);
    if (!a.stray.empty()) {
        m_device->queueIn(a.stray, at);
        at += std::max(a.strayGapMs, 0);
    }
    m_device->queueIn(a.line(), at);
    if (a.data.empty())
        return;
    if (!a.bulk) {
        m_device->queueIn(a.data, at);
        return;
    }
    const ControlBoxSim::BulkPlan& plan = a.plan;
    const std::size_t limit = plan.limit(a.data.size());
    std::size_t chunk = plan.chunkBytes - plan.chunkBytes % FakeUsbDevice::PACKET;
    if (chunk == 0)
        chunk = FakeUsbDevice::PACKET;
    if (plan.gapMs <= 0)
        chunk = std::max(chunk, limit); // one message: the packets follow each other at once
    m_inBulk = true;
    if (a.image) {
        // The program's faults on a frame: noise, pauses, and silence from a byte on (what the box
        // would send after it is never queued). A cut unplugs the box once the bytes before it are out,
        // as the program's end does. Bytes go out in one message between pauses (a short packet would
        // end the transfer early).
        StreamFaults f(m_box.faults());
        std::string out;
        std::string message;
        StreamFaults::Next next = StreamFaults::GO;
        for (std::size_t sent = 0; sent < limit;) {
            const int pause = f.pauseDue();
            if (pause > 0) {
                m_device->queueIn(message, at, BULK_TAG);
                message.clear();
                at += pause;
            }
            const std::size_t piece = f.pieceLimit(limit - sent);
            const std::size_t k = f.take(a.data.data() + sent, piece, out, next);
            message += out;
            if (next != StreamFaults::GO || k == 0)
                break;
            sent += k;
        }
        m_device->queueIn(message, at, BULK_TAG);
        if (next == StreamFaults::CUT)
            m_device->queueUnplug(at);
        return;
    }
    for (std::size_t sent = 0; sent < limit; sent += chunk) {
        m_device->queueIn(a.data.substr(sent, std::min(chunk, limit - sent)), at, BULK_TAG);
        at += std::max(plan.gapMs, 0);
    }
}

} // namespace vexil::sim
