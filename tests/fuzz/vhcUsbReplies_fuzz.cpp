// Replies of the control box over its USB modem (acknowledgements, reply bodies, the metadata reply,
// block headers and payloads of bulk transfers) through the serial command set. An in-memory modem
// stands in for the box: once its bytes are used up it is silent for one read, then fails.
//
// Input: byte 0 picks the operation, byte 1 the size of the pieces the modem hands out (1..64), the
// rest is what the box sends.
#include "vhc/VhcCommUSB.h"
#include "vhc/VhcStreamUSB.h"
#include "vhcCommFuzz.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

class MemoryModem : public vexil::vhc::VhcStreamUSB {
public:
    MemoryModem(std::string bytes, size_t chunk) : m_bytes(std::move(bytes)), m_chunk(chunk) {}
    int init(int) override { return 0; }
    int read(char* buffer, unsigned length, unsigned) override
    {
        if (m_pos >= m_bytes.size())
            return m_silences++ == 0 ? 0 : ERR_READ;
        const size_t n = std::min({static_cast<size_t>(length), m_chunk, m_bytes.size() - m_pos});
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }
    int write(const char*, unsigned length) override { return static_cast<int>(length); }

private:
    std::string m_bytes;
    size_t m_chunk;
    size_t m_pos = 0;
    int m_silences = 0;
};

void receive(vexil::vhc::VhcCommUSB& comm)
{
    comm.startImaging();
    bool pending = false;
    comm.checkIfDataToReceive(&pending);
    if (pending != comm.receiving())
        __builtin_trap();
    fuzz::Guarded buf(4096);
    int got = -1;
    comm.receiveBulkData(buf.data(), 4096, &got, 0);
    if (got < 0 || got > 4096 || comm.receiving())
        __builtin_trap();
    buf.check();
}

} // namespace

using vexil::vhc::VhcComm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    fuzz::noWaits();
    const int which = data[0] % 10;
    const size_t chunk = 1 + data[1] % 64;
    const std::string box(reinterpret_cast<const char*>(data + 2), size - 2);
    vexil::vhc::VhcCommUSB comm([&box, chunk] { return new MemoryModem(box, chunk); });
    if (comm.initSession("", 0) != 1)
        __builtin_trap();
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
            if (w < h || w < 0 || h < 0)
                __builtin_trap();
        }
        text.check();
        break;
    }
    case 2:
        fuzz::guardedText(comm, &VhcComm::getMetaCal, 961);
        fuzz::guardedText(comm, &VhcComm::getMetaCal, 7);
        break;
    case 3:
        fuzz::guardedText(comm, &VhcComm::getVersion, 100);
        fuzz::guardedText(comm, &VhcComm::getVersion, 4);
        break;
    case 4: fuzz::guardedText(comm, &VhcComm::getFPGAVersion, 3); break;
    case 5: {
        int first = 0;
        unsigned second = 0;
        comm.getImagingParams(&first, &second);
        int reply = 0;
        comm.sensorCmd(0x83, &reply);
        break;
    }
    case 6:
        comm.setParameters(1, 2, 3, 4, 5, 1);
        comm.setNewReg(1, 2);
        comm.setReady();
        comm.breakImaging();
        break;
    case 7: {
        // The gain map's first transfer alone is 0x3FF000 bytes: one buffer for all runs.
        static std::vector<unsigned short> map(vexil::vhc::VhcCommUSB::GAIN_MAP_FIRST_PART / 2 + 64 + 8, 0xA5A5);
        const unsigned words = static_cast<unsigned>(map.size() - 8);
        comm.getGainMap(map.data(), words);
        for (size_t i = words; i < map.size(); ++i)
            if (map[i] != 0xA5A5)
                __builtin_trap();
        break;
    }
    case 8: receive(comm); break;
    default: {
        // Sensor parameters first, so that a tall sensor's image takes the transposed path.
        unsigned char type = 0;
        short w = 0, h = 0;
        char text[64];
        comm.getSensorParams(&type, &w, &h, text, sizeof text);
        comm.setReady();
        receive(comm);
        break;
    }
    }
    return 0;
}
