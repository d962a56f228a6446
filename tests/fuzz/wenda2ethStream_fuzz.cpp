// The Ethernet box's packet stream through the intraoral device's packet reader, and the image
// unpacker burst by burst against whole runs of bursts. Input: two bytes for the unpacker's frame
// size (1 to 64 each), then the stream.
#include "keptFrames.h"
#include "legacy/vhdev/VhWenda2eth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

fuzz::KeptFrames keptFrames;

class Reader : public vexil::CVhWenda2eth {
public:
    Reader() { keptFrames.lend(m_pImage, m_pWorkBuf); }
    ~Reader() override { keptFrames.keep(m_pImage, m_pWorkBuf); }

    struct Bytes : PacketSource {
        Bytes(const uint8_t* p, size_t n) : data(p), size(n) {}
        int waiting() override { return pos < size ? 1 : 0; }
        int get(char* buffer, int n) override
        {
            const size_t k = std::min(size - pos, static_cast<size_t>(n));
            std::copy(data + pos, data + pos + k, buffer);
            pos += k;
            return static_cast<int>(k);
        }
        bool cut() const override { return false; }
        const uint8_t* data;
        size_t size;
        size_t pos = 0;
    };

    void run(const uint8_t* p, size_t n)
    {
        if (!allocateFrames())
            __builtin_trap();
        Bytes b(p, n);
        for (int pass = 0; pass < 100000 && b.pos < b.size; ++pass) {
            const size_t before = b.pos;
            const short rc = readPackets(b);
            if (rc == PACKET_REFUSED)
                return;
            if (rc != 1 && rc != 6 && rc != 7 && rc != 8 && rc != 29 && rc != 33)
                __builtin_trap();
            // Image data only ever follows a mode packet of the table.
            if (m_imagePackets > 0 && (m_boxMode < 0 || m_boxMode > 5))
                __builtin_trap();
            if (rc == 6 || b.pos == before)
                return;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 0x100000)
        return 0;
    Reader reader;
    reader.run(data + 2, size - 2);

    // The unpacker: every cut into bursts gives the same frames as one run over all of them.
    const int w = 1 + data[0] % 64;
    const int h = 1 + data[1] % 64;
    const int64_t bursts = static_cast<int64_t>((size - 2) / 64);
    std::vector<uint16_t> a0(static_cast<size_t>(w * h)), a1(a0.size()), b0(a0.size()), b1(a0.size());
    vexil::Wenda2ethImageUnpacker one, all;
    one.init(w, h, a0.data(), a1.data());
    all.init(w, h, b0.data(), b1.data());
    int64_t failedOne = 0;
    for (int64_t k = 0; k < bursts; ++k)
        failedOne += one.unpackBurst(data + 2 + 64 * k) == 0 ? 1 : 0;
    const int64_t failedAll = all.unpackBursts(data + 2, bursts);
    all.flush();
    if (failedOne != failedAll || a0 != b0 || a1 != b1)
        __builtin_trap();
    for (const std::vector<uint16_t>* f : {&a0, &a1})
        for (uint16_t v : *f)
            if (v > 4095)
                __builtin_trap();
    return 0;
}
