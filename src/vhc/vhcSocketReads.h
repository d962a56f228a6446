#pragma once
// Reading of the control box's socket streams, shared by the current and the older socket stream:
// the box's greeting after a connect, and a read cut into slices that watch the calling thread's
// stop request. Include only from a socket stream's .cpp: it brings the TCP client in.
#include "tcp/tcpClient.h"
#include "vhc/vhcSleep.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vexil::vhc::socketReads {

// Reads look at the calling thread's stop request at least this often.
constexpr int READ_SLICE_MS = 50;
// A read ended by the stop request; the streams' READ_STOPPED.
constexpr int STOPPED = -2;

inline long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The greeting read through read(buffer, length, waitMs): 1 line protocol ("CON-NCT"), 2 XML-RPC
// prompt ("VHC>"), 0 none within timeoutMs (0: without limit), -1 read failure.
template <class Read>
int scanGreeting(Read read, unsigned timeoutMs)
{
    char buf[24];
    int held = 0;
    const long long deadline = timeoutMs > 0 ? nowMs() + timeoutMs : 0;
    for (;;) {
        unsigned wait = 0;
        if (deadline) {
            const long long left = deadline - nowMs();
            if (left <= 0)
                return 0;
            wait = static_cast<unsigned>(left);
        }
        const int before = held;
        const int n = read(buf + held, static_cast<unsigned>(std::min(9, static_cast<int>(sizeof buf) - held)), wait);
        if (n < 0)
            return -1;
        if (n == 0)
            return 0;
        held += n;
        if (held > 8) {
            if (std::memcmp(buf, "CON-NCT", 7) == 0)
                return 1;
            if (buf[0] != 'V') {
                int k = 1;
                while (k < held && buf[k] != 'C' && buf[k] != 'V')
                    ++k;
                std::memmove(buf, buf + k, static_cast<size_t>(held - k));
                held -= k;
            }
        }
        if (held >= 4 && before < 4 && buf[0] == 'V') {
            if (std::memcmp(buf + 1, "HC>", 3) == 0)
                return 2;
            std::memmove(buf, buf + 1, static_cast<size_t>(held - 1));
            --held;
        }
        if (held > 8)
            return 0;
    }
}

// At most len bytes by slices of READ_SLICE_MS until deadline (0: without limit): their count, 0
// when the deadline passed, STOPPED, or -1 with the client's error in failure.
inline int receiveSliced(tcp::TcpClient& client, char* buffer, int len, long long deadline, tcp::Err& failure)
{
    for (;;) {
        if (stopRequested())
            return STOPPED;
        int slice = READ_SLICE_MS;
        if (deadline) {
            const long long left = deadline - nowMs();
            if (left <= 0)
                return 0;
            slice = static_cast<int>(std::min<long long>(left, READ_SLICE_MS));
        }
        int count = 0;
        const tcp::Err e = client.receive(buffer, len, count, -1, slice, nullptr, 0, tcp::KEEP_TAIL, false);
        if (e == tcp::OK) {
            if (count > 0)
                return count;
            continue;
        }
        if (e == tcp::TIMEOUT)
            continue;
        failure = e;
        return -1;
    }
}

// The client was closed, here or by another thread, rather than failing.
inline bool closedHere(tcp::Err e)
{
    return e == tcp::IS_OFFLINE || e == tcp::IS_DISCONNECTING || e == tcp::ABORTED_BY_CLOSE;
}

} // namespace vexil::vhc::socketReads
