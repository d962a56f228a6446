/*
 * Decides by stream position which bytes of a capture go out, which turn to noise and when the
 * stream rests, falls silent or is cut. For each piece the order is pauseDue(), pieceLimit(),
 * take(), then the send, as sendStream() does it. The silenced flag belongs to the whole process,
 * the offsets to one StreamFaults.
 */
#include "common/simFaults.h"

#include "common/simIo.h"

#include <algorithm>

namespace vexil::sim {

namespace {
std::atomic<bool> g_silenced{false};
} // namespace

bool silenced() { return g_silenced.load(); }
void silence() { g_silenced = true; }
void resetSilence() { g_silenced = false; }

void holdSilent(int fd, const std::function<bool()>& stop)
{
    std::string drop;
    while (!stop()) {
        // Reading is what reveals the peer's close; the 20 ms limit keeps stop() checked.
        if (io::receiveSome(fd, drop, 20) < 0)
            return;
        drop.clear();
    }
}

std::size_t StreamFaults::take(const char* p, std::size_t n, std::string& out, Next& next)
{
    next = GO;
    std::size_t take = n;
    // The nearest of the two ends that falls inside these bytes wins.
    auto endAt = [&](long long at, Next why) {
        // An end exactly behind these bytes waits for the next call. With silentAfter 100, offset
        // 80 and n 50, k is 20; an end already passed gives 0.
        if (at < 0 || at >= m_offset + static_cast<long long>(n))
            return;
        const std::size_t k = at > m_offset ? static_cast<std::size_t>(at - m_offset) : 0;
        // At equal positions SILENT stays, being tried first.
        if (k < take || (k == take && next == GO)) {
            take = k;
            next = why;
        }
    };
    endAt(m_f.silentAfter, SILENT);
    endAt(m_f.cutAfter, CUT);
    out.assign(p, take);
    if (m_f.garbageAfter >= 0) {
        for (std::size_t i = 0; i < take; ++i) {
            if (m_offset + static_cast<long long>(i) < m_f.garbageAfter)
                continue;
            // The state carries over between calls and advances once per noisy byte, so the noise
            // does not depend on piece sizes.
            m_noise ^= m_noise << 13;
            m_noise ^= m_noise >> 17;
            m_noise ^= m_noise << 5;
            out[i] = static_cast<char>(m_noise & 0xFF);
        }
    }
    m_offset += static_cast<long long>(take);
    if (next == SILENT)
        silence();
    return take;
}

int StreamFaults::pauseDue()
{
    if (m_f.pauseEveryKiB <= 0 || m_f.pauseMs <= 0)
        return 0;
    const long long every = static_cast<long long>(m_f.pauseEveryKiB) * 1024;
    if (m_offset - m_pausedAt < every)
        return 0;
    // Rounded down to the period so that a late pause does not shift the next: with 4 KiB and
    // offset 5000 this becomes 4096.
    m_pausedAt = m_offset - m_offset % every;
    return m_f.pauseMs;
}

std::size_t StreamFaults::pieceLimit(std::size_t wanted) const
{
    if (m_f.pauseEveryKiB <= 0 || m_f.pauseMs <= 0)
        return wanted;
    const long long every = static_cast<long long>(m_f.pauseEveryKiB) * 1024;
    const long long left = every - (m_offset - m_pausedAt);
    // At least 1, so that the sending loop advances; wanted must not be 0.
    return static_cast<std::size_t>(std::max<long long>(1, std::min<long long>(static_cast<long long>(wanted), left)));
}

bool sendStream(int fd, StreamFaults& f, const char* p, std::size_t n, const std::function<bool()>& stop,
                StreamFaults::Next& next)
{
    next = StreamFaults::GO;
    std::string out;
    while (n > 0) {
        const int ms = f.pauseDue();
        if (ms > 0 && !io::pause(ms, stop))
            return false;
        const std::size_t piece = f.pieceLimit(n);
        const std::size_t k = f.take(p, piece, out, next);
        if (!out.empty() && !io::sendAll(fd, out.data(), out.size(), stop, 20))
            return false;
        if (next != StreamFaults::GO)
            return false;
        p += k;
        n -= k;
    }
    return true;
}

} // namespace vexil::sim
