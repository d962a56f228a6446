// Replies of the control box's line protocol through the older link's command set (status, sensor
// parameters, metadata, version, FPGA version, imaging parameters, register text, sensor command
// echo, acknowledgements, bulk data with its 109500-byte acknowledgements). An in-memory stream
// stands in for the box.
//
// Input: byte 0 picks the command, byte 1 the size of the chunks the stream hands out (1..64), the
// rest is what the box sends.
#include "vhc/orig/OrigVhcCommObj.h"
#include "vhc/orig/OrigVhcSocketStreamTestSeam.h"
#include "vhc/orig/OrigVhcStream.h"
#include "vhcCommFuzz.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

class MemoryStream : public vexil::vhc::orig::VhcStream {
public:
    MemoryStream(std::string bytes, size_t chunk) : m_bytes(std::move(bytes)), m_chunk(chunk) {}
    int init(int) override { return 0; }
    int open(int) override { return 0; }
    int close() override { return 0; }
    int read(char* buffer, unsigned long length, unsigned long) override
    {
        const size_t n = std::min({static_cast<size_t>(length), m_chunk, m_bytes.size() - m_pos});
        std::memcpy(buffer, m_bytes.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n); // 0 once drained: the box is silent
    }
    int write(const char*, unsigned long length) override { return static_cast<int>(length); }
    long long getError(int) override { return 0; }

private:
    std::string m_bytes;
    size_t m_chunk;
    size_t m_pos = 0;
};

using vexil::vhc::orig::VhcComm;

void guardedText(VhcComm& comm, int (VhcComm::*get)(char*, unsigned), size_t size)
{
    fuzz::Guarded text(size);
    if ((comm.*get)(text.data(), static_cast<unsigned>(size)) == 1)
        text.checkText();
    text.check();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    fuzz::noWaits();
    const int which = data[0] % 12;
    const size_t chunk = 1 + data[1] % 64;
    const std::string box(reinterpret_cast<const char*>(data + 2), size - 2);
    vexil::vhc::orig::seam::setStreamMaker([&](const char*, int) {
        return vexil::Sptr<vexil::vhc::orig::VhcStream>(new MemoryStream(box, chunk));
    });
    vexil::vhc::orig::VhcCommObj comm(0);
    if (comm.initSession("box", 10) != 1)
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
            if (type > 3 || w <= 0 || h <= 0 || w < h)
                __builtin_trap();
        }
        text.check();
        break;
    }
    case 2:
        guardedText(comm, &VhcComm::getMetaCal, 961);
        guardedText(comm, &VhcComm::getMetaCal, 7);
        break;
    case 3: guardedText(comm, &VhcComm::getVersion, 32); break;
    case 4: guardedText(comm, &VhcComm::getFPGAVersion, 3); break;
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
    comm.closeSession();
    vexil::vhc::orig::seam::setStreamMaker(nullptr);
    return 0;
}
