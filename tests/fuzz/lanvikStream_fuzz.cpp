// The older unit's packet stream through the device's packet loop and column assembler (resync,
// second-frame columns and skipped long packets included). The ceph head is used: it takes the CCD
// count the stream gives. Input: the stream.
#include "legacy/vhdev/VhLanvikZyrex2PanCeph.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

class Reader : public vexil::CVhLanvikZyrex2Cepheth {
public:
    struct Bytes : PacketSource {
        Bytes(const uint8_t* p, size_t n) : data(p), size(n) {}
        int waiting() override { return pos < size ? 1 : 0; }
        int get(char* buffer, int n) override
        {
            const size_t k = std::min(size - pos, static_cast<size_t>(n));
            std::memcpy(buffer, data + pos, k);
            pos += k;
            return static_cast<int>(k);
        }
        const uint8_t* data;
        size_t size;
        size_t pos = 0;
    };

    Reader()
    {
        m_nSelectedModeIndex = 0;
        ConfigureCalibration(0, 0);
        // The buffers of mode 0, made once: fresh ones for every input would dominate the run.
        if (allocateImages() != 1)
            __builtin_trap();
    }

    void run(const uint8_t* p, size_t n)
    {
        m_nSelectedModeIndex = 0;
        m_no_ccds = 8;
        calc_sizes();
        m_bytesReceived = 0;
        m_col_counter = 0;
        m_unitProgram = 0;
        m_secondReadPending = 0;
        m_FPGAVersion = 0;
        m_unitStatus = 7;
        Bytes b(p, n);
        for (int pass = 0; pass < 100000 && b.pos < b.size; ++pass) {
            const size_t before = b.pos;
            const short rc = readPackets(b);
            if (rc != 1 && rc != 6 && rc != 7 && rc != 8 && rc != 33)
                __builtin_trap();
            if (m_bytesReceived < 0)
                __builtin_trap();
            if (rc == 6 || rc == 33 || b.pos == before)
                return;
        }
    }
};

Reader& reader()
{
    static Reader* r = new Reader();
    return *r;
}

} // namespace

// The device and its buffers are made before the first input: under ASan that takes most of a second,
// which would count against the first input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    reader();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x100000)
        return 0;
    reader().run(data, size);
    return 0;
}
