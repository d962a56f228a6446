#pragma once
// Pieces shared by the targets that drive the control box's command sets over an in-memory box.
#include "vhc/vhcSleepTestSeam.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace fuzz {

// A buffer of size bytes followed by a guard that nothing may touch.
struct Guarded {
    explicit Guarded(size_t size) : bytes(size + 16, '\xA5'), size(size) {}
    char* data() { return &bytes[0]; }
    void check() const
    {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != '\xA5')
                __builtin_trap();
    }
    void checkText() const
    {
        check();
        if (std::memchr(bytes.data(), '\0', size) == nullptr)
            __builtin_trap();
    }
    std::string bytes;
    size_t size;
};

// One text reply into a buffer of size bytes: terminated within it when taken, nothing written past it.
template <class Link, class Comm>
void guardedText(Link& comm, int (Comm::*get)(char*, unsigned), size_t size)
{
    Guarded text(size);
    if ((comm.*get)(text.data(), static_cast<unsigned>(size)) == 1)
        text.checkText();
    text.check();
}

// The command sets' fixed waits take no time here.
inline void noWaits()
{
    static const bool scaled = [] {
        vexil::vhc::seam::setTimeScale(0);
        return true;
    }();
    (void)scaled;
}

// An in-memory box for a line-protocol link: hands out bytes in chunks of at most chunk, then stays
// silent; takes every write. Size and Error are the stream family's length and error types.
template <class Stream, class Size, class Error>
class MemoryStream : public Stream {
public:
    MemoryStream(std::string bytes, size_t chunk) : m_bytes(std::move(bytes)), m_chunk(chunk) {}
    int init(int) override { return 0; }
    int open(int) override { return 0; }
    int close() override { return 0; }
    int read(char* buffer, Size length, Size) override
    {
        const size_t n = std::min({static_cast<size_t>(length), m_chunk, m_bytes.size() - m_pos});
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n); // 0 once drained: the box is silent
    }
    int write(const char*, Size length) override { return static_cast<int>(length); }
    Error getError(int) override { return 0; }

private:
    std::string m_bytes;
    size_t m_chunk;
    size_t m_pos = 0;
};

// One command (or run of commands) of the line protocol, picked by which, against the box's replies.
template <class Comm, class Link>
void lineReplyCase(Link& comm, int which)
{
    switch (which) {
    case 0: {
        int st = 0;
        comm.getStatus(st);
        comm.getStatus(st);
        break;
    }
    case 1: {
        unsigned char type = 0;
        short w = 0, h = 0;
        fuzz::Guarded text(64);
        if (comm.getSensorParams(&type, &w, &h, text.data(), 64) == 1) {
            text.checkText();
            if (type > 3 || w <= 0 || h <= 0 || w < h)
                __builtin_trap();
        }
        text.check();
        break;
    }
    case 2:
        guardedText(comm, &Comm::getMetaCal, 961);
        guardedText(comm, &Comm::getMetaCal, 7);
        break;
    case 3: guardedText(comm, &Comm::getVersion, 32); break;
    case 4: guardedText(comm, &Comm::getFPGAVersion, 3); break;
    case 5: {
        int first = 0;
        unsigned second = 0;
        comm.getImagingParams(&first, &second);
        break;
    }
    case 6: {
        fuzz::Guarded text(30);
        short result = 0;
        const int n = comm.readMsg(257, text.data(), &result);
        if (n > 29 || (n >= 0 && result != 1))
            __builtin_trap();
        text.check();
        break;
    }
    case 7: {
        int reply = 0;
        comm.sensorCmd(0x83, &reply);
        comm.setParameters(1, 2, 3, 4, 5, 1);
        comm.setNewReg(1, 2);
        comm.setReady();
        comm.startImaging();
        comm.getGainMap(nullptr, 0);
        break;
    }
    case 8: {
        fuzz::Guarded text(64);
        comm.printLog(text.data(), 64);
        text.check();
        fuzz::Guarded dump(16);
        comm.memoryDump(0x100, dump.data(), 16);
        dump.check();
        break;
    }
    case 9:
        comm.breakImaging();
        comm.setMsg(257, "01 02");
        break;
    default: {
        // Sensor parameters first, so that a tall sensor's image takes the transposed path.
        unsigned char type = 0;
        short w = 0, h = 0;
        char text[64];
        comm.getSensorParams(&type, &w, &h, text, sizeof text);
        comm.setReady();
        fuzz::Guarded buf(4096);
        int got = 0;
        comm.receiveBulkData(buf.data(), 4096, &got, 10);
        if (got < 0 || got > 4096)
            __builtin_trap();
        buf.check();
        break;
    }
    }
}

} // namespace fuzz
