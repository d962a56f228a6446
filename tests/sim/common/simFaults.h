#pragma once
// The faults a simulated device shows on request, with one meaning in every simulator:
//   silentAfter     after that many bytes of a capture's stream the device sends nothing more, in the
//                   middle of a packet, and answers nothing more on any connection (it still accepts
//                   and reads) until the program ends
//   ignoreStop      a stop request is taken and not answered; the capture goes on to its end
//   cutAfter        the connection is closed after that many bytes of a capture's stream; later
//                   connections are served again
//   garbageAfter    from that byte of a capture's stream on, noise replaces the device's bytes (the
//                   stream keeps its length)
//   silentHandshake connections are accepted and never answered
//   refuseLogin     every login is refused
//   pauseEveryKiB / pauseMs   a capture's stream pauses pauseMs after every pauseEveryKiB KiB, so that a
//                   host meets a capture still running (a device that ignores a stop, a stop in the
//                   middle of a packet)
// Byte counts start at each capture's first stream byte (after the device's reply to its grab
// command); every capture of a run plays the same faults.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vexil::sim {

struct Faults {
    long long silentAfter = -1;
    bool ignoreStop = false;
    long long cutAfter = -1;
    long long garbageAfter = -1;
    bool silentHandshake = false;
    bool refuseLogin = false;
    int pauseEveryKiB = 0;
    int pauseMs = 0;

    bool streamFaults() const { return silentAfter >= 0 || cutAfter >= 0 || garbageAfter >= 0; }
};

// One capture's stream under the faults.
//
//   StreamFaults f(faults);
//   for (each piece of the stream) {
//       std::string out;
//       StreamFaults::Next next;
//       const std::size_t n = f.take(piece.data(), piece.size(), out, next);
//       send out (n bytes), then: GO -> next piece (after f.pauseDue() ms, if any);
//       SILENT -> holdSilent(fd, stop); CUT -> close the connection
//   }
class StreamFaults {
public:
    enum Next { GO, SILENT, CUT };

    StreamFaults() = default;
    explicit StreamFaults(const Faults& f) : m_f(f) {}

    // Of the next n bytes of the stream: how many go out before the stream falls silent or is cut
    // (next says which; GO when all n go), copied to out with noise over those past garbageAfter.
    // SILENT also silences the whole program (silenced()).
    std::size_t take(const char* p, std::size_t n, std::string& out, Next& next);
    // The pause (ms) the stream owes before its next bytes, 0 when none; counted once.
    int pauseDue();
    // The largest piece to hand to take() so that pauses fall where they are due.
    std::size_t pieceLimit(std::size_t wanted) const;
    long long offset() const { return m_offset; }
    bool ignoreStop() const { return m_f.ignoreStop; }

private:
    Faults m_f;
    long long m_offset = 0;
    long long m_pausedAt = 0;
    uint32_t m_noise = 0x9E3779B9u;
};

// Sends a capture's bytes on fd under the faults (pauses included); false when the stream ends here:
// next says why (SILENT: the caller holds the connection silent; CUT: the caller closes it; GO with
// false: the peer is gone or stop() held).
bool sendStream(int fd, StreamFaults& f, const char* p, std::size_t n, const std::function<bool()>& stop,
                StreamFaults::Next& next);

// The program fell silent (silentAfter reached): every connection is held without an answer.
bool silenced();
void silence();
// For tests that run several captures in one process.
void resetSilence();
// Reads and drops what the peer sends until it closes or stop() holds; never answers.
void holdSilent(int fd, const std::function<bool()>& stop);

} // namespace vexil::sim
